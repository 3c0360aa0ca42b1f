// The connection, statement and error core against the private cluster: the database-name
// rules of the connect, the mapping of DDL failures, the positive results 100 and 110, and
// the extended error records.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "svrsys/db_core.h"
#include "svrsys/db_dbms.h"
#include "svrsys/db_instance.h"
#include "svrsys/db_stream.h"
#include "system/gvb_status.h"
#include "server/svrsys/svrsys_fixture.h"

using namespace svrsys_test;

namespace {

// With `open` answering 0, the inherited SetUp prepares only the schema and `instance` stays null,
// so the inherited TearDown has nothing to close.
class Connect : public InstanceTest {
 protected:
  int open() override { return 0; }  // each case opens on its own
  void TearDown() override {
    InstanceTest::TearDown();
    // The environment belongs to the whole process, so a code page set by one case would otherwise
    // reach later tests.
    unsetenv("DB2CODEPAGE");
  }
};

TEST_F(Connect, DatabaseNameRulesOfTheOpen) {
  // An empty name and "null=database" both stand for the database in GVB_DATABASE. The upper-case
  // row shows that case is ignored, and the ";1208" row that the part after the semicolon is not
  // compared with the name.
  struct Case {
    std::string argument;
    int status;
  } cases[] = {
      {"", 0},
      {"null=database", 0},
      {upper(database), 0},
      {database + ";1208", 0},
      {"other_database", DB_WRONG_DATABASE},
  };
  for (const Case& c : cases) {
    DB_INSTANCE* opened = nullptr;
    int status = DB_instance_open(c.argument.c_str(), env("GVB_ADMIN_USER").c_str(), password().c_str(), &config, &opened);
    EXPECT_EQ(status, c.status) << c.argument;
    if (status == 0) {
      // The filler text makes the comparison fail if the call writes nothing.
      char current[32] = "unchanged";
      DB_database_get_current(opened, current);
      EXPECT_EQ(std::string(current), upper(database)) << c.argument;
      DB_instance_close(opened);
    } else {
      EXPECT_EQ(db_connection_handle(), nullptr) << "no connection was made for " << c.argument;
    }
  }
  // Set by the fourth case; the refused open after it leaves the value alone.
  EXPECT_EQ(env("DB2CODEPAGE"), "1208") << "the code page after the semicolon";
}

TEST_F(Connect, LoginAndDataSourceFailures) {
  DB_INSTANCE* opened = nullptr;
  EXPECT_EQ(DB_instance_open("", env("GVB_ADMIN_USER").c_str(), "wrong password", &config, &opened), DB_BAD_LOGIN);
  EXPECT_EQ(DB_instance_open_as_dba("wrong password", &config, &opened), DB_LOGIN_REFUSED_DBA);
  EXPECT_EQ(db_connection_handle(), nullptr);
  // The empty name below resolves through this variable, so the open reaches for a database that
  // does not exist.
  setenv("GVB_DATABASE", "svrsys_no_such_database", 1);
  EXPECT_EQ(DB_instance_open("", env("GVB_ADMIN_USER").c_str(), password().c_str(), &config, &opened),
            DB_DATA_SOURCE_NOT_FOUND);
  // Must be put back: `TestDatabase` sets the variable only once, when its single object is built.
  // The checks above are EXPECTs, so a failure there does not skip this line.
  setenv("GVB_DATABASE", database.c_str(), 1);
  // None of the failed opens wrote to the caller's pointer.
  EXPECT_EQ(opened, nullptr);
}

TEST_F(Connect, TheConnectWritesTheNameItUses) {
  db_set_instance_database(database.c_str());
  // Must be a writable buffer, since the connect puts the resolved name into it. The test name
  // fits: "svrsys_" takes 7 characters, which leaves 24 for the process id and one for the
  // terminator.
  char name[32] = "";
  DB_CLI_ERROR r = db_connect(env("GVB_ADMIN_USER").c_str(), password().c_str(), name);
  EXPECT_EQ(r.return_code, 0) << r.message;
  EXPECT_EQ(std::string(name), database) << "GVB_DATABASE fills an empty buffer";
  EXPECT_EQ(db_driver_ready(), 1);
  // Each successful connect is paired with a disconnect, so the next one starts without a
  // connection.
  EXPECT_EQ(db_disconnect().return_code, 0);

  std::strcpy(name, "null=database");
  r = db_connect(env("GVB_ADMIN_USER").c_str(), password().c_str(), name);
  EXPECT_EQ(r.return_code, 0);
  EXPECT_EQ(std::string(name), database);
  EXPECT_EQ(db_disconnect().return_code, 0);

  std::strcpy(name, "elsewhere");
  r = db_connect(env("GVB_ADMIN_USER").c_str(), password().c_str(), name);
  EXPECT_EQ(r.return_code, DB_WRONG_DATABASE);
  // An empty state and a zero native code mark a refusal by the name check, not an error reported
  // by the driver.
  EXPECT_EQ(r.sqlstate[0], '\0');
  EXPECT_EQ(r.native_error, 0);
  EXPECT_EQ(db_connection_handle(), nullptr) << "the database was not touched";
}

TEST(DdlMapping, EveryRowInItsOrder) {
  auto record = [](int rc, const char* state, int native) {
    DB_CLI_ERROR r{};
    r.return_code = rc;
    std::strcpy(r.sqlstate, state);
    r.native_error = native;
    return r;
  };
  // The rows also fix the precedence. SQL_NO_DATA wins even over 42S02. A specific state wins over
  // the native code: -601 with 42S11 means an existing index, while with the general HY000 it
  // means an existing table. State 42704 depends on the text: a drop, in whatever case and after
  // leading blanks, gives 0, while other statements fall through to the native code, so -601 gives
  // DB_TABLE_EXISTS and -204 GVB_DBMS_ERROR.
  struct Case {
    DB_CLI_ERROR record;
    const char* text;
    int status;
  } cases[] = {
      {record(SQL_NO_DATA, "", 0), "DELETE FROM t", DB_NO_DATA},
      {record(-1, "42S22", -206), "ALTER TABLE t DROP COLUMN c", DB_COLUMN_NOEXIST},
      {record(-1, "42s02", -204), "DROP TABLE t", DB_TABLE_NOEXIST},  // SQLSTATEs ignore case
      {record(-1, "42502", -551), "GRANT SELECT ON t TO PUBLIC", DB_NO_PERMISSIONS},
      {record(-1, "42S21", -612), "ALTER TABLE t ADD c INTEGER", DB_ALREADY_EXISTS},
      {record(-1, "42S12", -204), "DROP INDEX i", DB_INDEX_NOEXIST},
      {record(-1, "37000", -104), "CREATE TABLE", DB_INDEX_NOEXIST},
      {record(-1, "42S01", -601), "CREATE TABLE t (c INTEGER)", DB_TABLE_EXISTS},
      {record(-1, "08004", -30082), "CREATE TABLE t (c INTEGER)", DB_BAD_LOGIN},
      {record(-1, "42S11", -601), "CREATE INDEX i ON t (c)", DB_INDEX_EXISTS},
      {record(-1, "42704", -204), "DROP TRIGGER gvb_lineage_delete", 0},
      {record(-1, "42704", -204), "  drop type x", 0},
      {record(-1, "42704", -204), "GRANT SELECT ON t TO nobody", GVB_DBMS_ERROR},  // only a drop may miss
      {record(-1, "42704", -601), "COMMENT ON TABLE t IS 'x'", DB_TABLE_EXISTS},
      {record(-1, "38613", -1), "CREATE INDEX i ON t (s) EXTEND USING db2gse.spatial_index (1,0,0)",
       DB_GRID_TOO_SMALL},
      {record(-1, "HY000", -601), "CREATE VIEW v AS SELECT 1", DB_TABLE_EXISTS},
      {record(-1, "HY000", -159), "DROP VIEW v", DB_TABLE_NOEXIST},
      {record(-1, "01504", 0), "UPDATE t SET c = 1", 0},
      {record(-1, "HY000", -289), "CREATE TABLE t (c INTEGER)", DB_LOCK_CONFLICT},
      {record(-1, "HY000", -523), "CREATE TABLE t (c INTEGER)", DB_TABLE_NOEXIST},
      {record(-1, "HY000", -1), "CREATE TABLE t (c INTEGER)", GVB_DBMS_ERROR},
      {record(SQL_NO_DATA, "42S02", -204), "DELETE FROM t", DB_NO_DATA},  // the return code decides first
  };
  for (const Case& c : cases)
    EXPECT_EQ(db_ddl_failure_status(&c.record, c.text), c.status) << c.record.sqlstate << " " << c.text;
}

TEST(DiagStatus, OnlyTheFamiliesTheCallerNamesAreMapped) {
  auto record = [](const char* state) {
    DB_CLI_ERROR r{};
    std::strcpy(r.sqlstate, state);
    return r;
  };
  // `families` is a bit mask, and `otherwise` comes back unchanged when no chosen family holds the
  // state. So 37000 gives 7 under DB_DIAG_SYNTAX but DB_INVALID_SQL under DB_DIAG_ODBC_SYNTAX, and
  // 23505 matches nothing even with all bits set.
  struct Case {
    const char* state;
    unsigned families;
    int otherwise;
    int status;
  } cases[] = {
      {"42S02", DB_DIAG_TABLE_MISSING, GVB_DBMS_ERROR, DB_TABLE_NOEXIST},
      {"42s22", DB_DIAG_TABLE_MISSING | DB_DIAG_COLUMN_MISSING, 0, DB_COLUMN_NOEXIST},  // states ignore case
      {"42S22", DB_DIAG_TABLE_MISSING, GVB_DBMS_ERROR, GVB_DBMS_ERROR},  // not a family of the caller
      {"42601", DB_DIAG_SYNTAX, 0, DB_INVALID_SQL},
      {"42707", DB_DIAG_SYNTAX, 0, DB_INVALID_SQL},
      {"37000", DB_DIAG_SYNTAX, 7, 7},
      {"37000", DB_DIAG_ODBC_SYNTAX, 0, DB_INVALID_SQL},
      {"S1501", DB_DIAG_NO_DATA_SOURCE, 0, DB_DATA_SOURCE_NOT_FOUND},
      {"08001", DB_DIAG_NO_DATA_SOURCE, 0, DB_DATA_SOURCE_NOT_FOUND},
      {"08004", DB_DIAG_BAD_LOGIN, 0, DB_BAD_LOGIN},
      {"23505", ~0u, GVB_DBMS_ERROR, GVB_DBMS_ERROR},
      {"", ~0u, 0, 0},
  };
  for (const Case& c : cases) {
    DB_CLI_ERROR r = record(c.state);
    EXPECT_EQ(db_status_of_diag(&r, c.families, c.otherwise), c.status) << c.state << " " << c.families;
  }
}

// The tables are made over a separate connection that commits at once, so the instance's
// connection sees them. They go when the next test's SetUp drops the schema.
class Statements : public InstanceTest {
 protected:
  void SetUp() override {
    InstanceTest::SetUp();
    sql("CREATE TABLE gvb.t1 (a INTEGER); CREATE TABLE gvb.pending (a INTEGER)");
  }
};

TEST_F(Statements, DdlAgainstTheDatabase) {
  // The rows run in order and build on each other: the first CREATE must succeed for the second to
  // find the table there, and the last row removes it again.
  struct Case {
    const char* text;
    int status;
  } cases[] = {
      {"CREATE TABLE gvb.t2 (a INTEGER)", 0},
      {"CREATE TABLE gvb.t2 (a INTEGER)", DB_TABLE_EXISTS},
      {"CREATE INDEX t2_ix ON gvb.t2 (a)", 0},
      {"CREATE INDEX t2_ix ON gvb.t2 (a)", DB_INDEX_EXISTS},
      {"ALTER TABLE gvb.t2 ADD a INTEGER", DB_ALREADY_EXISTS},
      {"DROP INDEX gvb.no_such_ix", DB_INDEX_NOEXIST},
      {"DROP TABLE gvb.no_such_table", DB_TABLE_NOEXIST},
      {"SELECT no_such_column FROM gvb.t2", DB_COLUMN_NOEXIST},
      {"DROP TYPE gvb.no_such_type", 0},
      {"GRANT SELECT ON gvb.t2 TO svrsys_no_such_role", GVB_DBMS_ERROR},
      {"DROP TABLE gvb.t2", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(db_execute_ddlsql(c.text, 0, DB_DDL_COMMIT), c.status) << c.text;
  // `number` asks over its own connection, so it sees the drop only because that was committed.
  EXPECT_EQ(number("SELECT count(*) FROM pg_tables WHERE tablename = 't2'"), 0);
}

TEST_F(Statements, DeleteOfNoRowAnswers100AndStoresOnlyWhenAsked) {
  for (int store : {0, 1}) {
    // Cleared in each round, so that the code read below can only come from this round's delete.
    DB_instance_clear_xerr(instance);
    EXPECT_EQ(db_execute_ddlsql("DELETE FROM gvb.t1 WHERE a = 5", store, DB_DDL_COMMIT), DB_NO_DATA);
    EXPECT_EQ(DB_instance_get_xerr(instance).error_code, store ? GVB_DBMS_ERROR : 0) << store;
  }
  sql("INSERT INTO gvb.t1 VALUES (5)");
  EXPECT_EQ(db_execute_ddlsql("DELETE FROM gvb.t1 WHERE a = 5", 0, DB_DDL_COMMIT), 0);
  EXPECT_EQ(number("SELECT count(*) FROM gvb.t1"), 0) << "kind 1 committed";
}

TEST_F(Statements, FetchAtTheEndGives110AndStillCommits) {
  // The open insert serves as a probe: `number` looks from another session, so its count turns
  // from 0 to 1 only when this connection commits.
  ASSERT_EQ(db_execute_ddlsql("INSERT INTO gvb.pending VALUES (1)", 1, DB_DDL_LEAVE_OPEN), 0);
  EXPECT_EQ(number("SELECT count(*) FROM gvb.pending"), 0) << "kind 2 left it open";
  SQLHSTMT statement = nullptr;
  ASSERT_EQ(db_prepare_cursor(nullptr, &statement, "SELECT a FROM gvb.t1", 0), 0);
  int rows = -1;
  // gvb.t1 is empty, so the first fetch already finds the end.
  EXPECT_EQ(db_execute_fetch(&statement, 1, 1, &rows), DB_END_OF_DATA);
  // The count comes back as 1 although no row was read, so a caller has to go by the status, not
  // by `rows`.
  EXPECT_EQ(rows, 1);
  EXPECT_EQ(number("SELECT count(*) FROM gvb.pending"), 1) << "mode 5 commits";
  db_free_stmt(&statement);
  EXPECT_EQ(statement, nullptr);
}

TEST_F(Statements, RowsetsAcrossTheirCommits) {
  // Seven rows against a rowset of five: the fetches bring 1 to 5, then 6 and 7, then the end.
  sql("INSERT INTO gvb.t1 SELECT generate_series(1, 7)");
  SQLHSTMT statement = nullptr;
  ASSERT_EQ(db_prepare_cursor(nullptr, &statement, "SELECT a FROM gvb.t1 ORDER BY a", 0), 0);
  SQLINTEGER values[5] = {0};
  SQLLEN indicators[5];
  // The driver keeps these addresses and fills the arrays on each fetch, so they must outlive the
  // statement's use; it is freed before they go.
  ASSERT_EQ(SQLBindCol(statement, 1, SQL_C_LONG, values, sizeof values[0], indicators), SQL_SUCCESS);
  int rows = 0;
  EXPECT_EQ(db_execute_fetch(&statement, 1, 5, &rows), 0);
  EXPECT_EQ(rows, 5);
  EXPECT_EQ(values[4], 5);
  // The 0 asks for a further fetch without executing again; a new execution would start over at 1
  // and bring five rows.
  EXPECT_EQ(db_execute_fetch(&statement, 0, 5, &rows), 0) << "the cursor survived the commit";
  EXPECT_EQ(rows, 2);
  // Only the first two elements belong to this rowset; the rest is left from the one before.
  EXPECT_EQ(values[1], 7);
  EXPECT_EQ(db_array_fetch(&statement, 5, &rows), DB_END_OF_DATA);
  db_free_stmt(&statement);
}

TEST_F(Statements, ParameterArraysInOneExecution) {
  SQLHSTMT statement = nullptr;
  ASSERT_EQ(db_prepare_cursor(nullptr, &statement, "INSERT INTO gvb.t1 (a) VALUES (?)", 0), 0);
  SQLINTEGER values[4] = {10, 20, 30, 40};
  // One marker is bound to the start of a whole array, and the executor is told separately that it
  // holds four values. The null indicator pointer means that none of them is NULL.
  ASSERT_EQ(SQLBindParameter(statement, 1, SQL_PARAM_INPUT, SQL_C_LONG, SQL_INTEGER, 0, 0, values, 0, nullptr),
            SQL_SUCCESS);
  EXPECT_EQ(db_execute_stmt(&statement, 4, DB_MODE_ARRAY), 0);
  // The processed-rows counter lived in the executor's frame: the statement must not keep it.
  SQLPOINTER processed = reinterpret_cast<SQLPOINTER>(1);
  // Starting from a non-null pointer shows that the null below was really answered by the driver.
  ASSERT_EQ(SQLGetStmtAttr(statement, SQL_ATTR_PARAMS_PROCESSED_PTR, &processed, 0, nullptr), SQL_SUCCESS);
  EXPECT_EQ(processed, nullptr);
  // Runs again on the same binding, after the first call's frame is gone. Each run adds 10 + 20 +
  // 30 + 40 = 100, which gives the 200 below.
  EXPECT_EQ(db_execute_stmt(&statement, 4, DB_MODE_ARRAY), 0);
  db_free_stmt(&statement);
  EXPECT_EQ(number("SELECT sum(a) FROM gvb.t1"), 200);
}

TEST_F(Statements, ExecuteFailuresMapWithoutStoring) {
  SQLHSTMT statement = nullptr;
  ASSERT_EQ(db_prepare_cursor(nullptr, &statement, "INSERT INTO gvb.t1 (a) VALUES (?)", 0), 0);
  char text[] = "not a number";
  SQLLEN length = SQL_NTS;
  // The text is bound as characters for an INTEGER parameter, so the prepare succeeds and the
  // failure appears only on execution. `text` and `length` are read at that time and must still
  // exist.
  SQLBindParameter(statement, 1, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_INTEGER, 0, 0, text, 0, &length);
  DB_instance_clear_xerr(instance);
  EXPECT_EQ(db_execute_stmt(&statement, 1, 0), GVB_DBMS_ERROR);
  EXPECT_EQ(DB_instance_get_xerr(instance).error_code, 0) << "the caller reads the statement's diagnostics";
  // Has to come before the statement is freed, because the diagnostics hang on its handle. The -1
  // passed in comes back as the record's return code.
  DB_CLI_ERROR diag = db_get_diag_rec(&statement, -1);
  EXPECT_EQ(diag.return_code, -1);
  EXPECT_NE(diag.sqlstate[0], '\0');
  db_free_stmt(&statement);
  EXPECT_EQ(db_prepare_cursor(nullptr, &statement, "SELECT a FROM gvb.no_such_table", 0), SQL_ERROR)
      << "a failed prepare answers the CLI code";
  db_free_stmt(&statement);
}

TEST(ExtendedError, CutsTheMessageKeepsTheState) {
  DB_CLI_ERROR record{};
  record.return_code = -1;
  std::strcpy(record.sqlstate, "42S02");
  // The record was zeroed first, so the byte after the 1000 characters ends the string.
  std::memset(record.message, 'x', 1000);
  record.native_error = -204;
  db_set_instance_xerr(record);
  // This points at the live record, not a copy, which is why the clear at the end of the test
  // shows through `x`.
  DB_XERR* x = db_instance_xerr();
  EXPECT_EQ(x->error_code, GVB_DBMS_ERROR);
  EXPECT_EQ(x->dbms_code, -204);
  // 511 characters and the terminator make 512 bytes; the remaining 489 are cut off.
  EXPECT_EQ(std::strlen(x->message), 511u);
  EXPECT_STREQ(x->second_text, "42S02");
  EXPECT_EQ(db_append_xerr_text("index_name"), 0);
  EXPECT_EQ(std::strlen(x->message), 511u) << "the appended text stays within the record";

  DB_STREAM stream{};
  // The copy carries the error code but leaves the second text empty, whereas setting the stream's
  // error from a CLI record, as below, puts the SQLSTATE there.
  db_stream_copy_instance_xerr(&stream);
  EXPECT_EQ(stream.xerr.error_code, GVB_DBMS_ERROR);
  EXPECT_EQ(stream.xerr.second_text[0], '\0');
  std::strcpy(record.message, "stream failure");
  db_set_stream_xerr(&stream, record);
  DB_XERR copy{};
  // The result is the address of the caller's own record, so the call can be used inside an
  // expression.
  EXPECT_EQ(DB_stream_get_xerr(&copy, &stream), &copy);
  EXPECT_STREQ(copy.message, "stream failure");
  EXPECT_STREQ(copy.second_text, "42S02");
  DB_stream_clear_xerr(&stream);
  // A null stream is accepted and does nothing.
  DB_stream_clear_xerr(nullptr);
  EXPECT_EQ(stream.xerr.error_code, 0);
  EXPECT_EQ(stream.xerr.message[0], '\0');

  db_clear_instance_xerr();
  EXPECT_EQ(x->error_code, 0);
  EXPECT_EQ(x->message[0], '\0');
}

}  // namespace
