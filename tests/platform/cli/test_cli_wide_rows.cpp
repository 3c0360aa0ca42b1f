// Wide rows (kilobytes each) stream in large FETCHes read a row at a time: the caller's other
// statements and closes between rowsets, and a failure the query raises inside a FETCH.
#include <functional>
#include <string>
#include <vector>

#include "platform/cli/cli_fixture.h"

using namespace clitest;

namespace {

constexpr int kWidth = 8000;  // bytes of each row's text
constexpr int kFailAt = 150;  // the query's division by zero

// 400 rows of an id and kWidth letters of its own; the row kFailAt fails the query.
std::string wide_query() {
  return "SELECT g, repeat(chr(65 + g % 26), " + std::to_string(kWidth) +
         ") FROM generate_series(1, 400) g WHERE 100000 / (" + std::to_string(kFailAt) + " - g) <> 0";
}

// Reads rowsets of ids and texts, checking that ids come in order and every text is whole.
struct WideReader {
  static constexpr SQLULEN kRowset = 10;
  SQLHSTMT s;
  std::vector<SQLINTEGER> ids = std::vector<SQLINTEGER>(kRowset);
  std::vector<char> texts = std::vector<char>(kRowset * (kWidth + 1));
  std::vector<SQLLEN> lengths = std::vector<SQLLEN>(kRowset);
  SQLULEN fetched = 0;
  int next = 1;

  explicit WideReader(SQLHSTMT handle) : s(handle) {
    SQLSetStmtAttr(s, SQL_ATTR_ROW_ARRAY_SIZE, reinterpret_cast<SQLPOINTER>(kRowset), 0);
    SQLSetStmtAttr(s, SQL_ATTR_ROWS_FETCHED_PTR, &fetched, 0);
  }
  SQLRETURN open() {
    next = 1;
    SQLRETURN rc = SQLExecDirect(s, sql(wide_query()), SQL_NTS);
    SQLBindCol(s, 1, SQL_C_LONG, ids.data(), 0, nullptr);
    SQLBindCol(s, 2, SQL_C_CHAR, texts.data(), kWidth + 1, lengths.data());
    return rc;
  }
  // One rowset: its return code; SQL_ERROR too when a row is out of order or not whole.
  SQLRETURN fetch() {
    SQLRETURN rc = SQLFetch(s);
    if (rc != SQL_SUCCESS) return rc;
    for (SQLULEN r = 0; r < fetched; ++r) {
      const char* text = &texts[r * (kWidth + 1)];
      if (ids[r] != next || lengths[r] != kWidth || text[0] != 65 + next % 26 || text[kWidth - 1] != text[0])
        return SQL_ERROR;
      ++next;
    }
    return rc;
  }
};

}  // namespace

class WideRows : public CliTest {};

TEST_F(WideRows, EveryRowBeforeAFailureInsideAFetchComesWhateverRunsBetweenRowsets) {
  ok("CREATE TABLE other (n INTEGER)");
  commit();
  struct Case {
    const char* name;
    std::function<void(WideReader&)> between;  // after the fourth rowset
  };
  const Case cases[] = {
      {"read straight on", [](WideReader&) {}},
      {"another statement reads the FETCHes in flight", [&](WideReader&) { ok("INSERT INTO other VALUES (1)"); }},
      {"closed and opened again",
       [&](WideReader& r) {
         ASSERT_EQ(SQLCloseCursor(r.s), SQL_SUCCESS);
         ok("INSERT INTO other VALUES (1)");
         ASSERT_EQ(r.open(), SQL_SUCCESS);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ok("INSERT INTO other VALUES (-1)");  // uncommitted work that the failure must not undo
    WideReader r(stmt());
    ASSERT_EQ(r.open(), SQL_SUCCESS);
    for (int k = 0; k < 4; ++k) ASSERT_EQ(r.fetch(), SQL_SUCCESS) << k;
    c.between(r);
    SQLRETURN rc;
    while ((rc = r.fetch()) == SQL_SUCCESS) {
    }
    EXPECT_EQ(r.next, kFailAt) << "every row before the failing one, whole and in order";
    EXPECT_EQ(rc, SQL_ERROR);
    Diag d = diag_of(SQL_HANDLE_STMT, r.s);
    EXPECT_EQ(d.state, "22012") << d.message;
    EXPECT_EQ(SQLFetch(r.s), SQL_ERROR) << "the result is closed";
    EXPECT_EQ(diag_of(SQL_HANDLE_STMT, r.s).state, "24000");
    SQLFreeHandle(SQL_HANDLE_STMT, r.s);
    EXPECT_EQ(value("SELECT count(*) FROM other WHERE n < 0"), 1) << "the failure undid the FETCH alone";
    ok("DELETE FROM other");
    commit();
  }
}

// Under SQL_ATTR_GETDATA_HELD each row's bytes stay where SQLGetData gave them while held: through
// the fetches of later rows, the cursor's close and the statement's drop, whether the rows came
// in binary form (the bytes in the row's result) or as text (a copy of their own); until released.
TEST_F(WideRows, HeldValuesStayValidThroughLaterFetchesAndTheStatementsDropUntilReleased) {
  constexpr int kRows = 300, kBytes = 8000;
  struct Case {
    const char* name;
    const char* extra;  // a column of a type decoded only as text makes the rows come as text
  };
  const Case cases[] = {{"rows in binary form", ""}, {"rows as text", ", '1 day'::interval"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SQLHSTMT s = stmt();
    ASSERT_EQ(SQLSetStmtAttr(s, SQL_ATTR_GETDATA_HELD, reinterpret_cast<SQLPOINTER>(1), 0), SQL_SUCCESS);
    const std::string query = "SELECT g, decode(repeat(lpad(to_hex(g % 256), 2, '0'), " + std::to_string(kBytes) +
                              "), 'hex'), NULL::bytea" + c.extra + " FROM generate_series(1, " +
                              std::to_string(kRows) + ") g";
    ASSERT_EQ(SQLExecDirect(s, sql(query), SQL_NTS), SQL_SUCCESS);
    std::vector<SQL_HELD_VALUE> held;
    while (SQLFetch(s) == SQL_SUCCESS) {
      SQLINTEGER id = 0;
      ASSERT_EQ(SQLGetData(s, 1, SQL_C_LONG, &id, 0, nullptr), SQL_SUCCESS) << "other C types read as ever";
      ASSERT_EQ(id, static_cast<SQLINTEGER>(held.size() + 1));
      SQL_HELD_VALUE v{};
      SQLLEN length = 0;
      ASSERT_EQ(SQLGetData(s, 2, SQL_C_BINARY, &v, sizeof v, &length), SQL_SUCCESS);
      ASSERT_EQ(length, kBytes);
      ASSERT_EQ(v.length, kBytes);
      ASSERT_NE(v.hold, nullptr);
      held.push_back(v);
      if (id != 1) continue;
      // A NULL, a number and a short buffer as SQL_C_BINARY.
      SQL_HELD_VALUE none{nullptr, 1, &none};
      SQLLEN indicator = 0;
      EXPECT_EQ(SQLGetData(s, 3, SQL_C_BINARY, &none, sizeof none, &indicator), SQL_SUCCESS);
      EXPECT_EQ(indicator, SQL_NULL_DATA);
      EXPECT_EQ(none.hold, nullptr);
      EXPECT_EQ(SQLGetData(s, 1, SQL_C_BINARY, &none, sizeof none, &indicator), SQL_ERROR);
      EXPECT_EQ(diag_of(SQL_HANDLE_STMT, s).state, "07006");
      EXPECT_EQ(SQLGetData(s, 2, SQL_C_BINARY, &none, sizeof none - 1, &indicator), SQL_ERROR);
      EXPECT_EQ(diag_of(SQL_HANDLE_STMT, s).state, "HY090");
    }
    ASSERT_EQ(held.size(), static_cast<size_t>(kRows));
    ASSERT_EQ(SQLCloseCursor(s), SQL_SUCCESS);
    SQLFreeHandle(SQL_HANDLE_STMT, s);
    ok("SELECT repeat('x', 100000) FROM generate_series(1, 50)");  // memory freed would be reused
    for (size_t row = 0; row < held.size(); ++row) {
      const auto expected = static_cast<unsigned char>((row + 1) % 256);
      size_t wrong = 0;
      for (SQLLEN k = 0; k < held[row].length; ++k) wrong += held[row].data[k] != expected;
      ASSERT_EQ(wrong, 0u) << "row " << row + 1;
    }
    for (SQL_HELD_VALUE& v : held) EXPECT_EQ(SQLReleaseHeldValue(v.hold), SQL_SUCCESS);
    EXPECT_EQ(SQLReleaseHeldValue(nullptr), SQL_SUCCESS);
  }
}
