// Folding versioned edits between states on the private cluster: a base table with two edit
// branches is merged, trimmed and compressed, and every state's rows (read through the
// versioned-query builder) are checked against a model of the edits kept by the test; a failure
// mid-merge leaves every state as it was; rows are copied, restored and related between states
// by their ids, which the statements take as parameters (no log file is made for them).
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "server/svrsys/catalog/mv_fixture.h"
#include "svrsys/catalog/catalog_fold.h"
#include "svrsys/catalog/catalog_multiversion.h"
#include "system/gvb_status.h"

namespace {

using Rows = std::map<int, std::string>;

// The edits of the test in the model: every state's rows (value and the state that added the
// version), a child starting from its parent's; and the same edits written into the versioning
// tables the way a versioned edit writes them.
class Fold : public mv_test::MvTest {
 protected:
  struct Version {
    std::string value;
    int added_in;
  };
  std::map<int, std::map<int, Version>> model;
  std::map<int, std::string> lineage;  // each state's lineage text, the state included
  REGISTRATION r{};
  std::string A, D;

  void SetUp() override {
    MvTest::SetUp();
    if (HasFatalFailure()) return;
    user_sql("CREATE TABLE " + schema + ".parcels (objectid INTEGER NOT NULL, name VARCHAR(20)); INSERT INTO " + schema +
             ".parcels SELECT g, 'base' || g FROM generate_series(1, 8) g");
    r = reg(20, "PARCELS");
    A = schema + ".a20";
    D = schema + ".d20";
    for (int row = 1; row <= 8; ++row) model[0][row] = {"base" + std::to_string(row), 0};
    lineage[0] = "0";
  }
  void enable() { ASSERT_EQ(DB_registered_table_multiversion(instance, &r, 1), 0) << xerr().message; }

  void child(int state, int parent) {
    model[state] = model[parent];
    lineage[state] = lineage[parent] + "," + std::to_string(state);
  }
  void insert(int state, int row, const std::string& value) {
    sql("INSERT INTO " + A + " (objectid, name, gvb_state_id) VALUES (" + std::to_string(row) + ", '" + value + "', " +
        std::to_string(state) + ")");
    model[state][row] = {value, state};
  }
  void update(int state, int row, const std::string& value) {
    Version old = model[state].at(row);
    if (old.added_in == state) {
      sql("UPDATE " + A + " SET name = '" + value + "' WHERE objectid = " + std::to_string(row) +
          " AND gvb_state_id = " + std::to_string(state));
    } else {
      sql("INSERT INTO " + D + " VALUES (" + std::to_string(old.added_in) + ", " + std::to_string(row) + ", " +
          std::to_string(state) + ")");
      taken_away[state].insert(row);
      sql("INSERT INTO " + A + " (objectid, name, gvb_state_id) VALUES (" + std::to_string(row) + ", '" + value +
          "', " + std::to_string(state) + ")");
    }
    model[state][row] = {value, state};
  }
  void remove(int state, int row) {
    Version old = model[state].at(row);
    if (old.added_in == state) {
      sql("DELETE FROM " + A + " WHERE objectid = " + std::to_string(row) + " AND gvb_state_id = " +
          std::to_string(state));
    } else {
      sql("INSERT INTO " + D + " VALUES (" + std::to_string(old.added_in) + ", " + std::to_string(row) + ", " +
          std::to_string(state) + ")");
      taken_away[state].insert(row);
    }
    model[state].erase(row);
  }
  Rows expected(int state) {
    Rows out;
    for (const auto& [row, v] : model[state]) out[row] = v.value;
    return out;
  }
  // Every state's rows as the versioning tables give them, checked against the model.
  void check_all(const std::string& when) {
    for (const auto& [state, text] : lineage) {
    EXPECT_EQ(visible(r, state, text), expected(state)) << when << ": state " << state;
  }
  }
  // The rows of every state, as read.
  std::map<int, Rows> snapshot() {
    std::map<int, Rows> out;
    for (const auto& [state, text] : lineage) out[state] = visible(r, state, text);
    return out;
  }

  // Base rows 1..8; state 1 under the base; branch a (2, 3) and branch b (4, 5) under 1.
  void two_branches() {
    child(1, 0);
    update(1, 1, "s1");
    remove(1, 2);
    insert(1, 20, "n20");
    child(2, 1);
    update(2, 3, "a2");
    insert(2, 21, "n21");
    update(2, 20, "a20");
    child(3, 2);
    remove(3, 4);
    update(3, 21, "a21");
    update(3, 1, "a1");
    child(4, 1);
    update(4, 5, "b4");
    remove(4, 6);
    insert(4, 22, "n22");
    update(4, 3, "b3");
    remove(4, 20);
    child(5, 4);
    update(5, 5, "b5");
    insert(5, 23, "n23");
    update(5, 23, "n23b");
    remove(5, 22);
    update(5, 7, "b7");
    remove(5, 1);
  }

  // The model of a merge of the branch states into a new state under the target: the rows that
  // a branch state deleted or replaced leave, the versions the branch added and kept come in.
  void merge_model(int merged, int target, const std::set<int>& branch, int branch_tip) {
    child(merged, target);
    for (int state : branch)
      for (int row : taken_away[state]) model[merged].erase(row);
    for (const auto& [row, v] : model[branch_tip])
      if (branch.count(v.added_in)) model[merged][row] = {v.value, merged};
  }
  // Per state, the rows whose earlier version it deleted or replaced.
  std::map<int, std::set<int>> taken_away;
};

class FoldEquivs : public Fold, public ::testing::WithParamInterface<bool> {};

TEST_P(FoldEquivs, MergeTrimAndCompressKeepWhatEveryStateSees) {
  mv_test::Equivalences scope(GetParam());
  enable();
  two_branches();
  check_all("before");
  EXPECT_EQ(visible(r, 1, "0,1"), (Rows{{1, "s1"}, {3, "base3"}, {4, "base4"}, {5, "base5"}, {6, "base6"},
                                        {7, "base7"}, {8, "base8"}, {20, "n20"}}));

  // Merge branch b (4, 5) into a new state 6 under 3; the lineage passed is 6's without 6.
  merge_model(6, 3, {4, 5}, 5);
  ASSERT_EQ(DB_registered_table_copy_changes(instance, &r, 6, "4,5", "0,1,2,3"), 0) << xerr().message;
  db_commit();
  check_all("after the merge");
  EXPECT_EQ(visible(r, 6, lineage[6]),
            (Rows{{3, "b3"}, {5, "b5"}, {7, "b7"}, {8, "base8"}, {21, "a21"}, {23, "n23b"}}));

  // Trim 2 into 3: 3's lineage and that of its descendant 6 lose 2; what they see stays.
  ASSERT_EQ(DB_registered_table_trim_states(instance, &r, 3, 2, "2,3", "2"), 0) << xerr().message;
  lineage.erase(2);
  model.erase(2);
  lineage[3] = "0,1,3";
  lineage[6] = "0,1,3,6";
  check_all("after the trim");
  EXPECT_EQ(count("SELECT count(*) FROM " + A + " WHERE gvb_state_id = 2"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM " + D + " WHERE gvb_state_id = 2 OR deleted_at = 2"), 0);

  // Compress 1 into the base: the business table (state 0) becomes what 1 saw, every other
  // state still sees the same rows.
  ASSERT_EQ(DB_registered_table_make_state_base(instance, &r, 1, 0, "0,1", "0"), 0) << xerr().message;
  db_commit();
  model[0] = model[1];
  check_all("after the compress");
  EXPECT_EQ(sql("SELECT string_agg(objectid || '=' || name, ';' ORDER BY objectid) FROM " + schema + ".parcels"),
            "1=s1;3=base3;4=base4;5=base5;6=base6;7=base7;8=base8;20=n20");
  EXPECT_EQ(count("SELECT count(*) FROM " + A + " WHERE gvb_state_id IN (0, 1)"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM " + D + " WHERE gvb_state_id = 1 OR deleted_at IN (0, 1)"), 0);
  if (GetParam()) {
    EXPECT_GT(count("SELECT count(*) FROM " + schema + ".e20"), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Equivs, FoldEquivs, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "WithEquivalences" : "Without"; });

TEST_F(Fold, AMergeWithNothingToCopyAndOneThatDeletesABaseRow) {
  enable();
  child(1, 0);
  child(2, 0);
  // Nothing in the branch: nothing written.
  ASSERT_EQ(DB_registered_table_copy_changes(instance, &r, 3, "2", "0,1"), 0) << xerr().message;
  db_commit();
  EXPECT_EQ(count("SELECT (SELECT count(*) FROM " + A + ") + (SELECT count(*) FROM " + D + ")"), 0);
  // The branch deleted a base row that the target sees: the target deletes it too.
  remove(2, 4);
  ASSERT_EQ(DB_registered_table_copy_changes(instance, &r, 3, "2", "0,1"), 0) << xerr().message;
  db_commit();
  EXPECT_EQ(sql("SELECT string_agg(gvb_state_id || ',' || gvb_deletes_row_id || ',' || deleted_at, ';' ORDER BY "
                "deleted_at) FROM " + D),
            "0,4,2;0,4,3");
}

TEST_F(Fold, AFailureMidMergeLeavesEveryStateAsItWas) {
  mv_test::Equivalences scope(true);
  enable();
  two_branches();
  const std::map<int, Rows> before = snapshot();
  const long long adds = count("SELECT count(*) FROM " + A);
  // The second statement (the deletes) fails after the first has copied the adds.
  user_sql("CREATE FUNCTION " + schema + ".refuse() RETURNS trigger LANGUAGE plpgsql AS $$BEGIN IF NEW.deleted_at = 6 "
      "THEN RAISE EXCEPTION 'refused'; END IF; RETURN NEW; END$$; CREATE TRIGGER refuse BEFORE INSERT ON " + D +
      " FOR EACH ROW EXECUTE FUNCTION " + schema + ".refuse()");
  EXPECT_EQ(DB_registered_table_copy_changes(instance, &r, 6, "4,5", "0,1,2,3"), GVB_DBMS_ERROR);
  EXPECT_EQ(xerr().error_code, GVB_DBMS_ERROR);
  // Nothing of the merge is committed: the caller rolls it back.
  EXPECT_EQ(count("SELECT count(*) FROM " + A), adds);
  ASSERT_EQ(db_rollback(), 0);
  EXPECT_EQ(count("SELECT count(*) FROM " + A + " WHERE gvb_state_id = 6"), 0);
  lineage[6] = "0,1,2,3,6";
  std::map<int, Rows> unchanged = before;
  unchanged[6] = before.at(3);  // the new state sees what its parent sees, nothing merged
  EXPECT_EQ(snapshot(), unchanged);

  // A compress whose insert into the business table fails rolls itself back.
  user_sql("CREATE FUNCTION " + schema + ".refuse_base() RETURNS trigger LANGUAGE plpgsql AS $$BEGIN RAISE EXCEPTION "
      "'refused'; END$$; CREATE TRIGGER refuse_base BEFORE INSERT ON " + schema + ".parcels FOR EACH ROW EXECUTE "
      "FUNCTION " + schema + ".refuse_base()");
  EXPECT_EQ(DB_registered_table_make_state_base(instance, &r, 1, 0, "0,1", "0"), GVB_DBMS_ERROR);
  db_commit();
  lineage.erase(6);
  model.erase(6);
  check_all("after the failed compress");
}

TEST_P(FoldEquivs, RowsAreCopiedRestoredAndRelatedByTheirIds) {
  mv_test::Equivalences scope(GetParam());
  enable();
  two_branches();
  // 160 ids, most of them of no row.
  std::vector<int32_t> ids = {5, 6, 23, 2};
  for (int id = 1000; ids.size() < 160; ++id) ids.push_back(id);
  ASSERT_EQ(DB_registered_table_copy_state_rows(instance, &r, 5, "0,1,4,5", 3, "0,1,2,3", ids.data(),
                                                static_cast<int>(ids.size())),
            0)
      << xerr().message << " " << xerr().second_text;
  db_commit();
  // Rows 5 and 23 are seen by 5 and take its versions in 3; 6 and 2 are not seen by 5 and stay.
  model[3][5] = {"b5", 3};
  model[3][23] = {"n23b", 3};
  check_all("after the copy");
  EXPECT_EQ(count("SELECT count(*) FROM " + schema + ".gvb_logfiles"), 0);
  // Back into 5, which has versions of its own of rows 5 and 7: they go first, then 3's come.
  const int32_t back[] = {5, 7};
  ASSERT_EQ(DB_registered_table_copy_state_rows(instance, &r, 3, "0,1,2,3", 5, "0,1,4,5", back, 2), 0)
      << xerr().message << " " << xerr().second_text;
  db_commit();
  model[5][5] = {"b5", 5};
  model[5][7] = {"base7", 5};
  check_all("after the copy back");
  EXPECT_EQ(sql("SELECT string_agg(objectid || ':' || name, ',' ORDER BY objectid) FROM " + A +
                " WHERE gvb_state_id = 5 AND objectid IN (5, 7)"),
            "5:b5,7:base7");

  if (GetParam()) {
    ASSERT_EQ(DB_registered_table_equivalence_rows(instance, &r, 5, "0,1,4,5", 3, "0,1,2,3", ids.data(), 4, 1), 0)
        << xerr().message;
    db_commit();
    EXPECT_EQ(sql("SELECT string_agg(t, ';' ORDER BY t) FROM (SELECT DISTINCT gvb_state_id || ',' || gvb_row_id || "
                  "',' || equivalence_state_id AS t FROM " + schema + ".e20 WHERE gvb_row_id IN (5, 23) AND "
                  "(gvb_state_id, equivalence_state_id) IN ((5, 3), (3, 5))) x"),
              "3,23,5;3,5,5;5,23,3;5,5,3");
    ASSERT_EQ(DB_registered_table_unequivalence_rows(instance, &r, 5, "0,1,4,5", 3, "0,1,2,3", ids.data(), 4, 1), 0)
        << xerr().message;
    db_commit();
    EXPECT_EQ(count("SELECT count(*) FROM " + schema + ".e20 WHERE gvb_row_id IN (5, 23) AND (gvb_state_id, "
                    "equivalence_state_id) IN ((5, 3), (3, 5))"),
              0);
  } else {
    // Without GVBEQUIVS: nothing to do and no log file made.
    EXPECT_EQ(DB_registered_table_equivalence_rows(instance, &r, 5, "0,1,4,5", 3, "0,1,2,3", ids.data(), 4, 1), 0);
    EXPECT_EQ(DB_registered_table_unequivalence_rows(instance, &r, 5, "0,1,4,5", 3, "0,1,2,3", ids.data(), 4, 1), 0);
  }

  // Restoring rows 5, 23 and 21 in 3 gives them back what 3's parent saw; rows 3 never touched
  // find nothing to remove.
  const int32_t restored[] = {5, 23, 21, 8};
  ASSERT_EQ(DB_registered_table_restore_rows(instance, &r, 3, restored, 4), 0) << xerr().message;
  db_commit();
  for (int row : {5, 23, 21}) {
    auto seen = model[2].find(row);
    if (seen == model[2].end()) model[3].erase(row);
    else model[3][row] = seen->second;
  }
  check_all("after the restore");
  EXPECT_EQ(count("SELECT count(*) FROM " + schema + ".gvb_logfiles"), 0);
}

// A state query over more than 150 ids reads through a temporary log file the rows it lists.
TEST_F(Fold, AStateQueryOver151IdsReadsOnlyTheLoggedRows) {
  enable();
  two_branches();
  std::vector<int32_t> ids;
  for (int id = 3; ids.size() < 151; id += 2) ids.push_back(id);  // 3, 5, 7, 9, ..., 21, 23, ...
  LOGFILE log{};
  ASSERT_EQ(S_create_row_id_logfile(instance, &r, ids.data(), static_cast<int>(ids.size()), &log), 0)
      << xerr().message;
  db_commit();
  EXPECT_EQ(count("SELECT count(*) FROM " + schema + ".gvb_logfile_data WHERE logfile_data_id = " +
                  std::to_string(log.logfile_data_id)),
            151);
  for (int state : {1, 3, 5}) {
    Rows want;
    for (const auto& [row, value] : expected(state))
      if (row >= 3 && row % 2 == 1) want[row] = value;
    EXPECT_EQ(visible(r, state, lineage[state], "NAME", &log), want) << "state " << state;
  }
  ASSERT_EQ(DB_log_delete(instance, log.logfile_name), 0);
  db_commit();
  EXPECT_EQ(count("SELECT count(*) FROM " + schema + ".gvb_logfiles"), 0);
}

}  // namespace
