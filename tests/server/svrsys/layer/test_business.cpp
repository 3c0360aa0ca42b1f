// A layer's objects in its business table on the private cluster: columns added to an existing
// table, row ids numbered, the cascade trigger, indexes and I/O modes, truncation, deletion by
// entity type, removal, and grants.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "platform/gse/gse_shapes.h"
#include "server/svrsys/layer/layer_fixture.h"
#include "svrsys/db_core.h"
#include "svrsys/db_dbms.h"
#include "svrsys/layer/layer_business.h"
#include "svrsys/layer/layer_info.h"
#include "svrsys/layer/layer_spatial_index.h"
#include "svrsys/layer/layer_table.h"
#include "svrsys/layer/layer_tables.h"
#include "system/gvb_status.h"
#include "system/gvs_filter.h"

// The texts the library prepares, in order.
static std::vector<std::string> g_texts;
extern "C" SQLRETURN __real_SQLPrepare(SQLHSTMT, SQLCHAR*, SQLINTEGER);
// Takes the place of SQLPrepare when the program is linked with --wrap=SQLPrepare. The text is
// kept before the real call, so statements the DBMS then refuses are recorded too. It is read up
// to its terminating zero, whatever the length says.
extern "C" SQLRETURN __wrap_SQLPrepare(SQLHSTMT s, SQLCHAR* text, SQLINTEGER length) {
  g_texts.emplace_back(reinterpret_cast<const char*>(text));
  return __real_SQLPrepare(s, text, length);
}

namespace {

// The tail of add_layer with a NULL configuration keyword in second place, where the default has
// 'KEYWORD'.
const std::string kNoKeyword = "'layer', NULL, 100, 7, 5";
// Bits of a layer's eflags, also used as the mask of DB_layer_delete_feat_by_entity. They combine
// with a bitwise or: kPoint | kMultipart is 0x40002.
constexpr int kPoint = 2, kLine = 8, kArea = 16, kMultipart = 0x40000;

// A shape value as the insert road builds it, for a SQL text.
std::string shape(const gsetest::ShapeSpec& spec) {
  const std::string bytes = gsetest::build(spec, 1).with_trailer();
  std::string hex;
  // Two digits and the terminating zero that snprintf writes.
  char pair[3];
  for (unsigned char c : bytes) {
    std::snprintf(pair, sizeof pair, "%02x", c);
    hex += pair;
  }
  return "db2gse.geometryfromgvb(decode('" + hex + "', 'hex'), NULL)";
}
const gsetest::ShapeSpec kPointShape{"p", GM_POINT, {{10, 20}}, false, false, ""};
// The separator entry splits the point list into two parts of one point each.
const gsetest::ShapeSpec kMultiPointShape{"mp", GM_MULTIPART | GM_POINT, {{1, 1}, gsetest::kSeparator, {5, 5}}, false, false, ""};
const gsetest::ShapeSpec kLineShape{"l", GM_LINE, {{0, 0}, {10, 0}, {10, 10}}, false, false, ""};
// The ring is closed: its last point repeats the first.
const gsetest::ShapeSpec kAreaShape{"a", GM_AREA, {{0, 0}, {10, 0}, {10, 10}, {0, 10}, {0, 0}}, false, false, ""};

class Business : public layer_test::LayerTest {
 protected:
  // The schema is dropped first in case an interrupted run left it behind. The recorded texts are
  // cleared last, so that a test counts just what is prepared after the set-up.
  void SetUp() override {
    LayerTest::SetUp();
    sql("DROP SCHEMA IF EXISTS biz CASCADE; CREATE SCHEMA biz");
    g_texts.clear();
  }
  void TearDown() override {
    LayerTest::TearDown();
    sql("DROP SCHEMA IF EXISTS biz CASCADE");
  }

  // Uses EXPECT because ASSERT cannot be used in a function that returns a value. The layer stays
  // null if the read sets none, which is why several tests check it before use.
  LAYER* layer(int id) {
    LAYER* l = nullptr;
    EXPECT_EQ(DB_layer_get_info(instance, nullptr, id, &l), 0);
    return l;
  }
  // A layer over biz.<table>, its description read.
  LAYER* make_layer(int id, const std::string& table, int eflags, const std::string& tail = kNoKeyword) {
    add_layer(id, "BIZ", table, "SHAPE", eflags, 0, tail);
    return layer(id);
  }
  long long triggers(int id) {
    // The name is compared in lower case and in every schema, so a trigger made in the wrong place
    // is counted as well.
    return number("SELECT count(*) FROM pg_trigger WHERE lower(tgname) = 'sc_upd_casc_" + std::to_string(id) + "'");
  }
  // The schemas of the layer's trigger function (and of any function of its name).
  std::string trigger_function_schemas(int id) {
    // A function of this name in two schemas gives two entries, so comparing with "biz" also
    // proves there is no second one. With no function the tests expect an empty string.
    return sql("SELECT string_agg(pronamespace::regnamespace::text, ',') FROM pg_proc WHERE proname = 'sc_upd_casc_" +
               std::to_string(id) + "'");
  }
  std::string index_def(const std::string& name) {
    return sql("SELECT indexdef FROM pg_indexes WHERE schemaname = 'biz' AND indexname = '" + name + "'");
  }
  int texts_starting(const std::string& head) {
    // Set SHOW_TEXTS in the environment to see the recorded statements when a count is not the
    // expected one.
    if (getenv("SHOW_TEXTS")) for (const std::string& t : g_texts) std::fprintf(stderr, "TEXT<%s>\n", t.c_str());
    int n = 0;
    // rfind with position 0 matches at the start of the text alone, so a head inside a longer
    // statement does not count.
    for (const std::string& t : g_texts) n += t.rfind(head, 0) == 0;
    return n;
  }
  // Whether the layer's trigger and both indexes exist (all or none expected).
  void expect_layer_objects(int id, bool present) {
    const std::string n = std::to_string(id);
    EXPECT_EQ(triggers(id), present ? 1 : 0);
    // A missing index has an empty definition in which the search finds nothing, so one comparison
    // serves both values of present.
    EXPECT_EQ(index_def("a" + n + "_ix1").find("USING gist (shape)") != std::string::npos, present);
    EXPECT_EQ(index_def("a" + n + "_ix2").find("(gv_row_id)") != std::string::npos, present);
  }
};

TEST_F(Business, TableWithoutBothColumnsGetsThemInOneAlterWithTriggerAndIndexes) {
  sql("CREATE TABLE biz.parcels (name VARCHAR(10)); INSERT INTO biz.parcels VALUES ('a')");
  LAYER* l = make_layer(1, "PARCELS", kArea);
  ASSERT_NE(l, nullptr);
  ASSERT_EQ(DB_layer_alter_user_table(instance, l, nullptr), 0);
  // The doubled spaces belong to the text being compared. Whatever follows INTEGER is left open,
  // as this is a prefix match.
  EXPECT_EQ(texts_starting("ALTER TABLE \"biz\".\"parcels\" ADD  \"shape\"  DB2GSE.ST_Polygon ADD GV_ROW_ID INTEGER "), 1);
  // The shorter head counts every ALTER, so the one above is the single one: both columns came in
  // the same statement.
  EXPECT_EQ(texts_starting("ALTER"), 1);
  // attnum above 0 leaves out PostgreSQL's system columns, and ordering by it shows that the new
  // columns follow the existing one. The area bit of the layer became st_polygon.
  EXPECT_EQ(sql("SELECT string_agg(attname || ':' || format_type(atttypid, atttypmod), ' ' ORDER BY attnum) FROM "
                "pg_attribute WHERE attrelid = 'biz.parcels'::regclass AND attnum > 0"),
            "name:character varying(10) shape:db2gse.st_polygon gv_row_id:integer");
  expect_layer_objects(1, true);
  EXPECT_EQ(trigger_function_schemas(1), "biz") << "the trigger's function lies in its table's schema, whatever the "
                                                   "connection's current schema is";

  // Complete already: no ALTER, no numbering; trigger made again, existing indexes accepted.
  g_texts.clear();
  EXPECT_EQ(DB_layer_alter_user_table(instance, l, nullptr), 0);
  EXPECT_EQ(texts_starting("ALTER"), 0);
  EXPECT_EQ(texts_starting("UPDATE"), 0);
  expect_layer_objects(1, true);
}

TEST_F(Business, ShapesWithoutRowIdsGetNumberedIdsAndTheTriggerClearsAnIdWithItsShape) {
  sql("CREATE TABLE biz.wells (id INTEGER, shape db2gse.st_point); INSERT INTO biz.wells VALUES (1, " +
      shape(kPointShape) + "), (2, " + shape(kPointShape) + "), (3, " + shape(kPointShape) + "), (4, NULL)");
  LAYER* l = make_layer(2, "WELLS", kPoint);
  ASSERT_NE(l, nullptr);
  ASSERT_EQ(DB_layer_alter_user_table(instance, l, nullptr), 0);
  // The shape column exists already, so the statement adds the row id alone.
  EXPECT_EQ(texts_starting("ALTER TABLE \"biz\".\"wells\" ADD GV_ROW_ID INTEGER "), 1);
  // count(DISTINCT) skips nulls, so 3 means that each of the three shapes has an id and no two
  // share one.
  EXPECT_EQ(number("SELECT count(DISTINCT gv_row_id) FROM biz.wells WHERE shape IS NOT NULL"), 3);

  // This is plain SQL outside the library, so it must be the trigger that clears the id.
  sql("UPDATE biz.wells SET shape = NULL WHERE id = 1");
  EXPECT_EQ(number("SELECT count(*) FROM biz.wells WHERE id = 1 AND gv_row_id IS NULL"), 1);
  // The other two rows keep their ids: the trigger acts on the updated row, not on the whole
  // table.
  EXPECT_EQ(number("SELECT count(*) FROM biz.wells WHERE id IN (2, 3) AND gv_row_id IS NOT NULL"), 2);
}

TEST_F(Business, LoadOnlyModeRemovesTriggerAndIndexesAndNormalModeRestoresThem) {
  sql("CREATE TABLE biz.roads (id INTEGER)");
  LAYER* l = make_layer(3, "ROADS", kLine);
  ASSERT_EQ(DB_layer_alter_user_table(instance, l, nullptr), 0);
  expect_layer_objects(3, true);
  EXPECT_EQ(DB_layer_set_load_only_mode(instance, l, nullptr), 0);
  expect_layer_objects(3, false);
  // Twice: nothing left to drop is no failure.
  EXPECT_EQ(DB_layer_set_load_only_mode(instance, l, nullptr), 0);
  // The row-id index is gone already at this point, and disabling it again must also succeed.
  EXPECT_EQ(DB_layer_disable_attr_indices(instance, 3), 0);
  EXPECT_EQ(DB_layer_set_normal_io_mode(instance, l, nullptr), 0);
  expect_layer_objects(3, true);

  // A layer in load-only mode gets neither from the alter.
  sql("CREATE TABLE biz.bulk (id INTEGER)");
  // Load-only is a bit of eflags, so it is stored in the layer's row beside the entity type.
  LAYER* bulk = make_layer(4, "BULK", kLine | DB_LAYER_LOAD_ONLY);
  ASSERT_EQ(DB_layer_alter_user_table(instance, bulk, nullptr), 0);
  expect_layer_objects(4, false);
  // The column is still added in load-only mode; it is the trigger and the indexes that are held
  // back.
  EXPECT_EQ(number("SELECT count(*) FROM pg_attribute WHERE attrelid = 'biz.bulk'::regclass AND attname = "
                   "'gv_row_id'"), 1);
}

TEST_F(Business, TruncateEmptiesTheLayerInOneTransactionAndAFailureKeepsShapesAndTrigger) {
  sql("CREATE TABLE biz.lots (id INTEGER, shape db2gse.st_point); INSERT INTO biz.lots VALUES (1, " +
      shape(kPointShape) + "), (2, " + shape(kPointShape) + ")");
  LAYER* l = make_layer(5, "LOTS", kPoint);
  ASSERT_EQ(DB_layer_alter_user_table(instance, l, nullptr), 0);

  // Clearing the ids violates a check: nothing changes, the trigger stays.
  sql("ALTER TABLE biz.lots ADD CONSTRAINT keep_ids CHECK (gv_row_id IS NOT NULL) NOT VALID");
  // NOT VALID spares the existing rows a check, but PostgreSQL still applies the constraint to
  // each row written later. Setting an id to null therefore fails, after the truncation has begun.
  EXPECT_NE(DB_layer_truncate(instance, 5, nullptr), 0);
  // Shapes and ids are counted together, so a shape cleared ahead of the failing step would show
  // here.
  EXPECT_EQ(number("SELECT count(*) FROM biz.lots WHERE shape IS NOT NULL AND gv_row_id IS NOT NULL"), 2);
  // The trigger has to survive the failure, or later updates would leave ids behind on rows
  // without a shape.
  EXPECT_EQ(triggers(5), 1);

  sql("ALTER TABLE biz.lots DROP CONSTRAINT keep_ids");
  EXPECT_EQ(DB_layer_truncate(instance, 5, nullptr), 0);
  // Truncating keeps both rows and nulls their shape and id; it does not delete them.
  EXPECT_EQ(number("SELECT count(*) FROM biz.lots WHERE shape IS NULL AND gv_row_id IS NULL"), 2);
  EXPECT_EQ(triggers(5), 1);
  // An empty layer truncates as well (no row touched is no failure).
  EXPECT_EQ(DB_layer_truncate(instance, 5, nullptr), 0);
}

TEST_F(Business, TruncateOfAMultiversionedLayerEmptiesTheAddsTableAndLeavesTheTriggerAlone) {
  // The adds table is named "a" and the registration id, so a7 belongs to registration 7 below.
  // Both tables have their columns from the start, so no alter is needed here.
  sql("CREATE TABLE biz.mv (id INTEGER, shape db2gse.st_point, gv_row_id INTEGER); "
      "CREATE TABLE biz.a7 (id INTEGER, shape db2gse.st_point, gv_row_id INTEGER, state_id INTEGER); "
      "INSERT INTO biz.a7 VALUES (1, " + shape(kPointShape) + ", 10, 1), (2, " + shape(kPointShape) + ", 11, 1)");
  LAYER* l = make_layer(6, "MV", kPoint);
  // Filled by hand and passed in: the multiversioned flag sends the call to the adds table, and
  // the id gives that table's name.
  REGISTRATION registration{};
  registration.registration_id = 7;
  registration.object_flags = DB_REGISTRATION_MULTIVERSIONED;
  std::snprintf(registration.owner, sizeof registration.owner, "BIZ");
  std::snprintf(registration.table_name, sizeof registration.table_name, "MV");
  ASSERT_NE(l, nullptr);
  // The business table holds no rows: the adds table is emptied all the same.
  EXPECT_EQ(DB_layer_truncate(instance, 6, &registration), 0);
  EXPECT_EQ(number("SELECT count(*) FROM biz.a7 WHERE shape IS NULL AND gv_row_id IS NULL"), 2);
  // The texts recorded since the set-up hold neither statement, so the trigger was not dropped and
  // made again in between.
  EXPECT_EQ(texts_starting("DROP TRIGGER"), 0);
  EXPECT_EQ(texts_starting("CREATE TRIGGER"), 0);
}

TEST_F(Business, DeleteByEntityMaskNullsTheChosenShapesAndTheirIds) {
  sql("CREATE TABLE biz.mixed (id INTEGER, shape db2gse.st_geometry); INSERT INTO biz.mixed VALUES (1, " +
      shape(kPointShape) + "), (2, " + shape(kMultiPointShape) + "), (3, " + shape(kLineShape) + "), (4, " +
      shape(kAreaShape) + ")");
  // The column is the general st_geometry and the layer allows points, lines, areas and multipart
  // shapes, so one table can hold a row of each kind.
  LAYER* l = make_layer(8, "MIXED", kPoint | kLine | kArea | kMultipart);
  ASSERT_EQ(DB_layer_alter_user_table(instance, l, nullptr), 0);
  auto kept = [&] { return sql("SELECT string_agg(id::text, ',' ORDER BY id) FROM biz.mixed WHERE shape IS NOT NULL"); };
  auto ids = [&] { return sql("SELECT string_agg(id::text, ',' ORDER BY id) FROM biz.mixed WHERE gv_row_id IS NOT NULL"); };
  ASSERT_EQ(kept(), "1,2,3,4");
  // The alter numbered the rows 1 to 4. The ids can then be followed alongside the shapes.
  ASSERT_EQ(ids(), "1,2,3,4");

  // A mask of 0 chooses no entity type and leaves the table as it is.
  EXPECT_EQ(DB_layer_delete_feat_by_entity(instance, 8, 0), 0);
  EXPECT_EQ(kept(), "1,2,3,4");
  // Points take their multipart form along.
  EXPECT_EQ(DB_layer_delete_feat_by_entity(instance, 8, 2), 0);
  EXPECT_EQ(kept(), "3,4");
  // The ids of rows 1 and 2 went with their shapes, so no id is left on a row without a shape.
  EXPECT_EQ(ids(), "3,4");
  // 16 is the area bit: row 4 goes and the line in row 3 stays.
  EXPECT_EQ(DB_layer_delete_feat_by_entity(instance, 8, 16), 0);
  EXPECT_EQ(kept(), "3");
  EXPECT_EQ(ids(), "3");
  // Nothing left of the type: no failure.
  EXPECT_EQ(DB_layer_delete_feat_by_entity(instance, 8, 16), 0);
}

TEST_F(Business, MultipartMaskAloneNullsOnlyMultipartShapes) {
  sql("CREATE TABLE biz.multi (id INTEGER, shape db2gse.st_geometry); INSERT INTO biz.multi VALUES (1, " +
      shape(kPointShape) + "), (2, " + shape(kMultiPointShape) + ")");
  // The table has no gv_row_id column and was not altered, so the delete has to work without row
  // ids or the trigger.
  make_layer(9, "MULTI", kPoint | kMultipart);
  // With the multipart bit alone the single point in row 1 stays, whereas the point bit in the
  // test above takes both forms.
  EXPECT_EQ(DB_layer_delete_feat_by_entity(instance, 9, kMultipart), 0);
  EXPECT_EQ(sql("SELECT string_agg(id::text, ',') FROM biz.multi WHERE shape IS NOT NULL"), "1");
}

TEST_F(Business, DropTablesRemovesTriggerAndIndexesAndKeepsTableAndData) {
  sql("CREATE TABLE biz.keep (id INTEGER, shape db2gse.st_point); INSERT INTO biz.keep VALUES (1, " +
      shape(kPointShape) + ")");
  LAYER* l = make_layer(10, "KEEP", kPoint);
  ASSERT_EQ(DB_layer_alter_user_table(instance, l, nullptr), 0);
  EXPECT_EQ(DB_layer_drop_tables(instance, 10), 0);
  expect_layer_objects(10, false);
  // The id column and its value remain too, so the layer's objects can be made again over the same
  // data.
  EXPECT_EQ(number("SELECT count(*) FROM biz.keep WHERE shape IS NOT NULL AND gv_row_id IS NOT NULL"), 1);
  // Its table dropped in SQL: the layer's row, read without rights on the gone table, still names
  // what the drop left in the table's schema (the function made for its trigger), and that goes.
  ASSERT_EQ(DB_layer_alter_user_table(instance, l, nullptr), 0);
  // PostgreSQL drops a table's triggers along with it, but not the function a trigger calls.
  sql("DROP TABLE biz.keep");
  // Makes sure the function really was left behind; otherwise the empty result after the next call
  // would prove nothing.
  ASSERT_EQ(trigger_function_schemas(10), "biz");
  EXPECT_EQ(DB_layer_drop_tables(instance, 10), 0);
  EXPECT_EQ(trigger_function_schemas(10), "");
  // No layer row: that status, nothing dropped.
  g_texts.clear();
  // Layer 99 has no row in the layers table. The texts were cleared just before, so the count that
  // follows covers this call alone.
  EXPECT_EQ(DB_layer_drop_tables(instance, 99), DB_LAYER_MISSING);
  EXPECT_EQ(texts_starting("DROP"), 0);
}

TEST_F(Business, AFailedDeleteByEntityUndoesItsStatementAlone) {
  // The CHECK makes the delete fail, since deleting a feature means setting its shape to null.
  sql("CREATE TABLE biz.kept (id INTEGER, shape db2gse.st_point CHECK (shape IS NOT NULL));"
      "CREATE TABLE biz.earlier (id INTEGER);"
      "INSERT INTO biz.kept VALUES (1, " + shape(kPointShape) + ")");
  make_layer(12, "KEPT", kPoint);
  // The caller's earlier work in the same unit, not committed yet.
  ASSERT_EQ(db_execute_ddlsql("INSERT INTO biz.earlier VALUES (7)", 1, DB_DDL_LEAVE_OPEN), 0);
  EXPECT_EQ(DB_layer_delete_feat_by_entity(instance, 12, kPoint), GVB_DBMS_ERROR);
  // The commit shows that the unit is still usable. Had the failed statement left the transaction
  // aborted, PostgreSQL would turn this commit into a rollback and the row 7 would be lost.
  ASSERT_EQ(db_commit(), 0);
  EXPECT_EQ(sql("SELECT string_agg(id::text, ',') FROM biz.earlier"), "7");
  EXPECT_EQ(number("SELECT count(*) FROM biz.kept WHERE shape IS NOT NULL"), 1);
}

TEST_F(Business, GrantsToPublicAndUsersWithQuotedNames) {
  sql("CREATE TABLE biz.shared (id INTEGER)");
  LAYER* l = make_layer(11, "SHARED", kPoint);
  // Reads the privileges back from the catalogue in alphabetical order, so the result does not
  // depend on the order in which they were granted.
  auto privileges = [&](const std::string& grantee) {
    return sql("SELECT string_agg(privilege_type, ',' ORDER BY privilege_type) FROM information_schema.table_privileges "
               "WHERE table_schema = 'biz' AND table_name = 'shared' AND grantee = '" + grantee + "'");
  };
  // The lower-case name is still taken as the keyword: the statement has PUBLIC without quotes,
  // where a role name is quoted.
  EXPECT_EQ(DB_layer_grant_access(instance, l, DB_TABLE_PRIV_UPDATE, 0, "public"), 0);
  // Granting UPDATE brings SELECT along, though the mask does not ask for it. The DELETE grant
  // further down adds nothing.
  EXPECT_EQ(texts_starting("GRANT UPDATE, SELECT  ON \"biz\".\"shared\" to PUBLIC"), 1);
  EXPECT_EQ(privileges("PUBLIC"), "SELECT,UPDATE");
  EXPECT_EQ(DB_layer_grant_access(instance, l, DB_TABLE_PRIV_DELETE, 0, role.c_str()), 0);
  EXPECT_EQ(texts_starting("GRANT DELETE  ON \"biz\".\"shared\" to USER \"" + role + "\""), 1);
  EXPECT_EQ(privileges(role), "DELETE");
  // Both privileges have to be named here, because the grant of UPDATE gave SELECT as well.
  EXPECT_EQ(DB_layer_revoke_access(instance, l, DB_TABLE_PRIV_SELECT | DB_TABLE_PRIV_UPDATE, "PUBLIC"), 0);
  EXPECT_EQ(privileges("PUBLIC"), "");
  EXPECT_EQ(DB_layer_grant_gvb_privileges(instance, l, 1), 0);
  EXPECT_EQ(DB_layer_grant_gvb_privileges(instance, l, 0), 0);

  // A grantee reaches the statement as a quoted name: one that is no role is refused by the DBMS.
  EXPECT_EQ(DB_layer_grant_access(instance, l, DB_TABLE_PRIV_SELECT, 0, "PUBLIC; DROP TABLE biz.shared"),
            GVB_DBMS_ERROR);
  // The table is still there, so the text after the semicolon was not run as a statement.
  EXPECT_EQ(number("SELECT count(*) FROM pg_catalog.pg_class c JOIN pg_catalog.pg_namespace n ON n.oid = "
                   "c.relnamespace WHERE n.nspname = 'biz' AND c.relname = 'shared'"),
            1);
  // Table names that are no identifiers never reach the DBMS.
  g_texts.clear();
  EXPECT_EQ(DB_layer_grant_access(instance, l, 1, 0, "PUBLIC"), GVB_INVALID_PARAM_VALUE);
  // Works on a copy, so that the bad name does not reach the layer the test read.
  LAYER bad = *l;
  std::snprintf(bad.table_name, sizeof bad.table_name, "SHARED x");
  EXPECT_EQ(DB_layer_grant_access(instance, &bad, DB_TABLE_PRIV_SELECT, 0, "PUBLIC"), DB_NOT_AN_IDENTIFIER);
  EXPECT_EQ(DB_layer_alter_user_table(instance, &bad, nullptr), DB_NOT_AN_IDENTIFIER);
  // Covers the three refused calls above: each was turned down before any statement was prepared.
  EXPECT_TRUE(g_texts.empty());
}

TEST_F(Business, FunctionsWithNothingToDoAnswerTheirFixedResults) {
  // No layer row is added in this test, so these results cannot depend on one.
  EXPECT_EQ(DB_layer_create_tables(instance, 1, "T", 0, 0, 0, ""), 0);
  EXPECT_EQ(DB_layer_add_anno_column(instance, 1), 0);
  EXPECT_EQ(DB_layer_delete_anno_column(instance, 1), -160);
  EXPECT_EQ(DB_layer_sp_stats(instance, 1, nullptr), -1008);
}

TEST_F(Business, SpatialIndexParametersKeywordAndRebuild) {
  sql("CREATE TABLE biz.grid (id INTEGER, shape db2gse.st_point, gv_row_id INTEGER)");
  LAYER* l = make_layer(12, "GRID", kPoint, "'layer', 'NO_SUCH_KEYWORD', 100, 7, 5");
  ASSERT_NE(l, nullptr);
  // The table has entries for DEFAULTS alone, which leaves the layer's own keyword without a
  // match.
  sql("CREATE TABLE gvb.dbtune (keyword VARCHAR(32) NOT NULL, parameter_name VARCHAR(32) NOT NULL, config_string "
      "VARCHAR(2048)); INSERT INTO gvb.dbtune VALUES ('DEFAULTS', 'B_INDEX_ROWID', '')");
  // The spatial index is made before the unknown keyword stops the row-id index.
  EXPECT_EQ(DB_layer_enable_attr_indices(instance, l), DB_LAYER_BAD_KEYWORD);
  // The first index stays although the call fails: the error does not undo the step before it.
  EXPECT_NE(index_def("a12_ix1"), "");
  EXPECT_EQ(index_def("a12_ix2"), "");

  // A copy without a keyword gets past the error above, and the row-id index is made this time.
  LAYER plain = *l;
  plain.config_keyword[0] = '\0';
  testing::internal::CaptureStdout();
  EXPECT_EQ(DB_layer_generate_spix(instance, &plain, 1), 0);
  EXPECT_EQ(DB_layer_generate_spix(instance, &plain, 0), 0);
  // The two calls differ in their last argument, and together they print the line once.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Generated Spatial Index\n");
  EXPECT_NE(index_def("a12_ix2"), "");

  plain.grid_size1 = 0;
  plain.layer_config = kPoint | DB_LAYER_SPATIAL_TYPE_STORAGE;
  // A first grid size of 0 is refused when the storage bit is set. Without that bit the same size
  // passes, as the next check shows.
  EXPECT_EQ(DB_layer_verify_spatial_index_parameters(&plain), DB_LAYER_INVALID_INDEX_TYPE);
  plain.layer_config = kPoint;
  EXPECT_EQ(DB_layer_verify_spatial_index_parameters(&plain), 0);
  // A grid index: its sizes are checked against the layer's coordinate reference.
  plain.layer_config = kPoint | DB_LAYER_SPATIAL_TYPE_STORAGE;
  plain.grid_size1 = 10;
  // The expected value comes from the same check called directly, so the test holds whatever that
  // check answers for a size of 10.
  EXPECT_EQ(DB_layer_verify_spatial_index_parameters(&plain),
            GVS_verify_grid_sizes(plain.coordref, 10, plain.grid_size2, plain.grid_size3));
  // A grid cell this small is refused with -33, which shows that the sizes really are checked.
  plain.grid_size1 = 1e-9;
  EXPECT_EQ(DB_layer_verify_spatial_index_parameters(&plain), -33);
}

}  // namespace

namespace {

TEST_F(Business, LoadOnlyLayerTruncatesWithoutItsTriggerAndGetsNone) {
  sql("CREATE TABLE biz.fast (id INTEGER, shape db2gse.st_point, gv_row_id INTEGER); INSERT INTO biz.fast VALUES (1, " +
      shape(kPointShape) + ", 1)");
  // The columns are already in the table and no alter is made, so there is no trigger before the
  // truncation.
  make_layer(13, "FAST", kPoint | DB_LAYER_LOAD_ONLY);
  EXPECT_EQ(DB_layer_truncate(instance, 13, nullptr), 0);
  EXPECT_EQ(number("SELECT count(*) FROM biz.fast WHERE shape IS NULL AND gv_row_id IS NULL"), 1);
  // In normal mode the trigger is there after a truncation; for a load-only layer the truncation
  // must not create one.
  EXPECT_EQ(triggers(13), 0);
}

TEST_F(Business, MultiversionedTableGetsColumnsInItsAddsTableAndLoadOnlyDropsTheAddsIndex) {
  // a21 is the adds table of registration 21. Like the business table, it starts without the shape
  // and row-id columns.
  sql("CREATE TABLE biz.ver (id INTEGER); CREATE TABLE biz.a21 (id INTEGER, state_id INTEGER)");
  LAYER* l = make_layer(14, "VER", kPoint);
  REGISTRATION registration{};
  registration.registration_id = 21;
  registration.object_flags = DB_REGISTRATION_MULTIVERSIONED;
  std::snprintf(registration.owner, sizeof registration.owner, "BIZ");
  std::snprintf(registration.table_name, sizeof registration.table_name, "VER");
  // The shape count reads the adds table too: it must have the column first, as the
  // versioning set-up copies the business table's columns.
  EXPECT_EQ(DB_layer_alter_user_table(instance, l, &registration), 0);
  // The adds table gets both columns in one statement, with the type that the layer's point bit
  // gives.
  EXPECT_EQ(texts_starting("ALTER TABLE \"biz\".\"a21\" ADD  \"shape\"  DB2GSE.ST_Point ADD GV_ROW_ID INTEGER "), 1);
  ASSERT_EQ(DB_layer_enable_adds_indices(instance, l, 21), 0);
  // The adds table's spatial index has the business index's name with _a at the end.
  EXPECT_NE(index_def("a14_ix1_a").find("USING gist (shape)"), std::string::npos);
  EXPECT_EQ(triggers(14), 1);

  EXPECT_EQ(DB_layer_set_load_only_mode(instance, l, &registration), 0);
  EXPECT_EQ(index_def("a14_ix1_a"), "");
  EXPECT_EQ(index_def("a14_ix1"), "");
  EXPECT_EQ(triggers(14), 1);  // a multiversioned table's trigger is left alone
  // Normal mode needs the registration as well, to bring back the index on the adds table along
  // with those on the business table.
  EXPECT_EQ(DB_layer_set_normal_io_mode(instance, l, &registration), 0);
  EXPECT_NE(index_def("a14_ix1_a"), "");
  EXPECT_NE(index_def("a14_ix2"), "");
}

TEST_F(Business, RecreateGivesAnEmptyTableJustTheTwoColumnsAndNeverDropsRows) {
  // The existing shape column has the wrong type, so adding what is missing is not enough: the
  // column has to be replaced.
  sql("CREATE TABLE biz.one (shape INTEGER); INSERT INTO biz.one VALUES (7)");
  LAYER* l = make_layer(15, "ONE", kArea);
  // The same call is made twice and just the row differs. With a row present it is refused and the
  // row stays.
  EXPECT_EQ(DB_alter_spatial_table(instance, l, nullptr, 1), DB_TABLE_WRONG_COLUMN_TYPE);
  EXPECT_EQ(number("SELECT count(*) FROM biz.one"), 1);
  sql("DELETE FROM biz.one");
  EXPECT_EQ(DB_alter_spatial_table(instance, l, nullptr, 1), 0);
  // PostgreSQL keeps a dropped column's entry in pg_attribute, so dropped ones are filtered out
  // and the list shows the columns in use.
  EXPECT_EQ(sql("SELECT string_agg(attname || ':' || format_type(atttypid, atttypmod), ' ' ORDER BY attnum) FROM "
                "pg_attribute WHERE attrelid = 'biz.one'::regclass AND attnum > 0 AND NOT attisdropped"),
            "shape:db2gse.st_polygon gv_row_id:integer");
}

}  // namespace
