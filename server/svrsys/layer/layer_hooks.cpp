/*
 * Collects the addresses of the layer code's entry points (layer-info cache, look-ups, statement
 * wrappers, raster tiles, row locks) in one table and registers it with a single call, so that
 * db_hooks.h's side reaches them through pointers.
 */
#include "svrsys/layer/layer_hooks.h"

#include "svrsys/db_hooks.h"
#include "svrsys/layer/layer_cli_stmt.h"
#include "svrsys/layer/layer_info.h"
#include "svrsys/layer/layer_query_build.h"
#include "svrsys/layer/layer_raster_tiles.h"
#include "svrsys/layer/layer_row_lock.h"
#include "svrsys/layer/layer_shape_value.h"
#include "svrsys/layer/layer_spatial_filter.h"

extern "C" void db_layer_install_hooks(void) {
  // Zeroed first, so a member that gets no assignment below is a null pointer.
  DB_LAYER_HOOKS hooks{};
  hooks.layer_cache_init = db_layer_cache_init;
  hooks.layer_cache_free = db_layer_cache_free;
  hooks.layer_get_info = DB_layer_get_info;
  hooks.layer_get_info_by_table_name = DB_layer_get_info_by_table_name;
  hooks.cli_init = db_cli_init;
  hooks.cli_free = db_cli_free;
  hooks.stream_raster_free = db_stream_raster_tiles_free;
  hooks.release_item = db_stream_release_item;
  hooks.row_lock_flush = DB_row_lock_flush;
  hooks.stream_query_free = db_stream_query_free;
  hooks.free_feature_specs = GVS_free_feature_specs;
  hooks.stream_write_free = db_stream_write_free;
  db_set_layer_hooks(&hooks);
}
