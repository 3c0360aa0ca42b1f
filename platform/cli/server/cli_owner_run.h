// What the fixed statements of this module that change a user's tables share: the bounded
// waits for another session's locks (each named by what it waited for), the tables locked by
// their names, and for the administrator's maintenance the check of everything a change of the
// tables reaches and the switch to their owner.
//
// The administrator's maintenance runs only what the tables' owner chose: before it becomes the
// owner, the tables it names are locked and held back (42501, the table and the reason named)
// when a role other than the owner and the system holds TRIGGER on one of them, or when what
// their change runs beyond the statement itself (triggers, constraints, index expressions,
// column types, the tables their foreign keys' cascading actions change, and whatever those
// reach) depends on an object of another role; once the statement is parsed, what the statement
// itself reaches beyond those tables (their rules, row security policies, column defaults and
// child tables, and whatever those reach) is locked and checked the same way before anything
// is rewritten, planned or run.
//
// The walk sees only what the catalogue records; a function's body records nothing of what it
// reaches. So while the switch is in force, what runs is checked again where it runs
// (cli_owner_guard.cpp): every function of a role other than the owner and the system is
// refused as it is called, and so is a statement that reaches a relation of such a role, a
// statement of text made at run time (EXECUTE, query_to_xml, ...: not written in a function's
// body); so is a change of a table on which such a role holds TRIGGER.
#ifndef CLI_OWNER_RUN_H
#define CLI_OWNER_RUN_H

#include "dari/dari_pg.h"
#include "cli/server/cli_switch.h"

extern "C" {
#include "access/htup_details.h"
#include "parser/parse_node.h"
#include "storage/lockdefs.h"
#include "utils/rel.h"
#include "utils/syscache.h"
}

namespace gvbclisrv {

// An oid of a system cache's row found by its oid (a function's owner, a relation's file), or
// InvalidOid when there is no such row.
template <typename Form>
Oid cached_oid(SysCacheIdentifier cache, Oid key, Oid Form::*field) {
  HeapTuple row = SearchSysCache1(cache, ObjectIdGetDatum(key));
  if (!HeapTupleIsValid(row)) return InvalidOid;
  const Oid value = reinterpret_cast<const Form*>(GETSTRUCT(row))->*field;
  ReleaseSysCache(row);
  return value;
}

// The administrator, whose catalogue names the registrations and whose session alone changes
// another's tables as their owner.
constexpr const char* kAdministrator = "gvb";

// How long a change waits for a lock that another session holds (the tables' own locks and
// those of the rows its statement meets): the session's own bound (its lock_timeout, which a
// server of the system sets from its instance's LOCKWAIT), else kLockWaitSeconds.
constexpr int kLockWaitSeconds = 5;
int lock_wait_seconds();

// How long the owner's code may run in a maintenance run unless the administrator's session sets
// otherwise (gvbcli.owner_code_seconds).
constexpr int kOwnerCodeSeconds = 5;

// Whether the role is the system's: a superuser, the administrator, the catalogue's role or the
// Spatial Extender's.
bool system_role(Oid role);

// What the change waits for now, named when the wait runs out: a table's lock, or the rows of
// the table its statement changes.
void await(const char* schema, const char* name);
void await(Oid relation);
void await_rows(Oid relation);

// The table of that name locked; the name looked up again once the lock is held, since it may
// have gone to another table while the lock was awaited. No right on the schema is needed.
Oid lock_table(const char* schema, const char* name, LOCKMODE mode);

Oid owner_of(Oid relation);

// Whether a role that is neither the owner nor the system's holds TRIGGER on the relation (the
// role, PUBLIC included, in *holder): what it may add there runs when the relation changes.
bool foreign_trigger_holder(Oid relation, Oid owner, Oid* holder);

// Refuses (42501) a caller whose current or session user is not the administrator, or a call
// from inside a security-restricted operation (the owner's code does not come back for another
// owner).
void require_administrator(const char* routine);

// The edges of a table that a check follows: what its change runs that its statement does not
// show (triggers, constraints and the tables their cascading actions change, index expressions,
// column types), and what the statement itself shows (rules, policies, defaults, child tables).
// Whatever is reached from there is followed whole.
enum ReachEdges { kUnshownEdges = 1, kShownEdges = 2 };

// Locks every table (table, partitioned or foreign table, view) reached from the roots over the
// edges, each wait named, until no new one is reached; for the administrator's maintenance
// (a valid owner) then refuses (42501) when a reached object belongs to a role that is neither
// the owner nor the system's, or when such a role holds TRIGGER on a reached table.
void lock_and_check_reach(const Oid* roots, int count, int edges, Oid owner);

// Runs the text through SPI as one statement parsed, planned and run at once. With tables, its
// parsed form must read exactly those (refused 55000 otherwise), and what it reaches beyond them
// is locked and, for the administrator's maintenance (a valid owner), checked
// (lock_and_check_reach over the shown edges) before it is rewritten or planned; without, it
// reads the system catalogue only.
int run_checked(const char* text, const Oid* tables, int count, Oid owner, int arguments, Oid* types, Datum* values,
                const char* nulls, bool read_only);

// Runs the work with the search path pinned to pg_catalog and every lock wait bounded by
// lock_wait_seconds(), inside the caller's SPI connection: a wait that runs out is refused as what
// was awaited (55006, named), not as PostgreSQL's lock time-out, which the CLI answers with a
// rollback of the caller's whole unit of work. The settings go back when it ends (an error ends
// the (sub)transaction, which restores them).
void run_bounded(void (*work)(void*), void* argument);

// Runs the work as the owner in a security-restricted operation, as VACUUM and REINDEX do: the
// owner's triggers, defaults, checks and index expressions run as the owner, and nothing (no SET
// ROLE, deferred trigger, temporary object or held cursor) carries anything past it. While it
// runs, the owner is the caller (calling_role), never the administrator whose session it is,
// and the switch's guards are in force; the table is the one a refusal names as held back. A
// refusal of another role's code ends the work even where the owner's code caught it. The
// owner's code (hers alone, never the system's work around it: cli_owner_bound.cpp) runs at most
// gvbcli.owner_code_seconds in a maintenance run: then what it is doing is cancelled, whatever
// of hers starts afterwards in the run is refused, and the table is held back (42501, the bound
// named); a lock wait of hers that the session's own bound ends is left to end as that wait
// (run_bounded's refusal). The whole switch (the system's statement and all PostgreSQL runs in
// it for her objects) counts in her share of the run, her code's bound and an allowance for the
// rows the run folds or writes for her: past it what runs is cancelled and the table held back,
// and once it is spent each later switch to her is held back before anything runs.
void as_owner(Oid owner, Oid table, void (*work)(void*), void* argument);

// The bound of the owner's code (cli_owner_bound.cpp). From the module's start on: the setting
// gvbcli.owner_code_seconds, the switch's timer and the executor's hooks that time her
// expressions.
void bound_owner_code();
void time_owner_expressions();
// The switch's stopwatch of its owner, started with her time of the maintenance run in force
// (none outside a run); stopped, with the outer switch's back, when the switch ends: the reason
// to hold the table back when her code ran out of time in the switch, else null.
void* start_owner_clock(Oid owner);
const char* stop_owner_clock(void* saved);
// Her code begins and ends: a function of hers, a check of hers, a statement that runs her
// expressions (only the outermost is timed). Each beginning is refused once her time in the run
// is spent, or while the checks of PL/pgSQL are not in force.
void owner_code_enters();
void owner_code_leaves();
bool owner_code_running();
const char* ran_out_reason();
// Refuses (holds the table back) at the start of a switch once the owner's share of the run is
// spent: the time of the run's work on her tables past her code's bound and the allowance of the
// rows it folded or wrote for her.
void refuse_spent_share();

// Inside her running code once her time is spent, refuses (holds the table back) whatever it
// starts: a statement, a call, an expression.
void refuse_past_the_bound();

// Whether the table's check (its place among the relation's checks) is the system's guard of an
// object's ids there: the guard routine called with the kind and number of an object whose ids
// the catalogue keeps in that very table, on the row's table and that object's id column. One
// such check an object is the system's (the one under the guard's own name, else the first);
// anything else is the owner's. Known once a table (until its description changes), however
// many checks it has.
bool system_guard_check(Relation relation, int check);

// Whether the catalogue keeps the object's ids (kind 0 to 3 and number) in the table, in the
// column of that number (cli_ids.cpp); `guard` gets the name the system gives its guard there.
bool keeps_ids_in(int kind, int32 object, Oid table, AttrNumber column, char* guard);

// Whether PL/pgSQL's instrumentation plug-in slot of the session still holds this module's
// checks (another plug-in loaded later may have taken it).
bool plpgsql_checks_in_force();

// Refuses (42501) inside the switch: "table <table> is held back from its owner's maintenance:
// <reason>". Another role's code (sticky) is refused again when the work ends, even where the
// owner's code caught the first refusal.
void hold_back_in_switch(const char* reason, bool sticky);

// Whether the text being parsed is one of this module's own statements.
bool own_statement(const char* text);

// The owner the administrator's maintenance has switched to, or InvalidOid outside the switch.
// Only as_owner sets it (no setting or statement can), and it is cleared however the work ends.
Oid switched_owner();

// Who calls a routine of the system: inside the switch the tables' owner, else the session's
// user. A routine that takes its caller for the administrator asks this, never session_user.
Oid calling_role();

// From the module's start on, the switch's guards where code runs (cli_owner_guard.cpp): the
// function manager's hooks, the functions an expression is made ready to call, the executor's
// start and PL/pgSQL's statements (cli_owner_plpgsql.cpp); the entry check of the system's
// routines (cli_switch.h's check_routine_call); and the check of a parsed statement's text,
// which the parse hook of the versioned changes calls first.
void guard_the_switch();
void check_switched_parse(ParseState* parse, Query* query, bool own);
void check_routine_call_in_switch(const char* routine, FunctionCallInfo call);

// PL/pgSQL's statements inside the switch (cli_owner_plpgsql.cpp): a dynamic statement
// (EXECUTE, OPEN ... FOR EXECUTE, RETURN QUERY EXECUTE, FOR ... IN EXECUTE) is refused as it
// starts, before its text is computed; a function whose variable is of a type that holds
// another role's domain is refused as it starts. Chained with an instrumentation plug-in that
// was there before.
void guard_plpgsql_statements();
// The innermost PL/pgSQL routine running when it is the system's ("gvb.gvb_stamp_bump(integer,
// integer)"), or null.
const char* running_system_routine();
// The first domain of a role that is neither the owner nor the system's whose check a value of
// the type passes (the type itself, its base domains, an array's element, a composite's
// columns, a range's subtype), or InvalidOid.
Oid foreign_domain(Oid type, Oid owner, int depth = 0);
const char* type_name(Oid type);
Oid type_owner(Oid type);
const char* role_name(Oid role);
// " in <function>" of the innermost function of the owner's running, or "".
const char* in_function();
// The beginning of a statement's text, on one line.
const char* excerpt(const char* text);
// The owner's functions named by a refusal, forgotten when a switch begins and ends.
void forget_running_functions();

}  // namespace gvbclisrv

#endif
