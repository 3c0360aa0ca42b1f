// A read-only transaction commits no write. The large-object functions of this database write
// in one all the same (lo_from_bytea, lo_put, lo_unlink, ...), also while a held cursor's rows
// are made at COMMIT; each such write takes a transaction id, which nothing a read-only
// transaction may do takes. The commit of such a transaction fails instead (25006), so the
// write goes with it.
//
// A read-only connection's log-file work runs in a writable transaction of its own (the
// server's log-file window), which gvbcli.log_window() marks: from there to the transaction's
// end, a statement that reads or changes a user's table carrying anything the system does not
// make on a log-file table (a trigger, a rule, row security or a policy, a constraint beyond its
// keys or a foreign key that names it, an index expression or predicate, a column of a type of
// a user's or not a base type, a default that calls anything, a parent or a child) is refused
// (25006) before it starts. So the window runs no user's code: nothing of it writes elsewhere or
// sends a notification (pg_notify, which no lock or statistic shows).
#include "cli/server/cli_cursor_server.h"
#include "cli/server/cli_owner_run.h"


extern "C" {
#include "access/htup_details.h"
#include "access/transam.h"
#include "access/xact.h"
#include "catalog/pg_class.h"
#include "executor/executor.h"
#include "miscadmin.h"
#include "nodes/pg_list.h"
#include "utils/acl.h"
#include "utils/builtins.h"
#include "utils/lsyscache.h"
#include "utils/syscache.h"

PGDLLEXPORT Datum gvbcli_log_window(PG_FUNCTION_ARGS);
PG_FUNCTION_INFO_V1(gvbcli_log_window);
}

namespace gvbclisrv {

namespace {

void refuse_written_read_only(XactEvent event, void*) {
  if ((event == XACT_EVENT_PRE_COMMIT || event == XACT_EVENT_PRE_PREPARE) && XactReadOnly &&
      TransactionIdIsValid(GetTopTransactionIdIfAny()))
    ereport(ERROR, (errcode(ERRCODE_READ_ONLY_SQL_TRANSACTION),
                    errmsg("cannot commit a write in a read-only transaction")));
}

// Whether the current transaction is a log-file window.
bool window_open = false;

void end_window(XactEvent event, void*) {
  if (event == XACT_EVENT_COMMIT || event == XACT_EVENT_ABORT || event == XACT_EVENT_PREPARE ||
      event == XACT_EVENT_PARALLEL_COMMIT || event == XACT_EVENT_PARALLEL_ABORT) {
    window_open = false;
  }
}

// What the table carries beyond what the system makes on a log-file table: the first such
// thing named, or none; for a table the statement only reads ($3 false), its row security alone
// (what else it carries runs on a change), and of its triggers and rules those of the change's
// kind ($4 the trigger type bits, $5 the rule events).
constexpr const char* kUsersCode =
    "SELECT what FROM (SELECT 1 AS o, 'trigger ' || t.tgname AS what FROM pg_catalog.pg_trigger t WHERE t.tgrelid = $1 "
    "AND (t.tgtype & $4) <> 0 "
    "UNION ALL SELECT 2, 'rule ' || r.rulename FROM pg_catalog.pg_rewrite r WHERE r.ev_class = $1 AND "
    "pg_catalog.strpos($5, CAST(r.ev_type AS pg_catalog.text)) > 0 "
    "UNION ALL SELECT 3, 'row security' FROM pg_catalog.pg_class c WHERE c.oid = $1 AND c.relrowsecurity "
    "UNION ALL SELECT 4, 'policy ' || p.polname FROM pg_catalog.pg_policy p WHERE p.polrelid = $1 "
    "UNION ALL SELECT 5, 'constraint ' || k.conname FROM pg_catalog.pg_constraint k WHERE (k.conrelid = $1 AND "
    "k.contype NOT IN ('p', 'u')) OR k.confrelid = $1 "
    "UNION ALL SELECT 6, 'index ' || CAST(CAST(i.indexrelid AS pg_catalog.regclass) AS pg_catalog.text) FROM "
    "pg_catalog.pg_index i WHERE i.indrelid = $1 AND (i.indexprs IS NOT NULL OR i.indpred IS NOT NULL) "
    "UNION ALL SELECT 7, 'column ' || a.attname FROM pg_catalog.pg_attribute a JOIN pg_catalog.pg_type y ON y.oid = "
    "a.atttypid WHERE a.attrelid = $1 AND a.attnum > 0 AND NOT a.attisdropped AND (y.typtype <> 'b' OR y.oid >= $2) "
    "UNION ALL SELECT 8, 'default of column ' || a.attname FROM pg_catalog.pg_attrdef d JOIN pg_catalog.pg_attribute a "
    "ON a.attrelid = d.adrelid AND a.attnum = d.adnum WHERE d.adrelid = $1 AND pg_catalog.pg_get_expr(d.adbin, "
    "d.adrelid) !~ '^[-0-9.'' :a-z]*$' "
    "UNION ALL SELECT 9, 'inheritance' FROM pg_catalog.pg_inherits h WHERE h.inhparent = $1 OR h.inhrelid = $1) x "
    "WHERE $3 OR o IN (3, 4) ORDER BY o LIMIT 1";

// Refuses the statement when a user's table it reads or changes carries a user's code.
void require_plain(Oid relation, bool changed, CmdType command) {
  HeapTuple row = SearchSysCache1(RELOID, ObjectIdGetDatum(relation));
  if (!HeapTupleIsValid(row)) return;
  const Form_pg_class form = reinterpret_cast<Form_pg_class>(GETSTRUCT(row));
  const Oid relation_owner = form->relowner;
  const bool temporary = form->relpersistence == RELPERSISTENCE_TEMP;
  ReleaseSysCache(row);
  if (temporary || system_role(relation_owner)) return;
  if (SPI_connect() != SPI_OK_CONNECT)
    ereport(ERROR, (errcode(ERRCODE_INTERNAL_ERROR), errmsg("the log-file window could not connect to SPI")));
  // The kinds of change the statement makes (an insert that updates on conflict makes both).
  const int32 insert = 1 << 2, remove = 1 << 3, update = 1 << 4;
  const int32 triggers = command == CMD_INSERT ? insert | update : command == CMD_DELETE ? remove : update;
  const char* events = command == CMD_INSERT ? "32" : command == CMD_DELETE ? "4" : "2";
  Oid types[5] = {OIDOID, OIDOID, BOOLOID, INT4OID, TEXTOID};
  Datum values[5] = {ObjectIdGetDatum(relation), ObjectIdGetDatum(FirstNormalObjectId), BoolGetDatum(changed),
                     Int32GetDatum(triggers), CStringGetTextDatum(events)};
  const int rc = SPI_execute_with_args(kUsersCode, 5, types, values, nullptr, true, 1);
  if (rc < 0) ereport(ERROR, (errcode(ERRCODE_INTERNAL_ERROR), errmsg("%s", SPI_result_code_string(rc))));
  if (SPI_processed > 0) {
    const char* what = SPI_getvalue(SPI_tuptable->vals[0], SPI_tuptable->tupdesc, 1);
    const char* schema = get_namespace_name(get_rel_namespace(relation));
    const char* name = get_rel_name(relation);
    ereport(ERROR, (errcode(ERRCODE_READ_ONLY_SQL_TRANSACTION),
                    errmsg("the log files of a read-only connection run no user's code: table %s carries %s",
                           quote_qualified_identifier(schema ? schema : "?", name ? name : "?"), what)));
  }
  SPI_finish();
}

ExecutorStart_hook_type next_executor_start = nullptr;

// A statement that runs (not one only explained) in the window: every user's table it changes
// or reads is plain.
void check_window_statement(QueryDesc* query, int eflags) {
  if (window_open && query->plannedstmt && !(eflags & EXEC_FLAG_EXPLAIN_ONLY)) {
    const PlannedStmt* statement = query->plannedstmt;
    int index = 0;
    ListCell* cell = nullptr;
    foreach (cell, statement->rtable) {
      const RangeTblEntry* entry = static_cast<const RangeTblEntry*>(lfirst(cell));
      ++index;
      if (entry->rtekind == RTE_RELATION)
        require_plain(entry->relid, list_member_int(statement->resultRelations, index), statement->commandType);
    }
  }
  if (next_executor_start)
    next_executor_start(query, eflags);
  else
    standard_ExecutorStart(query, eflags);
}

}  // namespace

void guard_read_only_transactions() {
  RegisterXactCallback(refuse_written_read_only, nullptr);
  RegisterXactCallback(end_window, nullptr);
  next_executor_start = ExecutorStart_hook;
  ExecutorStart_hook = check_window_statement;
}

}  // namespace gvbclisrv

// gvbcli.log_window(): the current transaction is a read-only connection's log-file window until
// it ends; true. It only restricts: every user may call it.
extern "C" Datum gvbcli_log_window(PG_FUNCTION_ARGS) {
  (void)fcinfo;
  gvbclisrv::window_open = true;
  PG_RETURN_BOOL(true);
}
