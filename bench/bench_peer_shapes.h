// Shared by the benchmarks that load the same shapes into our spatial type and into the
// benchmark-only peer: libpq helpers that end the run on a failure, the two stored forms of a
// shape, and random points and small polygons in a square of kSpace units.
#ifndef GVB_BENCH_PEER_SHAPES_H
#define GVB_BENCH_PEER_SHAPES_H

#include <libpq-fe.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "bench_compare.h"
#include "gm/gm81.h"
#include "system/cfeature.h"

namespace benchpeer {

constexpr int kSpace = 1000000;

inline PGresult* exec(PGconn* pg, const std::string& text, bool must = true) {
  PGresult* r = PQexec(pg, text.c_str());
  const auto status = PQresultStatus(r);
  if (must && status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK && status != PGRES_COPY_IN) {
    std::fprintf(stderr, "%.200s: %s", text.c_str(), PQresultErrorMessage(r));
    std::exit(1);
  }
  return r;
}
inline void ok(PGconn* pg, const std::string& text) { PQclear(exec(pg, text)); }
inline std::string scalar(PGconn* pg, const std::string& text) {
  PGresult* r = exec(pg, text);
  std::string v = PQntuples(r) ? PQgetvalue(r, 0, 0) : "";
  PQclear(r);
  return v;
}

// Creates the peer's extension in the database of `pg`: a superuser's act, done as the cluster's
// superuser that the private cluster's env names (GVB_SUPER_USER, its password in
// GVB_SUPER_PASSWORD_FILE); without them, as the connection's own user.
inline void create_peer_extension(PGconn* pg) {
  const char* user = std::getenv("GVB_SUPER_USER");
  const char* file = std::getenv("GVB_SUPER_PASSWORD_FILE");
  std::string password;
  if (FILE* f = file ? std::fopen(file, "r") : nullptr) {
    char line[256] = {0};
    if (std::fgets(line, sizeof line, f)) password = line;
    std::fclose(f);
    while (!password.empty() && (password.back() == '\n' || password.back() == '\r')) password.pop_back();
  }
  if (!user || !*user || password.empty()) {
    ok(pg, "CREATE EXTENSION IF NOT EXISTS postgis");
    return;
  }
  const char* keys[] = {"host", "port", "dbname", "user", "password", nullptr};
  const char* values[] = {PQhost(pg), PQport(pg), PQdb(pg), user, password.c_str(), nullptr};
  PGconn* super = PQconnectdbParams(keys, values, 0);
  if (PQstatus(super) != CONNECTION_OK) {
    std::fprintf(stderr, "connect as %s: %s", user, PQerrorMessage(super));
    std::exit(1);
  }
  ok(super, "SET client_min_messages TO warning");
  ok(super, "CREATE EXTENSION IF NOT EXISTS postgis");
  PQfinish(super);
}

inline void put_be(std::string& out, uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out += static_cast<char>(v >> (8 * i));
}
inline void put_le(std::string& out, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out += static_cast<char>(v >> (8 * i));
}
inline void put_le_double(std::string& out, double d) {
  uint64_t bits;
  std::memcpy(&bits, &d, 8);
  put_le(out, bits, 8);
}

// Ours: the points value with its derived-field trailer (srid 1, whose coordinates are the
// system units), as the insert road sends it.
inline std::string ours_value(const std::vector<GmPoint>& points, GmShape* shape) {
  const int32_t n = static_cast<int32_t>(points.size());
  const int entity = n == 1 ? GM_POINT : GM_AREA;
  GmsShapeAllocate(shape, n, 0, 0);
  std::memcpy(shape->pts, points.data(), sizeof(GmPoint) * n);
  shape->numofpts = n;
  shape->entity = static_cast<int16_t>(entity);
  GmsShapeSetActive(shape);
  GmPlaneEnvelope e;
  GmShapeGetExtent(shape, 0, &e);
  double area = 0, length = 0;
  GmShapeGetArea(shape, 0, &area);
  GmShapeGetLength(shape, 0, &length);
  GVS_feature_compress(shape, 0);
  const int32_t size = GVS_get_compressed_buffer_size(shape);
  unsigned char head[8] = {};
  GVS_encode_varLONG(entity, GVS_encode_varLONG(n, head));
  std::string out(reinterpret_cast<char*>(head), 8);
  out.append(reinterpret_cast<char*>(shape->comp_buffer), static_cast<size_t>(size));
  char trailer[64] = {'0', '0', '1'};
  char* cursor = trailer + 3;
  const int32_t srid = 1;
  GmPutInteger(&cursor, GM_ENCODING_PORTABLE, 1, &srid);
  const double env4[4] = {e.minx, e.miny, e.maxx, e.maxy};
  GmPutDouble(&cursor, GM_ENCODING_PORTABLE, 4, env4);
  if (entity == GM_AREA) {
    GmPutDouble(&cursor, GM_ENCODING_PORTABLE, 1, &area);
    GmPutDouble(&cursor, GM_ENCODING_PORTABLE, 1, &length);
  }
  out.append(trailer, static_cast<size_t>(cursor - trailer));
  return out;
}

// The peer: well-known binary, little-endian.
inline std::string peer_value(const std::vector<GmPoint>& points) {
  std::string out;
  out += '\x01';
  if (points.size() == 1) {
    put_le(out, 1, 4);
    put_le_double(out, points[0].x);
    put_le_double(out, points[0].y);
    return out;
  }
  put_le(out, 3, 4);
  put_le(out, 1, 4);
  put_le(out, points.size(), 4);
  for (const GmPoint& p : points) {
    put_le_double(out, p.x);
    put_le_double(out, p.y);
  }
  return out;
}

// A point's two whole units in one value of an answer's row.
inline uint64_t packed(const GmPoint& p) {
  return static_cast<uint64_t>(static_cast<uint32_t>(p.x)) << 32 | static_cast<uint32_t>(p.y);
}

// Ours read back: a points value (the head, the compressed feature, the trailer) decoded into the
// shape's arrays.
inline void decode_ours(const unsigned char* value, int length, GmShape* shape) {
  int32_t body = 0, count = 0, entity = 0;
  GVS_decode_varLONG(value + 8, &body);
  GVS_comp_feature_alloc_by_size(shape, 0, body + 8);
  if (body + 16 <= length) std::memcpy(shape->comp_buffer, value + 8, static_cast<size_t>(body + 8));
  GVS_decode_varLONG(GVS_decode_varLONG(value, &count), &entity);
  shape->numofpts = count;
  shape->entity = static_cast<int16_t>(entity);
  GVS_feature_uncompress(1, shape);
}

// The peer's read back: well-known binary of a point or a polygon (either byte order) as whole
// units; empty for anything else.
inline std::vector<GmPoint> decode_peer(const unsigned char* wkb, int length) {
  std::vector<GmPoint> points;
  int at = 0;
  const bool little = length > 0 && wkb[0] == 1;
  auto word = [&](int bytes) {
    uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) {
      const int shift = 8 * (little ? i : bytes - 1 - i);
      v |= static_cast<uint64_t>(at + i < length ? wkb[at + i] : 0) << shift;
    }
    at += bytes;
    return v;
  };
  auto point = [&] {
    const uint64_t x = word(8), y = word(8);
    double dx = 0, dy = 0;
    std::memcpy(&dx, &x, 8);
    std::memcpy(&dy, &y, 8);
    points.push_back({static_cast<int32_t>(std::llround(dx)), static_cast<int32_t>(std::llround(dy))});
  };
  at = 1;
  const uint64_t type = word(4);
  if (type == 1) {
    point();
  } else if (type == 3) {
    for (uint64_t rings = word(4); rings > 0 && at < length; --rings)
      for (uint64_t n = word(4); n > 0 && at < length; --n) point();
  }
  return points;
}

// What a table stores, each row as its name and every point in whole units, so that ours and
// the peer's compare: `query` answers the name and the shape's bytes (ours: ..Points; the
// peer's: ST_AsBinary), read in binary.
inline benchcmp::Answer stored_shapes(PGconn* pg, const std::string& query, bool peer_form) {
  PGresult* r = PQexecParams(pg, query.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 1);
  if (PQresultStatus(r) != PGRES_TUPLES_OK) {
    std::fprintf(stderr, "%.200s: %s", query.c_str(), PQresultErrorMessage(r));
    std::exit(1);
  }
  GmShape* shape = nullptr;
  GmShapeCreate(nullptr, &shape);
  benchcmp::Answer answer;
  for (int i = 0; i < PQntuples(r); ++i) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(PQgetvalue(r, i, 1));
    std::vector<GmPoint> points = peer_form ? decode_peer(bytes, PQgetlength(r, i, 1)) : std::vector<GmPoint>{};
    if (!peer_form) {
      decode_ours(bytes, PQgetlength(r, i, 1), shape);
      points.assign(shape->pts, shape->pts + std::max(shape->numofpts, 0));
    }
    benchcmp::Answer::Row row;
    row << std::hash<std::string>{}(PQgetvalue(r, i, 0)) << points.size();
    for (const GmPoint& p : points) row << packed(p);
    answer.add(row);
  }
  PQclear(r);
  GVS_comp_feature_free(shape);
  GmShapeFree(shape);
  return answer;
}

// One random point, or a small star-shaped polygon of 20 vertices (and the closing point).
inline std::vector<GmPoint> random_shape(std::mt19937& r, bool polygon) {
  if (!polygon) {
    std::uniform_int_distribution<int> c(0, kSpace);
    return {{c(r), c(r)}};
  }
  std::uniform_int_distribution<int> c(100, kSpace - 100);
  std::uniform_real_distribution<double> radius(10, 100);
  const int cx = c(r), cy = c(r);
  std::vector<GmPoint> s;
  for (int i = 0; i < 20; ++i) {
    const double a = -2 * M_PI * i / 20, rr = radius(r);
    s.push_back({cx + static_cast<int32_t>(std::lround(rr * std::cos(a))),
                 cy + static_cast<int32_t>(std::lround(rr * std::sin(a)))});
  }
  s.push_back(s.front());
  return s;
}

// The shapes of one kind, made from the seed, in a new staging table (id, ours, peer) by one
// binary COPY.
inline void load_staging(PGconn* pg, const char* table, int count, bool polygons, uint32_t seed) {
  ok(pg, std::string("CREATE UNLOGGED TABLE ") + table + " (id integer, ours bytea, peer bytea)");
  PQclear(exec(pg, std::string("COPY ") + table + " FROM STDIN (FORMAT binary)", false));
  std::mt19937 random(seed);
  GmShape* shape = nullptr;
  GmShapeCreate(nullptr, &shape);
  std::string buffer("PGCOPY\n\xff\r\n\0", 11);
  put_be(buffer, 0, 4);
  put_be(buffer, 0, 4);
  for (int i = 0; i < count; ++i) {
    const std::vector<GmPoint> s = random_shape(random, polygons);
    const std::string ours = ours_value(s, shape), peer = peer_value(s);
    put_be(buffer, 3, 2);
    put_be(buffer, 4, 4);
    put_be(buffer, static_cast<uint32_t>(i + 1), 4);
    put_be(buffer, ours.size(), 4);
    buffer += ours;
    put_be(buffer, peer.size(), 4);
    buffer += peer;
    if (buffer.size() > (1 << 20)) {
      PQputCopyData(pg, buffer.data(), static_cast<int>(buffer.size()));
      buffer.clear();
    }
  }
  put_be(buffer, 0xffff, 2);
  PQputCopyData(pg, buffer.data(), static_cast<int>(buffer.size()));
  PQputCopyEnd(pg, nullptr);
  PGresult* r = PQgetResult(pg);
  if (PQresultStatus(r) != PGRES_COMMAND_OK) {
    std::fprintf(stderr, "COPY %s: %s", table, PQresultErrorMessage(r));
    std::exit(1);
  }
  PQclear(r);
  GVS_comp_feature_free(shape);
  GmShapeFree(shape);
}

// The peer's binary COPY data of the shapes: name ("n" and the index), well-known binary, id
// (the index plus one).
inline std::string copy_data(const std::vector<std::vector<GmPoint>>& shapes) {
  std::string out("PGCOPY\n\xff\r\n\0", 11);
  put_be(out, 0, 4);
  put_be(out, 0, 4);
  for (size_t i = 0; i < shapes.size(); ++i) {
    const std::string name = "n" + std::to_string(i), wkb = peer_value(shapes[i]);
    put_be(out, 3, 2);
    put_be(out, name.size(), 4);
    out += name;
    put_be(out, wkb.size(), 4);
    out += wkb;
    put_be(out, 4, 4);
    put_be(out, static_cast<uint32_t>(i + 1), 4);
  }
  put_be(out, 0xffff, 2);
  return out;
}

// Binary COPY of the data into the table: the seconds it took.
inline double copy_in(PGconn* pg, const std::string& table, const std::string& data) {
  const auto start = std::chrono::steady_clock::now();
  PQclear(exec(pg, "COPY " + table + " FROM STDIN (FORMAT binary)"));
  constexpr size_t kChunk = 1 << 20;
  for (size_t at = 0; at < data.size(); at += kChunk)
    PQputCopyData(pg, data.data() + at, static_cast<int>(std::min(kChunk, data.size() - at)));
  PQputCopyEnd(pg, nullptr);
  PGresult* r = PQgetResult(pg);
  if (PQresultStatus(r) != PGRES_COMMAND_OK) {
    std::fprintf(stderr, "COPY %s: %s", table.c_str(), PQresultErrorMessage(r));
    std::exit(1);
  }
  PQclear(r);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Square query windows of a fraction of the space's area, at whole-unit origins, the same for
// every benchmark that asks with the same seed.
struct Window {
  double x0, y0, x1, y1;
};
inline std::vector<Window> windows(double fraction, int count, uint32_t seed) {
  std::mt19937 random(seed);
  const double side = kSpace * std::sqrt(fraction);
  std::uniform_real_distribution<double> at(0, kSpace - side);
  std::vector<Window> out;
  for (int i = 0; i < count; ++i) {
    const double x = std::floor(at(random)), y = std::floor(at(random));
    out.push_back({x, y, x + side, y + side});
  }
  return out;
}

}  // namespace benchpeer

#endif
