// View workers.
#include "tendr/obj_views.h"

#include <cstdio>
#include <string>

#include "svrsys/db_instance.h"
#include "svrsys/layer/layer_business.h"
#include "svrsys/layer/layer_info.h"
#include "svrsys/layer/layer_stats.h"
#include "svrsys/layer/layer_table.h"
#include "svrsys/layer/layer_tables.h"
#include "tendr/obj_definitions.h"
#include "tendr/obj_rasters.h"
#include "tendr/obj_registry.h"
#include "tendr/obj_worker.h"

namespace {

// Set in layer_config to mark a layer as standing on a view. The same configuration value is
// passed on when the layer's views are created and dropped.
constexpr int32_t kLayerOnView = 0x20000000;
// Returned when the request for a new layer number yields 0, which is neither a usable number nor
// an error status.
constexpr int kNoLayerNumber = -16;

// Registers the view as a table of its own, marked as a view.
int register_view(server_handle* s, const char* view) {
  int status = registration_add_table(s->registry, view, "DEFAULTS", nullptr, 0);
  REGISTRATION r{};
  if (status == 0) status = registration_get_by_name(s->registry, view, &r);
  if (status != 0) return status;
  r.object_flags |= REG_VIEW;
  return registration_update(s->registry, &r);
}

// Marks the view's registration as carrying a layer.
int mark_view_layer(server_handle* s, const char* view) {
  REGISTRATION r{};
  int status = registration_get_by_name(s->registry, view, &r);
  if (status != 0) return status;
  r.object_flags |= REG_HAS_LAYER;
  return registration_update(s->registry, &r);
}

// Takes the view layer away again; the first failure's record stays the connection's.
void undo_view_layer(server_handle* s, const LAYER& layer) {
  // The cleanup calls below can fail and overwrite the error record, so it is saved here and put
  // back at the end.
  const DB_XERR kept = s->xerr;
  DB_layer_drop_views(s->instance, layer.layer_id, nullptr, layer.layer_config);
  // The number is given back only once the layer's row is gone; otherwise a later layer could be
  // handed a number that a remaining row still uses.
  if (rizez_layers_def_delete(s, layer.layer_id) == 0) rizez_return_layer_id(s, layer.layer_id);
  DB_trans_updt_rollback(s->instance);
  s->xerr = kept;
}

}  // namespace

extern "C" {

int view_layer_create(server_handle* s, const char* view, const char* view_column, int32_t base_layer_id) {
  int status = DB_trans_updt_start(s->instance);
  if (status != 0) return captured(s, status);
  LAYER* base = nullptr;
  if ((status = DB_layer_get_info(s->instance, nullptr, base_layer_id, &base)) != 0) return captured(s, status);
  // The view layer starts as a copy of the base layer, so whatever is not overwritten below, such
  // as settings describing the shapes, is inherited from it. Owner, table and column are replaced
  // to point at the view.
  LAYER layer = *base;
  char user[64] = "";
  DB_instance_get_current_user(s->instance, user);
  std::snprintf(layer.owner, sizeof layer.owner, "%s", user);
  std::snprintf(layer.table_name, sizeof layer.table_name, "%s", view);
  std::snprintf(layer.spatial_column, sizeof layer.spatial_column, "%s", view_column);
  layer.layer_config |= kLayerOnView;
  layer.base_layer_id = base_layer_id;
  // Checked before a number is drawn, so that a view unfit for a layer does not use one up.
  if ((status = DB_layer_verify_table(s->instance, &layer)) != 0) return captured(s, status);

  const int number = rizez_layer_shared_info(s);
  // A negative result is an error status and is passed on; 0 becomes kNoLayerNumber, so the caller
  // never mistakes it for success.
  if (number <= 0) return number < 0 ? number : kNoLayerNumber;
  layer.layer_id = number;
  if ((status = rizez_layers_def_insert(s, &layer)) != 0) {
    rizez_return_layer_id(s, number);
    if (status == REG_NO_PERMISSION)
      std::fprintf(stderr, "Check that table permisions (SELECT/UPDATE/INSERT/DELETE)\nhave been granted to %s.\n", user);
    return status;
  }
  // From here on the layer's row exists, so failures are no longer returned directly but carried
  // in status to undo_view_layer below.
  status = captured(s, DB_layer_create_views(s->instance, number, view, layer.layer_config, base_layer_id,
                                             base->database_name, base->owner, base->table_name));
  if (status == 0) status = captured(s, DB_layer_grant_gvb_privileges(s->instance, &layer, 1));
  // Within a user's own transaction the commit is left to the user. If the commit made here fails,
  // the privileges granted just before are taken back.
  if (status == 0 && !s->user_transaction && (status = captured(s, DB_trans_updt_commit(s->instance))) != 0)
    DB_layer_grant_gvb_privileges(s->instance, &layer, 0);
  // A view layer whose registration cannot be marked is taken away again.
  if (status == 0) status = mark_view_layer(s, view);
  if (status != 0) undo_view_layer(s, layer);
  return status;
}

// Builds in order the database view, its registration, a view layer and a raster column, the last
// two only if the view shows such a column. On failure the finished steps are undone in reverse
// order, and the status of the step that failed is returned.
int table_create_view(server_handle* s, const char* view, int16_t column_count, int16_t table_count, char** columns,
                      char** tables, const GV_SQL_CONSTRUCT* construct) {
  if (s->readonly) return s->readonly_code;
  int32_t layer_id = 0, raster_column_id = 0;
  char spatial_column[32] = "", raster_column[32] = "";
  int status = DB_table_create_view(s->instance, view, column_count, table_count, columns, tables, construct,
                                    &layer_id, spatial_column, &raster_column_id, raster_column);
  if (status != 0) return captured(s, status);
  // Each step stops the request at its failure, and what was made goes again.
  if ((status = register_view(s, view)) != 0) {
    std::fprintf(stderr, "Error %d occured when attempting to register view %s", status, view);
    DB_view_drop(s->instance, view);
    return status;
  }
  if (layer_id > 0) status = view_layer_create(s, view, spatial_column, layer_id);
  // view_layer_create cleans up after its own failure, so only a layer it completed has to be
  // undone when the raster step fails.
  const bool layer_made = layer_id > 0 && status == 0;
  // A view of a raster column gets a raster column of its own over the base column's tables.
  if (status == 0 && raster_column_id > 0) status = rastercolumn_register_view(s, view, raster_column, raster_column_id);
  if (status != 0) {
    if (layer_made) {
      LAYER* made = nullptr;
      // view_layer_create returns just a status, so the new layer is looked up by view and column
      // to learn its number and configuration for the undo.
      if (DB_layer_get_info_by_table_name(s->instance, nullptr, view, spatial_column, nullptr, &made) == 0)
        undo_view_layer(s, *made);
    }
    registration_drop_table(s->registry, view);
    DB_view_drop(s->instance, view);
  }
  return status;
}

}  // extern "C"
