// Stream deletes on the private cluster: versioned deletes of base rows and current-state rows
// (the adds-table deletes in batches of 150 pairs, the deletes-table rows in array inserts of
// at most 100), the warning for no match, ids through an IN list or a temporary log file, plain
// deletes in chunks of 150 ids, and failures in the middle that the caller's rollback undoes
// whole because nothing here commits.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "server/svrsys/layer/catalogue_states.h"
#include "server/svrsys/layer/versioned_fixture.h"
#include "svrsys/catalog/catalog_hooks.h"
#include "svrsys/catalog/catalog_logfiles.h"
#include "svrsys/db_hooks.h"
#include "svrsys/layer/layer_delete.h"
#include "system/gvb_status.h"

namespace {
std::vector<std::string> g_texts;
std::vector<SQLULEN> g_paramset_sizes;
}  // namespace

extern "C" SQLRETURN __real_SQLPrepare(SQLHSTMT, SQLCHAR*, SQLINTEGER);
extern "C" SQLRETURN __wrap_SQLPrepare(SQLHSTMT s, SQLCHAR* text, SQLINTEGER length) {
  g_texts.emplace_back(reinterpret_cast<const char*>(text));
  return __real_SQLPrepare(s, text, length);
}
extern "C" SQLRETURN __real_SQLSetStmtAttr(SQLHSTMT, SQLINTEGER, SQLPOINTER, SQLINTEGER);
extern "C" SQLRETURN __wrap_SQLSetStmtAttr(SQLHSTMT s, SQLINTEGER attribute, SQLPOINTER value, SQLINTEGER length) {
  if (attribute == SQL_ATTR_PARAMSET_SIZE) g_paramset_sizes.push_back(reinterpret_cast<SQLULEN>(value));
  return __real_SQLSetStmtAttr(s, attribute, value, length);
}

namespace {

using versioned_test::StateQuery;

// Texts prepared since the mark that begin with the prefix.
std::vector<std::string> prepared(const std::string& prefix) {
  std::vector<std::string> out;
  for (const auto& t : g_texts)
    if (t.rfind(prefix, 0) == 0) out.push_back(t);
  return out;
}

// Pairs in an adds-table delete: the number of "(".
int pairs_of(const std::string& text) {
  size_t at = text.find("(VALUES ");
  int n = 0;
  for (size_t i = at; i < text.size(); ++i) n += text[i] == '(' ? 1 : 0;
  return n - 1;
}

int row_query_column(DB_INSTANCE*, const REGISTRATION*, char* column) {
  std::strcpy(column, "ROW_ID");
  return 0;
}

class Deletes : public versioned_test::VersionedTest {
 protected:
  StateQuery in7{7, "0,3,7", {"ROW_ID", "NAME", "AREA"}};
  void SetUp() override {
    VersionedTest::SetUp();
    g_texts.clear();
    g_paramset_sizes.clear();
  }
  void TearDown() override {
    db_set_catalog_hooks(nullptr);
    VersionedTest::TearDown();
  }
  long long count(const std::string& table) { return number("SELECT count(*) FROM " + table); }
};

TEST_F(Deletes, BaseRowGoesToTheDeletesTableAndACurrentRowLeavesTheAddsTable) {
  base_rows(1, 5);
  adds_rows(10, 11, 7);
  adds_rows(20, 20, 3);  // a version of an earlier state of the lineage
  adds_rows(30, 30, 4);  // another branch: not visible in 7
  ASSERT_EQ(DB_stream_delete_state_where(stream, &registration, "where ROW_ID IN (2, 10, 20, 30)", &in7.record), 0);
  ASSERT_EQ(db_commit(), 0);
  EXPECT_EQ(deletes(), "2,0,7;20,3,7");
  EXPECT_EQ(rows("SELECT row_id || ',' || gvb_state_id FROM gvb.a5 ORDER BY row_id"), "11,7;20,3;30,4");
  EXPECT_EQ(count("gvb.parcels"), 5);
  // The rows are gone as of 7: nothing left to match.
  g_texts.clear();
  EXPECT_EQ(DB_stream_delete_state_where(stream, &registration, "ROW_ID IN (2, 10, 20, 30)", &in7.record),
            DB_NO_ROWS_DELETED);
  EXPECT_EQ(DB_stream_delete_state_where(stream, &registration, "NAME = 'none'", &in7.record), DB_NO_ROWS_DELETED);
  EXPECT_TRUE(prepared("INSERT").empty());
  EXPECT_TRUE(prepared("DELETE").empty());
  ASSERT_EQ(db_commit(), 0);
  EXPECT_EQ(deletes(), "2,0,7;20,3,7");
  // No where text deletes every row visible in the state.
  ASSERT_EQ(DB_stream_delete_state_where(stream, &registration, "   ", &in7.record), 0);
  ASSERT_EQ(db_commit(), 0);
  EXPECT_EQ(count("gvb.d5"), 6);
  EXPECT_EQ(rows("SELECT row_id || ',' || gvb_state_id FROM gvb.a5 ORDER BY row_id"), "20,3;30,4");
}

TEST_F(Deletes, CurrentStateRowsLeaveInBatchesOf150Pairs) {
  adds_rows(1, 230, 7);
  ASSERT_EQ(DB_stream_delete_state_where(stream, &registration, nullptr, &in7.record), 0);
  std::vector<std::string> batches = prepared("DELETE FROM GVB.A5 WHERE (ROW_ID,GVB_STATE_ID) IN (VALUES (");
  ASSERT_EQ(batches.size(), 2u);
  EXPECT_EQ(pairs_of(batches[0]), 150);
  EXPECT_EQ(pairs_of(batches[1]), 80);
  EXPECT_TRUE(prepared("INSERT").empty());
  ASSERT_EQ(db_commit(), 0);
  EXPECT_EQ(count("gvb.a5"), 0);
  EXPECT_EQ(count("gvb.d5"), 0);
}

TEST_F(Deletes, BaseRowsAreRecordedInArrayInsertsOf100) {
  base_rows(1, 250);
  ASSERT_EQ(DB_stream_delete_state_where(stream, &registration, "AREA > 0", &in7.record), 0);
  EXPECT_EQ(prepared("INSERT INTO " + dbname + ".GVB.d5 (GVB_DELETES_ROW_ID,GVB_STATE_ID,DELETED_AT) VALUES (?,?,?)")
                .size(),
            1u);
  EXPECT_EQ(g_paramset_sizes, (std::vector<SQLULEN>{100, 100, 50}));
  ASSERT_EQ(db_commit(), 0);
  EXPECT_EQ(count("gvb.d5"), 250);
  EXPECT_EQ(number("SELECT count(DISTINCT gvb_deletes_row_id) FROM gvb.d5 WHERE gvb_state_id = 0 AND deleted_at = 7"),
            250);
  EXPECT_EQ(count("gvb.parcels"), 250);
}

TEST_F(Deletes, AFailureInTheMiddleIsUndoneWholeByTheCallersRollback) {
  base_rows(1, 250);
  adds_rows(1001, 1200, 7);
  // The second array insert meets a row the deletes table refuses.
  sql("ALTER TABLE gvb.d5 ADD CHECK (gvb_deletes_row_id <> 180)");
  int status = DB_stream_delete_state_where(stream, &registration, nullptr, &in7.record);
  EXPECT_EQ(status, GVB_DBMS_ERROR);
  DB_XERR xerr{};
  DB_stream_get_xerr(&xerr, stream);
  EXPECT_NE(xerr.message[0], '\0');
  // Nothing was committed on the way: another connection sees the tables as they were.
  EXPECT_EQ(count("gvb.d5"), 0);
  EXPECT_EQ(count("gvb.a5"), 200);
  ASSERT_EQ(db_rollback(), 0);
  EXPECT_EQ(count("gvb.d5"), 0);
  EXPECT_EQ(count("gvb.a5"), 200);

  // A plain delete by 301 ids whose second chunk fails: the first chunk is undone too.
  sql("CREATE FUNCTION gvb.refuse() RETURNS trigger AS $$BEGIN IF OLD.row_id = 200 THEN RAISE EXCEPTION "
      "'refused'; END IF; RETURN OLD; END$$ LANGUAGE plpgsql;"
      "CREATE TRIGGER refuse BEFORE DELETE ON gvb.parcels FOR EACH ROW EXECUTE FUNCTION gvb.refuse()");
  DB_CATALOG_HOOKS hooks{};
  hooks.registered_table_get_row_query_column = row_query_column;
  db_set_catalog_hooks(&hooks);
  std::vector<int32_t> ids;
  for (int i = 1; i <= 301; ++i) ids.push_back(i);
  EXPECT_EQ(DB_stream_delete_by_ids(stream, &registration, ids.data(), 301), GVB_DBMS_ERROR);
  EXPECT_EQ(count("gvb.parcels"), 250);
  ASSERT_EQ(db_rollback(), 0);
  EXPECT_EQ(count("gvb.parcels"), 250);
}

TEST_F(Deletes, PlainDeletesByWhereAndBy301IdsInChunks) {
  base_rows(1, 500);
  DB_CATALOG_HOOKS hooks{};
  hooks.registered_table_get_row_query_column = row_query_column;
  db_set_catalog_hooks(&hooks);
  std::vector<int32_t> ids;
  for (int i = 1; i <= 301; ++i) ids.push_back(i);
  ASSERT_EQ(DB_stream_delete_by_ids(stream, &registration, ids.data(), 301), 0);
  std::vector<std::string> chunks = prepared("DELETE FROM \"gvb\".\"parcels\" WHERE ROW_ID IN (");
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_NE(chunks[0].find("IN (1,2,"), std::string::npos);
  EXPECT_NE(chunks[0].find(",150)"), std::string::npos);
  EXPECT_NE(chunks[1].find("IN (151,"), std::string::npos);
  EXPECT_NE(chunks[2].find("IN (301)"), std::string::npos);
  ASSERT_EQ(db_commit(), 0);
  EXPECT_EQ(count("gvb.parcels"), 199);
  // 150 ids take one statement.
  g_texts.clear();
  std::vector<int32_t> next;
  for (int i = 302; i <= 451; ++i) next.push_back(i);
  ASSERT_EQ(DB_stream_delete_by_ids(stream, &registration, next.data(), 150), 0);
  EXPECT_EQ(prepared("DELETE").size(), 1u);
  ASSERT_EQ(db_commit(), 0);
  EXPECT_EQ(count("gvb.parcels"), 49);

  // A where text with or without WHERE; no match is no failure.
  EXPECT_EQ(DB_stream_delete_where(stream, "GVB.PARCELS", " where AREA > 490"), 0);
  EXPECT_EQ(DB_stream_delete_where(stream, "GVB.PARCELS", "AREA > 1000"), 0);
  ASSERT_EQ(db_commit(), 0);
  EXPECT_EQ(count("gvb.parcels"), 39);
  // No where text deletes all.
  g_texts.clear();
  EXPECT_EQ(DB_stream_delete_where(stream, "GVB.PARCELS", nullptr), 0);
  EXPECT_EQ(prepared("DELETE").at(0), "DELETE FROM \"gvb\".\"parcels\" WHERE 1 = 1");
  ASSERT_EQ(db_commit(), 0);
  EXPECT_EQ(count("gvb.parcels"), 0);

  // Failures by their states; a table name is an identifier.
  struct Case {
    const char* table;
    const char* where;
    int status;
  } cases[] = {
      {"GVB.NO_SUCH_TABLE", nullptr, -37},
      {"GVB.PARCELS", "NO_SUCH_COLUMN = 1", -38},
      {"GVB.PARCELS", "AREA = = 1", -42},
      {"GVB.PARCELS; DROP TABLE GVB.A5", nullptr, -322},
  };
  for (const Case& c : cases) EXPECT_EQ(DB_stream_delete_where(stream, c.table, c.where), c.status) << c.table;
  EXPECT_EQ(number("SELECT count(*) FROM pg_tables WHERE schemaname = 'gvb' AND tablename = 'a5'"), 1);
}

TEST_F(Deletes, IdsOfAVersionedDeleteGoThroughAnInListOrATemporaryLogFile) {
  // The log files of the administrator, made as the catalogue makes them.
  std::string admin = svrsys_test::env("GVB_ADMIN_USER");
  layer_test::start_admin_logfiles(instance, database);
  if (HasFatalFailure()) return;
  base_rows(1, 400);
  adds_rows(1001, 1100, 7);
  std::vector<int32_t> ids;
  for (int i = 1; i <= 150; ++i) ids.push_back(i);
  ASSERT_EQ(DB_stream_delete_state_by_ids(stream, &registration, ids.data(), 150, &in7.record), 0);
  EXPECT_NE(prepared("SELECT ROW_ID,GVB_STATE_ID FROM").at(0).find(" WHERE ROW_ID IN (1,2,3,"), std::string::npos);
  EXPECT_TRUE(prepared("INSERT INTO " + admin).empty());
  ASSERT_EQ(db_commit(), 0);
  EXPECT_EQ(count("gvb.d5"), 150);

  // 151 ids: 100 base rows, 50 rows of the state, one missing row.
  g_texts.clear();
  ids.clear();
  for (int i = 301; i <= 400; ++i) ids.push_back(i);
  for (int i = 1001; i <= 1050; ++i) ids.push_back(i);
  ids.push_back(5000);
  // The caller's earlier work in the same unit, not committed yet.
  ASSERT_EQ(db_execute_ddlsql("INSERT INTO gvb.parcels (row_id, name, area) VALUES (9999, 'earlier', 1)", 1,
                              DB_DDL_LEAVE_OPEN),
            0);
  ASSERT_EQ(DB_stream_delete_state_by_ids(stream, &registration, ids.data(), 151, &in7.record), 0);
  std::string select = prepared("SELECT ROW_ID,GVB_STATE_ID FROM").at(0);
  EXPECT_EQ(select.find("ROW_ID IN ("), std::string::npos);
  EXPECT_NE(select.find("GVB_LOGFILE_DATA"), std::string::npos);
  // Making the temporary log file committed nothing: another connection sees none of it.
  EXPECT_EQ(number("SELECT count(*) FROM gvb.parcels WHERE row_id = 9999"), 0);
  EXPECT_EQ(count("gvb.d5"), 150);
  ASSERT_EQ(db_commit(), 0);
  EXPECT_EQ(number("SELECT count(*) FROM gvb.parcels WHERE row_id = 9999"), 1);
  EXPECT_EQ(count("gvb.d5"), 250);
  EXPECT_EQ(count("gvb.a5"), 50);
  // The temporary log file is gone, its id rows with it.
  EXPECT_EQ(count(admin + ".gvb_logfiles"), 0);
  EXPECT_EQ(count(admin + ".gvb_logfile_data"), 0);
  EXPECT_EQ(DB_log_end(instance), 0);
}

TEST_F(Deletes, VersionedDeleteOfALayerTable) {
  sql("CREATE TABLE gvb.roads (row_id INTEGER NOT NULL, name VARCHAR(20), shape db2gse.st_point, gv_row_id INTEGER);"
      "CREATE TABLE gvb.a9 (row_id INTEGER NOT NULL, name VARCHAR(20), shape db2gse.st_point, gv_row_id INTEGER, "
      "gvb_state_id INTEGER NOT NULL);"
      "CREATE TABLE gvb.d9 (gvb_deletes_row_id INTEGER NOT NULL, gvb_state_id INTEGER NOT NULL, "
      "deleted_at INTEGER NOT NULL);"
      "INSERT INTO gvb.roads VALUES (1, 'r1', NULL, 11), (2, 'r2', NULL, NULL);"
      "INSERT INTO gvb.a9 VALUES (3, 'r3', NULL, 13, 7)");
  add_layer(9, "GVB", "ROADS", "SHAPE", 2);
  layer_test::layer_tables() = {"GVB.ROADS"};
  REGISTRATION roads = registration;
  roads.registration_id = 9;
  std::strcpy(roads.table_name, "ROADS");
  roads.object_flags = 1 | 4 | 8;
  StateQuery query{7, "0,3,7", {"NAME"}};
  std::strcpy(query.table.table_name, "GVB.ROADS");
  query.table.registration_id = 9;
  std::strcpy(query.table.alias, "V__9");
  ASSERT_EQ(DB_stream_delete_state_where(stream, &roads, "NAME IN ('r1', 'r3')", &query.record), 0);
  EXPECT_NE(prepared("SELECT ROW_ID,GV_ROW_ID,GVB_STATE_ID FROM").size(), 0u);
  ASSERT_EQ(db_commit(), 0);
  EXPECT_EQ(rows("SELECT gvb_deletes_row_id || ',' || gvb_state_id || ',' || deleted_at FROM gvb.d9"), "1,0,7");
  EXPECT_EQ(count("gvb.a9"), 0);
  EXPECT_EQ(count("gvb.roads"), 2);
}

}  // namespace
