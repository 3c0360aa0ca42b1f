// Stream inserts through a server process: a point layer and a layer of 20-vertex polygons filled
// in buffered mode (InsertTable, ExecuteInsertTable per full row buffer, FlushBufferedWrites) over
// the native socket kind by a small client of the wire, against binary COPY of the same shapes
// (well-known binary) into a table of the peer (PostGIS, the Debian package
// postgresql-15-postgis-3, when installed; else the benchmark says so and exits 0) in the same
// run, with prepared single-row INSERTs through libpq alone in one transaction printed beside.
// The client's row buffers and the peer's COPY data are made before the clock starts; what each
// way stored (each row's name and every point) is compared with what COPY stored. The last line
// is the points' ratio (COPY's time over ours: above 1, we are faster).
//   GVB_BENCH_INSERT_POINTS    points (default 1000000)
//   GVB_BENCH_INSERT_POLYGONS  polygons (default 1000000)
//   GVB_BENCH_INSERT_SINGLE    rows written by the single-row INSERTs (default 100000; their
//                              time is scaled to the whole count)
#include <algorithm>
#include <chrono>
#include <cstring>
#include <tuple>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "bench_peer_shapes.h"
#include "bench_server_common.h"
#include "system/cfeature.h"
#include "system/strm_buf.h"

namespace {

using Clock = std::chrono::steady_clock;
using benchcli::env;
using benchserver::fail;
using benchserver::kMaxBufSize;
using benchserver::Server;

int count_of(const char* name, int fallback) { return env(name).empty() ? fallback : std::atoi(env(name).c_str()); }

// Ours: a stream prepared for the table in buffered mode, its rows put into row buffers before
// the clock starts, then every buffer sent and the batch flushed.
double ours(Server& server, const char* table, const std::vector<std::vector<GmPoint>>& shapes) {
  chanlsys* ch = server.channel;
  const int32_t stream = benchserver::create_stream(server);
  CH_write_command(ch, CH_CMD_SetWriteMode);
  CH_write_long(ch, stream);
  CH_write_long(ch, 1);
  CH_flush(ch);
  if (int32_t rc = server.status(); rc != 0) fail("write mode", rc);
  CH_write_command(ch, CH_CMD_InsertTable);
  CH_write_long(ch, stream);
  CH_write_dynamic_string(ch, table);
  CH_write_short(ch, 2);
  CH_write_dynamic_string(ch, "NAME");
  CH_write_dynamic_string(ch, "SHAPE");
  CH_flush(ch);
  if (int32_t rc = server.status(); rc != 0) fail("insert table", rc);
  int32_t registration = 0, flags = 0;
  int16_t count = 0;
  column_def* columns = nullptr;
  GmCoordRef* reference = nullptr;
  GmCoordRefCreate(&reference);
  if (CH_read_long(ch, &registration) != 0 || CH_read_column_def(ch, &count, &columns) != 0 ||
      CH_read_long(ch, &flags) != 0 || CH_read_coordref(ch, reference) != 0)
    fail("columns", -1);
  GmCoordRefFree(reference);

  std::vector<strm_buf*> buffers(1, nullptr);
  SB_init(SB_WRITING, 0, kMaxBufSize, 0, SB_NATIVE, &buffers.back());
  GmShape* shape = nullptr;
  GmShapeCreate(nullptr, &shape);
  char name[24];
  int16_t indicators[2] = {SB_VALUE_PRESENT, SB_VALUE_PRESENT};
  void* values[2] = {name, shape};
  stream_row row{};
  row.column_count = count;
  row.columns = columns;
  row.indicators = indicators;
  row.values = values;
  for (size_t i = 0; i < shapes.size(); ++i) {
    const std::vector<GmPoint>& points = shapes[i];
    const auto n = static_cast<int32_t>(points.size());
    GmsShapeAllocate(shape, n, 0, 0);
    std::memcpy(shape->pts, points.data(), sizeof(GmPoint) * n);
    shape->numofpts = n;
    shape->entity = static_cast<int16_t>(n == 1 ? GM_POINT : GM_AREA);
    GmsShapeSetActive(shape);
    GVS_feature_compress(shape, 0);
    std::snprintf(name, sizeof name, "n%zu", i);
    if (SB_put_row(&row, 0, buffers.back()) == SB_BUFFER_FULL) {
      buffers.push_back(nullptr);
      SB_init(SB_WRITING, 0, kMaxBufSize, 0, SB_NATIVE, &buffers.back());
      if (SB_put_row(&row, 0, buffers.back()) != 0) fail("row", -1);
    }
  }
  GVS_comp_feature_free(shape);
  GmShapeFree(shape);

  const auto start = Clock::now();
  for (size_t i = 0; i < buffers.size(); ++i) {
    const bool last = i + 1 == buffers.size();
    CH_write_command(ch, last ? CH_CMD_FlushBufferedWrites : CH_CMD_ExecuteInsertTable);
    CH_write_long(ch, stream);
    CH_flush(ch);
    if (int32_t pending = server.status(); pending != 0) fail("pending error", pending);
    if (last) SB_set_last_buffer(buffers[i]);
    if (SB_send_buffer(ch, buffers[i]) != 0 || CH_flush(ch) != 0) fail("send buffer", -10);
  }
  if (int32_t rc = server.status(); rc != 0) fail("flush", rc);
  const double seconds = benchcli::seconds_since(start);
  for (strm_buf* b : buffers) SB_free(b);
  std::free(columns);
  CH_write_command(ch, CH_CMD_DeleteStream);
  CH_write_long(ch, stream);
  CH_flush(ch);
  server.status();
  return seconds;
}

// Prepared single-row INSERTs of the first `rows` shapes in one transaction.
double peer_single_rows(PGconn* pg, const std::string& table, const std::vector<std::vector<GmPoint>>& shapes,
                        size_t rows) {
  std::vector<std::string> names, wkbs;
  for (size_t i = 0; i < rows; ++i) {
    names.push_back("n" + std::to_string(i));
    wkbs.push_back(benchpeer::peer_value(shapes[i]));
  }
  PQclear(benchpeer::exec(pg, "DEALLOCATE ALL"));
  PGresult* prepared =
      PQprepare(pg, "one_row", ("INSERT INTO " + table + " (name, geom, id) VALUES ($1, ST_GeomFromWKB($2), $3)").c_str(),
                3, nullptr);
  if (PQresultStatus(prepared) != PGRES_COMMAND_OK) fail(PQresultErrorMessage(prepared), -1);
  PQclear(prepared);
  const auto start = Clock::now();
  benchpeer::ok(pg, "BEGIN");
  for (size_t i = 0; i < rows; ++i) {
    const uint32_t id = htonl(static_cast<uint32_t>(i + 1));
    const char* values[3] = {names[i].c_str(), wkbs[i].data(), reinterpret_cast<const char*>(&id)};
    const int lengths[3] = {0, static_cast<int>(wkbs[i].size()), 4};
    const int formats[3] = {0, 1, 1};
    PGresult* r = PQexecPrepared(pg, "one_row", 3, values, lengths, formats, 0);
    if (PQresultStatus(r) != PGRES_COMMAND_OK) fail(PQresultErrorMessage(r), -1);
    PQclear(r);
  }
  benchpeer::ok(pg, "COMMIT");
  return benchcli::seconds_since(start);
}

}  // namespace

int main() {
  benchcli::require_cluster("bench_server_insert");
  const int point_count = count_of("GVB_BENCH_INSERT_POINTS", 1000000);
  const int polygon_count = count_of("GVB_BENCH_INSERT_POLYGONS", 1000000);
  const int single_count = count_of("GVB_BENCH_INSERT_SINGLE", 100000);
  benchserver::Instance made("bench_insert_");
  if (benchpeer::scalar(made.admin, "SELECT count(*) FROM pg_available_extensions WHERE name = 'postgis'") != "1") {
    std::printf("bench_server_insert: skipped: the peer (Debian package postgresql-15-postgis-3) is not installed\n");
    return 0;
  }
  benchpeer::create_peer_extension(made.pg);  // the peer lives in the benchmark's database only
  made.start_segment();
  double point_ratio = 0;
  benchcmp::Verdict verdict("bench_server_insert");
  {
    Server native(made.instance_name, made.database, made.home, TENDR_OWN_SOCKET_REPORTED);
    for (const auto& [table, label, count, polygons] :
         {std::tuple{"PTS", "points", point_count, false}, std::tuple{"POLYS", "polygons", polygon_count, true}}) {
      std::mt19937 random(polygons ? 2 : 1);
      std::vector<std::vector<GmPoint>> shapes;
      shapes.reserve(static_cast<size_t>(count));
      for (int i = 0; i < count; ++i) shapes.push_back(benchpeer::random_shape(random, polygons));
      const std::string peer = std::string("peer_") + label, single = std::string("single_") + label;
      benchpeer::ok(made.pg, "CREATE TABLE " + peer + " (name VARCHAR(20), geom geometry, id INTEGER); CREATE TABLE " +
                                 single + " (name VARCHAR(20), geom geometry, id INTEGER)");
      const std::string data = benchpeer::copy_data(shapes);
      const double our_seconds = ours(native, table, shapes);
      const double copy_seconds = benchpeer::copy_in(made.pg, peer, data);
      const size_t single_rows = std::min(shapes.size(), static_cast<size_t>(single_count));
      const double single_seconds = peer_single_rows(made.pg, single, shapes, single_rows);
      const std::string lower = polygons ? "polys" : "pts";
      const benchcmp::Answer copied = benchpeer::stored_shapes(made.pg, "SELECT name, ST_AsBinary(geom) FROM " + peer, true);
      verdict.compare(std::string(label) + " stored through the server",
                      benchpeer::stored_shapes(made.pg, "SELECT name, db2gse.points(shape) FROM gvb." + lower, false),
                      benchcmp::reference(copied));
      verdict.compare(std::string(label) + " stored by single-row INSERTs",
                      benchpeer::stored_shapes(made.pg, "SELECT name, ST_AsBinary(geom) FROM " + single, true),
                      benchcmp::reference(benchpeer::stored_shapes(
                          made.pg, "SELECT name, ST_AsBinary(geom) FROM " + peer + " WHERE id <= " +
                                       std::to_string(single_rows), true)));
      const double single_scaled = single_rows ? single_seconds * static_cast<double>(count) / single_rows : 0;
      std::printf("%s_rows: %d\n%s_server_buffered_seconds: %.3f\n%s_copy_seconds: %.3f\n"
                  "%s_single_insert_seconds: %.3f\n%s_single_insert_rows: %zu\n%s_single_ratio: %.3f\n%s_ratio: %.3f\n",
                  label, count, label, our_seconds, label, copy_seconds, label, single_scaled, label, single_rows, label,
                  single_scaled / our_seconds, label, copy_seconds / our_seconds);
      if (!polygons) point_ratio = copy_seconds / our_seconds;
    }
  }
  if (const int status = verdict.finish()) return status;
  std::printf("ratio: %.3f\n", point_ratio);
  return 0;
}
