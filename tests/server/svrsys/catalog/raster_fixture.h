// Fixture of the raster tests: a user table of the administrator (in the schema of its name)
// with a raster column whose catalogue row, four tables and triggers are made as the raster
// workers make them, and a spatial reference to join.
#ifndef GVB_TEST_RASTER_FIXTURE_H
#define GVB_TEST_RASTER_FIXTURE_H

#include <libpq-fe.h>

#include <cstring>
#include <string>

#include "server/svrsys/catalog/catalog_fixture.h"
#include "svrsys/catalog/catalog_rasters.h"

namespace catalog_test {

class RasterTest : public CatalogTest {
 protected:
  std::string owner;     // upper case, as the catalogue keeps it
  std::string schema;    // lower case, as PostgreSQL keeps it
  std::string dbname;

  void SetUp() override {
    CatalogTest::SetUp();
    if (HasFatalFailure()) return;
    owner = admin_id();
    schema = svrsys_test::env("GVB_ADMIN_USER");
    dbname = svrsys_test::upper(database);
    // The administrator's own schema may be the catalogue's, which each test makes anew.
    if (schema != "gvb") sql("DROP SCHEMA IF EXISTS " + schema + " CASCADE; CREATE SCHEMA " + schema);
    sql(
"CREATE TABLE " + schema + ".parcels (id INTEGER);"
        "CREATE TABLE gvb.dbtune (keyword VARCHAR(32) NOT NULL, parameter_name VARCHAR(32) NOT NULL, config_string "
        "VARCHAR(2048)); INSERT INTO gvb.dbtune VALUES ('DEFAULTS', 'B_STORAGE', ''), ('DEFAULTS', 'RAS_STORAGE', '');"
        "DELETE FROM db2gse.gse_spatial_ref; DELETE FROM db2gse.gse_coord_ref;"
        "INSERT INTO db2gse.gse_coord_ref VALUES (1, 'plane', 'EPSG', 4326, 'a plane', 'PLANE   ');"
        "INSERT INTO db2gse.gse_spatial_ref VALUES (1, 'SREF_1', -100, -200, 1000, 0, 1, -5, 10, 1);");
  }

  rastercolumn column_record(int id, const char* column = "RAS") {
    rastercolumn r{};
    r.column.rastercolumn_id = id;
    std::snprintf(r.column.database_name, sizeof r.column.database_name, "%s", dbname.c_str());
    std::snprintf(r.column.owner, sizeof r.column.owner, "%s", owner.c_str());
    std::snprintf(r.column.table_name, sizeof r.column.table_name, "PARCELS");
    std::snprintf(r.column.raster_column, sizeof r.column.raster_column, "%s", column);
    std::snprintf(r.column.description, sizeof r.column.description, "rasters");
    r.column.minimum_id = 1;
    return r;
  }

  // The creation road of a raster column: verify, catalogue row, tables, alteration, commit.
  void create_column(rastercolumn& r) {
    ASSERT_EQ(DB_rastercolumn_verify_table(instance, &r), 0);
    ASSERT_EQ(DB_sp_rastercolumn_def_insert(instance, &r), 0) << xerr().message;
    ASSERT_EQ(db_commit(), 0);
    ASSERT_EQ(DB_rastercolumn_create_tables(instance, r.column.rastercolumn_id, (owner + ".PARCELS").c_str()), 0)
        << xerr().message;
    ASSERT_EQ(DB_rastercolumn_alter_user_table(instance, &r, nullptr), 0) << xerr().message;
    ASSERT_EQ(db_commit(), 0);
  }

  // The SQLSTATE of a statement run on its own connection ("" when it succeeded).
  std::string state_of(const std::string& text) {
    std::string user = svrsys_test::env("GVB_ADMIN_USER"), pw = password();
    const char* keys[] = {"dbname", "user", "password", nullptr};
    const char* values[] = {database.c_str(), user.c_str(), pw.c_str(), nullptr};
    PGconn* conn = PQconnectdbParams(keys, values, 0);
    PGresult* r = PQexec(conn, text.c_str());
    std::string state;
    if (PQresultStatus(r) != PGRES_COMMAND_OK && PQresultStatus(r) != PGRES_TUPLES_OK) {
      const char* s = PQresultErrorField(r, PG_DIAG_SQLSTATE);
      state = s ? s : "?";
    }
    PQclear(r);
    PQfinish(conn);
    return state;
  }

  std::string table(const char* prefix, int id) { return schema + "." + prefix + std::to_string(id); }
};

}  // namespace catalog_test

#endif
