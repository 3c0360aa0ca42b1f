// The listener's DBTUNE commands: export (1051) and import (1050) of the instance's DBTUNE rows
// through a file of its etc folder, behind the administrator's password.
#include <filesystem>

#include "server/listener/listener_fixture.h"

namespace {

using namespace listener_test;

// Both commands go through one helper, and the tests tell from its answer how far the exchange
// got.
class ListenerDbtune : public ListenerTest {
 protected:
  struct Answer {
    // -1000 marks a reply that was not read: a wrong password gives access -93 and leaves result
    // at -1000.
    int32_t access = -1000, result = -1000;
    std::string failed[3];
  };
  // The command's exchange: the password, then (when it was taken) the code-page handshake, the
  // file name and the result, after a refused import the entry that failed.
  Answer dbtune(int32_t code, const std::string& file, const std::string& admin_password) {
    Answer a;
    admin(code, [&](XDR* x) {
      XDR_write_string(x, scramble(admin_password).c_str());
      // The order matters: the code-page handshake runs only after access 0, and a refusal returns
      // before the file name is sent.
      if (XDR_read_long(x, &a.access) != 0 || a.access != 0 || !no_codepage(x)) return;
      XDR_write_string(x, file.c_str());
      if (XDR_read_long(x, &a.result) != 0 || code != 1050 || a.result == 0) return;
      for (std::string& text : a.failed) {
        char buffer[64] = {};
        // A string that cannot be read leaves its entry empty, so the result code still reaches
        // the test.
        if (XDR_read_string(x, buffer, sizeof buffer) == 0) text = buffer;
      }
    });
    return a;
  }
  std::string etc(const std::string& file) const { return home.root() + "/etc/" + file; }
};

TEST_F(ListenerDbtune, TheAdministratorExportsAndImportsTheRowsThroughAFileOfTheInstance) {
  start();
  // Deleting first keeps a leftover ROUND_TRIP row from mixing with the one inserted here.
  sql("DELETE FROM gvb.dbtune WHERE keyword = 'ROUND_TRIP'; "
      "INSERT INTO gvb.dbtune VALUES ('ROUND_TRIP', 'B_STORAGE', 'WITH (fillfactor = 80)')");
  // This must precede the good export, which creates the same file.
  EXPECT_EQ(dbtune(1051, "round.gvb", "wrong").access, -93);
  EXPECT_FALSE(std::filesystem::exists(etc("round.gvb"))) << "nothing written for a wrong password";

  const Answer exported = dbtune(1051, "round.gvb", password());
  ASSERT_EQ(exported.access, 0);
  ASSERT_EQ(exported.result, 0);
  EXPECT_NE(read_file(etc("round.gvb")).find("ROUND_TRIP"), std::string::npos) << read_file(etc("round.gvb"));

  // With the row gone, only the import can bring it back for the query below.
  sql("DELETE FROM gvb.dbtune WHERE keyword = 'ROUND_TRIP'");
  const Answer imported = dbtune(1050, "round.gvb", password());
  ASSERT_EQ(imported.access, 0);
  EXPECT_EQ(imported.result, 0) << imported.failed[0] << " " << imported.failed[1];
  EXPECT_EQ(sql("SELECT config_string FROM gvb.dbtune WHERE keyword = 'ROUND_TRIP' AND parameter_name = 'B_STORAGE'"),
            "WITH (fillfactor = 80)");

  const Answer missing = dbtune(1050, "absent.gvb", password());
  EXPECT_EQ(missing.result, -287) << "a file the instance does not have";
}

TEST_F(ListenerDbtune, ANameWithASeparatorIsRefusedAndReachesNoOtherFolder) {
  start();
  const struct {
    int32_t code;
    const char* file;
  } cases[] = {{1051, "../escaped.gvb"}, {1051, "sub/escaped.gvb"}, {1050, "../etc/dbtune.gvb"}, {1051, ".."}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const Answer a = dbtune(c.code, c.file, password());
    // Access 0 first, so that -66 is the answer to the name and not to the password.
    ASSERT_EQ(a.access, 0);
    EXPECT_EQ(a.result, -66);
  }
  EXPECT_FALSE(std::filesystem::exists(home.root() + "/escaped.gvb"));
  EXPECT_EQ(dbtune(1051, "fine.gvb", password()).result, 0) << "the listener still serves";
}

}  // namespace
