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
// Both wait a bounded time for another session's locks on the tables (lock_wait_seconds): a
// user's open transaction holds back the work on that user's tables alone, and the wait that
// runs out is the refusal of the table, not the rollback of the caller's whole transaction.
#include "cli/server/cli_cursor_server.h"
#include "cli/server/cli_owner_run.h"

extern "C" {
#include "access/htup_details.h"
#include "catalog/namespace.h"
#include "catalog/pg_attribute.h"
#include "catalog/pg_class.h"
#include "catalog/pg_proc.h"
#include "catalog/pg_type.h"
#include "lib/stringinfo.h"
#include "parser/scansup.h"
#include "utils/acl.h"
#include "utils/builtins.h"
#include "utils/lsyscache.h"
#include "utils/syscache.h"

PGDLLEXPORT Datum gvbcli_change_versioned(PG_FUNCTION_ARGS);
PGDLLEXPORT Datum gvbcli_change_versioned_as_owner(PG_FUNCTION_ARGS);
PGDLLEXPORT Datum gvbcli_drop_table_as_owner(PG_FUNCTION_ARGS);
PG_FUNCTION_INFO_V1(gvbcli_change_versioned);
PG_FUNCTION_INFO_V1(gvbcli_change_versioned_as_owner);
PG_FUNCTION_INFO_V1(gvbcli_drop_table_as_owner);
}  // extern "C"

namespace gvbclisrv {

namespace {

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
              1, InvalidOid, 1, types, values, nullptr, true);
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

// The business table's stored columns, each quoted, with the alias in front when one is given;
// read from the catalogue's cache, so that a table whose columns alone a form takes is not
// locked for a caller who may not touch it.
void append_columns(Oid business, char alias, StringInfo out) {
  HeapTuple table = SearchSysCache1(RELOID, ObjectIdGetDatum(business));
  if (!HeapTupleIsValid(table)) ereport(ERROR, (errcode(ERRCODE_UNDEFINED_TABLE), errmsg("relation %u is gone", business)));
  const AttrNumber columns = reinterpret_cast<Form_pg_class>(GETSTRUCT(table))->relnatts;
  ReleaseSysCache(table);
  bool first = true;
  for (AttrNumber number = 1; number <= columns; ++number) {
    HeapTuple row = SearchSysCache2(ATTNUM, ObjectIdGetDatum(business), Int16GetDatum(number));
    if (!HeapTupleIsValid(row)) continue;
    const Form_pg_attribute column = reinterpret_cast<Form_pg_attribute>(GETSTRUCT(row));
    if (!column->attisdropped && !column->attgenerated) {
      if (!first) appendStringInfoString(out, ", ");
      if (alias) appendStringInfo(out, "%c.", alias);
      appendStringInfoString(out, quote_identifier(NameStr(column->attname)));
      first = false;
    }
    ReleaseSysCache(row);
  }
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

// How often the mark of the table stands in the form.
int occurrences(const char* form, Table t) {
  const char mark[] = {'{', kMarks[t], '}', '\0'};
  int count = 0;
  for (const char* p = form; (p = strstr(p, mark)) != nullptr; p += 3) ++count;
  return count;
}

// The names of the rights in the mask, for a refusal's text.
const char* right_names(AclMode rights) {
  StringInfoData out;
  initStringInfo(&out);
  const struct {
    AclMode right;
    const char* name;
  } names[] = {{ACL_SELECT, "SELECT"}, {ACL_INSERT, "INSERT"}, {ACL_UPDATE, "UPDATE"}, {ACL_DELETE, "DELETE"}};
  for (const auto& n : names)
    if (rights & n.right) appendStringInfo(&out, "%s%s", out.len ? ", " : "", n.name);
  return out.data;
}

// The caller's rights, checked before any lock is taken, so that nobody queues a lock on a table
// he may not touch: USAGE on the owner's schema and, on a table of the statement, the right of
// its change (with SELECT where its conditions read it) or SELECT (42501, the schema or the table
// and the missing right named). A missing schema or table is left to the look-up that locks it.
void require_rights(const char* schema, const char* name, AclMode needed) {
  const Oid space = get_namespace_oid(schema, true);
  if (!OidIsValid(space)) return;
  if (pg_namespace_aclcheck(space, GetUserId(), ACL_USAGE) != ACLCHECK_OK)
    ereport(ERROR, (errcode(ERRCODE_INSUFFICIENT_PRIVILEGE),
                    errmsg("permission denied for schema %s: the USAGE right on it is missing", quote_identifier(schema))));
  const Oid relation = get_relname_relid(name, space);
  if (!OidIsValid(relation) || needed == 0) return;
  const AclMode missing = needed & ~pg_class_aclmask(relation, GetUserId(), needed, ACLMASK_ALL);
  if (missing)
    ereport(ERROR, (errcode(ERRCODE_INSUFFICIENT_PRIVILEGE),
                    errmsg("permission denied for table %s: the %s right on it is missing",
                           quote_qualified_identifier(schema, name), right_names(missing))));
}

// The rights a caller's run of the form needs on the table (0: the form takes its columns alone).
AclMode needed_rights(const char* form, Table t) {
  if (!in_statement(form, t)) return 0;
  if (t != changed_table(form)) return ACL_SELECT;
  if (strncmp(form, "DELETE", 6) == 0) return ACL_DELETE | ACL_SELECT;
  if (strncmp(form, "UPDATE", 6) == 0) return ACL_UPDATE | ACL_SELECT;
  return occurrences(form, t) > 1 ? ACL_INSERT | ACL_SELECT : ACL_INSERT;
}

// The tables the form needs, locked (the changed one for its change); those of its statement
// are listed in `read`. A caller's rights are checked before any of them is locked, and a table
// whose columns alone the form takes is not locked for him. For the owner's run the tables must
// have one owner, no superuser. Then what their change runs beyond the statement is locked and,
// for the owner's run, checked (lock_and_check_reach); the rest once the statement is parsed.
// The owner, or the caller for the caller's own run.
Oid lock_and_check(const char* form, const Registration& r, bool as_owner, Oid* tables, Oid* read, int* count) {
  const Table changed = changed_table(form);
  char names[kTables][NAMEDATALEN];
  for (int t = 0; t < kTables; ++t) {
    if (t == kBusiness) snprintf(names[t], NAMEDATALEN, "%s", r.table);
    else snprintf(names[t], NAMEDATALEN, "%c%d", kPrefixes[t], r.id);
    if (!as_owner && needs(form, static_cast<Table>(t)))
      require_rights(r.schema, names[t], needed_rights(form, static_cast<Table>(t)));
  }
  Oid owner = GetUserId();
  int locks = 0;
  *count = 0;
  for (int t = 0; t < kTables; ++t) {
    if (!needs(form, static_cast<Table>(t))) continue;
    if (!as_owner && !in_statement(form, static_cast<Table>(t))) {
      const Oid space = get_namespace_oid(r.schema, true);
      tables[t] = OidIsValid(space) ? get_relname_relid(names[t], space) : InvalidOid;
      if (!OidIsValid(tables[t]))
        ereport(ERROR, (errcode(ERRCODE_UNDEFINED_TABLE),
                        errmsg("relation \"%s.%s\" does not exist", r.schema, names[t])));
      continue;
    }
    tables[t] = lock_table(r.schema, names[t], t == changed ? RowExclusiveLock : AccessShareLock);
    ++locks;
    if (in_statement(form, static_cast<Table>(t))) read[(*count)++] = tables[t];
    if (!as_owner) continue;
    const Oid table_owner = owner_of(tables[t]);
    if (locks > 1 && table_owner != owner)
      ereport(ERROR, (errcode(ERRCODE_INSUFFICIENT_PRIVILEGE),
                      errmsg("the tables of registration %d belong to more than one owner", r.id)));
    owner = table_owner;
  }
  if (as_owner && superuser_arg(owner))
    ereport(ERROR, (errcode(ERRCODE_INSUFFICIENT_PRIVILEGE),
                    errmsg("the tables of registration %d belong to a superuser", r.id)));
  lock_and_check_reach(read, *count, kUnshownEdges, as_owner ? owner : InvalidOid);
  return owner;
}

// One call's change: the form, whether it runs as the owner, the function's arguments.
struct Change {
  FunctionCallInfo fcinfo;
  const char* form;
  bool as_owner;
  // Filled once the tables are locked and checked.
  const char* text;
  Oid read[kTables];
  int count;
  Oid owner;
  Oid changed;
};

void run_statement(void* argument) {
  Change& c = *static_cast<Change*>(argument);
  FunctionCallInfo fcinfo = c.fcinfo;
  Oid types[kParameters] = {INT4OID, INT4ARRAYOID, INT4ARRAYOID, INT4OID, INT4ARRAYOID};
  Datum values[kParameters];
  char nulls[kParameters];
  for (int i = 0; i < kParameters; ++i) {
    const bool null = PG_ARGISNULL(kFirstParameter + i);
    values[i] = null ? Datum(0) : PG_GETARG_DATUM(kFirstParameter + i);
    nulls[i] = null ? 'n' : ' ';
  }
  // The rows the statement waits for are those of the table it changes.
  await_rows(c.changed);
  run_checked(c.text, c.read, c.count, c.as_owner ? c.owner : InvalidOid, kParameters, types, values, nulls, false);
}

// The registration's change in the form: its tables locked and checked, then the statement run
// (as the owner for the administrator's maintenance).
void change_locked(void* argument) {
  Change& c = *static_cast<Change*>(argument);
  FunctionCallInfo fcinfo = c.fcinfo;
  const Registration r = read_registration(PG_GETARG_INT32(1));
  Oid tables[kTables] = {InvalidOid, InvalidOid, InvalidOid, InvalidOid};
  c.owner = lock_and_check(c.form, r, c.as_owner, tables, c.read, &c.count);
  const char* row_id =
      OidIsValid(tables[kBusiness]) && strstr(c.form, "{K}") ? row_id_column(tables[kBusiness], r) : "";
  c.text = statement_text(c.form, tables, row_id);
  c.changed = tables[changed_table(c.form)];
  if (c.as_owner)
    as_owner(c.owner, c.changed, run_statement, &c);
  else
    run_statement(&c);
}

// form, registration, target, list1, list2, other, row ids.
void change_versioned(FunctionCallInfo fcinfo, bool owners_run) {
  if (owners_run) require_administrator("change_versioned_as_owner");
  if (PG_ARGISNULL(0) || PG_ARGISNULL(1))
    ereport(ERROR, (errcode(ERRCODE_NULL_VALUE_NOT_ALLOWED), errmsg("form and registration must not be null")));
  const int number = PG_GETARG_INT32(0);
  if (number < 1 || number > kFormCount)
    ereport(ERROR, (errcode(ERRCODE_INVALID_PARAMETER_VALUE), errmsg("no versioned change of form %d", number)));
  if (SPI_connect() != SPI_OK_CONNECT)
    ereport(ERROR, (errcode(ERRCODE_INTERNAL_ERROR), errmsg("change_versioned could not connect to SPI")));
  Change change = {};
  change.fcinfo = fcinfo;
  change.form = kForms[number - 1];
  change.as_owner = owners_run;
  run_bounded(change_locked, &change);
  SPI_finish();
}

// The administrator's deletion of another's table: the registration's business table and the
// functions the system made for its triggers, which the table's drop leaves behind (each named
// as its trigger, in the table's schema, the owner's, with no trigger of another table calling
// it), and the functions of the table's layers' triggers that a drop in SQL left there. Every
// object is found from the catalogue (the registration, its layers) in the owner's schema alone,
// the table locked first; each name is quoted; the drops run as the owner.
struct Leftovers {
  Oid owner = InvalidOid;
  Oid table = InvalidOid;  // the business table, InvalidOid when it is gone
  char* drop_table = nullptr;
  List* functions = NIL;  // the functions' names, qualified and quoted
};

// The function's quoted name when it is the owner's trigger function in the schema, called by
// no trigger but the table's own (or, with InvalidOid, by none); else null.
char* owned_trigger_function(Oid space, const char* name, Oid owner, Oid table) {
  const Oid function = GetSysCacheOid3(PROCNAMEARGSNSP, Anum_pg_proc_oid, CStringGetDatum(name),
                                       PointerGetDatum(buildoidvector(nullptr, 0)), ObjectIdGetDatum(space));
  if (!OidIsValid(function) || get_func_rettype(function) != TRIGGEROID) return nullptr;
  HeapTuple row = SearchSysCache1(PROCOID, ObjectIdGetDatum(function));
  if (!HeapTupleIsValid(row)) return nullptr;
  const Oid function_owner = reinterpret_cast<Form_pg_proc>(GETSTRUCT(row))->proowner;
  ReleaseSysCache(row);
  if (function_owner != owner) return nullptr;
  Oid types[2] = {OIDOID, OIDOID};
  Datum values[2] = {ObjectIdGetDatum(function), ObjectIdGetDatum(table)};
  run_checked("SELECT 1 FROM pg_catalog.pg_trigger WHERE tgfoid = $1 AND tgrelid <> $2", nullptr, 0, InvalidOid, 2,
              types, values, nullptr, true);
  if (SPI_processed != 0) return nullptr;
  return psprintf("%s()", quote_qualified_identifier(get_namespace_name(space), name));
}

// Of the names the last query answered (its first column), those of the owner's trigger
// functions in the schema that nothing else calls, to drop.
void add_owned_trigger_functions(Leftovers* l, Oid space) {
  List* names = NIL;
  for (uint64 i = 0; i < SPI_processed; ++i)
    names = lappend(names, SPI_getvalue(SPI_tuptable->vals[i], SPI_tuptable->tupdesc, 1));
  ListCell* cell = nullptr;
  foreach (cell, names)
    if (char* function = owned_trigger_function(space, static_cast<const char*>(lfirst(cell)), l->owner, l->table))
      l->functions = lappend(l->functions, function);
}

void drop_leftovers(void* argument) {
  const Leftovers& l = *static_cast<Leftovers*>(argument);
  if (l.drop_table) run_checked(l.drop_table, nullptr, 0, l.owner, 0, nullptr, nullptr, nullptr, false);
  ListCell* cell = nullptr;
  foreach (cell, l.functions) {
    const char* text = psprintf("DROP FUNCTION IF EXISTS %s", static_cast<const char*>(lfirst(cell)));
    run_checked(text, nullptr, 0, l.owner, 0, nullptr, nullptr, nullptr, false);
  }
}

void drop_table_locked(void* argument) {
  const int32 id = *static_cast<int32*>(argument);
  const Registration r = read_registration(id);
  const Oid space = get_namespace_oid(r.schema, true);
  const Oid role = get_role_oid(r.schema, true);
  if (!OidIsValid(space) || !OidIsValid(role))
    ereport(ERROR, (errcode(ERRCODE_UNDEFINED_OBJECT),
                    errmsg("the owner %s of registration %d has no schema of its name", quote_identifier(r.schema), id)));
  if (superuser_arg(role))
    ereport(ERROR, (errcode(ERRCODE_INSUFFICIENT_PRIVILEGE),
                    errmsg("the tables of registration %d belong to a superuser", id)));
  Leftovers l;
  l.owner = role;
  if (OidIsValid(get_relname_relid(r.table, space))) {
    l.table = lock_table(r.schema, r.table, AccessExclusiveLock);
    if (owner_of(l.table) != role)
      ereport(ERROR, (errcode(ERRCODE_INSUFFICIENT_PRIVILEGE),
                      errmsg("table %s is not its registration's owner's", quote_qualified_identifier(r.schema, r.table))));
    l.drop_table = psprintf("DROP TABLE %s", quote_qualified_identifier(r.schema, r.table));
    Oid types[1] = {OIDOID};
    Datum values[1] = {ObjectIdGetDatum(l.table)};
    run_checked("SELECT tgname::text FROM pg_catalog.pg_trigger WHERE tgrelid = $1 AND NOT tgisinternal", nullptr, 0,
                InvalidOid, 1, types, values, nullptr, true);
    add_owned_trigger_functions(&l, space);
  }
  // The trigger functions of the table's layers that a drop of the table in SQL left behind.
  const Oid catalogue[2] = {lock_table(kAdministrator, "table_registry", AccessShareLock),
                            lock_table(kAdministrator, "layers", AccessShareLock)};
  Oid types[1] = {INT4OID};
  Datum values[1] = {Int32GetDatum(id)};
  run_checked("SELECT 'sc_upd_casc_' || l.layer_id FROM gvb.table_registry r JOIN gvb.layers l ON l.owner = r.owner "
              "AND l.table_name = r.table_name WHERE r.registration_id = $1",
              catalogue, 2, InvalidOid, 1, types, values, nullptr, true);
  add_owned_trigger_functions(&l, space);
  as_owner(role, l.table, drop_leftovers, &l);
}

}  // namespace

}  // namespace gvbclisrv

// gvbcli.drop_table_as_owner(registration): the administrator's, as the table's owner.
extern "C" Datum gvbcli_drop_table_as_owner(PG_FUNCTION_ARGS) {
  gvbclisrv::require_administrator("drop_table_as_owner");
  if (PG_ARGISNULL(0))
    ereport(ERROR, (errcode(ERRCODE_NULL_VALUE_NOT_ALLOWED), errmsg("the registration must not be null")));
  int32 id = PG_GETARG_INT32(0);
  if (SPI_connect() != SPI_OK_CONNECT)
    ereport(ERROR, (errcode(ERRCODE_INTERNAL_ERROR), errmsg("drop_table_as_owner could not connect to SPI")));
  gvbclisrv::run_bounded(gvbclisrv::drop_table_locked, &id);
  SPI_finish();
  PG_RETURN_VOID();
}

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
