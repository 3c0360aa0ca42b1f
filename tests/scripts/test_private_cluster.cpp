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
    // What the administrator may do, and no more: log in, make databases and roles, end backends.
    EXPECT_EQ(single_value(conn.c, "SELECT rolsuper::text || rolcreatedb::text || rolcreaterole::text || "
                                   "pg_has_role(oid, 'pg_signal_backend', 'MEMBER')::text "
                                   "FROM pg_roles WHERE rolname = current_user"),
              "falsetruetruetrue");
    EXPECT_EQ(single_value(conn.c, "SELECT pg_get_userbyid(datdba) FROM pg_database WHERE datname = 'postgres'"),
              "gvb");
  }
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
