// Rowsets, parameter arrays, output parameters and value conversions.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>
#include <vector>

#include "platform/cli/cli_fixture.h"

using namespace clitest;

// Drives the CLI against a live database and checks what crosses between the server and the
// caller's own buffers: fetched rowsets, parameter arrays, output parameters, converted values and
// cut texts. Binding hands over addresses, not values, so parameter buffers are read when a
// statement executes and column buffers are written when it fetches. The tests therefore bind
// first, then change variables, execute or fetch, and compare the buffers afterwards. Return codes
// are checked together with SQLSTATEs, row counts and status arrays, and many tests query the
// table again to see what the server really kept.
class Results : public CliTest {
 protected:
  void fill(int rows) {
    // Row g holds id g, x = g / 2 and the name 'n' followed by g, so a test can work out each
    // expected value from the row number: row 3 is (3, 1.5, 'n3'). Halves are exact in binary,
    // which allows comparing x with plain equality.
    ok("CREATE TABLE t (id INTEGER, x DOUBLE PRECISION, name VARCHAR(20))");
    ok("INSERT INTO t SELECT g, g * 0.5, 'n' || g FROM generate_series(1, " + std::to_string(rows) + ") g");
    // Committed here so that a test may roll back later and still find the table and its rows.
    commit();
  }
};

TEST_F(Results, RowsetsSurviveACommitBetweenThem) {
  fill(250);
  SQLHSTMT s = stmt();
  SQLULEN fetched = 0;
  SQLUSMALLINT status[100];
  // The attribute is an integer carried in the pointer argument itself, hence the cast; the two
  // attributes after it take real addresses, which each fetch writes to.
  ASSERT_EQ(SQLSetStmtAttr(s, SQL_ATTR_ROW_ARRAY_SIZE, reinterpret_cast<SQLPOINTER>(100), 0), SQL_SUCCESS);
  ASSERT_EQ(SQLSetStmtAttr(s, SQL_ATTR_ROWS_FETCHED_PTR, &fetched, 0), SQL_SUCCESS);
  ASSERT_EQ(SQLSetStmtAttr(s, SQL_ATTR_ROW_STATUS_PTR, status, 0), SQL_SUCCESS);
  ASSERT_EQ(SQLExecDirect(s, sql("SELECT id, x, name FROM t ORDER BY id"), SQL_NTS), SQL_SUCCESS);
  SQLINTEGER id[100];
  double x[100];
  char name[100][21];
  SQLLEN name_len[100];
  // Column-wise binding: row r of a rowset lands in element r of each array. For the text column
  // the buffer length, 21, is also the distance between elements, so it must equal the size of one
  // name.
  SQLBindCol(s, 1, SQL_C_LONG, id, 0, nullptr);
  SQLBindCol(s, 2, SQL_C_DOUBLE, x, 0, nullptr);
  SQLBindCol(s, 3, SQL_C_CHAR, name, sizeof name[0], name_len);
  int next = 1;
  // 250 rows in rowsets of 100 leave a last one of 50, and that short rowset still returns
  // SQL_SUCCESS.
  const SQLULEN expected[] = {100, 100, 50};
  for (int rowset = 0; rowset < 3; ++rowset) {
    ASSERT_EQ(SQLFetchScroll(s, SQL_FETCH_NEXT, 0), SQL_SUCCESS) << rowset;
    ASSERT_EQ(fetched, expected[rowset]);
    // next runs on from one rowset to the following one, so a row lost or repeated at a boundary,
    // or after the commit, shows up at once: the second rowset must start with id 101.
    for (SQLULEN r = 0; r < fetched; ++r, ++next) {
      ASSERT_EQ(id[r], next);
      ASSERT_EQ(x[r], next * 0.5);
      ASSERT_EQ(std::string(name[r]), "n" + std::to_string(next));
      ASSERT_EQ(name_len[r], static_cast<SQLLEN>(std::strlen(name[r])));
      ASSERT_EQ(status[r], SQL_ROW_SUCCESS);
    }
    if (rowset == 0) commit();  // the cursor is held over the commit
  }
  // The last rowset fills entries 0 to 49, so entry 50 is the first without a row. It held
  // SQL_ROW_SUCCESS from the rowset before and must have been overwritten.
  EXPECT_EQ(status[50], SQL_ROW_NOROW);
  EXPECT_EQ(SQLFetchScroll(s, SQL_FETCH_NEXT, 0), SQL_NO_DATA);
  // The count must drop from 50 to 0 at the end, or a caller looping on it would read the old rows
  // again.
  EXPECT_EQ(fetched, 0u);
  SQLFreeHandle(SQL_HANDLE_STMT, s);
}

TEST_F(Results, ExtendedFetchUsesTheRowsetSizeAndARollbackClosesTheCursor) {
  fill(30);
  SQLHSTMT s = stmt();
  ASSERT_EQ(SQLPrepare(s, sql("SELECT id FROM t WHERE id > ? ORDER BY id"), SQL_NTS), SQL_SUCCESS);
  SQLINTEGER from = 10;
  SQLBindParameter(s, 1, SQL_PARAM_INPUT, SQL_C_LONG, SQL_INTEGER, 0, 0, &from, 0, nullptr);
  ASSERT_EQ(SQLExecute(s), SQL_SUCCESS);
  // SQLExtendedFetch takes its rowset size from this attribute, not from SQL_ATTR_ROW_ARRAY_SIZE,
  // and reports count and status through its own arguments. Setting it after the execute must
  // still take effect.
  ASSERT_EQ(SQLSetStmtAttr(s, SQL_ROWSET_SIZE, reinterpret_cast<SQLPOINTER>(8), 0), SQL_SUCCESS);
  SQLINTEGER id[8];
  SQLBindCol(s, 1, SQL_C_LONG, id, 0, nullptr);
  SQLULEN count = 0;
  SQLUSMALLINT status[8];
  ASSERT_EQ(SQLExtendedFetch(s, SQL_FETCH_NEXT, 0, &count, status), SQL_SUCCESS);
  EXPECT_EQ(count, 8u);
  // With from = 10 the result starts at id 11, so a rowset of eight covers 11 to 18.
  EXPECT_EQ(id[0], 11);
  EXPECT_EQ(id[7], 18);
  // fill committed the table, so this rollback takes away the cursor but not the rows; the next
  // fetch finds no open cursor and fails with 24000.
  ASSERT_EQ(SQLEndTran(SQL_HANDLE_DBC, hdbc, SQL_ROLLBACK), SQL_SUCCESS);
  EXPECT_EQ(SQLExtendedFetch(s, SQL_FETCH_NEXT, 0, &count, status), SQL_ERROR);
  EXPECT_EQ(diag_of(SQL_HANDLE_STMT, s).state, "24000");
  // Executing again opens it anew.
  from = 25;
  // The parameter is bound by address, so the new value of from is read here without binding
  // again. Ids 26 to 30 remain: five rows in a rowset of eight, the last one in id[4].
  ASSERT_EQ(SQLExecute(s), SQL_SUCCESS);
  ASSERT_EQ(SQLExtendedFetch(s, SQL_FETCH_NEXT, 0, &count, status), SQL_SUCCESS);
  EXPECT_EQ(count, 5u);
  EXPECT_EQ(id[4], 30);
  SQLFreeHandle(SQL_HANDLE_STMT, s);
}

TEST_F(Results, AFailureDeepInAResultFailsTheFetchAlone) {
  ok("CREATE TABLE t (id INTEGER)");
  commit();
  ok("INSERT INTO t VALUES (-1)");  // uncommitted work that the failure must not undo
  SQLHSTMT s = stmt();
  SQLSetStmtAttr(s, SQL_ATTR_ROW_ARRAY_SIZE, reinterpret_cast<SQLPOINTER>(100), 0);
  // The divisor becomes zero at g = 15000 only, so 14999 rows can be computed before the failure
  // and the statement itself executes without an error.
  ASSERT_EQ(SQLExecDirect(s, sql("SELECT 100000 / (15000 - g) FROM generate_series(1, 20000) g"), SQL_NTS),
            SQL_SUCCESS);
  SQLINTEGER v[100];
  SQLBindCol(s, 1, SQL_C_LONG, v, 0, nullptr);
  // Counts whole rowsets, in steps of 100. Row 15000 is the last of the 150th rowset, so at most
  // 149 rowsets, or 14900 rows, can arrive before the error.
  int rows = 0;
  SQLRETURN rc;
  while ((rc = SQLFetch(s)) == SQL_SUCCESS) rows += 100;
  EXPECT_EQ(rc, SQL_ERROR);
  EXPECT_EQ(diag_of(SQL_HANDLE_STMT, s).state, "22012");
  EXPECT_LT(rows, 15000);
  // In steps of 100 this means at least 300 rows, so the error must come from a later fetch and
  // not from the execute or the first few rowsets.
  EXPECT_GT(rows, 250) << "the failure lies beyond the first rows";
  EXPECT_EQ(SQLFetch(s), SQL_ERROR) << "the result is closed";
  SQLFreeHandle(SQL_HANDLE_STMT, s);
  // PostgreSQL by itself refuses further statements in a transaction after an error. That this
  // insert works, and that both -1 and -2 are counted below, shows that the failed fetch left the
  // transaction usable and its earlier work in place.
  ok("INSERT INTO t VALUES (-2)");
  commit();
  EXPECT_EQ(value("SELECT count(*) FROM t WHERE id < 0"), 2);
}

TEST_F(Results, SeveralOpenResultsOnOneConnection) {
  fill(600);
  // Two readers and one writer share the connection, and their calls are interleaved below, so the
  // rows of one result must not get mixed with those of another.
  SQLHSTMT a = stmt(), b = stmt(), w = stmt();
  ASSERT_EQ(SQLExecDirect(a, sql("SELECT id FROM t ORDER BY id"), SQL_NTS), SQL_SUCCESS);
  ASSERT_EQ(SQLExecDirect(b, sql("SELECT id FROM t ORDER BY id DESC"), SQL_NTS), SQL_SUCCESS);
  SQLINTEGER ia = 0, ib = 0;
  SQLBindCol(a, 1, SQL_C_LONG, &ia, 0, nullptr);
  SQLBindCol(b, 1, SQL_C_LONG, &ib, 0, nullptr);
  ASSERT_EQ(SQLPrepare(w, sql("INSERT INTO t (id) VALUES (?)"), SQL_NTS), SQL_SUCCESS);
  SQLINTEGER wid = 0;
  SQLBindParameter(w, 1, SQL_PARAM_INPUT, SQL_C_LONG, SQL_INTEGER, 0, 0, &wid, 0, nullptr);
  for (int i = 1; i <= 600; ++i) {
    ASSERT_EQ(SQLFetch(a), SQL_SUCCESS);
    ASSERT_EQ(SQLFetch(b), SQL_SUCCESS);
    ASSERT_EQ(ia, i);
    // The second result runs downwards: at i = 1 it gives 600, at i = 600 it gives 1.
    ASSERT_EQ(ib, 601 - i);
    if (i % 100 == 0) {  // writes and commits in between do not disturb the open results
      // Writes ids 1100, 1200 and so on up to 1600, six rows in all, which gives the 606 counted
      // at the end.
      wid = 1000 + i;
      ASSERT_EQ(SQLExecute(w), SQL_SUCCESS);
      commit();
    }
  }
  // The inserted ids sort after 600, so they would turn up here if the open result saw rows
  // written after it was opened.
  EXPECT_EQ(SQLFetch(a), SQL_NO_DATA);
  // Reading to the end does not close a cursor. The handle must be closed or freed before it can
  // execute again.
  EXPECT_EQ(SQLExecute(a), SQL_ERROR) << "a cursor still open";
  EXPECT_EQ(diag_of(SQL_HANDLE_STMT, a).state, "24000");
  for (SQLHSTMT s : {a, b, w}) SQLFreeHandle(SQL_HANDLE_STMT, s);
  EXPECT_EQ(value("SELECT count(*) FROM t"), 606);
}

TEST_F(Results, ParameterArrayInsertsAllRowsInOneExecute) {
  ok("CREATE TABLE t (id INTEGER PRIMARY KEY, x DOUBLE PRECISION, name VARCHAR(12), data BYTEA)");
  commit();
  constexpr int kRows = 250;
  std::vector<SQLINTEGER> id(kRows);
  std::vector<double> x(kRows);
  // One flat block with 13 bytes per name, 12 characters and the terminator. Name i starts at i *
  // 13, and the same 13 is passed as the buffer length when binding, which is how the layer finds
  // the next name.
  std::vector<char> name(kRows * 13);
  std::vector<SQLLEN> name_ind(kRows), data_len(kRows);
  std::vector<unsigned char> data(kRows * 4);
  for (int i = 0; i < kRows; ++i) {
    id[i] = i;
    x[i] = i / 4.0;
    std::snprintf(&name[i * 13], 13, "row%d", i);
    // Row 0 and each seventh row after it get a NULL name; the others are read up to their
    // terminator.
    name_ind[i] = i % 7 == 0 ? SQL_NULL_DATA : SQL_NTS;
    // Four bytes are laid out per row but only i % 4 of them are sent, so the length array decides
    // the value: row 7 sends the three bytes 7, 8, 9.
    for (int k = 0; k < 4; ++k) data[i * 4 + k] = static_cast<unsigned char>(i + k);
    data_len[i] = i % 4;  // 0 to 3 bytes, zero bytes included
  }
  SQLHSTMT s = stmt();
  SQLULEN processed = 0;
  // Filled with 99 because SQL_PARAM_SUCCESS is 0: an array of zeros would pass the check below
  // even if nothing had been written to it.
  std::vector<SQLUSMALLINT> status(kRows, 99);
  ASSERT_EQ(SQLPrepare(s, sql("INSERT INTO t VALUES (?, ?, ?, ?)"), SQL_NTS), SQL_SUCCESS);
  SQLSetStmtAttr(s, SQL_ATTR_PARAMSET_SIZE, reinterpret_cast<SQLPOINTER>(kRows), 0);
  SQLSetStmtAttr(s, SQL_ATTR_PARAMS_PROCESSED_PTR, &processed, 0);
  SQLSetStmtAttr(s, SQL_ATTR_PARAM_STATUS_PTR, status.data(), 0);
  SQLBindParameter(s, 1, SQL_PARAM_INPUT, SQL_C_LONG, SQL_INTEGER, 0, 0, id.data(), 0, nullptr);
  SQLBindParameter(s, 2, SQL_PARAM_INPUT, SQL_C_DOUBLE, SQL_DOUBLE, 0, 0, x.data(), 0, nullptr);
  SQLBindParameter(s, 3, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR, 12, 0, name.data(), 13, name_ind.data());
  SQLBindParameter(s, 4, SQL_PARAM_INPUT, SQL_C_BINARY, SQL_BLOB, 4, 0, data.data(), 4, data_len.data());
  ASSERT_EQ(SQLExecute(s), SQL_SUCCESS) << diag_of(SQL_HANDLE_STMT, s).message;
  EXPECT_EQ(processed, static_cast<SQLULEN>(kRows));
  EXPECT_EQ(status[kRows - 1], SQL_PARAM_SUCCESS);
  SQLLEN rows = 0;
  SQLRowCount(s, &rows);
  // The row count covers the whole array, not just its last parameter set.
  EXPECT_EQ(rows, kRows);
  commit();
  EXPECT_EQ(value("SELECT count(*) FROM t"), kRows);
  // Division rounded up, the number of multiples of 7 from 0 to 249: (250 + 6) / 7 = 36.
  EXPECT_EQ(value("SELECT count(*) FROM t WHERE name IS NULL"), (kRows + 6) / 7);
  // x * 4 gives back the id, so the sum is that of 0 to 249, which is 31125.
  EXPECT_EQ(value("SELECT sum(x * 4) FROM t"), kRows * (kRows - 1) / 2);
  // A comparison with NULL is not true, so the 36 rows without a name drop out and 214 remain.
  EXPECT_EQ(value("SELECT count(*) FROM t WHERE name = 'row' || id"), kRows - (kRows + 6) / 7);
  // Rows whose id is a multiple of 4 hold an empty value with no first byte to look at, so the
  // byte test concerns the others only: row 7 must hold three bytes starting with 7.
  EXPECT_EQ(value("SELECT count(*) FROM t WHERE length(data) = id % 4 AND (id % 4 = 0 OR get_byte(data, 0) = id % 256)"),
            kRows);

  // A failing row undoes the whole array and says which row failed.
  id[0] = 1000;
  id[1] = 1001;
  id[2] = 5;  // exists
  // The bindings stay as they are and only the first four elements are used now. id[3] is still 3,
  // a key that exists too, but the array stops at the element before it.
  SQLSetStmtAttr(s, SQL_ATTR_PARAMSET_SIZE, reinterpret_cast<SQLPOINTER>(4), 0);
  EXPECT_EQ(SQLExecute(s), SQL_ERROR);
  EXPECT_EQ(diag_of(SQL_HANDLE_STMT, s).state, "23000");
  // The failing row is counted as processed: two before it and the row itself.
  EXPECT_EQ(processed, 3u);
  EXPECT_EQ(status[1], SQL_PARAM_UNUSED) << "undone with the failing row";
  EXPECT_EQ(status[2], SQL_PARAM_ERROR);
  // Never tried, so it reads as unused and not as an error, although its key would have been
  // refused as well.
  EXPECT_EQ(status[3], SQL_PARAM_UNUSED);
  EXPECT_EQ(value("SELECT count(*) FROM t WHERE id >= 1000"), 0);
  SQLFreeHandle(SQL_HANDLE_STMT, s);
}

// The processed count and the status array of a parameter array tell what was kept, whether
// the server refused a row or the layer refused a value before anything was sent.
TEST_F(Results, ParameterArrayReportsWhatIsKept) {
  ok("CREATE TABLE t (id INTEGER PRIMARY KEY)");
  ok("INSERT INTO t VALUES (5)");
  commit();
  SQLHSTMT s = stmt();
  ASSERT_EQ(SQLPrepare(s, sql("INSERT INTO t VALUES (?)"), SQL_NTS), SQL_SUCCESS);
  // Wider than the INTEGER column on purpose, so that a value such as 1 << 40 can be bound and has
  // to be refused with 22003 during conversion.
  long long id[4];
  SQLULEN processed = 99;
  SQLUSMALLINT status[4];
  SQLSetStmtAttr(s, SQL_ATTR_PARAMSET_SIZE, reinterpret_cast<SQLPOINTER>(4), 0);
  SQLSetStmtAttr(s, SQL_ATTR_PARAMS_PROCESSED_PTR, &processed, 0);
  SQLSetStmtAttr(s, SQL_ATTR_PARAM_STATUS_PTR, status, 0);
  SQLBindParameter(s, 1, SQL_PARAM_INPUT, SQL_C_SBIGINT, SQL_INTEGER, 0, 0, id, 0, nullptr);
  constexpr SQLUSMALLINT kOk = SQL_PARAM_SUCCESS, kNo = SQL_PARAM_UNUSED, kErr = SQL_PARAM_ERROR;
  // One execution of the four-element array: the ids to send, then what the return code, SQLSTATE,
  // processed count, status array and table must show. rows_after includes the row 5 inserted at
  // the start, so 1 means nothing was kept and 5 means all four were.
  struct Case {
    const char* name;
    long long ids[4];
    SQLRETURN rc;
    const char* state;
    SQLULEN processed;
    SQLUSMALLINT status[4];
    long long rows_after;
  } cases[] = {
      {"server refuses the third", {10, 11, 5, 12}, SQL_ERROR, "23000", 3, {kNo, kNo, kErr, kNo}, 1},
      {"layer refuses the second", {10, 1LL << 40, 11, 12}, SQL_ERROR, "22003", 2, {kNo, kErr, kNo, kNo}, 1},
      {"layer refuses the first", {1LL << 40, 10, 11, 12}, SQL_ERROR, "22003", 1, {kErr, kNo, kNo, kNo}, 1},
      {"all kept", {10, 11, 12, 13}, SQL_SUCCESS, "", 4, {kOk, kOk, kOk, kOk}, 5},
  };
  // The order of the cases matters. The refused ones leave no rows behind, so they can share ids
  // such as 10 and 11; the case that keeps its rows comes last, as those keys would collide with
  // any case after it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Copied into the bound array, because the statement reads from that address at each execute.
    std::copy(std::begin(c.ids), std::end(c.ids), id);
    processed = 99;
    // 77 and the 99 above are none of the expected results, so an entry the layer fails to write
    // in this round is noticed instead of passing with a value from the round before.
    std::fill(std::begin(status), std::end(status), SQLUSMALLINT{77});
    EXPECT_EQ(SQLExecute(s), c.rc);
    EXPECT_EQ(diag_of(SQL_HANDLE_STMT, s).state, c.state);
    EXPECT_EQ(processed, c.processed);
    for (int r = 0; r < 4; ++r) EXPECT_EQ(status[r], c.status[r]) << "row " << r;
    SQLLEN rows = -5;
    SQLRowCount(s, &rows);
    // After a failure the count must be 0, even where the server had taken rows before the refused
    // one.
    EXPECT_EQ(rows, c.rc == SQL_SUCCESS ? 4 : 0);
    EXPECT_EQ(value("SELECT count(*) FROM t"), c.rows_after);
  }
  SQLFreeHandle(SQL_HANDLE_STMT, s);
}

TEST_F(Results, RowWiseBindingOfParametersAndColumns) {
  ok("CREATE TABLE t (id INTEGER, name VARCHAR(20))");
  // One row with its indicators beside its values. The same layout serves for sending and for
  // fetching, so both directions step through an array of it by sizeof(Row).
  struct Row {
    SQLINTEGER id;
    SQLLEN id_ind;
    char name[21];
    SQLLEN name_ind;
  } rows[6];
  for (int i = 0; i < 6; ++i) {
    rows[i].id = 10 * i;
    rows[i].id_ind = 0;
    std::snprintf(rows[i].name, sizeof rows[i].name, "name %d", i);
    rows[i].name_ind = i == 3 ? SQL_NULL_DATA : SQL_NTS;
  }
  SQLHSTMT s = stmt();
  ASSERT_EQ(SQLPrepare(s, sql("INSERT INTO t VALUES (?, ?)"), SQL_NTS), SQL_SUCCESS);
  // Switches from column-wise to row-wise binding. The addresses given below are those of the
  // first element only, and for row r the layer adds r * sizeof(Row) to the value and indicator
  // addresses alike.
  SQLSetStmtAttr(s, SQL_ATTR_PARAM_BIND_TYPE, reinterpret_cast<SQLPOINTER>(sizeof(Row)), 0);
  SQLSetStmtAttr(s, SQL_ATTR_PARAMSET_SIZE, reinterpret_cast<SQLPOINTER>(6), 0);
  SQLBindParameter(s, 1, SQL_PARAM_INPUT, SQL_C_LONG, SQL_INTEGER, 0, 0, &rows[0].id, 0, &rows[0].id_ind);
  SQLBindParameter(s, 2, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR, 20, 0, rows[0].name, sizeof rows[0].name,
                   &rows[0].name_ind);
  ASSERT_EQ(SQLExecute(s), SQL_SUCCESS) << diag_of(SQL_HANDLE_STMT, s).message;
  SQLFreeHandle(SQL_HANDLE_STMT, s);

  // Smaller than the six rows on purpose, so that reading takes one rowset of four and one of two.
  Row back[4] = {};
  SQLULEN fetched = 0;
  s = stmt();
  SQLSetStmtAttr(s, SQL_ATTR_ROW_BIND_TYPE, reinterpret_cast<SQLPOINTER>(sizeof(Row)), 0);
  SQLSetStmtAttr(s, SQL_ATTR_ROW_ARRAY_SIZE, reinterpret_cast<SQLPOINTER>(4), 0);
  SQLSetStmtAttr(s, SQL_ATTR_ROWS_FETCHED_PTR, &fetched, 0);
  ASSERT_EQ(SQLExecDirect(s, sql("SELECT id, name FROM t ORDER BY id"), SQL_NTS), SQL_SUCCESS);
  SQLBindCol(s, 1, SQL_C_LONG, &back[0].id, 0, &back[0].id_ind);
  SQLBindCol(s, 2, SQL_C_CHAR, back[0].name, sizeof back[0].name, &back[0].name_ind);
  std::string seen;
  // The inner loop must stop at fetched: after the second rowset back[2] and back[3] still hold
  // rows 20 and 30 from the first, which would otherwise be listed twice.
  while (SQLFetch(s) == SQL_SUCCESS)
    for (SQLULEN r = 0; r < fetched; ++r)
      seen += std::to_string(back[r].id) + "=" + (back[r].name_ind == SQL_NULL_DATA ? "null" : back[r].name) + ";";
  EXPECT_EQ(seen, "0=name 0;10=name 1;20=name 2;30=null;40=name 4;50=name 5;");
  SQLFreeHandle(SQL_HANDLE_STMT, s);
}

TEST_F(Results, CallReturnsOutputParameters) {
  native("CREATE PROCEDURE p(IN a INTEGER, INOUT b DOUBLE PRECISION, OUT c VARCHAR(40), OUT code INTEGER) "
         "LANGUAGE plpgsql AS $$ BEGIN b := b * a; c := 'got ' || a; code := -20037; END $$");
  SQLHSTMT s = stmt();
  ASSERT_EQ(SQLPrepare(s, sql("CALL p(?, ?, ?, ?)"), SQL_NTS), SQL_SUCCESS) << diag_of(SQL_HANDLE_STMT, s).message;
  SQLINTEGER a = 3, code = 0;
  double b = 1.5;
  // Room for seven characters and the terminator: enough for "got 3", too small for the second
  // call.
  char c[8] = "x";
  SQLLEN c_len = 0, code_ind = 0;
  SQLBindParameter(s, 1, SQL_PARAM_INPUT, SQL_C_LONG, SQL_INTEGER, 0, 0, &a, 0, nullptr);
  SQLBindParameter(s, 2, SQL_PARAM_INPUT_OUTPUT, SQL_C_DOUBLE, SQL_DOUBLE, 0, 0, &b, 0, nullptr);
  SQLBindParameter(s, 3, SQL_PARAM_OUTPUT, SQL_C_CHAR, SQL_VARCHAR, 40, 0, c, sizeof c, &c_len);
  SQLBindParameter(s, 4, SQL_PARAM_OUTPUT, SQL_C_LONG, SQL_INTEGER, 0, 0, &code, 0, &code_ind);
  SQLSMALLINT columns = -1;
  SQLNumResultCols(s, &columns);
  EXPECT_EQ(columns, 0) << "output parameters are not a result set";
  ASSERT_EQ(SQLExecute(s), SQL_SUCCESS) << diag_of(SQL_HANDLE_STMT, s).message;
  // The procedure multiplies b by a, 1.5 * 3, and the result comes back through the same buffer
  // the input was read from.
  EXPECT_EQ(b, 4.5);
  EXPECT_STREQ(c, "got 3");
  EXPECT_EQ(c_len, 5);
  EXPECT_EQ(code, -20037);
  a = 12345678;  // a text too long for its buffer is cut
  // The full text "got 12345678" has 12 characters. Seven fit, so c holds "got 123", while the
  // indicator reports the whole length, 12, which tells the caller how large a buffer is needed.
  ASSERT_EQ(SQLExecute(s), SQL_SUCCESS_WITH_INFO);
  EXPECT_EQ(diag_of(SQL_HANDLE_STMT, s).state, "01004");
  EXPECT_STREQ(c, "got 123");
  EXPECT_EQ(c_len, 12);
  SQLFreeHandle(SQL_HANDLE_STMT, s);
}

TEST_F(Results, ValuesRoundTripThroughParametersAndColumns) {
  ok("CREATE TABLE t (k INTEGER, i SMALLINT, n INTEGER, b BIGINT, d DOUBLE PRECISION, r REAL, "
     "num NUMERIC(10,2), c CHAR(6), v VARCHAR(30), blob BYTEA, ts TIMESTAMP, dt DATE)");
  SQLHSTMT ins = stmt();
  ASSERT_EQ(SQLPrepare(ins, sql("INSERT INTO t VALUES (1, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"), SQL_NTS), SQL_SUCCESS)
      << diag_of(SQL_HANDLE_STMT, ins).message;
  // Values at or near the edge of their types: the smallest SMALLINT, the largest INTEGER, and a
  // BIGINT that does not fit in 32 bits.
  SQLSMALLINT i = -32768;
  SQLINTEGER n = 2147483647;
  long long b = -9000000000LL;
  // One third has no finite decimal or binary form, so the exact comparison after the fetch holds
  // only if all digits of the double survive the trip.
  double d = 1.0 / 3;
  float r = 2.5f;
  char num[] = "12345678.91";
  char c[] = "ab";
  char v[] = "fixed length ignored";
  SQLLEN v_len = 5;  // only "fixed"
  // Zero bytes at the start and in the middle: the length must come from the indicator, as a
  // terminator search would end the value at once.
  unsigned char blob[] = {0, 1, 0xFF, 0, 7};
  SQLLEN blob_len = sizeof blob;
  // The fraction is in nanoseconds, so 123456000 is .123456 s, which fits the microseconds a
  // PostgreSQL timestamp keeps. February 29 needs the leap year 2024.
  SQL_TIMESTAMP_STRUCT ts{2024, 2, 29, 23, 59, 58, 123456000};
  SQL_DATE_STRUCT dt{1999, 12, 31};
  SQLBindParameter(ins, 1, SQL_PARAM_INPUT, SQL_C_SHORT, SQL_SMALLINT, 0, 0, &i, 0, nullptr);
  SQLBindParameter(ins, 2, SQL_PARAM_INPUT, SQL_C_LONG, SQL_INTEGER, 0, 0, &n, 0, nullptr);
  SQLBindParameter(ins, 3, SQL_PARAM_INPUT, SQL_C_SBIGINT, SQL_BIGINT, 0, 0, &b, 0, nullptr);
  SQLBindParameter(ins, 4, SQL_PARAM_INPUT, SQL_C_DOUBLE, SQL_DOUBLE, 0, 0, &d, 0, nullptr);
  SQLBindParameter(ins, 5, SQL_PARAM_INPUT, SQL_C_FLOAT, SQL_REAL, 0, 0, &r, 0, nullptr);
  // Sent as text with neither a length nor an indicator, so it is read up to its terminator; 10
  // and 2 are the precision and scale of the column.
  SQLBindParameter(ins, 6, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_DECIMAL, 10, 2, num, 0, nullptr);
  SQLBindParameter(ins, 7, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_CHAR, 6, 0, c, sizeof c, nullptr);
  SQLBindParameter(ins, 8, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR, 30, 0, v, sizeof v, &v_len);
  SQLBindParameter(ins, 9, SQL_PARAM_INPUT, SQL_C_BINARY, SQL_BLOB, 5, 0, blob, sizeof blob, &blob_len);
  SQLBindParameter(ins, 10, SQL_PARAM_INPUT, SQL_C_TYPE_TIMESTAMP, SQL_TYPE_TIMESTAMP, 26, 6, &ts, 0, nullptr);
  SQLBindParameter(ins, 11, SQL_PARAM_INPUT, SQL_C_TYPE_DATE, SQL_TYPE_DATE, 10, 0, &dt, 0, nullptr);
  ASSERT_EQ(SQLExecute(ins), SQL_SUCCESS) << diag_of(SQL_HANDLE_STMT, ins).message;
  ok("INSERT INTO t (k) VALUES (2)");  // all NULL
  SQLFreeHandle(SQL_HANDLE_STMT, ins);

  SQLHSTMT s = stmt();
  // Ordering by k brings the row with values first and the row of NULLs second, as the two fetches
  // below expect.
  ASSERT_EQ(SQLExecDirect(s, sql("SELECT i, n, b, d, r, num, c, v, blob, ts, dt FROM t ORDER BY k"), SQL_NTS),
            SQL_SUCCESS);
  SQLSMALLINT oi;
  SQLINTEGER on;
  long long ob;
  double od, onum;
  float orr;
  char oc[8], ov[31];
  unsigned char oblob[16];
  SQL_TIMESTAMP_STRUCT ots;
  SQL_DATE_STRUCT odt;
  SQLLEN ind[11];
  SQLBindCol(s, 1, SQL_C_SHORT, &oi, 0, &ind[0]);
  SQLBindCol(s, 2, SQL_C_LONG, &on, 0, &ind[1]);
  SQLBindCol(s, 3, SQL_C_SBIGINT, &ob, 0, &ind[2]);
  SQLBindCol(s, 4, SQL_C_DOUBLE, &od, 0, &ind[3]);
  SQLBindCol(s, 5, SQL_C_FLOAT, &orr, 0, &ind[4]);
  SQLBindCol(s, 6, SQL_C_DOUBLE, &onum, 0, &ind[5]);
  SQLBindCol(s, 7, SQL_C_CHAR, oc, sizeof oc, &ind[6]);
  SQLBindCol(s, 8, SQL_C_CHAR, ov, sizeof ov, &ind[7]);
  SQLBindCol(s, 9, SQL_C_BINARY, oblob, sizeof oblob, &ind[8]);
  SQLBindCol(s, 10, SQL_C_TYPE_TIMESTAMP, &ots, 0, &ind[9]);
  SQLBindCol(s, 11, SQL_C_TYPE_DATE, &odt, 0, &ind[10]);
  ASSERT_EQ(SQLFetch(s), SQL_SUCCESS) << diag_of(SQL_HANDLE_STMT, s).message;
  EXPECT_EQ(oi, i);
  EXPECT_EQ(on, n);
  EXPECT_EQ(ob, b);
  EXPECT_EQ(od, d);
  EXPECT_EQ(orr, r);
  // The decimal column is read as a double here, so the comparison allows for rounding in the last
  // places.
  EXPECT_DOUBLE_EQ(onum, 12345678.91);
  EXPECT_STREQ(oc, "ab    ");  // CHAR keeps its blanks
  EXPECT_EQ(ind[6], 6);
  EXPECT_STREQ(ov, "fixed");
  ASSERT_EQ(ind[8], static_cast<SQLLEN>(sizeof blob));
  EXPECT_EQ(std::memcmp(oblob, blob, sizeof blob), 0);
  EXPECT_EQ(ots.year, 2024);
  EXPECT_EQ(ots.month, 2);
  EXPECT_EQ(ots.day, 29);
  EXPECT_EQ(ots.hour, 23);
  EXPECT_EQ(ots.minute, 59);
  EXPECT_EQ(ots.second, 58);
  EXPECT_EQ(ots.fraction, 123456000u);
  EXPECT_EQ(odt.year, 1999);
  EXPECT_EQ(odt.month, 12);
  EXPECT_EQ(odt.day, 31);
  ASSERT_EQ(SQLFetch(s), SQL_SUCCESS);
  // The indicators still hold lengths from the first row, so each of the eleven must be written
  // anew. For a NULL the indicator is what counts, so the value buffers are not looked at.
  for (SQLLEN x : ind) EXPECT_EQ(x, SQL_NULL_DATA);
  EXPECT_EQ(SQLFetch(s), SQL_NO_DATA);
  SQLFreeHandle(SQL_HANDLE_STMT, s);
}

TEST_F(Results, ConversionsToOtherCTypes) {
  // An SQL expression, the C type it is fetched into and the outcome. Fractions are cut, not
  // rounded (7.9 gives 7), blanks around a number in text are ignored, and 40000 is beyond the
  // 32767 a short can hold, so it fails with 22003.
  struct Case {
    const char* expression;
    SQLSMALLINT c_type;
    const char* expected;  // as text, or the SQLSTATE of the failure
    SQLRETURN rc;
  } cases[] = {
      {"12345", SQL_C_CHAR, "12345", SQL_SUCCESS},
      {"1.5::float8", SQL_C_CHAR, "1.5", SQL_SUCCESS},
      {"'\\x00ff'::bytea", SQL_C_CHAR, "00FF", SQL_SUCCESS},
      {"'2020-01-02 03:04:05'::timestamp", SQL_C_CHAR, "2020-01-02 03:04:05.000000", SQL_SUCCESS},
      {"'  42 '::varchar", SQL_C_LONG, "42", SQL_SUCCESS},
      {"7.9::float8", SQL_C_LONG, "7", SQL_SUCCESS},
      {"123.45::numeric(6,2)", SQL_C_LONG, "123", SQL_SUCCESS},
      {"-5::numeric", SQL_C_SHORT, "-5", SQL_SUCCESS},
      {"40000", SQL_C_SHORT, "22003", SQL_ERROR},
      {"'abc'::varchar", SQL_C_LONG, "22018", SQL_ERROR},
      {"true", SQL_C_LONG, "1", SQL_SUCCESS},
      {"'0.000012'::numeric", SQL_C_CHAR, "0.000012", SQL_SUCCESS},
      {"'-10000.0001'::numeric", SQL_C_CHAR, "-10000.0001", SQL_SUCCESS},
  };
  for (const Case& c : cases) {
    SQLHSTMT s = stmt();
    ASSERT_EQ(SQLExecDirect(s, sql(std::string("SELECT ") + c.expression), SQL_NTS), SQL_SUCCESS) << c.expression;
    char text[64] = {0};
    SQLINTEGER l = 0;
    SQLSMALLINT sh = 0;
    SQLLEN ind = 0;
    void* buffer = c.c_type == SQL_C_CHAR ? static_cast<void*>(text) : c.c_type == SQL_C_LONG ? static_cast<void*>(&l)
                                                                                              : static_cast<void*>(&sh);
    // The length matters for the text buffer only; for C types of fixed size it is ignored, so the
    // same value can be passed for all three.
    SQLBindCol(s, 1, c.c_type, buffer, sizeof text, &ind);
    SQLRETURN rc = SQLFetch(s);
    EXPECT_EQ(rc, c.rc) << c.expression;
    // The query itself runs without an error, so a conversion that cannot be done is reported by
    // the fetch.
    if (rc == SQL_ERROR) {
      EXPECT_EQ(diag_of(SQL_HANDLE_STMT, s).state, c.expected) << c.expression;
    } else {
      std::string got = c.c_type == SQL_C_CHAR ? text : std::to_string(c.c_type == SQL_C_LONG ? l : sh);
      EXPECT_EQ(got, c.expected) << c.expression;
    }
    SQLFreeHandle(SQL_HANDLE_STMT, s);
  }
}

TEST_F(Results, ValuesBeyondDb2sRangesStoreWhatTheyAreOrFailInTextAndBinaryRows) {
  // The date structure is expected to take years 1 to 9999 and to fail with 22008 outside them,
  // while text can show anything the server stores. A time of day needs no year, so 44 BC still
  // yields 10:20:30, but infinity has none and fails. An infinite numeric fits a double, not an
  // integer.
  struct Case {
    const char* expression;
    SQLSMALLINT c_type;
    const char* expected;  // as text, or the SQLSTATE of the failure
  } cases[] = {
      {"'0044-03-15 BC'::date", SQL_C_CHAR, "0044-03-15 BC"},
      {"'0044-03-15 BC'::date", SQL_C_TYPE_DATE, "22008"},
      {"'0001-01-01 BC'::date", SQL_C_TYPE_DATE, "22008"},
      {"'0001-01-01'::date", SQL_C_TYPE_DATE, "1-1-1"},
      {"'9999-12-31'::date", SQL_C_TYPE_DATE, "9999-12-31"},
      {"'10000-01-01'::date", SQL_C_TYPE_DATE, "22008"},
      {"'5874897-12-31'::date", SQL_C_CHAR, "5874897-12-31"},
      {"'0044-03-15 10:20:30 BC'::timestamp", SQL_C_CHAR, "0044-03-15 10:20:30.000000 BC"},
      {"'0044-03-15 10:20:30 BC'::timestamp", SQL_C_TYPE_TIMESTAMP, "22008"},
      {"'0044-03-15 10:20:30 BC'::timestamp", SQL_C_TYPE_TIME, "10:20:30"},
      {"'infinity'::date", SQL_C_CHAR, "infinity"},
      {"'-infinity'::date", SQL_C_CHAR, "-infinity"},
      {"'infinity'::date", SQL_C_TYPE_DATE, "22008"},
      {"'-infinity'::date", SQL_C_TYPE_TIMESTAMP, "22008"},
      {"'infinity'::timestamp", SQL_C_CHAR, "infinity"},
      {"'-infinity'::timestamp", SQL_C_CHAR, "-infinity"},
      {"'infinity'::timestamp", SQL_C_TYPE_TIMESTAMP, "22008"},
      {"'-infinity'::timestamp", SQL_C_TYPE_DATE, "22008"},
      {"'infinity'::timestamp", SQL_C_TYPE_TIME, "22008"},
      {"'Infinity'::numeric", SQL_C_CHAR, "Infinity"},
      {"'-Infinity'::numeric", SQL_C_CHAR, "-Infinity"},
      {"'Infinity'::numeric", SQL_C_LONG, "22003"},
      {"'-Infinity'::numeric", SQL_C_LONG, "22003"},
      {"'Infinity'::numeric", SQL_C_DOUBLE, "inf"},
      {"'-Infinity'::numeric", SQL_C_DOUBLE, "-inf"},
      {"'NaN'::numeric", SQL_C_LONG, "22003"},
  };
  // A column the layer reads only as text turns the whole row into text.
  for (const char* beside : {"", ", '(1,2)'::point"}) {
    for (const Case& c : cases) {
      // Each expression runs alone and again beside a point column that is never bound. Both runs
      // must give the same outcome, whichever format the row travels in.
      const std::string query = std::string("SELECT ") + c.expression + beside;
      SCOPED_TRACE(query);
      SQLHSTMT s = stmt();
      ASSERT_EQ(SQLExecDirect(s, sql(query), SQL_NTS), SQL_SUCCESS);
      // One buffer for whichever C type the case asks for; the switch below must read the member
      // that matches c_type.
      union {
        char text[64];
        SQLINTEGER l;
        double d;
        SQL_DATE_STRUCT date;
        SQL_TIME_STRUCT time;
        SQL_TIMESTAMP_STRUCT stamp;
      } v;
      std::memset(&v, 0, sizeof v);
      SQLLEN ind = 0;
      ASSERT_EQ(SQLBindCol(s, 1, c.c_type, &v, sizeof v.text, &ind), SQL_SUCCESS);
      SQLRETURN rc = SQLFetch(s);
      std::string got;
      if (rc == SQL_ERROR) {
        got = diag_of(SQL_HANDLE_STMT, s).state;
      } else {
        EXPECT_EQ(rc, SQL_SUCCESS);
        switch (c.c_type) {
          case SQL_C_CHAR: got = v.text; break;
          case SQL_C_LONG: got = std::to_string(v.l); break;
          case SQL_C_DOUBLE: got = std::isinf(v.d) ? (v.d < 0 ? "-inf" : "inf") : std::to_string(v.d); break;
          case SQL_C_TYPE_DATE:
            // The parts are joined as plain numbers without leading zeros, which is why the table
            // expects "1-1-1" for 0001-01-01.
            got = std::to_string(v.date.year) + "-" + std::to_string(v.date.month) + "-" + std::to_string(v.date.day);
            break;
          case SQL_C_TYPE_TIME:
            got = std::to_string(v.time.hour) + ":" + std::to_string(v.time.minute) + ":" +
                  std::to_string(v.time.second);
            break;
          // The timestamp cases in the table all expect a failure, so this text appears only when
          // a fetch succeeds against expectation, and then names the date it delivered.
          default:
            got = std::to_string(v.stamp.year) + "-" + std::to_string(v.stamp.month) + "-" +
                  std::to_string(v.stamp.day);
        }
      }
      EXPECT_EQ(got, c.expected);
      SQLFreeHandle(SQL_HANDLE_STMT, s);
    }
  }
}

TEST_F(Results, TruncationAndPiecewiseGetData) {
  SQLHSTMT s = stmt();
  ASSERT_EQ(SQLExecDirect(s, sql("SELECT 'abcdefghij'::varchar, NULL::integer"), SQL_NTS), SQL_SUCCESS);
  char small[4];
  SQLLEN ind = 0;
  // Four bytes hold three characters and the terminator, so the fetch delivers "abc" with a
  // warning, while the indicator gives the full length of 10.
  SQLBindCol(s, 1, SQL_C_CHAR, small, sizeof small, &ind);
  ASSERT_EQ(SQLFetch(s), SQL_SUCCESS_WITH_INFO);
  EXPECT_EQ(diag_of(SQL_HANDLE_STMT, s).state, "01004");
  EXPECT_STREQ(small, "abc");
  EXPECT_EQ(ind, 10);
  // Piece by piece with SQLGetData, then no more data.
  std::string all;
  SQLRETURN rc;
  // Starts again from the first character although the fetch already filled the bound buffer. The
  // pieces are "abc", "def", "ghi" and "j"; each cut piece returns SQL_SUCCESS_WITH_INFO, so the
  // loop ends on SQL_NO_DATA and accepts both kinds of success.
  while ((rc = SQLGetData(s, 1, SQL_C_CHAR, small, sizeof small, &ind)) != SQL_NO_DATA) {
    ASSERT_TRUE(SQL_SUCCEEDED(rc));
    all += small;
  }
  EXPECT_EQ(all, "abcdefghij");
  SQLINTEGER v = 0;
  // The indicator is the only place where NULL can be reported, so without one the call has to
  // fail and not leave v looking like a real 0.
  EXPECT_EQ(SQLGetData(s, 2, SQL_C_LONG, &v, 0, nullptr), SQL_ERROR) << "NULL without an indicator";
  EXPECT_EQ(diag_of(SQL_HANDLE_STMT, s).state, "22002");
  SQLFreeHandle(SQL_HANDLE_STMT, s);
}

TEST_F(Results, PositionedUpdateThroughTheCursorName) {
  fill(5);
  SQLHSTMT q = stmt(), u = stmt();
  ASSERT_EQ(SQLExecDirect(q, sql("SELECT id FROM t WHERE id > 2 ORDER BY id FOR UPDATE"), SQL_NTS), SQL_SUCCESS)
      << diag_of(SQL_HANDLE_STMT, q).message;
  SQLCHAR cursor[32];
  SQLSMALLINT length = 0;
  // No name was set for this cursor, so the layer supplies one, which the update below must use.
  ASSERT_EQ(SQLGetCursorName(q, cursor, sizeof cursor, &length), SQL_SUCCESS);
  SQLINTEGER id = 0;
  SQLBindCol(q, 1, SQL_C_LONG, &id, 0, nullptr);
  ASSERT_EQ(SQLFetch(q), SQL_SUCCESS);
  // The result holds ids 3, 4 and 5, and the second fetch makes 4 the current row. The server's
  // cursor has to stand on that same row: had rows been read ahead, the update would hit another
  // one.
  ASSERT_EQ(SQLFetch(q), SQL_SUCCESS);
  ASSERT_EQ(id, 4);
  std::string update = std::string("UPDATE t SET name = 'changed' WHERE CURRENT OF ") + reinterpret_cast<char*>(cursor);
  // Runs on a second handle while q is still open, because CURRENT OF refers to the row that q's
  // cursor stands on.
  ASSERT_EQ(SQLExecDirect(u, sql(update), SQL_NTS), SQL_SUCCESS) << diag_of(SQL_HANDLE_STMT, u).message;
  commit();
  SQLFreeHandle(SQL_HANDLE_STMT, q);
  SQLFreeHandle(SQL_HANDLE_STMT, u);
  EXPECT_EQ(value("SELECT id FROM t WHERE name = 'changed'"), 4);
  // Together with the check above this shows that row 4 changed and no other did.
  EXPECT_EQ(value("SELECT count(*) FROM t WHERE name = 'changed'"), 1);
}
