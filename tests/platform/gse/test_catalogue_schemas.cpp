// The schemas every new database of the cluster starts with: the Spatial Extender's
// catalogue (db2gse) and DB2's catalogue view of procedures (syscat), read by the queries
// the system runs.
#include "platform/dari/pg_test_support.h"

#include <string>
#include <vector>

namespace {

using pgtest::Connection;
using pgtest::Result;

// The procedure check list, in the order the instance's check names them.
const std::vector<std::string> kProcedureNames = {
    "gvb_release_proc",    "gvb_delete_registr",  "gvb_insert_registr",  "gvb_update_registr",  "gvb_rename_registr",
    "gvb_clear_modified",  "gvb_set_base_state",  "gvb_state_user_rw",   "gvb_close_state",     "gvb_current_state",
    "gvb_delete_state",    "gvb_insert_state",    "gvb_open_state",      "gvb_trim_state",      "gvb_change_v_state",
    "gvb_delete_version",  "gvb_insert_version",  "gvb_update_version",  "gvb_rename_version",  "gvb_v_is_writable",
    "gvb_in_lineage",      "gvb_set_current_v",   "gvb_flag_modified",   "gvb_range_del_ok",    "gvb_lock_sref",
    "gvb_check_spid",      "gvb_insert_layer",    "gvb_delete_layer",    "gvb_update_layer",    "gvb_update_ly_ext",
    "gvb_rename_layer",    "gvb_update_srtext",   "gvb_update_ly_srid",  "gvb_insert_raster",   "gvb_delete_raster",
    "gvb_update_raster",   "gvb_rename_raster",   "gvb_insert_metadata", "gvb_update_metadata", "gvb_delete_metadata",
    "gvb_insert_locator",  "gvb_update_locator",  "gvb_delete_locator",  "gvb_trunc_dbtune",    "gvb_insert_dbtune",
};

// The count statement as the instance's procedure check builds it.
std::string procedure_count_statement() {
  // The names are folded with upper() on the server, because the view gives schema and procedure
  // names in upper case while the list above is in lower case.
  std::string sql = "SELECT count(*) FROM syscat.procedures where procschema = upper('GVB') AND procname IN (";
  for (const std::string& name : kProcedureNames) sql += " upper('" + name + "'),";
  // The loop leaves a comma after the last name, and this overwrites it with the parenthesis that
  // closes the IN list, so the list must hold at least one name.
  sql.back() = ')';
  return sql;
}

// Each test gets a database of its own from SetUp, so exact counts such as "0" and "45" hold and
// tables need no cleaning up. Login roles belong to the whole cluster, so a test that makes one
// has to drop it itself.
class CatalogueSchemas : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp makes GoogleTest skip the test body, so the tests can use admin_
    // without checking it again.
    ASSERT_FALSE(pgtest::env("PGHOST").empty()) << "run through the test command";
    db_ = std::make_unique<pgtest::TestDatabase>("gse");
    ASSERT_EQ(db_->error(), "");
    admin_ = db_->connect_admin();
    ASSERT_TRUE(admin_->ok()) << admin_->error();
  }

  // ASSERT_TRUE returns from this helper alone, not from the calling test. After a failed
  // statement the test goes on, and its later expectations may fail as a consequence; the first
  // message, which carries the SQL text, is the one to read.
  void exec_ok(const std::string& sql) {
    Result r = admin_->exec(sql);
    ASSERT_TRUE(r.ok()) << sql << ": " << r.error();
  }

  // Members are destroyed in reverse order of declaration, so admin_ goes before db_. Keep this
  // order: PostgreSQL refuses to drop a database while a session is still connected to it.
  std::unique_ptr<pgtest::TestDatabase> db_;
  std::unique_ptr<Connection> admin_;
};

TEST_F(CatalogueSchemas, ProcedureViewCountsOnlyProceduresOfTheAdministrativeSchema) {
  // With no gvb schema yet, the statement must still run and count nothing, as the view is there
  // from the start.
  EXPECT_EQ(admin_->exec(procedure_count_statement()).value(), "0");
  exec_ok("CREATE SCHEMA gvb; CREATE SCHEMA other");
  for (size_t i = 0; i < kProcedureNames.size(); ++i) {
    // Empty bodies are enough, since the count goes by schema, name and kind of routine and never
    // calls the procedures.
    exec_ok("CREATE PROCEDURE gvb." + kProcedureNames[i] + "() LANGUAGE sql AS ''");
  }
  // The list holds nine rows of five names, so 9 * 5 = 45 procedures are found.
  EXPECT_EQ(admin_->exec(procedure_count_statement()).value(), "45");

  // Not counted: a procedure of the list under another schema, a function of a listed name
  // in place of the procedure, a procedure that is not on the list.
  exec_ok("DROP PROCEDURE gvb.gvb_in_lineage; CREATE FUNCTION gvb.gvb_in_lineage() RETURNS int LANGUAGE sql AS 'SELECT 1'");
  // The replacement has a listed name but stands in schema other, so the procschema condition
  // leaves it out.
  exec_ok("DROP PROCEDURE gvb.gvb_lock_sref; CREATE PROCEDURE other.gvb_lock_sref() LANGUAGE sql AS ''");
  exec_ok("CREATE PROCEDURE gvb.gvb_not_listed() LANGUAGE sql AS ''");
  // Two listed procedures are gone from gvb, so 45 - 2 = 43. None of the three routines made in
  // their place may raise the count.
  EXPECT_EQ(admin_->exec(procedure_count_statement()).value(), "43");
}

TEST_F(CatalogueSchemas, ProcedureViewGivesUpperCaseNames) {
  // Schema and procedure are created with unquoted names, which PostgreSQL folds to lower case;
  // the upper case expected below must therefore come from the view.
  exec_ok("CREATE SCHEMA gvb; CREATE PROCEDURE gvb.gvb_release_proc(OUT release integer) LANGUAGE sql AS 'SELECT 11'");
  Result r = admin_->exec(
      "SELECT procschema, procname, definer, parm_count, language FROM syscat.procedures WHERE procschema = 'GVB'");
  // Asserted before the cells are read, because the checks below all look at row 0.
  ASSERT_EQ(r.rows(), 1) << r.error();
  EXPECT_EQ(r.value(0, 0), "GVB");
  EXPECT_EQ(r.value(0, 1), "GVB_RELEASE_PROC");
  EXPECT_EQ(r.value(0, 2), "GVB");
  // The procedure has a single OUT parameter and no input, so a count of 1 shows that output
  // parameters are included.
  EXPECT_EQ(r.value(0, 3), "1");
  EXPECT_EQ(r.value(0, 4), "SQL");
}

TEST_F(CatalogueSchemas, SpatialExtenderCatalogueAnswersTheSystemsQueries) {
  // The texts the system runs, as they reach the server.
  const char* queries[] = {
      "SELECT srid FROM db2gse.gse_spatial_ref ",
      "SELECT srid FROM db2gse.gse_layer_geom",
      "SELECT * FROM DB2GSE.gse_layer_geom",
      "select max(srid) from db2gse.gse_spatial_ref",
      "select scid from db2gse.gse_coord_ref where srtext = 'UNKNOWN'",
      "select srid from db2gse.gse_spatial_ref sr, db2gse.gse_coord_ref cr where falsex = $1 and falsey = $2 and "
      "xyunits = $3    and falsez = $4 and zunits = $5 and falsem = $6 and munits = $7 and    srtext = 'UNKNOWN' and "
      "sr.scid = cr.scid",
      "SELECT srid, falsex, falsey, xyunits, falsez, zunits, falsem,        munits, srtext FROM   "
      "db2gse.gse_spatial_ref sr, db2gse.gse_coord_ref cr WHERE  sr.scid = cr.scid",
      "select b_table_schema, b_table_name, b_geometry_column from DB2GSE.gse_layer_geom where    f_table_schema = "
      "'GVB' and f_table_name = 'ROADS' and f_geometry_column = 'SHAPE'",
      "DELETE FROM DB2GSE.gse_layer  WHERE geo_schema = upper('gvb') AND  geo_table = upper('roads') AND  geo_column = "
      "upper('shape')",
      "DELETE FROM DB2GSE.gse_layer_geom  WHERE geo_schema = upper('gvb') AND  geo_table = upper('roads') AND  "
      "geo_column = upper('shape')",
      "insert into db2gse.gse_coord_ref (scid, sc_name, auth_name, auth_srid, \"desc\", srtext) values ( 1, 'CREF_1', "
      "NULL,NULL,NULL,'UNKNOWN')",
  };
  for (const char* sql : queries) {
    // Preparing makes the server parse the text and resolve its tables and columns without running
    // it, so the DELETE and INSERT texts change nothing. No parameter types are given, which
    // leaves the server to infer $1 to $7 from the columns they are compared with. The empty name
    // is the unnamed statement, which each round replaces.
    Result r(PQprepare(admin_->get(), "", sql, 0, nullptr));
    EXPECT_EQ(r.status(), PGRES_COMMAND_OK) << sql << ": " << r.error();
  }
}

TEST_F(CatalogueSchemas, LayersAndRasterColumnsReferToTheSpatialExtenderCatalogue) {
  // The system tables' keys into the catalogue, as the instance creates them.
  exec_ok("CREATE SCHEMA gvb");
  // A foreign key needs a unique or primary key on exactly the columns it refers to, so creating
  // this table already tests gse_layer. The second constraint names no column and therefore refers
  // to the primary key of gse_spatial_ref.
  exec_ok(
      "CREATE TABLE gvb.layers (layer_id INTEGER NOT NULL, owner VARCHAR(30) NOT NULL, table_name VARCHAR(128) NOT "
      "NULL, spatial_column VARCHAR(128) NOT NULL, srid INTEGER NOT NULL, "
      "CONSTRAINT layers_fk FOREIGN KEY (owner, table_name, spatial_column) REFERENCES DB2GSE.gse_layer (layer_schema, "
      "layer_table, layer_column), CONSTRAINT spatial_ref_fk FOREIGN KEY (srid) REFERENCES DB2GSE.gse_spatial_ref)");
  exec_ok(
      "CREATE TABLE gvb.raster_columns (rastercolumn_id INTEGER NOT NULL, srid INTEGER, "
      "CONSTRAINT rascol_fk FOREIGN KEY (srid) REFERENCES db2gse.gse_spatial_ref (srid))");

  // The coordinate system comes first, because the spatial reference below points to it through
  // scid.
  exec_ok("INSERT INTO db2gse.gse_coord_ref (scid, sc_name, srtext) VALUES (1, 'CREF_1', 'UNKNOWN')");
  exec_ok(
      "INSERT INTO db2gse.gse_spatial_ref (srid, sr_name, falsex, falsey, xyunits, falsez, zunits, falsem, munits, "
      "scid) VALUES (1, 'SREF_1', 0, 0, 1000, 0, 1, 0, 1, 1)");
  // 23505 is the SQLSTATE for a unique violation: srid 1 is taken by the row just inserted.
  EXPECT_EQ(admin_->exec("INSERT INTO db2gse.gse_spatial_ref VALUES (1, 'SREF_1', 0, 0, 1, 0, 1, 0, 1, 1)").sqlstate(),
            "23505");
  // 23503 is the SQLSTATE for a foreign key violation. The srid and name are new here, so the
  // missing scid 99 is what gets refused.
  EXPECT_EQ(admin_->exec("INSERT INTO db2gse.gse_spatial_ref VALUES (2, 'SREF_2', 0, 0, 1, 0, 1, 0, 1, 99)").sqlstate(),
            "23503");

  // A layer needs its registration first.
  EXPECT_EQ(admin_->exec("INSERT INTO gvb.layers VALUES (1, 'GVB', 'ROADS', 'SHAPE', 1)").sqlstate(), "23503");
  exec_ok("INSERT INTO db2gse.gse_layer (layer_schema, layer_table, layer_column, srid) VALUES ('GVB', 'ROADS', 'SHAPE', 1)");
  exec_ok("INSERT INTO db2gse.gse_layer_geom (f_table_schema, f_table_name, f_geometry_column, srid) VALUES ('GVB', "
          "'ROADS', 'SHAPE', 1)");
  // The same schema, table and column a second time is a duplicate, even though the srid is left
  // out.
  EXPECT_EQ(admin_->exec("INSERT INTO db2gse.gse_layer (layer_schema, layer_table, layer_column) VALUES ('GVB', "
                         "'ROADS', 'SHAPE')")
                .sqlstate(),
            "23505");
  // This is the statement refused above, and it passes now that both the registration and srid 1
  // exist.
  exec_ok("INSERT INTO gvb.layers VALUES (1, 'GVB', 'ROADS', 'SHAPE', 1)");
  EXPECT_EQ(admin_->exec("INSERT INTO gvb.raster_columns VALUES (1, 7)").sqlstate(), "23503");

  // Unregistering finds the rows by the geo_ names.
  exec_ok("DELETE FROM gvb.layers");
  // The row in gvb.layers had to go first, as its foreign key would block this delete. The row was
  // inserted through the layer_ columns with upper-case values, which upper('roads') matches.
  exec_ok("DELETE FROM DB2GSE.gse_layer  WHERE geo_schema = upper('gvb') AND  geo_table = upper('roads') AND  "
          "geo_column = upper('shape')");
  exec_ok("DELETE FROM DB2GSE.gse_layer_geom  WHERE geo_schema = upper('gvb') AND  geo_table = upper('roads') AND  "
          "geo_column = upper('shape')");
  // A DELETE that matches no row also succeeds, so the effect is checked here. Counts cannot be
  // negative, so a sum of 0 means both tables are empty.
  EXPECT_EQ(admin_->exec("SELECT (SELECT count(*) FROM db2gse.gse_layer) + (SELECT count(*) FROM db2gse.gse_layer_geom)")
                .value(),
            "0");
}

TEST_F(CatalogueSchemas, TablesColumnsAndChecksAsDb2ListsThem) {
  exec_ok("CREATE SCHEMA app; CREATE TABLE app.parcels (id INTEGER NOT NULL, name VARCHAR(12), area DECIMAL(9,2) "
          "DEFAULT 0, CONSTRAINT positive CHECK (area >= 0)); CREATE VIEW app.names AS SELECT name FROM app.parcels");
  EXPECT_EQ(admin_->exec("SELECT string_agg(tabname || ':' || type || ':' || colcount, ',' ORDER BY tabname) FROM "
                         "syscat.tables WHERE tabschema = 'APP'").value(),
            "NAMES:V:1,PARCELS:T:3");
  // Columns are numbered from 0. For DECIMAL(9,2) the length is the precision 9 and the scale is
  // 2, while INTEGER gives its 4 bytes. Joining with || yields null if one part is null, and
  // string_agg skips nulls, so a column with a missing attribute would vanish from the result.
  EXPECT_EQ(admin_->exec("SELECT string_agg(colname || ':' || colno || ':' || typename || ':' || length || ':' || "
                         "scale || ':' || nulls, ',' ORDER BY colno) FROM syscat.columns WHERE tabschema = 'APP' AND "
                         "tabname = 'PARCELS'").value(),
            "ID:0:INTEGER:4:0:N,NAME:1:VARCHAR:12:0:Y,AREA:2:DECIMAL:9:2:Y");
  // The text is PostgreSQL's own rendering of the stored expression, with the cast it added to the
  // constant, and not the source "area >= 0".
  EXPECT_EQ(admin_->exec("SELECT constname || ':' || type || ':' || text FROM syscat.checks WHERE tabschema = 'APP' "
                         "AND tabname = 'PARCELS'").value(),
            "POSITIVE:C:(area >= (0)::numeric)");
}

TEST_F(CatalogueSchemas, EveryUserReadsTheCataloguesButCannotWriteThem) {
  // Roles are shared by the whole cluster, so the process id keeps test runs at the same time from
  // using the same name.
  std::string role = "gse_user_" + std::to_string(getpid());
  exec_ok("CALL gvbcli.create_login_role('" + role + "', 'pw-" + role + "', false)");
  {
    // The inner block ends the life of this connection before the role is dropped below.
    Connection user(db_->name(), role, "pw-" + role);
    ASSERT_TRUE(user.ok()) << user.error();
    for (const char* table : {"gse_spatial_ref", "gse_coord_ref", "gse_layer", "gse_layer_geom"}) {
      EXPECT_TRUE(user.exec(std::string("SELECT * FROM db2gse.") + table).ok()) << table;
    }
    EXPECT_TRUE(user.exec(procedure_count_statement()).ok());
    // 42501 is the SQLSTATE for insufficient privilege, so the refusal comes from the rights and
    // not from the row's values.
    EXPECT_EQ(user.exec("INSERT INTO db2gse.gse_coord_ref (scid, sc_name, srtext) VALUES (5, 'CREF_5', 'x')").sqlstate(),
              "42501");
  }
  exec_ok("CALL gvbcli.drop_login_role('" + role + "')");
}

}  // namespace
