// Statements kept prepared by the connection: a text prepared again takes over the server's
// statement instead of parsing and planning it anew, and whatever another session changed
// before the prepare is seen at the prepare, with the same answer a fresh prepare gives. Each
// test runs on both roads of the check: the CLI's server side, and a database without it
// (made from template0), where the statement is planned again with EXPLAIN EXECUTE.
#include <string>
#include <vector>

#include "platform/cli/cli_fixture.h"

using namespace clitest;

namespace {

enum class Road { ServerSide, WithoutServerSide };

class KeptStatements : public CliTest, public ::testing::WithParamInterface<Road> {
 protected:
  // On the road without the server side the test's connection and schema move to a database
  // of the test's own, made from template0, which has none of our schemas.
  void SetUp() override {
    CliTest::SetUp();
    if (HasFatalFailure() || GetParam() != Road::WithoutServerSide) return;
    ok("DROP SCHEMA " + schema + " CASCADE");
    commit();
    plain_database = "cli_kept_" + std::to_string(getpid());
    ASSERT_EQ(admin("DROP DATABASE IF EXISTS " + plain_database), "");
    ASSERT_EQ(admin("CREATE DATABASE " + plain_database + " TEMPLATE template0"), "");
    ASSERT_EQ(admin("SELECT 1 FROM pg_proc WHERE proname = 'check_statement'", plain_database), "none")
        << "the database has the server side";
    SQLDisconnect(hdbc);
    ASSERT_EQ(connect_to(hdbc, plain_database), SQL_SUCCESS) << diag_of(SQL_HANDLE_DBC, hdbc).message;
    ASSERT_EQ(SQLSetConnectAttr(hdbc, SQL_ATTR_AUTOCOMMIT, reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_OFF), 0),
              SQL_SUCCESS);
    native_database = plain_database;
    ok("CREATE SCHEMA " + schema);
    ok("SET search_path TO " + schema);
    commit();
  }

  void TearDown() override {
    CliTest::TearDown();
    if (!plain_database.empty()) { EXPECT_EQ(admin("DROP DATABASE " + plain_database), ""); }
  }

  std::string database() const { return plain_database.empty() ? "postgres" : plain_database; }

  SQLRETURN connect_to(SQLHDBC dbc, const std::string& name, const std::string& user = env("GVB_ADMIN_USER"),
                       const std::string& password = env("GVB_ADMIN_PASSWORD")) {
    return SQLConnect(dbc, sql(name), SQL_NTS, sql(user), SQL_NTS, sql(password), SQL_NTS);
  }

  // Runs PostgreSQL text as the administrator outside any transaction block: "" when it went
  // through with rows, "none" without rows, else its SQLSTATE.
  std::string admin(const std::string& text, const std::string& on = "postgres") {
    const std::string user = env("GVB_ADMIN_USER"), password = env("GVB_ADMIN_PASSWORD");
    const char* keys[] = {"dbname", "user", "password", nullptr};
    const char* values[] = {on.c_str(), user.c_str(), password.c_str(), nullptr};
    PGconn* pg = PQconnectdbParams(keys, values, 0);
    if (PQstatus(pg) != CONNECTION_OK) {
      ADD_FAILURE() << PQerrorMessage(pg);
      PQfinish(pg);
      return "08006";
    }
    PGresult* r = PQexec(pg, text.c_str());
    const char* state = PQresultErrorField(r, PG_DIAG_SQLSTATE);
    std::string out = state ? state : (PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) == 0 ? "none" : "");
    PQclear(r);
    PQfinish(pg);
    return out;
  }

  struct Answer {
    SQLRETURN prepared = SQL_ERROR;
    Diag diag;                        // the prepare's, when it failed
    std::vector<SQLULEN> sizes;       // each column's described size
    std::vector<SQLLEN> nullable;     // each column's nullability
    std::vector<std::string> tables;  // each column's table and schema
    std::vector<std::string> schemas;
    std::vector<std::string> values;  // the first row, as text
  };

  // Prepares the text on a new handle of `on`, describes it (unless told not to), runs it and
  // reads its first row.
  Answer prepare_and_read(const std::string& text, SQLHDBC on = nullptr, bool describe = true) {
    Answer a;
    SQLHSTMT s = nullptr;
    EXPECT_EQ(SQLAllocHandle(SQL_HANDLE_STMT, on ? on : hdbc, &s), SQL_SUCCESS);
    a.prepared = SQLPrepare(s, sql(text), SQL_NTS);
    if (a.prepared != SQL_SUCCESS) {
      a.diag = diag_of(SQL_HANDLE_STMT, s);
      SQLFreeHandle(SQL_HANDLE_STMT, s);
      return a;
    }
    SQLSMALLINT columns = 0;
    EXPECT_EQ(SQLNumResultCols(s, &columns), SQL_SUCCESS);
    for (SQLUSMALLINT i = 1; describe && i <= columns; ++i) {
      SQLULEN size = 0;
      SQLSMALLINT type = 0;
      SQLCHAR name[64];
      EXPECT_EQ(SQLDescribeCol(s, i, name, sizeof name, nullptr, &type, &size, nullptr, nullptr), SQL_SUCCESS);
      a.sizes.push_back(size);
      SQLLEN nullable = -1;
      EXPECT_EQ(SQLColAttribute(s, i, SQL_DESC_NULLABLE, nullptr, 0, nullptr, &nullable), SQL_SUCCESS);
      a.nullable.push_back(nullable);
      char text_value[128] = {0};
      EXPECT_EQ(SQLColAttribute(s, i, SQL_DESC_TABLE_NAME, text_value, sizeof text_value, nullptr, nullptr),
                SQL_SUCCESS);
      a.tables.push_back(text_value);
      EXPECT_EQ(SQLColAttribute(s, i, SQL_DESC_SCHEMA_NAME, text_value, sizeof text_value, nullptr, nullptr),
                SQL_SUCCESS);
      a.schemas.push_back(text_value);
    }
    EXPECT_EQ(SQLExecute(s), SQL_SUCCESS) << text << ": " << diag_of(SQL_HANDLE_STMT, s).message;
    if (SQLFetch(s) == SQL_SUCCESS) {
      for (SQLUSMALLINT i = 1; i <= columns; ++i) {
        char value[256] = {0};
        SQLLEN length = 0;
        EXPECT_EQ(SQLGetData(s, i, SQL_C_CHAR, value, sizeof value, &length), SQL_SUCCESS);
        a.values.push_back(length == SQL_NULL_DATA ? "NULL" : value);
      }
    }
    SQLFreeHandle(SQL_HANDLE_STMT, s);
    return a;
  }

  long long server_statements() { return value("SELECT count(*) FROM pg_prepared_statements"); }

  std::string plain_database;  // the road without the server side: the test's own database
};

TEST_P(KeptStatements, ATextPreparedAgainIsTakenOverAndAnotherSessionsChangeIsSeenAtThePrepare) {
  ok("CREATE TABLE t (id INTEGER, name VARCHAR(10))");
  ok("INSERT INTO t VALUES (1, 'one')");
  commit();
  const std::string text = "SELECT id, name FROM t WHERE id = 1";
  prepare_and_read(text);
  prepare_and_read(text);  // the first take-over prepares the connection's check of kept statements
  const long long before = server_statements();
  const Answer again = prepare_and_read(text);
  EXPECT_EQ(server_statements(), before) << "the kept statement taken over, none prepared beside it";
  EXPECT_EQ(again.values, (std::vector<std::string>{"1", "one"}));
  commit();

  // Each change comes from another session right before the prepare, with no exchange of the
  // connection's between them.
  const SQLLEN kMayBeNull = SQL_NULLABLE, kNotNull = SQL_NO_NULLS;
  struct Change {
    const char* what;
    const char* definition;
    const char* text;
    std::vector<SQLULEN> sizes;
    std::vector<SQLLEN> nullable;
    std::vector<std::string> values;
  } changes[] = {
      {"a column widened", "ALTER TABLE t ALTER COLUMN name TYPE VARCHAR(40); UPDATE t SET name = repeat('w', 30)",
       "SELECT id, name FROM t WHERE id = 1", {10, 40}, {kMayBeNull, kMayBeNull}, {"1", std::string(30, 'w')}},
      {"a column added", "ALTER TABLE t ADD COLUMN extra INTEGER DEFAULT 7", "SELECT * FROM t WHERE id = 1",
       {10, 40, 10}, {kMayBeNull, kMayBeNull, kMayBeNull}, {"1", std::string(30, 'w'), "7"}},
      {"a column made not null", "ALTER TABLE t ALTER COLUMN id SET NOT NULL", "SELECT id, name FROM t WHERE id = 1",
       {10, 40}, {kNotNull, kMayBeNull}, {"1", std::string(30, 'w')}},
      {"the table dropped and made again",
       "DROP TABLE t; CREATE TABLE t (id INTEGER, name VARCHAR(5)); INSERT INTO t VALUES (1, 'new')",
       "SELECT id, name FROM t WHERE id = 1", {10, 5}, {kMayBeNull, kMayBeNull}, {"1", "new"}},
  };
  for (const Change& c : changes) {
    SCOPED_TRACE(c.what);
    prepare_and_read(c.text);  // kept, with the definition before the change
    commit();                  // the other session's change waits for no lock of ours
    native(c.definition);
    const Answer after = prepare_and_read(c.text);
    ASSERT_EQ(after.prepared, SQL_SUCCESS) << after.diag.message;
    EXPECT_EQ(after.sizes, c.sizes);
    EXPECT_EQ(after.nullable, c.nullable);
    EXPECT_EQ(after.values, c.values);
    commit();
  }

  // A change through the connection itself is found the same way.
  prepare_and_read(text);
  ok("ALTER TABLE t ALTER COLUMN name TYPE VARCHAR(12)");
  commit();
  EXPECT_EQ(prepare_and_read(text).sizes, (std::vector<SQLULEN>{10, 12}));
  commit();

  // A table gone: the prepare fails as a fresh prepare of the text does.
  prepare_and_read(text);
  commit();
  native("DROP TABLE t");
  const Answer gone = prepare_and_read(text);
  EXPECT_EQ(gone.prepared, SQL_ERROR);
  const Answer fresh = prepare_and_read("SELECT id, name FROM t WHERE 1 = id");
  EXPECT_EQ(gone.diag.state, fresh.diag.state);
  EXPECT_EQ(gone.diag.native, fresh.diag.native);
  EXPECT_FALSE(gone.diag.state.empty());
}

TEST_P(KeptStatements, ARightTakenBackIsRefusedAtThePrepare) {
  const std::string role = "kept_reader_" + std::to_string(getpid()) + (GetParam() == Road::ServerSide ? "s" : "p");
  // Roles are made where the cluster's role routine is (the database without the server side has none).
  admin("CALL gvbcli.drop_login_role('" + role + "')");
  ASSERT_EQ(admin("CALL gvbcli.create_login_role('" + role + "', 'kept-1', false)"), "");
  native("GRANT USAGE ON SCHEMA " + schema + " TO " + role + "; CREATE TABLE " + schema +
         ".shared (id INTEGER); INSERT INTO " + schema + ".shared VALUES (5); GRANT SELECT ON " + schema +
         ".shared TO " + role);
  SQLHDBC reader = nullptr;
  ASSERT_EQ(SQLAllocHandle(SQL_HANDLE_DBC, henv, &reader), SQL_SUCCESS);
  ASSERT_EQ(connect_to(reader, database(), role, "kept-1"), SQL_SUCCESS)
      << diag_of(SQL_HANDLE_DBC, reader).message;
  const std::string text = "SELECT id FROM " + schema + ".shared";
  EXPECT_EQ(prepare_and_read(text, reader).values, std::vector<std::string>{"5"});
  EXPECT_EQ(prepare_and_read(text, reader).values, std::vector<std::string>{"5"});
  native("REVOKE SELECT ON " + schema + ".shared FROM " + role);
  const Answer refused = prepare_and_read(text, reader);
  EXPECT_EQ(refused.prepared, SQL_ERROR);
  EXPECT_EQ(refused.diag.state, "42502");
  EXPECT_EQ(refused.diag.native, -551);
  EXPECT_EQ(SQLDisconnect(reader), SQL_SUCCESS);
  SQLFreeHandle(SQL_HANDLE_DBC, reader);
  native("DROP TABLE " + schema + ".shared; REVOKE ALL ON SCHEMA " + schema + " FROM " + role);
  EXPECT_EQ(admin("CALL gvbcli.drop_login_role('" + role + "')"), "");
}

// The statement's text names a table that another definition replaced with columns of the same
// types: the take-over is kept (nothing is parsed again on the connection's side), and its
// description is the one a fresh prepare on a new connection gives now, not the old table's.
TEST_P(KeptStatements, ATakeOverDescribesTheTablesTheStatementReadsNow) {
  const std::string other = schema + "_o";
  native("DROP SCHEMA IF EXISTS " + other + " CASCADE; CREATE SCHEMA " + other + "; CREATE TABLE " + other +
         ".t (id INTEGER, name VARCHAR(10) NOT NULL); INSERT INTO " + other + ".t VALUES (3, 'other')");
  const std::string text = "SELECT id, name FROM t";
  const auto upper = [](std::string name) {
    for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return name;
  };
  const SQLLEN kMayBeNull = SQL_NULLABLE, kNotNull = SQL_NO_NULLS;
  struct Change {
    const char* what;
    bool described_before;   // the kept statement had read its columns' facts
    std::string definition;  // run by another session before the take-over
    std::string path;        // the connection's search path at the take-over
    std::vector<SQLLEN> nullable;
    std::string schema;
    std::vector<std::string> values;
  } changes[] = {
      {"dropped and made again, described before", true,
       "DROP TABLE t; CREATE TABLE t (id INTEGER, name VARCHAR(10) NOT NULL); INSERT INTO t VALUES (2, 'new')",
       schema, {kMayBeNull, kNotNull}, upper(schema), {"2", "new"}},
      {"dropped and made again, not described before", false,
       "DROP TABLE t; CREATE TABLE t (id INTEGER, name VARCHAR(10) NOT NULL); INSERT INTO t VALUES (2, 'new')",
       schema, {kMayBeNull, kNotNull}, upper(schema), {"2", "new"}},
      {"another schema's table by the search path, described before", true, "", other,
       {kMayBeNull, kNotNull}, upper(other), {"3", "other"}},
      {"another schema's table by the search path, not described before", false, "", other,
       {kMayBeNull, kNotNull}, upper(other), {"3", "other"}},
  };
  for (const Change& c : changes) {
    SCOPED_TRACE(c.what);
    native("DROP TABLE IF EXISTS t; CREATE TABLE t (id INTEGER NOT NULL, name VARCHAR(10)); "
           "INSERT INTO t VALUES (1, 'old')");
    ok("SET search_path TO " + schema);
    commit();
    ASSERT_EQ(prepare_and_read(text, nullptr, c.described_before).values, (std::vector<std::string>{"1", "old"}));
    prepare_and_read(text, nullptr, c.described_before);  // kept, and the check prepared
    commit();
    if (!c.definition.empty()) native(c.definition);
    ok("SET search_path TO " + c.path);
    commit();
    const long long before = server_statements();
    const Answer taken = prepare_and_read(text);
    EXPECT_EQ(server_statements(), before) << "the kept statement taken over, none prepared beside it";
    ASSERT_EQ(taken.prepared, SQL_SUCCESS) << taken.diag.message;
    EXPECT_EQ(taken.values, c.values);
    EXPECT_EQ(taken.nullable, c.nullable);
    EXPECT_EQ(taken.tables, (std::vector<std::string>{"T", "T"}));
    EXPECT_EQ(taken.schemas, (std::vector<std::string>{c.schema, c.schema}));
    commit();

    SQLHDBC fresh = nullptr;
    ASSERT_EQ(SQLAllocHandle(SQL_HANDLE_DBC, henv, &fresh), SQL_SUCCESS);
    ASSERT_EQ(connect_to(fresh, database()), SQL_SUCCESS) << diag_of(SQL_HANDLE_DBC, fresh).message;
    SQLHSTMT path = nullptr;
    SQLAllocHandle(SQL_HANDLE_STMT, fresh, &path);
    EXPECT_EQ(SQLExecDirect(path, sql("SET search_path TO " + c.path), SQL_NTS), SQL_SUCCESS);
    SQLFreeHandle(SQL_HANDLE_STMT, path);
    const Answer prepared = prepare_and_read(text, fresh);
    EXPECT_EQ(taken.nullable, prepared.nullable);
    EXPECT_EQ(taken.tables, prepared.tables);
    EXPECT_EQ(taken.schemas, prepared.schemas);
    EXPECT_EQ(taken.sizes, prepared.sizes);
    EXPECT_EQ(SQLDisconnect(fresh), SQL_SUCCESS);
    SQLFreeHandle(SQL_HANDLE_DBC, fresh);
  }
  ok("SET search_path TO " + schema);
  commit();
  native("DROP SCHEMA " + other + " CASCADE");
}

INSTANTIATE_TEST_SUITE_P(Roads, KeptStatements, ::testing::Values(Road::ServerSide, Road::WithoutServerSide),
                         [](const ::testing::TestParamInfo<Road>& road) {
                           return road.param == Road::ServerSide ? std::string("ServerSide")
                                                                 : std::string("WithoutServerSide");
                         });

}  // namespace
