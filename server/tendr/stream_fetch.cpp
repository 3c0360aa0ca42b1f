// Row buffers: a stream's rows fetched into its row buffer and sent whole, the next buffer
// filled while the client works on the last; rows too large for a buffer out of band; blobs in
// pieces (the rest of a cut blob on request); a single row by its feature id.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "svrsys/db_core.h"
#include "svrsys/db_stream.h"
#include "svrsys/db_trans.h"
#include "svrsys/layer/layer_info.h"
#include "svrsys/layer/layer_query_exec.h"
#include "tendr/ssa_host.h"
#include "tendr/tendr_stream.h"

namespace {

constexpr int32_t kBlobMorePiece = 2;
constexpr int32_t kRegistrationHasLayer = 4;
constexpr int32_t kLayerLoadOnly = 0x100000;

sb_blob* blob_of(server_stream* st, int column) { return static_cast<sb_blob*>(st->row.slots[column]); }

bool is_cut_blob(const server_stream* st, int column) {
  return column >= 0 && column < st->row.column_count && st->columns[column].column_type == SB_COLUMN_BLOB &&
         st->row.indicators[column] == SB_VALUE_PRESENT;
}

// The next piece of a blob column into its value holder.
int blob_read_piece(server_stream* st, int column) {
  sb_blob* blob = blob_of(st, column);
  int32_t length = 0;
  const int rc = DB_stream_get_blob_segment(st->db, static_cast<int16_t>(column), STREAM_BLOB_PIECE, &length, blob->data);
  if (rc != 0) {
    stream_error_capture(st);
    blob->length = -1;
    return rc;
  }
  blob->length = length;
  return 0;
}

// The next row of the database stream into the column set.
int fetch_database_row(server_stream* st) {
  int32_t row_id = 0;
  const int rc = DB_stream_fetch_row(st->db, 1, st->fetch_values, st->row.indicators, st->filter_hits, &row_id);
  if (rc != 0) return rc;
  stream_count_read(st);
  for (int i = 0; i < st->row.column_count; ++i) {
    if (st->columns[i].column_type != SB_COLUMN_DATE) continue;
    const struct tm& t = st->fetch_dates[i];
    const int32_t fields[9] = {t.tm_sec, t.tm_min, t.tm_hour, t.tm_mday, t.tm_mon, t.tm_year, t.tm_wday, t.tm_yday, t.tm_isdst};
    std::memcpy(st->row.slots[i], fields, sizeof fields);
  }
  return 0;
}

// The next row: from the database, or through the stream's plug-in.
int fetch_next(server_stream* st) { return ssa_active(st) ? ssa_next_row(st, fetch_database_row) : fetch_database_row(st); }

// A row into the buffer; a plug-in's rows carry each shape column's flags word (and a changed
// coordinate reference) ahead of them, taken back with the row when it does not fit.
int put_row(server_stream* st, int hurry) {
  strm_buf* b = st->buffer;
  if (!ssa_active(st)) return SB_put_row(&st->row, hurry, b);
  const int32_t mark = b->bytes_used;
  int status = ssa_put_coordrefs(st, hurry);
  if (status == 0) status = SB_put_row(&st->row, hurry, b);
  if (status == SB_BUFFER_FULL || status == SB_OUT_OF_BAND) {
    b->bytes_used = mark;
    ssa_coordrefs_unsent(st);
  }
  return status;
}

}  // namespace

int buffer_put_blobs(server_stream* st) {
  for (int i = 0; i < st->row.column_count; ++i) {
    if (!is_cut_blob(st, i)) continue;
    sb_blob* blob = blob_of(st, i);
    for (;;) {
      if (blob->length < 0)
        if (const int rc = blob_read_piece(st, i); rc != 0) return rc;
      const bool last = blob->length < STREAM_BLOB_PIECE;
      const int rc = SB_put_blob(blob->length, blob->data, i, last ? SB_BLOB_LAST_PIECE : kBlobMorePiece, st->buffer);
      if (rc != 0) return rc;  // a full buffer keeps the piece in hand for SendBlob
      if (last) break;
      if (const int read = blob_read_piece(st, i); read != 0) return read;
    }
  }
  return 0;
}

int load_buffer(chanlsys* ch, server_stream* st, int first_fill) {
  strm_buf* b = st->buffer;
  bool put_current = !first_fill && !st->row_pending && !SB_is_out_of_band(b);
  SB_reset(b);
  st->row_pending = 0;
  int status = 0;
  // The hurry flag only decides once the buffer has reached its fill threshold or row limit, so
  // the channel is asked only then; a request seen waiting stays waiting for the rest of the fill.
  bool waiting = first_fill != 0;
  while (status == 0) {
    const bool at_limits = b->bytes_used > b->fill_threshold || b->row_count >= b->row_limit;
    if (!waiting && at_limits) waiting = CH_data_waiting(ch) > 0;
    const int hurry = waiting ? 1 : 0;
    if (!put_current) {
      status = fetch_next(st);
      if (status != 0) {
        SB_set_last_buffer(b);
        break;
      }
    }
    put_current = false;
    if ((st->log_only && st->auto_log_id >= 0) || st->rowlocking) continue;
    status = put_row(st, hurry);
    if (status == SB_ROW_HAS_BLOBS) {
      status = buffer_put_blobs(st);
      if (status == SB_BUFFER_FULL) st->row_pending = 1;
    }
  }
  if (status == SB_BUFFER_FULL || status == SB_OUT_OF_BAND) status = 0;
  if (status != 0 && status != SB_NO_MORE_ROWS) {
    if (!st->plugin) stream_error_capture(st);  // a plug-in's failure is in the stream's record already
    status = db_lock_wait_answer(status);
    SB_set_error(b, status);
    std::fprintf(stderr, "load_buffer error %d \n", status);
  }
  return status;
}

int out_of_band_row_send(chanlsys* ch, server_stream* st) {
  if ((st->log_only && st->auto_log_id >= 0) || st->rowlocking) return 0;
  if (ssa_active(st))
    if (const int rc = ssa_write_coordrefs(ch, st); rc != 0) return rc;
  return GVS_write_out_of_band_row(ch, &st->row);
}

int next_buffer(chanlsys* ch, server_stream* st) {
  strm_buf* b = st->buffer;
  if (SB_is_empty(b) && !SB_is_last(b) && !SB_is_out_of_band(b) && b->status == 0) load_buffer(ch, st, 0);
  stream_update_traffic(st);
  int status = SB_send_buffer(ch, b);
  if (status != 0) stream_client_lost(st->owner);
  if (SB_is_out_of_band(b)) {
    status = out_of_band_row_send(ch, st);
    if (status == SB_ROW_HAS_BLOBS) {
      st->row_pending = 1;
      status = 0;
    } else if (status == GVB_NET_FAILURE) {
      stream_client_lost(st->owner);
    }
  }
  if (status != 0 || SB_is_last(b) || st->row_pending || b->status != 0) {
    SB_reset(b);
    return status;
  }
  return load_buffer(ch, st, 0);
}

int send_blob(server_stream* st, chanlsys* ch, int16_t column) {
  int32_t total = 0;
  int status = 0;
  // A column with nothing left to send answers an empty blob, so the client never waits.
  for (sb_blob* blob = is_cut_blob(st, column) ? blob_of(st, column) : nullptr; blob;) {
    if (blob->length < 0 && (status = blob_read_piece(st, column)) != 0) break;
    const bool last = blob->length < STREAM_BLOB_PIECE;
    if (CH_write_blob_seg(ch, blob->data, blob->length, last ? 1 : 0) != 0) stream_client_lost(st->owner);
    total += blob->length;
    blob->length = -1;
    if (last) break;
  }
  if (!is_cut_blob(st, column) && CH_write_blob_seg(ch, nullptr, 0, 1) != 0) stream_client_lost(st->owner);
  // A failed read still closes the transfer: a closing piece whose last word is the failure,
  // so that the client stops reading and knows why.
  if (status != 0 && CH_write_blob_seg(ch, nullptr, 0, status) != 0) stream_client_lost(st->owner);
  if (CH_write_blob_end(ch, total, 1) != 0) stream_client_lost(st->owner);
  if (is_cut_blob(st, column)) st->row.indicators[column] = SB_VALUE_NULL;  // the blob has gone whole
  return status;
}

int fetch_row(chanlsys* ch, server_stream* st, const char* table, int32_t feature_id, int16_t count, char** columns) {
  server_handle* s = st->owner;
  int status = stream_registration_get(s, table, &st->registration);
  if (status == 0 && (st->registration.object_flags & kRegistrationHasLayer)) {
    LAYER* layer = nullptr;
    status = DB_layer_get_info_by_table_name(s->instance, st->db, table, nullptr, st->user, &layer);
    if (status != 0) stream_error_capture(st);
    else if (layer->layer_config & kLayerLoadOnly) status = TENDR_LAYER_LOAD_ONLY;
  }
  char rowid[32] = {0};
  if (status == 0) status = stream_row_query_column(s, &st->registration, rowid);
  if (status == 0) {
    char where[128];
    std::snprintf(where, sizeof where, "where %s = %d", rowid, feature_id);
    char* tables[] = {const_cast<char*>(table)};
    GV_SQL_CONSTRUCT construct{1, tables, where};
    GV_QUERYINFO query{};
    query.num_columns = count;
    query.columns = columns;
    query.construct = &construct;
    query.query_type = GV_QUERYINFO_TYPE_DEFAULT;
    status = stream_query_init(st, &query, nullptr, nullptr);
  }
  if (status == 0) status = stream_filter_hits_alloc(st);
  if (status == 0) status = DB_stream_execute_query(st->db, st->auto_log_id, st->log_only, st->fetch_values);
  if (status == 0) status = fetch_database_row(st);
  if (status == SB_NO_MORE_ROWS) status = TENDR_NO_SUCH_ROW;
  else if (status != 0 && status != TENDR_LAYER_LOAD_ONLY) stream_error_capture(st);
  // The row goes out of band after the answer: over XDR it must be one the wire can carry.
  if (status == 0 && CH_is_xdr_type(ch)) status = SB_xdr_strings_fit(&st->row);
  if (status != 0) stream_close(st, 0);
  return status;
}

void stream_client_lost(server_handle* s) {
  if (s->user_transaction) DB_trans_user_rollback(s->instance);
  else DB_trans_updt_rollback(s->instance);
  connection_cleanup(s);
  server_exit(TENDR_EXIT_NORMAL);
}
