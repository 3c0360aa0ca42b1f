// The state tree's changes of a user's versioned tables (gvbcli.change_versioned): fixed
// statements the routine writes itself, run as the tables' owner in a security-restricted
// operation entered before anything is parsed or planned. The owner's triggers and index
// expressions run as the owner only and carry nothing past the call; the caller gains nothing:
// its rights must cover every table, and no text of its own reaches the statement.
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "platform/cli/cli_fixture.h"

namespace {

using clitest::CliTest;

class VersionedChange : public CliTest {
 protected:
  std::string owner, caller;  // the tables' owner; a plain role that may read and delete the adds
  const std::string admin = std::getenv("GVB_ADMIN_USER") ? std::getenv("GVB_ADMIN_USER") : "gvb";

  void SetUp() override {
    CliTest::SetUp();
    if (HasFatalFailure()) return;
    owner = "own_" + std::to_string(getpid());
    caller = owner + "_c";
    for (const std::string& role : {owner, caller})
      native("CALL gvbcli.drop_login_role('" + role + "'); CALL gvbcli.create_login_role('" + role + "', 'pw-" +
             role + "', false)");
    native("GRANT USAGE ON SCHEMA " + schema + " TO " + owner + ", " + caller + "; GRANT CREATE ON SCHEMA " + schema +
           " TO " + owner + "; CREATE TABLE seen (who TEXT, what TEXT); GRANT INSERT ON seen TO PUBLIC; "
           "CREATE TABLE other (gvb_state_id INTEGER); GRANT ALL ON other TO " + caller);
    // The owner's tables, and code of the owner's that tries to raise its owner: it records who it runs as.
    as(owner, "CREATE TABLE b (objectid INTEGER, note TEXT); CREATE TABLE a (objectid INTEGER, note TEXT, "
              "gvb_state_id INTEGER); CREATE TABLE d (gvb_state_id INTEGER, gvb_deletes_row_id INTEGER, deleted_at "
              "INTEGER); INSERT INTO a SELECT g, 'n' || g, g FROM generate_series(1, 5) g; "
              "GRANT SELECT, DELETE ON a TO " + caller + "; GRANT ALL ON a, b, d TO " + admin + "; "
              "CREATE FUNCTION climb() RETURNS INTEGER LANGUAGE plpgsql AS $$ BEGIN INSERT INTO " + schema +
              ".seen VALUES (current_user, 'climb'); BEGIN EXECUTE 'GRANT pg_execute_server_program TO " + owner +
              "'; EXCEPTION WHEN OTHERS THEN NULL; END; BEGIN EXECUTE 'ALTER ROLE " + owner +
              " SUPERUSER'; EXCEPTION WHEN OTHERS THEN NULL; END; RETURN 0; END $$");
  }
  void TearDown() override {
    SQLEndTran(SQL_HANDLE_DBC, hdbc, SQL_ROLLBACK);  // its locks would hold the drops up
    native("SET lock_timeout = '10s'; DROP TABLE IF EXISTS a, b, d, seen, other CASCADE; DROP FUNCTION IF EXISTS watch() "
           "CASCADE; DROP FUNCTION IF EXISTS climb() CASCADE; DROP FUNCTION IF EXISTS folded(INTEGER) CASCADE; "
           "DROP FUNCTION IF EXISTS peek() CASCADE; REVOKE ALL ON SCHEMA " + schema + " FROM " + owner + ", " + caller);
    for (const std::string& role : {owner, caller}) as(role, "DROP OWNED BY CURRENT_USER");
    native("CALL gvbcli.drop_login_role('" + owner + "'); CALL gvbcli.drop_login_role('" + caller + "')");
    CliTest::TearDown();
  }

  // A session of the given role (the administrator's own password for gvb).
  PGconn* session(const std::string& role) {
    const char* own = std::getenv("GVB_ADMIN_PASSWORD");
    const std::string password = role == admin ? std::string(own ? own : "") : "pw-" + role;
    const char* keys[] = {"dbname", "user", "password", "options", nullptr};
    const char* values[] = {"postgres", role.c_str(), password.c_str(), "-c lock_timeout=10s", nullptr};
    PGconn* pg = PQconnectdbParams(keys, values, 0);
    EXPECT_EQ(PQstatus(pg), CONNECTION_OK) << PQerrorMessage(pg);
    return pg;
  }
  // Runs text in the schema as the role (the administrator is a member of no user's role).
  void as(const std::string& role, const std::string& text) {
    PGconn* pg = session(role);
    EXPECT_EQ(run(pg, "SET search_path TO " + schema + "; " + text), "") << role << ": " << text;
    PQfinish(pg);
  }
  // The SQLSTATE of the statement ("" when it succeeded).
  static std::string run(PGconn* pg, const std::string& text) {
    PGresult* r = PQexec(pg, text.c_str());
    const char* state = PQresultErrorField(r, PG_DIAG_SQLSTATE);
    std::string out = PQresultStatus(r) == PGRES_COMMAND_OK || PQresultStatus(r) == PGRES_TUPLES_OK ? "" : state ? state : "?";
    PQclear(r);
    return out;
  }
  std::string call(int form, const std::string& row_id, const std::string& states, const std::string& adds = "a") {
    return "CALL gvbcli.change_versioned(" + std::to_string(form) + ", '" + schema + ".b', '" + schema + "." + adds +
           "', '" + schema + ".d', NULL, " + row_id + ", 0, '" + states + "', NULL)";
  }
  // A count read through the layer, its transaction ended (its locks would hold others up).
  long long count(const std::string& text) {
    const long long n = value(text);
    commit();
    return n;
  }
  // Who the owner's code ran as, and whether the owner holds anything it should not.
  std::string who() {
    return std::to_string(count("SELECT count(DISTINCT who) FROM seen WHERE who <> '" + owner + "'")) + " others, " +
           std::to_string(count("SELECT count(*) FROM pg_auth_members m JOIN pg_roles r ON r.oid = m.roleid JOIN "
                                "pg_roles u ON u.oid = m.member WHERE r.rolname LIKE 'pg\\_%' AND u.rolname IN ('" +
                                owner + "', '" + caller + "')")) +
           " predefined, " + std::to_string(count("SELECT count(*) FROM pg_roles WHERE rolsuper AND rolname IN ('" +
                                                  owner + "', '" + caller + "')")) +
           " super";
  }
};

// The owner's trigger and the IMMUTABLE function of an expression index on the owner's own adds
// table (folded at planning, evaluated for each new entry) run as the owner, whoever calls:
// the administrator or a plain user with the right to delete. Nothing is granted.
TEST_F(VersionedChange, TheOwnersCodeRunsAsTheOwnerWhoeverCalls) {
  as(owner, "CREATE FUNCTION folded(x INTEGER) RETURNS INTEGER IMMUTABLE LANGUAGE plpgsql AS $$ BEGIN "
            "PERFORM " + schema + ".climb(); RETURN x; END $$; CREATE INDEX a_folded ON a ((objectid + folded(0))); "
            "CREATE FUNCTION watch() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN PERFORM " + schema +
            ".climb(); RETURN NULL; END $$; CREATE TRIGGER watch AFTER DELETE ON a FOR EACH STATEMENT EXECUTE "
            "FUNCTION watch()");
  native("DELETE FROM seen");
  for (const std::string& role : {admin, caller}) {
    SCOPED_TRACE(role);
    PGconn* pg = session(role);
    const std::string states = role == admin ? "{1,2}" : "{3}";
    EXPECT_EQ(run(pg, call(1, "'OBJECTID'", states)), "");
    PQfinish(pg);
    EXPECT_GT(count("SELECT count(*) FROM seen"), 0) << "the trigger ran";
    EXPECT_EQ(who(), "0 others, 0 predefined, 0 super");
    native("DELETE FROM seen");
  }
  EXPECT_EQ(count("SELECT count(*) FROM a"), 2);
}

// What would outlive the call fails the statement, which then changes nothing: another role
// taken, a temporary table, a deferred trigger, a hop to another owner's tables from the
// owner's code.
TEST_F(VersionedChange, NothingOfTheOwnersCodeOutlivesTheCall) {
  const struct {
    const char* what;
    std::string body, kind;
  } escapes[] = {
      {"SET ROLE", "SET ROLE NONE;", "TRIGGER watch AFTER DELETE ON a"},
      {"a temporary table", "CREATE TEMPORARY TABLE kept (x INTEGER);", "TRIGGER watch AFTER DELETE ON a"},
      {"a deferred trigger", "", "CONSTRAINT TRIGGER watch AFTER DELETE ON a DEFERRABLE INITIALLY DEFERRED"},
      {"a nested call", "CALL gvbcli.change_versioned(1, NULL, '" + schema + ".a', NULL, NULL, 'x', 0, '{5}', NULL);",
       "TRIGGER watch AFTER DELETE ON a"},
  };
  PGconn* pg = session(admin);
  for (const auto& e : escapes) {
    SCOPED_TRACE(e.what);
    as(owner, "CREATE OR REPLACE FUNCTION watch() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN " +
           e.body + " RETURN NULL; END $$; DROP TRIGGER IF EXISTS watch ON a; CREATE " + e.kind +
           " FOR EACH ROW EXECUTE FUNCTION watch()");
    EXPECT_NE(run(pg, call(1, "'objectid'", "{4}")), "");
    EXPECT_EQ(count("SELECT count(*) FROM a WHERE gvb_state_id = 4"), 1);
  }
  PQfinish(pg);
}

// The caller gains nothing: no right, no run; tables of two owners, a view, an unknown form are
// refused; and no text of the caller's reaches the statement: each way of making a statement
// run a function (a query text run by query_to_xml, a cast to a composite or array type whose
// domain checks with a function, jsonb_populate_record over such a type) given where the
// caller has text is a column name that does not exist, and the caller's function never runs.
TEST_F(VersionedChange, TheCallerGainsNothingAndGivesNoText) {
  native("CREATE FUNCTION peek() RETURNS BOOLEAN LANGUAGE plpgsql AS $$ BEGIN INSERT INTO " + schema +
         ".seen VALUES (current_user, 'peek'); RETURN true; END $$; GRANT EXECUTE ON FUNCTION peek() TO PUBLIC; "
         "CREATE DOMAIN checked AS INTEGER CHECK (" + schema + ".peek()); CREATE TYPE pair AS (x checked)");
  as(owner, "CREATE VIEW shown AS SELECT * FROM a");
  PGconn* pg = session(caller);
  const struct {
    const char* what;
    std::string text, state;
  } refused[] = {
      {"no right on the deletes table", call(2, "'objectid'", "{1}"), "42501"},
      {"tables of two owners", call(17, "'objectid'", "{1}", "other"), "42501"},
      {"a view", call(1, "'objectid'", "{1}", "shown"), "42809"},
      {"an unknown form", call(99, "'objectid'", "{1}"), "22023"},
      {"query_to_xml", call(4, "'objectid = 1 OR query_to_xml(''select " + schema + ".peek()'', true, false, '''') IS NOT NULL'", "{1}"), "42501"},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.what);
    EXPECT_EQ(run(pg, r.text), r.state);
  }
  // As the administrator, who has every right on the owner's three tables here.
  PQfinish(pg);
  pg = session(admin);
  const std::string smuggled[] = {
      "objectid\" = 1 OR query_to_xml('select " + schema + ".peek()', true, false, '') IS NOT NULL OR \"x",
      "objectid\" = ('(1)'::" + schema + ".pair).x OR \"x",
      "objectid\" = ('{(1)}'::" + schema + ".pair[])[1].x OR \"x",
      "objectid\" = (jsonb_populate_record(NULL::" + schema + ".pair, '{\"x\": 1}')).x OR \"x",
  };
  for (const std::string& row_id : smuggled) {
    SCOPED_TRACE(row_id);
    std::string literal = "'";
    for (char c : row_id) literal += c == '\'' ? std::string("''") : std::string(1, c);
    literal += "'";
    for (int form : {4, 10, 11, 17}) EXPECT_EQ(run(pg, call(form, literal, "{1}")), "42703") << form;
  }
  PQfinish(pg);
  EXPECT_EQ(count("SELECT count(*) FROM seen"), 0) << "the caller's function never ran";
  EXPECT_EQ(count("SELECT count(*) FROM a"), 5);
  EXPECT_EQ(who(), "0 others, 0 predefined, 0 super");
}

}  // namespace
