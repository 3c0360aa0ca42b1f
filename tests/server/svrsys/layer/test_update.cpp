// Plain updates on the private cluster: an update by where clause with a shape keeps the feature
// ids of rows that have a shape and numbers the shapeless ones through the positioned update, no
// match answers -1005, a second execution without a new where clause is refused, key updates with
// and without shapes (a NULL first shape does not stop later shapes), the UPDATE right is the one
// checked, and a row deleted by its key.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/gse/gse_shapes.h"
#include "server/svrsys/layer/client_shape.h"
#include "server/svrsys/layer/query_fixture.h"
#include "svrsys/db_hooks.h"
#include "svrsys/layer/layer_shape_value.h"
#include "svrsys/layer/layer_update.h"
#include "system/cfeature.h"
#include "system/gvb_status.h"

namespace {

int32_t g_next_feature_id = 1000;
int32_t next_feature_id(void*, int32_t, int32_t count) {
  int32_t id = g_next_feature_id;
  g_next_feature_id += count;
  return id;
}

int row_query_column(DB_INSTANCE*, const REGISTRATION* registration, char* column) {
  std::strcpy(column, (registration->object_flags & 4) ? "GV_ROW_ID" : registration->rowid_column);
  return 0;
}

using layer_test::column;

// GVB.CITIES: c0..c2 with shapes and feature ids 1..3, c3..c5 without either; pop 100 * i.
class Updates : public query_test::QueryTest {
 protected:
  std::vector<GmShape*> owned;
  REGISTRATION cities{}, parcels{};

  void SetUp() override {
    g_next_feature_id = 1000;
    config.fid_range_fn = next_feature_id;
    query_test::QueryTest::SetUp();
    if (HasFatalFailure()) return;
    sql("UPDATE gvb.cities SET pop = 100 * gv_row_id - 100;"
        "INSERT INTO gvb.cities VALUES ('c3', 300, NULL, NULL), ('c4', 400, NULL, NULL), ('c5', 500, NULL, NULL);"
        "GRANT SELECT ON gvb.layers TO PUBLIC;"
        "CREATE TABLE gvb.parcels (row_id INTEGER NOT NULL, name VARCHAR(20), area INTEGER);"
        "INSERT INTO gvb.parcels SELECT i, 'p' || i, i FROM generate_series(1, 5) i");
    layer_test::registered_tables().insert("GVB.PARCELS");
    for (REGISTRATION* r : {&cities, &parcels}) {
      std::snprintf(r->database_name, sizeof r->database_name, "%s", dbname.c_str());
      std::strcpy(r->owner, "GVB");
    }
    cities.registration_id = 1;
    std::strcpy(cities.table_name, "CITIES");
    cities.object_flags = 4;
    parcels.registration_id = 2;
    std::strcpy(parcels.table_name, "PARCELS");
    std::strcpy(parcels.rowid_column, "ROW_ID");
    parcels.object_flags = 1;
    DB_CATALOG_HOOKS hooks{};
    hooks.registered_table_get_row_query_column = row_query_column;
    db_set_catalog_hooks(&hooks);
  }
  void TearDown() override {
    db_set_catalog_hooks(nullptr);
    for (GmShape* s : owned) layer_test::free_client_shape(s);
    db_rollback();
    query_test::QueryTest::TearDown();
  }
  GmShape* point(int32_t x, int32_t y) {
    owned.push_back(layer_test::client_shape({"p", GM_POINT, {{x, y}}}));
    return owned.back();
  }
  // Prepares an update of POP and SHAPE by the where clause.
  int prepare(const char* where) {
    char pop[] = "POP", shape[] = "SHAPE";
    char* names[] = {pop, shape};
    int status = DB_stream_init_update_table(stream, "GVB.CITIES", 2, names, where ? strdup(where) : nullptr);
    if (status != 0) return status;
    return DB_stream_init_update_buffer(stream, 2, defs);
  }
  DB_COLUMN_DEF defs[2] = {column("POP", SB_COLUMN_INTEGER), column("SHAPE", SB_COLUMN_SHAPE)};
  std::string cities_rows() {
    return rows("SELECT name || ':' || coalesce(gv_row_id::text, '-') || ':' || pop || ':' || "
                "(shape IS NOT NULL)::text FROM gvb.cities ORDER BY name");
  }
  std::string rows(const std::string& text) {
    return sql("SELECT coalesce(string_agg(r, ';'), '') FROM (" + text + ") q(r)");
  }
};

TEST_F(Updates, ByWhereWithAShapeKeepsFeatureIdsAndNumbersShapelessRows) {
  ASSERT_EQ(prepare("WHERE pop >= 100"), 0);
  int32_t pop = 7;
  void* values[] = {&pop, point(5000, 6000)};
  int16_t flags[] = {0, 0};
  ASSERT_EQ(DB_stream_execute_update_table(stream, flags, values, 0), 0);
  ASSERT_EQ(db_commit(), 0);
  // c1 and c2 keep their ids; c3..c5 got 1000, 1001, 1002 through the cursor.
  EXPECT_EQ(cities_rows(), "c0:1:0:true;c1:2:7:true;c2:3:7:true;c3:1000:7:true;c4:1001:7:true;c5:1002:7:true");
  EXPECT_EQ(number("SELECT count(DISTINCT encode(db2gse.points(shape), 'hex')) FROM gvb.cities WHERE pop = 7"), 1);
  // The running extent holds the new shape.
  double x = std::stod(sql("SELECT db2gse.xmin(shape) FROM gvb.cities WHERE name = 'c1'"));
  double y = std::stod(sql("SELECT db2gse.ymin(shape) FROM gvb.cities WHERE name = 'c1'"));
  EXPECT_DOUBLE_EQ(stream->extent.minx, x);
  EXPECT_DOUBLE_EQ(stream->extent.maxy, y);

  // The where clause served its execution: another one is refused and changes nothing.
  pop = 8;
  EXPECT_EQ(DB_stream_execute_update_table(stream, flags, values, 0), DB_STREAM_OPERATION_INVALID);
  ASSERT_EQ(db_commit(), 0);
  EXPECT_EQ(number("SELECT count(*) FROM gvb.cities WHERE pop = 8"), 0);

  // No match: -1005, the extent unchanged.
  GV_ENVELOPE before = stream->extent;
  ASSERT_EQ(prepare("pop > 99999"), 0);
  EXPECT_EQ(DB_stream_execute_update_table(stream, flags, values, 0), DB_NO_ROWS_UPDATED);
  EXPECT_EQ(stream->extent.minx, before.minx);
  EXPECT_EQ(stream->extent.maxx, before.maxx);
}

TEST_F(Updates, ByWhereWithoutAShapeOrWithANullShape) {
  // Only shapeless rows match: the first step finds none, the second numbers them: 0.
  ASSERT_EQ(prepare("name IN ('c3', 'c4')"), 0);
  int32_t pop = 9;
  void* values[] = {&pop, point(1000, 1000)};
  int16_t flags[] = {0, 0};
  ASSERT_EQ(DB_stream_execute_update_table(stream, flags, values, 0), 0);
  // A NULL shape: one plain UPDATE sets the shape NULL and leaves GV_ROW_ID alone.
  ASSERT_EQ(prepare("name IN ('c0', 'c3')"), 0);
  int16_t null_shape[] = {0, 1};
  pop = 11;
  ASSERT_EQ(DB_stream_execute_update_table(stream, null_shape, values, 0), 0);
  // No where clause: every row (with the plain update).
  ASSERT_EQ(prepare("   "), 0);
  pop = 12;
  int16_t pop_only_flags[] = {0, 1};
  ASSERT_EQ(DB_stream_execute_update_table(stream, pop_only_flags, values, 0), 0);
  ASSERT_EQ(db_commit(), 0);
  EXPECT_EQ(cities_rows(),
            "c0:1:12:false;c1:2:12:false;c2:3:12:false;c3:1000:12:false;c4:1001:12:false;c5:-:12:false");
}

TEST_F(Updates, TheUpdateRightIsChecked) {
  other_table("readable", "SELECT, INSERT");
  other_table("writable", "SELECT, UPDATE");
  add_layer(5, "OTH", "READABLE");
  add_layer(6, "OTH", "WRITABLE");
  layer_test::layer_tables() = {"OTH.READABLE", "OTH.WRITABLE"};
  char shape[] = "SHAPE";
  char* names[] = {shape};
  EXPECT_EQ(DB_stream_init_update_table(stream, "OTH.READABLE", 1, names, nullptr), DB_NO_PERMISSIONS);
  EXPECT_EQ(DB_stream_init_update_table(stream, "OTH.WRITABLE", 1, names, strdup("shape = 1")), 0);
}

TEST_F(Updates, KeyUpdatesWithAndWithoutShapes) {
  // A table without a layer, keyed by its row-id column.
  char name[] = "NAME", area[] = "AREA", key[] = "ROW_ID";
  char* names[] = {name, area, key};
  DB_COLUMN_DEF parcel_defs[] = {column("NAME", SB_COLUMN_STRING, 20), column("AREA", SB_COLUMN_INTEGER),
                                 column("ROW_ID", SB_COLUMN_INTEGER)};
  ASSERT_EQ(DB_stream_init_set_row(stream, &parcels, -1, 3, names, nullptr), 0);
  ASSERT_EQ(DB_stream_init_update_buffer(stream, 3, parcel_defs), 0);
  char text[] = "renamed";
  int32_t size = 77, id = 2;
  void* values[] = {text, &size, &id};
  int16_t flags[] = {0, 0, 0};
  EXPECT_EQ(DB_stream_execute_update_row(stream, flags, values, 1, "ROW_ID", 0), 0);
  id = 4;
  int16_t null_area[] = {0, 1, 0};
  EXPECT_EQ(DB_stream_execute_update_row(stream, null_area, values, 1, "ROW_ID", 0), 0);
  id = 99;
  EXPECT_EQ(DB_stream_execute_update_row(stream, flags, values, 1, "ROW_ID", 0), DB_NO_ROWS_UPDATED);
  ASSERT_EQ(db_commit(), 0);
  EXPECT_EQ(rows("SELECT row_id || ':' || name || ':' || coalesce(area::text, '-') FROM gvb.parcels ORDER BY 1"),
            "1:p1:1;2:renamed:77;3:p3:3;4:renamed:-;5:p5:5");

  // A layer table keyed by feature id: the first row's shape is NULL, the next ones' are not;
  // every row writes its shape.
  auto xmin = [&](const char* city) {
    return sql(std::string("SELECT db2gse.xmin(shape) FROM gvb.cities WHERE name = '") + city + "'");
  };
  const std::string fixture_c1 = xmin("c1"), fixture_c2 = xmin("c2");
  DB_stream_close(stream, 1, 1);
  char pop[] = "POP", shape_name[] = "SHAPE", fid[] = "GV_ROW_ID";
  char* city_names[] = {pop, shape_name, fid};
  DB_COLUMN_DEF city_defs[] = {column("POP", SB_COLUMN_INTEGER), column("SHAPE", SB_COLUMN_SHAPE),
                               column("GV_ROW_ID", SB_COLUMN_INTEGER)};
  ASSERT_EQ(DB_stream_init_set_row(stream, &cities, -1, 3, city_names, nullptr), 0);
  ASSERT_EQ(DB_stream_init_update_buffer(stream, 3, city_defs), 0);
  int32_t p = 55, feature = 1;
  void* city_values[] = {&p, point(7000, 8000), &feature};
  int16_t null_shape[] = {0, 1, 0}, with_shape[] = {0, 0, 0};
  EXPECT_EQ(DB_stream_execute_update_row(stream, null_shape, city_values, 0, "GV_ROW_ID", 0), 0);
  feature = 2;
  EXPECT_EQ(DB_stream_execute_update_row(stream, with_shape, city_values, 0, "GV_ROW_ID", 0), 0);
  feature = 3;
  p = 56;
  city_values[1] = point(7100, 8100);
  EXPECT_EQ(DB_stream_execute_update_row(stream, with_shape, city_values, 0, "GV_ROW_ID", 0), 0);
  ASSERT_EQ(db_commit(), 0);
  EXPECT_EQ(cities_rows(),
            "c0:1:55:false;c1:2:55:true;c2:3:56:true;c3:-:300:false;c4:-:400:false;c5:-:500:false");
  // Each row holds the shape written for it: not its fixture shape, and not the other's.
  const std::string c1 = xmin("c1"), c2 = xmin("c2");
  EXPECT_NE(c1, fixture_c1);
  EXPECT_NE(c2, fixture_c2);
  EXPECT_NE(c1, c2);
  DB_stream_close(stream, 1, 1);  // the stream keeps the definitions by pointer
}

TEST_F(Updates, DeleteRowByKey) {
  EXPECT_EQ(DB_stream_delete_row(stream, &parcels, 3), 0);
  EXPECT_EQ(DB_stream_delete_row(stream, &parcels, 3), DB_ROW_NOT_FOUND);
  EXPECT_EQ(DB_stream_delete_row(stream, &cities, 2), 0);
  ASSERT_EQ(db_commit(), 0);
  EXPECT_EQ(rows("SELECT row_id::text FROM gvb.parcels ORDER BY 1"), "1;2;4;5");
  EXPECT_EQ(number("SELECT count(*) FROM gvb.cities"), 5);
}

}  // namespace
