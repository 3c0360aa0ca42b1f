// A whole-layer fetch: DB_stream_fetch_row over a layer query (init, describe, execute, fetch
// until -4) against the same query through libpq alone in binary single-row mode, with the
// Points bytes decoded into the shape's arrays on both sides, in a database of the benchmark's
// own on the private cluster. A point layer and a layer of 20-vertex polygons, each read three
// times both ways in turns, each turn's rows (ids and shapes) compared with the peer's; the
// ratio is the peer's median time over ours for the points (above 1: we are faster).
//   GVB_BENCH_LAYER_POINTS    points (default 1000000)
//   GVB_BENCH_LAYER_POLYGONS  polygons (default 1000000; loading both takes about a minute)
#include <libpq-fe.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "bench_compare.h"
#include "bench_cli_common.h"
#include "bench_layer_common.h"
#include "bench_layer_load.h"
#include "gm/gm81.h"
#include "svrsys/db_instance.h"
#include "svrsys/db_stream.h"
#include "svrsys/layer/layer_hooks.h"
#include "svrsys/layer/layer_query_build.h"
#include "svrsys/layer/layer_query_exec.h"
#include "system/cfeature.h"

namespace {

using Clock = std::chrono::steady_clock;

using benchcli::env;
using benchcli::seconds_since;
using benchload::connect;
using benchload::load;
using benchload::ok;

// Ours: the stream's query road; answers rows and the points decoded, each row's id and shape
// into the answer.
double ours(DB_INSTANCE* instance, const char* table, long long* rows, long long* points, benchcmp::Answer* answer) {
  DB_STREAM* stream = nullptr;
  DB_stream_init(&stream, instance, DB_STREAM_USER_TAG{"GVB", {}}, DB_STREAM_SPEC{});
  std::string table_name = table;
  char* tables[] = {table_name.data()};
  std::string column = "SHAPE";
  char* columns[] = {column.data()};
  GV_SQL_CONSTRUCT construct{1, tables, nullptr};
  GV_QUERYINFO query{};
  query.num_columns = 1;
  query.columns = columns;
  query.construct = &construct;
  GmShape* shape = nullptr;
  GmShapeCreate(nullptr, &shape);
  auto start = Clock::now();
  int status = DB_stream_init_query_layer(stream, &query, nullptr, nullptr, nullptr);
  int16_t count = 0;
  DB_COLUMN_DEF* defs = nullptr;
  if (status == 0) status = DB_stream_describe_sql(stream, nullptr, &count, &defs, nullptr);
  void* values[] = {shape};
  if (status == 0) status = DB_stream_execute_query(stream, 0, 0, values);
  if (status != 0) {
    std::fprintf(stderr, "ours: %d %s\n", status, stream->xerr.message);
    std::exit(1);
  }
  int16_t indicators[1];
  int32_t row_id = 0;
  *rows = *points = 0;
  while ((status = DB_stream_fetch_row(stream, 0, values, indicators, nullptr, &row_id)) == 0) {
    GVS_feature_uncompress(1, shape);
    ++*rows;
    *points += shape->numofpts;
    answer->add(benchload::shape_row(row_id, shape));
  }
  double t = seconds_since(start);
  if (status != -4) {
    std::fprintf(stderr, "ours: fetch ended with %d\n", status);
    std::exit(1);
  }
  std::free(defs);
  DB_stream_free(stream);
  std::free(stream);
  GVS_comp_feature_free(shape);
  GmShapeFree(shape);
  return t;
}

}  // namespace

int main() {
  if (env("PGHOST").empty()) {
    std::fprintf(stderr, "run on the private cluster (PGHOST, PGPORT, GVB_ADMIN_USER, GVB_ADMIN_PASSWORD)\n");
    return 1;
  }
  const int point_count =
      env("GVB_BENCH_LAYER_POINTS").empty() ? 1000000 : std::atoi(env("GVB_BENCH_LAYER_POINTS").c_str());
  const int polygon_count =
      env("GVB_BENCH_LAYER_POLYGONS").empty() ? 1000000 : std::atoi(env("GVB_BENCH_LAYER_POLYGONS").c_str());
  const std::string database = "bench_layer_" + std::to_string(getpid());
  PGconn* admin = connect("postgres");
  ok(admin, "CREATE DATABASE " + database);
  {
    PGconn* pg = connect(database);
    ok(pg, benchlayer::layer_catalogue_sql("-100, -200, 1000, 0, 1, -5, 10"));
    const std::string db_upper = [&] {
      std::string s = database;
      for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      return s;
    }();
    for (auto [id, table, eflags] : {std::tuple{1, "PTS", 2}, std::tuple{2, "POLYS", 16}})
      ok(pg, "INSERT INTO gvb.layers VALUES (" + std::to_string(id) + ", 'bench', '" + db_upper + "', 'GVB', '" +
                 table + "', 'SHAPE', " + std::to_string(eflags) +
                 ", 3, 0, 0, 1000000, 1000000, 1, NULL, 100, 0, 0, 1, 0, 10, 0, 0)");
    auto t = Clock::now();
    load(pg, "pts", "st_point", "pointfromgvb", point_count, false);
    load(pg, "polys", "st_polygon", "polyfromgvb", polygon_count, true);
    ok(pg, "VACUUM ANALYZE gvb.pts");
    ok(pg, "VACUUM ANALYZE gvb.polys");
    std::printf("load_seconds: %.2f\n", seconds_since(t));
    PQfinish(pg);
  }
  DB_INSTANCE_CONFIG config = benchlayer::layer_config();
  DB_INSTANCE* instance = benchlayer::open_instance(database, config);
  double point_ratio = 0;
  benchcmp::Verdict verdict("bench_layer_fetch");
  // The peer's connection, made beside the instance's and kept across the turns as it is.
  PGconn* peer_pg = connect(database);
  for (auto [table, label] : {std::pair{"PTS", "points"}, std::pair{"POLYS", "polygons"}}) {
    long long our_rows = 0, our_points = 0, peer_rows = 0, peer_points = 0;
    benchload::peer_on(peer_pg, table, &peer_rows, &peer_points);  // warm the cache
    // Both ways in turns whose order alternates, three times each; the medians are compared,
    // and each turn's rows (ids and shapes) with the peer's of the same turn.
    std::vector<benchcmp::Answer> our_answers, peer_answers;
    const auto times = benchcmp::alternate(benchcmp::turns(3), {
        benchcmp::answering(&our_answers, [&](benchcmp::Answer* answer) {
          return ours(instance, table, &our_rows, &our_points, answer);
        }),
        benchcmp::answering(&peer_answers, [&](benchcmp::Answer* answer) {
          return benchload::peer_answer(peer_pg, table, &peer_rows, &peer_points, answer);
        }, benchcmp::Side::reference)});
    const double a = benchcmp::median(times[0]), b = benchcmp::median(times[1]);
    benchcmp::compare_turns(verdict, label, our_answers, peer_answers);
    std::printf("%s_rows: %lld\n%s_ours_seconds: %.3f\n%s_libpq_seconds: %.3f\n%s_ratio: %.3f\n", label, our_rows,
                label, a, label, b, label, b / a);
    if (std::string(label) == "points") point_ratio = b / a;
  }
  PQfinish(peer_pg);
  DB_instance_close(instance);
  ok(admin, "DROP DATABASE " + database + " WITH (FORCE)");
  PQfinish(admin);
  if (const int status = verdict.finish()) return status;
  std::printf("ratio: %.3f\n", point_ratio);
  return 0;
}
