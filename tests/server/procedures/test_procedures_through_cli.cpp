// The catalogue procedures called the way the server-side library calls them: through the
// CLI layer, in DB2's "call library!entry (?, ...)" form, with output parameters bound.
#include "platform/dari/pg_test_support.h"
#include "cli/sqlcli.h"

#include <string>

namespace {

// Runs catalogue procedures through real CLI calls against a temporary test database and checks
// what arrives in the bound output buffers. The fixture first builds the database, the C routines
// and the table they work on, then opens environment, connection and statement handles in that
// order. Each test prepares a CALL on the shared statement, binds its parameters and executes it.
// The insert test also reads the table from a second session, so it sees only committed rows.
SQLCHAR* sql(const std::string& s) { return reinterpret_cast<SQLCHAR*>(const_cast<char*>(s.c_str())); }

class ProceduresThroughCli : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(pgtest::env("PGHOST").empty()) << "run through the test command";
    ASSERT_EQ(pgtest::install_module("gvbsrvsp"), "");
    db_ = std::make_unique<pgtest::TestDatabase>("clicall");
    ASSERT_EQ(db_->error(), "");
    auto admin = db_->connect_admin();
    ASSERT_TRUE(pgtest::declare_c_routines(*db_, GVB_PROCEDURES_SQL, "gvb").ok());
    // The UNIQUE pair is what makes the repeated insert fail with -803.
    ASSERT_TRUE(admin->exec("CREATE TABLE gvb.dbtune (keyword VARCHAR(32) NOT NULL, parameter_name VARCHAR(32) "
                            "NOT NULL, config_string VARCHAR(2048), UNIQUE (keyword, parameter_name))")
                    .ok());
    ASSERT_EQ(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env_), SQL_SUCCESS);
    ASSERT_EQ(SQLAllocHandle(SQL_HANDLE_DBC, env_, &dbc_), SQL_SUCCESS);
    const std::string user = pgtest::TestDatabase::admin_user(), password = pgtest::TestDatabase::admin_password();
    ASSERT_EQ(SQLConnect(dbc_, sql(db_->name()), SQL_NTS, sql(user), SQL_NTS, sql(password), SQL_NTS), SQL_SUCCESS);
    // With autocommit off, a row that another session can see was not committed by the CLI's
    // statement-level autocommit.
    ASSERT_EQ(SQLSetConnectAttr(dbc_, SQL_ATTR_AUTOCOMMIT, reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_OFF), 0),
              SQL_SUCCESS);
    ASSERT_EQ(SQLAllocHandle(SQL_HANDLE_STMT, dbc_, &stmt_), SQL_SUCCESS);
  }
  // Runs even when an ASSERT ends SetUp early, hence the null checks. Handles go child before
  // parent, and the rollback comes first because SQLDisconnect fails while a transaction is open.
  void TearDown() override {
    if (stmt_) SQLFreeHandle(SQL_HANDLE_STMT, stmt_);
    if (dbc_) {
      SQLEndTran(SQL_HANDLE_DBC, dbc_, SQL_ROLLBACK);
      SQLDisconnect(dbc_);
      SQLFreeHandle(SQL_HANDLE_DBC, dbc_);
    }
    if (env_) SQLFreeHandle(SQL_HANDLE_ENV, env_);
  }

  std::unique_ptr<pgtest::TestDatabase> db_;
  SQLHENV env_ = nullptr;
  SQLHDBC dbc_ = nullptr;
  SQLHSTMT stmt_ = nullptr;
};

TEST_F(ProceduresThroughCli, ReleaseProcedureFillsTheBoundOutputParameter) {
  ASSERT_EQ(SQLPrepare(stmt_, sql("call gvbsrvsp!gvb_release_proc(?)"), SQL_NTS), SQL_SUCCESS);
  // Starts at -1, so the 11 expected below must have been written by the call.
  SQLINTEGER release = -1;
  SQLLEN indicator = 0;
  ASSERT_EQ(SQLBindParameter(stmt_, 1, SQL_PARAM_OUTPUT, SQL_C_LONG, SQL_INTEGER, 0, 0, &release, 0, &indicator),
            SQL_SUCCESS);
  ASSERT_EQ(SQLExecute(stmt_), SQL_SUCCESS);
  EXPECT_EQ(release, 11);
}

TEST_F(ProceduresThroughCli, SuccessfulInsertIsCommittedWhenTheCallReturnsAndAFailureIsNot) {
  ASSERT_EQ(SQLPrepare(stmt_, sql("call gvbsrvsp!gvb_insert_dbtune (?,?,?,?,?)"), SQL_NTS), SQL_SUCCESS);
  // Each buffer has one byte more than its bound length, for the terminating null: 32 + 1 and 2048
  // + 1.
  char keyword[33] = "DEFAULTS", parameter[33] = "B_STORAGE", value[2049] = "IN USERSPACE1";
  SQLINTEGER msg_code = -1;
  char message[1025] = {};
  // Binding stores addresses only. The inputs and their shared length indicator are read at each
  // SQLExecute, so they must stay alive until the last one.
  SQLLEN nts = SQL_NTS, code_indicator = 0, message_indicator = 0;
  ASSERT_EQ(SQLBindParameter(stmt_, 1, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR, 32, 0, keyword, 0, &nts), 0);
  ASSERT_EQ(SQLBindParameter(stmt_, 2, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR, 32, 0, parameter, 0, &nts), 0);
  ASSERT_EQ(SQLBindParameter(stmt_, 3, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR, 2048, 0, value, 0, &nts), 0);
  ASSERT_EQ(SQLBindParameter(stmt_, 4, SQL_PARAM_OUTPUT, SQL_C_LONG, SQL_INTEGER, 0, 0, &msg_code, 0,
                             &code_indicator), 0);
  ASSERT_EQ(SQLBindParameter(stmt_, 5, SQL_PARAM_OUTPUT, SQL_C_CHAR, SQL_VARCHAR, 1024, 0, message,
                             sizeof message, &message_indicator), 0);
  ASSERT_EQ(SQLExecute(stmt_), SQL_SUCCESS);
  EXPECT_EQ(msg_code, 0);

  // Another session sees the row at once: the procedure's commit ran when the CALL returned.
  auto other = db_->connect_admin();
  EXPECT_EQ(other->exec("SELECT count(*) FROM gvb.dbtune").value(), "1");

  // The same row again: a duplicate, reported through msgCode and the message, nothing committed.
  ASSERT_EQ(SQLExecute(stmt_), SQL_SUCCESS);
  // The bindings still hold, so the second execute sends the same key. The CALL itself succeeds,
  // and the failure shows only in msg_code, overwritten from 0 to -803.
  EXPECT_EQ(msg_code, -803);
  EXPECT_NE(std::string(message), "");
  EXPECT_EQ(other->exec("SELECT count(*) FROM gvb.dbtune").value(), "1");
}

}  // namespace
