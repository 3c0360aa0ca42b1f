// Rasters of a raster column: creation with an id from the column's shared counter, deletion
// with their bands, reads, and bands added to a raster or dropped from it.
#include "svrsys/catalog/catalog_bands.h"
#include "svrsys/shm/sm_ids.h"
#include "tendr/obj_layer_common.h"
#include "tendr/obj_raster_common.h"
#include "tendr/obj_registry.h"

using namespace raster_worker;
using layer_worker::recorded;
using layer_worker::undo_keeping_error;

namespace {

// A band moved into a raster (its id) or out of it (minus its id).
int move_band(server_handle* s, int32_t column_id, int32_t band_id, int32_t raster_id, bool add) {
  if (s->readonly) return s->readonly_code;
  int status = DB_trans_def_start(s->instance);
  if (status != 0) return captured(s, status);
  auto failed = [&](int rc) {
    if (!s->user_transaction) undo_keeping_error(s, [&] { DB_trans_updt_rollback(s->instance); });
    return rc;
  };
  OwnedColumn column;
  RASTERBAND band{};
  RASTER raster{};
  if ((status = read_column(s, column_id, &column.record)) != 0) return failed(status);
  if ((status = captured(s, DB_rasterband_get_info_by_id(s->instance, nullptr, column_id, band_id, &band))) != 0 ||
      (status = captured(s, DB_raster_get_info_by_id(s->instance, nullptr, column_id, raster_id, &raster))) != 0)
    return failed(status);
  if (!add && band.raster_id != raster_id) return failed(recorded(s, RASTER_BAND_OF_OTHER_RASTER));
  if ((status = change_allowed(s, column.column())) != 0) return failed(status);
  band.raster_id = add ? raster_id : -raster_id;
  if ((status = captured(s, DB_rasterband_def_update(s->instance, &band))) != 0) return failed(status);
  if (!s->user_transaction && (status = captured(s, DB_trans_updt_commit(s->instance))) != 0) return failed(status);
  return 0;
}

}  // namespace

extern "C" {

int raster_create(server_handle* s, RASTER* raster) {
  if (s->readonly) return s->readonly_code;
  int status = DB_trans_updt_start(s->instance);
  if (status != 0) return captured(s, status);
  OwnedColumn column;
  if ((status = read_column(s, raster->rastercolumn_id, &column.record)) != 0) {
    DB_trans_updt_rollback(s->instance);
    return status;
  }
  const RASTERCOLUMN& c = column.column();
  // The column's next raster id, from its source above the largest raster id stored in the
  // column and at or above its minimum id (the ids used up: -237 with the database's text).
  int32_t id = 0;
  if ((status = SM_raster_get_id(s->shm, &c, largest_stored_id<DB_raster_get_max_id>, s, &id)) != 0) {
    if (status == GVB_DBMS_ERROR || status == RASTER_NO_RASTER_ID) connection_error_capture(s);
    undo_keeping_error(s, [&] { DB_trans_updt_rollback(s->instance); });
    return status;
  }
  if (id < 1) {
    DB_trans_updt_rollback(s->instance);
    return recorded(s, RASTER_NO_RASTER_ID);
  }
  raster->raster_id = id;
  status = captured(s, DB_raster_def_insert(s->instance, raster));
  if (status == 0) status = captured(s, DB_trans_updt_commit(s->instance));
  if (status != 0)
    undo_keeping_error(s, [&] {
      DB_trans_updt_rollback(s->instance);
      SM_raster_return_id(s->shm, &c, id);  // back while it is the last one handed out
    });
  return status;
}

int raster_delete(server_handle* s, int32_t column_id, int32_t raster_id) {
  RASTER raster{};
  return delete_in_column(
      s, column_id, [&] { return DB_raster_get_info_by_id(s->instance, nullptr, column_id, raster_id, &raster); },
      [&] { return DB_raster_def_delete(s->instance, column_id, raster_id); });
}

int raster_get_by_id(server_handle* s, int32_t column_id, int32_t raster_id, RASTER* raster) {
  return read_in_column(s, column_id,
                        [&] { return DB_raster_get_info_by_id(s->instance, nullptr, column_id, raster_id, raster); });
}

int raster_add_band(server_handle* s, int32_t column_id, int32_t band_id, int32_t raster_id) {
  return move_band(s, column_id, band_id, raster_id, true);
}

int raster_drop_band(server_handle* s, int32_t column_id, int32_t band_id, int32_t raster_id) {
  return move_band(s, column_id, band_id, raster_id, false);
}

}  // extern "C"
