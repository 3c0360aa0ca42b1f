// Statements kept prepared by the connection: a text prepared again takes no round trip, and a
// change of definitions, made by this connection or by another session, is never answered from
// a kept description.
#include <vector>

#include "platform/cli/cli_fixture.h"

using namespace clitest;

namespace {

class KeptStatements : public CliTest {
 protected:
  struct Answer {
    long round_trips_to_prepare = 0;
    std::vector<SQLULEN> sizes;       // each column's described size
    std::vector<std::string> values;  // the first row, as text
  };

  // Prepares the text on a new handle, describes it, runs it and reads its first row.
  Answer prepare_and_read(const std::string& text) {
    Answer a;
    SQLHSTMT s = stmt();
    const long before = gvbcli_round_trips();
    EXPECT_EQ(SQLPrepare(s, sql(text), SQL_NTS), SQL_SUCCESS) << text << ": " << diag_of(SQL_HANDLE_STMT, s).message;
    a.round_trips_to_prepare = gvbcli_round_trips() - before;
    SQLSMALLINT columns = 0;
    EXPECT_EQ(SQLNumResultCols(s, &columns), SQL_SUCCESS);
    for (SQLUSMALLINT i = 1; i <= columns; ++i) {
      SQLULEN size = 0;
      SQLSMALLINT type = 0;
      SQLCHAR name[64];
      EXPECT_EQ(SQLDescribeCol(s, i, name, sizeof name, nullptr, &type, &size, nullptr, nullptr), SQL_SUCCESS);
      a.sizes.push_back(size);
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
};

TEST_F(KeptStatements, ATextPreparedAgainTakesNoRoundTripAndAChangedDefinitionIsPreparedAnew) {
  ok("CREATE TABLE t (id INTEGER, name VARCHAR(10))");
  ok("INSERT INTO t VALUES (1, 'one')");
  commit();
  const std::string by_name = "SELECT id, name FROM t WHERE id = 1";
  const std::string all = "SELECT * FROM t WHERE id = 1";
  for (const std::string& text : {by_name, all}) {
    EXPECT_EQ(prepare_and_read(text).round_trips_to_prepare, 1) << text;
    const Answer again = prepare_and_read(text);
    EXPECT_EQ(again.round_trips_to_prepare, 0) << text << ": prepared before, taken over";
    EXPECT_EQ(again.values, (std::vector<std::string>{"1", "one"})) << text;
  }
  commit();

  // Each change comes from another session; the connection has one exchange with the database
  // after it (the change's announcement arrives with it at the latest), then prepares again.
  struct Change {
    const char* what;
    const char* definition;
    const char* text;
    std::vector<SQLULEN> sizes;
    std::vector<std::string> values;
  } changes[] = {
      {"a column widened", "ALTER TABLE t ALTER COLUMN name TYPE VARCHAR(40); UPDATE t SET name = repeat('w', 30)",
       "SELECT id, name FROM t WHERE id = 1", {10, 40}, {"1", std::string(30, 'w')}},
      {"a column added", "ALTER TABLE t ADD COLUMN extra INTEGER DEFAULT 7", "SELECT * FROM t WHERE id = 1",
       {10, 40, 10}, {"1", std::string(30, 'w'), "7"}},
      {"the table dropped and made again",
       "DROP TABLE t; CREATE TABLE t (id INTEGER, name VARCHAR(5)); INSERT INTO t VALUES (1, 'new')",
       "SELECT id, name FROM t WHERE id = 1", {10, 5}, {"1", "new"}},
  };
  for (const Change& c : changes) {
    SCOPED_TRACE(c.what);
    prepare_and_read(c.text);  // kept, with the definition before the change
    commit();                  // the other session's change waits for no lock of ours
    native(c.definition);
    ok("SELECT 1 FROM t");  // the connection's next exchange
    commit();
    const Answer after = prepare_and_read(c.text);
    EXPECT_GE(after.round_trips_to_prepare, 1) << "prepared anew, not taken from before the change";
    EXPECT_EQ(after.sizes, c.sizes);
    EXPECT_EQ(after.values, c.values);
  }

  // A change through the connection itself is seen at once.
  prepare_and_read(by_name);
  ok("ALTER TABLE t ALTER COLUMN name TYPE VARCHAR(12)");
  const Answer own = prepare_and_read(by_name);
  EXPECT_EQ(own.round_trips_to_prepare, 1);
  EXPECT_EQ(own.sizes, (std::vector<SQLULEN>{10, 12}));
}

}  // namespace
