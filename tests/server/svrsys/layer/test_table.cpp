// Tables from column definitions and back: the type mapping with its refusals, the row-id
// column's place, DBTUNE keywords, the description's row-id, layer and GV_ROW_ID rules, views
// over layer columns, column addition and the check-constraint and grant copies.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "server/svrsys/layer/layer_fixture.h"
#include "svrsys/db_core.h"
#include "svrsys/db_systables.h"
#include "svrsys/layer/layer_info.h"
#include "svrsys/layer/layer_table.h"


namespace {

using layer_test::LayerTest;
using layer_test::upper;

// Builds one definition with the fields not given left zero, which includes rowid_type. A name
// longer than the field is cut by snprintf and still ends in a null. Size 0 and digits 0 ask for
// the type's own default, as type 5 without a size becomes varying(254) below; columns are
// nullable unless the last argument is 0.
DB_COLUMN_DEF column(const char* name, int type, int size = 0, int digits = 0, int nullable = 1) {
  DB_COLUMN_DEF c{};
  std::snprintf(c.name, sizeof c.name, "%s", name);
  c.column_type = type;
  c.size = size;
  c.decimal_digits = static_cast<int16_t>(digits);
  c.nullable = nullable;
  return c;
}

// Shared ground of the table tests: create() sends definitions to the library, layout() reads from
// PostgreSQL's own catalogue what came of them, and describe() brings them back through the
// library. Comparing the last two catches an error that creating and describing would otherwise
// make alike and hide.
class Tables : public LayerTest {
 protected:
  // The base set-up has to come first, as the DBTUNE rows are written through what it prepares.
  // RefusedDefinitionsCreateNothing counts these three rows again, so a row added here changes the
  // number expected there.
  void SetUp() override {
    LayerTest::SetUp();
    sql("CREATE TABLE gvb.dbtune (keyword VARCHAR(32) NOT NULL, parameter_name VARCHAR(32) NOT NULL, "
        "config_string VARCHAR(2048));"
        "INSERT INTO gvb.dbtune VALUES ('DEFAULTS', 'B_STORAGE', ''), ('BIG', 'LOB_SIZE', '2M'), "
        "('BIG', 'B_STORAGE', 'IN USERSPACE1')");
  }

  // The vector is taken by value, so a test can pass a braced list and the library gets an array
  // it may write to without touching the caller's definitions. The count always comes from the
  // vector and cannot disagree with the array.
  int create(const std::string& table, std::vector<DB_COLUMN_DEF> columns, const char* keyword = "") {
    return DB_table_create(instance, table.c_str(), static_cast<int32_t>(columns.size()), columns.data(), keyword, 0);
  }

  // name:type of each column as PostgreSQL keeps them, in table order.
  std::string layout(const std::string& table) {
    // A NOT NULL column gets a trailing "!", so an integer column n that refuses nulls reads
    // "n:integer!". Positions above 0 leave out PostgreSQL's system columns, and dropped columns,
    // which stay in pg_attribute, are filtered as well. The cast to regclass fails for a table
    // that does not exist.
    return sql("SELECT string_agg(attname || ':' || format_type(atttypid, atttypmod) || "
               "CASE WHEN attnotnull THEN '!' ELSE '' END, ' ' ORDER BY attnum) FROM pg_attribute "
               "WHERE attrelid = 'gvb." + table + "'::regclass AND attnum > 0 AND NOT attisdropped");
  }

  // Copies the library's array into a vector and frees the original, so callers own nothing. The
  // status goes out through the pointer because the vector alone cannot tell a failure from a
  // table without columns.
  std::vector<DB_COLUMN_DEF> describe(const std::string& table, const REGISTRATION* registration, int* status) {
    int16_t count = 0;
    // With null and a count of 0 as starting values, a call that fails without setting them yields
    // an empty range below, and free() accepts the null.
    DB_COLUMN_DEF* defs = nullptr;
    *status = DB_table_describe(instance, table.c_str(), registration, &count, &defs);
    std::vector<DB_COLUMN_DEF> out(defs, defs + count);
    std::free(defs);
    return out;
  }
};

// Takes each type through a full circle: definitions to table, table to catalogue text, table to
// definitions, and those to a second table that must look the same.
TEST_F(Tables, TypeMappingCreatesAndDescribesBack) {
  // Size and digits steer the choice within a type. Type 2 stays an integer with size 0 or 10 but
  // becomes numeric(7,0) with 7; type 4 with 40 digits is cut to numeric(31,3); type 5 becomes
  // text at 40000. Since the cases become columns of one table, their names must differ.
  struct Case {
    DB_COLUMN_DEF in;
    const char* pg_type;  // as PostgreSQL keeps it
    // A type_back of 0 means the described type is not compared, which is how the numeric columns
    // are marked.
    int type_back, size_back, digits_back;
  } cases[] = {
      {column("S", 1), "smallint", 1, 0, 0},
      {column("I", 2), "integer", 2, 0, 0},
      {column("I10", 2, 10), "integer", 2, 0, 0},
      {column("I7", 2, 7), "numeric(7,0)", 0, 0, 0},
      {column("F", 3), "numeric(6,2)", 0, 0, 0},
      {column("F52", 3, 5, 2), "numeric(5,2)", 0, 0, 0},
      {column("D", 4), "double precision", 4, 0, 0},
      {column("D40", 4, 40, 3), "numeric(31,3)", 0, 0, 0},
      {column("V", 5), "character varying(254)", 5, 254, 0},
      {column("V300", 5, 300), "character varying(300)", 5, 300, 0},
      {column("V40000", 5, 40000), "text", 5, 0, 0},
      {column("R", 3, 7), "real", 3, 7, 0},
      {column("V12", 5, 12, 0, 0), "character varying(12)!", 5, 12, 0},
      {column("B", 6), "bytea", 6, 0, 0},
      {column("T", 7), "timestamp without time zone", 7, 0, 0},
      {column("DT", 7, 10), "date", 7, 10, 0},
      {column("TM", 7, 8), "time without time zone", 7, 8, 0},
  };
  std::vector<DB_COLUMN_DEF> columns;
  for (const Case& c : cases) columns.push_back(c.in);
  ASSERT_EQ(create("gvb.mapped", columns), 0);
  // Kept for the whole test, because the table made from the described columns is compared with
  // this text at the end.
  std::string kept = layout("mapped");
  for (const Case& c : cases) {
    std::string part = std::string(c.in.name) + ":" + c.pg_type;
    // The cases name their columns in upper case while the catalogue text has them in lower case.
    // The cast to unsigned char matters because tolower is undefined for negative values other
    // than EOF.
    for (auto& ch : part) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    // The blanks around both texts make the search match whole entries. Without them "t:date"
    // would be found inside "dt:date", and a nullable "v12:character varying(12)" would match the
    // entry that ends in "!".
    EXPECT_NE((" " + kept + " ").find(" " + part + " "), std::string::npos) << part << " in " << kept;
  }

  int status = 0;
  // No registration is passed, so there is no row-id column to mark and each column must come back
  // with DB_ROWID_NONE.
  std::vector<DB_COLUMN_DEF> back = describe("gvb.mapped", nullptr, &status);
  ASSERT_EQ(status, 0);
  // This has to stop the test on a mismatch, since the loop below uses one index for both the
  // described columns and the cases.
  ASSERT_EQ(back.size(), std::size(cases));
  for (size_t i = 0; i < back.size(); ++i) {
    EXPECT_STRCASEEQ(back[i].name, cases[i].in.name);
    EXPECT_EQ(back[i].rowid_type, DB_ROWID_NONE);
    // The described value may be any nonzero number, so both sides are reduced to true or false.
    // V12 is the case that expects false.
    EXPECT_EQ(back[i].nullable != 0, cases[i].in.nullable == 1) << back[i].name;
    if (cases[i].type_back) { EXPECT_EQ(back[i].column_type, cases[i].type_back) << back[i].name; }
  }
  // What the describe gives, created again, is the same table.
  ASSERT_EQ(create("gvb.mapped_again", back), 0);
  // The two texts are compared whole, so column order, sizes and the NOT NULL marks must agree as
  // well as the types.
  EXPECT_EQ(layout("mapped_again"), kept);
  // Not so for a table made in SQL: CHAR(n) comes back as VARCHAR(n), a DECIMAL(p,0) of at most
  // 4 digits as SMALLINT, a DECIMAL of more than 31 digits with 31.
  sql("CREATE TABLE gvb.made_in_sql (c CHAR(4), d4 DECIMAL(4,0), d40 DECIMAL(40,3))");
  const std::vector<DB_COLUMN_DEF> made = describe("gvb.made_in_sql", nullptr, &status);
  ASSERT_EQ(status, 0);
  ASSERT_EQ(create("gvb.made_again", made), 0);
  EXPECT_EQ(layout("made_again"), "c:character varying(4) d4:smallint d40:numeric(31,3)");
  // The definition itself is a valid one, so the status can only come from the name being taken.
  EXPECT_EQ(create("gvb.mapped", {column("A", 1)}), DB_TABLE_EXISTS);
  // Keeps the message of an expected failure out of the test output. GoogleTest allows one capture
  // of stderr at a time, so each capture must be ended by GetCapturedStderr before the next
  // begins.
  testing::internal::CaptureStderr();
  EXPECT_EQ(describe("gvb.nowhere", nullptr, &status).size(), 0u);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(status, DB_TABLE_NOEXIST);
}

// Each case breaks one rule, and the table must be absent after each, so a definition is either
// carried out whole or not at all.
TEST_F(Tables, RefusedDefinitionsCreateNothing) {
  // The sizes sit next to ones the mapping test accepts: type 2 is refused with 4 but passes with
  // 7, type 3 is refused with 8,2 but passes with 5,2. Types 8 and 31 both count as spatial, so
  // together they are one too many, and a spatial column must be nullable. GV_ROW_ID, in either
  // case of letters, must be nullable and of type 2.
  struct Case {
    std::vector<DB_COLUMN_DEF> columns;
    const char* keyword;
    int status;
  } cases[] = {
      {{column("A", 2, 4)}, "", DB_TABLE_INVALID_COLUMN},
      {{column("A", 1, 6)}, "", DB_TABLE_INVALID_COLUMN},
      {{column("A", 3, 8, 2)}, "", DB_TABLE_INVALID_COLUMN},
      {{column("A", 4, 5, 0)}, "", DB_TABLE_INVALID_COLUMN},
      {{column("A", 5, 0, 2)}, "", DB_TABLE_INVALID_COLUMN},
      {{column("A", 9)}, "", DB_TABLE_INVALID_TYPE},
      {{column("A", 19)}, "", DB_TABLE_INVALID_TYPE},
      {{column("A", 8), column("B", 31)}, "", DB_TABLE_TWO_SPATIAL_COLUMNS},
      {{column("A", 8, 0, 0, 0)}, "", DB_TABLE_COLUMN_NOT_NULL},
      {{column("A", 2), column("GV_ROW_ID", 2, 0, 0, 0)}, "", DB_TABLE_COLUMN_NOT_NULL},
      {{column("A", 2), column("gv_row_id", 5)}, "", DB_TABLE_WRONG_COLUMN_TYPE},
      {{column("A", 2)}, "NOSUCH", DB_TABLE_INVALID_KEYWORD},
      {{column("A; DROP TABLE gvb.dbtune", 2)}, "", DB_NOT_AN_IDENTIFIER},
  };
  for (const Case& c : cases) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(create("gvb.refused", c.columns, c.keyword), c.status) << c.columns[0].name << " " << c.status;
    testing::internal::GetCapturedStderr();
    // Counted inside the loop because all cases use the same table name: a table left by one case
    // would otherwise give the next the wrong status.
    EXPECT_EQ(number("SELECT count(*) FROM pg_class WHERE relname = 'refused'"), 0);
  }
  // Table names are held to the same identifier rule as column names, so text that carries a
  // second statement is turned away before it becomes SQL.
  EXPECT_EQ(create("gvb.x (a int); --", {column("A", 2)}), DB_NOT_AN_IDENTIFIER);
  // All rows of the set-up are still there, so the DROP TABLE written into a column name above was
  // not run.
  EXPECT_EQ(number("SELECT count(*) FROM gvb.dbtune"), 3);
}

TEST_F(Tables, RowIdColumnStandsAfterTheShapeOrWhereTheCallerPutIt) {
  // SHAPE stands in the middle on purpose. The added gv_row_id must follow it directly and push N
  // back; a library that appended it at the end would give the same result if SHAPE were last.
  ASSERT_EQ(create("gvb.appended", {column("NAME", 5, 10), column("SHAPE", 8), column("N", 2)}), 0);
  EXPECT_EQ(layout("appended"),
            "name:character varying(10) shape:db2gse.st_geometry gv_row_id:integer n:integer");
  // The caller names the row-id column himself, here in lower case and in front of the shape, so
  // no second one is added. Type 24 picks the polygon type instead of the general geometry.
  ASSERT_EQ(create("gvb.own", {column("gv_row_id", 2), column("SHAPE", 24), column("N", 2, 0, 0, 0)}), 0);
  EXPECT_EQ(layout("own"), "gv_row_id:integer shape:db2gse.st_polygon n:integer!");
  // Blobs of the LOB size text, of a size that is not logged, and of the largest logged size.
  ASSERT_EQ(create("gvb.kept", {column("N", 2), column("B", 6, 2147483647), column("C", 6, 1073741300),
                                column("D", 6, 1073741283)}, "BIG"),
            0);
  // The blob sizes leave no trace in the column type, since bytea has no length. There is no
  // spatial column either, so no gv_row_id appears.
  EXPECT_EQ(layout("kept"), "n:integer b:bytea c:bytea d:bytea");

  int status = 0;
  std::vector<DB_COLUMN_DEF> back = describe("gvb.appended", nullptr, &status);
  ASSERT_EQ(status, 0);
  // The table itself has four columns. N moves up to index 2 because the row-id column is skipped
  // rather than returned with a mark.
  ASSERT_EQ(back.size(), 3u) << "GV_ROW_ID is never described";
  EXPECT_STRCASEEQ(back[2].name, "N");
}

// Describes one unchanged table under different registration flags, so any difference in the
// result comes from the flags alone.
TEST_F(Tables, RegisteredTableMarksRowIdAndLayerColumns) {
  ASSERT_EQ(create("gvb.parcels", {column("OBJECTID", 2, 0, 0, 0), column("SHAPE", 8), column("PIC", 6)}), 0);
  // Owner, table and column go into the layer's row in upper case, although the table was created
  // under a lower-case name.
  add_layer(5, upper(svrsys_test::env("GVB_ADMIN_USER")), "PARCELS", "SHAPE");
  REGISTRATION registration{};
  std::strcpy(registration.rowid_column, "OBJECTID");
  // Flags 7 give a system row-id and flags 1 a user one, while flags 4 leave OBJECTID unmarked
  // even though the registration still names it. The shape is reported as SB_COLUMN_SHAPE in the
  // two cases that contain 4, and as a blob in the one that does not.
  struct Case {
    int flags;
    int16_t objectid_type;
    int shape_type;
  } cases[] = {{1 | 2 | 4, DB_ROWID_SYSTEM, SB_COLUMN_SHAPE}, {1, DB_ROWID_USER, SB_COLUMN_BLOB}, {4, DB_ROWID_NONE, SB_COLUMN_SHAPE}};
  for (const Case& c : cases) {
    registration.object_flags = c.flags;
    int status = 0;
    std::vector<DB_COLUMN_DEF> back = describe("gvb.parcels", &registration, &status);
    ASSERT_EQ(status, 0) << c.flags;
    ASSERT_EQ(back.size(), 3u);
    EXPECT_EQ(back[0].rowid_type, c.objectid_type) << c.flags;
    EXPECT_EQ(back[1].rowid_type, DB_ROWID_NONE);
    EXPECT_EQ(back[1].column_type, c.shape_type) << c.flags;
    EXPECT_EQ(back[2].column_type, SB_COLUMN_BLOB) << "a blob that is no layer column stays";
  }
  // A layer the cache knows is marked without asking the catalogue (its row is gone by now).
  LAYER* cached = nullptr;
  // Makes sure layer 5 is in the cache while its row can still be read; the DELETE must stay after
  // this call, or the check below would prove nothing.
  ASSERT_EQ(DB_layer_get_info(instance, nullptr, 5, &cached), 0);
  sql("DELETE FROM gvb.layers");
  registration.object_flags = 4;
  int status = 0;
  std::vector<DB_COLUMN_DEF> back = describe("gvb.parcels", &registration, &status);
  ASSERT_EQ(status, 0);
  EXPECT_EQ(back[1].column_type, SB_COLUMN_SHAPE);
  EXPECT_EQ(back[2].column_type, SB_COLUMN_BLOB);
}

TEST_F(Tables, ViewOverTwoLayerColumnsIsRefusedAndGone) {
  const std::string owner = upper(svrsys_test::env("GVB_ADMIN_USER"));
  ASSERT_EQ(create("gvb.roads", {column("ID", 2), column("SHAPE", 8)}), 0);
  ASSERT_EQ(create("gvb.rivers", {column("ID", 2), column("GEOM", 8)}), 0);
  add_layer(1, owner, "ROADS", "SHAPE");
  add_layer(2, owner, "RIVERS", "GEOM");
  // The view call takes arrays of plain char pointers, so names and clauses stand in writable
  // local arrays instead of literals. The construct only points at them, so they must live until
  // the last call that uses it.
  char table1[] = "gvb.roads", table2[] = "gvb.rivers";
  char* tables[] = {table1, table2};
  char where[] = " where roads.id = rivers.id";
  GV_SQL_CONSTRUCT construct{2, tables, where};
  char c1[] = "roads.id", c2[] = "roads.shape", c3[] = "rivers.geom";
  // Both calls share this list and differ in the count they pass. With 3 it reaches rivers.geom
  // and selects two layer columns; with 2 it stops after roads.shape.
  char* selects[] = {c1, c2, c3};
  int32_t layer_id = 0, raster_id = 0;
  char spatial[32] = {0}, raster[32] = {0};
  // A column count of 0 with a null list gives the view no names of its own. The refusal must also
  // leave no view behind, which the next line checks.
  EXPECT_EQ(DB_table_create_view(instance, "gvb.both", 0, 3, nullptr, selects, &construct, &layer_id, spatial,
                                 &raster_id, raster),
            DB_TABLE_TWO_SPATIAL_COLUMNS);
  EXPECT_EQ(number("SELECT count(*) FROM pg_class WHERE relname = 'both'"), 0);

  char v1[] = "RID", v2[] = "ROAD_SHAPE";
  char* view_columns[] = {v1, v2};
  // Reset so that the 1 expected below is known to come from the second call and not from the
  // refused one.
  layer_id = 0;
  ASSERT_EQ(DB_table_create_view(instance, "gvb.one", 2, 2, view_columns, selects, &construct, &layer_id, spatial,
                                 &raster_id, raster),
            0);
  // The layer is found from the selected column: both tables are in the construct and both have a
  // layer, but only that of ROADS has its shape in the view.
  EXPECT_EQ(layer_id, 1);
  // The spatial column is reported under the view's name for it, not under the table's name SHAPE.
  EXPECT_STREQ(spatial, "ROAD_SHAPE");
  EXPECT_EQ(number("SELECT count(*) FROM pg_views WHERE viewname = 'one'"), 1);
  EXPECT_EQ(DB_table_create_view(instance, "gvb.one; DROP TABLE gvb.roads", 0, 2, nullptr, selects, &construct,
                                 &layer_id, spatial, &raster_id, raster),
            DB_NOT_AN_IDENTIFIER);
}

TEST_F(Tables, AddColumnDropAndCopies) {
  ASSERT_EQ(create("gvb.base", {column("N", 2), column("NAME", 5, 20)}), 0);
  // The first definition is good, the second repeats its name with another type, and the third has
  // a type code that the library does not accept.
  const DB_COLUMN_DEF extra = column("EXTRA", 6, 100), again = column("EXTRA", 2), bad = column("BAD", 12);
  EXPECT_EQ(DB_table_add_column(instance, "gvb.base", &extra), 0);
  EXPECT_EQ(DB_table_add_column(instance, "gvb.base", &again), DB_TABLE_COLUMN_EXISTS);
  EXPECT_EQ(DB_table_add_column(instance, "gvb.base", &bad), DB_TABLE_INVALID_TYPE);
  // Only the first addition shows, at the end of the table; the repeated EXTRA did not turn the
  // blob into an integer.
  EXPECT_EQ(layout("base"), "n:integer name:character varying(20) extra:bytea");
  // EXTRA exists at this point, so the status speaks of the operation itself and not of a missing
  // column.
  EXPECT_EQ(DB_table_drop_column(instance, "gvb.base", "EXTRA"), DB_TABLE_NOT_SUPPORTED);

  // Copies read the source through syscat under the current user's schema. A guard of the ids the
  // system hands out (a check that calls its guard routine, whatever its name) is no check to copy.
  const std::string user = svrsys_test::env("GVB_ADMIN_USER");
  sql("CREATE SCHEMA IF NOT EXISTS " + user + "; DROP TABLE IF EXISTS " + user + ".src, " + user + ".dst;" +
      "CREATE TABLE " + user + ".src (n INTEGER CHECK (n > 0), m INTEGER, CONSTRAINT m_small CHECK (m < 10), "
      "CONSTRAINT gvb_ids_1_7 CHECK (gvbcli.ids_stored_ok(1, 7, tableoid, m)), CONSTRAINT renamed CHECK "
      "(gvbcli.ids_stored_ok(0, 7, tableoid, n)));" +
      "CREATE TABLE " + user + ".dst (n INTEGER, m INTEGER);"
      "GRANT SELECT, INSERT ON " + user + ".src TO " + role + " WITH GRANT OPTION;"
      "GRANT UPDATE ON " + user + ".src TO " + role + "; GRANT SELECT ON " + user + ".src TO PUBLIC");
  const std::string target = user + ".dst";
  EXPECT_EQ(db_table_copy_check_constraints("src", target.c_str()), 0);
  // The source has four checks: n > 0, m_small and two guards. Two arrive, so both guards were
  // left out, the one with a system-like name and the one called "renamed".
  EXPECT_EQ(number("SELECT count(*) FROM syscat.checks WHERE tabname = 'DST' AND type = 'C'"), 2);
  // The row satisfies both copied checks, 1 being above 0 and 9 below 10, so the insert must go
  // through.
  sql("INSERT INTO " + target + " VALUES (1, 9)");
  EXPECT_EQ(number("SELECT count(*) FROM " + target), 1);
  // No column of the source has a default, and a copy with nothing to do must still report
  // success.
  EXPECT_EQ(db_table_copy_defaults("src", target.c_str()), 0);
  EXPECT_EQ(db_table_copy_grants("src", target.c_str(), 0), 0);
  // G stands for a privilege held with the grant option and Y for one without it. INSERT and
  // SELECT were given with the option and UPDATE without, which makes "GGY".
  EXPECT_EQ(sql("SELECT insertauth || selectauth || updateauth FROM syscat.tabauth WHERE tabname = 'DST' AND "
                "grantee = '" + upper(role) + "'"),
            "GGY");
  EXPECT_EQ(sql("SELECT selectauth FROM syscat.tabauth WHERE tabname = 'DST' AND grantee = 'PUBLIC'"), "Y");

  EXPECT_EQ(DB_table_drop(instance, "gvb.base"), 0);
  EXPECT_EQ(number("SELECT count(*) FROM pg_class WHERE relname = 'base'"), 0);
  EXPECT_EQ(DB_table_drop(instance, "gvb.base"), DB_TABLE_NOEXIST);
}

TEST_F(Tables, IndexCopyRefusesUniqueIndexesAndRenamesTheOthers) {
  // to_regclass yields null for an unknown relation instead of raising an error, so the question
  // can be asked before the views exist.
  if (sql("SELECT to_regclass('syscat.indexcoluse') IS NOT NULL") != "t") {
    // Until the catalogue views of indexes are installed, this database gets the columns the
    // copy reads.
    sql("CREATE VIEW syscat.indexes AS SELECT upper(n.nspname) AS indschema, upper(i.relname) AS indname, "
        "upper(tn.nspname) AS tabschema, upper(t.relname) AS tabname, CASE WHEN x.indisprimary THEN 'P' WHEN "
        "x.indisunique THEN 'U' ELSE 'D' END AS uniquerule, 'REG' AS indextype FROM pg_index x JOIN pg_class i ON "
        "i.oid = x.indexrelid JOIN pg_namespace n ON n.oid = i.relnamespace JOIN pg_class t ON t.oid = x.indrelid "
        "JOIN pg_namespace tn ON tn.oid = t.relnamespace;"
        "CREATE VIEW syscat.indexcoluse AS SELECT upper(n.nspname) AS indschema, upper(i.relname) AS indname, "
        "upper(a.attname) AS colname, k.ord AS colseq FROM pg_index x JOIN pg_class i ON i.oid = x.indexrelid "
        "JOIN pg_namespace n ON n.oid = i.relnamespace CROSS JOIN LATERAL unnest(x.indkey) WITH ORDINALITY "
        "AS k(attnum, ord) JOIN pg_attribute a ON a.attrelid = x.indrelid AND a.attnum = k.attnum");
  }
  const std::string user = svrsys_test::env("GVB_ADMIN_USER");
  sql("CREATE SCHEMA IF NOT EXISTS " + user + "; DROP TABLE IF EXISTS " + user + ".isrc, " + user + ".idst;" +
      "CREATE TABLE " + user + ".isrc (n INTEGER, m INTEGER, k INTEGER);" + "CREATE TABLE " + user +
      ".idst (n INTEGER, m INTEGER, k INTEGER);" + "CREATE INDEX isrc_nm ON " + user + ".isrc (n, m);" +
      "CREATE UNIQUE INDEX ux ON " + user + ".isrc (k)");
  const std::string target = user + ".idst";
  // Index names are listed as the catalogue views show them, in upper case, each in a fixed slot
  // of 160 characters.
  char skip[1][160] = {"ISRC_NM"};
  char allowed[1][160] = {"UX"};
  // ISRC_NM is skipped, which leaves only the unique UX, and no list allows it. The copy ends
  // there with nothing made.
  EXPECT_EQ(db_table_copy_indexes("isrc", target.c_str(), skip, 1, 0, nullptr, 0, "", 0), DB_TABLE_UNIQUE_INDEX);
  EXPECT_EQ(number("SELECT count(*) FROM pg_indexes WHERE tablename = 'idst'"), 0);
  // The list of allowed indexes has a count of 0, so its content does not matter and UX is still
  // refused. ISRC_NM is no longer skipped and is copied before UX is reached.
  EXPECT_EQ(db_table_copy_indexes("isrc", target.c_str(), nullptr, 0, 0, skip, 0, "", 0), DB_TABLE_UNIQUE_INDEX);
  EXPECT_EQ(sql("SELECT string_agg(indexname, ',') FROM pg_indexes WHERE tablename = 'idst'"), "isrc_nm_a")
      << "the index before the unique one stays";
  testing::internal::CaptureStderr();
  // UX is now allowed by name. The twin of ISRC_NM is still there from the call before; that is
  // reported on stderr, but it does not make the copy fail.
  EXPECT_EQ(db_table_copy_indexes("isrc", target.c_str(), nullptr, 0, 0, allowed, 1, "", 0), 0);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("already exists"), std::string::npos);
  // A copy is named after its source with "_a" added. The false for ux_a shows that an allowed
  // unique index arrives as an ordinary one.
  EXPECT_EQ(sql("SELECT string_agg(indexname || ':' || (indexdef LIKE '%UNIQUE%'), ',' ORDER BY indexname) FROM "
                "pg_indexes WHERE tablename = 'idst'"),
            "isrc_nm_a:false,ux_a:false");

  // Two names alike in their first 28 characters would share one twin: refused before any is made.
  sql("DROP TABLE " + user + ".idst; CREATE TABLE " + user + ".idst (n INTEGER, m INTEGER, k INTEGER); DROP INDEX " +
      user + ".ux; CREATE INDEX isrc_a_name_longer_than_28_x_one ON " + user + ".isrc (m); CREATE INDEX "
      "isrc_a_name_longer_than_28_x_two ON " + user + ".isrc (k)");
  testing::internal::CaptureStderr();
  EXPECT_EQ(db_table_copy_indexes("isrc", target.c_str(), nullptr, 0, 0, nullptr, 0, "", 0), DB_TABLE_INDEX_EXISTS);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("both would be named ISRC_A_NAME_LONGER_THAN_28_X_a"),
            std::string::npos);
  // Even isrc_nm_a is missing, although its own name clashes with nothing: names are compared for
  // the whole set before the first index is created.
  EXPECT_EQ(number("SELECT count(*) FROM pg_indexes WHERE tablename = 'idst'"), 0);
  // Skipping one of the two removes the clash. The other is cut to its first 28 characters and
  // gets "_a", a name of 30 characters.
  char one[1][160] = {"ISRC_A_NAME_LONGER_THAN_28_X_ONE"};
  EXPECT_EQ(db_table_copy_indexes("isrc", target.c_str(), one, 1, 0, nullptr, 0, "", 0), 0);
  EXPECT_EQ(sql("SELECT string_agg(indexname, ',' ORDER BY indexname) FROM pg_indexes WHERE tablename = 'idst'"),
            "isrc_a_name_longer_than_28_x_a,isrc_nm_a");

  // A column name of 32 characters is copied whole.
  sql("DROP TABLE " + user + ".isrc, " + user + ".idst; CREATE TABLE " + user +
      ".isrc (owner_mailing_address_first_line INTEGER); CREATE TABLE " + user +
      ".idst (owner_mailing_address_first_line INTEGER); CREATE INDEX isrc_long ON " + user +
      ".isrc (owner_mailing_address_first_line)");
  EXPECT_EQ(db_table_copy_indexes("isrc", target.c_str(), nullptr, 0, 0, nullptr, 0, "", 0), 0) << db_instance_xerr()->message;
  EXPECT_EQ(sql("SELECT string_agg(indexname || ' ' || substring(indexdef from '\\((.*)\\)'), ',') FROM pg_indexes "
                "WHERE tablename = 'idst'"),
            "isrc_long_a owner_mailing_address_first_line");
}

// Needs no database, so it is a plain test without the fixture.
TEST(GeometryType, FromEntityFlags) {
  // Bit 2 gives 1, bits 4 and 8 give 3 alone or together, and 16 gives 5. Adding 0x40000 raises
  // the code by 6, so 8 goes from 3 to 9. Bit 1 changes nothing: 3 gives the same as 2. Mixing 16
  // with 2 or 4, or giving 0x40000 without a shape bit, yields 0.
  struct Case {
    int32_t eflags, code;
  } cases[] = {{0, 0},         {1, 0},          {2, 1},          {3, 1},          {4, 3},           {8, 3},
               {12, 3},        {16, 5},         {2 | 0x40000, 7}, {8 | 0x40000, 9}, {16 | 0x40000, 11}, {2 | 16, 0},
               {4 | 16 | 0x40000, 0}, {0x40000, 0}, {1 | 0x40000, 0}};
  for (const Case& c : cases) {
    // Starts at a value no case expects, so a call that leaves the code unwritten fails even where
    // 0 is the right answer.
    int32_t code = -1;
    EXPECT_EQ(db_layer_geometry_type(c.eflags, &code), 0);
    EXPECT_EQ(code, c.code) << c.eflags;
  }
}

}  // namespace
