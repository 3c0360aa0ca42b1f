// Plain updates. The value slots, the binding by column type, the copy of a row and the shape
// value expression are the stream writes' own (layer_shape_value); this file builds, binds and
// runs the UPDATE statements. Nothing here commits: the caller's transaction holds the update.
#include "svrsys/layer/layer_update.h"

#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "gm/gm81.h"
#include "svrsys/db_core.h"
#include "svrsys/db_hooks.h"
#include "svrsys/db_layer.h"
#include "svrsys/db_names.h"
#include "svrsys/db_stream.h"
#include "svrsys/layer/layer_cli_stmt.h"
#include "svrsys/layer/layer_info.h"
#include "svrsys/layer/layer_query_exec.h"
#include "svrsys/layer/layer_row_lock.h"
#include "svrsys/layer/layer_shape_value.h"
#include "svrsys/layer/layer_sref.h"
#include "svrsys/layer/layer_state_query.h"
#include "svrsys/layer/layer_stream_write.h"
#include "system/anno.h"
#include "system/gvb_status.h"
#include "system/gvs_shape_errors.h"
#include "system/strm_buf.h"

namespace {

// Tested against a registration's object_flags, as is the next one. Set, it makes
// DB_stream_init_set_row take owner, table and spatial column from the layer and address a given
// row by GV_ROW_ID instead of the key column.
constexpr int32_t kRegistrationLayer = 4;
constexpr int32_t kRegistrationRaster = 0x40;
// Bit of the stream's logfile.flags: when set, DB_stream_execute_update_row logs the feature id
// instead of the caller's key.
constexpr int32_t kLogFeatureIds = 4;
// update_flags of the stream.
constexpr int32_t kKeyStatementPrepared = 1;
// Set while the stream holds a where clause that has not been used yet.
// DB_stream_execute_update_table refuses to run without it and clears it afterwards; the init
// functions clear it first, so an init that fails cannot leave an old clause usable.
constexpr int32_t kWhereArmed = 2;
// A prepare failure outside the chosen families gets the default handed to db_status_of_diag: 0 in
// main_prepare_failure, which then returns the CLI code, and GVB_DBMS_ERROR in the two feature
// steps.
constexpr unsigned kPrepareFamilies = DB_DIAG_TABLE_MISSING | DB_DIAG_COLUMN_MISSING;
constexpr unsigned kSelectFamilies = DB_DIAG_TABLE_MISSING | DB_DIAG_COLUMN_MISSING | DB_DIAG_NO_PERMISSION;

// A stream without an instance of its own works on the current one, so code here asks this
// function instead of reading stream->instance.
DB_INSTANCE* instance_of(DB_STREAM* stream) { return stream->instance ? stream->instance : db_current_instance(); }


// A prepare failure on the stream's main statement: -37 and -38 by state, otherwise the CLI
// return code without an extended error (the statement is dropped either way).
int main_prepare_failure(DB_STREAM* stream, int return_code) {
  // The diagnostic record has to be read while the statement still exists; dropping the statement
  // first would lose the reason of the failure.
  DB_CLI_ERROR record = db_get_diag_rec(&stream->statements[0], return_code);
  db_free_stmt(&stream->statements[0]);
  int status = db_status_of_diag(&record, kPrepareFamilies, 0);
  if (status != 0) return status;
  // Anything else is kept as the stream's error too, so the caller can report it.
  db_set_stream_xerr(stream, record);
  return return_code;
}

// Prepares the text on the stream's main statement (the one the binder binds).
int prepare_main(DB_STREAM* stream, const std::string& text) {
  // Whatever the stream had prepared before is dropped first, so slot 0 holds one statement at a
  // time. A caller that remembers a prepared statement, as kKeyStatementPrepared does, must not
  // come through here in between.
  db_free_stmt(&stream->statements[0]);
  int status = db_prepare_cursor(stream, &stream->statements[0], text.c_str(), 0);
  if (status == 0) return 0;
  // With no statement handle there is no diagnostic to read, so the status of db_prepare_cursor is
  // returned as it is.
  if (!stream->statements[0]) return status;
  return main_prepare_failure(stream, status);
}

// A failure on a statement of its own: message, extended error, statement dropped, -51.
int statement_failure(DB_STREAM* stream, SQLHSTMT* statement, SQLRETURN rc, const char* message) {
  // A null message means the caller has already printed its own text; the extended error is set in
  // both cases.
  if (message) std::fprintf(stderr, message, rc);
  db_set_stream_xerr(stream, db_get_diag_rec(statement, rc));
  db_free_stmt(statement);
  return GVB_DBMS_ERROR;
}

std::string owner_table(const DB_STREAM* stream) { return std::string(stream->owner) + "." + stream->table_name; }

// The SET list of the columns (count of them): the shape through its value expression.
int set_list(DB_STREAM* stream, int16_t count, bool with_shape, std::string& text) {
  // Each entry ends with ", ", so the caller must either cut the last separator or append another
  // assignment, as the positioned update does with GV_ROW_ID. Columns NAME and SHAPE give "NAME =
  // ?, SHAPE = <expression>, ". The order of the markers follows the definitions, and
  // S_bind_update_columns numbers its parameters in that same order.
  const DB_STREAM_WRITE* w = stream->write;
  for (int16_t i = 0; i < count; ++i) {
    const DB_COLUMN_DEF& column = w->definitions[i];
    if (column.column_type == SB_COLUMN_SHAPE) {
      if (!with_shape) continue;
      char expression[DB_SHAPE_VALUE_SQL_SIZE];
      int status = S_make_shape_value_sql(stream, expression);
      if (status != 0) return status;
      text += std::string(ColumnName(column).c_str()) + " = " + expression + ", ";
    } else {
      text += std::string(ColumnName(column).c_str()) + " = ?, ";
    }
  }
  return 0;
}

// Removes one trailing separator: "A = ?, B = ?, " becomes "A = ?, B = ?". Text that does not end
// in ", " is left alone.
void cut_separator(std::string& text) {
  if (text.size() >= 2 && text.compare(text.size() - 2, 2, ", ") == 0) text.resize(text.size() - 2);
}

// The slot pointers and indicators of count columns and the row id, zeroed.
int allocate_arrays(DB_STREAM* stream, int16_t count) {
  // One slot more than the columns is allocated: index count is kept for the row id that the
  // positioned update writes. The old block and definitions are released because they describe the
  // previous column list, so DB_stream_init_update_buffer must run before an execution; the
  // execute functions return GVB_INVALID_POINTER while block or definitions are missing.
  DB_STREAM_WRITE* w = db_stream_write(stream);
  if (!w) return GVB_SERVER_NO_MEMORY;
  db_stream_write_release_block(w);
  if (int status = db_stream_write_alloc_slots(w, static_cast<size_t>(count) + 1)) return status;
  w->column_count = count;
  db_stream_write_set_definitions(w, 0, nullptr);
  w->shape_index = -1;
  return 0;
}

// Binds the fifteen parameters of the shape in the slot from `first` on: points buffer,
// annotation text, srid, point count, geometry type and the ten doubles decoded from it.
int bind_shape_parameters(DB_STREAM* stream, uint16_t first, int16_t position) {
  // With first = 2 the points take parameter 2, the annotation text 3, and the thirteen scalars 4
  // to 16. The indicators live in the slot and not on the stack, because the CLI reads bound
  // buffers and indicators only when the statement is executed, after this function has returned.
  DB_STREAM_WRITE* w = stream->write;
  auto* slot = static_cast<DB_SHAPE_SLOT*>(w->slots[position]);
  SQLLEN shape_indicator = w->indicators[position];
  slot->points_indicator = shape_indicator;
  int status = S_bind_column(stream, first, &w->definitions[position], &w->points, &slot->points_indicator);
  if (status != 0) return status;
  // The shape must be decoded before the scalars are bound: slot->decoded tells, value by value,
  // which of them go out as NULL. A NULL shape is passed as -1.
  status = S_decode_shape_parameters(&w->points, shape_indicator == SQL_NULL_DATA ? -1 : 0, &slot->parameters,
                                     slot->decoded);
  if (status != 0) return status;
  DB_COLUMN_DEF text{};
  text.column_type = SB_COLUMN_STRING;
  text.size = DB_SHAPE_ANNO_TEXT_SIZE;
  bool with_text = shape_indicator != SQL_NULL_DATA && slot->annotation && slot->annotation->text[0];
  slot->anno_indicator = with_text ? SQL_NTS : SQL_NULL_DATA;
  // Static because the bound address must still be valid at SQLExecute. It stands in for the text
  // when the shape is NULL or has no annotation; the indicator is then SQL_NULL_DATA, so its
  // content is not sent.
  static char empty[DB_SHAPE_ANNO_TEXT_SIZE + 1];
  status = S_bind_column(stream, static_cast<uint16_t>(first + 1), &text, with_text ? slot->annotation->text : empty,
                         &slot->anno_indicator);
  if (status != 0) return status;
  DB_SHAPE_PARAMETERS& p = slot->parameters;
  void* values[DB_SHAPE_PARAMETER_COUNT] = {&p.srid, &p.numpoints, &p.geometry_type, &p.xmin, &p.ymin,
                                            &p.xmax, &p.ymax,     &p.zmin,      &p.zmax,          &p.mmin,
                                            &p.mmax, &p.area,     &p.length};
  // The type follows the position in values: 0 and 1 (srid, numpoints) are integers, 2
  // (geometry_type) is a small integer, 3 to 12 are doubles. Reordering that array means changing
  // this choice and the markers of the shape expression too.
  for (int i = 0; i < DB_SHAPE_PARAMETER_COUNT; ++i) {
    DB_COLUMN_DEF scalar{};
    scalar.column_type = i < 2 ? SB_COLUMN_INTEGER : (i == 2 ? SB_COLUMN_SMALLINT : SB_COLUMN_DOUBLE);
    slot->indicators[i] = slot->decoded[i] == -1 ? SQL_NULL_DATA : 0;
    status = S_bind_column(stream, static_cast<uint16_t>(first + 2 + i), &scalar, values[i], &slot->indicators[i]);
    if (status != 0) return status;
  }
  return 0;
}

// The where clause's copy, or empty.
std::string where_of(const DB_STREAM* stream) { return stream->where_clause ? stream->where_clause : ""; }

// The plain update: one statement, the shape (NULL) through its expression.
int plain_update(DB_STREAM* stream) {
  // Used when no shape is listed or the shape is NULL, so no feature id has to be drawn and one
  // searched UPDATE covers the rows. Binding, logging and execution run in that order, each only
  // if the one before succeeded, and the statement is dropped whatever the outcome. Without a
  // where clause the statement reaches the whole table.
  DB_STREAM_WRITE* w = stream->write;
  std::string text = "UPDATE " + owner_table(stream) + " SET ";
  int status = set_list(stream, w->column_count, true, text);
  if (status != 0) return status;
  cut_separator(text);
  if (stream->where_clause) text += " WHERE (" + where_of(stream) + ")";
  status = prepare_main(stream, text);
  if (status != 0) return status;
  status = S_bind_update_columns(stream, 0, 0);
  if (status == 0) status = S_log_update_table(stream);
  if (status == 0) status = S_execute_update_table(stream);
  db_free_stmt(&stream->statements[0]);
  return status;
}

// Room for one more id in the list (blocks of about 100).
bool grow_ids(int32_t count, int32_t extra, int32_t** ids) {
  // When realloc fails the old list is untouched and still belongs to *ids, so
  // DB_stream_execute_update_table can free it in either case. A null list with count 0 is allowed
  // and simply allocates.
  auto* grown = static_cast<int32_t*>(std::realloc(*ids, sizeof(int32_t) * static_cast<size_t>(count + extra)));
  if (!grown) return false;
  *ids = grown;
  return true;
}

}  // namespace

extern "C" {

int db_merge_written_shape_extent(DB_STREAM* stream, DB_STREAM* writer, const GmShape* shape, int16_t position) {
  // Nothing to merge is not an error: a writer without a layer or write state, or a negative
  // position (no shape column), returns 0. The layer is looked up again through the stream's
  // instance, and its coordref turns the envelope's values into plane coordinates, with 1 passed
  // for x and 2 for y.
  if (!writer->layer || !writer->write || position < 0) return 0;
  LAYER* layer = nullptr;
  int status = DB_layer_get_info(instance_of(stream), stream, writer->layer->layer_id, &layer);
  if (status != 0) return status;
  const GmEnvelope& e = shape->envelope;
  GmPlaneEnvelope plane{};
  // Four zeros are taken as an envelope nobody filled in. The extent is then computed from the
  // shape held in the writer's slot, so that slot must still hold the row just written when this
  // is called.
  if (e.minx || e.miny || e.maxx || e.maxy) {
    S_envelope_value_to_plane(e.minx, &plane.minx, layer->coordref, 1);
    S_envelope_value_to_plane(e.miny, &plane.miny, layer->coordref, 2);
    S_envelope_value_to_plane(e.maxx, &plane.maxx, layer->coordref, 1);
    S_envelope_value_to_plane(e.maxy, &plane.maxy, layer->coordref, 2);
  } else {
    auto* slot = static_cast<DB_SHAPE_SLOT*>(writer->write->slots[position]);
    status = GmShapeGetExtent(&slot->shape, 0, &plane);
    if (status != 0) return GVS_map_shape_error_to_gvb(status);
  }
  return db_stream_merge_extent(stream, plane.minx, plane.miny, plane.maxx, plane.maxy);
}


// Takes ownership of where: it is freed on each path, failures included, so the caller must not
// use or free it afterwards. The steps are to resolve the names, find the layer, check the right,
// keep a copy of the clause and allocate the slots. kWhereArmed is set only at the very end, so a
// stream whose init failed cannot be executed.
int DB_stream_init_update_table(DB_STREAM* stream, const char* table, int16_t count, char** columns, char* where) {
  if (!stream || !table) {
    std::free(where);
    return GVB_INVALID_POINTER;
  }
  DB_stream_clear_xerr(stream);
  DB_INSTANCE* instance = instance_of(stream);
  db_parse_table_name(instance, table, stream->user, stream->database_name, stream->owner, stream->table_name);
  stream->update_flags &= ~kWhereArmed;
  char* tables[] = {const_cast<char*>(table)};
  int status = db_stream_find_layer(instance, stream, count, columns, 1, tables);
  // DB_TABLE_NOEXIST is let through: a table without a layer can still be updated, as long as the
  // list has no shape column, since the execution returns -1 for a shape without a layer.
  if (status != 0 && status != DB_TABLE_NOEXIST) {
    std::free(where);
    return status;
  }
  stream->spatial_column[0] = '\0';
  if (stream->layer) {
    // An update needs the UPDATE right.
    if (!(stream->layer->privileges & DB_PRIV_UPDATE)) {
      std::free(where);
      return DB_NO_PERMISSIONS;
    }
    std::snprintf(stream->spatial_column, sizeof stream->spatial_column, "%s", stream->layer->spatial_column);
  }
  std::free(stream->where_clause);
  stream->where_clause = nullptr;
  // The remainder is copied before where is freed because it may point into it. A null or blank
  // remainder leaves where_clause null, which means an update without a condition.
  const char* rest = db_sql_skip_where(where);
  if (rest && !db_sql_is_blank(rest)) {
    stream->where_clause = strdup(rest);
    if (!stream->where_clause) {
      std::free(where);
      return GVB_SERVER_NO_MEMORY;
    }
  }
  std::free(where);
  status = allocate_arrays(stream, count);
  if (status != 0) return status;
  stream->update_flags |= kWhereArmed;
  return 0;
}

// Second step after an init: lays one zeroed block out as consecutive column slots and stores the
// definitions. Arrays from the init are reused when the column count matches and are allocated
// anew otherwise. Calling it again replaces the block, so pointers into the old one become
// invalid.
int DB_stream_init_update_buffer(DB_STREAM* stream, int16_t count, const DB_COLUMN_DEF* definitions) {
  if (!stream || (count > 0 && !definitions)) return GVB_INVALID_POINTER;
  DB_STREAM_WRITE* w = stream->write;
  if (!w || !w->slots || w->column_count != count) {
    int status = allocate_arrays(stream, count);
    if (status != 0) return status;
    w = stream->write;
  }
  const bool annotation = stream->layer && (stream->layer->layer_config & DB_LAYER_HAS_ANNOTATION);
  int64_t total = 0;
  bool shape = false;
  int32_t size[1024];
  // Keeps the loop below inside the fixed size array.
  if (count > 1024) return GVB_INVALID_PARAM_VALUE;
  for (int16_t i = 0; i < count; ++i) {
    // The annotation flag goes into the size because an annotated shape slot also carries the anno
    // structure right behind DB_SHAPE_SLOT.
    size[i] = db_write_slot_size(&definitions[i], annotation);
    if (size[i] < 0) {
      std::fprintf(stderr, "DB_stream_init_update_buffer::Invalid column data type (%d)\n",
                   definitions[i].column_type);
      return DB_INVALID_COLUMN_TYPE;
    }
    if (definitions[i].column_type == SB_COLUMN_SHAPE) shape = true;
    total += size[i];
  }
  db_stream_write_release_block(w);
  // Eight more bytes follow the columns when a shape is listed, for the row id, and one more keeps
  // the request above zero. Slots of 40 and 200 bytes with a shape among them give 249 bytes: the
  // columns start at 0 and 40, the row id at 240. The zero fill also leaves slot->annotation null
  // for layers without annotation.
  w->block = static_cast<unsigned char*>(std::calloc(1, static_cast<size_t>(total + (shape ? 8 : 0)) + 1));
  if (!w->block) return GVB_SERVER_NO_MEMORY;
  if (int status = db_stream_write_set_definitions(w, count, definitions)) {
    std::free(w->block);
    w->block = nullptr;
    return status;
  }
  w->column_count = count;
  w->shape_index = -1;
  unsigned char* at = w->block;
  for (int16_t i = 0; i < count; ++i) {
    w->slots[i] = at;
    if (definitions[i].column_type == SB_COLUMN_SHAPE) {
      auto* slot = reinterpret_cast<DB_SHAPE_SLOT*>(at);
      if (annotation) {
        slot->annotation = reinterpret_cast<anno*>(at + sizeof(DB_SHAPE_SLOT));
        GVS_initialize_anno(slot->annotation);
      }
      slot->shape.anno = slot->annotation;
    }
    at += size[i];
  }
  // The row id's slot exists only with a shape; without one the pointer stays null, and
  // S_bind_update_columns binds no row id in that case either.
  w->slots[count] = shape ? at : nullptr;
  w->value_count = shape ? count + 1 : count;
  return 0;
}

// Builds the update of one row by key. The last column of the list is the key: it is left out of
// SET and appears only in the WHERE. With NAME, SHAPE and a key ID and each switch on, the text is
// "UPDATE t SET NAME = ?, SHAPE = <expression>, GV_ROW_ID = ? WHERE ID = ? AND GVB_STATE_ID = ?".
// On success the caller owns *text and frees it; on failure it is null.
int S_make_update_row_sql(DB_STREAM* stream, int32_t shape_switch, int32_t state_switch, int32_t rowid_switch,
                          char** text, const char* key_column) {
  *text = nullptr;
  DB_STREAM_WRITE* w = stream->write;
  if (!w || !w->definitions || w->column_count < 1 || !key_column) return GVB_INVALID_POINTER;
  // The names become part of the SQL text and cannot be bound, so they are checked before anything
  // is built. An empty database name is skipped, since the table may be named without one.
  if (db_check_sql_names({stream->owner, stream->table_name}) ||
      (stream->database_name[0] && db_check_sql_names({stream->database_name})))
    return DB_NOT_AN_IDENTIFIER;
  char table[256];
  DB_table_make_name(stream->database_name, stream->owner, stream->table_name, table);
  std::string sql = std::string("UPDATE ") + table + " SET ";
  const int16_t columns = static_cast<int16_t>(w->column_count - 1);
  int status = set_list(stream, columns, shape_switch != 0, sql);
  if (status != 0) return status;
  cut_separator(sql);
  bool shape_written = false;
  // GV_ROW_ID is only set together with a shape that is really written; a list without one, or
  // with the shape switched off, leaves the column as it is.
  for (int16_t i = 0; i < columns; ++i) shape_written = shape_written || w->definitions[i].column_type == SB_COLUMN_SHAPE;
  shape_written = shape_written && shape_switch;
  if (rowid_switch && shape_written) sql += ", GV_ROW_ID = ?";
  sql += std::string(" WHERE ") + key_column + " = ?";
  if (state_switch) sql += " AND GVB_STATE_ID = ?";
  *text = strdup(sql.c_str());
  return *text ? 0 : GVB_SERVER_NO_MEMORY;
}

// Binds the plain columns once and only counts past the others: a blob takes one number, a shape
// DB_SHAPE_VALUE_PARAMETERS, and S_execute_update_table binds both at each execution. The numbers
// must follow the markers of the text: columns, then row id, then key. NAME, SHAPE, a blob and a
// key last give 1, 2 to 16, 17 and 18. No marker for GVB_STATE_ID is bound here.
int S_bind_update_columns(DB_STREAM* stream, int32_t rowid_switch, int32_t key_last_switch) {
  DB_STREAM_WRITE* w = stream->write;
  if (!w || !w->definitions) return GVB_INVALID_POINTER;
  const int16_t columns = static_cast<int16_t>(key_last_switch ? w->column_count - 1 : w->column_count);
  uint16_t number = 0;
  bool shape = false;
  for (int16_t i = 0; i < columns; ++i) {
    const DB_COLUMN_DEF& column = w->definitions[i];
    if (column.column_type == SB_COLUMN_BLOB) {
      ++number;
    } else if (column.column_type == SB_COLUMN_SHAPE) {
      number = static_cast<uint16_t>(number + DB_SHAPE_VALUE_PARAMETERS);
      shape = true;
    } else {
      int status = S_bind_column(stream, ++number, &column, w->slots[i], &w->indicators[i]);
      if (status != 0) return status;
    }
  }
  if (rowid_switch && shape) {
    DB_COLUMN_DEF row_id{};
    row_id.column_type = SB_COLUMN_INTEGER;
    // Slot and indicator lie one past the columns; the value is filled in by
    // S_update_non_existent_features before each execution.
    int status = S_bind_column(stream, ++number, &row_id, w->slots[w->column_count], &w->indicators[w->column_count]);
    if (status != 0) return status;
  }
  if (key_last_switch) {
    const int16_t last = static_cast<int16_t>(w->column_count - 1);
    int status = S_bind_column(stream, ++number, &w->definitions[last], w->slots[last], &w->indicators[last]);
    if (status != 0) return status;
  }
  return 0;
}

// Needs a statement prepared on slot 0 and bound by S_bind_update_columns. Shapes and blobs are
// bound again for each execution, then the statement runs. It is not dropped here, not even on
// failure: the caller decides whether the next row uses it again.
int S_execute_update_table(DB_STREAM* stream) {
  DB_STREAM_WRITE* w = stream->write;
  if (!w || !w->definitions) return GVB_INVALID_POINTER;
  int shapes = 0;
  for (int16_t p = 0; p < w->column_count; ++p) {
    const DB_COLUMN_DEF& column = w->definitions[p];
    if (column.column_type == SB_COLUMN_SHAPE) {
      // Columns ahead of the shape take one number each, so its first parameter is p + 1.
      int status = bind_shape_parameters(stream, static_cast<uint16_t>(p + 1), p);
      if (status != 0) return status;
      if (w->shape_index == -1) w->shape_index = p;
      ++shapes;
    } else if (column.column_type == SB_COLUMN_BLOB) {
      // A shape takes 15 numbers instead of one, so each shape passed shifts later columns by 14.
      // A blob at p = 2 behind one shape is parameter 2 + 14 + 1 = 17, the number
      // S_bind_update_columns left free for it.
      int status = S_bind_column(stream, static_cast<uint16_t>(p + 14 * shapes + 1), &column, w->slots[p],
                                 &w->indicators[p]);
      if (status != 0) return status;
    }
  }
  SQLRETURN rc = SQLExecute(stream->statements[0]);
  // The CLI reports an UPDATE that matched no row as SQL_NO_DATA; callers get it as a status of
  // its own, because the two feature steps treat it as a normal outcome.
  if (rc == SQL_NO_DATA) return DB_NO_ROWS_UPDATED;
  if (rc != SQL_SUCCESS && rc != SQL_SUCCESS_WITH_INFO) {
    std::fprintf(stderr, "S_execute_update_table  Execute Error (%d).\n", rc);
    db_set_stream_xerr(stream, db_get_diag_rec(&stream->statements[0], rc));
    return GVB_DBMS_ERROR;
  }
  return 0;
}

// Step for rows that already hold a shape. The ids are read before the update, because the update
// may change columns the where clause tests and the same rows could not be found again. Then a
// single searched UPDATE writes them all. The ids are appended to the caller's list, which the
// caller frees.
int S_update_existing_features(DB_STREAM* stream, int32_t* id_count, int32_t** ids) {
  DB_STREAM_WRITE* w = stream->write;
  if (!stream->layer) return GVB_INVALID_POINTER;
  char table[226];
  db_make_owner_table_name(stream->layer, table);
  std::string text = std::string("SELECT GV_ROW_ID FROM ") + table + " WHERE GV_ROW_ID is not null";
  // The parentheses matter: a clause such as "A = 1 OR B = 2" would otherwise escape the test in
  // front of it.
  if (stream->where_clause) text += " AND (" + where_of(stream) + ")";
  SQLHSTMT select = nullptr;
  int status = db_prepare_cursor(stream, &select, text.c_str(), 0);
  if (status != 0) {
    if (!select) return status;
    DB_CLI_ERROR record = db_get_diag_rec(&select, status);
    db_set_stream_xerr(stream, record);
    db_free_stmt(&select);
    return db_status_of_diag(&record, kSelectFamilies, GVB_DBMS_ERROR);
  }
  // Bound as a column array, so each db_array_fetch refills block from the start; the ids must be
  // copied out before the next fetch.
  int32_t block[DB_UPDATE_ID_BLOCK];
  SQLLEN indicators[DB_UPDATE_ID_BLOCK];
  SQLRETURN rc = SQLBindCol(select, 1, SQL_C_LONG, block, 0, indicators);
  if (rc == SQL_SUCCESS) rc = SQLExecute(select);
  if (rc != SQL_SUCCESS && rc != SQL_SUCCESS_WITH_INFO)
    return statement_failure(stream, &select, rc, "S_init_select_existing_features: Define Error (%d).\n");
  int32_t collected = 0;
  for (;;) {
    int rows = 0;
    status = db_array_fetch(&select, DB_UPDATE_ID_BLOCK, &rows);
    if (status == DB_END_OF_DATA || (status == 0 && rows == 0)) break;
    if (status != 0)
      return statement_failure(stream, &select, SQL_ERROR, "S_update_existing_features: Execute/Fetch Error (%d).\n");
    status = S_log_existing_features(stream);
    if (status != 0) {
      db_free_stmt(&select);
      return status;
    }
    // Grown by exactly the rows fetched, so the list has no spare room when this step ends.
    // S_update_non_existent_features relies on that for its starting capacity.
    if (!grow_ids(*id_count, rows, ids)) {
      db_free_stmt(&select);
      return GVB_SERVER_NO_MEMORY;
    }
    for (int i = 0; i < rows; ++i) (*ids)[(*id_count)++] = block[i];
    collected += rows;
    // A block that is not full was the last one, which saves a further fetch.
    if (rows < DB_UPDATE_ID_BLOCK) break;
  }
  db_free_stmt(&select);
  // Counts this call's rows and not the list's length, as the list may already hold ids when it is
  // handed in.
  if (collected == 0) return DB_NO_ROWS_UPDATED;
  text = std::string("UPDATE ") + table + " SET ";
  status = set_list(stream, w->column_count, true, text);
  if (status != 0) return status;
  cut_separator(text);
  text += std::string(" where ") + stream->spatial_column + " is not null";
  if (stream->where_clause) text += " and (" + where_of(stream) + ")";
  status = prepare_main(stream, text);
  if (status != 0) return status;
  status = S_bind_update_columns(stream, 0, 0);
  if (status == 0) status = S_execute_update_table(stream);
  db_free_stmt(&stream->statements[0]);
  return status;
}

// Step for rows whose shape is still NULL. Each needs a feature id of its own, so one searched
// UPDATE cannot do it: a cursor walks the rows and a positioned UPDATE, prepared once, writes the
// current one with a fresh GV_ROW_ID. It must run after S_update_existing_features; the other way
// round, rows given a shape here would count as existing and be updated again.
int S_update_non_existent_features(DB_STREAM* stream, int32_t* id_count, int32_t** ids) {
  DB_STREAM_WRITE* w = stream->write;
  if (!stream->layer) return GVB_INVALID_POINTER;
  char table[226];
  db_make_owner_table_name(stream->layer, table);
  std::string text = std::string("SELECT GV_ROW_ID FROM ") + table + " WHERE ";
  if (stream->where_clause) text += "(" + where_of(stream) + ") AND ";
  text += std::string(stream->spatial_column) + " IS NULL FOR UPDATE ";
  SQLHSTMT cursor = nullptr;
  int status = db_prepare_cursor(stream, &cursor, text.c_str(), 0);
  if (status != 0) {
    if (!cursor) return status;
    DB_CLI_ERROR record = db_get_diag_rec(&cursor, status);
    db_set_stream_xerr(stream, record);
    db_free_stmt(&cursor);
    return db_status_of_diag(&record, kPrepareFamilies, GVB_DBMS_ERROR);
  }
  SQLRETURN rc = SQLExecute(cursor);
  if (rc != SQL_SUCCESS && rc != SQL_SUCCESS_WITH_INFO)
    return statement_failure(stream, &cursor, rc, "S_init_select_non_existent_features: Define Error (%d).\n");
  int32_t current = 0;
  SQLLEN current_indicator = 0;
  rc = SQLBindCol(cursor, 1, SQL_C_LONG, &current, 0, &current_indicator);
  if (rc != SQL_SUCCESS)
    return statement_failure(stream, &cursor, rc, "S_init_select_non_existent_features: SQLBindCol Error (%d).\n");
  char name[19] = {0};
  SQLSMALLINT length = 0;
  // The positioned UPDATE names its cursor in the text, so the name has to be known before that
  // text is built. The cursor must stay open until the last execution and is freed after the
  // update statement.
  rc = SQLGetCursorName(cursor, reinterpret_cast<SQLCHAR*>(name), sizeof name, &length);
  if (rc != SQL_SUCCESS) {
    std::fprintf(stderr, "S_init_select_non_existent_features: Error getting cursor name\n");
    return statement_failure(stream, &cursor, rc, nullptr);
  }

  text = std::string("UPDATE ") + table + " SET ";
  status = set_list(stream, w->column_count, true, text);
  if (status != 0) {
    db_free_stmt(&cursor);
    return status;
  }
  // The separator left by set_list is wanted here, as GV_ROW_ID follows as one more assignment.
  // Its marker comes after those of the columns, which is why the bind below passes the row id
  // switch.
  text += std::string("GV_ROW_ID = ? where current of ") + name;
  status = prepare_main(stream, text);
  if (status == 0) status = S_bind_update_columns(stream, 1, 0);
  if (status != 0) {
    db_free_stmt(&stream->statements[0]);
    db_free_stmt(&cursor);
    return status;
  }

  const int16_t shape = w->shape_index;
  int32_t updated = 0;
  int32_t capacity = *id_count;  // the first step leaves the list exactly full
  for (;;) {
    rc = SQLFetch(cursor);
    if (rc == SQL_NO_DATA) break;
    if (rc != SQL_SUCCESS && rc != SQL_SUCCESS_WITH_INFO) {
      std::fprintf(stderr, "S_update_non_existent_features: Fetch Error (%d).\n", rc);
      db_set_stream_xerr(stream, db_get_diag_rec(&cursor, rc));
      status = GVB_DBMS_ERROR;
      break;
    }
    status = S_log_non_existent_features(stream);
    if (status != 0) break;
    // Capacity starts at the current length, so the first row makes room for DB_UPDATE_ID_BLOCK
    // more ids, also when the list is still empty and null. Room is made before the id is drawn
    // and the row written, so a lack of memory stops the loop before that row is touched.
    if (*id_count == capacity) {
      if (!grow_ids(*id_count, DB_UPDATE_ID_BLOCK, ids)) {
        status = GVB_SERVER_NO_MEMORY;
        break;
      }
      capacity += DB_UPDATE_ID_BLOCK;
    }
    // A negative result is a status and not an id, and is returned as such. Rows already written
    // by the loop are not undone here; that is left to the caller's transaction.
    int32_t feature_id = db_get_new_feature_id(stream->layer->layer_id, 1);
    if (feature_id < 0) {
      db_stream_copy_instance_xerr(stream);  // the draw's refusal and its text are the write's
      status = feature_id;
      break;
    }
    *static_cast<int32_t*>(w->slots[w->column_count]) = feature_id;
    // The row id takes the shape's indicator, so the two are NULL or present together.
    w->indicators[w->column_count] = shape >= 0 ? w->indicators[shape] : 0;
    (*ids)[(*id_count)++] = feature_id;
    status = S_execute_update_table(stream);
    if (status != 0) break;
    ++updated;
  }
  db_free_stmt(&stream->statements[0]);
  db_free_stmt(&cursor);
  if (status != 0) return status;
  if (updated == 0) return DB_NO_ROWS_UPDATED;
  // The list handed over holds the ids of both steps, the existing features first and the new ones
  // behind them.
  if (stream->auto_log) return S_log_add_ids(stream, *ids, *id_count, nullptr, 0);
  return 0;
}

// Runs the update prepared by DB_stream_init_update_table, or by DB_stream_init_set_row for one
// given row, once DB_stream_init_update_buffer has described the columns. Without a shape value it
// is a single statement; with one the rows are split into those that have a shape and those that
// do not. A return before the update starts leaves the where clause armed, so the call can be
// repeated.
int DB_stream_execute_update_table(DB_STREAM* stream, const int16_t* null_flags, void** values,
                                   int32_t log_descriptor) {
  if (!stream || !null_flags || !values) return GVB_INVALID_POINTER;
  DB_stream_clear_xerr(stream);
  // The where clause serves one execution: a second one would update every row.
  if (!(stream->update_flags & kWhereArmed)) return DB_STREAM_OPERATION_INVALID;
  DB_STREAM_WRITE* w = stream->write;
  if (!w || !w->block || !w->definitions) return GVB_INVALID_POINTER;
  if (log_descriptor > 0 && !stream->auto_log) {
    int status = DB_stream_set_auto_log(stream, log_descriptor);
    if (status != 0) return status;
  }
  for (int16_t i = 0; i < w->column_count; ++i) {
    if (w->definitions[i].column_type != SB_COLUMN_SHAPE) continue;
    w->shape_index = i;
    int32_t srid = 0;
    // The srid itself is not used here; the lookup makes a shape without a layer or a known
    // reference fail before any row is touched.
    if (!stream->layer || db_get_srid(instance_of(stream), stream, stream->layer->coordref, &srid) != 0) return -1;
  }
  int status = S_copy_row_data(stream, null_flags, values);
  if (status != 0) return status;
  const int16_t shape = w->shape_index;
  const bool with_shape = shape >= 0 && null_flags[shape] != 1;
  if (!with_shape) {
    status = plain_update(stream);
  } else {
    int32_t count = 0;
    int32_t* ids = nullptr;
    int first = S_update_existing_features(stream, &count, &ids);
    int second = first;
    if (first == 0 || first == DB_NO_ROWS_UPDATED) second = S_update_non_existent_features(stream, &count, &ids);
    std::free(ids);
    // Having no rows in one of the steps is normal. First none and second 0 gives 0; only when
    // both find nothing is DB_NO_ROWS_UPDATED returned. A real error of the first step wins, and
    // the second is then not run.
    if (first != 0 && first != DB_NO_ROWS_UPDATED) status = first;
    else if (second != 0 && second != DB_NO_ROWS_UPDATED) status = second;
    else status = (first == DB_NO_ROWS_UPDATED && second == DB_NO_ROWS_UPDATED) ? DB_NO_ROWS_UPDATED : 0;
    if (status == 0) status = db_merge_written_shape_extent(stream, stream, static_cast<const GmShape*>(values[shape]), shape);
  }
  // The clause is used up whether the update succeeded or not; another execution needs a new init.
  std::free(stream->where_clause);
  stream->where_clause = nullptr;
  stream->update_flags &= ~kWhereArmed;
  return status;
}

// Prepares a stream to set rows of a registered table in one of two ways. With row_id -1 the key
// is a parameter and DB_stream_execute_update_row supplies it row by row. Any other row_id is
// written into the where clause and armed for one DB_stream_execute_update_table.
// DB_stream_init_update_buffer has to follow in both cases.
int DB_stream_init_set_row(DB_STREAM* stream, const REGISTRATION* registration, int32_t row_id, int16_t count,
                           char** columns, void*) {
  if (!stream || !registration || count < 1 || !columns) return GVB_INVALID_POINTER;
  DB_stream_clear_xerr(stream);
  if (int status = db_check_registration_names(registration, false)) return status;
  DB_INSTANCE* instance = instance_of(stream);
  char user[160] = {0};
  db_get_current_user(user);
  char table[256];
  DB_table_make_name(registration->database_name, registration->owner, registration->table_name, table);
  std::snprintf(stream->database_name, sizeof stream->database_name, "%s", registration->database_name);
  if (registration->object_flags & kRegistrationLayer) {
    LAYER* layer = nullptr;
    int status = DB_layer_get_info_by_table_name(instance, stream, table, nullptr, user, &layer);
    if (status != 0) return status;
    stream->layer = layer;
    std::snprintf(stream->owner, sizeof stream->owner, "%s", layer->owner);
    std::snprintf(stream->table_name, sizeof stream->table_name, "%s", layer->table_name);
    std::snprintf(stream->spatial_column, sizeof stream->spatial_column, "%s", layer->spatial_column);
  } else {
    std::snprintf(stream->owner, sizeof stream->owner, "%s", registration->owner);
    std::snprintf(stream->table_name, sizeof stream->table_name, "%s", registration->table_name);
  }
  char key[64] = {0};
  int status = db_hook_registered_table_get_row_query_column(instance, registration, key);
  if (status != 0) return status;
  // The key column's name is written into SQL text, so it is checked before use.
  if ((status = DB_check_identifier(instance, key)) != 0) return status;
  stream->raster_column[0] = '\0';
  if (registration->registration_id && (registration->object_flags & kRegistrationRaster)) {
    char* tables[] = {table};
    status = S_stream_find_raster_column(stream, count, columns, 1, tables, DB_PRIV_UPDATE);
    if (status != 0) return status;
    if (stream->raster_column[0]) {
      status = S_prepare_raster_block_insert(stream);
      if (status == 0) status = db_bind_insert_raster(stream);
      if (status != 0) return status;
    }
  }
  // The key is the last column: it takes the key column's name when it fits the caller's text.
  char* last = columns[count - 1];
  if (row_id == -1 && last && strcasecmp(last, key) != 0 && std::strlen(last) >= std::strlen(key))
    std::strcpy(last, key);
  if (registration->registration_id) DB_row_lock_init(stream, nullptr, 0);
  // For key column ID the clause is "table.ID = ? ", or "table.ID = 42" with row_id 42; a layer
  // then uses GV_ROW_ID in place of ID.
  std::string where = std::string(table) + ".";
  if (row_id == -1) where += std::string(key) + " = ? ";
  else where += std::string((registration->object_flags & kRegistrationLayer) ? "GV_ROW_ID" : key) + " = " + std::to_string(row_id);
  std::free(stream->where_clause);
  stream->where_clause = strdup(where.c_str());
  if (!stream->where_clause) return GVB_SERVER_NO_MEMORY;
  // Both flags go together with the old statement: a key statement kept from an earlier table
  // would otherwise be taken as ready by the next DB_stream_execute_update_row.
  stream->update_flags &= ~(kKeyStatementPrepared | kWhereArmed);
  db_free_stmt(&stream->statements[0]);
  status = allocate_arrays(stream, count);
  // One given row is updated through its where clause, once.
  if (status == 0 && row_id != -1) stream->update_flags |= kWhereArmed;
  return status;
}

// Updates one row by the key in the last column and can be called for many rows after one init.
// The first call builds, prepares and binds the statement; later calls only copy new values into
// the same slots and execute, which works because the bound addresses do not change.
int DB_stream_execute_update_row(DB_STREAM* stream, const int16_t* null_flags, void** values,
                                 int32_t user_rowid_flag, const char* key_column, int32_t log_descriptor) {
  if (!stream || !null_flags || !values || !key_column) return GVB_INVALID_POINTER;
  DB_stream_clear_xerr(stream);
  DB_STREAM_WRITE* w = stream->write;
  if (!w || !w->block || !w->definitions || w->column_count < 1) return GVB_INVALID_POINTER;
  if (DB_check_identifier(instance_of(stream), key_column) != 0) return DB_NOT_AN_IDENTIFIER;
  if (log_descriptor > 0 && !stream->auto_log) {
    int status = DB_stream_set_auto_log(stream, log_descriptor);
    if (status != 0) return status;
  }
  const int16_t last = static_cast<int16_t>(w->column_count - 1);
  // The last column is not searched, since it is the key and not a value to set.
  for (int16_t i = 0; i < last; ++i)
    if (w->definitions[i].column_type == SB_COLUMN_SHAPE) w->shape_index = i;
  int status = S_copy_row_data(stream, null_flags, values);
  if (status != 0) return status;
  int32_t key = 0;  // packed in the row buffer: at any address
  std::memcpy(&key, values[last], sizeof key);
  const int16_t shape = w->shape_index;
  // A list that holds the shape column always writes it (a NULL shape binds NULL), so the
  // statement the first row prepares serves every later row.
  const bool shape_listed = shape >= 0 && shape < last;
  // Only decides whether a feature id is needed; the text of the statement depends on
  // shape_listed, so a NULL shape in one row does not change it.
  const bool with_shape = shape_listed && null_flags[shape] != 1;
  int32_t feature_id = 0;
  if (with_shape) {
    // With the flag the key is the user's own row id, and the feature id has to be looked up
    // through the key column. Without it the key already is the feature id.
    if (user_rowid_flag) {
      status = S_get_fid_gy_rowid(stream, key_column, &key, &feature_id);
      if (status != 0) return status;
    } else {
      feature_id = key;
    }
  }
  // The flag is set only after text, prepare and bind have all succeeded, so after a failure the
  // next call tries again from the start.
  if (!(stream->update_flags & kKeyStatementPrepared)) {
    char* text = nullptr;
    status = S_make_update_row_sql(stream, shape_listed ? 1 : 0, 0, 0, &text, key_column);
    if (status != 0) return status;
    status = prepare_main(stream, text);
    std::free(text);
    if (status == 0) status = S_bind_update_columns(stream, 0, 1);
    if (status != 0) {
      db_free_stmt(&stream->statements[0]);
      return status;
    }
    stream->update_flags |= kKeyStatementPrepared;
  }
  status = S_execute_update_table(stream);
  if (status != 0) return status;
  std::free(stream->where_clause);
  stream->where_clause = nullptr;
  if (!stream->auto_log) return 0;
  // With a shape, user key 7 and feature 31, the log receives 31 if kLogFeatureIds is set and 7
  // otherwise.
  int32_t logged = (stream->logfile.flags & kLogFeatureIds) ? feature_id : (user_rowid_flag ? key : 0);
  return S_log_add_ids(stream, &logged, 1, &logged, 1);
}

// Deletes one row and then the raster it refers to. The raster's id must be read first, since it
// stands in the row and is gone after the DELETE.
int DB_stream_delete_row(DB_STREAM* stream, const REGISTRATION* registration, int32_t row_id) {
  if (!stream || !registration) return GVB_INVALID_POINTER;
  DB_stream_clear_xerr(stream);
  DB_INSTANCE* instance = instance_of(stream);
  char table[256];
  DB_table_make_name(registration->database_name, registration->owner, registration->table_name, table);
  // The layer's data is not used further; the lookup only stops the delete when the layer cannot
  // be had for this user.
  if (registration->object_flags & kRegistrationLayer) {
    LAYER* layer = nullptr;
    int status = DB_layer_get_info_by_table_name(instance, stream, table, nullptr, stream->user, &layer);
    if (status != 0) return status;
  }
  char key[64] = {0};
  int status = db_hook_registered_table_get_row_query_column(instance, registration, key);
  if (status != 0) return status;
  for (const char* name : {static_cast<const char*>(key), static_cast<const char*>(table)})
    if ((status = DB_check_identifier(instance, name)) != 0) return status;
  rastercolumn raster{};
  int32_t raster_id = 0;
  const bool has_raster = (registration->object_flags & kRegistrationRaster) != 0;
  if (has_raster) {
    status = db_hook_rastercolumn_get_info_by_name(instance, stream, table, nullptr, stream->user, &raster);
    if (status != 0) return status;
    const char* raster_column = raster.column.raster_column;
    // When the raster column is itself the key, row_id already is the raster id and no query is
    // needed.
    if (strcasecmp(raster_column, key) == 0) {
      raster_id = row_id;
    } else {
      if ((status = DB_check_identifier(instance, raster_column)) != 0) return status;
      char text[512];
      std::snprintf(text, sizeof text, "SELECT %s FROM %s WHERE %s = %d", raster_column, table, key, row_id);
      DB_CLI_STMT w;
      db_cli_init(&w);
      SQLLEN indicator = 0;
      status = db_cli_prepare(&w, text);
      if (status == 0) status = db_cli_define_by_pos(&w, SQL_C_LONG, &raster_id, 0, &indicator);
      if (status == 0) status = db_cli_execute_stmt(&w, 1);
      if (status == 0) status = db_cli_fetch(&w);
      // No such row is not reported here: the DELETE below finds nothing either and returns
      // DB_ROW_NOT_FOUND.
      if (status == DB_CLI_END) {
        raster_id = 0;
        status = 0;
      }
      if (status == 0 && indicator == SQL_NULL_DATA) raster_id = 0;
      // Copied before db_cli_free, which ends the statement the error belongs to.
      if (status != 0) db_cli_copy_error_to_stream(&w, stream);
      db_cli_free(&w);
      if (status != 0) return status;
    }
  }
  char text[512];
  std::snprintf(text, sizeof text, "DELETE FROM %s WHERE %s = %d", table, key, row_id);
  SQLHSTMT statement = nullptr;
  status = db_prepare_cursor(stream, &statement, text, 0);
  if (status != 0) {
    if (statement) {
      db_set_stream_xerr(stream, db_get_diag_rec(&statement, status));
      db_free_stmt(&statement);
    }
    return status;
  }
  SQLRETURN rc = SQLExecute(statement);
  if (rc == SQL_NO_DATA) {
    db_free_stmt(&statement);
    return DB_ROW_NOT_FOUND;
  }
  if (rc != SQL_SUCCESS && rc != SQL_SUCCESS_WITH_INFO) {
    std::fprintf(stderr, "DB_stream_delete_row() Execute Error (%d).\n", rc);
    return statement_failure(stream, &statement, rc, nullptr);
  }
  db_free_stmt(&statement);
  // An id of 0 stands for no raster, either a NULL column or no row. By this point the row is
  // deleted, so a failure here leaves the transaction half done and the caller has to roll it
  // back.
  if (has_raster && raster_id > 0) return db_hook_raster_def_delete(instance, raster.column.rastercolumn_id, raster_id);
  return 0;
}

}  // extern "C"
