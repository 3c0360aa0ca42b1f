// Stream inserts: rows of a layer written through DB_stream_execute_insert_table (one execution
// per row, the client's compressed shapes turned into the points buffer and its fifteen
// parameters on the way) against the same rows written by a prepared single-row INSERT through
// libpq alone in one transaction (per half of the rows, each way), with the same constructor SQL
// and its values computed before the clock starts; beside it binary COPY of the same stored
// shapes. A point layer and a layer of 20-vertex polygons, each in a database of the benchmark's
// own on the private cluster; what each way stored (every value) is compared with the peer's;
// the ratio is the peer's time over ours for the points (above 1: we are faster).
//   GVB_BENCH_INSERT_POINTS    points (default 1000000)
//   GVB_BENCH_INSERT_POLYGONS  polygons (default 1000000)
#include <arpa/inet.h>
#include <libpq-fe.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "bench_cli_common.h"
#include "bench_compare.h"
#include "bench_layer_common.h"
#include "cli/rewrite/db2_rewrite.h"
#include "gm/gm81.h"
#include "svrsys/db_dbms.h"
#include "svrsys/db_instance.h"
#include "svrsys/db_stream.h"
#include "svrsys/layer/layer_hooks.h"
#include "svrsys/layer/layer_shape_value.h"
#include "svrsys/layer/layer_stream_insert.h"
#include "system/cfeature.h"

namespace {

using Clock = std::chrono::steady_clock;
using benchcli::env;
using benchcli::seconds_since;

void ok(PGconn* pg, const std::string& text) {
  PGresult* r = PQexec(pg, text.c_str());
  if (PQresultStatus(r) != PGRES_COMMAND_OK && PQresultStatus(r) != PGRES_TUPLES_OK) {
    std::fprintf(stderr, "%.200s: %s", text.c_str(), PQresultErrorMessage(r));
    std::exit(1);
  }
  PQclear(r);
}

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// The rows of one layer as the client sends them (compressed features) and as the peer sends
// them (points buffer with its trailer, and the thirteen values decoded from it).
struct Rows {
  std::vector<unsigned char> features;  // compressed features back to back
  std::vector<std::tuple<size_t, int32_t, int32_t>> feature_at;  // offset, size, point count
  std::vector<unsigned char> buffers;   // points buffers back to back
  std::vector<std::pair<size_t, int32_t>> buffer_at;
  std::vector<DB_SHAPE_PARAMETERS> values;
  int entity = GM_POINT;
};

Rows make_rows(int count, bool polygons, const GmCoordRef* reference) {
  Rows rows;
  rows.entity = polygons ? GM_AREA : GM_POINT;
  GmShape* s = nullptr;
  GmShapeCreate(reference, &s);
  uint32_t seed = 12345;
  auto next = [&seed] { return static_cast<int32_t>((seed = seed * 1103515245u + 12345u) >> 12) % 1000000; };
  std::vector<GmPoint> points;
  for (int i = 0; i < count; ++i) {
    points.clear();
    const int32_t x = next(), y = next();
    if (!polygons) {
      points.push_back({x, y});
    } else {
      for (int k = 0; k < 19; ++k) {
        const double a = 2 * M_PI * k / 19;
        points.push_back({x + static_cast<int32_t>(100 * std::cos(a)), y + static_cast<int32_t>(100 * std::sin(a))});
      }
      points.push_back(points.front());
    }
    const auto n = static_cast<int32_t>(points.size());
    GmsShapeAllocate(s, n, 0, 0);
    for (int32_t k = 0; k < n; ++k) s->pts[k] = points[static_cast<size_t>(k)];
    s->numofpts = n;
    s->entity = static_cast<int16_t>(rows.entity);
    GmsShapeSetActive(s);
    // The peer's values: the extent, area and length in the layer's plane units.
    GmPlaneEnvelope extent{};
    DB_SHAPE_PARAMETERS v{};
    GmShapeGetExtent(s, 0, &extent);
    v.srid = 1;
    v.numpoints = n;
    v.geometry_type = static_cast<int16_t>(polygons ? 16 : 4);
    v.xmin = extent.minx, v.ymin = extent.miny, v.xmax = extent.maxx, v.ymax = extent.maxy;
    if (polygons) {
      GmShapeGetArea(s, 0, &v.area);
      GmShapeGetLength(s, 0, &v.length);
    }
    GVS_feature_compress(s, 0);
    const int32_t size = GVS_get_compressed_buffer_size(s);
    rows.feature_at.emplace_back(rows.features.size(), size, n);
    rows.features.insert(rows.features.end(), s->comp_buffer, s->comp_buffer + size);

    unsigned char head[8] = {};
    GVS_encode_varLONG(rows.entity, GVS_encode_varLONG(n, head));
    const size_t start = rows.buffers.size();
    rows.buffers.insert(rows.buffers.end(), head, head + 8);
    rows.buffers.insert(rows.buffers.end(), s->comp_buffer, s->comp_buffer + size);
    char trailer[128];
    char* cursor = trailer;
    *cursor++ = '0';
    *cursor++ = '0';
    *cursor++ = '1';
    GmPutInteger(&cursor, GM_ENCODING_PORTABLE, 1, &v.srid);
    const double doubles[] = {v.xmin, v.ymin, v.xmax, v.ymax, v.area, v.length};
    GmPutDouble(&cursor, GM_ENCODING_PORTABLE, polygons ? 6 : 4, doubles);
    rows.buffers.insert(rows.buffers.end(), trailer, cursor);
    rows.buffer_at.emplace_back(start, static_cast<int32_t>(rows.buffers.size() - start));
    rows.values.push_back(v);
  }
  GVS_comp_feature_free(s);
  GmShapeFree(s);
  return rows;
}

int32_t g_next_id = 1;
int32_t feature_ids(void*, int32_t, int32_t count) {
  const int32_t id = g_next_id;
  g_next_id += count;
  return id;
}

void fail(DB_STREAM* stream, const char* what, int status) {
  std::fprintf(stderr, "ours: %s %d %s\n", what, status, stream->xerr.message);
  std::exit(1);
}

// Ours: the stream's insert road, one execution per row, committed at the end. Also gives the
// INSERT text the peer prepares.
double ours(DB_INSTANCE* instance, const std::string& table, const Rows& rows, size_t begin, size_t end,
            std::string* peer_text) {
  DB_STREAM* stream = nullptr;
  DB_stream_init(&stream, instance, DB_STREAM_USER_TAG{"GVB", {}}, DB_STREAM_SPEC{});
  REGISTRATION registration{};
  registration.registration_id = 1;
  registration.object_flags = 4;
  std::string name = "NAME", shape_column = "SHAPE";
  char* columns[] = {name.data(), shape_column.data()};
  const char* texts[] = {"NAME", "SHAPE"};
  GmShape* shape = nullptr;
  GmShapeCreate(nullptr, &shape);
  char row_name[24];
  void* values[] = {row_name, shape};
  const int16_t nulls[] = {0, 0};

  auto start = Clock::now();
  int status = DB_stream_init_insert_table(stream, table.c_str(), &registration, 0, 2, columns);
  if (status != 0) fail(stream, "init", status);
  DB_COLUMN_DEF* defs = nullptr;
  LAYER** layers = nullptr;
  status = DB_table_get_column_defs(instance, stream, ("GVB." + table).c_str(), &registration, 2, texts, &defs, &layers);
  if (status != 0) fail(stream, "column definitions", status);
  status = DB_stream_init_array_insert(stream, 2, defs, 0);
  if (status != 0) fail(stream, "slots", status);
  for (size_t i = begin; i < end; ++i) {
    auto [offset, size, count] = rows.feature_at[i];
    shape->comp_buffer = const_cast<unsigned char*>(rows.features.data() + offset);
    shape->comp_size = size;
    shape->numofpts = count;
    shape->entity = static_cast<int16_t>(rows.entity);
    std::snprintf(row_name, sizeof row_name, "f%zu", i);
    status = DB_stream_execute_insert_table(stream, nulls, values, 0, 0);
    if (status != 0) fail(stream, "row", status);
  }
  status = DB_stream_flush_buffered_inserts(stream);
  if (status != 0) fail(stream, "commit", status);
  const double t = seconds_since(start);

  if (peer_text) {
    char* text = nullptr;
    S_make_insert_sql(stream, "gvb.peer", "", 0, 2, columns, &text);
    *peer_text = text;
    std::free(text);
  }
  shape->comp_buffer = nullptr;
  GmShapeFree(shape);
  std::free(defs);
  std::free(layers);
  DB_stream_free(stream);
  std::free(stream);
  return t;
}

// The peer: the same INSERT (as the CLI translates it) prepared once and executed per row with
// binary parameters, in one transaction.
// With savepoints, each row runs as the CLI runs a statement inside a transaction: under a
// savepoint of its own (a failed statement undoes itself alone), in one pipelined round trip.
double peer(PGconn* pg, const std::string& db2_text, const Rows& rows, size_t begin, size_t end,
            bool savepoints = false) {
  gvbcli::RewrittenSql sql = gvbcli::rewrite_db2_sql(db2_text);
  if (sql.statements.size() != 1 || sql.parameter_count != 17) {
    std::fprintf(stderr, "peer: the INSERT does not translate (%s)\n", sql.error.c_str());
    std::exit(1);
  }
  auto start = Clock::now();
  PGresult* r = PQprepare(pg, "peer_insert", sql.statements[0].c_str(), 0, nullptr);
  if (PQresultStatus(r) != PGRES_COMMAND_OK) {
    std::fprintf(stderr, "peer prepare: %s", PQresultErrorMessage(r));
    std::exit(1);
  }
  PQclear(r);
  if (savepoints) {
    PQclear(PQprepare(pg, "peer_sp", "SAVEPOINT peer_sp", 0, nullptr));
    PQclear(PQprepare(pg, "peer_rel", "RELEASE SAVEPOINT peer_sp", 0, nullptr));
  }
  ok(pg, "BEGIN");
  char name[24];
  uint32_t srid, count, id;
  uint16_t type;
  uint64_t doubles[10];
  const char* params[17];
  int lengths[17];
  int formats[17];
  for (int k = 0; k < 17; ++k) formats[k] = 1;
  formats[0] = 0;
  for (size_t i = begin; i < end; ++i) {
    const DB_SHAPE_PARAMETERS& v = rows.values[i];
    std::snprintf(name, sizeof name, "f%zu", i);
    srid = htonl(static_cast<uint32_t>(v.srid));
    count = htonl(static_cast<uint32_t>(v.numpoints));
    type = htons(static_cast<uint16_t>(v.geometry_type));
    id = htonl(static_cast<uint32_t>(i + 1));
    const double d[10] = {v.xmin, v.ymin, v.xmax, v.ymax, v.zmin, v.zmax, v.mmin, v.mmax, v.area, v.length};
    for (int k = 0; k < 10; ++k) {
      uint64_t bits;
      std::memcpy(&bits, &d[k], 8);
      doubles[k] = htobe64(bits);
    }
    params[0] = name, lengths[0] = 0;
    params[1] = reinterpret_cast<const char*>(rows.buffers.data() + rows.buffer_at[i].first);
    lengths[1] = rows.buffer_at[i].second;
    params[2] = nullptr, lengths[2] = 0;  // no annotation
    params[3] = reinterpret_cast<const char*>(&srid), lengths[3] = 4;
    params[4] = reinterpret_cast<const char*>(&count), lengths[4] = 4;
    params[5] = reinterpret_cast<const char*>(&type), lengths[5] = 2;
    for (int k = 0; k < 10; ++k) {
      params[6 + k] = reinterpret_cast<const char*>(&doubles[k]);
      lengths[6 + k] = 8;
    }
    // No z values or measures on these layers, no area or length for points: NULL as ours sends.
    for (int k : {4, 5, 6, 7}) params[6 + k] = nullptr;
    if (rows.entity == GM_POINT) params[6 + 8] = params[6 + 9] = nullptr;
    params[16] = reinterpret_cast<const char*>(&id), lengths[16] = 4;
    if (savepoints) {
      PQenterPipelineMode(pg);
      PQsendQueryPrepared(pg, "peer_sp", 0, nullptr, nullptr, nullptr, 0);
      PQsendQueryPrepared(pg, "peer_insert", 17, params, lengths, formats, 0);
      PQsendQueryPrepared(pg, "peer_rel", 0, nullptr, nullptr, nullptr, 0);
      PQpipelineSync(pg);
      for (int k = 0; k < 4; ++k) {
        while ((r = PQgetResult(pg))) {
          const ExecStatusType status = PQresultStatus(r);
          if (status == PGRES_FATAL_ERROR) {
            std::fprintf(stderr, "peer row: %s", PQresultErrorMessage(r));
            std::exit(1);
          }
          PQclear(r);
          if (status == PGRES_PIPELINE_SYNC) break;
        }
      }
      PQexitPipelineMode(pg);
      continue;
    }
    r = PQexecPrepared(pg, "peer_insert", 17, params, lengths, formats, 0);
    if (PQresultStatus(r) != PGRES_COMMAND_OK) {
      std::fprintf(stderr, "peer row: %s", PQresultErrorMessage(r));
      std::exit(1);
    }
    PQclear(r);
  }
  ok(pg, "COMMIT");
  const double t = seconds_since(start);
  ok(pg, "DEALLOCATE peer_insert");
  if (savepoints) ok(pg, "DEALLOCATE peer_sp; DEALLOCATE peer_rel");
  return t;
}

// Binary COPY of the rows ours wrote, read out before the clock starts.
double copy(PGconn* pg, const std::string& from, const std::string& to) {
  std::string data;
  PGresult* r = PQexec(pg, ("COPY gvb." + from + " (name, shape, gv_row_id) TO STDOUT (FORMAT binary)").c_str());
  PQclear(r);
  char* chunk = nullptr;
  int n;
  while ((n = PQgetCopyData(pg, &chunk, 0)) > 0) {
    data.append(chunk, static_cast<size_t>(n));
    PQfreemem(chunk);
  }
  while ((r = PQgetResult(pg))) PQclear(r);
  auto start = Clock::now();
  r = PQexec(pg, ("COPY gvb." + to + " (name, shape, gv_row_id) FROM STDIN (FORMAT binary)").c_str());
  PQclear(r);
  for (size_t at = 0; at < data.size(); at += 1 << 20)
    PQputCopyData(pg, data.data() + at, static_cast<int>(std::min<size_t>(1 << 20, data.size() - at)));
  PQputCopyEnd(pg, nullptr);
  while ((r = PQgetResult(pg))) {
    if (PQresultStatus(r) != PGRES_COMMAND_OK) {
      std::fprintf(stderr, "copy: %s", PQresultErrorMessage(r));
      std::exit(1);
    }
    PQclear(r);
  }
  return seconds_since(start);
}

}  // namespace

int main() {
  benchcli::require_cluster("bench_layer_insert");
  const int point_count =
      env("GVB_BENCH_INSERT_POINTS").empty() ? 1000000 : std::atoi(env("GVB_BENCH_INSERT_POINTS").c_str());
  const int polygon_count =
      env("GVB_BENCH_INSERT_POLYGONS").empty() ? 1000000 : std::atoi(env("GVB_BENCH_INSERT_POLYGONS").c_str());
  const std::string database = "bench_insert_" + std::to_string(getpid());
  PGconn* admin = benchcli::pg_connect();
  ok(admin, "CREATE DATABASE " + database);
  PGconn* pg = benchcli::pg_connect_to(database);
  ok(pg, benchlayer::layer_catalogue_sql("-100, -200, 1000, 0, 1, -5, 10"));
  struct Layer {
    int id;
    const char* table;
    const char* type;
    int eflags;
    int count;
    bool polygons;
    const char* label;
  } layers[] = {{1, "PTS", "st_point", 2, point_count, false, "points"},
                {2, "POLYS", "st_polygon", 16, polygon_count, true, "polygons"}};
  for (const Layer& l : layers) {
    ok(pg, "INSERT INTO gvb.layers VALUES (" + std::to_string(l.id) + ", 'bench', '" + upper(database) + "', 'GVB', '" +
               l.table + "', 'SHAPE', " + std::to_string(l.eflags) +
               ", 3, 0, 0, 1000000, 1000000, 1, NULL, 100, 0, 0, 1, 0, 10, 0, 0)");
    for (const char* suffix : {"", "_peer", "_copy", "_sp"})
      ok(pg, std::string("CREATE TABLE gvb.") + l.table + suffix + " (name VARCHAR(20), shape db2gse." + l.type +
                 ", gv_row_id INTEGER)");
  }

  DB_INSTANCE_CONFIG config = benchlayer::layer_config();
  config.fid_range_fn = feature_ids;
  DB_INSTANCE* instance = benchlayer::open_instance(database, config);
  GmCoordRef* reference = nullptr;
  GmCoordRefCreate(&reference);
  GmCoordRefSetXY(reference, -100, -200, 1000);

  double point_ratio = 0;
  benchcmp::Verdict verdict("bench_layer_insert");
  for (const Layer& l : layers) {
    const Rows rows = make_rows(l.count, l.polygons, reference);
    g_next_id = 1;
    // Each way writes half the rows first and half last (ours, peer, peer, ours), so that the
    // order and the drift of a shared machine fall on both alike.
    const size_t half = rows.values.size() / 2, all = rows.values.size();
    std::string db2_text;
    double a = ours(instance, l.table, rows, 0, half, &db2_text);
    const std::string peer_table = std::string(l.table) + "_peer";
    const size_t at = db2_text.find("gvb.peer");
    db2_text.replace(at, 8, "gvb." + peer_table);
    double b = peer(pg, db2_text, rows, 0, half);
    b += peer(pg, db2_text, rows, half, all);
    a += ours(instance, l.table, rows, half, all, nullptr);
    // The peer again with a savepoint per row, into a table of its own.
    const std::string savepoint_table = std::string(l.table) + "_sp";
    std::string savepoint_text = db2_text;
    savepoint_text.replace(savepoint_text.find("gvb." + peer_table), 4 + peer_table.size(), "gvb." + savepoint_table);
    const double d = peer(pg, savepoint_text, rows, 0, all, true);
    const double c = copy(pg, l.table, std::string(l.table) + "_copy");
    // What each way stored, every value (the name, the stored shape, its extent, area and length
    // by row id), against what the peer stored.
    auto stored = [&](const std::string& table) {
      return benchcli::query_answer(pg, "SELECT gv_row_id, name, md5(db2gse.points(shape)), db2gse.xmin(shape), "
                                        "db2gse.ymin(shape), db2gse.xmax(shape), db2gse.ymax(shape), "
                                        "db2gse.area(shape), db2gse.length(shape) FROM gvb." + table);
    };
    const benchcmp::Answer expected = benchcmp::reference(stored(peer_table));
    verdict.compare(std::string(l.label) + " stored by ours", stored(l.table), expected);
    verdict.compare(std::string(l.label) + " stored with savepoints", stored(savepoint_table), expected);
    verdict.compare(std::string(l.label) + " stored by COPY", stored(std::string(l.table) + "_copy"), expected);
    std::printf("%s_rows: %d\n%s_ours_seconds: %.3f\n%s_libpq_seconds: %.3f\n%s_libpq_savepoints_seconds: %.3f\n"
                "%s_copy_seconds: %.3f\n%s_ratio_vs_copy: %.3f\n%s_ratio_vs_libpq_savepoints: %.3f\n%s_ratio: %.3f\n",
                l.label, l.count, l.label, a, l.label, b, l.label, d, l.label, c, l.label, c / a, l.label, d / a,
                l.label, b / a);
    std::fflush(stdout);
    if (!l.polygons) point_ratio = b / a;
  }
  GmCoordRefFree(reference);
  DB_instance_close(instance);
  PQfinish(pg);
  ok(admin, "DROP DATABASE " + database + " WITH (FORCE)");
  PQfinish(admin);
  if (const int status = verdict.finish()) return status;
  std::printf("ratio: %.3f\n", point_ratio);
  return 0;
}
