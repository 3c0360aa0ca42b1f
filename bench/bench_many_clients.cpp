// Many clients at once through the listener: an instance made for the benchmark on the private
// cluster, hubctl started on it, a point layer of GVB_BENCH_MANY_POINTS random points (default
// 200,000) in a square of 10^6 system units taken as 360 degrees wide. N clients (N = 1, 4, 16,
// 64), each a connection of the client library over loopback TCP on a thread of this process,
// take turns of a small insert (one point and its name through an insert stream, acknowledged)
// and a 1-degree window (a square of 10^6/360 units through a layer stream's spatial filter,
// every row fetched) for GVB_BENCH_MANY_SECONDS seconds (default 2); against N libpq connections
// doing the same rows and windows on the peer PostGIS (a prepared INSERT, a prepared `&&`
// envelope query) when the Debian package postgresql-15-postgis-3 is installed. Each side runs
// GVB_BENCH_TURNS times (default 3) at each N, the order alternating, on connections made for
// the run and warmed by one insert and one window before the clock starts; only successful
// operations count, every failure is said and fails the run. Client i of both sides makes the
// same windows in the same order, and each window's loaded rows (count and ids) must be the
// same in every run of both sides. Prints the median operations per second of both at each N,
// ours at 16 over ours at 1 (`scaling_16_over_1`), and last the lowest of the ratios over the
// client counts that ran (`ratio:`; none without the peer). GVB_BENCH_MANY_CLIENTS=n runs only n
// clients (for a profiler); GVB_BENCH_MANY_MIX=insert or window makes every operation of that
// kind alone; GVB_BENCH_MANY_SHM=1 connects our clients over shared memory instead of TCP.
#include <arpa/inet.h>
#include <libpq-fe.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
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
#include "system/gvs_filter.h"
#include "include/gvb81.h"

#include "bench_client_window.h"

namespace {

using Clock = std::chrono::steady_clock;
using benchcli::env;
using benchcli::env_int;
using benchload::ok;

// One degree (10^6/360 system units) rounded to whole units: our client rounds a window's corners
// to the layer's units, and the peer must be asked for the same window.
constexpr double kDegree = 2778;
constexpr int kClientCounts[] = {1, 4, 16, 64};

void fail(const char* what, int status) {
  std::fprintf(stderr, "bench_many_clients: %s: %d\n", what, status);
  std::exit(1);
}

void check(int rc, const char* what) {
  if (rc != 0) fail(what, rc);
}

// What a client does in turns: an insert, then a window; each counts as one operation. Client i
// of either side draws the same points in the same order.
struct Work {
  std::mt19937 random;
  std::uniform_real_distribution<double> at{0, 1000000.0 - kDegree};
  explicit Work(uint32_t seed) : random(seed) {}
  void next_point(double* x, double* y) {
    *x = std::floor(at(random));
    *y = std::floor(at(random));
  }
};

// The loaded rows (ids 1 to points) of a window, as both sides answer them; the rows the
// clients inserted meanwhile differ with each side's pace and are left out.
struct LoadedRows {
  int points = 0;
  void add(benchcmp::Answer* a, long long id) const {
    if (id >= 1 && id <= points) a->add(static_cast<uint64_t>(id));
  }
};

// One client of ours: its connection, an insert stream on the layer's table and a query stream.
class OurClient {
 public:
  OurClient(const std::string& listener, const std::string& database, const std::string& password) {
    GV_ERROR error{};
    // No server name: a client of this host, served over shared memory.
    const char* server = env("GVB_BENCH_MANY_SHM") == "1" ? nullptr : "127.0.0.1";
    check(GV_connection_create(server, listener.c_str(), database.c_str(), "gvb", password.c_str(), &error, &c_),
          "listener connection");
    check(GV_coordref_create(&plane_), "reference");
    check(GV_coordref_set_xy(plane_, 0, 0, 1), "reference");
    check(GV_coordref_set_by_description(plane_, "LOCAL_CS[\"plane\"]"), "reference");
    check(GV_shape_create(plane_, &shape_), "shape");
    check(GV_shape_create(plane_, &box_), "shape");
    check(GV_stream_create(c_, &insert_), "insert stream");
    const char* columns[] = {"NAME", "SHAPE"};
    check(GV_stream_insert_table(insert_, "GVB.PTS", 2, columns), "insert table");
    check(GV_stream_bind_input_column(insert_, 1, name_, &present_), "bind name");
    check(GV_stream_bind_input_column(insert_, 2, shape_, &present_), "bind shape");
    check(GV_stream_create(c_, &query_), "query stream");
  }
  ~OurClient() {
    GV_stream_free(insert_);
    GV_stream_free(query_);
    GV_shape_free(shape_);
    GV_shape_free(box_);
    GV_coordref_free(plane_);
    GV_connection_free(c_);
  }
  int insert(double x, double y, const std::string& name) {
    std::snprintf(name_, sizeof name_, "%s", name.c_str());
    GV_POINT p{x, y};
    if (const int rc = GV_shape_generate_point(1, &p, nullptr, nullptr, shape_)) return rc;
    return GV_stream_execute(insert_);
  }
  // 0 with the window's rows (all of them) and its loaded rows' answer, or the failed status.
  int window(double x, double y, const LoadedRows& loaded, long long* rows, benchcmp::Answer* answer) {
    int32_t id = 0;
    int16_t shape_ind = 0, id_ind = 0;
    int rc = benchclient::open_point_window(query_, box_, shape_, x, y, kDegree, &id, &shape_ind, &id_ind);
    *rows = 0;
    while (rc == 0 && (rc = GV_stream_fetch(query_)) == 0) {
      ++*rows;
      if (id_ind == GV_INDICATOR_VALUE) loaded.add(answer, id);
    }
    const int closed = GV_stream_close(query_, 1);
    if (rc != -4) return rc != 0 ? rc : -1;
    return closed;
  }

 private:
  GV_CONNECTION* c_ = nullptr;
  GV_COORDREF* plane_ = nullptr;
  GV_SHAPE* shape_ = nullptr;
  GV_SHAPE* box_ = nullptr;
  GV_STREAM* insert_ = nullptr;
  GV_STREAM* query_ = nullptr;
  char name_[21] = {0};
  int16_t present_ = GV_INDICATOR_VALUE;
};

// One client of the peer: a libpq connection with the two prepared statements.
class PeerClient {
 public:
  explicit PeerClient(const std::string& database) : pg_(benchload::connect(database)) {
    PQclear(benchpeer::exec(pg_, "SET search_path = gvb, public"));
    prepare("insert_point", "INSERT INTO gvb.peer_pts (name, geom) VALUES ($1, ST_MakePoint($2, $3))", 3);
    prepare("window", "SELECT geom, id FROM gvb.peer_pts WHERE geom && ST_MakeEnvelope($1, $2, $3, $4)", 4);
  }
  ~PeerClient() { PQfinish(pg_); }
  int insert(double x, double y, const std::string& name) {
    const std::string s[3] = {name, std::to_string(x), std::to_string(y)};
    const char* values[3] = {s[0].c_str(), s[1].c_str(), s[2].c_str()};
    PGresult* r = PQexecPrepared(pg_, "insert_point", 3, values, nullptr, nullptr, 1);
    const int rc = PQresultStatus(r) == PGRES_COMMAND_OK ? 0 : -1;
    PQclear(r);
    return rc;
  }
  int window(double x, double y, const LoadedRows& loaded, long long* rows, benchcmp::Answer* answer) {
    const std::string s[4] = {std::to_string(x), std::to_string(y), std::to_string(x + kDegree),
                              std::to_string(y + kDegree)};
    const char* values[4] = {s[0].c_str(), s[1].c_str(), s[2].c_str(), s[3].c_str()};
    PGresult* r = PQexecPrepared(pg_, "window", 4, values, nullptr, nullptr, 1);
    const bool ok = PQresultStatus(r) == PGRES_TUPLES_OK;
    *rows = ok ? PQntuples(r) : 0;
    for (int i = 0; i < *rows; ++i) {
      if (PQgetisnull(r, i, 1) || PQgetlength(r, i, 1) != 4) continue;
      uint32_t id = 0;
      std::memcpy(&id, PQgetvalue(r, i, 1), 4);
      loaded.add(answer, static_cast<int32_t>(ntohl(id)));
    }
    PQclear(r);
    return ok ? 0 : -1;
  }

 private:
  void prepare(const char* name, const char* text, int parameters) {
    PGresult* r = PQprepare(pg_, name, text, parameters, nullptr);
    if (PQresultStatus(r) != PGRES_COMMAND_OK) fail(name, -1);
    PQclear(r);
  }
  PGconn* pg_;
};

// N clients made by make_client, each in turns of insert and window until the time is up: the
// successful operations per second of all of them together.
enum class Mix { kBoth, kInserts, kWindows };

Mix mix_setting() {
  const std::string v = env("GVB_BENCH_MANY_MIX");
  return v == "insert" ? Mix::kInserts : v == "window" ? Mix::kWindows : Mix::kBoth;
}

// What the runs of both sides share: the verdict, the rows of each side's windows, and for
// client i the answer of its w-th window as the first run that reached it gave it (client i of
// every run and side makes the same windows in the same order), which every later one must give.
struct Shared {
  benchcmp::Verdict verdict{"bench_many_clients"};
  LoadedRows loaded;
  std::vector<std::vector<std::optional<benchcmp::Answer>>> expected =
      std::vector<std::vector<std::optional<benchcmp::Answer>>>(64);
  std::atomic<long long> windows[2] = {0, 0}, rows[2] = {0, 0};
};

template <typename Client, typename Make>
double run(int n, double seconds, Make make_client, int side, Shared* shared) {
  const Mix mix = mix_setting();
  const char* who = side == 0 ? "ours" : "peer";
  std::vector<std::unique_ptr<Client>> clients(static_cast<size_t>(n));
  {
    std::vector<std::thread> connecting;
    for (int i = 0; i < n; ++i) connecting.emplace_back([&, i] { clients[static_cast<size_t>(i)] = make_client(); });
    for (auto& t : connecting) t.join();
  }
  std::atomic<bool> go{false};
  std::atomic<int> ready{0};
  std::atomic<long long> done{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < n; ++i) {
    threads.emplace_back([&, i] {
      Client& client = *clients[static_cast<size_t>(i)];
      std::vector<std::optional<benchcmp::Answer>>& expected = shared->expected[static_cast<size_t>(i)];
      // One insert and one window before the clock starts, on both sides: each connection has
      // made what its later operations reuse.
      long long rows = 0;
      benchcmp::Answer warm;
      // Each client's point a place of its own: of two inserts at one place at once, one is refused
      // with a lock conflict.
      const double warm_at = 5000.0 + 14000.0 * i;
      if (const int rc = client.insert(warm_at, warm_at, "w" + std::to_string(i)))
        shared->verdict.failure(std::string(who) + " warm-up insert", rc);
      if (const int rc = client.window(warm_at, warm_at, shared->loaded, &rows, &warm))
        shared->verdict.failure(std::string(who) + " warm-up window", rc);
      Work work(static_cast<uint32_t>(1000 + i));
      ++ready;
      while (!go.load()) std::this_thread::yield();
      const auto end = Clock::now() + std::chrono::duration<double>(seconds);
      long long count = 0, succeeded = 0;
      size_t window_number = 0;
      while (Clock::now() < end) {
        double x = 0, y = 0;
        work.next_point(&x, &y);
        const bool insert = mix == Mix::kInserts || (mix == Mix::kBoth && count % 2 == 0);
        if (insert) {
          const std::string name = "m" + std::to_string(static_cast<long long>(i) * 1000000 + count);
          if (const int rc = client.insert(x, y, name)) shared->verdict.failure(std::string(who) + " insert", rc);
          else ++succeeded;
        } else {
          benchcmp::Answer answer;
          if (const int rc = client.window(x, y, shared->loaded, &rows, &answer)) {
            shared->verdict.failure(std::string(who) + " window", rc);
          } else {
            ++succeeded;
            shared->windows[side] += 1;
            shared->rows[side] += rows;
            // Ours, and the peer's as the reference, against the first answer to this window.
            const benchcmp::Answer seen = side == 0 ? answer : benchcmp::reference(answer);
            if (window_number >= expected.size()) expected.resize(window_number + 1);
            if (!expected[window_number]) expected[window_number] = seen;
            else if (!(seen == *expected[window_number]))  // the text only for a mismatch
              shared->verdict.compare(std::string(who) + " client " + std::to_string(i) + " window " +
                                          std::to_string(window_number),
                                      seen, *expected[window_number]);
          }
          ++window_number;
        }
        ++count;
      }
      done += succeeded;
    });
  }
  while (ready.load() < n) std::this_thread::yield();
  const auto start = Clock::now();
  go = true;
  for (auto& t : threads) t.join();
  const double elapsed = benchcli::seconds_since(start);
  clients.clear();
  return done.load() / elapsed;
}

}  // namespace

int main() {
  benchcli::require_cluster("bench_many_clients");
  const int points = env_int("GVB_BENCH_MANY_POINTS", 200000);
  const double seconds = env_int("GVB_BENCH_MANY_SECONDS", 2);
  const int only = env_int("GVB_BENCH_MANY_CLIENTS", 0);
  const benchhome::ListenerHome h = benchhome::make_home("many", "CONNECTIONS 80\n");
  PGconn* admin = benchload::connect("postgres");
  const bool peer_gis =
      benchpeer::scalar(admin, "SELECT count(*) FROM pg_available_extensions WHERE name = 'postgis'") == "1";
  const int max_connections = std::atoi(benchpeer::scalar(admin, "SHOW max_connections").c_str());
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
  ok(pg, "CREATE INDEX pts_ix ON gvb.pts USING gist (shape)");
  if (peer_gis) {
    // The same points under the same ids; the rows the clients insert get ids above them.
    ok(pg, "CREATE TABLE gvb.peer_pts (id SERIAL, name VARCHAR(20), geom geometry); INSERT INTO gvb.peer_pts (id, name, "
           "geom) SELECT gv_row_id, name, ST_MakePoint(db2gse.xmin(shape), db2gse.ymin(shape)) FROM gvb.pts; "
           "SELECT setval(pg_get_serial_sequence('gvb.peer_pts', 'id'), (SELECT max(id) FROM gvb.peer_pts)); "
           "CREATE INDEX peer_pts_ix ON gvb.peer_pts USING gist (geom)");
  }
  ok(pg, "VACUUM ANALYZE");
  std::printf("points: %d\nseconds_per_run: %.0f\n", points, seconds);

  const pid_t listener = benchhome::start_listener(h, "bench_many_clients");
  const std::string password = env("GVB_ADMIN_PASSWORD");
  const std::string instance_name = "port:" + std::to_string(h.port);
  const int turns = benchcmp::turns(3);
  std::printf("turns: %d\n", turns);
  Shared shared;
  shared.loaded.points = points;
  double ours_at[4] = {0, 0, 0, 0}, lowest_ratio = 0;
  bool compared = false;
  for (int k = 0; k < 4; ++k) {
    const int n = kClientCounts[k];
    if (only > 0 && n != only) continue;
    // Each of our clients holds two database sessions (its server's and the catalogue's check
    // of none); keep within the cluster's connections.
    if (n + 8 > max_connections) {
      std::printf("clients_%d: skipped: max_connections %d\n", n, max_connections);
      continue;
    }
    const auto make_ours = [&] { return std::make_unique<OurClient>(instance_name, h.database, password); };
    const auto make_peer = [&] { return std::make_unique<PeerClient>(h.database); };
    std::vector<std::function<double()>> sides = {[&] { return run<OurClient>(n, seconds, make_ours, 0, &shared); }};
    if (peer_gis) sides.push_back([&] { return run<PeerClient>(n, seconds, make_peer, 1, &shared); });
    const auto results = benchcmp::alternate(turns, sides);
    ours_at[k] = benchcmp::median(results[0]);
    std::printf("ops_per_second_%d_clients: %.1f\n", n, ours_at[k]);
    if (peer_gis) {
      const double theirs = benchcmp::median(results[1]), ratio = ours_at[k] / theirs;
      std::printf("ops_per_second_%d_clients_postgis: %.1f\nratio_%d_clients: %.3f\n", n, theirs, n, ratio);
      lowest_ratio = compared ? std::min(lowest_ratio, ratio) : ratio;
      compared = true;
    }
    std::fflush(stdout);
  }
  for (int side = 0; side < 2; ++side)
    if (shared.windows[side].load() > 0)
      std::printf("rows_per_window%s: %.2f\n", side == 0 ? "" : "_postgis",
                  double(shared.rows[side].load()) / double(shared.windows[side].load()));
  if (ours_at[0] > 0 && ours_at[2] > 0) std::printf("scaling_16_over_1: %.2f\n", ours_at[2] / ours_at[0]);
  benchhome::stop_listener(listener);
  PQfinish(pg);
  ok(admin, "DROP DATABASE " + h.database + " WITH (FORCE)");
  PQfinish(admin);
  std::filesystem::remove_all(h.home);
  const int status = shared.verdict.finish();
  if (status != 0) return status;
  if (!peer_gis) {
    std::printf("peer: skipped: the Debian package postgresql-15-postgis-3 is not installed\n");
    return 0;
  }
  // The lowest over the client counts that ran against the peer; none ran, no ratio.
  if (compared) std::printf("ratio: %.3f\n", lowest_ratio);
  return 0;
}
