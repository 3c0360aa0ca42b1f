// A stream plug-in for the tests, built against the installed interface and the client library.
// Its string input chooses what it does:
//   "read"           rows echo the scalar inputs, one row per shape input with that shape;
//   "layer:<table>"  rows are the NAME and SHAPE of the table's layer, queried through the
//                    internal connection;
//   "write:<table>"  it takes rows of (ID, NAME) and inserts them into the table through the
//                    internal connection;
//   "describe:none", "describe:zero"  its description is missing or has no columns;
//   "close:<status>" rows as "read", and SSA_close answers <status>;
//   "bad:text", "bad:anno", "bad:blob", "bad:blobsize"  rows as "read" whose first row has a
//                    value the host cannot carry (a text longer than its column, an annotation
//                    text without its end, a blob longer or shorter than it can be), its last
//                    error naming it.
// As the filter of a query (a stream with columns) its text "drop:<value>" drops the rows whose
// first string column is <value>; an empty text passes every row.
// Variants built from this file: SSA_INIT_FAILS, SSA_UNKNOWN_CODE (SSA_fetch answers 17),
// SSA_CRASHES_IN_FETCH, SSA_LACKS_LAST_ERROR.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "include/gvb81.h"
#include "client/core/ssa_plugin_support.h"
#include "gm/gm81.h"
#include "system/anno.h"
#include "tendr/gvb_ssa.h"

namespace {

using ssa_plugin::column;
using ssa_plugin::fail;
using ssa_plugin::last_error;


enum class Mode { kRead, kLayer, kWrite, kFilter };

struct Query {
  Mode mode = Mode::kRead;
  int16_t i16 = 0;
  int32_t i32 = 0;
  float f = 0;
  double d = 0;
  std::string text;
  std::vector<unsigned char> blob;
  GV_DATE date{};
  std::vector<GV_SHAPE*> shapes;
  std::string table;
  std::string drop;
  int handle = 0;
  int close_status = 0;  // what SSA_close answers
  std::vector<int32_t> types;  // filter: the query's column types
  int next = 0;      // next row of read mode
  bool pending = false;  // filter: the row handed in passes
  bool executed = false;
  GV_STREAM* stream = nullptr;  // of the internal connection
  std::vector<std::string> names;  // layer rows
  std::vector<GV_SHAPE*> layer_shapes;
};

std::vector<Query*> queries;

// The read and layer modes' columns.
const column_def kRowColumns[] = {column("SMALL", GV_COLUMN_SMALLINT, 2), column("WHOLE", GV_COLUMN_INTEGER, 4),
                                  column("SINGLE", GV_COLUMN_FLOAT, 4),   column("DOUBLE", GV_COLUMN_DOUBLE, 8),
                                  column("TEXT", GV_COLUMN_STRING, 64),   column("DATA", GV_COLUMN_BLOB, 60000),
                                  column("WHEN", GV_COLUMN_DATE, 36),     column("SHAPE", GV_COLUMN_SHAPE, 0)};
const column_def kWriteColumns[] = {column("ID", GV_COLUMN_INTEGER, 4), column("NAME", GV_COLUMN_STRING, 20)};

Query* find(int32_t handle) {
  return handle > 0 && handle <= static_cast<int32_t>(queries.size()) ? queries[handle - 1] : nullptr;
}

// The layer's rows through the internal connection.
int query_layer(Query* q, GV_CONNECTION* connection) {
  int rc = GV_stream_create(connection, &q->stream);
  if (rc != 0) return fail(rc, "GV_stream_create failed");
  const char* columns[] = {"NAME", "SHAPE"};
  char* tables[] = {q->table.data()};
  GV_SQL_CONSTRUCT construct{1, tables, nullptr};
  if ((rc = GV_stream_query(q->stream, 2, columns, &construct)) != 0) return fail(rc, "GV_stream_query failed");
  if ((rc = GV_stream_execute(q->stream)) != 0) return fail(rc, "GV_stream_execute failed");
  while ((rc = GV_stream_fetch(q->stream)) == 0) {
    char name[64] = {};
    GV_SHAPE* shape = nullptr;
    GV_shape_create(nullptr, &shape);
    if (GV_stream_get_string(q->stream, 1, name) != 0 || GV_stream_get_shape(q->stream, 2, shape) != 0)
      return fail(-1, "a layer row could not be read");
    q->names.push_back(name);
    q->layer_shapes.push_back(shape);
  }
  GV_stream_free(q->stream);
  q->stream = nullptr;
  return rc == -4 ? 0 : fail(rc, "GV_stream_fetch failed");
}

// The first row's value that the host cannot carry, as a faulty plug-in would give it; the
// plug-in itself answers success.
int spoil(const std::string& what, void** values) {
  static char long_text[301];
  if (what == "text") {
    std::memset(long_text, 't', 300);
    values[4] = long_text;  // the plug-in's own text, longer than the column's 64 characters
    return fail(0, "a text of 300 characters");
  }
  if (what == "anno") {
    auto* shape = static_cast<GV_SHAPE*>(values[7]);
    GV_ANNO* anno = nullptr;
    if (!shape->anno && (GV_anno_create(&anno) != 0 || GV_shape_set_anno(shape, anno) != 0))
      return fail(-13, "no annotation");
    GV_anno_free(anno);
    std::memset(shape->anno->text, 'a', sizeof shape->anno->text);
    return fail(0, "an annotation text without its end");
  }
  auto* blob = static_cast<GV_BLOB*>(values[5]);
  blob->length = what == "blob" ? blob->capacity + 1 : -2;
  return fail(0, "a blob of " + std::to_string(blob->length) + " bytes");
}

}  // namespace

extern "C" {

int SSA_init(int32_t* handle, GV_CONNECTION* connection, int16_t count, const SSA_INPUT_DESC* inputs,
             void* const* values, int16_t column_count, const column_def* columns, const SSA_SETTINGS* settings,
             GV_COORDREF* coordref) {
  (void)settings;
#ifdef SSA_INIT_FAILS
  return fail(-7, "init refused by the test plug-in");
#endif
  auto* q = new Query;
  for (int i = 0; i < count; ++i) {
    const void* v = values[i];
    switch (inputs[i].type) {
      case SSA_SMALLINT: std::memcpy(&q->i16, v, 2); break;
      case SSA_INTEGER: std::memcpy(&q->i32, v, 4); break;
      case SSA_FLOAT: std::memcpy(&q->f, v, 4); break;
      case SSA_DOUBLE: std::memcpy(&q->d, v, 8); break;
      case SSA_STRING:
        if (std::strlen(static_cast<const char*>(v)) != static_cast<size_t>(inputs[i].length))
          return fail(-9, "a string input whose length is not its description's");
        q->text = static_cast<const char*>(v);
        break;
      case SSA_BLOB: {
        const auto* blob = static_cast<const GV_BLOB*>(v);
        q->blob.assign(blob->data, blob->data + blob->length);
        break;
      }
      case SSA_DATE: std::memcpy(&q->date, v, sizeof q->date); break;
      case SSA_SHAPE: {
        GV_SHAPE* copy = nullptr;
        if (GV_shape_create(nullptr, &copy) != 0 || GV_shape_duplicate(static_cast<const GV_SHAPE*>(v), copy) != 0)
          return fail(-11, "a shape input could not be copied");
        q->shapes.push_back(copy);
        break;
      }
      default: return fail(-12, "an input of an unknown type");
    }
  }
  if (column_count > 0) {
    q->mode = Mode::kFilter;
    for (int i = 0; i < column_count; ++i) q->types.push_back(columns[i].column_type);
    if (q->text.rfind("drop:", 0) == 0) q->drop = q->text.substr(5);
  } else if (q->text.rfind("layer:", 0) == 0) {
    q->mode = Mode::kLayer;
    q->table = q->text.substr(6);
  } else if (q->text.rfind("close:", 0) == 0) {
    q->close_status = std::atoi(q->text.c_str() + 6);
  } else if (q->text.rfind("write:", 0) == 0) {
    q->mode = Mode::kWrite;
    q->table = q->text.substr(6);
    int rc = GV_stream_create(connection, &q->stream);
    const char* names[] = {"ID", "NAME"};
    if (rc == 0) rc = GV_stream_insert_table(q->stream, q->table.c_str(), 2, names);
    if (rc != 0) return fail(rc, "the insert into " + q->table + " failed with " + std::to_string(rc));
  }
  if (coordref && !q->shapes.empty()) GV_shape_get_coordref(q->shapes[0], coordref);
  queries.push_back(q);
  *handle = q->handle = static_cast<int32_t>(queries.size());
  return 0;
}

int SSA_describe(int32_t handle, GV_CONNECTION*, int16_t* count, column_def** columns) {
  Query* q = find(handle);
  if (!q) return fail(-2, "no such query");
  if (q->text == "describe:none") {
    *count = 3;
    *columns = nullptr;
    return 0;
  }
  const bool write = q->mode == Mode::kWrite;
  const int16_t n = q->text == "describe:zero" ? 0 : write ? 2 : 8;
  *count = n;
  *columns = static_cast<column_def*>(std::calloc(8, sizeof(column_def)));
  std::memcpy(*columns, write ? kWriteColumns : kRowColumns, sizeof(column_def) * (write ? 2 : 8));
  return 0;
}

int SSA_exec(int32_t handle, GV_CONNECTION* connection, void** values, int16_t* indicators, int32_t final) {
  Query* q = find(handle);
  if (!q) return fail(-2, "no such query");
  switch (q->mode) {
    case Mode::kFilter:
      if (final) return 0;
      q->pending = true;
      for (size_t i = 0; !q->drop.empty() && i < q->types.size(); ++i) {
        if (q->types[i] != GV_COLUMN_STRING) continue;
        if (indicators[i] == GV_INDICATOR_VALUE && q->drop == static_cast<const char*>(values[i])) q->pending = false;
        break;
      }
      return 0;
    case Mode::kWrite: {
      if (final) return 0;
      int32_t id = 0;
      std::memcpy(&id, values[0], 4);
      int rc = GV_stream_set_integer(q->stream, 1, &id);
      if (rc == 0) rc = GV_stream_set_string(q->stream, 2, indicators[1] == GV_INDICATOR_VALUE ? static_cast<const char*>(values[1]) : nullptr);
      if (rc == 0) rc = GV_stream_execute(q->stream);
      if (rc != 0) return fail(rc, "the insert into " + q->table + " failed with " + std::to_string(rc));
      return 0;
    }
    case Mode::kLayer:
      q->next = 0;
      q->names.clear();
      return q->executed ? 0 : (q->executed = true, query_layer(q, connection));
    case Mode::kRead:
      q->next = 0;
      return 0;
  }
  return 0;
}

int SSA_fetch(int32_t handle, GV_CONNECTION*, void** values, int16_t* indicators) {
  Query* q = find(handle);
  if (!q) return fail(-2, "no such query");
  if (q->mode == Mode::kFilter) {
    const bool pass = q->pending;
    q->pending = false;
    return pass ? 0 : -4;
  }
#ifdef SSA_UNKNOWN_CODE
  return fail(17, "an answer the host does not know");
#endif
#ifdef SSA_CRASHES_IN_FETCH
  std::signal(SIGSEGV, SIG_DFL);  // the signal's own end, whatever handler the build installed
  std::raise(SIGSEGV);
#endif
  const bool layer = q->mode == Mode::kLayer;
  const size_t rows = layer ? q->names.size() : q->shapes.size();
  if (static_cast<size_t>(q->next) >= rows) return -4;
  const int row = q->next++;
  for (int i = 0; i < 8; ++i) indicators[i] = layer ? GV_INDICATOR_NULL : GV_INDICATOR_VALUE;
  if (layer) {
    indicators[4] = indicators[7] = GV_INDICATOR_VALUE;
    std::snprintf(static_cast<char*>(values[4]), 65, "%s", q->names[row].c_str());
    return GV_shape_duplicate(q->layer_shapes[row], static_cast<GV_SHAPE*>(values[7])) == 0 ? 0 : fail(-13, "copy");
  }
  std::memcpy(values[0], &q->i16, 2);
  const int32_t whole = q->i32 + row;
  std::memcpy(values[1], &whole, 4);
  std::memcpy(values[2], &q->f, 4);
  std::memcpy(values[3], &q->d, 8);
  std::snprintf(static_cast<char*>(values[4]), 65, "%s#%d", q->text.c_str(), q->handle);
  auto* blob = static_cast<GV_BLOB*>(values[5]);
  // No blob input: an empty vector has no buffer to copy from, and the column is NULL.
  if (!q->blob.empty()) std::memcpy(blob->data, q->blob.data(), q->blob.size());
  blob->length = static_cast<int32_t>(q->blob.size());
  if (blob->length == 0) indicators[5] = GV_INDICATOR_NULL;
  std::memcpy(values[6], &q->date, sizeof q->date);
  if (GV_shape_duplicate(q->shapes[row], static_cast<GV_SHAPE*>(values[7])) != 0) return fail(-13, "copy");
  return row == 0 && q->text.rfind("bad:", 0) == 0 ? spoil(q->text.substr(4), values) : 0;
}

int SSA_close(int32_t handle, GV_CONNECTION*, int32_t) {
  Query* q = find(handle);
  if (!q) return 0;
  if (q->stream) GV_stream_free(q->stream);
  for (GV_SHAPE* shape : q->shapes) GV_shape_free(shape);
  for (GV_SHAPE* shape : q->layer_shapes) GV_shape_free(shape);
  const int status = q->close_status;
  delete q;
  queries[handle - 1] = nullptr;
  return status == 0 ? 0 : fail(status, "close refused by the test plug-in");
}

int SSA_free_description(column_def* columns) {
  std::free(columns);
  return 0;
}

#ifndef SSA_LACKS_LAST_ERROR
int SSA_get_last_error(char* text) {
  std::snprintf(text, SSA_ERROR_TEXT_SIZE, "%s", last_error);
  return 0;
}
#endif

}  // extern "C"
