// Named objects that another local user could have made first: shared memory, segments (and
// the mutexes and events that live in them) and semaphores are opened only when they are
// ours alone; the registry's root folder likewise.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <semaphore.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "os/os_mutex.h"
#include "os/os_registry.h"
#include "os/os_segment.h"
#include "os/os_shm.h"

namespace {

// Stands for the other user. It has to differ from the id the tests run under, or the foreign
// cases would plant objects of our own.
constexpr uid_t kNobody = 65534;

// The process id keeps test runs going on at the same time from meeting each other's objects.
std::string unique(const char* what) { return std::string("gvb_planted_") + what + "_" + std::to_string(getpid()); }

// An object of the name as another process could leave it: the given mode, optionally the
// given owner (root only).
bool plant_shm(const std::string& name, mode_t mode, uid_t owner = static_cast<uid_t>(-1)) {
  // O_EXCL makes planting fail rather than reuse an object already there.
  const int fd = shm_open(("/" + name).c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
  if (fd < 0) return false;
  // The mode is set by fchmod because shm_open applies the umask: under 022, a requested 0666
  // would become 0644. An id of -1 leaves that owner or group unchanged.
  const bool ok = ftruncate(fd, 4096) == 0 && fchmod(fd, mode) == 0 &&
                  (owner == static_cast<uid_t>(-1) || fchown(fd, owner, static_cast<gid_t>(-1)) == 0);
  close(fd);
  return ok;
}

TEST(NamedObjects, SharedMemoryOpensOnlyWhenItIsOursAlone) {
  struct Case {
    const char* what;
    mode_t mode;
    bool foreign;
    bool accepted;
  } cases[] = {
      {"private", 0600, false, true},
      {"world", 0666, false, false},
      {"other_read", 0604, false, false},
      {"foreign", 0600, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The foreign case has the private mode 0600, so its owner is the only ground for refusal.
    // Continuing, not skipping, keeps the results of the other cases.
    if (c.foreign && geteuid() != 0) continue;  // an object of another user needs root to make
    const std::string name = unique(c.what);
    ASSERT_TRUE(plant_shm(name, c.mode, c.foreign ? kNobody : static_cast<uid_t>(-1)));
    OS_shm shm{};
    EXPECT_EQ(OS_shm_open(name.c_str(), &shm) == 0, c.accepted);
    EXPECT_EQ(shm.view != nullptr, c.accepted);
    OS_shm_close(&shm);
    void* at = nullptr;
    size_t size = 0;
    int holder = -1;
    // The segment opener gets the same object and must reach the same verdict. The starting values
    // of at and holder keep the cleanup below defined when the open is refused.
    EXPECT_EQ(OS_segment_open(name.c_str(), &at, &size, &holder) == 0, c.accepted);
    if (at) OS_segment_unmap(at, size);
    OS_segment_release(holder);
    OS_mutex* mutex = nullptr;
    // Only refusals are checked here: the planted object is 4096 zero bytes in which no mutex was
    // ever set up.
    if (!c.accepted) { EXPECT_NE(OS_mutex_open(name.c_str(), &mutex), 0); }
    shm_unlink(("/" + name).c_str());
  }
}

TEST(NamedObjects, AnObjectSharedWithOneOfOurGroupsOpensForTheTransport) {
  const std::string name = unique("group");
  OS_shm made{};
  // Access for a group we belong to is the one widening that opening accepts, unlike the 0604 and
  // 0666 objects above.
  ASSERT_EQ(OS_shm_create(name.c_str(), 4096, OS_SHM_OWNER_AND_GROUP, getegid(), &made), 0);
  OS_shm opened{};
  EXPECT_EQ(OS_shm_open(name.c_str(), &opened), 0);
  OS_shm_close(&opened);
  OS_shm_close(&made);
  OS_shm_unlink(name.c_str());
}

TEST(NamedObjects, SemaphoresOpenOnlyWhenTheyAreOursAlone) {
  const std::string ours = unique("sem_ours");
  OS_semaphore* made = nullptr;
  ASSERT_EQ(OS_semaphore_create(ours.c_str(), &made), 0);
  OS_semaphore* opened = nullptr;
  EXPECT_EQ(OS_semaphore_open(ours.c_str(), &opened), 0);
  if (opened) OS_semaphore_close(opened);
  OS_semaphore_close(made);
  OS_semaphore_remove(ours.c_str());

  const std::string world = unique("sem_world");
  // sem_open applies the umask too, so it is cleared for this one call to let 0666 through whole,
  // then put back at once.
  const mode_t old_mask = umask(0);
  sem_t* planted = sem_open(("/" + world).c_str(), O_CREAT | O_EXCL, 0666, 0);
  umask(old_mask);
  ASSERT_NE(planted, SEM_FAILED);
  sem_close(planted);
  // The pointer still holds the semaphore closed above. Without this reset the null check below
  // would see that old value.
  opened = nullptr;
  EXPECT_NE(OS_semaphore_open(world.c_str(), &opened), 0);
  EXPECT_EQ(opened, nullptr);
  sem_unlink(("/" + world).c_str());

  // Skipping ends the test, so the part that needs root stands last, after the other checks have
  // run.
  if (geteuid() != 0) GTEST_SKIP() << "a semaphore of another user needs root to make";
  const std::string foreign = unique("sem_foreign");
  planted = sem_open(("/" + foreign).c_str(), O_CREAT | O_EXCL, 0600, 0);
  ASSERT_NE(planted, SEM_FAILED);
  sem_close(planted);
  // A sem_t offers no way to change its owner, so the file that backs it on Linux is changed by
  // path.
  ASSERT_EQ(chown(("/dev/shm/sem." + foreign).c_str(), kNobody, static_cast<gid_t>(-1)), 0);
  EXPECT_NE(OS_semaphore_open(foreign.c_str(), &opened), 0);
  sem_unlink(("/" + foreign).c_str());
}

class RegistryRoot : public ::testing::Test {
 protected:
  std::string dir;
  void SetUp() override {
    // mkdtemp writes the final name into this array, so it must be writable and not a pointer to a
    // literal.
    char pattern[] = "/tmp/gvb_registry_root_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir = pattern;
  }
  void TearDown() override {
    // The root setting outlives the fixture, so it is reset before its folder is deleted.
    OS_reg_set_root(nullptr);
    std::system(("rm -rf " + dir).c_str());
  }
};

TEST_F(RegistryRoot, ARootThatOthersCouldEnterOrThatIsNotOursIsRefused) {
  // The folder does not exist yet. Creating the first key makes it, which is how the test can
  // check that it comes out as 0700.
  const std::string root = dir + "/store";
  OS_reg_set_root(root.c_str());
  ASSERT_EQ(OS_reg_create_key("Inst"), 0);
  const char value[] = "v";
  ASSERT_EQ(OS_reg_set_value("Inst", "Name", 1, value, sizeof value), 0);
  struct stat st{};
  ASSERT_EQ(stat(root.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // The key and its value were stored above, so EPERM from the calls below comes from the root's
  // mode and not from a missing entry.
  ASSERT_EQ(chmod(root.c_str(), 0777), 0);  // as if another user had made it first
  char buffer[8];
  size_t size = sizeof buffer;
  EXPECT_EQ(OS_reg_get_value("Inst", "Name", nullptr, buffer, &size), EPERM);
  EXPECT_EQ(OS_reg_set_value("Inst", "Name", 1, value, sizeof value), EPERM);
  EXPECT_EQ(OS_reg_create_key("Other"), EPERM);
  EXPECT_EQ(OS_reg_open_key("Inst"), EPERM);
  int count = 0;
  EXPECT_EQ(OS_reg_subkey_count(nullptr, &count), EPERM);

  // A link in the root's place is refused too, even to a private folder of ours.
  ASSERT_EQ(chmod(root.c_str(), 0700), 0);
  // The target is private again and holds the key, leaving the link itself as the only reason to
  // refuse.
  const std::string link = dir + "/link";
  ASSERT_EQ(symlink(root.c_str(), link.c_str()), 0);
  OS_reg_set_root(link.c_str());
  EXPECT_EQ(OS_reg_open_key("Inst"), EPERM);

  if (geteuid() != 0) GTEST_SKIP() << "a folder of another user needs root to make";
  // Back to the real path with mode 0700, so that the changed owner alone decides.
  OS_reg_set_root(root.c_str());
  ASSERT_EQ(chown(root.c_str(), kNobody, static_cast<gid_t>(-1)), 0);
  EXPECT_EQ(OS_reg_open_key("Inst"), EPERM);
}

}  // namespace
