// The changes of a registration's versioned tables that the state tree's work (deletion of
// states' edits, merge, trim, compression) and the versioned row operations (copy, restore,
// equivalences) make: fixed statements (forms) written here from the registration as the
// instance's catalogue records it and from the tables' own catalogue entries, with the states
// and row ids as parameters; no statement text and no table comes from a caller.
//
// Two entry points run the same forms. gvbcli.change_versioned runs a user's own work as that
// user, with the user's rights, as when the user writes the tables directly: row security
// applies and the owner's triggers see the user. gvbcli.change_versioned_as_owner is the
// administrator's maintenance of another's tables: it locks the tables, checks them and the
// code that a change of them runs, and only then becomes their owner in a security-restricted
// operation, as VACUUM and REINDEX do, before anything of the statement is parsed.
//
// Both wait a bounded time for another session's locks on the tables (kLockWaitSeconds): a
// user's open transaction holds back the work on that user's tables alone, and the wait that
// runs out is the refusal of the table, not the rollback of the caller's whole transaction.
#include "cli/server/cli_cursor_server.h"

extern "C" {
#include "access/relation.h"
#include "access/tupdesc.h"
#include "catalog/namespace.h"
#include "catalog/pg_class.h"
#include "catalog/pg_inherits.h"
#include "lib/stringinfo.h"
#include "nodes/pg_list.h"
#include "optimizer/optimizer.h"
#include "parser/analyze.h"
#include "parser/scansup.h"
#include "storage/lmgr.h"
#include "utils/acl.h"
#include "utils/array.h"
#include "utils/guc.h"
#include "utils/rel.h"
#include "utils/syscache.h"

PGDLLEXPORT Datum gvbcli_change_versioned(PG_FUNCTION_ARGS);
PGDLLEXPORT Datum gvbcli_change_versioned_as_owner(PG_FUNCTION_ARGS);
PG_FUNCTION_INFO_V1(gvbcli_change_versioned);
PG_FUNCTION_INFO_V1(gvbcli_change_versioned_as_owner);
}  // extern "C"

namespace gvbclisrv {

namespace {

// The administrator, whose catalogue names the registrations and whose session alone changes
// another's tables as their owner.
constexpr const char* kAdministrator = "gvb";

// How long a change waits for a lock that another session holds on one of its tables (the
// tables' own locks and those of the rows its statement meets).
constexpr int kLockWaitSeconds = 5;

// The table whose lock the change waits for now, named when the wait runs out.
char awaited[2 * NAMEDATALEN + 8];

void await(const char* schema, const char* name) {
  snprintf(awaited, sizeof awaited, "%s", quote_qualified_identifier(schema, name));
}
void await(Oid relation) {
  const char* schema = get_namespace_name(get_rel_namespace(relation));
  const char* name = get_rel_name(relation);
  if (schema && name) await(schema, name);
}

// The registration's tables: the business table and its adds, deletes and equivalence tables
// ("a<id>", "d<id>", "e<id>" beside it in the owner's schema).
enum Table { kBusiness = 0, kAdds = 1, kDeletes = 2, kEquivalences = 3, kTables = 4 };
constexpr char kMarks[kTables] = {'B', 'A', 'D', 'E'};
constexpr char kPrefixes[kTables] = {0, 'a', 'd', 'e'};

// Every form takes the same parameters: $1 the target state, $2 and $3 two state lists, $4
// another state, $5 row ids. In the text: {B} {A} {D} {E} the tables, {K} the row-id column,
// {COLS} the business table's columns and {COLS:x} the same under the alias x.

// The rows that the lineage L (a list parameter) sees, from the business and the adds table:
// the base rows L did not delete and the adds rows current in L, with the select lists given.
#define LINEAGE_VIEW(L, FROM_BASE, FROM_ADDS)                                                                  \
  "(SELECT " FROM_BASE " FROM {B} b WHERE NOT EXISTS (SELECT 1 FROM {D} d WHERE d.gvb_state_id = 0 AND "     \
  "d.deleted_at = ANY(" L ") AND b.{K} = d.gvb_deletes_row_id) UNION ALL SELECT " FROM_ADDS " FROM {A} a WHERE " \
  "(a.{K}, a.gvb_state_id) NOT IN (SELECT gvb_deletes_row_id, gvb_state_id FROM {D} WHERE deleted_at = ANY(" L \
  ")) AND a.gvb_state_id = ANY(" L "))"
// Its row versions: the state that added each (0 for base rows) and the row id.
#define AS_OF(L) LINEAGE_VIEW(L, "0 AS gvb_state_id, b.{K}", "a.gvb_state_id, a.{K}")
// Its rows with the business table's columns.
#define ROWS_AS_OF(L) LINEAGE_VIEW(L, "{COLS:b}", "{COLS:a}")
// The adds rows current in L.
#define CURRENT_ADDS(L)                                                                                          \
  "(SELECT a.gvb_state_id, a.{K} FROM {A} a WHERE (a.{K}, a.gvb_state_id) NOT IN (SELECT gvb_deletes_row_id, " \
  "gvb_state_id FROM {D} WHERE deleted_at = ANY(" L ")) AND a.gvb_state_id = ANY(" L "))"
// The listed rows ($5) that the lineage $2 sees.
#define LISTED_AND_SEEN "(SELECT w.{K} FROM " AS_OF("$2") " w WHERE w.{K} = ANY($5))"
#define EQUIVALENCE_COLUMNS "{E} (gvb_state_id, gvb_row_id, equivalence_state_id)"

// The forms, numbered from 1 as the server library's DB_VC_ names (svrsys/db_core.h) number
// them. The first table a form names is the one it changes.
const char* const kForms[] = {
    // 1-3: a state list's edits removed ($2 the states).
    "DELETE FROM {A} WHERE gvb_state_id = ANY($2)",
    "DELETE FROM {D} WHERE gvb_state_id = ANY($2) OR deleted_at = ANY($2)",
    "DELETE FROM {E} WHERE gvb_state_id = ANY($2) OR equivalence_state_id = ANY($2)",
    // 4-7: a merge copies the edits of the branch $2 into the new state $1 whose lineage is $3.
    "INSERT INTO {A} ({COLS}, gvb_state_id) SELECT {COLS:a}, $1 FROM {A} a WHERE a.gvb_state_id = ANY($2) AND NOT "
    "EXISTS (SELECT 1 FROM {D} d WHERE d.deleted_at = ANY($2) AND a.gvb_state_id = d.gvb_state_id AND a.{K} = "
    "d.gvb_deletes_row_id)",
    "INSERT INTO {D} (gvb_state_id, gvb_deletes_row_id, deleted_at) SELECT a.gvb_state_id, d.gvb_deletes_row_id, $1 "
    "FROM (SELECT x.{K}, x.gvb_state_id FROM {A} x WHERE x.gvb_state_id = ANY($3) AND NOT EXISTS (SELECT 1 FROM {D} "
    "y WHERE y.deleted_at = ANY($3) AND y.gvb_state_id = x.gvb_state_id AND y.gvb_deletes_row_id = x.{K}) UNION ALL "
    "SELECT b.{K}, 0 FROM {B} b WHERE NOT EXISTS (SELECT 1 FROM {D} y WHERE y.deleted_at = ANY($3) AND "
    "y.gvb_deletes_row_id = b.{K})) a, (SELECT DISTINCT gvb_deletes_row_id FROM {D} WHERE deleted_at = ANY($2)) d "
    "WHERE a.{K} = d.gvb_deletes_row_id",
    "INSERT INTO " EQUIVALENCE_COLUMNS " SELECT $1, a.{K}, a.gvb_state_id FROM {A} a WHERE a.gvb_state_id = ANY($2) "
    "AND NOT EXISTS (SELECT 1 FROM {D} d WHERE d.deleted_at = ANY($2) AND a.gvb_state_id = d.gvb_state_id AND a.{K} "
    "= d.gvb_deletes_row_id)",
    "INSERT INTO " EQUIVALENCE_COLUMNS " SELECT a.gvb_state_id, a.{K}, $1 FROM {A} a WHERE a.gvb_state_id = ANY($2) "
    "AND NOT EXISTS (SELECT 1 FROM {D} d WHERE d.deleted_at = ANY($2) AND a.gvb_state_id = d.gvb_state_id AND a.{K} "
    "= d.gvb_deletes_row_id)",
    // 8-14: the lineage $2 of the state $1 becomes base data; $3 the consumed states.
    "UPDATE {E} AS tgt SET gvb_state_id = 0 WHERE EXISTS (SELECT 1 FROM " AS_OF("$2") " AS src WHERE src.gvb_state_id "
    "= tgt.gvb_state_id AND src.{K} = tgt.gvb_row_id)",
    "UPDATE {E} SET equivalence_state_id = 0 WHERE equivalence_state_id = ANY($2) AND gvb_state_id <> 0",
    "DELETE FROM {B} WHERE {K} IN (SELECT DISTINCT gvb_deletes_row_id FROM {D} WHERE deleted_at = ANY($2))",
    "INSERT INTO {B} ({COLS}) SELECT {COLS:a} FROM {A} a WHERE a.gvb_state_id = ANY($2) AND NOT EXISTS (SELECT 1 "
    "FROM {D} d WHERE a.{K} = d.gvb_deletes_row_id AND a.gvb_state_id = d.gvb_state_id AND d.deleted_at = ANY($2))",
    "DELETE FROM {A} WHERE gvb_state_id = ANY($3) OR gvb_state_id = $1",
    "DELETE FROM {D} WHERE deleted_at = ANY($3) OR deleted_at = $1",
    "UPDATE {D} SET gvb_state_id = 0 WHERE gvb_state_id = ANY($2)",
    // 15-19: the states $3 trimmed into the state $1, the lineage $2 from the upper state down.
    "UPDATE {E} AS tgt SET gvb_state_id = $1 WHERE EXISTS (SELECT 1 FROM " CURRENT_ADDS("$2") " AS src WHERE "
    "src.gvb_state_id = tgt.gvb_state_id AND src.{K} = tgt.gvb_row_id)",
    "UPDATE {E} AS e SET equivalence_state_id = $1 WHERE e.equivalence_state_id = ANY($2) AND e.gvb_state_id <> $1 "
    "AND NOT EXISTS (SELECT 1 FROM {D} d WHERE d.gvb_deletes_row_id = e.gvb_row_id AND d.deleted_at = ANY($2) AND "
    "e.equivalence_state_id < d.deleted_at)",
    "UPDATE {A} AS a SET gvb_state_id = $1 WHERE a.gvb_state_id = ANY($2) AND NOT EXISTS (SELECT 1 FROM {D} d WHERE "
    "d.deleted_at = ANY($2) AND a.{K} = d.gvb_deletes_row_id AND a.gvb_state_id = d.gvb_state_id)",
    "UPDATE {D} SET deleted_at = $1 WHERE deleted_at = ANY($2) AND gvb_state_id <> ALL($2)",
    "UPDATE {D} SET gvb_state_id = $1 WHERE deleted_at <> ALL($2) AND gvb_state_id = ANY($2)",
    // 20-23 (and 24, 25, 26, 27 with equivalences): the listed rows $5 take in the target $1
    // (lineage $3) the versions they have in the source $4 (lineage $2).
    "DELETE FROM {A} WHERE gvb_state_id = $1 AND {K} IN " LISTED_AND_SEEN,
    "DELETE FROM {E} WHERE (gvb_state_id = $1 OR equivalence_state_id = $1) AND gvb_row_id IN " LISTED_AND_SEEN,
    "INSERT INTO {D} (gvb_state_id, gvb_deletes_row_id, deleted_at) SELECT t.gvb_state_id, t.{K}, $1 FROM " AS_OF("$3")
    " t WHERE t.{K} IN " LISTED_AND_SEEN,
    "INSERT INTO {A} ({COLS}, gvb_state_id) SELECT {COLS:v}, $1 FROM " ROWS_AS_OF("$2") " v WHERE v.{K} = ANY($5)",
    "INSERT INTO " EQUIVALENCE_COLUMNS " SELECT $1, e.gvb_row_id, e.equivalence_state_id FROM {E} e, " AS_OF("$2")
    " v WHERE v.{K} = ANY($5) AND e.gvb_state_id = v.gvb_state_id AND e.gvb_row_id = v.{K}",
    "INSERT INTO " EQUIVALENCE_COLUMNS " SELECT DISTINCT e.gvb_state_id, e.gvb_row_id, $1 FROM {E} e WHERE "
    "e.gvb_row_id IN " LISTED_AND_SEEN " AND e.gvb_state_id <> $4 AND e.gvb_state_id <> $1 AND "
    "e.equivalence_state_id = ANY($2) AND NOT EXISTS (SELECT 1 FROM {D} d WHERE d.deleted_at = ANY($2) AND "
    "e.gvb_row_id = d.gvb_deletes_row_id AND e.equivalence_state_id <= d.gvb_state_id)",
    // 26: the versions of the listed rows $5 that the lineage $2 sees stand for them in the state $4.
    "INSERT INTO " EQUIVALENCE_COLUMNS " SELECT v.gvb_state_id, v.{K}, $4 FROM " AS_OF("$2") " v WHERE v.{K} = ANY($5)",
    "INSERT INTO " EQUIVALENCE_COLUMNS " SELECT t.gvb_state_id, t.{K}, $4 FROM " AS_OF("$3") " t WHERE t.{K} IN "
    LISTED_AND_SEEN,
    // 28-31: the edits of the listed rows $5 made in the state $1 removed (28, 29 the equivalences).
    "DELETE FROM {E} WHERE equivalence_state_id = $1 AND gvb_row_id IN (SELECT a.{K} FROM {A} a WHERE a.{K} = ANY($5) "
    "AND a.gvb_state_id = $1)",
    "DELETE FROM {E} WHERE gvb_state_id = $1 AND gvb_row_id = ANY($5)",
    "DELETE FROM {A} WHERE gvb_state_id = $1 AND {K} = ANY($5)",
    "DELETE FROM {D} WHERE deleted_at = $1 AND gvb_deletes_row_id = ANY($5)",
    // 32: the entries that 26 makes removed.
    "DELETE FROM {E} WHERE (gvb_state_id, gvb_row_id) IN (SELECT v.gvb_state_id, v.{K} FROM " AS_OF("$2")
    " v WHERE v.{K} = ANY($5)) AND equivalence_state_id = $4",
};
constexpr int kFormCount = sizeof kForms / sizeof kForms[0];

#undef LINEAGE_VIEW
#undef AS_OF
#undef ROWS_AS_OF
#undef CURRENT_ADDS
#undef LISTED_AND_SEEN
#undef EQUIVALENCE_COLUMNS

constexpr int kParameters = 5;
constexpr int kFirstParameter = 2;  // the procedures' arguments: form, registration, then $1 to $5

// Whether the form's statement reads or changes the table.
bool in_statement(const char* form, Table t) {
  const char mark[] = {'{', kMarks[t], '}', '\0'};
  return strstr(form, mark) != nullptr;
}

// Whether the form needs the table: in its statement, or the business table for the row-id
// column or the columns it names.
bool needs(const char* form, Table t) {
  return in_statement(form, t) || (t == kBusiness && (strstr(form, "{K}") || strstr(form, "{COLS")));
}

Table changed_table(const char* form) {
  for (const char* p = form; (p = strchr(p, '{')) != nullptr; ++p)
    for (int t = 0; t < kTables; ++t)
      if (p[1] == kMarks[t] && p[2] == '}') return static_cast<Table>(t);
  return kTables;
}

// The statement being run by this module, whose parsed form must read exactly the tables that
// were locked and checked.
struct ParseGuard {
  const char* text;
  const Oid* tables;
  int count;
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
}

// Runs the text through SPI as one statement parsed, planned and run at once; its parsed form
// must read exactly the given tables (any, for a read of the system catalogue: no tables).
int run_checked(const char* text, const Oid* tables, int count, int arguments, Oid* types, Datum* values,
                const char* nulls, bool read_only) {
  if (!tables) {
    const int rc = SPI_execute_with_args(text, arguments, types, values, nulls, read_only, 0);
    if (rc < 0) ereport(ERROR, (errcode(ERRCODE_INTERNAL_ERROR), errmsg("%s", SPI_result_code_string(rc))));
    return rc;
  }
  ParseGuard guard = {text, tables, count, false};
  ParseGuard* outer = running;
  running = &guard;
  volatile int rc = 0;
  PG_TRY();
  { rc = SPI_execute_with_args(text, arguments, types, values, nulls, read_only, 0); }
  PG_FINALLY();
  { running = outer; }
  PG_END_TRY();
  if (rc < 0) ereport(ERROR, (errcode(ERRCODE_INTERNAL_ERROR), errmsg("%s", SPI_result_code_string(rc))));
  if (!guard.checked) ereport(ERROR, (errcode(ERRCODE_INTERNAL_ERROR), errmsg("the statement was not checked")));
  return rc;
}

Oid table_named(const char* schema, const char* name) {
  const Oid space = get_namespace_oid(schema, true);
  return OidIsValid(space) ? get_relname_relid(name, space) : InvalidOid;
}

// The table of that name locked; the name looked up again once the lock is held, since it may
// have gone to another table while the lock was awaited. No right on the schema is needed.
Oid lock_table(const char* schema, const char* name, LOCKMODE mode) {
  constexpr int kLookups = 10;
  for (int i = 0; i < kLookups; ++i) {
    const Oid relation = table_named(schema, name);
    if (!OidIsValid(relation))
      ereport(ERROR, (errcode(ERRCODE_UNDEFINED_TABLE), errmsg("relation \"%s.%s\" does not exist", schema, name)));
    await(schema, name);
    LockRelationOid(relation, mode);
    if (table_named(schema, name) == relation) {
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

// A name of the catalogue as an unquoted identifier reads it.
char* folded(const char* name) { return downcase_identifier(name, static_cast<int>(strlen(name)), false, false); }

// The registration as the instance's catalogue (the administrator's table_registry) records it:
// the owner's schema, the business table and the row-id column as recorded.
struct Registration {
  int32 id;
  char* schema;
  char* table;
  char* row_id;  // null when none is recorded
};

Registration read_registration(int32 id) {
  const Oid administrator = get_role_oid(kAdministrator, true);
  const Oid catalogue = lock_table(kAdministrator, "table_registry", AccessShareLock);
  if (!OidIsValid(administrator) || owner_of(catalogue) != administrator)
    ereport(ERROR, (errcode(ERRCODE_INSUFFICIENT_PRIVILEGE),
                    errmsg("%s.table_registry is not the administrator's catalogue", kAdministrator)));
  Oid types[1] = {INT4OID};
  Datum values[1] = {Int32GetDatum(id)};
  run_checked("SELECT owner, table_name, rowid_column FROM gvb.table_registry WHERE registration_id = $1", &catalogue,
              1, 1, types, values, nullptr, true);
  if (SPI_processed != 1)
    ereport(ERROR, (errcode(ERRCODE_UNDEFINED_OBJECT), errmsg("registration %d does not exist", id)));
  Registration r = {id, SPI_getvalue(SPI_tuptable->vals[0], SPI_tuptable->tupdesc, 1),
                    SPI_getvalue(SPI_tuptable->vals[0], SPI_tuptable->tupdesc, 2),
                    SPI_getvalue(SPI_tuptable->vals[0], SPI_tuptable->tupdesc, 3)};
  if (!r.schema || !r.table)
    ereport(ERROR, (errcode(ERRCODE_NULL_VALUE_NOT_ALLOWED), errmsg("registration %d names no table", id)));
  r.schema = folded(r.schema);
  r.table = folded(r.table);
  return r;
}

// The row-id column as the business table names it: as recorded, else folded as an unquoted
// identifier is (42703 when the table has neither).
char* row_id_column(Oid business, const Registration& r) {
  if (!r.row_id)
    ereport(ERROR, (errcode(ERRCODE_UNDEFINED_COLUMN), errmsg("registration %d names no row-id column", r.id)));
  if (get_attnum(business, r.row_id) != InvalidAttrNumber) return r.row_id;
  char* name = folded(r.row_id);
  if (get_attnum(business, name) == InvalidAttrNumber)
    ereport(ERROR, (errcode(ERRCODE_UNDEFINED_COLUMN), errmsg("column \"%s\" does not exist", r.row_id)));
  return name;
}

// The business table's stored columns, each quoted, with the alias in front when one is given.
void append_columns(Oid business, char alias, StringInfo out) {
  Relation relation = relation_open(business, AccessShareLock);
  TupleDesc description = RelationGetDescr(relation);
  bool first = true;
  for (int i = 0; i < description->natts; ++i) {
    Form_pg_attribute column = TupleDescAttr(description, i);
    if (column->attisdropped || column->attgenerated) continue;
    if (!first) appendStringInfoString(out, ", ");
    if (alias) appendStringInfo(out, "%c.", alias);
    appendStringInfoString(out, quote_identifier(NameStr(column->attname)));
    first = false;
  }
  relation_close(relation, AccessShareLock);
}

void append_table(Oid relation, StringInfo out) {
  const char* schema = get_namespace_name(get_rel_namespace(relation));
  const char* name = get_rel_name(relation);
  if (!schema || !name) ereport(ERROR, (errcode(ERRCODE_UNDEFINED_TABLE), errmsg("relation %u is gone", relation)));
  appendStringInfoString(out, quote_qualified_identifier(schema, name));
}

// The form's text with the tables, the row-id column and the columns filled in, every name
// from the catalogue and quoted.
char* statement_text(const char* form, const Oid* tables, const char* row_id) {
  StringInfoData out;
  initStringInfo(&out);
  for (const char* p = form; *p;) {
    const char* end = *p == '{' ? strchr(p, '}') : nullptr;
    if (!end) {
      appendStringInfoChar(&out, *p++);
      continue;
    }
    const size_t length = static_cast<size_t>(end - p) - 1;
    const char* key = p + 1;
    p = end + 1;
    if (length == 1 && *key == 'K') {
      appendStringInfoString(&out, quote_identifier(row_id));
    } else if (length == 4 && strncmp(key, "COLS", 4) == 0) {
      append_columns(tables[kBusiness], 0, &out);
    } else if (length == 6 && strncmp(key, "COLS:", 5) == 0) {
      append_columns(tables[kBusiness], key[5], &out);
    } else {
      bool table = false;
      for (int t = 0; t < kTables && !table; ++t)
        if (length == 1 && *key == kMarks[t]) {
          append_table(tables[t], &out);
          table = true;
        }
      if (!table) ereport(ERROR, (errcode(ERRCODE_INTERNAL_ERROR), errmsg("unknown mark in form %s", form)));
    }
  }
  return out.data;
}

// A table whose change would run code of a role that is neither its owner nor the system's
// (the superusers, the administrator and the catalogue's role): a trigger or rule whose
// function, or one its condition or actions call, belongs to another role. Its name, or null.
char* table_with_foreign_code(Datum tables, Oid owner) {
  Oid types[2] = {OIDARRAYOID, OIDOID};
  Datum values[2] = {tables, ObjectIdGetDatum(owner)};
  run_checked(
      "SELECT c.oid::pg_catalog.regclass::pg_catalog.text FROM pg_catalog.pg_class c WHERE c.oid = ANY($1) AND EXISTS "
      "(SELECT 1 FROM pg_catalog.pg_depend d JOIN pg_catalog.pg_proc p ON p.oid = d.refobjid WHERE d.refclassid = "
      "'pg_catalog.pg_proc'::pg_catalog.regclass AND ((d.classid = 'pg_catalog.pg_trigger'::pg_catalog.regclass AND "
      "d.objid IN (SELECT t.oid FROM pg_catalog.pg_trigger t WHERE t.tgrelid = c.oid)) OR (d.classid = "
      "'pg_catalog.pg_rewrite'::pg_catalog.regclass AND d.objid IN (SELECT r.oid FROM pg_catalog.pg_rewrite r WHERE "
      "r.ev_class = c.oid))) AND p.proowner <> $2 AND NOT EXISTS (SELECT 1 FROM pg_catalog.pg_roles o WHERE o.oid = "
      "p.proowner AND (o.rolsuper OR o.rolname IN ('gvb', 'gvb_catalogue')))) ORDER BY 1 LIMIT 1",
      nullptr, 0, 2, types, values, nullptr, true);
  return SPI_processed ? SPI_getvalue(SPI_tuptable->vals[0], SPI_tuptable->tupdesc, 1) : nullptr;
}

void require_administrator() {
  const Oid administrator = get_role_oid(kAdministrator, true);
  if (!OidIsValid(administrator) || GetUserId() != administrator || GetSessionUserId() != administrator)
    ereport(ERROR, (errcode(ERRCODE_INSUFFICIENT_PRIVILEGE),
                    errmsg("only the administrator's own session changes versioned tables as their owner")));
  // The owner's code (a trigger of a change run here) does not come back for another owner.
  if (InSecurityRestrictedOperation())
    ereport(ERROR, (errcode(ERRCODE_INSUFFICIENT_PRIVILEGE),
                    errmsg("change_versioned_as_owner cannot run inside a security-restricted operation")));
}

// The tables the form needs, locked (the changed one for its change) and, for the owner's run,
// checked: one owner, no superuser, no code of another role's on them or on the tables that
// inherit from them. Those of its statement are listed in `read`. The owner, or the caller for
// the caller's own run.
Oid lock_and_check(const char* form, const Registration& r, bool as_owner, Oid* tables, Oid* read, int* count) {
  const Table changed = changed_table(form);
  Oid owner = GetUserId();
  Oid locked[kTables];
  LOCKMODE modes[kTables];
  int locks = 0;
  *count = 0;
  for (int t = 0; t < kTables; ++t) {
    if (!needs(form, static_cast<Table>(t))) continue;
    char versioning[NAMEDATALEN];
    if (t != kBusiness) snprintf(versioning, sizeof versioning, "%c%d", kPrefixes[t], r.id);
    modes[locks] = t == changed ? RowExclusiveLock : AccessShareLock;
    tables[t] = lock_table(r.schema, t == kBusiness ? r.table : versioning, modes[locks]);
    locked[locks++] = tables[t];
    if (in_statement(form, static_cast<Table>(t))) read[(*count)++] = tables[t];
    if (!as_owner) continue;
    const Oid table_owner = owner_of(tables[t]);
    if (locks > 1 && table_owner != owner)
      ereport(ERROR, (errcode(ERRCODE_INSUFFICIENT_PRIVILEGE),
                      errmsg("the tables of registration %d belong to more than one owner", r.id)));
    owner = table_owner;
  }
  if (!as_owner) return owner;
  if (superuser_arg(owner))
    ereport(ERROR, (errcode(ERRCODE_INSUFFICIENT_PRIVILEGE),
                    errmsg("the tables of registration %d belong to a superuser", r.id)));
  List* all = NIL;
  for (int i = 0; i < locks; ++i) {
    await(locked[i]);
    all = list_concat(all, find_all_inheritors(locked[i], modes[i], nullptr));
  }
  Datum* oids = static_cast<Datum*>(palloc(sizeof(Datum) * static_cast<size_t>(list_length(all))));
  int n = 0;
  ListCell* cell = nullptr;
  foreach (cell, all)
    oids[n++] = ObjectIdGetDatum(lfirst_oid(cell));
  const Datum array = PointerGetDatum(construct_array(oids, n, OIDOID, sizeof(Oid), true, TYPALIGN_INT));
  if (const char* table = table_with_foreign_code(array, owner))
    ereport(ERROR, (errcode(ERRCODE_INSUFFICIENT_PRIVILEGE),
                    errmsg("table %s has a trigger or rule whose code belongs to neither its owner nor the system",
                           table),
                    errhint("The administrator's maintenance runs no other role's code as the owner.")));
  return owner;
}

// The registration's change in the form: its tables locked and checked, then the statement run
// (as the owner for the administrator's maintenance).
void change_locked(FunctionCallInfo fcinfo, const char* form, bool as_owner) {
  const Registration r = read_registration(PG_GETARG_INT32(1));
  Oid tables[kTables] = {InvalidOid, InvalidOid, InvalidOid, InvalidOid};
  Oid read[kTables];
  int count = 0;
  const Oid owner = lock_and_check(form, r, as_owner, tables, read, &count);
  const char* row_id = OidIsValid(tables[kBusiness]) && strstr(form, "{K}") ? row_id_column(tables[kBusiness], r) : "";
  const char* text = statement_text(form, tables, row_id);

  Oid types[kParameters] = {INT4OID, INT4ARRAYOID, INT4ARRAYOID, INT4OID, INT4ARRAYOID};
  Datum values[kParameters];
  char nulls[kParameters];
  for (int i = 0; i < kParameters; ++i) {
    const bool null = PG_ARGISNULL(kFirstParameter + i);
    values[i] = null ? Datum(0) : PG_GETARG_DATUM(kFirstParameter + i);
    nulls[i] = null ? 'n' : ' ';
  }
  Oid caller = InvalidOid;
  int context = 0;
  GetUserIdAndSecContext(&caller, &context);
  if (as_owner)
    SetUserIdAndSecContext(owner, context | SECURITY_LOCAL_USERID_CHANGE | SECURITY_RESTRICTED_OPERATION);
  // The rows the statement waits for are those of the table it changes.
  await(tables[changed_table(form)]);
  run_checked(text, read, count, kParameters, types, values, nulls, false);
  SetUserIdAndSecContext(caller, context);
}

// form, registration, target, list1, list2, other, row ids.
void change_versioned(FunctionCallInfo fcinfo, bool as_owner) {
  if (as_owner) require_administrator();
  if (PG_ARGISNULL(0) || PG_ARGISNULL(1))
    ereport(ERROR, (errcode(ERRCODE_NULL_VALUE_NOT_ALLOWED), errmsg("form and registration must not be null")));
  const int number = PG_GETARG_INT32(0);
  if (number < 1 || number > kFormCount)
    ereport(ERROR, (errcode(ERRCODE_INVALID_PARAMETER_VALUE), errmsg("no versioned change of form %d", number)));

  if (SPI_connect() != SPI_OK_CONNECT)
    ereport(ERROR, (errcode(ERRCODE_INTERNAL_ERROR), errmsg("change_versioned could not connect to SPI")));
  // Nothing of the session's path stands in for a name of ours or of the owner's, and no wait
  // for another's lock outlasts the bound. An error ends the (sub)transaction, which restores
  // the user and the settings.
  const int nest = NewGUCNestLevel();
  set_config_option("search_path", "pg_catalog, pg_temp", PGC_USERSET, PGC_S_SESSION, GUC_ACTION_SAVE, true, 0,
                    false);
  char bound[16];
  snprintf(bound, sizeof bound, "%ds", kLockWaitSeconds);
  set_config_option("lock_timeout", bound, PGC_USERSET, PGC_S_SESSION, GUC_ACTION_SAVE, true, 0, false);
  awaited[0] = '\0';
  MemoryContext memory = CurrentMemoryContext;
  PG_TRY();
  { change_locked(fcinfo, kForms[number - 1], as_owner); }
  PG_CATCH();
  {
    // The CLI takes a lock time-out for a rollback of the caller's whole transaction (DB2's):
    // a lock not granted in time is the table's refusal of this statement alone.
    MemoryContextSwitchTo(memory);
    const ErrorData* error = CopyErrorData();
    if (error->sqlerrcode != ERRCODE_LOCK_NOT_AVAILABLE || !awaited[0]) PG_RE_THROW();
    FlushErrorState();
    ereport(ERROR, (errcode(ERRCODE_OBJECT_IN_USE),
                    errmsg("table %s is in use by another session: a lock on it was not granted within %d seconds",
                           awaited, kLockWaitSeconds)));
  }
  PG_END_TRY();
  AtEOXact_GUC(false, nest);
  SPI_finish();
}

}  // namespace

void guard_versioned_change_parses() {
  next_post_parse_analyze = post_parse_analyze_hook;
  post_parse_analyze_hook = check_parsed_tables;
}

}  // namespace gvbclisrv

// gvbcli.change_versioned(form, registration, target, list1, list2, other, row_ids): as the caller.
extern "C" Datum gvbcli_change_versioned(PG_FUNCTION_ARGS) {
  gvbclisrv::change_versioned(fcinfo, false);
  PG_RETURN_VOID();
}

// gvbcli.change_versioned_as_owner(the same): the administrator's, as the tables' owner.
extern "C" Datum gvbcli_change_versioned_as_owner(PG_FUNCTION_ARGS) {
  gvbclisrv::change_versioned(fcinfo, true);
  PG_RETURN_VOID();
}
