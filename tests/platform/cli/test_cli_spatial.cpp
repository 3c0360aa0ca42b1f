// Columns of the spatial types in results: fetched as SQL_C_BINARY they give their stored bytes
// (what the type's binary form sends and a bulk load writes), bound or read with SQLGetData,
// whole or in pieces, from a query or from a statement that returns rows; as SQL_C_CHAR they
// keep their text form, \x and hex digits.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/cli/cli_fixture.h"

namespace {

using clitest::diag_of;
using clitest::sql;

class CliSpatial : public clitest::CliTest {
 protected:
  // Rows 1 to 3: a small value, one larger than the buffers of the piecewise reads, a NULL.
  void SetUp() override {
    CliTest::SetUp();
    ok("CREATE TABLE T (ID INTEGER, SHAPE DB2GSE.ST_Point)");
    ok("INSERT INTO T VALUES (1, db2gse.srid(db2gse.st_point(), 7)), "
       "(2, db2gse.anno_text(db2gse.st_point(), repeat('annotation ', 20))), (3, NULL)");
    commit();
  }

  // The stored bytes of each row's value, as the type's binary form gives them (a bytea).
  std::vector<std::string> stored_bytes() {
    std::vector<std::string> out;
    SQLHSTMT s = stmt();
    EXPECT_EQ(SQLExecDirect(s, sql("SELECT db2gse.st_point_send(SHAPE) FROM T ORDER BY ID"), SQL_NTS), SQL_SUCCESS)
        << diag_of(SQL_HANDLE_STMT, s).message;
    std::vector<char> buffer(4096);
    SQLLEN ind = 0;
    SQLBindCol(s, 1, SQL_C_BINARY, buffer.data(), static_cast<SQLLEN>(buffer.size()), &ind);
    while (SQLFetch(s) == SQL_SUCCESS) out.emplace_back(ind == SQL_NULL_DATA ? "" : std::string(buffer.data(), ind));
    SQLFreeHandle(SQL_HANDLE_STMT, s);
    return out;
  }
};

std::string hex_text(const std::string& bytes) {
  std::string out = "\\x";
  char digits[3];
  for (unsigned char b : bytes) {
    std::snprintf(digits, sizeof digits, "%02x", b);
    out += digits;
  }
  return out;
}

// The two roads of a query's rows: a cursor opened from the prepared plan, and a declared one
// read a rowset at a time (FOR UPDATE).
const char* const kQueries[] = {"SELECT SHAPE, ID FROM T ORDER BY ID", "SELECT SHAPE, ID FROM T WHERE ID > 0 FOR UPDATE"};

TEST_F(CliSpatial, BoundAsBinaryASpatialColumnGivesItsStoredBytesAndLength) {
  const std::vector<std::string> stored = stored_bytes();
  ASSERT_EQ(stored.size(), 3u);
  ASSERT_NE(stored[0].find('\0'), std::string::npos) << "a stored value holds NUL bytes";
  constexpr SQLLEN kWidth = 1024;
  for (const char* query : kQueries) {
    for (const SQLULEN rowset : {SQLULEN{1}, SQLULEN{3}}) {  // a row a fetch, and all in one rowset
      SCOPED_TRACE(std::string(query) + ", rowset " + std::to_string(rowset));
      SQLHSTMT s = stmt();
      ASSERT_EQ(SQLSetStmtAttr(s, SQL_ATTR_ROW_ARRAY_SIZE, reinterpret_cast<SQLPOINTER>(rowset), 0), SQL_SUCCESS);
      ASSERT_EQ(SQLExecDirect(s, sql(query), SQL_NTS), SQL_SUCCESS) << diag_of(SQL_HANDLE_STMT, s).message;
      std::vector<char> shapes(3 * kWidth);
      SQLLEN ind[3] = {0, 0, 0}, id_ind[3] = {0, 0, 0};
      SQLINTEGER id[3] = {0, 0, 0};
      ASSERT_EQ(SQLBindCol(s, 1, SQL_C_BINARY, shapes.data(), kWidth, ind), SQL_SUCCESS);
      ASSERT_EQ(SQLBindCol(s, 2, SQL_C_LONG, id, 0, id_ind), SQL_SUCCESS);
      for (size_t first = 0; first < stored.size(); first += rowset) {
        ASSERT_EQ(SQLFetch(s), SQL_SUCCESS) << diag_of(SQL_HANDLE_STMT, s).message;
        for (size_t slot = 0; slot < rowset; ++slot) {
          const size_t row = first + slot;
          EXPECT_EQ(id[slot], static_cast<SQLINTEGER>(row + 1));
          if (row == 2) {
            EXPECT_EQ(ind[slot], SQL_NULL_DATA);
            continue;
          }
          ASSERT_EQ(ind[slot], static_cast<SQLLEN>(stored[row].size())) << "row " << row + 1;
          EXPECT_EQ(std::string(shapes.data() + slot * kWidth, ind[slot]), stored[row]) << "row " << row + 1;
        }
      }
      EXPECT_EQ(SQLFetch(s), SQL_NO_DATA);
      SQLFreeHandle(SQL_HANDLE_STMT, s);
      commit();
    }
  }
}

TEST_F(CliSpatial, ReadWithGetDataASpatialColumnGivesItsStoredBytesWholeOrInPiecesAndItsTextAsChar) {
  const std::vector<std::string> stored = stored_bytes();
  ASSERT_EQ(stored.size(), 3u);
  for (const char* query : kQueries) {
    SCOPED_TRACE(query);
    SQLHSTMT s = stmt();
    ASSERT_EQ(SQLExecDirect(s, sql(query), SQL_NTS), SQL_SUCCESS) << diag_of(SQL_HANDLE_STMT, s).message;
    for (size_t row = 0; row < stored.size(); ++row) {
      SCOPED_TRACE("row " + std::to_string(row + 1));
      ASSERT_EQ(SQLFetch(s), SQL_SUCCESS) << diag_of(SQL_HANDLE_STMT, s).message;
      std::vector<char> whole(4096);
      SQLLEN ind = 0;
      ASSERT_EQ(SQLGetData(s, 1, SQL_C_BINARY, whole.data(), static_cast<SQLLEN>(whole.size()), &ind), SQL_SUCCESS);
      if (row == 2) {
        EXPECT_EQ(ind, SQL_NULL_DATA);
        continue;
      }
      ASSERT_EQ(ind, static_cast<SQLLEN>(stored[row].size()));
      EXPECT_EQ(std::string(whole.data(), ind), stored[row]);
    }
    SQLFreeHandle(SQL_HANDLE_STMT, s);
    commit();
  }
  // In pieces: each call tells what is left; the pieces make the stored bytes.
  SQLHSTMT s = stmt();
  ASSERT_EQ(SQLExecDirect(s, sql("SELECT SHAPE FROM T WHERE ID = 2"), SQL_NTS), SQL_SUCCESS);
  ASSERT_EQ(SQLFetch(s), SQL_SUCCESS);
  std::string pieces;
  char piece[64];
  SQLLEN ind = 0;
  SQLRETURN rc = SQL_SUCCESS_WITH_INFO;
  for (int call = 0; rc == SQL_SUCCESS_WITH_INFO && call < 1000; ++call) {
    rc = SQLGetData(s, 1, SQL_C_BINARY, piece, sizeof piece, &ind);
    ASSERT_TRUE(SQL_SUCCEEDED(rc)) << diag_of(SQL_HANDLE_STMT, s).message;
    ASSERT_EQ(ind, static_cast<SQLLEN>(stored[1].size() - pieces.size()));
    pieces.append(piece, static_cast<size_t>(std::min<SQLLEN>(ind, sizeof piece)));
  }
  EXPECT_EQ(rc, SQL_SUCCESS);
  EXPECT_EQ(pieces, stored[1]);
  EXPECT_EQ(SQLGetData(s, 1, SQL_C_BINARY, piece, sizeof piece, &ind), SQL_NO_DATA);
  SQLFreeHandle(SQL_HANDLE_STMT, s);
  // As characters the value keeps its text form.
  s = stmt();
  ASSERT_EQ(SQLExecDirect(s, sql("SELECT SHAPE FROM T WHERE ID = 1"), SQL_NTS), SQL_SUCCESS);
  ASSERT_EQ(SQLFetch(s), SQL_SUCCESS);
  std::vector<char> text(4096);
  ASSERT_EQ(SQLGetData(s, 1, SQL_C_CHAR, text.data(), static_cast<SQLLEN>(text.size()), &ind), SQL_SUCCESS);
  EXPECT_EQ(std::string(text.data(), ind), hex_text(stored[0]));
  SQLFreeHandle(SQL_HANDLE_STMT, s);
}

// Rows that a statement other than a query returns are read as text too, on a connection that
// has not met the type in a query before.
TEST_F(CliSpatial, ASpatialValueThatAnInsertReturnsGivesItsStoredBytes) {
  const std::vector<std::string> stored = stored_bytes();
  ASSERT_EQ(stored.size(), 3u);
  SQLHSTMT s = stmt();
  ASSERT_EQ(SQLExecDirect(s, sql("INSERT INTO T SELECT 4, SHAPE FROM T WHERE ID = 1 RETURNING SHAPE"), SQL_NTS),
            SQL_SUCCESS) << diag_of(SQL_HANDLE_STMT, s).message;
  ASSERT_EQ(SQLFetch(s), SQL_SUCCESS) << diag_of(SQL_HANDLE_STMT, s).message;
  std::vector<char> whole(4096);
  SQLLEN ind = 0;
  ASSERT_EQ(SQLGetData(s, 1, SQL_C_BINARY, whole.data(), static_cast<SQLLEN>(whole.size()), &ind), SQL_SUCCESS);
  ASSERT_EQ(ind, static_cast<SQLLEN>(stored[0].size()));
  EXPECT_EQ(std::string(whole.data(), ind), stored[0]);
  SQLFreeHandle(SQL_HANDLE_STMT, s);
}

}  // namespace
