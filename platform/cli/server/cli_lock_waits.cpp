// The report of a session's lock waits, in the module the cluster preloads (gvbidsbound): each
// wait for a heavyweight lock (a table's, a row's, an advisory one) counted once it is seen, as a
// statement of the session has started, run or ended, or as a transaction's commit has done its
// work (its deferred checks and the work held for it), in gvbcli.lock_waits. The server sends the
// client that setting's value whenever it changes, before the client's next answer is ready, so a
// connection that shares one bound among a request's statements (the CLI's
// SQL_ATTR_LOCK_WAIT_LEFT) knows with no round trip of its own which statements waited: it spends
// from the bound the time of those, never the work of statements that waited for nobody.
//
// The session's lock_timeout bounds each wait of a statement by itself; a statement that queues
// behind another waiter waits twice (for the waiter's hold on the row, then for the row's holder).
// So the waits of one statement share one bound: a wait still running when the statement's
// lock_timeout has passed since it began ends as that wait's own time-out would end it.
#include "cli/server/cli_lock_waits.h"

#include <utility>

extern "C" {
#include "access/parallel.h"
#include "access/xact.h"
#include "executor/executor.h"
#include "storage/proc.h"
#include "tcop/utility.h"
#include "utils/timeout.h"
}

namespace {

constexpr const char* kSetting = "gvbcli.lock_waits";

int lock_waits = 0;  // the setting's value
// When the session's last wait that was counted began: every wait for a heavyweight lock arms
// the deadlock check's timer first, whose start time stays after the wait.
TimestampTz counted_wait_began = 0;

ExecutorStart_hook_type next_start = nullptr;
ExecutorRun_hook_type next_run = nullptr;
ExecutorEnd_hook_type next_end = nullptr;
ProcessUtility_hook_type next_utility = nullptr;
bool commits_watched = false;

// Counts a wait that began since the last one counted. A wait still to be counted in a parallel
// operation, where no setting may change, is counted after it.
void count_waits() {
  const TimestampTz began = get_timeout_start_time(DEADLOCK_TIMEOUT);
  if (began == counted_wait_began || IsInParallelMode()) return;
  counted_wait_began = began;
  char value[16];
  snprintf(value, sizeof value, "%d", lock_waits == PG_INT32_MAX ? 0 : lock_waits + 1);
  SetConfigOption(kSetting, value, PGC_INTERNAL, PGC_S_OVERRIDE);
}

// The statement whose waits the bound timer watches (its start), and the timer.
TimeoutId statement_bound_timeout = USER_TIMEOUT;
bool statement_bound_registered = false;
volatile TimestampTz bound_statement_start = 0;
volatile bool bound_rechecked = false;
// A wait that the statement begins just after another ended (the row its waiter held, then
// the row's holder) is looked for once more this long after the bound.
constexpr int kChainedWaitMs = 50;

// The timer's handler (signal context): the bound of the statement's waits has passed. A wait
// of the statement running now ends as its own lock_timeout ends it (55P03).
void statement_bound_passed() {
  if (bound_statement_start != GetCurrentStatementStartTimestamp()) return;  // a later statement
  if (MyProc && MyProc->waitLock && get_timeout_active(LOCK_TIMEOUT)) {
    enable_timeout_at(LOCK_TIMEOUT, GetCurrentTimestamp());
    return;
  }
  // Between two waits of a queue: the second one is met just after.
  if (!bound_rechecked && get_timeout_start_time(DEADLOCK_TIMEOUT) >= bound_statement_start) {
    bound_rechecked = true;
    enable_timeout_after(statement_bound_timeout, kChainedWaitMs);
  }
}

// Arms the timer for the statement running now, once a statement, when the session bounds its
// lock waits: at its start plus the bound.
void bound_statement_waits() {
  if (LockTimeout <= 0 || IsInParallelMode()) return;
  const TimestampTz started = GetCurrentStatementStartTimestamp();
  if (started == bound_statement_start) return;
  if (!statement_bound_registered) {
    statement_bound_timeout = RegisterTimeout(USER_TIMEOUT, statement_bound_passed);
    statement_bound_registered = true;
  }
  bound_statement_start = started;
  bound_rechecked = false;
  enable_timeout_at(statement_bound_timeout, TimestampTzPlusMilliseconds(started, LockTimeout));
}

// The work of a commit runs after its statement ended. Watched from the session's first
// statement on: the transaction callbacks run newest first, so this one runs after the work that
// others held for the commit.
void at_commit(XactEvent event, void*) {
  if (event == XACT_EVENT_PRE_COMMIT) count_waits();
}

void watch_commits() {
  if (std::exchange(commits_watched, true)) return;
  RegisterXactCallback(at_commit, nullptr);
}

void start(QueryDesc* query, int flags) {
  watch_commits();
  bound_statement_waits();
  if (next_start) next_start(query, flags);
  else standard_ExecutorStart(query, flags);
  count_waits();  // the locks its parsing, planning and start took
}

void run(QueryDesc* query, ScanDirection direction, uint64 count, bool execute_once) {
  if (next_run) next_run(query, direction, count, execute_once);
  else standard_ExecutorRun(query, direction, count, execute_once);
  count_waits();
}

void end(QueryDesc* query) {
  if (next_end) next_end(query);
  else standard_ExecutorEnd(query);
  count_waits();
}

void utility(PlannedStmt* statement, const char* text, bool read_only_tree, ProcessUtilityContext context,
             ParamListInfo parameters, QueryEnvironment* environment, DestReceiver* destination,
             QueryCompletion* completion) {
  watch_commits();
  bound_statement_waits();
  if (next_utility)
    next_utility(statement, text, read_only_tree, context, parameters, environment, destination, completion);
  else
    standard_ProcessUtility(statement, text, read_only_tree, context, parameters, environment, destination,
                            completion);
  count_waits();
}

}  // namespace

namespace gvbclisrv {

void report_lock_waits() {
  DefineCustomIntVariable(kSetting, "How many lock waits of the session were seen so far.",
                          "Reported to the client whenever it changes; set by the system alone.", &lock_waits, 0, 0,
                          PG_INT32_MAX, PGC_INTERNAL, GUC_REPORT | GUC_NOT_IN_SAMPLE | GUC_DISALLOW_IN_FILE, nullptr,
                          nullptr, nullptr);
  next_start = ExecutorStart_hook;
  ExecutorStart_hook = start;
  next_run = ExecutorRun_hook;
  ExecutorRun_hook = run;
  next_end = ExecutorEnd_hook;
  ExecutorEnd_hook = end;
  next_utility = ProcessUtility_hook;
  ProcessUtility_hook = utility;
}

}  // namespace gvbclisrv
