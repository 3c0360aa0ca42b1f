// 20,000 single-row inserts inside one transaction through the CLI layer (each statement
// under its savepoint, as DB2's statement atomicity needs) and through libpq alone (a prepared
// statement, one round trip per row, no savepoints); after each run the stored rows (every
// value) are read back and compared with the libpq run's. ratio = libpq's time / ours.
#include <arpa/inet.h>

#include <cstdint>
#include <cstring>

#include "bench_cli_common.h"
#include "bench_compare.h"

using namespace benchcli;

namespace {

// Times the same inserts by two routes into one table, in turn. main creates a schema and the
// table, prepares the libpq statement once on its connection, then in each run empties the table,
// times one route, reads the rows back and does the same for the other. Both routes store the same
// values for a given i, so the read-backs can be compared. Each timed call includes its own
// commit.
constexpr int kRows = 20000;
const char* kInsert = "INSERT INTO insert_rows VALUES (?, ?, ?, ?)";
const char* kInsertPg = "INSERT INTO insert_rows VALUES ($1, $2, $3, $4)";
const char* kStoredRows = "SELECT id, a, b, c FROM insert_rows";  // every value, read back after a run

// Needs the statement "ins" already prepared on this same connection, since prepared statements
// belong to a session.
void insert_libpq(PGconn* pg) {
  pg_ok(pg, "BEGIN");
  for (int i = 0; i < kRows; ++i) {
    // Binary integer parameters travel in network byte order.
    uint32_t id = htonl(static_cast<uint32_t>(i)), a = htonl(static_cast<uint32_t>(i * 3));
    double c = i * 0.5;
    uint64_t bits;
    std::memcpy(&bits, &c, 8);
    // The high word goes first, so the eight bytes end up big-endian on a little-endian host: for
    // i = 3, c is 1.5, its bits are 0x3FF8000000000000, and 0x3FF80000 is sent before 0.
    uint32_t c_be[2] = {htonl(static_cast<uint32_t>(bits >> 32)), htonl(static_cast<uint32_t>(bits))};
    char b[41];
    std::snprintf(b, sizeof b, "row %d", i);
    const char* values[4] = {reinterpret_cast<char*>(&id), reinterpret_cast<char*>(&a), b,
                             reinterpret_cast<char*>(c_be)};
    // libpq ignores the length of a text-format parameter, so b's 0 is harmless; b ends at its
    // terminator.
    int lengths[4] = {4, 4, 0, 8};
    int formats[4] = {1, 1, 0, 1};
    PGresult* r = PQexecPrepared(pg, "ins", 4, values, lengths, formats, 0);
    if (PQresultStatus(r) != PGRES_COMMAND_OK) {
      std::fprintf(stderr, "libpq insert: %s", PQresultErrorMessage(r));
      std::exit(1);
    }
    PQclear(r);
  }
  pg_ok(pg, "COMMIT");
}

void insert_cli(Cli& cli) {
  SQLHSTMT s;
  SQLAllocHandle(SQL_HANDLE_STMT, cli.dbc, &s);
  cli.check(SQLPrepare(s, (SQLCHAR*)kInsert, SQL_NTS), s, "prepare");
  SQLINTEGER id = 0, a = 0;
  char b[41];
  double c = 0;
  // Binding stores addresses, and SQLExecute reads the values through them, so these variables
  // must outlive the loop and be filled before each execute.
  SQLBindParameter(s, 1, SQL_PARAM_INPUT, SQL_C_LONG, SQL_INTEGER, 0, 0, &id, 0, nullptr);
  SQLBindParameter(s, 2, SQL_PARAM_INPUT, SQL_C_LONG, SQL_INTEGER, 0, 0, &a, 0, nullptr);
  SQLBindParameter(s, 3, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR, 40, 0, b, sizeof b, nullptr);
  SQLBindParameter(s, 4, SQL_PARAM_INPUT, SQL_C_DOUBLE, SQL_DOUBLE, 0, 0, &c, 0, nullptr);
  for (int i = 0; i < kRows; ++i) {
    id = i;
    a = i * 3;
    c = i * 0.5;
    std::snprintf(b, sizeof b, "row %d", i);
    cli.check(SQLExecute(s), s, "insert");
  }
  SQLFreeHandle(SQL_HANDLE_STMT, s);
  // The read-back runs on another connection, which sees these rows only once they are committed.
  if (SQLEndTran(SQL_HANDLE_DBC, cli.dbc, SQL_COMMIT) != SQL_SUCCESS) {
    std::fprintf(stderr, "commit failed\n");
    std::exit(1);
  }
}

}  // namespace

int main() {
  require_cluster("bench_cli_insert");
  std::string schema = schema_name("insert");
  PGconn* pg = pg_connect();
  pg_ok(pg, "CREATE SCHEMA " + schema);
  pg_ok(pg, "SET search_path TO " + schema);
  pg_ok(pg, "CREATE TABLE insert_rows (id integer PRIMARY KEY, a integer, b varchar(40), c double precision)");
  // No parameter types are given, so the server infers them from the table's columns; the binary
  // widths in insert_libpq must match those.
  PGresult* r = PQprepare(pg, "ins", kInsertPg, 0, nullptr);
  if (PQresultStatus(r) != PGRES_COMMAND_OK) {
    std::fprintf(stderr, "prepare: %s", PQresultErrorMessage(r));
    return 1;
  }
  PQclear(r);
  benchcmp::Verdict verdict("bench_cli_insert");
  std::vector<double> t_pq, t_cli;
  {
    Cli cli(schema);
    for (int run = 0; run < 6; ++run) {  // the first run warms up and is not counted
      pg_ok(pg, "TRUNCATE insert_rows");
      double a = seconds([&] { insert_libpq(pg); });
      // Must be read before the next TRUNCATE, which removes the libpq rows.
      const benchcmp::Answer expected = benchcmp::reference(query_answer(pg, kStoredRows));
      pg_ok(pg, "TRUNCATE insert_rows");
      double b = seconds([&] { insert_cli(cli); });
      verdict.compare("rows stored, run " + std::to_string(run), query_answer(pg, kStoredRows), expected);
      // Run 0 is still compared; only its times are dropped, leaving five per side.
      if (run > 0) {
        t_pq.push_back(a);
        t_cli.push_back(b);
      }
    }
  }
  pg_ok(pg, "DROP SCHEMA " + schema + " CASCADE");
  PQfinish(pg);
  std::printf("rows: %d\n", kRows);
  std::printf("libpq_seconds: %.3f\n", median(t_pq));
  std::printf("cli_seconds: %.3f\n", median(t_cli));
  // A nonzero status returns before the ratio is printed.
  if (const int status = verdict.finish()) return status;
  std::printf("ratio: %.3f\n", median(t_pq) / median(t_cli));
  return 0;
}
