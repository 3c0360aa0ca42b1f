// The reference of the raster tile benchmarks: one raster's tiles (raster 1 of raster column 1,
// level 0) through libpq alone in binary single-row mode, the length word read and the data
// touched, and the sums and answer (each tile's place and data) both ways are compared by.
#ifndef GVB_BENCH_RASTER_PEER_H
#define GVB_BENCH_RASTER_PEER_H

#include <arpa/inet.h>
#include <libpq-fe.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bench_cli_common.h"
#include "bench_compare.h"

namespace benchrasterpeer {

using Clock = std::chrono::steady_clock;
using benchcli::seconds_since;

struct Sums {
  long long tiles = 0;
  long long bytes = 0;
  benchcmp::Answer answer;  // each tile: its row, column, length and the bytes touched
};

inline void add(Sums& s, int32_t row, int32_t column, const unsigned char* data, int32_t length) {
  ++s.tiles;
  s.bytes += length;
  // One byte per cache line: the data is read where it lies, as a caller's copy would.
  uint64_t touched = 0;
  for (int32_t i = 0; i < length; i += 64) touched = touched * 31 + data[i];
  s.answer.add({static_cast<uint32_t>(row), static_cast<uint32_t>(column), static_cast<uint32_t>(length), touched});
}

inline int32_t be32(const char* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return static_cast<int32_t>(ntohl(v));
}

// The tiles through `pg`, a connection the caller keeps: its backend has what earlier queries
// left in its caches, as the server process's connection has.
inline double peer(PGconn* pg, Sums* sums) {
  auto start = Clock::now();
  const char* text =
      "SELECT blk.rasterband_id, rrd_factor, row_nbr, col_nbr, band_types, block_width*block_height, block_data "
      "FROM gvb.gvb_bnd_1 bnd, gvb.gvb_blk_1 blk WHERE blk.rasterband_id = bnd.rasterband_id AND raster_id = $1 "
      "AND rrd_factor = $2 ORDER BY row_nbr, col_nbr, sequence_nbr";
  const char* values[] = {"1", "0"};
  PQsendQueryParams(pg, text, 2, nullptr, values, nullptr, nullptr, 1);
  PQsetSingleRowMode(pg);
  long long header = 0;
  while (PGresult* r = PQgetResult(pg)) {
    if (PQresultStatus(r) == PGRES_SINGLE_TUPLE) {
      for (int c = 0; c < 6; ++c) header += be32(PQgetvalue(r, 0, c));
      const auto* block = reinterpret_cast<const unsigned char*>(PQgetvalue(r, 0, 6));
      int32_t length = static_cast<int32_t>(block[0] | block[1] << 8 | block[2] << 16 | block[3] << 24);
      add(*sums, be32(PQgetvalue(r, 0, 2)), be32(PQgetvalue(r, 0, 3)), block + 4, length);
    } else if (PQresultStatus(r) != PGRES_TUPLES_OK) {
      std::fprintf(stderr, "peer: %s", PQresultErrorMessage(r));
      std::exit(1);
    }
    PQclear(r);
  }
  double t = seconds_since(start);
  if (header == 0) std::fprintf(stderr, "peer: no header values\n");
  return t;
}

// The same through a connection of its own, made before the clock starts.
inline double peer(const std::string& database, Sums* sums) {
  PGconn* pg = benchcli::pg_connect_to(database);
  const double t = peer(pg, sums);
  PQfinish(pg);
  return t;
}

}  // namespace benchrasterpeer

#endif
