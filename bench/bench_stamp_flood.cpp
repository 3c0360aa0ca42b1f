// A flood beside another user's windows: an instance made for the benchmark on the private
// cluster, hubctl started on it, a point layer of GVB_BENCH_FLOOD_POINTS random points (default
// 200,000). One client of the client library over the listener's loopback TCP makes 1-degree
// windows (query, spatial filter, execute, every row fetched, close); one libpq connection makes
// the peer's prepared `&&` envelope query on the same points in PostGIS (when installed; else a
// prepared query of the same rows by id range). Each side runs GVB_BENCH_FLOOD_SECONDS seconds a
// phase (default 1), quiet and beside the flood in turn, in GVB_BENCH_FLOOD_ROUNDS rounds
// (default 15), the sides' order alternating: short phases many times over, so that the load of
// a shared machine, which drifts, falls on both. The flood: a session that sends 1,000
// notifications a statement on the channel the servers once hinted on (no session of the system
// listens), as fast as it can, for the whole flooded phase; with GVB_BENCH_FLOOD_HELD=1 a session
// that listens inside an open transaction stays beside it (the server's queue then keeps
// everything sent). With GVB_BENCH_FLOOD_WAKES=1 the flood is a thread that maps the stamp page
// read-only, as any local account may, and wakes its watcher as fast as it can instead. Only
// successful operations count, a failure fails the run. Prints the median windows per second of
// each side quiet and flooded, the notifications or wakes sent, each side's flooded rate over its
// quiet one, and last `ratio:` ours over the peer's (1 when our windows fall as much as the peer's
// queries).
#include <libpq-fe.h>
#include <linux/futex.h>
#include <sys/shm.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench_cli_common.h"
#include "bench_compare.h"
#include "bench_instance_catalogue.h"
#include "bench_layer_load.h"
#include "bench_listener_home.h"
#include "bench_peer_shapes.h"
#include "svrsys/db_stamp_page.h"
#include "system/gvs_filter.h"
#include "include/gvb81.h"

#include "bench_client_window.h"

namespace {

using Clock = std::chrono::steady_clock;
using benchcli::env;
using benchcli::env_int;
using benchload::ok;

constexpr double kDegree = 2778;  // 10^6/360 system units, whole

[[noreturn]] void fail(const char* what, int status) {
  std::fprintf(stderr, "bench_stamp_flood: %s: %d\n", what, status);
  std::exit(1);
}
void check(int rc, const char* what) {
  if (rc != 0) fail(what, rc);
}
// Our windows: one connection through the listener and its query stream.
class OurWindows {
 public:
  OurWindows(const std::string& listener, const std::string& database, const std::string& password) {
    GV_ERROR error{};
    check(GV_connection_create("127.0.0.1", listener.c_str(), database.c_str(), "gvb", password.c_str(), &error, &c_),
          "listener connection");
    check(GV_coordref_create(&plane_), "reference");
    check(GV_coordref_set_xy(plane_, 0, 0, 1), "reference");
    check(GV_coordref_set_by_description(plane_, "LOCAL_CS[\"plane\"]"), "reference");
    check(GV_shape_create(plane_, &shape_), "shape");
    check(GV_shape_create(plane_, &box_), "shape");
    check(GV_stream_create(c_, &query_), "query stream");
  }
  ~OurWindows() {
    GV_stream_free(query_);
    GV_shape_free(shape_);
    GV_shape_free(box_);
    GV_coordref_free(plane_);
    GV_connection_free(c_);
  }
  // The window's rows, or a failing status.
  long window(double x, double y) {
    int32_t id = 0;
    int16_t shape_ind = 0, id_ind = 0;
    int rc = benchclient::open_point_window(query_, box_, shape_, x, y, kDegree, &id, &shape_ind, &id_ind);
    long rows = 0;
    while (rc == 0 && (rc = GV_stream_fetch(query_)) == 0) ++rows;
    const int closed = GV_stream_close(query_, 1);
    if (rc != -4) return rc != 0 ? rc : -1;
    return closed != 0 ? closed : rows;
  }

 private:
  GV_CONNECTION* c_ = nullptr;
  GV_COORDREF* plane_ = nullptr;
  GV_SHAPE* shape_ = nullptr;
  GV_SHAPE* box_ = nullptr;
  GV_STREAM* query_ = nullptr;
};

// The peer's windows: a libpq connection with its prepared query.
class PeerWindows {
 public:
  PeerWindows(const std::string& database, bool gis) : pg_(benchload::connect(database)), gis_(gis) {
    const char* text = gis ? "SELECT geom, id FROM gvb.peer_pts WHERE geom && ST_MakeEnvelope($1, $2, $3, $4)"
                           : "SELECT name, gv_row_id FROM gvb.pts WHERE gv_row_id BETWEEN $1::float8::int AND "
                             "$1::float8::int + 2 AND $2::float8 = $2::float8 AND $3::float8 = $3::float8 AND "
                             "$4::float8 = $4::float8";
    PGresult* r = PQprepare(pg_, "window", text, 4, nullptr);
    if (PQresultStatus(r) != PGRES_COMMAND_OK) fail("peer prepare", -1);
    PQclear(r);
  }
  ~PeerWindows() { PQfinish(pg_); }
  long window(double x, double y) {
    const std::string s[4] = {std::to_string(gis_ ? x : std::fmod(x, 190000.0) + 1), std::to_string(y),
                              std::to_string(x + kDegree), std::to_string(y + kDegree)};
    const char* values[4] = {s[0].c_str(), s[1].c_str(), s[2].c_str(), s[3].c_str()};
    PGresult* r = PQexecPrepared(pg_, "window", 4, values, nullptr, nullptr, 1);
    const long rows = PQresultStatus(r) == PGRES_TUPLES_OK ? PQntuples(r) : -1;
    PQclear(r);
    return rows;
  }

 private:
  PGconn* pg_;
  bool gis_;
};

// Windows for the time given, at places drawn the same way every phase: per second.
template <typename Side>
double windows_per_second(Side& side, double seconds, uint32_t seed) {
  std::mt19937 random(seed);
  std::uniform_real_distribution<double> at(0, 1000000.0 - kDegree);
  const auto start = Clock::now();
  const auto end = start + std::chrono::duration<double>(seconds);
  long count = 0;
  while (Clock::now() < end) {
    const double x = std::floor(at(random)), y = std::floor(at(random));
    const long rows = side.window(x, y);
    if (rows < 0) fail("window", static_cast<int>(rows));
    ++count;
  }
  return count / benchcli::seconds_since(start);
}

// The listener's stamp page, mapped read-only from the segment its file names; null when none.
const stamp_page::Head* map_stamp_page(const std::string& home) {
  for (const auto& entry : std::filesystem::directory_iterator(home + "/etc")) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("stamps.", 0) != 0 || name.find(".new") != std::string::npos) continue;
    stamp_page::File file{};
    std::ifstream in(entry.path(), std::ios::binary);
    if (!in.read(reinterpret_cast<char*>(&file), sizeof file) || file.magic != stamp_page::kFileMagic) return nullptr;
    void* page = shmat(file.segment, nullptr, SHM_RDONLY);
    return page == reinterpret_cast<void*>(-1) ? nullptr : static_cast<const stamp_page::Head*>(page);
  }
  return nullptr;
}

// The flood while `on` holds: a session sending notifications on the channel the servers once
// hinted on, or, given the stamp page, wakes of its watcher.
class Flood {
 public:
  Flood(const std::string& database, const stamp_page::Head* page) : database_(database), page_(page) {
    thread_ = std::thread([this] {
      PGconn* pg = page_ ? nullptr : benchload::connect(database_);
      while (!done_.load()) {
        if (!on_.load()) {
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        } else if (page_) {
          syscall(SYS_futex, &page_->wake_word, FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
          ++sent_;
        } else {
          PGresult* r =
              PQexec(pg, "SELECT count(pg_notify('gvb_stamps', 'flood ' || g)) FROM generate_series(1, 1000) g");
          if (PQresultStatus(r) == PGRES_TUPLES_OK) sent_ += 1000;
          PQclear(r);
        }
      }
      if (pg) PQfinish(pg);
    });
  }
  ~Flood() {
    done_ = true;
    thread_.join();
  }
  void set(bool on) { on_ = on; }
  long sent() const { return sent_.load(); }

 private:
  std::string database_;
  const stamp_page::Head* page_;
  std::atomic<bool> on_{false}, done_{false};
  std::atomic<long> sent_{0};
  std::thread thread_;
};

}  // namespace

int main() {
  benchcli::require_cluster("bench_stamp_flood");
  const int points = env_int("GVB_BENCH_FLOOD_POINTS", 200000);
  const double seconds = env_int("GVB_BENCH_FLOOD_SECONDS", 1);
  const int rounds = env_int("GVB_BENCH_FLOOD_ROUNDS", 15);
  const bool held = env_int("GVB_BENCH_FLOOD_HELD", 0) == 1;
  const bool wakes = env_int("GVB_BENCH_FLOOD_WAKES", 0) == 1;
  const benchhome::ListenerHome h = benchhome::make_home("flood", "CONNECTIONS 16\n");
  PGconn* admin = benchload::connect("postgres");
  const bool peer_gis =
      benchpeer::scalar(admin, "SELECT count(*) FROM pg_available_extensions WHERE name = 'postgis'") == "1";
  ok(admin, "CREATE DATABASE " + h.database);
  PGconn* pg = benchload::connect(h.database);
  ok(pg, "SET client_min_messages = warning; CREATE SCHEMA IF NOT EXISTS gvb");
  if (peer_gis) benchpeer::create_peer_extension(pg);
  DB_INSTANCE* instance = benchinstance::open_catalogue_instance(h.database);
  ok(pg, "CREATE TABLE gvb.pts (name VARCHAR(20), shape db2gse.st_point, gv_row_id INTEGER)");
  benchinstance::make_catalogue(instance, h.database_upper, {{"PTS", 2}});
  ok(pg, "INSERT INTO gvb.table_registry (registration_id, database_name, owner, table_name, rowid_column, "
         "object_flags, registration_date) VALUES (1, '" + h.database_upper + "', 'GVB', 'PTS', 'GV_ROW_ID', 7, 0)");
  DB_instance_close(instance);
  benchload::load(pg, "pts", "st_point", "pointfromgvb", points, false);
  ok(pg, "CREATE INDEX pts_ix ON gvb.pts USING gist (shape); CREATE INDEX pts_id ON gvb.pts (gv_row_id)");
  if (peer_gis)
    ok(pg, "CREATE TABLE gvb.peer_pts (id INTEGER, name VARCHAR(20), geom geometry); INSERT INTO gvb.peer_pts "
           "SELECT gv_row_id, name, ST_MakePoint(db2gse.xmin(shape), db2gse.ymin(shape)) FROM gvb.pts; "
           "CREATE INDEX peer_pts_ix ON gvb.peer_pts USING gist (geom)");
  ok(pg, "VACUUM ANALYZE");
  std::printf("points: %d\nseconds_per_phase: %.0f\nrounds: %d\npeer: %s\nheld_listening_session: %s\nflood: %s\n",
              points, seconds, rounds, peer_gis ? "postgis envelope query" : "plain prepared query by id range",
              held ? "yes" : "no", wakes ? "wakes of the stamp page" : "notifications");

  const pid_t listener = benchhome::start_listener(h, "bench_stamp_flood");
  const std::string password = env("GVB_ADMIN_PASSWORD");
  OurWindows ours("port:" + std::to_string(h.port), h.database, password);
  PeerWindows peer(h.database, peer_gis);
  PGconn* holder = nullptr;
  if (held) {
    holder = benchload::connect(h.database);
    ok(holder, "LISTEN gvb_stamps");
    ok(holder, "BEGIN; SELECT 1");
  }
  const stamp_page::Head* page = wakes ? map_stamp_page(h.home) : nullptr;
  if (wakes && !page) fail("the stamp page", -1);
  Flood flood(h.database, page);
  // Warm: each side's first window prepares what the others reuse.
  if (ours.window(5000, 5000) < 0 || peer.window(5000, 5000) < 0) fail("warm-up window", -1);
  std::vector<double> rate[2][2];  // [side][flooded]
  for (int turn = 0; turn < rounds; ++turn) {
    for (int flooded = 0; flooded < 2; ++flooded) {
      flood.set(flooded == 1);
      if (flooded == 1) {
        const long before = flood.sent();
        while (flood.sent() == before) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      for (int k = 0; k < 2; ++k) {
        const int side = (turn + k) % 2;
        const uint32_t seed = static_cast<uint32_t>(100 + turn);
        rate[side][flooded].push_back(side == 0 ? windows_per_second(ours, seconds, seed)
                                                : windows_per_second(peer, seconds, seed));
      }
    }
    flood.set(false);
  }
  const long sent = flood.sent();
  if (holder) {
    ok(holder, "COMMIT");
    PQfinish(holder);
  }
  const double ours_quiet = benchcmp::median(rate[0][0]), ours_flooded = benchcmp::median(rate[0][1]);
  const double peer_quiet = benchcmp::median(rate[1][0]), peer_flooded = benchcmp::median(rate[1][1]);
  std::printf("windows_per_second_quiet: %.1f\nwindows_per_second_flooded: %.1f\n", ours_quiet, ours_flooded);
  std::printf("peer_per_second_quiet: %.1f\npeer_per_second_flooded: %.1f\n", peer_quiet, peer_flooded);
  std::printf(wakes ? "wakes_sent: %ld\n" : "notifications_sent: %ld\n", sent);
  const double ours_kept = ours_flooded / ours_quiet, peer_kept = peer_flooded / peer_quiet;
  std::printf("ours_flooded_over_quiet: %.3f\npeer_flooded_over_quiet: %.3f\n", ours_kept, peer_kept);
  if (page) shmdt(page);
  benchhome::stop_listener(listener);
  PQfinish(pg);
  ok(admin, "DROP DATABASE " + h.database + " WITH (FORCE)");
  PQfinish(admin);
  std::filesystem::remove_all(h.home);
  std::printf("ratio: %.3f\n", ours_kept / peer_kept);
  return 0;
}
