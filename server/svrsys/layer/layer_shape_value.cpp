// The values of stream writes: slots, parameter binds, the points buffer and the shape expression.
#include "svrsys/layer/layer_shape_value.h"

#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "svrsys/db_core.h"
#include "svrsys/layer/layer_insert_queue.h"
#include "svrsys/layer/layer_sref.h"
#include "svrsys/layer/layer_table.h"
#include "system/anno.h"
#include "system/cfeature.h"
#include "system/gvb_status.h"
#include "system/gvs_shape_errors.h"
#include "system/strm_buf.h"
#include "system/unaligned_value.h"

namespace {

constexpr int kSridMissing = -1;
constexpr const char* kGseSchema = "DB2GSE";

DB_INSTANCE* instance_of(DB_STREAM* stream) { return stream->instance ? stream->instance : db_current_instance(); }

// A constructor from the points and their trailer, which carries the other thirteen values: the
// stored value built in one call (GeometryFromGvb: the points decide the type); the thirteen
// values ride along unread.
constexpr const char* kPointsConstructor =
    "%s.%s(CAST(? AS BLOB(1M)), CAST(? AS VARCHAR(%d)), CAST(? AS INTEGER), CAST(? AS INTEGER), "
    "CAST(? AS SMALLINT), CAST(? AS FLOAT), CAST(? AS FLOAT), CAST(? AS FLOAT), CAST(? AS FLOAT), CAST(? AS FLOAT), "
    "CAST(? AS FLOAT), CAST(? AS FLOAT), CAST(? AS FLOAT), CAST(? AS FLOAT), CAST(? AS FLOAT))";

// The constructor of a layer type from points; the other types take the generic one.
const char* points_constructor(int32_t code) {
  switch (code) {
    case 1: return "PointFromGvb";
    case 2:
    case 3: return "LineFromGvb";
    case 4:
    case 5: return "PolyFromGvb";
    case 7: return "MultiPointFromGvb";
    case 8:
    case 9: return "MultiLineFromGvb";
    case 10:
    case 11: return "MultiPolyFromGvb";
    default: return nullptr;
  }
}

// The srid of the layer's coordinate reference (remembered by the stream after the first look-up).
int layer_srid(DB_STREAM* stream, int32_t* srid) {
  const LAYER* layer = stream->layer;
  // A missing coordinate reference and a failed look-up both give -1; db_get_srid's own status is
  // dropped.
  if (!layer || !layer->coordref) return kSridMissing;
  return db_get_srid(instance_of(stream), stream, layer->coordref, srid) == 0 ? 0 : kSridMissing;
}

// Ends the statement after a failed bind. The diagnostic record belongs to the statement handle,
// so it is read before db_free_stmt.
int bind_failure(DB_STREAM* stream, SQLRETURN rc) {
  std::fprintf(stderr, "S_bind_column Bind Error (%d).\n", rc);
  db_set_stream_xerr(stream, db_get_diag_rec(&stream->statements[0], rc));
  db_free_stmt(&stream->statements[0]);
  return GVB_DBMS_ERROR;
}

// The CLI value type of a date column: by the type described for it (DATE, TIME, else TIMESTAMP).
SQLSMALLINT date_value_type(const DB_STREAM* stream, const DB_COLUMN_DEF* definition) {
  const DB_STREAM_WRITE* w = stream->write;
  int16_t described = SQL_TIMESTAMP;
  // The described type is found by position, so `definition` must point into the write part's own
  // copy of the definitions; any other pointer, or a column past describe_count, gives TIMESTAMP.
  if (w && w->definitions && stream->describe_bind_types && definition >= w->definitions &&
      definition < w->definitions + w->column_count) {
    const int32_t index = static_cast<int32_t>(definition - w->definitions);
    if (index < stream->describe_count) described = stream->describe_bind_types[index];
  }
  if (described == SQL_DATE || described == SQL_TYPE_DATE) return SQL_DATE;
  if (described == SQL_TIME || described == SQL_TYPE_TIME) return SQL_TIME;
  return SQL_TIMESTAMP;
}

// Nine int32 of a broken-down time into the ODBC structure of the value type.
void tm_to_sql_datetime(const int32_t* tm, SQLSMALLINT type, void* slot) {
  // The values run second, minute, hour, day, month from 0, year from 1900: {5, 30, 14, 9, 1, 124}
  // gives 2024-02-09 as a DATE, 14:30:05 as a TIME and both as a TIMESTAMP.
  if (type == SQL_DATE) {
    DATE_STRUCT d{static_cast<SQLSMALLINT>(tm[5] + 1900), static_cast<SQLUSMALLINT>(tm[4] + 1),
                  static_cast<SQLUSMALLINT>(tm[3])};
    std::memcpy(slot, &d, sizeof d);
  } else if (type == SQL_TIME) {
    TIME_STRUCT t{static_cast<SQLUSMALLINT>(tm[2]), static_cast<SQLUSMALLINT>(tm[1]), static_cast<SQLUSMALLINT>(tm[0])};
    std::memcpy(slot, &t, sizeof t);
  } else {
    TIMESTAMP_STRUCT s{};
    s.year = static_cast<SQLSMALLINT>(tm[5] + 1900);
    s.month = static_cast<SQLUSMALLINT>(tm[4] + 1);
    s.day = static_cast<SQLUSMALLINT>(tm[3]);
    s.hour = static_cast<SQLUSMALLINT>(tm[2]);
    s.minute = static_cast<SQLUSMALLINT>(tm[1]);
    s.second = static_cast<SQLUSMALLINT>(tm[0]);
    s.fraction = 0;
    std::memcpy(slot, &s, sizeof s);
  }
}

// Grows the points buffer to at least `size` bytes; it never shrinks.
bool reserve_points(DB_POINTS_BUFFER& points, int64_t size) {
  if (size > 0x7fffffff) return false;
  if (points.bytes && points.capacity >= size) return true;
  // realloc may move the block, so an address taken from points.bytes earlier is void after
  // growth; when it fails, the old buffer and capacity stay valid.
  auto* grown = static_cast<unsigned char*>(std::realloc(points.bytes, static_cast<size_t>(size)));
  if (!grown) return false;
  points.bytes = grown;
  points.capacity = static_cast<int32_t>(size);
  return true;
}

// The caller's shape into the slot: every field but the point arrays, the coordinate reference
// and the annotation record, which stay the slot's; the compressed feature is read in place.
// False when the annotation text is longer than the slot's 254 characters.
bool copy_shape(DB_SHAPE_SLOT* slot, const GmShape* from) {
  GmShape& to = slot->shape;
  // The assignment below overwrites the whole structure, so what the slot owns is saved first and
  // put back after. Otherwise the slot's arrays would be lost and db_stream_write_release_block
  // would free the caller's.
  GmPoint* pts = to.pts;
  int32_t* z = to.z;
  int32_t* m = to.m;
  const int32_t capacity = to.capacity;
  GmCoordRef* reference = to.coordref;
  to = *from;
  to.pts = pts;
  to.z = z;
  to.m = m;
  to.capacity = capacity;
  to.coordref = reference;
  to.flags = 0;
  to.cad = nullptr;
  to.anno = slot->annotation;
  if (slot->annotation) {
    std::memset(slot->annotation->text, 0, sizeof slot->annotation->text);
    if (from->anno) {
      constexpr size_t kLongestText = GVS_ANNO_TEXT_SIZE - 2;
      const size_t length = strnlen(from->anno->text, sizeof from->anno->text);
      if (length > kLongestText) return false;
      std::memcpy(slot->annotation->text, from->anno->text, length);
    }
  }
  return true;
}

// The points buffer of a shape: head, compressed feature, then the trailer of its expanded points.
int make_points_buffer(DB_STREAM* stream, DB_STREAM_WRITE* w, DB_SHAPE_SLOT* slot, const GmShape* from) {
  if (!copy_shape(slot, from)) return GVB_INVALID_COLUMN_VALUE;
  GmShape& shape = slot->shape;
  const int32_t feature_size = GVS_get_compressed_buffer_size(&shape);
  if (feature_size < GVS_COMP_HEADER_SIZE) return GVB_INVALID_SHAPE;
  // The slack has to cover the 8-byte head and the trailer, which S_put_shape_derived_fields
  // writes without checking the room.
  if (!reserve_points(w->points, static_cast<int64_t>(feature_size) + DB_POINTS_BUFFER_SLACK))
    return GVB_SERVER_NO_MEMORY;
  unsigned char* bytes = w->points.bytes;
  std::memset(bytes, 0, 8);
  // The inner call runs first: the point count goes to the front and the entity right after it.
  // The feature starts at offset 8 however few bytes the two take.
  GVS_encode_varLONG(shape.entity, GVS_encode_varLONG(shape.numofpts, bytes));
  std::memcpy(bytes + 8, shape.comp_buffer, static_cast<size_t>(feature_size));
  // The trailer's extent, ranges, area and length come from the point arrays, so the shape has to
  // be expanded before the trailer is made.
  int status = GVS_feature_uncompress(1, &shape);
  if (status == GVS_COMP_NO_MEMORY) return GVB_SERVER_NO_MEMORY;
  if (status != 0) return status;
  char* cursor = reinterpret_cast<char*>(bytes) + 8 + feature_size;
  status = S_put_shape_derived_fields(stream, &shape, &cursor);
  if (status != 0) return status;
  // This is the length db_param_form binds. It changes only on success, so after an error the
  // buffer must not be sent: new bytes would go with an old length.
  w->points.used = static_cast<int32_t>(cursor - reinterpret_cast<char*>(bytes));
  return 0;
}


}  // namespace

extern "C" {

// Gives the bytes a column takes in the block, or -1 for an unknown type. A BLOB slot holds only
// the sb_blob record; a string has one byte more for its terminator.
int32_t db_write_slot_size(const DB_COLUMN_DEF* column, int annotation) {
  int32_t size = 0;
  switch (column->column_type) {
    case SB_COLUMN_SMALLINT: size = 2; break;
    case SB_COLUMN_INTEGER:
    case SB_COLUMN_FLOAT: size = 4; break;
    case SB_COLUMN_DOUBLE: size = 8; break;
    case SB_COLUMN_STRING: size = (column->size > 0 ? column->size : 0) + 1; break;
    case SB_COLUMN_BLOB: size = static_cast<int32_t>(sizeof(sb_blob)); break;
    case SB_COLUMN_DATE: size = 16; break;
    case SB_COLUMN_SHAPE:
      size = static_cast<int32_t>(sizeof(DB_SHAPE_SLOT) + (annotation ? sizeof(anno) : 0));
      break;
    case SB_COLUMN_RASTER: size = SB_RASTER_SLOT_SIZE; break;
    default: return -1;
  }
  // Rounding up to 8 keeps each slot aligned for doubles and pointers: a SMALLINT takes 8 bytes, a
  // string of size 10 needs 11 and takes 16.
  return (size + 7) & ~7;
}

// A count of 0 or null definitions clears the copy. The new copy is made before the old one is
// freed, so lack of memory leaves the old one in force.
int db_stream_write_set_definitions(DB_STREAM_WRITE* w, int16_t count, const DB_COLUMN_DEF* definitions) {
  DB_COLUMN_DEF* copy = nullptr;
  if (count > 0 && definitions) {
    copy = static_cast<DB_COLUMN_DEF*>(std::malloc(sizeof(DB_COLUMN_DEF) * static_cast<size_t>(count)));
    if (!copy) return GVB_SERVER_NO_MEMORY;
    std::memcpy(copy, definitions, sizeof(DB_COLUMN_DEF) * static_cast<size_t>(count));
  }
  std::free(const_cast<DB_COLUMN_DEF*>(w->definitions));
  w->definitions = copy;
  return 0;
}

// Gives both arrays, zeroed, or neither. db_stream_write_release_block finds the shape slots
// through the old arrays, so a block in use must be released before this call.
int db_stream_write_alloc_slots(DB_STREAM_WRITE* w, size_t entries) {
  std::free(w->slots);
  std::free(w->indicators);
  w->slots = static_cast<void**>(std::calloc(entries, sizeof(void*)));
  w->indicators = static_cast<SQLLEN*>(std::calloc(entries, sizeof(SQLLEN)));
  if (w->slots && w->indicators) return 0;
  std::free(w->slots);
  std::free(w->indicators);
  w->slots = nullptr;
  w->indicators = nullptr;
  return GVB_SERVER_NO_MEMORY;
}

// A shape slot's point arrays and coordinate reference lie outside the block and are freed first;
// the annotation lies inside it. w->slots keeps stale addresses until db_stream_write_layout fills
// it again.
void db_stream_write_release_block(DB_STREAM_WRITE* w) {
  if (w->block && w->slots && w->definitions) {
    for (int16_t i = 0; i < w->column_count; ++i) {
      if (w->definitions[i].column_type != SB_COLUMN_SHAPE) continue;
      GmShape& shape = static_cast<DB_SHAPE_SLOT*>(w->slots[i])->shape;
      std::free(shape.pts);
      std::free(shape.z);
      std::free(shape.m);
      GmCoordRefFree(shape.coordref);
      shape = GmShape{};
    }
  }
  std::free(w->block);
  w->block = nullptr;
}

// Lays out one zeroed block with a slot for each column. If a block exists, the call succeeds
// without comparing the definitions, so a new layout needs db_stream_write_release_block first.
int db_stream_write_layout(DB_STREAM* stream, int16_t count, const DB_COLUMN_DEF* definitions, const char* caller) {
  DB_STREAM_WRITE* w = db_stream_write(stream);
  if (!w) return GVB_SERVER_NO_MEMORY;
  if (w->block) return 0;
  if (count < 0 || (count > 0 && !definitions)) return GVB_INVALID_PARAM_VALUE;
  const bool annotation = stream->layer && (stream->layer->layer_config & DB_LAYER_HAS_ANNOTATION);
  int64_t total = 0;
  int16_t shape = -1;
  for (int16_t i = 0; i < count; ++i) {
    const int32_t size = db_write_slot_size(&definitions[i], annotation);
    if (size < 0) {
      std::fprintf(stderr, "%s::Invalid column data type (%d)\n", caller, definitions[i].column_type);
      return DB_INVALID_COLUMN_TYPE;
    }
    if (definitions[i].column_type == SB_COLUMN_SHAPE) {
      if (shape >= 0) return GVB_INVALID_PARAM_VALUE;  // one spatial column per stream
      shape = i;
    }
    total += size;
  }
  if (w->slots) {
    // Existing arrays are kept at the length they have, so the column count and the position of
    // the shape must be those recorded with them.
    if (shape != w->shape_index || count != w->column_count) return GVB_INVALID_PARAM_VALUE;
  } else {
    w->shape_index = shape;
    w->column_count = count;
    w->value_count = shape >= 0 ? count + 1 : count;
    // At least one entry, because calloc of zero entries may return null, which would pass for
    // lack of memory.
    const size_t entries = static_cast<size_t>(w->value_count > 0 ? w->value_count : 1);
    if (int status = db_stream_write_alloc_slots(w, entries)) return status;
  }
  auto* block = static_cast<unsigned char*>(std::calloc(1, static_cast<size_t>(total + (shape >= 0 ? 8 : 0)) + 1));
  if (!block) return GVB_SERVER_NO_MEMORY;
  if (db_stream_write_set_definitions(w, count, definitions) != 0) {
    std::free(block);
    return GVB_SERVER_NO_MEMORY;
  }
  // Set only after the definitions are copied, because a non-null block tells later calls that the
  // layout is complete.
  w->block = block;
  unsigned char* at = block;
  // INTEGER, STRING of size 10 and SHAPE start at offsets 0, 8 and 24. The annotation flag must be
  // the same as in the sizing pass, or slots would overlap.
  for (int16_t i = 0; i < count; ++i) {
    w->slots[i] = at;
    const int type = definitions[i].column_type;
    if (type == SB_COLUMN_BLOB || type == SB_COLUMN_SHAPE) w->large_objects = 1;
    if (type == SB_COLUMN_SHAPE && annotation) {
      auto* slot = reinterpret_cast<DB_SHAPE_SLOT*>(at);
      slot->annotation = reinterpret_cast<anno*>(at + sizeof(DB_SHAPE_SLOT));
      GVS_initialize_anno(slot->annotation);
      slot->shape.anno = slot->annotation;
    }
    at += db_write_slot_size(&definitions[i], annotation);
  }
  if (shape >= 0) w->slots[count] = at;
  return 0;
}

// Creates the write part on first use, null when out of memory. The indexes start at -1, as 0
// would name the first column.
DB_STREAM_WRITE* db_stream_write(DB_STREAM* stream) {
  if (stream->write) return stream->write;
  auto* w = static_cast<DB_STREAM_WRITE*>(std::calloc(1, sizeof(DB_STREAM_WRITE)));
  if (!w) return nullptr;
  w->shape_index = -1;
  w->row_id_index = -1;
  stream->write = w;
  return w;
}

void db_stream_write_free(DB_STREAM* stream) {
  DB_STREAM_WRITE* w = stream ? stream->write : nullptr;
  if (!w) return;
  db_stream_write_release_block(w);
  db_stream_write_set_definitions(w, 0, nullptr);
  std::free(w->slots);
  std::free(w->indicators);
  std::free(w->points.bytes);
  db_insert_queue_free(w);
  std::free(w);
  stream->write = nullptr;
}

// Describes how a value is bound, without binding it. For SHAPE, `value` must be the
// DB_POINTS_BUFFER, not the column's slot. An unknown type leaves *form untouched.
int db_param_form(const DB_STREAM* stream, const DB_COLUMN_DEF* definition, void* value, DB_PARAM_FORM* form) {
  DB_PARAM_FORM f{};
  f.buffer = value;
  f.write_indicator = 1;
  switch (definition->column_type) {
    case SB_COLUMN_SMALLINT: f.value_type = SQL_C_SHORT, f.sql_type = SQL_SMALLINT, f.column_size = 2, f.buffer_length = 2; break;
    case SB_COLUMN_INTEGER:
    case SB_COLUMN_RASTER: f.value_type = SQL_C_LONG, f.sql_type = SQL_INTEGER, f.buffer_length = 4; break;
    case SB_COLUMN_FLOAT: f.value_type = SQL_C_FLOAT, f.sql_type = SQL_FLOAT, f.column_size = 4, f.buffer_length = 4; break;
    case SB_COLUMN_DOUBLE: f.value_type = SQL_C_DOUBLE, f.sql_type = SQL_DOUBLE, f.column_size = 8, f.buffer_length = 8; break;
    case SB_COLUMN_STRING:
      f.value_type = SQL_C_CHAR, f.sql_type = SQL_CHAR;
      f.column_size = static_cast<SQLULEN>(definition->size > 0 ? definition->size : 0);
      f.buffer_length = definition->size;
      // SQL_NTS has CLI measure the text by its terminator; a column of size 0 is bound as null.
      f.written = definition->size == 0 ? SQL_NULL_DATA : SQL_NTS;
      break;
    case SB_COLUMN_BLOB: {
      const sb_blob* blob = static_cast<const sb_blob*>(value);
      f.value_type = SQL_C_BINARY, f.sql_type = SQL_BLOB;
      f.column_size = static_cast<SQLULEN>(blob->length > 0 ? blob->length : 0);
      // CLI gets the address of the data, not of the sb_blob, so a binding serves this pointer and
      // length only. The points buffer of a SHAPE is bound the same way.
      f.buffer = blob->data;
      f.buffer_length = blob->length;
      break;
    }
    case SB_COLUMN_DATE:
      // These date codes are the same number as C type and as SQL type. 16 and 6 are the sizes of
      // the structures tm_to_sql_datetime writes.
      f.value_type = f.sql_type = date_value_type(stream, definition);
      f.buffer_length = f.value_type == SQL_TIMESTAMP ? 16 : 6;
      f.write_indicator = 0;
      break;
    case SB_COLUMN_SHAPE: {
      const DB_POINTS_BUFFER* points = static_cast<const DB_POINTS_BUFFER*>(value);
      f.value_type = SQL_C_BINARY, f.sql_type = SQL_BLOB;
      f.column_size = static_cast<SQLULEN>(points->used > 0 ? points->used : 0);
      f.buffer = points->bytes;
      f.buffer_length = points->used;
      break;
    }
    default:
      return DB_INVALID_COLUMN_TYPE;
  }
  *form = f;
  return 0;
}

// Binds one parameter, numbered from 1. CLI reads the value and the indicator at execution, so
// both must live until then.
int S_bind_column(DB_STREAM* stream, uint16_t number, const DB_COLUMN_DEF* definition, void* value,
                  SQLLEN* indicator) {
  DB_PARAM_FORM f{};
  if (db_param_form(stream, definition, value, &f) != 0) {
    std::fprintf(stderr, "S_bind_column::Invalid column data type (%d)\n", definition->column_type);
    return DB_INVALID_COLUMN_TYPE;
  }
  // The indicator becomes the byte length, 4 for an INTEGER, or SQL_NTS for a string. A null set
  // by S_copy_row_data is kept, so the row is copied before it is bound.
  if (f.write_indicator && indicator && *indicator != SQL_NULL_DATA)
    *indicator = (f.written != 0) ? f.written : f.buffer_length;
  SQLRETURN rc = SQLBindParameter(stream->statements[0], number, SQL_PARAM_INPUT, f.value_type, f.sql_type,
                                  f.column_size, 0, f.buffer, f.buffer_length, indicator);
  if (!SQL_SUCCEEDED(rc)) return bind_failure(stream, rc);
  if (stream->write) return db_insert_queue_note_binding(stream->write, number, definition, value, indicator);
  return 0;
}

// Moves one row into the slots. After an error the columns before the failing one already hold new
// values, so the row must not be executed.
int S_copy_row_data(DB_STREAM* stream, const int16_t* null_flags, void** values) {
  DB_STREAM_WRITE* w = stream->write;
  if (!w || !w->slots || !w->definitions) return GVB_INVALID_POINTER;
  int status = 0;
  for (int16_t i = 0; i < w->column_count; ++i) {
    const DB_COLUMN_DEF& column = w->definitions[i];
    void* slot = w->slots[i];
    SQLLEN& indicator = w->indicators[i];
    // Only the value 1 means null; values[i] is not read then, and the slot keeps its old content.
    if (null_flags[i] == 1) {
      indicator = SQL_NULL_DATA;
      continue;
    }
    // Lifts a null left by the row before, which S_bind_column would otherwise preserve.
    indicator = 0;
    const void* value = values[i];
    switch (column.column_type) {
      case SB_COLUMN_SMALLINT: std::memcpy(slot, value, 2); break;
      case SB_COLUMN_INTEGER:
      case SB_COLUMN_FLOAT: std::memcpy(slot, value, 4); break;
      case SB_COLUMN_DOUBLE: std::memcpy(slot, value, 8); break;
      case SB_COLUMN_BLOB: std::memcpy(slot, value, sizeof(sb_blob)); break;
      case SB_COLUMN_RASTER: std::memcpy(slot, value, SB_RASTER_SLOT_SIZE); break;
      case SB_COLUMN_STRING: {
        const size_t size = column.size > 0 ? static_cast<size_t>(column.size) : 0;
        auto* text = static_cast<char*>(slot);
        size_t n = 0;
        // Copies at most `size` characters and drops the rest without an error: with size 4,
        // abcdef becomes abcd, and the terminator takes the fifth byte.
        for (const char* from = static_cast<const char*>(value); n < size && from[n]; ++n) text[n] = from[n];
        text[n] = '\0';
        indicator = SQL_NTS;
        break;
      }
      case SB_COLUMN_DATE: {
        // A buffered row's date lies in the block at any address.
        const auto tm = gvb::load_unaligned<std::array<int32_t, 9>>(value);
        // `column` is an element of w->definitions, as date_value_type needs, so the structure
        // written is of the type db_param_form binds for that element.
        tm_to_sql_datetime(tm.data(), date_value_type(stream, &column), slot);
        break;
      }
      case SB_COLUMN_SHAPE:
        // The bytes to bind go to w->points, of which a stream has one; that is why
        // db_stream_write_layout refuses a second spatial column.
        status = make_points_buffer(stream, w, static_cast<DB_SHAPE_SLOT*>(slot), static_cast<const GmShape*>(value));
        if (status != 0) return status;
        break;
      default:
        std::fprintf(stderr, "S_copy_row_data::Invalid column data type (%d)\n", column.column_type);
        return DB_INVALID_COLUMN_TYPE;
    }
  }
  return status;
}

// `out` must hold DB_SHAPE_VALUE_SQL_SIZE bytes and is empty after an error. The expression has 15
// parameter markers: points, trailer and the thirteen unread values.
int S_make_shape_value_sql(DB_STREAM* stream, char* out) {
  out[0] = '\0';
  int32_t srid = 0;
  // The srid does not enter the text, since the trailer carries it; the look-up also refuses a
  // stream without a layer before stream->layer is read below.
  if (layer_srid(stream, &srid) != 0) return kSridMissing;
  int32_t code = 0;
  db_layer_geometry_type(stream->layer->layer_config, &code);
  if (const char* constructor = points_constructor(code)) {
    std::snprintf(out, DB_SHAPE_VALUE_SQL_SIZE, kPointsConstructor, kGseSchema, constructor, DB_SHAPE_ANNO_TEXT_SIZE);
    return 0;
  }
  char generic[DB_SHAPE_VALUE_SQL_SIZE];
  std::snprintf(generic, sizeof generic, kPointsConstructor, kGseSchema, "GeometryFromGvb", DB_SHAPE_ANNO_TEXT_SIZE);
  // points_constructor has nothing for code 6, so TREAT narrows the generic value to
  // ST_GeomCollection; the remaining codes take it unchanged.
  if (code == 6)
    std::snprintf(out, DB_SHAPE_VALUE_SQL_SIZE, "TREAT ( %.1000s AS %s.ST_GeomCollection )", generic, kGseSchema);
  else
    std::snprintf(out, DB_SHAPE_VALUE_SQL_SIZE, "%s", generic);
  return 0;
}

// Appends the trailer at *cursor: three flag characters, srid, extent, z range, m range, area,
// length, the last five parts as layer and shape call for them. *cursor moves only on success.
int S_put_shape_derived_fields(DB_STREAM* stream, GmShape* shape, char** cursor) {
  const LAYER* layer = stream->layer;
  if (!layer || !shape || !cursor || !*cursor) return GVB_INVALID_POINTER;
  const bool z = layer->layer_config & DB_LAYER_HAS_Z;
  const bool m = layer->layer_config & DB_LAYER_HAS_MEASURES;
  int32_t srid = 0;
  if (layer_srid(stream, &srid) != 0) return kSridMissing;
  char* c = *cursor;
  *c++ = z ? '1' : '0';
  *c++ = m ? '1' : '0';
  *c++ = '1';
  int rc = GmPutInteger(&c, GM_ENCODING_PORTABLE, 1, &srid);
  if (rc == 0) rc = GmsShapeSetActive(shape);
  // The shape gets its own copy of the layer's reference, never the layer's pointer, because
  // db_stream_write_release_block frees it. The comparison spares the copy when an earlier row
  // already made it.
  if (rc == 0 && layer->coordref) {
    if (!shape->coordref) rc = GmCoordRefCreate(&shape->coordref);
    if (rc == 0 && !GmCoordRefIsEqual(shape->coordref, layer->coordref))
      rc = GmCoordRefDuplicate(layer->coordref, shape->coordref);
  }
  // A shape without points carries the srid alone: the constructors read nothing more.
  if (rc == 0 && shape->numofpts > 0) {
    GmPlaneEnvelope extent{};
    rc = GmShapeGetExtent(shape, 0, &extent);
    if (rc == 0) {
      const double values[4] = {extent.minx, extent.miny, extent.maxx, extent.maxy};
      rc = GmPutDouble(&c, GM_ENCODING_PORTABLE, 4, values);
    }
    double range[2];
    if (rc == 0 && z) rc = GmShapeGetZRange(shape, 0, &range[0], &range[1]);
    if (rc == 0 && z) rc = GmPutDouble(&c, GM_ENCODING_PORTABLE, 2, range);
    if (rc == 0 && m) rc = GmShapeGetMRange(shape, 0, &range[0], &range[1]);
    if (rc == 0 && m) {
      // NaN bounds of the measures are written as -1; z bounds go out as they are.
      for (double& v : range)
        if (std::isnan(v)) v = -1.0;
      rc = GmPutDouble(&c, GM_ENCODING_PORTABLE, 2, range);
    }
    double value = 0;
    // `value` is used twice, so the area is written before the length replaces it. An area shape
    // gets both, a line only the length, a point neither.
    if (rc == 0 && (shape->entity & GM_AREA)) rc = GmShapeGetArea(shape, 0, &value);
    if (rc == 0 && (shape->entity & GM_AREA)) rc = GmPutDouble(&c, GM_ENCODING_PORTABLE, 1, &value);
    if (rc == 0 && (shape->entity & (GM_AREA | GM_LINE | GM_SIMPLE_LINE))) rc = GmShapeGetLength(shape, 0, &value);
    if (rc == 0 && (shape->entity & (GM_AREA | GM_LINE | GM_SIMPLE_LINE)))
      rc = GmPutDouble(&c, GM_ENCODING_PORTABLE, 1, &value);
  }
  if (rc != 0) return GVS_map_shape_error_to_gvb(rc);
  *cursor = c;
  return 0;
}

// Has to match what S_put_shape_derived_fields writes: an area shape with z and measures takes 4 +
// 2 + 2 + 1 + 1 = 10 doubles, a shape without points none, which leaves the flags and the srid.
int32_t db_shape_trailer_size(const DB_STREAM* stream, int entity, int32_t points) {
  const int32_t flags = stream->layer ? stream->layer->layer_config : 0;
  int32_t doubles = 0;
  if (points > 0) {
    doubles = 4 + ((flags & DB_LAYER_HAS_Z) ? 2 : 0) + ((flags & DB_LAYER_HAS_MEASURES) ? 2 : 0);
    if (entity & GM_AREA) ++doubles;
    if (entity & (GM_AREA | GM_LINE | GM_SIMPLE_LINE)) ++doubles;
  }
  return 3 + GM_ENCODED_INTEGER_SIZE + GM_ENCODED_DOUBLE_SIZE * doubles;
}

}  // extern "C"
