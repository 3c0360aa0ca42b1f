/*
 * Runs the checks and the statement that catalogue procedures have in common: who calls, whether
 * that caller may touch the rows, and which id a new row takes. A check that returns false has
 * already put msgCode and a message into the call's frame, so its caller only has to stop and end
 * the procedure. Some checks run on an SQLCA of their own and leave the frame's alone, others use
 * the frame's, which decides what the CALL's SQLCA shows afterwards. run_single_statement drives a
 * whole procedure from its description, from reading the IN values to commit or failure.
 */
#include "procedures/sp_common.h"

#include "cli/server/cli_switch.h"
#include "dari/dari_session.h"
#include "system/gvs_identifier.h"

#include <strings.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

// The frame is cleared at once, so a new call stands at msgCode 0 with an empty message until a
// check or statement changes it.
ProcedureCall::ProcedureCall(void* session_pointer, dari_sqlda* area)
    : session(static_cast<dari_session*>(session_pointer)), sqlda(area) {
  frame_begin(&frame);
  std::memcpy(state, "00000", 6);
}

bool ProcedureCall::run(const char* sql, std::initializer_list<dari_hostvar> inputs,
                        std::initializer_list<dari_hostvar> outputs) {
  dari_execute(session, &frame.sqlca, sql, inputs.begin(), static_cast<int>(inputs.size()), outputs.begin(),
               static_cast<int>(outputs.size()));
  // Only SQLCODE 0 is true. A statement that found no row (100) gives false as well, so a caller
  // that accepts this must look at the SQLCODE itself.
  return frame.sqlca.sqlcode == 0;
}

const char* ProcedureCall::sqlstate() {
  // The state is copied anew from the SQLCA into the call's own buffer, so a pointer returned
  // earlier shows the new state after the next call.
  dari_sqlca_state(&frame.sqlca, state);
  return state;
}

bool ProcedureCall::no_permission() {
  const char* s = sqlstate();
  return std::strcmp(s, "42501") == 0 || std::strcmp(s, "42502") == 0;
}

void ProcedureCall::fail(MissingRow missing_row) {
  char diag_state[6] = "00000";
  // Reads the session's diagnostics, so it has to come before another statement runs there. The
  // native code is written back to the SQLCA first and then mapped to msgCode.
  dari_get_diag(session, diag_state, &frame.sqlca.sqlcode, frame.message, sizeof frame.message);
  frame.msg_code = standard_msg_code(diag_state, frame.sqlca.sqlcode, missing_row);
}

void ProcedureCall::refuse(int32_t code, const char* format, ...) {
  // The SQLCA is left as it was. run_single_statement relies on this: a refusal with SQLCODE 0 is
  // one that no failed statement caused.
  frame.msg_code = code;
  va_list args;
  va_start(args, format);
  std::vsnprintf(frame.message, sizeof frame.message, format, args);
  va_end(args);
}

void ProcedureCall::refuse_through_sqlca(int32_t sqlcode, const char* sqlstate, const char* message) {
  dari_sqlca_set(&frame.sqlca, sqlcode, sqlstate, message);
  // The runtime fails the CALL with the session's last diagnostics.
  session->failed = true;
  std::snprintf(session->pg_sqlstate, sizeof session->pg_sqlstate, "%.5s", sqlstate);
  std::snprintf(session->sqlstate, sizeof session->sqlstate, "%.5s", sqlstate);
  session->native_code = sqlcode;
  std::snprintf(session->message, sizeof session->message, "%s", message);
}

namespace {

// The role ($1) as it is, its identity, and whether another role's name upper-cases to the same
// identity while this one is not the identity's folded form. Names fold A to Z alone (the
// collation ucs_basic's case), as the database folds an unquoted name and the system its names.
constexpr const char* kCallerSql =
    "SELECT $1, upper($1 COLLATE ucs_basic), CAST($1 <> lower($1 COLLATE ucs_basic) AND EXISTS (SELECT 1 FROM "
    "pg_catalog.pg_roles r WHERE upper(r.rolname COLLATE ucs_basic) = upper($1 COLLATE ucs_basic) AND "
    "r.rolname <> $1) AS pg_catalog.int4)";

// An unknown state gives no row, which check_state_owner sees as SQLCODE 100; a state without an
// owner gives a row with a null.
constexpr const char* kStateOwnerSql =
    "SELECT s.owner, CAST(NULL AS pg_catalog.text) FROM gvb.states s WHERE s.state_id = $1";

// Two INTEGERs that are NULL when the version does not exist.
constexpr const char* kVersionOwnerSql =
    "SELECT v.version_id, v.state_id FROM (VALUES (1)) AS one (x) LEFT JOIN gvb.versions v ON v.name = $1 AND "
    "v.owner = $2";

// The state when it belongs to another user and no version the caller may read names it.
constexpr const char* kForeignStateSql =
    "SELECT min(s.state_id) FROM gvb.states s WHERE s.state_id = $1 AND s.owner IS DISTINCT FROM $2 AND NOT EXISTS "
    "(SELECT 1 FROM gvb.versions v WHERE v.state_id = s.state_id AND (v.owner = $2 OR v.status & 3 <> 0))";

// The diagnostics of a statement run on an SQLCA of the check's own: msgCode is the
// SQLCODE, the message DB2's text.
void fail_with_own_sqlca(ProcedureCall& call, dari_sqlca& own) {
  char diag_state[6] = "00000";
  // The frame's SQLCA is not touched, so this failure shows only in msgCode and message.
  int32_t native = own.sqlcode;
  dari_get_diag(call.session, diag_state, &native, call.frame.message, sizeof call.frame.message);
  call.frame.msg_code = native;
}

bool is_no_permission(const dari_sqlca& sqlca) {
  // Compares just the five characters of the state and does not count on a terminator after them.
  return std::strncmp(sqlca.sqlstate, "42501", 5) == 0 || std::strncmp(sqlca.sqlstate, "42502", 5) == 0;
}

}  // namespace

// Fills caller from the role in whose name the procedure acts. The answer is false when the lookup
// fails or the identity is ambiguous, and caller must not be used then.
bool identify_caller(ProcedureCall& call, Caller& caller) {
  dari_sqlca own;
  caller.role[0] = caller.id[0] = '\0';
  // Inside the administrator's maintenance switched to a table's owner, that owner; else the
  // session's user. Never the session's user alone: the maintenance runs the owner's code in the
  // administrator's session.
  char calling[kNameBuffer128] = "";
  // With true as its second argument, GetUserNameFromId returns null for a role that no longer
  // exists instead of raising an error; the name is then empty.
  const char* name = GetUserNameFromId(gvbclisrv::published_calling_role(), true);
  std::snprintf(calling, sizeof calling, "%s", name ? name : "");
  int32_t shared = 0;
  const dari_hostvar inputs[] = {dari_string(calling)};
  const dari_hostvar outputs[] = {dari_string(caller.role), dari_string(caller.id), dari_int(&shared)};
  // With roles "Joe" and "joe", both have the identity JOE. "Joe" differs from its lower-case form
  // and finds the other role, so shared is 1 and it is refused; "joe" is the folded form, gets 0
  // and keeps the identity.
  dari_execute(call.session, &own, kCallerSql, inputs, 1, outputs, 3);
  if (own.sqlcode != 0) {
    fail_with_own_sqlca(call, own);
    return false;
  }
  // Compares the role's exact name, not the upper-cased identity, so a role that differs from the
  // administrator's only in case does not count as the administrator.
  caller.administrator = std::strcmp(caller.role, kAdministratorRole) == 0;
  if (shared != 0) {
    call.refuse(kMsgNoPermission, "Role %s shares the identity %s with another role", caller.role, caller.id);
    return false;
  }
  return true;
}

// foreign_sql must return one INTEGER: the id of a row the caller may not touch, or null when
// there is none. Its placeholders are the inputs in order, then the caller's id, then the role;
// with one input these are $1, $2 and $3.
bool check_rows_owned(ProcedureCall& call, const Caller& caller, const char* foreign_sql, const dari_hostvar* inputs,
                      int input_count, const char* what) {
  if (caller.administrator) return true;
  dari_hostvar bound[12];
  int count = 0;
  for (; count < input_count && count < 10; ++count) bound[count] = inputs[count];
  char id[kNameBuffer128];
  char role[kNameBuffer128];
  std::memcpy(id, caller.id, sizeof id);
  std::memcpy(role, caller.role, sizeof role);
  bound[count++] = dari_string(id);
  bound[count++] = dari_string(role);
  int32_t foreign = 0;
  int16_t foreign_ind = 0;
  const dari_hostvar outputs[] = {dari_int(&foreign, &foreign_ind)};
  dari_execute(call.session, &call.frame.sqlca, foreign_sql, bound, count, outputs, 1);
  // No row is a failure too and sets msgCode 100. The query therefore has to give a row even when
  // nothing is foreign, as min() does in kForeignStateSql.
  if (call.sqlcode() != 0) {
    call.fail(MissingRow::kReported);
    return false;
  }
  if (foreign_ind < 0) return true;
  call.refuse(kMsgNoPermission, "No permission on %s %d", what, foreign);
  return false;
}

bool check_state_owner(ProcedureCall& call, const Caller& caller, int32_t state_id, char (&owner)[kOwnerBuffer]) {
  dari_sqlca own;
  char found_owner[kOwnerBuffer] = "";
  char second[kNameBuffer128] = "";
  int16_t owner_ind = 0, second_ind = 0;
  const dari_hostvar inputs[] = {dari_int(&state_id)};
  const dari_hostvar outputs[] = {dari_string(found_owner, &owner_ind), dari_string(second, &second_ind)};
  dari_execute(call.session, &own, kStateOwnerSql, inputs, 1, outputs, 2);
  if (own.sqlcode == 0) {
    // The administrator passes even when the state has no owner, and owner is then empty. For
    // anyone else a null owner is a refusal. The owner argument is written only when the answer is
    // true.
    if (caller.administrator || (owner_ind >= 0 && caller.owns(found_owner))) {
      std::snprintf(owner, sizeof owner, "%s", owner_ind >= 0 ? found_owner : "");
      return true;
    }
    call.refuse(kMsgNoPermission, "No permission on state %d", state_id);
  } else if (is_no_permission(own)) {
    call.refuse(kMsgNoPermission, "No permission on state %d", state_id);
  } else if (own.sqlcode == DARI_SQLCODE_NOT_FOUND) {
    call.refuse(kMsgStateNotFound, "State %d not found", state_id);
  } else {
    fail_with_own_sqlca(call, own);
  }
  return false;
}

bool check_version_owner(ProcedureCall& call, const Caller& caller, const char* name, const char* owner) {
  dari_sqlca own;
  int32_t version_id = 0, state_id = 0;
  int16_t id_ind = 0, state_ind = 0;
  char name_value[kVersionNameBuffer];
  char owner_value[kOwnerBuffer];
  std::snprintf(name_value, sizeof name_value, "%s", name);
  std::snprintf(owner_value, sizeof owner_value, "%s", owner);
  const dari_hostvar inputs[] = {dari_string(name_value), dari_string(owner_value)};
  const dari_hostvar outputs[] = {dari_int(&version_id, &id_ind), dari_int(&state_id, &state_ind)};
  dari_execute(call.session, &own, kVersionOwnerSql, inputs, 2, outputs, 2);
  if (own.sqlcode == 0) {
    // The LEFT JOIN gives a row even for an unknown version, so null ids, not SQLCODE 100, mean
    // not found. The default version is tested before may_change, so it is refused to the
    // administrator as well.
    if (id_ind < 0 || state_ind < 0) {
      call.refuse(kMsgVersionNotFound, "Version %s.%s not found", owner, name);
    } else if (strcasecmp(name, kDefaultVersionName) == 0) {
      // The default version is the instance's: neither deleted nor renamed, whatever the
      // case of the name it is given by.
      call.refuse(kMsgNoPermission, "The default version may not be deleted or renamed!");
    } else if (caller.may_change(owner)) {
      return true;
    } else {
      call.refuse(kMsgNoPermission, "Not owner of Version %s.%s", owner, name);
    }
  } else if (is_no_permission(own)) {
    call.refuse(kMsgNoPermission, "No permission on version %s.%s", owner, name);
  } else if (own.sqlcode == DARI_SQLCODE_NOT_FOUND) {
    call.refuse(kMsgVersionNotFound, "Version %s.%s not found", owner, name);
  } else {
    fail_with_own_sqlca(call, own);
  }
  return false;
}

namespace {

constexpr const char* kNextIdSql = "SELECT gvb.gvb_next_id($1)";
// 1 when the counter has handed the id out already (every user may read a counter).
constexpr const char* kHandedOutSql[] = {
    "SELECT CAST(CASE WHEN $1 <= CASE WHEN is_called THEN last_value ELSE last_value - 1 END THEN 1 ELSE 0 END AS "
    "pg_catalog.int4) FROM gvb.gvb_state_ids",
    "SELECT CAST(CASE WHEN $1 <= CASE WHEN is_called THEN last_value ELSE last_value - 1 END THEN 1 ELSE 0 END AS "
    "pg_catalog.int4) FROM gvb.gvb_version_ids",
    "SELECT CAST(CASE WHEN $1 <= CASE WHEN is_called THEN last_value ELSE last_value - 1 END THEN 1 ELSE 0 END AS "
    "pg_catalog.int4) FROM gvb.gvb_locator_ids",
    "SELECT CAST(CASE WHEN $1 <= CASE WHEN is_called THEN last_value ELSE last_value - 1 END THEN 1 ELSE 0 END AS "
    "pg_catalog.int4) FROM gvb.gvb_metadata_ids",
};

}  // namespace

bool take_id(ProcedureCall& call, const Caller& caller, IdCounter counter, int32_t* id, const char* what) {
  // An id of 0 asks for the next one, which is written back through id for the caller's statement
  // to use. Any other value is an id the caller chose, and it is checked below.
  if (*id == 0) {
    int32_t kind = counter;
    if (call.run(kNextIdSql, {dari_int(&kind)}, {dari_int(id)})) return true;
    // 2200H is PostgreSQL's state for a sequence that has reached its limit.
    if (std::strcmp(call.sqlstate(), "2200H") == 0) call.refuse(kMsgIdsUsedUp, "The %s ids are used up", what);
    else call.fail(MissingRow::kReported);
    return false;
  }
  if (caller.administrator) return true;
  int32_t handed_out = 0;
  // The counter is the index into kHandedOutSql, so the array must follow the order of IdCounter.
  // With last_value 7 already called, 7 passes and 8 does not; with a fresh sequence at 1, not yet
  // called, 1 does not pass either.
  if (!call.run(kHandedOutSql[counter], {dari_int(id)}, {dari_int(&handed_out)})) {
    call.fail(MissingRow::kReported);
    return false;
  }
  if (handed_out == 1) return true;
  call.refuse(kMsgNoPermission, "The %s id %d was not handed out by the system", what, *id);
  return false;
}

bool check_state_may_be_named(ProcedureCall& call, const Caller& caller, int32_t state_id) {
  // check_rows_owned runs on the frame's SQLCA. The earlier content is put back after a pass, so
  // the check leaves no trace; after a refusal it stays. A state that does not exist passes, as no
  // foreign row is found.
  const dari_sqlca before = call.frame.sqlca;
  if (!check_rows_owned(call, caller, kForeignStateSql, {dari_int(&state_id)}, "state")) return false;
  call.frame.sqlca = before;
  return true;
}

void split_qualified_name(const Caller& caller, const char* qualified, char (&owner)[kOwnerBuffer],
                          char (&name)[kVersionNameBuffer]) {
  // For caller JOE, "WORK" becomes owner JOE and name WORK. A text that begins with its only "."
  // counts as qualified and keeps an empty owner.
  if (!split_qualified_text(qualified, owner, sizeof owner, name, sizeof name))
    std::snprintf(owner, sizeof owner, "%.32s", caller.id);
}

// ---- procedures of one statement

namespace {

constexpr int kMaxIn = 24;
// 2048 bytes of text and the terminator.
constexpr int kMaxString = 2049;

}  // namespace

// The order is fixed: read the IN values, test required names, test identifiers, test the caller's
// rights, take an id, then run the statement. The first refusal skips the rest, and the frame is
// still ended so that the CALL gets its answer.
int32_t run_single_statement(const SingleStatementProcedure& procedure, void* session, dari_sqlda* sqlda,
                             dari_sqlca* caller_sqlca) {
  ProcedureCall call(session, sqlda);
  const dari_signature& signature = *procedure.signature;
  // Counts the leading IN parameters only, so a signature must list them before its OUT
  // parameters.
  int in_count = 0;
  while (in_count < signature.count && signature.params[in_count].mode == DARI_IN) ++in_count;

  // The buffers outlive the call, and only string parameters are refilled. A position named in
  // checks or identifiers must therefore be a string, or it would show text of an earlier call.
  static char strings[kMaxIn][kMaxString];  // one call at a time in a server process
  int32_t integers[kMaxIn] = {};
  double doubles[kMaxIn] = {};
  int16_t indicators[kMaxIn] = {};
  for (int k = 0; k < in_count && k < kMaxIn; ++k) {
    const dari_param& param = signature.params[k];
    if (param.type == DARI_INTEGER) integers[k] = read_integer(sqlda, k, &indicators[k]);
    else if (param.type == DARI_FLOAT) doubles[k] = read_float(sqlda, k, &indicators[k]);
    else read_string(sqlda, k, strings[k], kMaxString, &indicators[k]);
  }

  bool refused = false;
  for (int c = 0; c < procedure.check_count && !refused; ++c) {
    // Sets the check's code and no message.
    if (fails_blank_check(strings[procedure.checks[c].position])) {
      call.frame.msg_code = procedure.checks[c].code;
      refused = true;
    }
  }
  // Names that the server library writes into SQL text are plain identifiers or nothing.
  for (int c = 0; c < 6 && procedure.identifiers[c] >= 0 && !refused; ++c) {
    const char* name = strings[procedure.identifiers[c]];
    // An empty name passes; one that is required needs an entry in checks too.
    if (*name && !GVS_is_plain_identifier(name)) {
      call.refuse(kMsgNotAnIdentifier, "%s: \"%s\" is not a regular identifier",
                  signature.params[procedure.identifiers[c]].name, name);
      refused = true;
    }
  }
  if (!refused && (procedure.owner_position >= 0 || procedure.owner_rule.foreign_sql || procedure.id_position >= 0)) {
    Caller caller;
    refused = !identify_caller(call, caller);
    if (!refused && procedure.owner_position >= 0 && !caller.may_change(strings[procedure.owner_position])) {
      call.refuse(kMsgNoPermission, "No permission to make a row of owner %s", strings[procedure.owner_position]);
      refused = true;
    }
    if (!refused && procedure.owner_rule.foreign_sql) {
      dari_hostvar keys[kMaxIn];
      int count = 0;
      for (; count < 11 && procedure.owner_rule.keys[count] >= 0; ++count)
      {
        int k = procedure.owner_rule.keys[count];
        keys[count] = dari_int(&integers[k], (procedure.nullable >> k) & 1 ? &indicators[k] : nullptr);
      }
      refused = !check_rows_owned(call, caller, procedure.owner_rule.foreign_sql,
                                  keys, count, procedure.owner_rule.what);
    }
    // Comes last so that a call refused by the checks above takes no id from the counter. The new
    // id lands in integers and is bound from there.
    if (!refused && procedure.id_position >= 0)
      refused = !take_id(call, caller, procedure.id_counter, &integers[procedure.id_position], procedure.id_what);
  }
  if (refused && signature.report == DARI_REPORT_SQLCA && call.sqlcode() == 0) {
    // A refusal before any failed statement: the CALL fails with DB2's code for it.
    if (call.frame.msg_code == kMsgNotAnIdentifier) call.refuse_through_sqlca(-113, "42602", call.frame.message);
    else call.refuse_through_sqlca(-551, "42501", call.frame.message);
  }
  if (!refused) {
    dari_hostvar inputs[kMaxIn];
    int bound = 0;
    // order maps placeholders to parameters and ends at the first negative entry: 2, 0, -1 binds
    // parameter 2 as $1 and parameter 0 as $2.
    for (; bound < kMaxIn && procedure.order[bound] >= 0; ++bound) {
      int k = procedure.order[bound];
      // Bit k of nullable belongs to parameter k: with 5 (binary 101), parameters 0 and 2 pass
      // their indicators. The others are bound without one, so a null arrives as the value that
      // was read, an empty string for text.
      int16_t* ind = (procedure.nullable >> k) & 1 ? &indicators[k] : nullptr;
      int16_t type = signature.params[k].type;
      if (type == DARI_INTEGER) inputs[bound] = dari_int(&integers[k], ind);
      else if (type == DARI_FLOAT) inputs[bound] = dari_double(&doubles[k], ind);
      else inputs[bound] = {DARI_HOST_STRING, strings[k], kMaxString, ind};
    }
    dari_execute(call.session, &call.frame.sqlca, procedure.sql, inputs, bound, nullptr, 0);
    // Without a commit the failure is reported in one of two ways: through msgCode by fail, or,
    // for a procedure that reports by SQLCA, by what dari_execute left in the frame.
    if (call.sqlcode() == 0 || (call.no_row() && procedure.missing_row == MissingRow::kAccepted)) {
      call.commit();
    } else if (signature.report == DARI_REPORT_MSGCODE) {
      call.fail(procedure.missing_row);
    }
  }
  if (signature.report == DARI_REPORT_SQLCA) return frame_end_sqlca(&call.frame, sqlda, in_count, caller_sqlca);
  // in_count serves twice, as the number of IN entries and as the position of msgCode: with three
  // IN parameters at 0 to 2, msgCode is at 3 and the message at 4.
  return call.end(in_count, in_count, caller_sqlca);
}
