// Lineage and state-list texts on states made by the catalogue's own functions (their lineage
// blocks as the catalogue stores them): the worked examples (with and without GVBTHRESHOLD,
// pretty mode), the threshold's bad values, sublineages and partial lineages on a small state
// tree, and state lists of 149 and 150 ids (the long one through the temporary log file). The
// threshold is read once per process, so each setting runs in a child process of its own.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "server/procedures/catalogue_fixture.h"
#include "server/svrsys/layer/catalogue_states.h"
#include "svrsys/db_context.h"
#include "svrsys/db_hooks.h"
#include "svrsys/layer/layer_lineage.h"
#include "system/gvb_query_records.h"

namespace {

using State = layer_test::CatalogueState;

// The comma goes in only once text holds something, so {0, 3, 12} gives "0,3,12" and an empty
// vector gives an empty string with no stray separator.
std::string join(const std::vector<int32_t>& ids) {
  std::string text;
  for (int32_t id : ids) text += (text.empty() ? "" : ",") + std::to_string(id);
  return text;
}

// Unpacks the ancestors held in the state record. The state's own id is not among them (state 20
// decodes to 0, 3, 12), which is why the callbacks below append it themselves.
std::vector<int32_t> decode(const STATE* s) { return GVS_lineage_id_vector(s->lineage, s->lineage_length); }

// Callback for whole and partial lineages. Ancestors are skipped until first turns up, and from
// there on everything is kept: state 20 with first 3 drops 0, keeps 3 and 12, then adds 20. If
// first is no ancestor, nothing but the state's own id can be written. The text comes from strdup
// because the checks release it with std::free.
int lineage_list(const STATE* s, int32_t first, int include_self, char** text) {
  std::vector<int32_t> ids = decode(s), out;
  bool on = false;
  for (int32_t id : ids) {
    on = on || id == first;
    if (on) out.push_back(id);
  }
  if (include_self) out.push_back(s->state_id);
  *text = strdup(join(out).c_str());
  return 0;
}

// Callback for the part of one lineage that another state does not share. Both are compared
// position by position, with the other state's own id counted as the end of its path. After the
// first difference the rest is kept without comparing. State 20 against 13 compares 0,3,12 with
// 0,3,13, differs at the third place and gives 12,20; state 12 against 3 finds no difference and
// gives just 12.
int sublineage_list(const STATE* s, const STATE* other, char** text) {
  std::vector<int32_t> mine = decode(s), theirs = decode(other);
  theirs.push_back(other->state_id);
  std::vector<int32_t> out;
  for (size_t i = 0; i < mine.size(); ++i)
    if (i >= theirs.size() || mine[i] != theirs[i] || !out.empty()) out.push_back(mine[i]);
  out.push_back(s->state_id);
  *text = strdup(join(out).c_str());
  return 0;
}

// Writes the count instead of the ids, so the expected text shows at once whether a list went to
// this callback or became a query on the log file.
int state_list(const int32_t* ids, int32_t count, char** text) {
  *text = strdup(("list of " + std::to_string(count)).c_str());
  return 0;
}

// Two null pointers count as equal and one null as a mismatch, which lets a check demand that no
// text was made. Both texts are printed here because the child process hands back nothing but a
// pass or fail exit code.
bool same(const char* got, const char* want, const char* what) {
  if ((!got && !want) || (got && want && std::strcmp(got, want) == 0)) return true;
  std::fprintf(stderr, "%s:\n  got  <%s>\n  want <%s>\n", what, got ? got : "(null)", want ? want : "(null)");
  return false;
}

// Runs the checks in a child with the environment given (null: unset); true when all held.
bool in_child(const char* threshold, bool pretty, const std::function<bool()>& checks) {
  // Output still buffered at the fork would be copied into the child and written twice.
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    // The environment is changed in the child alone, before the first call that could read the
    // threshold, so neither the parent nor a later child inherits the setting.
    if (threshold) setenv("GVBTHRESHOLD", threshold, 1);
    else unsetenv("GVBTHRESHOLD");
    if (pretty) setenv("GVBPRETTYSQL", "1", 1);
    else unsetenv("GVBPRETTYSQL");
    bool ok = checks();
    std::fflush(nullptr);
    // _exit skips the exit handlers and static destructors, so the child does not run the parent's
    // test clean-up on resources it merely inherited. It also skips the flushing of stdio, hence
    // the fflush before it.
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // A child ended by a signal has no exit code and counts as failed, so a crash inside a check is
  // reported as a failed expectation and the test program carries on.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The state tree, made through the state procedure: 0 - 3 - 12 - 20, and 3 - 13; and two
// states with lineages of 999 and 1,000 ancestors, their rows written directly.
State s0, s3, s12, s13, s20, within, beyond;

// Fills the global states before each test. They are globals so that the captureless lambdas given
// to in_child can reach them; the forked child works on its own copy of that memory.
class LineageTexts : public catalogue_test::CatalogueTest {
 protected:
  void SetUp() override {
    CatalogueTest::SetUp();
    // A fatal failure in the base SetUp returns from that function alone, so it has to be asked
    // for here before the instance is used.
    if (HasFatalFailure()) return;
    s0.read(instance, 0);
    // The order matters: a state is inserted from its parent's record, so the parent must have
    // been read back first. State 3 comes before 12 and 13, and 12 before 20.
    for (auto [state, id, parent] : {std::tuple{&s3, 3, &s0}, std::tuple{&s12, 12, &s3},
                                     std::tuple{&s13, 13, &s3}, std::tuple{&s20, 20, &s12}}) {
      layer_test::insert_state(instance, id, *parent);
      state->read(instance, id);
    }
    // The series 0 to 998 gives state 5000 its 999 ancestors, and 0 to 999 gives state 5001 its
    // 1,000. The last insert adds each state's row for itself, as the lineage table holds one
    // besides the ancestors.
    sql("INSERT INTO gvb.states VALUES (5000, 'GVB', now(), NULL, 998), (5001, 'GVB', now(), NULL, 999);"
        "INSERT INTO gvb.state_lineages SELECT 5000, g FROM generate_series(0, 998) g;"
        "INSERT INTO gvb.state_lineages SELECT 5001, g FROM generate_series(0, 999) g;"
        "INSERT INTO gvb.state_lineages VALUES (5000, 5000), (5001, 5001)");
    within.read(instance, 5000);
    beyond.read(instance, 5001);
    ASSERT_EQ(s20.lineage(), (std::vector<int32_t>{0, 3, 12}));
    // The length counts ancestors without the state itself. The test of large thresholds depends
    // on this being exactly 999.
    ASSERT_EQ(within.record.lineage_length, 999);
  }
};

// With parameter_form 1 the expected query carries a question mark where the state id would
// otherwise be written.
bool lineage_is(const State& s, const char* want, int parameter_form = 0) {
  char* text = nullptr;
  int status = DB_state_lineage_string(nullptr, &s.record, lineage_list, nullptr, &text, parameter_form);
  bool ok = status == 0 && same(text, want, "lineage");
  std::free(text);
  return ok;
}

bool sublineage_is(const State& s, const State& other, const char* want) {
  // The pointer starts as an invalid non-null value, so a null result can only have been stored by
  // the call. If the call left it untouched, the comparison would most likely crash the child,
  // which also fails the test.
  char* text = reinterpret_cast<char*>(1);
  int status = DB_state_sublineage_string(nullptr, &s.record, &other.record, sublineage_list, nullptr, nullptr, &text);
  bool ok = status == 0 && same(text, want, "sublineage");
  std::free(text);
  return ok;
}

// The text is compared for failing calls too: a refused partial lineage must return its status and
// also store null.
bool partial_is(const State& s, int32_t first, int expected_status, const char* want) {
  char* text = reinterpret_cast<char*>(1);
  int status = DB_state_partial_lineage_string(nullptr, &s.record, first, lineage_list, &text);
  bool ok = status == expected_status && same(text, want, "partial lineage");
  if (status != expected_status) std::fprintf(stderr, "partial status %d\n", status);
  std::free(text);
  return ok;
}

bool list_is(int count, const char* want) {
  std::vector<int32_t> ids(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) ids[static_cast<size_t>(i)] = i + 1;
  char* text = nullptr;
  int status = DB_state_list_string(nullptr, ids.data(), count, state_list, &text);
  bool ok = status == 0 && same(text, want, "state list");
  std::free(text);
  return ok;
}

TEST_F(LineageTexts, WithAThresholdOfTenTheCallbacksWriteTheLists) {
  EXPECT_TRUE(in_child("10", false, [] {
    return lineage_is(s12, "0,3,12") && sublineage_is(s12, s3, "12") && sublineage_is(s20, s13, "12,20") &&
           partial_is(s20, 3, 0, "3,12,20") && list_is(149, "list of 149");
  }));
}

// With no threshold set, the two ancestors of state 12 are already too many for a list. A
// sublineage is null when the other state is the same one or descends from it. States 12 and 13
// part after 3, so that query asks for ids above 3, while a partial lineage includes its first id
// and asks for 3 and up. Neither the state itself nor one on another branch is accepted as that
// first id.
TEST_F(LineageTexts, WithoutAThresholdLineagesAreSubSelects) {
  EXPECT_TRUE(in_child(nullptr, false, [] {
    return lineage_is(s12, "SELECT l.lineage_id FROM GVB.state_lineages l WHERE l.state_id = 12") &&
           lineage_is(s12, "SELECT l.lineage_id FROM GVB.state_lineages l WHERE l.state_id = ?", 1) &&
           lineage_is(s0, "0") &&  // an empty lineage is within the threshold 0
           sublineage_is(s12, s20, nullptr) && sublineage_is(s12, s12, nullptr) &&
           sublineage_is(s12, s3, "SELECT  l.lineage_id FROM GVB.state_lineages l WHERE l.state_id = 12 AND "
                                  "l.lineage_id > 3") &&
           sublineage_is(s12, s13, "SELECT  l.lineage_id FROM GVB.state_lineages l WHERE l.state_id = 12 AND "
                                   "l.lineage_id > 3") &&
           partial_is(s20, 3, 0, "SELECT l.lineage_id FROM GVB.state_lineages l WHERE l.state_id = 20 AND "
                                 "l.lineage_id >= 3") &&
           partial_is(s20, 20, DB_STATES_ON_DIFFERENT_BRANCHES, nullptr) &&
           partial_is(s20, 13, DB_STATES_ON_DIFFERENT_BRANCHES, nullptr) && list_is(149, "list of 149");
  }));
}

TEST_F(LineageTexts, PrettyModeEndsEachGroupWithANewline) {
  EXPECT_TRUE(in_child(nullptr, true, [] {
    return lineage_is(s12, "SELECT l.lineage_id \nFROM GVB.state_lineages l \nWHERE l.state_id = 12\n");
  }));
}

TEST_F(LineageTexts, BadThresholdsBehaveAsZeroAndLargeOnesAs999) {
  for (const char* bad : {"abc", "-5", ""})
    EXPECT_TRUE(in_child(bad, false, [] {
      return lineage_is(s12, "SELECT l.lineage_id FROM GVB.state_lineages l WHERE l.state_id = 12");
    })) << bad;
  // 5000 is cut to 999, and the two big states sit on either side of that limit: 999 ancestors are
  // still listed, 1,000 become a sub-select. Comparing the first six characters is enough to tell
  // the list from a query.
  EXPECT_TRUE(in_child("5000", false, [] {
    char* text = nullptr;
    bool ok = DB_state_lineage_string(nullptr, &within.record, lineage_list, nullptr, &text, 0) == 0 && text &&
              std::strncmp(text, "0,1,2,", 6) == 0;
    std::free(text);
    return ok && lineage_is(beyond, "SELECT l.lineage_id FROM GVB.state_lineages l WHERE l.state_id = 5001");
  }));
  // A threshold above 149 also raises the limit for state lists: these 300 ids reach the callback,
  // although 150 go to the log file when no threshold is set.
  EXPECT_TRUE(in_child("500", false, [] { return list_is(300, "list of 300"); }));
}

// ---- long lists through the temporary log file ----

struct FakeLogs {
  // Grows through the whole test, so the expected sizes below are running totals.
  std::vector<std::string> deleted;
  std::vector<int> ids;
  // Copied when the log is opened, so its flags and id column can be checked after the call has
  // returned.
  LOGFILE opened{};
  int fail_add = 0;
  int commits_not_held = 0;  // steps of the log file that ran with the caller's commits free
};
// The hooks are plain function pointers without a context argument, so they find the test's record
// through this global.
FakeLogs* g_logs = nullptr;

int fake_delete(DB_INSTANCE*, const char* name) {
  g_logs->deleted.push_back(name);
  return 0;
}
int fake_make_name(DB_INSTANCE*, char* name) {
  std::strcpy(name, "ANN.XX00000001_1");
  return 0;
}
int fake_open(DB_INSTANCE*, LOGFILE* log, int mode, int* descriptor) {
  if (mode != 1) return -66;
  if (!db_trans_user_active()) ++g_logs->commits_not_held;
  // This id must come back in the text of the query, which proves the query was built from the log
  // file just opened.
  log->logfile_data_id = 77;
  g_logs->opened = *log;
  *descriptor = 5;
  return 0;
}
int fake_close(DB_INSTANCE*, int descriptor) { return descriptor == 5 ? 0 : -45; }
int fake_add(DB_INSTANCE*, int, const int* ids, int count) {
  // Counted before the forced failure is returned, so a failing add is held to the same rule.
  if (!db_trans_user_active()) ++g_logs->commits_not_held;
  if (g_logs->fail_add) return g_logs->fail_add;
  g_logs->ids.assign(ids, ids + count);
  return 0;
}

// Needs no database, since every log-file step goes to a fake. The child process keeps the user
// name and the hooks away from other tests. Each step is joined with ok, so after the first
// failure the later calls are skipped.
TEST(StateLists, LongListsGoThroughTheTemporaryLogFile) {
  EXPECT_TRUE(in_child(nullptr, false, [] {
    db_set_current_user_name("ANN");
    DB_INSTANCE instance{};
    std::vector<int32_t> ids(150);
    for (int i = 0; i < 150; ++i) ids[static_cast<size_t>(i)] = 1000 + i;
    char* text = nullptr;
    // The log-file tables are not set up in this process yet.
    bool ok = DB_state_list_string(&instance, ids.data(), 150, state_list, &text) == DB_LOGFILES_NOT_SET_UP &&
              !text && !instance.state_list_log_in_use;

    FakeLogs logs;
    g_logs = &logs;
    DB_CATALOG_HOOKS hooks{};
    hooks.log_delete = fake_delete;
    hooks.log_make_name = fake_make_name;
    hooks.log_open = fake_open;
    hooks.log_close = fake_close;
    hooks.log_add_id_list = fake_add;
    db_set_catalog_hooks(&hooks);
    ok = ok && DB_state_list_string(&instance, ids.data(), 150, state_list, &text) == 0 &&
         same(text, "SELECT DISTINCT gvb_row_id FROM ANN.GVB_LOGFILE_DATA WHERE "
                    "ANN.GVB_LOGFILE_DATA.logfile_data_id = 77",
              "log-file list") &&
         logs.ids.size() == 150 && logs.ids[149] == 1149 && logs.opened.flags == 2 &&
         same(logs.opened.registration.rowid_column, "GVB_STATE_ID", "id column") && instance.state_list_log_in_use;
    // The next long list replaces the log file; freeing deletes it.
    ok = ok && DB_state_list_string_free(&instance, text) == 0 && logs.deleted.size() == 1 &&
         !instance.state_list_log_in_use;
    text = nullptr;
    // This text is released with plain free, so the log file stays in use. The next call must then
    // delete it before making its own, which takes the deletions from one to two.
    ok = ok && DB_state_list_string(&instance, ids.data(), 150, state_list, &text) == 0;
    std::free(text);
    text = nullptr;
    ok = ok && DB_state_list_string(&instance, ids.data(), 150, state_list, &text) == 0 && logs.deleted.size() == 2;
    std::free(text);
    text = nullptr;
    // A failed add closes and deletes the new log file and returns the failure.
    logs.fail_add = -66;
    // Two deletions happen in this call, taking the total from two to four: the log file left by
    // the previous list, then the new one whose add failed.
    ok = ok && DB_state_list_string(&instance, ids.data(), 150, state_list, &text) == -66 && !text &&
         logs.deleted.size() == 4 && !instance.state_list_log_in_use;
    ok = ok && DB_state_list_string_free(&instance, nullptr) == 0;
    // The log file was made and filled inside the caller's unit of work, which stays open.
    ok = ok && logs.commits_not_held == 0 && !db_trans_user_active();
    // The hooks structure is a local variable, so the pointer to it is withdrawn before it goes
    // out of scope.
    db_set_catalog_hooks(nullptr);
    return ok;
  }));
}

}  // namespace
