// The version procedures on a new instance's catalogue, called through the CLI by the
// administrator and by a plain user: free names, owner checks of every change, the default
// version, children, and a move that another change came before.
#include "server/procedures/catalogue_fixture.h"

namespace {

using catalogue_test::CatalogueTest;
using catalogue_test::Null;
using catalogue_test::Outcome;
using catalogue_test::Value;

class VersionProcedures : public CatalogueTest {
 protected:
  // The ids the tests give their rows count as handed out by the system.
  void SetUp() override {
    CatalogueTest::SetUp();
    counters_handed_out(10000);
  }
  // Rule 1 lets the procedure choose another name when the wanted one is taken, rule 2 makes it
  // refuse. The name finally used comes back in out[0]. The owner is not passed: it follows from
  // the connection.
  Outcome insert(const catalogue_test::CliConnection& conn, const std::string& name, int rule = 1, int state = 0,
                 Value parent = Null{}, Value parent_owner = Null{}) {
    // Static, so the ids run on from test to test and no two inserts through this helper share
    // one. The first insert of the process takes 101, the id the duplicate check with "brook" uses
    // again.
    static int next_id = 100;
    return conn.call("gvb_insert_version",
                     {name, 1, ++next_id, state, std::string("about ") + name, parent, parent_owner, Null{}, rule}, 3);
  }
  // The owner's version names in order, joined by commas. string_agg over no rows gives NULL,
  // which coalesce turns into an empty string.
  std::string versions_of(const std::string& owner) {
    return sql("SELECT coalesce(string_agg(name, ',' ORDER BY name), '') FROM gvb.versions WHERE owner = '" + owner +
               "'");
  }
  // The text of what goes into the statement as it is, so it may be an expression as well as a
  // column name, such as "creation_time IS NOT NULL", which reads "t".
  std::string column(const std::string& what, const std::string& owner, const std::string& name) {
    return sql("SELECT " + what + " FROM gvb.versions WHERE owner = '" + owner + "' AND name = '" + name + "'");
  }
};

TEST_F(VersionProcedures, InsertFindsAFreeNameUnlessAskedNotTo) {
  Outcome first = insert(*user, "river");
  ASSERT_EQ(first.rc, SQL_SUCCESS) << first.error;
  EXPECT_EQ(first.code(), 0) << first.message();
  EXPECT_EQ(first.out[0], "river");
  EXPECT_EQ(column("owner", user_id(), "river"), user_id());
  EXPECT_EQ(column("creation_time IS NOT NULL", user_id(), "river"), "t");
  // Both names are still free, so rule 1 keeps them as given. They fill the first numbered places,
  // which leaves river3 for the next "river".
  ASSERT_EQ(insert(*user, "river1").code(), 0);
  ASSERT_EQ(insert(*user, "river2").code(), 0);
  Outcome generated = insert(*user, "river");
  EXPECT_EQ(generated.code(), 0) << generated.message();
  EXPECT_EQ(generated.out[0], "river3");
  Outcome refused = insert(*user, "river", 2);
  EXPECT_EQ(refused.code(), -20177);
  EXPECT_EQ(refused.message(), "Version river already exists");
  EXPECT_EQ(refused.out[0], "river");
  // Ends the refused call's transaction. The four rows inserted before it stay, as the list of
  // names below shows.
  user->rollback();
  // The name belongs to its owner: another user has a "river" of its own.
  EXPECT_EQ(insert(*admin, "river", 2).out[0], "river");
  EXPECT_EQ(versions_of(user_id()), "river,river1,river2,river3");
  // A duplicate version id is no reason to try another name.
  Outcome same_id = user->call("gvb_insert_version", {"brook", 1, 101, 0, Null{}, Null{}, Null{}, Null{}, 1}, 3);
  EXPECT_EQ(same_id.code(), -803);
  EXPECT_EQ(same_id.message(), "Version insert failed");
  user->rollback();
  // A leading space is enough to make a name invalid, even with letters after it.
  for (const char* blank : {"", " river", "   "}) {
    Outcome o = insert(*user, blank);
    EXPECT_EQ(o.code(), -171) << "'" << blank << "'";
    EXPECT_EQ(o.message(), "Invalid version name");
    user->rollback();
  }
}

TEST_F(VersionProcedures, DeleteChecksTheOwnerTheDefaultAndChildren) {
  ASSERT_EQ(insert(*user, "trunk").code(), 0);
  ASSERT_EQ(insert(*user, "branch", 1, 0, std::string("trunk"), user_id()).code(), 0);
  ASSERT_EQ(insert(*admin, "admins").code(), 0);
  struct Case {
    const catalogue_test::CliConnection* conn;
    std::string name;
    int code;
    std::string message;
  };
  // The order matters: trunk is refused while branch is its child, then branch is deleted, and
  // only then can trunk go. An unqualified name is looked up under the caller's own id for the
  // user and under GVB for the administrator, and case counts: "default" is not DEFAULT. The
  // three-part name with a quoted owner finds the same trunk.
  std::vector<Case> cases = {
      // The version is looked up first: only one that exists is the default version.
      {user.get(), "DEFAULT", -20126, "Version " + user_id() + ".DEFAULT not found"},
      {admin.get(), "default", -20126, "Version GVB.default not found"},
      {admin.get(), "DEFAULT", -20025, "The default version may not be deleted or renamed!"},
      {user.get(), "GVB.DEFAULT", -20025, "The default version may not be deleted or renamed!"},
      {user.get(), "trunk", -20175, "Version can not be deleted as it has children"},
      {user.get(), admin_id() + ".admins", -20025, "Not owner of Version " + admin_id() + ".admins"},
      {user.get(), "nowhere", -20126, "Version " + user_id() + ".nowhere not found"},
      {user.get(), "branch", 0, ""},  // unqualified: the caller's own
      {user.get(), "db.'" + user_id() + "'.trunk", 0, ""},
      {admin.get(), user_id() + ".nowhere", -20126, "Version " + user_id() + ".nowhere not found"},
  };
  for (const Case& c : cases) {
    Outcome o = c.conn->call("gvb_delete_version", {c.name});
    ASSERT_EQ(o.rc, SQL_SUCCESS) << o.error;
    EXPECT_EQ(o.code(), c.code) << c.name;
    EXPECT_EQ(o.message(), c.message) << c.name;
    c.conn->rollback();
  }
  EXPECT_EQ(versions_of(user_id()), "");
  EXPECT_EQ(column("name", "GVB", "DEFAULT"), "DEFAULT");
  EXPECT_EQ(column("name", admin_id(), "admins"), "admins");
}

TEST_F(VersionProcedures, ChangeStateMovesOnlyFromTheStateLastSeenAndOnlyForTheOwner) {
  ASSERT_EQ(insert(*user, "work", 1, 0).code(), 0);
  // Stored with 0 where the helper passes 1, which makes the version private. Its id 99 lies below
  // those the helper gives out.
  ASSERT_EQ(admin->call("gvb_insert_version", {"hidden", 0, 99, 0, Null{}, Null{}, Null{}, Null{}, 2}, 3).code(), 0);
  Outcome moved = user->call("gvb_change_v_state", {std::string("work"), 0, 5});
  EXPECT_EQ(moved.code(), 0) << moved.message();
  EXPECT_EQ(column("state_id", user_id(), "work"), "5");
  struct Case {
    const catalogue_test::CliConnection* conn;
    std::string name;
    int old_state, code;
    std::string message;
  };
  // "work" is in state 5 by now, so 0 and 4 are both out of date. "hidden" is given its true state
  // 0, so that only the owner check can refuse it. GVB.DEFAULT is given a wrong state: the answer
  // shows that the user got past the owner check, yet nothing moves.
  std::vector<Case> cases = {
      {user.get(), "work", 0, -20174, "Version work is no longer state 0"},
      {user.get(), user_id() + ".work", 4, -20174, "Version work is no longer state 4"},
      {user.get(), "gone", 5, -20126, "Version not found"},
      {user.get(), admin_id() + ".hidden", 0, -20025, "Not the owner of version"},  // private: the owner's
      {user.get(), "GVB.DEFAULT", 4, -20174, "Version DEFAULT is no longer state 4"},  // public: anybody's
      {user.get(), " work", 5, -20171, ""},
  };
  for (const Case& c : cases) {
    // Every case asks for state 9, so a move made by mistake would show in the two state checks
    // after the loop.
    Outcome o = c.conn->call("gvb_change_v_state", {c.name, c.old_state, 9});
    EXPECT_EQ(o.code(), c.code) << c.name;
    EXPECT_EQ(o.message(), c.message) << c.name;
    c.conn->rollback();
  }
  EXPECT_EQ(column("state_id", user_id(), "work"), "5");
  EXPECT_EQ(column("state_id", "GVB", "DEFAULT"), "0");
  // The administrator may move anybody's version.
  EXPECT_EQ(admin->call("gvb_change_v_state", {user_id() + ".work", 5, 6}).code(), 0);
  EXPECT_EQ(column("state_id", user_id(), "work"), "6");
}

TEST_F(VersionProcedures, RenameKeepsNamesUniqueAndChildrenFollow) {
  ASSERT_EQ(insert(*user, "lake").code(), 0);
  ASSERT_EQ(insert(*user, "pond").code(), 0);
  ASSERT_EQ(insert(*user, "inlet", 1, 0, std::string("lake"), user_id()).code(), 0);
  struct Case {
    const catalogue_test::CliConnection* conn;
    std::string owner, name, new_name;
    int code;
    std::string message;
  };
  // "sea" must be missing in the third case, so that case comes before the administrator renames
  // lake to sea. The last case turns sea back into lake, which leaves the three names as they
  // began.
  std::vector<Case> cases = {
      {user.get(), user_id(), "lake", "pond", -20177, "A version named '" + user_id() + ".pond' already exists"},
      {user.get(), "GVB", "DEFAULT", "mine", -20025, "The default version may not be deleted or renamed!"},
      {user.get(), user_id(), "sea", "ocean", -20126, "Version " + user_id() + ".sea not found"},
      {user.get(), user_id(), "", "x", -171, ""},
      {user.get(), user_id(), "lake", " x", -171, ""},
      {user.get(), "", "lake", "x", -9, ""},
      {admin.get(), user_id(), "lake", "sea", 0, ""},  // the administrator may
      {user.get(), user_id(), "sea", "lake", 0, ""},
  };
  for (const Case& c : cases) {
    Outcome o = c.conn->call("gvb_rename_version", {c.owner, c.name, c.new_name});
    EXPECT_EQ(o.code(), c.code) << c.name << "->" << c.new_name;
    EXPECT_EQ(o.message(), c.message) << c.name << "->" << c.new_name;
    c.conn->rollback();
  }
  EXPECT_EQ(versions_of(user_id()), "inlet,lake,pond");
  ASSERT_EQ(user->call("gvb_rename_version", {user_id(), std::string("lake"), std::string("mere")}).code(), 0);
  // The child records its parent by name, so the rename has to rewrite the child's row too.
  EXPECT_EQ(column("parent_name", user_id(), "inlet"), "mere");
  // Another user's version: refused, whoever owns it (the administrator's too).
  ASSERT_EQ(insert(*admin, "shared").code(), 0);
  Outcome foreign = user->call("gvb_rename_version", {admin_id(), std::string("shared"), std::string("taken")});
  EXPECT_EQ(foreign.code(), -20025);
  EXPECT_EQ(foreign.message(), "Not owner of Version " + admin_id() + ".shared");
}

TEST_F(VersionProcedures, UpdateChangesStatusAndDescriptionForTheOwner) {
  ASSERT_EQ(insert(*user, "spring").code(), 0);
  // This procedure takes the name before the owner, the reverse of gvb_rename_version.
  auto update = [&](const catalogue_test::CliConnection& conn, const std::string& owner, const std::string& name,
                    Value description) {
    return conn.call("gvb_update_version", {name, owner, 3, 77, description, Null{}, Null{}, Null{}, 0, Null{}});
  };
  Outcome o = update(*user, user_id(), "spring", std::string("new words"));
  EXPECT_EQ(o.code(), 0) << o.message();
  // The status goes from 1 to 3, while state_id keeps the 0 of the insert although the call also
  // passes 77.
  EXPECT_EQ(column("status || '/' || description || '/' || state_id", user_id(), "spring"), "3/new words/0");
  EXPECT_EQ(update(*user, user_id(), "spring", Null{}).code(), 0);
  // Read on its own: joined with || a NULL description would make the whole text NULL.
  EXPECT_EQ(column("description", user_id(), "spring"), "");
  struct Case {
    const catalogue_test::CliConnection* conn;
    std::string owner, name;
    int code;
    std::string message;
  };
  // Being public does not open the default version to this change: the user may try to move its
  // state, but not update it.
  std::vector<Case> cases = {
      {user.get(), "GVB", "DEFAULT", -20025, "Not the owner of version"},
      {user.get(), user_id(), "autumn", -20126, "Version not found"},
      {user.get(), user_id(), " spring", -171, ""},
      {user.get(), " ", "spring", -9, ""},
      {admin.get(), user_id(), "spring", 0, ""},
  };
  for (const Case& c : cases) {
    Outcome r = update(*c.conn, c.owner, c.name, std::string("by case"));
    EXPECT_EQ(r.code(), c.code) << c.owner << "." << c.name;
    EXPECT_EQ(r.message(), c.message) << c.owner << "." << c.name;
    c.conn->rollback();
  }
  EXPECT_EQ(column("description", "GVB", "DEFAULT"), "Instance default version.");
}

TEST_F(VersionProcedures, TheProceduresWithoutSqlAnswerZero) {
  EXPECT_EQ(user->call("gvb_v_is_writable", {3}).code(), 0);
  // No version called "anything" was made here, and the answer is still 0.
  EXPECT_EQ(user->call("gvb_set_current_v", {std::string("anything")}).code(), 0);
}

}  // namespace
