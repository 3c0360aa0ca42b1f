// Statements that write: inserts, updates of a table, of one row by its id, deletes; values
// given once by setters or read from bound variables at every execute; rows sent one request
// at a time or packed into the row buffer; system row ids handed out from reserved blocks;
// shapes encoded here into their compressed form.
#include <cstdlib>
#include <cstring>

#include "core/clnt_file_hooks.h"
#include "core/clnt_stream.h"
#include "core/clnt_stream_raster.h"

namespace {

using namespace gvb_client;

// The limits are exclusive: check_table refuses a name whose length reaches the limit, so the
// longest accepted names have 193 and 226 characters.
constexpr size_t kTableLimit = 194;     // insert and update of a table
constexpr size_t kRowTableLimit = 227;  // the other writes
constexpr size_t kRowColumnLimit = 260; // columns of set row and update row
constexpr int16_t kSystemRowId = 1;

// A stream that is defined or executed has to return to one of these two states before another
// write or delete may start on it; otherwise the caller gets GVS_STREAM_IN_PROGRESS.
bool may_start(const GV_STREAM* s) { return s->state == kStateIdle || s->state == kStateReady; }
// For the other kinds write_row sends each row immediately, and GV_stream_set_write_mode refuses
// to change their mode.
bool buffering_kind(int32_t kind) { return kind == kKindInsert || kind == kKindUpdateRow || kind == kKindPlugIn; }
// A stream whose buffered rows a commit sends and a rollback drops.
bool buffers_for_transaction(const GV_STREAM* s) {
  // Plug-in streams count in buffering_kind but not here, so neither the end of a transaction nor
  // settle_streams flushes or drops their rows through this test.
  const bool writes = s->kind == kKindInsert || s->kind == kKindUpdateRow;
  return s->pool_state != kPooled && writes && s->write_mode == GV_WRITE_BUFFERED && s->state == kStateExecuted;
}

bool takes_values(const GV_STREAM* s) {
  const int32_t kind = s->kind;
  return kind == kKindInsert || kind == kKindSetRow || kind == kKindUpdateRow || kind == kKindUpdateTable ||
         (kind == kKindPlugIn && !s->plugin_reads);
}

int check_table(const char* table, size_t limit) {
  if (!table) return GVB_INVALID_POINTER;
  if (table[0] == '\0' || std::strlen(table) >= limit) return GVB_INVALID_PARAM_VALUE;
  return 0;
}

// Starts a write statement: the request, its status, then the target columns.
template <typename Write>
int start_write(GV_STREAM* s, int32_t code, int32_t kind, Write write) {
  if (!may_start(s)) return GVS_STREAM_IN_PROGRESS;
  chanlsys* ch = s->connection->channel;
  // The stream id leads the request and the callback adds the statement's own fields after it, in
  // the order the particular request needs. A field that cannot be written makes the whole send
  // fail.
  int rc = send_request(s->connection, code, [&] { return CH_write_long(ch, s->id) == 0 && write(ch); });
  if (rc == 0) rc = read_status(s->connection);
  // Ids left over belong to the registration of the previous insert. They are forgotten even when
  // the new request failed, so the first id needed later has to come from a freshly reserved
  // block.
  if (kind == kKindInsert) s->ids_left = 0, s->next_id = 0;
  if (rc == 0 && kind == kKindInsert) {
    s->registration_id = 0;
    // The registration id is on the wire only when the protocol check returns 0, and it comes
    // before the column answer; skipping the read would leave the channel out of step. Otherwise
    // it stays 0, and GV_stream_last_inserted_row_id answers GVS_NO_REGISTRATION.
    if (!CH_check_gvb30_protocol(ch) && CH_read_long(ch, &s->registration_id) != 0) rc = GVB_NET_FAILURE;
  }
  if (rc == 0) rc = read_statement_columns(s, ColumnAnswer::kWrite);
  // These two kinds can pack rows, so their buffer is emptied and turned to the writing side now.
  // has_buffered_rows tests that side before it trusts the row count.
  if (rc == 0 && (kind == kKindInsert || kind == kKindUpdateRow)) {
    SB_reset(s->buffer);
    SB_set_type(s->buffer, SB_WRITING);
  }
  if (rc == 0) rc = allocate_row_storage(s);
  if (rc != 0) return rc;
  // Kind and state are assigned here only after every step has succeeded. Setters, bindings and
  // flushes test them, so assigning them earlier would let a half-defined statement accept values.
  s->kind = kind;
  s->state = kStateDefined;
  return 0;
}

// A request that names a table and its rows and changes no statement: deletes (the stream's
// kind becomes 0) and the versioned-row requests (kind and state stay).
template <typename Write>
int table_request(GV_STREAM* s, int32_t code, const char* table, Write write) {
  // The name is checked before the stream's state, so a bad table name is reported even on a busy
  // stream, and nothing has been sent at that point.
  if (const int rc = check_table(table, kRowTableLimit); rc != 0) return rc;
  if (!may_start(s)) return GVS_STREAM_IN_PROGRESS;
  chanlsys* ch = s->connection->channel;
  int rc = send_request(s->connection, code,
                        [&] { return CH_write_long(ch, s->id) == 0 && CH_write_string(ch, table) == 0 && write(ch); });
  if (rc == 0) rc = read_status(s->connection);
  const bool versioned_rows = code == CH_CMD_StreamRestoreRows || code == CH_CMD_StreamCopyStateRows ||
                              code == CH_CMD_StreamEquivalenceRows || code == CH_CMD_StreamUnequivalenceRows;
  if (rc == 0 && !versioned_rows) s->kind = kKindDeleted;
  return rc;
}

// Ids of listed rows: -65 without a list, -66 for a count below 1 or (every_positive) an id below 1.
int check_ids(const int32_t* ids, int32_t count, bool every_positive) {
  if (!ids) return GVB_INVALID_POINTER;
  if (count <= 0) return GVB_INVALID_PARAM_VALUE;
  // The flag is part of the loop condition, so without it the ids are not looked at. The
  // versioned-row requests ask for the scan; the delete by ids and the ordered update do not.
  for (int32_t i = 0; every_positive && i < count; ++i)
    if (ids[i] < 1) return GVB_INVALID_PARAM_VALUE;
  return 0;
}

// The versioned-row requests: the stream, a table, the listed rows and, for the equivalence
// requests, a flag.
int versioned_rows_request(GV_STREAM* stream, int32_t code, const char* table, const int32_t* ids, int32_t count,
                           const int16_t* flag) {
  // A null flag means the request has no such field and nothing is written for it. The list is
  // checked before the table name, so a null list is what gets reported when both are bad.
  return stream_call(stream, [&] {
    if (const int rc = check_ids(ids, count, true); rc != 0) return rc;
    return table_request(stream, code, table, [&](chanlsys* ch) {
      return CH_write_long(ch, count) == 0 && CH_write_fid_array(ch, ids, count) == 0 &&
             (!flag || CH_write_short(ch, *flag) == 0);
    });
  });
}

// An update-row stream reads the row id, last of its target columns, from the caller's variable.
int bind_row_id(GV_STREAM* s, int32_t* row_id) {
  // The caller supplies a variable but no indicator for the row id. take_bound reads the indicator
  // through its pointer at every execute, so it must outlive this call and cannot be a local
  // variable.
  s->own_indicator = static_cast<int16_t*>(std::malloc(sizeof(int16_t)));
  if (!s->own_indicator) return GVB_CLIENT_NO_MEMORY;
  *s->own_indicator = SB_VALUE_PRESENT;
  // With a row of 4 columns the id takes index 3, and GV_stream_bind_input_column accepts only
  // columns 1 to 3, so the caller cannot replace this binding.
  s->bindings[s->row.column_count - 1] = {kBound, row_id, s->own_indicator};
  return 0;
}

// The next id of the stream's block (a new block reserved when it is spent) into column i.
int take_row_id(GV_STREAM* s, int i) {
  // The block is a first id and a count. An answer of 500 and 100 puts 500 in this row and leaves
  // next_id at 501 with 99 ids to go, so the next 99 rows need no request.
  if (s->ids_left <= 0) {
    chanlsys* ch = s->connection->channel;
    int rc = send_request(s->connection, CH_CMD_RowIdsGetRange, [&] { return CH_write_long(ch, s->registration_id) == 0; });
    if (rc == 0) rc = read_status(s->connection);
    if (rc == 0 && (CH_read_ulong(ch, &s->next_id) != 0 || CH_read_long(ch, &s->ids_left) != 0)) rc = GVB_NET_FAILURE;
    if (rc != 0) return rc;
  }
  // An empty block is not treated as a failure: the call returns 0 and leaves the column's value
  // and indicator as they were.
  if (s->ids_left <= 0) return 0;
  void* holder = s->row.slots[i];
  if (s->row.columns[i].column_type == SB_COLUMN_SMALLINT) {
    const auto low = static_cast<int16_t>(s->next_id & 0xffff);
    std::memcpy(holder, &low, sizeof low);
  } else {
    const auto id = static_cast<int32_t>(s->next_id);
    std::memcpy(holder, &id, sizeof id);
  }
  // The row takes the id from the stream's own holder even when the column is bound, so the
  // caller's variable is not changed by a generated id.
  s->row.values[i] = holder;
  s->row.indicators[i] = SB_VALUE_PRESENT;
  // An unbound column is marked as set for this row only. after_write turns it back to unbound,
  // which makes the next execute take a new id; a bound column keeps its binding.
  if (s->bindings[i].state == kUnbound) s->bindings[i].state = kSetOnce;
  --s->ids_left;
  ++s->next_id;
  return 0;
}

// A blob value from a caller: -41 without data or with a negative length, -80 above the
// connection's largest blob; a length of 0 stands for NULL (1).
int check_blob(const GV_STREAM* s, const sb_blob* blob) {
  if (!blob || (!blob->data && blob->length != 0) || blob->length < 0) return GVS_INVALID_COLUMN_VALUE;
  if (blob->length > s->connection->max_blob_size) return GVS_BLOB_TOO_LARGE;
  return blob->length == 0 ? 1 : 0;
}

// Puts the bound variable of column i in the row for this execute.
int take_bound(GV_STREAM* s, int i) {
  const column_binding& b = s->bindings[i];
  // The indicator is read afresh at each execute, so the caller may switch a column between NULL
  // and a value from row to row without binding again.
  const int16_t indicator = *b.indicator;
  if (indicator != SB_VALUE_NULL && indicator != SB_VALUE_PRESENT) return GVS_INVALID_INDICATOR;
  s->row.indicators[i] = indicator;
  if (indicator == SB_VALUE_NULL) {
    // On an insert, NULL in the system row id column asks for a generated id. With a value present
    // the caller's own id goes into the row and the reserved block is not touched.
    const bool system_id = s->kind == kKindInsert && s->row.columns[i].rowid_type == kSystemRowId;
    return system_id ? take_row_id(s, i) : 0;
  }
  // A binding may carry a null variable, but only for as long as its indicator says NULL.
  if (!b.variable) return GVB_INVALID_POINTER;
  const column_def& def = s->row.columns[i];
  // Shapes and rasters return from the switch because their helpers fill the column's holder.
  // Falling through to the assignment after the switch would point the row at the caller's record
  // in place of that holder.
  switch (def.column_type) {
    case SB_COLUMN_SHAPE: return GVS_process_input_shape(s, i, static_cast<const GmShape*>(b.variable));
    case SB_COLUMN_RASTER: return raster_value_in(s, i, static_cast<const GV_RASTERATTR*>(b.variable));
    case SB_COLUMN_STRING:
      // The column size does not count the terminator: with a size of 10, a text of 10 characters
      // passes and one of 11 is refused.
      if (std::strlen(static_cast<const char*>(b.variable)) > static_cast<size_t>(def.size)) return GVS_INVALID_COLUMN_VALUE;
      break;
    case SB_COLUMN_BLOB: {
      const int rc = check_blob(s, static_cast<const sb_blob*>(b.variable));
      if (rc < 0) return rc;
      // An empty blob travels as NULL. The blob senders test the indicator first, so the value
      // pointer assigned below is not followed for it.
      if (rc == 1) s->row.indicators[i] = SB_VALUE_NULL;
      break;
    }
  }
  // Nothing is copied here: the row points at the caller's variable, which must stay valid until
  // the execute returns. after_write points the row back at its holder.
  s->row.values[i] = b.variable;
  return 0;
}

// The row's blobs with a value, each as a length and its pieces; 0, or the failure (one status
// word read to stay in step).
int send_direct_blobs(GV_STREAM* s, int from) {
  // The starting column lets put_buffered resume at the first blob that did not fit its buffer.
  // Starting at 0 there would send blobs that already went out inside the buffer a second time.
  chanlsys* ch = s->connection->channel;
  for (int i = from; i < s->row.column_count; ++i) {
    if (s->row.columns[i].column_type != SB_COLUMN_BLOB || s->row.indicators[i] != SB_VALUE_PRESENT) continue;
    const auto* blob = static_cast<const sb_blob*>(s->row.values[i]);
    if (CH_write_long(ch, blob->length) != 0 || GVS_write_direct_blob(ch, blob) != 0) {
      int32_t ignored = 0;
      CH_read_long(ch, &ignored);
      return GVB_NET_FAILURE;
    }
  }
  return 0;
}

// The request and the stream id, then the buffer (marked for an out-of-band row when asked).
int send_buffer(GV_STREAM* s, int32_t code, bool out_of_band) {
  chanlsys* ch = s->connection->channel;
  int rc = send_request(s->connection, code, [&] { return CH_write_long(ch, s->id) == 0; });
  // This status answers the request, and the buffer follows only if it is good. No status is read
  // after the buffer itself; flush_buffered_writes is where a second one is collected.
  if (rc == 0) rc = read_status(s->connection);
  if (rc != 0) {
    // The buffer ends up empty on every path. Rows of a refused request are dropped, so they
    // cannot go out again with later ones.
    SB_reset(s->buffer);
    return rc;
  }
  s->buffer->out_of_band = out_of_band ? 1 : 0;
  rc = SB_send_buffer(ch, s->buffer) == 0 ? 0 : GVB_NET_FAILURE;
  SB_reset(s->buffer);
  return rc;
}

// Writes the row straight to the channel, then its blobs if the writer reports some. It reads no
// final status: send_immediate does that itself, while put_buffered leaves the answer to a later
// flush.
int send_out_of_band(GV_STREAM* s) {
  const int rc = GVS_write_out_of_band_row(s->connection->channel, &s->row);
  if (rc == SB_ROW_HAS_BLOBS) return send_direct_blobs(s, 0);
  return rc == 0 ? 0 : GVB_NET_FAILURE;
}

int put_buffered(GV_STREAM* s, int32_t code) {
  strm_buf* b = s->buffer;
  int rc = SB_put_row(&s->row, 0, b);
  // A full buffer is sent and the row tried once more in the emptied one. If it still does not
  // fit, sending again could not help, so the call fails with -1 instead of looping.
  if (rc == SB_BUFFER_FULL) {
    if ((rc = send_buffer(s, code, false)) != 0) return rc;
    rc = SB_put_row(&s->row, 0, b);
    if (rc == SB_BUFFER_FULL) return -1;
  }
  // The rows already held must go first to keep their order. They travel in a buffer marked as
  // followed by a row outside it, and then the row itself is written to the channel.
  if (rc == SB_OUT_OF_BAND) {
    if ((rc = send_buffer(s, code, true)) != 0) return rc;
    return send_out_of_band(s);
  }
  if (rc != SB_ROW_HAS_BLOBS) return rc;
  // The row is in the buffer at this point and its blobs follow in column order, each put as one
  // last piece.
  for (int i = 0; i < s->row.column_count; ++i) {
    if (s->row.columns[i].column_type != SB_COLUMN_BLOB || s->row.indicators[i] != SB_VALUE_PRESENT) continue;
    const auto* blob = static_cast<const sb_blob*>(s->row.values[i]);
    rc = SB_put_blob(blob->length, blob->data, i, SB_BLOB_LAST_PIECE, b);
    if (rc == GVB_READ_NO_MEMORY) return GVB_CLIENT_NO_MEMORY;
    // The buffer now holds the row and the blobs before this one. With blobs in columns 1, 3 and 5
    // where column 3 does not fit, the buffer goes out with the first, and columns 3 and 5 then
    // follow directly from index 2.
    if (rc == SB_BUFFER_FULL) {
      if ((rc = send_buffer(s, code, false)) != 0) return rc;
      return send_direct_blobs(s, i);
    }
    if (rc != 0) return rc;
  }
  return 0;
}

int send_immediate(GV_STREAM* s, int32_t code) {
  chanlsys* ch = s->connection->channel;
  // Unlike send_buffer, no status is read between the request and the row; one status at the end
  // answers for both.
  int rc = send_request(s->connection, code, [&] { return CH_write_long(ch, s->id) == 0; });
  if (rc == 0) rc = send_out_of_band(s);
  if (rc == 0 && s->kind != kKindPlugIn && GVS_raster_present(&s->row)) {
    // The row's raster follows it; after a failure the write's status word is read past.
    rc = send_row_raster(s);
    int32_t ignored = 0;
    // After a network failure there is no word left to expect, so the read is made only for other
    // errors. The raster's own status is what the caller gets.
    if (rc != 0 && rc != GVB_NET_FAILURE) CH_read_long(ch, &ignored);
  }
  if (rc != 0) return rc;
  rc = read_status(s->connection);
  // A set row names exactly one row by its id, so an answer that no rows were updated means that
  // this row does not exist.
  return s->kind == kKindSetRow && rc == GVS_NO_ROWS_UPDATED ? GVS_NO_SUCH_ROW : rc;
}

// What one execute used goes: setter values (their blob copies) and the bound values' places.
void after_write(GV_STREAM* s) {
  // write_row calls this after a failure as well as a success. Bound columns stay bound, while a
  // column filled by a setter must be set again before the next execute or it fails with
  // GVS_COLUMN_NOT_SET.
  for (int i = 0; i < s->row.column_count; ++i) {
    column_binding& b = s->bindings[i];
    if (b.state == kSetOnce) {
      if (s->row.columns[i].column_type == SB_COLUMN_BLOB) {
        auto* blob = static_cast<sb_blob*>(s->row.slots[i]);
        // The blob holder owns the copy made by GV_stream_set_blob. Clearing the record along with
        // the free keeps the next setter from freeing the same memory again.
        std::free(blob->data);
        *blob = {};
      }
      b.state = kUnbound;
      s->row.indicators[i] = SB_VALUE_NULL;
    }
    // This drops pointers to the caller's variables, which may no longer exist by the time of the
    // next execute.
    s->row.values[i] = s->row.slots[i];
  }
}

// The checks and the holder of column i for a setter of the given type; the index or a status.
int setter_column(GV_STREAM* s, int16_t column, int32_t type) {
  if (s->state != kStateDefined && s->state != kStateExecuted) return GVS_INVALID_STREAM_STATE;
  if (!takes_values(s)) return GVS_WRONG_STREAM_KIND;
  // Callers count columns from 1 and the row arrays count from 0. The setters take a result below
  // 0 for a status and anything else for the index.
  const int i = column - 1;
  if (i < 0 || i >= s->row.column_count) return GVB_INVALID_PARAM_VALUE;
  if (s->row.columns[i].column_type != type) return GVS_WRONG_COLUMN_TYPE;
  // A column is either bound or set, not both; GV_stream_bind_input_column refuses the opposite
  // order, a column that already has a setter value.
  if (s->bindings[i].state == kBound) return GVS_VALUE_SET_AND_BOUND;
  // On an insert this column is filled from the reserved block. A caller with an id of its own has
  // to bind the column instead.
  if (s->row.columns[i].rowid_type == kSystemRowId && s->kind == kKindInsert) return GVS_ROWID_COLUMN_SET;
  return i;
}

// The setter's value lives in the holder, so the caller's variable is not needed afterwards.
// Setting a column again before the execute simply replaces the value.
void mark_set(GV_STREAM* s, int i, int16_t indicator) {
  s->row.indicators[i] = indicator;
  s->row.values[i] = s->row.slots[i];
  if (s->bindings[i].state == kUnbound) s->bindings[i].state = kSetOnce;
}

// Copies a fixed-size value (null: NULL) into column i's holder.
template <typename T>
int set_fixed(GV_STREAM* stream, int16_t column, const T* value, int32_t type) {
  return stream_call(stream, [&] {
    const int i = setter_column(stream, column, type);
    if (i < 0) return i;
    // The copy takes sizeof(T) bytes, so each caller must pass the type code that matches its T. A
    // null value leaves the holder's old bytes, and only the indicator marks the column as NULL.
    if (value) std::memcpy(stream->row.slots[i], value, sizeof(T));
    mark_set(stream, i, value ? SB_VALUE_PRESENT : SB_VALUE_NULL);
    return 0;
  });
}

}  // namespace

namespace gvb_client {

bool has_buffered_rows(const GV_STREAM* s) {
  return buffering_kind(s->kind) && s->write_mode == GV_WRITE_BUFFERED && s->state == kStateExecuted && s->buffer &&
         s->buffer->side == SB_WRITING && s->buffer->row_count > 0;
}

int flush_buffered_rows(GV_STREAM* s) {
  // This is the same execute request that put_buffered uses for the kind when the buffer fills, so
  // the rows held go out just as a full buffer would.
  const int32_t code = s->kind == kKindPlugIn      ? CH_CMD_SsaExecute
                       : s->kind == kKindUpdateRow ? CH_CMD_ExecuteUpdateRow
                                                   : CH_CMD_ExecuteInsertTable;
  return send_buffer(s, code, false);
}

int flush_buffered_writes(GV_STREAM* s) {
  if (!buffering_kind(s->kind) || s->write_mode != GV_WRITE_BUFFERED) return GVS_WRONG_STREAM_KIND;
  // Without an execute there can be no rows, so a flush at this point succeeds without a request.
  if (s->state == kStateDefined) return 0;
  if (s->state != kStateExecuted) return GVS_INVALID_STREAM_STATE;
  if (s->kind == kKindPlugIn) return flush_buffered_rows(s);  // a plug-in's rows end with SsaExecute
  chanlsys* ch = s->connection->channel;
  int rc = send_request(s->connection, CH_CMD_FlushBufferedWrites, [&] { return CH_write_long(ch, s->id) == 0; });
  if (rc != 0) return rc;
  rc = read_status(s->connection);
  if (rc == 0 && SB_send_buffer(ch, s->buffer) != 0) rc = GVB_NET_FAILURE;
  // The buffer is emptied whether the rows were sent or refused, so a failed flush is not repeated
  // with the same rows.
  SB_reset(s->buffer);
  if (rc == GVB_NET_FAILURE) return rc;
  // The exchange has two statuses, and the second is read even when the first was a refusal, to
  // keep the channel in step. Once it has arrived the rows count as answered; if both report
  // errors, the first is returned.
  const int second = read_status(s->connection);
  if (second != GVB_NET_FAILURE) s->rows_unanswered = false;
  return rc != 0 ? rc : second;
}

int end_stream_rows(GV_CONNECTION* c, int commit) {
  for (auto* s = static_cast<GV_STREAM*>(c->streams); s; s = s->next) {
    // A flush answered for every row before it, refused or not: a refusal already answered is no
    // part of the commit, which keeps what the unit holds.
    if (!buffers_for_transaction(s) || !s->rows_unanswered) continue;
    // A rollback only empties the local buffer and sends nothing for it.
    if (!commit) {
      SB_reset(s->buffer);
      continue;
    }
    // The first failing flush stops the walk, so rows of later streams stay in their buffers. The
    // error goes into that stream's record as well as back to the caller.
    if (const int rc = flush_buffered_writes(s); rc != 0) {
      set_call_error(c, &s->error, &s->error_from_server, rc);
      return rc;
    }
  }
  return 0;
}

void settle_streams(GV_CONNECTION* c) {
  for (auto* s = static_cast<GV_STREAM*>(c->streams); s; s = s->next) {
    // The flush's result is not used, so one refused stream does not keep the others from being
    // settled. It comes before the unused row ids are returned, while the stream's rows may still
    // be pending.
    if (buffers_for_transaction(s)) flush_buffered_writes(s);
    if (s->pool_state != kPooled) GVS_stream_return_row_ids(s);
  }
}

int write_row(GV_STREAM* s, int32_t code) {
  int rc = 0;
  // The loop stops at the first column that fails, before anything of the row is sent. Columns
  // filled by setters need no work here because their values are already in the holders.
  for (int i = 0; rc == 0 && i < s->row.column_count; ++i) {
    switch (s->bindings[i].state) {
      case kBound: rc = take_bound(s, i); break;
      case kUnbound:
        rc = s->kind == kKindInsert && s->row.columns[i].rowid_type == kSystemRowId ? take_row_id(s, i)
                                                                                       : GVS_COLUMN_NOT_SET;
        break;
      default: break;
    }
  }
  if (rc == 0 && s->kind == kKindUpdateRow) {
    // The row id is the last column, bound by bind_row_id to the caller's variable. A null value
    // pointer leaves the id at 0, so it is refused the same way as an id of 0 or below.
    const int last = s->row.column_count - 1;
    int32_t id = 0;
    if (last >= 0 && s->row.values[last]) std::memcpy(&id, s->row.values[last], sizeof id);
    if (id <= 0) rc = GVB_INVALID_PARAM_VALUE;
  }
  if (rc == 0 && bound_to_file(s)) {
    rc = GVS_stream_write_row_to_file(s);
  } else if (rc == 0) {
    const bool buffered = s->write_mode == GV_WRITE_BUFFERED && buffering_kind(s->kind);
    // The flag is raised before the row is put, so even a put that fails midway, perhaps after
    // sending some rows, makes the next commit ask for their status.
    if (buffered) s->rows_unanswered = true;
    rc = buffered ? put_buffered(s, code) : send_immediate(s, code);
  }
  after_write(s);
  return rc;
}

}  // namespace gvb_client

namespace {

// What the copy into a holder takes without refusing: a point count the arrays hold.
bool holds_its_points(const GmShape* s) {
  // No points is fine without an array. Otherwise the count must be positive, within GM_MAX_POINTS
  // and within the capacity, so reading numofpts entries stays inside what the shape declares.
  const int32_t n = s->numofpts;
  return n == 0 || (n > 0 && n <= GM_MAX_POINTS && s->pts && n <= s->capacity);
}

// The shape's record without its arrays, as the copy leaves it in the holder; the holder's
// arrays keep what they hold (the wire and files take the compressed bytes), an array the
// shape lacks is dropped.
void take_record(const GmShape* from, GmShape* to) {
  // The holder serves row after row, so an array that is freed must also be nulled; a stale
  // pointer would be freed again by a later shape.
  GmsShapeCopyHeader(from, to);
  if (!from->z && to->z) std::free(to->z), to->z = nullptr;
  if (!from->m && to->m) std::free(to->m), to->m = nullptr;
}

}  // namespace

extern "C" {

int GVS_allocate_for_compression(const GV_SHAPE* shape, int32_t flags, GV_SHAPE* target) {
  if (!shape || !target) return GVB_INVALID_POINTER;
  int32_t points = shape->numofpts;
  if ((flags & GVS_CF_ANNOTATION) && shape->anno) {
    // The target has to hold the annotation's two lines besides the shape. A shape of 1 point with
    // a leader of 4 and a placement of 2 needs room for 7, and a leader with z values asks for a z
    // array even if the shape itself is flat.
    for (const GmShape* part : {shape->anno->leader, shape->anno->placement}) {
      if (!part) continue;
      points += part->numofpts;
      if (part->z) flags |= GVS_CF_Z_VALUES;
      if (part->m) flags |= GVS_CF_MEASURES;
    }
  }
  const int rc = GVS_comp_feature_alloc(target, points, flags, 1);
  return rc == GVB_READ_NO_MEMORY ? GVB_CLIENT_NO_MEMORY : rc;
}

int GVS_process_input_shape(GV_STREAM* stream, int column, const GV_SHAPE* shape) {
  // The column is an index from 0 here. Both the setter and the bound path come through this
  // function, so a shape gets the same checks either way.
  if (!shape || GmsShapeIsActive(shape) != 1) return GVS_INACTIVE_SHAPE;
  // The coordinate reference must equal the column's own; nothing here converts coordinates.
  if (!shape->coordref || GmCoordRefIsEqual(shape->coordref, stream->coordrefs[column]) != 1)
    return GVS_COORDREF_MISMATCH;
  const int32_t flags = stream->shape_flags[column];
  if (stream->kind != kKindPlugIn)
    if (const int rc = GVS_verify_allowable_features(stream->connection, shape, flags); rc != 0) return rc;
  int32_t bits = 0;
  if (GmShapeIs3D(shape) == 1) bits |= GVS_CF_Z_VALUES;
  if (GmShapeIsMeasured(shape) == 1) bits |= GVS_CF_MEASURES;
  if (shape->anno) bits |= GVS_CF_ANNOTATION;
  if (shape->cad && shape->cad->length > 0) bits |= GVS_CF_CAD;
  auto* holder = static_cast<GmShape*>(stream->row.slots[column]);
  // Only parts that the shape has and the column's flags name are encoded. A shape with z values
  // and measures in a column flagged for z alone is encoded with z alone, provided the check above
  // accepted it.
  const int32_t encoded = bits & flags;
  // A shape of geometry alone is encoded straight from the caller's arrays; one with parts
  // to encode, or whose arrays the copy refuses (with its status), is copied first.
  const bool from_caller = !(encoded & (GVS_CF_ANNOTATION | GVS_CF_CAD)) && holds_its_points(shape);
  if (from_caller) {
    take_record(shape, holder);
  } else {
    // The holder needs arrays large enough for the shape and its annotation lines before the copy
    // can write into them.
    if (const int rc = GVS_allocate_for_compression(shape, flags, holder); rc != 0) return rc;
    if (const int rc = GmsShapeMemcpy(shape, holder); rc != 0) return GVS_map_shape_error_to_client(rc);
  }
  holder->fid = shape->fid;
  if (shape->anno && holder->anno) {
    if (GVS_anno_copy(shape->anno, holder->anno) != 0) return GVB_CLIENT_NO_MEMORY;
  } else if (holder->anno) {
    // The holder may still carry the text of an earlier row's annotation, which must not stay with
    // a shape that has none.
    holder->anno->text[0] = '\0';
  }
  if (holder->cad && shape->cad && shape->cad->length > 0) {
    // The new pointer is stored only after realloc succeeds. On failure the old block is still
    // valid and still owned by the holder.
    unsigned char* bytes = static_cast<unsigned char*>(std::realloc(holder->cad->data, shape->cad->length));
    if (!bytes) return GVB_CLIENT_NO_MEMORY;
    std::memcpy(bytes, shape->cad->data, static_cast<size_t>(shape->cad->length));
    holder->cad->data = bytes;
    holder->cad->size = holder->cad->length = shape->cad->length;
  }
  // Both calls leave the compressed form in the holder; they differ in whose coordinate arrays
  // they read. On the direct path the holder's arrays may still contain an earlier shape, so
  // encoding from them would send the wrong points.
  const int rc = from_caller ? GVS_feature_compress_geometry(shape, encoded, holder) : GVS_feature_compress(holder, encoded);
  if (rc != 0) return rc == GVB_READ_NO_MEMORY ? GVB_CLIENT_NO_MEMORY : rc;
  stream->row.values[column] = holder;
  return 0;
}

int GV_stream_insert_table(GV_STREAM* stream, const char* table, int16_t count, const char** columns) {
  return stream_call(stream, [&] {
    // The arguments are checked before start_write looks at the stream or sends anything, so a bad
    // name or count leaves the statement state unchanged. The other statement calls follow the
    // same order.
    if (const int rc = check_table(table, kTableLimit); rc != 0) return rc;
    if (count <= 0) return GVB_INVALID_PARAM_VALUE;
    if (const int rc = check_column_names(count, columns, 0); rc != 0) return rc;
    return start_write(stream, CH_CMD_InsertTable, kKindInsert, [&](chanlsys* ch) {
      return CH_write_dynamic_string(ch, table) == 0 && write_column_names(ch, count, columns);
    });
  });
}

int GV_stream_update_table(GV_STREAM* stream, const char* table, int16_t count, const char** columns,
                           const char* where_clause) {
  return stream_call(stream, [&] {
    if (const int rc = check_table(table, kTableLimit); rc != 0) return rc;
    if (count <= 0) return GVB_INVALID_PARAM_VALUE;
    if (const int rc = check_column_names(count, columns, 0); rc != 0) return rc;
    return start_write(stream, CH_CMD_UpdateTable, kKindUpdateTable, [&](chanlsys* ch) {
      return CH_write_dynamic_string(ch, table) == 0 && write_column_names(ch, count, columns) &&
             CH_write_dynamic_string(ch, where_clause ? where_clause : "") == 0;
    });
  });
}

int GV_stream_set_row(GV_STREAM* stream, const char* table, int32_t row_id, int16_t count, const char** columns) {
  return stream_call(stream, [&] {
    if (const int rc = check_table(table, kRowTableLimit); rc != 0) return rc;
    if (row_id <= 0 || count <= 0) return GVB_INVALID_PARAM_VALUE;
    if (const int rc = check_column_names(count, columns, kRowColumnLimit); rc != 0) return rc;
    // The row id goes with the definition and stays fixed for the statement. Update row instead
    // sends an id with every execute, as the last column of the row.
    return start_write(stream, CH_CMD_SetRow, kKindSetRow, [&](chanlsys* ch) {
      return CH_write_string(ch, table) == 0 && CH_write_long(ch, row_id) == 0 && write_column_names(ch, count, columns);
    });
  });
}

int GV_stream_update_row(GV_STREAM* stream, const char* table, int32_t* row_id, int16_t count, const char** columns) {
  return stream_call(stream, [&] {
    if (const int rc = check_table(table, kRowTableLimit); rc != 0) return rc;
    if (!row_id) return GVB_INVALID_POINTER;
    if (count <= 0) return GVB_INVALID_PARAM_VALUE;
    if (const int rc = check_column_names(count, columns, kRowColumnLimit); rc != 0) return rc;
    int rc = start_write(stream, CH_CMD_UpdateRow, kKindUpdateRow, [&](chanlsys* ch) {
      return CH_write_string(ch, table) == 0 && write_column_names(ch, count, columns);
    });
    // Only the pointer is kept. The caller changes the variable between executes to choose another
    // row, and it must stay valid for as long as the statement is executed.
    return rc == 0 ? bind_row_id(stream, row_id) : rc;
  });
}

int GV_stream_update_ordered(GV_STREAM* stream, const char* table, int32_t* row_id, const int32_t* ids,
                             int32_t id_count, int16_t count, const char** columns) {
  return stream_call(stream, [&] {
    if (const int rc = check_table(table, kRowTableLimit); rc != 0) return rc;
    if (!row_id) return GVB_INVALID_POINTER;
    if (const int rc = check_ids(ids, id_count, false); rc != 0) return rc;
    if (count <= 0) return GVB_INVALID_PARAM_VALUE;
    if (const int rc = check_column_names(count, columns, kRowColumnLimit); rc != 0) return rc;
    // The id list is sent once, with the definition. After that the stream is an ordinary
    // update-row stream: each execute still reads its row id from the caller's variable, and its
    // rows can be buffered.
    const int rc = start_write(stream, CH_CMD_UpdateOrdered, kKindUpdateRow, [&](chanlsys* ch) {
      return CH_write_string(ch, table) == 0 && CH_write_long(ch, id_count) == 0 &&
             CH_write_fid_array(ch, ids, id_count) == 0 && write_column_names(ch, count, columns);
    });
    return rc == 0 ? bind_row_id(stream, row_id) : rc;
  });
}

int GV_stream_delete_row(GV_STREAM* stream, const char* table, int32_t row_id) {
  return stream_call(stream, [&] {
    if (row_id <= 0) return GVB_INVALID_PARAM_VALUE;
    // The delete is complete when this returns; there is no column answer to read and no execute
    // to follow.
    return table_request(stream, CH_CMD_DeleteRow, table, [&](chanlsys* ch) { return CH_write_long(ch, row_id) == 0; });
  });
}

int GV_stream_delete_from_table(GV_STREAM* stream, const char* table, const char* where_clause) {
  return stream_call(stream, [&] {
    return table_request(stream, CH_CMD_StreamDeleteWhere, table, [&](chanlsys* ch) {
      return CH_write_dynamic_string(ch, where_clause ? where_clause : "") == 0;
    });
  });
}

int GV_stream_delete_by_id_list(GV_STREAM* stream, const char* table, const int32_t* ids, int32_t count) {
  return stream_call(stream, [&] {
    if (const int rc = check_ids(ids, count, false); rc != 0) return rc;
    return table_request(stream, CH_CMD_StreamDeleteByIds, table, [&](chanlsys* ch) {
      return CH_write_long(ch, count) == 0 && CH_write_fid_array(ch, ids, count) == 0;
    });
  });
}

int GV_stream_restore_rows(GV_STREAM* stream, const char* table, const int32_t* ids, int32_t count) {
  return versioned_rows_request(stream, CH_CMD_StreamRestoreRows, table, ids, count, nullptr);
}

int GV_stream_copy_state_rows(GV_STREAM* stream, const char* table, const int32_t* ids, int32_t count) {
  return versioned_rows_request(stream, CH_CMD_StreamCopyStateRows, table, ids, count, nullptr);
}

int GV_stream_equivalence_rows(GV_STREAM* stream, const char* table, const int32_t* ids, int32_t count, int16_t flag) {
  return versioned_rows_request(stream, CH_CMD_StreamEquivalenceRows, table, ids, count, &flag);
}

int GV_stream_unequivalence_rows(GV_STREAM* stream, const char* table, const int32_t* ids, int32_t count,
                                 int16_t flag) {
  return versioned_rows_request(stream, CH_CMD_StreamUnequivalenceRows, table, ids, count, &flag);
}

// The text's checks come before the stream's state; the call clears the connection's error record.
int GV_stream_update_sdodim_table(GV_STREAM* stream, const char* text) {
  if (const int rc = GVS_stream_ok(stream); rc != 0) return rc;
  GV_CONNECTION* c = stream->connection;
  GVS_clear_connection_error(c);
  // A missing text and an empty one get different statuses, and both are reported through
  // GVS_stream_return without a request being sent.
  int rc = !text ? GVB_INVALID_POINTER : text[0] == '\0' ? GVS_LAYER_NOT_FOUND : 0;
  if (rc == 0) {
    chanlsys* ch = c->channel;
    rc = send_request(c, CH_CMD_UpdateSdoDimTable,
                      [&] { return CH_write_long(ch, stream->id) == 0 && CH_write_dynamic_string(ch, text) == 0; });
    if (rc == 0) rc = read_status(c);
  }
  return GVS_stream_return(stream, rc);
}

int GV_stream_set_write_mode(GV_STREAM* stream, int32_t mode) {
  return stream_call(stream, [&] {
    // The mode can change only between the definition and the first execute, because later there
    // may already be rows in the buffer.
    if (stream->state != kStateDefined) return GVS_INVALID_STREAM_STATE;
    if (!buffering_kind(stream->kind)) return GVS_WRONG_STREAM_KIND;
    if (mode != GV_WRITE_IMMEDIATE && mode != GV_WRITE_BUFFERED) return GVB_INVALID_PARAM_VALUE;
    if (mode == stream->write_mode) return 0;
    chanlsys* ch = stream->connection->channel;
    int rc = send_request(stream->connection, CH_CMD_SetWriteMode,
                          [&] { return CH_write_long(ch, stream->id) == 0 && CH_write_long(ch, mode) == 0; });
    if (rc == 0) rc = read_status(stream->connection);
    // The local mode follows only after the server has accepted it, since write_row chooses the
    // form in which rows are sent by this field.
    if (rc == 0) stream->write_mode = mode;
    return rc;
  });
}

int GV_stream_flush_buffered_writes(GV_STREAM* stream) {
  return stream_call(stream, [&] { return flush_buffered_writes(stream); });
}

int GV_stream_set_smallint(GV_STREAM* stream, int16_t column, const int16_t* value) {
  // The column type must match exactly and no widening takes place: a 16-bit value for an integer
  // column is refused with GVS_WRONG_COLUMN_TYPE.
  return set_fixed(stream, column, value, SB_COLUMN_SMALLINT);
}
int GV_stream_set_integer(GV_STREAM* stream, int16_t column, const int32_t* value) {
  return set_fixed(stream, column, value, SB_COLUMN_INTEGER);
}
int GV_stream_set_float(GV_STREAM* stream, int16_t column, const float* value) {
  return set_fixed(stream, column, value, SB_COLUMN_FLOAT);
}
int GV_stream_set_double(GV_STREAM* stream, int16_t column, const double* value) {
  return set_fixed(stream, column, value, SB_COLUMN_DOUBLE);
}
int GV_stream_set_date(GV_STREAM* stream, int16_t column, const GV_DATE* value) {
  return set_fixed(stream, column, value, SB_COLUMN_DATE);
}

int GV_stream_set_string(GV_STREAM* stream, int16_t column, const char* value) {
  return stream_call(stream, [&] {
    const int i = setter_column(stream, column, SB_COLUMN_STRING);
    if (i < 0) return i;
    if (value) {
      const size_t length = std::strlen(value);
      if (length > static_cast<size_t>(stream->row.columns[i].size)) return GVS_INVALID_COLUMN_VALUE;
      // The terminator is copied too, so a text that fills a column of size 10 writes 11 bytes
      // into the holder.
      std::memcpy(stream->row.slots[i], value, length + 1);
    }
    mark_set(stream, i, value ? SB_VALUE_PRESENT : SB_VALUE_NULL);
    return 0;
  });
}

int GV_stream_set_blob(GV_STREAM* stream, int16_t column, const GV_BLOB* value) {
  return stream_call(stream, [&] {
    const int i = setter_column(stream, column, SB_COLUMN_BLOB);
    if (i < 0) return i;
    // The value is checked before the old copy is freed, so a refused blob leaves the one set
    // earlier in place. A null value is handled like an empty one and gives NULL.
    const int checked = value ? check_blob(stream, value) : 1;
    if (checked < 0) return checked;
    auto* holder = static_cast<sb_blob*>(stream->row.slots[i]);
    std::free(holder->data);
    *holder = {};
    if (checked == 0) {
      holder->data = static_cast<unsigned char*>(std::malloc(static_cast<size_t>(value->length)));
      if (!holder->data) return GVB_CLIENT_NO_MEMORY;
      // The holder gets its own copy, so the caller may release the blob once the setter returns;
      // after_write frees the copy.
      std::memcpy(holder->data, value->data, static_cast<size_t>(value->length));
      holder->length = holder->capacity = value->length;
    }
    mark_set(stream, i, checked == 0 ? SB_VALUE_PRESENT : SB_VALUE_NULL);
    return 0;
  });
}

int GV_stream_set_shape(GV_STREAM* stream, int16_t column, const GV_SHAPE* value) {
  return stream_call(stream, [&] {
    const int i = setter_column(stream, column, SB_COLUMN_SHAPE);
    if (i < 0) return i;
    if (value)
      if (const int rc = GVS_process_input_shape(stream, i, value); rc != 0) return rc;
    mark_set(stream, i, value ? SB_VALUE_PRESENT : SB_VALUE_NULL);
    return 0;
  });
}

int GV_stream_bind_input_column(GV_STREAM* stream, int16_t column, void* variable, int16_t* indicator) {
  return stream_call(stream, [&] {
    GV_STREAM* s = stream;
    if (s->state != kStateDefined && s->state != kStateExecuted) return GVS_INVALID_STREAM_STATE;
    if (!takes_values(s)) return GVS_WRONG_STREAM_KIND;
    // In an update-row stream the last column is the row id, already bound to the variable given
    // when the statement was defined.
    const int last = s->kind == kKindUpdateRow ? s->row.column_count - 1 : s->row.column_count;
    if (column < 1 || column > last) return GVB_INVALID_PARAM_VALUE;
    if (!indicator) return GVB_INVALID_POINTER;
    const int i = column - 1;
    // A shape variable must already be active when it is bound. Its contents are checked again at
    // each execute, since they may change in between.
    if (s->row.columns[i].column_type == SB_COLUMN_SHAPE && variable &&
        GmsShapeIsActive(static_cast<const GmShape*>(variable)) != 1)
      return GVS_INACTIVE_SHAPE;
    if (s->bindings[i].state == kSetOnce) return GVS_VALUE_SET_AND_BOUND;
    // Only the two pointers are stored; both are read at execute time and must remain valid until
    // then. Binding a bound column again replaces the earlier pair.
    s->bindings[i] = {kBound, variable, indicator};
    return 0;
  });
}

int GV_stream_last_inserted_row_id(GV_STREAM* stream, int32_t* row_id) {
  return stream_call(stream, [&] {
    GV_STREAM* s = stream;
    if (!row_id) return GVB_INVALID_POINTER;
    if (s->state != kStateDefined && s->state != kStateExecuted) return GVS_INVALID_STREAM_STATE;
    if (s->kind != kKindInsert) return GVS_WRONG_STREAM_KIND;
    if (s->registration_id == 0) return GVS_NO_REGISTRATION;
    bool system_rowid = false;
    for (int i = 0; i < s->row.column_count; ++i) system_rowid |= s->row.columns[i].rowid_type == kSystemRowId;
    if (!system_rowid) return GVS_NO_ROWID_COLUMN;
    // A next_id of 0 means that no block has been reserved yet. Otherwise the last id handed out
    // is one below it: after 500 was used, next_id is 501 and the answer is 500. Ids supplied
    // through a binding do not move it.
    if (s->next_id == 0) return GVS_INVALID_STREAM_STATE;
    *row_id = static_cast<int32_t>(s->next_id - 1);
    return 0;
  });
}

}  // extern "C"
