// The raster catalogue calls through real servers on the private cluster, over a direct
// connection and through the listener: raster columns with and without a coordinate reference
// created, read, listed, altered, granted, revoked, truncated and deleted; rasters and bands
// created, added, dropped and listed; statistics over stored tiles fetched once, a stored block
// that does not decode, and a band kept after its connection was freed.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "client/core/direct_fixture.h"
#include "client/raster/raster_client_fixture.h"
#include "gm/gm81.h"
#include "server/listener/listener_fixture.h"
#include "system/raster_buf.h"

namespace {

using Sql = std::function<std::string(const std::string&)>;

const char* kTables =
    "INSERT INTO gvb.dbtune VALUES ('DEFAULTS', 'RAS_STORAGE', '');"
    "CREATE TABLE gvb.pictures (id INTEGER); CREATE TABLE gvb.pictures2 (id INTEGER);"
    "CREATE TABLE gvb.pictures3 (id INTEGER)";

GV_RASCOLINFO* column_record(const char* table, GmCoordRef* reference) {
  GV_RASCOLINFO* r = nullptr;
  EXPECT_EQ(GV_rascolinfo_create(&r), 0);
  EXPECT_EQ(GV_rascolinfo_set_raster_column(r, table, "RAS"), 0);
  EXPECT_EQ(GV_rascolinfo_set_description(r, "pictures"), 0);
  if (reference) { EXPECT_EQ(GV_rascolinfo_set_coordref(r, reference), 0); }
  return r;
}

// Request codes named in the intercept logs of the folder.
int count_in_logs(const std::string& dir, const std::string& name) {
  int n = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::ifstream in(entry.path());
    std::string line;
    while (std::getline(in, line))
      if (line.find(name) != std::string::npos) ++n;
  }
  return n;
}

// One 4 x 4 tile of 16-bit pixels 0..15 stored for the band, encoded as the loader stores it.
void store_tile(const Sql& sql, int32_t column, int32_t band, int32_t band_types) {
  unsigned char tile[32] = {}, work[128] = {};
  for (int i = 0; i < 16; ++i) GVS_pixel_write_ushort(tile, i, i);
  int32_t length = sizeof tile;
  gvs_zstream* deflater = nullptr;
  ASSERT_EQ(GVS_deflate_init(&deflater), 0);
  ASSERT_EQ(GVS_pixel_data_encode(tile, &length, sizeof tile, band_types, work, sizeof work, deflater), 0);
  GVS_deflate_end(deflater);
  std::string hex = "\\x";
  char byte[3];
  for (int i = 0; i < 4; ++i) {
    std::snprintf(byte, sizeof byte, "%02x", (length >> (8 * i)) & 0xff);
    hex += byte;
  }
  for (int32_t i = 0; i < length; ++i) {
    std::snprintf(byte, sizeof byte, "%02x", tile[i]);
    hex += byte;
  }
  sql("INSERT INTO gvb.gvb_blk_" + std::to_string(column) + " (rasterband_id, rrd_factor, row_nbr, col_nbr, "
      "block_data) VALUES (" + std::to_string(band) + ", 0, 0, 0, '" + hex + "')");
}

void raster_round_trip(GV_CONNECTION* c, const Sql& sql, const std::string& other_user, const std::string& log_dir) {
  sql(kTables);
  GmCoordRef* reference = nullptr;
  ASSERT_EQ(GmCoordRefCreate(&reference), 0);
  ASSERT_EQ(GmCoordRefSetXY(reference, -200, 1000, 100), 0);
  for (const char* table : {"PICTURES", "PICTURES2", "PICTURES3"}) {
    GV_RASCOLINFO* made = column_record(table, std::string(table) == "PICTURES" ? reference : nullptr);
    ASSERT_EQ(GV_rastercolumn_create(c, made), 0) << table;
    GV_rascolinfo_free(made);
  }

  // Read by name and by id: the coordinate reference comes back rebuilt.
  GV_RASCOLINFO* by_name = nullptr;
  ASSERT_EQ(GV_rascolinfo_create(&by_name), 0);
  ASSERT_EQ(GV_rastercolumn_get_info_by_name(c, "PICTURES", "RAS", by_name), 0);
  int32_t column = 0;
  ASSERT_EQ(GV_rascolinfo_get_id(by_name, &column), 0);
  ASSERT_GT(column, 0);
  GV_RASCOLINFO* by_id = nullptr;
  ASSERT_EQ(GV_rascolinfo_create(&by_id), 0);
  ASSERT_EQ(GV_rastercolumn_get_info_by_id(c, column, by_id), 0);
  char table[300] = {}, column_name[32] = {};
  ASSERT_EQ(GV_rascolinfo_get_raster_column(by_id, table, column_name), 0);
  EXPECT_NE(std::string(table).find("PICTURES"), std::string::npos) << table;
  EXPECT_STREQ(column_name, "RAS");
  GmCoordRef* back = nullptr;
  ASSERT_EQ(GmCoordRefCreate(&back), 0);
  ASSERT_EQ(GmCoordRefSetXY(back, 0, 0, 1), 0);
  ASSERT_EQ(GV_rascolinfo_get_coordref(by_id, back), 0);
  double fx = 0, fy = 0, units = 0;
  ASSERT_EQ(GmCoordRefGetXY(back, &fx, &fy, &units), 0);
  EXPECT_EQ(fx, -200);
  EXPECT_EQ(fy, 1000);
  EXPECT_EQ(units, 100);
  // A column without a reference read into a record that has one: the record ends without one,
  // and the server frees the room it made for one (the sanitizer's leak check sees it).
  ASSERT_EQ(GV_rastercolumn_get_info_by_name(c, "PICTURES3", "RAS", by_name), 0);
  EXPECT_EQ(GV_rascolinfo_get_coordref(by_name, back), GVB_NO_COORDREF);

  // The list: three columns in four references, records on 8-byte boundaries.
  GV_RASCOLINFO** list = nullptr;
  int32_t count = 0;
  ASSERT_EQ(GV_rastercolumn_get_info_list(c, &list, &count), 0);
  ASSERT_EQ(count, 3);
  EXPECT_EQ(list[3], nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(list[0]), reinterpret_cast<uintptr_t>(list + 4));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(reinterpret_cast<uintptr_t>(list[i]) % 8, 0u);
  GV_rastercolumn_free_info_list(count, list);

  // Altered, granted and revoked.
  ASSERT_EQ(GV_rascolinfo_set_description(by_id, "altered"), 0);
  ASSERT_EQ(GV_rastercolumn_alter(c, by_id), 0);
  ASSERT_EQ(GV_rastercolumn_get_info_by_name(c, "PICTURES", "RAS", by_name), 0);
  char description[64] = {};
  ASSERT_EQ(GV_rascolinfo_get_description(by_name, description), 0);
  EXPECT_STREQ(description, "altered");
  EXPECT_EQ(GV_rastercolumn_grant_access(c, "PICTURES", "RAS", 2, 0, other_user.c_str()), 0);
  EXPECT_EQ(GV_rastercolumn_revoke_access(c, "PICTURES", "RAS", 2, other_user.c_str()), 0);

  // A raster: id 0 sent, the new id in the output only; bands created, added, dropped, listed.
  GV_RASTERINFO* raster = nullptr;
  ASSERT_EQ(GV_rasterinfo_create(&raster), 0);
  ASSERT_EQ(GV_rasterinfo_set_rascol_id(raster, column), 0);
  int32_t raster_id = 0;
  ASSERT_EQ(GV_raster_create(c, raster, &raster_id), 0);
  ASSERT_GT(raster_id, 0);
  int32_t kept = -1;
  EXPECT_EQ(GV_rasterinfo_get_raster_id(raster, &kept), 0);
  EXPECT_EQ(kept, 0);
  ASSERT_EQ(GV_raster_get_info_by_id(c, column, raster_id, raster), 0);
  EXPECT_EQ(GV_rasterinfo_get_raster_id(raster, &kept), 0);
  EXPECT_EQ(kept, raster_id);

  int32_t band_ids[2] = {};
  for (int i = 0; i < 2; ++i) {
    GV_RASBANDINFO* b = nullptr;
    ASSERT_EQ(GV_rasbandinfo_create(&b), 0);
    ASSERT_EQ(GV_rasbandinfo_set_rascol_id(b, column), 0);
    ASSERT_EQ(GV_rasbandinfo_set_band_number(b, i + 1), 0);
    ASSERT_EQ(GV_rasbandinfo_set_pixel_type(b, i == 0 ? 64 : 128), 0);
    ASSERT_EQ(GV_rasbandinfo_set_band_size(b, 4, 4), 0);
    ASSERT_EQ(GV_rasbandinfo_set_tile_size(b, 4, 4), 0);
    GV_ENVELOPE extent{0, 0, 3, 3};
    ASSERT_EQ(GV_rasbandinfo_set_extent(b, &extent), 0);
    b->band.block_origin_x = 0;
    b->band.block_origin_y = 3;
    ASSERT_EQ(GV_rasterband_create(c, b, &band_ids[i]), 0);
    ASSERT_GT(band_ids[i], 0);
    b->band.rasterband_id = band_ids[i];
    ASSERT_EQ(GV_raster_add_band(c, raster, b), 0);
    GV_rasbandinfo_free(b);
  }
  GV_RASBANDINFO** bands = nullptr;
  ASSERT_EQ(GV_raster_get_bands(c, raster, &bands, &count), 0);
  ASSERT_EQ(count, 2);
  GV_rasterband_free_info_list(count, bands);
  ASSERT_EQ(GV_rasterband_get_info_list(c, column, &bands, &count), 0);
  EXPECT_EQ(count, 2);

  // A band of another raster is refused here; a 16-bit band cannot count one bin per value.
  GV_RASTERINFO* other = nullptr;
  ASSERT_EQ(GV_rasterinfo_create(&other), 0);
  ASSERT_EQ(GV_rasterinfo_duplicate(raster, other), 0);
  other->raster_id = raster_id + 100;
  EXPECT_EQ(GV_raster_drop_band(c, other, bands[0]), GVS_INVALID_RASTER_ID);
  GV_RASBANDINFO* wide = bands[0]->band.rasterband_id == band_ids[1] ? bands[0] : bands[1];
  GV_RASBANDINFO* narrow = wide == bands[0] ? bands[1] : bands[0];
  ASSERT_EQ(GV_rasbandinfo_set_bin_function(wide, 2, 0, nullptr), 0);
  EXPECT_EQ(GV_rasterband_alter(c, wide), GVB_INVALID_BIN_FUNCTION);

  // Statistics over a stored tile, fetched once on first use.
  store_tile(sql, column, band_ids[1], wide->band.band_types);
  ASSERT_EQ(GV_rasbandinfo_set_bin_function(wide, 3, 4, nullptr), 0);
  ASSERT_EQ(GV_rasterband_alter(c, wide), 0);
  GV_RASBANDINFO* fetched = nullptr;
  ASSERT_EQ(GV_rasbandinfo_create(&fetched), 0);
  ASSERT_EQ(GV_rasterband_get_info_by_id(c, column, band_ids[1], fetched), 0);
  const int before = count_in_logs(log_dir, "RasterBandGetStats");
  double value = 0;
  ASSERT_EQ(GV_rasbandinfo_get_stats_max(fetched, &value), 0);
  EXPECT_EQ(value, 15.0);
  const int once = count_in_logs(log_dir, "RasterBandGetStats");
  EXPECT_GT(once, before);
  EXPECT_EQ(GV_rasbandinfo_get_stats_min(fetched, &value), 0);
  EXPECT_EQ(value, 0.0);
  EXPECT_EQ(GV_rasbandinfo_get_stats_mean(fetched, &value), 0);
  EXPECT_EQ(value, 7.5);
  EXPECT_EQ(count_in_logs(log_dir, "RasterBandGetStats"), once);

  // A band made with a colour map: the map comes back on first use, once.
  GV_RASBANDINFO* mapped = nullptr;
  ASSERT_EQ(GV_rasbandinfo_create(&mapped), 0);
  ASSERT_EQ(GV_rasbandinfo_duplicate(narrow, mapped), 0);
  ASSERT_EQ(GV_rasbandinfo_set_band_number(mapped, 3), 0);
  ASSERT_EQ(GV_rasbandinfo_set_bin_function(mapped, 0, 0, nullptr), 0);
  const unsigned char colours[] = {255, 0, 0, 0, 255, 0};
  ASSERT_EQ(GV_rasbandinfo_set_colormap(mapped, 1, 0, 2, colours), 0);
  int32_t mapped_id = 0;
  ASSERT_EQ(GV_rasterband_create(c, mapped, &mapped_id), 0);
  ASSERT_EQ(GV_rasterband_get_info_by_id(c, column, mapped_id, mapped), 0);
  EXPECT_EQ(mapped->band.colormap, nullptr);
  // One request logged by each end that logs (both, on a direct connection), then none.
  int maps_logged = count_in_logs(log_dir, "RasterBandGetColorMap");
  for (int i = 0; i < 2; ++i) {
    int32_t kind = 0, width = -1, colours_back = 0;
    void* entries = nullptr;
    ASSERT_EQ(GV_rasbandinfo_get_colormap(mapped, &kind, &width, &colours_back, &entries), 0);
    EXPECT_EQ(colours_back, 2);
    EXPECT_EQ(std::memcmp(entries, colours, sizeof colours), 0);
    GV_rasbandinfo_free_colormap(entries);
    const int now = count_in_logs(log_dir, "RasterBandGetColorMap");
    if (i == 0) EXPECT_GT(now, maps_logged);
    else EXPECT_EQ(now, maps_logged);
    maps_logged = now;
  }
  GV_rasbandinfo_free(mapped);

  // A stored statistics block that does not decode (its bin count beyond its bytes): -311, and
  // the connection goes on.
  sql("UPDATE gvb.gvb_aux_" + std::to_string(column) + " SET object = overlay(object placing '\\x7fffffff'::bytea "
      "from 41 for 4)");
  GV_RASBANDINFO* broken = nullptr;
  ASSERT_EQ(GV_rasbandinfo_create(&broken), 0);
  ASSERT_EQ(GV_rasterband_get_info_by_id(c, column, band_ids[1], broken), 0);
  EXPECT_EQ(GV_rasbandinfo_get_stats_max(broken, &value), GVB_INVALID_RASTER_STATS);
  ASSERT_EQ(GV_rasterband_get_info_by_id(c, column, band_ids[0], broken), 0);

  // Stored objects whose owner made them NULL, and a tile mask stored NULL: each reader answers
  // its status (statistics -311, colour map -312, the mask a statistics run reads -304), and the
  // server (on a direct connection, this program) goes on.
  const std::string aux = "gvb.gvb_aux_" + std::to_string(column);
  sql("ALTER TABLE " + aux + " ALTER COLUMN object DROP NOT NULL; UPDATE " + aux + " SET object = NULL; INSERT INTO " + aux + " (rasterband_id, type, object) VALUES (" +
      std::to_string(band_ids[1]) + ", 1, NULL)");
  ASSERT_EQ(GV_rasterband_get_info_by_id(c, column, band_ids[1], broken), 0);
  EXPECT_EQ(GV_rasbandinfo_get_stats_max(broken, &value), GVB_INVALID_RASTER_STATS);
  ASSERT_EQ(GV_rasterband_get_info_by_id(c, column, mapped_id, broken), 0);
  int32_t map_kind = 0, map_width = 0, map_colours = 0;
  void* map_entries = nullptr;
  EXPECT_EQ(GV_rasbandinfo_get_colormap(broken, &map_kind, &map_width, &map_colours, &map_entries),
            GVB_INVALID_RASTER_COLORMAP);
  EXPECT_EQ(GV_rasterband_alter(c, wide), -304) << "the NULL tile mask";
  ASSERT_EQ(GV_rasterband_get_info_by_id(c, column, band_ids[0], broken), 0);
  GV_rasbandinfo_free(broken);

  // A band whose statistics were not fetched yet, kept after its connection was freed.
  GV_RASBANDINFO* lazy = nullptr;
  ASSERT_EQ(GV_rasbandinfo_create(&lazy), 0);
  ASSERT_EQ(GV_rasterband_get_info_by_id(c, column, band_ids[1], lazy), 0);

  // Dropped, deleted, truncated and removed.
  EXPECT_EQ(GV_raster_drop_band(c, raster, narrow), 0);
  EXPECT_EQ(GV_rasterband_delete(c, narrow), 0);
  GV_rasterband_free_info_list(count, bands);
  EXPECT_EQ(GV_raster_delete(c, raster), 0);
  EXPECT_EQ(GV_rastercolumn_truncate(c, "PICTURES", "RAS"), 0);
  EXPECT_EQ(GV_rastercolumn_delete(c, "PICTURES2", "RAS"), 0);
  ASSERT_EQ(GV_rastercolumn_get_info_list(c, &list, &count), 0);
  EXPECT_EQ(count, 2);
  GV_rastercolumn_free_info_list(count, list);

  GV_rasbandinfo_free(fetched);
  GV_rasterinfo_free(other);
  GV_rasterinfo_free(raster);
  GV_rascolinfo_free(by_id);
  GV_rascolinfo_free(by_name);
  GmCoordRefFree(back);
  GmCoordRefFree(reference);

  GV_CONNECTION* keeper = raster_test::make_connection();  // the process keeps a connection
  GV_connection_free(c);
  EXPECT_EQ(GV_rasbandinfo_get_stats_stddev(lazy, &value), GVB_BAD_CONNECTION);
  GV_rasbandinfo_free(lazy);
  GV_connection_free(keeper);
}

// The intercept log of the test's connections goes to a folder of its own.
struct InterceptFolder {
  std::string dir;
  InterceptFolder() {
    char pattern[] = "/tmp/raster52_intercept_XXXXXX";
    dir = mkdtemp(pattern) ? pattern : "/tmp";
    setenv("GVBINTERCEPTLOC", (dir + "/trace").c_str(), 1);
    setenv("GVBINTERCEPT", "CF", 1);
  }
  ~InterceptFolder() {
    unsetenv("GVBINTERCEPTLOC");
    unsetenv("GVBINTERCEPT");
    std::filesystem::remove_all(dir);
  }
};

class RasterDirect : public client_test::DirectInstance {};

TEST_F(RasterDirect, RasterColumnsRastersAndBandsGoThroughTheirWholeLife) {
  InterceptFolder logs;
  GV_ERROR error{};
  GV_CONNECTION* c = nullptr;
  ASSERT_EQ(GV_connection_create(nullptr, direct().c_str(), nullptr, admin_user().c_str(), password().c_str(), &error, &c), 0)
      << error.error_text << " " << error.dbms_text;
  raster_round_trip(c, [this](const std::string& text) { return sql(text); }, user_role(), logs.dir);
}

class RasterThroughTheListener : public listener_test::ListenerTest {
 protected:
  void SetUp() override {
    ListenerTest::SetUp();
    if (HasFatalFailure()) return;
    make_user_schema();
    start();
  }
  void TearDown() override {
    stop();
    drop_user_schema();
    ListenerTest::TearDown();
  }
};

TEST_F(RasterThroughTheListener, RasterColumnsRastersAndBandsGoThroughTheirWholeLife) {
  InterceptFolder logs;
  char host[256] = {};
  ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
  const std::string instance = "port:" + std::to_string(port);
  GV_ERROR error{};
  GV_CONNECTION* c = nullptr;
  ASSERT_EQ(GV_connection_create(host, instance.c_str(), nullptr, "gvb", password().c_str(), &error, &c), 0)
      << error.error_text << " " << error.dbms_text << "\n" << log();
  raster_round_trip(c, [this](const std::string& text) { return sql(text); }, user_role(), logs.dir);
}

}  // namespace
