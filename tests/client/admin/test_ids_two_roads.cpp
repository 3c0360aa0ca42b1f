// One source of ids for an instance: a direct connection and a client of the running listener
// create tables, layers, states, versions, rasters and bands and insert rows and features in
// turns and at the same instant, and the ids they get never collide; nothing a user can lock holds anybody's creation up; a
// registration or layer made, changed or deleted on one road is seen on the other by its next
// request; row ids of a table with system row ids start at 1 on both roads.
#include <algorithm>
#include <array>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdio>
#include <future>
#include <filesystem>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <libpq-fe.h>

#include "client/admin/two_roads_fixture.h"
#include "server/listener/listener_fixture.h"
#include <gvb81.h>
#include <tile81.h>

namespace {

using two_roads::TwoRoads;

// Each road was seeded before the other one's creations: every creation finds the ids the other
// road took and goes on after them. Two direct connections each keep a private table of their
// own; a direct connection and the listener's server, a private table and the segment.
TEST_F(TwoRoads, TwoRoadsTakeTurnsCreatingTablesLayersStatesAndVersions) {
  const struct {
    const char* name;
    bool first_direct, second_direct;
  } pairs[] = {{"direct and listener", true, false}, {"two direct connections", true, true}};
  std::set<int32_t> tables, layers, states, versions;
  for (const auto& pair : pairs) {
    GV_CONNECTION* roads[] = {connect(pair.first_direct, true), connect(pair.second_direct, true)};
    ASSERT_NE(roads[0], nullptr);
    ASSERT_NE(roads[1], nullptr);
    for (int turn = 0; turn < 10; ++turn) {
      for (int road = 0; road < 2; ++road) {
        SCOPED_TRACE(std::string(pair.name) + ", turn " + std::to_string(turn) + ", road " + std::to_string(road));
        GV_CONNECTION* c = roads[road];
        const std::string name = std::string(pair.second_direct ? "dd" : "dl") + std::to_string(road) + "_" +
                                 std::to_string(turn);
        const int32_t table = create_table(c, "T_" + name);
        ASSERT_GT(table, 0);
        EXPECT_TRUE(tables.insert(table).second) << "registration id " << table << " twice";
        const int32_t layer = create_layer(c, "T_" + name);
        ASSERT_GT(layer, 0);
        EXPECT_TRUE(layers.insert(layer).second) << "layer " << layer << " twice";
        const int32_t state = create_state(c);
        ASSERT_GT(state, 0);
        EXPECT_TRUE(states.insert(state).second) << "state " << state << " twice";
        const int32_t version = create_version(c, "V_" + name, state);
        ASSERT_GT(version, 0);
        EXPECT_TRUE(versions.insert(version).second) << "version " << version << " twice";
      }
    }
  }
}

// Both roads create and insert at the same instant: before each of its four creations and its
// rows into a table both write, each road waits at a barrier for the other. Every creation
// succeeds with an id of its own (the layers' new spatial references too), no table stays behind
// without its registration, and every row goes in with a row id of its own.
TEST_F(TwoRoads, CreationsAndInsertsAtTheSameInstantOnTwoRoadsAllSucceedWithDistinctIds) {
  constexpr int kRounds = 20;
  constexpr int kRowsPerRound = 5;
  const struct {
    const char* name;
    const char* tag;
    bool second_direct;
  } pairs[] = {{"direct and listener", "DL", false}, {"two direct connections", "DD", true}};
  const char* kinds[] = {"table", "layer", "state", "version"};
  std::set<int32_t> seen[4];
  for (const auto& pair : pairs) {
    SCOPED_TRACE(pair.name);
    GV_CONNECTION* roads[] = {connect(true, true), connect(pair.second_direct, true)};
    ASSERT_NE(roads[0], nullptr);
    ASSERT_NE(roads[1], nullptr);
    const std::string shared = std::string("ROWS_AT_ONCE_") + pair.tag;
    std::array<GV_COLUMN_DEF, 2> numbered = numbered_columns();
    ASSERT_EQ(GV_table_create(roads[0], shared.c_str(), 2, numbered.data(), nullptr), 0);
    std::vector<std::array<int32_t, 4>> made[2];
    std::vector<int> inserted[2];
    std::barrier step(2);
    auto work = [&](int road) {
      GV_CONNECTION* c = roads[road];
      for (int round = 0; round < kRounds; ++round) {
        const std::string table = std::string("SAME_") + pair.tag + std::to_string(road) + "_" + std::to_string(round);
        std::array<int32_t, 4> ids{-1, -1, -1, -1};
        step.arrive_and_wait();
        ids[0] = create_table(c, table);
        step.arrive_and_wait();
        // Each layer in a spatial reference of its own, which the layer's creation adds.
        if (ids[0] > 0) ids[1] = create_layer(c, table, -1000 - 2 * round - road);
        step.arrive_and_wait();
        ids[2] = create_state(c);
        step.arrive_and_wait();
        if (ids[2] > 0) ids[3] = create_version(c, "V" + table, ids[2]);
        step.arrive_and_wait();
        inserted[road].push_back(write_row(c, shared, kRowsPerRound));
        made[road].push_back(ids);
      }
    };
    std::thread second(work, 1);
    work(0);
    second.join();
    int failed = 0;
    for (int road = 0; road < 2; ++road)
      for (int round = 0; round < kRounds; ++round)
        for (int kind = 0; kind < 4; ++kind) {
          const int32_t id = made[road][round][kind];
          if (id <= 0) {
            ++failed;
            ADD_FAILURE() << kinds[kind] << " of road " << road << ", round " << round << ": " << id << errlog();
          } else {
            EXPECT_TRUE(seen[kind].insert(id).second) << kinds[kind] << " id " << id << " twice";
          }
        }
    EXPECT_EQ(failed, 0);
    for (int road = 0; road < 2; ++road)
      EXPECT_EQ(inserted[road], std::vector<int>(kRounds, 0)) << "the inserts of road " << road;
    const std::string rows = svrsys_test::env("GVB_ADMIN_USER") + "." + shared;
    EXPECT_EQ(sql("SELECT count(DISTINCT objectid) || ' ' || count(*) || ' ' || count(objectid) FROM " + rows),
              std::to_string(2 * kRounds * kRowsPerRound) + " " + std::to_string(2 * kRounds * kRowsPerRound) + " " +
                  std::to_string(2 * kRounds * kRowsPerRound))
        << "every row with a row id of its own";
  }
  const std::string schema = svrsys_test::env("GVB_ADMIN_USER");
  EXPECT_EQ(sql("SELECT count(*) FROM pg_tables WHERE schemaname = lower('" + schema + "') AND tablename LIKE "
                "'same\\_%' AND upper(tablename) NOT IN (SELECT table_name FROM gvb.table_registry)"),
            "0")
      << "a table without its registration";
  EXPECT_EQ(sql("SELECT count(*) FROM gvb.table_registry WHERE table_name LIKE 'SAME\\_%'"),
            std::to_string(2 * 2 * kRounds));
}

// A second plain user of the instance who holds every lock he may take: session locks on the
// key of the creation lock of earlier builds and on others, every lock he may take on the tables
// and sequences of the catalogue, the spatial extender and the system catalogue, his own table's
// rows, an open transaction that wrote into his registered table, and a user transaction of the
// system that made a state, a version and a table and wrote rows, left open.
class LockHolder {
 public:
  LockHolder(const std::string& database, const std::string& role, const std::string& password) {
    const char* keys[] = {"dbname", "user", "password", nullptr};
    const char* values[] = {database.c_str(), role.c_str(), password.c_str(), nullptr};
    pg_ = PQconnectdbParams(keys, values, 0);
    EXPECT_EQ(PQstatus(pg_), CONNECTION_OK) << PQerrorMessage(pg_);
  }
  ~LockHolder() { release(); }
  // Runs the statement; true when it succeeded (else its error is the last one).
  bool run(const std::string& text) {
    PGresult* r = PQexec(pg_, text.c_str());
    const bool ok = PQresultStatus(r) == PGRES_COMMAND_OK || PQresultStatus(r) == PGRES_TUPLES_OK;
    if (!ok) error_ = text + ": " + PQresultErrorMessage(r);
    PQclear(r);
    return ok;
  }
  const std::string& error() const { return error_; }
  // Takes the strongest lock the user may take on each relation of the schemas, and a row lock
  // where the user may take one; what was taken.
  std::vector<std::string> lock_all_of(const std::string& schemas) {
    std::vector<std::string> held;
    PGresult* r = PQexec(pg_, ("SELECT c.oid::regclass::text FROM pg_class c JOIN pg_namespace n ON n.oid = "
                               "c.relnamespace WHERE n.nspname IN (" + schemas + ") AND c.relkind IN ('r', 'v', 'S', "
                               "'m', 'p') ORDER BY 1").c_str());
    std::vector<std::string> relations;
    for (int i = 0; i < PQntuples(r); ++i) relations.emplace_back(PQgetvalue(r, i, 0));
    PQclear(r);
    const char* modes[] = {"ACCESS EXCLUSIVE", "EXCLUSIVE", "SHARE ROW EXCLUSIVE", "SHARE", "SHARE UPDATE EXCLUSIVE",
                           "ROW EXCLUSIVE", "ROW SHARE", "ACCESS SHARE"};
    for (const std::string& relation : relations) {
      for (const char* mode : modes)
        if (attempt("LOCK TABLE " + relation + " IN " + mode + " MODE NOWAIT")) {
          held.push_back(relation + " " + mode);
          break;
        }
      for (const char* rows : {"FOR UPDATE", "FOR KEY SHARE"})
        if (attempt("SELECT 1 FROM " + relation + " " + rows + " NOWAIT")) {
          held.push_back(relation + " " + rows);
          break;
        }
    }
    return held;
  }
  void release() {
    if (pg_) PQfinish(pg_);
    pg_ = nullptr;
  }

 private:
  // A statement in a savepoint of the open transaction, undone when it fails.
  bool attempt(const std::string& text) {
    run("SAVEPOINT attempt");
    if (run(text)) return run("RELEASE SAVEPOINT attempt");
    run("ROLLBACK TO SAVEPOINT attempt");
    return false;
  }
  PGconn* pg_ = nullptr;
  std::string error_;
};

// Whatever a plain user holds, every user's creations on either road are answered at once: the
// ids come from sequences, which nothing holds, and no creation waits for a lock his statements
// can take. A wait his locks still impose (on a table he may read) ends with a status in time.
TEST_F(TwoRoads, AUserHoldingEveryLockHeMayTakeHoldsUpNobodysCreations) {
  const std::string holder = add_other_role("procs_h_");
  const std::string holder_password = "pw-" + holder;

  // His own registered table with system row ids, and a table of the plain user he may read.
  GV_CONNECTION* his = connect_as(true, holder, holder_password);
  ASSERT_NE(his, nullptr);
  std::array<GV_COLUMN_DEF, 2> numbered = numbered_columns();
  ASSERT_EQ(GV_table_create(his, "OWN", 2, numbered.data(), nullptr), 0);
  ASSERT_EQ(write_row(his, "OWN", 3), 0);
  GV_CONNECTION* user_direct = connect(true);
  GV_CONNECTION* user_listener = connect(false);
  GV_CONNECTION* administrator = connect(false, true);
  ASSERT_NE(user_direct, nullptr);
  ASSERT_NE(user_listener, nullptr);
  ASSERT_NE(administrator, nullptr);
  ASSERT_EQ(GV_table_create(user_direct, "READ_BY_OTHERS", 2, numbered.data(), nullptr), 0);
  ASSERT_EQ(GV_table_grant_access(user_direct, "READ_BY_OTHERS", 2 /* select */, 0, holder.c_str()), 0);
  svrsys_test::pg_as(user_role(), user_password(), database, "GRANT USAGE ON SCHEMA " + user_role() + " TO " + holder);

  // Through the system: a user transaction that creates and writes, left open.
  ASSERT_EQ(GV_connection_start_transaction(his), 0);
  const int32_t his_state = create_state(his);
  EXPECT_GT(his_state, 0);
  EXPECT_GT(create_version(his, "HELD", his_state), 0);
  EXPECT_GT(create_table(his, "HELD_TABLE", true), 0);
  EXPECT_EQ(write_row(his, "OWN", 2), 0);

  // Through his own SQL: session locks, every lock he may take, his rows, an open transaction.
  LockHolder locks(database, holder, holder_password);
  ASSERT_TRUE(locks.run("BEGIN"));
  for (const char* key : {"1196835361, 1", "1196835361, 0", "0, 0", "0", "1", "42"})
    EXPECT_TRUE(locks.run(std::string("SELECT pg_advisory_lock(") + key + ")")) << locks.error();
  EXPECT_TRUE(locks.run("INSERT INTO " + holder + ".own (name, objectid) VALUES ('held', 999999)")) << locks.error();
  EXPECT_TRUE(locks.run("SELECT 1 FROM " + holder + ".own FOR UPDATE")) << locks.error();
  const std::vector<std::string> held =
      locks.lock_all_of("'gvb', 'db2gse', 'gvbcli', 'syscat', 'pg_catalog', '" + holder + "'");
  EXPECT_TRUE(locks.run("LOCK TABLE " + user_role() + ".read_by_others IN ACCESS SHARE MODE")) << locks.error();
  EXPECT_FALSE(held.empty());

  // Every creation of every user on both roads: made, and none seen waiting for his locks (a
  // lock not granted to a session of this database while a session of his blocks it).
  std::atomic<bool> creating{true};
  std::set<std::string> waits;
  std::jthread watcher([&] {
    const std::string admin = svrsys_test::env("GVB_ADMIN_USER"), admin_password = svrsys_test::env("GVB_ADMIN_PASSWORD");
    const char* keys[] = {"dbname", "user", "password", nullptr};
    const char* values[] = {database.c_str(), admin.c_str(), admin_password.c_str(), nullptr};
    PGconn* watch = PQconnectdbParams(keys, values, 0);
    while (creating && PQstatus(watch) == CONNECTION_OK) {
      PGresult* r = PQexec(watch, ("SELECT l.locktype || ' ' || l.mode || coalesce(' ' || l.relation::regclass::text, '') "
                                   "FROM pg_locks l JOIN pg_stat_activity a USING (pid) WHERE NOT l.granted AND "
                                   "a.datname = current_database() AND EXISTS (SELECT FROM pg_stat_activity his WHERE "
                                   "his.usename = '" + holder + "' AND his.pid = ANY (pg_blocking_pids(l.pid)))").c_str());
      for (int i = 0; PQresultStatus(r) == PGRES_TUPLES_OK && i < PQntuples(r); ++i) waits.insert(PQgetvalue(r, i, 0));
      PQclear(r);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    PQfinish(watch);
  });
  const struct {
    const char* name;
    GV_CONNECTION* c;
  } creators[] = {{"user direct", user_direct}, {"user listener", user_listener}, {"administrator", administrator}};
  auto create_everything = [&](GV_CONNECTION* c, const std::string& tag, std::vector<std::string>* failed) {
    auto checked = [&](const std::string& what, const std::function<int32_t()>& make) {
      const int32_t result = make();
      if (result <= 0) failed->push_back(what + ": " + std::to_string(result));
      return result;
    };
    const int32_t state = checked(tag + " state", [&] { return create_state(c); });
    checked(tag + " version", [&] { return state > 0 ? create_version(c, "V_" + tag, state) : -1; });
    checked(tag + " table", [&] {
      std::array<GV_COLUMN_DEF, 2> columns = numbered_columns();
      const int rc = GV_table_create(c, ("N_" + tag).c_str(), 2, columns.data(), nullptr);
      return rc == 0 ? 1 : rc;
    });
    checked(tag + " rows", [&] {
      const int rc = write_row(c, "N_" + tag, 3);
      return rc == 0 ? 1 : rc;
    });
    checked(tag + " layer", [&] {
      const int32_t table = create_table(c, "T_" + tag);
      return table > 0 ? create_layer(c, "T_" + tag) : table;
    });
    // A table made in SQL by its owner, then registered.
    const std::string made = " (name VARCHAR(20))";
    if (c == administrator) sql("CREATE TABLE gvb.r_" + tag + made);
    else svrsys_test::pg_as(user_role(), user_password(), database, "CREATE TABLE " + user_role() + ".r_" + tag + made);
    checked(tag + " registration", [&] {
      GV_REGINFO* info = nullptr;
      int rc = GV_reginfo_create(&info);
      if (rc == 0) rc = GV_reginfo_set_table_name(info, ("R_" + tag).c_str());
      if (rc == 0) rc = GV_registration_create(c, info);
      GV_reginfo_free(info);
      return rc == 0 ? 1 : rc;
    });
  };
  std::vector<std::string> failed;
  auto all = std::async(std::launch::async, [&] {
    for (const auto& creator : creators) {
      std::string tag = creator.name;
      std::replace(tag.begin(), tag.end(), ' ', '_');
      create_everything(creator.c, tag, &failed);
    }
  });
  const bool answered = all.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  if (!answered) locks.release();  // what hung is set free, so the test can end
  all.get();
  creating = false;
  watcher.join();
  EXPECT_TRUE(answered) << "a creation waits for the held locks";
  EXPECT_TRUE(failed.empty()) << ::testing::PrintToString(failed) << "\nheld: " << ::testing::PrintToString(held);
  EXPECT_TRUE(waits.empty()) << "creations waited for: " << ::testing::PrintToString(waits)
                             << "\nheld: " << ::testing::PrintToString(held);

  // The one wait his locks still impose, on a table of the user's he may read: a status while he
  // still holds them (the wait's bound is 2 s; the safety net is far wider).
  auto bounded = std::async(std::launch::async, [&] { return create_layer(user_direct, "READ_BY_OTHERS"); });
  const bool ended = bounded.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  if (!ended) locks.release();
  EXPECT_TRUE(ended) << "the wait for his lock ends with a status while he holds it";
  EXPECT_LT(bounded.get(), 0);
  locks.release();
  EXPECT_GT(create_layer(user_direct, "READ_BY_OTHERS"), 0) << "made once the locks are gone";
  EXPECT_EQ(GV_connection_rollback_transaction(his), 0);
}

// Each road was connected (and seeded) before the other registered its table: the name is found
// at once, by the registration look-up and by a stream that writes a row into the table.
TEST_F(TwoRoads, ATableRegisteredOnOneRoadIsFoundByNameOnTheOtherAtOnce) {
  GV_CONNECTION* direct = connect(true, true);
  GV_CONNECTION* listener = connect(false, true);
  ASSERT_NE(direct, nullptr);
  ASSERT_NE(listener, nullptr);
  const struct {
    const char* name;
    GV_CONNECTION* maker;
    GV_CONNECTION* finder;
  } cases[] = {{"MADE_DIRECT", direct, listener}, {"MADE_LISTENER", listener, direct}};
  for (const auto& one : cases) {
    SCOPED_TRACE(one.name);
    GV_COLUMN_DEF columns[1] = {name_column()};
    ASSERT_EQ(GV_table_create(one.maker, one.name, 1, columns, nullptr), 0);
    GV_REGINFO* made = nullptr;
    GV_REGINFO* found = nullptr;
    ASSERT_EQ(GV_reginfo_create(&made), 0);
    ASSERT_EQ(GV_reginfo_create(&found), 0);
    ASSERT_EQ(GV_registration_get_info(one.maker, one.name, made), 0);
    EXPECT_EQ(GV_registration_get_info(one.finder, one.name, found), 0);
    int32_t made_id = 0, found_id = -1;
    GV_reginfo_get_id(made, &made_id);
    GV_reginfo_get_id(found, &found_id);
    EXPECT_EQ(found_id, made_id);
    GV_reginfo_free(made);
    GV_reginfo_free(found);
    GV_STREAM* s = nullptr;
    ASSERT_EQ(GV_stream_create(one.finder, &s), 0);
    const char* written[] = {"NAME"};
    EXPECT_EQ(GV_stream_insert_table(s, one.name, 1, written), 0);
    EXPECT_EQ(GV_stream_set_string(s, 1, "found"), 0);
    EXPECT_EQ(GV_stream_execute(s), 0);
    EXPECT_EQ(GV_stream_free(s), 0);
  }
}

// A client that used a table before its registration changed on the other road sees the change
// at its next request, whichever road made it: row ids given to a table made without them (the
// rows numbered from 1 on, every id good for a log file), a layer added (rows with shapes go in),
// the registration deleted (gone).
TEST_F(TwoRoads, ARegistrationChangedOnOneRoadIsSeenOnTheOtherAtTheNextRequest) {
  const struct {
    const char* name;
    bool changer_direct;
  } roads[] = {{"DL", true}, {"LD", false}, {"DD", true}};
  const std::string schema = svrsys_test::env("GVB_ADMIN_USER");
  for (const auto& one : roads) {
    SCOPED_TRACE(one.name);
    GV_CONNECTION* changer = connect(one.changer_direct, true);
    GV_CONNECTION* user = connect(std::string(one.name) == "DD" ? true : !one.changer_direct, true);
    ASSERT_NE(changer, nullptr);
    ASSERT_NE(user, nullptr);
    const std::string tag = one.name;
    GV_COLUMN_DEF names[1] = {name_column()};
    for (const char* table : {"LATER_IDS_", "LATER_LAYER_", "LATER_GONE_"})
      ASSERT_EQ(GV_table_create(changer, (table + tag).c_str(), 1, names, nullptr), 0);
    GV_REGINFO* info = nullptr;
    ASSERT_EQ(GV_reginfo_create(&info), 0);
    for (const char* table : {"LATER_IDS_", "LATER_LAYER_"}) ASSERT_EQ(write_row(user, table + tag, 2), 0) << table;
    ASSERT_EQ(GV_registration_get_info(user, ("LATER_GONE_" + tag).c_str(), info), 0);

    // Row ids given to the table: the rows it holds numbered 1 and 2, the next two 3 and 4.
    int rc = GV_registration_get_info(changer, ("LATER_IDS_" + tag).c_str(), info);
    if (rc == 0) rc = GV_reginfo_set_rowid_column(info, "OBJECTID", 1);
    if (rc == 0) rc = GV_registration_alter(changer, info);
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(write_row(user, "LATER_IDS_" + tag, 2), 0);
    const std::vector<int32_t> ids = column_values(schema + ".LATER_IDS_" + tag, "objectid");
    EXPECT_EQ(ids, (std::vector<int32_t>{1, 2, 3, 4}));
    EXPECT_EQ(into_log_file(user, "LATER_IDS_LOG_" + tag, "LATER_IDS_" + tag, ids), 4);

    // A layer added.
    ASSERT_GT(create_layer(changer, "LATER_LAYER_" + tag), 0);
    EXPECT_EQ(write_point(user, "LATER_LAYER_" + tag), 0);
    EXPECT_EQ(sql("SELECT count(shape) FROM " + schema + ".LATER_LAYER_" + tag), "1");

    // The registration deleted: gone for the other road too.
    ASSERT_EQ(GV_registration_delete(changer, ("LATER_GONE_" + tag).c_str()), 0);
    EXPECT_EQ(GV_registration_get_info(user, ("LATER_GONE_" + tag).c_str(), info), -220);
    GV_reginfo_free(info);
    disconnect_all();
  }
}

// Row ids as a caller meets them on a connection made after the table (so seeded from the
// catalogue), on the same road or the other: a table made with system row ids numbers its first
// row 1; a table made without row ids (its catalogue row holds no minimum id), already holding
// rows, that this connection then gives system row ids numbers those rows 1, 2, 3 and the next
// one 4. Every id goes into a log file.
TEST_F(TwoRoads, TheFirstRowOfATableMadeOnEitherRoadHasId1) {
  const struct {
    const char* name;
    bool made_direct, written_direct;
  } roads[] = {{"DD", true, true}, {"DL", true, false}, {"LL", false, false}, {"LD", false, true}};
  const std::string schema = svrsys_test::env("GVB_ADMIN_USER");
  int made = 0;
  for (const bool ids_later : {false, true})
    for (const auto& one : roads) {
      const std::string table = std::string(ids_later ? "RENUMBERED_" : "NUMBERED_") + one.name;
      SCOPED_TRACE(table);
      std::array<GV_COLUMN_DEF, 2> columns = numbered_columns();
      GV_CONNECTION* maker = connect(one.made_direct, true);
      ASSERT_NE(maker, nullptr);
      ASSERT_EQ(GV_table_create(maker, table.c_str(), ids_later ? 1 : 2, columns.data(), nullptr), 0);
      std::vector<int32_t> expected = {1};
      GV_CONNECTION* writer = nullptr;
      if (!ids_later) {
        writer = connect(one.written_direct, true);
        ASSERT_NE(writer, nullptr);
        ASSERT_EQ(write_row(writer, table), 0);
      } else {
        for (int row = 0; row < 3; ++row) ASSERT_EQ(write_row(maker, table), 0) << "row " << row;
        writer = connect(one.written_direct, true);
        ASSERT_NE(writer, nullptr);
        GV_REGINFO* info = nullptr;
        ASSERT_EQ(GV_reginfo_create(&info), 0);
        int rc = GV_registration_get_info(writer, table.c_str(), info);
        if (rc == 0) rc = GV_reginfo_set_rowid_column(info, "OBJECTID", 1);
        if (rc == 0) rc = GV_registration_alter(writer, info);
        GV_reginfo_free(info);
        ASSERT_EQ(rc, 0);
        ASSERT_EQ(write_row(writer, table), 0);
        expected = {1, 2, 3, 4};
      }
      const std::vector<int32_t> ids = column_values(schema + "." + table, "objectid");
      EXPECT_EQ(ids, expected);
      // A row with id 0 would be refused here (-22).
      EXPECT_EQ(into_log_file(writer, "FIRST_IDS_" + std::to_string(++made), table, ids), static_cast<int>(ids.size()));
      disconnect_all();
    }
}

TEST_F(TwoRoads, RowIdsOfANewTableStartAtTheSamePlaceOnBothRoads) {
  GV_CONNECTION* direct = connect(true);
  GV_CONNECTION* listener = connect(false);
  ASSERT_NE(direct, nullptr);
  ASSERT_NE(listener, nullptr);
  int32_t first[2] = {-1, -1};
  const char* names[] = {"ROWS_D", "ROWS_L"};
  GV_CONNECTION* roads[] = {direct, listener};
  for (int road = 0; road < 2; ++road) {
    ASSERT_GT(create_table(roads[road], names[road], true), 0);
    int32_t count = 0;
    ASSERT_EQ(GV_table_get_ids(roads[road], names[road], 5, &first[road], &count), 0);
    EXPECT_EQ(count, 5);
  }
  EXPECT_EQ(first[0], 1) << "direct";
  EXPECT_EQ(first[1], 1) << "listener";
}

// Both roads insert features into one layer and create rasters and bands in one raster column at
// the same instant, each connection having drawn ids of both before: every feature, raster and
// band gets an id of its own.
TEST_F(TwoRoads, FeaturesRastersAndBandsMadeAtTheSameInstantOnTwoRoadsGetDistinctIds) {
  constexpr int kRounds = 20;
  constexpr int kPointsPerRound = 5;
  sql("INSERT INTO gvb.dbtune VALUES ('DEFAULTS', 'RAS_STORAGE', '')");
  const std::string schema = svrsys_test::env("GVB_ADMIN_USER");
  const struct {
    const char* tag;
    bool second_direct;
  } pairs[] = {{"DL", false}, {"DD", true}};
  for (const auto& pair : pairs) {
    SCOPED_TRACE(pair.tag);
    GV_CONNECTION* roads[] = {connect(true, true), connect(pair.second_direct, true)};
    ASSERT_NE(roads[0], nullptr);
    ASSERT_NE(roads[1], nullptr);
    const std::string features = std::string("FEATURES_") + pair.tag;
    const std::string pictures = std::string("PICTURES_") + pair.tag;
    GV_COLUMN_DEF names[1] = {name_column()};
    ASSERT_EQ(GV_table_create(roads[0], features.c_str(), 1, names, nullptr), 0);
    ASSERT_GT(create_layer(roads[0], features), 0);
    ASSERT_EQ(GV_table_create(roads[0], pictures.c_str(), 1, names, nullptr), 0);
    const int32_t column = create_raster_column(roads[0], pictures);
    ASSERT_GT(column, 0);
    std::vector<int32_t> made[2][2];  // rasters and bands of each road
    for (int road = 0; road < 2; ++road) {
      ASSERT_EQ(write_point(roads[road], features), 0) << "road " << road;
      made[road][0].push_back(create_raster(roads[road], column));
      made[road][1].push_back(create_band(roads[road], column, 1000 * road + 1));
    }
    std::vector<int> inserted[2];
    std::barrier step(2);
    auto work = [&](int road) {
      GV_CONNECTION* c = roads[road];
      for (int round = 0; round < kRounds; ++round) {
        step.arrive_and_wait();
        inserted[road].push_back(write_point(c, features, kPointsPerRound));
        step.arrive_and_wait();
        made[road][0].push_back(create_raster(c, column));
        step.arrive_and_wait();
        made[road][1].push_back(create_band(c, column, 1000 * road + round + 2));
      }
    };
    std::thread second(work, 1);
    work(0);
    second.join();
    for (int road = 0; road < 2; ++road)
      EXPECT_EQ(inserted[road], std::vector<int>(kRounds, 0)) << "the inserts of road " << road;
    const int points = 2 * (kRounds * kPointsPerRound + 1);
    EXPECT_EQ(sql("SELECT count(DISTINCT gv_row_id) || ' ' || count(gv_row_id) FROM " + schema + "." + features),
              std::to_string(points) + " " + std::to_string(points))
        << "every feature with an id of its own";
    const char* kinds[] = {"raster", "band"};
    for (int kind = 0; kind < 2; ++kind) {
      std::set<int32_t> seen;
      for (int road = 0; road < 2; ++road)
        for (const int32_t id : made[road][kind]) {
          EXPECT_GT(id, 0) << kinds[kind] << " of road " << road << errlog();
          if (id > 0) {
            EXPECT_TRUE(seen.insert(id).second) << kinds[kind] << " id " << id << " twice";
          }
        }
    }
    disconnect_all();
  }
}

// A libpq connection of the role to the database (its status tells whether it is made).
PGconn* pg_connect(const std::string& database, const std::string& role, const std::string& password) {
  const char* keys[] = {"dbname", "user", "password", nullptr};
  const char* values[] = {database.c_str(), role.c_str(), password.c_str(), nullptr};
  return PQconnectdbParams(keys, values, 0);
}

// The SQLSTATE of the statement run as the role: "" when it succeeds.
std::string sqlstate_as(const std::string& database, const std::string& role, const std::string& password,
                        const std::string& text) {
  PGconn* pg = pg_connect(database, role, password);
  std::string state = "no connection";
  if (PQstatus(pg) == CONNECTION_OK) {
    PGresult* r = PQexec(pg, text.c_str());
    const bool ok = PQresultStatus(r) == PGRES_COMMAND_OK || PQresultStatus(r) == PGRES_TUPLES_OK;
    const char* field = PQresultErrorField(r, PG_DIAG_SQLSTATE);
    state = ok ? "" : field ? field : "?";
    PQclear(r);
  }
  PQfinish(pg);
  return state;
}

// A field of the first row the statement run as the role gives: its text, or "failed: <SQLSTATE>".
std::string field_as(const std::string& database, const std::string& role, const std::string& password,
                     const std::string& text, const char* field) {
  PGconn* pg = pg_connect(database, role, password);
  std::string value = "no connection";
  if (PQstatus(pg) == CONNECTION_OK) {
    PGresult* r = PQexec(pg, text.c_str());
    const char* state = PQresultErrorField(r, PG_DIAG_SQLSTATE);
    const int column = PQfnumber(r, field);
    if (PQresultStatus(r) != PGRES_TUPLES_OK) value = std::string("failed: ") + (state ? state : "?");
    else value = PQntuples(r) > 0 && column >= 0 ? PQgetvalue(r, 0, column) : "no row";
    PQclear(r);
  }
  PQfinish(pg);
  return value;
}

// Every text with ID replaced by the id.
std::string with_id(std::string text, const std::string& id) {
  for (size_t at; (at = text.find("ID")) != std::string::npos;) text.replace(at, 2, id);
  return text;
}

// No login draws an id except through the system's routines, for what it makes or may write:
// the instance's sequences and the sequences of a user's objects refuse every login's draw and
// setting, the owner's included; the routine of the counters is the catalogue procedures'; an
// object's ids are drawn only by those its table lets insert, at most 1024 a draw: another user
// who may read the user's layer, raster column and numbered table but not insert is refused every
// draw (42501) and cannot burn them; granted INSERT through the system (the layer's grant on the
// listener, the raster table's on a direct connection) he inserts points on both roads and every
// row gets an id of its own; revoked, he draws no more.
TEST_F(TwoRoads, NoLoginDrawsAnIdExceptThroughTheRoutinesOfWhatItMakesOrMayWrite) {
  sql("INSERT INTO gvb.dbtune VALUES ('DEFAULTS', 'RAS_STORAGE', '')");
  const std::string other = add_other_role("procs_i_");
  const std::string other_password = "pw-" + other;

  GV_CONNECTION* owner_direct = connect(true);
  GV_CONNECTION* owner_listener = connect(false);
  ASSERT_NE(owner_direct, nullptr);
  ASSERT_NE(owner_listener, nullptr);
  GV_COLUMN_DEF names[1] = {name_column()};
  ASSERT_EQ(GV_table_create(owner_direct, "GUARDED", 1, names, nullptr), 0);
  const int32_t layer = create_layer(owner_direct, "GUARDED");
  ASSERT_GT(layer, 0);
  ASSERT_EQ(write_point(owner_direct, "GUARDED"), 0);
  ASSERT_EQ(GV_table_create(owner_direct, "GUARDED_PICTURES", 1, names, nullptr), 0);
  const int32_t column = create_raster_column(owner_direct, "GUARDED_PICTURES");
  ASSERT_GT(column, 0);
  ASSERT_GT(create_raster(owner_listener, column), 0);
  ASSERT_GT(create_band(owner_listener, column, 1), 0);
  std::array<GV_COLUMN_DEF, 2> numbered = numbered_columns();
  ASSERT_EQ(GV_table_create(owner_listener, "GUARDED_ROWS", 2, numbered.data(), nullptr), 0);
  ASSERT_EQ(write_row(owner_listener, "GUARDED_ROWS"), 0);
  const int32_t registration = registration_id(owner_listener, "GUARDED_ROWS");
  ASSERT_GT(registration, 0);
  for (const char* table : {"GUARDED", "GUARDED_PICTURES", "GUARDED_ROWS"})
    ASSERT_EQ(GV_table_grant_access(owner_direct, table, 2 /* select */, 0, other.c_str()), 0) << table;
  svrsys_test::pg_as(user_role(), user_password(), database, "GRANT USAGE ON SCHEMA " + user_role() + " TO " + other);

  // The sequences themselves: no draw, no setting, whoever asks.
  std::vector<std::string> sequences = {"gvb.gvb_state_ids",      "gvb.gvb_version_ids",   "gvb.gvb_locator_ids",
                                        "gvb.gvb_metadata_ids",   "gvb.gvb_layer_ids",     "gvb.gvb_rastercolumn_ids",
                                        "gvb.gvb_registration_ids"};
  for (const std::string& object : {"gvb.gvb_rowids_" + std::to_string(registration), "gvb.gvb_fids_" + std::to_string(layer),
                                    "gvb.gvb_rasterids_" + std::to_string(column), "gvb.gvb_bandids_" + std::to_string(column)})
    sequences.push_back(object);
  const std::pair<std::string, std::string> logins[] = {{user_role(), user_password()}, {other, other_password}};
  for (const auto& [role, role_password] : logins)
    for (const std::string& sequence : sequences)
      for (const std::string& text : {"SELECT nextval('" + sequence + "')", "SELECT setval('" + sequence + "', 1)"})
        EXPECT_EQ(sqlstate_as(database, role, role_password, text), "42501") << role << ": " << text;
  EXPECT_EQ(sqlstate_as(database, user_role(), user_password(), "SELECT gvb.gvb_next_id(0)"), "42501")
      << "the counters are drawn by the procedures that make the rows";
  EXPECT_EQ(sqlstate_as(database, user_role(), user_password(),
                        "SELECT gvbcli.draw_ids(1, " + std::to_string(layer) + ", 1025)"),
            "22023")
      << "a draw's batch is bounded";

  // Through the routine: only who may insert into the object's table.
  const std::string draws[] = {"SELECT gvbcli.draw_ids(1, " + std::to_string(layer) + ", 16)",
                               "SELECT gvbcli.draw_ids(2, " + std::to_string(column) + ", 1)",
                               "SELECT gvbcli.draw_ids(3, " + std::to_string(column) + ", 1)",
                               "SELECT gvbcli.draw_ids(0, " + std::to_string(registration) + ", 4)"};
  auto draws_of_other = [&] {
    std::vector<std::string> states;
    for (const std::string& text : draws) states.push_back(sqlstate_as(database, other, other_password, text));
    return states;
  };
  const std::vector<std::string> refused(4, "42501");
  EXPECT_EQ(draws_of_other(), refused) << "drawn without INSERT on the tables";
  const std::string guarded = user_role() + ".GUARDED";
  GV_CONNECTION* other_roads[] = {connect_as(true, other, other_password), connect_as(false, other, other_password)};
  ASSERT_NE(other_roads[0], nullptr);
  ASSERT_NE(other_roads[1], nullptr);
  for (GV_CONNECTION* c : other_roads) EXPECT_NE(write_point(c, guarded), 0) << "inserted without INSERT";

  // Granted through the system: he draws, and his points get ids of their own.
  ASSERT_EQ(GV_layer_grant_access(owner_listener, "GUARDED", "SHAPE", 8 /* insert */, 0, other.c_str()), 0);
  ASSERT_EQ(GV_table_grant_access(owner_direct, "GUARDED_PICTURES", 8 /* insert */, 0, other.c_str()), 0);
  EXPECT_EQ(draws_of_other(), (std::vector<std::string>{"", "", "", "42501"})) << "refused with INSERT on the tables";
  for (int road = 0; road < 2; ++road) EXPECT_EQ(write_point(other_roads[road], guarded, 3), 0) << "road " << road;
  EXPECT_EQ(svrsys_test::pg_as(user_role(), user_password(), database,
                               "SELECT count(DISTINCT gv_row_id) || ' ' || count(gv_row_id) FROM " + guarded),
            "7 7")
      << "every point with an id of its own";
  // He may not move the owner's ids: his restart is refused, the owner's writes go on; nor may
  // anybody push a counter past what the catalogue holds (no locator is stored here).
  EXPECT_EQ(sqlstate_as(database, other, other_password, "SELECT gvb.gvb_restart_ids(1, " + std::to_string(layer) + ")"),
            "42501");
  EXPECT_EQ(write_point(owner_direct, "GUARDED"), 0) << "the owner's ids after another's restart";
  const std::string locators = "SELECT last_value FROM gvb.gvb_locator_ids";
  const std::string locators_before = sql(locators);
  EXPECT_EQ(svrsys_test::pg_as(other, other_password, database, "SELECT gvb.gvb_raise_ids(2)"), "0");
  EXPECT_EQ(sql(locators), locators_before) << "a counter pushed past an empty catalogue";

  // Revoked through the system: refused again.
  ASSERT_EQ(GV_layer_revoke_access(owner_direct, "GUARDED", "SHAPE", 8, other.c_str()), 0);
  ASSERT_EQ(GV_table_revoke_access(owner_listener, "GUARDED_PICTURES", 8, other.c_str()), 0);
  EXPECT_EQ(draws_of_other(), refused) << "drawn after INSERT was revoked";
}

// A catalogue procedure gives a new version, locator, metadata record or state its counter's
// next id, drawn in the call that makes the row: a plain login calling it with an id of his
// choosing ahead of what the counter handed out is refused (-20025) and stores nothing, with 0 it
// gets an id the counter handed out. The administrator may store ids of its own far ahead; they
// never stop anybody: the creations of a plain user on both roads go on answering 0.
TEST_F(TwoRoads, ACatalogueProcedureGivesANewRowItsCountersIdAndRefusesAnIdAheadOfIt) {
  const std::string identity = sql("SELECT upper('" + user_role() + "')");
  const std::string admin_identity = sql("SELECT upper(CURRENT_USER)");
  const struct {
    const char* kind;
    std::string call;     // ID: the id asked for
    std::string stored;   // rows with the id ID
    std::string counter;  // the counter's sequence
  } cases[] = {
      {"version", "CALL gvb.gvb_insert_version('V_ID', 0, ID, 0, NULL, NULL, NULL, NULL, 2, NULL, NULL, NULL)",
       "SELECT count(*) FROM gvb.versions WHERE version_id = ID", "gvb.gvb_version_ids"},
      {"locator", "CALL gvb.gvb_insert_locator(ID, 'L_ID', 'CATEGORY', 1, 'd', 'OWNER', NULL, NULL)",
       "SELECT count(*) FROM gvb.locators WHERE locator_id = ID", "gvb.gvb_locator_ids"},
      {"metadata", "CALL gvb.gvb_insert_metadata(ID, 'M_ID', 'OWNER', 1, NULL, NULL, NULL, NULL, NULL, NULL)",
       "SELECT count(*) FROM gvb.metadata WHERE record_id = ID", "gvb.gvb_metadata_ids"},
      {"state", "CALL gvb.gvb_insert_state(ID, 0, 1, NULL, NULL, NULL)",
       "SELECT count(*) FROM gvb.states WHERE state_id = ID", "gvb.gvb_state_ids"},
  };
  auto call_as = [&](const std::string& role, const std::string& role_password, const std::string& owner,
                     const std::string& text) {
    std::string call = text;
    if (const size_t at = call.find("OWNER"); at != std::string::npos) call.replace(at, 5, owner);
    return field_as(database, role, role_password, call, "msgcode");
  };
  const std::string far = "2147483647";
  for (const auto& one : cases) {
    SCOPED_TRACE(one.kind);
    EXPECT_EQ(call_as(user_role(), user_password(), identity, with_id(one.call, far)), "-20025") << "an id ahead";
    EXPECT_EQ(sql(with_id(one.stored, far)), "0") << "stored nothing";
    EXPECT_EQ(call_as(user_role(), user_password(), identity, with_id(one.call, "0")), "0") << "the counter's id";
    const std::string handed_out = "(SELECT last_value FROM " + one.counter + ")";
    EXPECT_EQ(sql(with_id(one.stored, handed_out)), "1") << "the row of the counter's last id";
    // The administrator's own id, far ahead.
    EXPECT_EQ(call_as("gvb", password(), admin_identity, with_id(one.call, far)), "0") << "the administrator's";
    EXPECT_EQ(sql(with_id(one.stored, far)), "1");
  }

  // Nobody's creations stop: each kind made through the system by a plain user on both roads.
  for (const bool direct : {true, false}) {
    SCOPED_TRACE(direct ? "direct" : "listener");
    GV_CONNECTION* c = connect(direct);
    ASSERT_NE(c, nullptr);
    const std::string tag = direct ? "D" : "L";
    const int32_t state = create_state(c);
    EXPECT_GT(state, 0);
    if (state > 0) {
      EXPECT_GT(create_version(c, "AFTER_FAR_" + tag, state), 0);
    }
    EXPECT_EQ(create_locator(c, "AFTER_FAR_" + tag), 0);
    const std::string table = "AFTER_FAR_" + tag;
    ASSERT_GT(create_table(c, table), 0);
    GV_METADATAINFO* m = nullptr;
    ASSERT_EQ(GV_metadatainfo_create(&m), 0);
    ASSERT_EQ(GV_metadatainfo_set_object_name(m, table.c_str()), 0);
    ASSERT_EQ(GV_metadatainfo_set_object_type(m, 1), 0);
    ASSERT_EQ(GV_metadatainfo_set_classname(m, "SOURCE"), 0);
    ASSERT_EQ(GV_metadatainfo_set_property(m, "SURVEY"), 0);
    ASSERT_EQ(GV_metadatainfo_set_value(m, "1998"), 0);
    EXPECT_EQ(GV_table_metadata_add(c, table.c_str(), 1, &m), 0);
    GV_metadatainfo_free(m);
  }
  EXPECT_EQ(sql("SELECT count(*) FROM gvb.locators WHERE name LIKE 'AFTER_FAR_%' AND locator_id < 2147483647"), "2");
  EXPECT_EQ(sql("SELECT count(*) FROM gvb.metadata WHERE object_name LIKE 'AFTER_FAR_%' AND record_id < 2147483647"),
            "4")
      << "each locator's property and each table's record";
}

// Connections that each write one row into a table and end, fifty of them on both roads, five at
// a time: every row has an id of its own, and all together they used a few hundred ids at most
// (a connection draws a handful, and gives back what it did not use while nobody drew after it).
TEST_F(TwoRoads, FiftyOneRowConnectionsIntoOneTableUseAFewHundredRowIds) {
  constexpr int kConnections = 50;
  constexpr int kAtOnce = 5;
  GV_CONNECTION* maker = connect(true);
  ASSERT_NE(maker, nullptr);
  std::array<GV_COLUMN_DEF, 2> numbered = numbered_columns();
  ASSERT_EQ(GV_table_create(maker, "ONE_ROW_EACH", 2, numbered.data(), nullptr), 0);
  disconnect_all();
  std::vector<int> answers(kConnections, -1);
  for (int wave = 0; wave < kConnections / kAtOnce; ++wave) {
    std::vector<std::thread> writers;
    for (int i = 0; i < kAtOnce; ++i) {
      const int n = wave * kAtOnce + i;
      writers.emplace_back([&, n] {
        GV_ERROR error{};
        GV_CONNECTION* c = nullptr;
        const bool direct = n % 2 == 0;
        const std::string listener = "port:" + std::to_string(port);
        const std::string road = direct ? "gvb:db2:" + database : listener;
        answers[static_cast<size_t>(n)] =
            GV_connection_create(direct ? nullptr : "127.0.0.1", road.c_str(), direct ? nullptr : database.c_str(),
                                 user_role().c_str(), user_password().c_str(), &error, &c);
        if (c != nullptr) {
          answers[static_cast<size_t>(n)] = write_row(c, "ONE_ROW_EACH");
          GV_connection_free(c);
        }
      });
    }
    for (std::thread& t : writers) t.join();
  }
  EXPECT_EQ(answers, std::vector<int>(kConnections, 0));
  const std::string rows = user_role() + ".ONE_ROW_EACH";
  EXPECT_EQ(svrsys_test::pg_as(user_role(), user_password(), database,
                               "SELECT count(DISTINCT objectid) || ' ' || count(*) FROM " + rows),
            std::to_string(kConnections) + " " + std::to_string(kConnections));
  const int highest = std::stoi(svrsys_test::pg_as(user_role(), user_password(), database,
                                                   "SELECT max(objectid) FROM " + rows));
  EXPECT_LE(highest, 4 * kConnections) << "row ids used by one-row connections";
}

// A minimum id below 1 is no first id: the layer's creation and alteration and the
// registration's creation and alteration refuse -5 with -66 on both roads, and what is stored
// stays as it was.
TEST_F(TwoRoads, AMinimumIdBelowOneIsRefusedOnBothRoads) {
  for (const bool direct : {true, false}) {
    const std::string tag = direct ? "D" : "L";
    SCOPED_TRACE(tag);
    GV_CONNECTION* c = connect(direct);
    ASSERT_NE(c, nullptr);
    GV_COLUMN_DEF names[1] = {name_column()};
    const std::string layered = "MINIMUM_LAYER_" + tag, registered = "MINIMUM_TABLE_" + tag;
    ASSERT_EQ(GV_table_create(c, layered.c_str(), 1, names, nullptr), 0);
    ASSERT_EQ(GV_table_create(c, registered.c_str(), 1, names, nullptr), 0);
    ASSERT_EQ(GV_registration_delete(c, registered.c_str()), 0);

    GV_COORDREF* reference = nullptr;
    ASSERT_EQ(GV_coordref_create(&reference), 0);
    ASSERT_EQ(GV_coordref_set_xy(reference, -100, -100, 1000), 0);
    GV_LAYERINFO* layer = nullptr;
    ASSERT_EQ(GV_layerinfo_create(reference, &layer), 0);
    const GV_ENVELOPE extent = {0, 0, 10, 10};
    ASSERT_EQ(GV_layerinfo_set_spatial_column(layer, layered.c_str(), "SHAPE"), 0);
    ASSERT_EQ(GV_layerinfo_set_shape_types(layer, 0x1 | 0x2), 0);
    ASSERT_EQ(GV_layerinfo_set_grid_sizes(layer, 1, 0, 0), 0);
    ASSERT_EQ(GV_layerinfo_set_envelope(layer, &extent), 0);
    ASSERT_EQ(GV_layerinfo_set_minimum_id(layer, -5), 0) << "the client keeps any id but 0";
    EXPECT_EQ(GV_layer_create(c, layer, 0, 0), -66) << "creation";
    EXPECT_EQ(GV_layerinfo_set_minimum_id(layer, 1), 0);
    ASSERT_EQ(GV_layer_create(c, layer, 0, 0), 0);
    ASSERT_EQ(GV_layer_get_info(c, layered.c_str(), "SHAPE", layer), 0);
    ASSERT_EQ(GV_layerinfo_set_minimum_id(layer, -5), 0);
    EXPECT_EQ(GV_layer_alter(c, layer), -66) << "alteration";
    ASSERT_EQ(GV_layer_get_info(c, layered.c_str(), "SHAPE", layer), 0);
    int32_t minimum = 0;
    EXPECT_EQ(GV_layerinfo_get_minimum_id(layer, &minimum), 0);
    EXPECT_EQ(minimum, 1) << "the stored minimum id";
    EXPECT_EQ(write_point(c, layered), 0);
    GV_layerinfo_free(layer);
    GV_coordref_free(reference);

    GV_REGINFO* info = nullptr;
    ASSERT_EQ(GV_reginfo_create(&info), 0);
    ASSERT_EQ(GV_reginfo_set_table_name(info, registered.c_str()), 0);
    ASSERT_EQ(GV_reginfo_set_rowid_column(info, "OBJECTID", 1), 0);
    ASSERT_EQ(GV_reginfo_set_minimum_id(info, -5), 0);
    EXPECT_EQ(GV_registration_create(c, info), -66) << "registration";
    ASSERT_EQ(GV_reginfo_set_minimum_id(info, 1), 0);
    ASSERT_EQ(GV_registration_create(c, info), 0);
    ASSERT_EQ(GV_registration_get_info(c, registered.c_str(), info), 0);
    ASSERT_EQ(GV_reginfo_set_minimum_id(info, -5), 0);
    EXPECT_EQ(GV_registration_alter(c, info), -66) << "registration's alteration";
    GV_reginfo_free(info);
    EXPECT_EQ(write_row(c, registered), 0);
    EXPECT_EQ(svrsys_test::pg_as(user_role(), user_password(), database,
                                 "SELECT min(objectid) FROM " + user_role() + "." + registered),
              "1");
    disconnect_all();
  }
}

// A truncation on one road beside inserts on the other, twenty rounds, the truncation committed
// and rolled back by turns: every insert succeeds or is refused whole, every stored row is whole
// (its shape and feature id there) and every feature id is the row's own.
TEST_F(TwoRoads, ATruncationOnOneRoadBesideInsertsOnTheOtherLeavesWholeRowsWithIdsOfTheirOwn) {
  constexpr int kRounds = 20;
  constexpr int kPoints = 10;
  const struct {
    const char* tag;
    bool truncater_direct;
  } pairs[] = {{"LD", false}, {"DL", true}};
  for (const auto& pair : pairs) {
    SCOPED_TRACE(pair.tag);
    GV_CONNECTION* truncater = connect(pair.truncater_direct);
    GV_CONNECTION* inserter = connect(!pair.truncater_direct);
    ASSERT_NE(truncater, nullptr);
    ASSERT_NE(inserter, nullptr);
    const std::string table = std::string("TRUNCATED_") + pair.tag;
    GV_COLUMN_DEF names[1] = {name_column()};
    ASSERT_EQ(GV_table_create(truncater, table.c_str(), 1, names, nullptr), 0);
    ASSERT_GT(create_layer(truncater, table), 0);
    const std::string rows = user_role() + "." + table;
    for (int round = 0; round < kRounds; ++round) {
      SCOPED_TRACE("round " + std::to_string(round));
      const bool rolled_back = round % 2 == 1;
      std::barrier step(2);
      int truncated = -1, inserted = -1;
      std::thread truncation([&] {
        step.arrive_and_wait();
        if (rolled_back) {
          truncated = GV_connection_start_transaction(truncater);
          if (truncated == 0) truncated = GV_table_truncate(truncater, table.c_str());
          const int ended = GV_connection_rollback_transaction(truncater);
          if (truncated == 0) truncated = ended;
        } else {
          truncated = GV_table_truncate(truncater, table.c_str());
        }
      });
      step.arrive_and_wait();
      inserted = write_point(inserter, table, kPoints);
      truncation.join();
      // Rows whose ids were drawn before a truncation that committed while they waited for the
      // table are refused whole (-51, nothing of them stored); where the two met in a deadlock,
      // the database's check refused one of them (-51), the other went through.
      EXPECT_TRUE(inserted == 0 || inserted == -51) << inserted;
      EXPECT_TRUE(truncated == 0 || (truncated == -51 && inserted == 0)) << truncated;
      EXPECT_EQ(svrsys_test::pg_as(user_role(), user_password(), database,
                                   "SELECT count(*) - count(shape) || ' ' || count(*) - count(gv_row_id) || ' ' || "
                                   "count(gv_row_id) - count(DISTINCT gv_row_id) FROM " + rows),
                "0 0 0")
          << "rows without shape, rows without feature id, feature ids twice";
    }
    disconnect_all();
  }
}

// A program that takes ids through the instance services the server library exports (its own
// table, as a direct connection keeps one), run as the administrator while the users' servers on
// both roads make the same kinds: the ids it is handed never meet an id a server hands out or
// stores. Run as a plain user it is handed no counter's id.
TEST_F(TwoRoads, AProgramOfTheLibrarysServicesTakesIdsNoServerHandsOut) {
  sql("INSERT INTO gvb.dbtune VALUES ('DEFAULTS', 'RAS_STORAGE', '')");
  GV_CONNECTION* roads[] = {connect(true, true), connect(false, true)};
  ASSERT_NE(roads[0], nullptr);
  ASSERT_NE(roads[1], nullptr);
  GV_COLUMN_DEF names[1] = {name_column()};
  ASSERT_EQ(GV_table_create(roads[0], "LIBRARY_FEATURES", 1, names, nullptr), 0);
  const int32_t layer = create_layer(roads[0], "LIBRARY_FEATURES");
  ASSERT_GT(layer, 0);
  std::array<GV_COLUMN_DEF, 2> numbered = numbered_columns();
  ASSERT_EQ(GV_table_create(roads[1], "LIBRARY_ROWS", 2, numbered.data(), nullptr), 0);
  const int32_t registration = registration_id(roads[1], "LIBRARY_ROWS");
  ASSERT_GT(registration, 0);
  ASSERT_EQ(GV_table_create(roads[0], "LIBRARY_PICTURES", 1, names, nullptr), 0);
  const int32_t column = create_raster_column(roads[0], "LIBRARY_PICTURES");
  ASSERT_GT(column, 0);

  std::set<int32_t> served[8];  // features, rows, rasters, bands, states, versions, locators, metadata
  int band_number = 0;
  auto serve = [&](int round) {
    for (int road = 0; road < 2; ++road) {
      GV_CONNECTION* c = roads[road];
      EXPECT_EQ(write_point(c, "LIBRARY_FEATURES", 3), 0);
      EXPECT_EQ(write_row(c, "LIBRARY_ROWS", 3), 0);
      served[2].insert(create_raster(c, column));
      served[3].insert(create_band(c, column, ++band_number));
      const int32_t state = create_state(c);
      served[4].insert(state);
      const std::string name = "LIBRARY_" + std::to_string(round) + "_" + std::to_string(road);
      served[5].insert(create_version(c, name, state));
      EXPECT_EQ(create_locator(c, name), 0);
    }
  };
  auto run = [&](const std::string& role, const std::string& role_password) {
    const std::string command = std::string(GVB_LIBRARY_IDS_PROGRAM) + " " + database + " " + role + " " +
                                role_password + " " + std::to_string(layer) + " " + std::to_string(registration) +
                                " " + std::to_string(column) + " 5";
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return out;
    char line[256];
    while (std::fgets(line, sizeof line, pipe)) out += line;
    pclose(pipe);
    return out;
  };
  serve(0);
  const std::string taken = run("gvb", password());
  serve(1);
  ASSERT_NE(taken.find("done\n"), std::string::npos) << taken;
  EXPECT_EQ(taken.find("status"), std::string::npos) << "a call that did not answer 0:\n" << taken;

  const std::string kinds[] = {"feature", "row", "raster", "band", "state", "version", "locator", "metadata"};
  std::set<int32_t> handed[8];
  std::istringstream lines(taken);
  for (std::string kind; lines >> kind;) {
    if (kind == "done") break;
    int32_t id = 0;
    lines >> id;
    const int at = static_cast<int>(std::find(std::begin(kinds), std::end(kinds), kind) - std::begin(kinds));
    if (at < 8) {
      EXPECT_TRUE(handed[at].insert(id).second) << kind << " " << id << " handed to the program twice";
    }
  }
  const std::string admin_schema = svrsys_test::env("GVB_ADMIN_USER");
  auto stored = [&](const std::string& text, std::set<int32_t>& into) {
    const std::string listed = sql("SELECT string_agg(v::text, ',') FROM (" + text + ") AS ids (v)");
    for (size_t at = 0; at < listed.size();) {
      const size_t comma = listed.find(',', at);
      into.insert(std::stoi(listed.substr(at, comma - at)));
      at = comma == std::string::npos ? listed.size() : comma + 1;
    }
  };
  stored("SELECT gv_row_id FROM " + admin_schema + ".LIBRARY_FEATURES", served[0]);
  stored("SELECT objectid FROM " + admin_schema + ".LIBRARY_ROWS", served[1]);
  stored("SELECT state_id FROM gvb.states", served[4]);
  stored("SELECT version_id FROM gvb.versions", served[5]);
  stored("SELECT locator_id FROM gvb.locators", served[6]);
  stored("SELECT record_id FROM gvb.metadata", served[7]);
  for (int kind = 0; kind < 8; ++kind) {
    EXPECT_FALSE(kind < 6 && handed[kind].empty()) << "no " << kinds[kind] << " id handed to the program";
    for (const int32_t id : handed[kind]) EXPECT_EQ(served[kind].count(id), 0u) << kinds[kind] << " id " << id;
  }

  // A plain user's program is handed no id of the instance's counters.
  const std::string plain = run(user_role(), user_password());
  for (const char* selector : {"15", "16", "17", "18"})
    EXPECT_NE(plain.find(std::string("status SM_shared_info_") + selector + " -1"), std::string::npos) << plain;
}

// Row ids a client asks for by table name and gives back, on both roads: only the latest range the
// connection was handed goes back (and is handed out next); an older range or one never handed
// out changes nothing. Every range handed out is distinct from every other.
TEST_F(TwoRoads, OnlyTheLatestRowIdRangeAConnectionTookComesBack) {
  GV_CONNECTION* roads[] = {connect(true), connect(false)};
  ASSERT_NE(roads[0], nullptr);
  ASSERT_NE(roads[1], nullptr);
  ASSERT_GT(create_table(roads[0], "GIVEN_BACK", true), 0);
  std::vector<std::pair<int32_t, int32_t>> handed;  // first, count
  auto take = [&](GV_CONNECTION* c, int32_t wanted) {
    int32_t first = 0, count = 0;
    EXPECT_EQ(GV_table_get_ids(c, "GIVEN_BACK", wanted, &first, &count), 0);
    EXPECT_GT(count, 0);
    return std::make_pair(first, count);
  };
  for (int road = 0; road < 2; ++road) {
    SCOPED_TRACE(road == 0 ? "direct" : "listener");
    GV_CONNECTION* c = roads[road];
    const auto older = take(c, 10);
    const auto latest = take(c, 10);
    handed.push_back(older);
    EXPECT_EQ(GV_table_return_ids(c, "GIVEN_BACK", older.first, older.second), 0) << "an older range";
    EXPECT_EQ(GV_table_return_ids(c, "GIVEN_BACK", latest.first + latest.second, 10), 0) << "a range never handed out";
    EXPECT_EQ(GV_table_return_ids(c, "GIVEN_BACK", latest.first, latest.second), 0) << "the latest";
    const auto again = take(c, 10);
    EXPECT_EQ(again, latest) << "the latest range given back is handed out next";
    handed.push_back(again);
    handed.push_back(take(c, 10));
    handed.push_back(take(roads[1 - road], 10));
  }
  std::set<int32_t> ids;
  for (const auto& [first, count] : handed)
    for (int32_t id = first; id < first + count; ++id) EXPECT_TRUE(ids.insert(id).second) << "row id " << id << " twice";
}

// Rows the table's owner stores with row ids of their own just above those the system handed
// out: a connection's first row ids on either road lie above them, so every row keeps an id of
// its own and every insert answers 0.
TEST_F(TwoRoads, AConnectionsFirstRowIdsLieAboveRowsStoredWithIdsOfTheirOwn) {
  GV_CONNECTION* maker = connect(true);
  ASSERT_NE(maker, nullptr);
  std::array<GV_COLUMN_DEF, 2> numbered = numbered_columns();
  ASSERT_EQ(GV_table_create(maker, "OWN_IDS", 2, numbered.data(), nullptr), 0);
  ASSERT_EQ(write_row(maker, "OWN_IDS"), 0);
  disconnect_all();
  const std::string rows = user_role() + ".OWN_IDS";
  svrsys_test::pg_as(user_role(), user_password(), database,
                     "INSERT INTO " + rows + " (name, objectid) SELECT 'own', n FROM generate_series(2, 60) AS n");
  for (const bool direct : {true, false}) {
    GV_CONNECTION* c = connect(direct);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(write_row(c, "OWN_IDS", 5), 0) << (direct ? "direct" : "listener");
  }
  EXPECT_EQ(svrsys_test::pg_as(user_role(), user_password(), database,
                               "SELECT count(DISTINCT objectid) || ' ' || count(*) FROM " + rows),
            "70 70");
  // Just above them: within the source's first block past them.
  const int first = std::stoi(svrsys_test::pg_as(user_role(), user_password(), database,
                                                 "SELECT min(objectid) FROM " + rows + " WHERE name <> 'own' AND objectid > 1"));
  EXPECT_GT(first, 60);
  EXPECT_LT(first, 61 + 4);
}

// A user who may only insert into another's table (its row ids and its layer's feature ids the
// system's) moves none of her sources beyond what her table holds and what he drew himself: a
// thousand draws of his, with every count he may ask, and every other routine of the ids he can
// reach with every argument he can choose (the earlier forms that took a floor, a first id or a
// count of their caller's are gone); ids of his choosing above what was handed out or stored are
// refused in both columns (428C9), by statement and by a plain insert alike. Her inserts on both
// roads then answer 0, every row with ids of its own.
TEST_F(TwoRoads, AUserWhoMayOnlyInsertMovesNoSourceOfTheOwnerBeyondHerRowsAndHisDraws) {
  const std::string other = add_other_role("procs_m_");
  const std::string other_password = "pw-" + other;
  GV_CONNECTION* hers[] = {connect(true), connect(false)};
  ASSERT_NE(hers[0], nullptr);
  ASSERT_NE(hers[1], nullptr);
  std::array<GV_COLUMN_DEF, 2> numbered = numbered_columns();
  ASSERT_EQ(GV_table_create(hers[0], "HERS", 2, numbered.data(), nullptr), 0);
  const int32_t layer = create_layer(hers[0], "HERS");
  ASSERT_GT(layer, 0);
  const int32_t registration = registration_id(hers[1], "HERS");
  ASSERT_GT(registration, 0);
  for (GV_CONNECTION* c : hers) ASSERT_EQ(write_point(c, "HERS", 3), 0);
  ASSERT_EQ(GV_layer_grant_access(hers[1], "HERS", "SHAPE", 8 /* insert */, 0, other.c_str()), 0);
  svrsys_test::pg_as(user_role(), user_password(), database, "GRANT USAGE ON SCHEMA " + user_role() + " TO " + other);
  const std::string table = user_role() + ".hers";
  // The last id a source handed out (its sequence's value); what her table holds, read as her.
  auto source_top = [&](const std::string& sequence) { return std::stoll(sql("SELECT last_value FROM gvb." + sequence)); };
  auto hers_sql = [&](const std::string& text) { return svrsys_test::pg_as(user_role(), user_password(), database, text); };

  struct Source {
    int kind;
    int32_t object;
    std::string sequence, column;
    int unit;
    int64_t before = 0, his = 0;  // the source's top before his work; the ids his draws took
    std::string drawn;            // the first id of his last draw
  } sources[] = {{0, registration, "gvb_rowids_" + std::to_string(registration), "objectid", 4, 0, 0, ""},
                 {1, layer, "gvb_fids_" + std::to_string(layer), "gv_row_id", 16, 0, 0, ""}};
  for (Source& s : sources)
    s.before = std::max(source_top(s.sequence), std::stoll(hers_sql("SELECT max(" + s.column + ") FROM " + table)));

  PGconn* his = pg_connect(database, other, other_password);
  ASSERT_EQ(PQstatus(his), CONNECTION_OK) << PQerrorMessage(his);
  auto run = [&](const std::string& text) {
    PGresult* r = PQexec(his, text.c_str());
    const char* state = PQresultErrorField(r, PG_DIAG_SQLSTATE);
    const std::string answer = PQresultStatus(r) == PGRES_TUPLES_OK || PQresultStatus(r) == PGRES_COMMAND_OK
                                   ? (PQntuples(r) > 0 ? PQgetvalue(r, 0, 0) : "")
                                   : std::string("failed: ") + (state ? state : "?");
    PQclear(r);
    return answer;
  };
  const int32_t counts[] = {1, 2, 3, 4, 5, 16, 17, 1000, 1023, 1024};
  for (int n = 0; n < 1000; ++n) {
    Source& s = sources[n % 2];
    const int32_t wanted = counts[(n / 2) % 10];
    const std::string first =
        run("SELECT gvbcli.draw_ids(" + std::to_string(s.kind) + ", " + std::to_string(s.object) + ", " +
            std::to_string(wanted) + ")");
    ASSERT_EQ(first.find("failed"), std::string::npos) << "draw " << n << ": " << first;
    s.his += (wanted + s.unit - 1) / s.unit * s.unit;
    s.drawn = first;
  }
  const std::string r = std::to_string(registration), l = std::to_string(layer);
  // Every other routine he reaches, with arguments of his choosing: none moves her sources.
  const struct {
    std::string call;
    std::string answer;
  } calls[] = {
      {"SELECT gvb.gvb_draw_ids(0, " + r + ", 1, 2000000000)", "failed: 42883"},
      {"SELECT gvb.gvb_draw_ids(1, " + l + ", 16, 2000000000)", "failed: 42883"},
      {"SELECT gvbcli.draw_ids(0, " + r + ", 1025)", "failed: 22023"},
      {"SELECT gvbcli.draw_ids(0, " + r + ", -2147483648)", "failed: 22023"},
      {"SELECT gvbcli.draw_ids(4, " + r + ", 1)", "failed: 22023"},
      {"SELECT gvbcli.draw_ids(0, NULL, 1)", "failed: 22004"},
      {"SELECT gvb.gvb_restart_ids(0, " + r + ")", "failed: 42501"},
      {"SELECT gvb.gvb_restart_ids(1, " + l + ")", "failed: 42501"},
      {"SELECT gvb.gvb_restart_ids(0, " + r + ", 2000000000, true)", "failed: 42883"},
      {"SELECT gvbcli.return_ids(0, " + r + ", 1)", "f"},
      {"SELECT gvbcli.return_ids(0, " + r + ", -2147483648)", "f"},
      {"SELECT gvbcli.return_ids(1, " + l + ", 9223372036854775807)", "f"},
      {"SELECT gvbcli.guard_ids(0, " + r + ")", "t"},
      {"SELECT gvbcli.guard_ids(1, " + l + ")", "t"},
      {"SELECT gvb.gvb_drop_ids(0, " + r + ")", "0"},
      {"SELECT gvb.gvb_drop_ids(1, " + l + ")", "0"},
      {"SELECT gvb.gvb_owned_sequence(0, " + r + ", 2000000000)", "failed: 42501"},
      {"SELECT gvb.gvb_draw_number(6, 100000)", "failed: 42883"},
      {"SELECT gvb.gvb_raise_ids(2, 1000000)", "failed: 42883"},
      {"SELECT gvb.gvb_make_missing_ids()", "0"},
      {"SELECT gvb.gvb_guard_missing_ids() >= 0", "t"},
      {"SELECT gvbcli.ids_stored_ok(0, " + r + ", '" + table + "'::regclass, 2000000000)", "failed: 428C9"},
      // A table named by hand that is not there: refused as such, never a catalogue lookup's failure.
      {"SELECT gvbcli.ids_stored_ok(1, " + l + ", 1::oid, 5)", "failed: 42P01"},
      {"SELECT gvbcli.ids_stored_ok(0, " + r + ", 4294967295::oid, 5)", "failed: 42P01"},
      {"SELECT gvbcli.ids_stored_ok(1, " + l + ", 1::oid, NULL)", "failed: 42P01"},
      {"SELECT gvbcli.ids_stored_ok(1, 2147483647, 1::oid, 5)", "failed: 42P01"},
      {"SELECT gvbcli.guard_ids(1, " + l + ", true)", "t"},
      {"SELECT gvbcli.guard_ids(0, " + r + ", NULL)", "t"},
      // The end check reads and refuses; lists of any shape move nothing. A transaction whose
      // rows carry none of the object's ids has nothing void, whatever source it expects.
      {"SELECT gvbcli.ids_unchanged(ARRAY[1], ARRAY[" + l + "], ARRAY[NULL]::bigint[]) <> ''", "t"},
      {"SELECT split_part(gvbcli.ids_unchanged(ARRAY[0], ARRAY[" + r + "], ARRAY[1]::bigint[]), ';', 1) <> ''", "t"},
      {"SELECT split_part(gvbcli.ids_unchanged(ARRAY[1], ARRAY[2147483647], ARRAY[NULL]::bigint[]), ';', 1)", ""},
      {"SELECT gvbcli.ids_unchanged(ARRAY[1], ARRAY[2147483647], ARRAY[5]::bigint[])", "failed: 40001"},
      {"SELECT split_part(gvbcli.ids_unchanged(NULL, NULL, NULL), ';', 1)", ""},
      // The epoch that spares a commit its check is the session's own to move.
      {"SET gvbcli.ids_epoch = '1'", "failed: 55P02"},
      {"SELECT set_config('gvbcli.ids_epoch', '1', false)", "failed: 55P02"},
      {"SELECT gvbcli.ids_unchanged(ARRAY[0, 1], ARRAY[" + r + "], ARRAY[NULL]::bigint[])", "failed: 2202E"},
      {"SELECT gvbcli.ids_unchanged(ARRAY[[0]], ARRAY[[" + r + "]], ARRAY[[NULL]]::bigint[])", "failed: 2202E"},
      {"SELECT gvbcli.ids_unchanged(ARRAY[NULL]::integer[], ARRAY[" + r + "], ARRAY[NULL]::bigint[])", "failed: 22004"},
      {"SELECT gvbcli.ids_unchanged(ARRAY[4], ARRAY[" + r + "], ARRAY[NULL]::bigint[])", "failed: 22023"},
      {"SELECT nextval('gvb." + sources[0].sequence + "')", "failed: 42501"},
      {"SELECT setval('gvb." + sources[1].sequence + "', 2000000000)", "failed: 42501"},
      // Ids of his own choosing, above what was handed out or stored.
      {"INSERT INTO " + table + " (name, objectid, gv_row_id) VALUES ('his', 2000000000, " + sources[1].drawn + ")",
       "failed: 428C9"},
      {"INSERT INTO " + table + " (name, objectid, gv_row_id) VALUES ('his', " + sources[0].drawn + ", 2147483647)",
       "failed: 428C9"},
      {"INSERT INTO " + table + " (name, objectid) SELECT 'his', n FROM generate_series(2000000000, 2000000009) n",
       "failed: 428C9"},
      // His own drawn ids he may store.
      {"INSERT INTO " + table + " (name, objectid, gv_row_id) VALUES ('his', " + sources[0].drawn + ", " +
           sources[1].drawn + ")",
       ""},
  };
  for (const auto& [call, answer] : calls) EXPECT_EQ(run(call), answer) << call;
  // The end check in his transaction: while a row of it stands that carries the ids (one of a
  // savepoint released), an expected source that is not the one read refuses; a row gone with
  // its savepoint carries nothing.
  auto his_row = [&](int64_t past) {
    return "INSERT INTO " + table + " (name, objectid, gv_row_id) VALUES ('his', " +
           std::to_string(std::stoll(sources[0].drawn) + past) + ", " + std::to_string(std::stoll(sources[1].drawn) + past) +
           ")";
  };
  for (const bool stands : {false, true}) {
    SCOPED_TRACE(stands ? "a row stands" : "its rows rolled back");
    ASSERT_EQ(run("BEGIN"), "");
    if (stands) {
      for (const std::string& step : {std::string("SAVEPOINT a"), his_row(1), std::string("RELEASE SAVEPOINT a")})
        ASSERT_EQ(run(step), "") << step;
    }
    for (const std::string& step : {std::string("SAVEPOINT s"), his_row(2), std::string("ROLLBACK TO SAVEPOINT s")})
      ASSERT_EQ(run(step), "") << step;
    EXPECT_EQ(run("SELECT split_part(gvbcli.ids_unchanged(ARRAY[0, 1], ARRAY[" + r + ", " + l +
                  "], ARRAY[1, 1]::bigint[]), ';', 1) <> ''"),
              stands ? "failed: 40001" : "t");
    ASSERT_EQ(run("ROLLBACK"), "");
  }
  for (int64_t id : {sources[0].before + sources[0].his + 1, sources[0].before + sources[0].his + 1000})
    EXPECT_EQ(run("INSERT INTO " + table + " (name, objectid) VALUES ('his', " + std::to_string(id) + ")"),
              "failed: 428C9")
        << id;
  PQfinish(his);
  // Through the system on both roads, a row id of his own in the insert's columns.
  for (const bool direct : {true, false}) {
    GV_CONNECTION* c = connect_as(direct, other, other_password);
    ASSERT_NE(c, nullptr);
    GV_STREAM* st = nullptr;
    ASSERT_EQ(GV_stream_create(c, &st), 0);
    const char* columns[] = {"NAME", "OBJECTID"};
    const int32_t chosen = 2000000000;
    int rc = GV_stream_insert_table(st, (user_role() + ".HERS").c_str(), 2, columns);
    if (rc == 0) rc = GV_stream_set_string(st, 1, "his");
    if (rc == 0) rc = GV_stream_set_integer(st, 2, &chosen);
    if (rc == 0) rc = GV_stream_execute(st);
    GV_ERROR error{};
    GV_stream_get_ext_error(st, &error);
    // The client refuses a value in a column whose ids the system hands out before it is sent.
    EXPECT_EQ(rc, -170) << (direct ? "direct" : "listener");
    EXPECT_STREQ(error.error_text, "Column is not user-modifiable");
    GV_stream_free(st);
  }

  for (const Source& s : sources) {
    std::printf("%s: top %lld, her rows and sources before %lld, his draws %lld\n", s.sequence.c_str(),
                static_cast<long long>(source_top(s.sequence)), static_cast<long long>(s.before),
                static_cast<long long>(s.his));
    EXPECT_LE(source_top(s.sequence), s.before + s.his) << s.sequence << ": beyond her rows and his draws";
    EXPECT_LE(std::stoll(hers_sql("SELECT max(" + s.column + ") FROM " + table)), s.before + s.his) << s.column;
  }
  for (int road = 0; road < 2; ++road) EXPECT_EQ(write_point(hers[road], "HERS", 3), 0) << "road " << road;
  EXPECT_EQ(hers_sql("SELECT count(DISTINCT objectid) || ' ' || count(DISTINCT gv_row_id) || ' ' || count(*) FROM " +
                     table + " WHERE name = 'point'"),
            "12 12 12");
}

// A user who may only insert draws her feature ids without ever storing a row: he is refused once
// he holds 2^24 of them drawn and not stored (his bound letting none go with time in this test, a
// superuser's setting of his), long before her ids are used up, and her own writes on both roads
// go on.
TEST_F(TwoRoads, AnInserterWhoDrawsWithoutStoringStopsFarBeforeTheOwnersIdsAreUsedUp) {
  const std::string other = add_other_role("procs_d_");
  GV_CONNECTION* hers[] = {connect(true), connect(false)};
  ASSERT_NE(hers[0], nullptr);
  ASSERT_NE(hers[1], nullptr);
  std::array<GV_COLUMN_DEF, 2> numbered = numbered_columns();
  ASSERT_EQ(GV_table_create(hers[0], "DRAWN", 2, numbered.data(), nullptr), 0);
  const int32_t layer = create_layer(hers[0], "DRAWN");
  ASSERT_GT(layer, 0);
  for (GV_CONNECTION* c : hers) ASSERT_EQ(write_point(c, "DRAWN", 3), 0);
  ASSERT_EQ(GV_layer_grant_access(hers[1], "DRAWN", "SHAPE", 8 /* insert */, 0, other.c_str()), 0);
  svrsys_test::pg_as(user_role(), user_password(), database, "GRANT USAGE ON SCHEMA " + user_role() + " TO " + other);
  svrsys_test::pg_super(database, "ALTER ROLE " + other + " SET gvbcli.others_held_ids_a_day = 0");
  const std::string sequence = "gvb.gvb_fids_" + std::to_string(layer);

  // At most 20,000 draws of 1,024 ids: without the bound the loop ends by its own exception.
  PGconn* his = pg_connect(database, other, "pw-" + other);
  ASSERT_EQ(PQstatus(his), CONNECTION_OK) << PQerrorMessage(his);
  PGresult* r = PQexec(his, ("DO $d$ DECLARE n integer := 0; BEGIN LOOP PERFORM gvbcli.draw_ids(1, " +
                             std::to_string(layer) +
                             ", 1024); n := n + 1; IF n > 20000 THEN RAISE EXCEPTION 'never refused'; END IF; END "
                             "LOOP; END $d$")
                                .c_str());
  const char* state = PQresultErrorField(r, PG_DIAG_SQLSTATE);
  EXPECT_STREQ(state ? state : "", "53400") << PQresultErrorMessage(r);
  EXPECT_NE(std::string(PQresultErrorMessage(r)).find("a user other than the table's owner holds at most 16777216"),
            std::string::npos)
      << PQresultErrorMessage(r);
  PQclear(r);
  PQfinish(his);
  auto hers_sql = [&](const std::string& text) { return svrsys_test::pg_as(user_role(), user_password(), database, text); };
  const long long stored = std::stoll(hers_sql("SELECT max(gv_row_id) FROM " + user_role() + ".drawn"));
  const long long top = std::stoll(sql("SELECT last_value FROM " + sequence));
  EXPECT_LE(top, stored + (1LL << 24) + 1024) << "his draws ahead of her rows";
  for (int road = 0; road < 2; ++road) EXPECT_EQ(write_point(hers[road], "DRAWN", 3), 0) << "road " << road;
  EXPECT_EQ(hers_sql("SELECT count(DISTINCT gv_row_id) || ' ' || count(*) FROM " + user_role() + ".drawn"), "12 12");
}

// The guard of a multiversioned table's row ids (its table and its adds table store them), asked
// by one who may only insert in a session of his own, the first question of it: an id above
// every one handed out or stored is refused, by the guard as by his row with it, never passed
// or answered with an internal error.
TEST_F(TwoRoads, TheGuardOfAMultiversionedTableRefusesAnInsertersOwnIdAtHisSessionsFirstQuestion) {
  const std::string other = add_other_role("mvguard_m_");
  GV_CONNECTION* c = connect(true);
  ASSERT_NE(c, nullptr);
  const std::string table = user_role() + ".mv_hers";
  auto hers_sql = [&](const std::string& text) { return svrsys_test::pg_as(user_role(), user_password(), database, text); };
  hers_sql("CREATE TABLE " + table + " (name VARCHAR(20), objectid INTEGER NOT NULL); INSERT INTO " + table +
           " VALUES ('one', 1), ('two', 2)");
  GV_REGINFO* info = nullptr;
  ASSERT_EQ(GV_reginfo_create(&info), 0);
  EXPECT_EQ(GV_reginfo_set_table_name(info, "MV_HERS"), 0);
  EXPECT_EQ(GV_reginfo_set_rowid_column(info, "OBJECTID", 1), 0);
  EXPECT_EQ(GV_reginfo_set_multiversion(info, 1), 0);
  ASSERT_EQ(GV_registration_create(c, info), 0);
  GV_reginfo_free(info);
  const std::string r = std::to_string(registration_id(c, "MV_HERS"));
  ASSERT_EQ(hers_sql("SELECT count(*) FROM pg_constraint WHERE conrelid = '" + table + "'::regclass AND conname = "
                     "'gvb_ids_0_" + r + "'"),
            "1");
  hers_sql("GRANT USAGE ON SCHEMA " + user_role() + " TO " + other + "; GRANT INSERT ON " + table + " TO " + other);
  const std::string checks[] = {
      "SELECT gvbcli.ids_stored_ok(0, " + r + ", '" + table + "'::regclass, 2000000000)",
      "INSERT INTO " + table + " (name, objectid) VALUES ('his', 2000000000)",
  };
  for (const std::string& check : checks) {
    PGconn* his = pg_connect(database, other, "pw-" + other);  // a fresh session: its first question
    ASSERT_EQ(PQstatus(his), CONNECTION_OK) << PQerrorMessage(his);
    PGresult* answer = PQexec(his, check.c_str());
    const char* state = PQresultErrorField(answer, PG_DIAG_SQLSTATE);
    EXPECT_STREQ(state ? state : "passed", "428C9") << check << ": " << PQresultErrorMessage(answer);
    PQclear(answer);
    PQfinish(his);
  }
  EXPECT_EQ(hers_sql("SELECT count(*) FROM " + table + " WHERE objectid > 2"), "0");
}

// A row the table's owner stores by her own SQL with ids far ahead of every source (5,000,000 as
// its row id and its feature id): inserts on both roads then answer 0, each row with ids above
// it, however far the sources stepped.
TEST_F(TwoRoads, IdsTheOwnerStoresFarAheadAreSteppedOverOnBothRoads) {
  GV_CONNECTION* maker = connect(true);
  ASSERT_NE(maker, nullptr);
  std::array<GV_COLUMN_DEF, 2> numbered = numbered_columns();
  ASSERT_EQ(GV_table_create(maker, "FAR_AHEAD", 2, numbered.data(), nullptr), 0);
  ASSERT_GT(create_layer(maker, "FAR_AHEAD"), 0);
  ASSERT_EQ(write_point(maker, "FAR_AHEAD"), 0);
  disconnect_all();
  const std::string table = user_role() + ".far_ahead";
  svrsys_test::pg_as(user_role(), user_password(), database,
                     "INSERT INTO " + table + " (name, objectid, gv_row_id) VALUES ('far', 5000000, 5000000)");
  for (const bool direct : {true, false}) {
    GV_CONNECTION* c = connect(direct);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(write_point(c, "FAR_AHEAD", 2), 0) << (direct ? "direct" : "listener");
  }
  EXPECT_EQ(svrsys_test::pg_as(user_role(), user_password(), database,
                               "SELECT count(*) FILTER (WHERE objectid > 5000000 AND gv_row_id > 5000000) || ' ' || "
                               "count(DISTINCT objectid) || ' ' || count(*) FROM " + table + " WHERE name = 'point'"),
            "4 5 5");
}

// A source truly used up (the table's owner stored the largest id there is) answers a status and
// a text that say so, on both roads: a row's insert -51 with the text naming the table's row ids
// used up (SQLSTATE 23522), a raster's creation -237 with its own; nothing is stored.
TEST_F(TwoRoads, ASourceUsedUpAnswersAStatusAndATextThatSaySo) {
  sql("INSERT INTO gvb.dbtune VALUES ('DEFAULTS', 'RAS_STORAGE', '')");
  GV_CONNECTION* maker = connect(true);
  ASSERT_NE(maker, nullptr);
  std::array<GV_COLUMN_DEF, 2> numbered = numbered_columns();
  ASSERT_EQ(GV_table_create(maker, "USED_UP", 2, numbered.data(), nullptr), 0);
  GV_COLUMN_DEF names[1] = {name_column()};
  ASSERT_EQ(GV_table_create(maker, "USED_UP_PICTURES", 1, names, nullptr), 0);
  const int32_t column = create_raster_column(maker, "USED_UP_PICTURES");
  ASSERT_GT(column, 0);
  disconnect_all();
  const std::string rows = user_role() + ".used_up";
  svrsys_test::pg_as(user_role(), user_password(), database,
                     "INSERT INTO " + rows + " (name, objectid) VALUES ('last', 2147483647); INSERT INTO " +
                         user_role() + ".gvb_ras_" + std::to_string(column) + " (raster_id) VALUES (2147483647)");
  for (const bool direct : {true, false}) {
    SCOPED_TRACE(direct ? "direct" : "listener");
    GV_CONNECTION* c = connect(direct);
    ASSERT_NE(c, nullptr);
    GV_STREAM* s = nullptr;
    ASSERT_EQ(GV_stream_create(c, &s), 0);
    const char* insert[] = {"NAME"};
    int rc = GV_stream_insert_table(s, "USED_UP", 1, insert);
    if (rc == 0) rc = GV_stream_set_string(s, 1, "more");
    if (rc == 0) rc = GV_stream_execute(s);
    GV_ERROR error{};
    EXPECT_EQ(rc, -51);
    EXPECT_EQ(GV_stream_get_ext_error(s, &error), 0);
    const std::string said = std::string(error.error_text) + " | " + error.dbms_text;
    EXPECT_NE(said.find("row ids of table " + user_role() + ".used_up are used up"), std::string::npos) << said;
    EXPECT_NE(said.find("23522"), std::string::npos) << said;
    EXPECT_EQ(error.dbms_error, -359) << said;
    GV_stream_free(s);
    EXPECT_EQ(create_raster(c, column), -237);
    GV_ERROR raster_error{};
    EXPECT_EQ(GV_connection_get_ext_error(c, &raster_error), 0);
    const std::string raster_said = std::string(raster_error.error_text) + " | " + raster_error.dbms_text;
    EXPECT_NE(raster_said.find("raster ids of table"), std::string::npos) << raster_said;
  }
  EXPECT_EQ(svrsys_test::pg_as(user_role(), user_password(), database, "SELECT count(*) FROM " + rows), "1");
}

// An instance an older build made (its draw took a floor from its caller, the id columns carry no
// guard, and counts of others' draws stand beside the sources) gets this build's routines at the
// administrator's next start: the earlier forms and the counts are gone and every id column of
// the users' objects is guarded, as each table's owner.
TEST_F(TwoRoads, AnOlderBuildsInstanceGetsTheRoutinesAndTheGuardsAtTheAdministratorsStart) {
  GV_CONNECTION* maker = connect(false);
  ASSERT_NE(maker, nullptr);
  std::array<GV_COLUMN_DEF, 2> numbered = numbered_columns();
  ASSERT_EQ(GV_table_create(maker, "OLDER", 2, numbered.data(), nullptr), 0);
  const int32_t layer = create_layer(maker, "OLDER");
  ASSERT_GT(layer, 0);
  const int32_t registration = registration_id(maker, "OLDER");
  ASSERT_GT(registration, 0);
  disconnect_all();
  const std::string table = user_role() + ".older";
  const std::string guards = "SELECT string_agg(conname, ' ' ORDER BY conname) FROM pg_constraint WHERE conrelid = '" +
                             table + "'::regclass AND conname LIKE 'gvb_ids_%'";
  auto hers_sql = [&](const std::string& text) { return svrsys_test::pg_as(user_role(), user_password(), database, text); };
  const std::string both =
      "gvb_ids_0_" + std::to_string(registration) + " gvb_ids_1_" + std::to_string(layer);
  ASSERT_EQ(hers_sql(guards), both) << "guarded when made";
  // What an older build left.
  hers_sql("ALTER TABLE " + table + " DROP CONSTRAINT gvb_ids_0_" + std::to_string(registration) +
           ", DROP CONSTRAINT gvb_ids_1_" + std::to_string(layer));
  sql("DROP FUNCTION gvb.gvb_guard_missing_ids(); CREATE FUNCTION gvb.gvb_draw_ids(kind INTEGER, object INTEGER, wanted "
      "INTEGER, floor BIGINT) RETURNS SETOF BIGINT LANGUAGE sql AS 'SELECT floor + 1'");
  ASSERT_EQ(hers_sql(guards), "");
  const std::string counts = "SELECT count(*) FROM pg_class WHERE relnamespace = 'gvb'::regnamespace AND relname LIKE "
                            "'gvb\\_others\\_%'";
  sql("CREATE SEQUENCE gvb.gvb_others_rowids_" + std::to_string(registration) + "; CREATE SEQUENCE gvb.gvb_others_fids_" +
      std::to_string(layer));
  ASSERT_EQ(sql(counts), "2");

  ASSERT_NE(connect(true, true), nullptr) << "the administrator's start";
  EXPECT_EQ(sql("SELECT to_regprocedure('gvb.gvb_draw_ids(integer, integer, integer, bigint)') IS NULL AND "
                "to_regprocedure('gvb.gvb_guard_missing_ids()') IS NOT NULL"),
            "t");
  EXPECT_EQ(hers_sql(guards), both) << "guarded by the administrator's start";
  EXPECT_EQ(sql(counts), "0") << "an older build's counts of others' draws";
  GV_CONNECTION* writer = connect(false);
  ASSERT_NE(writer, nullptr);
  EXPECT_EQ(write_point(writer, "OLDER", 2), 0);
}

// Connections on both roads take large row-id ranges while other sessions of the table's owner
// draw from the same source through the system's routine all the time: no id is anybody's twice
// (a batch that another's draw split is handed out run by run, never as one range across the
// other's ids).
TEST_F(TwoRoads, RowIdRangesTakenBesideOtherDrawersNeverOverlap) {
  constexpr int kTakes = 20;
  GV_CONNECTION* roads[2] = {connect(true), connect(false)};
  for (GV_CONNECTION* c : roads) ASSERT_NE(c, nullptr);
  const int32_t registration = create_table(roads[0], "BESIDE_A_DRAWER", true);
  ASSERT_GT(registration, 0);

  constexpr int kDrawers = 3;
  std::atomic<bool> done{false};
  std::atomic<int> drawing{0};  // the other sessions that have drawn once
  std::vector<int64_t> drawn[kDrawers];  // the other sessions' ids
  auto draw_all_the_time = [&](int d) {
    PGconn* pg = pg_connect(database, user_role(), user_password());
    const std::string draw = "SELECT gvbcli.draw_ids(0, " + std::to_string(registration) + ", 1024)";
    bool counted = false;
    while (PQstatus(pg) == CONNECTION_OK && !done.load()) {
      PGresult* r = PQexec(pg, draw.c_str());
      for (int row = 0; PQresultStatus(r) == PGRES_TUPLES_OK && row < PQntuples(r); ++row)
        for (int64_t id = std::stoll(PQgetvalue(r, row, 0)), last = id + 1023; id <= last; ++id) drawn[d].push_back(id);
      PQclear(r);
      if (!counted && !drawn[d].empty()) counted = true, ++drawing;
    }
    PQfinish(pg);
  };
  std::vector<std::thread> drawers;
  for (int d = 0; d < kDrawers; ++d) drawers.emplace_back(draw_all_the_time, d);
  // The ranges are taken while every other session draws.
  ASSERT_TRUE(listener_test::eventually([&] { return drawing.load() >= kDrawers; })) << "the other sessions draw";
  std::vector<std::pair<int32_t, int32_t>> ranges[2];
  auto taker = [&](int road) {
    for (int n = 0; n < kTakes; ++n) {
      int32_t first = 0, count = 0;
      EXPECT_EQ(GV_table_get_ids(roads[road], "BESIDE_A_DRAWER", 1024, &first, &count), 0);
      ranges[road].emplace_back(first, count);
    }
  };
  std::thread second(taker, 1);
  taker(0);
  second.join();
  done = true;
  for (std::thread& t : drawers) t.join();
  std::set<int64_t> ids;
  for (const auto& theirs : drawn) {
    EXPECT_FALSE(theirs.empty()) << "another session drew nothing";
    for (const int64_t id : theirs) EXPECT_TRUE(ids.insert(id).second) << "id " << id << " drawn twice";
  }
  for (const auto& taken : ranges)
    for (const auto& [first, count] : taken) {
      EXPECT_GT(count, 0);
      for (int64_t id = first; id < first + count; ++id) EXPECT_TRUE(ids.insert(id).second) << "row id " << id << " twice";
    }
}

}  // namespace

namespace {

// A grant through the system gives the grantee what he needs to use it: the user's table granted
// on one road is described by the grantee on the other (USAGE on the user's schema came with the
// grant); a revoke takes back the right it names, and the schema's use only with his last right
// there, after which the table is closed to him.
TEST_F(TwoRoads, AGrantThroughTheSystemOpensTheSchemaAndARevokeTakesBackOnlyTheRightItNames) {
  const std::string other = add_other_role("procs_g_");
  const std::string schema = user_role();
  auto usage = [&] { return sql("SELECT has_schema_privilege('" + other + "', '" + schema + "', 'USAGE')"); };
  GV_COLUMN_DEF names[1] = {name_column()};
  GV_CONNECTION* owner_direct = connect(true);
  GV_CONNECTION* owner_listener = connect(false);
  ASSERT_NE(owner_direct, nullptr);
  ASSERT_NE(owner_listener, nullptr);
  ASSERT_EQ(GV_table_create(owner_direct, "SHARED", 1, names, nullptr), 0);
  ASSERT_EQ(GV_table_create(owner_direct, "SHARED_TOO", 1, names, nullptr), 0);
  const struct {
    const char* what;
    GV_CONNECTION* grantor;
    bool reader_direct;
  } roads[] = {{"granted directly, read through the listener", owner_direct, false},
               {"granted through the listener, read directly", owner_listener, true}};
  EXPECT_EQ(usage(), "f");
  for (const auto& road : roads) {
    SCOPED_TRACE(road.what);
    GV_CONNECTION* reader = connect_as(road.reader_direct, other, "pw-" + other);
    ASSERT_NE(reader, nullptr);
    const std::string shared = svrsys_test::upper(schema) + ".SHARED";
    int16_t count = 0;
    GV_COLUMN_DEF* described = nullptr;
    for (const char* table : {"SHARED", "SHARED_TOO"})
      ASSERT_EQ(GV_table_grant_access(road.grantor, table, 2 /* select */, 0, other.c_str()), 0) << table;
    EXPECT_EQ(usage(), "t");
    EXPECT_EQ(GV_table_describe(reader, shared.c_str(), &count, &described), 0);
    EXPECT_EQ(count, 1);
    GV_table_free_descriptions(described);
    ASSERT_EQ(GV_table_revoke_access(road.grantor, "SHARED", 2, other.c_str()), 0);
    EXPECT_EQ(usage(), "t") << "he still holds a right on SHARED_TOO";
    ASSERT_EQ(GV_table_revoke_access(road.grantor, "SHARED_TOO", 2, other.c_str()), 0);
    EXPECT_EQ(usage(), "f") << "the use the grants gave goes with his last right there";
    described = nullptr;
    EXPECT_EQ(GV_table_describe(reader, shared.c_str(), &count, &described), -25) << "the table is closed to him";
    GV_table_free_descriptions(described);
  }
}

// A layer whose registration keeps its row ids in the layer's own feature-id column: the column
// has two sources and both guard it. Its owner's points and those of a user who may only insert,
// on both roads, each answer 0 and get ids of their own.
TEST_F(TwoRoads, AUserWhoMayInsertWritesPointsIntoALayerWhoseRowIdsAreItsFeatureIds) {
  const std::string other = add_other_role("procs_f_");
  const std::string other_password = "pw-" + other;
  GV_CONNECTION* owner[] = {connect(true), connect(false)};
  ASSERT_NE(owner[0], nullptr);
  ASSERT_NE(owner[1], nullptr);
  GV_COLUMN_DEF names[1] = {name_column()};
  ASSERT_EQ(GV_table_create(owner[0], "ONE_COLUMN", 1, names, nullptr), 0);
  ASSERT_GT(create_layer(owner[0], "ONE_COLUMN"), 0);
  GV_REGINFO* info = nullptr;
  ASSERT_EQ(GV_reginfo_create(&info), 0);
  ASSERT_EQ(GV_registration_get_info(owner[1], "ONE_COLUMN", info), 0);
  ASSERT_EQ(GV_reginfo_set_rowid_column(info, "GV_ROW_ID", 1), 0);
  const int altered = GV_registration_alter(owner[1], info);
  GV_reginfo_free(info);
  ASSERT_EQ(altered, 0) << "row ids kept by the system in the feature-id column";
  for (GV_CONNECTION* c : owner) ASSERT_EQ(write_point(c, "ONE_COLUMN", 3), 0);
  ASSERT_EQ(GV_layer_grant_access(owner[1], "ONE_COLUMN", "SHAPE", 8 /* insert */, 0, other.c_str()), 0);
  svrsys_test::pg_as(user_role(), user_password(), database, "GRANT USAGE ON SCHEMA " + user_role() + " TO " + other);
  const std::string table = svrsys_test::upper(user_role()) + ".ONE_COLUMN";
  GV_CONNECTION* his[] = {connect_as(true, other, other_password), connect_as(false, other, other_password)};
  ASSERT_NE(his[0], nullptr);
  ASSERT_NE(his[1], nullptr);
  for (GV_CONNECTION* c : his) EXPECT_EQ(write_point(c, table, 3), 0) << (c == his[0] ? "direct" : "listener");
  for (GV_CONNECTION* c : owner) EXPECT_EQ(write_point(c, "ONE_COLUMN", 3), 0) << "the owner's after his";
  // All four at once, 40 points each, each writer in a place of its own (two users' writes on one
  // place are a lock conflict, -49).
  int answers[4] = {-1, -1, -1, -1};
  {
    std::vector<std::thread> writers;
    for (int i = 0; i < 4; ++i)
      writers.emplace_back([&, i] {
        const GV_POINT place{5.0 + 20 * i, 5};
        answers[i] = write_point(i < 2 ? owner[i] : his[i - 2], i < 2 ? "ONE_COLUMN" : table, 40, place);
      });
    for (std::thread& t : writers) t.join();
  }
  EXPECT_EQ(std::vector<int>(answers, answers + 4), std::vector<int>(4, 0)) << "owner direct, listener; his direct, listener";
  EXPECT_EQ(svrsys_test::pg_as(user_role(), user_password(), database,
                               "SELECT count(DISTINCT gv_row_id) || ' ' || count(gv_row_id) FROM " + user_role() +
                                   ".one_column"),
            "178 178");
}

}  // namespace
