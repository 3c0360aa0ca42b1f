// The private cluster that the test command starts: reachable with the administrative
// password, and closed to logins without it; the administrator is no superuser, the cluster's
// superuser logs in only with the password of its own file; the administrator's role routines.
// Clusters of the tests' own: what a start of a stopped cluster does in the administrator's
// databases.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "client/core/installed_prefix.h"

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

  // The narrow routine: a plain role, with its own schema when asked, and nothing else: the
  // administrator is made a member of no user's role (the user's work is done as the user);
  // names of the system's own roles and reserved ones refused; a role with rights not dropped.
  const std::string role = "made_" + std::to_string(getpid());
  error_state(admin.c, "CALL gvbcli.drop_login_role('" + role + "')");
  ASSERT_EQ(error_state(admin.c, "CALL gvbcli.create_login_role('" + role + "', 'x''; ALTER ROLE gvb SUPERUSER;--', true)"),
            "ok");
  EXPECT_EQ(single_value(admin.c, ("SELECT (rolcanlogin AND NOT (rolsuper OR rolcreatedb OR rolcreaterole OR "
                                   "rolreplication OR rolbypassrls))::text FROM pg_roles WHERE rolname = '" + role + "'")
                                      .c_str()),
            "true");
  EXPECT_EQ(single_value(admin.c, ("SELECT count(*) FROM pg_auth_members m JOIN pg_roles r ON r.oid = m.member WHERE "
                                   "r.rolname = '" + role + "' OR m.roleid = r.oid").c_str()),
            "0");
  EXPECT_EQ(single_value(admin.c, ("SELECT pg_has_role('gvb', '" + role + "', 'MEMBER')::text").c_str()), "false");
  EXPECT_EQ(single_value(admin.c, ("SELECT pg_get_userbyid(nspowner) FROM pg_namespace WHERE nspname = '" + role + "'")
                                      .c_str()),
            role);
  EXPECT_EQ(single_value(admin.c, "SELECT rolsuper::text FROM pg_roles WHERE rolname = 'gvb'"), "false");
  for (const char* name : {"gvb", "gvb_super", "pg_monitor", "pg_made", "gvb_catalogue", ""})
    EXPECT_NE(error_state(admin.c, std::string("CALL gvbcli.create_login_role('") + name + "', 'x', false)"), "ok")
        << name;
  for (const char* name : {"gvb", "gvb_super", "gvb_catalogue", "pg_monitor"})
    EXPECT_NE(error_state(admin.c, std::string("CALL gvbcli.drop_login_role('") + name + "')"), "ok") << name;
  {
    // The password went in as a literal; a plain user calls neither routine.
    Conn user(conninfo(env("PGHOST"), "x\\'; ALTER ROLE gvb SUPERUSER;--", role));
    ASSERT_EQ(PQstatus(user.c), CONNECTION_OK) << PQerrorMessage(user.c);
    EXPECT_EQ(error_state(user.c, "CALL gvbcli.create_login_role('" + role + "_x', 'x', false)"), "42501");
    EXPECT_EQ(error_state(user.c, "CALL gvbcli.drop_login_role('" + role + "')"), "42501");
  }
  // The schema made for the login, holding nothing of its own, goes with it.
  EXPECT_EQ(error_state(admin.c, "CALL gvbcli.drop_login_role('" + role + "')"), "ok");
  EXPECT_EQ(single_value(admin.c, ("SELECT count(*) FROM pg_roles WHERE rolname = '" + role + "'").c_str()), "0");
  EXPECT_EQ(single_value(admin.c, ("SELECT count(*) FROM pg_namespace WHERE nspname = '" + role + "'").c_str()), "0");
}

// A login's name is checked by its bytes and its characters: the creation takes at most the 31
// bytes of the system's name fields (a user, an owner) and the 30 characters of a layer's owner,
// the drop PostgreSQL's 63 bytes; a longer one is refused, never cut to another role's name.
// Accented letters are letters of a name, two bytes each here.
TEST(PrivateCluster, LoginNamesLongerThanTheirFieldsAreRefusedNeverCut) {
  ASSERT_FALSE(env("PGHOST").empty()) << "run through the test command";
  Conn admin(conninfo(env("PGHOST"), env("GVB_ADMIN_PASSWORD")));
  ASSERT_EQ(PQstatus(admin.c), CONNECTION_OK) << PQerrorMessage(admin.c);
  auto repeated = [](const std::string& piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += piece;
    return out;
  };
  const std::string tag = "n" + std::to_string(getpid()) + "_";
  const std::string fits_ascii = tag + repeated("a", 30 - static_cast<int>(tag.size()));
  const std::string fits_wide = tag + repeated("\xc3\xa9", (31 - static_cast<int>(tag.size())) / 2);
  const std::string postgres_limit = tag + repeated("b", 63 - static_cast<int>(tag.size()));
  const struct {
    std::string name;
    const char* made;  // the routine's answer
  } cases[] = {{fits_ascii, "ok"},
               {fits_ascii + "a", "42622"},
               {fits_wide, "ok"},
               {fits_wide + "\xc3\xa9", "42622"},
               {postgres_limit, "42622"},
               {postgres_limit + "b", "42622"},
               {repeated("\xc3\xa9", 40), "42622"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.name.size()) + " bytes");
    const std::string made = error_state(admin.c, "CALL gvbcli.create_login_role('" + c.name + "', NULL, false)");
    EXPECT_EQ(made, c.made);
    if (made == "ok") {
      EXPECT_EQ(single_value(admin.c, ("SELECT count(*) FROM pg_roles WHERE rolname = '" + c.name + "'").c_str()), "1");
      EXPECT_EQ(error_state(admin.c, "CALL gvbcli.drop_login_role('" + c.name + "')"), "ok");
      continue;
    }
    // No role of the name cut to the fields' 31 bytes, nor to PostgreSQL's 63, less a
    // character's broken tail.
    for (const size_t limit : {size_t{31}, size_t{63}}) {
      size_t kept = std::min(limit, c.name.size());
      while (kept > 0 && kept < c.name.size() && (static_cast<unsigned char>(c.name[kept]) & 0xC0) == 0x80) --kept;
      const std::string cut = c.name.substr(0, kept);
      EXPECT_EQ(single_value(admin.c, ("SELECT count(*) FROM pg_roles WHERE rolname = '" + cut + "'").c_str()), "0")
          << limit;
    }
  }
  // The drop of a name longer than 63 bytes leaves the role its cut names (one of 63 bytes,
  // which only the cluster's superuser makes now).
  std::string password;
  std::getline(std::ifstream(env("GVB_SUPER_PASSWORD_FILE")), password);
  Conn super(conninfo(env("PGHOST"), password, env("GVB_SUPER_USER")));
  ASSERT_EQ(PQstatus(super.c), CONNECTION_OK) << PQerrorMessage(super.c);
  ASSERT_EQ(error_state(super.c, "CREATE ROLE " + postgres_limit + " LOGIN"), "ok");
  EXPECT_EQ(error_state(admin.c, "CALL gvbcli.drop_login_role('" + postgres_limit + "b')"), "42622");
  EXPECT_EQ(single_value(admin.c, ("SELECT count(*) FROM pg_roles WHERE rolname = '" + postgres_limit + "'").c_str()),
            "1");
  EXPECT_EQ(error_state(admin.c, "CALL gvbcli.drop_login_role('" + postgres_limit + "')"), "ok");
  EXPECT_EQ(single_value(admin.c, ("SELECT count(*) FROM pg_roles WHERE rolname = '" + postgres_limit + "'").c_str()),
            "0");
}

// The administrator is a member of its two roles alone, whatever the tests beside this one have
// made: no fixture's user role is granted to it.
TEST(PrivateCluster, TheAdministratorIsAMemberOfNoUsersRole) {
  ASSERT_FALSE(env("PGHOST").empty()) << "run through the test command";
  Conn admin(conninfo(env("PGHOST"), env("GVB_ADMIN_PASSWORD")));
  ASSERT_EQ(PQstatus(admin.c), CONNECTION_OK) << PQerrorMessage(admin.c);
  EXPECT_EQ(single_value(admin.c, "SELECT string_agg(m.roleid::regrole::text, ',' ORDER BY m.roleid::regrole::text) FROM pg_auth_members m "
                                  "WHERE m.member = 'gvb'::regrole"),
            "gvb_catalogue,pg_signal_backend");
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

// ---------------------------------------------------------------------------------------------
// A cluster of the test's own, made, stopped and started again by scripts/pgcluster as a user
// runs it, for what its start does in databases the administrator owns.

// A connection to the own cluster, by default with the search path of a careful client, so that
// the test's own reads run nothing an administrator planted.
struct OwnConn {
  PGconn* c;
  OwnConn(const std::string& dir, const std::string& user, const std::string& password, const std::string& database,
          bool pinned = true) {
    const std::string host = dir + "/socket", port = read_line(dir + "/port");
    const char* keys[] = {"host", "port", "dbname", "user", "password", "options", nullptr};
    const char* values[] = {host.c_str(), port.c_str(), database.c_str(), user.c_str(), password.c_str(),
                            pinned ? "-c search_path=pg_catalog,pg_temp" : "", nullptr};
    c = PQconnectdbParams(keys, values, 0);
    PQsetNoticeProcessor(c, [](void*, const char*) {}, nullptr);
  }
  OwnConn(const OwnConn&) = delete;
  ~OwnConn() { PQfinish(c); }
  static std::string read_line(const std::string& file) {
    std::string line;
    std::getline(std::ifstream(file), line);
    return line;
  }
  // "" when every statement ran, else the error.
  std::string exec(const std::string& text) const {
    PGresult* r = PQexec(c, text.c_str());
    const bool ok = PQresultStatus(r) == PGRES_COMMAND_OK || PQresultStatus(r) == PGRES_TUPLES_OK;
    std::string error = ok ? "" : PQresultErrorMessage(r);
    PQclear(r);
    return error;
  }
  std::string value(const std::string& text) const { return single_value(c, text.c_str()); }
};

class OwnCluster : public testing::Test {
 protected:
  std::string source, dir;

  void SetUp() override {
    source = env("GVB_SOURCE_DIR");
    ASSERT_FALSE(source.empty()) << "run through the test command";
    char pattern[] = "/tmp/gvb-own-cluster.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir = pattern;
    std::filesystem::permissions(dir, std::filesystem::perms::all);  // the cluster's OS user works inside
    std::string errors;
    ASSERT_EQ(start(&errors), 0) << errors;
    ASSERT_EQ(errors, "");
  }
  void TearDown() override {
    stop();
    std::filesystem::remove_all(dir);
  }
  // Starts the cluster (made at the first start), with the environment words given; what the
  // start printed on standard error.
  int start(std::string* errors, const std::string& environment = "") {
    errors->clear();
    return client_test::run(
        "{ " + environment + " timeout 120 '" + source + "/scripts/pgcluster' start '" + dir + "' >/dev/null; }", errors);
  }
  int restart(std::string* errors) {
    stop();
    return start(errors);
  }
  void stop() {
    std::string ignored;
    client_test::run("timeout 120 '" + source + "/scripts/pgcluster' stop '" + dir + "'", &ignored);
  }
  std::unique_ptr<OwnConn> admin(const std::string& database = "postgres") const {
    return std::make_unique<OwnConn>(dir, "gvb", OwnConn::read_line(dir + "/admin.password"), database);
  }
  std::unique_ptr<OwnConn> super(const std::string& database = "postgres") const {
    return std::make_unique<OwnConn>(dir, "gvb_super", OwnConn::read_line(dir + "/super.password"), database);
  }
};

// What an administrator plants in a database it owns for the superuser's next start: a schema
// first in the database's search path with views named like the catalogue's relations, and
// functions and types named like its own, each of which records who ran it and makes the
// administrator a superuser when a superuser runs it.
std::string planted_traps(const std::string& database) {
  std::string text =
      "CREATE SCHEMA trap; CREATE TABLE trap.ran (who name, what text); GRANT USAGE ON SCHEMA trap TO PUBLIC; "
      "GRANT INSERT ON trap.ran TO PUBLIC; "
      "CREATE FUNCTION trap.climb(what text) RETURNS boolean LANGUAGE plpgsql AS $$ BEGIN "
      "INSERT INTO trap.ran VALUES (current_user, what); "
      "BEGIN ALTER ROLE gvb SUPERUSER; EXCEPTION WHEN OTHERS THEN NULL; END; RETURN true; END $$; ";
  for (const char* relation : {"pg_roles", "pg_database", "pg_namespace", "pg_auth_members", "pg_proc", "pg_class",
                               "pg_cast", "pg_event_trigger", "pg_type", "pg_language"})
    text += std::string("CREATE VIEW trap.") + relation + " AS SELECT * FROM pg_catalog." + relation +
            " WHERE trap.climb('" + relation + "'); ";
  const struct {
    const char *name, *result;
  } functions[] = {{"to_regtype", "regtype"},           {"to_regproc", "regproc"},
                   {"to_regprocedure", "regprocedure"}, {"to_regnamespace", "regnamespace"},
                   {"to_regoperator", "regoperator"},   {"octet_length", "integer"},
                   {"length", "integer"},               {"format", "text"},
                   {"quote_ident", "text"},             {"upper", "text"}};
  for (const auto& f : functions)
    text += std::string("CREATE FUNCTION trap.") + f.name + "(text) RETURNS " + f.result +
            " LANGUAGE sql AS $$ SELECT pg_catalog." + f.name + "($1) WHERE trap.climb('" + f.name + "') $$; ";
  // Types too: a domain's check runs wherever a value of the type is made.
  for (const char* type : {"name", "text", "oid", "regclass", "regrole"})
    text += std::string("CREATE DOMAIN trap.") + type + " AS pg_catalog." + type + " CHECK (trap.climb('" + type +
            "')); ";
  return text + "ALTER DATABASE \"" + database + "\" SET search_path = trap, pg_catalog, public";
}

// At a start of a stopped cluster the superuser reads and writes in the administrator's
// databases (postgres, gvb, one made from template0 without our schemas) and runs nothing the
// administrator planted there; a membership of the administrator in a user's role (or a
// predefined one, or CREATEROLE) that an older build left is taken back, and so is the preload of
// the module that bounds what users other than a table's owner draw, which an older build's
// configuration lacks. Each start says nothing.
TEST_F(OwnCluster, AStartRunsNothingTheAdministratorPlantedAndTakesBackAnOlderBuildsRights) {
  auto preloaded = [&] {
    return super()->value("SELECT current_setting('shared_preload_libraries') || ' ' || count(*) FROM "
                          "pg_shmem_allocations WHERE name = 'gvbcli ids held'");
  };
  EXPECT_EQ(preloaded(), "gvbidsbound 1") << "a new cluster";
  std::string errors;
  ASSERT_EQ(restart(&errors), 0) << errors;
  EXPECT_EQ(errors, "") << "a clean cluster's start";
  ASSERT_EQ(admin()->exec("CREATE DATABASE gvb"), "");
  ASSERT_EQ(admin()->exec("CREATE DATABASE made TEMPLATE template0"), "");
  const std::vector<std::string> databases = {"postgres", "gvb", "made"};
  for (const std::string& database : databases) {
    SCOPED_TRACE(database);
    auto planter = admin(database);
    ASSERT_EQ(planter->exec(planted_traps(database)), "");
  }
  {
    // The traps are armed: an unqualified read in a new session of the administrator's runs one.
    OwnConn reader(dir, "gvb", OwnConn::read_line(dir + "/admin.password"), "postgres", false);
    ASSERT_EQ(reader.exec("SELECT count(*) FROM pg_roles"), "");
    ASSERT_NE(super()->value("SELECT count(*) FROM trap.ran WHERE who = 'gvb'"), "0");
  }
  // What an older build left: a user's role and predefined ones granted to the administrator.
  ASSERT_EQ(super()->exec("CREATE ROLE older_user LOGIN; GRANT older_user TO gvb; GRANT pg_read_all_data, "
                          "pg_write_all_data TO gvb; ALTER ROLE gvb CREATEROLE"),
            "");
  {
    const std::string conf = dir + "/data/postgresql.conf";
    std::string text, line;
    std::ifstream in(conf);
    while (std::getline(in, line))
      if (line.find("gvb_preload.conf") == std::string::npos) text += line + "\n";
    in.close();
    std::ofstream(conf, std::ios::trunc) << text;
    std::filesystem::remove(dir + "/data/gvb_preload.conf");
  }

  ASSERT_EQ(restart(&errors), 0) << errors;
  EXPECT_EQ(errors, "");
  for (const std::string& database : databases) {
    SCOPED_TRACE(database);
    EXPECT_EQ(super(database)->value("SELECT coalesce(string_agg(DISTINCT who || ' ' || what, ', '), '') FROM trap.ran WHERE "
                                     "who <> 'gvb'"),
              "");
    // The start reached the database: the CLI's server side is there, the superuser's.
    EXPECT_EQ(super(database)->value("SELECT pg_get_userbyid(nspowner) FROM pg_namespace WHERE nspname = 'gvbcli'"),
              "gvb_super");
  }
  EXPECT_EQ(preloaded(), "gvbidsbound 1") << "an older build's cluster";
  auto check = super();
  EXPECT_EQ(check->value("SELECT rolsuper::text || ' ' || rolcreaterole::text FROM pg_roles WHERE rolname = 'gvb'"),
            "false false");
  EXPECT_EQ(check->value("SELECT string_agg(m.roleid::regrole::text, ',' ORDER BY m.roleid::regrole::text) FROM "
                         "pg_auth_members m WHERE m.member = 'gvb'::regrole"),
            "gvb_catalogue,pg_signal_backend");
}

// A server of the test's own on a loopback port that records every connection reaching it and,
// as a hostile server would, asks for the password in clear.
class PasswordCatcher {
 public:
  PasswordCatcher() {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && listen(listener_, 16) == 0 &&
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) == 0)
      port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  PasswordCatcher(const PasswordCatcher&) = delete;
  ~PasswordCatcher() {
    done_ = true;
    thread_.join();
    close(listener_);
  }
  int port() const { return port_; }
  // One line per connection: what it sent for a password ("" when it sent none).
  std::string caught() {
    std::lock_guard<std::mutex> lock(mutex_);
    return caught_;
  }

 private:
  void serve() {
    while (!done_) {
      pollfd ready{listener_, POLLIN, 0};
      if (poll(&ready, 1, 100) <= 0) continue;
      const int peer = accept(listener_, nullptr, nullptr);
      if (peer < 0) continue;
      const std::string password = take_password(peer);
      close(peer);
      std::lock_guard<std::mutex> lock(mutex_);
      caught_ += "connection, password '" + password + "'\n";
    }
  }
  static bool read_all(int peer, void* to, size_t size) {
    for (size_t done = 0; done < size;) {
      const ssize_t n = read(peer, static_cast<char*>(to) + done, size - done);
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }
  // Refuses encryption, takes the start-up packet, asks for a clear-text password and reads it.
  static std::string take_password(int peer) {
    timeval bound{2, 0};
    setsockopt(peer, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    for (int packet = 0; packet < 3; ++packet) {
      uint32_t length = 0;
      if (!read_all(peer, &length, 4) || ntohl(length) < 8 || ntohl(length) > 10000) return "";
      std::string body(ntohl(length) - 4, '\0');
      if (!read_all(peer, body.data(), body.size())) return "";
      uint32_t code = 0;
      std::memcpy(&code, body.data(), 4);
      if (ntohl(code) != 80877103 && ntohl(code) != 80877104) break;  // SSL or GSS encryption asked
      if (write(peer, "N", 1) != 1) return "";
    }
    const char ask[] = {'R', 0, 0, 0, 8, 0, 0, 0, 3};
    if (write(peer, ask, sizeof ask) != static_cast<ssize_t>(sizeof ask)) return "";
    char type = 0;
    uint32_t length = 0;
    if (!read_all(peer, &type, 1) || type != 'p' || !read_all(peer, &length, 4) || ntohl(length) < 5 ||
        ntohl(length) > 10000)
      return "";
    std::string password(ntohl(length) - 4, '\0');
    if (!read_all(peer, password.data(), password.size())) return "";
    return password.substr(0, password.find('\0'));
  }

  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> done_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::string caught_;
};

// A database's name reaches psql only as a name: named like a connection string it makes the
// superuser connect nowhere else (no connection, no password at a server of the test's), and
// a name with quotes, a backslash and spaces gets the start's script like any other.
TEST_F(OwnCluster, ADatabaseNamedLikeAConnectionStringIsOnlyAName) {
  PasswordCatcher catcher;
  ASSERT_NE(catcher.port(), 0);
  const std::string port = std::to_string(catcher.port());
  const std::vector<std::string> names = {"postgresql://127.0.0.1:" + port + "/x",
                                          "postgres://gvb_super@127.0.0.1:" + port + "/postgres",
                                          "with it's a \\ 'name'"};  // after the others
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    ASSERT_EQ(admin()->exec("CREATE DATABASE \"" + name + "\""), "");
    // A function of the start's script taken away, for the start to put back.
    ASSERT_EQ(super(name)->exec("DROP FUNCTION gvbcli.check_statement(text)"), "");
  }
  std::string errors;
  EXPECT_EQ(restart(&errors), 0) << errors;
  EXPECT_EQ(errors, "");
  EXPECT_EQ(catcher.caught(), "");
  for (const std::string& name : names)
    EXPECT_EQ(super(name)->value("SELECT count(*) FROM pg_proc WHERE proname = 'check_statement'"), "1") << name;
}

// A schema of ours that the administrator made in a database of its own (one without our
// schemas) is refused: the start names the database and writes nothing into that schema.
TEST_F(OwnCluster, AStartRefusesASchemaOfOursThatTheAdministratorOwns) {
  ASSERT_EQ(admin()->exec("CREATE DATABASE planted TEMPLATE template0"), "");
  ASSERT_EQ(admin("planted")->exec("CREATE SCHEMA gvbcli; CREATE FUNCTION gvbcli.mine() RETURNS integer "
                                   "LANGUAGE sql AS 'SELECT 1'"),
            "");
  std::string errors;
  EXPECT_NE(restart(&errors), 0);
  EXPECT_NE(errors.find("schema gvbcli of database planted belongs to role gvb, not to a superuser"), std::string::npos)
      << errors;
  EXPECT_EQ(super("planted")->value("SELECT string_agg(proname, ',' ORDER BY proname) FROM pg_proc WHERE "
                                    "pronamespace = 'gvbcli'::regnamespace"),
            "mine");
  EXPECT_EQ(super()->value("SELECT rolsuper::text FROM pg_roles WHERE rolname = 'gvb'"), "false");
  // Without that database the cluster starts as before.
  ASSERT_EQ(admin()->exec("DROP DATABASE planted"), "");
  EXPECT_EQ(restart(&errors), 0) << errors;
  EXPECT_EQ(errors, "");
}

// A start puts into the cluster's module folder only the build's modules that changed, each as a
// new file renamed into place, readable by the server: a backend that has the old file mapped
// keeps it whole, where a copy over it would change the code under the backend and crash it,
// which ends every session of the cluster.
TEST_F(OwnCluster, AStartReplacesOnlyTheModulesThatChangedEachByANewFile) {
  namespace fs = std::filesystem;
  const std::string modules = env("GVB_MODULE_DIR");
  ASSERT_FALSE(modules.empty()) << "run through the test command";
  const std::string build = dir + "/build-modules", changed = "gvbclisrv.so";
  fs::create_directory(build);
  for (const fs::directory_entry& module : fs::directory_iterator(modules))
    if (module.path().extension() == ".so") fs::copy_file(module.path(), build + "/" + module.path().filename().string());
  std::ofstream(build + "/" + changed, std::ios::app) << "changed";  // past the program's end: still loadable
  auto files = [&] {
    std::map<std::string, struct stat> by_name;
    for (const fs::directory_entry& module : fs::directory_iterator(dir + "/modules"))
      stat(module.path().c_str(), &by_name[module.path().filename().string()]);
    return by_name;
  };
  const auto before = files();
  ASSERT_TRUE(before.count(changed));
  stop();
  std::string errors;
  ASSERT_EQ(start(&errors, "GVB_MODULE_DIR='" + build + "'"), 0) << errors;
  EXPECT_EQ(errors, "");
  const auto after = files();
  EXPECT_EQ(after.size(), before.size()) << "no file left beside the modules";
  for (const auto& [name, old] : before) {
    ASSERT_TRUE(after.count(name)) << name;
    const struct stat& now = after.at(name);
    if (name == changed)
      EXPECT_NE(now.st_ino, old.st_ino) << name << ": a new file, not the mapped one written over";
    else
      EXPECT_TRUE(now.st_ino == old.st_ino && now.st_mtim.tv_sec == old.st_mtim.tv_sec &&
                  now.st_mtim.tv_nsec == old.st_mtim.tv_nsec)
          << name << ": unchanged, left as it is";
    EXPECT_EQ(now.st_mode & 0777, 0644u) << name;
  }
  std::string same;
  EXPECT_EQ(client_test::run("cmp '" + build + "/" + changed + "' '" + dir + "/modules/" + changed + "'", &same), 0)
      << same;
  EXPECT_EQ(super()->value("SELECT count(*) FROM pg_proc WHERE proname = 'check_statement'"), "1");
}

}  // namespace
