// Fixture of the layer data access's tests: an instance opened with the layer data access
// installed, a layers table of the test's own, the spatial catalogue's rows it joins, and a
// role of the test process that owns tables the administrator may or may not read.
#ifndef GVB_TEST_LAYER_FIXTURE_H
#define GVB_TEST_LAYER_FIXTURE_H

#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <set>
#include <string>

#include "server/svrsys/svrsys_fixture.h"
#include "svrsys/layer/layer_hooks.h"

namespace layer_test {

using svrsys_test::upper;

// Stamps the layer last-modified callback answers, by layer id.
inline std::map<int, int>& stamps() {
  static std::map<int, int> values;
  return values;
}
inline int32_t stamp_of(void*, int32_t layer_id) { return stamps()[layer_id]; }

// Tables the registration callback knows as carrying layers (owner.table, upper case).
inline std::set<std::string>& layer_tables() {
  static std::set<std::string> names;
  return names;
}
inline std::set<std::string>& registered_tables() {
  static std::set<std::string> names;
  return names;
}
inline int32_t registration_of(void*, const char* name, REGISTRATION* out) {
  std::string key = upper(name);
  if (!registered_tables().count(key) && !layer_tables().count(key)) return -220;
  *out = REGISTRATION{};
  out->object_flags = layer_tables().count(key) ? 4 : 0;
  return 0;
}

class LayerTest : public svrsys_test::InstanceTest {
 protected:
  std::string role;
  std::string dbname;

  void SetUp() override {
    db_layer_install_hooks();
    stamps().clear();
    layer_tables().clear();
    registered_tables().clear();
    if (config.layer_cache_size == 0 && !no_cache) config.layer_cache_size = 1;
    config.layer_time_fn = stamp_of;
    config.registration_by_name_fn = registration_of;
    svrsys_test::InstanceTest::SetUp();
    dbname = upper(database);
    role = "lt_owner_" + std::to_string(getpid());
    if (sql("SELECT count(*) FROM pg_roles WHERE rolname = '" + role + "'") == "0")
      sql("CALL gvbcli.create_login_role('" + role + "', NULL, false)");
    sql("CREATE TABLE gvb.layers (layer_id INTEGER NOT NULL UNIQUE, description VARCHAR(65), "
        "database_name VARCHAR(32), owner VARCHAR(32) NOT NULL, table_name VARCHAR(128) NOT NULL, "
        "spatial_column VARCHAR(128) NOT NULL, eflags INTEGER NOT NULL, layer_mask INTEGER NOT NULL, "
        "minx DOUBLE PRECISION NOT NULL, miny DOUBLE PRECISION NOT NULL, maxx DOUBLE PRECISION NOT NULL, "
        "maxy DOUBLE PRECISION NOT NULL, cdate INTEGER NOT NULL, layer_config VARCHAR(32), optimal_array_size "
        "INTEGER, stats_date INTEGER, minimum_id INTEGER, srid INTEGER NOT NULL, base_layer_id INTEGER NOT NULL, "
        "gsize1 DOUBLE PRECISION NOT NULL, gsize2 DOUBLE PRECISION NOT NULL, gsize3 DOUBLE PRECISION NOT NULL);"
        "GRANT SELECT ON gvb.layers TO PUBLIC;"
        "DELETE FROM db2gse.gse_spatial_ref; DELETE FROM db2gse.gse_coord_ref;"
        "INSERT INTO db2gse.gse_coord_ref VALUES (1, 'plane', NULL, NULL, NULL, 'UNKNOWN');"
        "INSERT INTO db2gse.gse_spatial_ref VALUES (1, 'plane', -100, -200, 1000, 0, 1, -5, 10, 1);"
        "DROP SCHEMA IF EXISTS oth CASCADE; CREATE SCHEMA oth;");
  }

  bool no_cache = false;

  // A layers row; description, keyword, array size, statistics date and minimum id may be
  // NULL (the text "NULL").
  void add_layer(int id, const std::string& owner, const std::string& table, const std::string& column = "SHAPE",
                 int eflags = 2, int base = 0, const std::string& tail = "'layer', 'KEYWORD', 100, 7, 5") {
    sql("INSERT INTO gvb.layers (layer_id, description, layer_config, optimal_array_size, stats_date, minimum_id, "
        "database_name, owner, table_name, spatial_column, eflags, layer_mask, minx, miny, maxx, maxy, cdate, "
        "srid, base_layer_id, gsize1, gsize2, gsize3) VALUES (" +
        std::to_string(id) + ", " + tail + ", '" + dbname + "', '" + owner + "', '" + table + "', '" + column +
        "', " + std::to_string(eflags) + ", 3, 1, 2, 3, 4, 1000, 1, " + std::to_string(base) + ", 10, 0, 0)");
  }

  // A table of the test's role in schema oth (the administrator is not its owner, nor a member
  // of the role: the cluster's superuser hands it over).
  void other_table(const std::string& table, const std::string& grant = "") {
    super_sql("CREATE TABLE oth." + table + " (shape INTEGER); ALTER TABLE oth." + table + " OWNER TO " + role);
    if (!grant.empty()) super_sql("GRANT " + grant + " ON oth." + table + " TO " + svrsys_test::env("GVB_ADMIN_USER"));
  }
};

}  // namespace layer_test

#endif
