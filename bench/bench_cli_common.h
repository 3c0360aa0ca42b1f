// What the benchmarks on the cluster share: the cluster from the environment, connections, a schema of their own,
// and the median of timed runs.
#ifndef GVB_BENCH_CLI_COMMON_H
#define GVB_BENCH_CLI_COMMON_H

#include <libpq-fe.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "bench_compare.h"
#include "cli/sqlcli.h"

namespace benchcli {

inline std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// A whole number from the environment, or the fallback when it is not set.
inline int env_int(const char* name, int fallback) {
  const std::string v = env(name);
  return v.empty() ? fallback : std::atoi(v.c_str());
}

// Exits with a clear message when no cluster is given.
inline void require_cluster(const char* program) {
  if (env("PGHOST").empty() || env("GVB_ADMIN_USER").empty() || env("GVB_ADMIN_PASSWORD").empty()) {
    std::fprintf(stderr,
                 "%s: no cluster: set PGHOST, PGPORT, GVB_ADMIN_USER and GVB_ADMIN_PASSWORD "
                 "(eval \"$(scripts/pgcluster start <dir>)\")\n",
                 program);
    std::exit(1);
  }
}

inline std::string schema_name(const char* what) { return std::string("bench_") + what + "_" + std::to_string(getpid()); }

// A libpq connection of the administrative user to the database (quiet notices).
inline PGconn* pg_connect_to(const std::string& database) {
  std::string user = env("GVB_ADMIN_USER"), password = env("GVB_ADMIN_PASSWORD");
  const char* keys[] = {"dbname", "user", "password", nullptr};
  const char* values[] = {database.c_str(), user.c_str(), password.c_str(), nullptr};
  PGconn* pg = PQconnectdbParams(keys, values, 0);
  if (PQstatus(pg) != CONNECTION_OK) {
    std::fprintf(stderr, "connect: %s", PQerrorMessage(pg));
    std::exit(1);
  }
  PQclear(PQexec(pg, "SET client_min_messages TO warning"));
  return pg;
}

inline PGconn* pg_connect() { return pg_connect_to("postgres"); }

inline double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

inline void pg_ok(PGconn* pg, const std::string& text) {
  PGresult* r = PQexec(pg, text.c_str());
  if (PQresultStatus(r) != PGRES_COMMAND_OK && PQresultStatus(r) != PGRES_TUPLES_OK) {
    std::fprintf(stderr, "%s: %s", text.c_str(), PQresultErrorMessage(r));
    std::exit(1);
  }
  PQclear(r);
}

// The rows a query answers (in text), reduced as an answer: each value's text hashed, a NULL
// apart from every text. For what a way stored, read back after the clock stopped.
inline benchcmp::Answer query_answer(PGconn* pg, const std::string& text) {
  PGresult* r = PQexec(pg, text.c_str());
  if (PQresultStatus(r) != PGRES_TUPLES_OK) {
    std::fprintf(stderr, "%.200s: %s", text.c_str(), PQresultErrorMessage(r));
    std::exit(1);
  }
  benchcmp::Answer answer;
  for (int i = 0; i < PQntuples(r); ++i) {
    benchcmp::Answer::Row row;
    for (int k = 0; k < PQnfields(r); ++k)
      row << (PQgetisnull(r, i, k) ? 0x6e756c6cull : std::hash<std::string>{}(PQgetvalue(r, i, k)));
    answer.add(row);
  }
  PQclear(r);
  return answer;
}

struct Cli {
  SQLHENV env = nullptr;
  SQLHDBC dbc = nullptr;
  explicit Cli(const std::string& schema) {
    SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env);
    SQLAllocHandle(SQL_HANDLE_DBC, env, &dbc);
    std::string user = benchcli::env("GVB_ADMIN_USER"), password = benchcli::env("GVB_ADMIN_PASSWORD");
    if (SQLConnect(dbc, (SQLCHAR*)"postgres", SQL_NTS, (SQLCHAR*)user.c_str(), SQL_NTS, (SQLCHAR*)password.c_str(),
                   SQL_NTS) != SQL_SUCCESS) {
      std::fprintf(stderr, "CLI connect failed\n");
      std::exit(1);
    }
    SQLSetConnectAttr(dbc, SQL_ATTR_AUTOCOMMIT, reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_OFF), 0);
    SQLHSTMT s;
    SQLAllocHandle(SQL_HANDLE_STMT, dbc, &s);
    std::string set = "SET search_path TO " + schema;
    SQLExecDirect(s, (SQLCHAR*)set.c_str(), SQL_NTS);
    SQLFreeHandle(SQL_HANDLE_STMT, s);
    SQLEndTran(SQL_HANDLE_DBC, dbc, SQL_COMMIT);
  }
  ~Cli() {
    SQLEndTran(SQL_HANDLE_DBC, dbc, SQL_ROLLBACK);
    SQLDisconnect(dbc);
    SQLFreeHandle(SQL_HANDLE_DBC, dbc);
    SQLFreeHandle(SQL_HANDLE_ENV, env);
  }
  void check(SQLRETURN rc, SQLHSTMT s, const char* what) const {
    if (SQL_SUCCEEDED(rc)) return;
    SQLCHAR state[6] = {0}, message[1025] = {0};
    SQLINTEGER native = 0;
    SQLGetDiagRec(SQL_HANDLE_STMT, s, 1, state, &native, message, sizeof message, nullptr);
    std::fprintf(stderr, "%s: %s %s\n", what, state, message);
    std::exit(1);
  }
};

inline double seconds(const std::function<void()>& work) {
  auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace benchcli

#endif
