// Updates through a stream: the set-ups (rows of a where clause, one given row, rows given one
// by one with their row id as last value, an ordered list of a multiversioned table's rows) and
// the new values applied, directly or in buffered exchanges. A multiversioned table gets new
// row versions in the stream's state; a layer's changed area is locked until the commit.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "svrsys/db_stream.h"
#include "svrsys/db_trans.h"
#include "svrsys/layer/layer_extent.h"
#include "svrsys/layer/layer_info.h"
#include "svrsys/layer/layer_stream_write.h"
#include "svrsys/layer/layer_update.h"
#include "svrsys/layer/layer_versioned_update.h"
#include "tendr/obj_registry.h"
#include "tendr/raster_tiles.h"
#include "tendr/stream_update.h"
#include "tendr/stream_write.h"
#include "tendr/tendr_requests.h"

namespace {

int as_status(int rc) { return rc == GVB_READ_NO_MEMORY ? GVB_SERVER_NO_MEMORY : rc; }

bool multiversioned(const server_stream* st) { return (st->registration.object_flags & REG_MULTIVERSION) != 0; }

// A database stream's set-up call: -999 becomes -12, another failure's detail is the stream's.
int db_setup(server_stream* st, int rc) {
  return as_status(rc) == GVB_SERVER_NO_MEMORY ? GVB_SERVER_NO_MEMORY : stream_db_failure(st, rc);
}

// The database stream bound to the table's layer, when it has one.
int layer_bound(server_stream* st, const char* table) {
  if (!(st->registration.object_flags & REG_HAS_LAYER)) return 0;
  return stream_db_failure(st, DB_stream_set_layer(st->db, table, st->user));
}

// A versioned set-up of a multiversioned table: the layer bound, the write column set, the
// stream's one-table state query and the database stream's versioned update prepared by
// `init`. A failure gives the state locks back.
template <class Init>
int versioned_setup(server_stream* st, const char* table, int16_t count, char** names, int last_is_row_id,
                    const char* where, Init init) {
  int rc = layer_bound(st, table);
  // The raster column is known before the columns are described, which marks it.
  char* tables[] = {const_cast<char*>(table)};
  if (rc == 0) rc = db_setup(st, S_stream_find_raster_column(st->db, count, names, 1, tables, DB_PRIV_UPDATE));
  if (rc == 0) rc = write_columns_setup(st, table, count, names, last_is_row_id);
  if (rc == 0) rc = stream_write_state_query(st, table, where);
  if (rc == 0) rc = db_setup(st, init());
  if (rc != 0) stream_version_query_free(st);
  return rc;
}

// A key update of a table that is not versioned: the key of `row_id`, or (-1) each row's last
// value. Failures roll back.
int plain_row_setup(server_stream* st, const char* table, int32_t row_id, int16_t count, char** names) {
  int rc = db_setup(st, DB_stream_init_set_row(st->db, &st->registration, row_id, count, names, nullptr));
  if (rc == 0) rc = write_columns_setup(st, table, count, names, row_id == -1);
  if (rc == 0) rc = db_setup(st, DB_stream_init_update_buffer(st->db, st->row.column_count, st->columns));
  return stream_rollback(st, rc);
}

int update_stream(server_stream* st) {
  st->operation = STREAM_OP_UPDATE;
  return DB_stream_set_operation_mode(st->db, DB_STREAM_UPDATE);
}

// UpdateRow and UpdateOrdered: the last name slot takes the table's row-id column, whose value
// ends every row; an ordered list of ids applies to a multiversioned table only.
int row_by_row_setup(server_stream* st, const char* table, const int32_t* ids, int32_t id_count, int16_t count,
                     char** names, bool ordered) {
  const int started = stream_write_start(
      st, table,
      {false, STREAM_MAY_UPDATE | STREAM_MAY_SELECT, false, STREAM_MAY_INSERT | STREAM_MAY_DELETE, "update rows"});
  if (started != 0) return started;
  REGISTRATION& r = st->registration;
  std::snprintf(names[count - 1], 32, "%s", r.rowid_column);
  if (!multiversioned(st)) {
    const int rc = plain_row_setup(st, table, -1, count, names);
    return rc != 0 ? rc : update_stream(st);
  }
  const int rc = versioned_setup(st, table, count, names, 1, nullptr, [&] {
    return ordered ? DB_stream_update_ordered_state_init(st->db, &r, ids, id_count, st->row.column_count, st->columns,
                                                         st->version_query)
                   : DB_stream_update_row_state_init(st->db, &r, st->row.column_count, st->columns);
  });
  return rc != 0 ? rc : update_stream(st);
}

// A raster column among the new values: only a row sent directly carries its raster.
bool writes_raster(const server_stream* st) {
  for (int i = 0; i < st->row.column_count; ++i)
    if (st->columns[i].column_type == SB_COLUMN_RASTER) return true;
  return false;
}

// The area of a change of a layer's rows that are neither versioned nor row-locked, under the
// stream's automatic lock: for a where clause the new shapes' envelope; for a row the stored
// envelope of the row widened by its new shape, so that a moved feature locks both places.
int lock_change_area(server_stream* st, bool by_row, const char* key_column) {
  if (!stream_write_autolocks(st)) return 0;
  int32_t envelope[4] = {1, 1, 0, 0}, layer_id = 0;
  int rc = 0;
  if (!by_row) {
    rc = DB_envelope_get_update(st->db, st->row.indicators, st->row.values, envelope, &layer_id);
  } else {
    GV_ENVELOPE stored{};
    void** key = &st->row.values[st->row.column_count - 1];
    rc = DB_envelope_get_rows_update(st->db, nullptr, &stored, nullptr, key, key_column, &layer_id);
    if (rc == 0) rc = DB_envelope_readjust(st->db, st->row.indicators, st->row.values, &stored, envelope);
  }
  if (rc != 0) return stream_db_failure(st, rc);
  return stream_autolock_widen(st, layer_id, envelope);
}

// The new values of the current row written (steps shared by direct and buffered updates); the
// caller ends the transaction.
int apply_row(server_stream* st, bool by_row, bool raster_loaded = false) {
  if (!raster_loaded && writes_raster(st)) return TENDR_NOT_SUPPORTED;
  const REGISTRATION& r = st->registration;
  if (multiversioned(st))
    return stream_db_failure(st, DB_stream_execute_update_state(st->db, &r, st->version_query, st->row.indicators,
                                                                st->row.values, st->auto_log_id));
  char key[32] = "";
  if (by_row && r.registration_id != 0)
    if (const int rc = stream_row_query_column(st->owner, &r, key); rc != 0) return stream_instance_failure(st, rc);
  if (const int rc = lock_change_area(st, by_row, key); rc != 0) return rc;
  const int rc = by_row ? DB_stream_execute_update_row(st->db, st->row.indicators, st->row.values,
                                                       (r.object_flags & REG_ROWID_COLUMN) ? 1 : 0, key, st->auto_log_id)
                        : DB_stream_execute_update_table(st->db, st->row.indicators, st->row.values, st->auto_log_id);
  return stream_db_failure(st, rc);
}

// A failed row: its work rolled back and its area given back.
int row_failed(server_stream* st, int rc) {
  DB_trans_updt_rollback(st->owner->instance);
  stream_autolock_release(st);
  return as_status(rc);
}

// A written row: marked in the state, counted, committed by the autocommit control; the area
// lock goes with the commit.
int row_done(server_stream* st, bool commit) {
  if (const int rc = stream_instance_failure(st, mark_table_modified(st->owner, &st->registration, &st->states[0]));
      rc != 0)
    return row_failed(st, rc);
  stream_count_written(st);
  const int rc = commit ? DB_trans_auto_commit_control(st->owner->instance) : 0;
  stream_autolock_release(st);
  return stream_instance_failure(st, rc);
}

// One row of new values sent directly; its raster (of the row given by its row id, or on a
// multiversioned table a raster of the new version's own) is loaded before the row is written
// and follows the row's outcome.
int execute_direct(chanlsys* ch, server_stream* st, bool by_row) {
  int has_blobs = 0;
  int rc = stream_read_direct_row(ch, st, &has_blobs);
  raster_update raster{};
  raster.column = -1;
  const bool rasters = writes_raster(st);
  if (rasters) {
    const REGISTRATION& r = st->registration;
    char key[32] = "";
    if (rc == 0 && r.registration_id != 0 && !multiversioned(st))
      rc = stream_instance_failure(st, stream_row_query_column(st->owner, &r, key));
    if (rc == 0)
      rc = raster_update_begin(ch, st, key[0] ? key : nullptr, by_row && (r.object_flags & REG_ROWID_COLUMN) ? 1 : 0, &raster);
    else if (rc != GVB_NET_FAILURE && raster_value_column(st) >= 0 && raster_load_refuse(ch, st, rc) == GVB_NET_FAILURE)
      rc = GVB_NET_FAILURE;
  }
  if (rc == 0) rc = apply_row(st, by_row, rasters);
  if (has_blobs) blob_values_free(st);
  if (rc != 0) {
    rc = row_failed(st, rc);
    if (rasters) raster_update_failed(st, &raster);
    return rc;
  }
  rc = row_done(st, true);
  if (rasters) {
    if (rc == 0) raster_update_done(st, &raster);
    else raster_update_failed(st, &raster);
  }
  return rc;
}

}  // namespace

int set_update_table(server_stream* st, const char* table, int16_t count, char** names, const char* where) {
  const int started = stream_write_start(st, table, {true, STREAM_MAY_UPDATE, true, STREAM_MAY_INSERT, "update rows"});
  if (started != 0) return started;
  std::free(st->update_where);
  st->update_where = where ? strdup(where) : nullptr;
  if (where && !st->update_where) {
    stream_state_unlock(st);
    return GVB_SERVER_NO_MEMORY;
  }
  if (multiversioned(st))
    return versioned_setup(st, table, count, names, 0, where, [&] {
      return DB_stream_update_state_init(st->db, &st->registration, st->row.column_count, st->columns,
                                         st->update_where);
    });
  char* owned = where ? strdup(where) : nullptr;  // the database stream keeps and frees its copy
  if (where && !owned) return GVB_SERVER_NO_MEMORY;
  int rc = db_setup(st, DB_stream_init_update_table(st->db, table, count, names, owned));
  if (rc == 0) rc = write_columns_setup(st, table, count, names, 0);
  if (rc == 0) rc = db_setup(st, DB_stream_init_update_buffer(st->db, st->row.column_count, st->columns));
  return rc;
}

int execute_update_table(chanlsys* ch, server_stream* st) { return execute_direct(ch, st, false); }

int set_row(server_stream* st, const char* table, int32_t row_id, int16_t count, char** names) {
  const int started = stream_write_start(
      st, table,
      {false, STREAM_MAY_UPDATE | STREAM_MAY_SELECT, false, STREAM_MAY_INSERT | STREAM_MAY_DELETE, "update rows"});
  if (started != 0) return started;
  if (multiversioned(st))
    return versioned_setup(st, table, count, names, 0, nullptr, [&] {
      return DB_stream_set_row_state_init(st->db, &st->registration, st->row.column_count, st->columns, row_id);
    });
  const int rc = plain_row_setup(st, table, row_id, count, names);
  return rc != 0 ? rc : update_stream(st);
}

int update_row(server_stream* st, const char* table, int16_t count, char** names) {
  return row_by_row_setup(st, table, nullptr, 0, count, names, false);
}

int update_ordered(server_stream* st, const char* table, const int32_t* ids, int32_t id_count, int16_t count,
                   char** names) {
  return row_by_row_setup(st, table, ids, id_count, count, names, true);
}

int execute_update_row(chanlsys* ch, server_stream* st) { return execute_direct(ch, st, true); }

int execute_buffered_update(chanlsys* ch, server_stream* st, int) {
  if (!stream_buffered_exchange_begins(ch, st)) return stream_pending_error(st) == GVB_NET_FAILURE ? GVB_NET_FAILURE : 0;
  if (const int rc = stream_receive_write_buffer(ch, st); rc != 0) return rc;
  if (SB_is_out_of_band(st->buffer)) {
    int has_blobs = 0;
    int rc = stream_read_direct_row(ch, st, &has_blobs);
    if (rc == 0) rc = apply_row(st, true);
    if (has_blobs) blob_values_free(st);
    rc = rc != 0 ? row_failed(st, rc) : row_done(st, false);
    if (rc != 0) stream_set_pending_error(st, rc);
    return rc;
  }
  int next = 0;
  while ((next = stream_next_buffered_row(st)) == 0) {
    int blobs = 0;
    int rc = stream_buffered_row_values(ch, st, &blobs);
    if (rc == 0) rc = apply_row(st, true);
    blob_values_free(st);
    if (rc == 0) rc = row_done(st, true);
    else rc = row_failed(st, rc);
    if (rc != 0) {
      // The rest of the buffer is dropped; the error waits for the next exchange.
      stream_set_pending_error(st, rc);
      skip_buffered_rows(ch, st);
      return rc;
    }
  }
  if (next != 1) {
    const int rc = row_failed(st, next);
    stream_set_pending_error(st, rc);
    return rc;
  }
  return 0;
}
