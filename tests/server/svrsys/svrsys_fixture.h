// Fixtures of the database frame's tests: a temporary instance home with small files, and a
// database of the test process's own on the private cluster (named by GVB_DATABASE), with the
// administrative schema and the system tables the frame reads.
#ifndef GVB_TEST_SVRSYS_FIXTURE_H
#define GVB_TEST_SVRSYS_FIXTURE_H

#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "svrsys/db_instance.h"

namespace svrsys_test {

inline std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

inline std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// A home directory under the temporary folder, removed with the object.
class TempHome {
 public:
  TempHome() {
    char pattern[] = "/tmp/gvbhome_XXXXXX";
    root_ = mkdtemp(pattern);
    setenv("GVBHOME", root_.c_str(), 1);
  }
  ~TempHome() {
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }
  void write(const std::string& relative, const std::string& contents) const {
    std::filesystem::path path = std::filesystem::path(root_) / relative;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << contents;
  }
  const std::string& root() const { return root_; }

 private:
  std::string root_;
};

// Runs PostgreSQL's own SQL on a database of the cluster as the given role.
inline std::string pg_as(const std::string& user, const std::string& password, const std::string& database,
                         const std::string& text) {
  const char* keys[] = {"dbname", "user", "password", nullptr};
  const char* values[] = {database.c_str(), user.c_str(), password.c_str(), nullptr};
  PGconn* conn = PQconnectdbParams(keys, values, 0);
  std::string result;
  if (PQstatus(conn) != CONNECTION_OK) {
    ADD_FAILURE() << PQerrorMessage(conn);
  } else {
    PQclear(PQexec(conn, "SET client_min_messages TO warning"));
    PGresult* r = PQexec(conn, text.c_str());
    if (PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) > 0) result = PQgetvalue(r, 0, 0);
    else if (PQresultStatus(r) != PGRES_COMMAND_OK && PQresultStatus(r) != PGRES_TUPLES_OK)
      ADD_FAILURE() << text << ": " << PQresultErrorMessage(r);
    PQclear(r);
  }
  PQfinish(conn);
  return result;
}

// Runs PostgreSQL's own SQL on a database of the cluster as the administrator.
inline std::string pg(const std::string& database, const std::string& text) {
  return pg_as(env("GVB_ADMIN_USER"), env("GVB_ADMIN_PASSWORD"), database, text);
}

// Runs SQL as the cluster's superuser, for what the administrator may not do (changing the
// extender's catalogue under the instance).
inline std::string pg_super(const std::string& database, const std::string& text) {
  std::string password;
  std::getline(std::ifstream(env("GVB_SUPER_PASSWORD_FILE")), password);
  return pg_as(env("GVB_SUPER_USER"), password, database, text);
}

// The administrator's drop of a login at a test's end (the role's name holds no quote): the rows
// the test left under its name in the database's catalogue are deleted in SQL first, as an
// administrator clears what a user left, since the drop refuses while the catalogue keeps them.
inline void drop_login(const std::string& database, const std::string& role) {
  std::string text = "DO $d$ BEGIN ";
  const std::string owner = " = upper('" + role + "' COLLATE ucs_basic); END IF; ";
  const struct {
    const char *table, *owned;
  } rows[] = {{"gvb.versions", "owner"},
              {"gvb.states", "owner"},
              {"gvb.layers", "owner"},
              {"gvb.table_registry", "owner"},
              {"gvb.raster_columns", "owner"},
              {"gvb.locators", "owner"},
              {"gvb.metadata", "object_owner"},
              {"db2gse.gse_layer_geom", "upper(f_table_schema COLLATE ucs_basic)"},
              {"db2gse.gse_layer", "upper(layer_schema COLLATE ucs_basic)"}};
  for (const auto& r : rows)
    text += "IF to_regclass('" + std::string(r.table) + "') IS NOT NULL THEN DELETE FROM " + r.table + " WHERE " +
            r.owned + owner;
  pg(database, text + "END $d$; CALL gvbcli.drop_login_role('" + role + "')");
}

// The database of this test process: created on first use, dropped when the process ends.
class TestDatabase {
 public:
  static const std::string& name() {
    static TestDatabase instance;
    return instance.name_;
  }

 private:
  TestDatabase() {
    name_ = "svrsys_" + std::to_string(getpid());
    pg("postgres", "DROP DATABASE IF EXISTS " + name_);
    pg("postgres", "CREATE DATABASE " + name_);
    setenv("GVB_DATABASE", name_.c_str(), 1);
  }
  ~TestDatabase() { pg("postgres", "DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)"); }
  std::string name_;
};

// An instance opened as the administrator on the test database, with an empty administrative
// schema per test.
class InstanceTest : public ::testing::Test {
 protected:
  DB_INSTANCE* instance = nullptr;
  DB_INSTANCE_CONFIG config{};
  std::string database;

  void SetUp() override {
    ASSERT_FALSE(env("PGHOST").empty()) << "run through the test command (PGHOST, PGPORT, GVB_ADMIN_*)";
    database = TestDatabase::name();
    sql("DROP SCHEMA IF EXISTS gvb CASCADE; CREATE SCHEMA gvb");
    ASSERT_EQ(open(), 0);
  }

  void TearDown() override {
    if (instance) DB_instance_close(instance);
    instance = nullptr;
  }

  virtual int open() { return DB_instance_open(database.c_str(), env("GVB_ADMIN_USER").c_str(), password().c_str(), &config, &instance); }

  static std::string password() { return env("GVB_ADMIN_PASSWORD"); }

  // PostgreSQL text on the test database, beside the connection under test.
  std::string sql(const std::string& text) { return pg(database, text); }
  std::string super_sql(const std::string& text) { return pg_super(database, text); }
  // A user's own schema made anew, empty. The administrator is a member of no user's role, so
  // the cluster's superuser makes it, as gvbcli.create_login_role makes a new role's; what the
  // user keeps there the user makes.
  void user_schema_anew(const std::string& role) {
    super_sql("DROP SCHEMA IF EXISTS " + role + " CASCADE; CREATE SCHEMA " + role + " AUTHORIZATION " + role);
  }
  long long number(const std::string& text) {
    std::string v = sql(text);
    return v.empty() ? -1 : std::stoll(v);
  }
};

}  // namespace svrsys_test

#endif
