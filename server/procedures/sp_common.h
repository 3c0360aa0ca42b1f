// What the procedure bodies of the module share beside the frame: one call's statements with
// their diagnostics and msgCode, the caller's identity, the owner checks of states and
// versions, and the table-driven body of the procedures that run one statement.
#ifndef SP_COMMON_H
#define SP_COMMON_H

#include "dari/dari_call.h"
#include "dari/dari_runtime.h"
#include "procedures/procedure_frame.h"

#include <cstdint>
#include <initializer_list>

// The administrative user as the procedures compare it (callers are upper case, as DB2's
// authorization ids), and the default version's name.
constexpr const char* kAdministratorId = "GVB";
constexpr const char* kDefaultVersionName = "DEFAULT";

// Further msgCodes of the procedures.
constexpr int32_t kMsgVersionNotFound = -20126;
constexpr int32_t kMsgVersionNameUnusable = -20171;
constexpr int32_t kMsgStateNotFound = -20172;
constexpr int32_t kMsgVersionMoved = -20174;
constexpr int32_t kMsgHasChildren = -20175;
constexpr int32_t kMsgVersionExists = -20177;
constexpr int32_t kMsgStateInUse = -20179;
constexpr int32_t kMsgLocatorExists = -20276;
constexpr int32_t kMsgSpatialReferenceMissing = 20020;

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
  void commit() { dari_commit(session, &frame.sqlca); }
  // Steps 6 and 7 of the frame.
  int32_t end(int in_count, int msg_code_position, dari_sqlca* caller_sqlca) {
    return frame_end(&frame, sqlda, in_count, msg_code_position, caller_sqlca);
  }

  dari_session* session;
  dari_sqlda* sqlda;
  ProcedureFrame frame;
  char state[6];
};

// The caller's authorization id, upper case (the session's user, not the procedures' owner).
// False when it cannot be read; the call's SQLCA then holds the failure.
bool read_caller(ProcedureCall& call, char (&caller)[kNameBuffer128]);

// The owner check of a state: true when the caller may change it (the caller is GVB or
// owns it, case-sensitive). Else msgCode and message are set: -20025 "No permission on state
// %d", -20172 "State %d not found", or the SQLCODE. Runs with an SQLCA of its own.
bool check_state_owner(ProcedureCall& call, int32_t state_id, char (&owner)[kOwnerBuffer]);

// The owner check of a version (name, owner): true when the caller may change it (GVB, or
// the owner ignoring case). The default version is refused whatever the case of its name.
bool check_version_owner(ProcedureCall& call, const char* name, const char* owner);

// Splits owner.name; without an owner the caller's id is the owner. False when the caller
// cannot be read.
bool split_qualified_name(ProcedureCall& call, const char* qualified, char (&owner)[kOwnerBuffer],
                          char (&name)[kVersionNameBuffer]);

// ---- procedures of one statement, as data

struct BlankCheck {
  int position;  // IN position
  int32_t code;
};

struct SingleStatementProcedure {
  const dari_signature* signature;
  const char* sql;
  int order[24];  // IN positions bound to $1, $2, ...; -1 ends the list
  uint32_t nullable;  // bit per IN position: the value's indicator goes into the statement
  BlankCheck checks[3];
  int check_count;
  MissingRow missing_row;
};

// Reads the IN values, runs the checks and the statement, maps its outcome and commits on
// success. A procedure that reports through its SQLCA writes no msgCode.
int32_t run_single_statement(const SingleStatementProcedure& procedure, void* session, dari_sqlda* sqlda,
                             dari_sqlca* caller_sqlca);

// A module entry point: the PostgreSQL function of the procedure's name hands its CALL to the
// body through the parameter area.
#define GVB_PROCEDURE_ENTRY(name, signature, body)                 \
  extern "C" {                                                     \
  PG_FUNCTION_INFO_V1(name);                                       \
  }                                                                \
  extern "C" PGDLLEXPORT Datum name(PG_FUNCTION_ARGS) { return dari_call(fcinfo, &(signature), (body)); }

#endif
