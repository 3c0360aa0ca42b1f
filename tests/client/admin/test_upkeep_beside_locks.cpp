// The administrator's upkeep of the objects' id guards (made where an older build or a user's SQL
// left them missing) waits on no lock a user holds: it runs once an instance starts and at the
// administrator's next connections only while a pass left something over, takes no table another
// session holds, and leaves such a table to a later pass.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "client/admin/two_roads_fixture.h"

namespace {

using two_roads::Session;
using two_roads::TwoRoads;
using two_roads::connection_text;
using two_roads::server_log_from;
using two_roads::server_log_size;

#define USER_SQL(text) svrsys_test::pg_as(user_role(), user_password(), database, (text))

// The lines of the log text that hold every one of the words.
std::vector<std::string> lines_with(const std::string& log, const std::vector<std::string>& words) {
  std::vector<std::string> found;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    bool all = true;
    for (const std::string& w : words) all = all && line.find(w) != std::string::npos;
    if (all) found.push_back(line);
  }
  return found;
}

class AdministratorsUpkeep : public TwoRoads {
 protected:
  AdministratorsUpkeep() { more_defs = "LOCKWAIT 1\n"; }

  // The administrator's sessions of this database log every lock wait longer than 100 ms.
  void log_lock_waits(bool on) {
    const std::string role = "ALTER ROLE " + svrsys_test::env("GVB_ADMIN_USER") + " IN DATABASE " + database;
    svrsys_test::pg_super(database, on ? role + " SET log_lock_waits = on; " + role + " SET deadlock_timeout = '100ms'"
                                       : role + " RESET ALL");
  }
};

// Three of the user's layer tables whose id guards are gone (dropped by him in SQL), held by him
// with LOCK TABLE in an open transaction: the listener starts and the administrator connects on
// both roads while he holds them, with no lock wait on them in the statement log (every wait over
// 100 ms is logged), the guards still missing and a later pass wanted. Once he lets go, the
// administrator's next connection adds them (the pass before left them over). A guard he drops
// after that stays missing at the administrator's next connections on both roads, which run no
// pass, until the instance starts again.
TEST_F(AdministratorsUpkeep, AUsersHeldTablesHoldUpNoAdministratorsConnectionAndAreKeptAtALaterPass) {
  GV_CONNECTION* maker = connect(true);
  ASSERT_NE(maker, nullptr);
  struct Held {
    std::string table, guard, oid;
  };
  std::vector<Held> held;
  for (const char* name : {"KEPT_1", "KEPT_2", "KEPT_3"}) {
    GV_COLUMN_DEF names[1] = {name_column()};
    ASSERT_EQ(GV_table_create(maker, name, 1, names, nullptr), 0);
    const int32_t layer = create_layer(maker, name);
    ASSERT_GT(layer, 0);
    const std::string table = user_role() + "." + name;
    held.push_back({table, "gvb_ids_1_" + std::to_string(layer),
                    USER_SQL("SELECT CAST(to_regclass('" + table + "') AS oid)")});
  }
  auto guarded = [&](const Held& h) {
    return USER_SQL("SELECT count(*) FROM pg_constraint WHERE conrelid = " + h.oid + " AND conname = '" + h.guard + "'");
  };
  auto unguard = [&](const Held& h) { return USER_SQL("ALTER TABLE " + h.table + " DROP CONSTRAINT " + h.guard); };
  const std::string later_pass_wanted = "SELECT last_value FROM gvb.gvb_upkeep_wanted";
  for (const Held& h : held) {
    ASSERT_EQ(guarded(h), "1") << h.table;
    ASSERT_EQ(unguard(h), "");
  }
  disconnect_all();
  log_lock_waits(true);

  ASSERT_EQ(stop(), 0);
  Session holder(database, user_role(), user_password());
  ASSERT_TRUE(holder.ok());
  ASSERT_EQ(holder.run("BEGIN"), "");
  for (const Held& h : held) ASSERT_EQ(holder.run("LOCK TABLE " + h.table + " IN ACCESS EXCLUSIVE MODE"), "");
  const std::streamoff before = server_log_size();
  start();  // the instance's start, whose upkeep passes
  for (const bool direct : {true, false}) {
    SCOPED_TRACE(direct ? "direct" : "listener");
    EXPECT_NE(connect(direct, true), nullptr);
  }
  const std::string meanwhile = server_log_from(before);
  for (const Held& h : held) {
    EXPECT_EQ(guarded(h), "0") << h.table << ": taken while held";
    EXPECT_EQ(lines_with(meanwhile, {"still waiting", "relation " + h.oid + " "}), std::vector<std::string>{})
        << h.table << ": the upkeep waited on the user's lock";
  }
  EXPECT_EQ(sql(later_pass_wanted), "1") << "the held tables were not left to a later pass";
  ASSERT_EQ(holder.run("ROLLBACK"), "");
  disconnect_all();

  // A later pass: the next connection of the administrator's, the pass before having left them.
  EXPECT_NE(connect(true, true), nullptr);
  for (const Held& h : held) EXPECT_EQ(guarded(h), "1") << h.table << ": not kept at the later pass";
  EXPECT_EQ(sql(later_pass_wanted), "0");
  disconnect_all();

  // No pass at a connection once one left nothing over: until the instance starts again.
  ASSERT_EQ(unguard(held[0]), "");
  for (const bool direct : {true, false}) EXPECT_NE(connect(direct, true), nullptr);
  EXPECT_EQ(guarded(held[0]), "0") << "a pass at every connection";
  disconnect_all();
  ASSERT_EQ(stop(), 0);
  start();
  EXPECT_EQ(guarded(held[0]), "1") << "no pass at the instance's start";
  log_lock_waits(false);
}

// A user's registered table with system row ids and a layer, dropped by her in SQL: the
// administrator's next pass (one before left something over) removes what is left of its two
// objects, their id sources, and counts them no more, so that his next connection has nothing
// to do; their catalogue rows are not the upkeep's and stay. Another user's table of
// the same bare name, with its layer, guards, sources and rows, is untouched. A source that
// another session holds is left to a later pass, and one that an object of the user's depends
// on is kept, nothing dropped with it, and counts no more either. On both roads.
TEST_F(AdministratorsUpkeep, AnObjectWhoseTableIsGoneIsRemovedByOnePassAndThenForgotten) {
  const std::string other = add_other_role("upkeep_b");
  const std::string wanted = "SELECT last_value FROM gvb.gvb_upkeep_wanted";
  struct Made {
    std::string owner, table;
    int32_t registration = 0, layer = 0;
  };
  // The table (system row ids, a point layer, one row) made by the user on the road.
  auto make = [&](bool direct, const std::string& user, const std::string& name) {
    GV_CONNECTION* c = user == user_role() ? connect(direct) : connect_as(direct, user, "pw-" + user);
    Made m{user, name};
    if (c == nullptr) return m;
    std::array<GV_COLUMN_DEF, 2> columns = numbered_columns();
    EXPECT_EQ(GV_table_create(c, name.c_str(), 2, columns.data(), nullptr), 0) << connection_text(c);
    m.registration = registration_id(c, name);
    m.layer = create_layer(c, name);
    EXPECT_EQ(write_point(c, name), 0) << connection_text(c);
    return m;
  };
  auto sources = [&](const Made& m) {
    return sql("SELECT (to_regclass('gvb.gvb_rowids_" + std::to_string(m.registration) + "') IS NOT NULL)::text || ' ' || "
               "(to_regclass('gvb.gvb_fids_" + std::to_string(m.layer) + "') IS NOT NULL)::text");
  };
  // What the catalogue and the database hold of the table: its sources, its catalogue rows, and
  // where it stands, its guards and rows.
  auto held = [&](const Made& m) {
    const std::string qualified = m.owner + "." + m.table;
    const std::string rows = sql("SELECT count(*) FROM gvb.table_registry WHERE registration_id = " +
                                 std::to_string(m.registration)) + " " +
                             sql("SELECT count(*) FROM gvb.layers WHERE layer_id = " + std::to_string(m.layer));
    auto super = [&](const std::string& text) { return svrsys_test::pg_super(database, text); };
    const std::string table =
        super("SELECT to_regclass('" + qualified + "') IS NULL") == "t"
            ? "gone"
            : super("SELECT count(*) FROM pg_constraint WHERE conrelid = to_regclass('" + qualified +
                    "') AND conname LIKE 'gvb_ids_%'") + " guards, " + super("SELECT count(*) FROM " + qualified) + " rows";
    return "sources " + sources(m) + "; catalogue " + rows + "; table " + table;
  };
  for (const bool direct : {true, false}) {
    SCOPED_TRACE(direct ? "direct" : "listener");
    const std::string name = direct ? "LEFT_D" : "LEFT_L";
    const Made hers = make(direct, user_role(), name), his = make(direct, other, name);
    const Made pinned = make(direct, user_role(), name + "_PINNED"), busy = make(direct, user_role(), name + "_BUSY");
    ASSERT_GT(hers.layer, 0);
    ASSERT_GT(his.layer, 0);
    ASSERT_GT(pinned.layer, 0);
    ASSERT_GT(busy.layer, 0);
    disconnect_all();
    const std::string his_before = held(his);
    EXPECT_EQ(his_before, "sources true true; catalogue 1 1; table 2 guards, 1 rows");
    // Her tables go in SQL; one of hers keeps a column whose default draws from a gone layer's
    // source, and a session of the administrator's holds another's source in an open transaction.
    for (const Made* m : {&hers, &pinned, &busy}) ASSERT_EQ(USER_SQL("DROP TABLE " + m->owner + "." + m->table), "");
    const std::string keeper = user_role() + "." + name + "_KEEPER";
    ASSERT_EQ(USER_SQL("CREATE TABLE " + keeper + " (n bigint DEFAULT nextval('gvb.gvb_fids_" +
                       std::to_string(pinned.layer) + "'::regclass))"),
              "");
    Session holder(database, svrsys_test::env("GVB_ADMIN_USER"), password());
    ASSERT_TRUE(holder.ok());
    ASSERT_EQ(holder.run("BEGIN"), "");
    EXPECT_NE(holder.run("SELECT nextval('gvb.gvb_fids_" + std::to_string(busy.layer) + "')"), "");
    ASSERT_EQ(sql("SELECT setval('gvb.gvb_upkeep_wanted', 1)"), "1") << "a pass before left something over";

    // The first connection's pass: hers removed, the held source left over for a later pass.
    EXPECT_NE(connect(direct, true), nullptr);
    EXPECT_EQ(held(hers), "sources false false; catalogue 1 1; table gone");
    EXPECT_EQ(sources(busy), "false true") << "its held source waited for or taken";
    EXPECT_EQ(sources(pinned), "false true") << "what depends on a source went with it";
    EXPECT_EQ(USER_SQL("SELECT count(*) FROM pg_attrdef WHERE adrelid = to_regclass('" + keeper + "')"), "1");
    EXPECT_EQ(sql(wanted), "1") << "the held source was not left to a later pass";
    EXPECT_EQ(held(his), his_before);
    disconnect_all();
    ASSERT_EQ(holder.run("ROLLBACK"), "");

    // The next one takes what was held; after it there is nothing left to do.
    EXPECT_NE(connect(direct, true), nullptr);
    EXPECT_EQ(sources(busy), "false false");
    EXPECT_EQ(sources(pinned), "false true");
    EXPECT_EQ(sql(wanted), "0") << "a gone table counts as left over";
    disconnect_all();
    EXPECT_NE(connect(direct, true), nullptr);
    EXPECT_EQ(sql(wanted), "0");
    EXPECT_EQ(held(hers), "sources false false; catalogue 1 1; table gone");
    EXPECT_EQ(held(his), his_before);
    disconnect_all();
    ASSERT_EQ(USER_SQL("DROP TABLE " + keeper), "");
  }
}

}  // namespace
