// Raster bands: creation with an id from the column's shared counter and an optional colour
// map, alteration (statistics computed from the stored tiles, a new colour map, the band row),
// deletion, reads, the band list of a raster or a column, and the stored statistics and colour
// map.
#include <cstdlib>

#include "svrsys/catalog/catalog_bands.h"
#include "svrsys/catalog/catalog_status.h"
#include "svrsys/shm/sm_ids.h"
#include "system/gvs_debug.h"
#include "tendr/obj_layer_common.h"
#include "tendr/obj_raster_common.h"
#include "tendr/obj_registry.h"

using namespace raster_worker;
using layer_worker::recorded;
using layer_worker::undo_keeping_error;

namespace {

// Creates, alters, deletes and reads raster bands, looking up the raster column a band belongs to
// before touching the band. Creation and alteration run in an update transaction that they open,
// commit and, on failure, roll back themselves; deletion and single reads hand that frame to
// delete_in_column and read_in_column. A band is a row plus serialized objects, the statistics and
// the colour map, stored under the column id and band id. A colour map is written only when the
// band's flag is set and the buffer is neither null nor empty, so a request without one leaves the
// stored map alone.
bool carries_colormap(const RASTERBAND& band, const unsigned char* colormap, int32_t length) {
  return (band.band_flags & RASTER_BAND_HAS_COLORMAP) && colormap && length > 0;
}

// The record must already hold its band id, since the object is stored under it. A length above
// the limit is refused before the database is called.
int store_colormap(server_handle* s, const RASTERBAND& band, const unsigned char* colormap, int32_t length) {
  if (length > RASTER_MAX_OBJECT_BYTES) return recorded(s, GVB_INVALID_PARAM_VALUE);
  return captured(s, DB_rasterband_set_serialized_object(s->instance, band.rastercolumn_id, band.rasterband_id,
                                                         DB_AUX_COLORMAP, colormap, length, 0));
}

// The geometry that statistics were asked for must be the stored one.
bool same_geometry(const RASTERBAND& a, const RASTERBAND& b) {
  return a.band_width == b.band_width && a.band_height == b.band_height && a.block_width == b.block_width &&
         a.block_height == b.block_height && a.block_origin_x == b.block_origin_x &&
         a.block_origin_y == b.block_origin_y;
}

// One of the band's stored objects, once the column and the band are seen.
int read_object(server_handle* s, int32_t column_id, int32_t band_id, int type, unsigned char** data,
                int32_t* length) {
  *data = nullptr;
  *length = 0;
  // The band row is read only to prove that the band exists; its status wins over that of the
  // object, and the row itself is dropped.
  return read_in_column(s, column_id, [&] {
    RASTERBAND band{};
    const int status = DB_rasterband_get_info_by_id(s->instance, nullptr, column_id, band_id, &band);
    return status != 0 ? status : DB_rasterband_get_serialized_object(s->instance, column_id, band_id, type, data, length);
  });
}

}  // namespace

extern "C" {

// Each step after the id runs only while status is 0, so the first failure falls through to the
// single undo at the end. The caller's record keeps the new id even if a later step fails.
int rasterband_create(server_handle* s, RASTERBAND* band, const unsigned char* colormap, int32_t length) {
  if (s->readonly) return s->readonly_code;
  int status = DB_trans_updt_start(s->instance);
  if (status != 0) return captured(s, status);
  OwnedColumn column;
  if ((status = read_column(s, band->rastercolumn_id, &column.record)) != 0) {
    DB_trans_updt_rollback(s->instance);
    return status;
  }
  // This refers into the owned record, which has to outlive the undo below because giving the id
  // back needs the column.
  const RASTERCOLUMN& c = column.column();
  // The column's next band id, from its source above the largest band id stored in the column
  // (the ids used up: -236 with the database's text).
  int32_t id = 0;
  // A status of 0 with an id below 1 is a failure too and is reported as RASTER_NO_BAND_ID.
  if ((status = SM_rasterband_get_id(s->shm, &c, largest_stored_id<DB_rasterband_get_max_id>, s, &id)) != 0 ||
      id < 1) {
    // For these two statuses the error is taken into the connection before the rollback runs, so
    // that the undo has it to keep.
    if (status == GVB_DBMS_ERROR || status == RASTER_NO_BAND_ID) connection_error_capture(s);
    undo_keeping_error(s, [&] { DB_trans_updt_rollback(s->instance); });
    return status != 0 ? status : recorded(s, RASTER_NO_BAND_ID);
  }
  // The id goes into the record before the colour map and the row are stored, since both are keyed
  // by it.
  band->rasterband_id = id;
  if (carries_colormap(*band, colormap, length)) status = store_colormap(s, *band, colormap, length);
  if (status == 0) status = captured(s, DB_rasterband_def_insert(s->instance, band));
  if (status == 0) status = captured(s, DB_trans_updt_commit(s->instance));
  if (status != 0)
    undo_keeping_error(s, [&] {
      // The rollback comes before the id's return; otherwise another request could be given an id
      // whose row is still pending here.
      DB_trans_updt_rollback(s->instance);
      SM_rasterband_return_id(s->shm, &c, id);  // back while it is the last one handed out
    });
  return status;
}

// Statistics, colour map and band row change in one transaction, so a failure in a later step also
// takes back the earlier ones.
int rasterband_alter(server_handle* s, RASTERBAND* band, const unsigned char* colormap, int32_t length) {
  if (s->readonly) return s->readonly_code;
  int status = DB_trans_updt_start(s->instance);
  if (status != 0) return captured(s, status);
  // Callers record or capture the error while building the argument, that is, before this
  // rollback, and undo_keeping_error then preserves it.
  auto failed = [&](int rc) {
    undo_keeping_error(s, [&] { DB_trans_updt_rollback(s->instance); });
    return rc;
  };
  OwnedColumn column;
  RASTERBAND stored{};
  if ((status = read_column(s, band->rastercolumn_id, &column.record)) != 0 ||
      (status = captured(s, DB_rasterband_get_info_by_id(s->instance, nullptr, band->rastercolumn_id,
                                                         band->rasterband_id, &stored))) != 0)
    return failed(status);
  // Both the pointer and the flag are needed; with one of them missing the statistics step is
  // skipped.
  if (band->stats && (band->band_flags & RASTER_BAND_HAS_STATS)) {
    // The statistics come from the stored tiles, so the request must describe the same blocks: a
    // block width of 256 against a stored 128 is refused.
    if (!same_geometry(*band, stored)) {
      GVS_print_debug(stderr, "rasterband_alter: can't update statistics.\n");
      return failed(recorded(s, RASTER_GEOMETRY_DIFFERS));
    }
    if ((status = rasterband_compute_stats(s, band)) != 0) return failed(recorded(s, status));
    if ((status = captured(s, DB_rasterband_set_stats(s->instance, band, 0))) != 0) return failed(status);
  }
  if (carries_colormap(*band, colormap, length) && (status = store_colormap(s, *band, colormap, length)) != 0)
    return failed(status);
  // The row is updated even when the request brought neither statistics nor a colour map.
  if ((status = captured(s, DB_rasterband_def_update(s->instance, band))) != 0) return failed(status);
  if ((status = captured(s, DB_trans_updt_commit(s->instance))) != 0) return failed(status);
  return 0;
}

// The two lambdas share the local band: the first fills it and fails for an unknown id, the second
// deletes by what was read. Their order therefore matters.
int rasterband_delete(server_handle* s, int32_t column_id, int32_t band_id) {
  RASTERBAND band{};
  return delete_in_column(
      s, column_id, [&] { return DB_rasterband_get_info_by_id(s->instance, nullptr, column_id, band_id, &band); },
      [&] { return DB_rasterband_def_delete(s->instance, &band); });
}

int rasterband_get_by_id(server_handle* s, int32_t column_id, int32_t band_id, RASTERBAND* band) {
  return read_in_column(s, column_id,
                        [&] { return DB_rasterband_get_info_by_id(s->instance, nullptr, column_id, band_id, band); });
}

int rasterband_get_list(server_handle* s, int32_t column_id, int32_t raster_id, RASTERBAND** list, int32_t* count) {
  return rasterband_list_of_column(s, column_id, raster_id, list, count, nullptr);
}

// Serves rasterband_get_list, which passes no band_table, and callers that also want the name of
// the column's band table. That name is built from the column record and written only after the
// list was read.
int rasterband_list_of_column(server_handle* s, int32_t column_id, int32_t raster_id, RASTERBAND** list,
                              int32_t* count, char* band_table) {
  *list = nullptr;
  *count = 0;
  int status = DB_trans_def_start(s->instance);
  if (status != 0) return captured(s, status);
  OwnedColumn column;
  if ((status = read_column(s, column_id, &column.record)) != 0) return status;
  // A raster id of 0 or less lists every band of the column.
  const int32_t of_raster = raster_id > 0 ? raster_id : 0;
  if ((status = captured(s, DB_rasterband_list(s->instance, &column.record, of_raster, list, count))) != 0)
    return status;
  if (band_table) db_make_band_table_name_of(&column.record, band_table);
  return captured(s, DB_trans_def_commit(s->instance));
}

int rasterband_get_stats(server_handle* s, int32_t column_id, int32_t band_id, unsigned char** data,
                         int32_t* length) {
  return read_object(s, column_id, band_id, DB_AUX_STATS, data, length);
}

int rasterband_get_color_map(server_handle* s, int32_t column_id, int32_t band_id, unsigned char** data,
                             int32_t* length) {
  return read_object(s, column_id, band_id, DB_AUX_COLORMAP, data, length);
}

}  // extern "C"
