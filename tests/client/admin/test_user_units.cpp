// A user's unit of work is his, on both roads: rows written in a user transaction through a
// buffered stream freed or closed, or a plain stream of one row, are seen by nobody else until
// his commit and are gone after his rollback, and the database's statement log shows no end of
// the transaction but his; units committed beside another road's truncations are stored whole
// when the commit answers 0 and not at all when it refuses, the refusal with its text; a
// registration's alteration that adds the row-id column and makes the table multiversioned is
// whole or undone, also when one half of it is refused, inside a user transaction or not; a used-up
// id source says how far its ids are handed out; a grantee's open unit holds nothing the owner's
// frees and openings need, the layer's extent grows with the commits of the rows that grow it, a
// refused extent write reaches the free with its text, and a state made under another's closed
// state stands only while that state is closed at the commit.
#include <dirent.h>
#include <sys/syscall.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cctype>
#include <cstdlib>
#include <functional>
#include <future>
#include <latch>
#include <limits>
#include <fstream>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "client/admin/two_roads_fixture.h"

namespace {

using two_roads::PointShape;
using two_roads::Session;
using two_roads::TwoRoads;
using two_roads::connection_text;
using two_roads::server_log_from;
using two_roads::server_log_size;
using two_roads::stream_text;

#define USER_SQL(text) svrsys_test::pg_as(user_role(), user_password(), database, (text))

// Whether a failure's text as connection_text and stream_text make it says something.
bool has_text(const std::string& made) {
  const size_t bar = made.find(" | ");
  return bar == std::string::npos ? !made.empty() : bar > 0 || made.size() > bar + 3;
}

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// The statements in the log text that end a transaction (a savepoint's rollback is none), of
// the sessions whose process ids are listed (",<pid>,..."): the log is the whole cluster's, where
// other tests' sessions log their failed commits beside.
std::vector<std::string> transaction_ends(const std::string& log, const std::string& pids) {
  static const std::regex end(R"(\[(\d+)\].*(statement|execute [^:]*): *(COMMIT|END|ROLLBACK|ABORT)\b(?! TO))",
                              std::regex::icase);
  std::vector<std::string> ends;
  std::istringstream lines(log);
  std::smatch found;
  for (std::string line; std::getline(lines, line);)
    if (std::regex_search(line, found, end) && pids.find("," + found[1].str() + ",") != std::string::npos)
      ends.push_back(line);
  return ends;
}

// ---- the user's unit of work ----

enum class Writing { kBufferedFreed, kBufferedClosed, kOneRowFreed };

struct UnitCase {
  const char* name;
  Writing writing;
  int rows;
};
constexpr UnitCase kUnitCases[] = {
    {"buffered rows, the stream freed", Writing::kBufferedFreed, 10},
    {"buffered rows, the stream closed", Writing::kBufferedClosed, 10},
    {"one row of a plain stream, the stream freed", Writing::kOneRowFreed, 1},
};

// Rows named <tag><n> with a point, written through a stream as the case says and the stream
// freed or closed (its end stores the layer's grown extent) (a closed stream is freed after the check, in *left). 0, or the first failure.
int write_rows(GV_CONNECTION* c, const std::string& table, const UnitCase& unit, const std::string& tag,
               GV_STREAM** left, std::string* text) {
  // Each unit's point lies beyond every earlier one: the layer's extent grows when its stream ends.
  static int units = 0;
  const double beyond = 20 + ++units;
  const PointShape point({beyond, beyond});
  GV_STREAM* s = nullptr;
  const char* columns[] = {"NAME", "SHAPE"};
  const bool buffered = unit.writing != Writing::kOneRowFreed;
  int rc = point.shape ? GV_stream_create(c, &s) : -1;
  if (rc == 0) rc = GV_stream_insert_table(s, table.c_str(), 2, columns);
  if (rc == 0 && buffered) rc = GV_stream_set_write_mode(s, GV_WRITE_BUFFERED);
  for (int row = 0; rc == 0 && row < unit.rows; ++row) {
    const std::string name = tag + std::to_string(row);
    rc = GV_stream_set_string(s, 1, name.c_str());
    if (rc == 0) rc = GV_stream_set_shape(s, 2, point.shape);
    if (rc == 0) rc = GV_stream_execute(s);
  }
  if (rc == 0 && buffered) rc = GV_stream_flush_buffered_writes(s);
  if (rc == 0 && unit.writing == Writing::kBufferedClosed) {
    rc = GV_stream_close(s, 1);
    if (rc != 0) *text = stream_text(s);
    *left = s;
    return rc;
  }
  if (rc != 0 && s) *text = stream_text(s);
  if (s) {
    const int freed = GV_stream_free(s);
    if (rc == 0 && freed != 0) *text = connection_text(c);
    if (rc == 0) rc = freed;
  }
  return rc;
}

// W writes rows into a layer's table in a user transaction, each way a stream ends, on each road,
// and commits or rolls back: nobody else sees a row of his until his commit, his rollback leaves
// none, and between his start and his own end the statement log of his role holds no end of a
// transaction (his commit is there after it, so the log is read right).
TEST_F(TwoRoads, AUserTransactionIsEndedByItsUserAlone) {
  svrsys_test::pg_super(database, "ALTER ROLE " + user_role() + " IN DATABASE " + database +
                                      " SET log_statement = 'all'");
  for (const bool direct : {true, false}) {
    GV_CONNECTION* w = connect(direct);
    ASSERT_NE(w, nullptr);
    const std::string table = std::string("UNIT_") + (direct ? "D" : "L");
    const std::string rows = user_role() + "." + table;
    GV_COLUMN_DEF names[1] = {name_column()};
    ASSERT_EQ(GV_table_create(w, table.c_str(), 1, names, nullptr), 0) << connection_text(w);
    ASSERT_GT(create_layer(w, table), 0);
    int round = 0;
    for (const UnitCase& unit : kUnitCases) {
      for (const bool commit : {true, false}) {
        SCOPED_TRACE(std::string(direct ? "direct, " : "listener, ") + unit.name + (commit ? ", committed" : ", rolled back"));
        const std::string tag = "w" + std::to_string(round++) + "r";
        const std::string count = "SELECT count(*) FROM " + rows + " WHERE name LIKE '" + tag + "%'";
        ASSERT_EQ(GV_connection_start_transaction(w), 0) << connection_text(w);
        const std::streamoff before = server_log_size();
        GV_STREAM* left = nullptr;
        std::string text;
        EXPECT_EQ(write_rows(w, table, unit, tag, &left, &text), 0) << text;
        EXPECT_EQ(svrsys_test::pg_super(database, count), "0") << "another session sees rows of the open unit";
        const std::string window = server_log_from(before);
        EXPECT_NE(lower(window).find(lower(table)), std::string::npos) << "the role's statements are not in the log";
        const std::string pids = "," + sql("SELECT string_agg(pid::text, ',') FROM pg_stat_activity WHERE usename = '" +
                                           user_role() + "'") + ",";
        EXPECT_EQ(transaction_ends(window, pids), std::vector<std::string>{}) << "the unit was ended by another than its user";
        const std::streamoff at_end = server_log_size();
        if (commit) {
          EXPECT_EQ(GV_connection_commit_transaction(w), 0) << connection_text(w);
          EXPECT_EQ(svrsys_test::pg_super(database, count), std::to_string(unit.rows));
          EXPECT_EQ(transaction_ends(server_log_from(at_end), pids).size(), 1u) << "the user's commit";
        } else {
          EXPECT_EQ(GV_connection_rollback_transaction(w), 0) << connection_text(w);
          EXPECT_EQ(svrsys_test::pg_super(database, count), "0") << "rows left by a rolled back unit";
        }
        if (left) {
          EXPECT_EQ(GV_stream_free(left), 0);
        }
        EXPECT_EQ(svrsys_test::pg_super(database, count), commit ? std::to_string(unit.rows) : "0");
      }
    }
    disconnect_all();
  }
  svrsys_test::pg_super(database, "ALTER ROLE " + user_role() + " IN DATABASE " + database + " RESET log_statement");
}

// ---- the commit interval ----

// What the commit interval counts, as a user transaction meets it: a row inserted on its own is
// one change; a flush of a buffered stream (the client's, or the one it makes of the rows it still
// buffers when the stream is closed or freed) is one; the close of a stream in buffered mode is
// one more, rows or not, since the close flushes the stream's inserts through the autocommit
// control (a free that keeps the stream in the connection's pool is such a close, with reset: a
// close without reset leaves the stream buffered, so that its pooling free counts again); the free
// of a stream the pool does not keep (beyond its 3 streams) deletes it and is no change. Every
// interval-th change commits what the connection wrote before it.
enum class Step {
  kRows,                // one-row inserts through a plain stream, freed into the pool: one change a row
  kEmptyBufferedFreed,  // a buffered stream that wrote nothing, freed into the pool: its close, 1
  kFlushedAndFreed,     // 50 buffered rows flushed (1), the stream freed into the pool (its close, 1)
  kClosedWithReset,     // 50 buffered rows, the stream closed with reset: their flush (1), the close
                        // (1); then freed into the pool, no longer buffered: nothing
  kFreedUnflushed,      // 50 buffered rows the stream is freed with: their flush (1), the close (1)
  kClosedKeptAndFreed,  // 50 buffered rows flushed (1), closed without reset (1), freed (its close, 1)
  kFourOpened,          // four buffered streams, 10 rows in each, nothing sent: nothing
  kNextOfFourFreed,     // the next of the four freed: the first, the fourth stream alive beyond the
                        // pool's 3, is deleted, its rows' flush alone (1); each other one is pooled,
                        // its rows' flush (1) and its close (1)
};
struct IntervalStep {
  Step step;
  int rows = 0;  // kRows: how many
};

// What a step writes and counts, in order: (rows written, changes counted) by the rule above.
std::vector<std::pair<int, int>> changes_of(const IntervalStep& step, int* freed_of_four) {
  switch (step.step) {
    case Step::kRows: return std::vector<std::pair<int, int>>(step.rows, {1, 1});
    case Step::kEmptyBufferedFreed: return {{0, 1}};
    case Step::kFlushedAndFreed:
    case Step::kClosedWithReset:
    case Step::kFreedUnflushed: return {{50, 1}, {0, 1}};
    case Step::kClosedKeptAndFreed: return {{50, 1}, {0, 1}, {0, 1}};
    case Step::kFourOpened: return {};
    case Step::kNextOfFourFreed: return (*freed_of_four)++ == 0 ? std::vector<std::pair<int, int>>{{10, 1}}
                                                                : std::vector<std::pair<int, int>>{{10, 1}, {0, 1}};
  }
  return {};
}

struct IntervalCase {
  const char* name;
  int interval;  // -1: the instance's, AUTOCOMMIT's default of 1000
  int first_rows;  // one-row inserts before the steps, so that the interval's commit falls among them
  int left_by_rollback;
};

// A user transaction on each road under an interval of 3, 100, 0 and the instance's default: one-row
// inserts, an empty buffered stream freed, buffered rows flushed and freed, closed with reset,
// freed unflushed, closed without reset and freed, four buffered streams freed in turn, a last
// row; another connection counts the rows after each step, which the rule gives; the user's
// rollback then takes back only what no interval committed.
TEST_F(TwoRoads, TheCommitIntervalCountsRowsFlushesAndClosesOfBufferedStreams) {
  const IntervalCase cases[] = {
      // 20 changes: commits at the 3rd (the empty stream's close: 2 rows), the 6th (the flush of
      // the stream closed with reset: 102), the 9th (the close of the stream freed unflushed: 152),
      // the 12th (the pooling free of the stream closed without reset: 202), the 15th (the close of
      // the second of the four: 222) and the 18th (the flush of the fourth: 242, which the rollback
      // leaves; the last row is the 20th change).
      {"interval 3", 3, 0, 242},
      // 90 rows and 20 changes: the 100th change is the flush of the stream then closed without
      // reset (292 rows).
      {"interval 100", 100, 90, 292},
      {"interval 0", 0, 5, 0},
      // 990 rows and 20 changes: the 1000th change is that flush again (1192 rows).
      {"the instance's interval, 1000 by default", -1, 990, 1192},
  };
  const char* columns[] = {"NAME", "SHAPE"};
  int round = 0;
  for (const bool direct : {true, false}) {
    for (const IntervalCase& c : cases) {
      SCOPED_TRACE(std::string(direct ? "direct, " : "listener, ") + c.name);
      GV_CONNECTION* w = connect(direct);
      ASSERT_NE(w, nullptr);
      const PointShape point;  // made once a connection stands
      ASSERT_NE(point.shape, nullptr);
      const std::string table = "INTERVAL_" + std::to_string(round++);
      const std::string rows = user_role() + "." + table;
      GV_COLUMN_DEF names[1] = {name_column()};
      ASSERT_EQ(GV_table_create(w, table.c_str(), 1, names, nullptr), 0) << connection_text(w);
      ASSERT_GT(create_layer(w, table), 0);
      if (c.interval >= 0) {
        ASSERT_EQ(GV_connection_set_transaction_autocommit(w, c.interval), 0);
      }
      ASSERT_EQ(GV_connection_start_transaction(w), 0) << connection_text(w);
      const int interval = c.interval >= 0 ? c.interval : 1000;

      auto buffered = [&](int count, GV_STREAM** s) {
        int rc = GV_stream_create(w, s);
        if (rc == 0) rc = GV_stream_insert_table(*s, table.c_str(), 2, columns);
        if (rc == 0) rc = GV_stream_set_write_mode(*s, GV_WRITE_BUFFERED);
        for (int row = 0; rc == 0 && row < count; ++row) {
          rc = GV_stream_set_string(*s, 1, "buffered");
          if (rc == 0) rc = GV_stream_set_shape(*s, 2, point.shape);
          if (rc == 0) rc = GV_stream_execute(*s);
        }
        return rc;
      };
      std::vector<IntervalStep> steps = {{Step::kRows, c.first_rows}, {Step::kRows, 2},
                                         {Step::kEmptyBufferedFreed}, {Step::kFlushedAndFreed},
                                         {Step::kClosedWithReset},    {Step::kFreedUnflushed},
                                         {Step::kClosedKeptAndFreed}, {Step::kFourOpened},
                                         {Step::kNextOfFourFreed},    {Step::kNextOfFourFreed},
                                         {Step::kNextOfFourFreed},    {Step::kNextOfFourFreed},
                                         {Step::kRows, 1}};
      std::vector<GV_STREAM*> four;
      int changes = 0, written = 0, seen = 0, freed_of_four = 0, step_number = 0;
      for (const IntervalStep& step : steps) {
        SCOPED_TRACE("step " + std::to_string(step_number++));
        GV_STREAM* s = nullptr;
        int rc = 0;
        switch (step.step) {
          case Step::kRows: rc = step.rows > 0 ? write_point(w, table, step.rows) : 0; break;
          case Step::kEmptyBufferedFreed:
            rc = buffered(0, &s);
            if (rc == 0) rc = GV_stream_free(s);
            break;
          case Step::kFlushedAndFreed:
            rc = buffered(50, &s);
            if (rc == 0) rc = GV_stream_flush_buffered_writes(s);
            if (rc == 0) rc = GV_stream_free(s);
            break;
          case Step::kClosedWithReset:
            rc = buffered(50, &s);
            if (rc == 0) rc = GV_stream_close(s, 1);
            if (rc == 0) rc = GV_stream_free(s);
            break;
          case Step::kFreedUnflushed:
            rc = buffered(50, &s);
            if (rc == 0) rc = GV_stream_free(s);
            break;
          case Step::kClosedKeptAndFreed:
            rc = buffered(50, &s);
            if (rc == 0) rc = GV_stream_flush_buffered_writes(s);
            if (rc == 0) rc = GV_stream_close(s, 0);
            if (rc == 0) rc = GV_stream_free(s);
            break;
          case Step::kFourOpened:
            four.assign(4, nullptr);
            for (GV_STREAM*& one : four) {
              if (rc == 0) rc = buffered(10, &one);
            }
            break;
          case Step::kNextOfFourFreed:
            rc = GV_stream_free(four[freed_of_four]);
            break;
        }
        ASSERT_EQ(rc, 0) << connection_text(w);
        for (const auto& [rows_written, counted] : changes_of(step, &freed_of_four)) {
          written += rows_written;
          for (int change = 0; change < counted; ++change)
            if (interval > 0 && ++changes % interval == 0) seen = written;
        }
        EXPECT_EQ(USER_SQL("SELECT count(*) FROM " + rows), std::to_string(seen));
      }
      ASSERT_EQ(GV_connection_rollback_transaction(w), 0) << connection_text(w);
      EXPECT_EQ(USER_SQL("SELECT count(*) FROM " + rows), std::to_string(c.left_by_rollback));
      EXPECT_EQ(seen, c.left_by_rollback) << "the rule's count and the case's figure";
      disconnect_all();
    }
  }
}

// ---- units committed beside truncations ----

// Sessions of this test's database that wait for another transaction's rows, or for a table's lock.
constexpr const char* kRowWaits =
    "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND wait_event_type = 'Lock' AND "
    "wait_event IN ('transactionid', 'tuple')";
constexpr const char* kTableWaits =
    "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND wait_event_type = 'Lock' AND "
    "wait_event = 'relation'";

// On one road W writes units of ten buffered rows in user transactions, frees the stream and
// commits, whatever the free answered, while the other road truncates the layer, twenty rounds of
// a truncation beside a unit; a refused unit is written again (ten tries at most). Every unit whose commit
// answered 0 is stored whole, every refused one is absent, and every refusal (of the commit or of
// a step before it) comes with its text.
TEST_F(TwoRoads, UnitsCommittedBesideTruncationsAreStoredWholeOrRefusedWithTheirText) {
  constexpr int kTruncations = 20, kTries = 10, kRows = 10;
  const UnitCase unit{"buffered rows, the stream freed", Writing::kBufferedFreed, kRows};
  for (const bool writer_direct : {true, false}) {
    SCOPED_TRACE(writer_direct ? "writer direct" : "writer through the listener");
    GV_CONNECTION* truncator = connect(!writer_direct);
    GV_CONNECTION* w = connect(writer_direct);
    ASSERT_NE(truncator, nullptr);
    ASSERT_NE(w, nullptr);
    const std::string table = std::string("BESIDE_") + (writer_direct ? "D" : "L");
    const std::string rows = user_role() + "." + table;
    GV_COLUMN_DEF names[1] = {name_column()};
    ASSERT_EQ(GV_table_create(truncator, table.c_str(), 1, names, nullptr), 0);
    ASSERT_GT(create_layer(truncator, table), 0);

    struct Attempt {
      std::string tag;
      int written = 0, committed = 0;
      std::string text;
    };
    std::vector<Attempt> attempts;
    auto attempt_unit = [&](int round, int attempt) {
      Attempt a;
      a.tag = "u" + std::to_string(round) + "a" + std::to_string(attempt) + "r";
      EXPECT_EQ(GV_connection_start_transaction(w), 0) << connection_text(w);
      GV_STREAM* left = nullptr;
      a.written = write_rows(w, table, unit, a.tag, &left, &a.text);
      a.committed = GV_connection_commit_transaction(w);
      if (a.committed != 0) a.text += " / commit: " + connection_text(w);
      return a;
    };
    std::vector<int> truncations(kTruncations, 0);
    for (int round = 0; round < kTruncations; ++round) {
      // Each round's truncation beside the round's unit, whose attempts go on until one is stored.
      // In every other round the truncation is held by a session's lock on a stored row once it has
      // locked the table's writers out, the unit's first attempt waits behind it, and the
      // truncation ends while that attempt is open.
      const bool held = round % 2 == 1;
      Session holder(database, user_role(), user_password());
      if (held) {
        ASSERT_EQ(holder.run("BEGIN"), "");
        ASSERT_NE(holder.run("SELECT name FROM " + rows + " LIMIT 1 FOR UPDATE"), "");
      }
      std::thread truncating([&, round] { truncations[round] = GV_layer_truncate(truncator, table.c_str(), "SHAPE"); });
      int attempt = 0;
      bool stored = false;
      if (held) {
        EXPECT_TRUE(listener_test::eventually([&] { return USER_SQL(kRowWaits) != "0"; })) << "the truncation waits";
        std::atomic<bool> answered{false};
        std::thread first([&] {
          attempts.push_back(attempt_unit(round, attempt));
          answered = true;
        });
        EXPECT_TRUE(listener_test::eventually([&] { return answered.load() || USER_SQL(kTableWaits) != "0"; }));
        EXPECT_EQ(holder.run("COMMIT"), "");
        first.join();
        stored = attempts.back().committed == 0;
        ++attempt;
      }
      for (; !stored && attempt < kTries; ++attempt) {
        attempts.push_back(attempt_unit(round, attempt));
        stored = attempts.back().committed == 0;
      }
      truncating.join();
    }
    for (int truncated : truncations) EXPECT_TRUE(truncated == 0 || truncated == -49 || truncated == -248) << truncated;

    int refused = 0;
    for (const Attempt& a : attempts) {
      SCOPED_TRACE(a.tag);
      const std::string stored = USER_SQL("SELECT count(*) FROM " + rows + " WHERE name LIKE '" + a.tag + "%'");
      if (a.written != 0) {
        EXPECT_TRUE(has_text(a.text)) << "a refused step without its text: " << a.written;
      }
      if (a.committed == 0) {
        EXPECT_EQ(stored, std::to_string(kRows)) << "committed (the free answered " << a.written << ": " << a.text << ")";
      } else {
        ++refused;
        EXPECT_EQ(stored, "0") << "refused " << a.committed << " and stored";
        EXPECT_EQ(a.committed, -51) << a.text;
        const std::string said = " / commit: ";
        EXPECT_TRUE(has_text(a.text.substr(a.text.find(said) + said.size()))) << "a refused commit without its text";
        std::printf("%s refused %d: %s\n", a.tag.c_str(), a.committed, a.text.c_str());
      }
    }
    std::printf("%zu attempts, %d commits refused\n", attempts.size(), refused);
    disconnect_all();
  }
}

// ---- a registration altered whole ----

enum class Outcome { kAsAsked, kAsItWas, kEither };

struct AlterCase {
  const char* name;
  const char* column;         // the row-id column asked for
  bool multiversion;          // asked besides
  bool refuse_rowids, refuse_versions;
  Outcome outcome;
};
// GV_ROW_ID is the name the system keeps for a layer's feature ids: a multiversioned table's own
// row ids under that name may be refused, never left half made.
constexpr AlterCase kAlterCases[] = {
    {"row ids and versions at once", "OBJECTID", true, false, false, Outcome::kAsAsked},
    {"row ids as GV_ROW_ID and versions at once", "GV_ROW_ID", true, false, false, Outcome::kEither},
    {"row ids and versions, the row ids refused", "OBJECTID", true, true, false, Outcome::kAsItWas},
    {"row ids and versions, the versions refused", "OBJECTID", true, false, true, Outcome::kAsItWas},
    {"row ids alone, refused", "OBJECTID", false, true, false, Outcome::kAsItWas},
};

// A registered table with three rows: an alteration that adds the system's row-id column and makes
// the table multiversioned, both at once, is stored as asked; when the numbering of the rows is
// refused (a trigger of the table's) or the versioning tables cannot be made (a table of their
// name is there), the alteration answers its refusal and the table, its columns and its
// registration are as they were. Outside a user transaction and inside one that then commits,
// on both roads.
TEST_F(TwoRoads, ARegistrationAlteredIsAlteredWholeOrNotAtAll) {
  USER_SQL("CREATE FUNCTION " + user_role() + ".refuse_numbering() RETURNS trigger LANGUAGE plpgsql AS "
           "$$BEGIN RAISE EXCEPTION 'no numbering here'; END$$");
  int round = 0;
  for (const bool direct : {true, false}) {
    GV_CONNECTION* u = connect(direct);
    ASSERT_NE(u, nullptr);
    for (const bool in_transaction : {false, true}) {
      for (const AlterCase& c : kAlterCases) {
        SCOPED_TRACE(std::string(direct ? "direct, " : "listener, ") + (in_transaction ? "in a transaction, " : "") + c.name);
        const std::string table = "ALTERED_" + std::to_string(round++);
        const std::string rows = user_role() + "." + table;
        const int32_t id = create_table(u, table);
        ASSERT_GT(id, 0);
        ASSERT_EQ(USER_SQL("INSERT INTO " + rows + " (id) VALUES (7), (8), (9)"), "");
        if (c.refuse_rowids) {
          ASSERT_EQ(USER_SQL("CREATE TRIGGER refuse BEFORE UPDATE ON " + rows + " FOR EACH ROW EXECUTE FUNCTION " +
                             user_role() + ".refuse_numbering()"),
                    "");
        }
        if (c.refuse_versions) {
          ASSERT_EQ(USER_SQL("CREATE TABLE " + user_role() + ".a" + std::to_string(id) + " (x integer)"), "");
        }
        const std::string columns = "SELECT string_agg(column_name, ',' ORDER BY column_name) FROM "
                                    "information_schema.columns WHERE table_schema = '" + user_role() +
                                    "' AND table_name = '" + lower(table) + "'";
        const std::string columns_before = USER_SQL(columns);

        GV_REGINFO* info = nullptr;
        ASSERT_EQ(GV_reginfo_create(&info), 0);
        ASSERT_EQ(GV_registration_get_info(u, table.c_str(), info), 0);
        ASSERT_EQ(GV_reginfo_set_rowid_column(info, c.column, 1), 0);
        if (c.multiversion) {
          ASSERT_EQ(GV_reginfo_set_multiversion(info, 1), 0);
        }
        if (in_transaction) {
          ASSERT_EQ(GV_connection_start_transaction(u), 0);
        }
        const int altered = GV_registration_alter(u, info);
        const std::string text = connection_text(u);
        if (in_transaction) {
          EXPECT_EQ(GV_connection_commit_transaction(u), 0) << connection_text(u);
        }
        GV_reginfo_free(info);

        ASSERT_EQ(GV_reginfo_create(&info), 0);
        ASSERT_EQ(GV_registration_get_info(u, table.c_str(), info), 0);
        char rowid_column[64] = "";
        int32_t rowid_type = 0;
        GV_reginfo_get_rowid_column(info, rowid_column, &rowid_type);
        const int versioned = GV_reginfo_is_multiversion(info);
        GV_reginfo_free(info);
        const bool as_asked = c.outcome == Outcome::kAsAsked || (c.outcome == Outcome::kEither && altered == 0);
        if (as_asked) {
          EXPECT_EQ(altered, 0) << text;
          EXPECT_EQ(std::string(rowid_column), c.column);
          EXPECT_NE(versioned, 0);
          EXPECT_EQ(USER_SQL("SELECT string_agg(" + lower(c.column) + "::text, ',' ORDER BY " + lower(c.column) +
                             ") FROM " + rows),
                    "1,2,3");
        } else {
          EXPECT_NE(altered, 0);
          std::printf("%s: refused %d: %s\n", c.name, altered, text.c_str());
          EXPECT_EQ(USER_SQL(columns), columns_before) << "a column of a refused alteration is left";
          EXPECT_EQ(std::string(rowid_column), "");
          EXPECT_EQ(versioned, 0);
          EXPECT_EQ(USER_SQL("SELECT count(*) FROM " + rows), "3");
        }
      }
    }
    disconnect_all();
  }
}

// ---- a used-up source's text ----

// A raster column whose id source has handed out its last id while its table holds none: a new
// raster is refused (-237) with a text that names the table and says how far the ids are handed
// out, not what the (empty) table holds. On both roads.
TEST_F(TwoRoads, AUsedUpSourceSaysHowFarItsIdsAreHandedOut) {
  GV_CONNECTION* maker = connect(true);
  ASSERT_NE(maker, nullptr);
  GV_COLUMN_DEF names[1] = {name_column()};
  ASSERT_EQ(GV_table_create(maker, "HANDED_OUT", 1, names, nullptr), 0);
  const int32_t column = create_raster_column(maker, "HANDED_OUT");
  ASSERT_GT(column, 0);
  svrsys_test::pg_super(database, "SELECT setval('gvb.gvb_rasterids_" + std::to_string(column) + "', 2147483647)");
  for (const bool direct : {true, false}) {
    SCOPED_TRACE(direct ? "direct" : "listener");
    GV_CONNECTION* c = connect(direct);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(create_raster(c, column), -237);
    const std::string said = connection_text(c);
    EXPECT_NE(said.find("raster ids of table " + user_role() + ".handed_out are used up: ids up to 2147483647 are "
                        "handed out or stored"),
              std::string::npos)
        << said;
  }
}


// ---- a grantee's open unit ----

// Sessions of the plain user (the owner in these tests) that wait for a lock of any kind.
constexpr const char* kLockWaits =
    "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND wait_event_type = 'Lock' AND "
    "usename = current_user";

// A request run while another's unit stays open: its answer, and whether one of the owner's
// sessions was seen waiting for a lock before it answered.
struct BesideOpenUnit {
  int answer = 0;
  bool waited = false;
};
template <class Request, class Waits>
BesideOpenUnit beside_open_unit(Request request, Waits waits) {
  BesideOpenUnit seen;
  std::atomic<bool> answered{false};
  std::thread running([&] {
    seen.answer = request();
    answered = true;
  });
  listener_test::eventually([&] { return answered.load() || (seen.waited = waits() != "0"); }, 120);
  running.join();
  return seen;
}

// The layer's extent on the table's column SHAPE as the connection reads it, or the failing status.
int read_extent(GV_CONNECTION* c, const std::string& table, GV_ENVELOPE* extent) {
  GV_COORDREF* reference = nullptr;
  GV_LAYERINFO* info = nullptr;
  int rc = GV_coordref_create(&reference);
  if (rc == 0) rc = GV_layerinfo_create(reference, &info);
  if (rc == 0) rc = GV_layer_get_info(c, table.c_str(), "SHAPE", info);
  if (rc == 0) rc = GV_layerinfo_get_envelope(info, extent);
  if (info) GV_layerinfo_free(info);
  if (reference) GV_coordref_free(reference);
  return rc;
}

// A grantee M keeps a user transaction open after one point (x 80) written into the owner's
// layer and his stream freed. Meanwhile she writes a point on each road (x 50, then 60) and frees
// the stream: each free answers 0 without any session of hers waiting for a lock, and after each
// of her commits the layer's extent, as the system hands it out and as the catalogue row holds
// it, covers her rows and not his uncommitted one. After his rollback it still covers hers and
// not his; after his commit it covers his too. He writes on either road, and ends either way.
TEST_F(TwoRoads, AGranteesOpenUnitHoldsNothingTheOwnersFreesAndTheLayersExtentNeed) {
  const std::string him = add_other_role("unit_m_");
  USER_SQL("GRANT USAGE ON SCHEMA " + user_role() + " TO " + him);
  int round = 0;
  for (const bool his_direct : {true, false}) {
    for (const bool his_commit : {false, true}) {
      SCOPED_TRACE(std::string("his unit ") + (his_direct ? "direct, " : "through the listener, ") +
                   (his_commit ? "committed" : "rolled back"));
      GV_CONNECTION* hers[] = {connect(true), connect(false)};
      GV_CONNECTION* his = connect_as(his_direct, him, "pw-" + him);
      ASSERT_NE(hers[0], nullptr);
      ASSERT_NE(hers[1], nullptr);
      ASSERT_NE(his, nullptr);
      const std::string table = "EXTENT_" + std::to_string(round++);
      GV_COLUMN_DEF names[1] = {name_column()};
      ASSERT_EQ(GV_table_create(hers[0], table.c_str(), 1, names, nullptr), 0) << connection_text(hers[0]);
      const int32_t layer = create_layer(hers[0], table);
      ASSERT_GT(layer, 0);
      ASSERT_EQ(GV_layer_grant_access(hers[1], table.c_str(), "SHAPE", 8 /* insert */, 0, him.c_str()), 0);
      const std::string catalogue =
          "SELECT maxx || ' ' || maxy FROM gvb.layers WHERE layer_id = " + std::to_string(layer);
      // Both readings of the extent: the catalogue row's maxx and maxy, and what the system hands out.
      auto extent_reaches = [&](double x) {
        GV_ENVELOPE handed{};
        EXPECT_EQ(read_extent(hers[1], table, &handed), 0) << connection_text(hers[1]);
        double stored[2] = {0, 0};
        std::sscanf(sql(catalogue).c_str(), "%lf %lf", &stored[0], &stored[1]);
        return std::array<bool, 2>{handed.maxx >= x && handed.maxy >= x, stored[0] >= x && stored[1] >= x};
      };
      const std::array<bool, 2> both{true, true}, neither{false, false};

      ASSERT_EQ(GV_connection_start_transaction(his), 0) << connection_text(his);
      ASSERT_EQ(write_point(his, user_role() + "." + table, 1, {80, 80}), 0) << connection_text(his);
      double x = 50;
      for (GV_CONNECTION* c : hers) {
        const BesideOpenUnit free = beside_open_unit([&] { return write_point(c, table, 1, {x, x}); },
                                                     [&] { return USER_SQL(kLockWaits); });
        EXPECT_EQ(free.answer, 0) << connection_text(c);
        EXPECT_FALSE(free.waited) << "her free waited for a lock while his unit was open";
        EXPECT_EQ(extent_reaches(x), both) << "her committed row at " << x << " (handed out, catalogue)";
        EXPECT_EQ(extent_reaches(80), neither) << "his uncommitted row is seen in the extent";
        x += 10;
      }
      if (his_commit) {
        EXPECT_EQ(GV_connection_commit_transaction(his), 0) << connection_text(his);
      } else {
        EXPECT_EQ(GV_connection_rollback_transaction(his), 0) << connection_text(his);
      }
      EXPECT_EQ(extent_reaches(60), both) << "her rows after his end";
      EXPECT_EQ(extent_reaches(80), his_commit ? both : neither) << "his row after his end";
      disconnect_all();
    }
  }
}

// Writers of one spot of a layer, on both roads, and alterations of the layer beside them through
// the listener: each waits for the area or the layer another holds for the moment of its work
// instead of being refused at once, so every write and every alteration answers 0 and every row
// is stored.
TEST_F(TwoRoads, WritersOfOneSpotAndAlterationsOfTheirLayerWaitForEachOther) {
  GV_CONNECTION* maker = connect(true);
  ASSERT_NE(maker, nullptr);
  const std::string table = "ONE_SPOT";
  GV_COLUMN_DEF names[1] = {name_column()};
  ASSERT_EQ(GV_table_create(maker, table.c_str(), 1, names, nullptr), 0) << connection_text(maker);
  ASSERT_GT(create_layer(maker, table), 0);
  constexpr int kWriters = 4, kWrites = 40, kAlterations = 20;
  std::vector<GV_CONNECTION*> writers;
  for (int i = 0; i < kWriters; ++i) {
    writers.push_back(connect(i == 0));  // one direct, the others through the listener
    ASSERT_NE(writers.back(), nullptr);
  }
  GV_CONNECTION* alterer = connect(false);
  ASSERT_NE(alterer, nullptr);
  std::mutex first;
  std::string refusal;
  std::atomic<int> refused{0};
  std::vector<std::thread> writing;
  for (GV_CONNECTION* c : writers)
    writing.emplace_back([&, c] {
      for (int i = 0; i < kWrites; ++i)
        if (const int rc = write_point(c, table, 1, {7, 7}); rc != 0 && refused++ == 0) {
          const std::lock_guard<std::mutex> hold(first);
          refusal = std::to_string(rc) + " " + connection_text(c);
        }
    });
  int alterations_refused = 0;
  std::string alteration_refusal;
  for (int i = 0; i < kAlterations; ++i)
    if (const int rc = describe_layer(alterer, table, "round " + std::to_string(i)); rc != 0 && alterations_refused++ == 0)
      alteration_refusal = std::to_string(rc) + " " + connection_text(alterer);
  for (std::thread& t : writing) t.join();
  EXPECT_EQ(refused.load(), 0) << "first: " << refusal;
  EXPECT_EQ(alterations_refused, 0) << "first: " << alteration_refusal;
  EXPECT_EQ(USER_SQL("SELECT count(*) FROM " + user_role() + "." + table), std::to_string(kWriters * kWrites));
  disconnect_all();
}

// ---- a connection's server, watched ----

// The tasks that may serve a connection: this program's threads (a direct connection's server
// runs on one) and the processes the listener started (one per connection through it).
std::set<pid_t> serving_tasks(pid_t listener) {
  std::set<pid_t> tasks;
  const auto numbers_in = [](const char* folder, const std::function<void(pid_t)>& each) {
    DIR* d = opendir(folder);
    if (!d) return;
    while (const dirent* e = readdir(d))
      if (std::isdigit(static_cast<unsigned char>(e->d_name[0]))) each(static_cast<pid_t>(std::atoi(e->d_name)));
    closedir(d);
  };
  numbers_in("/proc/self/task", [&](pid_t task) { tasks.insert(task); });
  numbers_in("/proc", [&](pid_t process) {
    const std::string stat = listener_test::read_file("/proc/" + std::to_string(process) + "/stat");
    const size_t paren = stat.rfind(')');
    if (paren == std::string::npos) return;
    std::istringstream rest(stat.substr(paren + 1));
    char state = 0;
    pid_t parent = 0;
    if (rest >> state >> parent && parent == listener) tasks.insert(process);
  });
  return tasks;
}

// Whether the task sleeps in the pause between two tries of a lock of the instance's lock table,
// the only sleep of a server's write (its database waits are polls of its socket).
bool in_lock_pause(pid_t task) {
  std::ifstream call("/proc/" + std::to_string(task) + "/syscall");
  long number = -1;
  call >> number;
  return number == SYS_clock_nanosleep || number == SYS_nanosleep;
}

// Watches a server while a request runs: whether it was ever seen in a lock wait's pause.
class PauseWatch {
 public:
  explicit PauseWatch(pid_t task) : task_(task), watcher_([this] {
    while (!done_.load()) {
      if (in_lock_pause(task_)) seen_.store(true);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }) {}
  ~PauseWatch() { finish(); }
  PauseWatch(const PauseWatch&) = delete;
  PauseWatch& operator=(const PauseWatch&) = delete;
  bool finish() {
    if (watcher_.joinable()) {
      done_.store(true);
      watcher_.join();
    }
    return seen_.load();
  }

 private:
  const pid_t task_;
  std::atomic<bool> done_{false}, seen_{false};
  std::thread watcher_;
};

std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

constexpr int kBufferedRows = 20;

// Rows of the name with a point written into the table: one row alone, or `rows` buffered and
// flushed; the stream freed. 0 or the first failing status, with the stream's text of a failure.
int write_here(GV_CONNECTION* c, const std::string& table, const std::string& name, GV_POINT at, int rows,
               std::string* text) {
  const PointShape point(at);
  GV_STREAM* s = nullptr;
  const char* columns[] = {"NAME", "SHAPE"};
  int rc = point.shape ? GV_stream_create(c, &s) : -1;
  if (rc == 0) rc = GV_stream_insert_table(s, table.c_str(), 2, columns);
  if (rc == 0 && rows > 1) rc = GV_stream_set_write_mode(s, GV_WRITE_BUFFERED);
  for (int row = 0; rc == 0 && row < rows; ++row) {
    rc = GV_stream_set_string(s, 1, name.c_str());
    if (rc == 0) rc = GV_stream_set_shape(s, 2, point.shape);
    if (rc == 0) rc = GV_stream_execute(s);
  }
  if (rc == 0 && rows > 1) rc = GV_stream_flush_buffered_writes(s);
  if (rc != 0) *text = s ? stream_text(s) : connection_text(c);
  if (s) {
    const int freed = GV_stream_free(s);
    if (rc == 0 && freed != 0) *text = connection_text(c);
    if (rc == 0) rc = freed;
  }
  return rc;
}

// Units of work that meet refusals: behind a lock held past the instance's bound (1 s here), or
// after a right was taken back.
class UserUnits : public TwoRoads {
 protected:
  UserUnits() { more_defs = "LOCKWAIT 1\n"; }

  // A connection of the plain user and the task that serves it, found as what appeared while it
  // was made.
  std::pair<GV_CONNECTION*, pid_t> connect_watched(bool direct) {
    const std::set<pid_t> before = serving_tasks(pid);
    GV_CONNECTION* c = connect(direct);
    std::set<pid_t> made;
    for (pid_t task : serving_tasks(pid))
      if (!before.count(task)) made.insert(task);
    EXPECT_FALSE(made.empty()) << "no server found";
    return {c, made.empty() ? -1 : *made.begin()};
  }

  // Her table with a point layer, made on her direct connection, and M, another user granted
  // INSERT on it with the use of her schema.
  struct GrantedLayer {
    GV_CONNECTION* hers = nullptr;
    std::string him, qualified;
  };
  GrantedLayer granted_layer(const std::string& prefix, const std::string& table) {
    GrantedLayer g;
    g.him = add_other_role(prefix);
    USER_SQL("GRANT USAGE ON SCHEMA " + user_role() + " TO " + g.him);
    g.hers = connect(true);
    GV_COLUMN_DEF names[1] = {name_column()};
    EXPECT_EQ(GV_table_create(g.hers, table.c_str(), 1, names, nullptr), 0) << connection_text(g.hers);
    EXPECT_GT(create_layer(g.hers, table), 0);
    EXPECT_EQ(GV_layer_grant_access(g.hers, table.c_str(), "SHAPE", 8 /* insert */, 0, g.him.c_str()), 0);
    g.qualified = user_role() + "." + table;
    return g;
  }

  // A buffered load of `rows` points named `name`, spread over the layer beyond the square 0..20
  // (several buffers of the instance's default size), the row `inside` (if any) at 7,7 within it,
  // flushed and freed: 0 or the first failing status, with the stream's text of a failure.
  // `midway`, when given, runs once half of the rows are sent, whatever their answers.
  static int load_points(GV_CONNECTION* c, const std::string& table, const std::string& name, int rows,
                         std::string* text = nullptr, int inside = -1, const std::function<void()>& midway = {}) {
    GV_STREAM* s = nullptr;
    const char* columns[] = {"NAME", "SHAPE"};
    int rc = GV_stream_create(c, &s);
    if (rc == 0) rc = GV_stream_insert_table(s, table.c_str(), 2, columns);
    if (rc == 0) rc = GV_stream_set_write_mode(s, GV_WRITE_BUFFERED);
    for (int row = 0; rc == 0 && row < rows; ++row) {
      const PointShape point(row == inside ? GV_POINT{7, 7}
                                           : GV_POINT{30.0 + (row * 7919) % 970, 30.0 + (row * 104729) % 970});
      rc = point.shape ? GV_stream_set_string(s, 1, name.c_str()) : -1;
      if (rc == 0) rc = GV_stream_set_shape(s, 2, point.shape);
      if (rc == 0) rc = GV_stream_execute(s);
      if (midway && row == rows / 2) midway();
    }
    if (midway && rc != 0) midway();  // refused before half of them
    if (rc == 0) rc = GV_stream_flush_buffered_writes(s);
    if (rc != 0 && text) *text = s ? stream_text(s) : connection_text(c);
    if (s) {
      const int freed = GV_stream_free(s);
      if (rc == 0) rc = freed;
      if (freed != 0 && text && text->empty()) *text = connection_text(c);
    }
    return rc;
  }
};

// Writes into an area of her layer that she holds locked through the listener, his row written
// alone and his buffered load of several buffers spread over the layer with one row in the area:
// each waits for the lock within the instance's bound (1 s here) and answers the lock status,
// while she still holds the area, with a text that says what held it; nothing of it is stored.
// Once she lets the area go his writes are stored.
TEST_F(UserUnits, AWriteIntoAnAreaAnotherHoldsLockedAnswersWithItsText) {
  const auto [hers, him, qualified] = granted_layer("unit_a_", "LOCKED_AREA");
  ASSERT_NE(hers, nullptr);
  GV_CONNECTION* locker = connect(false);
  GV_CONNECTION* his = connect_as(false, him, "pw-" + him);
  ASSERT_NE(locker, nullptr);
  ASSERT_NE(his, nullptr);
  const GV_ENVELOPE area{0, 0, 20, 20};
  ASSERT_EQ(GV_layer_lock_area(locker, "LOCKED_AREA", "SHAPE", 1 /* exclusive */, &area), 0)
      << connection_text(locker);
  constexpr int kLoaded = 2500;  // several buffers
  const struct {
    const char* name;
    int rows;  // 0: one row written alone
  } writes[] = {{"his row alone", 0}, {"his buffered load", kLoaded}};
  for (const auto& w : writes) {
    SCOPED_TRACE(w.name);
    std::string text;
    int rc = 0;
    if (w.rows == 0) {
      const PointShape point({7, 7});
      GV_STREAM* s = nullptr;
      const char* columns[] = {"NAME", "SHAPE"};
      rc = GV_stream_create(his, &s);
      if (rc == 0) rc = GV_stream_insert_table(s, qualified.c_str(), 2, columns);
      if (rc == 0) rc = GV_stream_set_string(s, 1, "behind");
      if (rc == 0) rc = GV_stream_set_shape(s, 2, point.shape);
      if (rc == 0) rc = GV_stream_execute(s);
      text = s ? stream_text(s) : "";
      if (s) GV_stream_free(s);
    } else {
      rc = load_points(his, qualified, "load", w.rows, &text, w.rows / 2);
    }
    EXPECT_EQ(rc, -49) << text;
    EXPECT_NE(text.find("another connection holds a lock on the area of its layer"), std::string::npos) << text;
    EXPECT_NE(text.find("LOCKED_AREA"), std::string::npos) << text;
    EXPECT_EQ(USER_SQL("SELECT count(*) FROM " + qualified), "0");
  }
  ASSERT_EQ(GV_layer_free_lock(locker, "LOCKED_AREA", "SHAPE"), 0) << "still held after the answers: "
                                                                  << connection_text(locker);
  EXPECT_EQ(write_point(his, qualified, 1, {7, 7}), 0) << connection_text(his);
  std::string text;
  EXPECT_EQ(load_points(his, qualified, "load", kLoaded, &text, kLoaded / 2), 0) << text;
  EXPECT_EQ(USER_SQL("SELECT count(*) FROM " + qualified), std::to_string(1 + kLoaded));
  disconnect_all();
}

// Three connections, one direct and two through the listener, each loading thousands of points
// spread over one layer in buffered mode at once (several buffers each, the bound 1 s here), each
// load open with half of its rows sent until the others' are too: none keeps another out, every
// load answers 0, and every row is stored with an id of its own.
TEST_F(UserUnits, ConnectionsLoadingOneLayerAtOnceNeverKeepEachOtherOut) {
  GV_CONNECTION* maker = connect(true);
  ASSERT_NE(maker, nullptr);
  const std::string table = "LOADED_AT_ONCE";
  GV_COLUMN_DEF names[1] = {name_column()};
  ASSERT_EQ(GV_table_create(maker, table.c_str(), 1, names, nullptr), 0) << connection_text(maker);
  ASSERT_GT(create_layer(maker, table), 0);
  constexpr int kLoaders = 3, kRows = 4000;
  std::vector<GV_CONNECTION*> loaders;
  for (int i = 0; i < kLoaders; ++i) {
    loaders.push_back(connect(i == 0));
    ASSERT_NE(loaders.back(), nullptr);
  }
  std::vector<int> answers(kLoaders, -1);
  std::vector<std::string> texts(kLoaders);
  std::latch all_midway(kLoaders);
  std::vector<std::thread> loading;
  for (int i = 0; i < kLoaders; ++i)
    loading.emplace_back([&, i] {
      bool arrived = false;
      answers[i] = load_points(loaders[i], table, "l" + std::to_string(i), kRows, &texts[i], -1, [&] {
        if (!std::exchange(arrived, true)) all_midway.arrive_and_wait();
      });
    });
  for (std::thread& t : loading) t.join();
  for (int i = 0; i < kLoaders; ++i) EXPECT_EQ(answers[i], 0) << "loader " << i << ": " << texts[i];
  EXPECT_EQ(USER_SQL("SELECT string_agg(name || ' ' || n, ', ' ORDER BY name) FROM (SELECT name, count(*) AS n FROM " +
                     user_role() + "." + table + " GROUP BY name) rows"),
            "l0 4000, l1 4000, l2 4000");
  EXPECT_EQ(USER_SQL("SELECT count(*) - count(DISTINCT gv_row_id) FROM " + user_role() + "." + table), "0")
      << "an id twice";
  disconnect_all();
}

// A connection's own area locks against its writes, and another's writes beside them, on both
// roads: its shared lock of the layer, or of an area over the write, keeps its own writes out as it
// keeps out everyone's, and since nobody else can free it the write is refused at once (its
// server never seen in a lock wait) with the lock status and a text naming its own lock; its
// update lock of the layer, or of an area containing the write, lets its writes in, and so do its
// shared area beside the write and its update area that does not contain it. Another connection's
// writes there, through the listener, wait the instance's bound (1 s here, its server seen in the
// lock wait) and answer -49 with their own text wherever the lock covers them, and go in beside
// it; beside a direct connection's lock, which is its own, they go in, as do those of another
// direct connection of the same program. One-row writes and buffered writes alike; nothing of a
// refused write is stored. Each answer is printed with its time.
TEST_F(UserUnits, AConnectionsOwnAreaLocksAgainstItsWritesAndAnothersBesideThem) {
  constexpr int kShared = 2, kExclusive = 1;
  const struct {
    const char* name;
    int mode;
    bool area;           // an area of the layer (0..20 both ways), else the whole layer
    GV_POINT written;    // where the writes go
    bool own_refused;    // its own writes are refused
    bool others_refused; // another's writes there are refused by it (through the listener)
    const char* named;   // how the refusal of its own writes names its lock
  } cases[] = {
      {"its shared lock of the layer", kShared, false, {50, 50}, true, true, "a shared lock of the whole layer"},
      {"its update lock of the layer", kExclusive, false, {50, 50}, false, true, nullptr},
      {"its shared lock of an area over the write", kShared, true, {7, 7}, true, true,
       "a shared lock of an area of that table's layer"},
      {"its shared lock of an area beside the write", kShared, true, {50, 50}, false, false, nullptr},
      {"its update lock of an area containing the write", kExclusive, true, {7, 7}, false, true, nullptr},
      {"its update lock of an area not containing the write", kExclusive, true, {50, 50}, false, false, nullptr},
  };
  const GV_ENVELOPE area{0, 0, 20, 20};
  int round = 0;
  std::vector<std::string> table_lines;
  for (const bool direct : {true, false}) {
    for (const auto& c : cases) {
      const std::string road = direct ? "direct" : "listener";
      SCOPED_TRACE(road + ", " + c.name);
      const auto [mine, my_server] = connect_watched(direct);
      ASSERT_NE(mine, nullptr);
      const std::string table = "OWN_LOCK_" + std::to_string(round++);
      const std::string qualified = user_role() + "." + table;
      GV_COLUMN_DEF names[1] = {name_column()};
      ASSERT_EQ(GV_table_create(mine, table.c_str(), 1, names, nullptr), 0) << connection_text(mine);
      ASSERT_GT(create_layer(mine, table), 0);
      const int rc = c.area ? GV_layer_lock_area(mine, table.c_str(), "SHAPE", c.mode, &area)
                            : GV_layer_lock(mine, table.c_str(), "SHAPE", c.mode);
      ASSERT_EQ(rc, 0) << connection_text(mine);
      const auto stored = [&](const std::string& name) {
        return USER_SQL("SELECT count(*) FROM " + qualified + " WHERE name = '" + name + "'");
      };

      const auto [another, another_server] = connect_watched(false);
      ASSERT_NE(another, nullptr);
      struct Writer {
        const char* who;
        GV_CONNECTION* c;
        pid_t server;
        int expected;
        bool own;
      };
      const bool others_refused = c.others_refused && !direct;
      std::vector<Writer> writers = {
          {"its own", mine, my_server, c.own_refused ? -49 : 0, true},
          {"another's", another, another_server, others_refused ? -49 : 0, false},
      };
      if (direct) {
        const auto [second, second_server] = connect_watched(true);
        ASSERT_NE(second, nullptr);
        writers.push_back({"another direct connection's", second, second_server, 0, false});
      }
      for (const Writer& w : writers)
        for (const bool buffered : {false, true}) {
          const std::string what = std::string(w.who) + (buffered ? " buffered write" : " one-row write");
          SCOPED_TRACE(what);
          const std::string name = std::string(w.own ? "own" : "other") + (buffered ? "_b" : "_r") +
                                   std::to_string(&w - writers.data());
          std::string text;
          PauseWatch watch(w.server);
          const auto began = std::chrono::steady_clock::now();
          const int answer = write_here(w.c, table, name, c.written, buffered ? kBufferedRows : 1, &text);
          const auto took =
              std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began).count();
          const bool waited = watch.finish();
          table_lines.push_back(road + " | " + c.name + " | " + what + " | " + std::to_string(answer) + " | " +
                                std::to_string(took) + " ms | " + (waited ? "waited" : "no wait") + " | " +
                                (answer != 0 ? text : ""));
          EXPECT_EQ(answer, w.expected) << text;
          EXPECT_EQ(stored(name), answer == 0 ? std::to_string(buffered ? kBufferedRows : 1) : "0");
          if (answer == 0) continue;
          EXPECT_NE(upper(text).find(upper(qualified)), std::string::npos) << "the table: " << text;
          if (w.own) {
            EXPECT_FALSE(waited) << "its own lock was waited for";
            EXPECT_NE(text.find(std::string("this connection holds ") + c.named), std::string::npos) << text;
            EXPECT_NE(text.find("refused at once"), std::string::npos) << text;
            EXPECT_EQ(text.find("another connection"), std::string::npos) << text;
          } else {
            EXPECT_TRUE(waited) << "answered without waiting the bound";
            EXPECT_NE(text.find("another connection holds a lock on the area of its layer"), std::string::npos) << text;
          }
        }
      // The lock goes once the answers are in; then its own writes go in.
      EXPECT_EQ(GV_layer_free_lock(mine, table.c_str(), "SHAPE"), 0) << connection_text(mine);
      std::string text;
      EXPECT_EQ(write_here(mine, table, "freed", c.written, kBufferedRows, &text), 0) << text;
      disconnect_all();
    }
  }
  std::printf("road | its own lock | write | status | time | its server | text\n");
  for (const std::string& line : table_lines) std::printf("%s\n", line.c_str());
}

// Every change of rows in an area that a lock keeps out answers the lock status with the same
// kind of text, whatever the change: a row inserted, rows moved within the area by a where clause
// or one row by its id, a row deleted by its id or rows by a where clause. The text names the table and whose
// lock it is: another connection's exclusive lock of the area (the writer through the listener,
// answering once the bound, 1 s here, is over) or the writer's own shared lock of it (on either
// road, answered at once). Nothing of a refused change is done.
TEST_F(UserUnits, EveryChangeOfRowsInALockedAreaNamesTheTableAndWhoseLockItIs) {
  enum class Change { kInsert, kUpdateWhere, kUpdateRow, kDeleteRow, kDeleteWhere };
  const struct {
    const char* name;
    Change change;
  } changes[] = {{"a row inserted", Change::kInsert},
                 {"rows moved by a where clause", Change::kUpdateWhere},
                 {"a row moved by its id", Change::kUpdateRow},
                 {"a row deleted by its id", Change::kDeleteRow},
                 {"rows deleted by a where clause", Change::kDeleteWhere}};
  const struct {
    const char* name;
    bool own;     // the writer's own shared lock, else another connection's exclusive lock
    bool direct;  // the writer's road
    const char* said;
  } locks[] = {{"another connection's lock", false, false, "another connection holds a lock on the area of its layer"},
               {"its own shared lock, direct", true, true, "this connection holds a shared lock of an area of that table's layer"},
               {"its own shared lock, through the listener", true, false,
                "this connection holds a shared lock of an area of that table's layer"}};
  int round = 0;
  for (const auto& l : locks)
    for (const auto& c : changes) {
      SCOPED_TRACE(std::string(c.name) + ", " + l.name);
      GV_CONNECTION* writer = connect(l.direct);
      GV_CONNECTION* locker = l.own ? writer : connect(false);
      ASSERT_NE(writer, nullptr);
      ASSERT_NE(locker, nullptr);
      const std::string table = "LOCKED_CHANGES_" + std::to_string(++round);
      const std::string qualified = user_role() + "." + table;
      GV_COLUMN_DEF names[1] = {name_column()};
      ASSERT_EQ(GV_table_create(writer, table.c_str(), 1, names, nullptr), 0) << connection_text(writer);
      ASSERT_GT(create_layer(writer, table), 0);
      std::string text;
      ASSERT_EQ(write_here(writer, table, "there", {7, 7}, 1, &text), 0) << text;
      const std::string before = USER_SQL("SELECT string_agg(name, ',') FROM " + qualified);
      const int32_t row_id = std::stoi(USER_SQL("SELECT gv_row_id FROM " + qualified));
      const GV_ENVELOPE area{0, 0, 20, 20};
      ASSERT_EQ(GV_layer_lock_area(locker, table.c_str(), "SHAPE", l.own ? 2 : 1, &area), 0) << connection_text(locker);

      GV_STREAM* s = nullptr;
      ASSERT_EQ(GV_stream_create(writer, &s), 0);
      // An update moves the row within the area.
      const PointShape moved({8, 8});
      const char* columns[] = {"NAME", "SHAPE"};
      const auto set_values = [&] {
        int set = GV_stream_set_string(s, 1, "updated");
        if (set == 0) set = GV_stream_set_shape(s, 2, moved.shape);
        return set == 0 ? GV_stream_execute(s) : set;
      };
      int rc = 0;
      switch (c.change) {
        case Change::kInsert: rc = write_here(writer, table, "inserted", {7, 7}, 1, &text); break;
        case Change::kUpdateWhere:
          rc = GV_stream_update_table(s, table.c_str(), 2, columns, "NAME = 'there'");
          if (rc == 0) rc = set_values();
          break;
        case Change::kUpdateRow:
          rc = GV_stream_set_row(s, table.c_str(), row_id, 2, columns);
          if (rc == 0) rc = set_values();
          break;
        case Change::kDeleteRow: rc = GV_stream_delete_row(s, table.c_str(), row_id); break;
        case Change::kDeleteWhere: rc = GV_stream_delete_from_table(s, table.c_str(), "NAME = 'there'"); break;
      }
      if (c.change != Change::kInsert) text = stream_text(s);
      GV_stream_free(s);
      std::printf("%s, %s: %d %s\n", c.name, l.name, rc, text.c_str());
      EXPECT_EQ(rc, -49) << text;
      EXPECT_NE(upper(text).find(upper(qualified)), std::string::npos) << "the table: " << text;
      EXPECT_NE(text.find(l.said), std::string::npos) << text;
      EXPECT_EQ(USER_SQL("SELECT string_agg(name, ',') FROM " + qualified), before) << "nothing of it is done";
      disconnect_all();
    }
}

// Two streams of one connection load one layer at once, buffered and row by row, interleaved, on
// both roads, its own update lock of the layer held or none: no write of one is refused for the
// other's, every row stored.
TEST_F(UserUnits, OneConnectionsStreamsLoadingOneLayerNeverRefuseEachOther) {
  int round = 0;
  for (const bool direct : {true, false})
    for (const bool locked : {false, true}) {
      SCOPED_TRACE(std::string(direct ? "direct" : "listener") + (locked ? ", its update lock held" : ""));
      GV_CONNECTION* c = connect(direct);
      ASSERT_NE(c, nullptr);
      const std::string table = "TWO_STREAMS_" + std::to_string(round++);
      GV_COLUMN_DEF names[1] = {name_column()};
      ASSERT_EQ(GV_table_create(c, table.c_str(), 1, names, nullptr), 0) << connection_text(c);
      ASSERT_GT(create_layer(c, table), 0);
      if (locked) {
        ASSERT_EQ(GV_layer_lock(c, table.c_str(), "SHAPE", 1 /* exclusive */), 0) << connection_text(c);
      }
      const char* columns[] = {"NAME", "SHAPE"};
      GV_STREAM* streams[3] = {};
      for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(GV_stream_create(c, &streams[i]), 0);
        ASSERT_EQ(GV_stream_insert_table(streams[i], table.c_str(), 2, columns), 0) << stream_text(streams[i]);
        if (i < 2) {
          ASSERT_EQ(GV_stream_set_write_mode(streams[i], GV_WRITE_BUFFERED), 0);
        }
      }
      constexpr int kRows = 600;  // several buffers each
      for (int row = 0; row < kRows; ++row)
        for (int i = 0; i < 3; ++i) {
          if (i == 2 && row % 20 != 0) continue;  // a row written alone now and then
          const PointShape point({7.0 + row % 13, 7.0 + row % 11});
          ASSERT_EQ(GV_stream_set_string(streams[i], 1, ("s" + std::to_string(i)).c_str()), 0);
          ASSERT_EQ(GV_stream_set_shape(streams[i], 2, point.shape), 0);
          ASSERT_EQ(GV_stream_execute(streams[i]), 0) << "stream " << i << ", row " << row << ": " << stream_text(streams[i]);
        }
      for (int i = 0; i < 2; ++i) EXPECT_EQ(GV_stream_flush_buffered_writes(streams[i]), 0) << stream_text(streams[i]);
      for (GV_STREAM* s : streams) EXPECT_EQ(GV_stream_free(s), 0) << connection_text(c);
      EXPECT_EQ(USER_SQL("SELECT string_agg(name || ' ' || n, ', ' ORDER BY name) FROM (SELECT name, count(*) AS n FROM " +
                         user_role() + "." + table + " GROUP BY name) rows"),
                "s0 600, s1 600, s2 30");
      disconnect_all();
    }
}

// A write behind another connection's lock waits for it, within the instance's bound, and goes in
// once the holder lets go: the holder's exclusive lock of an area through the listener, the row
// written alone and the buffered load with a row there each by another connection through the
// listener; the holder lets go once the writer's server is seen waiting for the lock, and the write
// then answers 0 and is stored. The bound (30 s here) is a safety net only.
class LocksLetGo : public UserUnits {
 protected:
  LocksLetGo() { more_defs = "LOCKWAIT 30\n"; }
};

TEST_F(LocksLetGo, AWriteBehindAnothersAreaLockWaitsForItAndGoesInOnceItIsLetGo) {
  GV_CONNECTION* maker = connect(false);
  ASSERT_NE(maker, nullptr);
  const std::string table = "LET_GO";
  GV_COLUMN_DEF names[1] = {name_column()};
  ASSERT_EQ(GV_table_create(maker, table.c_str(), 1, names, nullptr), 0) << connection_text(maker);
  ASSERT_GT(create_layer(maker, table), 0);
  const GV_ENVELOPE area{0, 0, 20, 20};
  for (const bool buffered : {false, true}) {
    SCOPED_TRACE(buffered ? "a buffered load" : "a row written alone");
    GV_CONNECTION* holder = connect(false);
    const std::pair<GV_CONNECTION*, pid_t> watched = connect_watched(false);
    GV_CONNECTION* writer = watched.first;
    const pid_t server = watched.second;
    ASSERT_NE(holder, nullptr);
    ASSERT_NE(writer, nullptr);
    ASSERT_EQ(GV_layer_lock_area(holder, table.c_str(), "SHAPE", 1 /* exclusive */, &area), 0) << connection_text(holder);
    const std::string name = buffered ? "buffered" : "alone";
    std::atomic<bool> released{false}, answered{false};
    bool answered_after = false;
    int answer = -1;
    std::string text;
    std::thread writing([&] {
      answer = write_here(writer, table, name, {7, 7}, buffered ? kBufferedRows : 1, &text);
      answered_after = released.load();
      answered = true;
    });
    const bool seen_waiting = listener_test::eventually([&] { return answered.load() || in_lock_pause(server); }, 60) &&
                              !answered.load();
    released = true;
    EXPECT_EQ(GV_layer_free_lock(holder, table.c_str(), "SHAPE"), 0) << connection_text(holder);
    writing.join();
    EXPECT_TRUE(seen_waiting) << "the writer was not seen waiting for the lock: " << answer << " " << text;
    EXPECT_TRUE(answered_after) << "answered before the holder let go";
    EXPECT_EQ(answer, 0) << text;
    EXPECT_EQ(USER_SQL("SELECT count(*) FROM " + user_role() + "." + table + " WHERE name = '" + name + "'"),
              std::to_string(buffered ? kBufferedRows : 1));
  }
  disconnect_all();
}

// An extent write the system refuses reaches the caller of the free with its status and its
// text, on both roads: M, granted INSERT on her layer's table, writes a point and loses the
// right before he frees the stream; the free answers -1010 with a text, and his row is stored.
TEST_F(UserUnits, ARefusedExtentWriteReachesTheFreeWithItsStatusAndText) {
  const auto [hers, him, qualified] = granted_layer("unit_r_", "REFUSED");
  ASSERT_NE(hers, nullptr);
  for (const bool direct : {true, false}) {
    SCOPED_TRACE(direct ? "direct" : "through the listener");
    if (!direct) {
      ASSERT_EQ(GV_layer_grant_access(hers, "REFUSED", "SHAPE", 8 /* insert */, 0, him.c_str()), 0);
    }
    GV_CONNECTION* his = connect_as(direct, him, "pw-" + him);
    ASSERT_NE(his, nullptr);
    const PointShape point({direct ? 70.0 : 75.0, 70});
    GV_STREAM* s = nullptr;
    const char* columns[] = {"NAME", "SHAPE"};
    ASSERT_EQ(GV_stream_create(his, &s), 0);
    ASSERT_EQ(GV_stream_insert_table(s, qualified.c_str(), 2, columns), 0) << stream_text(s);
    ASSERT_EQ(GV_stream_set_string(s, 1, "refused"), 0);
    ASSERT_EQ(GV_stream_set_shape(s, 2, point.shape), 0);
    ASSERT_EQ(GV_stream_execute(s), 0) << stream_text(s);
    ASSERT_EQ(GV_layer_revoke_access(hers, "REFUSED", "SHAPE", 8, him.c_str()), 0) << connection_text(hers);
    EXPECT_EQ(GV_stream_free(s), -1010);
    const std::string text = connection_text(his);
    EXPECT_TRUE(has_text(text)) << "the refusal's text";
    std::printf("refused free: %s\n", text.c_str());
  }
  EXPECT_EQ(USER_SQL("SELECT count(*) FROM " + qualified + " WHERE name = 'refused'"), "2");
}

// An extent write refused where it is made, at the commit, is the commit's answer with its text:
// while she keeps an alteration of her layer's description open (the layer's catalogue row
// held), M's point written in a user transaction and freed answers 0, and his commit answers a
// refusal with a text once the bound has passed, none of his rows stored; written outside a user
// transaction, his free answers -1010 with a text and the row is stored. On both roads.
TEST_F(UserUnits, AnExtentWriteRefusedAtTheCommitIsTheCommitsAnswerWithItsText) {
  const auto [hers, him, qualified] = granted_layer("unit_c_", "HELD");
  ASSERT_NE(hers, nullptr);
  const std::string count = "SELECT count(*) FROM " + qualified;
  double x = 20;
  for (const bool direct : {true, false}) {
    for (const bool in_unit : {true, false}) {
      SCOPED_TRACE(std::string(direct ? "direct" : "through the listener") + (in_unit ? ", in a user transaction" : ""));
      GV_CONNECTION* his = connect_as(direct, him, "pw-" + him);
      ASSERT_NE(his, nullptr);
      ASSERT_EQ(GV_connection_start_transaction(hers), 0) << connection_text(hers);
      ASSERT_EQ(describe_layer(hers, "HELD", "held " + std::to_string(x)), 0) << connection_text(hers);
      const std::string before = USER_SQL(count);
      if (in_unit) {
        ASSERT_EQ(GV_connection_start_transaction(his), 0) << connection_text(his);
      }
      const int freed = write_point(his, qualified, 1, {x += 5, x});
      if (in_unit) {
        EXPECT_EQ(freed, 0) << connection_text(his);
        EXPECT_NE(GV_connection_commit_transaction(his), 0);
        EXPECT_TRUE(has_text(connection_text(his))) << "the refused commit's text";
        EXPECT_EQ(USER_SQL(count), before) << "rows of a refused commit";
      } else {
        EXPECT_EQ(freed, -1010);
        EXPECT_TRUE(has_text(connection_text(his))) << "the refused extent write's text";
        EXPECT_EQ(USER_SQL(count), std::to_string(std::stoi(before) + 1)) << "the row of a free refused its extent";
      }
      std::printf("%s: %s\n", in_unit ? "refused commit" : "refused free", connection_text(his).c_str());
      EXPECT_EQ(GV_connection_rollback_transaction(hers), 0) << connection_text(hers);
    }
  }
}

// A statement's outcome in a SQL session: "ok", or its SQLSTATE and message.
std::string outcome_of(Session& s, const std::string& text) {
  PGresult* r = PQexec(s.pg, text.c_str());
  const ExecStatusType status = PQresultStatus(r);
  std::string out = "ok";
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
    const char* state = PQresultErrorField(r, PG_DIAG_SQLSTATE);
    out = std::string(state ? state : "?????") + " " + PQresultErrorMessage(r);
  }
  PQclear(r);
  return out;
}

// The statement that reads the layer's extent in the catalogue, and the extent it read: minx, miny,
// maxx, maxy.
std::string extent_row(int32_t layer) {
  return "SELECT minx || ' ' || miny || ' ' || maxx || ' ' || maxy FROM gvb.layers WHERE layer_id = " +
         std::to_string(layer);
}
std::array<double, 4> extent_read(const std::string& row) {
  std::array<double, 4> e{};
  std::istringstream in(row);
  for (double& v : e) {
    std::string word;
    in >> word;
    v = word.empty() ? std::nan("") : std::strtod(word.c_str(), nullptr);
  }
  return e;
}

// Whether the extent is a box of finite numbers that covers every point listed (x = y).
bool covers(const std::array<double, 4>& e, const std::vector<double>& points) {
  for (const double v : e)
    if (!std::isfinite(v)) return false;
  for (const double p : points)
    if (p < e[0] || p < e[1] || p > e[2] || p > e[3]) return false;
  return e[0] <= e[2] && e[1] <= e[3];
}

// M's unit in SQL, with no lock wait bound of its own, grows her layer's extent and then his own
// later layer's, whose catalogue row another connection of his holds in an open user transaction
// (his description alteration). His commit takes the rows in key order, hers first: it must not
// keep hers while it waits for his. Her writes and frees on both roads meanwhile answer 0 while
// his commit still waits, no session of hers waiting for a lock, and after each her catalogue
// extent covers her committed rows. His commit is refused with its text within the system's bound
// (5 seconds for a session that sets none) while his holder still holds his row (it lets go once
// the commit has answered), and nothing of his unit is stored.
TEST_F(UserUnits, AGranteesCommitWaitingForHisOwnRowHoldsNoneOfHersAndIsRefusedWithinTheBound) {
  const auto [hers, him, qualified] = granted_layer("unit_k_", "HERS_K");
  ASSERT_NE(hers, nullptr);
  GV_CONNECTION* her_listener = connect(false);
  GV_CONNECTION* his = connect_as(true, him, "pw-" + him);
  GV_CONNECTION* his_holder = connect_as(false, him, "pw-" + him);
  ASSERT_NE(her_listener, nullptr);
  ASSERT_NE(his, nullptr);
  ASSERT_NE(his_holder, nullptr);
  GV_COLUMN_DEF names[1] = {name_column()};
  ASSERT_EQ(GV_table_create(his, "HIS_K", 1, names, nullptr), 0) << connection_text(his);
  const int32_t his_layer = create_layer(his, "HIS_K");
  const int32_t her_layer = std::stoi(sql("SELECT layer_id FROM gvb.layers WHERE table_name = 'HERS_K'"));
  ASSERT_GT(his_layer, her_layer) << "her row comes first in the commit's order";
  std::vector<double> her_points = {5};
  ASSERT_EQ(write_point(hers, "HERS_K", 1, {5, 5}), 0) << connection_text(hers);
  const std::string his_extent_before = sql("SELECT maxx FROM gvb.layers WHERE layer_id = " + std::to_string(his_layer));

  ASSERT_EQ(GV_connection_start_transaction(his_holder), 0) << connection_text(his_holder);
  ASSERT_EQ(describe_layer(his_holder, "HIS_K", "held"), 0) << connection_text(his_holder);
  Session unit(database, him, "pw-" + him);
  ASSERT_TRUE(unit.ok());
  const std::string unit_pid = unit.run("SELECT pg_catalog.pg_backend_pid()");
  ASSERT_EQ(unit.run("BEGIN"), "");
  ASSERT_EQ(unit.run("CALL gvb.gvb_update_ly_ext(" + std::to_string(her_layer) + ", 29.9, 29.9, 30.1, 30.1, NULL, NULL)"),
            "0");
  ASSERT_EQ(unit.run("CALL gvb.gvb_update_ly_ext(" + std::to_string(his_layer) + ", 0, 0, 1, 1, NULL, NULL)"), "0");
  const auto began = std::chrono::steady_clock::now();
  auto commit = std::async(std::launch::async, [&] { return outcome_of(unit, "COMMIT"); });
  const std::string his_waits = "SELECT count(*) FROM pg_catalog.pg_locks WHERE NOT granted AND pid = " + unit_pid;
  listener_test::eventually([&] { return sql(his_waits) != "0" || commit.wait_for(std::chrono::seconds(0)) ==
                                                                       std::future_status::ready; }, 60);

  double x = 10;
  for (GV_CONNECTION* c : {hers, her_listener}) {
    SCOPED_TRACE(c == hers ? "her direct road" : "her road through the listener");
    const BesideOpenUnit free = beside_open_unit([&] { return write_point(c, "HERS_K", 1, {x, x}); },
                                                 [&] { return USER_SQL(kLockWaits); });
    EXPECT_EQ(free.answer, 0) << connection_text(c);
    EXPECT_FALSE(free.waited) << "her free waited for a lock his commit held";
    her_points.push_back(x);
    const std::array<double, 4> e = extent_read(sql(extent_row(her_layer)));
    EXPECT_TRUE(covers(e, her_points)) << "her extent " << e[0] << " " << e[1] << " " << e[2] << " " << e[3];
    EXPECT_EQ(commit.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
        << "his commit ended before her write: it did not wait for his row";
    x += 5;
  }

  // The holder lets go once the commit has answered (two minutes are a safety net only).
  const bool answered_first = commit.wait_until(began + std::chrono::seconds(120)) == std::future_status::ready;
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
  EXPECT_EQ(GV_connection_rollback_transaction(his_holder), 0) << connection_text(his_holder);
  const std::string answer = commit.get();
  std::printf("his commit after %lld ms: %s\n", static_cast<long long>(took.count()), answer.c_str());
  EXPECT_TRUE(answered_first) << "his commit answered only after his holder let go";
  EXPECT_NE(answer, "ok") << "his commit was not refused";
  EXPECT_NE(answer.find("extent of layer " + std::to_string(his_layer)), std::string::npos) << answer;
  const std::array<double, 4> e = extent_read(sql(extent_row(her_layer)));
  EXPECT_TRUE(covers(e, her_points)) << "her extent after his refused commit";
  EXPECT_LT(e[2], 29.9) << "his refused unit grew her extent";
  EXPECT_EQ(sql("SELECT maxx FROM gvb.layers WHERE layer_id = " + std::to_string(his_layer)), his_extent_before);
  disconnect_all();
}

// An extent is a box of finite numbers on the grid its layer's coordinate reference lays out
// (here -100 .. 2147383.646 on each axis, a thousand units to one): the system's routine that
// grows it refuses, from the grantee and from the owner alike, a NaN, an infinity (22003), a box
// whose minimum lies beyond its maximum (22023) and a box that reaches beyond the grid, however
// little (22003), each with a text naming the layer, and the layer's alteration through the client
// refuses such an extent on both roads with its text; her extent stays what her rows made it. An
// extent an older build let become NaN is made a finite box again by her next write. The whole
// grid, touching its edges, is taken from either caller and on either road. The grantee holds
// SELECT and INSERT on her layer's table (the layer's insert grant brings SELECT with it).
TEST_F(UserUnits, AnExtentTakesOnlyAFiniteBoxOnItsLayersGridFromAnyCallerOnEveryRoad) {
  const auto [hers, him, qualified] = granted_layer("unit_n_", "FINITE");
  ASSERT_NE(hers, nullptr);
  ASSERT_EQ(write_point(hers, "FINITE", 1, {5, 5}), 0) << connection_text(hers);
  ASSERT_EQ(write_point(hers, "FINITE", 1, {10, 10}), 0) << connection_text(hers);
  const int32_t layer = std::stoi(sql("SELECT layer_id FROM gvb.layers WHERE table_name = 'FINITE'"));
  const std::array<double, 4> before = extent_read(sql(extent_row(layer)));
  ASSERT_TRUE(covers(before, {5, 10}));
  struct Case {
    const char* bounds;
    const char* state;
    const char* text;
  };
  const char* beyond = "lie beyond what its coordinate reference holds, -100 -100 .. 2147383.646 2147383.646";
  const Case cases[] = {
      {"-1e308, -1e308, 1.797e308, 1e308", "22003", beyond},
      {"'NaN', 'NaN', 'NaN', 'NaN'", "22003", "must be finite numbers"},
      {"0, 0, 'Infinity', 1", "22003", "must be finite numbers"},
      {"'-Infinity', 0, 1, 1", "22003", "must be finite numbers"},
      {"0, 'NaN', 1, 1", "22003", "must be finite numbers"},
      {"20, 1, 1, 30", "22023", "lies beyond its maximum"},
      {"-100.001, 0, 10, 10", "22003", beyond},
      {"0, -100.001, 10, 10", "22003", beyond},
      {"0, 0, 2147383.647, 10", "22003", beyond},
      {"0, 0, 10, 2147383.647", "22003", beyond},
      {"-1e308, 0, 10, 10", "22003", beyond},
  };
  Session grantee(database, him, "pw-" + him), owner(database, user_role(), user_password());
  ASSERT_TRUE(grantee.ok() && owner.ok());
  const std::string call = "CALL gvb.gvb_update_ly_ext(" + std::to_string(layer) + ", ";
  for (Session* caller : {&grantee, &owner})
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(caller == &grantee ? "the grantee: " : "the owner: ") + c.bounds);
      const std::string answer = outcome_of(*caller, call + c.bounds + ", NULL, NULL)");
      std::printf("%s (%s): %s%s", caller == &grantee ? "grantee" : "owner", c.bounds, answer.c_str(),
                  answer.ends_with('\n') ? "" : "\n");
      EXPECT_EQ(answer.substr(0, 5), c.state) << answer;
      EXPECT_NE(answer.find("extent of layer " + std::to_string(layer)), std::string::npos) << answer;
      EXPECT_NE(answer.find(c.text), std::string::npos) << answer;
    }
  EXPECT_EQ(extent_read(sql(extent_row(layer))), before);

  const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
  const struct {
    GV_ENVELOPE extent;
    const char* text;
  } unstorable[] = {{{nan, 0, 1, 1}, "must be finite numbers"},
                    {{0, 0, inf, 1}, "must be finite numbers"},
                    {{-1e308, -1e308, 1.797e308, 1e308}, beyond},
                    {{0, 0, 2147383.647, 10}, beyond}};
  for (const bool direct : {true, false}) {
    GV_CONNECTION* c = direct ? hers : connect(false);
    ASSERT_NE(c, nullptr);
    for (const auto& u : unstorable) {
      const GV_ENVELOPE& e = u.extent;
      SCOPED_TRACE(std::string(direct ? "direct: " : "through the listener: ") + std::to_string(e.minx) + " " +
                   std::to_string(e.maxx));
      const int rc = two_roads::alter(c, "FINITE", [&](GV_LAYERINFO* info) { return GV_layerinfo_set_envelope(info, &e); });
      std::printf("%s alter (%g %g %g %g): %d %s\n", direct ? "direct" : "listener", e.minx, e.miny, e.maxx, e.maxy,
                  rc, connection_text(c).c_str());
      EXPECT_NE(rc, 0);
      EXPECT_NE(connection_text(c).find(u.text), std::string::npos) << connection_text(c);
    }
  }
  EXPECT_EQ(extent_read(sql(extent_row(layer))), before);

  sql("UPDATE gvb.layers SET maxx = 'NaN', maxy = 'NaN' WHERE layer_id = " + std::to_string(layer));
  ASSERT_EQ(write_point(hers, "FINITE", 1, {7, 7}), 0) << connection_text(hers);
  const std::array<double, 4> healed = extent_read(sql(extent_row(layer)));
  EXPECT_TRUE(covers(healed, {7})) << healed[0] << " " << healed[1] << " " << healed[2] << " " << healed[3];

  // The whole grid, its edges touched: grown by either caller, set on either road.
  const std::array<double, 4> whole{-100, -100, 2147383.646, 2147383.646};
  for (Session* caller : {&grantee, &owner}) {
    const std::string answer = outcome_of(*caller, call + "-100, -100, 2147383.646, 2147383.646, NULL, NULL)");
    std::printf("%s (the whole grid): %s\n", caller == &grantee ? "grantee" : "owner", answer.c_str());
    EXPECT_EQ(answer, "ok");
    EXPECT_EQ(extent_read(sql(extent_row(layer))), whole);
  }
  for (const bool direct : {true, false}) {
    GV_CONNECTION* c = direct ? hers : connect(false);
    ASSERT_NE(c, nullptr);
    const GV_ENVELOPE edges{-100, -100, 2147383.646, 2147383.646}, inside{-100.0004, 0, 10, 2147383.6464};
    for (const GV_ENVELOPE& e : {inside, edges}) {
      const int rc = two_roads::alter(c, "FINITE", [&](GV_LAYERINFO* info) { return GV_layerinfo_set_envelope(info, &e); });
      std::printf("%s alter (%.7g %g %.11g %.11g): %d\n", direct ? "direct" : "listener", e.minx, e.miny, e.maxx,
                  e.maxy, rc);
      EXPECT_EQ(rc, 0) << connection_text(c);
      EXPECT_EQ(extent_read(sql(extent_row(layer))), (std::array<double, 4>{e.minx, e.miny, e.maxx, e.maxy}));
    }
  }
  disconnect_all();
}

// ---- a grantee's state under another's state ----

enum class Her { kOpens, kOpensAfterHim, kDeletes };
enum class His { kCommits, kRollsBack };

struct StateCase {
  const char* name;
  Her her;
  His his;
  int her_answer;      // her opening's or deletion's
  bool his_committed;  // his child stands
  bool open_after;     // her state is open in the end
};
constexpr StateCase kStateCases[] = {
    {"she opens her state, then he commits", Her::kOpens, His::kCommits, 0, false, true},
    {"she opens her state, then he rolls back", Her::kOpens, His::kRollsBack, 0, false, true},
    {"he commits, then she opens her state", Her::kOpensAfterHim, His::kCommits, -175, true, false},
    {"she deletes her state, he commits while she waits", Her::kDeletes, His::kCommits, -175, true, false},
};

// M makes a state under her closed state in a user transaction and keeps it open. Her opening of
// her state answers 0 at once, no session of hers waiting for a lock; his commit is then refused
// with its text and leaves no state under her open one (his rollback leaves none either). Once his
// child is committed, her opening answers -175. Her deletion of the state waits for his unit (it
// keeps the parent of his state), and once he commits it answers -175 and deletes nothing. Her
// road and his differ, each way round.
TEST_F(TwoRoads, AStateMadeUnderAnothersClosedStateInAnOpenUnitHoldsNothingHerOpeningNeeds) {
  const std::string him = add_other_role("unit_s_");
  for (const bool his_direct : {true, false}) {
    GV_CONNECTION* hers = connect(!his_direct);
    GV_CONNECTION* his = connect_as(his_direct, him, "pw-" + him);
    ASSERT_NE(hers, nullptr);
    ASSERT_NE(his, nullptr);
    for (const StateCase& c : kStateCases) {
      SCOPED_TRACE(std::string(his_direct ? "he direct, she through the listener: " : "he through the listener, "
                                                                                      "she direct: ") + c.name);
      const int32_t parent = create_state(hers);
      ASSERT_GT(parent, 0);
      ASSERT_EQ(GV_state_close(hers, parent), 0) << connection_text(hers);
      const std::string p = std::to_string(parent);
      ASSERT_EQ(GV_connection_start_transaction(his), 0) << connection_text(his);
      GV_STATEINFO* fresh = nullptr;
      GV_STATEINFO* made = nullptr;
      ASSERT_EQ(GV_stateinfo_create(&fresh), 0);
      ASSERT_EQ(GV_stateinfo_create(&made), 0);
      EXPECT_EQ(GV_state_create(his, fresh, parent, made), 0) << connection_text(his);
      GV_stateinfo_free(fresh);
      GV_stateinfo_free(made);

      auto his_end = [&] {
        const int ended = c.his == His::kCommits ? GV_connection_commit_transaction(his)
                                                 : GV_connection_rollback_transaction(his);
        if (c.his == His::kCommits && !c.his_committed) {
          EXPECT_NE(ended, 0) << "his state under her open state was committed";
          EXPECT_TRUE(has_text(connection_text(his))) << "his refused commit without its text";
          std::printf("%s: his commit answered %d: %s\n", c.name, ended, connection_text(his).c_str());
        } else {
          EXPECT_EQ(ended, 0) << connection_text(his);
        }
      };
      int answer = 0;
      if (c.her == Her::kOpens) {
        const BesideOpenUnit opened = beside_open_unit([&] { return GV_state_open(hers, parent); },
                                                       [&] { return USER_SQL(kLockWaits); });
        answer = opened.answer;
        EXPECT_FALSE(opened.waited) << "her opening waited for a lock while his unit was open";
        his_end();
      } else if (c.her == Her::kOpensAfterHim) {
        his_end();
        answer = GV_state_open(hers, parent);
      } else {
        std::atomic<bool> answered{false};
        std::thread deleting([&] {
          answer = GV_state_delete(hers, parent);
          answered = true;
        });
        EXPECT_TRUE(listener_test::eventually([&] { return answered.load() || USER_SQL(kLockWaits) != "0"; }));
        EXPECT_FALSE(answered.load()) << "her deletion did not wait for his unit: " << answer;
        his_end();
        deleting.join();
      }
      EXPECT_EQ(answer, c.her_answer) << connection_text(hers);
      EXPECT_EQ(sql("SELECT count(*) FROM gvb.states WHERE parent_state_id = " + p), c.his_committed ? "1" : "0");
      EXPECT_EQ(sql("SELECT closing_time IS NULL FROM gvb.states WHERE state_id = " + p), c.open_after ? "t" : "f");
    }
    disconnect_all();
  }
}

}  // namespace
