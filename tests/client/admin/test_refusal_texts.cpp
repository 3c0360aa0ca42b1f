// Every refusal carries its own text to the client, on both roads: a trim of states refused for a
// right the user lacks on another owner's versioned table names the user, the right and the
// table, as the deletion of such a state does; a row written while a truncation made in SQL holds
// its table, alone or in a user transaction, waits for it and answers what became of it: stored
// and 0 (the truncation leaves the ids the connection drew good), never a refusal without its
// text.
#include <atomic>
#include <string>
#include <thread>

#include "client/admin/two_roads_fixture.h"

namespace {

using two_roads::PointShape;
using two_roads::Session;
using two_roads::TwoRoads;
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

// What a refusal answered: its status and the text the client reads.
struct Answer {
  int status = 0;
  std::string text;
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

  // A row of the table written in the state through the connection: 0, or the failing status.
  static int write_in_state(GV_CONNECTION* c, const std::string& table, int32_t state) {
    GV_STREAM* s = nullptr;
    const char* columns[] = {"ID"};
    int rc = GV_stream_create(c, &s);
    if (rc == 0) rc = GV_stream_set_state(s, state, 0, 0);
    if (rc == 0) rc = GV_stream_insert_table(s, table.c_str(), 1, columns);
    const int32_t id = 7;
    if (rc == 0) rc = GV_stream_set_integer(s, 1, &id);
    if (rc == 0) rc = GV_stream_execute(s);
    if (s) {
      const int freed = GV_stream_free(s);
      if (rc == 0) rc = freed;
    }
    return rc;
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
        a.text = connection_text(his);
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
      if (rc != 0 && s) answer.text = stream_text(s);
      if (s) {
        const int freed = GV_stream_free(s);
        if (rc == 0 && freed != 0) answer.text = connection_text(c);
        if (rc == 0) rc = freed;
      }
      if (transaction) {
        const int ended = rc == 0 ? GV_connection_commit_transaction(c) : GV_connection_rollback_transaction(c);
        if (rc == 0 && ended != 0) answer.text = connection_text(c);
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

}  // namespace
