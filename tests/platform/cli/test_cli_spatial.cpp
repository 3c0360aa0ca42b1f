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

// The first column of the current row read with SQLGetData in pieces of a small buffer: each
// call tells what is left, and the call after the last piece finds nothing.
std::string read_in_pieces(SQLHSTMT s, SQLSMALLINT c_type) {
  std::string pieces;
  char piece[64];
  const SQLLEN room = c_type == SQL_C_CHAR ? sizeof piece - 1 : sizeof piece;  // characters end in a NUL
  SQLLEN ind = 0, whole = -1;
  SQLRETURN rc = SQL_SUCCESS_WITH_INFO;
  for (int call = 0; rc == SQL_SUCCESS_WITH_INFO && call < 1000; ++call) {
    rc = SQLGetData(s, 1, c_type, piece, sizeof piece, &ind);
    if (!SQL_SUCCEEDED(rc)) {
      ADD_FAILURE() << diag_of(SQL_HANDLE_STMT, s).message;
      return pieces;
    }
    if (whole < 0) whole = ind;
    EXPECT_EQ(ind, whole - static_cast<SQLLEN>(pieces.size()));
    pieces.append(piece, static_cast<size_t>(std::min(ind, room)));
  }
  EXPECT_EQ(rc, SQL_SUCCESS);
  EXPECT_EQ(SQLGetData(s, 1, c_type, piece, sizeof piece, &ind), SQL_NO_DATA);
  return pieces;
}

// The roads of a query's rows: a cursor opened from the prepared plan, a declared one read a
// rowset at a time (FOR UPDATE), both with rows in binary form; and rows in text form, where a
// column of the result has no binary form the layer reads (an interval).
const char* const kQueries[] = {"SELECT SHAPE, ID FROM T ORDER BY ID", "SELECT SHAPE, ID FROM T WHERE ID > 0 FOR UPDATE",
                                "SELECT SHAPE, ID, ID * INTERVAL '1 second' AS SPAN FROM T ORDER BY ID"};

// What a C type gives of a spatial column: its stored bytes, its text form, or a failure.
struct CTypeCase {
  const char* name;
  SQLSMALLINT c_type;
  bool described;       // SQLDescribeCol first: the column is then a BLOB
  bool text_form;       // else the stored bytes
  const char* failure;  // the state of a value that does not convert
};
const CTypeCase kCTypeCases[] = {
    {"binary", SQL_C_BINARY, false, false, nullptr},
    {"char", SQL_C_CHAR, false, true, nullptr},
    {"default before the description", SQL_C_DEFAULT, false, true, nullptr},
    {"default of a described BLOB", SQL_C_DEFAULT, true, false, nullptr},
    {"integer", SQL_C_LONG, false, false, "22018"},
};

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
  // In pieces, the stored bytes.
  SQLHSTMT s = stmt();
  ASSERT_EQ(SQLExecDirect(s, sql("SELECT SHAPE FROM T WHERE ID = 2"), SQL_NTS), SQL_SUCCESS);
  ASSERT_EQ(SQLFetch(s), SQL_SUCCESS);
  EXPECT_EQ(read_in_pieces(s, SQL_C_BINARY), stored[1]);
  SQLFreeHandle(SQL_HANDLE_STMT, s);
  // As characters the value keeps its text form.
  s = stmt();
  ASSERT_EQ(SQLExecDirect(s, sql("SELECT SHAPE FROM T WHERE ID = 1"), SQL_NTS), SQL_SUCCESS);
  ASSERT_EQ(SQLFetch(s), SQL_SUCCESS);
  std::vector<char> text(4096);
  SQLLEN ind = 0;
  ASSERT_EQ(SQLGetData(s, 1, SQL_C_CHAR, text.data(), static_cast<SQLLEN>(text.size()), &ind), SQL_SUCCESS);
  EXPECT_EQ(std::string(text.data(), ind), hex_text(stored[0]));
  SQLFreeHandle(SQL_HANDLE_STMT, s);
}

// Each C type gives the same of a spatial column whichever form its rows come in, bound in a
// rowset of every row or read with SQLGetData whole and, as characters, in pieces.
TEST_F(CliSpatial, EachCTypeGivesTheSameOfRowsInEitherForm) {
  const std::vector<std::string> stored = stored_bytes();
  ASSERT_EQ(stored.size(), 3u);
  constexpr SQLLEN kWidth = 1024;
  for (const char* query : kQueries) {
    for (const CTypeCase& c : kCTypeCases) {
      SCOPED_TRACE(std::string(query) + ", " + c.name);
      auto expected = [&](size_t row) { return c.text_form ? hex_text(stored[row]) : stored[row]; };
      auto open = [&](SQLULEN rowset) {
        SQLHSTMT s = stmt();
        EXPECT_EQ(SQLSetStmtAttr(s, SQL_ATTR_ROW_ARRAY_SIZE, reinterpret_cast<SQLPOINTER>(rowset), 0), SQL_SUCCESS);
        EXPECT_EQ(SQLExecDirect(s, sql(query), SQL_NTS), SQL_SUCCESS) << diag_of(SQL_HANDLE_STMT, s).message;
        if (c.described) {
          SQLCHAR name[64];
          SQLSMALLINT name_length = 0, type = 0, digits = 0, nullable = 0;
          SQLULEN size = 0;
          EXPECT_EQ(SQLDescribeCol(s, 1, name, sizeof name, &name_length, &type, &size, &digits, &nullable), SQL_SUCCESS);
          EXPECT_EQ(type, SQL_BLOB);
        }
        return s;
      };
      // Bound: every row in one rowset.
      SQLHSTMT s = open(3);
      std::vector<char> shapes(3 * kWidth);
      SQLLEN ind[3] = {0, 0, 0};
      SQLUSMALLINT status[3] = {0, 0, 0};
      ASSERT_EQ(SQLSetStmtAttr(s, SQL_ATTR_ROW_STATUS_PTR, status, 0), SQL_SUCCESS);
      ASSERT_EQ(SQLBindCol(s, 1, c.c_type, shapes.data(), kWidth, ind), SQL_SUCCESS);
      const SQLRETURN fetched = SQLFetch(s);
      EXPECT_EQ(fetched, c.failure ? SQL_SUCCESS_WITH_INFO : SQL_SUCCESS) << diag_of(SQL_HANDLE_STMT, s).message;
      if (c.failure) {
        EXPECT_EQ(diag_of(SQL_HANDLE_STMT, s).state, c.failure);
        EXPECT_EQ(status[0], SQL_ROW_ERROR);
        EXPECT_EQ(status[1], SQL_ROW_ERROR);
      }
      EXPECT_EQ(status[2], SQL_ROW_SUCCESS);
      EXPECT_EQ(ind[2], SQL_NULL_DATA);
      const SQLLEN stride = c.c_type == SQL_C_LONG ? 4 : kWidth;
      for (size_t row = 0; row < 2 && !c.failure; ++row) {
        ASSERT_EQ(ind[row], static_cast<SQLLEN>(expected(row).size())) << "row " << row + 1;
        EXPECT_EQ(std::string(shapes.data() + row * stride, ind[row]), expected(row)) << "row " << row + 1;
      }
      SQLFreeHandle(SQL_HANDLE_STMT, s);
      commit();
      // Through SQLGetData, whole.
      s = open(1);
      for (size_t row = 0; row < 3; ++row) {
        ASSERT_EQ(SQLFetch(s), SQL_SUCCESS) << diag_of(SQL_HANDLE_STMT, s).message;
        SQLLEN length = 0;
        const SQLRETURN got = SQLGetData(s, 1, c.c_type, shapes.data(), kWidth, &length);
        if (row == 2) {
          EXPECT_EQ(got, SQL_SUCCESS);
          EXPECT_EQ(length, SQL_NULL_DATA);
        } else if (c.failure) {
          EXPECT_EQ(got, SQL_ERROR);
          EXPECT_EQ(diag_of(SQL_HANDLE_STMT, s).state, c.failure);
        } else {
          ASSERT_EQ(got, SQL_SUCCESS) << diag_of(SQL_HANDLE_STMT, s).message;
          EXPECT_EQ(std::string(shapes.data(), length), expected(row)) << "row " << row + 1;
        }
      }
      SQLFreeHandle(SQL_HANDLE_STMT, s);
      commit();
    }
    // As characters in pieces, the text form.
    SCOPED_TRACE(query);
    SQLHSTMT s = stmt();
    ASSERT_EQ(SQLExecDirect(s, sql(query), SQL_NTS), SQL_SUCCESS);
    for (const std::string& value : {stored[0], stored[1]}) {
      ASSERT_EQ(SQLFetch(s), SQL_SUCCESS);
      EXPECT_EQ(read_in_pieces(s, SQL_C_CHAR), hex_text(value));
    }
    SQLFreeHandle(SQL_HANDLE_STMT, s);
    commit();
  }
}

// A column of a type of the database's own that is not spatial keeps coming as text: its
// binary form is not its text.
TEST_F(CliSpatial, AUserTypeThatIsNotSpatialComesAsText) {
  ok("CREATE TYPE PAIR AS (A INTEGER, B INTEGER)");
  ok("CREATE TABLE P (ID INTEGER, V PAIR, SHAPE DB2GSE.ST_Point)");
  ok("INSERT INTO P VALUES (1, ROW(1, 2), db2gse.srid(db2gse.st_point(), 7))");
  commit();
  for (const char* query : {"SELECT V, SHAPE FROM P", "SELECT V, SHAPE FROM P FOR UPDATE"}) {
    SCOPED_TRACE(query);
    SQLHSTMT s = stmt();
    ASSERT_EQ(SQLExecDirect(s, sql(query), SQL_NTS), SQL_SUCCESS) << diag_of(SQL_HANDLE_STMT, s).message;
    ASSERT_EQ(SQLFetch(s), SQL_SUCCESS) << diag_of(SQL_HANDLE_STMT, s).message;
    char text[64];
    SQLLEN ind = 0;
    ASSERT_EQ(SQLGetData(s, 1, SQL_C_CHAR, text, sizeof text, &ind), SQL_SUCCESS);
    EXPECT_EQ(std::string(text), "(1,2)");
    SQLFreeHandle(SQL_HANDLE_STMT, s);
    commit();
  }
}

// A prepared query whose column turns from a type read as text into a spatial type and back is
// read by its new description each time: its rows change form with it.
TEST_F(CliSpatial, AColumnThatBecomesSpatialOrStopsBeingSoIsReadInItsNewForm) {
  const std::vector<std::string> stored = stored_bytes();
  ASSERT_EQ(stored.size(), 3u);
  // An XML column holding the text form, then a spatial one, then the XML again.
  const char* const types[] = {"xml", "db2gse.st_point", "xml"};
  auto make_column = [&](const std::string& type) {
    const std::string value = type == "xml" ? "CAST(CAST(t.shape AS text) AS xml)" : "t.shape";
    native("ALTER TABLE w DROP COLUMN IF EXISTS shape; ALTER TABLE w ADD COLUMN shape " + type +
           "; UPDATE w SET shape = (SELECT " + value + " FROM t WHERE t.id = w.id)");
  };
  for (const char* query : {"SELECT SHAPE, ID FROM W ORDER BY ID", "SELECT SHAPE, ID FROM W WHERE ID > 0 FOR UPDATE"}) {
    SCOPED_TRACE(query);
    native("CREATE TABLE w (id INTEGER); INSERT INTO w VALUES (1)");
    make_column(types[0]);
    SQLHSTMT s = stmt();
    ASSERT_EQ(SQLPrepare(s, sql(query), SQL_NTS), SQL_SUCCESS) << diag_of(SQL_HANDLE_STMT, s).message;
    std::vector<char> value(4096);
    SQLLEN ind = 0;
    for (int round = 0; round < 3; ++round) {
      SCOPED_TRACE(types[round]);
      if (round > 0) make_column(types[round]);
      // As bytes the text's own or the stored bytes; as characters the same text each time.
      for (const SQLSMALLINT c_type : {SQL_C_BINARY, SQL_C_CHAR}) {
        ASSERT_EQ(SQLExecute(s), SQL_SUCCESS) << diag_of(SQL_HANDLE_STMT, s).message;
        ASSERT_EQ(SQLBindCol(s, 1, c_type, value.data(), static_cast<SQLLEN>(value.size()), &ind), SQL_SUCCESS);
        ASSERT_EQ(SQLFetch(s), SQL_SUCCESS) << diag_of(SQL_HANDLE_STMT, s).message;
        const std::string expected = c_type == SQL_C_BINARY && round == 1 ? stored[0] : hex_text(stored[0]);
        ASSERT_EQ(ind, static_cast<SQLLEN>(expected.size()));
        EXPECT_EQ(std::string(value.data(), ind), expected);
        EXPECT_EQ(SQLFetch(s), SQL_NO_DATA);
        ASSERT_EQ(SQLFreeStmt(s, SQL_CLOSE), SQL_SUCCESS);
        commit();
      }
    }
    SQLFreeHandle(SQL_HANDLE_STMT, s);
    native("DROP TABLE w");
  }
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
