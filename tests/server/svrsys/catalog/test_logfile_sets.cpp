// Set operations on whole log files: the four combinations into a new log file and in place,
// sorting to distinct ids, copies (onto an existing or open log file, and into another owner's
// tables by the administrator).
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "server/svrsys/catalog/catalog_fixture.h"
#include "svrsys/catalog/catalog_logfiles.h"
#include "system/gvb_status.h"

namespace {

// Log files are filled with small id lists, combined, sorted or copied, and read back both through
// the log-file calls and by SQL on their two tables, one holding a row per log file and the other
// its ids. The ids hang on a data id in the log file's row, so a changed data id shows that a
// result was written anew. Tests first open the connection as the user they need, then call
// start(), and only then make log files. The helpers and TearDown share the connection in
// instance.
class LogFileSets : public catalog_test::CatalogTest {
 protected:
  void SetUp() override {
    CatalogTest::SetUp();
    if (HasFatalFailure()) return;
    std::string role = user_role(), admin = svrsys_test::env("GVB_ADMIN_USER");
    user_schema_anew(role);
    sql("CREATE SCHEMA IF NOT EXISTS " + admin);
    // The log-file tables' storage comes from DBTUNE.
    sql("CREATE TABLE IF NOT EXISTS gvb.dbtune (keyword VARCHAR(32) NOT NULL, parameter_name VARCHAR(32) NOT NULL, "
        "config_string VARCHAR(2048)); GRANT SELECT ON gvb.dbtune TO PUBLIC; GRANT USAGE ON SCHEMA gvb TO PUBLIC; "
        "DELETE FROM gvb.dbtune; INSERT INTO gvb.dbtune VALUES ('LOGFILE_DEFAULTS', 'LD_STORAGE', "
        "'WITH (fillfactor = 90)')");
    // With the administrator's tables gone, start() has to create them anew when a test works as
    // the administrator.
    sql("DROP TABLE IF EXISTS " + admin + ".gvb_logfile_data; DROP TABLE IF EXISTS " + admin + ".gvb_logfiles");
  }
  void TearDown() override {
    // The log-file session ends while its tables still exist, before the schema is dropped;
    // instance can be null here if a reopening failed.
    if (instance) DB_log_end(instance);
    super_sql("DROP SCHEMA IF EXISTS " + user_role() + " CASCADE");
    CatalogTest::TearDown();
  }
  void reopen_admin() {
    DB_instance_close(instance);
    // Cleared before opening, so that TearDown does not use the closed connection if open() fails.
    instance = nullptr;
    ASSERT_EQ(open(), 0);
  }
  void start() {
    // The tables must exist before the session is initialised; the braces keep the ASSERT macro's
    // own if and else apart from this one.
    if (DB_log_system_tables_exist(instance) != 0) { ASSERT_EQ(DB_log_system_tables_create(instance), 0); }
    ASSERT_EQ(DB_log_init(instance), 0);
  }
  // Opens with mode 1, which creates the log file or replaces the ids of an existing one, and
  // stores the list as given, duplicates included. Inputs to one combination need the same
  // registration, hence the shared default.
  void make(const std::string& name, const std::vector<int>& ids, int flags = DB_LOG_PERSISTENT | DB_LOG_TARGET_TABLE,
            int registration = 7) {
    LOGFILE r{};
    std::snprintf(r.logfile_name, sizeof r.logfile_name, "%s", name.c_str());
    r.flags = flags;
    r.logfile_registration_id = registration;
    r.registration.registration_id = registration;
    std::snprintf(r.registration.rowid_column, sizeof r.registration.rowid_column, "%s", "OBJECTID");
    int fd = 0;
    ASSERT_EQ(DB_log_open(instance, &r, 1, &fd), 0);
    ASSERT_EQ(DB_log_add_id_list(instance, fd, ids.data(), static_cast<int>(ids.size())), 0);
    ASSERT_EQ(DB_log_close(instance, fd), 0);
  }
  // Reads in batches of 64 until the finished status. The ids are inserted before the status is
  // tested, so a last batch that arrives together with that status is not lost. The set hides
  // duplicates, so tests that care about them count rows by SQL.
  std::set<int> ids_of(const std::string& name) {
    LOGFILE r{};
    std::snprintf(r.logfile_name, sizeof r.logfile_name, "%s", name.c_str());
    int fd = 0;
    EXPECT_EQ(DB_log_open(instance, &r, 0, &fd), 0);
    std::set<int> out;
    int ids[64], count = 0, status = 0;
    while (status == 0) {
      status = DB_log_get_id_list(instance, fd, 64, ids, &count);
      out.insert(ids, ids + count);
    }
    EXPECT_EQ(status, DB_LOG_FINISHED);
    DB_log_close(instance, fd);
    return out;
  }
  LOGFILE get(const std::string& name) {
    LOGFILE r{};
    EXPECT_EQ(DB_log_get_by_name(instance, name.c_str(), &r), 0) << name;
    return r;
  }
  // Counts the log files listed for a null owner, which shows whether an operation left extra ones
  // behind.
  int listed() {
    LOGFILE* list = nullptr;
    int count = 0;
    EXPECT_EQ(DB_log_get_by_owner(instance, nullptr, &list, &count), 0);
    std::free(list);
    return count;
  }
};

using Ids = std::set<int>;

TEST_F(LogFileSets, CombineKindsIntoNewAndInPlace) {
  reopen_as_user();
  start();
  // The 6 is given twice to show that results hold distinct ids: a combined with itself by kind 2
  // gives 6, not 7.
  make("a", {1, 2, 3, 4, 5, 6, 6});
  make("b", {4, 5, 6, 7, 8, 9});
  // Indexed by kind, with slot 0 unused: 1 keeps the ids in both, 2 those in either, 3 those of
  // the first that are not in the second, 4 those in exactly one.
  const Ids expected[5] = {{}, {4, 5, 6}, {1, 2, 3, 4, 5, 6, 7, 8, 9}, {1, 2, 3}, {1, 2, 3, 7, 8, 9}};
  int count = -1;
  for (int op = 1; op <= 4; ++op) {
    std::string target = "r" + std::to_string(op);
    // On success the return value is the number of ids in the result, the same number that goes
    // into count.
    EXPECT_EQ(DB_log_combine(instance, "a", "b", target.c_str(), op, &count), static_cast<int>(expected[op].size()));
    EXPECT_EQ(count, static_cast<int>(expected[op].size()));
    EXPECT_EQ(ids_of(target), expected[op]) << op;
    // With itself: the same ids for 1 and 2, none for 3 and 4.
    std::string self = "s" + std::to_string(op);
    EXPECT_EQ(DB_log_combine(instance, "a", "a", self.c_str(), op, &count), op <= 2 ? 6 : 0);
  }
  // A target that exists and is neither of the inputs is refused, not overwritten.
  EXPECT_EQ(DB_log_combine(instance, "a", "b", "r1", 1, &count), DB_LOG_EXISTS);
  EXPECT_EQ(DB_log_combine(instance, "a", "b", "r5", 5, &count), GVB_INVALID_PARAM_VALUE);
  // The null record is reported before the name is looked up; r5 does not exist, as the next
  // lookup shows, yet the answer here is not the not-found code.
  EXPECT_EQ(DB_log_get_by_name(instance, "r5", nullptr), GVB_INVALID_PARAM_VALUE);
  LOGFILE none{};
  EXPECT_EQ(DB_log_get_by_name(instance, "r5", &none), DB_LOG_NOT_FOUND);
  // Differs from a in its registration, 8 against 7, which is enough for the combination to be
  // refused.
  make("other_kind", {1}, DB_LOG_PERSISTENT | DB_LOG_TARGET_TABLE, 8);
  EXPECT_EQ(DB_log_combine(instance, "a", "other_kind", "r6", 1, &count), GVB_INVALID_PARAM_VALUE);
  int before = listed();
  // In place, on the first and on the second input, for every kind: new data id, no leftovers.
  for (int op = 1; op <= 4; ++op) {
    for (int side = 0; side < 2; ++side) {
      // Both inputs are made afresh in each round, since the round before overwrote one of them:
      // the union left in y by kind 2 would otherwise make the next difference empty.
      make("x", {1, 2, 3, 4, 5, 6});
      make("y", {4, 5, 6, 7, 8, 9});
      const char* into = side == 0 ? "x" : "y";
      int old_data = get(into).logfile_data_id;
      const Ids& want = expected[op];  // first with second, whichever input takes the result
      EXPECT_EQ(DB_log_combine(instance, "x", "y", into, op, &count), static_cast<int>(want.size()));
      EXPECT_EQ(ids_of(into), want) << op << " " << into;
      EXPECT_NE(get(into).logfile_data_id, old_data);
    }
  }
  // Counted before x and y existed, so these two are all that the eight rounds may add.
  EXPECT_EQ(listed(), before + 2);
  int fd = 0;
  // An open log file cannot take part even as a mere input: x is open here and the target z is a
  // new name.
  LOGFILE x = get("x");
  ASSERT_EQ(DB_log_open(instance, &x, 0, &fd), 0);
  EXPECT_EQ(DB_log_combine(instance, "x", "y", "z", 2, &count), DB_LOG_IS_OPEN);
  DB_log_close(instance, fd);
}

TEST_F(LogFileSets, AFailedSwitchLeavesTheInPlaceInputWhole) {
  reopen_as_user();
  start();
  make("x", {1, 2, 3, 4});
  make("y", {3, 4, 5});
  LOGFILE before = get("x");
  std::string table = user_role() + ".gvb_logfiles";
  // The trigger fails any update of a log file's row, so the step that points x at its new ids
  // breaks while inserts are still possible.
  user_sql("CREATE FUNCTION " + user_role() + ".refuse() RETURNS trigger LANGUAGE plpgsql AS "
           "$$ BEGIN RAISE EXCEPTION 'refused'; END $$; CREATE TRIGGER refuse BEFORE UPDATE ON " + table +
           " FOR EACH ROW EXECUTE FUNCTION " + user_role() + ".refuse()");
  // Starts at a value other than 0 to show that a failed call resets it.
  int count = 7;
  EXPECT_LT(DB_log_combine(instance, "x", "y", "x", 3, &count), 0);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(get("x").logfile_data_id, before.logfile_data_id);
  EXPECT_EQ(ids_of("x"), (Ids{1, 2, 3, 4}));
  db_commit();  // the caller ends the transaction
  user_sql("DROP TRIGGER refuse ON " + table);
  // The same call works once the trigger is gone: 1 to 4 without 3, 4 and 5 leaves 1 and 2.
  EXPECT_EQ(DB_log_combine(instance, "x", "y", "x", 3, &count), 2);
  EXPECT_EQ(ids_of("x"), (Ids{1, 2}));
}

TEST_F(LogFileSets, PersistenceFollowsTheFirstInput) {
  reopen_as_user();
  start();
  make("keep", {1, 2});
  make("temp", {2, 3}, DB_LOG_TARGET_TABLE);
  int count = 0;
  // Both unions hold 1, 2 and 3; just the order of the inputs differs, so a difference in flags
  // can come only from which one is first.
  ASSERT_EQ(DB_log_combine(instance, "keep", "temp", "p", 2, &count), 3);
  ASSERT_EQ(DB_log_combine(instance, "temp", "keep", "t", 2, &count), 3);
  EXPECT_EQ(get("p").flags, DB_LOG_PERSISTENT | DB_LOG_TARGET_TABLE);
  EXPECT_EQ(get("t").flags, DB_LOG_TARGET_TABLE);
  // Ending and initialising the session again separates the two sorts: p is still found, while t
  // and temp are gone.
  ASSERT_EQ(DB_log_end(instance), 0);
  ASSERT_EQ(DB_log_init(instance), 0);
  LOGFILE r{};
  EXPECT_EQ(DB_log_get_by_name(instance, "p", &r), 0);
  EXPECT_EQ(DB_log_get_by_name(instance, "t", &r), DB_LOG_NOT_FOUND);
  EXPECT_EQ(DB_log_get_by_name(instance, "temp", &r), DB_LOG_NOT_FOUND);
}

TEST_F(LogFileSets, SortLeavesDistinctIds) {
  reopen_as_user();
  start();
  make("s", {5, 5, 7});
  LOGFILE before = get("s");
  std::string data = user_role() + ".gvb_logfile_data";
  // Counts the stored rows directly, because ids_of() would show two ids both before and after
  // sorting.
  EXPECT_EQ(user_sql("SELECT count(*) FROM " + data + " WHERE logfile_data_id = " +
                     std::to_string(before.logfile_data_id)),
            "3");
  int count = 0;
  EXPECT_EQ(DB_log_sort(instance, "s", &count), 2);
  EXPECT_EQ(count, 2);
  LOGFILE after = get("s");
  // The sorted ids are stored under a new data id, so the row has to be read again before
  // counting.
  EXPECT_NE(after.logfile_data_id, before.logfile_data_id);
  EXPECT_EQ(user_sql("SELECT count(*) FROM " + data + " WHERE logfile_data_id = " +
                     std::to_string(after.logfile_data_id)),
            "2");
  EXPECT_EQ(DB_log_sort(instance, "s", nullptr), GVB_INVALID_POINTER);
  EXPECT_EQ(DB_log_sort(instance, "missing", &count), DB_LOG_NOT_FOUND);
}

TEST_F(LogFileSets, CopiesReplaceTargetsAndBelongToTheTargetsOwner) {
  reopen_as_user();
  start();
  make("src", {1, 2, 3});
  make("old", {9});
  // The copy replaces the target's content instead of adding to it, so the 9 is gone.
  ASSERT_EQ(DB_log_copy(instance, "src", "old"), 0);
  EXPECT_EQ(ids_of("old"), (Ids{1, 2, 3}));
  int fd = 0;
  // Here the target is the open one, and the copy is refused just as a combination with an open
  // input is.
  LOGFILE old = get("old");
  ASSERT_EQ(DB_log_open(instance, &old, 0, &fd), 0);
  EXPECT_EQ(DB_log_copy(instance, "src", "old"), DB_LOG_IS_OPEN);
  DB_log_close(instance, fd);
  // The part before the dot names the owner whose tables take the copy, and this owner has none.
  EXPECT_EQ(DB_log_copy(instance, "src", "someone_else.copy"), DB_LOGFILES_NOT_SET_UP);
  EXPECT_EQ(DB_log_copy(instance, "src", "bad'name"), GVB_INVALID_PARAM_VALUE);
  ASSERT_EQ(DB_log_end(instance), 0);
  // The administrator's copy into the user's name: row and ids both in the user's tables, which
  // the user opened to it (the administrator is a member of no user's role).
  user_sql("GRANT USAGE ON SCHEMA " + user_role() + " TO " + svrsys_test::env("GVB_ADMIN_USER") +
           "; GRANT SELECT, INSERT, UPDATE, DELETE ON " + user_role() + ".gvb_logfiles, " + user_role() +
           ".gvb_logfile_data TO " + svrsys_test::env("GVB_ADMIN_USER") + "; GRANT USAGE ON ALL SEQUENCES IN SCHEMA " +
           user_role() + " TO " + svrsys_test::env("GVB_ADMIN_USER"));
  reopen_admin();
  start();
  make("mine", {4, 5});
  // The qualified name picks the user's tables, while the row itself stores the bare name GIFT, as
  // the query on logfile_name below shows.
  std::string target = svrsys_test::upper(user_role()) + ".GIFT";
  ASSERT_EQ(DB_log_copy(instance, "mine", target.c_str()), 0);
  LOGFILE gift = get(target);
  int count = 0;
  EXPECT_EQ(DB_log_count(instance, &gift, &count), 0);  // counting commits
  EXPECT_EQ(count, 2);
  EXPECT_EQ(sql("SELECT count(*) FROM " + user_role() + ".gvb_logfiles WHERE logfile_name = 'GIFT'"), "1");
  // Looks for the ids in the user's data table under the copy's data id; had they gone to the
  // administrator's table, the count would not be 2.
  EXPECT_EQ(sql("SELECT count(*) FROM " + user_role() + ".gvb_logfile_data WHERE logfile_data_id = " +
                std::to_string(gift.logfile_data_id)),
            "2");
}

}  // namespace
