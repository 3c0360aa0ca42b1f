// A connection to the test cluster with a schema of the test's own, and small helpers.
#ifndef GVB_TEST_CLI_FIXTURE_H
#define GVB_TEST_CLI_FIXTURE_H

#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <string>

#include "cli/sqlcli.h"

namespace clitest {

inline std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

inline SQLCHAR* sql(const std::string& s) { return reinterpret_cast<SQLCHAR*>(const_cast<char*>(s.c_str())); }

struct Diag {
  std::string state;
  SQLINTEGER native = 0;
  std::string message;
};

inline Diag diag_of(SQLSMALLINT type, SQLHANDLE h) {
  Diag d;
  SQLCHAR state[6] = {0};
  SQLCHAR message[1025] = {0};
  SQLSMALLINT length = 0;
  if (SQLGetDiagRec(type, h, 1, state, &d.native, message, sizeof message, &length) == SQL_SUCCESS) {
    d.state = reinterpret_cast<char*>(state);
    d.message = reinterpret_cast<char*>(message);
  }
  return d;
}

// Opens a connection to the cluster's "postgres" database as the administrative user.
inline SQLRETURN connect_admin(SQLHENV env_handle, SQLHDBC* dbc, const std::string& password) {
  SQLAllocHandle(SQL_HANDLE_DBC, env_handle, dbc);
  std::string user = env("GVB_ADMIN_USER");
  return SQLConnect(*dbc, sql("POSTGRES"), SQL_NTS, sql(user), SQL_NTS, sql(password), SQL_NTS);
}

class CliTest : public ::testing::Test {
 protected:
  SQLHENV henv = nullptr;
  SQLHDBC hdbc = nullptr;
  std::string schema;
  std::string native_database = "postgres";  // where native() runs

  void SetUp() override {
    ASSERT_FALSE(env("PGHOST").empty()) << "run through the test command (PGHOST, PGPORT, GVB_ADMIN_*)";
    ASSERT_EQ(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &henv), SQL_SUCCESS);
    ASSERT_EQ(connect_admin(henv, &hdbc, env("GVB_ADMIN_PASSWORD")), SQL_SUCCESS)
        << diag_of(SQL_HANDLE_DBC, hdbc).message;
    ASSERT_EQ(SQLSetConnectAttr(hdbc, SQL_ATTR_AUTOCOMMIT, reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_OFF), 0),
              SQL_SUCCESS);
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // The process id stays whole: two tests whose names begin alike run at once in processes
    // of their own (the variants of a parameterised test among them).
    const std::string process = "_" + std::to_string(getpid());
    schema = std::string("t_") + info->test_suite_name() + "_" + info->name();
    std::transform(schema.begin(), schema.end(), schema.begin(), [](unsigned char c) {
      return std::isalnum(c) ? static_cast<char>(std::tolower(c)) : '_';
    });
    schema = schema.substr(0, 60 - process.size()) + process;
    ok("DROP SCHEMA IF EXISTS " + schema + " CASCADE");
    ok("CREATE SCHEMA " + schema);
    ok("SET search_path TO " + schema);
    commit();
  }

  void TearDown() override {
    if (hdbc) {
      SQLEndTran(SQL_HANDLE_DBC, hdbc, SQL_ROLLBACK);
      if (!schema.empty()) {
        run("DROP SCHEMA IF EXISTS " + schema + " CASCADE");
        commit();
      }
      SQLDisconnect(hdbc);
      SQLFreeHandle(SQL_HANDLE_DBC, hdbc);
    }
    if (henv) SQLFreeHandle(SQL_HANDLE_ENV, henv);
  }

  SQLHSTMT stmt() {
    SQLHSTMT s = nullptr;
    EXPECT_EQ(SQLAllocHandle(SQL_HANDLE_STMT, hdbc, &s), SQL_SUCCESS);
    return s;
  }

  // Runs a statement on a handle of its own; returns its code and keeps its first diagnostic.
  SQLRETURN run(const std::string& text, Diag* d = nullptr) {
    SQLHSTMT s = stmt();
    SQLRETURN rc = SQLExecDirect(s, sql(text), SQL_NTS);
    if (d) *d = diag_of(SQL_HANDLE_STMT, s);
    SQLFreeHandle(SQL_HANDLE_STMT, s);
    return rc;
  }

  void ok(const std::string& text) {
    Diag d;
    ASSERT_EQ(run(text, &d), SQL_SUCCESS) << text << ": " << d.state << " " << d.message;
  }

  // Runs PostgreSQL text as it is, beside the layer (for set-up in PostgreSQL's own dialect).
  void native(const std::string& text) {
    std::string password = env("GVB_ADMIN_PASSWORD"), user = env("GVB_ADMIN_USER");
    const char* keys[] = {"dbname", "user", "password", nullptr};
    const char* values[] = {native_database.c_str(), user.c_str(), password.c_str(), nullptr};
    PGconn* pg = PQconnectdbParams(keys, values, 0);
    ASSERT_EQ(PQstatus(pg), CONNECTION_OK) << PQerrorMessage(pg);
    PGresult* r = PQexec(pg, ("SET search_path TO " + schema + "; " + text).c_str());
    EXPECT_EQ(PQresultStatus(r), PGRES_COMMAND_OK) << PQresultErrorMessage(r);
    PQclear(r);
    PQfinish(pg);
  }

  void commit() { ASSERT_EQ(SQLEndTran(SQL_HANDLE_DBC, hdbc, SQL_COMMIT), SQL_SUCCESS); }

  // The first column of the first row as an integer (-1 when there is none).
  long long value(const std::string& text) {
    SQLHSTMT s = stmt();
    long long v = -1;
    SQLLEN ind = 0;
    if (SQLExecDirect(s, sql(text), SQL_NTS) == SQL_SUCCESS) {
      SQLBindCol(s, 1, SQL_C_SBIGINT, &v, 0, &ind);
      if (SQLFetch(s) != SQL_SUCCESS || ind == SQL_NULL_DATA) v = -1;
    } else {
      ADD_FAILURE() << text << ": " << diag_of(SQL_HANDLE_STMT, s).message;
    }
    SQLFreeHandle(SQL_HANDLE_STMT, s);
    return v;
  }
};

}  // namespace clitest

#endif
