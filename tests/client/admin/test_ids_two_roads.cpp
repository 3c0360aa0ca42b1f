// One source of ids for an instance: a direct connection and a client of the running listener
// create tables, layers, states, versions, rasters and bands and insert rows and features in
// turns and at the same instant, and the ids they get never collide; nothing a user can lock holds anybody's creation up; a
// registration or layer made, changed or deleted on one road is seen on the other by its next
// request; row ids of a table with system row ids start at 1 on both roads.
#include <algorithm>
#include <array>
#include <barrier>
#include <chrono>
#include <future>
#include <filesystem>
#include <functional>
#include <set>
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

  // Every creation of every user on both roads: each answered within 5 s, and made.
  using Clock = std::chrono::steady_clock;
  const struct {
    const char* name;
    GV_CONNECTION* c;
  } creators[] = {{"user direct", user_direct}, {"user listener", user_listener}, {"administrator", administrator}};
  auto create_everything = [&](GV_CONNECTION* c, const std::string& tag, std::vector<std::string>* slow) {
    auto timed = [&](const std::string& what, const std::function<int32_t()>& make) {
      const auto start = Clock::now();
      const int32_t result = make();
      const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
      if (result <= 0 || seconds > 5) slow->push_back(what + ": " + std::to_string(result) + " after " +
                                                      std::to_string(seconds) + " s");
      return result;
    };
    const int32_t state = timed(tag + " state", [&] { return create_state(c); });
    timed(tag + " version", [&] { return state > 0 ? create_version(c, "V_" + tag, state) : -1; });
    timed(tag + " table", [&] {
      std::array<GV_COLUMN_DEF, 2> columns = numbered_columns();
      const int rc = GV_table_create(c, ("N_" + tag).c_str(), 2, columns.data(), nullptr);
      return rc == 0 ? 1 : rc;
    });
    timed(tag + " rows", [&] {
      const int rc = write_row(c, "N_" + tag, 3);
      return rc == 0 ? 1 : rc;
    });
    timed(tag + " layer", [&] {
      const int32_t table = create_table(c, "T_" + tag);
      return table > 0 ? create_layer(c, "T_" + tag) : table;
    });
    // A table made in SQL by its owner, then registered.
    const std::string made = " (name VARCHAR(20))";
    if (c == administrator) sql("CREATE TABLE gvb.r_" + tag + made);
    else svrsys_test::pg_as(user_role(), user_password(), database, "CREATE TABLE " + user_role() + ".r_" + tag + made);
    timed(tag + " registration", [&] {
      GV_REGINFO* info = nullptr;
      int rc = GV_reginfo_create(&info);
      if (rc == 0) rc = GV_reginfo_set_table_name(info, ("R_" + tag).c_str());
      if (rc == 0) rc = GV_registration_create(c, info);
      GV_reginfo_free(info);
      return rc == 0 ? 1 : rc;
    });
  };
  std::vector<std::string> slow;
  auto all = std::async(std::launch::async, [&] {
    for (const auto& creator : creators) {
      std::string tag = creator.name;
      std::replace(tag.begin(), tag.end(), ' ', '_');
      create_everything(creator.c, tag, &slow);
    }
  });
  const bool answered = all.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  if (!answered) locks.release();  // what hung is set free, so the test can end
  all.get();
  EXPECT_TRUE(answered) << "a creation waits for the held locks";
  EXPECT_TRUE(slow.empty()) << ::testing::PrintToString(slow) << "\nheld: " << ::testing::PrintToString(held);

  // The one wait his locks still impose, on a table of the user's he may read: a status in time.
  const auto start = Clock::now();
  auto bounded = std::async(std::launch::async, [&] { return create_layer(user_direct, "READ_BY_OTHERS"); });
  const bool ended = bounded.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  if (!ended) locks.release();
  EXPECT_LT(bounded.get(), 0);
  EXPECT_LT(std::chrono::duration<double>(Clock::now() - start).count(), 5.0);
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

// The SQLSTATE of the statement run as the role: "" when it succeeds.
std::string sqlstate_as(const std::string& database, const std::string& role, const std::string& password,
                        const std::string& text) {
  const char* keys[] = {"dbname", "user", "password", nullptr};
  const char* values[] = {database.c_str(), role.c_str(), password.c_str(), nullptr};
  PGconn* pg = PQconnectdbParams(keys, values, 0);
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

// Only the roles a table lets insert draw the ids of its features, rasters and bands: another
// user who may read the user's layer and raster column but not insert is refused every draw
// from their sequences (42501) and cannot burn them; granted INSERT through the system (the
// layer's grant on the listener, the raster table's on a direct connection) he inserts points on
// both roads and every row gets an id of its own; revoked, he draws no more.
TEST_F(TwoRoads, OnlyRolesTheTableLetsInsertDrawItsFeatureRasterAndBandIds) {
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
  for (const char* table : {"GUARDED", "GUARDED_PICTURES"})
    ASSERT_EQ(GV_table_grant_access(owner_direct, table, 2 /* select */, 0, other.c_str()), 0) << table;
  svrsys_test::pg_as(user_role(), user_password(), database, "GRANT USAGE ON SCHEMA " + user_role() + " TO " + other);

  const std::string schema = user_role();
  const std::string sequences[] = {schema + ".gvb_fids_" + std::to_string(layer),
                                   schema + ".gvb_rasterids_" + std::to_string(column),
                                   schema + ".gvb_bandids_" + std::to_string(column)};
  auto draws_of_other = [&] {
    std::vector<std::string> states;
    for (const std::string& sequence : sequences)
      states.push_back(sqlstate_as(database, other, other_password, "SELECT nextval('" + sequence + "')"));
    return states;
  };
  const std::vector<std::string> refused(3, "42501");
  EXPECT_EQ(draws_of_other(), refused) << "drawn without INSERT on the tables";
  const std::string guarded = schema + ".GUARDED";
  GV_CONNECTION* other_roads[] = {connect_as(true, other, other_password), connect_as(false, other, other_password)};
  ASSERT_NE(other_roads[0], nullptr);
  ASSERT_NE(other_roads[1], nullptr);
  for (GV_CONNECTION* c : other_roads) EXPECT_NE(write_point(c, guarded), 0) << "inserted without INSERT";

  // Granted through the system: he draws from each sequence, and his points get ids of their own.
  ASSERT_EQ(GV_layer_grant_access(owner_listener, "GUARDED", "SHAPE", 8 /* insert */, 0, other.c_str()), 0);
  ASSERT_EQ(GV_table_grant_access(owner_direct, "GUARDED_PICTURES", 8 /* insert */, 0, other.c_str()), 0);
  EXPECT_EQ(draws_of_other(), std::vector<std::string>(3, "")) << "refused with INSERT on the tables";
  for (int road = 0; road < 2; ++road) EXPECT_EQ(write_point(other_roads[road], guarded, 3), 0) << "road " << road;
  EXPECT_EQ(svrsys_test::pg_as(user_role(), user_password(), database,
                               "SELECT count(DISTINCT gv_row_id) || ' ' || count(gv_row_id) FROM " + guarded),
            "7 7")
      << "every point with an id of its own";

  // Revoked through the system: refused again.
  ASSERT_EQ(GV_layer_revoke_access(owner_direct, "GUARDED", "SHAPE", 8, other.c_str()), 0);
  ASSERT_EQ(GV_table_revoke_access(owner_listener, "GUARDED_PICTURES", 8, other.c_str()), 0);
  EXPECT_EQ(draws_of_other(), refused) << "drawn after INSERT was revoked";
}

// A client that used a layer before it changed on the other road reads it as it is now at its
// next request, whichever road changed it: a new grid and envelope, and the layer deleted and made
// again in another coordinate reference. Its rows go in after each change.
TEST_F(TwoRoads, ALayerChangedOrMadeAgainOnOneRoadIsSeenAsItIsNowOnTheOther) {
  const struct {
    const char* tag;
    bool changer_direct, user_direct;
  } roads[] = {{"DL", true, false}, {"LD", false, true}, {"DD", true, true}};
  for (const auto& one : roads) {
    SCOPED_TRACE(one.tag);
    GV_CONNECTION* changer = connect(one.changer_direct, true);
    GV_CONNECTION* user = connect(one.user_direct, true);
    ASSERT_NE(changer, nullptr);
    ASSERT_NE(user, nullptr);
    const std::string table = std::string("LAYER_SEEN_") + one.tag;
    GV_COLUMN_DEF names[1] = {name_column()};
    ASSERT_EQ(GV_table_create(changer, table.c_str(), 1, names, nullptr), 0);
    ASSERT_GT(create_layer(changer, table), 0);
    GV_LAYERINFO* seen = nullptr;
    GV_COORDREF* reference = nullptr;
    ASSERT_EQ(GV_coordref_create(&reference), 0);
    ASSERT_EQ(GV_layerinfo_create(reference, &seen), 0);
    ASSERT_EQ(write_point(user, table), 0);
    ASSERT_EQ(GV_layer_get_info(user, table.c_str(), "SHAPE", seen), 0);

    // Altered: another grid and a larger envelope.
    GV_LAYERINFO* changed = nullptr;
    ASSERT_EQ(GV_layerinfo_create(reference, &changed), 0);
    ASSERT_EQ(GV_layer_get_info(changer, table.c_str(), "SHAPE", changed), 0);
    const GV_ENVELOPE larger = {0, 0, 50, 50};
    ASSERT_EQ(GV_layerinfo_set_grid_sizes(changed, 7, 0, 0), 0);
    ASSERT_EQ(GV_layerinfo_set_envelope(changed, &larger), 0);
    ASSERT_EQ(GV_layer_alter(changer, changed), 0);
    GV_layerinfo_free(changed);
    ASSERT_EQ(GV_layer_get_info(user, table.c_str(), "SHAPE", seen), 0);
    double grid[3] = {};
    GV_ENVELOPE envelope{};
    EXPECT_EQ(GV_layerinfo_get_grid_sizes(seen, &grid[0], &grid[1], &grid[2]), 0);
    EXPECT_EQ(grid[0], 7);
    EXPECT_EQ(GV_layerinfo_get_envelope(seen, &envelope), 0);
    EXPECT_EQ(envelope.maxx, 50) << "the altered envelope";
    EXPECT_EQ(write_point(user, table), 0);

    // Deleted, its rows gone, and made again in a reference of another false origin.
    ASSERT_EQ(GV_layer_delete(changer, table.c_str(), "SHAPE"), 0);
    sql("DELETE FROM " + svrsys_test::env("GVB_ADMIN_USER") + "." + table);
    const int32_t again = create_layer(changer, table, -300);
    ASSERT_GT(again, 0);
    ASSERT_EQ(GV_layer_get_info(user, table.c_str(), "SHAPE", seen), 0);
    int32_t id = 0;
    EXPECT_EQ(GV_layerinfo_get_id(seen, &id), 0);
    EXPECT_EQ(id, again);
    double falsex = 0, falsey = 0, units = 0;
    EXPECT_EQ(GV_layerinfo_get_coordref(seen, reference), 0);
    EXPECT_EQ(GV_coordref_get_xy(reference, &falsex, &falsey, &units), 0);
    EXPECT_EQ(falsex, -300) << "the layer made again";
    EXPECT_EQ(GV_layerinfo_get_grid_sizes(seen, &grid[0], &grid[1], &grid[2]), 0);
    EXPECT_EQ(grid[0], 1);
    GV_layerinfo_free(seen);
    GV_coordref_free(reference);
    disconnect_all();
  }
}

}  // namespace
