// The layer, registration and spatial-reference procedures on a new instance's catalogue,
// called through the CLI: each one's main path and codes (blank checks, -20020 against 100,
// +20020), the extent that only grows, a coordinate system that is never rewritten while
// something else uses it, and the locks of the spatial-reference catalogue.
#include "server/procedures/catalogue_fixture.h"

#include <sstream>

namespace {

using catalogue_test::CatalogueTest;
using catalogue_test::Null;
using catalogue_test::Outcome;
using catalogue_test::Value;

class LayerProcedures : public CatalogueTest {
 protected:
  void SetUp() override {
    CatalogueTest::SetUp();
    // Spatial references 1 and 2 share coordinate system 10; 3 has 30 of its own, 4 and 5 have 40.
    sql("DELETE FROM db2gse.gse_layer; DELETE FROM db2gse.gse_spatial_ref; DELETE FROM db2gse.gse_coord_ref;"
        "INSERT INTO db2gse.gse_coord_ref VALUES (10, 'CREF_10', NULL, NULL, NULL, 'UNKNOWN'),"
        " (30, 'CREF_30', NULL, NULL, NULL, 'PROJCS[\"A\"]'), (40, 'CREF_40', NULL, NULL, NULL, 'UNKNOWN');"
        // Their grids begin at -100 on each axis, where the extents below do not reach; 4 has a
        // grid of its own.
        "INSERT INTO db2gse.gse_spatial_ref VALUES (1, 'SREF_1', -100, -100, 1, 0, 1, 0, 1, 10),"
        " (2, 'SREF_2', -100, -100, 1, 0, 1, 0, 1, 10), (3, 'SREF_3', -100, -100, 1, 0, 1, 0, 1, 30),"
        " (4, 'SREF_4', -100, -50, 1000, 0, 1, 0, 1, 40), (5, 'SREF_5', 1000, 1000, 1, 0, 1, 0, 1, 40);"
        "INSERT INTO db2gse.gse_layer (layer_schema, layer_table, layer_column, srid) VALUES"
        " ('" + user_id() + "', 'ROADS', 'SHAPE', 1), ('" + user_id() + "', 'RIVERS', 'SHAPE', 3), ('" + user_id() +
        "', 'LAKES', 'SHAPE', 1), ('" + user_id() + "', 'GRID', 'SHAPE', 4), ('" + user_id() +
        "', 'FAR', 'SHAPE', 5)");
  }
  std::vector<Value> layer(int id, const std::string& table, int srid, Value owner = user_id(),
                           Value column = std::string("SHAPE")) {
    return {id, Null{}, std::string("gvb"), owner, table, column, 4, 0, 0.0, 0.0, 10.0, 10.0, 1700000000,
            Null{}, Null{}, Null{}, Null{}, srid, 0, 100.0, 0.0, 0.0};
  }
  std::string row(int id, const std::string& columns) {
    return sql("SELECT " + columns + " FROM gvb.layers WHERE layer_id = " + std::to_string(id));
  }
};

TEST_F(LayerProcedures, InsertStoresTheRowAndChecksNamesInOrder) {
  Outcome o = user->call("gvb_insert_layer", layer(7, "ROADS", 1));
  ASSERT_EQ(o.rc, SQL_SUCCESS) << o.error;
  EXPECT_EQ(o.code(), 0) << o.message();
  EXPECT_EQ(row(7, "description IS NULL AND layer_config IS NULL AND stats_date IS NULL AND minimum_id IS NULL"), "t");
  EXPECT_EQ(row(7, "owner || '.' || table_name || '.' || spatial_column || '/' || eflags || '/' || maxx || '/' || "
                   "srid || '/' || gsize1"),
            user_id() + ".ROADS.SHAPE/4/10/1/100");
  struct Case {
    std::vector<Value> values;
    int code;
  };
  std::vector<Case> cases = {
      {layer(8, "", 1, std::string(" U")), -9},  // the owner before the table
      {layer(8, "", 1), -86},
      {layer(8, " ROADS", 1), -86},
      {layer(8, "LAKES", 1, user_id(), std::string("")), -129},
      {layer(8, "LAKES", 1, Null{}), -9},
      {layer(7, "LAKES", 1), -803},  // the layer id is taken: its SQLCODE
      {layer(8, "NOWHERE", 1), -530},  // not registered with the spatial catalogue
  };
  for (const Case& c : cases) {
    Outcome r = user->call("gvb_insert_layer", c.values);
    ASSERT_EQ(r.rc, SQL_SUCCESS) << r.error;
    EXPECT_EQ(r.code(), c.code);
    user->rollback();
  }
  EXPECT_EQ(sql("SELECT count(*) FROM gvb.layers"), "1");
}

TEST_F(LayerProcedures, UpdateDeleteRenameAndSridKnowAMissingLayer) {
  ASSERT_EQ(user->call("gvb_insert_layer", layer(7, "ROADS", 1)).code(), 0);
  std::vector<Value> update = {7, std::string("described"), 6, 1, -1.0, -2.0, 3.0, 4.0, std::string("KW"), 500,
                               Null{}, 9, 1.0, 2.0, 3.0};
  EXPECT_EQ(user->call("gvb_update_layer", update).code(), 0);
  EXPECT_EQ(row(7, "description || '/' || eflags || '/' || minx || '/' || layer_config || '/' || "
                   "optimal_array_size || '/' || coalesce(stats_date, -1) || '/' || minimum_id || '/' || gsize3"),
            "described/6/-1/KW/500/-1/9/3");
  struct Case {
    const char* procedure;
    std::vector<Value> values;
    int code;
  };
  std::vector<Case> cases = {
      {"gvb_update_layer", {70, Null{}, 6, 1, 0.0, 0.0, 1.0, 1.0, Null{}, Null{}, Null{}, Null{}, 1.0, 0.0, 0.0}, -20020},
      {"gvb_delete_layer", {70}, -20020},
      {"gvb_rename_layer", {std::string("OTHER"), 70}, -20020},
      {"gvb_rename_layer", {std::string(""), 7}, -86},
      {"gvb_update_ly_srid", {70, 3}, -20020},
      {"gvb_update_ly_srid", {7, 99}, -530},
      {"gvb_update_ly_ext", {70, 0.0, 0.0, 1.0, 1.0}, -20020},
  };
  for (const Case& c : cases) {
    Outcome r = user->call(c.procedure, c.values);
    ASSERT_EQ(r.rc, SQL_SUCCESS) << r.error;
    EXPECT_EQ(r.code(), c.code) << c.procedure;
    user->rollback();
  }
  // The rename takes the new name first, the layer second.
  sql("INSERT INTO db2gse.gse_layer (layer_schema, layer_table, layer_column, srid) VALUES ('" + user_id() +
      "', 'STREETS', 'SHAPE', 1)");
  EXPECT_EQ(user->call("gvb_rename_layer", {std::string("STREETS"), 7}).code(), 0);
  EXPECT_EQ(user->call("gvb_update_ly_srid", {7, 3}).code(), 0);
  EXPECT_EQ(row(7, "table_name || '/' || srid"), "STREETS/3");
  EXPECT_EQ(user->call("gvb_delete_layer", {7}).code(), 0);
  EXPECT_EQ(sql("SELECT count(*) FROM gvb.layers"), "0");
}

TEST_F(LayerProcedures, TheExtentOnlyGrows) {
  ASSERT_EQ(user->call("gvb_insert_layer", layer(7, "ROADS", 1)).code(), 0);  // 0 0 10 10
  struct Case {
    double minx, miny, maxx, maxy;
    const char* stored;
  } cases[] = {
      {2, 2, 8, 8, "0/0/10/10"},        // inside: unchanged
      {0, 0, 10, 10, "0/0/10/10"},      // equal: unchanged
      {-5, 1, 9, 9, "-5/0/10/10"},      // grows to the west
      {1, -6, 9, 9, "-5/-6/10/10"},     // to the south
      {1, 1, 12, 9, "-5/-6/12/10"},     // to the east
      {1, 1, 9, 13, "-5/-6/12/13"},     // to the north
      {-9, -9, 20, 20, "-9/-9/20/20"},  // all round
  };
  for (const auto& c : cases) {
    Outcome o = user->call("gvb_update_ly_ext", {7, c.minx, c.miny, c.maxx, c.maxy});
    EXPECT_EQ(o.code(), 0) << o.message();
    EXPECT_EQ(row(7, "minx || '/' || miny || '/' || maxx || '/' || maxy"), c.stored);
  }
}

// An extent lies on the grid its layer's coordinate reference lays out (reference 4: false origin
// -100 -50, a thousand units to one, so x -100 .. 2147383.646 and y -50 .. 2147433.646, each to
// half a unit beyond, where a coordinate is still rounded onto it): a layer made, changed or grown
// with a bound beyond it, however little, is refused (22003, the text naming the layer and the
// grid) and nothing is stored. The grid's own edges are taken, and so is the empty layer's
// inside-out extent where a layer is made or changed.
TEST_F(LayerProcedures, AnExtentBeyondTheGridOfItsReferenceIsRefusedWhereverItIsWritten) {
  auto made = [&](double minx, double miny, double maxx, double maxy) -> std::vector<Value> {
    return {9, Null{}, std::string("gvb"), user_id(), std::string("GRID"), std::string("SHAPE"), 4, 0, minx, miny,
            maxx, maxy, 1700000000, Null{}, Null{}, Null{}, Null{}, 4, 0, 100.0, 0.0, 0.0};
  };
  auto changed = [](double minx, double miny, double maxx, double maxy) -> std::vector<Value> {
    return {9, Null{}, 4, 0, minx, miny, maxx, maxy, Null{}, Null{}, Null{}, Null{}, 100.0, 0.0, 0.0};
  };
  auto grown = [](double minx, double miny, double maxx, double maxy) -> std::vector<Value> {
    return {9, minx, miny, maxx, maxy};
  };
  const double top_x = 2147383.646, top_y = 2147433.646, empty = 9.999e35;
  struct Case {
    const char* procedure;
    std::vector<Value> values;
    bool stored;
  };
  const std::vector<Case> cases = {
      {"gvb_insert_layer", made(-100.001, 0, 10, 10), false},
      {"gvb_insert_layer", made(0, -50.001, 10, 10), false},
      {"gvb_insert_layer", made(-1e308, -1e308, 1.797e308, 1e308), false},
      {"gvb_insert_layer", made(empty, empty, -empty, -empty), true},  // the empty layer's
      {"gvb_update_layer", changed(0, 0, top_x + 0.001, 10), false},
      {"gvb_update_layer", changed(0, 0, 10, top_y + 0.001), false},
      {"gvb_update_layer", changed(-100, -50, top_x, top_y), true},
      {"gvb_update_layer", changed(empty, empty, 0, 0), true},
      {"gvb_update_ly_ext", grown(-1e308, -1e308, 1.797e308, 1e308), false},
      {"gvb_update_ly_ext", grown(-100.001, 0, 10, 10), false},
      {"gvb_update_ly_ext", grown(0, -50.001, 10, 10), false},
      {"gvb_update_ly_ext", grown(0, 0, top_x + 0.001, 10), false},
      {"gvb_update_ly_ext", grown(0, 0, 10, top_y + 0.001), false},
      {"gvb_update_ly_ext", grown(-100.0004, -50.0004, top_x + 0.0004, top_y + 0.0004), true},
      {"gvb_update_ly_ext", grown(-100, -50, top_x, top_y), true},
  };
  for (const Case& c : cases) {
    const std::string before = sql("SELECT count(*) || ' ' || coalesce(max(minx || ' ' || miny || ' ' || maxx || ' ' "
                                   "|| maxy), '') FROM gvb.layers WHERE layer_id = 9");
    Outcome o = user->call(c.procedure, c.values);
    std::ostringstream bounds;
    bounds.precision(17);
    for (size_t i = 0; i < c.values.size(); ++i)
      if (auto* d = std::get_if<double>(&c.values[i])) bounds << *d << " ";
    SCOPED_TRACE(std::string(c.procedure) + " " + bounds.str());
    if (c.stored) {
      ASSERT_EQ(o.rc, SQL_SUCCESS) << o.error;
      EXPECT_EQ(o.code(), 0) << o.message();
      user->commit();
      continue;
    }
    EXPECT_EQ(o.rc, SQL_ERROR);
    EXPECT_EQ(o.state, "22003") << o.error;
    EXPECT_NE(o.error.find("The extent of layer 9 was refused: its bounds"), std::string::npos) << o.error;
    EXPECT_NE(o.error.find("lie beyond what its coordinate reference holds, -100 -50 .. 2147383.646 2147433.646"),
              std::string::npos)
        << o.error;
    user->commit();
    EXPECT_EQ(sql("SELECT count(*) || ' ' || coalesce(max(minx || ' ' || miny || ' ' || maxx || ' ' || maxy), '') "
                  "FROM gvb.layers WHERE layer_id = 9"),
              before)
        << "nothing was stored";
  }
  std::istringstream stored(row(9, "minx || ' ' || miny || ' ' || maxx || ' ' || maxy"));
  double e[4] = {};
  stored >> e[0] >> e[1] >> e[2] >> e[3];
  const double widest[4] = {-100.0004, -50.0004, top_x + 0.0004, top_y + 0.0004};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(e[i], widest[i]) << "bound " << i;

  // A NULL bound is stored as 0, and is held to the grid as 0: here off the grid of reference 5,
  // whose false origin is 1000 1000.
  ASSERT_EQ(user->call("gvb_insert_layer", {10, Null{}, std::string("gvb"), user_id(), std::string("FAR"),
                                            std::string("SHAPE"), 4, 0, empty, empty, -empty, -empty, 1700000000,
                                            Null{}, Null{}, Null{}, Null{}, 5, 0, 100.0, 0.0, 0.0})
                .code(),
            0);
  user->commit();
  Outcome nulls = user->call("gvb_update_ly_ext", {10, Null{}, Null{}, Null{}, Null{}});
  EXPECT_EQ(nulls.state, "22003") << nulls.error;
  EXPECT_NE(nulls.error.find("The extent of layer 10 was refused: its bounds (0 0 0 0) lie beyond what its coordinate "
                             "reference holds, 1000 1000 .."),
            std::string::npos)
      << nulls.error;
  user->commit();
  EXPECT_EQ(row(10, "minx || ' ' || maxx"), "9.999e+35 -9.999e+35") << "the empty extent stays";
}

// The growth is written by the commit of the caller's transaction, in plain SQL as through the
// CLI: while the caller's unit is open another session takes the layer's row at once (NOWAIT) and
// sees no growth; the growth stands after a commit and after a released savepoint, and goes with
// a rollback and with a rolled back savepoint. Deferred checks run early take nothing early; a
// read-only unit is refused at the call.
TEST_F(LayerProcedures, AnExtentGrowsAtItsCallersCommitAndHoldsNothingBefore) {
  ASSERT_EQ(user->call("gvb_insert_layer", layer(7, "ROADS", 1)).code(), 0);  // 0 0 10 10
  const std::string grow = "CALL gvb.gvb_update_ly_ext(7, 0, 0, 70, 5, NULL, NULL)";
  struct Case {
    const char* name;
    std::vector<std::string> before, after;  // around the call
    bool refused;
    const char* maxx;
  };
  const Case cases[] = {
      {"committed", {"BEGIN"}, {"COMMIT"}, false, "70"},
      {"rolled back", {"BEGIN"}, {"ROLLBACK"}, false, "10"},
      {"its savepoint released", {"BEGIN", "SAVEPOINT s"}, {"RELEASE s", "COMMIT"}, false, "70"},
      {"its savepoint rolled back", {"BEGIN", "SAVEPOINT s"}, {"ROLLBACK TO s", "COMMIT"}, false, "10"},
      {"deferred checks run early", {"BEGIN"}, {"SET CONSTRAINTS ALL IMMEDIATE", "COMMIT"}, false, "70"},
      {"a read-only unit", {"BEGIN READ ONLY"}, {"COMMIT"}, true, "10"},
  };
  pgtest::Connection& caller = user_session();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sql("UPDATE gvb.layers SET maxx = 10 WHERE layer_id = 7");
    for (const std::string& step : c.before) ASSERT_TRUE(caller.exec(step).ok()) << step;
    pgtest::Result called = caller.exec(grow);
    ASSERT_TRUE(called.ok()) << called.error();
    EXPECT_EQ(called.value(0, 0) != "0", c.refused) << called.value(0, 1);
    for (size_t i = 0; i + 1 < c.after.size(); ++i) ASSERT_TRUE(caller.exec(c.after[i]).ok()) << c.after[i];
    EXPECT_EQ(rows_free_for_update("SELECT maxx FROM gvb.layers WHERE layer_id = 7"), "") << "the open unit holds the row";
    EXPECT_EQ(row(7, "maxx"), "10") << "the growth is seen before the commit";
    pgtest::Result ended = caller.exec(c.after.back());
    EXPECT_TRUE(ended.ok()) << ended.error();
    EXPECT_EQ(row(7, "maxx"), c.maxx);
  }
}

// A unit that grows one layer's extent many times has its commit store the union in one
// statement (the row held for that one alone); a growth whose savepoint was rolled back is left
// out. A trigger of the test counts the statements that change the layer's row.
TEST_F(LayerProcedures, AUnitsGrowthsOfOneLayerAreStoredByOneStatementAtItsCommit) {
  ASSERT_EQ(user->call("gvb_insert_layer", layer(7, "ROADS", 1)).code(), 0);  // 0 0 10 10
  sql("CREATE SEQUENCE public.layer_row_changes; GRANT USAGE ON SEQUENCE public.layer_row_changes TO PUBLIC; "
      "CREATE FUNCTION public.count_layer_row_change() RETURNS trigger LANGUAGE plpgsql AS $$BEGIN PERFORM "
      "nextval('public.layer_row_changes'); RETURN NULL; END$$; CREATE TRIGGER count_changes AFTER UPDATE ON "
      "gvb.layers FOR EACH ROW EXECUTE FUNCTION public.count_layer_row_change()");
  pgtest::Connection& caller = user_session();
  auto grow = [&](const char* envelope) {
    pgtest::Result r = caller.exec(std::string("CALL gvb.gvb_update_ly_ext(7, ") + envelope + ", NULL, NULL)");
    EXPECT_TRUE(r.ok() && r.value(0, 0) == "0") << r.error() << r.value(0, 1);
  };
  ASSERT_TRUE(caller.exec("BEGIN").ok());
  for (int i = 0; i < 50; ++i) grow("0, 0, 70, 5");
  ASSERT_TRUE(caller.exec("SAVEPOINT s").ok());
  grow("-20, 0, 1, 1");
  ASSERT_TRUE(caller.exec("ROLLBACK TO s").ok());
  grow("0, -3, 80, 1");
  ASSERT_TRUE(caller.exec("COMMIT").ok());
  EXPECT_EQ(row(7, "minx || ' ' || miny || ' ' || maxx || ' ' || maxy"), "0 -3 80 10");
  EXPECT_EQ(sql("SELECT last_value || ' ' || is_called FROM public.layer_row_changes"), "1 true");
}

TEST_F(LayerProcedures, ACoordinateSystemIsRewrittenOnlyForItsOnlyUser) {
  ASSERT_EQ(user->call("gvb_insert_layer", layer(7, "ROADS", 1)).code(), 0);
  ASSERT_EQ(user->call("gvb_insert_layer", layer(8, "RIVERS", 3)).code(), 0);
  auto srtext = [&](int scid) {
    return sql("SELECT srtext FROM db2gse.gse_coord_ref WHERE scid = " + std::to_string(scid));
  };
  // Spatial reference 1 shares coordinate system 10 with reference 2.
  Outcome shared = user->call("gvb_update_srtext", {7, std::string("PROJCS[\"B\"]")});
  EXPECT_EQ(shared.code(), -20025);
  EXPECT_EQ(shared.message(), "The coordinate system of layer 7 is shared; the layer needs a spatial reference of its own");
  user->rollback();
  EXPECT_EQ(srtext(10), "UNKNOWN");
  // Layer 8 alone uses reference 3 and its coordinate system.
  EXPECT_EQ(user->call("gvb_update_srtext", {8, std::string("PROJCS[\"C\"]")}).code(), 0);
  EXPECT_EQ(srtext(30), "PROJCS[\"C\"]");
  // The same text again: nothing written and nothing committed (the caller's work stays open).
  ASSERT_EQ(user->exec("CREATE TEMPORARY TABLE open_work (x INTEGER)"), SQL_SUCCESS);
  Outcome same = user->call("gvb_update_srtext", {8, std::string("PROJCS[\"C\"]")});
  EXPECT_EQ(same.code(), 0);
  EXPECT_EQ(user->call("gvb_update_srtext", {8, std::string(" ")}).code(), -143);
  user->rollback();
  EXPECT_NE(user->exec("SELECT x FROM open_work"), SQL_SUCCESS);
  user->rollback();
  // Another layer on reference 3 makes it shared.
  ASSERT_EQ(user->call("gvb_update_ly_srid", {7, 3}).code(), 0);
  EXPECT_EQ(user->call("gvb_update_srtext", {8, std::string("PROJCS[\"D\"]")}).code(), -20025);
  user->rollback();
  EXPECT_EQ(srtext(30), "PROJCS[\"C\"]");
}

TEST_F(LayerProcedures, RegistrationsAnswer100WhereTheyFindNoRow) {
  std::vector<Value> registration = {40, std::string("gvb"), std::string("ROADS"), user_id(), Null{},
                                     std::string("roads"), 3, 1700000000, Null{}, 5, Null{}};
  EXPECT_EQ(user->call("gvb_insert_registr", registration).code(), 0);
  EXPECT_EQ(user->call("gvb_insert_registr", registration).code(), -803);
  user->rollback();
  EXPECT_EQ(sql("SELECT rowid_column IS NULL AND config_keyword IS NULL AND minimum_id = 5 FROM gvb.table_registry "
                "WHERE registration_id = 40"),
            "t");
  Outcome state = user->call("gvb_insert_state", {0, 0, 1}, 3);  // the user's edits go into a state of its own
  ASSERT_EQ(state.code(), 0) << state.message();
  ASSERT_EQ(user->call("gvb_flag_modified", {40, std::stoi(state.out[0])}).code(), 0);
  struct Case {
    const char* procedure;
    std::vector<Value> values;
    int code;
  };
  std::vector<Case> cases = {
      {"gvb_update_registr", {41, Null{}, Null{}, 1, Null{}, Null{}, Null{}}, 100},
      {"gvb_rename_registr", {std::string("X"), 41}, 100},
      {"gvb_rename_registr", {std::string(" X"), 40}, -86},
      {"gvb_clear_modified", {41}, 100},
      {"gvb_delete_registr", {41}, -20020},
      {"gvb_update_registr", {40, std::string("OBJECTID"), Null{}, 7, std::string("KW"), 9, std::string("V")}, 0},
      {"gvb_rename_registr", {std::string("STREETS"), 40}, 0},
      {"gvb_clear_modified", {40}, 0},
  };
  for (const Case& c : cases) {
    Outcome r = user->call(c.procedure, c.values);
    ASSERT_EQ(r.rc, SQL_SUCCESS) << r.error;
    EXPECT_EQ(r.code(), c.code) << c.procedure;
    if (c.code != 0) user->rollback();
  }
  EXPECT_EQ(sql("SELECT table_name || '/' || rowid_column || '/' || object_flags || '/' || imv_view_name || '/' || "
                "coalesce(description, 'NULL') FROM gvb.table_registry WHERE registration_id = 40"),
            "STREETS/OBJECTID/7/V/NULL");
  EXPECT_EQ(sql("SELECT count(*) FROM gvb.mvtables_modified"), "0");
  EXPECT_EQ(user->call("gvb_delete_registr", {40}).code(), 0);
}

TEST_F(LayerProcedures, SpatialReferencesAreCheckedAndLockedByTheAdministrator) {
  EXPECT_EQ(user->call("gvb_check_spid", {3}).code(), 0);
  Outcome missing = user->call("gvb_check_spid", {33});
  EXPECT_EQ(missing.code(), 20020);
  EXPECT_EQ(missing.message(), "");
  // Only the administrator may lock the catalogue; the lock lasts until its unit of work ends.
  Outcome refused = user->call("gvb_lock_sref", {});
  EXPECT_EQ(refused.rc, SQL_ERROR);
  user->rollback();
  Outcome locked = admin->call("gvb_lock_sref", {});
  ASSERT_EQ(locked.rc, SQL_SUCCESS) << locked.error;
  EXPECT_EQ(locked.code(), 0);
  EXPECT_EQ(sql("SELECT count(*) FROM pg_locks l JOIN pg_class c ON c.oid = l.relation WHERE l.mode = "
                "'AccessExclusiveLock' AND c.relname IN ('gse_spatial_ref', 'gse_coord_ref') AND l.granted"),
            "2");
  admin->commit();
  EXPECT_EQ(sql("SELECT count(*) FROM pg_locks l JOIN pg_class c ON c.oid = l.relation WHERE c.relname = "
                "'gse_spatial_ref' AND l.mode = 'AccessExclusiveLock'"),
            "0");
}

}  // namespace
