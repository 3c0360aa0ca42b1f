// Transactions of the process connection, seen from a second connection: what each bracket
// call commits or undoes outside and inside a user transaction, and the commit interval.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "svrsys/db_core.h"
#include "svrsys/db_trans.h"
#include "system/gvb_status.h"
#include "server/svrsys/svrsys_fixture.h"

using namespace svrsys_test;

namespace {

// Puts uncommitted rows on the process connection with change(), runs one of the transaction
// calls, and counts with committed() what another connection can see. The difference tells whether
// the call committed, undid or left the work alone. The commit interval and an open user
// transaction outlast a single call, so TearDown resets both.
class Transactions : public InstanceTest {
 protected:
  // Gives each row a value of its own; it is not set back when a test empties the table or rolls
  // back.
  int inserted = 0;

  void SetUp() override {
    InstanceTest::SetUp();
    sql("CREATE TABLE gvb.tx (a INTEGER)");
  }
  void TearDown() override {
    // Ends a user transaction that a test left open before the base class cleans up. The instance
    // can be null here, because the last test closes it and clears the pointer.
    DB_trans_user_rollback(instance);
    DB_trans_set_autocommit(instance, 0);
    InstanceTest::TearDown();
  }

  // One row of uncommitted work on the connection under test.
  void change() {
    std::string text = "INSERT INTO gvb.tx VALUES (" + std::to_string(++inserted) + ")";
    // DB_DDL_LEAVE_OPEN keeps the row pending; with DB_DDL_COMMIT it would be stored at once
    // outside a user transaction.
    ASSERT_EQ(db_execute_ddlsql(text.c_str(), 1, DB_DDL_LEAVE_OPEN), 0);
  }
  long long committed() { return number("SELECT count(*) FROM gvb.tx"); }
};

TEST_F(Transactions, BracketCallsOutsideAUserTransaction) {
  struct Case {
    const char* name;
    std::function<int(DB_INSTANCE*)> call;
    // The start calls commit too: they store pending work before a new bracket begins. Among these
    // calls updt_rollback alone undoes it.
    bool commits;
  } cases[] = {
      {"updt_start", DB_trans_updt_start, true},    {"updt_commit", DB_trans_updt_commit, true},
      {"updt_rollback", DB_trans_updt_rollback, false}, {"def_start", DB_trans_def_start, true},
      {"defwr_start", DB_trans_defwr_start, true},  {"def_commit", DB_trans_def_commit, true},
      {"auto_commit_control", DB_trans_auto_commit_control, true},
      {"release_requests", DB_trans_release_requests, true},
  };
  for (const Case& c : cases) {
    // Rows of earlier cases stay in the table, so each case is measured against the count before
    // it.
    long long before = committed();
    change();
    EXPECT_EQ(c.call(instance), 0) << c.name;
    EXPECT_EQ(committed(), before + (c.commits ? 1 : 0)) << c.name;
    DB_trans_updt_rollback(instance);  // nothing is left pending for the next case
  }
}

TEST_F(Transactions, UserTransactionKeepsWorkUntilItsEnd) {
  change();
  EXPECT_EQ(DB_trans_user_start(instance), 0);
  EXPECT_EQ(committed(), 1) << "pending work is committed before the user transaction begins";
  EXPECT_EQ(db_trans_user_active(), 1);

  change();
  // Even the bracket rollback must not touch the client's work. The row stays pending until the
  // user rollback below removes it, and the count remains 1.
  for (auto call : {DB_trans_updt_start, DB_trans_updt_commit, DB_trans_updt_rollback, DB_trans_def_start,
                    DB_trans_defwr_start, DB_trans_def_commit})
    EXPECT_EQ(call(instance), 0);
  EXPECT_EQ(committed(), 1) << "the bracket calls leave the user transaction alone";

  // The default commit clears the error code alone, even inside.
  DB_XERR* x = db_instance_xerr();
  x->error_code = -51;
  std::strcpy(x->message, "kept");
  EXPECT_EQ(DB_trans_def_commit(instance), 0);
  EXPECT_EQ(x->error_code, 0);
  EXPECT_STREQ(x->message, "kept");

  EXPECT_EQ(DB_trans_user_rollback(instance), 0);
  EXPECT_EQ(db_trans_user_active(), 0);
  EXPECT_EQ(committed(), 1) << "the rollback undid the user transaction's work";

  EXPECT_EQ(DB_trans_user_start(instance), 0);
  change();
  EXPECT_EQ(DB_trans_user_commit(instance), 0);
  EXPECT_EQ(committed(), 2);
}

TEST_F(Transactions, CommitIntervalInsideAUserTransaction) {
  struct Case {
    int interval;
    // With interval 3 the first two calls leave 0 rows visible, the third stores 3, and the next
    // commits come at calls 6 and 9. Intervals 0 and -2 commit nothing, and 1 commits at each
    // call.
    std::vector<long long> committed_after_each_call;
  } cases[] = {
      {3, {0, 0, 3, 3, 3, 6, 6, 6, 9}},
      {0, {0, 0, 0, 0}},
      {-2, {0, 0, 0}},
      {1, {1, 2, 3}},
  };
  for (const Case& c : cases) {
    sql("DELETE FROM gvb.tx");
    EXPECT_EQ(DB_trans_set_autocommit(instance, c.interval), 0);
    DB_trans_user_start(instance);
    for (size_t i = 0; i < c.committed_after_each_call.size(); ++i) {
      change();
      EXPECT_EQ(DB_trans_auto_commit_control(instance), 0);
      EXPECT_EQ(committed(), c.committed_after_each_call[i]) << "interval " << c.interval << " call " << i + 1;
    }
    // Discards rows still pending, such as the four of interval 0, and ends the transaction before
    // the next case sets its interval.
    DB_trans_user_rollback(instance);
  }
  // Outside a user transaction every call commits, whatever the interval.
  sql("DELETE FROM gvb.tx");
  DB_trans_set_autocommit(instance, 3);
  // Interval 3 is set, yet the first call already stores one row and the second another.
  for (int i = 1; i <= 2; ++i) {
    change();
    DB_trans_auto_commit_control(instance);
    EXPECT_EQ(committed(), i);
  }
}

TEST_F(Transactions, SecondStartCommitsNothingAndRestartsTheCount) {
  DB_trans_set_autocommit(instance, 2);
  DB_trans_user_start(instance);
  change();
  DB_trans_auto_commit_control(instance);  // one change counted
  EXPECT_EQ(DB_trans_user_start(instance), 0);
  EXPECT_EQ(committed(), 0) << "starting again inside commits nothing";
  change();
  DB_trans_auto_commit_control(instance);
  EXPECT_EQ(committed(), 0) << "the count started again";
  change();
  DB_trans_auto_commit_control(instance);
  // The second start set the count back to 0, so the second row counts as 1 and the third as 2,
  // which reaches the interval. The commit stores all three rows, including the one written before
  // the second start.
  EXPECT_EQ(committed(), 3);
}

TEST_F(Transactions, StatementCommitsDoNotEndAUserTransaction) {
  DB_trans_user_start(instance);
  SQLHSTMT statement = nullptr;
  ASSERT_EQ(db_prepare_cursor(nullptr, &statement, "INSERT INTO gvb.tx (a) VALUES (7)", 0), 0);
  EXPECT_EQ(db_execute_stmt(&statement, 1, 0), 0);
  db_free_stmt(&statement);
  ASSERT_EQ(db_prepare_cursor(nullptr, &statement, "SELECT count(*) FROM gvb.tx", 0), 0);
  int rows = 0;
  EXPECT_EQ(db_execute_fetch(&statement, 1, 1, &rows), 0);
  db_free_stmt(&statement);
  // The statement asks for a commit of its own, which has to be held back while the user
  // transaction is open.
  EXPECT_EQ(db_execute_ddlsql("INSERT INTO gvb.tx VALUES (8)", 1, DB_DDL_COMMIT), 0);
  EXPECT_EQ(committed(), 0) << "data statements left the client's work open";
  EXPECT_EQ(DB_trans_user_rollback(instance), 0);
  EXPECT_EQ(committed(), 0) << "and the client could undo it";

  // DDL's own commit joins the client's unit of work too: his rollback takes the table back with
  // his rows, his commit stores both.
  const std::string made = "SELECT count(*) FROM pg_tables WHERE tablename = 'made_inside'";
  // The rollback pass comes first: it takes the table away again, so the second pass can create it
  // under the same name.
  for (const bool commit : {false, true}) {
    DB_trans_user_start(instance);
    change();
    EXPECT_EQ(db_execute_ddlsql("CREATE TABLE gvb.made_inside (a INTEGER)", 1, DB_DDL_COMMIT), 0);
    EXPECT_EQ(committed(), 0) << "a statement's own commit ended the client's unit of work";
    EXPECT_EQ(number(made), 0);
    EXPECT_EQ(commit ? DB_trans_user_commit(instance) : DB_trans_user_rollback(instance), 0);
    // The earlier rows were rolled back, so the commit pass leaves exactly the one row it wrote.
    EXPECT_EQ(committed(), commit ? 1 : 0);
    EXPECT_EQ(number(made), commit ? 1 : 0);
  }
}

TEST_F(Transactions, RollbackNeedsOnlyAConnection) {
  change();
  EXPECT_EQ(DB_trans_updt_rollback(instance), 0);
  EXPECT_EQ(committed(), 0);
  DB_instance_close(instance);
  // Cleared so that TearDown does not use the closed instance.
  instance = nullptr;
  EXPECT_EQ(DB_trans_updt_rollback(nullptr), 0) << "no connection: nothing to undo";
  EXPECT_EQ(DB_trans_user_rollback(nullptr), 0);
  // Starting a bracket commits first, and without a connection that commit has nowhere to go,
  // whereas a rollback counts as done.
  EXPECT_EQ(DB_trans_updt_start(nullptr), GVB_DBMS_ERROR) << "a commit without a connection fails";
}

}  // namespace
