// Statements run with a table owner's rights (SQL_ATTR_RUN_AS_OWNER, gvbcli.run_as_owner): the
// owner's triggers act as the owner and can carry nothing past the call, the caller's own rights
// must cover the statement, and anything but one change of the named table is refused before it
// runs.
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <unistd.h>

#include <string>

#include "platform/cli/cli_fixture.h"

namespace {

using clitest::CliTest;
using clitest::Diag;
using clitest::diag_of;
using clitest::sql;

class RunAsOwner : public CliTest {
 protected:
  std::string owner, caller, table;  // the table's owner, a plain role that may only read it

  void SetUp() override {
    CliTest::SetUp();
    if (HasFatalFailure()) return;
    owner = "own_" + std::to_string(getpid());
    table = schema + ".plots";
    caller = owner + "_c";
    native("DROP ROLE IF EXISTS " + owner + "; CREATE ROLE " + owner + " LOGIN PASSWORD 'pw-" + owner +
           "'; GRANT " + owner + " TO CURRENT_USER; DROP ROLE IF EXISTS " + caller + "; CREATE ROLE " + caller + " LOGIN PASSWORD 'pw-" + caller +
           "'; GRANT " + caller + " TO CURRENT_USER; GRANT USAGE ON SCHEMA " + schema + " TO " + owner + ", " + caller + "; GRANT CREATE ON SCHEMA " + schema +
           " TO " + owner + "; CREATE TABLE plots (id INTEGER, note TEXT); "
           "INSERT INTO plots SELECT g, 'n' || g FROM generate_series(1, 5) g; CREATE TABLE other (id INTEGER); "
           "CREATE TABLE seen (who TEXT, what TEXT); GRANT INSERT ON seen TO " + owner +
           "; GRANT SELECT ON plots TO " + caller + "; ALTER TABLE plots OWNER TO " + owner);
  }
  void TearDown() override {
    SQLEndTran(SQL_HANDLE_DBC, hdbc, SQL_ROLLBACK);  // its locks would hold the drops up
    native("SET lock_timeout = '10s'; DROP TABLE IF EXISTS plots, other, seen CASCADE; DROP FUNCTION IF EXISTS watch() CASCADE; "
           "DROP FUNCTION IF EXISTS peek(); "
           "DROP OWNED BY " + owner + ", " + caller + "; DROP ROLE IF EXISTS " + owner + "; DROP ROLE IF EXISTS " +
           caller);
    CliTest::TearDown();
  }

  // The statement on a handle that runs as the table's owner: its code and diagnostic.
  SQLRETURN as_owner(const std::string& text, Diag* d) {
    SQLHSTMT s = stmt();
    EXPECT_EQ(SQLSetStmtAttr(s, SQL_ATTR_RUN_AS_OWNER, const_cast<char*>(table.c_str()), SQL_NTS), SQL_SUCCESS);
    SQLRETURN rc = SQLExecDirect(s, sql(text), SQL_NTS);
    *d = diag_of(SQL_HANDLE_STMT, s);
    SQLFreeHandle(SQL_HANDLE_STMT, s);
    return rc;
  }
  // The owner's trigger on its table, its body given (it records who it runs as first).
  void trigger(const std::string& body, const std::string& kind = "TRIGGER watch AFTER DELETE OR UPDATE ON plots") {
    SQLEndTran(SQL_HANDLE_DBC, hdbc, SQL_COMMIT);
    native("SET lock_timeout = '10s'; CREATE OR REPLACE FUNCTION watch() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN INSERT INTO " + schema +
           ".seen VALUES (current_user, TG_OP); " + body + " RETURN NULL; END $$; ALTER FUNCTION watch() OWNER TO " +
           owner + "; DROP TRIGGER IF EXISTS watch ON plots; CREATE " + kind + " FOR EACH ROW EXECUTE "
           "FUNCTION watch()");
  }
};

TEST_F(RunAsOwner, TheOwnersTriggerActsAsTheOwnerAndCarriesNothingOut) {
  commit();
  const std::string super_try = "BEGIN EXECUTE 'ALTER ROLE " + owner + " SUPERUSER'; EXCEPTION WHEN OTHERS THEN "
                                "INSERT INTO " + schema + ".seen VALUES ('refused', SQLERRM); END;";
  trigger(super_try);
  Diag d;
  ASSERT_EQ(as_owner("DELETE FROM " + table + " WHERE id = 1", &d), SQL_SUCCESS) << d.state << " " << d.message;
  ASSERT_EQ(as_owner("UPDATE " + table + " SET note = 'x' WHERE id = 2", &d), SQL_SUCCESS) << d.message;
  commit();
  EXPECT_EQ(value("SELECT count(*) FROM seen WHERE who = '" + owner + "'"), 2) << "each trigger ran as the owner";
  EXPECT_EQ(value("SELECT count(*) FROM seen WHERE who = 'refused'"), 2);
  EXPECT_EQ(value("SELECT count(*) FROM pg_roles WHERE rolname = '" + owner + "' AND rolsuper"), 0);
  EXPECT_EQ(value("SELECT count(*) FROM plots"), 4);

  // What would outlive the call fails the statement, which then changes nothing: taking
  // another role, a temporary table, a deferred trigger.
  const struct {
    const char* what;
    std::string body, kind;
  } escapes[] = {
      {"SET ROLE", "SET ROLE NONE;", "TRIGGER watch AFTER DELETE OR UPDATE ON plots"},
      {"a temporary table", "CREATE TEMPORARY TABLE kept (x INTEGER);", "TRIGGER watch AFTER DELETE OR UPDATE ON plots"},
      {"a deferred trigger", "", "CONSTRAINT TRIGGER watch AFTER DELETE OR UPDATE ON plots DEFERRABLE INITIALLY DEFERRED"},
  };
  for (const auto& e : escapes) {
    SCOPED_TRACE(e.what);
    trigger(e.body, e.kind);
    EXPECT_EQ(as_owner("DELETE FROM " + table + " WHERE id = 3", &d), SQL_ERROR);
    commit();
    EXPECT_EQ(value("SELECT count(*) FROM plots WHERE id = 3"), 1);
  }
}

// The caller gains nothing: a role without the right to delete gets 42501 although the owner
// could, and a statement that is not one change of the named table is refused before it runs.
TEST_F(RunAsOwner, OnlyAChangeOfTheNamedTableThatTheCallerMayMakeRuns) {
  const struct {
    const char* what;
    std::string text;
    const char* state;
  } refused[] = {
      {"a query", "SELECT id FROM " + table, "42601"},
      {"two statements", "DELETE FROM " + table + " WHERE id = 4; DELETE FROM " + table, "42601"},
      {"another table changed", "DELETE FROM " + schema + ".other", "42809"},
      {"a marker", "DELETE FROM " + table + " WHERE id = ?", "42601"},
      // The function would run with the owner's rights on the caller's word.
      {"a function a user made", "DELETE FROM " + table + " WHERE id = " + schema + ".peek()", "42502"},
  };
  native("CREATE FUNCTION peek() RETURNS INTEGER LANGUAGE plpgsql AS $$ BEGIN INSERT INTO " + schema +
         ".seen VALUES (current_user, 'peek'); RETURN 1; END $$");
  Diag d;
  for (const auto& r : refused) {
    SCOPED_TRACE(r.what);
    EXPECT_EQ(as_owner(r.text, &d), SQL_ERROR);
    EXPECT_EQ(d.state, r.state) << d.message;
  }
  commit();
  EXPECT_EQ(value("SELECT count(*) FROM plots"), 5);
  EXPECT_EQ(value("SELECT count(*) FROM seen"), 0);

  // A caller who may read but not delete, through the procedure itself.
  const std::string password = "pw-" + caller;
  const char* keys[] = {"dbname", "user", "password", nullptr};
  const char* values[] = {"postgres", caller.c_str(), password.c_str(), nullptr};
  PGconn* pg = PQconnectdbParams(keys, values, 0);
  ASSERT_EQ(PQstatus(pg), CONNECTION_OK) << PQerrorMessage(pg);
  commit();  // no lock of this session's stands in the caller's way
  PQclear(PQexec(pg, "SET lock_timeout = '10s'"));
  PGresult* r = PQexec(pg, ("CALL gvbcli.run_as_owner('" + table + "', 'DELETE FROM " + table + "')").c_str());
  const char* state = PQresultErrorField(r, PG_DIAG_SQLSTATE);
  EXPECT_EQ(std::string(state ? state : ""), "42501") << PQresultErrorMessage(r);
  PQclear(r);
  PQfinish(pg);
  EXPECT_EQ(value("SELECT count(*) FROM plots"), 5);
}

}  // namespace
