// The state tree's changes of a user's versioned tables, run as the tables' owner. The caller
// names a fixed form, the registration's tables (by oid), its row-id column and the state ids;
// the statement is written here from the form and the catalogue, never from a caller's text.
// The caller's rights on every table the form touches are checked first; then, before anything
// is parsed, planned or evaluated, the routine becomes the tables' owner in a security-restricted
// operation with a fixed search_path, as the database's own maintenance does (VACUUM, REINDEX),
// so that the owner's triggers and index expressions run as the owner and never as the caller,
// and nothing of the caller's runs as the owner.
#include "dari/dari_pg.h"

extern "C" {
#include "access/relation.h"
#include "access/tupdesc.h"
#include "catalog/pg_class.h"
#include "lib/stringinfo.h"
#include "parser/scansup.h"
#include "utils/acl.h"
#include "utils/array.h"
#include "utils/rel.h"
#include "utils/syscache.h"

PGDLLEXPORT Datum gvbcli_change_versioned(PG_FUNCTION_ARGS);
PG_FUNCTION_INFO_V1(gvbcli_change_versioned);
}  // extern "C"

namespace {

// The registration's tables, in the order of the routine's arguments.
enum Table { kBusiness = 0, kAdds = 1, kDeletes = 2, kEquivalences = 3, kTables = 4 };

constexpr unsigned bit(Table t) { return 1u << t; }

// One fixed statement. $1 is the target state, $2 and $3 the two id lists. In the text:
// {B} {A} {D} {E} the tables, {K} the row-id column, {COLS} the business table's columns,
// {ACOLS} the same under the alias a, {ASOF} the business table as of the lineage $2 (its
// base rows that $2 did not delete and the adds rows current in $2), {ADDS} the adds rows
// current in $2 (both with the columns gvb_state_id and {K}).
struct Form {
  Table written;
  AclMode command;
  unsigned reads;  // tables read besides the written one
  const char* text;
};

constexpr const char* kAsOf =
    "(SELECT 0 AS gvb_state_id, b.{K} FROM {B} b WHERE NOT EXISTS (SELECT 1 FROM {D} d WHERE d.gvb_state_id = 0 "
    "AND d.deleted_at = ANY($2) AND b.{K} = d.gvb_deletes_row_id) UNION ALL SELECT a.gvb_state_id, a.{K} FROM {A} a "
    "WHERE (a.{K}, a.gvb_state_id) NOT IN (SELECT gvb_deletes_row_id, gvb_state_id FROM {D} WHERE deleted_at = "
    "ANY($2)) AND a.gvb_state_id = ANY($2))";
constexpr const char* kCurrentAdds =
    "(SELECT a.gvb_state_id, a.{K} FROM {A} a WHERE (a.{K}, a.gvb_state_id) NOT IN (SELECT gvb_deletes_row_id, "
    "gvb_state_id FROM {D} WHERE deleted_at = ANY($2)) AND a.gvb_state_id = ANY($2))";

// The forms, numbered from 1 as gvbcli.sql and the server library's db_core.h name them.
const Form kForms[] = {
    // 1-3: a state list's edits removed ($2 the states).
    {kAdds, ACL_DELETE, 0, "DELETE FROM {A} WHERE gvb_state_id = ANY($2)"},
    {kDeletes, ACL_DELETE, 0, "DELETE FROM {D} WHERE gvb_state_id = ANY($2) OR deleted_at = ANY($2)"},
    {kEquivalences, ACL_DELETE, 0,
     "DELETE FROM {E} WHERE gvb_state_id = ANY($2) OR equivalence_state_id = ANY($2)"},
    // 4-7: a merge copies the edits of the branch $2 into the new state $1 whose lineage is $3.
    {kAdds, ACL_INSERT, bit(kBusiness) | bit(kDeletes),
     "INSERT INTO {A} ({COLS}, gvb_state_id) SELECT {ACOLS}, $1 FROM {A} a WHERE a.gvb_state_id = ANY($2) AND NOT "
     "EXISTS (SELECT 1 FROM {D} d WHERE d.deleted_at = ANY($2) AND a.gvb_state_id = d.gvb_state_id AND a.{K} = "
     "d.gvb_deletes_row_id)"},
    {kDeletes, ACL_INSERT, bit(kBusiness) | bit(kAdds),
     "INSERT INTO {D} (gvb_state_id, gvb_deletes_row_id, deleted_at) SELECT a.gvb_state_id, d.gvb_deletes_row_id, $1 "
     "FROM (SELECT x.{K}, x.gvb_state_id FROM {A} x WHERE x.gvb_state_id = ANY($3) AND NOT EXISTS (SELECT 1 FROM {D} "
     "y WHERE y.deleted_at = ANY($3) AND y.gvb_state_id = x.gvb_state_id AND y.gvb_deletes_row_id = x.{K}) UNION ALL "
     "SELECT b.{K}, 0 FROM {B} b WHERE NOT EXISTS (SELECT 1 FROM {D} y WHERE y.deleted_at = ANY($3) AND "
     "y.gvb_deletes_row_id = b.{K})) a, (SELECT DISTINCT gvb_deletes_row_id FROM {D} WHERE deleted_at = ANY($2)) d "
     "WHERE a.{K} = d.gvb_deletes_row_id"},
    {kEquivalences, ACL_INSERT, bit(kAdds) | bit(kDeletes),
     "INSERT INTO {E} (gvb_state_id, gvb_row_id, equivalence_state_id) SELECT $1, a.{K}, a.gvb_state_id FROM {A} a "
     "WHERE a.gvb_state_id = ANY($2) AND NOT EXISTS (SELECT 1 FROM {D} d WHERE d.deleted_at = ANY($2) AND "
     "a.gvb_state_id = d.gvb_state_id AND a.{K} = d.gvb_deletes_row_id)"},
    {kEquivalences, ACL_INSERT, bit(kAdds) | bit(kDeletes),
     "INSERT INTO {E} (gvb_state_id, gvb_row_id, equivalence_state_id) SELECT a.gvb_state_id, a.{K}, $1 FROM {A} a "
     "WHERE a.gvb_state_id = ANY($2) AND NOT EXISTS (SELECT 1 FROM {D} d WHERE d.deleted_at = ANY($2) AND "
     "a.gvb_state_id = d.gvb_state_id AND a.{K} = d.gvb_deletes_row_id)"},
    // 8-14: the lineage $2 of the state $1 becomes base data; $3 the consumed states.
    {kEquivalences, ACL_UPDATE, bit(kBusiness) | bit(kAdds) | bit(kDeletes),
     "UPDATE {E} AS tgt SET gvb_state_id = 0 WHERE EXISTS (SELECT 1 FROM {ASOF} AS src WHERE src.gvb_state_id = "
     "tgt.gvb_state_id AND src.{K} = tgt.gvb_row_id)"},
    {kEquivalences, ACL_UPDATE, 0,
     "UPDATE {E} SET equivalence_state_id = 0 WHERE equivalence_state_id = ANY($2) AND gvb_state_id <> 0"},
    {kBusiness, ACL_DELETE, bit(kDeletes),
     "DELETE FROM {B} WHERE {K} IN (SELECT DISTINCT gvb_deletes_row_id FROM {D} WHERE deleted_at = ANY($2))"},
    {kBusiness, ACL_INSERT, bit(kAdds) | bit(kDeletes),
     "INSERT INTO {B} ({COLS}) SELECT {ACOLS} FROM {A} a WHERE a.gvb_state_id = ANY($2) AND NOT EXISTS (SELECT 1 "
     "FROM {D} d WHERE a.{K} = d.gvb_deletes_row_id AND a.gvb_state_id = d.gvb_state_id AND d.deleted_at = ANY($2))"},
    {kAdds, ACL_DELETE, 0, "DELETE FROM {A} WHERE gvb_state_id = ANY($3) OR gvb_state_id = $1"},
    {kDeletes, ACL_DELETE, 0, "DELETE FROM {D} WHERE deleted_at = ANY($3) OR deleted_at = $1"},
    {kDeletes, ACL_UPDATE, 0, "UPDATE {D} SET gvb_state_id = 0 WHERE gvb_state_id = ANY($2)"},
    // 15-19: the states $3 trimmed into the state $1, the lineage $2 from the upper state down.
    {kEquivalences, ACL_UPDATE, bit(kAdds) | bit(kDeletes),
     "UPDATE {E} AS tgt SET gvb_state_id = $1 WHERE EXISTS (SELECT 1 FROM {ADDS} AS src WHERE src.gvb_state_id = "
     "tgt.gvb_state_id AND src.{K} = tgt.gvb_row_id)"},
    {kEquivalences, ACL_UPDATE, bit(kDeletes),
     "UPDATE {E} AS e SET equivalence_state_id = $1 WHERE e.equivalence_state_id = ANY($2) AND e.gvb_state_id <> $1 "
     "AND NOT EXISTS (SELECT 1 FROM {D} d WHERE d.gvb_deletes_row_id = e.gvb_row_id AND d.deleted_at = ANY($2) AND "
     "e.equivalence_state_id < d.deleted_at)"},
    {kAdds, ACL_UPDATE, bit(kDeletes),
     "UPDATE {A} AS a SET gvb_state_id = $1 WHERE a.gvb_state_id = ANY($2) AND NOT EXISTS (SELECT 1 FROM {D} d WHERE "
     "d.deleted_at = ANY($2) AND a.{K} = d.gvb_deletes_row_id AND a.gvb_state_id = d.gvb_state_id)"},
    {kDeletes, ACL_UPDATE, 0,
     "UPDATE {D} SET deleted_at = $1 WHERE deleted_at = ANY($2) AND gvb_state_id <> ALL($2)"},
    {kDeletes, ACL_UPDATE, 0,
     "UPDATE {D} SET gvb_state_id = $1 WHERE deleted_at <> ALL($2) AND gvb_state_id = ANY($2)"},
};
constexpr int kFormCount = sizeof kForms / sizeof kForms[0];

bool is_table(Oid relation) {
  const char kind = get_rel_relkind(relation);
  return kind == RELKIND_RELATION || kind == RELKIND_PARTITIONED_TABLE;
}

// The caller's right, as the executor would check it (42501 without it).
void require_right(Oid relation, Oid caller, AclMode mode) {
  if (pg_class_aclcheck(relation, caller, mode) != ACLCHECK_OK)
    ereport(ERROR, (errcode(ERRCODE_INSUFFICIENT_PRIVILEGE),
                    errmsg("permission denied for table %s", get_rel_name(relation))));
}

// The row-id column as the catalogue names it: the name as given, else folded as an unquoted
// identifier is (42703 when the business table has neither).
char* row_id_column(Oid business, const char* given) {
  if (get_attnum(business, given) != InvalidAttrNumber) return pstrdup(given);
  char* folded = downcase_identifier(given, static_cast<int>(strlen(given)), false, false);
  if (get_attnum(business, folded) == InvalidAttrNumber)
    ereport(ERROR, (errcode(ERRCODE_UNDEFINED_COLUMN), errmsg("column \"%s\" does not exist", given)));
  return folded;
}

// The business table's stored columns, each quoted, with and without the alias a.
void business_columns(Oid business, StringInfo plain, StringInfo aliased) {
  Relation relation = relation_open(business, AccessShareLock);
  TupleDesc description = RelationGetDescr(relation);
  for (int i = 0; i < description->natts; ++i) {
    Form_pg_attribute column = TupleDescAttr(description, i);
    if (column->attisdropped || column->attgenerated) continue;
    const char* name = quote_identifier(NameStr(column->attname));
    appendStringInfo(plain, "%s%s", plain->len ? ", " : "", name);
    appendStringInfo(aliased, "%sa.%s", aliased->len ? ", " : "", name);
  }
  relation_close(relation, AccessShareLock);
}

char* qualified_name(Oid relation) {
  return quote_qualified_identifier(get_namespace_name(get_rel_namespace(relation)), get_rel_name(relation));
}

// The form's text with its names filled in; names come from the catalogue, quoted.
char* statement_text(const Form& form, const Oid* tables, const char* row_id) {
  StringInfoData columns, aliased, out;
  initStringInfo(&columns);
  initStringInfo(&aliased);
  if (strstr(form.text, "COLS}")) business_columns(tables[kBusiness], &columns, &aliased);
  // The views expand first: their own names are filled in with the form's.
  StringInfoData expanded;
  initStringInfo(&expanded);
  for (const char* p = form.text; *p;) {
    if (strncmp(p, "{ASOF}", 6) == 0) {
      appendStringInfoString(&expanded, kAsOf);
      p += 6;
    } else if (strncmp(p, "{ADDS}", 6) == 0) {
      appendStringInfoString(&expanded, kCurrentAdds);
      p += 6;
    } else {
      appendStringInfoChar(&expanded, *p++);
    }
  }
  initStringInfo(&out);
  const char* key = *row_id ? quote_identifier(row_id) : nullptr;
  for (const char* p = expanded.data; *p;) {
    struct {
      const char* mark;
      const char* value;
    } const names[] = {{"{B}", tables[kBusiness] ? qualified_name(tables[kBusiness]) : nullptr},
                       {"{A}", tables[kAdds] ? qualified_name(tables[kAdds]) : nullptr},
                       {"{D}", tables[kDeletes] ? qualified_name(tables[kDeletes]) : nullptr},
                       {"{E}", tables[kEquivalences] ? qualified_name(tables[kEquivalences]) : nullptr},
                       {"{K}", key},
                       {"{COLS}", columns.data},
                       {"{ACOLS}", aliased.data}};
    bool replaced = false;
    for (const auto& name : names) {
      const size_t length = strlen(name.mark);
      if (strncmp(p, name.mark, length) != 0) continue;
      if (!name.value)
        ereport(ERROR, (errcode(ERRCODE_NULL_VALUE_NOT_ALLOWED), errmsg("change_versioned: a table of the form is missing")));
      appendStringInfoString(&out, name.value);
      p += length;
      replaced = true;
      break;
    }
    if (!replaced) appendStringInfoChar(&out, *p++);
  }
  return out.data;
}

// The tables the form names in its text (the written one among them).
unsigned tables_of(const Form& form) {
  unsigned used = bit(form.written) | form.reads;
  if (strstr(form.text, "{ASOF}")) used |= bit(kBusiness) | bit(kAdds) | bit(kDeletes);
  if (strstr(form.text, "{ADDS}")) used |= bit(kAdds) | bit(kDeletes);
  if (strstr(form.text, "COLS}") || strstr(form.text, "{K}")) used |= bit(kBusiness);
  return used;
}

}  // namespace

// gvbcli.change_versioned(form, business, adds, deletes, equivalences, row_id, target, list1, list2)
extern "C" Datum gvbcli_change_versioned(PG_FUNCTION_ARGS) {
  if (PG_ARGISNULL(0) || PG_ARGISNULL(5))
    ereport(ERROR, (errcode(ERRCODE_NULL_VALUE_NOT_ALLOWED),
                    errmsg("change_versioned: form and row-id column must not be null")));
  const int number = PG_GETARG_INT32(0);
  if (number < 1 || number > kFormCount)
    ereport(ERROR, (errcode(ERRCODE_INVALID_PARAMETER_VALUE), errmsg("change_versioned: no form %d", number)));
  const Form& form = kForms[number - 1];
  Oid tables[kTables] = {};
  for (int t = 0; t < kTables; ++t) tables[t] = PG_ARGISNULL(1 + t) ? InvalidOid : PG_GETARG_OID(1 + t);

  Oid caller = InvalidOid;
  int context = 0;
  GetUserIdAndSecContext(&caller, &context);
  // The owner's own code (a trigger run by this routine) does not hop on to another owner.
  if (InSecurityRestrictedOperation())
    ereport(ERROR, (errcode(ERRCODE_INSUFFICIENT_PRIVILEGE),
                    errmsg("change_versioned cannot run inside a security-restricted operation")));

  // Every table the form touches exists, is a table, and belongs to one owner; the caller holds
  // the form's right on the written one and SELECT on each it reads (the written one's WHERE too).
  const unsigned used = tables_of(form);
  Oid owner = InvalidOid;
  for (int t = 0; t < kTables; ++t) {
    if (!(used & bit(static_cast<Table>(t)))) continue;
    const Oid relation = tables[t];
    HeapTuple row = OidIsValid(relation) ? SearchSysCache1(RELOID, ObjectIdGetDatum(relation)) : nullptr;
    if (!row || !HeapTupleIsValid(row))
      ereport(ERROR, (errcode(ERRCODE_UNDEFINED_TABLE), errmsg("relation with OID %u does not exist", relation)));
    const Oid relation_owner = reinterpret_cast<Form_pg_class>(GETSTRUCT(row))->relowner;
    ReleaseSysCache(row);
    if (!is_table(relation))
      ereport(ERROR, (errcode(ERRCODE_WRONG_OBJECT_TYPE), errmsg("\"%s\" is not a table", get_rel_name(relation))));
    if (OidIsValid(owner) && relation_owner != owner)
      ereport(ERROR, (errcode(ERRCODE_INSUFFICIENT_PRIVILEGE),
                      errmsg("change_versioned changes the tables of one owner only")));
    owner = relation_owner;
  }
  for (int t = 0; t < kTables; ++t) {
    if (!(used & bit(static_cast<Table>(t)))) continue;
    require_right(tables[t], caller, ACL_SELECT);
    if (t == form.written) require_right(tables[t], caller, form.command);
  }
  const char* row_id = used & bit(kBusiness) ? row_id_column(tables[kBusiness], text_to_cstring(PG_GETARG_TEXT_PP(5)))
                                             : "";

  // Nothing of the statement is parsed before this point: from here on the owner runs it,
  // restricted, with nothing of the session's path standing in for a name. An error ends the
  // (sub)transaction, which restores the user and the settings.
  SetUserIdAndSecContext(owner, context | SECURITY_LOCAL_USERID_CHANGE | SECURITY_RESTRICTED_OPERATION);
  const int nest = NewGUCNestLevel();
  set_config_option("search_path", "pg_catalog, pg_temp", PGC_USERSET, PGC_S_SESSION, GUC_ACTION_SAVE, true, 0,
                    false);
  const char* text = statement_text(form, tables, row_id);
  Oid types[3] = {INT4OID, INT4ARRAYOID, INT4ARRAYOID};
  Datum values[3] = {PG_ARGISNULL(6) ? Int32GetDatum(0) : PG_GETARG_DATUM(6),
                     PG_ARGISNULL(7) ? PointerGetDatum(nullptr) : PG_GETARG_DATUM(7),
                     PG_ARGISNULL(8) ? PointerGetDatum(nullptr) : PG_GETARG_DATUM(8)};
  char nulls[3] = {PG_ARGISNULL(6) ? 'n' : ' ', PG_ARGISNULL(7) ? 'n' : ' ', PG_ARGISNULL(8) ? 'n' : ' '};
  if (SPI_connect() != SPI_OK_CONNECT)
    ereport(ERROR, (errcode(ERRCODE_INTERNAL_ERROR), errmsg("change_versioned could not connect to SPI")));
  const int rc = SPI_execute_with_args(text, 3, types, values, nulls, false, 0);
  SPI_finish();
  AtEOXact_GUC(false, nest);
  SetUserIdAndSecContext(caller, context);
  if (rc < 0)
    ereport(ERROR, (errcode(ERRCODE_INTERNAL_ERROR), errmsg("change_versioned: %s", SPI_result_code_string(rc))));
  PG_RETURN_VOID();
}
