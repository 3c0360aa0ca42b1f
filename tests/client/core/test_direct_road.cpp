// The direct road with real server threads on the private cluster: the instance string's
// settings, requests and the error record, user transactions, two users on two threads, and
// connect and free twice in one process.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <future>

#include "base/system/instance_file_lines.h"
#include "client/core/direct_fixture.h"
#include <gvb81.h>

namespace {

using client_test::DirectInstance;

class DirectRoad : public DirectInstance {
 protected:
  GV_CONNECTION* connect(const std::string& instance_string, const std::string& user, const std::string& password,
                         GV_ERROR* error) {
    GV_CONNECTION* c = nullptr;
    const int rc = GV_connection_create(nullptr, instance_string.c_str(), nullptr, user.c_str(), password.c_str(),
                                        error, &c);
    EXPECT_EQ(rc, 0) << error->error_text << " " << error->dbms_text;
    return c;
  }
};

TEST_F(DirectRoad, AnInstanceStringConnectsPutsItsSettingsAndServesRequestsTwice) {
  unsetenv("DIRECT_SETTING_A");
  unsetenv("B");
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    GV_ERROR error;
    GV_CONNECTION* c = connect(direct(";DIRECT_SETTING_A=1;B"), admin_user(), password(), &error);
    ASSERT_NE(c, nullptr);
    EXPECT_STREQ(std::getenv("DIRECT_SETTING_A"), "1");
    EXPECT_EQ(std::getenv("B"), nullptr) << "only a setting with = goes into the environment";
    char text[GV_ERROR_TEXT_SIZE] = {0};
    ASSERT_EQ(GV_connection_get_instance_name(c, text), 0);
    EXPECT_STREQ(text, "gvb:db2");
    RELEASE release{};
    ASSERT_EQ(GV_connection_get_release(c, &release), 0);
    EXPECT_EQ(release.protocol_release, 81100);
    EXPECT_LE(std::abs(GV_connection_get_server_time(c) - static_cast<int>(std::time(nullptr))), 60);
    int32_t id = 0, properties = 0;
    ASSERT_EQ(GV_connection_get_dbms_info(c, &id, &properties), 0);
    EXPECT_EQ(id, 8);
    ASSERT_EQ(GV_connection_get_user_name(c, text), 0);
    EXPECT_STREQ(text, "GVB");
    ASSERT_EQ(GV_connection_get_sql_info(c, 0, text), 0);
    EXPECT_STREQ(text, "UPPER");
    EXPECT_EQ(GV_connection_get_sql_info(c, 5, text), -1008);
    EXPECT_STREQ(text, "NONE");
    EXPECT_EQ(GV_connection_get_sql_info(c, 100000, text), -1009);
    GV_connection_free(c);
  }
}

TEST_F(DirectRoad, AFailedRequestLeavesItsCodeAndBothTextsForTheErrorCall) {
  GV_ERROR error;
  GV_CONNECTION* c = connect(direct(), admin_user(), password(), &error);
  ASSERT_NE(c, nullptr);
  ASSERT_EQ(GV_connection_start_transaction(c), 0);
  const int rc = GV_connection_start_transaction(c);
  EXPECT_EQ(rc, -68) << "a user transaction is open already";
  ASSERT_EQ(GV_connection_get_ext_error(c, &error), 0);
  EXPECT_EQ(error.error_code, -68);
  EXPECT_STREQ(error.error_text, "User transaction in progress -- operation not allowed");
  GV_DBTUNE_LINE line;
  EXPECT_EQ(GV_connection_export_dbtune(c, std::string(512, 'f').c_str()), -66) << "a file name of 512 characters";
  ASSERT_EQ(GV_connection_import_dbtune(c, "absent.gvb", &line), -287) << "the instance has no such file";
  ASSERT_EQ(GV_connection_get_ext_error(c, &error), 0);
  EXPECT_EQ(error.error_code, -287);
  EXPECT_STREQ(error.error_text, "The DBTUNE configuration file is missing or unreadable");
  ASSERT_EQ(GV_connection_rollback_transaction(c), 0);
  EXPECT_EQ(GV_connection_get_ext_error(c, &error), 0);
  EXPECT_EQ(error.error_code, 0) << "a successful call leaves the record clear";
  GV_connection_free(c);
}

TEST_F(DirectRoad, UserTransactionsCommitAndRollBackTheConnectionsOwnWork) {
  GV_ERROR error;
  GV_CONNECTION* c = connect(direct(), admin_user(), password(), &error);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(GV_connection_start_transaction(c), 0);
  EXPECT_EQ(GV_connection_commit_transaction(c), 0);
  EXPECT_EQ(GV_connection_start_transaction(c), 0);
  EXPECT_EQ(GV_connection_rollback_transaction(c), 0);
  EXPECT_EQ(GV_connection_start_transaction(c), 0) << "the rollback ended the transaction";
  EXPECT_EQ(GV_connection_commit_transaction(c), 0);
  EXPECT_EQ(GV_connection_set_transaction_autocommit(c, -1), -66);
  EXPECT_EQ(GV_connection_set_transaction_autocommit(c, 500), 0);
  GV_connection_free(c);
}

// Two threads of one process, each with its own connection as its own user: each sees only
// its own rights and its own transaction.
TEST_F(DirectRoad, TwoThreadsTwoUsersKeepTheirOwnRightsAndTransactions) {
  std::promise<void> both_open;
  std::shared_future<void> opened = both_open.get_future().share();
  std::atomic<int> ready{0};
  auto work = [&](const std::string& user, const std::string& pw, const std::string& expected_user) {
    GV_ERROR error;
    GV_CONNECTION* c = connect(direct(), user, pw, &error);
    if (!c) return;
    char name[GV_ERROR_TEXT_SIZE] = {0};
    EXPECT_EQ(GV_connection_get_user_name(c, name), 0);
    EXPECT_EQ(name, expected_user);
    EXPECT_EQ(GV_connection_start_transaction(c), 0) << expected_user;
    if (++ready == 2) both_open.set_value();
    EXPECT_EQ(opened.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_EQ(GV_connection_start_transaction(c), -68) << "its own transaction is open";
    EXPECT_EQ(GV_connection_rollback_transaction(c), 0);
    GV_connection_free(c);
  };
  std::thread administrator(work, admin_user(), password(), std::string("GVB"));
  std::thread plain(work, user_role(), user_password(), user_id());
  administrator.join();
  plain.join();
}

TEST_F(DirectRoad, RefusalsComeBeforeAnyServerStarts) {
  struct Case {
    std::string instance, user, password;
    int status;
  } cases[] = {
      {direct(), "a user", "pw", -9},
      {direct(), "gvb", "", -9},
      {direct(), std::string(32, 'u'), "pw", -9},
      {direct(), "gvb", std::string(32, 'p'), -9},
      {"gvb::" + database, "gvb", "pw", -66},
      {"gvb:db2:" + std::string(510, 'd'), "gvb", "pw", -269},
      {"gvb:informix:" + database, "gvb", "pw", -83},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.status);
    GV_ERROR error;
    GV_CONNECTION* c = nullptr;
    EXPECT_EQ(GV_connection_create(nullptr, k.instance.c_str(), nullptr, k.user.c_str(), k.password.c_str(), &error,
                                   &c),
              k.status);
    EXPECT_EQ(c, nullptr);
  }
  GV_ERROR error;
  GV_CONNECTION* c = nullptr;
  EXPECT_EQ(GV_connection_create(nullptr, direct().c_str(), nullptr, "gvb", "wrong", &error, &c), -9)
      << "the database refuses the password";
  EXPECT_EQ(error.error_code, -9);
  EXPECT_STREQ(error.error_text, "Bad login user");
  EXPECT_EQ(GV_connection_create(nullptr, direct().c_str(), nullptr, "gvb", "pw", nullptr, &c), -65);
}

// A line of the instance file that names a bound and is not its key and a number in digits alone,
// or a number outside its range, refuses the direct connection as the listener refuses to start
// on it: -1, the error's text and the database's text naming the key, the line and the file,
// before any server starts; the bound's line written right (with blanks after it, or ended as
// another system ends its lines), the connection is made.
TEST_F(DirectRoad, ABoundsLineThatIsNotItsKeyAndDigitsRefusesTheConnection) {
  const std::string form = " is not the key followed by a number in digits alone; it takes a number of ";
  const struct {
    std::string line;
    std::string named;
  } cases[] = {
      {"LOCKWAIT -3", "LOCKWAIT -3 is written with a sign; it takes a number of 1 .. 2147483 without one"},
      {"LOCKWAIT +3", "LOCKWAIT +3 is written with a sign"},
      {"LOCKWAIT 0", "LOCKWAIT 0 is outside the range its users accept, 1 .. 2147483"},
      {"LOCKWAIT 3000000", "LOCKWAIT 3000000 is outside the range"},
      {"OWNERCODESECONDS 86401", "OWNERCODESECONDS 86401 is outside the range its users accept, 1 .. 86400"},
      {"\tLOCKWAIT -3", "LOCKWAIT -3 is written with a sign"},
      {"LOCKWAIT =-3", "LOCKWAIT: the line \"LOCKWAIT =-3\"" + form + "1 .. 2147483"},
      {"LOCKWAIT=+3", "LOCKWAIT: the line \"LOCKWAIT=+3\"" + form},
      {"LOCKWAIT \v-3", "LOCKWAIT: the line \"LOCKWAIT \\v-3\"" + form},
      {"LOCKWAIT \r-3", "LOCKWAIT: the line \"LOCKWAIT \\r-3\"" + form},
      {"LOCKWAIT 2 OWNERCODESECONDS -3", "LOCKWAIT: the line \"LOCKWAIT 2 OWNERCODESECONDS -3\"" + form},
      {"LOCKWAIT 1e9", "LOCKWAIT: the line \"LOCKWAIT 1e9\"" + form},
      {"LOCKWAIT 2.9", "LOCKWAIT: the line \"LOCKWAIT 2.9\"" + form},
  };
  const std::string file = "(" + home.root() + "/etc/hubctl.defs)";
  for (const auto& k : cases) {
    SCOPED_TRACE(k.line);
    home.write("etc/hubctl.defs", "CONNECTIONS 8\n" + k.line + "\n");
    GV_ERROR error{};
    GV_CONNECTION* c = nullptr;
    const int rc =
        GV_connection_create(nullptr, direct().c_str(), nullptr, admin_user().c_str(), password().c_str(), &error, &c);
    std::printf("direct (%s): %d %s | %s\n", k.line.c_str(), rc, error.error_text, error.dbms_text);
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(c, nullptr);
    if (c != nullptr) GV_connection_free(c);
    EXPECT_EQ(error.error_code, -1);
    EXPECT_NE(std::string(error.error_text).find(k.named), std::string::npos) << error.error_text;
    EXPECT_NE(std::string(error.dbms_text).find(k.named), std::string::npos) << error.dbms_text;
    EXPECT_NE(std::string(error.dbms_text).find(file), std::string::npos) << error.dbms_text;
  }
  for (const char* text : {"CONNECTIONS 8\nLOCKWAIT 7\n", "CONNECTIONS 8\nLOCKWAIT 7  \t\n",
                           "CONNECTIONS 8\r\nLOCKWAIT 7\r\nOWNERCODESECONDS 9\r\n"}) {
    SCOPED_TRACE(text);
    home.write("etc/hubctl.defs", text);
    GV_ERROR error{};
    GV_connection_free(connect(direct(), admin_user(), password(), &error));
  }
}

// A line of the instance file is read whole or refused whole, as the listener reads it: one longer
// than the 511 characters a line may hold, or holding a NUL byte, refuses the direct connection
// whatever it holds (-1, the error's text and the database's text naming the line's number and the
// file) before any server starts; lines at the limit are read whole and the connection is made.
TEST_F(DirectRoad, ALineTooLongOrHoldingANulRefusesTheConnectionNamingItsNumber) {
  const std::string file = "(" + home.root() + "/etc/hubctl.defs)";
  for (const instance_file_test::LineCase& k : instance_file_test::long_and_nul_lines()) {
    SCOPED_TRACE(k.what);
    home.write("etc/hubctl.defs", "CONNECTIONS 8\n" + k.line + "\nLOCKWAIT 3\n");
    const std::string named = k.refusal.empty() ? "" : "line 2 " + k.refusal;
    GV_ERROR error{};
    GV_CONNECTION* c = nullptr;
    const int rc =
        GV_connection_create(nullptr, direct().c_str(), nullptr, admin_user().c_str(), password().c_str(), &error, &c);
    if (c != nullptr) GV_connection_free(c);
    if (named.empty()) {
      EXPECT_EQ(rc, 0) << error.error_text;
      continue;
    }
    std::printf("direct (%s): %d %s | %s\n", k.what, rc, error.error_text, error.dbms_text);
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(c, nullptr);
    EXPECT_EQ(error.error_code, -1);
    EXPECT_NE(std::string(error.error_text).find(named), std::string::npos) << error.error_text;
    EXPECT_EQ(std::string(error.dbms_text).find(named), 0u) << error.dbms_text;
    EXPECT_NE(std::string(error.dbms_text).find(file), std::string::npos) << error.dbms_text;
  }
}

// Without the cluster's settings the server finds no database (-158): the error text names the
// settings that are missing, and only those. Without PGHOST the answer comes before any
// database socket is tried, with nothing on standard error.
TEST_F(DirectRoad, ANoDatabaseAnswerNamesTheMissingClusterSettings) {
  const std::string host = svrsys_test::env("PGHOST"), port = svrsys_test::env("PGPORT");
  ASSERT_FALSE(host.empty() || port.empty()) << "run through the test command";
  struct Case {
    bool host, port;
    const char* named;
  } cases[] = {{false, false, "PGHOST and PGPORT are not set"},
               {false, true, "PGHOST is not set"},
               {true, false, "PGPORT is not set"}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.named);
    k.host ? setenv("PGHOST", host.c_str(), 1) : unsetenv("PGHOST");
    k.port ? setenv("PGPORT", port.c_str(), 1) : unsetenv("PGPORT");
    GV_ERROR error{};
    GV_CONNECTION* c = nullptr;
    testing::internal::CaptureStderr();
    const int rc =
        GV_connection_create(nullptr, direct().c_str(), nullptr, admin_user().c_str(), password().c_str(), &error, &c);
    const std::string printed = testing::internal::GetCapturedStderr();
    if (!k.host) {
      EXPECT_EQ(printed, "") << "the status's text alone says it";
    }
    setenv("PGHOST", host.c_str(), 1);
    setenv("PGPORT", port.c_str(), 1);
    EXPECT_EQ(rc, -158);
    EXPECT_EQ(c, nullptr);
    EXPECT_NE(std::string(error.error_text).find(k.named), std::string::npos) << error.error_text;
    EXPECT_NE(std::string(error.dbms_text).find(k.named), std::string::npos) << error.dbms_text;
  }
  GV_ERROR error{};
  GV_connection_free(connect(direct(), admin_user(), password(), &error));
}

}  // namespace
