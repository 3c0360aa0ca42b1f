// Layer business tables: columns, numbering, the update-cascade trigger, privileges, emptying
// and deleting shapes, removing the layer's objects.
//
// Owner, table, spatial column and grantee stand in SQL text through the one quoting of names
// (a name the name rules refuse is -322), each table owner-qualified. The layer's trigger and
// the function made for it are named in the schema of the layer's table, and found and dropped
// there alone: whatever the connection's current schema is, and whatever another user names a
// trigger or function of his own.
#include "svrsys/layer/layer_business.h"

#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cli/rewrite/db2_tokens.h"
#include "gm/gm81.h"
#include "svrsys/db_core.h"
#include "svrsys/db_dbms.h"
#include "svrsys/db_instance.h"
#include "svrsys/db_names.h"
#include "svrsys/db_statement.h"
#include "svrsys/db_systables.h"
#include "svrsys/layer/layer_info.h"
#include "svrsys/layer/layer_mv_view.h"
#include "svrsys/layer/layer_spatial_index.h"
#include "svrsys/layer/layer_table.h"
#include "svrsys/layer/layer_tables.h"
#include "system/gvb_status.h"
#include "system/gvs_debug.h"

namespace {

constexpr const char* kRowIdColumn = "GV_ROW_ID";
constexpr int kColumnSpatial = 31;  // column type code of ST_Geometry

// Column type codes of the spatial types by geometry type code (0 .. 11).
constexpr struct {
  const char* name;
  int code;
} kSpatialTypes[] = {{"ST_Geometry", 31},     {"ST_Point", 20},        {"ST_Curve", 21},
                     {"ST_LineString", 22},   {"ST_Surface", 23},      {"ST_Polygon", 24},
                     {"ST_GeomCollection", 25}, {"ST_MultiPoint", 28},  {"ST_MultiCurve", 27},
                     {"ST_MultiLineString", 29}, {"ST_MultiSurface", 26}, {"ST_MultiPolygon", 30}};

bool multiversioned(const REGISTRATION* registration) {
  return registration && (registration->object_flags & DB_REGISTRATION_MULTIVERSIONED);
}

// The layer's names as they stand in SQL text: its business table ("owner"."table") and spatial
// column, each through the one quoting; the table's name for the calls that take one.
struct LayerSql {
  DbTableName name;
  std::string table, column;
};

int layer_sql(const LAYER& layer, LayerSql* out) {
  if (int status = out->name.assign(layer.owner, layer.table_name)) return status;
  if (int status = db_check_column_name(layer.spatial_column)) return status;
  out->table = out->name.sql();
  out->column = db_sql_column(layer.spatial_column);
  return 0;
}

// A layer's row read without the caller's rights on its table (the names are all a drop needs),
// its reference freed with it.
struct LayerRow {
  LAYER layer{};
  LayerRow() = default;
  LayerRow(const LayerRow&) = delete;
  LayerRow& operator=(const LayerRow&) = delete;
  ~LayerRow() {
    if (layer.coordref) GmCoordRefFree(layer.coordref);
  }
  int read(DB_INSTANCE* instance, int32_t layer_id) { return DB_layer_view_get_info(instance, nullptr, layer_id, &layer); }
};

// A side table of the registration in the layer owner's schema (A<n>, the adds table), as it
// stands in SQL text.
std::string adds_sql(const LAYER& layer, const REGISTRATION& registration) {
  return gvbcli::quoted_name(layer.owner) + "." + gvbcli::quoted_name("A" + std::to_string(registration.registration_id));
}

// The grantee as GRANT and REVOKE write it; empty for no name.
std::string grantee_text(const char* grantee) {
  char text[300];
  return db_make_grantee_text(grantee, text, sizeof text) == 0 ? std::string(text) : std::string();
}

// The layer's trigger, named in the schema of its table (the function made for it lies there).
std::string trigger_name(const LAYER& layer) {
  return gvbcli::quoted_name(layer.owner) + "." + gvbcli::quoted_name("SC_UPD_CASC_" + std::to_string(layer.layer_id));
}

std::string trigger_text(const LAYER& layer, const LayerSql& names) {
  const std::string& table = names.table;
  const std::string& column = names.column;
  return "CREATE TRIGGER " + trigger_name(layer) + "\n           AFTER UPDATE OF " + column + " ON " + table +
         "\n           REFERENCING OLD AS Old NEW AS New\n           FOR EACH ROW MODE DB2SQL\n"
         "           WHEN (New." + column + " IS NULL AND Old." + column + " IS NOT NULL)\n           BEGIN ATOMIC\n"
         "           UPDATE " + table + " SET GV_ROW_ID = NULL WHERE GV_ROW_ID = Old.GV_ROW_ID;\n           END";
}

int drop_trigger(const LAYER& layer, int kind) {
  int status = db_execute_ddlsql(("DROP TRIGGER " + trigger_name(layer)).c_str(), 0, kind);
  if (status != 0) GVS_print_debug(stderr, "DB_layer_drop_user_trigger Execute Error (%d).\n", status);
  return status;
}

// Creates the trigger in the given statement kind; an existing one is dropped and made again.
int create_trigger(const LAYER& layer, int kind) {
  LayerSql names;
  if (int status = layer_sql(layer, &names)) return status;
  const std::string text = trigger_text(layer, names);
  int status = db_execute_ddlsql(text.c_str(), 1, kind);
  if (status != DB_TABLE_EXISTS) return status;
  if ((status = drop_trigger(layer, kind)) != 0) return status;
  return db_execute_ddlsql(text.c_str(), 1, kind);
}

// A DBMS failure ends the work: the diagnostic becomes the extended error, the connection's
// transaction is ended (a failed statement leaves it unusable), -51.
int dbms_failure(SQLHSTMT* statement, SQLRETURN rc) {
  db_set_instance_xerr(db_get_diag_rec(statement, rc));
  db_commit();
  return GVB_DBMS_ERROR;
}

// Runs a count query whose rows each hold one count. A missing column (42S22) answers 0
// with *column_missing set and the transaction ended; another failure -51.
int read_counts(const std::string& text, std::vector<int32_t>* counts, bool* column_missing) {
  counts->clear();
  *column_missing = false;
  DbStatement statement;
  SQLRETURN rc = SQLAllocHandle(SQL_HANDLE_STMT, db_connection_handle(), &statement.handle);
  if (rc == SQL_SUCCESS) rc = SQLExecDirect(statement.handle, reinterpret_cast<SQLCHAR*>(const_cast<char*>(text.c_str())), SQL_NTS);
  if (rc == SQL_SUCCESS_WITH_INFO) rc = SQL_SUCCESS;
  if (rc != SQL_SUCCESS && rc != SQL_NO_DATA) {
    DB_CLI_ERROR record = db_get_diag_rec(&statement.handle, rc);
    if (db_status_of_diag(&record, DB_DIAG_COLUMN_MISSING, 0) == DB_COLUMN_NOEXIST) {
      db_commit();
      *column_missing = true;
      return 0;
    }
    db_set_instance_xerr(record);
    db_commit();
    return GVB_DBMS_ERROR;
  }
  if (rc == SQL_NO_DATA) return 0;
  SQLINTEGER value = 0;
  SQLLEN indicator = 0;
  rc = SQLBindCol(statement.handle, 1, SQL_C_LONG, &value, 0, &indicator);
  if (rc != SQL_SUCCESS) return dbms_failure(&statement.handle, rc);
  while ((rc = SQLFetch(statement.handle)) == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO)
    counts->push_back(indicator == SQL_NULL_DATA ? 0 : value);
  if (rc != SQL_NO_DATA) return dbms_failure(&statement.handle, rc);
  return 0;
}

// One ALTER of the business or adds table: 0 and -19 pass; a missing table answers -25,
// anything else -51 with the code as the native code.
int run_alter(const std::string& text) {
  int status = db_execute_ddlsql(text.c_str(), 1, DB_DDL_COMMIT);
  if (status == 0 || status == DB_ALREADY_EXISTS) return status;
  std::fprintf(stderr, "DB_alter_spatial_table() Error executing SQL (%d).\n", status);
  if (status == DB_TABLE_NOEXIST) return DB_NO_PERMISSIONS;
  if (DB_XERR* xerr = db_instance_xerr()) {
    xerr->error_code = GVB_DBMS_ERROR;
    xerr->dbms_code = status;
  }
  return GVB_DBMS_ERROR;
}

std::string privilege_list(int32_t privileges, std::initializer_list<std::pair<int32_t, const char*>> order) {
  std::string text;
  for (const auto& [bit, word] : order)
    if (privileges & bit) text += word;
  // The last comma becomes a blank (its own blank goes): "UPDATE, SELECT " then " ON".
  if (!text.empty()) {
    text.pop_back();
    text.back() = ' ';
  }
  return text;
}


// The layer's shapes and feature ids set to NULL, the adds table's too for a multiversioned
// table, all in the open transaction. Each statement runs (no row is no failure); the first
// failure is returned.
int null_layer_shapes(const LAYER& layer, const LayerSql& names, const REGISTRATION* registration) {
  const std::string& table = names.table;
  std::vector<std::string> statements = {
      "UPDATE " + table + " SET " + names.column + " = NULL",
      "UPDATE " + table + " SET " + kRowIdColumn + " = NULL"};
  if (multiversioned(registration))
    statements.push_back("UPDATE " + adds_sql(layer, *registration) + " SET " + kRowIdColumn + " = NULL, " +
                         names.column + " = NULL");
  for (const std::string& text : statements) {
    int status = db_execute_ddlsql(text.c_str(), 1, DB_DDL_LEAVE_OPEN);
    if (status == DB_NO_DATA) status = 0;
    if (status != 0) {
      std::fprintf(stderr, "DB_layer_null_spatial_column() Error executing SQL (%d).\n", status);
      return status;
    }
  }
  return 0;
}

}  // namespace

extern "C" {

int DB_alter_spatial_table(DB_INSTANCE* instance, const LAYER* layer, const REGISTRATION* registration,
                           int recreate) {
  if (!layer) return GVB_INVALID_PARAM_VALUE;
  LayerSql names;
  if (int status = layer_sql(*layer, &names)) return status;
  const std::string& table = names.table;
  const std::string& column = names.column;
  const bool mv = multiversioned(registration);
  const std::string adds = mv ? adds_sql(*layer, *registration) : std::string();

  // Shapes present (the adds table's first for a multiversioned table).
  std::string count_text = "SELECT COUNT(*) FROM " + table + " WHERE " + column + " IS NOT NULL";
  if (mv) count_text = "SELECT COUNT(*) FROM " + adds + " WHERE " + column + " IS NOT NULL UNION ALL " + count_text;
  std::vector<int32_t> shape_counts;
  bool spatial_missing = false;
  if (int status = read_counts(count_text, &shape_counts, &spatial_missing)) return status;
  bool have_shapes = false;
  for (int32_t n : shape_counts) have_shapes = have_shapes || n != 0;

  std::string spatial_definition;
  int column_code = kColumnSpatial;
  if (spatial_missing || recreate) {
    int32_t geometry_type = 0;
    db_layer_geometry_type(layer->layer_config, &geometry_type);
    if (geometry_type < 0 || geometry_type > 11) geometry_type = 0;
    char format[32], type_name[64];
    db_make_gse_schema_format(format);
    std::snprintf(type_name, sizeof type_name, format, kSpatialTypes[geometry_type].name);
    column_code = kSpatialTypes[geometry_type].code;
    spatial_definition = " " + column + " " + type_name;
  }

  std::vector<int32_t> row_id_counts;
  bool row_id_missing = false;
  if (int status = read_counts("SELECT COUNT(*) FROM " + table + " where " + kRowIdColumn + " IS NOT NULL",
                               &row_id_counts, &row_id_missing))
    return status;
  const int32_t row_id_count = row_id_counts.empty() ? 0 : row_id_counts[0];
  std::string row_id_definition;
  if (row_id_missing) {
    const char* integer = nullptr;
    if (int status = DB_get_data_type(SQL_INTEGER, &integer)) return status;
    row_id_definition = std::string(kRowIdColumn) + " " + integer + " ";
  }

  if (recreate) {
    // Dropping loses the rows: a table that holds any is not re-created.
    std::vector<int32_t> rows;
    bool missing = false;
    if (int status = read_counts("SELECT COUNT(*) FROM " + table, &rows, &missing)) return status;
    if (!rows.empty() && rows[0] != 0) return DB_TABLE_WRONG_COLUMN_TYPE;
    if (int status = DB_table_drop(instance, names.name.text().c_str())) {
      GVS_print_debug(stderr, "db_alter_table:: Attempted to drop table(%d)\n", status);
      return status;
    }
    DB_COLUMN_DEF definitions[2] = {};
    put_column_name(definitions[0], layer->spatial_column);
    definitions[0].column_type = column_code;
    definitions[0].nullable = 1;
    std::snprintf(definitions[1].name, sizeof definitions[1].name, "%s", kRowIdColumn);
    definitions[1].column_type = 2;
    definitions[1].nullable = 1;
    int status = DB_table_create(instance, names.name.text().c_str(), 2, definitions, layer->config_keyword, 0);
    if (status != 0) GVS_print_debug(stderr, "db_alter_table:: Attempted to re-create table(%d)\n", status);
    return status;
  }

  int status = 0;
  std::string definitions = spatial_definition;
  if (!row_id_definition.empty()) definitions += (definitions.empty() ? "" : " ADD ") + row_id_definition;
  if (!definitions.empty()) {
    status = run_alter("ALTER TABLE " + table + " ADD " + definitions);
    if (status != 0 && status != DB_ALREADY_EXISTS) return status;
    if (mv) {
      status = run_alter("ALTER TABLE " + adds + " ADD " + definitions);
      if (status != 0 && status != DB_ALREADY_EXISTS) return status;
    }
  }

  if (have_shapes && (row_id_count == 0 || row_id_missing)) {
    REGISTRATION own{};
    if (!registration) {
      std::snprintf(own.database_name, sizeof own.database_name, "%s", layer->database_name);
      std::snprintf(own.owner, sizeof own.owner, "%s", layer->owner);
      std::snprintf(own.table_name, sizeof own.table_name, "%s", layer->table_name);
      own.minimum_id = layer->minimum_id;
      registration = &own;
    }
    char* name = nullptr;
    int renumbered = db_table_renumber_row_ids(registration, nullptr, nullptr, 0, &name);
    std::free(name);
    if (renumbered != 0) {
      db_rollback();
      return renumbered;
    }
    if (db_commit() != SQL_SUCCESS) return dbms_failure(nullptr, SQL_ERROR);
  }
  return status;
}

int DB_layer_alter_user_table(DB_INSTANCE* instance, const LAYER* layer, const REGISTRATION* registration) {
  int status = DB_alter_spatial_table(instance, layer, registration, 0);
  if (status != 0 && status != DB_ALREADY_EXISTS) {
    std::fprintf(stderr, "DB_alter_user_table() Error altering table (%d)\n", status);
    return status;
  }
  if (layer->layer_config & DB_LAYER_LOAD_ONLY) return 0;
  status = DB_layer_create_user_trigger(instance, layer);
  if (status != 0) {
    std::fprintf(stderr, "DB_alter_user_table() Error creating trigger (%d)\n", status);
    return status;
  }
  status = DB_layer_enable_attr_indices(instance, layer);
  if (status != 0 && status != DB_INDEX_EXISTS) {
    std::fprintf(stderr, "DB_layer_alter_user_table() Error creating index (%d).\n", status);
    return status;
  }
  return 0;
}

int DB_layer_create_user_trigger(DB_INSTANCE*, const LAYER* layer) {
  if (!layer) return GVB_INVALID_PARAM_VALUE;
  return create_trigger(*layer, DB_DDL_COMMIT);
}

int DB_layer_drop_user_trigger(DB_INSTANCE* instance, int32_t layer_id) {
  // The trigger is named in its layer's schema: without the layer's row there is no trigger of
  // the system's to name.
  LayerRow row;
  if (int status = row.read(instance, layer_id)) return status;
  return drop_trigger(row.layer, DB_DDL_COMMIT);
}

int DB_layer_grant_gvb_privileges(DB_INSTANCE* instance, const LAYER* layer, int grant) {
  if (!layer) return GVB_INVALID_PARAM_VALUE;
  LayerSql names;
  if (int status = layer_sql(*layer, &names)) return status;
  char admin[64] = {0};
  DB_instance_get_admin_user(instance, admin);
  // A revoke on the administrator's own table would take the owner's own right to read it.
  if (grant != 1 && strcasecmp(layer->owner, admin) == 0) return 0;
  const std::string text = (grant == 1 ? "GRANT SELECT ON " : "REVOKE SELECT ON ") + names.table +
                           (grant == 1 ? " TO " : " FROM ") + grantee_text(admin);
  int status = db_execute_ddlsql(text.c_str(), 1, DB_DDL_COMMIT);
  if (status == 0 || status == DB_NO_PERMISSIONS) return 0;
  std::fprintf(stderr, "DB_layer_grant_gvb_privileges: Execute Immediate error (%d).\n", status);
  if (status == DB_TABLE_NOEXIST) return status;
  if (DB_XERR* xerr = db_instance_xerr()) {
    xerr->error_code = GVB_DBMS_ERROR;
    xerr->dbms_code = status;
  }
  return GVB_DBMS_ERROR;
}

int DB_layer_grant_access(DB_INSTANCE*, const LAYER* layer, int32_t privileges, int, const char* grantee) {
  if (!layer) return GVB_INVALID_PARAM_VALUE;
  LayerSql names;
  if (int status = layer_sql(*layer, &names)) return status;
  const std::string who = grantee_text(grantee);
  if (who.empty() || !(privileges & DB_TABLE_PRIV_ALL)) return GVB_INVALID_PARAM_VALUE;  // no privilege list to send
  // UPDATE and INSERT bring SELECT with them.
  const int32_t with_select = privileges & (DB_TABLE_PRIV_SELECT | DB_TABLE_PRIV_UPDATE | DB_TABLE_PRIV_INSERT)
                                  ? privileges | DB_TABLE_PRIV_SELECT
                                  : privileges;
  const std::string list = "GRANT " + privilege_list(with_select, {{DB_TABLE_PRIV_UPDATE, "UPDATE, "},
                                                                   {DB_TABLE_PRIV_INSERT, "INSERT, "},
                                                                   {DB_TABLE_PRIV_DELETE, "DELETE, "},
                                                                   {DB_TABLE_PRIV_SELECT, "SELECT, "}});
  const std::string text = list + " ON " + names.table + " to " + who;
  return db_table_grant_with_schema(names.name, grantee, with_select, text.c_str());
}

int DB_layer_revoke_access(DB_INSTANCE* instance, const LAYER* layer, int32_t privileges, const char* grantee) {
  if (!layer) return GVB_INVALID_PARAM_VALUE;
  LayerSql names;
  if (int status = layer_sql(*layer, &names)) return status;
  const std::string who = grantee_text(grantee);
  if (who.empty() || !(privileges & DB_TABLE_PRIV_ALL)) return GVB_INVALID_PARAM_VALUE;
  if (privileges & DB_TABLE_PRIV_UPDATE) {
    int32_t held = 0;
    if (int status = DB_table_get_grantee_permissions(instance, grantee, names.name.text().c_str(), &held))
      return status;
  }
  const std::string list = "REVOKE " + privilege_list(privileges, {{DB_TABLE_PRIV_SELECT, "SELECT, "},
                                                                   {DB_TABLE_PRIV_UPDATE, "UPDATE, "},
                                                                   {DB_TABLE_PRIV_INSERT, "INSERT, "},
                                                                   {DB_TABLE_PRIV_DELETE, "DELETE, "}});
  const std::string text = list + " ON " + names.table + " from " + who;
  return db_table_revoke_with_schema(names.name, grantee, text.c_str());
}

int DB_layer_truncate(DB_INSTANCE* instance, int32_t layer_id, const REGISTRATION* registration) {
  db_clear_instance_xerr();
  LAYER* layer = nullptr;
  if (int status = DB_layer_get_info(instance, nullptr, layer_id, &layer)) return status;
  LayerSql names;
  if (int status = layer_sql(*layer, &names)) return status;
  const bool mv = multiversioned(registration);
  // Trigger drop, emptying and trigger re-creation form one transaction: a failure rolls all
  // back, so the layer never stays without its trigger.
  auto fail = [](int status) {
    db_rollback();
    return status;
  };
  if (!mv) {
    if (int status = drop_trigger(*layer, DB_DDL_LEAVE_OPEN)) return fail(status);
  }
  if (int status = null_layer_shapes(*layer, names, registration)) return fail(status);
  if (!mv && !(layer->layer_config & DB_LAYER_LOAD_ONLY)) {
    if (int status = create_trigger(*layer, DB_DDL_LEAVE_OPEN)) return fail(status);
  }
  if (db_commit() != SQL_SUCCESS) {
    db_set_instance_xerr(db_get_diag_rec(nullptr, SQL_ERROR));
    return fail(GVB_DBMS_ERROR);
  }
  return 0;
}

int DB_layer_delete_feat_by_entity(DB_INSTANCE* instance, int32_t layer_id, int32_t entity_mask) {
  db_clear_instance_xerr();
  if (entity_mask == 0) return 0;
  LAYER* layer = nullptr;
  if (int status = DB_layer_get_info(instance, nullptr, layer_id, &layer)) return status;
  LayerSql names;
  if (int status = layer_sql(*layer, &names)) return status;

  std::vector<int> codes;
  for (const auto& [bit, code] : {std::pair{1, 0}, {2, 1}, {4, 2}, {8, 4}, {16, 8}})
    if (entity_mask & bit) codes.push_back(code);
  char admin[64] = {0};
  DB_instance_get_admin_user(instance, admin);
  const std::string function = gvbcli::quoted_name(admin) + ".gvbentity";
  const char* column = names.column.c_str();
  char piece[512];
  std::string condition;
  if (entity_mask & DB_LAYER_MULTIPART) {
    std::snprintf(piece, sizeof piece, "%s(%s) > %d", function.c_str(), column, 256);
    condition = piece;
    if (!codes.empty()) condition += " OR ";
  }
  for (auto code = codes.rbegin(); code != codes.rend(); ++code) {
    if (code != codes.rbegin()) condition += " OR ";
    std::snprintf(piece, sizeof piece, " %s(%s) = %d OR %s(%s) = %d", function.c_str(), column, *code,
                  function.c_str(), column, *code + 256);
    condition += piece;
  }
  if (condition.empty()) return 0;  // only bits outside the entity types: nothing to delete
  const std::string text = "UPDATE " + names.table + " SET " + names.column + " = NULL   WHERE " + condition;
  int status = db_execute_ddlsql(text.c_str(), 1, DB_DDL_LEAVE_OPEN);
  // The CLI has undone the failed statement alone; the caller's unit of work stays the caller's.
  if (status != 0 && status != 1 && status != DB_NO_DATA && status != DB_NOTHING_TOUCHED) return GVB_DBMS_ERROR;
  SQLRETURN rc = db_commit();
  if (rc != SQL_SUCCESS) {
    if (DB_XERR* xerr = db_instance_xerr()) xerr->error_code = rc;
    db_rollback();
    return GVB_DBMS_ERROR;
  }
  return 0;
}

int DB_layer_drop_tables(DB_INSTANCE* instance, int32_t layer_id) {
  int lock_status = 0;
  // The names from the layer's row: the caller's rights on a table that is gone are none, and the
  // drops are the database's to judge.
  LayerRow row;
  int status = row.read(instance, layer_id);
  LayerSql names;
  bool gone = false;
  if (status == 0) status = layer_sql(row.layer, &names);
  bool there = false;
  if (status == 0) status = names.name.present(&there);
  gone = status == 0 && !there;
  if (status == 0 && there) {
    const std::string text = "LOCK TABLE " + names.table + " IN EXCLUSIVE MODE ";
    int locked = db_execute_ddlsql(text.c_str(), 1, DB_DDL_LEAVE_OPEN);
    if (locked == DB_TABLE_NOEXIST) {
      db_commit();  // ends the failed transaction; a missing table is no error
      gone = true;
    } else if (locked != 0 && locked != DB_NO_DATA) {
      db_commit();
      lock_status = GVB_DBMS_ERROR;
    }
  }
  // A row that cannot be read stops the drops and is the status. A table that is gone took its
  // indexes and trigger along; what is left of the trigger (the function made for it) still goes.
  if (status == 0 && !gone) status = DB_layer_disable_attr_indices(instance, layer_id);
  if (status == 0) status = DB_layer_drop_user_trigger(instance, layer_id);
  db_layer_cache_forget(instance, layer_id);
  db_commit();
  return status != 0 ? status : lock_status;
}

int DB_layer_create_tables(DB_INSTANCE*, int32_t, const char*, int32_t, int32_t, int32_t, const char*) { return 0; }

int DB_layer_create_views(DB_INSTANCE*, int32_t, const char*, int32_t, int32_t, const char*, const char*,
                          const char*) {
  db_clear_instance_xerr();
  return 0;
}

int DB_layer_drop_views(DB_INSTANCE* instance, int32_t layer_id, const char*, int32_t) {
  db_layer_cache_forget(instance, layer_id);
  return 0;
}

int DB_layer_delete_sqltype_metadata(DB_INSTANCE*, const LAYER*) { return 0; }
int DB_layer_add_anno_column(DB_INSTANCE*, int32_t) { return 0; }
int DB_layer_delete_anno_column(DB_INSTANCE*, int32_t) { return DB_LAYER_ANNO_NOT_REMOVABLE; }
int DB_layer_discover_spatial_tables(DB_INSTANCE*, void*, void*, void*, void*) { return 0; }
int DB_layer_register_spatial_table(DB_INSTANCE*, const LAYER*, const REGISTRATION*, ...) { return 0; }

}  // extern "C"
