// Log files: two users' tables, writing 250 ids through the buffer of 100, counting, reading to
// the end, removals, names and their checks, buffered ids written at the end, and the sweep of
// temporary log files whose server process is gone while a live one's stay.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <csignal>
#include <fstream>
#include <sstream>
#include <set>
#include <string>
#include <vector>

#include "server/svrsys/catalog/catalog_fixture.h"
#include "svrsys/catalog/catalog_logfiles.h"
#include "system/gvb_status.h"

namespace {

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

class LogFiles : public catalog_test::CatalogTest {
 protected:
  // A fatal failure in the base SetUp ends only that function, so it has to be checked here before
  // more SQL runs.
  void SetUp() override {
    CatalogTest::SetUp();
    if (HasFatalFailure()) return;
    std::string role = user_role();
    std::string admin = svrsys_test::env("GVB_ADMIN_USER");
    user_schema_anew(role);
    sql("CREATE SCHEMA IF NOT EXISTS " + admin);
    // The log-file tables' storage comes from DBTUNE.
    sql("CREATE TABLE IF NOT EXISTS gvb.dbtune (keyword VARCHAR(32) NOT NULL, parameter_name VARCHAR(32) NOT NULL, "
        "config_string VARCHAR(2048)); GRANT SELECT ON gvb.dbtune TO PUBLIC; GRANT USAGE ON SCHEMA gvb TO PUBLIC; "
        "DELETE FROM gvb.dbtune; INSERT INTO gvb.dbtune VALUES ('LOGFILE_DEFAULTS', 'LD_STORAGE', "
        "'WITH (fillfactor = 90)')");
    // start() makes the tables only when none exist, so tables left from an earlier test would
    // keep their old storage and miss the fillfactor set above.
    sql("DROP TABLE IF EXISTS " + admin + ".gvb_logfile_data; DROP TABLE IF EXISTS " + admin + ".gvb_logfiles");
  }
  void TearDown() override {
    super_sql("DROP SCHEMA IF EXISTS " + user_role() + " CASCADE");
    CatalogTest::TearDown();
  }
  // Tables made and the module started for the instance's user.
  void start() {
    ASSERT_EQ(DB_log_system_tables_exist(instance) == 0 || DB_log_system_tables_create(instance) == 0, true);
    ASSERT_EQ(DB_log_system_tables_exist(instance), 0);
    ASSERT_EQ(DB_log_init(instance), 0);
  }
  // Leaving DB_LOG_PERSISTENT out of the flags gives a temporary log file, which the sweep and the
  // connection's end may delete.
  static LOGFILE record(const std::string& name, int flags = DB_LOG_PERSISTENT | DB_LOG_TARGET_TABLE) {
    LOGFILE r{};
    std::snprintf(r.logfile_name, sizeof r.logfile_name, "%s", name.c_str());
    std::snprintf(r.target_table, sizeof r.target_table, "%s", "JOE.PARCELS");
    r.flags = flags;
    r.logfile_registration_id = 7;
    r.registration.registration_id = 7;
    std::snprintf(r.registration.rowid_column, sizeof r.registration.rowid_column, "%s", "OBJECTID");
    return r;
  }
  // A log file made with the ids.
  void make(const std::string& name, const std::vector<int>& ids, int flags = DB_LOG_PERSISTENT | DB_LOG_TARGET_TABLE) {
    // Mode 1 makes the log file or empties an existing one. The close writes the ids still
    // buffered and frees the log file for the next open or delete.
    LOGFILE r = record(name, flags);
    int fd = 0;
    ASSERT_EQ(DB_log_open(instance, &r, 1, &fd), 0);
    ASSERT_EQ(DB_log_add_id_list(instance, fd, ids.data(), static_cast<int>(ids.size())), 0);
    ASSERT_EQ(DB_log_close(instance, fd), 0);
  }
  // Every id of the log file, read in calls of at most `max`, and the number of calls.
  std::set<int> read_all(const std::string& name, int max = 100, int* calls = nullptr) {
    LOGFILE r{};
    std::snprintf(r.logfile_name, sizeof r.logfile_name, "%s", name.c_str());
    int fd = 0;
    EXPECT_EQ(DB_log_open(instance, &r, 0, &fd), 0);
    std::set<int> out;
    std::vector<int> ids(max);
    int status = 0, count = 0, n = 0;
    // The call that reaches the end returns DB_LOG_FINISHED together with its last ids, so they
    // are taken before the status is tested. With 249 ids and max 100 the counts are 100, 100 and
    // 49: three calls. The limit of 1000 ends the loop should the end not be reported.
    while (status == 0 && n < 1000) {
      status = DB_log_get_id_list(instance, fd, max, ids.data(), &count);
      out.insert(ids.begin(), ids.begin() + count);
      ++n;
    }
    EXPECT_EQ(status, DB_LOG_FINISHED);
    EXPECT_EQ(DB_log_get_id_list(instance, fd, max, ids.data(), &count), DB_LOG_FINISHED);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(DB_log_close(instance, fd), 0);
    if (calls) *calls = n;
    return out;
  }
  int count_of(const std::string& name) {
    LOGFILE r{};
    EXPECT_EQ(DB_log_get_by_name(instance, name.c_str(), &r), 0);
    int n = -1;
    EXPECT_EQ(DB_log_count(instance, &r, &n), 0);
    return n;
  }
  std::string me() const { return svrsys_test::upper(user_role()); }
};

std::vector<int> range(int from, int to) {
  std::vector<int> out;
  for (int i = from; i <= to; ++i) out.push_back(i);
  return out;
}

TEST_F(LogFiles, TwoUsersWrite250IdsCountAndReadToTheEnd) {
  for (int pass = 0; pass < 2; ++pass) {
    // The second pass runs as the ordinary user, whose new schema must hold no log tables although
    // the first pass made some for the other user.
    if (pass == 1) {
      reopen_as_user();
      ASSERT_EQ(DB_log_system_tables_exist(instance), DB_TABLE_NOEXIST);
    }
    start();
    LOGFILE r = record("list");
    int fd = 0;
    ASSERT_EQ(DB_log_open(instance, &r, 3, &fd), 0);
    char user[160] = {0};
    db_get_current_user(user);
    EXPECT_EQ(std::string(r.logfile_name), std::string(user) + ".LIST");
    EXPECT_EQ(super_sql("SELECT array_to_string(reloptions, ',') FROM pg_class WHERE oid = '" + lower(user) +
                        ".gvb_logfile_data'::regclass"),
              "fillfactor=90");
    std::vector<int> ids = range(1, 250);
    // Ids of zero and below are skipped without an error: 252 are passed and 250 are counted.
    ids.insert(ids.begin() + 10, {0, -5});
    ASSERT_EQ(DB_log_add_id_list(instance, fd, ids.data(), static_cast<int>(ids.size())), 0);
    // Two arrays of 100 are written during the call; the count flushes the last 50.
    EXPECT_EQ(super_sql("SELECT count(*) FROM " + lower(user) + ".gvb_logfile_data WHERE logfile_data_id = " +
                        std::to_string(r.logfile_data_id)),
              "200");
    int n = 0;
    ASSERT_EQ(DB_log_count(instance, &r, &n), 0);
    EXPECT_EQ(n, 250);
    // An addition then removal of the same id: the removal wins.
    int extra[] = {900}, gone[] = {900, 1};
    EXPECT_EQ(DB_log_add_id_list(instance, fd, extra, 1), 0);
    EXPECT_EQ(DB_log_delete_id_list(instance, fd, gone, 2), 0);
    // A list of zero ids is accepted and adds nothing; had it taken 900, the highest id read below
    // would not be 250.
    EXPECT_EQ(DB_log_add_id_list(instance, fd, extra, 0), 0);
    int other = 0;
    // fd still holds the log file open, so a second open is refused even on the same connection,
    // and so is the deletion.
    EXPECT_EQ(DB_log_open(instance, &r, 2, &other), DB_LOG_OPEN_ELSEWHERE);
    EXPECT_EQ(DB_log_delete(instance, "list"), DB_LOG_IS_OPEN);
    ASSERT_EQ(DB_log_close(instance, fd), 0);
    EXPECT_EQ(DB_log_close(instance, fd), DB_LOG_NOT_OPEN);
    int calls = 0;
    std::set<int> read = read_all("list", 100, &calls);
    // Of 1 to 250 the removal took 1, and 900 was added and taken out again, which leaves 249 ids
    // from 2 to 250.
    EXPECT_EQ(read.size(), 249u);
    EXPECT_EQ(*read.begin(), 2);
    EXPECT_EQ(*read.rbegin(), 250);
    EXPECT_EQ(calls, 3);
    // Mode 1 on an existing log file empties it and keeps its name and id.
    LOGFILE again = record(std::string(user) + ";list");
    ASSERT_EQ(DB_log_open(instance, &again, 1, &fd), 0);
    EXPECT_EQ(again.logfile_id, r.logfile_id);
    // Emptying moves the log file to a new data id, so one read before a mode 1 open no longer
    // leads to its ids.
    EXPECT_NE(again.logfile_data_id, r.logfile_data_id);
    ASSERT_EQ(DB_log_close(instance, fd), 0);
    EXPECT_EQ(count_of("list"), 0);
    EXPECT_EQ(DB_log_delete(instance, "list"), 0);
    EXPECT_EQ(DB_log_delete(instance, "list"), DB_LOG_NOT_FOUND);
    EXPECT_EQ(DB_log_end(instance), 0);
    // After DB_log_end the module refuses calls until it is started again, which start() does for
    // the second pass.
    EXPECT_EQ(DB_log_delete(instance, "list"), DB_LOGFILES_NOT_SET_UP);
  }
}

TEST_F(LogFiles, ADeletedLogFileLeavesNoIdRows) {
  start();
  make("gone", range(1, 120));
  LOGFILE r{};
  ASSERT_EQ(DB_log_get_by_name(instance, "gone", &r), 0);
  char user[160] = {0};
  db_get_current_user(user);
  const std::string rows = "SELECT count(*) FROM " + lower(user) + ".gvb_logfile_data WHERE logfile_data_id = " +
                           std::to_string(r.logfile_data_id);
  // Counting 120 first gives the later 0 its meaning. With a buffer of 100, the rows come both
  // from a full array and from the rest written at the close.
  ASSERT_EQ(sql(rows), "120");
  ASSERT_EQ(DB_log_delete(instance, "gone"), 0);
  // sql() runs on another connection, so it sees the deletion only after the commit.
  ASSERT_EQ(db_commit(), 0);
  EXPECT_EQ(sql(rows), "0");
  EXPECT_EQ(DB_log_get_by_name(instance, "gone", &r), DB_LOG_NOT_FOUND);
  DB_log_end(instance);
}

TEST_F(LogFiles, NamesOutsideTheIdentifierSetAreRefused) {
  reopen_as_user();
  start();
  LOGFILE r{};
  int fd = 0;
  // Quotes, SQL text, an empty name, an empty part and a fourth part are refused by the name
  // check, for open and delete alike.
  for (const char* bad : {"a'b", "x.y'); DROP TABLE t; --", "", "a..b", "a.b.c.d", "o\"x"}) {
    LOGFILE w = record(bad);
    EXPECT_EQ(DB_log_open(instance, &w, 3, &fd), GVB_INVALID_PARAM_VALUE) << bad;
    EXPECT_EQ(DB_log_delete(instance, bad), GVB_INVALID_PARAM_VALUE) << bad;
  }
  EXPECT_EQ(DB_log_get_by_name(instance, "joe'", &r), GVB_INVALID_PARAM_VALUE);
  // This name is well formed and passes the check; the open fails because that owner has no
  // log-file tables.
  LOGFILE list = record("OTHER_OWNER.LIST");
  EXPECT_EQ(DB_log_open(instance, &list, 3, &fd), DB_LOGFILES_NOT_SET_UP);
  // The temporary names: user, eight-digit tag, counter.
  char first[226], second[226];
  ASSERT_EQ(DB_log_make_name(instance, first), 0);
  ASSERT_EQ(DB_log_make_name(instance, second), 0);
  std::string a = first, b = second;
  EXPECT_EQ(a.substr(a.size() - 2), "_0");
  EXPECT_EQ(b.substr(0, b.size() - 1), a.substr(0, a.size() - 1));
  // The dot and XX, the eight digits and _0 make 3 + 8 + 2 = 13 characters at the end of the name.
  EXPECT_EQ(a.find(".XX"), a.size() - 13);
  // Ids come from the sequence; two log files never share one.
  make("one", {1});
  make("two", {2});
  EXPECT_NE(count_of("one"), -1);
  LOGFILE one{}, two{};
  ASSERT_EQ(DB_log_get_by_name(instance, "one", &one), 0);
  ASSERT_EQ(DB_log_get_by_name(instance, "two", &two), 0);
  EXPECT_NE(one.logfile_id, two.logfile_id);
  EXPECT_EQ(one.logfile_data_id, one.logfile_id);
  // The call allocates the array and the caller frees it with std::free. Two entries show that
  // neither the refused names nor those from DB_log_make_name left a row.
  LOGFILE* list_out = nullptr;
  int listed = 0;
  ASSERT_EQ(DB_log_get_by_owner(instance, nullptr, &list_out, &listed), 0);
  EXPECT_EQ(listed, 2);
  std::free(list_out);
  DB_log_end(instance);
}

TEST_F(LogFiles, BufferedIdsAreWrittenAtTheEnd) {
  start();
  LOGFILE r = record("kept");
  int fd = 0;
  ASSERT_EQ(DB_log_open(instance, &r, 3, &fd), 0);
  // 50 ids stay below the buffer of 100 and the descriptor is not closed, so DB_log_end has to
  // write them. Counting needs a started module, hence the new DB_log_init, whose sweep leaves
  // this persistent log file alone.
  std::vector<int> ids = range(1, 50);
  ASSERT_EQ(DB_log_add_id_list(instance, fd, ids.data(), 50), 0);
  EXPECT_EQ(DB_log_end(instance), 0);
  ASSERT_EQ(DB_log_init(instance), 0);
  EXPECT_EQ(count_of("kept"), 50);
  DB_log_end(instance);
}

TEST_F(LogFiles, QueryIdsAreAddedInsideTheDatabase) {
  reopen_as_user();
  start();
  user_sql("CREATE TABLE " + user_role() + ".parcels (objectid INTEGER, area INTEGER); INSERT INTO " + user_role() +
           ".parcels SELECT g, g * 10 FROM generate_series(1, 30) g");
  LOGFILE r = record("picked");
  std::snprintf(r.target_table, sizeof r.target_table, "%s.PARCELS", me().c_str());
  int fd = 0;
  ASSERT_EQ(DB_log_open(instance, &r, 3, &fd), 0);
  int one[] = {1};
  ASSERT_EQ(DB_log_add_id_list(instance, fd, one, 1), 0);
  // Areas are ten times the id, so area > 250 picks 26 to 30; id 1, with area 10, comes from the
  // id list alone.
  EXPECT_EQ(DB_log_add_query_ids(instance, fd, nullptr, nullptr, "area > 250"), 0);
  EXPECT_EQ(DB_log_add_query_ids(instance, fd, nullptr, nullptr, "area > 1000"), 0);  // no rows: still 0
  ASSERT_EQ(DB_log_close(instance, fd), 0);
  EXPECT_EQ(read_all("picked"), (std::set<int>{1, 26, 27, 28, 29, 30}));
  // A read descriptor neither adds nor takes query ids.
  ASSERT_EQ(DB_log_open(instance, &r, 0, &fd), 0);
  EXPECT_EQ(DB_log_add_query_ids(instance, fd, nullptr, nullptr, ""), DB_LOGFILES_NOT_SET_UP);
  EXPECT_EQ(DB_log_add_id_list(instance, fd, one, 1), DB_LOGFILES_NOT_SET_UP);
  EXPECT_EQ(DB_log_close(instance, fd), 0);
  EXPECT_EQ(DB_log_add_query_ids(instance, fd, nullptr, nullptr, ""), DB_LOG_NOT_OPEN);
  DB_log_end(instance);
}

// Start time of a process in clock ticks after boot.
std::string start_ticks(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(in, line);
  // The command name stands in parentheses and may itself hold spaces or brackets, so the fields
  // are counted from after the last one: skipping two characters lands on field 3, and the loop's
  // last read is field 22.
  std::string rest = line.substr(line.rfind(')') + 2);
  std::istringstream fields(rest);
  std::string value;
  for (int field = 3; field <= 22; ++field) fields >> value;
  return value;
}

TEST_F(LogFiles, TheSweepDeletesOnlyTemporaryLogFilesOfEndedProcesses) {
  reopen_as_user();
  start();
  make("mine", {1, 2}, DB_LOG_TARGET_TABLE);
  // A live server process and one that has ended, with temporary log files of their own.
  pid_t live = fork();
  // The child becomes sleep; if that fails, _exit ends it at once, without running the rest of the
  // test or the exit handlers copied from the parent.
  if (live == 0) {
    execlp("sleep", "sleep", "20", static_cast<char*>(nullptr));
    _exit(1);
  }
  pid_t dead = fork();
  if (dead == 0) _exit(0);
  // Both start times must be read before the waitpid: an ended child keeps its /proc entry only
  // until it is waited for.
  std::string live_start = start_ticks(live), dead_start = start_ticks(dead);
  waitpid(dead, nullptr, 0);
  std::string table = user_role() + ".gvb_logfiles";
  // LIVE names a running process with its true start time and stays. DEAD is temporary and its
  // process is gone, so it goes. REUSED has a running pid but a start time one tick off, so it
  // counts as another process's and goes too. KEPT also belongs to the ended process, but its
  // flags of 3 include the persistent bit 1, so it stays.
  user_sql("INSERT INTO " + table + " (logfile_name, logfile_data_id, registration_id, flags, session_tag, "
           "session_pid, session_start) VALUES ('LIVE', 1001, 7, 2, 1, " + std::to_string(live) + ", " + live_start +
           "), ('DEAD', 1002, 7, 4, 1, " + std::to_string(dead) + ", " + dead_start + "), ('REUSED', 1003, 7, 2, 1, " +
           std::to_string(live) + ", " + live_start + " + 1), ('KEPT', 1004, 7, 3, 1, " + std::to_string(dead) +
           ", 1)");
  ASSERT_EQ(DB_log_init(instance), 0);  // another start of this user
  std::string left = user_sql("SELECT string_agg(logfile_name, ',' ORDER BY logfile_name) FROM " + table);
  kill(live, SIGKILL);
  waitpid(live, nullptr, 0);
  EXPECT_EQ(left, "KEPT,LIVE,MINE");
  // This connection's end removes its own temporary log file only.
  EXPECT_EQ(DB_log_end(instance), 0);
  // LIVE is still there although its process has been killed by now: the end does not sweep for
  // others.
  EXPECT_EQ(user_sql("SELECT string_agg(logfile_name, ',' ORDER BY logfile_name) FROM " + table), "KEPT,LIVE");
}

}  // namespace
