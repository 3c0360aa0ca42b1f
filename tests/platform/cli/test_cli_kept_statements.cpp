// Statements kept prepared by the connection: a text prepared again takes over the server's
// statement instead of parsing and planning it anew, and whatever another session changed
// before the prepare is seen at the prepare, with the same answer a fresh prepare gives.
#include <vector>

#include "platform/cli/cli_fixture.h"

using namespace clitest;

namespace {

class KeptStatements : public CliTest {
 protected:
  struct Answer {
    SQLRETURN prepared = SQL_ERROR;
    Diag diag;                        // the prepare's, when it failed
    std::vector<SQLULEN> sizes;       // each column's described size
    std::vector<SQLLEN> nullable;     // each column's nullability
    std::vector<std::string> values;  // the first row, as text
  };

  // Prepares the text on a new handle of `on`, describes it, runs it and reads its first row.
  Answer prepare_and_read(const std::string& text, SQLHDBC on = nullptr) {
    Answer a;
    SQLHSTMT s = nullptr;
    EXPECT_EQ(SQLAllocHandle(SQL_HANDLE_STMT, on ? on : hdbc, &s), SQL_SUCCESS);
    a.prepared = SQLPrepare(s, sql(text), SQL_NTS);
    if (a.prepared != SQL_SUCCESS) {
      a.diag = diag_of(SQL_HANDLE_STMT, s);
      SQLFreeHandle(SQL_HANDLE_STMT, s);
      return a;
    }
    SQLSMALLINT columns = 0;
    EXPECT_EQ(SQLNumResultCols(s, &columns), SQL_SUCCESS);
    for (SQLUSMALLINT i = 1; i <= columns; ++i) {
      SQLULEN size = 0;
      SQLSMALLINT type = 0;
      SQLCHAR name[64];
      EXPECT_EQ(SQLDescribeCol(s, i, name, sizeof name, nullptr, &type, &size, nullptr, nullptr), SQL_SUCCESS);
      a.sizes.push_back(size);
      SQLLEN nullable = -1;
      EXPECT_EQ(SQLColAttribute(s, i, SQL_DESC_NULLABLE, nullptr, 0, nullptr, &nullable), SQL_SUCCESS);
      a.nullable.push_back(nullable);
    }
    EXPECT_EQ(SQLExecute(s), SQL_SUCCESS) << text << ": " << diag_of(SQL_HANDLE_STMT, s).message;
    if (SQLFetch(s) == SQL_SUCCESS) {
      for (SQLUSMALLINT i = 1; i <= columns; ++i) {
        char value[256] = {0};
        SQLLEN length = 0;
        EXPECT_EQ(SQLGetData(s, i, SQL_C_CHAR, value, sizeof value, &length), SQL_SUCCESS);
        a.values.push_back(length == SQL_NULL_DATA ? "NULL" : value);
      }
    }
    SQLFreeHandle(SQL_HANDLE_STMT, s);
    return a;
  }

  long long server_statements() { return value("SELECT count(*) FROM pg_prepared_statements"); }
};

TEST_F(KeptStatements, ATextPreparedAgainIsTakenOverAndAnotherSessionsChangeIsSeenAtThePrepare) {
  ok("CREATE TABLE t (id INTEGER, name VARCHAR(10))");
  ok("INSERT INTO t VALUES (1, 'one')");
  commit();
  const std::string text = "SELECT id, name FROM t WHERE id = 1";
  prepare_and_read(text);
  prepare_and_read(text);  // the first take-over prepares the connection's check of kept statements
  const long long before = server_statements();
  const Answer again = prepare_and_read(text);
  EXPECT_EQ(server_statements(), before) << "the kept statement taken over, none prepared beside it";
  EXPECT_EQ(again.values, (std::vector<std::string>{"1", "one"}));
  commit();

  // Each change comes from another session right before the prepare, with no exchange of the
  // connection's between them.
  const SQLLEN kMayBeNull = SQL_NULLABLE, kNotNull = SQL_NO_NULLS;
  struct Change {
    const char* what;
    const char* definition;
    const char* text;
    std::vector<SQLULEN> sizes;
    std::vector<SQLLEN> nullable;
    std::vector<std::string> values;
  } changes[] = {
      {"a column widened", "ALTER TABLE t ALTER COLUMN name TYPE VARCHAR(40); UPDATE t SET name = repeat('w', 30)",
       "SELECT id, name FROM t WHERE id = 1", {10, 40}, {kMayBeNull, kMayBeNull}, {"1", std::string(30, 'w')}},
      {"a column added", "ALTER TABLE t ADD COLUMN extra INTEGER DEFAULT 7", "SELECT * FROM t WHERE id = 1",
       {10, 40, 10}, {kMayBeNull, kMayBeNull, kMayBeNull}, {"1", std::string(30, 'w'), "7"}},
      {"a column made not null", "ALTER TABLE t ALTER COLUMN id SET NOT NULL", "SELECT id, name FROM t WHERE id = 1",
       {10, 40}, {kNotNull, kMayBeNull}, {"1", std::string(30, 'w')}},
      {"the table dropped and made again",
       "DROP TABLE t; CREATE TABLE t (id INTEGER, name VARCHAR(5)); INSERT INTO t VALUES (1, 'new')",
       "SELECT id, name FROM t WHERE id = 1", {10, 5}, {kMayBeNull, kMayBeNull}, {"1", "new"}},
  };
  for (const Change& c : changes) {
    SCOPED_TRACE(c.what);
    prepare_and_read(c.text);  // kept, with the definition before the change
    commit();                  // the other session's change waits for no lock of ours
    native(c.definition);
    const Answer after = prepare_and_read(c.text);
    ASSERT_EQ(after.prepared, SQL_SUCCESS) << after.diag.message;
    EXPECT_EQ(after.sizes, c.sizes);
    EXPECT_EQ(after.nullable, c.nullable);
    EXPECT_EQ(after.values, c.values);
    commit();
  }

  // A change through the connection itself is found the same way.
  prepare_and_read(text);
  ok("ALTER TABLE t ALTER COLUMN name TYPE VARCHAR(12)");
  commit();
  EXPECT_EQ(prepare_and_read(text).sizes, (std::vector<SQLULEN>{10, 12}));
  commit();

  // A table gone: the prepare fails as a fresh prepare of the text does.
  prepare_and_read(text);
  commit();
  native("DROP TABLE t");
  const Answer gone = prepare_and_read(text);
  EXPECT_EQ(gone.prepared, SQL_ERROR);
  const Answer fresh = prepare_and_read("SELECT id, name FROM t WHERE 1 = id");
  EXPECT_EQ(gone.diag.state, fresh.diag.state);
  EXPECT_EQ(gone.diag.native, fresh.diag.native);
  EXPECT_FALSE(gone.diag.state.empty());
}

TEST_F(KeptStatements, ARightTakenBackIsRefusedAtThePrepare) {
  const std::string role = schema + "_reader";
  native("CALL gvbcli.drop_login_role('" + role + "'); CALL gvbcli.create_login_role('" + role + "', 'kept-1', false); GRANT USAGE ON SCHEMA " +
         schema + " TO " + role + "; CREATE TABLE " + schema + ".shared (id INTEGER); INSERT INTO " + schema +
         ".shared VALUES (5); GRANT SELECT ON " + schema + ".shared TO " + role);
  SQLHDBC reader = nullptr;
  ASSERT_EQ(SQLAllocHandle(SQL_HANDLE_DBC, henv, &reader), SQL_SUCCESS);
  ASSERT_EQ(SQLConnect(reader, sql("postgres"), SQL_NTS, sql(role), SQL_NTS, sql("kept-1"), SQL_NTS), SQL_SUCCESS)
      << diag_of(SQL_HANDLE_DBC, reader).message;
  const std::string text = "SELECT id FROM " + schema + ".shared";
  EXPECT_EQ(prepare_and_read(text, reader).values, std::vector<std::string>{"5"});
  EXPECT_EQ(prepare_and_read(text, reader).values, std::vector<std::string>{"5"});
  native("REVOKE SELECT ON " + schema + ".shared FROM " + role);
  const Answer refused = prepare_and_read(text, reader);
  EXPECT_EQ(refused.prepared, SQL_ERROR);
  EXPECT_EQ(refused.diag.state, "42502");
  EXPECT_EQ(refused.diag.native, -551);
  EXPECT_EQ(SQLDisconnect(reader), SQL_SUCCESS);
  SQLFreeHandle(SQL_HANDLE_DBC, reader);
  native("DROP TABLE " + schema + ".shared; REVOKE ALL ON SCHEMA " + schema + " FROM " + role + "; CALL gvbcli.drop_login_role('" + role + "')");
}

}  // namespace
