// Spatial references: the list in blocks of 100, a read that replaces the record's reference,
// creation of an equal one (-254) or a new one, deletion refused while a layer uses it or the
// extender refuses, and an alteration that changes only its own row.
#include <cstdlib>
#include <string>

#include "gm/gm81.h"
#include "server/svrsys/catalog/catalog_fixture.h"
#include "svrsys/catalog/catalog_spatialrefs.h"
#include "system/gvb_status.h"

namespace {

// Row count of each block fetched, filled by the wrapper below and read by the list test, which
// clears it first because other statements may have fetched before.
std::vector<SQLULEN> g_blocks;

}  // namespace

extern "C" SQLRETURN __real_SQLExtendedFetch(SQLHSTMT, SQLUSMALLINT, SQLLEN, SQLULEN*, SQLUSMALLINT*);
// The real fetch runs first because it is what fills in the row count. At the end of the data that
// count is not relied on, and 0 is recorded instead.
extern "C" SQLRETURN __wrap_SQLExtendedFetch(SQLHSTMT s, SQLUSMALLINT orientation, SQLLEN offset, SQLULEN* fetched,
                                             SQLUSMALLINT* status) {
  SQLRETURN rc = __real_SQLExtendedFetch(s, orientation, offset, fetched, status);
  g_blocks.push_back(rc == SQL_NO_DATA ? 0 : *fetched);
  return rc;
}

namespace {

class SpatialRefs : public catalog_test::CatalogTest {
 protected:
  void SetUp() override {
    CatalogTest::SetUp();
    if (HasFatalFailure()) return;
    // Rows that refer to others go before the rows they refer to: layers, then spatial references,
    // then coordinate systems.
    sql("DELETE FROM db2gse.gse_layer; DELETE FROM db2gse.gse_layer_geom;"
        "DELETE FROM db2gse.gse_spatial_ref; DELETE FROM db2gse.gse_coord_ref;"
        "INSERT INTO db2gse.gse_coord_ref VALUES (1, 'plane', NULL, NULL, NULL, 'UNKNOWN');"
        "INSERT INTO db2gse.gse_coord_ref VALUES (2, 'geo', 'EPSG', 4326, 'lat long', 'GEOGCS[\"WGS 84\"]');");
  }
  // References 1..n, each with its own false x; odd ones without a coordinate system.
  void add_references(int n) {
    // The last column, 2 - i % 2, picks the coordinate system: 1 for odd i, the one named UNKNOWN,
    // and 2 for even i, the one with EPSG 4326. False x equals i, so no two references are alike.
    sql("INSERT INTO db2gse.gse_spatial_ref SELECT i, 'SREF_' || i, i, -200, 1000, 0, 1, -5, 10, 2 - i % 2 "
        "FROM generate_series(1, " + std::to_string(n) + ") i");
  }
};

TEST_F(SpatialRefs, ListFetchesThreeBlocksAndReadReplacesTheReference) {
  add_references(250);
  g_blocks.clear();
  GV_SPATIALREF* list = nullptr;
  int32_t count = 0;
  ASSERT_EQ(DB_spatial_ref_get_info_list(instance, &list, &count), 0) << xerr().message;
  ASSERT_EQ(count, 250);
  // 250 rows make two full blocks and one of 50. The short block ends the list, so no fourth fetch
  // follows.
  EXPECT_EQ(g_blocks, (std::vector<SQLULEN>{100, 100, 50}));
  double falsex_sum = 0;
  for (int i = 0; i < count; ++i) falsex_sum += list[i].coordref->falsex;
  // The false x values run from 1 to 250, so their sum is 31375; a block delivered twice or left
  // out would change it.
  EXPECT_DOUBLE_EQ(falsex_sum, 250.0 * 251 / 2);
  // Each entry owns its coordinate reference, which has to be freed before the array that holds
  // the pointers.
  for (int i = 0; i < count; ++i) GmCoordRefFree(list[i].coordref);
  std::free(list);

  GV_SPATIALREF record{};
  ASSERT_EQ(GmCoordRefCreate(&record.coordref), 0);  // freed by the read
  ASSERT_EQ(DB_spatial_ref_get_info(instance, 2, &record), 0);
  EXPECT_STREQ(record.description, "lat long");
  EXPECT_STREQ(record.auth_name, "EPSG");
  EXPECT_EQ(record.auth_srid, 4326);
  ASSERT_NE(record.coordref, nullptr);
  EXPECT_STREQ(record.coordref->srtext, "GEOGCS[\"WGS 84\"]");
  // 0.001 is the reciprocal of the 1000 stored with the reference.
  EXPECT_DOUBLE_EQ(record.coordref->xyround, 0.001);
  EXPECT_EQ(record.coordref->srid, 2);
  // The same record is read again, so the description, the authority id and the text of reference
  // 2 must all be cleared, not merely left unset.
  ASSERT_EQ(DB_spatial_ref_get_info(instance, 1, &record), 0);  // "UNKNOWN": no text, no derived values
  EXPECT_STREQ(record.description, "");
  EXPECT_EQ(record.auth_srid, 0);
  EXPECT_TRUE(record.coordref->srtext == nullptr || record.coordref->srtext[0] == 0);
  EXPECT_EQ(record.coordref->xyround, 0);
  EXPECT_EQ(DB_spatial_ref_get_info(instance, 999, &record), DB_SPATIALREF_NOEXIST);
  EXPECT_EQ(DB_spatial_ref_get_info(instance, 1, nullptr), -65);
  EXPECT_EQ(DB_spatial_ref_get_info_list(instance, nullptr, &count), -65);
  GmCoordRefFree(record.coordref);
}

TEST_F(SpatialRefs, CreateFindsTheEqualOneOrMakesANewOne) {
  add_references(3);
  GV_SPATIALREF equal{};
  ASSERT_EQ(DB_spatial_ref_get_info(instance, 2, &equal), 0);
  // Clearing the id shows that the 2 below was found by comparing contents and written back by the
  // call.
  equal.srid = 0;
  EXPECT_EQ(DB_spatial_ref_create(instance, &equal), DB_SPATIALREF_EXISTS);
  EXPECT_EQ(equal.srid, 2);
  // No stored reference has a false x of 77, so a new one is made. It gets id 4, the next after 1
  // to 3, and a name formed from that id.
  equal.coordref->falsex = 77;
  EXPECT_EQ(DB_spatial_ref_create(instance, &equal), 0) << xerr().message;
  EXPECT_EQ(equal.srid, 4);
  EXPECT_EQ(sql("SELECT sr_name || ':' || falsex FROM db2gse.gse_spatial_ref WHERE srid = 4"), "SREF_4:77");
  GmCoordRefFree(equal.coordref);
}

TEST_F(SpatialRefs, DeleteRefusesUsedOrMissingAndReportsTheExtendersRefusal) {
  add_references(3);
  // Reference 2 is used in the extender's table and in the layers table; the use in the layers
  // table is what gives the in-use status.
  sql("INSERT INTO db2gse.gse_layer (layer_schema, layer_table, layer_column, srid) VALUES ('O', 'T', 'S', 2)");
  sql("INSERT INTO gvb.layers (layer_id, database_name, owner, table_name, spatial_column, eflags, layer_mask, minx, "
      "miny, maxx, maxy, cdate, srid, base_layer_id, gsize1, gsize2, gsize3) VALUES (1, 'D', 'O', 'T', 'S', 2, 0, 0, "
      "0, 1, 1, 0, 2, 0, 1, 0, 0)");
  EXPECT_EQ(DB_spatial_ref_delete(instance, 2), DB_SPATIALREF_IN_USE);
  EXPECT_EQ(DB_spatial_ref_delete(instance, 42), DB_SPATIALREF_NOEXIST);
  EXPECT_EQ(DB_spatial_ref_delete(instance, 3), 0) << xerr().message;
  db_commit();
  EXPECT_EQ(sql("SELECT string_agg(srid::text, ',' ORDER BY srid) FROM db2gse.gse_spatial_ref"), "1,2");
  // A geometry column of the extender that the layers table does not know: the extender refuses.
  sql("INSERT INTO db2gse.gse_layer_geom (f_table_schema, f_table_name, f_geometry_column, srid) VALUES ('O', 'V', "
      "'S', 1)");
  // Reference 1 does not appear in gvb.layers, so the deletion gets as far as the extender. Its
  // code -13 and its message must reach the caller, and the row must stay.
  EXPECT_EQ(DB_spatial_ref_delete(instance, 1), GVB_DBMS_ERROR);
  EXPECT_EQ(xerr().dbms_code, -13);
  EXPECT_STRNE(xerr().message, "");
  EXPECT_EQ(sql("SELECT count(*) FROM db2gse.gse_spatial_ref WHERE srid = 1"), "1");
}

TEST_F(SpatialRefs, AlterChangesOnlyItsOwnRow) {
  add_references(3);
  GV_SPATIALREF record{};
  // The complete record is read first, so the alteration writes back the stored values for
  // everything except the two fields changed below.
  ASSERT_EQ(DB_spatial_ref_get_info(instance, 3, &record), 0);
  record.coordref->falsey = 5;
  record.coordref->munits = 100;
  EXPECT_EQ(DB_spatial_ref_alter(instance, &record), 0) << xerr().message;
  // All three rows are compared in one string, so a change that spilled over to reference 1 or 2
  // would show as well.
  EXPECT_EQ(sql("SELECT string_agg(srid || ':' || falsey || ':' || munits, ',' ORDER BY srid) FROM "
                "db2gse.gse_spatial_ref"),
            "1:-200:10,2:-200:10,3:5:100");
  // The record is otherwise valid; only the id has no row, and the alteration must report that
  // instead of succeeding with nothing changed.
  record.srid = 9;
  EXPECT_EQ(DB_spatial_ref_alter(instance, &record), DB_SPATIALREF_NOEXIST);
  EXPECT_EQ(DB_spatial_ref_alter(instance, nullptr), -65);
  GmCoordRefFree(record.coordref);
}

}  // namespace
