// Small windows through a server process: a client of the wire with one stream whose layer
// query is set up once sends per window the spatial constraint (SetSpatialConstraints), the
// execution (ExecuteSpatialQuery) and the row buffers (NextBuffer until the last), reading each
// row's shape and feature id (each window's ids compared with the peer's), over the native
// socket kind; against the peer's (PostGIS, when installed; else the benchmark says so and
// exits 0) prepared "geom && ST_MakeEnvelope(...)"
// query through libpq on the same shapes in the same run, and the server library's own layer
// stream windows (as bench_layer_window runs them) beside. Windows of 0.01% and 1% of the area
// over points and 20-vertex polygons; ratios are the peer's time over ours (above 1: we are
// faster); where a server window's time goes is printed per step as the client sees it, with
// the server process's own CPU per window beside; the last line is the 0.01% point windows
// through the server.
// Each way of ours is timed against the peer on a connection of the same history: a backend
// pays a page fault the first time it touches each page of the shared buffer pool, so one
// that has run many queries (or loaded the data) answers up to twice as fast as a fresh one
// (measured here). The server's connection and the peer's first one run the server rounds;
// the library's and the peer's second one the library's.
//   GVB_BENCH_WINDOW_SHAPES  shapes of each kind (default 1000000)
//   GVB_BENCH_WINDOW_KEEP    when set, the benchmark's database stays, for queries by hand
//   GVB_BENCH_WINDOW_PROFILE seconds: after the warm-up, the server's 0.01% point windows alone
//                            run for that long, then the peer's alone, the process ids printed
//                            first, for a profiler to attach; then the benchmark goes on
#include <libpq-fe.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "bench_compare.h"
#include "bench_cli_common.h"
#include "bench_layer_common.h"
#include "bench_server_common.h"
#include "bench_window_common.h"
#include "gm/gm81.h"
#include "system/ch_records.h"
#include "system/strm_buf.h"

namespace {

using Clock = std::chrono::steady_clock;
using benchcli::env;
using benchcli::seconds_since;
using benchpeer::ok;
using namespace benchserver;
using namespace benchwindow;

constexpr int16_t kSearchOrderAnalysed = 2;

// The CPU seconds (user and system) a process has used, from its /proc entry; 0 when unknown.
double process_cpu_seconds(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t name_end = text.rfind(')');
  if (name_end == std::string::npos) return 0;
  std::istringstream fields(text.substr(name_end + 1));
  std::string skipped;
  for (int field = 3; field <= 13; ++field) fields >> skipped;  // state .. cmajflt
  long long user = 0, system = 0;
  fields >> user >> system;
  return static_cast<double>(user + system) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// One stream of a server process and its layer query; per window the constraint, the
// execution and every buffer, each step's time as the client sees it summed.
class ServerWindows {
 public:
  double constraint_seconds = 0, execute_seconds = 0, fetch_seconds = 0;
  // The three requests of a window in one write, their answers read after it (the fewest
  // exchanges the protocol allows); else each answer is awaited as a client call awaits it.
  bool pipelined = false;

  ServerWindows(Server& server, const std::string& table) : server_(server), ch_(server.channel) {
    stream_ = create_stream(server);
    qualified_ = "GVB." + table;
    query_shapes(server, stream_, qualified_.c_str(), &count_, &columns_, &reference_);
    SB_init(SB_READING, 0, kMaxBufSize, 0, SB_NATIVE, &buffer_);
    row_.column_count = count_;
    row_.columns = columns_;
    GVS_allocate_row_pointers(&row_, 0);
  }
  ~ServerWindows() {
    command(CH_CMD_DeleteStream);
    CH_flush(ch_);
    server_.status();
    GVS_free_row_pointers(&row_);
    SB_free(buffer_);
    std::free(columns_);
    GmCoordRefFree(reference_);
  }

  long long query(const Window& w, benchcmp::Answer* answer = nullptr) {
    auto start = Clock::now();
    GVS_SEARCH_FILTER filter{};
    std::snprintf(filter.table, sizeof filter.table, "%s", qualified_.c_str());
    std::snprintf(filter.column, sizeof filter.column, "SHAPE");
    filter.filter_type = GV_SHAPE_FILTER;
    filter.method = SM_ENVP;
    filter.truth = 1;
    GmShapeCreate(nullptr, &filter.shape);
    GmsShapeAllocate(filter.shape, 5, 0, 0);
    GmPoint ring[5] = {{w.x0, w.y0}, {w.x0, w.y1}, {w.x1, w.y1}, {w.x1, w.y0}, {w.x0, w.y0}};
    std::memcpy(filter.shape->pts, ring, sizeof ring);
    filter.shape->numofpts = 5;
    filter.shape->entity = GM_AREA;
    GmsShapeSetActive(filter.shape);
    GmCoordRefCreate(&filter.shape->coordref);
    GmCoordRefDuplicate(reference_, filter.shape->coordref);
    command(CH_CMD_SetSpatialConstraints);
    CH_write_short(ch_, kSearchOrderAnalysed);
    CH_write_long(ch_, 0);
    CH_write_filter_array(ch_, 1, &filter);
    GmShapeFree(filter.shape);
    if (!pipelined) {
      CH_flush(ch_);
      statuses(1);
      constraint_seconds += step(start);
    }
    command(CH_CMD_ExecuteSpatialQuery);
    if (!pipelined) {
      CH_flush(ch_);
      statuses(1);
      execute_seconds += step(start);
    }
    long long rows = 0;
    for (bool last = false, first = true; !last; first = false) {
      command(CH_CMD_NextBuffer);
      CH_flush(ch_);
      if (pipelined && first) statuses(2);
      if (int rc = SB_receive_buffer(ch_, buffer_); rc != 0) fail("next buffer", rc);
      for (int left = buffer_->row_count; left > 0; --left) {
        if (SB_get_row(buffer_, &row_) != 0) fail("row", -1);
        const int32_t id = static_cast<GmShape*>(row_.values[0])->fid;  // read as the peer's id is
        add_row(answer, w, id);
        ++rows;
      }
      last = buffer_->last;
    }
    if (!pipelined) fetch_seconds += step(start);
    return rows;
  }

 private:
  void statuses(int count) {
    for (int i = 0; i < count; ++i)
      if (int32_t rc = server_.status(); rc != 0) fail("constraint or execution", rc);
  }
  void command(int32_t code) {
    CH_write_command(ch_, code);
    CH_write_long(ch_, stream_);
  }
  // The seconds since the mark, which moves on to now.
  static double step(Clock::time_point& mark) {
    const double seconds = seconds_since(mark);
    mark = Clock::now();
    return seconds;
  }

  Server& server_;
  chanlsys* ch_;
  int32_t stream_ = 0;
  std::string qualified_;
  int16_t count_ = 0;
  column_def* columns_ = nullptr;
  GmCoordRef* reference_ = nullptr;  // the layer's: the filters' shapes are on it
  strm_buf* buffer_ = nullptr;
  stream_row row_{};
};

// The server's windows alone, then the peer's alone, each for GVB_BENCH_WINDOW_PROFILE seconds
// (none when unset), the processes to attach to and the windows each ran printed.
template <class Ours, class Peer>
void profile_rounds(Server& server, PGconn* peer_connection, const std::vector<Window>& ws, Ours ours, Peer peer) {
  const double seconds = std::atof(env("GVB_BENCH_WINDOW_PROFILE").c_str());
  if (seconds <= 0) return;
  PGconn* pg = benchcli::pg_connect_to(std::getenv("GVB_DATABASE"));
  const std::string backends = benchpeer::scalar(
      pg, "SELECT string_agg(pid::text, ' ') FROM pg_stat_activity WHERE datname = current_database() AND pid <> "
          "pg_backend_pid() AND backend_type = 'client backend'");
  PQfinish(pg);
  std::printf("profile: server %d, peer's backend %d, backends of the database %s\n", server.pid,
              PQbackendPID(peer_connection), backends.c_str());
  std::fflush(stdout);
  auto rounds = [&](const char* who, auto query) {
    long long windows = 0;
    for (auto start = Clock::now(); seconds_since(start) < seconds; ++windows)
      query(ws[static_cast<size_t>(windows) % ws.size()]);
    std::printf("profile_windows_%s: %lld\n", who, windows);
    std::fflush(stdout);
  };
  rounds("server", ours);
  rounds("peer", peer);
}

}  // namespace

int main() {
  benchcmp::Verdict verdict("bench_server_window");
  benchcli::require_cluster("bench_server_window");
  const int count =
      env("GVB_BENCH_WINDOW_SHAPES").empty() ? 1000000 : std::atoi(env("GVB_BENCH_WINDOW_SHAPES").c_str());
  PGconn* admin = benchcli::pg_connect_to("postgres");
  if (benchpeer::scalar(admin, "SELECT count(*) FROM pg_available_extensions WHERE name = 'postgis'") != "1") {
    std::printf("bench_server_window: skipped: the peer (Debian package postgresql-15-postgis-3) is not installed\n");
    PQfinish(admin);
    return 0;
  }
  const std::string database = "bench_swindow_" + std::to_string(getpid());
  std::string database_upper = database;
  for (char& c : database_upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string home = make_home("bench_swindow");
  setenv("GVB_DATABASE", database.c_str(), 1);
  ok(admin, "CREATE DATABASE " + database);
  PGconn* pg = benchcli::pg_connect_to(database);
  ok(pg, "SET client_min_messages = warning; SET maintenance_work_mem = '256MB'");
  benchpeer::create_peer_extension(pg);  // the peer lives in the benchmark's database only
  ok(pg, "CREATE SCHEMA IF NOT EXISTS gvb");
  std::printf("shapes: %d points and %d polygons of 20 vertices in a %d square\n", count, count, benchpeer::kSpace);
  // Our layers are registered on empty tables, then loaded.
  ok(pg, "CREATE TABLE gvb.ours_points (shape db2gse.st_point, gv_row_id INTEGER);"
         "CREATE TABLE gvb.ours_polygons (shape db2gse.st_polygon, gv_row_id INTEGER)");
  DB_INSTANCE* instance = open_catalogue_instance(database);
  make_catalogue(instance, database_upper, {{"OURS_POINTS", 2}, {"OURS_POLYGONS", 16}});
  ok(pg, registrations_sql(database_upper, {"OURS_POINTS", "OURS_POLYGONS"}));
  auto t = Clock::now();
  load(pg, "points", count, false, 11);
  load(pg, "polygons", count, true, 12);
  ok(pg, "VACUUM ANALYZE");
  std::printf("load_seconds: %.1f\n", seconds_since(t));
  const std::string instance_name = "bench_sw_" + std::to_string(getpid());
  SM_HANDLE* segment = make_segment(instance, instance_name);
  // The server library's own windows run on an instance of their own, as bench_layer_window's.
  DB_INSTANCE* library_instance = benchlayer::open_instance(database, benchlayer::layer_config());
  PGconn* peer_connection = benchcli::pg_connect_to(database);
  PGconn* peer_beside_connection = benchcli::pg_connect_to(database);

  double point_small_ratio = 0;
  struct Size {
    const char* name;
    double fraction;
    int queries;
  };
  {
    Server native(instance_name, database, home, TENDR_OWN_SOCKET_REPORTED);
    for (const char* kind : {"points", "polygons"}) {
      const std::string table = std::string("OURS_") + (std::string(kind) == "points" ? "POINTS" : "POLYGONS");
      ServerWindows server(native, table);
      OurWindows library(library_instance, table);
      PeerWindows peer(peer_connection, kind), peer_beside(peer_beside_connection, kind);
      auto through_server = [&](const Window& w, benchcmp::Answer* a = nullptr) { return server.query(w, a); };
      auto through_library = [&](const Window& w, benchcmp::Answer* a = nullptr) { return library.query(w, a); };
      auto through_peer = [&](const Window& w, benchcmp::Answer* a = nullptr) { return peer.query(w, a); };
      auto through_peer_beside = [&](const Window& w, benchcmp::Answer* a = nullptr) {
        return peer_beside.query(w, a);
      };
      for (const Size& size : {Size{"0.01pct", 0.0001, 2000}, Size{"1pct", 0.01, 60}}) {
        const auto ws = windows(size.fraction, size.queries, 99);
        for (int i = 0; i < size.queries / 10; ++i) {  // warm-up
          through_server(ws[static_cast<size_t>(i)]);
          through_library(ws[static_cast<size_t>(i)]);
          through_peer(ws[static_cast<size_t>(i)]);
          through_peer_beside(ws[static_cast<size_t>(i)]);
        }
        if (std::string(kind) == "points" && std::string(size.name) == "0.01pct")
          profile_rounds(native, peer_connection, ws, through_server, through_peer);
        server.constraint_seconds = server.execute_seconds = server.fetch_seconds = 0;
        library.constraint_seconds = library.execute_seconds = library.first_row_seconds = library.rows_seconds = 0;
        Run server_run, pipelined_run, library_run, peer_run, peer_pipelined, peer_beside_run;
        const double server_cpu_before = process_cpu_seconds(native.pid);
        alternate(ws, through_server, through_peer, &server_run, &peer_run);
        const double server_cpu = process_cpu_seconds(native.pid) - server_cpu_before;
        server.pipelined = true;
        alternate(ws, through_server, through_peer, &pipelined_run, &peer_pipelined);
        server.pipelined = false;
        alternate(ws, through_library, through_peer_beside, &library_run, &peer_beside_run);
        // Each way's feature ids of every window against the peer's.
        const std::string what = std::string(kind) + " " + size.name + " windows' rows ";
        const benchcmp::Answer expected = benchcmp::reference(peer_run.answer);
        verdict.compare(what + "through the server", server_run.answer, expected);
        verdict.compare(what + "through the server, pipelined", pipelined_run.answer, expected);
        verdict.compare(what + "through the library", library_run.answer, expected);
        const double n = size.queries, ratio = peer_run.seconds / server_run.seconds;
        std::printf("rows_per_query_%s_%s: %.1f\n", kind, size.name, server_run.rows / n);
        std::printf("us_per_query_%s_%s_server: %.1f (constraint %.1f, execute %.1f, buffers %.1f)\n", kind, size.name,
                    1e6 * server_run.seconds / n, 1e6 * server.constraint_seconds / n,
                    1e6 * server.execute_seconds / n, 1e6 * server.fetch_seconds / n);
        // The server process's own CPU per window (its clock ticks: about 2% for 2000 windows).
        std::printf("server_cpu_us_per_query_%s_%s: %.1f\n", kind, size.name, 1e6 * server_cpu / n);
        std::printf("us_per_query_%s_%s_server_pipelined: %.1f\n", kind, size.name, 1e6 * pipelined_run.seconds / n);
        std::printf("us_per_query_%s_%s_library: %.1f (constraint %.1f, execute %.1f, first row %.1f, other rows %.1f)\n",
                    kind, size.name, 1e6 * library_run.seconds / n, 1e6 * library.constraint_seconds / n,
                    1e6 * library.execute_seconds / n, 1e6 * library.first_row_seconds / n,
                    1e6 * library.rows_seconds / n);
        std::printf("us_per_query_%s_%s_peer: %.1f\nus_per_query_%s_%s_peer_beside_library: %.1f\n", kind, size.name,
                    1e6 * peer_run.seconds / n, kind, size.name, 1e6 * peer_beside_run.seconds / n);
        std::printf("library_ratio_%s_%s: %.3f\npipelined_ratio_%s_%s: %.3f\nratio_%s_%s: %.3f\n", kind, size.name,
                    peer_beside_run.seconds / library_run.seconds, kind, size.name,
                    peer_pipelined.seconds / pipelined_run.seconds, kind, size.name, ratio);
        if (std::string(kind) == "points" && std::string(size.name) == "0.01pct") point_small_ratio = ratio;
      }
    }
  }
  DB_instance_close(library_instance);
  PQfinish(peer_connection);
  PQfinish(peer_beside_connection);
  PQfinish(pg);
  const bool keep = !env("GVB_BENCH_WINDOW_KEEP").empty();
  if (keep) std::printf("kept_database: %s\n", database.c_str());
  end_instance(segment, instance, admin, database, home, !keep);
  if (const int status = verdict.finish()) return status;
  std::printf("ratio: %.3f\n", point_small_ratio);
  return 0;
}
