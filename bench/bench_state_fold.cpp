// The state tree's fold: rows folded a second by the administrator's compression of a plain user's
// multiversioned table (its row ids the system's, so that every row passes the system's guard)
// against the same fold written as plain SQL statements run by the table's owner in one
// transaction, in the same run. Each turn a chain of the owner's states is made under a kept state
// (a state with GVB_BENCH_FOLD_ROWS edited rows, default 150,000, and its child, which a version
// keeps), then folded: ours through a direct connection of the administrator
// (GV_state_compress_tree, which trims the chain into the child as the table's owner), the
// reference by the trim's own statements on the same kind of chain. The turns alternate (in odd
// turns the reference goes first, GVB_BENCH_TURNS, default 3), medians; every turn's folded rows
// (the child's adds and deletes) are compared with the reference's. The last line is ours over
// the reference.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_cli_common.h"
#include "bench_compare.h"
#include "bench_instance_catalogue.h"
#include "bench_layer_load.h"
#include <gvb81.h>

namespace {

using Clock = std::chrono::steady_clock;

void check(int rc, const char* what) {
  if (rc != 0) benchinstance::fail(what, rc);
}

GV_CONNECTION* direct(const std::string& database, const std::string& user, const std::string& password) {
  GV_ERROR error{};
  GV_CONNECTION* c = nullptr;
  const int rc = GV_connection_create(nullptr, ("gvb:db2:" + database).c_str(), nullptr, user.c_str(),
                                      password.c_str(), &error, &c);
  if (rc != 0) std::fprintf(stderr, "%s %s\n", error.error_text, error.dbms_text);
  check(rc, "direct connection");
  return c;
}

// A child of the parent (closed first unless it is 0): its id.
int32_t child_state(GV_CONNECTION* c, int32_t parent) {
  if (parent != 0) check(GV_state_close(c, parent), "state close");
  GV_STATEINFO* fresh = nullptr;
  GV_STATEINFO* made = nullptr;
  check(GV_stateinfo_create(&fresh), "state info");
  check(GV_stateinfo_create(&made), "state info");
  check(GV_state_create(c, fresh, parent, made), "state create");
  int32_t id = -1;
  check(GV_stateinfo_get_id(made, &id), "state id");
  GV_stateinfo_free(fresh);
  GV_stateinfo_free(made);
  return id;
}

// The row's NAME edited in the state through a stream (which marks the table changed there).
void edit(GV_CONNECTION* c, int32_t state, int row) {
  GV_STREAM* s = nullptr;
  const char* columns[] = {"NAME"};
  const std::string which = "OBJECTID = " + std::to_string(row);
  check(GV_stream_create(c, &s), "stream");
  check(GV_stream_set_state(s, state, 0, 0), "stream state");
  check(GV_stream_update_table(s, "FOLDED", 1, columns, which.c_str()), "update");
  check(GV_stream_set_string(s, 1, "edited"), "value");
  check(GV_stream_execute(s), "edit");
  GV_stream_free(s);
  check(GV_connection_commit_transaction(c), "commit");
}

void version(GV_CONNECTION* c, const std::string& name, int32_t state) {
  GV_VERSIONINFO* wanted = nullptr;
  GV_VERSIONINFO* made = nullptr;
  check(GV_versioninfo_create(&wanted), "version info");
  check(GV_versioninfo_create(&made), "version info");
  check(GV_versioninfo_set_name(wanted, name.c_str()), "version name");
  check(GV_versioninfo_set_state_id(wanted, state), "version state");
  check(GV_version_create(c, wanted, 0, made), "version create");
  GV_versioninfo_free(wanted);
  GV_versioninfo_free(made);
}

struct Chain {
  int32_t folded = 0, child = 0;
  std::string version;
};

// Under the kept state: a state whose edits are every row's (the first through the client, the
// others in SQL the same way: a new version in the adds table, the base row deleted), its child
// with an edit of the second row, a version on the child.
Chain make_chain(GV_CONNECTION* owner, PGconn* owner_sql, int32_t kept, int registration, const std::string& name) {
  Chain chain;
  chain.folded = child_state(owner, kept);
  edit(owner, chain.folded, 1);
  const std::string r = std::to_string(registration), s = std::to_string(chain.folded);
  benchcli::pg_ok(owner_sql, "INSERT INTO a" + r + " (name, objectid, gvb_state_id) SELECT 'edited', objectid, " + s +
                                 " FROM folded WHERE objectid > 1; INSERT INTO d" + r + " (gvb_state_id, "
                                 "gvb_deletes_row_id, deleted_at) SELECT 0, objectid, " + s +
                                 " FROM folded WHERE objectid > 1; ANALYZE a" + r + "; ANALYZE d" + r);
  chain.child = child_state(owner, chain.folded);
  edit(owner, chain.child, 2);
  chain.version = name;
  version(owner, name, chain.child);
  return chain;
}

// The trim of the chain's folded state into its child, as the compression's own statements do it.
void fold_in_sql(PGconn* owner_sql, int registration, const Chain& chain) {
  const std::string a = "a" + std::to_string(registration), d = "d" + std::to_string(registration);
  const std::string target = std::to_string(chain.child);
  const std::string lineage = "'{" + std::to_string(chain.folded) + "," + target + "}'::integer[]";
  const std::string consumed = "'{" + std::to_string(chain.folded) + "}'::integer[]";
  benchcli::pg_ok(owner_sql,
                  "BEGIN; UPDATE " + a + " AS a SET gvb_state_id = " + target + " WHERE a.gvb_state_id = ANY(" +
                      lineage + ") AND NOT EXISTS (SELECT 1 FROM " + d + " d WHERE d.deleted_at = ANY(" + lineage +
                      ") AND a.objectid = d.gvb_deletes_row_id AND a.gvb_state_id = d.gvb_state_id); DELETE FROM " +
                      a + " WHERE gvb_state_id = ANY(" + consumed + "); UPDATE " + d + " SET deleted_at = " + target +
                      " WHERE deleted_at = ANY(" + lineage + ") AND gvb_state_id <> ALL(" + lineage + "); UPDATE " +
                      d + " SET gvb_state_id = " + target + " WHERE deleted_at <> ALL(" + lineage +
                      ") AND gvb_state_id = ANY(" + lineage + "); DELETE FROM " + d + " WHERE gvb_state_id = ANY(" +
                      consumed + ") OR deleted_at = ANY(" + consumed + "); COMMIT");
}

// The child's rows after the fold, its own id left out: the adds' rows and the deletes' rows.
benchcmp::Answer folded_rows(PGconn* owner_sql, int registration, const Chain& chain) {
  const std::string r = std::to_string(registration), child = std::to_string(chain.child);
  return benchcli::query_answer(owner_sql, "SELECT 'a', objectid, name, 0 FROM a" + r + " WHERE gvb_state_id = " +
                                               child + " UNION ALL SELECT 'd', gvb_deletes_row_id, '', gvb_state_id "
                                               "FROM d" + r + " WHERE deleted_at = " + child);
}

// The chain's states and their edits gone, the kept state as it was.
void drop_chain(GV_CONNECTION* owner, const Chain& chain) {
  check(GV_version_delete(owner, chain.version.c_str()), "version delete");
  check(GV_state_delete(owner, chain.child), "child delete");
  GV_STATEINFO* info = nullptr;
  check(GV_stateinfo_create(&info), "state info");
  if (GV_state_get_info(owner, chain.folded, info) == 0) check(GV_state_delete(owner, chain.folded), "state delete");
  GV_stateinfo_free(info);
}

}  // namespace

int main() {
  benchcli::require_cluster("bench_state_fold");
  const int rows = benchcli::env_int("GVB_BENCH_FOLD_ROWS", 150000);
  benchinstance::DirectInstance run = benchinstance::make_direct_instance("bench_fold", GVB_SERVER_LIBRARY);
  const std::string& database = run.database;
  const std::string owner_role = "bench_fold_o_" + std::to_string(getpid()), owner_password = "pw-" + owner_role;
  benchload::ok(run.pg, "INSERT INTO gvb.dbtune VALUES ('DEFAULTS', 'B_STORAGE', ''); CALL gvbcli.create_login_role('" +
                        owner_role + "', '" + owner_password + "', true); GRANT USAGE ON SCHEMA gvb TO " + owner_role);

  // The owner's table, registered multiversioned with row ids the system keeps.
  const char* keys[] = {"dbname", "user", "password", nullptr};
  const char* values[] = {database.c_str(), owner_role.c_str(), owner_password.c_str(), nullptr};
  PGconn* owner_sql = PQconnectdbParams(keys, values, 0);
  check(PQstatus(owner_sql) == CONNECTION_OK ? 0 : 1, "owner's session");
  benchcli::pg_ok(owner_sql, "SET client_min_messages = warning; SET search_path TO " + owner_role +
                                 "; CREATE TABLE folded (name VARCHAR(20), objectid INTEGER NOT NULL); INSERT INTO "
                                 "folded SELECT 'row', g FROM generate_series(1, " + std::to_string(rows) + ") g");
  GV_CONNECTION* owner = direct(database, owner_role, owner_password);
  GV_REGINFO* info = nullptr;
  check(GV_reginfo_create(&info), "registration info");
  check(GV_reginfo_set_table_name(info, "FOLDED"), "table name");
  check(GV_reginfo_set_rowid_column(info, "OBJECTID", 1), "row id column");
  check(GV_reginfo_set_multiversion(info, 1), "multiversion");
  check(GV_registration_create(owner, info), "registration");
  check(GV_registration_get_info(owner, "FOLDED", info), "registration read");
  int32_t registration = 0;
  check(GV_reginfo_get_id(info, &registration), "registration id");
  GV_reginfo_free(info);
  const int32_t kept = child_state(owner, 0);
  version(owner, "KEPT", kept);
  GV_CONNECTION* administrator = direct(database, benchcli::env("GVB_ADMIN_USER"), benchcli::env("GVB_ADMIN_PASSWORD"));

  benchcmp::Verdict verdict("bench_state_fold");
  const int turns = benchcmp::turns(3);
  std::vector<double> ours, theirs;
  for (int turn = 0; turn < turns; ++turn) {
    benchcmp::Answer ours_rows, their_rows;
    for (int k = 0; k < 2; ++k) {
      const bool our_side = (k == 0) == (turn % 2 == 0);
      const Chain chain =
          make_chain(owner, owner_sql, kept, registration, "FOLD" + std::to_string(turn) + (our_side ? "O" : "R"));
      const auto t = Clock::now();
      if (our_side) {
        const int rc = GV_state_compress_tree(administrator);
        if (rc != 0) {
          GV_ERROR e{};
          GV_connection_get_ext_error(administrator, &e);
          verdict.failure(std::string("compression: ") + e.error_text, rc);
        }
        ours.push_back(benchcli::seconds_since(t));
        ours_rows = folded_rows(owner_sql, registration, chain);
      } else {
        fold_in_sql(owner_sql, registration, chain);
        theirs.push_back(benchcli::seconds_since(t));
        their_rows = folded_rows(owner_sql, registration, chain);
      }
      drop_chain(owner, chain);
    }
    verdict.compare("folded rows, turn " + std::to_string(turn), ours_rows, benchcmp::reference(their_rows));
  }
  const double ours_seconds = benchcli::median(ours), their_seconds = benchcli::median(theirs);
  std::printf("rows: %d\n", rows);
  std::printf("compression_seconds: %.3f\nsql_seconds: %.3f\n", ours_seconds, their_seconds);
  std::printf("compression_rows_per_second: %.0f\nsql_rows_per_second: %.0f\n", rows / ours_seconds,
              rows / their_seconds);

  GV_connection_free(administrator);
  GV_connection_free(owner);
  PQfinish(owner_sql);
  PGconn* admin = benchcli::pg_connect_to("postgres");
  benchinstance::drop_direct_instance(run);
  benchload::ok(admin, "CALL gvbcli.drop_login_role('" + owner_role + "')");
  PQfinish(admin);
  if (const int status = verdict.finish()) return status;
  std::printf("ratio: %.3f\n", their_seconds / ours_seconds);
  return 0;
}
