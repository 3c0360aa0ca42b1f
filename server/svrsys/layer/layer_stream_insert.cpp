// Stream inserts.
#include "svrsys/layer/layer_stream_insert.h"

#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "svrsys/db_core.h"
#include "svrsys/db_dbms.h"
#include "svrsys/db_names.h"
#include "svrsys/db_ids_commit.h"
#include "svrsys/db_stream.h"
#include "svrsys/db_trans.h"
#include "svrsys/layer/layer_info.h"
#include "svrsys/layer/layer_insert_queue.h"
#include "svrsys/layer/layer_query_exec.h"
#include "svrsys/layer/layer_shape_value.h"
#include "svrsys/layer/layer_stream_write.h"
#include "system/anno.h"
#include "system/gvb_status.h"
#include "system/strm_buf.h"
#include "system/gvs_shape_errors.h"

namespace {

// The first two are bits of a registration's object_flags, the next two bits of a log file's
// flags.
constexpr int32_t kRegistrationLayer = 4;
constexpr int32_t kRegistrationRaster = 0x40;
constexpr int32_t kLogTable = 2;
constexpr int32_t kLogFeatureIds = 4;
constexpr const char* kRowIdColumn = "GV_ROW_ID";
constexpr const char* kStateColumn = "GVB_STATE_ID";

// A stream that carries no instance falls back to the current one, so the name parsing and the
// commit control below still get an instance to work with.
DB_INSTANCE* instance_of(DB_STREAM* stream) { return stream->instance ? stream->instance : db_current_instance(); }

// Clears the stream's extended error; a clear one (every row that went well) is left as it is.
void clear_error(DB_STREAM* stream) {
  const DB_XERR& e = stream->xerr;
  if (e.error_code || e.dbms_code || e.message[0] || e.second_text[0]) DB_stream_clear_xerr(stream);
}

const char* user_of(const DB_STREAM* stream) { return stream->user ? stream->user : ""; }

// The column part of a (possibly qualified) column name.
std::string column_part(DB_STREAM* stream, const char* name) {
  char database[32] = {}, owner[32] = {}, table[160] = {}, column[160] = {};
  db_parse_column_name(instance_of(stream), name, user_of(stream), database, owner, table, column);
  return column;
}

// The caller's key of a row for a log file by key: integers as they are, floats truncated.
int32_t key_of(const DB_COLUMN_DEF& column, const void* value) {
  // A null value and any column type not listed below give key 0. Casting cuts towards zero, so
  // 12.9 gives 12 and -12.9 gives -12.
  if (!value) return 0;
  switch (column.column_type) {
    case SB_COLUMN_SMALLINT: return *static_cast<const int16_t*>(value);
    case SB_COLUMN_INTEGER: return *static_cast<const int32_t*>(value);
    case SB_COLUMN_FLOAT: return static_cast<int32_t>(*static_cast<const float*>(value));
    case SB_COLUMN_DOUBLE: return static_cast<int32_t>(*static_cast<const double*>(value));
    default: return 0;
  }
}

// The position of the log file's registered row-id column among the insert's columns, or -1.
int32_t find_row_id_column(DB_STREAM* stream, const DB_STREAM_WRITE* w) {
  const REGISTRATION& r = stream->logfile.registration;
  for (int16_t i = 0; i < w->column_count; ++i) {
    char database[32] = {}, owner[32] = {}, table[160] = {}, column[160] = {};
    const ColumnName name(w->definitions[i]);
    db_parse_column_name(instance_of(stream), name.c_str(), user_of(stream), database, owner, table, column);
    if (strcasecmp(column, r.rowid_column) != 0) continue;
    // A bare name matches on its column part alone. A name with a dot must also agree in owner and
    // table with the log file's registration, so a column of the same name in another table is
    // passed over.
    if (std::strchr(name.c_str(), '.') &&
        (strcasecmp(owner, r.owner) != 0 || strcasecmp(table, r.table_name) != 0))
      continue;
    return i;
  }
  return -1;
}

// Automatic log-file upkeep of an inserted row.
int log_row(DB_STREAM* stream, DB_STREAM_WRITE* w, void** values, int32_t feature_id) {
  int32_t key = 0;
  if (stream->logfile.flags & kLogTable) {
    // The search runs while the index is still negative; once found, the position stays in the
    // write state and later rows skip the name parsing.
    if (w->row_id_index < 0) w->row_id_index = find_row_id_column(stream, w);
    if (w->row_id_index < 0) return DB_NO_LOG_KEY_COLUMN;
    key = key_of(w->definitions[w->row_id_index], values[w->row_id_index]);
  }
  // Feature ids win when both flags are set, though a missing key column has already ended the
  // call by then. A row without a feature id (no shape column, or a NULL shape) arrives with 0 and
  // adds nothing to the log file.
  if (stream->logfile.flags & kLogFeatureIds)
    return feature_id > 0 ? S_log_add_ids(stream, &feature_id, 1, nullptr, 0) : 0;
  return S_log_add_ids(stream, nullptr, 0, &key, 1);
}

// The envelope of an inserted shape, which joins the running extent: the client's envelope in
// system units when it sent one, else the extent of the expanded copy (the one its trailer carries).
int row_extent(DB_STREAM* stream, const GmShape* sent, const DB_SHAPE_SLOT* slot, double extent[4]) {
  const GmEnvelope& e = sent->envelope;
  // Four zeros count as "no envelope sent", so a point exactly at the origin also takes this
  // branch and gets its extent from the decoded values.
  if (!(e.minx || e.miny || e.maxx || e.maxy)) {
    // The decoded entries are indicators in the order of the bound parameters: srid, point count
    // and type are 0 to 2, xmin is 3 and ymax is 6. Zero means a value is present, so the first
    // and last of the four bounds are tested here.
    if (slot->decoded[3] == 0 && slot->decoded[6] == 0) {
      const DB_SHAPE_PARAMETERS& p = slot->parameters;
      extent[0] = p.xmin, extent[1] = p.ymin, extent[2] = p.xmax, extent[3] = p.ymax;
      return 0;
    }
  } else {
    // The stream's layer description, whose reference made the row's derived fields too.
    const LAYER* layer = stream->layer;
    // The last argument of the conversion picks the axis, 1 for x and 2 for y. Without a spatial
    // reference the sent envelope cannot be converted, and control falls through to the extent
    // computed from the shape itself.
    if (layer->coordref) {
      S_envelope_value_to_plane(e.minx, &extent[0], layer->coordref, 1);
      S_envelope_value_to_plane(e.miny, &extent[1], layer->coordref, 2);
      S_envelope_value_to_plane(e.maxx, &extent[2], layer->coordref, 1);
      S_envelope_value_to_plane(e.maxy, &extent[3], layer->coordref, 2);
      return 0;
    }
  }
  GmPlaneEnvelope plane{};
  const int rc = GmShapeGetExtent(&slot->shape, 0, &plane);
  if (rc != 0) return GVS_map_shape_error_to_gvb(rc);
  extent[0] = plane.minx, extent[1] = plane.miny, extent[2] = plane.maxx, extent[3] = plane.maxy;
  return 0;
}

// Joins one row's envelope to the stream's running extent. If the envelope cannot be found, the
// running extent stays as it was and the status goes back to the caller.
int merge_extent(DB_STREAM* stream, const GmShape* sent, const DB_SHAPE_SLOT* slot) {
  double e[4];
  const int status = row_extent(stream, sent, slot, e);
  return status != 0 ? status : db_stream_merge_extent(stream, e[0], e[1], e[2], e[3]);
}

// The fourteen parameters after a shape's points buffer: the annotation text and the thirteen
// values decoded from the points buffer, bound once to the shape slot (their indicators change
// per row, their places do not).
int bind_shape_values(DB_STREAM* stream, DB_STREAM_WRITE* w, int16_t position, uint16_t first) {
  static const DB_COLUMN_DEF kAnnotation = {"ANNO_TEXT", SB_COLUMN_STRING, DB_SHAPE_ANNO_TEXT_SIZE, 0, 1, 3};
  static const DB_COLUMN_DEF kInteger = {"", SB_COLUMN_INTEGER, 4, 0, 1, 3};
  static const DB_COLUMN_DEF kSmallint = {"", SB_COLUMN_SMALLINT, 2, 0, 1, 3};
  static const DB_COLUMN_DEF kDouble = {"", SB_COLUMN_DOUBLE, 8, 0, 1, 3};
  // A bound parameter is read when the statement executes, not when it is bound, so the text used
  // for a slot without an annotation needs static storage; a local array would be gone by then.
  static char kNoText[1] = "";
  auto* slot = static_cast<DB_SHAPE_SLOT*>(w->slots[position]);
  // Everything starts as NULL; bind_shape sets the real indicators for each row through these same
  // addresses.
  slot->anno_indicator = SQL_NULL_DATA;
  for (SQLLEN& indicator : slot->indicators) indicator = SQL_NULL_DATA;
  int status = S_bind_column(stream, static_cast<uint16_t>(first + 1), &kAnnotation,
                             slot->annotation ? slot->annotation->text : kNoText, &slot->anno_indicator);
  DB_SHAPE_PARAMETERS& p = slot->parameters;
  // The order is a contract: entry i is bound to parameter first + 5 + i with indicator 3 + i, and
  // the decoder's indicators are copied over by the same index. For a shape at parameter 1, xmin
  // is parameter 6 and length is parameter 15. Moving an entry would pair a value with another
  // one's indicator.
  void* const doubles[] = {&p.xmin, &p.ymin, &p.xmax, &p.ymax, &p.zmin, &p.zmax, &p.mmin, &p.mmax, &p.area, &p.length};
  if (status == 0) status = S_bind_column(stream, static_cast<uint16_t>(first + 2), &kInteger, &p.srid, &slot->indicators[0]);
  if (status == 0)
    status = S_bind_column(stream, static_cast<uint16_t>(first + 3), &kInteger, &p.numpoints, &slot->indicators[1]);
  if (status == 0)
    status = S_bind_column(stream, static_cast<uint16_t>(first + 4), &kSmallint, &p.geometry_type, &slot->indicators[2]);
  for (int i = 0; status == 0 && i < 10; ++i)
    status = S_bind_column(stream, static_cast<uint16_t>(first + 5 + i), &kDouble, doubles[i], &slot->indicators[3 + i]);
  return status;
}

// The per-row part of a shape column at parameter `first`: the points buffer bound, the thirteen
// values decoded from it, the annotation text present or NULL.
int bind_shape(DB_STREAM* stream, DB_STREAM_WRITE* w, int16_t position, uint16_t first) {
  auto* slot = static_cast<DB_SHAPE_SLOT*>(w->slots[position]);
  SQLLEN& indicator = w->indicators[position];
  int status = S_bind_column(stream, first, &w->definitions[position], &w->points, &indicator);
  if (status != 0) return status;
  // The second argument tells the decoder whether the shape is NULL (-1) or present (0). This
  // needs the row already copied, because both the indicator and the points buffer are read here.
  status = S_decode_shape_parameters(&w->points, indicator == SQL_NULL_DATA ? -1 : 0, &slot->parameters,
                                     slot->decoded);
  if (status != 0) return status;
  for (int i = 0; i < DB_SHAPE_PARAMETER_COUNT; ++i) slot->indicators[i] = slot->decoded[i];
  // The annotation goes in only for a present shape that carries one and whose slot holds a
  // non-empty text. SQL_NTS lets the driver find the length from the terminator.
  const bool text = indicator != SQL_NULL_DATA && slot->shape.anno && slot->annotation && slot->annotation->text[0];
  slot->anno_indicator = text ? SQL_NTS : SQL_NULL_DATA;
  return 0;
}

// Binds, for each row, the columns that S_bind_insert_columns leaves out: the points buffer of a
// shape and the BLOBs. It must run after the row's data are copied and before the statement
// executes.
int bind_large_objects(DB_STREAM* stream, DB_STREAM_WRITE* w) {
  int shapes = 0;
  for (int16_t i = 0; i < w->column_count; ++i) {
    const DB_COLUMN_DEF& column = w->definitions[i];
    // A shape takes 15 parameters (points, annotation text, thirteen values), 14 more than an
    // ordinary column. For the columns integer, shape, BLOB the numbers are 1, 2 and 2 + 14 + 1 =
    // 17. S_bind_insert_columns counts the same way, and the two must stay in step.
    const auto number = static_cast<uint16_t>(i + 14 * shapes + 1);
    int status = 0;
    if (column.column_type == SB_COLUMN_SHAPE) {
      status = bind_shape(stream, w, i, number);
      ++shapes;
    } else if (column.column_type == SB_COLUMN_BLOB) {
      status = S_bind_column(stream, number, &column, w->slots[i], &w->indicators[i]);
    }
    if (status != 0) return status;
  }
  return 0;
}

// The registration whose row ids the client may have put in the stream's rows (0 for none).
int32_t written_registration(DB_STREAM* stream) {
  // The look-up is skipped unless the client holds ids and the stream has a table. A failed
  // look-up also gives 0, so the caller then marks nothing as written.
  if (!stream || !stream->table_name[0] || !db_ids_client_holds()) return 0;
  char name[200];
  std::snprintf(name, sizeof name, "%s.%s", stream->owner, stream->table_name);
  REGISTRATION r{};
  return db_instance_get_registration(stream->instance, name, &r) == 0 ? r.registration_id : 0;
}

}  // namespace

extern "C" {

// Builds the text from the column list, one value for each column, and the system's own columns at
// the end. Columns a and shape with state 7 give (a, shape, GV_ROW_ID, GVB_STATE_ID) and VALUES
// (?, the shape expression, ?, 7). On success the caller owns *text and releases it with free; on
// failure it stays null. It also records the shape column's position in the write state, which the
// later steps rely on.
int S_make_insert_sql(DB_STREAM* stream, const char* target, const char* base_table, int32_t state_id, int16_t count,
                      char** column_names, char** text) {
  *text = nullptr;
  DB_STREAM_WRITE* w = db_stream_write(stream);
  if (!w) return GVB_SERVER_NO_MEMORY;
  std::string sql;
  try {
    // This is only a capacity hint, so a longer text still comes out right. It stands inside the
    // try because reserving can throw as well.
    sql.reserve(256 + std::strlen(base_table) + 64 * static_cast<size_t>(count) + DB_SHAPE_VALUE_SQL_SIZE);
    sql = std::string("INSERT INTO ") + target + " " + " (";
    for (int16_t i = 0; i < count; ++i) {
      // The row id is the system's: never written by the caller, in any spelling.
      std::string column = column_part(stream, column_names[i]);
      if (strcasecmp(column_names[i], kRowIdColumn) == 0 || strcasecmp(column.c_str(), kRowIdColumn) == 0)
        return DB_ROW_ID_LISTED;
      if (i) sql += ", ";
      sql += db_sql_column(column.c_str());
      DB_COLUMN_DEF named{};
      put_column_name(named, column_names[i]);
      // stream->layer must be set before this call. Without it the shape column would be written
      // as a plain parameter and no row id would be added.
      if (stream->layer && db_stream_is_shape_column(stream, &named)) w->shape_index = i;
    }
    // The extra value is the row id, placed straight after the caller's columns. That is why its
    // slot and indicator have the index column_count.
    const int values = w->shape_index >= 0 ? count + 1 : count;
    if (w->shape_index >= 0) sql += std::string(", ") + kRowIdColumn;
    if (state_id > 0) sql += std::string(", ") + kStateColumn;
    sql += ") VALUES (";
    for (int i = 0; i < values; ++i) {
      if (i == w->shape_index) {
        char expression[DB_SHAPE_VALUE_SQL_SIZE];
        int status = S_make_shape_value_sql(stream, expression);
        if (status != 0) return status;
        sql += expression;
        sql += ",";
      } else {
        sql += "?,";
      }
    }
    // The state id is a literal, not a parameter, so it does not shift any parameter number.
    if (state_id > 0) sql += " " + std::to_string(state_id) + ",";
    // Each value was followed by a comma, and the last comma becomes the closing parenthesis.
    sql.back() = ')';
  } catch (const std::bad_alloc&) {
    return GVB_SERVER_NO_MEMORY;
  }
  *text = static_cast<char*>(std::malloc(sql.size() + 1));
  if (!*text) return GVB_SERVER_NO_MEMORY;
  std::memcpy(*text, sql.c_str(), sql.size() + 1);
  return 0;
}

// Prepares the stream for inserting rows: checks the names, resolves the table written, finds its
// layer and raster column, then builds and prepares the statement. The slot and indicator arrays
// are made here, but the column definitions come later through DB_stream_init_array_insert, which
// must run before the first row.
int DB_stream_init_insert_table(DB_STREAM* stream, const char* table, REGISTRATION* registration, int32_t state_id,
                                int16_t count, char** column_names) {
  DB_stream_clear_xerr(stream);
  if (!table || (count > 0 && !column_names) || count < 0) return GVB_INVALID_POINTER;
  DB_INSTANCE* instance = instance_of(stream);
  // Names stand in the text: each must be an identifier.
  for (int16_t i = -1; i < count; ++i) {
    // Index -1 stands for the table, so one loop checks it and the columns.
    const char* name = i < 0 ? table : column_names[i];
    if (int status = DB_check_identifier(instance, name); status != 0) return status;
  }
  // The earlier insert's state is dropped only after the names have passed, so a refused name
  // leaves it in place.
  db_stream_write_free(stream);
  DB_STREAM_WRITE* w = db_stream_write(stream);
  if (!w) return GVB_SERVER_NO_MEMORY;
  w->state_id = state_id > 0 ? state_id : 0;

  // The table written, owner-qualified and quoted: a bare name is the connecting user's table,
  // whatever the session's search path names first.
  DbTableName target;
  // Rows of a state go to the adds table of the registration's owner, named "A" plus the
  // registration id: id 12 gives A12. The registration is therefore required here, while a plain
  // insert can do without one.
  if (state_id > 0) {
    if (!registration) return GVB_INVALID_POINTER;
    std::snprintf(stream->database_name, sizeof stream->database_name, "%s", registration->database_name);
    const std::string adds = "A" + std::to_string(registration->registration_id);
    if (int status = target.assign(registration->owner, adds.c_str()); status != 0) return status;
  } else {
    if (int status = target.parse(instance, table); status != 0) return status;
    // This second parse serves only to fill the stream's database name; the owner and table kept
    // below come from target.
    char owner[32], name[160];
    db_parse_table_name(instance, table, user_of(stream), stream->database_name, owner, name);
  }
  std::snprintf(stream->owner, sizeof stream->owner, "%s", target.owner());
  std::snprintf(stream->table_name, sizeof stream->table_name, "%s", target.table());

  // The layer of the table among the insert's columns.
  stream->layer = nullptr;
  stream->spatial_column[0] = '\0';
  const bool registered = registration && registration->registration_id;
  char* tables[1] = {const_cast<char*>(table)};
  if (registered && (registration->object_flags & kRegistrationLayer)) {
    int status = db_stream_find_layer(instance, stream, count, column_names, 1, tables);
    // A missing layer is no error: the insert goes on without one, and the columns are written as
    // ordinary values.
    if (status != 0 && status != DB_TABLE_NOEXIST) return status;
    if (stream->layer) {
      if (!(stream->layer->privileges & DB_PRIV_INSERT)) return DB_NO_PERMISSIONS;
      std::snprintf(stream->spatial_column, sizeof stream->spatial_column, "%s", stream->layer->spatial_column);
    }
  }
  stream->raster_column[0] = '\0';
  if (registered && (registration->object_flags & kRegistrationRaster)) {
    int status = S_stream_find_raster_column(stream, count, column_names, 1, tables, DB_PRIV_INSERT);
    if (status != 0) return status;
  }

  // The base table's full name only sizes the text of a versioned insert.
  char base[256] = {};
  if (state_id > 0 && stream->layer)
    DB_table_make_name(registration->database_name, registration->owner, stream->layer->table_name, base);
  char* text = nullptr;
  int status = S_make_insert_sql(stream, target.sql().c_str(), base, state_id, count, column_names, &text);
  if (status != 0) return status;
  db_free_stmt(&stream->statements[0]);
  status = db_prepare_cursor(stream, &stream->statements[0], text, 0);
  // The text stays for the statement that inserts several rows at once.
  const int kept = status == 0 ? db_insert_queue_set_text(w, text) : 0;
  std::free(text);
  if (kept != 0) return GVB_SERVER_NO_MEMORY;
  if (status != 0) {
    if (status == GVB_DBMS_ERROR) return status;  // the handle: its diagnostic is stored
    // The diagnostic belongs to the statement handle, so it has to be read before the handle is
    // freed.
    DB_CLI_ERROR record = db_get_diag_rec(&stream->statements[0], status);
    db_free_stmt(&stream->statements[0]);
    // A missing table or column comes back as a status of its own; other failures are stored on
    // the stream and reported as GVB_DBMS_ERROR.
    if (int mapped = db_status_of_diag(&record, DB_DIAG_TABLE_MISSING | DB_DIAG_COLUMN_MISSING, 0)) return mapped;
    db_set_stream_xerr(stream, record);
    return GVB_DBMS_ERROR;
  }

  w->column_count = count;
  db_stream_write_set_definitions(w, 0, nullptr);
  w->value_count = w->shape_index >= 0 ? count + 1 : count;
  // At least one entry is asked for, because calloc of zero entries may return null, which the
  // check below would take for lack of memory.
  const size_t entries = static_cast<size_t>(w->value_count > 0 ? w->value_count : 1);
  w->slots = static_cast<void**>(std::calloc(entries, sizeof(void*)));
  w->indicators = static_cast<SQLLEN*>(std::calloc(entries, sizeof(SQLLEN)));
  if (!w->slots || !w->indicators) {
    db_stream_write_free(stream);
    return GVB_SERVER_NO_MEMORY;
  }
  return 0;
}

// Binds once the parameters whose addresses stay the same from row to row. A shape's points buffer
// and the BLOBs are left to bind_large_objects.
int S_bind_insert_columns(DB_STREAM* stream) {
  static const DB_COLUMN_DEF kRowId = {"GV_ROW_ID", SB_COLUMN_INTEGER, 4, 0, 1, 1};
  DB_STREAM_WRITE* w = stream->write;
  int shapes = 0;
  for (int16_t i = 0; i < w->column_count; ++i) {
    const DB_COLUMN_DEF& column = w->definitions[i];
    int status = 0;
    if (column.column_type == SB_COLUMN_SHAPE) {
      status = bind_shape_values(stream, w, i, static_cast<uint16_t>(i + 14 * shapes + 1));
      if (status != 0) return status;
      ++shapes;
      continue;
    }
    if (column.column_type == SB_COLUMN_BLOB) continue;
    if (column.column_type == SB_COLUMN_RASTER) {
      status = db_bind_insert_raster(stream);
      if (status != 0) return status;
    }
    status = S_bind_column(stream, static_cast<uint16_t>(i + 14 * shapes + 1), &column, w->slots[i], &w->indicators[i]);
    if (status != 0) return status;
  }
  if (w->shape_index >= 0)
    return S_bind_column(stream, static_cast<uint16_t>(w->column_count + 15 * shapes), &kRowId,
                         w->slots[w->column_count], &w->indicators[w->column_count]);
  return 0;
}

int DB_stream_init_array_insert(DB_STREAM* stream, int16_t count, const DB_COLUMN_DEF* definitions, int32_t) {
  DB_STREAM_WRITE* w = stream->write;
  if (!w || !w->slots) return GVB_INVALID_POINTER;  // no insert prepared
  // A repeated call succeeds at once, without looking at the definitions passed to it.
  if (w->buffers_ready) return 0;
  if (count != w->column_count || (count > 0 && !definitions)) return GVB_INVALID_PARAM_VALUE;
  // The layout must come before the binding, which takes the addresses of the slots.
  int status = db_stream_write_layout(stream, count, definitions, "DB_stream_init_array_insert");
  if (status != 0) return status;
  if (stream->raster_column[0]) {
    status = S_prepare_raster_block_insert(stream);
    if (status != 0) return status;
  }
  status = S_bind_insert_columns(stream);
  if (status != 0) return status;
  // Set only when every step has succeeded; until then DB_stream_execute_insert_table refuses
  // rows.
  w->buffers_ready = 1;
  return 0;
}

// The copy goes first because the binding of shapes reads the indicators and the points buffer it
// fills.
int S_insert_row_bound(DB_STREAM* stream, const int16_t* null_flags, void** values) {
  const int status = S_copy_row_data(stream, null_flags, values);
  return status != 0 ? status : bind_large_objects(stream, stream->write);
}

int S_insert_row_number(DB_STREAM* stream, const int16_t* null_flags, int32_t* feature_id) {
  DB_STREAM_WRITE* w = stream->write;
  *feature_id = 0;
  if (w->shape_index < 0) return 0;
  // A null flag of 1 means NULL. Such a row draws no id and gets a NULL GV_ROW_ID, and the caller
  // sees feature id 0.
  const bool shape = null_flags[w->shape_index] != 1;
  if (shape) {
    *feature_id = db_get_new_feature_id(stream->layer->layer_id, 1);
    // A negative result is an error status, not an id, and is passed on unchanged.
    if (*feature_id < 0) {
      db_stream_copy_instance_xerr(stream);  // the draw's refusal and its text are the write's
      return *feature_id;
    }
  }
  std::memcpy(w->slots[w->column_count], feature_id, sizeof *feature_id);
  w->indicators[w->column_count] = shape ? 0 : SQL_NULL_DATA;
  return 0;
}

int S_insert_row_ready(DB_STREAM* stream, const int16_t* null_flags, void** values, int32_t* feature_id) {
  *feature_id = 0;
  const int status = S_insert_row_bound(stream, null_flags, values);
  // The id is drawn last, so a row whose data are refused uses none up.
  return status != 0 ? status : S_insert_row_number(stream, null_flags, feature_id);
}

// Gives the envelope of one row without merging it. The row must already have been through
// S_insert_row_bound, since the slot's decoded values are read. With no shape column or a NULL
// shape, *present is 0 and extent is left untouched.
int S_insert_row_extent(DB_STREAM* stream, const int16_t* null_flags, void** values, double extent[4], int* present) {
  const DB_STREAM_WRITE* w = stream->write;
  *present = w->shape_index >= 0 && null_flags[w->shape_index] != 1;
  if (!*present) return 0;
  const auto* slot = static_cast<const DB_SHAPE_SLOT*>(w->slots[w->shape_index]);
  return row_extent(stream, static_cast<const GmShape*>(values[w->shape_index]), slot, extent);
}

int DB_stream_execute_insert_table(DB_STREAM* stream, const int16_t* null_flags, void** values, int32_t commit,
                                   int32_t log_descriptor) {
  clear_error(stream);
  DB_STREAM_WRITE* w = stream->write;
  if (!w || !w->buffers_ready || !null_flags || !values) return GVB_INVALID_POINTER;
  int status = 0;
  // The log file is attached with the first row that names one; later rows keep it, whatever
  // descriptor they pass.
  if (log_descriptor > 0 && !stream->auto_log) {
    status = DB_stream_set_auto_log(stream, log_descriptor);
    if (status != 0) return status;
  }
  int32_t feature_id = 0;
  status = S_insert_row_ready(stream, null_flags, values, &feature_id);
  if (status != 0) return status;

  SQLRETURN rc = SQLExecute(stream->statements[0]);
  if (rc != SQL_SUCCESS && rc != SQL_SUCCESS_WITH_INFO) {
    std::fprintf(stderr, "DB_stream_execute_insert_table Execute Error (%d).\n", rc);
    // The prepared insert stays: the stream's next row (a row refused behind another
    // connection's lock, tried again) is written through it.
    db_set_stream_xerr(stream, db_get_diag_rec(&stream->statements[0], rc));
    return GVB_DBMS_ERROR;
  }
  // From here on the row has been executed. An error from the commit control, the log file or the
  // extent does not take it back in this function.
  if (commit) {
    status = DB_trans_auto_commit_control(instance_of(stream));
    if (status != 0) return status;
  }
  if (stream->auto_log) {
    status = log_row(stream, w, values, feature_id);
    if (status != 0) return status;
  }
  // Only a present shape widens the running extent.
  if (w->shape_index >= 0 && null_flags[w->shape_index] != 1) {
    const auto* slot = static_cast<const DB_SHAPE_SLOT*>(w->slots[w->shape_index]);
    return merge_extent(stream, static_cast<const GmShape*>(values[w->shape_index]), slot);
  }
  return 0;
}

// Finishes the queued rows without committing, for a caller that ends the transaction itself. If a
// queued row failed, the status returns at once and no registration is marked as written.
int DB_stream_end_buffered_inserts(DB_STREAM* stream) {
  // Rows still on their way are written (or their failure found) before any commit.
  if (const int rc = DB_stream_wait_queued_inserts(stream, nullptr); rc != 0) return rc;
  // Their ids are checked when the transaction commits: ids made void by a truncation or a
  // raised minimum id refuse the commit, and nothing of the unit of work stays.
  if (const int32_t registration = written_registration(stream)) db_ids_written(registration);
  return 0;
}

int DB_stream_flush_buffered_inserts(DB_STREAM* stream) {
  if (const int rc = DB_stream_end_buffered_inserts(stream); rc != 0) return rc;
  const int rc = DB_trans_auto_commit_control(stream ? stream->instance : nullptr);
  // The commit control works on the instance, so its error text is copied to the stream, where the
  // caller of a stream function looks for it.
  if (rc != 0 && stream) db_stream_copy_instance_xerr(stream);
  return rc;
}

}  // extern "C"
