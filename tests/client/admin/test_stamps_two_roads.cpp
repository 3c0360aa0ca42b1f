// What a request holds never changes under it, and a change is read from the catalogue, never
// obeyed from a message: windows and inserts of one road beside another road's inserts, layer
// changes and truncations; a plain user's forged and flooding notifications; a server that starts
// after the other road changed a registration.
#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <libpq-fe.h>

#include "client/admin/two_roads_fixture.h"

namespace {

using two_roads::Session;
using two_roads::TwoRoads;
using two_roads::Window;

const GV_ENVELOPE kEverywhere = {-99, -99, 100000, 100000};

std::string qualified(const std::string& table) { return svrsys_test::env("GVB_ADMIN_USER") + "." + table; }

// A window set up on one road before the other road writes a row outside the layer's extent (the
// extent grows), and in every other round changes the layer's description as well, answers 0
// and the rows a fresh query gives, on each pairing of roads.
TEST_F(TwoRoads, AWindowSetUpBeforeAnotherRoadsInsertOrChangeAnswersAsAFreshQuery) {
  constexpr int kRounds = 20;
  const struct {
    const char* tag;
    bool window_direct, writer_direct;
  } pairs[] = {{"LL", false, false}, {"DL", true, false}, {"LD", false, true}};
  for (const auto& pair : pairs) {
    SCOPED_TRACE(pair.tag);
    GV_CONNECTION* reader = connect(pair.window_direct, true);
    GV_CONNECTION* writer = connect(pair.writer_direct, true);
    ASSERT_NE(reader, nullptr);
    ASSERT_NE(writer, nullptr);
    const std::string table = std::string("WINDOWED_") + pair.tag;
    GV_COLUMN_DEF names[1] = {name_column()};
    ASSERT_EQ(GV_table_create(writer, table.c_str(), 1, names, nullptr), 0);
    ASSERT_GT(create_layer(writer, table), 0);
    ASSERT_EQ(write_point(writer, table, 3), 0);
    for (int round = 0; round < kRounds; ++round) {
      Window window;
      ASSERT_EQ(window.set_up(reader, qualified(table), kEverywhere), 0) << "round " << round;
      ASSERT_EQ(write_point(writer, table, 1, GV_POINT{1000.0 + round, 5}), 0) << "round " << round;
      if (round % 2 == 1) {
        ASSERT_EQ(describe_layer(writer, table, "round " + std::to_string(round)), 0);
      }
      const long rows = window.run();
      Window fresh;
      ASSERT_EQ(fresh.set_up(reader, qualified(table), kEverywhere), 0);
      const long expected = fresh.run();
      EXPECT_EQ(expected, 3 + round + 1) << "round " << round;
      EXPECT_EQ(rows, expected) << "round " << round;
    }
    disconnect_all();
  }
}

// Eight connections of both roads insert points into one layer at the same instant, 20 rounds:
// no insert is refused and every feature has an id of its own.
TEST_F(TwoRoads, EightInsertersOfBothRoadsIntoOneLayerAreNeverRefusedAndGetDistinctIds) {
  constexpr int kInserters = 8, kRounds = 20, kRows = 5;
  GV_CONNECTION* maker = connect(true, true);
  ASSERT_NE(maker, nullptr);
  const std::string table = "EIGHT_WRITERS";
  GV_COLUMN_DEF names[1] = {name_column()};
  ASSERT_EQ(GV_table_create(maker, table.c_str(), 1, names, nullptr), 0);
  ASSERT_GT(create_layer(maker, table), 0);
  std::vector<GV_CONNECTION*> inserters;
  for (int i = 0; i < kInserters; ++i) inserters.push_back(connect(i % 2 == 0, true));
  for (GV_CONNECTION* c : inserters) ASSERT_NE(c, nullptr);
  std::vector<std::vector<int>> answers(kInserters);
  std::barrier round_start(kInserters);
  std::vector<std::thread> threads;
  for (int i = 0; i < kInserters; ++i)
    threads.emplace_back([&, i] {
      for (int round = 0; round < kRounds; ++round) {
        round_start.arrive_and_wait();
        answers[static_cast<size_t>(i)].push_back(
            write_point(inserters[static_cast<size_t>(i)], table, kRows, GV_POINT{1000.0 * i + round, 5}));
      }
    });
  for (std::thread& t : threads) t.join();
  for (int i = 0; i < kInserters; ++i)
    EXPECT_EQ(answers[static_cast<size_t>(i)], std::vector<int>(kRounds, 0)) << "inserter " << i << errlog();
  const int rows = kInserters * kRounds * kRows;
  EXPECT_EQ(sql("SELECT count(DISTINCT gv_row_id) || ' ' || count(gv_row_id) || ' ' || count(*) FROM " +
                qualified(table)),
            std::to_string(rows) + " " + std::to_string(rows) + " " + std::to_string(rows));
}

// The stamps are anybody's to read and nobody's but the system's to write: a plain user can
// neither draw the stamps' sequence nor write the table, nor give another's layer or
// registration a new stamp through the system's routine (which the owner may).
TEST_F(TwoRoads, APlainUserReadsTheStampsAndWritesNone) {
  GV_CONNECTION* owner = connect(true);
  ASSERT_NE(owner, nullptr);
  GV_COLUMN_DEF names[1] = {name_column()};
  ASSERT_EQ(GV_table_create(owner, "STAMPED", 1, names, nullptr), 0);
  const int32_t layer = create_layer(owner, "STAMPED");
  ASSERT_GT(layer, 0);
  const std::string registration =
      sql("SELECT registration_id FROM gvb.table_registry WHERE table_name = 'STAMPED'");
  const std::string stranger = add_other_role("stranger_");
  Session s(database, stranger, "pw-" + stranger);
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s.run("SELECT count(*) FROM gvb.change_stamps WHERE kind = 1 AND object_id = " + std::to_string(layer)),
            "1");
  const std::string before = sql("SELECT string_agg(stamp::text, ',' ORDER BY kind, object_id) FROM gvb.change_stamps");
  for (const std::string& text :
       {std::string("SELECT nextval('gvb.gvb_stamp_ids')"),
        std::string("UPDATE gvb.change_stamps SET stamp = stamp + 1"),
        std::string("SELECT gvb.gvb_stamp_set(1, ") + std::to_string(layer) + ")",
        std::string("SELECT gvb.gvb_stamp_bump(1, ") + std::to_string(layer) + ")",
        "SELECT gvb.gvb_stamp_bump(2, " + registration + ")"}) {
    const std::string answer = s.run(text);
    EXPECT_NE(answer.find("permission denied"), std::string::npos) << text << ": " << answer;
  }
  EXPECT_EQ(sql("SELECT string_agg(stamp::text, ',' ORDER BY kind, object_id) FROM gvb.change_stamps"), before);
  Session own(database, user_role(), user_password());
  ASSERT_TRUE(own.ok());
  EXPECT_EQ(own.run("SELECT gvb.gvb_stamp_bump(1, " + std::to_string(layer) + ") > 0"), "t");
}

// A plain user forges notifications on every channel, with every kind of payload, while a
// connection writes rows one at a time into its layer through one stream and looks up another
// layer (of another spatial reference) between its rows: every row goes in with 0, under its own
// layer's reference.
TEST_F(TwoRoads, ForgedNotificationsAndAnotherLayersLookUpLeaveEveryRowUnderItsOwnLayer) {
  constexpr int kRows = 20;
  const std::string forger = add_other_role("forger_");
  Session forged(database, forger, "pw-" + forger);
  ASSERT_TRUE(forged.ok()) << PQerrorMessage(forged.pg);
  for (const bool direct : {true, false}) {
    SCOPED_TRACE(direct ? "direct" : "listener");
    GV_CONNECTION* c = connect(direct, true);
    ASSERT_NE(c, nullptr);
    const std::string own = direct ? "OWN_D" : "OWN_L", other = direct ? "OTHER_D" : "OTHER_L";
    GV_COLUMN_DEF names[1] = {name_column()};
    ASSERT_EQ(GV_table_create(c, own.c_str(), 1, names, nullptr), 0);
    ASSERT_EQ(GV_table_create(c, other.c_str(), 1, names, nullptr), 0);
    const int32_t own_layer = create_layer(c, own);
    const int32_t other_layer = create_layer(c, other, -300);
    ASSERT_GT(own_layer, 0);
    ASSERT_GT(other_layer, 0);
    const two_roads::PointShape point;
    ASSERT_NE(point.shape, nullptr);
    GV_SHAPE* shape = point.shape;
    GV_STREAM* s = nullptr;
    GV_LAYERINFO* looked = nullptr;
    const char* columns[] = {"NAME", "SHAPE"};
    ASSERT_EQ(GV_layerinfo_create(point.reference, &looked), 0);
    ASSERT_EQ(GV_stream_create(c, &s), 0);
    ASSERT_EQ(GV_stream_insert_table(s, own.c_str(), 2, columns), 0);
    std::vector<int> answers;
    for (int row = 0; row < kRows; ++row) {
      for (const char* channel : {"gvb_layers", "gvb_registrations", "gvb_stamps"})
        for (const std::string& payload : {std::to_string(own_layer), std::to_string(own_layer) + " 1",
                                           std::to_string(other_layer), std::string("nonsense")})
          ASSERT_EQ(forged.run("NOTIFY " + std::string(channel) + ", '" + payload + "'"), "");
      EXPECT_EQ(GV_layer_get_info(c, other.c_str(), "SHAPE", looked), 0);
      int rc = GV_stream_set_string(s, 1, "row");
      if (rc == 0) rc = GV_stream_set_shape(s, 2, shape);
      if (rc == 0) rc = GV_stream_execute(s);
      answers.push_back(rc);
    }
    EXPECT_EQ(GV_stream_free(s), 0);
    EXPECT_EQ(answers, std::vector<int>(kRows, 0));
    EXPECT_EQ(sql("SELECT count(*) FILTER (WHERE db2gse.srid(shape) = (SELECT srid FROM gvb.layers WHERE layer_id = " +
                  std::to_string(own_layer) + ")) || ' of ' || count(*) FROM " + qualified(own)),
              std::to_string(kRows) + " of " + std::to_string(kRows));
    GV_layerinfo_free(looked);
    disconnect_all();
  }
}

// A plain user floods every channel the system ever used with notifications while a client of
// another user sits idle and a third keeps a transaction open: the other user's table and layer
// creations answer 0 throughout, the notification queue stays near empty, and his windows go on
// answering. The flood runs all the time, in turns on channels the system never used; the median
// windows of the turns are shown (their rate is the benchmarks' to judge).
TEST_F(TwoRoads, ANotificationFloodStopsNoCreationNorWindowAndFillsNoQueue) {
  const std::string flooder = add_other_role("flooder_");
  GV_CONNECTION* idle = connect(false);
  GV_CONNECTION* in_transaction = connect(true);
  GV_CONNECTION* creator = connect(false);
  GV_CONNECTION* viewer = connect(true);
  ASSERT_NE(idle, nullptr);
  ASSERT_NE(in_transaction, nullptr);
  ASSERT_NE(creator, nullptr);
  ASSERT_NE(viewer, nullptr);
  GV_COLUMN_DEF names[1] = {name_column()};
  const std::string viewed = "VIEWED";
  ASSERT_EQ(GV_table_create(creator, viewed.c_str(), 1, names, nullptr), 0);
  ASSERT_GT(create_layer(creator, viewed), 0);
  ASSERT_EQ(write_point(creator, viewed, 20), 0);
  ASSERT_EQ(GV_connection_start_transaction(in_transaction), 0);
  ASSERT_EQ(write_row(in_transaction, viewed), 0);

  std::atomic<bool> flooding{false}, done{false};
  std::atomic<long> sent{0};
  std::thread flood([&] {
    Session s(database, flooder, "pw-" + flooder);
    if (!s.ok()) return;
    while (!done.load()) {
      const std::string answer = s.run(
          flooding.load() ? "SELECT count(pg_notify(c, 'flood ' || g)) FROM generate_series(1, 300) g, "
                            "unnest(ARRAY['gvb_layers', 'gvb_registrations', 'gvb_stamps']) c"
                          : "SELECT count(pg_notify(c, 'flood ' || g)) FROM generate_series(1, 300) g, "
                            "unnest(ARRAY['nobody_a', 'nobody_b', 'nobody_c']) c");
      if (answer.rfind("failed", 0) == 0) break;
      if (flooding.load()) sent += 900;
    }
  });
  const std::string schema = user_role();
  // Each window's time, beside the flood of other channels or of the system's.
  std::vector<double> times[2];
  auto windows = [&](int count, bool flooded) {
    for (int i = 0; i < count; ++i) {
      const auto start = std::chrono::steady_clock::now();
      Window w;
      EXPECT_EQ(w.set_up(viewer, schema + "." + viewed, kEverywhere), 0);
      EXPECT_EQ(w.run(), 20);
      times[flooded].push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
  };
  // Phases with and without the flood interleaved; the median window of each.
  double usage = 0;
  int made = 0;
  for (int pair = 0; pair < 7; ++pair) {
    flooding = false;
    windows(40, false);
    flooding = true;
    const long before = sent.load();
    ASSERT_TRUE(listener_test::eventually([&] { return sent.load() > before; })) << "the flood runs";
    const std::string table = "MADE_" + std::to_string(++made);
    EXPECT_EQ(GV_table_create(creator, table.c_str(), 1, names, nullptr), 0) << table;
    EXPECT_GT(create_layer(creator, table), 0) << table;
    windows(40, true);
    usage = std::max(usage, std::stod(sql("SELECT pg_notification_queue_usage()")));
  }
  // Enough notifications that an unread queue would hold a measurable share (about 20 MB of 8 GB).
  flooding = true;
  EXPECT_TRUE(listener_test::eventually([&] { return sent.load() >= 400000; })) << "sent " << sent.load();
  usage = std::max(usage, std::stod(sql("SELECT pg_notification_queue_usage()")));
  flooding = false;
  done = true;
  flood.join();
  EXPECT_GT(sent.load(), 0);
  // Nobody holds the queue: it stays far from full while the flood lasts and empties after it.
  EXPECT_LT(usage, 0.01) << "the queue's share in use after " << sent.load() << " notifications";
  EXPECT_TRUE(listener_test::eventually([&] { return sql("SELECT pg_notification_queue_usage()") == "0"; }))
      << "the queue's share in use after the flood: " << sql("SELECT pg_notification_queue_usage()");
  for (auto& each : times) std::sort(each.begin(), each.end());
  const double quiet = times[0][times[0].size() / 2], flooded = times[1][times[1].size() / 2];
  // The rate is the benchmarks' to judge (the machine's load decides it); shown here.
  std::printf("median window beside a flood of other channels %.0f us, beside the same flood of the system's %.0f us\n",
              quiet * 1e6, flooded * 1e6);
  EXPECT_EQ(GV_connection_rollback_transaction(in_transaction), 0);
}

// A server that starts after a change: a table known to the listener's servers without
// row ids is given system row ids on the direct road; a listener client that connects after it
// reads the row-id column and numbers its rows after those the table holds.
TEST_F(TwoRoads, ANewListenerClientTakesRowIdsGivenOnTheDirectRoad) {
  GV_CONNECTION* before = connect(false, true);
  GV_CONNECTION* direct = connect(true, true);
  ASSERT_NE(before, nullptr);
  ASSERT_NE(direct, nullptr);
  const std::string table = "ROWIDS_LATER";
  std::array<GV_COLUMN_DEF, 2> columns = numbered_columns();
  ASSERT_EQ(GV_table_create(direct, table.c_str(), 1, columns.data(), nullptr), 0);
  ASSERT_EQ(write_row(before, table, 2), 0);  // the listener's servers hold it as it was
  GV_REGINFO* info = nullptr;
  ASSERT_EQ(GV_reginfo_create(&info), 0);
  int rc = GV_registration_get_info(direct, table.c_str(), info);
  if (rc == 0) rc = GV_reginfo_set_rowid_column(info, "OBJECTID", 1);
  if (rc == 0) rc = GV_registration_alter(direct, info);
  ASSERT_EQ(rc, 0);
  GV_CONNECTION* after = connect(false, true);
  ASSERT_NE(after, nullptr);
  ASSERT_EQ(GV_registration_get_info(after, table.c_str(), info), 0);
  char column[64] = {};
  int32_t kind = 0;
  EXPECT_EQ(GV_reginfo_get_rowid_column(info, column, &kind), 0);
  EXPECT_STREQ(column, "OBJECTID");
  EXPECT_EQ(kind, 1) << "kept by the system";
  GV_reginfo_free(info);
  EXPECT_EQ(write_row(after, table, 2), 0);
  EXPECT_EQ(column_values(qualified(table), "objectid"), (std::vector<int32_t>{1, 2, 3, 4}));
}

// An insert that waits behind another road's truncation and then writes an id of a batch drawn
// before it: refused with -51 and the text that says why, nothing of it stored; the next insert
// gets the layer's first id again. The stream is set up and has written a row (its batch drawn)
// before the truncation begins, so that its next row waits for the table at its execution.
TEST_F(TwoRoads, AnInsertWaitingBehindATruncationNeverStoresAnIdDrawnBeforeIt) {
  for (const bool direct : {true, false}) {
    SCOPED_TRACE(direct ? "direct" : "listener");
    GV_CONNECTION* c = connect(direct, true);
    ASSERT_NE(c, nullptr);
    const std::string table = direct ? "STRAGGLER_D" : "STRAGGLER_L";
    GV_COLUMN_DEF names[1] = {name_column()};
    ASSERT_EQ(GV_table_create(c, table.c_str(), 1, names, nullptr), 0);
    const int32_t layer = create_layer(c, table);
    ASSERT_GT(layer, 0);
    const two_roads::PointShape point;
    ASSERT_NE(point.shape, nullptr);
    GV_SHAPE* shape = point.shape;
    GV_STREAM* s = nullptr;
    const char* columns[] = {"NAME", "SHAPE"};
    ASSERT_EQ(GV_stream_create(c, &s), 0);
    ASSERT_EQ(GV_stream_insert_table(s, table.c_str(), 2, columns), 0);
    auto row = [&](const char* name) {
      int rc = GV_stream_set_string(s, 1, name);
      if (rc == 0) rc = GV_stream_set_shape(s, 2, shape);
      return rc == 0 ? GV_stream_execute(s) : rc;
    };
    ASSERT_EQ(row("before"), 0);  // the connection holds a batch of the layer's ids now
    ASSERT_EQ(sql("SELECT string_agg(gv_row_id::text, ',') FROM " + qualified(table)), "1");

    // Another road's truncation, its transaction open: the table locked against writers, the rows
    // emptied, a new stamp, the ids set back.
    Session truncation(database, svrsys_test::env("GVB_ADMIN_USER"), password());
    ASSERT_TRUE(truncation.ok());
    // The ids set back as the system's truncation does, through its routine.
    for (const std::string& step : std::vector<std::string>{
             "BEGIN", "LOCK TABLE " + qualified(table) + " IN SHARE ROW EXCLUSIVE MODE",
             "UPDATE " + qualified(table) + " SET shape = NULL, gv_row_id = NULL",
             "SELECT gvb.gvb_stamp_bump(1, " + std::to_string(layer) + ")",
             "SELECT gvb.gvb_restart_ids(1, " + std::to_string(layer) + ")"})
      ASSERT_EQ(truncation.run(step).rfind("failed", 0), std::string::npos) << step;
    std::atomic<int> answer{1};
    std::thread straggler([&] { answer = row("straggler"); });
    // The row waits for the truncation's lock.
    EXPECT_TRUE(listener_test::eventually([&] {
      return sql("SELECT count(*) FROM pg_locks WHERE NOT granted AND relation = to_regclass('" + qualified(table) +
                 "')") != "0";
    }));
    ASSERT_EQ(truncation.run("COMMIT"), "");
    straggler.join();
    // Refused for what it is, the truncation, never for its column's value.
    const std::string text = two_roads::stream_text(s);
    EXPECT_EQ(answer.load(), -51) << "an id drawn before the truncation: " << text;
    EXPECT_NE(text.find("was emptied or its first id changed by another connection after the ids of these rows were "
                        "drawn"),
              std::string::npos)
        << text;
    EXPECT_EQ(sql("SELECT count(*) FROM " + qualified(table) + " WHERE gv_row_id IS NOT NULL OR name = 'straggler'"),
              "0");
    GV_stream_free(s);
    EXPECT_EQ(write_point(c, table), 0);
    EXPECT_EQ(sql("SELECT string_agg(name || ' ' || gv_row_id, ',') FROM " + qualified(table) +
                  " WHERE gv_row_id IS NOT NULL"),
              "point 1")
        << "the layer's first id again";
    disconnect_all();
  }
}

// One road truncates a layer while the other inserts rows with shapes into it, 20 rounds: every
// row is whole (its shape and id) or truncated (neither), no two rows share an id, and every
// insert answered 0 left its row.
TEST_F(TwoRoads, TruncationsBesideAnotherRoadsInsertsLeaveNoRowHalfAndNoIdTwice) {
  constexpr int kRounds = 20, kRows = 5;
  const struct {
    const char* tag;
    bool truncator_direct, writer_direct;
  } pairs[] = {{"LD", false, true}, {"DL", true, false}};
  for (const auto& pair : pairs) {
    SCOPED_TRACE(pair.tag);
    GV_CONNECTION* truncator = connect(pair.truncator_direct, true);
    GV_CONNECTION* writer = connect(pair.writer_direct, true);
    ASSERT_NE(truncator, nullptr);
    ASSERT_NE(writer, nullptr);
    const std::string table = std::string("TRUNCATED_") + pair.tag;
    GV_COLUMN_DEF names[1] = {name_column()};
    ASSERT_EQ(GV_table_create(truncator, table.c_str(), 1, names, nullptr), 0);
    ASSERT_GT(create_layer(truncator, table), 0);
    std::barrier round_start(2);
    std::vector<int> truncations;
    std::vector<std::pair<std::string, int>> inserts;
    const two_roads::PointShape point;
    ASSERT_NE(point.shape, nullptr);
    GV_SHAPE* shape = point.shape;
    std::thread truncating([&] {
      for (int round = 0; round < kRounds; ++round) {
        round_start.arrive_and_wait();
        truncations.push_back(GV_layer_truncate(truncator, table.c_str(), "SHAPE"));
      }
    });
    for (int round = 0; round < kRounds; ++round) {
      round_start.arrive_and_wait();
      GV_STREAM* s = nullptr;
      const char* columns[] = {"NAME", "SHAPE"};
      int rc = GV_stream_create(writer, &s);
      if (rc == 0) rc = GV_stream_insert_table(s, table.c_str(), 2, columns);
      for (int row = 0; rc == 0 && row < kRows; ++row) {
        const std::string name = "r" + std::to_string(round) + "_" + std::to_string(row);
        int answer = GV_stream_set_string(s, 1, name.c_str());
        if (answer == 0) answer = GV_stream_set_shape(s, 2, shape);
        if (answer == 0) answer = GV_stream_execute(s);
        inserts.emplace_back(name, answer);
      }
      if (s) GV_stream_free(s);
    }
    truncating.join();
    EXPECT_NE(std::count(truncations.begin(), truncations.end(), 0), 0) << "some truncation went through";
    EXPECT_EQ(sql("SELECT string_agg(name || ' id ' || coalesce(gv_row_id::text, 'none') || CASE WHEN shape IS NULL "
                  "THEN ' no shape' ELSE ' shape' END, ', ') FROM " + qualified(table) +
                  " WHERE (shape IS NULL) <> (gv_row_id IS NULL)"),
              "")
        << "no row half";
    EXPECT_EQ(sql("SELECT count(gv_row_id) - count(DISTINCT gv_row_id) FROM " + qualified(table)), "0") << "no id twice";
    for (const auto& [name, answer] : inserts) {
      if (answer == 0) {
        EXPECT_EQ(sql("SELECT count(*) FROM " + qualified(table) + " WHERE name = '" + name + "'"), "1") << name;
      }
    }
    disconnect_all();
  }
}

}  // namespace
