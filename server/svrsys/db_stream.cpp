// The database stream's life: presetting, releasing everything it holds, its few accessors
// and the running extent of the rows it writes; with the small stream services of the data
// access that the release relies on.
#include "svrsys/db_stream.h"

#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "system/cfeature.h"
#include "svrsys/db_connection.h"
#include "svrsys/db_hooks.h"
#include "svrsys/db_layer.h"
#include "svrsys/db_names.h"
#include "svrsys/db_statement.h"
#include "svrsys/db_trans.h"
#include "gm/gm81.h"
#include "system/gvb_status.h"
#include "system/gvs_buffer.h"
#include "system/gvs_debug.h"

namespace {

// Takes the pointer by reference, so the owner's own field becomes null and a second release of
// the same field does nothing, since freeing null has no effect.
template <typename T>
void free_and_clear(T*& pointer) {
  std::free(pointer);
  pointer = nullptr;
}

// Frees each of count blocks, then the array.
template <typename T>
void free_array(T**& array, int32_t& count) {
  // A null array skips the loop, yet the count still ends at 0, so the pointer and its count
  // always leave here as an empty pair. Null entries within the array are fine too.
  if (array)
    for (int32_t i = 0; i < count; ++i) std::free(array[i]);
  free_and_clear(array);
  count = 0;
}

// An extent counts as empty when a minimum lies above its maximum, which is how
// db_stream_merge_extent tests it. The constant must therefore stay greater than the 0.0 of the
// maxima, or the first merged box would not replace it.
void reset_extent(DB_STREAM* stream) {
  stream->extent = GV_ENVELOPE{DB_STREAM_NO_EXTENT, DB_STREAM_NO_EXTENT, 0.0, 0.0};
}

// The block from calloc holds zeros, which would not do here: db_free_points_only takes every
// points_only_state other than -1 to mean that a buffer and a statement are held.
void preset_positions(DB_STREAM* stream) {
  stream->fetch_position = -1;
  stream->column_position = -1;
  stream->points_only_position = -1;
  stream->points_only_state = -1;
  stream->raster_index = -1;
  stream->lower_bound = DB_STREAM_NO_BOUND;
  stream->upper_bound = DB_STREAM_NO_BOUND;
}

// The ownership value decides how much is freed. A shape that is not owned is only forgotten; a
// fetched one has its contents released by the feature routine; with any other value just the
// point array is freed, and its pointer is cleared before GmShapeFree gets the shape.
void release_shape(DB_STREAM* stream) {
  if (!stream->shape || stream->shape_ownership == DB_STREAM_SHAPE_NOT_OWNED) {
    stream->shape = nullptr;
    stream->shape_ownership = DB_STREAM_SHAPE_NOT_OWNED;
    return;
  }
  if (stream->shape_ownership == DB_STREAM_SHAPE_FETCH) {
    GVS_comp_feature_free(stream->shape);
  } else {
    std::free(stream->shape->pts);
    stream->shape->pts = nullptr;
  }
  GmShapeFree(stream->shape);
  stream->shape = nullptr;
  stream->shape_ownership = DB_STREAM_SHAPE_NOT_OWNED;
}

void release_working_state(DB_STREAM* stream) {
  // Statements go before the buffers below, because an ODBC statement keeps the addresses of what
  // was bound to it.
  for (SQLHSTMT& statement : stream->statements) db_free_stmt(&statement);
  free_and_clear(stream->select_list);
  free_and_clear(stream->column_expression);
  // free_array sets the count it is given to 0, so the indicators use a copy. With fetch_count 3,
  // the copy drops to 0 while fetch_count is still 3 for the fetch buffers that follow.
  int32_t indicator_count = stream->fetch_count;  // one indicator array per fetch buffer
  free_array(stream->fetch_indicators, indicator_count);
  free_array(stream->fetch_buffers, stream->fetch_count);
  int32_t binds = stream->bind_count;
  free_array(stream->bind_buffers, binds);
  stream->bind_count = 0;
  free_and_clear(stream->describe_sizes);
  free_and_clear(stream->describe_bind_types);
  stream->describe_count = 0;
  free_array(stream->column_names, stream->column_name_count);
  stream->table_name[0] = stream->owner[0] = stream->database_name[0] = stream->spatial_column[0] = '\0';
  preset_positions(stream);
}

// The part's own release callback runs first, while the part is still attached to the stream it
// receives. Nested streams are then released through DB_stream_free, which leaves the stream block
// itself to be freed here.
void release_versioned(DB_STREAM* stream) {
  DB_STREAM_VERSIONED* part = stream->versioned;
  if (!part) return;
  if (part->release) part->release(stream);
  free_array(part->buffers, part->buffer_count);
  free_array(part->row_pointers, part->row_pointer_count);
  for (DB_STREAM*& nested : part->nested) {
    if (!nested) continue;
    DB_stream_free(nested);
    std::free(nested);
    nested = nullptr;
  }
  db_free_stmt(&part->statement);
  if (part->temporary_logfile) {
    db_hook_log_delete(stream->instance, part->temporary_logfile);
    free_and_clear(part->temporary_logfile);
  }
  std::free(part);
  stream->versioned = nullptr;
}

void release_raster(DB_STREAM* stream) {
  db_hook_stream_raster_free(stream);  // the tile state and the constraint with its band list
  for (DB_CLI_STMT& wrapper : stream->raster_statements) db_hook_cli_free(&wrapper);
  stream->raster_database[0] = stream->raster_owner[0] = stream->raster_table[0] = stream->raster_column[0] = '\0';
  stream->block_table[0] = '\0';
  stream->rastercolumn_id = 0;
  stream->raster_index = -1;
  free_and_clear(stream->raster_constraint);
  // The buffer is handed back together with its size, so the size may be zeroed only afterwards.
  if (stream->transfer_block) GVS_buffer_free(stream->transfer_block, stream->transfer_block_size);
  stream->transfer_block = nullptr;
  stream->transfer_block_size = 0;
}

}  // namespace

extern "C" {

// On a failed allocation the caller's pointer is set to null. Otherwise every pointer and count
// starts at zero, and only fields whose resting value differs are set explicitly.
int DB_stream_init(DB_STREAM** stream, DB_INSTANCE* instance, DB_STREAM_USER_TAG user_tag, DB_STREAM_SPEC spec) {
  auto* s = static_cast<DB_STREAM*>(std::calloc(1, sizeof(DB_STREAM)));
  *stream = s;
  if (!s) return GVB_SERVER_NO_MEMORY;
  s->user = user_tag.user;
  std::memcpy(s->tag, user_tag.tag, sizeof s->tag);
  s->tag[sizeof s->tag - 1] = '\0';
  s->instance = instance;
  std::memcpy(s->spec, spec.values, sizeof s->spec);
  // A larger array size is lowered silently, not refused. The specification came by value, so the
  // caller's copy keeps the number it asked for.
  if (s->spec[DB_STREAM_ARRAY_SIZE_SLOT] > DB_STREAM_MAX_ARRAY_SIZE)
    s->spec[DB_STREAM_ARRAY_SIZE_SLOT] = DB_STREAM_MAX_ARRAY_SIZE;
  s->operation_mode = DB_STREAM_IDLE;
  preset_positions(s);
  reset_extent(s);
  for (DB_CLI_STMT& wrapper : s->raster_statements) db_hook_cli_init(&wrapper);
  // The connection keeps, for each stream address, the layer epoch at which the stream was known
  // to hold no layer. DB_stream_free removes the entry.
  db_conn().stream_epochs[s] = db_conn().layer_epoch;
  return 0;
}

// Moves the stream's entry up to the current epoch. A stream without an entry is ignored, and none
// is added for it.
void DB_stream_holds_no_layer(DB_STREAM* stream) {
  auto held = db_conn().stream_epochs.find(stream);
  if (held != db_conn().stream_epochs.end()) held->second = db_conn().layer_epoch;
}

// Returns the pointer it was given, null included, and leaves the stream block allocated. Without
// release_buffers the row buffers, feature specifications and filters stay for the next use;
// without release_coordref the coordinate reference stays.
DB_STREAM* DB_stream_close(DB_STREAM* stream, int release_buffers, int release_coordref) {
  if (!stream) return stream;
  stream->layer = nullptr;
  // A failed flush is only printed; the close carries on, as the caller gets no status from it.
  if (stream->row_lock_count > 0) {
    int status = db_hook_row_lock_flush(stream);
    if (status != 0) GVS_print_debug(stderr, "DB_stream_close: GVB Error (%d).\n", status);
  }
  db_hook_stream_query_free(stream);
  db_hook_stream_write_free(stream);
  if (stream->attr_array) db_free_attr_array(stream, release_coordref);
  // Must come before release_working_state, whose preset_positions sets points_only_state to -1.
  // In the other order this call would find nothing to free, and the buffer and statement would be
  // lost.
  db_free_points_only(stream, release_coordref);
  if (release_coordref && stream->coordref) {
    GmCoordRefFree(stream->coordref);
    stream->coordref = nullptr;
  }
  release_shape(stream);
  stream->operation_mode = DB_STREAM_IDLE;
  release_working_state(stream);
  if (stream->items)
    for (int32_t i = 0; i < stream->item_count; ++i) db_hook_release_item(stream->items[i], 0);
  free_and_clear(stream->items);
  stream->item_count = 0;
  if (release_buffers) {
    free_array(stream->row_buffers, stream->row_buffer_count);
    db_hook_free_feature_specs(stream->feature_spec_count, stream->feature_specs);
    stream->feature_specs = nullptr;
    stream->feature_spec_count = 0;
    stream->filter_count = 0;
    stream->filters = nullptr;
    stream->filter_results_wanted = 0;
  }
  stream->logfile = LOGFILE{};
  stream->auto_log = 0;
  stream->log_descriptor = 0;
  free_and_clear(stream->where_clause);
  stream->update_flags = 0;
  release_versioned(stream);
  // Outside a user transaction what the stream did is committed here, after the versioned
  // part's release, so that the deletion of its temporary log file is committed with it.
  DB_trans_def_commit(stream->instance);
  db_free_stmt(&stream->row_lock_statement);
  free_and_clear(stream->row_lock_buffer);
  stream->row_lock_buffer_count = 0;
  stream->row_lock_count = 0;
  stream->ordered_list = nullptr;
  reset_extent(stream);
  release_raster(stream);
  return stream;
}

// Releases the contents and the epoch entry but not the block from DB_stream_init, which the
// caller frees, as release_versioned does for its nested streams.
DB_STREAM* DB_stream_free(DB_STREAM* stream) {
  DB_stream_close(stream, 1, 1);
  db_conn().stream_epochs.erase(stream);
  return stream;
}

int DB_stream_set_operation_mode(DB_STREAM* stream, int mode) {
  // The range check relies on the idle mode having the lowest value and the query mode the
  // highest. A refused mode leaves the current one in place.
  if (mode < DB_STREAM_IDLE || mode > DB_STREAM_QUERY) return GVB_INVALID_PARAM_VALUE;
  stream->operation_mode = mode;
  return 0;
}

int DB_stream_set_layer(DB_STREAM* stream, const char* table_name, const char* default_owner) {
  LAYER* layer = nullptr;
  int status = db_hook_layer_get_info_by_table_name(stream->instance, stream, table_name, nullptr, default_owner, &layer);
  // A failed lookup leaves the stream's previous layer and spatial column untouched.
  if (status != 0) return status;
  stream->layer = layer;
  std::snprintf(stream->spatial_column, sizeof stream->spatial_column, "%s", layer->spatial_column);
  return 0;
}

int DB_stream_get_rastercolumn_id(DB_STREAM* stream, int32_t* id) {
  if (!id) return GVB_INVALID_POINTER;
  *id = stream->rastercolumn_id;
  return 0;
}

int DB_stream_set_rastercolumn_id(DB_STREAM* stream, int32_t id) {
  stream->rastercolumn_id = id;
  return 0;
}

int db_stream_merge_extent(DB_STREAM* stream, double minx, double miny, double maxx, double maxy) {
  if (minx > maxx && miny > maxy) return 0;
  GV_ENVELOPE& e = stream->extent;
  if (e.minx > e.maxx || e.miny > e.maxy) {
    e = GV_ENVELOPE{minx, miny, maxx, maxy};
    return 0;
  }
  // Each side moves outwards only. An extent of 0,0 to 10,10 merged with a box of 5,-3 to 12,4
  // becomes 0,-3 to 12,10.
  if (minx < e.minx) e.minx = minx;
  if (miny < e.miny) e.miny = miny;
  if (maxx > e.maxx) e.maxx = maxx;
  if (maxy > e.maxy) e.maxy = maxy;
  return 0;
}

int db_free_attr_array(DB_STREAM* stream, int) {
  free_and_clear(stream->attr_array);
  return 0;
}

// The flag governs only the position and the two pointers; the buffer and statement are released
// either way. The state of -1 set at the end makes a repeated call harmless.
void db_free_points_only(DB_STREAM* stream, int flag) {
  if (flag) {
    stream->points_only_position = -1;
    stream->points_only_first = nullptr;
    stream->points_only_second = nullptr;
  }
  if (stream->points_only_state != -1) {
    free_and_clear(stream->points_only_buffer);
    db_free_stmt(&stream->points_only_statement);
    stream->points_only_state = -1;
  }
}

int DB_stream_prepare_sql(DB_STREAM* stream, const char* text, int) {
  db_free_stmt(&stream->statements[0]);
  int status = db_prepare_cursor(stream, &stream->statements[0], text, 0);
  if (status == 0) return 0;
  // This status is passed on without reading a diagnostic, and whatever the first slot holds is
  // left for the next prepare or the close to free.
  if (status == GVB_DBMS_ERROR) return status;
  // The diagnostic belongs to the statement handle, so it has to be read before the handle is
  // freed.
  DB_CLI_ERROR record = db_get_diag_rec(&stream->statements[0], status);
  db_free_stmt(&stream->statements[0]);
  // The database's text stays with the stream whatever status the failure answers (a missing
  // table or right, SQL it cannot read): it says what was refused and why.
  db_set_stream_xerr(stream, record);
  constexpr unsigned families = DB_DIAG_TABLE_MISSING | DB_DIAG_NO_PERMISSION | DB_DIAG_COLUMN_MISSING |
                                DB_DIAG_ODBC_SYNTAX | DB_DIAG_SYNTAX;
  // The mapped status replaces the code in the stream's error record, so this must follow the call
  // that stores the record. When no family matches, the stored code stays and the general database
  // error is returned.
  if (int mapped = db_status_of_diag(&record, families, 0)) return stream->xerr.error_code = mapped;
  return GVB_DBMS_ERROR;
}

}  // extern "C"
