// The instance segment: its layout and size, creation and attachment, the process table, the
// mutexes (also when a holder is killed), the readers/writer guard and the private table.
#include "server/svrsys/shm/shm_test_support.h"

#include "svrsys/shm/sm_ids.h"
#include "svrsys/shm/sm_locks.h"
#include "os/os_segment.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>
#include <vector>

using namespace shmtest;

namespace {

// Copies the bytes out with memcpy because the offset is a plain byte position, and a cast to
// int32_t* would break the aliasing and alignment rules. The value is read in the machine's own
// byte order, as the processes sharing the segment see it.
int32_t word_at(const void* base, int offset) {
  int32_t v;
  std::memcpy(&v, static_cast<const unsigned char*>(base) + offset, 4);
  return v;
}

std::string read_text(const std::string& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Reads the 16-bit links that chain the free entries of the segment's tables. The callers pass
// table start + entry size * index + offset of the link inside the entry.
int16_t half_at(const void* base, int offset) {
  int16_t v;
  std::memcpy(&v, static_cast<const unsigned char*>(base) + offset, 2);
  return v;
}

// A process that opens the instance's segment as its listener (master) or as a server, enters
// its process entry, holds a mutex (the listener the area locks' one; a server the state locks'
// when told to) and waits to be killed.
pid_t hold_segment(const std::string& name, bool master, bool server_holds_a_mutex) {
  // Made before the fork so that parent and child work on the same signal. The child posts it only
  // once its process entry and any mutex are in place, so a caller that kills the returned pid
  // knows exactly what the dead process left behind.
  Signal up;
  const pid_t pid = fork();
  if (pid == 0) {
    // The listener's sizes here (8, 16, 8, 8, 8, 8, 4, 8) are the ones the lifecycle tests pass
    // again when they start the next listener. Change them in both places, or the takeover test is
    // refused for differing sizes.
    SM_HANDLE* h = nullptr;
    const int rc = master ? SM_master_create(nullptr, name.c_str(), "", 8, 16, 8, 8, 8, 8, 4, 8, nullptr, &h)
                          : SM_server_open(nullptr, name.c_str(), "", 0, nullptr, &h);
    const bool locks = master || server_holds_a_mutex;
    // Any failure leaves through _exit without posting, so the parent does not mistake a
    // half-prepared child for a holder. _exit also keeps the forked copy from running the test
    // program's exit handlers and flushing its stdio buffers a second time.
    if (rc != 0 || SM_pinfo_add(h, getpid()) != 0 ||
        (locks && sm_mutex_lock(h, master ? SM_LOCK_AREA : SM_LOCK_STATE_LOCKS) != 0))
      _exit(1);
    up.post();
    // Nothing is released or closed before this point, and the process is meant to end here by
    // SIGKILL, which gives it no chance to clean up.
    pause();
    _exit(0);
  }
  EXPECT_TRUE(up.wait());
  return pid;
}

}  // namespace

// Pins the binary layout, not just the behaviour: processes built separately map the same bytes,
// so a moved offset or a changed entry size must show up here. The words are read from a second,
// raw mapping of the segment and not through the handle.
TEST(SegmentLayout, DefaultSegmentHasTheSpecifiedOffsetsAndSize) {
  Counts defaults{64, 10000, 10000, 10000, 500, 1000, 500, 10000};
  EXPECT_EQ(SM_segment_size(64, 10000, 10000, 10000, 500, 1000, 500, 10000), 1315960);
  Master master("layout", defaults);
  ASSERT_EQ(master.rc(), 0);
  void* base = nullptr;
  size_t size = 0;
  // The segment's name is put together by hand, so the test also fixes the naming scheme that the
  // other programs of the instance rely on.
  const std::string segment = "GVB_8.1.1_" + master.name() + "_rizez_shared_memory";
  ASSERT_EQ(OS_segment_open(segment.c_str(), &base, &size, nullptr), 0);
  EXPECT_EQ(size, 1315960u);
  // The words from 8 to 36 repeat the eight counts, and those from 44 on hold where each table
  // starts, up to the total size at 92. The starts follow from the counts: 160 + 64 process
  // entries of 80 bytes = 5280, and 5280 + 10000 area entries of 32 bytes = 325280.
  const struct {
    int offset;
    int32_t value;
  } words[] = {{0, 0},       {4, 0},       {8, 64},      {12, 10000},  {16, 10000},   {20, 10000},
               {24, 10000},  {28, 500},    {32, 1000},   {36, 500},    {40, 0},       {44, 160},
               {48, 5280},   {52, 325280}, {56, 327288}, {60, 447288}, {64, 449288},  {68, 451440},
               {72, 991440}, {76, 991940}, {80, 993940}, {84, 995940}, {88, 1115940}, {92, 1315960},
               {96, -2},     {100, 0},     {104, 0},     {108, -2},    {112, 0},      {116, -2},
               {120, 0},     {124, 0},     {128, 0},     {144, -2},    {148, 0},      {156, 0}};
  for (const auto& w : words) EXPECT_EQ(word_at(base, w.offset), w.value) << "header offset " << w.offset;
  // Free lists: area entry 0 heads 1..LOCKS-1 and the last ends with 0; the others end with -2.
  EXPECT_EQ(half_at(base, 5280 + 28), 1);
  // Entry 9999 is the last of the 10000 area entries, with its link 28 bytes into the entry: 5280
  // + 32 * 9999 + 28 = 325276, just below the next table at 325280. Its 0 leads back to the head
  // entry and so means the end of this list.
  EXPECT_EQ(half_at(base, 5280 + 32 * 9999 + 28), 0);
  // These two tables end their lists with -2 because entry 0 is an ordinary entry in them, so 0
  // would be a valid link and cannot mark the end.
  EXPECT_EQ(half_at(base, 327288 + 12 * 9999 + 8), -2);
  EXPECT_EQ(half_at(base, 995940 + 12 * 0 + 8), 1);
  EXPECT_EQ(half_at(base, 1115940 + 20 * 9999 + 16), -2);
  OS_segment_unmap(base, size);
}

// Each case replaces one count of a small valid set and leaves the other seven alone, so a refusal
// can only come from that count. Size calculation, listener start and private table must agree on
// what they refuse.
TEST(SegmentLayout, CountsThatWouldBreakTheListsAreRefused) {
  struct Case {
    int index;  // connections, locks, statelocks, maxtablelocks, layers, registrations, rastercolumns, objectlocks
    int value;
    bool accepted;
  } cases[] = {{0, 0, false},     {1, 0, false},     {2, 0, false},    {3, 0, false},     {4, 0, false},
               {5, 0, false},     {6, 0, false},     {7, 0, false},    {1, 32768, false}, {2, 32768, false},
               {3, 32768, false}, {4, 32768, false}, {7, 32768, false}, {1, 32767, true},  {4, 32767, true},
               {7, 32767, true},  {0, 40000, true},  {5, 40000, true}, {5, 3000000, true}, {5, 4000000, false}};
  for (const Case& c : cases) {
    int v[8] = {8, 16, 8, 8, 8, 8, 4, 8};
    v[c.index] = c.value;
    const int64_t size = SM_segment_size(v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7]);
    // A size above zero is how SM_segment_size reports that the counts can be used, so callers
    // must test the sign before they use the value.
    EXPECT_EQ(size > 0, c.accepted) << "count " << c.index << " = " << c.value;
    // Accepted counts stop here: only the calculation is checked for them, and no segment of that
    // size is created.
    if (c.accepted) continue;
    SM_HANDLE* h = nullptr;
    const std::string name = unique_instance("counts");
    EXPECT_EQ(SM_master_create(nullptr, name.c_str(), "", v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], nullptr, &h),
              -66);
    // The handle must stay null after a refusal. It is also passed on to the private open below,
    // which has to refuse the same counts with the same -66.
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(SM_local_server_open(0, v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], nullptr, &h), -66);
  }
}

TEST(SegmentLifecycle, SecondMasterIsRefusedAndTheFirstStaysIntact) {
  Master master("second");
  ASSERT_EQ(master.rc(), 0);
  // 4242 is only a mark in the first listener's process table. Finding it again at the end proves
  // that the refused starts neither recreated nor cleared the segment.
  ASSERT_EQ(SM_pinfo_add(master.handle(), 4242), 0);
  // Another listener process of the same instance.
  const int rc = run_in_child([&] {
    SM_HANDLE* h = nullptr;
    // An exit code holds only 0 to 255, so the result is negated and reduced: -999 becomes 999 %
    // 256 = 231. A start that wrongly succeeded would give 0.
    return -SM_master_create(nullptr, master.name().c_str(), "", 8, 16, 8, 8, 8, 8, 4, 8, nullptr, &h) % 256;
  });
  EXPECT_EQ(rc, 999 % 256);
  SM_HANDLE* again = nullptr;
  // The same process is refused as well, so the check does not depend on the two listeners being
  // different processes.
  EXPECT_EQ(SM_master_create(nullptr, master.name().c_str(), "", 8, 16, 8, 8, 8, 8, 4, 8, nullptr, &again), -999);
  EXPECT_EQ(again, nullptr);
  SM_HANDLE* server = nullptr;
  // A server opened after the refusals must reach the first segment, with the mark in it and its
  // connection count of 8.
  ASSERT_EQ(SM_server_open(nullptr, master.name().c_str(), "", 0, nullptr, &server), 0);
  EXPECT_NE(SM_pinfo_find(server, 4242), nullptr);
  EXPECT_EQ(SM_shared_info(server, 2), 8);
  SM_server_close(server);
}

TEST(SegmentLifecycle, ASegmentLeftByKilledProcessesMakesWayForTheNextListener) {
  const std::string name = unique_instance("stale");
  // The server holds the state locks' mutex here and the listener the area locks' one, so both
  // mutexes are left locked by dead processes.
  auto start = [&](bool master) { return hold_segment(name, master, true); };
  auto end = [](pid_t pid) {
    kill(pid, SIGKILL);
    // Reaping the child guarantees that it is really gone before the next start looks for living
    // users of the segment. Without it the start would race with the kill.
    waitpid(pid, nullptr, 0);
  };
  // The listener has to come first, because a server can only open a segment that exists.
  // hold_segment returns once the segment is ready, so no further wait is needed between the two.
  const pid_t listener = start(true);
  const pid_t server = start(false);
  end(listener);
  end(server);
  SM_HANDLE* h = nullptr;
  // Capturing must begin before the start, since the message about the removal is written to
  // stderr while SM_master_create runs.
  testing::internal::CaptureStderr();
  ASSERT_EQ(SM_master_create(nullptr, name.c_str(), "", 8, 16, 8, 8, 8, 8, 4, 8, nullptr, &h), 0);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("removing the shared memory"), std::string::npos);
  EXPECT_EQ(SM_shared_info(h, 1), 0);  // a new segment
  // The dead listener held this very mutex. Locking it at once shows that the lock state was not
  // carried over with the old names.
  EXPECT_EQ(sm_mutex_lock(h, SM_LOCK_AREA), 0);
  EXPECT_EQ(sm_mutex_unlock(h, SM_LOCK_AREA), 0);
  SM_master_destroy(h);
}

// A listener killed while a server of it runs: the next listener takes the segment over as it
// stands (process entries, counters, locks), with the mutex the dead one held free again; a
// living listener keeps the instance for itself, and other sizes are not taken over.
TEST(SegmentLifecycle, TheSegmentOfAKilledListenerIsTakenOverWhileItsServersRun) {
  const std::string name = unique_instance("adopt");
  // Unlike in the test before, the server holds no mutex. It is only there as a living user of the
  // segment, which is what turns a removal into a takeover.
  auto start = [&](bool master) { return hold_segment(name, master, false); };
  const pid_t listener = start(true);
  const pid_t server = start(false);
  SM_HANDLE* h = nullptr;
  // The first refusal comes while both processes live. It shows that the later success is due to
  // the listener's death and not to the server's presence.
  EXPECT_EQ(SM_master_create(nullptr, name.c_str(), "", 8, 16, 8, 8, 8, 8, 4, 8, nullptr, &h), -999)
      << "its listener lives";
  kill(listener, SIGKILL);
  waitpid(listener, nullptr, 0);
  // Only the connection count differs, 9 against 8. The running server has the segment mapped with
  // the old table positions, so a listener with other sizes could not share it.
  EXPECT_EQ(SM_master_create(nullptr, name.c_str(), "", 9, 16, 8, 8, 8, 8, 4, 8, nullptr, &h), -999)
      << "other sizes than the running servers'";
  ASSERT_EQ(SM_master_create(nullptr, name.c_str(), "", 8, 16, 8, 8, 8, 8, 4, 8, nullptr, &h), 0);
  EXPECT_EQ(SM_master_adopted(h), 1);
  // The two entries are those of the killed listener and the living server, so a takeover does not
  // clean the process table by itself. The new listener has added none of its own yet.
  EXPECT_EQ(SM_shared_info(h, 1), 2) << "both process entries stand";
  EXPECT_NE(SM_pinfo_find(h, server), nullptr);
  EXPECT_EQ(sm_mutex_lock(h, SM_LOCK_AREA), 0) << "the dead listener's mutex";
  EXPECT_EQ(sm_mutex_unlock(h, SM_LOCK_AREA), 0);
  SM_HANDLE* second = nullptr;
  // After a takeover the new listener must guard the instance just as the one that created the
  // segment did.
  EXPECT_EQ(SM_master_create(nullptr, name.c_str(), "", 8, 16, 8, 8, 8, 8, 4, 8, nullptr, &second), -999)
      << "one living listener at a time";
  // With the server gone too and the segment destroyed, the same sizes must now lead to a fresh
  // segment: adopted is 0 and the process table is empty.
  kill(server, SIGKILL);
  waitpid(server, nullptr, 0);
  SM_master_destroy(h);
  ASSERT_EQ(SM_master_create(nullptr, name.c_str(), "", 8, 16, 8, 8, 8, 8, 4, 8, nullptr, &h), 0);
  EXPECT_EQ(SM_master_adopted(h), 0) << "a new segment";
  EXPECT_EQ(SM_shared_info(h, 1), 0);
  SM_master_destroy(h);
}

// Names another account made first while no listener ran. Without a home the names are the
// plain ones: the start is refused with a message naming the object and never uses it. With a
// home, the names carry the key of the instance's key file: the plain names do not matter, and
// the key is new at each start.
TEST(SegmentNames, NamesAnotherAccountMadeFirstAreNeverUsed) {
  // Only root can switch the child to another account, so the test is skipped for other users and
  // does not fail.
  if (geteuid() != 0) GTEST_SKIP() << "taking another account needs root; CI runs as root";
  const std::string name = unique_instance("squat");
  const std::string plain = "GVB_8.1.1_" + name + "_rizez_";
  const int made = run_in_child([&] {
    // The group has to change first: once the user id is dropped, the process no longer has the
    // right to change its group. This happens in a child because the change cannot be undone
    // there, and the test itself must stay root.
    if (setgid(65534) != 0 || setuid(65534) != 0) return 10;
    for (const char* part : {"listener", "shared_memory", "lock_mutex"}) {
      // O_EXCL makes the preparation fail if a name already exists, so the test cannot run by
      // chance against objects of its own account. The objects outlive the child, since shared
      // memory names stay until they are unlinked.
      const int fd = shm_open(("/" + plain + part).c_str(), O_RDWR | O_CREAT | O_EXCL, 0666);
      if (fd < 0 || ftruncate(fd, 4096) != 0) return 11;
      close(fd);
    }
    return 0;
  });
  ASSERT_EQ(made, 0);
  const char* saved_home = std::getenv("GVBHOME");
  // The value is copied because the pointer from getenv may no longer be valid after the unsetenv
  // and setenv calls below.
  const std::string saved = saved_home != nullptr ? saved_home : "";
  unsetenv("GVBHOME");
  SM_HANDLE* h = nullptr;
  testing::internal::CaptureStderr();
  // Without a home the start has to stop at the first object it does not own, the listener one,
  // and the message must name it so that an administrator can find it.
  EXPECT_EQ(SM_master_create(nullptr, name.c_str(), "", 8, 16, 8, 8, 8, 8, 4, 8, nullptr, &h), SM_MUTEX_FAILURE);
  const std::string message = testing::internal::GetCapturedStderr();
  EXPECT_NE(message.find("/" + plain + "listener belongs to another account"), std::string::npos) << message;
  EXPECT_EQ(h, nullptr);

  char folder[] = "/tmp/gvb_home_XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  const std::string etc = std::string(folder) + "/etc";
  // The key file is written below etc, so that folder must exist before the start.
  ASSERT_EQ(mkdir(etc.c_str(), 0755), 0);
  setenv("GVBHOME", folder, 1);
  std::string keys[2];
  // Two full rounds of start, server open and stop with the same instance name. The keys of both
  // rounds are kept so that they can be compared afterwards.
  for (std::string& key : keys) {
    ASSERT_EQ(SM_master_create(nullptr, name.c_str(), "", 8, 16, 8, 8, 8, 8, 4, 8, nullptr, &h), 0);
    struct stat st {};
    ASSERT_EQ(stat((etc + "/shm." + name).c_str(), &st), 0);
    // Only the owner may read the key file. Others who could read it would learn the names of the
    // objects and could find them again.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    key = read_text(etc + "/shm." + name);
    // The file holds 17 characters. The last one is not part of the key and is dropped below,
    // which leaves the 16 that end the segment's name.
    ASSERT_EQ(key.size(), 17u) << key;
    key.pop_back();
    struct stat segment {};
    // On Linux the objects of shm_open appear as files under /dev/shm, so stat can show that the
    // keyed segment exists and belongs to this account and not to the one that made the plain
    // names.
    EXPECT_EQ(stat(("/dev/shm/" + plain + "shared_memory_" + key).c_str(), &segment), 0);
    EXPECT_EQ(segment.st_uid, geteuid());
    SM_HANDLE* server = nullptr;
    ASSERT_EQ(SM_server_open(nullptr, name.c_str(), "", 0, nullptr, &server), 0);
    // The server is given only the instance name, so it must find the key by itself. An entry
    // written through its handle and found through the listener's proves that both mapped the same
    // segment.
    ASSERT_EQ(SM_pinfo_add(server, 4242), 0);
    EXPECT_NE(SM_pinfo_find(h, 4242), nullptr) << "the server opened the listener's segment";
    SM_server_close(server);
    SM_master_destroy(h);
    // Cleared so that the next round does not start with a pointer to the destroyed handle.
    h = nullptr;
  }
  EXPECT_NE(keys[0], keys[1]) << "a new key at each start";
  EXPECT_EQ(read_text(etc + "/shm." + name), "") << "a stop leaves no key";
  // The plain names are still there, as the starts with a home left them alone. They are removed
  // by hand because no listener owns them.
  for (const char* part : {"listener", "shared_memory", "lock_mutex"}) shm_unlink(("/" + plain + part).c_str());
  std::filesystem::remove_all(folder);
  if (saved.empty()) unsetenv("GVBHOME");
  else setenv("GVBHOME", saved.c_str(), 1);
}

TEST(SegmentLifecycle, ServerOpenRefusals) {
  // Starts as a non-null dummy, so the null check after the first refusal proves that the call
  // itself cleared it. The value must not be used as a handle.
  SM_HANDLE* h = reinterpret_cast<SM_HANDLE*>(1);
  Master master("open");
  ASSERT_EQ(master.rc(), 0);
  EXPECT_EQ(SM_server_open(nullptr, master.name().c_str(), "", 1, nullptr, &h), -88);
  EXPECT_EQ(h, nullptr);
  EXPECT_EQ(SM_server_open(nullptr, unique_instance("missing").c_str(), "", 0, nullptr, &h), -12);
  EXPECT_EQ(h, nullptr);
  // Both clean-up calls accept null, so callers may run them after a failed open without a check.
  SM_server_close(nullptr);
  SM_master_destroy(nullptr);
}

TEST(ProcessTable, ServersAddTheirEntriesTheListenerScansAndRemovesThem) {
  Master master("pinfo");
  ASSERT_EQ(master.rc(), 0);
  SM_HANDLE* l = master.handle();
  // All signals are made before the first fork so that the children share them. Each child has a
  // done signal of its own, because the parent lets them end one at a time and checks each exit.
  Signal ready, done[3];
  std::vector<pid_t> pids;
  for (int i = 0; i < 3; ++i) {
    const pid_t pid = fork();
    if (pid == 0) {
      SM_HANDLE* h = nullptr;
      if (SM_server_open(nullptr, master.name().c_str(), "", 0, nullptr, &h) != 0) _exit(1);
      if (SM_pinfo_add(h, getpid()) != 0) _exit(2);
      SM_PINFO* mine = SM_pinfo_find(h, getpid());
      if (mine == nullptr || mine->server_id != getpid() || mine->start_time == 0) _exit(3);
      // The name and the request count carry the same number, for example "user2" with 12
      // requests, so the scan below can tell whether one entry's fields belong together without
      // knowing the order of the entries.
      std::snprintf(mine->user_name, sizeof mine->user_name, "user%d", i);
      mine->requests = 10 + i;
      if (SM_pinfo_update(h, mine) != 0) _exit(4);
      ready.post();
      done[i].wait();
      SM_server_close(h);
      _exit(0);
    }
    pids.push_back(pid);
    // Waiting before the next fork makes sure that this child's entry is complete. The scan later
    // runs while the three children are still alive and idle.
    ASSERT_TRUE(ready.wait());
  }
  EXPECT_EQ(SM_shared_info(l, 1), 3);
  std::set<int> seen;
  SM_PINFO entry;
  // Operation 1 starts the scan and returns the first entry, operation 2 returns the following
  // ones. The loop ends on the first result other than 0, which is -4 at the end of the table.
  for (int rc = SM_pinfo_scan(l, 1, &entry); rc == 0; rc = SM_pinfo_scan(l, 2, &entry)) {
    seen.insert(entry.pid);
    EXPECT_EQ(std::string(entry.user_name), "user" + std::to_string(entry.requests - 10));
  }
  EXPECT_EQ(seen, std::set<int>(pids.begin(), pids.end()));
  // Closing a server's handle does not take its entry out. The delete after waitpid returns 0 only
  // because the entry is still there, and that is why the listener has to remove it.
  for (int i = 0; i < 3; ++i) {
    done[i].post();
    int status = 0;
    waitpid(pids[i], &status, 0);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(SM_pinfo_delete(l, pids[i]), 0);  // the listener's clean-up
  }
  EXPECT_EQ(SM_shared_info(l, 1), 0);
  EXPECT_EQ(SM_pinfo_scan(l, 1, &entry), -4);
  EXPECT_EQ(SM_pinfo_delete(l, pids[0]), -1);
  // An update finds its target by the pid inside the entry. With a pid that has just been deleted
  // it must report -97 and not write into a free slot.
  entry.pid = pids[0];
  EXPECT_EQ(SM_pinfo_update(l, &entry), -97);
}

// Servers start at once (the listener serves each peer on its own thread): entries added, found
// and removed by eight threads over and over, each always finds its own, and none is lost.
TEST(ProcessTable, ServersStartingAtOnceEachKeepAnEntryOfTheirOwn) {
  Master master("pinfo_at_once");
  ASSERT_EQ(master.rc(), 0);
  SM_HANDLE* h = master.handle();
  // Eight threads match the table's eight connections, so each thread needs a slot at the same
  // time. A slot leaked or given out twice soon makes an add, find or delete fail.
  constexpr int kThreads = 8, kRounds = 20000;
  std::atomic<int> lost{0};
  std::vector<std::thread> servers;
  for (int t = 0; t < kThreads; ++t)
    servers.emplace_back([&, t] {
      // The pids 1000 to 1007 are only keys here and need not belong to running processes. They
      // differ per thread, so a find that returns another server_id means that two entries were
      // mixed up.
      const int pid = 1000 + t;
      for (int round = 0; round < kRounds; ++round) {
        if (SM_pinfo_add(h, pid) != 0) ++lost;
        const SM_PINFO* mine = SM_pinfo_find(h, pid);
        if (mine == nullptr || mine->server_id != pid) ++lost;
        if (SM_pinfo_delete(h, pid) != 0) ++lost;
      }
    });
  for (std::thread& s : servers) s.join();
  EXPECT_EQ(lost.load(), 0);
  EXPECT_EQ(SM_shared_info(h, 1), 0);
}

TEST(ProcessTable, ScanCursorRulesAndAFullTable) {
  // Two connections are enough to fill the table, so the third add must fail with -1 and leave the
  // first two entries as they are.
  Counts two;
  two.connections = 2;
  Master master("scan", two);
  ASSERT_EQ(master.rc(), 0);
  SM_HANDLE* h = master.handle();
  SM_PINFO entry;
  // Asking for the next entry before a scan was started gives -14, which differs from the -4 for a
  // scan that has run out.
  EXPECT_EQ(SM_pinfo_scan(h, 2, &entry), -14);
  EXPECT_EQ(SM_pinfo_add(h, 11), 0);
  EXPECT_EQ(SM_pinfo_add(h, 12), 0);
  EXPECT_EQ(SM_pinfo_add(h, 13), -1);
  EXPECT_EQ(SM_pinfo_scan(h, 1, &entry), 0);
  EXPECT_EQ(entry.pid, 11);
  EXPECT_EQ(SM_pinfo_scan(h, 7, &entry), 0);  // unknown operations do nothing
  EXPECT_EQ(SM_pinfo_scan(h, 2, &entry), 0);
  EXPECT_EQ(entry.pid, 12);
  // Reaching the end also closes the scan: the first call after the last entry gives -4 and the
  // one after it -14.
  EXPECT_EQ(SM_pinfo_scan(h, 2, &entry), -4);
  EXPECT_EQ(SM_pinfo_scan(h, 2, &entry), -14);
  EXPECT_EQ(SM_pinfo_scan(h, 1, &entry), 0);
  // Operation 3 ends a scan early, so a following next is refused although the second entry was
  // not yet returned.
  EXPECT_EQ(SM_pinfo_scan(h, 3, &entry), 0);
  EXPECT_EQ(SM_pinfo_scan(h, 2, &entry), -14);
  EXPECT_EQ(SM_pinfo_delete(h, 0), -1);  // free entries are not deleted again
}

TEST(Mutexes, AProcessKilledWhileHoldingAMutexDoesNotBlockTheNext) {
  Master master("abandon");
  ASSERT_EQ(master.rc(), 0);
  // Three different mutexes are tried because each must recover on its own. The signal is made
  // anew in each round so that a post from the round before cannot satisfy the wait.
  for (int number : {SM_LOCK_STATE_LOCKS, SM_LOCK_AREA, SM_LOCK_DEFAULT_STATE_ID}) {
    Signal holding;
    const pid_t holder = fork();
    if (holder == 0) {
      SM_HANDLE* h = nullptr;
      if (SM_server_open(nullptr, master.name().c_str(), "", 0, nullptr, &h) != 0 || sm_mutex_lock(h, number) != 0)
        _exit(1);
      holding.post();
      pause();
      _exit(0);
    }
    ASSERT_TRUE(holding.wait());
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
    // The next process takes the mutex over; a watchdog turns a hang into a failure.
    const int rc = run_in_child([&] {
      // SIGALRM ends the child by default, so a lock that never returns costs five seconds and not
      // the whole test run.
      alarm(5);
      SM_HANDLE* h = nullptr;
      if (SM_server_open(nullptr, master.name().c_str(), "", 0, nullptr, &h) != 0) return 1;
      if (sm_mutex_lock(h, number) != 0 || sm_mutex_unlock(h, number) != 0) return 2;
      SM_server_close(h);
      return 0;
    });
    EXPECT_EQ(rc, 0) << "mutex " << number;
    // The listener's handle was open all the time. It must be able to use the mutex too after
    // another process has recovered and released it.
    EXPECT_EQ(sm_mutex_lock(master.handle(), number), 0);
    EXPECT_EQ(sm_mutex_unlock(master.handle(), number), 0);
  }
  // Mutex numbers run from 1 to 15. The values just outside are refused with -1 and do not touch
  // other memory.
  EXPECT_EQ(sm_mutex_lock(master.handle(), 0), -1);
  EXPECT_EQ(sm_mutex_lock(master.handle(), 16), -1);
}

TEST(Mutexes, ClosingAHandleReleasesWhatItStillHolds) {
  Master master("release");
  ASSERT_EQ(master.rc(), 0);
  Signal closed, finish;
  const pid_t pid = fork();
  if (pid == 0) {
    SM_HANDLE* h = nullptr;
    if (SM_server_open(nullptr, master.name().c_str(), "", 0, nullptr, &h) != 0) _exit(1);
    // Two ways of locking are used, the shared mutex and a numbered one, because closing the
    // handle has to release both kinds.
    if (SM_shared_mutex_lock(h) != 0 || sm_mutex_lock(h, SM_LOCK_ROWID) != 0) _exit(2);
    SM_server_close(h);
    closed.post();
    finish.wait();  // still alive: nothing is abandoned
    _exit(0);
  }
  ASSERT_TRUE(closed.wait());
  const int rc = run_in_child([&] {
    // The check runs in a process of its own with a time limit, so a mutex that was not released
    // fails the test and does not hang it.
    alarm(5);
    return SM_shared_mutex_lock(master.handle()) == 0 && sm_mutex_lock(master.handle(), SM_LOCK_ROWID) == 0 ? 0 : 1;
  });
  EXPECT_EQ(rc, 0);
  finish.post();
  waitpid(pid, nullptr, 0);
}

TEST(Counters, NextIdsAreUniqueAcrossProcesses) {
  Master master("counters");
  ASSERT_EQ(master.rc(), 0);
  SM_HANDLE* h = master.handle();
  EXPECT_EQ(SM_shared_info(h, 15), 1);
  EXPECT_EQ(SM_shared_info(h, 15), 2);
  // The stored value is the last id in use and not the next one: after setting 10, the next call
  // hands out 11.
  ASSERT_EQ(SM_next_state_id_set(h, 10), 0);
  EXPECT_EQ(SM_shared_info(h, 15), 11);
  EXPECT_EQ(SM_shared_info(h, 15), 12);
  ASSERT_EQ(SM_default_state_id_set(h, 77), 0);
  EXPECT_EQ(SM_shared_info(h, 21), 77);
  constexpr int kEach = 200;
  // The results must lie in memory shared across the fork, or the parent would never see the ids
  // its child took. The parent fills slots 0 to 199 and the child 200 to 399.
  int* got = shared_block<int>(2 * kEach);
  ASSERT_NE(got, nullptr);
  // Each process opens a handle of its own, as real servers do, so uniqueness has to come from the
  // shared segment.
  auto take = [&](int slot0) {
    SM_HANDLE* s = nullptr;
    if (SM_server_open(nullptr, master.name().c_str(), "", 0, nullptr, &s) != 0) return 1;
    for (int i = 0; i < kEach; ++i) got[slot0 + i] = SM_shared_info(s, 16);
    SM_server_close(s);
    return 0;
  };
  const pid_t other = fork();
  // The fork comes before the parent takes its ids, so both can draw from the counter at the same
  // time. The child's exit code passes on whether its open worked.
  if (other == 0) _exit(take(kEach));
  EXPECT_EQ(take(0), 0);
  int status = 0;
  waitpid(other, &status, 0);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  std::set<int> ids(got, got + 2 * kEach);
  // 400 different ids with a lowest of 1 and a highest of 400 leave no room for a gap, so no draw
  // was lost and none was given twice.
  EXPECT_EQ(ids.size(), static_cast<size_t>(2 * kEach));
  EXPECT_EQ(*ids.begin(), 1);
  EXPECT_EQ(*ids.rbegin(), 2 * kEach);
  struct {
    int selector, value;
  } fixed[] = {{0, 0}, {2, 8}, {4, 16}, {6, 8}, {8, 8}, {10, 8}, {11, 0}, {12, 4}, {14, 8}, {20, 8}, {25, 1},
               {26, 1}, {27, 1}, {28, getpid()}, {30, 0}};
  for (const auto& f : fixed) EXPECT_EQ(SM_shared_info(h, f.selector), f.value) << "selector " << f.selector;
  // This selector is answered without a handle, so it can be asked before a segment is open.
  EXPECT_EQ(SM_shared_info(nullptr, 29), 1);
}

TEST(Guard, AWriterWaitsForTheReaderOfAnotherProcess) {
  Master master("guard");
  ASSERT_EQ(master.rc(), 0);
  // Lives in shared memory because the reader writes it and the writer, another process, reads it.
  std::atomic<int>* released = shared_block<std::atomic<int>>();
  Signal reading;
  const pid_t reader = fork();
  if (reader == 0) {
    SM_HANDLE* h = nullptr;
    if (SM_server_open(nullptr, master.name().c_str(), "", 0, nullptr, &h) != 0 || sm_guard_acquire(h, 2) != 0)
      _exit(1);
    reading.post();
    usleep(200000);
    // Set before the release, on purpose. If the writer gets the guard while this is still 0, it
    // did not wait; with the order reversed it could see 0 even when the guard works.
    released->store(1);
    _exit(sm_guard_release(h) == 0 ? 0 : 2);
  }
  ASSERT_TRUE(reading.wait());
  ASSERT_EQ(sm_guard_acquire(master.handle(), 3), 0);
  EXPECT_EQ(released->load(), 1);
  EXPECT_EQ(sm_guard_release(master.handle()), 0);
  int status = 0;
  waitpid(reader, &status, 0);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // Mode 2 is used for reading and 3 for writing, and other modes such as 5 are refused with -66.
  EXPECT_EQ(sm_guard_acquire(master.handle(), 5), -66);
  EXPECT_EQ(sm_guard_release(master.handle()), 0);  // not held: nothing to do
}

// The private table's layer numbers are free until the catalogue's are marked taken: a direct
// connection can make a layer.
TEST(PrivateTable, LockingDoesNothingAndLayerNumbersAreTakenOnlyAsSeeded) {
  // Private mode lasts for the process: run it in one of its own.
  const int rc = run_in_child([] {
    // Each step returns its own number, so the exit code tells which one failed.
    SM_HANDLE* h = nullptr;
    if (SM_local_server_open(0, 4, 8, 4, 4, 3, 4, 2, 4, nullptr, &h) != 0) return 1;
    for (int number = 1; number <= 15; ++number)
      if (sm_mutex_lock(h, number) != 0 || sm_mutex_unlock(h, number) != 0) return 2;
    // Taking the guard for writing right after reading, without a release, would block on a real
    // guard. Here it must return at once.
    if (sm_guard_acquire(h, 2) != 0 || sm_guard_acquire(h, 3) != 0 || sm_guard_release(h) != 0) return 3;
    Bitmap* taken = GVS_Bitmap_Create(3, 0);
    // Bit positions start at 0 and layer numbers at 1, so setting bit 1 marks layer 2 as taken.
    // With three layers, the next numbers are 1 and 3, and then -16 as none is left.
    GVS_Bitmap_Set(taken, 1, 1);
    const int seeded = SM_available_layer_ids_set(h, taken);
    // The bitmap is destroyed before the first number is drawn, so the table must have taken over
    // its contents by then.
    GVS_Bitmap_Destroy(taken);
    if (seeded != 0 || SM_shared_info(h, 22) != 1 || SM_shared_info(h, 22) != 3 || SM_shared_info(h, 22) != -16)
      return 4;
    if (SM_shared_info(h, 15) != 1 || SM_shared_info(h, 24) != 1) return 5;
    SM_ENVELOPE e{0, 0, 10, 10};
    // Locks are still recorded in the private table although the mutexes do nothing: the area lock
    // count must rise to 1.
    if (SM_lock_add(h, 3, SM_UPDATE_AREA, &e) != 0 || SM_shared_info(h, 3) != 1) return 6;
    SM_server_close(h);
    return 0;
  });
  EXPECT_EQ(rc, 0);
}

TEST(PrivateTable, WithOneAreaEntryNoAreaLockIsEverGranted) {
  Counts one;
  // Entry 0 of the area table is only the head of its free list, so usable entries are 1 to locks
  // - 1. With a count of 1 there are none, and the first request already gets -50.
  one.locks = 1;
  Master master("onelock", one);
  ASSERT_EQ(master.rc(), 0);
  SM_ENVELOPE e{0, 0, 1, 1};
  EXPECT_EQ(SM_lock_add(master.handle(), 1, SM_SHARED_LAYER, &e), -50);
  EXPECT_EQ(SM_shared_info(master.handle(), 3), 0);
}
