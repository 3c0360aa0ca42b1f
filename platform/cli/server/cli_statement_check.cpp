// The check of a statement the CLI kept prepared, before a handle takes it over: its cached plan
// made valid again (the server re-analyses its text after a change of its tables or of the
// search path, and refuses it when its tables are gone or give other columns), the caller's
// rights on what it reads and writes, as the executor's start checks them, and the catalogue
// facts of each result column as the statement stands now, read from the catalogue caches.
// Nothing runs.
#include "dari/dari_pg.h"

extern "C" {
#include "access/htup_details.h"
#include "catalog/pg_attribute.h"
#include "catalog/pg_class.h"
#include "commands/prepare.h"
#include "executor/executor.h"
#include "funcapi.h"
#include "nodes/plannodes.h"
#include "utils/builtins.h"
#include "utils/lsyscache.h"
#include "utils/plancache.h"
#include "utils/syscache.h"
#include "utils/tuplestore.h"

PGDLLEXPORT Datum gvbcli_check_kept_statement(PG_FUNCTION_ARGS);
PG_FUNCTION_INFO_V1(gvbcli_check_kept_statement);
}  // extern "C"

namespace {

constexpr int kFacts = 6;

// One row for a result column: (its place, table, column number, not null, table name, schema
// name), as the row description of a fresh prepare and the CLI's catalogue read of its table
// give them; a column that is no table's has no table (and no facts).
void put_column_facts(ReturnSetInfo* rsinfo, int place, Oid table, AttrNumber column) {
  Datum values[kFacts] = {Int32GetDatum(place), ObjectIdGetDatum(table), Int32GetDatum(column), 0, 0, 0};
  bool nulls[kFacts] = {false, false, false, true, true, true};
  if (OidIsValid(table) && column > 0) {
    HeapTuple class_tuple = SearchSysCache1(RELOID, ObjectIdGetDatum(table));
    if (HeapTupleIsValid(class_tuple)) {
      auto* relation = reinterpret_cast<Form_pg_class>(GETSTRUCT(class_tuple));
      values[4] = CStringGetTextDatum(NameStr(relation->relname));
      char* schema = get_namespace_name(relation->relnamespace);
      values[5] = CStringGetTextDatum(schema ? schema : "");
      nulls[4] = nulls[5] = false;
      ReleaseSysCache(class_tuple);
    }
    HeapTuple attribute_tuple = SearchSysCache2(ATTNUM, ObjectIdGetDatum(table), Int16GetDatum(column));
    if (HeapTupleIsValid(attribute_tuple)) {
      values[3] = BoolGetDatum(reinterpret_cast<Form_pg_attribute>(GETSTRUCT(attribute_tuple))->attnotnull);
      nulls[3] = false;
      ReleaseSysCache(attribute_tuple);
    }
  } else {
    values[1] = ObjectIdGetDatum(InvalidOid);
    values[2] = Int32GetDatum(0);
  }
  tuplestore_putvalues(rsinfo->setResult, rsinfo->setDesc, values, nulls);
}

}  // namespace

extern "C" {

// check_statement(prepared statement name): refuses (as the server does) a statement whose
// tables are gone, give other columns than it was described with, or are out of the caller's
// rights; then returns its result columns' facts, read for the tables it reads now.
Datum gvbcli_check_kept_statement(PG_FUNCTION_ARGS) {
  if (PG_ARGISNULL(0))
    ereport(ERROR, (errcode(ERRCODE_NULL_VALUE_NOT_ALLOWED), errmsg("the statement name must not be null")));
  char* name = text_to_cstring(PG_GETARG_TEXT_PP(0));
  PreparedStatement* entry = FetchPreparedStatement(name, true);
  CachedPlan* plan = GetCachedPlan(entry->plansource, nullptr, nullptr, nullptr);
  PG_TRY();
  {
    ListCell* cell;
    foreach (cell, plan->stmt_list) {
      PlannedStmt* statement = lfirst_node(PlannedStmt, cell);
      if (statement->commandType != CMD_UTILITY) ExecCheckRTPerms(statement->rtable, true);
    }
  }
  PG_FINALLY();
  {
    ReleaseCachedPlan(plan, nullptr);
  }
  PG_END_TRY();

  InitMaterializedSRF(fcinfo, 0);
  auto* rsinfo = reinterpret_cast<ReturnSetInfo*>(fcinfo->resultinfo);
  if (!entry->plansource->resultDesc) return static_cast<Datum>(0);
  // The columns' origins as a Describe of the statement gives them now: the target list of its
  // valid plan, without its junk entries.
  List* targets = CachedPlanGetTargetList(entry->plansource, nullptr);
  int place = 0;
  ListCell* cell;
  foreach (cell, targets) {
    auto* target = lfirst_node(TargetEntry, cell);
    if (target->resjunk) continue;
    put_column_facts(rsinfo, ++place, target->resorigtbl, target->resorigcol);
  }
  return static_cast<Datum>(0);
}

}  // extern "C"
