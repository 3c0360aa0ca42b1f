// The private cluster that the test command starts: reachable with the administrative
// password, and closed to logins without it; the administrator is no superuser, the cluster's
// superuser logs in only with the password of its own file.
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

struct Conn {
  PGconn* c;
  explicit Conn(const std::string& info) : c(PQconnectdb(info.c_str())) {}
  ~Conn() { PQfinish(c); }
};

std::string conninfo(const std::string& host, const std::string& password, const std::string& user = "gvb") {
  std::string s = "host='" + host + "' port=" + env("PGPORT") + " dbname=postgres user=" + user;
  if (!password.empty()) s += " password='" + password + "'";
  return s;
}

std::string single_value(PGconn* c, const char* query) {
  PGresult* r = PQexec(c, query);
  std::string value = PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) == 1 ? PQgetvalue(r, 0, 0) : "?";
  PQclear(r);
  return value;
}

TEST(PrivateCluster, AdministratorLogsInOverSocketAndLoopback) {
  ASSERT_FALSE(env("PGHOST").empty()) << "run through the test command";
  for (const std::string& host : {env("PGHOST"), std::string("127.0.0.1")}) {
    Conn conn(conninfo(host, env("GVB_ADMIN_PASSWORD")));
    ASSERT_EQ(PQstatus(conn.c), CONNECTION_OK) << host << ": " << PQerrorMessage(conn.c);
    // What the administrator may do, and no more: log in, make databases, end backends; roles
    // only through the narrow routine.
    EXPECT_EQ(single_value(conn.c, "SELECT rolsuper::text || rolcreatedb::text || rolcreaterole::text || "
                                   "pg_has_role(oid, 'pg_signal_backend', 'MEMBER')::text "
                                   "FROM pg_roles WHERE rolname = current_user"),
              "falsetruefalsetrue");
    EXPECT_EQ(single_value(conn.c, "SELECT pg_get_userbyid(datdba) FROM pg_database WHERE datname = 'postgres'"),
              "gvb");
  }
}

std::string error_state(PGconn* c, const std::string& text) {
  PGresult* r = PQexec(c, text.c_str());
  const char* state = PQresultErrorField(r, PG_DIAG_SQLSTATE);
  std::string out = PQresultStatus(r) == PGRES_COMMAND_OK || PQresultStatus(r) == PGRES_TUPLES_OK ? "ok"
                                                                                                   : state ? state : "?";
  PQclear(r);
  return out;
}

// The administrator reaches neither the superuser nor the cluster's account: it grants itself
// no predefined role (each one tried), reads no password verifier, and makes roles only through
// gvbcli.create_login_role, which makes plain login roles and grants nothing predefined.
TEST(PrivateCluster, TheAdministratorGrantsItselfNothingAndReadsNoVerifier) {
  ASSERT_FALSE(env("PGHOST").empty()) << "run through the test command";
  Conn admin(conninfo(env("PGHOST"), env("GVB_ADMIN_PASSWORD")));
  ASSERT_EQ(PQstatus(admin.c), CONNECTION_OK) << PQerrorMessage(admin.c);
  PGresult* roles = PQexec(admin.c, "SELECT rolname FROM pg_roles WHERE rolname LIKE 'pg\\_%' ORDER BY 1");
  ASSERT_EQ(PQresultStatus(roles), PGRES_TUPLES_OK);
  ASSERT_GT(PQntuples(roles), 5);
  for (int i = 0; i < PQntuples(roles); ++i) {
    const std::string role = PQgetvalue(roles, i, 0);
    SCOPED_TRACE(role);
    const std::string state = error_state(admin.c, "GRANT " + role + " TO gvb");
    EXPECT_NE(state, "ok");
    // Held from the start: pg_signal_backend, and pg_database_owner as the postgres database's owner.
    if (role == "pg_signal_backend" || role == "pg_database_owner") continue;
    EXPECT_EQ(single_value(admin.c, ("SELECT pg_has_role('gvb', '" + role + "', 'MEMBER')::text").c_str()), "false");
  }
  PQclear(roles);
  EXPECT_EQ(error_state(admin.c, "SELECT rolpassword FROM pg_authid"), "42501");
  EXPECT_EQ(error_state(admin.c, "CREATE ROLE made_by_admin LOGIN"), "42501");
  EXPECT_EQ(error_state(admin.c, "ALTER ROLE gvb CREATEROLE"), "42501");

  // The narrow routine: a plain role, the administrator its member when asked, nothing else;
  // names of the system's own roles and reserved ones refused; a role with rights not dropped.
  const std::string role = "made_" + std::to_string(getpid());
  error_state(admin.c, "CALL gvbcli.drop_login_role('" + role + "')");
  ASSERT_EQ(error_state(admin.c, "CALL gvbcli.create_login_role('" + role + "', 'x''; ALTER ROLE gvb SUPERUSER; --', true)"),
            "ok");
  EXPECT_EQ(single_value(admin.c, ("SELECT (rolcanlogin AND NOT (rolsuper OR rolcreatedb OR rolcreaterole OR "
                                   "rolreplication OR rolbypassrls))::text FROM pg_roles WHERE rolname = '" + role + "'")
                                      .c_str()),
            "true");
  EXPECT_EQ(single_value(admin.c, ("SELECT count(*) FROM pg_auth_members m JOIN pg_roles r ON r.oid = m.member WHERE "
                                   "r.rolname = '" + role + "'").c_str()),
            "0");
  EXPECT_EQ(single_value(admin.c, ("SELECT pg_has_role('gvb', '" + role + "', 'MEMBER')::text").c_str()), "true");
  EXPECT_EQ(single_value(admin.c, "SELECT rolsuper::text FROM pg_roles WHERE rolname = 'gvb'"), "false");
  for (const char* name : {"gvb", "gvb_super", "pg_monitor", "pg_made", "gvb_catalogue", ""})
    EXPECT_NE(error_state(admin.c, std::string("CALL gvbcli.create_login_role('") + name + "', 'x', false)"), "ok")
        << name;
  for (const char* name : {"gvb", "gvb_super", "gvb_catalogue", "pg_monitor"})
    EXPECT_NE(error_state(admin.c, std::string("CALL gvbcli.drop_login_role('") + name + "')"), "ok") << name;
  {
    // The password went in as a literal; a plain user calls neither routine.
    Conn user(conninfo(env("PGHOST"), "x\\'; ALTER ROLE gvb SUPERUSER; --", role));
    ASSERT_EQ(PQstatus(user.c), CONNECTION_OK) << PQerrorMessage(user.c);
    EXPECT_EQ(error_state(user.c, "CALL gvbcli.create_login_role('" + role + "_x', 'x', false)"), "42501");
    EXPECT_EQ(error_state(user.c, "CALL gvbcli.drop_login_role('" + role + "')"), "42501");
  }
  EXPECT_EQ(error_state(admin.c, "CALL gvbcli.drop_login_role('" + role + "')"), "ok");
  EXPECT_EQ(single_value(admin.c, ("SELECT count(*) FROM pg_roles WHERE rolname = '" + role + "'").c_str()), "0");
}

TEST(PrivateCluster, TheSuperuserIsReachedOnlyThroughItsOwnPasswordFile) {
  ASSERT_FALSE(env("PGHOST").empty()) << "run through the test command";
  EXPECT_EQ(env("GVB_SUPER_PASSWORD"), "") << "the superuser's password travels in the environment";
  const std::string file = env("GVB_SUPER_PASSWORD_FILE");
  ASSERT_NE(file, "");
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0) << file;
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string password;
  std::getline(std::ifstream(file), password);
  ASSERT_NE(password, "");
  EXPECT_NE(password, env("GVB_ADMIN_PASSWORD"));
  Conn super(conninfo(env("PGHOST"), password, env("GVB_SUPER_USER")));
  ASSERT_EQ(PQstatus(super.c), CONNECTION_OK) << PQerrorMessage(super.c);
  EXPECT_EQ(single_value(super.c, "SELECT rolsuper::text FROM pg_roles WHERE rolname = current_user"), "true");
  // The administrator's password is no key to the superuser.
  Conn wrong(conninfo(env("PGHOST"), env("GVB_ADMIN_PASSWORD"), env("GVB_SUPER_USER")) + " passfile=/dev/null");
  EXPECT_NE(PQstatus(wrong.c), CONNECTION_OK);
}

TEST(PrivateCluster, WrongOrMissingPasswordIsRefused) {
  ASSERT_FALSE(env("PGHOST").empty()) << "run through the test command";
  for (const std::string& password : {std::string("not-the-password"), std::string()}) {
    std::string info = conninfo(env("PGHOST"), password) + " passfile=/dev/null";
    unsetenv("PGPASSWORD");
    Conn conn(info);
    EXPECT_NE(PQstatus(conn.c), CONNECTION_OK) << "login accepted with password '" << password << "'";
  }
}

}  // namespace
