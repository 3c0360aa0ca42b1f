// A whole-layer fetch: DB_stream_fetch_row over a layer query (init, describe, execute, fetch
// until -4) against the same query through libpq alone in binary single-row mode, with the
// Points bytes decoded into the shape's arrays on both sides, in a database of the benchmark's
// own on the private cluster. A point layer and a layer of 20-vertex polygons, each read three
// times both ways in turns; the ratio is the peer's median time over ours for the points (above
// 1: we are faster).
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

#include "bench_cli_common.h"
#include "bench_layer_common.h"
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

PGconn* connect(const std::string& database) { return benchcli::pg_connect_to(database); }
void ok(PGconn* pg, const std::string& text) {
  PGresult* r = PQexec(pg, text.c_str());
  if (PQresultStatus(r) != PGRES_COMMAND_OK && PQresultStatus(r) != PGRES_TUPLES_OK) {
    std::fprintf(stderr, "%.200s: %s", text.c_str(), PQresultErrorMessage(r));
    std::exit(1);
  }
  PQclear(r);
}

// The points value with its derived-field trailer, as the insert road sends it.
std::string points_value(const std::vector<GmPoint>& points, int entity) {
  GmShape* s = nullptr;
  GmShapeCreate(nullptr, &s);
  const int32_t n = static_cast<int32_t>(points.size());
  GmsShapeAllocate(s, n, 0, 0);
  for (int32_t i = 0; i < n; ++i) s->pts[i] = points[static_cast<size_t>(i)];
  s->numofpts = n;
  s->entity = static_cast<int16_t>(entity);
  GmsShapeSetActive(s);
  GmPlaneEnvelope extent{};
  double area = 0, length = 0;
  GmShapeGetExtent(s, 0, &extent);
  GmShapeGetArea(s, 0, &area);
  GmShapeGetLength(s, 0, &length);
  GVS_feature_compress(s, 0);
  const int32_t size = GVS_get_compressed_buffer_size(s);
  unsigned char head[8] = {};
  GVS_encode_varLONG(entity, GVS_encode_varLONG(n, head));
  std::string out(reinterpret_cast<char*>(head), 8);
  out.append(reinterpret_cast<char*>(s->comp_buffer), static_cast<size_t>(size));
  char trailer[128];
  char* cursor = trailer;
  *cursor++ = '0';
  *cursor++ = '0';
  *cursor++ = '1';
  int32_t srid = 1;
  GmPutInteger(&cursor, GM_ENCODING_PORTABLE, 1, &srid);
  double values[] = {extent.minx, extent.miny, extent.maxx, extent.maxy, area, length};
  GmPutDouble(&cursor, GM_ENCODING_PORTABLE, entity == GM_AREA ? 6 : 4, values);
  out.append(trailer, static_cast<size_t>(cursor - trailer));
  GVS_comp_feature_free(s);
  GmShapeFree(s);
  return out;
}

std::string hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out = "'\\x";
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out + "'::bytea";
}

void load(PGconn* pg, const std::string& table, const std::string& type, const char* constructor, int count,
          bool polygons) {
  ok(pg, "CREATE TABLE gvb." + table + " (name VARCHAR(20), shape db2gse." + type + ", gv_row_id INTEGER)");
  uint32_t seed = 12345;
  auto next = [&seed] { return static_cast<int32_t>((seed = seed * 1103515245u + 12345u) >> 12) % 1000000; };
  const int batch = 2000;
  for (int start = 0; start < count; start += batch) {
    std::string text = "INSERT INTO gvb." + table + " VALUES ";
    for (int i = start; i < start + batch && i < count; ++i) {
      std::vector<GmPoint> points;
      int32_t x = next(), y = next();
      if (!polygons) {
        points.push_back({x, y});
      } else {
        for (int k = 0; k < 19; ++k) {
          double a = 2 * M_PI * k / 19;
          points.push_back({x + static_cast<int32_t>(100 * std::cos(a)), y + static_cast<int32_t>(100 * std::sin(a))});
        }
        points.push_back(points.front());
      }
      if (i > start) text += ",";
      text += "('f" + std::to_string(i) + "', db2gse." + constructor + "(" +
              hex(points_value(points, polygons ? GM_AREA : GM_POINT)) + ", NULL), " + std::to_string(i + 1) + ")";
    }
    ok(pg, text);
  }
}


// Ours: the stream's query road; answers rows and the points decoded.
double ours(DB_INSTANCE* instance, const char* table, long long* rows, long long* points) {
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
  }
  double t = seconds_since(start);
  if (status != -4) std::fprintf(stderr, "ours: fetch ended with %d\n", status);
  std::free(defs);
  DB_stream_free(stream);
  std::free(stream);
  GVS_comp_feature_free(shape);
  GmShapeFree(shape);
  return t;
}

// The peer: libpq alone, binary single-row mode, the same bytes into the same decoder.
double peer(const std::string& database, const char* table, long long* rows, long long* points) {
  PGconn* pg = connect(database);
  GmShape* shape = nullptr;
  GmShapeCreate(nullptr, &shape);
  auto start = Clock::now();
  std::string text = std::string("SELECT db2gse.points(shape), gv_row_id FROM gvb.") + table;
  PQsendQueryParams(pg, text.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 1);
  PQsetSingleRowMode(pg);
  *rows = *points = 0;
  while (PGresult* r = PQgetResult(pg)) {
    if (PQresultStatus(r) == PGRES_SINGLE_TUPLE) {
      const auto* value = reinterpret_cast<const unsigned char*>(PQgetvalue(r, 0, 0));
      int length = PQgetlength(r, 0, 0);
      int32_t body = 0, count = 0, entity = 0;
      GVS_decode_varLONG(value + 8, &body);
      GVS_comp_feature_alloc_by_size(shape, 0, body + 8);
      if (body + 16 <= length) std::memcpy(shape->comp_buffer, value + 8, static_cast<size_t>(body + 8));
      GVS_decode_varLONG(GVS_decode_varLONG(value, &count), &entity);
      shape->numofpts = count;
      shape->entity = static_cast<int16_t>(entity);
      GVS_feature_uncompress(1, shape);
      ++*rows;
      *points += shape->numofpts;
    }
    PQclear(r);
  }
  double t = seconds_since(start);
  GVS_comp_feature_free(shape);
  GmShapeFree(shape);
  PQfinish(pg);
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
  for (auto [table, label] : {std::pair{"PTS", "points"}, std::pair{"POLYS", "polygons"}}) {
    long long our_rows = 0, our_points = 0, peer_rows = 0, peer_points = 0;
    peer(database, table, &peer_rows, &peer_points);  // warm the cache
    // Both ways in turns, three times each; the medians are compared.
    std::vector<double> our_times, peer_times;
    for (int turn = 0; turn < 3; ++turn) {
      our_times.push_back(ours(instance, table, &our_rows, &our_points));
      peer_times.push_back(peer(database, table, &peer_rows, &peer_points));
    }
    const double a = benchcli::median(our_times), b = benchcli::median(peer_times);
    if (our_rows != peer_rows || our_points != peer_points)
      std::fprintf(stderr, "%s: rows %lld/%lld points %lld/%lld differ\n", label, our_rows, peer_rows, our_points,
                   peer_points);
    std::printf("%s_rows: %lld\n%s_ours_seconds: %.3f\n%s_libpq_seconds: %.3f\n%s_ratio: %.3f\n", label, our_rows,
                label, a, label, b, label, b / a);
    if (std::string(label) == "points") point_ratio = b / a;
  }
  DB_instance_close(instance);
  ok(admin, "DROP DATABASE " + database + " WITH (FORCE)");
  PQfinish(admin);
  std::printf("ratio: %.3f\n", point_ratio);
  return 0;
}
