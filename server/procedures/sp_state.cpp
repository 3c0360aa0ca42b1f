// The state procedures: the tree of states (STATES), each state's lineage (STATE_LINEAGES:
// the state paired with every state from the root down to itself) and the flags of
// multiversioned registrations modified in a state (MVTABLES_MODIFIED). Changes are the
// state owner's or the administrator's.
#include "procedures/sp_common.h"

#include "system/gvb_status.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr int32_t kStateListBuffer = 2049;
constexpr int32_t kClosedState = 2;
constexpr int kGeneratedIdAttempts = 10;

// ---- gvb_state_user_rw (IN state_id): may the caller change the state? A state that the
// caller may change is held for the caller's transaction (its row's key share lock): a state
// being written is in use, and its deletion, which waits for that lock, keeps it; a state whose
// deletion holds its row already refuses the writer (-20191) instead of letting it write edits
// that the deletion would leave behind.

constexpr dari_param kStateUserRwParams[] = {{"state_id", DARI_IN, DARI_INTEGER, 4}, MSG_CODE_AND_MESSAGE};
constexpr dari_signature kStateUserRw = procedure_signature("gvb_state_user_rw", kStateUserRwParams);
constexpr const char* kHoldStateSql = "SELECT state_id FROM gvb.states WHERE state_id = $1 FOR KEY SHARE NOWAIT";
constexpr int32_t kMsgStateBeingChanged = -20191;
constexpr int32_t kSqlcodeLockNotAvailable = -911;

int32_t state_user_rw(void* session, void*, dari_sqlda* sqlda, dari_sqlca* caller_sqlca) {
  ProcedureCall call(session, sqlda);
  int32_t state_id = read_integer(sqlda, 0);
  char owner[kOwnerBuffer];
  Caller caller;
  if (identify_caller(call, caller) && check_state_owner(call, caller, state_id, owner)) {
    int32_t held = 0;
    if (call.run(kHoldStateSql, {dari_int(&state_id)}, {dari_int(&held)})) {
      // held until the caller's transaction ends; no commit
    } else if (call.sqlcode() == kSqlcodeLockNotAvailable) {
      call.refuse(kMsgStateBeingChanged, "State %d is being changed", state_id);
    } else if (call.no_row()) {
      call.refuse(kMsgStateNotFound, "State %d not found", state_id);
    } else {
      call.fail(MissingRow::kReported);
    }
  }
  return call.end(1, 1, caller_sqlca);
}

// ---- gvb_delete_state (IN state_list VARCHAR(2048)): the listed states, all or none.

constexpr dari_param kDeleteStateParams[] = {{"state_list", DARI_IN, DARI_VARCHAR, 2048}, MSG_CODE_AND_MESSAGE};
constexpr dari_signature kDeleteState = procedure_signature("gvb_delete_state", kDeleteStateParams);

// The ids are data: bound as one array value, never written into the statement.
constexpr const char* kListedStatesSql =
    "SELECT state_id FROM gvb.states WHERE state_id = ANY (CAST(? AS pg_catalog.int4[])) ORDER BY state_id";
constexpr const char* kDeleteModifiedSql = "DELETE FROM gvb.mvtables_modified WHERE state_id = $1";
constexpr const char* kDeleteLineagesSql = "DELETE FROM gvb.state_lineages WHERE state_id = $1";
constexpr const char* kDeleteStateSql = "DELETE FROM gvb.states WHERE state_id = $1";
// A state left behind whose parent was deleted, read once the deleted rows are held: one made in
// a unit of work that committed while the deletion waited for its parent's row counts too.
constexpr const char* kLeftChildSql =
    "SELECT min(state_id) FROM gvb.states WHERE parent_state_id = ANY (CAST($1 AS pg_catalog.int4[])) AND "
    "state_id <> parent_state_id";

// A list of state ids: digits and commas, no empty entry, each id a 32-bit number. Writes
// it as an array literal ("{1,2,3}") into out.
bool state_list_to_array(const char* list, char* out, size_t out_size) {
  size_t length = std::strlen(list);
  if (length == 0 || length + 3 > out_size) return false;
  const char* p = list;
  while (*p) {
    const char* start = p;
    while (std::isdigit(static_cast<unsigned char>(*p))) ++p;
    if (p == start || p - start > 10) return false;
    errno = 0;
    long long id = std::strtoll(start, nullptr, 10);
    if (id > INT32_MAX) return false;
    if (*p == ',') {
      ++p;
      if (!*p) return false;
    } else if (*p) {
      return false;
    }
  }
  std::snprintf(out, out_size, "{%s}", list);
  return true;
}

// Maps a failure of a cursor step: -20025 without permission, else the SQLCODE.
void fail_plain(ProcedureCall& call) { call.fail(MissingRow::kReported); }

int32_t delete_state(void* session, void*, dari_sqlda* sqlda, dari_sqlca* caller_sqlca) {
  ProcedureCall call(session, sqlda);
  char list[kStateListBuffer];
  read_string(sqlda, 0, list, sizeof list);
  char ids[kStateListBuffer + 2];
  if (!state_list_to_array(list, ids, sizeof ids)) {
    call.frame.msg_code = GVB_INVALID_PARAM_VALUE;
    std::snprintf(call.frame.message, sizeof call.frame.message,
                  "gvb_delete_state: the state list holds only state ids separated by commas");
    return call.end(1, 1, caller_sqlca);
  }
  Caller caller;
  if (!identify_caller(call, caller)) return call.end(1, 1, caller_sqlca);
  dari_cursor cursor;
  const dari_host_type input_types[] = {DARI_HOST_STRING};
  const dari_hostvar inputs[] = {dari_string(ids)};
  int32_t state_id = 0;
  const dari_hostvar outputs[] = {dari_int(&state_id)};
  dari_cursor_prepare(call.session, &call.frame.sqlca, &cursor, kListedStatesSql, input_types, 1);
  if (call.sqlcode() == 0) dari_cursor_open(call.session, &call.frame.sqlca, &cursor, inputs, 1);
  if (call.sqlcode() != 0) {
    fail_plain(call);
    return call.end(1, 1, caller_sqlca);
  }
  bool ok = true;
  // First pass: the caller may change every listed state.
  for (;;) {
    dari_cursor_fetch(call.session, &call.frame.sqlca, &cursor, outputs, 1);
    if (call.no_row()) break;
    if (call.sqlcode() != 0) {
      fail_plain(call);
      ok = false;
      break;
    }
    char owner[kOwnerBuffer];
    if (!check_state_owner(call, caller, state_id, owner)) {
      ok = false;
      break;
    }
  }
  dari_sqlca close_sqlca;
  dari_cursor_close(call.session, &close_sqlca, &cursor);
  // The deletions stand or fall together.
  if (ok) dari_unit_begin(call.session);
  if (ok) {
    dari_cursor_open(call.session, &call.frame.sqlca, &cursor, inputs, 1);
    if (call.sqlcode() != 0) {
      fail_plain(call);
      ok = false;
    }
  }
  // Second pass: each state's flags, lineage and row; a missing row is no failure.
  while (ok) {
    dari_cursor_fetch(call.session, &call.frame.sqlca, &cursor, outputs, 1);
    if (call.no_row()) break;
    if (call.sqlcode() != 0) {
      fail_plain(call);
      ok = false;
      break;
    }
    for (const char* sql : {kDeleteModifiedSql, kDeleteLineagesSql, kDeleteStateSql}) {
      if (!call.run(sql, {dari_int(&state_id)}) && !call.no_row()) {
        fail_plain(call);
        ok = false;
        break;
      }
    }
  }
  dari_cursor_close(call.session, &close_sqlca, &cursor);
  int32_t child = 0;
  int16_t child_ind = -1;
  if (ok && !call.run(kLeftChildSql, {dari_string(ids)}, {dari_int(&child, &child_ind)})) {
    fail_plain(call);
    ok = false;
  }
  const bool orphan = ok && child_ind >= 0;
  dari_unit_end(call.session, ok && !orphan);
  if (orphan) call.refuse(kMsgHasChildren, "State %d would be left without its parent: nothing was deleted", child);
  else if (ok) call.commit();
  return call.end(1, 1, caller_sqlca);
}

// ---- gvb_insert_state (IN state_id, IN parent_state_id, IN open_or_closed, OUT new_state_id)

constexpr dari_param kInsertStateParams[] = {
    {"state_id", DARI_IN, DARI_INTEGER, 4},       {"parent_state_id", DARI_IN, DARI_INTEGER, 4},
    {"open_or_closed", DARI_IN, DARI_INTEGER, 4}, {"new_state_id", DARI_OUT, DARI_INTEGER, 4},
    MSG_CODE_AND_MESSAGE,
};
constexpr dari_signature kInsertState = procedure_signature("gvb_insert_state", kInsertStateParams);

// A generated id comes from the instance's state counter (gvb.gvb_next_id), which every
// connection draws from and nothing holds: drawers at the same instant never share a value,
// and states stored with ids of their own are stepped over.
constexpr const char* kDrawStateIdSql = "SELECT gvb.gvb_next_id(0)";
constexpr const char* kInsertGivenStateSql =
    "INSERT INTO gvb.states (state_id, owner, creation_time, closing_time, parent_state_id) VALUES ($1, $4, "
    "LOCALTIMESTAMP, CASE WHEN $3 = 2 THEN LOCALTIMESTAMP END, $2)";
constexpr const char* kCopyLineageSql =
    "INSERT INTO gvb.state_lineages (state_id, lineage_id) SELECT $2, lineage_id FROM gvb.state_lineages "
    "WHERE state_id = $1";
constexpr const char* kOwnLineageSql = "INSERT INTO gvb.state_lineages (state_id, lineage_id) VALUES ($1, $2)";

// The parent's owner and whether it is closed (1). The row is kept from being deleted until the
// caller's transaction ends, nothing more: its owner opens and closes it meanwhile.
constexpr const char* kParentSql =
    "SELECT owner, CASE WHEN closing_time IS NULL THEN 0 ELSE 1 END FROM gvb.states WHERE state_id = $1 FOR KEY "
    "SHARE";
// At the commit: the parent is still closed, its row held by the commit.
constexpr const char* kParentStillClosedSql =
    "SELECT closing_time IS NOT NULL FROM gvb.states WHERE state_id = $1 FOR SHARE";

enum class Parent { kRefused, kAllowed, kAllowedWhileClosed };

// Nobody but the administrator makes a state under another user's open state: its edits are
// still that user's. Under another user's closed state the new state stands only if the parent
// is still closed when the caller commits (its owner may open it again meanwhile).
Parent parent_allowed(ProcedureCall& call, const Caller& caller, int32_t parent_id) {
  char owner[kOwnerBuffer] = "";
  int16_t owner_ind = 0;
  int32_t closed = 0;
  if (!call.run(kParentSql, {dari_int(&parent_id)}, {dari_string(owner, &owner_ind), dari_int(&closed)})) {
    if (call.no_row()) return Parent::kAllowed;  // no parent row, no lineage: what the administrator's restores make
    call.fail(MissingRow::kReported);
    return Parent::kRefused;
  }
  if (owner_ind >= 0 && caller.may_change(owner)) return Parent::kAllowed;
  if (closed == 1) return Parent::kAllowedWhileClosed;
  call.refuse(kMsgParentStateOpen, "The parent state %d is another user's open state", parent_id);
  return Parent::kRefused;
}

int32_t insert_state(void* session, void*, dari_sqlda* sqlda, dari_sqlca* caller_sqlca) {
  ProcedureCall call(session, sqlda);
  int32_t state_id = read_integer(sqlda, 0);
  int32_t parent_id = read_integer(sqlda, 1);
  int32_t open_or_closed = read_integer(sqlda, 2) == kClosedState ? kClosedState : 1;
  int32_t new_id = state_id;
  bool ok = false;
  Caller caller;
  Parent parent = Parent::kRefused;
  if (!identify_caller(call, caller)) {
    // refused or unreadable: msgCode set
  } else if ((parent = parent_allowed(call, caller, parent_id)) == Parent::kRefused) {
    // msgCode set
  } else if (state_id != 0 && !caller.administrator) {
    // Ids of the caller's choosing would let anyone take the ids that come next.
    call.refuse(kMsgNoPermission, "Only the administrator gives a new state its id (%d)", state_id);
  } else if (state_id != 0) {
    ok = call.run(kInsertGivenStateSql, {dari_int(&state_id), dari_int(&parent_id), dari_int(&open_or_closed),
                                         dari_string(caller.id)});
  } else {
    // An id the administrator stored of its own at the same moment: the next value then.
    for (int attempt = 0; attempt < kGeneratedIdAttempts; ++attempt) {
      ok = call.run(kDrawStateIdSql, {}, {dari_int(&new_id)});
      if (!ok && std::strcmp(call.sqlstate(), "2200H") == 0) {
        call.refuse(kMsgIdsUsedUp, "The state ids are used up");
        break;
      }
      if (ok)
        ok = call.run(kInsertGivenStateSql,
                      {dari_int(&new_id), dari_int(&parent_id), dari_int(&open_or_closed), dari_string(caller.id)});
      if (ok || std::strcmp(call.sqlstate(), "23505") != 0) break;
    }
  }
  if (ok) ok = call.run(kCopyLineageSql, {dari_int(&parent_id), dari_int(&new_id)}) || call.no_row();
  if (ok) ok = call.run(kOwnLineageSql, {dari_int(&new_id), dari_int(&new_id)});
  if (ok && parent == Parent::kAllowedWhileClosed) {
    char failure[160], refusal[320];
    std::snprintf(failure, sizeof failure, "The parent state %d of the new state %d could not be checked at the commit",
                  parent_id, new_id);
    std::snprintf(refusal, sizeof refusal,
                  "The state %d was made under state %d, which another connection opened again or deleted before "
                  "the commit: the unit of work was rolled back and nothing of it was written",
                  new_id, parent_id);
    ok = call.at_commit(commit_order_of_state(parent_id), kParentStillClosedSql, {dari_int(&parent_id)}, 0, failure,
                        refusal);
  }
  if (ok) call.commit();
  else if (call.frame.msg_code == 0) call.fail(MissingRow::kReported);
  write_integer(sqlda, 3, new_id);
  int32_t result = call.end(3, 4, caller_sqlca);
  // After the SQLCA has gone back: a failure undoes the caller's unit of work.
  if (call.frame.msg_code < 0) dari_rollback(call.session, &call.frame.sqlca);
  return result;
}

// ---- gvb_open_state, gvb_close_state (IN state_id)

constexpr dari_param kStateIdParams[] = {{"state_id", DARI_IN, DARI_INTEGER, 4}, MSG_CODE_AND_MESSAGE};
constexpr dari_signature kOpenState = procedure_signature("gvb_open_state", kStateIdParams);
constexpr dari_signature kCloseState = procedure_signature("gvb_close_state", kStateIdParams);

constexpr const char* kOpenStateSql = "UPDATE gvb.states SET closing_time = NULL WHERE state_id = $1";
constexpr const char* kCloseStateSql = "UPDATE gvb.states SET closing_time = LOCALTIMESTAMP WHERE state_id = $1";
// A child of the state, read once its row is held: one made in a unit of work that committed
// while the opening waited for the row counts too.
constexpr const char* kFirstChildSql =
    "SELECT min(state_id) FROM gvb.states WHERE parent_state_id = $1 AND state_id <> $1";

int32_t set_state_closing(void* session, dari_sqlda* sqlda, dari_sqlca* caller_sqlca, const char* sql) {
  ProcedureCall call(session, sqlda);
  int32_t state_id = read_integer(sqlda, 0);
  char owner[kOwnerBuffer];
  Caller caller;
  if (!identify_caller(call, caller) || !check_state_owner(call, caller, state_id, owner))
    return call.end(1, 1, caller_sqlca);
  const bool opening = sql == kOpenStateSql;
  dari_unit_begin(call.session);
  bool ok = call.run(sql, {dari_int(&state_id)});
  int32_t child = 0;
  int16_t child_ind = -1;
  if (ok && opening) ok = call.run(kFirstChildSql, {dari_int(&state_id)}, {dari_int(&child, &child_ind)});
  const bool has_child = ok && child_ind >= 0;
  dari_unit_end(call.session, ok && !has_child);
  if (has_child) call.refuse(kMsgHasChildren, "State %d has a child, state %d, and stays closed", state_id, child);
  else if (ok) call.commit();
  else call.fail(MissingRow::kReported);
  return call.end(1, 1, caller_sqlca);
}

int32_t open_state(void* session, void*, dari_sqlda* sqlda, dari_sqlca* caller_sqlca) {
  return set_state_closing(session, sqlda, caller_sqlca, kOpenStateSql);
}
int32_t close_state(void* session, void*, dari_sqlda* sqlda, dari_sqlca* caller_sqlca) {
  return set_state_closing(session, sqlda, caller_sqlca, kCloseStateSql);
}

// ---- gvb_flag_modified (IN mvtable_id, IN state_id): registration modified in the state.

constexpr dari_param kFlagModifiedParams[] = {
    {"mvtable_id", DARI_IN, DARI_INTEGER, 4}, {"state_id", DARI_IN, DARI_INTEGER, 4}, MSG_CODE_AND_MESSAGE};
constexpr dari_signature kFlagModified = procedure_signature("gvb_flag_modified", kFlagModifiedParams);

// One flag per pair: a pair flagged before is no failure.
constexpr const char* kFlagModifiedSql =
    "INSERT INTO gvb.mvtables_modified (state_id, registration_id) SELECT $1, $2 WHERE NOT EXISTS (SELECT 1 FROM "
    "gvb.mvtables_modified WHERE state_id = $1 AND registration_id = $2)";

// The state when it belongs to another user (a state that does not exist yet is nobody's).
constexpr const char* kOtherUsersStateSql =
    "SELECT min(state_id) FROM gvb.states WHERE state_id = $1 AND owner IS DISTINCT FROM $2";
// The registration when it belongs to another user who may not write its table ($3 the
// caller's role): edits in a state are made by the state's owner with the table's rights.
constexpr const char* kForeignWrittenTableSql =
    "SELECT min(r.registration_id) FROM gvb.table_registry r WHERE r.registration_id = $1 AND r.owner IS DISTINCT "
    "FROM $2 AND NOT EXISTS (SELECT 1 FROM pg_catalog.pg_class c JOIN pg_catalog.pg_namespace n ON n.oid = "
    "c.relnamespace WHERE n.nspname = lower(r.owner COLLATE ucs_basic) AND c.relname = lower(r.table_name COLLATE "
    "ucs_basic) AND "
    "pg_catalog.has_table_privilege(CAST($3 AS pg_catalog.name), c.oid, 'INSERT, UPDATE, DELETE'))";

int32_t flag_modified(void* session, void*, dari_sqlda* sqlda, dari_sqlca* caller_sqlca) {
  ProcedureCall call(session, sqlda);
  int32_t mvtable_id = read_integer(sqlda, 0);
  int32_t state_id = read_integer(sqlda, 1);
  Caller caller;
  if (!identify_caller(call, caller) ||
      !check_rows_owned(call, caller, kOtherUsersStateSql, {dari_int(&state_id)}, "state") ||
      !check_rows_owned(call, caller, kForeignWrittenTableSql, {dari_int(&mvtable_id)}, "registration")) {
    // refused: msgCode set
  } else if (call.run(kFlagModifiedSql, {dari_int(&state_id), dari_int(&mvtable_id)}) || call.no_row()) {
    call.commit();
  } else {
    call.fail(MissingRow::kReported);
  }
  return call.end(2, 2, caller_sqlca);
}

// ---- gvb_trim_state (IN low_id, IN high_id): the lineage of high_id (and of the states
// below it) no longer passes through the states between low_id and high_id.

constexpr dari_param kTrimStateParams[] = {
    {"low_id", DARI_IN, DARI_INTEGER, 4}, {"high_id", DARI_IN, DARI_INTEGER, 4}, MSG_CODE_AND_MESSAGE};
constexpr dari_signature kTrimState = procedure_signature("gvb_trim_state", kTrimStateParams);

// Trimming back to the root, six statements:
// 1 (high): the lineage rows of the states below high that name a state above high;
// 2 (high): high's own rows that name a state above it;
// 3 (root, root): the root's lineage row to itself, where it is missing;
// 4 (root, root, high): high and the states below it get the root's lineage;
// 5 (root, high): high's parent becomes the root;
// 6 (root, high): reads high's lineage row to the root (the outcome).
constexpr const char* kTrimBelowSql =
    "DELETE FROM gvb.state_lineages d WHERE d.state_id IN (SELECT s.state_id FROM gvb.state_lineages s WHERE "
    "s.lineage_id = $1 AND s.state_id <> $1) AND d.lineage_id NOT IN (SELECT t.state_id FROM gvb.state_lineages t "
    "WHERE t.lineage_id = $1)";
constexpr const char* kTrimHighSql = "DELETE FROM gvb.state_lineages WHERE state_id = $1 AND lineage_id <> $1";
constexpr const char* kRootLineageSql =
    "INSERT INTO gvb.state_lineages (state_id, lineage_id) SELECT $1, $2 WHERE NOT EXISTS (SELECT 1 FROM "
    "gvb.state_lineages WHERE state_id = $1 AND lineage_id = $2)";
constexpr const char* kGraftOnRootSql =
    "INSERT INTO gvb.state_lineages (state_id, lineage_id) SELECT s.state_id, r.lineage_id FROM gvb.state_lineages "
    "s, gvb.state_lineages r WHERE s.lineage_id = $3 AND r.state_id = $1 AND r.lineage_id = $2 AND NOT EXISTS "
    "(SELECT 1 FROM gvb.state_lineages x WHERE x.state_id = s.state_id AND x.lineage_id = r.lineage_id)";
constexpr const char* kReparentSql = "UPDATE gvb.states SET parent_state_id = $1 WHERE state_id = $2";
constexpr const char* kTrimmedLineageSql =
    "SELECT lineage_id FROM gvb.state_lineages WHERE lineage_id = $1 AND state_id = $2";
// Back to another state (an ancestor of high): the rows of high and the states below it that
// name a state between the two go, and high's parent becomes low.
constexpr const char* kTrimToStateSql =
    "WITH trimmed AS (DELETE FROM gvb.state_lineages d WHERE EXISTS (SELECT 1 FROM gvb.state_lineages g WHERE "
    "g.state_id = $2 AND g.lineage_id = $1) AND d.state_id IN (SELECT s.state_id FROM gvb.state_lineages s WHERE "
    "s.lineage_id = $2) AND d.lineage_id IN (SELECT a.lineage_id FROM gvb.state_lineages a WHERE a.state_id = $2 "
    "AND a.lineage_id <> $2 AND a.lineage_id NOT IN (SELECT b.lineage_id FROM gvb.state_lineages b WHERE "
    "b.state_id = $1)) RETURNING 1) UPDATE gvb.states SET parent_state_id = $1 WHERE state_id = $2 AND EXISTS "
    "(SELECT 1 FROM gvb.state_lineages g WHERE g.state_id = $2 AND g.lineage_id = $1)";

int32_t trim_state(void* session, void*, dari_sqlda* sqlda, dari_sqlca* caller_sqlca) {
  ProcedureCall call(session, sqlda);
  int32_t low_id = read_integer(sqlda, 0);
  int32_t high_id = read_integer(sqlda, 1);
  char owner[kOwnerBuffer];
  Caller caller;
  if (!identify_caller(call, caller) || !check_state_owner(call, caller, high_id, owner))
    return call.end(2, 2, caller_sqlca);
  // Every step must succeed (a step that finds no row to change is no failure): a trim
  // that fails part-way commits nothing.
  bool failed = false;
  dari_unit_begin(call.session);
  if (low_id == 0) {
    int32_t root = 0;
    failed = (!call.run(kTrimBelowSql, {dari_int(&high_id)}) && !call.no_row()) ||
             (!call.run(kTrimHighSql, {dari_int(&high_id)}) && !call.no_row()) ||
             (!call.run(kRootLineageSql, {dari_int(&root), dari_int(&root)}) && !call.no_row()) ||
             (!call.run(kGraftOnRootSql, {dari_int(&root), dari_int(&root), dari_int(&high_id)}) && !call.no_row()) ||
             !call.run(kReparentSql, {dari_int(&root), dari_int(&high_id)});
    int32_t lineage = 0;
    if (!failed) call.run(kTrimmedLineageSql, {dari_int(&root), dari_int(&high_id)}, {dari_int(&lineage)});
  } else {
    call.run(kTrimToStateSql, {dari_int(&low_id), dari_int(&high_id)});
  }
  dari_unit_end(call.session, !failed && call.sqlcode() == 0);
  if (failed) call.fail(MissingRow::kReported);
  else if (call.sqlcode() == 0) call.commit();
  else if (!call.no_row()) call.fail(MissingRow::kReported);
  // else the last statement found no row: 0, nothing committed
  return call.end(2, 2, caller_sqlca);
}

// ---- gvb_range_del_ok (IN start_state_id, IN end_state_id): may the chain from start
// down to end be deleted? Changes nothing.

constexpr dari_param kRangeDelOkParams[] = {
    {"start_state_id", DARI_IN, DARI_INTEGER, 4}, {"end_state_id", DARI_IN, DARI_INTEGER, 4}, MSG_CODE_AND_MESSAGE};
constexpr dari_signature kRangeDelOk = procedure_signature("gvb_range_del_ok", kRangeDelOkParams);

// The root state is its own parent: the chain leaves that pair out, else it never ends.
constexpr const char* kChainSql =
    " WITH STC (state_id, parent_state_id, owner) AS  ( SELECT ROOT.state_id, ROOT.parent_state_id, ROOT.owner    "
    "FROM gvb.states ROOT    WHERE  ROOT.state_id = ?     UNION ALL    SELECT CHILD.state_id, CHILD.parent_state_id, "
    "CHILD.owner    FROM STC PARENT, gvb.states CHILD    WHERE PARENT.state_id = CHILD.parent_state_id AND "
    "CHILD.state_id <> CHILD.parent_state_id   )   SELECT "
    "state_id, parent_state_id, owner    FROM STC    ORDER BY parent_state_id";
constexpr const char* kStateVersionSql = "SELECT v.name FROM gvb.versions v WHERE v.state_id = ?";

int32_t range_del_ok(void* session, void*, dari_sqlda* sqlda, dari_sqlca* caller_sqlca) {
  ProcedureCall call(session, sqlda);
  int32_t start_id = read_integer(sqlda, 0);
  int32_t end_id = read_integer(sqlda, 1);
  Caller caller;
  if (!identify_caller(call, caller)) return call.end(2, 2, caller_sqlca);

  dari_cursor chain, versions;
  std::memset(&versions, 0, sizeof versions);
  const dari_host_type one_integer[] = {DARI_HOST_INT32};
  dari_sqlca close_sqlca;
  auto finish = [&] {
    dari_cursor_close(call.session, &close_sqlca, &versions);
    dari_cursor_close(call.session, &close_sqlca, &chain);
    return call.end(2, 2, caller_sqlca);
  };
  dari_cursor_prepare(call.session, &call.frame.sqlca, &chain, kChainSql, one_integer, 1);
  if (call.sqlcode() == 0)
    dari_cursor_prepare(call.session, &call.frame.sqlca, &versions, kStateVersionSql, one_integer, 1);
  const dari_hostvar start[] = {dari_int(&start_id)};
  if (call.sqlcode() == 0) dari_cursor_open(call.session, &call.frame.sqlca, &chain, start, 1);
  if (call.sqlcode() != 0) {
    fail_plain(call);
    return finish();
  }
  int32_t previous_parent = -1;
  bool end_seen = false, row_seen = false;
  int32_t state = 0, parent = 0;
  char owner[kOwnerBuffer];
  int16_t owner_ind = 0;
  const dari_hostvar row[] = {dari_int(&state), dari_int(&parent), dari_string(owner, &owner_ind)};
  for (;;) {
    dari_cursor_fetch(call.session, &call.frame.sqlca, &chain, row, 3);
    if (call.no_row()) break;
    if (call.sqlcode() != 0) {
      fail_plain(call);
      return finish();
    }
    row_seen = true;
    if (parent == previous_parent || end_seen) {
      call.refuse(kMsgHasChildren, "End State may not have children");
      return finish();
    }
    previous_parent = parent;
    end_seen = state == end_id;
    if (!caller.administrator && (owner_ind < 0 || !caller.owns(owner))) {
      call.refuse(kMsgNoPermission, "Not owner of state %d", state);
      return finish();
    }
    // A state used by a version may not go; a version check that fails ends the call, so a
    // failure is never reported as "deletable".
    char version[kVersionNameBuffer] = "";
    int16_t version_ind = 0;
    const dari_hostvar version_row[] = {dari_string(version, &version_ind)};
    const dari_hostvar state_input[] = {dari_int(&state)};
    dari_cursor_open(call.session, &call.frame.sqlca, &versions, state_input, 1);
    if (call.sqlcode() == 0) dari_cursor_fetch(call.session, &call.frame.sqlca, &versions, version_row, 1);
    if (call.sqlcode() == 0 && version_ind >= 0) {
      call.refuse(kMsgStateInUse, "State %d is used by version %s", state, version);
      return finish();
    }
    if (call.sqlcode() != 0 && !call.no_row()) {
      fail_plain(call);
      return finish();
    }
    dari_cursor_close(call.session, &close_sqlca, &versions);
  }
  dari_sqlca_clear(&call.frame.sqlca);
  if (!(end_seen && row_seen)) call.refuse(kMsgStateInUse, "Start or End state is missing");
  return finish();
}

// ---- the procedures that run no SQL

constexpr dari_param kNoParams[] = {MSG_CODE_AND_MESSAGE};
constexpr dari_signature kSetBaseState = procedure_signature("gvb_set_base_state", kNoParams);
constexpr dari_param kCurrentStateParams[] = {{"current_state_id", DARI_OUT, DARI_INTEGER, 4}, MSG_CODE_AND_MESSAGE};
constexpr dari_signature kCurrentState = procedure_signature("gvb_current_state", kCurrentStateParams);
constexpr dari_param kInLineageParams[] = {{"current_state_id", DARI_IN, DARI_INTEGER, 4}, MSG_CODE_AND_MESSAGE};
constexpr dari_signature kInLineage = procedure_signature("gvb_in_lineage", kInLineageParams);

int32_t set_base_state(void* session, void*, dari_sqlda* sqlda, dari_sqlca* caller_sqlca) {
  return ProcedureCall(session, sqlda).end(0, 0, caller_sqlca);
}
int32_t current_state(void* session, void*, dari_sqlda* sqlda, dari_sqlca* caller_sqlca) {
  ProcedureCall call(session, sqlda);
  write_integer(sqlda, 0, 0);
  return call.end(0, 1, caller_sqlca);
}
int32_t in_lineage(void* session, void*, dari_sqlda* sqlda, dari_sqlca* caller_sqlca) {
  return ProcedureCall(session, sqlda).end(1, 1, caller_sqlca);
}

}  // namespace

GVB_PROCEDURE_ENTRY(gvb_state_user_rw, kStateUserRw, state_user_rw)
GVB_PROCEDURE_ENTRY(gvb_delete_state, kDeleteState, delete_state)
GVB_PROCEDURE_ENTRY(gvb_insert_state, kInsertState, insert_state)
GVB_PROCEDURE_ENTRY(gvb_open_state, kOpenState, open_state)
GVB_PROCEDURE_ENTRY(gvb_close_state, kCloseState, close_state)
GVB_PROCEDURE_ENTRY(gvb_flag_modified, kFlagModified, flag_modified)
GVB_PROCEDURE_ENTRY(gvb_trim_state, kTrimState, trim_state)
GVB_PROCEDURE_ENTRY(gvb_range_del_ok, kRangeDelOk, range_del_ok)
GVB_PROCEDURE_ENTRY(gvb_set_base_state, kSetBaseState, set_base_state)
GVB_PROCEDURE_ENTRY(gvb_current_state, kCurrentState, current_state)
GVB_PROCEDURE_ENTRY(gvb_in_lineage, kInLineage, in_lineage)
