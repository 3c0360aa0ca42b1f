// Support for tests of code that runs inside the server: our modules in the private
// cluster's module folder, a database of the test's own, and small libpq helpers.
// The cluster comes from PGHOST, PGPORT, GVB_ADMIN_USER and GVB_ADMIN_PASSWORD; the cluster's
// superuser, for what only it may do, from GVB_SUPER_USER and GVB_SUPER_PASSWORD_FILE.
#ifndef PG_TEST_SUPPORT_H
#define PG_TEST_SUPPORT_H

#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace pgtest {

inline std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Puts the build's <name>.so into the cluster's module folder unless the same file is there.
// The test command copies the modules before the tests run; a test run by hand on a
// developer's cluster copies them here. The copy is renamed into place, so a server process
// that has the old file loaded keeps a whole file.
inline std::string install_module(const std::string& name) {
  namespace fs = std::filesystem;
  fs::path folder = env("GVB_PG_MODULES");
  if (folder.empty()) return "GVB_PG_MODULES is not set";
  // The test command names the folder (a sanitized build takes its modules from a plain one).
  const std::string modules = env("GVB_MODULE_DIR"), build = env("GVB_BUILD_DIR");
  fs::path source = (!modules.empty() ? fs::path(modules)
                     : build.empty()  ? fs::path(GVB_TEST_MODULE_DIR)
                                      : fs::path(build) / "modules") / (name + ".so");
  fs::path target = folder / (name + ".so");
  std::error_code ec;
  if (!fs::exists(source, ec)) return fs::exists(target, ec) ? "" : "module " + source.string() + " not built";
  std::string bytes = read_file(source);
  if (fs::exists(target, ec) && read_file(target) == bytes) return "";
  fs::path temporary = folder / ("." + name + ".so." + std::to_string(getpid()));
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) return "cannot write " + temporary.string();
  }
  fs::permissions(temporary, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                 fs::perms::others_read, ec);
  fs::rename(temporary, target, ec);
  return ec ? "cannot install " + target.string() + ": " + ec.message() : "";
}

class Result {
 public:
  explicit Result(PGresult* result) : result_(result) {}
  Result(Result&& other) noexcept : result_(other.result_) { other.result_ = nullptr; }
  Result(const Result&) = delete;
  ~Result() { PQclear(result_); }
  ExecStatusType status() const { return PQresultStatus(result_); }
  bool ok() const { return status() == PGRES_TUPLES_OK || status() == PGRES_COMMAND_OK; }
  int rows() const { return PQntuples(result_); }
  int columns() const { return PQnfields(result_); }
  bool is_null(int row, int column) const { return PQgetisnull(result_, row, column) != 0; }
  std::string value(int row = 0, int column = 0) const { return PQgetvalue(result_, row, column); }
  std::string column_name(int column) const { return PQfname(result_, column); }
  std::string sqlstate() const {
    const char* state = PQresultErrorField(result_, PG_DIAG_SQLSTATE);
    return state ? state : "";
  }
  std::string field(int code) const {
    const char* text = PQresultErrorField(result_, code);
    return text ? text : "";
  }
  std::string error() const { return PQresultErrorMessage(result_); }

 private:
  PGresult* result_;
};

class Connection {
 public:
  Connection(const std::string& database, const std::string& user, const std::string& password) {
    std::string port = env("PGPORT");
    std::string host = env("PGHOST");
    const char* keys[] = {"host", "port", "dbname", "user", "password", nullptr};
    const char* values[] = {host.c_str(), port.c_str(), database.c_str(), user.c_str(), password.c_str(), nullptr};
    conn_ = PQconnectdbParams(keys, values, 0);
    PQsetNoticeProcessor(conn_, [](void*, const char*) {}, nullptr);
  }
  Connection(const Connection&) = delete;
  ~Connection() { PQfinish(conn_); }
  bool ok() const { return PQstatus(conn_) == CONNECTION_OK; }
  std::string error() const { return PQerrorMessage(conn_); }
  PGconn* get() const { return conn_; }

  Result exec(const std::string& sql) const { return Result(PQexec(conn_, sql.c_str())); }
  // Runs sql with text parameters ($1..$n); a null pointer is SQL NULL.
  Result exec(const std::string& sql, const std::vector<const char*>& parameters) const {
    return Result(PQexecParams(conn_, sql.c_str(), static_cast<int>(parameters.size()), nullptr, parameters.data(),
                               nullptr, nullptr, 0));
  }
  // A setting the server reports with each result; empty when not (yet) reported.
  std::string reported(const char* setting) const {
    const char* value = PQparameterStatus(conn_, setting);
    return value ? value : "";
  }
  PGTransactionStatusType transaction() const { return PQtransactionStatus(conn_); }

 private:
  PGconn* conn_;
};

// A database of the test's own, made from template1 (which has our catalogue schemas) and
// dropped at the end; the administrative user owns it.
class TestDatabase {
 public:
  explicit TestDatabase(const std::string& label) {
    static std::atomic<int> counter{0};
    name_ = "gvbt_" + label + "_" + std::to_string(getpid()) + "_" + std::to_string(counter++);
    Connection admin("postgres", admin_user(), admin_password());
    if (!admin.ok()) {
      error_ = admin.error();
      return;
    }
    admin.exec("DROP DATABASE IF EXISTS " + name_);
    Result created = admin.exec("CREATE DATABASE " + name_);
    if (!created.ok()) error_ = created.error();
  }
  TestDatabase(const TestDatabase&) = delete;
  ~TestDatabase() {
    Connection admin("postgres", admin_user(), admin_password());
    admin.exec("DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)");
  }
  const std::string& name() const { return name_; }
  const std::string& error() const { return error_; }  // empty when the database exists

  static std::string admin_user() { return env("GVB_ADMIN_USER").empty() ? "gvb" : env("GVB_ADMIN_USER"); }
  static std::string admin_password() { return env("GVB_ADMIN_PASSWORD"); }
  std::unique_ptr<Connection> connect_admin() const {
    return std::make_unique<Connection>(name_, admin_user(), admin_password());
  }
  static std::string super_user() { return env("GVB_SUPER_USER").empty() ? admin_user() : env("GVB_SUPER_USER"); }
  static std::string super_password() {
    const std::string file = env("GVB_SUPER_PASSWORD_FILE");
    if (file.empty()) return admin_password();
    std::string password = read_file(file);
    while (!password.empty() && (password.back() == '\n' || password.back() == '\r')) password.pop_back();
    return password;
  }
  std::unique_ptr<Connection> connect_super() const {
    return std::make_unique<Connection>(name_, super_user(), super_password());
  }

 private:
  std::string name_;
  std::string error_;
};

// Runs a file of SQL statements (no COPY) as one simple query.
inline Result run_script(const Connection& conn, const std::filesystem::path& path) {
  return conn.exec(read_file(path));
}

// Runs a file that declares C routines (which only a superuser may) as the cluster's
// superuser, then hands the routines it made in `schema` to the administrator, so that those
// running with their owner's rights run with the administrator's as they would in an instance
// (and the schema too when the file made it).
inline Result declare_c_routines(const TestDatabase& db, const std::filesystem::path& path, const std::string& schema) {
  std::unique_ptr<Connection> super = db.connect_super();
  if (!super->ok()) return super->exec("SELECT 1");
  Result declared = run_script(*super, path);
  if (!declared.ok()) return declared;
  return super->exec(
      "DO $$ DECLARE r regprocedure; BEGIN FOR r IN SELECT p.oid FROM pg_proc p WHERE p.pronamespace = '" + schema +
      "'::regnamespace AND p.proowner = (SELECT oid FROM pg_roles WHERE rolname = current_user) LOOP EXECUTE "
      "format('ALTER ROUTINE %s OWNER TO %I', r, '" + TestDatabase::admin_user() + "'); END LOOP; "
      "IF (SELECT nspowner FROM pg_namespace WHERE oid = '" + schema + "'::regnamespace) = (SELECT oid FROM pg_roles "
      "WHERE rolname = current_user) THEN EXECUTE format('ALTER SCHEMA %I OWNER TO %I', '" + schema + "', '" +
      TestDatabase::admin_user() + "'); END IF; END $$");
}

}  // namespace pgtest

#endif
