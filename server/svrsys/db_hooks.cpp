// The frame's side of the callback seam to the data access above it.
#include "svrsys/db_hooks.h"

#include <cstdlib>

#include "svrsys/db_catalog.h"
#include "svrsys/db_core.h"

namespace {

// Routes calls from the lower layer up to optional data-access libraries through two process-wide
// tables of function pointers, which start out all null. The two setters fill the tables, and each
// db_hook function tests its own pointer on every call, forwarding the arguments when it is set
// and giving a built-in answer when it is not. That answer is a fixed status, a plain local
// substitute or no action. The tables are read and written without a lock, so installation belongs
// before other threads start calling.
DB_CATALOG_HOOKS g_catalog{};
DB_LAYER_HOOKS g_layer{};

}  // namespace

extern "C" {

// The assignment replaces the whole table and does not merge: installing one with only log_open
// after one with only log_close leaves log_close null again. The caller's structure may go away
// afterwards, since its pointers are copied.
void db_set_catalog_hooks(const DB_CATALOG_HOOKS* hooks) { g_catalog = hooks ? *hooks : DB_CATALOG_HOOKS{}; }
void db_set_layer_hooks(const DB_LAYER_HOOKS* hooks) { g_layer = hooks ? *hooks : DB_LAYER_HOOKS{}; }

int db_hook_log_delete(DB_INSTANCE* instance, const char* logfile_name) {
  if (g_catalog.log_delete) return g_catalog.log_delete(instance, logfile_name);
  // Log files are set up by the catalogue data access, which this process has not installed.
  db_clear_instance_xerr();
  return DB_LOGFILES_NOT_SET_UP;
}

namespace {
// Shared fallback of the log wrappers below. They call it from a conditional expression, which
// evaluates only the chosen branch, so db_clear_instance_xerr runs here only when the entry point
// is absent.
int logfiles_not_set_up() {
  db_clear_instance_xerr();
  return DB_LOGFILES_NOT_SET_UP;
}
}  // namespace

// Without the hook neither l nor *d is written, so the caller must test the status before using
// the descriptor.
int db_hook_log_open(DB_INSTANCE* i, LOGFILE* l, int mode, int* d) {
  return g_catalog.log_open ? g_catalog.log_open(i, l, mode, d) : logfiles_not_set_up();
}
int db_hook_log_close(DB_INSTANCE* i, int d) { return g_catalog.log_close ? g_catalog.log_close(i, d) : logfiles_not_set_up(); }
int db_hook_log_make_name(DB_INSTANCE* i, char* name) {
  return g_catalog.log_make_name ? g_catalog.log_make_name(i, name) : logfiles_not_set_up();
}
int db_hook_log_get_by_fdes(DB_INSTANCE* i, int d, LOGFILE* l) {
  return g_catalog.log_get_by_fdes ? g_catalog.log_get_by_fdes(i, d, l) : logfiles_not_set_up();
}
int db_hook_log_add_id_list(DB_INSTANCE* i, int d, const int* ids, int count) {
  return g_catalog.log_add_id_list ? g_catalog.log_add_id_list(i, d, ids, count) : logfiles_not_set_up();
}
int db_hook_log_add_query_ids(DB_INSTANCE* i, int d, const char* unused, const char* join, const char* condition) {
  return g_catalog.log_add_query_ids ? g_catalog.log_add_query_ids(i, d, unused, join, condition) : logfiles_not_set_up();
}
int db_hook_rastercolumn_get_info_by_name(DB_INSTANCE* i, void* s, const char* table, const char* column,
                                          const char* owner, rastercolumn* record) {
  if (g_catalog.rastercolumn_get_info_by_name)
    return g_catalog.rastercolumn_get_info_by_name(i, s, table, column, owner, record);
  return DB_NO_RASTER_COLUMN;
}
int db_hook_rastercolumn_get_permissions(const char* user, rastercolumn* record) {
  return g_catalog.rastercolumn_get_permissions ? g_catalog.rastercolumn_get_permissions(user, record) : DB_NO_RASTER_COLUMN;
}
int db_hook_registered_table_get_row_query_column(DB_INSTANCE* i, const REGISTRATION* r, char* column) {
  if (g_catalog.registered_table_get_row_query_column) return g_catalog.registered_table_get_row_query_column(i, r, column);
  return DB_NO_ROW_QUERY_COLUMN_HOOK;
}
int db_hook_raster_def_delete(DB_INSTANCE* i, int rastercolumn_id, int raster_id) {
  return g_catalog.raster_def_delete ? g_catalog.raster_def_delete(i, rastercolumn_id, raster_id) : DB_NO_RASTER_COLUMN;
}
// An installed hook gets null for its filters argument, so it has to work from count and specs
// alone. The fallback needs specs to be null or from the malloc family.
void db_hook_free_feature_specs(int count, void** specs) {
  if (g_layer.free_feature_specs) {
    g_layer.free_feature_specs(count, nullptr, specs);
    return;
  }
  std::free(specs);
}
int db_hook_layer_cache_init(DB_INSTANCE* instance, int entries) {
  // Zero lets the caller carry on without a cache; the look-ups below then report its absence with
  // -1.
  return g_layer.layer_cache_init ? g_layer.layer_cache_init(instance, entries) : 0;
}

void db_hook_layer_cache_free(DB_INSTANCE* instance) {
  if (g_layer.layer_cache_free) g_layer.layer_cache_free(instance);
}

int db_hook_layer_get_info(DB_INSTANCE* instance, DB_STREAM* stream, int layer_id, LAYER** layer) {
  if (g_layer.layer_get_info) return g_layer.layer_get_info(instance, stream, layer_id, layer);
  // Clears the caller's pointer so that a layer from an earlier look-up is not mistaken for this
  // result. The out pointer itself may be null.
  if (layer) *layer = nullptr;
  return DB_NO_LAYER_CACHE;
}

int db_hook_layer_get_info_by_table_name(DB_INSTANCE* instance, DB_STREAM* stream, const char* table_name,
                                         const char* spatial_column, const char* default_owner, LAYER** layer) {
  if (g_layer.layer_get_info_by_table_name)
    return g_layer.layer_get_info_by_table_name(instance, stream, table_name, spatial_column, default_owner, layer);
  if (layer) *layer = nullptr;
  return DB_NO_LAYER_CACHE;
}

void db_hook_cli_init(DB_CLI_STMT* wrapper) {
  if (g_layer.cli_init) {
    g_layer.cli_init(wrapper);
    return;
  }
  *wrapper = DB_CLI_STMT{};
  // These fields are set after the reset, which would otherwise wipe them. The wrapper starts on
  // the shared connection, with the handle kind saying so, and has no statement yet.
  wrapper->connection = db_connection_handle();
  wrapper->handle_kind = SQL_HANDLE_DBC;
  wrapper->char_indicator = SQL_NTS;
}

void db_hook_cli_free(DB_CLI_STMT* wrapper) {
  if (g_layer.cli_free) {
    g_layer.cli_free(wrapper);
    return;
  }
  // The handle is forgotten only once it is really freed: a failed call keeps it for another
  // attempt, and a repeat after success does nothing. The connection stays open because the
  // wrapper only borrows it.
  if (wrapper->statement && SQLFreeHandle(SQL_HANDLE_STMT, wrapper->statement) == SQL_SUCCESS)
    wrapper->statement = nullptr;
}

void db_hook_stream_raster_free(DB_STREAM* stream) {
  if (g_layer.stream_raster_free) g_layer.stream_raster_free(stream);
}

// With no hook there are no row locks to write out, so zero reports success.
int db_hook_row_lock_flush(DB_STREAM* stream) { return g_layer.row_lock_flush ? g_layer.row_lock_flush(stream) : 0; }

int db_hook_release_item(int item, int ignored) {
  return g_layer.release_item ? g_layer.release_item(item, ignored) : 0;
}

void db_hook_stream_query_free(DB_STREAM* stream) {
  if (g_layer.stream_query_free) g_layer.stream_query_free(stream);
}

void db_hook_stream_write_free(DB_STREAM* stream) {
  if (g_layer.stream_write_free) g_layer.stream_write_free(stream);
}

}  // extern "C"
