// The private cluster that the test command starts: reachable with the administrative
// password, and closed to logins without it.
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <cstdlib>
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

std::string conninfo(const std::string& host, const std::string& password) {
  std::string s = "host='" + host + "' port=" + env("PGPORT") + " dbname=postgres user=gvb";
  if (!password.empty()) s += " password='" + password + "'";
  return s;
}

TEST(PrivateCluster, AdministratorLogsInOverSocketAndLoopback) {
  ASSERT_FALSE(env("PGHOST").empty()) << "run through the test command";
  for (const std::string& host : {env("PGHOST"), std::string("127.0.0.1")}) {
    Conn conn(conninfo(host, env("GVB_ADMIN_PASSWORD")));
    ASSERT_EQ(PQstatus(conn.c), CONNECTION_OK) << host << ": " << PQerrorMessage(conn.c);
    PGresult* r = PQexec(conn.c, "SELECT rolsuper FROM pg_roles WHERE rolname = current_user");
    ASSERT_EQ(PQresultStatus(r), PGRES_TUPLES_OK);
    EXPECT_STREQ(PQgetvalue(r, 0, 0), "t");
    PQclear(r);
  }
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
