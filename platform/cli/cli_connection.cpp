// Environment and connection handles, transactions, information and diagnostics.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "cli/cli_internal.h"

#include "os/os_spin.h"

namespace gvbcli {

// A handle counts as an environment while its tag says Env. Null, another kind of handle and one
// marked Dead by SQLFreeHandle give nullptr, which SQLSetEnvAttr and its like answer with
// SQL_INVALID_HANDLE. as_dbc and as_stmt follow the same rule for their tags.
Env* as_env(SQLHANDLE h) {
  auto* e = static_cast<Env*>(h);
  return e && e->tag == HandleTag::Env ? e : nullptr;
}
Dbc* as_dbc(SQLHANDLE h) {
  auto* d = static_cast<Dbc*>(h);
  return d && d->tag == HandleTag::Dbc ? d : nullptr;
}
Stmt* as_stmt(SQLHANDLE h) {
  auto* s = static_cast<Stmt*>(h);
  return s && s->tag == HandleTag::Stmt ? s : nullptr;
}

// Shared by the calls that hand text to the caller. The lengths report the whole text, not what
// was copied, so that a caller can size a second try. With "PostgreSQL" and a buffer of 5, the
// buffer gets "Post" and its NUL, the length is 10, and 01004 is added to diag.
SQLRETURN copy_out_text(std::string_view text, SQLCHAR* buffer, SQLLEN buffer_length, SQLSMALLINT* length16,
                        SQLINTEGER* length32, Diagnostics& diag) {
  // The 16-bit length stops at 32767, as a longer text would wrap to a negative number.
  if (length16) *length16 = static_cast<SQLSMALLINT>(std::min<size_t>(text.size(), 32767));
  if (length32) *length32 = static_cast<SQLINTEGER>(text.size());
  // With no room even for the terminator nothing is written. A text that is not empty then answers
  // SQL_SUCCESS_WITH_INFO, but without a record in diag.
  if (!buffer || buffer_length <= 0) return text.empty() ? SQL_SUCCESS : SQL_SUCCESS_WITH_INFO;
  // One byte is kept for the NUL, so a buffer length of 1 yields an empty string.
  size_t n = std::min<size_t>(text.size(), static_cast<size_t>(buffer_length - 1));
  std::memcpy(buffer, text.data(), n);
  buffer[n] = 0;
  if (n < text.size()) {
    diag.add("01004", 0, "String data, right truncated");
    return SQL_SUCCESS_WITH_INFO;
  }
  return SQL_SUCCESS;
}

// ---- pipeline -------------------------------------------------------------------------------

void Pipeline::query(const std::string& sql, int nparams, const Oid* types, const char* const* values,
                     const int* lengths, const int* formats, int result_format) {
  // This and the next three methods queue one command each and do not wait for an answer. Errors
  // of the server show up in the results that collect reads after the sync.
  sent(PQsendQueryParams(pg_, sql.c_str(), nparams, types, values, lengths, formats, result_format));
}
void Pipeline::prepare(const std::string& name, const std::string& sql, int nparams, const Oid* types) {
  sent(PQsendPrepare(pg_, name.c_str(), sql.c_str(), nparams, types));
}
void Pipeline::describe(const std::string& name) { sent(PQsendDescribePrepared(pg_, name.c_str())); }
void Pipeline::execute(const std::string& name, int nparams, const char* const* values, const int* lengths,
                       const int* formats, int result_format) {
  sent(PQsendQueryPrepared(pg_, name.c_str(), nparams, values, lengths, formats, result_format));
}

// Counts the syncs of all connections in the process. It orders no other memory, so relaxed access
// is enough.
std::atomic<long> round_trips{0};

// Ends the batch: the server answers everything queued so far and, after an error, skips the
// commands up to this point. The result is false also when an earlier send had failed, and the
// caller then must not collect.
bool Pipeline::sync() {
  round_trips.fetch_add(1, std::memory_order_relaxed);
  if (!PQpipelineSync(pg_)) send_failed_ = true;
  return !send_failed_;
}

// Returns one result for each command, in the order they were queued. A vector shorter than
// commands means that the connection went away midway, so callers compare the sizes before they
// use an index.
std::vector<PgResult> Pipeline::collect(PGconn* pg, int commands) {
  std::vector<PgResult> results;
  // An answer that comes within a few microseconds is read without sleeping, as long as looking
  // for it wins on this thread: waking a sleeping thread (and its idle processor) costs more.
  thread_local gvbos::SpinBudget look(std::chrono::microseconds(30));
  // The look ends when a result is complete, but also when PQconsumeInput fails: PQgetResult below
  // then reports the broken connection instead of this loop spinning on it.
  gvbos::look_before_sleep(look, [&] { return !PQisBusy(pg) || !PQconsumeInput(pg) || !PQisBusy(pg); }, [] {});
  // In pipeline mode libpq closes each command's results with a null. The inner loop reads up to
  // that null and keeps the last result; a command that gave none leaves an empty PgResult, which
  // failed_status counts as failed.
  for (int i = 0; i < commands; ++i) {
    PgResult last;
    while (PGresult* r = PQgetResult(pg)) last = hold(r);
    results.push_back(std::move(last));
    if (PQstatus(pg) != CONNECTION_OK) return results;
  }
  // The Sync's own result.
  for (;;) {
    PGresult* r = PQgetResult(pg);
    // A null here just separates results, unless the connection is lost. Then null is all that
    // comes, and without the status test the loop would not end.
    if (!r) {
      if (PQstatus(pg) != CONNECTION_OK) break;
      continue;
    }
    // The sync's result must be read here: left in the queue, it would be taken for an answer of
    // the next batch.
    bool done = PQresultStatus(r) == PGRES_PIPELINE_SYNC;
    PQclear(r);
    if (done) break;
  }
  return results;
}

// Syncs and reads in one step. When sending failed it returns an empty vector, which callers
// notice by comparing its size with the number of commands.
std::vector<PgResult> Pipeline::finish() {
  if (!sync()) return {};
  return collect(pg_, sent_);
}

// ---- the statement wrapper ------------------------------------------------------------------

bool failed_status(const PgResult& r) {
  // No result at all is a failure too. PGRES_PIPELINE_ABORTED marks a command that the server
  // skipped because one before it in the same batch had failed.
  if (!r) return true;
  ExecStatusType s = PQresultStatus(r.get());
  return s == PGRES_FATAL_ERROR || s == PGRES_PIPELINE_ABORTED || s == PGRES_BAD_RESPONSE ||
         s == PGRES_NONFATAL_ERROR;
}

// Runs statements that SQLConnect prepared, without parameters, in one batch. It is true when each
// of them answered and none failed: for {"gvb_rb", "gvb_rel"} the savepoint was both rolled back
// to and released.
bool simple_round_trip(PGconn* pg, std::initializer_list<const char*> prepared_statements) {
  Pipeline p(pg);
  for (const char* s : prepared_statements) p.execute(s, 0, nullptr, nullptr, nullptr, 0);
  std::vector<PgResult> results = p.finish();
  if (results.size() != prepared_statements.size()) return false;
  return std::none_of(results.begin(), results.end(), [](const PgResult& r) { return failed_status(r); });
}

// True for a failure whose SQLSTATE maps to sqlcode -911, unless bounded_wait_ran_out claims it.
// Without a result, or without a state in it, the answer is false and the failure stays the
// statement's own.
bool undoes_transaction(const Dbc* dbc, const PGresult* failed) {
  const char* state = failed ? PQresultErrorField(failed, PG_DIAG_SQLSTATE) : nullptr;
  return state && !bounded_wait_ran_out(dbc, failed) && map_pg_error(state, StatementKind::Other).sqlcode == -911;
}

namespace {

// How many end checks a connection keeps prepared; one beyond them is sent as text.
constexpr size_t kEndChecksKept = 8;
// The longest lock wait the database takes (its lock_timeout in milliseconds is an int).
constexpr SQLULEN kLongestLockWait = 2147483;
// How far the session's lock_timeout may lie from what is left of a shared bound before a
// statement sends its change: a request that met no wait sends none, and one that did waits at
// most this much past its bound.
constexpr std::chrono::milliseconds kLockTimeoutSlack{100};
// A round trip at least this long that waited for a lock spends its whole time from the shared
// bound (its wait cannot be told from its work). A shorter one cannot have waited enough to
// count, so that a request's many quick statements leave its bound as it was.
constexpr std::chrono::milliseconds kCountedRoundTrip{50};
// The server's count of the session's lock waits, which it reports whenever it changes (the
// module the cluster preloads). Where it reports none, every long round trip may have waited.
constexpr const char* kLockWaitsSetting = "gvbcli.lock_waits";
// The slot is the check's index in end_checks, so the names run from gvb_end0 to gvb_end7. The
// order of end_checks must not change while the session lives, or a name would run another check's
// text.
std::string end_check_name(size_t slot) { return "gvb_end" + std::to_string(slot); }

SQLRETURN report_lost_commit(Diagnostics& diag) {
  diag.add("40506", -1476, "The transaction was rolled back: the commit did not take place");
  // SQLGetSQLCA reads these two fields and not the record's own state and code, so both places are
  // filled.
  diag.dbms_state = "40506";
  diag.sqlcode = -1476;
  return SQL_ERROR;
}

}  // namespace

// Takes the state from libpq, not from the commands that were sent, and so notices ends that the
// server brought about. It must run after each batch that may begin or end a transaction: the
// flags of the unit of work are cleared here.
void Dbc::sync_tx_state() {
  PGTransactionStatusType s = PQtransactionStatus(pg);
  if (s == PQTRANS_ACTIVE) return;  // results still coming: the state is known once they are read
  const bool was = in_tx;
  // A failed transaction (INERROR) is still open and needs its ROLLBACK. An unknown state, as
  // after a lost connection, counts as no transaction.
  in_tx = s == PQTRANS_INTRANS || s == PQTRANS_INERROR;
  // A transaction that has just opened still owes the end_check its one report.
  if (in_tx && !was) end_told = false;
  if (!in_tx) {
    // A rollback takes the transaction's SET of the lock_timeout back with it.
    if (std::exchange(lock_timeout_set_in_tx, false)) lock_timeout_in_force = -1;
    tx_changes = false;
    query_tx = false;
    held_commit_wanted = held_rollback_wanted = false;
    // The savepoint behind the mark went with the transaction, so unit_mark must not name it
    // again.
    unit_marked = false;
    // Ended without its check: a rollback of the CLI's own, or of the server's.
    if (was) tell_end(false, nullptr);
  }
}

// Reports each transaction's end to the end_check once. The first call wins: end_transaction and
// unit_undone call it with the answer they have before sync_tx_state runs, whose own call without
// an answer then does nothing.
void Dbc::tell_end(bool committed, const char* answer) {
  if (end_told) return;
  end_told = true;
  if (end_check.ended) end_check.ended(end_check.context, committed ? 1 : 0, answer);
}

// Rolls the whole unit of work back after a failure that costs more than the statement. While ends
// are held the caller has not asked for an end yet, so tx_lost keeps the news for the end that
// comes later.
void Dbc::unit_undone(const PGresult* failure) {
  simple_round_trip(pg, {"gvb_rollback"});
  close_cursors(false);
  if (ends_held) tx_lost = true;
  // For a transaction begun in the same batch sync_tx_state has not run yet, so end_told may still
  // be true from the transaction before it.
  end_told = false;  // a transaction the failed statement began itself ends too
  tell_end(false, failure ? PQresultErrorField(failure, PG_DIAG_MESSAGE_HINT) : nullptr);
}

// Under autocommit a query's cursor lives in a transaction opened for it. Once no other statement
// has an uncommitted cursor on the server, that transaction has no further use and is committed.
// With autocommit off the caller ends it.
void Dbc::after_cursor_closed() {
  if (!autocommit || !query_tx) return;
  for (Stmt* s : stmts)
    if (s->cursor_on_server && s->cursor_uncommitted) return;
  Diagnostics ignored;  // a transaction of reads alone: nothing to report to a closed result
  end_transaction(true, ignored);
}

// Gives the SET to send, or an empty string, and in wanted the value that the caller hands to
// lock_timeout_changed afterwards; -1 there means that nothing was sent. With 5000 ms in force and
// 4950 left the text is empty, as 50 is within the slack; with 4200 left it is "SET lock_timeout =
// 4200".
std::string Dbc::lock_timeout_change(long* wanted) const {
  *wanted = -1;
  // Without a lock wait set before the connect, or without a shared bound, the session's setting
  // stays as SQLConnect left it.
  if (lock_wait <= 0 || !lock_wait_shared) return "";
  const long left = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(lock_wait_left).count());
  const long value = std::max(left, 1L);  // 0 would bound nothing
  // A negative lock_timeout_in_force means that the value on the server is unknown, so the SET
  // goes out whatever the bound.
  if (lock_timeout_in_force >= 0 && std::labs(value - lock_timeout_in_force) <= kLockTimeoutSlack.count()) return "";
  *wanted = value;
  return "SET lock_timeout = " + std::to_string(value);
}

// Records what became of a SET from lock_timeout_change. If its batch failed, the server may or
// may not have kept the value, so it becomes unknown and the next change is sent without
// comparing.
void Dbc::lock_timeout_changed(long wanted, bool done) {
  if (wanted < 0) return;
  lock_timeout_in_force = done ? wanted : -1;
  // Remembered because a rollback brings the older value back: sync_tx_state and unit_mark then
  // forget what they held to be in force. in_tx must be up to date here, so run calls
  // sync_tx_state first.
  if (done && in_tx) lock_timeout_set_in_tx = true;
}

// Taken just before a batch is sent and given to lock_wait_spent once its answers are read. The
// wait count of that moment is what the later one is compared with.
Dbc::RoundTripStart Dbc::round_trip_starts() const {
  RoundTripStart start{std::chrono::steady_clock::now(), {}};
  if (lock_wait_shared)
    if (const char* waits = PQparameterStatus(pg, kLockWaitsSetting)) start.lock_waits = waits;
  return start;
}

// Charges a round trip to the shared bound. With 1000 ms left, one of 40 ms costs nothing; one of
// 300 ms costs nothing if it succeeded and the wait count stood still, and leaves 700 if the count
// moved, if no count is reported or if it failed.
void Dbc::lock_wait_spent(const RoundTripStart& start, bool failed) {
  if (!lock_wait_shared) return;
  const auto took = std::chrono::steady_clock::now() - start.at;
  if (took < kCountedRoundTrip) return;
  // Work that waited for nobody spends nothing, however long; a failed round trip may have
  // undone the count of its wait with its work.
  const char* waits = PQparameterStatus(pg, kLockWaitsSetting);
  if (!failed && waits && !start.lock_waits.empty() && start.lock_waits == waits) return;
  // The rest stops at zero, which lock_timeout_change turns into a timeout of 1 ms.
  lock_wait_left = std::max(lock_wait_left - took, std::chrono::steady_clock::duration::zero());
}

// Sends a statement in one batch with all that surrounds it: BEGIN or a savepoint, the lock
// timeout, pending cleanups, the commands that fill queues, and the release. The caller gets back
// the results of fill's commands alone. fill may be called again when a cleanup fails, so it must
// queue the same commands each time.
Dbc::Outcome Dbc::run(TxUse use, const std::function<void(Pipeline&)>& fill) {
  Outcome out;
  settle();
  for (;;) {
    Pipeline p(pg);
    // Read before any BEGIN is queued: a transaction that starts with this statement needs no
    // savepoint, as a failure can roll all of it back.
    bool savepoint = in_tx;
    bool began = false;
    // A query opens a transaction even under autocommit; a plain statement does so with autocommit
    // off. Otherwise the batch runs in the implicit transaction that ends at the sync.
    if (!in_tx && (use == TxUse::Query || (use == TxUse::Statement && !autocommit))) {
      p.query(read_only ? "BEGIN READ ONLY" : "BEGIN");
      began = true;
    } else if (savepoint) {
      // PostgreSQL refuses all further work in a transaction after an error. The savepoint lets a
      // failed statement be undone alone, so that the caller's earlier work goes on.
      p.execute("gvb_sp", 0, nullptr, nullptr, nullptr, 0);
    } else if (read_only) {
      p.query("SET transaction_read_only = on");  // the implicit transaction up to the sync
    }
    // The bound left to the statement's lock waits, set ahead of its savepoint's work.
    long lock_timeout = -1;
    if (const std::string change = lock_timeout_change(&lock_timeout); !change.empty()) p.query(change);
    const RoundTripStart sent_at = round_trip_starts();
    // These counts are positions in the result vector. In an open transaction with a SET and two
    // cleanups, gvb_sp is 0, the SET 1, the cleanups 2 and 3; first_user is then 4, and after one
    // command from fill end_user is 5, where gvb_rel stands.
    int first_cleanup = p.count();
    std::vector<std::string> sent_cleanup;
    // The list is emptied before the batch goes out, so that the code below decides which cleanups
    // to put back.
    sent_cleanup.swap(cleanup);
    for (const std::string& c : sent_cleanup) p.query(c);
    int first_user = p.count();
    fill(p);
    int end_user = p.count();
    if (savepoint) p.execute("gvb_rel", 0, nullptr, nullptr, nullptr, 0);
    std::vector<PgResult> all;
    if (p.sync()) {
      // The caller's hook runs between the send and the read, while the server is at work. It is
      // cleared first and so runs once, even if the loop sends the statement again.
      if (const SQL_AFTER_SEND sent = std::exchange(after_send, SQL_AFTER_SEND{}); sent.call) sent.call(sent.context);
      all = Pipeline::collect(pg, p.count());
    }
    lock_wait_spent(sent_at, p.send_failed() || static_cast<int>(all.size()) < p.count() ||
                                 std::any_of(all.begin(), all.end(), failed_status));
    // Not all commands were answered, so nothing is known of the statement. out goes back without
    // ok and without a failed result, and what lock_timeout the session has is unknown.
    if (p.send_failed() || static_cast<int>(all.size()) < p.count()) {
      sync_tx_state();
      lock_timeout_changed(lock_timeout, false);
      return out;
    }
    // The first failure is the cause; the later ones in the batch are commands that the server
    // skipped because of it.
    int bad = -1;
    for (int i = 0; i < static_cast<int>(all.size()); ++i)
      if (failed_status(all[i])) {
        bad = i;
        break;
      }
    out.began = began;
    if (bad < 0) {
      out.ok = true;
      out.results.assign(all.begin() + first_user, all.begin() + end_user);
      sync_tx_state();
      lock_timeout_changed(lock_timeout, true);
      return out;
    }
    lock_timeout_changed(lock_timeout, false);
    // Under autocommit with no transaction open there is no unit of work to undo: the implicit
    // transaction has gone with the sync.
    if (undoes_transaction(this, all[bad].get()) && (savepoint || began)) {
      // A deadlock or lock time-out: DB2 rolls the whole unit of work back, so the victim's
      // locks go and a caller that retries its unit of work does not do it twice.
      unit_undone(all[bad].get());
    } else if (savepoint && !simple_round_trip(pg, {"gvb_rb", "gvb_rel"})) {
      // The statement's savepoint could not restore the transaction: it is gone, and the
      // next commit must say so.
      simple_round_trip(pg, {"gvb_rollback"});
      // Set after the ROLLBACK, and acted on by end_transaction: a commit then reports the loss in
      // place of success.
      tx_lost = true;
    } else if (began) {
      // The transaction held nothing but this statement, so it is rolled back whole and the next
      // statement begins anew.
      simple_round_trip(pg, {"gvb_rollback"});
    }
    sync_tx_state();
    // The statement itself did not run, being skipped after the failed cleanup, so sending it
    // again does not do its work twice. Each repeat has one cleanup less, so the loop comes to an
    // end.
    if (bad >= first_cleanup && bad < first_user) {
      // A cleanup whose object had gone already: drop it and run the statement again.
      sent_cleanup.erase(sent_cleanup.begin() + (bad - first_cleanup));
      for (auto& c : sent_cleanup) cleanup.push_back(c);
      continue;
    }
    // Cleanups that did not run wait for the next statement.
    if (bad < first_user) {
      for (auto& c : sent_cleanup) cleanup.push_back(c);
    }
    out.failed = all[bad];
    // Counted from fill's first command, which is the numbering the caller knows. A failure in the
    // BEGIN, the SET or the release leaves failed_at as it was.
    if (bad >= first_user && bad < end_user) out.failed_at = bad - first_user;
    out.results.assign(all.begin() + first_user, all.begin() + end_user);
    return out;
  }
}

// Brings the statements' view of their cursors in line with an end of the transaction. It sends
// nothing itself: CLOSE commands that are still needed stay in cleanup, and end_transaction or the
// next run sends them.
void Dbc::close_cursors(bool commit) {
  // DB2 closes every cursor at a rollback, and those without hold at a commit.
  for (Stmt* s : stmts) {
    if (!s->result_open && !s->cursor_on_server) continue;
    // A FOR UPDATE cursor closes at a commit as well; the others stay open over it.
    bool closes = !commit || s->for_update;
    if (closes) {
      // A cursor that has been through a commit belongs to no transaction any more, so a rollback
      // leaves it on the server and its CLOSE must still be sent. One opened in this transaction
      // has vanished with it, and its CLOSE would fail.
      bool server_keeps = s->cursor_on_server && !s->cursor_uncommitted && !s->for_update;
      s->close_result();
      if (!server_keeps && s->cursor_on_server) {
        // gone with the transaction; forget the pending CLOSE
        std::string close = "CLOSE " + s->cursor_name();
        cleanup.erase(std::remove(cleanup.begin(), cleanup.end(), close), cleanup.end());
      }
      s->cursor_on_server = false;
    } else {
      // The commit has detached the cursor from its transaction: a later rollback no longer
      // removes it from the server, and after_cursor_closed no longer waits for it.
      s->cursor_uncommitted = false;
    }
  }
}

// Ends the unit of work in one batch: lock timeout, pending CLOSE commands, the end check, then
// COMMIT or ROLLBACK. As the server skips what follows a failure, a refused check keeps the COMMIT
// from running. The code after the loop tells a commit, a refusal, a lost transaction and a failed
// end apart.
SQLRETURN Dbc::end_transaction(bool commit, Diagnostics& diag) {
  // Held: the work goes on in the open transaction (or the next statement's), whose end comes
  // later; a unit of work the server undid meanwhile is reported at that end.
  if (ends_held && PQstatus(pg) == CONNECTION_OK) return SQL_SUCCESS;
  settle();
  // Before the batch is built, since it settles which CLOSE commands are left in cleanup for the
  // commit to take along.
  close_cursors(commit);
  if (commit && PQstatus(pg) != CONNECTION_OK) {  // whatever was open is gone with the connection
    record_pg_failure(diag, nullptr, this, StatementKind::Commit);
    return SQL_ERROR;
  }
  // The unit was undone earlier. Work begun since then goes too, as it belongs to the same unit
  // for the caller. A rollback got what it asked for and succeeds; a commit must say that nothing
  // was stored.
  if (tx_lost) {
    tx_lost = false;
    if (in_tx) simple_round_trip(pg, {"gvb_rollback"});
    sync_tx_state();
    return commit ? report_lost_commit(diag) : SQL_SUCCESS;
  }
  if (!in_tx) return SQL_SUCCESS;
  // The end check goes last before the COMMIT or ROLLBACK, outside any savepoint: its failure
  // spoils the transaction, so that the COMMIT cannot take place.
  std::string check;
  // Asked for in a healthy transaction alone: in a failed one the server would refuse the check.
  // Its text may depend on the server parameter that the check names in reported, and a null text
  // means no check this time.
  if (end_check.text && PQtransactionStatus(pg) == PQTRANS_INTRANS) {
    const char* reported = end_check.reported ? PQparameterStatus(pg, end_check.reported) : nullptr;
    if (const char* text = end_check.text(end_check.context, commit ? 1 : 0, reported)) check = text;
  }
  PgResult ended, checked;
  bool check_failed = false;
  for (;;) {
    // Cursors closed already are closed on the server before a commit, which would
    // otherwise store what is left of them; under a savepoint, as a failing CLOSE must not
    // spoil the commit.
    std::vector<std::string> sent;
    // Just a commit takes the cleanups along; at a rollback they wait in the list for the next
    // statement.
    if (commit) sent.swap(cleanup);
    Pipeline p(pg);
    // The end check and the commit's deferred checks wait for locks within what is left of the
    // shared bound too (the SET goes with the transaction: what is in force after it is unsure).
    long lock_timeout = -1;
    if (const std::string change = commit ? lock_timeout_change(&lock_timeout) : ""; !change.empty()) p.query(change);
    // The position of gvb_sp when there are CLOSE commands, which then stand at first + 1 and on.
    // It is counted after the SET, so a SET moves all of them by one.
    const int first = p.count();
    const RoundTripStart sent_at = round_trip_starts();
    if (!sent.empty()) {
      p.execute("gvb_sp", 0, nullptr, nullptr, nullptr, 0);
      for (const std::string& c : sent) p.query(c);
      p.execute("gvb_rel", 0, nullptr, nullptr, nullptr, 0);
    }
    int check_at = -1;
    bool preparing = false;
    if (!check.empty()) {
      const auto kept = std::find(end_checks.begin(), end_checks.end(), check);
      // For a text that is not in the list this is the list's size, the slot it will take if it is
      // kept.
      const size_t slot = static_cast<size_t>(kept - end_checks.begin());
      // Eight different texts are prepared, in slots 0 to 7. A ninth is sent as plain text, so
      // that checks whose text keeps changing do not pile up in the session.
      preparing = kept == end_checks.end() && slot < kEndChecksKept;
      if (preparing) p.prepare(end_check_name(slot), check, 0, nullptr);
      // Counted after the prepare, so that the prepare's own result, if there is one, lies at
      // check_at - 1.
      check_at = p.count();
      if (kept != end_checks.end() || preparing) p.execute(end_check_name(slot), 0, nullptr, nullptr, nullptr, 0);
      else p.query(check);
    }
    // Last in the batch on purpose: it runs only if all before it succeeded.
    p.execute(commit ? "gvb_commit" : "gvb_rollback", 0, nullptr, nullptr, nullptr, 0);
    std::vector<PgResult> all = p.finish();
    lock_wait_spent(sent_at, std::any_of(all.begin(), all.end(), failed_status));
    // The SET may go back with the transaction, so what is in force is taken as unknown whatever
    // the end was.
    if (lock_timeout >= 0) lock_timeout_changed(lock_timeout, false);
    int bad = -1;
    // The last result is left out, as the end's own failure is dealt with below as ended.
    for (int i = 0; i + 1 < static_cast<int>(all.size()) && bad < 0; ++i)
      if (failed_status(all[i])) bad = i;
    // True for a failure among the CLOSE commands. With first 0 and two of them, bad is 1 or 2 and
    // the entry at bad - 1 goes. The savepoint must be restored first, or the transaction would
    // stay failed and the second try could not commit.
    if (bad > first && bad <= first + static_cast<int>(sent.size()) && PQstatus(pg) == CONNECTION_OK &&
        simple_round_trip(pg, {"gvb_rb", "gvb_rel"})) {
      // A cursor that had gone already: drop its CLOSE, keep the others, and end again.
      sent.erase(sent.begin() + (bad - first - 1));
      for (auto& c : sent) cleanup.push_back(c);
      continue;
    }
    // Prepared statements outlive the transaction, whatever its end.
    if (preparing && check_at - 1 < static_cast<int>(all.size()) && !failed_status(all[static_cast<size_t>(check_at - 1)]))
      end_checks.push_back(check);
    // The check's answer, where it came. A batch cut short before it counts as a failed check with
    // no result, which the code below reports as a failure of the end itself.
    if (check_at >= 0 && check_at < static_cast<int>(all.size())) {
      checked = all[static_cast<size_t>(check_at)];
      check_failed = failed_status(checked);
    } else if (check_at >= 0) {
      check_failed = true;
    }
    // With fewer answers than commands the last one is not the end's, so ended stays empty and the
    // end counts as failed.
    if (all.size() == static_cast<size_t>(p.count())) ended = all.back();
    break;
  }
  const bool finished = ended && !failed_status(ended);
  // PostgreSQL answers a COMMIT in a failed transaction with success and the tag ROLLBACK, so the
  // status alone does not prove that the work was stored.
  const bool committed = commit && finished && std::strcmp(PQcmdStatus(ended.get()), "COMMIT") == 0;
  if (finished) {
    // The answer handed on is the first column of the check's first row; no row, a null or a
    // failed check gives nullptr.
    const PGresult* r = checked.get();
    tell_end(committed, r && !check_failed && PQntuples(r) > 0 && PQnfields(r) > 0 && !PQgetisnull(r, 0, 0)
                            ? PQgetvalue(r, 0, 0)
                            : nullptr);
  }
  if (commit && check_failed && checked) {
    // The check refused the commit: its failure is the answer, the transaction goes.
    tell_end(false, PQresultErrorField(checked.get(), PG_DIAG_MESSAGE_HINT));
    record_pg_failure(diag, checked.get(), this, StatementKind::Other);
    // The refused check left the transaction failed but open. It is ended here, so that the caller
    // does not have to roll back after a refused commit.
    if (PQtransactionStatus(pg) != PQTRANS_IDLE) simple_round_trip(pg, {"gvb_rollback"});
    sync_tx_state();
    return SQL_ERROR;
  }
  // The caller asked for a rollback and gets one, whatever the check said: a failing check can
  // refuse a commit but not a rollback.
  if (!commit && !finished && PQstatus(pg) == CONNECTION_OK && PQtransactionStatus(pg) != PQTRANS_IDLE) {
    // A failed check kept the ROLLBACK from running.
    simple_round_trip(pg, {"gvb_rollback"});
    sync_tx_state();
    return SQL_SUCCESS;
  }
  sync_tx_state();
  // The end itself failed or was not answered, as when a deferred constraint fails at the COMMIT.
  if (!ended || failed_status(ended)) {
    record_pg_failure(diag, ended.get(), this, StatementKind::Commit);
    if (in_tx) simple_round_trip(pg, {"gvb_rollback"});
    sync_tx_state();
    return SQL_ERROR;
  }
  const char* tag = PQcmdStatus(ended.get());
  if (commit && std::strcmp(tag, "COMMIT") != 0) {
    return report_lost_commit(diag);  // the server rolled the transaction back instead
  }
  return SQL_SUCCESS;
}

// Acts on a commit or rollback that a called procedure asked for through server settings, which
// libpq keeps up to date as the server reports them. The request counts only while a transaction
// is open, and a rollback comes before a commit when both are on.
SQLRETURN Dbc::after_call(Diagnostics& diag) {
  // The settings stay on for the rest of the transaction: one that was on while ends were
  // held is not acted on later.
  const char* rollback = PQparameterStatus(pg, kRollbackWantedSetting);
  const bool rollback_wanted = rollback && std::strcmp(rollback, "on") == 0 && in_tx;
  const char* wanted = PQparameterStatus(pg, kCommitWantedSetting);
  const bool commit_wanted = wanted && std::strcmp(wanted, "on") == 0 && in_tx;
  if (ends_held) {
    if (rollback_wanted && !held_rollback_wanted) {
      // A procedure that undoes its caller's unit of work undoes it now, and the holder's end
      // says so: none of the unit's work is stored half.
      simple_round_trip(pg, {"gvb_rollback"});
      close_cursors(false);
      // The caller has not ended its unit yet, so success is returned now and the loss is kept for
      // end_transaction.
      tx_lost = true;
      sync_tx_state();
      return SQL_SUCCESS;
    }
    held_rollback_wanted = held_rollback_wanted || rollback_wanted;
    // Both flags last until the transaction ends, when sync_tx_state clears them.
    held_commit_wanted = held_commit_wanted || commit_wanted;
    return SQL_SUCCESS;
  }
  if (rollback_wanted && !held_rollback_wanted) return end_transaction(false, diag);
  if (commit_wanted && !held_commit_wanted) return end_transaction(true, diag);
  return SQL_SUCCESS;
}

// Lets the caller keep or undo the later part of a unit of work by way of the savepoint gvb_mark.
// SET places it, UNDO rolls back to it and drops it, KEEP drops it and leaves the work in place.
SQLRETURN Dbc::unit_mark(SQLULEN action, Diagnostics& diag) {
  settle();
  if (PQstatus(pg) != CONNECTION_OK) {
    record_pg_failure(diag, nullptr, this, StatementKind::Other);
    return SQL_ERROR;
  }
  // Each action uses the old mark up, and a mark counts only if its transaction is still open.
  const bool marked = std::exchange(unit_marked, false) && in_tx;
  if (action == SQL_UNIT_MARK_SET) {
    // A mark set anew replaces the last one; autocommit off, the mark opens the transaction.
    Pipeline p(pg);
    if (!in_tx) p.query(read_only ? "BEGIN READ ONLY" : "BEGIN");
    else if (marked) p.query("RELEASE SAVEPOINT gvb_mark");
    p.query("SAVEPOINT gvb_mark");
    const std::vector<PgResult> all = p.finish();
    sync_tx_state();
    const auto failed = std::find_if(all.begin(), all.end(), [](const PgResult& r) { return failed_status(r); });
    if (static_cast<int>(all.size()) < p.count() || failed != all.end()) {
      record_pg_failure(diag, failed != all.end() ? failed->get() : nullptr, this, StatementKind::Other);
      return SQL_ERROR;
    }
    // Set after sync_tx_state, whose view of the transaction decides whether the mark exists.
    unit_marked = in_tx;
    return SQL_SUCCESS;
  }
  if (!marked) {
    // Gone with the unit of work that held it: nothing of it can be kept or taken back alone.
    if (action == SQL_UNIT_MARK_UNDO && tx_lost) return report_lost_commit(diag);
    return SQL_SUCCESS;
  }
  const bool undo = action == SQL_UNIT_MARK_UNDO;
  if (undo && lock_timeout_set_in_tx) lock_timeout_in_force = -1;  // a SET since the mark goes back
  Pipeline p(pg);
  // ROLLBACK TO leaves the savepoint itself standing, so the RELEASE is needed after an undo as
  // well.
  if (undo) p.query("ROLLBACK TO SAVEPOINT gvb_mark");
  p.query("RELEASE SAVEPOINT gvb_mark");
  const std::vector<PgResult> all = p.finish();
  sync_tx_state();
  const auto failed = std::find_if(all.begin(), all.end(), [](const PgResult& r) { return failed_status(r); });
  if (static_cast<int>(all.size()) < p.count() || failed != all.end()) {
    // The mark can be neither kept nor undone, so what the transaction holds is uncertain. All of
    // it goes, the caller hears so now, and tx_lost makes the unit's end say it again.
    simple_round_trip(pg, {"gvb_rollback"});
    tx_lost = true;
    sync_tx_state();
    return report_lost_commit(diag);
  }
  return SQL_SUCCESS;
}

// Rewriting is done once for each exact text on a connection. Results are shared pointers, so one
// that a statement holds outlives the clearing of the cache.
std::shared_ptr<const RewrittenSql> Dbc::rewrite(std::string_view text) {
  std::string key(text);
  auto it = rewrite_cache.find(key);
  if (it != rewrite_cache.end()) return it->second;
  // At 1024 texts the whole cache is dropped instead of single entries being aged, which bounds it
  // without any record of use.
  if (rewrite_cache.size() >= 1024) rewrite_cache.clear();
  auto out = std::make_shared<RewrittenSql>(rewrite_db2_sql(text));
  // Where the rewriter names no kind, the last statement it produced decides, as its result is the
  // one that counts for the caller.
  if (out->kind == StatementKind::Other && !out->statements.empty())
    out->kind = classify_statement(out->statements.back());
  rewrite_cache.emplace(std::move(key), out);
  return out;
}

}  // namespace gvbcli

using namespace gvbcli;

namespace {

// A null pointer reads as an empty text. A negative length, SQL_NTS among them, means that the
// text ends at its NUL; otherwise exactly length bytes are taken.
std::string text_arg(const SQLCHAR* text, SQLINTEGER length) {
  if (!text) return {};
  if (length == SQL_NTS || length < 0) return reinterpret_cast<const char*>(text);
  return std::string(reinterpret_cast<const char*>(text), static_cast<size_t>(length));
}

SQLRETURN layer_error(Diagnostics& diag, const char* state, const char* message) {
  diag.add(state, kLayerNative, message);
  return SQL_ERROR;
}

// Stands in for libpq's default processor, which prints the server's notices to stderr of the host
// program.
void noop_notice(void*, const char*) {}

}  // namespace

extern "C" {

// The difference between two readings is the number of syncs in between, those of other threads
// and connections included.
long gvbcli_round_trips(void) { return gvbcli::round_trips.load(std::memory_order_relaxed); }

// Creates the handle and enters it in its parent's set under the parent's lock; disconnecting,
// freeing and SQLEndTran rely on these sets. The output is set to null first, so a failed call
// leaves no stale handle with the caller.
SQLRETURN SQLAllocHandle(SQLSMALLINT handle_type, SQLHANDLE input, SQLHANDLE* output) {
  if (!output) return SQL_ERROR;
  *output = SQL_NULL_HANDLE;
  switch (handle_type) {
    case SQL_HANDLE_ENV:
      *output = new Env();
      return SQL_SUCCESS;
    case SQL_HANDLE_DBC: {
      Env* env = as_env(input);
      if (!env) return SQL_INVALID_HANDLE;
      std::lock_guard lock(env->mu);
      auto* dbc = new Dbc();
      dbc->env = env;
      env->dbcs.insert(dbc);
      *output = dbc;
      return SQL_SUCCESS;
    }
    case SQL_HANDLE_STMT: {
      Dbc* dbc = as_dbc(input);
      if (!dbc) return SQL_INVALID_HANDLE;
      std::lock_guard lock(dbc->mu);
      dbc->diag.clear();
      // A statement needs an open connection. SQLDisconnect in turn drops the statements, so none
      // outlives the session.
      if (!dbc->pg) return layer_error(dbc->diag, "08003", "Connection not open");
      auto* stmt = new Stmt();
      stmt->dbc = dbc;
      stmt->id = dbc->next_stmt_id++;
      dbc->stmts.insert(stmt);
      *output = stmt;
      return SQL_SUCCESS;
    }
    default:
      return SQL_ERROR;
  }
}

SQLRETURN SQLAllocEnv(SQLHENV* env) { return SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, env); }
SQLRETURN SQLAllocConnect(SQLHENV env, SQLHDBC* dbc) { return SQLAllocHandle(SQL_HANDLE_DBC, env, dbc); }
SQLRETURN SQLAllocStmt(SQLHDBC dbc, SQLHSTMT* stmt) { return SQLAllocHandle(SQL_HANDLE_STMT, dbc, stmt); }

// Handles go in the reverse order of their making: an environment with connections, or a
// connection still open, is refused with HY010.
SQLRETURN SQLFreeHandle(SQLSMALLINT handle_type, SQLHANDLE handle) {
  switch (handle_type) {
    case SQL_HANDLE_ENV: {
      Env* env = as_env(handle);
      if (!env) return SQL_INVALID_HANDLE;
      {
        // The inner block ends the lock before the delete, as the mutex is a member of the object
        // being deleted.
        std::lock_guard lock(env->mu);
        env->diag.clear();
        if (!env->dbcs.empty()) return layer_error(env->diag, "HY010", "Connections are still allocated");
        env->tag = HandleTag::Dead;
      }
      delete env;
      return SQL_SUCCESS;
    }
    case SQL_HANDLE_DBC: {
      Dbc* dbc = as_dbc(handle);
      if (!dbc) return SQL_INVALID_HANDLE;
      // Kept aside, since the connection is taken out of its environment's set after its own lock
      // is released. The two locks are not held together here.
      Env* env = dbc->env;
      {
        std::lock_guard lock(dbc->mu);
        dbc->diag.clear();
        if (dbc->pg) return layer_error(dbc->diag, "HY010", "The connection is still open");
        dbc->tag = HandleTag::Dead;
      }
      {
        std::lock_guard lock(env->mu);
        env->dbcs.erase(dbc);
      }
      delete dbc;
      return SQL_SUCCESS;
    }
    case SQL_HANDLE_STMT:
      return SQLFreeStmt(handle, SQL_DROP);
    default:
      return SQL_ERROR;
  }
}

SQLRETURN SQLFreeEnv(SQLHENV env) { return SQLFreeHandle(SQL_HANDLE_ENV, env); }
SQLRETURN SQLFreeConnect(SQLHDBC dbc) { return SQLFreeHandle(SQL_HANDLE_DBC, dbc); }

SQLRETURN SQLSetEnvAttr(SQLHENV handle, SQLINTEGER attribute, SQLPOINTER value, SQLINTEGER) {
  Env* env = as_env(handle);
  if (!env) return SQL_INVALID_HANDLE;
  std::lock_guard lock(env->mu);
  env->diag.clear();
  // The attribute's value is the number carried in the pointer itself, not something it points to.
  auto v = static_cast<SQLINTEGER>(reinterpret_cast<intptr_t>(value));
  if (attribute == SQL_ATTR_ODBC_VERSION) {
    env->odbc_version = v;
    return SQL_SUCCESS;
  }
  if (attribute == SQL_ATTR_OUTPUT_NTS) return SQL_SUCCESS;
  return layer_error(env->diag, "HY092", "Invalid attribute");
}

SQLRETURN SQLGetEnvAttr(SQLHENV handle, SQLINTEGER attribute, SQLPOINTER value, SQLINTEGER, SQLINTEGER* length) {
  Env* env = as_env(handle);
  if (!env) return SQL_INVALID_HANDLE;
  std::lock_guard lock(env->mu);
  env->diag.clear();
  SQLINTEGER out;
  if (attribute == SQL_ATTR_ODBC_VERSION) out = env->odbc_version;
  else if (attribute == SQL_ATTR_OUTPUT_NTS) out = 1;
  else return layer_error(env->diag, "HY092", "Invalid attribute");
  if (value) *static_cast<SQLINTEGER*>(value) = out;
  if (length) *length = sizeof(SQLINTEGER);
  return SQL_SUCCESS;
}

// Opens the session and prepares all that the other calls count on: pipeline mode, the savepoint
// and end statements, the catalogue reads and the lock timeout. dbc->pg is set at the very end, so
// a connection that has one is fully set up.
SQLRETURN SQLConnect(SQLHDBC handle, SQLCHAR* database, SQLSMALLINT database_length, SQLCHAR* user,
                     SQLSMALLINT user_length, SQLCHAR* password, SQLSMALLINT password_length) {
  Dbc* dbc = as_dbc(handle);
  if (!dbc) return SQL_INVALID_HANDLE;
  std::lock_guard lock(dbc->mu);
  dbc->diag.clear();
  if (dbc->pg) return layer_error(dbc->diag, "08002", "Connection name in use");
  std::string db = text_arg(database, database_length);
  // Lower case, the form PostgreSQL gives names written without quotes; SQLGetInfo turns the name
  // back to upper case.
  std::transform(db.begin(), db.end(), db.begin(), [](unsigned char c) { return std::tolower(c); });
  std::string uid = text_arg(user, user_length);
  std::string pwd = text_arg(password, password_length);
  if (db.empty()) return layer_error(dbc->diag, "08001", "No database name given");
  // Keywords one by one, never a connection string: the values cannot add options.
  std::vector<const char*> keys{"dbname", "fallback_application_name"};
  // The arrays hold pointers into db, uid and pwd, which must therefore stay unchanged until the
  // connect call returns.
  std::vector<const char*> values{db.c_str(), "gvbcli"};
  if (!uid.empty()) {
    keys.push_back("user");
    values.push_back(uid.c_str());
  }
  if (!pwd.empty()) {
    keys.push_back("password");
    values.push_back(pwd.c_str());
  }
  keys.push_back(nullptr);
  values.push_back(nullptr);
  // The last argument, 0, keeps libpq from reading a database name with an equals sign in it as a
  // connection string.
  PGconn* pg = PQconnectdbParams(keys.data(), values.data(), 0);
  std::fill(pwd.begin(), pwd.end(), '\0');
  if (!pg || PQstatus(pg) != CONNECTION_OK) {
    std::string message = pg ? PQerrorMessage(pg) : "out of memory";
    while (!message.empty() && message.back() == '\n') message.pop_back();
    PQfinish(pg);
    // A failed connect gives no SQLSTATE through libpq, so the message's wording picks the code:
    // -30082 for a refused login, -1013 for an unknown database, -30081 for the rest.
    if (message.find("authentication failed") != std::string::npos ||
        message.find("no password supplied") != std::string::npos ||
        message.find("not permitted to log in") != std::string::npos) {
      dbc->diag.add("08004", -30082, message);
      dbc->diag.dbms_state = "08004";
      dbc->diag.sqlcode = -30082;
    } else if (message.find("database \"") != std::string::npos && message.find("does not exist") != std::string::npos) {
      dbc->diag.add("08001", -1013, message);
      dbc->diag.dbms_state = "08001";
      dbc->diag.sqlcode = -1013;
    } else {
      dbc->diag.add("08001", -30081, message);
      dbc->diag.dbms_state = "08001";
      dbc->diag.sqlcode = -30081;
    }
    return SQL_ERROR;
  }
  PQsetNoticeProcessor(pg, noop_notice, nullptr);  // notices are not warnings
  // Pipeline needs this mode: PQpipelineSync fails outside it.
  bool ok = PQenterPipelineMode(pg);
  if (ok) {
    Pipeline p(pg);
    p.prepare("gvb_sp", "SAVEPOINT gvb_sp", 0, nullptr);
    p.prepare("gvb_rel", "RELEASE SAVEPOINT gvb_sp", 0, nullptr);
    p.prepare("gvb_rb", "ROLLBACK TO SAVEPOINT gvb_sp", 0, nullptr);
    p.prepare("gvb_commit", "COMMIT", 0, nullptr);
    p.prepare("gvb_rollback", "ROLLBACK", 0, nullptr);
    // The catalogue reads that describe result columns, planned once for the connection.
    p.prepare(kColumnCatalogStatement, kColumnCatalogSql, 0, nullptr);
    p.prepare(kTypeCatalogStatement, kTypeCatalogSql, 0, nullptr);
    // One row with two flags: whether the server has both cursor functions, and whether it has the
    // statement check. to_regprocedure gives null for a missing function instead of an error, so
    // the batch goes on without them.
    p.query("SELECT to_regprocedure('gvbcli.open_rows(text, text, boolean, integer, \"any\")') IS NOT NULL AND "
            "to_regprocedure('gvbcli.fetch_rows(text, integer)') IS NOT NULL, "
            "to_regprocedure('gvbcli.check_statement(text)') IS NOT NULL");
    // The session's own setting, outside any transaction: no rollback takes it back.
    if (dbc->lock_wait > 0) p.query("SET lock_timeout = '" + std::to_string(dbc->lock_wait) + "s'");
    std::vector<PgResult> r = p.finish();
    // Seven prepares and the query make 8 results, and the SET makes 9. The query's result is
    // therefore at index 7 in both cases; a command added before it moves that index.
    ok = r.size() == (dbc->lock_wait > 0 ? 9u : 8u) && std::none_of(r.begin(), r.end(), failed_status);
    if (ok) dbc->server_cursors = PQntuples(r[7].get()) == 1 && PQgetvalue(r[7].get(), 0, 0)[0] == 't';
    if (ok) dbc->statement_check = PQntuples(r[7].get()) == 1 && PQgetvalue(r[7].get(), 0, 1)[0] == 't';
    dbc->statement_check_prepared = false;
    // lock_wait is in seconds and the value in force in milliseconds: 30 becomes 30000. Without a
    // lock wait it is -1, unknown.
    dbc->lock_timeout_in_force = dbc->lock_wait > 0 ? dbc->lock_wait * 1000L : -1;
    dbc->lock_timeout_set_in_tx = false;
    // Prepared statements belong to a session, so what an earlier connect on this handle had
    // prepared must not be taken as present in the new one.
    dbc->end_checks.clear();
    dbc->rows_statements.clear();
    dbc->kept_statements.clear();
    dbc->type_names.clear();
  }
  if (!ok) {
    std::string message = PQerrorMessage(pg);
    PQfinish(pg);
    return layer_error(dbc->diag, "08001", message.c_str());
  }
  dbc->pg = pg;
  dbc->database = db;
  dbc->user = PQuser(pg);
  dbc->in_tx = false;
  dbc->tx_changes = false;
  return SQL_SUCCESS;
}

// Refuses to drop changes that were not committed. A transaction that changed nothing is given up
// without complaint, as the server rolls it back when the session ends.
SQLRETURN SQLDisconnect(SQLHDBC handle) {
  Dbc* dbc = as_dbc(handle);
  if (!dbc) return SQL_INVALID_HANDLE;
  std::lock_guard lock(dbc->mu);
  dbc->diag.clear();
  if (!dbc->pg) return layer_error(dbc->diag, "08003", "Connection not open");
  if (dbc->in_tx && dbc->tx_changes)
    return layer_error(dbc->diag, "25000", "Invalid transaction state: commit or roll back first");
  dbc->settle();
  // Goes through a copy, so that the loop holds whatever dropping a statement does to dbc->stmts.
  for (Stmt* s : std::set<Stmt*>(dbc->stmts)) SQLFreeStmt(s, SQL_DROP);
  PQfinish(dbc->pg);
  dbc->pg = nullptr;
  // in_tx is still set from before the close, so an open transaction's end is reported here as not
  // committed.
  if (dbc->in_tx) dbc->tell_end(false, nullptr);
  dbc->in_tx = false;
  dbc->cleanup.clear();
  dbc->rewrite_cache.clear();
  dbc->kept_statements.clear();
  return SQL_SUCCESS;
}

// The value is a number carried in the pointer for all attributes but SQL_ATTR_END_CHECK, where it
// points to a structure.
SQLRETURN SQLSetConnectAttr(SQLHDBC handle, SQLINTEGER attribute, SQLPOINTER value, SQLINTEGER) {
  Dbc* dbc = as_dbc(handle);
  if (!dbc) return SQL_INVALID_HANDLE;
  std::lock_guard lock(dbc->mu);
  dbc->diag.clear();
  auto v = static_cast<SQLULEN>(reinterpret_cast<uintptr_t>(value));
  switch (attribute) {
    case SQL_ATTR_AUTOCOMMIT: {
      bool on = v != SQL_AUTOCOMMIT_OFF;
      if (on && !dbc->autocommit && dbc->pg) {  // switching on commits the open work
        SQLRETURN rc = dbc->end_transaction(true, dbc->diag);
        // If the open work cannot be committed, autocommit stays off and the caller sees the
        // failure.
        if (rc != SQL_SUCCESS) return rc;
      }
      if (!on) dbc->query_tx = false;  // an open query transaction becomes the caller's
      dbc->autocommit = on;
      return SQL_SUCCESS;
    }
    case SQL_ATTR_ACCESS_MODE:
      if (v != SQL_MODE_READ_ONLY && v != SQL_MODE_READ_WRITE)
        return layer_error(dbc->diag, "HY024", "Invalid attribute value");
      dbc->read_only = v == SQL_MODE_READ_ONLY;  // from the next transaction on
      return SQL_SUCCESS;
    case SQL_ATTR_HOLD_ENDS:
      dbc->ends_held = v != 0;
      return SQL_SUCCESS;
    case SQL_ATTR_UNIT_MARK:
      if (v != SQL_UNIT_MARK_KEEP && v != SQL_UNIT_MARK_SET && v != SQL_UNIT_MARK_UNDO)
        return layer_error(dbc->diag, "HY024", "Invalid attribute value");
      return dbc->unit_mark(v, dbc->diag);
    case SQL_ATTR_END_CHECK:
      // The structure is copied, so the caller may let go of it, but the functions and the context
      // it names must stay valid while it is set. Null takes the check away.
      dbc->end_check = value ? *static_cast<const SQL_END_CHECK*>(value) : SQL_END_CHECK{};
      return SQL_SUCCESS;
    case SQL_ATTR_LOCK_WAIT:
      // The lock wait is sent to the server by SQLConnect, so a change on an open connection would
      // have no effect.
      if (dbc->pg) return layer_error(dbc->diag, "HY011", "Attribute cannot be set now");
      // Capped in seconds, so that the value in milliseconds, at most 2147483000, still fits an
      // int.
      dbc->lock_wait = static_cast<int>(std::min(v, kLongestLockWait));
      return SQL_SUCCESS;
    case SQL_ATTR_LOCK_WAIT_LEFT:
      // From here on statements share one bound, given in milliseconds. lock_wait_spent takes from
      // it, and setting the attribute again starts a new one.
      dbc->lock_wait_shared = true;
      dbc->lock_wait_left = std::chrono::milliseconds(std::min<SQLULEN>(v, kLongestLockWait * 1000));
      return SQL_SUCCESS;
    case SQL_ATTR_LOGIN_TIMEOUT:
    case SQL_ATTR_CONNECTION_TIMEOUT:
    case SQL_ATTR_TXN_ISOLATION:
      return SQL_SUCCESS;
    default:
      return layer_error(dbc->diag, "HYC00", "Optional feature not implemented");
  }
}

SQLRETURN SQLSetConnectOption(SQLHDBC dbc, SQLUSMALLINT option, SQLULEN value) {
  return SQLSetConnectAttr(dbc, option, reinterpret_cast<SQLPOINTER>(value), 0);
}

SQLRETURN SQLGetConnectAttr(SQLHDBC handle, SQLINTEGER attribute, SQLPOINTER value, SQLINTEGER, SQLINTEGER* length) {
  Dbc* dbc = as_dbc(handle);
  if (!dbc) return SQL_INVALID_HANDLE;
  std::lock_guard lock(dbc->mu);
  dbc->diag.clear();
  if (attribute == SQL_ATTR_LOCK_WAIT_LEFT) {
    // Before a shared bound is set, what is left is the whole lock wait: 30 seconds answer 30000.
    const auto left = dbc->lock_wait_shared ? dbc->lock_wait_left : std::chrono::seconds(dbc->lock_wait);
    if (value)
      *static_cast<SQLUINTEGER*>(value) =
          static_cast<SQLUINTEGER>(std::chrono::duration_cast<std::chrono::milliseconds>(left).count());
    if (length) *length = sizeof(SQLUINTEGER);
    return SQL_SUCCESS;
  }
  if (attribute != SQL_ATTR_AUTOCOMMIT) return layer_error(dbc->diag, "HYC00", "Optional feature not implemented");
  if (value) *static_cast<SQLUINTEGER*>(value) = dbc->autocommit ? SQL_AUTOCOMMIT_ON : SQL_AUTOCOMMIT_OFF;
  if (length) *length = sizeof(SQLUINTEGER);
  return SQL_SUCCESS;
}

// Ends the transaction of one connection, or of each open connection of an environment. The
// connections of an environment end one after another, each for itself: one may commit while the
// next fails.
SQLRETURN SQLEndTran(SQLSMALLINT handle_type, SQLHANDLE handle, SQLSMALLINT completion) {
  if (completion != SQL_COMMIT && completion != SQL_ROLLBACK) {
    if (Dbc* dbc = as_dbc(handle)) {
      std::lock_guard lock(dbc->mu);
      dbc->diag.clear();
      return layer_error(dbc->diag, "HY012", "Invalid transaction operation code");
    }
    return SQL_ERROR;
  }
  if (handle_type == SQL_HANDLE_ENV) {
    Env* env = as_env(handle);
    if (!env) return SQL_INVALID_HANDLE;
    std::set<Dbc*> dbcs;
    {
      std::lock_guard lock(env->mu);
      env->diag.clear();
      // Copied, so that the environment's lock is not held during the round trips to the servers.
      dbcs = env->dbcs;
    }
    SQLRETURN result = SQL_SUCCESS;
    for (Dbc* dbc : dbcs) {
      std::lock_guard lock(dbc->mu);
      if (!dbc->pg) continue;
      dbc->diag.clear();
      // A failure does not stop the loop. The connection's records are gathered in the
      // environment's diagnostics, since that is the handle the caller will ask.
      if (dbc->end_transaction(completion == SQL_COMMIT, dbc->diag) != SQL_SUCCESS) {
        result = SQL_ERROR;
        for (auto& r : dbc->diag.records) env->diag.records.push_back(r);
      }
    }
    return result;
  }
  if (handle_type != SQL_HANDLE_DBC) return SQL_ERROR;
  Dbc* dbc = as_dbc(handle);
  if (!dbc) return SQL_INVALID_HANDLE;
  std::lock_guard lock(dbc->mu);
  dbc->diag.clear();
  if (!dbc->pg) return layer_error(dbc->diag, "08003", "Connection not open");
  return dbc->end_transaction(completion == SQL_COMMIT, dbc->diag);
}

SQLRETURN SQLTransact(SQLHENV env, SQLHDBC dbc, SQLUSMALLINT completion) {
  // A connection handle takes precedence; the environment counts when there is none.
  if (dbc) return SQLEndTran(SQL_HANDLE_DBC, dbc, static_cast<SQLSMALLINT>(completion));
  return SQLEndTran(SQL_HANDLE_ENV, env, static_cast<SQLSMALLINT>(completion));
}

SQLRETURN SQLGetInfo(SQLHDBC handle, SQLUSMALLINT info_type, SQLPOINTER value, SQLSMALLINT buffer_length,
                     SQLSMALLINT* length) {
  Dbc* dbc = as_dbc(handle);
  if (!dbc) return SQL_INVALID_HANDLE;
  std::lock_guard lock(dbc->mu);
  dbc->diag.clear();
  // The three helpers write a 16-bit number, a 32-bit number or a text. Value and length may each
  // be null, so a caller can ask for the length alone.
  auto small = [&](SQLUSMALLINT v) {
    if (value) *static_cast<SQLUSMALLINT*>(value) = v;
    if (length) *length = sizeof(SQLUSMALLINT);
    return SQL_SUCCESS;
  };
  auto word = [&](SQLUINTEGER v) {
    if (value) *static_cast<SQLUINTEGER*>(value) = v;
    if (length) *length = sizeof(SQLUINTEGER);
    return SQL_SUCCESS;
  };
  auto text = [&](std::string_view v) {
    return copy_out_text(v, static_cast<SQLCHAR*>(value), buffer_length, length, nullptr, dbc->diag);
  };
  auto upper = [](std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
    return s;
  };
  switch (info_type) {
    case SQL_ODBC_API_CONFORMANCE: return small(SQL_OAC_LEVEL1);
    case SQL_ODBC_SQL_CONFORMANCE: return small(SQL_OSC_CORE);
    case SQL_TXN_CAPABLE: return small(SQL_TC_ALL);
    case SQL_POSITIONED_STATEMENTS:
      return word(SQL_PS_POSITIONED_DELETE | SQL_PS_POSITIONED_UPDATE | SQL_PS_SELECT_FOR_UPDATE);
    case SQL_MAX_COLUMN_NAME_LEN:
    case SQL_MAX_CURSOR_NAME_LEN:
    // 63 bytes is the longest name a PostgreSQL server of standard build keeps.
    case SQL_MAX_TABLE_NAME_LEN: return small(63);
    case SQL_DATABASE_NAME:
    case SQL_DATA_SOURCE_NAME:
      if (!dbc->pg) return layer_error(dbc->diag, "08003", "Connection not open");
      return text(upper(dbc->database));  // database names are upper case, as DB2 gives them
    case SQL_USER_NAME:
      if (!dbc->pg) return layer_error(dbc->diag, "08003", "Connection not open");
      return text(upper(dbc->user));
    case SQL_DBMS_NAME: return text("PostgreSQL");
    case SQL_DBMS_VER: {
      if (!dbc->pg) return layer_error(dbc->diag, "08003", "Connection not open");
      int v = PQserverVersion(dbc->pg);
      char buf[32];
      // The server's number split into the form ODBC wants, ##.##.####: 160004 gives 16.00.0004.
      std::snprintf(buf, sizeof buf, "%02d.%02d.%04d", v / 10000, 0, v % 10000);
      return text(buf);
    }
    case SQL_DRIVER_NAME: return text("libgvbcli");
    case SQL_DRIVER_VER: return text("01.00.0000");
    case SQL_ODBC_VER: return text("03.00");
    case SQL_IDENTIFIER_QUOTE_CHAR: return text("\"");
    default:
      return layer_error(dbc->diag, "HY096", "Information type out of range");
  }
}

// Answers for a single function or for all at once. kFunctions is the one list behind the three
// forms, so a newly supported call needs an entry there alone.
SQLRETURN SQLGetFunctions(SQLHDBC handle, SQLUSMALLINT function, SQLUSMALLINT* supported) {
  Dbc* dbc = as_dbc(handle);
  if (!dbc) return SQL_INVALID_HANDLE;
  std::lock_guard lock(dbc->mu);
  dbc->diag.clear();
  if (!supported) return layer_error(dbc->diag, "HY009", "Invalid use of null pointer");
  static constexpr SQLUSMALLINT kFunctions[] = {
      SQL_API_SQLALLOCCONNECT, SQL_API_SQLALLOCENV, SQL_API_SQLALLOCSTMT, SQL_API_SQLBINDCOL,
      SQL_API_SQLCOLATTRIBUTE, SQL_API_SQLCONNECT, SQL_API_SQLDESCRIBECOL, SQL_API_SQLDISCONNECT,
      SQL_API_SQLEXECDIRECT, SQL_API_SQLEXECUTE, SQL_API_SQLFETCH, SQL_API_SQLFREECONNECT,
      SQL_API_SQLFREEENV, SQL_API_SQLFREESTMT, SQL_API_SQLGETCURSORNAME, SQL_API_SQLNUMRESULTCOLS,
      SQL_API_SQLPREPARE, SQL_API_SQLROWCOUNT, SQL_API_SQLTRANSACT, SQL_API_SQLCOLUMNS, SQL_API_SQLGETDATA,
      SQL_API_SQLGETFUNCTIONS, SQL_API_SQLGETINFO, SQL_API_SQLGETTYPEINFO, SQL_API_SQLDATASOURCES,
      SQL_API_SQLEXTENDEDFETCH, SQL_API_SQLNUMPARAMS, SQL_API_SQLBINDPARAMETER, SQL_API_SQLALLOCHANDLE,
      SQL_API_SQLCLOSECURSOR, SQL_API_SQLENDTRAN, SQL_API_SQLFREEHANDLE, SQL_API_SQLGETCONNECTATTR,
      SQL_API_SQLGETDIAGREC, SQL_API_SQLGETENVATTR, SQL_API_SQLGETSTMTATTR, SQL_API_SQLSETCONNECTATTR,
      SQL_API_SQLSETENVATTR, SQL_API_SQLSETSTMTATTR, SQL_API_SQLFETCHSCROLL};
  if (function == SQL_API_ALL_FUNCTIONS) {
    // This older form has 100 entries indexed by function number, so functions numbered 100 and
    // above are left out of it.
    std::fill(supported, supported + 100, 0);
    for (SQLUSMALLINT f : kFunctions)
      if (f < 100) supported[f] = 1;
  } else if (function == SQL_API_ODBC3_ALL_FUNCTIONS) {
    std::fill(supported, supported + SQL_API_ODBC3_ALL_FUNCTIONS_SIZE, 0);
    // A bitmap of 16-bit words: the number divided by 16 picks the word, the remainder the bit.
    // Function 1001 is bit 9 of word 62.
    for (SQLUSMALLINT f : kFunctions) supported[f >> 4] |= static_cast<SQLUSMALLINT>(1 << (f & 0xF));
  } else {
    *supported = std::find(std::begin(kFunctions), std::end(kFunctions), function) != std::end(kFunctions);
  }
  return SQL_SUCCESS;
}

SQLRETURN SQLDataSources(SQLHENV handle, SQLUSMALLINT direction, SQLCHAR* name, SQLSMALLINT name_max,
                         SQLSMALLINT* name_length, SQLCHAR* description, SQLSMALLINT description_max,
                         SQLSMALLINT* description_length) {
  Env* env = as_env(handle);
  if (!env) return SQL_INVALID_HANDLE;
  std::lock_guard lock(env->mu);
  env->diag.clear();
  // One data source: the database that libpq connects to by default.
  if (direction != SQL_FETCH_FIRST) return SQL_NO_DATA;
  // Without PGDATABASE, or with an empty one, there is no source to name and the list is empty.
  const char* db = std::getenv("PGDATABASE");
  if (!db || !*db) return SQL_NO_DATA;
  SQLRETURN a = copy_out_text(db, name, name_max, name_length, nullptr, env->diag);
  // Both texts are copied even if the first is cut short, and either one cut short makes the whole
  // call SQL_SUCCESS_WITH_INFO.
  SQLRETURN b = copy_out_text("PostgreSQL database", description, description_max, description_length,
                              nullptr, env->diag);
  return a == SQL_SUCCESS && b == SQL_SUCCESS ? SQL_SUCCESS : SQL_SUCCESS_WITH_INFO;
}

// Reads one record, counted from 1, without clearing the diagnostics, so a caller can go from 1
// upward until SQL_NO_DATA.
SQLRETURN SQLGetDiagRec(SQLSMALLINT handle_type, SQLHANDLE handle, SQLSMALLINT record, SQLCHAR* sqlstate,
                        SQLINTEGER* native_error, SQLCHAR* message, SQLSMALLINT buffer_length,
                        SQLSMALLINT* message_length) {
  Diagnostics* diag = nullptr;
  // The two kinds of handle have different mutex types, hence two locks, of which at most one is
  // taken. They are declared out here so that the lock lasts until the record has been copied.
  std::unique_lock<std::recursive_mutex> lock;
  std::unique_lock<std::mutex> env_lock;
  if (handle_type == SQL_HANDLE_ENV) {
    Env* env = as_env(handle);
    if (!env) return SQL_INVALID_HANDLE;
    env_lock = std::unique_lock(env->mu);
    diag = &env->diag;
  } else if (handle_type == SQL_HANDLE_DBC) {
    Dbc* dbc = as_dbc(handle);
    if (!dbc) return SQL_INVALID_HANDLE;
    lock = std::unique_lock(dbc->mu);
    diag = &dbc->diag;
  } else if (handle_type == SQL_HANDLE_STMT) {
    Stmt* stmt = as_stmt(handle);
    if (!stmt) return SQL_INVALID_HANDLE;
    lock = std::unique_lock(stmt->dbc->mu);
    diag = &stmt->diag;
  } else {
    return SQL_INVALID_HANDLE;
  }
  if (record < 1) return SQL_ERROR;
  if (static_cast<size_t>(record) > diag->records.size()) return SQL_NO_DATA;
  const DiagRecord& r = diag->records[static_cast<size_t>(record - 1)];
  if (sqlstate) {
    // Five characters and a NUL: the caller's buffer must hold 6 bytes.
    std::memset(sqlstate, 0, 6);
    std::memcpy(sqlstate, r.state.data(), std::min<size_t>(5, r.state.size()));
  }
  if (native_error) *native_error = r.native;
  // A message cut short would add a 01004 record; it goes to a throwaway, so that reading the
  // diagnostics does not change them.
  Diagnostics scratch;
  return copy_out_text(r.message, message, buffer_length, message_length, nullptr, scratch);
}

// Fills a DB2 SQLCA from the last diagnostics. A valid statement handle takes precedence,
// otherwise the connection's are used; the environment is ignored.
SQLRETURN SQLGetSQLCA(SQLHENV, SQLHDBC dbc_handle, SQLHSTMT stmt_handle, struct sqlca* ca) {
  Diagnostics* diag = nullptr;
  std::unique_lock<std::recursive_mutex> lock;
  if (Stmt* stmt = as_stmt(stmt_handle)) {
    lock = std::unique_lock(stmt->dbc->mu);
    diag = &stmt->diag;
  } else if (Dbc* dbc = as_dbc(dbc_handle)) {
    lock = std::unique_lock(dbc->mu);
    diag = &dbc->diag;
  } else {
    return SQL_INVALID_HANDLE;
  }
  if (!ca) return SQL_ERROR;
  std::memset(ca, 0, sizeof *ca);
  std::memcpy(ca->sqlcaid, "SQLCA   ", 8);
  ca->sqlcabc = static_cast<SQLINTEGER>(sizeof *ca);
  ca->sqlcode = diag->sqlcode;
  std::string message = diag->records.empty() ? std::string() : diag->records.front().message;
  // The message is the first record's, cut to the field's size. It gets no NUL of its own, so
  // readers must go by sqlerrml.
  size_t n = std::min(message.size(), sizeof ca->sqlerrmc);
  std::memcpy(ca->sqlerrmc, message.data(), n);
  ca->sqlerrml = static_cast<SQLSMALLINT>(n);
  std::memcpy(ca->sqlerrp, "GVBCLI  ", 8);
  // The third element is where DB2 programs look for the number of rows affected.
  ca->sqlerrd[2] = static_cast<SQLINTEGER>(diag->rows);
  std::memset(ca->sqlwarn, ' ', sizeof ca->sqlwarn);
  // Without a five-character state from the database, the state reads 00000, even if a record of
  // this layer is present; that record's state comes from SQLGetDiagRec.
  std::string state = diag->dbms_state.size() == 5 ? diag->dbms_state : "00000";
  std::memcpy(ca->sqlstate, state.data(), 5);
  return SQL_SUCCESS;
}

}  // extern "C"
