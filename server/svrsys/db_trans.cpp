// The current connection's transaction state; whether a user
// transaction is open lives in the context, where the core reads it.
#include "svrsys/db_trans.h"

#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "cli/rewrite/db2_tokens.h"
#include "svrsys/db_connection.h"
#include "svrsys/db_context.h"
#include "svrsys/db_core.h"
#include "system/gvb_status.h"

namespace {

// Ends the connection's transaction; a failure stores the diagnostics and prints its line.
int end_transaction(int completion, const char* failure_line) {
  int rc = completion == SQL_COMMIT ? db_commit() : db_rollback();
  if (rc == SQL_SUCCESS) return 0;
  DB_CLI_ERROR record = db_get_diag_rec(nullptr, rc);
  db_set_instance_xerr(record);
  std::fprintf(stderr, failure_line, rc);
  return GVB_DBMS_ERROR;
}

// The CLI holds the transaction's ends while a worker joins it or a client's user transaction is
// open: whatever asks for an end meanwhile (a procedure's commit wanted, a statement's own commit
// or rollback, a direct end of the CLI) leaves the work in the open transaction.
void apply_held_ends() {
  const bool held = db_conn().ends_held > 0 || db_conn().user_unit;
  SQLSetConnectAttr(db_connection_handle(), SQL_ATTR_HOLD_ENDS,
                    reinterpret_cast<SQLPOINTER>(static_cast<uintptr_t>(held ? 1 : 0)), 0);
}

// Opens or closes the client's unit of work; closed, the next end is real.
void set_user_unit(bool open) {
  db_set_user_transaction_active(open ? 1 : 0);
  db_conn().user_unit = open;
  apply_held_ends();
}

// The CLI's mark of a change's beginning inside the open transaction (SQL_ATTR_UNIT_MARK).
int unit_mark(SQLULEN action) {
  const SQLRETURN rc = SQLSetConnectAttr(db_connection_handle(), SQL_ATTR_UNIT_MARK,
                                         reinterpret_cast<SQLPOINTER>(action), 0);
  if (rc == SQL_SUCCESS) return 0;
  db_set_instance_xerr(db_get_diag_rec(nullptr, rc));
  return GVB_DBMS_ERROR;
}

int commit_outside_user(const char* failure_line) {
  return db_trans_user_active() ? 0 : end_transaction(SQL_COMMIT, failure_line);
}

// A table's lock: each try waits this long in the queue (the longest a reader waits behind it),
// the tries follow each other this far apart, for what is left of the request's lock wait at
// most (kTableLockBound on a connection without one).
constexpr std::chrono::milliseconds kTableLockTry{20};
constexpr std::chrono::milliseconds kTableLockPause{20};
constexpr std::chrono::seconds kTableLockBound{2};
// A try behind the database's automatic vacuum of the table alone waits in the queue this long at
// most: the vacuum gives way to a lock that waits (after the database's deadlock_timeout, 1 s by
// default), never to one tried without waiting.
constexpr std::chrono::milliseconds kVacuumGivesWay{3000};

// One try: 1 granted, 0 not granted in its moment, -1 another failure. A lock not granted
// fails the block alone (a state of its own, not a lock time-out, which would end the caller's
// unit of work); the session's lock timeout is what it was after it.
int try_table_lock(const std::string& table, const std::string& mode, std::chrono::milliseconds wait) {
  // The name quoted as the system writes every name, its quotes doubled inside the block's text.
  std::string quoted;
  for (const char c : gvbcli::quoted_qualified_name(table)) quoted += c == '\'' ? std::string("''") : std::string(1, c);
  const std::string text = "DO 'DECLARE before text := current_setting(''lock_timeout''); BEGIN PERFORM "
                           "set_config(''lock_timeout'', ''" + std::to_string(std::max(wait.count(), 1L)) +
                           "ms'', true); LOCK TABLE " + quoted + " IN " + mode + " MODE; PERFORM "
                           "set_config(''lock_timeout'', before, true); EXCEPTION WHEN lock_not_available THEN "
                           "RAISE EXCEPTION ''not granted'' USING ERRCODE = ''55006''; END'";
  SQLHSTMT statement = nullptr;
  SQLRETURN rc = SQLAllocHandle(SQL_HANDLE_STMT, db_connection_handle(), &statement);
  if (rc == SQL_SUCCESS) rc = SQLExecDirect(statement, reinterpret_cast<SQLCHAR*>(const_cast<char*>(text.c_str())), SQL_NTS);
  int granted = SQL_SUCCEEDED(rc) ? 1 : -1;
  if (granted < 0 && statement) {
    SQLCHAR state[6] = {0};
    SQLINTEGER native = 0;
    SQLSMALLINT length = 0;
    SQLCHAR message[256];
    if (SQL_SUCCEEDED(SQLGetDiagRec(SQL_HANDLE_STMT, statement, 1, state, &native, message, sizeof message, &length)) &&
        std::strcmp(reinterpret_cast<const char*>(state), "55006") == 0)
      granted = 0;
  }
  if (statement) SQLFreeHandle(SQL_HANDLE_STMT, statement);
  return granted;
}

// Whether the database's automatic vacuum alone holds the table among other sessions.
bool held_by_vacuum_alone(const std::string& table) {
  static const char kHolders[] =
      "SELECT CASE WHEN count(*) > 0 AND bool_and(" DB_HOLDER_IS_DATABASE_WORK ") THEN 1 ELSE 0 END "
      "FROM pg_catalog.pg_locks l "
      "LEFT JOIN pg_catalog.pg_stat_activity a ON a.pid = l.pid WHERE l.locktype = 'relation' AND l.granted "
      "AND l.pid <> pg_catalog.pg_backend_pid() AND l.database = (SELECT oid FROM pg_catalog.pg_database WHERE "
      "datname = pg_catalog.current_database()) AND l.relation = pg_catalog.to_regclass(?)";
  db_activity_seen_anew();
  SQLHSTMT statement = nullptr;
  if (SQLAllocHandle(SQL_HANDLE_STMT, db_connection_handle(), &statement) != SQL_SUCCESS) return false;
  std::string name = table;
  SQLLEN length = SQL_NTS, got = 0;
  char answer[8] = {0};
  SQLRETURN rc = SQLBindParameter(statement, 1, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR, name.size(), 0, name.data(),
                                  0, &length);
  if (rc == SQL_SUCCESS) rc = SQLExecDirect(statement, reinterpret_cast<SQLCHAR*>(const_cast<char*>(kHolders)), SQL_NTS);
  if (SQL_SUCCEEDED(rc)) rc = SQLBindCol(statement, 1, SQL_C_CHAR, answer, sizeof answer, &got);
  const bool alone = SQL_SUCCEEDED(rc) && SQL_SUCCEEDED(SQLFetch(statement)) && answer[0] == '1';
  SQLFreeHandle(SQL_HANDLE_STMT, statement);
  return alone;
}

}  // namespace

extern "C" {

int db_lock_table_bounded(const char* owner, const char* table, const char* mode, int busy) {
  if (!owner || !*owner || !table || !*table || !mode) return 0;
  const std::string name = std::string(owner) + "." + table;
  // The tries spend what is left of the request's bound: they are its wait.
  const std::chrono::milliseconds bound =
      db_lock_wait() > 0 ? std::chrono::milliseconds(db_lock_wait_left()) : std::chrono::milliseconds(kTableLockBound);
  const auto start = std::chrono::steady_clock::now();
  auto spend = [&] {
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    if (db_lock_wait() > 0) db_lock_wait_left_set((bound - took).count());
  };
  bool behind_vacuum = false;
  for (;;) {
    const auto left =
        bound - std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    const int granted = try_table_lock(name, mode, behind_vacuum ? std::min(left, kVacuumGivesWay) : kTableLockTry);
    if (granted != 0) {  // granted, or a failure the change itself meets and reports
      spend();
      return 0;
    }
    if (std::chrono::steady_clock::now() - start >= bound) break;
    behind_vacuum = held_by_vacuum_alone(gvbcli::quoted_qualified_name(name));
    if (!behind_vacuum) std::this_thread::sleep_for(kTableLockPause);
  }
  spend();
  DB_XERR& x = *db_instance_xerr();
  x = DB_XERR{};
  x.error_code = busy;
  db_lock_refusal_text(name.c_str(), 1, x.message, sizeof x.message);
  return busy;
}

void db_hold_transaction_ends(int hold) {
  int& held = db_conn().ends_held;
  held = hold ? held + 1 : held > 0 ? held - 1 : 0;
  apply_held_ends();
}

int db_transaction_ends_held(void) { return db_conn().ends_held > 0 ? 1 : 0; }

int db_change_whole_begin(void) {
  db_hold_transaction_ends(1);
  const int status = db_conn().user_unit ? unit_mark(SQL_UNIT_MARK_SET) : 0;
  if (status != 0) db_hold_transaction_ends(0);
  return status;
}

int db_change_whole_end(int failed) {
  db_hold_transaction_ends(0);
  if (db_conn().user_unit) {
    if (!failed) return unit_mark(SQL_UNIT_MARK_KEEP);
    const DB_XERR kept = *db_instance_xerr();
    const int status = unit_mark(SQL_UNIT_MARK_UNDO);
    if (status == 0) *db_instance_xerr() = kept;
    return status;
  }
  if (!failed) return 0;
  const DB_XERR kept = *db_instance_xerr();
  const int status = end_transaction(SQL_ROLLBACK, "db_change_whole_end Rollback Error (%d)\n");
  if (status == 0) *db_instance_xerr() = kept;
  return status;
}

int DB_trans_updt_start(DB_INSTANCE*) { return commit_outside_user("DB_start_updt_trans Commit Error (%d)\n"); }
int DB_trans_updt_commit(DB_INSTANCE*) { return commit_outside_user("DB_trans_updt_commit Commit Error (%d)\n"); }

int DB_trans_updt_rollback(DB_INSTANCE*) {
  // Rolls back whenever there is a connection: work left pending after failed driver checks
  // must not reach the next commit.
  if (db_trans_user_active() || !db_connection_handle()) return 0;
  return end_transaction(SQL_ROLLBACK, "DB_trans_updt_rollback Rollback Error (%d)\n");
}

int DB_trans_def_start(DB_INSTANCE*) { return commit_outside_user("DB_trans_def_start Commit Error (%d)\n"); }
int DB_trans_defwr_start(DB_INSTANCE*) { return commit_outside_user("DB_trans_defwr_start ExImmed Error (%d)\n"); }

int DB_trans_def_commit(DB_INSTANCE*) {
  db_instance_xerr()->error_code = 0;
  return commit_outside_user("DB_trans_def_commit Commit Error (%d)\n");
}

int DB_trans_auto_commit_control(DB_INSTANCE*) {
  if (db_trans_user_active()) {
    if (db_conn().commit_interval <= 0 || ++db_conn().change_count < db_conn().commit_interval) return 0;
    db_conn().change_count = 0;
    if (db_conn().user_unit) {
      // The interval the connection was given commits the user's unit of work itself.
      set_user_unit(false);
      const int status = end_transaction(SQL_COMMIT, "DB_auto_commit_control Error (%d)\n");
      set_user_unit(true);
      return status;
    }
  }
  return end_transaction(SQL_COMMIT, "DB_auto_commit_control Error (%d)\n");
}

int DB_trans_release_requests(DB_INSTANCE*) { return db_commit() == SQL_SUCCESS ? 0 : GVB_DBMS_ERROR; }

int DB_trans_user_start(DB_INSTANCE* instance) {
  int status = DB_trans_updt_start(instance);
  set_user_unit(true);
  db_conn().change_count = 0;
  return status;
}

int DB_trans_user_commit(DB_INSTANCE* instance) {
  set_user_unit(false);
  // Rows whose ids were made void meanwhile refuse the commit (db_ids_commit.h): the whole
  // unit of work goes.
  int status = DB_trans_updt_commit(instance);
  db_conn().change_count = 0;
  return status;
}

int DB_trans_user_rollback(DB_INSTANCE* instance) {
  set_user_unit(false);
  int status = DB_trans_updt_rollback(instance);
  db_conn().change_count = 0;
  return status;
}

int DB_trans_set_autocommit(DB_INSTANCE*, int interval) {
  SQLSetConnectAttr(db_connection_handle(), SQL_ATTR_AUTOCOMMIT, reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_OFF), 0);
  db_conn().commit_interval = interval;
  return 0;
}

void DB_trans_set_rollback_notifier(void) {}
int DB_trans_set_compress_mode(DB_INSTANCE*, int) { return 0; }

int DB_trans_set_read_only(DB_INSTANCE*) {
  if (SQLSetConnectAttr(db_connection_handle(), SQL_ATTR_ACCESS_MODE, reinterpret_cast<SQLPOINTER>(SQL_MODE_READ_ONLY),
                        0) == SQL_SUCCESS) {
    db_conn().read_only = true;
    return 0;
  }
  db_set_instance_xerr(db_get_diag_rec(nullptr, SQL_ERROR));
  return GVB_DBMS_ERROR;
}

// The access mode applies from the next transaction on, so each switch ends the open one; a
// read-only transaction has nothing to keep, and its held cursors outlive the commit. Inside
// the window commits are held, so that the window's work is seen whole before it commits.
int db_writable_begin(void) {
  if (!db_conn().read_only) return 0;
  db_commit();
  SQLSetConnectAttr(db_connection_handle(), SQL_ATTR_ACCESS_MODE, reinterpret_cast<SQLPOINTER>(SQL_MODE_READ_WRITE),
                    0);
  db_conn().commits_held = true;
  return 1;
}

int db_writable_end(int refusal) {
  int status = refusal;
  db_conn().commits_held = false;
  if (status != 0) {
    // The check's own failure record stays what the caller reports.
    const DB_XERR kept = *db_instance_xerr();
    db_rollback();
    *db_instance_xerr() = kept;
  } else {
    status = end_transaction(SQL_COMMIT, "db_writable_end Commit Error (%d)\n");
  }
  SQLSetConnectAttr(db_connection_handle(), SQL_ATTR_ACCESS_MODE, reinterpret_cast<SQLPOINTER>(SQL_MODE_READ_ONLY), 0);
  return status;
}

}  // extern "C"
