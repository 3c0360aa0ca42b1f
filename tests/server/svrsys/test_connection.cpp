// Connection records: each holds its own database session, transaction and error record, so
// that two connections of one process, as two users, see only their own rights and work.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "server/svrsys/svrsys_fixture.h"
#include "svrsys/db_context.h"
#include "svrsys/db_core.h"
#include "svrsys/db_instance.h"

namespace {

using svrsys_test::pg;
using svrsys_test::TestDatabase;

// The CLI takes non-const text, hence the casts. The pointer leads into `s` itself, so it is valid
// only as long as that string; a temporary lasts until the end of the full call expression.
SQLCHAR* text_of(const std::string& s) { return reinterpret_cast<SQLCHAR*>(const_cast<char*>(s.c_str())); }

// The one number a query answers on the current connection, or -1 when it fails.
long long scalar(const std::string& query) {
  // The statement belongs to whichever connection the calling thread has made current. Nothing is
  // committed or rolled back here, so the query also sees that connection's own open work.
  SQLHSTMT statement = nullptr;
  SQLAllocHandle(SQL_HANDLE_STMT, db_connection_handle(), &statement);
  long long value = -1;
  SQLINTEGER cell = 0;
  SQLLEN indicator = 0;
  // The chain stops at the first step that does not answer plain SQL_SUCCESS, so a query without
  // rows gives -1 as well: its SQLFetch answers SQL_NO_DATA.
  if (SQLExecDirect(statement, text_of(query), SQL_NTS) == SQL_SUCCESS && SQLFetch(statement) == SQL_SUCCESS &&
      SQLGetData(statement, 1, SQL_C_LONG, &cell, 0, &indicator) == SQL_SUCCESS)
    value = cell;
  SQLFreeHandle(SQL_HANDLE_STMT, statement);
  return value;
}

// A role with a schema of its own name.
struct Role {
  std::string name, password;
  // Members are initialised in declaration order, so `name` is complete when `password` is built
  // from it. Roles belong to the whole cluster, so the process id keeps parallel runs apart:
  // suffix "a" in process 4711 gives conn_a_4711.
  explicit Role(const std::string& suffix) : name("conn_" + suffix + "_" + std::to_string(getpid())), password("pw-" + name) {
    // Clears a role left behind by an earlier process that had the same id.
    pg("postgres", "CALL gvbcli.drop_login_role('" + name + "')");
    pg(TestDatabase::name(), "CALL gvbcli.create_login_role('" + name + "', '" + password + "', true)");
  }
  ~Role() {
    // The role drops its own schema, tables included, before the role goes: PostgreSQL refuses to
    // drop a role that still owns objects.
    svrsys_test::pg_as(name, password, TestDatabase::name(), "DROP SCHEMA IF EXISTS " + name + " CASCADE");
    pg("postgres", "CALL gvbcli.drop_login_role('" + name + "')");
  }
};

// A connection record made current for the scope.
struct Current {
  DB_CONNECTION* previous;
  // Keeps what `db_connection_use` returns and hands it back in the destructor, so scopes can nest
  // and an early return from a failed ASSERT still restores the earlier connection.
  explicit Current(DB_CONNECTION* connection) : previous(db_connection_use(connection)) {}
  ~Current() { db_connection_use(previous); }
};

// The roles are members, so they are destroyed after TearDown has closed both sessions; dropping a
// schema would otherwise wait for locks held by an open transaction.
class ConnectionRecords : public ::testing::Test {
 protected:
  Role a{"a"}, b{"b"};
  DB_CONNECTION* first = db_connection_create();
  DB_CONNECTION* second = db_connection_create();
  DB_INSTANCE* first_instance = nullptr;
  DB_INSTANCE* second_instance = nullptr;

  void SetUp() override {
    ASSERT_FALSE(svrsys_test::env("PGHOST").empty()) << "run through the test command";
    DB_INSTANCE_CONFIG config{};
    {
      // The open works on the current connection, so each record is made current before its user
      // logs in.
      Current use(first);
      ASSERT_EQ(DB_instance_open(TestDatabase::name().c_str(), a.name.c_str(), a.password.c_str(), &config, &first_instance), 0);
    }
    Current use(second);
    ASSERT_EQ(DB_instance_open(TestDatabase::name().c_str(), b.name.c_str(), b.password.c_str(), &config, &second_instance), 0);
  }
  void TearDown() override {
    // Also runs when SetUp stopped at a failed ASSERT, so an instance may still be null while both
    // records exist and need freeing.
    for (auto [connection, instance] : {std::pair{first, first_instance}, std::pair{second, second_instance}}) {
      if (instance) {
        // The inner scope ends before the record is freed, so a freed record is not left current.
        Current use(connection);
        DB_instance_close(instance);
      }
      db_connection_free(connection);
    }
  }
};

TEST_F(ConnectionRecords, EachConnectionKeepsItsUserRightsAndTransactions) {
  const std::string a_table = a.name + ".parcels", b_table = b.name + ".parcels";
  {
    Current use(first);
    EXPECT_EQ(svrsys_test::upper(a.name), db_current_user_name());
    ASSERT_EQ(db_execute_ddlsql(("CREATE TABLE " + a_table + " (id INTEGER)").c_str(), 1, 0), 0);
    ASSERT_EQ(db_execute_ddlsql(("INSERT INTO " + a_table + " VALUES (1)").c_str(), 1, 0), 0);
    ASSERT_EQ(db_commit(), SQL_SUCCESS);
    ASSERT_EQ(db_execute_ddlsql(("INSERT INTO " + a_table + " VALUES (2)").c_str(), 1, 0), 0);  // left open
  }
  {
    Current use(second);
    EXPECT_EQ(svrsys_test::upper(b.name), db_current_user_name());
    EXPECT_EQ(scalar("SELECT count(*) FROM " + a_table), -1) << "the second user has no right on the first's table";
    // `scalar` calls the CLI directly, so its failed query stores nothing in this record.
    EXPECT_EQ(db_instance_xerr()->error_code, 0) << "the error record is the connection's own until it stores one";
    ASSERT_EQ(db_execute_ddlsql(("CREATE TABLE " + b_table + " (id INTEGER)").c_str(), 1, 0), 0);
    ASSERT_EQ(db_execute_ddlsql(("INSERT INTO " + b_table + " VALUES (7)").c_str(), 1, 0), 0);
    ASSERT_EQ(db_commit(), SQL_SUCCESS);  // commits the second user's work only
  }
  {
    Current use(first);
    // Two rows: the committed 1 and the open 2. The rollback below leaves only the 1.
    EXPECT_EQ(scalar("SELECT count(*) FROM " + a_table), 2) << "the open work is still there";
    ASSERT_EQ(db_rollback(), SQL_SUCCESS);
    EXPECT_EQ(scalar("SELECT count(*) FROM " + a_table), 1) << "the rollback undid the first user's open row only";
  }
  EXPECT_EQ(svrsys_test::pg_as(b.name, b.password, TestDatabase::name(), "SELECT count(*) FROM " + b_table), "1")
      << "the second user's commit stands";
  EXPECT_EQ(svrsys_test::pg_as(a.name, a.password, TestDatabase::name(), "SELECT count(*) FROM " + a_table), "1");
}

TEST_F(ConnectionRecords, ThreadsWorkOnTheConnectionTheyMadeCurrent) {
  std::string seen[2];
  std::thread threads[2];
  DB_CONNECTION* records[2] = {first, second};
  // `i` is captured by value because the loop changes it. The rest is captured by reference, which
  // holds because both threads are joined before these locals go. Each thread writes only its own
  // element of `seen`.
  for (int i = 0; i < 2; ++i)
    threads[i] = std::thread([&, i] {
      Current use(records[i]);
      for (int round = 0; round < 50 && seen[i].empty(); ++round)
        if (scalar("SELECT 1") != 1) seen[i] = "query failed";
      if (seen[i].empty()) seen[i] = db_current_user_name();
    });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(seen[0], svrsys_test::upper(a.name));
  EXPECT_EQ(seen[1], svrsys_test::upper(b.name));
  EXPECT_EQ(db_current_instance(), nullptr) << "this thread's default connection opened nothing";
}

}  // namespace
