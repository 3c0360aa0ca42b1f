// Running a statement and reading its rows: execute by stream kind, the next row from the
// client's copy of the row buffer (the next buffer asked for only when it runs dry), rows out of
// band, bound output columns, typed getters, shapes decoded (and projected to the output
// coordinate reference), blobs from the buffer or in pieces, the spatial masks of a row.
#include <cstdlib>
#include <cstring>

#include "core/clnt_file_hooks.h"
#include "core/clnt_stream.h"
#include "core/clnt_stream_raster.h"

namespace {

using namespace gvb_client;

// Only GV_stream_get_blob stores this mark in row.indicators. A second get of the same column then
// finds it there and is refused with GVS_INVALID_STREAM_STATE.
constexpr int16_t kBlobRead = 4;  // indicator: the row's blob has been read

// The channel and shape readers report a failed allocation with their own code. Callers of the
// library get the client's status instead, and every other code passes through unchanged.
int map_memory(int rc) { return rc == GVB_READ_NO_MEMORY ? GVB_CLIENT_NO_MEMORY : rc; }

// Only a plug-in stream may execute again from kStateExecuted. The other query kinds must be back
// in kStateDefined first.
int execute_query(GV_STREAM* s, int32_t code) {
  const bool again = s->kind == kKindPlugIn && s->state == kStateExecuted;
  if (s->state != kStateDefined && !again) return GVS_INVALID_STREAM_STATE;
  chanlsys* ch = s->connection->channel;
  int rc = send_request(s->connection, code, [&] { return CH_write_long(ch, s->id) == 0; });
  // Storage is allocated between the request and its answer. A failure here does not return at
  // once, because the server's status is still on its way and has to be read.
  if (rc == 0 && s->row.column_count > 0) rc = allocate_row_storage(s);
  if (rc != GVB_NET_FAILURE) {
    // The status is read even after a failed allocation, so it cannot be taken for the answer to a
    // later request. A non-zero server status replaces the allocation error, while status 0 leaves
    // that error standing.
    const int status = read_status(s->connection);
    if (status != 0) rc = status;
  }
  if (rc != 0) {
    GVS_free_row_pointers(&s->row);
    return rc;
  }
  // Buffer contents and out-of-band mark belong to the previous execute. Both are cleared here so
  // that the first fetch does not start from old rows.
  SB_reset(s->buffer);
  SB_set_type(s->buffer, SB_READING);
  s->oob_taken = 0;
  // A log-only spatial query has no rows for the client, so it goes straight to kStateDone, and a
  // fetch is then refused with GVS_INVALID_STREAM_STATE.
  s->state = code == CH_CMD_ExecuteSpatialQuery && s->log_only ? kStateDone : kStateExecuted;
  return 0;
}

// The write kinds run in state 2, and those that take one row per execute also in state 3.
int execute_write(GV_STREAM* s, int32_t code, bool again) {
  if (s->state != kStateDefined && !(again && s->state == kStateExecuted)) return GVS_INVALID_STREAM_STATE;
  const int rc = write_row(s, code);
  // The state moves only after a successful write. A failed one leaves the stream as it was, so
  // the same execute may be tried again.
  if (rc == 0) s->state = kStateExecuted;
  return rc;
}

// A stream bound to an export file inserts into it or reads from it; nothing goes to the server.
int execute_bound_to_file(GV_STREAM* s) {
  // Inserts share the write path of unbound streams and may repeat, one row per execute.
  if (s->kind == kKindInsert) return execute_write(s, CH_CMD_ExecuteInsertTable, true);
  if (s->kind != kKindFileQuery) return GVS_WRONG_STREAM_KIND;
  if (s->state != kStateDefined) return GVS_INVALID_STREAM_STATE;
  // Row storage must exist before the file query is set up, and a failure of either step releases
  // the row pointers again.
  int rc = allocate_row_storage(s);
  if (rc == 0) rc = GVS_stream_execute_init_file_query(s);
  if (rc != 0) {
    GVS_free_row_pointers(&s->row);
    return rc;
  }
  s->state = kStateExecuted;
  return 0;
}

// A row's blob as an export file gave it, copied.
int file_blob(const GV_STREAM* s, int i, sb_blob* got) {
  const auto* value = static_cast<const sb_blob*>(s->row.values[i]);
  // An empty value leaves the zeroed record alone and still succeeds. blob_out later turns the
  // zero length into a NULL indicator.
  if (value->length <= 0) return 0;
  got->data = static_cast<unsigned char*>(std::malloc(static_cast<size_t>(value->length)));
  if (!got->data) return GVB_CLIENT_NO_MEMORY;
  std::memcpy(got->data, value->data, static_cast<size_t>(value->length));
  got->length = got->capacity = value->length;
  return 0;
}

// An out-of-band buffer announces a single row that row_count does not cover, so oob_taken alone
// tells whether it has been used.
bool rows_left(const strm_buf* b, const GV_STREAM* s) {
  return b->out_of_band ? !s->oob_taken : b->row_count > 0;
}

// Decodes a row's shape into the target: geometry, annotation, CAD data, the column's reference.
int decode_shape(GV_STREAM* s, int i, GmShape* target) {
  // The slot holds the row's shape still compressed. The steps below copy its bytes and header
  // fields into the target, expand them there, and then add what the compressed form leaves out.
  const auto* holder = static_cast<const GmShape*>(s->row.slots[i]);
  const int32_t flags = s->shape_flags[i];
  const int32_t n = GVS_get_compressed_buffer_size(holder);
  if (n < 0) return GVB_INVALID_SHAPE;
  // The target needs room for n bytes before the copy below. It may be a shape the caller reuses
  // from row to row, sized for a smaller feature.
  if (const int rc = GVS_comp_feature_alloc_by_size(target, flags, n); rc != 0) return map_memory(rc);
  std::memcpy(target->comp_buffer, holder->comp_buffer, static_cast<size_t>(n));
  target->fid = holder->fid;
  target->numofpts = holder->numofpts;
  target->entity = holder->entity;
  if (GVS_comp_feature_has_anno(holder) == 1) {
    if (!target->anno && GVS_anno_create(&target->anno) != 0) return GVB_CLIENT_NO_MEMORY;
  } else if (target->anno) {
    // An annotation left from an earlier row would otherwise appear to belong to this one.
    GVS_anno_free(target->anno);
    target->anno = nullptr;
  }
  // The feature's own header says whether CAD data follows; the holder's CAD record is not filled.
  if (holder->comp_buffer[5] & GVS_CONTENT_CAD) {
    if (!target->cad) {
      target->cad = static_cast<cad*>(std::calloc(1, sizeof(cad)));
      if (!target->cad) return GVB_CLIENT_NO_MEMORY;
      std::memcpy(target->cad->tag, GVS_CAD_TAG, sizeof target->cad->tag);
    }
  } else if (target->cad) {
    // The record stays allocated for later rows, and a length of 0 says this row has no CAD data.
    target->cad->length = 0;
  }
  // Expansion reads target->comp_buffer, so the copy, the point count and the annotation and CAD
  // records must all be in place by now.
  if (const int rc = GVS_feature_uncompress(0, target); rc != 0) return map_memory(rc);
  if (target->anno && holder->anno) std::strcpy(target->anno->text, holder->anno->text);
  // The column promises Z values but this feature came without them. The shape is allocated again
  // with a Z array, and with measures only if it already had them.
  if ((flags & GVS_CF_Z_VALUES) && GmShapeIs3D(target) != 1)
    if (const int rc = GmsShapeAllocate(target, target->numofpts, 1, target->m != nullptr); rc != 0)
      return GVS_map_shape_error_to_client(rc);
  if (const int rc = GVS_calc_notransmit_fields(target); rc != 0) return rc;
  // The shape, its leader and its placement each carry a coordinate reference. All that exist get
  // the column's, and the first failure stops the chain.
  int rc = GmShapeSetCoordRef(target, s->coordrefs[i]);
  if (rc == 0 && target->anno && target->anno->leader) rc = GmShapeSetCoordRef(target->anno->leader, s->coordrefs[i]);
  if (rc == 0 && target->anno && target->anno->placement)
    rc = GmShapeSetCoordRef(target->anno->placement, s->coordrefs[i]);
  return GVS_map_shape_error_to_client(rc);
}

// The row's shape into the caller's, through a temporary shape when an output reference is set.
int shape_out(GV_STREAM* s, int i, GmShape* caller) {
  // Without an output reference no projection is needed, so the row is decoded straight into the
  // caller's shape.
  if (!s->output_coordref) return decode_shape(s, i, caller);
  GmShape* temporary = nullptr;
  if (const int rc = GmShapeCreate(s->coordrefs[i], &temporary); rc != 0) return GVS_map_shape_error_to_client(rc);
  // The caller's shape is touched only by the projection. If decoding fails, it still holds what
  // it held before.
  int rc = decode_shape(s, i, temporary);
  if (rc == 0) rc = GV_shape_change_coordref(temporary, s->output_coordref, s->geogtran, caller);
  // Both releases run whether or not decoding and projection succeeded. The compressed-feature
  // parts go first, while the shape that holds them still exists.
  GVS_comp_feature_free(temporary);
  GmShapeFree(temporary);
  return rc;
}

// The row's blob into the caller's record: from the buffer, the rest (or all of it) in pieces.
// It arrives in a block of ours first, so a caller's block too small for it is refused (-41)
// with the channel in step.
int blob_out(GV_STREAM* s, int i, sb_blob* caller) {
  sb_blob got{};
  // The source depends on the kind: a file query copies from its row, a fetched row always asks
  // the server, and other streams try the buffer first.
  int rc = s->kind == kKindFileQuery  ? file_blob(s, i, &got)
           : s->kind == kKindFetchRow ? SB_BLOB_NOT_IN_BUFFER
                                      : SB_get_blob(s->buffer, &s->row, i, &got);
  if (rc == SB_BLOB_NOT_IN_BUFFER) {
    if (s->kind == kKindFetchRow) got.length = 0;
    chanlsys* ch = s->connection->channel;
    // The server is told the stream and the zero-based column, so the caller's column 3 travels as
    // 2.
    rc = send_request(s->connection, CH_CMD_SendBlob,
                      [&] { return CH_write_long(ch, s->id) == 0 && CH_write_short(ch, static_cast<int16_t>(i)) == 0; });
    if (rc == 0) rc = GVS_read_direct_blob(ch, 0, 0, -1, &got);
  }
  // A NULL blob is a success of length 0 here. The indicator set near the end tells the caller
  // about it.
  if (rc == SB_NULL_BLOB) got.length = 0, rc = 0;
  // The size is compared only after the whole blob has arrived. With a capacity of 100 and a blob
  // of 250 bytes, the caller's block stays untouched and GVS_INVALID_COLUMN_VALUE comes back.
  if (rc == 0 && caller->data && caller->capacity < got.length) rc = GVS_INVALID_COLUMN_VALUE;
  // There are two ownership cases. A caller with a block gets a copy in it, and a caller without
  // one receives our block and becomes its owner.
  if (rc == 0 && caller->data) {
    if (got.length > 0) std::memcpy(caller->data, got.data, static_cast<size_t>(got.length));
    caller->length = got.length;
  } else if (rc == 0) {
    caller->data = got.data;
    caller->capacity = got.capacity;
    caller->length = got.length;
    // Ownership has passed to the caller, so the free below must find nothing.
    got.data = nullptr;
  }
  std::free(got.data);
  rc = map_memory(rc);
  // An empty blob counts as NULL. Changing the indicator lets copy_bound_columns and
  // GV_stream_get_blob see this after the read.
  if (rc == 0 && caller->length == 0) s->row.indicators[i] = SB_VALUE_NULL;
  return rc;
}

// The row's value of column i into a caller's variable of the column's type.
int value_out(GV_STREAM* s, int i, void* out) {
  // The variable must match the column's type, because only the column type picks the width
  // copied. A string is copied up to its terminator with no limit, so the caller's text must have
  // room for the longest value.
  const void* value = s->row.values[i];
  switch (s->row.columns[i].column_type) {
    case SB_COLUMN_SMALLINT: std::memcpy(out, value, 2); return 0;
    case SB_COLUMN_INTEGER: case SB_COLUMN_FLOAT: std::memcpy(out, value, 4); return 0;
    case SB_COLUMN_RASTER: return raster_value_out(s, i, static_cast<GV_RASTERATTR*>(out));
    case SB_COLUMN_DOUBLE: std::memcpy(out, value, 8); return 0;
    case SB_COLUMN_STRING: std::strcpy(static_cast<char*>(out), static_cast<const char*>(value)); return 0;
    case SB_COLUMN_DATE: std::memcpy(out, value, SB_DATE_SIZE); return 0;
    case SB_COLUMN_SHAPE: return shape_out(s, i, static_cast<GmShape*>(out));
    case SB_COLUMN_BLOB: return blob_out(s, i, static_cast<sb_blob*>(out));
  }
  return GVS_WRONG_COLUMN_TYPE;
}

// Runs after each new row and fills the variables given to GV_stream_bind_output_column. For a
// NULL value only the indicator is written, and the variable keeps its former contents.
int copy_bound_columns(GV_STREAM* s) {
  for (int i = 0; i < s->row.column_count; ++i) {
    const column_binding& b = s->bindings[i];
    if (b.state != kBound) continue;
    if (s->row.indicators[i] == SB_VALUE_NULL) {
      *b.indicator = SB_VALUE_NULL;
      continue;
    }
    *b.indicator = SB_VALUE_PRESENT;
    // The first failure ends the copy. Bound columns before this one already hold the new row, and
    // those after it still hold the old one.
    if (const int rc = value_out(s, i, b.variable); rc != 0) return rc;
    // Whether a blob is empty is known only once it has been read, so the indicator set to present
    // above is corrected here.
    if (s->row.columns[i].column_type == SB_COLUMN_BLOB && s->row.indicators[i] == SB_VALUE_NULL)
      *b.indicator = SB_VALUE_NULL;
  }
  return 0;
}

// Serves a row from the buffer while it has any, and otherwise asks for the next buffer first.
// GVS_STREAM_FINISHED comes back when the last buffer is used up or a new one arrives empty.
int next_row(GV_STREAM* s) {
  strm_buf* b = s->buffer;
  chanlsys* ch = s->connection->channel;
  if (!rows_left(b, s)) {
    // The server marked this buffer as the last, so the end is known without another request.
    if (b->last) return GVS_STREAM_FINISHED;
    int rc = send_request(s->connection, CH_CMD_NextBuffer, [&] { return CH_write_long(ch, s->id) == 0; });
    if (rc == 0) rc = SB_receive_buffer(ch, b);
    if (rc != 0) return map_memory(rc);
    // The mark described the previous buffer. If it stayed set, an out-of-band row in the new one
    // would be skipped.
    s->oob_taken = 0;
    if (b->row_count == 0 && !b->out_of_band) return GVS_STREAM_FINISHED;
  }
  // Plug-in rows have their references read before SB_get_row takes the row itself.
  int rc = plugin_rows(s) ? read_row_references(s) : 0;
  if (rc == 0) rc = SB_get_row(b, &s->row);
  if (rc == SB_OUT_OF_BAND) {
    // The mark is set before the read, so rows_left does not offer this row again even when
    // reading it from the channel fails.
    s->oob_taken = 1;
    rc = GVS_read_out_of_band_row(ch, &s->row, 1) == 0 ? 0 : GVB_NET_FAILURE;
  }
  if (rc != 0) return map_memory(rc);
  // The raster query of the former row ends before the bound columns are filled, because a bound
  // raster column starts from the new row.
  end_raster_query(s);
  return copy_bound_columns(s);
}

// The file counterpart of next_row: the row comes from the export file, and the raster and
// bound-column steps that follow are the same.
int next_file_row(GV_STREAM* s) {
  if (!bound_to_file(s)) return GVS_WRONG_STREAM_KIND;
  const int rc = GVS_stream_read_row_from_file(s);
  if (rc != 0) return rc;
  end_raster_query(s);
  return copy_bound_columns(s);
}

}  // namespace

// Shared checks of the typed getters. The result is either the zero-based index or a negative
// status, so callers test for a value below 0: column 3 gives 2, while column 0 gives
// GVB_INVALID_PARAM_VALUE.
int gvb_client::getter_column(GV_STREAM* s, int16_t column, const void* out, int32_t type) {
  if (!out) return GVB_INVALID_POINTER;
  if (s->state != kStateRow) return GVS_INVALID_STREAM_STATE;
  const int i = column - 1;
  if (i < 0 || i >= s->row.column_count) return GVB_INVALID_PARAM_VALUE;
  if (s->row.columns[i].column_type != type) return GVS_WRONG_COLUMN_TYPE;
  // A bound column is delivered by the fetch itself, so a getter may not read it too.
  if (s->bindings[i].state == kBound) return GVS_VALUE_SET_AND_BOUND;
  // The first getter call on an unbound column records that it is read this way.
  if (s->bindings[i].state == kUnbound) s->bindings[i].state = kSetOnce;
  return i;
}

namespace {

// The out pointer's type and the column type passed beside it must agree, since value_out copies
// by column type alone. A NULL value returns GVS_VALUE_IS_NULL and leaves the output untouched.
template <typename T>
int get_value(GV_STREAM* stream, int16_t column, T* out, int32_t type) {
  return stream_call(stream, [&] {
    const int i = getter_column(stream, column, out, type);
    if (i < 0) return i;
    if (stream->row.indicators[i] == SB_VALUE_NULL) return GVS_VALUE_IS_NULL;
    return value_out(stream, i, out);
  });
}

// A stream has columns to describe once it has a kind and its row has at least one column. SQL
// that returns no rows fails the second test.
bool described(const GV_STREAM* s) { return s->kind != kKindIdle && s->row.column_count > 0; }

}  // namespace

extern "C" {

// The file binding is tested before the kind, since a bound stream must not send a request. After
// that the kind picks the command and whether a repeat without a new definition is allowed.
int GV_stream_execute(GV_STREAM* stream) {
  return stream_call(stream, [&] {
    if (bound_to_file(stream)) return execute_bound_to_file(stream);
    switch (stream->kind) {
      case kKindInsert: return execute_write(stream, CH_CMD_ExecuteInsertTable, true);
      case kKindLayerQuery: case kKindLogQuery: return execute_query(stream, CH_CMD_ExecuteSpatialQuery);
      case kKindSql: return execute_query(stream, CH_CMD_ExecuteSql);
      // These two pass false, so a second execute needs the stream back in kStateDefined.
      case kKindSetRow: case kKindUpdateTable: return execute_write(stream, CH_CMD_ExecuteUpdateTable, false);
      case kKindUpdateRow: return execute_write(stream, CH_CMD_ExecuteUpdateRow, true);
      // A plug-in stream either reads or writes, and plugin_reads chooses the path for the same
      // command.
      case kKindPlugIn:
        return stream->plugin_reads ? execute_query(stream, CH_CMD_SsaExecute)
                                    : execute_write(stream, CH_CMD_SsaExecute, true);
      case kKindDeleted: case kKindFetchRow: return GVS_INVALID_STREAM;
      default: return GVS_INVALID_STREAM_STATE;
    }
  });
}

// Each successful call makes one row current for the getters. The returns inside the switch leave
// the state alone, while a result from reading a row always changes it.
int GV_stream_fetch(GV_STREAM* stream) {
  return stream_call(stream, [&] {
    GV_STREAM* s = stream;
    if (s->state != kStateExecuted && s->state != kStateRow) return GVS_INVALID_STREAM_STATE;
    int rc = 0;
    switch (s->kind) {
      case kKindInsert: case kKindUpdateRow: case kKindUpdateTable: return GVS_WRONG_STREAM_KIND;
      case kKindFileQuery: rc = next_file_row(s); break;
      case kKindSql:
        if (s->row.column_count == 0) return GVS_NOT_A_SELECT;
        rc = next_row(s);
        break;
      case kKindLayerQuery: case kKindLogQuery: rc = next_row(s); break;
      case kKindPlugIn:
        if (!s->plugin_reads) return GVS_WRONG_STREAM_KIND;
        rc = next_row(s);
        break;
      default: return GVS_INVALID_STREAM;
    }
    // Any failure ends the reading, the normal GVS_STREAM_FINISHED included. Another fetch without
    // a new execute then gets GVS_INVALID_STREAM_STATE.
    s->state = rc == 0 ? kStateRow : kStateDone;
    return rc;
  });
}

// The count is set to 0 before the state is tested, so it is defined on later failures too.
int GV_stream_num_result_columns(GV_STREAM* stream, int16_t* count) {
  return stream_call(stream, [&] {
    if (!count) return GVB_INVALID_POINTER;
    *count = 0;
    if (stream->state == kStateIdle || stream->state == kStateReady) return GVS_INVALID_STREAM_STATE;
    if (!described(stream)) return GVS_NOT_A_SELECT;
    *count = stream->row.column_count;
    return 0;
  });
}

// Columns are numbered from 1, so with 4 columns the valid numbers are 1 to 4 and the definition
// is read from index 0 to 3.
int GV_stream_describe_column(GV_STREAM* stream, int16_t column, GV_COLUMN_DEF* definition) {
  return stream_call(stream, [&] {
    if (!definition) return GVB_INVALID_POINTER;
    if (stream->state == kStateIdle || stream->state == kStateReady) return GVS_INVALID_STREAM_STATE;
    if (!described(stream)) return GVS_NOT_A_SELECT;
    if (column < 1 || column > stream->row.column_count) return GVB_INVALID_PARAM_VALUE;
    *definition = stream->row.columns[column - 1];
    return 0;
  });
}

// Binding is possible between definition and the first fetch. The two pointers are kept and
// written through at each fetch, so they must stay valid for as long as rows are read.
int GV_stream_bind_output_column(GV_STREAM* stream, int16_t column, void* variable, int16_t* indicator) {
  return stream_call(stream, [&] {
    GV_STREAM* s = stream;
    if (!variable || !indicator) return GVB_INVALID_POINTER;
    if (s->state != kStateDefined && s->state != kStateExecuted) return GVS_INVALID_STREAM_STATE;
    if (s->kind != kKindFileQuery && s->kind != kKindLayerQuery && s->kind != kKindLogQuery && s->kind != kKindSql &&
        s->kind != kKindPlugIn)
      return GVS_WRONG_STREAM_KIND;
    if (column < 1 || column > s->row.column_count) return GVB_INVALID_PARAM_VALUE;
    // A shape is decoded into an existing object, so it has to be active when it is bound.
    if (s->row.columns[column - 1].column_type == SB_COLUMN_SHAPE &&
        GmsShapeIsActive(static_cast<const GmShape*>(variable)) != 1)
      return GVS_INACTIVE_SHAPE;
    // This replaces whatever the column had before, an earlier binding included.
    s->bindings[column - 1] = {kBound, variable, indicator};
    return 0;
  });
}

int GV_stream_get_smallint(GV_STREAM* stream, int16_t column, int16_t* value) {
  return get_value(stream, column, value, SB_COLUMN_SMALLINT);
}
int GV_stream_get_integer(GV_STREAM* stream, int16_t column, int32_t* value) {
  return get_value(stream, column, value, SB_COLUMN_INTEGER);
}
int GV_stream_get_float(GV_STREAM* stream, int16_t column, float* value) {
  return get_value(stream, column, value, SB_COLUMN_FLOAT);
}
int GV_stream_get_double(GV_STREAM* stream, int16_t column, double* value) {
  return get_value(stream, column, value, SB_COLUMN_DOUBLE);
}
// No length is passed, so the caller's text must hold the column's longest value and its
// terminator.
int GV_stream_get_string(GV_STREAM* stream, int16_t column, char* value) {
  return get_value(stream, column, value, SB_COLUMN_STRING);
}
int GV_stream_get_date(GV_STREAM* stream, int16_t column, GV_DATE* value) {
  return get_value(stream, column, value, SB_COLUMN_DATE);
}

int GV_stream_get_shape(GV_STREAM* stream, int16_t column, GV_SHAPE* value) {
  // This test runs outside stream_call, so the stream is checked by hand first. A null value skips
  // the test and is refused by getter_column.
  if (value && GmsShapeIsActive(value) != 1) {
    const int rc = GVS_stream_ok(stream);
    return rc != 0 ? rc : GVS_stream_return(stream, GVS_INACTIVE_SHAPE);
  }
  return get_value(stream, column, value, SB_COLUMN_SHAPE);
}

// Blobs do not go through get_value, because the indicator also has to record that the blob has
// been read.
int GV_stream_get_blob(GV_STREAM* stream, int16_t column, GV_BLOB* value) {
  return stream_call(stream, [&] {
    const int i = getter_column(stream, column, value, SB_COLUMN_BLOB);
    if (i < 0) return i;
    if (stream->row.indicators[i] == kBlobRead) return GVS_INVALID_STREAM_STATE;
    if (stream->row.indicators[i] == SB_VALUE_NULL) return GVS_VALUE_IS_NULL;
    const int rc = blob_out(stream, i, value);
    if (rc != 0) return rc;
    // blob_out has already set the indicator to NULL, so a repeated call gives this same answer.
    if (value->length == 0) return GVS_VALUE_IS_NULL;
    stream->row.indicators[i] = kBlobRead;
    return 0;
  });
}

// The caller's array must have room for extra_count values: 3 masks copy 12 bytes.
int GV_stream_get_spatial_masks(GV_STREAM* stream, int32_t* masks) {
  return stream_call(stream, [&] {
    if (!masks) return GVB_INVALID_POINTER;
    if (stream->state != kStateRow) return GVS_INVALID_STREAM_STATE;
    if (stream->kind != kKindFetchRow && stream->kind != kKindLayerQuery && stream->kind != kKindLogQuery)
      return GVS_WRONG_STREAM_KIND;
    if (stream->row.extra_count <= 0) return GVS_NO_MASKS;
    std::memcpy(masks, stream->row.extra_values, sizeof(int32_t) * static_cast<size_t>(stream->row.extra_count));
    return 0;
  });
}

}  // extern "C"
