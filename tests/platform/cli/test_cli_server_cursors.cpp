// Query cursors opened on the server from the statement's prepared plan (the CLI's server
// side), their rows sent from the cursor straight onto the wire, the DECLARE they fall back to
// where a database lacks it, and what the server side refuses.
#include <libpq-fe.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/cli/cli_fixture.h"

namespace {

using clitest::CliTest;
using clitest::diag_of;
using clitest::env;
using clitest::sql;

class ServerCursors : public CliTest {
 protected:
  // Reads `count` rows of the window query (rows from..30) and returns the ids read.
  static std::vector<int> read(SQLHSTMT s, int count) {
    std::vector<int> ids;
    int id = 0;
    SQLBindCol(s, 1, SQL_C_LONG, &id, 0, nullptr);
    while (count-- > 0 && SQLFetch(s) == SQL_SUCCESS) ids.push_back(id);
    return ids;
  }

  // A query read across a COMMIT and a re-execution, with the prepared statements the server
  // holds for it afterwards (by their suffix).
  void read_across_commit(SQLHDBC connection, const std::string& table, std::string& statements) {
    SQLHSTMT s = nullptr;
    ASSERT_EQ(SQLAllocHandle(SQL_HANDLE_STMT, connection, &s), SQL_SUCCESS);
    int from = 28;
    ASSERT_EQ(SQLPrepare(s, sql("SELECT id FROM " + table + " WHERE id >= ? ORDER BY id"), SQL_NTS), SQL_SUCCESS);
    SQLBindParameter(s, 1, SQL_PARAM_INPUT, SQL_C_LONG, SQL_INTEGER, 0, 0, &from, 0, nullptr);
    ASSERT_EQ(SQLExecute(s), SQL_SUCCESS) << diag_of(SQL_HANDLE_STMT, s).message;
    EXPECT_EQ(read(s, 1), std::vector<int>{28});
    ASSERT_EQ(SQLEndTran(SQL_HANDLE_DBC, connection, SQL_COMMIT), SQL_SUCCESS);
    EXPECT_EQ(read(s, 5), (std::vector<int>{29, 30}));  // the cursor held over the commit
    SQLCloseCursor(s);
    from = 30;
    ASSERT_EQ(SQLExecute(s), SQL_SUCCESS) << diag_of(SQL_HANDLE_STMT, s).message;
    EXPECT_EQ(read(s, 5), std::vector<int>{30});
    SQLCloseCursor(s);
    SQLHSTMT list = nullptr;
    ASSERT_EQ(SQLAllocHandle(SQL_HANDLE_STMT, connection, &list), SQL_SUCCESS);
    ASSERT_EQ(SQLExecDirect(list,
                            sql("SELECT string_agg(DISTINCT right(name, 2), ',') FROM pg_prepared_statements "
                                "WHERE name LIKE 'gvb\\_s%\\__'"),
                            SQL_NTS),
              SQL_SUCCESS);
    char names[64] = {0};
    SQLLEN indicator = 0;
    SQLBindCol(list, 1, SQL_C_CHAR, names, sizeof names, &indicator);
    SQLFetch(list);
    statements = indicator == SQL_NULL_DATA ? "" : names;
    SQLFreeHandle(SQL_HANDLE_STMT, list);
    SQLFreeHandle(SQL_HANDLE_STMT, s);
  }
};

TEST_F(ServerCursors, AQueryOpensFromItsPreparedPlanAndHoldsOverCommit) {
  ok("CREATE TABLE w (id INTEGER)");
  ok("INSERT INTO w SELECT * FROM generate_series(1, 30)");
  commit();
  std::string statements;
  read_across_commit(hdbc, "w", statements);
  EXPECT_EQ(statements, "_o");  // no DECLARE was prepared
}

TEST_F(ServerCursors, ALongResultStreamsFromTheCursorOntoTheWireAcrossACommit) {
  ok("CREATE TABLE big (id INTEGER, name VARCHAR(40))");
  ok("INSERT INTO big SELECT g, lpad(g::text, 30, 'x') FROM generate_series(1, 20000) g");
  commit();
  struct Case {
    const char* query;
    const char* rows_statement;  // the server side's FETCH it reads through
  };
  const Case cases[] = {
      {"SELECT id, name FROM big ORDER BY id", "gvb_rows2"},  // rows in binary
      // An interval column has no binary reading here: the rows come as text.
      {"SELECT id, name, interval '1 second' * id FROM big ORDER BY id", "gvb_rows3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    SQLHSTMT s = stmt();
    ASSERT_EQ(SQLExecDirect(s, sql(c.query), SQL_NTS), SQL_SUCCESS) << diag_of(SQL_HANDLE_STMT, s).message;
    int id = 0;
    char name[41] = {0};
    SQLLEN name_length = 0;
    SQLBindCol(s, 1, SQL_C_LONG, &id, 0, nullptr);
    SQLBindCol(s, 2, SQL_C_CHAR, name, sizeof name, &name_length);
    int expected = 1, wrong = 0;
    auto check = [&] {
      std::string want = std::to_string(expected);
      want.insert(0, 30 - want.size(), 'x');
      if (id != expected || want != name) ++wrong;
      ++expected;
    };
    ASSERT_EQ(SQLFetch(s), SQL_SUCCESS);
    check();
    ASSERT_EQ(SQLEndTran(SQL_HANDLE_DBC, hdbc, SQL_COMMIT), SQL_SUCCESS);  // the rest come from the held cursor
    SQLRETURN rc;
    while ((rc = SQLFetch(s)) == SQL_SUCCESS) check();
    EXPECT_EQ(rc, SQL_NO_DATA) << diag_of(SQL_HANDLE_STMT, s).message;
    EXPECT_EQ(expected, 20001);
    EXPECT_EQ(wrong, 0);
    SQLCloseCursor(s);
    // The FETCHes after the first went through the server side's rows statement.
    ASSERT_EQ(SQLExecDirect(s, sql(std::string("SELECT count(*) FROM pg_prepared_statements WHERE name = '") +
                                   c.rows_statement + "'"),
                            SQL_NTS),
              SQL_SUCCESS);
    SQLBindCol(s, 1, SQL_C_LONG, &id, 0, nullptr);
    ASSERT_EQ(SQLFetch(s), SQL_SUCCESS);
    EXPECT_EQ(id, 1);
  }
}

TEST_F(ServerCursors, ARowsStatementStaysPreparedWhenTheFetchAfterItsPrepareFails) {
  ok("CREATE TABLE n (id INTEGER)");
  ok("INSERT INTO n SELECT * FROM generate_series(1, 20000)");
  commit();
  SQLHSTMT s = stmt();
  // Seven columns: no other statement of the connection reads that many, so the first FETCH
  // after the opening's rows prepares the rows statement in its own round trip (no ORDER BY:
  // the failing row is computed when it is read).
  ASSERT_EQ(SQLPrepare(s, sql("SELECT id, id, id, id, id, id, 10 / (3000 - id) FROM n WHERE id <= ?"),
                       SQL_NTS),
            SQL_SUCCESS);
  int last = 0;
  SQLBindParameter(s, 1, SQL_PARAM_INPUT, SQL_C_LONG, SQL_INTEGER, 0, 0, &last, 0, nullptr);
  struct Case {
    int last;
    const char* state;  // of the fetch that ends the read
    int rows;
  };
  const Case cases[] = {
      {20000, "22012", 2999},  // the rows statement's first FETCH fails at row 3000
      {2999, "", 2999},        // the next execution reads on through the same rows statement
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.last);
    last = c.last;
    ASSERT_EQ(SQLExecute(s), SQL_SUCCESS) << diag_of(SQL_HANDLE_STMT, s).message;
    int rows = 0;
    SQLRETURN rc;
    while ((rc = SQLFetch(s)) == SQL_SUCCESS) ++rows;
    if (*c.state) {
      EXPECT_EQ(rc, SQL_ERROR);
      EXPECT_EQ(diag_of(SQL_HANDLE_STMT, s).state, c.state) << diag_of(SQL_HANDLE_STMT, s).message;
      EXPECT_LE(rows, c.rows);
    } else {
      EXPECT_EQ(rc, SQL_NO_DATA) << diag_of(SQL_HANDLE_STMT, s).message;
      EXPECT_EQ(rows, c.rows);
    }
    SQLCloseCursor(s);
  }
}

TEST_F(ServerCursors, AQueryWithMoreParametersThanACallTakesIsDeclared) {
  ok("CREATE TABLE w (id INTEGER)");
  ok("INSERT INTO w SELECT * FROM generate_series(1, 200)");
  commit();
  for (int count : {97, 98, 150}) {
    SCOPED_TRACE(count);
    std::string list;
    for (int i = 0; i < count; ++i) list += i ? ", ?" : "?";
    SQLHSTMT s = stmt();
    ASSERT_EQ(SQLPrepare(s, sql("SELECT id FROM w WHERE id IN (" + list + ") ORDER BY id"), SQL_NTS), SQL_SUCCESS);
    std::vector<int> ids(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
      ids[static_cast<size_t>(i)] = 2 * i + 1;
      SQLBindParameter(s, static_cast<SQLUSMALLINT>(i + 1), SQL_PARAM_INPUT, SQL_C_LONG, SQL_INTEGER, 0, 0,
                       &ids[static_cast<size_t>(i)], 0, nullptr);
    }
    ASSERT_EQ(SQLExecute(s), SQL_SUCCESS) << diag_of(SQL_HANDLE_STMT, s).message;
    const std::vector<int> got = read(s, 1000);
    const int expected = std::min(count, 100);  // odd ids up to 199
    ASSERT_EQ(static_cast<int>(got.size()), expected);
    EXPECT_EQ(got.back(), 2 * expected - 1);
    SQLFreeHandle(SQL_HANDLE_STMT, s);
  }
}

TEST_F(ServerCursors, ADatabaseWithoutTheServerSideGetsDeclaredCursors) {
  const std::string database = "cli_plain_" + std::to_string(getpid());
  run("DROP DATABASE IF EXISTS " + database);
  ASSERT_EQ(SQLSetConnectAttr(hdbc, SQL_ATTR_AUTOCOMMIT, reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_ON), 0),
            SQL_SUCCESS);
  ok("CREATE DATABASE " + database + " TEMPLATE template0");  // none of our schemas
  SQLHDBC plain = nullptr;
  SQLAllocHandle(SQL_HANDLE_DBC, henv, &plain);
  ASSERT_EQ(SQLConnect(plain, sql(database), SQL_NTS, sql(env("GVB_ADMIN_USER")), SQL_NTS,
                       sql(env("GVB_ADMIN_PASSWORD")), SQL_NTS),
            SQL_SUCCESS)
      << diag_of(SQL_HANDLE_DBC, plain).message;
  SQLSetConnectAttr(plain, SQL_ATTR_AUTOCOMMIT, reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_OFF), 0);
  SQLHSTMT setup = nullptr;
  SQLAllocHandle(SQL_HANDLE_STMT, plain, &setup);
  ASSERT_EQ(SQLExecDirect(setup, sql("CREATE TABLE w AS SELECT * FROM generate_series(1, 30) AS id"), SQL_NTS),
            SQL_SUCCESS);
  SQLFreeHandle(SQL_HANDLE_STMT, setup);
  ASSERT_EQ(SQLEndTran(SQL_HANDLE_DBC, plain, SQL_COMMIT), SQL_SUCCESS);
  std::string statements;
  read_across_commit(plain, "w", statements);
  EXPECT_EQ(statements, "_c");
  SQLDisconnect(plain);
  SQLFreeHandle(SQL_HANDLE_DBC, plain);
  ok("DROP DATABASE " + database);
}

// The server side called directly, as the administrator over libpq.
class ServerSide : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(env("PGHOST").empty()) << "run through the test command";
    const std::string user = env("GVB_ADMIN_USER"), password = env("GVB_ADMIN_PASSWORD");
    const char* keys[] = {"dbname", "user", "password", nullptr};
    const char* values[] = {"postgres", user.c_str(), password.c_str(), nullptr};
    pg = PQconnectdbParams(keys, values, 0);
    ASSERT_EQ(PQstatus(pg), CONNECTION_OK) << PQerrorMessage(pg);
  }
  void TearDown() override { PQfinish(pg); }
  // Runs a statement: its SQLSTATE, empty when it succeeded.
  std::string exec(const std::string& text) {
    PGresult* r = PQexec(pg, text.c_str());
    const char* state = PQresultErrorField(r, PG_DIAG_SQLSTATE);
    std::string out = state ? state : "";
    PQclear(r);
    return out;
  }
  PGconn* pg = nullptr;
};

TEST_F(ServerSide, OpenRowsRefusesWhatItCannotOpenAsAHeldReadOnlyCursor) {
  const std::string table = "cursor_open_" + std::to_string(getpid());
  ASSERT_EQ(exec("CREATE TEMP TABLE " + table + " (id integer)"), "");
  ASSERT_EQ(exec("INSERT INTO " + table + " VALUES (1), (2)"), "");
  ASSERT_EQ(exec("PREPARE q(integer) AS SELECT id FROM " + table + " WHERE id >= $1"), "");
  ASSERT_EQ(exec("PREPARE change(integer) AS INSERT INTO " + table + " VALUES ($1)"), "");
  ASSERT_EQ(exec("PREPARE locks(integer) AS SELECT id FROM " + table + " WHERE id >= $1 FOR UPDATE"), "");
  struct Case {
    const char* call;
    const char* state;
  };
  const Case cases[] = {
      {"gvbcli.open_rows('c', 'q', false, 5) AS t(a bytea)", "08P01"},            // a parameter short
      {"gvbcli.open_rows('c', 'q', false, 5, 1, 2) AS t(a bytea)", "08P01"},      // one too many
      {"gvbcli.open_rows('c', 'q', false, 5, '1'::text) AS t(a bytea)", "42804"}, // another type
      {"gvbcli.open_rows('c', 'missing', false, 5, 1) AS t(a bytea)", "26000"},   // no such statement
      {"gvbcli.open_rows(NULL, 'q', false, 5, 1) AS t(a bytea)", "22004"},
      {"gvbcli.open_rows('c', 'q', NULL, 5, 1) AS t(a bytea)", "22004"},
      {"gvbcli.open_rows('c', 'q', false, NULL, 1) AS t(a bytea)", "22004"},
      {"gvbcli.open_rows('c', 'q', false, 0, 1) AS t(a bytea)", "22023"},
      {"gvbcli.open_rows('c', 'change', false, 5, 3) AS t(a bytea)", "42P11"},    // never run
      {"gvbcli.open_rows('c', 'locks', false, 5, 1) AS t(a bytea)", "0A000"},
      {"gvbcli.open_rows('c', 'q', false, 5, 1) AS t(a bytea, b bytea)", "42P11"}, // a column too many
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call);
    EXPECT_EQ(exec("BEGIN"), "");
    EXPECT_EQ(exec(std::string("SELECT * FROM ") + c.call), c.state);
    EXPECT_EQ(exec("ROLLBACK"), "");
  }
  // Not the whole query: refused before the cursor opens.
  EXPECT_EQ(exec("SELECT count(*) FROM gvbcli.open_rows('c', 'q', false, 5, 1) AS t(a bytea)"), "42P11");
  EXPECT_EQ(exec("SELECT count(*) FROM pg_cursors"), "");
  PGresult* r = PQexec(pg, "SELECT count(*) FROM pg_cursors");
  EXPECT_STREQ(PQgetvalue(r, 0, 0), "0");
  PQclear(r);
  r = PQexec(pg, ("SELECT count(*) FROM " + table).c_str());
  EXPECT_STREQ(PQgetvalue(r, 0, 0), "2");  // the insert never ran
  PQclear(r);
  // A cursor of the same name is open already: refused, unless the opening replaces it.
  EXPECT_EQ(exec("BEGIN"), "");
  EXPECT_EQ(exec("SELECT * FROM gvbcli.open_rows('c', 'q', false, 5, 1) AS t(a bytea)"), "");
  EXPECT_EQ(exec("SELECT * FROM gvbcli.open_rows('c', 'q', false, 5, 2) AS t(a bytea)"), "42P03");
  EXPECT_EQ(exec("ROLLBACK"), "");
  EXPECT_EQ(exec("BEGIN"), "");
  EXPECT_EQ(exec("SELECT * FROM gvbcli.open_rows('c', 'q', true, 5, 1) AS t(a bytea)"), "");  // nothing to replace
  EXPECT_EQ(exec("COMMIT"), "");
  // Replaces the held one; its first row comes with the opening, the rest stay in the cursor.
  r = PQexec(pg, "SELECT * FROM gvbcli.open_rows('c', 'q', true, 1, 1) AS t(a bytea)");
  ASSERT_EQ(PQntuples(r), 1) << PQresultErrorMessage(r);
  EXPECT_STREQ(PQgetvalue(r, 0, 0), "1");
  PQclear(r);
  r = PQexec(pg, "FETCH ALL FROM c");
  ASSERT_EQ(PQntuples(r), 1);
  EXPECT_STREQ(PQgetvalue(r, 0, 0), "2");
  PQclear(r);
}

TEST_F(ServerSide, FetchRowsSendsACursorsRowsAsTheCallsOwnAndRefusesAnyOtherUse) {
  ASSERT_EQ(exec("BEGIN"), "");
  ASSERT_EQ(exec("DECLARE c NO SCROLL CURSOR FOR SELECT g AS id, 'n' || g AS name FROM generate_series(1, 5) g"),
            "");
  struct Case {
    const char* call;
    const char* state;
  };
  const Case refused[] = {
      {"SELECT * FROM gvbcli.fetch_rows(NULL, 2) AS t(a bytea, b bytea)", "22004"},
      {"SELECT * FROM gvbcli.fetch_rows('c', NULL) AS t(a bytea, b bytea)", "22004"},
      {"SELECT * FROM gvbcli.fetch_rows('c', 0) AS t(a bytea, b bytea)", "22023"},
      {"SELECT * FROM gvbcli.fetch_rows('missing', 2) AS t(a bytea, b bytea)", "34000"},
      {"SELECT * FROM gvbcli.fetch_rows('c', 2) AS t(a bytea)", "42P11"},                   // a column short
      {"SELECT a FROM gvbcli.fetch_rows('c', 2) AS t(a bytea, b bytea)", "42P11"},          // not all of it
      {"SELECT count(*) FROM gvbcli.fetch_rows('c', 2) AS t(a bytea, b bytea)", "42P11"},   // not the whole query
      {"CREATE TEMP TABLE copied AS SELECT * FROM gvbcli.fetch_rows('c', 2) AS t(a bytea, b bytea)", "42P11"},
      {"DO $$ BEGIN PERFORM * FROM gvbcli.fetch_rows('c', 2) AS t(a bytea, b bytea); END $$", "42P11"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.call);
    EXPECT_EQ(exec("SAVEPOINT s"), "");
    EXPECT_EQ(exec(c.call), c.state);
    EXPECT_EQ(exec("ROLLBACK TO SAVEPOINT s"), "");
  }
  // The rows come in the formats the calling query asked for, from where the cursor stands.
  const char* call = "SELECT * FROM gvbcli.fetch_rows('c', 2) AS t(a bytea, b bytea)";
  PGresult* r = PQexecParams(pg, call, 0, nullptr, nullptr, nullptr, nullptr, 1);
  ASSERT_EQ(PQresultStatus(r), PGRES_TUPLES_OK) << PQresultErrorMessage(r);
  ASSERT_EQ(PQntuples(r), 2);  // nothing was read by the refused calls
  ASSERT_EQ(PQgetlength(r, 1, 0), 4);
  const unsigned char* id = reinterpret_cast<const unsigned char*>(PQgetvalue(r, 1, 0));
  EXPECT_EQ((id[0] << 24) | (id[1] << 16) | (id[2] << 8) | id[3], 2);
  EXPECT_EQ(std::string(PQgetvalue(r, 1, 1), static_cast<size_t>(PQgetlength(r, 1, 1))), "n2");
  PQclear(r);
  r = PQexecParams(pg, "SELECT * FROM gvbcli.fetch_rows('c', 5) AS t(a bytea, b bytea)", 0, nullptr, nullptr,
                   nullptr, nullptr, 0);
  ASSERT_EQ(PQresultStatus(r), PGRES_TUPLES_OK) << PQresultErrorMessage(r);
  ASSERT_EQ(PQntuples(r), 3);
  EXPECT_STREQ(PQgetvalue(r, 0, 0), "3");
  EXPECT_STREQ(PQgetvalue(r, 2, 1), "n5");
  PQclear(r);
  r = PQexec(pg, call);
  EXPECT_EQ(PQresultStatus(r), PGRES_TUPLES_OK);
  EXPECT_EQ(PQntuples(r), 0);  // the cursor is at its end
  PQclear(r);
  // A failure in the cursor's query ends the call with it.
  EXPECT_EQ(exec("DECLARE broken NO SCROLL CURSOR FOR SELECT 10 / (3 - g) FROM generate_series(1, 5) g"), "");
  EXPECT_EQ(exec("SELECT * FROM gvbcli.fetch_rows('broken', 5) AS t(a bytea)"), "22012");
  EXPECT_EQ(exec("ROLLBACK"), "");
}

}  // namespace
