// Definition changes of the system tables made by a connection: names folded in a copy of the
// caller's record, the stored procedure first, shared memory brought into step after it.
#include <cstring>

#include "gm/gm81.h"
#include "server/procedures/catalogue_fixture.h"
#include "svrsys/catalog/catalog_states.h"
#include "svrsys/db_trans.h"
#include "svrsys/shm/sm_ids.h"
#include "svrsys/shm/sm_locks.h"
#include "tendr/obj_definitions.h"
#include "tendr/obj_registry.h"
#include "tendr/tendr_server.h"

namespace {

// Calls the definition functions directly in the test process, through a server handle that joins
// a database instance to a shared memory segment made for the test. Each change is checked on both
// sides: rows through SQL, and locks, flags and numbers through the segment. The segment has to
// exist, and its layer numbers be initialised, before a definition is added. Successful changes
// run inside an update transaction that the test starts and commits itself.
constexpr int kStateLocksInUse = 9;  // SM_shared_info selectors
constexpr int kLayerSlots = 6;
// Asking for this value is not a plain read: every call takes the next free layer number out of
// the segment.
constexpr int kClaimLayer = 22;

class Definitions : public catalogue_test::CatalogueTest {
 protected:
  // Stays null until the segment is created, so that TearDown can tell whether there is one to
  // destroy.
  SM_HANDLE* segment = nullptr;
  server_handle server{};

  void SetUp() override {
    CatalogueTest::SetUp();
    if (HasFatalFailure()) return;
    // The code page is filled in first because creating the segment takes its address.
    CODEPAGE_get(&server.client_codepage, 1);
    // The process id in the name keeps test processes running at the same time from sharing a
    // segment.
    const std::string name = "defs_" + std::to_string(getpid());
    ASSERT_EQ(SM_master_create(instance, name.c_str(), "/tmp", 8, 100, 100, 100, 4, 50, 10, 100,
                               &server.client_codepage, &segment), 0);
    server.shm = segment;
    server.instance = instance;
    ASSERT_EQ(layer_ids_init(segment, instance), 0);
    // The table is made by plain SQL and so has no registration yet, which the registration test
    // relies on.
    sql("DELETE FROM db2gse.gse_layer_geom; DELETE FROM db2gse.gse_layer; "
        "CREATE TABLE gvb.parcels (name VARCHAR(10), shape db2gse.st_polygon)");
  }
  void TearDown() override {
    if (segment) SM_master_destroy(segment);
    CatalogueTest::TearDown();
  }
};

TEST_F(Definitions, ALayerIsStoredUpperCasedAndItsFirstFeatureIdIsItsMinimum) {
  LAYER layer{};
  layer.layer_id = rizez_layer_shared_info(&server);
  ASSERT_EQ(layer.layer_id, 1);
  // The names are given in lower case on purpose, to show that the stored row is folded and this
  // record is not.
  std::strcpy(layer.owner, "gvb");
  std::strcpy(layer.table_name, "parcels");
  std::strcpy(layer.spatial_column, "shape");
  layer.layer_config = 16;
  layer.layer_mask = 3;
  layer.grid_size1 = 100;
  layer.minimum_id = 7;
  ASSERT_EQ(GmCoordRefCreate(&layer.coordref), 0);
  GmCoordRefSetXY(layer.coordref, 0, 0, 1000);
  GmCoordRefSetByDescription(layer.coordref, "PROJCS[\"one\"]");
  DB_trans_updt_start(instance);
  // The result is kept and asserted only after the commit and the free, so a failure leaves
  // neither an open transaction nor the coordinate reference behind.
  const int inserted = rizez_layers_def_insert(&server, &layer);
  DB_trans_updt_commit(instance);
  GmCoordRefFree(layer.coordref);
  ASSERT_EQ(inserted, 0) << server.xerr.message;
  EXPECT_EQ(sql("SELECT owner || '.' || table_name || '.' || spatial_column FROM gvb.layers"), "GVB.PARCELS.SHAPE");
  EXPECT_STREQ(layer.table_name, "parcels") << "the caller's record stays as it was";
  // Covers both forms of a sequence: one already used and standing at 6 gives 6 + 1 = 7, one not
  // yet used and standing at 22 gives 22 - 15 = 7.
  EXPECT_EQ(sql("SELECT CASE WHEN is_called THEN last_value + 1 ELSE last_value - 15 END FROM gvb.gvb_fids_1"), "7")
      << "the first feature id";
  EXPECT_NE(SM_layer_get_time_last_modified(segment, 1), 0) << "touched";

  // Number 1 went to the layer above, so the remaining claims run from 2 to the number of slots.
  for (int i = 2; i <= SM_shared_info(segment, kLayerSlots); ++i) EXPECT_EQ(SM_shared_info(segment, kClaimLayer), i);
  EXPECT_EQ(rizez_layer_shared_info(&server), -16) << "every layer number in use";
}

TEST_F(Definitions, StatesTakeTheSharedIdAndTheirLocksGoWithThem) {
  sql("SELECT setval('gvb.gvb_state_ids', 2147483647)");  // the instance's state ids are used up
  unsigned char lineage[2] = {1, 0};
  STATE state{};
  // The state points at the local array and does not own it, so the array has to outlive both
  // inserts.
  state.lineage = lineage;
  state.lineage_length = 1;
  // Starting at -1 shows that the failing insert itself sets the id to 0.
  int32_t id = -1;
  const std::string states = "SELECT count(*) FROM gvb.states";
  const std::string before = sql(states);
  EXPECT_EQ(rizez_states_def_insert(&server, &state, &id), -1);
  EXPECT_EQ(id, 0);
  EXPECT_EQ(sql(states), before) << "nothing stored";

  // The next value after a sequence set to 40 is 41, the id expected below.
  sql("SELECT setval('gvb.gvb_state_ids', 40)");
  DB_trans_updt_start(instance);
  ASSERT_EQ(rizez_states_def_insert(&server, &state, &id), 0) << server.xerr.message;
  ASSERT_EQ(id, 41);
  uint32_t stamp = 0;
  SM_states_get_last_modified(segment, &stamp);
  EXPECT_NE(stamp, 0u);
  // Two kinds of lock on one state count as two locks in use.
  ASSERT_EQ(SM_state_lock_add(segment, id, SM_SHARED_STATE), 0);
  ASSERT_EQ(SM_state_lock_add(segment, id, SM_AUTO_SHARED_STATE), 0);
  ASSERT_EQ(SM_shared_info(segment, kStateLocksInUse), 2);
  ASSERT_EQ(rizez_states_def_delete(&server, &id, 1), 0) << server.xerr.message;
  DB_trans_updt_commit(instance);
  EXPECT_EQ(SM_shared_info(segment, kStateLocksInUse), 0) << "the deleted state's locks are gone";
  // Insert and delete fall in the same transaction, so the count is back where it began.
  EXPECT_EQ(sql(states), before);
}

TEST_F(Definitions, LayersRasterColumnsAndViewsMarkTheirTablesRegistration) {
  registry_cache* cache = nullptr;
  ASSERT_EQ(registry_cache_create(&server, &cache), 0);
  server.registry = cache;
  sql("CREATE VIEW gvb.parcel_names AS SELECT name FROM gvb.parcels");
  // Returns the flags held in shared memory, or the negative status when the table is not found,
  // so one comparison covers both outcomes.
  auto shared = [&](const char* table) {
    REGISTRATION r{};
    const int rc = SM_registration_find(segment, svrsys_test::upper(database).c_str(), "GVB", table, &r);
    return rc == 0 ? r.object_flags : rc;
  };
  LAYER layer{};
  std::strcpy(layer.owner, "GVB");
  std::strcpy(layer.table_name, "parcels");
  std::strcpy(layer.spatial_column, "SHAPE");
  std::strcpy(layer.description, "land parcels");
  rastercolumn raster{};
  std::strcpy(raster.column.owner, "gvb");
  std::strcpy(raster.column.table_name, "PARCELS");
  std::strcpy(raster.column.raster_column, "image");
  int32_t multiversion = -1;
  REGISTRATION r{};

  DB_trans_updt_start(instance);
  EXPECT_EQ(registration_check_layer_column(cache, &layer, &multiversion), 0);
  EXPECT_EQ(multiversion, 0) << "not registered";
  // The table had no registration, so adding the layer creates one, with the layer's description,
  // the default keyword and a minimum id of 1.
  ASSERT_EQ(registration_add_layer(cache, &layer), 0) << server.xerr.message;
  EXPECT_EQ(shared("PARCELS"), 4);
  ASSERT_EQ(registration_get_by_name(cache, "GVB.PARCELS", &r), 0);
  EXPECT_STREQ(r.description, "land parcels");
  EXPECT_STREQ(r.config_keyword, "DEFAULTS");
  EXPECT_EQ(r.minimum_id, 1u);
  EXPECT_EQ(registration_add_layer(cache, &layer), -19) << "one layer a table";
  ASSERT_EQ(registration_add_raster_column(cache, &raster), 0);
  EXPECT_EQ(shared("PARCELS"), 4 | 0x40);
  EXPECT_EQ(registration_add_raster_column(cache, &raster), -194);

  // The record is read again because the raster column has added 0x40 since; updating from the
  // earlier copy, with flags 4, would lose that bit.
  ASSERT_EQ(registration_get_by_name(cache, "GVB.PARCELS", &r), 0);
  r.object_flags |= 1;
  // Lower case here still collides with the layer's SHAPE, so the comparison ignores case.
  std::strcpy(r.rowid_column, "shape");
  ASSERT_EQ(registration_update(cache, &r), 0);
  EXPECT_EQ(registration_check_layer_column(cache, &layer, &multiversion), -129) << "the row-id column";
  std::strcpy(r.rowid_column, "IMAGE");
  ASSERT_EQ(registration_update(cache, &r), 0);
  EXPECT_EQ(registration_check_raster_column(cache, &raster, &multiversion), -193);
  // The row-id column is still IMAGE, yet the raster check below now answers -289 instead of -193:
  // protection is tested first.
  r.object_flags |= 0x200;
  ASSERT_EQ(registration_update(cache, &r), 0);
  EXPECT_EQ(registration_check_layer_column(cache, &layer, &multiversion), -289) << "protected";
  EXPECT_EQ(registration_check_raster_column(cache, &raster, &multiversion), -289);

  ASSERT_EQ(registration_remove_raster_column(cache, &raster), 0);
  ASSERT_EQ(registration_remove_layer(cache, &layer), 0);
  // Each removal clears its own bit: 0x245 becomes 0x205 without the raster column and 0x201
  // without the layer. The registration itself remains.
  EXPECT_EQ(shared("PARCELS"), 1 | 0x200);

  ASSERT_EQ(registration_add_view(cache, "GVB.PARCEL_NAMES"), 0) << server.xerr.message;
  EXPECT_EQ(shared("PARCEL_NAMES"), 0x80);
  EXPECT_EQ(registration_add_view(cache, "GVB.PARCEL_NAMES"), -218);
  // The number is noted before the drop, since the registration cannot be found afterwards.
  const int32_t view_id = [&] {
    REGISTRATION v{};
    SM_registration_find(segment, svrsys_test::upper(database).c_str(), "GVB", "PARCEL_NAMES", &v);
    return v.registration_id;
  }();
  ASSERT_EQ(registration_drop_table(cache, "GVB.PARCEL_NAMES"), 0);
  EXPECT_EQ(shared("PARCEL_NAMES"), -220);
  EXPECT_EQ(SM_claim_number(segment, 23, view_id), view_id) << "the dropped registration's number was given back";
  // The claim was only a probe, so the number is handed back.
  SM_return_registration_id(segment, view_id);
  // The name can be registered again after the drop, this time as a plain table with no flags.
  EXPECT_EQ(registration_add_table(cache, "GVB.PARCEL_NAMES", "", nullptr, 0), 0);
  EXPECT_EQ(shared("PARCEL_NAMES"), 0);
  DB_trans_updt_commit(instance);
  // The cache is freed here, while the segment it was created over still exists; TearDown destroys
  // that later.
  registry_cache_free(cache);
}

}  // namespace
