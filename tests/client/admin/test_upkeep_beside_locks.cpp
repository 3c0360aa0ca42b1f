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

}  // namespace
