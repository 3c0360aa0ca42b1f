// Shared by the raster benchmarks through a server process: an instance with the raster column
// GVB.IMAGES.RAS (number 1, registered with its raster flag), its server started, and the
// client's side of a stream over the raster column.
#ifndef GVB_BENCH_RASTER_COMMON_H
#define GVB_BENCH_RASTER_COMMON_H

#include <libpq-fe.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench_cli_common.h"
#include "bench_server_common.h"
#include "svrsys/catalog/catalog_bands.h"
#include "svrsys/catalog/catalog_rasters.h"
#include "system/raster_buf.h"

namespace benchraster {

using benchserver::fail;

constexpr int32_t kTile = 128;  // three bands of 128 x 128 8-bit tiles
constexpr int32_t kBands = 3;

// Tiles per band, a square grid of `side` x `side` (GVB_BENCH_RASTER_TILES, default 900).
inline int32_t grid_side() {
  const std::string given = benchcli::env("GVB_BENCH_RASTER_TILES");
  const int per_band = given.empty() ? 900 : std::atoi(given.c_str());
  int32_t side = 1;
  while (side * side < per_band) ++side;
  return side;
}

// The benchmark's database with an instance catalogue, the raster column and a server process
// over the native socket kind.
struct Instance {
  std::string database, upper, home, name;
  PGconn* admin = nullptr;
  PGconn* pg = nullptr;
  DB_INSTANCE* instance = nullptr;
  SM_HANDLE* segment = nullptr;
  std::unique_ptr<benchserver::Server> server;

  explicit Instance(const char* prefix) {
    database = std::string(prefix) + "_" + std::to_string(getpid());
    upper = database;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    home = benchserver::make_home(prefix);
    setenv("GVB_DATABASE", database.c_str(), 1);
    admin = benchcli::pg_connect();
    benchcli::pg_ok(admin, "CREATE DATABASE " + database);
    pg = benchcli::pg_connect_to(database);
    benchcli::pg_ok(pg, "CREATE SCHEMA IF NOT EXISTS gvb; CREATE TABLE gvb.images (id INTEGER, ras INTEGER)");
    instance = benchserver::open_catalogue_instance(database);
    benchserver::make_catalogue(instance, upper, {});
    benchcli::pg_ok(pg, "INSERT INTO gvb.dbtune VALUES ('DEFAULTS', 'RAS_STORAGE', '') ON CONFLICT DO NOTHING;"
                        "INSERT INTO db2gse.gse_coord_ref VALUES (1, 'plane', NULL, NULL, NULL, 'UNKNOWN');"
                        "INSERT INTO db2gse.gse_spatial_ref VALUES (1, 'plane', 0, 0, 1, 0, 1, 0, 1, 1)");
    rastercolumn r{};
    r.column.rastercolumn_id = 1;
    std::snprintf(r.column.database_name, sizeof r.column.database_name, "%s", upper.c_str());
    std::snprintf(r.column.owner, sizeof r.column.owner, "GVB");
    std::snprintf(r.column.table_name, sizeof r.column.table_name, "IMAGES");
    std::snprintf(r.column.raster_column, sizeof r.column.raster_column, "RAS");
    r.column.minimum_id = 1;
    r.column.srid = 1;
    if (int rc = DB_sp_rastercolumn_def_insert(instance, &r)) fail("raster column", rc);
    if (int rc = DB_rastercolumn_create_tables(instance, 1, "GVB.IMAGES")) fail("raster tables", rc);
    benchcli::pg_ok(pg, "INSERT INTO gvb.table_registry (registration_id, database_name, owner, table_name, "
                        "rowid_column, object_flags, registration_date) VALUES (1, '" + upper +
                        "', 'GVB', 'IMAGES', '', 64, 0)");
    name = std::string(prefix) + std::to_string(getpid());
    segment = benchserver::make_segment(instance, name);
  }
  void serve() { server = std::make_unique<benchserver::Server>(name, database, home, TENDR_OWN_SOCKET_REPORTED); }
  ~Instance() {
    server.reset();
    PQfinish(pg);
    benchserver::end_instance(segment, instance, admin, database, home);
  }
  chanlsys* ch() const { return server->channel; }
  int32_t status() const { return server->status(); }
};

// A band of the grid: `side` tiles across and down, its origin at (0, height - 1).
inline RASTERBAND grid_band(int32_t id, int32_t raster, int32_t number, int32_t side) {
  RASTERBAND b{};
  b.rasterband_id = id;
  b.band_number = number;
  b.raster_id = raster;
  b.rastercolumn_id = 1;
  b.band_types = 64 << 16;
  b.band_width = b.band_height = side * kTile;
  b.block_width = b.block_height = kTile;
  b.extent = {0, 0, side * kTile - 1.0, side * kTile - 1.0};
  b.block_origin_y = side * kTile - 1.0;
  return b;
}

// The stream's query of the raster column; the column answer read.
inline void query_raster_column(Instance& in, int32_t stream) {
  benchserver::query_column(*in.server, stream, "IMAGES", "RAS");
  int16_t count = 0;
  column_def* defs = nullptr;
  int32_t column_id = 0;
  if (CH_read_column_def(in.ch(), &count, &defs) != 0 || CH_read_long(in.ch(), &column_id) != 0) fail("columns", -1);
  std::free(defs);
}

// The wire reader of a raster's tiles: StreamQueryRasterTile (all bands of raster 1 in the
// given order), then StreamNextRasterBuffer until the last buffer, each tile taken out of its
// buffer as it came (still encoded) and handed to on_tile.
template <typename OnTile>
void read_tiles_on_wire(Instance& in, int32_t stream, raster_buf* buffer, int32_t interleave, OnTile on_tile) {
  chanlsys* ch = in.ch();
  std::vector<unsigned char> data(kTile * kTile * 2);
  GV_RASCONSTRAINT c{};
  std::memcpy(c.tag, GV_RASCONSTRAINT_TAG, 4);
  c.num_bands = 0;
  c.interleave = interleave;
  CH_write_command(ch, CH_CMD_StreamQueryRasterTile);
  CH_write_long(ch, stream);
  CH_write_long(ch, 1);
  CH_write_rasconstraint(ch, &c);
  CH_flush(ch);
  if (int32_t rc = in.status(); rc != 0) fail("tile query", rc);
  int32_t n = 0, word = 0;
  CH_read_long(ch, &n);
  for (int i = 0; i < 2 + 2 * n; ++i) CH_read_long(ch, &word);
  for (bool last = false; !last;) {
    CH_write_command(ch, CH_CMD_StreamNextRasterBuffer);
    CH_write_long(ch, stream);
    CH_flush(ch);
    if (RB_receive_buffer(buffer, ch) != 0 || RB_get_error(buffer) != 0) fail("tile buffer", RB_get_error(buffer));
    GV_RASTILEINFO tile{};
    tile.data = data.data();
    tile.data_capacity = static_cast<int32_t>(data.size());
    while (RB_get_tile(buffer, &tile, 0) == 0) on_tile(tile);
    last = RB_is_last(buffer);
  }
}

inline void delete_stream(Instance& in, int32_t stream) {
  CH_write_command(in.ch(), CH_CMD_DeleteStream);
  CH_write_long(in.ch(), stream);
  CH_flush(in.ch());
  in.status();
}

}  // namespace benchraster

#endif
