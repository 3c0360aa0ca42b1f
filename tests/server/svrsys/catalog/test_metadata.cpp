// Metadata rows through the catalogue: inserts that stop at a refused record, reads with NULL
// texts, the list by clause or by (bound) object name, updates, and deletes of ten ids per
// procedure call with one commit.
#include <cstring>
#include <string>
#include <vector>

#include "server/svrsys/catalog/catalog_fixture.h"
#include "svrsys/catalog/catalog_metadata.h"
#include "svrsys/catalog/catalog_status.h"

namespace {

// Set to 0 before each counted delete and raised by the SQLPrepare wrapper below.
int g_delete_calls = 0;

}  // namespace

// The delete procedure's calls, counted where the library prepares them.
extern "C" SQLRETURN __real_SQLPrepare(SQLHSTMT, SQLCHAR*, SQLINTEGER);
// With the linker's --wrap option for SQLPrepare, the library's calls land here and
// __real_SQLPrepare leads to the ODBC function itself. strstr ignores the length and reads up to
// the terminating null, so the text must have one.
extern "C" SQLRETURN __wrap_SQLPrepare(SQLHSTMT s, SQLCHAR* text, SQLINTEGER length) {
  if (std::strstr(reinterpret_cast<const char*>(text), "gvb_delete_metadata")) ++g_delete_calls;
  return __real_SQLPrepare(s, text, length);
}

namespace {

// snprintf cuts a text that is longer than its field, so a record made here can't carry an
// overlong value.
METADATA record(int id, const char* object, const char* property, const char* value = "v") {
  METADATA m{};
  m.record_id = id;
  std::snprintf(m.object_name, sizeof m.object_name, "%s", object);
  std::snprintf(m.object_owner, sizeof m.object_owner, "%s", "JOE");
  m.object_type = 1;
  std::snprintf(m.class_name, sizeof m.class_name, "%s", "cls");
  std::snprintf(m.property, sizeof m.property, "%s", property);
  std::snprintf(m.prop_value, sizeof m.prop_value, "%s", value);
  return m;
}

class Metadata : public catalog_test::CatalogTest {
 protected:
  int insert(std::vector<METADATA> records) {
    METADATA* array = records.data();
    return DB_sp_metadata_def_insert(instance, &array, static_cast<int>(records.size()));
  }
  // string_agg gives NULL over no rows, which coalesce turns into an empty text. The order is by
  // the number, not by its text.
  std::string ids() { return sql("SELECT coalesce(string_agg(record_id::text, ',' ORDER BY record_id), '') FROM gvb.metadata"); }
  std::vector<int> listed(const char* where, const char* object) {
    std::vector<int> out;
    METADATA m{};
    // The clause and the name go to the first call alone; the next calls continue the list it
    // opened. The loop ends on any status other than 0, DB_CATALOG_END included.
    for (int status = DB_metadata_first(instance, &m, where, object); status == 0;
         status = DB_metadata_next(instance, &m, nullptr, nullptr))
      out.push_back(m.record_id);
    return out;
  }
};

TEST_F(Metadata, InsertStopsAtTheRefusedRecordAndReadsGiveEmptyTextsForNull) {
  METADATA bare = record(1, "parcels", "");
  bare.class_name[0] = 0;
  bare.prop_value[0] = 0;
  // The records are taken in order: 1 is stored and stays, 2 is refused for its empty object name,
  // and 3 is not inserted.
  EXPECT_EQ(insert({bare, record(2, "", "p"), record(3, "parcels", "q")}), GVB_DBMS_ERROR);
  EXPECT_EQ(xerr().dbms_code, -66);  // the procedure's own code for an empty object name
  EXPECT_STREQ(xerr().message, "Error executing stored procedure gvb.metadata_util.insert_metadata");
  EXPECT_EQ(ids(), "1");
  // Empty texts are stored as NULL, and the read below gives them back as empty strings.
  EXPECT_EQ(sql("SELECT count(*) FROM gvb.metadata WHERE class_name IS NULL AND property IS NULL AND description IS NULL"),
            "1");
  METADATA read{};
  ASSERT_EQ(DB_metadata_get_info_by_id(instance, 1, &read), 0);
  EXPECT_STREQ(read.object_name, "parcels");
  EXPECT_STREQ(read.object_owner, "JOE");
  EXPECT_STREQ(read.class_name, "");
  EXPECT_STREQ(read.property, "");
  EXPECT_GT(read.creation_date, 0u);
  // The message for the missing id 99 is expected on stderr with GVBVERBOSE set. The variable is
  // removed again so that it does not reach later tests in this process.
  setenv("GVBVERBOSE", "1", 1);
  testing::internal::CaptureStderr();
  EXPECT_EQ(DB_metadata_get_info_by_id(instance, 99, &read), GVB_DBMS_ERROR);
  std::string printed = testing::internal::GetCapturedStderr();
  unsetenv("GVBVERBOSE");
  EXPECT_NE(printed.find("S_metadata_get_info Execute/Fetch error (110).\n"), std::string::npos);
}

// A stored text longer than its record's field (a value of 255 characters where the record holds
// 254) is refused with -41 by the reads, never handed back cut.
TEST_F(Metadata, ATextLongerThanTheRecordsFieldIsRefusedNotCut) {
  ASSERT_EQ(insert({record(1, "parcels", "fits", std::string(254, 'f').c_str()), record(2, "parcels", "long")}), 0)
      << xerr().message;
  // The 255 characters have to be set by SQL, since record() would cut them to the 254 that the
  // field holds.
  sql("UPDATE gvb.metadata SET prop_value = repeat('l', 255) WHERE record_id = 2");
  METADATA m{};
  ASSERT_EQ(DB_metadata_get_info_by_id(instance, 1, &m), 0);
  EXPECT_EQ(std::string(m.prop_value), std::string(254, 'f'));
  EXPECT_EQ(DB_metadata_get_info_by_id(instance, 2, &m), GVB_INVALID_COLUMN_VALUE);
  ASSERT_EQ(DB_metadata_first(instance, &m, nullptr, "parcels"), 0);
  EXPECT_EQ(m.record_id, 1);
  EXPECT_EQ(DB_metadata_next(instance, &m, nullptr, nullptr), GVB_INVALID_COLUMN_VALUE);
  EXPECT_EQ(DB_metadata_next(instance, &m, nullptr, nullptr), DB_CATALOG_END) << "the list ends with the refusal";
}

TEST_F(Metadata, ListsByClauseOrByBoundObjectName) {
  ASSERT_EQ(insert({record(1, "parcels", "a"), record(2, "roads", "b"), record(3, "parcels", "c"),
                    record(4, "o'neil", "d")}),
            0)
      << xerr().message;
  EXPECT_EQ(listed(nullptr, "parcels"), std::vector<int>({1, 3}));
  EXPECT_EQ(listed("property = 'b'", "parcels"), std::vector<int>({2}));  // the clause wins
  EXPECT_EQ(listed(nullptr, "o'neil"), std::vector<int>({4}));
  // The name is bound as a value, so this text matches no object; pasted into the statement it
  // would have listed all four records.
  EXPECT_EQ(listed(nullptr, "x' OR '1'='1"), std::vector<int>());
  EXPECT_EQ(listed(nullptr, nullptr), std::vector<int>({1, 2, 3, 4}));
  METADATA m{};
  EXPECT_EQ(DB_metadata_first(instance, &m, nullptr, "lakes"), DB_CATALOG_END);
  EXPECT_EQ(DB_metadata_next(instance, &m, nullptr, nullptr), DB_CATALOG_END);
  // Updates change class, property, value and description.
  METADATA changed = record(3, "ignored", "newprop", "newvalue");
  std::snprintf(changed.description, sizeof changed.description, "%s", "described");
  EXPECT_EQ(DB_sp_metadata_def_update(instance, &changed), 0) << xerr().second_text;
  ASSERT_EQ(DB_metadata_get_info_by_id(instance, 3, &m), 0);
  EXPECT_STREQ(m.property, "newprop");
  EXPECT_STREQ(m.description, "described");
  EXPECT_STREQ(m.object_name, "parcels");
  changed.record_id = 77;
  EXPECT_EQ(DB_sp_metadata_def_update(instance, &changed), DB_CATALOG_NO_ROW);
}

TEST_F(Metadata, DeletesSendTenIdsPerCallAndCommitOnce) {
  std::vector<METADATA> rows;
  for (int id = 1; id <= 25; ++id) rows.push_back(record(id, id % 2 ? "parcels" : "roads", "p"));
  ASSERT_EQ(insert(rows), 0);
  std::vector<int> gone;
  for (int id = 1; id <= 23; ++id) gone.push_back(id);
  g_delete_calls = 0;
  EXPECT_EQ(DB_sp_metadata_def_delete(instance, 23, gone.data()), 0) << xerr().message;
  // 23 ids go out as 10, 10 and 3, which makes three prepared calls.
  EXPECT_EQ(g_delete_calls, 3);
  EXPECT_EQ(ids(), "24,25");  // seen by another connection: committed
  // By a registration's where clause: a leading WHERE is skipped; no match still makes a call.
  rows.clear();
  // 30 and 31 get keep, 32 and 33 get drop, beside the 24 and 25 that remain from above.
  for (int id = 30; id <= 33; ++id) rows.push_back(record(id, "parcels", id < 32 ? "keep" : "drop"));
  ASSERT_EQ(insert(rows), 0);
  REGISTRATION reg{};
  std::snprintf(reg.owner, sizeof reg.owner, "%s", "JOE");
  std::snprintf(reg.table_name, sizeof reg.table_name, "%s", "parcels");
  g_delete_calls = 0;
  EXPECT_EQ(DB_sp_metadata_def_delete_by_where(instance, &reg, "WHERE property = 'none'"), 0);
  EXPECT_EQ(g_delete_calls, 1);
  // Leading blanks and a lower-case where are skipped as well, and 32 and 33 go.
  EXPECT_EQ(DB_sp_metadata_def_delete_by_where(instance, &reg, "  where property = 'drop'"), 0);
  EXPECT_EQ(ids(), "24,25,30,31");
  // The quote in the owner is plain data and matches no record, so nothing goes even without a
  // clause, although 25, 30 and 31 are JOE's parcels records.
  std::snprintf(reg.owner, sizeof reg.owner, "%s", "JOE' OR '1'='1");
  EXPECT_EQ(DB_sp_metadata_def_delete_by_where(instance, &reg, nullptr), 0);
  EXPECT_EQ(ids(), "24,25,30,31");
  // The ids to delete come from the query's result, here 25, 30 and 31. A query that fails gives
  // -1.
  EXPECT_EQ(metadata_delete_by_query(instance, "SELECT record_id FROM gvb.metadata WHERE record_id > 24"), 0);
  EXPECT_EQ(ids(), "24");
  EXPECT_EQ(metadata_delete_by_query(instance, "SELECT no_such_column FROM gvb.metadata"), -1);
}

}  // namespace
