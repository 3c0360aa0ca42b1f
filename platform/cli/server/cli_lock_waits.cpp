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
// lock_timeout has passed since it began ends as that wait's own time-out would end it. Each
// statement of a message of several has its own bound, never what an earlier one left of it.
#include "cli/server/cli_lock_waits.h"

#include <utility>

extern "C" {
#include "access/parallel.h"
#include "access/xact.h"
#include "executor/executor.h"
#include "storage/proc.h"
#include "tcop/tcopprot.h"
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

// The statement whose waits the bound timer watches, and the timer. A message of several
// statements (the simple protocol's) has one statement start for all: a statement of it is told
// from the next by its place in the message's text, and each waits a bound of its own, the first
// from the message's start, every later one from the end of the statement before it.
TimeoutId statement_bound_timeout = USER_TIMEOUT;
bool statement_bound_registered = false;
volatile TimestampTz bound_message = 0;  // the statement start of the message watched
volatile TimestampTz bound_began = 0;    // when the bound of its statement watched now began
volatile bool bound_rechecked = false;
constexpr int kNested = -2;            // no statement of the message's own text
constexpr int kUnplaced = -3;          // the message's first statement, not met yet
int bound_location = kUnplaced;        // the place in the message's text of the statement watched
volatile TimestampTz statement_ended = 0;  // when the message's last statement ended, until the next runs
bool in_top_level_utility = false;     // a statement of the message's own text that is no query runs
// A wait that the statement begins just after another ended (the row its waiter held, then
// the row's holder) is looked for once more this long after the bound.
constexpr int kChainedWaitMs = 50;

// The timer's handler (signal context): the bound of the statement's waits has passed. A wait
// of the statement running now ends as its own lock_timeout ends it (55P03).
void statement_bound_passed() {
  // A later message, or after the end of the statement watched, before the next one runs.
  if (bound_message != GetCurrentStatementStartTimestamp() || statement_ended != 0) return;
  if (MyProc && MyProc->waitLock && get_timeout_active(LOCK_TIMEOUT)) {
    enable_timeout_at(LOCK_TIMEOUT, GetCurrentTimestamp());
    return;
  }
  // Between two waits of a queue: the second one is met just after.
  if (!bound_rechecked && get_timeout_start_time(DEADLOCK_TIMEOUT) >= bound_began) {
    bound_rechecked = true;
    enable_timeout_after(statement_bound_timeout, kChainedWaitMs);
  }
}

void arm_bound(TimestampTz began) {
  if (!statement_bound_registered) {
    statement_bound_timeout = RegisterTimeout(USER_TIMEOUT, statement_bound_passed);
    statement_bound_registered = true;
  }
  bound_began = began;
  bound_rechecked = false;
  enable_timeout_at(statement_bound_timeout, TimestampTzPlusMilliseconds(began, LockTimeout));
}

// Whether the message met another statement start since the hooks last looked: what its last
// statement left behind (a failure may have skipped its end) belongs to that one.
void note_message() {
  static TimestampTz noted = 0;
  const TimestampTz message = GetCurrentStatementStartTimestamp();
  if (message == noted) return;
  noted = message;
  in_top_level_utility = false;
}

// The place in the message's text of a statement that runs now: its location when it is one of
// the message's own statements, kNested for one that another runs (a function's, a query that a
// statement of the message runs, the work of a commit).
int place_of(const char* source, const PlannedStmt* statement, bool top_level_utility) {
  note_message();
  if (top_level_utility) return statement->stmt_location;
  if (in_top_level_utility || source == nullptr || source != debug_query_string) return kNested;
  return statement->stmt_location;
}

// Arms the timer for the statement running now, once a statement, when the session bounds its
// lock waits.
void bound_statement_waits(int place) {
  if (LockTimeout <= 0 || IsInParallelMode()) return;
  const TimestampTz message = GetCurrentStatementStartTimestamp();
  if (message != bound_message) {
    bound_message = message;
    bound_location = place == kNested ? kUnplaced : place;
    statement_ended = 0;
    arm_bound(message);
  } else if (statement_ended != 0) {
    // What runs after a statement of the message ended (the next statement, or the commit's work
    // at the message's end) waits a bound of its own from that end.
    if (place != kNested) bound_location = place;
    const TimestampTz ended = statement_ended;
    statement_ended = 0;
    arm_bound(ended);
  } else if (place != kNested && place != bound_location) {
    // The first statement's place once it is met; a later statement whose predecessor's end went
    // unseen waits from its own start.
    if (bound_location != kUnplaced) arm_bound(GetCurrentTimestamp());
    bound_location = place;
  }
}

// A statement of the message's own text has ended: what runs after it is not held to its bound
// (its timer, left running, then does nothing).
void statement_finished(int place) {
  if (place == kNested || place != bound_location || bound_message != GetCurrentStatementStartTimestamp()) return;
  statement_ended = GetCurrentTimestamp();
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

int place_of(const QueryDesc* query) { return place_of(query->sourceText, query->plannedstmt, false); }

void start(QueryDesc* query, int flags) {
  watch_commits();
  bound_statement_waits(place_of(query));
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
  const int place = place_of(query);
  if (next_end) next_end(query);
  else standard_ExecutorEnd(query);
  count_waits();
  statement_finished(place);
}

void utility(PlannedStmt* statement, const char* text, bool read_only_tree, ProcessUtilityContext context,
             ParamListInfo parameters, QueryEnvironment* environment, DestReceiver* destination,
             QueryCompletion* completion) {
  watch_commits();
  const bool top_level = context == PROCESS_UTILITY_TOPLEVEL;
  const int place = place_of(text, statement, top_level);
  bound_statement_waits(place);
  if (top_level) in_top_level_utility = true;
  if (next_utility)
    next_utility(statement, text, read_only_tree, context, parameters, environment, destination, completion);
  else
    standard_ProcessUtility(statement, text, read_only_tree, context, parameters, environment, destination,
                            completion);
  if (top_level) in_top_level_utility = false;
  count_waits();
  if (top_level) statement_finished(place);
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
