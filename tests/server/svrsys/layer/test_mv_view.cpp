// Registration-time SQL: the multiversion view read at several current states of a small
// state tree, its trigger texts, the renumbering of row ids through a positioned update, and
// grants and revokes with their checked names.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "server/svrsys/layer/layer_fixture.h"
#include "svrsys/db_core.h"
#include "svrsys/db_dbms.h"
#include "system/gvb_status.h"
#include "svrsys/db_systables.h"
#include "svrsys/layer/layer_mv_view.h"
#include "svrsys/layer/layer_sql_text.h"

namespace {

using layer_test::LayerTest;
using layer_test::upper;

class Registered : public LayerTest {
 protected:
  REGISTRATION registration{};

  void SetUp() override {
    LayerTest::SetUp();
    registration.registration_id = 7;
    std::snprintf(registration.database_name, sizeof registration.database_name, "%s", dbname.c_str());
    std::strcpy(registration.owner, "GVB");
    std::strcpy(registration.table_name, "PARCELS");
    std::strcpy(registration.rowid_column, "OBJECTID");
    std::strcpy(registration.imv_view_name, "GVB.PARCELS_MV");
    registration.minimum_id = 100;
    sql("CREATE TABLE gvb.parcels (objectid INTEGER, name VARCHAR(10), gv_row_id INTEGER)");
  }

  // "id:name" of each row a query gives, ordered by id.
  std::string rows(const std::string& from) {
    return sql("SELECT string_agg(objectid || ':' || name, ' ' ORDER BY objectid) FROM " + from);
  }
};

TEST_F(Registered, MultiversionViewShowsTheCurrentLineage) {
  // State tree: 0 -> 1 -> 2, and 0 -> 3. Row 2 is edited in 1, row 1 deleted and row 4 added
  // in 2, row 3 edited in 3.
  sql("CREATE TABLE gvb.state_lineages (state_id INTEGER NOT NULL, lineage_id INTEGER NOT NULL);"
      "INSERT INTO gvb.state_lineages VALUES (0,0), (1,0), (1,1), (2,0), (2,1), (2,2), (3,0), (3,3);"
      "CREATE TABLE gvb.a7 (objectid INTEGER, name VARCHAR(10), gvb_state_id INTEGER);"
      "CREATE TABLE gvb.d7 (gvb_deletes_row_id INTEGER, gvb_state_id INTEGER, deleted_at INTEGER);"
      "INSERT INTO gvb.parcels (objectid, name) VALUES (1, 'a'), (2, 'b'), (3, 'c');"
      "INSERT INTO gvb.a7 VALUES (2, 'b1', 1), (4, 'd', 2), (3, 'c3', 3);"
      "INSERT INTO gvb.d7 VALUES (2, 0, 1), (1, 0, 2), (3, 0, 3)");
  ASSERT_EQ(DB_instance_version_util_create(instance), 0);

  char objectid[] = "OBJECTID", name[] = "NAME";
  char* columns[] = {objectid, name};
  char* text = nullptr;
  ASSERT_EQ(db_sql_mv_view_text(&registration, columns, 2, 0, &text), 0);
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(std::string(text).rfind("CREATE VIEW GVB.PARCELS_MV AS SELECT b.OBJECTID,b.NAME FROM ", 0), 0u) << text;
  EXPECT_NE(std::string(text).find("UNION ALL SELECT a.OBJECTID,a.NAME FROM GVB.A7 a WHERE "), std::string::npos) << text;
  ASSERT_EQ(db_execute_ddlsql(text, 1, 1), 0) << text;
  std::free(text);

  struct Case {
    const char* state;  // null: never set in the session
    const char* expected;
  } cases[] = {{nullptr, "1:a 2:b 3:c"}, {"0", "1:a 2:b 3:c"}, {"1", "1:a 2:b1 3:c"}, {"2", "2:b1 3:c 4:d"},
               {"3", "1:a 2:b 3:c3"}};
  for (const Case& c : cases) {
    std::string set = c.state ? "SELECT gvb.version_util_set_current_state(" + std::string(c.state) + ");" : "";
    EXPECT_EQ(sql(set + "SELECT string_agg(objectid || ':' || name, ' ' ORDER BY objectid) FROM gvb.parcels_mv"),
              c.expected)
        << (c.state ? c.state : "unset");
  }

  // A fixed buffer that is too small, and names that are no identifiers.
  char small[40];
  char* fixed = small;
  EXPECT_EQ(db_sql_mv_view_text(&registration, columns, 2, sizeof small, &fixed), DB_SQL_TEXT_TOO_LONG);
  REGISTRATION bad = registration;
  std::strcpy(bad.imv_view_name, "V AS SELECT 1; DROP TABLE gvb.parcels; --");
  text = nullptr;
  EXPECT_EQ(db_sql_mv_view_text(&bad, columns, 2, 0, &text), DB_NOT_AN_IDENTIFIER);
  EXPECT_EQ(text, nullptr);
}

TEST_F(Registered, TriggerTextsAreEmpty) {
  for (int kind : {DB_MV_TRIGGER_INSERT, DB_MV_TRIGGER_DELETE, DB_MV_TRIGGER_UPDATE}) {
    char* text = reinterpret_cast<char*>(1);
    EXPECT_EQ(db_sql_mv_view_columns(&registration, nullptr, nullptr, 0, kind, 0, &text), 0);
    EXPECT_EQ(text, nullptr);
    char buffer[16] = "leftover";
    char* fixed = buffer;
    EXPECT_EQ(db_sql_mv_view_columns(&registration, nullptr, nullptr, 0, kind, sizeof buffer, &fixed), 0);
    EXPECT_STREQ(buffer, "");
  }
}

TEST_F(Registered, RenumberingCountsFromTheMinimumIdThroughAPositionedUpdate) {
  sql("INSERT INTO gvb.parcels VALUES (7, 'x', NULL), (7, 'y', NULL), (9, 'z', 5)");
  char* name = nullptr;
  ASSERT_EQ(db_table_renumber_row_ids(&registration, nullptr, nullptr, 1, &name), 0);
  ASSERT_NE(name, nullptr);
  EXPECT_EQ(std::string(name).rfind("GVB.ru_7_", 0), 0u) << name;
  std::free(name);
  db_commit();
  EXPECT_EQ(sql("SELECT string_agg(objectid::text, ',' ORDER BY objectid) FROM gvb.parcels"), "100,101,102");

  // With the flag clear GV_ROW_ID is numbered, whatever the registration names.
  registration.minimum_id = 1;
  ASSERT_EQ(db_table_renumber_row_ids(&registration, nullptr, nullptr, 0, &name), 0);
  std::free(name);
  db_commit();
  EXPECT_EQ(sql("SELECT string_agg(gv_row_id::text, ',' ORDER BY gv_row_id) FROM gvb.parcels"), "1,2,3");
  EXPECT_EQ(sql("SELECT string_agg(objectid::text, ',' ORDER BY objectid) FROM gvb.parcels"), "100,101,102");

  sql("DELETE FROM gvb.parcels");
  EXPECT_EQ(db_table_renumber_row_ids(&registration, nullptr, nullptr, 1, &name), 0) << "an empty table";
  std::free(name);
  db_commit();

  struct Failure {
    const char* table;
    const char* column;
    int status;
  } failures[] = {{"NOWHERE", "OBJECTID", DB_TABLE_NOEXIST}, {"PARCELS", "NOCOLUMN", DB_COLUMN_NOEXIST},
                  {"PARCELS", "OBJECTID = 1; --", DB_NOT_AN_IDENTIFIER}};
  for (const Failure& f : failures) {
    REGISTRATION r = registration;
    std::strcpy(r.table_name, f.table);
    std::strcpy(r.rowid_column, f.column);
    testing::internal::CaptureStderr();
    EXPECT_EQ(db_table_renumber_row_ids(&r, nullptr, nullptr, 1, &name), f.status) << f.table << " " << f.column;
    testing::internal::GetCapturedStderr();
    std::free(name);
    db_rollback();
  }
}

TEST_F(Registered, GrantsAndRevokesWithCheckedNames) {
  EXPECT_EQ(db_table_grant_revoke(nullptr, nullptr, "SELECT, INSERT", "gvb.parcels", role.c_str(), 1, 1), 0);
  EXPECT_EQ(sql("SELECT string_agg(privilege_type || is_grantable, ',' ORDER BY privilege_type) FROM "
                "information_schema.role_table_grants WHERE table_name = 'parcels' AND grantee = '" + role + "'"),
            "INSERTYES,SELECTYES");
  EXPECT_EQ(db_table_grant_revoke(nullptr, nullptr, "SELECT", "gvb.parcels", "public", 1, 0), 0);
  EXPECT_EQ(number("SELECT count(*) FROM information_schema.role_table_grants WHERE table_name = 'parcels' AND "
                   "grantee = 'PUBLIC'"),
            1);
  // A revoke ignores the grant-option flag.
  EXPECT_EQ(db_table_grant_revoke(nullptr, nullptr, "INSERT", "gvb.parcels", role.c_str(), 0, 1), 0);
  EXPECT_EQ(sql("SELECT string_agg(privilege_type, ',') FROM information_schema.role_table_grants WHERE "
                "table_name = 'parcels' AND grantee = '" + role + "'"),
            "SELECT");
  EXPECT_EQ(db_table_grant_revoke(nullptr, nullptr, "SELECT", "gvb.parcels", "x; DROP TABLE gvb.parcels", 1, 0),
            DB_NOT_AN_IDENTIFIER);
  EXPECT_EQ(db_table_grant_revoke(nullptr, nullptr, "SELECT ON gvb.layers TO PUBLIC; --", "gvb.parcels", "PUBLIC", 1,
                                  0),
            GVB_INVALID_PARAM_VALUE);
  EXPECT_EQ(number("SELECT count(*) FROM gvb.parcels"), 0);
}

}  // namespace
