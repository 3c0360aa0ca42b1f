// A new instance's catalogue (system tables and procedures, made as the setup makes them) in
// the test process's database, a plain user beside the administrator, and catalogue
// procedures called as the server library calls them: "call gvbsrvsp!name (?, ...)" through
// the CLI layer, IN values bound, OUT values read back as text.
#ifndef GVB_TEST_CATALOGUE_FIXTURE_H
#define GVB_TEST_CATALOGUE_FIXTURE_H

#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "cli/sqlcli.h"
#include "platform/dari/pg_test_support.h"
#include "server/svrsys/svrsys_fixture.h"
#include "svrsys/db_checks.h"
#include "svrsys/db_core.h"
#include "svrsys/db_procs.h"
#include "svrsys/db_systables.h"

namespace catalogue_test {

inline SQLCHAR* sql_text(const std::string& s) { return reinterpret_cast<SQLCHAR*>(const_cast<char*>(s.c_str())); }

struct Null {};
using Value = std::variant<int, double, std::string, Null>;

struct Outcome {
  SQLRETURN rc = SQL_ERROR;
  std::vector<std::string> out;  // the OUT values as text ("NULL" for NULL)
  std::string error;             // the CLI's diagnostic when the call failed
  std::string state;
  int native = 0;
  // msgCode and the message of a procedure that ends with the OUT pair.
  int code() const { return out.size() >= 2 ? std::stoi(out[out.size() - 2]) : -999999; }
  const std::string& message() const { return out.back(); }
};

// One CLI connection, autocommit off (the server library's way).
class CliConnection {
 public:
  CliConnection(const std::string& database, const std::string& user, const std::string& password) {
    SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env_);
    SQLAllocHandle(SQL_HANDLE_DBC, env_, &dbc_);
    connected_ = SQLConnect(dbc_, sql_text(database), SQL_NTS, sql_text(user), SQL_NTS, sql_text(password),
                            SQL_NTS) == SQL_SUCCESS;
    SQLSetConnectAttr(dbc_, SQL_ATTR_AUTOCOMMIT, reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_OFF), 0);
  }
  CliConnection(const CliConnection&) = delete;
  ~CliConnection() {
    if (connected_) {
      SQLEndTran(SQL_HANDLE_DBC, dbc_, SQL_ROLLBACK);
      SQLDisconnect(dbc_);
    }
    SQLFreeHandle(SQL_HANDLE_DBC, dbc_);
    SQLFreeHandle(SQL_HANDLE_ENV, env_);
  }
  bool ok() const { return connected_; }
  SQLHDBC handle() const { return dbc_; }

  // Calls the procedure with the IN values and out_count OUT parameters after them.
  Outcome call(const std::string& procedure, const std::vector<Value>& in, int out_count = 2) const {
    Outcome o;
    SQLHSTMT stmt = nullptr;
    SQLAllocHandle(SQL_HANDLE_STMT, dbc_, &stmt);
    std::string text = "call gvbsrvsp!" + procedure + " (";
    for (size_t i = 0; i < in.size() + out_count; ++i) text += i ? ",?" : "?";
    text += ")";
    std::vector<SQLINTEGER> ints(in.size());
    std::vector<double> doubles(in.size());
    std::vector<std::string> strings(in.size());
    std::vector<SQLLEN> indicators(in.size() + out_count, 0);
    std::vector<std::vector<char>> outs(out_count, std::vector<char>(2100));
    o.rc = SQLPrepare(stmt, sql_text(text), SQL_NTS);
    for (size_t i = 0; i < in.size() && o.rc == SQL_SUCCESS; ++i) {
      SQLUSMALLINT n = static_cast<SQLUSMALLINT>(i + 1);
      if (auto* v = std::get_if<int>(&in[i])) {
        ints[i] = *v;
        o.rc = SQLBindParameter(stmt, n, SQL_PARAM_INPUT, SQL_C_LONG, SQL_INTEGER, 0, 0, &ints[i], 0, &indicators[i]);
      } else if (auto* d = std::get_if<double>(&in[i])) {
        doubles[i] = *d;
        o.rc = SQLBindParameter(stmt, n, SQL_PARAM_INPUT, SQL_C_DOUBLE, SQL_DOUBLE, 0, 0, &doubles[i], 0,
                                &indicators[i]);
      } else if (auto* s = std::get_if<std::string>(&in[i])) {
        strings[i] = *s;
        indicators[i] = SQL_NTS;
        o.rc = SQLBindParameter(stmt, n, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR, 2048, 0, strings[i].data(), 0,
                                &indicators[i]);
      } else {
        indicators[i] = SQL_NULL_DATA;
        o.rc = SQLBindParameter(stmt, n, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR, 2048, 0, strings[i].data(), 0,
                                &indicators[i]);
      }
    }
    for (int k = 0; k < out_count && o.rc == SQL_SUCCESS; ++k) {
      size_t i = in.size() + k;
      o.rc = SQLBindParameter(stmt, static_cast<SQLUSMALLINT>(i + 1), SQL_PARAM_OUTPUT, SQL_C_CHAR, SQL_VARCHAR, 2048,
                              0, outs[k].data(), static_cast<SQLLEN>(outs[k].size()), &indicators[i]);
    }
    if (o.rc == SQL_SUCCESS) o.rc = SQLExecute(stmt);
    if (o.rc == SQL_SUCCESS || o.rc == SQL_SUCCESS_WITH_INFO) {
      for (int k = 0; k < out_count; ++k)
        o.out.push_back(indicators[in.size() + k] == SQL_NULL_DATA ? "NULL" : std::string(outs[k].data()));
    } else {
      SQLCHAR state[6] = {}, message[1024] = {};
      SQLINTEGER native = 0;
      SQLSMALLINT length = 0;
      SQLGetDiagRec(SQL_HANDLE_STMT, stmt, 1, state, &native, message, sizeof message, &length);
      o.state = reinterpret_cast<char*>(state);
      o.native = native;
      o.error = reinterpret_cast<char*>(message);
    }
    SQLFreeHandle(SQL_HANDLE_STMT, stmt);
    return o;
  }
  void rollback() const { SQLEndTran(SQL_HANDLE_DBC, dbc_, SQL_ROLLBACK); }
  void commit() const { SQLEndTran(SQL_HANDLE_DBC, dbc_, SQL_COMMIT); }
  // A plain statement on this connection (inside its transaction).
  SQLRETURN exec(const std::string& text) const {
    SQLHSTMT stmt = nullptr;
    SQLAllocHandle(SQL_HANDLE_STMT, dbc_, &stmt);
    SQLRETURN rc = SQLExecDirect(stmt, sql_text(text), SQL_NTS);
    SQLFreeHandle(SQL_HANDLE_STMT, stmt);
    return rc;
  }

 private:
  SQLHENV env_ = nullptr;
  SQLHDBC dbc_ = nullptr;
  bool connected_ = false;
};

// The catalogue of a new instance, an administrator's and a plain user's CLI connection.
class CatalogueTest : public svrsys_test::InstanceTest {
 protected:
  svrsys_test::TempHome home;
  std::unique_ptr<CliConnection> admin;
  std::unique_ptr<CliConnection> user;
  std::unique_ptr<pgtest::Connection> plain_user, plain_admin;

  static std::string user_role() { return "procs_u_" + std::to_string(getpid()); }
  static std::string user_id() { return svrsys_test::upper(user_role()); }
  static std::string admin_id() { return svrsys_test::upper(svrsys_test::env("GVB_ADMIN_USER")); }
  // PostgreSQL text on the test database as the plain user: the user's own work (the
  // administrator is a member of no user's role).
  std::string user_sql(const std::string& text) {
    return svrsys_test::pg_as(user_role(), "pw-" + user_role(), database, text);
  }

  void SetUp() override {
    ASSERT_EQ(pgtest::install_module("gvbsrvsp"), "");
    home.write("lib/gvbsrvsp.bnd", "GVB BIND FILE 1\npackage gvbsrvsp\n");
    InstanceTest::SetUp();
    DBTUNE_SYSTEM_STORAGE storage{};
    testing::internal::CaptureStderr();
    int tables = DB_instance_system_tables_create(instance, &storage);
    int procedures = DB_instance_stored_procedures_create(instance);
    std::string printed = testing::internal::GetCapturedStderr();
    ASSERT_EQ(tables, 0) << printed;
    ASSERT_EQ(procedures, 0) << printed;
    std::string role = user_role();
    if (sql("SELECT count(*) FROM pg_roles WHERE rolname = '" + role + "'") == "0")
      sql("CALL gvbcli.create_login_role('" + role + "', 'pw-" + role + "', false)");
    admin = std::make_unique<CliConnection>(database, svrsys_test::env("GVB_ADMIN_USER"), password());
    user = std::make_unique<CliConnection>(database, role, "pw-" + role);
    ASSERT_TRUE(admin->ok());
    ASSERT_TRUE(user->ok());
  }
  void TearDown() override {
    admin.reset();
    user.reset();
    plain_user.reset();
    plain_admin.reset();
    InstanceTest::TearDown();
  }
  // The plain user's session without the CLI (its own BEGIN, savepoints and COMMIT), made on first use.
  pgtest::Connection& user_session() {
    if (!plain_user) plain_user = std::make_unique<pgtest::Connection>(database, user_role(), "pw-" + user_role());
    EXPECT_TRUE(plain_user->ok()) << plain_user->error();
    return *plain_user;
  }
  // Empty when another session takes the rows of the select at once (NOWAIT) for an update of
  // columns that are no key, as a change of an extent or of a state's closing does; else its refusal.
  std::string rows_free_for_update(const std::string& select) {
    if (!plain_admin)
      plain_admin = std::make_unique<pgtest::Connection>(database, svrsys_test::env("GVB_ADMIN_USER"), password());
    plain_admin->exec("BEGIN");
    pgtest::Result taken = plain_admin->exec(select + " FOR NO KEY UPDATE NOWAIT");
    plain_admin->exec("ROLLBACK");
    return taken.ok() ? "" : taken.error();
  }
  // The ids up to `id` of every counter count as handed out by the system, so that a procedure
  // takes an id of a caller's choosing up to it.
  void counters_handed_out(int id) {
    for (const char* counter : {"state", "version", "locator", "metadata"})
      sql("SELECT setval('gvb.gvb_" + std::string(counter) + "_ids', " + std::to_string(id) + ")");
  }
  static void TearDownTestSuite() {
    svrsys_test::drop_login(svrsys_test::TestDatabase::name(), user_role());
  }
};

}  // namespace catalogue_test

#endif
