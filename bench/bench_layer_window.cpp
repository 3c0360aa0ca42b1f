// Window queries through a layer stream's spatial filter against the peer's envelope queries
// (the Debian package postgresql-15-postgis-3, when installed): the same random points and
// 20-vertex polygons in a 10^6 square as bench_gse, in our layer tables with our spatial index
// and in the peer's geometry with its GiST index, in a database of the benchmark's own on the
// private cluster. Ours per window: DB_stream_set_spatial_constraints with a rectangle filter
// (SM_ENVP) and its envelope, DB_stream_execute_query, DB_stream_fetch_row until -4 (each row's
// compressed feature in the stream's shape, its feature id beside it). The peer per window: one
// prepared "geom && ST_MakeEnvelope(...)" query in binary with the same two things per row, the
// geometry and the feature id, both read; each window's feature ids compared. Windows of 0.01%
// and 1% of the area; ratios are the peer's time over ours (above 1: we are faster); the last line
// is the 0.01% point-window ratio.
//   GVB_BENCH_WINDOW_SHAPES  shapes of each kind (default 1000000)
#include <libpq-fe.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "bench_compare.h"
#include "bench_cli_common.h"
#include "bench_layer_common.h"
#include "bench_peer_shapes.h"
#include "bench_window_common.h"
#include "gm/gm81.h"
#include "svrsys/db_instance.h"
#include "svrsys/db_stream.h"
#include "svrsys/layer/layer_hooks.h"
#include "svrsys/layer/layer_query_build.h"
#include "svrsys/layer/layer_query_exec.h"
#include "svrsys/layer/layer_spatial_filter.h"
#include "system/cfeature.h"

namespace {

using benchcli::env;
using benchcli::seconds_since;
using benchpeer::kSpace;
using benchpeer::ok;
using benchpeer::scalar;
using namespace benchwindow;

using Clock = std::chrono::steady_clock;

PGconn* connect(const std::string& database) { return benchcli::pg_connect_to(database); }

}  // namespace

int main() {
  benchcmp::Verdict verdict("bench_layer_window");
  if (env("PGHOST").empty() || env("GVB_ADMIN_USER").empty() || env("GVB_ADMIN_PASSWORD").empty()) {
    std::fprintf(stderr, "bench_layer_window: no cluster: set PGHOST, PGPORT, GVB_ADMIN_USER and GVB_ADMIN_PASSWORD "
                         "(eval \"$(scripts/pgcluster start <dir>)\")\n");
    return 1;
  }
  const int count =
      env("GVB_BENCH_WINDOW_SHAPES").empty() ? 1000000 : std::atoi(env("GVB_BENCH_WINDOW_SHAPES").c_str());
  PGconn* admin = connect("postgres");
  if (scalar(admin, "SELECT count(*) FROM pg_available_extensions WHERE name = 'postgis'") != "1") {
    std::printf("bench_layer_window: skipped: the peer (Debian package postgresql-15-postgis-3) is not installed\n");
    PQfinish(admin);
    return 0;
  }
  const std::string database = "bench_window_" + std::to_string(getpid());
  ok(admin, "CREATE DATABASE " + database);
  std::string db_upper = database;
  for (char& c : db_upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  PGconn* pg = connect(database);
  ok(pg, "SET client_min_messages = warning; SET maintenance_work_mem = '256MB'");
  benchpeer::create_peer_extension(pg);  // the peer lives in the benchmark's database only
  ok(pg, benchlayer::layer_catalogue_sql("0, 0, 1, 0, 1, 0, 1"));
  for (auto [id, table, eflags] : {std::tuple{1, "OURS_POINTS", 2}, std::tuple{2, "OURS_POLYGONS", 16}})
    ok(pg, "INSERT INTO gvb.layers VALUES (" + std::to_string(id) + ", 'bench', '" + db_upper + "', 'GVB', '" + table +
               "', 'SHAPE', " + std::to_string(eflags) + ", 3, 0, 0, 1000000, 1000000, 1, NULL, 100, 0, 0, 1, 0, 1000, 0, 0)");
  std::printf("shapes: %d points and %d polygons of 20 vertices in a %d square\n", count, count, kSpace);
  auto t = Clock::now();
  load(pg, "points", count, false, 11);
  load(pg, "polygons", count, true, 12);
  ok(pg, "VACUUM ANALYZE");
  std::printf("load_seconds: %.1f\n", seconds_since(t));

  DB_INSTANCE_CONFIG config = benchlayer::layer_config();
  DB_INSTANCE* instance = benchlayer::open_instance(database, config);
  // The peer runs on a connection opened beside ours, not on the loading one: a backend pays a
  // page fault on its first touch of each page of the shared buffer pool.
  PGconn* peer_connection = connect(database);

  double point_small_ratio = 0;
  struct Size {
    const char* name;
    double fraction;
    int queries;
  };
  for (const char* kind : {"points", "polygons"}) {
    OurWindows ours(instance, std::string("OURS_") + (std::string(kind) == "points" ? "POINTS" : "POLYGONS"));
    PeerWindows peer(peer_connection, kind);
    for (const Size& size : {Size{"0.01pct", 0.0001, 2000}, Size{"1pct", 0.01, 60}}) {
      const auto ws = windows(size.fraction, size.queries, 99);
      for (int i = 0; i < size.queries / 10; ++i) {  // warm-up
        ours.query(ws[static_cast<size_t>(i)]);
        peer.query(ws[static_cast<size_t>(i)]);
      }
      ours.constraint_seconds = ours.execute_seconds = ours.first_row_seconds = ours.rows_seconds = 0;
      Run our_run, peer_run;
      alternate(ws, [&](const Window& w, benchcmp::Answer* a) { return ours.query(w, a); },
                [&](const Window& w, benchcmp::Answer* a) { return peer.query(w, a); }, &our_run, &peer_run);
      verdict.compare(std::string(kind) + " " + size.name + " windows' rows", our_run.answer,
                      benchcmp::reference(peer_run.answer));
      const double ratio = peer_run.seconds / our_run.seconds;
      std::printf("rows_per_query_%s_%s: %.1f\n", kind, size.name, double(our_run.rows) / size.queries);
      const double n = size.queries;
      std::printf("us_per_query_%s_%s_ours: %.1f (constraint %.1f, execute %.1f, first row %.1f, other rows %.1f)\n",
                  kind, size.name, 1e6 * our_run.seconds / n, 1e6 * ours.constraint_seconds / n,
                  1e6 * ours.execute_seconds / n, 1e6 * ours.first_row_seconds / n, 1e6 * ours.rows_seconds / n);
      std::printf("qps_%s_%s_ours: %.1f\nqps_%s_%s_peer: %.1f\nratio_%s_%s: %.3f\n", kind, size.name,
                  size.queries / our_run.seconds, kind, size.name, size.queries / peer_run.seconds, kind, size.name,
                  ratio);
      if (std::string(kind) == "points" && std::string(size.name) == "0.01pct") point_small_ratio = ratio;
    }
  }
  DB_instance_close(instance);
  PQfinish(peer_connection);
  PQfinish(pg);
  ok(admin, "DROP DATABASE " + database + " WITH (FORCE)");
  PQfinish(admin);
  if (const int status = verdict.finish()) return status;
  std::printf("ratio: %.3f\n", point_small_ratio);
  return 0;
}
