// Multiversion tables on the private cluster: the versioning tables made and dropped for a plain
// table and a layer's table with and without GVBEQUIVS, the layer's cascade trigger, mirrored
// "_a" indexes, columns and the view, state removal, and the row primitives of versioned edits.
#include <cctype>
#include <cstdio>
#include <map>
#include <string>

#include "server/svrsys/catalog/mv_fixture.h"
#include "svrsys/catalog/catalog_multiversion.h"
#include "svrsys/catalog/catalog_status.h"
#include "svrsys/layer/layer_business.h"
#include "svrsys/layer/layer_info.h"
#include "svrsys/layer/layer_spatial_index.h"
#include "system/gvb_status.h"

namespace {

class Multiversion : public mv_test::MvTest {
 protected:
  // The user's parcels table: row ids 1 to 3, a checked area and an index on the name.
  void parcels(const std::string& table = "parcels") {
    user_sql("CREATE TABLE " + schema + "." + table + " (objectid INTEGER NOT NULL, name VARCHAR(20), area INTEGER "
             "CHECK (area >= 0)); INSERT INTO " + schema + "." + table + " VALUES (1, 'one', 10), (2, 'two', 20), (3, "
             "'three', 30); CREATE INDEX " + table + "_name_ix ON " + schema + "." + table + " (name)");
  }
  std::string columns_of(const std::string& table) {
    return sql("SELECT string_agg(attname || CASE WHEN attnotnull THEN '!' ELSE '' END, ',' ORDER BY attnum) FROM "
               "pg_attribute WHERE attrelid = '" + schema + "." + table + "'::regclass AND attnum > 0 AND NOT "
               "attisdropped");
  }
};

class MultiversionEquivs : public Multiversion, public ::testing::WithParamInterface<bool> {};

TEST_P(MultiversionEquivs, PlainTableOnAndOff) {
  const bool equivalences = GetParam();
  mv_test::Equivalences scope(equivalences);
  parcels();
  REGISTRATION r = reg(5, "PARCELS");
  ASSERT_EQ(DB_registered_table_multiversion(instance, &r, 1), 0) << xerr().message << " " << xerr().second_text;
  EXPECT_EQ(columns_of("a5"), "objectid!,name,area,gvb_state_id!");
  EXPECT_EQ(columns_of("d5"), "gvb_state_id!,gvb_deletes_row_id!,deleted_at!");
  EXPECT_EQ(table_exists("e5"), equivalences);
  if (equivalences) {
    EXPECT_EQ(columns_of("e5"), "gvb_state_id!,gvb_row_id!,equivalence_state_id!");
    EXPECT_TRUE(index_exists("b5_ix1"));
    EXPECT_TRUE(index_exists("b5_ix2"));
  }
  for (const char* index : {"a5_rx1", "a5_sx2", "a5_rx3", "d5_ix1", "d5_ix2", "d5_ix3", "parcels_name_ix_a"})
    EXPECT_TRUE(index_exists(index)) << index;
  EXPECT_EQ(sql("SELECT string_agg(indexname, ',' ORDER BY indexname) FROM pg_indexes WHERE schemaname = '" + schema +
                "' AND tablename IN ('a5', 'd5', 'e5', 'parcels') AND indexdef LIKE 'CREATE UNIQUE%'"),
            "a5_rx3,d5_ix3");
  // The adds table keeps the business table's check and is the administrator's to write.
  EXPECT_EQ(count("SELECT count(*) FROM pg_constraint WHERE conrelid = '" + schema + ".a5'::regclass AND contype = "
                  "'c'"),
            1);
  EXPECT_EQ(sql("SELECT has_table_privilege('" + svrsys_test::env("GVB_ADMIN_USER") + "', '" + schema +
                ".d5', 'INSERT')"),
            "t");

  // A modified mark, then off: the tables and the marks go; the business table stays whole.
  STATE state{};
  state.state_id = 7;
  ASSERT_EQ(DB_registered_table_mark_modified(instance, &r, &state), 0) << xerr().message;
  EXPECT_EQ(DB_registered_table_mark_modified(instance, &r, nullptr), 0);
  db_commit();
  EXPECT_EQ(count("SELECT count(*) FROM gvb.mvtables_modified WHERE registration_id = 5"), 1);
  ASSERT_EQ(DB_registered_table_multiversion(instance, &r, 0), 0) << xerr().message;
  db_commit();
  EXPECT_FALSE(table_exists("a5"));
  EXPECT_FALSE(table_exists("d5"));
  EXPECT_FALSE(table_exists("e5"));
  EXPECT_EQ(count("SELECT count(*) FROM gvb.mvtables_modified WHERE registration_id = 5"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM " + schema + ".parcels"), 3);
}

TEST_P(MultiversionEquivs, LayerTableOnAndOffMovesTheCascadeTrigger) {
  mv_test::Equivalences scope(GetParam());
  user_sql("CREATE TABLE " + schema + ".wells (objectid INTEGER NOT NULL, name VARCHAR(20), shape db2gse.st_geometry, "
           "gv_row_id INTEGER)");
  add_layer(11, "WELLS", 2);
  // The layer's own indexes and trigger, as the layer's creation leaves them.
  LAYER* layer = nullptr;
  ASSERT_EQ(DB_layer_get_info(instance, nullptr, 11, &layer), 0) << xerr().message;
  ASSERT_EQ(DB_layer_enable_attr_indices(instance, layer), 0) << xerr().message;
  ASSERT_TRUE(index_exists("a11_ix1"));
  ASSERT_EQ(DB_layer_create_user_trigger(instance, layer), 0) << xerr().message;
  ASSERT_EQ(triggers(11), 1);

  REGISTRATION r = reg(12, "WELLS", 0x1 | 0x4 | 0x8);
  ASSERT_EQ(DB_registered_table_multiversion(instance, &r, 1), 0) << xerr().message << " " << xerr().second_text;
  EXPECT_EQ(triggers(11), 0);
  EXPECT_EQ(sql("SELECT format_type(atttypid, atttypmod) FROM pg_attribute WHERE attrelid = '" + schema +
                ".a12'::regclass AND attname = 'shape'"),
            "db2gse.st_point");
  EXPECT_EQ(columns_of("a12"), "objectid!,name,shape,gv_row_id,gvb_state_id!");
  // The layer's spatial index is not copied (its row-id index is); the adds table gets its own.
  EXPECT_EQ(sql("SELECT string_agg(indexname || CASE WHEN indexdef LIKE '%USING gist%' THEN '(gist)' ELSE '' END, "
                "',' ORDER BY indexname) FROM pg_indexes WHERE tablename = 'a12'"),
            "a11_ix1_a(gist),a11_ix2_a,a12_rx1,a12_rx3,a12_sx2");
  EXPECT_EQ(table_exists("e12"), GetParam());

  ASSERT_EQ(DB_registered_table_multiversion(instance, &r, 0), 0) << xerr().message;
  EXPECT_EQ(triggers(11), 1);
  EXPECT_FALSE(table_exists("a12"));
  EXPECT_FALSE(table_exists("e12"));

  // A layer in load-only mode: -299 and nothing made.
  sql("UPDATE gvb.layers SET eflags = eflags | 1048576 WHERE layer_id = 11");
  db_layer_cache_forget(instance, 11);
  EXPECT_EQ(DB_registered_table_multiversion(instance, &r, 1), DB_MV_LOAD_ONLY_LAYER);
  EXPECT_FALSE(table_exists("a12"));
  EXPECT_EQ(triggers(11), 1);
}

INSTANTIATE_TEST_SUITE_P(Equivs, MultiversionEquivs, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "WithEquivalences" : "Without"; });

TEST_F(Multiversion, FailedCreationsUndoAndDisableRunsEveryStep) {
  parcels();
  REGISTRATION r = reg(6, "PARCELS");
  // A deletes table that exists already: the adds table is dropped again, the error reported.
  user_sql("CREATE TABLE " + schema + ".d6 (x INTEGER)");
  EXPECT_EQ(DB_registered_table_multiversion(instance, &r, 1), DB_TABLE_EXISTS);
  EXPECT_FALSE(table_exists("a6"));
  user_sql("DROP TABLE " + schema + ".d6");
  ASSERT_EQ(DB_registered_table_multiversion(instance, &r, 1), 0) << xerr().message;
  // The adds table already gone: the deletes table still goes, the drop's failure comes back.
  user_sql("DROP TABLE " + schema + ".a6");
  EXPECT_EQ(DB_registered_table_multiversion(instance, &r, 0), DB_TABLE_NOEXIST);
  EXPECT_FALSE(table_exists("d6"));
  // An undefined storage keyword.
  std::snprintf(r.config_keyword, sizeof r.config_keyword, "NO_SUCH_KEYWORD");
  EXPECT_EQ(DB_registered_table_multiversion(instance, &r, 1), DB_CATALOG_BAD_KEYWORD);
  EXPECT_FALSE(table_exists("a6"));
  // A name that is no identifier never reaches the DBMS.
  r = reg(6, "PARCELS; DROP TABLE X");
  EXPECT_EQ(DB_registered_table_multiversion(instance, &r, 1), -322);
}

TEST_F(Multiversion, IndexesAreMirroredOnTheAddsTable) {
  parcels();
  REGISTRATION r = reg(8, "PARCELS");
  ASSERT_EQ(DB_registered_table_multiversion(instance, &r, 1), 0) << xerr().message;
  ASSERT_EQ(DB_registered_table_create_index(instance, &r, "AREA", 0, 1, "PARCELS_AREA_IX", ""), 0) << xerr().message;
  EXPECT_TRUE(index_exists("parcels_area_ix"));
  EXPECT_TRUE(index_exists("parcels_area_ix_a"));
  // Unique: refused before anything is made.
  EXPECT_EQ(DB_registered_table_create_index(instance, &r, "AREA", 1, 1, "PARCELS_U", ""), DB_MV_UNIQUE_INDEX);
  EXPECT_FALSE(index_exists("parcels_u"));
  // Long names are cut to 28 characters for the copy; a second one sharing them collides there
  // and its business index is dropped again.
  const std::string long1 = "PARCELS_INDEX_WITH_A_LONG_NAME_1", long2 = "PARCELS_INDEX_WITH_A_LONG_NAME_2";
  ASSERT_EQ(DB_registered_table_create_index(instance, &r, "NAME,AREA", 0, 1, long1.c_str(), ""), 0);
  EXPECT_TRUE(index_exists("parcels_index_with_a_long_na_a"));
  EXPECT_EQ(DB_registered_table_create_index(instance, &r, "AREA", 0, 1, long2.c_str(), ""), DB_INDEX_EXISTS);
  EXPECT_FALSE(index_exists("parcels_index_with_a_long_name_2"));
  EXPECT_TRUE(index_exists("parcels_index_with_a_long_name_1"));
  // Several at once; a unique one among them refuses the whole call.
  char area[] = "AREA", name[] = "NAME";
  char* one[] = {area};
  char* other[] = {name};
  int32_t up[] = {1};
  GV_INDEX_DEF defs[2] = {};
  defs[0] = {1, one, "P_AREA2", 0, up};
  defs[1] = {1, other, "P_NAME2", 0, up};
  ASSERT_EQ(DB_registered_table_create_indexes(instance, &r, 2, defs, ""), 0) << xerr().message;
  for (const char* index : {"p_area2", "p_area2_a", "p_name2", "p_name2_a"}) EXPECT_TRUE(index_exists(index)) << index;
  defs[1].unique = 1;
  std::snprintf(defs[0].name, sizeof defs[0].name, "P_AREA3");
  EXPECT_EQ(DB_registered_table_create_indexes(instance, &r, 2, defs, ""), DB_MV_UNIQUE_INDEX);
  EXPECT_FALSE(index_exists("p_area3"));
  // Drop takes the copy along; a copy already gone is no failure.
  ASSERT_EQ(DB_registered_table_drop_index(instance, &r, "PARCELS_AREA_IX"), 0) << xerr().message;
  EXPECT_FALSE(index_exists("parcels_area_ix"));
  EXPECT_FALSE(index_exists("parcels_area_ix_a"));
  user_sql("DROP INDEX " + schema + ".p_name2_a");
  EXPECT_EQ(DB_registered_table_drop_index(instance, &r, "P_NAME2"), 0);
  EXPECT_FALSE(index_exists("p_name2"));
  // Only the owner changes indexes.
  REGISTRATION other_owner = r;
  std::snprintf(other_owner.owner, sizeof other_owner.owner, "SOMEONE");
  EXPECT_EQ(DB_registered_table_create_index(instance, &other_owner, "AREA", 0, 1, "X_IX", ""), DB_NO_PERMISSIONS);
}

TEST_F(Multiversion, ColumnsViewsTruncateAndStateRemoval) {
  mv_test::Equivalences scope(true);
  parcels();
  REGISTRATION r = reg(9, "PARCELS");
  REGISTRATION plain = reg(9, "PARCELS", 0x1);
  EXPECT_EQ(DB_registered_table_create_imv_view(instance, &plain), DB_MV_NOT_MULTIVERSIONED);
  EXPECT_EQ(DB_registered_table_delete_imv_view(instance, &plain), DB_MV_NOT_MULTIVERSIONED);
  ASSERT_EQ(DB_registered_table_multiversion(instance, &r, 1), 0) << xerr().message;
  std::snprintf(r.imv_view_name, sizeof r.imv_view_name, "PARCELS_MV");
  ASSERT_EQ(DB_registered_table_create_imv_view(instance, &r), 0) << xerr().message << " " << xerr().second_text;
  EXPECT_EQ(count("SELECT count(*) FROM pg_views WHERE schemaname = '" + schema + "' AND viewname = 'parcels_mv'"), 1);
  // Its insert, delete and update triggers, again on the view made anew below.
  const std::string view_triggers = "SELECT count(*) FROM pg_trigger t JOIN pg_class c ON c.oid = t.tgrelid WHERE "
                                    "c.relname = 'parcels_mv' AND c.relnamespace = CAST('" + schema +
                                    "' AS regnamespace) AND t.tgtype & 64 <> 0";
  EXPECT_EQ(count(view_triggers), 3);

  // A new column reaches both tables and the rebuilt view.
  DB_COLUMN_DEF column{};
  std::snprintf(column.name, sizeof column.name, "OWNER_NAME");
  column.column_type = SB_COLUMN_STRING;
  column.size = 30;
  column.nullable = 1;
  ASSERT_EQ(DB_registered_table_add_column(instance, &r, &column), 0) << xerr().message << " " << xerr().second_text;
  EXPECT_EQ(columns_of("a9"), "objectid!,name,area,gvb_state_id!,owner_name");
  EXPECT_EQ(count("SELECT count(*) FROM pg_attribute WHERE attrelid = '" + schema +
                  ".parcels_mv'::regclass AND attname = 'owner_name'"),
            1);
  EXPECT_EQ(count(view_triggers), 3);
  EXPECT_EQ(DB_registered_table_drop_column(instance, &r, "OWNER_NAME"), DB_MV_NOT_SUPPORTED);
  EXPECT_EQ(columns_of("parcels"), "objectid!,name,area,owner_name");

  // States' rows leave the three tables; a state without rows is no failure.
  sql("INSERT INTO " + schema + ".a9 (objectid, name, gvb_state_id) VALUES (10, 'x', 3), (11, 'y', 4), (12, 'z', 5);"
      "INSERT INTO " + schema + ".d9 VALUES (0, 1, 3), (3, 10, 4), (0, 2, 5);"
      "INSERT INTO " + schema + ".e9 VALUES (3, 10, 4), (4, 11, 5), (5, 12, 6)");
  EXPECT_EQ(DB_registered_table_remove_state(instance, &r, 77), 0);
  ASSERT_EQ(DB_registered_table_remove_state_list(instance, &r, "3,4"), 0) << xerr().message;
  db_commit();
  EXPECT_EQ(sql("SELECT string_agg(objectid::text, ',' ORDER BY objectid) FROM " + schema + ".a9"), "12");
  EXPECT_EQ(sql("SELECT string_agg(gvb_deletes_row_id::text, ',') FROM " + schema + ".d9"), "2");
  EXPECT_EQ(sql("SELECT string_agg(gvb_row_id::text, ',') FROM " + schema + ".e9"), "12");
  ASSERT_EQ(DB_registered_table_truncate(instance, &r), 0) << xerr().message;
  db_commit();
  EXPECT_EQ(count("SELECT (SELECT count(*) FROM " + schema + ".a9) + (SELECT count(*) FROM " + schema +
                  ".d9) + (SELECT count(*) FROM " + schema + ".e9)"),
            0);
  EXPECT_EQ(count("SELECT count(*) FROM " + schema + ".parcels"), 3);

  const std::string trigger_functions = "SELECT count(*) FROM pg_proc WHERE proname LIKE 'parcels\\_mv\\_mv_' AND "
                                        "pronamespace = CAST('" + schema + "' AS regnamespace)";
  EXPECT_EQ(count(trigger_functions), 3);
  ASSERT_EQ(DB_registered_table_delete_imv_view(instance, &r), 0) << xerr().message;
  EXPECT_EQ(count("SELECT count(*) FROM pg_views WHERE viewname = 'parcels_mv'"), 0);
  EXPECT_EQ(count(trigger_functions), 0) << "the view's trigger functions go with it";
  // Off drops the view too (already gone: reported, every other step done).
  EXPECT_EQ(DB_registered_table_multiversion(instance, &r, 0), DB_TABLE_NOEXIST);
  EXPECT_FALSE(table_exists("e9"));
}

TEST_F(Multiversion, RowPrimitivesAndTheStateALineageSees) {
  parcels();
  REGISTRATION r = reg(10, "PARCELS");
  ASSERT_EQ(DB_registered_table_multiversion(instance, &r, 1), 0) << xerr().message;
  // State 3 (lineage 0,1,3) replaced base row 2 by an update; state 1 deleted base row 3 and
  // added row 4, which 3 deleted again.
  sql("INSERT INTO " + schema + ".a10 (objectid, name, gvb_state_id) VALUES (2, 'two v3', 3), (4, 'four', 1)");
  ASSERT_EQ(DB_registered_table_insert_delete_row(instance, &r, 2, 0, 3), 0) << xerr().message;
  ASSERT_EQ(DB_registered_table_insert_delete_row(instance, &r, 3, 0, 1), 0);
  ASSERT_EQ(DB_registered_table_insert_delete_row(instance, &r, 4, 1, 3), 0);
  // The same entry twice breaks the unique index: reported, nothing committed.
  EXPECT_EQ(DB_registered_table_insert_delete_row(instance, &r, 4, 1, 3), GVB_DBMS_ERROR);
  struct Case {
    const char* lineage;
    int row;
    int status, state;
  } cases[] = {{"0,1,3", 1, 0, 0},  {"0,1,3", 2, 0, 3}, {"0,1", 2, 0, 0},         {"0,1,3", 3, DB_MV_NO_ROW, 0},
               {"0,1", 4, 0, 1},     {"0,1,3", 4, DB_MV_NO_ROW, 0},               {"0", 3, 0, 0},
               {"0,1,3", 99, DB_MV_NO_ROW, 0}};
  for (const Case& c : cases) {
    int state = -5, feature = -5;
    EXPECT_EQ(DB_registered_table_get_row_state(instance, &r, 0, c.lineage, c.row, &state, &feature), c.status)
        << c.lineage << " row " << c.row;
    if (c.status == 0) {
      EXPECT_EQ(state, c.state) << c.lineage << " row " << c.row;
    }
  }
  // The edits are the caller's transaction: none of them is committed yet.
  EXPECT_EQ(count("SELECT count(*) FROM " + schema + ".d10"), 0);
  db_commit();
  EXPECT_EQ(count("SELECT count(*) FROM " + schema + ".d10"), 3);
  ASSERT_EQ(DB_registered_table_delete_adds_row(instance, &r, 0, 2, 3), 0);
  EXPECT_EQ(DB_registered_table_delete_adds_row(instance, &r, 0, 2, 3), 0);  // nothing left: still 0
  db_commit();
  EXPECT_EQ(sql("SELECT string_agg(objectid::text, ',') FROM " + schema + ".a10"), "4");
}

// A versioned layer whose table holds every kind of column: the adds table re-creates each as
// its own type, and a state that edited every row sees through the versioned query the values
// that the base state sees (fractions of doubles, reals and decimals, long strings, dates and
// times). Prints, per column, the two types and how many of the rows read back equal.
TEST_F(Multiversion, AddsTableKeepsEveryColumnTypeAndItsValues) {
  const int rows = 3200;
  const std::string base = schema + ".kinds";
  user_sql("CREATE TABLE " + base + " (objectid INTEGER NOT NULL, shape db2gse.st_geometry, gv_row_id INTEGER, "
      "s SMALLINT, i INTEGER, n5 DECIMAL(5,0), n62 DECIMAL(6,2), n102 DECIMAL(10,2), n150 DECIMAL(15,0), "
      "n3110 DECIMAL(31,10), r REAL, f DOUBLE PRECISION, v VARCHAR(300), v12 VARCHAR(12) NOT NULL, lv TEXT, "
      "b BYTEA, d DATE, t TIME, ts TIMESTAMP); "
      "INSERT INTO " + base + " SELECT g, NULL, g, g % 30000, g * 1000, g, (g % 9999) / 100.0, g * 1000 + 0.25, "
      "g * 10000000000, g + 0.0123456789, g + 0.25, g + 0.75, repeat('x', 280) || g, 'row ' || g, "
      "repeat('long', CASE WHEN g % 400 = 0 THEN 9000 ELSE 2 END) || g, decode(md5(g::text), 'hex'), date '2024-02-27' + g, "
      "time '00:00:01' + g * interval '17 seconds', timestamp '2020-01-01 12:34:56.789' + g * interval '61 minutes' "
      "FROM generate_series(1, " + std::to_string(rows) + ") g");
  add_layer(31, "KINDS", 2);
  REGISTRATION r = reg(32, "KINDS", 0x1 | 0x4 | 0x8);
  ASSERT_EQ(DB_registered_table_multiversion(instance, &r, 1), 0) << xerr().message << " " << xerr().second_text;

  auto types = [&](const std::string& table) {
    return sql("SELECT string_agg(attname || ':' || format_type(atttypid, atttypmod) || CASE WHEN attnotnull THEN "
               "'!' ELSE '' END, ' ' ORDER BY attnum) FROM pg_attribute WHERE attrelid = '" + schema + "." + table +
               "'::regclass AND attnum > 0 AND NOT attisdropped AND attname NOT IN ('shape', 'gvb_state_id')");
  };
  EXPECT_EQ(types("a32"), types("kinds"));

  // State 1 replaced every base row by a copy of itself.
  const std::string columns = sql("SELECT string_agg(attname, ',' ORDER BY attnum) FROM pg_attribute WHERE attrelid = '" +
                                  base + "'::regclass AND attnum > 0 AND NOT attisdropped AND attname <> 'shape'");
  sql("INSERT INTO " + schema + ".a32 (" + columns + ", gvb_state_id) SELECT " + columns + ", 1 FROM " + base +
      "; INSERT INTO " + schema + ".d32 SELECT 0, objectid, 1 FROM " + base + "; ANALYZE " + schema + ".a32; ANALYZE " +
      schema + ".d32");
  for (const char* column : {"S", "I", "N5", "N62", "N102", "N150", "N3110", "R", "F", "V", "V12", "LV", "B", "D", "T",
                             "TS"}) {
    std::map<int, std::string> before = visible(r, 0, "0", column), after = visible(r, 1, "0,1", column);
    ASSERT_EQ(before.size(), static_cast<size_t>(rows)) << column;
    int equal = 0;
    for (const auto& [id, value] : before) equal += after.count(id) && after.at(id) == value;
    std::string lower = column;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::printf("%-6s %-28s -> %-28s rows equal %d of %d\n", column,
                sql("SELECT format_type(atttypid, atttypmod) FROM pg_attribute WHERE attrelid = '" + base +
                    "'::regclass AND attname = '" + lower + "'").c_str(),
                sql("SELECT format_type(atttypid, atttypmod) FROM pg_attribute WHERE attrelid = '" + schema +
                    ".a32'::regclass AND attname = '" + lower + "'").c_str(),
                equal, rows);
    EXPECT_EQ(equal, rows) << column << ": " << before.begin()->second << " became " << after.begin()->second;
  }
}

TEST_F(Multiversion, GrantsReachTheVersioningTables) {
  parcels();
  REGISTRATION r = reg(13, "PARCELS");
  ASSERT_EQ(DB_registered_table_multiversion(instance, &r, 1), 0) << xerr().message;
  const std::string grantee = "mvg_" + std::to_string(getpid());
  if (sql("SELECT count(*) FROM pg_roles WHERE rolname = '" + grantee + "'") == "0")
    sql("CALL gvbcli.create_login_role('" + grantee + "', NULL, false)");
  auto has = [&](const std::string& table, const std::string& privilege) {
    return sql("SELECT has_table_privilege('" + grantee + "', '" + schema + "." + table + "', '" + privilege + "')") ==
           "t";
  };
  // An insert grant gives all three changing privileges on the versioning tables.
  ASSERT_EQ(DB_registered_table_grant_access(instance, &r, 2 | 8, 0, grantee.c_str()), 0) << xerr().message;
  EXPECT_TRUE(has("parcels", "INSERT"));
  EXPECT_FALSE(has("parcels", "UPDATE"));
  EXPECT_TRUE(has("a13", "UPDATE"));
  EXPECT_TRUE(has("d13", "DELETE"));
  // A revoke of SELECT alone leaves the changing privileges.
  ASSERT_EQ(DB_registered_table_revoke_access(instance, &r, 2, grantee.c_str()), 0) << xerr().message;
  EXPECT_FALSE(has("a13", "SELECT"));
  EXPECT_TRUE(has("a13", "INSERT"));
  ASSERT_EQ(DB_registered_table_revoke_access(instance, &r, 2 | 4 | 8 | 16, grantee.c_str()), 0);
  EXPECT_FALSE(has("d13", "INSERT"));
  ASSERT_EQ(DB_registered_table_multiversion(instance, &r, 0), 0);
  super_sql("DROP OWNED BY " + grantee + "; DROP ROLE " + grantee);
}

}  // namespace
