// What a session draws: the session's record of its draws, which keeps only the runs it can
// still store, bounded however long the session draws.
#include <libpq-fe.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "client/admin/two_roads_fixture.h"
#include "server/listener/listener_fixture.h"
#include <gvb81.h>

namespace {

using two_roads::Session;
using two_roads::TwoRoads;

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

  // A table of hers with system row ids (OBJECTID), made on a direct connection: its
  // registration id.
  int32_t numbered_table(const char* name) {
    GV_CONNECTION* c = connect(true);
    std::array<GV_COLUMN_DEF, 2> numbered = numbered_columns();
    EXPECT_EQ(GV_table_create(c, name, 2, numbered.data(), nullptr), 0);
    return registration_id(c, name);
  }

  // The server log of the private cluster (beside its socket folder).
  static std::string server_log() {
    std::ifstream in(std::filesystem::path(svrsys_test::env("PGHOST")).parent_path() / "server.log");
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
};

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
  // His session's memory, as the cluster's log shows it at the superuser's asking.
  const size_t logged_before = server_log().size();
  ASSERT_EQ(svrsys_test::pg_super(database, "SELECT pg_log_backend_memory_contexts(" + pid + ")"), "t");
  const std::regex line("\\[" + pid + "\\] LOG:  level: 1; gvbcli ids drawn: ([0-9]+) total");
  std::smatch found;
  std::string logged;
  for (int tries = 0; tries < 3000; ++tries) {  // the line comes as his idle session takes the signal
    logged = server_log().substr(logged_before);
    if (std::regex_search(logged, found, line)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_FALSE(found.empty()) << "no memory line of session " << pid;
  EXPECT_LT(std::stoll(found[1]), 128 * 1024) << found[0];
  EXPECT_EQ(his.run("SELECT count(*) FROM " + table), std::to_string(15 + 16 + 16 + 1 + 50000 * 4));
}

}  // namespace
