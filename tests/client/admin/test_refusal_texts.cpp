// Every refusal carries its own text to the client, on both roads: a trim of states refused for a
// right the user lacks on another owner's versioned table names the user, the right and the
// table, as the deletion of such a state does; a row written while a truncation made in SQL holds
// its table, alone or in a user transaction, waits for it and answers what became of it: stored
// and 0 (the truncation leaves the ids the connection drew good), never a refusal without its
// text; a state's deletion or creation behind a lock of the catalogue's states table names the
// table and its holder. His work on her states, layer, versions and table, his trims and his rows, when refused,
// say who may not do what and why; a refusal after another, by the server or by the client
// itself, carries its own text, not the earlier one's.
#include <algorithm>
#include <atomic>
#include <cctype>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "client/admin/two_roads_fixture.h"

namespace {

using two_roads::PointShape;
using two_roads::Session;
using two_roads::TwoRoads;
using two_roads::alter;
using two_roads::connection_text;
using two_roads::stream_text;

constexpr int32_t kSelect = 2, kUpdate = 4, kInsert = 8;

#define USER_SQL(text) svrsys_test::pg_as(user_role(), user_password(), database, (text))

// Sessions of this test's database that wait for a table's lock.
constexpr const char* kTableWaits =
    "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND wait_event_type = 'Lock' AND "
    "wait_event = 'relation'";

// The refusals of the test.
enum class Refused { kTrim, kStateDelete, kRowAlone, kRowInAUnit };

// What a refusal answered: its status, and the code and text of the record the client reads.
struct Answer {
  int status = 0;
  int code = 0;
  std::string text;
  void of(GV_CONNECTION* c) { read(GV_connection_get_ext_error(c, &record)); }
  void of(GV_STREAM* s) { read(GV_stream_get_ext_error(s, &record)); }

 private:
  GV_ERROR record{};
  void read(int fetched) {
    code = fetched == 0 ? record.error_code : fetched;
    text = std::string(record.error_text) + " | " + record.dbms_text;
  }
};

class RefusalTexts : public TwoRoads {
 protected:
  std::string him;

  void SetUp() override {
    TwoRoads::SetUp();
    if (HasFatalFailure()) return;
    him = add_other_role("texts_");
  }

  GV_CONNECTION* his_connection(bool direct) { return connect_as(direct, him, "pw-" + him); }
  std::string hers(const std::string& table) const { return svrsys_test::upper(user_role()) + "." + table; }

  // Her versioned table (its row ids kept by the system), granted to him for the rights given.
  void versioned_table(GV_CONNECTION* owner, const std::string& table, int32_t rights) {
    ASSERT_GT(create_table(owner, table), 0);
    GV_REGINFO* info = nullptr;
    ASSERT_EQ(GV_reginfo_create(&info), 0);
    ASSERT_EQ(GV_registration_get_info(owner, table.c_str(), info), 0);
    ASSERT_EQ(GV_reginfo_set_rowid_column(info, "OBJECTID", 1), 0);
    ASSERT_EQ(GV_reginfo_set_multiversion(info, 1), 0);
    const int altered = GV_registration_alter(owner, info);
    GV_reginfo_free(info);
    ASSERT_EQ(altered, 0) << connection_text(owner);
    ASSERT_EQ(GV_table_grant_access(owner, table.c_str(), rights, 0, him.c_str()), 0) << connection_text(owner);
  }

  // A state of the connection's user under the parent (closed first when it is not 0): its id.
  static int32_t child_state(GV_CONNECTION* c, int32_t parent) {
    if (parent != 0 && GV_state_close(c, parent) != 0) return -1;
    GV_STATEINFO* fresh = nullptr;
    GV_STATEINFO* made = nullptr;
    int rc = GV_stateinfo_create(&fresh);
    if (rc == 0) rc = GV_stateinfo_create(&made);
    if (rc == 0) rc = GV_state_create(c, fresh, parent, made);
    int32_t id = -1;
    if (rc == 0) rc = GV_stateinfo_get_id(made, &id);
    if (fresh) GV_stateinfo_free(fresh);
    if (made) GV_stateinfo_free(made);
    return rc != 0 ? rc : id;
  }

  // A row of the table written through a stream in the state: the first refused step's status
  // and the text of the record it left (the stream's, or the connection's for the free).
  static Answer written_in_state(GV_CONNECTION* c, const std::string& table, int32_t state) {
    GV_STREAM* s = nullptr;
    const char* columns[] = {"ID"};
    Answer a;
    a.status = GV_stream_create(c, &s);
    if (a.status == 0) a.status = GV_stream_set_state(s, state, 0, 0);
    if (a.status == 0) a.status = GV_stream_insert_table(s, table.c_str(), 1, columns);
    const int32_t id = 7;
    if (a.status == 0) a.status = GV_stream_set_integer(s, 1, &id);
    if (a.status == 0) a.status = GV_stream_execute(s);
    if (a.status != 0 && s) a.of(s);
    else if (a.status != 0) a.of(c);
    if (s) {
      const int freed = GV_stream_free(s);
      if (a.status == 0 && freed != 0) a.of(c);
      if (a.status == 0) a.status = freed;
    }
    return a;
  }
  // The same row's write: 0, or the failing status.
  static int write_in_state(GV_CONNECTION* c, const std::string& table, int32_t state) {
    return written_in_state(c, table, state).status;
  }

  // The case's refused request on the road, its objects made for it as the case needs them.
  Answer refuse(Refused refused, bool direct, const std::string& table) {
    switch (refused) {
      case Refused::kTrim:
      case Refused::kStateDelete: {
        GV_CONNECTION* owner = connect(direct);
        versioned_table(owner, table, kSelect | kInsert | kUpdate);
        GV_CONNECTION* his = his_connection(direct);
        const int32_t upper = child_state(his, 0);
        EXPECT_GT(upper, 0);
        EXPECT_EQ(write_in_state(his, hers(table), upper), 0) << connection_text(his);
        Answer a;
        if (refused == Refused::kTrim) {
          const int32_t lower = child_state(his, upper);
          EXPECT_GT(lower, 0);
          a.status = GV_state_trim_tree(his, upper, lower);
        } else {
          a.status = GV_state_delete(his, upper);
        }
        a.of(his);
        return a;
      }
      case Refused::kRowAlone: return behind_truncation(direct, table, false);
      case Refused::kRowInAUnit: return behind_truncation(direct, table, true);
    }
    return Answer{};
  }

  // Her layer's table granted to him, a point of his written into it (his first ids drawn), then
  // his write behind her truncation made in SQL.
  Answer behind_truncation(bool direct, const std::string& table, bool transaction) {
    GV_CONNECTION* owner = connect(direct);
    GV_COLUMN_DEF names[1] = {name_column()};
    EXPECT_EQ(GV_table_create(owner, table.c_str(), 1, names, nullptr), 0) << connection_text(owner);
    EXPECT_GT(create_layer(owner, table), 0);
    EXPECT_EQ(GV_layer_grant_access(owner, table.c_str(), "SHAPE", kSelect | kInsert, 0, him.c_str()), 0)
        << connection_text(owner);
    GV_CONNECTION* his = his_connection(direct);
    EXPECT_EQ(write_point(his, hers(table)), 0) << connection_text(his);
    return write_behind_truncation(his, user_role() + "." + table, hers(table), transaction);
  }

  // A point written through a stream of its own (in a user transaction then committed, or alone),
  // started while a truncation of the table made in SQL holds it, the truncation committed once
  // the write waits for it: the answer of the first step that refused, with its text.
  Answer write_behind_truncation(GV_CONNECTION* c, const std::string& owner_table, const std::string& table,
                                 bool transaction) {
    Session truncation(database, user_role(), user_password());
    EXPECT_EQ(truncation.run("BEGIN"), "");
    EXPECT_EQ(truncation.run("TRUNCATE " + owner_table), "");
    Answer answer;
    std::atomic<bool> answered{false};
    std::thread writing([&] {
      const PointShape point;
      GV_STREAM* s = nullptr;
      const char* columns[] = {"NAME", "SHAPE"};
      int rc = transaction ? GV_connection_start_transaction(c) : 0;
      if (rc == 0) rc = GV_stream_create(c, &s);
      if (rc == 0) rc = GV_stream_insert_table(s, table.c_str(), 2, columns);
      if (rc == 0) rc = GV_stream_set_string(s, 1, "behind");
      if (rc == 0) rc = GV_stream_set_shape(s, 2, point.shape);
      if (rc == 0) rc = GV_stream_execute(s);
      if (rc != 0 && s) answer.of(s);
      if (s) {
        const int freed = GV_stream_free(s);
        if (rc == 0 && freed != 0) answer.of(c);
        if (rc == 0) rc = freed;
      }
      if (transaction) {
        const int ended = rc == 0 ? GV_connection_commit_transaction(c) : GV_connection_rollback_transaction(c);
        if (rc == 0 && ended != 0) answer.of(c);
        if (rc == 0) rc = ended;
      }
      answer.status = rc;
      answered = true;
    });
    EXPECT_TRUE(listener_test::eventually(
        [&] { return answered.load() || svrsys_test::pg_super(database, kTableWaits) != "0"; }));
    EXPECT_FALSE(answered.load()) << "the write did not wait for the truncation";
    EXPECT_EQ(truncation.run("COMMIT"), "");
    writing.join();
    return answer;
  }
};

struct TextCase {
  const char* name;
  Refused refused;
  const char* table;  // its name, the case's round after it
  int status;
  const char* text;   // a refusal's text: what it says, the user's name before it and the table after it
};

// Each case of the table on each road, its objects made for it: a refusal's status and the text
// the client reads, which names the user, says what was refused and names the table; a write
// answered 0 is stored.
TEST_F(RefusalTexts, EachRefusalAnswersItsStatusWithItsText) {
  const TextCase cases[] = {
      {"a trim refused for want of the DELETE right on her versioned table", Refused::kTrim, "TRIMMED_", -25,
       " lacks the DELETE right to trim on table "},
      {"a state's deletion refused for want of the DELETE right on her versioned table", Refused::kStateDelete,
       "DELETED_", -25, " lacks the DELETE right to delete state "},
      {"a single row written while a truncation made in SQL holds her layer's table", Refused::kRowAlone, "ALONE_", 0,
       ""},
      {"a user transaction's row written while a truncation made in SQL holds her layer's table",
       Refused::kRowInAUnit, "UNIT_", 0, ""},
  };
  int round = 0;
  for (const TextCase& c : cases) {
    for (const bool direct : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (direct ? ", directly" : ", through the listener"));
      const std::string table = c.table + std::to_string(round++);
      const Answer a = refuse(c.refused, direct, table);
      EXPECT_EQ(a.status, c.status) << a.text;
      EXPECT_EQ(a.code, c.status) << "the record's code is the status the call answered: " << a.text;
      if (c.status != 0) {
        const std::string said = svrsys_test::upper(him) + c.text;
        const size_t at = a.text.find(said);
        EXPECT_NE(at, std::string::npos) << a.text;
        if (at != std::string::npos) {
          EXPECT_NE(a.text.find(hers(table), at), std::string::npos) << a.text;
        }
      } else {
        EXPECT_EQ(USER_SQL("SELECT count(*) FROM " + user_role() + "." + table + " WHERE name = 'behind'"), "1")
            << "answered 0: the row is stored, once";
      }
      disconnect_all();
    }
  }
}

// His state's deletion and a state's creation under his closed state, while the administrator's
// SQL session holds the catalogue's states table with LOCK TABLE in an open transaction: each
// waits the instance's bound (1 s here) and answers the state's lock status, -191, before the
// holder lets go, with a text that names the table and its holder; nothing of it is done.
class StateRefusalTexts : public RefusalTexts {
 protected:
  StateRefusalTexts() { more_defs = "LOCKWAIT 1\n"; }
};

TEST_F(StateRefusalTexts, AStateRequestBehindALockOfTheStatesTableNamesTheTableAndItsHolder) {
  const struct {
    const char* name;
    bool deletion;
  } cases[] = {{"his state's deletion", true}, {"a state made under his closed state", false}};
  for (const bool direct : {true, false}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (direct ? ", directly" : ", through the listener"));
      GV_CONNECTION* his = his_connection(direct);
      ASSERT_NE(his, nullptr);
      const int32_t state = child_state(his, 0);
      ASSERT_GT(state, 0) << connection_text(his);
      ASSERT_EQ(GV_state_close(his, state), 0) << connection_text(his);
      const std::string states = "SELECT count(*) FROM gvb.states";
      const std::string before = sql(states);
      Session holder(database, svrsys_test::env("GVB_ADMIN_USER"), password());
      ASSERT_EQ(holder.run("BEGIN"), "");
      ASSERT_EQ(holder.run("LOCK TABLE gvb.states"), "");
      Answer a;
      std::atomic<bool> answered{false};
      std::thread asking([&] {
        if (c.deletion) {
          a.status = GV_state_delete(his, state);
        } else {
          GV_STATEINFO* fresh = nullptr;
          GV_STATEINFO* made = nullptr;
          a.status = GV_stateinfo_create(&fresh);
          if (a.status == 0) a.status = GV_stateinfo_create(&made);
          if (a.status == 0) a.status = GV_state_create(his, fresh, state, made);
          if (fresh) GV_stateinfo_free(fresh);
          if (made) GV_stateinfo_free(made);
        }
        a.of(his);
        answered = true;
      });
      const bool in_time = listener_test::eventually([&] { return answered.load(); });
      EXPECT_EQ(holder.run("ROLLBACK"), "");
      asking.join();
      EXPECT_TRUE(in_time) << "answered only after the holder let go";
      EXPECT_EQ(a.status, -191) << a.text;
      EXPECT_EQ(a.code, -191) << "the record's code is the status the call answered";
      // His session may not read the administrator's statement: the holder is named by its user.
      const std::string holder_named = "user " + svrsys_test::env("GVB_ADMIN_USER") + "'s SQL session holds it";
      for (const std::string& said : {std::string("The table GVB.STATES is in use"), holder_named,
                                      std::string("within the 1 second ")})
        EXPECT_NE(a.text.find(said), std::string::npos) << said << ": " << a.text;
      EXPECT_EQ(a.text.find("A table the request"), std::string::npos) << a.text;
      EXPECT_EQ(sql(states), before) << "nothing of it done";
      disconnect_all();
    }
  }
}

// The refusals the tables below ask for, each asked by him on its road: his work on her states,
// layer, versions and table, his trims and writes that the tree or her rights refuse, requests
// that follow another refused one (refused by the server or by the client itself), and a stream's
// end whose give-back of unused row ids follows its refusal.
enum class Asked {
  kCloseHers,
  kOpenHers,
  kStateUnderHerOpenState,
  kOpenWithAChild,
  kDeleteUsedState,
  kDeleteStateWithAChild,
  kMergeIntoAnOpenState,
  kDeleteRangeAcrossBranches,
  kWriteInHerState,
  kWriteInAClosedState,
  kAlterDescription,
  kAlterGrids,
  kDeleteHerLayer,
  kDeleteHerVersion,
  kRenameHerVersion,
  kDeleteHerTable,
  kAlterHerLockedLayer,
  kDeleteHerLockedLayer,
  kGrantOnHerLockedTable,
  kInsertWithoutTheRight,
  kWriteWithInsertAlone,
  kTrimWithoutDelete,
  kTrimUsedByVersion,
  kTrimAcrossBranches,
  kTrimOverAMissingState,
  kTrimOfALockedState,
  kCloseAfterRefusedTrim,
  kOpenAfterRefusedTrim,
  kVersionAfterRefusedTrim,
  kBadStateAfterRefusedTrim,
  kSetterAfterRefusedWrite,
  kFreeAfterRefusedExtent,
};

struct AskedCase {
  const char* name;
  Asked asked;
  int status;
  // What the text the client reads must hold, its parts (split at "|") in their order, and (when
  // not null) what it must not: {him} and {her} stand for the users' names, {table} for her table
  // (or version) the case uses, {state} for the state the case names.
  const char* text;
  const char* not_text;
  // Only through the listener: a direct connection keeps its locks in memory of its own, where
  // no other connection's lock is met.
  bool listener_only = false;
};

// Whether the text holds the parts of the fragment (split at "|") in their order, each with its
// stand-ins replaced.
bool holds(const std::string& text, const std::string& fragment, const std::map<std::string, std::string>& names) {
  size_t from = 0;
  for (size_t start = 0; start <= fragment.size();) {
    const size_t end = std::min(fragment.find('|', start), fragment.size());
    std::string part = fragment.substr(start, end - start);
    for (const auto& [stand_in, name] : names)
      for (size_t at; (at = part.find(stand_in)) != std::string::npos;) part.replace(at, stand_in.size(), name);
    const size_t found = text.find(part, from);
    if (found == std::string::npos) return false;
    from = found + part.size();
    start = end + 1;
  }
  return true;
}

class RefusalsOfStatesAndLayers : public RefusalTexts {
 protected:
  // What a road's cases share, made once a road: her states (one open, one closed, with her
  // version on it), her layer granted SELECT to him, her versioned tables (one granted all but
  // DELETE, one INSERT alone) and her layer whose row ids the system keeps.
  struct Hers {
    GV_CONNECTION* connection = nullptr;
    int32_t open_state = -1, closed_state = -1;
    std::string layer, versioned, insert_only, numbered, version;
  };
  Hers hers_on(bool direct) {
    Hers h;
    const std::string road = direct ? "D" : "L";
    h.connection = connect(direct);
    h.open_state = child_state(h.connection, 0);
    h.closed_state = child_state(h.connection, 0);
    EXPECT_EQ(GV_state_close(h.connection, h.closed_state), 0) << connection_text(h.connection);
    h.version = "HER_VERSION_" + road;
    EXPECT_GT(create_version(h.connection, h.version, h.closed_state), 0) << connection_text(h.connection);
    h.layer = "HER_LAYER_" + road;
    GV_COLUMN_DEF names[1] = {name_column()};
    EXPECT_EQ(GV_table_create(h.connection, h.layer.c_str(), 1, names, nullptr), 0) << connection_text(h.connection);
    EXPECT_GT(create_layer(h.connection, h.layer), 0);
    EXPECT_EQ(GV_layer_grant_access(h.connection, h.layer.c_str(), "SHAPE", kSelect, 0, him.c_str()), 0)
        << connection_text(h.connection);
    h.versioned = "HER_VERSIONED_" + road;
    versioned_table(h.connection, h.versioned, kSelect | kInsert | kUpdate);
    h.insert_only = "HER_INSERTS_" + road;
    versioned_table(h.connection, h.insert_only, kInsert);
    h.numbered = "HER_NUMBERED_" + road;
    const auto numbered = numbered_columns();
    EXPECT_EQ(GV_table_create(h.connection, h.numbered.c_str(), 2, numbered.data(), nullptr), 0)
        << connection_text(h.connection);
    EXPECT_GT(create_layer(h.connection, h.numbered), 0);
    USER_SQL("GRANT USAGE ON SCHEMA " + user_role() + " TO " + him);
    return h;
  }

  // His trim of his two states, refused for the DELETE right on her versioned table that he wrote
  // into in the upper one: the trim's status.
  int refused_trim(GV_CONNECTION* his, const Hers& h) {
    const int32_t upper = child_state(his, 0);
    EXPECT_EQ(write_in_state(his, hers(h.versioned), upper), 0) << connection_text(his);
    const int32_t lower = child_state(his, upper);
    return GV_state_trim_tree(his, upper, lower);
  }

  // The case asked on a fresh connection of his: its answer, and the state its text names.
  Answer ask(Asked asked, bool direct, const Hers& h, int32_t* state, std::string* table) {
    GV_CONNECTION* his = his_connection(direct);
    Answer a;
    *state = -1;
    switch (asked) {
      case Asked::kCloseHers:
      case Asked::kCloseAfterRefusedTrim:
        if (asked == Asked::kCloseAfterRefusedTrim) {
          EXPECT_EQ(refused_trim(his, h), -25);
        }
        *state = h.open_state;
        a.status = GV_state_close(his, h.open_state);
        break;
      case Asked::kOpenHers:
      case Asked::kOpenAfterRefusedTrim:
        if (asked == Asked::kOpenAfterRefusedTrim) {
          EXPECT_EQ(refused_trim(his, h), -25);
        }
        *state = h.closed_state;
        a.status = GV_state_open(his, h.closed_state);
        break;
      case Asked::kStateUnderHerOpenState: {
        *state = h.open_state;
        GV_STATEINFO* fresh = nullptr;
        EXPECT_EQ(GV_stateinfo_create(&fresh), 0);
        a.status = GV_state_create(his, fresh, h.open_state, fresh);
        GV_stateinfo_free(fresh);
        break;
      }
      case Asked::kOpenWithAChild: {
        *state = child_state(his, 0);
        EXPECT_GT(child_state(his, *state), 0);  // closes it
        a.status = GV_state_open(his, *state);
        break;
      }
      case Asked::kDeleteUsedState: {
        *state = child_state(his, 0);
        EXPECT_GT(create_version(his, "KEPT_" + std::to_string(*state), *state), 0) << connection_text(his);
        a.status = GV_state_delete(his, *state);
        break;
      }
      case Asked::kDeleteStateWithAChild: {
        *state = child_state(his, 0);
        EXPECT_GT(child_state(his, *state), 0);  // closes it
        a.status = GV_state_delete(his, *state);
        break;
      }
      case Asked::kMergeIntoAnOpenState: {
        *state = child_state(his, 0);
        const int32_t merged = child_state(his, 0);
        GV_STATEINFO* made = nullptr;
        EXPECT_EQ(GV_stateinfo_create(&made), 0);
        a.status = GV_state_merge(his, *state, merged, made);
        GV_stateinfo_free(made);
        break;
      }
      case Asked::kDeleteRangeAcrossBranches: {
        *state = child_state(his, 0);
        const int32_t other = child_state(his, 0);
        a.status = GV_state_delete_range(his, *state, other);
        break;
      }
      case Asked::kWriteInHerState:
      case Asked::kWriteInAClosedState: {
        *table = hers(h.versioned);
        if (asked == Asked::kWriteInHerState) {
          *state = h.open_state;
        } else {
          *state = child_state(his, 0);
          EXPECT_EQ(GV_state_close(his, *state), 0) << connection_text(his);
        }
        a = written_in_state(his, *table, *state);
        drop(his);
        return a;
      }
      case Asked::kVersionAfterRefusedTrim: {
        EXPECT_EQ(refused_trim(his, h), -25);
        GV_VERSIONINFO* found = nullptr;
        EXPECT_EQ(GV_versioninfo_create(&found), 0);
        a.status = GV_version_get_info(his, "NO_SUCH_VERSION", found);
        GV_versioninfo_free(found);
        break;
      }
      case Asked::kBadStateAfterRefusedTrim:
        EXPECT_EQ(refused_trim(his, h), -25);
        a.status = GV_state_open(his, 0);  // refused by the client itself
        break;
      case Asked::kSetterAfterRefusedWrite: {
        // His stream's set-up refused by the server, then a value the client itself refuses.
        GV_STREAM* s = nullptr;
        const char* columns[] = {"ID"};
        EXPECT_EQ(GV_stream_create(his, &s), 0);
        EXPECT_EQ(GV_stream_set_state(s, child_state(his, 0), 0, 0), 0) << stream_text(s);
        EXPECT_EQ(GV_stream_insert_table(s, hers(h.insert_only).c_str(), 1, columns), -25);
        const int32_t id = 7;
        a.status = GV_stream_set_integer(s, 1, &id);
        a.of(s);
        GV_stream_free(s);
        drop(his);
        return a;
      }
      case Asked::kAlterDescription:
      case Asked::kAlterGrids:
        *table = hers(h.layer);
        a.status = alter(his, hers(h.layer), [&](GV_LAYERINFO* info) {
          return asked == Asked::kAlterGrids ? GV_layerinfo_set_grid_sizes(info, 4, 0, 0)
                                             : GV_layerinfo_set_description(info, "his");
        });
        break;
      case Asked::kDeleteHerLayer:
        *table = hers(h.layer);
        a.status = GV_layer_delete(his, table->c_str(), "SHAPE");
        break;
      case Asked::kDeleteHerVersion:
        *table = hers(h.version);  // the version's qualified name
        a.status = GV_version_delete(his, table->c_str());
        break;
      case Asked::kRenameHerVersion:
        *table = hers(h.version);
        a.status = GV_version_rename(his, table->c_str(), "HIS_NAME");
        break;
      case Asked::kDeleteHerTable:
        *table = hers(h.layer);
        a.status = GV_table_delete(his, table->c_str());
        break;
      case Asked::kAlterHerLockedLayer:
      case Asked::kDeleteHerLockedLayer:
      case Asked::kGrantOnHerLockedTable: {
        // Her lock, taken through the listener.
        *table = hers(h.layer);
        GV_CONNECTION* holder = connect(false);
        if (asked != Asked::kGrantOnHerLockedTable) {
          EXPECT_EQ(GV_layer_lock(holder, h.layer.c_str(), "SHAPE", 1), 0) << connection_text(holder);
          a.status = asked == Asked::kAlterHerLockedLayer
                         ? alter(his, *table, [](GV_LAYERINFO* info) { return GV_layerinfo_set_description(info, "his"); })
                         : GV_layer_delete(his, table->c_str(), "SHAPE");
        } else {
          EXPECT_EQ(GV_table_lock(holder, h.layer.c_str(), 2), 0) << connection_text(holder);
          a.status = GV_table_grant_access(his, table->c_str(), kSelect, 0, him.c_str());
        }
        drop(holder);
        break;
      }
      case Asked::kInsertWithoutTheRight: {
        *table = hers(h.layer);  // granted SELECT alone
        GV_STREAM* s = nullptr;
        const char* columns[] = {"NAME"};
        EXPECT_EQ(GV_stream_create(his, &s), 0);
        a.status = GV_stream_insert_table(s, table->c_str(), 1, columns);
        a.of(s);
        GV_stream_free(s);
        drop(his);
        return a;
      }
      case Asked::kWriteWithInsertAlone: {
        *table = hers(h.insert_only);
        *state = child_state(his, 0);
        a = written_in_state(his, hers(h.insert_only), *state);
        drop(his);
        return a;
      }
      case Asked::kTrimWithoutDelete:
        *table = hers(h.versioned);
        a.status = refused_trim(his, h);
        break;
      case Asked::kTrimUsedByVersion: {
        const int32_t upper = child_state(his, 0), lower = child_state(his, upper);
        EXPECT_GT(create_version(his, "USED_" + std::to_string(upper), upper), 0) << connection_text(his);
        *state = upper;
        a.status = GV_state_trim_tree(his, upper, lower);
        break;
      }
      case Asked::kTrimAcrossBranches: {
        const int32_t one = child_state(his, 0), other = child_state(his, 0);
        *state = one;
        a.status = GV_state_trim_tree(his, one, other);
        break;
      }
      case Asked::kTrimOverAMissingState: {
        const int32_t upper = child_state(his, 0), middle = child_state(his, upper), lower = child_state(his, middle);
        // The catalogue damaged as no request of the system leaves it: the state's row gone, the
        // lineages that name it kept (its trigger off).
        EXPECT_EQ(svrsys_test::pg_super(database, "SET session_replication_role = replica; DELETE FROM gvb.states "
                                                  "WHERE state_id = " + std::to_string(middle)),
                  "");
        *state = middle;
        a.status = GV_state_trim_tree(his, upper, lower);
        break;
      }
      case Asked::kTrimOfALockedState: {
        // Her shared lock, taken through the listener (a direct connection keeps its state locks
        // in memory of its own).
        const int32_t upper = child_state(his, 0), lower = child_state(his, upper);
        GV_CONNECTION* holder = connect(false);
        EXPECT_EQ(GV_state_lock(holder, lower), 0) << connection_text(holder);
        *state = lower;
        a.status = GV_state_trim_tree(his, upper, lower);
        drop(holder);
        break;
      }
      case Asked::kFreeAfterRefusedExtent: {
        *table = hers(h.numbered);
        EXPECT_EQ(GV_layer_grant_access(h.connection, h.numbered.c_str(), "SHAPE", kInsert, 0, him.c_str()), 0)
            << connection_text(h.connection);
        // No pool: the free deletes the stream, then gives its unused row ids back.
        GV_STREAM_SPEC unpooled{};
        EXPECT_EQ(GV_connection_get_stream_spec(his, &unpooled), 0);
        unpooled.stream_pool_size = 0;
        EXPECT_EQ(GV_connection_set_stream_spec(his, &unpooled), 0);
        const PointShape point({70, 70});  // outside her layer's extent
        GV_STREAM* s = nullptr;
        const char* columns[] = {"NAME", "SHAPE"};
        EXPECT_EQ(GV_stream_create(his, &s), 0);
        EXPECT_EQ(GV_stream_insert_table(s, table->c_str(), 2, columns), 0) << stream_text(s);
        // Two rows: the second takes a range of ids that it leaves unused but for one.
        for (int row = 0; row < 2; ++row) {
          EXPECT_EQ(GV_stream_set_string(s, 1, "numbered"), 0);
          EXPECT_EQ(GV_stream_set_shape(s, 2, point.shape), 0);
          EXPECT_EQ(GV_stream_execute(s), 0) << stream_text(s);
        }
        EXPECT_EQ(GV_layer_revoke_access(h.connection, h.numbered.c_str(), "SHAPE", kInsert, him.c_str()), 0)
            << connection_text(h.connection);
        a.status = GV_stream_free(s);
        break;
      }
    }
    a.of(his);
    drop(his);
    return a;
  }

  // The connection freed now, not with the others at the end.
  void drop(GV_CONNECTION* c) {
    connections.erase(std::find(connections.begin(), connections.end(), c));
    GV_connection_free(c);
  }

  // Each case on each road: the status of the refusal and a text of its own that says who may
  // not do what to which state, version or table and why; a refusal that follows another
  // carries none of the earlier one's text.
  void check_each(const std::vector<AskedCase>& cases) {
    for (const bool direct : {true, false}) {
      const Hers h = hers_on(direct);
      for (const AskedCase& c : cases) {
        if (direct && c.listener_only) continue;
        SCOPED_TRACE(std::string(c.name) + (direct ? ", directly" : ", through the listener"));
        int32_t state = -1;
        std::string table;
        const Answer a = ask(c.asked, direct, h, &state, &table);
        const std::map<std::string, std::string> names{{"{him}", svrsys_test::upper(him)},
                                                       {"{her}", svrsys_test::upper(user_role())},
                                                       {"{table}", table},
                                                       {"{state}", std::to_string(state)}};
        EXPECT_EQ(a.status, c.status) << a.text;
        EXPECT_EQ(a.code, c.status) << "the record's code is the status the call answered: " << a.text;
        EXPECT_TRUE(holds(a.text, c.text, names)) << a.text;
        if (c.not_text) {
          EXPECT_EQ(a.text.find(c.not_text), std::string::npos) << a.text;
        }
      }
      disconnect_all();
    }
  }
};

// His work on states and his trims, refused by the tree or by her rights, each with its text,
// and the requests that follow a refused trim with theirs alone, on both roads.
TEST_F(RefusalsOfStatesAndLayers, EachRefusalOfStateWorkNamesWhatWasRefusedAndWhy) {
  check_each({
      {"his close of her open state", Asked::kCloseHers, -25, "{him} may not close state {state}: it is {her}'s",
       nullptr},
      {"his opening of her closed state", Asked::kOpenHers, -25, "{him} may not open state {state}: it is {her}'s",
       nullptr},
      {"his state made under her open state", Asked::kStateUnderHerOpenState, -176,
       "{him} may not make a state under state {state}: it is open", nullptr},
      {"his opening of his closed state that has a child", Asked::kOpenWithAChild, -175,
       "{him} may not open state {state}: it has child states", nullptr},
      {"his deletion of his state a version uses", Asked::kDeleteUsedState, -179,
       "{him} may not delete state {state}: a version uses it", nullptr},
      {"his deletion of his closed state that has a child", Asked::kDeleteStateWithAChild, -175,
       "{him} may not delete state {state}: it has child states", nullptr},
      {"his merge into his open state", Asked::kMergeIntoAnOpenState, -176,
       "{him} may not merge state | into state {state}: it is open", nullptr},
      {"his deletion of a run of his states on two branches", Asked::kDeleteRangeAcrossBranches, -190,
       "{him} may not delete states {state} to |: state {state} is not an ancestor of state ", nullptr},
      {"his trim of his states holding his rows in her versioned table, granted all but DELETE",
       Asked::kTrimWithoutDelete, -25, "{him} lacks the DELETE right to trim on table |{table}", nullptr},
      {"his trim from a state a version uses", Asked::kTrimUsedByVersion, -179,
       "{him} may not trim state {state} away: a version uses it", nullptr},
      {"his trim from a state on another branch", Asked::kTrimAcrossBranches, -190,
       "{him} may not trim states {state} to |: state {state} is not an ancestor of state ", nullptr},
      {"his trim over a state the tree lacks", Asked::kTrimOverAMissingState, -172,
       "{him} may not trim states |: state {state} of state |'s lineage is missing", nullptr},
      {"his trim of a state she holds locked", Asked::kTrimOfALockedState, -191,
       "{him} may not trim states |: state {state} is locked by another connection", nullptr, true},
      {"his close of her open state after his refused trim", Asked::kCloseAfterRefusedTrim, -25,
       "{him} may not close state {state}: it is {her}'s", "trim"},
      {"his opening of her closed state after his refused trim", Asked::kOpenAfterRefusedTrim, -25,
       "{him} may not open state {state}: it is {her}'s", "trim"},
      {"his look-up of a version that is not there after his refused trim", Asked::kVersionAfterRefusedTrim, -126,
       "Version not found", "trim"},
      {"his opening of state 0, refused by the client, after his refused trim", Asked::kBadStateAfterRefusedTrim, -181,
       "Invalid state ID", "trim"},
  });
}

// His work on her layer, versions and table, and his streams' rows, refused each with its text
// (a stream's end keeping its refusal's text through the give-back of its unused row ids), on
// both roads.
TEST_F(RefusalsOfStatesAndLayers, EachRefusalOfLayerVersionTableOrRowWorkNamesWhatWasRefusedAndWhy) {
  check_each({
      {"his row written in her open state", Asked::kWriteInHerState, -25,
       "{him} may not write in state {state}: it is {her}'s", nullptr},
      {"his row written in his closed state", Asked::kWriteInAClosedState, -25,
       "{him} may not write in state {state}: it is closed", nullptr},
      {"his alteration of her layer's description", Asked::kAlterDescription, -25,
       "{him} may not alter the layer SHAPE of table |{table}|: it is {her}'s", nullptr},
      {"his alteration of her layer's grid sizes", Asked::kAlterGrids, -25,
       "{him} may not alter the layer SHAPE of table |{table}|: it is {her}'s", nullptr},
      {"his deletion of her layer", Asked::kDeleteHerLayer, -25,
       "{him} may not delete the layer SHAPE of table |{table}|: it is {her}'s", nullptr},
      {"his deletion of her version", Asked::kDeleteHerVersion, -25, "{him} may not delete version {table}: it is {her}'s",
       nullptr},
      {"his rename of her version", Asked::kRenameHerVersion, -25, "{him} may not rename version {table}: it is {her}'s",
       nullptr},
      {"his deletion of her table", Asked::kDeleteHerTable, -25,
       "{him} may not delete table |{table}|: it is {her}'s", nullptr},
      {"his alteration of her layer that she holds locked", Asked::kAlterHerLockedLayer, -49,
       "{him} may not alter the layer SHAPE of table |{table}|: another connection holds a lock on it", nullptr,
       true},
      {"his deletion of her layer that she holds locked", Asked::kDeleteHerLockedLayer, -49,
       "{him} may not delete the layer SHAPE of table |{table}|: another connection holds a lock on it", nullptr,
       true},
      {"his grant on her table that she holds locked", Asked::kGrantOnHerLockedTable, -248,
       "{him} may not change table |{table}|: another connection holds a lock on it", nullptr, true},
      {"his rows inserted into her layer's table, granted SELECT alone", Asked::kInsertWithoutTheRight, -25,
       "{him} lacks the INSERT right to insert rows on table |{table}", nullptr},
      {"his row written in his state into her versioned table, granted INSERT alone", Asked::kWriteWithInsertAlone,
       -25, "{him} lacks the SELECT right to write rows on table |{table}", nullptr},
      {"a value his stream's client refuses after the server refused the stream's set-up",
       Asked::kSetterAfterRefusedWrite, -113, "Function called out of sequence", "lacks"},
      {"his free of a stream whose extent write is refused, its unused row ids given back after",
       Asked::kFreeAfterRefusedExtent, -1010, "The extent of the layer SHAPE of table |{table}| was not stored: ",
       nullptr},
  });
}

// Refusals whose cause the database or the grant's own rule finds, each asked on its road by him
// (or by her, beside him), with LOCKWAIT 1: the status, the record's code (the same) and a text
// that says what was refused and why. His row written after she revoked INSERT through the client
// (his stream set up before), and his load after she revoked both his rights (the use of her
// schema went with them), answer -25 with the database's text; her layer made while his session
// keeps a read of her table open answers -49 naming her table and his session; his grant of her
// table to a third login answers -105 naming his missing grant option when he holds the rights
// without it (the third lacking her schema's use or not), and the third's missing use of her
// schema when he holds the option.
class RefusalsTheDatabaseFinds : public RefusalTexts {
 protected:
  RefusalsTheDatabaseFinds() { more_defs = "LOCKWAIT 1\n"; }
};

enum class Found { kRowAfterRevoke, kLoadAfterWholeRevoke, kLayerBesideRead, kGrantWithoutOption,
                   kGrantWithoutOptionToOneWithTheUse, kGrantToOneWithoutTheUse, kQueryAfterRevoke,
                   kStatementNotSQL };

TEST_F(RefusalsTheDatabaseFinds, EachRefusalsRecordCarriesTheAnsweredStatusAndSaysWhy) {
  const struct {
    const char* name;
    Found found;
    int status;
    const char* text;  // its parts in order, as in holds(): {him}, {her}, {third}, {table}
  } cases[] = {
      {"his row written after she revoked INSERT through the client", Found::kRowAfterRevoke, -25,
       "permission denied for table |{table}"},
      {"his load after she revoked both his rights through the client", Found::kLoadAfterWholeRevoke, -25,
       "permission denied for schema {her}"},
      {"her layer made while his session keeps a read of her table open", Found::kLayerBesideRead, -49,
       "The table {TABLE} is in use|user {him}'s SQL session holds it"},
      {"his grant to a third login who lacks her schema's use, he without the grant option",
       Found::kGrantWithoutOption, -105,
       "The grant of table {TABLE} to {third} was refused: the granting user {HIM} lacks the option to grant the "
       "SELECT right on it"},
      {"his grant to a third login who may use her schema, he without the grant option",
       Found::kGrantWithoutOptionToOneWithTheUse, -105,
       "The grant of table {TABLE} to {third} was refused: the granting user {HIM} lacks the option to grant the "
       "SELECT right on it"},
      {"his grant with the grant option to a third login who lacks her schema's use", Found::kGrantToOneWithoutTheUse,
       -105, "The grant of table {TABLE} to {third} was refused: the use of schema {her}, which the grantee lacks"},
      {"his query of her table, prepared as SQL, after she revoked SELECT through the client",
       Found::kQueryAfterRevoke, -25, "permission denied for table {table}"},
      {"his statement that the database cannot read", Found::kStatementNotSQL, -42, "syntax error"},
  };
  int round = 0;
  for (const bool direct : {true, false}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (direct ? ", directly" : ", through the listener"));
      const std::string table = "FOUND_" + std::to_string(round);
      const std::string third = add_other_role("third" + std::to_string(round) + "_");
      GV_CONNECTION* owner = connect(direct);
      ASSERT_NE(owner, nullptr);
      GV_COLUMN_DEF names[1] = {name_column()};
      ASSERT_EQ(GV_table_create(owner, table.c_str(), 1, names, nullptr), 0) << connection_text(owner);
      ASSERT_EQ(write_row(owner, table), 0) << connection_text(owner);
      const int32_t option = c.found == Found::kGrantToOneWithoutTheUse ? 1 : 0;
      ASSERT_EQ(GV_table_grant_access(owner, table.c_str(), kSelect | kInsert, option, him.c_str()), 0)
          << connection_text(owner);
      if (c.found == Found::kGrantWithoutOptionToOneWithTheUse) {
        ASSERT_EQ(USER_SQL("GRANT USAGE ON SCHEMA " + user_role() + " TO " + third), "");
      }
      GV_CONNECTION* his = his_connection(direct);
      ASSERT_NE(his, nullptr);
      Answer a;
      switch (c.found) {
        case Found::kRowAfterRevoke: {
          GV_STREAM* s = nullptr;
          const char* columns[] = {"NAME"};
          ASSERT_EQ(GV_stream_create(his, &s), 0);
          ASSERT_EQ(GV_stream_insert_table(s, hers(table).c_str(), 1, columns), 0) << stream_text(s);
          ASSERT_EQ(GV_stream_set_string(s, 1, "before"), 0);
          ASSERT_EQ(GV_stream_execute(s), 0) << stream_text(s);
          ASSERT_EQ(GV_table_revoke_access(owner, table.c_str(), kInsert, him.c_str()), 0) << connection_text(owner);
          a.status = GV_stream_set_string(s, 1, "after");
          if (a.status == 0) a.status = GV_stream_execute(s);
          a.of(s);
          GV_stream_free(s);
          break;
        }
        case Found::kLoadAfterWholeRevoke: {
          ASSERT_EQ(GV_table_revoke_access(owner, table.c_str(), kSelect | kInsert, him.c_str()), 0)
              << connection_text(owner);
          GV_STREAM* s = nullptr;
          const char* columns[] = {"NAME"};
          ASSERT_EQ(GV_stream_create(his, &s), 0);
          a.status = GV_stream_insert_table(s, hers(table).c_str(), 1, columns);
          if (a.status == 0) a.status = GV_stream_set_string(s, 1, "after");
          if (a.status == 0) a.status = GV_stream_execute(s);
          a.of(s);
          GV_stream_free(s);
          break;
        }
        case Found::kLayerBesideRead: {
          Session reader(database, him, "pw-" + him);
          ASSERT_EQ(reader.run("BEGIN"), "");
          ASSERT_EQ(reader.run("SELECT count(*) FROM " + user_role() + "." + table), "1");
          const int32_t layer = create_layer(owner, table);
          a.status = layer > 0 ? 0 : layer;
          a.of(owner);
          EXPECT_EQ(reader.run("ROLLBACK"), "");
          break;
        }
        case Found::kQueryAfterRevoke:
        case Found::kStatementNotSQL: {
          if (c.found == Found::kQueryAfterRevoke) {
            ASSERT_EQ(GV_table_revoke_access(owner, table.c_str(), kSelect, him.c_str()), 0) << connection_text(owner);
          }
          const std::string statement = c.found == Found::kQueryAfterRevoke
                                            ? "SELECT NAME FROM " + hers(table)
                                            : "SELEKT NAME FROM " + hers(table);
          GV_STREAM* s = nullptr;
          ASSERT_EQ(GV_stream_create(his, &s), 0);
          a.status = GV_stream_prepare_sql(s, statement.c_str());
          if (a.status == 0) a.status = GV_stream_execute(s);
          if (a.status == 0) a.status = GV_stream_fetch(s);
          a.of(s);
          GV_stream_free(s);
          break;
        }
        case Found::kGrantWithoutOption:
        case Found::kGrantWithoutOptionToOneWithTheUse:
        case Found::kGrantToOneWithoutTheUse:
          a.status = GV_table_grant_access(his, hers(table).c_str(), kSelect, 0, third.c_str());
          a.of(his);
          EXPECT_EQ(USER_SQL("SELECT has_table_privilege('" + third + "', '" + user_role() + "." + table +
                             "', 'SELECT')"),
                    "f")
              << "the refused grant gave nothing";
          EXPECT_EQ(USER_SQL("SELECT has_schema_privilege('" + third + "', '" + user_role() + "', 'USAGE')"),
                    c.found == Found::kGrantWithoutOptionToOneWithTheUse ? "t" : "f");
          break;
      }
      std::string lowered = table;
      for (char& ch : lowered) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      const std::map<std::string, std::string> names_in_text{
          {"{him}", him},          {"{HIM}", svrsys_test::upper(him)}, {"{her}", user_role()},
          {"{third}", third},      {"{table}", lowered},               {"{TABLE}", hers(table)}};
      EXPECT_EQ(a.status, c.status) << a.text;
      EXPECT_EQ(a.code, c.status) << "the record's code is the status the call answered: " << a.text;
      EXPECT_TRUE(holds(a.text, c.text, names_in_text)) << a.text;
      // He holds nothing of hers again (nor her schema's use the grants gave him) for the next case.
      EXPECT_EQ(GV_table_revoke_access(owner, table.c_str(), kSelect | kInsert, him.c_str()), 0)
          << connection_text(owner);
      ++round;
      disconnect_all();
    }
  }
}

}  // namespace
