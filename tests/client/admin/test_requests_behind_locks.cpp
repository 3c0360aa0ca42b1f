// Every request that meets a lock another connection holds on its table answers its lock status
// within the instance's one bound (LOCKWAIT), however many statements it runs: windows (one of a
// connection that read the table before), inserts, buffered flushes, updates, deletes,
// alterations (a raised minimum id of a layer and of a registration among them), truncations and
// deletions, on both roads at once, behind a layer's grid alteration left open in a user
// transaction and behind a session holding the table in SQL, with LOCKWAIT 1 and 5. Each answers
// while the holder still holds the table, which lets go only once all have answered, with one text
// that names the table and its holder; nothing of it is done, a user transaction it ran in stays
// open with what it held, and once the holder ends the same request goes through. A raised
// minimum id beside another connection's open draw or open rows waits that one bound too, and
// the refusals' texts say what held the table and whether the request waited.
#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "client/admin/two_roads_fixture.h"

namespace {

using two_roads::alter;
using two_roads::PointShape;
using two_roads::Session;
using two_roads::TwoRoads;
using two_roads::Window;

constexpr int kLockConflict = -49, kTableLocked = -248, kStateInUse = -191;

// A statement run as the fixture's plain user (whose tables the administrator may not read).
#define USER_SQL(text) svrsys_test::pg_as(user_role(), user_password(), database, (text))

std::string upper(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return text;
}

// The texts of the connection's and the stream's last failures.
std::string failure_texts(GV_CONNECTION* c, GV_STREAM* s) {
  GV_ERROR e{};
  GV_connection_get_ext_error(c, &e);
  std::string text = std::string(e.error_text) + " | " + e.dbms_text;
  if (s != nullptr) {
    GV_ERROR on_stream{};
    GV_stream_get_ext_error(s, &on_stream);
    text += std::string(" | ") + on_stream.error_text + " | " + on_stream.dbms_text;
  }
  return text;
}

// A stream's work on the connection: 0 or the first failing status, with the texts of a failure.
int on_stream(GV_CONNECTION* c, std::string* text, const std::function<int(GV_STREAM*)>& work) {
  GV_STREAM* s = nullptr;
  int rc = GV_stream_create(c, &s);
  if (rc == 0) rc = work(s);
  if (rc != 0) *text = failure_texts(c, s);
  if (s != nullptr) GV_stream_free(s);
  return rc;
}

// Points named `name` written into the table, one at once or `rows` buffered and flushed.
int write_points(GV_STREAM* s, const std::string& table, const std::string& name, int rows, bool buffered) {
  const PointShape point;
  const char* columns[] = {"NAME", "SHAPE"};
  int rc = point.shape ? GV_stream_insert_table(s, table.c_str(), 2, columns) : -1;
  if (rc == 0 && buffered) rc = GV_stream_set_write_mode(s, GV_WRITE_BUFFERED);
  for (int row = 0; rc == 0 && row < rows; ++row) {
    rc = GV_stream_set_string(s, 1, name.c_str());
    if (rc == 0) rc = GV_stream_set_shape(s, 2, point.shape);
    if (rc == 0) rc = GV_stream_execute(s);
  }
  if (rc == 0 && buffered) rc = GV_stream_flush_buffered_writes(s);
  return rc;
}

// A layer's first grid size made one more than it is, which rebuilds its spatial index: the
// alteration's answer.
int regrid_layer(GV_CONNECTION* c, const std::string& table) {
  return alter(c, table, [](GV_LAYERINFO* info) {
    double sizes[3] = {};
    const int rc = GV_layerinfo_get_grid_sizes(info, &sizes[0], &sizes[1], &sizes[2]);
    return rc == 0 ? GV_layerinfo_set_grid_sizes(info, sizes[0] + 1, 0, 0) : rc;
  });
}

// Each raise sets a minimum id above the last one.
std::atomic<int32_t> next_minimum{1000};

// The layer's minimum id (feature ids) or the registration's (row ids) raised: the answer.
int raise_minimum(GV_CONNECTION* c, const std::string& table, bool registration) {
  const int32_t minimum = next_minimum += 1000;
  if (registration) {
    GV_REGINFO* info = nullptr;
    int rc = GV_reginfo_create(&info);
    if (rc == 0) rc = GV_registration_get_info(c, table.c_str(), info);
    if (rc == 0) rc = GV_reginfo_set_minimum_id(info, minimum);
    if (rc == 0) rc = GV_registration_alter(c, info);
    if (info) GV_reginfo_free(info);
    return rc;
  }
  return alter(c, table, [&](GV_LAYERINFO* info) { return GV_layerinfo_set_minimum_id(info, minimum); });
}

using Work = std::function<int(GV_CONNECTION*, const std::string& table, std::string* text)>;

// A request of a client on its own connection: its answer on a layer's table (qualified), and the
// texts of a failure.
struct Request {
  const char* name;
  int behind_alteration;  // its answer while another connection's alteration holds the table
  int behind_sql;         // and while a session holds it in SQL
  bool own_table;         // it locks the layer, an area of it or the table: a table of its own
  bool destructive;       // run again after the holder only once, at the end
  bool numbered;          // its table's row ids are kept by the system
  Work before;            // what the connection did before the holder came, or nothing
  Work run;
};

int connection_answer(GV_CONNECTION* c, int rc, std::string* text) {
  if (rc != 0) *text = failure_texts(c, nullptr);
  return rc;
}

int read_window(GV_CONNECTION* c, const std::string& t, std::string* text) {
  Window window;
  const GV_ENVELOPE everywhere = {-99, -99, 100000, 100000};
  int rc = window.set_up(c, t, everywhere);
  const long rows = rc == 0 ? window.run() : rc;
  if (rows < 0) *text = failure_texts(c, window.stream());
  return rows < 0 ? static_cast<int>(rows) : 0;
}

const std::vector<Request>& requests() {
  static const std::vector<Request> all = {
      {"window", kLockConflict, kLockConflict, false, false, false, nullptr, read_window},
      // Its statements are prepared already: the read waits at its first one.
      {"window read before", kLockConflict, kLockConflict, false, false, false, read_window, read_window},
      {"one point", kLockConflict, kLockConflict, true, false, false, nullptr,
       [](GV_CONNECTION* c, const std::string& t, std::string* text) {
         return on_stream(c, text, [&](GV_STREAM* s) { return write_points(s, t, "written", 1, false); });
       }},
      {"buffered flush", kLockConflict, kLockConflict, true, false, false, nullptr,
       [](GV_CONNECTION* c, const std::string& t, std::string* text) {
         return on_stream(c, text, [&](GV_STREAM* s) { return write_points(s, t, "written", 10, true); });
       }},
      {"update", kLockConflict, kLockConflict, true, false, false, nullptr,
       [](GV_CONNECTION* c, const std::string& t, std::string* text) {
         return on_stream(c, text, [&](GV_STREAM* s) {
           const char* columns[] = {"NAME"};
           int rc = GV_stream_update_table(s, t.c_str(), 1, columns, "NAME = 'seed'");
           if (rc == 0) rc = GV_stream_set_string(s, 1, "seed");
           if (rc == 0) rc = GV_stream_execute(s);
           return rc;
         });
       }},
      {"delete", kLockConflict, kLockConflict, true, false, false, nullptr,
       [](GV_CONNECTION* c, const std::string& t, std::string* text) {
         return on_stream(c, text,
                          [&](GV_STREAM* s) { return GV_stream_delete_from_table(s, t.c_str(), "NAME = 'doomed'"); });
       }},
      // A description is no part of the table: only the alteration's hold on the layer's
      // catalogue row stops it.
      {"description", kLockConflict, 0, true, false, false, nullptr,
       [](GV_CONNECTION* c, const std::string& t, std::string* text) {
         const int rc = alter(c, t, [](GV_LAYERINFO* info) { return GV_layerinfo_set_description(info, "described"); });
         return connection_answer(c, rc, text);
       }},
      {"grid", kLockConflict, kLockConflict, true, false, false, nullptr,
       [](GV_CONNECTION* c, const std::string& t, std::string* text) {
         return connection_answer(c, regrid_layer(c, t), text);
       }},
      {"layer minimum id", kLockConflict, kLockConflict, true, false, false, nullptr,
       [](GV_CONNECTION* c, const std::string& t, std::string* text) {
         return connection_answer(c, raise_minimum(c, t, false), text);
       }},
      {"registration minimum id", kTableLocked, kTableLocked, true, false, true, nullptr,
       [](GV_CONNECTION* c, const std::string& t, std::string* text) {
         return connection_answer(c, raise_minimum(c, t, true), text);
       }},
      {"layer truncation", kLockConflict, kLockConflict, true, true, false, nullptr,
       [](GV_CONNECTION* c, const std::string& t, std::string* text) {
         return connection_answer(c, GV_layer_truncate(c, t.c_str(), "SHAPE"), text);
       }},
      {"table truncation", kTableLocked, kTableLocked, true, true, false, nullptr,
       [](GV_CONNECTION* c, const std::string& t, std::string* text) {
         return connection_answer(c, GV_table_truncate(c, t.c_str()), text);
       }},
      {"layer deletion", kLockConflict, kLockConflict, true, true, false, nullptr,
       [](GV_CONNECTION* c, const std::string& t, std::string* text) {
         return connection_answer(c, GV_layer_delete(c, t.c_str(), "SHAPE"), text);
       }},
      {"table deletion", kTableLocked, kTableLocked, true, true, false, nullptr,
       [](GV_CONNECTION* c, const std::string& t, std::string* text) {
         return connection_answer(c, GV_table_delete(c, t.c_str()), text);
       }},
  };
  return all;
}

// Runs each piece of work on a thread of its own at once; the holder lets go once all have
// answered, when `release` runs (the time a loaded machine allows, two minutes past the bound, is
// a safety net only: a request that waits for the holder rather than its bound is answered after
// it). Whether each answered before that, and its answer.
struct Answered {
  int status = 0;
  bool in_time = false;
  std::string text;
  long long after_ms = 0;  // since the requests started
};
std::chrono::seconds held_at_most(int bound) { return std::chrono::seconds(2 * bound + 120); }
std::vector<Answered> run_behind_holder(const std::vector<std::function<int(std::string*)>>& work, int bound,
                                        const std::function<void()>& release) {
  std::vector<Answered> answers(work.size());
  std::atomic<size_t> answered{0};
  std::atomic<bool> released{false};
  std::vector<std::thread> threads;
  const auto started = std::chrono::steady_clock::now();
  for (size_t i = 0; i < work.size(); ++i)
    threads.emplace_back([&, i] {
      answers[i].status = work[i](&answers[i].text);
      answers[i].in_time = !released.load();
      answers[i].after_ms =
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
      ++answered;
    });
  const auto deadline = started + held_at_most(bound);
  while (answered.load() < work.size() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const auto last = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  std::printf("bound %d s: %zu of %zu answered after %lld ms\n", bound, answered.load(), work.size(),
              static_cast<long long>(last.count()));
  released = true;
  release();
  for (std::thread& t : threads) t.join();
  return answers;
}

// The sessions of the test's database seen waiting for a lock (pg_locks) until `wanted` of them
// were, or `done` holds (the safety net: two minutes): whether they were.
bool seen_waiting(const std::string& database, const std::string& admin, const std::string& password, size_t wanted,
                  const std::function<bool()>& done) {
  Session watcher(database, admin, password);
  std::set<std::string> waiting;
  const bool seen = listener_test::eventually(
      [&] {
        PGresult* r = PQexec(watcher.pg,
                             "SELECT DISTINCT l.pid FROM pg_catalog.pg_locks l JOIN pg_catalog.pg_stat_activity a ON "
                             "a.pid = l.pid WHERE NOT l.granted AND a.datname = pg_catalog.current_database()");
        for (int i = 0; PQresultStatus(r) == PGRES_TUPLES_OK && i < PQntuples(r); ++i) waiting.insert(PQgetvalue(r, i, 0));
        PQclear(r);
        return waiting.size() >= wanted || done();
      },
      120);
  return seen && waiting.size() >= wanted;
}

class RequestsBehindLocks : public TwoRoads, public ::testing::WithParamInterface<int> {
 protected:
  RequestsBehindLocks() { more_defs = "CONNECTIONS 60\nLOCKWAIT " + std::to_string(GetParam()) + "\n"; }

  // A point table with its layer (of the plain user), rows "seed" and "doomed" in it: its name
  // qualified by its owner. Numbered: its row ids are kept by the system.
  std::string layer_table(GV_CONNECTION* c, const std::string& name, bool numbered = false) {
    if (numbered) {
      std::array<GV_COLUMN_DEF, 2> columns = numbered_columns();
      EXPECT_EQ(GV_table_create(c, name.c_str(), 2, columns.data(), nullptr), 0);
    } else {
      GV_COLUMN_DEF names[1] = {name_column()};
      EXPECT_EQ(GV_table_create(c, name.c_str(), 1, names, nullptr), 0);
    }
    EXPECT_GT(create_layer(c, name), 0);
    std::string text;
    EXPECT_EQ(on_stream(c, &text, [&](GV_STREAM* s) { return write_points(s, name, "seed", 1, false); }), 0) << text;
    EXPECT_EQ(on_stream(c, &text, [&](GV_STREAM* s) { return write_points(s, name, "doomed", 1, false); }), 0) << text;
    return user_role() + "." + name;
  }
};

// Requests behind a layer's grid alteration that another connection keeps open in a user
// transaction, then behind a session that holds the tables in SQL (LOCK TABLE ... ACCESS
// EXCLUSIVE): every request on both roads at once, each on a connection of its own, those that
// lock their layer, an area of it or their table each on a table of its own (two of them on one
// table would meet in the shared lock table first); the windows and the description alterations
// of both roads ask for the one shared layer at once, so one of each queues behind the other.
// Each answers its lock status while the holder still holds the table (the holder lets go once
// all have answered), with a text naming the table and its holder; nothing of it is done. A user
// transaction whose write is refused keeps its earlier row and goes on. Once the holder has
// ended, each request goes through.
TEST_P(RequestsBehindLocks, EveryRequestBehindAnotherConnectionsLockAnswersTheLockStatusWithinTheBoundOnBothRoads) {
  const int bound = GetParam();
  struct Waiter {
    const Request* request;
    bool direct;
    GV_CONNECTION* c;
    std::string table;
    std::string layer_before;  // the layer's grid and description before the holder
  };
  GV_CONNECTION* holder_road = connect(false);
  GV_CONNECTION* in_transaction = connect(true);
  ASSERT_NE(holder_road, nullptr);
  ASSERT_NE(in_transaction, nullptr);
  const std::string shared = layer_table(holder_road, "SHARED");
  const std::string aside = layer_table(holder_road, "ASIDE");
  std::vector<std::string> held = {shared};
  std::vector<Waiter> waiters;
  for (const Request& r : requests())
    for (const bool direct : {true, false}) {
      Waiter w{&r, direct, connect(direct), shared, ""};
      ASSERT_NE(w.c, nullptr);
      if (r.own_table) {
        std::string name = std::string("OWN_") + r.name + (direct ? "_D" : "_L");
        std::replace(name.begin(), name.end(), ' ', '_');
        held.push_back(w.table = layer_table(holder_road, upper(name), r.numbered));
      }
      waiters.push_back(w);
    }
  auto layer_state = [&](const std::string& table) {
    const std::string name = table.substr(table.find('.') + 1);
    return sql("SELECT CAST(gsize1 AS INTEGER) || ' ' || coalesce(description, '') || ' ' || minimum_id FROM "
               "gvb.layers WHERE table_name = '" + name + "'");
  };
  int kept = 0;

  for (const bool in_sql : {false, true}) {
    SCOPED_TRACE(in_sql ? "locked in SQL" : "grid altered in a user transaction");
    std::string text;
    for (Waiter& w : waiters) {
      w.layer_before = layer_state(w.table);
      if (w.request->before) {
        EXPECT_EQ(w.request->before(w.c, w.table, &text), 0) << w.request->name << text;
      }
    }
    Session sql_holder(database, user_role(), user_password());
    ASSERT_TRUE(sql_holder.ok());
    if (in_sql) {
      ASSERT_EQ(sql_holder.run("BEGIN"), "");
      for (const std::string& t : held) ASSERT_EQ(sql_holder.run("LOCK TABLE " + t + " IN ACCESS EXCLUSIVE MODE"), "");
    } else {
      // Each index rebuilt: the table's exclusive lock and the layer's catalogue row held.
      ASSERT_EQ(GV_connection_start_transaction(holder_road), 0);
      for (const std::string& t : held) ASSERT_EQ(regrid_layer(holder_road, t), 0) << t;
    }
    ASSERT_EQ(GV_connection_start_transaction(in_transaction), 0);
    ASSERT_EQ(on_stream(in_transaction, &text, [&](GV_STREAM* s) { return write_points(s, aside, "kept", 1, false); }), 0)
        << text;
    ++kept;

    std::vector<std::function<int(std::string*)>> work;
    for (const Waiter& w : waiters) work.push_back([&w](std::string* t) { return w.request->run(w.c, w.table, t); });
    work.push_back([&](std::string* t) {
      return on_stream(in_transaction, t, [&](GV_STREAM* s) { return write_points(s, shared, "refused", 1, false); });
    });
    const std::vector<Answered> answers = run_behind_holder(work, bound, [&] {
      if (in_sql) EXPECT_EQ(sql_holder.run("ROLLBACK"), "");
      else EXPECT_EQ(GV_connection_rollback_transaction(holder_road), 0);
    });

    const std::string bound_said = "within the " + std::to_string(bound) + (bound == 1 ? " second " : " seconds ");
    const std::string holder_said = in_sql ? "SQL session holds it with LOCK TABLE" : "connection through the system";
    for (size_t i = 0; i < answers.size(); ++i) {
      const bool in_unit = i == waiters.size();
      const Waiter* w = in_unit ? nullptr : &waiters[i];
      SCOPED_TRACE(in_unit ? std::string("a write in a user transaction")
                           : std::string(w->request->name) + (w->direct ? ", direct" : ", listener"));
      const int expected = in_unit ? kLockConflict : in_sql ? w->request->behind_sql : w->request->behind_alteration;
      EXPECT_EQ(answers[i].status, expected) << answers[i].text;
      if (expected == 0) continue;
      EXPECT_TRUE(answers[i].in_time) << "answered after the holder ended, after " << answers[i].after_ms << " ms";
      const std::string table = in_unit ? shared : w->table;
      EXPECT_NE(upper(answers[i].text).find(upper(table)), std::string::npos) << answers[i].text;
      EXPECT_NE(answers[i].text.find(bound_said), std::string::npos) << "the instance's bound: " << answers[i].text;
      EXPECT_NE(answers[i].text.find(holder_said), std::string::npos) << "its holder: " << answers[i].text;
      if (in_unit) continue;
      // Nothing of it was done.
      EXPECT_EQ(USER_SQL("SELECT string_agg(name, ',' ORDER BY name) FROM " + w->table), "doomed,seed");
      EXPECT_EQ(layer_state(w->table), w->layer_before);
    }

    // The user transaction stayed open with what it held, and goes on.
    EXPECT_EQ(on_stream(in_transaction, &text, [&](GV_STREAM* s) { return write_points(s, shared, "after", 1, false); }), 0)
        << text;
    EXPECT_EQ(GV_connection_commit_transaction(in_transaction), 0) << failure_texts(in_transaction, nullptr);
    EXPECT_EQ(USER_SQL("SELECT count(*) FROM " + aside + " WHERE name = 'kept'"), std::to_string(kept));
    EXPECT_EQ(USER_SQL("SELECT string_agg(name, ',' ORDER BY name) FROM " + shared), "after,doomed,seed");
    USER_SQL("DELETE FROM " + shared + " WHERE name = 'after'");

    // Once the holder has ended the same requests go through, on both roads (a deletion or
    // truncation once, at the end).
    for (const Waiter& w : waiters) {
      if (w.request->destructive) continue;
      SCOPED_TRACE(std::string(w.request->name) + (w.direct ? ", direct, again" : ", listener, again"));
      EXPECT_EQ(w.request->run(w.c, w.table, &text), 0) << text;
    }
    // What the requests wrote goes, and the rows they deleted come back, for the next holder.
    for (const std::string& t : held) {
      USER_SQL("DELETE FROM " + t + " WHERE name = 'written'");
      if (USER_SQL("SELECT count(*) FROM " + t + " WHERE name = 'doomed'") != "0") continue;
      ASSERT_EQ(on_stream(holder_road, &text, [&](GV_STREAM* s) { return write_points(s, t, "doomed", 1, false); }), 0)
          << text;
    }
    if (HasFailure()) return;
  }
  for (const Waiter& w : waiters) {
    if (!w.request->destructive) continue;
    SCOPED_TRACE(std::string(w.request->name) + (w.direct ? ", direct, at the end" : ", listener, at the end"));
    std::string text;
    // A table goes after its layer: the layer's column stays registered past its table's drop
    // for anyone but the administrator.
    if (std::string(w.request->name) == "table deletion") {
      EXPECT_EQ(GV_layer_delete(w.c, w.table.c_str(), "SHAPE"), 0) << failure_texts(w.c, nullptr);
    }
    EXPECT_EQ(w.request->run(w.c, w.table, &text), 0) << text;
  }
}

// A raised minimum id (of a layer's feature ids, of a registration's row ids) beside another
// connection's hold of the ids: a session's open draw of them, or a writer's open unit of work with
// a row in the table. It waits that one bound in all: refused with the lock status while the
// holder still holds them, the minimum id as it was; and, where the bound leaves room for it (5
// seconds), granted once the holder lets go, which it does as soon as every raise is seen waiting
// for the table's lock, the minimum id raised. Both roads raise at once.
TEST_P(RequestsBehindLocks, ARaisedMinimumIdBesideAnOpenDrawOrOpenRowsWaitsTheOneBound) {
  const int bound = GetParam();
  struct Raise {
    bool registration, direct;
    GV_CONNECTION* c;
    std::string table;  // unqualified
    int32_t id;         // the layer's or the registration's
  };
  GV_CONNECTION* maker = connect(true);
  GV_CONNECTION* writer = connect(false);
  ASSERT_NE(maker, nullptr);
  ASSERT_NE(writer, nullptr);
  std::vector<Raise> raises;
  for (const bool registration : {false, true})
    for (const bool direct : {true, false}) {
      Raise r{registration, direct, connect(direct), std::string(registration ? "RAISED_R_" : "RAISED_L_") +
                                                         (direct ? "D" : "L"),
              0};
      ASSERT_NE(r.c, nullptr);
      layer_table(maker, r.table, registration);
      r.id = registration ? registration_id(maker, r.table) : -1;
      if (!registration) {
        r.id = std::stoi(sql("SELECT layer_id FROM gvb.layers WHERE table_name = '" + r.table + "'"));
      }
      ASSERT_GT(r.id, 0);
      raises.push_back(r);
    }
  auto minimum_of = [&](const Raise& r) {
    return r.registration ? sql("SELECT minimum_id FROM gvb.table_registry WHERE registration_id = " + std::to_string(r.id))
                          : sql("SELECT minimum_id FROM gvb.layers WHERE layer_id = " + std::to_string(r.id));
  };

  for (const bool open_rows : {false, true}) {
    for (const bool lets_go_in_time : {false, true}) {
      if (lets_go_in_time && bound < 5) continue;
      SCOPED_TRACE(std::string(open_rows ? "open rows" : "an open draw") +
                   (lets_go_in_time ? ", let go before the bound" : ", held past the bound"));
      Session drawer(database, user_role(), user_password());
      ASSERT_TRUE(drawer.ok());
      std::string text;
      if (open_rows) {
        ASSERT_EQ(GV_connection_start_transaction(writer), 0);
        for (const Raise& r : raises)
          ASSERT_EQ(on_stream(writer, &text, [&](GV_STREAM* s) { return write_points(s, r.table, "open", 1, false); }), 0)
              << text;
      } else {
        ASSERT_EQ(drawer.run("BEGIN"), "");
        for (const Raise& r : raises)
          ASSERT_EQ(drawer.run("SELECT gvbcli.draw_ids(" + std::string(r.registration ? "0" : "1") + ", " +
                               std::to_string(r.id) + ", 16)").rfind("failed", 0),
                    std::string::npos);
      }
      std::vector<std::string> before;
      std::vector<std::function<int(std::string*)>> work;
      for (const Raise& r : raises) {
        before.push_back(minimum_of(r));
        work.push_back([&r](std::string* t) { return connection_answer(r.c, raise_minimum(r.c, r.table, r.registration), t); });
      }
      auto let_go = [&] {
        if (open_rows) EXPECT_EQ(GV_connection_commit_transaction(writer), 0) << failure_texts(writer, nullptr);
        else EXPECT_EQ(drawer.run("ROLLBACK"), "");
      };
      std::vector<Answered> answers;
      if (lets_go_in_time) {
        std::atomic<size_t> answered{0};
        std::atomic<bool> let_gone{false};
        answers.resize(work.size());
        std::vector<std::thread> raising;
        for (size_t i = 0; i < work.size(); ++i)
          raising.emplace_back([&, i] {
            answers[i].status = work[i](&answers[i].text);
            answers[i].in_time = !let_gone.load();  // here: answered before the holder let go
            ++answered;
          });
        const bool all_waited = seen_waiting(database, svrsys_test::env("GVB_ADMIN_USER"), password(), raises.size(),
                                             [&] { return answered.load() > 0; });
        let_gone = true;
        let_go();
        for (std::thread& t : raising) t.join();
        EXPECT_TRUE(all_waited) << "not every raise was seen waiting before one answered";
      } else {
        answers = run_behind_holder(work, bound, let_go);
      }
      for (size_t i = 0; i < raises.size(); ++i) {
        const Raise& r = raises[i];
        SCOPED_TRACE(std::string(r.registration ? "registration" : "layer") + (r.direct ? ", direct" : ", listener"));
        if (lets_go_in_time) {
          EXPECT_EQ(answers[i].status, 0) << "it did not wait its bound: " << answers[i].text;
          EXPECT_FALSE(answers[i].in_time) << "answered before the holder let go";
          EXPECT_NE(minimum_of(r), before[i]);
          continue;
        }
        EXPECT_EQ(answers[i].status, r.registration ? kTableLocked : kLockConflict) << answers[i].text;
        EXPECT_TRUE(answers[i].in_time) << "answered after the holder ended, after " << answers[i].after_ms << " ms";
        EXPECT_NE(upper(answers[i].text).find(upper(r.table)), std::string::npos) << answers[i].text;
        EXPECT_EQ(minimum_of(r), before[i]) << "a refused raise changed the minimum id";
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Bounds, RequestsBehindLocks, ::testing::Values(1, 5),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return "Lockwait" + std::to_string(info.param);
                         });

// The refusal of a request for a lock another connection holds, as users meet it: one text that
// names the table and what held it, and says the request waited only when it did. Each case on
// both roads at once, behind a holder of its own, with LOCKWAIT 1.
class LockRefusalTexts : public TwoRoads {
 protected:
  LockRefusalTexts() { more_defs = "CONNECTIONS 40\nLOCKWAIT 1\n"; }

  // One case on one road: the requester, its table (qualified), the state it deletes, and how
  // its holder lets go.
  struct Slot {
    bool direct = false;
    GV_CONNECTION* c = nullptr;
    std::string table;
    int32_t state = 0;
    std::function<void()> let_go = [] {};
  };

  // A table of the user's (rows "one" and "two") registered as multiversioned, its row ids kept
  // by the system.
  std::string versioned_table(GV_CONNECTION* c, const std::string& name) {
    USER_SQL("CREATE TABLE " + user_role() + "." + name + " (name VARCHAR(20), objectid INTEGER NOT NULL); INSERT INTO " +
             user_role() + "." + name + " VALUES ('one', 1), ('two', 2)");
    GV_REGINFO* info = nullptr;
    EXPECT_EQ(GV_reginfo_create(&info), 0);
    EXPECT_EQ(GV_reginfo_set_table_name(info, name.c_str()), 0);
    EXPECT_EQ(GV_reginfo_set_rowid_column(info, "OBJECTID", 1), 0);
    EXPECT_EQ(GV_reginfo_set_multiversion(info, 1), 0);
    EXPECT_EQ(GV_registration_create(c, info), 0) << failure_texts(c, nullptr);
    GV_reginfo_free(info);
    return user_role() + "." + name;
  }

  // A row named `name` written into the table in the state: 0 or the failing status.
  static int write_in_state(GV_CONNECTION* c, const std::string& table, int32_t state, const char* name) {
    std::string text;
    return on_stream(c, &text, [&](GV_STREAM* s) {
      const char* columns[] = {"NAME"};
      int rc = GV_stream_set_state(s, state, 0, 0);
      if (rc == 0) rc = GV_stream_insert_table(s, table.c_str(), 1, columns);
      if (rc == 0) rc = GV_stream_set_string(s, 1, name);
      if (rc == 0) rc = GV_stream_execute(s);
      return rc;
    });
  }
};

TEST_F(LockRefusalTexts, EachRefusalNamesTheTableAndItsHolderAndSaysAWaitOnlyWhenThereWasOne) {
  struct Case {
    const char* name;
    bool administrator;  // the requester is the administrator
    bool versioned;      // its table is multiversioned (else a point layer's)
    std::function<void(Slot&)> hold;
    std::function<int(Slot&, std::string* text)> request;
    int status;
    std::vector<std::string> said, unsaid;
  };
  // An open read of the table in a SQL session of the user.
  const auto sql_read = [&](Slot& slot) {
    auto s = std::make_shared<Session>(database, user_role(), user_password());
    EXPECT_EQ(s->run("BEGIN"), "");
    EXPECT_EQ(s->run("SELECT count(*) FROM " + slot.table), "2");
    slot.let_go = [s] { s->run("ROLLBACK"); };
  };
  // A truncation of the table in a SQL session's open transaction.
  const auto sql_truncation = [&](Slot& slot) {
    auto s = std::make_shared<Session>(database, user_role(), user_password());
    EXPECT_EQ(s->run("BEGIN"), "");
    EXPECT_EQ(s->run("TRUNCATE " + slot.table), "");
    slot.let_go = [s] { s->run("ROLLBACK"); };
  };
  const std::vector<Case> cases = {
      // The layer's column made anew by its creation: the table's exclusive lock.
      {"a layer made behind a read", false, false, sql_read,
       [&](Slot& slot, std::string* text) {
         const std::string name = slot.table.substr(slot.table.find('.') + 1);
         const int32_t made = create_layer(slot.c, name);
         return connection_answer(slot.c, made > 0 ? 0 : made, text);
       },
       kLockConflict,
       {"SQL session holds it in an open transaction", "within the 1 second "},
       {"A table the request"}},
      {"a table emptied behind a read", false, false, sql_read,
       [](Slot& slot, std::string* text) {
         return connection_answer(slot.c, GV_table_truncate(slot.c, slot.table.c_str()), text);
       },
       kTableLocked,
       {"SQL session holds it in an open transaction", "within the 1 second "},
       {"A table the request"}},
      {"rows deleted behind a truncation", false, false, sql_truncation,
       [](Slot& slot, std::string* text) {
         return on_stream(slot.c, text, [&](GV_STREAM* s) {
           return GV_stream_delete_from_table(s, slot.table.c_str(), "NAME = 'one'");
         });
       },
       kLockConflict,
       {"SQL session holds it with TRUNCATE in an open transaction", "within the 1 second "},
       {"A table the request"}},
      // The user's state with an edit of his table committed, then written into by his other
      // connection's open user transaction: what the deletion removes is held.
      {"a state deleted behind a unit writing into it", false, true,
       [&](Slot& slot) {
         slot.state = create_state(slot.c);
         EXPECT_EQ(write_in_state(slot.c, slot.table, slot.state, "edited"), 0);
         GV_CONNECTION* writer = connect(!slot.direct);
         EXPECT_EQ(GV_connection_start_transaction(writer), 0);
         EXPECT_EQ(write_in_state(writer, slot.table, slot.state, "open"), 0);
         slot.let_go = [writer] { GV_connection_rollback_transaction(writer); };
       },
       [](Slot& slot, std::string* text) { return connection_answer(slot.c, GV_state_delete(slot.c, slot.state), text); },
       kStateInUse,
       {"another connection's open transaction holds a row of it", "within the 1 second "},
       {"A table the request"}},
      // The administrator's state whose catalogue row another session of his holds: refused at
      // once, without a wait.
      {"the administrator's state deletion behind its held row", true, false,
       [&](Slot& slot) {
         slot.state = create_state(slot.c);
         auto s = std::make_shared<Session>(database, svrsys_test::env("GVB_ADMIN_USER"), password());
         EXPECT_EQ(s->run("BEGIN"), "");
         EXPECT_EQ(s->run("SELECT state_id FROM gvb.states WHERE state_id = " + std::to_string(slot.state) + " FOR UPDATE"),
                   std::to_string(slot.state));
         slot.let_go = [s] { s->run("ROLLBACK"); };
       },
       [](Slot& slot, std::string* text) { return connection_answer(slot.c, GV_state_delete(slot.c, slot.state), text); },
       kStateInUse,
       {"GVB.STATES", "another connection's open transaction holds a row of it", "without waiting"},
       {"within", "A table the request"}},
  };
  GV_CONNECTION* maker = connect(true);
  ASSERT_NE(maker, nullptr);
  std::vector<Slot> slots;
  std::vector<const Case*> of;
  for (const Case& c : cases)
    for (const bool direct : {true, false}) {
      Slot slot;
      slot.direct = direct;
      slot.c = connect(direct, c.administrator);
      ASSERT_NE(slot.c, nullptr);
      const std::string name = "TEXT_" + std::to_string(&c - cases.data()) + (direct ? "_D" : "_L");
      if (c.versioned) {
        slot.table = versioned_table(maker, name);
      } else {
        GV_COLUMN_DEF names[1] = {name_column()};
        ASSERT_EQ(GV_table_create(maker, name.c_str(), 1, names, nullptr), 0) << failure_texts(maker, nullptr);
        slot.table = user_role() + "." + name;
        ASSERT_EQ(USER_SQL("INSERT INTO " + slot.table + " (name) VALUES ('one'), ('two')"), "");
      }
      slots.push_back(slot);
      of.push_back(&c);
    }
  for (size_t i = 0; i < slots.size(); ++i) of[i]->hold(slots[i]);
  if (HasFailure()) return;
  std::vector<std::function<int(std::string*)>> work;
  for (size_t i = 0; i < slots.size(); ++i)
    work.push_back([&, i](std::string* text) { return of[i]->request(slots[i], text); });
  const std::vector<Answered> answers = run_behind_holder(work, 1, [&] {
    for (Slot& slot : slots) slot.let_go();
  });
  for (size_t i = 0; i < slots.size(); ++i) {
    SCOPED_TRACE(std::string(of[i]->name) + (slots[i].direct ? ", direct" : ", listener"));
    const std::string& text = answers[i].text;
    std::printf("%s, %s: %d %s\n", of[i]->name, slots[i].direct ? "direct" : "listener", answers[i].status, text.c_str());
    EXPECT_EQ(answers[i].status, of[i]->status) << text;
    EXPECT_TRUE(answers[i].in_time) << "answered after its holder ended";
    if (!of[i]->administrator) {
      EXPECT_NE(upper(text).find(upper(slots[i].table)), std::string::npos) << "the table: " << text;
    }
    for (const std::string& said : of[i]->said) EXPECT_NE(text.find(said), std::string::npos) << said << ": " << text;
    for (const std::string& unsaid : of[i]->unsaid) EXPECT_EQ(text.find(unsaid), std::string::npos) << unsaid << ": " << text;
  }
}


// ---- a direct connection's locks ----

// A direct connection keeps the locks of its requests in a table of its own, in its program's
// memory: what it locks keeps out no other connection, and it meets none of the locks of the
// instance's lock tables that others hold. Between two connections through the listener the same
// lock holds (the bound, LOCKWAIT, is 1 s here).
class DirectConnectionsLocks : public TwoRoads {
 protected:
  DirectConnectionsLocks() { more_defs = "LOCKWAIT 1\n"; }
};

enum class Held { kArea, kLayer, kTable, kState, kObject, kVersion };
enum class Asked { kPointInTheArea, kTheSameLock, kTheStatesDeletion };

struct DirectLockCase {
  const char* name;
  Held held;
  Asked asked;
  int between_listener_connections;  // the answer when holder and asker both go through the listener
};
constexpr DirectLockCase kDirectLockCases[] = {
    {"an area locked exclusively, a point written into it", Held::kArea, Asked::kPointInTheArea, kLockConflict},
    {"an area locked exclusively, locked again", Held::kArea, Asked::kTheSameLock, kLockConflict},
    {"a layer locked exclusively, a point written into it", Held::kLayer, Asked::kPointInTheArea, kLockConflict},
    {"a table locked exclusively, locked again", Held::kTable, Asked::kTheSameLock, kLockConflict},
    {"a state locked, the state deleted", Held::kState, Asked::kTheStatesDeletion, kStateInUse},
    {"an object locked exclusively, locked again", Held::kObject, Asked::kTheSameLock, kLockConflict},
    {"a version locked exclusively, locked again", Held::kVersion, Asked::kTheSameLock, kLockConflict},
};

// Each case on things of its own (a point layer's table, an open state, an object, a version),
// the lock taken by one connection and the request made by another of the same user: through the
// listener both, the request answers the lock status; the holder through the listener and the
// asker direct, or the holder direct and the asker through the listener, it answers 0 and is done
// (the point stored, the state gone) while the lock is still held.
TEST_F(DirectConnectionsLocks, ADirectConnectionsLocksKeepOutNobodyAndItMeetsNoneOfTheOthers) {
  struct Roads {
    const char* name;
    bool holder_direct, asker_direct;
  };
  constexpr Roads kRoads[] = {{"both through the listener", false, false},
                              {"the holder through the listener, the asker direct", false, true},
                              {"the holder direct, the asker through the listener", true, false}};
  int made = 0;
  for (const DirectLockCase& c : kDirectLockCases)
    for (const Roads& roads : kRoads) {
      SCOPED_TRACE(std::string(c.name) + "; " + roads.name);
      const std::string suffix = std::to_string(++made);
      GV_CONNECTION* maker = connect(true);
      ASSERT_NE(maker, nullptr);
      const std::string table = "DIRECT_LOCKS_" + suffix;
      GV_COLUMN_DEF names[1] = {name_column()};
      ASSERT_EQ(GV_table_create(maker, table.c_str(), 1, names, nullptr), 0) << failure_texts(maker, nullptr);
      ASSERT_GT(create_layer(maker, table), 0);
      const int32_t state = create_state(maker);
      ASSERT_GT(state, 0);
      const std::string version = "DIRECT_LOCKS_" + suffix;
      ASSERT_GT(create_version(maker, version, 0), 0) << failure_texts(maker, nullptr);
      const std::string qualified_version = upper(user_role()) + "." + version;
      GV_OBJECTLOCKINFO* object = nullptr;
      ASSERT_EQ(GV_objectlockinfo_create(&object), 0);
      EXPECT_EQ(GV_objectlockinfo_set_object_id(object, made), 0);
      EXPECT_EQ(GV_objectlockinfo_set_object_type(object, 5), 0);
      EXPECT_EQ(GV_objectlockinfo_set_application_id(object, 1001), 0);

      const auto lock = [&](GV_CONNECTION* on) {
        const GV_ENVELOPE area{0, 0, 20, 20};
        switch (c.held) {
          case Held::kArea: return GV_layer_lock_area(on, table.c_str(), "SHAPE", 1 /* exclusive */, &area);
          case Held::kLayer: return GV_layer_lock(on, table.c_str(), "SHAPE", 1 /* exclusive */);
          case Held::kTable: return GV_table_lock(on, table.c_str(), 2 /* exclusive */);
          case Held::kState: return GV_state_lock(on, state);
          case Held::kObject: return GV_objectlock_lock(on, object, 1 /* exclusive */);
          case Held::kVersion: return GV_version_lock(on, qualified_version.c_str(), 1 /* exclusive */);
        }
        return -1;
      };
      GV_CONNECTION* holder = connect(roads.holder_direct);
      GV_CONNECTION* asker = connect(roads.asker_direct);
      ASSERT_NE(holder, nullptr);
      ASSERT_NE(asker, nullptr);
      ASSERT_EQ(lock(holder), 0) << failure_texts(holder, nullptr);
      int answer = -1;
      switch (c.asked) {
        case Asked::kPointInTheArea: answer = write_point(asker, table, 1, {7, 7}); break;
        case Asked::kTheSameLock: answer = lock(asker); break;
        case Asked::kTheStatesDeletion: answer = GV_state_delete(asker, state); break;
      }
      const bool met = !roads.holder_direct && !roads.asker_direct;
      EXPECT_EQ(answer, met ? c.between_listener_connections : 0) << failure_texts(asker, nullptr);
      if (c.asked == Asked::kPointInTheArea) {
        EXPECT_EQ(USER_SQL("SELECT count(*) FROM " + user_role() + "." + table), met ? "0" : "1");
      }
      if (c.asked == Asked::kTheStatesDeletion) {
        EXPECT_EQ(sql("SELECT count(*) FROM gvb.states WHERE state_id = " + std::to_string(state)), met ? "1" : "0");
      }
      GV_objectlockinfo_free(object);
      disconnect_all();
    }
}

// A connection lists the locks it holds, on either road: its lock of a layer or of an area of it,
// of a table, of an object and of a version comes back once, with its user's name and the mode it
// took (a direct connection's lock table is its own, so its lists hold its own locks). A freed lock
// is listed no more.
TEST_F(DirectConnectionsLocks, AConnectionListsTheLocksItHoldsOnEitherRoad) {
  const struct {
    const char* name;
    Held held;
    int mode;    // as asked
    int listed;  // the mode the list gives
  } cases[] = {
      {"an area locked exclusively", Held::kArea, 1, 1},   {"an area locked shared", Held::kArea, 2, 2},
      {"a layer locked exclusively", Held::kLayer, 1, 1},  {"a layer locked shared", Held::kLayer, 2, 2},
      {"a table locked exclusively", Held::kTable, 2, 2},  {"a table locked shared", Held::kTable, 1, 1},
      {"an object locked exclusively", Held::kObject, 1, 1}, {"a version locked exclusively", Held::kVersion, 1, 1},
  };
  int made = 0;
  for (const bool direct : {true, false}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (direct ? ", direct" : ", through the listener"));
      const std::string suffix = std::to_string(++made);
      GV_CONNECTION* holder = connect(direct);
      ASSERT_NE(holder, nullptr);
      const std::string table = "LISTED_LOCKS_" + suffix;
      GV_COLUMN_DEF names[1] = {name_column()};
      ASSERT_EQ(GV_table_create(holder, table.c_str(), 1, names, nullptr), 0) << failure_texts(holder, nullptr);
      ASSERT_GT(create_layer(holder, table), 0);
      const std::string version = upper(user_role()) + ".LISTED_LOCKS_" + suffix;
      if (c.held == Held::kVersion) {
        ASSERT_GT(create_version(holder, "LISTED_LOCKS_" + suffix, 0), 0) << failure_texts(holder, nullptr);
      }
      GV_OBJECTLOCKINFO* object = nullptr;
      ASSERT_EQ(GV_objectlockinfo_create(&object), 0);
      EXPECT_EQ(GV_objectlockinfo_set_object_id(object, made), 0);
      EXPECT_EQ(GV_objectlockinfo_set_object_type(object, 5), 0);
      EXPECT_EQ(GV_objectlockinfo_set_application_id(object, 1001), 0);

      const GV_ENVELOPE area{0, 0, 20, 20};
      int locked = -1;
      switch (c.held) {
        case Held::kArea: locked = GV_layer_lock_area(holder, table.c_str(), "SHAPE", c.mode, &area); break;
        case Held::kLayer: locked = GV_layer_lock(holder, table.c_str(), "SHAPE", c.mode); break;
        case Held::kTable: locked = GV_table_lock(holder, table.c_str(), c.mode); break;
        case Held::kObject: locked = GV_objectlock_lock(holder, object, c.mode); break;
        case Held::kVersion: locked = GV_version_lock(holder, version.c_str(), c.mode); break;
        case Held::kState: break;
      }
      ASSERT_EQ(locked, 0) << failure_texts(holder, nullptr);

      // The list: its users' names and modes, as "name mode" joined; 0 or the call's status.
      const auto listed = [&](std::string* out) {
        out->clear();
        int32_t count = 0;
        int rc = 0;
        const auto add = [out](const char* user, int mode) {
          *out += (out->empty() ? "" : ", ") + std::string(user) + " " + std::to_string(mode);
        };
        if (c.held == Held::kArea || c.held == Held::kLayer) {
          GV_LAYER_LOCKS* locks = nullptr;
          rc = GV_layer_get_locks(holder, table.c_str(), "SHAPE", &count, &locks);
          for (int32_t i = 0; rc == 0 && i < count; ++i) add(locks[i].user_name, locks[i].lock_type);
          if (locks) GV_layer_free_locks(locks);
        } else if (c.held == Held::kTable) {
          GV_TABLE_LOCK* locks = nullptr;
          rc = GV_table_get_locks(holder, table.c_str(), &count, &locks);
          for (int32_t i = 0; rc == 0 && i < count; ++i) add(locks[i].user_name, locks[i].lock_type);
          if (locks) GV_table_free_locks(locks, count);
        } else if (c.held == Held::kVersion) {
          GV_VERSION_LOCK* locks = nullptr;
          rc = GV_version_get_locks(holder, version.c_str(), &count, &locks);
          for (int32_t i = 0; rc == 0 && i < count; ++i) add(locks[i].user_name, locks[i].lock_type);
          if (locks) GV_version_free_locks(locks, count);
        } else {
          GV_OBJECTLOCKINFO** locks = nullptr;
          rc = GV_objectlock_get_list(holder, object, &locks, &count);
          for (int32_t i = 0; rc == 0 && i < count; ++i) {
            char owner[64] = {0};
            int32_t mode = -1;
            GV_objectlockinfo_get_owner(locks[i], owner);
            GV_objectlockinfo_get_lock_mode(locks[i], &mode);
            add(owner, mode);
          }
          if (locks) GV_objectlock_free_list(count, locks);
        }
        return rc;
      };
      std::string list;
      EXPECT_EQ(listed(&list), 0) << failure_texts(holder, nullptr);
      EXPECT_EQ(list, user_role() + " " + std::to_string(c.listed));

      int freed = -1;
      switch (c.held) {
        case Held::kArea:
        case Held::kLayer: freed = GV_layer_free_lock(holder, table.c_str(), "SHAPE"); break;
        case Held::kTable: freed = GV_table_free_lock(holder, table.c_str()); break;
        case Held::kObject: freed = GV_objectlock_free_lock(holder, object); break;
        case Held::kVersion: freed = GV_version_free_lock(holder, version.c_str()); break;
        case Held::kState: break;
      }
      EXPECT_EQ(freed, 0) << failure_texts(holder, nullptr);
      EXPECT_EQ(listed(&list), 0) << failure_texts(holder, nullptr);
      EXPECT_EQ(list, "") << "freed";
      GV_objectlockinfo_free(object);
      disconnect_all();
    }
  }
}

// The database's automatic vacuum of a plain owner's emptied layer table, slowed so that it
// holds the table as long as the bound and longer: her weekly reload (rows loaded, every row
// deleted, the layer emptied through the client, on each road in turn) meets it, and her
// truncation waits in the queue for the vacuum to give way, as it does to a lock that waits,
// whoever asks: each answers 0 within the bound (LOCKWAIT 5 here). The vacuum visits the
// databases each second while the test runs. The tries that met it are counted; at least one did.
//
// How often the vacuum visits a database (autovacuum_naptime) is a setting of the whole cluster,
// which PostgreSQL offers for no database or table alone (the table's own parameters carry the
// rest): the fixture shortens it and sets it back however the test ends, at its tear-down (after
// a failed assertion or an exception too) and, should the test's process be killed (ctest's
// time-out), through a shell it leaves waiting on a pipe that only the process holds open.
class TruncationBesideTheVacuum : public TwoRoads {
 protected:
  TruncationBesideTheVacuum() { more_defs = "LOCKWAIT 5\n"; }
  ~TruncationBesideTheVacuum() override { set_the_naptime_back(); }
  void TearDown() override {
    set_the_naptime_back();
    TwoRoads::TearDown();
  }

  static constexpr const char* kReset = "ALTER SYSTEM RESET autovacuum_naptime";

  // The naptime of a second, and a shell that sets it back once nothing holds the pipe's other
  // end: in a session of its own (ctest's time-out ends the test's process and its children
  // alone), its output discarded, no other descriptor of the test's kept.
  void shorten_the_naptime() {
    int ends[2];
    ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
    std::string password;
    std::getline(std::ifstream(svrsys_test::env("GVB_SUPER_PASSWORD_FILE")), password);
    std::vector<std::string> variables = {"PATH=" + svrsys_test::env("PATH"), "PGHOST=" + svrsys_test::env("PGHOST"),
                                          "PGPORT=" + svrsys_test::env("PGPORT"),
                                          "PGUSER=" + svrsys_test::env("GVB_SUPER_USER"), "PGPASSWORD=" + password,
                                          "PGDATABASE=postgres"};
    std::vector<char*> environment;
    for (std::string& v : variables) environment.push_back(v.data());
    environment.push_back(nullptr);
    const std::string script = std::string("{ cat >/dev/null; psql -qX -c '") + kReset +
                               "' -c 'SELECT pg_catalog.pg_reload_conf()'; } <&3 3<&- &";
    const char* arguments[] = {"sh", "-c", script.c_str(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
    posix_spawn_file_actions_adddup2(&actions, ends[0], 3);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclosefrom_np(&actions, 4);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
    pid_t shell = 0;
    const int spawned = posix_spawn(&shell, "/bin/sh", &actions, &attributes, const_cast<char**>(arguments),
                                    environment.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    close(ends[0]);
    int status = 0;
    if (spawned == 0) waitpid(shell, &status, 0);  // it leaves the waiting part behind and ends
    if (spawned != 0) {
      close(ends[1]);
      FAIL() << "the shell that sets the naptime back: " << std::strerror(spawned);
    }
    held_end = ends[1];
    svrsys_test::pg_super(database, "ALTER SYSTEM SET autovacuum_naptime = 1");
    svrsys_test::pg_super(database, "SELECT pg_catalog.pg_reload_conf()");
  }

  void set_the_naptime_back() {
    if (held_end < 0) return;
    svrsys_test::pg_super(database, kReset);
    svrsys_test::pg_super(database, "SELECT pg_catalog.pg_reload_conf()");
    close(held_end);  // the shell sets it back too, and ends
    held_end = -1;
  }

  int held_end = -1;
};

TEST_F(TruncationBesideTheVacuum, APlainOwnersTruncationBesideTheVacuumOfHerEmptiedTableWaitsForItToGiveWay) {
  GV_CONNECTION* roads[] = {connect(true), connect(false)};
  ASSERT_NE(roads[0], nullptr);
  ASSERT_NE(roads[1], nullptr);
  GV_COLUMN_DEF names[1] = {name_column()};
  ASSERT_EQ(GV_table_create(roads[0], "RELOAD", 1, names, nullptr), 0) << failure_texts(roads[0], nullptr);
  ASSERT_GT(create_layer(roads[0], "RELOAD"), 0);
  const std::string table = user_role() + ".reload";
  USER_SQL("ALTER TABLE " + table + " SET (autovacuum_vacuum_threshold = 0, autovacuum_vacuum_scale_factor = 0, "
           "autovacuum_vacuum_cost_delay = 100, autovacuum_vacuum_cost_limit = 1, autovacuum_analyze_threshold = "
           "2000000000)");
  shorten_the_naptime();
  ASSERT_FALSE(HasFatalFailure());
  const std::string vacuum_holds =
      "SELECT count(*) FROM pg_catalog.pg_locks l JOIN pg_catalog.pg_stat_activity a ON a.pid = l.pid WHERE "
      "a.backend_type = 'autovacuum worker' AND l.granted AND l.relation = '" + table + "'::regclass";
  constexpr int kTries = 6;
  int met = 0;
  for (int round = 0; round < kTries; ++round) {
    GV_CONNECTION* c = roads[round % 2];
    SCOPED_TRACE("try " + std::to_string(round) + (c == roads[0] ? ", direct" : ", through the listener"));
    ASSERT_EQ(USER_SQL("INSERT INTO " + table + " (name) SELECT 'row' FROM generate_series(1, 5000)"), "");
    ASSERT_EQ(USER_SQL("DELETE FROM " + table), "");
    const bool meets = listener_test::eventually(
        [&] { return svrsys_test::pg_super(database, vacuum_holds) != "0"; }, 30);
    met += meets ? 1 : 0;
    const auto began = std::chrono::steady_clock::now();
    const int rc = GV_layer_truncate(c, "RELOAD", "SHAPE");
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
    const std::string text = rc != 0 ? failure_texts(c, nullptr) : "";
    std::printf("try %d: the vacuum %s, truncation %d after %lld ms %s\n", round, meets ? "held the table" : "not seen",
                rc, static_cast<long long>(took.count()), text.c_str());
    EXPECT_EQ(rc, 0) << text;
    EXPECT_EQ(text.find("user ?"), std::string::npos) << text;
  }
  set_the_naptime_back();
  std::printf("%d of %d tries met the automatic vacuum\n", met, kTries);
  EXPECT_GT(met, 0) << "no try met the automatic vacuum";
}

}  // namespace
