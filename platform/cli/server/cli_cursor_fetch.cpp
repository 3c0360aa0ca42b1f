// The CLI's server side: reads the next rows of one of the session's cursors straight onto the
// wire. A FETCH command first copies its rows into a store of its own and sends them from
// there; here the cursor's rows go to the client as the cursor's executor makes them. The rows
// are sent as the rows of the calling query, so that query must be exactly
//   SELECT * FROM gvbcli.fetch_rows(cursor, count) AS t(c1 type, ..., cN type)
// with one column per column of the cursor, each of the cursor column's type, run to its end
// (no row limit) and sent straight to the client: its own result then describes the cursor's
// columns, and its command tag counts the rows sent.
#include "cli/server/cli_cursor_server.h"
#include "cli/server/cli_owner_run.h"

#include <sys/socket.h>

extern "C" {
#include "access/printtup.h"
#include "executor/executor.h"
#include "miscadmin.h"
// For the session's client socket only (Port's first member): the server's GSS headers are not
// installed, and the members they add come after it.
#undef ENABLE_GSS
#include "libpq/libpq-be.h"
#include "nodes/execnodes.h"
#include "nodes/plannodes.h"
#include "nodes/primnodes.h"
#include "tcop/dest.h"
#include "tcop/pquery.h"
#include "utils/portal.h"

PGDLLEXPORT Datum gvbcli_fetch_rows(PG_FUNCTION_ARGS);
PG_FUNCTION_INFO_V1(gvbcli_fetch_rows);
PGDLLEXPORT void _PG_init(void);

}  // extern "C"

namespace {

// The executor runs in progress, innermost first, with the row limit each was given: a
// calling query run with a limit (an Execute message's row count) cannot be served, as the
// rows sent here would not count against it.
struct ExecutorRunFrame {
  QueryDesc* query;
  uint64 row_limit;
  ExecutorRunFrame* outer;
};
ExecutorRunFrame* running = nullptr;
ExecutorRun_hook_type next_executor_run = nullptr;

void track_executor_run(QueryDesc* query, ScanDirection direction, uint64 count, bool execute_once) {
  ExecutorRunFrame frame{query, count, running};
  running = &frame;
  PG_TRY();
  {
    if (next_executor_run) next_executor_run(query, direction, count, execute_once);
    else standard_ExecutorRun(query, direction, count, execute_once);
    gvbclisrv::publish_ids_epoch();
  }
  PG_FINALLY();
  {
    running = frame.outer;
  }
  PG_END_TRY();
}

// Whether the query runs without a row limit (as far as this module has seen it run).
bool runs_without_limit(const QueryDesc* query) {
  for (const ExecutorRunFrame* f = running; f; f = f->outer)
    if (f->query == query) return f->row_limit == 0;
  return false;
}

// Whether the query running this call sends its rows to the client and consists of this
// call alone (a function scan of this function as the whole plan).
bool called_as_whole_query(Portal outer, Oid function) {
  if (!PortalIsValid(outer) || outer->queryDesc == nullptr || outer->formats == nullptr) return false;
  QueryDesc* query = outer->queryDesc;
  CommandDest where = query->dest ? query->dest->mydest : DestNone;
  if (where != DestRemote && where != DestRemoteExecute) return false;
  Plan* top = query->plannedstmt ? query->plannedstmt->planTree : nullptr;
  if (top == nullptr || !IsA(top, FunctionScan) || top->lefttree || top->righttree || top->qual) return false;
  List* functions = reinterpret_cast<FunctionScan*>(top)->functions;
  if (list_length(functions) != 1) return false;
  Node* call = linitial_node(RangeTblFunction, functions)->funcexpr;
  return call && IsA(call, FuncExpr) && reinterpret_cast<FuncExpr*>(call)->funcid == function;
}

[[noreturn]] void refuse_call(const char* cursor) {
  ereport(ERROR, (errcode(ERRCODE_INVALID_CURSOR_DEFINITION),
                  errmsg("the rows of cursor \"%s\" go to the client only from the whole of a query "
                         "with one column per column of the cursor",
                         cursor)));
}

}  // namespace

namespace gvbclisrv {

void require_whole_query(FunctionCallInfo fcinfo) {
  auto* set = reinterpret_cast<ReturnSetInfo*>(fcinfo->resultinfo);
  if (set == nullptr || !IsA(set, ReturnSetInfo) || !(set->allowedModes & SFRM_ValuePerCall) ||
      set->expectedDesc == nullptr || !called_as_whole_query(ActivePortal, fcinfo->flinfo->fn_oid))
    refuse_call(PG_ARGISNULL(0) ? "" : text_to_cstring(PG_GETARG_TEXT_PP(0)));
  if (!runs_without_limit(ActivePortal->queryDesc))
    ereport(ERROR, (errcode(ERRCODE_INVALID_CURSOR_DEFINITION),
                    errmsg("the rows of cursor \"%s\" go to the client only from a query run without a row limit",
                           PG_ARGISNULL(0) ? "" : text_to_cstring(PG_GETARG_TEXT_PP(0)))));
}

namespace {

// The session's socket takes up to about 4 MB of rows not read yet (the kernel's default is
// about 200 KB): a client that reads a FETCH of 1 MB in bursts, doing its own work between them,
// then leaves the backend sending instead of waking each other up every few rows.
void widen_client_send_buffer() {
  static bool widened = false;
  if (widened || MyProcPort == nullptr || MyProcPort->sock == PGINVALID_SOCKET) return;
  widened = true;
  int bytes = 2 << 20;  // the kernel doubles it, within its limit
  (void)setsockopt(MyProcPort->sock, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);  // else as it was
}

}  // namespace

void send_rows(FunctionCallInfo fcinfo, Portal cursor, int32 count) {
  require_whole_query(fcinfo);
  if (count < 1)
    ereport(ERROR, (errcode(ERRCODE_INVALID_PARAMETER_VALUE), errmsg("the count of rows must be at least 1")));
  if (cursor->tupDesc == nullptr)
    ereport(ERROR, (errcode(ERRCODE_INVALID_CURSOR_STATE), errmsg("cursor \"%s\" does not return rows", cursor->name)));
  auto* set = reinterpret_cast<ReturnSetInfo*>(fcinfo->resultinfo);
  Portal outer = ActivePortal;
  const int columns = cursor->tupDesc->natts;
  if (set->expectedDesc->natts != columns || outer->tupDesc == nullptr || outer->tupDesc->natts != columns)
    refuse_call(cursor->name);
  // The client reads the rows by the calling query's description: each column must be the
  // cursor's own type.
  for (int i = 0; i < columns; ++i)
    if (TupleDescAttr(outer->tupDesc, i)->atttypid != TupleDescAttr(cursor->tupDesc, i)->atttypid)
      ereport(ERROR, (errcode(ERRCODE_INVALID_CURSOR_DEFINITION),
                      errmsg("column %d of the call is not of the type of column %d of cursor \"%s\"", i + 1, i + 1,
                             cursor->name)));
  // Only a plain query's executor sends its rows as it makes them; other portals (a FETCH, a
  // SHOW, a change with RETURNING) would first run to their end.
  if (cursor->strategy != PORTAL_ONE_SELECT)
    ereport(ERROR, (errcode(ERRCODE_INVALID_CURSOR_DEFINITION),
                    errmsg("cursor \"%s\" is not a plain query", cursor->name)));
  // The cursor's rows take the formats the client asked of the calling query, for this call
  // only; a portal a client bound has formats of its own, and is refused in others.
  const bool own_formats = cursor->formats != nullptr;
  if (own_formats) {
    for (int i = 0; i < columns; ++i)
      if (cursor->formats[i] != outer->formats[i])
        ereport(ERROR, (errcode(ERRCODE_INVALID_CURSOR_STATE),
                        errmsg("the rows of cursor \"%s\" are bound in other formats", cursor->name)));
  } else {
    PortalSetResultFormat(cursor, columns, outer->formats);
  }
  widen_client_send_buffer();
  volatile uint64 sent = 0;
  PG_TRY();
  {
    DestReceiver* wire = CreateDestReceiver(DestRemoteExecute);
    SetRemoteDestReceiverParams(wire, cursor);
    sent = PortalRunFetch(cursor, FETCH_FORWARD, count, wire);
    wire->rDestroy(wire);
  }
  PG_FINALLY();
  {
    if (!own_formats) {
      pfree(cursor->formats);
      cursor->formats = nullptr;
    }
  }
  PG_END_TRY();
  outer->queryDesc->estate->es_processed += sent;  // the calling query's tag counts them
  set->isDone = ExprEndResult;  // no rows of the call's own
}

}  // namespace gvbclisrv

extern "C" {

void _PG_init(void) {
  next_executor_run = ExecutorRun_hook;
  ExecutorRun_hook = track_executor_run;
  gvbclisrv::guard_read_only_transactions();
  gvbclisrv::guard_versioned_change_parses();
  gvbclisrv::guard_the_switch();
  gvbclisrv::bound_owner_code();
  gvbclisrv::follow_ids_sources();
  gvbclisrv::bound_others_draws();
}

// fetch_rows(cursor name, count): sends up to count next rows of the cursor in the calling
// query's formats and returns no rows of its own. Refused before anything is read: null
// arguments (22004), a count below 1 (22023), a cursor that does not exist (34000) or returns
// no rows (24000) or whose rows have other formats (24000), a call that is not the whole of a
// query whose rows go to the client run without a row limit, whose columns are not the
// cursor's in number and types, or a cursor that is not a plain query (42P11).
Datum gvbcli_fetch_rows(PG_FUNCTION_ARGS) {
  if (PG_ARGISNULL(0) || PG_ARGISNULL(1))
    ereport(ERROR, (errcode(ERRCODE_NULL_VALUE_NOT_ALLOWED), errmsg("cursor name and count must not be null")));
  char* name = text_to_cstring(PG_GETARG_TEXT_PP(0));
  Portal cursor = GetPortalByName(name);
  if (!PortalIsValid(cursor) || cursor == ActivePortal)
    ereport(ERROR, (errcode(ERRCODE_UNDEFINED_CURSOR), errmsg("cursor \"%s\" does not exist", name)));
  gvbclisrv::send_rows(fcinfo, cursor, PG_GETARG_INT32(1));
  PG_RETURN_NULL();
}

}  // extern "C"
