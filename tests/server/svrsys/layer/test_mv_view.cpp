// Registration-time SQL: the multiversion view read at several current states of a small
// state tree, writes through it by its triggers, the renumbering of row ids through a
// positioned update, and grants and revokes with their checked names.
#include <gtest/gtest.h>
#include <libpq-fe.h>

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

// Gives each test a fresh base table and a matching registration. The registration id 7 is what
// ties the tables A7 and D7, made by the tests that need them, to PARCELS.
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
    // Renumbering starts from this value, so three rows become 100, 101 and 102.
    registration.minimum_id = 100;
    sql("CREATE TABLE gvb.parcels (objectid INTEGER, name VARCHAR(10), gv_row_id INTEGER)");
  }

  // "id:name" of each row a query gives, ordered by id.
  std::string rows(const std::string& from) {
    // The text is built by one aggregate in the query, so the expected value does not depend on
    // the order in which rows are stored.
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
  // A size of 0 with a null pointer makes the function allocate the text, which is then released
  // with free. A non-zero size means the pointer already leads to a buffer of that many bytes.
  ASSERT_EQ(db_sql_mv_view_text(&registration, columns, 2, 0, &text), 0);
  ASSERT_NE(text, nullptr);
  // rfind with position 0 can match at the start and nowhere else, so this is a test for the
  // beginning of the text.
  EXPECT_EQ(std::string(text).rfind("CREATE VIEW GVB.PARCELS_MV AS SELECT b.OBJECTID,b.NAME FROM ", 0), 0u) << text;
  EXPECT_NE(std::string(text).find("UNION ALL SELECT a.OBJECTID,a.NAME FROM GVB.A7 a WHERE "), std::string::npos) << text;
  ASSERT_EQ(db_execute_ddlsql(text, 1, 1), 0) << text;
  std::free(text);

  // A D7 row holds the row id, the state its deleted version belongs to and the state that deleted
  // it. State 2 sees through 0, 1 and 2: base row 1 is hidden by (1, 0, 2) and base row 2 by (2,
  // 0, 1), while A7 supplies 2:b1 and 4:d, which gives "2:b1 3:c 4:d". State 3 does not have 1 or
  // 2 in its lineage, so their edits stay invisible to it. A session that never chose a state
  // reads as state 0.
  struct Case {
    const char* state;  // null: never set in the session
    const char* expected;
  } cases[] = {{nullptr, "1:a 2:b 3:c"}, {"0", "1:a 2:b 3:c"}, {"1", "1:a 2:b1 3:c"}, {"2", "2:b1 3:c 4:d"},
               {"3", "1:a 2:b 3:c3"}};
  for (const Case& c : cases) {
    // The setting and the query go out in one batch, so both are sure to run in the same session,
    // where the current state is kept.
    std::string set = c.state ? "SELECT gvb.version_util_set_current_state(" + std::string(c.state) + ");" : "";
    EXPECT_EQ(sql(set + "SELECT string_agg(objectid || ':' || name, ' ' ORDER BY objectid) FROM gvb.parcels_mv"),
              c.expected)
        << (c.state ? c.state : "unset");
  }

  // A fixed buffer that is too small, and names that are no identifiers.
  char small[40];
  char* fixed = small;
  // A text that does not fit is refused with a status instead of being cut short, as half a
  // statement must not reach the database.
  EXPECT_EQ(db_sql_mv_view_text(&registration, columns, 2, sizeof small, &fixed), DB_SQL_TEXT_TOO_LONG);
  REGISTRATION bad = registration;
  // The view name is placed in the statement as it stands, so anything but an identifier is
  // refused before a text is built; the pointer stays null.
  std::strcpy(bad.imv_view_name, "V AS SELECT 1; DROP TABLE gvb.parcels; --");
  text = nullptr;
  EXPECT_EQ(db_sql_mv_view_text(&bad, columns, 2, 0, &text), DB_NOT_AN_IDENTIFIER);
  EXPECT_EQ(text, nullptr);
}

// Writes through the multiversion view, in SQL on the view, become the versioned writes of the
// session's current state: the adds and deletes rows the stream's versioned writes make.
TEST_F(Registered, WritesThroughTheViewAreVersionedWritesOfTheCurrentState) {
  // State tree: 0 -> 1 -> 2 (open), and 0 -> 3 (open). Row 2 was edited in 1.
  sql("CREATE TABLE gvb.states (state_id INTEGER NOT NULL PRIMARY KEY, owner VARCHAR(32) NOT NULL, creation_time "
      "TIMESTAMP NOT NULL, closing_time TIMESTAMP, parent_state_id INTEGER NOT NULL);"
      "INSERT INTO gvb.states VALUES (0, 'GVB', now(), now(), 0), (1, 'GVB', now(), now(), 0), "
      "(2, 'GVB', now(), NULL, 1), (3, 'GVB', now(), NULL, 0), (4, 'SOMEONE', now(), NULL, 0);"
      "CREATE TABLE gvb.state_lineages (state_id INTEGER NOT NULL, lineage_id INTEGER NOT NULL);"
      "INSERT INTO gvb.state_lineages VALUES (0,0), (1,0), (1,1), (2,0), (2,1), (2,2), (3,0), (3,3), (4,0), (4,4);"
      "CREATE TABLE gvb.a7 (objectid INTEGER, name VARCHAR(10), gvb_state_id INTEGER);"
      "CREATE TABLE gvb.d7 (gvb_deletes_row_id INTEGER, gvb_state_id INTEGER, deleted_at INTEGER);"
      "INSERT INTO gvb.parcels (objectid, name) VALUES (1, 'a'), (2, 'b'), (3, 'c');"
      "INSERT INTO gvb.a7 VALUES (2, 'b1', 1); INSERT INTO gvb.d7 VALUES (2, 0, 1)");
  ASSERT_EQ(DB_instance_version_util_create(instance), 0);
  // The state column is part of this view because the trigger texts require it: the same call with
  // two columns is refused at the end of this test.
  char objectid[] = "OBJECTID", name[] = "NAME", state[] = "GVB_STATE_ID";
  char* columns[] = {objectid, name, state};
  char* text = nullptr;
  ASSERT_EQ(db_sql_mv_view_text(&registration, columns, 3, 0, &text), 0);
  ASSERT_EQ(db_execute_ddlsql(text, 1, 1), 0) << text;
  std::free(text);
  // Each kind gives a text of its own, run as a separate statement. The view must exist first,
  // since the triggers are attached to it.
  for (int kind : {DB_MV_TRIGGER_INSERT, DB_MV_TRIGGER_DELETE, DB_MV_TRIGGER_UPDATE}) {
    text = nullptr;
    ASSERT_EQ(db_sql_mv_view_columns(&registration, nullptr, columns, 3, kind, 0, &text), 0) << kind;
    ASSERT_NE(text, nullptr);
    ASSERT_EQ(db_execute_ddlsql(text, 1, 1), 0) << text;
    std::free(text);
  }

  // One session on the view: the SQLSTATE of each statement, "" for success.
  const std::string admin = svrsys_test::env("GVB_ADMIN_USER"), password = svrsys_test::env("GVB_ADMIN_PASSWORD");
  // libpq reads the two arrays in parallel up to the null keyword, so they must keep the same
  // order and both end in null.
  const char* keys[] = {"dbname", "user", "password", nullptr};
  const char* values[] = {database.c_str(), admin.c_str(), password.c_str(), nullptr};
  // One connection is held for all the writes because the current state belongs to the session,
  // and because the SQLSTATE of a refused statement is needed.
  PGconn* session = PQconnectdbParams(keys, values, 0);
  ASSERT_EQ(PQstatus(session), CONNECTION_OK) << PQerrorMessage(session);
  auto run = [&](const std::string& statement) {
    PGresult* r = PQexec(session, statement.c_str());
    // The field is null when the statement succeeded. It points into the result, so it is copied
    // before PQclear releases that memory.
    const char* code = PQresultErrorField(r, PG_DIAG_SQLSTATE);
    std::string answer = code ? code : "";
    PQclear(r);
    return answer;
  };
  auto in_state = [&](int id) { run("SELECT gvb.version_util_set_current_state(" + std::to_string(id) + ")"); };
  // Switches the session to the given state and leaves it there, so a later write must choose its
  // state again. The part after the at sign is the state a row version was written in, with 0 for
  // the base table.
  auto rows_of = [&](int id) {
    in_state(id);
    PGresult* r = PQexec(session, "SELECT string_agg(objectid || ':' || name || '@' || gvb_state_id, ' ' ORDER BY "
                                  "objectid) FROM gvb.parcels_mv");
    std::string v = PQntuples(r) > 0 ? PQgetvalue(r, 0, 0) : "";
    PQclear(r);
    return v;
  };

  // The writes that follow build on one another. Changing a version from an earlier state adds a
  // row to A7 and marks the old version in D7: row 1 gives 1:a2@2 and 1@0>2, row 2 gives 2:b2@2
  // and 2@1>2. Row 5 was added in state 2 itself, so its update replaces the row in place and
  // needs no D7 entry.
  in_state(2);
  EXPECT_EQ(run("INSERT INTO gvb.parcels_mv (objectid, name) VALUES (5, 'e')"), "");
  EXPECT_EQ(run("UPDATE gvb.parcels_mv SET name = 'a2' WHERE objectid = 1"), "") << "a base row";
  EXPECT_EQ(run("UPDATE gvb.parcels_mv SET name = 'b2' WHERE objectid = 2"), "") << "a version of the parent state";
  EXPECT_EQ(run("UPDATE gvb.parcels_mv SET name = 'e2' WHERE objectid = 5"), "") << "a version of the state";
  EXPECT_EQ(run("DELETE FROM gvb.parcels_mv WHERE objectid = 3"), "") << "a base row";
  EXPECT_EQ(run("INSERT INTO gvb.parcels_mv (objectid, name) VALUES (6, 'f')"), "");
  // A row both added and deleted in state 2 leaves no trace in either table, because no other
  // state ever saw it.
  EXPECT_EQ(run("DELETE FROM gvb.parcels_mv WHERE objectid = 6"), "") << "a version of the state";
  // The version 2:b1@1 must survive the update made in state 2, as state 1 still reads it.
  EXPECT_EQ(sql("SELECT string_agg(objectid || ':' || name || '@' || gvb_state_id, ' ' ORDER BY gvb_state_id, "
                "objectid) FROM gvb.a7"),
            "2:b1@1 1:a2@2 2:b2@2 5:e2@2");
  EXPECT_EQ(sql("SELECT string_agg(gvb_deletes_row_id || '@' || gvb_state_id || '>' || deleted_at, ' ' ORDER BY "
                "deleted_at, gvb_deletes_row_id) FROM gvb.d7"),
            "2@0>1 1@0>2 2@1>2 3@0>2");
  // The edited state sees its edits; its parent and a sibling do not.
  EXPECT_EQ(rows_of(2), "1:a2@2 2:b2@2 5:e2@2");
  // State 1 still shows row 2 as b1 and row 3 undeleted, since the D7 rows written by state 2
  // count only for lineages that contain 2.
  EXPECT_EQ(rows_of(1), "1:a@0 2:b1@1 3:c@0");
  EXPECT_EQ(rows_of(3), "1:a@0 2:b@0 3:c@0");

  // Refused writes change nothing: no open state other than the base one, an open state of
  // another user, a row id that is missing, taken or changed.
  struct Refusal {
    int state;
    const char* statement;
    const char* sqlstate;
  } refusals[] = {
      {0, "INSERT INTO gvb.parcels_mv (objectid, name) VALUES (7, 'g')", "55000"},
      {1, "UPDATE gvb.parcels_mv SET name = 'x' WHERE objectid = 1", "55000"},
      {1, "DELETE FROM gvb.parcels_mv WHERE objectid = 1", "55000"},
      {4, "INSERT INTO gvb.parcels_mv (objectid, name) VALUES (8, 'h')", "55000"},
      {4, "UPDATE gvb.parcels_mv SET name = 'x' WHERE objectid = 1", "55000"},
      {4, "DELETE FROM gvb.parcels_mv WHERE objectid = 1", "55000"},
      {2, "INSERT INTO gvb.parcels_mv (objectid, name) VALUES (2, 'dup')", "23505"},
      {2, "INSERT INTO gvb.parcels_mv (name) VALUES ('no id')", "23502"},
      {2, "UPDATE gvb.parcels_mv SET objectid = 9 WHERE objectid = 1", "42808"},
  };
  // The state is chosen anew for each case. 55000 comes from a state that may not be written,
  // 23505 from a row id already visible in the state, 23502 from a missing row id and 42808 from
  // an attempt to change one.
  for (const Refusal& r : refusals) {
    in_state(r.state);
    EXPECT_EQ(run(r.statement), r.sqlstate) << r.state << ": " << r.statement;
  }
  PQfinish(session);
  // Four rows in each table is what the accepted writes left, so none of the nine refused
  // statements added or removed a row.
  EXPECT_EQ(number("SELECT count(*) FROM gvb.a7"), 4);
  EXPECT_EQ(number("SELECT count(*) FROM gvb.d7"), 4);
  EXPECT_EQ(rows("gvb.parcels"), "1:a 2:b 3:c") << "the base table is never written";

  // Names that are no identifiers and kinds that do not exist build no text.
  REGISTRATION bad = registration;
  std::strcpy(bad.imv_view_name, "V; DROP TABLE gvb.parcels");
  text = nullptr;
  EXPECT_EQ(db_sql_mv_view_columns(&bad, nullptr, columns, 3, DB_MV_TRIGGER_INSERT, 0, &text), DB_NOT_AN_IDENTIFIER);
  // The three kinds are the named trigger constants; 3 is none of them and is refused as a bad
  // parameter.
  EXPECT_EQ(db_sql_mv_view_columns(&registration, nullptr, columns, 3, 3, 0, &text), GVB_INVALID_PARAM_VALUE);
  EXPECT_EQ(db_sql_mv_view_columns(&registration, nullptr, columns, 2, DB_MV_TRIGGER_INSERT, 0, &text),
            GVB_INVALID_PARAM_VALUE)
      << "no state column";
  EXPECT_EQ(text, nullptr);
  char small[40];
  char* fixed = small;
  EXPECT_EQ(db_sql_mv_view_columns(&registration, nullptr, columns, 3, DB_MV_TRIGGER_UPDATE, sizeof small, &fixed),
            DB_SQL_TEXT_TOO_LONG);
}

TEST_F(Registered, RenumberingCountsFromTheMinimumIdThroughAPositionedUpdate) {
  // Row ids may repeat before the renumbering: 7, 7 and 9 become 100, 101 and 102, so rows are
  // numbered one by one and not matched by their old id.
  sql("INSERT INTO gvb.parcels VALUES (7, 'x', NULL), (7, 'y', NULL), (9, 'z', 5)");
  char* name = nullptr;
  // The flag 1 selects the column named in the registration. The name handed back belongs to the
  // caller and is freed below.
  ASSERT_EQ(db_table_renumber_row_ids(&registration, nullptr, nullptr, 1, &name), 0);
  ASSERT_NE(name, nullptr);
  // The prefix carries the owner and the registration id; the rest of the name is left open here.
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
  // The second run must not have touched the column numbered by the first.
  EXPECT_EQ(sql("SELECT string_agg(objectid::text, ',' ORDER BY objectid) FROM gvb.parcels"), "100,101,102");

  sql("DELETE FROM gvb.parcels");
  EXPECT_EQ(db_table_renumber_row_ids(&registration, nullptr, nullptr, 1, &name), 0) << "an empty table";
  std::free(name);
  db_commit();

  // An unknown table, an unknown column and a column name that is no identifier have a status
  // each, so a caller can tell them apart.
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
    // Holds back whatever the failing calls print, so that expected errors do not clutter the test
    // output.
    testing::internal::CaptureStderr();
    EXPECT_EQ(db_table_renumber_row_ids(&r, nullptr, nullptr, 1, &name), f.status) << f.table << " " << f.column;
    testing::internal::GetCapturedStderr();
    std::free(name);
    // PostgreSQL refuses further statements in a transaction after an error, so each case ends
    // with a rollback before the next one starts.
    db_rollback();
  }
}

TEST_F(Registered, GrantsAndRevokesWithQuotedNames) {
  // The last two arguments choose grant over revoke and add the grant option. The query joins
  // privilege and grantable flag, so INSERTYES means INSERT was given with that option.
  EXPECT_EQ(db_table_grant_revoke(nullptr, nullptr, "SELECT, INSERT", "gvb.parcels", role.c_str(), 1, 1), 0);
  EXPECT_EQ(sql("SELECT string_agg(privilege_type || is_grantable, ',' ORDER BY privilege_type) FROM "
                "information_schema.role_table_grants WHERE table_name = 'parcels' AND grantee = '" + role + "'"),
            "INSERTYES,SELECTYES");
  // Lower-case public is taken as the keyword for all users; quoted as a name, it would be looked
  // up as a role.
  EXPECT_EQ(db_table_grant_revoke(nullptr, nullptr, "SELECT", "gvb.parcels", "public", 1, 0), 0);
  EXPECT_EQ(number("SELECT count(*) FROM information_schema.role_table_grants WHERE table_name = 'parcels' AND "
                   "grantee = 'PUBLIC'"),
            1);
  // A revoke ignores the grant-option flag.
  EXPECT_EQ(db_table_grant_revoke(nullptr, nullptr, "INSERT", "gvb.parcels", role.c_str(), 0, 1), 0);
  EXPECT_EQ(sql("SELECT string_agg(privilege_type, ',') FROM information_schema.role_table_grants WHERE "
                "table_name = 'parcels' AND grantee = '" + role + "'"),
            "SELECT");
  // A grantee reaches the statement as a quoted name: one that is no role is refused by the DBMS.
  EXPECT_EQ(db_table_grant_revoke(nullptr, nullptr, "SELECT", "gvb.parcels", "x; DROP TABLE gvb.parcels", 1, 0),
            GVB_DBMS_ERROR);
  // The privilege list cannot be quoted like a name, so it is checked before a statement is built
  // and gives a parameter error, where the bad grantee above gave a database error.
  EXPECT_EQ(db_table_grant_revoke(nullptr, nullptr, "SELECT ON gvb.layers TO PUBLIC; --", "gvb.parcels", "PUBLIC", 1,
                                  0),
            GVB_INVALID_PARAM_VALUE);
  // The count can be read only if the table still exists, so neither of the odd names was run as a
  // statement.
  EXPECT_EQ(number("SELECT count(*) FROM gvb.parcels"), 0);
}

}  // namespace
