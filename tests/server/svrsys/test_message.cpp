// The message catalogue's index of error and warning texts, and the library's release.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "svrsys/db_message.h"
#include "server/svrsys/svrsys_fixture.h"

using svrsys_test::TempHome;

namespace {

// Checks how read_message loads a text file from locale/msg under the home directory and indexes
// it, and what release the library reports. The file is kept as one block of text, and the error
// and warning lists hold pointers into it. An entry runs from its own pointer to the next one, so
// each list needs one closing pointer after its last entry; entry() relies on that when it cuts
// out text n. TempHome supplies the directory tree and has to exist before read_message is called.
std::string entry(char** list, int n) { return std::string(list[n], list[n + 1]); }

// Owns the three allocations of a catalogue. The structure starts zeroed, so a failed read leaves
// null pointers, which free accepts. The lists point into the text and own no strings, so the
// order of the calls does not matter.
struct Catalogue {
  MESSAGE_CATALOGUE c{};
  ~Catalogue() {
    std::free(c.text);
    std::free(c.errors);
    std::free(c.warnings);
  }
};

TEST(MessageCatalogue, ErrorAndWarningSections) {
  TempHome home;
  // Lines that start with + or a blank, and empty lines, belong to the entry before them. The
  // opening comment produces no entry, and the later WARNING comment switches to the second list.
  home.write("locale/msg/english/gvb_error.msg",
             "# error texts\n"
             "Success\n"
             "General failure\n"
             "+ continued on a second line\n"
             "   and a third\n"
             "\n"
             "Third error\n"
             "# WARNING MESSAGES follow\n"
             "First warning\n"
             "Second warning\n");
  Catalogue cat;
  ASSERT_EQ(read_message("gvb", "english", &cat.c), 0);
  ASSERT_EQ(cat.c.nerrors, 3);
  ASSERT_EQ(cat.c.nwarnings, 2);
  EXPECT_EQ(entry(cat.c.errors, 0), "Success\n") << "code 0";
  EXPECT_EQ(entry(cat.c.errors, 1), "General failure\n+ continued on a second line\n   and a third\n\n");
  EXPECT_EQ(entry(cat.c.errors, 2), "Third error\n");
  // The closing pointer stands on the comment line, which therefore belongs to neither list.
  EXPECT_EQ(std::string(cat.c.errors[3], 8), "# WARNIN") << "the error list ends at the warning comment";
  EXPECT_EQ(entry(cat.c.warnings, 0), "First warning\n") << "code -1000";
  EXPECT_EQ(entry(cat.c.warnings, 1), "Second warning\n");
  // The last list closes at the text's terminating null, so its final entry can be cut out like
  // the others.
  EXPECT_EQ(cat.c.warnings[2], cat.c.text + std::strlen(cat.c.text));
}

TEST(MessageCatalogue, ManyErrorsAndNoWarningSection) {
  TempHome home;
  std::string text;
  for (int i = 0; i < 700; ++i) text += "Error text " + std::to_string(i) + "\n";
  home.write("locale/msg/de/big_error.msg", text);
  Catalogue cat;
  ASSERT_EQ(read_message("big", "de", &cat.c), 0);
  EXPECT_EQ(cat.c.nerrors, 700) << "the list grows past its first 300 entries";
  EXPECT_EQ(entry(cat.c.errors, 699), "Error text 699\n");
  EXPECT_EQ(cat.c.nwarnings, 0);
  EXPECT_EQ(cat.c.errors[700], cat.c.text + text.size()) << "the end of the text closes the error list";
}

TEST(MessageCatalogue, Failures) {
  {
    TempHome home;
    Catalogue cat;
    EXPECT_EQ(read_message("none", "english", &cat.c), GVB_MESSAGE_FILE_ERROR);
  }
  // Makes the missing home certain whatever the environment held; it has a status of its own,
  // apart from a missing file.
  unsetenv("GVBHOME");
  Catalogue cat;
  EXPECT_EQ(read_message("gvb", "english", &cat.c), GVB_MESSAGE_NO_HOME);
}

// A language or territory is a name: a text that would lead the path out of locale/msg, or
// through a link there, finds no catalogue although the file it points at exists.
TEST(MessageCatalogue, NamesThatAreNoNamesFindNoFile) {
  TempHome home;
  // The target has the right file name and is readable, so a refusal below is due to the name and
  // not to an absent file.
  home.write("secret/x_error.msg", "Secret first line\nSecret second line\n");
  home.write("locale/msg/us/x_error.msg", "Success\n");
  const std::string secret = home.root() + "/secret";
  ASSERT_EQ(symlink(secret.c_str(), (home.root() + "/locale/msg/link").c_str()), 0);
  // Both arguments are tried: from locale/msg, "../../secret" would climb to the home directory
  // and down into secret, and "../../../secret/x" does the same from the us directory.
  const struct {
    const char* base;
    const char* directory;
  } cases[] = {{"x", "../../secret"},   {"../../../secret/x", "us"}, {"x", "us/../../../secret"},
               {"x", "link/."},         {"x", secret.c_str()},       {"x", "/../../secret"},
               {"", "us"},              {"x", ""},                   {"x", "us\n"},
               {"x", "us/"},            {"x", "."},                  {"x", ".."}};
  for (const auto& k : cases) {
    SCOPED_TRACE(std::string(k.base) + " in " + k.directory);
    Catalogue cat;
    EXPECT_EQ(read_message(k.base, k.directory, &cat.c), GVB_MESSAGE_FILE_ERROR);
    EXPECT_EQ(cat.c.text, nullptr);
  }
  Catalogue cat;
  // The control case: without it, a reader that refused each name would pass the loop above.
  EXPECT_EQ(read_message("x", "us", &cat.c), 0) << "a name still finds its catalogue";
}

TEST(Release, NumbersAndDescription) {
  RELEASE release{};
  int written = GVS_get_release(&release);
  EXPECT_EQ(release.major, 8);
  EXPECT_EQ(release.minor, 1);
  EXPECT_EQ(release.bug, 1);
  EXPECT_EQ(release.protocol_release, 81100);
  EXPECT_STREQ(release.desc, "(Service Pack 1) DB2  Build 381 Thu Jun 14 09:49:59 PDT 2001");
  // The result is the length of the description, without its terminator.
  EXPECT_EQ(written, static_cast<int>(std::strlen(release.desc)));
  char description[64], date[64], build[64];
  DB_dbms_get_rev(description, date, build);
  // The build part keeps the blank that stands before it in the description.
  EXPECT_STREQ(build, " Build 381");
}

}  // namespace
