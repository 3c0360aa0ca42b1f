// The tiles of one raster: DB_stream_fetch_tile over the stream's tile query (constraint, init,
// fetch until -4; tiles handed out as pointers into the rowset buffer) against the same SQL
// through libpq alone in binary single-row mode, the length word read and the data touched on
// both sides (each round's tiles compared: place, length and data), in a database of the
// benchmark's own on the private cluster. Three bands of 8-bit tiles of 128 x 128 pixels; the
// ratio is the peer's time over ours (above 1: we are faster).
//   GVB_BENCH_RASTER_TILES  tiles per band (default 900, a grid of 30 x 30)
#include <libpq-fe.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench_cli_common.h"
#include "bench_layer_common.h"
#include "bench_raster_library.h"
#include "bench_raster_peer.h"
#include "svrsys/db_instance.h"
#include "svrsys/db_stream.h"
#include "svrsys/layer/layer_hooks.h"
#include "svrsys/layer/layer_raster_tiles.h"

namespace {

using benchrasterpeer::peer;
using benchrasterpeer::Sums;
using Clock = std::chrono::steady_clock;
using benchcli::env;
using benchcli::pg_ok;
using benchcli::seconds_since;

constexpr int kBlock = 128;
constexpr int kBands = 3;
constexpr int kRasterBufferSize = 102400;  // the instance default of RASTERBUFSIZE

}  // namespace

int main() {
  benchcli::require_cluster("bench_raster_tiles");
  const int per_band = env("GVB_BENCH_RASTER_TILES").empty() ? 900 : std::atoi(env("GVB_BENCH_RASTER_TILES").c_str());
  int side = 1;
  while (side * side < per_band) ++side;
  const std::string database = "bench_tiles_" + std::to_string(getpid());
  PGconn* admin = benchcli::pg_connect();
  pg_ok(admin, "CREATE DATABASE " + database);
  {
    PGconn* pg = benchcli::pg_connect_to(database);
    pg_ok(pg,
          "CREATE SCHEMA IF NOT EXISTS gvb;"
          "CREATE TABLE gvb.raster_columns (rastercolumn_id INTEGER, owner VARCHAR(32), table_name VARCHAR(128), "
          "raster_column VARCHAR(32), database_name VARCHAR(32), description VARCHAR(65), config_keyword "
          "VARCHAR(32), cdate INTEGER, minimum_id INTEGER, rastercolumn_mask INTEGER, srid INTEGER);"
          "INSERT INTO gvb.raster_columns VALUES (1, 'GVB', 'IMAGES', 'RAS', NULL, NULL, NULL, 0, 1, 0, 1);"
          "CREATE TABLE gvb.gvb_bnd_1 (rasterband_id INTEGER NOT NULL, sequence_nbr INTEGER NOT NULL, raster_id "
          "INTEGER NOT NULL, band_types INTEGER NOT NULL, block_width INTEGER NOT NULL, block_height INTEGER NOT NULL);"
          "CREATE TABLE gvb.gvb_blk_1 (rasterband_id INTEGER NOT NULL, rrd_factor INTEGER NOT NULL, row_nbr INTEGER "
          "NOT NULL, col_nbr INTEGER NOT NULL, block_data BYTEA NOT NULL);"
          "CREATE UNIQUE INDEX gvb_blk_1_uk ON gvb.gvb_blk_1 (rasterband_id, rrd_factor, row_nbr, col_nbr)");
    const int pixels = kBlock * kBlock;
    for (int b = 1; b <= kBands; ++b)
      pg_ok(pg, "INSERT INTO gvb.gvb_bnd_1 VALUES (" + std::to_string(b) + ", " + std::to_string(b) + ", 1, " +
                    std::to_string(64 << 16) + ", " + std::to_string(kBlock) + ", " + std::to_string(kBlock) + ")");
    // Each tile: the length word (16,384 little-endian) and pixels that differ by tile.
    auto t = Clock::now();
    pg_ok(pg, "INSERT INTO gvb.gvb_blk_1 SELECT b, 0, r, c, '\\x00400000'::bytea || "
              "decode(repeat(lpad(to_hex((b * 31 + r * 7 + c) % 256), 2, '0'), " + std::to_string(pixels) +
              "), 'hex') FROM generate_series(1, " + std::to_string(kBands) + ") b, generate_series(0, " +
              std::to_string(side - 1) + ") r, generate_series(0, " + std::to_string(side - 1) + ") c");
    pg_ok(pg, "VACUUM ANALYZE gvb.gvb_blk_1");
    pg_ok(pg, "VACUUM ANALYZE gvb.gvb_bnd_1");
    std::printf("load_seconds: %.2f\n", seconds_since(t));
    PQfinish(pg);
  }
  DB_INSTANCE* instance = benchlayer::open_instance(database, DB_INSTANCE_CONFIG{});
  Sums warm;
  peer(database, &warm);
  std::vector<double> our_times, peer_times;
  benchcmp::Verdict verdict("bench_raster_tiles");
  for (int round = 0; round < 5; ++round) {
    Sums a, b;
    our_times.push_back(benchrasterlibrary::fetch_tiles(instance, kRasterBufferSize, &a));
    peer_times.push_back(peer(database, &b));
    verdict.compare("tiles, round " + std::to_string(round), a.answer, benchcmp::reference(b.answer));
    if (round == 0) std::printf("tiles: %lld\nbytes: %lld\n", a.tiles, a.bytes);
  }
  double mine = benchcli::median(our_times), theirs = benchcli::median(peer_times);
  std::printf("ours_seconds: %.4f\nlibpq_seconds: %.4f\n", mine, theirs);
  DB_instance_close(instance);
  pg_ok(admin, "DROP DATABASE " + database + " WITH (FORCE)");
  PQfinish(admin);
  if (const int status = verdict.finish()) return status;
  std::printf("ratio: %.3f\n", theirs / mine);
  return 0;
}
