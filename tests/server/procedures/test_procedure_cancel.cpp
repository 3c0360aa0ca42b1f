// The procedures that change several rows as one unit, cancelled while a statement of the
// unit waits on a row lock: the caller gets the cancel's state, nothing of the unit stays, and
// the same connection rolls back and goes on, whether the CALL ran inside the caller's
// transaction block (the server library's way) or alone in a transaction of its own.
#include "server/procedures/catalogue_fixture.h"

namespace {

using catalogue_test::CatalogueTest;
using catalogue_test::Null;
using catalogue_test::Outcome;
using catalogue_test::Value;

class CancelledProcedures : public CatalogueTest {
 protected:
  // The ids the tests give their rows count as handed out by the system.
  void SetUp() override {
    CatalogueTest::SetUp();
    counters_handed_out(10000);
  }
  int new_state(int parent) {
    Outcome o = user->call("gvb_insert_state", {0, parent, 1}, 3);
    EXPECT_EQ(o.code(), 0) << o.message();
    return o.out.empty() ? -1 : std::stoi(o.out[0]);
  }
  std::string snapshot() {
    return sql("SELECT (SELECT string_agg(state_id || ':' || parent_state_id, ',' ORDER BY state_id) FROM gvb.states) "
               "|| '/' || (SELECT string_agg(state_id || ':' || lineage_id, ',' ORDER BY state_id, lineage_id) "
               "FROM gvb.state_lineages) || '/' || (SELECT string_agg(name || ':' || coalesce(parent_name, ''), ',' "
               "ORDER BY name) FROM gvb.versions)");
  }
};

TEST_F(CancelledProcedures, ACancelWhileTheUnitWaitsLeavesAUsableSession) {
  int a = new_state(0);
  int b = new_state(a);
  int c = new_state(b);
  Outcome lake = user->call("gvb_insert_version", {std::string("lake"), 1, 501, a, std::string("lake"), Null{}, Null{},
                                                   Null{}, 1}, 3);
  ASSERT_EQ(lake.code(), 0) << lake.message();
  Outcome inlet = user->call("gvb_insert_version", {std::string("inlet"), 1, 502, a, std::string("inlet"),
                                                    std::string("lake"), user_id(), Null{}, 1}, 3);
  ASSERT_EQ(inlet.code(), 0) << inlet.message();
  user->commit();
  ASSERT_EQ(user->exec("SET statement_timeout = 400"), SQL_SUCCESS);
  user->commit();

  pgtest::Connection alone(database, user_role(), "pw-" + user_role());
  ASSERT_TRUE(alone.ok()) << alone.error();
  ASSERT_TRUE(alone.exec("SET statement_timeout = 400").ok());

  struct Case {
    std::string procedure;
    std::vector<Value> in;
    std::string call;  // the same CALL as plain SQL
    std::string lock;  // the row the unit's statement waits on
  };
  const std::string state_lock = "SELECT 1 FROM gvb.states WHERE state_id = " + std::to_string(c) + " FOR UPDATE";
  const std::vector<Case> cases = {
      {"gvb_trim_state", {0, c}, "CALL gvb.gvb_trim_state(0, " + std::to_string(c) + ", NULL, NULL)", state_lock},
      {"gvb_delete_state", {std::to_string(c)}, "CALL gvb.gvb_delete_state('" + std::to_string(c) + "', NULL, NULL)",
       state_lock},
      {"gvb_rename_version", {user_id(), std::string("lake"), std::string("mere")},
       "CALL gvb.gvb_rename_version('" + user_id() + "', 'lake', 'mere', NULL, NULL)",
       "SELECT 1 FROM gvb.versions WHERE name = 'inlet' FOR UPDATE"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.procedure);
    const std::string before = snapshot();
    {
      pgtest::Connection blocker(database, svrsys_test::env("GVB_ADMIN_USER"), password());
      ASSERT_TRUE(blocker.ok()) << blocker.error();
      ASSERT_TRUE(blocker.exec("BEGIN").ok());
      pgtest::Result locked = blocker.exec(k.lock);
      ASSERT_TRUE(locked.ok() && locked.rows() == 1) << locked.error();
      ASSERT_EQ(user->exec("SELECT 1"), SQL_SUCCESS);  // the caller's unit of work is open
      Outcome o = user->call(k.procedure, k.in);
      EXPECT_EQ(o.rc, SQL_ERROR);
      EXPECT_EQ(o.state, "57014") << o.error;
      EXPECT_EQ(o.native, -952) << o.error;
      user->rollback();
      EXPECT_EQ(user->exec("SELECT 1"), SQL_SUCCESS);
      user->rollback();
      // A CALL in a transaction of its own: the session is out of any transaction afterwards.
      pgtest::Result cancelled = alone.exec(k.call);
      EXPECT_EQ(cancelled.sqlstate(), "57014") << cancelled.error();
      EXPECT_EQ(alone.transaction(), PQTRANS_IDLE);
      EXPECT_TRUE(alone.exec("ROLLBACK").ok());
      pgtest::Result next = alone.exec("SELECT 1");
      EXPECT_TRUE(next.ok()) << next.error();
      blocker.exec("ROLLBACK");
    }
    EXPECT_EQ(snapshot(), before);
    // Without the lock the same connection runs the procedure to its end.
    Outcome done = user->call(k.procedure, k.in);
    EXPECT_EQ(done.rc, SQL_SUCCESS) << done.error;
    EXPECT_EQ(done.code(), 0) << done.message();
    user->rollback();
  }
}

}  // namespace
