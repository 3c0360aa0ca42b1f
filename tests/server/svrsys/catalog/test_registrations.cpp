// Table registrations through the catalogue: the scan in blocks of 100, the registry procedures,
// the table check, the system row-id column (made, adopted, or refused on duplicates), the
// largest row id, the row query column, dependent tables and the table's locator references.
#include <cstdlib>
#include <string>
#include <vector>

#include "server/svrsys/catalog/catalog_fixture.h"
#include "svrsys/catalog/catalog_registrations.h"
#include "svrsys/catalog/catalog_status.h"
#include "svrsys/layer/layer_hooks.h"

namespace {

class Registrations : public catalog_test::CatalogTest {
 protected:
  // Schema joe is dropped with everything in it before each test, so the tests can reuse table
  // names such as PARCELS and T.
  void SetUp() override {
    CatalogTest::SetUp();
    if (HasFatalFailure()) return;
    dbname = svrsys_test::upper(database);
    sql("DROP SCHEMA IF EXISTS joe CASCADE; CREATE SCHEMA joe");
  }
  // Builds a registration in memory only; nothing is written to gvb.table_registry. The owner is
  // JOE and the minimum id 1 unless a test changes them, and privileges of -1 mean that they have
  // not been looked up yet.
  REGISTRATION reg(int id, const char* table, int flags = 0, const char* rowid = "") {
    REGISTRATION r{};
    r.registration_id = id;
    std::snprintf(r.database_name, sizeof r.database_name, "%s", dbname.c_str());
    std::snprintf(r.owner, sizeof r.owner, "%s", "JOE");
    std::snprintf(r.table_name, sizeof r.table_name, "%s", table);
    std::snprintf(r.rowid_column, sizeof r.rowid_column, "%s", rowid);
    r.object_flags = flags;
    r.minimum_id = 1;
    r.privileges = -1;
    return r;
  }
  std::string dbname;
};

TEST_F(Registrations, TheScanDeliversExactly100ThenEnds) {
  REGISTRATION r{};
  // On an empty registry the opening call already reports the end and leaves no scan open, so a
  // continuing call has nothing to go on with.
  EXPECT_EQ(DB_registration_scan(instance, 1, &r), DB_CATALOG_END);
  EXPECT_EQ(DB_registration_scan(instance, 0, &r), DB_CATALOG_NO_SCAN);
  // Row 1 gets a description of 65 characters and the others NULL. The row-id column and the
  // minimum id are left out, so the scan has to supply their defaults.
  sql("INSERT INTO gvb.table_registry (registration_id, database_name, owner, table_name, description, object_flags, "
      "registration_date) SELECT g, 'DB', 'JOE', 'T' || g, CASE WHEN g = 1 THEN repeat('d', 65) END, 3, 1000 + g "
      "FROM generate_series(1, 100) g");
  // The counter is also the expected id: the rows carry ids 1 to 100 and must arrive in that
  // order.
  int delivered = 0;
  for (int status = DB_registration_scan(instance, 1, &r); status == 0; status = DB_registration_scan(instance, 0, &r)) {
    ++delivered;
    EXPECT_EQ(r.registration_id, delivered);
    // Reading the tag as a string needs a zero byte after its three letters.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(&r.tag)), "ReG");
    EXPECT_STREQ(r.rowid_column, "");
    EXPECT_EQ(r.minimum_id, 1u) << "system row ids without a minimum id number from 1";
    // Of the 65 stored characters 63 arrive; the rest is cut off.
    if (delivered == 1) { EXPECT_EQ(std::string(r.description), std::string(63, 'd')); }
    // The same record is reused for each row, so a NULL description must clear the text that row 1
    // left behind.
    if (delivered == 2) { EXPECT_STREQ(r.description, ""); }
  }
  // With 100 rows the only block is full, so its size does not show that the data has ended. The
  // scan must still stop after row 100 and then count as closed.
  EXPECT_EQ(delivered, 100);
  EXPECT_EQ(DB_registration_scan(instance, 0, &r), DB_CATALOG_NO_SCAN);
}

TEST_F(Registrations, ProceduresRegisterChangeRenameAndDelete) {
  // Flag 0x1 is set without 0x2, which decides what the update below does with the minimum id: the
  // insert stores the 7, the update with the same record stores NULL.
  REGISTRATION r = reg(5, "PARCELS", 0x1, "OBJECTID");
  r.minimum_id = 7;
  std::snprintf(r.description, sizeof r.description, "%s", "parcels");
  ASSERT_EQ(DB_sp_registry_def_insert(instance, &r), 0) << xerr().message << xerr().second_text;
  // The record's own registration date is zero, yet the stored one must lie within 60 seconds of
  // the server's clock, so the insert sets it.
  EXPECT_EQ(sql("SELECT minimum_id || ',' || rowid_column || ',' || (abs(registration_date - extract(epoch from "
                "now())::int) < 60) FROM gvb.table_registry WHERE registration_id = 5"),
            "7,OBJECTID,true");
  EXPECT_EQ(DB_sp_registry_def_update(instance, &r), 0);  // 0x2 clear: no minimum id stored
  EXPECT_EQ(sql("SELECT minimum_id IS NULL FROM gvb.table_registry WHERE registration_id = 5"), "t");
  EXPECT_EQ(DB_sp_registry_def_change_table_name(instance, 5, "LOTS"), 0);
  db_commit();
  EXPECT_EQ(sql("SELECT table_name FROM gvb.table_registry WHERE registration_id = 5"), "LOTS");
  EXPECT_EQ(DB_sp_registry_def_delete(instance, 5), 0);
  // The first deletion removed the row, so the second finds none; that is reported as an error of
  // its own, with the procedure's name in the message.
  EXPECT_EQ(DB_sp_registry_def_delete(instance, 5), DB_CATALOG_NO_ROW);
  EXPECT_STREQ(xerr().message, "Error executing stored procedure delete_registration");
}

TEST_F(Registrations, TheTableCheckWantsThisDatabaseAndAReadableTable) {
  sql("CREATE TABLE joe.parcels (objectid INTEGER, name TEXT)");
  REGISTRATION r = reg(1, "PARCELS");
  EXPECT_EQ(DB_registration_verify_table(instance, &r), 0);
  // With flags 0 the row-id column was not looked at. Flag 0x1 brings it into the check, so a
  // column the table lacks now makes the statement fail.
  r.object_flags = 0x1;
  std::snprintf(r.rowid_column, sizeof r.rowid_column, "%s", "MISSING");
  EXPECT_EQ(DB_registration_verify_table(instance, &r), GVB_DBMS_ERROR);
  // The record still names the missing column, but the answer is now the other database: that
  // comparison comes before the table is read.
  std::snprintf(r.database_name, sizeof r.database_name, "%s", "OTHERDB");
  EXPECT_EQ(DB_registration_verify_table(instance, &r), DB_REGISTRATION_OTHER_DATABASE);
  // Assigning a whole new record also resets the flags to 0 and the database name to this one, so
  // only the table name is at fault.
  r = reg(1, "NOSUCHTABLE");
  EXPECT_EQ(DB_registration_verify_table(instance, &r), GVB_DBMS_ERROR);
  // Permissions of the administrator on its own table.
  sql("CREATE TABLE gvb.mine (a INTEGER)");
  // The first entry is given owner GVB to match gvb.mine. The second stays JOE.MINE, a table that
  // does not exist here, and its privileges of 5 must come back untouched.
  REGISTRATION list[2] = {reg(2, "MINE"), reg(3, "MINE")};
  std::snprintf(list[0].owner, sizeof list[0].owner, "%s", "GVB");
  list[1].privileges = 5;  // already looked up: left alone
  EXPECT_EQ(DB_registration_list_get_permissions(instance, list, 2), 0);
  EXPECT_NE(list[0].privileges, -1);
  EXPECT_EQ(list[1].privileges, 5);
}

TEST_F(Registrations, TheRowIdColumnIsMadeOrAdoptedButNeverRenumbered) {
  // Made on an empty table, with its unique index.
  sql("CREATE TABLE joe.fresh (name TEXT)");
  // The index name is built from the registration id: 11 gives r11_rk1. The other cases use ids of
  // their own, so each index can be looked up by name.
  REGISTRATION fresh = reg(11, "FRESH", 0x3, "OBJECTID");
  ASSERT_EQ(DB_registered_table_add_rowid_column(instance, &fresh), 0) << xerr().message;
  EXPECT_EQ(sql("SELECT indexdef LIKE 'CREATE UNIQUE INDEX r11_rk1%(objectid)' FROM pg_indexes WHERE indexname = "
                "'r11_rk1'"),
            "t");
  // A new column over rows is numbered, then indexed.
  sql("CREATE TABLE joe.filled (name TEXT); INSERT INTO joe.filled VALUES ('a'), ('b')");
  REGISTRATION filled = reg(16, "FILLED", 0x3, "OBJECTID");
  ASSERT_EQ(DB_registered_table_add_rowid_column(instance, &filled), 0) << xerr().message;
  // COUNT(DISTINCT) skips NULL, so 2 shows that both existing rows were numbered and that their
  // numbers differ.
  EXPECT_EQ(sql("SELECT count(DISTINCT objectid) FROM joe.filled"), "2");
  EXPECT_EQ(sql("SELECT count(*) FROM pg_indexes WHERE indexname = 'r16_rk1'"), "1");
  // Adopted: an integer column with unique values keeps them.
  sql("CREATE TABLE joe.unique_ids (id INTEGER, name TEXT); INSERT INTO joe.unique_ids VALUES (10, 'a'), (20, 'b')");
  REGISTRATION adopted = reg(12, "UNIQUE_IDS", 0x3, "ID");
  ASSERT_EQ(DB_registered_table_add_rowid_column(instance, &adopted), 0) << xerr().message;
  EXPECT_EQ(sql("SELECT count(*) FROM pg_indexes WHERE indexname = 'r12_rk1'"), "1");
  // The minimum id in the record is 1, but the values stay 10 and 20: adopting a column adds the
  // index and leaves the data alone.
  EXPECT_EQ(sql("SELECT string_agg(id::text, ',' ORDER BY id) FROM joe.unique_ids"), "10,20");
  // Refused: duplicate values, or a column that is not an integer; nothing changes.
  sql("CREATE TABLE joe.dups (id INTEGER, name TEXT); INSERT INTO joe.dups VALUES (1, 'a'), (1, 'b'), (2, 'c')");
  // The value 1 occurs twice, so a unique index is impossible. The refusal must come without an
  // index left behind and without the rows being changed.
  REGISTRATION dups = reg(13, "DUPS", 0x3, "ID");
  EXPECT_EQ(DB_registered_table_add_rowid_column(instance, &dups), DB_CATALOG_INVALID_COLUMN);
  EXPECT_EQ(xerr().error_code, DB_CATALOG_INVALID_COLUMN);
  EXPECT_EQ(sql("SELECT count(*) FROM pg_indexes WHERE indexname = 'r13_rk1'"), "0");
  EXPECT_EQ(sql("SELECT string_agg(id::text, ',' ORDER BY id, name) FROM joe.dups"), "1,1,2");
  // The names a, b and c are unique, so here it is the column's type that leads to the refusal.
  REGISTRATION text = reg(14, "DUPS", 0x3, "NAME");
  EXPECT_EQ(DB_registered_table_add_rowid_column(instance, &text), DB_CATALOG_INVALID_COLUMN);
  REGISTRATION missing = reg(15, "NOSUCH", 0x3, "ID");
  EXPECT_EQ(DB_registered_table_add_rowid_column(instance, &missing), DB_TABLE_NOEXIST);
  // An undefined storage keyword (DBTUNE holds the defaults only).
  sql("CREATE TABLE gvb.dbtune (keyword VARCHAR(32) NOT NULL, parameter_name VARCHAR(32) NOT NULL, config_string "
      "VARCHAR(2048)); INSERT INTO gvb.dbtune VALUES ('DEFAULTS', 'B_STORAGE', '')");
  // FRESH already has its column and index from the first case; only the keyword differs from that
  // successful call.
  std::snprintf(fresh.config_keyword, sizeof fresh.config_keyword, "%s", "NO_SUCH_KEYWORD");
  EXPECT_EQ(DB_registered_table_add_rowid_column(instance, &fresh), DB_CATALOG_BAD_KEYWORD) << xerr().message << xerr().second_text;
}

TEST_F(Registrations, LargestRowIdAndRowQueryColumn) {
  // The row with a NULL id must not disturb the maximum, which is 42.
  sql("CREATE TABLE joe.t (id INTEGER, name TEXT); INSERT INTO joe.t VALUES (4, 'a'), (42, 'b'), (NULL, 'c')");
  REGISTRATION r = reg(21, "T", 0x3, "ID");
  // Starting at 99 shows that the call writes the result itself.
  uint32_t maximum = 99;
  EXPECT_EQ(DB_registered_table_get_max_rowid(instance, &r, &maximum), 0) << xerr().message;
  EXPECT_EQ(maximum, 42u);
  REGISTRATION no_column = reg(21, "T", 0x3, "NOPE");
  // A column that does not exist is no error here: the status is 0 and the 42 from the call before
  // is overwritten with 0.
  EXPECT_EQ(DB_registered_table_get_max_rowid(instance, &no_column, &maximum), 0);
  EXPECT_EQ(maximum, 0u);
  // Multiversioned: the adds table counts below the bound only.
  sql("CREATE TABLE joe.a21 (id INTEGER); INSERT INTO joe.a21 VALUES (50), (2136997887)");
  // The adds table is named after the registration id, a21 for 21. Its 50 exceeds the 42 of the
  // base table and becomes the result, while 2136997887 lies outside the bound and is ignored.
  r.object_flags |= 0x8;
  EXPECT_EQ(DB_registered_table_get_max_rowid(instance, &r, &maximum), 0) << xerr().message;
  EXPECT_EQ(maximum, 50u);
  char column[32] = {0};
  EXPECT_EQ(DB_registered_table_get_row_query_column(instance, &r, column), 0);
  EXPECT_STREQ(column, "ID");
  REGISTRATION user = reg(22, "T", 0x1, "ID");
  EXPECT_EQ(DB_registered_table_get_row_query_column(instance, &user, column), 0) << xerr().message;
  EXPECT_STREQ(column, "ID");
  // With neither flags nor a row-id column there is nothing to query rows by, and the call answers
  // with a status of its own.
  REGISTRATION none = reg(23, "T", 0, "");
  EXPECT_EQ(DB_registered_table_get_row_query_column(instance, &none, column), DB_NO_ROW_QUERY_COLUMN);
}

TEST_F(Registrations, DependentTablesOfAMultiversionedTableAndLocatorReferences) {
  sql("CREATE TABLE joe.roads (id INTEGER); CREATE TABLE joe.a31 (id INTEGER); CREATE TABLE joe.d31 (id INTEGER)");
  // Id 31 leads to the candidates A31, D31 and E31; only those that exist are listed.
  REGISTRATION r = reg(31, "ROADS", 0x8);
  char** names = nullptr;
  int count = 0;
  ASSERT_EQ(DB_registration_get_dependent_tables(instance, &r, "JOE.ROADS", &names, &count), 0);
  // Copying into strings lets the whole list be compared at once, order included, and keeps the
  // values after the C array is freed.
  std::vector<std::string> found(names, names + count);
  EXPECT_EQ(found, std::vector<std::string>({"A31", "D31"}));  // no e31: left out
  for (int i = 0; i < count; ++i) std::free(names[i]);
  std::free(names);
  // The locator references kept for the table.
  sql("INSERT INTO gvb.metadata (record_id, object_name, object_owner, object_type, class_name, property, prop_value, "
      "creation_date) VALUES (1, 'ROADS', 'JOE', 1, 'GVB internal', 'Locator ID', '4', now()), "
      "(2, 'ROADS', 'JOE', 1, 'GVB internal', 'Locator ID', '9', now())");
  int32_t* ids = nullptr;
  ASSERT_EQ(DB_registered_table_get_locator(instance, &r, &ids, &count), 0) << xerr().message;
  ASSERT_EQ(count, 2);
  // The sum 4 + 9 = 13 holds in either order, so the test does not depend on the order in which
  // the references come back.
  EXPECT_EQ(ids[0] + ids[1], 13);
  std::free(ids);
  // The start value -1 is neither of the two answers. After deleting 4, reference 9 remains and
  // the flag is 0; deleting 9 removes the last one and sets it to 1.
  int last = -1;
  EXPECT_EQ(DB_registered_table_delete_locator(instance, &r, 4, &last), 0) << xerr().message;
  EXPECT_EQ(last, 0);
  EXPECT_EQ(DB_registered_table_delete_locator(instance, &r, 9, &last), 0);
  EXPECT_EQ(last, 1);
  EXPECT_EQ(sql("SELECT count(*) FROM gvb.metadata"), "0");
}

// A multiversioned layer's business table: its feature table comes first.
class LayerRegistrations : public Registrations {
 protected:
  // The hooks and the cache size are set before the base SetUp, so whatever that sets up already
  // finds them in place.
  void SetUp() override {
    db_layer_install_hooks();
    config.layer_cache_size = 4;
    Registrations::SetUp();
  }
};

TEST_F(LayerRegistrations, DependentTablesOfAMultiversionedLayer) {
  // The layers table with room for the test database name, without its spatial-catalogue link.
  sql("ALTER TABLE gvb.layers ALTER COLUMN database_name TYPE VARCHAR(32); ALTER TABLE gvb.layers DROP CONSTRAINT layers_fk;"
      "DELETE FROM db2gse.gse_spatial_ref; DELETE FROM db2gse.gse_coord_ref;"
      "INSERT INTO db2gse.gse_coord_ref VALUES (1, 'plane', NULL, NULL, NULL, 'UNKNOWN');"
      "INSERT INTO db2gse.gse_spatial_ref VALUES (1, 'plane', -100, -200, 1000, 0, 1, -5, 10, 1)");
  // Layer id 7 and registration id 41 differ on purpose in the table names: the feature table f7
  // follows the layer, while a41, d41 and e41 follow the registration.
  sql("INSERT INTO gvb.layers (layer_id, description, database_name, owner, table_name, spatial_column, eflags, "
      "layer_mask, minx, miny, maxx, maxy, cdate, srid, base_layer_id, gsize1, gsize2, gsize3) VALUES (7, 'layer', '" +
      dbname + "', 'JOE', 'PARCELS', 'SHAPE', 2, 3, 1, 2, 3, 4, 1000, 1, 0, 10, 0, 0);"
      "CREATE TABLE joe.parcels (shape INTEGER); CREATE TABLE joe.f7 (fid INTEGER); CREATE TABLE joe.a41 (id INTEGER);"
      "CREATE TABLE joe.d41 (id INTEGER); CREATE TABLE joe.e41 (id INTEGER)");
  // Flag 0x4 marks the table as a layer's business table and 0x8 as multiversioned; both are
  // needed to get the feature table as well as the other three.
  REGISTRATION r = reg(41, "PARCELS", 0x4 | 0x8);
  char** names = nullptr;
  int count = 0;
  ASSERT_EQ(DB_registration_get_dependent_tables(instance, &r, "JOE.PARCELS", &names, &count), 0) << xerr().message;
  std::vector<std::string> found(names, names + count);
  EXPECT_EQ(found, std::vector<std::string>({"F7", "A41", "D41", "E41"}));
  for (int i = 0; i < count; ++i) std::free(names[i]);
  std::free(names);
  // The layer's business table asks the layer for its row query column.
  char column[32] = {0};
  // The record's own row-id column is empty, so GV_ROW_ID can only have come from the layer.
  EXPECT_EQ(DB_registered_table_get_row_query_column(instance, &r, column), 0) << xerr().message;
  EXPECT_STREQ(column, "GV_ROW_ID");
  // Every layer registered at once, with flags 4; replacing empties the registry first.
  EXPECT_EQ(DB_registry_load_from_layers(instance, 0, &count), 0) << xerr().message;
  EXPECT_EQ(count, 1);
  EXPECT_EQ(sql("SELECT owner || '.' || table_name || ',' || object_flags || ',' || registration_date FROM "
                "gvb.table_registry"),
            "JOE.PARCELS,4,1000");
  // The row of the first load is still there. With 1 as the argument it is removed first, so the
  // same layer can be registered again and the table still holds one row.
  ASSERT_EQ(DB_registry_load_from_layers(instance, 1, &count), 0) << xerr().message;
  EXPECT_EQ(count, 1);
  EXPECT_EQ(sql("SELECT count(*) FROM gvb.table_registry"), "1");
}

}  // namespace
