// A user's unit of work is his, on both roads: rows written in a user transaction through a
// buffered stream freed or closed, or a plain stream of one row, are seen by nobody else until
// his commit and are gone after his rollback, and the database's statement log shows no end of
// the transaction but his; units committed beside another road's truncations are stored whole
// when the commit answers 0 and not at all when it refuses, the refusal with its text; a
// registration's alteration that adds the row-id column and makes the table multiversioned is
// whole or undone, also when one half of it is refused, inside a user transaction or not; a used-up
// id source says how far its ids are handed out.
#include <atomic>
#include <cctype>
#include <fstream>
#include <regex>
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

// The statements in the log text that end a transaction (a savepoint's rollback is none).
std::vector<std::string> transaction_ends(const std::string& log) {
  static const std::regex end(R"((statement|execute [^:]*): *(COMMIT|END|ROLLBACK|ABORT)\b(?! TO))",
                              std::regex::icase);
  std::vector<std::string> ends;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);)
    if (std::regex_search(line, end)) ends.push_back(line);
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
        EXPECT_EQ(transaction_ends(window), std::vector<std::string>{}) << "the unit was ended by another than its user";
        const std::streamoff at_end = server_log_size();
        if (commit) {
          EXPECT_EQ(GV_connection_commit_transaction(w), 0) << connection_text(w);
          EXPECT_EQ(svrsys_test::pg_super(database, count), std::to_string(unit.rows));
          EXPECT_EQ(transaction_ends(server_log_from(at_end)).size(), 1u) << "the user's commit";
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

}  // namespace
