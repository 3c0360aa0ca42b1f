// Versioned updates on the private cluster, on the fixture's state tree (0 -> 3 -> 7): a base row
// updated in a state becomes a full new version in the adds table and a deletes-table entry, a
// second update in the same state changes that version in place, a version of an earlier state
// is replaced, the ordered mode meets a missing id with -301 and answers -1005 when its rows run
// out, the single-row mode answers -1005 for a missing key, an invalid where clause fails before
// any row is read, 151 ordered ids go through a temporary log file that the close removes, and
// a copied version of a layer row keeps its shape with its annotation.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "server/svrsys/layer/catalogue_states.h"
#include "server/svrsys/layer/client_shape.h"
#include "server/svrsys/layer/query_fixture.h"
#include "server/svrsys/layer/versioned_fixture.h"
#include "svrsys/catalog/catalog_hooks.h"
#include "svrsys/catalog/catalog_logfiles.h"
#include "svrsys/db_hooks.h"
#include "svrsys/layer/layer_shape_value.h"
#include "svrsys/layer/layer_update.h"
#include "svrsys/layer/layer_versioned_update.h"
#include "system/gvb_status.h"

namespace {

using versioned_test::StateQuery;

int32_t g_next_feature_id = 500;
int32_t next_feature_id(void*, int32_t, int32_t count) {
  int32_t id = g_next_feature_id;
  g_next_feature_id += count;
  return id;
}

int row_query_column(DB_INSTANCE*, const REGISTRATION* registration, char* column) {
  std::strcpy(column, registration->rowid_column);
  return 0;
}

using layer_test::column;

class VersionedUpdates : public versioned_test::VersionedTest {
 protected:
  StateQuery in7{7, "0,3,7", {"ROW_ID", "NAME", "AREA"}};
  void SetUp() override {
    g_next_feature_id = 500;
    config.fid_range_fn = next_feature_id;
    VersionedTest::SetUp();
    if (HasFatalFailure()) return;
    DB_CATALOG_HOOKS hooks{};
    hooks.registered_table_get_row_query_column = row_query_column;
    db_set_catalog_hooks(&hooks);
  }
  void TearDown() override {
    db_set_catalog_hooks(nullptr);
    VersionedTest::TearDown();
  }
  std::string adds() {
    return rows("SELECT row_id || ',' || name || ',' || coalesce(area::text, '-') || ',' || gvb_state_id "
                "FROM gvb.a5 ORDER BY row_id, gvb_state_id");
  }
  // A versioned layer table GVB.<table> of registration `id`: its registration, the state query
  // (as of 7) pointed at it, and the stream set to the layer.
  void open_layer(int32_t id, const std::string& table, REGISTRATION& layer, StateQuery& query) {
    layer = registration;
    layer.registration_id = id;
    std::snprintf(layer.table_name, sizeof layer.table_name, "%s", table.c_str());
    layer.object_flags = 1 | 4 | 8;
    std::snprintf(query.table.table_name, sizeof query.table.table_name, "GVB.%s", table.c_str());
    query.table.registration_id = id;
    std::snprintf(query.table.alias, sizeof query.table.alias, "V__%d", id);
    DB_stream_close(stream, 1, 1);
    ASSERT_EQ(DB_stream_set_layer(stream, ("GVB." + table).c_str(), "GVB"), 0);
  }
  // One update of AREA by the where text in state 7, on a fresh preparation.
  int update_area(const char* where, int32_t area) {
    DB_stream_close(stream, 1, 1);
    DB_COLUMN_DEF defs[] = {column("AREA", SB_COLUMN_INTEGER)};
    std::string text = where;
    int status = DB_stream_update_state_init(stream, &registration, 1, defs, text.data());
    if (status != 0) return status;
    int16_t indicators[] = {2};
    void* values[] = {&area};
    return DB_stream_execute_update_state(stream, &registration, &in7.record, indicators, values, 0);
  }
};

TEST_F(VersionedUpdates, BaseRowThenTheSameRowAgainInTheState) {
  base_rows(1, 3);
  adds_rows(20, 20, 3);
  ASSERT_EQ(update_area("ROW_ID = 2", 99), 0);
  ASSERT_EQ(db_commit(), 0);
  // The complete row, unsupplied columns from the base row, and (id, 0, 7).
  EXPECT_EQ(adds(), "2,b2,99,7;20,a20,20,3");
  EXPECT_EQ(deletes(), "2,0,7");
  // Again in 7: the version of 7 changes where it lies.
  ASSERT_EQ(update_area("where ROW_ID = 2", 100), 0);
  ASSERT_EQ(db_commit(), 0);
  EXPECT_EQ(adds(), "2,b2,100,7;20,a20,20,3");
  EXPECT_EQ(deletes(), "2,0,7");
  // A version of the earlier state 3 is replaced: (id, 3, 7).
  ASSERT_EQ(update_area("ROW_ID = 20", 5), 0);
  ASSERT_EQ(db_commit(), 0);
  EXPECT_EQ(adds(), "2,b2,100,7;20,a20,20,3;20,a20,5,7");
  EXPECT_EQ(deletes(), "2,0,7;20,3,7");
  // No row matches: the warning, nothing written.
  EXPECT_EQ(update_area("ROW_ID = 77", 1), DB_NO_ROWS_UPDATED);
  // A fixed row: base row 3 and then the same row in place.
  for (int32_t area : {31, 32}) {
    DB_stream_close(stream, 1, 1);
    DB_COLUMN_DEF defs[] = {column("NAME", SB_COLUMN_STRING, 20), column("AREA", SB_COLUMN_INTEGER)};
    ASSERT_EQ(DB_stream_set_row_state_init(stream, &registration, 2, defs, 3), 0);
    char name[] = "fixed";
    int16_t indicators[] = {2, 2};
    void* values[] = {name, &area};
    ASSERT_EQ(DB_stream_execute_update_state(stream, &registration, &in7.record, indicators, values, 0), 0);
  }
  ASSERT_EQ(db_commit(), 0);
  EXPECT_EQ(adds(), "2,b2,100,7;3,fixed,32,7;20,a20,20,3;20,a20,5,7");
  EXPECT_EQ(deletes(), "2,0,7;20,3,7;3,0,7");
}

TEST_F(VersionedUpdates, AnInvalidWhereClauseFailsAtPreparation) {
  DB_COLUMN_DEF defs[] = {column("AREA", SB_COLUMN_INTEGER)};
  char missing[] = "NO_SUCH_COLUMN = 1", syntax[] = "AREA = = 1";
  EXPECT_EQ(DB_stream_update_state_init(stream, &registration, 1, defs, missing), -38);
  EXPECT_EQ(DB_stream_update_state_init(stream, &registration, 1, defs, syntax), -42);
  EXPECT_EQ(stream->versioned, nullptr);
}

TEST_F(VersionedUpdates, OrderedAndSingleRowModes) {
  base_rows(1, 1);
  base_rows(3, 3);
  DB_COLUMN_DEF defs[] = {column("AREA", SB_COLUMN_INTEGER), column("ROW_ID", SB_COLUMN_INTEGER)};
  int32_t ids[] = {1, 2, 3};
  ASSERT_EQ(DB_stream_update_ordered_state_init(stream, &registration, ids, 3, 2, defs, &in7.record), 0);
  int32_t area = 50, key = 1;
  int16_t indicators[] = {2, 2};
  void* values[] = {&area, &key};
  EXPECT_EQ(DB_stream_execute_update_state(stream, &registration, &in7.record, indicators, values, 0), 0);
  key = 2;  // the next row is 3
  EXPECT_EQ(DB_stream_execute_update_state(stream, &registration, &in7.record, indicators, values, 0),
            DB_ORDERED_ROW_MISMATCH);
  ASSERT_EQ(db_rollback(), 0);
  // The rows run out: -1005, never an undefined status.
  DB_stream_close(stream, 1, 1);
  int32_t one[] = {1};
  ASSERT_EQ(DB_stream_update_ordered_state_init(stream, &registration, one, 1, 2, defs, &in7.record), 0);
  key = 1;
  EXPECT_EQ(DB_stream_execute_update_state(stream, &registration, &in7.record, indicators, values, 0), 0);
  EXPECT_EQ(DB_stream_execute_update_state(stream, &registration, &in7.record, indicators, values, 0),
            DB_NO_ROWS_UPDATED);
  ASSERT_EQ(db_commit(), 0);
  EXPECT_EQ(adds(), "1,b1,50,7");

  // One row per call by its key; a missing key is no silent success.
  DB_stream_close(stream, 1, 1);
  ASSERT_EQ(DB_stream_update_row_state_init(stream, &registration, 2, defs), 0);
  struct Call {
    int32_t key, area;
    int status;
  } calls[] = {{3, 60, 0}, {99, 61, DB_NO_ROWS_UPDATED}, {1, 62, 0}, {3, 63, 0}};
  for (const Call& call : calls) {
    key = call.key;
    area = call.area;
    EXPECT_EQ(DB_stream_execute_update_state(stream, &registration, &in7.record, indicators, values, 0), call.status)
        << call.key;
  }
  ASSERT_EQ(db_commit(), 0);
  EXPECT_EQ(adds(), "1,b1,62,7;3,b3,63,7");
  EXPECT_EQ(deletes(), "1,0,7;3,0,7");
}

TEST_F(VersionedUpdates, OrderedIdsBeyond150GoThroughATemporaryLogFile) {
  std::string admin = svrsys_test::env("GVB_ADMIN_USER");
  layer_test::start_admin_logfiles(instance, database);
  if (HasFatalFailure()) return;
  base_rows(1, 160);
  std::vector<int32_t> ids;
  for (int i = 1; i <= 151; ++i) ids.push_back(i);
  DB_COLUMN_DEF defs[] = {column("AREA", SB_COLUMN_INTEGER), column("ROW_ID", SB_COLUMN_INTEGER)};
  // The caller's earlier work in the same unit, not committed yet.
  ASSERT_EQ(db_execute_ddlsql("INSERT INTO gvb.parcels (row_id, name, area) VALUES (9999, 'earlier', 1)", 1,
                              DB_DDL_LEAVE_OPEN),
            0);
  ASSERT_EQ(DB_stream_update_ordered_state_init(stream, &registration, ids.data(), 151, 2, defs, &in7.record), 0);
  // The log file joined that unit: another connection sees neither it nor the earlier work.
  EXPECT_EQ(number("SELECT count(*) FROM " + admin + ".gvb_logfiles"), 0);
  EXPECT_EQ(number("SELECT count(*) FROM gvb.parcels WHERE row_id = 9999"), 0);
  int32_t area = 0, key = 0;
  int16_t indicators[] = {2, 2};
  void* values[] = {&area, &key};
  int failures = 0;
  for (int32_t id : ids) {
    key = id;
    area = 1000 + id;
    failures += DB_stream_execute_update_state(stream, &registration, &in7.record, indicators, values, 0) != 0;
  }
  EXPECT_EQ(failures, 0);
  ASSERT_EQ(db_commit(), 0);
  EXPECT_EQ(number("SELECT count(*) FROM gvb.a5 WHERE area = 1000 + row_id AND gvb_state_id = 7"), 151);
  EXPECT_EQ(number("SELECT count(*) FROM gvb.d5"), 151);
  EXPECT_EQ(number("SELECT count(*) FROM " + admin + ".gvb_logfiles"), 1);
  // The close deletes the temporary log file with its ids and commits that with the rest.
  DB_stream_close(stream, 1, 1);
  EXPECT_EQ(number("SELECT count(*) FROM " + admin + ".gvb_logfiles"), 0);
  EXPECT_EQ(number("SELECT count(*) FROM " + admin + ".gvb_logfile_data"), 0);
  EXPECT_EQ(DB_log_end(instance), 0);
}

// A versioned point layer GVB.ROADS (registration 9): base row 1 with a shape (feature 11), base
// row 2 without, row 3 added in state 7 with a shape (feature 13).
TEST_F(VersionedUpdates, ShapesOfALayerGetNewFeatureIdsAndJoinTheRunningExtent) {
  sql("CREATE TABLE gvb.roads (row_id INTEGER NOT NULL, name VARCHAR(20), shape db2gse.st_point, gv_row_id INTEGER);"
      "CREATE TABLE gvb.a9 (row_id INTEGER NOT NULL, name VARCHAR(20), shape db2gse.st_point, gv_row_id INTEGER, "
      "gvb_state_id INTEGER NOT NULL);"
      "CREATE TABLE gvb.d9 (gvb_deletes_row_id INTEGER NOT NULL, gvb_state_id INTEGER NOT NULL, "
      "deleted_at INTEGER NOT NULL)");
  add_layer(9, "GVB", "ROADS", "SHAPE", 2);
  layer_test::layer_tables() = {"GVB.ROADS"};
  auto point = [](int32_t x, int32_t y) {
    return "db2gse.pointfromgvb(" + query_test::hex(gsetest::build({"p", GM_POINT, {{x, y}}}, 1).with_trailer()) +
           ", NULL)";
  };
  sql("INSERT INTO gvb.roads VALUES (1, 'r1', " + point(1000, 1000) + ", 11), (2, 'r2', NULL, NULL);"
      "INSERT INTO gvb.a9 VALUES (3, 'r3', " + point(2000, 2000) + ", 13, 7)");
  REGISTRATION roads{};
  StateQuery query{7, "0,3,7", {"ROW_ID", "NAME"}};
  ASSERT_NO_FATAL_FAILURE(open_layer(9, "ROADS", roads, query));
  DB_COLUMN_DEF defs[] = {column("SHAPE", SB_COLUMN_SHAPE)};
  char where[] = "ROW_ID IN (1, 3)";
  ASSERT_EQ(DB_stream_update_state_init(stream, &roads, 1, defs, where), 0);
  // What the stream wrote before: the running extent keeps it.
  db_stream_merge_extent(stream, 10.0, 20.0, 30.0, 40.0);
  GmShape* shape = layer_test::client_shape({"p", GM_POINT, {{3000, 4000}}});
  int16_t indicators[] = {2};
  void* values[] = {shape};
  int status = DB_stream_execute_update_state(stream, &roads, &query.record, indicators, values, 0);
  GV_ENVELOPE extent = stream->extent;
  layer_test::free_client_shape(shape);
  ASSERT_EQ(status, 0);
  ASSERT_EQ(db_commit(), 0);
  // The base row's new version and the state's own row carry the new shape and new feature ids.
  EXPECT_EQ(rows("SELECT row_id || ',' || coalesce(gv_row_id::text, '-') || ',' || gvb_state_id FROM gvb.a9 "
                 "ORDER BY row_id"),
            "1,500,7;3,501,7");
  EXPECT_EQ(rows("SELECT gvb_deletes_row_id || ',' || gvb_state_id || ',' || deleted_at FROM gvb.d9"), "1,0,7");
  EXPECT_EQ(number("SELECT count(DISTINCT encode(db2gse.points(shape), 'hex')) FROM gvb.a9"), 1);
  EXPECT_EQ(sql("SELECT gv_row_id FROM gvb.roads WHERE row_id = 1"), "11");
  double x = std::stod(sql("SELECT db2gse.xmax(shape) FROM gvb.a9 WHERE row_id = 3"));
  double y = std::stod(sql("SELECT db2gse.ymax(shape) FROM gvb.a9 WHERE row_id = 3"));
  EXPECT_DOUBLE_EQ(extent.minx, std::min(10.0, x));
  EXPECT_DOUBLE_EQ(extent.miny, std::min(20.0, y));
  EXPECT_DOUBLE_EQ(extent.maxx, std::max(30.0, x));
  EXPECT_DOUBLE_EQ(extent.maxy, std::max(40.0, y));
}

// A versioned layer GVB.PLACES (registration 11) of every geometry with z, measures and
// annotation: an update of the name alone makes each base row a new version in state 7 whose
// shape is the base row's, annotation included (and no annotation where the base row has none).
TEST_F(VersionedUpdates, AnAttributeUpdateKeepsTheWholeShapeOfTheCopiedRow) {
  sql("CREATE TABLE gvb.places (row_id INTEGER NOT NULL, name VARCHAR(20), shape db2gse.st_geometry, "
      "gv_row_id INTEGER);"
      "CREATE TABLE gvb.a11 (row_id INTEGER NOT NULL, name VARCHAR(20), shape db2gse.st_geometry, "
      "gv_row_id INTEGER, gvb_state_id INTEGER NOT NULL);"
      "CREATE TABLE gvb.d11 (gvb_deletes_row_id INTEGER NOT NULL, gvb_state_id INTEGER NOT NULL, "
      "deleted_at INTEGER NOT NULL)");
  constexpr int32_t kEveryGeometry = 2 | 4 | 8 | 16 | 0x40000;
  add_layer(11, "GVB", "PLACES", "SHAPE",
            kEveryGeometry | DB_LAYER_HAS_Z | DB_LAYER_HAS_MEASURES | DB_LAYER_HAS_ANNOTATION);
  layer_test::layer_tables() = {"GVB.PLACES"};
  const std::vector<gsetest::ShapeSpec> kinds = gsetest::every_kind();
  // Row id and kind: annotated shapes with and without z and m, and one without annotation.
  const std::pair<int32_t, size_t> rows_of[] = {{1, 1}, {2, 5}, {3, 9}, {4, 0}};
  for (const auto& [row_id, kind] : rows_of) {
    const std::string anno = kinds[kind].anno.empty() ? "NULL" : "'" + kinds[kind].anno + "'";
    sql("INSERT INTO gvb.places VALUES (" + std::to_string(row_id) + ", 'p', db2gse.geometryfromgvb(" +
        query_test::hex(gsetest::build(kinds[kind], 1).with_trailer()) + ", " + anno + "), " +
        std::to_string(20 + row_id) + ")");
  }
  REGISTRATION places{};
  StateQuery query{7, "0,3,7", {"ROW_ID", "NAME"}};
  ASSERT_NO_FATAL_FAILURE(open_layer(11, "PLACES", places, query));
  DB_COLUMN_DEF defs[] = {column("NAME", SB_COLUMN_STRING, 20)};
  char where[] = "ROW_ID IN (1, 2, 3, 4)";
  ASSERT_EQ(DB_stream_update_state_init(stream, &places, 1, defs, where), 0);
  char name[] = "renamed";
  int16_t indicators[] = {2};
  void* values[] = {name};
  ASSERT_EQ(DB_stream_execute_update_state(stream, &places, &query.record, indicators, values, 0), 0)
      << stream->xerr.message;
  ASSERT_EQ(db_commit(), 0);
  auto shapes = [&](const std::string& table) {
    return rows("SELECT row_id || ',' || name || ',' || coalesce(db2gse.anno_text(shape), '-') || ',' || "
                "encode(db2gse.points(shape), 'hex') FROM gvb." + table + " ORDER BY row_id");
  };
  std::string expected = shapes("places");
  for (size_t at = expected.find(",p,"); at != std::string::npos; at = expected.find(",p,", at))
    expected.replace(at, 3, ",renamed,");
  EXPECT_EQ(shapes("a11"), expected);
  EXPECT_EQ(rows("SELECT row_id || ',' || coalesce(db2gse.anno_text(shape), '-') FROM gvb.a11 ORDER BY row_id"),
            "1,Main Street;2,lake;3,islands;4,-");
}

}  // namespace
