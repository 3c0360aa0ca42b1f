// Column statistics and distinct values on the private cluster; emptying a layer's spatial column.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>

#include "server/svrsys/layer/layer_fixture.h"
#include "svrsys/db_core.h"
#include "svrsys/db_dbms.h"
#include "svrsys/layer/layer_column_stats.h"

// The texts the library prepares, the last one kept.
static std::string g_last_text;
// The linker's --wrap=SQLPrepare option sends the library's calls to the __wrap_ function and
// binds __real_ to the driver manager's own. Both need C linkage, as the linker matches the plain
// symbol names.
extern "C" SQLRETURN __real_SQLPrepare(SQLHSTMT, SQLCHAR*, SQLINTEGER);
extern "C" SQLRETURN __wrap_SQLPrepare(SQLHSTMT s, SQLCHAR* text, SQLINTEGER length) {
  // The text is read up to its terminator whatever the length says, and each prepare replaces the
  // one before, so a check must come before the library prepares anything else.
  g_last_text = reinterpret_cast<const char*>(text);
  return __real_SQLPrepare(s, text, length);
}

namespace {

// Holds everything a statistics call points to. The construct keeps bare pointers into the table
// string and the tables array, so these are members that outlive the call, and the result owns its
// distinct values until they are freed.
class ColumnStats : public layer_test::LayerTest {
 protected:
  void SetUp() override {
    // The base setup has to come first, since it provides the database that the table is created
    // in.
    LayerTest::SetUp();
    sql("CREATE TABLE gvb.cst (c INTEGER, r DOUBLE PRECISION, v VARCHAR(10), b BYTEA, d DATE);"
        "INSERT INTO gvb.cst VALUES (1, 1.5, 'b', 'x', '2024-02-29'), (4, 2.5, 'a', 'y', '2024-02-29'),"
        "(7, 2.5, 'a', NULL, NULL), (NULL, NULL, NULL, NULL, '1999-12-31'), (12, -3.25, 'c', NULL, NULL)");
  }
  int stats(const char* column, int32_t flags, const char* where = nullptr, int32_t limit = 0) {
    // Taken anew on each call, because a test that assigns another table name may move the
    // characters.
    tables[0] = const_cast<char*>(table.c_str());
    construct = GV_SQL_CONSTRUCT{1, tables, const_cast<char*>(where)};
    // Must run before the result is cleared, or the previous call's list would be lost. On the
    // first call the pointer is null.
    GV_free_distinct_values(result.distinct_values);
    result = GV_COLUMN_STATS{};
    // A start value that is no width, so that a size the call did write can be told apart.
    size = -1;
    return DB_table_calculate_stats(instance, column, flags, &construct, limit, &size, &result);
  }
  void TearDown() override {
    GV_free_distinct_values(result.distinct_values);
    LayerTest::TearDown();
  }
  std::string table = "gvb.cst";
  char* tables[1]{};
  GV_SQL_CONSTRUCT construct{};
  GV_COLUMN_STATS result{};
  int32_t size = -1;
};

TEST_F(ColumnStats, AggregatesHaveTheirExactTextAndMatchTheDatabase) {
  // The flags add up: 1 is the minimum, 2 the average, 4 the maximum, 8 the standard deviation and
  // 16 the row count; 32, used further down, asks for the distinct values.
  ASSERT_EQ(stats("c", 1 | 2 | 4 | 8 | 16), 0);
  EXPECT_EQ(g_last_text, "select  min (c), avg (c), max (c), stddev (c),count(*) from  gvb.cst");
  // Rows are counted, not values: the row whose c is NULL is among the five, while the average is
  // over four values, 24 / 4 = 6.
  EXPECT_EQ(result.count, 5);
  EXPECT_EQ(result.min, 1);
  EXPECT_EQ(result.max, 12);
  EXPECT_DOUBLE_EQ(result.avg, std::stod(sql("SELECT avg(c) FROM gvb.cst")));
  // The population standard deviation, not the sample one.
  EXPECT_NEAR(result.stddev, std::stod(sql("SELECT stddev_pop(c) FROM gvb.cst")), 1e-9);
  // For 1, 4, 7 and 12 the squared deviations add up to 66: the population form gives the root of
  // 66/4, about 4.06, the sample form the root of 66/3, about 4.69.
  EXPECT_GT(std::abs(result.stddev - std::stod(sql("SELECT stddev_samp(c) FROM gvb.cst"))), 0.1);

  // The caller's own WHERE is not doubled in the text. The condition keeps the rows with c of 4, 7
  // and 12, so r is 2.5, 2.5 and -3.25; the NULL row drops out.
  ASSERT_EQ(stats("r", 1 | 4 | 8, "WHERE c > 1"), 0);
  EXPECT_EQ(g_last_text, "select  min (r), max (r), stddev (r) from  gvb.cst where c > 1");
  EXPECT_EQ(result.min, -3.25);
  EXPECT_EQ(result.max, 2.5);
  EXPECT_NEAR(result.stddev, std::stod(sql("SELECT stddev_pop(r) FROM gvb.cst WHERE c > 1")), 1e-9);
}

TEST_F(ColumnStats, CountWithoutColumnAndTheColumnErrors) {
  // An empty column name is enough for a row count, but a minimum needs a column.
  ASSERT_EQ(stats("", 16), 0);
  EXPECT_EQ(result.count, 5);
  EXPECT_EQ(stats("", 1), DB_COLUMN_NOEXIST);
  EXPECT_EQ(stats("v", 2), GV_STATS_NOT_NUMERIC) << "the average of a string";
  EXPECT_EQ(stats("nosuch", 1), DB_COLUMN_NOEXIST);
  // Column and table names go into the statement as text, so whatever is no identifier is refused;
  // the five rows counted below show that nothing ran.
  EXPECT_EQ(stats("c; DROP TABLE gvb.cst", 1), DB_NOT_AN_IDENTIFIER);
  table = "gvb.cst x; DELETE FROM gvb.cst";
  EXPECT_EQ(stats("c", 16), DB_NOT_AN_IDENTIFIER);
  EXPECT_EQ(sql("SELECT count(*) FROM gvb.cst"), "5");
  table = "gvb.missing";
  EXPECT_EQ(stats("c", 16), DB_TABLE_NOEXIST);
}

TEST_F(ColumnStats, DistinctStringsCountEachValueAndSkipNull) {
  sql("DELETE FROM gvb.cst WHERE v = 'c'");
  ASSERT_EQ(stats("v", 32), 0);
  // The statement neither groups nor counts, so the library counts runs of equal values itself and
  // depends on the ordering to bring them together.
  EXPECT_EQ(g_last_text, "select v  from  gvb.cst order by v");
  // The declared width of the VARCHAR(10) column, not the length of the longest value.
  EXPECT_EQ(size, 10);
  ASSERT_NE(result.distinct_values, nullptr);
  // Valid only until the next call of stats(), which frees the list.
  const GV_DISTINCT_VALUES& d = *result.distinct_values;
  EXPECT_EQ(d.value_type, GV_DISTINCT_STRING);
  ASSERT_EQ(d.count, 2);
  EXPECT_STREQ(d.entries[0].value.text, "a");
  EXPECT_EQ(d.entries[0].count, 2);
  EXPECT_STREQ(d.entries[1].value.text, "b");
  EXPECT_EQ(d.entries[1].count, 1);
}

TEST_F(ColumnStats, DistinctValuesOfEachTypeAndTheLimit) {
  // c has four distinct values, so a limit of 2 is exceeded. The status says so, yet the two
  // lowest values are still handed over and have to be freed.
  ASSERT_EQ(stats("c", 32, nullptr, 2), GV_STATS_DISTINCT_LIMIT);
  ASSERT_NE(result.distinct_values, nullptr);
  EXPECT_EQ(result.distinct_values->value_type, GV_DISTINCT_INTEGER);
  ASSERT_EQ(result.distinct_values->count, 2);
  EXPECT_EQ(result.distinct_values->entries[0].value.integer, 1);
  EXPECT_EQ(result.distinct_values->entries[1].value.integer, 4);

  ASSERT_EQ(stats("r", 32), 0);
  EXPECT_EQ(result.distinct_values->value_type, GV_DISTINCT_DOUBLE);
  ASSERT_EQ(result.distinct_values->count, 3);
  // In ascending order the values are -3.25, 1.5 and 2.5, and the last one occurs in two rows.
  EXPECT_EQ(result.distinct_values->entries[2].value.real, 2.5);
  EXPECT_EQ(result.distinct_values->entries[2].count, 2);

  ASSERT_EQ(stats("d", 32), 0);
  EXPECT_EQ(result.distinct_values->value_type, GV_DISTINCT_DATE);
  ASSERT_EQ(result.distinct_values->count, 2);
  // The elements follow the order of struct tm, with the day at 3, the month at 4, the year at 5
  // and the weekday at 6. Entry 0 is the 1999 date; NULL dates are left out.
  const int32_t* leap = result.distinct_values->entries[1].value.time;
  EXPECT_EQ(leap[3], 29);   // day
  EXPECT_EQ(leap[4], 1);    // month - 1
  EXPECT_EQ(leap[5], 124);  // year - 1900
  EXPECT_EQ(leap[6], 4);    // a Thursday
  EXPECT_EQ(result.distinct_values->entries[1].count, 2);

  EXPECT_EQ(stats("b", 32), GV_STATS_NO_DISTINCT);
  EXPECT_EQ(result.distinct_values, nullptr);
}

TEST_F(ColumnStats, ManyDistinctStringsFillBlocksOfFifty) {
  // The zeros on the left make text order equal number order, so 120 comes last. The second series
  // doubles every row, hence a count of 2 for each value.
  sql("CREATE TABLE gvb.many (v VARCHAR(6)); INSERT INTO gvb.many SELECT lpad(i::text, 6, '0') FROM "
      "generate_series(1, 120) i, generate_series(1, 2)");
  table = "gvb.many";
  ASSERT_EQ(stats("v", 32), 0);
  const GV_DISTINCT_VALUES& d = *result.distinct_values;
  ASSERT_EQ(d.count, 120);
  EXPECT_STREQ(d.entries[119].value.text, "000120");
  EXPECT_EQ(d.entries[119].count, 2);
  // Neighbours within a block lie 7 bytes apart, 6 characters and a terminator. With fifty strings
  // to a block, entries 50 and 51 are the first two of the second one.
  EXPECT_EQ(d.entries[51].value.text, d.entries[50].value.text + 7);
}

TEST_F(ColumnStats, ALayersSpatialColumnIsRefused) {
  // The column is a plain INTEGER to the database, so the refusal can only come from its being
  // recorded as a layer's spatial column, and it covers even the row count.
  sql("CREATE TABLE gvb.parcels (name VARCHAR(10), shape INTEGER)");
  add_layer(1, "GVB", "PARCELS", "SHAPE");
  table = "gvb.parcels";
  EXPECT_EQ(stats("shape", 16), GV_STATS_NOT_NUMERIC);
  EXPECT_EQ(stats("shape", 32), GV_STATS_NO_DISTINCT);
  EXPECT_EQ(stats("name", 16), 0);
}

TEST_F(ColumnStats, LogfileFormCountsTheListedRowsOnceAndReadsAVersionedTableThroughItsDerivedTableAlone) {
  // List 3 names row 3 twice and list 4 names row 2. Only rows 1 and 3 may count, once each, which
  // gives a count of 2 with c from 10 to 30.
  sql("CREATE TABLE gvb.gvb_logfile_data (logfile_data_id INTEGER, gvb_row_id INTEGER);"
      "INSERT INTO gvb.gvb_logfile_data VALUES (3, 1), (3, 3), (3, 3), (4, 2);"
      "CREATE TABLE gvb.a7 (gv_row_id INTEGER, c INTEGER); CREATE TABLE gvb.lt (gv_row_id INTEGER, c INTEGER); INSERT INTO gvb.lt VALUES (1, 10), (2, 20), (3, 30)");
  LOGFILE logfile{};
  std::snprintf(logfile.logfile_name, sizeof logfile.logfile_name, "GVB.LOG1");
  logfile.logfile_data_id = 3;
  logfile.flags = 4;
  std::snprintf(logfile.registration.owner, sizeof logfile.registration.owner, "GVB");
  std::snprintf(logfile.registration.table_name, sizeof logfile.registration.table_name, "LT");
  std::snprintf(logfile.registration.database_name, sizeof logfile.registration.database_name, "%s", dbname.c_str());
  // With no versioned table in the state query, the plain table is read.
  DB_STATE_QUERY none{};
  table = "gvb.lt";
  tables[0] = const_cast<char*>(table.c_str());
  // Here the condition comes without its WHERE; the prepared text has one all the same.
  construct = GV_SQL_CONSTRUCT{1, tables, const_cast<char*>("c > 1")};
  ASSERT_EQ(DB_table_calculate_stats_by_logfile(instance, "c", 1 | 4 | 16, &construct, &none, &logfile, 0, &size,
                                                &result),
            0);
  EXPECT_EQ(g_last_text,
            "select  min (c), max (c),count(*) from  (SELECT DISTINCT gvb_row_id FROM GVB.GVB_LOGFILE_DATA WHERE "
            "GVB.GVB_LOGFILE_DATA.logfile_data_id = 3) LF_,  gvb.lt where c > 1 and  LF_.gvb_row_id = GVB.LT.GV_ROW_ID ");
  EXPECT_EQ(result.count, 2);
  EXPECT_EQ(result.min, 10);
  EXPECT_EQ(result.max, 30);

  // A multiversioned table: its derived table stands alone under the table's name (no cross
  // product with the plain table); this kind selects no rows.
  std::string names[] = {"GV_ROW_ID", "C"};
  // These point into the strings above, which must stay alive and unchanged for as long as the
  // entry is used.
  char* columns[] = {names[0].data(), names[1].data()};
  DB_STATE_QUERY_TABLE entry{};
  std::snprintf(entry.table_name, sizeof entry.table_name, "GVB.LT");
  entry.registration_id = 7;
  std::snprintf(entry.rowid_column, sizeof entry.rowid_column, "GV_ROW_ID");
  entry.column_names = columns;
  entry.column_count = 2;
  DB_STATE_QUERY versioned{};
  // The plain table would still yield two rows here, so the count of 0 shows that only the derived
  // table was read.
  versioned.kind = DB_STATE_QUERY_NO_ROWS;
  versioned.tables = &entry;
  versioned.table_count = 1;
  ASSERT_EQ(DB_table_calculate_stats_by_logfile(instance, "c", 16, &construct, &versioned, &logfile, 0, &size,
                                                &result),
            0)
      << g_last_text;
  EXPECT_EQ(g_last_text.find("gvb.lt,"), std::string::npos) << g_last_text;
  // The join goes through the short name lt, the name the derived table carries, instead of the
  // qualified GVB.LT of the first statement.
  EXPECT_NE(g_last_text.find(" LF_.gvb_row_id = lt.GV_ROW_ID "), std::string::npos) << g_last_text;
  EXPECT_EQ(result.count, 0);
}

// The emptying runs every statement as one unit of the caller's work: rolled back, no row lost
// its shape or its id alone; committed, each row lost both.
TEST_F(ColumnStats, EmptyingTheSpatialColumnRunsEveryStatementInTheCallersTransaction) {
  sql("CREATE TABLE gvb.roads (gv_row_id INTEGER, shape INTEGER); INSERT INTO gvb.roads VALUES (1, 10);"
      "CREATE TABLE gvb.a7 (gv_row_id INTEGER, shape INTEGER); INSERT INTO gvb.a7 VALUES (2, 20), (3, 30)");
  LAYER layer{};
  std::snprintf(layer.owner, sizeof layer.owner, "GVB");
  std::snprintf(layer.table_name, sizeof layer.table_name, "ROADS");
  std::snprintf(layer.spatial_column, sizeof layer.spatial_column, "SHAPE");
  REGISTRATION registration{};
  registration.registration_id = 7;
  registration.object_flags = 8;
  std::snprintf(registration.owner, sizeof registration.owner, "GVB");
  // Without a registration only the layer's own table is emptied, and without a condition all of
  // its rows are.
  EXPECT_EQ(DB_layer_null_spatial_column(instance, &layer, nullptr, nullptr), 0);
  // The call commits nothing itself, so the caller decides; the rollback brings back both the
  // shape and the id.
  ASSERT_EQ(db_rollback(), SQL_SUCCESS);
  EXPECT_EQ(sql("SELECT gv_row_id || ' ' || shape FROM gvb.roads"), "1 10") << "nothing of it stays";
  // No business row matches; the adds table still gets its rows emptied.
  EXPECT_EQ(DB_layer_null_spatial_column(instance, &layer, &registration, "gv_row_id >= 2"), 0);
  ASSERT_EQ(db_commit(), SQL_SUCCESS);
  EXPECT_EQ(sql("SELECT count(*) FROM gvb.a7 WHERE shape IS NULL AND gv_row_id IS NULL"), "2");
  EXPECT_EQ(sql("SELECT shape FROM gvb.roads"), "10");
  EXPECT_EQ(DB_layer_null_spatial_column(instance, &layer, nullptr, nullptr), 0);
  ASSERT_EQ(db_commit(), SQL_SUCCESS);
  EXPECT_EQ(sql("SELECT count(*) FROM gvb.roads WHERE shape IS NULL AND gv_row_id IS NULL"), "1");
  std::snprintf(layer.spatial_column, sizeof layer.spatial_column, "NOSUCH");
  EXPECT_LT(DB_layer_null_spatial_column(instance, &layer, nullptr, nullptr), 0);
  // After a failed statement PostgreSQL refuses further work in the transaction until it is rolled
  // back, and the teardown still has to run.
  db_rollback();
}

}  // namespace
