// Fixture of the multiversion and folding tests: the instance reopened as a plain user who owns
// a schema of its name, its log-file tables and module started, the layers table ready for a
// layer of the user's, registrations of the user's tables, and the rows a state sees read
// through the versioned-query builder.
#ifndef GVB_TEST_MV_FIXTURE_H
#define GVB_TEST_MV_FIXTURE_H

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "server/svrsys/catalog/catalog_fixture.h"
#include "svrsys/catalog/catalog_hooks.h"
#include "svrsys/catalog/catalog_logfiles.h"
#include "svrsys/layer/layer_state_query.h"

namespace mv_test {

// Sets or clears GVBEQUIVS for the scope.
class Equivalences {
 public:
  explicit Equivalences(bool on) {
    if (on) setenv("GVBEQUIVS", "1", 1);
    else unsetenv("GVBEQUIVS");
  }
  ~Equivalences() { unsetenv("GVBEQUIVS"); }
};

class MvTest : public catalog_test::CatalogTest {
 protected:
  std::string schema;  // the user's schema (lower case)
  std::string owner;   // the same in upper case
  std::string dbname;

  void SetUp() override {
    unsetenv("GVBEQUIVS");
    db_catalog_install_hooks();
    config.layer_cache_size = 8;
    CatalogTest::SetUp();
    if (HasFatalFailure()) return;
    schema = user_role();
    owner = svrsys_test::upper(schema);
    dbname = svrsys_test::upper(database);
    const std::string admin = svrsys_test::env("GVB_ADMIN_USER");
    user_schema_anew(schema);
    // The user's schema open to the administrator, whose model rows the tests write into the
    // versioning tables the registration grants it.
    user_sql("GRANT USAGE ON SCHEMA " + schema + " TO " + admin);
    sql("CREATE SCHEMA IF NOT EXISTS " + admin);
    sql("CREATE TABLE IF NOT EXISTS gvb.dbtune (keyword VARCHAR(32) NOT NULL, parameter_name VARCHAR(32) NOT NULL, "
        "config_string VARCHAR(2048)); GRANT SELECT ON gvb.dbtune TO PUBLIC; GRANT USAGE ON SCHEMA gvb TO PUBLIC");
    // The layers table with room for the test database's name, without its spatial-catalogue link.
    sql("ALTER TABLE gvb.layers ALTER COLUMN database_name TYPE VARCHAR(32); ALTER TABLE gvb.layers DROP CONSTRAINT "
        "layers_fk; DELETE FROM db2gse.gse_spatial_ref; DELETE FROM db2gse.gse_coord_ref;"
        "INSERT INTO db2gse.gse_coord_ref VALUES (1, 'plane', NULL, NULL, NULL, 'UNKNOWN');"
        "INSERT INTO db2gse.gse_spatial_ref VALUES (1, 'plane', -100, -200, 1000, 0, 1, -5, 10, 1)");
    reopen_as_user();
    if (HasFatalFailure()) return;
    if (DB_log_system_tables_exist(instance) != 0) {
      ASSERT_EQ(DB_log_system_tables_create(instance), 0);
    }
    ASSERT_EQ(DB_log_init(instance), 0);
  }
  void TearDown() override {
    if (instance) DB_log_end(instance);
    unsetenv("GVBEQUIVS");
    CatalogTest::TearDown();
    super_sql("DROP SCHEMA IF EXISTS " + schema + " CASCADE");
  }

  // A registration of the user's table with a row-id column, recorded in the catalogue (the
  // versioned changes read a registration's tables there) unless its id is recorded already.
  REGISTRATION reg(int id, const std::string& table, int flags = 0x1 | 0x8, const std::string& rowid = "OBJECTID") {
    sql("INSERT INTO gvb.table_registry (registration_id, database_name, owner, table_name, rowid_column, "
        "object_flags, registration_date, minimum_id) VALUES (" + std::to_string(id) + ", '" + dbname + "', '" + owner +
        "', '" + table + "', '" + rowid + "', " + std::to_string(flags) + ", 1000, 1) ON CONFLICT DO NOTHING");
    REGISTRATION r{};
    r.registration_id = id;
    std::snprintf(r.database_name, sizeof r.database_name, "%s", dbname.c_str());
    std::snprintf(r.owner, sizeof r.owner, "%s", owner.c_str());
    std::snprintf(r.table_name, sizeof r.table_name, "%s", table.c_str());
    std::snprintf(r.rowid_column, sizeof r.rowid_column, "%s", rowid.c_str());
    r.object_flags = flags;
    r.minimum_id = 1;
    r.privileges = -1;
    return r;
  }

  // A layer row for the user's table (entity flags: 2 point, 0x100000 load-only).
  void add_layer(int id, const std::string& table, int eflags = 2, const std::string& column = "SHAPE") {
    sql("INSERT INTO gvb.layers (layer_id, description, database_name, owner, table_name, spatial_column, eflags, "
        "layer_mask, minx, miny, maxx, maxy, cdate, srid, base_layer_id, gsize1, gsize2, gsize3) VALUES (" +
        std::to_string(id) + ", 'layer', '" + dbname + "', '" + owner + "', '" + table + "', '" + column + "', " +
        std::to_string(eflags) + ", 3, 1, 2, 3, 4, 1000, 1, 0, 10, 0, 0)");
  }

  long long count(const std::string& text) { return number(text); }
  bool table_exists(const std::string& name) {
    return sql("SELECT count(*) FROM pg_tables WHERE schemaname = '" + schema + "' AND tablename = '" + name + "'") ==
           "1";
  }
  bool index_exists(const std::string& name) {
    return sql("SELECT count(*) FROM pg_indexes WHERE schemaname = '" + schema + "' AND indexname = '" + name + "'") ==
           "1";
  }
  long long triggers(int layer_id) {
    return number("SELECT count(*) FROM pg_trigger WHERE lower(tgname) = 'sc_upd_casc_" + std::to_string(layer_id) +
                  "'");
  }

  // The rows (row id -> the value column) that the state sees through its lineage text, read
  // through the versioned-query builder; with a log file, only its rows.
  std::map<int, std::string> visible(const REGISTRATION& r, int state, const std::string& lineage,
                                     const std::string& value_column = "NAME", LOGFILE* logfile = nullptr) {
    std::string rowid = r.rowid_column;
    std::vector<std::string> columns = {"GVB_STATE_ID", rowid, value_column};
    std::vector<char*> names;
    for (std::string& c : columns) names.push_back(c.data());
    DB_STATE_QUERY_TABLE entry{};
    std::string business = dbname + "." + owner + "." + r.table_name;
    std::snprintf(entry.table_name, sizeof entry.table_name, "%s", business.c_str());
    entry.registration_id = r.registration_id;
    std::snprintf(entry.rowid_column, sizeof entry.rowid_column, "%s", rowid.c_str());
    entry.column_names = names.data();
    entry.column_count = 3;
    std::snprintf(entry.alias, sizeof entry.alias, "V__%d", r.registration_id);
    std::string l = lineage;
    DB_STATE_QUERY query{};
    query.kind = DB_STATE_QUERY_AS_OF_EXISTS;
    query.source_state_id = static_cast<uint32_t>(state);
    query.source_lineage = l.data();
    query.tables = &entry;
    query.table_count = 1;
    query.logfile = logfile;
    char* text = nullptr;
    int status = db_sql_generate_state_query(instance, &query, business.c_str(), owner.c_str(), 0, 0, &text, nullptr,
                                             nullptr);
    EXPECT_EQ(status, 0);
    std::string view = text ? text : "";
    std::free(text);
    std::string rows = sql("SELECT coalesce(string_agg(" + rowid + " || '=' || coalesce(" + value_column +
                           "::text, '-'), ';' ORDER BY " + rowid + "), '') FROM " + view);
    std::map<int, std::string> out;
    size_t start = 0;
    while (start < rows.size()) {
      size_t end = rows.find(';', start);
      if (end == std::string::npos) end = rows.size();
      std::string item = rows.substr(start, end - start);
      size_t eq = item.find('=');
      int id = std::stoi(item.substr(0, eq));
      EXPECT_EQ(out.count(id), 0u) << "row " << id << " seen twice in state " << state;
      out[id] = item.substr(eq + 1);
      start = end + 1;
    }
    return out;
  }
};

}  // namespace mv_test

#endif
