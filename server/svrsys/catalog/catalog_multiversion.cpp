// Multiversion tables: see catalog_multiversion.h.
#include "svrsys/catalog/catalog_multiversion.h"

#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "svrsys/catalog/catalog_call.h"
#include "svrsys/catalog/catalog_rasters.h"
#include "svrsys/catalog/catalog_status.h"
#include "svrsys/db_core.h"
#include "svrsys/db_dbms.h"
#include "svrsys/db_dbtune.h"
#include "svrsys/db_instance.h"
#include "svrsys/db_names.h"
#include "svrsys/db_statement.h"
#include "svrsys/db_systables.h"
#include "svrsys/layer/layer_business.h"
#include "svrsys/layer/layer_info.h"
#include "svrsys/layer/layer_mv_view.h"
#include "svrsys/layer/layer_spatial_index.h"
#include "svrsys/layer/layer_state_query.h"
#include "svrsys/layer/layer_table.h"
#include "svrsys/layer/layer_tables.h"
#include "system/gvb_status.h"
#include "system/gvs_debug.h"

namespace {

// Turns a registered table into a multiversion table and back, and keeps the side tables in step
// with it. Turning it on creates an adds table (row versions by state), a deletes table and, while
// GVBEQUIVS is set, an equivalence table; their names are computed from the registration each time
// they are needed. Grants, index changes and added columns go to the business table first and then
// to the side tables. State removal and row edits leave the transaction open for the caller.
// Clean-up after a failure restores the first error record, since callers read it after the
// status.
constexpr int kVersioningTablesPrivileges = DB_TABLE_PRIV_UPDATE | DB_TABLE_PRIV_INSERT | DB_TABLE_PRIV_DELETE;
constexpr int kIndexNameCut = 28;

// Only the presence of the variable counts, so an empty value also turns equivalences on. It is
// read anew at each call: a table enabled while it is set needs it set again for disable, truncate
// and state removal to reach the equivalence table.
bool equivalences_on() { return std::getenv("GVBEQUIVS") != nullptr; }
bool is_layer(const REGISTRATION* r) { return (r->object_flags & DB_REG_HAS_LAYER) != 0; }
bool is_multiversioned(const REGISTRATION* r) { return (r->object_flags & DB_REGISTRATION_MULTIVERSIONED) != 0; }

// The name comes from the registration id, database and owner, not from a stored value, so
// creating, altering and dropping reach the same table as long as those three fields do not
// change. The buffer of 256 must hold the qualified name.
std::string adds_table(const REGISTRATION* r) {
  char name[256];
  db_make_adds_table_name(nullptr, r->registration_id, r->database_name, r->owner, name);
  return name;
}
std::string deletes_table(const REGISTRATION* r) {
  char name[256];
  db_make_deletes_table_name(nullptr, r->registration_id, r->database_name, r->owner, name);
  return name;
}
std::string equivalence_table(const REGISTRATION* r) {
  char name[256];
  db_make_e_table_name(nullptr, r->registration_id, r->database_name, r->owner, name);
  return name;
}
std::string owner_table(const REGISTRATION* r) { return std::string(r->owner) + "." + r->table_name; }

// Measures with a first snprintf and writes with a second. The size passed is one more than the
// string's length because the terminating null lands on the string's own terminator. A formatting
// error gives an empty string. Arguments go through C varargs, so a std::string must be passed as
// c_str().
std::string format(const char* pattern, auto... values) {
  const int n = std::snprintf(nullptr, 0, pattern, values...);
  std::string out(static_cast<size_t>(n > 0 ? n : 0), '\0');
  std::snprintf(out.data(), out.size() + 1, pattern, values...);
  return out;
}

// The names that stand in this unit's SQL are identifiers (the lineage and list texts are
// the server's own). Only a multiversioned table's versioning tables need a row-id column.
int check_names(const REGISTRATION* r) { return db_check_registration_names(r, is_multiversioned(r)); }

// Keeps the instance's extended error across a clean-up: the first failure is what the
// caller sees.
struct KeptError {
  // The copy is taken when the object is constructed, so it has to be declared before the clean-up
  // call and in a scope that ends after it. Declared later, it would save the clean-up's own error
  // and put that back.
  DB_XERR saved = *db_instance_xerr();
  ~KeptError() { *db_instance_xerr() = saved; }
};

// The drop's status is ignored and its error record undone, so a caller can return the failure
// that led here unchanged.
void drop_quietly(const std::string& table) {
  KeptError kept;
  DB_table_drop(nullptr, table.c_str());
}

// The keyword's DBTUNE parameters: null without a keyword, -87 for one the table does not
// define.
int storage_params(const char* keyword, std::unique_ptr<DBTUNE_LAYER_PARAMS>* params) {
  params->reset();
  if (!keyword || !*keyword) return 0;
  auto p = std::make_unique<DBTUNE_LAYER_PARAMS>();
  if (int status = db_dbtune_get_layer_params(p.get(), keyword); status != 0) return status;
  // The lookup can succeed with a score below DBTUNE_SCORE_OWN; that is the case of a keyword the
  // table does not define. The output is set only after this test, so on a failure it stays null.
  if (p->score < DBTUNE_SCORE_OWN) return DB_CATALOG_BAD_KEYWORD;
  *params = std::move(p);
  return 0;
}
// Without parameters the clause is an empty string, so an index statement simply ends after its
// column list. The pointer leads into the params object and is valid only while that lives.
const char* clause(const std::unique_ptr<DBTUNE_LAYER_PARAMS>& params,
                   char (DBTUNE_LAYER_PARAMS::*member)[DBTUNE_STRING_SIZE]) {
  return params ? params.get()->*member : "";
}

// The lookup uses the owner-qualified table name. The layer is handed out by pointer, and none of
// the callers here frees it.
int layer_of(DB_INSTANCE* instance, const REGISTRATION* r, LAYER** layer) {
  return DB_layer_get_info_by_table_name(instance, nullptr, owner_table(r).c_str(), nullptr, r->owner, layer);
}

// Gives the instance's admin user the four row privileges on a table. "No data" counts as success.
// A missing table keeps its own status, while other failures are folded into GVB_DBMS_ERROR, so
// the exact status is seen only in the debug output.
int grant_all_privileges_to_gvb(DB_INSTANCE* instance, const std::string& table) {
  char admin[64] = {0};
  DB_instance_get_admin_user(instance, admin);
  std::string text = format("GRANT SELECT,DELETE,UPDATE,INSERT ON %s TO %s%s", table.c_str(), "USER ", admin);
  int status = db_execute_ddlsql(text.c_str(), 0, DB_DDL_COMMIT);
  if (status == 0 || status == DB_NO_DATA) return 0;
  GVS_print_debug(stderr, "S_grant_all_privileges_to_gvb Execute Immedediate error (%d).\n", status);
  return status == DB_TABLE_NOEXIST ? DB_TABLE_NOEXIST : GVB_DBMS_ERROR;
}

// One index of a versioning table, committed, the error stored; a failure prints the two lines.
int create_index(const char* function, const char* pattern, const std::string& name, const std::string& table,
                 const std::string& columns, const char* storage) {
  // The storage clause is appended after formatting, not passed through the pattern, so a percent
  // sign in it is never read as a conversion. The patterns end in a space, which separates the
  // clause from the closing parenthesis.
  std::string text = format(pattern, name.c_str(), table.c_str(), columns.c_str()) + storage;
  int status = db_execute_ddlsql(text.c_str(), 1, DB_DDL_COMMIT);
  if (status == 0 || status == DB_NO_DATA) return 0;
  GVS_print_debug(stderr, "%s Execute Error (%d) creating index %s\n", function, db_instance_xerr()->error_code,
                  name.c_str());
  GVS_print_debug(stderr, "SQL stmt <%s>\n", text.c_str());
  return status;
}

// The owner is passed separately, so the table name must come unqualified, such as A12 for
// registration 12, and not as the qualified name the name helpers build.
int analyze(const REGISTRATION* r, const std::string& table) {
  return db_table_analyze_schema_object(0, r->owner, table.c_str(), 0, 0);
}

// The adds-table column type of a layer's geometry type code.
int adds_shape_type(int geometry_type) {
  // Indexed directly by the geometry code, so the order of the entries matters: code 3 gives 22
  // and code 7 gives 28. Entry 0 only fills the place, because codes outside 1 to 11, such as 0 or
  // 12, take the 31 of the fallback.
  static const int kTypes[] = {31, 20, 21, 22, 23, 24, 25, 28, 27, 29, 26, 30};
  return geometry_type >= 1 && geometry_type <= 11 ? kTypes[geometry_type] : 31;
}

// Builds the adds table from the business table's described columns plus GVB_STATE_ID, then gives
// it indexes, grants, defaults and check constraints. The lookups that can fail without side
// effects come before the create; after it, a failure drops the table again, so the caller finds
// either a complete table or none.
int create_adds_table(DB_INSTANCE* instance, const REGISTRATION* r) {
  int16_t count = 0;
  DB_COLUMN_DEF* described = nullptr;
  int status = DB_table_describe(instance, catalog_business_table(r).c_str(), r, &count, &described);
  if (status != 0) return status;
  // The described array is copied and freed at once, so the many early returns below have nothing
  // to release.
  std::vector<DB_COLUMN_DEF> columns(described, described + count);
  std::free(described);
  LAYER* layer = nullptr;
  if (is_layer(r)) {
    if ((status = layer_of(instance, r, &layer)) != 0) return status;
    int geometry = 0;
    db_layer_geometry_type(layer->layer_config, &geometry);
    // The spatial column's described type is replaced by the one that belongs to the layer's
    // geometry code. Names are compared without regard to case, since the layer's record and the
    // description may differ in it.
    for (DB_COLUMN_DEF& c : columns)
      if (strcasecmp(ColumnName(c).c_str(), layer->spatial_column) == 0) c.column_type = adds_shape_type(geometry);
  }
  // A row version is found by row id and state together, so the row-id column is made not nullable
  // here even if the business table allows null, and the state column below is not nullable
  // either.
  for (DB_COLUMN_DEF& c : columns)
    if (strcasecmp(ColumnName(c).c_str(), r->rowid_column) == 0) c.nullable = 0;
  DB_COLUMN_DEF state{};
  std::snprintf(state.name, sizeof state.name, "GVB_STATE_ID");
  state.column_type = SB_COLUMN_INTEGER;
  state.nullable = 0;
  state.rowid_type = DB_ROWID_NONE;
  columns.push_back(state);

  std::unique_ptr<DBTUNE_LAYER_PARAMS> params;
  // Read before the table is created, so an undefined keyword ends the call with nothing to undo.
  if ((status = storage_params(r->config_keyword, &params)) != 0) return status;
  const std::string adds = adds_table(r);
  status = DB_table_create(instance, adds.c_str(), static_cast<int32_t>(columns.size()), columns.data(),
                           r->config_keyword, DB_TABLE_STORAGE_ADDS);
  // A failed create returns directly and does not go through the drop below: the name may belong
  // to a table that was there before this call.
  if (status != 0) return status;
  auto fail = [&](int failure) {
    drop_quietly(adds);
    return failure;
  };
  const int n = r->registration_id;
  const char* plain = "CREATE INDEX %s on %s (%s ASC) ";
  // The chain stops at the first index that fails, and status then holds its code. For
  // registration 12 the names are A12_rx1, A12_sx2 and A12_rx3. The unique one covers row id and
  // state: row 7 may stand in states 3 and 5, but not twice in state 3.
  if ((status = create_index("S_create_adds_table", plain, format("A%d_rx1", n), adds, r->rowid_column,
                             clause(params, &DBTUNE_LAYER_PARAMS::A_INDEX_ROWID))) != 0 ||
      (status = create_index("S_create_adds_table", plain, format("A%d_sx2", n), adds, "GVB_STATE_ID",
                             clause(params, &DBTUNE_LAYER_PARAMS::A_INDEX_STATEID))) != 0 ||
      (status = create_index("S_create_adds_table", "CREATE UNIQUE INDEX %s on %s (%s ASC) ", format("A%d_rx3", n),
                             adds, format("%s,%s", r->rowid_column, "GVB_STATE_ID"),
                             clause(params, &DBTUNE_LAYER_PARAMS::A_INDEX_USER))) != 0)
    return fail(status);
  if ((status = grant_all_privileges_to_gvb(instance, adds)) != 0) return fail(status);
  if ((status = db_table_copy_grants(r->table_name, adds.c_str(), 1)) != 0) return fail(status);
  // Business table indexes that the copy below is to leave out. The two names use different
  // numbers: registration 12 with layer 5 gives R12_rk1 and A5_IX1. Using the registration id for
  // the second would name the wrong index.
  char skip[2][160] = {};
  std::snprintf(skip[0], sizeof skip[0], "R%d_rk1", n);
  int skipped = 1;
  if (layer) {
    if ((status = layer_of(instance, r, &layer)) != 0) return fail(status);
    std::snprintf(skip[1], sizeof skip[1], "A%u_IX1", static_cast<unsigned>(layer->layer_id));
    skipped = 2;
  }
  // The layer's unique feature-id index goes onto the adds table as a plain one (a row a state).
  char feature_ids[1][160] = {};
  if (layer) std::snprintf(feature_ids[0], sizeof feature_ids[0], "A%u_IX2", static_cast<unsigned>(layer->layer_id));
  if ((status = db_table_copy_indexes(r->table_name, adds.c_str(), skip, skipped, 0, feature_ids, layer ? 1 : 0,
                                      r->config_keyword, DB_TABLE_STORAGE_ADDS)) != 0)
    return fail(status);
  // Comes after the index copy, which left out the layer's IX1 index; the layer code then sets up
  // its own indexes on the adds table from the registration id.
  if (layer && (status = DB_layer_enable_adds_indices(instance, layer, n)) != 0) return fail(status);
  if ((status = db_table_copy_defaults(r->table_name, adds.c_str())) != 0 ||
      (status = db_table_copy_check_constraints(r->table_name, adds.c_str())) != 0)
    return fail(status);
  // Statistics are gathered last, when the indexes are in place. A failure here still drops the
  // table.
  if ((status = analyze(r, format("A%d", n))) != 0) return fail(status);
  return 0;
}

// Creates the table that records deletions. A row says that the version of GVB_DELETES_ROW_ID
// written in GVB_STATE_ID was deleted in state DELETED_AT. As with the adds table, a failure after
// the create drops the table before returning.
int create_deletes_table(DB_INSTANCE* instance, const REGISTRATION* r) {
  // Zero initialisation also leaves nullable at 0, so the three columns refuse nulls without
  // setting it in the loop.
  DB_COLUMN_DEF columns[3] = {};
  const char* names[3] = {"GVB_STATE_ID", "GVB_DELETES_ROW_ID", "DELETED_AT"};
  for (int i = 0; i < 3; ++i) {
    put_column_name(columns[i], names[i]);
    columns[i].column_type = SB_COLUMN_INTEGER;
    columns[i].rowid_type = DB_ROWID_NONE;
  }
  std::unique_ptr<DBTUNE_LAYER_PARAMS> params;
  if (int status = storage_params(r->config_keyword, &params); status != 0) return status;
  const std::string deletes = deletes_table(r);
  int status = DB_table_create(instance, deletes.c_str(), 3, columns, r->config_keyword, DB_TABLE_STORAGE_DELETES);
  if (status != 0) return status;
  auto fail = [&](int failure) {
    drop_quietly(deletes);
    return failure;
  };
  const int n = r->registration_id;
  // The same storage clause serves ix1 and ix3, since both start with state and row id; only the
  // DELETED_AT index has a clause of its own.
  const char* state_rowid = clause(params, &DBTUNE_LAYER_PARAMS::D_INDEX_STATE_ROWID);
  // The unique index spans the three columns, so the same version can be recorded as deleted in
  // several states, for example in 5 and in 6 on separate branches, but only once in each.
  if ((status = create_index("S_create_deletes_table", "CREATE INDEX %s on %s (%s ASC) ", format("D%d_ix1", n),
                             deletes, "GVB_STATE_ID,GVB_DELETES_ROW_ID", state_rowid)) != 0 ||
      (status = create_index("S_create_deletes_table", "CREATE INDEX %s on %s (%s ASC) ", format("D%d_ix2", n),
                             deletes, "DELETED_AT", clause(params, &DBTUNE_LAYER_PARAMS::D_INDEX_DELETED_AT))) != 0 ||
      (status = create_index("S_create_deletes_table", "CREATE UNIQUE INDEX %s on %s (%s ASC) ",
                             format("D%d_ix3", n), deletes, "GVB_STATE_ID,GVB_DELETES_ROW_ID,DELETED_AT",
                             state_rowid)) != 0)
    return fail(status);
  if ((status = grant_all_privileges_to_gvb(instance, deletes)) != 0 ||
      (status = db_table_copy_grants(r->table_name, deletes.c_str(), 1)) != 0 ||
      (status = analyze(r, format("d%d", n))) != 0)
    return fail(status);
  return 0;
}

// Creates the equivalence table with the same undo on failure as the other two. It takes the
// business storage kind, and its indexes go through DB_table_create_index with the keyword itself,
// so no DBTUNE parameters are read here.
int create_equivalence_table(DB_INSTANCE* instance, const REGISTRATION* r) {
  DB_COLUMN_DEF columns[3] = {};
  const char* names[3] = {"GVB_STATE_ID", "GVB_ROW_ID", "EQUIVALENCE_STATE_ID"};
  for (int i = 0; i < 3; ++i) {
    put_column_name(columns[i], names[i]);
    columns[i].column_type = SB_COLUMN_INTEGER;
    columns[i].rowid_type = DB_ROWID_NONE;
  }
  const std::string equivalences = equivalence_table(r);
  int status = DB_table_create(instance, equivalences.c_str(), 3, columns, r->config_keyword,
                               DB_TABLE_STORAGE_BUSINESS);
  if (status != 0) return status;
  auto fail = [&](int failure) {
    drop_quietly(equivalences);
    return failure;
  };
  const int n = r->registration_id;
  // The flags 0 and 1 ask for a plain, ascending index. Neither index is unique, so the database
  // does not stop duplicate rows in this table.
  if ((status = DB_table_create_index(instance, equivalences.c_str(), "GVB_STATE_ID,GVB_ROW_ID", 0, 1,
                                      format("B%d_ix1", n).c_str(), r->config_keyword, 0)) != 0 ||
      (status = DB_table_create_index(instance, equivalences.c_str(), "EQUIVALENCE_STATE_ID", 0, 1,
                                      format("B%d_ix2", n).c_str(), r->config_keyword, 0)) != 0)
    return fail(status);
  if ((status = grant_all_privileges_to_gvb(instance, equivalences)) != 0 ||
      (status = db_table_copy_grants(r->table_name, equivalences.c_str(), 0)) != 0 ||
      (status = analyze(r, format("e%d", n))) != 0)
    return fail(status);
  return 0;
}

int enable(DB_INSTANCE* instance, const REGISTRATION* r) {
  LAYER* layer = nullptr;
  // Load-only layers are refused before anything is created. A failed lookup is not reported here:
  // create_adds_table repeats it and returns its status, also before its table exists.
  if (is_layer(r) && layer_of(instance, r, &layer) == 0 && (layer->layer_config & DB_LAYER_LOAD_ONLY)) {
    GVS_print_debug(stderr, "DB_registered_table_multiversion: \n\tMulti-version NOT SUPPORTED for LOAD-ONLY layers.\n");
    return DB_MV_LOAD_ONLY_LAYER;
  }
  // Read once for the whole call, so that the undo below drops the equivalence table exactly when
  // this call created it.
  const bool equivalences = equivalences_on();
  int status = create_adds_table(instance, r);
  if (status != 0) return status;
  // Undoes the tables finished so far. The two flags tell which tables beyond the adds table exist
  // at the point of failure.
  auto drop_created = [&](int failure, bool deletes, bool equivalence) {
    drop_quietly(adds_table(r));
    if (deletes) drop_quietly(deletes_table(r));
    if (equivalence) drop_quietly(equivalence_table(r));
    return failure;
  };
  // Each create function drops its own table when it fails, so only the tables completed before it
  // are named: here the adds table alone, and on the next line the adds and deletes tables.
  if ((status = create_deletes_table(instance, r)) != 0) return drop_created(status, false, false);
  if (equivalences && (status = create_equivalence_table(instance, r)) != 0) return drop_created(status, true, false);
  if ((status = grant_all_privileges_to_gvb(instance, owner_table(r))) != 0)
    return drop_created(status, true, equivalences);
  if (!is_layer(r)) {
    if ((status = analyze(r, r->table_name)) != 0) {
      std::fprintf(stderr, "Unable to ANALYZE GVB table %s.\n", r->table_name);
      return status;
    }
    return 0;
  }
  // The layer's user trigger is dropped once the versioning tables stand; disable creates it
  // again. The layer is looked up once more because the first lookup's failure was passed over.
  if ((status = layer_of(instance, r, &layer)) != 0 ||
      (status = DB_layer_drop_user_trigger(instance, layer->layer_id)) != 0)
    return drop_created(status, true, equivalences);
  if ((status = db_table_analyze_schema_object(0, layer->owner, layer->table_name, 0, 0)) != 0) {
    std::fprintf(stderr, "Unable to ANALYZE GVB layer %s.\n", layer->table_name);
    return status;
  }
  return 0;
}

// Drops the versioning tables and puts a layer's user trigger back. A failed drop does not stop
// the later steps, so one missing table does not keep the others from being removed.
int disable(DB_INSTANCE* instance, const REGISTRATION* r) {
  int first = 0;
  DB_XERR first_error{};
  // Remembers the first failure with a copy of its error record, because the steps that follow may
  // overwrite the instance's record. The copy is put back just before the return.
  auto note = [&](int status) {
    if (status != 0 && first == 0) {
      first = status;
      first_error = *db_instance_xerr();
    }
  };
  note(DB_table_drop(instance, adds_table(r).c_str()));
  note(DB_table_drop(instance, deletes_table(r).c_str()));
  if (equivalences_on()) note(DB_table_drop(instance, equivalence_table(r).c_str()));
  if (int status = S_clear_registration_modified(instance, r->registration_id); status != 0) return status;
  if (is_layer(r)) {
    LAYER* layer = nullptr;
    if (int status = layer_of(instance, r, &layer); status != 0) return status;
    note(DB_layer_create_user_trigger(instance, layer));
  }
  if (r->imv_view_name[0]) note(DB_registered_table_delete_imv_view(instance, r));
  if (first != 0) *db_instance_xerr() = first_error;
  return first;
}

// The registration with its view named in the owner's schema.
REGISTRATION with_owner_view(const REGISTRATION* r) {
  // Works on a copy, so the caller's registration keeps its name as it was. A name with a dot is
  // taken as already qualified; owner OWN with view V1 becomes OWN.V1. The precisions limit the
  // owner to 31 characters and the view to 127.
  REGISTRATION copy = *r;
  if (!std::strchr(r->imv_view_name, '.'))
    std::snprintf(copy.imv_view_name, sizeof copy.imv_view_name, "%.31s.%.127s", r->owner, r->imv_view_name);
  return copy;
}

// The owner alone changes a table's indexes.
int check_owner(const REGISTRATION* r) {
  char user[64] = {0};
  db_get_current_user(user);
  return strcasecmp(user, r->owner) == 0 ? 0 : DB_NO_PERMISSIONS;
}

std::string adds_index_name(const char* index_name) {
  char name[64];
  db_make_adds_index_prefix(index_name, name);
  return name;
}

// Used when the second half of an index change fails and the first has to be taken back; the error
// of that second half stays in the record.
void drop_index_quietly(const std::string& name) {
  KeptError kept;
  DB_table_drop_index(nullptr, 0, name.c_str());
}

// An index of the owner's schema (index names are unqualified: they live beside their table).
std::string owner_index(const REGISTRATION* r, const std::string& name) {
  // For owner OWN, IX1 becomes OWN.IX1, while a name that already has a dot is left as it is.
  return name.find('.') == std::string::npos ? std::string(r->owner) + "." + name : name;
}

// Deletes the rows of the listed states from each versioning table, one statement per table, and
// stops at the first failure. Nothing is committed here: the caller ends the transaction, and
// after a failure the earlier deletes are still open in it. A table without matching rows is no
// failure.
int remove_states(const REGISTRATION* r, const char* list) {
  if (int status = check_names(r); status != 0) return status;
  std::vector<std::pair<int, std::string>> forms = {{DB_VC_REMOVE_ADDS, adds_table(r)},
                                                    {DB_VC_REMOVE_DELETES, deletes_table(r)}};
  if (equivalences_on()) forms.emplace_back(DB_VC_REMOVE_EQUIVALENCES, equivalence_table(r));
  for (const auto& [form, table] : forms) {
    // The database's error stays in the instance's record: the caller names the table with it.
    const DB_VERSIONED_CHANGE change = {form, r, 0, list, nullptr, 0, nullptr, 0};
    int status = db_execute_versioned_change(&change, 1, DB_DDL_LEAVE_OPEN);
    if (status == 0 || status == DB_NO_DATA) continue;
    GVS_print_debug(stderr, "DB_registered_table_remove_state (%s,(%s)) Execute Immediate error (%d).\n",
                    table.c_str(), list, status);
    return catalog_change_failure(status);
  }
  return 0;
}

// One statement with its error record stored, no commit: 0 (also for no row) or the status
// the DDL execution maps the failure to.
int run_stored(const std::string& text) {
  int status = db_execute_ddlsql(text.c_str(), 1, DB_DDL_LEAVE_OPEN);
  return status == DB_NO_DATA ? 0 : status;
}

}  // namespace

extern "C" {

// Runs one statement with the commit mode the caller picks. Only DB_MV_NO_COMMIT is translated;
// other kinds are handed on as they are, so they must have the values of the DDL commit modes. The
// message goes to the debug output alone, and null prints an empty line.
int S_execute_and_commit_dml(const char* statement, int kind, const char* message) {
  int status = db_execute_ddlsql(statement, 0, kind == DB_MV_NO_COMMIT ? DB_DDL_LEAVE_OPEN : kind);
  if (status == 0 || status == DB_NO_DATA) return 0;
  GVS_print_debug(stderr, "S_execute_and_commit_dml (\"%s\") Execute Immediate error (%d).\n", statement, status);
  GVS_print_debug(stderr, "%s\n", message ? message : "");
  return catalog_change_failure(status);
}

int S_clear_registration_modified(DB_INSTANCE*, int registration_id) {
  ProcedureCall call("gvb_clear_modified", "call %s (?,?,?) ");
  if (call.prepare() != 0) {
    catalog_store_error(call.statement(), SQL_ERROR);
    return GVB_DBMS_ERROR;
  }
  // Parameters are bound in the order of the markers: the id takes the first of the three, and the
  // message outputs follow it.
  call.in_int(registration_id);
  call.message_outputs(false);
  // Copied before the call, because the answer 100 is also written to the error record and would
  // look like a failure to whoever reads it next.
  const DB_XERR before = *db_instance_xerr();
  int status = call.execute("Error executing stored procedure gvb.registry_util.clear_registration_modified");
  // The procedure answers 100 for a registration without marks: nothing to clear.
  if (status == GVB_DBMS_ERROR && !call.cli_failed() && db_instance_xerr()->dbms_code == DB_NO_DATA) {
    *db_instance_xerr() = before;
    return 0;
  }
  return status;
}

int DB_registered_table_mark_modified(DB_INSTANCE*, const REGISTRATION* registration, const STATE* state) {
  // Without a state there is nothing to mark, and that is a success, so callers need not test for
  // it.
  if (!state) return 0;
  ProcedureCall call("gvb_flag_modified", "call %s(?,?,?,?)");
  if (call.prepare() != 0) {
    catalog_store_error(call.statement(), SQL_ERROR);
    return GVB_DBMS_ERROR;
  }
  call.in_int(registration->registration_id);
  call.in_int(state->state_id);
  call.message_outputs(false);
  return call.execute("Error executing stored procedure gvb.flag_mvtable_modified");
}

// A flag of zero disables, any other value enables. The names are checked before either path,
// since both build SQL from them.
int DB_registered_table_multiversion(DB_INSTANCE* instance, const REGISTRATION* registration, int enable_flag) {
  if (!registration) return GVB_INVALID_PARAM_VALUE;
  if (int status = check_names(registration); status != 0) return status;
  return enable_flag ? enable(instance, registration) : disable(instance, registration);
}

namespace {

int grant_or_revoke(DB_INSTANCE* instance, const REGISTRATION* r, int privileges, int grant_option,
                    const char* grantee, bool grant) {
  if (int status = check_names(r); status != 0) return status;
  int status = 0;
  // The object kind decides who grants: the layer code, the raster code, or the plain table call.
  // The layer test comes first, so a table flagged as both takes the layer path.
  if (is_layer(r)) {
    LAYER* layer = nullptr;
    if ((status = layer_of(instance, r, &layer)) != 0) return status;
    status = grant ? DB_layer_grant_access(instance, layer, privileges, grant_option, grantee)
                   : DB_layer_revoke_access(instance, layer, privileges, grantee);
  } else if (r->object_flags & DB_REG_HAS_RASTER) {
    rastercolumn raster{};
    if ((status = DB_rastercolumn_get_info_by_name(instance, nullptr, owner_table(r).c_str(), nullptr, r->owner,
                                                   &raster)) != 0)
      return status;
    status = grant ? DB_rastercolumn_grant_access(instance, &raster, privileges, grant_option, grantee)
                   : DB_rastercolumn_revoke_access(instance, &raster, privileges, grantee);
  } else {
    // The owner's name with it: a caller other than the owner would find another table, or none.
    status = grant ? DB_table_grant_access(instance, owner_table(r).c_str(), privileges, grant_option, grantee)
                   : DB_table_revoke_access(instance, owner_table(r).c_str(), privileges, grantee);
  }
  if (status != 0 || !is_multiversioned(r)) return status;
  int versioning = privileges;
  if (grant) {
    // Any one write privilege becomes all three, because editing a versioned table mixes them:
    // deleting a row, for instance, inserts into the deletes table. Granting INSERT alone thus
    // gives UPDATE, INSERT and DELETE on the versioning tables; a grant of only SELECT stays as it
    // is.
    if (versioning & kVersioningTablesPrivileges) versioning |= kVersioningTablesPrivileges;
  } else if (r->privileges > 0 && (r->privileges & kVersioningTablesPrivileges & ~privileges)) {
    // The versioning tables keep UPDATE, INSERT and DELETE while the table keeps one of them.
    versioning &= ~kVersioningTablesPrivileges;
    // Nothing is left to revoke. If the table has INSERT and UPDATE and only INSERT is revoked,
    // UPDATE remains, the write bits are masked out and the versioning tables are not touched.
    if (versioning == 0) return 0;
  }
  std::vector<std::string> tables = {adds_table(r), deletes_table(r)};
  if (equivalences_on()) tables.push_back(equivalence_table(r));
  for (const std::string& table : tables) {
    status = grant ? DB_table_grant_access(instance, table.c_str(), versioning, grant_option, grantee)
                   : DB_table_revoke_access(instance, table.c_str(), versioning, grantee);
    if (status != 0) return status;
  }
  return 0;
}

}  // namespace

int DB_registered_table_grant_access(DB_INSTANCE* instance, const REGISTRATION* registration, int privileges,
                                     int grant_option, const char* grantee) {
  return grant_or_revoke(instance, registration, privileges, grant_option, grantee, true);
}

int DB_registered_table_revoke_access(DB_INSTANCE* instance, const REGISTRATION* registration, int privileges,
                                      const char* grantee) {
  return grant_or_revoke(instance, registration, privileges, 0, grantee, false);
}

int DB_registered_table_create_index(DB_INSTANCE* instance, const REGISTRATION* r, const char* columns, int unique,
                                     int ascending, const char* index_name, const char* keyword) {
  if (int status = check_names(r); status != 0) return status;
  if (int status = check_owner(r); status != 0) return status;
  const char* use_keyword = db_sql_is_blank(keyword) ? r->config_keyword : keyword;
  const bool versioned = is_multiversioned(r);
  // The adds table holds the same row once per state, so equal column values are normal there and
  // a unique index could not be built on it. The request is refused before either table is
  // changed.
  if (versioned && unique) return DB_MV_UNIQUE_INDEX;
  int status = DB_table_create_index(instance, owner_table(r).c_str(), columns, unique, ascending, index_name,
                                     use_keyword, 0);
  if (status != 0 || !versioned) return status;
  // The twin on the adds table is never unique and carries a name derived from the given one. If
  // it fails, the business table's new index is dropped, so the pair exists together or not at
  // all.
  status = DB_table_create_index(instance, adds_table(r).c_str(), columns, 0, ascending,
                                 adds_index_name(index_name).c_str(), use_keyword, DB_TABLE_STORAGE_ADDS);
  if (status != 0) drop_index_quietly(owner_index(r, index_name));
  return status;
}

int DB_registered_table_create_indexes(DB_INSTANCE* instance, const REGISTRATION* r, int count,
                                       const GV_INDEX_DEF* definitions, const char* keyword) {
  if (int status = check_names(r); status != 0) return status;
  if (int status = check_owner(r); status != 0) return status;
  if (count > 0 && !definitions) return GVB_INVALID_PARAM_VALUE;
  const char* use_keyword = db_sql_is_blank(keyword) ? r->config_keyword : keyword;
  const bool versioned = is_multiversioned(r);
  std::vector<GV_INDEX_DEF> copies;
  if (versioned) {
    // The whole list is checked before the first index is made, so one unique definition refuses
    // the call with nothing created.
    for (int i = 0; i < count; ++i)
      if (definitions[i].unique) return DB_MV_UNIQUE_INDEX;
    copies.assign(definitions, definitions + count);
    // The copies are for the adds table only; the caller's definitions keep their names and are
    // needed unchanged for the undo below.
    for (GV_INDEX_DEF& copy : copies) {
      copy.unique = 0;
      std::snprintf(copy.name, sizeof copy.name, "%s", adds_index_name(copy.name).c_str());
    }
  }
  int status = DB_table_create_indexes(instance, owner_table(r).c_str(), static_cast<int16_t>(count), definitions,
                                       use_keyword, 0);
  if (status != 0 || !versioned) return status;
  status = DB_table_create_indexes(instance, adds_table(r).c_str(), static_cast<int16_t>(count), copies.data(),
                                   use_keyword, DB_TABLE_STORAGE_ADDS);
  if (status != 0) {
    // Takes back the indexes just made on the business table, one statement each. A drop that
    // fails is passed over so that the rest are still tried, and one commit at the end covers
    // them.
    KeptError kept;
    for (int i = 0; i < count; ++i) {
      std::string text = " DROP INDEX " + owner_index(r, definitions[i].name);
      DbStatement statement;
      if (db_prepare_cursor(nullptr, &statement.handle, text.c_str(), 0) == 0) SQLExecute(statement.handle);
    }
    db_commit();
  }
  return status;
}

int DB_registered_table_drop_index(DB_INSTANCE* instance, const REGISTRATION* r, const char* index_name) {
  if (int status = check_names(r); status != 0) return status;
  if (int status = check_owner(r); status != 0) return status;
  if (!index_name || !*index_name) return DB_NOT_AN_IDENTIFIER;
  int status = DB_table_drop_index(instance, 0, owner_index(r, index_name).c_str());
  if (status != 0 || !is_multiversioned(r)) return status;
  // A missing index on the adds table counts as success, so an index that never had a twin can
  // still be dropped.
  status = DB_table_drop_index(instance, 0, owner_index(r, adds_index_name(index_name)).c_str());
  return status == DB_INDEX_NOEXIST ? 0 : status;
}

int DB_registered_table_add_column(DB_INSTANCE* instance, const REGISTRATION* r, const DB_COLUMN_DEF* column) {
  if (int status = check_names(r); status != 0) return status;
  int status = DB_table_add_column(instance, owner_table(r).c_str(), column);
  if (status != 0 || !is_multiversioned(r)) return status;
  // The business table gets the column first. The adds table must follow, because the view's
  // column list is read from it.
  if ((status = DB_table_add_column(instance, adds_table(r).c_str(), column)) != 0) return status;
  if (!r->imv_view_name[0]) return 0;
  {
    // The view is rebuilt, not altered. The result of the drop is ignored and its error hidden, so
    // a view that was already gone does not stop the new one from being created.
    KeptError kept;
    DB_registered_table_delete_imv_view(instance, r);
  }
  return DB_registered_table_create_imv_view(instance, r);
}

// Refused for every table, without looking at the arguments.
int DB_registered_table_drop_column(DB_INSTANCE*, const REGISTRATION*, const char*) { return DB_MV_NOT_SUPPORTED; }

// Creates the view over the versioned table and then its insert, delete and update triggers, each
// committed on its own. Because no rollback can cover those commits, a trigger that fails leads to
// the view being dropped again explicitly.
int DB_registered_table_create_imv_view(DB_INSTANCE* instance, const REGISTRATION* registration) {
  if (!is_multiversioned(registration)) return DB_MV_NOT_MULTIVERSIONED;
  if (int status = check_names(registration); status != 0) return status;
  const REGISTRATION r = with_owner_view(registration);
  LAYER* layer = nullptr;
  if (is_layer(&r))
    if (int status = layer_of(instance, &r, &layer); status != 0) return status;
  int16_t count = 0;
  DB_COLUMN_DEF* columns = nullptr;
  int status = DB_table_describe(instance, adds_table(&r).c_str(), &r, &count, &columns);
  if (status != 0) return status;
  std::vector<std::string> texts;
  std::vector<char*> names;
  // The pointers in names lead into these strings. Without the reserve, growing the vector would
  // move the strings, and the pointers already taken to short ones, which are stored inside the
  // string object, would dangle.
  texts.reserve(static_cast<size_t>(count > 0 ? count : 0));
  for (int16_t i = 0; i < count; ++i) names.push_back(texts.emplace_back(ColumnName(columns[i]).c_str()).data());
  char* text = nullptr;
  status = db_sql_mv_view_text(&r, names.data(), count, 0, &text);
  if (status == 0)
    status = S_execute_and_commit_dml(text, DB_MV_COMMIT_QUIET,
                                      format("Unable to create IMV view %s for table %s.%s", r.imv_view_name, r.owner,
                                             r.table_name)
                                          .c_str());
  std::free(text);
  static const char* const kMessages[3] = {"Unable to create IMV insert trigger for view %s for table %s.%s",
                                           "Unable to create IMV delete trigger for view %s for table %s.%s",
                                           "Unable to update IMV insert trigger for view %s for table %s.%s"};
  // The loop ends at the first failure, including that of the view itself. The messages are
  // indexed by the kind, so the trigger kinds must stay within 0 to 2. An empty text means no
  // trigger of that kind is needed and is skipped.
  for (int kind = DB_MV_TRIGGER_INSERT; status == 0 && kind <= DB_MV_TRIGGER_UPDATE; ++kind) {
    text = nullptr;
    status = db_sql_mv_view_columns(&r, layer, names.data(), count, kind, 0, &text);
    if (status == 0 && text && *text)
      status = S_execute_and_commit_dml(
          text, DB_MV_COMMIT_QUIET, format(kMessages[kind], r.imv_view_name, r.owner, r.table_name).c_str());
    std::free(text);
    if (status != 0) {
      KeptError kept;
      DB_registered_table_delete_imv_view(instance, registration);
    }
  }
  std::free(columns);
  return status;
}

// Needs the registration still flagged as multiversioned. The qualified view name is checked here
// because it goes into the DROP statements as an identifier.
int DB_registered_table_delete_imv_view(DB_INSTANCE*, const REGISTRATION* registration) {
  if (!is_multiversioned(registration)) return DB_MV_NOT_MULTIVERSIONED;
  const REGISTRATION r = with_owner_view(registration);
  if (DB_check_identifier(nullptr, r.imv_view_name) != 0) return DB_NOT_AN_IDENTIFIER;
  // Each trigger goes first with the function made for it (the view's drop would leave the
  // functions); one that is not there is no failure.
  for (int kind = DB_MV_TRIGGER_INSERT; kind <= DB_MV_TRIGGER_UPDATE; ++kind) {
    char trigger[300];
    if (db_sql_mv_view_trigger_name(&r, kind, trigger, sizeof trigger) != 0) continue;
    KeptError kept;
    db_execute_ddlsql(format("DROP TRIGGER %s", trigger).c_str(), 0, DB_DDL_COMMIT_QUIET);
  }
  std::string text = format("DROP VIEW %s", r.imv_view_name);
  return S_execute_and_commit_dml(
      text.c_str(), DB_MV_COMMIT_QUIET,
      format("Unable to drop IMV view %s on table %s.%s", registration->imv_view_name, r.owner, r.table_name).c_str());
}

// Empties the versioning tables and leaves the business table alone. Each table is tried even
// after a failure; the first failure's status and error record are what the caller gets, and "no
// data" is not counted as one.
int DB_registered_table_truncate(DB_INSTANCE* instance, const REGISTRATION* r) {
  if (int status = check_names(r); status != 0) return status;
  int first = 0;
  DB_XERR first_error{};
  std::vector<std::string> tables = {adds_table(r), deletes_table(r)};
  if (equivalences_on()) tables.push_back(equivalence_table(r));
  for (const std::string& table : tables) {
    int status = DB_table_truncate(instance, table.c_str());
    if (status != 0 && status != DB_NO_DATA && first == 0) {
      first = status;
      first_error = *db_instance_xerr();
    }
  }
  if (first != 0) *db_instance_xerr() = first_error;
  return first;
}

// A single state is passed as a list of one, so it takes the same path as the list form.
int DB_registered_table_remove_state(DB_INSTANCE*, const REGISTRATION* registration, int state_id) {
  return remove_states(registration, std::to_string(state_id).c_str());
}

int DB_registered_table_remove_state_list(DB_INSTANCE*, const REGISTRATION* registration, const char* state_list) {
  // An empty list is refused here, since it would give the delete no states to name.
  if (!state_list || !*state_list) return GVB_INVALID_PARAM_VALUE;
  return remove_states(registration, state_list);
}

// Records a deletion: row 7, written in state 3 and deleted in state 5, is stored as (3,7,5). The
// insert is not committed, so it stands or falls with the rest of the caller's edit.
int DB_registered_table_insert_delete_row(DB_INSTANCE*, const REGISTRATION* r, int row_id, int adding_state,
                                          int deleting_state) {
  if (int status = check_names(r); status != 0) return status;
  return run_stored(format("INSERT INTO %s (%s,%s,%s) VALUES (%d,%d,%d)", deletes_table(r).c_str(), "GVB_STATE_ID",
                           "GVB_DELETES_ROW_ID", "DELETED_AT", adding_state, row_id, deleting_state));
}

// Removes the version written in this one state; versions of the same row in other states stay. A
// version that is not there gives 0, because run_stored treats "no data" as success.
int DB_registered_table_delete_adds_row(DB_INSTANCE*, const REGISTRATION* r, int, int row_id, int state_id) {
  if (int status = check_names(r); status != 0) return status;
  return run_stored(format("DELETE FROM %s WHERE %s = %d AND %s = %d", adds_table(r).c_str(), r->rowid_column, row_id,
                           "GVB_STATE_ID", state_id));
}

// Finds the state whose version of the row is visible along a lineage. The business table is asked
// first and answers with state 0; only when its row is missing or deleted in the lineage is the
// adds table asked. When no version is visible, the result is DB_MV_NO_ROW and the outputs are
// left unset.
int DB_registered_table_get_row_state(DB_INSTANCE* instance, const REGISTRATION* r, int, const char* lineage,
                                      int row_id, int* state_id, int* feature_id) {
  if (int status = check_names(r); status != 0) return status;
  if (!lineage || !*lineage || !state_id) return GVB_INVALID_PARAM_VALUE;
  const bool layer = is_layer(r);
  // The layer found is not used further; the lookup makes a registration flagged as a layer fail
  // here when its layer cannot be read.
  if (layer) {
    LAYER* found = nullptr;
    if (int status = layer_of(instance, r, &found); status != 0) return status;
  }
  const std::string business = catalog_business_table(r), deletes = deletes_table(r), adds = adds_table(r);
  const char* k = r->rowid_column;
  // The base row is visible unless some state of the lineage deleted this row id. With row 7
  // changed in state 3, the deletes table holds (0,7,3): lineage 0,3 hides the base row, while
  // lineage 0,2 still sees it.
  std::string base =
      layer ? format("SELECT 0,b.GV_ROW_ID FROM   %s b WHERE b.%s = %d AND NOT EXISTS (       SELECT %s, %s FROM %s d "
                     "      WHERE %s IN (%s) AND b.%s = d.%s) ",
                     business.c_str(), k, row_id, "GVB_DELETES_ROW_ID", "GVB_STATE_ID", deletes.c_str(), "DELETED_AT",
                     lineage, k, "GVB_DELETES_ROW_ID")
            : format("SELECT 0 FROM %s b WHERE b.%s = %d AND    NOT EXISTS (    SELECT %s, %s    FROM %s d    WHERE "
                     "%s IN (%s) AND b.%s = d.%s)",
                     business.c_str(), k, row_id, "GVB_DELETES_ROW_ID", "GVB_STATE_ID", deletes.c_str(), "DELETED_AT",
                     lineage, k, "GVB_DELETES_ROW_ID");
  // Here the deletion must also match the version's own state. With versions of row 7 in states 3
  // and 5 and a deletion (3,7,5), lineage 0,3,5 hides the version of 3 and returns 5, while
  // lineage 0,3 returns 3.
  std::string added =
      layer ? format("SELECT b.%s,b.GV_ROW_ID FROM %s b WHERE b.%s = %d AND b.%s IN (%s) AND  NOT EXISTS (   SELECT "
                     "%s,%s   FROM %s d   WHERE %s IN (%s) AND         b.%s = d.%s AND         b.%s = d.%s )",
                     "GVB_STATE_ID", adds.c_str(), k, row_id, "GVB_STATE_ID", lineage, "GVB_DELETES_ROW_ID",
                     "GVB_STATE_ID", deletes.c_str(), "DELETED_AT", lineage, "GVB_STATE_ID", "GVB_STATE_ID", k,
                     "GVB_DELETES_ROW_ID")
            : format("SELECT b.%s FROM %s b WHERE b.%s = %d AND b.%s IN (%s) AND  NOT EXISTS (    SELECT %s,%s    "
                     "FROM %s d    WHERE %s IN (%s) AND          b.%s = d.%s AND          b.%s = d.%s) ",
                     "GVB_STATE_ID", adds.c_str(), k, row_id, "GVB_STATE_ID", lineage, "GVB_DELETES_ROW_ID",
                     "GVB_STATE_ID", deletes.c_str(), "DELETED_AT", lineage, "GVB_STATE_ID", "GVB_STATE_ID", k,
                     "GVB_DELETES_ROW_ID");
  // One query: 1 a row found, 0 none, or a failure (-51 with the detail). No commit: the
  // caller's versioned edit is one transaction.
  auto ask = [&](const std::string& text) -> int {
    DbStatement statement;
    int status = db_prepare_cursor(nullptr, &statement.handle, text.c_str(), 0);
    if (status != 0) {
      GVS_print_debug(stderr, "DB_registered_table_get_row_state ODBC oparse error (%d).\n", status);
      catalog_store_error(&statement.handle, SQL_ERROR);
      return GVB_DBMS_ERROR;
    }
    SQLINTEGER state = 0, feature = 0;
    SQLLEN state_indicator = 0, feature_indicator = 0;
    SQLRETURN rc = SQLBindCol(statement.handle, 1, SQL_C_LONG, &state, 0, &state_indicator);
    // The second column is bound only for a layer, because the other query form selects just the
    // state.
    if (SQL_SUCCEEDED(rc) && layer) rc = SQLBindCol(statement.handle, 2, SQL_C_LONG, &feature, 0, &feature_indicator);
    if (SQL_SUCCEEDED(rc)) rc = SQLExecute(statement.handle);
    if (SQL_SUCCEEDED(rc)) rc = SQLFetch(statement.handle);
    if (rc == SQL_NO_DATA) return 0;
    if (!SQL_SUCCEEDED(rc)) {
      catalog_store_error(&statement.handle, rc);
      return GVB_DBMS_ERROR;
    }
    *state_id = state;
    // The caller may pass null when it does not need the feature id. It gets -1 both for a table
    // without a layer and for a null in the column.
    if (feature_id) *feature_id = layer ? (feature_indicator == SQL_NULL_DATA ? -1 : feature) : -1;
    return 1;
  };
  // The second query runs only on 0, so an error in the first is not covered up by the answer of
  // the second.
  int found = ask(base);
  if (found == 0) found = ask(added);
  if (found < 0) return found;
  return found == 1 ? 0 : DB_MV_NO_ROW;
}

}  // extern "C"
