// The stored-procedure catalogue and the creation of its procedures in the database.
#include "svrsys/db_procs.h"

#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "svrsys/db_core.h"
#include "svrsys/db_dbms.h"
#include "svrsys/db_instance.h"
#include "svrsys/db_names.h"
#include "svrsys/db_statement.h"
#include "svrsys/db_stream.h"
#include "svrsys/db_trans.h"
#include "dbadmin/dbadmin.h"
#include "system/gvb_status.h"
#include "system/gvs_debug.h"
#include "system/gvs_path.h"

namespace {

// The catalogue, in creation order. in_library marks the entry points that the procedure
// library has (all of them); one without would be neither dropped nor created.
const DB_PROCEDURE kCatalogue[] = {
    {"gvb_release_proc", DB_PROC_RELEASE, "OUT release INTEGER", 0, 1},
    {"gvb_delete_registr", DB_PROC_REGISTRATION, "IN registration_id INTEGER", 1, 1},
    {"gvb_insert_registr", DB_PROC_REGISTRATION,
     "IN registration_id INTEGER, IN database_name VARCHAR(32), IN table_name VARCHAR(128), IN owner VARCHAR(32), "
     "IN rowid_column VARCHAR(32), IN description VARCHAR(65), IN object_flags INTEGER, IN registration_date "
     "INTEGER, IN config_keyword VARCHAR(32), IN minimum_id INTEGER, IN imv_view_name VARCHAR(32)",
     1, 1},
    {"gvb_update_registr", DB_PROC_REGISTRATION,
     "IN registration_id INTEGER, IN rowid_column VARCHAR(32), IN description VARCHAR(65), IN object_flags INTEGER, "
     "IN config_keyword VARCHAR(32), IN minimum_id INTEGER, IN imv_view_name VARCHAR(32)",
     1, 1},
    {"gvb_rename_registr", DB_PROC_REGISTRATION, "IN table_name VARCHAR(128), IN registration_id INTEGER", 1, 1},
    {"gvb_clear_modified", DB_PROC_REGISTRATION, "IN registration_id INTEGER", 1, 1},
    {"gvb_state_user_rw", DB_PROC_STATE, "IN state_id INTEGER", 1, 1},
    {"gvb_delete_state", DB_PROC_STATE, "IN state_list VARCHAR(2048)", 1, 1},
    {"gvb_insert_state", DB_PROC_STATE,
     "IN state_id INTEGER, IN parent_state_id INTEGER, IN open_or_closed INTEGER, OUT new_state_id INTEGER", 1, 1},
    {"gvb_trim_state", DB_PROC_STATE, "IN low_id INTEGER, IN high_id INTEGER", 1, 1},
    {"gvb_open_state", DB_PROC_STATE, "IN state_id INTEGER", 1, 1},
    {"gvb_close_state", DB_PROC_STATE, "IN state_id INTEGER", 1, 1},
    {"gvb_current_state", DB_PROC_STATE, "OUT current_state_id INTEGER", 1, 1},
    {"gvb_set_base_state", DB_PROC_STATE, "", 1, 1},
    {"gvb_delete_version", DB_PROC_VERSION, "IN version_name CHAR(128)", 1, 1},
    {"gvb_insert_version", DB_PROC_VERSION,
     "IN version_name VARCHAR(65), IN version_status INTEGER, IN version_id INTEGER, IN version_state_id INTEGER, "
     "IN v_description VARCHAR(65), IN v_parent_name VARCHAR(128), IN v_parent_owner VARCHAR(32), IN parent_v_id "
     "INTEGER, IN name_rule INTEGER, OUT new_version_name VARCHAR(128)",
     1, 1},
    {"gvb_update_version", DB_PROC_VERSION,
     "IN version_name VARCHAR(65), IN version_owner VARCHAR(32), IN version_status INTEGER, IN state_id INTEGER, "
     "IN description VARCHAR(65), IN parent_name VARCHAR(128), IN parent_owner VARCHAR(32), IN cdate TIMESTAMP, "
     "IN version_id INTEGER, IN parent_v_id INTEGER",
     1, 1},
    {"gvb_rename_version", DB_PROC_VERSION,
     "IN version_owner VARCHAR(32), IN version_name VARCHAR(65), IN new_version_name VARCHAR(65)", 1, 1},
    {"gvb_change_v_state", DB_PROC_VERSION,
     "IN version_name VARCHAR(128), IN old_state_id INTEGER, IN new_state_id INTEGER", 1, 1},
    {"gvb_v_is_writable", DB_PROC_VERSION, "IN current_state_id INTEGER", 1, 1},
    {"gvb_in_lineage", DB_PROC_VERSION, "IN current_state_id INTEGER", 1, 1},
    {"gvb_set_current_v", DB_PROC_VERSION, "IN version_name VARCHAR(128)", 1, 1},
    {"gvb_flag_modified", DB_PROC_VERSION, "IN mvtable_id INTEGER, IN state_id INTEGER", 1, 1},
    {"gvb_range_del_ok", DB_PROC_VERSION, "IN start_state_id INTEGER, IN end_state_id INTEGER", 1, 1},
    {"gvb_lock_sref", DB_PROC_SPATIAL_REFERENCE, "", 1, 1},
    {"gvb_check_spid", DB_PROC_SPATIAL_REFERENCE, "IN srid INTEGER", 1, 1},
    {"gvb_insert_layer", DB_PROC_LAYER,
     "IN layer_id INTEGER, IN description VARCHAR(65), IN database_name VARCHAR(32), IN owner VARCHAR(32), IN "
     "table_name VARCHAR(128), IN spatial_column VARCHAR(128), IN eflags INTEGER, IN layer_mask INTEGER, IN minx "
     "FLOAT, IN miny FLOAT, IN maxx FLOAT, IN maxy FLOAT, IN cdate INTEGER, IN layer_config VARCHAR(32), IN "
     "optimal_array_size INTEGER, IN stats_date INTEGER, IN minimum_id INTEGER, IN srid INTEGER, IN base_layer_id "
     "INTEGER, IN grid_size1 FLOAT, IN grid_size2 FLOAT, IN grid_size3 FLOAT",
     1, 1},
    {"gvb_delete_layer", DB_PROC_LAYER, "IN layer_id INTEGER", 1, 1},
    {"gvb_update_layer", DB_PROC_LAYER,
     "IN layer_id INTEGER, IN description VARCHAR(65), IN eflags INTEGER, IN layer_mask INTEGER, IN minx FLOAT, IN "
     "miny FLOAT, IN maxx FLOAT, IN maxy FLOAT, IN layer_config VARCHAR(32), IN optimal_array_size INTEGER, IN "
     "stats_date INTEGER, IN minimum_id INTEGER, IN grid_size1 FLOAT, IN grid_size2 FLOAT, IN grid_size3 FLOAT",
     1, 1},
    {"gvb_update_ly_ext", DB_PROC_LAYER,
     "IN layer_id INTEGER, IN new_minx FLOAT, IN new_miny FLOAT, IN new_maxx FLOAT, IN new_maxy FLOAT", 1, 1},
    {"gvb_rename_layer", DB_PROC_LAYER, "IN new_table_name VARCHAR(128), IN layer_id INTEGER", 1, 1},
    {"gvb_update_srtext", DB_PROC_LAYER, "IN layer_id INTEGER, IN new_srtext VARCHAR(2048)", 1, 1},
    {"gvb_update_ly_srid", DB_PROC_LAYER, "IN layer_id INTEGER, IN new_srid INTEGER", 1, 1},
    {"gvb_insert_raster", DB_PROC_RASTER,
     "IN rastercolumn_id INTEGER, IN description VARCHAR(65), IN database_name VARCHAR(32), IN owner VARCHAR(32), IN "
     "table_name VARCHAR(128), IN raster_column VARCHAR(128), IN cdate INTEGER, IN config_keyword VARCHAR(32), IN "
     "minimum_id INTEGER, IN base_rasterc_id INTEGER, IN rastercolumn_mask INTEGER, IN srid INTEGER",
     0, 1},
    {"gvb_delete_raster", DB_PROC_RASTER, "IN rastercolumn_id INTEGER", 0, 1},
    {"gvb_update_raster", DB_PROC_RASTER,
     "IN rastercolumn_id INTEGER, IN description VARCHAR(65), IN config_keyword VARCHAR(32), IN minimum_id INTEGER, "
     "IN rastercolumn_mask INTEGER",
     0, 1},
    {"gvb_rename_raster", DB_PROC_RASTER, "IN rastercolumn_id INTEGER, IN table_name VARCHAR(160)", 0, 1},
    {"gvb_insert_metadata", DB_PROC_METADATA,
     "IN record_id INTEGER, IN object_name VARCHAR(32), IN object_owner VARCHAR(32), IN object_type INTEGER, IN "
     "class_name VARCHAR(32), IN property VARCHAR(32), IN prop_value VARCHAR(255), IN description VARCHAR(64)",
     1, 1},
    {"gvb_update_metadata", DB_PROC_METADATA,
     "IN record_id INTEGER, IN class_name VARCHAR(32), IN property VARCHAR(32), IN prop_value VARCHAR(255), IN "
     "description VARCHAR(64), IN creation_date TIMESTAMP",
     1, 1},
    {"gvb_delete_metadata", DB_PROC_METADATA,
     "IN id1 INTEGER, IN id2 INTEGER, IN id3 INTEGER, IN id4 INTEGER, IN id5 INTEGER, IN id6 INTEGER, IN id7 "
     "INTEGER, IN id8 INTEGER, IN id9 INTEGER, IN id10 INTEGER",
     1, 1},
    {"gvb_insert_locator", DB_PROC_LOCATOR,
     "IN locator_id INTEGER, IN name VARCHAR(32), IN category VARCHAR(32), IN type INTEGER, IN description "
     "VARCHAR(64), IN owner VARCHAR(32)",
     1, 1},
    {"gvb_update_locator", DB_PROC_LOCATOR,
     "IN locator_id INTEGER, IN name VARCHAR(32), IN category VARCHAR(32), IN type INTEGER, IN description "
     "VARCHAR(64)",
     1, 1},
    {"gvb_delete_locator", DB_PROC_LOCATOR, "IN id1 INTEGER", 1, 1},
    {"gvb_trunc_dbtune", DB_PROC_DBTUNE, "", 1, 1},
    {"gvb_insert_dbtune", DB_PROC_DBTUNE,
     "IN config_keyword VARCHAR(32), IN parameter_name VARCHAR(32), IN config_string VARCHAR(2048)", 1, 1},
};
// The size follows from the table itself, so a new row needs no edit here, but the check below
// then fails until DB_PROCEDURE_COUNT is raised as well.
constexpr int kCatalogueSize = sizeof kCatalogue / sizeof kCatalogue[0];
static_assert(kCatalogueSize == DB_PROCEDURE_COUNT);

// How a group executes its declarations.
enum class Executor { Direct, Helper, Ddl };

// How run_group treats one group: how its declarations are executed, what kind of DDL call its
// drops are, and in which order the drops go.
struct Group {
  DB_PROCEDURE_GROUP group;
  Executor executor;
  int drop_kind;
  // These names go through db_procedure_find, and one it does not find is passed over in silence.
  // A non-empty list replaces the creation order completely, so a procedure left out of it is not
  // dropped before its group is created; the state group therefore lists all eight of its
  // procedures.
  std::vector<const char*> drop_order;  // empty: the creation order
};

// The order of the rows is the order in which DB_instance_stored_procedures_create runs the
// groups. A group missing here would never be created, even with its procedures in kCatalogue,
// because the catalogue is reached group by group.
const Group kGroups[] = {
    {DB_PROC_RELEASE, Executor::Direct, DB_DDL_LEAVE_OPEN, {}},
    {DB_PROC_REGISTRATION, Executor::Direct, DB_DDL_LEAVE_OPEN, {}},
    {DB_PROC_STATE,
     Executor::Helper,
     DB_DDL_LEAVE_OPEN,
     {"gvb_delete_state", "gvb_insert_state", "gvb_trim_state", "gvb_set_base_state", "gvb_state_user_rw",
      "gvb_open_state", "gvb_close_state", "gvb_current_state"}},
    {DB_PROC_VERSION, Executor::Helper, DB_DDL_LEAVE_OPEN, {}},
    {DB_PROC_SPATIAL_REFERENCE, Executor::Direct, DB_DDL_LEAVE_OPEN, {}},
    {DB_PROC_LAYER, Executor::Direct, DB_DDL_LEAVE_OPEN, {}},
    {DB_PROC_RASTER, Executor::Ddl, DB_DDL_COMMIT_QUIET, {}},
    {DB_PROC_METADATA, Executor::Direct, DB_DDL_LEAVE_OPEN, {}},
    {DB_PROC_LOCATOR, Executor::Direct, DB_DDL_LEAVE_OPEN, {}},
    {DB_PROC_DBTUNE, Executor::Direct, DB_DDL_LEAVE_OPEN, {}},
};

// The procedures run with the rights of their owner, a role without login that has only the
// rights the catalogue needs: the catalogue tables' rows and the spatial references' rows
// (their coordinate-system text, their locks). The administrator creates them and hands them
// over; callers are checked inside where an operation is restricted.
constexpr const char* kCatalogueOwner = "gvb_catalogue";

// One table and the rights the owner role gets on it. The rights text goes into the GRANT as it
// stands, so it must be a valid SQL privilege list; the table must carry its schema, because
// rights_of looks for the dot without testing for null.
struct TableRights {
  const char* table;
  const char* rights;
};
// Tables whose rows are written and removed but not changed (mvtables_modified, state_lineages,
// dbtune) get no UPDATE, and the two spatial-reference tables get neither INSERT nor DELETE. A
// procedure that starts to use another operation or table needs its right added here, since it
// runs as the owner role and not as its caller.
const TableRights kCatalogueOwnerRights[] = {
    {"gvb.layers", "SELECT, INSERT, UPDATE, DELETE"},
    {"gvb.table_registry", "SELECT, INSERT, UPDATE, DELETE"},
    {"gvb.mvtables_modified", "SELECT, INSERT, DELETE"},
    {"gvb.states", "SELECT, INSERT, UPDATE, DELETE"},
    {"gvb.state_lineages", "SELECT, INSERT, DELETE"},
    {"gvb.versions", "SELECT, INSERT, UPDATE, DELETE"},
    {"gvb.metadata", "SELECT, INSERT, UPDATE, DELETE"},
    {"gvb.locators", "SELECT, INSERT, UPDATE, DELETE"},
    {"gvb.raster_columns", "SELECT, INSERT, UPDATE, DELETE"},
    {"gvb.dbtune", "SELECT, INSERT, DELETE"},
    {"db2gse.gse_spatial_ref", "SELECT, UPDATE"},
    {"db2gse.gse_coord_ref", "SELECT, UPDATE"},
};

// Procedures that only the administrator calls: the DBTUNE import's, and the lock of the
// spatial-reference catalogue, which no caller of the system uses.
bool administrator_only(const DB_PROCEDURE& p) {
  // hand_over asks this to decide whether EXECUTE is taken from PUBLIC. The group test covers both
  // DBTUNE procedures; the lock is picked by name because gvb_check_spid, in the same group, stays
  // open to callers.
  return p.group == DB_PROC_DBTUNE || std::strcmp(p.name, "gvb_lock_sref") == 0;
}

// The owner role (made once per cluster; another instance may have made it already). The
// administrator, no superuser, hands procedures to it only as its member.
void ensure_catalogue_owner() {
  // The role has to exist before it can be granted, so the order of the two statements matters.
  // Neither result is returned; a role that is really missing shows up in the next GRANT made to
  // it, whose status prepare_catalogue_owner and db_catalogue_owner_grant do pass on.
  char text[128];
  std::snprintf(text, sizeof text, "CREATE ROLE %s NOLOGIN", kCatalogueOwner);
  db_execute_ddlsql(text, 0, DB_DDL_COMMIT_QUIET);  // exists already: the grants tell
  std::snprintf(text, sizeof text, "GRANT %s TO CURRENT_USER", kCatalogueOwner);
  db_execute_ddlsql(text, 0, DB_DDL_COMMIT_QUIET);  // a member already: nothing to do
}

// Finds the row for a table by its last name part, in any case: "gvb.LAYERS" and plain "layers"
// both give the row of gvb.layers. The schema passed in plays no part, and a table without a row
// gives null.
const TableRights* rights_of(const char* qualified) {
  const char* dot = std::strrchr(qualified, '.');
  const char* table = dot ? dot + 1 : qualified;
  for (const TableRights& r : kCatalogueOwnerRights) {
    // The +1 steps over the dot and relies on each table in the list being written with its
    // schema.
    const char* own = std::strrchr(r.table, '.') + 1;
    if (strcasecmp(own, table) == 0) return &r;
  }
  return nullptr;
}

// Grants on the table named in the row, not on the name a caller looked up. With store_error 0 a
// failure is meant to pass unrecorded, as for tables that do not exist yet;
// db_catalogue_owner_grant passes 1 because its table should be there.
int grant_rights(const TableRights& r, int store_error) {
  char text[256];
  std::snprintf(text, sizeof text, "GRANT %s ON %s TO %s", r.rights, r.table, kCatalogueOwner);
  return db_execute_ddlsql(text, store_error, DB_DDL_COMMIT);
}

// The role and its rights on the tables that exist (a table made later gets them when it is
// made, db_catalogue_owner_grant).
int prepare_catalogue_owner() {
  ensure_catalogue_owner();
  char text[256];
  std::snprintf(text, sizeof text, "GRANT USAGE ON SCHEMA gvb, db2gse TO %s", kCatalogueOwner);
  // Without USAGE on the schemas the rights on their tables would be of no use to the role, so a
  // failure here ends the whole creation, unlike a failed grant on a single table below.
  int status = db_execute_ddlsql(text, 1, DB_DDL_COMMIT);
  if (status != 0) return status;
  for (const TableRights& r : kCatalogueOwnerRights) grant_rights(r, 0);  // a table not made yet gets none
  return 0;
}

// Hands a created procedure to the owner role and grants its EXECUTE as its callers need. A
// new owner needs the right to create in the procedure's schema, which the role keeps only for
// the hand-over.
int hand_over(DB_INSTANCE* instance, const DB_PROCEDURE& p) {
  // Works on a procedure that has just been created. On failure it returns the first error and
  // leaves the procedure in place; run_group then puts it on the list of those to drop.
  char qualified[64], text[256];
  db_make_procedure_name(instance, p.name, 1, qualified);
  // The schema is what stands before the first dot: "s.p" gives "s".
  const std::string schema(qualified, std::strcspn(qualified, "."));
  std::snprintf(text, sizeof text, "GRANT CREATE ON SCHEMA %s TO %s", schema.c_str(), kCatalogueOwner);
  int status = db_execute_ddlsql(text, 1, DB_DDL_LEAVE_OPEN);
  if (status == 0) {
    std::snprintf(text, sizeof text, "ALTER PROCEDURE %s OWNER TO %s", qualified, kCatalogueOwner);
    status = db_execute_ddlsql(text, 1, DB_DDL_LEAVE_OPEN);
    // Runs whether or not the change of owner succeeded, so that the role does not keep CREATE on
    // the schema after a failed hand-over.
    std::snprintf(text, sizeof text, "REVOKE CREATE ON SCHEMA %s FROM %s", schema.c_str(), kCatalogueOwner);
    const int revoked = db_execute_ddlsql(text, 1, DB_DDL_LEAVE_OPEN);
    // The error of the ALTER wins; the result of the REVOKE counts if the ALTER went well.
    if (status == 0) status = revoked;
  }
  // For the other procedures EXECUTE stays as creation left it, and restricted operations check
  // their caller inside the procedure.
  if (status == 0 && administrator_only(p)) {
    std::snprintf(text, sizeof text, "REVOKE EXECUTE ON PROCEDURE %s FROM PUBLIC", qualified);
    status = db_execute_ddlsql(text, 1, DB_DDL_LEAVE_OPEN);
  }
  return status;
}

// The CLI functions take statement text as a non-const SQLCHAR pointer although they only read it,
// so the const is cast away here in one place.
SQLCHAR* sql_text(const char* text) { return reinterpret_cast<SQLCHAR*>(const_cast<char*>(text)); }

// Drops, first to last, the procedures this run created; the results are not examined.
void db_drop_procedures(const std::vector<std::string>& created) {
  // The list spans the whole run and not one group: a failure in the layer group also drops the
  // release, registration, state, version and spatial-reference procedures made before it.
  for (const std::string& name : created) {
    char text[128];
    std::snprintf(text, sizeof text, "drop procedure %s", name.c_str());
    db_execute_ddlsql(text, 0, DB_DDL_COMMIT);
  }
}

// Whether the catalogue holds the procedure of a schema-qualified name; a look-up that fails
// answers yes, so that the drop is tried as before.
bool procedure_exists(const char* qualified) {
  const char* dot = std::strchr(qualified, '.');
  // Without a schema there is nothing to look up, so the answer is the same as for a failed
  // look-up.
  if (!dot) return true;
  // Both parts are folded to upper case to match the catalogue's spelling, as the procedure names
  // are in lower case in kCatalogue.
  const std::string text = "SELECT count(*) FROM syscat.procedures WHERE procschema = upper('" +
                           std::string(qualified, dot) + "') AND procname = upper('" + std::string(dot + 1) + "')";
  // Starting at 1 keeps to the rule that doubt means yes: the answer is no only after a fetched
  // count of 0.
  SQLINTEGER count = 1;
  SQLLEN indicator = 0;
  DbStatement statement;
  if (db_prepare_cursor(nullptr, &statement.handle, text.c_str(), 0) != 0) return true;
  if (SQLBindCol(statement.handle, 1, SQL_C_LONG, &count, 0, &indicator) != SQL_SUCCESS ||
      !SQL_SUCCEEDED(SQLExecute(statement.handle)) || SQLFetch(statement.handle) != SQL_SUCCESS)
    return true;
  return count != 0;
}

// Drops the group's old procedures first, all of them, then creates, hands over and records each
// member in catalogue order. The first failure undoes what the run has created so far, earlier
// groups included, and returns that result. The list is shared by all groups, which is why it
// comes in by reference.
int run_group(DB_INSTANCE* instance, const Group& group, SQLHSTMT creation, std::vector<std::string>& created) {
  std::vector<const DB_PROCEDURE*> members;
  for (const DB_PROCEDURE& p : kCatalogue)
    if (p.group == group.group && p.in_library) members.push_back(&p);
  // Without an order of its own the group is dropped in the same order as it is created.
  std::vector<const DB_PROCEDURE*> drops = members;
  if (!group.drop_order.empty()) {
    drops.clear();
    for (const char* name : group.drop_order)
      if (const DB_PROCEDURE* p = db_procedure_find(name); p && p->in_library) drops.push_back(p);
  }
  for (const DB_PROCEDURE* p : drops) {
    char qualified[64], text[128];
    db_make_procedure_name(instance, p->name, 1, qualified);
    // A new instance has none to drop: only a procedure that is there is dropped.
    if (!procedure_exists(qualified)) continue;
    std::snprintf(text, sizeof text, "DROP PROCEDURE %s", qualified);
    // The result is not looked at. If the procedure is still there, its creation below meets it
    // again, and under the Helper executor that leads to another drop and a second try.
    db_execute_ddlsql(text, 0, group.drop_kind);
  }
  for (const DB_PROCEDURE* p : members) {
    // db_procedure_declaration cuts a text that does not fit, so this size must cover the longest
    // declaration. That is gvb_insert_layer with 22 parameters of its own and 2 added ones; check
    // the size when parameters are added.
    char declaration[1024];
    db_procedure_declaration(p, declaration, sizeof declaration);
    int result = 0;
    switch (group.executor) {
      case Executor::Direct: {
        // Direct groups share the one statement handle the caller allocated, so the diagnostics of
        // a failure are read at once, before the handle is used again.
        SQLRETURN rc = SQLExecDirect(creation, sql_text(declaration), SQL_NTS);
        if (rc != SQL_SUCCESS) {
          db_set_instance_xerr(db_get_diag_rec(&creation, rc));
          result = rc;
        }
        break;
      }
      // No stream is passed, so a failure is recorded on the instance, as in the Direct case.
      case Executor::Helper: result = db_create_stored_procedure(instance, nullptr, declaration, p->name); break;
      case Executor::Ddl: result = db_execute_ddlsql(declaration, 0, DB_DDL_COMMIT_QUIET); break;
    }
    // Only a procedure that exists can be handed over. One that fails in the hand-over is listed
    // here and one that succeeds is listed at the end of the loop, so each is entered once; one
    // whose creation failed is not entered.
    if (result == 0) {
      result = hand_over(instance, *p);
      if (result != 0) created.emplace_back(p->name);  // made, but not handed over: undone too
    }
    if (result != 0) {
      db_drop_procedures(created);
      return result;
    }
    created.emplace_back(p->name);
  }
  return 0;
}

}  // namespace

extern "C" {

// For the code that makes a table after the procedures were set up. A table the catalogue owner
// has no rights on returns 0 with nothing executed, so it can be called for any table. The role is
// ensured first because the table may be made before the procedures.
int db_catalogue_owner_grant(const char* qualified_table) {
  const TableRights* r = rights_of(qualified_table);
  if (!r) return 0;
  ensure_catalogue_owner();
  return grant_rights(*r, 1);
}

// Hands out the static table itself, which is constant and must not be freed. The count may be
// null if the caller does not want it.
const DB_PROCEDURE* db_procedure_catalogue(int* count) {
  if (count) *count = kCatalogueSize;
  return kCatalogue;
}

// Ignores case; a null or unknown name gives null.
const DB_PROCEDURE* db_procedure_find(const char* name) {
  for (const DB_PROCEDURE& p : kCatalogue)
    if (name && strcasecmp(p.name, name) == 0) return &p;
  return nullptr;
}

// Builds the CREATE PROCEDURE text for a catalogue row, with the schema taken from the current
// instance. The external name joins library and entry point, as in 'gvbsrvsp!gvb_open_state', so
// the procedure's name must equal the library's symbol.
void db_procedure_declaration(const DB_PROCEDURE* procedure, char* out, int size) {
  char qualified[64], library[32];
  db_make_procedure_name(db_current_instance(), procedure->name, 1, qualified);
  db_get_procedure_library(library);
  std::string parameters = procedure->parameters;
  // The separator depends on whether the row has parameters: gvb_open_state becomes "IN state_id
  // INTEGER, OUT msgCode INTEGER, ...", while gvb_set_base_state, which has none, starts directly
  // with "OUT msgCode INTEGER".
  if (procedure->result_pair)
    parameters += std::string(parameters.empty() ? "" : ", ") + "OUT msgCode INTEGER, OUT reserved VARCHAR(1024)";
  std::snprintf(out, static_cast<size_t>(size), "CREATE PROCEDURE %s (%s) EXTERNAL NAME '%s!%s' %s %s %s", qualified,
                parameters.c_str(), library, procedure->name, "LANGUAGE C", "PARAMETER STYLE DB2DARI", "NOT FENCED");
}

int db_procedure_parameter_count(const DB_PROCEDURE* procedure) {
  // Counts one more than the commas, or 0 for an empty list, plus 2 for the result pair:
  // gvb_release_proc gives 1, gvb_set_base_state 2, gvb_open_state 3 and gvb_insert_layer 24. This
  // holds while no parameter type contains a comma; a DECIMAL(10,2) would count twice.
  int count = *procedure->parameters ? 1 : 0;
  for (const char* p = procedure->parameters; *p; ++p) count += *p == ',';
  return count + (procedure->result_pair ? 2 : 0);
}

// Creates one procedure, replacing one of the same name if the database reports it as existing.
// Returns 0, or the code of the step that failed, with the error recorded on the stream if one is
// given and on the instance otherwise.
int db_create_stored_procedure(DB_INSTANCE*, void* stream_pointer, const char* text, const char* name) {
  auto* stream = static_cast<DB_STREAM*>(stream_pointer);
  auto record_failure = [&](const DB_CLI_ERROR& record) {
    if (stream) db_set_stream_xerr(stream, record);
    else db_set_instance_xerr(record);
  };
  // One attempt on a statement handle of its own, so that the second try starts with no state left
  // from the first. It fills the failure record whenever it does not return SQL_SUCCESS, and the
  // code after it relies on that to read the SQLSTATE.
  auto create_once = [&](DB_CLI_ERROR* failure) -> SQLRETURN {
    SQLHSTMT statement = nullptr;
    SQLRETURN rc = SQLAllocHandle(SQL_HANDLE_STMT, db_connection_handle(), &statement);
    if (rc != SQL_SUCCESS) {
      *failure = db_get_diag_rec(nullptr, rc);
      db_set_instance_xerr(*failure);
      return rc;
    }
    // A text that does not prepare is not executed. The execution below sends the text again and
    // does not run the prepared statement.
    rc = SQLPrepare(statement, sql_text(text), SQL_NTS);
    if (!SQL_SUCCEEDED(rc)) {
      *failure = db_get_diag_rec(&statement, rc);
      db_set_instance_xerr(*failure);
      SQLFreeHandle(SQL_HANDLE_STMT, statement);
      return rc;
    }
    rc = SQLExecDirect(statement, sql_text(text), SQL_NTS);
    // The diagnostics belong to the handle, so they must be read before it is freed.
    if (!SQL_SUCCEEDED(rc)) *failure = db_get_diag_rec(&statement, rc);
    SQLFreeHandle(SQL_HANDLE_STMT, statement);
    // Success with information is folded into SQL_SUCCESS, since the callers below compare with
    // that value alone.
    return SQL_SUCCEEDED(rc) ? SQL_SUCCESS : rc;
  };
  DB_CLI_ERROR failure{};
  SQLRETURN rc = create_once(&failure);
  if (rc == SQL_SUCCESS) return 0;
  // Only this SQLSTATE leads on to the drop and the second try; after any other error an existing
  // procedure is left untouched.
  if (strcasecmp(failure.sqlstate, "42S11") != 0) {
    record_failure(failure);
    return rc;
  }
  // The procedure exists: drop it and create it once more; only that creation counts.
  char drop[128];
  std::snprintf(drop, sizeof drop, "drop procedure %s", name);
  int status = db_execute_ddlsql(drop, 0, DB_DDL_COMMIT);
  if (status != 0) {
    // The error recorded is that of the first creation, while the value returned is the status of
    // the drop.
    record_failure(failure);
    return status;
  }
  // Overwrites the first failure, so what is recorded below is the second attempt's error. There
  // is no third try, even if the SQLSTATE is the same again.
  rc = create_once(&failure);
  if (rc == SQL_SUCCESS) return 0;
  record_failure(failure);
  return rc;
}

// Binds the procedures' package from the lib directory under GVBHOME and grants it to PUBLIC. An
// unset or empty GVBHOME gives GVB_DBMS_ERROR before the database is touched.
int db_bind_procedure_package(const char* bind_file) {
  const char* home = std::getenv("GVBHOME");
  if (!home || !*home) {
    GVS_print_debug(stderr, "S_bind_package Execute bind error (result = %d, sqlcode = %d)\n ", -1, 0);
    return GVB_DBMS_ERROR;
  }
  std::string path = GVS_path_join(GVS_path_join(home, "lib"), bind_file);
  DBA_COUNTED_STRING grantee{};
  // The string is counted, not terminated: the length must match the 6 bytes copied below.
  grantee.length = 6;
  std::memcpy(grantee.data, "PUBLIC", 6);
  DBA_BIND_OPTIONS options{};
  // The options structure has room for one entry and uses it; a second option would need both
  // counts, and the space behind them, enlarged.
  options.allocated = 1;
  options.used = 1;
  options.options[0] = DBA_BIND_OPTION{DBA_BIND_GRANT, &grantee};
  struct sqlca ca {};
  int result = dba_bind_package(db_connection_handle(), path.c_str(), nullptr, &options, &ca);
  // A bind can fail through its return value or through a negative SQLCODE, so both are tested. A
  // positive SQLCODE is a warning and passes, and the value returned at the end is therefore 0.
  if (result != 0 || ca.sqlcode < 0) {
    GVS_print_debug(stderr, "S_bind_package Execute bind error (result = %d, sqlcode = %d)\n ", result, ca.sqlcode);
    return GVB_DBMS_ERROR;
  }
  return result;
}

// Sets up all procedures of an instance. The package is bound first, then the owner role is
// prepared, because each procedure is handed to that role right after its creation; the groups
// follow in the order of kGroups.
int DB_instance_stored_procedures_create(DB_INSTANCE* instance) {
  DB_trans_updt_start(instance);
  int status = db_bind_procedure_package(DB_PROCEDURE_BIND_FILE);
  if (status != 0) return status;
  std::vector<std::string> created;
  try {
    // Reserving the room before anything is created turns a lack of memory for the list into a
    // status, at a point where there is nothing to undo.
    created.reserve(DB_PROCEDURE_LIST_ROOM);
  } catch (const std::bad_alloc&) {
    return GVB_SERVER_NO_MEMORY;
  }
  status = prepare_catalogue_owner();
  if (status != 0) return status;
  // One handle serves all Direct groups; it has to be freed on the failure path as well as at the
  // end.
  SQLHSTMT creation = nullptr;
  SQLRETURN rc = SQLAllocHandle(SQL_HANDLE_STMT, db_connection_handle(), &creation);
  if (rc != SQL_SUCCESS) return rc;
  for (const Group& group : kGroups) {
    status = run_group(instance, group, creation, created);
    // run_group has already dropped what the run created, so only the handle is left to release.
    // The commit below is not reached.
    if (status != 0) {
      SQLFreeHandle(SQL_HANDLE_STMT, creation);
      return status;
    }
  }
  SQLFreeStmt(creation, SQL_CLOSE);
  SQLFreeHandle(SQL_HANDLE_STMT, creation);
  // Reached only when every group has succeeded; it ends the transaction opened at the top,
  // including the drops and hand-overs that were issued as DB_DDL_LEAVE_OPEN.
  db_commit();
  return 0;
}

}  // extern "C"
