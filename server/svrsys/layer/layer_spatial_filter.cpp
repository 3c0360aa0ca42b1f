// Spatial filters: the filter set of a stream, the statement rebuilt with the envelope-overlap
// predicate on a search shape, and the exact tests of fetched shapes by search method.
#include "svrsys/layer/layer_spatial_filter.h"

#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "svrsys/db_core.h"
#include "svrsys/db_instance.h"
#include "svrsys/db_layer.h"
#include "svrsys/db_names.h"
#include "svrsys/db_stream.h"
#include "svrsys/layer/layer_fetch_buffers.h"
#include "svrsys/layer/layer_info.h"
#include "svrsys/layer/layer_query_build.h"
#include "svrsys/layer/layer_shape_value.h"
#include "system/cfeature.h"
#include "system/gvb_status.h"

namespace {

// Several library calls below report memory failure with codes of their own; map_shape,
// decode_status and make_search_blob turn those into this one status, so callers compare against a
// single value.
constexpr int kNoMemory = GVB_SERVER_NO_MEMORY;
constexpr int kLayerMismatch = -24;
constexpr int kLoadOnly = -77;
constexpr int32_t kLoadOnlyFlag = 0x100000;
// Marks the lower corner of the search envelope as not set. It is the largest int32_t, and it is
// paired with 0 in the upper corner when an envelope is withdrawn.
constexpr int32_t kNotSet = 2147483647;
constexpr int kBlobSlack = 95;  // head and derived-field trailer beyond the compressed feature

// Entity flags of the search shape (layer eflags bits) and its constructor.
struct SearchShapeKind {
  // Passed both to the allocation and to the compression of the search shape, so it has to match
  // the geometry generated: 2 goes with the point, 8 with the line, 16 with the rectangle.
  int32_t entity_flag;
  const char* constructor;
};

// The out-of-memory code is tested before the general mapping because it belongs to the
// compression library's codes, not to the shape library's error range that the mapping is called
// for elsewhere.
int map_shape(int code) { return code == GVS_COMP_NO_MEMORY ? kNoMemory : GVS_map_shape_error_to_gvb(code); }

// A feature decode's failure as a status: the library's out-of-memory answer is -12.
int decode_status(int code) { return code == GVS_COMP_NO_MEMORY ? kNoMemory : code; }

// The set carries its specs as untyped pointers; the cast is valid for sets made by
// GVS_generate_feature_specs, which stores GmSearchSpec records in filter order, so index i names
// both the filter and its spec.
GmSearchSpec* spec_of(const GVS_FILTER_SET* set, int i) { return static_cast<GmSearchSpec*>(set->specs[i]); }

// Accepts a null state and an index past the table count, so callers need no checks of their own.
// An entry with registration id 0 does not count as versioned.
bool versioned_entry(const DB_STATE_QUERY* state, int i) {
  return state && state->kind != 0 && i < state->table_count && state->tables[i].registration_id != 0;
}

// The alias of the versioned entry whose table is the layer's, or empty.
std::string layer_alias(DB_STREAM* stream) {
  // Table names in the state record may lack an owner, so each is parsed with the stream's user at
  // hand and then compared without regard to case on owner and table. The first match wins.
  const DB_STATE_QUERY* state = stream->query->state_query;
  const LAYER* l = stream->layer;
  if (!state || state->kind == 0) return "";
  for (int i = 0; i < state->table_count; ++i) {
    if (!versioned_entry(state, i)) continue;
    char database[32], owner[32], table[160];
    db_parse_table_name(stream->instance, state->tables[i].table_name, stream->user ? stream->user : "", database,
                        owner, table);
    if (strcasecmp(owner, l->owner) == 0 && strcasecmp(table, l->table_name) == 0) return state->tables[i].alias;
  }
  return "";
}

// How the statement names the layer's columns: by the alias of its versioned entry, bare for a
// one-table query whose state record has no entries (as the worked texts show), else by owner
// and table.
std::string column_prefix(DB_STREAM* stream) {
  // The result carries its trailing dot, so callers append a column name directly: alias A gives
  // "A.", owner GIS with table ROADS gives "GIS.ROADS.", and a bare column gets an empty prefix.
  DB_LAYER_QUERY* q = stream->query;
  std::string alias = layer_alias(stream);
  if (!alias.empty()) return alias + ".";
  if (q->state_query && q->state_query->table_count == 0 && q->table_count <= 1) return "";
  return std::string(stream->layer->owner) + "." + stream->layer->table_name + ".";
}

// Reduces a qualified name to what follows its last dot, "ROADS.SHAPE" to "SHAPE", because the
// appended item uses it as a column alias, which cannot be qualified. A name without a dot comes
// back whole.
std::string last_name_part(const char* column) {
  const char* dot = std::strrchr(column, '.');
  return dot ? dot + 1 : column;
}

// The layer among the tables: a query table naming it, or, without tables, the stream's own
// table (empty or the layer's).
int layer_among_tables(DB_STREAM* stream, const LAYER* l, int count, char** tables) {
  // The load-only state is tested before the names, so such a layer is refused with -77 even when
  // the tables would match.
  if (l->layer_config & kLoadOnlyFlag) return kLoadOnly;
  const char* user = stream->user ? stream->user : "";
  if (count > 0) {
    for (int i = 0; i < count; ++i) {
      char database[32], owner[32], table[160];
      db_parse_table_name(stream->instance, tables[i], user, database, owner, table);
      if (strcasecmp(owner, l->owner) == 0 && strcasecmp(table, l->table_name) == 0) return 0;
    }
    return kLayerMismatch;
  }
  // Without a table list an empty stream table name is accepted, since the caller then takes the
  // table name from the layer; a name already set has to agree in owner and table.
  if (!stream->table_name[0] ||
      (strcasecmp(stream->owner, l->owner) == 0 && strcasecmp(stream->table_name, l->table_name) == 0))
    return 0;
  return kLayerMismatch;
}

// Pointer and count are reset together, so a second call finds nothing to free. It also cleans up
// a half-built array, because the pointers come from calloc and free accepts null.
void free_results(DB_STREAM* stream) {
  if (stream->row_buffers)
    for (int i = 0; i < stream->row_buffer_count; ++i) std::free(stream->row_buffers[i]);
  std::free(stream->row_buffers);
  stream->row_buffers = nullptr;
  stream->row_buffer_count = 0;
}

// Appends the row id and the shape the tests need to the select text; marks what it added.
// Returns the item text; `predicate_column` gets how the statement names the spatial column.
std::string filter_items(DB_STREAM* stream, bool& row_id_added, bool& shape_added) {
  DB_LAYER_QUERY* q = stream->query;
  DB_FETCH_STATE* f = q->fetch;
  const LAYER* l = stream->layer;
  const std::string prefix = column_prefix(stream);
  const std::string col = last_name_part(l->spatial_column);
  // An index at or beyond column_count belongs to a column appended by an earlier call. It counts
  // as missing here, because the kept select text does not contain it and the new statement has to
  // append it again.
  const bool shape_present = f->shape_index >= 0 && f->shape_index < f->column_count && q->shape_selected;
  const bool row_id_present = f->row_id_index >= 0 && f->row_id_index < f->column_count;
  std::string item;
  row_id_added = !row_id_present;
  shape_added = !shape_present;
  // With prefix "A." and spatial column SHAPE, both items missing give ", A.GV_ROW_ID,
  // A.SHAPE..Points SHAPE ". The leading commas continue the select list and the final blank
  // separates it from the from clause.
  if (row_id_added) item += ", " + prefix + "GV_ROW_ID";
  if (shape_added) item += ", " + prefix + l->spatial_column + "..Points " + col;
  if (!item.empty()) item += ' ';
  // Filled in when empty and otherwise left alone, so an expression set earlier by the query
  // survives repeated rebuilds. The shape expression below follows the same rule.
  if (!q->row_id_expression[0])
    std::snprintf(q->row_id_expression, sizeof q->row_id_expression, "%s", (prefix + "GV_ROW_ID").c_str());
  if (!q->shape_expression[0])
    std::snprintf(q->shape_expression, sizeof q->shape_expression, "%s",
                  (prefix + l->spatial_column + "..Points").c_str());
  return item;
}

// The fetch state's columns after the appended row id and shape (result order: annotation,
// row id, shape after the described columns).
void place_appended(DB_STREAM* stream, bool row_id_added, bool shape_added) {
  DB_FETCH_STATE* f = stream->query->fetch;
  // Counts again from the described columns, so repeated rebuilds do not pile up appended columns.
  // With 3 described columns, an annotation and both items added, the annotation keeps its place,
  // the row id gets index 4, the shape index 5, and the total is 6.
  f->total_count = static_cast<int16_t>(f->column_count + (f->annotation_index >= 0 ? 1 : 0));
  // Keeps the annotation bit alone; the row id and shape bits are set again below for what this
  // statement really appends.
  f->appended &= DB_FETCH_APPENDED_ANNOTATION;
  if (f->row_id_index >= f->column_count) f->row_id_index = -1;
  if (f->shape_index >= f->column_count) f->shape_index = -1;
  if (row_id_added) {
    // The row id has to take its index before the shape, because filter_items writes the two items
    // in that order and the indexes are result positions.
    f->row_id_index = f->total_count++;
    f->appended |= DB_FETCH_APPENDED_ROW_ID;
  }
  if (shape_added) {
    f->shape_index = f->total_count++;
    f->appended |= DB_FETCH_APPENDED_SHAPE;
  }
}

// The current shape: the caller's, or one of the stream's own when the select list has none.
int ensure_current_shape(DB_STREAM* stream) {
  // A shape already on the stream is left with its present ownership. The ownership mark is set
  // solely for one created here, so the code that frees stream shapes can tell the two apart.
  if (stream->shape) return 0;
  GmShape* shape = nullptr;
  if (GmShapeCreate(nullptr, &shape) != 0 || !shape) return kNoMemory;
  stream->shape = shape;
  stream->shape_ownership = DB_STREAM_SHAPE_FETCH;
  return 0;
}

// The caller's by clause after the predicate; the grid order of SM_ENVP_BY_GRID goes first,
// with the caller's ordering keys after it.
std::string order_text(DB_STREAM* stream, bool by_grid) {
  DB_LAYER_QUERY* q = stream->query;
  std::string by = q->by_clause ? q->by_clause : "";
  if (!by_grid) return by;
  // Unlike column_prefix this does not fall back to a bare column: without an alias the spatial
  // column is written with owner and table.
  std::string target = layer_alias(stream);
  target = target.empty() ? std::string(stream->layer->owner) + "." + stream->layer->table_name : target;
  const std::string column = target + "." + stream->layer->spatial_column;
  std::string grid = " order by " + column + "..Xmin," + column + "..Ymin";
  size_t start = by.find_first_not_of(" \t");
  if (start == std::string::npos) return grid;
  // The leading keywords are matched without regard to case. A clause "order by NAME" becomes the
  // grid order on Xmin and Ymin followed by a comma and NAME, so the caller's key decides among
  // rows with equal corners.
  if (strncasecmp(by.c_str() + start, "order", 5) == 0) {
    size_t keys = by.find_first_not_of(" \t", start + 5);
    if (keys != std::string::npos && strncasecmp(by.c_str() + keys, "by", 2) == 0)
      return grid + ", " + by.substr(keys + 2);
  }
  // A clause that does not begin with "order by" stays in front, and the grid order is added
  // behind it.
  return by + grid;
}

// The search shape of the envelope in the layer's coordinate reference, compressed into the
// search state's blob with its head and derived-field trailer.
int make_search_blob(DB_STREAM* stream, const LAYER* l, const int32_t env[4], SearchShapeKind& kind) {
  // Turns the integer envelope into plane coordinates, generates the smallest fitting geometry,
  // compresses it and writes head, feature and trailer into the search state's blob. The chosen
  // kind goes back to the caller, who needs its constructor name for the predicate.
  DB_SEARCH_STATE* s = db_stream_search_state(stream);
  if (!s) return kNoMemory;
  const GmCoordRef* ref = l->coordref;
  if (!ref) return GVB_INVALID_POINTER;
  double round = 0, half = 0;
  // The envelope arrives in integer system units, while the generators take plane coordinates.
  // Rounding terms are derived from the layer's xy units first, and each later step runs only
  // while rc is 0, so the first failure is the one reported.
  int rc = GmsCalcCRound(ref->xyunits, &round);
  if (rc == 0) rc = GmsCalcHalfSU(round, &half);
  double minx = 0, miny = 0, maxx = 0, maxy = 0;
  if (rc == 0) rc = GmsValueToPlane(ref->falsex, ref->xyunits, round, half, env[0], &minx);
  if (rc == 0) rc = GmsValueToPlane(ref->falsey, ref->xyunits, round, half, env[1], &miny);
  if (rc == 0) rc = GmsValueToPlane(ref->falsex, ref->xyunits, round, half, env[2], &maxx);
  if (rc == 0) rc = GmsValueToPlane(ref->falsey, ref->xyunits, round, half, env[3], &maxy);
  if (rc != 0) return map_shape(rc);
  GmShape* shape = nullptr;
  if (GmShapeCreate(ref, &shape) != 0 || !shape) return kNoMemory;
  // Degenerate sides are detected on the integers, where equality is exact, rather than on the
  // converted doubles. {10,20,10,20} becomes a point, {10,20,10,40} a vertical line, and
  // {10,20,30,40} a rectangle.
  const bool same_x = env[0] == env[2], same_y = env[1] == env[3];
  if (same_x && same_y) {
    kind = {2, "PointFromGvb"};
    GmPlanePoint p{minx, miny};
    rc = GmShapeGeneratePoint(1, &p, nullptr, nullptr, shape);
  } else if (same_x || same_y) {
    kind = {8, "LineFromGvb"};
    // Exactly one axis has an extent here, so the second point differs from the first in y when
    // the x values agree, and in x otherwise.
    GmPlanePoint p[2] = {{minx, miny}, same_x ? GmPlanePoint{minx, maxy} : GmPlanePoint{maxx, miny}};
    rc = GmShapeGenerateSimpleLine(2, 1, nullptr, p, nullptr, nullptr, shape);
  } else {
    kind = {16, "PolyFromGvb"};
    GmPlaneEnvelope e{minx, miny, maxx, maxy};
    rc = GmShapeGenerateRectangle(&e, shape);
  }
  int status = rc != 0 ? map_shape(rc) : 0;
  if (status == 0) {
    rc = GVS_comp_feature_alloc(shape, shape->numofpts, kind.entity_flag, 0);
    if (rc == 0) rc = GVS_feature_compress(shape, kind.entity_flag);
    status = rc == 0 ? 0 : rc == GVS_COMP_NO_MEMORY ? kNoMemory : rc;
  }
  if (status == 0) {
    const int32_t compressed = GVS_get_compressed_buffer_size(shape);
    // The slack of 95 bytes covers the 8-byte head and leaves 87 for the trailer. A feature of 40
    // compressed bytes therefore reserves 135 bytes, although the length actually sent is measured
    // later from the cursor.
    const int32_t needed = compressed + kBlobSlack;
    if (s->blob_capacity < needed) {
      // The result goes to a separate pointer so that a failed growth leaves the old block owned
      // by the search state with its capacity still true. The block never shrinks, so later
      // windows reuse it.
      auto* grown = static_cast<unsigned char*>(std::realloc(s->blob, static_cast<size_t>(needed)));
      if (!grown) status = kNoMemory;
      else {
        s->blob = grown;
        s->blob_capacity = needed;
      }
    }
    if (status == 0) {
      // The head is a fixed 8 bytes: the point count, then the entity, both of variable length.
      // Zeroing first gives the bytes they do not use a defined value, and the feature starts at
      // offset 8 whatever they took.
      std::memset(s->blob, 0, 8);
      GVS_encode_varLONG(shape->entity, GVS_encode_varLONG(shape->numofpts, s->blob));
      std::memcpy(s->blob + 8, shape->comp_buffer, static_cast<size_t>(compressed));
      char* cursor = reinterpret_cast<char*>(s->blob + 8 + compressed);
      // The encoder left differences in the point arrays: the trailer's derived values are
      // taken from the coordinates again.
      status = decode_status(GVS_feature_uncompress(1, shape));
      GmsShapeSetExtentFlag(shape, 1);
      if (status == 0) status = S_put_shape_derived_fields(stream, shape, &cursor);
      // The length comes from where the trailer ended, not from the capacity. A feature of 40
      // bytes with a trailer of 60 gives 8 + 40 + 60 = 108. The indicator gets the same value
      // because the parameter is bound to its address.
      s->blob_length = static_cast<int32_t>(reinterpret_cast<unsigned char*>(cursor) - s->blob);
      s->blob_indicator = s->blob_length;
    }
  }
  // Reached on success and failure alike. The blob holds its own copy of the compressed bytes, so
  // the temporary shape can go; its compressed feature is released first, while the shape still
  // exists.
  GVS_comp_feature_free(shape);
  GmShapeFree(shape);
  return status;
}

}  // namespace

extern "C" {

// Creates the state on first use, zeroed and with the envelope marked as not set, and returns the
// same record afterwards. Null means memory failed for the query or for the state.
DB_SEARCH_STATE* db_stream_search_state(DB_STREAM* stream) {
  DB_LAYER_QUERY* q = db_stream_query(stream);
  if (!q) return nullptr;
  if (!q->search) {
    q->search = static_cast<DB_SEARCH_STATE*>(std::calloc(1, sizeof(DB_SEARCH_STATE)));
    if (!q->search) return nullptr;
    q->search->envelope[0] = q->search->envelope[1] = kNotSet;
  }
  return q->search;
}

void db_stream_search_release_statement(DB_STREAM* stream) {
  DB_SEARCH_STATE* s = stream->query ? stream->query->search : nullptr;
  if (!s || !s->statement) return;
  // Lent and still in the slot: the slot owns it from now on. Lent and gone from the slot: a
  // failure path dropped it already. Not lent: it is ours to drop.
  if (!s->lent) db_free_stmt(&s->statement);
  // Statement, lent mark and text go together: a rebuild reuses the kept statement when its text
  // matches, so text surviving its statement would describe a handle that is gone.
  s->statement = nullptr;
  s->lent = 0;
  std::free(s->statement_text);
  s->statement_text = nullptr;
}

// Frees the record itself along with the blob, which is bound by address to the search statement.
// The owner has to drop its pointer afterwards, and the statement must not be executed again with
// that binding.
void db_search_state_free(DB_STREAM*, DB_SEARCH_STATE* state) {
  if (!state) return;
  // Lent, the statement is the slot's (or gone with a failure); else it is ours to drop.
  if (state->statement && !state->lent) db_free_stmt(&state->statement);
  std::free(state->statement_text);
  std::free(state->blob);
  std::free(state);
}

void db_stream_end_statement(DB_STREAM* stream, int status) {
  DB_SEARCH_STATE* s = stream->query ? stream->query->search : nullptr;
  // With status -4 only the cursor is closed. The prepared statement leaves the slot but stays in
  // the search state, no longer lent, so the next rebuild with the same text can skip the prepare.
  if (s && s->statement && s->lent && stream->statements[0] == s->statement && status == -4) {
    SQLFreeStmt(s->statement, SQL_CLOSE);
    stream->statements[0] = nullptr;
    s->lent = 0;
    return;
  }
  // For other statuses the search state gives up its pointer before the slot's handle is freed,
  // because both name the same statement and a later release would otherwise free it twice.
  if (s && s->statement && s->lent && stream->statements[0] == s->statement) {
    s->statement = nullptr;  // dropped below with the slot
    s->lent = 0;
    std::free(s->statement_text);
    s->statement_text = nullptr;
  }
  db_free_stmt(&stream->statements[0]);
}

// Finds the one layer that the filters name and makes it the stream's layer. A negative table
// count means the query's own tables, handled by building a pointer list and calling itself once
// with the real count; a query without tables falls through to the test against the stream's table
// name.
int db_stream_check_filter_layers(DB_STREAM* stream, int table_count, char** tables) {
  DB_LAYER_QUERY* q = db_stream_query(stream);
  if (!q) return kNoMemory;
  if (table_count < 0) {
    table_count = q->table_count;
    tables = nullptr;
    if (table_count > 0) {
      tables = static_cast<char**>(std::calloc(static_cast<size_t>(table_count), sizeof(char*)));
      if (!tables) return kNoMemory;
      for (int i = 0; i < table_count; ++i) tables[i] = q->tables[i];
      int status = db_stream_check_filter_layers(stream, table_count, tables);
      std::free(tables);
      return status;
    }
  }
  const char* user = stream->user ? stream->user : "";
  LAYER* found = nullptr;
  for (int i = 0; i < stream->filter_count; ++i) {
    const GVS_SEARCH_FILTER& filter = stream->filters[i];
    // Filters without a table name take no part in choosing the layer; they apply to whichever
    // layer the others or the stream supply.
    if (!filter.table[0]) continue;
    LAYER* l = nullptr;
    int status = DB_layer_get_info_by_table_name(stream->instance, stream, filter.table,
                                                 filter.column[0] ? filter.column : nullptr, user, &l);
    if (status != 0) return status;
    // The first named layer sets the standard and each later one must have the same id, since the
    // rebuilt statement tests a single spatial column.
    if (!found) found = l;
    else if (l->layer_id != found->layer_id) return kLayerMismatch;
  }
  // When no filter names a table, the stream's present layer is enough and nothing is changed;
  // with no layer either, there is nothing to filter on.
  if (!found) return stream->layer ? 0 : DB_FILTER_NO_LAYER;
  if (stream->layer && stream->layer->layer_id != found->layer_id) return kLayerMismatch;
  if (int status = layer_among_tables(stream, found, table_count, tables)) return status;
  // The stream is changed only after the layer has passed the tests above, so a mismatch leaves
  // its layer and names as they were. The feature table name depends on the layer id and is
  // renewed with them.
  stream->layer = found;
  std::snprintf(stream->table_name, sizeof stream->table_name, "%s", found->table_name);
  std::snprintf(stream->owner, sizeof stream->owner, "%s", found->owner);
  std::snprintf(stream->spatial_column, sizeof stream->spatial_column, "%s", found->spatial_column);
  db_make_feature_table_name(stream, found->layer_id, q->feature_table);
  return 0;
}

int DB_stream_set_spatial_constraints(DB_STREAM* stream, int16_t count, const GVS_SEARCH_FILTER* filters,
                                      const int32_t envelope[4], int32_t filter_results_wanted) {
  // The envelope is required even when there are no filters; a caller without a window passes an
  // inverted one instead of null.
  if (!stream || (count > 0 && !filters) || !envelope) return GVB_INVALID_POINTER;
  DB_instance_clear_xerr(stream->instance);
  DB_stream_clear_xerr(stream);
  // The check runs on the new filters; the old ones come back when it fails.
  const int16_t old_count = stream->filter_count;
  const GVS_SEARCH_FILTER* old_filters = stream->filters;
  LAYER* old_layer = stream->layer;
  stream->filter_count = count;
  // The pointer is stored, not the filters themselves, so the caller's array has to stay valid as
  // long as the stream uses them.
  stream->filters = filters;
  int status = count > 0 ? db_stream_check_filter_layers(stream, -1, nullptr) : 0;
  DB_SEARCH_STATE* s = status == 0 ? db_stream_search_state(stream) : nullptr;
  if (status == 0 && !s) status = kNoMemory;
  if (status != 0) {
    stream->filter_count = old_count;
    stream->filters = old_filters;
    stream->layer = old_layer;
    return status;
  }
  // The specs and result rows were built for the old filters. Clearing feature_specs is what makes
  // db_stream_alloc_filter_results build new ones, since it returns at once while specs exist.
  GVS_free_feature_specs(stream->feature_spec_count, nullptr, stream->feature_specs);
  stream->feature_specs = nullptr;
  stream->feature_spec_count = 0;
  free_results(stream);
  stream->filter_results_wanted = filter_results_wanted;
  // An upper corner below the lower one withdraws the window: {0,0,-1,-1} clears it. Equal corners
  // are a valid window, so {5,5,5,5} is kept and later becomes a search point.
  if (envelope[2] < envelope[0] || envelope[3] < envelope[1]) {
    stream->query->search_envelope_set = 0;
    s->envelope[0] = s->envelope[1] = kNotSet;
    s->envelope[2] = s->envelope[3] = 0;
  } else {
    stream->query->search_envelope_set = 1;
    std::memcpy(s->envelope, envelope, sizeof s->envelope);
  }
  return 0;
}

// Does nothing without filters or when specs already exist, so it may be called before each use.
// The specs are stored last, hence a stream with specs made here also has its result row.
int db_stream_alloc_filter_results(DB_STREAM* stream) {
  if (stream->filter_count <= 0 || stream->feature_specs) return 0;
  // Rows are fetched and tested one at a time: one row of results is all the fetch uses.
  constexpr int rows = 1;
  free_results(stream);
  stream->row_buffers = static_cast<void**>(std::calloc(static_cast<size_t>(rows), sizeof(void*)));
  if (!stream->row_buffers) return kNoMemory;
  stream->row_buffer_count = rows;
  for (int i = 0; i < rows; ++i) {
    stream->row_buffers[i] = std::calloc(static_cast<size_t>(stream->filter_count), sizeof(int32_t));
    if (!stream->row_buffers[i]) {
      free_results(stream);
      return kNoMemory;
    }
  }
  void** specs = nullptr;
  int status = GVS_generate_feature_specs(stream->filter_count, stream->filters, &specs);
  if (status != 0) {
    free_results(stream);
    return status;
  }
  stream->feature_specs = specs;
  stream->feature_spec_count = stream->filter_count;
  return 0;
}

// Adds the row id and shape that the exact tests need to a built query and prepares it again,
// without an envelope predicate. When the select list already has both, the statement at hand is
// kept.
int db_stream_select_filter_columns(DB_STREAM* stream) {
  DB_LAYER_QUERY* q = stream->query;
  DB_FETCH_STATE* f = q ? q->fetch : nullptr;
  if (!f || !q->select_text || !q->from_text) return 0;  // free SQL: nothing appended
  if (!stream->layer && stream->filter_count > 0) {
    if (int status = db_stream_check_filter_layers(stream, -1, nullptr)) return status;
  }
  if (!stream->layer) return 0;
  if (f->row_id_index >= f->column_count) f->row_id_index = -1;
  if (f->shape_index >= f->column_count) f->shape_index = -1;
  bool row_id_added = false, shape_added = false;
  std::string item = filter_items(stream, row_id_added, shape_added);
  place_appended(stream, row_id_added, shape_added);
  if (shape_added) {
    if (int status = ensure_current_shape(stream)) return status;
    q->shape_selected = 1;
  }
  if (item.empty()) return 0;
  // Composed from the kept clauses rather than from the last full statement, so items appended by
  // an earlier call are not doubled.
  std::string text = std::string(q->select_text) + item + q->from_text + q->where_text + (q->by_clause ? q->by_clause : "");
  return DB_stream_prepare_sql(stream, text.c_str(), 0);
}

int db_stream_rebuild_spatial_query(DB_STREAM* stream) {
  DB_LAYER_QUERY* q = stream->query;
  DB_FETCH_STATE* f = q ? q->fetch : nullptr;
  DB_SEARCH_STATE* s = db_stream_search_state(stream);
  if (!f || !s) return kNoMemory;
  // A rebuilt window starts a new result, so the record of an earlier first fetch and its status
  // is cleared before anything else can return.
  q->first_fetch_done = 0;
  q->first_fetch_status = 0;
  const bool built = q->layer_query && q->select_text && q->from_text;
  if (!built || !stream->layer) {
    // A statement of free SQL keeps its text; it executes at the first fetch as it is.
    return stream->statements[0] ? 0 : GVB_INVALID_POINTER;
  }
  LAYER* l = nullptr;
  if (int status = DB_layer_get_info(stream->instance, stream, stream->layer->layer_id, &l)) return status;
  stream->layer = l;
  bool row_id_added = false, shape_added = false;
  std::string text = std::string(q->select_text) + filter_items(stream, row_id_added, shape_added);
  text += q->from_text;
  text += q->where_text;
  SearchShapeKind kind{};
  // Must come before the predicate is written: the shape of the envelope decides the constructor,
  // and so the statement text. Moving from one rectangle to another keeps the text, while
  // shrinking to a point changes it and forces a new prepare.
  if (int status = make_search_blob(stream, l, s->envelope, kind)) return status;
  // The predicate joins the caller's conditions with "and", or opens the where clause when there
  // are none. It carries the statement's one search marker, which is bound below as parameter 1.
  text += q->where_text[0] ? " and " : " where ";
  const std::string prefix = column_prefix(stream);
  char predicate[700];
  std::snprintf(predicate, sizeof predicate,
                " DB2GSE.EnvelopesIntersect( DB2GSE.%s(cast (? as blob(1m)),cast (NULL as varchar(%d))),%s%s) = 1 ",
                kind.constructor, 255, prefix.c_str(), l->spatial_column);
  text += predicate;
  bool by_grid = false;
  for (int i = 0; i < stream->filter_count; ++i) by_grid = by_grid || stream->filters[i].method == SM_ENVP_BY_GRID;
  text += order_text(stream, by_grid);

  // A statement lent out earlier and no longer in the slot was dropped by a failure path.
  if (s->statement && s->lent && stream->statements[0] != s->statement) {
    s->statement = nullptr;
    s->lent = 0;
  }
  SQLHSTMT fresh = nullptr;
  int status = 0;
  // A missing saved text counts as a difference, which leads to a new prepare.
  if (s->statement && s->statement_text && text == s->statement_text) {
    // The same text as the last window: only the search shape changes.
    fresh = s->statement;
    // Closes the open cursor but keeps the prepared statement, so it can be executed again with
    // the new blob.
    SQLFreeStmt(fresh, SQL_CLOSE);
  } else {
    status = db_prepare_cursor(stream, &fresh, text.c_str(), 0);
  }
  SQLRETURN rc = SQL_SUCCESS;
  if (status == 0)
    rc = SQLBindParameter(fresh, 1, SQL_PARAM_INPUT, SQL_C_BINARY, SQL_BLOB, static_cast<SQLULEN>(s->blob_length), 0,
                          s->blob, s->blob_length, &s->blob_indicator);
  if (status != 0 || !SQL_SUCCEEDED(rc)) {
    // The diagnostic has to be read before the handle is freed. A prepare that returned
    // GVB_DBMS_ERROR leaves the stream's error record untouched here.
    if (status != GVB_DBMS_ERROR) db_set_stream_xerr(stream, db_get_diag_rec(&fresh, status != 0 ? status : rc));
    // When the reused statement itself fails, the slot, the search state and the local handle all
    // name it. The first two let go here so that the single free below is the only one.
    if (fresh == s->statement) {
      if (stream->statements[0] == fresh) stream->statements[0] = nullptr;
      s->statement = nullptr;
      s->lent = 0;
      std::free(s->statement_text);
      s->statement_text = nullptr;
    }
    db_free_stmt(&fresh);
    return GVB_DBMS_ERROR;
  }
  if (fresh != s->statement) {
    // A new text: the kept statement (in the slot or not) goes, the new one is kept.
    if (s->statement && stream->statements[0] == s->statement) stream->statements[0] = nullptr;
    if (s->statement) db_free_stmt(&s->statement);
    std::free(s->statement_text);
    // A failed copy of the text is tolerated: the statement still works, and the next rebuild
    // prepares anew because it has no text to compare.
    s->statement_text = static_cast<char*>(std::malloc(text.size() + 1));
    if (s->statement_text) std::memcpy(s->statement_text, text.c_str(), text.size() + 1);
    s->statement = fresh;
  }
  // Drops an unrelated statement still in the slot, such as the one prepared without the
  // predicate, before the search statement is lent there.
  if (stream->statements[0] != fresh) db_free_stmt(&stream->statements[0]);
  stream->statements[0] = fresh;
  s->lent = 1;
  // Moved only once the statement is in place, because the new positions describe its result
  // columns.
  place_appended(stream, row_id_added, shape_added);
  if (shape_added) {
    if (int status2 = ensure_current_shape(stream)) return status2;
  }
  q->shape_selected = 1;
  // A shape dropped under the last window may pass under this one, so the remembered verdict must
  // not carry over. Zero stands for no remembered row.
  s->last_dropped_id = 0;
  return 0;
}

int db_stream_test_rowset(DB_STREAM* stream, int copy_status) {
  DB_LAYER_QUERY* q = stream->query;
  DB_FETCH_STATE* f = q->fetch;
  DB_SEARCH_STATE* s = db_stream_search_state(stream);
  if (!s) return kNoMemory;
  // A row without a shape cannot pass a spatial filter.
  if (f->shape_index < 0 || f->lengths[f->shape_index] <= 0 || !stream->shape) return DB_FILTER_ROW_DROPPED;
  const int32_t id = db_stream_current_row_id(stream);
  // A held shape with the id dropped last gets the same verdict without another decode and test.
  // Id 0 is excluded because it also means that nothing is remembered.
  if (copy_status == DB_FETCH_SHAPE_HELD && id != 0 && id == s->last_dropped_id) return DB_FILTER_ROW_DROPPED;
  int32_t* row = stream->row_buffers ? static_cast<int32_t*>(stream->row_buffers[0]) : nullptr;
  int verdict = db_stream_test_row_shape(stream, stream->shape, row);
  if (verdict == DB_FILTER_ROW_DROPPED) s->last_dropped_id = id;
  return verdict;
}

// A row whose shape cannot be tested ends the fetch: the extended error names the row and the
// step that failed, with the status.
static int untestable_row(DB_STREAM* stream, const GmShape* shape, const char* step, int status) {
  // The current row's id is preferred; without a fetch state the shape's own feature id names the
  // row.
  const int32_t id = stream->query && stream->query->fetch ? db_stream_current_row_id(stream) : shape->fid;
  DB_stream_clear_xerr(stream);
  stream->xerr.error_code = status;
  std::snprintf(stream->xerr.message, sizeof stream->xerr.message,
                "The shape of feature %d cannot be tested against the spatial filters: %s failed with status %d.",
                id, step, status);
  return status;
}

// Answers 0 for a row that passes, DB_FILTER_ROW_DROPPED for one that does not, and another status
// when a test fails. The envelope test runs first, and the relation test is reached only by shapes
// it did not rule out.
int db_stream_test_row_shape(DB_STREAM* stream, GmShape* shape, int32_t* results_row) {
  if (stream->filter_count <= 0) return 0;
  if (!stream->feature_specs) {
    if (int status = db_stream_alloc_filter_results(stream)) return status;
    // The buffers were just made, so whatever row the caller passed is replaced by the new one.
    results_row = static_cast<int32_t*>(stream->row_buffers[0]);
  }
  const bool envelope_set = stream->query && stream->query->search_envelope_set;
  if (envelope_set) {
    // The predicate settles what envelope overlap alone asks.
    bool needed = stream->filter_results_wanted != 0;
    // One plain SM_ENVP filter with truth set and no results wanted needs no decoding, as the
    // statement has already tested overlap. A negated filter, another method or wanted results
    // make the tests necessary.
    for (int i = 0; i < stream->filter_count && !needed; ++i)
      needed = stream->filters[i].method != SM_ENVP || stream->filters[i].truth == 0;
    if (!needed) return 0;
  }
  int rc = GVS_feature_uncompress(0, shape);
  if (rc != 0) return untestable_row(stream, shape, "decoding the shape", decode_status(rc));
  rc = GmsNvelop(shape);
  if (rc != 0) return untestable_row(stream, shape, "computing the envelope", map_shape(rc));
  GVS_FEATURE_ENVELOPE envelope{shape->fid, shape->envelope.minx, shape->envelope.miny, shape->envelope.maxx,
                                shape->envelope.maxy};
  GVS_FILTER_SET set{stream->filter_count, stream->filters, stream->filter_results_wanted, stream->feature_specs};
  int32_t* rows[1] = {results_row};
  int32_t passed = 0, passed_id = 0;
  int status = GVS_test_envelopes(1, &envelope, &set, results_row ? rows : nullptr, &passed, &passed_id);
  if (status != 0) return untestable_row(stream, shape, "the envelope test", status);
  if (passed == 0) return DB_FILTER_ROW_DROPPED;
  GmShape* shapes[1] = {shape};
  // Decoding is switched off because the shape was expanded above. The rows filled by the envelope
  // test go in again, so filters it settled are not computed twice.
  status = GVS_test_features(1, shapes, &envelope, 0, &set, results_row ? rows : nullptr, &passed, &passed_id);
  if (status != 0) return untestable_row(stream, shape, "the relation test", status);
  return passed == 0 ? DB_FILTER_ROW_DROPPED : 0;
}

void db_stream_take_filter_results(DB_STREAM* stream, int32_t* filter_results) {
  if (!stream->filter_results_wanted || !stream->row_buffers || stream->filter_count <= 0) return;
  auto* row = static_cast<int32_t*>(stream->row_buffers[0]);
  const size_t bytes = sizeof(int32_t) * static_cast<size_t>(stream->filter_count);
  if (filter_results) std::memcpy(filter_results, row, bytes);
  // Cleared after the copy, also when the caller passes no buffer, so masks of this row cannot
  // show up as results of the next.
  std::memset(row, 0, bytes);
}

int GVS_test_envelopes(int32_t count, const GVS_FEATURE_ENVELOPE* envelopes, const GVS_FILTER_SET* set,
                       int32_t** result_rows, int32_t* passed_count, int32_t* passed_ids) {
  if (!envelopes || !set || !passed_count || (set->count > 0 && (!set->filters || !set->specs)))
    return GVB_INVALID_POINTER;
  *passed_count = 0;
  for (int32_t k = 0; k < count; ++k) {
    const GVS_FEATURE_ENVELOPE& fe = envelopes[k];
    // Rows and ids are packed by the number passed so far. If the second of three features drops,
    // the third writes row 1 and id slot 1, overwriting what the dropped one left there.
    int32_t* row = result_rows ? result_rows[*passed_count] : nullptr;
    bool pass = true;
    for (int i = 0; i < set->count && pass; ++i) {
      const GVS_SEARCH_FILTER& filter = set->filters[i];
      GmSearchSpec* spec = spec_of(set, i);
      const GmEnvelope& se = spec->shape->envelope;
      // The comparisons are strict, so envelopes that share an edge or corner are not disjoint: a
      // maximum x of 10 against a minimum x of 10 still goes on to the next test.
      const bool disjoint = se.maxx < fe.minx || se.maxy < fe.miny || fe.maxx < se.minx || fe.maxy < se.miny;
      const bool envelope_only = filter.method == SM_ENVP || filter.method == SM_ENVP_BY_GRID;
      // Disjoint envelopes rule out a filter with truth set, whatever its method. Overlap rules
      // out a negated filter only when envelope overlap is the whole question; for relation
      // methods it proves nothing yet.
      if ((disjoint && filter.truth) || (!disjoint && envelope_only && !filter.truth)) {
        pass = false;
        break;
      }
      if (row) row[i] = 0;
      if (envelope_only) continue;
      GmEnvelope feature{fe.minx, fe.miny, fe.maxx, fe.maxy};
      int answer = GmsEnvSect(spec, &feature, filter.method);
      if (answer < 0) return GVS_map_shape_error_to_gvb(answer);
      // Undecided by envelopes: the result entry stays 0, which tells GVS_test_features to compute
      // the relation.
      if (answer == GM_ENV_MAY_HOLD) continue;
      // A relation sure to hold passes a true filter and is marked, so the exact test can skip it;
      // without a result row the mark is lost and the exact test runs. The same certainty drops a
      // negated filter.
      if (filter.truth) {
        if (answer == GM_ENV_CANNOT_HOLD) pass = false;
        else if (answer == GM_ENV_HOLDS && row) row[i] = DB_FILTER_ENVELOPE_PASS;
      } else if (answer == GM_ENV_HOLDS) {
        pass = false;
      }
    }
    if (pass) {
      if (passed_ids) passed_ids[*passed_count] = fe.fid;
      ++*passed_count;
    }
  }
  return 0;
}

int GVS_test_features(int32_t count, GmShape** shapes, const GVS_FEATURE_ENVELOPE* envelopes, int decode,
                      const GVS_FILTER_SET* set, int32_t** result_rows, int32_t* passed_count, int32_t* passed_ids) {
  if (!shapes || !set || !passed_count || (set->count > 0 && (!set->filters || !set->specs)))
    return GVB_INVALID_POINTER;
  *passed_count = 0;
  for (int32_t k = 0; k < count; ++k) {
    GmShape* shape = shapes[k];
    // Unlike the envelope test, rows here go by input position, so shape k must belong to row k of
    // the packed rows. Passed ids are packed again below.
    int32_t* row = result_rows ? result_rows[k] : nullptr;
    bool needs_shape = set->results_wanted != 0;
    // Methods up to SM_ENVP_BY_GRID ask only about envelopes; a higher one, or wanted results,
    // needs the decoded points.
    for (int i = 0; i < set->count && !needs_shape; ++i) needs_shape = set->filters[i].method > SM_ENVP_BY_GRID;
    if (decode && needs_shape) {
      int rc = GVS_feature_uncompress(0, shape);
      if (rc != 0) return decode_status(rc);
      if (envelopes) {
        shape->envelope = GmEnvelope{envelopes[k].minx, envelopes[k].miny, envelopes[k].maxx, envelopes[k].maxy};
        GmsShapeSetExtentFlag(shape, 1);
      } else if ((rc = GmsNvelop(shape)) != 0) {
        return map_shape(rc);
      }
    }
    bool pass = true;
    for (int i = 0; i < set->count && pass; ++i) {
      const GVS_SEARCH_FILTER& filter = set->filters[i];
      GmSearchSpec* spec = spec_of(set, i);
      int32_t mask = 0;
      char relation[GM_RELATION_SIZE] = "";
      // A nonzero entry was settled by the envelope test and is left alone. With no result row
      // nothing can be marked, so each relation filter is computed.
      if (filter.method > SM_ENVP_BY_GRID && (!row || row[i] == 0)) {
        int answer = GmsSrchComp(spec, shape, filter.method, &mask, relation, set->results_wanted);
        // 0 means the relation holds and -1 that it does not; other answers are errors and end the
        // whole test.
        if (answer != 0 && answer != -1) return GVS_map_shape_error_to_gvb(answer);
        if (answer == 0 && filter.method == SM_CBM) {
          // For SM_CBM the comparison only supplies the relation, and the filter's pattern
          // decides. The compiled pattern is preferred when it is not empty, then the text, and a
          // null pattern is passed as an empty string.
          const char* pattern = filter.compiled_relation && filter.compiled_relation[0] ? filter.compiled_relation
                                                                                           : filter.relation_text;
          int match = GmEvaluateRelation(spec->shape->entity, shape->entity, mask, relation, pattern ? pattern : "");
          if (match == 1) answer = 0;
          else if (match == 0) answer = -1;
          else {
            int mapped = GVS_map_shape_error_to_gvb(match);
            // A mapped value of -1 is replaced, because -1 serves as the ordinary negative answer
            // in this test and would not read as a failure.
            return mapped == -1 ? DB_FILTER_CBM_FAILED : mapped;
          }
        }
        if (row) row[i] = mask;
        // Only a relation that was decided may drop the row; an error ended the test above.
        pass = (answer == 0) == (filter.truth != 0);
      } else if (set->results_wanted && row && filter.method <= SM_ENVP_BY_GRID) {
        // Envelope-only filters were decided earlier, so this comparison just fills the caller's
        // mask. An answer of -1 is accepted and does not drop the row.
        int answer = GmsSrchComp(spec, shape, GM_SM_ET_OR_II, &mask, nullptr, 1);
        if (answer != 0 && answer != -1) return GVS_map_shape_error_to_gvb(answer);
        row[i] = mask;
      }
    }
    if (pass) {
      if (passed_ids) passed_ids[*passed_count] = shape->fid;
      ++*passed_count;
    }
  }
  return 0;
}

int GVS_generate_feature_specs(int16_t count, const GVS_SEARCH_FILTER* filters, void*** specs) {
  if (!specs || (count > 0 && !filters)) return GVB_INVALID_POINTER;
  *specs = nullptr;
  // At least one entry is requested, since calloc for zero entries may return null and would look
  // like a memory failure.
  void** made = static_cast<void**>(std::calloc(static_cast<size_t>(count > 0 ? count : 1), sizeof(void*)));
  if (!made) return kNoMemory;
  for (int i = 0; i < count; ++i) {
    const GVS_SEARCH_FILTER& filter = filters[i];
    int status = 0;
    if (filter.filter_type != GV_SHAPE_FILTER) status = GVS_INVALID_FILTER_TYPE;
    else if (!filter.shape) status = GVB_INVALID_POINTER;
    GmSearchSpec* spec = nullptr;
    if (status == 0) {
      GmShape* shape = filter.shape;
      // The envelope test reads the filter shape's envelope; a shape that arrived compressed
      // is expanded first.
      if (!shape->pts && shape->comp_buffer && shape->numofpts > 0) {
        int rc = GVS_feature_uncompress(0, shape);
        if (rc != 0) status = decode_status(rc);
      }
      if (status == 0 && shape->numofpts > 0) {
        int rc = GmsNvelop(shape);
        if (rc != 0) status = map_shape(rc);
      }
    }
    if (status == 0) {
      spec = static_cast<GmSearchSpec*>(std::calloc(1, sizeof(GmSearchSpec)));
      if (!spec) status = kNoMemory;
    }
    if (status != 0) {
      // Frees the i specs finished so far. The current one needs no cleanup because its allocation
      // is the last step that can fail.
      GVS_free_feature_specs(i, filters, made);
      return status;
    }
    // The spec refers to the filter's shape without copying it, so that shape has to outlive the
    // specs.
    spec->shape = filter.shape;
    made[i] = spec;
  }
  *specs = made;
  return 0;
}

void GVS_free_feature_specs(int count, const void*, void** specs) {
  if (!specs) return;
  for (int i = 0; i < count; ++i) {
    auto* spec = static_cast<GmSearchSpec*>(specs[i]);
    if (!spec) continue;
    // Releases what the library attached to the spec before the record, which was allocated here,
    // is freed. Null entries are skipped above, so a partly filled array is accepted.
    GmsSearchSpecFree(spec);
    std::free(spec);
  }
  std::free(specs);
}

}  // extern "C"
