// Stream write support.
#include "svrsys/layer/layer_stream_write.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "gm/gm81.h"
#include "svrsys/db_context.h"
#include "svrsys/db_core.h"
#include "svrsys/db_dbms.h"
#include "svrsys/db_hooks.h"
#include "svrsys/db_names.h"
#include "svrsys/layer/layer_cli_stmt.h"
#include "svrsys/layer/layer_info.h"
#include "svrsys/layer/layer_row_lock.h"
#include "system/cfeature.h"
#include "system/gvb_status.h"
#include "system/gvs_debug.h"

namespace {

// Bits tested by row_lock_step in the flags that DB_stream_get_rowlocking fills in. Add is tested
// first, so a stream with both bits set adds locks and removes none.
constexpr int kRowLockAdd = 4;
constexpr int kRowLockRemove = 0x10;
// Bits of the log file's flags. This one makes S_log_add_ids take feature ids instead of row ids,
// and kLogTable is what S_log_update_table requires before it logs.
constexpr int32_t kLogFeatureIds = 4;
constexpr int32_t kLogTable = 2;
constexpr int32_t kRegistrationRaster = 0x40;

DB_INSTANCE* instance_of(DB_STREAM* stream) { return stream->instance ? stream->instance : db_current_instance(); }

// The row-lock step of the log upkeep: runs only while the stream holds row locks, which
// row locking being off never gives.
int row_lock_step(DB_STREAM* stream, const char* condition) {
  // Starting from 0 means that flags left untouched by the call lead to no lock step.
  int32_t flags = 0;
  DB_stream_get_rowlocking(stream, &flags);
  if (flags & kRowLockAdd) return db_row_lock_add_by_query(stream, condition);
  if (flags & kRowLockRemove) return DB_row_lock_remove_by_query(stream, 0, condition);
  return 0;
}

// The parentheses keep the caller's clause whole: "s IS NULL" with "a = 1 OR b = 2" becomes "s IS
// NULL AND (a = 1 OR b = 2)". Without them the OR would also let in rows that fail the first test.
// A null or empty clause leaves the condition as it is.
std::string with_where(std::string condition, const char* where_clause) {
  if (where_clause && where_clause[0]) condition += std::string(" AND (") + where_clause + ")";
  return condition;
}

// Splits a dotted name and upper-cases it: "gis.Roads.img" gives GIS, ROADS, IMG. The vector
// starts with one empty part, so back() is valid even for empty text. The text itself must not be
// null.
std::vector<std::string> upper_parts(const char* text) {
  std::vector<std::string> parts(1);
  for (const char* p = text; *p; ++p) {
    if (*p == '.') parts.emplace_back();
    else parts.back() += static_cast<char>(std::toupper(static_cast<unsigned char>(*p)));
  }
  return parts;
}

}  // namespace

extern "C" {

// Looks up GV_ROW_ID for the row whose rowid_column equals *row_id. Status 0 with feature id 0
// covers both a missing row and a NULL GV_ROW_ID, so callers must test the id as well as the
// status.
int S_get_fid_gy_rowid(DB_STREAM* stream, const char* rowid_column, const int32_t* row_id, int32_t* feature_id) {
  if (!stream || !rowid_column || !row_id || !feature_id) return GVB_INVALID_POINTER;
  *feature_id = 0;
  DB_INSTANCE* instance = instance_of(stream);
  // The names stand in the text: they must be identifiers.
  for (const char* name : {rowid_column, static_cast<const char*>(stream->database_name),
                           static_cast<const char*>(stream->owner), static_cast<const char*>(stream->table_name)}) {
    int status = DB_check_identifier(instance, name);
    if (status != 0) return status;
  }
  char table[256], text[512];
  DB_table_make_name(stream->database_name, stream->owner, stream->table_name, table);
  std::snprintf(text, sizeof text, "SELECT %s from %s WHERE %s = ?", "GV_ROW_ID", table, rowid_column);
  DB_CLI_STMT w;
  db_cli_init(&w);
  int status = db_cli_prepare(&w, text);
  if (status != 0) {
    db_cli_copy_error_to_stream(&w, stream);
    db_cli_free(&w);
    return status;
  }
  int32_t value = 0;
  SQLLEN indicator = 0;
  // Only the row id goes in through a marker; the names cannot, which is why they were checked
  // above. From here each step runs only if the one before it succeeded, and the first failure
  // reaches the branches below unchanged.
  status = db_cli_bind_by_pos(&w, SQL_C_LONG, SQL_INTEGER, 0, const_cast<int32_t*>(row_id), 0, nullptr);
  if (status == 0) status = db_cli_define_by_pos(&w, SQL_C_LONG, &value, 0, &indicator);
  if (status == 0) status = db_cli_execute_stmt(&w, 1);
  if (status == 0) status = db_cli_fetch(&w);
  // The indicator decides before the value is used, because a NULL column leaves no meaningful
  // number in value.
  if (status == 0) {
    *feature_id = indicator == SQL_NULL_DATA ? 0 : value;
  } else if (status == DB_CLI_END) {
    status = 0;  // no row with that row id: no feature id
  } else {
    // Any other failure is reported, not taken for a row without feature id.
    std::fprintf(stderr, "S_get_fid_gy_rowid odbc Error (%d)\n", status);
    // The error text has to be taken from the statement before db_cli_free releases it. The status
    // is then replaced by GVB_DBMS_ERROR, whereas a failed prepare returns its own status.
    db_cli_copy_error_to_stream(&w, stream);
    status = GVB_DBMS_ERROR;
  }
  db_cli_free(&w);
  return status;
}

// The log holds one kind of id, chosen by its flags, and the other list is ignored. With
// kLogFeatureIds set, no feature ids and three row ids, nothing is logged and the result is 0;
// there is no fallback to the row ids.
int S_log_add_ids(DB_STREAM* stream, const int32_t* feature_ids, int32_t feature_id_count, const int32_t* row_ids,
                  int32_t row_id_count) {
  if (!stream->auto_log) return 0;
  if (stream->logfile.flags & kLogFeatureIds) {
    if (!feature_ids || feature_id_count <= 0) return 0;
    return db_hook_log_add_id_list(instance_of(stream), stream->log_descriptor, feature_ids, feature_id_count);
  }
  if (!row_ids || row_id_count <= 0) return 0;
  return db_hook_log_add_id_list(instance_of(stream), stream->log_descriptor, row_ids, row_id_count);
}

// Logs the rows that the stream's where clause selects, then runs the lock step on the same
// clause. The lock step runs even after a failed log call, and the log's status is the one
// returned if both fail.
int S_log_update_table(DB_STREAM* stream) {
  int status = 0;
  if (stream->auto_log && (stream->logfile.flags & kLogTable))
    status = db_hook_log_add_query_ids(instance_of(stream), stream->log_descriptor, nullptr, nullptr,
                                       stream->where_clause);
  int locks = row_lock_step(stream, stream->where_clause);
  return status != 0 ? status : locks;
}

// Narrows the stream's where clause to rows that have a shape. For table gis.roads, column shape
// and clause "lanes > 2" the condition is "gis.roads.shape IS NOT NULL AND (lanes > 2)". Logging
// and row locks share it, so both cover the same rows.
int S_log_existing_features(DB_STREAM* stream) {
  if (!stream->layer) return GVB_INVALID_POINTER;
  char table[226];
  db_make_owner_table_name(stream->layer, table);
  std::string condition =
      with_where(std::string(table) + "." + stream->layer->spatial_column + " IS NOT NULL", stream->where_clause);
  int status = 0;
  if (stream->auto_log)
    status = db_hook_log_add_query_ids(instance_of(stream), stream->log_descriptor, nullptr, table, condition.c_str());
  int locks = row_lock_step(stream, condition.c_str());
  return status != 0 ? status : locks;
}

// Writes the ids to a log file of its own and returns with it closed; the caller finds it again
// through log->logfile_name. Whatever *log held before is overwritten.
int S_temporary_id_logfile(DB_INSTANCE* instance, const REGISTRATION* registration, const int32_t* ids,
                           int32_t count, LOGFILE* log) {
  constexpr int32_t kLogTargetTable = 2;
  constexpr int kLogCreateOrEmpty = 1;
  // The log file joins the caller's unit of work: the statements that make and fill it (the id
  // drawn, the array writes) commit nothing, as inside a user transaction.
  const DbCommitsHeld held;
  *log = LOGFILE{};
  int status = db_hook_log_make_name(instance, log->logfile_name);
  if (status != 0) return status;
  DB_table_make_name(registration->database_name, registration->owner, registration->table_name, log->target_table);
  log->logfile_registration_id = registration->registration_id;
  log->flags = kLogTargetTable;
  log->registration = *registration;
  int descriptor = 0;
  status = db_hook_log_open(instance, log, kLogCreateOrEmpty, &descriptor);
  // Nothing is open yet at this point, so there is nothing to close or delete.
  if (status != 0) return status;
  status = db_hook_log_add_id_list(instance, descriptor, ids, count);
  // The close runs even when adding the ids failed, so the descriptor is not left open. The add's
  // status takes precedence, and a failure of either deletes the log file, so no partly filled one
  // stays behind.
  const int closed = db_hook_log_close(instance, descriptor);
  if (status == 0) status = closed;
  if (status != 0) db_hook_log_delete(instance, log->logfile_name);
  return status;
}

// The counterpart of S_log_existing_features for rows whose shape is NULL. Logging is skipped when
// the log holds feature ids, since a row without a shape has none to offer; the lock step still
// runs.
int S_log_non_existent_features(DB_STREAM* stream) {
  if (!stream->layer) return GVB_INVALID_POINTER;
  char table[226];
  db_make_owner_table_name(stream->layer, table);
  std::string condition =
      with_where(std::string(table) + "." + stream->spatial_column + " IS NULL", stream->where_clause);
  int status = 0;
  if (stream->auto_log && !(stream->logfile.flags & kLogFeatureIds))
    status = db_hook_log_add_query_ids(instance_of(stream), stream->log_descriptor, nullptr, nullptr,
                                       condition.c_str());
  int locks = row_lock_step(stream, condition.c_str());
  return status != 0 ? status : locks;
}

// Returns 1 at the first listed column that names the record's raster column, with its index in
// *position if that is wanted. Only the list's names are upper-cased, so the record's names must
// already be upper case to match.
int S_raster_column_in_list(DB_STREAM*, const rastercolumn* record, int16_t column_count, char** columns,
                            const char*, int32_t* position) {
  const RASTERCOLUMN& r = record->column;
  for (int16_t i = 0; i < column_count; ++i) {
    std::vector<std::string> parts = upper_parts(columns[i]);
    const std::string& column = parts.back();
    if (column != r.raster_column && column != "*") continue;
    bool matches = true;
    // Qualifiers are compared only as far as they were given: IMG matches on the column alone,
    // ROADS.IMG also on the table, GIS.ROADS.IMG also on the owner, and a fourth leading part on
    // the database. A star passes the column test but its qualifiers still count, as in ROADS.*.
    if (parts.size() >= 3) {
      matches = parts[parts.size() - 3] == r.owner && parts[parts.size() - 2] == r.table_name &&
                (parts.size() < 4 || parts[0] == r.database_name);
    } else if (parts.size() == 2) {
      matches = parts[0] == r.table_name;
    }
    if (matches) {
      if (position) *position = i;
      return 1;
    }
  }
  return 0;
}

// Finds the one raster column among the listed columns and stores its names, id and list index in
// the stream. Status 0 also covers finding none, in which case raster_column stays empty and
// rastercolumn_id stays 0.
int S_stream_find_raster_column(DB_STREAM* stream, int16_t column_count, char** columns, int32_t table_count,
                                char** tables, int32_t privilege_mask) {
  stream->raster_database[0] = stream->raster_owner[0] = stream->raster_table[0] = stream->raster_column[0] = '\0';
  stream->rastercolumn_id = 0;
  stream->raster_bytes_since_commit = 0;
  stream->raster_commit_threshold = DB_RASTER_COMMIT_BYTES;
  DB_INSTANCE* instance = instance_of(stream);
  const char* user = stream->user ? stream->user : "";
  bool found = false;
  for (int32_t t = 0; t < table_count; ++t) {
    char database[32], owner[32], table[160], qualified[200];
    db_parse_table_name(instance, tables[t], user, database, owner, table);
    std::snprintf(qualified, sizeof qualified, "%s.%s", owner, table);
    REGISTRATION registration{};
    // A table whose registration cannot be fetched, or whose registration lacks the raster flag,
    // is passed over rather than reported, and the raster column look-up is not made for it.
    if (db_instance_get_registration(instance, qualified, &registration) != 0) continue;
    if (!(registration.object_flags & kRegistrationRaster)) continue;
    rastercolumn record{};
    int status = db_hook_rastercolumn_get_info_by_name(instance, stream, tables[t], nullptr, user, &record);
    if (status == DB_NO_RASTER_COLUMN) continue;
    if (status != 0) return status;
    int32_t position = -1;
    if (!S_raster_column_in_list(stream, &record, column_count, columns, tables[t], &position)) continue;
    status = db_hook_rastercolumn_get_permissions(user, &record);
    if (status != 0) return status;
    // One shared bit is enough: a mask of 3 accepts privileges of 1. Columns that were not listed
    // have been skipped by now, so they need no privilege and do not count as a second raster
    // column.
    if (!(record.column.privileges & privilege_mask)) return DB_NO_PERMISSIONS;
    if (found) return DB_SECOND_RASTER_COLUMN;
    found = true;
    const RASTERCOLUMN& r = record.column;
    std::snprintf(stream->raster_database, sizeof stream->raster_database, "%s", r.database_name);
    std::snprintf(stream->raster_owner, sizeof stream->raster_owner, "%s", r.owner);
    std::snprintf(stream->raster_table, sizeof stream->raster_table, "%s", r.table_name);
    std::snprintf(stream->raster_column, sizeof stream->raster_column, "%s", r.raster_column);
    stream->rastercolumn_id = r.rastercolumn_id;
    stream->raster_index = position;
  }
  return 0;
}

// Prepares the block insert once per stream and returns 0 at once on later calls. rastercolumn_id
// must already be set, because the block table's name is built from it.
int S_prepare_raster_block_insert(DB_STREAM* stream) {
  DB_CLI_STMT& w = stream->raster_statements[DB_STREAM_TILE_STATEMENT];
  if (db_cli_is_prepared(&w)) return 0;
  db_make_block_table_name(stream, stream->rastercolumn_id, stream->block_table);
  char text[512];
  std::snprintf(text, sizeof text,
                "INSERT INTO %s (rasterband_id, rrd_factor, row_nbr, col_nbr, block_data) VALUES (?, ?, ?, ?, ?)",
                stream->block_table);
  db_cli_init(&w);
  return db_cli_prepare(&w, text);
}

int db_bind_insert_raster(DB_STREAM* stream) {
  DB_CLI_STMT& w = stream->raster_statements[DB_STREAM_TILE_STATEMENT];
  // No position is passed, so markers are filled in call order and block_key must follow the
  // column order of the INSERT. The loop variable is a reference so that the bound address is the
  // stream's own element; a copy would be gone after each pass.
  for (int32_t& key : stream->block_key) {
    int status = db_cli_bind_by_pos(&w, SQL_C_LONG, SQL_INTEGER, 0, &key, 0, nullptr);
    if (status != 0) {
      db_cli_copy_error_to_stream(&w, stream);
      db_cli_free(&w);
      std::fprintf(stderr, "db_bind_insert_raster Bind Error (%d)\n", status);
      return status;
    }
  }
  return 0;
}

// Axis 1 takes the x offset and axis 2 the y offset, while units and rounding are common to both.
// With any other axis or a null pointer *plane is left untouched.
void S_envelope_value_to_plane(int32_t value, double* plane, const GmCoordRef* reference, int axis) {
  if (!plane || !reference || (axis != 1 && axis != 2)) return;
  GmsValueToPlane(axis == 1 ? reference->falsex : reference->falsey, reference->xyunits, reference->xyround,
                  reference->xyhalfsu, value, plane);
}

// The bases are multiples of 4, which leaves the two low bits for m (1) and z (2). Entity 8 with
// both gives 16 + 1 + 2 = 19, and entity 257 with m alone gives 9. Unlisted values, 264 among
// them, start from 24.
int S_geometry_type_code(int z, int m, int entity_type) {
  int base;
  switch (entity_type) {
    case 0:
    case 1: base = 4; break;
    case 2:
    case 4: base = 12; break;
    case 8: base = 16; break;
    case 257: base = 8; break;
    case 258:
    case 260: base = 20; break;
    default: base = 24; break;
  }
  return base + (m ? 1 : 0) + (z ? 2 : 0);
}

// Unpacks a stored shape into the insert's parameters. Indicator slots: 0 srid, 1 point count, 2
// geometry type, 3 to 6 extent, 7 and 8 z range, 9 and 10 m range, 11 area, 12 length; -1 means
// NULL and 0 a value. A NULL shape returns 0 with all slots at -1. Malformed bytes return -1,
// possibly after some slots were set, so the status must be checked first.
int S_decode_shape_parameters(const DB_POINTS_BUFFER* shape, int32_t shape_indicator, DB_SHAPE_PARAMETERS* p,
                              int32_t indicators[DB_SHAPE_PARAMETER_COUNT]) {
  for (int i = 0; i < DB_SHAPE_PARAMETER_COUNT; ++i) indicators[i] = -1;
  if (shape_indicator == -1) return 0;
  if (!shape || !shape->bytes || shape->used <= 0) return -1;
  const unsigned char* start = shape->bytes;
  const unsigned char* end = start + shape->used;
  int32_t entity = 0;
  const unsigned char* next = GVS_decode_varLONG_checked(start, end, &p->numpoints);
  if (!next) return -1;
  indicators[1] = 0;
  if (!GVS_decode_varLONG_checked(next, end, &entity)) return -1;

  // The trailer follows the 8-byte head and the compressed feature.
  GmShape cleared{};
  cleared.comp_buffer = const_cast<unsigned char*>(start) + 8;
  cleared.comp_size = shape->used - 8;
  // The compressed feature's own length tells where the trailer starts. A buffer of 8 bytes or
  // fewer has no feature and is rejected without the call.
  int32_t feature_size = cleared.comp_size > 0 ? GVS_get_compressed_buffer_size(&cleared) : -1;
  if (feature_size < 0) return -1;
  // Widened to 64 bits so that adding the head cannot overflow. With used = 60 and a feature of 30
  // bytes the trailer is at 38, its three flags take 38 to 40, and the values start at 41.
  int64_t trailer = 8 + static_cast<int64_t>(feature_size);
  if (trailer + 3 > shape->used) return -1;
  // The flags are characters, compared with '0' and not with a zero byte; any other character
  // counts as set.
  const bool z = start[trailer] != '0', m = start[trailer + 1] != '0';
  const int encoding = start[trailer + 2] != '0' ? 1 : 0;
  p->geometry_type = static_cast<int16_t>(S_geometry_type_code(z, m, entity));
  indicators[2] = 0;

  // The values follow in gm81's put/get encoding.
  const char* cursor = reinterpret_cast<const char*>(start) + trailer + 3;
  const char* const limit = reinterpret_cast<const char*>(end);
  auto read_doubles = [&](int first_indicator, double* values, int count) {
    // The space for all requested values is checked before decoding, and the slots are marked
    // present only after it succeeds.
    if (cursor + GM_ENCODED_DOUBLE_SIZE * count > limit) return false;
    if (GmGetDouble(&cursor, encoding, count, values) != 0) return false;
    for (int i = 0; i < count; ++i) indicators[first_indicator + i] = 0;
    return true;
  };
  if (cursor + GM_ENCODED_INTEGER_SIZE > limit || GmGetInteger(&cursor, encoding, 1, &p->srid) != 0) return -1;
  indicators[0] = 0;
  // A shape without points keeps only srid, point count and geometry type; the slots from 3 on
  // stay NULL.
  if (p->numpoints > 0) {
    double extent[4], range[2];
    if (!read_doubles(3, extent, 4)) return -1;
    p->xmin = extent[0], p->ymin = extent[1], p->xmax = extent[2], p->ymax = extent[3];
    // Each read moves the cursor, so the order and the conditions must mirror how the values were
    // written. Entity 8 with z but no m reads 4 + 2 + 1 + 1 doubles, and slots 9 and 10 stay NULL.
    if (z) {
      if (!read_doubles(7, range, 2)) return -1;
      p->zmin = range[0], p->zmax = range[1];
    }
    if (m) {
      if (!read_doubles(9, range, 2)) return -1;
      p->mmin = range[0], p->mmax = range[1];
    }
    // Bits are tested here, not whole values: 264 contains 8 and so has area and length, 258
    // contains 2 and has only length, and 257 has neither.
    if ((entity & 8) && !read_doubles(11, &p->area, 1)) return -1;
    if ((entity & (8 | 2 | 4)) && !read_doubles(12, &p->length, 1)) return -1;
  }
  return 0;
}

}  // extern "C"
