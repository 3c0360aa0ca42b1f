// What a user other than a table's owner may hold of its ids drawn and neither stored nor given
// back: each grantee his own count, which his rows empty as they commit and time empties at a
// rate, so that loads that store what they draw pass however often they run and whoever draws
// beside them, while one who only draws is held back whatever he rolls back, however many
// sessions he opens; and the session's record of its draws, which keeps only the runs it can
// still store, bounded however long the session draws.
#include <libpq-fe.h>

#include <array>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "client/admin/two_roads_fixture.h"
#include "server/listener/listener_fixture.h"
#include <gvb81.h>

namespace {

using two_roads::Drawn;
using two_roads::Session;
using two_roads::TwoRoads;
using two_roads::draw_until_refused;

constexpr long long kHeldMost = 1LL << 24;  // the bound's default: ids held drawn and not stored

// "<SQLSTATE>: <message>" of a statement that fails, "" of one that passes.
std::string refusal_of(Session& s, const std::string& text) {
  PGresult* r = PQexec(s.pg, text.c_str());
  std::string out;
  if (PQresultStatus(r) != PGRES_COMMAND_OK && PQresultStatus(r) != PGRES_TUPLES_OK) {
    const char* state = PQresultErrorField(r, PG_DIAG_SQLSTATE);
    out = std::string(state ? state : "?") + ": " + PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY);
  }
  PQclear(r);
  return out;
}

class IdsDrawn : public TwoRoads {
 protected:
  std::string hers_sql(const std::string& text) {
    return svrsys_test::pg_as(user_role(), user_password(), database, text);
  }
  std::string qualified(const std::string& table) const { return user_role() + "." + table; }

  // The grantee's bound scaled for a test, for his sessions from now on: at most `most` ids held,
  // `a_day` of them let go a day (a superuser's setting).
  void scale_bound(const std::string& role, long long most, long long a_day) {
    svrsys_test::pg_super(database, "ALTER ROLE " + role + " SET gvbcli.others_held_ids_most = " +
                                        std::to_string(most) + "; ALTER ROLE " + role +
                                        " SET gvbcli.others_held_ids_a_day = " + std::to_string(a_day));
  }

  // Her table with system row ids (OBJECTID) and a point layer, made on her connection, the
  // grantees given SELECT and INSERT through the client and the use of her schema: its layer id
  // and registration id.
  std::pair<int32_t, int32_t> granted_layer(GV_CONNECTION* hers, const std::string& table,
                                            const std::vector<std::string>& grantees) {
    std::array<GV_COLUMN_DEF, 2> numbered = numbered_columns();
    EXPECT_EQ(GV_table_create(hers, table.c_str(), 2, numbered.data(), nullptr), 0);
    const int32_t layer = create_layer(hers, table);
    const int32_t registration = registration_id(hers, table);
    for (const std::string& grantee : grantees) {
      EXPECT_EQ(GV_layer_grant_access(hers, table.c_str(), "SHAPE", 2 | 8, 0, grantee.c_str()), 0);
      hers_sql("GRANT USAGE ON SCHEMA " + user_role() + " TO " + grantee);
    }
    return {layer, registration};
  }

  // Every row of her table deleted through her client: 0, or the failing status.
  static int delete_every_row(GV_CONNECTION* hers, const std::string& table) {
    GV_STREAM* s = nullptr;
    int rc = GV_stream_create(hers, &s);
    if (rc == 0) rc = GV_stream_delete_from_table(s, table.c_str(), "NAME = 'point'");
    if (s && GV_stream_free(s) != 0 && rc == 0) rc = -1;
    return rc;
  }

  // A table of hers with system row ids (OBJECTID), made on a direct connection: its
  // registration id.
  int32_t numbered_table(const char* name) {
    GV_CONNECTION* c = connect(true);
    std::array<GV_COLUMN_DEF, 2> numbered = numbered_columns();
    EXPECT_EQ(GV_table_create(c, name, 2, numbered.data(), nullptr), 0);
    return registration_id(c, name);
  }

  // The rows the table holds, and whether no row id or feature id is in it twice, read in her
  // session.
  std::pair<long long, bool> rows_of(Session& her, const std::string& table) {
    const std::string counted = her.run("SELECT count(*) || ' ' || (count(DISTINCT objectid) = count(*) AND "
                                        "count(DISTINCT gv_row_id) = count(*)) FROM " + qualified(table));
    return {std::stoll(counted), counted.ends_with(" true")};
  }

  // One point a row through the connection, `rows` of them, at (5, 5) or where given (a writer's
  // rows lock their area: writers beside each other write apart): the first failing status and
  // its text, or 0.
  static std::pair<int, std::string> load(GV_CONNECTION* c, const std::string& table, int rows,
                                          GV_POINT point = {5, 5}) {
    const two_roads::PointShape made(point);
    GV_STREAM* s = nullptr;
    const char* columns[] = {"NAME", "SHAPE"};
    int rc = made.shape ? GV_stream_create(c, &s) : -1;
    if (rc == 0) rc = GV_stream_insert_table(s, table.c_str(), 2, columns);
    for (int row = 0; rc == 0 && row < rows; ++row) {
      rc = GV_stream_set_string(s, 1, "point");
      if (rc == 0) rc = GV_stream_set_shape(s, 2, made.shape);
      if (rc == 0) rc = GV_stream_execute(s);
    }
    const std::string text = s && rc != 0 ? two_roads::stream_text(s) : "";
    if (s && GV_stream_free(s) != 0 && rc == 0) rc = -1;
    return {rc, text};
  }

  // The server log of the private cluster (beside its socket folder).
  static std::string server_log() {
    std::ifstream in(std::filesystem::path(svrsys_test::env("PGHOST")).parent_path() / "server.log");
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  // The memory of the session's record of its draws (the process `pid`, idle), as the cluster's
  // log shows it at the superuser's asking; -1 when no line came.
  long long record_bytes(const std::string& pid) {
    const size_t logged_before = server_log().size();
    EXPECT_EQ(svrsys_test::pg_super(database, "SELECT pg_log_backend_memory_contexts(" + pid + ")"), "t");
    const std::regex line("\\[" + pid + "\\] LOG:  level: 1; gvbcli ids drawn: ([0-9]+) total");
    std::smatch found;
    for (int tries = 0; tries < 3000; ++tries) {  // the line comes as the idle session takes the signal
      const std::string logged = server_log().substr(logged_before);
      if (std::regex_search(logged, found, line)) return std::stoll(found[1]);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ADD_FAILURE() << "no memory line of session " << pid;
    return -1;
  }
};

// A grantee reloads her layer week after week through four connections of his, both roads, and
// she deletes every row through her client between reloads: fifty reloads pass, and ten more
// after she truncated the table. Scaled: 512 points a reload (2,000,000 / 4,096) against a bound
// of 16,384 ids held (2^24 / 1,024: room for the four connections' batches of up to 1,024 ids, as
// 2^24 is for thousands of writers'), and no time letting ids go (a week lets 7 x 2^31 go, which
// would let any reload pass): only the rows he stores give him room again, and what his
// connections drew and did not store yet they store in the next reload.
TEST_F(IdsDrawn, AGranteesWeeklyReloadPassesFiftyTimesAndGoesOnAfterATruncation) {
  const std::string loader = add_other_role("drawn_l_");
  GV_CONNECTION* hers = connect(false);
  ASSERT_NE(hers, nullptr);
  granted_layer(hers, "RELOADED", {loader});
  scale_bound(loader, kHeldMost / 1024, 0);
  const std::string table = qualified("RELOADED");
  Session her(database, user_role(), user_password());
  ASSERT_TRUE(her.ok());
  GV_CONNECTION* his[] = {connect_as(true, loader, "pw-" + loader), connect_as(true, loader, "pw-" + loader),
                          connect_as(false, loader, "pw-" + loader), connect_as(false, loader, "pw-" + loader)};
  for (GV_CONNECTION* c : his) ASSERT_NE(c, nullptr);
  auto reload = [&] {
    std::array<std::pair<int, std::string>, 4> loaded;
    std::vector<std::thread> loaders;
    for (int i = 0; i < 4; ++i)
      loaders.emplace_back([&, i] { loaded[i] = load(his[i], table, 128, {1.0 + 2 * i, 1.0 + 2 * i}); });
    for (std::thread& t : loaders) t.join();
    for (int i = 0; i < 4; ++i) EXPECT_EQ(loaded[i].first, 0) << "connection " << i << ": " << loaded[i].second;
    EXPECT_EQ(rows_of(her, "RELOADED"), std::make_pair(512LL, true));
    EXPECT_EQ(delete_every_row(hers, table), 0) << two_roads::connection_text(hers);
    EXPECT_EQ(rows_of(her, "RELOADED").first, 0);
  };
  for (int week = 1; week <= 50 && !HasFailure(); ++week) {
    SCOPED_TRACE("week " + std::to_string(week));
    reload();
  }
  ASSERT_EQ(GV_table_truncate(hers, table.c_str()), 0) << two_roads::connection_text(hers);
  for (int week = 1; week <= 10 && !HasFailure(); ++week) {
    SCOPED_TRACE("week " + std::to_string(week) + " after the truncation");
    reload();
  }
}

// Three grantees beside each other, M at the bound's own size (2^24 ids held; no time letting
// them go, so that the test's length changes nothing): M only draws her feature ids until he is
// refused, with a text that names her table and the bound, while B (a direct connection) and C
// (through the listener) load points, 1,000 a stream, from before his first draw until after his
// refusal (10,000 each at least): none of their draws is refused, and no id is in her table
// twice. M's writes through the client are then refused on both roads, the text his; hers go on.
TEST_F(IdsDrawn, TwoGranteesLoadBesideAThirdWhoDrawsToHisBound) {
  const std::string m = add_other_role("drawn_m_"), b = add_other_role("drawn_b_"), c = add_other_role("drawn_c_");
  GV_CONNECTION* hers = connect(true);
  ASSERT_NE(hers, nullptr);
  const int32_t layer = granted_layer(hers, "SHARED", {m, b, c}).first;
  scale_bound(m, kHeldMost, 0);
  const std::string table = qualified("SHARED");
  GV_CONNECTION* loaders[] = {connect_as(true, b, "pw-" + b), connect_as(false, c, "pw-" + c)};
  for (GV_CONNECTION* l : loaders) ASSERT_NE(l, nullptr);
  Session his(database, m, "pw-" + m), her(database, user_role(), user_password());
  ASSERT_TRUE(his.ok() && her.ok());
  std::atomic<bool> his_done{false};
  std::atomic<int> started{0};
  std::array<std::pair<int, std::string>, 2> loaded;
  std::array<long long, 2> rows{0, 0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i)
    threads.emplace_back([&, i] {
      ++started;
      for (int chunk = 0; loaded[i].first == 0 && (chunk < 10 || !his_done); ++chunk) {
        loaded[i] = load(loaders[i], table, 1000, {1.0 + 8 * i, 1});
        if (loaded[i].first == 0) rows[i] += 1000;
      }
      if (loaded[i].first == 0) loaded[i] = load(loaders[i], table, 1000, {1.0 + 8 * i, 1});  // after it
      if (loaded[i].first == 0) rows[i] += 1000;
    });
  while (started < 2) std::this_thread::yield();
  const Drawn drawn = draw_until_refused(his, 1, layer, 1024);
  his_done = true;
  for (std::thread& t : threads) t.join();
  for (int i = 0; i < 2; ++i) EXPECT_EQ(loaded[i].first, 0) << (i ? "C: " : "B: ") << loaded[i].second;
  EXPECT_GE(drawn.ids, kHeldMost - 1024);
  EXPECT_EQ(drawn.refusal.substr(0, 7), "53400: ") << drawn.refusal;
  for (const std::string& named : {user_role() + ".shared", std::string("16777216"), m})
    EXPECT_NE(drawn.refusal.find(named), std::string::npos) << named << " in: " << drawn.refusal;
  EXPECT_EQ(rows_of(her, "SHARED"), std::make_pair(rows[0] + rows[1], true));

  GV_CONNECTION* his_roads[] = {connect_as(true, m, "pw-" + m), connect_as(false, m, "pw-" + m)};
  for (int road = 0; road < 2; ++road) {
    ASSERT_NE(his_roads[road], nullptr);
    const auto [rc, text] = load(his_roads[road], table, 1, {5, 9});
    EXPECT_EQ(rc, -51) << "road " << road << ": " << text;
    EXPECT_NE(text.find("holds at most 16777216"), std::string::npos) << text;
  }
  EXPECT_EQ(load(hers, "SHARED", 3, {5, 9}).first, 0);
  EXPECT_EQ(load(connect(false), "SHARED", 3, {5, 9}).first, 0);
  EXPECT_EQ(rows_of(her, "SHARED"), std::make_pair(rows[0] + rows[1] + 6, true));
}

// The owner's own reloads took her row ids 2^24 beyond every row she keeps (she drew them in
// runs, stored some and deleted every row): a grantee's draws and rows still pass, in SQL and
// through the client on both roads; how far her ids went is no bound of his.
TEST_F(IdsDrawn, TheOwnersReloadsHoldNoGranteeBack) {
  const std::string l = add_other_role("drawn_g_");
  const std::string r = std::to_string(numbered_table("OWNERS")), table = qualified("owners");
  hers_sql("GRANT USAGE ON SCHEMA " + user_role() + " TO " + l + "; GRANT SELECT, INSERT ON " + table + " TO " + l);
  Session her(database, user_role(), user_password()), his(database, l, "pw-" + l);
  ASSERT_TRUE(her.ok() && his.ok());
  EXPECT_EQ(her.run("DO $d$ DECLARE f bigint; BEGIN FOR i IN 1..16 LOOP FOR j IN 1..1024 LOOP f := gvbcli.draw_ids(0, " +
                    r + ", 1024); END LOOP; INSERT INTO " + table + " (name, objectid) SELECT 'hers', n FROM "
                    "generate_series(f, f + 1023) n; DELETE FROM " + table + "; COMMIT; END LOOP; END $d$"),
            "");
  EXPECT_GE(std::stoll(sql("SELECT last_value FROM gvb.gvb_rowids_" + r)), kHeldMost);
  EXPECT_EQ(refusal_of(his, "SELECT gvbcli.draw_ids(0, " + r + ", 1024)"), "");
  for (bool direct : {true, false}) EXPECT_EQ(write_row(connect_as(direct, l, "pw-" + l), qualified("OWNERS"), 3), 0);
  EXPECT_EQ(his.run("SELECT count(*) FROM " + table), "6");
}

// What a grantee who only draws tries in order to draw more wins him nothing: draws in a
// transaction he rolls back, another session, a reconnection, rows with his ids stored and rolled
// back (whole, or to a savepoint), one row of his updated over and over. Only ids his committed
// rows stored give him room, one for each; another grantee's draws meet none of it. Scaled: a
// bound of 4,096 ids held, no time letting ids go.
TEST_F(IdsDrawn, AGranteeWhoOnlyDrawsWinsNoRoomByRollbacksSessionsOrUpdates) {
  const std::string m = add_other_role("drawn_h_"), other = add_other_role("drawn_o_");
  const std::string r = std::to_string(numbered_table("HELD")), table = qualified("held");
  hers_sql("GRANT USAGE ON SCHEMA " + user_role() + " TO " + m + ", " + other + "; GRANT SELECT, INSERT, UPDATE ON " +
           table + " TO " + m + ", " + other);
  for (const std::string& role : {m, other}) scale_bound(role, 4096, 0);
  auto session = [&](const std::string& role) { return std::make_unique<Session>(database, role, "pw-" + role); };
  auto s = session(m);
  ASSERT_TRUE(s->ok());
  auto refused = [&](Session& in) { return refusal_of(in, "SELECT gvbcli.draw_ids(0, " + r + ", 4)").substr(0, 5); };
  auto store = [&](Session& in, long long first, long long count) {
    return refusal_of(in, "INSERT INTO " + table + " (name, objectid) SELECT 'his', n FROM generate_series(" +
                              std::to_string(first) + ", " + std::to_string(first + count - 1) + ") n");
  };
  const long long first = std::stoll(s->run("SELECT gvbcli.draw_ids(0, " + r + ", 16)"));
  s->run("BEGIN");
  EXPECT_EQ(draw_until_refused(*s, 0, std::stoi(r), 16).ids, 4096 - 16);
  s->run("ROLLBACK");
  EXPECT_EQ(refused(*s), "53400") << "after draws rolled back";
  EXPECT_EQ(refused(*session(m)), "53400") << "in another session";
  s->run("BEGIN");
  EXPECT_EQ(store(*s, first, 16), "");
  s->run("ROLLBACK");
  EXPECT_EQ(refused(*s), "53400") << "after his rows rolled back";
  s->run("BEGIN; SAVEPOINT a");
  EXPECT_EQ(store(*s, first, 16), "");
  s->run("ROLLBACK TO SAVEPOINT a; COMMIT");
  EXPECT_EQ(refused(*s), "53400") << "after his rows rolled back to a savepoint";
  // One row stored gives him one id of room, however often he updates it.
  EXPECT_EQ(store(*s, first, 1), "");
  for (int i = 0; i < 100; ++i)
    EXPECT_EQ(refusal_of(*s, "UPDATE " + table + " SET name = 'his " + std::to_string(i) + "' WHERE objectid = " +
                                 std::to_string(first)),
              "");
  EXPECT_EQ(refused(*s), "53400") << "after 100 updates of his one row";
  // Four more rows: room for one block of four.
  EXPECT_EQ(store(*s, first + 1, 4), "");
  EXPECT_EQ(refused(*s), "") << "after five rows of his";
  EXPECT_EQ(refused(*s), "53400");
  // Beside him at his bound, another grantee draws what his own bound holds.
  auto o = session(other);
  EXPECT_EQ(draw_until_refused(*o, 0, std::stoi(r), 16).ids, 4096);
  s = session(m);  // a reconnection
  EXPECT_EQ(refused(*s), "53400") << "after a reconnection";
}

// The session's record of what it drew keeps only runs it can still store: its memory stays
// under 128 KiB while it draws 100,000 runs interleaved with the owner's draws (the record of a
// run it kept was 16 bytes, 1.6 MB for these), storing every other one. A run stored whole goes
// from it once its rows commit, so that an id of it is not stored a second time once its row is
// gone; an id whose row was rolled back (whole, or to a savepoint) stays storable, as the
// client's retry of a refused statement stores it; ids a row stored (committed or in the open
// transaction) never go back to the source, so no draw hands them out again.
TEST_F(IdsDrawn, TheRecordOfDrawnRunsKeepsOnlyWhatTheSessionCanStillStore) {
  const std::string m = add_other_role("drawn_r_");
  const std::string r = std::to_string(numbered_table("RECORDED")), table = qualified("recorded");
  hers_sql("GRANT USAGE ON SCHEMA " + user_role() + " TO " + m + "; GRANT SELECT, INSERT ON " + table + " TO " + m);
  Session his(database, m, "pw-" + m), her(database, user_role(), user_password());
  ASSERT_TRUE(his.ok() && her.ok());
  auto draw = [&](Session& in, int wanted) {
    return std::stoll(in.run("SELECT gvbcli.draw_ids(0, " + r + ", " + std::to_string(wanted) + ")"));
  };
  auto store = [&](Session& in, long long first, long long count) {
    return refusal_of(in, "INSERT INTO " + table + " (name, objectid) SELECT 'his', n FROM generate_series(" +
                              std::to_string(first) + ", " + std::to_string(first + count - 1) + ") n");
  };

  // Rolled back, then stored.
  const long long one = draw(his, 16);
  his.run("BEGIN");
  EXPECT_EQ(store(his, one, 16), "");
  his.run("ROLLBACK");
  EXPECT_EQ(store(his, one, 16), "") << "stored again after the rollback";
  const long long two = draw(his, 16);
  his.run("BEGIN; SAVEPOINT a");
  EXPECT_EQ(store(his, two, 16), "");
  his.run("ROLLBACK TO SAVEPOINT a");
  EXPECT_EQ(store(his, two, 8), "") << "stored again after the savepoint's rollback";
  his.run("COMMIT");
  // Stored whole and gone from the record: once the row is gone, its id is refused to him.
  hers_sql("DELETE FROM " + table + " WHERE objectid = " + std::to_string(one));
  EXPECT_EQ(store(his, one, 1).substr(0, 5), "428C9");
  EXPECT_EQ(store(his, two + 8, 8), "") << "the rest of a run stored in part";
  // Ids of his last run that a row stored never go back; the owner's next draw lies above them.
  const long long three = draw(his, 16);
  EXPECT_EQ(store(his, three + 15, 1), "");
  EXPECT_EQ(his.run("SELECT gvbcli.return_ids(0, " + r + ", " + std::to_string(three) + ")"), "f");
  his.run("BEGIN");
  const long long four = draw(his, 16);
  EXPECT_EQ(store(his, four + 2, 1), "");
  EXPECT_EQ(his.run("SELECT gvbcli.return_ids(0, " + r + ", " + std::to_string(four + 2) + ")"), "f");
  his.run("COMMIT");
  EXPECT_GT(draw(her, 4), four + 15);
  EXPECT_EQ(store(his, three, 15), "") << "what was not given back stays his";

  // A run he comes back to now and then stays his however many runs he draws meanwhile, as a
  // range a connection keeps for later stays its own through a load's thousands of draws.
  const long long kept = draw(his, 16);
  EXPECT_EQ(store(his, kept, 1), "");
  EXPECT_EQ(his.run("DO $d$ BEGIN FOR i IN 1..10000 LOOP PERFORM gvbcli.draw_ids(0, " + r +
                    ", 4); IF i % 1000 = 0 THEN INSERT INTO " + table + " (name, objectid) VALUES ('his', " +
                    std::to_string(kept) + " + i / 1000); COMMIT; END IF; END LOOP; END $d$"),
            "");
  EXPECT_EQ(store(his, kept + 11, 1), "") << "the run he came back to through 10,000 draws";

  // 100,000 runs interleaved with the owner's draws (she draws as long as he holds a lock).
  const std::string pid = his.run("SELECT pg_backend_pid()");
  his.run("SELECT pg_advisory_lock(7112)");
  ASSERT_EQ(PQsendQuery(her.pg, ("DO $d$ DECLARE n bigint := 0; BEGIN WHILE NOT pg_try_advisory_xact_lock_shared(7112) "
                                 "LOOP PERFORM gvbcli.draw_ids(0, " + r + ", 4); n := n + 1; END LOOP; "
                                 "PERFORM set_config('drawn.hers', n::text, false); END $d$").c_str()),
            1);
  EXPECT_EQ(his.run("DO $d$ DECLARE f bigint; BEGIN FOR i IN 1..100000 LOOP f := gvbcli.draw_ids(0, " + r +
                    ", 4); IF i % 2 = 0 THEN INSERT INTO " + table + " (name, objectid) SELECT 'his', n FROM "
                    "generate_series(f, f + 3) n; END IF; IF i % 1000 = 0 THEN COMMIT; END IF; END LOOP; END $d$"),
            "");
  his.run("SELECT pg_advisory_unlock(7112)");
  while (PGresult* result = PQgetResult(her.pg)) {
    EXPECT_NE(PQresultStatus(result), PGRES_FATAL_ERROR) << PQresultErrorMessage(result);
    PQclear(result);
  }
  EXPECT_GT(std::stoll(her.run("SELECT current_setting('drawn.hers')")), 10000) << "her draws between his";
  EXPECT_LT(record_bytes(pid), 512 * 1024);
  EXPECT_EQ(his.run("SELECT count(*) FROM " + table), std::to_string(15 + 16 + 16 + 1 + 12 + 50000 * 4));
}

// The record is the session's, bounded as a whole however many sources it draws from: a grantee's
// session that draws 100,000 runs from eight of her tables in turn, storing none of them, keeps
// its record's memory under 512 KiB as it does for one table (a bound for each source kept eight
// times as much), and a run of one table he comes back to now and then stays his through them all.
TEST_F(IdsDrawn, TheRecordOfDrawnRunsIsBoundedForTheSessionWhateverItsSources) {
  const std::string m = add_other_role("drawn_s_");
  std::string registrations;
  for (int i = 0; i < 8; ++i) {
    const std::string name = "SOURCE_" + std::to_string(i);
    registrations += (i ? ", " : "") + std::to_string(numbered_table(name.c_str()));
    hers_sql("GRANT USAGE ON SCHEMA " + user_role() + " TO " + m + "; GRANT SELECT, INSERT ON " +
             qualified("source_" + std::to_string(i)) + " TO " + m);
  }
  Session his(database, m, "pw-" + m);
  ASSERT_TRUE(his.ok());
  const std::string kept = his.run("SELECT gvbcli.draw_ids(0, " + registrations.substr(0, registrations.find(',')) + ", 1024)");
  ASSERT_EQ(refusal_of(his, "INSERT INTO " + qualified("source_0") + " (name, objectid) VALUES ('his', " + kept + ")"), "");
  EXPECT_EQ(his.run("DO $d$ DECLARE r integer[] := ARRAY[" + registrations + "]; BEGIN FOR i IN 1..100000 LOOP "
                    "PERFORM gvbcli.draw_ids(0, r[1 + i % 8], 4); IF i % 1000 = 0 THEN INSERT INTO " +
                    qualified("source_0") + " (name, objectid) VALUES ('his', " + kept + " + i / 1000); "
                    "COMMIT; END IF; END LOOP; END $d$"),
            "");
  EXPECT_EQ(refusal_of(his, "INSERT INTO " + qualified("source_0") + " (name, objectid) VALUES ('his', " + kept +
                                " + 101)"),
            "")
      << "the run he came back to through 100,000 draws of eight sources";
  EXPECT_LT(record_bytes(his.run("SELECT pg_backend_pid()")), 512 * 1024);
}

}  // namespace
