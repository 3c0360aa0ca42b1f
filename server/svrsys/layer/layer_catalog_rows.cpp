// Rows of the LAYERS catalogue, written through the catalogue procedures.
#include "svrsys/layer/layer_catalog_rows.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <string>

#include "gm/gm81.h"
#include "svrsys/db_core.h"
#include "svrsys/db_dbms.h"
#include "svrsys/db_dbtune.h"
#include "svrsys/db_instance.h"
#include "svrsys/db_names.h"
#include "svrsys/layer/layer_info.h"
#include "svrsys/layer/layer_sref.h"
#include "system/gvb_status.h"
#include "system/gvs_debug.h"
#include "system/gvs_name_check.h"

namespace {

constexpr int kMessageSize = 512;
constexpr int kLayerLimitMapped = -19;  // msgCode -20019 after the mapping

// One CALL of a catalogue procedure on its own statement of the instance connection. Bound
// values are copies kept here until the statement is dropped; the last two parameters are
// always the OUT msgCode (preset 0) and the message.
class ProcedureCall {
 public:
  ProcedureCall(DB_INSTANCE* instance, const char* procedure, int markers) {
    db_make_procedure_name(instance, procedure, 0, name_);
    text_ = std::string("call ") + name_ + " (";
    for (int i = 0; i < markers; ++i) text_ += i ? ",?" : "?";
    text_ += ")";
  }
  ProcedureCall(const ProcedureCall&) = delete;
  ProcedureCall& operator=(const ProcedureCall&) = delete;
  ~ProcedureCall() { drop(); }

  // 0, or the CLI code of the failed allocation (nothing stored).
  SQLRETURN allocate() { return SQLAllocHandle(SQL_HANDLE_STMT, db_connection_handle(), &statement_); }
  SQLHSTMT handle() const { return statement_; }
  const char* name() const { return name_; }

  // IN values.
  bool bind_integer(int32_t value, bool null = false) {
    integers_.push_back(value);
    return bind(SQL_PARAM_INPUT, SQL_C_LONG, SQL_INTEGER, 0, &integers_.back(), 0, null ? SQL_NULL_DATA : 0);
  }
  bool bind_double(double value) {
    doubles_.push_back(value);
    return bind(SQL_PARAM_INPUT, SQL_C_DOUBLE, SQL_DOUBLE, 0, &doubles_.back(), 0, 0);
  }
  // A text of at most `size` characters (the field need not hold a terminator).
  bool bind_text(const char* value, size_t size, bool null_when_empty = false) {
    texts_.emplace_back(value, strnlen(value, size));
    bool null = null_when_empty && texts_.back().empty();
    return bind(SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR, size, texts_.back().data(), 0, null ? SQL_NULL_DATA : SQL_NTS);
  }
  // The OUT pair accepts a warning even where the IN values do not.
  bool bind_outputs() {
    const bool strict = strict_;
    strict_ = false;
    bool bound = bind(SQL_PARAM_OUTPUT, SQL_C_LONG, SQL_INTEGER, 0, &msg_code_, 0, 0) &&
                 bind(SQL_PARAM_OUTPUT, SQL_C_CHAR, SQL_VARCHAR, kMessageSize, message_, sizeof message_, 0);
    strict_ = strict;
    return bound;
  }
  // IN bindings that accept SQL_SUCCESS only.
  void set_strict(bool strict) { strict_ = strict; }

  bool execute() {
    last_ = SQLExecDirect(statement_, reinterpret_cast<SQLCHAR*>(text_.data()), SQL_NTS);
    return SQL_SUCCEEDED(last_);
  }

  // Makes the statement ready for another text with bindings of its own.
  void reset() {
    SQLFreeStmt(statement_, SQL_CLOSE);
    SQLFreeStmt(statement_, SQL_RESET_PARAMS);
    next_ = 1;
    msg_code_ = 0;
  }

  // The common CLI failure path: the diagnostic becomes the instance's extended error, the
  // statement is dropped, -51.
  int cli_failure() {
    db_set_instance_xerr(db_get_diag_rec(&statement_, last_));
    drop();
    return GVB_DBMS_ERROR;
  }
  SQLRETURN last() const { return last_; }

  // msgCode as a status: 0, msgCode + 20000 for -20998 .. -20001, else -51 with msgCode as
  // the native code; a failure names this procedure in the extended error's message.
  int procedure_status() const {
    if (msg_code_ == 0) return 0;
    return db_procedure_failure(msg_code_, "Error executing stored procedure %s", name_);
  }

  void drop() {
    if (statement_) SQLFreeHandle(SQL_HANDLE_STMT, statement_);
    statement_ = nullptr;
  }

 private:
  bool bind(SQLSMALLINT direction, SQLSMALLINT c_type, SQLSMALLINT sql_type, SQLULEN size, SQLPOINTER buffer,
            SQLLEN buffer_length, SQLLEN indicator) {
    indicators_.push_back(indicator);
    last_ = SQLBindParameter(statement_, next_++, direction, c_type, sql_type, size, 0, buffer, buffer_length,
                             &indicators_.back());
    return last_ == SQL_SUCCESS || (!strict_ && last_ == SQL_SUCCESS_WITH_INFO);
  }

  char name_[80] = {0};
  std::string text_;
  SQLHSTMT statement_ = nullptr;
  SQLUSMALLINT next_ = 1;
  SQLRETURN last_ = SQL_SUCCESS;
  bool strict_ = false;
  std::deque<int32_t> integers_;
  std::deque<double> doubles_;
  std::deque<std::string> texts_;
  std::deque<SQLLEN> indicators_;
  SQLINTEGER msg_code_ = 0;
  char message_[kMessageSize + 1] = {0};
};

bool table_name_is_blank(const LAYER& layer) {
  char stripped[sizeof layer.table_name + 1];
  std::snprintf(stripped, sizeof stripped, "%.*s", static_cast<int>(sizeof layer.table_name), layer.table_name);
  return GVS_RemoveSpaces(stripped)[0] == '\0';
}

}  // namespace

extern "C" {

int DB_sp_layers_def_insert(DB_INSTANCE* instance, const LAYER* layer) {
  ProcedureCall call(instance, "gvb_insert_layer", 24);
  DB_instance_clear_xerr(instance);
  if (!layer || !layer->coordref) return GVB_INVALID_PARAM_VALUE;
  if (table_name_is_blank(*layer)) return DB_LAYER_TABLE_NAME_BLANK;
  // Every later reader writes these names into SQL text: none goes into the row unchecked.
  if (int status = db_check_layer_names(layer)) return status;
  const auto creation_date = static_cast<int32_t>(std::time(nullptr));

  int32_t srid = 0;
  int status = db_get_or_create_srid(layer->coordref, &srid);
  if (status != 0) return status;
  // Registered first: a refused registration leaves LAYERS untouched.
  status = db_gse_register_layer(instance, layer, srid);
  if (status != 0) return status;

  SQLRETURN rc = call.allocate();
  if (rc != SQL_SUCCESS) return rc;
  bool bound = call.bind_integer(layer->layer_id) &&
               call.bind_text(layer->description, sizeof layer->description, true) &&
               call.bind_text(layer->database_name, sizeof layer->database_name) &&
               call.bind_text(layer->owner, sizeof layer->owner) &&
               call.bind_text(layer->table_name, sizeof layer->table_name) &&
               call.bind_text(layer->spatial_column, sizeof layer->spatial_column) &&
               call.bind_integer(layer->layer_config) && call.bind_integer(layer->layer_mask) &&
               call.bind_double(layer->extent.minx) && call.bind_double(layer->extent.miny) &&
               call.bind_double(layer->extent.maxx) && call.bind_double(layer->extent.maxy) &&
               call.bind_integer(creation_date) &&
               call.bind_text(layer->config_keyword, sizeof layer->config_keyword, true) &&
               call.bind_integer(layer->optimal_array_size, layer->optimal_array_size == 0) &&
               call.bind_integer(0, true) &&  // stats_date: no statistics yet
               call.bind_integer(static_cast<int32_t>(layer->minimum_id)) && call.bind_integer(srid) &&
               call.bind_integer(layer->base_layer_id) && call.bind_double(layer->grid_size1) &&
               call.bind_double(layer->grid_size2) && call.bind_double(layer->grid_size3) && call.bind_outputs();
  if (!bound || !call.execute()) return call.cli_failure();
  status = call.procedure_status();
  if (status == kLayerLimitMapped) {
    std::fprintf(stderr, "Max layer number exceeded or Layer already exist.\n");
    std::fprintf(stderr, "If layer not exist, increase layer parameter in hubctl.defs\n");
    status = db_instance_xerr()->error_code = DB_LAYER_LIMIT_OR_EXISTS;
  }
  return status;
}

int DB_sp_layers_def_delete(DB_INSTANCE* instance, int32_t layer_id) {
  ProcedureCall call(instance, "gvb_delete_layer", 3);
  // The names of the layer's column, read from its row without the caller's rights on its table
  // (the administrator's deletion of another's table meets a table it may no longer read); the
  // procedure judges who may delete the row.
  LAYER described{};
  int status = DB_layer_view_get_info(instance, nullptr, layer_id, &described);
  if (described.coordref) GmCoordRefFree(described.coordref);
  if (status != 0) return status;
  char owner[sizeof described.owner + 1], table[sizeof described.table_name + 1],
      column[sizeof described.spatial_column + 1];
  std::snprintf(owner, sizeof owner, "%.*s", static_cast<int>(sizeof described.owner), described.owner);
  std::snprintf(table, sizeof table, "%.*s", static_cast<int>(sizeof described.table_name), described.table_name);
  std::snprintf(column, sizeof column, "%.*s", static_cast<int>(sizeof described.spatial_column),
                described.spatial_column);
  db_layer_cache_forget(instance, layer_id);

  SQLRETURN rc = call.allocate();
  if (rc != SQL_SUCCESS) return rc;
  if (!call.bind_integer(layer_id) || !call.bind_outputs() || !call.execute()) return call.cli_failure();
  status = call.procedure_status();
  if (status != 0) return status;
  rc = SQLEndTran(SQL_HANDLE_DBC, db_connection_handle(), SQL_COMMIT);
  if (!SQL_SUCCEEDED(rc)) {
    db_set_instance_xerr(db_get_diag_rec(nullptr, rc));
    return GVB_DBMS_ERROR;
  }
  // The row stays deleted whatever the unregistration answers.
  return db_gse_unregister_layer(instance, owner, table, column);
}

int DB_sp_layers_def_update(DB_INSTANCE* instance, const LAYER* layer) {
  ProcedureCall call(instance, "gvb_update_layer", 17);
  ProcedureCall switch_srid(instance, "gvb_update_ly_srid", 4);
  DB_instance_clear_xerr(instance);
  if (!layer || !layer->coordref) return GVB_INVALID_PARAM_VALUE;
  SQLRETURN rc = call.allocate();
  if (rc != SQL_SUCCESS) return rc;
  call.set_strict(true);
  bool bound = call.bind_integer(layer->layer_id) &&
               call.bind_text(layer->description, sizeof layer->description, true) &&
               call.bind_integer(layer->layer_config) && call.bind_integer(layer->layer_mask) &&
               call.bind_double(layer->extent.minx) && call.bind_double(layer->extent.miny) &&
               call.bind_double(layer->extent.maxx) && call.bind_double(layer->extent.maxy) &&
               call.bind_text(layer->config_keyword, sizeof layer->config_keyword, true) &&
               call.bind_integer(layer->optimal_array_size, layer->optimal_array_size == 0) &&
               call.bind_integer(0, true) &&  // stats_date: the statistics are out of date
               call.bind_integer(static_cast<int32_t>(layer->minimum_id)) && call.bind_double(layer->grid_size1) &&
               call.bind_double(layer->grid_size2) && call.bind_double(layer->grid_size3) && call.bind_outputs();
  if (!bound || !call.execute()) return call.cli_failure();
  int status = call.procedure_status();
  if (status != 0) return status;

  // The row update is committed by now; what follows does not undo it. How many layers use
  // the layer's srid tells only whether the row exists: the spatial reference is never
  // rewritten in place (its coordinate system may serve other references, raster columns or
  // layers, and a changed origin or unit would not reach it), the layer is switched to the
  // reference that matches the record, found or created.
  char layers[160], count_text[512];
  db_make_layers_table_name(instance, layers);
  std::snprintf(count_text, sizeof count_text,
                "SELECT COUNT(DISTINCT a.layer_id) FROM %s a WHERE a.srid = (SELECT srid FROM %s WHERE layer_id = %d)",
                layers, layers, static_cast<int>(layer->layer_id));
  call.reset();
  SQLINTEGER users = 0;
  SQLLEN users_indicator = 0;
  rc = SQLExecDirect(call.handle(), reinterpret_cast<SQLCHAR*>(count_text), SQL_NTS);
  if (SQL_SUCCEEDED(rc)) rc = SQLBindCol(call.handle(), 1, SQL_C_LONG, &users, 0, &users_indicator);
  if (SQL_SUCCEEDED(rc)) rc = SQLFetch(call.handle());
  if (!SQL_SUCCEEDED(rc)) {
    GVS_print_debug(stderr, "DB_sp_layers_def_update ODBC oparse error.\n");
    SQLHSTMT handle = call.handle();
    db_set_instance_xerr(db_get_diag_rec(&handle, rc));
    db_rollback_work();
    return rc;
  }
  call.drop();
  if (users < 1) {
    GVS_print_debug(stderr, "DB_sp_layers_def_update error.\n");
    db_rollback_work();
    return GVB_DBMS_ERROR;
  }

  int32_t srid = 0;
  status = db_get_or_create_srid(layer->coordref, &srid);
  if (status != 0) return status;
  rc = switch_srid.allocate();
  if (rc != SQL_SUCCESS) return rc;
  switch_srid.set_strict(true);
  if (!switch_srid.bind_integer(layer->layer_id) || !switch_srid.bind_integer(srid) || !switch_srid.bind_outputs() ||
      !switch_srid.execute())
    return switch_srid.cli_failure();
  return switch_srid.procedure_status();
}

int DB_sp_layers_def_update_extent(DB_INSTANCE* instance, int32_t layer_id, double minx, double miny, double maxx,
                                   double maxy) {
  ProcedureCall call(instance, "gvb_update_ly_ext", 7);
  DB_instance_clear_xerr(instance);
  SQLRETURN rc = call.allocate();
  if (rc != SQL_SUCCESS) return rc;
  call.set_strict(true);
  if (!call.bind_integer(layer_id) || !call.bind_double(minx) || !call.bind_double(miny) ||
      !call.bind_double(maxx) || !call.bind_double(maxy) || !call.bind_outputs() || !call.execute()) {
    int status = call.cli_failure();
    db_rollback_work();
    return status;
  }
  return call.procedure_status();
}

int DB_sp_layers_def_change_table_name(DB_INSTANCE* instance, int32_t layer_id, const char* new_table_name) {
  ProcedureCall call(instance, "gvb_rename_layer", 4);
  if (!new_table_name) return GVB_INVALID_PARAM_VALUE;
  // An empty name is the procedure's to refuse (-86).
  if (*new_table_name && db_check_sql_names({new_table_name})) return DB_NOT_AN_IDENTIFIER;
  SQLRETURN rc = call.allocate();
  if (rc != SQL_SUCCESS) return rc;
  call.set_strict(true);
  if (!call.bind_text(new_table_name, 160) || !call.bind_integer(layer_id) || !call.bind_outputs() ||
      !call.execute())
    return call.cli_failure();
  return call.procedure_status();
}

}  // extern "C"
