// Spatial references and the Spatial Extender registration on the private cluster: numbering
// of new references and coordinate systems, finding an equal reference again, the stream's
// memory, registering plain and view layers, a refused registration, and unregistering.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "gm/gm81.h"
#include "server/svrsys/layer/layer_fixture.h"
#include "svrsys/db_context.h"
#include "svrsys/db_core.h"
#include "svrsys/db_instance.h"
#include "svrsys/db_stream.h"
#include "svrsys/layer/layer_table.h"
#include "svrsys/layer/layer_sref.h"
#include "system/gvb_status.h"

namespace {

struct Reference {
  GmCoordRef* ref = nullptr;
  Reference(double falsex, double xyunits, const char* srtext) {
    GmCoordRefCreate(&ref);
    GmCoordRefSetXY(ref, falsex, -200, xyunits);
    GmCoordRefSetZ(ref, 0, 1);
    GmCoordRefSetM(ref, -5, 10);
    if (srtext) GmCoordRefSetByDescription(ref, srtext);
  }
  ~Reference() { GmCoordRefFree(ref); }
};

class Srefs : public layer_test::LayerTest {
 protected:
  void SetUp() override {
    LayerTest::SetUp();
    sql("DELETE FROM db2gse.gse_layer_geom; DELETE FROM db2gse.gse_layer; DELETE FROM db2gse.gse_spatial_ref; "
        "DELETE FROM db2gse.gse_coord_ref; DROP SCHEMA IF EXISTS srt CASCADE; CREATE SCHEMA srt");
  }
  void TearDown() override {
    LayerTest::TearDown();
    sql("DELETE FROM db2gse.gse_layer_geom; DELETE FROM db2gse.gse_layer");
  }
  long long count(const std::string& where) { return number("SELECT count(*) FROM " + where); }
};

TEST_F(Srefs, AnEmptyCatalogueStartsAtOneAndAnEqualReferenceIsFoundAgain) {
  Reference r(-100, 1000, "PROJCS[\"one\"]");
  int32_t srid = 0;
  EXPECT_EQ(db_get_srid(instance, nullptr, r.ref, &srid), DB_SREF_NOT_FOUND);
  ASSERT_EQ(db_get_or_create_srid(r.ref, &srid), 0);
  EXPECT_EQ(srid, 1);
  EXPECT_EQ(sql("SELECT sr_name || '/' || scid || '/' || falsex || '/' || munits FROM db2gse.gse_spatial_ref"),
            "SREF_1/1/-100/10");
  EXPECT_EQ(sql("SELECT sc_name || '/' || srtext FROM db2gse.gse_coord_ref"), "CREF_1/PROJCS[\"one\"]");

  int32_t again = 0;
  ASSERT_EQ(db_get_or_create_srid(r.ref, &again), 0);
  EXPECT_EQ(again, 1);
  EXPECT_EQ(count("db2gse.gse_spatial_ref"), 1);
  EXPECT_EQ(count("db2gse.gse_coord_ref"), 1);

  // Other units with the same text: a new spatial reference over the existing system.
  Reference finer(-100, 5000, "PROJCS[\"one\"]");
  ASSERT_EQ(db_get_or_create_srid(finer.ref, &srid), 0);
  EXPECT_EQ(srid, 2);
  EXPECT_EQ(sql("SELECT sr_name || '/' || scid FROM db2gse.gse_spatial_ref WHERE srid = 2"), "SREF_2/1");
  EXPECT_EQ(count("db2gse.gse_coord_ref"), 1);

  // Without a text: stored as "UNKNOWN" and found again.
  Reference bare(0, 100, nullptr);
  ASSERT_EQ(db_get_or_create_srid(bare.ref, &srid), 0);
  EXPECT_EQ(srid, 3);
  EXPECT_EQ(sql("SELECT srtext FROM db2gse.gse_coord_ref WHERE scid = 2"), "UNKNOWN");
  ASSERT_EQ(db_get_or_create_srid(bare.ref, &again), 0);
  EXPECT_EQ(again, 3);
  EXPECT_EQ(count("db2gse.gse_spatial_ref"), 3);
}

TEST_F(Srefs, NewNumbersFollowTheLargest) {
  sql("INSERT INTO db2gse.gse_coord_ref VALUES (41, 'x', NULL, NULL, NULL, 'PROJCS[\"old\"]');"
      "INSERT INTO db2gse.gse_spatial_ref VALUES (41, 'x', 0, 0, 1, 0, 1, 0, 1, 41)");
  // A text with a quote reaches the catalogue as a value, not as SQL.
  Reference r(1, 10, "PROJCS[\"it's new\"]");
  int32_t srid = 0;
  ASSERT_EQ(db_create_srid(0, r.ref, &srid), 0);
  EXPECT_EQ(srid, 42);
  EXPECT_EQ(sql("SELECT sr_name || '/' || scid FROM db2gse.gse_spatial_ref WHERE srid = 42"), "SREF_42/42");
  EXPECT_EQ(sql("SELECT sc_name || '/' || srtext FROM db2gse.gse_coord_ref WHERE scid = 42"),
            "CREF_42/PROJCS[\"it's new\"]");
  int32_t scid = 0;
  EXPECT_EQ(S_db_odbc_get_scid(instance, nullptr, r.ref, &scid), 0);
  EXPECT_EQ(scid, 42);
  int32_t made = 0;
  ASSERT_EQ(db_create_scid(0, r.ref, &made), 0);
  EXPECT_EQ(made, 43);
  EXPECT_EQ(sql("SELECT sc_name FROM db2gse.gse_coord_ref WHERE scid = 43"), "CREF_43");
}

TEST_F(Srefs, AStreamRemembersItsLastReference) {
  Reference a(-100, 1000, "PROJCS[\"a\"]"), b(-100, 1000, "PROJCS[\"b\"]");
  int32_t srid_a = 0, srid_b = 0, srid = 0;
  ASSERT_EQ(db_get_or_create_srid(a.ref, &srid_a), 0);
  ASSERT_EQ(db_get_or_create_srid(b.ref, &srid_b), 0);
  DB_STREAM* stream = nullptr;
  ASSERT_EQ(DB_stream_init(&stream, instance, DB_STREAM_USER_TAG{"GVB", {}}, DB_STREAM_SPEC{}), 0);
  ASSERT_EQ(db_get_srid(instance, stream, a.ref, &srid), 0);
  EXPECT_EQ(srid, srid_a);

  // The catalogue row goes: the stream answers from its memory, a call without it does not.
  sql("DELETE FROM db2gse.gse_spatial_ref WHERE srid = " + std::to_string(srid_a));
  srid = 0;
  EXPECT_EQ(db_get_srid(instance, stream, a.ref, &srid), 0);
  EXPECT_EQ(srid, srid_a);
  EXPECT_EQ(db_get_srid(instance, nullptr, a.ref, &srid), DB_SREF_NOT_FOUND);

  // Another reference asks the catalogue and replaces the memory.
  ASSERT_EQ(db_get_srid(instance, stream, b.ref, &srid), 0);
  EXPECT_EQ(srid, srid_b);
  EXPECT_TRUE(GmCoordRefIsEqual(stream->coordref, b.ref));
  EXPECT_EQ(db_get_srid(instance, stream, a.ref, &srid), DB_SREF_NOT_FOUND);
  std::free(DB_stream_free(stream));  // the contents, then the record
}

class Registration : public Srefs {
 protected:
  int32_t srid = 0;
  void SetUp() override {
    Srefs::SetUp();
    Reference r(-100, 1000, "PROJCS[\"reg\"]");
    ASSERT_EQ(db_get_or_create_srid(r.ref, &srid), 0);
    sql("CREATE TABLE srt.parcels (name VARCHAR(10), shape db2gse.st_polygon);"
        "CREATE VIEW srt.parcel_view AS SELECT name, shape FROM srt.parcels");
  }
  LAYER layer(const char* table, int base = 0) {
    LAYER l{};
    std::strcpy(l.owner, "SRT");
    std::strcpy(l.table_name, table);
    std::strcpy(l.spatial_column, "SHAPE");
    l.layer_config = 16;
    l.base_layer_id = base;
    return l;
  }
  std::string geom_row(const char* table) {
    return sql("SELECT b_table_schema || '.' || b_table_name || '.' || b_geometry_column || '/' || srid FROM "
               "db2gse.gse_layer_geom WHERE f_table_name = '" + std::string(table) + "'");
  }
};

TEST_F(Registration, PlainAndViewLayersNameTheirBaseColumns) {
  LAYER plain = layer("PARCELS");
  ASSERT_EQ(db_gse_register_layer(instance, &plain, srid), 0);
  db_commit();
  EXPECT_EQ(geom_row("PARCELS"), "SRT.PARCELS.SHAPE/" + std::to_string(srid));

  // The view layer's base is the layer row of the table.
  add_layer(7, "SRT", "PARCELS", "SHAPE", 16);
  sql("UPDATE gvb.layers SET srid = " + std::to_string(srid) + " WHERE layer_id = 7");
  LAYER view = layer("PARCEL_VIEW", 7);
  ASSERT_EQ(db_gse_register_layer(instance, &view, srid), 0);
  db_commit();
  EXPECT_EQ(geom_row("PARCEL_VIEW"), "SRT.PARCELS.SHAPE/" + std::to_string(srid));
  EXPECT_EQ(count("db2gse.gse_layer WHERE layer_schema = 'SRT'"), 2);

  // Registering again is accepted (the extender's "already registered").
  EXPECT_EQ(db_gse_register_layer(instance, &plain, srid), 0);
  db_commit();
}

TEST_F(Registration, AColumnHoldingValuesIsRefusedAndRolledBack) {
  ASSERT_EQ(db_execute_ddlsql("INSERT INTO SRT.PARCELS (NAME, SHAPE) VALUES ('a', DB2GSE.ST_Polygon())", 1,
                              DB_DDL_COMMIT),
            0);
  // Work of the caller that the refusal undoes.
  ASSERT_EQ(db_execute_ddlsql("INSERT INTO SRT.PARCELS (NAME) VALUES ('open')", 1, DB_DDL_LEAVE_OPEN), 0);
  LAYER plain = layer("PARCELS");
  EXPECT_EQ(db_gse_register_layer(instance, &plain, srid), DB_LAYER_COLUMN_HOLDS_DATA);
  db_commit();
  EXPECT_EQ(count("srt.parcels"), 1);
  EXPECT_EQ(count("db2gse.gse_layer"), 0);
  DB_XERR* xerr = db_instance_xerr();
  EXPECT_EQ(xerr->dbms_code, -8);
  EXPECT_NE(std::string(xerr->message).find("SQL0008N"), std::string::npos) << xerr->message;

  // A layer on a base layer that does not exist: -51, nothing registered.
  LAYER orphan = layer("PARCEL_VIEW", 99);
  EXPECT_EQ(db_gse_register_layer(instance, &orphan, srid), GVB_DBMS_ERROR);
  db_commit();
  EXPECT_EQ(count("db2gse.gse_layer"), 0);
}

TEST_F(Registration, UnregisteringClearsTheExtenderRowsAndCommits) {
  LAYER plain = layer("PARCELS");
  ASSERT_EQ(db_gse_register_layer(instance, &plain, srid), 0);
  db_commit();
  EXPECT_EQ(db_gse_unregister_layer(instance, "SRT", "PARCELS", "SHAPE"), 0);
  EXPECT_EQ(count("db2gse.gse_layer"), 0);
  EXPECT_EQ(count("db2gse.gse_layer_geom"), 0);

  // A column the extender does not know (a leftover geometry row only, its table gone): the
  // procedure removes the row for the administrator, and the deletion is committed (seen from
  // outside).
  sql("INSERT INTO db2gse.gse_layer_geom (f_table_schema, f_table_name, f_geometry_column, srid) VALUES "
      "('SRT', 'GONE', 'SHAPE', " + std::to_string(srid) + ")");
  EXPECT_EQ(db_gse_unregister_layer(instance, "srt", "gone", "shape"), 0);
  EXPECT_EQ(count("db2gse.gse_layer_geom"), 0);

  // Names are values: a quote in one changes nothing else.
  sql("INSERT INTO db2gse.gse_layer_geom (f_table_schema, f_table_name, f_geometry_column, srid) VALUES "
      "('SRT', 'KEEP', 'SHAPE', " + std::to_string(srid) + ")");
  EXPECT_EQ(db_gse_unregister_layer(instance, "SRT", "X' OR '1'='1", "SHAPE"), 0);
  EXPECT_EQ(count("db2gse.gse_layer_geom"), 1);
}

// A plain role (login and nothing else, its own schema and table) makes a spatial reference
// and registers its layer's column through the library: the extender's procedures take the
// catalogue's locks and ids for it.
TEST_F(Srefs, APlainRoleMakesAReferenceAndRegistersItsColumn) {
  const std::string plain = "lt_plain_" + std::to_string(getpid());
  const std::string password = "pw-" + plain;
  sql("CALL gvbcli.drop_login_role('" + plain + "'); CALL gvbcli.create_login_role('" + plain + "', '" + password +
      "', true)");
  svrsys_test::pg_as(plain, password, database,
                     "CREATE TABLE " + plain + ".roads (name VARCHAR(10), shape db2gse.st_linestring)");
  // A process holds one connection: the administrator's goes before another role's opens.
  DB_instance_close(instance);
  instance = nullptr;
  DB_INSTANCE* as_plain = nullptr;
  ASSERT_EQ(DB_instance_open(database.c_str(), plain.c_str(), password.c_str(), &config, &as_plain), 0);
  Reference r(-50, 100, "PROJCS[\"plain\"]");
  int32_t made = 0;
  EXPECT_EQ(db_get_or_create_srid(r.ref, &made), 0);
  EXPECT_EQ(made, 1);  // the catalogue was empty
  LAYER l{};
  std::snprintf(l.owner, sizeof l.owner, "%s", layer_test::upper(plain).c_str());
  std::strcpy(l.table_name, "ROADS");
  std::strcpy(l.spatial_column, "SHAPE");
  l.layer_config = 16;
  EXPECT_EQ(db_gse_register_layer(as_plain, &l, made), 0);
  db_commit();
  DB_instance_close(as_plain);
  EXPECT_EQ(sql("SELECT sr_name || '/' || scid || '/' || falsex FROM db2gse.gse_spatial_ref"), "SREF_1/1/-50");
  EXPECT_EQ(sql("SELECT sc_name || '/' || srtext FROM db2gse.gse_coord_ref"), "CREF_1/PROJCS[\"plain\"]");
  EXPECT_EQ(count("db2gse.gse_layer WHERE layer_table = 'ROADS' AND srid = 1"), 1);

  // Another plain role may not unregister it: refused, the rows stay. Its owner may: the
  // extender's procedure removes the rows, which neither role could write itself.
  const std::string other = plain + "_o";
  sql("CALL gvbcli.drop_login_role('" + other + "'); CALL gvbcli.create_login_role('" + other + "', '" + password + "', false)");
  const std::string owner = layer_test::upper(plain);
  for (const std::string& role : {other, plain}) {
    DB_INSTANCE* as_role = nullptr;
    ASSERT_EQ(DB_instance_open(database.c_str(), role.c_str(), password.c_str(), &config, &as_role), 0);
    EXPECT_EQ(db_gse_unregister_layer(as_role, owner.c_str(), "ROADS", "SHAPE"), role == other ? GVB_DBMS_ERROR : 0)
        << role;
    DB_instance_close(as_role);
    EXPECT_EQ(count("db2gse.gse_layer WHERE layer_table = 'ROADS'") + count("db2gse.gse_layer_geom WHERE "
                                                                               "f_table_name = 'ROADS'"),
              role == other ? 2 : 0)
        << role;
  }
  sql("CALL gvbcli.drop_login_role('" + other + "')");
  svrsys_test::pg_as(plain, password, database, "DROP SCHEMA " + plain + " CASCADE");
  sql("CALL gvbcli.drop_login_role('" + plain + "')");
}

}  // namespace
