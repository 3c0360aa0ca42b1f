// A prepared query executed again and again with new parameters, as a window query is: each
// execution's first FETCH is sized by the rows of the executions before it, so results of every
// size, results still open, commits, failures and a changed table must all read right.
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "platform/cli/cli_fixture.h"

using namespace clitest;

class Reexecute : public CliTest {
 protected:
  SQLHSTMT window = nullptr;
  SQLINTEGER from = 0, to = 0;

  void SetUp() override {
    CliTest::SetUp();
    ok("CREATE TABLE w (id INTEGER, name VARCHAR(40))");
    ok("INSERT INTO w SELECT g, 'row ' || g FROM generate_series(1, 30000) g");
    commit();
    window = prepared();
  }
  void TearDown() override {
    if (window) SQLFreeHandle(SQL_HANDLE_STMT, window);
    CliTest::TearDown();
  }

  SQLHSTMT prepared() {
    SQLHSTMT s = stmt();
    EXPECT_EQ(SQLPrepare(s, sql("SELECT id, name FROM w WHERE id BETWEEN ? AND ? ORDER BY id"), SQL_NTS), SQL_SUCCESS);
    SQLBindParameter(s, 1, SQL_PARAM_INPUT, SQL_C_LONG, SQL_INTEGER, 0, 0, &from, 0, nullptr);
    SQLBindParameter(s, 2, SQL_PARAM_INPUT, SQL_C_LONG, SQL_INTEGER, 0, 0, &to, 0, nullptr);
    return s;
  }

  // Executes the window [lo, hi] on s and reads up to limit rows (all when negative),
  // checking each; answers the rows read.
  int read(SQLHSTMT s, int lo, int hi, int limit = -1) {
    from = lo;
    to = hi;
    SQLRETURN rc = SQLExecute(s);
    EXPECT_EQ(rc, SQL_SUCCESS) << diag_of(SQL_HANDLE_STMT, s).message;
    if (rc != SQL_SUCCESS) return -1;
    return read_on(s, lo, limit);
  }
  int read_on(SQLHSTMT s, int first, int limit = -1) {
    SQLINTEGER id = 0;
    char name[41];
    SQLBindCol(s, 1, SQL_C_LONG, &id, 0, nullptr);
    SQLBindCol(s, 2, SQL_C_CHAR, name, sizeof name, nullptr);
    int n = 0;
    SQLRETURN rc;
    while ((limit < 0 || n < limit) && (rc = SQLFetch(s)) == SQL_SUCCESS) {
      EXPECT_EQ(id, first + n);
      EXPECT_EQ(std::string(name), "row " + std::to_string(first + n));
      ++n;
    }
    if (limit < 0) {
      EXPECT_EQ(rc, SQL_NO_DATA) << diag_of(SQL_HANDLE_STMT, s).message;
    }
    return n;
  }
};

TEST_F(Reexecute, ResultsOfEverySizeReadWhole) {
  // Small after large and large after small: the first FETCH learnt from one size must not
  // cut the next result short or read past it, at a FETCH's edge or beside it.
  struct Case {
    int lo, hi;
  };
  const Case cases[] = {{1, 0},         {1, 1},         {100, 199},   {1, 30000},  {5, 5},
                        {1, 0},         {2, 20001},     {3, 70},      {1, 30000},  {29990, 40000}};
  for (const Case& c : cases) {
    const int expected = c.hi < c.lo ? 0 : std::min(c.hi, 30000) - c.lo + 1;
    EXPECT_EQ(read(window, c.lo, c.hi), expected) << c.lo << ".." << c.hi;
    ASSERT_EQ(SQLCloseCursor(window), SQL_SUCCESS);
  }
  // In autocommit, as a layer stream reads its windows.
  commit();
  ASSERT_EQ(SQLSetConnectAttr(hdbc, SQL_ATTR_AUTOCOMMIT, reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_ON), 0), SQL_SUCCESS);
  for (const Case& c : cases) {
    const int expected = c.hi < c.lo ? 0 : std::min(c.hi, 30000) - c.lo + 1;
    EXPECT_EQ(read(window, c.lo, c.hi), expected) << c.lo << ".." << c.hi;
    ASSERT_EQ(SQLCloseCursor(window), SQL_SUCCESS);
  }
}

TEST_F(Reexecute, AnOpenResultKeepsItsRowsWhileTheStatementRunsAgainElsewhere) {
  EXPECT_EQ(read(window, 1, 30000, 10), 10);
  // The same handle refuses a new execution while its result is open...
  EXPECT_EQ(SQLExecute(window), SQL_ERROR);
  EXPECT_EQ(diag_of(SQL_HANDLE_STMT, window).state, "24000");
  // ...another handle of the same text runs beside it, over a commit, with other parameters.
  SQLHSTMT other = prepared();
  EXPECT_EQ(read(other, 500, 520), 21);
  commit();
  EXPECT_EQ(read_on(window, 11), 30000 - 10);  // the first result goes on where it stopped
  ASSERT_EQ(SQLCloseCursor(window), SQL_SUCCESS);
  ASSERT_EQ(SQLCloseCursor(other), SQL_SUCCESS);
  EXPECT_EQ(read(window, 7, 9), 3);
  SQLFreeHandle(SQL_HANDLE_STMT, other);
}

TEST_F(Reexecute, AfterAFailureInTheTransactionAndAfterARollback) {
  EXPECT_EQ(read(window, 1, 5000), 5000);
  ASSERT_EQ(SQLCloseCursor(window), SQL_SUCCESS);
  ok("INSERT INTO w VALUES (30001, 'row 30001')");
  Diag d;
  EXPECT_EQ(run("INSERT INTO w VALUES (1, 'row 1', 'one too many')", &d), SQL_ERROR);
  // The failure undid itself alone: the insert before it and the statement stay.
  EXPECT_EQ(read(window, 29999, 40000), 3);
  ASSERT_EQ(SQLCloseCursor(window), SQL_SUCCESS);
  // A rollback closes an open result; the statement runs again after it.
  EXPECT_EQ(read(window, 1, 30000, 3), 3);
  ASSERT_EQ(SQLEndTran(SQL_HANDLE_DBC, hdbc, SQL_ROLLBACK), SQL_SUCCESS);
  EXPECT_EQ(SQLFetch(window), SQL_ERROR);
  EXPECT_EQ(read(window, 29999, 40000), 2);
}

TEST_F(Reexecute, AfterTheTableChanged) {
  EXPECT_EQ(read(window, 1, 30000), 30000);
  ASSERT_EQ(SQLCloseCursor(window), SQL_SUCCESS);
  // A new column of long values and far fewer rows: the statement's rows stay as they were.
  ok("ALTER TABLE w ADD COLUMN note VARCHAR(2000) DEFAULT '" + std::string(1500, 'x') + "'");
  ok("DELETE FROM w WHERE id > 100");
  commit();
  EXPECT_EQ(read(window, 1, 30000), 100);
  ASSERT_EQ(SQLCloseCursor(window), SQL_SUCCESS);
  // A column the statement reads changes its type: the server re-plans, or refuses clearly.
  ok("ALTER TABLE w ALTER COLUMN id TYPE BIGINT");
  commit();
  from = 1;
  to = 50;
  SQLRETURN rc = SQLExecute(window);
  if (rc == SQL_SUCCESS) {
    EXPECT_EQ(read_on(window, 1), 50);
    SQLCloseCursor(window);
  } else {
    EXPECT_EQ(rc, SQL_ERROR);
    EXPECT_FALSE(diag_of(SQL_HANDLE_STMT, window).state.empty());
  }
  // A type the rows no longer come in binary for: the cursor opens again for the new form.
  ok("ALTER TABLE w ALTER COLUMN name TYPE JSON USING to_json(name)");
  commit();
  from = 3;
  to = 4;
  ASSERT_EQ(SQLExecute(window), SQL_SUCCESS) << diag_of(SQL_HANDLE_STMT, window).message;
  long long id = 0;
  char name[41];
  SQLBindCol(window, 1, SQL_C_SBIGINT, &id, 0, nullptr);
  SQLBindCol(window, 2, SQL_C_CHAR, name, sizeof name, nullptr);
  for (int expected : {3, 4}) {
    ASSERT_EQ(SQLFetch(window), SQL_SUCCESS);
    EXPECT_EQ(id, expected);
    EXPECT_EQ(std::string(name), "\"row " + std::to_string(expected) + "\"");
  }
  EXPECT_EQ(SQLFetch(window), SQL_NO_DATA);
  SQLCloseCursor(window);
  // The table dropped and made anew: a clear failure or the new rows, never the old ones.
  ok("DROP TABLE w");
  ok("CREATE TABLE w (id INTEGER, name VARCHAR(40))");
  ok("INSERT INTO w VALUES (1, 'row 1'), (2, 'row 2')");
  commit();
  from = 1;
  to = 30000;
  rc = SQLExecute(window);
  if (rc == SQL_SUCCESS) {
    EXPECT_EQ(read_on(window, 1), 2);
  } else {
    EXPECT_EQ(rc, SQL_ERROR);
    EXPECT_FALSE(diag_of(SQL_HANDLE_STMT, window).state.empty());
  }
}

// The call of SQL_ATTR_AFTER_SEND comes once, while the statement is at the server, for that
// execution alone; the outcome is the execution's own, a failing one's too; an execution that
// sends nothing makes no call and still uses it up. The statement waits at the server for an
// advisory lock that another session holds, and the call lets it go: the call finds the
// statement waiting there, and a call that came only with the answer would never come.
TEST_F(Reexecute, TheAfterSendCallComesOnceWhileTheStatementIsAtTheServer) {
  const std::string key = std::to_string(0x52450000 + getpid() % 0x10000);
  const std::string password = env("GVB_ADMIN_PASSWORD"), user = env("GVB_ADMIN_USER");
  const char* keys[] = {"dbname", "user", "password", nullptr};
  const char* values[] = {"postgres", user.c_str(), password.c_str(), nullptr};
  PGconn* gate = PQconnectdbParams(keys, values, 0);
  ASSERT_EQ(PQstatus(gate), CONNECTION_OK) << PQerrorMessage(gate);
  auto gate_value = [gate](const std::string& text) {
    PGresult* r = PQexec(gate, text.c_str());
    const std::string v = PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) == 1 ? PQgetvalue(r, 0, 0) : "";
    PQclear(r);
    return v;
  };
  ASSERT_EQ(gate_value("SELECT pg_advisory_lock(" + key + ") IS NULL"), "f");
  struct Seen {
    int calls = 0;
    bool waited_at_server = false;
    std::function<bool()> let_go;
    static void call(void* context) {
      auto* seen = static_cast<Seen*>(context);
      if (seen->calls++ == 0) seen->waited_at_server = seen->let_go();
    }
  } seen;
  // The first call waits until the statement waits for the lock (its session's lock not granted),
  // then lets the lock go.
  seen.let_go = [&] {
    const std::string waiting = "SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND NOT granted AND "
                                "objid = " + key + " AND pid <> pg_backend_pid()";
    bool waits = false;
    for (int i = 0; i < 6000 && !(waits = gate_value(waiting) == "1"); ++i) usleep(10000);  // a safety net
    return gate_value("SELECT pg_advisory_unlock(" + key + ")") == "t" && waits;
  };
  SQL_AFTER_SEND after{Seen::call, &seen};
  SQLHSTMT slow = stmt();
  ok("SET lock_timeout = '60s'");  // a safety net: a call that never comes ends the wait
  ASSERT_EQ(SQLPrepare(slow, sql("SELECT id FROM w WHERE id BETWEEN ? AND ? AND pg_advisory_xact_lock_shared(" + key +
                                 ") IS NOT NULL"),
                       SQL_NTS),
            SQL_SUCCESS);
  SQLBindParameter(slow, 1, SQL_PARAM_INPUT, SQL_C_LONG, SQL_INTEGER, 0, 0, &from, 0, nullptr);
  SQLBindParameter(slow, 2, SQL_PARAM_INPUT, SQL_C_LONG, SQL_INTEGER, 0, 0, &to, 0, nullptr);
  from = 1, to = 1;
  ASSERT_EQ(SQLSetStmtAttr(slow, SQL_ATTR_AFTER_SEND, &after, 0), SQL_SUCCESS);
  EXPECT_EQ(SQLExecute(slow), SQL_SUCCESS) << diag_of(SQL_HANDLE_STMT, slow).message;
  EXPECT_EQ(seen.calls, 1);
  EXPECT_TRUE(seen.waited_at_server) << "called while the statement waited at the server";
  PQfinish(gate);
  SQLINTEGER id = 0;
  SQLBindCol(slow, 1, SQL_C_LONG, &id, 0, nullptr);
  EXPECT_EQ(SQLFetch(slow), SQL_SUCCESS);
  EXPECT_EQ(id, 1);
  ASSERT_EQ(SQLCloseCursor(slow), SQL_SUCCESS);
  ASSERT_EQ(SQLExecute(slow), SQL_SUCCESS);
  EXPECT_EQ(seen.calls, 1) << "for one execution";
  ASSERT_EQ(SQLCloseCursor(slow), SQL_SUCCESS);

  // A failing statement went to the server: the call comes, the failure is its own.
  SQLHSTMT failing = stmt();
  ASSERT_EQ(SQLPrepare(failing, sql("SELECT 1 / (id - 1) FROM w WHERE id BETWEEN ? AND ?"), SQL_NTS), SQL_SUCCESS);
  SQLBindParameter(failing, 1, SQL_PARAM_INPUT, SQL_C_LONG, SQL_INTEGER, 0, 0, &from, 0, nullptr);
  SQLBindParameter(failing, 2, SQL_PARAM_INPUT, SQL_C_LONG, SQL_INTEGER, 0, 0, &to, 0, nullptr);
  ASSERT_EQ(SQLSetStmtAttr(failing, SQL_ATTR_AFTER_SEND, &after, 0), SQL_SUCCESS);
  EXPECT_EQ(SQLExecute(failing), SQL_ERROR);
  EXPECT_EQ(diag_of(SQL_HANDLE_STMT, failing).state, "22012");
  EXPECT_EQ(seen.calls, 2);
  EXPECT_EQ(read(window, 7, 9), 3) << "the transaction goes on";

  // An execution refused before anything is sent: no call, and the next execution has none.
  ASSERT_EQ(SQLSetStmtAttr(window, SQL_ATTR_AFTER_SEND, &after, 0), SQL_SUCCESS);
  EXPECT_EQ(SQLExecute(window), SQL_ERROR) << "its result is still open";
  ASSERT_EQ(SQLCloseCursor(window), SQL_SUCCESS);
  EXPECT_EQ(read(window, 7, 9), 3);
  EXPECT_EQ(seen.calls, 2);
  SQLFreeHandle(SQL_HANDLE_STMT, failing);
  SQLFreeHandle(SQL_HANDLE_STMT, slow);
}
