// A whole-layer fetch through a server process: the layer query, its execution and every row
// buffer (NextBuffer) over the native socket kind, read by a small client of the wire that
// decodes each row's compressed shape into the shape's arrays, against the same rows read with
// libpq alone in binary single-row mode and decoded the same way, in the same run. The same over
// shared memory is printed beside. A point layer and a layer of 20-vertex polygons in a
// database of the benchmark's own on the private cluster, with an instance catalogue made for
// it; three turns each way, medians compared; the last line is the points' ratio (libpq's time
// over ours: above 1, we are faster).
//   GVB_BENCH_LAYER_POINTS    points (default 1000000)
//   GVB_BENCH_LAYER_POLYGONS  polygons (default 1000000)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "bench_compare.h"
#include "bench_cli_common.h"
#include "bench_layer_load.h"
#include "bench_server_common.h"
#include "gm/gm81.h"
#include "svrsys/catalog/catalog_hooks.h"
#include "svrsys/db_checks.h"
#include "svrsys/db_instance.h"
#include "svrsys/db_procs.h"
#include "svrsys/db_systables.h"
#include "svrsys/layer/layer_catalog_rows.h"
#include "svrsys/shm/sm_segment.h"
#include "svrsys/shm/subprograms.h"
#include "system/ch_records.h"
#include "system/cfeature.h"
#include "system/chanlsys.h"
#include "system/lo_pipe.h"
#include "system/shm_transport.h"
#include "system/strm_buf.h"
#include "tendr/tendr_server.h"

namespace {

using Clock = std::chrono::steady_clock;
using benchcli::env;
using benchload::ok;
using namespace benchserver;

// Ours: one stream; per turn the layer query, its execution and every buffer, each row's shape
// decoded and, with its feature id, put into the answer.
double ours(Server& server, const char* table, long long* rows, long long* points, benchcmp::Answer* answer) {
  chanlsys* ch = server.channel;
  const int32_t stream = create_stream(server);
  auto start = Clock::now();
  int16_t count = 0;
  column_def* columns = nullptr;
  query_shapes(server, stream, table, &count, &columns);
  CH_write_command(ch, CH_CMD_ExecuteSpatialQuery);
  CH_write_long(ch, stream);
  CH_flush(ch);
  if (int32_t rc = server.status(); rc != 0) fail("execute", rc);
  strm_buf* buffer = nullptr;
  SB_init(SB_READING, 0, kMaxBufSize, 0, SB_NATIVE, &buffer);
  stream_row row{};
  row.column_count = count;
  row.columns = columns;
  GVS_allocate_row_pointers(&row, 0);
  *rows = *points = 0;
  for (bool last = false; !last;) {
    CH_write_command(ch, CH_CMD_NextBuffer);
    CH_write_long(ch, stream);
    CH_flush(ch);
    if (int rc = SB_receive_buffer(ch, buffer); rc != 0) fail("next buffer", rc);
    for (int left = buffer->row_count; left > 0; --left) {
      if (SB_get_row(buffer, &row) != 0) fail("row", -1);
      auto* shape = static_cast<GmShape*>(row.values[0]);
      GVS_feature_uncompress(1, shape);
      ++*rows;
      *points += shape->numofpts;
      answer->add(benchload::shape_row(shape->fid, shape));
    }
    last = buffer->last;
  }
  const double seconds = benchcli::seconds_since(start);
  CH_write_command(ch, CH_CMD_DeleteStream);
  CH_write_long(ch, stream);
  CH_flush(ch);
  server.status();
  GVS_free_row_pointers(&row);
  SB_free(buffer);
  std::free(columns);
  return seconds;
}

}  // namespace

int main() {
  benchcmp::Verdict verdict("bench_server_fetch");
  benchcli::require_cluster("bench_server_fetch");
  const int point_count =
      env("GVB_BENCH_LAYER_POINTS").empty() ? 1000000 : std::atoi(env("GVB_BENCH_LAYER_POINTS").c_str());
  const int polygon_count =
      env("GVB_BENCH_LAYER_POLYGONS").empty() ? 1000000 : std::atoi(env("GVB_BENCH_LAYER_POLYGONS").c_str());
  const std::string database = "bench_server_" + std::to_string(getpid());
  std::string database_upper = database;
  for (char& c : database_upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string home = benchserver::make_home("bench_server");
  setenv("GVB_DATABASE", database.c_str(), 1);

  PGconn* admin = benchload::connect("postgres");
  ok(admin, "CREATE DATABASE " + database);
  PGconn* pg = benchload::connect(database);
  ok(pg, "CREATE SCHEMA IF NOT EXISTS gvb");
  ok(pg, "CREATE TABLE gvb.pts (name VARCHAR(20), shape db2gse.st_point, gv_row_id INTEGER);"
         "CREATE TABLE gvb.polys (name VARCHAR(20), shape db2gse.st_polygon, gv_row_id INTEGER)");
  DB_INSTANCE* instance = open_catalogue_instance(database);
  make_catalogue(instance, database_upper, {{"PTS", 2}, {"POLYS", 16}});
  ok(pg, registrations_sql(database_upper, {"PTS", "POLYS"}));
  auto t = Clock::now();
  benchload::load(pg, "pts", "st_point", "pointfromgvb", point_count, false);
  benchload::load(pg, "polys", "st_polygon", "polyfromgvb", polygon_count, true);
  ok(pg, "VACUUM ANALYZE gvb.pts");
  ok(pg, "VACUUM ANALYZE gvb.polys");
  std::printf("load_seconds: %.2f\n", benchcli::seconds_since(t));
  PQfinish(pg);

  // The instance's shared memory, made and seeded as the listener makes it.
  const std::string instance_name = "bench_" + std::to_string(getpid());
  SM_HANDLE* segment = benchserver::make_segment(instance, instance_name);

  double point_ratio = 0;
  {
    Server native(instance_name, database, home, TENDR_OWN_SOCKET_REPORTED);
    Server shared(instance_name, database, home, TENDR_SHARED_MEMORY);
    // The peer's connection, made beside the servers' and kept across the turns as theirs are.
    PGconn* peer_pg = benchload::connect(database);
    for (auto [table, label] : {std::pair{"PTS", "points"}, std::pair{"POLYS", "polygons"}}) {
      long long our_rows = 0, our_points = 0, peer_rows = 0, peer_points = 0, shm_rows = 0, shm_points = 0;
      const std::string lower = label == std::string("points") ? "pts" : "polys";
      benchload::peer_on(peer_pg, lower.c_str(), &peer_rows, &peer_points);  // warm the cache
      // The three ways in turns whose order turns; each turn's rows (ids and shapes) compared
      // with the peer's of the same turn.
      std::vector<benchcmp::Answer> socket_answers, peer_answers, shm_answers;
      const auto times = benchcmp::alternate(benchcmp::turns(3), {
          benchcmp::answering(&socket_answers, [&](benchcmp::Answer* answer) {
            return ours(native, table, &our_rows, &our_points, answer);
          }),
          benchcmp::answering(&peer_answers, [&](benchcmp::Answer* answer) {
            return benchload::peer_answer(peer_pg, lower.c_str(), &peer_rows, &peer_points, answer);
          }, benchcmp::Side::reference),
          benchcmp::answering(&shm_answers, [&](benchcmp::Answer* answer) {
            return ours(shared, table, &shm_rows, &shm_points, answer);
          })});
      const double a = benchcmp::median(times[0]), b = benchcmp::median(times[1]), m = benchcmp::median(times[2]);
      benchcmp::compare_turns(verdict, std::string(label) + " over the socket", socket_answers, peer_answers);
      benchcmp::compare_turns(verdict, std::string(label) + " over shared memory", shm_answers, peer_answers);
      std::printf("%s_rows: %lld\n%s_server_socket_seconds: %.3f\n%s_server_shm_seconds: %.3f\n"
                  "%s_libpq_seconds: %.3f\n%s_ratio: %.3f\n%s_shm_ratio: %.3f\n",
                  label, our_rows, label, a, label, m, label, b, label, b / a, label, b / m);
      if (std::string(label) == "points") point_ratio = b / a;
    }
    PQfinish(peer_pg);
  }
  end_instance(segment, instance, admin, database, home);
  if (const int status = verdict.finish()) return status;
  std::printf("ratio: %.3f\n", point_ratio);
  return 0;
}
