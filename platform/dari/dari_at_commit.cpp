// Work a procedure leaves for its caller's commit (dari_at_commit): kept for the open transaction
// in memory of this server process, run by the transaction's pre-commit callback, forgotten with
// the subtransaction that asked it and at every end of the transaction. Nothing a statement of
// the caller's can do runs it early: what it locks is held from the commit's start to its end,
// and works that differ only in their bounds run as one, so a unit that asked many holds a row
// no longer than one statement. The works' waits for rows share one bound (the session's
// lock_timeout, else the instance's default), and no work waits while the commit holds the row
// of another: a row that is not free at once gives back the rows taken before it, is waited for
// alone, and the works start again; once the bound has run out the commit is refused.
#include "dari/dari_session.h"

#include <cstdio>
#include <cstring>

extern "C" {
#include "storage/proc.h"
#include "utils/timestamp.h"
}

namespace {

struct Work {
  int64_t key;
  int64_t order;
  SubTransactionId subtransaction;  // InvalidSubTransactionId once its subtransaction was undone
  Oid role;
  int security;
  char* sql;
  int input_count;
  dari_bound_inputs inputs;
  char* failure;
  char* refusal;  // null: the statement is no check
  int bounds;     // the last inputs: half lower bounds, half upper bounds (doubles)
};

MemoryContext work_memory = nullptr;
Work* works = nullptr;
int work_count = 0;
int work_room = 0;
int64_t next_order = 0;
bool running = false;

void forget_all() {
  if (work_memory) MemoryContextReset(work_memory);
  works = nullptr;
  work_count = work_room = 0;
  running = false;
}

int by_key(const void* a, const void* b) {
  const Work* x = static_cast<const Work*>(a);
  const Work* y = static_cast<const Work*>(b);
  if (x->key != y->key) return x->key < y->key ? -1 : 1;
  return x->order < y->order ? -1 : x->order > y->order ? 1 : 0;
}

// Whether w runs as part of kept: the same statement, role and key, and the same inputs but
// for the bounds.
bool same_but_bounds(const Work& kept, const Work& w) {
  if (kept.key != w.key || kept.role != w.role || kept.input_count != w.input_count || kept.bounds != w.bounds ||
      std::strcmp(kept.sql, w.sql) != 0)
    return false;
  for (int i = 0; i < w.input_count - w.bounds; ++i) {
    if (kept.inputs.nulls[i] != w.inputs.nulls[i] || kept.inputs.types[i] != w.inputs.types[i]) return false;
    const bool by_value = w.inputs.types[i] != TEXTOID;
    if (w.inputs.nulls[i] == ' ' &&
        !datumIsEqual(kept.inputs.values[i], w.inputs.values[i], by_value, by_value ? sizeof(Datum) : -1))
      return false;
  }
  return true;
}

// kept takes the least of the lower bounds and the greatest of the upper ones.
void widen(Work& kept, const Work& w) {
  const int first = w.input_count - w.bounds;
  for (int i = first; i < w.input_count; ++i) {
    const double mine = DatumGetFloat8(kept.inputs.values[i]), theirs = DatumGetFloat8(w.inputs.values[i]);
    const bool lower = i < first + w.bounds / 2;
    if (lower ? theirs < mine : theirs > mine) kept.inputs.values[i] = Float8GetDatum(theirs);
  }
}

// The bound of the commit's waits when the session sets none: the instance's default LOCKWAIT.
constexpr int kDefaultBoundMs = 5000;
// How long a work waits for its row while the commit holds rows of works before it.
constexpr int kTryMs = 1;

// One work as the role that asked it, waiting at most wait_ms for a lock; a failure leaves by its
// error, which refuses the commit.
void run(const Work& w, int wait_ms) {
  Oid user = InvalidOid;
  int security = 0;
  GetUserIdAndSecContext(&user, &security);
  SetUserIdAndSecContext(w.role, w.security | SECURITY_LOCAL_USERID_CHANGE | SECURITY_RESTRICTED_OPERATION);
  const int guc_level = NewGUCNestLevel();
  set_config_option("search_path", "pg_catalog, pg_temp", PGC_USERSET, PGC_S_SESSION, GUC_ACTION_SAVE, true, 0, false);
  char wait[16];
  std::snprintf(wait, sizeof wait, "%d", wait_ms < kTryMs ? kTryMs : wait_ms);
  set_config_option("lock_timeout", wait, PGC_USERSET, PGC_S_SESSION, GUC_ACTION_SAVE, true, 0, false);
  if (SPI_connect() != SPI_OK_CONNECT) elog(ERROR, "stored procedure runtime: SPI_connect failed at the commit");
  PushActiveSnapshot(GetTransactionSnapshot());  // the commit's statements have none of their own
  MemoryContext context = CurrentMemoryContext;
  bool refused = false;
  PG_TRY();
  {
    const int result = SPI_execute_with_args(w.sql, w.input_count, w.inputs.types, w.inputs.values, w.inputs.nulls,
                                             false, w.refusal ? 2 : 0);
    if (result < 0) elog(ERROR, "%s", SPI_result_code_string(result));
    if (w.refusal) {
      bool null = true;
      Datum first = 0;
      if (SPI_processed == 1 && SPI_gettypeid(SPI_tuptable->tupdesc, 1) == BOOLOID)
        first = SPI_getbinval(SPI_tuptable->vals[0], SPI_tuptable->tupdesc, 1, &null);
      refused = null || !DatumGetBool(first);
    }
  }
  PG_CATCH();
  {
    MemoryContextSwitchTo(context);
    ErrorData* error = CopyErrorData();
    FlushErrorState();
    error->message = psprintf("%s (%s)", w.failure, error->message);
    ReThrowError(error);
  }
  PG_END_TRY();
  if (refused) ereport(ERROR, (errcode(ERRCODE_T_R_SERIALIZATION_FAILURE), errmsg("%s", w.refusal)));
  PopActiveSnapshot();
  SPI_finish();
  AtEOXact_GUC(true, guc_level);
  SetUserIdAndSecContext(user, security);
}

// Milliseconds left until the deadline.
int left_until(TimestampTz deadline) {
  const long ms = TimestampDifferenceMilliseconds(GetCurrentTimestamp(), deadline);
  return ms > PG_INT32_MAX ? PG_INT32_MAX : static_cast<int>(ms);
}

// Runs body in a subtransaction of its own, kept when keep is set and body ran, else undone.
// An error body raised is handed back (the subtransaction undone), null when it ran.
template <typename Body>
ErrorData* in_subtransaction(Body body, bool keep) {
  MemoryContext context = CurrentMemoryContext;
  ResourceOwner owner = CurrentResourceOwner;
  ErrorData* volatile error = nullptr;
  BeginInternalSubTransaction(nullptr);
  MemoryContextSwitchTo(context);
  PG_TRY();
  { body(); }
  PG_CATCH();
  {
    MemoryContextSwitchTo(context);
    error = CopyErrorData();
    FlushErrorState();
  }
  PG_END_TRY();
  if (error || !keep) RollbackAndReleaseCurrentSubTransaction();
  else ReleaseCurrentSubTransaction();
  MemoryContextSwitchTo(context);
  CurrentResourceOwner = owner;
  return error;
}

// Runs the works at the indexes `live` in one subtransaction: the first waits for its row at most
// first_wait ms, each later one only tries its own while the earlier ones hold theirs. True when
// all ran (their rows held to the commit's end). A later work's row that another holds undoes
// the subtransaction, so none of the rows stays held, and answers false with that work in *busy;
// every other failure, and the first work's wait that ran out, refuses the commit.
bool run_together(const int* live, int count, int first_wait, int* busy) {
  volatile int at = 0;
  ErrorData* error = in_subtransaction(
      [&] {
        for (int i = 0; i < count; ++i) {
          at = i;
          run(works[live[i]], i == 0 ? first_wait : kTryMs);
        }
      },
      true);
  if (!error) return true;
  if (error->sqlerrcode != ERRCODE_LOCK_NOT_AVAILABLE || at == 0) ReThrowError(error);
  *busy = live[at];
  return false;
}

// Waits at most wait_ms for the work's row, holding no row of the other works, and gives it
// back: the work is undone. A wait that runs out refuses the commit with the work's text.
void wait_alone(int work, int wait_ms) {
  if (ErrorData* error = in_subtransaction([&] { run(works[work], wait_ms); }, false)) ReThrowError(error);
}

void run_all() {
  const TimestampTz deadline =
      TimestampTzPlusMilliseconds(GetCurrentTimestamp(), LockTimeout > 0 ? LockTimeout : kDefaultBoundMs);
  int* live = static_cast<int*>(palloc(sizeof(int) * static_cast<size_t>(work_count)));
  int count = 0;
  for (int i = 0; i < work_count; ++i)
    if (works[i].subtransaction != InvalidSubTransactionId) live[count++] = i;
  if (count == 0) return;
  for (int busy = -1; !run_together(live, count, left_until(deadline), &busy);) wait_alone(busy, left_until(deadline));
  pfree(live);
}

void on_transaction(XactEvent event, void*) {
  switch (event) {
    case XACT_EVENT_PRE_COMMIT:
    case XACT_EVENT_PRE_PREPARE:
      if (work_count == 0 || running) return;
      running = true;
      qsort(works, static_cast<size_t>(work_count), sizeof(Work), by_key);
      for (int i = 0, first_of_key = 0; i < work_count; ++i) {
        if (works[i].key != works[first_of_key].key) first_of_key = i;
        for (int k = first_of_key; k < i && works[i].subtransaction != InvalidSubTransactionId; ++k)
          if (works[k].subtransaction != InvalidSubTransactionId && same_but_bounds(works[k], works[i])) {
            widen(works[k], works[i]);
            works[i].subtransaction = InvalidSubTransactionId;
          }
      }
      run_all();
      return;
    case XACT_EVENT_PARALLEL_PRE_COMMIT:
      return;
    default:  // the commit or rollback is done
      forget_all();
      return;
  }
}

void on_subtransaction(SubXactEvent event, SubTransactionId mine, SubTransactionId parent, void*) {
  if (event != SUBXACT_EVENT_ABORT_SUB && event != SUBXACT_EVENT_COMMIT_SUB) return;
  for (int i = 0; i < work_count; ++i)
    if (works[i].subtransaction == mine)
      works[i].subtransaction = event == SUBXACT_EVENT_COMMIT_SUB ? parent : InvalidSubTransactionId;
}

}  // namespace

extern "C" void dari_at_commit(dari_session* session, dari_sqlca* sqlca, int64_t key, const char* sql,
                               const dari_hostvar* inputs, int input_count, int bounds, const char* failure,
                               const char* refusal) {
  dari_sqlca_clear(sqlca);
  session->failed = false;
  if (XactReadOnly) {
    dari_record_outcome(session, sqlca, sql, input_count, "25006", "cannot execute a change in a read-only transaction");
    return;
  }
  if (running) elog(ERROR, "stored procedure runtime: work asked for a commit that runs its work already");
  if (bounds < 0 || bounds % 2 != 0 || bounds > input_count) elog(ERROR, "stored procedure runtime: bad bounds");
  for (int i = input_count - bounds; i < input_count; ++i)
    if (inputs[i].type != DARI_HOST_DOUBLE || (inputs[i].ind && *inputs[i].ind < 0))
      elog(ERROR, "stored procedure runtime: a bound is a double");
  if (!work_memory) {
    work_memory = AllocSetContextCreate(TopMemoryContext, "work at the commit", ALLOCSET_SMALL_SIZES);
    RegisterXactCallback(on_transaction, nullptr);
    RegisterSubXactCallback(on_subtransaction, nullptr);
  }
  MemoryContext caller = MemoryContextSwitchTo(work_memory);
  if (work_count == work_room) {
    work_room = work_room == 0 ? 8 : 2 * work_room;
    const Size size = sizeof(Work) * static_cast<Size>(work_room);
    works = static_cast<Work*>(works ? repalloc(works, size) : palloc(size));
  }
  Work& w = works[work_count];
  w.key = key;
  w.order = next_order++;
  w.subtransaction = GetCurrentSubTransactionId();
  GetUserIdAndSecContext(&w.role, &w.security);
  w.sql = pstrdup(sql);
  w.input_count = input_count;
  w.inputs = dari_bind_inputs(inputs, input_count);
  w.failure = pstrdup(failure ? failure : "The work of the commit failed");
  w.refusal = refusal ? pstrdup(refusal) : nullptr;
  w.bounds = bounds;
  ++work_count;
  MemoryContextSwitchTo(caller);
}
