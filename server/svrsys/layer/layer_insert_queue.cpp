// Queued stream inserts, written as one COPY of the rows or as one parameter array.
#include "svrsys/layer/layer_insert_queue.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "gse/gse_value.h"
#include "svrsys/db_core.h"
#include "svrsys/db_stream.h"
#include "svrsys/layer/layer_shape_value.h"
#include "svrsys/layer/layer_stream_insert.h"
#include "svrsys/layer/layer_stream_write.h"
#include "svrsys/layer/layer_table.h"
#include "system/gvb_status.h"

struct DB_INSERT_QUEUE {
  // A parameter as the single insert binds it.
  struct Binding {
    uint16_t number = 0;
    DB_COLUMN_DEF definition{};
    void* value = nullptr;
    SQLLEN* indicator = nullptr;
  };
  // The queued values of one parameter: each row's bytes, their length and indicator, and the
  // parameter's place in a row's record.
  struct Values {
    std::string bytes;
    std::vector<size_t> offsets;
    std::vector<SQLLEN> indicators;
    SQLLEN stride = 1;
    size_t indicator_at = 0, data_at = 0;
  };
  std::vector<Binding> bindings;  // by parameter number less one
  std::vector<Values> values;
  // The bindings whose values each row queues: every noted one, or on the COPY road the
  // columns' alone (the shape goes as its stored value).
  std::vector<size_t> queued;
  // A parameter of the statement being written: its queued values and their form.
  struct Column {
    Values* values;
    DB_PARAM_FORM form;
  };
  std::vector<Column> columns;
  int32_t rows = 0;
  std::vector<double> extents;  // four per row
  std::vector<char> has_extent;
  // The rows laid out for the write: one record per row, every parameter's indicator and value.
  std::vector<char> records;
  size_t record_size = 0;
  // The records an asynchronous COPY reads until its outcome (the next rows are laid out in
  // `records` meanwhile), and whether waiting for it laid its own rows out again.
  std::vector<char> records_in_flight;
  bool relaid = false;
  // The insert's text, and the statement that inserts `group` rows at once (1: none).
  std::string text;
  SQLHSTMT group_statement = nullptr;
  int32_t group = 0;
  // The COPY road, chosen at the first row: the insert with one parameter for the stored shape
  // (its points parameter's place in `bindings`; none without a shape), the stored shape of
  // each row, made as the row is queued, and the statement whose parameter arrays run as a
  // COPY and whose single rows run as the insert (0: not looked at yet, 1: ready, -1: none).
  int copy_state = 0;
  SQLHSTMT copy_statement = nullptr;
  size_t shape_points = SIZE_MAX;
  int shape_type = -1;  // the stored type, -1: by the points' entity
  Values stored;
  gse::Value shape;  // the row's stored shape being made (its strings keep their room)
  std::string shape_bytes;
  // The rows of the COPY on its way (the CLI sends them while the server goes on): kept until
  // its outcome is known, so that a COPY that went back can run them one by one.
  struct Batch {
    std::vector<Values> values;
    Values stored;
    int32_t rows = 0;
    std::vector<double> extents;
    std::vector<char> has_extent;
  };
  Batch in_flight;
  bool copy_in_flight = false;

  void swap_batch(Batch& b) {
    std::swap(values, b.values);
    std::swap(stored, b.stored);
    std::swap(rows, b.rows);
    std::swap(extents, b.extents);
    std::swap(has_extent, b.has_extent);
    values.resize(bindings.size());
  }

  static void empty(Values& v) {
    v.bytes.clear();
    v.offsets.clear();
    v.indicators.clear();
  }

  // What a row that failed half-way queued is dropped: each list back to `rows` entries.
  void truncate_to_rows() {
    const size_t n = static_cast<size_t>(rows);
    for (Values& v : values) {
      if (v.offsets.size() <= n) continue;
      v.bytes.resize(v.offsets[n]);
      v.offsets.resize(n);
      v.indicators.resize(n);
    }
  }

  void clear() {
    for (Values& v : values) empty(v);
    empty(stored);
    rows = 0;
    extents.clear();
    has_extent.clear();
  }
};

namespace {

constexpr SQLLEN kNull = SQL_NULL_DATA;
constexpr int32_t kGroupRows = 64;            // rows of the statement that inserts several
constexpr int32_t kGroupParameters = 30000;  // below the database's limit of 65,535 markers

bool counted_type(SQLSMALLINT value_type) { return value_type == SQL_C_CHAR || value_type == SQL_C_BINARY; }

// A bound value as the CLI reads it: its bytes (*null for NULL) and whether its type is
// counted (its indicator says its length); false for a type that has no bound form.
bool bound_bytes(const DB_STREAM* stream, const DB_INSERT_QUEUE::Binding& b, std::string_view* bytes, bool* null,
                 bool* counted) {
  const SQLLEN indicator = b.indicator ? *b.indicator : 0;
  *bytes = {};
  *null = indicator == kNull;
  *counted = false;
  if (*null) return true;
  DB_PARAM_FORM f{};
  if (db_param_form(stream, &b.definition, b.value, &f) != 0) return false;
  const char* data = static_cast<const char*>(f.buffer);
  size_t length = static_cast<size_t>(std::max<SQLLEN>(f.buffer_length, 0));
  if (f.value_type == SQL_C_CHAR) {
    length = indicator >= 0 ? static_cast<size_t>(indicator) : (data ? strnlen(data, length) : 0);
  } else if (f.value_type == SQL_C_BINARY && indicator >= 0) {
    length = static_cast<size_t>(indicator);
  }
  if (data) *bytes = std::string_view(data, length);
  *counted = counted_type(f.value_type);
  return true;
}

// The bytes of a bound value, and the indicator that says their length.
bool copy_bound_value(const DB_STREAM* stream, const DB_INSERT_QUEUE::Binding& b, DB_INSERT_QUEUE::Values& out) {
  std::string_view bytes;
  bool null = false, counted = false;
  if (!bound_bytes(stream, b, &bytes, &null, &counted)) return false;
  out.offsets.push_back(out.bytes.size());
  out.bytes.append(bytes);
  out.indicators.push_back(null ? kNull : counted ? static_cast<SQLLEN>(bytes.size()) : 0);
  return true;
}

size_t round_up(size_t n) { return (n + 7) & ~static_cast<size_t>(7); }

// The parameters of the prepared insert: every noted binding; for the COPY road the shape's
// fifteen give way to its stored value.
void choose_columns(const DB_STREAM* stream, DB_INSERT_QUEUE& q, bool copy) {
  q.columns.clear();
  for (size_t k = 0; k < q.bindings.size(); ++k) {
    DB_PARAM_FORM f{};
    if (copy && k == q.shape_points) {
      f.value_type = SQL_C_BINARY, f.sql_type = SQL_BLOB;
      q.columns.push_back({&q.stored, f});
      k += DB_SHAPE_VALUE_PARAMETERS - 1;
      continue;
    }
    db_param_form(stream, &q.bindings[k].definition, q.bindings[k].value, &f);
    q.columns.push_back({&q.values[k], f});
  }
}

// Every queued row as one record: per parameter its indicator, then its value at the parameter's
// stride (its longest value, or a fixed-size type's own size).
void lay_out(DB_INSERT_QUEUE& q) {
  size_t at = 0;
  for (DB_INSERT_QUEUE::Column& c : q.columns) {
    DB_INSERT_QUEUE::Values& v = *c.values;
    const DB_PARAM_FORM& f = c.form;
    v.stride = counted_type(f.value_type) ? 1 : std::max<SQLLEN>(f.buffer_length, 1);
    for (int32_t r = 0; counted_type(f.value_type) && r < q.rows; ++r) v.stride = std::max(v.stride, v.indicators[r]);
    v.indicator_at = at;
    v.data_at = at + sizeof(SQLLEN);
    at = round_up(v.data_at + static_cast<size_t>(v.stride));
  }
  q.record_size = std::max<size_t>(at, 8);
  // Every byte read is written below (a counted value's indicator says how many): the room is
  // kept from one write to the next rather than cleared.
  if (q.records.size() < q.record_size * static_cast<size_t>(q.rows)) q.records.resize(q.record_size * static_cast<size_t>(q.rows));
  for (const DB_INSERT_QUEUE::Column& c : q.columns) {
    const DB_INSERT_QUEUE::Values& v = *c.values;
    for (int32_t r = 0; r < q.rows; ++r) {
      char* record = q.records.data() + q.record_size * static_cast<size_t>(r);
      std::memcpy(record + v.indicator_at, &v.indicators[r], sizeof(SQLLEN));
      const size_t end = r + 1 < q.rows ? v.offsets[r + 1] : v.bytes.size();
      std::memcpy(record + v.data_at, v.bytes.data() + v.offsets[r], end - v.offsets[r]);
    }
  }
}

// Binds a statement whose `tuples` row value lists take the records from row `first` on, as
// many sets as `sets` say.
int bind_records(SQLHSTMT statement, DB_INSERT_QUEUE& q, int32_t first, int32_t tuples, int32_t sets) {
  const size_t parameters = q.columns.size();
  SQLRETURN rc = SQLSetStmtAttr(statement, SQL_ATTR_PARAM_BIND_TYPE,
                                reinterpret_cast<SQLPOINTER>(q.record_size * static_cast<size_t>(tuples)), 0);
  if (SQL_SUCCEEDED(rc))
    rc = SQLSetStmtAttr(statement, SQL_ATTR_PARAMSET_SIZE, reinterpret_cast<SQLPOINTER>(static_cast<uintptr_t>(sets)), 0);
  for (int32_t t = 0; SQL_SUCCEEDED(rc) && t < tuples; ++t) {
    char* record = q.records.data() + q.record_size * static_cast<size_t>(first + t);
    for (size_t k = 0; SQL_SUCCEEDED(rc) && k < parameters; ++k) {
      const DB_INSERT_QUEUE::Values& v = *q.columns[k].values;
      const DB_PARAM_FORM& f = q.columns[k].form;
      rc = SQLBindParameter(statement, static_cast<SQLUSMALLINT>(t * parameters + k + 1), SQL_PARAM_INPUT, f.value_type,
                            f.sql_type, counted_type(f.value_type) ? static_cast<SQLULEN>(v.stride) : f.column_size, 0,
                            record + v.data_at, v.stride, reinterpret_cast<SQLLEN*>(record + v.indicator_at));
    }
  }
  return SQL_SUCCEEDED(rc) ? 0 : GVB_DBMS_ERROR;
}

// Back to the single row's bindings, for the inserts that follow.
int bind_single_row(DB_STREAM* stream, DB_INSERT_QUEUE& q) {
  SQLHSTMT statement = stream->statements[0];
  SQLRETURN rc = SQLSetStmtAttr(statement, SQL_ATTR_PARAM_BIND_TYPE, nullptr, 0);
  if (SQL_SUCCEEDED(rc)) rc = SQLSetStmtAttr(statement, SQL_ATTR_PARAMSET_SIZE, reinterpret_cast<SQLPOINTER>(1), 0);
  int status = SQL_SUCCEEDED(rc) ? 0 : GVB_DBMS_ERROR;
  const std::vector<DB_INSERT_QUEUE::Binding> bindings = q.bindings;  // binding notes them again
  for (const DB_INSERT_QUEUE::Binding& b : bindings)
    if (status == 0 && b.number) {
      DB_COLUMN_DEF definition = b.definition;
      status = S_bind_column(stream, b.number, &definition, b.value, b.indicator);
    }
  return status;
}

// A failed execution: its diagnostic kept, the stream's statement dropped (as after a single row).
int execute_failed(DB_STREAM* stream, SQLHSTMT statement, SQLRETURN rc) {
  std::fprintf(stderr, "DB_stream_write_queued_inserts Execute Error (%d).\n", rc);
  db_set_stream_xerr(stream, db_get_diag_rec(&statement, rc));
  db_free_stmt(&stream->statements[0]);
  return GVB_DBMS_ERROR;
}

bool succeeded(SQLRETURN rc) { return rc == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO; }

// The rows from `first` on, one at a time through the statement: the first failing one ends
// the write.
int write_one_by_one(DB_STREAM* stream, SQLHSTMT statement, DB_INSERT_QUEUE& q, int32_t first, int32_t* written) {
  for (int32_t r = first; r < q.rows; ++r) {
    if (bind_records(statement, q, r, 1, 1) != 0) return GVB_DBMS_ERROR;
    const SQLRETURN rc = SQLExecute(statement);
    if (!succeeded(rc)) return execute_failed(stream, statement, rc);
    *written = r + 1;
  }
  return 0;
}

constexpr int kOnItsWay = 2;

// The outcome of an execution over the rows from `first` on: 0 with *written advanced to `end`,
// 1 when it went back whole (the rows are to go one by one), or the failure of a unit of work
// rolled back (nothing it held stays written).
int sets_outcome(DB_STREAM* stream, SQLHSTMT statement, SQLRETURN rc, int32_t end, int32_t* written) {
  if (succeeded(rc)) {
    *written = end;
    return 0;
  }
  const DB_CLI_ERROR record = db_get_diag_rec(&statement, rc);
  if (std::strncmp(record.sqlstate, "40001", 5) != 0) return 1;
  db_set_stream_xerr(stream, record);
  db_free_stmt(&stream->statements[0]);
  *written = 0;
  return GVB_DBMS_ERROR;
}

// Runs the statement over the rows from `first` on, `tuples` rows per set, in one round trip:
// as sets_outcome, or kOnItsWay when the CLI sends the rows while the caller goes on.
int write_sets(DB_STREAM* stream, SQLHSTMT statement, DB_INSERT_QUEUE& q, int32_t first, int32_t tuples,
               int32_t sets, int32_t* written) {
  if (bind_records(statement, q, first, tuples, sets) != 0) return 1;
  const SQLRETURN rc = SQLExecute(statement);
  if (rc == SQL_STILL_EXECUTING) return kOnItsWay;
  return sets_outcome(stream, statement, rc, first + tuples * sets, written);
}

// The statement that inserts kGroupRows rows at once (its value list repeated), prepared on
// first need; none (group 1) when the insert has too many markers or the prepare fails.
SQLHSTMT group_statement(DB_STREAM* stream, DB_INSERT_QUEUE& q) {
  if (q.group == 0) {
    q.group = 1;
    const size_t list_end = q.text.find(") VALUES (");  // the column list's end: inner values lists follow
    const size_t values = list_end == std::string::npos ? list_end : list_end + 1;
    const size_t parameters = q.bindings.size();
    if (values == std::string::npos || parameters == 0 || parameters * kGroupRows > kGroupParameters) return nullptr;
    const std::string tuple = q.text.substr(values + 8);
    std::string text = q.text.substr(0, values + 8);
    for (int32_t t = 0; t < kGroupRows; ++t) text += (t ? ", " : "") + tuple;
    if (db_prepare_cursor(stream, &q.group_statement, text.c_str(), 0) != 0) {
      db_free_stmt(&q.group_statement);
      DB_stream_clear_xerr(stream);
      return nullptr;
    }
    q.group = kGroupRows;
  }
  return q.group > 1 ? q.group_statement : nullptr;
}

// The stored type of a layer's shapes by its geometry type code, as its constructor makes them
// (-1: by the points' entity, as the generic one); false for a type the road does not write.
bool stored_type_of(int32_t code, int* type) {
  switch (code) {
    case 1: *type = gse::kPoint; return true;
    case 2: case 3: *type = gse::kLineString; return true;
    case 4: case 5: *type = gse::kPolygon; return true;
    case 7: *type = gse::kMultiPoint; return true;
    case 8: case 9: *type = gse::kMultiLineString; return true;
    case 10: case 11: *type = gse::kMultiPolygon; return true;
    case 6: return false;  // the generic value under a collection's type
    default: *type = -1; return true;
  }
}

// The statement whose parameter arrays run as a COPY, prepared on first need: the insert with
// the shape's value expression replaced by one parameter. None for a versioned or raster insert,
// or one whose parameters are not the columns' and the shape's alone.
SQLHSTMT copy_statement(DB_STREAM* stream, DB_INSERT_QUEUE& q) {
  if (q.copy_state != 0) return q.copy_state > 0 ? q.copy_statement : nullptr;
  q.copy_state = -1;
  const DB_STREAM_WRITE* w = stream->write;
  if (w->state_id > 0 || stream->raster_column[0] || q.bindings.empty()) return nullptr;
  for (const DB_INSERT_QUEUE::Binding& b : q.bindings)
    if (!b.number) return nullptr;
  std::string text = q.text;
  if (w->shape_index >= 0) {
    char expression[DB_SHAPE_VALUE_SQL_SIZE];
    int32_t code = 0;
    db_layer_geometry_type(stream->layer ? stream->layer->layer_config : 0, &code);
    const size_t values = w->column_count + 1u + (DB_SHAPE_VALUE_PARAMETERS - 1u);
    if (!stream->layer || q.bindings.size() != values || !stored_type_of(code, &q.shape_type) ||
        S_make_shape_value_sql(stream, expression) != 0)
      return nullptr;
    const size_t at = text.find(expression);
    if (at == std::string::npos) return nullptr;
    text.replace(at, std::strlen(expression), "?");
    q.shape_points = static_cast<size_t>(w->shape_index);
  }
  if (db_prepare_cursor(stream, &q.copy_statement, text.c_str(), 0) != 0 ||
      !SQL_SUCCEEDED(SQLSetStmtAttr(q.copy_statement, SQL_ATTR_INSERT_BY_COPY, reinterpret_cast<SQLPOINTER>(1), 0)) ||
      !SQL_SUCCEEDED(SQLSetStmtAttr(q.copy_statement, SQL_ATTR_COPY_ASYNC,
                                    reinterpret_cast<SQLPOINTER>(SQL_COPY_ASYNC_ARRAYS_HELD), 0))) {
    db_free_stmt(&q.copy_statement);
    DB_stream_clear_xerr(stream);
    return nullptr;
  }
  q.copy_state = 1;
  return q.copy_statement;
}

// The row's stored shape as the layer's constructor would make it from the points and the
// annotation bound for the single insert, into q.shape_bytes (*null for a NULL shape): its
// fields are the ones the row's binding decoded from the derived-field trailer, its points the
// head and compressed feature before the trailer. False when the constructor would refuse the
// points or the annotation (the row then goes alone, the constructor's way, which reports it).
bool make_stored_shape(const DB_STREAM* stream, DB_INSERT_QUEUE& q, bool* null) {
  q.shape_bytes.clear();
  std::string_view points, anno;
  bool anno_null = false, counted = false;
  if (!bound_bytes(stream, q.bindings[q.shape_points], &points, null, &counted) ||
      !bound_bytes(stream, q.bindings[q.shape_points + 1], &anno, &anno_null, &counted))
    return false;
  if (*null) return true;
  const DB_STREAM_WRITE* w = stream->write;
  const auto* slot = static_cast<const DB_SHAPE_SLOT*>(w->slots[w->shape_index]);
  const DB_SHAPE_PARAMETERS& p = slot->parameters;
  const int entity = slot->shape.entity;
  const auto trailer = static_cast<size_t>(db_shape_trailer_size(stream, entity, p.numpoints));
  if (points.size() < gse::kPointsHeadSize + trailer || p.numpoints < 0) return false;
  // The feature is decoded in full by the stored value's input in the database, which refuses
  // the row (the COPY then goes back and its rows run one by one) when it does not decode.
  gse::Value& v = q.shape;
  std::string kept_anno = std::move(v.anno), kept_points = std::move(v.points);
  v = gse::Value{};
  v.anno = std::move(kept_anno);
  v.points = std::move(kept_points);
  v.anno.clear();
  v.type = static_cast<uint8_t>(q.shape_type < 0 ? gse::type_for_entity(entity) : q.shape_type);
  if (!gse::entity_fits(v.type, entity)) return false;
  v.points.assign(points.substr(0, points.size() - trailer));
  v.flags = gse::kHasPoints | gse::kHasNumPoints | gse::kHasGeometryType | gse::kHasSrid;
  v.entity = static_cast<int16_t>(entity);
  v.numpoints = p.numpoints;
  v.geometry_type = p.geometry_type;
  v.srid = p.srid;
  const double fields[gse::kFieldCount] = {p.xmin, p.ymin, p.xmax, p.ymax, p.zmin,
                                           p.zmax, p.mmin, p.mmax, p.area, p.length};
  for (int f = 0; f < gse::kFieldCount; ++f)
    if (slot->decoded[3 + f] == 0) v.set(static_cast<gse::Field>(f), fields[f]);
  if (!anno_null) {
    if (anno.size() > gse::kMaxAnnoText) return false;
    v.anno.assign(anno);
    v.flags |= gse::kHasAnno;
  }
  gse::serialize_into(v, q.shape_bytes);
  return true;
}

// The rows as one COPY: 0 with all written or on their way (then the queue's rows are the
// batch in flight), 1 when it went back whole or is a single row (the rows are to go one by
// one), or the failure of a unit of work rolled back.
int write_by_copy(DB_STREAM* stream, DB_INSERT_QUEUE& q, int32_t* written) {
  if (q.rows < 2) return 1;
  const int outcome = write_sets(stream, q.copy_statement, q, 0, 1, q.rows, written);
  if (outcome != kOnItsWay) return outcome;
  std::swap(q.records, q.records_in_flight);
  q.swap_batch(q.in_flight);
  q.copy_in_flight = true;
  return 0;
}

int merge_written_extents(DB_STREAM* stream, const DB_INSERT_QUEUE& q, int32_t written) {
  for (int32_t r = 0; r < written; ++r) {
    if (!q.has_extent[r]) continue;
    const double* e = &q.extents[4 * static_cast<size_t>(r)];
    if (int status = db_stream_merge_extent(stream, e[0], e[1], e[2], e[3]); status != 0) return status;
  }
  return 0;
}

// Waits for the COPY on its way: 0 with its rows written, else its rows run one by one as a
// COPY that went back at once would (the failing row's status), or the failure of a unit of
// work rolled back. The rows written join the running extent; the queue's own rows stay.
int collect_in_flight(DB_STREAM* stream, DB_INSERT_QUEUE& q, int32_t* written) {
  *written = 0;
  if (!q.copy_in_flight) return 0;
  q.copy_in_flight = false;
  q.swap_batch(q.in_flight);  // the batch in flight is the queue's for now
  int32_t done = 0;
  int status = 0;
  try {
    SQLHSTMT statement = q.copy_statement;
    status = sets_outcome(stream, statement, SQLExecute(statement), q.rows, &done);
    if (status == 1) {
      std::swap(q.records, q.records_in_flight);  // the queue's own layout is made again
      q.relaid = true;
      choose_columns(stream, q, true);
      lay_out(q);
      status = write_one_by_one(stream, statement, q, 0, &done);
    }
  } catch (const std::bad_alloc&) {
    status = GVB_SERVER_NO_MEMORY;
  }
  const int merged = merge_written_extents(stream, q, done);
  if (status == 0) status = merged;
  q.swap_batch(q.in_flight);
  q.in_flight.rows = 0;
  q.in_flight.extents.clear();
  q.in_flight.has_extent.clear();
  *written = done;
  return status;
}

// The road of the stream's rows, chosen at its first row (when the shape's points are bound):
// the COPY road where the insert allows it, queuing the columns' values and each shape's stored
// value; else every bound value.
void choose_road(DB_STREAM* stream, DB_INSERT_QUEUE& q) {
  const bool copy = copy_statement(stream, q) != nullptr;
  q.queued.clear();
  for (size_t k = 0; k < q.bindings.size(); ++k) {
    if (copy && k == q.shape_points) {
      k += DB_SHAPE_VALUE_PARAMETERS - 1;
      continue;
    }
    if (q.bindings[k].number) q.queued.push_back(k);
  }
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
  if (w->queue) db_free_stmt(&w->queue->group_statement);
  if (w->queue) db_free_stmt(&w->queue->copy_statement);
  delete w->queue;
  w->queue = nullptr;
}

int DB_stream_queue_insert_row(DB_STREAM* stream, const int16_t* null_flags, void** values) {
  DB_STREAM_WRITE* w = stream->write;
  if (!w || !w->buffers_ready || !null_flags || !values) return GVB_INVALID_POINTER;
  if (stream->auto_log) return GVB_INVALID_PARAM_VALUE;
  int status = S_insert_row_bound(stream, null_flags, values);
  if (status != 0) return status;
  DB_INSERT_QUEUE* q = queue_of(w);
  if (!q) return GVB_SERVER_NO_MEMORY;
  try {
    if (q->copy_state == 0) choose_road(stream, *q);
    // A shape the COPY road cannot carry is not queued, before it takes a feature id.
    bool null_shape = false;
    const bool stored_shape = q->copy_state > 0 && q->shape_points != SIZE_MAX;
    if (stored_shape && !make_stored_shape(stream, *q, &null_shape)) return DB_INSERT_ROW_ALONE;
    int32_t feature_id = 0;
    double extent[4] = {};
    int present = 0;
    status = S_insert_row_number(stream, null_flags, &feature_id);
    if (status == 0) status = S_insert_row_extent(stream, null_flags, values, extent, &present);
    if (status != 0) return status;
    for (size_t k : q->queued)
      if (!copy_bound_value(stream, q->bindings[k], q->values[k])) {
        q->truncate_to_rows();
        return DB_INVALID_COLUMN_TYPE;
      }
    if (stored_shape) {
      q->stored.offsets.push_back(q->stored.bytes.size());
      q->stored.bytes += q->shape_bytes;
      q->stored.indicators.push_back(null_shape ? kNull : static_cast<SQLLEN>(q->shape_bytes.size()));
    }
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
  if (!stream || !stream->write || !stream->write->queue) return;
  // Reached after another failure, which is the one reported: the COPY on its way ends as it
  // would at the next write.
  DB_stream_wait_queued_inserts(stream, nullptr);
  stream->write->queue->clear();
}

int DB_stream_write_queued_inserts(DB_STREAM* stream, int32_t* written) {
  int32_t done = 0, before = 0;
  if (written) *written = 0;
  DB_INSERT_QUEUE* q = stream && stream->write ? stream->write->queue : nullptr;
  if (!q || (q->rows == 0 && !q->copy_in_flight)) return 0;
  // The COPY on its way first: the queue's rows follow its rows, and none of them is written
  // when it failed. Then the rows as one COPY where the insert allows it (sent while the caller
  // goes on), else whole groups of rows through the statement that inserts several and the rest
  // as an array of single rows; what goes back whole goes again one row at a time.
  int status = 0;
  try {
    // The rows laid out while the COPY on its way still runs (it reads its own records).
    if (q->copy_state > 0 && q->rows > 0) {
      choose_columns(stream, *q, true);
      lay_out(*q);
    }
  } catch (const std::bad_alloc&) {
    status = GVB_SERVER_NO_MEMORY;
  }
  q->relaid = false;
  const int collected = collect_in_flight(stream, *q, &before);
  if (status == 0) status = collected;
  try {
    if (status == 0 && q->rows > 0 && q->copy_state > 0) {
      if (q->relaid) {
        choose_columns(stream, *q, true);
        lay_out(*q);
      }
      status = write_by_copy(stream, *q, &done);
      if (status == 1) status = write_one_by_one(stream, q->copy_statement, *q, 0, &done);
    } else if (status == 0 && q->rows > 0) {
      choose_columns(stream, *q, false);
      lay_out(*q);
      SQLHSTMT group = q->rows >= kGroupRows ? group_statement(stream, *q) : nullptr;
      const int32_t sets = group ? q->rows / q->group : 0;
      int outcome = sets ? write_sets(stream, group, *q, 0, q->group, sets, &done) : 0;
      if (outcome == 0 && done < q->rows)
        outcome = write_sets(stream, stream->statements[0], *q, done, 1, q->rows - done, &done);
      if (outcome == 0 && done < q->rows) outcome = 1;
      if (outcome == 1) outcome = write_one_by_one(stream, stream->statements[0], *q, done, &done);
      status = outcome;
    }
  } catch (const std::bad_alloc&) {
    status = GVB_SERVER_NO_MEMORY;
  }
  if (q->copy_state <= 0 && stream->statements[0]) {  // the COPY road leaves the single insert's bindings alone
    const int rebound = bind_single_row(stream, *q);
    if (status == 0) status = rebound;
  }
  const int merged = merge_written_extents(stream, *q, done);
  if (status == 0) status = merged;
  q->clear();
  if (written) *written = before + done;
  return status;
}

int DB_stream_wait_queued_inserts(DB_STREAM* stream, int32_t* written) {
  int32_t done = 0;
  if (written) *written = 0;
  DB_INSERT_QUEUE* q = stream && stream->write ? stream->write->queue : nullptr;
  if (!q || !q->copy_in_flight) return 0;
  const int status = collect_in_flight(stream, *q, &done);
  if (written) *written = done;
  return status;
}

int db_insert_queue_set_text(DB_STREAM_WRITE* w, const char* text) {
  DB_INSERT_QUEUE* q = queue_of(w);
  if (!q) return GVB_SERVER_NO_MEMORY;
  try {
    q->text = text;
  } catch (const std::bad_alloc&) {
    return GVB_SERVER_NO_MEMORY;
  }
  return 0;
}

}  // extern "C"
