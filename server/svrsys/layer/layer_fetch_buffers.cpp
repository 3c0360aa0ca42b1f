// Array-fetch buffers: set-up, one-row fetch with large objects read in parts, the shape of the
// current row, oversized shapes read from the FROM list the row came from, release.
#include "svrsys/layer/layer_fetch_buffers.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "gm/gm81.h"
#include "svrsys/db_core.h"
#include "svrsys/db_stream.h"
#include "svrsys/layer/layer_query_build.h"
#include "system/anno.h"
#include "system/cfeature.h"
#include "system/gvb_status.h"

namespace {

constexpr int kNoMemory = GVB_SERVER_NO_MEMORY;
constexpr int32_t kAnnotationSize = 256;  // 255 characters and the terminator

// Rounds up to a multiple of 8, so 4 becomes 8, 10 becomes 16 and 256 stays 256. The size pass and
// the binding pass must both use it, or the column offsets would run past the buffer that was
// allocated.
int32_t round8(int32_t n) { return (n + 7) & ~7; }

// The shape is binary too but is bound to its own buffer, so only the other binary columns are
// read with SQLGetData.
bool is_lob(const DB_FETCH_STATE* f, int i) { return f->buffer_types[i] == SQL_C_BINARY && i != f->shape_index; }

// Diagnostics belong to the statement handle, so the record is taken before the statement is
// released. The caller must not go on using the statement after this returns.
int cli_failure(DB_STREAM* stream, SQLHSTMT* statement, SQLRETURN rc, const char* format) {
  std::fprintf(stderr, format, static_cast<int>(rc));
  DB_CLI_ERROR record = db_get_diag_rec(statement, rc);
  db_set_stream_xerr(stream, record);
  db_free_stmt(statement);
  return GVB_DBMS_ERROR;
}

}  // namespace

// Needs buffers, buffer_types and bound_count still intact. The entry equal to shape_buffer is
// skipped because that memory is owned through shape_buffer and outlives one execution.
extern "C" void db_free_large_object_buffers(DB_FETCH_STATE* f) {
  if (f->buffers)
    for (int i = 0; i < f->bound_count; ++i)
      if (f->buffer_types[i] == SQL_C_BINARY && f->buffers[i] != f->shape_buffer) std::free(f->buffers[i]);
}

// The large objects go first, since finding them takes the arrays freed below. Pointers and counts
// are reset so that a second call does nothing harmful and the next set-up starts from empty; the
// column indexes and the points statement are left as they are.
extern "C" void db_free_attr_columns(DB_FETCH_STATE* f) {
  db_free_large_object_buffers(f);
  std::free(f->shape_buffer);
  f->shape_buffer = nullptr;
  std::free(f->buffers);
  std::free(f->sizes);
  std::free(f->buffer_types);
  std::free(f->indicators);
  std::free(f->lengths);
  std::free(f->blob_offsets);
  std::free(f->attr_buffer);
  f->buffers = nullptr;
  f->sizes = nullptr;
  f->buffer_types = nullptr;
  f->bound_count = 0;
  f->indicators = nullptr;
  f->lengths = f->blob_offsets = nullptr;
  f->attr_buffer = nullptr;
  f->attr_buffer_size = -1;
  f->rowset_size = 0;
  f->rows_fetched = f->rows_in_rowset = f->rows_left = f->last_result = 0;
}

extern "C" {

// Returns null without a query or without memory. Zero is a valid column index and a valid buffer
// size here, so after calloc the "not present" and "not set up" fields are set to -1 explicitly.
DB_FETCH_STATE* db_fetch_state(DB_STREAM* stream) {
  DB_LAYER_QUERY* q = db_stream_query(stream);
  if (!q) return nullptr;
  if (!q->fetch) {
    q->fetch = static_cast<DB_FETCH_STATE*>(std::calloc(1, sizeof(DB_FETCH_STATE)));
    if (!q->fetch) return nullptr;
    q->fetch->attr_buffer_size = -1;
    q->fetch->shape_buffer_size = -1;
    q->fetch->points_buffer_size = -1;
    q->fetch->shape_index = q->fetch->row_id_index = q->fetch->log_id_index = q->fetch->annotation_index = -1;
  }
  return q->fetch;
}

// Expects the per-column arrays to exist for total_count columns, with sizes and types already
// filled in for the described ones. It completes the appended columns, sizes the attribute buffer,
// then gives each column its storage and binds all but the large objects.
int db_init_attr_array(DB_STREAM* stream) {
  DB_FETCH_STATE* f = db_fetch_state(stream);
  if (!f) return kNoMemory;
  SQLHSTMT* statement = &stream->statements[0];
  const int total = f->total_count;
  if (f->shape_index >= 0) f->shape_buffer_size = DB_FETCH_SHAPE_BUFFER_SIZE;
  // Appended columns: annotation, log id, row id, shape.
  if (f->annotation_index >= 0) {
    f->sizes[f->annotation_index] = kAnnotationSize;
    f->buffer_types[f->annotation_index] = SQL_C_CHAR;
  }
  // The index may point at a column the caller selected, which keeps its described type and size.
  // With 5 described columns, index 2 is left alone and index 5 is set up as a 4-byte integer; -1
  // fails the test as well.
  for (int16_t index : {f->log_id_index, f->row_id_index})
    if (index >= f->column_count) {
      f->sizes[index] = 4;
      f->buffer_types[index] = SQL_C_LONG;
    }
  if (f->shape_index >= 0) {
    f->sizes[f->shape_index] = f->shape_buffer_size;
    f->buffer_types[f->shape_index] = SQL_C_BINARY;
  }
  // The fixed-size columns decide the attribute buffer's size: never an overflow, and nothing
  // beyond them zeroed at each query's set-up.
  int64_t needed = 0;
  // Binary columns have buffers of their own and do not count. An annotation and a row id, for
  // example, need 256 + 8 = 264 bytes.
  for (int i = 0; i < total; ++i)
    if (f->buffer_types[i] != SQL_C_BINARY) needed += round8(f->sizes[i]);
  if (needed > INT32_MAX / 2) return GVB_INVALID_PARAM_VALUE;
  const int32_t size = needed > 8 ? static_cast<int32_t>(needed) : 8;
  // A buffer that is already large enough is reused. After a failed allocation the pointer is
  // null, so the old size is not relied on.
  if (!f->attr_buffer || f->attr_buffer_size < size) {
    std::free(f->attr_buffer);
    f->attr_buffer = static_cast<unsigned char*>(std::calloc(1, static_cast<size_t>(size)));
    if (!f->attr_buffer) return kNoMemory;
    f->attr_buffer_size = size;
  }
  // Set before any buffer is allocated, so that a release after a failure halfway still reaches
  // the large objects allocated so far.
  f->bound_count = static_cast<int16_t>(total);
  SQLRETURN rc = SQLSetStmtAttr(*statement, SQL_ROWSET_SIZE, reinterpret_cast<SQLPOINTER>(1), 0);
  if (rc != SQL_SUCCESS) return cli_failure(stream, statement, rc, "db_init_attr_array Define Error (%d).\n");
  f->rowset_size = 1;
  unsigned char* cursor = f->attr_buffer;
  for (int i = 0; i < total; ++i) {
    if (f->buffer_types[i] == SQL_C_BINARY) {
      int32_t lob_size = i == f->shape_index ? f->shape_buffer_size : DB_FETCH_LOB_BUFFER_SIZE;
      // The shape buffer kept from an earlier execution is taken over instead of allocating
      // another.
      if (!f->buffers[i] && i == f->shape_index && f->shape_buffer) f->buffers[i] = f->shape_buffer;
      if (!f->buffers[i]) {
        f->buffers[i] = std::malloc(static_cast<size_t>(lob_size));
        if (i == f->shape_index) f->shape_buffer = f->buffers[i];
        if (!f->buffers[i]) {
          std::printf("Failed to allocate forhandle->attr.array.blobptr[%d] = %d \n", i, f->shape_buffer_size);
          return kNoMemory;
        }
      }
      // A large object stays unbound: its length is known only once the row is fetched, and
      // db_array_fetch_attrs reads it then.
      if (i != f->shape_index) continue;
    } else {
      // Each column starts on an 8-byte step. Sizes 4, 10 and 4 land at offsets 0, 8 and 24 and
      // use 32 bytes in all.
      f->buffers[i] = cursor;
      cursor += round8(f->sizes[i]);
    }
    SQLLEN* indicator = &f->indicators[i];
    rc = SQLBindCol(*statement, static_cast<SQLUSMALLINT>(i + 1), f->buffer_types[i], f->buffers[i], f->sizes[i],
                    indicator);
    if (rc != SQL_SUCCESS) return cli_failure(stream, statement, rc, "db_init_attr_array Define Error (%d).\n");
  }
  f->bound_count = static_cast<int16_t>(total);
  f->rows_fetched = f->rows_in_rowset = f->rows_left = f->last_result = 0;
  return 0;
}

// SQLFetch fills the bound columns; the loop then reads the large objects and turns the indicators
// into lengths. A shape longer than its buffer arrives truncated with SQL_SUCCESS_WITH_INFO, which
// is accepted because its indicator still gives the full length.
int db_array_fetch_attrs(DB_STREAM* stream) {
  DB_FETCH_STATE* f = stream->query ? stream->query->fetch : nullptr;
  if (!f) return GVB_INVALID_POINTER;
  SQLHSTMT* statement = &stream->statements[0];
  SQLRETURN rc = SQLFetch(*statement);
  f->last_result = rc;
  if (rc == SQL_NO_DATA) return DB_FETCH_NO_MORE_ROWS;
  if (rc != SQL_SUCCESS && rc != SQL_SUCCESS_WITH_INFO) {
    DB_CLI_ERROR record = db_get_diag_rec(statement, rc);
    db_free_stmt(statement);
    // SQLSTATE 37000 is a syntax error or access violation, reported as invalid SQL rather than as
    // a general database error.
    if (std::strcmp(record.sqlstate, "37000") == 0) {
      stream->xerr.error_code = -42;
      return -42;
    }
    std::fprintf(stderr, "db_array_fetch_attrs Fetch Error (%d)\n", static_cast<int>(rc));
    db_set_stream_xerr(stream, record);
    return GVB_DBMS_ERROR;
  }
  for (int i = 0; i < f->total_count; ++i) {
    SQLLEN indicator = f->indicators[i];
    if (is_lob(f, i)) {
      // The first read takes at most DB_FETCH_LOB_BUFFER_SIZE bytes, while the indicator receives
      // the whole length.
      rc = SQLGetData(*statement, static_cast<SQLUSMALLINT>(i + 1), SQL_C_BINARY, f->buffers[i],
                      DB_FETCH_LOB_BUFFER_SIZE, &indicator);
      if (rc != SQL_SUCCESS && rc != SQL_SUCCESS_WITH_INFO && rc != SQL_NO_DATA)
        return cli_failure(stream, statement, rc, "db_array_fetch_attrs GetData Error (%d)\n");
      // An empty large object is reported as null, as is empty text below.
      if (indicator == 0) indicator = SQL_NULL_DATA;
      if (indicator > DB_FETCH_LOB_BUFFER_SIZE) {
        // An object of 2,500,000 bytes has 1,000,000 read already; realloc keeps them and the
        // second read adds 1,500,000 behind them. The new size is always above
        // DB_FETCH_LOB_BUFFER_SIZE, so the first read of the next row still fits. If realloc
        // fails, the old block stays in buffers and is released with the others.
        void* grown = std::realloc(f->buffers[i], static_cast<size_t>(indicator));
        if (!grown) {
          db_free_stmt(statement);
          return kNoMemory;
        }
        f->buffers[i] = grown;
        SQLLEN rest = 0;
        rc = SQLGetData(*statement, static_cast<SQLUSMALLINT>(i + 1), SQL_C_BINARY,
                        static_cast<unsigned char*>(grown) + DB_FETCH_LOB_BUFFER_SIZE,
                        indicator - DB_FETCH_LOB_BUFFER_SIZE, &rest);
        if (rc != SQL_SUCCESS && rc != SQL_SUCCESS_WITH_INFO)
          return cli_failure(stream, statement, rc, "db_array_fetch_attrs GetData Error (%d)\n");
      }
      f->indicators[i] = indicator;
    } else if (f->buffer_types[i] == SQL_C_CHAR && indicator == 0) {
      indicator = SQL_NULL_DATA;
      f->indicators[i] = indicator;
    }
    // The negative null marker passes through unchanged, so lengths can be compared with
    // SQL_NULL_DATA.
    f->lengths[i] = indicator > INT32_MAX ? INT32_MAX : static_cast<int32_t>(indicator);
  }
  f->rows_fetched = f->rows_in_rowset = f->rows_left = 1;
  return 0;
}

int32_t db_stream_current_row_id(DB_STREAM* stream) {
  DB_FETCH_STATE* f = stream->query ? stream->query->fetch : nullptr;
  return f ? db_fetch_current_row_id(f) : 0;
}

// The value's first 8 bytes hold two variable-length integers, the point count and then the
// entity; decoding may not run past them. The caller guarantees those bytes and an existing fetch
// state.
int db_feature_set_header(DB_STREAM* stream, const unsigned char* value, GmShape* shape, int32_t row_id) {
  DB_FETCH_STATE* f = stream->query->fetch;
  int32_t points = 0, entity = 0;
  const unsigned char* end = value + 8;
  const unsigned char* next = GVS_decode_varLONG_checked(value, end, &points);
  if (!next || !GVS_decode_varLONG_checked(next, end, &entity)) return GVB_INVALID_PARAM_VALUE;
  shape->fid = row_id;
  shape->numofpts = points;
  shape->entity = static_cast<int16_t>(entity);
  if (stream->query->annotation_appended && f->annotation_index >= 0) {
    if (!shape->anno && GVS_anno_create(&shape->anno) != 0) return kNoMemory;
    // A null annotation clears the text, so none is carried over from the previous row.
    const char* text = f->lengths[f->annotation_index] == SQL_NULL_DATA
                           ? ""
                           : static_cast<const char*>(f->buffers[f->annotation_index]);
    std::snprintf(shape->anno->text, sizeof shape->anno->text, "%s", text);
  }
  return 0;
}

// The value is prefix (8 bytes) + compressed feature (8-byte header + body); its body length is
// checked against the bytes the value really has.
static int copy_value(DB_STREAM* stream, const unsigned char* value, int64_t value_length, GmShape* shape,
                      int32_t row_id) {
  if (value_length < 16) return GVB_INVALID_PARAM_VALUE;
  int32_t body = 0;
  // A body of 100 bytes needs a value of at least 116: the prefix, the feature header and the
  // body. The 108 bytes after the prefix are then copied. A null shape has a negative length and
  // is already refused above.
  if (!GVS_decode_varLONG_checked(value + 8, value + 16, &body) || body < 0 || body + 16 > value_length)
    return GVB_INVALID_PARAM_VALUE;
  const int32_t feature_size = body + 8;
  int32_t flags = stream->layer ? stream->layer->layer_config : 0;
  if (GVS_comp_feature_alloc_by_size(shape, flags, feature_size) != 0) return kNoMemory;
  std::memcpy(shape->comp_buffer, value + 8, static_cast<size_t>(feature_size));
  return db_feature_set_header(stream, value, shape, row_id);
}

int db_copy_feature_row(DB_STREAM* stream) {
  DB_FETCH_STATE* f = stream->query->fetch;
  GmShape* shape = stream->shape;
  if (!shape || f->shape_index < 0) return GVB_INVALID_POINTER;
  const unsigned char* value = static_cast<const unsigned char*>(f->buffers[f->shape_index]);
  const int64_t length = f->lengths[f->shape_index];
  int32_t row_id = db_fetch_current_row_id(f);
  // A row id of 0 means there is no id to compare, so such a row is decoded on every call.
  if (row_id != 0 && row_id == f->held_feature_id) return DB_FETCH_SHAPE_HELD;
  int status;
  // The bound buffer holds only the start of such a shape, so the whole value is read again by row
  // id.
  if (length > f->shape_buffer_size) {
    status = db_fetch_points_only(stream, row_id);
    if (status != 0)
      std::fprintf(stderr, "(db_copy_feature_row) Error fetching POINTS buffer (%d/%d).\n", row_id, status);
  } else {
    status = copy_value(stream, value, length, shape, row_id);
  }
  // A failed decode clears the held id, so a later call for the same row tries again.
  f->held_feature_id = status == 0 ? row_id : 0;
  return status;
}

int db_fetch_points_only(DB_STREAM* stream, int32_t row_id) {
  DB_LAYER_QUERY* q = stream->query;
  DB_FETCH_STATE* f = q->fetch;
  if (!q->from_text || !q->row_id_expression[0]) return GVB_INVALID_PARAM_VALUE;
  // The size doubles as a state: -1 means the statement is not prepared, 0 prepared without a
  // buffer, and above 0 the buffer's capacity. Later calls reuse the prepared statement and change
  // only the parameter.
  if (f->points_buffer_size == -1) {
    // The row is read again from the FROM list it came from (the versioned table's state
    // sub-select included), by the row-id expression of the statement.
    std::string text = std::string("SELECT ") + q->shape_expression + " " + q->from_text + " WHERE " +
                       q->row_id_expression + " = ?";
    int status = db_prepare_cursor(stream, &f->points_statement, text.c_str(), 0);
    if (status != 0) {
      if (status != GVB_DBMS_ERROR) return cli_failure(stream, &f->points_statement, status, "(db_fetch_points_only)  Define Error (%d).\n");
      db_free_stmt(&f->points_statement);
      return status;
    }
    f->points_buffer_size = 0;
  }
  SQLHSTMT* statement = &f->points_statement;
  // An earlier call may have returned with its cursor still open, which would make the next
  // execution fail.
  SQLFreeStmt(*statement, SQL_CLOSE);
  static thread_local SQLINTEGER parameter;
  // The driver keeps the address at binding and reads the value at execution, so the variable must
  // live through both.
  parameter = row_id;
  SQLRETURN rc = SQLBindParameter(*statement, 1, SQL_PARAM_INPUT, SQL_C_LONG, SQL_INTEGER, 0, 0, &parameter, 0, nullptr);
  if (rc == SQL_SUCCESS) rc = SQLExecute(*statement);
  if (rc != SQL_SUCCESS && rc != SQL_SUCCESS_WITH_INFO)
    return cli_failure(stream, statement, rc, "(db_fetch_points_only)  Define Error (%d).\n");
  rc = SQLFetch(*statement);
  if (rc == SQL_NO_DATA) return -4;
  if (rc != SQL_SUCCESS && rc != SQL_SUCCESS_WITH_INFO)
    return cli_failure(stream, statement, rc, "(db_fetch_points_only)  Define Error (%d).\n");
  SQLLEN length = 0;
  unsigned char probe[1];
  // A zero-length read yields the length without consuming data, so the read below starts at the
  // first byte. A null shape gives a negative length and takes the failure path.
  rc = SQLGetData(*statement, 1, SQL_C_BINARY, probe, 0, &length);
  if ((rc != SQL_SUCCESS && rc != SQL_SUCCESS_WITH_INFO) || length < 0)
    return cli_failure(stream, statement, rc, "(db_fetch_points_only)  Define Error (%d).\n");
  // The buffer only grows. Its old contents are not needed, so it is freed and allocated anew
  // instead of being resized.
  if (f->points_buffer_size < length) {
    std::free(f->points_buffer);
    f->points_buffer = static_cast<unsigned char*>(std::malloc(static_cast<size_t>(length)));
    if (!f->points_buffer) {
      f->points_buffer_size = 0;
      return kNoMemory;
    }
    f->points_buffer_size = static_cast<int32_t>(length);
  }
  SQLLEN read = 0;
  rc = SQLGetData(*statement, 1, SQL_C_BINARY, f->points_buffer, length, &read);
  if (rc != SQL_SUCCESS && rc != SQL_SUCCESS_WITH_INFO)
    return cli_failure(stream, statement, rc, "(db_fetch_points_only)  Define Error (%d).\n");
  SQLFreeStmt(*statement, SQL_CLOSE);
  return copy_value(stream, f->points_buffer, length, stream->shape, row_id);
}

// Calling it again is harmless, because the query's pointer is cleared; db_fetch_state then
// creates a new state on demand.
void db_fetch_state_free(DB_STREAM* stream) {
  if (!stream->query || !stream->query->fetch) return;
  DB_FETCH_STATE* f = stream->query->fetch;
  db_free_attr_columns(f);
  std::free(f->columns);
  db_free_stmt(&f->points_statement);
  std::free(f->points_buffer);
  std::free(f);
  stream->query->fetch = nullptr;
}

}  // extern "C"
