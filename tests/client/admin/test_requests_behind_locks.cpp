// Every request that meets a lock another connection holds on its table waits at most the
// instance's bound (LOCKWAIT): windows, inserts, buffered flushes, updates, deletes, alterations,
// truncations and deletions, on both roads at once, behind a layer's grid alteration left open in
// a user transaction and behind a session holding the table in SQL. Each answers the lock status
// with a text that names the table while the lock is still held, nothing of it is done, a user
// transaction it ran in stays open with what it held, and once the holder ends the same request
// goes through.
#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <functional>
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

constexpr int kLockConflict = -49, kTableLocked = -248;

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

// A request of a client on its own connection: its answer on a layer's table (qualified), and the
// texts of a failure.
struct Request {
  const char* name;
  int behind_alteration;  // its answer while another connection's alteration holds the table
  int behind_sql;         // and while a session holds it in SQL
  bool own_table;         // it locks the layer, an area of it or the table: a table of its own
  bool destructive;       // run again after the holder only once, at the end
  std::function<int(GV_CONNECTION*, const std::string& table, std::string* text)> run;
};

int connection_answer(GV_CONNECTION* c, int rc, std::string* text) {
  if (rc != 0) *text = failure_texts(c, nullptr);
  return rc;
}

const std::vector<Request>& requests() {
  static const std::vector<Request> all = {
      {"window", kLockConflict, kLockConflict, false, false,
       [](GV_CONNECTION* c, const std::string& t, std::string* text) {
         Window window;
         const GV_ENVELOPE everywhere = {-99, -99, 100000, 100000};
         int rc = window.set_up(c, t, everywhere);
         const long rows = rc == 0 ? window.run() : rc;
         if (rows < 0) *text = failure_texts(c, window.stream());
         return rows < 0 ? static_cast<int>(rows) : 0;
       }},
      {"one point", kLockConflict, kLockConflict, true, false,
       [](GV_CONNECTION* c, const std::string& t, std::string* text) {
         return on_stream(c, text, [&](GV_STREAM* s) { return write_points(s, t, "written", 1, false); });
       }},
      {"buffered flush", kLockConflict, kLockConflict, true, false,
       [](GV_CONNECTION* c, const std::string& t, std::string* text) {
         return on_stream(c, text, [&](GV_STREAM* s) { return write_points(s, t, "written", 10, true); });
       }},
      {"update", kLockConflict, kLockConflict, true, false,
       [](GV_CONNECTION* c, const std::string& t, std::string* text) {
         return on_stream(c, text, [&](GV_STREAM* s) {
           const char* columns[] = {"NAME"};
           int rc = GV_stream_update_table(s, t.c_str(), 1, columns, "NAME = 'seed'");
           if (rc == 0) rc = GV_stream_set_string(s, 1, "seed");
           if (rc == 0) rc = GV_stream_execute(s);
           return rc;
         });
       }},
      {"delete", kLockConflict, kLockConflict, true, false,
       [](GV_CONNECTION* c, const std::string& t, std::string* text) {
         return on_stream(c, text,
                          [&](GV_STREAM* s) { return GV_stream_delete_from_table(s, t.c_str(), "NAME = 'doomed'"); });
       }},
      // A description is no part of the table: only the alteration's hold on the layer's
      // catalogue row stops it.
      {"description", kLockConflict, 0, true, false,
       [](GV_CONNECTION* c, const std::string& t, std::string* text) {
         const int rc = alter(c, t, [](GV_LAYERINFO* info) { return GV_layerinfo_set_description(info, "described"); });
         return connection_answer(c, rc, text);
       }},
      {"grid", kLockConflict, kLockConflict, true, false,
       [](GV_CONNECTION* c, const std::string& t, std::string* text) {
         return connection_answer(c, regrid_layer(c, t), text);
       }},
      {"layer truncation", kLockConflict, kLockConflict, true, true,
       [](GV_CONNECTION* c, const std::string& t, std::string* text) {
         return connection_answer(c, GV_layer_truncate(c, t.c_str(), "SHAPE"), text);
       }},
      {"table truncation", kTableLocked, kTableLocked, true, true,
       [](GV_CONNECTION* c, const std::string& t, std::string* text) {
         return connection_answer(c, GV_table_truncate(c, t.c_str()), text);
       }},
      {"layer deletion", kLockConflict, kLockConflict, true, true,
       [](GV_CONNECTION* c, const std::string& t, std::string* text) {
         return connection_answer(c, GV_layer_delete(c, t.c_str(), "SHAPE"), text);
       }},
      {"table deletion", kTableLocked, kTableLocked, true, true,
       [](GV_CONNECTION* c, const std::string& t, std::string* text) {
         return connection_answer(c, GV_table_delete(c, t.c_str()), text);
       }},
  };
  return all;
}

class RequestsBehindLocks : public TwoRoads {
 protected:
  RequestsBehindLocks() { more_defs = "CONNECTIONS 40\nLOCKWAIT 1\n"; }

  // A point table with its layer (of the plain user), rows "seed" and "doomed" in it: its name
  // qualified by its owner.
  std::string layer_table(GV_CONNECTION* c, const std::string& name) {
    GV_COLUMN_DEF names[1] = {name_column()};
    EXPECT_EQ(GV_table_create(c, name.c_str(), 1, names, nullptr), 0);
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
// table would meet in the shared lock table first). Each answers its lock status while the holder
// still holds the table (the holder lets go once all have answered, at 60 s at most), with a text
// naming the table; nothing of it is done. A user transaction whose write is refused keeps its
// earlier row and goes on. Once the holder has ended, each request goes through.
TEST_F(RequestsBehindLocks, EveryRequestBehindAnotherConnectionsLockAnswersTheLockStatusWithinTheBoundOnBothRoads) {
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
        held.push_back(w.table = layer_table(holder_road, upper(name)));
      }
      waiters.push_back(w);
    }
  auto layer_state = [&](const std::string& table) {
    const std::string name = table.substr(table.find('.') + 1);
    return sql("SELECT CAST(gsize1 AS INTEGER) || ' ' || coalesce(description, '') FROM gvb.layers WHERE table_name = '" +
               name + "'");
  };
  int kept = 0;

  for (const bool in_sql : {false, true}) {
    SCOPED_TRACE(in_sql ? "locked in SQL" : "grid altered in a user transaction");
    for (Waiter& w : waiters) w.layer_before = layer_state(w.table);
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
    std::string text;
    ASSERT_EQ(GV_connection_start_transaction(in_transaction), 0);
    ASSERT_EQ(on_stream(in_transaction, &text, [&](GV_STREAM* s) { return write_points(s, aside, "kept", 1, false); }), 0)
        << text;
    ++kept;

    std::vector<int> answers(waiters.size(), 0);
    std::vector<std::string> texts(waiters.size());
    std::atomic<int> answered{0};
    std::vector<std::thread> threads;
    for (size_t i = 0; i < waiters.size(); ++i)
      threads.emplace_back([&, i] {
        answers[i] = waiters[i].request->run(waiters[i].c, waiters[i].table, &texts[i]);
        ++answered;
      });
    int in_unit = 0;
    std::string in_unit_text;
    threads.emplace_back([&] {
      in_unit = on_stream(in_transaction, &in_unit_text,
                          [&](GV_STREAM* s) { return write_points(s, shared, "refused", 1, false); });
      ++answered;
    });
    const int expected_answers = static_cast<int>(threads.size());
    const bool all_answered = listener_test::eventually([&] { return answered.load() == expected_answers; }, 60);
    if (in_sql) EXPECT_EQ(sql_holder.run("ROLLBACK"), "");
    else EXPECT_EQ(GV_connection_rollback_transaction(holder_road), 0);
    for (std::thread& t : threads) t.join();
    EXPECT_TRUE(all_answered) << "a request waited for the holder";

    for (size_t i = 0; i < waiters.size(); ++i) {
      const Waiter& w = waiters[i];
      SCOPED_TRACE(std::string(w.request->name) + (w.direct ? ", direct" : ", listener"));
      const int expected = in_sql ? w.request->behind_sql : w.request->behind_alteration;
      EXPECT_EQ(answers[i], expected) << texts[i];
      if (expected == 0) continue;
      EXPECT_NE(upper(texts[i]).find(upper(w.table)), std::string::npos) << texts[i];
      EXPECT_NE(texts[i].find("within 1 seconds"), std::string::npos) << "the instance's bound: " << texts[i];
      // Nothing of it was done.
      EXPECT_EQ(USER_SQL("SELECT string_agg(name, ',' ORDER BY name) FROM " + w.table), "doomed,seed");
      EXPECT_EQ(layer_state(w.table), w.layer_before);
    }
    EXPECT_EQ(in_unit, kLockConflict) << in_unit_text;
    EXPECT_NE(upper(in_unit_text).find(upper(shared)), std::string::npos) << in_unit_text;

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

}  // namespace
