// Rows of the layers catalogue through the catalogue procedures on the private cluster: the
// insert with its spatial reference and registration, the update that moves a layer to the
// spatial reference of its new coordinate reference, the delete that forgets and unregisters,
// extents and renames, and the msgCode table.
#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "gm/gm81.h"
#include "platform/dari/pg_test_support.h"
#include "server/svrsys/layer/layer_fixture.h"
#include "server/svrsys/unsafe_names.h"
#include "svrsys/db_checks.h"
#include "svrsys/db_core.h"
#include "svrsys/db_dbms.h"
#include "svrsys/db_procs.h"
#include "svrsys/db_systables.h"
#include "svrsys/layer/layer_catalog_rows.h"
#include "svrsys/layer/layer_info.h"
#include "svrsys/layer/layer_sref.h"
#include "system/gvb_status.h"

namespace {

// A caller's layer record with a coordinate reference of its own.
struct Record {
  LAYER layer{};
  Record(const char* table, double falsex = -100, double xyunits = 1000, const char* srtext = "PROJCS[\"one\"]") {
    std::strcpy(layer.owner, "GVB");
    std::strcpy(layer.table_name, table);
    std::strcpy(layer.spatial_column, "SHAPE");
    layer.layer_config = 16;
    layer.layer_mask = 3;
    layer.extent = {1, 2, 30, 40};
    layer.grid_size1 = 100;
    layer.minimum_id = 5;
    layer.creation_date = 12345;  // not what is stored
    GmCoordRefCreate(&layer.coordref);
    reference(falsex, xyunits, srtext);
  }
  Record(const Record&) = delete;
  ~Record() { GmCoordRefFree(layer.coordref); }
  void reference(double falsex, double xyunits, const char* srtext) {
    GmCoordRefSetXY(layer.coordref, falsex, -200, xyunits);
    GmCoordRefSetZ(layer.coordref, 0, 1);
    GmCoordRefSetM(layer.coordref, -5, 10);
    GmCoordRefSetByDescription(layer.coordref, srtext);
  }
};

class LayerRows : public layer_test::LayerTest {
 protected:
  svrsys_test::TempHome home;

  void SetUp() override {
    ASSERT_EQ(pgtest::install_module("gvbsrvsp"), "");
    home.write("lib/gvbsrvsp.bnd", "GVB BIND FILE 1\npackage gvbsrvsp\n");
    LayerTest::SetUp();
    // The catalogue as the setup makes it, in place of the fixture's own layers table.
    sql("DROP TABLE gvb.layers; DELETE FROM db2gse.gse_layer_geom; DELETE FROM db2gse.gse_layer; "
        "DELETE FROM db2gse.gse_spatial_ref; DELETE FROM db2gse.gse_coord_ref");
    DBTUNE_SYSTEM_STORAGE storage{};
    testing::internal::CaptureStderr();
    int tables = DB_instance_system_tables_create(instance, &storage);
    int procedures = DB_instance_stored_procedures_create(instance);
    std::string printed = testing::internal::GetCapturedStderr();
    ASSERT_EQ(tables, 0) << printed;
    ASSERT_EQ(procedures, 0) << printed;
    sql("CREATE TABLE gvb.parcels (name VARCHAR(10), shape db2gse.st_polygon);"
        "CREATE TABLE gvb.roads (name VARCHAR(10), shape db2gse.st_polygon)");
    db_commit();
  }
  void TearDown() override {
    LayerTest::TearDown();
    sql("DELETE FROM gvb.layers; DELETE FROM db2gse.gse_layer_geom; DELETE FROM db2gse.gse_layer");
  }

  std::string row(int id, const std::string& columns) {
    return sql("SELECT " + columns + " FROM gvb.layers WHERE layer_id = " + std::to_string(id));
  }
  int srid_of(int id) { return static_cast<int>(number("SELECT srid FROM gvb.layers WHERE layer_id = " + std::to_string(id))); }
  long long count(const std::string& where) { return number("SELECT count(*) FROM " + where); }

  // Replaces a catalogue procedure by one that answers `code` (and changes nothing). The
  // connection's open unit of work is rolled back, so that its next call sees the new one.
  void answer(const std::string& procedure, const std::string& in, int code) {
    sql("CREATE OR REPLACE PROCEDURE gvb." + procedure + "(" + in +
        ", OUT msgCode INTEGER, OUT reserved VARCHAR(1024)) LANGUAGE plpgsql AS $$ BEGIN msgCode := " +
        std::to_string(code) + "; reserved := ''; END $$");
    db_rollback();
  }
};

TEST_F(LayerRows, InsertCreatesTheSridRegistersTheColumnAndStoresTheRow) {
  Record parcels("PARCELS");
  const auto before = static_cast<long long>(std::time(nullptr));
  ASSERT_EQ(DB_sp_layers_def_insert(instance, &parcels.layer), 0) << db_instance_xerr()->message;
  const auto after = static_cast<long long>(std::time(nullptr));

  // Seen from another connection: the procedure's commit took the registration with it.
  EXPECT_EQ(sql("SELECT srid || '/' || sr_name || '/' || falsex || '/' || xyunits FROM db2gse.gse_spatial_ref"),
            "1/SREF_1/-100/1000");
  EXPECT_EQ(sql("SELECT layer_schema || '.' || layer_table || '.' || layer_column || '/' || srid FROM "
                "db2gse.gse_layer"),
            "GVB.PARCELS.SHAPE/1");
  EXPECT_EQ(row(0, "owner || '.' || table_name || '.' || spatial_column || '/' || eflags || '/' || layer_mask || '/' "
                   "|| minx || ',' || maxy || '/' || gsize1 || '/' || minimum_id || '/' || srid || '/' || base_layer_id"),
            "GVB.PARCELS.SHAPE/16/3/1,40/100/5/1/0");
  // Empty texts, a zero array size and the statistics date are NULL.
  EXPECT_EQ(row(0, "(description IS NULL)::text || (layer_config IS NULL)::text || (optimal_array_size IS NULL)::text "
                   "|| (stats_date IS NULL)::text"),
            "truetruetruetrue");
  long long cdate = std::stoll(row(0, "cdate"));
  EXPECT_GE(cdate, before);
  EXPECT_LE(cdate, after);

  // A second layer with the same reference shares the srid; given values are stored.
  Record roads("ROADS");
  roads.layer.layer_id = 1;
  std::strcpy(roads.layer.description, "roads");
  std::strcpy(roads.layer.config_keyword, "DEFAULTS");
  roads.layer.optimal_array_size = 50;
  ASSERT_EQ(DB_sp_layers_def_insert(instance, &roads.layer), 0) << db_instance_xerr()->message;
  EXPECT_EQ(row(1, "description || '/' || layer_config || '/' || optimal_array_size || '/' || srid"),
            "roads/DEFAULTS/50/1");
  EXPECT_EQ(count("db2gse.gse_spatial_ref"), 1);
}

TEST_F(LayerRows, InsertRefusalsWriteNoLayerRow) {
  // A table name of blanks: nothing reaches the database.
  Record blank("   ");
  EXPECT_EQ(DB_sp_layers_def_insert(instance, &blank.layer), DB_LAYER_TABLE_NAME_BLANK);
  EXPECT_EQ(count("db2gse.gse_spatial_ref"), 0);

  // A column that already holds shapes is refused by the extender before the row is written.
  sql("INSERT INTO gvb.parcels VALUES ('a', db2gse.ST_Polygon())");
  Record parcels("PARCELS");
  EXPECT_EQ(DB_sp_layers_def_insert(instance, &parcels.layer), -129);
  EXPECT_EQ(count("gvb.layers"), 0);
  EXPECT_EQ(count("db2gse.gse_layer"), 0);

  // No coordinate reference: a clear refusal.
  Record none("ROADS");
  GmCoordRefFree(none.layer.coordref);
  none.layer.coordref = nullptr;
  EXPECT_EQ(DB_sp_layers_def_insert(instance, &none.layer), GVB_INVALID_PARAM_VALUE);
  EXPECT_EQ(count("gvb.layers"), 0);
}

TEST_F(LayerRows, UpdateMovesTheLayerToTheReferenceOfItsRecordAndNeverRewritesOne) {
  Record parcels("PARCELS"), roads("ROADS");
  roads.layer.layer_id = 1;
  ASSERT_EQ(DB_sp_layers_def_insert(instance, &parcels.layer), 0);
  ASSERT_EQ(DB_sp_layers_def_insert(instance, &roads.layer), 0);
  ASSERT_EQ(srid_of(0), 1);
  ASSERT_EQ(srid_of(1), 1);
  sql("UPDATE gvb.layers SET stats_date = 7, description = 'old' WHERE layer_id = 0");

  // Shared srid: the updated layer gets a new one, the other keeps the old; row values change.
  parcels.reference(-100, 1000, "PROJCS[\"two\"]");
  parcels.layer.layer_mask = 9;
  parcels.layer.extent = {0, 0, 50, 60};
  ASSERT_EQ(DB_sp_layers_def_update(instance, &parcels.layer), 0) << db_instance_xerr()->message;
  EXPECT_EQ(srid_of(0), 2);
  EXPECT_EQ(srid_of(1), 1);
  EXPECT_EQ(row(0, "layer_mask || '/' || maxx || '/' || (description IS NULL)::text || (stats_date IS NULL)::text"),
            "9/50/truetrue");
  EXPECT_EQ(sql("SELECT srtext FROM db2gse.gse_coord_ref c JOIN db2gse.gse_spatial_ref s ON s.scid = c.scid "
                "WHERE srid = 1"),
            "PROJCS[\"one\"]");

  // Alone on its srid, with a new origin and the same text: a new spatial reference over the
  // same coordinate system; the old one keeps its values (another user may pick it up again).
  parcels.reference(-500, 1000, "PROJCS[\"two\"]");
  ASSERT_EQ(DB_sp_layers_def_update(instance, &parcels.layer), 0) << db_instance_xerr()->message;
  EXPECT_EQ(srid_of(0), 3);
  EXPECT_EQ(sql("SELECT falsex || '/' || scid FROM db2gse.gse_spatial_ref WHERE srid = 2"), "-100/2");
  EXPECT_EQ(sql("SELECT scid FROM db2gse.gse_spatial_ref WHERE srid = 3"), "2");

  // Alone on its srid, with the text of a system that layer 1 uses: that reference is found,
  // and the shared system's text stays.
  parcels.reference(-100, 1000, "PROJCS[\"one\"]");
  ASSERT_EQ(DB_sp_layers_def_update(instance, &parcels.layer), 0) << db_instance_xerr()->message;
  EXPECT_EQ(srid_of(0), 1);
  EXPECT_EQ(count("db2gse.gse_spatial_ref"), 3);
  EXPECT_EQ(sql("SELECT string_agg(srtext, ',' ORDER BY scid) FROM db2gse.gse_coord_ref"),
            "PROJCS[\"one\"],PROJCS[\"two\"]");

  // A layer without a row: the procedure's missing-row code, naming the procedure.
  Record missing("GONE");
  missing.layer.layer_id = 77;
  EXPECT_EQ(DB_sp_layers_def_update(instance, &missing.layer), -20);
  EXPECT_EQ(db_instance_xerr()->dbms_code, 0);
  EXPECT_STREQ(db_instance_xerr()->message, "Error executing stored procedure gvbsrvsp!gvb_update_layer");

  // A failing srid switch names that procedure; the row update stays.
  answer("gvb_update_ly_srid", "IN layer_id INTEGER, IN new_srid INTEGER", -20025);
  parcels.layer.layer_mask = 11;
  EXPECT_EQ(DB_sp_layers_def_update(instance, &parcels.layer), -25);
  EXPECT_STREQ(db_instance_xerr()->message, "Error executing stored procedure gvbsrvsp!gvb_update_ly_srid");
  EXPECT_EQ(row(0, "layer_mask"), "11");
}

TEST_F(LayerRows, DeleteUnregistersAndForgetsTheCachedDescription) {
  Record parcels("PARCELS"), roads("ROADS");
  roads.layer.layer_id = 1;
  ASSERT_EQ(DB_sp_layers_def_insert(instance, &parcels.layer), 0);
  ASSERT_EQ(DB_sp_layers_def_insert(instance, &roads.layer), 0);
  LAYER* cached = nullptr;
  ASSERT_EQ(DB_layer_get_info(instance, nullptr, 0, &cached), 0);  // now in the cache, stamp unchanged

  ASSERT_EQ(DB_sp_layers_def_delete(instance, 0), 0) << db_instance_xerr()->message;
  EXPECT_EQ(count("gvb.layers"), 1);
  EXPECT_EQ(sql("SELECT string_agg(layer_table, ',') FROM db2gse.gse_layer"), "ROADS");
  EXPECT_EQ(sql("SELECT string_agg(f_table_name, ',') FROM db2gse.gse_layer_geom"), "ROADS");
  // Served from a stale cache entry this would still answer 0.
  EXPECT_EQ(DB_layer_get_info(instance, nullptr, 0, &cached), DB_LAYER_MISSING);
  // A layer that is not there is refused by the description read.
  EXPECT_EQ(DB_sp_layers_def_delete(instance, 0), DB_LAYER_MISSING);

  // The procedure refuses: its code, the registration stays.
  answer("gvb_delete_layer", "IN layer_id INTEGER", -20025);
  EXPECT_EQ(DB_sp_layers_def_delete(instance, 1), -25);
  EXPECT_EQ(count("db2gse.gse_layer"), 1);
}

TEST_F(LayerRows, ExtentGrowsAndRenameBindsTheNameFirst) {
  Record parcels("PARCELS");
  ASSERT_EQ(DB_sp_layers_def_insert(instance, &parcels.layer), 0);
  ASSERT_EQ(DB_sp_layers_def_update_extent(instance, 0, -5, 10, 20, 90), 0);
  EXPECT_EQ(row(0, "minx || ',' || miny || ',' || maxx || ',' || maxy"), "-5,2,30,90");
  EXPECT_EQ(DB_sp_layers_def_update_extent(instance, 9, 0, 0, 1, 1), -20);

  // The row names a registered column, so the new name is registered first (the caller's
  // part); the rename keeps an earlier extended error when it succeeds.
  sql("CREATE TABLE gvb.parcels2 (shape db2gse.st_polygon)");
  Record renamed("PARCELS2");
  ASSERT_EQ(db_gse_register_layer(instance, &renamed.layer, 1), 0);
  db_commit();
  db_instance_xerr()->error_code = -99;
  ASSERT_EQ(DB_sp_layers_def_change_table_name(instance, 0, "PARCELS2"), 0) << db_instance_xerr()->message;
  EXPECT_EQ(row(0, "table_name"), "PARCELS2");
  EXPECT_EQ(db_instance_xerr()->error_code, -99);
  EXPECT_EQ(DB_sp_layers_def_change_table_name(instance, 0, ""), -51);
  EXPECT_EQ(db_instance_xerr()->dbms_code, -86);
}

// msgCode to status, the same in every function: -20998 .. -20001 lose 20000 (native 0);
// anything else non-zero is -51 with msgCode as the native code.
TEST_F(LayerRows, MessageCodesBecomeStatuses) {
  Record parcels("PARCELS");
  ASSERT_EQ(DB_sp_layers_def_insert(instance, &parcels.layer), 0);
  struct Case {
    int code, status, native;
  } cases[] = {{-20020, -20, 0},        {-20001, -1, 0},         {-20998, -998, 0}, {100, -51, 100},
               {-20000, -51, -20000},   {-20999, -51, -20999},   {-803, -51, -803}, {20020, -51, 20020}};
  for (const Case& c : cases) {
    answer("gvb_update_ly_ext", "IN layer_id INTEGER, IN new_minx FLOAT, IN new_miny FLOAT, IN new_maxx FLOAT, IN new_maxy FLOAT", c.code);
    answer("gvb_rename_layer", "IN new_table_name VARCHAR(128), IN layer_id INTEGER", c.code);
    EXPECT_EQ(DB_sp_layers_def_update_extent(instance, 0, 0, 0, 1, 1), c.status) << c.code;
    EXPECT_EQ(db_instance_xerr()->dbms_code, c.native) << c.code;
    EXPECT_STREQ(db_instance_xerr()->message, "Error executing stored procedure gvbsrvsp!gvb_update_ly_ext");
    db_rollback();  // a refused call leaves the unit of work to its caller
    EXPECT_EQ(DB_sp_layers_def_change_table_name(instance, 0, "X"), c.status) << c.code;
    EXPECT_EQ(db_instance_xerr()->error_code, c.status) << c.code;
    EXPECT_STREQ(db_instance_xerr()->message, "Error executing stored procedure gvbsrvsp!gvb_rename_layer");
  }

  // The insert's -20019: -16 with two lines on the standard error stream.
  answer("gvb_insert_layer",
         "IN layer_id INTEGER, IN description VARCHAR(65), IN database_name VARCHAR(32), IN owner VARCHAR(32), "
         "IN table_name VARCHAR(128), IN spatial_column VARCHAR(128), IN eflags INTEGER, IN layer_mask INTEGER, "
         "IN minx FLOAT, IN miny FLOAT, IN maxx FLOAT, IN maxy FLOAT, IN cdate INTEGER, IN layer_config VARCHAR(32), "
         "IN optimal_array_size INTEGER, IN stats_date INTEGER, IN minimum_id INTEGER, IN srid INTEGER, "
         "IN base_layer_id INTEGER, IN grid_size1 FLOAT, IN grid_size2 FLOAT, IN grid_size3 FLOAT",
         -20019);
  Record roads("ROADS");
  roads.layer.layer_id = 1;
  testing::internal::CaptureStderr();
  EXPECT_EQ(DB_sp_layers_def_insert(instance, &roads.layer), -16);
  std::string printed = testing::internal::GetCapturedStderr();
  EXPECT_EQ(db_instance_xerr()->error_code, -16);
  EXPECT_EQ(db_instance_xerr()->dbms_code, 0);
  EXPECT_NE(printed.find("Max layer number exceeded or Layer already exist.\n"
                         "If layer not exist, increase layer parameter in hubctl.defs\n"),
            std::string::npos)
      << printed;
}

TEST_F(LayerRows, ANameThatIsNoIdentifierNeverReachesTheRow) {
  for (const char* bad : unsafe_names::kNames) {
    const std::vector<std::function<void(LAYER&)>> spoil = {
        [&](LAYER& l) { std::snprintf(l.owner, sizeof l.owner, "%s", bad); },
        [&](LAYER& l) { std::snprintf(l.table_name, sizeof l.table_name, "%s", bad); },
        [&](LAYER& l) { std::snprintf(l.spatial_column, sizeof l.spatial_column, "%s", bad); },
        [&](LAYER& l) { std::snprintf(l.database_name, sizeof l.database_name, "%s", bad); },
    };
    for (size_t field = 0; field < spoil.size(); ++field) {
      Record parcels("PARCELS");
      spoil[field](parcels.layer);
      EXPECT_EQ(DB_sp_layers_def_insert(instance, &parcels.layer), DB_NOT_AN_IDENTIFIER) << field << ", " << bad;
    }
  }
  EXPECT_EQ(count("gvb.layers"), 0);
  EXPECT_EQ(count("db2gse.gse_layer"), 0) << "nothing registered with the spatial catalogue either";
  Record parcels("PARCELS");
  ASSERT_EQ(DB_sp_layers_def_insert(instance, &parcels.layer), 0) << db_instance_xerr()->message;
  for (const char* bad : unsafe_names::kNames)
    EXPECT_EQ(DB_sp_layers_def_change_table_name(instance, parcels.layer.layer_id, bad), DB_NOT_AN_IDENTIFIER) << bad;
  EXPECT_EQ(row(parcels.layer.layer_id, "table_name"), "PARCELS");
}

}  // namespace
