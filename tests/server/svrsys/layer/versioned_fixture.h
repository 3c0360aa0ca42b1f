// Fixture of the write tests on a multiversioned table: GVB.PARCELS (registration 5) with its
// adds table GVB.A5 and deletes table d5, a small state tree (0 -> 3 -> 7, and 0 -> 4 beside
// it), a stream of the user GVB and the state query record the stream handlers would pass.
#ifndef GVB_TEST_VERSIONED_FIXTURE_H
#define GVB_TEST_VERSIONED_FIXTURE_H

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "server/svrsys/layer/layer_fixture.h"
#include "svrsys/db_core.h"
#include "svrsys/db_stream.h"
#include "svrsys/layer/layer_state_query.h"

namespace versioned_test {

// A state query as of one state of the tree, over the registered table's columns.
struct StateQuery {
  std::vector<std::string> names;
  std::vector<char*> columns;
  std::string lineage;
  DB_STATE_QUERY_TABLE table{};
  DB_STATE_QUERY record{};
  StateQuery(const StateQuery&) = delete;
  StateQuery& operator=(const StateQuery&) = delete;
  StateQuery(unsigned state, std::string state_lineage, std::vector<std::string> selected)
      : names(std::move(selected)), lineage(std::move(state_lineage)) {
    for (auto& n : names) columns.push_back(n.data());
    std::strcpy(table.table_name, "GVB.PARCELS");
    table.registration_id = 5;
    std::strcpy(table.rowid_column, "ROW_ID");
    table.column_names = columns.data();
    table.column_count = static_cast<int16_t>(columns.size());
    std::strcpy(table.alias, "V__5");
    record.kind = DB_STATE_QUERY_AS_OF;
    record.source_state_id = state;
    record.source_lineage = lineage.data();
    record.tables = &table;
    record.table_count = 1;
  }
};

class VersionedTest : public layer_test::LayerTest {
 protected:
  DB_STREAM* stream = nullptr;
  REGISTRATION registration{};

  void SetUp() override {
    layer_test::LayerTest::SetUp();
    if (HasFatalFailure()) return;
    sql("CREATE TABLE gvb.parcels (row_id INTEGER NOT NULL, name VARCHAR(20), area INTEGER);"
        "CREATE TABLE gvb.a5 (row_id INTEGER NOT NULL, name VARCHAR(20), area INTEGER, gvb_state_id INTEGER NOT NULL);"
        "CREATE TABLE gvb.d5 (gvb_deletes_row_id INTEGER NOT NULL, gvb_state_id INTEGER NOT NULL, "
        "deleted_at INTEGER NOT NULL)");
    registration.registration_id = 5;
    std::snprintf(registration.database_name, sizeof registration.database_name, "%s", dbname.c_str());
    std::strcpy(registration.owner, "GVB");
    std::strcpy(registration.table_name, "PARCELS");
    std::strcpy(registration.rowid_column, "ROW_ID");
    registration.object_flags = 8 | 1;
    layer_test::registered_tables() = {"GVB.PARCELS"};
    ASSERT_EQ(DB_stream_init(&stream, instance, DB_STREAM_USER_TAG{"GVB", {}}, DB_STREAM_SPEC{}), 0);
  }
  void TearDown() override {
    if (stream) DB_stream_free(stream);
    std::free(stream);
    stream = nullptr;
    db_rollback();
    layer_test::LayerTest::TearDown();
  }
  // Base rows from..to named "b<id>" with area id.
  void base_rows(int from, int to) {
    sql("INSERT INTO gvb.parcels SELECT i, 'b' || i, i FROM generate_series(" + std::to_string(from) + ", " +
        std::to_string(to) + ") i");
  }
  // Adds rows from..to in a state.
  void adds_rows(int from, int to, int state) {
    sql("INSERT INTO gvb.a5 SELECT i, 'a' || i, i, " + std::to_string(state) + " FROM generate_series(" +
        std::to_string(from) + ", " + std::to_string(to) + ") i");
  }
  // The rows of a query as "a,b;c,d" in the order of the query.
  std::string rows(const std::string& text) {
    return sql("SELECT coalesce(string_agg(r, ';'), '') FROM (" + text + ") q(r)");
  }
  std::string deletes() {
    return rows("SELECT gvb_deletes_row_id || ',' || gvb_state_id || ',' || deleted_at FROM gvb.d5 "
                "ORDER BY 1");
  }
};

}  // namespace versioned_test

#endif
