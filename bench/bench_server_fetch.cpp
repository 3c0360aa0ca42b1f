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
#include "bench_instance_catalogue.h"
#include "bench_layer_load.h"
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

constexpr int32_t kMinBufSize = 131072, kMaxBufSize = 524288, kMinBufObjects = 4000;

void fail(const char* what, int status) {
  std::fprintf(stderr, "%s: %d\n", what, status);
  std::exit(1);
}

// A server process of the kind, started and answered as the listener does; its client channel.
struct Server {
  int pid = -1, answer = -1, block = -1, socket = -1;
  chanlsys* channel = nullptr;
  Server(const std::string& instance_name, const std::string& database, const std::string& home, int32_t kind) {
    char shm_name[SHM_NAME_SIZE] = SHM_NO_CHANNEL_NAME;
    shm_transport* transport = nullptr;
    if (kind == TENDR_SHARED_MEMORY) {
      SHM_make_channel_name(shm_name, sizeof shm_name);
      if (SHM_client_init(&transport, shm_name) != 0) fail("shared memory channel", -1);
    }
    pid = SubPrograms_StartProgram(0, 0, GVB_TENDR_PROGRAM, &answer, &block, 0, instance_name.c_str(), "localhost",
                                   database.c_str(), "gvb", shm_name, nullptr);
    if (pid <= 0) fail("server start", pid);
    const std::string password = env("GVB_ADMIN_PASSWORD");
    // The start-up block's 29 items.
    bool written = LO_write_string(block, password.c_str()) == 0 && LO_write_long(block, kind) == 0;
    for (int32_t v : {static_cast<int32_t>(CH_SOCKET), kMinBufSize, kMaxBufSize, kMinBufObjects, 30})
      written = written && LO_write_long(block, v) == 0;
    for (const char* text : {home.c_str(), "UNUSED", "/tmp"}) written = written && LO_write_string(block, text) == 0;
    for (int32_t v : {1234567, 65536, 102400, 1000, 512, 50, 25, 7, 4000, 50000, 65536, 100, 550000,
                      static_cast<int32_t>(getpid()), 0})
      written = written && LO_write_long(block, v) == 0;
    written = written && LO_write_string(block, "gvb") == 0 && LO_write_short(block, 1) == 0 &&
              LO_write_short(block, 0) == 0 && LO_write_long(block, -302) == 0;
    int32_t status = 1, port = 0, zero = 0, server_pid = 0;
    char user[64];
    if (!written || LO_read_long(answer, &status) != 0 || status != 0) fail("server answer", status);
    if (LO_read_long(answer, &port) != 0 || LO_read_long(answer, &zero) != 0 || LO_read_long(answer, &server_pid) != 0 ||
        LO_read_string(answer, user, sizeof user) != 0)
      fail("server answer", -1);
    if (kind == TENDR_SHARED_MEMORY) {
      channel = CH_create(CH_SHARED_MEMORY, 0, nullptr);
      if (CH_reset_shared_chanl_io(transport, channel, server_pid) != 0) fail("shared memory attach", -1);
    } else {
      socket = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(static_cast<uint16_t>(port));
      to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (connect(socket, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) fail("connect", errno);
      channel = CH_create(CH_SOCKET, 0, &socket);
    }
    RELEASE release{};
    int32_t blob = 0, pool = 0;
    if (CH_read_release(channel, &release) != 0 || CH_read_long(channel, &blob) != 0 || CH_read_long(channel, &pool) != 0)
      fail("first exchange", -1);
  }
  ~Server() {
    CH_write_command(channel, CH_CMD_Shutdown);
    CH_flush(channel);
    CH_destroy(channel);
    if (socket >= 0) close(socket);
    close(answer);
    close(block);
  }
  int32_t status() {
    int32_t value = 1;
    return CH_read_long(channel, &value) == 0 ? value : 1;
  }
};

// Ours: one stream; per turn the layer query, its execution and every buffer, each row's shape
// decoded.
double ours(Server& server, const char* table, long long* rows, long long* points) {
  chanlsys* ch = server.channel;
  CH_write_command(ch, CH_CMD_CreateStream);
  CH_flush(ch);
  int32_t stream = 0, word = 0;
  if (CH_read_long(ch, &stream) != 0 || stream <= 0) fail("create stream", stream);
  for (int i = 0; i < 4; ++i) CH_read_long(ch, &word);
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
  const std::string database = "bench_server_" + std::to_string(getpid());
  std::string database_upper = database;
  for (char& c : database_upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  char home_pattern[] = "/tmp/bench_server_home_XXXXXX";
  const std::string home = mkdtemp(home_pattern);
  setenv("GVBHOME", home.c_str(), 1);
  std::filesystem::create_directories(home + "/etc");
  std::filesystem::create_directories(home + "/lib");
  std::ofstream(home + "/etc/hubctl.defs") << "";
  std::ofstream(home + "/lib/gvbsrvsp.bnd") << "GVB BIND FILE 1\npackage gvbsrvsp\n";
  setenv("GVB_DATABASE", database.c_str(), 1);

  PGconn* admin = benchload::connect("postgres");
  ok(admin, "CREATE DATABASE " + database);
  PGconn* pg = benchload::connect(database);
  ok(pg, "CREATE SCHEMA IF NOT EXISTS gvb");
  ok(pg, "CREATE TABLE gvb.pts (name VARCHAR(20), shape db2gse.st_point, gv_row_id INTEGER);"
         "CREATE TABLE gvb.polys (name VARCHAR(20), shape db2gse.st_polygon, gv_row_id INTEGER)");
  db_catalog_install_hooks();
  DB_INSTANCE_CONFIG config{};
  config.layer_cache_size = 4;
  DB_INSTANCE* instance = nullptr;
  if (int rc = DB_instance_open(database.c_str(), env("GVB_ADMIN_USER").c_str(), env("GVB_ADMIN_PASSWORD").c_str(),
                                &config, &instance))
    fail("instance open", rc);
  benchinstance::make_catalogue(instance, database_upper, {{"PTS", 2}, {"POLYS", 16}});
  ok(pg, "INSERT INTO gvb.table_registry (registration_id, database_name, owner, table_name, rowid_column, "
         "object_flags, registration_date) VALUES (1, '" + database_upper + "', 'GVB', 'PTS', 'GV_ROW_ID', 7, 0), "
         "(2, '" + database_upper + "', 'GVB', 'POLYS', 'GV_ROW_ID', 7, 0)");
  auto t = Clock::now();
  benchload::load(pg, "pts", "st_point", "pointfromgvb", point_count, false);
  benchload::load(pg, "polys", "st_polygon", "polyfromgvb", polygon_count, true);
  ok(pg, "VACUUM ANALYZE gvb.pts");
  ok(pg, "VACUUM ANALYZE gvb.polys");
  std::printf("load_seconds: %.2f\n", benchcli::seconds_since(t));
  PQfinish(pg);

  // The instance's shared memory, made and seeded as the listener makes it.
  const std::string instance_name = "bench_" + std::to_string(getpid());
  CODEPAGE_RECORD codepage{};
  CODEPAGE_get(&codepage, 1);
  SM_HANDLE* segment = nullptr;
  if (int rc = SM_master_create(instance, instance_name.c_str(), "/tmp", 8, 100, 100, 100, 50, 50, 10, 100, &codepage,
                                &segment))
    fail("segment", rc);
  for (auto seed : {registry_init, layer_ids_init, metadata_ids_init, rascol_ids_init, version_ids_init, locator_ids_init})
    if (int rc = seed(segment, instance)) fail("seed", rc);
  SubPrograms_Initialize(0, "", nullptr);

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
  SubPrograms_End();
  SM_master_destroy(segment);
  DB_instance_close(instance);
  ok(admin, "DROP DATABASE " + database + " WITH (FORCE)");
  PQfinish(admin);
  std::filesystem::remove_all(home);
  std::printf("ratio: %.3f\n", point_ratio);
  return 0;
}
