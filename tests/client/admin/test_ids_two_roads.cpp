// One source of ids for an instance: a direct connection and a client of the running listener
// create tables, layers, states and versions in turns and at the same instant, and the ids they
// get never collide; a registration made on one road is found by name on the other at once;
// row ids of a table with system row ids start at 1 on both roads.
#include <array>
#include <barrier>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "server/listener/listener_fixture.h"
#include <gvb81.h>

namespace {

class TwoRoads : public listener_test::ListenerTest {
 protected:
  static std::string user_password() { return "pw-" + user_role(); }

  void SetUp() override {
    // Room for every round's layer and registration on both roads.
    defs = "CONNECTIONS 8\nLAYERS 200\nREGISTRATIONS 200\nRASTERCOLUMNS 10\nLOCKS 100\nSTATELOCKS 100\n"
           "MAXTABLELOCKS 100\nOBJECTLOCKS 100\n";
    ListenerTest::SetUp();
    if (HasFatalFailure()) return;
    make_user_schema();
    sql("INSERT INTO gvb.dbtune VALUES ('DEFAULTS', 'B_STORAGE', '')");
    std::filesystem::copy_file(GVB_SERVER_LIBRARY, home.root() + "/bin/libtendrdb281.so",
                               std::filesystem::copy_options::overwrite_existing);
    start();
  }
  void TearDown() override {
    disconnect_all();
    ListenerTest::TearDown();
    drop_user_schema();
  }

  void disconnect_all() {
    for (GV_CONNECTION* c : connections) GV_connection_free(c);
    connections.clear();
  }

  // The plain user, or the administrator, whose states take the allocator's ids as they come.
  GV_CONNECTION* connect(bool direct, bool administrator = false) {
    const std::string user = administrator ? svrsys_test::env("GVB_ADMIN_USER") : user_role();
    const std::string user_password = administrator ? password() : TwoRoads::user_password();
    GV_ERROR error{};
    GV_CONNECTION* c = nullptr;
    const std::string listener = "port:" + std::to_string(port);
    const std::string road = direct ? "gvb:db2:" + database : listener;
    const int rc = GV_connection_create(direct ? nullptr : "127.0.0.1", road.c_str(), direct ? nullptr : database.c_str(),
                                        user.c_str(), user_password.c_str(), &error, &c);
    EXPECT_EQ(rc, 0) << error.error_text << " " << error.dbms_text;
    if (c != nullptr) connections.push_back(c);
    return c;
  }

  // A nullable text column NAME of 20 characters, no row id.
  static GV_COLUMN_DEF name_column() {
    GV_COLUMN_DEF column{};
    std::snprintf(column.name, sizeof column.name, "NAME");
    column.column_type = GV_COLUMN_STRING;
    column.size = 20;
    column.nullable = 1;
    column.rowid_type = 3;
    return column;
  }

  // A table with an integer column: its registration id, or the failing status. With system
  // row ids the registration then names the column GV_ROW_ID, kept by the system.
  static int32_t create_table(GV_CONNECTION* c, const std::string& table, bool system_rowids = false) {
    GV_COLUMN_DEF columns[1]{};
    std::snprintf(columns[0].name, sizeof columns[0].name, "ID");
    columns[0].column_type = GV_COLUMN_INTEGER;
    columns[0].nullable = 1;
    columns[0].rowid_type = 3;
    int rc = GV_table_create(c, table.c_str(), 1, columns, nullptr);
    GV_REGINFO* info = nullptr;
    EXPECT_EQ(GV_reginfo_create(&info), 0);
    if (rc == 0) rc = GV_registration_get_info(c, table.c_str(), info);
    if (rc == 0 && system_rowids) {
      rc = GV_reginfo_set_rowid_column(info, "GV_ROW_ID", 1);
      if (rc == 0) rc = GV_registration_alter(c, info);
    }
    int32_t id = -1;
    if (rc == 0) rc = GV_reginfo_get_id(info, &id);
    GV_reginfo_free(info);
    return rc != 0 ? rc : id;
  }

  // A point layer on the table's column SHAPE: its layer id, or the failing status.
  static int32_t create_layer(GV_CONNECTION* c, const std::string& table) {
    GV_COORDREF* reference = nullptr;
    EXPECT_EQ(GV_coordref_create(&reference), 0);
    EXPECT_EQ(GV_coordref_set_xy(reference, -100, -100, 1000), 0);
    GV_LAYERINFO* layer = nullptr;
    EXPECT_EQ(GV_layerinfo_create(reference, &layer), 0);
    GV_coordref_free(reference);
    GV_ENVELOPE extent = {0, 0, 10, 10};
    int rc = GV_layerinfo_set_spatial_column(layer, table.c_str(), "SHAPE");
    if (rc == 0) rc = GV_layerinfo_set_shape_types(layer, 0x1 | 0x2);
    if (rc == 0) rc = GV_layerinfo_set_grid_sizes(layer, 1, 0, 0);
    if (rc == 0) rc = GV_layerinfo_set_envelope(layer, &extent);
    if (rc == 0) rc = GV_layer_create(c, layer, 0, 0);
    int32_t id = -1;
    if (rc == 0) rc = GV_layer_get_info(c, table.c_str(), "SHAPE", layer);
    if (rc == 0) rc = GV_layerinfo_get_id(layer, &id);
    GV_layerinfo_free(layer);
    return rc != 0 ? rc : id;
  }

  // A child of state 0: its id, or the failing status.
  static int32_t create_state(GV_CONNECTION* c) {
    GV_STATEINFO* fresh = nullptr;
    GV_STATEINFO* made = nullptr;
    EXPECT_EQ(GV_stateinfo_create(&fresh), 0);
    EXPECT_EQ(GV_stateinfo_create(&made), 0);
    int rc = GV_state_create(c, fresh, 0, made);
    int32_t id = -1;
    if (rc == 0) rc = GV_stateinfo_get_id(made, &id);
    GV_stateinfo_free(fresh);
    GV_stateinfo_free(made);
    return rc != 0 ? rc : id;
  }

  // A version on the state: its id, or the failing status.
  static int32_t create_version(GV_CONNECTION* c, const std::string& name, int32_t state) {
    GV_VERSIONINFO* wanted = nullptr;
    GV_VERSIONINFO* made = nullptr;
    EXPECT_EQ(GV_versioninfo_create(&wanted), 0);
    EXPECT_EQ(GV_versioninfo_create(&made), 0);
    EXPECT_EQ(GV_versioninfo_set_name(wanted, name.c_str()), 0);
    EXPECT_EQ(GV_versioninfo_set_state_id(wanted, state), 0);
    int rc = GV_version_create(c, wanted, 0, made);
    int32_t id = -1;
    if (rc == 0) rc = GV_versioninfo_get_id(made, &id);
    GV_versioninfo_free(wanted);
    GV_versioninfo_free(made);
    return rc != 0 ? rc : id;
  }

  // A row written through a stream on the connection, its row id (if any) left to the system:
  // 0, or the failing status.
  static int write_row(GV_CONNECTION* c, const std::string& table) {
    GV_STREAM* s = nullptr;
    int rc = GV_stream_create(c, &s);
    const char* columns[] = {"NAME"};
    if (rc == 0) rc = GV_stream_insert_table(s, table.c_str(), 1, columns);
    if (rc == 0) rc = GV_stream_set_string(s, 1, "first");
    if (rc == 0) rc = GV_stream_execute(s);
    if (s != nullptr) {
      const int freed = GV_stream_free(s);
      if (rc == 0) rc = freed;
    }
    return rc;
  }

  std::vector<GV_CONNECTION*> connections;
};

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

// Both roads create at the same instant: before each of its four creations, each road waits at
// a barrier for the other. Every creation succeeds with an id of its own, and no table stays
// behind without its registration.
TEST_F(TwoRoads, CreationsAtTheSameInstantOnTwoRoadsAllSucceedWithDistinctIds) {
  constexpr int kRounds = 20;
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
    std::vector<std::array<int32_t, 4>> made[2];
    std::barrier step(2);
    auto work = [&](int road) {
      GV_CONNECTION* c = roads[road];
      for (int round = 0; round < kRounds; ++round) {
        const std::string table = std::string("SAME_") + pair.tag + std::to_string(road) + "_" + std::to_string(round);
        std::array<int32_t, 4> ids{-1, -1, -1, -1};
        step.arrive_and_wait();
        ids[0] = create_table(c, table);
        step.arrive_and_wait();
        if (ids[0] > 0) ids[1] = create_layer(c, table);
        step.arrive_and_wait();
        ids[2] = create_state(c);
        step.arrive_and_wait();
        if (ids[2] > 0) ids[3] = create_version(c, "V" + table, ids[2]);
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
            ADD_FAILURE() << kinds[kind] << " of road " << road << ", round " << round << ": " << id;
          } else {
            EXPECT_TRUE(seen[kind].insert(id).second) << kinds[kind] << " id " << id << " twice";
          }
        }
    EXPECT_EQ(failed, 0);
  }
  const std::string schema = svrsys_test::env("GVB_ADMIN_USER");
  EXPECT_EQ(sql("SELECT count(*) FROM pg_tables WHERE schemaname = lower('" + schema + "') AND tablename LIKE "
                "'same\\_%' AND upper(tablename) NOT IN (SELECT table_name FROM gvb.table_registry)"),
            "0")
      << "a table without its registration";
  EXPECT_EQ(sql("SELECT count(*) FROM gvb.table_registry WHERE table_name LIKE 'SAME\\_%'"),
            std::to_string(2 * 2 * kRounds));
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
      GV_COLUMN_DEF columns[2] = {name_column()};
      std::snprintf(columns[1].name, sizeof columns[1].name, "OBJECTID");
      columns[1].column_type = GV_COLUMN_INTEGER;
      columns[1].rowid_type = 1;  // kept by the system
      GV_CONNECTION* maker = connect(one.made_direct, true);
      ASSERT_NE(maker, nullptr);
      ASSERT_EQ(GV_table_create(maker, table.c_str(), ids_later ? 1 : 2, columns, nullptr), 0);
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
      std::vector<int32_t> ids;
      const std::string listed =
          sql("SELECT string_agg(objectid::text, ',' ORDER BY objectid) FROM " + schema + "." + table);
      for (size_t at = 0; at < listed.size();) {
        const size_t comma = listed.find(',', at);
        ids.push_back(std::stoi(listed.substr(at, comma - at)));
        at = comma == std::string::npos ? listed.size() : comma + 1;
      }
      EXPECT_EQ(ids, expected);
      // A row with id 0 would be refused here (-22).
      GV_LOGINFO* info = nullptr;
      ASSERT_EQ(GV_loginfo_create(&info), 0);
      int rc = GV_loginfo_set_name(info, ("FIRST_IDS_" + std::to_string(++made)).c_str());
      if (rc == 0) rc = GV_loginfo_set_target_object(info, GV_LOG_TARGET_TABLE, table.c_str(), "");
      if (rc == 0) rc = GV_log_create(writer, info);
      int32_t descriptor = 0;
      if (rc == 0) rc = GV_log_open_log(writer, info, GV_LOG_APPEND, &descriptor);
      GV_loginfo_free(info);
      ASSERT_EQ(rc, 0);
      for (const int32_t id : ids) EXPECT_EQ(GV_log_add_id(writer, descriptor, id), 0) << "id " << id;
      EXPECT_EQ(GV_log_count(writer, descriptor), static_cast<int>(ids.size()));
      EXPECT_EQ(GV_log_close(writer, descriptor), 0);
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

}  // namespace
