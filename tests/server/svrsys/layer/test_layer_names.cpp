// Names stand in layer statements only as identifiers, wherever they come from: a layer row the
// administrator planted, a layer, log file or registration handed in by the caller, the
// registration callback, a column the table's owner named, the state query record. Each bad
// name (a quote, blank, parenthesis, comment or semicolon) is refused with -322 by the extent
// statements, the layer query and the state sub-select, and no text holding it is sent.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "server/svrsys/layer/prepared_texts.h"
#include "server/svrsys/layer/query_fixture.h"
#include "server/svrsys/unsafe_names.h"
#include "svrsys/db_dbms.h"
#include "svrsys/db_hooks.h"
#include "svrsys/layer/layer_extent.h"
#include "svrsys/layer/layer_info.h"
#include "svrsys/layer/layer_state_query.h"

namespace {

using query_test::Query;

using unsafe_names::kNames;

std::string g_rowid;
int32_t registration_with_rowid(void*, const char* name, REGISTRATION* out) {
  if (!layer_test::layer_tables().count(svrsys_test::upper(name))) return -220;
  *out = REGISTRATION{};
  out->object_flags = 4;
  std::snprintf(out->rowid_column, sizeof out->rowid_column, "%s", g_rowid.c_str());
  return 0;
}
int row_query_column(DB_INSTANCE*, const REGISTRATION*, char* column) {
  std::strcpy(column, "GV_ROW_ID");
  return 0;
}

class LayerNames : public query_test::QueryTest {
 protected:
  void SetUp() override {
    query_test::QueryTest::SetUp();
    if (HasFatalFailure()) return;
    g_rowid.clear();
    instance->config.registration_by_name_fn = registration_with_rowid;
    sql("CREATE TABLE gvb.towns (name VARCHAR(20), shape db2gse.st_point, gv_row_id INTEGER);"
        "CREATE TABLE gvb.gvb_logfile_data (logfile_data_id INTEGER, gvb_row_id INTEGER)");
    layer_test::layer_tables().insert("GVB.TOWNS");
    ASSERT_EQ(DB_layer_get_info(instance, nullptr, 1, &cities), 0);
  }
  void TearDown() override {
    db_set_catalog_hooks(nullptr);
    query_test::QueryTest::TearDown();
  }
  // The administrator's layers row 50 of GVB.TOWNS (column SHAPE), one field replaced.
  void plant_layer(const std::string& field, const std::string& bad) {
    auto value = [&](const std::string& name, const std::string& good) {
      return unsafe_names::planted(field, bad, name, good);
    };
    sql("DELETE FROM gvb.layers WHERE layer_id = 50");
    sql("INSERT INTO gvb.layers (layer_id, database_name, owner, table_name, spatial_column, eflags, layer_mask, "
        "minx, miny, maxx, maxy, cdate, srid, base_layer_id, gsize1, gsize2, gsize3) VALUES (50, " +
        value("database_name", dbname) + ", " + value("owner", "GVB") + ", " + value("table_name", "TOWNS") + ", " +
        value("spatial_column", "SHAPE") + ", 2, 3, 1, 2, 3, 4, 1000, 1, 0, 10, 0, 0)");
    layer_test::stamps()[50] += 1;  // a cached entry is read again
  }
  int build(Query& q, const DB_STATE_QUERY* state = nullptr, const LOGFILE* log = nullptr) {
    DB_stream_close(stream, 0, 0);
    return DB_stream_init_query_layer(stream, &q.info, state, log, nullptr);
  }
  int whole_extent(LAYER* layer) {
    GV_ENVELOPE e{};
    double zmin = 0, zmax = 0;
    return DB_layer_calculate_envelope(instance, layer, nullptr, nullptr, 1, &e, &zmin, &zmax);
  }
  int rows_extent(LAYER* layer, const Query& q, const LOGFILE* log = nullptr) {
    GV_ENVELOPE e{};
    double zmin = 0, zmax = 0;
    if (log) return DB_envelope_get_by_logfile(instance, layer, log, q.info.construct, nullptr, &e, &zmin, &zmax);
    return DB_layer_calculate_envelope(instance, layer, q.info.construct, nullptr, 0, &e, &zmin, &zmax);
  }
  // Runs one statement family and expects the refusal with nothing sent.
  void expect_refused(const std::string& what, const std::function<int()>& run) {
    g_prepared.clear();
    EXPECT_EQ(run(), DB_NOT_AN_IDENTIFIER) << what;
    EXPECT_FALSE(unsafe_names::marker_sent(g_prepared)) << what;
  }
  LAYER* cities = nullptr;
};

TEST_F(LayerNames, APlantedLayerRowIsRefusedByEveryLayerStatement) {
  for (const char* field : {"owner", "table_name", "spatial_column", "database_name"}) {
    for (const char* bad : kNames) {
      plant_layer(field, bad);
      const std::string what = std::string(field) + " = " + bad;
      LAYER* layer = nullptr;
      expect_refused("layer look-up, " + what, [&] { return DB_layer_get_info(instance, nullptr, 50, &layer); });
      LAYER by_id{};
      by_id.layer_id = 50;
      expect_refused("whole extent, " + what, [&] { return whole_extent(&by_id); });
      // The query names the row's table and spatial column as the row writes them.
      auto as_row = [&](const char* name, const std::string& good) { return std::strcmp(field, name) ? good : bad; };
      const std::string database = std::strcmp(field, "database_name") ? "" : std::string(bad) + ".";
      Query q({"NAME", as_row("spatial_column", "SHAPE")},
              {database + as_row("owner", "GVB") + "." + as_row("table_name", "TOWNS")});
      expect_refused("layer query, " + what, [&] { return build(q); });
    }
  }
  plant_layer("", "");
  LAYER* towns = nullptr;
  ASSERT_EQ(DB_layer_get_info(instance, nullptr, 50, &towns), 0) << "good names pass";
}

TEST_F(LayerNames, NamesHandedInByTheCallerAreRefused) {
  DB_CATALOG_HOOKS hooks{};
  hooks.registered_table_get_row_query_column = row_query_column;
  db_set_catalog_hooks(&hooks);
  Query all({}, {"GVB.CITIES"});
  for (const char* bad : kNames) {
    const std::string b = bad;
    // A layer description whose names the caller filled.
    const std::vector<std::function<void(LAYER&)>> spoil = {
        [&](LAYER& l) { std::snprintf(l.owner, sizeof l.owner, "%s", bad); },
        [&](LAYER& l) { std::snprintf(l.table_name, sizeof l.table_name, "%s", bad); },
        [&](LAYER& l) { std::snprintf(l.spatial_column, sizeof l.spatial_column, "%s", bad); },
        [&](LAYER& l) { std::snprintf(l.database_name, sizeof l.database_name, "%s", bad); },
    };
    for (const auto& change : spoil) {
      LAYER layer = *cities;
      change(layer);
      expect_refused("rows extent of a layer, " + b, [&] { return rows_extent(&layer, all); });
    }
    // A construct table of the extent query (there a blank separates a table from its alias).
    if (b != "ZQ X") {
      Query other({}, {"GVB.CITIES", "GVB." + b});
      expect_refused("construct table, " + b, [&] { return rows_extent(cities, other); });
    }
    // A log file: its owner, its registration's owner, table and row-id column.
    for (int part = 0; part < 4; ++part) {
      LOGFILE log{};
      std::snprintf(log.logfile_name, sizeof log.logfile_name, "%s.LF1", part == 0 ? bad : "GVB");
      std::strcpy(log.target_table, "GVB.CITIES");
      std::snprintf(log.registration.owner, 32, "%s", part == 1 ? bad : "GVB");
      std::snprintf(log.registration.table_name, 160, "%s", part == 2 ? bad : "CITIES");
      std::snprintf(log.registration.rowid_column, 32, "%s", part == 3 ? bad : "POP");
      log.logfile_data_id = 5;
      const std::string what = "log file part " + std::to_string(part) + ", " + b;
      expect_refused("extent, " + what, [&] { return rows_extent(cities, all, &log); });
      if (part == 1 || part == 2) continue;  // the query joins on its target table, not the registration's
      Query q({"NAME"}, {"CITIES"});
      expect_refused("layer query, " + what, [&] { return build(q, nullptr, &log); });
    }
    // A registration of the envelopes of a delete and of an id list, and an update's key column.
    for (int part = 0; part < 2; ++part) {
      REGISTRATION r{};
      std::snprintf(r.owner, sizeof r.owner, "%s", part == 0 ? bad : "GVB");
      std::snprintf(r.table_name, sizeof r.table_name, "%s", part == 1 ? bad : "CITIES");
      int32_t out[4] = {};
      int32_t layer_id = 0;
      const int32_t ids[] = {1, 2};
      expect_refused("delete envelope, " + b, [&] { return DB_envelope_get_delete(stream, &r, 1, out, &layer_id); });
      expect_refused("id list envelope, " + b, [&] { return DB_envelope_get_id_list(stream, &r, cities, ids, 2, out); });
    }
    // A table of the layer query's from list.
    Query from({"NAME"}, {"CITIES", "GVB." + b});
    expect_refused("from list, " + b, [&] { return build(from); });
  }
}

TEST_F(LayerNames, NamesFromTheCatalogueOfTheDatabaseAndTheRegistrationAreRefused) {
  for (const char* bad : kNames) {
    const std::string b = bad;
    // A column the table's owner named: '*' writes the table's columns into the select list.
    sql("ALTER TABLE gvb.cities ADD COLUMN \"" + b + "\" INTEGER");
    Query star({"*"}, {"CITIES"});
    expect_refused("described column, " + b, [&] { return build(star); });
    sql("ALTER TABLE gvb.cities DROP COLUMN \"" + b + "\"");
    // The registered row-id column of the pseudo column.
    g_rowid = b;
    Query rowid({"NAME", "GV_ROW_ID"}, {"CITIES"});
    expect_refused("registered row-id column, " + b, [&] { return build(rowid); });
    g_rowid.clear();
    // The state sub-select of a versioned table: its row-id column and its alias.
    for (int part = 0; part < 2; ++part) {
      query_test::StateOneQuery state("GVB.CITIES");
      if (part == 0) std::snprintf(state.entry.rowid_column, sizeof state.entry.rowid_column, "%s", bad);
      else std::snprintf(state.entry.alias, sizeof state.entry.alias, "%s", bad);
      char* text = nullptr;
      expect_refused("state sub-select, " + b, [&] {
        return db_sql_generate_state_query(instance, &state.record, "GVB.CITIES", "GVB", 0, 0, &text, nullptr,
                                           nullptr);
      });
      std::free(text);
      Query q({"NAME"}, {"CITIES"});
      expect_refused("versioned layer query, " + b, [&] { return build(q, &state.record); });
    }
  }
}

}  // namespace
