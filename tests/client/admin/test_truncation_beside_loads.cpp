// The owner's truncation of a table through the client while a grantee loads it, on both roads:
// the truncation and the loaders take the table and its id source in one order, so that none
// of them waits for another in a circle (the cluster's log reports no deadlock of the test's
// database); the truncation empties the table and sets its ids anew, or answers its lock status
// with a text that names the table and changes nothing; every loader's refusal is the lock
// status or the void-ids answer, and the unit it tried again is stored once.
//
// The loads' size comes from GVB_TRUNCATION_LOADS ("rounds with four loaders,rounds with one,
// rows a loader writes,rows a flush sends", small by default) and the instance's bound from
// GVB_TRUNCATION_LOCKWAIT (2 by default), so that the same test runs the full scenario by hand.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "client/admin/two_roads_fixture.h"

namespace {

using two_roads::PointShape;
using two_roads::Session;
using two_roads::TwoRoads;
using two_roads::connection_text;
using two_roads::stream_text;

constexpr int32_t kSelect = 2, kInsert = 8;
constexpr const char* kEmptied =
    "was emptied or its first id changed by another connection after the ids of these rows were drawn";
constexpr const char* kInUse = "is in use by another connection";

#define USER_SQL(text) svrsys_test::pg_as(user_role(), user_password(), database, (text))

// Whether a write's refusal is one a loader beside a truncation may meet: the lock status with
// the text naming what holds the table, or the void-ids answer.
bool documented(int answer, const std::string& text) {
  return (answer == -51 && text.find(kEmptied) != std::string::npos) ||
         ((answer == -49 || answer == -248) && text.find(kInUse) != std::string::npos);
}

int env_number(const char* name, int otherwise) {
  const char* value = std::getenv(name);
  return value && *value ? std::atoi(value) : otherwise;
}

class TruncationBesideLoads : public TwoRoads {
 protected:
  TruncationBesideLoads() { more_defs = "LOCKWAIT " + std::to_string(lock_wait()) + "\n"; }
  // Longer than the database's wait before it looks for a circle of waits (deadlock_timeout, 1 s):
  // a circle is found and broken before a wait in it runs out.
  static int lock_wait() { return env_number("GVB_TRUNCATION_LOCKWAIT", 2); }

  // The grantee who loads, with SELECT and INSERT on the owner's tables through the client.
  void SetUp() override {
    TwoRoads::SetUp();
    if (HasFatalFailure()) return;
    loader = add_other_role("loader_");
    log_from = two_roads::server_log_size();
    database_oid = sql("SELECT oid FROM pg_database WHERE datname = current_database()");
  }

  // A table of the owner's with a point layer, granted to the loader: the layer's id.
  int32_t granted_table(GV_CONNECTION* owner, const std::string& table) {
    GV_COLUMN_DEF names[1] = {name_column()};
    EXPECT_EQ(GV_table_create(owner, table.c_str(), 1, names, nullptr), 0) << connection_text(owner);
    const int32_t layer = create_layer(owner, table);
    EXPECT_EQ(GV_table_grant_access(owner, table.c_str(), kSelect | kInsert, 0, loader.c_str()), 0)
        << connection_text(owner);
    return layer;
  }
  std::string qualified(const std::string& table) const { return svrsys_test::upper(user_role()) + "." + table; }
  std::string rows(const std::string& table) const { return user_role() + "." + table; }

  // The file of the layer's id source: a new one once its ids were set anew.
  std::string source_file(int32_t layer) {
    return sql("SELECT relfilenode FROM pg_class WHERE oid = 'gvb.gvb_fids_" + std::to_string(layer) + "'::regclass");
  }

  // The deadlocks the cluster's log reports in this test's database since the test began (the
  // cluster serves other tests too: a report names the database of every lock in its circle).
  std::string deadlocks() const {
    const std::string text = two_roads::server_log_from(log_from);
    std::string found;
    for (size_t at = text.find("deadlock detected"); at != std::string::npos;
         at = text.find("deadlock detected", at + 1)) {
      // The report up to the statement it names last (its lines follow the first).
      const size_t statement = text.find("STATEMENT:", at);
      const size_t end = statement == std::string::npos ? text.size() : text.find('\n', statement);
      const std::string report = text.substr(at, std::min(end, text.size()) - at);
      if (report.find("of database " + database_oid + ";") != std::string::npos) found += report + "\n";
    }
    return found;
  }

  std::string loader;
  std::streamoff log_from = 0;
  std::string database_oid;
};

// ---- a session holding the ids beside a truncation ----

// A loader's session holds the layer's id source in its open transaction, as a server's does
// before it writes: it drew a batch of the ids there, or gave back the rest of a batch it drew
// before (through the system's routines), when the owner truncates the table or its layer
// through the client; once the truncation has answered, or waits for the source, the loader
// writes a row and commits. The loader's session took the table as a write does before the
// source, and so does the truncation: the truncation is refused within its bound with the lock
// status and a text that names the table, nothing of it done, and the loader's row is stored;
// the log reports no deadlock. Once nothing holds the table the truncation goes through, and the
// loader's next row through the client takes the first id.
TEST_F(TruncationBesideLoads, ATruncationBesideASessionHoldingTheIdsIsRefusedWithinItsBoundAndNeverWaitsInACircle) {
  const struct {
    const char* name;
    bool give_back;  // else a draw
    bool whole_table;
    bool owner_direct;
  } cases[] = {{"a draw, the table's truncation, directly", false, true, true},
               {"a draw, the layer's truncation, through the listener", false, false, false},
               {"a give-back, the table's truncation, through the listener", true, true, false},
               {"a give-back, the layer's truncation, directly", true, false, true}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GV_CONNECTION* owner = connect(c.owner_direct);
    ASSERT_NE(owner, nullptr);
    const std::string table = "HELD_IDS_" + std::to_string(++n);
    const int32_t layer = granted_table(owner, table);
    ASSERT_GT(layer, 0);
    ASSERT_EQ(write_point(owner, table, 3), 0) << connection_text(owner);
    auto truncate = [&] {
      return c.whole_table ? GV_table_truncate(owner, table.c_str()) : GV_layer_truncate(owner, table.c_str(), "SHAPE");
    };
    const std::string emptied = "SELECT count(*) || ' ' || count(shape) || ' ' || count(gv_row_id) FROM " + rows(table);

    Session holder(database, loader, "pw-" + loader);
    ASSERT_TRUE(holder.ok());
    const std::string draw = "SELECT gvbcli.draw_ids(1, " + std::to_string(layer) + ", 16)";
    if (c.give_back) {
      const std::string first = holder.run(draw);
      ASSERT_EQ(first.rfind("failed", 0), std::string::npos) << first;
      ASSERT_EQ(holder.run("BEGIN"), "");
      ASSERT_EQ(holder.run("SELECT gvbcli.return_ids(1, " + std::to_string(layer) + ", " + first + ")"), "t");
    } else {
      ASSERT_EQ(holder.run("BEGIN"), "");
      const std::string first = holder.run(draw);
      ASSERT_EQ(first.rfind("failed", 0), std::string::npos) << first;
    }
    const std::string file = source_file(layer);

    std::atomic<bool> answered{false};
    std::atomic<int> truncated{1};
    std::thread truncating([&] {
      truncated = truncate();
      answered = true;
    });
    // The truncation has answered, or it waits for the layer's id source that the loader holds.
    const std::string source_waits = "SELECT count(*) FROM pg_locks WHERE NOT granted AND relation = 'gvb.gvb_fids_" +
                                     std::to_string(layer) + "'::regclass";
    EXPECT_TRUE(listener_test::eventually([&] { return answered.load() || sql(source_waits) != "0"; }));
    std::string written;
    std::thread writing([&] {
      written = holder.run("INSERT INTO " + rows(table) + " (name) VALUES ('held')");
      if (written.empty()) written = holder.run("COMMIT");
    });
    writing.join();
    truncating.join();
    const std::string text = connection_text(owner);
    EXPECT_EQ(truncated.load(), c.whole_table ? -248 : -49) << text;
    EXPECT_NE(svrsys_test::upper(text).find(svrsys_test::upper(rows(table))), std::string::npos) << text;
    EXPECT_NE(text.find(kInUse), std::string::npos) << text;
    EXPECT_EQ(written, "") << "the loader's row";
    EXPECT_EQ(USER_SQL(emptied), "4 3 3") << "nothing of the refused truncation done";
    EXPECT_EQ(source_file(layer), file) << "the ids were set anew by a refused truncation";
    EXPECT_EQ(deadlocks(), "");

    // Nothing holds the table: emptied, its ids from the start.
    ASSERT_EQ(truncate(), 0) << connection_text(owner);
    EXPECT_EQ(USER_SQL(emptied), c.whole_table ? "0 0 0" : "4 0 0");
    EXPECT_NE(source_file(layer), file);
    GV_CONNECTION* his = connect_as(!c.owner_direct, loader, "pw-" + loader);
    ASSERT_NE(his, nullptr);
    EXPECT_EQ(write_point(his, qualified(table)), 0) << connection_text(his);
    EXPECT_EQ(USER_SQL("SELECT min(gv_row_id) FROM " + rows(table)), "1");
    disconnect_all();
  }
}

// ---- a change whose ids cannot be set anew ----

// The owner's own session sets the ids of a layer or raster column anew in SQL and keeps its
// transaction open, while he empties the table, the layer or the raster column, or lowers the
// layer's minimum id (to where no stored id lies above it), through the client: the change cannot set the ids anew
// within its bound, so it is refused whole with the lock status and a text that names the table,
// nothing of it done (the rows, the minimum id, the source's file as they were). Once his session
// has ended the change goes through and sets the ids anew.
TEST_F(TruncationBesideLoads, AnEmptyingOrAMinimumIdWhoseIdsCannotBeSetAnewIsRefusedWhole) {
  enum Change { kTableTruncation, kLayerTruncation, kLowerMinimum, kRasterTableTruncation, kRasterTruncation };
  const struct {
    const char* name;
    Change change;
    bool owner_direct;
  } cases[] = {{"the table's truncation, directly", kTableTruncation, true},
               {"the layer's truncation, through the listener", kLayerTruncation, false},
               {"a lower minimum id, directly", kLowerMinimum, true},
               {"the truncation of a table with a raster column, through the listener", kRasterTableTruncation, false},
               {"the raster column's truncation, directly", kRasterTruncation, true}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GV_CONNECTION* owner = connect(c.owner_direct);
    ASSERT_NE(owner, nullptr);
    const std::string table = "NOT_ANEW_" + std::to_string(++n);
    const bool raster = c.change == kRasterTableTruncation || c.change == kRasterTruncation;
    int32_t object = 0;
    if (raster) {
      ASSERT_GT(create_table(owner, table), 0);
      object = create_raster_column(owner, table);
      ASSERT_GT(object, 0) << connection_text(owner);
      ASSERT_GT(create_raster(owner, object), 0) << connection_text(owner);
    } else {
      object = granted_table(owner, table);
      ASSERT_GT(object, 0);
      if (c.change == kLowerMinimum) {
        ASSERT_EQ(two_roads::alter(owner, table, [](GV_LAYERINFO* info) { return GV_layerinfo_set_minimum_id(info, 10); }),
                  0)
            << connection_text(owner);
      } else if (c.change == kTableTruncation) {
        // Rows the emptying deletes (a layer's emptying keeps the rows and would change their
        // ids, which their guard's hold of the source refuses before the ids are set anew).
        ASSERT_EQ(write_point(owner, table, 3), 0) << connection_text(owner);
      }
    }
    const std::string source = std::string(raster ? "gvb.gvb_rasterids_" : "gvb.gvb_fids_") + std::to_string(object);
    const std::string file_of = "SELECT relfilenode FROM pg_class WHERE oid = '" + source + "'::regclass";
    const std::string state =
        raster ? "SELECT count(*) FROM " + user_role() + ".gvb_ras_" + std::to_string(object)
        : c.change == kLowerMinimum
            ? "SELECT minimum_id FROM gvb.layers WHERE layer_id = " + std::to_string(object)
            : "SELECT count(*) || ' ' || count(gv_row_id) FROM " + rows(table);
    auto change = [&] {
      switch (c.change) {
        case kTableTruncation:
        case kRasterTableTruncation: return GV_table_truncate(owner, table.c_str());
        case kLayerTruncation: return GV_layer_truncate(owner, table.c_str(), "SHAPE");
        case kLowerMinimum:
          return two_roads::alter(owner, table, [](GV_LAYERINFO* info) { return GV_layerinfo_set_minimum_id(info, 5); });
        case kRasterTruncation: return GV_rastercolumn_truncate(owner, table.c_str(), "RAS");
      }
      return -1;
    };
    const std::string before = c.change == kLowerMinimum ? sql(state) : USER_SQL(state);
    Session setter(database, user_role(), user_password());
    ASSERT_TRUE(setter.ok());
    ASSERT_EQ(setter.run("BEGIN"), "");
    ASSERT_EQ(setter.run("SELECT gvb.gvb_restart_ids(" + std::to_string(raster ? 2 : 1) + ", " + std::to_string(object) +
                         ")"),
              "0");
    const std::string file = sql(file_of);
    const int answer = change();
    const std::string text = connection_text(owner);
    std::printf("%s: %d %s\n", c.name, answer, text.c_str());
    EXPECT_TRUE(answer == -49 || answer == -248) << answer << " " << text;
    EXPECT_NE(svrsys_test::upper(text).find(svrsys_test::upper(rows(table))), std::string::npos) << text;
    EXPECT_NE(text.find(kInUse), std::string::npos) << text;
    EXPECT_EQ(c.change == kLowerMinimum ? sql(state) : USER_SQL(state), before) << "something of the refused change done";
    EXPECT_EQ(setter.run("ROLLBACK"), "");
    EXPECT_EQ(sql(file_of), file) << "the ids set anew by a refused change";
    ASSERT_EQ(change(), 0) << connection_text(owner);
    EXPECT_NE(sql(file_of), file) << "the change went through without setting the ids anew";
    disconnect_all();
  }
}

// ---- a grantee's ids voided ----

// A grantee writes a row through the client on either road (his connection holds a batch of the
// layer's ids then); the owner's session sets the layer's ids anew in SQL and commits, which
// voids every id drawn before and moves no stamp. The grantee's next write, a row alone, rows
// flushed, or rows flushed in a user transaction, is refused as void (-51, the text that says so,
// not a refusal of ids that were never his), nothing of its unit stored; the try after it takes
// fresh ids and is stored once.
TEST_F(TruncationBesideLoads, AGranteesWriteOfIdsASettingAnewVoidedIsRefusedAsVoidAndTheNextTryIsStored) {
  int n = 0;
  for (const bool direct : {true, false}) {
    for (const int kind : {0, 1, 2}) {  // a row alone, rows flushed, rows flushed in a user transaction
      const bool buffered = kind > 0, transaction = kind == 2;
      SCOPED_TRACE(std::string(direct ? "direct, " : "through the listener, ") +
                   (kind == 0 ? "a row alone" : kind == 1 ? "rows flushed" : "rows flushed in a user transaction"));
      GV_CONNECTION* owner = connect(true);
      ASSERT_NE(owner, nullptr);
      const std::string table = "VOIDED_" + std::to_string(++n);
      const int32_t layer = granted_table(owner, table);
      ASSERT_GT(layer, 0);
      GV_CONNECTION* his = connect_as(direct, loader, "pw-" + loader);
      ASSERT_NE(his, nullptr);
      ASSERT_EQ(write_point(his, qualified(table)), 0) << connection_text(his);
      EXPECT_EQ(USER_SQL("SELECT gvb.gvb_restart_ids(1, " + std::to_string(layer) + ")"), "0");

      const PointShape point;
      auto write = [&](const char* name, std::string* text) {
        int rc = transaction ? GV_connection_start_transaction(his) : 0;
        GV_STREAM* s = nullptr;
        const char* columns[] = {"NAME", "SHAPE"};
        if (rc == 0) rc = GV_stream_create(his, &s);
        if (rc == 0) rc = GV_stream_insert_table(s, qualified(table).c_str(), 2, columns);
        if (rc == 0 && buffered) rc = GV_stream_set_write_mode(s, GV_WRITE_BUFFERED);
        for (int row = 0; rc == 0 && row < (buffered ? 3 : 1); ++row) {
          rc = GV_stream_set_string(s, 1, name);
          if (rc == 0) rc = GV_stream_set_shape(s, 2, point.shape);
          if (rc == 0) rc = GV_stream_execute(s);
        }
        if (rc == 0 && buffered) rc = GV_stream_flush_buffered_writes(s);
        if (rc != 0 && s) *text = stream_text(s);
        if (s) GV_stream_free(s);
        if (transaction && rc == 0 && (rc = GV_connection_commit_transaction(his)) != 0) *text = connection_text(his);
        else if (transaction && rc != 0) GV_connection_rollback_transaction(his);
        return rc;
      };
      std::string text;
      EXPECT_EQ(write("void", &text), -51) << text;
      EXPECT_NE(text.find(kEmptied), std::string::npos) << text;
      EXPECT_EQ(USER_SQL("SELECT count(*) FROM " + rows(table) + " WHERE name = 'void'"), "0");
      text.clear();
      EXPECT_EQ(write("again", &text), 0) << text;
      EXPECT_EQ(USER_SQL("SELECT count(*) FROM " + rows(table) + " WHERE name = 'again'"), buffered ? "3" : "1");
      EXPECT_EQ(USER_SQL("SELECT count(*) FILTER (WHERE (shape IS NULL) <> (gv_row_id IS NULL)) || ' ' || "
                         "(count(gv_row_id) - count(DISTINCT gv_row_id)) FROM " + rows(table)),
                "0 0");
      disconnect_all();
    }
  }
}

// ---- truncations beside loads ----

// The loads as GVB_TRUNCATION_LOADS gives them.
struct Loads {
  int four_loader_rounds = 2, one_loader_rounds = 2;
  int rows = 600;   // a loader's rows in a round, at least (it goes on until the truncation has answered)
  int flush = 100;  // rows a flush sends
  static Loads from_environment() {
    Loads l;
    if (const char* text = std::getenv("GVB_TRUNCATION_LOADS")) {
      char comma;
      std::istringstream in(text);
      in >> l.four_loader_rounds >> comma >> l.one_loader_rounds >> comma >> l.rows >> comma >> l.flush;
    }
    return l;
  }
};
// A loader in a user transaction commits after this many flushes.
constexpr int kFlushesInATransaction = 3;
constexpr int kTries = 30;

struct Attempt {
  int loader = 0, unit = 0;
  std::string tag;  // the rows' names begin with it: l<loader>u<unit>a<attempt>r
  int rows = 0;
  int answer = 0;
  std::string text;
  long started = 0, answered = 0;  // in the order of the round's events
};

struct Truncation {
  int answer = 1;
  std::string text;
  long started = 0, answered = 0;
  long milliseconds = 0;
  bool set_anew = false;  // the layer's id source has a new file
};

// One loader: the grantee's units of work (a flush of its own, or kFlushesInATransaction
// flushes in a user transaction) of buffered points, each tried again when refused.
struct Loader {
  int index = 0;
  bool direct = false, transaction = false;
  GV_CONNECTION* connection = nullptr;
  std::vector<Attempt> attempts;
  std::atomic<int> units_stored{0};
};

// One try of a unit: 0 or the first answer that is not, with its text (a user transaction is
// then rolled back, a refused stream freed: the next try prepares a new one).
int write_unit(Loader& l, const std::string& table, const std::string& tag, int flushes, int flush,
               std::string* text) {
  const PointShape point({5, 5});
  GV_CONNECTION* c = l.connection;
  int rc = point.shape ? 0 : -1;
  if (rc == 0 && l.transaction && (rc = GV_connection_start_transaction(c)) != 0) *text = connection_text(c);
  GV_STREAM* s = nullptr;
  const char* columns[] = {"NAME", "SHAPE"};
  if (rc == 0) rc = GV_stream_create(c, &s);
  if (rc == 0) rc = GV_stream_insert_table(s, table.c_str(), 2, columns);
  if (rc == 0) rc = GV_stream_set_write_mode(s, GV_WRITE_BUFFERED);
  for (int row = 0; rc == 0 && row < flushes * flush; ++row) {
    const std::string name = tag + std::to_string(row);
    rc = GV_stream_set_string(s, 1, name.c_str());
    if (rc == 0) rc = GV_stream_set_shape(s, 2, point.shape);
    if (rc == 0) rc = GV_stream_execute(s);
    if (rc == 0 && (row + 1) % flush == 0) rc = GV_stream_flush_buffered_writes(s);
  }
  if (rc != 0 && s && text->empty()) *text = stream_text(s);
  if (s) {
    const int freed = GV_stream_free(s);
    if (rc == 0 && freed != 0) *text = connection_text(c);
    if (rc == 0) rc = freed;
  }
  if (l.transaction && rc == 0 && (rc = GV_connection_commit_transaction(c)) != 0) *text = connection_text(c);
  else if (l.transaction && rc != 0) GV_connection_rollback_transaction(c);
  return rc;
}

TEST_F(TruncationBesideLoads, ATruncationDuringFourOrOneGranteesLoadsEmptiesTheTableOrAnswersItsLockStatus) {
  const Loads loads = Loads::from_environment();
  const int rounds = loads.four_loader_rounds + loads.one_loader_rounds;
  for (int round = 0; round < rounds; ++round) {
    const bool four = round < loads.four_loader_rounds;
    const bool owner_direct = round % 2 == 0;
    SCOPED_TRACE("round " + std::to_string(round) + (four ? ", four loaders" : ", one loader") +
                 (owner_direct ? ", the owner direct" : ", the owner through the listener"));
    GV_CONNECTION* owner = connect(owner_direct);
    ASSERT_NE(owner, nullptr);
    const std::string table = "LOADED_" + std::to_string(round);
    const int32_t layer = granted_table(owner, table);
    ASSERT_GT(layer, 0);

    // Four loaders: two direct and two through the listener, one of each in user transactions;
    // one loader: each kind by turns.
    std::vector<std::unique_ptr<Loader>> loaders;
    for (int i = 0; i < (four ? 4 : 1); ++i) {
      auto l = std::make_unique<Loader>();
      l->index = i;
      const int kind = four ? i : round;
      l->direct = kind % 2 == 0;
      l->transaction = kind % 4 < 2;
      l->connection = connect_as(l->direct, loader, "pw-" + loader);
      ASSERT_NE(l->connection, nullptr);
      loaders.push_back(std::move(l));
    }
    std::atomic<long> events{0};
    std::atomic<bool> truncated{false};
    Truncation t;
    std::thread truncating([&] {
      // Once every loader has stored a unit: the loads are under way.
      listener_test::eventually([&] {
        return std::all_of(loaders.begin(), loaders.end(), [](const auto& l) { return l->units_stored.load() > 0; });
      });
      const std::string file = source_file(layer);
      const auto began = std::chrono::steady_clock::now();
      t.started = ++events;
      t.answer = GV_table_truncate(owner, table.c_str());
      t.answered = ++events;
      t.milliseconds = static_cast<long>(
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began).count());
      if (t.answer != 0) t.text = connection_text(owner);
      t.set_anew = source_file(layer) != file;
      truncated = true;
    });
    std::vector<std::thread> loading;
    for (auto& lp : loaders) {
      Loader& l = *lp;
      loading.emplace_back([&, target = qualified(table)] {
        const int flushes = l.transaction ? kFlushesInATransaction : 1;
        int written = 0;
        for (int unit = 0; written < loads.rows || !truncated.load(); ++unit) {
          for (int attempt = 0; attempt < kTries; ++attempt) {
            Attempt a;
            a.loader = l.index;
            a.unit = unit;
            a.tag = "l" + std::to_string(l.index) + "u" + std::to_string(unit) + "a" + std::to_string(attempt) + "r";
            a.rows = flushes * loads.flush;
            a.started = ++events;
            a.answer = write_unit(l, target, a.tag, flushes, loads.flush, &a.text);
            a.answered = ++events;
            l.attempts.push_back(a);
            if (a.answer == 0) break;
          }
          written += flushes * loads.flush;
          ++l.units_stored;
        }
      });
    }
    for (std::thread& th : loading) th.join();
    truncating.join();

    // The truncation: emptied and its ids set anew, or refused with nothing done.
    std::printf("round %d: %zu loader(s), truncation %d in %ld ms%s%s\n", round, loaders.size(), t.answer,
                t.milliseconds, t.answer != 0 ? ": " : "", t.text.c_str());
    if (t.answer == 0) {
      EXPECT_TRUE(t.set_anew) << "emptied, its ids not set anew";
    } else {
      EXPECT_TRUE(t.answer == -248 || t.answer == -49) << t.answer << " " << t.text;
      EXPECT_NE(svrsys_test::upper(t.text).find(svrsys_test::upper(rows(table))), std::string::npos) << t.text;
      EXPECT_NE(t.text.find(kInUse), std::string::npos) << t.text;
      EXPECT_FALSE(t.set_anew) << "its ids set anew by a refused truncation";
    }

    // The rows by attempt.
    std::map<std::string, int> stored;
    const std::string counted = USER_SQL("SELECT string_agg(tag || '=' || n, ',') FROM (SELECT left(name, strpos(name, 'r')) "
                                         "AS tag, count(*) AS n FROM " + rows(table) + " GROUP BY 1) x");
    std::istringstream pairs(counted);
    for (std::string pair; std::getline(pairs, pair, ',');) {
      const size_t equals = pair.find('=');
      if (equals != std::string::npos) stored[pair.substr(0, equals)] = std::stoi(pair.substr(equals + 1));
    }
    std::map<std::string, int> refusals;
    for (const auto& lp : loaders) {
      std::map<int, int> stored_attempts, answered_units;
      for (const Attempt& a : lp->attempts) {
        const int have = stored.count(a.tag) ? stored[a.tag] : 0;
        if (have > 0) ++stored_attempts[a.unit];
        if (a.answer != 0) {
          ++refusals[std::to_string(a.answer) + (a.text.find(kEmptied) != std::string::npos ? " void ids" : " lock")];
          EXPECT_TRUE(documented(a.answer, a.text)) << a.tag << " refused " << a.answer << ": " << a.text;
          EXPECT_EQ(have, 0) << a.tag << " refused with " << a.answer << " and stored";
          continue;
        }
        ++answered_units[a.unit];
        if (t.answer == 0 && a.answered < t.started) {
          EXPECT_EQ(have, 0) << a.tag << " stored before the truncation and kept";
        } else if (t.answer != 0 || a.started > t.answered) {
          EXPECT_EQ(have, a.rows) << a.tag << " answered 0";
        } else {
          EXPECT_TRUE(have == 0 || have == a.rows) << a.tag << ": " << have << " of its rows";
        }
      }
      for (const auto& [unit, count] : stored_attempts) EXPECT_EQ(count, 1) << "loader " << lp->index << " unit " << unit;
      for (const auto& [unit, count] : answered_units) EXPECT_EQ(count, 1) << "loader " << lp->index << " unit " << unit;
      EXPECT_EQ(answered_units.size(), static_cast<size_t>(lp->units_stored.load()))
          << "a unit never stored in " << kTries << " tries";
    }
    for (const auto& [kind, count] : refusals) std::printf("  refused %s: %d\n", kind.c_str(), count);
    EXPECT_EQ(USER_SQL("SELECT count(*) FILTER (WHERE (shape IS NULL) <> (gv_row_id IS NULL)) || ' ' || "
                       "(count(gv_row_id) - count(DISTINCT gv_row_id)) FROM " + rows(table)),
              "0 0")
        << "rows with a shape or an id alone, feature ids twice";
    EXPECT_EQ(deadlocks(), "");

    // With the loads over the truncation goes through, and the next row takes the first id.
    ASSERT_EQ(GV_table_truncate(owner, table.c_str()), 0) << connection_text(owner);
    EXPECT_EQ(USER_SQL("SELECT count(*) FROM " + rows(table)), "0");
    EXPECT_EQ(write_point(loaders[0]->connection, qualified(table)), 0) << connection_text(loaders[0]->connection);
    EXPECT_EQ(USER_SQL("SELECT min(gv_row_id) FROM " + rows(table)), "1");
    disconnect_all();
  }
}

}  // namespace
