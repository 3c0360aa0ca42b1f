// The CLI's server side: opens a query's cursor from the session's prepared statement, so that
// each execution takes the statement's cached plan (generic once the server finds it as good
// as a fresh one) instead of planning a DECLARE anew, and sends its first rows in the same
// call. The cursor is held over COMMIT and reads forward only, as the CLI's declared cursors
// do; it runs with the caller's rights.
#include "cli/server/cli_cursor_server.h"

extern "C" {
#include "commands/prepare.h"
#include "nodes/params.h"
#include "nodes/plannodes.h"
#include "tcop/pquery.h"
#include "utils/datum.h"
#include "utils/plancache.h"
#include "utils/portal.h"
#include "utils/snapmgr.h"

PG_MODULE_MAGIC;

PGDLLEXPORT Datum gvbcli_open_rows(PG_FUNCTION_ARGS);
PG_FUNCTION_INFO_V1(gvbcli_open_rows);

}  // extern "C"

namespace gvbclisrv {

Portal open_from_prepared(FunctionCallInfo fcinfo, int first_parameter) {
  const int kFixed = first_parameter;
  for (int i = 0; i < kFixed; ++i)
    if (PG_ARGISNULL(i))
      ereport(ERROR, (errcode(ERRCODE_NULL_VALUE_NOT_ALLOWED),
                      errmsg("cursor and statement names, the replace flag and the count must not be null")));
  char* cursor = text_to_cstring(PG_GETARG_TEXT_PP(0));
  char* statement = text_to_cstring(PG_GETARG_TEXT_PP(1));
  PreparedStatement* entry = FetchPreparedStatement(statement, true);
  CachedPlanSource* source = entry->plansource;
  const int count = PG_NARGS() - kFixed;
  if (count != source->num_params)
    ereport(ERROR, (errcode(ERRCODE_PROTOCOL_VIOLATION),
                    errmsg("prepared statement \"%s\" takes %d parameters, %d given", statement, source->num_params,
                           count)));
  for (int i = 0; i < count; ++i)
    if (get_fn_expr_argtype(fcinfo->flinfo, i + kFixed) != source->param_types[i])
      ereport(ERROR, (errcode(ERRCODE_DATATYPE_MISMATCH),
                      errmsg("parameter %d of prepared statement \"%s\" given in another type", i + 1, statement)));

  if (PG_GETARG_BOOL(2)) {
    if (Portal last = GetPortalByName(cursor); PortalIsValid(last)) PortalDrop(last, false);
  }
  Portal portal = CreatePortal(cursor, false, false);  // an open cursor of that name: 42P03
  // What the portal keeps lives as long as it does.
  MemoryContext caller = MemoryContextSwitchTo(portal->portalContext);
  ParamListInfo params = nullptr;
  if (count > 0) {
    params = makeParamList(count);
    for (int i = 0; i < count; ++i) {
      ParamExternData* p = &params->params[i];
      p->ptype = source->param_types[i];
      p->pflags = PARAM_FLAG_CONST;
      p->isnull = PG_ARGISNULL(i + kFixed);
      p->value = 0;
      if (!p->isnull) {
        int16 length = 0;
        bool by_value = false;
        get_typlenbyval(p->ptype, &length, &by_value);
        p->value = datumCopy(PG_GETARG_DATUM(i + kFixed), by_value, length);
      }
    }
  }
  char* query = pstrdup(source->query_string);
  MemoryContextSwitchTo(caller);

  CachedPlan* plan = GetCachedPlan(source, params, nullptr, nullptr);
  PortalDefineQuery(portal, nullptr, query, source->commandTag, plan->stmt_list, plan);
  // Checked before anything runs: a statement that changes data is never started here, and a
  // held cursor cannot keep row locks past its transaction.
  if (ChoosePortalStrategy(plan->stmt_list) != PORTAL_ONE_SELECT)
    ereport(ERROR, (errcode(ERRCODE_INVALID_CURSOR_DEFINITION),
                    errmsg("cursor \"%s\" can only read a plain query", cursor)));
  if (linitial_node(PlannedStmt, plan->stmt_list)->rowMarks != NIL)
    ereport(ERROR, (errcode(ERRCODE_FEATURE_NOT_SUPPORTED),
                    errmsg("cursor \"%s\" is held over commits and cannot lock its rows", cursor)));
  portal->cursorOptions = CURSOR_OPT_HOLD | CURSOR_OPT_NO_SCROLL;
  PortalStart(portal, params, 0, GetActiveSnapshot());
  return portal;
}

}  // namespace gvbclisrv

extern "C" {

// open_rows(cursor name, prepared statement name, replace, count, the statement's
// parameters...): opens the cursor (with replace, an open cursor of that name, the statement's
// last result, is closed first) and sends its first `count` rows as fetch_rows does, in one
// call; the parameters come in the statement's own types, in its order.
Datum gvbcli_open_rows(PG_FUNCTION_ARGS) {
  // The call's own form is checked before the cursor opens.
  if (PG_NARGS() < 4 || PG_ARGISNULL(3))
    ereport(ERROR, (errcode(ERRCODE_NULL_VALUE_NOT_ALLOWED), errmsg("the count must not be null")));
  const int32 count = PG_GETARG_INT32(3);
  if (count < 1)
    ereport(ERROR, (errcode(ERRCODE_INVALID_PARAMETER_VALUE), errmsg("the count of rows must be at least 1")));
  gvbclisrv::require_whole_query(fcinfo);
  Portal cursor = gvbclisrv::open_from_prepared(fcinfo, 4);
  gvbclisrv::send_rows(fcinfo, cursor, count);
  PG_RETURN_NULL();
}

}  // extern "C"
