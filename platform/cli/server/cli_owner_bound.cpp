// The bound of the owner's code in the administrator's maintenance. A stopwatch runs only while
// the owner's code runs inside the switch: her functions (triggers, functions her checks,
// defaults, conditions and index expressions call, and whatever they call), each evaluation of
// a check of hers made of builtins, and the whole of a statement of the system's that evaluates
// other expressions of hers PostgreSQL cannot time apart (defaults it fills, generated columns,
// expression and partial indexes, forced row security, trigger conditions, rules, her domains,
// and a partitioned table whose partitions' checks are set up row by row). The system's own work
// (the fold of the rows, the system's guards, its catalogue, its waits) never counts, however
// big the table.
//
// Each owner has one bound a maintenance run (gvbcli.maintenance_run brackets one request of the
// administrator's server: a compression, a trim, a deletion of states), or one a switch outside
// a run.
//
// Beside it, each owner's share of a run: the whole time of the switches to her (every statement
// the run makes on her tables, the system's own fold included, and whatever PostgreSQL runs for
// her objects inside them: key checks, exclusion constraints, index work, rules, policies) has
// one bound, her code's bound and an allowance for each row the run folds or writes for her.
// Past it whatever runs is cancelled and her tables not yet done are held back, while the rest
// of the maintenance goes on: nothing she makes stretches the run past her share. When her time is spent, what her code is doing is cancelled (a sleep, a loop, a long
// builtin, a lock wait), and whatever of hers starts later in the run is refused before it runs,
// so her tables not yet done are held back while the rest of the maintenance goes on. A lock
// wait of her code that the session's own bound (LOCKWAIT) ends by itself is left to end as
// that wait once; the timer is armed again for its end.
#include "cli/server/cli_owner_run.h"

#include <vector>

extern "C" {
#include "access/htup_details.h"
#include "catalog/pg_class.h"
#include "catalog/pg_index.h"
#include "catalog/pg_type.h"
#include "executor/executor.h"
#include "nodes/bitmapset.h"
#include "storage/latch.h"
#include "storage/proc.h"
#include "utils/guc.h"
#include "utils/lsyscache.h"
#include "utils/rel.h"
#include "utils/relcache.h"
#include "utils/syscache.h"
#include "utils/timeout.h"

PGDLLEXPORT Datum gvbcli_maintenance_run(PG_FUNCTION_ARGS);
PG_FUNCTION_INFO_V1(gvbcli_maintenance_run);
}

namespace gvbclisrv {

namespace {

// How long the owner's code may run a maintenance run (gvbcli.owner_code_seconds, which the
// administrator's server sets from the instance's parameters).
int owner_code_seconds = kOwnerCodeSeconds;
TimeoutId owner_code_timeout = USER_TIMEOUT;
TimeoutId share_timeout = USER_TIMEOUT;

// The allowance of an owner's share for each row the run folds or writes for her (the rows its
// own statements change in her tables) and for each of its statements on her tables (a switch:
// its tables locked, its text parsed and planned). The fold runs 50,000 to 80,000 rows a second
// on an 8-core machine shared with builds and tests, each row written by a few statements, and a
// statement's own work takes a few milliseconds; 4,000 rows a second and a quarter of a second a
// statement leave a margin of more than ten times what was measured.
constexpr int64 kShareMicrosecondsPerRow = 250;
constexpr int64 kShareMicrosecondsPerStatement = 250 * 1000;

// The stopwatch of the switch in force. The timer's handler reads it (signal context): a field
// it reads is written whole, and the time of the code running now is added to `used` only after
// `since` is cleared, so that the handler may see too little, never too much.
struct Stopwatch {
  bool timed = false;           // a switch is in force
  Oid owner = InvalidOid;
  int64 bound_us = 0;           // her bound in this run
  int bound_seconds = 0;        // the same, for the texts
  volatile int64 used_us = 0;   // her time in this run, the code running now not yet counted
  volatile int64 since = 0;     // when the code of hers running now began, 0 when none runs
  int depth = 0;                // how deep her code runs now (functions, checks, statements)
  volatile bool spent = false;  // her time in this run is spent
  volatile bool ran_out = false;  // her time ran out while her code ran in this switch
  bool lock_grace_used = false;   // the lock wait exception taken in this switch
  int64 lock_bound_us = 0;        // the session's lock bound as the switch began
  // Her share of the run: its time before this switch, when this switch began, the rows folded
  // or written for her (the system's statement running now not yet counted: `counting`, its rows
  // from `counting_from` on).
  int64 share_used_us = 0;
  int64 share_statements = 0;  // the switches to her in the run, this one's among them
  volatile TimestampTz share_since = 0;
  volatile uint64 share_rows = 0;
  EState* volatile counting = nullptr;
  uint64 counting_from = 0;
  volatile bool share_spent = false;     // spent in this run
  volatile bool share_ran_out = false;   // ran out while this switch ran
  bool share_grace_used = false;         // the lock wait exception of the share taken in this switch
};
Stopwatch watch;

// Each owner's time in the maintenance run in force (none outside a run).
struct OwnerTime {
  Oid owner;
  int64 used_us;
  bool spent;
  int64 share_used_us;
  int64 share_statements;
  uint64 share_rows;
  bool share_spent;
};
bool run_open = false;
int run_bound_seconds = kOwnerCodeSeconds;
std::vector<OwnerTime> run_times;

// Whether the running statement waits for a lock that the session's own bound (LOCKWAIT) ends
// by itself: the timer comes back just after that end (once a switch), and the wait ends as a
// wait.
bool left_to_its_lock_wait(TimestampTz now, TimeoutId timer, bool* grace_used) {
  if (*grace_used || !MyProc || !MyProc->waitLock || !get_timeout_active(LOCK_TIMEOUT)) return false;
  const TimestampTz ends = get_timeout_finish_time(LOCK_TIMEOUT);
  if (ends - now > watch.lock_bound_us) return false;
  *grace_used = true;
  enable_timeout_at(timer, ends + 50 * 1000);
  return true;
}

void cancel_running_statement() {
  InterruptPending = true;
  QueryCancelPending = true;
  SetLatch(MyLatch);
}

int64 used_now(TimestampTz now) {
  const int64 since = watch.since;
  return watch.used_us + (since != 0 ? now - since : 0);
}

// The timer's handler (signal context). Her time not yet spent: the timer is armed again for the
// rest while her code runs (her code starting later arms it). Spent while her code runs: the
// running statement is cancelled as a cancel request would cancel it, unless her code waits for
// a lock that the session's own bound ends within LOCKWAIT, which is left to end as that wait
// once (the timer then fires again just after it).
void owner_code_ran_out() {
  if (!watch.timed) return;
  const TimestampTz now = GetCurrentTimestamp();
  const int64 used = used_now(now);
  const bool running = watch.since != 0;
  if (used < watch.bound_us) {
    if (running) enable_timeout_at(owner_code_timeout, now + (watch.bound_us - used));
    return;
  }
  watch.spent = true;
  if (!running) return;  // whatever of hers starts later is refused
  watch.ran_out = true;
  if (left_to_its_lock_wait(now, owner_code_timeout, &watch.lock_grace_used)) return;
  cancel_running_statement();
}

// The rows folded or written for her so far, the running statement's among them.
uint64 share_rows_now() {
  EState* const counting = watch.counting;
  return watch.share_rows + (counting ? counting->es_processed - watch.counting_from : 0);
}

int64 share_allowance_us(uint64 rows) {
  return watch.share_statements * kShareMicrosecondsPerStatement + static_cast<int64>(rows) * kShareMicrosecondsPerRow;
}
int64 share_bound_us(uint64 rows) { return watch.bound_us + share_allowance_us(rows); }

int64 share_used_now(TimestampTz now) {
  const TimestampTz since = watch.share_since;
  return watch.share_used_us + (since != 0 ? now - since : 0);
}

// How often what runs in the switch is cancelled again once her share is spent, where her code
// caught the cancel.
constexpr int64 kCancelAgainUs = 100 * 1000;

// The share's timer (signal context): armed again for what is left while her rows add to it;
// else what runs in the switch is cancelled, and again until the switch ends (a lock wait that
// LOCKWAIT ends is left to end as that wait once). Where her own code runs past its bound then,
// the bound of her code is what ran out.
void share_ran_out() {
  if (!watch.timed || watch.share_since == 0) return;
  const TimestampTz now = GetCurrentTimestamp();
  if (watch.since != 0 && used_now(now) >= watch.bound_us) {
    if (!watch.ran_out) owner_code_ran_out();  // her code's own timer ends it from here on
    enable_timeout_at(share_timeout, now + kCancelAgainUs);
    return;
  }
  const int64 used = share_used_now(now), bound = share_bound_us(share_rows_now());
  if (used < bound && !watch.share_ran_out) {
    enable_timeout_at(share_timeout, now + (bound - used));
    return;
  }
  if (left_to_its_lock_wait(now, share_timeout, &watch.share_grace_used)) return;
  watch.share_spent = true;
  watch.share_ran_out = true;
  cancel_running_statement();
  enable_timeout_at(share_timeout, now + kCancelAgainUs);
}

void arm_share(TimestampTz now) {
  if (!watch.timed || watch.share_spent) return;
  const int64 left = share_bound_us(share_rows_now()) - share_used_now(now);
  enable_timeout_at(share_timeout, now + (left > 0 ? left : 0));
}

OwnerTime* run_time_of(Oid owner) {
  for (OwnerTime& t : run_times)
    if (t.owner == owner) return &t;
  run_times.push_back({owner, 0, false, 0, 0, 0, false});
  return &run_times.back();
}

// Stops the stopwatch of the code running now, its time added.
void stop_watch() {
  const int64 since = watch.since;
  if (since == 0) return;
  const int64 elapsed = GetCurrentTimestamp() - since;
  watch.since = 0;
  watch.used_us = watch.used_us + elapsed;
}

}  // namespace

const char* ran_out_reason() {
  return psprintf("its owner's code ran longer than %d seconds, the bound of the owner's code in the maintenance",
                  watch.bound_seconds);
}

namespace {

const char* share_reason() {
  const uint64 rows = share_rows_now();
  return psprintf("the maintenance's work on its owner's tables ran longer than %.1f seconds, the owner's share of the "
                  "run: the bound of the owner's code (%d seconds) and an allowance of %.1f seconds for the %ld "
                  "statements it ran and the " UINT64_FORMAT " rows it folded or wrote for the owner",
                  static_cast<double>(share_bound_us(rows)) / USECS_PER_SEC, watch.bound_seconds,
                  static_cast<double>(share_allowance_us(rows)) / USECS_PER_SEC,
                  static_cast<long>(watch.share_statements), rows);
}

}  // namespace

void refuse_spent_share() {
  if (watch.timed && watch.share_spent) hold_back_in_switch(share_reason(), false);
}

void bound_owner_code() {
  DefineCustomIntVariable("gvbcli.owner_code_seconds",
                          "How long the owner's code may run inside the administrator's maintenance run.", nullptr,
                          &owner_code_seconds, kOwnerCodeSeconds, 1, 86400, PGC_USERSET, GUC_UNIT_S, nullptr, nullptr,
                          nullptr);
  owner_code_timeout = RegisterTimeout(USER_TIMEOUT, owner_code_ran_out);
  share_timeout = RegisterTimeout(USER_TIMEOUT, share_ran_out);
  time_owner_expressions();
}

void* start_owner_clock(Oid owner) {
  auto* outer = static_cast<Stopwatch*>(palloc(sizeof(Stopwatch)));
  disable_timeout(owner_code_timeout, false);
  disable_timeout(share_timeout, false);
  stop_watch();
  memcpy(outer, &watch, sizeof watch);
  const int seconds = run_open ? run_bound_seconds : owner_code_seconds;
  const OwnerTime* before = run_open ? run_time_of(owner) : nullptr;
  watch.timed = false;  // the handler leaves it alone while it is set up
  watch.owner = owner;
  watch.bound_seconds = seconds;
  watch.bound_us = int64{seconds} * USECS_PER_SEC;
  watch.used_us = before ? before->used_us : 0;
  watch.since = 0;
  watch.depth = 0;
  watch.spent = before && before->spent;
  watch.ran_out = false;
  watch.lock_grace_used = false;
  watch.lock_bound_us = int64{LockTimeout} * 1000;
  watch.share_used_us = before ? before->share_used_us : 0;
  watch.share_statements = (before ? before->share_statements : 0) + 1;
  watch.share_rows = before ? before->share_rows : 0;
  watch.counting = nullptr;
  watch.counting_from = 0;
  watch.share_spent = before && before->share_spent;
  watch.share_ran_out = false;
  watch.share_grace_used = false;
  const TimestampTz now = GetCurrentTimestamp();
  watch.share_since = now;
  watch.timed = true;
  arm_share(now);
  return outer;
}

const char* stop_owner_clock(void* saved) {
  disable_timeout(owner_code_timeout, false);
  disable_timeout(share_timeout, false);
  stop_watch();
  watch.timed = false;
  const TimestampTz now = GetCurrentTimestamp();
  const char* ran_out = watch.ran_out ? ran_out_reason() : watch.share_ran_out ? share_reason() : nullptr;
  const uint64 rows = share_rows_now();
  watch.counting = nullptr;
  const int64 share_used = share_used_now(now);
  watch.share_since = 0;
  if (run_open) {
    OwnerTime* t = run_time_of(watch.owner);
    t->used_us = watch.used_us;
    t->spent = watch.spent || watch.used_us >= watch.bound_us;
    t->share_used_us = share_used;
    t->share_statements = watch.share_statements;
    t->share_rows = rows;
    t->share_spent = watch.share_spent || share_used >= share_bound_us(rows);
  }
  memcpy(&watch, saved, sizeof watch);
  pfree(saved);
  if (watch.timed && watch.depth > 0) watch.since = now;  // the outer owner's code goes on
  arm_share(now);                                        // and the outer switch's share
  return ran_out;
}

bool owner_code_running() { return watch.timed && watch.depth > 0; }

void owner_code_enters() {
  if (!watch.timed) return;
  if (!plpgsql_checks_in_force())
    hold_back_in_switch("the checks of PL/pgSQL's statements inside the maintenance are not in force: another "
                        "instrumentation plug-in of PL/pgSQL took their place in the session",
                        true);
  if (watch.spent || (watch.depth == 0 && watch.used_us >= watch.bound_us)) {
    watch.spent = true;
    hold_back_in_switch(ran_out_reason(), true);
  }
  if (watch.share_spent) hold_back_in_switch(share_reason(), true);
  if (watch.depth == 0) {
    const TimestampTz now = GetCurrentTimestamp();
    watch.since = now;
    if (!get_timeout_active(owner_code_timeout))
      enable_timeout_at(owner_code_timeout, now + (watch.bound_us - watch.used_us));
  }
  ++watch.depth;
}

void owner_code_leaves() {
  if (!watch.timed || watch.depth == 0) return;
  if (--watch.depth == 0) stop_watch();
}

void refuse_past_the_bound() {
  if (watch.timed && watch.spent && watch.depth > 0) hold_back_in_switch(ran_out_reason(), true);
  if (watch.timed && watch.share_spent && watch.depth > 0) hold_back_in_switch(share_reason(), true);
}

namespace {

ExecutorStart_hook_type next_start = nullptr;
ExecutorRun_hook_type next_run = nullptr;
ExecutorFinish_hook_type next_finish = nullptr;

// A check of hers, evaluated with the stopwatch running.
Datum timed_check(ExprState* wrapper, ExprContext* context, bool* null) {
  ExprState* check = static_cast<ExprState*>(wrapper->evalfunc_private);
  owner_code_enters();
  volatile Datum result = 0;
  PG_TRY();
  { result = check->evalfunc(check, context, null); }
  PG_FINALLY();
  { owner_code_leaves(); }
  PG_END_TRY();
  return result;
}

// The checks of her tables that the statement writes, made ready as the executor would make them
// at the first row, each of hers timed as it runs; the system's guards are not her code.
void time_checks(EState* state) {
  ListCell* cell = nullptr;
  foreach (cell, state->es_opened_result_relations) {
    ResultRelInfo* result = static_cast<ResultRelInfo*>(lfirst(cell));
    Relation relation = result->ri_RelationDesc;
    const TupleConstr* constraints = relation->rd_att->constr;
    if (!constraints || constraints->num_check == 0 || result->ri_ConstraintExprs ||
        relation->rd_rel->relowner != watch.owner)
      continue;
    MemoryContext outer = MemoryContextSwitchTo(state->es_query_cxt);
    auto** checks = static_cast<ExprState**>(palloc(constraints->num_check * sizeof(ExprState*)));
    for (int i = 0; i < constraints->num_check; ++i) {
      Expr* expression = static_cast<Expr*>(stringToNode(constraints->check[i].ccbin));
      ExprState* check = ExecPrepareExpr(expression, state);
      if (!system_guard_check(relation, i)) {
        ExprState* wrapper = makeNode(ExprState);
        wrapper->evalfunc = timed_check;
        wrapper->evalfunc_private = check;
        wrapper->expr = expression;
        check = wrapper;
      }
      checks[i] = check;
    }
    result->ri_ConstraintExprs = checks;
    MemoryContextSwitchTo(outer);
  }
}

void timed_start(QueryDesc* query, int eflags) {
  if (next_start) next_start(query, eflags);
  else standard_ExecutorStart(query, eflags);
  if (watch.timed && watch.depth == 0 && !(eflags & EXEC_FLAG_EXPLAIN_ONLY) && query->estate)
    time_checks(query->estate);
}

// Whether a column of the relation takes a default in the insert (a column it does not name).
bool fills_default(Relation relation, const RangeTblEntry* entry) {
  const TupleConstr* constraints = relation->rd_att->constr;
  if (!constraints || !(entry->requiredPerms & ACL_INSERT)) return false;
  for (int i = 0; i < constraints->num_defval; ++i)
    if (!bms_is_member(constraints->defval[i].adnum - FirstLowInvalidHeapAttributeNumber, entry->insertedCols))
      return true;
  return false;
}

bool has_own_domain(Relation relation) {
  const TupleDesc columns = RelationGetDescr(relation);
  for (int i = 0; i < columns->natts; ++i) {
    const Form_pg_attribute column = TupleDescAttr(columns, i);
    if (!column->attisdropped && get_typtype(column->atttypid) == TYPTYPE_DOMAIN &&
        type_owner(column->atttypid) == watch.owner)
      return true;
  }
  return false;
}

bool has_expression_index(Relation relation) {
  List* indexes = RelationGetIndexList(relation);
  bool found = false;
  ListCell* cell = nullptr;
  foreach (cell, indexes) {
    HeapTuple row = SearchSysCache1(INDEXRELID, ObjectIdGetDatum(lfirst_oid(cell)));
    if (!HeapTupleIsValid(row)) continue;
    found = !heap_attisnull(row, Anum_pg_index_indexprs, nullptr) || !heap_attisnull(row, Anum_pg_index_indpred, nullptr);
    ReleaseSysCache(row);
    if (found) break;
  }
  list_free(indexes);
  return found;
}

bool has_trigger_condition(Relation relation) {
  const TriggerDesc* triggers = relation->trigdesc;
  for (int i = 0; triggers && i < triggers->numtriggers; ++i)
    if (triggers->triggers[i].tgqual) return true;
  return false;
}

// Whether the statement of the system's evaluates an expression of hers that runs inside its own
// expressions, where no stopwatch sees it apart from the system's work.
bool runs_untimed_owner_code(const QueryDesc* query) {
  if (!query->plannedstmt) return false;
  ListCell* cell = nullptr;
  foreach (cell, query->plannedstmt->rtable) {
    const RangeTblEntry* entry = static_cast<const RangeTblEntry*>(lfirst(cell));
    if (entry->rtekind != RTE_RELATION) continue;
    Relation relation = RelationIdGetRelation(entry->relid);
    if (!RelationIsValid(relation)) continue;
    bool hers = false;
    if (relation->rd_rel->relowner == watch.owner) {
      const bool writes = entry->requiredPerms & (ACL_INSERT | ACL_UPDATE | ACL_DELETE);
      const bool stores = entry->requiredPerms & (ACL_INSERT | ACL_UPDATE);
      const TupleConstr* constraints = relation->rd_att->constr;
      hers = (relation->rd_rel->relrowsecurity && relation->rd_rel->relforcerowsecurity) ||
             (writes && (relation->rd_rules || has_trigger_condition(relation))) ||
             (stores && (relation->rd_rel->relkind == RELKIND_PARTITIONED_TABLE ||
                         (constraints && constraints->has_generated_stored) || fills_default(relation, entry) ||
                         has_own_domain(relation) || has_expression_index(relation)));
    }
    RelationClose(relation);
    if (hers) return true;
  }
  return false;
}

// A statement of the system's inside the switch that evaluates such expressions of hers counts
// whole, run and finish (after-triggers), as her code.
template <typename Step>
void timed_step(QueryDesc* query, Step step) {
  if (!watch.timed || watch.depth > 0 || !runs_untimed_owner_code(query)) {
    step();
    return;
  }
  owner_code_enters();
  PG_TRY();
  { step(); }
  PG_FINALLY();
  { owner_code_leaves(); }
  PG_END_TRY();
}

// A statement of the system's own inside the switch (this module's text) counts the rows it
// changes in her share's allowance, as it changes them.
void timed_run(QueryDesc* query, ScanDirection direction, uint64 count, bool once) {
  EState* const state = query->estate;
  const bool counts = watch.timed && !watch.counting && state && own_statement(query->sourceText);
  if (counts) {
    watch.counting_from = state->es_processed;
    watch.counting = state;
  }
  PG_TRY();
  {
    timed_step(query, [&] {
      if (next_run) next_run(query, direction, count, once);
      else standard_ExecutorRun(query, direction, count, once);
    });
  }
  PG_FINALLY();
  {
    if (counts) {
      watch.share_rows = watch.share_rows + (state->es_processed - watch.counting_from);
      watch.counting = nullptr;
    }
  }
  PG_END_TRY();
}

void timed_finish(QueryDesc* query) {
  timed_step(query, [&] {
    if (next_finish) next_finish(query);
    else standard_ExecutorFinish(query);
  });
}

}  // namespace

void time_owner_expressions() {
  next_start = ExecutorStart_hook;
  ExecutorStart_hook = timed_start;
  next_run = ExecutorRun_hook;
  ExecutorRun_hook = timed_run;
  next_finish = ExecutorFinish_hook;
  ExecutorFinish_hook = timed_finish;
}

}  // namespace gvbclisrv

// gvbcli.maintenance_run(begins): the administrator's server brackets one request of its
// maintenance (a compression, a trim, a deletion of states) with it; inside, each owner's code
// has one bound over all her tables. Outside a run each switch has a bound of its own.
extern "C" Datum gvbcli_maintenance_run(PG_FUNCTION_ARGS) {
  gvbclisrv::require_administrator("maintenance_run");
  if (PG_ARGISNULL(0))
    ereport(ERROR, (errcode(ERRCODE_NULL_VALUE_NOT_ALLOWED), errmsg("maintenance_run needs to know where it stands")));
  gvbclisrv::run_times.clear();
  gvbclisrv::run_open = PG_GETARG_BOOL(0);
  gvbclisrv::run_bound_seconds = gvbclisrv::owner_code_seconds;
  PG_RETURN_BOOL(gvbclisrv::run_open);
}
