// Window queries through a layer stream's spatial filter against the peer's envelope queries
// (the Debian package postgresql-15-postgis-3, when installed): the same random points and
// 20-vertex polygons in a 10^6 square as bench_gse, in our layer tables with our spatial index
// and in the peer's geometry with its GiST index, in a database of the benchmark's own on the
// private cluster. Ours per window: DB_stream_set_spatial_constraints with a rectangle filter
// (SM_ENVP) and its envelope, DB_stream_execute_query, DB_stream_fetch_row until -4 (each row's
// compressed feature in the stream's shape, its feature id beside it). The peer per window: one
// prepared "geom && ST_MakeEnvelope(...)" query in binary with the same two things per row, the
// geometry and the feature id, both read. Windows of 0.01% and
// 1% of the area; ratios are the peer's time over ours (above 1: we are faster); the last line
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

#include "bench_cli_common.h"
#include "bench_layer_common.h"
#include "bench_peer_shapes.h"
#include "gm/gm81.h"
#include "svrsys/db_instance.h"
#include "svrsys/db_stream.h"
#include "svrsys/layer/layer_hooks.h"
#include "svrsys/layer/layer_query_build.h"
#include "svrsys/layer/layer_query_exec.h"
#include "svrsys/layer/layer_spatial_filter.h"
#include "system/cfeature.h"

namespace {

using Clock = std::chrono::steady_clock;

using benchcli::env;
using benchcli::seconds_since;
using benchpeer::kSpace;
using benchpeer::ok;
using benchpeer::scalar;

PGconn* connect(const std::string& database) { return benchcli::pg_connect_to(database); }

// One binary COPY of (id, ours, peer) into a staging table, then the two tables and indexes.
void load(PGconn* pg, const std::string& kind, int count, bool polygons, uint32_t seed) {
  const std::string stage = "gvb.stage_" + kind;
  benchpeer::load_staging(pg, stage.c_str(), count, polygons, seed);
  const char* constructor = polygons ? "polyfromgvb" : "pointfromgvb";
  const char* type = polygons ? "st_polygon" : "st_point";
  // The same columns on both sides: the shape and the feature id (the layer's row id).
  ok(pg, "CREATE TABLE gvb.ours_" + kind + " (shape db2gse." + type + ", gv_row_id INTEGER)");
  ok(pg, "INSERT INTO gvb.ours_" + kind + " SELECT db2gse." + constructor + "(ours, NULL), id FROM " + stage);
  ok(pg, "CREATE TABLE gvb.peer_" + kind + " (id integer, geom geometry)");
  ok(pg, "INSERT INTO gvb.peer_" + kind + " SELECT id, ST_GeomFromWKB(peer) FROM " + stage);
  ok(pg, "DROP TABLE " + stage);
  ok(pg, "CREATE INDEX ours_" + kind + "_ix ON gvb.ours_" + kind + " USING gist (shape)");
  ok(pg, "CREATE INDEX peer_" + kind + "_ix ON gvb.peer_" + kind + " USING gist (geom)");
}

// A window in whole system units (the shared windows start at whole units).
struct Window {
  int32_t x0, y0, x1, y1;
};

std::vector<Window> windows(double fraction, int count, uint32_t seed) {
  std::vector<Window> out;
  for (const benchpeer::Window& w : benchpeer::windows(fraction, count, seed))
    out.push_back({static_cast<int32_t>(w.x0), static_cast<int32_t>(w.y0), static_cast<int32_t>(w.x1),
                   static_cast<int32_t>(w.y1)});
  return out;
}

struct Run {
  double seconds = 0;
  long long rows = 0;
};


// Ours: one stream, its query built and described once; per window the filter, the execution
// and the fetch of every row.
class OurWindows {
 public:
  OurWindows(DB_INSTANCE* instance, const std::string& table) : table_(table), qualified_("GVB." + table) {
    DB_stream_init(&stream_, instance, DB_STREAM_USER_TAG{"GVB", {}}, DB_STREAM_SPEC{});
    GmShapeCreate(nullptr, &shape_);
    GmShapeCreate(nullptr, &filter_shape_);
    GmsShapeAllocate(filter_shape_, 5, 0, 0);
    char* tables[] = {table_.data()};
    char* columns[] = {column_.data()};
    GV_SQL_CONSTRUCT construct{1, tables, nullptr};
    GV_QUERYINFO query{};
    query.num_columns = 1;
    query.columns = columns;
    query.construct = &construct;
    int16_t count = 0;
    DB_COLUMN_DEF* defs = nullptr;
    int status = DB_stream_init_query_layer(stream_, &query, nullptr, nullptr, nullptr);
    if (status == 0) status = DB_stream_describe_sql(stream_, nullptr, &count, &defs, nullptr);
    std::free(defs);
    if (status != 0) {
      std::fprintf(stderr, "ours: query %d %s\n", status, stream_->xerr.message);
      std::exit(1);
    }
  }
  ~OurWindows() {
    DB_stream_free(stream_);
    std::free(stream_);
    GVS_comp_feature_free(shape_);
    GmShapeFree(shape_);
    GmShapeFree(filter_shape_);
  }
  long long query(const Window& w) {
    GmPoint ring[5] = {{w.x0, w.y0}, {w.x0, w.y1}, {w.x1, w.y1}, {w.x1, w.y0}, {w.x0, w.y0}};
    std::memcpy(filter_shape_->pts, ring, sizeof ring);
    filter_shape_->numofpts = 5;
    filter_shape_->entity = GM_AREA;
    GmsShapeSetActive(filter_shape_);
    GVS_SEARCH_FILTER filter{};
    std::snprintf(filter.table, sizeof filter.table, "%s", qualified_.c_str());
    std::snprintf(filter.column, sizeof filter.column, "SHAPE");
    filter.filter_type = GV_SHAPE_FILTER;
    filter.shape = filter_shape_;
    filter.method = SM_ENVP;
    filter.truth = 1;
    const int32_t envelope[4] = {w.x0, w.y0, w.x1, w.y1};
    void* values[] = {shape_};
    int status = DB_stream_set_spatial_constraints(stream_, 1, &filter, envelope, 0);
    if (status == 0) status = DB_stream_execute_query(stream_, 0, 0, values);
    if (status != 0) {
      std::fprintf(stderr, "ours: window %d %s\n", status, stream_->xerr.message);
      std::exit(1);
    }
    int16_t indicators[1];
    int32_t row_id = 0;
    long long rows = 0;
    while ((status = DB_stream_fetch_row(stream_, 0, values, indicators, nullptr, &row_id)) == 0) ++rows;
    if (status != -4) {
      std::fprintf(stderr, "ours: fetch ended with %d %s\n", status, stream_->xerr.message);
      std::exit(1);
    }
    return rows;
  }

 private:
  std::string table_, qualified_, column_ = "SHAPE";
  DB_STREAM* stream_ = nullptr;
  GmShape* shape_ = nullptr;
  GmShape* filter_shape_ = nullptr;
};

class PeerWindows {
 public:
  PeerWindows(PGconn* pg, const std::string& kind) : pg_(pg), name_("peer_window_" + kind) {
    PQclear(PQprepare(pg, name_.c_str(),
                      ("SELECT geom, id FROM gvb.peer_" + kind + " WHERE geom && ST_MakeEnvelope($1, $2, $3, $4)").c_str(), 4,
                      nullptr));
  }
  long long query(const Window& w) {
    std::string s[4] = {std::to_string(w.x0), std::to_string(w.y0), std::to_string(w.x1), std::to_string(w.y1)};
    const char* values[4] = {s[0].c_str(), s[1].c_str(), s[2].c_str(), s[3].c_str()};
    PGresult* r = PQexecPrepared(pg_, name_.c_str(), 4, values, nullptr, nullptr, 1);
    if (PQresultStatus(r) != PGRES_TUPLES_OK) {
      std::fprintf(stderr, "peer: %s", PQresultErrorMessage(r));
      std::exit(1);
    }
    const long long n = PQntuples(r);
    long long bytes = 0;
    for (int i = 0; i < n; ++i) bytes += PQgetlength(r, i, 0) + PQgetlength(r, i, 1);
    PQclear(r);
    return bytes >= 0 ? n : 0;
  }

 private:
  PGconn* pg_;
  std::string name_;
};

}  // namespace

int main() {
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
  ok(pg, "CREATE EXTENSION postgis");  // the peer lives in the benchmark's database only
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

  double point_small_ratio = 0;
  struct Size {
    const char* name;
    double fraction;
    int queries;
  };
  for (const char* kind : {"points", "polygons"}) {
    OurWindows ours(instance, std::string("OURS_") + (std::string(kind) == "points" ? "POINTS" : "POLYGONS"));
    PeerWindows peer(pg, kind);
    for (const Size& size : {Size{"0.01pct", 0.0001, 2000}, Size{"1pct", 0.01, 60}}) {
      const auto ws = windows(size.fraction, size.queries, 99);
      for (int i = 0; i < size.queries / 10; ++i) {  // warm-up
        ours.query(ws[static_cast<size_t>(i)]);
        peer.query(ws[static_cast<size_t>(i)]);
      }
      // Rounds alternate between the two, so that a busy machine weighs on both alike.
      Run our_run, peer_run;
      constexpr int kRounds = 10;
      for (int round = 0; round < kRounds; ++round) {
        const int from = round * size.queries / kRounds, to = (round + 1) * size.queries / kRounds;
        auto start = Clock::now();
        for (int i = from; i < to; ++i) our_run.rows += ours.query(ws[static_cast<size_t>(i)]);
        our_run.seconds += seconds_since(start);
        start = Clock::now();
        for (int i = from; i < to; ++i) peer_run.rows += peer.query(ws[static_cast<size_t>(i)]);
        peer_run.seconds += seconds_since(start);
      }
      if (our_run.rows != peer_run.rows)
        std::fprintf(stderr, "bench_layer_window: %s %s: %lld rows against the peer's %lld\n", kind, size.name,
                     our_run.rows, peer_run.rows);
      const double ratio = peer_run.seconds / our_run.seconds;
      std::printf("rows_per_query_%s_%s: %.1f\n", kind, size.name, double(our_run.rows) / size.queries);
      std::printf("qps_%s_%s_ours: %.1f\nqps_%s_%s_peer: %.1f\nratio_%s_%s: %.3f\n", kind, size.name,
                  size.queries / our_run.seconds, kind, size.name, size.queries / peer_run.seconds, kind, size.name,
                  ratio);
      if (std::string(kind) == "points" && std::string(size.name) == "0.01pct") point_small_ratio = ratio;
    }
  }
  DB_instance_close(instance);
  PQfinish(pg);
  ok(admin, "DROP DATABASE " + database + " WITH (FORCE)");
  PQfinish(admin);
  std::printf("ratio: %.3f\n", point_small_ratio);
  return 0;
}
