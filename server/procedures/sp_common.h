// What the procedure bodies of the module share beside the frame: one call's statements with
// their diagnostics and msgCode, the caller's identity, the owner checks of states and
// versions, and the table-driven body of the procedures that run one statement.
#ifndef SP_COMMON_H
#define SP_COMMON_H

#include "cli/server/cli_switch.h"
#include "dari/dari_call.h"
#include "dari/dari_runtime.h"
#include "procedures/procedure_frame.h"

#include <cstdint>
#include <cstring>
#include <initializer_list>

// The administrator: its role exactly (never a role whose name differs only in case) and the
// identity its rows carry; the default version's name.
constexpr const char* kAdministratorRole = "gvb";
constexpr const char* kAdministratorId = "GVB";
constexpr const char* kDefaultVersionName = "DEFAULT";

// Further msgCodes of the procedures.
constexpr int32_t kMsgVersionNotFound = -20126;
constexpr int32_t kMsgVersionNameUnusable = -20171;
constexpr int32_t kMsgStateNotFound = -20172;
constexpr int32_t kMsgVersionMoved = -20174;
constexpr int32_t kMsgHasChildren = -20175;
constexpr int32_t kMsgParentStateOpen = -20176;
constexpr int32_t kMsgVersionExists = -20177;
constexpr int32_t kMsgStateInUse = -20179;
constexpr int32_t kMsgLocatorExists = -20276;
constexpr int32_t kMsgSpatialReferenceMissing = 20020;
constexpr int32_t kMsgNotAnIdentifier = -322;
constexpr int32_t kMsgIdsUsedUp = -20001;  // the caller's status -1, as a used-up counter's

// The counters a new row takes its id from (gvb.gvb_next_id's kinds).
enum IdCounter { kStateIds, kVersionIds, kLocatorIds, kMetadataIds };

// Buffer sizes of the host variables: the column's characters and the terminator.
constexpr int32_t kOwnerBuffer = 33;
constexpr int32_t kShortNameBuffer = 66;
constexpr int32_t kNameBuffer128 = 129;
constexpr int32_t kVersionNameBuffer = 255;

// One call of a procedure: its frame, the runtime session and the parameter area.
struct ProcedureCall {
  ProcedureCall(void* session_pointer, dari_sqlda* area);

  // Runs one statement into the frame's SQLCA; true when its SQLCODE is 0.
  bool run(const char* sql, std::initializer_list<dari_hostvar> inputs = {},
           std::initializer_list<dari_hostvar> outputs = {});
  int32_t sqlcode() const { return frame.sqlca.sqlcode; }
  // The last statement's SQLSTATE (DB2's), "00000" after a success.
  const char* sqlstate();
  bool no_row() const { return frame.sqlca.sqlcode == DARI_SQLCODE_NOT_FOUND; }
  bool no_permission();
  // msgCode from the failed statement's diagnostics by the standard mapping; the message is
  // DB2's text.
  void fail(MissingRow missing_row);
  // msgCode with a fixed message (printf format).
  void refuse(int32_t code, const char* format, ...) __attribute__((format(printf, 3, 4)));
  // The refusal of a procedure that reports only through its SQLCA: the CALL fails with
  // this SQLCODE and SQLSTATE.
  void refuse_through_sqlca(int32_t sqlcode, const char* sqlstate, const char* message);
  void commit() { dari_commit(session, &frame.sqlca); }
  // A statement for the caller's commit (dari_at_commit), its key the order among the
  // transaction's, its last `bounds` inputs bounds that works of one key widen; true when it is asked.
  bool at_commit(int64_t key, const char* sql, std::initializer_list<dari_hostvar> inputs, int bounds,
                 const char* failure, const char* refusal = nullptr) {
    dari_at_commit(session, &frame.sqlca, key, sql, inputs.begin(), static_cast<int>(inputs.size()), bounds, failure,
                   refusal);
    return frame.sqlca.sqlcode == 0;
  }
  // Steps 6 and 7 of the frame.
  int32_t end(int in_count, int msg_code_position, dari_sqlca* caller_sqlca) {
    return frame_end(&frame, sqlda, in_count, msg_code_position, caller_sqlca);
  }

  dari_session* session;
  dari_sqlda* sqlda;
  ProcedureFrame frame;
  char state[6];
};

// The order in which a commit's work takes catalogue rows (ProcedureCall::at_commit), the same
// in every transaction, so that commits never wait on each other in a circle: layers by id,
// then states by id.
constexpr int64_t commit_order_of_layer(int32_t layer_id) { return layer_id; }
constexpr int64_t commit_order_of_state(int32_t state_id) { return (int64_t{1} << 32) + state_id; }

// Who calls: the session's user exactly as it is (not the procedures' owner), or inside the
// administrator's maintenance switched to a table's owner that owner (the administrator's
// session lends nobody its name); and the identity that the catalogue's owner columns hold for
// it, the role's name upper-cased.
struct Caller {
  char role[kNameBuffer128];
  char id[kNameBuffer128];
  bool administrator;  // the administrator's role itself
  bool owns(const char* owner) const { return std::strcmp(owner, id) == 0; }
  bool may_change(const char* owner) const { return administrator || owns(owner); }
};

// Reads who calls, with an SQLCA of its own. Upper-casing is not one to one: a role whose
// upper-cased name another role shares is served only when its name is that identity's
// folded (lower-case) form, the other gets -20025, so no role ever acts as another. False with
// msgCode and message set when the caller is refused or cannot be read.
bool identify_caller(ProcedureCall& call, Caller& caller);

// The rows a procedure is about to change that belong to somebody else: foreign_sql reads
// the first such key (NULL when there is none) from the inputs and, as the two markers after
// them, the caller's identity and role. True when the caller may go on: the administrator (nothing is read), or
// no such row. Else -20025 "No permission on <what> <key>", or the statement's failure.
bool check_rows_owned(ProcedureCall& call, const Caller& caller, const char* foreign_sql, const dari_hostvar* inputs,
                      int input_count, const char* what);
inline bool check_rows_owned(ProcedureCall& call, const Caller& caller, const char* foreign_sql,
                             std::initializer_list<dari_hostvar> inputs, const char* what) {
  return check_rows_owned(call, caller, foreign_sql, inputs.begin(), static_cast<int>(inputs.size()), what);
}

// The owner check of a state: true when the caller may change it (the administrator or the
// state's owner). Else msgCode and message are set: -20025 "No permission on state %d",
// -20172 "State %d not found", or the SQLCODE. Runs with an SQLCA of its own.
bool check_state_owner(ProcedureCall& call, const Caller& caller, int32_t state_id, char (&owner)[kOwnerBuffer]);

// The owner check of a version (name, owner): true when the caller may change it (the
// administrator or the owner). A missing version is -20126; the default version is refused
// whatever the case of its name.
bool check_version_owner(ProcedureCall& call, const Caller& caller, const char* name, const char* owner);

// A state that a version of the caller is about to name: true when the caller owns it, is
// the administrator, or a version the caller may read (its own, public or protected) names it
// already; so no version pins a state of another user that was not shared. Else -20025 "No
// permission on state %d".
bool check_state_may_be_named(ProcedureCall& call, const Caller& caller, int32_t state_id);

// The id of a new row: 0 takes the counter's next one, drawn by this call that makes the row
// (no caller draws ids without making the object); an id of the caller's choosing is the
// administrator's, or one the counter has handed out already (the row's key refuses one that is
// taken), so nobody takes the ids that come next. False with msgCode and message set: -20025
// "The <what> id %d was not handed out by the system", -20001 used up, or the failure.
bool take_id(ProcedureCall& call, const Caller& caller, IdCounter counter, int32_t* id, const char* what);

// Splits owner.name; without an owner the caller's identity is the owner.
void split_qualified_name(const Caller& caller, const char* qualified, char (&owner)[kOwnerBuffer],
                          char (&name)[kVersionNameBuffer]);

// ---- procedures of one statement, as data

struct BlankCheck {
  int position;  // IN position
  int32_t code;
};

// The rows that a procedure of one statement changes belong to their owner: the
// administrator changes any; another caller only rows of its own, or those that
// foreign_sql lets through (check_rows_owned, keyed by the IN positions in keys).
struct OwnerRule {
  const char* foreign_sql;  // nullptr: the procedure checks no owner
  int keys[11];             // IN positions bound to $1, $2, ...; -1 ends the list
  const char* what;
};

struct SingleStatementProcedure {
  const dari_signature* signature;
  const char* sql;
  int order[24];  // IN positions bound to $1, $2, ...; -1 ends the list
  uint32_t nullable;  // bit per IN position: the value's indicator goes into the statement
  BlankCheck checks[3];
  int check_count;
  MissingRow missing_row;
  OwnerRule owner_rule = {nullptr, {-1}, nullptr};
  int owner_position = -1;  // IN position of the owner a new row gets: the caller's own
  int identifiers[6] = {-1};  // IN positions of names that stand in SQL (-322 unless plain); -1 ends
  int id_position = -1;       // IN position of the new row's id, taken as take_id takes it
  IdCounter id_counter = kStateIds;
  const char* id_what = nullptr;
};

// Reads the IN values, runs the checks and the statement, maps its outcome and commits on
// success. A procedure that reports through its SQLCA writes no msgCode.
int32_t run_single_statement(const SingleStatementProcedure& procedure, void* session, dari_sqlda* sqlda,
                             dari_sqlca* caller_sqlca);

// A module entry point: the PostgreSQL function of the procedure's name hands its CALL to the
// body through the parameter area. Inside the administrator's maintenance switched to a table's
// owner, only the switch's own statements are answered (cli_switch.h).
#define GVB_PROCEDURE_ENTRY(name, signature, body)                 \
  extern "C" {                                                     \
  PG_FUNCTION_INFO_V1(name);                                       \
  }                                                                \
  extern "C" PGDLLEXPORT Datum name(PG_FUNCTION_ARGS) {            \
    gvbclisrv::check_routine_call("gvb." #name);                   \
    return dari_call(fcinfo, &(signature), (body));                \
  }

#endif
