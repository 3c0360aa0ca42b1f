// Shared by the window benchmarks: the same random points and 20-vertex polygons loaded into our
// layer tables and the peer's (PostGIS, a benchmark-only peer) geometry tables, both indexed;
// the windows; our windows through a layer stream of the server library and the peer's
// prepared envelope query, each reading the shape and the feature id of every row, the ids of
// each window into the run's answer.
#ifndef GVB_BENCH_WINDOW_COMMON_H
#define GVB_BENCH_WINDOW_COMMON_H

#include <arpa/inet.h>
#include <libpq-fe.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench_cli_common.h"
#include "bench_compare.h"
#include "bench_peer_shapes.h"
#include "gm/gm81.h"
#include "svrsys/db_instance.h"
#include "svrsys/db_stream.h"
#include "svrsys/layer/layer_query_build.h"
#include "svrsys/layer/layer_query_exec.h"
#include "svrsys/layer/layer_spatial_filter.h"
#include "system/cfeature.h"

namespace benchwindow {

using benchpeer::ok;

// One binary COPY of (id, ours, peer) into a staging table, then the two tables (ours may have
// been made empty before, for a layer registered on it) and indexes.
inline void load(PGconn* pg, const std::string& kind, int count, bool polygons, uint32_t seed) {
  const std::string stage = "gvb.stage_" + kind;
  benchpeer::load_staging(pg, stage.c_str(), count, polygons, seed);
  const char* constructor = polygons ? "polyfromgvb" : "pointfromgvb";
  const char* type = polygons ? "st_polygon" : "st_point";
  // The same columns on both sides: the shape and the feature id (the layer's row id).
  ok(pg, "CREATE TABLE IF NOT EXISTS gvb.ours_" + kind + " (shape db2gse." + type + ", gv_row_id INTEGER)");
  ok(pg, "INSERT INTO gvb.ours_" + kind + " SELECT db2gse." + constructor + "(ours, NULL), id FROM " + stage);
  ok(pg, "CREATE TABLE gvb.peer_" + kind + " (id integer, geom geometry)");
  ok(pg, "INSERT INTO gvb.peer_" + kind + " SELECT id, ST_GeomFromWKB(peer) FROM " + stage);
  ok(pg, "DROP TABLE " + stage);
  ok(pg, "CREATE INDEX ours_" + kind + "_ix ON gvb.ours_" + kind + " USING gist (shape)");
  ok(pg, "CREATE INDEX peer_" + kind + "_ix ON gvb.peer_" + kind + " USING gist (geom)");
}

// A window in whole system units (the shared windows start at whole units).
struct Window {
  int32_t x0, y0, x1, y1;
};

inline std::vector<Window> windows(double fraction, int count, uint32_t seed) {
  std::vector<Window> out;
  for (const benchpeer::Window& w : benchpeer::windows(fraction, count, seed))
    out.push_back({static_cast<int32_t>(w.x0), static_cast<int32_t>(w.y0), static_cast<int32_t>(w.x1),
                   static_cast<int32_t>(w.y1)});
  return out;
}

// A row of a window's answer: the window (its corner) and the row's feature id.
inline void add_row(benchcmp::Answer* answer, const Window& w, int32_t id) {
  if (answer)
    answer->add({static_cast<uint64_t>(static_cast<uint32_t>(w.x0)) << 32 | static_cast<uint32_t>(w.y0),
                 static_cast<uint32_t>(id)});
}

struct Run {
  double seconds = 0;
  long long rows = 0;
  benchcmp::Answer answer;  // every window's feature ids
};

// Ours: one stream, its query built and described once; per window the filter, the execution
// and the fetch of every row.
class OurWindows {
 public:
  OurWindows(DB_INSTANCE* instance, const std::string& table) : table_(table), qualified_("GVB." + table) {
    DB_stream_init(&stream_, instance, DB_STREAM_USER_TAG{"GVB", {}}, DB_STREAM_SPEC{});
    GmShapeCreate(nullptr, &shape_);
    GmShapeCreate(nullptr, &filter_shape_);
    GmsShapeAllocate(filter_shape_, 5, 0, 0);
    char* tables[] = {table_.data()};
    char* columns[] = {column_.data()};
    GV_SQL_CONSTRUCT construct{1, tables, nullptr};
    GV_QUERYINFO query{};
    query.num_columns = 1;
    query.columns = columns;
    query.construct = &construct;
    int16_t count = 0;
    DB_COLUMN_DEF* defs = nullptr;
    int status = DB_stream_init_query_layer(stream_, &query, nullptr, nullptr, nullptr);
    if (status == 0) status = DB_stream_describe_sql(stream_, nullptr, &count, &defs, nullptr);
    std::free(defs);
    if (status != 0) {
      std::fprintf(stderr, "ours: query %d %s\n", status, stream_->xerr.message);
      std::exit(1);
    }
  }
  ~OurWindows() {
    DB_stream_free(stream_);
    std::free(stream_);
    GVS_comp_feature_free(shape_);
    GmShapeFree(shape_);
    GmShapeFree(filter_shape_);
  }
  // Seconds of each step, summed: the constraint, the execution, the first row (the
  // statement's round trip) and the rows after it.
  double constraint_seconds = 0, execute_seconds = 0, first_row_seconds = 0, rows_seconds = 0;

  long long query(const Window& w, benchcmp::Answer* answer = nullptr) {
    auto mark = std::chrono::steady_clock::now();
    auto step = [&mark] {
      const auto now = std::chrono::steady_clock::now();
      const double seconds = std::chrono::duration<double>(now - mark).count();
      mark = now;
      return seconds;
    };
    GmPoint ring[5] = {{w.x0, w.y0}, {w.x0, w.y1}, {w.x1, w.y1}, {w.x1, w.y0}, {w.x0, w.y0}};
    std::memcpy(filter_shape_->pts, ring, sizeof ring);
    filter_shape_->numofpts = 5;
    filter_shape_->entity = GM_AREA;
    GmsShapeSetActive(filter_shape_);
    GVS_SEARCH_FILTER filter{};
    std::snprintf(filter.table, sizeof filter.table, "%s", qualified_.c_str());
    std::snprintf(filter.column, sizeof filter.column, "SHAPE");
    filter.filter_type = GV_SHAPE_FILTER;
    filter.shape = filter_shape_;
    filter.method = SM_ENVP;
    filter.truth = 1;
    const int32_t envelope[4] = {w.x0, w.y0, w.x1, w.y1};
    void* values[] = {shape_};
    int status = DB_stream_set_spatial_constraints(stream_, 1, &filter, envelope, 0);
    constraint_seconds += step();
    if (status == 0) status = DB_stream_execute_query(stream_, 0, 0, values);
    execute_seconds += step();
    if (status != 0) {
      std::fprintf(stderr, "ours: window %d %s\n", status, stream_->xerr.message);
      std::exit(1);
    }
    int16_t indicators[1];
    int32_t row_id = 0;
    long long rows = 0;
    while ((status = DB_stream_fetch_row(stream_, 0, values, indicators, nullptr, &row_id)) == 0) {
      if (rows++ == 0) first_row_seconds += step();
      add_row(answer, w, row_id);
    }
    if (rows == 0) first_row_seconds += step();
    rows_seconds += step();
    if (status != -4) {
      std::fprintf(stderr, "ours: fetch ended with %d %s\n", status, stream_->xerr.message);
      std::exit(1);
    }
    return rows;
  }

 private:
  std::string table_, qualified_, column_ = "SHAPE";
  DB_STREAM* stream_ = nullptr;
  GmShape* shape_ = nullptr;
  GmShape* filter_shape_ = nullptr;
};

class PeerWindows {
 public:
  PeerWindows(PGconn* pg, const std::string& kind) : pg_(pg), name_("peer_window_" + kind) {
    PQclear(PQprepare(pg, name_.c_str(),
                      ("SELECT geom, id FROM gvb.peer_" + kind + " WHERE geom && ST_MakeEnvelope($1, $2, $3, $4)").c_str(), 4,
                      nullptr));
  }
  long long query(const Window& w, benchcmp::Answer* answer = nullptr) {
    std::string s[4] = {std::to_string(w.x0), std::to_string(w.y0), std::to_string(w.x1), std::to_string(w.y1)};
    const char* values[4] = {s[0].c_str(), s[1].c_str(), s[2].c_str(), s[3].c_str()};
    PGresult* r = PQexecPrepared(pg_, name_.c_str(), 4, values, nullptr, nullptr, 1);
    if (PQresultStatus(r) != PGRES_TUPLES_OK) {
      std::fprintf(stderr, "peer: %s", PQresultErrorMessage(r));
      std::exit(1);
    }
    const long long n = PQntuples(r);
    long long bytes = 0;
    for (int i = 0; i < n; ++i) {
      bytes += PQgetlength(r, i, 0) + PQgetlength(r, i, 1);
      uint32_t id = 0;
      if (PQgetlength(r, i, 1) == 4) std::memcpy(&id, PQgetvalue(r, i, 1), 4);
      add_row(answer, w, static_cast<int32_t>(ntohl(id)));
    }
    PQclear(r);
    return bytes >= 0 ? n : 0;
  }

 private:
  PGconn* pg_;
  std::string name_;
};

// Times of two ways over the same windows in alternating rounds, so that a busy machine weighs
// on both alike; each way's rows into its run's answer.
template <class First, class Second>
void alternate(const std::vector<Window>& ws, First first, Second second, Run* a, Run* b, int rounds = 10) {
  const int n = static_cast<int>(ws.size());
  for (int round = 0; round < rounds; ++round) {
    const int from = round * n / rounds, to = (round + 1) * n / rounds;
    auto start = std::chrono::steady_clock::now();
    for (int i = from; i < to; ++i) a->rows += first(ws[static_cast<size_t>(i)], &a->answer);
    a->seconds += benchcli::seconds_since(start);
    start = std::chrono::steady_clock::now();
    for (int i = from; i < to; ++i) b->rows += second(ws[static_cast<size_t>(i)], &b->answer);
    b->seconds += benchcli::seconds_since(start);
  }
}

}  // namespace benchwindow

#endif
