// Shared by the whole-layer fetch benchmarks: a layer table of random points or 20-vertex
// polygons loaded through the Spatial Extender's constructors, and the reference reader, libpq
// alone in binary single-row mode with the Points bytes decoded into the shape's arrays.
#ifndef GVB_BENCH_LAYER_LOAD_H
#define GVB_BENCH_LAYER_LOAD_H

#include <arpa/inet.h>
#include <libpq-fe.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "bench_cli_common.h"
#include "bench_compare.h"
#include "bench_peer_shapes.h"
#include "gm/gm81.h"
#include "system/cfeature.h"

namespace benchload {

using Clock = std::chrono::steady_clock;

inline PGconn* connect(const std::string& database) { return benchcli::pg_connect_to(database); }
inline void ok(PGconn* pg, const std::string& text) {
  PGresult* r = PQexec(pg, text.c_str());
  if (PQresultStatus(r) != PGRES_COMMAND_OK && PQresultStatus(r) != PGRES_TUPLES_OK) {
    std::fprintf(stderr, "%.200s: %s", text.c_str(), PQresultErrorMessage(r));
    std::exit(1);
  }
  PQclear(r);
}

// The points value with its derived-field trailer, as the insert road sends it.
inline std::string points_value(const std::vector<GmPoint>& points, int entity) {
  GmShape* s = nullptr;
  GmShapeCreate(nullptr, &s);
  const int32_t n = static_cast<int32_t>(points.size());
  GmsShapeAllocate(s, n, 0, 0);
  for (int32_t i = 0; i < n; ++i) s->pts[i] = points[static_cast<size_t>(i)];
  s->numofpts = n;
  s->entity = static_cast<int16_t>(entity);
  GmsShapeSetActive(s);
  GmPlaneEnvelope extent{};
  double area = 0, length = 0;
  GmShapeGetExtent(s, 0, &extent);
  GmShapeGetArea(s, 0, &area);
  GmShapeGetLength(s, 0, &length);
  GVS_feature_compress(s, 0);
  const int32_t size = GVS_get_compressed_buffer_size(s);
  unsigned char head[8] = {};
  GVS_encode_varLONG(entity, GVS_encode_varLONG(n, head));
  std::string out(reinterpret_cast<char*>(head), 8);
  out.append(reinterpret_cast<char*>(s->comp_buffer), static_cast<size_t>(size));
  char trailer[128];
  char* cursor = trailer;
  *cursor++ = '0';
  *cursor++ = '0';
  *cursor++ = '1';
  int32_t srid = 1;
  GmPutInteger(&cursor, GM_ENCODING_PORTABLE, 1, &srid);
  double values[] = {extent.minx, extent.miny, extent.maxx, extent.maxy, area, length};
  GmPutDouble(&cursor, GM_ENCODING_PORTABLE, entity == GM_AREA ? 6 : 4, values);
  out.append(trailer, static_cast<size_t>(cursor - trailer));
  GVS_comp_feature_free(s);
  GmShapeFree(s);
  return out;
}

inline std::string hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out = "'\\x";
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out + "'::bytea";
}

inline void load(PGconn* pg, const std::string& table, const std::string& type, const char* constructor, int count,
          bool polygons) {
  ok(pg, "CREATE TABLE IF NOT EXISTS gvb." + table + " (name VARCHAR(20), shape db2gse." + type + ", gv_row_id INTEGER)");
  uint32_t seed = 12345;
  auto next = [&seed] { return static_cast<int32_t>((seed = seed * 1103515245u + 12345u) >> 12) % 1000000; };
  const int batch = 2000;
  for (int start = 0; start < count; start += batch) {
    std::string text = "INSERT INTO gvb." + table + " VALUES ";
    for (int i = start; i < start + batch && i < count; ++i) {
      std::vector<GmPoint> points;
      int32_t x = next(), y = next();
      if (!polygons) {
        points.push_back({x, y});
      } else {
        for (int k = 0; k < 19; ++k) {
          double a = 2 * M_PI * k / 19;
          points.push_back({x + static_cast<int32_t>(100 * std::cos(a)), y + static_cast<int32_t>(100 * std::sin(a))});
        }
        points.push_back(points.front());
      }
      if (i > start) text += ",";
      text += "('f" + std::to_string(i) + "', db2gse." + constructor + "(" +
              hex(points_value(points, polygons ? GM_AREA : GM_POINT)) + ", NULL), " + std::to_string(i + 1) + ")";
    }
    ok(pg, text);
  }
}

// A fetched shape as both sides' answers hold it: its row id, entity and every point.
inline benchcmp::Answer::Row shape_row(int32_t id, const GmShape* shape) {
  benchcmp::Answer::Row row;
  row << static_cast<uint32_t>(id) << static_cast<uint16_t>(shape->entity) << static_cast<uint32_t>(shape->numofpts);
  for (int32_t i = 0; i < shape->numofpts; ++i) row << benchpeer::packed(shape->pts[i]);
  return row;
}

// The peer: libpq alone on the given connection, binary single-row mode, the same bytes into
// the same decoder; each row's id and decoded shape handed to each_row when one is given.
inline double peer_on(PGconn* pg, const char* table, long long* rows, long long* points,
                      const std::function<void(int32_t id, const GmShape* shape)>& each_row = {}) {
  GmShape* shape = nullptr;
  GmShapeCreate(nullptr, &shape);
  auto start = Clock::now();
  std::string text = std::string("SELECT db2gse.points(shape), gv_row_id FROM gvb.") + table;
  PQsendQueryParams(pg, text.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 1);
  PQsetSingleRowMode(pg);
  *rows = *points = 0;
  while (PGresult* r = PQgetResult(pg)) {
    if (PQresultStatus(r) == PGRES_SINGLE_TUPLE) {
      benchpeer::decode_ours(reinterpret_cast<const unsigned char*>(PQgetvalue(r, 0, 0)), PQgetlength(r, 0, 0), shape);
      ++*rows;
      *points += shape->numofpts;
      if (each_row) {
        uint32_t id = 0;
        if (PQgetlength(r, 0, 1) == 4) std::memcpy(&id, PQgetvalue(r, 0, 1), 4);
        each_row(static_cast<int32_t>(ntohl(id)), shape);
      }
    } else if (PQresultStatus(r) != PGRES_TUPLES_OK) {
      std::fprintf(stderr, "peer fetch: %s", PQresultErrorMessage(r));
      std::exit(1);
    }
    PQclear(r);
  }
  double t = benchcli::seconds_since(start);
  GVS_comp_feature_free(shape);
  GmShapeFree(shape);
  return t;
}

// The peer with each row's id and shape into the answer.
inline double peer_answer(PGconn* pg, const char* table, long long* rows, long long* points,
                          benchcmp::Answer* answer) {
  return peer_on(pg, table, rows, points,
                 [answer](int32_t id, const GmShape* shape) { answer->add(shape_row(id, shape)); });
}

// The same on a connection of its own, made for the call.
inline double peer(const std::string& database, const char* table, long long* rows, long long* points) {
  PGconn* pg = connect(database);
  const double t = peer_on(pg, table, rows, points);
  PQfinish(pg);
  return t;
}

}  // namespace benchload

#endif
