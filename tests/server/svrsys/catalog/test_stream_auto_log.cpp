// A layer stream that logs the ids of the rows it fetches into an open log file: a layer's log
// file takes the row ids, a registered table's log file the table's own row-id column (read
// from the select list, or added to it; a NULL id logs nothing), only rows fetched with the
// log flag count, and a log file of a table outside the query is refused.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "server/svrsys/layer/query_fixture.h"
#include "svrsys/catalog/catalog_hooks.h"
#include "svrsys/catalog/catalog_logfiles.h"
#include "svrsys/layer/layer_query_exec.h"

namespace {

using query_test::Query;

// The registrations of the two tables that carry log files: 11 the registered table, 12 the layer.
int32_t registration_by_id(void*, int32_t id, REGISTRATION* out) {
  *out = REGISTRATION{};
  out->registration_id = id;
  out->object_flags = id == 11 ? 1 : 4;
  std::snprintf(out->owner, sizeof out->owner, "GVB");
  std::snprintf(out->table_name, sizeof out->table_name, "%s", id == 11 ? "PARCELS" : "CITIES");
  std::snprintf(out->rowid_column, sizeof out->rowid_column, "%s", id == 11 ? "OBJECTID" : "GV_ROW_ID");
  return 0;
}

class StreamAutoLog : public query_test::QueryTest {
 protected:
  GmShape* shape = nullptr;
  char name[64] = {};
  int32_t numbers[4] = {};
  int fd = 0;

  void SetUp() override {
    config.registration_by_id_fn = registration_by_id;
    query_test::QueryTest::SetUp();
    if (HasFatalFailure()) return;
    db_catalog_install_hooks();
    GmShapeCreate(nullptr, &shape);
    // The log-file tables take their storage from DBTUNE.
    sql("CREATE TABLE gvb.dbtune (keyword VARCHAR(32) NOT NULL, parameter_name VARCHAR(32) NOT NULL, "
        "config_string VARCHAR(2048)); INSERT INTO gvb.dbtune VALUES ('LOGFILE_DEFAULTS', 'LD_STORAGE', '');"
        "CREATE TABLE gvb.parcels (objectid INTEGER, area INTEGER);"
        "INSERT INTO gvb.parcels VALUES (7, 70), (NULL, 50), (9, 90), (4, 40)");
    layer_test::registered_tables().insert("GVB.PARCELS");
    ASSERT_TRUE(DB_log_system_tables_exist(instance) == 0 || DB_log_system_tables_create(instance) == 0);
    ASSERT_EQ(DB_log_init(instance), 0);
  }
  void TearDown() override {
    DB_log_end(instance);
    query_test::QueryTest::TearDown();
    GVS_comp_feature_free(shape);
    GmShapeFree(shape);
  }
  // Opens a new log file on the table: a layer's (feature ids) or a registered table's.
  void open_log(const std::string& log, const std::string& table, bool layer_ids) {
    LOGFILE r{};
    std::snprintf(r.logfile_name, sizeof r.logfile_name, "%s", log.c_str());
    std::snprintf(r.target_table, sizeof r.target_table, "%s", table.c_str());
    r.flags = DB_LOG_PERSISTENT | (layer_ids ? DB_LOG_TARGET_LAYER : DB_LOG_TARGET_TABLE);
    registration_by_id(nullptr, layer_ids ? 12 : 11, &r.registration);
    r.logfile_registration_id = r.registration.registration_id;
    ASSERT_EQ(DB_log_open(instance, &r, 1, &fd), 0);
  }
  std::set<int> logged(const std::string& log) {
    EXPECT_EQ(DB_log_close(instance, fd), 0);
    LOGFILE r{};
    std::snprintf(r.logfile_name, sizeof r.logfile_name, "%s", log.c_str());
    int reader = 0;
    EXPECT_EQ(DB_log_open(instance, &r, 0, &reader), 0);
    std::set<int> out;
    int ids[100], count = 0;
    while (DB_log_get_id_list(instance, reader, 100, ids, &count) == 0) out.insert(ids, ids + count);
    out.insert(ids, ids + count);
    EXPECT_EQ(DB_log_close(instance, reader), 0);
    return out;
  }
  // Builds and describes the query; the caller's values by column type.
  int prepare(Query& q, std::vector<void*>& values) {
    int status = DB_stream_init_query_layer(stream, &q.info, nullptr, nullptr, nullptr);
    int16_t count = 0;
    DB_COLUMN_DEF* defs = nullptr;
    if (status == 0) status = DB_stream_describe_sql(stream, nullptr, &count, &defs, nullptr);
    if (status != 0) return status;
    values.assign(static_cast<size_t>(count), nullptr);
    for (int i = 0; i < count; ++i)
      values[i] = defs[i].column_type == SB_COLUMN_SHAPE ? static_cast<void*>(shape)
                  : defs[i].column_type == SB_COLUMN_STRING ? static_cast<void*>(name)
                                                             : static_cast<void*>(&numbers[i]);
    std::free(defs);
    return 0;
  }
  // Fetches to the end, the first `unlogged` rows without the log flag; the first column's
  // integers in fetch order.
  std::vector<int> fetch_all(const std::vector<void*>& values, int unlogged = 0) {
    std::vector<int> firsts;
    int16_t indicators[4];
    int32_t row_id = 0;
    int status = 0;
    for (int n = 0; (status = DB_stream_fetch_row(stream, n >= unlogged, const_cast<void**>(values.data()),
                                                  indicators, nullptr, &row_id)) == 0;
         ++n)
      firsts.push_back(indicators[0] == 1 ? -1 : numbers[0]);
    EXPECT_EQ(status, -4);
    return firsts;
  }
};

TEST_F(StreamAutoLog, ALayersLogFileTakesTheRowIdsOfTheRowsFetchedWithTheFlag) {
  open_log("CITYLOG", "GVB.CITIES", true);
  Query q({"NAME", "SHAPE"}, {"CITIES"}, "", "order by name");
  std::vector<void*> values;
  ASSERT_EQ(prepare(q, values), 0) << stream->xerr.message;
  ASSERT_EQ(DB_stream_set_auto_log(stream, fd), 0);
  ASSERT_EQ(DB_stream_execute_query(stream, 0, 0, values.data()), 0) << stream->xerr.message;
  fetch_all(values, 1);
  EXPECT_EQ(logged("CITYLOG"), (std::set<int>{2, 3})) << "the first row was fetched without the log flag";
}

TEST_F(StreamAutoLog, ALayersLogFileGivenToTheExecutionLogsTheRowsFetched) {
  open_log("CITYLOG", "GVB.CITIES", true);
  Query q({"NAME", "SHAPE"}, {"CITIES"}, "pop > 0");
  std::vector<void*> values;
  ASSERT_EQ(prepare(q, values), 0) << stream->xerr.message;
  ASSERT_EQ(DB_stream_execute_query(stream, fd, 0, values.data()), 0) << stream->xerr.message;
  fetch_all(values);
  EXPECT_EQ(logged("CITYLOG"), (std::set<int>{2, 3}));
}

TEST_F(StreamAutoLog, ATablesLogFileTakesItsRowIdColumnReadOrAdded) {
  struct Case {
    std::vector<std::string> columns;
    std::vector<int> first_column;  // in the order of the by clause, which stays
  };
  for (const Case& c : {Case{{"AREA"}, {40, 50, 70, 90}}, Case{{"OBJECTID", "AREA"}, {4, -1, 7, 9}}}) {
    SCOPED_TRACE(c.columns.size());
    DB_stream_close(stream, 0, 0);
    open_log("PARCELLOG", "GVB.PARCELS", false);
    Query q(c.columns, {"PARCELS"}, "", "order by area");
    std::vector<void*> values;
    ASSERT_EQ(prepare(q, values), 0) << stream->xerr.message;
    ASSERT_EQ(DB_stream_set_auto_log(stream, fd), 0);
    ASSERT_EQ(DB_stream_execute_query(stream, 0, 0, values.data()), 0) << stream->xerr.message;
    EXPECT_EQ(fetch_all(values), c.first_column);
    EXPECT_EQ(logged("PARCELLOG"), (std::set<int>{4, 7, 9})) << "the NULL id logs nothing";
  }
}

TEST_F(StreamAutoLog, LogFilesOutsideTheQueryOrOnFreeSqlAreRefused) {
  open_log("PARCELLOG", "GVB.PARCELS", false);
  Query q({"NAME", "SHAPE"}, {"CITIES"});
  std::vector<void*> values;
  ASSERT_EQ(prepare(q, values), 0) << stream->xerr.message;
  EXPECT_EQ(DB_stream_set_auto_log(stream, fd), -24);
  EXPECT_EQ(stream->auto_log, 0);
  // Free SQL gets no column added: the log file's row-id column must be read by the statement.
  DB_stream_close(stream, 0, 0);
  ASSERT_EQ(DB_stream_prepare_sql(stream, "SELECT area FROM gvb.parcels", 0), 0);
  int16_t count = 0;
  ASSERT_EQ(DB_stream_describe_sql(stream, nullptr, &count, nullptr, nullptr), 0);
  void* area[] = {&numbers[0]};
  EXPECT_EQ(DB_stream_execute_query(stream, fd, 0, area), -1);
  EXPECT_EQ(DB_log_close(instance, fd), 0);
}

}  // namespace
