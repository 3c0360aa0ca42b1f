// The catalogue stored procedures, a PostgreSQL module. Each entry point is called by a
// CALL of the procedure of the same name in schema gvb; dari_call hands its arguments to
// the procedure body in a parameter area and returns the OUT values as the CALL's row.
#include "cli/server/cli_switch.h"
#include "dari/dari_call.h"
#include "dari/dari_runtime.h"
#include "procedures/procedure_frame.h"

#include "system/gvb_status.h"

#include <cstdio>
#include <cstring>

extern "C" {
PG_MODULE_MAGIC;
PGDLLEXPORT void _PG_init(void);
PG_FUNCTION_INFO_V1(gvb_release_proc);
PG_FUNCTION_INFO_V1(gvb_trunc_dbtune);
PG_FUNCTION_INFO_V1(gvb_insert_dbtune);
}

namespace {

// Host buffer sizes: the column's characters and the terminator.
constexpr int32_t kNameBuffer = 33;
constexpr int32_t kLongTextBuffer = 2049;

// The static statements (the DBTUNE table of the administrative schema).
constexpr const char* kTruncDbtuneSql = "DELETE FROM gvb.dbtune";
constexpr const char* kInsertDbtuneSql =
    "INSERT INTO gvb.dbtune (keyword, parameter_name, config_string) VALUES ($1, $2, $3)";

// DBTUNE changes are the administrator's (the system's user GVB, role gvb). The procedures
// run with their owner's rights, so they ask who calls (the session's user, or inside the
// administrator's maintenance switched to a table's owner that owner) and refuse anyone else
// with -20025.
constexpr const char* kAdministratorRole = "gvb";

bool refused_unless_administrator(ProcedureFrame* frame, dari_session*, const char* procedure) {
  const char* caller = GetUserNameFromId(gvbclisrv::published_calling_role(), true);
  if (caller && std::strcmp(caller, kAdministratorRole) == 0) return false;
  frame->msg_code = kMsgNoPermission;
  std::snprintf(frame->message, sizeof frame->message, "%s: only the administrator may change DBTUNE", procedure);
  return true;
}

// After a procedure's last statement: COMMIT when it succeeded (or found no row where that
// is accepted); else msgCode and the message from its diagnostics, the native code in the
// procedure's SQLCA.
void commit_or_capture(ProcedureFrame* frame, dari_session* session, MissingRow missing_row) {
  int32_t sqlcode = frame->sqlca.sqlcode;
  if (sqlcode == 0 || (sqlcode == DARI_SQLCODE_NOT_FOUND && missing_row == MissingRow::kAccepted)) {
    dari_commit(session, &frame->sqlca);
    return;
  }
  char sqlstate[6] = "00000";
  dari_get_diag(session, sqlstate, &frame->sqlca.sqlcode, frame->message, sizeof frame->message);
  frame->msg_code = standard_msg_code(sqlstate, frame->sqlca.sqlcode, missing_row);
}

// ---- gvb_release_proc (OUT release INTEGER): the release of this library.

constexpr dari_param kReleaseParams[] = {{"release", DARI_OUT, DARI_INTEGER, 4}};
constexpr dari_signature kReleaseProc = procedure_signature("gvb_release_proc", kReleaseParams, DARI_REPORT_SQLCA);

int32_t release_proc(void*, void*, dari_sqlda* sqlda, dari_sqlca* caller_sqlca) {
  write_integer(sqlda, 0, kProcedureRelease);
  dari_sqlca_clear(caller_sqlca);
  return 1;
}

// ---- gvb_trunc_dbtune (OUT msgCode, OUT reserved): empties the DBTUNE table.

constexpr dari_param kTruncDbtuneParams[] = {MSG_CODE_AND_MESSAGE};
constexpr dari_signature kTruncDbtune = procedure_signature("gvb_trunc_dbtune", kTruncDbtuneParams);

int32_t trunc_dbtune(void* session_pointer, void*, dari_sqlda* sqlda, dari_sqlca* caller_sqlca) {
  auto* session = static_cast<dari_session*>(session_pointer);
  ProcedureFrame frame;
  frame_begin(&frame);
  if (!refused_unless_administrator(&frame, session, "gvb_trunc_dbtune")) {
    dari_execute(session, &frame.sqlca, kTruncDbtuneSql, nullptr, 0, nullptr, 0);
    commit_or_capture(&frame, session, MissingRow::kAccepted);  // an empty table is no failure
    // A missing table is the system's "table not found", which the DBTUNE import tests for
    // (it then creates the table).
    if (std::strncmp(frame.sqlca.sqlstate, "42S02", 5) == 0) frame.msg_code = kMsgTableMissing;
  }
  return frame_end(&frame, sqlda, 0, 0, caller_sqlca);
}

// ---- gvb_insert_dbtune (IN config_keyword VARCHAR(32), IN parameter_name VARCHAR(32),
//      IN config_string VARCHAR(2048), OUT msgCode, OUT reserved): one DBTUNE row.

constexpr dari_param kInsertDbtuneParams[] = {
    {"config_keyword", DARI_IN, DARI_VARCHAR, 32},
    {"parameter_name", DARI_IN, DARI_VARCHAR, 32},
    {"config_string", DARI_IN, DARI_VARCHAR, 2048},
    MSG_CODE_AND_MESSAGE,
};
constexpr dari_signature kInsertDbtune = procedure_signature("gvb_insert_dbtune", kInsertDbtuneParams);

int32_t insert_dbtune(void* session_pointer, void*, dari_sqlda* sqlda, dari_sqlca* caller_sqlca) {
  auto* session = static_cast<dari_session*>(session_pointer);
  ProcedureFrame frame;
  frame_begin(&frame);
  char keyword[kNameBuffer];
  char parameter_name[kNameBuffer];
  char config_string[kLongTextBuffer];
  int16_t config_string_ind = 0;
  read_string(sqlda, 0, keyword, sizeof keyword);
  read_string(sqlda, 1, parameter_name, sizeof parameter_name);
  read_string(sqlda, 2, config_string, sizeof config_string, &config_string_ind);

  if (refused_unless_administrator(&frame, session, "gvb_insert_dbtune")) {
    // msgCode and message set
  } else if (fails_blank_check(keyword) || fails_blank_check(parameter_name)) {
    frame.msg_code = GVB_INVALID_PARAM_VALUE;
  } else {
    const dari_hostvar inputs[] = {dari_string(keyword), dari_string(parameter_name),
                                   dari_string(config_string, &config_string_ind)};
    dari_execute(session, &frame.sqlca, kInsertDbtuneSql, inputs, 3, nullptr, 0);
    commit_or_capture(&frame, session, MissingRow::kReported);
  }
  return frame_end(&frame, sqlda, 3, 3, caller_sqlca);
}

}  // namespace

void _PG_init(void) { dari_define_settings(); }

extern "C" PGDLLEXPORT Datum gvb_release_proc(PG_FUNCTION_ARGS) { return dari_call(fcinfo, &kReleaseProc, release_proc); }

extern "C" PGDLLEXPORT Datum gvb_trunc_dbtune(PG_FUNCTION_ARGS) {
  gvbclisrv::check_routine_call("gvb.gvb_trunc_dbtune");
  return dari_call(fcinfo, &kTruncDbtune, trunc_dbtune);
}

extern "C" PGDLLEXPORT Datum gvb_insert_dbtune(PG_FUNCTION_ARGS) {
  gvbclisrv::check_routine_call("gvb.gvb_insert_dbtune");
  return dari_call(fcinfo, &kInsertDbtune, insert_dbtune);
}
