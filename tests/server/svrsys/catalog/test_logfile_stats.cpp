// Statistics restricted to a log file made through the log-file module, on the private cluster:
// layer statistics and column statistics of a layer's table read plainly and, once the table is
// multiversioned, as of a state through its derived table (the listed rows counted once, no
// cross product with the plain table); and column statistics of a plain multiversioned table
// through a table log file of 151 ids.
#include <cstdio>
#include <string>
#include <vector>

#include "platform/gse/gse_shapes.h"
#include "server/svrsys/catalog/mv_fixture.h"
#include "svrsys/catalog/catalog_fold.h"
#include "svrsys/catalog/catalog_multiversion.h"
#include "svrsys/layer/layer_column_stats.h"
#include "svrsys/layer/layer_stats.h"
#include "system/gvb_status.h"

namespace {

std::string point(int x, int y) {
  const gsetest::ShapeSpec spec{"p", GM_POINT, {{x, y}}};
  const std::string bytes = gsetest::build(spec, 1).with_trailer();
  std::string hex;
  char two[3];
  for (unsigned char c : bytes) {
    std::snprintf(two, sizeof two, "%02x", c);
    hex += two;
  }
  return "db2gse.pointfromgvb(decode('" + hex + "', 'hex'), NULL)";
}

class LogFileStats : public mv_test::MvTest {
 protected:
  std::string wells;
  std::string table_name;
  char* tables[1] = {};
  GV_SQL_CONSTRUCT construct{};
  // The entry of the wells table in a state query as of state 1.
  std::string names[3] = {"GVB_STATE_ID", "OBJECTID", "DEPTH"};
  char* columns[3] = {};
  DB_STATE_QUERY_TABLE entry{};
  DB_STATE_QUERY as_of_1{};
  std::string lineage = "0,1";

  void SetUp() override {
    MvTest::SetUp();
    if (HasFatalFailure()) return;
    wells = schema + ".wells";
    user_sql("CREATE TABLE " + wells + " (objectid INTEGER NOT NULL, depth INTEGER, shape db2gse.st_point, gv_row_id "
             "INTEGER)");
    for (int i = 1; i <= 6; ++i)
      user_sql("INSERT INTO " + wells + " VALUES (" + std::to_string(i) + ", " + std::to_string(10 * i) + ", " +
               point(i, i) + ", " + std::to_string(100 + i) + ")");
    add_layer(31, "WELLS", 2);
    table_name = owner + ".WELLS";
    tables[0] = table_name.data();
    construct = GV_SQL_CONSTRUCT{1, tables, nullptr};
    for (int i = 0; i < 3; ++i) columns[i] = names[i].data();
    std::snprintf(entry.table_name, sizeof entry.table_name, "%s", table_name.c_str());
    entry.registration_id = 32;
    std::snprintf(entry.rowid_column, sizeof entry.rowid_column, "OBJECTID");
    entry.column_names = columns;
    entry.column_count = 3;
    as_of_1.kind = DB_STATE_QUERY_AS_OF;
    as_of_1.source_state_id = 1;
    as_of_1.source_lineage = lineage.data();
    as_of_1.tables = &entry;
    as_of_1.table_count = 1;
  }

  // A persistent log file of the layer (flags: 4 a layer's, 2 read through the state).
  LOGFILE layer_log(const std::string& name, const std::vector<int>& feature_ids, const REGISTRATION& r) {
    LOGFILE log{};
    std::snprintf(log.logfile_name, sizeof log.logfile_name, "%s.%s", owner.c_str(), name.c_str());
    std::snprintf(log.target_table, sizeof log.target_table, "WELLS");
    log.flags = DB_LOG_PERSISTENT | DB_LOG_TARGET_LAYER | DB_LOG_TARGET_TABLE;
    log.logfile_registration_id = r.registration_id;
    log.registration = r;
    int fd = 0;
    EXPECT_EQ(DB_log_open(instance, &log, 3, &fd), 0) << xerr().message;
    EXPECT_EQ(DB_log_add_id_list(instance, fd, feature_ids.data(), static_cast<int>(feature_ids.size())), 0);
    EXPECT_EQ(DB_log_close(instance, fd), 0);
    db_commit();
    return log;
  }
};

TEST_F(LogFileStats, LayerAndColumnStatisticsOfTheLoggedRowsPlainAndAsOfAState) {
  REGISTRATION r = reg(32, "WELLS", 0x1 | 0x4 | 0x8);
  // Feature 103 twice and 107 that only state 1 has: each listed row counted once.
  LOGFILE log = layer_log("PICKED", {102, 103, 103, 105, 107}, r);
  DB_STATE_QUERY none{};
  LOGFILE plain_log = log;
  plain_log.flags = DB_LOG_TARGET_LAYER;  // read from the business table alone

  LAYER_STATS s{};
  ASSERT_EQ(DB_layer_get_stats_by_logfile(instance, 31, &construct, &none, &plain_log, &s), 0) << xerr().message;
  EXPECT_EQ(s.total_features, 3);
  EXPECT_EQ(s.points, 3);
  EXPECT_EQ(s.min_feature_id, 102);
  EXPECT_EQ(s.max_feature_id, 105);
  GV_COLUMN_STATS c{};
  int32_t size = 0;
  ASSERT_EQ(DB_table_calculate_stats_by_logfile(instance, "DEPTH", GV_STATS_MIN | GV_STATS_MAX | GV_STATS_COUNT,
                                                &construct, &none, &plain_log, 0, &size, &c),
            0)
      << xerr().message;
  EXPECT_EQ(c.count, 3);
  EXPECT_EQ(c.min, 20);
  EXPECT_EQ(c.max, 50);

  // Multiversioned; state 1 (lineage 0,1) deepens well 2, deletes well 3 and adds well 7.
  ASSERT_EQ(DB_registered_table_multiversion(instance, &r, 1), 0) << xerr().message << " " << xerr().second_text;
  sql("INSERT INTO " + schema + ".a32 (objectid, depth, shape, gv_row_id, gvb_state_id) VALUES (2, 25, " +
      point(2, 2) + ", 102, 1), (7, 70, " + point(7, 7) + ", 107, 1); INSERT INTO " + schema +
      ".d32 VALUES (0, 2, 1), (0, 3, 1)");
  ASSERT_EQ(DB_layer_get_stats_by_logfile(instance, 31, &construct, &as_of_1, &log, &s), 0) << xerr().message;
  EXPECT_EQ(s.total_features, 3);
  EXPECT_EQ(s.points, 3);
  EXPECT_EQ(s.min_feature_id, 102);
  EXPECT_EQ(s.max_feature_id, 107);
  c = GV_COLUMN_STATS{};
  ASSERT_EQ(DB_table_calculate_stats_by_logfile(instance, "DEPTH", GV_STATS_MIN | GV_STATS_MAX | GV_STATS_COUNT,
                                                &construct, &as_of_1, &log, 0, &size, &c),
            0)
      << xerr().message;
  EXPECT_EQ(c.count, 3);
  EXPECT_EQ(c.min, 25);
  EXPECT_EQ(c.max, 70);
  // The base state still sees the plain rows.
  lineage = "0";
  as_of_1.source_state_id = 0;
  ASSERT_EQ(DB_table_calculate_stats_by_logfile(instance, "DEPTH", GV_STATS_MIN | GV_STATS_MAX | GV_STATS_COUNT,
                                                &construct, &as_of_1, &log, 0, &size, &c),
            0);
  EXPECT_EQ(c.count, 3);
  EXPECT_EQ(c.max, 50);
  ASSERT_EQ(DB_log_delete(instance, log.logfile_name), 0);
}

TEST_F(LogFileStats, ColumnStatisticsOfAPlainMultiversionedTableThroughATemporaryLogFileOf151Ids) {
  user_sql("CREATE TABLE " + schema + ".plots (objectid INTEGER NOT NULL, area INTEGER); INSERT INTO " + schema +
           ".plots SELECT g, g * 10 FROM generate_series(1, 300) g");
  REGISTRATION r = reg(33, "PLOTS");
  ASSERT_EQ(DB_registered_table_multiversion(instance, &r, 1), 0) << xerr().message;
  // State 1 deletes plot 1 and sets plot 2's area to 5000.
  sql("INSERT INTO " + schema + ".a33 VALUES (2, 5000, 1); INSERT INTO " + schema + ".d33 VALUES (0, 1, 1), (0, 2, "
      "1)");
  std::vector<int32_t> ids;
  for (int id = 1; id <= 151; ++id) ids.push_back(id);
  LOGFILE log{};
  ASSERT_EQ(S_create_row_id_logfile(instance, &r, ids.data(), static_cast<int>(ids.size()), &log), 0);
  std::string plots = owner + ".PLOTS";
  char* plot_tables[] = {plots.data()};
  GV_SQL_CONSTRUCT on_plots{1, plot_tables, nullptr};
  std::string plot_names[2] = {"OBJECTID", "AREA"};
  char* plot_columns[2] = {plot_names[0].data(), plot_names[1].data()};
  DB_STATE_QUERY_TABLE plot_entry{};
  std::snprintf(plot_entry.table_name, sizeof plot_entry.table_name, "%s", plots.c_str());
  plot_entry.registration_id = 33;
  std::snprintf(plot_entry.rowid_column, sizeof plot_entry.rowid_column, "OBJECTID");
  plot_entry.column_names = plot_columns;
  plot_entry.column_count = 2;
  DB_STATE_QUERY query{};
  query.kind = DB_STATE_QUERY_AS_OF;
  query.source_state_id = 1;
  query.source_lineage = lineage.data();
  query.tables = &plot_entry;
  query.table_count = 1;
  GV_COLUMN_STATS c{};
  int32_t size = 0;
  ASSERT_EQ(DB_table_calculate_stats_by_logfile(instance, "AREA", GV_STATS_MIN | GV_STATS_MAX | GV_STATS_COUNT,
                                                &on_plots, &query, &log, 0, &size, &c),
            0)
      << xerr().message;
  EXPECT_EQ(c.count, 150);  // 1 to 151 without the deleted plot 1
  EXPECT_EQ(c.min, 30);
  EXPECT_EQ(c.max, 5000);
  ASSERT_EQ(DB_log_delete(instance, log.logfile_name), 0);
}

// Versions of a layer's rows: the one a lineage sees with its feature id, and feature ids kept
// when a merge copies versions and when a compress moves them into the business table.
TEST_F(LogFileStats, MergeAndCompressOfALayerKeepTheFeatureIds) {
  REGISTRATION r = reg(32, "WELLS", 0x1 | 0x4 | 0x8);
  ASSERT_EQ(DB_registered_table_multiversion(instance, &r, 1), 0) << xerr().message;
  sql("INSERT INTO " + schema + ".a32 (objectid, depth, shape, gv_row_id, gvb_state_id) VALUES (2, 25, " +
      point(2, 2) + ", 102, 1), (7, 70, " + point(7, 7) + ", 107, 1); INSERT INTO " + schema +
      ".d32 VALUES (0, 2, 1), (0, 3, 1)");
  // The state and feature id of the version a lineage sees.
  int state = -1, feature = -1;
  ASSERT_EQ(DB_registered_table_get_row_state(instance, &r, 0, "0,1", 2, &state, &feature), 0) << xerr().message;
  EXPECT_EQ(state, 1);
  EXPECT_EQ(feature, 102);
  ASSERT_EQ(DB_registered_table_get_row_state(instance, &r, 0, "0,1", 4, &state, &feature), 0);
  EXPECT_EQ(state, 0);
  EXPECT_EQ(feature, 104);
  EXPECT_EQ(DB_registered_table_get_row_state(instance, &r, 0, "0,1", 3, &state, &feature), DB_MV_NO_ROW);
  ASSERT_EQ(DB_registered_table_copy_changes(instance, &r, 2, "1", "0"), 0) << xerr().message;
  db_commit();
  EXPECT_EQ(sql("SELECT string_agg(objectid || ':' || gv_row_id, ',' ORDER BY objectid) FROM " + schema +
                ".a32 WHERE gvb_state_id = 2"),
            "2:102,7:107");
  ASSERT_EQ(DB_registered_table_make_state_base(instance, &r, 1, 0, "0,1", "0"), 0) << xerr().message;
  db_commit();
  EXPECT_EQ(sql("SELECT string_agg(objectid || ':' || gv_row_id || ':' || depth, ',' ORDER BY objectid) FROM " +
                schema + ".wells"),
            "1:101:10,2:102:25,4:104:40,5:105:50,6:106:60,7:107:70");
}

}  // namespace
