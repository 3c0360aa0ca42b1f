// Queued stream inserts, written as one parameter array.
#include "svrsys/layer/layer_insert_queue.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "svrsys/db_core.h"
#include "svrsys/db_stream.h"
#include "svrsys/layer/layer_shape_value.h"
#include "svrsys/layer/layer_stream_insert.h"
#include "system/gvb_status.h"

struct DB_INSERT_QUEUE {
  // A parameter as the single insert binds it.
  struct Binding {
    uint16_t number = 0;
    DB_COLUMN_DEF definition{};
    void* value = nullptr;
    SQLLEN* indicator = nullptr;
  };
  // The queued values of one parameter: each row's bytes, their length and indicator.
  struct Values {
    std::string bytes;
    std::vector<size_t> offsets;
    std::vector<SQLLEN> indicators;
    std::vector<char> array;  // laid out for the write, one element per row
    std::vector<SQLLEN> array_indicators;
    SQLLEN stride = 1;
  };
  std::vector<Binding> bindings;  // by parameter number less one
  std::vector<Values> values;
  int32_t rows = 0;
  std::vector<double> extents;  // four per row
  std::vector<char> has_extent;

  void clear() {
    for (Values& v : values) {
      v.bytes.clear();
      v.offsets.clear();
      v.indicators.clear();
    }
    rows = 0;
    extents.clear();
    has_extent.clear();
  }
};

namespace {

constexpr SQLLEN kNull = SQL_NULL_DATA;

// The bytes of a bound value as the CLI reads them, and the indicator that says their length.
bool copy_bound_value(const DB_STREAM* stream, const DB_INSERT_QUEUE::Binding& b, DB_INSERT_QUEUE::Values& out) {
  const SQLLEN indicator = b.indicator ? *b.indicator : 0;
  out.offsets.push_back(out.bytes.size());
  if (indicator == kNull) {
    out.indicators.push_back(kNull);
    return true;
  }
  DB_PARAM_FORM f{};
  if (db_param_form(stream, &b.definition, b.value, &f) != 0) return false;
  const char* data = static_cast<const char*>(f.buffer);
  size_t length = static_cast<size_t>(std::max<SQLLEN>(f.buffer_length, 0));
  if (f.value_type == SQL_C_CHAR) {
    length = indicator >= 0 ? static_cast<size_t>(indicator) : (data ? strnlen(data, length) : 0);
  } else if (f.value_type == SQL_C_BINARY && indicator >= 0) {
    length = static_cast<size_t>(indicator);
  }
  if (data && length) out.bytes.append(data, length);
  const bool counted = f.value_type == SQL_C_CHAR || f.value_type == SQL_C_BINARY;
  out.indicators.push_back(counted ? static_cast<SQLLEN>(length) : 0);
  return true;
}

// The parameter's rows laid out at one stride (a fixed-size type's own size) for the array.
void lay_out(const DB_STREAM* stream, const DB_INSERT_QUEUE::Binding& b, DB_INSERT_QUEUE::Values& v, int32_t rows) {
  DB_PARAM_FORM f{};
  db_param_form(stream, &b.definition, b.value, &f);
  const bool counted = f.value_type == SQL_C_CHAR || f.value_type == SQL_C_BINARY;
  SQLLEN stride = counted ? 1 : std::max<SQLLEN>(f.buffer_length, 1);
  for (int32_t r = 0; counted && r < rows; ++r) stride = std::max(stride, v.indicators[r]);
  v.stride = stride;
  v.array.assign(static_cast<size_t>(stride) * static_cast<size_t>(rows), 0);
  v.array_indicators.assign(v.indicators.begin(), v.indicators.begin() + rows);
  for (int32_t r = 0; r < rows; ++r) {
    const size_t end = r + 1 < rows ? v.offsets[r + 1] : v.bytes.size();
    std::memcpy(v.array.data() + static_cast<size_t>(stride) * r, v.bytes.data() + v.offsets[r], end - v.offsets[r]);
  }
}

// Binds every parameter to its array from row `first` on.
int bind_arrays(DB_STREAM* stream, DB_INSERT_QUEUE& q, int32_t first) {
  for (size_t k = 0; k < q.bindings.size(); ++k) {
    const DB_INSERT_QUEUE::Binding& b = q.bindings[k];
    if (!b.number) continue;
    DB_INSERT_QUEUE::Values& v = q.values[k];
    DB_PARAM_FORM f{};
    db_param_form(stream, &b.definition, b.value, &f);
    const bool counted = f.value_type == SQL_C_CHAR || f.value_type == SQL_C_BINARY;
    const SQLRETURN rc =
        SQLBindParameter(stream->statements[0], b.number, SQL_PARAM_INPUT, f.value_type, f.sql_type,
                         counted ? static_cast<SQLULEN>(v.stride) : f.column_size, 0,
                         v.array.data() + static_cast<size_t>(v.stride) * first, v.stride, v.array_indicators.data() + first);
    if (!SQL_SUCCEEDED(rc)) return GVB_DBMS_ERROR;
  }
  return 0;
}

int set_array_size(DB_STREAM* stream, SQLULEN rows) {
  const SQLRETURN rc = SQLSetStmtAttr(stream->statements[0], SQL_ATTR_PARAMSET_SIZE,
                                      reinterpret_cast<SQLPOINTER>(static_cast<uintptr_t>(rows)), 0);
  return SQL_SUCCEEDED(rc) ? 0 : GVB_DBMS_ERROR;
}

// Back to the single row's bindings, for the inserts that follow.
int bind_single_row(DB_STREAM* stream, DB_INSERT_QUEUE& q) {
  int status = set_array_size(stream, 1);
  const std::vector<DB_INSERT_QUEUE::Binding> bindings = q.bindings;  // binding notes them again
  for (const DB_INSERT_QUEUE::Binding& b : bindings)
    if (status == 0 && b.number) {
      DB_COLUMN_DEF definition = b.definition;
      status = S_bind_column(stream, b.number, &definition, b.value, b.indicator);
    }
  return status;
}

// A failed execution: its diagnostic kept, the statement dropped (as after a single row).
int execute_failed(DB_STREAM* stream, SQLRETURN rc) {
  std::fprintf(stderr, "DB_stream_write_queued_inserts Execute Error (%d).\n", rc);
  db_set_stream_xerr(stream, db_get_diag_rec(&stream->statements[0], rc));
  db_free_stmt(&stream->statements[0]);
  return GVB_DBMS_ERROR;
}

bool succeeded(SQLRETURN rc) { return rc == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO; }

// The rows one at a time after the array failed: the first failing one ends the write.
int write_one_by_one(DB_STREAM* stream, DB_INSERT_QUEUE& q, int32_t* written) {
  int status = set_array_size(stream, 1);
  for (int32_t r = 0; status == 0 && r < q.rows; ++r) {
    status = bind_arrays(stream, q, r);
    if (status != 0) break;
    const SQLRETURN rc = SQLExecute(stream->statements[0]);
    if (!succeeded(rc)) return execute_failed(stream, rc);
    *written = r + 1;
  }
  return status;
}

int merge_written_extents(DB_STREAM* stream, const DB_INSERT_QUEUE& q, int32_t written) {
  for (int32_t r = 0; r < written; ++r) {
    if (!q.has_extent[r]) continue;
    const double* e = &q.extents[4 * static_cast<size_t>(r)];
    if (int status = db_stream_merge_extent(stream, e[0], e[1], e[2], e[3]); status != 0) return status;
  }
  return 0;
}

DB_INSERT_QUEUE* queue_of(DB_STREAM_WRITE* w) {
  if (!w->queue) w->queue = new (std::nothrow) DB_INSERT_QUEUE;
  return w->queue;
}

}  // namespace

extern "C" {

int db_insert_queue_note_binding(DB_STREAM_WRITE* w, uint16_t number, const DB_COLUMN_DEF* definition, void* value,
                                 SQLLEN* indicator) {
  if (number == 0) return 0;
  DB_INSERT_QUEUE* q = queue_of(w);
  if (!q) return GVB_SERVER_NO_MEMORY;
  try {
    if (q->bindings.size() < number) {
      q->bindings.resize(number);
      q->values.resize(number);
    }
  } catch (const std::bad_alloc&) {
    return GVB_SERVER_NO_MEMORY;
  }
  q->bindings[number - 1u] = {number, *definition, value, indicator};
  return 0;
}

void db_insert_queue_free(DB_STREAM_WRITE* w) {
  delete w->queue;
  w->queue = nullptr;
}

int DB_stream_queue_insert_row(DB_STREAM* stream, const int16_t* null_flags, void** values) {
  DB_STREAM_WRITE* w = stream->write;
  if (!w || !w->buffers_ready || !null_flags || !values) return GVB_INVALID_POINTER;
  if (stream->auto_log) return GVB_INVALID_PARAM_VALUE;
  int32_t feature_id = 0;
  int status = S_insert_row_ready(stream, null_flags, values, &feature_id);
  double extent[4] = {};
  int present = 0;
  if (status == 0) status = S_insert_row_extent(stream, null_flags, values, extent, &present);
  if (status != 0) return status;
  DB_INSERT_QUEUE* q = queue_of(w);
  if (!q) return GVB_SERVER_NO_MEMORY;
  try {
    for (size_t k = 0; k < q->bindings.size(); ++k)
      if (q->bindings[k].number && !copy_bound_value(stream, q->bindings[k], q->values[k]))
        return DB_INVALID_COLUMN_TYPE;
    q->extents.insert(q->extents.end(), extent, extent + 4);
    q->has_extent.push_back(static_cast<char>(present));
  } catch (const std::bad_alloc&) {
    DB_stream_drop_queued_inserts(stream);
    return GVB_SERVER_NO_MEMORY;
  }
  ++q->rows;
  return 0;
}

int32_t DB_stream_queued_insert_count(const DB_STREAM* stream) {
  return stream && stream->write && stream->write->queue ? stream->write->queue->rows : 0;
}

void DB_stream_drop_queued_inserts(DB_STREAM* stream) {
  if (stream && stream->write && stream->write->queue) stream->write->queue->clear();
}

int DB_stream_write_queued_inserts(DB_STREAM* stream, int32_t* written) {
  int32_t done = 0;
  if (written) *written = 0;
  DB_INSERT_QUEUE* q = stream && stream->write ? stream->write->queue : nullptr;
  if (!q || q->rows == 0) return 0;
  int status = 0;
  try {
    for (size_t k = 0; k < q->bindings.size(); ++k)
      if (q->bindings[k].number) lay_out(stream, q->bindings[k], q->values[k], q->rows);
  } catch (const std::bad_alloc&) {
    status = GVB_SERVER_NO_MEMORY;
  }
  if (status == 0) status = set_array_size(stream, static_cast<SQLULEN>(q->rows));
  if (status == 0) status = bind_arrays(stream, *q, 0);
  if (status == 0) {
    const SQLRETURN rc = SQLExecute(stream->statements[0]);
    if (succeeded(rc)) {
      done = q->rows;
    } else {
      // The array went back whole. A unit of work rolled back with it (deadlock, lock time-out)
      // leaves nothing to write the rows before the failing one into.
      const DB_CLI_ERROR record = db_get_diag_rec(&stream->statements[0], rc);
      if (std::strncmp(record.sqlstate, "40001", 5) == 0) {
        db_set_stream_xerr(stream, record);
        db_free_stmt(&stream->statements[0]);
        status = GVB_DBMS_ERROR;
      } else {
        status = write_one_by_one(stream, *q, &done);
      }
    }
  }
  if (stream->statements[0] && status != GVB_DBMS_ERROR) {
    const int rebound = bind_single_row(stream, *q);
    if (status == 0) status = rebound;
  }
  const int merged = merge_written_extents(stream, *q, done);
  if (status == 0) status = merged;
  q->clear();
  if (written) *written = done;
  return status;
}

}  // extern "C"
