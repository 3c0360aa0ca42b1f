// The column set of a stream's statement: the column answer of the server (definitions, shape
// flags and coordinate references, raster column ids), the row's value storage with its
// annotation and CAD holders, the bindings, and the column names that requests send.
#include <cstdlib>
#include <cstring>

#include "core/clnt_stream.h"

namespace gvb_client {

namespace {

// Builds and tears down what a stream knows of its statement's columns, and checks and sends
// column names for requests. read_statement_columns drops the former set, reads the definitions,
// makes the per-column arrays, and then takes flags and a coordinate reference for a shape column
// through read_shape_column. allocate_row_storage relies on those definitions and flags, so it has
// to run after it. The arrays are parallel, indexed by column and owned by the stream until
// free_statement_columns.
int read_shape_column(GV_STREAM* s, int i) {
  chanlsys* ch = s->connection->channel;
  if (CH_read_long(ch, &s->shape_flags[i]) != 0) return GVB_NET_FAILURE;
  if (const int rc = GmCoordRefCreate(&s->coordrefs[i]); rc != 0) return GVS_map_shape_error_to_client(rc);
  const int rc = CH_read_coordref(ch, s->coordrefs[i]);
  if (rc != 0) return rc == GVB_READ_NO_MEMORY ? GVB_CLIENT_NO_MEMORY : GVB_NET_FAILURE;
  return GVS_rebuild_transmitted_coordsys(s->coordrefs[i]);
}

}  // namespace

int read_statement_columns(GV_STREAM* s, ColumnAnswer answer) {
  chanlsys* ch = s->connection->channel;
  // The former set goes before the answer is read, so a failed read leaves the stream with no
  // columns instead of stale ones.
  free_statement_columns(s);
  int16_t count = 0;
  column_def* defs = nullptr;
  int rc = CH_read_column_def(ch, &count, &defs);
  if (rc != 0) return rc == GVB_READ_NO_MEMORY ? GVB_CLIENT_NO_MEMORY : GVB_NET_FAILURE;
  // Stored before the allocations below, so that free_statement_columns can release the
  // definitions after a failure.
  s->row.column_count = count;
  s->row.columns = defs;
  // At least one element, since calloc of 0 may return null and would look like missing memory for
  // a statement without columns.
  const size_t n = count > 0 ? static_cast<size_t>(count) : 1;
  s->shape_flags = static_cast<int32_t*>(std::calloc(n, sizeof(int32_t)));
  s->coordrefs = static_cast<GV_COORDREF**>(std::calloc(n, sizeof(GV_COORDREF*)));
  s->bindings = static_cast<column_binding*>(std::calloc(n, sizeof(column_binding)));
  if (!s->shape_flags || !s->coordrefs || !s->bindings) return GVB_CLIENT_NO_MEMORY;
  // The row borrows the stream's array; free_statement_columns frees it once, as shape_flags, and
  // only nulls this pointer.
  s->row.compress_flags = s->shape_flags;
  s->raster_column_id = 0;
  // A write's answer names its first raster column's id before the shape columns.
  if (answer == ColumnAnswer::kDefinitions) return 0;
  bool raster_seen = false;
  if (answer == ColumnAnswer::kWrite) {
    for (int i = 0; i < count; ++i) raster_seen |= defs[i].column_type == SB_COLUMN_RASTER;
    if (raster_seen && CH_read_long(ch, &s->raster_column_id) != 0) return GVB_NET_FAILURE;
  }
  // Reads follow column order because the server sends them so; the first failure ends the loop.
  // With several raster columns in a query, the last id read stays in the stream.
  for (int i = 0; rc == 0 && i < count; ++i) {
    if (defs[i].column_type == SB_COLUMN_SHAPE) rc = read_shape_column(s, i);
    else if (defs[i].column_type == SB_COLUMN_RASTER && answer == ColumnAnswer::kQuery)
      rc = CH_read_long(ch, &s->raster_column_id) == 0 ? 0 : GVB_NET_FAILURE;
  }
  return rc;
}

void free_statement_columns(GV_STREAM* s) {
  // Row values go first, while the column count and definitions still describe them; the loop over
  // the coordinate references needs the count too.
  GVS_free_row_pointers(&s->row);
  if (s->coordrefs)
    for (int i = 0; i < s->row.column_count; ++i)
      if (s->coordrefs[i]) GmCoordRefFree(s->coordrefs[i]);
  std::free(s->coordrefs);
  std::free(s->row.columns);
  std::free(s->shape_flags);
  std::free(s->bindings);
  std::free(s->own_indicator);
  s->coordrefs = nullptr;
  s->row.columns = nullptr;
  s->row.column_count = 0;
  s->row.compress_flags = nullptr;
  s->shape_flags = nullptr;
  s->bindings = nullptr;
  s->own_indicator = nullptr;
  s->plugin_filter = 0;
}

int allocate_row_storage(GV_STREAM* s) {
  GVS_free_row_pointers(&s->row);
  int rc = GVS_allocate_row_pointers(&s->row, 0);
  // The library's out-of-memory status becomes the client's own; other statuses pass through.
  if (rc != 0) return rc == GVB_READ_NO_MEMORY ? GVB_CLIENT_NO_MEMORY : rc;
  for (int i = 0; i < s->row.column_count; ++i) {
    // Columns start as null, so a value that is not set later is not taken for data.
    s->row.indicators[i] = SB_VALUE_NULL;
    if (s->row.columns[i].column_type != SB_COLUMN_SHAPE) continue;
    if (GVS_feature_fit_records(static_cast<GmShape*>(s->row.slots[i]), s->shape_flags[i]) != 0)
      return GVB_CLIENT_NO_MEMORY;
  }
  return 0;
}

bool write_column_names(chanlsys* ch, int16_t count, const char** columns) {
  // The count goes out first and is followed by exactly that many strings; a failed write stops
  // the list.
  if (CH_write_short(ch, count) != 0) return false;
  for (int i = 0; i < count; ++i)
    if (CH_write_dynamic_string(ch, columns[i]) != 0) return false;
  return true;
}

int check_column_names(int16_t count, const char** columns, size_t limit) {
  if (!columns) return GVB_INVALID_POINTER;
  for (int i = 0; i < count; ++i) {
    if (!columns[i]) return GVB_INVALID_POINTER;
    const size_t length = std::strlen(columns[i]);
    // The limit counts the terminator: with limit 32 a name of 31 characters passes and one of 32
    // is refused. Limit 0 sets no upper bound.
    if (length == 0 || (limit > 0 && length >= limit)) return GVB_INVALID_PARAM_VALUE;
  }
  return 0;
}

}  // namespace gvb_client

extern "C" int GVS_init_column_bind_info(int32_t count, void* records) {
  auto* bindings = static_cast<column_binding*>(records);
  // Zeroed records read as unbound, with null variable and indicator. A null array is accepted and
  // nothing is done.
  for (int32_t i = 0; bindings && i < count; ++i) bindings[i] = {};
  return 0;
}
