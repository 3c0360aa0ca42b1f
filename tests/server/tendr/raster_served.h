// Server processes over an instance with a raster column (GVB.IMAGES.RAS, registered with its
// raster flag) made through the catalogue data access, and a client's side of raster tile
// queries: the stream's query of the column, the tile query's answer and the tile buffers.
#ifndef GVB_TEST_TENDR_RASTER_SERVED_H
#define GVB_TEST_TENDR_RASTER_SERVED_H

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "server/tendr/instance_servers.h"
#include "svrsys/catalog/catalog_bands.h"
#include "svrsys/catalog/catalog_hooks.h"
#include "svrsys/catalog/catalog_rasters.h"
#include "system/raster_buf.h"

namespace tendr_test {

// Puts a raster column into the catalogue and the segment, lets tests store rasters, bands and
// tiles straight in the database, and reads the tiles back through a server. The column id below
// ties the two sides: the column's record, each raster and band, and the name of the tile table
// are all built from it. On the client side a reader's create() comes first, because the stream id
// it stores goes into each later command. Tile queries and constraints then name a level and
// bands, and next() or all() unpacks the received buffers into plain values that tests can
// compare.
constexpr int kRasterColumn = 3;

class RasterServed : public ServedInstance {
 protected:
  void SetUp() override {
    ServedInstance::SetUp();
    if (HasFatalFailure()) return;
    db_catalog_install_hooks();
    sql("INSERT INTO gvb.dbtune VALUES ('DEFAULTS', 'RAS_STORAGE', ''); "
        "INSERT INTO db2gse.gse_coord_ref VALUES (1, 'plane', NULL, NULL, NULL, 'UNKNOWN');"
        "INSERT INTO db2gse.gse_spatial_ref VALUES (1, 'plane', -100, -200, 1000, 0, 1, -5, 10, 1);"
        "CREATE TABLE gvb.images (id INTEGER, ras INTEGER); GRANT SELECT ON gvb.images TO PUBLIC;");
    // Zeroed first, so the fields not set here go to the insert as zero or empty text.
    rastercolumn r{};
    r.column.rastercolumn_id = kRasterColumn;
    std::snprintf(r.column.database_name, sizeof r.column.database_name, "%s", svrsys_test::upper(database).c_str());
    std::snprintf(r.column.owner, sizeof r.column.owner, "GVB");
    std::snprintf(r.column.table_name, sizeof r.column.table_name, "IMAGES");
    std::snprintf(r.column.raster_column, sizeof r.column.raster_column, "RAS");
    r.column.minimum_id = 1;
    r.column.srid = 1;
    ASSERT_EQ(DB_sp_rastercolumn_def_insert(instance, &r), 0) << DB_instance_get_xerr(instance).message;
    ASSERT_EQ(DB_rastercolumn_create_tables(instance, kRasterColumn, "GVB.IMAGES"), 0)
        << DB_instance_get_xerr(instance).message;
    sql("INSERT INTO gvb.table_registry (registration_id, database_name, owner, table_name, rowid_column, "
        "object_flags, registration_date) VALUES (1, '" + svrsys_test::upper(database) +
        "', 'GVB', 'IMAGES', 'ID', 65, 0)");
    // The base SetUp seeded the segment before this registration and raster column existed, so
    // both are read in again now; a server started later would otherwise not find them there.
    ASSERT_EQ(registry_init(segment, instance), 0);
    ASSERT_EQ(rascol_ids_init(segment, instance), 0);
  }

  // A failed ASSERT leaves only this method, not the test that called it; a caller that depends on
  // the row checks HasFatalFailure().
  void add_raster(int32_t raster_id) {
    RASTER record{0, raster_id, kRasterColumn, ""};
    ASSERT_EQ(DB_raster_def_insert(instance, &record), 0) << DB_instance_get_xerr(instance).message;
  }
  // A band of 8-bit pixels whose grid starts at the extent's upper-left corner, one unit a cell.
  static RASTERBAND band(int32_t id, int32_t raster, int32_t number, int32_t width = 8, int32_t height = 8,
                         int32_t tile = 4) {
    RASTERBAND b{};
    b.rasterband_id = id;
    b.band_number = number;
    b.raster_id = raster;
    b.rastercolumn_id = kRasterColumn;
    b.band_types = 64 << 16;
    b.band_width = width;
    b.band_height = height;
    b.block_width = b.block_height = tile;
    // The extent runs between the first and last cell positions, not the outer edges: a width of 8
    // gives x from 0 to 7. The origin's y is height - 1, the top row, so 8 by 8 cells with tile 4
    // make two tiles across and two down.
    b.extent = {0, 0, static_cast<double>(width - 1), static_cast<double>(height - 1)};
    b.block_origin_x = 0;
    b.block_origin_y = height - 1;
    return b;
  }
  void add_band(const RASTERBAND& b) {
    ASSERT_EQ(DB_rasterband_def_insert(instance, &b), 0) << DB_instance_get_xerr(instance).message;
  }
  // A stored tile: its length word (little-endian) and its bytes, then any bytes `after` them
  // that the length word leaves out.
  void add_tile(int32_t band_id, int32_t level, int32_t row, int32_t column, const std::string& data,
                const std::string& after = "") {
    // Hex digits let any byte, a quote or a zero included, pass through the SQL text. With data
    // "AB" and after "C" the result is 02000000414243: the length word counts 2, yet three bytes
    // follow it.
    std::string hex;
    char two[3];
    const uint32_t n = static_cast<uint32_t>(data.size());
    for (int i = 0; i < 4; ++i) hex += (std::snprintf(two, sizeof two, "%02x", (n >> (8 * i)) & 0xff), two);
    // The unsigned char matters: a plain char of 0x80 or above could be negative and print as more
    // than two digits.
    for (unsigned char c : data + after) hex += (std::snprintf(two, sizeof two, "%02x", c), two);
    sql("INSERT INTO gvb.gvb_blk_" + std::to_string(kRasterColumn) +
        " (rasterband_id, rrd_factor, row_nbr, col_nbr, block_data) VALUES (" + std::to_string(band_id) + ", " +
        std::to_string(level) + ", " + std::to_string(row) + ", " + std::to_string(column) + ", decode('" + hex +
        "', 'hex'))");
  }
};

// A received tile.
struct Tile {
  // next() fills these by position, so their order must match its initializer.
  int32_t band_id, row, column, level;
  std::string data;
  bool operator==(const Tile&) const = default;
};

// The tile query's answer.
struct TileAnswer {
  // The counts stay 0 and the bands empty when the server answers with a non-zero status.
  int32_t status = 1, count = 0, across = 0, down = 0;
  std::vector<std::pair<int32_t, int32_t>> bands;  // band id, band number
};

// A received tile buffer.
struct TileBuffer {
  // Status 1 with last 0 is what remains when no buffer could be received.
  int32_t status = 1, last = 0;
  std::vector<Tile> tiles;
  std::string bytes;  // the tiles' headers and data as they came
};

// The client's side of one stream reading a raster column's tiles.
struct RasterReader {
  // Held by reference, so the session must outlive the reader. Its channel is looked up at each
  // use, so the reader may be made before the session is connected.
  Session& c;
  int32_t id = 0;
  raster_buf* buffer = nullptr;
  explicit RasterReader(Session& session, int32_t buffer_size = 1 << 20) : c(session) {
    RB_init(&buffer, buffer_size);
  }
  ~RasterReader() { RB_free(&buffer); }
  chanlsys* ch() const { return c.channel; }
  int32_t create() {
    return c.create_stream(&id);
  }
  // The stream's query of the raster column; its answer read (the query form adds the column id).
  int32_t query(const std::string& table = "IMAGES", const std::string& column = "RAS") {
    c.start(CH_CMD_QueryLayer).put(id);
    CH_write_short(ch(), 1);
    CH_write_dynamic_string(ch(), column.c_str());
    // The construct takes writable char pointers, hence a local copy that lives until the request
    // is written.
    std::string t = table;
    char* tables[] = {t.data()};
    GV_SQL_CONSTRUCT construct{1, tables, nullptr};
    CH_write_construct(ch(), &construct);
    const int32_t status = c.done();
    if (status != 0) return status;
    int16_t count = 0;
    column_def* defs = nullptr;
    if (CH_read_column_def(ch(), &count, &defs) != 0) return 1;
    // Each raster column's definition is followed by one more number. It must be read here, or the
    // next command would take it for its own status.
    for (int i = 0; i < count; ++i)
      if (defs[i].column_type == SB_COLUMN_RASTER) c.next();
    std::free(defs);
    return 0;
  }
  // The result points into the caller's vector, which must stay alive and unchanged until the
  // constraint is written. An empty vector becomes a null pointer with count 0.
  static GV_RASCONSTRAINT constraint(int32_t level, std::vector<int32_t>& bands) {
    GV_RASCONSTRAINT k{};
    std::memcpy(k.tag, GV_RASCONSTRAINT_TAG, 4);
    k.level = level;
    k.num_bands = bands.empty() ? 0 : static_cast<int32_t>(bands.size());
    k.bands = bands.empty() ? nullptr : bands.data();
    k.interleave = 2;
    return k;
  }
  TileAnswer query_tiles(int32_t raster_id, int32_t level, std::vector<int32_t> bands = {}) {
    GV_RASCONSTRAINT k = constraint(level, bands);
    c.start(CH_CMD_StreamQueryRasterTile).put(id).put(raster_id);
    CH_write_rasconstraint(ch(), &k);
    TileAnswer a;
    a.status = c.done();
    if (a.status != 0) return a;
    a.count = c.next();
    a.across = c.next();
    a.down = c.next();
    for (int i = 0; i < a.count; ++i) {
      // Read in a statement of its own: C++ leaves the order of evaluating call arguments open, so
      // two reads in one call could swap id and number.
      const int32_t band_id = c.next();
      a.bands.emplace_back(band_id, c.next());
    }
    return a;
  }
  int32_t set_constraint(int32_t level, std::vector<int32_t> bands = {}) {
    GV_RASCONSTRAINT k = constraint(level, bands);
    c.start(CH_CMD_StreamSetRasterConstraints).put(id);
    CH_write_rasconstraint(ch(), &k);
    return c.done();
  }
  TileBuffer next() {
    c.start(CH_CMD_StreamNextRasterBuffer).put(id);
    CH_flush(ch());
    TileBuffer b;
    if (RB_receive_buffer(buffer, ch()) != 0) return b;
    b.status = RB_get_error(buffer);
    b.last = RB_is_last(buffer);
    // A copy, so it stays valid after the reader's buffer is filled again by a later call.
    b.bytes.assign(reinterpret_cast<const char*>(buffer->block), static_cast<size_t>(buffer->bytes_used));
    GV_RASTILEINFO t{};
    // Room for one tile of up to 1,048,576 bytes, reused for each tile; the loop therefore copies
    // the data out before fetching the next. Any non-zero result ends the loop, whether the tiles
    // ran out or one could not be read.
    std::vector<unsigned char> data(1 << 20);
    t.data = data.data();
    t.data_capacity = static_cast<int32_t>(data.size());
    while (RB_get_tile(buffer, &t, 0) == 0)
      b.tiles.push_back({t.band_id, t.row, t.column, t.level,
                         std::string(reinterpret_cast<char*>(t.data), t.data_length)});
    return b;
  }
  // Every buffer until the last one (at most `limit`).
  std::vector<TileBuffer> all(int limit = 100) {
    std::vector<TileBuffer> buffers;
    // At least one buffer is fetched, even with a limit of 0. A non-zero status also stops the
    // loop, so a lost connection gives one failed entry at the end instead of repeated attempts up
    // to the limit.
    do buffers.push_back(next());
    while (!buffers.back().last && buffers.back().status == 0 && static_cast<int>(buffers.size()) < limit);
    return buffers;
  }
};

}  // namespace tendr_test

#endif
