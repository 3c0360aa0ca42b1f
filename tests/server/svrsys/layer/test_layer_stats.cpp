// Layer statistics, the largest feature id and the verification of a table that becomes a
// layer, on the private cluster with shapes written through the Spatial Extender's constructor.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/gse/gse_shapes.h"
#include "server/svrsys/layer/layer_fixture.h"
#include "server/svrsys/layer/query_fixture.h"
#include "svrsys/db_core.h"
#include "svrsys/db_dbms.h"
#include "svrsys/layer/layer_info.h"
#include "svrsys/layer/layer_stats.h"
#include "svrsys/layer/layer_table.h"

namespace {

using gsetest::kSeparator;

// Writes two lower-case digits for each byte. The loop variable is unsigned because a negative
// char would be widened with leading f digits: byte ff would print as ffffffff and be cut to the
// wrong length.
std::string hex(const std::string& bytes) {
  std::string out;
  char two[3];
  for (unsigned char c : bytes) {
    std::snprintf(two, sizeof two, "%02x", c);
    out += two;
  }
  return out;
}

class LayerStats : public layer_test::LayerTest {
 protected:
  // A shape value of srid 1 written by the generic constructor.
  static std::string shape(const gsetest::ShapeSpec& spec) {
    // The shape's bytes, trailer included, travel as hex text inside the statement, and decode
    // turns them back into binary for the constructor.
    return "db2gse.geometryfromgvb(decode('" + hex(gsetest::build(spec, 1).with_trailer()) + "', 'hex'), NULL)";
  }
  void insert(const std::string& table, int id, const gsetest::ShapeSpec& spec) {
    // Naming the columns makes the insert independent of their order in the table.
    sql("INSERT INTO " + table + " (gv_row_id, shape) VALUES (" + std::to_string(id) + ", " + shape(spec) + ")");
  }
  // Fills in only the table and the column. The owner, if wanted, is part of the table name, as in
  // gvb.fine, and the remaining fields stay zero for the verification to work on.
  LAYER record(const std::string& table, const std::string& column = "SHAPE") {
    LAYER l{};
    std::snprintf(l.table_name, sizeof l.table_name, "%s", table.c_str());
    std::snprintf(l.spatial_column, sizeof l.spatial_column, "%s", column.c_str());
    return l;
  }
};

TEST_F(LayerStats, CountsPerEntityCodeExtentPointsAreasAndLengths) {
  sql("CREATE TABLE gvb.parcels (gv_row_id INTEGER, shape db2gse.st_geometry)");
  const gsetest::ShapeSpec point{"p", GM_POINT, {{-50, 20}}};
  const gsetest::ShapeSpec line{"l", GM_LINE, {{-40, 0}, {-10, 40}}};  // length 50
  // A closed 10 by 10 square: five points, area 100, perimeter 40.
  const gsetest::ShapeSpec area{"a", GM_AREA, {{-30, -5}, {-20, -5}, {-20, 5}, {-30, 5}, {-30, -5}}};
  // Two closed squares of side 2 and 1: area 4 + 1 = 5 and perimeter 8 + 4 = 12. Their ten points
  // and the separator between the parts give the point count of 11.
  const gsetest::ShapeSpec multiarea{
      "m", GM_MULTIPART | GM_AREA,
      {{-9, 0}, {-7, 0}, {-7, 2}, {-9, 2}, {-9, 0}, kSeparator, {-5, 0}, {-4, 0}, {-4, 1}, {-5, 1}, {-5, 0}}};
  // The ids go in as 4, 9, 5, 7, so the smallest and largest id cannot be taken from the first and
  // last row.
  insert("gvb.parcels", 4, point);
  insert("gvb.parcels", 9, line);
  insert("gvb.parcels", 5, area);
  insert("gvb.parcels", 7, multiarea);
  // A shape set to NULL has its row id cleared by the cascade trigger: not counted.
  sql("INSERT INTO gvb.parcels VALUES (NULL, NULL)");
  add_layer(1, "GVB", "PARCELS", "SHAPE", 2 | 8 | 16);

  LAYER_STATS s{};
  ASSERT_EQ(DB_layer_get_stats(instance, 1, &s), 0);
  EXPECT_EQ(s.layer_id, 1);
  EXPECT_EQ(s.total_features, 4);
  EXPECT_EQ(s.points, 1);
  EXPECT_EQ(s.lines, 1);
  EXPECT_EQ(s.areas, 1);
  EXPECT_EQ(s.multiareas, 1);
  EXPECT_EQ(s.nil_shapes + s.multipoints + s.multilines + s.simple_lines + s.multi_simple_lines, 0);
  EXPECT_EQ(s.min_feature_id, 4);
  EXPECT_EQ(s.max_feature_id, 9);
  EXPECT_EQ(s.min_points, 1);
  EXPECT_EQ(s.max_points, 11);
  const gsetest::Built a = gsetest::build(area, 1), m = gsetest::build(multiarea, 1), l = gsetest::build(line, 1);
  EXPECT_DOUBLE_EQ(s.extent.minx, gsetest::build(point, 1).extent.minx);
  // The largest x is -4, from the multipart area. A maximum that started from 0 would miss it.
  EXPECT_DOUBLE_EQ(s.extent.maxx, m.extent.maxx);
  EXPECT_LT(s.extent.maxx, 0) << "a layer lying at negative x keeps a negative maxx";
  EXPECT_DOUBLE_EQ(s.extent.maxy, l.extent.maxy);
  // The point and the line have area 0 but do not count for the minimum, which is the multipart
  // area's 5. The minimum length likewise passes over the point and is 12.
  EXPECT_DOUBLE_EQ(s.min_area, m.area);
  EXPECT_DOUBLE_EQ(s.max_area, a.area);
  EXPECT_DOUBLE_EQ(s.min_length, m.length);
  EXPECT_DOUBLE_EQ(s.max_length, l.length);
  // The point counts add up to 19, which over four features gives 4.75.
  EXPECT_DOUBLE_EQ(s.avg_points, (1 + 2 + 5 + 11) / 4.0);
  EXPECT_DOUBLE_EQ(s.avg_area, (a.area + m.area) / 4) << "divided by every feature";
  // The lengths 50 + 40 + 12 = 102 are divided by all four features, the point without length
  // included, which gives 25.5.
  EXPECT_DOUBLE_EQ(s.avg_length, (l.length + a.length + m.length) / 4);

  // The rows of a query: its where clause.
  char table[] = "gvb.parcels";
  char* tables[] = {table};
  // The clause brings its own WHERE here, while the aliased query below leaves the word out. Both
  // forms have to work. Of the ids 4, 5, 7 and 9 the condition keeps 7 and 9.
  GV_SQL_CONSTRUCT query{1, tables, const_cast<char*>("WHERE gv_row_id > 6")};
  DB_STATE_QUERY none{};
  ASSERT_EQ(DB_layer_get_stats_by_logfile(instance, 1, &query, &none, nullptr, &s), 0);
  EXPECT_EQ(s.total_features, 2);
  EXPECT_EQ(s.min_feature_id, 7);

  // The layer's table under an alias keeps it for the where clause.
  char aliased[] = "gvb.parcels p";
  tables[0] = aliased;
  query.where_clause = const_cast<char*>("p.gv_row_id > 6");
  ASSERT_EQ(DB_layer_get_stats_by_logfile(instance, 1, &query, &none, nullptr, &s), 0);
  EXPECT_EQ(s.total_features, 2);

  // The rows of a log file (each listed id once), joined on the layer's table.
  sql("CREATE TABLE gvb.gvb_logfile_data (logfile_data_id INTEGER, gvb_row_id INTEGER);"
      "INSERT INTO gvb.gvb_logfile_data VALUES (2, 5), (2, 9), (2, 9), (2, 4), (3, 7)");
  LOGFILE logfile{};
  std::snprintf(logfile.logfile_name, sizeof logfile.logfile_name, "GVB.L1");
  logfile.logfile_data_id = 2;
  logfile.flags = 4;
  // The aliased query's condition still applies: list 2 names 5, 9 and 4, and only 9, the line, is
  // above 6.
  ASSERT_EQ(DB_layer_get_stats_by_logfile(instance, 1, &query, &none, &logfile, &s), 0);
  EXPECT_EQ(s.total_features, 1);
  EXPECT_EQ(s.lines, 1);
  // With no tables and no condition only the log file limits the rows. List 2 holds 9 twice, but
  // it counts once, so ids 4, 5 and 9 give three features, and row 7 of list 3 stays out.
  GV_SQL_CONSTRUCT whole{0, nullptr, nullptr};
  ASSERT_EQ(DB_layer_get_stats_by_logfile(instance, 1, &whole, &none, &logfile, &s), 0);
  EXPECT_EQ(s.total_features, 3);
  EXPECT_EQ(s.min_feature_id, 4);

  // Starting from -1 shows that the call really wrote its result.
  int32_t max_fid = -1;
  ASSERT_EQ(DB_layer_get_max_fid(instance, 1, &max_fid), 0);
  EXPECT_EQ(max_fid, 9);
}

// As of a state the layer's own table counts what the state sees, through a log file or not:
// row 5 deleted and row 9 replaced by a line in state 1.
TEST_F(LayerStats, AsOfAStateTheStatisticsCountWhatTheStateSees) {
  sql("CREATE TABLE gvb.parcels (name VARCHAR(20), shape db2gse.st_geometry, gv_row_id INTEGER);"
      "CREATE TABLE gvb.a7 (name VARCHAR(20), shape db2gse.st_geometry, gv_row_id INTEGER, gvb_state_id INTEGER);"
      "CREATE TABLE gvb.d7 (gvb_deletes_row_id INTEGER, gvb_state_id INTEGER, deleted_at INTEGER);"
      "CREATE TABLE gvb.gvb_logfile_data (logfile_data_id INTEGER, gvb_row_id INTEGER);"
      "INSERT INTO gvb.gvb_logfile_data VALUES (2, 4), (2, 5), (2, 9)");
  const gsetest::ShapeSpec point{"p", GM_POINT, {{10, 20}}};
  const gsetest::ShapeSpec line{"l", GM_LINE, {{0, 0}, {30, 40}}};
  // All three base rows are points, so a line in the result can come only from the row added in
  // the state.
  for (int id : {4, 5, 9})
    sql("INSERT INTO gvb.parcels VALUES ('b" + std::to_string(id) + "', " + shape(point) + ", " + std::to_string(id) + ")");
  sql("INSERT INTO gvb.d7 VALUES (5, 0, 1), (9, 0, 1);"
      "INSERT INTO gvb.a7 VALUES ('a9', " + shape(line) + ", 9, 1)");
  add_layer(1, "GVB", "PARCELS", "SHAPE", 2 | 8);
  query_test::StateOneQuery state("GVB.PARCELS");
  char table[] = "GVB.PARCELS";
  char* tables[] = {table};
  GV_SQL_CONSTRUCT query{1, tables, nullptr};
  LOGFILE logfile{};
  std::snprintf(logfile.logfile_name, sizeof logfile.logfile_name, "GVB.L1");
  logfile.logfile_data_id = 2;
  logfile.flags = 4;
  // Both ways must give the same figures. The log file lists 5 as well, but the state no longer
  // sees that row, so being listed does not bring it back.
  for (const LOGFILE* log : {static_cast<const LOGFILE*>(nullptr), static_cast<const LOGFILE*>(&logfile)}) {
    SCOPED_TRACE(log ? "through the log file" : "the whole layer");
    LAYER_STATS s{};
    ASSERT_EQ(DB_layer_get_stats_by_logfile(instance, 1, &query, &state.record, log, &s), 0)
        << db_instance_xerr()->message;
    EXPECT_EQ(s.total_features, 2);
    EXPECT_EQ(s.points, 1);
    EXPECT_EQ(s.lines, 1);
    EXPECT_EQ(s.min_feature_id, 4);
    EXPECT_EQ(s.max_feature_id, 9);
    EXPECT_DOUBLE_EQ(s.max_length, gsetest::build(line, 1).length);
  }
}

TEST_F(LayerStats, AnEmptyLayerIsAllZeroAndItsLargestIdIsZero) {
  sql("CREATE TABLE gvb.empty (gv_row_id INTEGER, shape db2gse.st_geometry)");
  add_layer(2, "GVB", "EMPTY");
  LAYER_STATS s{};
  // A value left over from before the call must not survive in a result without rows.
  s.points = 77;
  ASSERT_EQ(DB_layer_get_stats(instance, 2, &s), 0);
  LAYER_STATS expected{};
  expected.layer_id = 2;
  // Comparing the whole structure covers the extent, the minimums and the averages too: with no
  // features there must be no leftover start value and no division by zero.
  EXPECT_EQ(std::memcmp(&s, &expected, sizeof s), 0);
  int32_t max_fid = -1;
  ASSERT_EQ(DB_layer_get_max_fid(instance, 2, &max_fid), 0);
  EXPECT_EQ(max_fid, 0);
  // A layer that does not exist is an error, unlike an existing layer without rows, whose largest
  // id is 0.
  EXPECT_EQ(DB_layer_get_max_fid(instance, 99, &max_fid), DB_LAYER_MISSING);
}

TEST_F(LayerStats, StatementWritesWhereOnlyBeforeAConditionAndJoinsTheLayerTable) {
  sql("CREATE TABLE gvb.parcels (gv_row_id INTEGER, shape db2gse.st_geometry)");
  add_layer(1, "GVB", "PARCELS");
  LAYER* layer = nullptr;
  ASSERT_EQ(DB_layer_get_info(instance, nullptr, 1, &layer), 0);
  const std::string head =
      "SELECT gv_row_id, DB2GSE.GvbEntity(SHAPE),SHAPE..NumPoints,         SHAPE..Xmin,SHAPE..Ymin,SHAPE..Xmax,"
      "SHAPE..Ymax,         SHAPE..Area,SHAPE..Length FROM ";
  char owners[] = "gvb.owners o";
  char* tables[] = {owners};
  GV_SQL_CONSTRUCT other{1, tables, nullptr};
  DB_STATE_QUERY none{};
  char* text = nullptr;
  ASSERT_EQ(db_layer_stats_text(instance, layer, &other, &none, nullptr, &text), 0);
  // The layer's table is not in the caller's list, so it is added after the listed tables. Without
  // a condition the text ends there, with no where.
  EXPECT_EQ(std::string(text), head + "gvb.owners o, GVB.PARCELS");
  std::free(text);

  LOGFILE logfile{};
  std::snprintf(logfile.logfile_name, sizeof logfile.logfile_name, "GVB.L1");
  logfile.logfile_data_id = 12;
  logfile.flags = 4;
  ASSERT_EQ(db_layer_stats_text(instance, layer, &other, &none, &logfile, &text), 0);
  // The log file's rows come first in the from list as LF_, and joining them on the row id
  // supplies the condition that calls for the where.
  EXPECT_NE(std::string(text).find(") LF_, gvb.owners o, GVB.PARCELS where  LF_.gvb_row_id = GVB.PARCELS.GV_ROW_ID "),
            std::string::npos)
      << text;
  std::free(text);

  // A list entry may be a table name with an alias, but a semicolon and further words make the
  // whole statement be refused.
  char bad[] = "gvb.owners; DROP TABLE gvb.parcels";
  tables[0] = bad;
  EXPECT_EQ(db_layer_stats_text(instance, layer, &other, &none, nullptr, &text), DB_NOT_AN_IDENTIFIER);
}

TEST_F(LayerStats, VerificationRefusals) {
  sql("CREATE TABLE gvb.notnull (shape db2gse.st_polygon NOT NULL);"
      "CREATE TABLE gvb.chars (shape VARCHAR(10));"
      "CREATE TABLE gvb.textid (shape db2gse.st_polygon, gv_row_id VARCHAR(5));"
      "CREATE TABLE gvb.strictid (shape db2gse.st_polygon, gv_row_id INTEGER NOT NULL);"
      "CREATE TABLE gvb.fine (shape db2gse.st_polygon, gv_row_id INTEGER);"
      "CREATE TABLE gvb.noid (name VARCHAR(5), shape db2gse.st_polygon);"
      "CREATE TABLE gvb.onlyint (shape INTEGER); INSERT INTO gvb.onlyint VALUES (3)");
  other_table("theirs");
  struct Case {
    const char* table;
    const char* column;
    int status;
  } cases[] = {
      {"oth.theirs", "SHAPE", DB_LAYER_NOT_TABLE_OWNER},
      {"gvb.fine", "fine", DB_LAYER_INVALID_SPATIAL_COLUMN},
      {"notnull", "shape", DB_TABLE_COLUMN_NOT_NULL},
      {"chars", "shape", DB_TABLE_WRONG_COLUMN_TYPE},
      {"textid", "shape", DB_TABLE_WRONG_COLUMN_TYPE},
      {"strictid", "shape", DB_TABLE_COLUMN_NOT_NULL},
      {"missing", "shape", DB_TABLE_NOEXIST},
      {"gvb.fine", "shape", 0},
      {"noid", "shape", 0},
      // Re-creating the table would lose its rows.
      {"onlyint", "shape", DB_TABLE_WRONG_COLUMN_TYPE},
  };
  // Each case gets a new record because a successful verification writes to it. Names without an
  // owner, such as notnull, are looked up under the connected user, GVB.
  for (const Case& c : cases) {
    LAYER l = record(c.table, c.column);
    EXPECT_EQ(DB_layer_verify_table(instance, &l), c.status) << c.table;
  }
  // The refusal must come before anything is changed: the single row inserted above has to be
  // there still.
  EXPECT_EQ(sql("SELECT count(*) FROM gvb.onlyint"), "1");
  LAYER l = record("gvb.fine");
  ASSERT_EQ(DB_layer_verify_table(instance, &l), 0);
  // The qualified name gvb.fine is taken apart: the table name comes back in upper case without
  // its owner, and the database name is filled in.
  EXPECT_STREQ(l.table_name, "FINE");
  EXPECT_STREQ(l.database_name, dbname.c_str());
}

// The verification adds a missing spatial column through the business-table alteration.
TEST_F(LayerStats, AMissingSpatialColumnIsAdded) {
  // The table has neither a spatial nor a row-id column, so success depends on the verification
  // altering it.
  sql("CREATE TABLE gvb.bare (name VARCHAR(5))");
  LAYER l = record("gvb.bare");
  l.layer_config = 8;
  EXPECT_EQ(DB_layer_verify_table(instance, &l), 0);
  EXPECT_EQ(sql("SELECT count(*) FROM information_schema.columns WHERE table_schema = 'gvb' AND table_name = 'bare' "
                "AND column_name = 'shape'"),
            "1");
}

TEST_F(LayerStats, VerifyTakesExtentAndReferenceFromTheData) {
  sql("CREATE TABLE gvb.roads (gv_row_id INTEGER, shape db2gse.st_geometry);"
      "CREATE TABLE gvb.nothing (gv_row_id INTEGER, shape db2gse.st_geometry);"
      "UPDATE db2gse.gse_coord_ref SET srtext = 'PROJCS[\"x\"]' WHERE scid = 1");
  // The line covers x from -40 to -10 and y from 0 to 40, and the point lies at (5, -7). Together
  // they give the extent -40, -7, 5, 40 checked below.
  insert("gvb.roads", 1, {"l", GM_LINE, {{-40, 0}, {-10, 40}}});
  insert("gvb.roads", 2, {"p", GM_POINT, {{5, -7}}});
  add_layer(1, "GVB", "ROADS");
  add_layer(2, "GVB", "NOTHING");
  LAYER* cached = nullptr;
  ASSERT_EQ(DB_layer_get_info(instance, nullptr, 1, &cached), 0);
  // This copies the structure but not the coordinate reference: l.coordref points to the cached
  // entry's object, so the test must not free it.
  LAYER l = *cached;
  ASSERT_EQ(DB_layer_verify(instance, &l), 0);
  EXPECT_TRUE(l.layer_config & DB_LAYER_SPATIAL_STORAGE);
  EXPECT_DOUBLE_EQ(l.extent.minx, -40);
  EXPECT_DOUBLE_EQ(l.extent.miny, -7);
  EXPECT_DOUBLE_EQ(l.extent.maxx, 5);
  EXPECT_DOUBLE_EQ(l.extent.maxy, 40);
  EXPECT_EQ(l.coordref->falsex, -100);
  EXPECT_EQ(l.coordref->falsey, -200);
  EXPECT_EQ(l.coordref->xyunits, 1000);
  EXPECT_EQ(l.coordref->moffset, -5);
  EXPECT_EQ(l.coordref->munits, 10);
  EXPECT_STREQ(l.coordref->srtext, "PROJCS[\"x\"]");

  ASSERT_EQ(DB_layer_get_info(instance, nullptr, 2, &cached), 0);
  LAYER empty = *cached;
  // With no shape to measure, the extent and the reference must stay as the layer row gave them.
  // The values are kept here for comparison after the call.
  const GV_ENVELOPE before = empty.extent;
  const double falsex = empty.coordref->falsex;
  ASSERT_EQ(DB_layer_verify(instance, &empty), 0);
  EXPECT_EQ(std::memcmp(&empty.extent, &before, sizeof before), 0);
  EXPECT_EQ(empty.coordref->falsex, falsex);

  // The copy comes from a record that has just passed, so the negative grid size is the only
  // reason left for a refusal.
  LAYER bad_grid = empty;
  bad_grid.grid_size1 = -1;
  EXPECT_NE(DB_layer_verify(instance, &bad_grid), 0);
}

}  // namespace
