// The guard of a column whose ids the system hands out, met by an owner, a user who may only
// insert (or update) and the administrator, on both roads and in SQL: one who is not the owner
// stores only ids his own session drew, or ids a committed row of the table already holds (and a
// second row with one is refused where the rows live); what a user other than the owner holds
// drawn is bounded by what his committed rows stored, so that an inserter's ahead cycle stops at
// once and a granted loader's bulk load passes beside him; a partitioned or inheriting table is no
// registration's or layer's, and a table attached to one later (a child, a copy made LIKE it)
// stops every write while the hierarchy stands; an adds table carries its layer's own guard; the
// rows hold their source in every subtransaction; a reset of a session's caches moves its ids
// epoch; the instance's start makes older id columns unique and mends older adds tables' guards;
// users' SQL functions are inlined.
#include <libpq-fe.h>
#include <poll.h>

#include <array>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "client/admin/two_roads_fixture.h"
#include "server/listener/listener_fixture.h"
#include <gvb81.h>

namespace {

using two_roads::Drawn;
using two_roads::PointShape;
using two_roads::connection_text;
using two_roads::Session;
using two_roads::stream_text;
using two_roads::TwoRoads;

// The SQLSTATE of the statement in the session: "" when it succeeds.
std::string state_of(Session& s, const std::string& text) {
  PGresult* r = PQexec(s.pg, text.c_str());
  const bool ok = PQresultStatus(r) == PGRES_COMMAND_OK || PQresultStatus(r) == PGRES_TUPLES_OK;
  const char* field = PQresultErrorField(r, PG_DIAG_SQLSTATE);
  std::string state = ok ? "" : field ? field : "?";
  PQclear(r);
  return state;
}

// The ids epoch the session's last answer reported.
std::string epoch_of(Session& s) {
  const char* value = PQparameterStatus(s.pg, "gvbcli.ids_epoch");
  return value ? value : "";
}

// A table of hers with system row ids (OBJECTID) and a point layer, written once on each road
// (so that both roads hold drawn batches), granted to the other user for `rights` (a layer
// grant's bits) and his use of her schema: the layer id and registration id.
struct Guarded {
  int32_t layer = 0, registration = 0;
};

class IdGuard : public TwoRoads {
 protected:
  std::string hers_sql(const std::string& text) {
    return svrsys_test::pg_as(user_role(), user_password(), database, text);
  }
  int64_t number(const std::string& text) {
    const std::string value = sql(text);
    return value.empty() ? 0 : std::stoll(value);
  }
  Guarded make_guarded(GV_CONNECTION* hers[2], const std::string& table, const std::string& other, int rights) {
    Guarded g;
    std::array<GV_COLUMN_DEF, 2> numbered = numbered_columns();
    EXPECT_EQ(GV_table_create(hers[0], table.c_str(), 2, numbered.data(), nullptr), 0);
    g.layer = create_layer(hers[0], table);
    g.registration = registration_id(hers[1], table);
    for (int road = 0; road < 2; ++road) EXPECT_EQ(write_point(hers[road], table, 1), 0) << "road " << road;
    EXPECT_EQ(GV_layer_grant_access(hers[1], table.c_str(), "SHAPE", rights, 0, other.c_str()), 0);
    hers_sql("GRANT USAGE ON SCHEMA " + user_role() + " TO " + other);
    return g;
  }
  // A table of hers with system row ids (OBJECTID), made on a direct connection: its
  // registration id.
  std::string numbered_table(const char* name) {
    GV_CONNECTION* c = connect(true);
    std::array<GV_COLUMN_DEF, 2> numbered = numbered_columns();
    EXPECT_EQ(GV_table_create(c, name, 2, numbered.data(), nullptr), 0);
    return std::to_string(registration_id(c, name));
  }
  // A session's draws of `wanted` row ids of the registration until one is refused.
  static Drawn draw_until_refused(Session& s, const std::string& registration, int wanted = 1024) {
    return two_roads::draw_until_refused(s, 0, std::stoi(registration), wanted);
  }
  // One row written through a stream on the connection (a name, and with `point` a point in the
  // reference of create_layer): "0", or the failing status and the stream's text.
  static std::string written(GV_CONNECTION* c, const std::string& table, bool point) {
    const two_roads::PointShape made;
    GV_STREAM* st = nullptr;
    const char* columns[] = {"NAME", "SHAPE"};
    int rc = GV_stream_create(c, &st);
    if (rc == 0) rc = GV_stream_insert_table(st, table.c_str(), point ? 2 : 1, columns);
    if (rc == 0) rc = GV_stream_set_string(st, 1, "written");
    if (rc == 0 && point) rc = GV_stream_set_shape(st, 2, made.shape);
    if (rc == 0) rc = GV_stream_execute(st);
    std::string answer = std::to_string(rc) + (rc != 0 && st ? " " + stream_text(st) : "");
    if (st && GV_stream_free(st) != 0 && rc == 0) answer = "freed: " + stream_text(st);
    return answer;
  }
  // The server log of the private cluster (beside its socket folder).
  static std::string server_log() {
    std::ifstream in(std::filesystem::path(svrsys_test::env("PGHOST")).parent_path() / "server.log");
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
};

// A user who may insert and update her table stores none of the ids her connections drew and did
// not store (her batches' next ids on both roads), nor ids above them or far above every one, as a
// row id or a feature id, while she writes on both roads; what he drew himself he stores, and an
// update of her rows that keeps their ids goes through. A second row with an id a row holds is
// refused where the rows live (the unique indexes of both columns). Her every insert answers 0 and
// no id is in her table twice. What he drew before her source was set anew is refused as void.
TEST_F(IdGuard, AnInserterStoresOnlyIdsHisSessionDrewAndNoIdTwice) {
  const std::string other = add_other_role("guard_m_");
  GV_CONNECTION* hers[] = {connect(true), connect(false)};
  ASSERT_NE(hers[0], nullptr);
  ASSERT_NE(hers[1], nullptr);
  const Guarded g = make_guarded(hers, "GUARDED", other, 8 /* insert */ | 4 /* update */ | 2 /* select */);
  ASSERT_GT(g.layer, 0);
  ASSERT_GT(g.registration, 0);
  const std::string table = user_role() + ".guarded";
  const std::string rows = "gvb.gvb_rowids_" + std::to_string(g.registration);
  const std::string features = "gvb.gvb_fids_" + std::to_string(g.layer);
  Session his(database, other, "pw-" + other);
  ASSERT_TRUE(his.ok());
  const std::string his_row = his.run("SELECT gvbcli.draw_ids(0, " + std::to_string(g.registration) + ", 1)");
  const std::string his_feature = his.run("SELECT gvbcli.draw_ids(1, " + std::to_string(g.layer) + ", 1)");
  ASSERT_EQ(his_row.find("failed"), std::string::npos) << his_row;
  ASSERT_EQ(his_feature.find("failed"), std::string::npos) << his_feature;
  auto insert = [&](const std::string& row_id, const std::string& feature_id) {
    return "INSERT INTO " + table + " (name, objectid, gv_row_id) VALUES ('his', " + row_id + ", " + feature_id + ")";
  };

  // Every id her batches hold unstored, the first ones above them, one far above.
  const int64_t row_top = number("SELECT last_value FROM " + rows);
  const int64_t feature_top = number("SELECT last_value FROM " + features);
  const std::string stored_rows = hers_sql("SELECT string_agg(objectid::text, ',') FROM " + table);
  const std::string stored_features = hers_sql("SELECT string_agg(gv_row_id::text, ',') FROM " + table);
  const int64_t his_rows = std::stoll(his_row), his_features = std::stoll(his_feature);
  int tried = 0;
  for (int64_t id = 1; id <= row_top + 4; ++id) {
    if (("," + stored_rows + ",").find("," + std::to_string(id) + ",") != std::string::npos) continue;
    if (id >= his_rows && id < his_rows + 4) continue;  // his own draw
    EXPECT_EQ(state_of(his, insert(std::to_string(id), his_feature)), "428C9") << "row id " << id;
    ++tried;
  }
  for (int64_t id = 1; id <= feature_top + 16; ++id) {
    if (("," + stored_features + ",").find("," + std::to_string(id) + ",") != std::string::npos) continue;
    if (id >= his_features && id < his_features + 16) continue;
    EXPECT_EQ(state_of(his, insert(his_row, std::to_string(id))), "428C9") << "feature id " << id;
    ++tried;
  }
  EXPECT_GT(tried, 20) << "her batches' unstored ids";
  EXPECT_EQ(state_of(his, insert("2147483000", his_feature)), "428C9");
  EXPECT_EQ(state_of(his, insert(his_row, "2147483000")), "428C9");
  // Ids her rows hold: a second row with one is refused by the unique index of its column.
  const std::string her_row = hers_sql("SELECT min(objectid) FROM " + table);
  const std::string her_feature = hers_sql("SELECT min(gv_row_id) FROM " + table);
  EXPECT_EQ(state_of(his, insert(her_row, his_feature)), "23505");
  EXPECT_EQ(state_of(his, insert(his_row, her_feature)), "23505");
  // An update of her row keeps its ids; one that sets an id nobody handed him is refused.
  EXPECT_EQ(his.run("WITH u AS (UPDATE " + table + " SET name = 'updated' WHERE objectid = " + her_row +
                    " RETURNING 1) SELECT count(*) FROM u"),
            "1");
  EXPECT_EQ(state_of(his, "UPDATE " + table + " SET objectid = 2147483000 WHERE objectid = " + her_row), "428C9");
  EXPECT_EQ(state_of(his, "UPDATE " + table + " SET gv_row_id = " + std::to_string(feature_top + 1) +
                              " WHERE objectid = " + her_row),
            "428C9");
  // What his session drew he stores.
  EXPECT_EQ(state_of(his, insert(his_row, his_feature)), "");
  // Ids he gave back are no longer his: her next draw hands them out.
  const std::string r = std::to_string(g.registration);
  const std::string given = his.run("SELECT gvbcli.draw_ids(0, " + r + ", 4)");
  ASSERT_EQ(his.run("SELECT gvbcli.return_ids(0, " + r + ", " + given + ")"), "t");
  Session her_sql(database, user_role(), user_password());
  ASSERT_EQ(her_sql.run("SELECT gvbcli.draw_ids(0, " + r + ", 4)"), given);
  const std::string fresh_feature = his.run("SELECT gvbcli.draw_ids(1, " + std::to_string(g.layer) + ", 1)");
  EXPECT_EQ(state_of(his, insert(given, fresh_feature)), "428C9") << "an id he gave back";

  // Beside her writes on both roads, he keeps storing her drawn batches' next ids.
  std::atomic<bool> done{false};
  std::atomic<int> his_tries{0}, his_stored{0};
  std::thread taker([&] {
    Session admin(database, svrsys_test::env("GVB_ADMIN_USER"), password());
    Session owner(database, user_role(), user_password());
    Session again(database, other, "pw-" + other);
    const std::string drawn_feature = again.run("SELECT gvbcli.draw_ids(1, " + std::to_string(g.layer) + ", 1)");
    const std::string drawn_row = again.run("SELECT gvbcli.draw_ids(0, " + std::to_string(g.registration) + ", 1)");
    if (drawn_feature.find_first_not_of("0123456789") != std::string::npos ||
        drawn_row.find_first_not_of("0123456789") != std::string::npos) {
      ADD_FAILURE() << "his draws: " << drawn_feature << " " << drawn_row;
      return;
    }
    while (!done.load()) {
      const std::string top = admin.run("SELECT last_value FROM " + rows);
      const std::string stored = owner.run("SELECT max(objectid) FROM " + table + " WHERE name <> 'his'");
      const std::string ftop = admin.run("SELECT last_value FROM " + features);
      const std::string fstored = owner.run("SELECT max(gv_row_id) FROM " + table + " WHERE name <> 'his'");
      const std::string read = top + stored + ftop + fstored;
      if (top.empty() || stored.empty() || ftop.empty() || fstored.empty()) continue;
      if (read.find_first_not_of("0123456789") != std::string::npos) {
        ADD_FAILURE() << "read " << top << " " << stored << " " << ftop << " " << fstored;
        return;
      }
      const int64_t own_row = std::stoll(drawn_row), own_feature = std::stoll(drawn_feature);
      for (int64_t id = std::stoll(stored) + 1; id <= std::stoll(top); ++id) {
        if (id >= own_row && id < own_row + 4) continue;
        ++his_tries;
        if (state_of(again, insert(std::to_string(id), drawn_feature)).empty()) ++his_stored;
      }
      for (int64_t id = std::stoll(fstored) + 1; id <= std::stoll(ftop); ++id) {
        if (id >= own_feature && id < own_feature + 16) continue;
        ++his_tries;
        if (state_of(again, insert(drawn_row, std::to_string(id))).empty()) ++his_stored;
      }
    }
  });
  // Her streams of 50 points on each road, until he has tried a good many of her batches' ids.
  int answers[2] = {0, 0}, written[2] = {0, 0};
  auto writes = [&](int road) {
    for (int n = 0; n < 200 && answers[road] == 0 && (n < 4 || his_tries.load() < 100); ++n)
      if ((answers[road] = write_point(hers[road], "GUARDED", 50)) == 0) written[road] += 50;
  };
  std::thread second(writes, 1);
  writes(0);
  second.join();
  done = true;
  taker.join();
  EXPECT_EQ(answers[0], 0) << "direct";
  EXPECT_EQ(answers[1], 0) << "listener";
  std::printf("her writes %d and %d rows; he tried %d ids of her batches, stored %d\n", written[0], written[1],
              his_tries.load(), his_stored.load());
  EXPECT_GT(his_tries.load(), 0);
  EXPECT_EQ(his_stored.load(), 0) << "ids of her batches stored by him";
  EXPECT_EQ(hers_sql("SELECT count(DISTINCT objectid) = count(*) AND count(DISTINCT gv_row_id) = count(*) FROM " +
                     table),
            "t");
  EXPECT_EQ(hers_sql("SELECT count(*) FROM " + table + " WHERE name <> 'his'"),
            std::to_string(2 + written[0] + written[1]));
  // Ids he drew before her source was set anew are void: refused as such (his unit of work goes
  // whole), not as ids never handed to him.
  const std::string before_restart = his.run("SELECT gvbcli.draw_ids(0, " + r + ", 4)");
  ASSERT_EQ(her_sql.run("SELECT gvb.gvb_restart_ids(0, " + r + ")"), "0");
  EXPECT_EQ(state_of(his, insert(before_restart, fresh_feature)), "40001") << "an id drawn before the restart";
}

constexpr int64_t kAheadMost = int64_t{1} << 24;

// The ahead cycle: a user who may only insert draws her row ids up to his bound, stores a row with
// the top id he drew (his own draw, so the guard passes it, and the largest stored id moves up
// with it) and draws again. What he holds drawn is bounded by what his committed rows stored, not
// by the largest id: after his first round his draws are refused, in SQL and through the client
// on both roads, while her draws and writes answer 0 and her ids are far from used up. His bound
// lets no ids go with time in this test (a superuser's setting of his); set back, time gives
// him room again.
TEST_F(IdGuard, AnInsertersAheadCycleStopsAtOnceAndTheOwnersIdsLast) {
  const std::string other = add_other_role("guard_a_");
  const std::string r = numbered_table("AHEAD");
  const std::string table = user_role() + ".ahead";
  hers_sql("GRANT USAGE ON SCHEMA " + user_role() + " TO " + other + "; GRANT INSERT ON " + table + " TO " + other);
  svrsys_test::pg_super(database, "ALTER ROLE " + other + " SET gvbcli.others_held_ids_a_day = 0");
  GV_CONNECTION* hers[] = {connect(true), connect(false)};
  ASSERT_NE(hers[0], nullptr);
  ASSERT_NE(hers[1], nullptr);
  for (GV_CONNECTION* c : hers) ASSERT_EQ(write_row(c, "AHEAD", 2), 0);
  Session his(database, other, "pw-" + other);
  Session her_sql(database, user_role(), user_password());
  ASSERT_TRUE(his.ok() && her_sql.ok());
  std::vector<int64_t> rounds;
  std::string refusal;
  for (int round = 1; round <= 4; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const Drawn d = draw_until_refused(his, r);
    rounds.push_back(d.ids);
    refusal = d.refusal;
    EXPECT_EQ(refusal.substr(0, 7), "53400: ") << refusal;
    if (d.ids > 0) {
      EXPECT_EQ(state_of(his, "INSERT INTO " + table + " (name, objectid) VALUES ('his', " + std::to_string(d.last + 1023) +
                                  ")"),
                "");
    }
    const std::string drawn = her_sql.run("SELECT gvbcli.draw_ids(0, " + r + ", 1024)");
    EXPECT_EQ(drawn.find_first_not_of("0123456789"), std::string::npos) << drawn;
    for (int road = 0; road < 2; ++road) EXPECT_EQ(write_row(hers[road], "AHEAD", 2), 0) << "road " << road;
  }
  EXPECT_GT(rounds[0], kAheadMost - 65536) << "his first round draws up to the bound";
  for (size_t n = 1; n < rounds.size(); ++n) EXPECT_EQ(rounds[n], 0) << "round " << n + 1;
  EXPECT_NE(refusal.find("a user other than the table's owner holds at most 16777216"), std::string::npos)
      << refusal;
  const int64_t top = number("SELECT last_value FROM gvb.gvb_rowids_" + r);
  EXPECT_LT(top, 2 * kAheadMost) << "her row ids handed out";

  // Through the client (which reads the table's description: SELECT too) his writes are refused on
  // both roads, the draw's refusal and its text.
  hers_sql("GRANT SELECT ON " + table + " TO " + other);
  auto his_write = [&](GV_CONNECTION* c) {
    GV_STREAM* st = nullptr;
    const char* columns[] = {"NAME"};
    int rc = GV_stream_create(c, &st);
    if (rc == 0) rc = GV_stream_insert_table(st, (user_role() + ".AHEAD").c_str(), 1, columns);
    if (rc == 0) rc = GV_stream_set_string(st, 1, "his");
    if (rc == 0) rc = GV_stream_execute(st);
    const std::string text = st ? two_roads::stream_text(st) : "";
    if (st && GV_stream_free(st) != 0 && rc == 0) rc = -1;
    return std::make_pair(rc, text);
  };
  for (bool direct : {true, false}) {
    GV_CONNECTION* c = connect_as(direct, other, "pw-" + other);
    ASSERT_NE(c, nullptr);
    const auto [rc, text] = his_write(c);
    EXPECT_EQ(rc, -51) << "direct " << direct << ": " << text;
    EXPECT_NE(text.find("holds at most"), std::string::npos) << text;
  }
  // His bound set back to let ids go with time: his new connections' writes pass.
  svrsys_test::pg_super(database, "ALTER ROLE " + other + " RESET gvbcli.others_held_ids_a_day");
  for (bool direct : {true, false}) EXPECT_EQ(his_write(connect_as(direct, other, "pw-" + other)).first, 0);
  EXPECT_EQ(hers_sql("SELECT count(DISTINCT objectid) = count(*) FROM " + table), "t");
  EXPECT_EQ(hers_sql("SELECT count(*) FROM " + table + " WHERE name <> 'his'"), std::to_string(4 + 4 * 4));
}

// A user granted INSERT who loads rows draws as many ids as he stores. Beside another grantee who
// drew up to his bound and stored nothing (his last run given back), the loader's load of many
// rows in one transaction passes, and so does his load in one transaction after another: each
// grantee's bound is his own.
TEST_F(IdGuard, AGrantedLoadersBulkLoadPassesInOneTransactionAndInSeveral) {
  const std::string other = add_other_role("guard_l_"), drawer = add_other_role("guard_d_");
  const std::string r = numbered_table("LOADED");
  const std::string table = user_role() + ".loaded";
  hers_sql("GRANT USAGE ON SCHEMA " + user_role() + " TO " + other + ", " + drawer + "; GRANT INSERT ON " + table +
           " TO " + other + ", " + drawer);
  Session loader(database, other, "pw-" + other), at_the_bound(database, drawer, "pw-" + drawer);
  ASSERT_TRUE(loader.ok() && at_the_bound.ok());
  auto to_the_bound = [&] {
    const Drawn d = draw_until_refused(at_the_bound, r);
    EXPECT_NE(d.refusal.find("holds at most"), std::string::npos) << d.refusal;
    if (d.ids > 0) {
      EXPECT_EQ(at_the_bound.run("SELECT gvbcli.return_ids(0, " + r + ", " + std::to_string(d.last) + ")"), "t");
    }
  };
  const struct {
    const char* load;
    const char* each;  // what ends each of its 16 runs of 1,024 rows
  } loads[] = {{"one transaction", ""}, {"one transaction a run", "COMMIT;"}};
  int64_t rows = 0;
  for (const auto& [load, each] : loads) {
    SCOPED_TRACE(load);
    to_the_bound();
    EXPECT_EQ(loader.run("DO $d$ DECLARE f bigint; BEGIN FOR run IN 1..16 LOOP f := gvbcli.draw_ids(0, " + r +
                         ", 1024); INSERT INTO " + table + " (name, objectid) SELECT 'load', n FROM "
                         "generate_series(f, f + 1023) n; " + each + " END LOOP; END $d$"),
              "");
    rows += 16 * 1024;
    EXPECT_EQ(hers_sql("SELECT count(*) FROM " + table), std::to_string(rows));
  }
  EXPECT_EQ(hers_sql("SELECT count(DISTINCT objectid) = count(*) FROM " + table), "t");
  EXPECT_EQ(write_row(connect(false), "LOADED", 2), 0);
}

// A session that asked the guard by hand of a table with no layer yet, for the layer numbers that
// may come next, gains nothing by it: once the owner makes the layer there and grants him INSERT,
// the same session's row with a feature id far ahead is refused, and her writes go on.
TEST_F(IdGuard, TheGuardAskedByHandBeforeTheLayerWasMadeWidensNothing) {
  const std::string other = add_other_role("guard_h_");
  GV_CONNECTION* hers = connect(false);
  ASSERT_NE(hers, nullptr);
  GV_COLUMN_DEF names[1] = {name_column()};
  ASSERT_EQ(GV_table_create(hers, "LATER", 1, names, nullptr), 0);
  const std::string table = user_role() + ".later";
  hers_sql("GRANT USAGE ON SCHEMA " + user_role() + " TO " + other);
  Session his(database, other, "pw-" + other);
  ASSERT_TRUE(his.ok());
  const int64_t next = number("SELECT coalesce(max(layer_id), 0) FROM gvb.layers") + 1;
  for (int64_t layer = next; layer < next + 8; ++layer)
    EXPECT_EQ(his.run("SELECT gvbcli.ids_stored_ok(1, " + std::to_string(layer) + ", '" + table +
                      "'::regclass, 2147483000)"),
              "t")
        << "no layer there yet: nothing to guard";
  const int32_t layer = create_layer(hers, "LATER");
  ASSERT_GE(layer, next);
  ASSERT_LT(layer, next + 8) << "the layer's number was among those he asked about";
  ASSERT_EQ(GV_layer_grant_access(hers, "LATER", "SHAPE", 8 /* insert */, 0, other.c_str()), 0);
  EXPECT_EQ(state_of(his, "INSERT INTO " + table + " (name, gv_row_id) VALUES ('his', 2147483000)"), "428C9");
  EXPECT_EQ(hers_sql("SELECT count(*) FROM " + table + " WHERE gv_row_id > 1000"), "0");
  EXPECT_EQ(write_point(hers, "LATER", 3), 0);
  EXPECT_EQ(write_point(connect(true), "LATER", 3), 0);
}

// A partitioned table, a partition, a table that inherits and one inherited from are no
// registration's and no layer's (-66, the text saying why), on both roads. A child the owner
// attaches to a registered table later makes the two a hierarchy, which the guard refuses at every
// write as the registration refuses it: a row into the child or into the table, his or hers, in
// SQL and through the client on both roads (0A000, the text naming the hierarchy), nothing stored;
// once she lets the child go her writes go on.
TEST_F(IdGuard, PartitionsAndInheritanceAreRefusedAndALaterChildStopsEveryWrite) {
  const std::string other = add_other_role("guard_p_");
  const std::string s = user_role();
  hers_sql("CREATE TABLE " + s + ".parted (name VARCHAR(20), objectid INTEGER NOT NULL) PARTITION BY RANGE (objectid); "
           "CREATE TABLE " + s + ".parted_one PARTITION OF " + s + ".parted FOR VALUES FROM (0) TO (2147483647); "
           "CREATE TABLE " + s + ".parent (name VARCHAR(20), objectid INTEGER); "
           "CREATE TABLE " + s + ".child () INHERITS (" + s + ".parent)");
  const struct {
    const char* table;
    const char* says;
  } refused[] = {{"PARTED", "is partitioned"},
                 {"PARTED_ONE", "is a partition"},
                 {"CHILD", "inherits from another table"},
                 {"PARENT", "is inherited from"}};
  for (const bool direct : {true, false}) {
    GV_CONNECTION* c = connect(direct);
    ASSERT_NE(c, nullptr);
    for (const auto& [table, says] : refused) {
      SCOPED_TRACE(std::string(table) + (direct ? " direct" : " listener"));
      GV_REGINFO* info = nullptr;
      ASSERT_EQ(GV_reginfo_create(&info), 0);
      EXPECT_EQ(GV_reginfo_set_table_name(info, table), 0);
      EXPECT_EQ(GV_reginfo_set_rowid_column(info, "OBJECTID", 1), 0);
      EXPECT_EQ(GV_registration_create(c, info), -66);
      GV_reginfo_free(info);
      GV_ERROR error{};
      GV_connection_get_ext_error(c, &error);
      EXPECT_NE(std::string(error.error_text).find(says), std::string::npos) << error.error_text;
      EXPECT_EQ(create_layer(c, table), -66);
      GV_connection_get_ext_error(c, &error);
      EXPECT_NE(std::string(error.error_text).find(says), std::string::npos) << error.error_text;
    }
  }
  EXPECT_EQ(sql("SELECT count(*) FROM gvb.table_registry WHERE owner = upper('" + s + "') AND table_name IN "
                "('PARTED', 'PARTED_ONE', 'CHILD', 'PARENT')"),
            "0");
  EXPECT_EQ(sql("SELECT count(*) FROM gvb.layers WHERE owner = upper('" + s + "')"), "0");

  // A child attached to a registered table later.
  const std::string registration = numbered_table("ADOPTING");
  GV_CONNECTION* hers[] = {connect(true), connect(false)};
  ASSERT_NE(hers[0], nullptr);
  ASSERT_NE(hers[1], nullptr);
  ASSERT_EQ(write_row(hers[1], "ADOPTING", 2), 0);
  const std::string parent = s + ".adopting", child = s + ".adopted";
  hers_sql("CREATE TABLE " + child + " () INHERITS (" + parent + "); GRANT USAGE ON SCHEMA " + s + " TO " + other +
           "; GRANT INSERT ON " + parent + ", " + child + " TO " + other);
  Session his(database, other, "pw-" + other);
  Session her(database, user_role(), user_password());
  ASSERT_TRUE(his.ok() && her.ok());
  const std::string drawn = his.run("SELECT gvbcli.draw_ids(0, " + registration + ", 1)");
  const std::string her_drawn = her.run("SELECT gvbcli.draw_ids(0, " + registration + ", 1)");
  ASSERT_EQ(drawn.find("failed"), std::string::npos) << drawn;
  ASSERT_EQ(her_drawn.find("failed"), std::string::npos) << her_drawn;
  auto row = [&](const std::string& table, const std::string& id) {
    return "INSERT INTO " + table + " (name, objectid) VALUES ('sql', " + id + ")";
  };
  for (const std::string& table : {child, parent}) {
    SCOPED_TRACE(table);
    for (const std::string& id : {std::string("2147483000"), drawn}) EXPECT_EQ(state_of(his, row(table, id)), "0A000");
    EXPECT_EQ(state_of(her, row(table, her_drawn)), "0A000");
  }
  for (int road = 0; road < 2; ++road)
    EXPECT_NE(written(hers[road], "ADOPTING", false).find("is in an inheritance hierarchy"), std::string::npos)
        << "road " << road;
  EXPECT_EQ(hers_sql("SELECT count(*) FROM " + parent), "2") << "nothing stored in the hierarchy";
  hers_sql("ALTER TABLE " + child + " NO INHERIT " + parent);
  for (int road = 0; road < 2; ++road) EXPECT_EQ(write_row(hers[road], "ADOPTING", 1), 0) << "road " << road;
  EXPECT_EQ(state_of(her, row(parent, her_drawn)), "");
  EXPECT_EQ(hers_sql("SELECT count(*) || ' ' || count(DISTINCT objectid) FROM " + parent), "5 5");
}

// Her layer on a table whose row ids the system keeps, its rows written, then the registration
// made multiversioned: the adds table carries the layer's own guard and no copy of the business
// table's guards, and refuses his feature id of his choosing as the business table does (428C9 in
// SQL; through the client, in a state of his, -170 for an id of his), while his edit of her row in
// his state (whose copy keeps the row's ids) and his new row there are stored. An adds table an
// older build gave an unnamed copy of the layer's guard refuses his id all the same, and the
// instance's start (the administrator's upkeep) puts the layer's own guard there in its place.
TEST_F(IdGuard, AnAddsTableCarriesTheLayersOwnGuardAndRefusesWhatItsTableRefuses) {
  const std::string other = add_other_role("guard_v_");
  GV_CONNECTION* hers[] = {connect(true), connect(false)};
  ASSERT_NE(hers[0], nullptr);
  ASSERT_NE(hers[1], nullptr);
  const Guarded g =
      make_guarded(hers, "VERSIONED", other, 16 /* delete */ | 8 /* insert */ | 4 /* update */ | 2 /* select */);
  ASSERT_GT(g.layer, 0);
  const std::string s = user_role(), table = s + ".versioned", r = std::to_string(g.registration),
                    l = std::to_string(g.layer), adds = s + ".a" + r;
  GV_REGINFO* info = nullptr;
  ASSERT_EQ(GV_reginfo_create(&info), 0);
  ASSERT_EQ(GV_registration_get_info(hers[0], "VERSIONED", info), 0);
  ASSERT_EQ(GV_reginfo_set_multiversion(info, 1), 0);
  ASSERT_EQ(GV_registration_alter(hers[0], info), 0) << connection_text(hers[0]);
  GV_reginfo_free(info);
  auto checks_of = [&](const std::string& relation) {
    return hers_sql("SELECT string_agg(conname, ',' ORDER BY conname) FROM pg_constraint WHERE contype = 'c' AND "
                    "conrelid = '" + relation + "'::regclass");
  };
  const std::string own_guards = "gvb_ids_0_" + r + ",gvb_ids_1_" + l;
  EXPECT_EQ(checks_of(adds), own_guards) << "the adds table's guards: its objects' own, no copy";
  hers_sql("GRANT INSERT, UPDATE, SELECT ON " + adds + " TO " + other);

  Session his(database, other, "pw-" + other);
  ASSERT_TRUE(his.ok());
  GV_CONNECTION* his_roads[] = {connect_as(true, other, "pw-" + other), connect_as(false, other, "pw-" + other)};
  ASSERT_NE(his_roads[0], nullptr);
  ASSERT_NE(his_roads[1], nullptr);
  const int32_t state = create_state(his_roads[0]);
  ASSERT_GT(state, 0);
  const std::string row = his.run("SELECT gvbcli.draw_ids(0, " + r + ", 4)");
  const std::string feature = his.run("SELECT gvbcli.draw_ids(1, " + l + ", 16)");
  ASSERT_EQ((row + feature).find("failed"), std::string::npos) << row << " " << feature;
  auto into = [&](const std::string& relation, const std::string& feature_id, bool in_state) {
    return "INSERT INTO " + relation + " (name, objectid, gv_row_id" + (in_state ? ", gvb_state_id" : "") +
           ") VALUES ('his', " + row + ", " + feature_id + (in_state ? ", " + std::to_string(state) : "") + ")";
  };
  auto refused_as_its_table = [&](const char* when) {
    SCOPED_TRACE(when);
    EXPECT_EQ(state_of(his, into(table, "2147483000", false)), "428C9");
    EXPECT_EQ(state_of(his, into(adds, "2147483000", true)), "428C9");
    for (int road = 0; road < 2; ++road) {
      GV_STREAM* st = nullptr;
      ASSERT_EQ(GV_stream_create(his_roads[road], &st), 0);
      const char* columns[] = {"NAME", "OBJECTID"};
      const int32_t chosen = 2000000000;
      int rc = GV_stream_set_state(st, state, 0, 0);
      if (rc == 0) rc = GV_stream_insert_table(st, (s + ".VERSIONED").c_str(), 2, columns);
      if (rc == 0) rc = GV_stream_set_string(st, 1, "his");
      if (rc == 0) rc = GV_stream_set_integer(st, 2, &chosen);
      EXPECT_EQ(rc, -170) << "road " << road;
      GV_stream_free(st);
    }
  };
  refused_as_its_table("the adds table made by this build");

  // In his state, on both roads: her row copied from another state that sees it as it is (the copy
  // keeps her row's ids: the system's fixed change, run as him), then edited; and a row of his
  // there.
  const int32_t source = create_state(his_roads[1]);
  ASSERT_GT(source, 0);
  const std::string her_row = hers_sql("SELECT min(objectid) FROM " + table);
  const std::string her_feature = hers_sql("SELECT gv_row_id FROM " + table + " WHERE objectid = " + her_row);
  const std::string his_copy = "SELECT string_agg(name || ' ' || gv_row_id, ',') FROM " + adds + " WHERE objectid = " +
                               her_row + " AND gvb_state_id = " + std::to_string(state);
  for (int road = 0; road < 2; ++road) {
    SCOPED_TRACE(road == 0 ? "direct" : "listener");
    GV_STREAM* st = nullptr;
    ASSERT_EQ(GV_stream_create(his_roads[road], &st), 0);
    const int32_t ids[] = {std::stoi(her_row)};
    int rc = GV_stream_set_state(st, state, source, 1);
    if (rc == 0) rc = GV_stream_copy_state_rows(st, (s + ".VERSIONED").c_str(), ids, 1);
    EXPECT_EQ(rc, 0) << stream_text(st);
    EXPECT_EQ(GV_connection_commit_transaction(his_roads[road]), 0);
    EXPECT_EQ(hers_sql(his_copy), "point " + her_feature) << "the state's copy keeps her row's feature id";
    const char* columns[] = {"NAME"};
    const std::string which = "OBJECTID = " + her_row;
    rc = GV_stream_set_state(st, state, 0, 0);
    if (rc == 0) rc = GV_stream_update_table(st, (s + ".VERSIONED").c_str(), 1, columns, which.c_str());
    if (rc == 0) rc = GV_stream_set_string(st, 1, "edited");
    if (rc == 0) rc = GV_stream_execute(st);
    EXPECT_EQ(rc, 0) << stream_text(st);
    GV_stream_free(st);
    EXPECT_EQ(GV_connection_commit_transaction(his_roads[road]), 0);
    EXPECT_EQ(hers_sql(his_copy).rfind("edited ", 0), 0u) << hers_sql(his_copy);
  }
  EXPECT_EQ(state_of(his, into(adds, feature, true)), "");
  EXPECT_EQ(hers_sql("SELECT count(*) FROM " + adds + " WHERE name = 'his'"), "1");

  // What an older build left: an unnamed copy of the layer's guard, not its own.
  hers_sql("ALTER TABLE " + adds + " DROP CONSTRAINT gvb_ids_1_" + l + "; ALTER TABLE " + adds +
           " ADD CHECK (gvbcli.ids_stored_ok(1, " + l + ", tableoid, gv_row_id)) NOT VALID");
  ASSERT_NE(checks_of(adds), own_guards);
  refused_as_its_table("an older build's copy");
  disconnect_all();
  ASSERT_EQ(stop(), 0);
  start();  // the instance's start, whose upkeep the administrator's session runs
  EXPECT_TRUE(listener_test::eventually([&] { return checks_of(adds) == own_guards; })) << checks_of(adds);
}

// A row another transaction is writing holds no id yet: her open unit stores a feature id it drew,
// and his row with that id is refused at once (428C9), never left to wait on her row at the unique
// index; she rolls back and her unit stores the same ids again. In SQL, and her unit through the
// client on both roads (his every try of the ids her open unit drew refused at once).
TEST_F(IdGuard, ARowOfAnOpenUnitHoldsNoIdForAnother) {
  const std::string other = add_other_role("guard_u_");
  GV_CONNECTION* hers[] = {connect(true), connect(false)};
  ASSERT_NE(hers[0], nullptr);
  ASSERT_NE(hers[1], nullptr);
  const Guarded g = make_guarded(hers, "UNCOMMITTED", other, 8 /* insert */ | 2 /* select */);
  ASSERT_GT(g.layer, 0);
  const std::string table = user_role() + ".uncommitted", l = std::to_string(g.layer),
                    r = std::to_string(g.registration);
  Session his(database, other, "pw-" + other);
  Session her(database, user_role(), user_password());
  ASSERT_TRUE(his.ok() && her.ok());
  const std::string his_row = his.run("SELECT gvbcli.draw_ids(0, " + r + ", 4)");
  ASSERT_EQ(his_row.find("failed"), std::string::npos) << his_row;
  // His row with the feature id: its SQLSTATE ("" stored), or "waits" when it waits on a lock (it
  // is then let go by her rollback, and its answer read).
  auto his_answer = [&](const std::string& feature) {
    const std::string text =
        "INSERT INTO " + table + " (name, objectid, gv_row_id) VALUES ('his', " + his_row + ", " + feature + ")";
    if (PQsendQuery(his.pg, text.c_str()) != 1) return std::string("not sent");
    const std::string pid = std::to_string(PQbackendPID(his.pg));
    bool answered = false;
    pollfd answer{PQsocket(his.pg), POLLIN, 0};
    poll(&answer, 1, 500);  // the answer's arrival, most often; else the lock table tells
    EXPECT_TRUE(listener_test::eventually([&] {
      if (PQconsumeInput(his.pg) == 1 && PQisBusy(his.pg) == 0) return answered = true;
      return sql("SELECT count(*) FROM pg_locks WHERE NOT granted AND pid = " + pid) != "0";
    }));
    if (!answered) return std::string("waits");
    std::string state;
    while (PGresult* result = PQgetResult(his.pg)) {
      const char* field = PQresultErrorField(result, PG_DIAG_SQLSTATE);
      if (field) state = field;
      PQclear(result);
    }
    return state;
  };
  auto drain = [&] {
    while (PGresult* result = PQgetResult(his.pg)) PQclear(result);
  };

  ASSERT_EQ(her.run("BEGIN"), "");
  const std::string row = her.run("SELECT gvbcli.draw_ids(0, " + r + ", 4)");
  const std::string feature = her.run("SELECT gvbcli.draw_ids(1, " + l + ", 16)");
  const std::string hers_row =
      "INSERT INTO " + table + " (name, objectid, gv_row_id) VALUES ('hers', " + row + ", " + feature + ")";
  ASSERT_EQ(state_of(her, hers_row), "");
  const std::string answer = his_answer(feature);
  EXPECT_EQ(answer, "428C9");
  ASSERT_EQ(her.run("ROLLBACK"), "");
  if (answer == "waits") drain();
  ASSERT_EQ(her.run("BEGIN"), "");
  EXPECT_EQ(state_of(her, hers_row), "") << "her ids again, after her rollback";
  ASSERT_EQ(her.run("COMMIT"), "");

  for (int road = 0; road < 2; ++road) {
    SCOPED_TRACE(road == 0 ? "direct" : "listener");
    const std::string stored = "," + hers_sql("SELECT string_agg(gv_row_id::text, ',') FROM " + table) + ",";
    ASSERT_EQ(GV_connection_start_transaction(hers[road]), 0);
    ASSERT_EQ(write_point(hers[road], "UNCOMMITTED", 1), 0) << connection_text(hers[road]);
    const int64_t top = number("SELECT last_value FROM gvb.gvb_fids_" + l);
    int tried = 0;
    for (int64_t id = 1; id <= top; ++id) {
      if (stored.find("," + std::to_string(id) + ",") != std::string::npos) continue;
      ++tried;
      const std::string tried_answer = his_answer(std::to_string(id));
      EXPECT_EQ(tried_answer, "428C9") << "feature id " << id;
      if (tried_answer == "waits") {
        GV_connection_rollback_transaction(hers[road]);
        drain();
        break;
      }
    }
    EXPECT_GT(tried, 0);
    GV_connection_rollback_transaction(hers[road]);
    EXPECT_EQ(write_point(hers[road], "UNCOMMITTED", 1), 0) << connection_text(hers[road]);
  }
  EXPECT_EQ(hers_sql("SELECT count(*) FILTER (WHERE name = 'his') || ' ' || (count(*) - count(DISTINCT gv_row_id)) "
                     "FROM " + table),
            "0 0");
}

// A table she makes LIKE her layer's table INCLUDING ALL (its guard and unique index come along)
// and grants him, judged by a session of his while it stands alone (the guard asked by hand, or a
// row without an id written there), then attached to her table: neither an id of his choosing nor
// one her rows hold reaches the hierarchy, from that session (begun before the table was made, or
// after), from a new one, or through the client on both roads; her own writes are refused too
// while it stands, and go on once she lets the child go, her feature ids each a row's own.
TEST_F(IdGuard, ATableMadeLikeHerLayerAndAttachedLaterTakesNoIdOfHis) {
  const std::string other = add_other_role("guard_k_");
  const std::string s = user_role();
  GV_CONNECTION* hers[] = {connect(true), connect(false)};
  ASSERT_NE(hers[0], nullptr);
  ASSERT_NE(hers[1], nullptr);
  GV_CONNECTION* his_roads[] = {connect_as(true, other, "pw-" + other), connect_as(false, other, "pw-" + other)};
  ASSERT_NE(his_roads[0], nullptr);
  ASSERT_NE(his_roads[1], nullptr);
  GV_COLUMN_DEF names[1] = {name_column()};
  for (const bool made_before : {true, false}) {
    SCOPED_TRACE(made_before ? "made before his session began" : "made after his session began");
    const std::string name = made_before ? "LIKED_B" : "LIKED_A";
    const std::string table = s + "." + name, child = table + "_child";
    ASSERT_EQ(GV_table_create(hers[0], name.c_str(), 1, names, nullptr), 0);
    const int32_t layer = create_layer(hers[0], name);
    ASSERT_GT(layer, 0);
    ASSERT_EQ(write_point(hers[0], name, 20), 0);
    ASSERT_EQ(GV_layer_grant_access(hers[1], name.c_str(), "SHAPE", 8 /* insert */ | 2 /* select */, 0, other.c_str()),
              0);
    hers_sql("GRANT USAGE ON SCHEMA " + s + " TO " + other);
    const std::string held_by_hers = hers_sql("SELECT min(gv_row_id) FROM " + table);
    const std::string l = std::to_string(layer);
    auto make_child = [&] {
      hers_sql("CREATE TABLE " + child + " (LIKE " + table + " INCLUDING ALL); GRANT INSERT, SELECT ON " + child +
               " TO " + other);
    };
    if (made_before) make_child();
    auto his = std::make_unique<Session>(database, other, "pw-" + other);
    ASSERT_TRUE(his->ok());
    ASSERT_EQ(his->run("SELECT gvbcli.draw_ids(1, " + l + ", 1)").find("failed"), std::string::npos);
    if (!made_before) make_child();
    // His session judges the child while it stands alone.
    if (made_before)
      EXPECT_EQ(his->run("SELECT gvbcli.ids_stored_ok(1, " + l + ", '" + child + "'::regclass, 2147483000)"), "t");
    else
      EXPECT_EQ(state_of(*his, "INSERT INTO " + child + " (name) VALUES ('alone')"), "");
    hers_sql("ALTER TABLE " + child + " INHERIT " + table);

    Session fresh(database, other, "pw-" + other);
    ASSERT_TRUE(fresh.ok());
    for (Session* session : {his.get(), &fresh}) {
      for (const std::string& id : {std::string("2147483000"), held_by_hers}) {
        EXPECT_EQ(state_of(*session, "INSERT INTO " + child + " (name, gv_row_id) VALUES ('his', " + id + ")"), "0A000")
            << id << (session == &fresh ? " new session" : " his session");
        EXPECT_EQ(state_of(*session, "SELECT gvbcli.ids_stored_ok(1, " + l + ", '" + child + "'::regclass, " + id + ")"),
                  "0A000");
      }
    }
    // Through the client (which sets no feature id of a caller's) his row without one, her point.
    for (int road = 0; road < 2; ++road) {
      EXPECT_NE(written(his_roads[road], child, false).find("is in an inheritance hierarchy"), std::string::npos)
          << "his row, road " << road;
      EXPECT_NE(written(hers[road], name, true).find("is in an inheritance hierarchy"), std::string::npos)
          << "her point, road " << road;
    }
    EXPECT_EQ(hers_sql("SELECT count(*) || ' ' || count(gv_row_id) FROM " + table), made_before ? "20 20" : "21 20")
        << "nothing reached the hierarchy (but the row he wrote while the table stood alone)";
    hers_sql("ALTER TABLE " + child + " NO INHERIT " + table);
    for (int road = 0; road < 2; ++road) EXPECT_EQ(write_point(hers[road], name, 2), 0) << "road " << road;
    EXPECT_EQ(hers_sql("SELECT count(*) = 24 AND count(DISTINCT gv_row_id) = 24 AND max(gv_row_id) < 1000 FROM " +
                       table),
              "t");
    if (made_before) continue;

    // One statement of his asks the guard of the child standing alone, waits (on a lock her session
    // holds) while she attaches it, then writes into it: the judgement it made holds nothing.
    Session holder(database, user_role(), user_password());
    ASSERT_EQ(holder.run("SELECT pg_advisory_lock(112005)"), "");
    const std::string statement = "DO $d$ BEGIN PERFORM gvbcli.ids_stored_ok(1, " + l + ", '" + child +
                                  "'::regclass, 2147483000); PERFORM pg_advisory_lock(112005); INSERT INTO " + child +
                                  " (name, gv_row_id) VALUES ('his', 2147483000); END $d$";
    ASSERT_EQ(PQsendQuery(his->pg, statement.c_str()), 1);
    const std::string pid = std::to_string(PQbackendPID(his->pg));
    ASSERT_TRUE(listener_test::eventually([&] {
      return sql("SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND NOT granted AND pid = " + pid) == "1";
    }));
    hers_sql("ALTER TABLE " + child + " INHERIT " + table);
    ASSERT_EQ(holder.run("SELECT pg_advisory_unlock(112005)"), "t");
    std::string answered = "none";
    while (PGresult* result = PQgetResult(his->pg)) {
      const char* field = PQresultErrorField(result, PG_DIAG_SQLSTATE);
      answered = field ? field : "";
      PQclear(result);
    }
    EXPECT_EQ(answered, "0A000") << "his write after the judgement of the same statement";
    EXPECT_EQ(hers_sql("SELECT count(*) FROM " + table + " WHERE gv_row_id > 1000"), "0");
    hers_sql("ALTER TABLE " + child + " NO INHERIT " + table);
  }
}

// Three grantees and the owner load her layer at once, each through a buffered stream of a
// connection of its own (both roads) into an area of its own (a writer's area is locked while its
// rows are on their way): nobody is refused, every row is stored, and every row id and feature id
// is a row's own.
TEST_F(IdGuard, ThreeGranteesAndTheOwnerLoadOneLayerAtOnce) {
  GV_CONNECTION* hers[] = {connect(true), connect(false)};
  ASSERT_NE(hers[0], nullptr);
  ASSERT_NE(hers[1], nullptr);
  std::vector<std::string> grantees;
  for (int i = 0; i < 3; ++i) grantees.push_back(add_other_role("guard_g" + std::to_string(i) + "_"));
  const Guarded g = make_guarded(hers, "LOADED_BY_FOUR", grantees[0], 8 /* insert */ | 2 /* select */);
  ASSERT_GT(g.layer, 0);
  for (int i = 1; i < 3; ++i) {
    ASSERT_EQ(GV_layer_grant_access(hers[1], "LOADED_BY_FOUR", "SHAPE", 8 | 2, 0, grantees[i].c_str()), 0);
    hers_sql("GRANT USAGE ON SCHEMA " + user_role() + " TO " + grantees[i]);
  }
  GV_CONNECTION* loaders[] = {hers[0], connect_as(false, grantees[0], "pw-" + grantees[0]),
                              connect_as(true, grantees[1], "pw-" + grantees[1]),
                              connect_as(false, grantees[2], "pw-" + grantees[2])};
  for (GV_CONNECTION* c : loaders) ASSERT_NE(c, nullptr);
  constexpr int kRows = 3000;
  const std::string table = user_role() + ".LOADED_BY_FOUR";
  int answers[4] = {-1, -1, -1, -1};
  std::vector<std::thread> loading;
  for (int i = 0; i < 4; ++i)
    loading.emplace_back([&, i] {
      const two_roads::PointShape made({1.0 + 2 * i, 1.0 + 2 * i});
      GV_STREAM* st = nullptr;
      const char* columns[] = {"NAME", "SHAPE"};
      int rc = GV_stream_create(loaders[i], &st);
      if (rc == 0) rc = GV_stream_insert_table(st, table.c_str(), 2, columns);
      if (rc == 0) rc = GV_stream_set_write_mode(st, 1);
      for (int row = 0; rc == 0 && row < kRows; ++row) {
        rc = GV_stream_set_string(st, 1, "loaded");
        if (rc == 0) rc = GV_stream_set_shape(st, 2, made.shape);
        if (rc == 0) rc = GV_stream_execute(st);
      }
      if (rc == 0) rc = GV_stream_flush_buffered_writes(st);
      if (st != nullptr && GV_stream_free(st) != 0 && rc == 0) rc = -1;
      answers[i] = rc;
    });
  for (std::thread& t : loading) t.join();
  for (int i = 0; i < 4; ++i) EXPECT_EQ(answers[i], 0) << "loader " << i;
  EXPECT_EQ(hers_sql("SELECT count(*) || ' ' || count(DISTINCT objectid) || ' ' || count(DISTINCT gv_row_id) FROM " +
                     table + " WHERE name = 'loaded'"),
            std::to_string(4 * kRows) + " " + std::to_string(4 * kRows) + " " + std::to_string(4 * kRows));
  EXPECT_EQ(hers_sql("SELECT count(*) - count(DISTINCT gv_row_id) FROM " + table), "0");
}

// A row written in a savepoint that is rolled back lets the source go with it; the next row of the
// same transaction takes it again: the owner's restart beside that open row is refused (55006)
// instead of setting the source anew under ids the row carries.
TEST_F(IdGuard, TheRowsHoldTheSourceAgainAfterASavepointRolledBack) {
  const std::string r = numbered_table("SAVED");
  const std::string table = user_role() + ".saved";
  Session writer(database, user_role(), user_password());
  ASSERT_TRUE(writer.ok());
  const int64_t first = std::stoll(writer.run("SELECT gvbcli.draw_ids(0, " + r + ", 4)"));  // its own transaction
  auto row = [&](int64_t id) { return "INSERT INTO " + table + " (name, objectid) VALUES ('w', " + std::to_string(id) + ")"; };
  ASSERT_EQ(state_of(writer, "BEGIN"), "");
  ASSERT_EQ(state_of(writer, "SAVEPOINT first_row"), "");
  ASSERT_EQ(state_of(writer, row(first)), "");
  ASSERT_EQ(state_of(writer, "ROLLBACK TO SAVEPOINT first_row"), "");
  ASSERT_EQ(state_of(writer, row(first + 1)), "");
  Session restarter(database, user_role(), user_password());
  EXPECT_EQ(state_of(restarter, "SELECT gvb.gvb_restart_ids(0, " + r + ")"), "55006");
  EXPECT_EQ(state_of(writer, "COMMIT"), "");
  EXPECT_EQ(hers_sql("SELECT string_agg(objectid::text, ',') FROM " + table + " WHERE name = 'w'"),
            std::to_string(first + 1));
}

// A session that missed the catalogue's changes while it waited (the queue of changes ran past it,
// so its caches are reset) cannot tell whether a source it read changed: its ids epoch moves.
TEST_F(IdGuard, AResetOfTheSessionsCachesMovesItsIdsEpoch) {
  const std::string r = numbered_table("EPOCH");
  Session reader(database, user_role(), user_password()), holder(database, user_role(), user_password());
  ASSERT_TRUE(reader.ok() && holder.ok());
  ASSERT_NE(reader.run("SELECT gvbcli.ids_unchanged(ARRAY[0], ARRAY[" + r + "], ARRAY[NULL]::bigint[])"), "");
  ASSERT_EQ(state_of(reader, "SELECT 1"), "");
  const std::string before = epoch_of(reader);
  ASSERT_NE(before, "");
  // The reader waits on a lock while the catalogue changes many times over.
  ASSERT_EQ(state_of(holder, "SELECT pg_advisory_lock(105105)"), "");
  ASSERT_EQ(PQsendQuery(reader.pg, "SELECT pg_advisory_lock(105105)"), 1);
  const int reader_pid = PQbackendPID(reader.pg);
  ASSERT_TRUE(listener_test::eventually([&] {
    return sql("SELECT count(*) FROM pg_locks WHERE pid = " + std::to_string(reader_pid) + " AND NOT granted") == "1";
  }));
  for (int round = 0; round < 4; ++round)
    ASSERT_EQ(state_of(holder, "DO $$ BEGIN FOR i IN 1..600 LOOP CREATE TEMP TABLE epoch_churn (n integer); "
                               "DROP TABLE epoch_churn; END LOOP; END $$"),
              "");
  ASSERT_EQ(state_of(holder, "SELECT pg_advisory_unlock(105105)"), "");
  while (PGresult* done = PQgetResult(reader.pg)) PQclear(done);
  ASSERT_EQ(state_of(reader, "SELECT 1"), "");
  EXPECT_NE(epoch_of(reader), before);
}

// A user's SQL function is inlined in a session that loaded the module, as PostgreSQL does: the
// query reads the table's index. In the administrator's session, where the maintenance switches to
// an owner, another role's function is still called, never inlined.
TEST_F(IdGuard, AUsersSqlFunctionIsInlinedInASessionThatLoadedTheModule) {
  const std::string s = user_role();
  hers_sql("CREATE TABLE " + s + ".inlined (id INTEGER PRIMARY KEY, v TEXT); INSERT INTO " + s +
           ".inlined SELECT n, 'v' FROM generate_series(1, 5000) n; ANALYZE " + s + ".inlined; "
           "CREATE FUNCTION " + s + ".inlined_by_id(integer) RETURNS SETOF " + s + ".inlined LANGUAGE sql STABLE "
           "AS 'SELECT * FROM " + s + ".inlined WHERE id = $1'; GRANT USAGE ON SCHEMA " + s +
           " TO gvb; GRANT SELECT ON " + s + ".inlined TO gvb");
  const std::string plan = "EXPLAIN SELECT * FROM " + s + ".inlined_by_id(42)";
  Session hers(database, user_role(), user_password());
  ASSERT_TRUE(hers.ok());
  ASSERT_NE(hers.run("SELECT gvbcli.calling_role()"), "") << "the module loaded";
  EXPECT_EQ(hers.run(plan).find("Index"), 0u) << hers.run(plan);
  Session admin(database, svrsys_test::env("GVB_ADMIN_USER"), password());
  ASSERT_NE(admin.run("SELECT gvbcli.calling_role()"), "");
  EXPECT_EQ(admin.run(plan).find("Function Scan"), 0u) << admin.run(plan);
}

// The administrator's own call of the guard works (as each table's owner): a layer of an older
// build whose guard is gone and whose feature-id index is plain gets both back, the index unique
// under its own name. At the instance's start (the administrator's upkeep) a table whose rows
// already repeat a feature id keeps its plain index and is named in the log; the start goes on and
// her writes answer 0.
TEST_F(IdGuard, TheAdministratorGuardsOlderLayersAndMakesTheirFeatureIdsUnique) {
  GV_CONNECTION* hers = connect(false);
  ASSERT_NE(hers, nullptr);
  GV_COLUMN_DEF names[1] = {name_column()};
  const std::string s = user_role();
  int32_t layers[2] = {0, 0};
  const char* tables[2] = {"OLDER_IDS", "TWICE"};
  const char* stored_as[2] = {"older_ids", "twice"};
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(GV_table_create(hers, tables[i], 1, names, nullptr), 0);
    layers[i] = create_layer(hers, tables[i]);
    ASSERT_GT(layers[i], 0);
    ASSERT_EQ(write_point(hers, tables[i], 2), 0);
  }
  auto index_of = [&](int i) { return "a" + std::to_string(layers[i]) + "_ix2"; };
  auto unique = [&](int i) {
    return hers_sql("SELECT indisunique FROM pg_index WHERE indexrelid = '" + s + "." + index_of(i) + "'::regclass");
  };
  ASSERT_EQ(unique(0), "t") << "a new layer's feature ids are unique";
  // What an older build left: no guard, a plain index; in TWICE a feature id in two rows.
  for (int i = 0; i < 2; ++i) {
    const std::string table = s + "." + stored_as[i];
    hers_sql("ALTER TABLE " + table + " DROP CONSTRAINT gvb_ids_1_" + std::to_string(layers[i]) + "; DROP INDEX " + s +
             "." + index_of(i) + "; CREATE INDEX " + index_of(i) + " ON " + table + " (gv_row_id)");
  }
  hers_sql("UPDATE " + s + ".twice SET gv_row_id = (SELECT min(gv_row_id) FROM " + s + ".twice)");
  EXPECT_EQ(sql("SELECT gvbcli.guard_ids(1, " + std::to_string(layers[0]) + ")"), "t");
  EXPECT_EQ(unique(0), "t");
  EXPECT_EQ(hers_sql("SELECT count(*) FROM pg_constraint WHERE conname = 'gvb_ids_1_" + std::to_string(layers[0]) + "'"),
            "1");
  const std::string reported = "table " + s + ".twice holds one of its feature ids in more than one row";
  auto count_reported = [&] {
    const std::string log = server_log();
    size_t n = 0;
    for (size_t at = log.find(reported); at != std::string::npos; at = log.find(reported, at + 1)) ++n;
    return n;
  };
  const size_t before = count_reported();
  disconnect_all();
  ASSERT_EQ(stop(), 0);
  start();  // the instance's start, whose upkeep the administrator's session runs
  EXPECT_TRUE(listener_test::eventually([&] { return count_reported() > before; })) << reported;
  EXPECT_EQ(unique(1), "f");
  EXPECT_EQ(hers_sql("SELECT count(*) FROM pg_constraint WHERE conname = 'gvb_ids_1_" + std::to_string(layers[1]) + "'"),
            "1");
  GV_CONNECTION* writer = connect(true);
  ASSERT_NE(writer, nullptr);
  for (const char* table : tables) EXPECT_EQ(write_point(writer, table, 2), 0) << table;
}

// Objects made or changed on her tables while a grantee keeps a read of them open, as a
// reporting job does, with LOCKWAIT kBound.
class GuardsBesideAnOpenRead : public IdGuard {
 protected:
  static constexpr int kBound = 4, kTableLocked = -248, kLockConflict = -49;
  GuardsBesideAnOpenRead() { more_defs = "LOCKWAIT " + std::to_string(kBound) + "\n"; }

  // Her table registered with the column's row ids kept by the system (create), or the
  // registration altered to that column's: the answer.
  static int registration_with_ids(GV_CONNECTION* c, const std::string& table, const char* column, bool create) {
    GV_REGINFO* info = nullptr;
    int rc = GV_reginfo_create(&info);
    if (rc == 0) rc = create ? GV_reginfo_set_table_name(info, table.c_str()) : GV_registration_get_info(c, table.c_str(), info);
    if (rc == 0) rc = GV_reginfo_set_rowid_column(info, column, 1);
    if (rc == 0) rc = create ? GV_registration_create(c, info) : GV_registration_alter(c, info);
    if (info) GV_reginfo_free(info);
    return rc;
  }
  static std::string lowered(std::string t) {
    for (char& ch : t) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return t;
  }
  // A relation of her schema, read by the administrator (who may not use her schema).
  std::string relation_of(const std::string& t) {
    return "(SELECT c.oid FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace WHERE n.nspname = '" +
           user_role() + "' AND c.relname = '" + lowered(t) + "')";
  }
};

// Each object the system makes or changes whose ids it hands out stands with its guard or not at
// all, on both roads, while a user she granted SELECT and INSERT keeps `BEGIN; SELECT count(*)`
// of her tables open: a registration with system row ids, a layer, a raster column and a
// registration given system row ids each answer their lock status (-248 a registration's, -49 a
// layer's and a raster column's) before one bound is out twice, with the one text naming the
// table and his session, and leave nothing of them (no catalogue row, column, index, check or
// table); a multiversion alteration, whose new adds table nobody reads, answers 0 with its guards
// there. Once he lets go, each answers 0 with every guard in place; his ids of his choosing are
// refused (428C9 in SQL, -170 through the client) and her next inserts answer 0. Inside her user
// transaction the registration and its guard are hers alone until she commits, and a rollback
// leaves nothing.
TEST_F(GuardsBesideAnOpenRead, WhatIsMadeBesideAGranteesOpenReadStandsWithItsGuardsOrNotAtAll) {
  const std::string other = add_other_role("guard_r_");
  const std::string s = user_role();
  GV_CONNECTION* hers[] = {connect(true), connect(false)};
  ASSERT_NE(hers[0], nullptr);
  ASSERT_NE(hers[1], nullptr);
  hers_sql("GRANT USAGE ON SCHEMA " + s + " TO " + other);
  GV_COLUMN_DEF names[1] = {name_column()};
  std::array<GV_COLUMN_DEF, 2> numbered = numbered_columns();

  auto versioned = [](GV_CONNECTION* c, const std::string& table) {
    GV_REGINFO* info = nullptr;
    int rc = GV_reginfo_create(&info);
    if (rc == 0) rc = GV_registration_get_info(c, table.c_str(), info);
    if (rc == 0) rc = GV_reginfo_set_multiversion(info, 1);
    if (rc == 0) rc = GV_registration_alter(c, info);
    if (info) GV_reginfo_free(info);
    return rc;
  };
  struct Made {
    const char* kind;
    int beside_read;  // the answer while he reads
    std::function<void(GV_CONNECTION*, const std::string&)> prepare;  // her table with a row
    std::function<int(GV_CONNECTION*, const std::string&)> make;      // 0 or the status
    // The guards it adds (relation, in her schema, and check), once the object is there.
    std::function<std::vector<std::pair<std::string, std::string>>(GV_CONNECTION*, const std::string&)> guards;
  };
  auto in_sql = [&](GV_CONNECTION*, const std::string& t) {
    hers_sql("CREATE TABLE " + s + "." + t + " (name VARCHAR(20), objectid INTEGER); INSERT INTO " + s + "." + t +
             " VALUES ('one', 1)");
  };
  auto named = [&](GV_CONNECTION* c, const std::string& t) {
    ASSERT_EQ(GV_table_create(c, t.c_str(), 1, names, nullptr), 0);
    ASSERT_EQ(write_row(c, t), 0);
  };
  auto row_guard = [&](GV_CONNECTION* c, const std::string& t) {
    return std::vector<std::pair<std::string, std::string>>{{t, "gvb_ids_0_" + std::to_string(registration_id(c, t))}};
  };
  const std::vector<Made> made = {
      {"registration", kTableLocked, in_sql,
       [&](GV_CONNECTION* c, const std::string& t) { return registration_with_ids(c, t, "OBJECTID", true); }, row_guard},
      {"layer", kLockConflict, named,
       [](GV_CONNECTION* c, const std::string& t) {
         const int32_t layer = create_layer(c, t);
         return layer > 0 ? 0 : layer;
       },
       [&](GV_CONNECTION* c, const std::string& t) {
         const std::string l = sql("SELECT layer_id FROM gvb.layers WHERE owner = upper('" + s + "') AND table_name = upper('" + t + "')");
         return std::vector<std::pair<std::string, std::string>>{{t, "gvb_ids_1_" + l}};
       }},
      {"raster column", kLockConflict, named,
       [](GV_CONNECTION* c, const std::string& t) {
         const int32_t column = create_raster_column(c, t);
         return column > 0 ? 0 : column;
       },
       [&](GV_CONNECTION*, const std::string& t) {
         const std::string n = sql("SELECT rastercolumn_id FROM gvb.raster_columns WHERE owner = upper('" + s +
                                   "') AND table_name = upper('" + t + "')");
         return std::vector<std::pair<std::string, std::string>>{{"gvb_ras_" + n, "gvb_ids_2_" + n},
                                                                 {"gvb_bnd_" + n, "gvb_ids_3_" + n}};
       }},
      {"system row ids given", kTableLocked, named,
       [&](GV_CONNECTION* c, const std::string& t) { return registration_with_ids(c, t, "ROW_NO", false); },
       row_guard},
      {"multiversion alteration", kTableLocked,
       [&](GV_CONNECTION* c, const std::string& t) {
         ASSERT_EQ(GV_table_create(c, t.c_str(), 2, numbered.data(), nullptr), 0);
         ASSERT_GT(create_layer(c, t), 0);
         ASSERT_EQ(write_point(c, t), 0);
       },
       versioned,
       [&](GV_CONNECTION* c, const std::string& t) {
         const std::string r = std::to_string(registration_id(c, t));
         const std::string l = sql("SELECT layer_id FROM gvb.layers WHERE owner = upper('" + s + "') AND table_name = upper('" + t + "')");
         return std::vector<std::pair<std::string, std::string>>{
             {t, "gvb_ids_0_" + r}, {t, "gvb_ids_1_" + l}, {"a" + r, "gvb_ids_0_" + r}, {"a" + r, "gvb_ids_1_" + l}};
       }},
  };
  auto table_of = [](size_t i, int road) { return "BESIDE_" + std::to_string(i) + (road == 0 ? "_D" : "_L"); };
  // What stands of an object on the table: its catalogue rows, and the table's columns, indexes,
  // checks and triggers, and her schema's relations.
  auto footprint = [&](const std::string& t) {
    const std::string owner = "upper('" + s + "')", name = "upper('" + t + "')", relation = relation_of(t);
    return sql("SELECT concat_ws(',', (SELECT count(*) FROM gvb.table_registry WHERE owner = " + owner +
               " AND table_name = " + name + " AND object_flags & 2 <> 0), (SELECT count(*) FROM gvb.layers WHERE owner = " +
               owner + " AND table_name = " + name + "), (SELECT count(*) FROM gvb.raster_columns WHERE owner = " + owner +
               " AND table_name = " + name + "), (SELECT count(*) FROM pg_attribute WHERE attrelid = " + relation +
               " AND attnum > 0 AND NOT attisdropped), (SELECT count(*) FROM pg_index WHERE indrelid = " + relation +
               "), (SELECT count(*) FROM pg_constraint WHERE conrelid = " + relation + "), (SELECT count(*) FROM "
               "pg_trigger WHERE tgrelid = " + relation + "), (SELECT count(*) FROM pg_class c JOIN pg_namespace n ON "
               "n.oid = c.relnamespace WHERE n.nspname = '" + s + "'))");
  };
  auto guarded = [&](const std::pair<std::string, std::string>& g) {
    return sql("SELECT count(*) FROM pg_constraint WHERE conrelid = " + relation_of(g.first) + " AND conname = '" +
               g.second + "'");
  };
  for (size_t i = 0; i < made.size(); ++i)
    for (int road = 0; road < 2; ++road) {
      made[i].prepare(hers[road], table_of(i, road));
      ASSERT_FALSE(HasFatalFailure()) << made[i].kind;
      hers_sql("GRANT SELECT, INSERT ON " + s + "." + lowered(table_of(i, road)) + " TO " + other);
    }

  // His reporting job reads every table of hers in one open transaction.
  Session his(database, other, "pw-" + other);
  ASSERT_TRUE(his.ok());
  ASSERT_EQ(his.run("BEGIN"), "");
  for (size_t i = 0; i < made.size(); ++i)
    for (int road = 0; road < 2; ++road)
      ASSERT_EQ(his.run("SELECT count(*) FROM " + s + "." + lowered(table_of(i, road))).find("failed"), std::string::npos);
  const std::string bound_said = "within the " + std::to_string(kBound) + " seconds";
  for (size_t i = 0; i < made.size(); ++i)
    for (int road = 0; road < 2; ++road) {
      const std::string t = table_of(i, road);
      SCOPED_TRACE(std::string(made[i].kind) + (road == 0 ? ", direct" : ", listener"));
      const std::string before = footprint(t);
      const auto started = std::chrono::steady_clock::now();
      const int rc = made[i].make(hers[road], t);
      const auto took = std::chrono::steady_clock::now() - started;
      ASSERT_EQ(PQtransactionStatus(his.pg), PQTRANS_INTRANS) << "the answer came before his read ended";
      EXPECT_EQ(rc, made[i].beside_read) << connection_text(hers[road]);
      std::printf("%s (%s) beside his read: %d after %lld ms\n", made[i].kind, road == 0 ? "direct" : "listener", rc,
                  static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
      if (rc == 0) {
        for (const auto& g : made[i].guards(hers[road], t)) EXPECT_EQ(guarded(g), "1") << g.first << " " << g.second;
        continue;
      }
      // A second bound would take twice as long: the clock is the safety net of the order asserted above.
      EXPECT_LT(took, std::chrono::seconds(2 * kBound)) << "a second bound";
      const std::string text = lowered(connection_text(hers[road]));
      EXPECT_NE(text.find(lowered(t)), std::string::npos) << text;
      EXPECT_NE(text.find(other), std::string::npos) << text;
      EXPECT_NE(text.find(bound_said), std::string::npos) << text;
      EXPECT_EQ(footprint(t), before) << "something of it was made";
    }
  ASSERT_EQ(his.run("ROLLBACK"), "");

  // Once he let go: each made with its guards; what he chooses is refused, what she writes stored.
  for (size_t i = 0; i < made.size(); ++i)
    for (int road = 0; road < 2; ++road) {
      const std::string t = table_of(i, road);
      SCOPED_TRACE(std::string(made[i].kind) + (road == 0 ? ", direct" : ", listener"));
      if (made[i].beside_read != 0) {
        EXPECT_EQ(made[i].make(hers[road], t), 0) << connection_text(hers[road]);
      }
      for (const auto& g : made[i].guards(hers[road], t)) EXPECT_EQ(guarded(g), "1") << g.first << " " << g.second;
    }
  GV_CONNECTION* his_roads[] = {connect_as(true, other, "pw-" + other), connect_as(false, other, "pw-" + other)};
  ASSERT_NE(his_roads[0], nullptr);
  ASSERT_NE(his_roads[1], nullptr);
  for (int road = 0; road < 2; ++road) {
    SCOPED_TRACE(road == 0 ? "direct" : "listener");
    for (const size_t i : {0, 3}) {  // his row ids of his choosing
      const std::string relation = s + "." + lowered(table_of(i, road));
      const std::string column = i == 0 ? "objectid" : "row_no";
      EXPECT_EQ(state_of(his, "INSERT INTO " + relation + " (name, " + column + ") VALUES ('his', 2147483647)"), "428C9");
      GV_STREAM* st = nullptr;
      ASSERT_EQ(GV_stream_create(his_roads[road], &st), 0);
      const char* columns[] = {"NAME", i == 0 ? "OBJECTID" : "ROW_NO"};
      const int32_t chosen = 2147483647;
      int rc = GV_stream_insert_table(st, (s + "." + table_of(i, road)).c_str(), 2, columns);
      if (rc == 0) rc = GV_stream_set_string(st, 1, "his");
      if (rc == 0) rc = GV_stream_set_integer(st, 2, &chosen);
      EXPECT_EQ(rc, -170) << stream_text(st);
      GV_stream_free(st);
    }
    // his feature id of his choosing
    EXPECT_EQ(state_of(his, "INSERT INTO " + s + "." + lowered(table_of(1, road)) + " (name, gv_row_id) VALUES "
                            "('his', 2147483647)"),
              "428C9");
    EXPECT_EQ(hers_sql("SELECT count(*) FROM " + s + "." + lowered(table_of(0, road)) + " WHERE name = 'his'"), "0");
    EXPECT_EQ(write_row(hers[road], table_of(0, road), 2), 0) << connection_text(hers[road]);
    EXPECT_EQ(write_point(hers[road], table_of(1, road), 2), 0) << connection_text(hers[road]);
    EXPECT_GT(create_raster(hers[road], std::stoi(sql("SELECT rastercolumn_id FROM gvb.raster_columns WHERE owner = "
                                                         "upper('" + s + "') AND table_name = upper('" +
                                                         table_of(2, road) + "')"))),
              0);
    EXPECT_EQ(write_row(hers[road], table_of(3, road), 2), 0) << connection_text(hers[road]);
    // in a state of hers, as the multiversioned table takes its rows
    const int32_t state = create_state(hers[road]);
    ASSERT_GT(state, 0);
    const PointShape point;
    GV_STREAM* st = nullptr;
    ASSERT_EQ(GV_stream_create(hers[road], &st), 0);
    const char* columns[] = {"NAME", "SHAPE"};
    int rc = GV_stream_set_state(st, state, 0, 0);
    if (rc == 0) rc = GV_stream_insert_table(st, table_of(4, road).c_str(), 2, columns);
    for (int row = 0; rc == 0 && row < 2; ++row) {
      rc = GV_stream_set_string(st, 1, "hers");
      if (rc == 0) rc = GV_stream_set_shape(st, 2, point.shape);
      if (rc == 0) rc = GV_stream_execute(st);
    }
    EXPECT_EQ(rc, 0) << stream_text(st);
    EXPECT_EQ(GV_stream_free(st), 0);
    EXPECT_EQ(GV_connection_commit_transaction(hers[road]), 0);
  }

  // In her user transaction: nothing of the registration is seen by another session until she
  // commits, and her rollback leaves nothing.
  for (int road = 0; road < 2; ++road) {
    SCOPED_TRACE(road == 0 ? "direct" : "listener");
    for (const bool commit : {false, true}) {
      const std::string t = std::string("IN_UNIT_") + (commit ? "C" : "R") + (road == 0 ? "_D" : "_L");
      in_sql(nullptr, t);
      const std::string before = footprint(t);
      ASSERT_EQ(GV_connection_start_transaction(hers[road]), 0);
      EXPECT_EQ(registration_with_ids(hers[road], t, "OBJECTID", true), 0) << connection_text(hers[road]);
      EXPECT_EQ(footprint(t), before) << "seen before her commit";
      if (!commit) {
        EXPECT_EQ(GV_connection_rollback_transaction(hers[road]), 0);
        EXPECT_EQ(footprint(t), before) << "left by her rollback";
        continue;
      }
      EXPECT_EQ(GV_connection_commit_transaction(hers[road]), 0);
      for (const auto& g : row_guard(hers[road], t)) EXPECT_EQ(guarded(g), "1") << g.first << " " << g.second;
      EXPECT_EQ(write_row(hers[road], t, 2), 0) << connection_text(hers[road]);
    }
  }
}

// A registration whose table a grantee reads waits for his read within its bound, not giving up:
// once her registration waits for the table (the database shows its lock not granted) he ends
// his read, and it answers 0 with its guard there, on both roads.
TEST_F(GuardsBesideAnOpenRead, ARegistrationWaitsForAReadEndedWithinItsBoundAndStandsWithItsGuard) {
  const std::string other = add_other_role("guard_w_");
  const std::string s = user_role();
  hers_sql("GRANT USAGE ON SCHEMA " + s + " TO " + other);
  for (const bool direct : {true, false}) {
    SCOPED_TRACE(direct ? "direct" : "listener");
    GV_CONNECTION* hers = connect(direct);
    ASSERT_NE(hers, nullptr);
    const std::string t = direct ? "WAITED_D" : "WAITED_L", relation = s + "." + lowered(t);
    hers_sql("CREATE TABLE " + relation + " (name VARCHAR(20), objectid INTEGER); INSERT INTO " + relation +
             " VALUES ('one', 1); GRANT SELECT, INSERT ON " + relation + " TO " + other);
    Session his(database, other, "pw-" + other);
    ASSERT_TRUE(his.ok());
    ASSERT_EQ(his.run("BEGIN; SELECT count(*) FROM " + relation), "1");
    std::atomic<int> answer{1};
    std::thread registering([&] { answer = registration_with_ids(hers, t, "OBJECTID", true); });
    const bool waits = listener_test::eventually(
        [&] { return sql("SELECT count(*) FROM pg_locks WHERE NOT granted AND relation = " + relation_of(t)) != "0"; });
    EXPECT_TRUE(waits) << "her registration never waited for his read";
    EXPECT_EQ(answer.load(), 1) << "answered before his read ended";
    ASSERT_EQ(his.run("ROLLBACK"), "");
    registering.join();
    EXPECT_EQ(answer.load(), 0) << connection_text(hers);
    const std::string r = std::to_string(registration_id(hers, t));
    EXPECT_EQ(sql("SELECT count(*) FROM pg_constraint WHERE conrelid = " + relation_of(t) + " AND conname = 'gvb_ids_0_" +
                  r + "'"),
              "1");
    EXPECT_EQ(state_of(his, "INSERT INTO " + relation + " (name, objectid) VALUES ('his', 2147483647)"), "428C9");
    EXPECT_EQ(write_row(hers, t, 2), 0) << connection_text(hers);
  }
}

}  // namespace
