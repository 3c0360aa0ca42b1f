// Transactions as DB2 keeps them: a failing statement fails alone, commits report what
// happened, and changes of no row answer SQL_NO_DATA.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <thread>
#include <vector>

#include "platform/cli/cli_fixture.h"

using namespace clitest;

class Transactions : public CliTest {
 protected:
  // A connection of the administrator's whose statements wait a second (or the seconds given) at
  // most for another session's lock (SQL_ATTR_LOCK_WAIT, set before it connects), autocommit
  // still on; null when it could not connect.
  SQLHDBC bounded_connection(SQLULEN seconds = 1) {
    SQLHDBC bounded = nullptr;
    EXPECT_EQ(SQLAllocHandle(SQL_HANDLE_DBC, henv, &bounded), SQL_SUCCESS);
    EXPECT_EQ(SQLSetConnectAttr(bounded, SQL_ATTR_LOCK_WAIT, reinterpret_cast<SQLPOINTER>(seconds), 0), SQL_SUCCESS);
    const std::string user = env("GVB_ADMIN_USER"), password = env("GVB_ADMIN_PASSWORD");
    if (SQLConnect(bounded, sql("POSTGRES"), SQL_NTS, sql(user), SQL_NTS, sql(password), SQL_NTS) == SQL_SUCCESS)
      return bounded;
    ADD_FAILURE() << diag_of(SQL_HANDLE_DBC, bounded).message;
    SQLFreeHandle(SQL_HANDLE_DBC, bounded);
    return nullptr;
  }
  // The statement's first value as text, or its SQLSTATE after "failed ".
  std::string value_on(SQLHDBC c, const std::string& text) {
    SQLHSTMT s = nullptr;
    SQLAllocHandle(SQL_HANDLE_STMT, c, &s);
    SQLCHAR value[64] = {0};
    SQLLEN length = 0;
    SQLRETURN rc = SQLExecDirect(s, sql(text), SQL_NTS);
    if (rc == SQL_SUCCESS) rc = SQLFetch(s);
    if (rc == SQL_SUCCESS) rc = SQLGetData(s, 1, SQL_C_CHAR, value, sizeof value, &length);
    const std::string out = rc == SQL_SUCCESS ? reinterpret_cast<char*>(value) : "failed " + diag_of(SQL_HANDLE_STMT, s).state;
    SQLFreeHandle(SQL_HANDLE_STMT, s);
    return out;
  }
  static void share_bound(SQLHDBC c, SQLULEN milliseconds) {
    ASSERT_EQ(SQLSetConnectAttr(c, SQL_ATTR_LOCK_WAIT_LEFT, reinterpret_cast<SQLPOINTER>(milliseconds), 0), SQL_SUCCESS);
  }
  static SQLUINTEGER bound_left(SQLHDBC c) {
    SQLUINTEGER ms = 0;
    EXPECT_EQ(SQLGetConnectAttr(c, SQL_ATTR_LOCK_WAIT_LEFT, &ms, 0, nullptr), SQL_SUCCESS);
    return ms;
  }
};

TEST_F(Transactions, FailedStatementKeepsEarlierAndLaterWork) {
  ok("CREATE TABLE t (id INTEGER PRIMARY KEY)");
  commit();
  ok("INSERT INTO t VALUES (1)");
  Diag d;
  EXPECT_EQ(run("INSERT INTO t VALUES (1)", &d), SQL_ERROR);  // duplicate key
  EXPECT_EQ(d.state, "23000");
  EXPECT_EQ(d.native, -803);
  EXPECT_EQ(run("SELECT nothing FROM t", &d), SQL_ERROR);      // fails at prepare
  EXPECT_EQ(run("INSERT INTO t VALUES (1/0)", &d), SQL_ERROR); // fails at execute
  EXPECT_EQ(d.state, "22012");
  ok("INSERT INTO t VALUES (3)");
  commit();
  ASSERT_EQ(SQLEndTran(SQL_HANDLE_DBC, hdbc, SQL_ROLLBACK), SQL_SUCCESS);
  EXPECT_EQ(value("SELECT count(*) FROM t"), 2);
  EXPECT_EQ(value("SELECT sum(id) FROM t"), 4);
}

TEST_F(Transactions, FailedFirstStatementLeavesNothingOpen) {
  ok("CREATE TABLE t (id INTEGER PRIMARY KEY)");
  commit();
  EXPECT_EQ(run("INSERT INTO missing_table VALUES (1)"), SQL_ERROR);
  ok("INSERT INTO t VALUES (5)");
  ASSERT_EQ(SQLEndTran(SQL_HANDLE_DBC, hdbc, SQL_ROLLBACK), SQL_SUCCESS);
  EXPECT_EQ(value("SELECT count(*) FROM t"), 0);
}

TEST_F(Transactions, RollbackUndoesAndCommitKeeps) {
  ok("CREATE TABLE t (id INTEGER)");
  commit();
  ok("INSERT INTO t VALUES (1)");
  ASSERT_EQ(SQLTransact(henv, hdbc, SQL_ROLLBACK), SQL_SUCCESS);
  EXPECT_EQ(value("SELECT count(*) FROM t"), 0);
  ok("INSERT INTO t VALUES (2)");
  ASSERT_EQ(SQLTransact(henv, nullptr, SQL_COMMIT), SQL_SUCCESS);  // every connection of the environment
  ASSERT_EQ(SQLEndTran(SQL_HANDLE_DBC, hdbc, SQL_ROLLBACK), SQL_SUCCESS);
  EXPECT_EQ(value("SELECT count(*) FROM t"), 1);
}

TEST_F(Transactions, CommitThatFailsIsReportedAndKeepsNothing) {
  // A deferred constraint is checked by the commit itself.
  ok("CREATE TABLE t (id INTEGER, CONSTRAINT u UNIQUE (id) DEFERRABLE INITIALLY DEFERRED)");
  commit();
  ok("INSERT INTO t VALUES (1)");
  ok("INSERT INTO t VALUES (1)");
  EXPECT_EQ(SQLEndTran(SQL_HANDLE_DBC, hdbc, SQL_COMMIT), SQL_ERROR);
  Diag d = diag_of(SQL_HANDLE_DBC, hdbc);
  EXPECT_EQ(d.state, "23000");
  EXPECT_EQ(d.native, -803);
  EXPECT_EQ(value("SELECT count(*) FROM t"), 0);
  // The connection goes on normally.
  ok("INSERT INTO t VALUES (2)");
  commit();
  EXPECT_EQ(value("SELECT count(*) FROM t"), 1);
}

TEST_F(Transactions, CommitAsStatementTextEndsTheTransaction) {
  ok("CREATE TABLE t (id INTEGER)");
  ok("INSERT INTO t VALUES (1)");
  ok("COMMIT");
  ok("INSERT INTO t VALUES (2)");
  ok("ROLLBACK");
  EXPECT_EQ(value("SELECT count(*) FROM t"), 1);
}

TEST_F(Transactions, ChangesOfNoRowAnswerNoData) {
  ok("CREATE TABLE t (id INTEGER, v INTEGER)");
  ok("INSERT INTO t VALUES (1, 1)");
  struct Case {
    const char* text;
    SQLRETURN expected;
    SQLLEN rows;
  } cases[] = {
      {"UPDATE t SET v = 2 WHERE id = 99", SQL_NO_DATA, 0},
      {"DELETE FROM t WHERE id = 99", SQL_NO_DATA, 0},
      {"INSERT INTO t SELECT id, v FROM t WHERE id = 99", SQL_NO_DATA, 0},
      {"UPDATE t SET v = 2 WHERE id = 1", SQL_SUCCESS, 1},
      {"DELETE FROM t", SQL_SUCCESS, 1},
      {"DELETE FROM t", SQL_NO_DATA, 0},
  };
  for (const Case& c : cases) {
    SQLHSTMT s = stmt();
    EXPECT_EQ(SQLExecDirect(s, sql(c.text), SQL_NTS), c.expected) << c.text;
    SQLLEN rows = -5;
    SQLRowCount(s, &rows);
    EXPECT_EQ(rows, c.rows) << c.text;
    struct sqlca ca;
    ASSERT_EQ(SQLGetSQLCA(henv, hdbc, s, &ca), SQL_SUCCESS);
    EXPECT_EQ(ca.sqlcode, c.expected == SQL_NO_DATA ? 100 : 0) << c.text;
    SQLFreeHandle(SQL_HANDLE_STMT, s);
  }
}

TEST_F(Transactions, AutocommitOnCommitsEachStatement) {
  ok("CREATE TABLE t (id INTEGER)");
  commit();
  ASSERT_EQ(SQLSetConnectAttr(hdbc, SQL_ATTR_AUTOCOMMIT, reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_ON), 0),
            SQL_SUCCESS);
  ok("INSERT INTO t VALUES (1)");
  EXPECT_EQ(run("INSERT INTO t VALUES (1/0)"), SQL_ERROR);
  ASSERT_EQ(SQLEndTran(SQL_HANDLE_DBC, hdbc, SQL_ROLLBACK), SQL_SUCCESS);
  EXPECT_EQ(value("SELECT count(*) FROM t"), 1);
}

TEST_F(Transactions, DisconnectRefusesToDropUncommittedChanges) {
  ok("CREATE TABLE t (id INTEGER)");
  EXPECT_EQ(SQLDisconnect(hdbc), SQL_ERROR);
  EXPECT_EQ(diag_of(SQL_HANDLE_DBC, hdbc).state, "25000");
  commit();
  value("SELECT count(*) FROM t");  // a read alone does not hold the disconnect back
  EXPECT_EQ(SQLDisconnect(hdbc), SQL_SUCCESS);
  ASSERT_EQ(SQLFreeHandle(SQL_HANDLE_DBC, hdbc), SQL_SUCCESS);
  ASSERT_EQ(connect_admin(henv, &hdbc, env("GVB_ADMIN_PASSWORD")), SQL_SUCCESS);
  ok("SET search_path TO " + schema);
}

TEST_F(Transactions, ThreadsOnOneConnectionAreSerialized) {
  ok("CREATE TABLE t (thread INTEGER, n INTEGER)");
  commit();
  constexpr int kThreads = 4, kRows = 50;
  std::vector<std::thread> threads;
  std::vector<int> failures(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      SQLHSTMT ins = nullptr, sel = nullptr;
      SQLAllocHandle(SQL_HANDLE_STMT, hdbc, &ins);
      SQLAllocHandle(SQL_HANDLE_STMT, hdbc, &sel);
      SQLINTEGER thread = t, n = 0, count = 0;
      if (SQLPrepare(ins, sql("INSERT INTO t VALUES (?, ?)"), SQL_NTS) != SQL_SUCCESS) ++failures[t];
      SQLBindParameter(ins, 1, SQL_PARAM_INPUT, SQL_C_LONG, SQL_INTEGER, 0, 0, &thread, 0, nullptr);
      SQLBindParameter(ins, 2, SQL_PARAM_INPUT, SQL_C_LONG, SQL_INTEGER, 0, 0, &n, 0, nullptr);
      for (n = 0; n < kRows; ++n) {
        if (SQLExecute(ins) != SQL_SUCCESS) ++failures[t];
        if (n % 10 == 0) {  // reads interleave with the other threads' writes
          if (SQLExecDirect(sel, sql("SELECT count(*) FROM t"), SQL_NTS) != SQL_SUCCESS) ++failures[t];
          SQLBindCol(sel, 1, SQL_C_LONG, &count, 0, nullptr);
          if (SQLFetch(sel) != SQL_SUCCESS) ++failures[t];
          SQLCloseCursor(sel);
        }
      }
      SQLFreeHandle(SQL_HANDLE_STMT, ins);
      SQLFreeHandle(SQL_HANDLE_STMT, sel);
    });
  }
  for (auto& th : threads) th.join();
  commit();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], 0) << "thread " << t;
  EXPECT_EQ(value("SELECT count(*) FROM t"), kThreads * kRows);
  EXPECT_EQ(value("SELECT count(DISTINCT (thread, n)) FROM t"), kThreads * kRows);
}

// A deadlock or a lock time-out undoes the victim's whole unit of work and answers 40001/-911,
// as DB2 does: its earlier work is gone and its locks go with it, so the peer proceeds.
TEST_F(Transactions, DeadlockAndLockTimeoutRollBackTheWholeTransaction) {
  {
    // Which wait gives up first is the deadlock time-out's, a superuser's setting: the
    // cluster's superuser lets the administrator choose it.
    std::string password;
    std::getline(std::ifstream(env("GVB_SUPER_PASSWORD_FILE")), password);
    const std::string user = env("GVB_SUPER_USER");
    const char* keys[] = {"dbname", "user", "password", nullptr};
    const char* values[] = {"postgres", user.c_str(), password.c_str(), nullptr};
    PGconn* super = PQconnectdbParams(keys, values, 0);
    ASSERT_EQ(PQstatus(super), CONNECTION_OK) << PQerrorMessage(super);
    PGresult* r = PQexec(super, ("GRANT SET ON PARAMETER deadlock_timeout TO " + env("GVB_ADMIN_USER")).c_str());
    EXPECT_EQ(PQresultStatus(r), PGRES_COMMAND_OK) << PQresultErrorMessage(r);
    PQclear(r);
    PQfinish(super);
  }
  ok("CREATE TABLE t (id INTEGER PRIMARY KEY, v INTEGER)");
  ok("CREATE TABLE earlier (n INTEGER)");
  ok("INSERT INTO t VALUES (1, 0), (2, 0)");
  commit();
  struct Case {
    const char* name;
    const char* victim_setting;  // makes this connection the one that gives up
  } cases[] = {
      {"deadlock", "SET deadlock_timeout = '100ms'"},
      {"lock timeout", "SET lock_timeout = '200ms'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SQLHDBC peer = nullptr;
    ASSERT_EQ(connect_admin(henv, &peer, env("GVB_ADMIN_PASSWORD")), SQL_SUCCESS);
    ASSERT_EQ(SQLSetConnectAttr(peer, SQL_ATTR_AUTOCOMMIT, reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_OFF), 0),
              SQL_SUCCESS);
    auto peer_run = [&](const std::string& text) {
      SQLHSTMT s = nullptr;
      SQLAllocHandle(SQL_HANDLE_STMT, peer, &s);
      SQLRETURN rc = SQLExecDirect(s, sql(text), SQL_NTS);
      SQLFreeHandle(SQL_HANDLE_STMT, s);
      return rc;
    };
    // The peer waits long enough never to be the one that gives up, yet never hangs the test.
    SQLINTEGER peer_pid = 0;
    {
      SQLHSTMT s = nullptr;
      SQLAllocHandle(SQL_HANDLE_STMT, peer, &s);
      ASSERT_EQ(SQLExecDirect(s, sql("SELECT pg_backend_pid()"), SQL_NTS), SQL_SUCCESS);
      SQLBindCol(s, 1, SQL_C_LONG, &peer_pid, 0, nullptr);
      ASSERT_EQ(SQLFetch(s), SQL_SUCCESS);
      SQLFreeHandle(SQL_HANDLE_STMT, s);
    }
    ASSERT_EQ(peer_run("SET search_path TO " + schema), SQL_SUCCESS);
    ASSERT_EQ(peer_run("SET deadlock_timeout = '10s'"), SQL_SUCCESS);
    ASSERT_EQ(peer_run("SET lock_timeout = '5s'"), SQL_SUCCESS);
    ok(c.victim_setting);
    commit();

    ok("INSERT INTO earlier VALUES (1)");  // earlier work of the victim's unit of work
    ok("UPDATE t SET v = v + 1 WHERE id = 1");
    ASSERT_EQ(peer_run("UPDATE t SET v = v + 1 WHERE id = 2"), SQL_SUCCESS);
    SQLRETURN peer_rc = SQL_ERROR;
    std::thread waiter([&] { peer_rc = peer_run("UPDATE t SET v = v + 1 WHERE id = 1"); });  // waits for the victim
    std::string peer_waits =
        "SELECT count(*) FROM pg_locks WHERE NOT granted AND pid = " + std::to_string(peer_pid);
    for (int tries = 0; tries < 500 && value(peer_waits) != 1; ++tries)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    Diag d;
    EXPECT_EQ(run("UPDATE t SET v = v + 1 WHERE id = 2", &d), SQL_ERROR);  // waits for the peer
    EXPECT_EQ(d.state, "40001") << d.message;
    EXPECT_EQ(d.native, -911);
    waiter.join();
    EXPECT_EQ(peer_rc, SQL_SUCCESS) << "the victim's locks are gone";
    ASSERT_EQ(SQLEndTran(SQL_HANDLE_DBC, peer, SQL_COMMIT), SQL_SUCCESS);
    EXPECT_EQ(value("SELECT count(*) FROM earlier"), 0) << "the victim's earlier work is undone";
    commit();  // a new unit of work, nothing to report
    EXPECT_EQ(value("SELECT sum(v) FROM t WHERE id = 1"), 1);
    commit();
    ok("UPDATE t SET v = 0");
    ok("RESET deadlock_timeout");
    ok("RESET lock_timeout");
    commit();
    SQLDisconnect(peer);
    SQLFreeHandle(SQL_HANDLE_DBC, peer);
  }
}

// A connection that bounds its lock waits (SQL_ATTR_LOCK_WAIT, set before it connects): a
// statement behind another session's lock gives up after the bound and is undone alone, with
// DB2's statement-level time-out (57033, -913); the unit of work keeps its earlier work and goes
// on, and commits it. A query, an update and a COPY of a parameter array alike. The bound cannot
// be set once the connection is open.
TEST_F(Transactions, ABoundedLockWaitUndoesItsStatementAloneAndKeepsTheUnitOfWork) {
  ok("CREATE TABLE t (id INTEGER, v INTEGER)");
  ok("CREATE TABLE earlier (n INTEGER)");
  ok("INSERT INTO t VALUES (1, 0)");
  commit();
  SQLHDBC bounded = bounded_connection();
  ASSERT_NE(bounded, nullptr);
  EXPECT_EQ(SQLSetConnectAttr(bounded, SQL_ATTR_LOCK_WAIT, reinterpret_cast<SQLPOINTER>(2), 0), SQL_ERROR);
  EXPECT_EQ(diag_of(SQL_HANDLE_DBC, bounded).state, "HY011");
  ASSERT_EQ(SQLSetConnectAttr(bounded, SQL_ATTR_AUTOCOMMIT, reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_OFF), 0),
            SQL_SUCCESS);
  auto bounded_run = [&](const std::string& text, Diag* d = nullptr) {
    SQLHSTMT s = nullptr;
    SQLAllocHandle(SQL_HANDLE_STMT, bounded, &s);
    SQLRETURN rc = SQLExecDirect(s, sql(text), SQL_NTS);
    if (rc == SQL_SUCCESS && text.rfind("SELECT", 0) == 0) rc = SQLFetch(s);
    if (d) *d = diag_of(SQL_HANDLE_STMT, s);
    SQLFreeHandle(SQL_HANDLE_STMT, s);
    return rc;
  };
  // Two rows as one COPY, prepared before anything holds the table.
  SQLHSTMT copy = nullptr;
  SQLAllocHandle(SQL_HANDLE_STMT, bounded, &copy);
  SQLINTEGER ids[2] = {7, 8}, values[2] = {0, 0};
  ASSERT_EQ(SQLPrepare(copy, sql("INSERT INTO " + schema + ".t (id, v) VALUES (?, ?)"), SQL_NTS), SQL_SUCCESS);
  SQLSetStmtAttr(copy, SQL_ATTR_INSERT_BY_COPY, reinterpret_cast<SQLPOINTER>(1), 0);
  SQLSetStmtAttr(copy, SQL_ATTR_PARAMSET_SIZE, reinterpret_cast<SQLPOINTER>(2), 0);
  SQLBindParameter(copy, 1, SQL_PARAM_INPUT, SQL_C_LONG, SQL_INTEGER, 0, 0, ids, 0, nullptr);
  SQLBindParameter(copy, 2, SQL_PARAM_INPUT, SQL_C_LONG, SQL_INTEGER, 0, 0, values, 0, nullptr);
  ASSERT_EQ(SQLEndTran(SQL_HANDLE_DBC, bounded, SQL_COMMIT), SQL_SUCCESS);
  auto copied_rows = [&](Diag* d) {
    const SQLRETURN rc = SQLExecute(copy);
    *d = diag_of(SQL_HANDLE_STMT, copy);
    return rc;
  };
  const struct {
    const char* name;
    std::function<SQLRETURN(Diag*)> waiting;
  } cases[] = {
      {"query", [&](Diag* d) { return bounded_run("SELECT count(*) FROM " + schema + ".t", d); }},
      {"update", [&](Diag* d) { return bounded_run("UPDATE " + schema + ".t SET v = v + 1", d); }},
      {"copy", copied_rows},
  };
  int kept = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(bounded_run("INSERT INTO " + schema + ".earlier VALUES (1)"), SQL_SUCCESS);  // the unit's earlier work
    ++kept;
    ok("LOCK TABLE t IN EXCLUSIVE MODE");  // readers kept out too, until the fixture commits
    Diag d;
    EXPECT_EQ(c.waiting(&d), SQL_ERROR);
    EXPECT_EQ(d.state, "57033") << d.message;
    EXPECT_EQ(d.native, -913);
    commit();
    EXPECT_EQ(c.waiting(&d), SQL_SUCCESS) << d.message;  // the unit goes on
    ASSERT_EQ(SQLEndTran(SQL_HANDLE_DBC, bounded, SQL_COMMIT), SQL_SUCCESS) << diag_of(SQL_HANDLE_DBC, bounded).message;
    EXPECT_EQ(value("SELECT count(*) FROM earlier"), kept) << "the earlier work is kept";
    commit();
  }
  EXPECT_EQ(value("SELECT sum(v) FROM t WHERE id = 1"), 1) << "the refused update changed nothing";
  EXPECT_EQ(value("SELECT count(*) FROM t"), 3) << "the refused copy wrote nothing";
  commit();
  SQLFreeHandle(SQL_HANDLE_STMT, copy);
  SQLDisconnect(bounded);
  SQLFreeHandle(SQL_HANDLE_DBC, bounded);
}

// Once a connection shares one bound among its statements' lock waits (SQL_ATTR_LOCK_WAIT_LEFT,
// which a server sets as each request begins), each statement waits at most what is left: after a
// wait that ran out of it, the next statements behind another session's lock are refused at once
// (the session's lock_timeout is what is left, 1 ms), and setting the bound anew gives them the
// whole of it again. Statements that met no wait leave the session's setting as it was, and a SET
// that a rolled back unit of work took back with it is sent again where it is needed.
TEST_F(Transactions, StatementsShareOneBoundOnTheirLockWaitsOnceItIsShared) {
  ok("CREATE TABLE t (id INTEGER)");
  ok("CREATE TABLE u (id INTEGER)");
  commit();
  SQLHDBC bounded = bounded_connection();
  ASSERT_NE(bounded, nullptr);
  ASSERT_EQ(SQLSetConnectAttr(bounded, SQL_ATTR_AUTOCOMMIT, reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_OFF), 0),
            SQL_SUCCESS);
  auto bounded_run = [&](const std::string& text) { return value_on(bounded, text); };
  auto share = [&](SQLULEN milliseconds) { share_bound(bounded, milliseconds); };
  auto left = [&] { return bound_left(bounded); };
  const std::string in_force = "SELECT current_setting('lock_timeout')";
  EXPECT_EQ(bounded_run(in_force), "1s");
  // A statement's round trips, the same without the shared bound and with it.
  const std::string read_u = "SELECT count(*) FROM " + schema + ".u";
  auto round_trips_of = [&](const std::string& text) {
    const long before = gvbcli_round_trips();
    EXPECT_EQ(bounded_run(text), "0");
    return gvbcli_round_trips() - before;
  };
  round_trips_of(read_u);
  const long alone = round_trips_of(read_u);
  share(1000);
  EXPECT_EQ(round_trips_of(read_u), alone) << "the shared bound took a round trip of its own";
  EXPECT_EQ(bounded_run(in_force), "1s") << "statements that met no wait changed the setting";
  EXPECT_GT(left(), 900u);
  ASSERT_EQ(SQLEndTran(SQL_HANDLE_DBC, bounded, SQL_COMMIT), SQL_SUCCESS);  // lets its read of u go

  ok("LOCK TABLE t IN EXCLUSIVE MODE");
  ok("LOCK TABLE u IN EXCLUSIVE MODE");
  EXPECT_EQ(bounded_run("SELECT count(*) FROM " + schema + ".t"), "failed 57033");
  EXPECT_EQ(left(), 0u) << "the wait spent the bound";
  EXPECT_EQ(bounded_run("SELECT count(*) FROM " + schema + ".u"), "failed 57033");
  EXPECT_EQ(bounded_run(in_force), "1ms") << "a statement after the bound ran out waits again";
  commit();  // the holder lets go
  share(1000);
  EXPECT_EQ(round_trips_of(read_u), alone) << "the setting's change took a round trip of its own";
  EXPECT_EQ(bounded_run(in_force), "1s") << "the bound set anew";

  // Spent inside a unit of work that is then rolled back, which takes its SET back: the setting
  // before it (the whole bound, committed) is in force again.
  ASSERT_EQ(SQLEndTran(SQL_HANDLE_DBC, bounded, SQL_COMMIT), SQL_SUCCESS);
  ASSERT_EQ(bounded_run("SELECT count(*) FROM " + schema + ".u"), "0");
  share(0);
  EXPECT_EQ(bounded_run(in_force), "1ms");
  ASSERT_EQ(SQLEndTran(SQL_HANDLE_DBC, bounded, SQL_ROLLBACK), SQL_SUCCESS);
  EXPECT_EQ(bounded_run(in_force), "1ms") << "the rolled back SET was not sent again";
  ASSERT_EQ(SQLEndTran(SQL_HANDLE_DBC, bounded, SQL_ROLLBACK), SQL_SUCCESS);
  SQLDisconnect(bounded);
  SQLFreeHandle(SQL_HANDLE_DBC, bounded);
}

// Two statements that change one row another session holds, the second asked while the first
// waits: the second queues behind the first (for its hold on the row, then for the row's holder),
// and still waits one bound in all (3 seconds here). Both are refused with the bound's state
// while the holder still holds the row, which lets go 5 seconds after they began, before a second
// bound would end.
TEST_F(Transactions, AStatementQueuedBehindAnotherWaiterWaitsOneBound) {
  ok("CREATE TABLE t (id INTEGER, v INTEGER)");
  ok("INSERT INTO t VALUES (1, 0)");
  commit();
  SQLHDBC waiters[] = {bounded_connection(3), bounded_connection(3)};
  ASSERT_NE(waiters[0], nullptr);
  ASSERT_NE(waiters[1], nullptr);
  const std::string first_pid = value_on(waiters[0], "SELECT pg_catalog.pg_backend_pid()");
  ok("UPDATE t SET v = 1 WHERE id = 1");  // held until the fixture commits
  std::atomic<bool> released{false};
  struct Answer {
    std::string state;
    bool in_time = false;
    long long after_ms = 0;
  } answers[2];
  const auto began = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    if (i == 1) {  // the first waits already
      const std::string waiting = "SELECT count(*) FROM pg_catalog.pg_locks WHERE NOT granted AND pid = " + first_pid;
      for (int tries = 0; tries < 1000 && value(waiting) == 0; ++tries)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    threads.emplace_back([&, i] {
      answers[i].state = value_on(waiters[i], "UPDATE " + schema + ".t SET v = 2 WHERE id = 1 RETURNING v");
      answers[i].in_time = !released.load();
      answers[i].after_ms =
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began).count();
    });
  }
  std::this_thread::sleep_until(began + std::chrono::seconds(5));
  released = true;
  commit();
  for (std::thread& t : threads) t.join();
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i == 0 ? "the first waiter" : "the waiter queued behind it");
    EXPECT_EQ(answers[i].state, "failed 57033");
    EXPECT_TRUE(answers[i].in_time) << "answered after the holder let go, after " << answers[i].after_ms << " ms";
  }
  for (SQLHDBC c : waiters) {
    SQLEndTran(SQL_HANDLE_DBC, c, SQL_ROLLBACK);
    SQLDisconnect(c);
    SQLFreeHandle(SQL_HANDLE_DBC, c);
  }
}

// A statement's own work spends nothing of the shared bound, however long it takes: only a
// statement that waited for another session's lock spends its time from it (the server tells the
// client of each wait as it answers). So a request whose work took longer than its bound still
// waits for a lock it meets afterwards.
TEST_F(Transactions, WorkSpendsNothingOfTheSharedBoundAndAWaitSpendsIt) {
  ok("CREATE TABLE t (id INTEGER)");
  commit();
  SQLHDBC bounded = bounded_connection();
  ASSERT_NE(bounded, nullptr);
  ASSERT_EQ(SQLSetConnectAttr(bounded, SQL_ATTR_AUTOCOMMIT, reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_OFF), 0),
            SQL_SUCCESS);
  share_bound(bounded, 1000);
  EXPECT_EQ(value_on(bounded, "SELECT 1 FROM pg_sleep(1.2)"), "1");
  EXPECT_GT(bound_left(bounded), 900u) << "the statement's work spent the bound";
  EXPECT_EQ(value_on(bounded, "SELECT current_setting('lock_timeout')"), "1s");
  ok("LOCK TABLE t IN EXCLUSIVE MODE");
  EXPECT_EQ(value_on(bounded, "SELECT count(*) FROM " + schema + ".t"), "failed 57033") << "it waited its bound";
  EXPECT_EQ(bound_left(bounded), 0u) << "the wait spent the bound";
  commit();
  ASSERT_EQ(SQLEndTran(SQL_HANDLE_DBC, bounded, SQL_ROLLBACK), SQL_SUCCESS);
  SQLDisconnect(bounded);
  SQLFreeHandle(SQL_HANDLE_DBC, bounded);
}

// A message of several statements (the simple protocol's, as a SQL session sends one) has one
// statement start for all of them; each statement still waits a bound of its own for another
// session's lock (the session's lock_timeout, 5 s), never what an earlier statement of the message
// left of it. The first statement works 4 s (pg_sleep), the second then waits for a table the
// fixture holds, at its run (LOCK TABLE) or at its parse (a query): it is still waiting when a
// session that began its own wait after the message began has been refused by the same bound; it
// is granted once the holder lets go after that refusal, and, where the holder keeps the table,
// refused by its own bound (55P03) while the table is still held.
TEST_F(Transactions, EachStatementOfAMessageWaitsItsOwnBound) {
  ok("CREATE TABLE t (id INTEGER)");
  ok("CREATE TABLE u (id INTEGER)");
  commit();
  auto session = [&] {
    const std::string user = env("GVB_ADMIN_USER"), password = env("GVB_ADMIN_PASSWORD");
    const char* keys[] = {"dbname", "user", "password", nullptr};
    const char* values[] = {native_database.c_str(), user.c_str(), password.c_str(), nullptr};
    PGconn* pg = PQconnectdbParams(keys, values, 0);
    EXPECT_EQ(PQstatus(pg), CONNECTION_OK) << PQerrorMessage(pg);
    PQclear(PQexec(pg, "SET lock_timeout = '5s'"));
    return pg;
  };
  // The state of the message's last result: "" for success, else its SQLSTATE.
  auto answer_of = [](PGconn* pg) {
    std::string state;
    while (PGresult* r = PQgetResult(pg)) {
      const ExecStatusType status = PQresultStatus(r);
      if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
        const char* code = PQresultErrorField(r, PG_DIAG_SQLSTATE);
        state = code ? code : "?????";
      }
      PQclear(r);
    }
    return state;
  };
  // The first column of the first row of a query, as a number (-1 when there is none).
  auto seen = [](PGconn* pg, const std::string& text) {
    PGresult* r = PQexec(pg, text.c_str());
    const long long v = PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) > 0 ? std::atoll(PQgetvalue(r, 0, 0)) : -1;
    PQclear(r);
    return v;
  };
  PGconn* observer = session();
  const std::string t = schema + ".t", u = schema + ".u";
  const struct {
    const char* name;
    std::string second;
    bool let_go;  // the holder lets go once the reference was refused, or keeps the table
  } cases[] = {{"a lock waited for at its run, let go", "LOCK TABLE " + t + " IN ACCESS EXCLUSIVE MODE", true},
               {"a lock waited for at its parse, let go", "SELECT count(*) FROM " + t, true},
               {"a lock waited for at its run, kept", "LOCK TABLE " + t + " IN ACCESS EXCLUSIVE MODE", false},
               {"a lock waited for at its parse, kept", "SELECT count(*) FROM " + t, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PGconn* message = session();
    PGconn* reference = session();
    const std::string pid = PQbackendPID(message) ? std::to_string(PQbackendPID(message)) : "0";
    ok("LOCK TABLE t IN EXCLUSIVE MODE");
    ok("LOCK TABLE u IN EXCLUSIVE MODE");  // both held until the fixture commits
    const auto sent = std::chrono::steady_clock::now();  // for the printed account alone
    const auto since_sent = [&sent] {
      return std::chrono::duration<double>(std::chrono::steady_clock::now() - sent).count();
    };
    ASSERT_EQ(PQsendQuery(message, ("SELECT pg_catalog.pg_sleep(4); " + c.second).c_str()), 1);
    // Seen by a session of its own, each look its own transaction: the fixture's transaction would
    // see the activity as it was at its first look.
    for (int tries = 0; tries < 2000 && seen(observer, "SELECT count(*) FROM pg_catalog.pg_stat_activity WHERE pid = " +
                                                           pid + " AND state = 'active'") == 0;
         ++tries)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // The reference waits from after the message's start, for the other table, one bound.
    ASSERT_EQ(PQsendQuery(reference, ("SELECT count(*) FROM " + u).c_str()), 1);
    for (int tries = 0; tries < 4000 && value("SELECT count(*) FROM pg_catalog.pg_locks WHERE NOT granted AND pid = " +
                                              pid) == 0;
         ++tries)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(value("SELECT count(*) FROM pg_catalog.pg_locks WHERE NOT granted AND pid = " + pid), 1)
        << "the message's second statement waits";
    const std::string reference_answer = answer_of(reference);
    std::printf("%s: the reference answered '%s' %.2f s after the message was sent\n", c.name,
                reference_answer.c_str(), since_sent());
    EXPECT_EQ(reference_answer, "55P03") << "the reference was refused by its bound";
    ASSERT_EQ(PQconsumeInput(message), 1);
    const bool waiting_after = PQisBusy(message) == 1;
    if (c.let_go) {
      commit();  // the holder lets go
      const std::string answer = answer_of(message);
      std::printf("%s: the message answered '%s' %.2f s after it was sent\n", c.name, answer.c_str(), since_sent());
      EXPECT_EQ(answer, "") << "the second statement was refused before the holder let go";
    } else {
      // Refused by the bound of its own, the holder still holding the table.
      const std::string answer = answer_of(message);
      std::printf("%s: the message answered '%s' %.2f s after it was sent\n", c.name, answer.c_str(), since_sent());
      EXPECT_EQ(answer, "55P03") << "the second statement waited beyond its own bound";
      EXPECT_EQ(value("SELECT count(*) FROM pg_catalog.pg_locks l JOIN pg_catalog.pg_class c ON c.oid = l.relation "
                      "WHERE l.granted AND c.relname = 't' AND l.pid = pg_catalog.pg_backend_pid()"),
                1)
          << "the holder still holds the table";
      commit();
    }
    EXPECT_TRUE(waiting_after) << "the second statement answered before the reference's bound ended";
    PQfinish(message);
    PQfinish(reference);
  }
  PQfinish(observer);
}

// While the ends of a unit of work are held, a commit asked for answers success and the unit goes
// on; a mark set in it takes back what was done after it alone, or keeps it. A lock time-out
// meanwhile undoes the whole unit, and the first end after the hold says so (40506) and stores
// nothing of what came after it either.
TEST_F(Transactions, AUnitWhoseEndsAreHeldEndsOnceAndSaysWhenItWasUndone) {
  ok("CREATE TABLE t (id INTEGER PRIMARY KEY, v INTEGER)");
  ok("INSERT INTO t VALUES (1, 0)");
  ok("SET lock_timeout = '100ms'");
  commit();
  const std::string password = env("GVB_ADMIN_PASSWORD"), user = env("GVB_ADMIN_USER");
  const char* keys[] = {"dbname", "user", "password", nullptr};
  const char* values[] = {"postgres", user.c_str(), password.c_str(), nullptr};
  PGconn* other = PQconnectdbParams(keys, values, 0);
  ASSERT_EQ(PQstatus(other), CONNECTION_OK) << PQerrorMessage(other);
  auto other_sees = [&] {
    PGresult* r = PQexec(other, ("SELECT string_agg(id::text, ',' ORDER BY id) FROM " + schema + ".t").c_str());
    std::string ids = PQresultStatus(r) == PGRES_TUPLES_OK ? PQgetvalue(r, 0, 0) : PQresultErrorMessage(r);
    PQclear(r);
    return ids;
  };
  auto attribute = [&](SQLINTEGER name, SQLULEN v) {
    return SQLSetConnectAttr(hdbc, name, reinterpret_cast<SQLPOINTER>(v), 0);
  };

  ASSERT_EQ(attribute(SQL_ATTR_HOLD_ENDS, 1), SQL_SUCCESS);
  ok("INSERT INTO t VALUES (2, 0)");
  EXPECT_EQ(SQLEndTran(SQL_HANDLE_DBC, hdbc, SQL_COMMIT), SQL_SUCCESS);
  EXPECT_EQ(other_sees(), "1") << "a held commit stored the unit";
  const struct {
    SQLULEN end;
    const char* kept;
  } marks[] = {{SQL_UNIT_MARK_UNDO, "1,2"}, {SQL_UNIT_MARK_KEEP, "1,2,3"}};
  for (const auto& m : marks) {
    ASSERT_EQ(attribute(SQL_ATTR_UNIT_MARK, SQL_UNIT_MARK_SET), SQL_SUCCESS) << diag_of(SQL_HANDLE_DBC, hdbc).message;
    ok("INSERT INTO t VALUES (3, 0)");
    EXPECT_EQ(attribute(SQL_ATTR_UNIT_MARK, m.end), SQL_SUCCESS) << diag_of(SQL_HANDLE_DBC, hdbc).message;
    SQLHSTMT s = stmt();
    char ids[64] = "";
    SQLLEN length = 0;
    ASSERT_EQ(SQLExecDirect(s, sql("SELECT string_agg(id::text, ',' ORDER BY id) FROM t"), SQL_NTS), SQL_SUCCESS);
    SQLBindCol(s, 1, SQL_C_CHAR, ids, sizeof ids, &length);
    EXPECT_EQ(SQLFetch(s), SQL_SUCCESS);
    SQLFreeHandle(SQL_HANDLE_STMT, s);
    EXPECT_STREQ(ids, m.kept);
  }

  PGresult* held = PQexec(other, ("BEGIN; SELECT v FROM " + schema + ".t WHERE id = 1 FOR UPDATE").c_str());
  ASSERT_EQ(PQresultStatus(held), PGRES_TUPLES_OK) << PQresultErrorMessage(held);
  PQclear(held);
  Diag d;
  EXPECT_EQ(run("UPDATE t SET v = 1 WHERE id = 1", &d), SQL_ERROR);
  EXPECT_EQ(d.native, -911) << d.message;
  PQclear(PQexec(other, "ROLLBACK"));
  EXPECT_EQ(SQLEndTran(SQL_HANDLE_DBC, hdbc, SQL_COMMIT), SQL_SUCCESS) << "held";
  ok("INSERT INTO t VALUES (4, 0)");
  ASSERT_EQ(attribute(SQL_ATTR_HOLD_ENDS, 0), SQL_SUCCESS);
  EXPECT_EQ(SQLEndTran(SQL_HANDLE_DBC, hdbc, SQL_COMMIT), SQL_ERROR) << "the undone unit's commit answered success";
  EXPECT_EQ(diag_of(SQL_HANDLE_DBC, hdbc).state, "40506");
  EXPECT_EQ(other_sees(), "1") << "a unit undone in part was stored";
  PQfinish(other);
  ok("RESET lock_timeout");
  commit();
}
