// A parameter array sent as a COPY whose rows go to the server while the caller goes on: the
// statement's next execution answers the COPY's outcome, and any other use of the connection
// waits for the COPY first.
#include <cstdio>
#include <vector>

#include "platform/cli/cli_fixture.h"

namespace {

using namespace clitest;

class Copy : public CliTest {
 protected:
  // Table `table` (id key, name, day) holding one row of id `taken`, and the arrays of `rows`
  // rows: names "row<i>", days of `month` ("2024-01") cycling through 28 days.
  void start(const std::string& table, int taken, int rows, const char* month) {
    ok("CREATE TABLE " + table + " (id INTEGER PRIMARY KEY, name VARCHAR(12), day DATE)");
    ok("INSERT INTO " + table + " VALUES (" + std::to_string(taken) + ", 'taken', NULL)");
    commit();
    id.resize(rows);
    name.resize(rows * 13);
    day.resize(rows * 11);
    for (int i = 0; i < rows; ++i) std::snprintf(&name[i * 13], 13, "row%d", i);
    for (int i = 0; i < rows; ++i) std::snprintf(&day[i * 11], 11, "%s-%02d", month, 1 + i % 28);
  }
  std::vector<SQLINTEGER> id;
  std::vector<char> name, day;
};

TEST_F(Copy, AnAsynchronousCopyAnswersAtItsNextExecutionAndTheConnectionWaitsForIt) {
  constexpr int kRows = 1000;
  start("t", 5, kRows, "2024-01");
  SQLHSTMT s = stmt();
  SQLULEN processed = 0;
  ASSERT_EQ(SQLPrepare(s, sql("INSERT INTO t (id, name) VALUES (?, ?)"), SQL_NTS), SQL_SUCCESS);
  SQLHSTMT dated = stmt();  // a date has no binary form here: its rows go in text form
  ASSERT_EQ(SQLPrepare(dated, sql("INSERT INTO t (id, name, day) VALUES (?, ?, ?)"), SQL_NTS), SQL_SUCCESS);
  ASSERT_EQ(SQLSetStmtAttr(s, SQL_ATTR_INSERT_BY_COPY, reinterpret_cast<SQLPOINTER>(1), 0), SQL_SUCCESS);
  ASSERT_EQ(SQLSetStmtAttr(s, SQL_ATTR_COPY_ASYNC, reinterpret_cast<SQLPOINTER>(1), 0), SQL_SUCCESS);
  SQLSetStmtAttr(s, SQL_ATTR_PARAMSET_SIZE, reinterpret_cast<SQLPOINTER>(kRows), 0);
  SQLSetStmtAttr(s, SQL_ATTR_PARAMS_PROCESSED_PTR, &processed, 0);
  SQLBindParameter(s, 1, SQL_PARAM_INPUT, SQL_C_LONG, SQL_INTEGER, 0, 0, id.data(), 0, nullptr);
  SQLBindParameter(s, 2, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR, 12, 0, name.data(), 13, nullptr);
  SQLSetStmtAttr(dated, SQL_ATTR_INSERT_BY_COPY, reinterpret_cast<SQLPOINTER>(1), 0);
  SQLSetStmtAttr(dated, SQL_ATTR_COPY_ASYNC, reinterpret_cast<SQLPOINTER>(1), 0);
  SQLSetStmtAttr(dated, SQL_ATTR_PARAMSET_SIZE, reinterpret_cast<SQLPOINTER>(kRows), 0);
  SQLBindParameter(dated, 1, SQL_PARAM_INPUT, SQL_C_LONG, SQL_INTEGER, 0, 0, id.data(), 0, nullptr);
  SQLBindParameter(dated, 2, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR, 12, 0, name.data(), 13, nullptr);
  SQLBindParameter(dated, 3, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_TYPE_DATE, 10, 0, day.data(), 11, nullptr);
  auto number_from = [&](int first, int duplicate_at) {
    for (int i = 0; i < kRows; ++i) id[i] = i == duplicate_at ? 5 : first + i;
  };

  // Written: another statement waits for the rows, the next execution answers the outcome.
  number_from(1000, -1);
  ASSERT_EQ(SQLExecute(s), SQL_STILL_EXECUTING) << diag_of(SQL_HANDLE_STMT, s).message;
  number_from(0, 0);  // the caller's arrays are free again
  EXPECT_EQ(value("SELECT count(*) FROM t"), kRows + 1) << "the other statement saw the rows";
  EXPECT_EQ(SQLExecute(s), SQL_SUCCESS);
  EXPECT_EQ(processed, static_cast<SQLULEN>(kRows));
  SQLLEN rows = 0;
  SQLRowCount(s, &rows);
  EXPECT_EQ(rows, kRows);

  // Refused (a duplicate key in the middle): undone whole, the transaction goes on, and the
  // failure is the next execution's answer even after another statement ran.
  number_from(3000, kRows / 2);
  ASSERT_EQ(SQLExecute(s), SQL_STILL_EXECUTING);
  EXPECT_EQ(value("SELECT count(*) FROM t"), kRows + 1) << "none of the COPY's rows";
  EXPECT_EQ(SQLExecute(s), SQL_ERROR);
  EXPECT_EQ(diag_of(SQL_HANDLE_STMT, s).state, "23000");
  SQLRowCount(s, &rows);
  EXPECT_EQ(rows, 0);

  // Rows in text form, the same way.
  number_from(7000, -1);
  ASSERT_EQ(SQLExecute(dated), SQL_STILL_EXECUTING) << diag_of(SQL_HANDLE_STMT, dated).message;
  EXPECT_EQ(SQLExecute(dated), SQL_SUCCESS) << diag_of(SQL_HANDLE_STMT, dated).message;
  EXPECT_EQ(value("SELECT count(*) FROM t WHERE id >= 7000 AND name = 'row' || (id - 7000) "
                  "AND day = DATE '2024-01-01' + (id - 7000) % 28"),
            kRows);
  SQLFreeHandle(SQL_HANDLE_STMT, dated);

  // Executed again afterwards, then dropped while its rows are on their way: they are written.
  number_from(5000, -1);
  ASSERT_EQ(SQLExecute(s), SQL_STILL_EXECUTING);
  SQLFreeHandle(SQL_HANDLE_STMT, s);
  commit();
  EXPECT_EQ(value("SELECT count(*) FROM t"), 3 * kRows + 1);
}

// With the arrays held until the outcome the rows are made on the COPY's own thread while it
// sends (many pieces here), each column in the form its first value other than NULL takes: a
// NULL first date does not send the dates in a binary form they do not have. A refused last row
// undoes them all and is the next execution's answer.
TEST_F(Copy, WithTheArraysHeldTheRowsAreMadeWhileTheyAreSentAndAnswerAsOne) {
  constexpr int kRows = 100000;
  start("u", -1, kRows, "2024-02");
  std::vector<SQLLEN> name_length(kRows, SQL_NTS), day_length(kRows, SQL_NTS);
  name_length[0] = day_length[0] = SQL_NULL_DATA;
  SQLHSTMT s = stmt();
  ASSERT_EQ(SQLPrepare(s, sql("INSERT INTO u (id, name, day) VALUES (?, ?, ?)"), SQL_NTS), SQL_SUCCESS);
  SQLSetStmtAttr(s, SQL_ATTR_INSERT_BY_COPY, reinterpret_cast<SQLPOINTER>(1), 0);
  ASSERT_EQ(SQLSetStmtAttr(s, SQL_ATTR_COPY_ASYNC, reinterpret_cast<SQLPOINTER>(SQL_COPY_ASYNC_ARRAYS_HELD), 0),
            SQL_SUCCESS);
  SQLSetStmtAttr(s, SQL_ATTR_PARAMSET_SIZE, reinterpret_cast<SQLPOINTER>(kRows), 0);
  SQLBindParameter(s, 1, SQL_PARAM_INPUT, SQL_C_LONG, SQL_INTEGER, 0, 0, id.data(), 0, nullptr);
  SQLBindParameter(s, 2, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR, 12, 0, name.data(), 13, name_length.data());
  SQLBindParameter(s, 3, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_TYPE_DATE, 10, 0, day.data(), 11, day_length.data());
  for (const bool refused : {true, false}) {
    SCOPED_TRACE(refused ? "the last row refused" : "all written");
    for (int i = 0; i < kRows; ++i) id[i] = i;
    if (refused) id[kRows - 1] = -1;
    ASSERT_EQ(SQLExecute(s), SQL_STILL_EXECUTING) << diag_of(SQL_HANDLE_STMT, s).message;
    if (refused) {
      EXPECT_EQ(SQLExecute(s), SQL_ERROR);
      EXPECT_EQ(diag_of(SQL_HANDLE_STMT, s).state, "23000");
      EXPECT_EQ(value("SELECT count(*) FROM u"), 1) << "none of its rows";
      continue;
    }
    EXPECT_EQ(SQLExecute(s), SQL_SUCCESS) << diag_of(SQL_HANDLE_STMT, s).message;
    EXPECT_EQ(value("SELECT count(*) FROM u WHERE id >= 0 AND name = 'row' || id AND "
                    "day = DATE '2024-02-01' + id % 28"),
              kRows - 1);
    EXPECT_EQ(value("SELECT count(*) FROM u WHERE id = 0 AND name IS NULL AND day IS NULL"), 1);
  }
  SQLFreeHandle(SQL_HANDLE_STMT, s);
}

}  // namespace
