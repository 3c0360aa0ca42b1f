// A versioned polygon layer of 3,200 rows edited in states 0 -> 1 -> 2 made by the catalogue's
// state procedure, through the library's versioned updates and deletes: the rows as of each
// state, every difference kind between the two edited states with the lineage texts the
// lineage functions write from the catalogue's records, and the layer statistics as of a state
// with and without a log file. Prints the counts as "name: value" lines.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "platform/gse/gse_shapes.h"
#include "server/svrsys/layer/catalogue_states.h"
#include "server/svrsys/layer/client_shape.h"
#include "server/svrsys/layer/query_fixture.h"
#include "server/svrsys/layer/versioned_fixture.h"
#include "svrsys/db_hooks.h"
#include "svrsys/layer/layer_delete.h"
#include "svrsys/layer/layer_lineage.h"
#include "svrsys/layer/layer_stats.h"
#include "svrsys/layer/layer_versioned_update.h"

namespace {

constexpr int kRows = 3200;

int32_t g_next_feature_id = 100000;
int32_t next_feature_id(void*, int32_t, int32_t count) {
  int32_t id = g_next_feature_id;
  g_next_feature_id += count;
  return id;
}

int lineage_list(const STATE* s, int32_t, int, char** text) {
  std::string ids;
  for (int32_t id : GVS_lineage_id_vector(s->lineage, s->lineage_length)) ids += std::to_string(id) + ",";
  *text = strdup((ids + std::to_string(s->state_id)).c_str());
  return 0;
}
int no_sublineage_list(const STATE*, const STATE*, char**) { return -1; }  // sub-selects only here

using layer_test::column;
using query_test::hex;

class VersionedCounts : public versioned_test::VersionedTest {
 protected:
  svrsys_test::TempHome home;
  std::map<int, layer_test::CatalogueState> states;

  void SetUp() override {
    g_next_feature_id = 100000;
    config.fid_range_fn = next_feature_id;
    VersionedTest::SetUp();
    if (HasFatalFailure()) return;
    layer_test::make_state_catalogue(instance, home);
    if (HasFatalFailure()) return;
    states[0].read(instance, 0);
    for (int id : {1, 2}) {
      layer_test::insert_state(instance, id, states.at(id - 1));
      states[id].read(instance, id);
    }
    // The log files of the administrator, for the deletes of more than 150 ids.
    layer_test::start_admin_logfiles(instance, database);
    if (HasFatalFailure()) return;

    // The polygon layer over the registered table: squares of growing size on a grid.
    sql("ALTER TABLE gvb.parcels ADD shape db2gse.st_polygon, ADD gv_row_id INTEGER;"
        "ALTER TABLE gvb.a5 ADD shape db2gse.st_polygon, ADD gv_row_id INTEGER");
    std::string values;
    for (int i = 1; i <= kRows; ++i) {
      const int32_t x = 100 * (i % 80), y = 100 * (i / 80), side = 10 + i % 50;
      const gsetest::Built b = gsetest::build(
          {"a", GM_AREA, {{x, y}, {x + side, y}, {x + side, y + side}, {x, y + side}, {x, y}}}, 1);
      values += std::string(values.empty() ? "" : ",") + "(" + std::to_string(i) + ", 'b" + std::to_string(i) +
                "', " + std::to_string(i) + ", db2gse.polyfromgvb(" + hex(b.with_trailer()) + ", NULL), " +
                std::to_string(i) + ")";
    }
    sql("INSERT INTO gvb.parcels VALUES " + values);
    add_layer(1, "GVB", "PARCELS", "SHAPE", 16);
    layer_test::layer_tables().insert("GVB.PARCELS");
    registration.object_flags |= 4;  // a layer's registration
  }
  void TearDown() override {
    DB_log_end(instance);
    db_set_catalog_hooks(nullptr);
    VersionedTest::TearDown();
  }

  // One versioned update of AREA by the where text in the state.
  int update_area(versioned_test::StateQuery& in, const char* where, int32_t area) {
    DB_stream_close(stream, 1, 1);
    DB_COLUMN_DEF defs[] = {column("AREA", SB_COLUMN_INTEGER)};
    std::string text = where;
    int status = DB_stream_set_layer(stream, "GVB.PARCELS", "GVB");
    if (status == 0) status = DB_stream_update_state_init(stream, &registration, 1, defs, text.data());
    if (status != 0) return status;
    int16_t indicators[] = {2};
    void* values[] = {&area};
    status = DB_stream_execute_update_state(stream, &registration, &in.record, indicators, values, 0);
    DB_stream_close(stream, 1, 1);
    return status;
  }
  int delete_ids(versioned_test::StateQuery& in, int from, int to) {
    std::vector<int32_t> ids;
    for (int i = from; i <= to; ++i) ids.push_back(i);
    return DB_stream_delete_state_by_ids(stream, &registration, ids.data(), static_cast<int32_t>(ids.size()),
                                         &in.record);
  }
  std::string lineage(int id) {
    char* text = nullptr;
    EXPECT_EQ(DB_state_lineage_string(instance, &states.at(id).record, lineage_list, nullptr, &text, 0), 0);
    std::string out = text ? text : "";
    std::free(text);
    return out;
  }
  std::string branch(int id, int other) {
    char* text = nullptr;
    EXPECT_EQ(DB_state_sublineage_string(instance, &states.at(id).record, &states.at(other).record,
                                         no_sublineage_list, nullptr, nullptr, &text),
              0);
    std::string out = text ? text : "";
    std::free(text);
    return out;
  }
  // The number of rows of a state query record of kind 2 to 11 over the layer table.
  long long rows_of(unsigned kind, int source, int differences) {
    std::string l1 = lineage(differences), s0 = branch(source, differences), s1 = branch(differences, source);
    versioned_test::StateQuery in{static_cast<unsigned>(source), lineage(source), {"ROW_ID", "NAME", "AREA"}};
    DB_STATE_QUERY& q = in.record;
    q.kind = kind;
    q.differences_state_id = static_cast<unsigned>(differences);
    q.differences_lineage = l1.data();
    q.source_sublineage = s0.empty() ? nullptr : s0.data();
    q.differences_sublineage = s1.empty() ? nullptr : s1.data();
    // The connection server asks for no rows when the kind's branch is empty.
    if ((kind >= 6 && kind <= 9 && s0.empty()) || ((kind == 4 || kind == 5 || kind == 7 || kind == 8) && s1.empty()))
      return 0;
    char* text = nullptr;
    EXPECT_EQ(db_sql_generate_state_query(instance, &q, "GVB.PARCELS", "GVB", 0, 0, &text, nullptr, nullptr), 0);
    std::string from = text ? text : "";
    std::free(text);
    return number("SELECT count(*) FROM " + from);
  }
};

TEST_F(VersionedCounts, DifferencesAndStatisticsOfTwoEditedStates) {
  versioned_test::StateQuery in1{1, lineage(1), {"ROW_ID", "NAME", "AREA"}};
  versioned_test::StateQuery in2{2, lineage(2), {"ROW_ID", "NAME", "AREA"}};
  // State 1: rows 1 to 400 updated, rows 3001 to 3160 deleted; state 2: rows 201 to 600 updated
  // (201 to 400 edited in both states), rows 3161 to 3200 deleted.
  ASSERT_EQ(update_area(in1, "ROW_ID <= 400", -1), 0) << stream->xerr.message;
  ASSERT_EQ(delete_ids(in1, 3001, 3160), 0) << stream->xerr.message;
  ASSERT_EQ(update_area(in2, "ROW_ID BETWEEN 201 AND 600", -2), 0) << stream->xerr.message;
  ASSERT_EQ(delete_ids(in2, 3161, 3200), 0) << stream->xerr.message;
  ASSERT_EQ(db_commit(), 0);

  const long long as_of_0 = rows_of(2, 0, 0), as_of_1 = rows_of(2, 1, 1), as_of_2 = rows_of(2, 2, 2);
  EXPECT_EQ(as_of_0, 3200);
  EXPECT_EQ(as_of_1, 3040);
  EXPECT_EQ(as_of_2, 3000);
  std::printf("rows as of state 0: %lld\nrows as of state 1: %lld\nrows as of state 2: %lld\n", as_of_0, as_of_1,
              as_of_2);
  // Source 2 against 1: its own branch is state 2 alone. Source 1 against 2: state 2's branch.
  struct Case {
    unsigned kind;
    int source, differences;
    long long expected;
  } cases[] = {
      {6, 2, 1, 400},  // versions state 2 put in place of older ones: 201 to 600, edited in both kept
      {9, 2, 1, 0},    // rows new in state 2: none
      {4, 1, 2, 400},  // rows of state 1 that state 2 holds newer: 201 to 600
      {5, 1, 2, 40},   // rows of state 1 that state 2 removed: 3161 to 3200
      {7, 2, 1, 0},    // no branch of state 1 beside state 2: no rows asked
      {8, 2, 1, 0},
  };
  for (const Case& c : cases) {
    const long long n = rows_of(c.kind, c.source, c.differences);
    EXPECT_EQ(n, c.expected) << "kind " << c.kind << " source " << c.source << " differences " << c.differences;
    std::printf("difference kind %u of state %d against %d: %lld\n", c.kind, c.source, c.differences, n);
  }
  // Rows edited in both states are among the differences of state 2 against state 1.
  EXPECT_EQ(branch(2, 1), "SELECT  l.lineage_id FROM GVB.state_lineages l WHERE l.state_id = 2 AND l.lineage_id > 1");

  // Statistics as of state 2, of the whole layer and through a log file of the feature ids of
  // every version (new versions of a layer's rows carry new feature ids).
  sql("INSERT INTO " + svrsys_test::env("GVB_ADMIN_USER") +
      ".gvb_logfile_data SELECT 777, gv_row_id FROM gvb.parcels UNION SELECT 777, gv_row_id FROM gvb.a5");
  LOGFILE logfile{};
  std::snprintf(logfile.logfile_name, sizeof logfile.logfile_name, "%s.ALL", svrsys_test::env("GVB_ADMIN_USER").c_str());
  logfile.logfile_data_id = 777;
  logfile.flags = 4;
  char table[] = "GVB.PARCELS";
  char* tables[] = {table};
  GV_SQL_CONSTRUCT query{1, tables, nullptr};
  for (const LOGFILE* log : {static_cast<const LOGFILE*>(nullptr), static_cast<const LOGFILE*>(&logfile)}) {
    LAYER_STATS s{};
    ASSERT_EQ(DB_layer_get_stats_by_logfile(instance, 1, &query, &in2.record, log, &s), 0)
        << db_instance_xerr()->message;
    EXPECT_EQ(s.total_features, 3000);
    EXPECT_EQ(s.areas, 3000);
    std::printf("statistics as of state 2%s: %d features\n", log ? " through a log file" : "", s.total_features);
  }
}

}  // namespace
