// A data statement on a table run with the rights of the table's owner, as the database's own
// maintenance does: the caller's rights must cover the whole statement, and the statement then
// runs as the owner in a security-restricted operation, so a trigger the owner put on the table
// acts with the owner's rights, never the caller's (no SET ROLE, no deferred trigger, no
// temporary object, no held cursor can carry it past the call).
#include "dari/dari_pg.h"

extern "C" {
#include "access/transam.h"
#include "catalog/pg_class.h"
#include "executor/executor.h"
#include "nodes/nodeFuncs.h"
#include "nodes/plannodes.h"
#include "parser/parsetree.h"
#include "utils/plancache.h"
#include "utils/syscache.h"

PGDLLEXPORT Datum gvbcli_run_as_owner(PG_FUNCTION_ARGS);
PG_FUNCTION_INFO_V1(gvbcli_run_as_owner);
}  // extern "C"

namespace {

bool is_change(CmdType type) { return type == CMD_INSERT || type == CMD_UPDATE || type == CMD_DELETE; }

bool made_by_a_user(Oid object, void*) { return object >= FirstNormalObjectId; }

// Whether the tree calls code that a user made (a function, operator, aggregate, cast or
// domain check): it would run with the owner's rights on the caller's word.
bool calls_users_code(Node* node, void* context) {
  if (!node) return false;
  if (check_functions_in_node(node, made_by_a_user, nullptr)) return true;
  if (IsA(node, CoerceToDomain) && made_by_a_user(castNode(CoerceToDomain, node)->resulttype, nullptr)) return true;
  if (IsA(node, Query)) return query_tree_walker(castNode(Query, node), reinterpret_cast<bool (*)()>(calls_users_code),
                                                 context, 0);
  return expression_tree_walker(node, reinterpret_cast<bool (*)()>(calls_users_code), context);
}

// Refuses, before anything runs, a plan that is not one change of the target alone, or that the
// caller could not run himself.
void check_plan(SPIPlanPtr plan, Oid target, bool other_owner) {
  List* sources = SPI_plan_get_plan_sources(plan);
  if (list_length(sources) != 1)
    ereport(ERROR, (errcode(ERRCODE_SYNTAX_ERROR), errmsg("run_as_owner takes exactly one statement")));
  const CachedPlanSource* source = static_cast<CachedPlanSource*>(linitial(sources));
  // Row security chosen for the caller would be chosen again for the owner at execution.
  if (other_owner && source->dependsOnRLS)
    ereport(ERROR, (errcode(ERRCODE_FEATURE_NOT_SUPPORTED),
                    errmsg("run_as_owner does not run statements on tables with row security")));
  ListCell* query;
  foreach (query, source->query_list) {
    if (other_owner && calls_users_code(static_cast<Node*>(lfirst(query)), nullptr))
      ereport(ERROR, (errcode(ERRCODE_INSUFFICIENT_PRIVILEGE),
                      errmsg("run_as_owner runs no function, operator or domain that a user made")));
  }
  CachedPlan* cached = SPI_plan_get_cached_plan(plan);
  if (!cached) ereport(ERROR, (errcode(ERRCODE_INTERNAL_ERROR), errmsg("run_as_owner found no plan")));
  ListCell* cell;
  foreach (cell, cached->stmt_list) {
    auto* statement = static_cast<PlannedStmt*>(lfirst(cell));
    if (!IsA(statement, PlannedStmt) || !is_change(statement->commandType) || statement->resultRelations == NIL)
      ereport(ERROR, (errcode(ERRCODE_WRONG_OBJECT_TYPE),
                      errmsg("run_as_owner runs an INSERT, UPDATE or DELETE of its table only")));
    ListCell* result;
    foreach (result, statement->resultRelations) {
      if (rt_fetch(lfirst_int(result), statement->rtable)->relid != target)
        ereport(ERROR, (errcode(ERRCODE_WRONG_OBJECT_TYPE),
                        errmsg("run_as_owner changes no table but the one it names")));
    }
    ExecCheckRTPerms(statement->rtable, true);  // as the caller: 42501 where a right is missing
  }
  ReleaseCachedPlan(cached, nullptr);
}

}  // namespace

extern "C" Datum gvbcli_run_as_owner(PG_FUNCTION_ARGS) {
  if (PG_ARGISNULL(0) || PG_ARGISNULL(1))
    ereport(ERROR, (errcode(ERRCODE_NULL_VALUE_NOT_ALLOWED), errmsg("table and statement must not be null")));
  const Oid target = PG_GETARG_OID(0);
  char* statement = text_to_cstring(PG_GETARG_TEXT_PP(1));
  HeapTuple row = SearchSysCache1(RELOID, ObjectIdGetDatum(target));
  if (!HeapTupleIsValid(row))
    ereport(ERROR, (errcode(ERRCODE_UNDEFINED_TABLE), errmsg("relation with OID %u does not exist", target)));
  const auto* relation = reinterpret_cast<Form_pg_class>(GETSTRUCT(row));
  const Oid owner = relation->relowner;
  const char kind = relation->relkind;
  ReleaseSysCache(row);
  if (kind != RELKIND_RELATION && kind != RELKIND_PARTITIONED_TABLE)
    ereport(ERROR, (errcode(ERRCODE_WRONG_OBJECT_TYPE), errmsg("run_as_owner changes tables only")));

  Oid caller = InvalidOid;
  int context = 0;
  GetUserIdAndSecContext(&caller, &context);
  const bool other_owner = caller != owner;
  // Names resolve alike for the caller's checks and the owner's run: the statement names its
  // tables; nothing of a schema on the session's path stands in for a function or operator.
  const int nest = NewGUCNestLevel();
  set_config_option("search_path", "pg_catalog, pg_temp", PGC_USERSET, PGC_S_SESSION, GUC_ACTION_SAVE, true, 0,
                    false);
  if (SPI_connect() != SPI_OK_CONNECT)
    ereport(ERROR, (errcode(ERRCODE_INTERNAL_ERROR), errmsg("run_as_owner could not connect to SPI")));
  SPIPlanPtr plan = SPI_prepare(statement, 0, nullptr);
  if (!plan)
    ereport(ERROR, (errcode(ERRCODE_INTERNAL_ERROR), errmsg("run_as_owner: %s", SPI_result_code_string(SPI_result))));
  check_plan(plan, target, other_owner);
  // An error from here on ends the (sub)transaction, which restores the user and the settings.
  if (other_owner)
    SetUserIdAndSecContext(owner, context | SECURITY_LOCAL_USERID_CHANGE | SECURITY_RESTRICTED_OPERATION);
  const int rc = SPI_execute_plan(plan, nullptr, nullptr, false, 0);
  if (other_owner) SetUserIdAndSecContext(caller, context);
  SPI_finish();
  AtEOXact_GUC(false, nest);
  if (rc < 0) ereport(ERROR, (errcode(ERRCODE_INTERNAL_ERROR), errmsg("run_as_owner: %s", SPI_result_code_string(rc))));
  PG_RETURN_VOID();
}
