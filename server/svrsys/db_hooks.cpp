// The frame's side of the callback seam to the data access above it.
#include "svrsys/db_hooks.h"

#include "svrsys/db_core.h"

namespace {

DB_CATALOG_HOOKS g_catalog{};
DB_LAYER_HOOKS g_layer{};

}  // namespace

extern "C" {

void db_set_catalog_hooks(const DB_CATALOG_HOOKS* hooks) { g_catalog = hooks ? *hooks : DB_CATALOG_HOOKS{}; }
void db_set_layer_hooks(const DB_LAYER_HOOKS* hooks) { g_layer = hooks ? *hooks : DB_LAYER_HOOKS{}; }

int db_hook_log_delete(DB_INSTANCE* instance, const char* logfile_name) {
  if (g_catalog.log_delete) return g_catalog.log_delete(instance, logfile_name);
  // Log files are set up by the catalogue data access, which this process has not installed.
  db_clear_instance_xerr();
  return DB_LOGFILES_NOT_SET_UP;
}

int db_hook_layer_cache_init(DB_INSTANCE* instance, int entries) {
  return g_layer.layer_cache_init ? g_layer.layer_cache_init(instance, entries) : 0;
}

void db_hook_layer_cache_free(DB_INSTANCE* instance) {
  if (g_layer.layer_cache_free) g_layer.layer_cache_free(instance);
}

int db_hook_layer_get_info(DB_INSTANCE* instance, DB_STREAM* stream, int layer_id, LAYER** layer) {
  if (g_layer.layer_get_info) return g_layer.layer_get_info(instance, stream, layer_id, layer);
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
  wrapper->connection = db_connection_handle();
  wrapper->handle_kind = SQL_HANDLE_DBC;
  wrapper->char_indicator = SQL_NTS;
}

void db_hook_cli_free(DB_CLI_STMT* wrapper) {
  if (g_layer.cli_free) {
    g_layer.cli_free(wrapper);
    return;
  }
  if (wrapper->statement && SQLFreeHandle(SQL_HANDLE_STMT, wrapper->statement) == SQL_SUCCESS)
    wrapper->statement = nullptr;
}

int db_hook_row_lock_flush(DB_STREAM* stream) { return g_layer.row_lock_flush ? g_layer.row_lock_flush(stream) : 0; }

int db_hook_release_item(int item, int ignored) {
  return g_layer.release_item ? g_layer.release_item(item, ignored) : 0;
}

}  // extern "C"
