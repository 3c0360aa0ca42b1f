// Raster tile storage of a stream: a raster column with rasters, bands and tiles made through
// the catalogue and the stream's own inserts; the tile query's texts, rowsets, raster changes
// and level-0 offsets; single tiles by key; conflicting tiles set aside; commits by volume;
// the raster id of a business row; and the failures.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "server/svrsys/catalog/raster_fixture.h"
#include "svrsys/catalog/catalog_bands.h"
#include "svrsys/catalog/catalog_hooks.h"
#include "svrsys/db_dbms.h"
#include "svrsys/db_stream.h"
#include "svrsys/db_trans.h"
#include "svrsys/layer/layer_raster_tiles.h"
#include "svrsys/layer/layer_shape_value.h"
#include "svrsys/layer/layer_stream_write.h"
#include "svrsys/layer/layer_update.h"
#include "system/gvb_status.h"

// The last tile query the library prepared.
std::string g_tile_query;
extern "C" SQLRETURN __real_SQLPrepare(SQLHSTMT, SQLCHAR*, SQLINTEGER);
extern "C" SQLRETURN __wrap_SQLPrepare(SQLHSTMT statement, SQLCHAR* text, SQLINTEGER length) {
  std::string t(reinterpret_cast<const char*>(text));
  if (t.find("blk.rasterband_id") != std::string::npos) g_tile_query = t;
  return __real_SQLPrepare(statement, text, length);
}

// Block fetches of rowsets.
int g_rowset_fetches = 0;
extern "C" SQLRETURN __real_SQLFetchScroll(SQLHSTMT, SQLSMALLINT, SQLLEN);
extern "C" SQLRETURN __wrap_SQLFetchScroll(SQLHSTMT statement, SQLSMALLINT orientation, SQLLEN offset) {
  ++g_rowset_fetches;
  return __real_SQLFetchScroll(statement, orientation, offset);
}

namespace {

constexpr int kColumn = 5;
// 4 x 4 pixels of 8 bits: 16 pixel bytes, 2 mask bytes and the 4-byte length = 22 tile bytes.
constexpr int kTileBytes = 22;
// Twice 113 bytes hold three tiles: 22 tile bytes take a slot of 35 (room for deflate's
// growth) and 40 bytes of column cells.
constexpr int kRasterBufferSize = 113;

int32_t registration_of(void*, const char* name, REGISTRATION* out) {
  *out = REGISTRATION{};
  out->object_flags = svrsys_test::upper(name).find("PARCELS") != std::string::npos ? 0x40 : 0;
  return 0;
}

using Key = std::tuple<int, int, int, int>;  // band id, level, row, column

class RasterTiles : public catalog_test::RasterTest {
 protected:
  DB_STREAM* stream = nullptr;
  std::map<Key, std::string> stored;  // what each tile holds

  void SetUp() override {
    config.registration_by_name_fn = registration_of;
    RasterTest::SetUp();
    if (HasFatalFailure()) return;
    db_catalog_install_hooks();
    rastercolumn r = column_record(kColumn);
    create_column(r);
    if (HasFatalFailure()) return;
    for (int raster : {7, 8, 9}) {
      RASTER record{0, raster, kColumn, ""};
      ASSERT_EQ(DB_raster_def_insert(instance, &record), 0) << xerr().message;
    }
    // Raster 7 has bands 1 to 3 (ids 1 to 3), raster 8 band 1 (id 4), raster 9 band 1 (id 9).
    for (auto [id, raster, sequence] : {std::tuple{1, 7, 1}, {2, 7, 2}, {3, 7, 3}, {4, 8, 1}, {9, 9, 1}}) {
      RASTERBAND b = band(id, raster, sequence);
      ASSERT_EQ(DB_rasterband_def_insert(instance, &b), 0) << xerr().message;
    }
    ASSERT_EQ(db_commit(), 0);
    g_tile_query.clear();
    stream = new_stream(kRasterBufferSize);
    ASSERT_EQ(find_column(stream), 0) << stream->xerr.message;
  }
  void TearDown() override {
    free_stream(stream);
    if (instance) DB_trans_set_autocommit(instance, 0);
    RasterTest::TearDown();
  }

  RASTERBAND band(int id, int raster, int sequence) {
    RASTERBAND b{};
    b.rasterband_id = id;
    b.band_number = sequence;
    b.raster_id = raster;
    b.rastercolumn_id = kColumn;
    b.band_types = 64 << 16;  // 8-bit pixels
    b.band_width = b.band_height = 64;
    b.block_width = b.block_height = 4;
    b.extent = {0, 0, 63, 63};
    b.block_origin_x = 0;
    b.block_origin_y = 63;
    return b;
  }

  DB_STREAM* new_stream(int raster_buffer_size) {
    DB_STREAM_SPEC spec{};
    spec.values[DB_STREAM_RASTER_BUFFER_SLOT] = raster_buffer_size;
    DB_STREAM* s = nullptr;
    EXPECT_EQ(DB_stream_init(&s, instance, DB_STREAM_USER_TAG{owner.c_str(), {}}, spec), 0);
    return s;
  }
  static void free_stream(DB_STREAM*& s) {
    if (s) DB_stream_free(s);
    std::free(s);
    s = nullptr;
  }
  // The raster column of the stream's table, as the set-up of a query or insert finds it.
  int find_column(DB_STREAM* s) {
    std::string column = "RAS", table = "PARCELS";
    char* columns[] = {column.data()};
    char* tables[] = {table.data()};
    return S_stream_find_raster_column(s, 1, columns, 1, tables, 2);
  }

  // Stores a tile through the stream: the data behind 4 free bytes.
  int insert(DB_STREAM* s, Key key, const std::string& data) {
    std::vector<unsigned char> buffer(4 + data.size());
    std::memcpy(buffer.data() + 4, data.data(), data.size());
    auto [band_id, level, row, column] = key;
    int status = DB_execute_insert_tile(s, band_id, row, column, level, buffer.data(), static_cast<int32_t>(data.size()));
    if (status == 0) stored[key] = data;
    return status;
  }
  std::string at(int band_id, int level, int row, int column) { return stored[Key{band_id, level, row, column}]; }
  static std::string content(Key key) {
    auto [b, l, r, c] = key;
    std::string text = "b" + std::to_string(b) + "l" + std::to_string(l) + "r" + std::to_string(r) + "c" +
                       std::to_string(c);
    text.push_back('\0');
    text.push_back('\xff');  // bytes, not text
    return text;
  }
  // Tiles of bands 1-3 (raster 7) at level 0, rows 10-12, columns 20-21; level 1 row 5 column
  // 10; band 4 (raster 8) rows 10-11, column 20.
  void insert_fixture_tiles() {
    for (int b = 1; b <= 3; ++b)
      for (int r = 10; r <= 12; ++r)
        for (int c = 20; c <= 21; ++c) ASSERT_EQ(insert(stream, {b, 0, r, c}, content({b, 0, r, c})), 0);
    for (int b = 1; b <= 3; ++b) ASSERT_EQ(insert(stream, {b, 1, 5, 10}, content({b, 1, 5, 10})), 0);
    for (int r = 10; r <= 11; ++r) ASSERT_EQ(insert(stream, {4, 0, r, 20}, content({4, 0, r, 20})), 0);
    ASSERT_EQ(db_commit(), 0);
  }

  static GV_RASCONSTRAINT* constraint(int level, std::vector<int> bands, int interleave = 0) {
    auto* c = static_cast<GV_RASCONSTRAINT*>(std::calloc(1, sizeof(GV_RASCONSTRAINT)));
    std::memcpy(c->tag, GV_RASCONSTRAINT_TAG, 4);
    c->level = level;
    c->num_bands = bands.empty() ? GV_RASCONSTRAINT_ALL_BANDS : static_cast<int32_t>(bands.size());
    if (!bands.empty()) {
      c->bands = static_cast<int32_t*>(std::calloc(bands.size(), sizeof(int32_t)));
      for (size_t i = 0; i < bands.size(); ++i) c->bands[i] = bands[i];
    }
    c->interleave = interleave;
    return c;
  }
  static GV_RASCONSTRAINT* with_range(GV_RASCONSTRAINT* c, int min_column, int min_row, int max_column, int max_row) {
    c->envelope_flag = 1;
    c->min_column = min_column;
    c->min_row = min_row;
    c->max_column = max_column;
    c->max_row = max_row;
    return c;
  }

  struct Tile {
    int band_id, level, row, column, pixel_word, pixel_count;
    std::string data;
  };
  // Fetches until the end: the tiles and the final status.
  std::vector<Tile> fetch_all(int raster_id, int* final_status = nullptr) {
    std::vector<Tile> tiles;
    GV_RASTILEINFO info{};
    int status;
    while ((status = DB_stream_fetch_tile(stream, raster_id, &info)) == 0)
      tiles.push_back({info.band_id, info.level, info.row, info.column, info.pixel_word, info.pixel_count,
                       std::string(reinterpret_cast<char*>(info.data), info.data_length)});
    if (final_status) *final_status = status;
    return tiles;
  }
  std::string blocks() { return table("gvb_blk_", kColumn); }
};

TEST_F(RasterTiles, TilesWrittenThroughTheStreamAreStoredWithTheirLengthWord) {
  ASSERT_NO_FATAL_FAILURE(insert_fixture_tiles());
  EXPECT_EQ(sql("SELECT count(*) FROM " + blocks()), "23");
  Key key{2, 0, 11, 21};
  // The stored value: the data length as 4 little-endian bytes, then the data.
  std::string expected_hex;
  char hex[3];
  std::string data = content(key);
  for (unsigned char byte : std::string{static_cast<char>(data.size()), 0, 0, 0} + data) {
    std::snprintf(hex, sizeof hex, "%02x", byte);
    expected_hex += hex;
  }
  EXPECT_EQ(sql("SELECT encode(block_data, 'hex') FROM " + blocks() +
                " WHERE rasterband_id = 2 AND rrd_factor = 0 AND row_nbr = 11 AND col_nbr = 21"),
            expected_hex);
}

TEST_F(RasterTiles, QueryTextsFollowTheConstraint) {
  std::string band_table = owner + ".GVB_BND_5", block_table = owner + ".GVB_BLK_5";
  std::string head = "SELECT    blk.rasterband_id, rrd_factor, row_nbr, col_nbr, band_types, block_width*block_height, "
                     "block_data FROM " + band_table + " bnd, " + block_table +
                     " blk WHERE blk.rasterband_id = bnd.rasterband_id AND raster_id = ? ";
  struct Case {
    GV_RASCONSTRAINT* constraint;
    std::string tail;
  } cases[] = {
      {constraint(0, {2}), "AND sequence_nbr = 2 AND rrd_factor = ? ORDER BY row_nbr, col_nbr, sequence_nbr"},
      {constraint(1, {1, 3}, 2), "AND (sequence_nbr IN (1, 3)) AND rrd_factor = ? ORDER BY sequence_nbr, row_nbr, col_nbr"},
      {with_range(constraint(0, {}), 20, 11, 20, 11),
       "AND rrd_factor = ? AND (row_nbr = 11 AND col_nbr = 20) ORDER BY row_nbr, col_nbr, sequence_nbr"},
      {with_range(constraint(0, {1, 2, 3}), 20, 10, 21, 12),
       "AND (sequence_nbr IN (1, 2, 3)) AND rrd_factor = ? AND (row_nbr >= 10 AND row_nbr <= 12 AND col_nbr >= 20 AND "
       "col_nbr <= 21) ORDER BY row_nbr, col_nbr, sequence_nbr"},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(DB_stream_set_raster_constraint(stream, c.constraint, 0, 0), 0);
    ASSERT_EQ(DB_stream_init_raster_query(stream), 0) << stream->xerr.message;
    EXPECT_EQ(g_tile_query, head + c.tail);
  }
  // Without a constraint: every band at level 0.
  DB_STREAM* plain = new_stream(kRasterBufferSize);
  ASSERT_EQ(find_column(plain), 0);
  ASSERT_EQ(DB_stream_init_raster_query(plain), 0);
  EXPECT_EQ(g_tile_query, head + "AND rrd_factor = ? ORDER BY row_nbr, col_nbr, sequence_nbr");
  free_stream(plain);
  // GVBPRETTYSQL writes a newline after every group.
  setenv("GVBPRETTYSQL", "1", 1);
  ASSERT_EQ(DB_stream_set_raster_constraint(stream, with_range(constraint(0, {1, 3}), 20, 11, 20, 11), 0, 0), 0);
  int status = DB_stream_init_raster_query(stream);
  unsetenv("GVBPRETTYSQL");
  ASSERT_EQ(status, 0);
  EXPECT_EQ(g_tile_query,
            "SELECT    blk.rasterband_id, rrd_factor, row_nbr, col_nbr, band_types, block_width*block_height, "
            "block_data \nFROM " + band_table + " bnd, " + block_table +
            " blk \nWHERE blk.rasterband_id = bnd.rasterband_id AND raster_id = ? \nAND (sequence_nbr IN (1\n, 3\n)) \n"
            "AND rrd_factor = ?\n AND\n (row_nbr = 11\n AND col_nbr = 20\n)\n ORDER BY row_nbr, col_nbr, sequence_nbr\n");
}

TEST_F(RasterTiles, TilesComeInRowsetsByteForByteInTheConstraintsOrder) {
  ASSERT_NO_FATAL_FAILURE(insert_fixture_tiles());
  // Bands 1 and 3 of level 0, row-major; offsets 20 columns and 10 rows: rows 0-2, columns 0-1.
  ASSERT_EQ(DB_stream_set_raster_constraint(stream, constraint(0, {1, 3}), 20, 10), 0);
  ASSERT_EQ(DB_stream_init_raster_query(stream), 0) << stream->xerr.message;
  g_rowset_fetches = 0;
  int status = 0;
  std::vector<Tile> tiles = fetch_all(7, &status);
  EXPECT_EQ(status, -4);
  ASSERT_EQ(tiles.size(), 12u);  // four full rowsets of three
  size_t i = 0;
  for (int r = 10; r <= 12; ++r)
    for (int c = 20; c <= 21; ++c)
      for (int b : {1, 3}) {
        const Tile& t = tiles[i++];
        EXPECT_EQ(std::tie(t.band_id, t.level, t.row, t.column), std::make_tuple(b, 0, r - 10, c - 20));
        EXPECT_EQ(t.data, at(b, 0, r, c));
        EXPECT_EQ(t.pixel_word, 64 << 16);
        EXPECT_EQ(t.pixel_count, 16);
      }
  EXPECT_EQ(g_rowset_fetches, 5) << "four rowsets and the end";

  // Two bands, band first, a tile range of two rows and one column: a full rowset of three,
  // a short one of one, then the end.
  ASSERT_EQ(DB_stream_set_raster_constraint(stream, with_range(constraint(0, {3, 2}, 1), 21, 11, 21, 12), 0, 0), 0);
  ASSERT_EQ(DB_stream_init_raster_query(stream), 0);
  g_rowset_fetches = 0;
  tiles = fetch_all(7, &status);
  EXPECT_EQ(status, -4);
  std::vector<Key> keys;
  for (const Tile& t : tiles) keys.emplace_back(t.band_id, t.level, t.row, t.column);
  EXPECT_EQ(keys, (std::vector<Key>{{2, 0, 11, 21}, {2, 0, 12, 21}, {3, 0, 11, 21}, {3, 0, 12, 21}}));
  for (const Tile& t : tiles) EXPECT_EQ(t.data, at(t.band_id, t.level, t.row, t.column));
  EXPECT_EQ(g_rowset_fetches, 2) << "the short rowset is the last one";
}

TEST_F(RasterTiles, AnotherRasterRunsTheQueryAgainAndOffsetsApplyAtLevelZeroOnly) {
  ASSERT_NO_FATAL_FAILURE(insert_fixture_tiles());
  ASSERT_EQ(DB_stream_set_raster_constraint(stream, constraint(0, {1}), 20, 10), 0);
  ASSERT_EQ(DB_stream_init_raster_query(stream), 0);
  GV_RASTILEINFO info{};
  ASSERT_EQ(DB_stream_fetch_tile(stream, 7, &info), 0);
  EXPECT_EQ(info.band_id, 1);
  // Raster 8 in the middle of raster 7's tiles: its own two tiles, then the end.
  int status = 0;
  std::vector<Tile> tiles = fetch_all(8, &status);
  EXPECT_EQ(status, -4);
  ASSERT_EQ(tiles.size(), 2u);
  EXPECT_EQ(std::tie(tiles[0].band_id, tiles[0].row, tiles[0].column), std::make_tuple(4, 0, 0));
  EXPECT_EQ(std::tie(tiles[1].band_id, tiles[1].row, tiles[1].column), std::make_tuple(4, 1, 0));
  EXPECT_EQ(tiles[1].data, at(4, 0, 11, 20));
  // Back to raster 7: all six tiles of band 1 from the start; row 12 is reported as row 2.
  tiles = fetch_all(7, &status);
  ASSERT_EQ(tiles.size(), 6u);
  EXPECT_EQ(std::tie(tiles[5].row, tiles[5].column), std::make_tuple(2, 1));
  EXPECT_EQ(tiles[5].data, at(1, 0, 12, 21));
  // A raster without tiles ends at once.
  EXPECT_EQ(DB_stream_fetch_tile(stream, 9, &info), -4);

  // Level 1 keeps the stored row and column.
  ASSERT_EQ(DB_stream_set_raster_constraint(stream, constraint(1, {}), 20, 10), 0);
  ASSERT_EQ(DB_stream_init_raster_query(stream), 0);
  tiles = fetch_all(7, &status);
  ASSERT_EQ(tiles.size(), 3u);
  for (const Tile& t : tiles) EXPECT_EQ(std::tie(t.level, t.row, t.column), std::make_tuple(1, 5, 10));
}

TEST_F(RasterTiles, SingleTilesByKeyAndTheQueryKeepBuffersOfTheirOwn) {
  ASSERT_NO_FATAL_FAILURE(insert_fixture_tiles());
  unsigned char* data = nullptr;
  int32_t length = -1;
  // A single tile read first, then the query's rowsets on the same stream, then single tiles
  // between the query's tiles: neither overwrites nor overruns the other.
  ASSERT_EQ(DB_stream_fetch_pixel_data(stream, 3, 1, 5, 10, &data, &length), 0) << stream->xerr.message;
  EXPECT_EQ(std::string(reinterpret_cast<char*>(data), length), at(3, 1, 5, 10));
  ASSERT_EQ(DB_stream_set_raster_constraint(stream, constraint(0, {1, 2, 3}), 0, 0), 0);
  ASSERT_EQ(DB_stream_init_raster_query(stream), 0);
  std::vector<Tile> tiles;
  std::vector<const unsigned char*> pointers;
  GV_RASTILEINFO info{};
  while (DB_stream_fetch_tile(stream, 7, &info) == 0) {
    tiles.push_back({info.band_id, info.level, info.row, info.column, 0, 0,
                     std::string(reinterpret_cast<char*>(info.data), info.data_length)});
    pointers.push_back(info.data);
    ASSERT_EQ(DB_stream_fetch_pixel_data(stream, 4, 0, 11, 20, &data, &length), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(data), length), at(4, 0, 11, 20));
    // The tile in hand is intact after the single-tile read.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(pointers.back()), tiles.back().data.size()),
              at(info.band_id, info.level, info.row, info.column));
  }
  ASSERT_EQ(tiles.size(), 18u);
  for (const Tile& t : tiles) EXPECT_EQ(t.data, at(t.band_id, t.level, t.row, t.column));

  // A tile that is not stored: 0 with length 0 and no data.
  data = reinterpret_cast<unsigned char*>(&length);
  EXPECT_EQ(DB_stream_fetch_pixel_data(stream, 1, 0, 99, 99, &data, &length), 0);
  EXPECT_EQ(length, 0);
  EXPECT_EQ(data, nullptr);
  EXPECT_EQ(DB_stream_fetch_pixel_data(stream, 1, 0, 10, 20, &data, &length), 0) << "the statement is kept";
  EXPECT_EQ(std::string(reinterpret_cast<char*>(data), length), at(1, 0, 10, 20));
}

TEST_F(RasterTiles, ABandWithLargerBlocksAddedLaterIsReadWhole) {
  ASSERT_NO_FATAL_FAILURE(insert_fixture_tiles());
  free_stream(stream);
  stream = new_stream(400);
  ASSERT_EQ(find_column(stream), 0);
  unsigned char* data = nullptr;
  int32_t length = 0;
  ASSERT_EQ(DB_stream_fetch_pixel_data(stream, 1, 0, 10, 20, &data, &length), 0);  // 22-byte tiles
  ASSERT_EQ(DB_stream_set_raster_constraint(stream, constraint(0, {2}), 0, 0), 0);
  ASSERT_EQ(DB_stream_init_raster_query(stream), 0);
  // Raster 8 gets a second band of 8 x 8 blocks (76-byte tiles) and a tile of 70 bytes.
  RASTERBAND larger = band(5, 8, 2);
  larger.block_width = larger.block_height = 8;
  ASSERT_EQ(DB_rasterband_def_insert(instance, &larger), 0) << xerr().message;
  std::string big(70, 'z');
  big[69] = 'e';
  ASSERT_EQ(insert(stream, {5, 0, 3, 4}, big), 0);
  ASSERT_EQ(db_commit(), 0);
  ASSERT_EQ(DB_stream_fetch_pixel_data(stream, 5, 0, 3, 4, &data, &length), 0) << stream->xerr.message;
  EXPECT_EQ(std::string(reinterpret_cast<char*>(data), length), big);
  ASSERT_EQ(DB_stream_fetch_pixel_data(stream, 1, 0, 10, 20, &data, &length), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(data), length), at(1, 0, 10, 20));
  // The next query sizes its tiles from the band table as it is now.
  ASSERT_EQ(DB_stream_set_raster_constraint(stream, constraint(0, {2}), 0, 0), 0);
  ASSERT_EQ(DB_stream_init_raster_query(stream), 0);
  std::vector<Tile> tiles = fetch_all(8);
  ASSERT_EQ(tiles.size(), 1u);
  EXPECT_EQ(tiles[0].data, big);
}

TEST_F(RasterTiles, ADeflatedTileLongerThanItsPixelsIsReadWhole) {
  // 16 pixel bytes and 2 mask bytes that deflate made 31 bytes long.
  std::string grown(31, 'd');
  grown[30] = 'e';
  ASSERT_EQ(insert(stream, {3, 0, 13, 20}, grown), 0);
  ASSERT_EQ(db_commit(), 0);
  unsigned char* data = nullptr;
  int32_t length = 0;
  ASSERT_EQ(DB_stream_fetch_pixel_data(stream, 3, 0, 13, 20, &data, &length), 0) << stream->xerr.message;
  EXPECT_EQ(std::string(reinterpret_cast<char*>(data), length), grown);
  ASSERT_EQ(DB_stream_set_raster_constraint(stream, constraint(0, {3}), 0, 0), 0);
  ASSERT_EQ(DB_stream_init_raster_query(stream), 0);
  int status = 0;
  std::vector<Tile> tiles = fetch_all(7, &status);
  EXPECT_EQ(status, -4) << stream->xerr.message;
  ASSERT_EQ(tiles.size(), 1u);
  EXPECT_EQ(tiles[0].data, grown);
}

TEST_F(RasterTiles, AConflictingTileIsSetAsideForANewOne) {
  ASSERT_NO_FATAL_FAILURE(insert_fixture_tiles());
  ASSERT_EQ(DB_stream_save_conflict_tile(stream, 2, 0, 11, 20), 0) << stream->xerr.message;
  ASSERT_EQ(db_commit(), 0);
  EXPECT_EQ(sql("SELECT rasterband_id FROM " + blocks() + " WHERE rrd_factor = 0 AND row_nbr = 11 AND col_nbr = 20 "
                "AND abs(rasterband_id) = 2"),
            "-2");
  unsigned char* data = nullptr;
  int32_t length = -1;
  EXPECT_EQ(DB_stream_fetch_pixel_data(stream, 2, 0, 11, 20, &data, &length), 0);
  EXPECT_EQ(length, 0) << "the set-aside tile no longer belongs to its band";
  ASSERT_EQ(insert(stream, {2, 0, 11, 20}, "merged"), 0) << stream->xerr.message;
  ASSERT_EQ(db_commit(), 0);
  EXPECT_EQ(DB_stream_fetch_pixel_data(stream, 2, 0, 11, 20, &data, &length), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(data), length), "merged");
  // The query sees the new tile only.
  ASSERT_EQ(DB_stream_set_raster_constraint(stream, with_range(constraint(0, {2}), 20, 11, 20, 11), 0, 0), 0);
  ASSERT_EQ(DB_stream_init_raster_query(stream), 0);
  std::vector<Tile> tiles = fetch_all(7);
  ASSERT_EQ(tiles.size(), 1u);
  EXPECT_EQ(tiles[0].data, "merged");
  // Nothing stored at a key: nothing to set aside.
  EXPECT_EQ(DB_stream_save_conflict_tile(stream, 2, 0, 50, 50), 0);
}

TEST_F(RasterTiles, InsertsCommitByVolumeOrByTheUserTransactionsInterval) {
  std::string count = "SELECT count(*) FROM " + blocks() + " WHERE rasterband_id = 9";
  // Four tiles of 250,000 bytes stay below 1,048,576 bytes: nothing committed yet.
  std::string big(250000, 'x');
  for (int c = 0; c < 4; ++c) ASSERT_EQ(insert(stream, {9, 0, 0, c}, big), 0) << stream->xerr.message;
  EXPECT_EQ(sql(count), "0");
  ASSERT_EQ(insert(stream, {9, 0, 0, 4}, big), 0);
  EXPECT_EQ(sql(count), "5") << "the fifth tile passed the threshold";
  for (int c = 5; c < 8; ++c) ASSERT_EQ(insert(stream, {9, 0, 0, c}, big), 0);
  EXPECT_EQ(sql(count), "5") << "the count started again";
  ASSERT_EQ(db_commit(), 0);

  // In a user transaction with an interval of two changes.
  ASSERT_EQ(DB_trans_set_autocommit(instance, 2), 0);
  ASSERT_EQ(DB_trans_user_start(instance), 0);
  ASSERT_EQ(insert(stream, {9, 0, 1, 0}, "a"), 0);
  EXPECT_EQ(sql(count), "8");
  ASSERT_EQ(insert(stream, {9, 0, 1, 1}, "b"), 0);
  EXPECT_EQ(sql(count), "10");
  ASSERT_EQ(DB_trans_user_commit(instance), 0);
}

TEST_F(RasterTiles, FailuresAnswerTheirStatuses) {
  ASSERT_NO_FATAL_FAILURE(insert_fixture_tiles());
  unsigned char buffer[8] = {};
  unsigned char* data = nullptr;
  int32_t length = 0;
  GV_RASTILEINFO info{};
  int32_t raster_id = 0;
  // A stream without a raster column.
  DB_STREAM* bare = new_stream(kRasterBufferSize);
  EXPECT_EQ(DB_stream_init_raster_query(bare), DB_RASTERCOLUMN_NOEXIST);
  EXPECT_EQ(DB_stream_fetch_tile(bare, 7, &info), DB_RASTERCOLUMN_NOEXIST);
  EXPECT_EQ(DB_stream_fetch_pixel_data(bare, 1, 0, 10, 20, &data, &length), DB_RASTERCOLUMN_NOEXIST);
  EXPECT_EQ(DB_execute_insert_tile(bare, 1, 0, 0, 0, buffer, 4), DB_RASTERCOLUMN_NOEXIST);
  EXPECT_EQ(DB_stream_save_conflict_tile(bare, 1, 0, 0, 0), DB_RASTERCOLUMN_NOEXIST);
  free_stream(bare);

  // RASTERBUFSIZE below one tile + 28 bytes.
  DB_STREAM* small = new_stream(kTileBytes + 27);
  ASSERT_EQ(find_column(small), 0);
  EXPECT_EQ(DB_stream_init_raster_query(small), DB_RASTER_BUFFER_TOO_SMALL);
  free_stream(small);
  DB_STREAM* exact = new_stream(kTileBytes + 28);
  ASSERT_EQ(find_column(exact), 0);
  EXPECT_EQ(DB_stream_init_raster_query(exact), 0) << "one tile + 28 bytes is enough";
  free_stream(exact);

  // A stored tile whose length word claims more than the value holds.
  sql("INSERT INTO " + blocks() + " VALUES (1, 2, 0, 0, '\\xe803000041')");
  EXPECT_EQ(DB_stream_fetch_pixel_data(stream, 1, 2, 0, 0, &data, &length), GVB_INVALID_PARAM_VALUE);
  ASSERT_EQ(DB_stream_set_raster_constraint(stream, constraint(2, {}), 0, 0), 0);
  ASSERT_EQ(DB_stream_init_raster_query(stream), 0);
  EXPECT_EQ(DB_stream_fetch_tile(stream, 7, &info), GVB_INVALID_PARAM_VALUE);
  EXPECT_EQ(DB_stream_fetch_tile(stream, 7, &info), -4) << "the damaged tile is passed over";

  // A tile stored twice: the DBMS's refusal with its text; the statement is made again after.
  EXPECT_EQ(insert(stream, {1, 0, 10, 20}, "again"), GVB_DBMS_ERROR);
  EXPECT_NE(std::string(stream->xerr.message), "");
  EXPECT_EQ(insert(stream, {1, 0, 10, 30}, "new"), 0) << stream->xerr.message;
  EXPECT_EQ(DB_execute_insert_tile(stream, 1, 0, 0, 0, buffer, -1), GVB_INVALID_PARAM_VALUE);
  EXPECT_EQ(DB_execute_insert_tile(stream, 1, 0, 0, 0, nullptr, 4), GVB_INVALID_POINTER);

  // A column whose band table has no band gives no block size.
  sql("CREATE TABLE " + table("gvb_bnd_", 6) + " (block_width INTEGER, block_height INTEGER, band_types INTEGER);"
      "CREATE TABLE " + table("gvb_blk_", 6) + " (rasterband_id INTEGER, rrd_factor INTEGER, row_nbr INTEGER, "
      "col_nbr INTEGER, block_data BYTEA)");
  DB_STREAM* empty = new_stream(kRasterBufferSize);
  empty->rastercolumn_id = 6;
  EXPECT_EQ(DB_stream_init_raster_query(empty), GVB_INVALID_PARAM_VALUE);
  EXPECT_EQ(DB_stream_fetch_pixel_data(empty, 1, 0, 0, 0, &data, &length), GVB_INVALID_PARAM_VALUE);
  free_stream(empty);

  // Names that are not identifiers never reach the text.
  std::snprintf(stream->table_name, sizeof stream->table_name, "PARCELS");
  EXPECT_EQ(DB_stream_query_raster_id(stream, "ras; drop table x", nullptr, 0, &raster_id), DB_NOT_AN_IDENTIFIER);
}

TEST_F(RasterTiles, TheRasterIdOfABusinessRow) {
  sql("INSERT INTO " + schema + ".parcels (id, ras) VALUES (1, 7), (2, 8), (3, NULL)");
  std::snprintf(stream->table_name, sizeof stream->table_name, "PARCELS");
  std::snprintf(stream->owner, sizeof stream->owner, "%s", owner.c_str());
  stream->where_clause = strdup("id = ?");
  // The stream's columns as an update lays them out: ras and the key id last.
  DB_STREAM_WRITE* write = db_stream_write(stream);
  ASSERT_NE(write, nullptr);
  write->column_count = 2;
  write->value_count = 2;
  write->slots = static_cast<void**>(std::calloc(2, sizeof(void*)));
  write->block = static_cast<unsigned char*>(std::calloc(2, 8));
  write->slots[0] = write->block;
  write->slots[1] = write->block + 8;
  int32_t key = 2, ras = 0;
  void* values[] = {&ras, &key};
  int32_t raster_id = -1;
  // Another column (the row-query column ID): the stream's raster column of the row the
  // condition selects, its parameter the stream's last column.
  std::snprintf(stream->raster_column, sizeof stream->raster_column, "RAS");
  for (auto [slot, expected] : {std::pair{2, 8}, {1, 7}, {3, 0}, {4, 0}}) {
    *static_cast<int32_t*>(write->slots[1]) = slot;
    raster_id = -1;
    ASSERT_EQ(DB_stream_query_raster_id(stream, "ID", values, 1, &raster_id), 0) << stream->xerr.message;
    EXPECT_EQ(raster_id, expected) << "row " << slot;
  }
  // The stream's raster column itself (any case): the key value, or the current raster.
  EXPECT_EQ(DB_stream_query_raster_id(stream, "Ras", values, 1, &raster_id), 0);
  EXPECT_EQ(raster_id, 2);
  ASSERT_NO_FATAL_FAILURE(insert_fixture_tiles());
  ASSERT_EQ(DB_stream_init_raster_query(stream), 0);
  GV_RASTILEINFO info{};
  ASSERT_EQ(DB_stream_fetch_tile(stream, 8, &info), 0);
  EXPECT_EQ(DB_stream_query_raster_id(stream, "RAS", values, 0, &raster_id), 0);
  EXPECT_EQ(raster_id, 8);
  // A failing statement answers -51 with the DBMS's text.
  std::snprintf(stream->raster_column, sizeof stream->raster_column, "NO_SUCH_COLUMN");
  EXPECT_EQ(DB_stream_query_raster_id(stream, "ID", values, 1, &raster_id), GVB_DBMS_ERROR);
  EXPECT_NE(std::string(stream->xerr.message), "");
}

TEST_F(RasterTiles, DeletingABusinessRowByItsKeyRemovesItsRaster) {
  sql("INSERT INTO " + schema + ".parcels (id, ras) VALUES (1, 7), (2, 8)");
  REGISTRATION parcels{};
  std::snprintf(parcels.database_name, sizeof parcels.database_name, "%s", dbname.c_str());
  std::snprintf(parcels.owner, sizeof parcels.owner, "%s", owner.c_str());
  std::snprintf(parcels.table_name, sizeof parcels.table_name, "PARCELS");
  std::snprintf(parcels.rowid_column, sizeof parcels.rowid_column, "ID");
  parcels.object_flags = DB_REG_ROWID_BY_SYSTEM | 0x40;  // a system row id and a raster column
  const std::string rasters = table("gvb_ras_", kColumn), bands = table("gvb_bnd_", kColumn);
  ASSERT_EQ(DB_stream_delete_row(stream, &parcels, 1), 0) << stream->xerr.message;
  ASSERT_EQ(db_commit(), 0);
  EXPECT_EQ(sql("SELECT string_agg(id::text, ',') FROM " + schema + ".parcels"), "2");
  // Raster 7 goes with its three bands; raster 8 and its band stay.
  EXPECT_EQ(sql("SELECT string_agg(raster_id::text, ',' ORDER BY raster_id) FROM " + rasters), "8,9");
  EXPECT_EQ(sql("SELECT string_agg(rasterband_id::text, ',' ORDER BY rasterband_id) FROM " + bands), "4,9");
  // The row is gone: nothing to delete, and no raster is touched.
  EXPECT_EQ(DB_stream_delete_row(stream, &parcels, 1), DB_ROW_NOT_FOUND);
  EXPECT_EQ(sql("SELECT count(*) FROM " + rasters), "2");
}

}  // namespace
