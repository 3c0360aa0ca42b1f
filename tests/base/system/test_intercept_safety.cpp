// The intercept log as a file that others could plant or read: it is made by us alone,
// never through a link or in a file of another user, readable by its owner only, and it
// shows no credential.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "system/ch_intercept.h"

namespace {

// Gives each test a private folder and a zero umask, so the permission bits a test finds are those
// the log code set itself.
class InterceptFile : public ::testing::Test {
 protected:
  std::string dir;
  mode_t old_mask = 0;
  void SetUp() override {
    char pattern[] = "/tmp/gvb_intercept_safety_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir = pattern;
    old_mask = umask(0);  // a permissive umask must not open the log to others
  }
  void TearDown() override {
    // The umask belongs to the process, so it is restored for the tests that follow.
    umask(old_mask);
    std::system(("rm -rf " + dir).c_str());
  }
  // Takes a full path, not a name inside dir.
  std::string read(const std::string& path) const {
    std::ifstream in(path);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
  }
};

TEST_F(InterceptFile, ANewLogIsCreatedForItsOwnerAlone) {
  const std::string path = dir + "/trace.001";
  FILE* file = nullptr;
  ASSERT_EQ(CH_open_intercept_path(path.c_str(), &file), 0);
  ASSERT_NE(file, nullptr);
  std::fclose(file);
  struct stat st{};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // Masking with 0777 drops the file type bits. With a zero umask, 0600 can come only from the
  // mode requested by the open code.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_uid, geteuid());
}

TEST_F(InterceptFile, ALinkOrAnotherUsersFileIsRefusedAndLeftAsItWas) {
  const std::string target = dir + "/target";
  std::ofstream(target) << "kept";
  const std::string link = dir + "/trace.001";
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  // A non-null dummy that must not be used: it proves that a refused open sets the caller's
  // pointer to null.
  FILE* file = reinterpret_cast<FILE*>(1);
  EXPECT_EQ(CH_open_intercept_path(link.c_str(), &file), -1);
  EXPECT_EQ(file, nullptr);
  EXPECT_EQ(read(target), "kept");

  // A file of our own that exists already is appended to, and made ours alone.
  const std::string own = dir + "/trace.002";
  std::ofstream(own) << "before\n";
  // Loosens the mode on purpose, so that the 0600 found afterwards shows the open tightened an
  // existing file.
  chmod(own.c_str(), 0666);
  ASSERT_EQ(CH_open_intercept_path(own.c_str(), &file), 0);
  std::fputs("after\n", file);
  std::fclose(file);
  EXPECT_EQ(read(own), "before\nafter\n");
  struct stat st{};
  ASSERT_EQ(stat(own.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The checks above have already run for ordinary users; what follows needs chown, which root may
  // do.
  if (geteuid() != 0) GTEST_SKIP() << "a file of another user needs root to make";
  const std::string foreign = dir + "/trace.003";
  std::ofstream(foreign) << "theirs";
  ASSERT_EQ(chown(foreign.c_str(), 65534, 65534), 0);
  // Root could open this file whatever its mode, so the refusal has to come from a check of the
  // owner.
  EXPECT_EQ(CH_open_intercept_path(foreign.c_str(), &file), -1);
  EXPECT_EQ(read(foreign), "theirs");
}

TEST_F(InterceptFile, ALogOpenedFromTheSettingsIsItsOwnersAlone) {
  setenv("GVBINTERCEPTLOC", (dir + "/trace").c_str(), 1);
  FILE* file = nullptr;
  uint16_t flags = 0;
  char path[512];
  ASSERT_EQ(CH_open_intercept_file(&file, &flags, path, sizeof path), 0);
  ASSERT_NE(file, nullptr);
  CH_close_intercept_file(&file);
  // TearDown does not clear this setting, so it is removed here, before the checks that could end
  // the test early.
  unsetenv("GVBINTERCEPTLOC");
  struct stat st{};
  // lstat describes a link itself, so S_ISREG would fail if the path were one.
  ASSERT_EQ(lstat(path, &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(InterceptFile, CredentialsAreMaskedInValueEntries) {
  const std::string path = dir + "/trace.001";
  FILE* file = nullptr;
  ASSERT_EQ(CH_open_intercept_path(path.c_str(), &file), 0);
  char scrambled[] = "Xs3cr3tY";
  // The third value is the count: 1 for a string, 8 bytes for the block further down.
  const ch_value plain{CH_VALUE_DYNAMIC_STRING, scrambled, 1, 0};
  CH_intercept_value(file, "W", &plain);
  // Masking takes no file and stays on until it is called with 0. The same value is written before
  // and after, so the switch is the one difference.
  CH_intercept_credentials(1);
  CH_intercept_value(file, "W", &plain);
  const ch_value fixed{CH_VALUE_STRING, scrambled, 1, 0};
  CH_intercept_value(file, "R", &fixed);
  // A masked block also loses its BufferInfo line, so its size does not appear either.
  const ch_value block{CH_VALUE_BLOCK, scrambled, 8, 0};
  CH_intercept_value(file, "W", &block);
  // Left on, masking would carry over into later tests of this process.
  CH_intercept_credentials(0);
  std::fclose(file);
  const std::string text = read(path);
  EXPECT_EQ(text,
            "[W] Dynamic_Str:  Xs3cr3tY\n"
            "[W] Dynamic_Str:  ********\n"
            "[R] String:       ********\n"
            "[W] Block:\n\t********\n");
}

}  // namespace
