// Versions through the catalogue: look-ups with the owner upper-cased and both texts bound, the
// scan with its NULL columns, the direct insert's make-unique suffixes, and the changes through
// the version procedures.
#include <string>

#include "server/svrsys/catalog/catalog_fixture.h"
#include "svrsys/catalog/catalog_status.h"
#include "svrsys/catalog/catalog_versions.h"
#include "svrsys/db_systables.h"

namespace {

// The direct insert takes its version ids from the caller, so the helpers keep two ranges apart:
// take() numbers its rows below 20000 and insert_unique() counts up from 20001. That way an insert
// can collide on the name only, which is what the make-unique tests rely on.
class Versions : public catalog_test::CatalogTest {
 protected:
  VERSION version(const std::string& name, int id) {
    VERSION v{};
    std::snprintf(v.version_name, sizeof v.version_name, "%s", name.c_str());
    std::snprintf(v.version_owner, sizeof v.version_owner, "%s", "GVB");
    v.version_id = id;
    v.access = 1;
    return v;
  }
  // Rows plan<suffix> for every suffix of the text list "01,02,...".
  void take(const std::string& suffix_query) {
    // Numbers the rows on from the highest id below 20000. Names that exist already are skipped,
    // so a test may ask for a whole range of suffixes although some were taken before.
    sql("INSERT INTO gvb.versions (name, owner, version_id, status, state_id, creation_time) SELECT 'plan' || s, 'GVB', "
        "(SELECT max(version_id) FROM gvb.versions WHERE version_id < 20000) + row_number() OVER (), 1, 0, now() FROM (" +
        suffix_query + ") AS t(s) ON CONFLICT DO NOTHING");
  }
  // Gives the name that was stored, or the status as text, so that one string comparison covers
  // both outcomes. What the insert prints to stderr is captured and dropped.
  std::string insert_unique() {
    VERSION v = version("plan", 20000 + ++inserted);
    char used[64] = {0};
    testing::internal::CaptureStderr();
    int status = DB_versions_def_insert(instance, &v, 1, used);
    testing::internal::GetCapturedStderr();
    return status == 0 ? std::string(used) : std::to_string(status);
  }
  int inserted = 0;
};

TEST_F(Versions, TheOwnerIsUpperCasedTheNameKeptAndBothAreBound) {
  VERSION v{};
  ASSERT_EQ(DB_version_get_by_name(instance, "gvb", "DEFAULT", &v), 0);
  EXPECT_STREQ(v.version_owner, "GVB");
  EXPECT_EQ(v.version_id, 1);
  EXPECT_EQ(v.state_id, 0);
  EXPECT_STREQ(v.description, "Instance default version.");
  EXPECT_EQ(std::string(reinterpret_cast<char*>(&v.tag)), "VeR");
  // Only the owner is folded to upper case; a name in another case is another name.
  EXPECT_EQ(DB_version_get_by_name(instance, "gvb", "default", &v), DB_VERSION_NOEXIST);
  // Quotes in either text are data.
  sql("INSERT INTO gvb.versions (name, owner, version_id, status, state_id, creation_time) VALUES "
      "('O''Neil', 'GVB', 50, 1, 0, now())");
  // The quote is doubled only in the SQL literal above; the look-up passes the plain text.
  ASSERT_EQ(DB_version_get_by_name(instance, "GVB", "O'Neil", &v), 0);
  EXPECT_EQ(v.version_id, 50);
  EXPECT_STREQ(v.description, "");
  EXPECT_STREQ(v.parent_name, "");
  EXPECT_EQ(v.parent_version_id, 0);
  // Put into the statement as text, this value would turn the condition into one that matches
  // rows. Bound, it is merely an owner that does not exist.
  EXPECT_EQ(DB_version_get_by_name(instance, "x' OR '1'='1", "DEFAULT", &v), DB_VERSION_NOEXIST);
  EXPECT_EQ(DB_version_get_by_name(instance, "GVB", "x' OR '1'='1", &v), DB_VERSION_NOEXIST);
  ASSERT_EQ(DB_version_get_by_id(instance, 50, &v), 0);
  EXPECT_STREQ(v.version_name, "O'Neil");
  EXPECT_EQ(DB_version_get_by_id(instance, 4711, &v), DB_VERSION_NOEXIST);
  // Comes last because no look-up can succeed after it. A missing table has its own code, distinct
  // from a missing version.
  sql("DROP TABLE gvb.versions CASCADE");
  EXPECT_EQ(DB_version_get_by_id(instance, 1, &v), DB_TABLE_NOEXIST);
}

TEST_F(Versions, TheScanReadsNullColumnsAsEmptyAndEnds) {
  sql("INSERT INTO gvb.versions (name, owner, version_id, status, state_id, description, parent_name, parent_owner, "
      "parent_version_id, creation_time) VALUES ('child', 'GVB', 2, 3, 0, 'a child', 'DEFAULT', 'GVB', 1, now()), "
      "('bare', 'GVB', 3, -1, 0, NULL, NULL, NULL, NULL, now())");
  VERSION v{};
  // Operation 1 opens the scan and delivers the first row, 2 steps on and 3 closes.
  ASSERT_EQ(DB_version_scan(instance, 1, "1 = 1 ORDER BY version_id", &v), 0);
  EXPECT_STREQ(v.version_name, "DEFAULT");
  ASSERT_EQ(DB_version_scan(instance, 2, nullptr, &v), 0);
  EXPECT_STREQ(v.parent_name, "DEFAULT");
  EXPECT_STREQ(v.parent_owner, "GVB");
  EXPECT_EQ(v.parent_version_id, 1);
  EXPECT_STREQ(v.description, "a child");
  // The same record is reused, so the empty texts and the zero parent id also show that nothing of
  // the row 'child' stays behind.
  ASSERT_EQ(DB_version_scan(instance, 2, nullptr, &v), 0);
  EXPECT_STREQ(v.version_name, "bare");
  EXPECT_STREQ(v.description, "");
  // The stored status -1 comes back as the unsigned value with the same 32 bits.
  EXPECT_EQ(v.access, 0xFFFFFFFFu);
  EXPECT_EQ(v.parent_version_id, 0);
  EXPECT_GT(v.creation_time, 0u);
  EXPECT_EQ(DB_version_scan(instance, 2, nullptr, &v), DB_CATALOG_END);
  // The end has closed the scan, so a further step finds none, and the close below still answers
  // 0.
  EXPECT_EQ(DB_version_scan(instance, 2, nullptr, &v), DB_CATALOG_NO_SCAN);
  EXPECT_EQ(DB_version_scan(instance, 3, nullptr, &v), 0);
  // 250 rows in blocks.
  sql("INSERT INTO gvb.versions (name, owner, version_id, status, state_id, creation_time) SELECT 'v' || g, 'GVB', "
      "100 + g, 1, 0, now() FROM generate_series(1, 250) g");
  int count = 0;
  // The new ids are 101 to 350, so the condition leaves out versions 1 to 3 and the count is
  // exactly 250.
  for (int status = DB_version_scan(instance, 1, "version_id > 100", &v); status == 0;
       status = DB_version_scan(instance, 2, nullptr, &v))
    ++count;
  EXPECT_EQ(count, 250);
}

TEST_F(Versions, TheDirectInsertTriesEverySuffixOnceThenGivesUp) {
  // Takes the bare name "plan", which forces the first suffix.
  take("SELECT ''");
  EXPECT_EQ(insert_unique(), "plan01");
  take("SELECT '02'");
  // 01 went to the insert before and 02 was just taken.
  EXPECT_EQ(insert_unique(), "plan03");
  take("SELECT lpad(g::text, 2, '0') FROM generate_series(1, 99) g");
  // 01 to 99 are the first 99 attempts; after them come a digit and a letter.
  EXPECT_EQ(insert_unique(), "plan0a");  // the 100th attempt
  take("SELECT d::text || chr(97 + l) FROM generate_series(0, 9) d, generate_series(0, 5) l");
  // Ten digits with six letters make 60 names, 0a to 9f, so 99 + 60 = 159 attempts fail before a0.
  EXPECT_EQ(insert_unique(), "plana0");  // the 160th
  take("SELECT to_hex(g) FROM generate_series(160, 255) g");
  // a0 to ff are 96 more, 255 in total, and 00 is tried last.
  EXPECT_EQ(insert_unique(), "plan00");  // the 256th
  // The insert above used up 00, so no suffix is left.
  EXPECT_EQ(insert_unique(), "-177");
  // Without make-unique a taken name is a DBMS error.
  VERSION v = version("plan", 9999);
  char used[64];
  testing::internal::CaptureStderr();
  EXPECT_EQ(DB_versions_def_insert(instance, &v, 0, used), GVB_DBMS_ERROR);
  testing::internal::GetCapturedStderr();
}

// A suffixed name must fit the name buffer and VERSION's name (63 characters): a taken name of 62
// characters is refused with -171 and nothing stored; one of 61 takes its suffix.
TEST_F(Versions, ASuffixedNameLongerThanTheRecordsNameIsRefused) {
  // 61 + 2 = 63 characters fit a buffer of 64 with the closing zero; 62 + 2 do not. The shorter
  // length must run first: its pattern, 61 letters and a wildcard, would also match the stored
  // name of 62 and spoil the count.
  for (const size_t length : {61u, 62u}) {
    SCOPED_TRACE(length);
    const std::string base(length, 'v');
    sql("INSERT INTO gvb.versions (name, owner, version_id, status, state_id, creation_time) VALUES ('" + base +
        "', 'GVB', 19000 + " + std::to_string(length) + ", 1, 0, now())");
    VERSION v = version(base, 21000 + static_cast<int>(length));
    char used[64] = {0};
    testing::internal::CaptureStderr();
    const int status = DB_versions_def_insert(instance, &v, 1, used);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, length == 61 ? 0 : -171);
    // The buffer starts zeroed and a refusal leaves it empty.
    EXPECT_EQ(std::string(used), length == 61 ? base + "01" : "");
    EXPECT_EQ(sql("SELECT count(*) FROM gvb.versions WHERE name LIKE '" + base + "%'"), length == 61 ? "2" : "1");
  }
}

TEST_F(Versions, ProceduresCreateChangeMoveAndDelete) {
  VERSION v = version("plan", 10);
  std::snprintf(v.description, sizeof v.description, "%s", "first");
  char used[64] = {0};
  ASSERT_EQ(DB_sp_versions_def_insert(instance, &v, 1, used), 0) << xerr().message << xerr().second_text;
  EXPECT_STREQ(used, "plan");
  // A new id, so that only the name is in conflict.
  v.version_id = 11;
  ASSERT_EQ(DB_sp_versions_def_insert(instance, &v, 1, used), 0) << xerr().dbms_code << xerr().second_text;
  EXPECT_STRNE(used, "plan");  // made unique by the procedure
  v.version_id = 12;
  EXPECT_EQ(DB_sp_versions_def_insert(instance, &v, 0, used), DB_VERSION_NAMES_TAKEN) << xerr().second_text;
  EXPECT_STREQ(xerr().message, "Error executing stored procedure gvb.insert_version");
  // The record's parent id of 0 is stored as NULL, and the refused insert added no second "plan".
  EXPECT_EQ(sql("SELECT count(*) FROM gvb.versions WHERE name = 'plan' AND parent_version_id IS NULL"), "1");
  VERSION stored{};
  ASSERT_EQ(DB_version_get_by_name(instance, admin_id().c_str(), "plan", &stored), 0);
  std::snprintf(stored.description, sizeof stored.description, "%s", "changed");
  EXPECT_EQ(DB_sp_versions_def_update(instance, &stored), 0) << xerr().second_text;
  EXPECT_EQ(sql("SELECT description FROM gvb.versions WHERE name = 'plan'"), "changed");
  // A move needs the version still at the old state.
  sql("INSERT INTO gvb.states VALUES (7, 'GVB', now(), NULL, 0); INSERT INTO gvb.state_lineages VALUES (7, 0), (7, 7)");
  // The record names state 0 as the expected one and is not brought up to date by the move, so
  // repeating the call compares 0 with the stored 7 and is refused.
  EXPECT_EQ(DB_sp_versions_def_change_state(instance, &stored, 7), 0) << xerr().second_text;
  EXPECT_EQ(DB_sp_versions_def_change_state(instance, &stored, 7), -174);  // stored still says state 0
  EXPECT_STREQ(xerr().message, "Error executing stored procedure gvb.change_version_state");
  EXPECT_EQ(DB_sp_versions_def_rename(instance, stored.version_owner, "plan", "renamed"), 0) << xerr().second_text;
  EXPECT_EQ(DB_version_get_by_name(instance, stored.version_owner, "renamed", &stored), 0);
  // The rename keeps the state the version was moved to.
  EXPECT_EQ(stored.state_id, 7);
  EXPECT_EQ(DB_sp_versions_def_delete(instance, stored.version_owner, "renamed"), 0) << xerr().second_text;
  EXPECT_EQ(DB_version_get_by_name(instance, stored.version_owner, "renamed", &stored), DB_VERSION_NOEXIST);
  EXPECT_LT(DB_sp_versions_def_delete(instance, "GVB", "DEFAULT"), 0);  // never the default version
  EXPECT_EQ(sql("SELECT count(*) FROM gvb.versions WHERE name = 'DEFAULT'"), "1");
}

TEST(VersionsObsolete, PrintTheirLineAndAnswerMinusOne) {
  struct Case {
    int (*fn)();
    const char* line;
  } cases[] = {{DB_versions_def_change_state, "Obsolete function DB_versions_def_change_state() called!"},
               {DB_versions_def_delete, "Obsolete function DB_versions_def_delete() called!"},
               {DB_versions_def_rename, "Obsolete function DB_versions_def_rename() called!"},
               {DB_versions_def_update, "Obsolete function DB_versions_def_update() called!"}};
  // Capturing anew for each function ties every line to its own call.
  for (const Case& c : cases) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(c.fn(), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.line);
  }
}

}  // namespace
