// Stream inserts: the set-up of a stream that inserts into one table, rows sent one at a time
// (direct mode, each committed through the autocommit control) or in row buffers without waiting
// (buffered mode, errors reported at the next exchange), and the flush that ends a batch.
#include <cstring>

#include "svrsys/db_instance.h"
#include "svrsys/db_names.h"
#include "svrsys/db_stream.h"
#include "svrsys/db_trans.h"
#include "svrsys/layer/layer_extent.h"
#include "svrsys/layer/layer_insert_queue.h"
#include "svrsys/layer/layer_stream_insert.h"
#include "tendr/obj_registry.h"
#include "tendr/raster_tiles.h"
#include "tendr/stream_update.h"
#include "tendr/ssa_host.h"
#include "tendr/stream_write.h"
#include "tendr/tendr_requests.h"

namespace {

constexpr int32_t kRegistrationMultiversion = 8;
constexpr int32_t kRegistrationView = 0x80;
constexpr int32_t kInsertPermission = 8;

int no_memory_as_status(int rc) { return rc == GVB_READ_NO_MEMORY ? GVB_SERVER_NO_MEMORY : rc; }

// Steps 2 to 4 of an insert's set-up: the write transaction, the database stream's insert (into
// the adds table of a multiversioned table when a state is given) and the write column set.
int insert_set_up(server_stream* st, const char* table, int16_t count, char** names, int32_t state_id);

// A failed write: the detail of the database stream kept, the rows still queued dropped, the
// work rolled back, the area lock given back.
int write_failed(server_stream* st, int rc) {
  stream_error_capture(st);
  DB_stream_drop_queued_inserts(st->db);
  st->xerr.error_code = rc;
  DB_trans_updt_rollback(st->owner->instance);
  stream_autolock_release(st);
  return rc;
}

// The commit control after written rows; the area lock goes whatever its outcome.
int commit_control(server_stream* st) {
  const int rc = DB_stream_flush_buffered_inserts(st->db);
  stream_autolock_release(st);
  if (rc != 0) stream_error_capture(st);
  return rc;
}

int array_insert_ready(server_stream* st) {
  const int rc = DB_stream_init_array_insert(st->db, st->row.column_count, st->columns, 0);
  if (rc == GVB_READ_NO_MEMORY || rc == GVB_SERVER_NO_MEMORY) return GVB_SERVER_NO_MEMORY;
  if (rc != 0) stream_error_capture(st);
  return rc;
}

// The row's place, before it is written: a row sent alone holds it under the stream's automatic
// area lock until its commit; a buffered row only meets other connections' explicit locks, so
// that several connections loading one layer never hold each other out.
int lock_row_area(server_stream* st, bool buffered) {
  if (!stream_write_autolocks(st)) return 0;
  int32_t envelope[4] = {1, 1, 0, 0};
  int32_t layer_id = 0;
  int rc = DB_envelope_get_insert(st->db, st->row.indicators, st->row.values, envelope, &layer_id);
  if (rc == 0) rc = buffered ? stream_autolock_check(st, layer_id, envelope) : stream_autolock_widen(st, layer_id, envelope);
  return rc;
}

// One row written; a multiversioned table is marked modified in the stream's state.
int write_row(server_stream* st) {
  if (const int held = stream_state_hold(st); held != 0) return held;
  const int rc = DB_stream_execute_insert_table(st->db, st->row.indicators, st->row.values, 0, st->auto_log_id);
  if (rc != 0) return rc;
  return mark_table_modified(st->owner, &st->registration, &st->states[0]);
}

// The rows of a buffer wait in the database stream's queue and go in one round trip: at the
// buffer's end, and before a row that is written alone or that fails. At the end of a buffer
// that is not the last they may stay on their way while the server reads the next buffer
// (their failure is then found by the next write, pending from there); else they are waited
// for. Each row written counts.
int write_queued_rows(server_stream* st, bool wait = true) {
  int32_t written = 0, waited = 0;
  int rc = stream_state_hold(st);
  if (rc == 0) rc = DB_stream_write_queued_inserts(st->db, &written);
  if (rc == 0 && wait) rc = DB_stream_wait_queued_inserts(st->db, &waited);
  written += waited;
  for (int32_t i = 0; i < written; ++i) stream_count_written(st);
  if (rc == 0 && written > 0) return mark_table_modified(st->owner, &st->registration, &st->states[0]);
  return rc;
}

int queue_row(server_stream* st) {
  if (raster_value_column(st) >= 0) return TENDR_NOT_SUPPORTED;
  return DB_stream_queue_insert_row(st->db, st->row.indicators, st->row.values);
}

// A row of a buffered exchange: its raster would follow outside the buffer, which buffered
// writes do not carry.
int execute_row(server_stream* st) {
  if (raster_value_column(st) >= 0) return TENDR_NOT_SUPPORTED;
  return write_row(st);
}

// One row sent directly: locked, its raster loaded (the raster follows the row on the channel),
// written, committed by the autocommit control. A row that fails takes its new raster along.
int S_execute_insert_row(chanlsys* ch, server_stream* st, int free_blobs) {
  int rc = array_insert_ready(st);
  if (rc == 0) rc = lock_row_area(st, false);
  raster_load_result loaded{};
  if (const int column = raster_value_column(st); column >= 0) {
    if (rc == 0) rc = S_read_and_insert_raster(ch, st, column, nullptr, 0, &loaded);
    else if (raster_load_refuse(ch, st, rc) == GVB_NET_FAILURE) rc = GVB_NET_FAILURE;
  }
  if (rc == 0) rc = write_row(st);
  if (free_blobs) blob_values_free(st);
  if (rc != 0) {
    write_failed(st, rc);
    raster_load_undo(st, &loaded);
    raster_load_result_free(&loaded);
    return rc;
  }
  raster_load_result_free(&loaded);
  stream_count_written(st);
  return commit_control(st);
}

// One row of a buffered exchange, queued or written alone (the rows queued before it first);
// the work is rolled back when it fails and the error is pending. With flush set the written
// rows are committed through the autocommit control.
int insert_current_row(server_stream* st, int free_blobs, int* row_good, int flush, bool queue) {
  int rc = 0;
  if (*row_good) {
    rc = lock_row_area(st, true);
    if (rc == 0 && queue) rc = queue_row(st);
    if (rc == DB_INSERT_ROW_ALONE) {  // the row goes alone, after the queued ones
      rc = 0;
      queue = false;
    }
    if (rc != 0 || !queue) {
      // The rows before this one are written whatever becomes of it; an earlier row's failure
      // is the one reported.
      const int before = write_queued_rows(st);
      if (before != 0) rc = before;
      else if (rc == 0) rc = execute_row(st);
    }
  }
  if (free_blobs) blob_values_free(st);
  if (rc == 0 && flush) rc = commit_control(st);
  if (rc != 0) {
    *row_good = 0;
    write_failed(st, rc);
    stream_set_pending_error(st, rc);
    return rc;
  }
  if (!queue) stream_count_written(st);
  return 0;
}

// A row that could not be prepared: the rows before it are kept (committed through the
// autocommit control), the rest of the buffer is read and dropped, the error is pending.
int batch_stops(chanlsys* ch, server_stream* st, int rc) {
  blob_values_free(st);
  int committed = write_queued_rows(st);
  if (committed != 0) write_failed(st, committed);
  else committed = commit_control(st);
  skip_buffered_rows(ch, st);
  stream_set_pending_error(st, committed != 0 ? committed : rc);
  return rc;
}

// The rows of a received buffer that will not be written, read so that the channel stays in
// step: a row sent directly after an out-of-band buffer, else the buffer's rows.
void drop_received_rows(chanlsys* ch, server_stream* st) {
  int has_blobs = 0;
  if (!SB_is_out_of_band(st->buffer)) skip_buffered_rows(ch, st);
  else if (stream_read_direct_row(ch, st, &has_blobs) != GVB_NET_FAILURE) blob_values_free(st);
}

}  // namespace

int set_insert_table(server_stream* st, const char* table, int16_t count, char** names) {
  server_handle* s = st->owner;
  REGISTRATION& r = st->registration;
  const bool registered = r.registration_id != 0;
  if (registered) {
    if (r.object_flags & kRegistrationView) return TENDR_TABLE_IS_VIEW;
    if (!(r.privileges & kInsertPermission)) {
      char name[256];
      DB_table_make_name(r.database_name, r.owner, r.table_name, name);
      return stream_refused_rights(st, name, r.privileges, kInsertPermission, "insert rows");
    }
    if (registration_is_app_locked(s, &r, TENDR_PROTECT_DATA)) return TENDR_APPLICATION_LOCKED;
  }
  // A multiversioned table is written in the stream's state, locked from here on (released
  // again when the set-up fails, else with the stream's reset).
  const bool versioned = registered && (r.object_flags & kRegistrationMultiversion);
  int32_t state_id = 0;
  if (versioned) {
    int rc = stream_state_lock(st);
    if (rc == 0) rc = stream_state_check_writable(st);
    // The state's modified tables are read before the first row changes anything.
    if (rc == 0) rc = modified_tables_ready(s, r.registration_id, &st->states[0]);
    if (rc != 0) {
      stream_state_unlock(st);
      return rc;
    }
    state_id = st->states[0].state.state_id;
  }
  const int rc = insert_set_up(st, table, count, names, state_id);
  if (rc != 0 && versioned) stream_state_unlock(st);
  return rc;
}

namespace {

int insert_set_up(server_stream* st, const char* table, int16_t count, char** names, int32_t state_id) {
  server_handle* s = st->owner;
  REGISTRATION& r = st->registration;
  const bool registered = r.registration_id != 0;
  if (DB_trans_defwr_start(s->instance) != 0) {
    st->xerr = DB_instance_get_xerr(s->instance);
    return st->xerr.error_code ? st->xerr.error_code : GVB_DBMS_ERROR;
  }
  stream_autolock_release(st);
  int rc = DB_stream_init_insert_table(st->db, table, registered ? &r : nullptr, state_id, count, names);
  if (rc == GVB_READ_NO_MEMORY || rc == GVB_SERVER_NO_MEMORY) return GVB_SERVER_NO_MEMORY;
  if (rc != 0) {
    stream_error_capture(st);
    return rc;
  }
  rc = write_columns_setup(st, table, count, names, 0);
  if (rc != 0) return rc;
  st->operation = STREAM_OP_INSERT;
  return DB_stream_set_operation_mode(st->db, DB_STREAM_INSERT);
}

}  // namespace

int execute_insert_table(chanlsys* ch, server_stream* st) {
  int has_blobs = 0;
  const int rc = stream_read_direct_row(ch, st, &has_blobs);
  if (rc != 0) {
    blob_values_free(st);
    // The row's raster follows it on the channel: read past, so that the channel stays in step.
    if (rc != GVB_NET_FAILURE && raster_value_column(st) >= 0 && raster_load_refuse(ch, st, rc) == GVB_NET_FAILURE)
      return GVB_NET_FAILURE;
    return rc;
  }
  return S_execute_insert_row(ch, st, has_blobs);
}

int execute_buffered_insert(chanlsys* ch, server_stream* st, int final_flag) {
  if (!stream_buffered_exchange_begins(ch, st)) return stream_pending_error(st) == GVB_NET_FAILURE ? GVB_NET_FAILURE : 0;
  int rc = array_insert_ready(st);
  if (rc != 0) {
    // The client sends its buffer after the 0 it read: it is read and dropped.
    if (stream_receive_write_buffer(ch, st) == 0) drop_received_rows(ch, st);
    stream_set_pending_error(st, rc);
    return rc;
  }
  if ((rc = stream_receive_write_buffer(ch, st)) != 0) return rc;
  if (SB_is_out_of_band(st->buffer)) {
    // Queued rows go first, then the row sent directly (read in any case: the channel stays in step).
    int flushed = write_queued_rows(st);
    if (flushed != 0) write_failed(st, flushed);
    else flushed = commit_control(st);
    if (flushed != 0) stream_set_pending_error(st, flushed);
    int has_blobs = 0;
    const int read = stream_read_direct_row(ch, st, &has_blobs);
    if (read != 0) {
      blob_values_free(st);
      stream_set_pending_error(st, read);
      return read;
    }
    if (flushed != 0) return flushed;
    int good = 1;
    return insert_current_row(st, has_blobs, &good, 1, false);
  }
  bool array_mode = true;
  const bool logged = st->auto_log_id > 0;  // automatic logging writes row by row
  int next = 0;
  while ((next = stream_next_buffered_row(st)) == 0) {
    int blobs = 0;
    rc = stream_buffered_row_values(ch, st, &blobs);
    if (blobs) array_mode = false;
    if (rc != 0) {
      batch_stops(ch, st, no_memory_as_status(rc));
      return 0;  // the batch is bad: its error is pending
    }
    int good = 1;
    if ((rc = insert_current_row(st, !array_mode, &good, !array_mode, array_mode && !logged)) != 0) {
      skip_buffered_rows(ch, st);
      return rc;
    }
  }
  if (next != 1) {
    batch_stops(ch, st, next);
    return 0;  // the batch is bad: its error is pending
  }
  if ((rc = write_queued_rows(st, final_flag != 0)) != 0) {
    write_failed(st, rc);
    stream_set_pending_error(st, rc);
    return rc;
  }
  if (!final_flag) return 0;
  if ((rc = commit_control(st)) != 0) {
    DB_trans_updt_rollback(st->owner->instance);
    return rc;
  }
  return 0;
}

int flush_buffered_writes(chanlsys* ch, server_stream* st) {
  int rc = 0;
  switch (st->operation) {
    case STREAM_OP_INSERT: rc = execute_buffered_insert(ch, st, 1); break;
    case STREAM_OP_UPDATE: rc = execute_buffered_update(ch, st, 1); break;
    default:
      if (st->plugin_mode == SSA_MODE_WRITE && !st->server_prepared) rc = plugin_execute_buffered(ch, st, 1);
      break;
  }
  stream_autolock_release(st);
  if (rc == 0) return stream_pending_error(st);
  if (rc != GVB_NET_FAILURE) stream_error_capture(st);
  stream_set_pending_error(st, rc);
  DB_trans_updt_rollback(st->owner->instance);
  return rc;
}

void stream_inserts_wait(server_handle* s) {
  for (server_stream* st = s->streams; st; st = st->next) {
    if (st->operation != STREAM_OP_INSERT || !st->db) continue;
    int32_t written = 0;
    const int rc = DB_stream_wait_queued_inserts(st->db, &written);
    for (int32_t i = 0; i < written; ++i) stream_count_written(st);
    if (rc == 0) continue;
    stream_error_capture(st);
    DB_stream_drop_queued_inserts(st->db);
    stream_set_pending_error(st, rc);
  }
}

server_stream* stream_rowid_block(server_handle* s, int32_t registration_id, int32_t* wanted) {
  server_stream* st = s->streams;
  while (st && (st->registration.registration_id != registration_id || st->operation != STREAM_OP_INSERT))
    st = st->next;
  if (!st) return nullptr;
  int32_t* sizes = st->rowid_block_sizes;  // current, large, small
  rowid_blocks blocks{sizes[1], sizes[2], sizes[0]};
  *wanted = rowid_block_next(&blocks, st->write_mode != 0, s->stream_sizes, s->stream_limits);
  sizes[0] = blocks.current, sizes[1] = blocks.large, sizes[2] = blocks.small;
  return st;
}
