/*
 * Gathers the catalogue's log-file, raster-column and registration functions in one table of
 * pointers, hands that table to the frame, and then has the layer code install its own hooks.
 */
#include "svrsys/catalog/catalog_hooks.h"

#include "svrsys/catalog/catalog_logfiles.h"
#include "svrsys/catalog/catalog_rasters.h"
#include "svrsys/catalog/catalog_registrations.h"
#include "svrsys/db_hooks.h"
#include "svrsys/layer/layer_hooks.h"

extern "C" void db_catalog_install_hooks(void) {
  // Value-initialised, so a hook that gets no function below is null.
  DB_CATALOG_HOOKS hooks{};
  hooks.log_delete = DB_log_delete;
  hooks.log_open = DB_log_open;
  hooks.log_close = DB_log_close;
  hooks.log_make_name = DB_log_make_name;
  hooks.log_get_by_fdes = DB_log_get_by_fdes;
  hooks.log_add_id_list = DB_log_add_id_list;
  hooks.log_add_query_ids = DB_log_add_query_ids;
  hooks.rastercolumn_get_info_by_name = DB_rastercolumn_get_info_by_name;
  hooks.rastercolumn_get_permissions = DB_rastercolumn_get_permissions;
  hooks.registered_table_get_row_query_column = DB_registered_table_get_row_query_column;
  db_set_catalog_hooks(&hooks);
  db_layer_install_hooks();
}
