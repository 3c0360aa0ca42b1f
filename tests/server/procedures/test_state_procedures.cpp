// The state procedures on a new instance's catalogue, called through the CLI by the
// administrator and by a plain user: the tree of states, lineages, owner checks, the id list
// of the delete taken as data, the range check and the trim.
#include "server/procedures/catalogue_fixture.h"

namespace {

using catalogue_test::CatalogueTest;
using catalogue_test::Null;
using catalogue_test::Outcome;

class StateProcedures : public CatalogueTest {
 protected:
  // The ids the tests give their rows count as handed out by the system.
  void SetUp() override {
    CatalogueTest::SetUp();
    counters_handed_out(10000);
  }
  // A new state under parent, made by conn; its id.
  int new_state(const catalogue_test::CliConnection& conn, int parent, int id = 0) {
    Outcome o = conn.call("gvb_insert_state", {id, parent, 1}, 3);
    EXPECT_EQ(o.rc, SQL_SUCCESS) << o.error;
    EXPECT_EQ(o.code(), 0) << o.message();
    return o.out.empty() ? -1 : std::stoi(o.out[0]);
  }
  std::string lineage(int state) {
    return sql("SELECT string_agg(lineage_id::text, ',' ORDER BY lineage_id) FROM gvb.state_lineages WHERE state_id = " +
               std::to_string(state));
  }
  std::string states() { return sql("SELECT string_agg(state_id::text, ',' ORDER BY state_id) FROM gvb.states"); }
};

TEST_F(StateProcedures, InsertGivesAGeneratedIdWithTheParentsLineageAndTheCallerAsOwner) {
  int first = new_state(*user, 0);
  EXPECT_GT(first, 0);
  int second = new_state(*user, first);
  EXPECT_EQ(lineage(second), "0," + std::to_string(first) + "," + std::to_string(second));
  EXPECT_EQ(sql("SELECT owner FROM gvb.states WHERE state_id = " + std::to_string(second)), user_id());
  // A given id is kept; closed (2) sets the closing time; a parent without lineage is no error.
  Outcome given = admin->call("gvb_insert_state", {5000, 4999, 2}, 3);
  ASSERT_EQ(given.rc, SQL_SUCCESS) << given.error;
  EXPECT_EQ(given.code(), 0);
  EXPECT_EQ(given.out[0], "5000");
  EXPECT_EQ(lineage(5000), "5000");
  EXPECT_EQ(sql("SELECT closing_time IS NOT NULL FROM gvb.states WHERE state_id = 5000"), "t");
  EXPECT_EQ(sql("SELECT closing_time IS NULL FROM gvb.states WHERE state_id = " + std::to_string(first)), "t");
}

TEST_F(StateProcedures, ADuplicateIdReturnsItsSqlcodeAndRollsTheCallersWorkBack) {
  // Ids of the caller's choosing are the administrator's.
  ASSERT_EQ(new_state(*admin, 0, 70), 70);
  // Work of the caller's own in the same unit of work goes too.
  ASSERT_EQ(admin->call("gvb_flag_modified", {9, 70}).code(), 0);
  ASSERT_EQ(admin->call("gvb_insert_state", {71, 70, 1}, 3).code(), 0);
  ASSERT_EQ(admin->exec("INSERT INTO gvb.version (major, minor, bugfix, description, release) "
                        "VALUES (0, 0, 0, 'scratch', 1)"),
            SQL_SUCCESS);
  Outcome duplicate = admin->call("gvb_insert_state", {70, 0, 1}, 3);
  ASSERT_EQ(duplicate.rc, SQL_SUCCESS) << duplicate.error;
  EXPECT_EQ(duplicate.code(), -803);
  EXPECT_NE(duplicate.message().find("states_pk"), std::string::npos) << duplicate.message();
  EXPECT_EQ(sql("SELECT count(*) FROM gvb.version WHERE description = 'scratch'"), "0");
  EXPECT_EQ(sql("SELECT count(*) FROM gvb.states WHERE state_id = 70"), "1");
}

TEST_F(StateProcedures, DeleteOfAListIsAllOrNothing) {
  int mine = new_state(*user, 0);
  int mine_too = new_state(*user, 0);
  int foreign = new_state(*admin, 0);
  ASSERT_EQ(user->call("gvb_flag_modified", {3, mine}).code(), 0);
  std::string list = std::to_string(mine) + "," + std::to_string(foreign) + "," + std::to_string(mine_too);
  Outcome refused = user->call("gvb_delete_state", {list});
  EXPECT_EQ(refused.code(), -20025);
  EXPECT_EQ(refused.message(), "No permission on state " + std::to_string(foreign));
  user->rollback();
  EXPECT_EQ(sql("SELECT count(*) FROM gvb.states WHERE state_id IN (" + list + ")"), "3");
  // Without the foreign state (and with an id that does not exist) both go, with their
  // lineages and flags, and another connection sees it once the call has returned.
  list = std::to_string(mine) + ",999999," + std::to_string(mine_too);
  Outcome deleted = user->call("gvb_delete_state", {list});
  EXPECT_EQ(deleted.code(), 0) << deleted.message();
  EXPECT_EQ(sql("SELECT count(*) FROM gvb.states WHERE state_id IN (" + list + ")"), "0");
  EXPECT_EQ(sql("SELECT count(*) FROM gvb.state_lineages WHERE state_id IN (" + list + ")"), "0");
  EXPECT_EQ(sql("SELECT count(*) FROM gvb.mvtables_modified WHERE state_id = " + std::to_string(mine)), "0");
  // The administrator may delete anybody's state.
  EXPECT_EQ(admin->call("gvb_delete_state", {std::to_string(foreign)}).code(), 0);
}

TEST_F(StateProcedures, ADeleteThatFailsPartWayLeavesEveryStateEvenWhenTheCallerCommits) {
  int first = new_state(*user, 0);
  int second = new_state(*user, 0);
  // The catalogue owner may not delete STATES rows: the flags and lineages of the first state
  // go, then its row fails.
  sql("REVOKE DELETE ON gvb.states FROM gvb_catalogue");
  Outcome o = user->call("gvb_delete_state", {std::to_string(first) + "," + std::to_string(second)});
  EXPECT_EQ(o.code(), -20025) << o.message();
  user->commit();
  sql("GRANT DELETE ON gvb.states TO gvb_catalogue");
  EXPECT_EQ(lineage(first), "0," + std::to_string(first));
  EXPECT_EQ(lineage(second), "0," + std::to_string(second));
  EXPECT_EQ(sql("SELECT count(*) FROM gvb.states WHERE state_id IN (" + std::to_string(first) + ", " +
                std::to_string(second) + ")"),
            "2");
}

TEST_F(StateProcedures, TheIdListIsDataNeverSql) {
  int state = new_state(*user, 0);
  const char* lists[] = {"",     "1,,2",  "1,",   ",1", "1 ,2", "0) OR (1=1", "1;DELETE FROM gvb.states",
                         "-1",   "abc",   "99999999999"};
  for (const char* list : lists) {
    Outcome o = user->call("gvb_delete_state", {std::string(list)});
    ASSERT_EQ(o.rc, SQL_SUCCESS) << o.error;
    EXPECT_EQ(o.code(), -66) << list;
    user->rollback();
  }
  EXPECT_EQ(sql("SELECT count(*) FROM gvb.states WHERE state_id = " + std::to_string(state)), "1");
  EXPECT_EQ(sql("SELECT count(*) FROM gvb.states WHERE state_id = 0"), "1");
}

TEST_F(StateProcedures, OpenCloseAndTheOwnerCheck) {
  int mine = new_state(*user, 0);
  int foreign = new_state(*admin, 0);
  struct Case {
    const char* procedure;
    int state;
    int code;
    const char* message;
  } cases[] = {
      {"gvb_close_state", mine, 0, ""},
      {"gvb_open_state", mine, 0, ""},
      {"gvb_close_state", foreign, -20025, "No permission on state %d"},
      {"gvb_open_state", foreign, -20025, "No permission on state %d"},
      {"gvb_state_user_rw", foreign, -20025, "No permission on state %d"},
      {"gvb_state_user_rw", mine, 0, ""},
      {"gvb_open_state", 888888, -20172, "State %d not found"},
      {"gvb_state_user_rw", 888888, -20172, "State %d not found"},
  };
  for (const Case& c : cases) {
    Outcome o = user->call(c.procedure, {c.state});
    char expected[128];
    std::snprintf(expected, sizeof expected, c.message, c.state);
    EXPECT_EQ(o.code(), c.code) << c.procedure << " " << c.state;
    EXPECT_EQ(o.message(), expected) << c.procedure;
    user->rollback();
  }
  EXPECT_EQ(sql("SELECT closing_time IS NULL FROM gvb.states WHERE state_id = " + std::to_string(mine)), "t");
  EXPECT_EQ(user->call("gvb_close_state", {mine}).code(), 0);
  EXPECT_EQ(sql("SELECT closing_time IS NULL FROM gvb.states WHERE state_id = " + std::to_string(mine)), "f");
  EXPECT_EQ(admin->call("gvb_close_state", {mine}).code(), 0);  // the administrator may
}

TEST_F(StateProcedures, RangeCheckOfAChain) {
  int a = new_state(*user, 0);
  int b = new_state(*user, a);
  int c = new_state(*user, b);
  struct Case {
    int start, end, code;
    std::string message;
  };
  std::vector<Case> cases = {
      {a, c, 0, ""},
      {a, b, -20175, "End State may not have children"},  // end has a child
      {c, a, -20179, "Start or End state is missing"},    // end not below start
      {777777, c, -20179, "Start or End state is missing"},
  };
  for (const Case& k : cases) {
    Outcome o = user->call("gvb_range_del_ok", {k.start, k.end});
    ASSERT_EQ(o.rc, SQL_SUCCESS) << o.error;
    EXPECT_EQ(o.code(), k.code) << k.start << "->" << k.end;
    EXPECT_EQ(o.message(), k.message);
  }
  // A second child of b: two states with one parent.
  int sibling = new_state(*user, b);
  EXPECT_EQ(user->call("gvb_range_del_ok", {a, c}).code(), -20175);
  ASSERT_EQ(user->call("gvb_delete_state", {std::to_string(sibling)}).code(), 0);
  // A state used by a version.
  ASSERT_EQ(user->call("gvb_insert_version", {"v_on_b", 1, 77, b, Null{}, Null{}, Null{}, Null{}, 2}, 3).code(), 0);
  Outcome used = user->call("gvb_range_del_ok", {a, c});
  EXPECT_EQ(used.code(), -20179);
  EXPECT_EQ(used.message(), "State " + std::to_string(b) + " is used by version v_on_b");
  // Somebody else's chain.
  EXPECT_EQ(admin->call("gvb_range_del_ok", {c, c}).code(), 0);  // the administrator may
  int foreign = new_state(*admin, c);
  Outcome not_owner = user->call("gvb_range_del_ok", {foreign, foreign});
  EXPECT_EQ(not_owner.code(), -20025);
  EXPECT_EQ(not_owner.message(), "Not owner of state " + std::to_string(foreign));
}

TEST_F(StateProcedures, TrimToTheRootAndToAnAncestor) {
  int a = new_state(*user, 0);
  int b = new_state(*user, a);
  int c = new_state(*user, b);
  int d = new_state(*user, c);
  Outcome to_b = user->call("gvb_trim_state", {a, d});
  EXPECT_EQ(to_b.code(), 0) << to_b.message();
  EXPECT_EQ(lineage(d), "0," + std::to_string(a) + "," + std::to_string(d));
  EXPECT_EQ(sql("SELECT parent_state_id FROM gvb.states WHERE state_id = " + std::to_string(d)), std::to_string(a));
  int e = new_state(*user, d);
  Outcome to_root = user->call("gvb_trim_state", {0, d});
  EXPECT_EQ(to_root.code(), 0) << to_root.message();
  EXPECT_EQ(lineage(d), "0," + std::to_string(d));
  EXPECT_EQ(lineage(e), "0," + std::to_string(d) + "," + std::to_string(e));
  EXPECT_EQ(lineage(c), "0," + std::to_string(a) + "," + std::to_string(b) + "," + std::to_string(c));
  // Somebody else's state is refused before anything changes.
  int foreign = new_state(*admin, c);
  EXPECT_EQ(user->call("gvb_trim_state", {0, foreign}).code(), -20025);
  EXPECT_EQ(lineage(foreign), lineage(c) + "," + std::to_string(foreign));
}

TEST_F(StateProcedures, ATrimThatFailsPartWayCommitsNothing) {
  int a = new_state(*user, 0);
  int b = new_state(*user, a);
  // The catalogue owner may not change STATES: the re-parenting fails after the lineage steps.
  sql("REVOKE UPDATE ON gvb.states FROM gvb_catalogue");
  Outcome o = user->call("gvb_trim_state", {0, b});
  EXPECT_EQ(o.code(), -20025) << o.message();
  user->commit();
  EXPECT_EQ(lineage(b), "0," + std::to_string(a) + "," + std::to_string(b));
  sql("GRANT UPDATE ON gvb.states TO gvb_catalogue");
}

TEST_F(StateProcedures, FlagsAndTheProceduresWithoutSql) {
  int state = new_state(*user, 0);
  EXPECT_EQ(user->call("gvb_flag_modified", {12, state}).code(), 0);
  EXPECT_EQ(user->call("gvb_flag_modified", {12, state}).code(), 0);  // once is enough
  EXPECT_EQ(sql("SELECT count(*) FROM gvb.mvtables_modified WHERE registration_id = 12"), "1");
  Outcome current = user->call("gvb_current_state", {}, 3);
  ASSERT_EQ(current.rc, SQL_SUCCESS) << current.error;
  EXPECT_EQ(current.out[0], "0");
  EXPECT_EQ(current.code(), 0);
  EXPECT_EQ(user->call("gvb_set_base_state", {}).code(), 0);
  EXPECT_EQ(user->call("gvb_in_lineage", {state}).code(), 0);
}

TEST_F(StateProcedures, AnotherConnectionSeesAStateOnlyWhenTheCallersUnitOfWorkEnds) {
  // The CALL as the CLI sends it, inside the caller's transaction block: the procedure's
  // commit is the caller's, asked for through the reported setting.
  pgtest::Connection caller(database, user_role(), "pw-" + user_role());
  ASSERT_TRUE(caller.ok()) << caller.error();
  ASSERT_TRUE(caller.exec("BEGIN").ok());
  pgtest::Result r = caller.exec("CALL gvb.gvb_insert_state(0, 0, 1, NULL, NULL, NULL)");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r.value(0, 1), "0");
  const std::string id = r.value(0, 0);
  EXPECT_EQ(caller.reported("gvb.commit_wanted"), "on");
  EXPECT_EQ(sql("SELECT count(*) FROM gvb.states WHERE state_id = " + id), "0");
  ASSERT_TRUE(caller.exec("COMMIT").ok());
  EXPECT_EQ(sql("SELECT count(*) FROM gvb.states WHERE state_id = " + id), "1");
  // A failing insert (an id of the caller's choosing) asks for the rollback instead.
  ASSERT_TRUE(caller.exec("BEGIN").ok());
  pgtest::Result again = caller.exec("CALL gvb.gvb_insert_state(4242, 0, 1, NULL, NULL, NULL)");
  EXPECT_EQ(again.value(0, 1), "-20025");
  EXPECT_EQ(caller.reported("gvb.rollback_wanted"), "on");
  EXPECT_NE(caller.reported("gvb.commit_wanted"), "on");
  ASSERT_TRUE(caller.exec("ROLLBACK").ok());
  EXPECT_EQ(caller.reported("gvb.rollback_wanted"), "off");
}

TEST_F(StateProcedures, AnotherConnectionSeesAStateOnlyOnceTheCallHasReturned) {
  // The caller's unit of work stays open up to the CALL; the procedure's commit ends it.
  ASSERT_EQ(user->exec("SELECT 1"), SQL_SUCCESS);
  Outcome o = user->call("gvb_insert_state", {0, 0, 1}, 3);
  ASSERT_EQ(o.code(), 0);
  EXPECT_EQ(sql("SELECT count(*) FROM gvb.states WHERE state_id = " + o.out[0]), "1");
  // A plain user cannot write the catalogue itself.
  EXPECT_NE(user->exec("DELETE FROM gvb.states"), SQL_SUCCESS);
  user->rollback();
}

// While the caller holds the ends of his unit of work, the procedure's commit joins it; a failing
// insert's rollback undoes the whole unit at once, and the end that follows the hold says so: none
// of it is stored.
TEST_F(StateProcedures, AProceduresRollbackWhileTheEndsAreHeldUndoesTheUnitAndItsEndSaysSo) {
  auto hold = [&](SQLULEN on) {
    return SQLSetConnectAttr(user->handle(), SQL_ATTR_HOLD_ENDS, reinterpret_cast<SQLPOINTER>(on), 0);
  };
  ASSERT_EQ(hold(1), SQL_SUCCESS);
  Outcome made = user->call("gvb_insert_state", {0, 0, 1}, 3);
  ASSERT_EQ(made.code(), 0) << made.error;
  const std::string id = made.out[0];
  Outcome refused = user->call("gvb_insert_state", {4242, 0, 1}, 3);
  EXPECT_EQ(refused.code(), -20025);
  EXPECT_EQ(sql("SELECT count(*) FROM gvb.states WHERE state_id = " + id), "0") << "a held unit was committed";
  ASSERT_EQ(hold(0), SQL_SUCCESS);
  EXPECT_EQ(SQLEndTran(SQL_HANDLE_DBC, user->handle(), SQL_COMMIT), SQL_ERROR) << "the undone unit's commit answered success";
  EXPECT_EQ(sql("SELECT count(*) FROM gvb.states WHERE state_id = " + id), "0") << "a state of the undone unit is stored";
}

// A state made under another user's closed state, in plain SQL: while the caller's unit is open
// the parent's row is only kept from deletion (another session takes its row for an update of
// its closing time at once, NOWAIT, and its owner opens it), also after the caller's deferred
// checks were run early; the caller's commit is then refused (40001) and leaves no child. A
// parent still closed at the commit keeps the child; a rolled back savepoint takes the child and
// its check away. The opening and the deletion of a state with a child are refused (-20175) by
// the procedures themselves, the state as it was.
TEST_F(StateProcedures, AStateUnderAnothersClosedStateStandsOnlyWhileItsParentIsClosedAtTheCommit) {
  struct Case {
    const char* name;
    std::vector<std::string> between;  // the caller's steps after his call
    bool owner_opens;
    bool stands;
    const char* refusal;  // the commit's state
  };
  const Case cases[] = {
      {"the parent stays closed", {}, false, true, ""},
      {"the owner opens the parent meanwhile", {}, true, false, "40001"},
      {"deferred checks run early, the owner opens the parent", {"SET CONSTRAINTS ALL IMMEDIATE"}, true, false, "40001"},
      {"the call's savepoint rolled back, the owner opens the parent", {"ROLLBACK TO s"}, true, false, ""},
  };
  pgtest::Connection& caller = user_session();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome made = admin->call("gvb_insert_state", {0, 0, 2}, 3);  // closed
    ASSERT_EQ(made.code(), 0) << made.message();
    const std::string parent = made.out[0];
    ASSERT_TRUE(caller.exec("BEGIN").ok());
    ASSERT_TRUE(caller.exec("SAVEPOINT s").ok());
    pgtest::Result child = caller.exec("CALL gvb.gvb_insert_state(0, " + parent + ", 1, NULL, NULL, NULL)");
    ASSERT_TRUE(child.ok()) << child.error();
    ASSERT_EQ(child.value(0, 1), "0") << child.value(0, 2);
    for (const std::string& step : c.between) ASSERT_TRUE(caller.exec(step).ok()) << step;
    const std::string held = rows_free_for_update("SELECT state_id FROM gvb.states WHERE state_id = " + parent);
    EXPECT_EQ(held, "") << "the open unit holds the parent's row";
    if (c.owner_opens && held.empty()) {
      EXPECT_EQ(admin->call("gvb_open_state", {std::stoi(parent)}).code(), 0);
    }
    pgtest::Result committed = caller.exec("COMMIT");
    EXPECT_EQ(committed.sqlstate(), c.refusal) << committed.error();
    EXPECT_EQ(sql("SELECT count(*) FROM gvb.states WHERE parent_state_id = " + parent), c.stands ? "1" : "0");
    if (c.stands) {
      // Its owner may neither open nor delete a state with a child.
      EXPECT_EQ(admin->call("gvb_open_state", {std::stoi(parent)}).code(), -20175);
      EXPECT_EQ(admin->call("gvb_delete_state", {parent}).code(), -20175);
      admin->rollback();
      EXPECT_EQ(sql("SELECT closing_time IS NOT NULL FROM gvb.states WHERE state_id = " + parent), "t");
    }
  }
}

}  // namespace
