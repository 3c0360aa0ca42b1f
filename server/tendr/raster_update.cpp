// The raster of a row that a stream update rewrites: new raster data loaded in place of the
// row's bands (the superseded bands dropped once the row is written, put back when it fails),
// and a NULL raster value deleting the raster that the row held once the row is written.
#include <cstdlib>

#include "svrsys/catalog/catalog_bands.h"
#include "svrsys/db_stream.h"
#include "svrsys/db_trans.h"
#include "svrsys/layer/layer_raster_tiles.h"
#include "system/gvs_debug.h"
#include "tendr/obj_raster_common.h"
#include "tendr/raster_tiles.h"

namespace {

// The column of a raster value among the new values, present or NULL; -1 without one.
int raster_column(const server_stream* st) {
  for (int i = 0; i < st->row.column_count; ++i)
    if (st->columns[i].column_type == SB_COLUMN_RASTER) return i;
  return -1;
}

void remove_bands(server_handle* s, int32_t column_id, const RASTERBAND* bands, int32_t count) {
  for (int32_t i = 0; i < count; ++i)
    if (const int rc = DB_rasterband_def_delete(s->instance, &bands[i]); rc != 0)
      GVS_print_debug(stderr, "raster update: band %d not removed (%d)\n", bands[i].rasterband_id, rc);
  (void)column_id;
}

}  // namespace

int raster_update_begin(chanlsys* ch, server_stream* st, const char* key_column, int32_t rowid_flag,
                        raster_update* update) {
  *update = raster_update{};
  const int column = raster_column(st);
  if (column < 0) return 0;
  update->column = column;
  if (st->row.indicators[column] == SB_VALUE_PRESENT) {
    update->loaded = 1;
    return S_read_and_insert_raster(ch, st, column, key_column, rowid_flag, &update->load);
  }
  // A NULL raster: the raster the row holds goes once the row is written.
  if (!key_column) return 0;
  DB_stream_get_rastercolumn_id(st->db, &update->load.rastercolumn_id);
  const int rc = DB_stream_query_raster_id(st->db, key_column, st->row.values, rowid_flag, &update->load.raster_id);
  if (rc != 0) stream_error_capture(st);
  return rc;
}

void raster_update_failed(server_stream* st, raster_update* update) {
  server_handle* s = st->owner;
  raster_load_result& l = update->load;
  if (update->loaded && l.raster_created) {
    raster_load_undo(st, &l);
  } else if (update->loaded && (l.mosaic || l.pyramid_only)) {
    raster_rewrite_undo(st, &l);
  } else if (update->loaded && l.old_bands_dropped) {
    // The row's raster gets its old bands back; the new ones go.
    RASTERBAND* now = nullptr;
    int32_t count = 0;
    if (rasterband_get_list(s, l.rastercolumn_id, l.raster_id, &now, &count) == 0) {
      remove_bands(s, l.rastercolumn_id, now, count);
      std::free(now);
    }
    for (int32_t i = 0; i < l.old_band_count; ++i)
      raster_add_band(s, l.rastercolumn_id, l.old_bands[i].rasterband_id, l.raster_id);
  }
  raster_load_result_free(&l);
}

void raster_update_done(server_stream* st, raster_update* update) {
  server_handle* s = st->owner;
  raster_load_result& l = update->load;
  if (update->loaded) {
    if (l.mosaic || l.pyramid_only) raster_rewrite_drop(st, &l);
    else if (l.old_bands_dropped) remove_bands(s, l.rastercolumn_id, l.old_bands, l.old_band_count);
  } else if (update->column >= 0 && l.raster_id > 0) {
    int rc = DB_raster_def_delete(s->instance, l.rastercolumn_id, l.raster_id);
    if (rc == 0) rc = DB_trans_updt_commit(s->instance);
    if (rc != 0) GVS_print_debug(stderr, "raster update: raster %d not deleted (%d)\n", l.raster_id, rc);
  }
  raster_load_result_free(&l);
}
