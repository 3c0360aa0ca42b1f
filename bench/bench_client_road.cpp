// The road through the client API: an instance made for the benchmark on the private cluster,
// hubctl started on it, and the client library connected through the listener over loopback
// TCP and directly (the server on a thread of this process), both printed; windows also over the
// listener's shared memory. (a) A layer of
// random points fetched whole, each row's shape bound and decoded, against the same rows read
// with libpq alone in binary single-row mode and decoded into the shape's point arrays. (c)
// Envelope windows of 0.01% and 1% of the space through a stream's spatial filter, against
// PostGIS's prepared "geom && ST_MakeEnvelope" query on the same points (when the Debian package
// postgresql-15-postgis-3 is installed), window by window in turn with the peer's, the
// client's time of each step, its requests (TCP segments sent) and the direct server's
// database round trips per window printed beside; rates from each road's median window. The fetch
// in turns (GVB_BENCH_TURNS, default 3, after one turn of each not counted) whose order turns,
// medians compared; the last line is the fetch's ratio over TCP (libpq's time over ours: above
// 1, we are faster). The peer works on a connection of its own made beside ours and kept, as
// ours are. Every answer is compared with the peer's (the fetch's rows, ids and points, each
// window's ids, the inserted rows' count and coordinate sums) and a mismatch fails the run. (b) The same
// number of points inserted into an empty point layer through a buffered stream (a name and the
// shape bound, the shape made from its coordinates per row, the rows flushed), against binary
// COPY of the same points into a PostGIS table (both tables with their spatial index).
//   GVB_BENCH_ROAD_POINTS   points (default 1000000)
//   GVB_BENCH_ROAD_NO_INSERT  set: (b) not run (for work on the other parts)
//   GVB_BENCH_ROAD_WINDOWS  0.01% windows (default 2000; a fifth as many 1% windows)
#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_cli_common.h"
#include "bench_compare.h"
#include "bench_instance_catalogue.h"
#include "bench_layer_load.h"
#include "bench_listener_home.h"
#include "bench_peer_shapes.h"
#include "gm/gm81.h"
#include "svrsys/catalog/catalog_hooks.h"
#include "svrsys/db_checks.h"
#include "svrsys/db_instance.h"
#include "svrsys/db_procs.h"
#include "svrsys/db_systables.h"
#include "svrsys/layer/layer_catalog_rows.h"
#include "system/strm_buf.h"
#include "system/gvs_filter.h"
#include "system/gvb_query_records.h"
#include "include/gvb81.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using benchcli::env;
using benchload::ok;

void fail(const char* what, int status) {
  std::fprintf(stderr, "bench_client_road: %s: %d\n", what, status);
  std::exit(1);
}

struct Road {
  const char* name;
  GV_CONNECTION* c = nullptr;
  GV_STREAM* s = nullptr;
  GV_COORDREF* plane = nullptr;
  GV_SHAPE* shape = nullptr;
  int socket = -1;  // the TCP road's socket, for its segment count
};

void check(int rc, const char* what) {
  if (rc != 0) fail(what, rc);
}

int define_query(GV_STREAM* s) {
  const char* columns[] = {"SHAPE", "GV_ROW_ID"};
  char table[] = "GVB.PTS";
  char* tables[] = {table};
  GV_SQL_CONSTRUCT construct{1, tables, nullptr};
  return GV_stream_query(s, 2, columns, &construct);
}

// A fetched row as both sides' answers hold it: the id and the first point.
void add_row(benchcmp::Answer* a, int32_t id, const GmShape* shape) {
  const GmPoint p = shape->numofpts > 0 ? shape->pts[0] : GmPoint{0, 0};
  a->add({static_cast<uint64_t>(id), static_cast<uint64_t>(p.x), static_cast<uint64_t>(p.y)});
}

// Fetches every row of a defined and filtered query, its shape and id bound; rows, points and
// the rows' answer.
double fetch_all(Road& r, long long* rows, long long* points, benchcmp::Answer* answer) {
  int32_t id = 0;
  int16_t shape_ind = 0, id_ind = 0;
  check(GV_stream_bind_output_column(r.s, 1, r.shape, &shape_ind), "bind shape");
  check(GV_stream_bind_output_column(r.s, 2, &id, &id_ind), "bind id");
  check(GV_stream_execute(r.s), "execute");
  int rc = 0;
  while ((rc = GV_stream_fetch(r.s)) == 0) {
    ++*rows;
    *points += r.shape->numofpts;
    add_row(answer, id, r.shape);
  }
  if (rc != -4) fail("fetch", rc);
  return 0;
}

double whole_layer(Road& r, long long* rows, long long* points, benchcmp::Answer* answer) {
  *rows = *points = 0;
  *answer = {};
  const auto start = Clock::now();
  check(define_query(r.s), "query");
  fetch_all(r, rows, points, answer);
  const double seconds = benchcli::seconds_since(start);
  check(GV_stream_close(r.s, 1), "close");
  return seconds;
}

// The client's time of each step of a window, summed over windows (seconds).
struct Steps {
  double query = 0, constraints = 0, execute = 0, first_fetch = 0, other_fetches = 0, close = 0;
  long long windows = 0, rows = 0, segments = 0, round_trips = 0;
  std::vector<double> each;  // the seconds of each window
  double total() const { return query + constraints + execute + first_fetch + other_fetches + close; }
};

// Data segments this process sent on its TCP connection to the listener's port: one per
// request the client flushed (the requests of a window are small).
long long segments_sent(int fd) {
  if (fd < 0) return 0;
  tcp_info info{};
  socklen_t length = sizeof info;
  if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return 0;
  return info.tcpi_data_segs_out;
}

// The client's socket to the listener's port (the server process took it over there).
int listener_socket(int port) {
  for (int fd = 0; fd < 1024; ++fd) {
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    int type = 0;
    socklen_t type_length = sizeof type;
    if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &type_length) != 0 || type != SOCK_STREAM) continue;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0 || peer.sin_family != AF_INET) continue;
    if (ntohs(peer.sin_port) == port) return fd;
  }
  return -1;
}

// The database round trips of the direct connection's server (the server library loaded in
// this process); 0 when the library does not count them.
long (*direct_round_trips)() = nullptr;
long round_trips_now() { return direct_round_trips ? direct_round_trips() : 0; }

benchcmp::Answer window(Road& r, const benchpeer::Window& w, Steps& steps) {
  GV_ENVELOPE box{w.x0, w.y0, w.x1, w.y1};
  check(GV_shape_generate_rectangle(&box, r.shape), "rectangle");
  GV_SEARCH_FILTER f{};
  std::strcpy(f.table, "GVB.PTS");
  std::strcpy(f.column, "SHAPE");
  f.filter_type = GV_SHAPE_FILTER;
  f.shape = r.shape;
  f.method = SM_ENVP;
  f.truth = 1;
  const long long segments = segments_sent(r.socket);
  const long trips = round_trips_now();
  const auto started = Clock::now();
  auto t = started;
  auto lap = [&t](double& into) {
    const auto now = Clock::now();
    into += std::chrono::duration<double>(now - t).count();
    t = now;
  };
  check(define_query(r.s), "query");
  lap(steps.query);
  // Search order 2: the filters analysed into a search envelope, which the database answers from
  // the spatial index (order 1 skips the analysis: every row of the layer is tested).
  check(GV_stream_set_spatial_constraints(r.s, 2, 0, 1, &f), "filter");
  lap(steps.constraints);
  int32_t id = 0;
  int16_t shape_ind = 0, id_ind = 0;
  check(GV_stream_bind_output_column(r.s, 1, r.shape, &shape_ind), "bind shape");
  check(GV_stream_bind_output_column(r.s, 2, &id, &id_ind), "bind id");
  check(GV_stream_execute(r.s), "execute");
  lap(steps.execute);
  long long rows = 0;
  benchcmp::Answer answer;
  int rc = GV_stream_fetch(r.s);
  lap(steps.first_fetch);
  while (rc == 0) {
    ++rows;
    answer.add(static_cast<uint64_t>(id));
    rc = GV_stream_fetch(r.s);
  }
  if (rc != -4) fail("fetch", rc);
  lap(steps.other_fetches);
  check(GV_stream_close(r.s, 1), "close");
  lap(steps.close);
  steps.each.push_back(std::chrono::duration<double>(t - started).count());
  ++steps.windows;
  steps.rows += rows;
  steps.segments += segments_sent(r.socket) - segments;
  steps.round_trips += round_trips_now() - trips;
  return answer;
}

void print_steps(const char* size, const char* road, const Steps& s) {
  const double n = s.windows > 0 ? double(s.windows) : 1;
  std::printf("window_%s_%s_us: query %.0f, constraints %.0f, execute %.0f, first fetch %.0f, other fetches %.0f, "
              "close %.0f, total %.0f\n",
              size, road, 1e6 * s.query / n, 1e6 * s.constraints / n, 1e6 * s.execute / n, 1e6 * s.first_fetch / n,
              1e6 * s.other_fetches / n, 1e6 * s.close / n, 1e6 * s.total() / n);
}

// (b) Every point inserted through a new buffered stream of the road; the seconds it took.
double insert_all(Road& r, const std::vector<GV_POINT>& points) {
  const auto start = Clock::now();
  GV_STREAM* s = nullptr;
  check(GV_stream_create(r.c, &s), "insert stream");
  const char* columns[] = {"NAME", "SHAPE"};
  check(GV_stream_insert_table(s, "GVB.PTS_IN", 2, columns), "insert table");
  check(GV_stream_set_write_mode(s, GV_WRITE_BUFFERED), "write mode");
  char name[22];  // "n" and any index
  int16_t present = GV_INDICATOR_VALUE;
  check(GV_stream_bind_input_column(s, 1, name, &present), "bind name");
  check(GV_stream_bind_input_column(s, 2, r.shape, &present), "bind shape");
  for (size_t i = 0; i < points.size(); ++i) {
    std::snprintf(name, sizeof name, "n%zu", i);
    check(GV_shape_generate_point(1, &points[i], nullptr, nullptr, r.shape), "point");
    check(GV_stream_execute(s), "insert");
  }
  check(GV_stream_flush_buffered_writes(s), "flush");
  check(GV_stream_free(s), "free");
  return benchcli::seconds_since(start);
}

class PeerWindows {
 public:
  explicit PeerWindows(PGconn* pg) : pg_(pg) {
    PGresult* r = PQprepare(pg, "road_window",
                            "SELECT geom, id FROM gvb.peer_pts WHERE geom && ST_MakeEnvelope($1, $2, $3, $4)", 4, nullptr);
    if (PQresultStatus(r) != PGRES_COMMAND_OK) fail("peer window prepare", -1);
    PQclear(r);
  }
  // The window's ids.
  benchcmp::Answer query(const benchpeer::Window& w) {
    std::string s[4] = {std::to_string(w.x0), std::to_string(w.y0), std::to_string(w.x1), std::to_string(w.y1)};
    const char* values[4] = {s[0].c_str(), s[1].c_str(), s[2].c_str(), s[3].c_str()};
    PGresult* r = PQexecPrepared(pg_, "road_window", 4, values, nullptr, nullptr, 1);
    if (PQresultStatus(r) != PGRES_TUPLES_OK) fail("peer window", -1);
    benchcmp::Answer answer;
    for (int i = 0; i < PQntuples(r); ++i) {
      uint32_t id = 0;
      if (PQgetlength(r, i, 1) == 4) std::memcpy(&id, PQgetvalue(r, i, 1), 4);
      answer.add(static_cast<uint64_t>(static_cast<int32_t>(ntohl(id))));
    }
    PQclear(r);
    return answer;
  }

 private:
  PGconn* pg_;
};

}  // namespace

int main() {
  benchcli::require_cluster("bench_client_road");
  const int count = env("GVB_BENCH_ROAD_POINTS").empty() ? 1000000 : std::atoi(env("GVB_BENCH_ROAD_POINTS").c_str());
  const benchhome::ListenerHome h =
      benchhome::make_home("road", "CONNECTIONS 8\nMINBUFSIZE 131072\nMAXBUFSIZE 524288\nMINBUFOBJECTS 4000\n");
  const std::string& database = h.database;
  const std::string& database_upper = h.database_upper;
  const std::string& home = h.home;
  const int port = h.port;

  PGconn* admin = benchload::connect("postgres");
  const bool peer_gis = benchpeer::scalar(admin, "SELECT count(*) FROM pg_available_extensions WHERE name = 'postgis'") == "1";
  ok(admin, "CREATE DATABASE " + database);
  PGconn* pg = benchload::connect(database);
  ok(pg, "SET client_min_messages = warning; SET maintenance_work_mem = '256MB'; CREATE SCHEMA IF NOT EXISTS gvb");
  if (peer_gis) benchpeer::create_peer_extension(pg);
  ok(pg, "CREATE TABLE gvb.pts (name VARCHAR(20), shape db2gse.st_point, gv_row_id INTEGER)");
  ok(pg, "CREATE TABLE gvb.pts_in (name VARCHAR(20), shape db2gse.st_point, gv_row_id INTEGER); "
         "CREATE INDEX pts_in_ix ON gvb.pts_in USING gist (shape)");
  DB_INSTANCE* instance = benchinstance::open_catalogue_instance(database);
  benchinstance::make_catalogue(instance, database_upper, {{"PTS", 2}, {"PTS_IN", 2}});
  for (const auto& [id, table] : {std::pair{1, "PTS"}, std::pair{2, "PTS_IN"}})
    ok(pg, "INSERT INTO gvb.table_registry (registration_id, database_name, owner, table_name, rowid_column, "
           "object_flags, registration_date) VALUES (" + std::to_string(id) + ", '" + database_upper + "', 'GVB', '" +
               table + "', 'GV_ROW_ID', 7, 0)");
  auto t = Clock::now();
  benchload::load(pg, "pts", "st_point", "pointfromgvb", count, false);
  ok(pg, "CREATE INDEX pts_ix ON gvb.pts USING gist (shape)");
  if (peer_gis) {
    // The same points for the peer, from our own observers.
    ok(pg, "CREATE TABLE gvb.peer_pts AS SELECT gv_row_id AS id, ST_MakePoint(db2gse.xmin(shape), "
           "db2gse.ymin(shape)) AS geom FROM gvb.pts");
    ok(pg, "CREATE INDEX peer_pts_ix ON gvb.peer_pts USING gist (geom)");
  }
  ok(pg, "VACUUM ANALYZE");
  std::printf("points: %d\nload_seconds: %.1f\n", count, benchcli::seconds_since(t));
  DB_instance_close(instance);

  const pid_t listener = benchhome::start_listener(h, "bench_client_road");
  GV_ERROR error{};
  const std::string password = env("GVB_ADMIN_PASSWORD");
  Road tcp{"tcp"}, direct{"direct"}, shm{"shm"};
  check(GV_connection_create("127.0.0.1", ("port:" + std::to_string(port)).c_str(), database.c_str(), "gvb",
                             password.c_str(), &error, &tcp.c),
        "listener connection");
  // No server name: a client of this host, served by the listener over shared memory.
  check(GV_connection_create(nullptr, ("port:" + std::to_string(port)).c_str(), database.c_str(), "gvb",
                             password.c_str(), &error, &shm.c),
        "listener connection over shared memory");
  check(GV_connection_create(nullptr, ("gvb:db2:" + database).c_str(), nullptr, "gvb", password.c_str(), &error,
                             &direct.c),
        "direct connection");
  for (Road* r : {&tcp, &direct, &shm}) {
    check(GV_stream_create(r->c, &r->s), "stream");
    check(GV_coordref_create(&r->plane), "reference");
    check(GV_coordref_set_xy(r->plane, 0, 0, 1), "reference");
    check(GV_coordref_set_by_description(r->plane, "LOCAL_CS[\"plane\"]"), "reference");
    check(GV_shape_create(r->plane, &r->shape), "shape");
  }

  // The peer's connection, made beside ours and kept for its fetch and windows as ours are.
  PGconn* peer_pg = benchload::connect(database);
  benchcmp::Verdict verdict("bench_client_road");
  const int turns = benchcmp::turns(3);
  std::printf("turns: %d\n", turns);

  // (a) The whole layer: one turn of each side first, not counted (each connection reads the
  // table once), then the turns in alternating order; every turn's rows against the peer's.
  long long fetched_rows = 0;
  std::vector<benchcmp::Answer> fetch_answers[3];
  auto fetch_side = [&](int side) {
    long long rows = 0, points = 0;
    benchcmp::Answer answer;
    double seconds = 0;
    if (side == 2) {
      seconds = benchload::peer_on(peer_pg, "pts", &rows, &points,
                                   [&answer](int32_t id, const GmShape* shape) { add_row(&answer, id, shape); });
      answer = benchcmp::reference(answer);
    } else {
      seconds = whole_layer(side == 0 ? tcp : direct, &rows, &points, &answer);
    }
    fetched_rows = rows;
    fetch_answers[side].push_back(answer);
    return seconds;
  };
  const std::vector<std::function<double()>> fetch_sides = {[&] { return fetch_side(0); }, [&] { return fetch_side(1); },
                                                            [&] { return fetch_side(2); }};
  benchcmp::alternate(1, fetch_sides);
  const auto fetch_times = benchcmp::alternate(turns, fetch_sides);
  for (int side = 0; side < 2; ++side)
    for (size_t turn = 0; turn < fetch_answers[side].size(); ++turn)
      verdict.compare(std::string("fetch ") + (side == 0 ? "tcp" : "direct") + " turn " + std::to_string(turn),
                      fetch_answers[side][turn], fetch_answers[2][turn]);
  const double fetch_tcp = benchcmp::median(fetch_times[0]), fetch_direct = benchcmp::median(fetch_times[1]),
               fetch_peer = benchcmp::median(fetch_times[2]);
  std::printf("fetch_rows: %lld\nfetch_tcp_seconds: %.3f\nfetch_direct_seconds: %.3f\nfetch_libpq_seconds: %.3f\n"
              "fetch_direct_ratio: %.3f\n",
              fetched_rows, fetch_tcp, fetch_direct, fetch_peer, fetch_peer / fetch_direct);

  // (c) Windows: each of ours and the peer's interleaved window by window (the order of the
  // three turning), the steps timed; the first window of each road not counted (it prepares
  // what the others reuse).
  if (peer_gis) {
    PeerWindows peer(peer_pg);
    tcp.socket = listener_socket(port);
    if (void* server = dlopen((home + "/bin/libtendrdb281.so").c_str(), RTLD_LAZY | RTLD_NOLOAD))
      direct_round_trips = reinterpret_cast<long (*)()>(dlsym(server, "gvbcli_round_trips"));
    struct Size {
      const char* name;
      double fraction;
      int queries;
    };
    const int small = env("GVB_BENCH_ROAD_WINDOWS").empty() ? 2000 : std::atoi(env("GVB_BENCH_ROAD_WINDOWS").c_str());
    for (const Size& size : {Size{"0.01pct", 0.0001, small}, Size{"1pct", 0.01, small / 5 > 2 ? small / 5 : 2}}) {
      const auto ws = benchpeer::windows(size.fraction, size.queries + 1, 99);
      Steps warm;
      window(tcp, ws[0], warm);
      window(direct, ws[0], warm);
      window(shm, ws[0], warm);
      peer.query(ws[0]);
      Steps steps[3];
      std::vector<double> peer_each;
      long long their_rows = 0;
      static const char* const road_names[3] = {"tcp", "direct", "shm"};
      for (size_t i = 1; i < ws.size(); ++i) {
        benchcmp::Answer answers[4];
        for (size_t k = 0; k < 4; ++k) {
          const size_t way = benchcmp::side_at(static_cast<int>(i), k, 4);
          if (way == 3) {
            const auto start = Clock::now();
            answers[3] = peer.query(ws[i]);
            peer_each.push_back(benchcli::seconds_since(start));
          } else {
            answers[way] = window(way == 0 ? tcp : way == 1 ? direct : shm, ws[i], steps[way]);
          }
        }
        their_rows += answers[3].rows;
        for (size_t way = 0; way < 3; ++way)
          verdict.compare(std::string(size.name) + " window " + std::to_string(i) + " " + road_names[way], answers[way],
                          benchcmp::reference(answers[3]));
      }
      // Rates from the median window of each road: a window of another process's load weighs
      // no more than one.
      const double n = size.queries;
      const double tcp_qps = 1 / benchcmp::median(steps[0].each), direct_qps = 1 / benchcmp::median(steps[1].each),
                   gis_qps = 1 / benchcmp::median(peer_each);
      print_steps(size.name, "tcp", steps[0]);
      print_steps(size.name, "direct", steps[1]);
      print_steps(size.name, "shm", steps[2]);
      std::printf("window_%s_tcp_segments_sent_per_window: %.2f\nwindow_%s_direct_db_round_trips_per_window: %.2f\n",
                  size.name, steps[0].segments / n, size.name, steps[1].round_trips / n);
      std::printf("window_%s_rows_per_query: %.1f\nwindow_%s_qps_tcp: %.1f\nwindow_%s_qps_direct: %.1f\n"
                  "window_%s_qps_postgis: %.1f\nwindow_%s_ratio_tcp: %.3f\nwindow_%s_ratio_direct: %.3f\n",
                  size.name, their_rows / n, size.name, tcp_qps, size.name, direct_qps, size.name, gis_qps, size.name,
                  tcp_qps / gis_qps, size.name, direct_qps / gis_qps);
      const double shm_qps = 1 / benchcmp::median(steps[2].each);
      std::printf("window_%s_qps_shm: %.1f\nwindow_%s_ratio_shm: %.3f\n", size.name, shm_qps, size.name,
                  shm_qps / gis_qps);
      std::fflush(stdout);
    }
  } else {
    std::printf("windows: skipped: the peer (Debian package postgresql-15-postgis-3) is not installed\n");
  }

  // (b) Inserts through a buffered stream against binary COPY into the peer's table.
  if (env("GVB_BENCH_ROAD_NO_INSERT").empty()) {
    std::vector<GV_POINT> points;
    std::vector<std::vector<GmPoint>> peer_points;
    std::mt19937 random(4711);
    std::uniform_int_distribution<int32_t> at(0, benchpeer::kSpace - 1);
    for (int i = 0; i < count; ++i) {
      const GmPoint p{at(random), at(random)};
      points.push_back({static_cast<double>(p.x), static_cast<double>(p.y)});
      peer_points.push_back({p});
    }
    std::string data;
    if (peer_gis) {
      data = benchpeer::copy_data(peer_points);
      ok(pg, "CREATE TABLE gvb.peer_in (name VARCHAR(20), geom geometry, id INTEGER); "
             "CREATE INDEX peer_in_ix ON gvb.peer_in USING gist (geom)");
    }
    // The rows each way stored: their count and the sums of their coordinates.
    auto stored = [&](const std::string& query) {
      PGresult* r = benchpeer::exec(pg, query);
      benchcmp::Answer a;
      if (PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) == 1) {
        a.rows = std::atoll(PQgetvalue(r, 0, 0));
        a.add({std::hash<std::string>{}(PQgetvalue(r, 0, 1)), std::hash<std::string>{}(PQgetvalue(r, 0, 2))});
      } else {
        verdict.failure("the stored rows' count", -1);
      }
      PQclear(r);
      return a;
    };
    benchcmp::Answer expected;
    expected.rows = count;
    {
      long long sx = 0, sy = 0;
      for (const GV_POINT& p : points) sx += static_cast<long long>(p.x), sy += static_cast<long long>(p.y);
      expected.add({std::hash<std::string>{}(std::to_string(sx)), std::hash<std::string>{}(std::to_string(sy))});
    }
    std::vector<std::function<double()>> insert_sides;
    for (int k = 0; k < 2; ++k)
      insert_sides.push_back([&, k] {
        ok(pg, "TRUNCATE gvb.pts_in");
        const double seconds = insert_all(k == 0 ? tcp : direct, points);
        verdict.compare(std::string("inserted rows ") + (k == 0 ? "tcp" : "direct"),
                        stored("SELECT count(*), sum(db2gse.xmin(shape))::bigint, sum(db2gse.ymin(shape))::bigint "
                               "FROM gvb.pts_in"),
                        expected);
        return seconds;
      });
    if (peer_gis)
      insert_sides.push_back([&] {
        ok(pg, "TRUNCATE gvb.peer_in");
        const double seconds = benchpeer::copy_in(pg, "gvb.peer_in", data);
        verdict.compare("the peer's copied rows", expected,
                        benchcmp::reference(stored("SELECT count(*), sum(ST_X(geom))::bigint, sum(ST_Y(geom))::bigint "
                                                   "FROM gvb.peer_in")));
        return seconds;
      });
    const auto insert_times = benchcmp::alternate(turns, insert_sides);
    const std::vector<double> ours[2] = {insert_times[0], insert_times[1]};
    const std::vector<double> copies = peer_gis ? insert_times[2] : std::vector<double>{};
    const double insert_tcp = benchcli::median(ours[0]), insert_direct = benchcli::median(ours[1]);
    std::printf("insert_rows: %d\ninsert_tcp_seconds: %.3f\ninsert_direct_seconds: %.3f\n", count, insert_tcp,
                insert_direct);
    if (peer_gis) {
      const double copy = benchcli::median(copies);
      std::printf("insert_copy_seconds: %.3f\ninsert_ratio_tcp: %.3f\ninsert_ratio_direct: %.3f\n", copy,
                  copy / insert_tcp, copy / insert_direct);
    } else {
      std::printf("insert: peer skipped: the Debian package postgresql-15-postgis-3 is not installed\n");
    }
  }

  for (Road* r : {&tcp, &direct, &shm}) {
    GV_shape_free(r->shape);
    GV_coordref_free(r->plane);
    GV_stream_free(r->s);
    GV_connection_free(r->c);
  }
  benchhome::stop_listener(listener);
  PQfinish(peer_pg);
  PQfinish(pg);
  ok(admin, "DROP DATABASE " + database + " WITH (FORCE)");
  PQfinish(admin);
  std::filesystem::remove_all(home);
  if (const int status = verdict.finish()) return status;
  std::printf("ratio: %.3f\n", fetch_peer / fetch_tcp);
  return 0;
}
