// The switch of the administrator's maintenance to a table's owner, guarded where code runs. The
// walk before the switch (lock_and_check_reach) follows what the catalogue records; a function's
// body records nothing of what it reaches, so what it reaches is known only when it runs. While
// the switch is in force:
//
// - Every function of a role other than the owner and the system is refused as it is called
//   (the function manager's hooks). The hook is asked, when a call's lookup is made, whether a
//   function needs it: never for the system's functions (the builtins, those of a superuser,
//   the administrator, the catalogue's role and the Spatial Extender's), so the queries, inserts
//   and window reads of the system pay nothing; in the administrator's session (the only one
//   that switches) always for any other function, whether a switch is in force or not, so that a
//   lookup made before the switch (a cached plan's, a PL/pgSQL function's expressions) is checked
//   all the same, and the planner never inlines such a SQL function into a statement where its
//   body would run uncalled; in any other session never, so users' SQL functions are inlined as
//   PostgreSQL does. Whose function it is is read at each call inside the switch.
// - A statement whose range table holds a relation of such a role is refused before it starts
//   (a view, a rule's or a default's table, a child: what such a relation runs would run as the
//   owner, builtins included), and so is one that changes a table on which such a role holds
//   TRIGGER (a trigger of his whose condition is made of builtins calls no function of his).
//   PostgreSQL's own key checks read a referenced table as its owner and pass. A domain of such a
//   role is refused where a statement parsed inside the switch makes a value of a type that holds
//   it (a cast to it or through text to an array, composite or range of it, a function's result
//   or columns), and where a statement writes a table with a column of it (its check would run
//   as the owner); so is an aggregate of such a role where such a statement calls it (its
//   transition and final functions may be builtins with a first state of his choosing, which no
//   call check sees), and the same holds for the statement once rewritten (a view's query
//   expanded into it) where it is planned.
// - No text made at run time is parsed: PL/pgSQL's dynamic statements are refused as they start
//   (cli_owner_plpgsql.cpp), and a builtin that parses and runs the SQL text it is given as an
//   expression calling it is made ready (the object access hook sees every function so made
//   ready, builtins too). Behind that, a statement of text made at run time is refused where it
//   is parsed: only the statements written in a function's body (PL/pgSQL's and SQL's, which the
//   parser reads with their functions' hooks), this module's own, PostgreSQL's key checks, the
//   system's code running with its own rights and the texts a module of the system marks as its
//   own are parsed. Text that EXECUTE, query_to_xml and the like run may come from anyone who
//   can write a table the owner's code reads: it would act as the owner.
// - Nothing runs while a statement is analysed: a function made ready while the parser turns a
//   literal into a value (the check of a domain its array, composite or range type holds, even
//   one of builtins) is refused before it runs.
// - The system's routines that act on objects answer only the switch's own statements and the
//   id columns' guard on their rows (check_routine_call_in_switch, which their entries call
//   through cli_switch.h): any other call (the owner's code, a check, a default) is refused.
// - Utility statements written in the owner's functions are the owner's choice, as her changes
//   of rows are: what they reach is checked as above (functions, relations, text), and what would
//   reach the administrator's session PostgreSQL's security-restricted operation refuses (SET
//   ROLE, CLOSE, PREPARE, DEALLOCATE, DISCARD, LISTEN, temporary objects, deferred triggers);
//   settings go back when the switch ends, and the session's own cursors are out of reach while
//   it lasts (as_owner).
//
// A refusal of another role's function, relation or domain, of code run while a statement is
// analysed or of a call of the system's routines holds the table back (42501, "table ... is held
// back from its owner's maintenance: ...", the object named) and ends the work even where the
// owner's code caught it; a refusal of a statement of text made at run time is an error the
// owner's code may catch. Once the owner's code has run out of time (as_owner), whatever it
// starts is refused.
//
// What runs unchecked cannot act for another role: a builtin and a system routine are the
// system's (the system's routines take the owner for their caller, and those that act on
// objects answer only the switch's own statements); in the administrator's session a SQL function
// is inlined only when it is the system's; a lookup made before this module was loaded into the
// backend is no concern, since nothing before the module's load runs inside a switch (nor in
// another session at all), and the caches that keep lookups past a statement (index, partitioning
// and type support) hold only functions that a superuser declares (operator classes) or that the
// walk finds (a range type's).
#include "cli/server/cli_owner_run.h"

extern "C" {
#include "access/htup_details.h"
#include "access/sysattr.h"
#include "access/transam.h"
#include "catalog/objectaccess.h"
#include "catalog/objectaddress.h"
#include "catalog/pg_attribute.h"
#include "catalog/pg_language.h"
#include "catalog/pg_proc.h"
#include "catalog/pg_type.h"
#include "executor/executor.h"
#include "fmgr.h"
#include "miscadmin.h"
#include "nodes/nodeFuncs.h"
#include "nodes/parsenodes.h"
#include "nodes/plannodes.h"
#include "optimizer/planner.h"
#include "parser/parse_node.h"
#include "tcop/utility.h"
#include "utils/acl.h"
#include "utils/builtins.h"
#include "utils/fmgroids.h"
#include "utils/inval.h"
#include "utils/lsyscache.h"
#include "utils/memutils.h"
#include "utils/rel.h"
#include "utils/relcache.h"
#include "utils/syscache.h"
}

namespace gvbclisrv {

namespace {

needs_fmgr_hook_type next_needs_hook = nullptr;
fmgr_hook_type next_fmgr_hook = nullptr;
ExecutorStart_hook_type next_executor_start = nullptr;

// The owner's functions running inside the switch, the innermost last, named by a refusal of a
// statement they run.
constexpr int kNamedDepth = 64;
Oid running_functions[kNamedDepth];
int running_depth = 0;

Oid function_owner(Oid function) { return cached_oid(PROCOID, function, &FormData_pg_proc::proowner); }

const char* function_name(Oid function) {
  const ObjectAddress address = {ProcedureRelationId, function, 0};
  const char* described = getObjectDescription(&address, true);
  return described ? described : "a dropped function";
}

}  // namespace

const char* role_name(Oid role) {
  const char* name = GetUserNameFromId(role, true);
  return name ? name : "(dropped)";
}

// " in <function>" of the innermost function of the owner's running, or "".
const char* in_function() {
  if (running_depth < 1 || running_depth > kNamedDepth) return "";
  const ObjectAddress address = {ProcedureRelationId, running_functions[running_depth - 1], 0};
  const char* described = getObjectDescription(&address, true);
  return described ? psprintf(" in %s", described) : "";
}

// The beginning of a statement's text, on one line.
const char* excerpt(const char* text) {
  constexpr size_t kShown = 80;
  if (!text) return "";
  while (*text == ' ' || *text == '\n' || *text == '\t' || *text == '\r') ++text;
  char* out = pnstrdup(text, kShown);
  for (char* c = out; *c; ++c)
    if (*c == '\n' || *c == '\t' || *c == '\r') *c = ' ';
  return strlen(text) > kShown ? psprintf("%s...", out) : out;
}
namespace {

// Whether the session is the administrator's, the only one whose work the switch ever runs.
bool administrators_session() {
  static Oid session = InvalidOid;
  static bool administrators = false;
  if (GetSessionUserId() != session) {
    session = GetSessionUserId();
    administrators = session == get_role_oid(kAdministrator, true);
  }
  return administrators;
}

// Whether a call of the function is checked: in the administrator's session, any function of a
// role not the system's (a builtin is the system's without a look-up). Other sessions never run
// a switch: their functions are called and inlined as PostgreSQL does.
bool needs_check(Oid function) {
  if (next_needs_hook && next_needs_hook(function)) return true;
  if (function < FirstNormalObjectId || !administrators_session()) return false;
  const Oid owner = function_owner(function);
  return OidIsValid(owner) && !system_role(owner);
}

void check_call(FmgrHookEventType event, FmgrInfo* info, Datum* private_data) {
  if (next_fmgr_hook) next_fmgr_hook(event, info, private_data);
  const Oid owner = switched_owner();
  if (!OidIsValid(owner)) return;
  if (event != FHET_START) {
    // A function of hers ends (or its error passes by): it comes off the named ones, and her
    // code's time stops when it was the outermost.
    if (running_depth > 0 && (running_depth > kNamedDepth ? function_owner(info->fn_oid) == owner
                                                          : running_functions[running_depth - 1] == info->fn_oid)) {
      --running_depth;
      owner_code_leaves();
    }
    return;
  }
  const Oid function_role = function_owner(info->fn_oid);
  if (function_role != owner && !system_role(function_role))
    hold_back_in_switch(psprintf("its change calls %s, which belongs to role %s, neither its owner nor the system",
                                 function_name(info->fn_oid), role_name(function_role)),
                        true);
  if (function_role != owner) return;  // the system's, which another module's hook asked for
  owner_code_enters();
  if (running_depth < kNamedDepth) running_functions[running_depth] = info->fn_oid;
  ++running_depth;
}

Oid foreign_column_domain(Oid relation, Oid owner, int depth);

}  // namespace

Oid type_owner(Oid type) { return cached_oid(TYPEOID, type, &FormData_pg_type::typowner); }

// The first domain of a role that is neither the owner nor the system's whose check a value of
// the type passes (its base domains, an array's element, a composite's columns, a range's
// subtype), or InvalidOid.
Oid foreign_domain(Oid type, Oid owner, int depth) {
  if (depth > 16 || type < FirstNormalObjectId) return InvalidOid;
  HeapTuple row = SearchSysCache1(TYPEOID, ObjectIdGetDatum(type));
  if (!HeapTupleIsValid(row)) return InvalidOid;
  const Form_pg_type form = reinterpret_cast<Form_pg_type>(GETSTRUCT(row));
  const char kind = form->typtype;
  const Oid type_owner = form->typowner, base = form->typbasetype, relation = form->typrelid;
  const Oid element = IsTrueArrayType(form) ? form->typelem : InvalidOid;
  ReleaseSysCache(row);
  if (kind == TYPTYPE_DOMAIN)
    return type_owner != owner && !system_role(type_owner) ? type : foreign_domain(base, owner, depth + 1);
  if (OidIsValid(element)) return foreign_domain(element, owner, depth + 1);
  if (kind == TYPTYPE_COMPOSITE && OidIsValid(relation)) return foreign_column_domain(relation, owner, depth + 1);
  if (kind == TYPTYPE_RANGE) return foreign_domain(get_range_subtype(type), owner, depth + 1);
  if (kind == TYPTYPE_MULTIRANGE) return foreign_domain(get_multirange_range(type), owner, depth + 1);
  return InvalidOid;
}

namespace {

// The first such domain of a column of the relation.
Oid foreign_column_domain(Oid relation, Oid owner, int depth) {
  for (AttrNumber number = 1;; ++number) {
    HeapTuple row = SearchSysCache2(ATTNUM, ObjectIdGetDatum(relation), Int16GetDatum(number));
    if (!HeapTupleIsValid(row)) return InvalidOid;
    const Form_pg_attribute column = reinterpret_cast<Form_pg_attribute>(GETSTRUCT(row));
    const Oid type = column->attisdropped ? InvalidOid : column->atttypid;
    ReleaseSysCache(row);
    if (const Oid found = foreign_domain(type, owner, depth)) return found;
  }
}

}  // namespace

const char* type_name(Oid type) {
  const ObjectAddress address = {TypeRelationId, type, 0};
  const char* described = getObjectDescription(&address, true);
  return described ? described : "a dropped type";
}

namespace {

struct DomainSearch {
  Oid owner;
  Oid found;
  Oid aggregate = InvalidOid;  // an aggregate of such a role: its functions may be builtins, run uncalled
};

// Whether the parsed statement makes a value of a type that holds such a domain, which checks
// it: a cast (to the domain, or through text to an array, composite or range of it), an
// assignment to a column, a function's result (a record filled from JSON), a function's or a
// table function's columns.
bool reaches_foreign_domain(Node* node, void* context);

// A walker as PostgreSQL's tree walkers take it (declared without its arguments there).
using TreeWalker = bool (*)();
TreeWalker as_walker(bool (*walker)(Node*, void*)) {
  return reinterpret_cast<TreeWalker>(reinterpret_cast<void (*)()>(walker));
}
TreeWalker walker() { return as_walker(reaches_foreign_domain); }

// The types of the values the node makes (none for a node that only passes values on).
List* made_types(Node* node) {
  switch (nodeTag(node)) {
    case T_CoerceToDomain:
    case T_CoerceViaIO:
    case T_ArrayCoerceExpr:
    case T_FuncExpr:
    case T_OpExpr:
      return list_make1_oid(exprType(node));
    case T_RangeTblFunction:
      return reinterpret_cast<RangeTblFunction*>(node)->funccoltypes;
    case T_TableFunc:
      return reinterpret_cast<TableFunc*>(node)->coltypes;
    default:
      return NIL;
  }
}

bool reaches_foreign_domain(Node* node, void* context) {
  if (!node) return false;
  DomainSearch& search = *static_cast<DomainSearch*>(context);
  ListCell* cell = nullptr;
  foreach (cell, made_types(node)) {
    search.found = foreign_domain(lfirst_oid(cell), search.owner);
    if (OidIsValid(search.found)) return true;
  }
  const Oid aggregate = IsA(node, Aggref)      ? reinterpret_cast<Aggref*>(node)->aggfnoid
                        : IsA(node, WindowFunc) ? reinterpret_cast<WindowFunc*>(node)->winfnoid
                                                : InvalidOid;
  if (aggregate >= FirstNormalObjectId) {
    const Oid role = function_owner(aggregate);
    if (OidIsValid(role) && role != search.owner && !system_role(role)) {
      search.aggregate = aggregate;
      return true;
    }
  }
  if (IsA(node, Query)) return query_tree_walker(reinterpret_cast<Query*>(node), walker(), context, 0);
  return expression_tree_walker(node, walker(), context);
}

// Every relation of the statement's range table is the owner's or the system's, and one it
// changes has no trigger another role may have put there (what a trigger's condition runs calls
// no function of his where it is made of builtins); a role reading its own table as itself in
// PostgreSQL's key checks passes.
void check_relations(QueryDesc* query, int eflags) {
  const Oid owner = switched_owner();
  if (OidIsValid(owner) && query->plannedstmt) {
    ListCell* cell = nullptr;
    foreach (cell, query->plannedstmt->rtable) {
      const RangeTblEntry* entry = static_cast<const RangeTblEntry*>(lfirst(cell));
      if (entry->rtekind != RTE_RELATION) continue;
      Oid holder = InvalidOid;
      if ((entry->requiredPerms & (ACL_INSERT | ACL_UPDATE | ACL_DELETE)) &&
          foreign_trigger_holder(entry->relid, owner, &holder)) {
        const ObjectAddress address = {RelationRelationId, entry->relid, 0};
        const char* described = getObjectDescription(&address, true);
        hold_back_in_switch(psprintf("role %s, neither its owner nor the system, holds TRIGGER on %s%s, which its "
                                     "change writes",
                                     holder == ACL_ID_PUBLIC ? "PUBLIC" : role_name(holder),
                                     described ? described : "a dropped relation", in_function()),
                            true);
      }
      if (entry->requiredPerms & (ACL_INSERT | ACL_UPDATE)) {
        if (const Oid domain = foreign_column_domain(entry->relid, owner, 0)) {
          const ObjectAddress address = {RelationRelationId, entry->relid, 0};
          const char* described = getObjectDescription(&address, true);
          hold_back_in_switch(psprintf("its change writes %s%s, whose column is of %s, which belongs to role %s, "
                                       "neither its owner nor the system",
                                       described ? described : "a dropped relation", in_function(), type_name(domain),
                                       role_name(type_owner(domain))),
                              true);
        }
      }
      const Oid relation_role = owner_of(entry->relid);
      if (relation_role == owner || system_role(relation_role)) continue;
      if (relation_role == GetUserId() && query->operation == CMD_SELECT && InNoForceRLSOperation()) continue;
      const ObjectAddress address = {RelationRelationId, entry->relid, 0};
      const char* described = getObjectDescription(&address, true);
      hold_back_in_switch(psprintf("its change reaches %s%s, which belongs to role %s, neither its owner nor the system",
                                   described ? described : "a dropped relation", in_function(),
                                   role_name(relation_role)),
                          true);
    }
  }
  if (next_executor_start) next_executor_start(query, eflags);
  else standard_ExecutorStart(query, eflags);
}

// What the statement reaches that no call check sees: a cast to a domain, an aggregate or a window
// function of a role other than the owner and the system.
void check_reached_objects(Query* query) {
  DomainSearch search = {switched_owner(), InvalidOid};
  if (query && query_tree_walker(query, walker(), &search, 0)) {
    if (OidIsValid(search.aggregate)) {
      const ObjectAddress address = {ProcedureRelationId, search.aggregate, 0};
      const char* described = getObjectDescription(&address, true);
      hold_back_in_switch(psprintf("its change calls %s%s, which belongs to role %s, neither its owner nor the system",
                                   described ? described : "a dropped function", in_function(),
                                   role_name(function_owner(search.aggregate))),
                          true);
    }
    hold_back_in_switch(psprintf("its change casts to %s%s, which belongs to role %s, neither its owner nor the system",
                                 type_name(search.found), in_function(), role_name(type_owner(search.found))),
                        true);
  }
}

// The rewritten statement, a view's query expanded into it, checked as its parse is.
planner_hook_type next_planner = nullptr;
PlannedStmt* check_planned(Query* query, const char* text, int options, ParamListInfo parameters) {
  if (OidIsValid(switched_owner())) check_reached_objects(query);
  return next_planner ? next_planner(query, text, options, parameters) : standard_planner(query, text, options, parameters);
}

// The builtins that parse and run SQL text their caller hands them: whoever may write what
// that text is read from would make it.
bool runs_sql_text(Oid function) {
  switch (function) {
    case F_QUERY_TO_XML:
    case F_QUERY_TO_XMLSCHEMA:
    case F_QUERY_TO_XML_AND_XMLSCHEMA:
    case F_TS_STAT_TEXT:
    case F_TS_STAT_TEXT_TEXT:
    case F_TS_REWRITE_TSQUERY_TEXT:
      return true;
    default:
      return false;
  }
}

// The parser's error position callback, which it sets up while it turns a literal into a value
// of its type (known by its address, taken from the parser's own set-up at the module's start).
void (*literal_callback)(void*) = nullptr;

// The literal the parser is turning into a value now, or null: its type's input runs the
// checks of the domains the type holds (an array's, a composite's or a range's elements).
const ParseCallbackState* literal_being_read() {
  for (const ErrorContextCallback* frame = error_context_stack; frame; frame = frame->previous)
    if (frame->callback == literal_callback) return static_cast<const ParseCallbackState*>(frame->arg);
  return nullptr;
}

// Every function an expression is made ready to call (builtins too: the function manager's
// hooks never see them), before it runs, while the switch is in force: a builtin that runs SQL
// text is refused (the text would be parsed, and its analysis runs the input of its literals);
// so is any function a domain's check would call while a statement is analysed (a literal of an
// array, composite or range type: nothing of anybody's runs while a statement is analysed); and
// anything once the owner's code has run out of time.
object_access_hook_type next_object_access = nullptr;
void check_function_execute(ObjectAccessType access, Oid classid, Oid object, int sub, void* argument) {
  if (next_object_access) next_object_access(access, classid, object, sub, argument);
  if (access != OAT_FUNCTION_EXECUTE || !OidIsValid(switched_owner())) return;
  refuse_past_the_bound();
  if (runs_sql_text(object))
    hold_back_in_switch(psprintf("its change runs a statement of text made at run time%s, not one written in a "
                                 "function: %s parses and runs the text it is given",
                                 in_function(), function_name(object)),
                        false);
  if (const ParseCallbackState* literal = literal_being_read())
    hold_back_in_switch(psprintf("its change would run code while a statement is analysed%s: the check of a "
                                 "literal's type calls %s (\"%s\")",
                                 in_function(), function_name(object),
                                 excerpt(literal->pstate ? literal->pstate->p_sourcetext : nullptr)),
                        true);
}

// The system's guard function: the module's own C entry (only a superuser declares one). The last
// one found is kept until a function changes, since every row the guard checks asks.
Oid known_guard_function = InvalidOid;
void forget_guard_function(Datum, int, uint32) { known_guard_function = InvalidOid; }

bool system_guard_function(Oid function) {
  if (OidIsValid(function) && function == known_guard_function) return true;
  HeapTuple row = SearchSysCache1(PROCOID, ObjectIdGetDatum(function));
  if (!HeapTupleIsValid(row)) return false;
  const Form_pg_proc form = reinterpret_cast<Form_pg_proc>(GETSTRUCT(row));
  bool guard = form->prolang == ClanguageId && superuser_arg(form->proowner);
  if (guard) {
    bool null = true;
    const Datum source = SysCacheGetAttr(PROCOID, row, Anum_pg_proc_prosrc, &null);
    guard = !null && strcmp(TextDatumGetCString(source), "gvbcli_ids_stored_ok") == 0;
  }
  ReleaseSysCache(row);
  if (guard) known_guard_function = function;
  return guard;
}

// A check's expression as the system writes its guard: the guard function called with two
// constants (a kind of ids and an object's number), the row's table and a column of the row.
bool guard_shaped(const Node* expression, int* kind, int32* object, AttrNumber* column) {
  if (!expression || !IsA(expression, FuncExpr)) return false;
  const FuncExpr* call = reinterpret_cast<const FuncExpr*>(expression);
  if (call->funcretset || list_length(call->args) != 4) return false;
  const Node* arguments[4] = {static_cast<const Node*>(linitial(call->args)),
                              static_cast<const Node*>(lsecond(call->args)),
                              static_cast<const Node*>(lthird(call->args)),
                              static_cast<const Node*>(lfourth(call->args))};
  auto integer = [](const Node* n) {
    return IsA(n, Const) && !reinterpret_cast<const Const*>(n)->constisnull &&
           reinterpret_cast<const Const*>(n)->consttype == INT4OID;
  };
  auto row_column = [](const Node* n) -> AttrNumber {
    if (!IsA(n, Var)) return InvalidAttrNumber;
    const Var* v = reinterpret_cast<const Var*>(n);
    return v->varno == 1 && v->varlevelsup == 0 ? v->varattno : InvalidAttrNumber;
  };
  if (!integer(arguments[0]) || !integer(arguments[1]) || row_column(arguments[2]) != TableOidAttributeNumber ||
      row_column(arguments[3]) <= 0 || !system_guard_function(call->funcid))
    return false;
  *kind = DatumGetInt32(reinterpret_cast<const Const*>(arguments[0])->constvalue);
  *object = DatumGetInt32(reinterpret_cast<const Const*>(arguments[1])->constvalue);
  *column = row_column(arguments[3]);
  return true;
}

// The system's guard of one object's ids on a table: the check's name and expression.
struct SystemGuard {
  char name[NAMEDATALEN];
  Node* expression;
  int kind;
  int32 object;
};

// The system's guards of the tables whose rows the system's guard checked inside the switch, read
// once from their checks (a table's entry goes when its description changes): no row parses one,
// and a row's guard is compared with these alone (one an object whose ids the table keeps),
// however many checks the table has.
struct TableGuards {
  Oid relation;
  List* guards;  // of SystemGuard
};
MemoryContext guards_memory = nullptr;
List* known_guards = NIL;

void forget_guards(Datum, Oid relation) {
  bool known = !OidIsValid(relation);
  ListCell* cell = nullptr;
  foreach (cell, known_guards)
    known = known || static_cast<const TableGuards*>(lfirst(cell))->relation == relation;
  if (!known || !guards_memory) return;
  MemoryContextReset(guards_memory);
  known_guards = NIL;
}

// The object's guard among those found (null when none is).
SystemGuard* guard_of_object(List* guards, int kind, int32 object) {
  ListCell* cell = nullptr;
  foreach (cell, guards) {
    SystemGuard* guard = static_cast<SystemGuard*>(lfirst(cell));
    if (guard->kind == kind && guard->object == object) return guard;
  }
  return nullptr;
}

// The table's checks shaped as the guard whose object keeps its ids in the table, in that column
// (read from the catalogue once for each object a check names): the one under the guard's own
// name, else the first.
List* find_guards(Relation table) {
  struct Named {
    int kind;
    int32 object;
    AttrNumber column;
    bool keeps;
    char own[NAMEDATALEN];
  };
  List* asked = NIL;  // the objects asked about, and the answers
  List* guards = NIL;
  const TupleConstr* constraints = table->rd_att->constr;
  for (int i = 0; constraints && i < constraints->num_check; ++i) {
    Node* expression = static_cast<Node*>(stringToNode(constraints->check[i].ccbin));
    int kind = 0;
    int32 object = 0;
    AttrNumber column = InvalidAttrNumber;
    if (!guard_shaped(expression, &kind, &object, &column)) continue;
    const Named* named = nullptr;
    ListCell* cell = nullptr;
    foreach (cell, asked) {
      const Named* n = static_cast<const Named*>(lfirst(cell));
      if (n->kind == kind && n->object == object && n->column == column) named = n;
    }
    if (!named) {
      Named* n = static_cast<Named*>(palloc0(sizeof(Named)));
      *n = {kind, object, column, false, {0}};
      n->keeps = keeps_ids_in(kind, object, RelationGetRelid(table), column, n->own);
      asked = lappend(asked, n);
      named = n;
    }
    if (!named->keeps) continue;
    const char* name = constraints->check[i].ccname;
    SystemGuard* found = guard_of_object(guards, kind, object);
    if (found && (strcmp(found->name, named->own) == 0 || strcmp(name, named->own) != 0)) continue;
    if (!found) {
      found = static_cast<SystemGuard*>(palloc0(sizeof(SystemGuard)));
      guards = lappend(guards, found);
    }
    strlcpy(found->name, name, sizeof found->name);
    found->expression = expression;
    found->kind = kind;
    found->object = object;
  }
  return guards;
}

const List* guards_of(Oid relation) {
  ListCell* cell = nullptr;
  foreach (cell, known_guards) {
    const TableGuards* known = static_cast<const TableGuards*>(lfirst(cell));
    if (known->relation == relation) return known->guards;
  }
  Relation table = RelationIdGetRelation(relation);
  if (!RelationIsValid(table)) return NIL;
  List* found = find_guards(table);
  RelationClose(table);
  if (!guards_memory)
    guards_memory = AllocSetContextCreate(CacheMemoryContext, "the system's guards", ALLOCSET_SMALL_SIZES);
  MemoryContext outer = MemoryContextSwitchTo(guards_memory);
  auto* entry = static_cast<TableGuards*>(palloc(sizeof(TableGuards)));
  entry->relation = relation;
  entry->guards = NIL;
  foreach (cell, found) {
    auto* guard = static_cast<SystemGuard*>(palloc(sizeof(SystemGuard)));
    memcpy(guard, lfirst(cell), sizeof(SystemGuard));
    guard->expression = static_cast<Node*>(copyObjectImpl(guard->expression));
    entry->guards = lappend(entry->guards, guard);
  }
  known_guards = lappend(known_guards, entry);
  MemoryContextSwitchTo(outer);
  return entry->guards;
}

// Whether the call is the system's guard as a check of its table calls it on a row: the table
// (the call's third argument) has the system's guard of an object whose ids it keeps, and the
// call's expression is exactly that guard's.
bool guard_on_its_row(FunctionCallInfo call) {
  Node* expression = call->flinfo ? call->flinfo->fn_expr : nullptr;
  if (!expression || call->nargs < 3 || call->args[2].isnull) return false;
  ListCell* cell = nullptr;
  foreach (cell, guards_of(DatumGetObjectId(call->args[2].value)))
    if (equal(static_cast<const SystemGuard*>(lfirst(cell))->expression, expression)) return true;
  return false;
}

// LOAD inside the switch: a library loaded there may take the place of the switch's checks (a
// plug-in of PL/pgSQL's) for the rest of the administrator's session.
ProcessUtility_hook_type next_utility = nullptr;
void refuse_loads(PlannedStmt* statement, const char* text, bool read_only_tree, ProcessUtilityContext context,
                  ParamListInfo parameters, QueryEnvironment* environment, DestReceiver* destination,
                  QueryCompletion* completion) {
  if (OidIsValid(switched_owner()) && IsA(statement->utilityStmt, LoadStmt))
    hold_back_in_switch(psprintf("its change loads library \"%s\"%s, which may take the place of the "
                                 "maintenance's checks in the administrator's session",
                                 reinterpret_cast<LoadStmt*>(statement->utilityStmt)->filename, in_function()),
                        true);
  if (next_utility)
    next_utility(statement, text, read_only_tree, context, parameters, environment, destination, completion);
  else
    standard_ProcessUtility(statement, text, read_only_tree, context, parameters, environment, destination,
                            completion);
}

}  // namespace

bool system_guard_check(Relation relation, int check) {
  const TupleConstr* constraints = relation->rd_att->constr;
  if (!constraints || check < 0 || check >= constraints->num_check) return false;
  ListCell* cell = nullptr;
  foreach (cell, guards_of(RelationGetRelid(relation)))
    if (strcmp(static_cast<const SystemGuard*>(lfirst(cell))->name, constraints->check[check].ccname) == 0) return true;
  return false;
}

void check_routine_call_in_switch(const char* routine, FunctionCallInfo call) {
  if (!OidIsValid(switched_owner())) return;
  if (call && guard_on_its_row(call)) return;
  const char* asking = running_system_routine();  // a routine of the system asking who calls
  hold_back_in_switch(psprintf("its owner's code calls the system's routine %s%s, which inside the maintenance "
                               "answers only the maintenance's own statements",
                               asking ? asking : routine, in_function()),
                      true);
}

void check_switched_parse(ParseState* parse, Query* query, bool own) {
  check_reached_objects(query);
  if (own) return;
  if (parse->p_post_columnref_hook) return;  // a statement written in a function's body
  if (InNoForceRLSOperation()) return;       // PostgreSQL's key checks
  if (system_role(GetUserId())) return;      // the system's code, with its own rights
  const char* text = parse->p_sourcetext;
  if (text && text == published_system_text()) return;
  hold_back_in_switch(psprintf("its change runs a statement of text made at run time%s, not one written in a "
                               "function: \"%s\"",
                               in_function(), excerpt(text)),
                      false);
}

void guard_the_switch() {
  ParseCallbackState probe;
  setup_parser_errposition_callback(&probe, nullptr, -1);
  literal_callback = probe.errcallback.callback;
  cancel_parser_errposition_callback(&probe);
  next_object_access = object_access_hook;
  object_access_hook = check_function_execute;
  static RoutineCheck published = {check_routine_call_in_switch};
  *find_rendezvous_variable(kRoutineCheckVariable) = &published;
  guard_plpgsql_statements();
  next_needs_hook = needs_fmgr_hook;
  needs_fmgr_hook = needs_check;
  next_fmgr_hook = fmgr_hook;
  fmgr_hook = check_call;
  next_executor_start = ExecutorStart_hook;
  ExecutorStart_hook = check_relations;
  next_planner = planner_hook;
  planner_hook = check_planned;
  next_utility = ProcessUtility_hook;
  ProcessUtility_hook = refuse_loads;
  CacheRegisterRelcacheCallback(forget_guards, 0);
  CacheRegisterSyscacheCallback(PROCOID, forget_guard_function, 0);
}

void forget_running_functions() { running_depth = 0; }

}  // namespace gvbclisrv
