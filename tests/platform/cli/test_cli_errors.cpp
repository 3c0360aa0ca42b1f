// PostgreSQL's failures reach the caller with DB2's SQLSTATEs and SQLCODEs.
#include "platform/cli/cli_fixture.h"

using namespace clitest;

// Provokes failures at prepare, execution, fetch and connection, and compares what the driver
// reports with DB2's codes. Most cases read the failure twice from the same handle: diag_of gives
// the diagnostic record and SQLGetSQLCA fills the SQLCA, whose SQLSTATE can differ from the
// record's. The statement cases share the fixture's connection and transaction, each on a fresh
// statement, and the counts after the loops show that the failures neither changed the rows nor
// ended the transaction. The login test opens connections of its own.
class Errors : public CliTest {};

TEST_F(Errors, PrepareOfAMissingTableOrColumnFailsAtPrepare) {
  ok("CREATE TABLE t (id INTEGER)");
  struct Case {
    const char* text;
    const char* state;
    int native;
  } cases[] = {
      {"SELECT count(*) FROM no_such_table", "42S02", -204},
      {"SELECT no_such_column FROM t", "42S22", -206},
      {"INSERT INTO no_such_table VALUES (?)", "42S02", -204},
      {"UPDATE t SET no_such_column = ?", "42S22", -206},
  };
  for (const Case& c : cases) {
    SQLHSTMT s = stmt();
    // With deferred prepare the server could see the text only at a later call, and the error
    // would appear there. Turning it off makes SQLPrepare itself answer.
    ASSERT_EQ(SQLSetStmtAttr(s, SQL_ATTR_DEFERRED_PREPARE, reinterpret_cast<SQLPOINTER>(SQL_DEFERRED_PREPARE_OFF), 0),
              SQL_SUCCESS);
    EXPECT_EQ(SQLPrepare(s, sql(c.text), SQL_NTS), SQL_ERROR) << c.text;
    Diag d = diag_of(SQL_HANDLE_STMT, s);
    EXPECT_EQ(d.state, c.state) << c.text;
    EXPECT_EQ(d.native, c.native) << c.text;
    struct sqlca ca;
    ASSERT_EQ(SQLGetSQLCA(henv, hdbc, s, &ca), SQL_SUCCESS);
    EXPECT_EQ(ca.sqlcode, c.native);
    // The SQLCA's character fields have a fixed width and no terminator, so the length is given;
    // the name is padded with three spaces to eight.
    EXPECT_EQ(std::string(ca.sqlcaid, 8), "SQLCA   ");
    EXPECT_EQ(ca.sqlcabc, 136);
    EXPECT_GT(ca.sqlerrml, 0);
    SQLFreeHandle(SQL_HANDLE_STMT, s);
  }
  // None of them spoiled the transaction.
  ok("INSERT INTO t VALUES (1)");
  // PostgreSQL refuses further work in a transaction after an error until something is rolled
  // back, so the insert just above succeeds only if each failure was undone on its own.
  commit();
  EXPECT_EQ(value("SELECT count(*) FROM t"), 1);
}

// Runs one statement per kind of failure and checks both SQLSTATEs: a duplicate key, for example,
// is 23000 in the diagnostic record but 23505 in the SQLCA, with -803 in either case.
TEST_F(Errors, EachFailureGivesDB2sPair) {
  ok("CREATE TABLE t (id INTEGER PRIMARY KEY, s VARCHAR(3), n INTEGER NOT NULL DEFAULT 0)");
  ok("CREATE INDEX t_ix ON t (s)");
  // This row feeds two of the cases: inserting id 1 again breaks the primary key, and 1 / (id - 1)
  // divides by zero.
  ok("INSERT INTO t (id) VALUES (1)");
  // Raises an SQLSTATE of the application's own, which must come through unchanged in both places,
  // with -438 as the code.
  native("CREATE FUNCTION refuse() RETURNS integer LANGUAGE plpgsql AS "
         "$$ BEGIN RAISE EXCEPTION 'Invalid raster ID' USING ERRCODE = 'GV746'; END $$");
  commit();
  struct Case {
    const char* text;
    const char* state;     // what SQLGetDiagRec reports
    const char* sqlstate;  // what the SQLCA reports
    int native;
  } cases[] = {
      {"CREATE TABLE t (x INTEGER)", "42S01", "42710", -601},
      {"CREATE INDEX t_ix ON t (id)", "42S11", "42710", -601},
      {"DROP INDEX no_such_index", "42S12", "42704", -204},
      {"DROP TABLE no_such_table", "42S02", "42704", -204},
      {"DROP TYPE no_such_type", "42704", "42704", -204},
      {"ALTER TABLE t ADD s INTEGER", "42S21", "42711", -612},
      {"SELEC id FROM t", "42601", "42601", -104},
      {"INSERT INTO t (id) VALUES (1)", "23000", "23505", -803},
      {"INSERT INTO t (id, n) VALUES (2, NULL)", "23000", "23502", -407},
      {"INSERT INTO t (id, s) VALUES (3, 'abcdef')", "22001", "22001", -433},  // a literal too long
      {"SELECT 1 / (id - 1) FROM t", "22012", "22012", -801},
      {"SELECT no_such_function(id) FROM t", "42884", "42884", -440},
      {"SELECT refuse()", "GV746", "GV746", -438},
  };
  for (const Case& c : cases) {
    SQLHSTMT s = stmt();
    SQLRETURN rc = SQLExecDirect(s, sql(c.text), SQL_NTS);
    if (rc == SQL_SUCCESS) {  // a query fails at its first rows
      SQLINTEGER v;
      // The value is not compared; the column is bound so that the fetch has to produce it.
      SQLBindCol(s, 1, SQL_C_LONG, &v, 0, nullptr);
      rc = SQLFetch(s);
    }
    EXPECT_EQ(rc, SQL_ERROR) << c.text;
    Diag d = diag_of(SQL_HANDLE_STMT, s);
    EXPECT_EQ(d.state, c.state) << c.text << ": " << d.message;
    EXPECT_EQ(d.native, c.native) << c.text;
    EXPECT_FALSE(d.message.empty());
    struct sqlca ca;
    SQLGetSQLCA(henv, hdbc, s, &ca);
    EXPECT_EQ(std::string(ca.sqlstate, 5), c.sqlstate) << c.text;
    SQLFreeHandle(SQL_HANDLE_STMT, s);
  }
  commit();
  // Only the row from the setup remains: the refused inserts of ids 1, 2 and 3 left nothing
  // behind.
  EXPECT_EQ(value("SELECT count(*) FROM t"), 1);
}

// Tells apart failures that look alike: a delete or a key update on the parent's side, a missing
// parent on the child's side, a RESTRICT rule against the default one, and a literal too long
// against a parameter too long.
TEST_F(Errors, ForeignKeysAndTooLongValuesTellTheirCause) {
  ok("CREATE TABLE parent (id INTEGER PRIMARY KEY, s VARCHAR(3))");
  ok("CREATE TABLE kid (id INTEGER NOT NULL REFERENCES parent (id))");
  ok("INSERT INTO parent VALUES (1, 'a')");
  ok("INSERT INTO kid VALUES (1)");
  // A RESTRICT rule and a table that refers to itself.
  ok("CREATE TABLE strict (id INTEGER PRIMARY KEY)");
  ok("CREATE TABLE strict_kid (id INTEGER REFERENCES strict (id) ON DELETE RESTRICT ON UPDATE RESTRICT)");
  ok("INSERT INTO strict VALUES (1)");
  ok("INSERT INTO strict_kid VALUES (1)");
  ok("CREATE TABLE node (id INTEGER PRIMARY KEY, up INTEGER REFERENCES node (id))");
  // Row 2 refers to row 1, and row 1 to nothing. Changing row 1's key therefore fails for its
  // child, while pointing row 2 at 9 fails for want of a parent, both in one table.
  ok("INSERT INTO node VALUES (1, NULL), (2, 1)");
  commit();
  struct Case {
    const char* text;
    const char* parameter;  // bound as the one parameter, or none
    const char* sqlstate;   // what the SQLCA reports
    int native;
  } cases[] = {
      {"DELETE FROM parent WHERE id = 1", nullptr, "23504", -532},  // the parent row has children
      {"DELETE FROM parent WHERE id = ?", "1", "23504", -532},
      {"INSERT INTO kid VALUES (2)", nullptr, "23503", -530},       // no parent row
      {"UPDATE kid SET id = 5", nullptr, "23503", -530},
      {"UPDATE parent SET id = 7", nullptr, "23504", -531},          // the parent key has children
      {"UPDATE parent SET id = ? WHERE id = 1", "7", "23504", -531},
      {"DELETE FROM strict", nullptr, "23001", -532},                // under ON DELETE RESTRICT
      {"UPDATE strict SET id = 2", nullptr, "23001", -531},          // under ON UPDATE RESTRICT
      {"UPDATE strict_kid SET id = 2", nullptr, "23503", -530},
      {"UPDATE node SET id = 3 WHERE id = 1", nullptr, "23504", -531},
      {"UPDATE node SET up = 9 WHERE id = 2", nullptr, "23503", -530},
      {"DELETE FROM node WHERE id = 1", nullptr, "23504", -532},
      {"UPDATE parent SET s = 'abcd'", nullptr, "22001", -433},     // a literal too long
      {"UPDATE parent SET s = ?", "abcd", "22001", -302},           // a parameter too long
  };
  for (const Case& c : cases) {
    SQLHSTMT s = stmt();
    // Declared outside the if because the driver is given its address and reads it at execution,
    // after that block has ended.
    SQLLEN length = SQL_NTS;
    if (c.parameter) {
      // The binding comes before SQLExecDirect, which executes at once. The declared size of 10
      // leaves room for "abcd", so it is the column's limit of three that refuses it. The
      // const_cast only satisfies the signature: the parameter is for input.
      ASSERT_EQ(SQLBindParameter(s, 1, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR, 10, 0,
                                 const_cast<char*>(c.parameter), 0, &length),
                SQL_SUCCESS);
    }
    EXPECT_EQ(SQLExecDirect(s, sql(c.text), SQL_NTS), SQL_ERROR) << c.text;
    Diag d = diag_of(SQL_HANDLE_STMT, s);
    EXPECT_EQ(d.native, c.native) << c.text << ": " << d.message;
    struct sqlca ca;
    SQLGetSQLCA(henv, hdbc, s, &ca);
    EXPECT_EQ(std::string(ca.sqlstate, 5), c.sqlstate) << c.text;
    EXPECT_EQ(ca.sqlcode, c.native) << c.text;
    SQLFreeHandle(SQL_HANDLE_STMT, s);
  }
  // Each failure was the statement's alone: the rows stand.
  commit();
  // The counts would change if a refused delete had taken effect, and the id checked in strict_kid
  // would change if its update had.
  EXPECT_EQ(value("SELECT count(*) FROM parent"), 1);
  EXPECT_EQ(value("SELECT count(*) FROM kid"), 1);
  EXPECT_EQ(value("SELECT count(*) FROM strict_kid WHERE id = 1"), 1);
  EXPECT_EQ(value("SELECT count(*) FROM node"), 2);
}

TEST_F(Errors, LoginsAndPrivileges) {
  // A login's name fits the system's 31-byte name fields.
  const std::string role = "errors_user_" + std::to_string(getpid());
  // The role may use the schema but is granted nothing on the table, so the later refusal concerns
  // the table alone. Roles belong to the whole server, not to a schema, which is why the name
  // carries the process id.
  native("CALL gvbcli.create_login_role('" + role + "', 'secret-1', false); GRANT USAGE ON SCHEMA " + schema + " TO " + role +
         "; CREATE TABLE " + schema + ".private (id INTEGER)");
  struct Case {
    std::string database, user, password;
    SQLRETURN rc;
    const char* state;
    int native;
  } cases[] = {
      {"postgres", role, "wrong", SQL_ERROR, "08004", -30082},
      {"postgres", role, "", SQL_ERROR, "08004", -30082},
      {"no_such_database", role, "secret-1", SQL_ERROR, "08001", -1013},
      {"POSTGRES", role, "secret-1", SQL_SUCCESS, "", 0},  // database names ignore case
  };
  // Keeps the last case's connection after the loop. The case that succeeds must stay last: failed
  // handles are freed inside the loop, and the checks below need one that is connected.
  SQLHDBC other = nullptr;
  for (const Case& c : cases) {
    SQLAllocHandle(SQL_HANDLE_DBC, henv, &other);
    EXPECT_EQ(SQLConnect(other, sql(c.database), SQL_NTS, sql(c.user), SQL_NTS, sql(c.password), SQL_NTS), c.rc)
        << c.database << " " << c.password;
    // Read after a success too, where the state must be empty and the code 0.
    Diag d = diag_of(SQL_HANDLE_DBC, other);
    EXPECT_EQ(d.state, c.state) << c.database << " " << c.password << ": " << d.message;
    EXPECT_EQ(d.native, c.native);
    if (c.rc != SQL_SUCCESS) SQLFreeHandle(SQL_HANDLE_DBC, other);
  }
  SQLHSTMT s = nullptr;
  ASSERT_EQ(SQLAllocHandle(SQL_HANDLE_STMT, other, &s), SQL_SUCCESS);
  EXPECT_EQ(SQLPrepare(s, sql("SELECT id FROM " + schema + ".private"), SQL_NTS), SQL_ERROR);
  Diag d = diag_of(SQL_HANDLE_STMT, s);
  EXPECT_EQ(d.state, "42502");
  EXPECT_EQ(d.native, -551);
  SQLFreeHandle(SQL_HANDLE_STMT, s);
  // The order matters: a connection handle cannot be freed while still connected, so it is
  // disconnected first.
  EXPECT_EQ(SQLDisconnect(other), SQL_SUCCESS);
  SQLFreeHandle(SQL_HANDLE_DBC, other);
  // PostgreSQL does not drop a role that still holds privileges, so the grant on the schema is
  // revoked before the role goes.
  native("DROP TABLE " + schema + ".private; REVOKE ALL ON SCHEMA " + schema + " FROM " + role + "; CALL gvbcli.drop_login_role('" + role + "')");
}

TEST_F(Errors, InvalidHandlesAndSequences) {
  EXPECT_EQ(SQLExecDirect(nullptr, sql("SELECT 1"), SQL_NTS), SQL_INVALID_HANDLE);
  // A handle that exists but is of the wrong kind gets the same answer as a null one.
  EXPECT_EQ(SQLExecDirect(hdbc, sql("SELECT 1"), SQL_NTS), SQL_INVALID_HANDLE) << "a connection is not a statement";
  SQLHSTMT s = stmt();
  // A new statement has nothing prepared, so executing it is a sequence error; fetching from it
  // next fails differently, because no cursor is open.
  EXPECT_EQ(SQLExecute(s), SQL_ERROR);
  EXPECT_EQ(diag_of(SQL_HANDLE_STMT, s).state, "HY010");
  EXPECT_EQ(SQLFetch(s), SQL_ERROR);
  EXPECT_EQ(diag_of(SQL_HANDLE_STMT, s).state, "24000");
  ASSERT_EQ(SQLPrepare(s, sql("SELECT ?::integer + ?::integer"), SQL_NTS), SQL_SUCCESS);
  SQLINTEGER one = 1;
  // Binds the first of the two markers only. The missing second one is found at execution, since
  // SQLPrepare accepts the text without any bindings.
  SQLBindParameter(s, 1, SQL_PARAM_INPUT, SQL_C_LONG, SQL_INTEGER, 0, 0, &one, 0, nullptr);
  EXPECT_EQ(SQLExecute(s), SQL_ERROR) << "second parameter unbound";
  EXPECT_EQ(diag_of(SQL_HANDLE_STMT, s).state, "07002");
  // The refused free must leave the handle intact: the next line reads its diagnostic, and the
  // statement on it is freed after that.
  EXPECT_EQ(SQLFreeHandle(SQL_HANDLE_DBC, hdbc), SQL_ERROR) << "still connected";
  EXPECT_EQ(diag_of(SQL_HANDLE_DBC, hdbc).state, "HY010");
  SQLFreeHandle(SQL_HANDLE_STMT, s);
}
