// Who may change a catalogue row through the procedures, which run with more rights than
// their callers: each procedure that changes a row, called by the row's owner (a plain role),
// by another plain role, by a role whose name differs from the owner's only in letter case,
// and by the administrator; the rights that let a non-owner make the system's own changes;
// names that the server library writes into SQL; state ids that others chose.
#include "server/procedures/catalogue_fixture.h"

#include <array>

namespace {

using catalogue_test::CatalogueTest;
using catalogue_test::CliConnection;
using catalogue_test::Null;
using catalogue_test::Outcome;
using catalogue_test::Value;

std::string pid() { return std::to_string(getpid()); }

class ProcedureOwners : public CatalogueTest {
 protected:
  // Plain roles: LOGIN and nothing else. The twin's name upper-cases to the owner's identity.
  static std::string other_role() { return "procs_x_" + pid(); }
  static std::string twin_role() { return "Procs_u_" + pid(); }

  std::unique_ptr<CliConnection> other;
  std::unique_ptr<CliConnection> twin;

  void SetUp() override {
    CatalogueTest::SetUp();
    counters_handed_out(10000);  // the ids the tests give their rows count as handed out
    if (sql("SELECT count(*) FROM pg_roles WHERE rolname = '" + other_role() + "'") == "0")
      sql("CALL gvbcli.create_login_role('" + other_role() + "', 'pw-" + other_role() + "', false)");
    // The administrator's routine makes logins in lower case alone: the twin stands for a role
    // made outside the system, by the cluster's superuser.
    if (sql("SELECT count(*) FROM pg_roles WHERE rolname = '" + twin_role() + "'") == "0")
      svrsys_test::pg_super(database, "CREATE ROLE \"" + twin_role() + "\" LOGIN PASSWORD 'pw-" + twin_role() + "'");
    other = std::make_unique<CliConnection>(database, other_role(), "pw-" + other_role());
    twin = std::make_unique<CliConnection>(database, twin_role(), "pw-" + twin_role());
    ASSERT_TRUE(other->ok());
    ASSERT_TRUE(twin->ok());
  }
  void TearDown() override {
    other.reset();
    twin.reset();
    CatalogueTest::TearDown();
  }
  static void TearDownTestSuite() {
    svrsys_test::drop_login(svrsys_test::TestDatabase::name(), other_role());
    svrsys_test::pg_super(svrsys_test::TestDatabase::name(), "DROP ROLE IF EXISTS \"" + twin_role() + "\"");
    CatalogueTest::TearDownTestSuite();
  }

  // One row of every kind, all the user's: layer 501 on spatial reference 3 (the only user of
  // coordinate system 30), registration 601 flagged in state 9002, metadata 701, locator 801,
  // raster column 901, states 9001 -> 9002 (closed), the private version vA on 9002.
  void reset() {
    const std::string u = "'" + user_id() + "'";
    sql("DELETE FROM gvb.versions WHERE NOT (owner = 'GVB' AND name = 'DEFAULT');"
        "DELETE FROM gvb.mvtables_modified; DELETE FROM gvb.state_lineages WHERE state_id <> 0;"
        "DELETE FROM gvb.states WHERE state_id <> 0; DELETE FROM gvb.layers; DELETE FROM gvb.table_registry;"
        "DELETE FROM gvb.metadata; DELETE FROM gvb.locators; DELETE FROM gvb.raster_columns;"
        "DELETE FROM db2gse.gse_layer; DELETE FROM db2gse.gse_spatial_ref; DELETE FROM db2gse.gse_coord_ref;"
        "INSERT INTO db2gse.gse_coord_ref VALUES (10, 'CREF_10', NULL, NULL, NULL, 'UNKNOWN'),"
        " (30, 'CREF_30', NULL, NULL, NULL, 'PROJCS[\"A\"]');"
        // Grids that begin at -100 on each axis, where the extents below do not reach.
        "INSERT INTO db2gse.gse_spatial_ref VALUES (1, 'SREF_1', -100, -100, 1, 0, 1, 0, 1, 10),"
        " (3, 'SREF_3', -100, -100, 1, 0, 1, 0, 1, 30);"
        "INSERT INTO db2gse.gse_layer (layer_schema, layer_table, layer_column, srid) VALUES (" + u +
        ", 'ROADS', 'SHAPE', 3), (" + u + ", 'STREETS', 'SHAPE', 3), (" + u + ", 'LAKES', 'SHAPE', 3);"
        "INSERT INTO gvb.layers (layer_id, database_name, owner, table_name, spatial_column, eflags, layer_mask, minx, "
        "miny, maxx, maxy, cdate, srid, base_layer_id, gsize1, gsize2, gsize3) VALUES (501, 'gvb', " + u +
        ", 'ROADS', 'SHAPE', 4, 0, 0, 0, 10, 10, 1700000000, 3, 0, 100, 0, 0);"
        "INSERT INTO gvb.table_registry (registration_id, database_name, owner, table_name, object_flags, "
        "registration_date) VALUES (601, 'gvb', " + u + ", 'ROADS', 12, 1700000000);"
        "INSERT INTO gvb.metadata (record_id, object_name, object_owner, object_type, property, creation_date) "
        "VALUES (701, 'ROADS', " + u + ", 1, 'P', LOCALTIMESTAMP);"
        "INSERT INTO gvb.locators (locator_id, name, owner, category, type, description) VALUES (801, 'loc', " + u +
        ", 'cat', 1, 'd');"
        "INSERT INTO gvb.raster_columns (rastercolumn_id, database_name, owner, table_name, raster_column, cdate, "
        "base_rastercolumn_id, rastercolumn_mask) VALUES (901, 'gvb', " + u + ", 'IMAGES', 'RASTER', 1700000000, 0, 0);"
        "INSERT INTO gvb.states (state_id, owner, creation_time, closing_time, parent_state_id) VALUES (9001, " + u +
        ", LOCALTIMESTAMP, '2000-01-01', 0), (9002, " + u + ", LOCALTIMESTAMP, '2000-01-01', 9001);"
        "INSERT INTO gvb.state_lineages (state_id, lineage_id) VALUES (9001, 0), (9001, 9001), (9002, 0), "
        "(9002, 9001), (9002, 9002);"
        "INSERT INTO gvb.mvtables_modified (state_id, registration_id) VALUES (9002, 601);"
        "INSERT INTO gvb.versions (name, owner, version_id, status, state_id, description, creation_time) VALUES "
        "('vA', " + u + ", 1001, 0, 9002, 'd', LOCALTIMESTAMP)");
  }

  // A refusal: -20025 for a procedure with msgCode, a failed CALL (no privilege) for one
  // that reports through its SQLCA alone.
  static bool refused(const Outcome& o, int out_count) {
    if (out_count == 0) return o.rc == SQL_ERROR && (o.state == "42501" || o.state == "42502");
    return o.rc == SQL_SUCCESS && o.code() == -20025;
  }
  static bool succeeded(const Outcome& o, int out_count) {
    return o.rc == SQL_SUCCESS && (out_count == 0 || o.code() == 0);
  }
};

TEST_F(ProcedureOwners, EveryChangeIsTheOwnersOrTheAdministratorsAndNoRoleActsAsAnother) {
  const std::string u = user_id();
  struct Case {
    std::string procedure;
    std::vector<Value> in;
    int out_count;
    std::string probe;  // its answer changes when the call changes the catalogue
    std::array<bool, 4> allowed;  // owner, other role, twin, administrator
  };
  const std::array<bool, 4> owner_or_admin = {true, false, false, true};
  const std::vector<Case> cases = {
      {"gvb_insert_layer",
       {502, Null{}, std::string("gvb"), u, std::string("LAKES"), std::string("SHAPE"), 4, 0, 0.0, 0.0, 10.0, 10.0,
        1700000000, Null{}, Null{}, Null{}, Null{}, 3, 0, 100.0, 0.0, 0.0},
       2, "SELECT count(*) FROM gvb.layers WHERE layer_id = 502", owner_or_admin},
      {"gvb_update_layer",
       {501, std::string("described"), 6, 1, -1.0, -2.0, 3.0, 4.0, Null{}, Null{}, Null{}, Null{}, 1.0, 2.0, 3.0}, 2,
       "SELECT coalesce(description, '-') FROM gvb.layers WHERE layer_id = 501", owner_or_admin},
      {"gvb_update_ly_ext", {501, -5.0, -5.0, 20.0, 20.0}, 2, "SELECT minx FROM gvb.layers WHERE layer_id = 501",
       owner_or_admin},
      {"gvb_rename_layer", {std::string("STREETS"), 501}, 2,
       "SELECT table_name FROM gvb.layers WHERE layer_id = 501", owner_or_admin},
      {"gvb_update_srtext", {501, std::string("PROJCS[\"B\"]")}, 2,
       "SELECT srtext FROM db2gse.gse_coord_ref WHERE scid = 30", owner_or_admin},
      {"gvb_update_ly_srid", {501, 1}, 2, "SELECT srid FROM gvb.layers WHERE layer_id = 501", owner_or_admin},
      {"gvb_delete_layer", {501}, 2, "SELECT count(*) FROM gvb.layers", owner_or_admin},
      {"gvb_insert_registr",
       {602, std::string("gvb"), std::string("LAKES"), u, Null{}, Null{}, 0, 1700000000, Null{}, Null{}, Null{}}, 2,
       "SELECT count(*) FROM gvb.table_registry", owner_or_admin},
      {"gvb_update_registr", {601, std::string("OBJECTID"), Null{}, 7, Null{}, 5, Null{}}, 2,
       "SELECT object_flags FROM gvb.table_registry WHERE registration_id = 601", owner_or_admin},
      {"gvb_rename_registr", {std::string("STREETS"), 601}, 2,
       "SELECT table_name FROM gvb.table_registry WHERE registration_id = 601", owner_or_admin},
      {"gvb_clear_modified", {601}, 2, "SELECT count(*) FROM gvb.mvtables_modified", owner_or_admin},
      {"gvb_delete_registr", {601}, 2, "SELECT count(*) FROM gvb.table_registry", owner_or_admin},
      {"gvb_insert_metadata", {702, std::string("LAKES"), u, 1, Null{}, Null{}, Null{}, Null{}}, 2,
       "SELECT count(*) FROM gvb.metadata", owner_or_admin},
      {"gvb_update_metadata", {701, std::string("C"), std::string("P2"), std::string("v"), std::string("d"), Null{}},
       2, "SELECT property FROM gvb.metadata WHERE record_id = 701", owner_or_admin},
      {"gvb_delete_metadata", {701, Null{}, Null{}, Null{}, Null{}, Null{}, Null{}, Null{}, Null{}, Null{}}, 2,
       "SELECT count(*) FROM gvb.metadata", owner_or_admin},
      {"gvb_insert_locator", {802, std::string("loc2"), std::string("cat"), 1, std::string("d"), u}, 2,
       "SELECT count(*) FROM gvb.locators", owner_or_admin},
      {"gvb_update_locator", {801, std::string("loc3"), std::string("cat"), 2, std::string("d")}, 2,
       "SELECT name FROM gvb.locators WHERE locator_id = 801", owner_or_admin},
      {"gvb_delete_locator", {801}, 2, "SELECT count(*) FROM gvb.locators", owner_or_admin},
      {"gvb_insert_raster",
       {902, Null{}, std::string("gvb"), u, std::string("PHOTOS"), std::string("RASTER"), 1700000000, Null{}, Null{},
        0, 0, Null{}},
       0, "SELECT count(*) FROM gvb.raster_columns", owner_or_admin},
      {"gvb_update_raster", {901, std::string("d"), Null{}, Null{}, 5}, 0,
       "SELECT rastercolumn_mask FROM gvb.raster_columns WHERE rastercolumn_id = 901", owner_or_admin},
      {"gvb_rename_raster", {901, std::string("PHOTOS")}, 0,
       "SELECT table_name FROM gvb.raster_columns WHERE rastercolumn_id = 901", owner_or_admin},
      {"gvb_delete_raster", {901}, 0, "SELECT count(*) FROM gvb.raster_columns", owner_or_admin},
      {"gvb_open_state", {9002}, 2, "SELECT coalesce(closing_time::text, '-') FROM gvb.states WHERE state_id = 9002",
       owner_or_admin},
      {"gvb_close_state", {9002}, 2, "SELECT closing_time FROM gvb.states WHERE state_id = 9002", owner_or_admin},
      {"gvb_trim_state", {0, 9002}, 2,
       "SELECT string_agg(lineage_id::text, ',' ORDER BY lineage_id) FROM gvb.state_lineages WHERE state_id = 9002",
       owner_or_admin},
      {"gvb_flag_modified", {601, 9001}, 2, "SELECT count(*) FROM gvb.mvtables_modified", owner_or_admin},
      {"gvb_delete_state", {std::string("9002")}, 2, "SELECT count(*) FROM gvb.states", owner_or_admin},
      // Ids of the caller's choosing are the administrator's; a generated one anybody's.
      {"gvb_insert_state", {9100, 9002, 1}, 3, "SELECT count(*) FROM gvb.states", {false, false, false, true}},
      {"gvb_insert_state", {0, 9002, 1}, 3, "SELECT count(*) FROM gvb.states", {true, true, false, true}},
      // A version names a state of another user only where a readable version shares it.
      {"gvb_insert_version", {std::string("pin"), 1, 1100, 9002, Null{}, Null{}, Null{}, Null{}, 2}, 3,
       "SELECT count(*) FROM gvb.versions WHERE state_id = 9002", owner_or_admin},
      {"gvb_update_version", {std::string("vA"), u, 3, 0, std::string("new"), Null{}, Null{}, Null{}, 0, Null{}}, 2,
       "SELECT status FROM gvb.versions WHERE version_id = 1001", owner_or_admin},
      {"gvb_rename_version", {u, std::string("vA"), std::string("vB")}, 2,
       "SELECT name FROM gvb.versions WHERE version_id = 1001", owner_or_admin},
      {"gvb_change_v_state", {u + ".vA", 9002, 9001}, 2,
       "SELECT state_id FROM gvb.versions WHERE version_id = 1001", owner_or_admin},
      {"gvb_delete_version", {u + ".vA"}, 2, "SELECT count(*) FROM gvb.versions", owner_or_admin},
  };
  const CliConnection* callers[] = {user.get(), other.get(), twin.get(), admin.get()};
  const char* caller_names[] = {"owner", "other role", "twin", "administrator"};
  for (const Case& c : cases) {
    for (int k = 0; k < 4; ++k) {
      reset();
      const std::string before = sql(c.probe);
      Outcome o = callers[k]->call(c.procedure, c.in, c.out_count);
      callers[k]->rollback();
      const std::string after = sql(c.probe);
      const std::string where = c.procedure + " by the " + caller_names[k];
      if (c.allowed[k]) {
        EXPECT_TRUE(succeeded(o, c.out_count)) << where << ": " << o.error << (o.out.empty() ? "" : o.message());
        EXPECT_NE(before, after) << where;
      } else {
        EXPECT_TRUE(refused(o, c.out_count)) << where << ": rc " << o.rc << " " << o.state << " " << o.error
                                             << (o.out.size() >= 2 ? std::to_string(o.code()) + " " + o.message() : "");
        EXPECT_EQ(before, after) << where;
      }
      if (k == 2 && c.out_count == 2) {
        EXPECT_EQ(o.message(), "Role " + twin_role() + " shares the identity " + u + " with another role") << where;
      }
    }
  }
}

TEST_F(ProcedureOwners, ARoleNamedLikeTheAdministratorIsNotTheAdministrator) {
  // The login routine refuses the administrator's name in any case: the role stands for one made
  // outside the system, by the cluster's superuser.
  const std::string role = "Gvb";
  if (sql("SELECT count(*) FROM pg_roles WHERE rolname = '" + role + "'") == "0")
    svrsys_test::pg_super(database, "CREATE ROLE \"" + role + "\" LOGIN PASSWORD 'pw-" + role + "'");
  {
    CliConnection impostor(database, role, "pw-" + role);
    ASSERT_TRUE(impostor.ok());
    const std::string root = "SELECT coalesce(closing_time::text, '-') FROM gvb.states WHERE state_id = 0";
    const std::string root_before = sql(root);
    struct Case {
      const char* procedure;
      std::vector<Value> in;
      int out_count;
    } cases[] = {
        {"gvb_insert_state", {4321, 0, 1}, 3},  // an id of its choosing: the administrator's
        {"gvb_close_state", {0}, 2},  // the administrator's root state
        {"gvb_delete_version", {std::string("GVB.nothing")}, 2},
    };
    for (const Case& c : cases) {
      Outcome o = impostor.call(c.procedure, c.in, c.out_count);
      ASSERT_EQ(o.rc, SQL_SUCCESS) << o.error;
      EXPECT_EQ(o.code(), -20025) << c.procedure << ": " << o.message();
      impostor.rollback();
    }
    EXPECT_EQ(sql(root), root_before);
    EXPECT_EQ(sql("SELECT count(*) FROM gvb.states WHERE state_id = 4321"), "0");
    // The administrator itself is still served.
    EXPECT_EQ(admin->call("gvb_state_user_rw", {0}).code(), 0);
  }
  svrsys_test::pg_super(database, "DROP ROLE \"" + role + "\"");
}

TEST_F(ProcedureOwners, AWriterOfTheTableMakesTheSystemsOwnChangesAndNoOthers) {
  reset();
  // The layer's and registration's table, written by the other role through a grant.
  const std::string schema = user_role();  // the identity folded, as unquoted SQL names are
  sql("CREATE SCHEMA IF NOT EXISTS " + schema + "; CREATE TABLE IF NOT EXISTS " + schema + ".roads (x integer)");
  auto extent = [&] { return sql("SELECT minx || '/' || maxx FROM gvb.layers WHERE layer_id = 501"); };
  // Without a right on the table: neither the extent nor a modified flag.
  EXPECT_EQ(other->call("gvb_update_ly_ext", {501, -5.0, -5.0, 20.0, 20.0}).code(), -20025);
  other->rollback();
  Outcome own_state = other->call("gvb_insert_state", {0, 9002, 1}, 3);
  ASSERT_EQ(own_state.code(), 0) << own_state.message();
  const int state = std::stoi(own_state.out[0]);
  EXPECT_EQ(other->call("gvb_flag_modified", {601, state}).code(), -20025);
  other->rollback();
  EXPECT_EQ(extent(), "0/10");
  // With the right to write the table: the stream's extent and the edit's flag in its own
  // state, but still no other change of the layer or the registration.
  sql("GRANT INSERT, UPDATE ON " + schema + ".roads TO " + other_role());
  EXPECT_EQ(other->call("gvb_update_ly_ext", {501, -5.0, -5.0, 20.0, 20.0}).code(), 0);
  EXPECT_EQ(extent(), "-5/20");
  EXPECT_EQ(other->call("gvb_flag_modified", {601, state}).code(), 0);
  EXPECT_EQ(sql("SELECT count(*) FROM gvb.mvtables_modified WHERE state_id = " + std::to_string(state)), "1");
  EXPECT_EQ(other->call("gvb_flag_modified", {601, 9002}).code(), -20025);  // not its state
  other->rollback();
  EXPECT_EQ(other->call("gvb_update_layer", {501, std::string("mine"), 6, 1, -1.0, -2.0, 3.0, 4.0, Null{}, Null{},
                                            Null{}, Null{}, 1.0, 2.0, 3.0})
                .code(),
            -20025);
  other->rollback();
  EXPECT_EQ(other->call("gvb_clear_modified", {601}).code(), -20025);
  other->rollback();
  EXPECT_EQ(sql("SELECT count(*) FROM gvb.mvtables_modified WHERE registration_id = 601"), "2");
  sql("DROP SCHEMA " + schema + " CASCADE");
}

TEST_F(ProcedureOwners, AViewLayerFollowsTheOwnerOfTheLayerItStandsOn) {
  reset();
  const std::string x = svrsys_test::upper(other_role());
  // The other role's view layer 503 stands on the user's layer 501.
  sql("INSERT INTO db2gse.gse_layer (layer_schema, layer_table, layer_column, srid) VALUES ('" + x +
      "', 'ROADS_V', 'SHAPE', 3);"
      "INSERT INTO gvb.layers (layer_id, database_name, owner, table_name, spatial_column, eflags, layer_mask, minx, "
      "miny, maxx, maxy, cdate, srid, base_layer_id, gsize1, gsize2, gsize3) VALUES (503, 'gvb', '" + x +
      "', 'ROADS_V', 'SHAPE', 4, 0, 0, 0, 10, 10, 1700000000, 3, 501, 100, 0, 0)");
  EXPECT_EQ(user->call("gvb_update_layer", {503, std::string("rewritten"), 6, 1, -1.0, -2.0, 3.0, 4.0, Null{},
                                           Null{}, Null{}, Null{}, 1.0, 2.0, 3.0})
                .code(),
            0);
  EXPECT_EQ(sql("SELECT description FROM gvb.layers WHERE layer_id = 503"), "rewritten");
  // The view layer's owner has no say over the base layer.
  EXPECT_EQ(other->call("gvb_delete_layer", {501}).code(), -20025);
  other->rollback();
  EXPECT_EQ(user->call("gvb_delete_layer", {503}).code(), 0);
  EXPECT_EQ(sql("SELECT count(*) FROM gvb.layers"), "1");
}

TEST_F(ProcedureOwners, AVersionNamesAStateOfAnotherUserOnlyWhereAReadableVersionSharesIt) {
  reset();
  // The user's private version vA holds state 9002; the public DEFAULT holds the root.
  Outcome pin = other->call("gvb_insert_version", {std::string("pin"), 1, 1100, 9002, Null{}, Null{}, Null{}, Null{}, 2}, 3);
  EXPECT_EQ(pin.code(), -20025);
  EXPECT_EQ(pin.message(), "No permission on state 9002");
  other->rollback();
  EXPECT_EQ(other->call("gvb_insert_version", {std::string("mine"), 0, 1101, 0, Null{}, Null{}, Null{}, Null{}, 2}, 3)
                .code(),
            0);
  const std::string mine = svrsys_test::upper(other_role()) + ".mine";
  EXPECT_EQ(other->call("gvb_change_v_state", {mine, 0, 9002}).code(), -20025);
  other->rollback();
  // Once the user makes vA public (protected would do too), its state is shared.
  ASSERT_EQ(user->call("gvb_update_version", {std::string("vA"), user_id(), 1, 0, std::string("d"), Null{}, Null{},
                                             Null{}, 0, Null{}})
                .code(),
            0);
  EXPECT_EQ(other->call("gvb_change_v_state", {mine, 0, 9002}).code(), 0);
  // And a public version of another user may be moved by anybody (to a state it may name).
  EXPECT_EQ(other->call("gvb_change_v_state", {user_id() + ".vA", 9002, 0}).code(), 0);
  EXPECT_EQ(sql("SELECT state_id FROM gvb.versions WHERE version_id = 1001"), "0");
  // It still may not change or delete it.
  EXPECT_EQ(other->call("gvb_delete_version", {user_id() + ".vA"}).code(), -20025);
}

TEST_F(ProcedureOwners, IdsThatOthersTookNeverFailAGeneratedState) {
  Outcome first = user->call("gvb_insert_state", {0, 0, 1}, 3);
  ASSERT_EQ(first.code(), 0) << first.message();
  const int next = std::stoi(first.out[0]) + 1;
  // A plain role may not choose ids at all.
  for (int id = next; id < next + 5; ++id) {
    EXPECT_EQ(other->call("gvb_insert_state", {id, 0, 1}, 3).code(), -20025) << id;
    other->rollback();
  }
  EXPECT_EQ(sql("SELECT count(*) FROM gvb.states WHERE state_id >= " + std::to_string(next)), "0");
  // Ids just above the current ones taken all the same (more of them than any number of
  // retries would step over): the next generated state takes the first free id after them.
  sql("INSERT INTO gvb.states (state_id, owner, creation_time, parent_state_id) SELECT g, 'GVB', LOCALTIMESTAMP, 0 "
      "FROM generate_series(" + std::to_string(next) + ", " + std::to_string(next + 299) + ") g");
  for (int k = 0; k < 3; ++k) {
    Outcome o = other->call("gvb_insert_state", {0, 0, 1}, 3);
    ASSERT_EQ(o.code(), 0) << o.message();
    EXPECT_EQ(std::stoi(o.out[0]), next + 300 + k);
    EXPECT_EQ(sql("SELECT owner FROM gvb.states WHERE state_id = " + o.out[0]), svrsys_test::upper(other_role()));
  }
}

TEST_F(ProcedureOwners, NamesThatCannotStandInSqlAreNeverWritten) {
  reset();
  const std::string u = user_id();
  const char* bad_names[] = {"A'B", "A B", "A(B", "A--B", "A;B", "A/*B", "1AB"};
  auto layer = [&](const std::string& database, const std::string& owner, const std::string& table,
                   const std::string& column) -> std::vector<Value> {
    return {502,     Null{}, database, owner,  table,  column, 4, 0, 0.0, 0.0, 10.0, 10.0, 1700000000, Null{},
            Null{},  Null{}, Null{},   3,      0,      100.0,  0.0, 0.0};
  };
  auto registration = [&](const std::string& table, const std::string& owner, Value rowid,
                          Value view) -> std::vector<Value> {
    return {602, std::string("gvb"), table, owner, rowid, Null{}, 0, 1700000000, Null{}, Null{}, view};
  };
  auto raster = [&](const std::string& owner, const std::string& table, const std::string& column) -> std::vector<Value> {
    return {902, Null{}, std::string("gvb"), owner, table, column, 1700000000, Null{}, Null{}, 0, 0, Null{}};
  };
  for (const char* bad_name : bad_names) {
    const std::string bad = bad_name;
    // The administrator calls: no owner rule stands in the way.
    struct Case {
      const char* procedure;
      std::vector<Value> in;
      int out_count;
    };
    const std::vector<Case> cases = {
        {"gvb_insert_layer", layer("gvb", u, bad, "SHAPE"), 2},
        {"gvb_insert_layer", layer("gvb", u, "LAKES", bad), 2},
        {"gvb_insert_layer", layer("gvb", bad, "LAKES", "SHAPE"), 2},
        {"gvb_insert_layer", layer(bad, u, "LAKES", "SHAPE"), 2},
        {"gvb_rename_layer", {bad, 501}, 2},
        {"gvb_insert_registr", registration(bad, u, Null{}, Null{}), 2},
        {"gvb_insert_registr", registration("LAKES", bad, Null{}, Null{}), 2},
        {"gvb_insert_registr", registration("LAKES", u, bad, Null{}), 2},
        {"gvb_insert_registr", registration("LAKES", u, Null{}, bad), 2},
        {"gvb_update_registr", {601, bad, Null{}, 7, Null{}, 5, Null{}}, 2},
        {"gvb_update_registr", {601, Null{}, Null{}, 7, Null{}, 5, bad}, 2},
        {"gvb_rename_registr", {bad, 601}, 2},
        {"gvb_insert_raster", raster(bad, "PHOTOS", "RASTER"), 0},
        {"gvb_insert_raster", raster(u, bad, "RASTER"), 0},
        {"gvb_insert_raster", raster(u, "PHOTOS", bad), 0},
        {"gvb_rename_raster", {901, bad}, 0},
    };
    const std::string catalogue =
        "SELECT (SELECT string_agg(layer_id || table_name, ',') FROM gvb.layers) || '/' || (SELECT "
        "string_agg(registration_id || table_name || coalesce(rowid_column, '') || coalesce(imv_view_name, '') || "
        "object_flags, ',') FROM gvb.table_registry) || '/' || (SELECT string_agg(rastercolumn_id || table_name, ',') "
        "FROM gvb.raster_columns)";
    const std::string before = sql(catalogue);
    for (const Case& c : cases) {
      Outcome o = admin->call(c.procedure, c.in, c.out_count);
      admin->rollback();
      if (c.out_count == 0) {
        EXPECT_EQ(o.rc, SQL_ERROR) << c.procedure << " " << bad;
      } else {
        ASSERT_EQ(o.rc, SQL_SUCCESS) << o.error;
        EXPECT_EQ(o.code(), -322) << c.procedure << " " << bad << ": " << o.message();
      }
    }
    EXPECT_EQ(sql(catalogue), before) << bad;
  }
  // Plain names, qualified ones and empty optional ones stay acceptable.
  EXPECT_EQ(admin->call("gvb_update_registr", {601, std::string("OBJECTID"), Null{}, 7, Null{}, 5,
                                               std::string("U_1.V_ROADS")})
                .code(),
            0);
  EXPECT_EQ(admin->call("gvb_update_registr", {601, Null{}, Null{}, 7, Null{}, 5, std::string("")}).code(), 0);
}

}  // namespace
