// Results that stream: a query's rows arrive while the caller does other things on the same
// connection (commits, other statements, closes), fails deep inside, loses its connection, or
// stays open in autocommit.
#include <cstring>
#include <string>
#include <vector>

#include "platform/cli/cli_fixture.h"

using namespace clitest;

namespace {

// A second session beside the layer, in PostgreSQL's own dialect.
class Peer {
 public:
  explicit Peer(const std::string& schema) {
    std::string password = env("GVB_ADMIN_PASSWORD"), user = env("GVB_ADMIN_USER");
    const char* keys[] = {"dbname", "user", "password", nullptr};
    const char* values[] = {"postgres", user.c_str(), password.c_str(), nullptr};
    pg_ = PQconnectdbParams(keys, values, 0);
    EXPECT_EQ(PQstatus(pg_), CONNECTION_OK) << PQerrorMessage(pg_);
    exec("SET search_path TO " + schema);
  }
  ~Peer() { PQfinish(pg_); }
  // The statement's result status; its SQLSTATE in `state` when it fails.
  ExecStatusType exec(const std::string& text, std::string* state = nullptr) {
    PGresult* r = PQexec(pg_, text.c_str());
    ExecStatusType status = PQresultStatus(r);
    if (state) {
      const char* s = PQresultErrorField(r, PG_DIAG_SQLSTATE);
      *state = s ? s : "";
    }
    PQclear(r);
    return status;
  }
  long long count(const std::string& table) {
    PGresult* r = PQexec(pg_, ("SELECT count(*) FROM " + table).c_str());
    long long n = PQresultStatus(r) == PGRES_TUPLES_OK ? std::atoll(PQgetvalue(r, 0, 0)) : -1;
    PQclear(r);
    return n;
  }
  // Whether another session holds a lock on the table (its transaction still open).
  bool table_in_use(const std::string& table) {
    std::string state;
    exec("BEGIN");
    bool in_use = exec("LOCK TABLE " + table + " IN ACCESS EXCLUSIVE MODE NOWAIT", &state) != PGRES_COMMAND_OK;
    exec("ROLLBACK");
    return in_use;
  }

 private:
  PGconn* pg_ = nullptr;
};

// A query handle that reads ids in rowsets and checks they come in order.
struct Reader {
  SQLHSTMT s = nullptr;
  std::vector<SQLINTEGER> ids;
  SQLULEN fetched = 0;
  int next = 1;  // the id expected next

  Reader(SQLHSTMT handle, SQLULEN rowset) : s(handle), ids(rowset) {
    SQLSetStmtAttr(s, SQL_ATTR_ROW_ARRAY_SIZE, reinterpret_cast<SQLPOINTER>(rowset), 0);
    SQLSetStmtAttr(s, SQL_ATTR_ROWS_FETCHED_PTR, &fetched, 0);
  }
  SQLRETURN open(const std::string& text) {
    next = 1;
    SQLRETURN rc = SQLExecDirect(s, sql(text), SQL_NTS);
    SQLBindCol(s, 1, SQL_C_LONG, ids.data(), 0, nullptr);
    return rc;
  }
  // Reads `rowsets` rowsets (all of them when negative); false when an id is out of order.
  bool read(int rowsets, SQLRETURN* last = nullptr) {
    SQLRETURN rc = SQL_SUCCESS;
    for (int k = 0; rowsets < 0 || k < rowsets; ++k) {
      rc = SQLFetch(s);
      if (rc != SQL_SUCCESS) break;
      for (SQLULEN r = 0; r < fetched; ++r)
        if (ids[r] != next++) return false;
    }
    if (last) *last = rc;
    return true;
  }
};

}  // namespace

class Streams : public CliTest {
 protected:
  static constexpr int kRows = 30000;
  void fill() {
    ok("CREATE TABLE t (id INTEGER, name VARCHAR(80))");
    ok("INSERT INTO t SELECT g, repeat('n', 60) || g FROM generate_series(1, " + std::to_string(kRows) + ") g");
    ok("CREATE TABLE other (n INTEGER)");
    commit();
  }
};

TEST_F(Streams, ACommitAnotherStatementAndACloseWhileResultsStream) {
  fill();
  Reader a(stmt(), 100), b(stmt(), 37);
  ASSERT_EQ(a.open("SELECT id, name FROM t ORDER BY id"), SQL_SUCCESS);
  ASSERT_TRUE(a.read(5));
  commit();  // the cursor is held over the commit
  ASSERT_TRUE(a.read(5));
  ok("INSERT INTO other VALUES (1)");  // another statement between two rowsets
  EXPECT_EQ(value("SELECT count(*) FROM t WHERE id <= 10"), 10);
  ASSERT_TRUE(a.read(3));
  // Two results stream side by side.
  ASSERT_EQ(b.open("SELECT id FROM t ORDER BY id"), SQL_SUCCESS);
  for (int k = 0; k < 20; ++k) {
    ASSERT_TRUE(a.read(1)) << k;
    ASSERT_TRUE(b.read(1)) << k;
  }
  ASSERT_EQ(SQLCloseCursor(b.s), SQL_SUCCESS);  // closed in the middle of its stream
  ok("INSERT INTO other VALUES (2)");
  ASSERT_EQ(b.open("SELECT id FROM t ORDER BY id"), SQL_SUCCESS) << "opens again from its first row";
  ASSERT_TRUE(b.read(3));
  EXPECT_EQ(b.next, 3 * 37 + 1);
  SQLFreeHandle(SQL_HANDLE_STMT, b.s);  // dropped while streaming
  commit();
  SQLRETURN last;
  ASSERT_TRUE(a.read(-1, &last));
  EXPECT_EQ(last, SQL_NO_DATA);
  EXPECT_EQ(a.next, kRows + 1) << "every row once, in order";
  SQLFreeHandle(SQL_HANDLE_STMT, a.s);
  EXPECT_EQ(value("SELECT count(*) FROM other"), 2);
}

TEST_F(Streams, SQLGetDataReadsStreamedRows) {
  fill();
  SQLHSTMT s = stmt();
  ASSERT_EQ(SQLExecDirect(s, sql("SELECT id, name FROM t ORDER BY id"), SQL_NTS), SQL_SUCCESS);
  for (int id = 1; id <= 3000; ++id) {
    ASSERT_EQ(SQLFetch(s), SQL_SUCCESS) << id;
    if (id % 500 != 0) continue;
    SQLINTEGER got = 0;
    char name[100];
    SQLLEN length = 0;
    ASSERT_EQ(SQLGetData(s, 1, SQL_C_LONG, &got, 0, nullptr), SQL_SUCCESS);
    ASSERT_EQ(SQLGetData(s, 2, SQL_C_CHAR, name, sizeof name, &length), SQL_SUCCESS);
    EXPECT_EQ(got, id);
    EXPECT_EQ(std::string(name), std::string(60, 'n') + std::to_string(id));
    if (id == 1500) ok("INSERT INTO other VALUES (1)");  // the rest of the stream goes to the buffer
  }
  SQLFreeHandle(SQL_HANDLE_STMT, s);
}

TEST_F(Streams, BindingsChangedBetweenFetchesTakeEffectAtTheNext) {
  fill();
  SQLHSTMT s = stmt();
  ASSERT_EQ(SQLExecDirect(s, sql("SELECT id, name FROM t ORDER BY id"), SQL_NTS), SQL_SUCCESS);
  SQLINTEGER first = 0, second = 0;
  char name[100] = {};
  SQLLEN length = 0;
  SQLBindCol(s, 1, SQL_C_LONG, &first, 0, nullptr);
  ASSERT_EQ(SQLFetch(s), SQL_SUCCESS);
  EXPECT_EQ(first, 1);
  SQLBindCol(s, 1, SQL_C_LONG, &second, 0, nullptr);  // another buffer
  ASSERT_EQ(SQLFetch(s), SQL_SUCCESS);
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 2);
  SQLBindCol(s, 2, SQL_C_CHAR, name, sizeof name, &length);  // a column more
  ASSERT_EQ(SQLFetch(s), SQL_SUCCESS);
  EXPECT_EQ(second, 3);
  EXPECT_EQ(std::string(name), std::string(60, 'n') + "3");
  char id_text[12] = {};
  SQLBindCol(s, 1, SQL_C_CHAR, id_text, sizeof id_text, nullptr);  // another C type
  ASSERT_EQ(SQLFetch(s), SQL_SUCCESS);
  EXPECT_EQ(second, 3);
  EXPECT_STREQ(id_text, "4");
  ASSERT_EQ(SQLFreeStmt(s, SQL_UNBIND), SQL_SUCCESS);
  std::memset(name, 0, sizeof name);
  ASSERT_EQ(SQLFetch(s), SQL_SUCCESS);
  EXPECT_EQ(name[0], 0) << "nothing is bound";
  SQLINTEGER got = 0;
  ASSERT_EQ(SQLGetData(s, 1, SQL_C_LONG, &got, 0, nullptr), SQL_SUCCESS);
  EXPECT_EQ(got, 5);
  SQLFreeHandle(SQL_HANDLE_STMT, s);
}

TEST_F(Streams, AFailureDeepInAResultWhileAnotherStatementRuns) {
  ok("CREATE TABLE other (n INTEGER)");
  commit();
  ok("INSERT INTO other VALUES (1)");  // uncommitted work that the failure must not undo
  Reader r(stmt(), 100);
  ASSERT_EQ(r.open("SELECT g FROM generate_series(1, 40000) g WHERE 100000 / (15000 - g) <> 0"),
            SQL_SUCCESS);
  ASSERT_TRUE(r.read(3));
  // The FETCHes in flight are read while this statement needs the connection; one of them fails.
  ok("INSERT INTO other VALUES (2)");
  SQLRETURN last;
  ASSERT_TRUE(r.read(-1, &last));
  EXPECT_EQ(last, SQL_ERROR);
  Diag d = diag_of(SQL_HANDLE_STMT, r.s);
  EXPECT_EQ(d.state, "22012") << d.message;
  EXPECT_LT(r.next, 15000) << "no row past the failure";
  EXPECT_EQ(SQLFetch(r.s), SQL_ERROR) << "the result is closed";
  EXPECT_EQ(diag_of(SQL_HANDLE_STMT, r.s).state, "24000");
  SQLFreeHandle(SQL_HANDLE_STMT, r.s);
  ok("INSERT INTO other VALUES (3)");
  commit();
  EXPECT_EQ(value("SELECT count(*) FROM other"), 3);
}

TEST_F(Streams, ABrokenConnectionMidResult) {
  SQLHDBC victim = nullptr;
  ASSERT_EQ(connect_admin(henv, &victim, env("GVB_ADMIN_PASSWORD")), SQL_SUCCESS);
  ASSERT_EQ(SQLSetConnectAttr(victim, SQL_ATTR_AUTOCOMMIT, reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_OFF), 0),
            SQL_SUCCESS);
  SQLHSTMT s = nullptr, other = nullptr;
  ASSERT_EQ(SQLAllocHandle(SQL_HANDLE_STMT, victim, &s), SQL_SUCCESS);
  ASSERT_EQ(SQLAllocHandle(SQL_HANDLE_STMT, victim, &other), SQL_SUCCESS);
  SQLINTEGER pid = 0;
  ASSERT_EQ(SQLExecDirect(s, sql("SELECT pg_backend_pid()"), SQL_NTS), SQL_SUCCESS);
  SQLBindCol(s, 1, SQL_C_LONG, &pid, 0, nullptr);
  ASSERT_EQ(SQLFetch(s), SQL_SUCCESS);
  SQLFreeStmt(s, SQL_CLOSE);
  Reader r(s, 100);
  ASSERT_EQ(r.open("SELECT g FROM generate_series(1, 2000000) g"), SQL_SUCCESS);
  ASSERT_TRUE(r.read(3));
  EXPECT_EQ(value("SELECT CAST(pg_terminate_backend(" + std::to_string(pid) + ") AS INTEGER)"), 1);
  SQLRETURN last;
  ASSERT_TRUE(r.read(-1, &last)) << "rows that arrived before the break are whole";
  EXPECT_EQ(last, SQL_ERROR);
  Diag d = diag_of(SQL_HANDLE_STMT, s);
  EXPECT_EQ(d.state, "08S01") << d.message;
  EXPECT_EQ(d.native, -30081);
  EXPECT_LT(r.next, 2000000);
  EXPECT_EQ(SQLExecDirect(other, sql("SELECT 1"), SQL_NTS), SQL_ERROR);
  EXPECT_EQ(diag_of(SQL_HANDLE_STMT, other).state, "08S01");
  EXPECT_EQ(SQLEndTran(SQL_HANDLE_DBC, victim, SQL_COMMIT), SQL_ERROR) << "nothing was committed";
  SQLFreeHandle(SQL_HANDLE_STMT, s);
  SQLFreeHandle(SQL_HANDLE_STMT, other);
  EXPECT_EQ(SQLDisconnect(victim), SQL_SUCCESS);
  SQLFreeHandle(SQL_HANDLE_DBC, victim);
  EXPECT_EQ(value("SELECT 1"), 1) << "other connections go on";
}

TEST_F(Streams, AutocommitWithAQueryLeftOpen) {
  fill();
  ASSERT_EQ(SQLSetConnectAttr(hdbc, SQL_ATTR_AUTOCOMMIT, reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_ON), 0),
            SQL_SUCCESS);
  Peer peer(schema);
  Reader r(stmt(), 100);
  ASSERT_EQ(r.open("SELECT id FROM t ORDER BY id"), SQL_SUCCESS);
  ASSERT_TRUE(r.read(3));
  EXPECT_TRUE(peer.table_in_use("t")) << "the open query keeps its transaction";
  // A statement with a commit of its own: committed at once, and the query reads on.
  ok("INSERT INTO other VALUES (1)");
  EXPECT_EQ(peer.count("other"), 1);
  SQLRETURN last;
  ASSERT_TRUE(r.read(10));
  ok("INSERT INTO other VALUES (2)");
  EXPECT_EQ(peer.count("other"), 2);
  ASSERT_TRUE(r.read(-1, &last));
  EXPECT_EQ(last, SQL_NO_DATA);
  EXPECT_EQ(r.next, kRows + 1);
  // Closing the query ends its transaction.
  ASSERT_EQ(SQLFreeStmt(r.s, SQL_CLOSE), SQL_SUCCESS);
  ASSERT_EQ(r.open("SELECT id FROM t ORDER BY id"), SQL_SUCCESS);
  ASSERT_TRUE(r.read(2));
  EXPECT_TRUE(peer.table_in_use("t"));
  ASSERT_EQ(SQLCloseCursor(r.s), SQL_SUCCESS);
  EXPECT_FALSE(peer.table_in_use("t")) << "the query's transaction ended with its cursor";
  // A failing statement while a query is open fails alone; the query reads on.
  ASSERT_EQ(r.open("SELECT id FROM t ORDER BY id"), SQL_SUCCESS);
  ASSERT_TRUE(r.read(2));
  EXPECT_EQ(run("INSERT INTO other VALUES (1/0)"), SQL_ERROR);
  ok("INSERT INTO other VALUES (3)");
  ASSERT_TRUE(r.read(-1, &last));
  EXPECT_EQ(last, SQL_NO_DATA);
  EXPECT_EQ(r.next, kRows + 1);
  SQLFreeHandle(SQL_HANDLE_STMT, r.s);
  EXPECT_FALSE(peer.table_in_use("t"));
  EXPECT_EQ(peer.count("other"), 3);
}
