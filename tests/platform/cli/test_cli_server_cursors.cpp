// Query cursors opened on the server from the statement's prepared plan (the CLI's server
// side), their rows sent from the cursor straight onto the wire, the DECLARE they fall back to
// where a database lacks it, and what the server side refuses.
#include <arpa/inet.h>
#include <libpq-fe.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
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
    const char* rows_statement;  // the server side's FETCH it reads through, one per list of types
  };
  const Case cases[] = {
      {"SELECT id, name FROM big ORDER BY id", "gvb_rows1"},  // rows in binary
      // An interval column has no binary reading here: the rows come as text.
      {"SELECT id, name, interval '1 second' * id FROM big ORDER BY id", "gvb_rows2"},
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
      {"gvbcli.open_rows('c', 'q', false, 5, 1) AS t(a bytea)", "42P11"},          // another type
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
  EXPECT_EQ(exec("SELECT * FROM gvbcli.open_rows('c', 'q', false, 5, 1) AS t(a integer)"), "");
  EXPECT_EQ(exec("SELECT * FROM gvbcli.open_rows('c', 'q', false, 5, 2) AS t(a integer)"), "42P03");
  EXPECT_EQ(exec("ROLLBACK"), "");
  EXPECT_EQ(exec("BEGIN"), "");
  EXPECT_EQ(exec("SELECT * FROM gvbcli.open_rows('c', 'q', true, 5, 1) AS t(a integer)"), "");  // nothing to replace
  EXPECT_EQ(exec("COMMIT"), "");
  // Replaces the held one; its first row comes with the opening, the rest stay in the cursor.
  r = PQexec(pg, "SELECT * FROM gvbcli.open_rows('c', 'q', true, 1, 1) AS t(a integer)");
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
      // the description the client reads the rows by would not be theirs
      {"SELECT * FROM gvbcli.fetch_rows('c', 2) AS t(a bytea, b bytea)", "42P11"},
      {"SELECT * FROM gvbcli.fetch_rows('c', 2) AS t(a integer, b varchar)", "42P11"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.call);
    EXPECT_EQ(exec("SAVEPOINT s"), "");
    EXPECT_EQ(exec(c.call), c.state);
    EXPECT_EQ(exec("ROLLBACK TO SAVEPOINT s"), "");
  }
  // The rows come in the formats the calling query asked for, from where the cursor stands.
  const char* call = "SELECT * FROM gvbcli.fetch_rows('c', 2) AS t(a integer, b text)";
  PGresult* r = PQexecParams(pg, call, 0, nullptr, nullptr, nullptr, nullptr, 1);
  ASSERT_EQ(PQresultStatus(r), PGRES_TUPLES_OK) << PQresultErrorMessage(r);
  ASSERT_EQ(PQntuples(r), 2);  // nothing was read by the refused calls
  ASSERT_EQ(PQgetlength(r, 1, 0), 4);
  const unsigned char* id = reinterpret_cast<const unsigned char*>(PQgetvalue(r, 1, 0));
  EXPECT_EQ((id[0] << 24) | (id[1] << 16) | (id[2] << 8) | id[3], 2);
  EXPECT_EQ(std::string(PQgetvalue(r, 1, 1), static_cast<size_t>(PQgetlength(r, 1, 1))), "n2");
  PQclear(r);
  r = PQexecParams(pg, "SELECT * FROM gvbcli.fetch_rows('c', 5) AS t(a integer, b text)", 0, nullptr, nullptr,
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
  EXPECT_EQ(exec("SELECT * FROM gvbcli.fetch_rows('broken', 5) AS t(a integer)"), "22012");
  EXPECT_EQ(exec("ROLLBACK"), "");
}

// Extended-protocol messages written onto the connection's socket by hand, for what libpq
// does not send: named portals and an Execute with a row limit. Each exchange ends with a Sync
// and reads up to its ReadyForQuery, so libpq finds the connection idle afterwards.
namespace wire {

struct Message {
  char type;
  std::string body;
};

std::string int16(int v) {
  uint16_t n = htons(static_cast<uint16_t>(v));
  return std::string(reinterpret_cast<const char*>(&n), 2);
}
std::string int32(int v) {
  uint32_t n = htonl(static_cast<uint32_t>(v));
  return std::string(reinterpret_cast<const char*>(&n), 4);
}
std::string message(char type, const std::string& body) {
  return std::string(1, type) + int32(static_cast<int>(body.size()) + 4) + body;
}
std::string parse(const std::string& statement, const std::string& query) {
  return message('P', statement + '\0' + query + '\0' + int16(0));
}
// Binds a statement without parameters to a portal, its rows in `format` (0 text, 1 binary).
std::string bind(const std::string& portal, const std::string& statement, int format) {
  return message('B', portal + '\0' + statement + '\0' + int16(0) + int16(0) + int16(1) + int16(format));
}
std::string execute(const std::string& portal, int max_rows) {
  return message('E', portal + '\0' + int32(max_rows));
}
std::string sync() { return message('S', ""); }

// Sends the bytes and reads the answers up to ReadyForQuery (bounded: 10 s without a byte).
std::vector<Message> exchange(PGconn* pg, const std::string& bytes) {
  const int fd = PQsocket(pg);
  std::vector<Message> out;
  size_t sent = 0;
  while (sent < bytes.size()) {
    pollfd p{fd, POLLOUT, 0};
    if (poll(&p, 1, 10000) <= 0) return out;
    ssize_t n = write(fd, bytes.data() + sent, bytes.size() - sent);
    if (n <= 0) return out;
    sent += static_cast<size_t>(n);
  }
  std::string in;
  for (;;) {
    while (in.size() >= 5) {
      uint32_t length;
      std::memcpy(&length, in.data() + 1, 4);
      length = ntohl(length);
      if (in.size() < 1 + length) break;
      out.push_back({in[0], in.substr(5, length - 4)});
      in.erase(0, 1 + length);
      if (out.back().type == 'Z') return out;
    }
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 10000) <= 0) return out;
    char buffer[8192];
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) return out;
    in.append(buffer, static_cast<size_t>(n));
  }
}

// What came back, in short: the DataRows, the command tag or PortalSuspended, an error's
// SQLSTATE, and each row's values (text, or a binary int4 as its number).
struct Answer {
  std::vector<std::vector<std::string>> rows;
  std::string tag;
  std::string state;
};
Answer read_answer(const std::vector<Message>& messages, bool binary_int4 = false) {
  Answer a;
  for (const Message& m : messages) {
    if (m.type == 'D') {
      std::vector<std::string> row;
      const char* p = m.body.data();
      uint16_t columns;
      std::memcpy(&columns, p, 2);
      p += 2;
      for (int c = 0; c < ntohs(columns); ++c) {
        uint32_t length;
        std::memcpy(&length, p, 4);
        length = ntohl(length);
        p += 4;
        std::string value(p, length);
        p += length;
        if (binary_int4 && length == 4) {
          uint32_t v;
          std::memcpy(&v, value.data(), 4);
          value = "int4:" + std::to_string(ntohl(v));
        }
        row.push_back(value);
      }
      a.rows.push_back(row);
    } else if (m.type == 'C') {
      a.tag = m.body.c_str();
    } else if (m.type == 's') {
      a.tag = "suspended";
    } else if (m.type == 'E') {
      for (size_t i = 0; i < m.body.size() && m.body[i];) {
        const char field = m.body[i];
        const std::string value = m.body.c_str() + i + 1;
        if (field == 'C') a.state = value;
        i += 2 + value.size();
      }
    }
  }
  return a;
}

}  // namespace wire

TEST_F(ServerSide, FetchRowsRefusesARowLimitAndSendsTheCountItsTagNames) {
  ASSERT_EQ(exec("BEGIN"), "");
  ASSERT_EQ(exec("DECLARE c NO SCROLL CURSOR FOR SELECT g FROM generate_series(1, 10) g"), "");
  const std::string call = "SELECT * FROM gvbcli.fetch_rows('c', 3) AS t(a integer)";
  // An Execute of one row: the cursor's three rows would not count against that limit.
  wire::Answer limited =
      wire::read_answer(wire::exchange(pg, wire::parse("", call) + wire::bind("", "", 0) + wire::execute("", 1) +
                                               wire::sync()));
  EXPECT_EQ(limited.state, "42P11");
  EXPECT_TRUE(limited.rows.empty());
  ASSERT_EQ(exec("ROLLBACK"), "");
  ASSERT_EQ(exec("BEGIN"), "");
  ASSERT_EQ(exec("DECLARE c NO SCROLL CURSOR FOR SELECT g FROM generate_series(1, 10) g"), "");
  // Without a limit, the rows come and the tag counts them.
  wire::Answer whole =
      wire::read_answer(wire::exchange(pg, wire::parse("", call) + wire::bind("", "", 0) + wire::execute("", 0) +
                                               wire::sync()));
  EXPECT_EQ(whole.state, "");
  EXPECT_EQ(whole.rows, (std::vector<std::vector<std::string>>{{"1"}, {"2"}, {"3"}}));
  EXPECT_EQ(whole.tag, "SELECT 3");
  ASSERT_EQ(exec("ROLLBACK"), "");
}

TEST_F(ServerSide, FetchRowsReadsOnlyPlainQueriesInTheirOwnFormats) {
  const std::string table = "cursor_kinds_" + std::to_string(getpid());
  ASSERT_EQ(exec("CREATE TEMP TABLE " + table + " (id integer)"), "");
  ASSERT_EQ(exec("BEGIN"), "");
  ASSERT_EQ(exec("DECLARE c NO SCROLL CURSOR FOR SELECT g FROM generate_series(1, 10) g"), "");
  // Portals a client bound: a change with RETURNING, a FETCH, a SHOW; none of them may run here.
  struct Case {
    const char* portal;
    std::string query;
    const char* column;  // the type of its one column
  };
  const Case kinds[] = {
      {"ins", "INSERT INTO " + table + " VALUES (7) RETURNING id", "integer"},
      {"fet", "FETCH 2 FROM c", "integer"},
      {"sho", "SHOW search_path", "text"},
  };
  for (const Case& k : kinds) {
    SCOPED_TRACE(k.query);
    ASSERT_EQ(exec("SAVEPOINT s"), "");
    std::string bytes = wire::parse("", k.query) + wire::bind(k.portal, "", 0) +
                        wire::parse("", std::string("SELECT * FROM gvbcli.fetch_rows('") + k.portal +
                                            "', 5) AS t(a " + k.column + ")") +
                        wire::bind("", "", 0) + wire::execute("", 0) + wire::sync();
    wire::Answer a = wire::read_answer(wire::exchange(pg, bytes));
    EXPECT_EQ(a.state, "42P11");
    EXPECT_TRUE(a.rows.empty());
    ASSERT_EQ(exec("ROLLBACK TO SAVEPOINT s"), "");
  }
  PGresult* r = PQexec(pg, "FETCH 1 FROM c");
  EXPECT_STREQ(PQgetvalue(r, 0, 0), "1");  // the FETCH portal never ran
  PQclear(r);
  // A portal bound for binary rows and suspended after one keeps its formats: read in text
  // through another portal it is refused, and its next Execute still sends binary rows.
  std::string bytes = wire::parse("", "SELECT g FROM generate_series(1, 10) g") + wire::bind("p", "", 1) +
                      wire::execute("p", 1) + wire::sync();
  wire::Answer first = wire::read_answer(wire::exchange(pg, bytes), true);
  ASSERT_EQ(first.tag, "suspended");
  EXPECT_EQ(first.rows, (std::vector<std::vector<std::string>>{{"int4:1"}}));
  ASSERT_EQ(exec("SAVEPOINT s"), "");
  wire::Answer text = wire::read_answer(wire::exchange(
      pg, wire::parse("", "SELECT * FROM gvbcli.fetch_rows('p', 2) AS t(a integer)") + wire::bind("", "", 0) +
              wire::execute("", 0) + wire::sync()));
  EXPECT_EQ(text.state, "24000");
  EXPECT_TRUE(text.rows.empty());
  ASSERT_EQ(exec("ROLLBACK TO SAVEPOINT s"), "");
  // In the portal's own formats the rows come on from where it stands.
  wire::Answer same = wire::read_answer(
      wire::exchange(pg, wire::parse("", "SELECT * FROM gvbcli.fetch_rows('p', 2) AS t(a integer)") +
                             wire::bind("", "", 1) + wire::execute("", 0) + wire::sync()),
      true);
  EXPECT_EQ(same.state, "");
  EXPECT_EQ(same.rows, (std::vector<std::vector<std::string>>{{"int4:2"}, {"int4:3"}}));
  wire::Answer rest = wire::read_answer(wire::exchange(pg, wire::execute("p", 1) + wire::sync()), true);
  EXPECT_EQ(rest.rows, (std::vector<std::vector<std::string>>{{"int4:4"}}));
  ASSERT_EQ(exec("ROLLBACK"), "");
}

}  // namespace
