// Fetches 1,000,000 rows of (integer, double, double, 40-byte binary) in rowsets of 250
// through the CLI layer and through libpq alone, filling the same arrays. The reference of
// the ratio is libpq's fastest way, single-row mode with binary results (its time / ours);
// libpq's whole result at once is shown beside it. Each way runs in a process of its own,
// warmed and then timed, in a fresh order each round, so that one way's memory (the C
// library moves its trim threshold after a large free) does not change another's. Every way's
// rows (each value) are compared with libpq's single-row way of the same round.
#include <arpa/inet.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>

#include "bench_cli_common.h"
#include "bench_compare.h"

using namespace benchcli;

namespace {

constexpr int kRows = 1000000;
constexpr int kRowset = 250;
const char* kQuery = "SELECT id, a, b, payload FROM fetch_rows";

struct Arrays {
  int32_t id[kRowset];
  double a[kRowset], b[kRowset];
  unsigned char payload[kRowset][40];
  SQLLEN payload_len[kRowset];
};

// Touches every value the way a caller would: each row into the answer (the id, both doubles,
// the payload's length and its first and last eight bytes).
void consume(const Arrays& r, int n, benchcmp::Answer* answer) {
  for (int i = 0; i < n; ++i) {
    uint64_t head = 0, tail = 0;
    std::memcpy(&head, r.payload[i], 8);
    std::memcpy(&tail, r.payload[i] + 32, 8);
    answer->add({static_cast<uint32_t>(r.id[i]), benchcmp::Answer::bits(r.a[i]), benchcmp::Answer::bits(r.b[i]),
                 static_cast<uint64_t>(r.payload_len[i]), head, tail});
  }
}

double get_double(const char* p) {
  uint32_t hi, lo;
  std::memcpy(&hi, p, 4);
  std::memcpy(&lo, p + 4, 4);
  uint64_t bits = (static_cast<uint64_t>(ntohl(hi)) << 32) | ntohl(lo);
  double d;
  std::memcpy(&d, &bits, 8);
  return d;
}

void store_row(const PGresult* res, int row, Arrays& r, int n) {
  uint32_t v;
  std::memcpy(&v, PQgetvalue(res, row, 0), 4);
  r.id[n] = static_cast<int32_t>(ntohl(v));
  r.a[n] = get_double(PQgetvalue(res, row, 1));
  r.b[n] = get_double(PQgetvalue(res, row, 2));
  int len = PQgetlength(res, row, 3);
  std::memcpy(r.payload[n], PQgetvalue(res, row, 3), static_cast<size_t>(std::min(len, 40)));
  r.payload_len[n] = len;
}

benchcmp::Answer fetch_libpq_whole(PGconn* pg, Arrays& r, long& rows) {
  PGresult* res = PQexecParams(pg, kQuery, 0, nullptr, nullptr, nullptr, nullptr, 1);
  if (PQresultStatus(res) != PGRES_TUPLES_OK) {
    std::fprintf(stderr, "libpq: %s", PQresultErrorMessage(res));
    std::exit(1);
  }
  benchcmp::Answer answer;
  rows = PQntuples(res);
  for (int start = 0; start < rows; start += kRowset) {
    int n = std::min<int>(kRowset, static_cast<int>(rows) - start);
    for (int i = 0; i < n; ++i) store_row(res, start + i, r, i);
    consume(r, n, &answer);
  }
  PQclear(res);
  return answer;
}

benchcmp::Answer fetch_libpq(PGconn* pg, Arrays& r, long& rows) {
  benchcmp::Answer answer;
  rows = 0;
  if (!PQsendQueryParams(pg, kQuery, 0, nullptr, nullptr, nullptr, nullptr, 1) || !PQsetSingleRowMode(pg)) {
    std::fprintf(stderr, "libpq: %s", PQerrorMessage(pg));
    std::exit(1);
  }
  int n = 0;
  while (PGresult* res = PQgetResult(pg)) {
    if (PQresultStatus(res) == PGRES_SINGLE_TUPLE) {
      store_row(res, 0, r, n);
      if (++n == kRowset) {
        consume(r, n, &answer);
        rows += n;
        n = 0;
      }
    } else if (PQresultStatus(res) != PGRES_TUPLES_OK) {
      std::fprintf(stderr, "libpq: %s", PQresultErrorMessage(res));
      std::exit(1);
    }
    PQclear(res);
  }
  consume(r, n, &answer);
  rows += n;
  return answer;
}

benchcmp::Answer fetch_cli(Cli& cli, Arrays& r, long& rows) {
  SQLHSTMT s;
  SQLAllocHandle(SQL_HANDLE_STMT, cli.dbc, &s);
  SQLULEN fetched = 0;
  SQLSetStmtAttr(s, SQL_ATTR_ROW_ARRAY_SIZE, reinterpret_cast<SQLPOINTER>(kRowset), 0);
  SQLSetStmtAttr(s, SQL_ATTR_ROWS_FETCHED_PTR, &fetched, 0);
  cli.check(SQLExecDirect(s, (SQLCHAR*)kQuery, SQL_NTS), s, "execute");
  SQLBindCol(s, 1, SQL_C_LONG, r.id, 0, nullptr);
  SQLBindCol(s, 2, SQL_C_DOUBLE, r.a, 0, nullptr);
  SQLBindCol(s, 3, SQL_C_DOUBLE, r.b, 0, nullptr);
  SQLBindCol(s, 4, SQL_C_BINARY, r.payload, 40, r.payload_len);
  benchcmp::Answer answer;
  rows = 0;
  SQLRETURN rc;
  while ((rc = SQLFetchScroll(s, SQL_FETCH_NEXT, 0)) != SQL_NO_DATA) {
    cli.check(rc, s, "fetch");
    consume(r, static_cast<int>(fetched), &answer);
    rows += static_cast<long>(fetched);
  }
  SQLFreeHandle(SQL_HANDLE_STMT, s);
  SQLEndTran(SQL_HANDLE_DBC, cli.dbc, SQL_COMMIT);
  return answer;
}


enum Way { kWhole, kSingleRow, kCli, kWays };
const char* const kWayNames[kWays] = {"libpq whole result", "libpq single-row", "cli"};

struct Measure {
  double seconds = 0;
  long rows = 0;
  benchcmp::Answer answer;  // of the timed pass
};

// One way in a child process: a warm-up pass, then the timed pass.
Measure measure_in_child(Way way, const std::string& schema) {
  int fds[2];
  if (pipe(fds) != 0) {
    std::perror("pipe");
    std::exit(1);
  }
  pid_t child = fork();
  if (child < 0) {
    std::perror("fork");
    std::exit(1);
  }
  if (child == 0) {
    close(fds[0]);
    static Arrays arrays;
    Measure m;
    std::function<void()> pass;
    PGconn* pg = nullptr;
    std::unique_ptr<Cli> cli;
    if (way == kCli) {
      cli = std::make_unique<Cli>(schema);
      pass = [&] { m.answer = fetch_cli(*cli, arrays, m.rows); };
    } else {
      pg = pg_connect();
      pg_ok(pg, "SET search_path TO " + schema);
      if (way == kWhole) pass = [&] { m.answer = fetch_libpq_whole(pg, arrays, m.rows); };
      else pass = [&] { m.answer = fetch_libpq(pg, arrays, m.rows); };
    }
    pass();
    m.seconds = seconds(pass);
    ssize_t n = write(fds[1], &m, sizeof m);
    _exit(n == static_cast<ssize_t>(sizeof m) ? 0 : 1);
  }
  close(fds[1]);
  Measure m;
  ssize_t n = read(fds[0], &m, sizeof m);
  close(fds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  if (n != static_cast<ssize_t>(sizeof m) || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "%s: the measuring process failed\n", kWayNames[way]);
    std::exit(1);
  }
  return m;
}

}  // namespace

int main() {
  require_cluster("bench_cli_fetch");
  std::string schema = schema_name("fetch");
  {
    PGconn* pg = pg_connect();
    pg_ok(pg, "CREATE SCHEMA " + schema);
    pg_ok(pg, "SET search_path TO " + schema);
    pg_ok(pg, "CREATE TABLE fetch_rows (id integer, a double precision, b double precision, payload bytea)");
    pg_ok(pg, "INSERT INTO fetch_rows SELECT g, g * 0.5, g * 0.25, convert_to(lpad(g::text, 40, 'x'), 'UTF8') "
              "FROM generate_series(1, " + std::to_string(kRows) + ") g");
    pg_ok(pg, "VACUUM ANALYZE fetch_rows");
    PQfinish(pg);  // no connection of the parent crosses a fork
  }
  static const Way kOrders[6][kWays] = {{kWhole, kSingleRow, kCli}, {kCli, kSingleRow, kWhole},
                                        {kSingleRow, kCli, kWhole}, {kWhole, kCli, kSingleRow},
                                        {kCli, kWhole, kSingleRow}, {kSingleRow, kWhole, kCli}};
  constexpr int kRounds = 3;
  std::vector<double> times[kWays];
  benchcmp::Verdict verdict("bench_cli_fetch");
  for (int round = 0; round < kRounds; ++round) {
    Measure measured[kWays];
    for (Way way : kOrders[round % 6]) {
      measured[way] = measure_in_child(way, schema);
      times[way].push_back(measured[way].seconds);
    }
    const benchcmp::Answer expected = benchcmp::reference(measured[kSingleRow].answer);
    verdict.compare("rows of libpq's single-row way, round " + std::to_string(round), measured[kSingleRow].rows, kRows);
    for (Way way : {kWhole, kCli})
      verdict.compare(std::string("rows of ") + kWayNames[way] + ", round " + std::to_string(round),
                      measured[way].answer, expected);
  }
  std::printf("rows: %d\n", kRows);
  std::printf("rowset: %d\n", kRowset);
  std::printf("libpq_whole_result_seconds: %.3f\n", median(times[kWhole]));
  std::printf("libpq_single_row_seconds: %.3f\n", median(times[kSingleRow]));
  std::printf("cli_seconds: %.3f\n", median(times[kCli]));
  std::printf("ratio_to_whole_result: %.3f\n", median(times[kWhole]) / median(times[kCli]));
  PGconn* pg = pg_connect();
  pg_ok(pg, "DROP SCHEMA " + schema + " CASCADE");
  PQfinish(pg);
  if (const int status = verdict.finish()) return status;
  std::printf("ratio: %.3f\n", median(times[kSingleRow]) / median(times[kCli]));
  return 0;
}
