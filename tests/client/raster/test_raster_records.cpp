// The raster client's records without a server: the family rules in their order for every
// family, the edge cases of the accessors, and the golden bytes of the records that cross a
// channel, in the native and the XDR form.
#include <gtest/gtest.h>
#include <rpc/xdr.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "client/raster/raster_client_fixture.h"
#include "gm/gm81.h"
#include "system/gvb_records_image.h"
#include "system/xdr_records.h"

namespace {

using raster_test::make_connection;

// One record of each family, made while a connection exists.
struct Records {
  GV_RASBANDINFO* band = nullptr;
  GV_RASCOLINFO* column = nullptr;
  GV_RASTERINFO* raster = nullptr;
  GV_RASTILEINFO* tile = nullptr;
  GV_RASTERATTR* attr = nullptr;
  // The create calls need a live connection, so a test declares its Records after SetUp has made
  // one. The 1 given to GV_rasterattr_create opens the attribute record in write mode, which the
  // setters need. A constructor cannot use ASSERT, so a failed create shows as a failed EXPECT and
  // a member that may still be null.
  Records() {
    EXPECT_EQ(GV_rasbandinfo_create(&band), 0);
    EXPECT_EQ(GV_rascolinfo_create(&column), 0);
    EXPECT_EQ(GV_rasterinfo_create(&raster), 0);
    EXPECT_EQ(GV_rastileinfo_create(&tile), 0);
    EXPECT_EQ(GV_rasterattr_create(&attr, 1), 0);
  }
  // A test holds its Records as a local, so these frees run when the test body ends, before
  // TearDown frees the connection.
  ~Records() {
    GV_rasbandinfo_free(band);
    GV_rascolinfo_free(column);
    GV_rasterinfo_free(raster);
    GV_rastileinfo_free(tile);
    GV_rasterattr_free(attr);
  }
};

// Gives each test one connection in the process, without a server, because the record calls ask
// that some connection exists. Tests of that rule call drop_connection in the middle, and make a
// new connection before they end.
class RasterRecords : public ::testing::Test {
 protected:
  void SetUp() override { connection = make_connection(); }
  void TearDown() override {
    if (connection) GV_connection_free(connection);
  }
  // Sets the pointer to null after the free so that TearDown does not free the same connection
  // twice. Records made earlier stay allocated, which lets a test call their accessors with no
  // connection left.
  void drop_connection() {
    GV_connection_free(connection);
    connection = nullptr;
  }
  GV_CONNECTION* connection = nullptr;
};

// A call with a null required pointer, and one with a value out of range (or none), on a record
// of the family; a record of another kind (or a freed one) is given as the bytes of its tag.
struct RuleRow {
  const char* call;
  // What the family answers for a record with a wrong tag: -243 for bands, -244 for raster
  // columns, -245 for rasters, -261 for tiles, -297 for raster attributes.
  int tag_error;
  // Picks the row's record out of a Records. It comes back as void* so that rows of five record
  // types fit in one table.
  std::function<void*(Records&)> record;
  // Also called with raw bytes in place of a record, so it must take whatever pointer it is given
  // and cast it without a check.
  std::function<int(void*)> with_null;
  // Empty where a row has no bad value to try, as in the coordref row; the caller tests it before
  // the call.
  std::function<int(void*)> with_bad_value;
};

// These five turn a row's void* back into its record type. They are plain casts that check
// nothing, which is what lets the tests pass a byte buffer as a record.
GV_RASBANDINFO* B(void* r) { return static_cast<GV_RASBANDINFO*>(r); }
GV_RASCOLINFO* C(void* r) { return static_cast<GV_RASCOLINFO*>(r); }
GV_RASTERINFO* R(void* r) { return static_cast<GV_RASTERINFO*>(r); }
GV_RASTILEINFO* T(void* r) { return static_cast<GV_RASTILEINFO*>(r); }
GV_RASTERATTR* A(void* r) { return static_cast<GV_RASTERATTR*>(r); }

// Each text is one character too long for its field once the terminator is counted: 64 for names
// and descriptions, 32 for the keyword, 160 for the table. A table of 159 characters is accepted
// in the qualified name test below.
const std::string k64(64, 'n');
const std::string k32(32, 'k');
const std::string k160(160, 't');
// A non-null source for colour maps and pixel data, so that a call fails on its other argument and
// not on the pointer. The first three bytes also serve as the one colour of the golden band.
unsigned char g_entries[64] = {1, 2, 3};
GV_DATE g_time;

// Builds the table anew on each call. The two calls of a row belong to one family but may be
// different functions: the load mode row tests its null on GV_rascolinfo_get_mvktype. Getters with
// two outputs get a valid first pointer in the band size and row-and-column rows, so the second
// pointer is shown to be checked as well. The band time row passes selector 7 together with a null
// output and still expects the pointer error.
std::vector<RuleRow> rule_rows() {
  auto band = [](Records& r) -> void* { return r.band; };
  auto column = [](Records& r) -> void* { return r.column; };
  auto raster = [](Records& r) -> void* { return r.raster; };
  auto tile = [](Records& r) -> void* { return r.tile; };
  auto attr = [](Records& r) -> void* { return r.attr; };
  return {
      {"rasbandinfo tile size", -243, band, [](void* r) { return GV_rasbandinfo_get_tile_size(B(r), nullptr, nullptr); },
       [](void* r) { return GV_rasbandinfo_set_tile_size(B(r), 0, 4); }},
      {"rasbandinfo band size", -243, band, [](void* r) { int32_t w; return GV_rasbandinfo_get_band_size(B(r), &w, nullptr); },
       [](void* r) { return GV_rasbandinfo_set_band_size(B(r), 4, 0); }},
      {"rasbandinfo time", -243, band, [](void* r) { return GV_rasbandinfo_get_time(B(r), 7, nullptr); },
       [](void* r) { return GV_rasbandinfo_get_time(B(r), 3, &g_time); }},
      {"rasbandinfo band name", -243, band, [](void* r) { return GV_rasbandinfo_set_band_name(B(r), nullptr); },
       [](void* r) { return GV_rasbandinfo_set_band_name(B(r), k64.c_str()); }},
      {"rasbandinfo max level", -243, band, [](void* r) { return GV_rasbandinfo_get_max_level(B(r), nullptr, nullptr); },
       [](void* r) { return GV_rasbandinfo_set_max_level(B(r), 65536, 0); }},
      {"rasbandinfo pixel type", -243, band, [](void* r) { return GV_rasbandinfo_get_pixel_type(B(r), nullptr); },
       [](void* r) { return GV_rasbandinfo_set_pixel_type(B(r), 66); }},
      {"rasbandinfo ids", -243, band, [](void* r) { return GV_rasbandinfo_get_rascol_id(B(r), nullptr); },
       [](void* r) { return GV_rasbandinfo_set_band_number(B(r), 0); }},
      {"rasbandinfo colour map", -243, band, [](void* r) { return GV_rasbandinfo_set_colormap(B(r), 1, 0, 2, nullptr); },
       [](void* r) { return GV_rasbandinfo_set_colormap(B(r), 1, 0, 0, g_entries); }},
      {"rasbandinfo bin function", -243, band, [](void* r) { return GV_rasbandinfo_get_extent(B(r), nullptr); },
       [](void* r) { return GV_rasbandinfo_set_bin_function(B(r), 3, 1, nullptr); }},
      {"rascolinfo minimum id", -244, column, [](void* r) { return GV_rascolinfo_get_minimum_id(C(r), nullptr); },
       [](void* r) { return GV_rascolinfo_set_minimum_id(C(r), 0); }},
      {"rascolinfo raster column", -244, column, [](void* r) { return GV_rascolinfo_set_raster_column(C(r), nullptr, "c"); },
       [](void* r) { return GV_rascolinfo_set_raster_column(C(r), k160.c_str(), "c"); }},
      {"rascolinfo description", -244, column, [](void* r) { return GV_rascolinfo_set_description(C(r), nullptr); },
       [](void* r) { return GV_rascolinfo_set_description(C(r), k64.c_str()); }},
      {"rascolinfo keyword", -244, column, [](void* r) { return GV_rascolinfo_get_creation_keyword(C(r), nullptr); },
       [](void* r) { return GV_rascolinfo_set_creation_keyword(C(r), k32.c_str()); }},
      {"rascolinfo load mode", -244, column, [](void* r) { return GV_rascolinfo_get_mvktype(C(r), nullptr); },
       [](void* r) { return GV_rascolinfo_set_load_mode(C(r), 2); }},
      {"rascolinfo mvk type", -244, column, [](void* r) { return GV_rascolinfo_get_access(C(r), nullptr); },
       [](void* r) { return GV_rascolinfo_set_mvktype(C(r), 2); }},
      {"rascolinfo coordref", -244, column, [](void* r) { return GV_rascolinfo_get_coordref(C(r), nullptr); }, nullptr},
      {"rasterinfo column id", -245, raster, [](void* r) { return GV_rasterinfo_get_raster_id(R(r), nullptr); },
       [](void* r) { return GV_rasterinfo_set_rascol_id(R(r), 0); }},
      {"rasterinfo description", -245, raster, [](void* r) { return GV_rasterinfo_set_description(R(r), nullptr); },
       [](void* r) { return GV_rasterinfo_set_description(R(r), k64.c_str()); }},
      {"rastileinfo band id", -261, tile, [](void* r) { return GV_rastileinfo_get_band_id(T(r), nullptr); },
       [](void* r) { return GV_rastileinfo_set_band_id(T(r), 0); }},
      {"rastileinfo row and column", -261, tile, [](void* r) { int32_t x; return GV_rastileinfo_get_rowcol(T(r), &x, nullptr); },
       [](void* r) { return GV_rastileinfo_set_rowcol(T(r), 1, 0); }},
      {"rastileinfo level", -261, tile, [](void* r) { return GV_rastileinfo_get_level(T(r), nullptr); },
       [](void* r) { return GV_rastileinfo_set_level(T(r), -1); }},
      {"rastileinfo pixel data", -261, tile, [](void* r) { return GV_rastileinfo_set_pixel_data(T(r), nullptr, 4); },
       [](void* r) { return GV_rastileinfo_set_pixel_data(T(r), g_entries, 0); }},
      {"rasterattr extent and tile size", -297, attr, [](void* r) { return GV_rasterattr_set_extent(A(r), nullptr); },
       [](void* r) { return GV_rasterattr_set_tile_size(A(r), 0, 4); }},
      {"rasterattr colour map", -297, attr, [](void* r) { return GV_rasterattr_set_colormap(A(r), 1, 0, 2, nullptr); },
       [](void* r) { return GV_rasterattr_set_colormap(A(r), 1, 0, 0, g_entries); }},
      {"rasterattr delete area and image size", -297, attr,
       [](void* r) { return GV_rasterattr_set_delete_area(A(r), nullptr); },
       [](void* r) { return GV_rasterattr_set_image_size(A(r), 4, 4, 0); }},
  };
}

// Proves the order of the rules by breaking two at once and looking at which error comes back. A
// wrong tag with a null output gives the tag error, and a good record with a null output gives the
// pointer error. With the connection gone, both give GVB_NOT_STARTED.
TEST_F(RasterRecords, EveryFamilyChecksConnectionThenTagThenPointersThenValues) {
  Records records;
  // Bytes passed in place of a record. The test writes just the first four, where a record keeps
  // its tag: three letters and the terminator.
  alignas(16) unsigned char freed[512] = {};
  for (const RuleRow& row : rule_rows()) {
    SCOPED_TRACE(row.call);
    void* record = row.record(records);
    // A freed record and a foreign one (another family's tag) both fail the tag rule before a null output.
    std::memcpy(freed, "dNb", 4);
    EXPECT_EQ(row.with_null(freed), row.tag_error);
    // The foreign tag has to differ from the row's own. Band rows therefore get the raster's tag,
    // and the other families get the band's. With one tag for all rows, that family's own rows
    // would pass the tag rule and fail on the pointer.
    std::memcpy(freed, row.tag_error == -243 ? "RaT" : "BnD", 4);
    EXPECT_EQ(row.with_null(freed), row.tag_error);
    EXPECT_EQ(row.with_null(record), GVB_INVALID_POINTER);
    if (row.with_bad_value) { EXPECT_EQ(row.with_bad_value(record), GVB_INVALID_PARAM_VALUE); }
  }
  // From here the buffer still holds BnD from the last row. For the rows of other families that is
  // a wrong tag, yet GVB_NOT_STARTED is expected, so the connection is looked at before the tag.
  drop_connection();
  for (const RuleRow& row : rule_rows()) {
    SCOPED_TRACE(row.call);
    EXPECT_EQ(row.with_null(freed), GVB_NOT_STARTED);
    EXPECT_EQ(row.with_null(row.record(records)), GVB_NOT_STARTED);
  }
  // Puts a connection back before the local records are freed at the end of the body, and gives
  // TearDown one to free.
  connection = make_connection();
}

// The predicates have no way to report an error: a wrong tag, a null record and a missing
// connection read as 0, the same as a plain no. The four setters come first so that each predicate
// answers 1 on its good record; without that, the zeros would prove nothing.
TEST_F(RasterRecords, HasAndIsAnswerZeroOnEveryFailure) {
  Records records;
  ASSERT_EQ(GV_rasbandinfo_set_bin_function(records.band, 1, 0, nullptr), 0);
  ASSERT_EQ(GV_rasbandinfo_set_colormap(records.band, 1, 0, 2, g_entries), 0);
  ASSERT_EQ(GV_rascolinfo_set_load_mode(records.column, 1), 0);
  ASSERT_EQ(GV_rascolinfo_set_mvktype(records.column, 1), 0);
  const std::vector<std::function<int(void*)>> predicates = {
      [](void* r) { return GV_rasbandinfo_has_stats(B(r)); }, [](void* r) { return GV_rasbandinfo_has_colormap(B(r)); },
      [](void* r) { return GV_rascolinfo_is_in_load_mode(C(r)); }, [](void* r) { return GV_rascolinfo_has_mvktype(C(r)); }};
  // Runs parallel to predicates: entry i is the record that predicate i is asked about, so a new
  // predicate needs its owner at the same place.
  const std::vector<void*> owners = {records.band, records.band, records.column, records.column};
  alignas(16) unsigned char foreign[512] = {};
  for (size_t i = 0; i < predicates.size(); ++i) {
    EXPECT_EQ(predicates[i](owners[i]), 1) << i;
    EXPECT_EQ(predicates[i](foreign), 0) << i;
    EXPECT_EQ(predicates[i](nullptr), 0) << i;
  }
  drop_connection();
  for (size_t i = 0; i < predicates.size(); ++i) EXPECT_EQ(predicates[i](owners[i]), 0) << i;
  connection = make_connection();
}

// Create reverses the order the accessors keep: with no connection, a null output still gives
// GVB_INVALID_POINTER. The last call has a good output pointer and so gets as far as
// GVB_NOT_STARTED.
TEST_F(RasterRecords, CreateRefusesANullOutputBeforeTheConnectionRule) {
  drop_connection();
  EXPECT_EQ(GV_rasbandinfo_create(nullptr), GVB_INVALID_POINTER);
  EXPECT_EQ(GV_rascolinfo_create(nullptr), GVB_INVALID_POINTER);
  EXPECT_EQ(GV_rasterinfo_create(nullptr), GVB_INVALID_POINTER);
  EXPECT_EQ(GV_rastileinfo_create(nullptr), GVB_INVALID_POINTER);
  EXPECT_EQ(GV_rasterattr_create(nullptr, 1), GVB_INVALID_POINTER);
  GV_RASBANDINFO* band = nullptr;
  EXPECT_EQ(GV_rasbandinfo_create(&band), GVB_NOT_STARTED);
  connection = make_connection();
}

// The compression code is only ever 0 or 1: a refused code leaves the type word as it was.
TEST_F(RasterRecords, CompressionSetterTakesNoneAndZlibOnly) {
  Records r;
  // Pixel type and compression share the word band_types, the pixel type from bit 16 up. Reading
  // 128 back after each compression call shows that the setter leaves the other part alone.
  ASSERT_EQ(GV_rasbandinfo_set_pixel_type(r.band, 128), 0);
  struct Case {
    int32_t code;
    int expected;
    // What the getter gives after the call, which for a refused code is the value from the case
    // before.
    int32_t stored;
  };
  // The order of the cases matters. Code 1 is stored first, so 2, 64 and -1 have a nonzero value
  // that they must not disturb; 0 comes last and shows that the code can be cleared again.
  for (const Case& c : {Case{1, 0, 1}, Case{2, -316, 1}, Case{64, -316, 1}, Case{-1, -316, 1}, Case{0, 0, 0}}) {
    EXPECT_EQ(GV_rasbandinfo_set_compression_type(r.band, c.code), c.expected) << c.code;
    int32_t stored = -1, pixel = -1;
    EXPECT_EQ(GV_rasbandinfo_get_compression_type(r.band, &stored), 0) << c.code;
    EXPECT_EQ(stored, c.stored) << c.code;
    EXPECT_EQ(GV_rasbandinfo_get_pixel_type(r.band, &pixel), 0);
    EXPECT_EQ(pixel, 128) << c.code;
  }
}

// A new column starts with minimum id 1. Negative ids are accepted and just zero is refused, with
// -66, the same answer the rule table names GVB_INVALID_PARAM_VALUE.
TEST_F(RasterRecords, RasterColumnEdgeCases) {
  Records r;
  int32_t id = 0;
  EXPECT_EQ(GV_rascolinfo_get_minimum_id(r.column, &id), 0);
  EXPECT_EQ(id, 1);
  EXPECT_EQ(GV_rascolinfo_set_minimum_id(r.column, -5), 0);
  EXPECT_EQ(GV_rascolinfo_get_minimum_id(r.column, &id), 0);
  EXPECT_EQ(id, -5);
  EXPECT_EQ(GV_rascolinfo_set_minimum_id(r.column, 0), -66);

  // A null reference is no pointer error here: it means that the column has none. The same call
  // further down clears a reference that was set.
  EXPECT_EQ(GV_rascolinfo_set_coordref(r.column, nullptr), 0);
  EXPECT_EQ(r.column->coordref, nullptr);
  GmCoordRef* given = nullptr;
  ASSERT_EQ(GmCoordRefCreate(&given), 0);
  // The output is a valid object, so the error speaks about the column, which has no reference to
  // give.
  EXPECT_EQ(GV_rascolinfo_get_coordref(r.column, given), GVB_NO_COORDREF);
  EXPECT_EQ(GV_rascolinfo_set_coordref(r.column, given), GVS_INVALID_COORDREF);  // not active
  // Setting the origin and units is what makes the reference acceptable: the same object was
  // refused one call earlier and is taken in the next.
  ASSERT_EQ(GmCoordRefSetXY(given, 0, 0, 1000), 0);
  EXPECT_EQ(GV_rascolinfo_set_coordref(r.column, given), 0);
  ASSERT_NE(r.column->coordref, nullptr);
  EXPECT_EQ(GV_rascolinfo_set_coordref(r.column, nullptr), 0);
  EXPECT_EQ(r.column->coordref, nullptr);
  // The column's reference is null again by now, so the column cannot be left pointing at this
  // object.
  GmCoordRefFree(given);

  EXPECT_EQ(GV_rascolinfo_set_load_mode(r.column, 0), 0);
  EXPECT_EQ(GV_rascolinfo_is_in_load_mode(r.column), 0);
  EXPECT_EQ(GV_rascolinfo_set_mvktype(r.column, 0x301), 0);  // the low byte counts
  unsigned char mvk = 0;
  EXPECT_EQ(GV_rascolinfo_get_mvktype(r.column, &mvk), 0);
  EXPECT_EQ(mvk, 1);
}

TEST_F(RasterRecords, QualifiedTableNameJoinsDatabaseOwnerAndTable) {
  Records r;
  ASSERT_EQ(GV_rascolinfo_set_raster_column(r.column, "t", "img"), 0);
  char table[300], column[32];
  EXPECT_EQ(GV_rascolinfo_get_raster_column(r.column, table, column), 0);
  EXPECT_STREQ(table, "t");
  EXPECT_STREQ(column, "img");
  // The test fills database and owner directly in the record, where a column that was only named
  // has them empty and gives the bare table name.
  std::strcpy(r.column->database_name, "db");
  std::strcpy(r.column->owner, "u");
  EXPECT_EQ(GV_rascolinfo_get_raster_column(r.column, table, column), 0);
  EXPECT_STREQ(table, "db.u.t");
  // The last of the 32 bytes lies beyond the terminator of "db", so the name itself does not
  // change. A space there makes the getter put a colon after the database in place of the dot.
  r.column->database_name[31] = ' ';
  EXPECT_EQ(GV_rascolinfo_get_raster_column(r.column, table, column), 0);
  EXPECT_STREQ(table, "db:u.t");
  // An owner that begins with a space counts as no owner: the name and its dot drop out, and
  // db:u.t becomes db:t.
  r.column->owner[0] = ' ';
  EXPECT_EQ(GV_rascolinfo_get_raster_column(r.column, table, column), 0);
  EXPECT_STREQ(table, "db:t");
  // Every field full: the longest name fits its 226 bytes.
  std::memset(r.column->database_name, 'd', 32);
  // Database and owner now fill their 32 bytes without a terminator, so the getter must stop at
  // the field's width and not look for a zero byte.
  std::memset(r.column->owner, 'o', 32);
  ASSERT_EQ(GV_rascolinfo_set_raster_column(r.column, std::string(159, 't').c_str(), "c"), 0);
  EXPECT_EQ(GV_rascolinfo_get_raster_column(r.column, table, column), 0);
  // 32 + 1 + 32 + 1 + 159 = 225 characters, and the terminator makes 226 bytes.
  EXPECT_EQ(std::strlen(table), 32u + 1 + 32 + 1 + 159);
}

// The three settings are judged together. Level 0 goes with interpolation 0, so 0,0,1 is refused;
// level 3 without an interpolation is refused too. Of the negative levels, -1 passes and -2 does
// not. With option 1, level 2 passes and level 1 does not.
TEST_F(RasterRecords, PyramidInfoTakesTheConsistentSettingsOnly) {
  Records r;
  struct Case {
    int32_t level, option, interpolation;
    int expected;
  };
  for (const Case& c : {Case{1, 1, 1, -66}, Case{-1, 0, 2, 0}, Case{0, 0, 0, 0}, Case{3, 0, 0, -66},
                        Case{0, 0, 1, -66}, Case{-2, 0, 1, -66}, Case{2, 1, 1, 0}}) {
    EXPECT_EQ(GV_rasterattr_set_pyramid_info(r.attr, c.level, c.option, c.interpolation), c.expected)
        << c.level << "," << c.option << "," << c.interpolation;
  }
  // Values come before the mode: a read-mode record refuses good values with -296 only.
  GV_RASTERATTR* reading = nullptr;
  // The 0 asks for read mode. This record is not part of Records, so the test frees it itself.
  ASSERT_EQ(GV_rasterattr_create(&reading, 0), 0);
  EXPECT_EQ(GV_rasterattr_set_pyramid_info(reading, 3, 0, 0), -66);
  EXPECT_EQ(GV_rasterattr_set_pyramid_info(reading, 0, 0, 0), GVB_OPERATION_NOT_ALLOWED);
  int32_t w = 0, h = 0, n = 0;
  EXPECT_EQ(GV_rasterattr_get_image_size(reading, &w, &h, &n), GVB_OPERATION_NOT_ALLOWED);  // no connection
  EXPECT_EQ(GV_rasterattr_get_image_size(r.attr, &w, &h, &n), GVB_OPERATION_NOT_ALLOWED);   // write mode
  GV_rasterattr_free(reading);

  // The delete area has no rectangle of its own: it is written into extent and marked by the
  // delete_area flag. Set second, it replaces the extent, so minx reads 5 and not 1.
  GV_ENVELOPE extent{1, 2, 3, 4}, area{5, 6, 7, 8};
  ASSERT_EQ(GV_rasterattr_set_extent(r.attr, &extent), 0);
  ASSERT_EQ(GV_rasterattr_set_delete_area(r.attr, &area), 0);
  EXPECT_EQ(r.attr->extent.minx, 5);
  EXPECT_EQ(r.attr->delete_area, 1);
}

// Function 1 takes neither a count nor boundaries. Function 3 takes a count without boundaries and
// refuses a count of 1. Function 5 needs both, and n bins have n - 1 boundaries: the three breaks
// 10, 20 and 30 make 4 bins. The accepted row for function 5 stands last because the checks after
// the loop read what it left.
TEST_F(RasterRecords, BinFunctionSetterKeepsSizesAndMarksTheChange) {
  Records r;
  const double breaks[] = {10, 20, 30};
  struct Case {
    int32_t function, count;
    const double* boundaries;
    int expected;
  };
  for (const Case& c : {Case{1, 0, nullptr, 0}, Case{1, 2, nullptr, -66}, Case{2, 0, breaks, -66}, Case{3, 1, nullptr, -66},
                        Case{3, 4, breaks, -66}, Case{5, 4, nullptr, -66}, Case{5, 1, breaks, -66},
                        Case{9, 4, nullptr, 0}, Case{5, 4, breaks, 0}})
    EXPECT_EQ(GV_rasbandinfo_set_bin_function(r.band, c.function, c.count, c.boundaries), c.expected)
        << c.function << "," << c.count;
  // Read straight from the record, because the statistics getters refuse a band that was made
  // locally.
  const rasterband_stats* s = r.band->band.stats;
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->histogram_kind, 5);
  EXPECT_EQ(s->num_bins, 4);
  ASSERT_NE(s->bin_breaks, nullptr);
  EXPECT_EQ(s->bin_breaks[2], 30);
  EXPECT_EQ(r.band->band.band_flags & GVS_BAND_HAS_STATS, GVS_BAND_HAS_STATS);
  // Compared whole and not by bit: several accepted calls leave the statistics mark and no other.
  EXPECT_EQ(r.band->band.loaded_mask, GVS_BAND_STATS_CHANGED);
  // Another binning drops the boundaries; bin function 0 clears the flag and keeps the record.
  EXPECT_EQ(GV_rasbandinfo_set_bin_function(r.band, 3, 8, nullptr), 0);
  // Goes through the band again and not through s, which was taken before the setter ran and may
  // no longer be the current record.
  EXPECT_EQ(r.band->band.stats->bin_breaks, nullptr);
  EXPECT_EQ(GV_rasbandinfo_set_bin_function(r.band, 0, 0, nullptr), 0);
  EXPECT_EQ(GV_rasbandinfo_has_stats(r.band), 0);
  EXPECT_NE(r.band->band.stats, nullptr);
}

// The entries take colours x channels x sample width. Kind 1 has 3 channels and kind 2 has 4;
// width 0 means one byte a sample and width 1 means two. Two colours thus need 6, 8, 12 or 16
// bytes. The refused call with 200,000 colours would need 1,600,000 bytes, far more than the 16 in
// entries, so the count has to be refused before the source is read.
TEST_F(RasterRecords, ColourMapSetterSizesItsEntriesAndMarksTheChange) {
  Records r;
  unsigned char entries[2 * 4 * 2];
  // The bytes run from 1 to 16, all different and none zero, so a copy that is short or shifted
  // shows in the comparison.
  for (size_t i = 0; i < sizeof entries; ++i) entries[i] = static_cast<unsigned char>(i + 1);
  struct Case {
    int32_t kind, width, colors;
    size_t bytes;
  };
  for (const Case& c : {Case{1, 0, 2, 6}, Case{2, 0, 2, 8}, Case{1, 1, 2, 12}, Case{2, 1, 2, 16}}) {
    ASSERT_EQ(GV_rasbandinfo_set_colormap(r.band, c.kind, c.width, c.colors, entries), 0);
    const rasterband_colormap* m = r.band->band.colormap;
    EXPECT_EQ(m->colormap_type, c.kind);
    EXPECT_EQ(m->num_colors, c.colors);
    EXPECT_EQ(std::memcmp(m->entries, entries, c.bytes), 0);
  }
  EXPECT_EQ(r.band->band.loaded_mask, GVS_BAND_COLORMAP_CHANGED);
  EXPECT_EQ(GV_rasbandinfo_has_colormap(r.band), 1);
  // More colours than an auxiliary object holds are refused before anything is allocated.
  EXPECT_EQ(GV_rasbandinfo_set_colormap(r.band, 2, 1, 200000, entries), -66);
  // Kind 0 takes the colour map away and so accepts null entries. As with bin function 0, the flag
  // is cleared while the record stays allocated.
  EXPECT_EQ(GV_rasbandinfo_set_colormap(r.band, 0, 0, 0, nullptr), 0);
  EXPECT_EQ(GV_rasbandinfo_has_colormap(r.band), 0);
  EXPECT_NE(r.band->band.colormap, nullptr);
}

// Statistics and colour map are both set first, so the refusals come from the band being local and
// not from there being nothing to give.
TEST_F(RasterRecords, ALocalBandHasNoStatisticsOrColourMapToGive) {
  Records r;
  ASSERT_EQ(GV_rasbandinfo_set_bin_function(r.band, 3, 4, nullptr), 0);
  ASSERT_EQ(GV_rasbandinfo_set_colormap(r.band, 1, 0, 2, g_entries), 0);
  double value = 0;
  int32_t a = 0, b = 0, c = 0;
  double *bounds = nullptr, *histogram = nullptr;
  void* entries = nullptr;
  EXPECT_EQ(GV_rasbandinfo_get_stats_min(r.band, &value), GVB_OPERATION_NOT_ALLOWED);
  EXPECT_EQ(GV_rasbandinfo_get_stats_max(r.band, &value), GVB_OPERATION_NOT_ALLOWED);
  EXPECT_EQ(GV_rasbandinfo_get_stats_mean(r.band, &value), GVB_OPERATION_NOT_ALLOWED);
  EXPECT_EQ(GV_rasbandinfo_get_stats_stddev(r.band, &value), GVB_OPERATION_NOT_ALLOWED);
  EXPECT_EQ(GV_rasbandinfo_get_stats_histogram(r.band, &a, &b, &bounds, &histogram), GVB_OPERATION_NOT_ALLOWED);
  // With one null output the answer changes to the pointer error, so the pointers are checked
  // before the rule for local bands.
  EXPECT_EQ(GV_rasbandinfo_get_stats_histogram(r.band, &a, &b, nullptr, &histogram), GVB_INVALID_POINTER);
  EXPECT_EQ(GV_rasbandinfo_get_colormap(r.band, &a, &b, &c, &entries), GVB_OPERATION_NOT_ALLOWED);
}

TEST_F(RasterRecords, TimeZeroGivesAZeroedTime) {
  Records r;
  GV_DATE time;
  // Filled with a pattern first, so that a byte the getter leaves untouched differs from the zeros
  // expected.
  std::memset(&time, 0x5A, sizeof time);
  EXPECT_EQ(GV_rasbandinfo_get_time(r.band, 1, &time), 0);
  GV_DATE zero{};
  EXPECT_EQ(std::memcmp(&time, &zero, sizeof time), 0);
  std::memset(&time, 0x5A, sizeof time);
  EXPECT_EQ(GV_rascolinfo_get_creation_date(r.column, &time), 0);
  EXPECT_EQ(std::memcmp(&time, &zero, sizeof time), 0);
  // 365 days after the start of 1970 is the start of 1971 in UTC, and tm_year counts from 1900,
  // hence 71. Selector 2 is the one that reads last_modified.
  r.band->band.last_modified = 86400 * 365;
  EXPECT_EQ(GV_rasbandinfo_get_time(r.band, 2, &time), 0);
  EXPECT_EQ(time.tm_year, 71);
}

// The cell size is the extent over one less than the pixels, (109 - 100) / (10 - 1) = 1, because
// the extent joins pixel centres. The first pixel lies at minx, maxy = 100, 209 and a tile spans 4
// cells. From grid origin 90, 220 the result moves two tiles right and two down, to 98, 212. From
// 103, 205 it moves one tile left and one up, to 99, 209.
TEST_F(RasterRecords, TileOriginIsTheCornerOfTheTileHoldingTheFirstPixel) {
  Records r;
  ASSERT_EQ(GV_rasbandinfo_set_band_size(r.band, 10, 10), 0);
  ASSERT_EQ(GV_rasbandinfo_set_tile_size(r.band, 4, 4), 0);
  double x = 0, y = 0;
  EXPECT_EQ(GV_rasbandinfo_get_tile_origin(r.band, &x, &y), GVB_NO_COORDREF);  // empty extent
  GV_ENVELOPE extent{100, 200, 109, 209};
  ASSERT_EQ(GV_rasbandinfo_set_extent(r.band, &extent), 0);
  struct Case {
    // The first pair is the grid origin put into the band, the second the tile corner expected.
    // Case 98, 211 stays as it is because its tile, x 98 to 101 and y 211 to 208, already holds
    // the first pixel.
    double grid_x, grid_y, x, y;
  };
  for (const Case& c : {Case{100, 209, 100, 209}, Case{98, 211, 98, 211}, Case{90, 220, 98, 212},
                        Case{103, 205, 99, 209}}) {
    r.band->band.block_origin_x = c.grid_x;
    r.band->band.block_origin_y = c.grid_y;
    EXPECT_EQ(GV_rasbandinfo_get_tile_origin(r.band, &x, &y), 0);
    EXPECT_EQ(x, c.x) << c.grid_x;
    EXPECT_EQ(y, c.y) << c.grid_y;
  }
  // A band one pixel wide and high has no cell size: its first pixel is the origin.
  ASSERT_EQ(GV_rasbandinfo_set_band_size(r.band, 1, 1), 0);
  GV_ENVELOPE point{100, 209, 100, 209};
  ASSERT_EQ(GV_rasbandinfo_set_extent(r.band, &point), 0);
  EXPECT_EQ(GV_rasbandinfo_get_tile_origin(r.band, &x, &y), 0);
  EXPECT_EQ(x, 100);
  EXPECT_EQ(y, 209);
}

// The target starts with a colour map and the source with statistics. The two nulls at the end
// therefore show two things: the target's own map is dropped, and the source's statistics are not
// passed on. Plain fields such as the name are copied.
TEST_F(RasterRecords, DuplicateGivesTheTargetNoShareOfStatisticsOrColourMap) {
  Records r;
  GV_RASBANDINFO* copy = nullptr;
  ASSERT_EQ(GV_rasbandinfo_create(&copy), 0);
  ASSERT_EQ(GV_rasbandinfo_set_colormap(copy, 1, 0, 2, g_entries), 0);  // the target's own goes
  ASSERT_EQ(GV_rasbandinfo_set_band_name(r.band, "red"), 0);
  ASSERT_EQ(GV_rasbandinfo_set_bin_function(r.band, 3, 4, nullptr), 0);
  EXPECT_EQ(GV_rasbandinfo_duplicate(r.band, copy), 0);
  char name[64];
  EXPECT_EQ(GV_rasbandinfo_get_band_name(copy, name), 0);
  EXPECT_STREQ(name, "red");
  EXPECT_EQ(copy->band.stats, nullptr);
  EXPECT_EQ(copy->band.colormap, nullptr);
  GV_rasbandinfo_free(copy);
}

// ---- golden bytes ----

std::string hex(const unsigned char* bytes, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    // High half first, so the text reads like a hex dump: byte 0x4e gives "4e".
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 15];
  }
  return out;
}

// Encodes the record into memory and gives the bytes as hex text, with their number in size. A
// record that needs more than the 1024 bytes of the buffer makes the codec return false, which
// fails the EXPECT.
template <typename Record>
std::string xdr_bytes(bool_t (*codec)(XDR*, Record*), Record* record, size_t* size) {
  unsigned char buffer[1024] = {};
  XDR x;
  xdrmem_create(&x, reinterpret_cast<char*>(buffer), sizeof buffer, XDR_ENCODE);
  EXPECT_TRUE(codec(&x, record));
  *size = xdr_getpos(&x);
  return hex(buffer, *size);
}

// The reverse of xdr_bytes: every two hex digits become one byte, which the codec then decodes.
// Callers pass a zeroed record, so a field that the form does not carry stays zero.
template <typename Record>
void xdr_read(bool_t (*codec)(XDR*, Record*), const std::string& hex_text, Record* record) {
  std::vector<unsigned char> bytes(hex_text.size() / 2);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<unsigned char>(std::stoi(hex_text.substr(2 * i, 2), nullptr, 16));
  XDR x;
  xdrmem_create(&x, reinterpret_cast<char*>(bytes.data()), static_cast<u_int>(bytes.size()), XDR_DECODE);
  EXPECT_TRUE(codec(&x, record));
}

// Fills the band through its setters, then checks both forms against fixed bytes and reads them
// back. The types word comes from pixel type 129 shifted by 16, 0x00810000, plus compression 1 in
// bit 10, 0x400.
TEST_F(RasterRecords, BandRecordGoldenBytesNativeAndXdr) {
  Records r;
  ASSERT_EQ(GV_rasbandinfo_set_band_number(r.band, 2), 0);
  ASSERT_EQ(GV_rasbandinfo_set_pixel_type(r.band, 129), 0);
  ASSERT_EQ(GV_rasbandinfo_set_compression_type(r.band, 1), 0);
  ASSERT_EQ(GV_rasbandinfo_set_band_size(r.band, 300, 200), 0);
  ASSERT_EQ(GV_rasbandinfo_set_tile_size(r.band, 128, 64), 0);
  ASSERT_EQ(GV_rasbandinfo_set_rascol_id(r.band, 7), 0);
  ASSERT_EQ(GV_rasbandinfo_set_max_level(r.band, 3, 1), 0);
  GV_ENVELOPE extent{1.5, 2.0, 300.5, 201.0};
  ASSERT_EQ(GV_rasbandinfo_set_extent(r.band, &extent), 0);
  ASSERT_EQ(GV_rasbandinfo_set_band_name(r.band, "nir"), 0);
  ASSERT_EQ(GV_rasbandinfo_set_bin_function(r.band, 1, 0, nullptr), 0);
  ASSERT_EQ(GV_rasbandinfo_set_colormap(r.band, 1, 0, 1, g_entries), 0);

  // The native image has fixed size and little-endian numbers: width 300 is 0x12c, written
  // 2c010000. The name takes its whole 64 bytes, 3 letters and 61 zeros, which is why 122 zero
  // digits follow it.
  unsigned char image[GVB_IMAGE_RASTERBAND_SIZE];
  ASSERT_GE(GVB_image_write_rasterband(&r.band->band, image), 0);
  const std::string native = hex(image, sizeof image);
  // tag, id, number 2, times, flags 0x0003e000 (level 3, option, statistics, colour map), types
  // 0x00810400, 300 x 200, tiles 128 x 64, gap, origin 0.0 0.0, raster 0, column 7, extent,
  // name, the statistics and colour-map slots (1: set), the connection slot (none), the marks.
  EXPECT_EQ(native,
            "426e4400" "00000000" "02000000" "00000000" "00000000" "00e00300" "00048100" "2c010000" "c8000000"
            "80000000" "40000000" "00000000" "0000000000000000" "0000000000000000" "00000000" "07000000"
            "000000000000f83f" "0000000000000040" "0000000000c87240" "0000000000206940"
            "6e6972" + std::string(122, '0') + "01000000" "01000000" "00000000" "03000000");
  RASTERBAND back{};
  ASSERT_GE(GVB_image_read_rasterband(image, &back), 0);
  EXPECT_EQ(back.band_types, r.band->band.band_types);
  EXPECT_EQ(back.extent.maxx, 300.5);
  EXPECT_STREQ(back.band_name, "nir");
  // The image holds 1 in the statistics slot, but that says just that the sender had some. Their
  // content is not in these bytes, so the reader leaves the pointer null.
  EXPECT_EQ(back.stats, nullptr);

  size_t size = 0;
  // The 104 bytes are ten integers (40), the tile origin (16), raster and column id (8), the
  // extent (32), and the name as a length (4) with its 3 letters padded to 4. The tag, the
  // alignment gap and the slots of the native image are left out.
  const std::string xdr = xdr_bytes(xdr_RASTERBAND, &r.band->band, &size);
  // The XDR form carries the fields from the id to the name, big-endian, the name as a counted text.
  EXPECT_EQ(size, 104u);
  EXPECT_EQ(xdr, "00000000" "00000002" "00000000" "00000000" "0003e000" "00810400" "0000012c" "000000c8" "00000080"
                 "00000040" "0000000000000000" "0000000000000000" "00000000" "00000007" "3ff8000000000000"
                 "4000000000000000" "4072c80000000000" "4069200000000000" "00000003" "6e697200");
  RASTERBAND xdr_back{};
  xdr_read(xdr_RASTERBAND, xdr, &xdr_back);
  EXPECT_EQ(xdr_back.band_flags, r.band->band.band_flags);
  EXPECT_EQ(xdr_back.block_height, 64);
  EXPECT_EQ(xdr_back.extent.miny, 2.0);
  EXPECT_STREQ(xdr_back.band_name, "nir");
}

// Checks chosen offsets of the column image, since the whole would be long, and the first 20 bytes
// of the raster's. Both records are then read back from both forms.
TEST_F(RasterRecords, RasterColumnAndRasterGoldenBytesNativeAndXdr) {
  Records r;
  ASSERT_EQ(GV_rascolinfo_set_raster_column(r.column, "scenes", "img"), 0);
  ASSERT_EQ(GV_rascolinfo_set_description(r.column, "d"), 0);
  ASSERT_EQ(GV_rascolinfo_set_creation_keyword(r.column, "DEFAULTS"), 0);
  ASSERT_EQ(GV_rascolinfo_set_load_mode(r.column, 1), 0);
  ASSERT_EQ(GV_rascolinfo_set_minimum_id(r.column, 5), 0);

  unsigned char image[GVB_IMAGE_RASTERCOLUMN_SIZE];
  ASSERT_GE(GVB_image_write_rastercolumn(r.column, image), 0);
  EXPECT_EQ(hex(image + 8, 2), "6400");              // description
  // The offsets follow from the field widths: the table's 160 bytes from 136 end where the column
  // name starts at 296, and the keyword's 32 bytes from 336 end at 368, where the minimum id
  // starts. The 00 that closes each expected text checks its terminator.
  EXPECT_EQ(hex(image + 136, 7), "7363656e657300");  // table
  EXPECT_EQ(hex(image + 296, 4), "696d6700");        // column
  EXPECT_EQ(hex(image + 336, 9), "44454641554c545300");
  EXPECT_EQ(hex(image + 368, 16), "05000000" "00000000" "00001000" "00000000");  // min id, base, mask, no coordref
  RASTERCOLUMN back{};
  ASSERT_GE(GVB_image_read_rastercolumn(image, &back), 0);
  EXPECT_STREQ(back.table_name, "scenes");
  // The same word as 00001000 in the image above, read with its low byte first.
  EXPECT_EQ(back.rastercolumn_mask, 0x00100000);
  EXPECT_EQ(back.minimum_id, 5u);

  size_t size = 0;
  const std::string xdr = xdr_bytes(xdr_RASTERCOLUMN, r.column, &size);
  RASTERCOLUMN xdr_back{};
  xdr_read(xdr_RASTERCOLUMN, xdr, &xdr_back);
  EXPECT_STREQ(xdr_back.raster_column, "img");
  EXPECT_STREQ(xdr_back.config_keyword, "DEFAULTS");
  EXPECT_EQ(xdr_back.minimum_id, 5u);
  // The last 16 digits are the final 8 bytes of the form, two integers. The second is the mask,
  // here big-endian, so its digits read as the number does.
  EXPECT_EQ(xdr.substr(xdr.size() - 16), "00000000" "00100000");

  ASSERT_EQ(GV_rasterinfo_set_rascol_id(r.raster, 7), 0);
  ASSERT_EQ(GV_rasterinfo_set_description(r.raster, "scene 1"), 0);
  unsigned char raster_image[GVB_IMAGE_RASTER_SIZE];
  ASSERT_GE(GVB_image_write_raster(r.raster, raster_image), 0);
  // Tag, raster id 0 and column id 7 take 12 bytes, and the description follows at once, its
  // terminator closing the 20 bytes compared.
  EXPECT_EQ(hex(raster_image, 20), "52615400" "00000000" "07000000" "7363656e" "65203100");
  RASTER raster_back{};
  ASSERT_GE(GVB_image_read_raster(raster_image, &raster_back), 0);
  EXPECT_EQ(raster_back.rastercolumn_id, 7);
  EXPECT_STREQ(raster_back.description, "scene 1");
  const std::string raster_xdr = xdr_bytes(xdr_RASTER, r.raster, &size);
  // The XDR form has no tag, so it opens with the raster id and the column id.
  EXPECT_EQ(raster_xdr.substr(0, 16), "00000000" "00000007");
  RASTER raster_xdr_back{};
  xdr_read(xdr_RASTER, raster_xdr, &raster_xdr_back);
  EXPECT_STREQ(raster_xdr_back.description, "scene 1");
}

}  // namespace
