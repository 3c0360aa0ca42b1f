// The check of a statement the CLI kept prepared, before a handle takes it over: its cached plan
// made valid again (the server re-analyses its text after a change of its tables and refuses it
// when they are gone or give other columns), the caller's rights on what it reads and writes,
// as the executor's start checks them, and the catalogue facts of the given tables' columns,
// read from the catalogue caches. Nothing runs.
#include "dari/dari_pg.h"

extern "C" {
#include "access/htup_details.h"
#include "catalog/pg_attribute.h"
#include "catalog/pg_class.h"
#include "catalog/pg_type.h"
#include "commands/prepare.h"
#include "executor/executor.h"
#include "funcapi.h"
#include "nodes/plannodes.h"
#include "utils/array.h"
#include "utils/builtins.h"
#include "utils/lsyscache.h"
#include "utils/plancache.h"
#include "utils/syscache.h"
#include "utils/tuplestore.h"

PGDLLEXPORT Datum gvbcli_check_statement(PG_FUNCTION_ARGS);
PG_FUNCTION_INFO_V1(gvbcli_check_statement);
}  // extern "C"

namespace {

// One row per column of the table: (table, column number, not null, table name, schema name),
// as the CLI's catalogue read of a described column's table gives them. A table gone gives none.
void put_column_facts(ReturnSetInfo* rsinfo, Oid table) {
  HeapTuple class_tuple = SearchSysCache1(RELOID, ObjectIdGetDatum(table));
  if (!HeapTupleIsValid(class_tuple)) return;
  auto* relation = reinterpret_cast<Form_pg_class>(GETSTRUCT(class_tuple));
  const int16 columns = relation->relnatts;
  Datum table_name = CStringGetTextDatum(NameStr(relation->relname));
  char* schema = get_namespace_name(relation->relnamespace);
  Datum schema_name = CStringGetTextDatum(schema ? schema : "");
  ReleaseSysCache(class_tuple);
  for (int16 number = 1; number <= columns; ++number) {
    HeapTuple attribute_tuple = SearchSysCache2(ATTNUM, ObjectIdGetDatum(table), Int16GetDatum(number));
    if (!HeapTupleIsValid(attribute_tuple)) continue;
    auto* attribute = reinterpret_cast<Form_pg_attribute>(GETSTRUCT(attribute_tuple));
    Datum values[5] = {ObjectIdGetDatum(table), Int32GetDatum(number), BoolGetDatum(attribute->attnotnull),
                       table_name, schema_name};
    bool nulls[5] = {false, false, false, false, false};
    ReleaseSysCache(attribute_tuple);
    tuplestore_putvalues(rsinfo->setResult, rsinfo->setDesc, values, nulls);
  }
}

}  // namespace

extern "C" {

// check_statement(prepared statement name, table oids): refuses (as the server does) a
// statement whose tables are gone, give other columns than it was described with, or are out
// of the caller's rights; then returns the tables' column facts.
Datum gvbcli_check_statement(PG_FUNCTION_ARGS) {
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
  if (!PG_ARGISNULL(1)) {
    ArrayType* tables = PG_GETARG_ARRAYTYPE_P(1);
    Datum* oids = nullptr;
    bool* nulls = nullptr;
    int count = 0;
    deconstruct_array(tables, OIDOID, sizeof(Oid), true, TYPALIGN_INT, &oids, &nulls, &count);
    for (int i = 0; i < count; ++i)
      if (!nulls[i]) put_column_facts(rsinfo, DatumGetObjectId(oids[i]));
  }
  return static_cast<Datum>(0);
}

}  // extern "C"
