/*
 * Checks the readers of etc/dbinit.gvb and etc/services.gvb against real files, and the path
 * helpers against small tables. A fixture test writes a file below its own temporary home and
 * passes only the home, so the reader has to find the file itself. Settings from dbinit.gvb land
 * in the process environment, which outlives a test, so the fixture clears the names it relies on
 * before each one. The path tests touch no files and need no fixture.
 */
#include "system/envfile.h"
#include "system/gvs_path.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

class EnvironmentFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/gvb-envfiles-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    home_ = pattern;
    fs::create_directories(home_ + "/etc");
    // This variable alone turns the echo on, so a value inherited from the shell would break the
    // checks that expect silence.
    unsetenv("GVBDBECHO");
    // A new variable that a test sets belongs in this list, or its value leaks into the tests that
    // follow.
    for (const char* name : {"GVBT_A", "GVBT_B", "GVBT_C", "GVBT_GONE", "DB2INSTANCE_T"}) unsetenv(name);
  }
  void TearDown() override { fs::remove_all(home_); }
  // The temporary stream closes at the end of the statement, so the text is on file before a
  // reader opens it. Opening truncates, so in the table loops each case replaces the one before.
  void write(const char* name, const std::string& text) { std::ofstream(home_ + "/etc/" + name) << text; }
  // The marker keeps an unset variable apart from an empty one and avoids building a string from
  // null.
  static std::string env(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "<unset>";
  }
  std::string home_;
};

TEST_F(EnvironmentFiles, DbinitAppliesSetAndUnsetLines) {
  setenv("GVBT_GONE", "here", 1);
  write("dbinit.gvb",
        "# comment set GVBT_C=no\n"
        "/* set GVBT_C=no */\n"
        "\n"
        "set DB2INSTANCE_T=DB2\n"
        "unset DB2INSTANCE_T\n"
        "set GVBT_A=1 GVBT_B=2\n"      // one setting per line: B stays unset
        "set GVBT_B=with=equals\n"
        "unset GVBT_GONE\n"
        "set\n"                         // no setting: ignored
        "set =nameless\n"              // refused, not counted
        "set NOEQUALS\n"               // refused, not counted
        "export GVBT_C=no\n");         // unknown command
  // The three are the set lines for DB2INSTANCE_T, GVBT_A and GVBT_B. The unset lines take effect
  // but do not count, and undoing DB2INSTANCE_T does not lower the total.
  EXPECT_EQ(Etc_dbinit_set(home_.c_str(), 0), 3);
  EXPECT_EQ(env("DB2INSTANCE_T"), "<unset>");
  EXPECT_EQ(env("GVBT_A"), "1");
  // Only the first equals sign splits name from value.
  EXPECT_EQ(env("GVBT_B"), "with=equals");
  EXPECT_EQ(env("GVBT_C"), "<unset>");
  EXPECT_EQ(env("GVBT_GONE"), "<unset>");
  EXPECT_EQ(env("NOEQUALS"), "<unset>");
}

TEST_F(EnvironmentFiles, EchoShowsHeaderAppliedLinesAndClosingLine) {
  write("dbinit.gvb", "set GVBT_A=1\nunset GVBT_B\nset broken\nrem x y\n");
  // The broken set line and the unknown rem are left out, while the unset line is echoed although
  // GVBT_B was not set.
  const std::string expected =
      "\nReading " + home_ + "/etc/dbinit.gvb:\n\n" + "set GVBT_A=1\nunset GVBT_B\n" + "\n";
  CaptureStderr();
  EXPECT_EQ(Etc_dbinit_set(home_.c_str(), 1), 1);
  EXPECT_EQ(GetCapturedStderr(), expected);
  setenv("GVBDBECHO", "", 1);  // set, whatever its value
  CaptureStderr();
  EXPECT_EQ(Etc_dbinit_set(home_.c_str(), 0), 1);
  EXPECT_EQ(GetCapturedStderr(), expected);
  unsetenv("GVBDBECHO");
  // Silence returns in the same process, so the variable is looked up on each call.
  CaptureStderr();
  Etc_dbinit_set(home_.c_str(), 0);
  EXPECT_EQ(GetCapturedStderr(), "");
}

TEST_F(EnvironmentFiles, MissingFilesAndHome) {
  CaptureStderr();
  EXPECT_EQ(Etc_dbinit_set(home_.c_str(), 1), -1);
  EXPECT_EQ(GetCapturedStderr(), "");  // no message of its own
  EXPECT_EQ(Etc_dbinit_set(nullptr, 0), -1);
  char service[ETC_SERVICE_NAME_SIZE] = "unchanged";
  EXPECT_EQ(Etc_service_get(home_.c_str(), service), -1);
  EXPECT_EQ(Etc_service_get(nullptr, service), -1);
  EXPECT_STREQ(service, "unchanged");
}

TEST_F(EnvironmentFiles, ServiceNameIsTheFirstWordOfTheFirstEntry) {
  struct Case {
    const char* text;
    int status;
    const char* name;
  };
  // A name of ETC_SERVICE_NAME_SIZE characters leaves no room for the closing zero; it is refused,
  // not cut short.
  const std::string too_long = std::string(ETC_SERVICE_NAME_SIZE, 's') + " 1/tcp\n";
  const Case cases[] = {
      {"tuvo_gvb 5151/tcp\nother 5152/tcp\n", 0, "tuvo_gvb"},
      {"# tuvo_gvb 1/tcp\n/* x */\n\n   \ninst2\t6000/tcp\n", 0, "inst2"},  // a blank line has no word
      {"lonely\n", 0, "lonely"},
      {"# only comments\n/* and more */\n", -1, "unchanged"},
      {"", -1, "unchanged"},
      {too_long.c_str(), -1, "unchanged"},
  };
  for (const Case& c : cases) {
    write("services.gvb", c.text);
    // Filled afresh for each case, so a failing call that touches the caller's buffer is caught.
    char service[ETC_SERVICE_NAME_SIZE] = "unchanged";
    EXPECT_EQ(Etc_service_get(home_.c_str(), service), c.status) << c.text;
    EXPECT_STREQ(service, c.name) << c.text;
  }
}

TEST_F(EnvironmentFiles, AServicesPortIsThatOfItsNamedTcpEntry) {
  struct Case {
    const char* text;
    const char* name;
    int status;
    int port;
  };
  // Valid ports run from 1 to 65535, so 0 and 65536 are both refused, as is 12x, where the number
  // has trailing text. The suffix may be missing, as in "bare 7000".
  const Case cases[] = {
      {"gvb_5151 5151/tcp\nother 6000/tcp\n", "other", 0, 6000},
      {"gvb_5151 5151/tcp\n", "gvb_5151", 0, 5151},
      {"bare 7000\n", "bare", 0, 7000},
      {"# named 1/tcp\nnamed 2/udp\nnamed 3/tcp\n", "named", 0, 3},  // comments and udp pass by
      {"named\n", "named", -1, -1},
      {"named 0/tcp\nnamed 65536/tcp\nnamed 12x/tcp\n", "named", -1, -1},
      {"gvb_5151 5151/tcp\n", "gvb_515", -1, -1},  // the whole name, not a prefix
      {"", "gvb_5151", -1, -1},
  };
  for (const Case& c : cases) {
    write("services.gvb", c.text);
    int port = -1;
    EXPECT_EQ(Etc_service_port(home_.c_str(), c.name, &port), c.status) << c.text;
    EXPECT_EQ(port, c.port) << c.text;
  }
  int port = -1;
  EXPECT_EQ(Etc_service_port(nullptr, "gvb_5151", &port), -1);
  EXPECT_EQ(Etc_service_port(home_.c_str(), nullptr, &port), -1);
}

TEST_F(EnvironmentFiles, HomeWithTrailingSeparatorFindsTheSameFile) {
  write("services.gvb", "svc 1/tcp\n");
  char service[ETC_SERVICE_NAME_SIZE];
  EXPECT_EQ(Etc_service_get((home_ + "/").c_str(), service), 0);
  EXPECT_STREQ(service, "svc");
}

TEST(Paths, JoinAndDirectoryPart) {
  struct Join {
    const char* directory;
    const char* name;
    const char* expected;
  };
  for (const Join& c : {Join{"/gvb", "etc", "/gvb/etc"}, Join{"/gvb/", "etc", "/gvb/etc"}, Join{"", "etc", "etc"},
                        Join{"/", "etc", "/etc"}}) {
    // GVS_pathcat appends in place, so the buffer needs room for the directory, a separator and
    // the name.
    char buffer[64];
    std::strcpy(buffer, c.directory);
    EXPECT_STREQ(GVS_pathcat(buffer, c.name), c.expected);
    EXPECT_EQ(GVS_path_join(c.directory, c.name), c.expected);
  }
  struct Dir {
    const char* path;
    const char* expected;
  };
  // The path is cut at its last slash: "/a/b/" loses only the trailing one, and a path without a
  // slash comes back whole.
  for (const Dir& c : {Dir{"/a/b.log", "/a"}, Dir{"b.log", "b.log"}, Dir{"", ""}, Dir{"/a/b/", "/a/b"}}) {
    char out[64] = "junk";
    EXPECT_STREQ(GVS_pathdir(c.path, out), c.expected) << c.path;
  }
  char out[8] = "junk";
  // A null path also has to overwrite the old contents of the buffer.
  EXPECT_STREQ(GVS_pathdir(nullptr, out), "");
}

}  // namespace
