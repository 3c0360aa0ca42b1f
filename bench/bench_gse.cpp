// The spatial type and its GiST index against the peer (the Debian package
// postgresql-15-postgis-3, when installed): the same random points and small 20-vertex
// polygons in a 10^6 square, loaded into our type with our index and into the peer's
// geometry with its GiST index, in a database of the benchmark's own on the private cluster.
// Measured: index build time, envelope queries over windows of 0.01% and 1% of the area
// (queries per second, each counting its rows and fetching the shape bytes: ..Points for
// ours, the geometry for the peer, with the row's id; each window's ids compared), and table
// plus index size. Ratios are ours/peer; the last
// line is the 0.01% point-window query ratio.
//   GVB_BENCH_GSE_SHAPES   shapes of each kind (default 1000000)
//   GVB_BENCH_GSE_KEEP     when set, the benchmark's database is kept for inspection
#include <arpa/inet.h>
#include <libpq-fe.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bench_compare.h"
#include "bench_cli_common.h"
#include "bench_peer_shapes.h"
#include "gm/gm81.h"
#include "system/cfeature.h"

namespace {

using Clock = std::chrono::steady_clock;

using benchcli::env;
using benchcli::seconds_since;
using benchpeer::kSpace;
using benchpeer::ok;
using benchpeer::scalar;
using benchpeer::Window;
using benchpeer::windows;

// Main keeps two of these sessions: one on postgres, which creates and drops the benchmark's
// database, and one on that database for all the rest, since PostgreSQL cannot drop the database a
// session is connected to.
PGconn* connect(const std::string& database) { return benchcli::pg_connect_to(database); }


// ---- queries

// Our search shape for a window: a rectangle, as the spatial filter sends it.
std::string our_window(const Window& w) {
  GmShape* shape = nullptr;
  GmShapeCreate(nullptr, &shape);
  std::vector<GmPoint> s;
  // The corners must be whole numbers within the int32 range for both sides to search the same
  // window: this cast cuts off a fraction, while run_peer sends the corner with six decimals.
  const int32_t x0 = static_cast<int32_t>(w.x0), y0 = static_cast<int32_t>(w.y0);
  const int32_t x1 = static_cast<int32_t>(w.x1), y1 = static_cast<int32_t>(w.y1);
  // The ring is closed, so a rectangle takes five points, with the first repeated at the end.
  s = {{x0, y0}, {x0, y1}, {x1, y1}, {x1, y0}, {x0, y0}};
  std::string v = benchpeer::ours_value(s, shape);
  // The value is already in a string of its own. This call still needs the shape, so it has to
  // come before GmShapeFree.
  GVS_comp_feature_free(shape);
  GmShapeFree(shape);
  return v;
}

// Totals of one run over a list of windows; bytes counts the shape column alone, without the ids.
// Main also sums its rounds into one of these and sets qps only at the end.
struct QueryRun {
  double qps = 0;
  long long rows = 0;
  long long bytes = 0;
};

// The rows of a window's result (the shape, then the id) into the answer: the window and each id.
void add_rows(benchcmp::Answer* answer, const Window& w, PGresult* r) {
  if (!answer) return;
  for (int i = 0; i < PQntuples(r); ++i) {
    uint32_t id = 0;
    // The id arrives as a binary four-byte integer in network order, hence the copy into an
    // aligned variable and ntohl below. A NULL has length 0 and leaves the id at 0.
    if (PQgetlength(r, i, 1) == 4) std::memcpy(&id, PQgetvalue(r, i, 1), 4);
    // The window's lower corner goes in with the id, so a row found by two windows counts once for
    // each and cannot stand in for a row missing from the other.
    answer->add({benchcmp::Answer::bits(w.x0), benchcmp::Answer::bits(w.y0), ntohl(id)});
  }
}

QueryRun run_ours(PGconn* pg, const char* table, const std::vector<Window>& ws, benchcmp::Answer* answer = nullptr) {
  const std::string name = std::string("ours_") + table;
  // The statement is named after the table and lives as long as the session. Later calls on the
  // same table get a duplicate-name error, which is dropped here, and go on with the first
  // statement; a failed first prepare shows up at the first execution.
  PQclear(PQprepare(pg, name.c_str(),
                    (std::string("SELECT db2gse.points(shape), id FROM ") + table +
                     " WHERE (db2gse.polyfromgvb($1, NULL) OPERATOR(db2gse.&&) shape)")
                        .c_str(),
                    1, nullptr));
  // All the search shapes are built before the clock starts, so encoding them is not part of the
  // measured time.
  std::vector<std::string> params;
  for (const Window& w : ws) params.push_back(our_window(w));
  QueryRun q;
  const auto start = Clock::now();
  for (size_t k = 0; k < params.size(); ++k) {
    const std::string& p = params[k];
    const char* values[1] = {p.data()};
    const int lengths[1] = {static_cast<int>(p.size())};
    // The parameter is binary and may contain zero bytes, which is why its length is passed too.
    // The last argument of PQexecPrepared asks for binary results, which add_rows needs for the id
    // and the byte count needs for the shape.
    const int formats[1] = {1};
    PGresult* r = PQexecPrepared(pg, name.c_str(), 1, values, lengths, formats, 1);
    if (PQresultStatus(r) != PGRES_TUPLES_OK) {
      std::fprintf(stderr, "ours: %s", PQresultErrorMessage(r));
      std::exit(1);
    }
    const int n = PQntuples(r);
    q.rows += n;
    for (int i = 0; i < n; ++i) q.bytes += PQgetlength(r, i, 0);
    add_rows(answer, ws[k], r);
    PQclear(r);
  }
  q.qps = static_cast<double>(ws.size()) / seconds_since(start);
  return q;
}

QueryRun run_peer(PGconn* pg, const char* table, const std::vector<Window>& ws, benchcmp::Answer* answer = nullptr) {
  const std::string name = std::string("peer_") + table;
  PQclear(PQprepare(pg, name.c_str(),
                    (std::string("SELECT geom, id FROM ") + table + " WHERE geom && ST_MakeEnvelope($1, $2, $3, $4)").c_str(),
                    4, nullptr));
  QueryRun q;
  const auto start = Clock::now();
  for (const Window& w : ws) {
    std::string s[4] = {std::to_string(w.x0), std::to_string(w.y0), std::to_string(w.x1), std::to_string(w.y1)};
    const char* values[4] = {s[0].c_str(), s[1].c_str(), s[2].c_str(), s[3].c_str()};
    // Null lengths and formats mean that the four corners travel as text, and the server infers
    // their types from ST_MakeEnvelope. The results are still binary, as in run_ours.
    PGresult* r = PQexecPrepared(pg, name.c_str(), 4, values, nullptr, nullptr, 1);
    if (PQresultStatus(r) != PGRES_TUPLES_OK) {
      std::fprintf(stderr, "peer: %s", PQresultErrorMessage(r));
      std::exit(1);
    }
    const int n = PQntuples(r);
    q.rows += n;
    for (int i = 0; i < n; ++i) q.bytes += PQgetlength(r, i, 0);
    add_rows(answer, w, r);
    PQclear(r);
  }
  q.qps = static_cast<double>(ws.size()) / seconds_since(start);
  return q;
}

double timed(PGconn* pg, const std::string& text) {
  const auto start = Clock::now();
  ok(pg, text);
  return seconds_since(start);
}

}  // namespace

int main() {
  benchcmp::Verdict verdict("bench_gse");
  if (env("PGHOST").empty() || env("GVB_ADMIN_USER").empty() || env("GVB_ADMIN_PASSWORD").empty()) {
    std::fprintf(stderr, "bench_gse: no cluster: set PGHOST, PGPORT, GVB_ADMIN_USER and GVB_ADMIN_PASSWORD "
                         "(eval \"$(scripts/pgcluster start <dir>)\")\n");
    return 1;
  }
  const int count = env("GVB_BENCH_GSE_SHAPES").empty() ? 1000000 : std::atoi(env("GVB_BENCH_GSE_SHAPES").c_str());
  const std::string database = "bench_gse_" + std::to_string(getpid());
  PGconn* admin = connect("postgres");
  // This check comes before anything is created, so a skipped run has nothing to clean up, and it
  // ends with status 0.
  if (scalar(admin, "SELECT count(*) FROM pg_available_extensions WHERE name = 'postgis'") != "1") {
    std::printf("bench_gse: skipped: the peer (Debian package postgresql-15-postgis-3) is not installed\n");
    PQfinish(admin);
    return 0;
  }
  ok(admin, "CREATE DATABASE " + database);
  PGconn* pg = connect(database);
  ok(pg, "SET client_min_messages = warning");
  benchpeer::create_peer_extension(pg);  // the peer lives in the benchmark's database only
  ok(pg, "SET maintenance_work_mem = '256MB'");
  std::printf("shapes: %d points and %d polygons of 20 vertices in a %d square\n", count, count, kSpace);

  auto t = Clock::now();
  // Both sides are filled from the same staging rows under the same ids, which is what lets the
  // answers be compared id by id.
  benchpeer::load_staging(pg, "stage_points", count, false, 11);
  benchpeer::load_staging(pg, "stage_polygons", count, true, 12);
  for (const char* kind : {"points", "polygons"}) {
    const std::string k = kind;
    ok(pg, "CREATE TABLE ours_" + k + " (id integer, shape db2gse.st_geometry)");
    ok(pg, "INSERT INTO ours_" + k + " SELECT id, db2gse.geometryfromgvb(ours, NULL) FROM stage_" + k);
    ok(pg, "CREATE TABLE peer_" + k + " (id integer, geom geometry)");
    ok(pg, "INSERT INTO peer_" + k + " SELECT id, ST_GeomFromWKB(peer) FROM stage_" + k);
    ok(pg, "DROP TABLE stage_" + k);
  }
  ok(pg, "VACUUM ANALYZE");
  std::printf("load_seconds: %.1f\n", seconds_since(t));

  double build_ratio_sum = 0;
  for (const char* kind : {"points", "polygons"}) {
    const std::string k = kind;
    const double ours = timed(pg, "CREATE INDEX ours_" + k + "_ix ON ours_" + k + " USING gist (shape)");
    const double peer = timed(pg, "CREATE INDEX peer_" + k + "_ix ON peer_" + k + " USING gist (geom)");
    std::printf("index_build_seconds_%s_ours: %.3f\nindex_build_seconds_%s_peer: %.3f\n", kind, ours, kind, peer);
    // Peer time over our time, so above 1 means we build faster: 10 s for ours and 15 s for the
    // peer give 1.5.
    std::printf("index_build_speed_ratio_%s: %.3f\n", kind, peer / ours);
    // The sum is halved at the end of main, for the two kinds; another kind would need another
    // divisor.
    build_ratio_sum += peer / ours;
  }
  // Run again now that the indexes exist, so that the queries start from vacuumed tables and fresh
  // statistics.
  ok(pg, "VACUUM ANALYZE");

  double point_small_ratio = 0;
  struct Size {
    const char* name;
    double fraction;
    int queries;
  };
  for (const char* kind : {"points", "polygons"}) {
    for (const Size& size : {Size{"0.01pct", 0.0001, 2000}, Size{"1pct", 0.01, 60}}) {
      const auto ws = windows(size.fraction, size.queries, 99);
      const std::string ours_table = std::string("ours_") + kind, peer_table = std::string("peer_") + kind;
      // The first tenth of the windows, 200 of 2000 or 6 of 60, runs without an answer and its
      // result is dropped; the same windows are measured again in round 0.
      run_ours(pg, ours_table.c_str(), std::vector<Window>(ws.begin(), ws.begin() + size.queries / 10));  // warm-up
      run_peer(pg, peer_table.c_str(), std::vector<Window>(ws.begin(), ws.begin() + size.queries / 10));
      // Rounds alternate between the two, so that a busy machine weighs on both alike.
      QueryRun ours, peer;
      benchcmp::Answer our_answer, peer_answer;
      double ours_seconds = 0, peer_seconds = 0;
      constexpr int kRounds = 10;
      for (int round = 0; round < kRounds; ++round) {
        // Multiplying before dividing makes the slices meet without gap or overlap: with 60
        // queries, round 3 takes windows 18 to 23.
        const std::vector<Window> part(ws.begin() + round * size.queries / kRounds,
                                       ws.begin() + (round + 1) * size.queries / kRounds);
        const QueryRun o = run_ours(pg, ours_table.c_str(), part, &our_answer);
        const QueryRun p = run_peer(pg, peer_table.c_str(), part, &peer_answer);
        ours.rows += o.rows;
        ours.bytes += o.bytes;
        // Turns the rate back into seconds, so that the final rate is total windows over total
        // time. Two rounds of 200 windows at 400 and 100 per second take 0.5 s and 2 s, which
        // gives 160 per second, not the mean of 250.
        ours_seconds += part.size() / o.qps;
        peer.rows += p.rows;
        peer.bytes += p.bytes;
        peer_seconds += part.size() / p.qps;
      }
      ours.qps = size.queries / ours_seconds;
      peer.qps = size.queries / peer_seconds;
      verdict.compare(std::string(kind) + " " + size.name + " windows' rows", our_answer,
                      benchcmp::reference(peer_answer));
      std::printf("qps_%s_%s_ours: %.1f\nqps_%s_%s_peer: %.1f\n", kind, size.name, ours.qps, kind, size.name, peer.qps);
      std::printf("rows_per_query_%s_%s: %.1f\nshape_bytes_per_row_%s_%s_ours: %.1f\nshape_bytes_per_row_%s_%s_peer: %.1f\n",
                  kind, size.name, double(ours.rows) / size.queries, kind, size.name,
                  ours.rows ? double(ours.bytes) / ours.rows : 0, kind, size.name,
                  peer.rows ? double(peer.bytes) / peer.rows : 0);
      const double ratio = ours.qps / peer.qps;
      std::printf("qps_ratio_%s_%s: %.3f\n", kind, size.name, ratio);
      if (std::string(kind) == "points" && std::string(size.name) == "0.01pct") point_small_ratio = ratio;
    }
    // pg_total_relation_size counts the table with its indexes and TOAST data, so shapes stored
    // out of line are included.
    const double ours_size = std::stod(scalar(pg, std::string("SELECT pg_total_relation_size('ours_") + kind + "')"));
    const double peer_size = std::stod(scalar(pg, std::string("SELECT pg_total_relation_size('peer_") + kind + "')"));
    std::printf("table_and_index_mb_%s_ours: %.1f\ntable_and_index_mb_%s_peer: %.1f\nsize_ratio_%s: %.3f\n", kind,
                ours_size / 1048576, kind, peer_size / 1048576, kind, ours_size / peer_size);
  }
  // This session must be closed first, because DROP DATABASE is refused while another session is
  // connected.
  PQfinish(pg);
  if (env("GVB_BENCH_GSE_KEEP").empty()) ok(admin, "DROP DATABASE " + database);
  else std::printf("database: %s\n", database.c_str());
  PQfinish(admin);
  std::printf("index_build_speed_ratio: %.3f\n", build_ratio_sum / 2);
  // A nonzero status ends the program here, so the closing ratio is printed only when the
  // verdict's status is 0.
  if (const int status = verdict.finish()) return status;
  std::printf("ratio: %.3f\n", point_small_ratio);
  return 0;
}
