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
