// Raster requests through the channels of running server processes: raster columns (creation,
// alteration, load mode, a view's column, the list, grants, truncation, deletion), rasters and
// bands, colour maps and statistics computed from stored tiles, and the optional parts of a band
// request read exactly as its mask and flags say.
#include <signal.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "server/tendr/instance_servers.h"
#include "system/gvs_bitmap.h"
#include "system/gvs_pixel.h"
#include "system/raster_buf.h"

namespace {

using namespace tendr_test;

constexpr int kClaimRasterColumn = 24;  // SM_shared_info: claims a raster-column number
// The bits belong to three different words: kLoadMode to a column's rastercolumn_mask, kHasStats
// and kHasColormap to a band's band_flags, kHidden and kHasRaster to a registration's
// object_flags.
constexpr int32_t kLoadMode = 0x100000, kHasStats = 0x8000, kHasColormap = 0x2000, kHidden = 0x800, kHasRaster = 0x40;
constexpr int32_t kLargestObject = 1048576;  // bytes of a stored colour map or statistics
// Statuses the server answers with: the first for a raster column that is no longer there, the
// second for a raster that is no longer there.
constexpr int32_t kNoRasterColumn = -226, kNoRaster = -235;

// Fixture for requests on raster columns. The tests change things through a session's channel and
// then look at the outcome from the other side, by SQL on the gvb schema or by claiming numbers in
// the shared segment.
class RasterRequests : public ServedInstance {
 protected:
  Session admin;

  void SetUp() override {
    ServedInstance::SetUp();
    // A fatal assertion in the base set-up leaves just that function, so the failure has to be
    // looked for here before the instance is used.
    if (HasFatalFailure()) return;
    // The dbtune row and the business table are in place before the administrator's server starts.
    sql("INSERT INTO gvb.dbtune VALUES ('DEFAULTS', 'RAS_STORAGE', ''); CREATE TABLE gvb.pictures (id INTEGER)");
    serve_admin(&admin);
  }
  void TearDown() override {
    // One test leaves this trigger behind, and it makes inserts into table_registry fail. IF
    // EXISTS lets the same line run after the tests that never created it.
    sql("DROP TRIGGER IF EXISTS raster_test_fault ON gvb.table_registry");
    ServedInstance::TearDown();
  }

  static RASTERCOLUMN column_record(const std::string& table, const std::string& column, uint32_t minimum_id = 1) {
    // The zeroed record leaves the owner, the keyword and the coordinate reference unset. The
    // creation test then reads the keyword back as DEFAULTS, so that value comes from the server.
    RASTERCOLUMN c{};
    std::snprintf(c.table_name, sizeof c.table_name, "%s", table.c_str());
    std::snprintf(c.raster_column, sizeof c.raster_column, "%s", column.c_str());
    std::snprintf(c.description, sizeof c.description, "pictures");
    c.minimum_id = minimum_id;
    return c;
  }
  static int32_t create_column(Session& c, const RASTERCOLUMN& record) {
    c.start(CH_CMD_RasterColumnCreate);
    CH_write_rastercolumn(c.channel, &record);
    return c.done();
  }
  static int32_t alter_column(Session& c, const RASTERCOLUMN& record) {
    c.start(CH_CMD_RasterColumnAlter);
    CH_write_rastercolumn(c.channel, &record);
    return c.done();
  }
  static int32_t column_by_name(Session& c, const std::string& table, const std::string& column, RASTERCOLUMN* out) {
    // The record follows the status only when that is 0, so it is read in that case alone; reading
    // it after a refusal would wait for bytes that do not come.
    const int32_t status = c.start(CH_CMD_RasterColumnGetByName).put(table).put(column).done();
    if (status == 0) {
      EXPECT_EQ(CH_read_rastercolumn(c.channel, out), 0);
      // The coordinate reference is freed here and the pointer cleared, so a caller can keep the
      // record, change it and send it back through alter_column without touching freed memory.
      if (out->coordref) GmCoordRefFree(out->coordref), out->coordref = nullptr;
    }
    return status;
  }
  static int32_t remove_column(Session& c, const std::string& table, int32_t flag) {
    // The column name is fixed to RAS. Flag 0 empties the column and keeps its tables, flag 1
    // deletes it.
    return c.start(CH_CMD_RasterColumnDelete).put(table).put(std::string("RAS")).put(flag).done();
  }
  // The tables of the list answer.
  static std::vector<std::string> listed(Session& c) {
    std::vector<std::string> names;
    // A refused request gives the single name "failed", so a comparison with an empty list cannot
    // pass by accident.
    if (c.start(CH_CMD_RasterColumnGetList).done() != 0) return {"failed"};
    const int32_t count = c.next();
    if (count <= 0) return names;
    std::vector<RASTERCOLUMN> list(static_cast<size_t>(count));
    int32_t read = 0;
    EXPECT_EQ(CH_read_rastercolumn_list(c.channel, list.data(), count, &read), 0);
    // The loop goes by the number of records actually read, not by the announced count, and frees
    // the coordinate reference that came with a record.
    for (int32_t i = 0; i < read; ++i) {
      names.push_back(list[i].table_name);
      if (list[i].coordref) GmCoordRefFree(list[i].coordref);
    }
    return names;
  }
  static int32_t registration_flags(Session& c, const std::string& table) {
    REGISTRATION r{};
    if (c.start(CH_CMD_RegistrationGetByName).put(table).done() != 0) return -1;
    EXPECT_EQ(CH_read_registration(c.channel, &r), 0);
    return r.object_flags;
  }
  // Whether the number is free in the shared pool (claimed and given back again).
  bool number_free(int32_t id) {
    // Claimed numbers are held until the search ends, since one returned at once could be handed
    // out again and the loop would not advance.
    std::vector<int> claimed;
    bool found = false;
    // The search stops at the wanted number or when the pool gives nothing above 0. Because found
    // is tested first, no further number is claimed after a hit.
    for (int n; !found && (n = SM_shared_info(segment, kClaimRasterColumn)) > 0;) {
      claimed.push_back(n);
      found = n == id;
    }
    for (int n : claimed) SM_return_rastercolumn_id(segment, n);
    return found;
  }
  // The column's tables, business-table triggers and the block index.
  std::string footprint(int32_t id) {
    // The answer has four counts: the column's tables, its block index, the triggers on pictures
    // and the rows of raster_columns. "4/1/4/1" is one complete column, "0/0/0/0" none. The last
    // two counts do not depend on the id, so they also show leftovers of a column with another
    // number.
    const std::string n = std::to_string(id);
    return sql("SELECT (SELECT count(*) FROM pg_tables WHERE schemaname = 'gvb' AND tablename ~ '^gvb_(ras|bnd|aux|blk)_" +
               n + "$') || '/' || (SELECT count(*) FROM pg_indexes WHERE indexname = 'gvb_blk_" + n +
               "_uk') || '/' || (SELECT count(*) FROM pg_trigger t JOIN pg_class c ON c.oid = t.tgrelid WHERE c.relname "
               "= 'pictures' AND NOT t.tgisinternal) || '/' || (SELECT count(*) FROM gvb.raster_columns)");
  }
  // The raster column RAS of gvb.pictures, its id.
  int32_t pictures_column(uint32_t minimum_id = 1) {
    EXPECT_EQ(create_column(admin, column_record("PICTURES", "RAS", minimum_id)), 0);
    // If creation or lookup fails, the zeroed record makes the returned id 0, which a caller can
    // tell from a real one.
    RASTERCOLUMN c{};
    EXPECT_EQ(column_by_name(admin, "PICTURES", "RAS", &c), 0);
    return c.rastercolumn_id;
  }
  static int32_t create_raster(Session& c, int32_t column) {
    RASTER r{};
    r.rastercolumn_id = column;
    std::snprintf(r.description, sizeof r.description, "a raster");
    c.start(CH_CMD_RasterCreate);
    CH_write_raster(c.channel, &r);
    const int32_t status = c.done();
    // The new raster's id follows a status of 0. Otherwise the status itself is returned, so
    // callers check for a value above 0.
    return status == 0 ? c.next() : status;
  }
};

// ---- raster columns ----

std::string file_text(const std::string& path) {
  // A file that cannot be opened gives an empty string; the test that searches the text then fails
  // and prints it.
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST_F(RasterRequests, CreationMakesTablesIndexColumnAndTriggersAndASecondColumnIsRefused) {
  // The count before the request shows that what is found afterwards was made by it.
  EXPECT_EQ(footprint(1), "0/0/0/0");
  const int32_t id = pictures_column();
  ASSERT_GT(id, 0);
  EXPECT_EQ(footprint(id), "4/1/4/1");
  EXPECT_EQ(sql("SELECT data_type FROM information_schema.columns WHERE table_name = 'pictures' AND column_name = 'ras'"),
            "integer");
  EXPECT_EQ(registration_flags(admin, "PICTURES") & kHasRaster, kHasRaster);
  RASTERCOLUMN by_id{};
  ASSERT_EQ(admin.start(CH_CMD_RasterColumnGetById).put(id).done(), 0);
  ASSERT_EQ(CH_read_rastercolumn(admin.channel, &by_id), 0);
  EXPECT_STREQ(by_id.raster_column, "RAS");
  EXPECT_STREQ(by_id.config_keyword, "DEFAULTS");
  EXPECT_EQ(by_id.privileges, 30) << "the owner's rights";
  if (by_id.coordref) GmCoordRefFree(by_id.coordref);

  // A second raster column on the table: its definition goes again with its number.
  sql("ALTER TABLE gvb.pictures ADD COLUMN ras2 INTEGER");
  EXPECT_EQ(create_column(admin, column_record("PICTURES", "RAS2")), -247);
  // The unchanged last count shows that the refused column left no row in raster_columns, and the
  // free number below that its claim was given back.
  EXPECT_EQ(footprint(id), "4/1/4/1");
  EXPECT_TRUE(number_free(id + 1));

  // A column that holds values already.
  sql("CREATE TABLE gvb.filled (id INTEGER, img INTEGER); INSERT INTO gvb.filled VALUES (1, 7)");
  // The refusal depends on the value 7 in the row. The footprint counts triggers of pictures, not
  // of this table, so the rows of raster_columns are counted directly.
  EXPECT_EQ(create_column(admin, column_record("FILLED", "IMG")), -193);
  EXPECT_EQ(sql("SELECT count(*) FROM gvb.raster_columns"), "1");
  EXPECT_TRUE(number_free(id + 1));
}

TEST_F(RasterRequests, AFailedRegistrationMarkingTakesTheCreationBack) {
  // The injected error strikes when the server inserts the table's registration. Tables, triggers
  // and the definition made for the column must then disappear again, and the claimed number must
  // return to the pool.
  sql("CREATE OR REPLACE FUNCTION gvb.raster_test_fault() RETURNS trigger LANGUAGE plpgsql AS "
      "$$ BEGIN RAISE EXCEPTION 'injected'; END $$; CREATE TRIGGER raster_test_fault BEFORE INSERT ON "
      "gvb.table_registry FOR EACH ROW EXECUTE FUNCTION gvb.raster_test_fault()");
  EXPECT_NE(create_column(admin, column_record("PICTURES", "RAS")), 0);
  // A refused creation returns no id, so the check looks at number 1.
  EXPECT_EQ(footprint(1), "0/0/0/0") << "no tables, triggers or definition stay";
  EXPECT_TRUE(number_free(1));
  EXPECT_EQ(admin.start(CH_CMD_RegistrationGetByName).put("PICTURES").done(), -220);
}

TEST_F(RasterRequests, OnlyTheOwnerAltersAColumnAndLoadModeSwitchesOnAndOff) {
  const int32_t id = pictures_column();
  RASTERCOLUMN c{};
  ASSERT_EQ(column_by_name(admin, "PICTURES", "RAS", &c), 0);
  // The record was read from the server first, so the alteration carries the stored values for
  // everything but the load mode and the description.
  c.rastercolumn_mask |= kLoadMode;
  std::snprintf(c.description, sizeof c.description, "loading");
  ASSERT_EQ(alter_column(admin, c), 0);
  RASTERCOLUMN now{};
  ASSERT_EQ(column_by_name(admin, "PICTURES", "RAS", &now), 0);
  EXPECT_EQ(now.rastercolumn_mask & kLoadMode, kLoadMode);
  EXPECT_STREQ(now.description, "loading");
  c.rastercolumn_mask &= ~kLoadMode;
  ASSERT_EQ(alter_column(admin, c), 0);
  ASSERT_EQ(column_by_name(admin, "PICTURES", "RAS", &now), 0);
  EXPECT_EQ(now.rastercolumn_mask & kLoadMode, 0);

  // Another user who may read the table may still not change the column.
  ASSERT_EQ(admin.start(CH_CMD_RasterColumnGrantAccess).put("PICTURES").put("RAS").put(2).put(0).put(user_role()).done(), 0);
  Session plain;
  serve_user(&plain);
  RASTERCOLUMN other = c;
  // The owner is written out, so that the request names the administrator's table although another
  // user sends it.
  std::snprintf(other.owner, sizeof other.owner, "GVB");
  other.minimum_id = 500;
  EXPECT_EQ(alter_column(plain, other), -25);
  ASSERT_EQ(column_by_name(admin, "PICTURES", "RAS", &now), 0);
  // The value 500 was sent in the refused request; 1 is the default of column_record, so nothing
  // of that request was stored.
  EXPECT_EQ(now.minimum_id, 1u);
  EXPECT_EQ(now.rastercolumn_id, id);
}

TEST_F(RasterRequests, AViewsColumnStandsOnTheBaseTablesAndKeepsTheBaseMinimumId) {
  const int32_t base = pictures_column(7);
  // The request carries two counts of 2, then two lists of two names, ID and RAS in both, then the
  // construct with the one base table and no where clause. The order of the writes is the order in
  // which the server reads them.
  admin.start(CH_CMD_TableCreateView).put("PICTURE_VIEW");
  CH_write_short(admin.channel, 2);
  CH_write_short(admin.channel, 2);
  for (const char* column : {"ID", "RAS", "ID", "RAS"}) CH_write_dynamic_string(admin.channel, column);
  const char* tables[] = {"PICTURES"};
  GV_SQL_CONSTRUCT construct{1, const_cast<char**>(tables), nullptr};
  CH_write_construct(admin.channel, &construct);
  ASSERT_EQ(admin.done(), 0);
  RASTERCOLUMN view{};
  ASSERT_EQ(column_by_name(admin, "PICTURE_VIEW", "RAS", &view), 0);
  // The view's column has its own number, and the three views counted below carry that number in
  // their names.
  EXPECT_NE(view.rastercolumn_id, base);
  EXPECT_EQ(view.rastercolumn_mask & 0x20000000, 0x20000000);
  EXPECT_EQ(view.minimum_id, 7u);
  EXPECT_EQ(sql("SELECT count(*) FROM pg_views WHERE viewname ~ '^gvb_(ras|bnd|blk)_" +
                std::to_string(view.rastercolumn_id) + "$'"),
            "3");
  view.minimum_id = 9;
  EXPECT_EQ(alter_column(admin, view), -251);
  // The minimum id goes back to 7 before the load mode is set, so the second refusal is caused by
  // the load mode alone.
  view.minimum_id = 7;
  view.rastercolumn_mask |= kLoadMode;
  EXPECT_EQ(alter_column(admin, view), -251);
  EXPECT_EQ(admin.start(CH_CMD_RasterColumnDelete).put("PICTURE_VIEW").put("RAS").put(0).done(), -251)
      << "a view's column is not truncated";
}

TEST_F(RasterRequests, TheListLeavesOutHiddenAndUnselectableTablesAndGrantsAreSeenByAnotherUser) {
  pictures_column();
  sql("CREATE TABLE gvb.secret (id INTEGER)");
  ASSERT_EQ(create_column(admin, column_record("SECRET", "RAS")), 0);
  using Names = std::vector<std::string>;
  // The comparison is exact in order as well as in content: PICTURES comes before SECRET.
  EXPECT_EQ(listed(admin), (Names{"PICTURES", "SECRET"}));
  Session plain;
  serve_user(&plain);
  EXPECT_EQ(listed(plain), Names{}) << "the user may select neither";

  // The grant covers PICTURES alone, so SECRET must stay out of the other user's list while
  // PICTURES appears in it.
  ASSERT_EQ(admin.start(CH_CMD_RasterColumnGrantAccess).put("PICTURES").put("RAS").put(2).put(0).put(user_role()).done(), 0);
  EXPECT_EQ(listed(plain), Names{"PICTURES"});
  RASTERCOLUMN seen{};
  // The name is qualified with the owner because the asking user is not GVB.
  EXPECT_EQ(column_by_name(plain, "GVB.PICTURES", "RAS", &seen), 0);
  EXPECT_EQ(seen.privileges & 2, 2);
  ASSERT_EQ(admin.start(CH_CMD_RasterColumnRevokeAccess).put("PICTURES").put("RAS").put(2).put(user_role()).done(), 0);
  EXPECT_EQ(listed(plain), Names{});

  REGISTRATION r{};
  ASSERT_EQ(admin.start(CH_CMD_RegistrationGetByName).put("SECRET").done(), 0);
  ASSERT_EQ(CH_read_registration(admin.channel, &r), 0);
  // The registration is read, given the hidden bit and written back whole. The administrator owns
  // the table, so its absence from the list below comes from that bit and not from rights.
  r.object_flags |= kHidden;
  admin.start(CH_CMD_RegistrationAlter);
  CH_write_registration(admin.channel, &r);
  ASSERT_EQ(admin.done(), 0);
  EXPECT_EQ(listed(admin), Names{"PICTURES"});
}

TEST_F(RasterRequests, TruncationRestartsRasterIdsAtTheMinimumOrPastTheLargestStoredId) {
  const int32_t id = pictures_column(10);
  // The first id is the column's minimum, 10, and the next one follows on. After truncation the
  // count starts at 10 again instead of going on with 12.
  EXPECT_EQ(create_raster(admin, id), 10);
  EXPECT_EQ(create_raster(admin, id), 11);
  const std::string rasters = "gvb.gvb_ras_" + std::to_string(id);
  ASSERT_EQ(remove_column(admin, "PICTURES", 0), 0);
  EXPECT_EQ(sql("SELECT count(*) FROM " + rasters), "0");
  EXPECT_EQ(footprint(id), "4/1/4/1") << "the column and its tables stay";
  EXPECT_EQ(create_raster(admin, id), 10);

  ASSERT_EQ(remove_column(admin, "PICTURES", 0), 0);
  // The row with id 40 is stored behind the server's back after a truncation. Starting again at 10
  // would ignore it, so the next raster must get 40 + 1 = 41.
  sql("INSERT INTO " + rasters + " (raster_id) VALUES (40)");
  EXPECT_EQ(create_raster(admin, id), 41);
}

TEST_F(RasterRequests, DeletionCompletesOverTablesDroppedByHandAndIsRefusedInAUserTransaction) {
  const int32_t id = pictures_column();
  const std::string n = std::to_string(id);
  EXPECT_EQ(admin.start(20).done(), 0);  // BeginTransaction
  // Inside a transaction the user opened, deletion is refused with -68. The footprint after the
  // rollback shows that nothing was removed before the refusal.
  EXPECT_EQ(remove_column(admin, "PICTURES", 1), -68);
  EXPECT_EQ(admin.start(22).done(), 0);  // RollbackTransaction
  EXPECT_EQ(footprint(id), "4/1/4/1");

  // Two of the four tables are gone before the request; the deletion must still remove the other
  // two, the triggers and the definition.
  sql("DROP TABLE gvb.gvb_blk_" + n + "; DROP TABLE gvb.gvb_aux_" + n);
  // The server's diagnostics go to the home's error log, whole once the server has ended.
  Session deleting;
  serve_admin(&deleting);
  EXPECT_EQ(remove_column(deleting, "PICTURES", 1), 0);
  // Closing the session ends its server, and waiting for the process makes sure its diagnostics
  // are in the file before it is read.
  deleting.close();
  Children::get().wait(deleting.pid);
  const std::string printed = file_text(home.root() + "/etc/gvb.errlog");
  EXPECT_NE(printed.find("Warning: raster column " + n + " related table(s) do not exist, or not visible to user"),
            std::string::npos)
      << printed;
  EXPECT_EQ(footprint(id), "0/0/0/0");
  EXPECT_EQ(registration_flags(admin, "PICTURES") & kHasRaster, 0);
  EXPECT_TRUE(number_free(id));
  // A second deletion finds no column, which also shows that the first, though it gave a warning,
  // was complete.
  EXPECT_EQ(remove_column(admin, "PICTURES", 1), kNoRasterColumn);
}

TEST_F(RasterRequests, ADeletionIsDurableOnceAnswered) {
  const int32_t id = pictures_column();
  ASSERT_EQ(remove_column(admin, "PICTURES", 1), 0);
  // The server goes at once, with no later request that could commit for it.
  ASSERT_EQ(kill(admin.pid, SIGKILL), 0);
  Children::get().wait(admin.pid);
  EXPECT_EQ(footprint(id), "0/0/0/0");
  // The administrator's server is dead, so the registration is read by SQL; 64 is kHasRaster in
  // decimal.
  EXPECT_EQ(sql("SELECT object_flags & 64 FROM gvb.table_registry WHERE table_name = 'PICTURES'"), "0");
}

// ---- rasters and bands ----

RASTERBAND band_record(int32_t column, int32_t raster, int32_t number, int32_t pixel_type, int32_t width = 69,
                       int32_t height = 35) {
  RASTERBAND b{};
  b.rastercolumn_id = column;
  b.raster_id = raster;
  b.band_number = number;
  // The pixel type sits from bit 16 upwards in band_types, which leaves the lower bits free for
  // the compression that a test may add.
  b.band_types = pixel_type << 16;
  b.band_width = width;
  b.band_height = height;
  b.block_width = 64;
  b.block_height = 32;
  // Cells of 1: the first pixel lies one column right and one row down of the grid's origin.
  b.extent = {1, 1, static_cast<double>(width), static_cast<double>(height)};
  // For the default 69 by 35 pixels the extent runs from (1, 1) to (69, 35) and the origin is (0,
  // 36). The top left pixel at (1, 35) is therefore grid pixel (1, 1), and the band reaches over a
  // tile edge in both directions, into four tiles.
  b.block_origin_x = 0;
  b.block_origin_y = height + 1;
  std::snprintf(b.band_name, sizeof b.band_name, "band %d", number);
  return b;
}

std::vector<unsigned char> colormap_bytes(int32_t colors) {
  std::vector<uint8_t> entries(static_cast<size_t>(colors) * 3);
  // Three bytes belong to one colour. Steps of 7 make neighbouring entries differ, so bytes that
  // are shifted or swapped show up in a comparison.
  for (size_t i = 0; i < entries.size(); ++i) entries[i] = static_cast<uint8_t>(i * 7);
  rasterband_colormap map{1, GVS_COLORMAP_DATA_8BIT, colors, entries.data()};
  unsigned char* block = nullptr;
  int32_t length = 0;
  EXPECT_EQ(GVS_rasterband_colormap_serialize(&map, &block, &length), 0);
  // The serialized block is allocated by the call and belongs to the caller; it is copied into the
  // vector and freed here.
  std::vector<unsigned char> bytes(block, block + length);
  std::free(block);
  return bytes;
}

// Fixture for bands: on top of the raster column it holds one raster, and its helpers create bands
// in it, store tiles by SQL and ask the server for statistics computed from them.
class RasterBands : public RasterRequests {
 protected:
  int32_t column = 0, raster = 0;
  void SetUp() override {
    RasterRequests::SetUp();
    if (HasFatalFailure()) return;
    column = pictures_column();
    raster = create_raster(admin, column);
    ASSERT_GT(raster, 0);
  }
  // A band created through the request; its id, or the status.
  int32_t create_band(RASTERBAND b, const std::vector<unsigned char>* colormap = nullptr) {
    // The flag is what tells the server that a length and the map's bytes follow the band record,
    // so flag and bytes must go together. The band is a copy, so the caller's record stays without
    // the flag.
    if (colormap) b.band_flags |= kHasColormap;
    admin.start(CH_CMD_RasterBandCreate);
    CH_write_rasterband(admin.channel, &b);
    if (colormap) {
      CH_write_long(admin.channel, static_cast<int32_t>(colormap->size()));
      CH_write_block(admin.channel, colormap->data(), static_cast<int32_t>(colormap->size()));
    }
    const int32_t status = admin.done();
    return status == 0 ? admin.next() : status;
  }
  int32_t band_by_id(int32_t band_id, RASTERBAND* out) {
    const int32_t status = admin.start(CH_CMD_RasterBandGetById).put(column).put(band_id).done();
    if (status == 0) { EXPECT_EQ(CH_read_rasterband(admin.channel, out), 0); }
    return status;
  }
  std::vector<int32_t> band_list(int32_t raster_id) {
    // The single id -1 marks a refused request and keeps it apart from a raster without bands.
    if (admin.start(CH_CMD_RasterBandGetList).put(column).put(raster_id).done() != 0) return {-1};
    const int32_t count = admin.next();
    // A negative count is taken as 0, since converted to size_t it would ask for an enormous
    // vector.
    std::vector<RASTERBAND> bands(static_cast<size_t>(std::max(count, 0)));
    int32_t read = 0;
    if (count > 0) { EXPECT_EQ(CH_read_rasterband_list(admin.channel, bands.data(), count, &read), 0); }
    std::vector<int32_t> ids;
    for (int32_t i = 0; i < read; ++i) ids.push_back(bands[i].rasterband_id);
    return ids;
  }
  // The stored object of 209 or 210 after a status of 0.
  int32_t band_object(int32_t code, int32_t band_id, std::vector<unsigned char>* bytes) {
    const int32_t status = admin.start(code).put(column).put(band_id).done();
    // On a refusal no length follows, so nothing more is read and the caller's bytes stay as they
    // were.
    if (status != 0) return status;
    const int32_t length = admin.next();
    bytes->assign(static_cast<size_t>(std::max(length, 0)), 0);
    if (length > 0) { EXPECT_EQ(CH_read_block(admin.channel, bytes->data(), length), 0); }
    return 0;
  }
  // A stored tile of the band: the pixels written by the writer (padding beyond the band gets
  // `padding`), an optional mask clearing the listed pixels, encoded as the band's types say.
  void store_tile(const RASTERBAND& b, int32_t tile_column, int32_t tile_row, int (*write)(void*, int32_t, double),
                  const std::function<double(int, int)>& value, double padding,
                  const std::vector<std::pair<int, int>>& cleared = {}) {
    // Bits per pixel: the pixel type starts at bit 16 and its depth at bit 3 of the type, hence
    // the shift by 19. The compression bits lie below and fall away.
    const int32_t bw = b.block_width, bh = b.block_height, depth = b.band_types >> 19;
    // Both sizes are rounded up to whole bytes. A tile of 64 x 32 has 2048 pixels, so its mask
    // takes 256 bytes, and so do its pixels at one bit each.
    const int32_t pixels = (bw * bh * depth + 7) / 8, mask = (bw * bh + 7) / 8;
    std::vector<unsigned char> tile(static_cast<size_t>(pixels + (cleared.empty() ? 0 : mask)), 0);
    for (int y = 0; y < bh; ++y)
      for (int x = 0; x < bw; ++x) {
        // Grid pixel (gx, gy); the band starts at (1, 1) of the grid.
        const int gx = tile_column * bw + x, gy = tile_row * bh + y;
        // Tile (1, 1) with x = 1 and y = 0 gives gx = 65 and gy = 32, which is band pixel (64,
        // 31). Column 0 and row 0 of the grid lie outside the band and get the padding.
        const bool inside = gx >= 1 && gx <= b.band_width && gy >= 1 && gy <= b.band_height;
        write(tile.data(), y * bw + x, inside ? value(gx - 1, gy - 1) : padding);
      }
    if (!cleared.empty()) {
      // The mask lies straight behind the pixels in the same buffer, which is why the tile was
      // made longer when there are pixels to clear. A tile with nothing to clear has no mask at
      // all.
      raster_bitmap* bits = GVS_raster_bitmap_create(bw, bh, tile.data() + pixels, 1, 1);
      for (auto [x, y] : cleared) GVS_raster_bitmap_set(bits, x, y, 0);
      GVS_raster_bitmap_destroy(bits, 0);
    }
    // The length goes in as the raw size and comes back as the encoded one. The first length bytes
    // of tile are what gets stored, so out serves the encoder as room to work in.
    int32_t length = static_cast<int32_t>(tile.size());
    std::vector<unsigned char> out(tile.size() * 2 + 64);
    gvs_zstream* deflater = nullptr;
    ASSERT_EQ(GVS_deflate_init(&deflater), 0);
    ASSERT_EQ(GVS_pixel_data_encode(tile.data(), &length, pixels, b.band_types, out.data(),
                                    static_cast<int32_t>(out.size()), deflater),
              0);
    GVS_deflate_end(deflater);
    // The stored value is written as a hexadecimal bytea: four bytes of length, lowest byte first,
    // then the encoded tile. A length of 2048 begins with 00 08 00 00.
    std::string hex = "\\x";
    const unsigned char word[4] = {static_cast<unsigned char>(length), static_cast<unsigned char>(length >> 8),
                                   static_cast<unsigned char>(length >> 16), static_cast<unsigned char>(length >> 24)};
    auto put = [&hex](unsigned char byte) {
      static const char* digits = "0123456789abcdef";
      hex += digits[byte >> 4];
      hex += digits[byte & 15];
    };
    for (unsigned char byte : word) put(byte);
    for (int32_t i = 0; i < length; ++i) put(tile[static_cast<size_t>(i)]);
    sql("INSERT INTO gvb.gvb_blk_" + std::to_string(column) + " (rasterband_id, rrd_factor, row_nbr, col_nbr, "
        "block_data) VALUES (" + std::to_string(b.rasterband_id) + ", 0, " + std::to_string(tile_row) + ", " +
        std::to_string(tile_column) + ", '" + hex + "')");
  }
  // RasterBandAlter asking for statistics by the bin function and count.
  int32_t ask_statistics(RASTERBAND b, int32_t function, int32_t bins, const std::vector<double>& boundaries = {}) {
    b.band_flags |= kHasStats;
    admin.start(CH_CMD_RasterBandAlter);
    CH_write_rasterband(admin.channel, &b);
    // Mask 1 announces statistics, and function and bin count follow. Boundaries are sent only if
    // given, so a call without them must ask for something the server answers without reading
    // them.
    admin.put(int32_t{1}).put(function).put(bins);
    if (!boundaries.empty())
      CH_write_lfloat_array(admin.channel, boundaries.data(), static_cast<int32_t>(boundaries.size()));
    return admin.done();
  }
  rasterband_stats* stored_statistics(int32_t band_id) {
    std::vector<unsigned char> bytes;
    // A refused request gives null. Otherwise the caller owns the result and frees it with
    // GVS_rasterband_stats_free.
    if (band_object(CH_CMD_RasterBandGetStats, band_id, &bytes) != 0) return nullptr;
    return GVS_rasterband_stats_deserialize(bytes.data(), static_cast<int32_t>(bytes.size()));
  }
};

TEST_F(RasterBands, BandsAreCreatedListedDroppedAndAddedAgain) {
  const int32_t second = create_raster(admin, column);
  const std::vector<unsigned char> map = colormap_bytes(4);
  const int32_t a = create_band(band_record(column, raster, 1, GVS_PIXEL_UCHAR), &map);
  const int32_t b = create_band(band_record(column, raster, 2, GVS_PIXEL_UCHAR));
  const int32_t c = create_band(band_record(column, second, 1, GVS_PIXEL_UCHAR));
  ASSERT_GT(a, 0);
  // Band ids run through the whole column: the third band belongs to another raster and still gets
  // the next number.
  EXPECT_EQ(b, a + 1);
  EXPECT_EQ(c, a + 2);
  RASTERBAND read{};
  ASSERT_EQ(band_by_id(b, &read), 0);
  EXPECT_EQ(read.raster_id, raster);
  EXPECT_STREQ(read.band_name, "band 2");
  RASTER r{};
  ASSERT_EQ(admin.start(CH_CMD_RasterGetById).put(column).put(raster).done(), 0);
  ASSERT_EQ(CH_read_raster(admin.channel, &r), 0);
  EXPECT_STREQ(r.description, "a raster");

  std::vector<unsigned char> stored;
  ASSERT_EQ(band_object(CH_CMD_RasterBandGetColorMap, a, &stored), 0);
  EXPECT_EQ(stored, map);

  using Ids = std::vector<int32_t>;
  EXPECT_EQ(band_list(raster), (Ids{a, b}));
  EXPECT_EQ(admin.start(CH_CMD_RasterDropBand).put(column).put(c).put(raster).done(), -229) << "another raster's band";
  ASSERT_EQ(admin.start(CH_CMD_RasterDropBand).put(column).put(b).put(raster).done(), 0);
  EXPECT_EQ(band_list(raster), Ids{a});
  ASSERT_EQ(band_by_id(b, &read), 0);
  // Dropping turns the raster id negative instead of deleting the row, so the band leaves its
  // raster's list but can still be read by id and added to a raster later.
  EXPECT_EQ(read.raster_id, -raster) << "the dropped band's row stays";
  // Raster ids 0 and -1 both ask for the column's bands regardless of raster, so the dropped band
  // is listed as well.
  for (int32_t every : {0, -1}) EXPECT_EQ(band_list(every), (Ids{a, b, c})) << every;
  ASSERT_EQ(admin.start(CH_CMD_RasterAddBand).put(column).put(b).put(second).done(), 0);
  // The added band comes first because the list goes by band id, not by the order of adding.
  EXPECT_EQ(band_list(second), (Ids{b, c}));

  ASSERT_EQ(admin.start(CH_CMD_RasterBandDelete).put(column).put(c).done(), 0);
  EXPECT_EQ(band_list(second), Ids{b});
  ASSERT_EQ(admin.start(CH_CMD_RasterDelete).put(column).put(second).done(), 0);
  // Band b belonged to the second raster when that was deleted, and it has gone with it.
  EXPECT_EQ(band_list(0), Ids{a});
  EXPECT_EQ(admin.start(CH_CMD_RasterGetById).put(column).put(second).done(), kNoRaster);
}

// The test's own statistics of the values, by the rules of bin-function promotion.
struct Expected {
  double min = 0, max = 0, mean = 0, stddev = 0;
  int32_t kind = 0;
  std::vector<double> counts;
};

Expected expected_statistics(const std::vector<double>& values, int32_t pixel_type, int32_t function) {
  Expected e;
  e.min = *std::min_element(values.begin(), values.end());
  e.max = *std::max_element(values.begin(), values.end());
  double sum = 0;
  for (double v : values) sum += v;
  e.mean = sum / values.size();
  double squares = 0;
  for (double v : values) squares += (v - e.mean) * (v - e.mean);
  // The sum is divided by n - 1, as for a sample. A single value would divide by zero, so its
  // deviation is set to 0.
  e.stddev = values.size() > 1 ? std::sqrt(squares / (values.size() - 1)) : 0;
  const int depth = pixel_type >> 3;
  const bool integer = pixel_type != GVS_PIXEL_FLOAT && pixel_type != GVS_PIXEL_DOUBLE;
  if (depth <= 8) {
    e.kind = 2;
    // Pixels of up to 8 bits get a bin for each value the type can hold, whether or not it occurs:
    // 2, 16 or 256 bins.
    e.counts.assign(static_cast<size_t>(1 << depth), 0);
    // Signed bytes are moved up by 128 to give an index from 0: the value -100 is counted in bin
    // 28.
    for (double v : values) e.counts[static_cast<size_t>(static_cast<int>(v) + (pixel_type == GVS_PIXEL_CHAR ? 128 : 0))] += 1;
  } else if (integer && function == 1 && e.max - e.min + 1 <= 256) {
    e.kind = 2;
    // Wider integers with a narrow range get one bin for each value from the smallest to the
    // largest. The unsigned short case runs from 1000 to 1199, which makes 200 bins.
    e.counts.assign(static_cast<size_t>(e.max - e.min + 1), 0);
    for (double v : values) e.counts[static_cast<size_t>(v - e.min)] += 1;
  } else {
    e.kind = 3;
    // What remains is divided into 256 equal intervals. The largest value comes out at exactly 256
    // and is put into bin 255. The division needs values that differ, which the cases of the test
    // supply.
    e.counts.assign(256, 0);
    for (double v : values)
      e.counts[std::min<size_t>(255, static_cast<size_t>((v - e.min) / (e.max - e.min) * 256))] += 1;
  }
  return e;
}

TEST_F(RasterBands, StatisticsOfEveryPixelTypeCountTheValidPixelsInsideTheBand) {
  // The padding is chosen so that counting it would be noticed: it lies outside the range of the
  // band's values or, for 1-bit and 4-bit pixels where no such value exists, adds to the count of
  // one bin.
  struct Case {
    int32_t type;
    int (*write)(void*, int32_t, double);
    std::function<double(int, int)> value;
    double padding;
    int32_t compression;
  };
  const std::vector<Case> cases = {
      {GVS_PIXEL_1BIT, GVS_pixel_write_1bit, [](int x, int y) { return (x + y) % 2; }, 1, 0},
      {GVS_PIXEL_4BIT, GVS_pixel_write_4bit, [](int x, int y) { return (x * 3 + y) % 16; }, 15, 0},
      {GVS_PIXEL_UCHAR, GVS_pixel_write_uchar, [](int x, int y) { return (x * 30 + y * 7) % 250; }, 255, 1},
      {GVS_PIXEL_CHAR, GVS_pixel_write_char, [](int x, int y) { return (x * 20 + y) % 200 - 100; }, -128, 0},
      {GVS_PIXEL_USHORT, GVS_pixel_write_ushort, [](int x, int y) { return 1000 + (x * 3 + y) % 200; }, 65535, 1},
      {GVS_PIXEL_SHORT, GVS_pixel_write_short, [](int x, int y) { return -500 + x * 100 + y * 3; }, 32767, 0},
      {GVS_PIXEL_ULONG, GVS_pixel_write_ulong, [](int x, int y) { return 100000 + (x + y) % 7; }, 4e9, 0},
      {GVS_PIXEL_LONG, GVS_pixel_write_long, [](int x, int y) { return -70000 + x * 40000 + y; }, -2e9, 0},
      {GVS_PIXEL_FLOAT, GVS_pixel_write_float, [](int x, int y) { return x * 0.5 - y * 1.25; }, 1e30, 0},
      {GVS_PIXEL_DOUBLE, GVS_pixel_write_double, [](int x, int y) { return x * 1e3 + y * 0.001; }, -1e300, 0},
  };
  int32_t number = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.type);
    RASTERBAND b = band_record(column, raster, ++number, k.type);
    // The compression goes into the band's types before creation, so the stored band and the tiles
    // encoded by store_tile agree on it.
    b.band_types |= k.compression << 10;
    b.rasterband_id = create_band(b);
    ASSERT_GT(b.rasterband_id, 0);
    // The band's 69 x 35 pixels over four tiles of 64 x 32; tile (1, 1) masks band pixel (64, 31) out.
    const std::vector<std::pair<int, int>> cleared = {{1, 0}};
    for (int r = 0; r < 2; ++r)
      for (int c = 0; c < 2; ++c) store_tile(b, c, r, k.write, k.value, k.padding, r == 1 && c == 1 ? cleared : std::vector<std::pair<int, int>>{});
    std::vector<double> values;
    for (int y = 0; y < b.band_height; ++y)
      for (int x = 0; x < b.band_width; ++x) {
        if (x == 64 && y == 31) continue;
        double v = 0;
        // Eight bytes hold one pixel of the widest type, a double.
        std::vector<unsigned char> one(8, 0);
        k.write(one.data(), 0, k.value(x, y));  // the value as the type holds it
        const std::map<int32_t, int (*)(const void*, int32_t, double*)> readers = {
            {GVS_PIXEL_1BIT, GVS_pixel_read_1bit},   {GVS_PIXEL_4BIT, GVS_pixel_read_4bit},
            {GVS_PIXEL_UCHAR, GVS_pixel_read_uchar}, {GVS_PIXEL_CHAR, GVS_pixel_read_char},
            {GVS_PIXEL_USHORT, GVS_pixel_read_ushort}, {GVS_PIXEL_SHORT, GVS_pixel_read_short},
            {GVS_PIXEL_ULONG, GVS_pixel_read_ulong}, {GVS_PIXEL_LONG, GVS_pixel_read_long},
            {GVS_PIXEL_FLOAT, GVS_pixel_read_float}, {GVS_PIXEL_DOUBLE, GVS_pixel_read_double}};
        readers.at(k.type)(one.data(), 0, &v);
        values.push_back(v);
      }
    // One band has 69 x 35 = 2415 pixels, and without the masked one 2414 values are expected. The
    // server must reach the same figures from four tiles.
    ASSERT_EQ(ask_statistics(b, 1, 256), 0);
    rasterband_stats* st = stored_statistics(b.rasterband_id);
    ASSERT_NE(st, nullptr);
    const Expected e = expected_statistics(values, k.type, 1);
    EXPECT_DOUBLE_EQ(st->min, e.min);
    EXPECT_DOUBLE_EQ(st->max, e.max);
    // Sums of many doubles depend on the order of adding, and the server goes by tiles while the
    // test goes by rows, so mean and deviation are compared with a tolerance. Smallest, largest
    // and counts do not depend on it.
    EXPECT_NEAR(st->mean, e.mean, 1e-9 * std::max(1.0, std::fabs(e.mean)));
    EXPECT_NEAR(st->stddev, e.stddev, 1e-7 * std::max(1.0, e.stddev));
    EXPECT_EQ(st->histogram_kind, e.kind);
    ASSERT_EQ(st->num_bins, static_cast<int32_t>(e.counts.size()));
    EXPECT_EQ(std::vector<double>(st->bin_counts, st->bin_counts + st->num_bins), e.counts);
    GVS_rasterband_stats_free(st);
    RASTERBAND stored{};
    ASSERT_EQ(band_by_id(b.rasterband_id, &stored), 0);
    EXPECT_EQ(stored.band_flags & kHasStats, kHasStats);
  }
}

TEST_F(RasterBands, StatisticsNeedPixelsAndAHistogramOfTwoTo256Bins) {
  RASTERBAND b = band_record(column, raster, 1, GVS_PIXEL_SHORT);
  b.rasterband_id = create_band(b);
  // The band exists but has no tiles yet, so this request has to come before store_tile.
  EXPECT_EQ(ask_statistics(b, 1, 256), -284) << "no tiles, no pixels";
  const auto tens = [](int x, int y) { return (x + y) % 3 * 10; };
  // The padding of 9999 lies far outside 0 to 20; if it were counted, the 21 bins expected below
  // would not come out.
  store_tile(b, 0, 0, GVS_pixel_write_short, tens, 9999);
  // The four counts lie just outside the range of 2 to 256 and well below it.
  for (int32_t bins : {0, 1, 257, -3}) EXPECT_EQ(ask_statistics(b, 3, bins), -66) << bins;
  EXPECT_EQ(ask_statistics(b, 5, 1), -66) << "one bin, no boundaries";
  // Functions 1 and 2 come without a count: the server computes it (values 0, 10, 20).
  for (int32_t function : {1, 2}) {
    ASSERT_EQ(ask_statistics(b, function, 0), 0) << function;
    rasterband_stats* computed = stored_statistics(b.rasterband_id);
    ASSERT_NE(computed, nullptr);
    EXPECT_EQ(computed->histogram_kind, 2) << function;
    // One bin for each value from 0 to 20 makes 21, although just three of them are filled.
    EXPECT_EQ(computed->num_bins, 21) << function;
    GVS_rasterband_stats_free(computed);
  }
  // A simple request follows the refusals and answers: bytes left over in the channel would be
  // taken for its status.
  EXPECT_EQ(admin.start(CH_CMD_GetServerTime).done() > 0, true) << "the channel is in step";

  // Explicit boundaries, and equal intervals of a band with one value.
  ASSERT_EQ(ask_statistics(b, 5, 3, {5, 15}), 0);
  rasterband_stats* st = stored_statistics(b.rasterband_id);
  ASSERT_NE(st, nullptr);
  // Tile (0, 0) holds the band's pixels 0..62 across and 0..30 down.
  std::vector<double> counts(3, 0);
  // This counts 63 x 31 = 1953 pixels. The values repeat every three columns and 63 is divisible
  // by three, so each bin receives 651.
  for (int y = 0; y < 31; ++y)
    for (int x = 0; x < 63; ++x) counts[static_cast<size_t>(tens(x, y) / 10)] += 1;
  EXPECT_EQ(std::vector<double>(st->bin_counts, st->bin_counts + 3), counts);
  GVS_rasterband_stats_free(st);

  // One pixel: no cell size, so the band starts at its grid's origin, and no deviation.
  RASTERBAND flat = band_record(column, raster, 2, GVS_PIXEL_FLOAT, 1, 1);
  // The extent is a single point, and the grid's origin is set far away from it, so a position
  // computed from the two would miss the stored tile.
  flat.extent = {3, 3, 3, 3};
  flat.block_origin_x = -100;
  flat.block_origin_y = 50;
  flat.rasterband_id = create_band(flat);
  // Value and padding are the same, so the whole tile holds 2.5 and the result does not depend on
  // store_tile placing the band at grid pixel (1, 1).
  store_tile(flat, 0, 0, GVS_pixel_write_float, [](int, int) { return 2.5; }, 2.5);
  ASSERT_EQ(ask_statistics(flat, 3, 16), 0);
  st = stored_statistics(flat.rasterband_id);
  ASSERT_NE(st, nullptr);
  EXPECT_EQ(st->min, 2.5);
  EXPECT_EQ(st->stddev, 0);
  EXPECT_EQ(st->bin_counts[0], 1) << "the pixel of one value in bin 0";
  GVS_rasterband_stats_free(st);
}

TEST_F(RasterBands, StoredObjectsShorterThanTheirContentAreRefused) {
  const std::vector<unsigned char> map = colormap_bytes(8);
  RASTERBAND b = band_record(column, raster, 1, GVS_PIXEL_UCHAR);
  b.rasterband_id = create_band(b, &map);
  store_tile(b, 0, 0, GVS_pixel_write_uchar, [](int x, int) { return x; }, 0);
  ASSERT_EQ(ask_statistics(b, 1, 256), 0);
  std::vector<unsigned char> bytes;
  // The statistics are read once while still whole, so the refusal below can be put down to the
  // shortening.
  ASSERT_EQ(band_object(CH_CMD_RasterBandGetStats, b.rasterband_id, &bytes), 0);
  // The update has no condition, so it cuts eight bytes off both stored objects of the band, the
  // colour map and the statistics. They are refused with different statuses.
  sql("UPDATE gvb.gvb_aux_" + std::to_string(column) + " SET object = substring(object from 1 for length(object) - 8)");
  EXPECT_EQ(band_object(CH_CMD_RasterBandGetStats, b.rasterband_id, &bytes), -311);
  EXPECT_EQ(band_object(CH_CMD_RasterBandGetColorMap, b.rasterband_id, &bytes), -312);
  EXPECT_EQ(admin.start(CH_CMD_GetServerTime).done() > 0, true) << "nothing followed the status";
}

TEST_F(RasterBands, AlterReadsItsOptionalPartsExactlyAsMaskAndFlagsSay) {
  RASTERBAND b = band_record(column, raster, 1, GVS_PIXEL_UCHAR);
  b.rasterband_id = create_band(b);
  store_tile(b, 0, 0, GVS_pixel_write_uchar, [](int x, int) { return x; }, 0);
  const std::vector<unsigned char> map = colormap_bytes(3);
  struct Case {
    int32_t mask, flags;
    bool colormap, statistics;
  };
  // Mask bit 1 stands for statistics and bit 2 for the colour map, and a part is sent only when
  // its bit and its flag are both set. The first three cases set one without the other and send
  // nothing more; a server that went by just one of them would wait for bytes that do not come.
  for (const Case& k : {Case{0, kHasColormap | kHasStats, false, false}, Case{1, kHasColormap, false, false},
                        Case{2, kHasStats, false, false}, Case{2, kHasColormap, true, false},
                        Case{3, kHasColormap | kHasStats, true, true}}) {
    SCOPED_TRACE(k.mask);
    RASTERBAND changed = b;
    changed.band_flags = k.flags;
    std::snprintf(changed.band_name, sizeof changed.band_name, "altered %d", k.mask);
    admin.start(CH_CMD_RasterBandAlter);
    CH_write_rasterband(admin.channel, &changed);
    admin.put(k.mask);
    // The colour map goes before the statistics when both are sent.
    if (k.colormap) {
      admin.put(static_cast<int32_t>(map.size()));
      CH_write_block(admin.channel, map.data(), static_cast<int32_t>(map.size()));
    }
    if (k.statistics) admin.put(int32_t{1}).put(int32_t{256});
    ASSERT_EQ(admin.done(), 0);
    RASTERBAND read{};
    ASSERT_EQ(band_by_id(b.rasterband_id, &read), 0) << "the channel is in step";
    EXPECT_STREQ(read.band_name, changed.band_name);
  }
  std::vector<unsigned char> stored;
  ASSERT_EQ(band_object(CH_CMD_RasterBandGetColorMap, b.rasterband_id, &stored), 0);
  EXPECT_EQ(stored, map);
  rasterband_stats* st = stored_statistics(b.rasterband_id);
  ASSERT_NE(st, nullptr);
  // The one stored tile covers band columns 0 to 62 and a pixel's value is its column, so 62 is
  // the largest value even though the band is 69 wide.
  EXPECT_EQ(st->max, 62);
  GVS_rasterband_stats_free(st);
}

TEST_F(RasterBands, AColourMapOfABadLengthIsRefusedAndNothingIsStored) {
  RASTERBAND b = band_record(column, raster, 1, GVS_PIXEL_UCHAR);
  b.band_flags |= kHasColormap;
  // One length is negative, the other a single byte over the limit.
  for (int32_t length : {-1, kLargestObject + 1}) {
    SCOPED_TRACE(length);
    admin.start(CH_CMD_RasterBandCreate);
    CH_write_rasterband(admin.channel, &b);
    admin.put(length);
    // The oversized map is sent in full after its length, so the server has to take those bytes
    // off the channel before the next request can be understood. Nothing follows the negative
    // length.
    if (length > 0) {
      const std::vector<unsigned char> bytes(static_cast<size_t>(length), 0x5a);
      CH_write_block(admin.channel, bytes.data(), length);
    }
    EXPECT_EQ(admin.done(), -66);
    EXPECT_EQ(admin.start(CH_CMD_GetServerTime).done() > 0, true) << "the channel is in step";
  }
  const std::string n = std::to_string(column);
  // The sum is 0 only if neither a band row nor a stored object remains from the two refused
  // requests.
  EXPECT_EQ(sql("SELECT (SELECT count(*) FROM gvb.gvb_bnd_" + n + ") + (SELECT count(*) FROM gvb.gvb_aux_" + n + ")"),
            "0");
}

}  // namespace
