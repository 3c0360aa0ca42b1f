// A write's answer is the truth beside another connection's change, on both roads: units of work
// written beside truncations are stored whole when answered 0 and not at all when refused; a
// write held behind a truncation answers the truncation's or the lock's status with its text, its
// user transaction keeps what it held, and the write tried again is stored once; a
// layer change that leaves the ids alone refuses no write; a change behind another road's open
// window or insert answers the lock-conflict status within its bound and holds up no reader; a
// layer altered inside a user transaction is part of it; a layer altered, dropped and made again on
// one road is used right on the other; one-row connections leave no gap in a table's row ids.
#include <algorithm>
#include <array>
#include <cctype>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "client/admin/two_roads_fixture.h"

namespace {

using two_roads::PointShape;
using two_roads::Session;
using two_roads::TwoRoads;
using two_roads::Window;
using two_roads::alter;
using two_roads::connection_text;
using two_roads::stream_text;

const GV_ENVELOPE kEverywhere = {-99, -99, 100000, 100000};

// The pairings of roads: who changes the layer (or truncates) and who writes or reads.
struct Pairing {
  const char* tag;
  bool changer_direct, user_direct;
};
constexpr Pairing kPairings[] = {{"LD", false, true}, {"DL", true, false}};

// A statement run as the fixture's plain user (whose tables the administrator may not read).
#define USER_SQL(text) svrsys_test::pg_as(user_role(), user_password(), database, (text))

// Locks of this test's database (the cluster serves other tests' databases at the same time): the
// sessions that hold (or wait for) a lock of the mode on the table, and the sessions that wait for
// another transaction's rows.
std::string table_locks(const std::string& table, bool granted, const std::string& mode = "") {
  return "SELECT count(*) FROM pg_locks WHERE " + std::string(granted ? "" : "NOT ") + "granted AND relation = to_regclass('" +
         table + "') AND database = (SELECT oid FROM pg_database WHERE datname = current_database())" +
         (mode.empty() ? "" : " AND mode = '" + mode + "'");
}
constexpr const char* kRowWaits =
    "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND wait_event_type = 'Lock' AND "
    "wait_event IN ('transactionid', 'tuple')";

constexpr int32_t kSelect = 2, kInsert = 8;

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

std::string upper(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return text;
}

// The layer's first grid size and description as the connection reads them: "<grid> <text>".
std::string grid_and_description(GV_CONNECTION* c, const std::string& table) {
  GV_COORDREF* reference = nullptr;
  GV_LAYERINFO* info = nullptr;
  double grid[3] = {};
  char text[256] = "";
  int rc = GV_coordref_create(&reference);
  if (rc == 0) rc = GV_layerinfo_create(reference, &info);
  if (rc == 0) rc = GV_layer_get_info(c, table.c_str(), "SHAPE", info);
  if (rc == 0) rc = GV_layerinfo_get_grid_sizes(info, &grid[0], &grid[1], &grid[2]);
  if (rc == 0) rc = GV_layerinfo_get_description(info, text);
  if (info) GV_layerinfo_free(info);
  if (reference) GV_coordref_free(reference);
  return rc != 0 ? "failed " + std::to_string(rc) : std::to_string(static_cast<int>(grid[0])) + " " + text;
}

// ---- units of work beside truncations ----

enum class UnitKind { kTransaction, kSingleRow, kBuffered };
constexpr int kUnitRows = 10;

int unit_rows(UnitKind kind) { return kind == UnitKind::kSingleRow ? 1 : kUnitRows; }

// One attempt of a unit of work: its rows, named <tag><row>, each with a point, written in a user
// transaction, alone (committed at once) or buffered and flushed. 0, or the first answer that is
// not, with its text (a user transaction is then rolled back).
int write_unit(GV_CONNECTION* c, const std::string& table, UnitKind kind, const std::string& tag, std::string* text) {
  const PointShape point;
  const bool transaction = kind == UnitKind::kTransaction;
  int rc = point.shape ? 0 : -1;
  if (rc == 0 && transaction && (rc = GV_connection_start_transaction(c)) != 0) *text = connection_text(c);
  GV_STREAM* s = nullptr;
  const char* columns[] = {"NAME", "SHAPE"};
  if (rc == 0) rc = GV_stream_create(c, &s);
  if (rc == 0) rc = GV_stream_insert_table(s, table.c_str(), 2, columns);
  if (rc == 0 && kind == UnitKind::kBuffered) rc = GV_stream_set_write_mode(s, GV_WRITE_BUFFERED);
  for (int row = 0; rc == 0 && row < unit_rows(kind); ++row) {
    const std::string name = tag + std::to_string(row);
    rc = GV_stream_set_string(s, 1, name.c_str());
    if (rc == 0) rc = GV_stream_set_shape(s, 2, point.shape);
    if (rc == 0) rc = GV_stream_execute(s);
  }
  if (rc == 0 && kind == UnitKind::kBuffered) rc = GV_stream_flush_buffered_writes(s);
  if (rc != 0 && s) *text = stream_text(s);
  if (s) {
    const int freed = GV_stream_free(s);
    if (rc == 0) rc = freed;
  }
  if (transaction && rc == 0 && (rc = GV_connection_commit_transaction(c)) != 0) *text = connection_text(c);
  else if (transaction && rc != 0) GV_connection_rollback_transaction(c);
  return rc;
}

struct Attempt {
  int unit = 0;
  std::string tag;
  int rows = 0;
  int answer = 0;
  std::string text;
  long started = 0, answered = 0;  // in the order of the test's events
};

// Units of work of ten rows in user transactions, of one row alone and of ten buffered rows are
// written on one road, each attempt tried again when refused, while the other road truncates the
// layer (or the table) twenty times between them: nothing of a refused attempt is stored, no unit
// is stored twice, a stored attempt is whole, every row has its shape and feature id or neither,
// no feature id is stored twice, and what was answered 0 is there (a layer's truncation keeps the
// rows, a table's takes the rows before it).
TEST_F(TwoRoads, UnitsOfWorkBesideTruncationsAreStoredWholeWhenAnsweredAndNotAtAllWhenRefused) {
  constexpr int kTruncations = 20, kTries = 10;
  for (const bool whole_table : {false, true}) {
    for (const Pairing& pairing : kPairings) {
      SCOPED_TRACE(std::string(whole_table ? "table " : "layer ") + pairing.tag);
      GV_CONNECTION* truncator = connect(pairing.changer_direct);
      GV_CONNECTION* writer = connect(pairing.user_direct);
      ASSERT_NE(truncator, nullptr);
      ASSERT_NE(writer, nullptr);
      const std::string table = std::string(whole_table ? "UNITS_T_" : "UNITS_L_") + pairing.tag;
      GV_COLUMN_DEF names[1] = {name_column()};
      ASSERT_EQ(GV_table_create(truncator, table.c_str(), 1, names, nullptr), 0);
      ASSERT_GT(create_layer(truncator, table), 0);

      std::atomic<long> events{0};
      std::atomic<int> answered{0};
      std::atomic<bool> truncations_done{false};
      std::vector<int> truncations;
      long last_truncation_end = 0;
      std::thread truncating([&] {
        for (int round = 0; round < kTruncations; ++round) {
          // Each truncation after another attempt of the writer's.
          const int seen = answered.load();
          listener_test::eventually([&] { return answered.load() > seen; });
          truncations.push_back(whole_table ? GV_table_truncate(truncator, table.c_str())
                                            : GV_layer_truncate(truncator, table.c_str(), "SHAPE"));
          last_truncation_end = ++events;
        }
        truncations_done = true;
      });
      std::vector<Attempt> attempts;
      int after = 0;
      for (int unit = 0; !truncations_done.load() || after < 3; ++unit) {
        if (truncations_done.load()) ++after;
        const auto kind = static_cast<UnitKind>(unit % 3);
        for (int attempt = 0; attempt < kTries; ++attempt) {
          Attempt a;
          a.unit = unit;
          a.tag = "u" + std::to_string(unit) + "a" + std::to_string(attempt) + "r";
          a.rows = unit_rows(kind);
          a.started = ++events;
          a.answer = write_unit(writer, table, kind, a.tag, &a.text);
          a.answered = ++events;
          attempts.push_back(a);
          ++answered;
          if (a.answer == 0) break;
        }
      }
      truncating.join();
      EXPECT_EQ(truncations, std::vector<int>(kTruncations, 0)) << errlog();

      // The rows by attempt: how many, and the rows whose shape and id disagree.
      std::map<std::string, int> stored;
      const std::string listed = USER_SQL("SELECT string_agg(name, ',') FROM " + user_role() + "." + table);
      for (size_t at = 0; at < listed.size();) {
        const size_t comma = std::min(listed.find(',', at), listed.size());
        const std::string name = listed.substr(at, comma - at);
        ++stored[name.substr(0, name.rfind('r') + 1)];
        at = comma + 1;
      }
      std::map<int, int> stored_attempts;
      int refused = 0;
      for (const Attempt& a : attempts) {
        const int rows = stored.count(a.tag) ? stored[a.tag] : 0;
        if (rows > 0) ++stored_attempts[a.unit];
        if (a.answer != 0) {
          ++refused;
          std::printf("%s refused %d: %s\n", a.tag.c_str(), a.answer, a.text.c_str());
          EXPECT_EQ(rows, 0) << a.tag << " refused with " << a.answer << " (" << a.text << ") and stored";
        } else if (!whole_table || a.started > last_truncation_end) {
          EXPECT_EQ(rows, a.rows) << a.tag << " answered 0";
        } else {
          EXPECT_TRUE(rows == a.rows || rows == 0) << a.tag << ": " << rows << " of its rows";
        }
      }
      for (const auto& [unit, count] : stored_attempts) EXPECT_EQ(count, 1) << "unit " << unit << " stored twice";
      std::printf("%zu attempts, %d refused\n", attempts.size(), refused);
      EXPECT_EQ(USER_SQL("SELECT count(*) FILTER (WHERE (shape IS NULL) <> (gv_row_id IS NULL)) || ' ' || "
                         "(count(gv_row_id) - count(DISTINCT gv_row_id)) FROM " + user_role() + "." + table),
                "0 0")
          << "rows with a shape or an id alone, feature ids twice";
      disconnect_all();
    }
  }
}

// ---- a definition change beside a write ----

// Buffered rows are flushed on one road while the other road's change of the same layer is open
// in a user transaction (its grid sizes, its description or its shape types, committed or rolled
// back by turns), twenty rounds: every flush answers 0 and its rows are stored with their shapes,
// feature ids of their own and the layer's reference.
TEST_F(TwoRoads, RowsFlushedBesideAnOpenLayerChangeThatLeavesTheIdsAloneAreStored) {
  constexpr int kRounds = 20, kRows = 5;
  for (const Pairing& pairing : kPairings) {
    SCOPED_TRACE(pairing.tag);
    GV_CONNECTION* changer = connect(pairing.changer_direct);
    GV_CONNECTION* writer = connect(pairing.user_direct);
    ASSERT_NE(changer, nullptr);
    ASSERT_NE(writer, nullptr);
    const std::string table = std::string("CHANGED_") + pairing.tag;
    const std::string rows = user_role() + "." + table;
    GV_COLUMN_DEF names[1] = {name_column()};
    ASSERT_EQ(GV_table_create(changer, table.c_str(), 1, names, nullptr), 0);
    ASSERT_GT(create_layer(changer, table), 0);
    ASSERT_EQ(write_point(writer, table, 2), 0);
    const PointShape point;
    ASSERT_NE(point.shape, nullptr);
    for (int round = 0; round < kRounds; ++round) {
      SCOPED_TRACE("round " + std::to_string(round));
      GV_STREAM* s = nullptr;
      const char* columns[] = {"NAME", "SHAPE"};
      ASSERT_EQ(GV_stream_create(writer, &s), 0);
      ASSERT_EQ(GV_stream_insert_table(s, table.c_str(), 2, columns), 0);
      ASSERT_EQ(GV_stream_set_write_mode(s, GV_WRITE_BUFFERED), 0);
      const std::string tag = "f" + std::to_string(round) + "_";
      for (int row = 0; row < kRows; ++row) {
        ASSERT_EQ(GV_stream_set_string(s, 1, (tag + std::to_string(row)).c_str()), 0);
        ASSERT_EQ(GV_stream_set_shape(s, 2, point.shape), 0);
        ASSERT_EQ(GV_stream_execute(s), 0);
      }
      ASSERT_EQ(GV_connection_start_transaction(changer), 0);
      const int kind = round % 3;
      ASSERT_EQ(alter(changer, table,
                      [&](GV_LAYERINFO* info) {
                        if (kind == 0) return GV_layerinfo_set_grid_sizes(info, 1 + round % 2, 0, 0);
                        if (kind == 1) return GV_layerinfo_set_description(info, ("round " + std::to_string(round)).c_str());
                        return GV_layerinfo_set_shape_types(info, round % 2 ? 0x1 | 0x2 | 0x8 : 0x1 | 0x2);
                      }),
                0)
          << connection_text(changer);
      std::atomic<int> flushed{1};
      std::atomic<bool> done{false};
      std::thread flushing([&] {
        flushed = GV_stream_flush_buffered_writes(s);
        done = true;
      });
      // The flush has answered, or it waits for the change's lock on the table.
      EXPECT_TRUE(listener_test::eventually([&] {
        return done.load() || USER_SQL(table_locks(rows, false)) != "0";
      }));
      const bool committed = round % 2 == 0;
      EXPECT_EQ(committed ? GV_connection_commit_transaction(changer) : GV_connection_rollback_transaction(changer), 0);
      flushing.join();
      EXPECT_EQ(flushed.load(), 0) << stream_text(s);
      GV_stream_free(s);
      const std::string srid = sql("SELECT srid FROM gvb.layers WHERE table_name = '" + table + "'");
      EXPECT_EQ(USER_SQL("SELECT count(*) || ' ' || count(shape) || ' ' || count(DISTINCT gv_row_id) || ' ' || "
                         "count(*) FILTER (WHERE db2gse.srid(shape) = " + srid + ") FROM " + rows + " WHERE name LIKE '" +
                         tag + "%'"),
                std::to_string(kRows) + " " + std::to_string(kRows) + " " + std::to_string(kRows) + " " +
                    std::to_string(kRows));
    }
    EXPECT_EQ(USER_SQL("SELECT count(gv_row_id) - count(DISTINCT gv_row_id) FROM " + rows), "0");
    disconnect_all();
  }
}

// ---- a change behind another road's open stream ----

// Points written buffered into the table: 0 or the failing status.
int fill(GV_CONNECTION* c, const std::string& table, int count) {
  const PointShape point;
  GV_STREAM* s = nullptr;
  const char* columns[] = {"NAME", "SHAPE"};
  int rc = point.shape ? GV_stream_create(c, &s) : -1;
  if (rc == 0) rc = GV_stream_insert_table(s, table.c_str(), 2, columns);
  if (rc == 0) rc = GV_stream_set_write_mode(s, GV_WRITE_BUFFERED);
  for (int row = 0; rc == 0 && row < count; ++row) {
    rc = GV_stream_set_string(s, 1, "filled");
    if (rc == 0) rc = GV_stream_set_shape(s, 2, point.shape);
    if (rc == 0) rc = GV_stream_execute(s);
  }
  if (rc == 0) rc = GV_stream_flush_buffered_writes(s);
  if (s) GV_stream_free(s);
  return rc;
}

// A window or a buffered insert left open on a table: its first rows read or sent, holding the
// table until it ends.
class OpenStream {
 public:
  OpenStream(GV_CONNECTION* c, const std::string& table, bool window) : window_(window) {
    if (window) {
      opened_ = open_window_.set_up(c, table, kEverywhere);
      if (opened_ == 0) opened_ = open_window_.open();
      return;
    }
    const char* columns[] = {"NAME", "SHAPE"};
    opened_ = point_.shape ? GV_stream_create(c, &insert_) : -1;
    if (opened_ == 0) opened_ = GV_stream_insert_table(insert_, table.c_str(), 2, columns);
    if (opened_ == 0) opened_ = GV_stream_set_write_mode(insert_, GV_WRITE_BUFFERED);
    // More rows than a buffer holds: one buffer at least has gone to the server.
    for (int row = 0; opened_ == 0 && row < kRows; ++row) {
      opened_ = GV_stream_set_string(insert_, 1, "held");
      if (opened_ == 0) opened_ = GV_stream_set_shape(insert_, 2, point_.shape);
      if (opened_ == 0) opened_ = GV_stream_execute(insert_);
    }
  }
  ~OpenStream() { end(); }
  OpenStream(const OpenStream&) = delete;
  OpenStream& operator=(const OpenStream&) = delete;
  int opened() const { return opened_; }
  // Read to its end or flushed: the window's rows or the insert's answer.
  long end() {
    if (ended_) return result_;
    ended_ = true;
    if (window_) return result_ = open_window_.rest();
    result_ = GV_stream_flush_buffered_writes(insert_);
    GV_stream_free(insert_);
    return result_;
  }
  static constexpr int kRows = 3000;

 private:
  bool window_;
  Window open_window_;
  const PointShape point_;
  GV_STREAM* insert_ = nullptr;
  int opened_ = 0;
  bool ended_ = false;
  long result_ = 0;
};

// A layer's alteration (of its grid sizes), truncation or deletion, or its table's truncation or
// deletion, on one road behind a window or a buffered insert the other road keeps open on the
// table: refused with the lock-conflict status and a text that names the table within its bound,
// while the stream still holds the table (the hold ends when the change has answered, at 60
// seconds at most); a third session reads the table meanwhile without waiting for the change;
// nothing of the change is done, and the stream ends as if there had been none. A layer's
// truncation behind a window needs no lock the window holds and goes through at once, the window
// reading the rows as they were. Once nothing holds the table the changes go through.
TEST_F(TwoRoads, AChangeBehindAnotherRoadsOpenStreamIsRefusedWithinItsBoundAndHoldsUpNoReader) {
  enum Change { kAlter, kTruncate, kTruncateTable, kDeleteLayer, kDeleteTable };
  const struct {
    Change change;
    const char* name;
    int busy;
  } changes[] = {{kAlter, "alter", -49},           {kTruncate, "truncate", -49},
                 {kTruncateTable, "truncate table", -248}, {kDeleteLayer, "delete layer", -49},
                 {kDeleteTable, "delete table", -248}};
  for (const Pairing& pairing : kPairings) {
    SCOPED_TRACE(pairing.tag);
    GV_CONNECTION* changer = connect(pairing.changer_direct);
    GV_CONNECTION* user = connect(pairing.user_direct);
    ASSERT_NE(changer, nullptr);
    ASSERT_NE(user, nullptr);
    const std::string table = std::string("HELD_") + pairing.tag;
    const std::string rows = user_role() + "." + table;
    GV_COLUMN_DEF names[1] = {name_column()};
    ASSERT_EQ(GV_table_create(changer, table.c_str(), 1, names, nullptr), 0);
    ASSERT_GT(create_layer(changer, table), 0);
    ASSERT_EQ(fill(user, table, OpenStream::kRows), 0);
    auto change = [&](Change c) {
      switch (c) {
        case kAlter:
          return alter(changer, table, [](GV_LAYERINFO* info) { return GV_layerinfo_set_grid_sizes(info, 3, 0, 0); });
        case kTruncate: return GV_layer_truncate(changer, table.c_str(), "SHAPE");
        case kTruncateTable: return GV_table_truncate(changer, table.c_str());
        case kDeleteLayer: return GV_layer_delete(changer, table.c_str(), "SHAPE");
        case kDeleteTable: return GV_table_delete(changer, table.c_str());
      }
      return -1;
    };
    // What a change would change: the rows' shapes, the layer's grid.
    const std::string state = "SELECT (SELECT count(shape) FROM " + rows + " WHERE name <> 'held') || ' ' || "
                              "(SELECT CAST(gsize1 AS INTEGER) FROM gvb.layers WHERE table_name = '" + table + "')";
    // The sessions of a third user of the table: one that watches the change, one that reads.
    Session watcher(database, user_role(), user_password()), reader(database, user_role(), user_password());
    ASSERT_TRUE(watcher.ok());
    ASSERT_TRUE(reader.ok());
    // A safety net: a reader queued behind a change that waits for the stream would otherwise
    // wait as long as the stream, which ends only after the read.
    ASSERT_EQ(reader.run("SET statement_timeout = '20s'"), "");
    auto behind = [&](bool window, Change c, int expected) {
      const std::string before = USER_SQL(state);
      OpenStream held(user, rows, window);
      ASSERT_EQ(held.opened(), 0);
      // The stream holds the table.
      ASSERT_TRUE(listener_test::eventually([&] {
        return USER_SQL(table_locks(rows, true, window ? "AccessShareLock" : "RowExclusiveLock")) != "0";
      }));
      std::atomic<bool> answered{false};
      int answer = 0;
      std::string text;
      std::thread changing([&] {
        answer = change(c);
        text = connection_text(changer);
        answered = true;
      });
      if (expected != 0) {
        // While the change tries for the table's lock (its transaction open), a third session
        // reads the table: it answers before the change does.
        EXPECT_TRUE(listener_test::eventually([&] {
          return answered.load() || watcher.run("SELECT count(*) FROM pg_stat_activity WHERE datname = "
                                                "current_database() AND state <> 'idle' AND "
                                                "replace(upper(query), '\"', '') LIKE 'DO %LOCK TABLE " +
                                                upper(rows) + " %'") != "0";
        }));
        const std::string read = reader.run("SELECT count(*) FROM " + rows + " WHERE name <> 'held'");
        EXPECT_FALSE(answered.load()) << "the reader waited for the change";
        EXPECT_EQ(read, std::to_string(OpenStream::kRows));
      }
      // The hold ends once the change has answered, at 60 seconds at most.
      const bool while_held = listener_test::eventually([&] { return answered.load(); }, 60);
      const long ended = held.end();
      changing.join();
      EXPECT_TRUE(while_held) << "no answer while the stream held the table";
      EXPECT_EQ(answer, expected) << text;
      if (expected != 0) {
        EXPECT_NE(upper(text).find(upper(rows)), std::string::npos) << text;
        EXPECT_EQ(USER_SQL(state), before) << "nothing of the change is done";
      }
      EXPECT_EQ(ended, window ? OpenStream::kRows : 0);
      if (!window) USER_SQL("DELETE FROM " + rows + " WHERE name = 'held'");
    };
    for (const bool window : {false, true}) {
      for (const auto& c : changes) {
        if (window && c.change == kTruncate) continue;
        SCOPED_TRACE(std::string(window ? "window, " : "insert, ") + c.name);
        behind(window, c.change, c.busy);
        // A change that waits out the hold costs each case a minute: the first such case tells.
        if (HasFailure()) return;
      }
    }
    {
      SCOPED_TRACE("window, truncate");
      behind(true, kTruncate, 0);
    }
    // Nothing holds the table now: the changes go through.
    EXPECT_EQ(change(kAlter), 0) << connection_text(changer);
    EXPECT_EQ(change(kTruncate), 0) << connection_text(changer);
    EXPECT_EQ(change(kDeleteLayer), 0) << connection_text(changer);
    disconnect_all();
  }
}

// ---- a layer altered inside a user transaction ----

// A layer's grid sizes and description altered inside a user transaction on one road: the other
// road reads the layer as it was until the transaction commits, and after a rollback the layer is
// as it was for both; after a commit both read the new one.
TEST_F(TwoRoads, ALayerAlteredInAUserTransactionIsSeenOnlyOnceCommittedAndIsGoneOnRollback) {
  for (const Pairing& pairing : kPairings) {
    SCOPED_TRACE(pairing.tag);
    GV_CONNECTION* changer = connect(pairing.changer_direct);
    GV_CONNECTION* reader = connect(pairing.user_direct);
    ASSERT_NE(changer, nullptr);
    ASSERT_NE(reader, nullptr);
    const std::string table = std::string("ALTERED_IN_UNIT_") + pairing.tag;
    GV_COLUMN_DEF names[1] = {name_column()};
    ASSERT_EQ(GV_table_create(changer, table.c_str(), 1, names, nullptr), 0);
    ASSERT_GT(create_layer(changer, table), 0);
    ASSERT_EQ(write_point(reader, table, 3), 0);
    const std::string stored = "SELECT CAST(gsize1 AS INTEGER) || ' ' || description FROM gvb.layers WHERE table_name = '" + table + "'";
    ASSERT_EQ(alter(changer, table, [](GV_LAYERINFO* info) { return GV_layerinfo_set_description(info, "before"); }), 0);
    const std::string before = grid_and_description(reader, table);
    ASSERT_EQ(before, "1 before");
    for (const bool commit : {false, true}) {
      SCOPED_TRACE(commit ? "committed" : "rolled back");
      ASSERT_EQ(GV_connection_start_transaction(changer), 0);
      ASSERT_EQ(alter(changer, table,
                      [](GV_LAYERINFO* info) {
                        const int rc = GV_layerinfo_set_grid_sizes(info, 4, 0, 0);
                        return rc != 0 ? rc : GV_layerinfo_set_description(info, "inside");
                      }),
                0)
          << connection_text(changer);
      EXPECT_EQ(grid_and_description(changer, table), "4 inside") << "its own change";
      EXPECT_EQ(grid_and_description(reader, table), before) << "another's view before the commit";
      EXPECT_EQ(sql(stored), "1 before");
      EXPECT_EQ(commit ? GV_connection_commit_transaction(changer) : GV_connection_rollback_transaction(changer), 0);
      const std::string now = commit ? "4 inside" : before;
      EXPECT_EQ(sql(stored), commit ? "4 inside" : "1 before");
      EXPECT_EQ(grid_and_description(changer, table), now);
      EXPECT_EQ(grid_and_description(reader, table), now);
      Window window;
      ASSERT_EQ(window.set_up(reader, user_role() + "." + table, kEverywhere), 0);
      EXPECT_EQ(window.run(), 3);
    }
    disconnect_all();
  }
}

// ---- a layer changed on one road and used on the other ----

// One road alters a layer, deletes it, and makes its table and layer again under the same names
// in another reference while the other road's client keeps using them through windows and inserts
// between the changes: each of its windows and inserts answers as a fresh connection's would, its
// rows go into the layer as it stands (a point written at (5, 5) in the new reference is found
// there), and a window on the deleted layer is refused. On every pairing of roads.
TEST_F(TwoRoads, ALayerAlteredDroppedAndMadeAgainOnOneRoadIsUsedAsItStandsOnTheOther) {
  const struct {
    const char* tag;
    bool changer_direct, user_direct;
  } pairings[] = {{"LL", false, false}, {"LD", false, true}, {"DL", true, false}, {"DD", true, true}};
  for (const auto& pairing : pairings) {
    SCOPED_TRACE(pairing.tag);
    GV_CONNECTION* changer = connect(pairing.changer_direct);
    GV_CONNECTION* user = connect(pairing.user_direct);
    ASSERT_NE(changer, nullptr);
    ASSERT_NE(user, nullptr);
    const std::string table = std::string("REMADE_") + pairing.tag;
    const std::string rows = user_role() + "." + table;
    GV_COLUMN_DEF names[1] = {name_column()};
    ASSERT_EQ(GV_table_create(changer, table.c_str(), 1, names, nullptr), 0);
    ASSERT_GT(create_layer(changer, table), 0);
    // Windows of the user and of the changer (whose server made every change) over the whole layer
    // and around (5, 5), in the reference of the false origin.
    auto windows = [&](GV_CONNECTION* c, double origin, const GV_ENVELOPE& box) {
      Window w(origin);
      const int rc = w.set_up(c, rows, box);
      return rc != 0 ? static_cast<long>(rc) : w.run();
    };
    const GV_ENVELOPE near{4, 4, 6, 6};
    ASSERT_EQ(write_point(user, table, 2), 0);
    EXPECT_EQ(windows(user, -100, kEverywhere), 2);

    ASSERT_EQ(alter(changer, table,
                    [](GV_LAYERINFO* info) {
                      const int rc = GV_layerinfo_set_grid_sizes(info, 5, 0, 0);
                      return rc != 0 ? rc : GV_layerinfo_set_description(info, "altered");
                    }),
              0)
        << connection_text(changer);
    EXPECT_EQ(grid_and_description(user, table), "5 altered");
    EXPECT_EQ(write_point(user, table, 1), 0);
    EXPECT_EQ(windows(user, -100, kEverywhere), 3);

    ASSERT_EQ(GV_layer_delete(changer, table.c_str(), "SHAPE"), 0) << connection_text(changer);
    EXPECT_LT(windows(user, -100, kEverywhere), 0) << "a window on a deleted layer";

    // The table made again under its name, its layer in another reference.
    ASSERT_EQ(GV_table_delete(changer, table.c_str()), 0) << connection_text(changer);
    ASSERT_EQ(GV_table_create(changer, table.c_str(), 1, names, nullptr), 0) << connection_text(changer);
    ASSERT_GT(create_layer(changer, table, -300), 0) << connection_text(changer);
    EXPECT_EQ(write_point(user, table, 1, GV_POINT{5, 5}, -300), 0) << connection_text(user);
    EXPECT_EQ(windows(changer, -300, kEverywhere), 1);
    EXPECT_EQ(windows(user, -300, kEverywhere), 1);
    EXPECT_EQ(windows(user, -300, near), 1) << "the new point where it was written";
    EXPECT_EQ(windows(changer, -300, near), 1) << "the new point where it was written";
    disconnect_all();
  }
}

// ---- a row written while a truncation waits ----

// A layer's truncation on one road is held by another session's lock on one of the table's rows
// after it has locked the layer's writers out; meanwhile the other road writes a row whose feature
// id comes from a batch its connection drew before. The row is refused, or stored with its shape
// and an id of its own: after the truncation, rows written anew take the layer's first ids, and no
// id is stored twice. A table's truncation takes the table whole first: behind the held row it is
// refused, and the row written after it takes the first ids all the same.
TEST_F(TwoRoads, ARowWrittenWhileATruncationWaitsKeepsItsShapeAndAnIdOfItsOwnOrIsRefused) {
  for (const bool whole_table : {false, true}) {
    for (const Pairing& pairing : kPairings) {
      SCOPED_TRACE(std::string(whole_table ? "table " : "layer ") + pairing.tag);
      GV_CONNECTION* truncator = connect(pairing.changer_direct);
      GV_CONNECTION* writer = connect(pairing.user_direct);
      ASSERT_NE(truncator, nullptr);
      ASSERT_NE(writer, nullptr);
      const std::string table = std::string(whole_table ? "WAITED_T_" : "WAITED_L_") + pairing.tag;
      const std::string rows = user_role() + "." + table;
      GV_COLUMN_DEF names[1] = {name_column()};
      ASSERT_EQ(GV_table_create(truncator, table.c_str(), 1, names, nullptr), 0);
      ASSERT_GT(create_layer(truncator, table), 0);
      const PointShape point;
      ASSERT_NE(point.shape, nullptr);
      GV_STREAM* s = nullptr;
      const char* columns[] = {"NAME", "SHAPE"};
      ASSERT_EQ(GV_stream_create(writer, &s), 0);
      ASSERT_EQ(GV_stream_insert_table(s, table.c_str(), 2, columns), 0);
      auto row = [&](const char* name) {
        int rc = GV_stream_set_string(s, 1, name);
        if (rc == 0) rc = GV_stream_set_shape(s, 2, point.shape);
        return rc == 0 ? GV_stream_execute(s) : rc;
      };
      ASSERT_EQ(row("before"), 0);  // its connection holds a batch of the layer's ids now

      Session holder(database, user_role(), user_password());
      ASSERT_TRUE(holder.ok());
      ASSERT_EQ(holder.run("BEGIN"), "");
      ASSERT_EQ(holder.run("SELECT name FROM " + rows + " WHERE name = 'before' FOR UPDATE"), "before");
      std::atomic<int> truncated{1};
      std::atomic<int> written{1};
      if (whole_table) {
        // The table's truncation takes the table whole before anything goes: behind the held row
        // it is refused within its bound with a text naming the table, nothing emptied; once the
        // row is let go it goes through, and the straggler comes after it.
        EXPECT_EQ(GV_table_truncate(truncator, table.c_str()), -248);
        const std::string refusal = connection_text(truncator);
        EXPECT_NE(upper(refusal).find(upper(rows)), std::string::npos) << refusal;
        EXPECT_EQ(USER_SQL("SELECT count(*) FROM " + rows), "1") << "nothing emptied";
        ASSERT_EQ(holder.run("COMMIT"), "");
        truncated = GV_table_truncate(truncator, table.c_str());
        written = row("straggler");
      } else {
        std::thread truncation([&] { truncated = GV_layer_truncate(truncator, table.c_str(), "SHAPE"); });
        // The truncation waits for the held row.
        const bool waits = listener_test::eventually([&] { return USER_SQL(kRowWaits) != "0"; });
        EXPECT_TRUE(waits) << "the layer's truncation waits for the held row";
        std::atomic<bool> done{false};
        std::thread straggler([&] {
          written = row("straggler");
          done = true;
        });
        // The row has answered, or it waits for the table.
        EXPECT_TRUE(listener_test::eventually([&] {
          return done.load() ||
                 USER_SQL(table_locks(rows, false)) != "0";
        }));
        EXPECT_EQ(holder.run("COMMIT"), "");
        truncation.join();
        straggler.join();
      }
      const std::string text = stream_text(s);
      GV_stream_free(s);
      EXPECT_EQ(truncated.load(), 0) << connection_text(truncator);
      EXPECT_EQ(write_point(writer, table, 3), 0);
      const std::string kept = USER_SQL("SELECT count(*) || ' ' || count(shape) || ' ' || count(gv_row_id) FROM " +
                                        rows + " WHERE name = 'straggler'");
      EXPECT_EQ(kept, written.load() == 0 ? "1 1 1" : "0 0 0") << "answered " << written.load() << ": " << text;
      // The layer's first ids again, for the rows written after the truncation.
      EXPECT_EQ(USER_SQL("SELECT string_agg(CAST(gv_row_id AS TEXT), ',' ORDER BY gv_row_id) FROM " + rows +
                         " WHERE name IN ('point', 'straggler')"),
                written.load() == 0 ? "1,2,3,4" : "1,2,3");
      EXPECT_EQ(USER_SQL("SELECT count(gv_row_id) - count(DISTINCT gv_row_id) FROM " + rows), "0") << "an id twice";
      disconnect_all();
    }
  }
}

// ---- a source set anew beside rows that carry its ids ----

// A writer's open transaction holds a row whose ids came from a batch its connection drew in an
// earlier transaction. The table's owner sets the layer's source anew by the routine itself,
// holding nothing of the table: the routine waits for the writer (bounded) and
// is refused, so that no draw meanwhile hands the writer's ids out again; once the writer has
// committed it goes through, and the writer's next row, from its old batch, is checked and refused
// or stored with an id of its own. No id is stored twice. A login who may not write the table
// holds nothing by calling the guard by hand; without the guard, rows hold nothing and the
// writer's commit is checked, so it is refused.
TEST_F(TwoRoads, ASourceSetAnewByItsRoutineWaitsForTheRowsThatCarryItsIds) {
  const std::string stranger = add_other_role("procs_s_");
  for (const Pairing& pairing : kPairings) {
    SCOPED_TRACE(pairing.tag);
    GV_CONNECTION* maker = connect(pairing.changer_direct);
    GV_CONNECTION* writer = connect(pairing.user_direct);
    GV_CONNECTION* drawer = connect(pairing.changer_direct);
    ASSERT_NE(maker, nullptr);
    ASSERT_NE(writer, nullptr);
    ASSERT_NE(drawer, nullptr);
    const std::string table = std::string("SET_ANEW_") + pairing.tag;
    const std::string rows = user_role() + "." + table;
    GV_COLUMN_DEF names[1] = {name_column()};
    ASSERT_EQ(GV_table_create(maker, table.c_str(), 1, names, nullptr), 0);
    const int32_t layer = create_layer(maker, table);
    ASSERT_GT(layer, 0);
    const std::string restart = "SELECT gvb.gvb_restart_ids(1, " + std::to_string(layer) + ")";
    ASSERT_EQ(write_point(writer, table), 0);  // its connection holds batches of the table's ids now
    ASSERT_EQ(GV_connection_start_transaction(writer), 0);
    ASSERT_EQ(write_point(writer, table), 0) << connection_text(writer);

    Session owner(database, user_role(), user_password());
    ASSERT_TRUE(owner.ok());
    auto sqlstate = [&](const std::string& text) {
      PGresult* r = PQexec(owner.pg, text.c_str());
      const char* state = PQresultErrorField(r, PG_DIAG_SQLSTATE);
      std::string out = state ? state : "";
      PQclear(r);
      return out;
    };
    EXPECT_EQ(sqlstate(restart), "55006");
    EXPECT_EQ(write_point(drawer, table), 0) << connection_text(drawer);
    EXPECT_EQ(GV_connection_commit_transaction(writer), 0) << connection_text(writer);
    EXPECT_EQ(sqlstate(restart), "");

    const int later = write_point(writer, table);
    EXPECT_EQ(USER_SQL("SELECT count(*) FROM " + rows), later == 0 ? "4" : "3") << "answered " << later;
    EXPECT_EQ(USER_SQL("SELECT count(gv_row_id) - count(DISTINCT gv_row_id) FROM " + rows), "0") << "an id twice";

    // The guard called by hand, in an open transaction of a login without rights on the table.
    Session hand(database, stranger, "pw-" + stranger);
    ASSERT_TRUE(hand.ok());
    ASSERT_EQ(hand.run("BEGIN"), "");
    const std::string guard = "gvbcli.ids_stored_ok(1, " + std::to_string(layer) + ", ";
    EXPECT_EQ(hand.run("SELECT " + guard + "0, 1)"), "t");
    EXPECT_EQ(sqlstate(restart), "");
    const std::string on_table = hand.run("SELECT " + guard + USER_SQL("SELECT '" + rows + "'::regclass::oid") + ", 1)");
    EXPECT_NE(on_table.find("permission denied"), std::string::npos) << on_table;
    EXPECT_EQ(hand.run("ROLLBACK"), "");

    // The guard taken away by the owner: the writer's rows from its batch hold nothing, and the
    // source set anew meanwhile refuses their commit.
    ASSERT_EQ(write_point(writer, table), 0) << connection_text(writer);  // a batch drawn, its source read
    ASSERT_EQ(sqlstate("ALTER TABLE " + rows + " DROP CONSTRAINT gvb_ids_1_" + std::to_string(layer)), "");
    ASSERT_EQ(GV_connection_start_transaction(writer), 0);
    const std::string before = USER_SQL("SELECT count(*) FROM " + rows);
    ASSERT_EQ(write_point(writer, table), 0) << connection_text(writer);
    EXPECT_EQ(sqlstate(restart), "");
    EXPECT_NE(GV_connection_commit_transaction(writer), 0) << "stored with ids of a source set anew";
    EXPECT_EQ(USER_SQL("SELECT count(*) FROM " + rows), before) << "a refused commit stored";
    disconnect_all();
  }
}

// ---- row ids of one-row connections ----

// One-row connections to a table with system row ids, one after the other on both roads: each
// gives back what it drew and did not use when it ends, so the rows are numbered 1 to 10 without
// a gap (the give-back of each is seen in the source before the next connects).
TEST_F(TwoRoads, OneRowConnectionsOneAfterAnotherNumberTheirRowsWithoutAGap) {
  constexpr int kConnections = 10;
  GV_CONNECTION* maker = connect(true);
  ASSERT_NE(maker, nullptr);
  std::array<GV_COLUMN_DEF, 2> numbered = numbered_columns();
  ASSERT_EQ(GV_table_create(maker, "ONE_AFTER_ANOTHER", 2, numbered.data(), nullptr), 0);
  const int32_t registration = registration_id(maker, "ONE_AFTER_ANOTHER");
  ASSERT_GT(registration, 0);
  disconnect_all();
  const std::string source = "gvb.gvb_rowids_" + std::to_string(registration);
  for (int n = 1; n <= kConnections; ++n) {
    GV_CONNECTION* c = connect(n % 2 == 0);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(write_row(c, "ONE_AFTER_ANOTHER"), 0);
    disconnect_all();
    // A give-back not seen costs a minute's wait: the first one tells.
    ASSERT_TRUE(listener_test::eventually([&] { return sql("SELECT last_value FROM " + source) == std::to_string(n); }))
        << "the source after connection " << n << ": " << sql("SELECT last_value FROM " + source);
  }
  EXPECT_EQ(USER_SQL("SELECT string_agg(CAST(objectid AS TEXT), ',' ORDER BY objectid) FROM " + user_role() +
                     ".ONE_AFTER_ANOTHER"),
            "1,2,3,4,5,6,7,8,9,10");
}

// ---- a write behind a truncation ----

// A row written alone, or rows flushed, on a stream kept from a row written before (its
// connection holds a batch of the layer's ids), waits behind a truncation of the administrator's
// layer that holds the table: the system's truncation done in SQL (the table locked against
// writers, shapes and ids emptied, a new stamp, the ids set back, in one open transaction), or the
// layer's truncation through the client on the other road, itself waiting for a row another
// session keeps. The truncation ends once the write waits, or, past the bound, once the write has
// answered.
enum class Truncation { kInSql, kThroughTheClient };

struct BehindATruncation {
  const char* what;
  Truncation truncation;
  bool buffered;     // rows flushed, else a row written alone
  bool transaction;  // inside a user transaction, committed after the write
  int write;         // the write's answer
  int unit;          // the commit's answer
  const char* text;  // in the refusal's text (the write's or the commit's)
  bool grantee = false;  // the writer is a grantee of the table's owner, not the owner
};

constexpr const char* kEmptied =
    "was emptied or its first id changed by another connection after the ids of these rows were drawn";
constexpr const char* kInUse = "is in use by another connection";

class WritesBehindTruncations : public TwoRoads {
 protected:
  // The case on one road of the writer (the truncation through the client on the other road):
  // the write's answer and text, the unit's; nothing of a refused write stored; the write tried
  // again on the same stream (buffered rows on the stream prepared anew, as after any refused
  // flush) until it is stored, each refused try answering a truncation's or a lock's status
  // with its text, and stored once.
  void write_behind(const BehindATruncation& c, bool direct, const std::string& table, bool past_the_bound) {
    const std::string admin = svrsys_test::env("GVB_ADMIN_USER");
    // The administrator's table, written by him or by a grantee of SELECT and INSERT on it.
    const std::string grantee = c.grantee ? add_other_role(lower(table) + "_") : "";
    GV_CONNECTION* maker = connect(direct, true);
    GV_CONNECTION* writer = c.grantee ? connect_as(direct, grantee, "pw-" + grantee) : maker;
    GV_CONNECTION* truncator = c.truncation == Truncation::kThroughTheClient ? connect(!direct, true) : nullptr;
    ASSERT_NE(maker, nullptr);
    ASSERT_NE(writer, nullptr);
    GV_COLUMN_DEF names[1] = {name_column()};
    ASSERT_EQ(GV_table_create(maker, table.c_str(), 1, names, nullptr), 0);
    const int32_t layer = create_layer(maker, table);
    ASSERT_GT(layer, 0);
    const std::string rows = admin + "." + table;
    if (c.grantee) {
      ASSERT_EQ(GV_table_grant_access(maker, table.c_str(), kSelect | kInsert, 0, grantee.c_str()), 0)
          << connection_text(maker);
    }
    const std::string target = c.grantee ? upper(rows) : table;  // the table as the writer names it
    // The writer's own tables, read as he reads them.
    auto writer_sql = [&](const std::string& text) {
      return c.grantee ? svrsys_test::pg_as(grantee, "pw-" + grantee, database, text) : sql(text);
    };
    const std::string writer_schema = c.grantee ? grantee : admin;
    const PointShape point;
    ASSERT_NE(point.shape, nullptr);
    GV_STREAM* s = nullptr;
    ASSERT_EQ(GV_stream_create(writer, &s), 0);
    auto prepare = [&] {
      const char* columns[] = {"NAME", "SHAPE"};
      int rc = GV_stream_insert_table(s, target.c_str(), 2, columns);
      if (rc == 0 && c.buffered) rc = GV_stream_set_write_mode(s, GV_WRITE_BUFFERED);
      return rc;
    };
    auto write = [&](const char* name) {
      int rc = GV_stream_set_string(s, 1, name);
      if (rc == 0) rc = GV_stream_set_shape(s, 2, point.shape);
      if (rc == 0) rc = GV_stream_execute(s);
      if (rc == 0 && c.buffered) rc = GV_stream_flush_buffered_writes(s);
      return rc;
    };
    ASSERT_EQ(prepare(), 0);
    ASSERT_EQ(write("before"), 0) << stream_text(s);
    // A user transaction writes into another table of the writer's first: the unit keeps it
    // unless the unit is refused.
    const std::string kept = table + "_KEPT", later = table + "_LATER";
    if (c.transaction) {
      ASSERT_EQ(GV_table_create(writer, kept.c_str(), 1, names, nullptr), 0);
      ASSERT_EQ(GV_table_create(writer, later.c_str(), 1, names, nullptr), 0);
      ASSERT_EQ(GV_connection_start_transaction(writer), 0);
      ASSERT_EQ(write_row(writer, kept), 0) << connection_text(writer);
    }

    Session truncation(database, admin, password()), holder(database, admin, password());
    ASSERT_TRUE(truncation.ok());
    ASSERT_TRUE(holder.ok());
    std::atomic<int> truncated{0};
    std::thread truncating;
    if (c.truncation == Truncation::kInSql) {
      for (const std::string& step : std::vector<std::string>{
               "BEGIN", "LOCK TABLE " + rows + " IN SHARE ROW EXCLUSIVE MODE",
               "UPDATE " + rows + " SET shape = NULL, gv_row_id = NULL",
               "SELECT gvb.gvb_stamp_bump(1, " + std::to_string(layer) + ")",
               "SELECT gvb.gvb_restart_ids(1, " + std::to_string(layer) + ")"})
        ASSERT_EQ(truncation.run(step).rfind("failed", 0), std::string::npos) << step;
    } else {
      ASSERT_NE(truncator, nullptr);
      ASSERT_EQ(holder.run("BEGIN"), "");
      ASSERT_EQ(holder.run("SELECT name FROM " + rows + " FOR UPDATE"), "before");
      truncating = std::thread([&] { truncated = GV_layer_truncate(truncator, table.c_str(), "SHAPE"); });
      // The truncation holds the table and waits for the kept row.
      EXPECT_TRUE(listener_test::eventually([&] { return sql(kRowWaits) != "0"; }));
    }
    std::atomic<bool> answered{false};
    std::atomic<int> answer{1};
    std::thread writing([&] {
      answer = write("behind");
      answered = true;
    });
    // The write waits for the table; past the bound it answers while the truncation holds it.
    EXPECT_TRUE(listener_test::eventually([&] { return answered.load() || sql(table_locks(rows, false)) != "0"; }));
    if (past_the_bound) {
      EXPECT_TRUE(listener_test::eventually([&] { return answered.load(); }, 60));
    }
    EXPECT_EQ((c.truncation == Truncation::kInSql ? truncation : holder).run("COMMIT"), "");
    writing.join();
    if (truncating.joinable()) truncating.join();
    EXPECT_EQ(truncated.load(), 0) << (truncator ? connection_text(truncator) : "");
    // The unit goes on once the truncation is done: its write into a table it has not touched
    // yet learns of the truncation, so that its commit reads the layer's ids source anew.
    if (c.transaction) {
      EXPECT_EQ(write_row(writer, later), 0) << connection_text(writer);
    }
    const std::string text = answer.load() != 0 ? stream_text(s) : "";
    int unit = 0;
    std::string unit_text;
    if (c.transaction && (unit = GV_connection_commit_transaction(writer)) != 0) unit_text = connection_text(writer);
    std::printf("%s, %s: write %d %s; unit %d %s\n", c.what, direct ? "direct" : "listener", answer.load(),
                text.c_str(), unit, unit_text.c_str());
    EXPECT_EQ(answer.load(), c.write) << text;
    EXPECT_EQ(unit, c.unit) << unit_text;
    const std::string& refusal = c.write != 0 ? text : unit_text;
    if (c.write != 0 || c.unit != 0) {
      EXPECT_NE(refusal.find(c.text), std::string::npos) << refusal;
    }
    EXPECT_EQ(sql("SELECT count(*) FROM " + rows + " WHERE name = 'behind'"),
              answer.load() == 0 && unit == 0 ? "1" : "0");
    if (c.transaction) {
      EXPECT_EQ(writer_sql("SELECT (SELECT count(*) FROM " + writer_schema + "." + kept + ") + (SELECT count(*) FROM " +
                           writer_schema + "." + later + ")"),
                unit == 0 ? "2" : "0")
          << "the unit's other rows";
    }

    // Tried again until stored: a refused try is the truncation's or a lock's, with its text.
    int tried = 1;
    for (int tries = 0; tries < 3 && tried != 0; ++tries) {
      // A buffered stream whose flush was refused keeps its error until it is closed and
      // prepared anew.
      tried = c.buffered ? GV_stream_close(s, 1) : 0;
      if (tried == 0 && c.buffered) tried = prepare();
      if (tried == 0) tried = write("again");
      if (tried == 0) break;
      const std::string again = stream_text(s);
      std::printf("  tried again: %d %s\n", tried, again.c_str());
      EXPECT_TRUE((tried == -51 && again.find(kEmptied) != std::string::npos) ||
                  (tried == -49 && again.find(kInUse) != std::string::npos))
          << tried << " " << again;
    }
    EXPECT_EQ(tried, 0) << stream_text(s);
    EXPECT_EQ(sql("SELECT count(*) FROM " + rows + " WHERE name = 'again'"), "1") << "stored once";
    EXPECT_EQ(sql("SELECT count(*) FILTER (WHERE (shape IS NULL) <> (gv_row_id IS NULL)) || ' ' || "
                  "(count(gv_row_id) - count(DISTINCT gv_row_id)) FROM " + rows),
              "0 0")
        << "rows with a shape or an id alone, feature ids twice";
    GV_stream_free(s);
    disconnect_all();
  }

  // Every case on both roads of the writer.
  void write_behind_all(const std::vector<BehindATruncation>& cases, bool past_the_bound) {
    int n = 0;
    for (const BehindATruncation& c : cases)
      for (const bool direct : {true, false}) {
        SCOPED_TRACE(std::string(c.what) + (direct ? ", direct" : ", through the listener"));
        write_behind(c, direct, "BEHIND_" + std::to_string(++n), past_the_bound);
      }
  }
};

// The truncation ends once the write waits (within the bound, LOCKWAIT 5): the write goes on and
// its ids, drawn before the truncation, refuse it, or its unit's commit, with the text that says
// so; a grantee's write is refused itself (the owner's rows pass the guard of the ids and their
// commit is checked), and so is his unit of work whole.
TEST_F(WritesBehindTruncations, AWriteBehindATruncationIsRefusedForItsVoidIdsAndATryAfterItIsStoredOnce) {
  using T = Truncation;
  write_behind_all({{"in SQL, a row alone", T::kInSql, false, false, -51, 0, kEmptied},
                    {"in SQL, a row in a user transaction", T::kInSql, false, true, 0, -51, kEmptied},
                    {"in SQL, rows flushed", T::kInSql, true, false, -51, 0, kEmptied},
                    {"in SQL, rows flushed in a user transaction", T::kInSql, true, true, 0, -51, kEmptied},
                    {"through the client, a row alone", T::kThroughTheClient, false, false, -51, 0, kEmptied},
                    {"through the client, a row in a user transaction", T::kThroughTheClient, false, true, 0, -51,
                     kEmptied},
                    {"through the client, rows flushed", T::kThroughTheClient, true, false, -51, 0, kEmptied},
                    {"through the client, rows flushed in a user transaction", T::kThroughTheClient, true, true, 0,
                     -51, kEmptied},
                    // A grantee's rows are refused at their write, where the guard of the ids
                    // finds them void: his unit of work goes whole, and its commit says so.
                    {"in SQL, a grantee's row alone", T::kInSql, false, false, -51, 0, kEmptied, true},
                    {"in SQL, a grantee's rows flushed in a user transaction", T::kInSql, true, true, -51, -51, kEmptied,
                     true},
                    {"through the client, a grantee's row alone", T::kThroughTheClient, false, false, -51, 0, kEmptied,
                     true},
                    {"through the client, a grantee's rows flushed in a user transaction", T::kThroughTheClient, true,
                     true, -51, -51, kEmptied, true}},
                   false);
}

class WritesPastTheBound : public WritesBehindTruncations {
 protected:
  WritesPastTheBound() { more_defs = "LOCKWAIT 1\n"; }
};

// The truncation in SQL holds the table past the bound (LOCKWAIT 1): the write answers the lock
// status with the text naming the table and its holder, and a user transaction it ran in stays
// open with what it held.
TEST_F(WritesPastTheBound, AWriteHeldPastTheBoundAnswersTheLockStatusAndATryAfterItIsStoredOnce) {
  using T = Truncation;
  write_behind_all({{"a row alone", T::kInSql, false, false, -49, 0, kInUse},
                    {"a row in a user transaction", T::kInSql, false, true, -49, 0, kInUse},
                    {"rows flushed", T::kInSql, true, false, -49, 0, kInUse},
                    {"rows flushed in a user transaction", T::kInSql, true, true, -49, 0, kInUse}},
                   true);
}

}  // namespace
