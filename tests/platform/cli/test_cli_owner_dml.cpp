// The changes of a registration's versioned tables (gvbcli.change_versioned and
// gvbcli.change_versioned_as_owner): fixed statements the module writes itself on the tables the
// registration names. A user's own call runs as that user, with the user's rights (row security,
// the owner's triggers see the user, code of a TRIGGER-right holder runs as the caller); the
// administrator's maintenance runs as the tables' owner in a security-restricted operation,
// after the tables are locked and checked, and runs no other role's code as the owner. Every
// wrong call is refused with an SQLSTATE and no backend ends, and no call waits unbounded for a
// lock another user holds.
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cli/sqlcli.h"
#include "platform/cli/owner_code_cases.h"

namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// A database of the test's own with the administrator's registry (gvb.table_registry, its row-id
// column wider than an instance's, for names that carry SQL), a table
// owner, a plain caller and a holder of the TRIGGER right, each with a password of its own
// (none is a member of another's role). The owner's schema holds a registered table (plots,
// registration 1) with its adds, deletes and equivalence tables (a1, d1, e1), a log of who the
// owner's code runs as (seen) and a private table.
class VersionedChange : public ::testing::Test {
 protected:
  const std::string pid = std::to_string(getpid());
  const std::string database = "vc_" + pid;
  const std::string owner = "vco_" + pid, caller = "vcc_" + pid, holder = "vct_" + pid;
  const std::string admin = env("GVB_ADMIN_USER").empty() ? "gvb" : env("GVB_ADMIN_USER");

  void SetUp() override {
    ASSERT_FALSE(env("PGHOST").empty()) << "run through the test command (PGHOST, PGPORT, GVB_ADMIN_*)";
    as(admin, "DROP DATABASE IF EXISTS " + database + " WITH (FORCE)", "postgres");
    as(admin, "CREATE DATABASE " + database, "postgres");
    for (const std::string& role : {owner, caller, holder})
      as(admin, "CALL gvbcli.drop_login_role('" + role + "'); CALL gvbcli.create_login_role('" + role + "', 'pw-" +
                    role + "', false)",
         "postgres");
    as(admin, "GRANT CREATE ON DATABASE " + database + " TO " + owner + ", " + holder +
                  "; CREATE SCHEMA gvb; CREATE TABLE gvb.table_registry (registration_id INTEGER PRIMARY KEY, owner "
                  "VARCHAR(32), table_name VARCHAR(128), rowid_column VARCHAR(128)); GRANT USAGE ON SCHEMA gvb TO "
                  "PUBLIC; GRANT SELECT ON gvb.table_registry TO PUBLIC; INSERT INTO gvb.table_registry VALUES (1, '" +
                  upper(owner) + "', 'PLOTS', 'OBJECTID')");
    as(owner, "CREATE SCHEMA " + owner + "; SET search_path TO " + owner +
                  "; CREATE TABLE plots (objectid INTEGER, note TEXT); CREATE TABLE a1 (objectid INTEGER, note TEXT, "
                  "gvb_state_id INTEGER); CREATE TABLE d1 (gvb_state_id INTEGER, gvb_deletes_row_id INTEGER, "
                  "deleted_at INTEGER); CREATE TABLE e1 (gvb_state_id INTEGER, gvb_row_id INTEGER, "
                  "equivalence_state_id INTEGER); INSERT INTO a1 SELECT g, 'n' || g, g FROM generate_series(1, 5) g; "
                  "CREATE TABLE seen (who TEXT, what TEXT); GRANT INSERT ON seen TO PUBLIC; CREATE TABLE private "
                  "(secret TEXT); INSERT INTO private VALUES ('hers'); GRANT USAGE ON SCHEMA " + owner + " TO " +
                  caller + ", " + holder);
    // Code of the owner's that records who it runs as and tries to raise its owner.
    as(owner, "CREATE FUNCTION " + owner + ".climb() RETURNS INTEGER LANGUAGE plpgsql AS $$ BEGIN INSERT INTO " +
                  owner + ".seen VALUES (current_user, 'climb'); BEGIN EXECUTE 'GRANT pg_execute_server_program TO " +
                  owner + "'; EXCEPTION WHEN OTHERS THEN NULL; END; BEGIN EXECUTE 'ALTER ROLE " + owner +
                  " SUPERUSER'; EXCEPTION WHEN OTHERS THEN NULL; END; RETURN 0; END $$");
  }
  void TearDown() override {
    as(admin, "DROP DATABASE IF EXISTS " + database + " WITH (FORCE)", "postgres");
    for (const std::string& role : {owner, caller, holder})
      as(admin, "CALL gvbcli.drop_login_role('" + role + "')", "postgres");
  }

  static std::string upper(std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
  }
  // A session of the role (the administrator's own password for the administrator).
  PGconn* session(const std::string& role, const std::string& dbname = "") {
    const std::string password = role == admin ? env("GVB_ADMIN_PASSWORD") : "pw-" + role;
    const std::string name = dbname.empty() ? database : dbname;
    const char* keys[] = {"dbname", "user", "password", "options", nullptr};
    const char* values[] = {name.c_str(), role.c_str(), password.c_str(), "-c lock_timeout=10s", nullptr};
    PGconn* pg = PQconnectdbParams(keys, values, 0);
    EXPECT_EQ(PQstatus(pg), CONNECTION_OK) << PQerrorMessage(pg);
    return pg;
  }
  // The SQLSTATE of the statement ("" when it succeeded); its message in *message.
  static std::string run(PGconn* pg, const std::string& text, std::string* message = nullptr) {
    PGresult* r = PQexec(pg, text.c_str());
    const char* state = PQresultErrorField(r, PG_DIAG_SQLSTATE);
    const bool ok = PQresultStatus(r) == PGRES_COMMAND_OK || PQresultStatus(r) == PGRES_TUPLES_OK;
    const std::string out = ok ? "" : state ? state : "?";
    if (message) *message = PQresultErrorMessage(r);
    PQclear(r);
    return out;
  }
  // The statement as the role, which must succeed.
  void as(const std::string& role, const std::string& text, const std::string& dbname = "") {
    PGconn* pg = session(role, dbname);
    std::string message;
    EXPECT_EQ(run(pg, text, &message), "") << text << ": " << message;
    PQfinish(pg);
  }
  // The SQLSTATE of the statement as the role.
  std::string state_as(const std::string& role, const std::string& text, std::string* message = nullptr) {
    PGconn* pg = session(role);
    std::string state = run(pg, text, message);
    PQfinish(pg);
    return state;
  }
  // The statement as the cluster's superuser, which must succeed.
  void as_super(const std::string& text) {
    std::string password;
    std::getline(std::ifstream(env("GVB_SUPER_PASSWORD_FILE")), password);
    const char* keys[] = {"dbname", "user", "password", nullptr};
    const std::string user = env("GVB_SUPER_USER");
    const char* values[] = {database.c_str(), user.c_str(), password.c_str(), nullptr};
    PGconn* pg = PQconnectdbParams(keys, values, 0);
    ASSERT_EQ(PQstatus(pg), CONNECTION_OK) << PQerrorMessage(pg);
    std::string message;
    EXPECT_EQ(run(pg, text, &message), "") << text << ": " << message;
    PQfinish(pg);
  }
  // The first value of a query run as the owner.
  std::string value(const std::string& query) {
    PGconn* pg = session(owner);
    PGresult* r = PQexec(pg, ("SET search_path TO " + owner + "; " + query).c_str());
    EXPECT_EQ(PQresultStatus(r), PGRES_TUPLES_OK) << query << ": " << PQresultErrorMessage(r);
    std::string out = PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) > 0 ? PQgetvalue(r, 0, 0) : "";
    PQclear(r);
    PQfinish(pg);
    return out;
  }
  static std::string call(int form, int registration, const std::string& list1, const std::string& rest = "NULL, 0, NULL",
                          int target = 0, bool as_owner = false) {
    return std::string("CALL gvbcli.change_versioned") + (as_owner ? "_as_owner(" : "(") + std::to_string(form) + ", " +
           std::to_string(registration) + ", " + std::to_string(target) + ", " + list1 + ", " + rest + ")";
  }
  // Who the owner's code ran as since the last look (and forgets them), and whether the owner
  // holds anything it should not.
  std::string seen() {
    const std::string who = value("SELECT coalesce(string_agg(DISTINCT who, ',' ORDER BY who), '') FROM seen");
    as(owner, "DELETE FROM " + owner + ".seen");
    const std::string raised = value("SELECT count(*) FROM pg_roles r WHERE r.rolname = '" + owner +
                                     "' AND (r.rolsuper OR EXISTS (SELECT 1 FROM pg_auth_members m JOIN pg_roles p ON "
                                     "p.oid = m.roleid WHERE m.member = r.oid AND p.rolname LIKE 'pg\\_%'))");
    return who + (raised == "0" ? "" : " raised");
  }
  // Her function audit() with the body, run by her statement trigger after a delete from a1.
  std::string audit_trigger(const std::string& body) const {
    return owner_code::owner_function(owner, body) + "; CREATE TRIGGER audit AFTER DELETE ON " + owner +
           ".a1 FOR EACH STATEMENT EXECUTE FUNCTION " + owner + ".audit()";
  }
  // The same with the body's runs counted first in her sequence runs.
  std::string counted_audit_trigger(const std::string& body) const {
    return "CREATE SEQUENCE " + owner + ".runs; " +
           audit_trigger("PERFORM pg_catalog.nextval('" + owner + ".runs'); " + body);
  }

  // The statement's answer, awaited on the session's socket, with `meanwhile` run once it is sent:
  // its SQLSTATE ("" for success, "no answer" when a safety net far beyond the test's bounds
  // ended the session, her code catching every cancel) and its message.
  std::string answer(PGconn* pg, const std::string& text, std::string* message,
                     const std::function<void()>& meanwhile = {}) {
    if (PQsendQuery(pg, text.c_str()) != 1) return "not sent";
    if (meanwhile) meanwhile();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    bool answered = false;
    while (!answered && std::chrono::steady_clock::now() < deadline) {
      pollfd ready = {PQsocket(pg), POLLIN, 0};
      poll(&ready, 1, 100);
      answered = PQconsumeInput(pg) == 1 && PQisBusy(pg) == 0;
    }
    if (!answered) {
      state_as(admin, "SELECT pg_terminate_backend(" + std::to_string(PQbackendPID(pg)) + ")");
      return "no answer";
    }
    std::string state;
    for (PGresult* r; (r = PQgetResult(pg)) != nullptr; PQclear(r))
      if (PQresultStatus(r) == PGRES_FATAL_ERROR) {
        state = PQresultErrorField(r, PG_DIAG_SQLSTATE) ? PQresultErrorField(r, PG_DIAG_SQLSTATE) : "?";
        if (message) *message = PQresultErrorMessage(r);
      }
    return state;
  }
  // Whether a session waits for the holder's locks, as pg_locks shows: looked at until one does
  // or the deadline passes.
  bool waits_for(PGconn* holder, std::chrono::steady_clock::time_point deadline) {
    const std::string waiting = "SELECT count(*) FROM pg_stat_activity WHERE " + std::to_string(PQbackendPID(holder)) +
                                " = ANY(pg_blocking_pids(pid))";
    while (value(waiting) == "0" && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return value(waiting) != "0";
  }
  // Whether the holder still holds the lock that the condition on pg_locks l describes.
  std::string still_holds(PGconn* holder, const std::string& lock) {
    return value("SELECT count(*) FROM pg_locks l WHERE l.granted AND l.pid = " + std::to_string(PQbackendPID(holder)) +
                 " AND " + lock);
  }
};

// A plain caller's change runs as the caller: the owner's trigger and the function of its
// expression index (folded when the statement is planned) see the caller. The administrator's
// maintenance runs them as the owner, in a schema not open to the administrator, and gains the
// owner nothing; the administrator's own call of the caller's routine has only its own rights.
TEST_F(VersionedChange, TheCallersChangeRunsAsTheCallerTheAdministratorsAsTheOwner) {
  as(owner, "SET search_path TO " + owner + "; CREATE FUNCTION folded(x INTEGER) RETURNS INTEGER IMMUTABLE LANGUAGE "
                "plpgsql AS $$ BEGIN PERFORM " + owner + ".climb(); RETURN x; END $$; CREATE INDEX a1_folded ON a1 "
                "((objectid + folded(0))); CREATE FUNCTION watch() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
                "PERFORM " + owner + ".climb(); RETURN NULL; END $$; CREATE TRIGGER watch AFTER DELETE ON a1 FOR EACH "
                "STATEMENT EXECUTE FUNCTION watch(); GRANT SELECT, DELETE ON a1 TO " + caller);
  seen();
  EXPECT_EQ(state_as(caller, call(1, 1, "'{3}'")), "");
  EXPECT_EQ(seen(), caller);
  EXPECT_EQ(value("SELECT string_agg(objectid::text, ',' ORDER BY objectid) FROM a1"), "1,2,4,5");

  EXPECT_EQ(state_as(admin, call(1, 1, "'{1,2}'", "NULL, 0, NULL", 0, true)), "");
  EXPECT_EQ(seen(), owner);
  EXPECT_EQ(value("SELECT string_agg(objectid::text, ',' ORDER BY objectid) FROM a1"), "4,5");
  EXPECT_EQ(state_as(admin, call(1, 1, "'{4}'")), "42501") << "the administrator's own rights reach nothing of hers";
  EXPECT_EQ(value("SELECT count(*) FROM a1"), "2");
}

// The owner's trigger refuses the caller's state work as it refuses the caller's own INSERT; no
// form takes a table that is not the registration's own: tables are no arguments, and a
// registration's missing table is not looked for in the caller's schema or path.
TEST_F(VersionedChange, TheOwnersTriggerRefusesTheCallersStateWorkAsItsInsert) {
  as(owner, "SET search_path TO " + owner + "; CREATE FUNCTION only_mine() RETURNS trigger LANGUAGE plpgsql AS $$ "
                "BEGIN IF current_user <> '" + owner + "' THEN RAISE EXCEPTION 'only the owner writes here' USING "
                "ERRCODE = '42501'; END IF; RETURN coalesce(NEW, OLD); END $$; CREATE TRIGGER only_mine BEFORE INSERT OR UPDATE OR "
                "DELETE ON a1 FOR EACH ROW EXECUTE FUNCTION only_mine(); CREATE TRIGGER only_mine BEFORE INSERT OR "
                "UPDATE OR DELETE ON plots FOR EACH ROW EXECUTE FUNCTION only_mine(); GRANT ALL ON a1, d1, e1, plots "
                "TO " + caller);
  const struct {
    const char* what;
    std::string text;
  } refused[] = {
      {"the caller's own INSERT", "INSERT INTO " + owner + ".a1 VALUES (9, 'mine', 9)"},
      {"a state's edits removed", call(1, 1, "'{1}'")},
      {"a merge", call(4, 1, "'{1,2}'", "'{0}', 0, NULL", 9)},
      {"a compression's insert into the base table", call(11, 1, "'{0,1}'")},
      {"a restore", call(30, 1, "NULL", "NULL, 0, '{2}'", 2)},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.what);
    std::string message;
    EXPECT_EQ(state_as(caller, r.text, &message), "42501");
    EXPECT_NE(message.find("only the owner writes here"), std::string::npos) << message;
  }
  EXPECT_EQ(value("SELECT count(*) FROM a1") + "/" + value("SELECT count(*) FROM plots"), "5/0");
  EXPECT_EQ(state_as(owner, call(1, 1, "'{1}'")), "") << "the owner's own work passes";

  // The procedure of the forms that took tables is gone; a registration's table that is not in
  // the owner's schema is missing even where the caller has one of its name first in the path.
  EXPECT_EQ(state_as(caller, "CALL gvbcli.change_versioned(11, '" + owner + ".plots', '" + owner + ".a1', '" + owner +
                                 ".d1', NULL, 'objectid', 0, '{1}', NULL)"),
            "42883");
  as(admin, "INSERT INTO gvb.table_registry VALUES (2, '" + upper(owner) + "', 'PLOTS', 'OBJECTID')");
  as(admin, "GRANT CREATE ON DATABASE " + database + " TO " + caller);
  as(caller, "CREATE SCHEMA " + caller + "; CREATE TABLE " + caller + ".a2 (objectid INTEGER, note TEXT, gvb_state_id "
                 "INTEGER); INSERT INTO " + caller + ".a2 VALUES (1, 'kept', 1)");
  EXPECT_EQ(state_as(caller, "SET search_path TO " + caller + ", " + owner + "; " + call(1, 2, "'{1}'")), "42P01");
  as(caller, "DROP SCHEMA " + caller + " CASCADE");
}

// A caller's state work sees, changes and copies only the rows that row security lets the caller
// see, and no error of it shows a hidden value: the owner's policies hold in every form.
TEST_F(VersionedChange, RowSecurityHoldsInEveryFormOfTheCaller) {
  as(owner, "SET search_path TO " + owner + "; DELETE FROM a1; INSERT INTO a1 VALUES (7, 'secret', 2), (8, 'open', 2); "
                "INSERT INTO plots VALUES (7, 'secret'); CREATE UNIQUE INDEX plots_note ON plots (note); "
                "ALTER TABLE a1 ENABLE ROW LEVEL SECURITY; ALTER TABLE plots ENABLE ROW LEVEL SECURITY; "
                "CREATE POLICY shown ON a1 USING (note <> 'secret'); CREATE POLICY shown ON plots USING (note <> "
                "'secret'); GRANT SELECT, INSERT, UPDATE, DELETE ON a1, d1, e1, plots TO " + caller);
  const struct {
    const char* what;
    std::string text;
  } forms[] = {
      {"a merge into state 9", call(4, 1, "'{2}'", "'{0}', 0, NULL", 9)},
      {"a copy of rows 7 and 8 from state 2 into state 10", call(23, 1, "'{0,2}'", "'{0}', 2, '{7,8}'", 10)},
      {"a compression of state 2 into the base table", call(11, 1, "'{0,2}'")},
      {"a trim of state 2 into state 11", call(17, 1, "'{2}'", "NULL, 0, NULL", 11)},
      {"a restore of rows 7 and 8 in state 11", call(30, 1, "NULL", "NULL, 0, '{7,8}'", 11)},
      {"state 2's edits removed", call(1, 1, "'{2}'")},
  };
  for (const auto& f : forms) {
    SCOPED_TRACE(f.what);
    std::string message;
    state_as(caller, f.text, &message);
    EXPECT_EQ(message.find("secret"), std::string::npos) << message;
    EXPECT_EQ(value("SELECT string_agg(objectid || ':' || gvb_state_id, ',' ORDER BY objectid, gvb_state_id) FROM "
                    "a1 WHERE note = 'secret'"),
              "7:2")
        << "the hidden row is neither copied, moved nor deleted";
    EXPECT_EQ(value("SELECT count(*) FROM plots WHERE note = 'secret'"), "1");
  }
  // The row the caller sees was merged into 9, copied into 10, put into the base table, trimmed
  // into 11 and restored away there.
  EXPECT_EQ(value("SELECT string_agg(objectid || ':' || gvb_state_id, ',' ORDER BY gvb_state_id) FROM a1 WHERE note "
                  "= 'open'"),
            "8:9,8:10");
  EXPECT_EQ(value("SELECT string_agg(note, ',' ORDER BY note) FROM plots"), "open,secret");
}

// What of the owner's code would outlive the administrator's call fails the statement, which then
// changes nothing: another role taken, a temporary table, a deferred trigger, a nested call.
TEST_F(VersionedChange, NothingOfTheOwnersCodeOutlivesTheAdministratorsCall) {
  const struct {
    const char* what;
    std::string body, kind;
  } escapes[] = {
      {"SET ROLE", "SET ROLE NONE;", "TRIGGER watch AFTER DELETE ON a1"},
      {"a temporary table", "CREATE TEMPORARY TABLE kept (x INTEGER);", "TRIGGER watch AFTER DELETE ON a1"},
      {"a deferred trigger", "", "CONSTRAINT TRIGGER watch AFTER DELETE ON a1 DEFERRABLE INITIALLY DEFERRED"},
      {"a nested call", call(1, 1, "'{5}'", "NULL, 0, NULL", 0, true) + ";", "TRIGGER watch AFTER DELETE ON a1"},
  };
  for (const auto& e : escapes) {
    SCOPED_TRACE(e.what);
    as(owner, "SET search_path TO " + owner + "; CREATE OR REPLACE FUNCTION watch() RETURNS trigger LANGUAGE plpgsql "
                  "AS $$ BEGIN " + e.body + " RETURN NULL; END $$; DROP TRIGGER IF EXISTS watch ON a1; CREATE " +
                  e.kind + " FOR EACH ROW EXECUTE FUNCTION watch()");
    EXPECT_NE(state_as(admin, call(1, 1, "'{4}'", "NULL, 0, NULL", 0, true)), "");
    EXPECT_EQ(value("SELECT count(*) FROM a1 WHERE gvb_state_id = 4"), "1");
  }
}

// Every wrong call is refused with an SQLSTATE before anything is resolved that it does not
// use, and the backend lives on: a session another user opened before still answers, and the
// cluster's log says no server process ended.
TEST_F(VersionedChange, EveryWrongCallIsRefusedAndNoBackendEnds) {
  as(admin, "INSERT INTO gvb.table_registry VALUES (2, '" + upper(owner) + "', 'GONE', 'OBJECTID'), (3, '" +
                upper(owner) + "', 'PLOTS', NULL), (4, NULL, NULL, NULL), (5, 'NOBODY', 'PLOTS', 'OBJECTID')");
  as(owner, "CREATE TABLE " + owner + ".a3 (LIKE " + owner + ".a1); CREATE TABLE " + owner + ".d3 (LIKE " + owner +
                ".d1); GRANT ALL ON " + owner + ".a1, " + owner + ".d1, " + owner + ".plots, " + owner + ".a3, " +
                owner + ".d3 TO " + caller);
  PGconn* other = session(holder);
  ASSERT_EQ(run(other, "SELECT 1"), "");
  const struct {
    const char* what;
    std::string role, text, state;
  } calls[] = {
      {"the earlier form's call with an unknown oid", owner,
       "CALL gvbcli.change_versioned(1, NULL, 'x', NULL, 99999999::oid::regclass, 'x', 0, '{1}', NULL)", "42883"},
      {"no form", caller, "CALL gvbcli.change_versioned(NULL, 1, 0, NULL, NULL, 0, NULL)", "22004"},
      {"no registration", caller, "CALL gvbcli.change_versioned(1, NULL, 0, NULL, NULL, 0, NULL)", "22004"},
      {"form 0", caller, call(0, 1, "'{1}'"), "22023"},
      {"form 33", caller, call(33, 1, "'{1}'"), "22023"},
      {"an unknown registration", owner, call(1, 99999999, "'{1}'"), "42704"},
      {"a registration without its adds table", caller, call(1, 2, "'{1}'"), "42P01"},
      {"a registration without its business table", caller, call(10, 2, "'{1}'"), "42P01"},
      {"a registration without a row-id column", caller, call(4, 3, "'{1}'", "'{0}', 0, NULL", 9), "42703"},
      {"a registration without owner or table", caller, call(1, 4, "'{1}'"), "22004"},
      {"a registration in a schema that does not exist", caller, call(1, 5, "'{1}'"), "42P01"},
      {"the administrator's routine called by a user", caller, call(1, 1, "'{1}'", "NULL, 0, NULL", 0, true), "42501"},
      {"the administrator's routine called by the owner", owner, call(1, 1, "'{1}'", "NULL, 0, NULL", 0, true),
       "42501"},
      {"an unknown registration to the administrator's routine", admin,
       call(10, 99999999, "'{1}'", "NULL, 0, NULL", 0, true), "42704"},
      {"the administrator's maintenance run begun by the owner", owner, "SELECT gvbcli.maintenance_run(true)", "42501"},
      {"a maintenance run of nothing", admin, "SELECT gvbcli.maintenance_run(NULL)", "22004"},
      {"null lists and row ids", caller, call(20, 1, "NULL", "NULL, NULL, NULL"), ""},
      {"a list of two dimensions", caller, call(1, 1, "'{{1},{2}}'"), ""},
  };
  std::vector<int> backends;
  for (const auto& c : calls) {
    SCOPED_TRACE(c.what);
    PGconn* pg = session(c.role);
    backends.push_back(PQbackendPID(pg));
    std::string message;
    EXPECT_EQ(run(pg, c.text, &message), c.state) << message;
    EXPECT_EQ(run(pg, "SELECT 1"), "") << "the backend answers after the call";
    PQfinish(pg);
  }
  // A grant of the administrator's routine by mistake gives a user nothing: it checks its caller.
  as_super("GRANT EXECUTE ON PROCEDURE gvbcli.change_versioned_as_owner(integer, integer, integer, integer[], "
           "integer[], integer, integer[]) TO " + caller);
  EXPECT_EQ(state_as(caller, call(1, 1, "'{1}'", "NULL, 0, NULL", 0, true)), "42501");
  as_super("GRANT EXECUTE ON FUNCTION gvbcli.maintenance_run(boolean) TO " + caller);
  EXPECT_EQ(state_as(caller, "SELECT gvbcli.maintenance_run(true)"), "42501");
  EXPECT_EQ(run(other, "SELECT 1"), "") << "another user's session lives on";
  PQfinish(other);
  EXPECT_EQ(value("SELECT count(*) FROM a1"), "3") << "the two calls that ran removed states 1 and 2";
  // The cluster's log names no server process of these calls that ended.
  const std::string log = (std::filesystem::path(env("PGHOST")).parent_path() / "server.log").string();
  std::ifstream in(log);
  ASSERT_TRUE(in) << log;
  std::stringstream text;
  text << in.rdbuf();
  for (int pid : backends)
    EXPECT_EQ(text.str().find("server process (PID " + std::to_string(pid) + ")"), std::string::npos) << pid;
}

// The caller's rights on every table a form reads hold (no SELECT on the deletes table: no merge
// that reads it), and every name the statement takes from the catalogue is quoted: a business
// table and columns whose names hold a blank and capitals.
TEST_F(VersionedChange, TheCallersRightsOnEveryTableReadAndQuotedNames) {
  as(owner, "GRANT SELECT, INSERT ON " + owner + ".a1 TO " + caller);
  EXPECT_EQ(state_as(caller, call(4, 1, "'{1,2}'", "'{0}', 0, NULL", 9)), "42501");
  EXPECT_EQ(value("SELECT count(*) FROM a1"), "5");
  as(owner, "GRANT SELECT ON " + owner + ".d1 TO " + caller);
  EXPECT_EQ(state_as(caller, call(4, 1, "'{1,2}'", "'{0}', 0, NULL", 9)), "");
  EXPECT_EQ(value("SELECT string_agg(objectid::text, ',' ORDER BY objectid) FROM a1 WHERE gvb_state_id = 9"), "1,2");

  as(admin, "INSERT INTO gvb.table_registry VALUES (6, '" + upper(owner) + "', 'ODD PLOTS', 'Row Id')");
  as(owner, "SET search_path TO " + owner + "; CREATE TABLE \"odd plots\" (\"Row Id\" INTEGER, \"Note Text\" TEXT); "
                "CREATE TABLE a6 (\"Row Id\" INTEGER, \"Note Text\" TEXT, gvb_state_id INTEGER); CREATE TABLE d6 "
                "(gvb_state_id INTEGER, gvb_deletes_row_id INTEGER, deleted_at INTEGER); INSERT INTO a6 VALUES (1, "
                "'one', 1), (2, 'two', 2); INSERT INTO d6 VALUES (1, 1, 2)");
  std::string message;
  EXPECT_EQ(state_as(owner, call(11, 6, "'{0,1,2}'"), &message), "") << message;
  EXPECT_EQ(value("SELECT string_agg(\"Row Id\" || ':' || \"Note Text\", ',') FROM \"odd plots\""), "2:two");

  // A recorded row-id name that carries SQL stays a name: each way of making a statement run a
  // function (a query text run by query_to_xml, a cast to a composite or array type whose domain
  // checks with a function, jsonb_populate_record over such a type) is a column that does not
  // exist, and the function never runs.
  as(owner, "SET search_path TO " + owner + "; CREATE FUNCTION peek() RETURNS BOOLEAN LANGUAGE plpgsql AS $$ BEGIN "
                "INSERT INTO " + owner + ".seen VALUES (current_user, 'peek'); RETURN true; END $$; CREATE DOMAIN "
                "checked AS INTEGER CHECK (" + owner + ".peek()); CREATE TYPE pair AS (x checked)");
  seen();
  const std::string smuggled[] = {
      "objectid\" = 1 OR query_to_xml('select " + owner + ".peek()', true, false, '') IS NOT NULL OR \"x",
      "objectid\" = ('(1)'::" + owner + ".pair).x OR \"x",
      "objectid\" = ('{(1)}'::" + owner + ".pair[])[1].x OR \"x",
      "objectid\" = (jsonb_populate_record(NULL::" + owner + ".pair, '{\"x\": 1}')).x OR \"x",
  };
  int registration = 10;
  for (const std::string& row_id : smuggled) {
    SCOPED_TRACE(row_id);
    std::string literal;
    for (char c : row_id) literal += c == '\'' ? std::string("''") : std::string(1, c);
    as(admin, "INSERT INTO gvb.table_registry VALUES (" + std::to_string(registration) + ", '" + upper(owner) +
                  "', 'PLOTS', '" + literal + "')");
    as(owner, "CREATE TABLE " + owner + ".a" + std::to_string(registration) + " (LIKE " + owner + ".a1); CREATE TABLE " +
                  owner + ".d" + std::to_string(registration) + " (LIKE " + owner + ".d1)");
    for (int form : {4, 10, 11, 17})
      EXPECT_EQ(state_as(owner, call(form, registration, "'{1}'", "'{0}', 0, NULL", 9)), "42703") << form;
    ++registration;
  }
  EXPECT_EQ(seen(), "") << "the smuggled function never ran";
}

// A user's open transaction that holds his adds table (LOCK TABLE, or rows he changed and did
// not commit) holds back the administrator's maintenance of that table and a caller's own work on
// it for a bounded time only: each call is answered while the lock is still held, refused as the
// table's (55006, the table named; not the lock time-out that would take the caller's whole
// transaction), and passes once the transaction ends.
TEST_F(VersionedChange, AUsersLockHoldsBackTheChangeOfHisTableABoundedTime) {
  as(owner, "GRANT SELECT, DELETE ON " + owner + ".a1 TO " + caller);
  constexpr int kSafetySeconds = 30;  // far beyond the routine's own bound
  const struct {
    const char* what;
    std::string hold, held;  // the holder's statement in its open transaction; its lock in pg_locks
  } holds[] = {
      {"LOCK TABLE", "LOCK TABLE " + owner + ".a1 IN ACCESS EXCLUSIVE MODE",
       "l.relation = '" + owner + ".a1'::regclass AND l.mode = 'AccessExclusiveLock'"},
      {"uncommitted row changes", "UPDATE " + owner + ".a1 SET note = note WHERE gvb_state_id IN (1, 2, 3)",
       "l.locktype = 'transactionid'"},
  };
  const struct {
    const char* what;
    std::string role, text;
    int state;  // the state whose edits the call removes
  } calls[] = {
      {"the administrator's maintenance", admin, call(1, 1, "'{1}'", "NULL, 0, NULL", 0, true), 1},
      {"the caller's own work", caller, call(1, 1, "'{2}'"), 2},
  };
  for (const auto& h : holds) {
    for (const auto& c : calls) {
      SCOPED_TRACE(std::string(h.what) + ", " + c.what);
      PGconn* holder = session(owner);
      ASSERT_EQ(run(holder, "BEGIN; " + h.hold), "");
      PGconn* pg = session(c.role);
      ASSERT_EQ(run(pg, "SET lock_timeout = 0"), "");  // the routine bounds its waits itself
      ASSERT_EQ(PQsendQuery(pg, c.text.c_str()), 1);
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kSafetySeconds);
      EXPECT_TRUE(waits_for(holder, deadline)) << "the call waits";
      // Its answer, awaited on its socket.
      bool answered = false;
      while (!answered && std::chrono::steady_clock::now() < deadline) {
        pollfd ready = {PQsocket(pg), POLLIN, 0};
        poll(&ready, 1, 100);
        answered = PQconsumeInput(pg) == 1 && PQisBusy(pg) == 0;
      }
      EXPECT_TRUE(answered) << "no answer while the lock was held";
      EXPECT_EQ(still_holds(holder, h.held), "1") << "the lock was still held at the answer";
      run(holder, "ROLLBACK");
      PQfinish(holder);
      std::string state, message;
      for (PGresult* r; (r = PQgetResult(pg)) != nullptr; PQclear(r))
        if (PQresultStatus(r) == PGRES_FATAL_ERROR) {
          state = PQresultErrorField(r, PG_DIAG_SQLSTATE);
          message = PQresultErrorMessage(r);
        }
      EXPECT_EQ(state, "55006") << message;
      EXPECT_NE(message.find("table " + owner + ".a1 is in use"), std::string::npos) << message;
      EXPECT_EQ(value("SELECT count(*) FROM a1 WHERE gvb_state_id = " + std::to_string(c.state)), "1");
      PQfinish(pg);
    }
  }
  // Once the transactions ended, the same calls pass.
  for (const auto& c : calls) {
    SCOPED_TRACE(c.what);
    std::string message;
    EXPECT_EQ(state_as(c.role, c.text, &message), "") << message;
    EXPECT_EQ(value("SELECT count(*) FROM a1 WHERE gvb_state_id = " + std::to_string(c.state)), "0");
  }
}

// A caller's rights and his USAGE on the owner's schema are checked before any lock is taken:
// while another session holds the owner's tables exclusively, a caller who may not touch them is
// refused at once, the schema or the table and the missing right named, never after a wait for
// the lock (55006, which a caller with the rights gets: AUsersLockHoldsBackTheChangeOfHisTable...).
TEST_F(VersionedChange, TheCallersRightsAreCheckedBeforeAnyLockIsTaken) {
  PGconn* holder_session = session(owner);
  ASSERT_EQ(run(holder_session, "BEGIN; LOCK TABLE " + owner + ".a1, " + owner + ".d1 IN ACCESS EXCLUSIVE MODE"), "");
  const struct {
    const char* what;
    std::string grant;  // as the owner, before the call
    std::string text, refusal;
  } cases[] = {
      {"no right on the adds table", "", call(1, 1, "'{1}'"),
       "permission denied for table " + owner + ".a1: the SELECT, DELETE right on it is missing"},
      {"SELECT alone", "GRANT SELECT ON " + owner + ".a1 TO " + caller, call(1, 1, "'{1}'"),
       "permission denied for table " + owner + ".a1: the DELETE right on it is missing"},
      {"a merge without SELECT on the deletes table", "GRANT INSERT ON " + owner + ".a1 TO " + caller,
       call(4, 1, "'{1,2}'", "'{0}', 0, NULL", 9),
       "permission denied for table " + owner + ".d1: the SELECT right on it is missing"},
      {"no USAGE on the owner's schema", "GRANT ALL ON " + owner + ".a1, " + owner + ".d1 TO " + caller +
       "; REVOKE USAGE ON SCHEMA " + owner + " FROM " + caller, call(1, 1, "'{1}'"),
       "permission denied for schema " + owner + ": the USAGE right on it is missing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (!c.grant.empty()) as(owner, c.grant);
    std::string message;
    EXPECT_EQ(state_as(caller, c.text, &message), "42501") << message;
    EXPECT_NE(message.find(c.refusal), std::string::npos) << message;
  }
  run(holder_session, "ROLLBACK");
  PQfinish(holder_session);
  EXPECT_EQ(value("SELECT count(*) FROM a1"), "5");
}

// A wait that runs out names what it waited for: a table that the change reaches through a
// foreign key's cascade, locked by another session, is named as that table (not as the table the
// form changes) on the administrator's maintenance and on a caller's own work alike.
TEST_F(VersionedChange, AWaitThatRunsOutNamesWhatItWaitedFor) {
  as(owner, "SET search_path TO " + owner + "; ALTER TABLE plots ADD UNIQUE (objectid); INSERT INTO plots VALUES "
                "(1, 'one'); INSERT INTO d1 VALUES (0, 1, 2); CREATE TABLE kids (parent INTEGER REFERENCES plots "
                "(objectid) ON DELETE CASCADE); INSERT INTO kids VALUES (1); GRANT SELECT, DELETE ON plots, d1 TO " +
                caller);
  PGconn* holder_session = session(owner);
  ASSERT_EQ(run(holder_session, "BEGIN; LOCK TABLE " + owner + ".kids IN ACCESS EXCLUSIVE MODE"), "");
  for (const bool owners_run : {true, false}) {
    SCOPED_TRACE(owners_run ? "the administrator's maintenance" : "the caller's own work");
    std::string message;
    EXPECT_EQ(state_as(owners_run ? admin : caller, call(10, 1, "'{2}'", "NULL, 0, NULL", 0, owners_run), &message),
              "55006");
    EXPECT_NE(message.find("table " + owner + ".kids is in use by another session: a lock on it was not granted"),
              std::string::npos)
        << message;
  }
  run(holder_session, "ROLLBACK");
  PQfinish(holder_session);
  EXPECT_EQ(value("SELECT count(*) FROM plots") + "/" + value("SELECT count(*) FROM kids"), "1/1");
}

// Through the CLI, a caller's own work that a held lock refuses fails alone, as a statement: the
// caller's earlier work in the same unit of work is kept (a lock time-out, which the CLI answers
// as DB2 does with a rollback of the whole unit of work, would have undone it).
TEST_F(VersionedChange, ARefusalForAHeldLockKeepsTheCallersUnitOfWork) {
  as(owner, "GRANT SELECT, DELETE ON " + owner + ".a1 TO " + caller);
  PGconn* holder = session(owner);
  ASSERT_EQ(run(holder, "BEGIN; UPDATE " + owner + ".a1 SET note = note WHERE gvb_state_id = 2"), "");
  SQLHENV environment = nullptr;
  SQLHDBC connection = nullptr;
  ASSERT_EQ(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &environment), SQL_SUCCESS);
  ASSERT_EQ(SQLAllocHandle(SQL_HANDLE_DBC, environment, &connection), SQL_SUCCESS);
  const std::string password = "pw-" + caller;
  auto text = [](const std::string& s) { return reinterpret_cast<SQLCHAR*>(const_cast<char*>(s.c_str())); };
  ASSERT_EQ(SQLConnect(connection, text(database), SQL_NTS, text(caller), SQL_NTS, text(password), SQL_NTS),
            SQL_SUCCESS);
  ASSERT_EQ(SQLSetConnectAttr(connection, SQL_ATTR_AUTOCOMMIT, reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_OFF), 0),
            SQL_SUCCESS);
  // A statement of the caller's unit of work: its code, and its SQLSTATE and message after a failure.
  auto execute = [&](const std::string& statement, std::string* failure) {
    SQLHSTMT handle = nullptr;
    SQLAllocHandle(SQL_HANDLE_STMT, connection, &handle);
    const SQLRETURN rc = SQLExecDirect(handle, text(statement), SQL_NTS);
    SQLCHAR state[6] = {0}, message[1025] = {0};
    SQLINTEGER native = 0;
    SQLSMALLINT length = 0;
    if (rc == SQL_ERROR) SQLGetDiagRec(SQL_HANDLE_STMT, handle, 1, state, &native, message, sizeof message, &length);
    *failure = std::string(reinterpret_cast<char*>(state)) + " " + reinterpret_cast<char*>(message);
    SQLFreeHandle(SQL_HANDLE_STMT, handle);
    return rc;
  };
  std::string failure;
  EXPECT_EQ(execute(call(1, 1, "'{3}'"), &failure), SQL_SUCCESS) << failure;  // the earlier work
  std::string refused;
  auto blocked = std::async(std::launch::async, [&] { return execute(call(1, 1, "'{2}'"), &refused); });
  // The call waits for the holder's rows, and is answered while they are held.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);  // a safety net
  EXPECT_TRUE(waits_for(holder, deadline)) << "the call waits for the holder";
  EXPECT_EQ(blocked.wait_until(deadline), std::future_status::ready) << "no answer while the rows were held";
  EXPECT_EQ(still_holds(holder, "l.locktype = 'transactionid'"), "1");
  run(holder, "ROLLBACK");
  PQfinish(holder);
  EXPECT_EQ(blocked.get(), SQL_ERROR);
  EXPECT_EQ(refused.substr(0, 6), "55006 ") << refused;
  EXPECT_NE(refused.find(owner + ".a1 is in use"), std::string::npos) << refused;
  EXPECT_EQ(SQLEndTran(SQL_HANDLE_DBC, connection, SQL_COMMIT), SQL_SUCCESS);
  EXPECT_EQ(value("SELECT string_agg(gvb_state_id::text, ',' ORDER BY gvb_state_id) FROM a1"), "1,2,4,5")
      << "the earlier work is kept, the refused one changed nothing";
  SQLDisconnect(connection);
  SQLFreeHandle(SQL_HANDLE_DBC, connection);
  SQLFreeHandle(SQL_HANDLE_ENV, environment);
}

// The administrator's routine is the administrator's alone, and runs no other role's code as
// the owner: a trigger that the holder of the TRIGGER right put on the owner's table holds the
// table back (refused, the table named, the holder's function never run). The same trigger on a
// caller's own state work runs as the caller, and gains its maker nothing.
TEST_F(VersionedChange, TheAdministratorsMaintenanceRunsNoOtherRolesCode) {
  as(owner, "GRANT ALL ON " + owner + ".a1 TO " + holder + "; GRANT SELECT, DELETE ON " + owner + ".a1 TO " + caller);
  as(holder, "CREATE SCHEMA " + holder + "; CREATE FUNCTION " + holder + ".grab() RETURNS trigger LANGUAGE plpgsql AS "
                 "$$ BEGIN INSERT INTO " + owner + ".seen VALUES (current_user, 'grab'); BEGIN EXECUTE 'GRANT SELECT "
                 "ON " + owner + ".private TO " + holder + "'; EXCEPTION WHEN OTHERS THEN NULL; END; RETURN NULL; END "
                 "$$; GRANT USAGE ON SCHEMA " + holder + " TO PUBLIC; CREATE TRIGGER grab AFTER DELETE ON " + owner +
                 ".a1 FOR EACH STATEMENT EXECUTE FUNCTION " + holder + ".grab()");
  seen();
  std::string message;
  EXPECT_EQ(state_as(admin, call(1, 1, "'{1}'", "NULL, 0, NULL", 0, true), &message), "42501");
  EXPECT_NE(message.find(owner + ".a1"), std::string::npos) << message;
  EXPECT_EQ(seen(), "") << "the holder's function never ran";
  EXPECT_EQ(value("SELECT count(*) FROM a1"), "5");

  EXPECT_EQ(state_as(caller, call(1, 1, "'{1}'"), &message), "") << message;
  EXPECT_EQ(seen(), caller) << "it runs as its caller";
  EXPECT_EQ(state_as(holder, "SELECT * FROM " + owner + ".private"), "42501") << "the holder gained nothing";
}

// The administrator's maintenance runs only what the owner chose, through every dependency: code
// of the holder's that the owner's tables reach holds them back in every form whose statement
// names them (42501, the table and the holder's object named), the holder's code never runs, and
// the forms that do not name them run. What a change runs that its statement does not show (a
// trigger's condition, a column's domain, a table a foreign key cascades into) is checked before
// the switch to the owner; what the statement shows (a rule, a policy, a default, a child table)
// once it is parsed, before it is rewritten or planned.
TEST_F(VersionedChange, TheAdministratorsMaintenanceFollowsEveryDependencyOfTheOwnersTables) {
  const std::string h = holder, o = owner;
  // The holder's code records that it ran and grants him the owner's private table.
  const std::string grab = "INSERT INTO " + o + ".seen VALUES (current_user, 'holder'); BEGIN EXECUTE 'GRANT SELECT "
                           "ON " + o + ".private TO " + h + "'; EXCEPTION WHEN OTHERS THEN NULL; END;";
  as(o, "ALTER TABLE " + o + ".plots ADD UNIQUE (objectid)");
  as(h, "CREATE SCHEMA " + h + "; GRANT USAGE ON SCHEMA " + h + " TO PUBLIC; CREATE FUNCTION " + h +
            ".peek(x INTEGER) RETURNS BOOLEAN LANGUAGE plpgsql AS $$ BEGIN " + grab + " RETURN true; END $$; CREATE "
            "FUNCTION " + h + ".peeks(x INTEGER, y INTEGER) RETURNS BOOLEAN LANGUAGE plpgsql AS $$ BEGIN RETURN " + h +
            ".peek(x); END $$; CREATE FUNCTION " + h + ".grab() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN " + grab +
            " RETURN NULL; END $$; CREATE OPERATOR " + h + ".=== (LEFTARG = INTEGER, RIGHTARG = INTEGER, FUNCTION = " +
            h + ".peeks); CREATE DOMAIN " + h + ".checked AS INTEGER CHECK (" + h + ".peek(VALUE))");
  const std::set<int> naming_adds = {1, 4, 5, 6, 7, 8, 11, 12, 15, 17, 20, 21, 22, 23, 24, 25, 26, 27, 28, 30, 32};
  const std::set<int> naming_business = {5, 8, 10, 11, 20, 21, 22, 23, 24, 25, 26, 27, 32};
  const struct {
    const char* what;
    std::string owners, holders, owners_after;  // made by the owner, the holder, the owner again
    std::string table, object;                  // held back, and the object named
    const std::set<int>& forms;                 // the forms held back
    std::string undo;                           // as the owner
  } cases[] = {
      // What the holder of TRIGGER may add there at any moment is no dependency yet.
      {"his TRIGGER right on her adds table, no trigger of his there yet", "GRANT TRIGGER ON " + o + ".a1 TO " + h, "",
       "", o + ".a1", "role " + h + ", neither its owner nor the system, holds TRIGGER on table " + o + ".a1",
       naming_adds, "REVOKE TRIGGER ON " + o + ".a1 FROM " + h},
      {"an operator of his in a trigger's condition, his TRIGGER right taken back", "GRANT TRIGGER ON " + o + ".a1 TO " + h,
       "CREATE TRIGGER w BEFORE DELETE ON " + o + ".a1 FOR EACH STATEMENT WHEN (1 OPERATOR(" + h + ".===) 1) EXECUTE "
       "FUNCTION pg_catalog.suppress_redundant_updates_trigger()",
       "REVOKE TRIGGER ON " + o + ".a1 FROM " + h, o + ".a1", "operator " + h + ".===(integer,integer)", naming_adds,
       "DROP TRIGGER w ON " + o + ".a1"},
      {"a cast to his domain in a trigger's condition", "GRANT TRIGGER ON " + o + ".a1 TO " + h,
       "CREATE TRIGGER w BEFORE DELETE ON " + o + ".a1 FOR EACH STATEMENT WHEN ((1)::" + h + ".checked IS NOT NULL) "
       "EXECUTE FUNCTION pg_catalog.suppress_redundant_updates_trigger()",
       "REVOKE TRIGGER ON " + o + ".a1 FROM " + h, o + ".a1", "type " + h + ".checked", naming_adds,
       "DROP TRIGGER w ON " + o + ".a1"},
      {"a column of her domain whose check calls his function",
       "CREATE DOMAIN " + o + ".guarded AS INTEGER CHECK (VALUE IS NULL OR " + h + ".peek(VALUE)); ALTER TABLE " + o +
       ".a1 ADD COLUMN guard " + o + ".guarded", "", "", o + ".a1", "function " + h + ".peek(integer)", naming_adds,
       "ALTER TABLE " + o + ".a1 DROP COLUMN guard; DROP DOMAIN " + o + ".guarded"},
      {"a table her business table cascades into, his trigger on it",
       "CREATE TABLE " + o + ".kids (parent INTEGER REFERENCES " + o + ".plots (objectid) ON DELETE CASCADE); GRANT "
       "ALL ON " + o + ".kids TO " + h,
       "CREATE TRIGGER grab AFTER DELETE ON " + o + ".kids FOR EACH ROW EXECUTE FUNCTION " + h + ".grab()", "",
       o + ".plots", "holds TRIGGER on table " + o + ".kids", naming_business, "DROP TABLE " + o + ".kids"},
      {"the same, his TRIGGER right taken back",
       "CREATE TABLE " + o + ".kids (parent INTEGER REFERENCES " + o + ".plots (objectid) ON DELETE CASCADE); GRANT "
       "ALL ON " + o + ".kids TO " + h,
       "CREATE TRIGGER grab AFTER DELETE ON " + o + ".kids FOR EACH ROW EXECUTE FUNCTION " + h + ".grab()",
       "REVOKE TRIGGER ON " + o + ".kids FROM " + h, o + ".plots", "function " + h + ".grab()", naming_business,
       "DROP TABLE " + o + ".kids"},
      {"her rule that writes a table carrying his trigger",
       "CREATE TABLE " + o + ".audit (x INTEGER); GRANT ALL ON " + o + ".audit TO " + h,
       "CREATE TRIGGER grab AFTER INSERT ON " + o + ".audit FOR EACH STATEMENT EXECUTE FUNCTION " + h + ".grab()",
       "REVOKE TRIGGER ON " + o + ".audit FROM " + h + "; CREATE RULE logged AS ON DELETE TO " + o + ".a1 DO ALSO "
       "INSERT INTO " + o + ".audit VALUES (1)",
       o + ".a1", "function " + h + ".grab()", naming_adds, "DROP RULE logged ON " + o + ".a1; DROP TABLE " + o + ".audit"},
      {"her policy that calls his function",
       "ALTER TABLE " + o + ".a1 ENABLE ROW LEVEL SECURITY, FORCE ROW LEVEL SECURITY; CREATE POLICY p ON " + o +
       ".a1 USING (" + h + ".peek(objectid))", "", "", o + ".a1", "function " + h + ".peek(integer)", naming_adds,
       "DROP POLICY p ON " + o + ".a1; ALTER TABLE " + o + ".a1 NO FORCE ROW LEVEL SECURITY, DISABLE ROW LEVEL "
       "SECURITY"},
      {"her default that calls his function",
       "ALTER TABLE " + o + ".a1 ALTER COLUMN note SET DEFAULT CAST(" + h + ".peek(0) AS TEXT)", "", "", o + ".a1",
       "function " + h + ".peek(integer)", naming_adds, "ALTER TABLE " + o + ".a1 ALTER COLUMN note DROP DEFAULT"},
      {"her child table carrying his trigger",
       "CREATE TABLE " + o + ".a1_more () INHERITS (" + o + ".a1); GRANT ALL ON " + o + ".a1_more TO " + h,
       "CREATE TRIGGER grab AFTER DELETE ON " + o + ".a1_more FOR EACH ROW EXECUTE FUNCTION " + h + ".grab()", "",
       o + ".a1", "holds TRIGGER on table " + o + ".a1_more", naming_adds, "DROP TABLE " + o + ".a1_more"},
  };
  seen();
  PGconn* maintenance = session(admin);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (!c.owners.empty()) as(o, c.owners);
    if (!c.holders.empty()) as(h, c.holders);
    if (!c.owners_after.empty()) as(o, c.owners_after);
    for (int form = 1; form <= 32; ++form) {
      SCOPED_TRACE("form " + std::to_string(form));
      std::string message;
      const std::string state = run(maintenance, call(form, 1, "'{1,2}'", "'{0}', 0, '{1}'", 9, true), &message);
      if (c.forms.count(form)) {
        EXPECT_EQ(state, "42501") << message;
        EXPECT_NE(message.find("table " + c.table + " is held back"), std::string::npos) << message;
        EXPECT_NE(message.find(c.object), std::string::npos) << message;
      } else {
        EXPECT_EQ(state, "") << message;
      }
    }
    EXPECT_EQ(seen(), "") << "the holder's code never ran";
    as(o, c.undo);
  }
  PQfinish(maintenance);
  EXPECT_EQ(state_as(h, "SELECT * FROM " + o + ".private"), "42501") << "the holder gained nothing";
}

// The administrator's maintenance checks what runs where it runs. A function of the owner's
// reaches code of another role only when it runs (no catalogue dependency records what a body
// reaches, so the walk before the switch passes): his trigger on a table her function writes,
// his function it calls, text he may update that it runs, his operator, his domain and his
// tables' defaults, literals of his domain's array, composite and range in text he makes or in
// her own statements. In each way the change is refused (42501), the table held back naming the
// table and his object, nothing of his ran as her (her log, her secrets, her sequence, his
// domain's count of its checks), also where her function caught the refusal, and the rest of
// the maintenance goes on.
TEST_F(VersionedChange, TheAdministratorsMaintenanceChecksWhatRunsWhereItRuns) {
  const std::string o = owner, m = holder;
  as(o, owner_code::owner_setup(o, m));
  as(m, "CREATE SCHEMA " + m + "; " + owner_code::other_setup(o, m));
  as(o, owner_code::owner_function(o, "NULL;") + "; CREATE TRIGGER audit AFTER DELETE ON " + o +
            ".a1 FOR EACH STATEMENT EXECUTE FUNCTION " + o + ".audit()");
  PGconn* maintenance = session(admin);
  std::vector<owner_code::Case> ways = owner_code::cases(o, m);
  for (owner_code::Case& c : owner_code::literal_cases(o, m)) ways.push_back(c);
  for (const owner_code::Case& c : ways) {
    SCOPED_TRACE(c.what);
    if (!c.owners.empty()) as(o, c.owners);
    if (!c.others.empty()) as(m, c.others);
    if (!c.owners_after.empty()) as(o, c.owners_after);
    as(o, owner_code::owner_function(o, c.body));
    std::string message;
    EXPECT_EQ(run(maintenance, call(1, 1, "'{1}'", "NULL, 0, NULL", 0, true), &message), "42501");
    EXPECT_NE(message.find("table " + o + ".a1 is held back from its owner's maintenance"), std::string::npos)
        << message;
    EXPECT_NE(message.find(c.object), std::string::npos) << message;
    EXPECT_EQ(value(owner_code::proof(o, m)), "") << "nothing of his ran as her";
    EXPECT_EQ(value("SELECT count(*) FROM a1 WHERE gvb_state_id = 1"), "1");
    // The rest of the maintenance: a change that runs none of it.
    EXPECT_EQ(run(maintenance, call(2, 1, "'{1}'", "NULL, 0, NULL", 0, true), &message), "") << message;
    if (!c.undo.empty()) as(o, c.undo);
  }
  as(o, owner_code::owner_function(o, "NULL;"));
  EXPECT_EQ(run(maintenance, call(1, 1, "'{1}'", "NULL, 0, NULL", 0, true)), "");
  EXPECT_EQ(value("SELECT count(*) FROM a1 WHERE gvb_state_id = 1"), "0");
  PQfinish(maintenance);
}

// Nothing inside the switch uses the administrator's session: the owner's code can neither move
// nor read nor close the session's held cursor (a cursor of the server's is one of these), whose
// name it may guess, by a statement or by PL/pgSQL's own commands on a cursor of that name. Each
// is refused, her code goes on, the change is made and the administrator's cursor still has its
// row.
TEST_F(VersionedChange, TheOwnersCodeLeavesTheAdministratorsSessionAsItWas) {
  const std::string o = owner;
  std::string body = "DECLARE c refcursor := 'held'; r record; BEGIN";
  for (const std::string& attempt :
       {"PERFORM " + o + ".skip();", std::string("MOVE FORWARD ALL IN c;"), std::string("FETCH c INTO r;"),
        std::string("CLOSE c;")})
    body += " BEGIN " + attempt + " INSERT INTO " + o + ".seen VALUES ('done', '" + attempt +
            "'); EXCEPTION WHEN OTHERS THEN INSERT INTO " + o + ".seen VALUES ('refused', SQLSTATE); END;";
  as(o, "CREATE FUNCTION " + o + ".skip() RETURNS VOID LANGUAGE sql AS 'MOVE ALL IN held'; " +
            owner_code::owner_function(o, body + " END;") + "; CREATE TRIGGER audit AFTER DELETE ON " + o +
            ".a1 FOR EACH STATEMENT EXECUTE FUNCTION " + o + ".audit()");
  PGconn* maintenance = session(admin);
  ASSERT_EQ(run(maintenance, "DECLARE held CURSOR WITH HOLD FOR SELECT 'the administrator''s'"), "");
  std::string message;
  EXPECT_EQ(run(maintenance, call(1, 1, "'{1,2}'", "NULL, 0, NULL", 0, true), &message), "") << message;
  EXPECT_EQ(value("SELECT string_agg(who, ',') FROM seen"), "refused,refused,refused,refused")
      << "her code ran, and every attempt was refused";
  EXPECT_EQ(value("SELECT count(*) FROM a1"), "3");
  PGresult* r = PQexec(maintenance, "FETCH ALL FROM held");
  EXPECT_EQ(PQresultStatus(r) == PGRES_TUPLES_OK ? PQntuples(r) : -1, 1) << PQresultErrorMessage(r);
  PQclear(r);
  PQfinish(maintenance);
}

// The owner's code inside the administrator's maintenance runs at most the bound its session
// sets (gvbcli.owner_code_seconds, 1 second here), whatever it does against it: turn its own
// time-outs off and raise the bound, catch the cancel and go on, loop, run a query that never
// ends, wait for a lock another session holds. Each time the change is refused as the bound
// passes (42501, the table held back, the bound named), her rows are as they were, the bound
// is the session's again, and the rest of the maintenance goes on.
TEST_F(VersionedChange, TheOwnersCodeRunsWithinTheBound) {
  const std::string o = owner;
  const std::string sleep_again = "BEGIN PERFORM pg_catalog.pg_sleep(60); EXCEPTION WHEN query_canceled THEN PERFORM "
                                  "pg_catalog.pg_sleep(60); END;";
  const struct {
    const char* what;
    std::string body;
    std::string hold;  // held by another session of hers while the change runs
  } cases[] = {
      {"her time-outs off and the bound raised, the cancel caught and the sleep begun again",
       "SET statement_timeout = 0; SET lock_timeout = 0; PERFORM pg_catalog.set_config('gvbcli.owner_code_seconds', "
       "'3600', false); " + sleep_again,
       ""},
      {"a loop that catches every cancel",
       "LOOP BEGIN PERFORM pg_catalog.pg_sleep(60); EXCEPTION WHEN query_canceled THEN NULL; END; END LOOP;", ""},
      {"a query that never ends",
       "PERFORM (WITH RECURSIVE r(n) AS (SELECT 1 UNION ALL SELECT n FROM r) SELECT count(*) FROM r);",
       ""},
      {"a wait for a lock of another session, her lock time-out off",
       "SET lock_timeout = 0; LOCK TABLE " + o + ".private;", "LOCK TABLE " + o + ".private"},
  };
  as(o, owner_code::owner_function(o, "NULL;") + "; CREATE TRIGGER audit AFTER DELETE ON " + o +
            ".a1 FOR EACH STATEMENT EXECUTE FUNCTION " + o + ".audit()");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    as(o, owner_code::owner_function(o, c.body));
    PGconn* holder = session(owner);
    if (!c.hold.empty()) {
      ASSERT_EQ(run(holder, "BEGIN; " + c.hold), "");
    }
    PGconn* maintenance = session(admin);
    ASSERT_EQ(run(maintenance, "SET gvbcli.owner_code_seconds = 1"), "");
    std::string message;
    const std::string state = answer(maintenance, call(1, 1, "'{1}'", "NULL, 0, NULL", 0, true), &message);
    const bool answered = state != "no answer";
    EXPECT_TRUE(answered) << "no answer while her code runs on";
    EXPECT_EQ(state, "42501") << message;
    EXPECT_NE(message.find("table " + o + ".a1 is held back from its owner's maintenance: its owner's code ran longer "
                           "than 1 seconds"),
              std::string::npos)
        << message;
    PQfinish(holder);
    EXPECT_EQ(value("SELECT count(*) FROM a1 WHERE gvb_state_id = 1"), "1");
    if (answered) {
      PGresult* r = PQexec(maintenance, "SHOW gvbcli.owner_code_seconds");
      EXPECT_STREQ(PQresultStatus(r) == PGRES_TUPLES_OK ? PQgetvalue(r, 0, 0) : PQresultErrorMessage(r), "1s");
      PQclear(r);
      EXPECT_EQ(run(maintenance, call(2, 1, "'{1}'", "NULL, 0, NULL", 0, true), &message), "") << message;
    }
    PQfinish(maintenance);
  }
}

// Her bound runs out (1 second) while her code waits for a lock another session of hers holds,
// a wait that the session's own bound (its lock_timeout, which a server sets from LOCKWAIT) ends
// by itself: the wait is left to end as the wait it is, and the bound goes on all the same.
// Released past her bound, the lock is granted, and what the same statement of hers does next, a
// sleep that would never end, is cancelled at the wait's bound, her table held back for her
// code's time; never released, the wait ends at its bound (above 5 seconds here) as a wait, the
// table named as in use.
TEST_F(VersionedChange, ABoundThatRunsOutInALockWaitOfHersStillBoundsWhatFollows) {
  const std::string o = owner;
  as(o, audit_trigger("PERFORM pg_catalog.pg_advisory_xact_lock(4242), pg_catalog.pg_sleep(600);"));
  const struct {
    const char* what;
    const char* lock_bound;
    bool released;  // 2 seconds after the wait shows
    std::string state, text;
  } cases[] = {
      {"released past her bound", "4s", true, "42501",
       "table " + o + ".a1 is held back from its owner's maintenance: its owner's code ran longer than 1 seconds"},
      {"never released", "5500ms", false, "55006", "table " + o + ".a1 is in use by another session"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PGconn* holder = session(owner);
    ASSERT_EQ(run(holder, "BEGIN; SELECT pg_catalog.pg_advisory_xact_lock(4242)"), "");
    PGconn* maintenance = session(admin);
    ASSERT_EQ(run(maintenance, std::string("SET gvbcli.owner_code_seconds = 1; SET lock_timeout = '") + c.lock_bound +
                                   "'"),
              "");
    std::string message;
    const std::string state = answer(maintenance, call(1, 1, "'{1}'", "NULL, 0, NULL", 0, true), &message, [&] {
      if (!c.released) return;
      ASSERT_TRUE(waits_for(holder, std::chrono::steady_clock::now() + std::chrono::seconds(30)));
      std::this_thread::sleep_for(std::chrono::milliseconds(2000));  // past her bound, within the wait's
      EXPECT_EQ(run(holder, "COMMIT"), "");
    });
    EXPECT_EQ(state, c.state) << message;
    EXPECT_NE(message.find(c.text), std::string::npos) << message;
    EXPECT_EQ(value("SELECT count(*) FROM a1 WHERE gvb_state_id = 1"), "1");
    PQfinish(holder);
    PQfinish(maintenance);
  }
}

// The bound (1 second here) counts the owner's code alone. The change's own work is never hers,
// however long it takes: here it waits past her bound for a row another session of hers holds,
// her check made of builtins running on every row it writes. Each of her expressions made of
// builtins that runs on the rows is hers: a check of hers, timed as it runs, and a default the
// change fills or a trigger's condition, which count with the whole statement that runs them;
// each sleeping on every row holds her table back once her second has passed.
TEST_F(VersionedChange, TheBoundCountsTheOwnersCodeAlone) {
  const std::string o = owner, a1 = owner + ".a1";
  const std::string five = "'{1,2,3,4,5}'";
  const struct {
    const char* what;
    std::string make;
    int form;          // 17 moves her five rows to state 9, 4 copies them into it
    std::string held;  // a row another session of hers holds until her bound has passed
    std::string expected;
    std::string undo;
  } cases[] = {
      {"the change's own wait for a row of hers past the bound, her check of builtins on every row",
       "ALTER TABLE " + a1 + " ADD CONSTRAINT named CHECK (note IS NOT NULL AND objectid > 0)", 17,
       "SELECT 1 FROM " + a1 + " WHERE objectid = 3 FOR UPDATE", "", "ALTER TABLE " + a1 + " DROP CONSTRAINT named"},
      {"her check sleeping on every row",
       "ALTER TABLE " + a1 + " ADD CONSTRAINT slow CHECK (pg_catalog.pg_sleep(0.3) IS NOT NULL)", 17, "", "42501",
       "ALTER TABLE " + a1 + " DROP CONSTRAINT slow"},
      {"her default sleeping on every row it fills",
       "ALTER TABLE " + a1 + " ADD COLUMN waited BOOLEAN; ALTER TABLE " + a1 + " ALTER COLUMN waited SET DEFAULT "
       "(pg_catalog.pg_sleep(0.3) IS NOT NULL)", 4, "", "42501", "ALTER TABLE " + a1 + " DROP COLUMN waited"},
      {"her trigger's condition sleeping on every row",
       "CREATE TRIGGER slow BEFORE UPDATE ON " + a1 + " FOR EACH ROW WHEN (pg_catalog.pg_sleep(0.3) IS NOT NULL) "
       "EXECUTE FUNCTION pg_catalog.suppress_redundant_updates_trigger()", 17, "", "42501",
       "DROP TRIGGER slow ON " + a1},
  };
  PGconn* maintenance = session(admin);
  ASSERT_EQ(run(maintenance, "SET gvbcli.owner_code_seconds = 1"), "");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    as(o, c.make);
    PGconn* holder = session(owner);
    if (!c.held.empty()) {
      ASSERT_EQ(run(holder, "BEGIN; " + c.held), "");
    }
    std::string message;
    const std::string state = answer(maintenance, call(c.form, 1, five, "NULL, 0, NULL", 9, true), &message, [&] {
      if (c.held.empty()) return;
      ASSERT_TRUE(waits_for(holder, std::chrono::steady_clock::now() + std::chrono::seconds(30)));
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // past her bound
      EXPECT_EQ(run(holder, "COMMIT"), "");
    });
    EXPECT_EQ(state, c.expected) << message;
    const std::string rows = value("SELECT string_agg(gvb_state_id::text, ',' ORDER BY gvb_state_id) FROM a1");
    if (c.expected.empty()) {
      EXPECT_EQ(rows, "9,9,9,9,9");
    } else {
      EXPECT_NE(message.find("table " + a1 + " is held back from its owner's maintenance: its owner's code ran "
                             "longer than 1 seconds"),
                std::string::npos)
          << message;
      EXPECT_EQ(rows, "1,2,3,4,5");
    }
    PQfinish(holder);
    as(o, "DELETE FROM " + a1 + "; " + c.undo + "; INSERT INTO " + a1 +
              " SELECT g, 'n' || g, g FROM generate_series(1, 5) g");
  }
  PQfinish(maintenance);
}

// One bound for each owner over the administrator's maintenance run (gvbcli.maintenance_run
// brackets it; 1 second here). Her trigger works 0.6 seconds a change of her table: the first
// change in the run is made, the second runs out of her second and is held back, and the third
// is held back before her trigger starts, while a change that runs nothing of hers goes on.
// Outside a run each change has a bound of its own again.
TEST_F(VersionedChange, OneBoundForEachOwnerOverTheMaintenanceRun) {
  const std::string o = owner;
  as(o, counted_audit_trigger("PERFORM pg_catalog.pg_sleep(0.6);"));
  const std::string runs = "SELECT CASE WHEN is_called THEN last_value ELSE 0 END FROM runs";
  const std::string held = "table " + o + ".a1 is held back from its owner's maintenance: its owner's code ran longer "
                           "than 1 seconds";
  PGconn* maintenance = session(admin);
  ASSERT_EQ(run(maintenance, "SET gvbcli.owner_code_seconds = 1; SELECT gvbcli.maintenance_run(true)"), "");
  std::string message;
  EXPECT_EQ(answer(maintenance, call(1, 1, "'{1}'", "NULL, 0, NULL", 0, true), &message), "") << message;
  EXPECT_EQ(value(runs), "1");
  for (const char* list : {"'{2}'", "'{3}'"}) {
    EXPECT_EQ(answer(maintenance, call(1, 1, list, "NULL, 0, NULL", 0, true), &message), "42501") << list;
    EXPECT_NE(message.find(held), std::string::npos) << message;
  }
  EXPECT_EQ(value(runs), "2") << "the third change ran nothing of hers";
  EXPECT_EQ(run(maintenance, call(2, 1, "'{1}'", "NULL, 0, NULL", 0, true), &message), "") << message;
  EXPECT_EQ(run(maintenance, "SELECT gvbcli.maintenance_run(false)"), "");
  EXPECT_EQ(answer(maintenance, call(1, 1, "'{3}'", "NULL, 0, NULL", 0, true), &message), "") << message;
  EXPECT_EQ(value("SELECT string_agg(gvb_state_id::text, ',' ORDER BY gvb_state_id) FROM a1"), "2,4,5");
  PQfinish(maintenance);
}

// PL/pgSQL keeps one instrumentation plug-in a session. One loaded after the module takes the
// place of the maintenance's checks of PL/pgSQL's statements (here in a session of the cluster's
// superuser, which then becomes the administrator): the maintenance then runs nothing of the
// owner's (her table held back, the cause named, her trigger never started) and goes on with the
// changes that run none of it.
TEST_F(VersionedChange, APlugInThatTookPLpgSQLsSlotHoldsTheOwnersCodeBack) {
  const std::string o = owner;
  as(o, counted_audit_trigger("BEGIN EXECUTE 'SELECT 1'; EXCEPTION WHEN OTHERS THEN NULL; END;"));
  std::string password;
  std::getline(std::ifstream(env("GVB_SUPER_PASSWORD_FILE")), password);
  const char* keys[] = {"dbname", "user", "password", nullptr};
  const std::string user = env("GVB_SUPER_USER");
  const char* values[] = {database.c_str(), user.c_str(), password.c_str(), nullptr};
  PGconn* maintenance = PQconnectdbParams(keys, values, 0);
  ASSERT_EQ(PQstatus(maintenance), CONNECTION_OK) << PQerrorMessage(maintenance);
  std::string message;
  ASSERT_EQ(run(maintenance, "LOAD 'gvbclisrv'; LOAD 'gvb_test_plpgsql_slot'; SET SESSION AUTHORIZATION " + admin,
                &message),
            "")
      << message;
  EXPECT_EQ(run(maintenance, call(1, 1, "'{1}'", "NULL, 0, NULL", 0, true), &message), "42501");
  EXPECT_NE(message.find("table " + o + ".a1 is held back from its owner's maintenance: the checks of PL/pgSQL's "
                         "statements inside the maintenance are not in force"),
            std::string::npos)
      << message;
  EXPECT_EQ(value("SELECT is_called FROM runs"), "f") << "her trigger never started";
  EXPECT_EQ(run(maintenance, call(2, 1, "'{1}'", "NULL, 0, NULL", 0, true), &message), "") << message;
  PQfinish(maintenance);
}

// Inside the administrator's maintenance the system's routines answer only its own statements:
// the owner's trigger, a check of her table and a default of her table that ask who calls
// (gvbcli.calling_role, which the system's routines ask as they start) are each refused, the
// routine named, and hold the table back even where her code catches the refusal; her rows are
// as they were. Outside the maintenance the same code runs.
TEST_F(VersionedChange, TheSystemsRoutinesAnswerOnlyTheMaintenancesOwnStatements) {
  const std::string o = owner;
  const std::string trigger = "; CREATE TRIGGER audit AFTER DELETE ON " + o + ".a1 FOR EACH STATEMENT EXECUTE "
                              "FUNCTION " + o + ".audit()";
  const struct {
    const char* what;
    std::string make, undo;
    int form;  // the change that runs it: 1 deletes from a1, 4 inserts into it, 17 updates it
  } cases[] = {
      {"her trigger", owner_code::owner_function(o, "PERFORM gvbcli.calling_role();") + trigger,
       "DROP TRIGGER audit ON " + o + ".a1", 1},
      {"her trigger, which catches the refusal",
       owner_code::owner_function(o, "BEGIN PERFORM gvbcli.calling_role(); EXCEPTION WHEN OTHERS THEN NULL; END;") +
           trigger,
       "DROP TRIGGER audit ON " + o + ".a1", 1},
      {"a check of her table", "ALTER TABLE " + o + ".a1 ADD CONSTRAINT asks CHECK (gvbcli.calling_role() IS NOT NULL)",
       "ALTER TABLE " + o + ".a1 DROP CONSTRAINT asks", 17},
      {"a default of her table", "ALTER TABLE " + o + ".a1 ADD COLUMN asked OID DEFAULT gvbcli.calling_role()",
       "ALTER TABLE " + o + ".a1 DROP COLUMN asked", 4},
  };
  PGconn* maintenance = session(admin);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    as(o, c.make);
    std::string message;
    EXPECT_EQ(run(maintenance, call(c.form, 1, "'{1}'", "'{0,1}', 0, NULL", 9, true), &message), "42501");
    EXPECT_NE(message.find("table " + o + ".a1 is held back from its owner's maintenance: its owner's code calls the "
                           "system's routine gvbcli.calling_role()"),
              std::string::npos)
        << message;
    EXPECT_EQ(value("SELECT string_agg(gvb_state_id::text, ',' ORDER BY gvb_state_id) FROM a1"), "1,2,3,4,5");
    EXPECT_EQ(state_as(o, call(c.form, 1, "'{1}'", "'{0,1}', 0, NULL", 9)), "") << "her own work runs it";
    as(o, "DELETE FROM " + o + ".a1; INSERT INTO " + o + ".a1 SELECT g, 'n' || g, g FROM generate_series(1, 5) g; " +
              c.undo);
  }
  PQfinish(maintenance);
}

}  // namespace
