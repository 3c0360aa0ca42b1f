// Raster bands, rasters and tiles over a raster column's tables, with tile rows written
// directly: pyramid hiding, showing and deletion, the four rectangle deletions, the mask row,
// statistics and colour maps longer than the first read's buffer, a raster's deletion, and the
// band list kept prepared.
#include <cstdlib>
#include <string>
#include <vector>

#include "server/svrsys/catalog/raster_fixture.h"
#include "svrsys/catalog/catalog_bands.h"
#include "svrsys/catalog/catalog_rasters.h"
#include "svrsys/catalog/catalog_status.h"
#include "system/gvb_status.h"

namespace {

// Runs the catalogue's band, raster, tile and auxiliary object calls against the tables of one
// raster column, which SetUp creates before each test. A test builds a RASTERBAND in memory with
// band(), writes tile rows by SQL with add_tiles(), makes the call, then compares what the tables
// hold through tiles() and count(). The pyramid, rectangle and mask calls work from the record
// passed in, so those tests need no stored band row. Hidden tiles are the rows kept under the
// negated band id, which is why -1 appears beside 1 in the expected strings.
class RasterBands : public catalog_test::RasterTest {
 protected:
  static constexpr int kColumn = 5;
  void SetUp() override {
    RasterTest::SetUp();
    // A failed ASSERT in the base SetUp only returns from that function, so the flag has to be
    // tested before anything here uses the fixture.
    if (HasFatalFailure()) return;
    rastercolumn r = column_record(kColumn);
    create_column(r);
  }
  // 256 x 256 pixels of 8 bits in 64 x 64 tiles (4 x 4), pyramid levels 1 (2 x 2) and 2 (1 x 1).
  RASTERBAND band(int id, int raster = 1, int sequence = 1) {
    // Zeroed first, so a field not set below is 0 and no test depends on stack contents.
    RASTERBAND b{};
    b.rasterband_id = id;
    b.band_number = sequence;
    b.raster_id = raster;
    b.rastercolumn_id = kColumn;
    // The highest pyramid level sits in the upper 16 bits: 2 here, and (3 << 16) in the pyramid
    // test for three levels. The tests that write tiles by hand must match it.
    b.band_flags = 2 << 16;
    b.band_types = 64 << 16;
    b.band_width = b.band_height = 256;
    b.block_width = b.block_height = 64;
    // The corners are pixel centres, so 0 to 255 spans 256 pixels. With the block origin at (0,
    // 255), the upper left corner, the tile grid starts at row 0, column 0.
    b.extent = {0, 0, 255, 255};
    b.block_origin_x = 0;
    b.block_origin_y = 255;
    std::snprintf(b.band_name, sizeof b.band_name, "band %d", id);
    return b;
  }
  // Crosses two number series, so rows * columns tiles are written, numbered from 0: (1, 1, 2, 2)
  // gives (0,0), (0,1), (1,0) and (1,1) at level 1 of band 1. Values go in by position: band,
  // level, row, column, data. The data byte 01 tells these tiles from the kept ones, which the
  // rectangle test writes as 02.
  void add_tiles(int id, int level, int rows, int columns) {
    sql("INSERT INTO " + table("gvb_blk_", kColumn) + " SELECT " + std::to_string(id) + ", " + std::to_string(level) +
        ", r, c, '\\x01' FROM generate_series(0, " + std::to_string(rows - 1) + ") r, generate_series(0, " +
        std::to_string(columns - 1) + ") c");
  }
  // Writes 16 + 4 + 1 = 21 tiles, the full set for the two pyramid levels that band() declares.
  void add_all_tiles(int id) {
    add_tiles(id, 0, 4, 4);
    add_tiles(id, 1, 2, 2);
    add_tiles(id, 2, 1, 1);
  }
  // "id/level:count" per group, in order.
  std::string tiles() {
    // string_agg over no rows is NULL; coalesce makes an empty table read as "". The groups are
    // sorted as text, so the expected strings follow text order, not numeric order.
    return sql("SELECT coalesce(string_agg(k, ',' ORDER BY k), '') FROM (SELECT rasterband_id || '/' || rrd_factor || "
               "':' || count(*) k FROM " + table("gvb_blk_", kColumn) + " GROUP BY rasterband_id, rrd_factor) t");
  }
  // The condition goes into the statement as written, and the count comes back as text, so callers
  // compare it with strings such as "0".
  std::string count(const char* prefix, const std::string& where = "TRUE") {
    return sql("SELECT count(*) FROM " + table(prefix, kColumn) + " WHERE " + where);
  }
};

TEST_F(RasterBands, RowsAreWrittenReadListedAndCounted) {
  RASTERBAND b = band(1);
  ASSERT_EQ(DB_rasterband_def_insert(instance, &b), 0) << xerr().message;
  // The same record again repeats both the band id and the number within the raster.
  EXPECT_EQ(DB_rasterband_def_insert(instance, &b), DB_RASTERBAND_EXISTS);
  RASTERBAND second = band(2, 1, 2);
  second.band_name[0] = 0;
  ASSERT_EQ(DB_rasterband_def_insert(instance, &second), 0);
  // Number 1 is held by band 1 of the same raster, so the update is refused; 3 is free. The second
  // update succeeds with no rollback between, so the refusal must leave the transaction usable.
  second.band_number = 1;
  EXPECT_EQ(DB_rasterband_def_update(instance, &second), DB_RASTERBAND_SEQUENCE_TAKEN);
  second.band_number = 3;
  second.band_width = 300;
  EXPECT_EQ(DB_rasterband_def_update(instance, &second), 0);

  RASTERBAND read{};
  EXPECT_EQ(DB_rasterband_get_info_by_id(instance, nullptr, kColumn, 2, &read), 0);
  EXPECT_EQ(read.band_number, 3);
  EXPECT_EQ(read.band_width, 300);
  EXPECT_EQ(read.band_types, 64 << 16);
  EXPECT_DOUBLE_EQ(read.extent.maxy, 255);
  EXPECT_STREQ(read.band_name, "");
  EXPECT_EQ(read.rastercolumn_id, kColumn);
  EXPECT_EQ(DB_rasterband_get_info_by_id(instance, nullptr, kColumn, 9, &read), DB_RASTERBAND_NOEXIST);

  std::string ids;
  // Only the first call names the raster; the following calls continue the scan held for the
  // instance. Any non-zero status ends the loop, an error as well as the end, so it is the
  // collected "12" that proves both bands were read.
  for (int s = DB_rasterband_first(instance, kColumn, 1, &read); s == 0; s = DB_rasterband_next(instance, kColumn, &read))
    ids += std::to_string(read.rasterband_id);
  EXPECT_EQ(ids, "12");
  int32_t n = 0;
  EXPECT_EQ(DB_rasterband_get_count(instance, kColumn, 1, &n), 0);
  EXPECT_EQ(n, 2);
  // A raster without bands is a count of 0 with success, not an error.
  EXPECT_EQ(DB_rasterband_get_count(instance, kColumn, 7, &n), 0);
  EXPECT_EQ(n, 0);
  uint32_t max = 0;
  EXPECT_EQ(DB_rasterband_get_max_id(instance, kColumn, &max), 0);
  EXPECT_EQ(max, 2u);
  // max still holds 2 from the call before, so reading 0 shows that the call wrote it.
  EXPECT_EQ(DB_raster_get_max_id(instance, kColumn, &max), 0);
  EXPECT_EQ(max, 0u);  // empty table

  RASTER raster{0, 4, kColumn, "scan"};
  EXPECT_EQ(DB_raster_def_insert(instance, &raster), 0);
  EXPECT_EQ(DB_raster_def_insert(instance, &raster), DB_RASTER_EXISTS);
  RASTER back{};
  EXPECT_EQ(DB_raster_get_info_by_id(instance, nullptr, kColumn, 4, &back), 0);
  EXPECT_STREQ(back.description, "scan");
  EXPECT_EQ(DB_raster_get_info_by_id(instance, nullptr, kColumn, 5, &back), DB_RASTER_NOEXIST);
}

// A stored band name of 64 characters does not fit the band record's 63: every read refuses that
// row with -41 rather than hand it back cut.
TEST_F(RasterBands, ANameLongerThanTheRecordsIsRefusedByEveryRead) {
  for (RASTERBAND b : {band(1), band(2, 1, 2)}) ASSERT_EQ(DB_rasterband_def_insert(instance, &b), 0);
  // Written by SQL because the record cannot carry such a name: 64 characters and the terminator
  // need 65 bytes.
  sql("UPDATE " + table("gvb_bnd_", kColumn) + " SET name = repeat('n', 64) WHERE rasterband_id = 2");
  RASTERBAND read{};
  EXPECT_EQ(DB_rasterband_get_info_by_id(instance, nullptr, kColumn, 1, &read), 0);
  EXPECT_EQ(DB_rasterband_get_info_by_id(instance, nullptr, kColumn, 2, &read), GVB_INVALID_COLUMN_VALUE);
  ASSERT_EQ(DB_rasterband_first(instance, kColumn, 1, &read), 0);
  // Band 1 fits, so the scan opens normally and the refusal comes in the middle of it, on band 2.
  EXPECT_EQ(DB_rasterband_next(instance, kColumn, &read), GVB_INVALID_COLUMN_VALUE);
  EXPECT_EQ(DB_rasterband_next(instance, kColumn, &read), DB_CATALOG_NO_SCAN) << "the scan ends with the refusal";
  rastercolumn column{};
  ASSERT_EQ(DB_rastercolumn_read_by_id(instance, kColumn, &column), 0) << xerr().message;
  RASTERBAND* list = nullptr;
  int32_t n = 0;
  // One bad row refuses the whole list: band 1 is not handed back either, and with a null pointer
  // there is nothing to free.
  EXPECT_EQ(DB_rasterband_list(instance, &column, 1, &list, &n), GVB_INVALID_COLUMN_VALUE);
  EXPECT_EQ(list, nullptr);
  EXPECT_EQ(n, 0);
  EXPECT_EQ(db_commit(), 0);
}

// The band list of one kept statement: a raster's bands or the column's by band id, none for a
// raster without bands; it keeps serving once its table changes under it (its result type: the
// statement prepared anew), and a table gone fails it as it fails a fresh statement.
TEST_F(RasterBands, TheKeptBandListServesUntilItsTableIsGone) {
  // Inserted as 3, 1, 2, so the ascending order expected below must come from the list call and
  // not from the order of insertion. Band 3 belongs to raster 2.
  for (RASTERBAND b : {band(3, 2), band(1), band(2, 1, 2)}) ASSERT_EQ(DB_rasterband_def_insert(instance, &b), 0);
  rastercolumn column{};
  ASSERT_EQ(DB_rastercolumn_read_by_id(instance, kColumn, &column), 0) << xerr().message;
  rastercolumn none{};
  EXPECT_EQ(DB_rastercolumn_read_by_id(instance, kColumn + 1, &none), DB_RASTERCOLUMN_NOEXIST);
  // Returns "id/number" pairs parted by blanks. The caller owns the list and releases it with
  // free, which accepts the null of an empty one. The commit ends the read's transaction, so its
  // table locks do not last into the ALTER and DROP further down.
  auto listed = [&](int raster, int* status) {
    RASTERBAND* list = nullptr;
    int32_t n = 0;
    *status = DB_rasterband_list(instance, &column, raster, &list, &n);
    std::string ids;
    for (int32_t i = 0; i < n; ++i)
      ids += (i ? " " : "") + std::to_string(list[i].rasterband_id) + "/" + std::to_string(list[i].band_number);
    std::free(list);
    EXPECT_EQ(db_commit(), 0);
    return ids;
  };
  // Starts at 1, so a 0 afterwards must have been written by the call.
  int status = 1;
  EXPECT_EQ(listed(1, &status), "1/1 2/2");
  EXPECT_EQ(status, 0);
  // Raster 0 stands for the whole column, so band 3 of raster 2 is listed too.
  EXPECT_EQ(listed(0, &status), "1/1 2/2 3/1");
  EXPECT_EQ(listed(7, &status), "");
  EXPECT_EQ(status, 0);
  sql("ALTER TABLE " + table("gvb_bnd_", kColumn) + " ALTER COLUMN name TYPE VARCHAR(80)");
  EXPECT_EQ(listed(1, &status), "1/1 2/2");
  EXPECT_EQ(status, 0) << xerr().message;
  sql("DROP TABLE " + table("gvb_bnd_", kColumn));
  int32_t n = 0;
  // The expected status is taken from an ordinary call on the missing table instead of being
  // written out, so the kept statement is held to the same answer.
  const int fresh = DB_rasterband_get_count(instance, kColumn, 1, &n);
  EXPECT_NE(fresh, 0);
  EXPECT_EQ(listed(1, &status), "");
  EXPECT_EQ(status, fresh);
}

TEST_F(RasterBands, PyramidIsHiddenShownAndDeleted) {
  RASTERBAND b = band(1);
  add_all_tiles(1);
  // Hiding negates the band id of the levels above 0: the 4 tiles of level 1 and the single one of
  // level 2 move to -1, and the 16 of level 0 stay.
  EXPECT_EQ(DB_rasterband_save_pyramid(instance, &b), 0) << xerr().message;
  EXPECT_EQ(tiles(), "-1/1:4,-1/2:1,1/0:16");
  EXPECT_EQ(DB_rasterband_restore_pyramid(instance, &b), 0);
  EXPECT_EQ(tiles(), "1/0:16,1/1:4,1/2:1");
  EXPECT_EQ(DB_rasterband_save_pyramid(instance, &b), 0);
  // The old pyramid now lies under -1, so tiles with the same level, row and column can be written
  // under 1 without breaking the unique block index.
  add_tiles(1, 1, 2, 2);  // the update's new pyramid
  add_tiles(1, 2, 1, 1);
  // The last argument picks the pyramid: 0 deletes the hidden one, 1 the visible one. Level 0 is
  // left alone by both.
  EXPECT_EQ(DB_rasterband_delete_pyramid(instance, &b, 0), 0);  // the hidden one goes
  EXPECT_EQ(tiles(), "1/0:16,1/1:4,1/2:1");
  EXPECT_EQ(DB_rasterband_delete_pyramid(instance, &b, 1), 0);
  EXPECT_EQ(tiles(), "1/0:16");

  // A pyramid without level 1 flips levels 2 and 3 only.
  b.band_flags = (3 << 16) | 0x4000;
  // Level 1 tiles are written although the flags say the level is absent; that they stay under 1
  // shows the level is passed over.
  add_tiles(1, 1, 2, 2);
  add_tiles(1, 2, 1, 1);
  add_tiles(1, 3, 1, 1);
  EXPECT_EQ(DB_rasterband_save_pyramid(instance, &b), 0);
  EXPECT_EQ(tiles(), "-1/2:1,-1/3:1,1/0:16,1/1:4");
}

TEST_F(RasterBands, RectangleDeletesForTheKeptAndHiddenCases) {
  RASTERBAND b = band(1);
  const int32_t rect[4] = {1, 1, 2, 2};  // columns 1-2, rows 1-2
  add_tiles(1, 0, 4, 4);
  // Hidden tiles cover rows 1-2 and columns 0-3, eight in all. Four of them lie outside the
  // rectangle, in columns 0 and 3, and must survive its deletion.
  sql("INSERT INTO " + table("gvb_blk_", kColumn) + " SELECT -1, 0, r, c, '\\x02' FROM generate_series(1, 2) r, "
      "generate_series(0, 3) c");
  // The last two arguments say whether old tiles were kept and whether they are still hidden. The
  // pair (0, 1) does nothing, (1, 1) deletes hidden tiles, (0, 0) deletes visible ones, and (1, 0)
  // deletes the visible ones and shows the hidden ones in their place.
  EXPECT_EQ(DB_rasterband_delete_tiles(instance, &b, rect, 0, 1), 0);  // nothing
  EXPECT_EQ(tiles(), "-1/0:8,1/0:16");
  EXPECT_EQ(DB_rasterband_delete_tiles(instance, &b, rect, 1, 1), 0);  // hidden tiles of the rectangle
  EXPECT_EQ(tiles(), "-1/0:4,1/0:16");
  EXPECT_EQ(count("gvb_blk_", "rasterband_id = -1 AND col_nbr IN (1, 2)"), "0");
  EXPECT_EQ(DB_rasterband_delete_tiles(instance, &b, rect, 0, 0), 0);  // visible tiles of the rectangle
  EXPECT_EQ(tiles(), "-1/0:4,1/0:12");
  EXPECT_EQ(count("gvb_blk_", "rasterband_id = 1 AND row_nbr IN (1, 2) AND col_nbr IN (1, 2)"), "0");

  // Kept, not hidden: the new tiles go and the kept ones come back.
  sql("DELETE FROM " + table("gvb_blk_", kColumn) + "; ");
  add_tiles(1, 0, 4, 4);
  sql("INSERT INTO " + table("gvb_blk_", kColumn) + " SELECT -1, 0, r, c, '\\x02' FROM generate_series(1, 2) r, "
      "generate_series(1, 2) c");
  EXPECT_EQ(DB_rasterband_delete_tiles(instance, &b, rect, 1, 0), 0) << xerr().message;
  EXPECT_EQ(tiles(), "1/0:16");
  // The total of 16 alone would also fit if nothing had happened; the four 02 tiles prove that 16
  // - 4 + 4 took place.
  EXPECT_EQ(count("gvb_blk_", "block_data = '\\x02'"), "4");
  EXPECT_EQ(DB_rasterband_delete_tiles(instance, nullptr, rect, 0, 0), -65);
  EXPECT_EQ(DB_rasterband_delete_tiles(instance, &b, nullptr, 0, 0), -65);
}

TEST_F(RasterBands, MaskIsOneRowAndLongObjectsReadBackWhole) {
  RASTERBAND b = band(1);
  // One bit for each level 0 tile: 256 / 64 = 4 each way.
  raster_bitmap* mask = GVS_raster_bitmap_create(4, 4, nullptr, 1, 0);
  GVS_raster_bitmap_set(mask, 1, 2, 1);
  EXPECT_EQ(DB_rasterband_set_bitmap_mask(instance, &b, mask), 0) << xerr().message;
  GVS_raster_bitmap_set(mask, 3, 3, 1);
  // Setting a mask again replaces the stored row instead of adding one. The bitmap still has its
  // first bit, so both must read back.
  EXPECT_EQ(DB_rasterband_set_bitmap_mask(instance, &b, mask), 0);
  EXPECT_EQ(count("gvb_aux_", "type = 1"), "1");
  raster_bitmap* back = nullptr;
  int32_t across = 0, down = 0;
  EXPECT_EQ(DB_rasterband_get_bitmap_mask(instance, &b, &back, &across, &down), 0) << xerr().message;
  EXPECT_EQ(across, 4);
  EXPECT_EQ(down, 4);
  ASSERT_NE(back, nullptr);
  EXPECT_NE(GVS_raster_bitmap_test(back, 1, 2), 0);
  EXPECT_NE(GVS_raster_bitmap_test(back, 3, 3), 0);
  EXPECT_EQ(GVS_raster_bitmap_test(back, 0, 0), 0);
  GVS_raster_bitmap_destroy(back, 1);
  GVS_raster_bitmap_destroy(mask, 1);
  // A null mask deletes the row; reading it then succeeds with a null bitmap.
  EXPECT_EQ(DB_rasterband_set_bitmap_mask(instance, &b, nullptr), 0);
  EXPECT_EQ(count("gvb_aux_"), "0");
  back = nullptr;
  EXPECT_EQ(DB_rasterband_get_bitmap_mask(instance, &b, &back, &across, &down), 0);
  EXPECT_EQ(back, nullptr);

  for (auto [type, size] : {std::pair{DB_AUX_STATS, 5000}, std::pair{DB_AUX_COLORMAP, 6000}}) {
    std::vector<unsigned char> object(size);
    for (int i = 0; i < size; ++i) object[i] = static_cast<unsigned char>(i * 7);
    // 5000 is 0x1388, so the object starts 00 00 13 88; 6000 is 0x1770 and starts 00 00 17 70.
    object[0] = object[1] = 0, object[2] = (size >> 8) & 0xff, object[3] = size & 0xff;  // its length, big-endian
    EXPECT_EQ(DB_rasterband_set_serialized_object(instance, kColumn, 1, type, object.data(), size, 1), 0);
    unsigned char* data = nullptr;
    int32_t length = 0;
    ASSERT_EQ(DB_rasterband_get_serialized_object(instance, kColumn, 1, type, &data, &length), 0) << xerr().message;
    ASSERT_EQ(length, size);
    EXPECT_EQ(std::vector<unsigned char>(data, data + length), object);
    std::free(data);
  }
  // A length word that disagrees with the stored object's length sizes nothing: it is refused.
  for (uint32_t word : {0x88130000u, 0x7fffffffu, 4999u, 5001u}) {
    std::vector<unsigned char> object(5000, 1);
    for (int i = 0; i < 4; ++i) object[i] = static_cast<unsigned char>(word >> (24 - 8 * i));
    // Writing takes the object as it is; the length word is compared only when it is read.
    EXPECT_EQ(DB_rasterband_set_serialized_object(instance, kColumn, 1, DB_AUX_STATS, object.data(), 5000, 1), 0);
    unsigned char* data = nullptr;
    int32_t length = 0;
    EXPECT_EQ(DB_rasterband_get_serialized_object(instance, kColumn, 1, DB_AUX_STATS, &data, &length),
              GVB_INVALID_PARAM_VALUE)
        << word;
    EXPECT_EQ(data, nullptr);
    EXPECT_EQ(length, 0);
  }
  unsigned char* data = nullptr;
  int32_t length = 0;
  EXPECT_EQ(DB_rasterband_get_serialized_object(instance, kColumn, 2, DB_AUX_STATS, &data, &length), DB_CATALOG_END);
  // Type 1 is the mask's row, which this call does not serve.
  EXPECT_EQ(DB_rasterband_get_serialized_object(instance, kColumn, 1, 1, &data, &length), -66);
  EXPECT_EQ(DB_rasterband_get_serialized_object(instance, kColumn, 1, 2, nullptr, &length), -65);
}

TEST_F(RasterBands, GridOffsetByHalfATileStartsAtColumnAndRowMinusOne) {
  RASTERBAND b = band(1);
  b.block_origin_x = 32;   // half a tile right of the extent's upper left corner
  b.block_origin_y = 223;  // and half a tile below it
  b.band_flags = 0;
  raster_bitmap* back = nullptr;
  int32_t across = 0, down = 0;
  // The tile counts are filled in even though no mask is stored.
  EXPECT_EQ(DB_rasterband_get_bitmap_mask(instance, &b, &back, &across, &down), 0);
  EXPECT_EQ(across, 5);  // (256 + 32) / 64 rounded up
  EXPECT_EQ(down, 5);
  sql("INSERT INTO " + table("gvb_blk_", kColumn) + " SELECT 1, 0, r, c, '\\x01' FROM generate_series(-1, 3) r, "
      "generate_series(-1, 3) c");
  // A rectangle of the single tile at row -1, column -1: one of the 25 goes and 24 remain.
  const int32_t corner[4] = {-1, -1, -1, -1};
  EXPECT_EQ(DB_rasterband_delete_tiles(instance, &b, corner, 0, 0), 0);
  EXPECT_EQ(tiles(), "1/0:24");
  ASSERT_EQ(DB_rasterband_def_insert(instance, &b), 0);
  EXPECT_EQ(DB_rasterband_def_delete(instance, &b), 0);  // every tile of the grid, from -1 on
  EXPECT_EQ(tiles(), "");
}

TEST_F(RasterBands, DeletingARasterLeavesNoBandTileOrAuxiliaryRow) {
  RASTER raster{0, 1, kColumn, ""};
  ASSERT_EQ(DB_raster_def_insert(instance, &raster), 0);
  for (int id : {1, 2, 3}) {
    RASTERBAND b = band(id, 1, id);
    ASSERT_EQ(DB_rasterband_def_insert(instance, &b), 0);
    add_all_tiles(id);
    const unsigned char stats[8] = {8, 0, 0, 0, 1, 2, 3, 4};
    ASSERT_EQ(DB_rasterband_set_serialized_object(instance, kColumn, id, DB_AUX_STATS, stats, 8, 1), 0);
  }
  // Band 4 of raster 2 is the control: its row, tile and object must outlive raster 1. Raster 2
  // itself has no raster row, so the raster table is expected to end up empty.
  RASTERBAND other = band(4, 2, 1);
  ASSERT_EQ(DB_rasterband_def_insert(instance, &other), 0);
  add_tiles(4, 0, 1, 1);
  const unsigned char map[4] = {4, 0, 0, 0};
  ASSERT_EQ(DB_rasterband_set_serialized_object(instance, kColumn, 4, DB_AUX_COLORMAP, map, 4, 1), 0);

  // Only the column and raster id are passed, so the call has to find the raster's three bands
  // itself.
  EXPECT_EQ(DB_raster_def_delete(instance, kColumn, 1), 0) << xerr().message;
  EXPECT_EQ(count("gvb_ras_"), "0");
  EXPECT_EQ(count("gvb_bnd_"), "1");
  EXPECT_EQ(tiles(), "4/0:1");
  EXPECT_EQ(sql("SELECT string_agg(rasterband_id::text, ',') FROM " + table("gvb_aux_", kColumn)), "4");

  // A band deleted alone takes its tiles and objects.
  EXPECT_EQ(DB_rasterband_def_delete(instance, &other), 0);
  // The three counts are text and are joined, not added: "000" means that each one is 0.
  EXPECT_EQ(count("gvb_bnd_") + count("gvb_aux_") + count("gvb_blk_"), "000");
}

}  // namespace
