// The module's changes of a user's tables: bounded and named waits, tables locked by name, the
// check of what a change reaches for the administrator's maintenance, and the switch to the
// tables' owner. See cli_owner_run.h.
#include "cli/server/cli_owner_run.h"

#include "cli/server/cli_cursor_server.h"

#include <initializer_list>

extern "C" {
#include "access/htup_details.h"
#include "access/table.h"
#include "access/transam.h"
#include "catalog/namespace.h"
#include "catalog/objectaddress.h"
#include "catalog/pg_class.h"
#include "lib/stringinfo.h"
#include "nodes/pg_list.h"
#include "optimizer/optimizer.h"
#include "parser/analyze.h"
#include "storage/latch.h"
#include "storage/lmgr.h"
#include "storage/proc.h"
#include "utils/acl.h"
#include "utils/array.h"
#include "utils/guc.h"
#include "utils/inval.h"
#include "utils/portal.h"
#include "utils/rel.h"
#include "utils/syscache.h"
#include "utils/timeout.h"
}

namespace gvbclisrv {

namespace {

// What the change waits for now: a table's lock, or (rows) the rows of the table its statement
// changes, which the error's context may name more exactly.
char awaited[2 * NAMEDATALEN + 8];
bool awaited_rows = false;

// How often a table's name, or the tables a change reaches, are looked up again while they
// change under the locks taken.
constexpr int kLookups = 10;

}  // namespace

namespace {
// The system's roles of those names, looked up again after any change of the roles.
constexpr const char* kSystemRoleNames[] = {kAdministrator, "gvb_catalogue", "db2gse"};
Oid system_roles[3];
bool system_roles_known = false;
void forget_system_roles(Datum, int, uint32) { system_roles_known = false; }
}  // namespace

bool system_role(Oid role) {
  if (!OidIsValid(role)) return false;
  if (!system_roles_known) {
    static bool watched = false;
    if (!watched) {
      CacheRegisterSyscacheCallback(AUTHOID, forget_system_roles, Datum(0));
      watched = true;
    }
    for (int i = 0; i < 3; ++i) system_roles[i] = get_role_oid(kSystemRoleNames[i], true);
    system_roles_known = true;
  }
  for (const Oid system : system_roles)
    if (role == system) return true;
  return superuser_arg(role);
}

void await(const char* schema, const char* name) {
  snprintf(awaited, sizeof awaited, "%s", quote_qualified_identifier(schema, name));
  awaited_rows = false;
}

void await(Oid relation) {
  const char* schema = get_namespace_name(get_rel_namespace(relation));
  const char* name = get_rel_name(relation);
  if (schema && name) await(schema, name);
}

void await_rows(Oid relation) {
  await(relation);
  awaited_rows = true;
}

Oid lock_table(const char* schema, const char* name, LOCKMODE mode) {
  auto named = [&] {
    const Oid space = get_namespace_oid(schema, true);
    return OidIsValid(space) ? get_relname_relid(name, space) : InvalidOid;
  };
  for (int i = 0; i < kLookups; ++i) {
    const Oid relation = named();
    if (!OidIsValid(relation))
      ereport(ERROR, (errcode(ERRCODE_UNDEFINED_TABLE), errmsg("relation \"%s.%s\" does not exist", schema, name)));
    await(schema, name);
    LockRelationOid(relation, mode);
    if (named() == relation) {
      const char kind = get_rel_relkind(relation);
      if (kind != RELKIND_RELATION && kind != RELKIND_PARTITIONED_TABLE)
        ereport(ERROR, (errcode(ERRCODE_WRONG_OBJECT_TYPE), errmsg("\"%s.%s\" is not a table", schema, name)));
      return relation;
    }
    UnlockRelationOid(relation, mode);
  }
  ereport(ERROR, (errcode(ERRCODE_OBJECT_NOT_IN_PREREQUISITE_STATE),
                  errmsg("relation \"%s.%s\" kept changing while it was locked", schema, name)));
  return InvalidOid;
}

Oid owner_of(Oid relation) {
  HeapTuple row = SearchSysCache1(RELOID, ObjectIdGetDatum(relation));
  if (!HeapTupleIsValid(row)) ereport(ERROR, (errcode(ERRCODE_UNDEFINED_TABLE), errmsg("relation %u is gone", relation)));
  const Oid owner = reinterpret_cast<Form_pg_class>(GETSTRUCT(row))->relowner;
  ReleaseSysCache(row);
  return owner;
}

void require_administrator(const char* routine) {
  const Oid administrator = get_role_oid(kAdministrator, true);
  if (!OidIsValid(administrator) || GetUserId() != administrator || GetSessionUserId() != administrator)
    ereport(ERROR, (errcode(ERRCODE_INSUFFICIENT_PRIVILEGE),
                    errmsg("only the administrator's own session calls %s", routine)));
  if (InSecurityRestrictedOperation() || OidIsValid(switched_owner()))
    ereport(ERROR, (errcode(ERRCODE_INSUFFICIENT_PRIVILEGE),
                    errmsg("%s cannot run inside a security-restricted operation", routine)));
}

namespace {

#define CLASS(name) "'pg_catalog." name "'::pg_catalog.regclass::pg_catalog.oid"
#define IS_RELATION "w.classid = " CLASS("pg_class")
#define UNSHOWN IS_RELATION " AND (w.edges & 1) <> 0 AND "
#define SHOWN IS_RELATION " AND (w.edges & 2) <> 0 AND "

// Every object a change of the root tables reaches, as (root, class, object): $1 the roots,
// $2 the edges followed from them (ReachEdges), $3 the first object id that is not the
// system's own. From an object, its dependencies (pg_depend; not its schema, not the extension
// it belongs to, not the tables a constraint names: a foreign key's referenced table is only
// read, as its owner, and the tables its cascading actions change are edges of their own);
// from a table, what it carries (triggers, constraints, indexes, the tables whose foreign keys
// cascade from it; rules, policies, defaults, child tables); from a type, its domain's
// constraints and a composite's columns. A root is not entered again, nor a child's parent.
// The rows come as the recursion finds them, the nearest first: a refusal names the object
// closest to the table.
constexpr const char* kReachQuery =
    "WITH RECURSIVE reach(root, classid, objid, edges) AS (SELECT r, " CLASS("pg_class") ", r, $2 FROM "
    "pg_catalog.unnest($1) AS r UNION SELECT w.root, n.classid, n.objid, 3 FROM reach w CROSS JOIN LATERAL ("
    "SELECT d.refclassid AS classid, d.refobjid AS objid FROM pg_catalog.pg_depend d WHERE d.classid = w.classid "
    "AND d.objid = w.objid AND (w.edges & 1) <> 0 AND d.deptype NOT IN ('e', 'x') AND d.refobjid >= $3 AND "
    "d.refclassid <> " CLASS("pg_namespace") " AND NOT (d.refclassid = " CLASS("pg_class") " AND (d.refobjid = "
    "ANY($1) OR w.classid = " CLASS("pg_constraint") " OR EXISTS (SELECT 1 FROM pg_catalog.pg_inherits h WHERE "
    "h.inhrelid = w.objid AND h.inhparent = d.refobjid)))"
    " UNION ALL SELECT " CLASS("pg_trigger") ", t.oid FROM pg_catalog.pg_trigger t WHERE " UNSHOWN "t.tgrelid = w.objid"
    " UNION ALL SELECT " CLASS("pg_constraint") ", c.oid FROM pg_catalog.pg_constraint c WHERE " UNSHOWN "c.conrelid = "
    "w.objid"
    " UNION ALL SELECT " CLASS("pg_class") ", i.indexrelid FROM pg_catalog.pg_index i WHERE " UNSHOWN "i.indrelid = "
    "w.objid"
    " UNION ALL SELECT " CLASS("pg_class") ", c.conrelid FROM pg_catalog.pg_constraint c WHERE " UNSHOWN "c.contype = "
    "'f' AND c.confrelid = w.objid AND c.conrelid <> ALL($1) AND (c.confdeltype IN ('c', 'n', 'd') OR "
    "c.confupdtype IN ('c', 'n', 'd'))"
    " UNION ALL SELECT " CLASS("pg_rewrite") ", r.oid FROM pg_catalog.pg_rewrite r WHERE " SHOWN "r.ev_class = w.objid"
    " UNION ALL SELECT " CLASS("pg_policy") ", p.oid FROM pg_catalog.pg_policy p WHERE " SHOWN "p.polrelid = w.objid"
    " UNION ALL SELECT " CLASS("pg_attrdef") ", a.oid FROM pg_catalog.pg_attrdef a WHERE " SHOWN "a.adrelid = w.objid"
    " UNION ALL SELECT " CLASS("pg_class") ", h.inhrelid FROM pg_catalog.pg_inherits h WHERE " SHOWN "h.inhparent = "
    "w.objid"
    " UNION ALL SELECT " CLASS("pg_constraint") ", c.oid FROM pg_catalog.pg_constraint c WHERE w.classid = "
    CLASS("pg_type") " AND c.contypid = w.objid"
    " UNION ALL SELECT " CLASS("pg_class") ", t.typrelid FROM pg_catalog.pg_type t WHERE w.classid = " CLASS("pg_type")
    " AND t.oid = w.objid AND t.typrelid <> 0) n) SELECT root, classid, objid FROM reach";

#undef CLASS
#undef IS_RELATION
#undef UNSHOWN
#undef SHOWN

struct Reached {
  Oid root, classid, objid;
};

// The objects reached from the roots over the edges (palloc'd, *count of them).
Reached* reach(const Oid* roots, int count, int edges, int* reached) {
  Datum* items = static_cast<Datum*>(palloc(sizeof(Datum) * static_cast<size_t>(count > 0 ? count : 1)));
  for (int i = 0; i < count; ++i) items[i] = ObjectIdGetDatum(roots[i]);
  Oid types[3] = {OIDARRAYOID, INT4OID, OIDOID};
  Datum values[3] = {PointerGetDatum(construct_array(items, count, OIDOID, sizeof(Oid), true, TYPALIGN_INT)),
                     Int32GetDatum(edges), ObjectIdGetDatum(FirstNormalObjectId)};
  run_checked(kReachQuery, nullptr, 0, InvalidOid, 3, types, values, nullptr, true);
  *reached = static_cast<int>(SPI_processed);
  Reached* out = static_cast<Reached*>(palloc(sizeof(Reached) * (SPI_processed + 1)));
  for (uint64 i = 0; i < SPI_processed; ++i) {
    bool null = false;
    HeapTuple row = SPI_tuptable->vals[i];
    out[i] = {DatumGetObjectId(SPI_getbinval(row, SPI_tuptable->tupdesc, 1, &null)),
              DatumGetObjectId(SPI_getbinval(row, SPI_tuptable->tupdesc, 2, &null)),
              DatumGetObjectId(SPI_getbinval(row, SPI_tuptable->tupdesc, 3, &null))};
  }
  return out;
}

// A table whose change or reading another session's lock can hold up.
bool lockable(char kind) {
  return kind == RELKIND_RELATION || kind == RELKIND_PARTITIONED_TABLE || kind == RELKIND_FOREIGN_TABLE ||
         kind == RELKIND_VIEW || kind == RELKIND_MATVIEW;
}

// The owner of an object of a catalogue with owners (InvalidOid for one without: a trigger,
// rule, policy, default or constraint is its table's or type's).
Oid object_owner(Oid classid, Oid objid) {
  if (!is_objectclass_supported(classid)) return InvalidOid;
  const AttrNumber column = get_object_attnum_owner(classid);
  if (column == InvalidAttrNumber) return InvalidOid;
  Relation catalog = table_open(classid, AccessShareLock);
  HeapTuple row = get_catalog_object_by_oid(catalog, get_object_attnum_oid(classid), objid);
  Oid owner = InvalidOid;
  if (HeapTupleIsValid(row)) {
    bool null = true;
    const Datum value = heap_getattr(row, column, RelationGetDescr(catalog), &null);
    if (!null) owner = DatumGetObjectId(value);
  }
  table_close(catalog, AccessShareLock);
  return owner;
}

const char* table_name(Oid relation) {
  const char* schema = get_namespace_name(get_rel_namespace(relation));
  const char* name = get_rel_name(relation);
  return schema && name ? quote_qualified_identifier(schema, name) : "(a dropped table)";
}

void hold_back(Oid root, const char* reason) {
  ereport(ERROR, (errcode(ERRCODE_INSUFFICIENT_PRIVILEGE),
                  errmsg("table %s is held back from its owner's maintenance: %s", table_name(root), reason),
                  errhint("The administrator's maintenance runs only what the tables' owner chose.")));
}

// A role that holds TRIGGER on a reached table first (what it may add there is no dependency
// yet), then every reached object's owner.
void check_reached(const Reached* reached, int count, Oid owner) {
  for (int i = 0; i < count; ++i) {
    const Reached& r = reached[i];
    const ObjectAddress address = {r.classid, r.objid, 0};
    Oid holder = InvalidOid;
    if (r.classid == RelationRelationId && lockable(get_rel_relkind(r.objid)) &&
        foreign_trigger_holder(r.objid, owner, &holder)) {
      const char* role = holder == ACL_ID_PUBLIC ? "PUBLIC" : GetUserNameFromId(holder, true);
      hold_back(r.root, psprintf("role %s, neither its owner nor the system, holds TRIGGER on %s",
                                 role ? role : "(dropped)", getObjectDescription(&address, true)));
    }
  }
  for (int i = 0; i < count; ++i) {
    const Reached& r = reached[i];
    const ObjectAddress address = {r.classid, r.objid, 0};
    const Oid object_role = object_owner(r.classid, r.objid);
    if (OidIsValid(object_role) && object_role != owner && !system_role(object_role)) {
      const char* role = GetUserNameFromId(object_role, true);
      hold_back(r.root, psprintf("its change reaches %s, which belongs to role %s, neither its owner nor the system",
                                 getObjectDescription(&address, true), role ? role : "(dropped)"));
    }
  }
}

}  // namespace

// Whether a role that is neither the owner nor the system's holds TRIGGER on the relation (the
// role, PUBLIC included, in *holder).
bool foreign_trigger_holder(Oid relation, Oid owner, Oid* holder) {
  HeapTuple row = SearchSysCache1(RELOID, ObjectIdGetDatum(relation));
  if (!HeapTupleIsValid(row)) return false;
  bool null = true;
  const Datum acl = SysCacheGetAttr(RELOID, row, Anum_pg_class_relacl, &null);
  bool found = false;
  if (!null) {
    Acl* items = DatumGetAclP(acl);
    const AclItem* item = ACL_DAT(items);
    for (int i = 0; i < ACL_NUM(items) && !found; ++i) {
      const Oid grantee = item[i].ai_grantee;
      if ((ACLITEM_GET_PRIVS(item[i]) & ACL_TRIGGER) && grantee != owner &&
          (grantee == ACL_ID_PUBLIC || !system_role(grantee))) {
        *holder = grantee;
        found = true;
      }
    }
  }
  ReleaseSysCache(row);
  return found;
}

void lock_and_check_reach(const Oid* roots, int count, int edges, Oid owner) {
  List* locked = NIL;
  for (int i = 0; i < count; ++i) locked = lappend_oid(locked, roots[i]);
  Reached* reached = nullptr;
  int found = 0;
  for (int round = 0;; ++round) {
    if (round == kLookups)
      ereport(ERROR, (errcode(ERRCODE_OBJECT_NOT_IN_PREREQUISITE_STATE),
                      errmsg("the tables a change of %s reaches kept changing while they were locked",
                             table_name(roots[0]))));
    reached = reach(roots, count, edges, &found);
    bool grew = false;
    for (int i = 0; i < found; ++i) {
      const Oid relation = reached[i].objid;
      if (reached[i].classid != RelationRelationId || list_member_oid(locked, relation) ||
          !lockable(get_rel_relkind(relation)))
        continue;
      await(relation);
      LockRelationOid(relation, RowExclusiveLock);
      locked = lappend_oid(locked, relation);
      grew = true;
    }
    if (!grew) break;
  }
  if (OidIsValid(owner)) check_reached(reached, found, owner);
}

namespace {

// The statement being run by this module, whose parsed form must read exactly the tables that
// were locked and checked, and for the administrator's maintenance the owner whose tables what
// it reaches beyond them must be.
struct ParseGuard {
  const char* text;
  const Oid* tables;
  int count;
  Oid owner;
  bool checked;
};
ParseGuard* running = nullptr;
post_parse_analyze_hook_type next_post_parse_analyze = nullptr;

bool among(const Oid* tables, int count, Oid relation) {
  for (int i = 0; i < count; ++i)
    if (tables[i] == relation) return true;
  return false;
}

void check_parsed_tables(ParseState* parse, Query* query, JumbleState* jumble) {
  if (next_post_parse_analyze) next_post_parse_analyze(parse, query, jumble);
  if (OidIsValid(switched_owner())) check_switched_parse(parse, query, own_statement(parse->p_sourcetext));
  ParseGuard* guard = running;
  if (!guard || parse->p_sourcetext != guard->text) return;
  guard->checked = true;
  List* read = NIL;
  List* items = NIL;
  bool row_security = false;
  extract_query_dependencies(reinterpret_cast<Node*>(query), &read, &items, &row_security);
  bool same = true;
  ListCell* cell = nullptr;
  foreach (cell, read)
    same = same && among(guard->tables, guard->count, lfirst_oid(cell));
  for (int i = 0; i < guard->count; ++i) same = same && list_member_oid(read, guard->tables[i]);
  if (!same)
    ereport(ERROR, (errcode(ERRCODE_OBJECT_NOT_IN_PREREQUISITE_STATE),
                    errmsg("the statement no longer reads the tables that were locked and checked")));
  // What the statement reaches beyond its tables, locked (each wait named) and for the
  // administrator's maintenance checked, before the rewriter or the planner takes it. The
  // statement's own waits stay what they were.
  char outer[sizeof awaited];
  memcpy(outer, awaited, sizeof awaited);
  const bool outer_rows = awaited_rows;
  if (SPI_connect() != SPI_OK_CONNECT)
    ereport(ERROR, (errcode(ERRCODE_INTERNAL_ERROR), errmsg("the statement's check could not connect to SPI")));
  ParseGuard* self = running;
  running = nullptr;
  lock_and_check_reach(guard->tables, guard->count, kShownEdges, guard->owner);
  running = self;
  SPI_finish();
  memcpy(awaited, outer, sizeof awaited);
  awaited_rows = outer_rows;
}

}  // namespace

namespace {
// The module's own statement texts being run now, innermost first (their parse is no text made
// at run time).
struct OwnText {
  const char* text;
  const OwnText* outer;
};
const OwnText* own_texts = nullptr;
}  // namespace

bool own_statement(const char* text) {
  for (const OwnText* t = own_texts; t; t = t->outer)
    if (t->text == text) return true;
  return false;
}

int run_checked(const char* text, const Oid* tables, int count, Oid owner, int arguments, Oid* types, Datum* values,
                const char* nulls, bool read_only) {
  const OwnText own = {text, own_texts};
  ParseGuard guard = {text, tables, count, owner, false};
  ParseGuard* outer = running;
  if (tables) running = &guard;
  own_texts = &own;
  volatile int rc = 0;
  PG_TRY();
  { rc = SPI_execute_with_args(text, arguments, types, values, nulls, read_only, 0); }
  PG_FINALLY();
  {
    running = outer;
    own_texts = own.outer;
  }
  PG_END_TRY();
  if (rc < 0) ereport(ERROR, (errcode(ERRCODE_INTERNAL_ERROR), errmsg("%s", SPI_result_code_string(rc))));
  if (tables && !guard.checked)
    ereport(ERROR, (errcode(ERRCODE_INTERNAL_ERROR), errmsg("the statement was not checked")));
  return rc;
}

namespace {

// The relation a row wait's context names ("... tuple (0,1) in relation \"name\""), or null.
char* relation_in_context(const char* context) {
  const char* marker = context ? strstr(context, "in relation \"") : nullptr;
  if (!marker) return nullptr;
  const char* start = marker + strlen("in relation \"");
  const char* end = strchr(start, '"');
  return end ? pnstrdup(start, static_cast<Size>(end - start)) : nullptr;
}

}  // namespace

// Rounded up to whole seconds, never more than lock_timeout takes (whole milliseconds in an int).
int lock_wait_seconds() {
  if (LockTimeout <= 0) return kLockWaitSeconds;
  return Min(LockTimeout / 1000 + (LockTimeout % 1000 != 0), PG_INT32_MAX / 1000);
}

void run_bounded(void (*work)(void*), void* argument) {
  const volatile int seconds = lock_wait_seconds();  // read again after a longjmp
  const int nest = NewGUCNestLevel();
  set_config_option("search_path", "pg_catalog, pg_temp", PGC_USERSET, PGC_S_SESSION, GUC_ACTION_SAVE, true, 0,
                    false);
  // The session's own bound to the millisecond: what is left of its request's.
  char bound[16];
  snprintf(bound, sizeof bound, "%dms", LockTimeout > 0 ? LockTimeout : seconds * 1000);
  set_config_option("lock_timeout", bound, PGC_USERSET, PGC_S_SESSION, GUC_ACTION_SAVE, true, 0, false);
  awaited[0] = '\0';
  awaited_rows = false;
  MemoryContext memory = CurrentMemoryContext;
  PG_TRY();
  { work(argument); }
  PG_CATCH();
  {
    MemoryContextSwitchTo(memory);
    const ErrorData* error = CopyErrorData();
    if (error->sqlerrcode != ERRCODE_LOCK_NOT_AVAILABLE || !awaited[0]) PG_RE_THROW();
    FlushErrorState();
    if (!awaited_rows)
      ereport(ERROR, (errcode(ERRCODE_OBJECT_IN_USE),
                      errmsg("table %s is in use by another session: a lock on it was not granted within %d seconds",
                             awaited, seconds)));
    // A row's wait names its table in its context: the changed table's, or one its change
    // reaches (a cascade's, a trigger's).
    const char* named = relation_in_context(error->context);
    const char* dot = strrchr(awaited, '.');
    if (named && dot && strcmp(dot + 1, quote_identifier(named)) != 0)
      ereport(ERROR, (errcode(ERRCODE_OBJECT_IN_USE),
                      errmsg("table %s, which a change of %s reaches, is in use by another session: a lock on a row "
                             "of it was not granted within %d seconds",
                             quote_identifier(named), awaited, seconds)));
    ereport(ERROR, (errcode(ERRCODE_OBJECT_IN_USE),
                    errmsg("table %s is in use by another session: a lock on a row of it was not granted within %d "
                           "seconds",
                           awaited, seconds)));
  }
  PG_END_TRY();
  AtEOXact_GUC(false, nest);
}

namespace {
// The owner of the switch in force (InvalidOid outside it); also published to the backend's
// other modules of the system through a rendezvous variable, which only C code can reach.
Oid g_switched_owner = InvalidOid;

// The switch in force: the table a refusal names, and the first refusal of another role's code
// (kept where no subtransaction's end frees it, so that the work ends with it even where the
// owner's code caught it).
struct Switch {
  Oid table;
  char refusal[1024];
};
Switch* g_switch = nullptr;

}  // namespace

Oid switched_owner() { return g_switched_owner; }

Oid calling_role() { return OidIsValid(g_switched_owner) ? g_switched_owner : GetSessionUserId(); }

void hold_back_in_switch(const char* reason, bool sticky) {
  if (!g_switch) ereport(ERROR, (errcode(ERRCODE_INSUFFICIENT_PRIVILEGE), errmsg("%s", reason)));
  const char* text = psprintf("table %s is held back from its owner's maintenance: %s", table_name(g_switch->table),
                              reason);
  if (sticky && !g_switch->refusal[0]) snprintf(g_switch->refusal, sizeof g_switch->refusal, "%s", text);
  ereport(ERROR, (errcode(ERRCODE_INSUFFICIENT_PRIVILEGE), errmsg("%s", text),
                  errhint("The administrator's maintenance runs only what the tables' owner chose.")));
}

namespace {

// The session's own cursors (the administrator's: its server's result sets, by names one may
// guess), out of the reach of the owner's code while the switch is in force: PL/pgSQL's FETCH,
// MOVE and CLOSE of a cursor by name run no statement the switch's guards see. Each ready one is
// pinned (no CLOSE drops it) and marked not ready (no FETCH or MOVE runs it) until the switch
// ends, however it ends. Their names are read before the switch, as the administrator.
List* hide_cursors() {
  run_checked("SELECT name FROM pg_catalog.pg_cursors", nullptr, 0, InvalidOid, 0, nullptr, nullptr, nullptr, true);
  List* hidden = NIL;
  for (uint64 i = 0; i < SPI_processed; ++i) {
    const char* name = SPI_getvalue(SPI_tuptable->vals[i], SPI_tuptable->tupdesc, 1);
    Portal portal = name ? GetPortalByName(name) : nullptr;
    if (PortalIsValid(portal) && portal->status == PORTAL_READY && !portal->portalPinned)
      hidden = lappend(hidden, portal);
  }
  // Marked once all are known: nothing here can fail and leave one marked.
  ListCell* cell = nullptr;
  foreach (cell, hidden) {
    Portal portal = static_cast<Portal>(lfirst(cell));
    PinPortal(portal);
    portal->status = PORTAL_NEW;
  }
  return hidden;
}

void show_cursors(List* hidden) {
  ListCell* cell = nullptr;
  foreach (cell, hidden) {
    Portal portal = static_cast<Portal>(lfirst(cell));
    portal->status = PORTAL_READY;
    UnpinPortal(portal);
  }
}

}  // namespace

void as_owner(Oid owner, Oid table, void (*work)(void*), void* argument) {
  List* volatile hidden = hide_cursors();
  Oid caller = InvalidOid;
  int context = 0;
  GetUserIdAndSecContext(&caller, &context);
  const Oid outer = g_switched_owner;
  Switch* outer_switch = g_switch;
  Switch in_force = {table, {0}};
  void** published = find_rendezvous_variable(kSwitchedOwnerVariable);
  MemoryContext memory = CurrentMemoryContext;
  void* volatile outer_clock = nullptr;
  // Why the table is held back when her code ran out of time in this switch (else null); the
  // clock goes back to the outer one.
  auto end_switch = [&] {
    const char* ran_out = stop_owner_clock(outer_clock);
    g_switched_owner = outer;
    g_switch = outer_switch;
    forget_running_functions();
    show_cursors(hidden);
    return ran_out;
  };
  SetUserIdAndSecContext(owner, context | SECURITY_LOCAL_USERID_CHANGE | SECURITY_RESTRICTED_OPERATION);
  g_switched_owner = owner;
  g_switch = &in_force;
  *published = &g_switched_owner;
  forget_running_functions();
  outer_clock = start_owner_clock(owner);
  const char* volatile reason = nullptr;
  PG_TRY();
  {
    refuse_spent_share();
    work(argument);  // an error ends the (sub)transaction, which restores the user
  }
  PG_CATCH();
  {
    MemoryContextSwitchTo(memory);
    reason = end_switch();
    // The owner's code ran out of time: whatever its statement's cancel became on its way (her
    // code may have caught it), the table is held back for that; a lock wait that ran out is
    // answered as what it waited for (run_bounded).
    if (!reason || CopyErrorData()->sqlerrcode == ERRCODE_LOCK_NOT_AVAILABLE) PG_RE_THROW();
    FlushErrorState();
    QueryCancelPending = false;
    hold_back(table, reason);
  }
  PG_END_TRY();
  reason = end_switch();
  SetUserIdAndSecContext(caller, context);
  if (reason) {
    QueryCancelPending = false;  // a cancel the timer asked for that nothing met any more
    hold_back(table, reason);
  }
  if (in_force.refusal[0])
    ereport(ERROR, (errcode(ERRCODE_INSUFFICIENT_PRIVILEGE), errmsg("%s", in_force.refusal),
                    errhint("The administrator's maintenance runs only what the tables' owner chose.")));
}

void guard_versioned_change_parses() {
  next_post_parse_analyze = post_parse_analyze_hook;
  post_parse_analyze_hook = check_parsed_tables;
}

}  // namespace gvbclisrv

extern "C" {

PGDLLEXPORT Datum gvbcli_calling_role(PG_FUNCTION_ARGS);
PG_FUNCTION_INFO_V1(gvbcli_calling_role);

// gvbcli.calling_role(): who calls the system's routines (see calling_role). The system's
// PL/pgSQL routines ask it as they start: inside the switch, only the switch's own statements.
Datum gvbcli_calling_role(PG_FUNCTION_ARGS) {
  gvbclisrv::check_routine_call("gvbcli.calling_role()");
  PG_RETURN_OID(gvbclisrv::calling_role());
}

}  // extern "C"
