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
using benchserver::fail;
using benchserver::kMaxBufSize;
using benchserver::Server;

// Ours: one stream; per turn the layer query, its execution and every buffer, each row's shape
// decoded.
double ours(Server& server, const char* table, long long* rows, long long* points) {
  chanlsys* ch = server.channel;
  const int32_t stream = server.create_stream();
  auto start = Clock::now();
  CH_write_command(ch, CH_CMD_QueryLayer);
  CH_write_long(ch, stream);
  CH_write_short(ch, 1);
  CH_write_dynamic_string(ch, "SHAPE");
  std::string name = table;
  char* tables[] = {name.data()};
  GV_SQL_CONSTRUCT construct{1, tables, nullptr};
  CH_write_construct(ch, &construct);
  CH_flush(ch);
  if (int32_t rc = server.status(); rc != 0) fail("query", rc);
  int16_t count = 0;
  column_def* columns = nullptr;
  int32_t flags = 0;
  GmCoordRef* reference = nullptr;
  GmCoordRefCreate(&reference);
  if (CH_read_column_def(ch, &count, &columns) != 0 || CH_read_long(ch, &flags) != 0 ||
      CH_read_coordref(ch, reference) != 0)
    fail("columns", -1);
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
  GmCoordRefFree(reference);
  return seconds;
}

}  // namespace

int main() {
  benchcli::require_cluster("bench_server_fetch");
  const int point_count =
      env("GVB_BENCH_LAYER_POINTS").empty() ? 1000000 : std::atoi(env("GVB_BENCH_LAYER_POINTS").c_str());
  const int polygon_count =
      env("GVB_BENCH_LAYER_POLYGONS").empty() ? 1000000 : std::atoi(env("GVB_BENCH_LAYER_POLYGONS").c_str());
  benchserver::Instance made("bench_server_");
  const std::string& database = made.database;
  auto t = Clock::now();
  benchload::load(made.pg, "pts", "st_point", "pointfromgvb", point_count, false);
  benchload::load(made.pg, "polys", "st_polygon", "polyfromgvb", polygon_count, true);
  ok(made.pg, "VACUUM ANALYZE gvb.pts");
  ok(made.pg, "VACUUM ANALYZE gvb.polys");
  std::printf("load_seconds: %.2f\n", benchcli::seconds_since(t));
  made.start_segment();
  const std::string& instance_name = made.instance_name;
  const std::string& home = made.home;

  double point_ratio = 0;
  {
    Server native(instance_name, database, home, TENDR_OWN_SOCKET_REPORTED);
    Server shared(instance_name, database, home, TENDR_SHARED_MEMORY);
    for (auto [table, label] : {std::pair{"PTS", "points"}, std::pair{"POLYS", "polygons"}}) {
      long long our_rows = 0, our_points = 0, peer_rows = 0, peer_points = 0, shm_rows = 0, shm_points = 0;
      const std::string lower = label == std::string("points") ? "pts" : "polys";
      benchload::peer(database, lower.c_str(), &peer_rows, &peer_points);  // warm the cache
      std::vector<double> our_times, peer_times, shm_times;
      for (int turn = 0; turn < 3; ++turn) {
        our_times.push_back(ours(native, table, &our_rows, &our_points));
        peer_times.push_back(benchload::peer(database, lower.c_str(), &peer_rows, &peer_points));
        shm_times.push_back(ours(shared, table, &shm_rows, &shm_points));
      }
      const double a = benchcli::median(our_times), b = benchcli::median(peer_times),
                   m = benchcli::median(shm_times);
      if (our_rows != peer_rows || our_points != peer_points || shm_rows != peer_rows)
        std::fprintf(stderr, "%s: rows %lld/%lld/%lld points %lld/%lld differ\n", label, our_rows, shm_rows, peer_rows,
                     our_points, peer_points);
      std::printf("%s_rows: %lld\n%s_server_socket_seconds: %.3f\n%s_server_shm_seconds: %.3f\n"
                  "%s_libpq_seconds: %.3f\n%s_ratio: %.3f\n%s_shm_ratio: %.3f\n",
                  label, our_rows, label, a, label, m, label, b, label, b / a, label, b / m);
      if (std::string(label) == "points") point_ratio = b / a;
    }
  }
  std::printf("ratio: %.3f\n", point_ratio);
  return 0;
}
