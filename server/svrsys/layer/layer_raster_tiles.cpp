// Raster tile storage of a stream's raster column.
#include "svrsys/layer/layer_raster_tiles.h"

#include <strings.h>
#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "svrsys/db_catalog.h"
#include "svrsys/db_context.h"
#include "svrsys/db_core.h"
#include "svrsys/db_dbms.h"
#include "svrsys/db_names.h"
#include "svrsys/db_trans.h"
#include "svrsys/layer/layer_cli_stmt.h"
#include "svrsys/layer/layer_shape_value.h"
#include "svrsys/layer/layer_sql_text.h"
#include "svrsys/layer/layer_stream_write.h"
#include "system/gvb_status.h"
#include "system/gvs_buffer.h"
#include "system/gvs_debug.h"

// The stream's tile state (DB_STREAM.raster_tiles). The tile query keeps a statement of its
// own, so that a query never replaces a stream's prepared block insert; the single-tile read
// keeps a buffer of its own, so that it never overwrites the bound rowset nor needs the
// rowset's layout in a buffer sized for one tile. The tile query and the query of the tile
// size stay prepared while their texts and the rowset's layout stay the same: a next tile
// query (another raster, the same constraint) runs them again without preparing them anew,
// and the tile query's first fetch is sized by the rows it read before.
struct DB_RASTER_TILES {
  int32_t column_offset = 0;
  int32_t row_offset = 0;
  DB_SQL_TEXT query_text{};
  DB_CLI_STMT query{};
  bool query_ready = false;
  std::string prepared_text;           // the tile query's text as prepared
  unsigned char* bound_base = nullptr; // the rowset's place and shape as bound
  int32_t bound_slot_bytes = 0;
  int32_t bound_tiles = 0;
  bool bound_in_place = false;
  // Tiles fetched one at a time, block_data not bound but read by the caller's fetch straight
  // to where the caller wants it (the tendr's tile buffer), so that it is copied once.
  bool in_place = false;
  DB_CLI_STMT size_query{};
  std::string size_text;
  int32_t size_values[3] = {0, 0, 0};
  SQLLEN size_indicators[3] = {0, 0, 0};
  int32_t raster_id = 0;  // bound to the tile query: the current raster
  int32_t level = 0;      // bound to the tile query: the constraint's pyramid level
  int32_t tile_bytes = 0;
  int32_t slot_bytes = 0;  // a stored tile's room: tile bytes with deflate's worst-case growth
  int32_t tiles_per_fetch = 0;
  int32_t tiles_fetched = 0;
  int32_t tiles_served = 0;
  int32_t pending_end = 0;
  // Column arrays of the rowset inside the stream's tile buffer.
  SQLLEN* number_lengths = nullptr;
  SQLLEN* data_lengths = nullptr;
  int32_t* band_ids = nullptr;
  int32_t* levels = nullptr;
  int32_t* rows = nullptr;
  int32_t* columns = nullptr;
  int32_t* band_types = nullptr;
  int32_t* pixel_counts = nullptr;
  unsigned char* blocks = nullptr;
  // The single-tile read.
  unsigned char* pixel_buffer = nullptr;
  int32_t pixel_buffer_size = 0;
  SQLLEN pixel_length = 0;
  // The block insert's data length cell.
  SQLLEN insert_length = 0;
};

namespace {

constexpr int kInsertDataParameter = 5;
constexpr int kInt32Arrays = 6;
constexpr int kBoundColumns = 7;
constexpr int32_t kBitsPerDepthUnit = 524288;  // band_types / 524288 is the pixel depth in bits
constexpr int64_t kLargestTile = INT32_MAX / 2;
constexpr int64_t kRowsetBytes = 128 * 1024;

constexpr const char* kPixelText =
    "SELECT block_data FROM   %s WHERE  rasterband_id = ?        AND rrd_factor = ?        AND row_nbr = ?        AND "
    "col_nbr = ? ";
constexpr const char* kConflictText =
    "UPDATE %s SET    rasterband_id = -rasterband_id WHERE  rasterband_id = ?        AND rrd_factor = ?        AND "
    "row_nbr = ?        AND col_nbr = ? ";
constexpr const char* kDeleteTileText =
    "DELETE FROM %1$s t WHERE  rasterband_id = ?        AND rrd_factor = ?        AND row_nbr = ?        AND "
    "col_nbr = ? ";
// Only while the set-aside tile is there: a rollback that took back the setting aside took back
// the tile stored over it too, and the visible tile is the old one again.
constexpr const char* kDeleteMergedTileText =
    "DELETE FROM %1$s t WHERE  rasterband_id = ?        AND rrd_factor = ?        AND row_nbr = ?        AND "
    "col_nbr = ?        AND EXISTS (SELECT 1 FROM %1$s h WHERE h.rasterband_id = -t.rasterband_id AND "
    "h.rrd_factor = t.rrd_factor AND h.row_nbr = t.row_nbr AND h.col_nbr = t.col_nbr) ";

DB_INSTANCE* instance_of(DB_STREAM* stream) { return stream->instance ? stream->instance : db_current_instance(); }

DB_RASTER_TILES* tiles_of(DB_STREAM* stream) {
  if (!stream->raster_tiles) {
    stream->raster_tiles = new (std::nothrow) DB_RASTER_TILES;
    if (stream->raster_tiles) {
    db_cli_init(&stream->raster_tiles->query);
    db_cli_init(&stream->raster_tiles->size_query);
  }
  }
  return stream->raster_tiles;
}

GV_RASCONSTRAINT* constraint_of(DB_STREAM* stream) { return static_cast<GV_RASCONSTRAINT*>(stream->raster_constraint); }

int32_t read_le32(const unsigned char* p) {
  return static_cast<int32_t>(static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
                              static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24);
}

void write_le32(unsigned char* p, int32_t value) {
  auto v = static_cast<uint32_t>(value);
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

// The data of a stored value of `received` bytes (SQL_NULL_DATA for NULL) in a slot of
// `capacity` bytes: length 0 for NULL, else the length word, which must fit the bytes received
// into the slot. 0 or -66.
int unpack_block(unsigned char* block, SQLLEN received, SQLLEN capacity, unsigned char** data, int32_t* length) {
  *data = nullptr;
  *length = 0;
  if (received == SQL_NULL_DATA) return 0;
  if (received > capacity) received = capacity;
  if (received < 4) return GVB_INVALID_PARAM_VALUE;
  int32_t stored = read_le32(block);
  if (stored < 0 || stored > received - 4) return GVB_INVALID_PARAM_VALUE;
  *data = block + 4;
  *length = stored;
  return 0;
}

// Closes the statement's cursor and keeps its preparation and bindings.
void close_cursor(DB_CLI_STMT* w) {
  if (w->statement) SQLFreeStmt(w->statement, SQL_CLOSE);
}

// A wrapper failure: the DBMS's detail into the stream, the wrapper freed, the debug line.
int fail(DB_STREAM* stream, DB_CLI_STMT* w, int status, const char* line) {
  if (w->sqlstate[0]) db_cli_copy_error_to_stream(w, stream);
  db_cli_free(w);
  GVS_print_debug(stderr, line, status);
  return status;
}

void free_query_text(DB_RASTER_TILES* t) {
  std::free(t->query_text.text);
  t->query_text = DB_SQL_TEXT{};
}

void drop_query(DB_RASTER_TILES* t) {
  db_cli_free(&t->query);
  db_cli_init(&t->query);
  t->query_ready = false;
  t->prepared_text.clear();
}

void drop_size_query(DB_RASTER_TILES* t) {
  db_cli_free(&t->size_query);
  db_cli_init(&t->size_query);
  t->size_text.clear();
}

std::string number(int32_t value) { return std::to_string(value); }

int build_query_text(DB_STREAM* stream, DB_RASTER_TILES* t, const char* band_table) {
  free_query_text(t);
  db_sql_text_init_growable(&t->query_text);
  DB_SQL_TEXT* q = &t->query_text;
  // The block table takes the band table's owner (both are the raster column's).
  std::string block_table = band_table;
  size_t prefix = block_table.rfind("GVB_BND_");
  if (prefix == std::string::npos) return GVB_INVALID_PARAM_VALUE;
  block_table.replace(prefix, 8, "GVB_BLK_");
  const GV_RASCONSTRAINT* c = constraint_of(stream);
  int status = db_sql_text_append_list(q, "SELECT ", " ", " ", " ",
                                       "blk.rasterband_id, rrd_factor, row_nbr, col_nbr, band_types, "
                                       "block_width*block_height, block_data",
                                       " ", nullptr);
  if (status == 0)
    status = db_sql_text_append_list(q, "FROM ", band_table, " bnd, ", block_table.c_str(), " blk ", nullptr);
  if (status == 0)
    status = db_sql_text_append_list(q, "WHERE blk.rasterband_id = bnd.rasterband_id AND raster_id = ? ", nullptr);
  if (status == 0 && c && c->num_bands > 0) {
    if (!c->bands) return GVB_INVALID_POINTER;
    if (c->num_bands == 1) {
      status = db_sql_text_append_list(q, "AND sequence_nbr = ", number(c->bands[0]).c_str(), " ", nullptr);
    } else {
      status = db_sql_text_append_list(q, "AND (sequence_nbr IN (", number(c->bands[0]).c_str(), nullptr);
      for (int32_t i = 1; i < c->num_bands && status == 0; ++i)
        status = db_sql_text_append_list(q, ", ", number(c->bands[i]).c_str(), nullptr);
      if (status == 0) status = db_sql_text_append_list(q, ")) ", nullptr);
    }
  }
  if (status == 0) status = db_sql_text_append_list(q, "AND rrd_factor = ?", nullptr);
  if (status == 0 && c && c->envelope_flag) {
    status = db_sql_text_append_list(q, " AND", nullptr);
    if (status == 0)
      status = c->min_row == c->max_row
                   ? db_sql_text_append_list(q, " (row_nbr = ", number(c->min_row).c_str(), nullptr)
                   : db_sql_text_append_list(q, " (row_nbr >= ", number(c->min_row).c_str(), " AND row_nbr <= ",
                                             number(c->max_row).c_str(), nullptr);
    if (status == 0)
      status = c->min_column == c->max_column
                   ? db_sql_text_append_list(q, " AND col_nbr = ", number(c->min_column).c_str(), nullptr)
                   : db_sql_text_append_list(q, " AND col_nbr >= ", number(c->min_column).c_str(),
                                             " AND col_nbr <= ", number(c->max_column).c_str(), nullptr);
    if (status == 0) status = db_sql_text_append_list(q, ")", nullptr);
  }
  if (status == 0)
    status = db_sql_text_append_list(q,
                                     c && c->interleave ? " ORDER BY sequence_nbr, row_nbr, col_nbr"
                                                        : " ORDER BY row_nbr, col_nbr, sequence_nbr",
                                     nullptr);
  return status;
}

// The largest block_data of the column from its band table, unless known.
int compute_tile_bytes(DB_STREAM* stream, DB_RASTER_TILES* t, const char* band_table) {
  if (t->tile_bytes > 0) return 0;
  const std::string text =
      std::string("SELECT max(block_width), max(block_height), max(band_types) FROM ") + band_table;
  DB_CLI_STMT* w = &t->size_query;
  int32_t* values = t->size_values;
  SQLLEN* indicators = t->size_indicators;
  int status = 0;
  if (t->size_text != text || !db_cli_is_prepared(w)) {
    drop_size_query(t);
    status = db_cli_prepare(w, text.c_str());
    for (int i = 0; i < 3 && status == 0; ++i) status = db_cli_define_by_pos(w, SQL_C_LONG, &values[i], 0, &indicators[i]);
    if (status == 0) t->size_text = text;
  }
  for (int i = 0; i < 3; ++i) values[i] = 0, indicators[i] = 0;
  if (status == 0) status = db_cli_execute_stmt(w, 1);
  if (status == 0) status = db_cli_fetch(w);
  if (status != 0 && status != DB_CLI_END) {
    t->size_text.clear();
    return fail(stream, w, status, "DB_stream_init_raster_query Error (%d)\n");
  }
  close_cursor(w);
  bool usable = status == 0 && indicators[0] != SQL_NULL_DATA && indicators[1] != SQL_NULL_DATA &&
                indicators[2] != SQL_NULL_DATA && values[0] > 0 && values[1] > 0 && values[2] >= 0;
  if (!usable) return GVB_INVALID_PARAM_VALUE;
  int64_t pixels = static_cast<int64_t>(values[0]) * values[1];
  int64_t depth = values[2] / kBitsPerDepthUnit;
  int64_t bytes = (pixels * depth + 7) / 8 + (pixels + 7) / 8 + 4;
  if (bytes > kLargestTile) return GVB_INVALID_PARAM_VALUE;
  t->tile_bytes = static_cast<int32_t>(bytes);
  // Tiles may be stored compressed, and incompressible pixels grow a little under deflate.
  t->slot_bytes = static_cast<int32_t>(4 + compressBound(static_cast<uLong>(bytes - 4)));
  return 0;
}

// The tile buffer and its column arrays: SQLLEN length cells (one array for the integer
// columns, one for block_data), six int32 arrays, then block_data of tile bytes per tile.
int lay_out_tile_buffer(DB_STREAM* stream, DB_RASTER_TILES* t) {
  int64_t raster_buffer = stream->spec[DB_STREAM_RASTER_BUFFER_SLOT];
  if (raster_buffer < static_cast<int64_t>(t->tile_bytes) + DB_RASTER_TILE_OVERHEAD) return DB_RASTER_BUFFER_TOO_SMALL;
  if (!stream->transfer_block) {
    if (2 * raster_buffer > INT32_MAX) return GVB_INVALID_PARAM_VALUE;
    stream->transfer_block = GVS_buffer_alloc(static_cast<int>(2 * raster_buffer));
    if (!stream->transfer_block) return GVB_SERVER_NO_MEMORY;
    stream->transfer_block_size = static_cast<int32_t>(2 * raster_buffer);
  }
  const int64_t per_tile = 2 * static_cast<int64_t>(sizeof(SQLLEN)) + kInt32Arrays * 4 + t->slot_bytes;
  int64_t count = stream->transfer_block_size / per_tile;
  if (count < 1) return DB_RASTER_BUFFER_TOO_SMALL;
  // A rowset of more than about 128 KB costs fresh result memory on every fetch; the block is
  // then refilled more often instead.
  count = std::min<int64_t>(count, std::max<int64_t>(1, kRowsetBytes / t->slot_bytes));
  if (t->in_place) count = 1;
  t->tiles_per_fetch = static_cast<int32_t>(count);
  auto* base = static_cast<unsigned char*>(stream->transfer_block);
  t->number_lengths = reinterpret_cast<SQLLEN*>(base);
  t->data_lengths = t->number_lengths + count;
  auto* ints = reinterpret_cast<int32_t*>(t->data_lengths + count);
  int32_t** arrays[kInt32Arrays] = {&t->band_ids, &t->levels, &t->rows, &t->columns, &t->band_types, &t->pixel_counts};
  for (int i = 0; i < kInt32Arrays; ++i) *arrays[i] = ints + i * count;
  t->blocks = reinterpret_cast<unsigned char*>(ints + kInt32Arrays * count);
  return 0;
}

int bind_query(DB_RASTER_TILES* t) {
  DB_CLI_STMT* w = &t->query;
  int status = db_cli_bind_by_pos(w, SQL_C_SLONG, SQL_INTEGER, 0, &t->raster_id, 0, nullptr);
  if (status == 0) status = db_cli_bind_by_pos(w, SQL_C_SLONG, SQL_INTEGER, 0, &t->level, 0, nullptr);
  int32_t* arrays[kBoundColumns - 1] = {t->band_ids, t->levels, t->rows, t->columns, t->band_types, t->pixel_counts};
  for (int i = 0; i < kBoundColumns - 1 && status == 0; ++i)
    status = db_cli_define_by_pos(w, SQL_C_SLONG, arrays[i], 0, t->number_lengths);
  if (status == 0 && !t->in_place)
    status = db_cli_define_by_pos(w, SQL_C_BINARY, t->blocks, t->slot_bytes, t->data_lengths);
  if (status != 0) return status;
  // Rowsets of tiles per fetch, column-wise, with the rows of each rowset counted.
  SQLRETURN rc = SQLSetStmtAttr(w->statement, SQL_ATTR_ROW_ARRAY_SIZE,
                                reinterpret_cast<SQLPOINTER>(static_cast<SQLULEN>(t->tiles_per_fetch)), 0);
  if (rc == SQL_SUCCESS) rc = SQLSetStmtAttr(w->statement, SQL_ATTR_ROWS_FETCHED_PTR, &w->rows_fetched, 0);
  if (rc != SQL_SUCCESS) {
    db_cli_error(w);
    return GVB_DBMS_ERROR;
  }
  return 0;
}

// The next rowset of the current raster: 0 with rows, -4 with none, or a failure.
int fetch_rowset(DB_STREAM* stream, DB_RASTER_TILES* t) {
  DB_CLI_STMT* w = &t->query;
  int status = 0;
  if (t->tiles_fetched == 0) {
    close_cursor(w);
    status = db_cli_execute_stmt(w, 1);
    if (status == 0) free_query_text(t);
  }
  w->rows_fetched = 0;
  if (status == 0) status = db_cli_fetch(w);
  auto rows = static_cast<int32_t>(db_cli_rows_fetched(w));
  if (status == 0 || (status == DB_CLI_END && rows > 0)) {
    t->tiles_fetched += rows;
    // A short rowset is the last one: its tiles are served, then the end.
    if (status == DB_CLI_END || rows < t->tiles_per_fetch) t->pending_end = DB_CLI_END;
    return rows > 0 ? 0 : DB_CLI_END;
  }
  if (status == DB_CLI_END) return DB_CLI_END;
  DB_CLI_ERROR record{};
  record.return_code = GVB_DBMS_ERROR;
  std::snprintf(record.sqlstate, sizeof record.sqlstate, "%s", w->sqlstate);
  std::snprintf(record.message, sizeof record.message, "%s", w->message);
  record.native_error = w->native_code;
  status = db_status_of_diag(&record, DB_DIAG_ODBC_SYNTAX, GVB_DBMS_ERROR);
  db_cli_copy_error_to_stream(w, stream);
  if (status == DB_INVALID_SQL) stream->xerr.error_code = DB_INVALID_SQL;  // SQLSTATE 37000
  GVS_print_debug(stderr, "Error: db_array_fetch_tiles (%d)\n", status);
  drop_query(t);
  return status;
}

// Prepares a keyed statement of the block table (conflict or pixel) once, its four keys bound
// to the stream's bind values.
int prepare_keyed(DB_STREAM* stream, DB_CLI_STMT* w, const char* format) {
  if (db_cli_is_prepared(w)) return 0;
  char block_table[256], text[512];
  db_make_block_table_name(stream, stream->rastercolumn_id, block_table);
  std::snprintf(text, sizeof text, format, block_table);
  db_cli_init(w);
  int status = db_cli_prepare(w, text);
  for (int32_t& key : stream->block_key) {
    if (status != 0) break;
    status = db_cli_bind_by_pos(w, SQL_C_SLONG, SQL_INTEGER, 0, &key, 0, nullptr);
  }
  return status;
}

void set_keys(DB_STREAM* stream, int32_t band_id, int32_t level, int32_t row, int32_t column) {
  stream->block_key[0] = band_id;
  stream->block_key[1] = level;
  stream->block_key[2] = row;
  stream->block_key[3] = column;
}

// The stream's column count and the slot of its last column, from the write part of its
// insert or update (none before one is set up).
int32_t column_count(const DB_STREAM* stream) { return stream->write ? stream->write->column_count : 0; }
void* last_column_slot(const DB_STREAM* stream) {
  int32_t count = column_count(stream);
  return count > 0 && stream->write->slots ? stream->write->slots[count - 1] : nullptr;
}

}  // namespace

extern "C" {

int DB_stream_set_raster_constraint(DB_STREAM* stream, GV_RASCONSTRAINT* constraint, int32_t column_offset,
                                    int32_t row_offset) {
  if (!stream) return GVB_INVALID_POINTER;
  if (stream->raster_constraint != constraint) GVS_rasconstraint_free(constraint_of(stream));
  stream->raster_constraint = constraint;
  DB_RASTER_TILES* t = tiles_of(stream);
  if (!t) return GVB_SERVER_NO_MEMORY;
  t->column_offset = column_offset;
  t->row_offset = row_offset;
  return 0;
}

int DB_stream_init_raster_query(DB_STREAM* stream) {
  if (!stream) return GVB_INVALID_POINTER;
  if (stream->rastercolumn_id <= 0) return DB_stream_init_raster_query_on(stream, "");
  char band_table[256];
  db_make_band_table_name(stream, stream->rastercolumn_id, band_table);
  return DB_stream_init_raster_query_on(stream, band_table);
}

int DB_stream_init_raster_query_on(DB_STREAM* stream, const char* band_table) {
  if (!stream || !band_table) return GVB_INVALID_POINTER;
  db_clear_instance_xerr();
  DB_stream_clear_xerr(stream);
  if (stream->rastercolumn_id <= 0) return DB_RASTERCOLUMN_NOEXIST;
  DB_RASTER_TILES* t = tiles_of(stream);
  if (!t) return GVB_SERVER_NO_MEMORY;
  // The last query's cursor ends here whether its statement is kept or not.
  close_cursor(&t->query);
  // Sized from the band table as it is now: bands with larger blocks may have come.
  t->tile_bytes = t->slot_bytes = 0;
  int status = build_query_text(stream, t, band_table);
  if (status == 0) status = compute_tile_bytes(stream, t, band_table);
  if (status == 0) status = lay_out_tile_buffer(stream, t);
  if (status != 0) {
    free_query_text(t);
    drop_query(t);
    return status;
  }
  const GV_RASCONSTRAINT* c = constraint_of(stream);
  t->level = c ? c->level : 0;
  t->raster_id = 0;
  t->tiles_fetched = t->tiles_served = t->pending_end = 0;
  const bool same = t->query_ready && t->prepared_text == t->query_text.text &&
                    t->bound_base == stream->transfer_block && t->bound_slot_bytes == t->slot_bytes &&
                    t->bound_tiles == t->tiles_per_fetch && t->bound_in_place == t->in_place;
  if (same) {
    free_query_text(t);
    return 0;
  }
  drop_query(t);
  DB_CLI_STMT* w = &t->query;
  status = db_cli_prepare(w, t->query_text.text);
  if (status == 0) status = bind_query(t);
  if (status != 0) {
    free_query_text(t);
    fail(stream, w, status, "DB_stream_init_raster_query Error (%d)\n");
    drop_query(t);
    return status;
  }
  t->prepared_text = t->query_text.text;
  t->bound_base = static_cast<unsigned char*>(stream->transfer_block);
  t->bound_slot_bytes = t->slot_bytes;
  t->bound_tiles = t->tiles_per_fetch;
  t->bound_in_place = t->in_place;
  t->query_ready = true;
  return 0;
}

int DB_stream_raster_tiles_in_place(DB_STREAM* stream, int on) {
  if (!stream) return GVB_INVALID_POINTER;
  DB_RASTER_TILES* t = tiles_of(stream);
  if (!t) return GVB_SERVER_NO_MEMORY;
  t->in_place = on != 0;
  return 0;
}

int DB_stream_fetch_tile(DB_STREAM* stream, int32_t raster_id, GV_RASTILEINFO* tile) {
  return DB_stream_fetch_tile_at(stream, raster_id, tile, nullptr, 0);
}

int DB_stream_fetch_tile_at(DB_STREAM* stream, int32_t raster_id, GV_RASTILEINFO* tile, unsigned char* place,
                            int32_t room) {
  if (!stream || !tile) return GVB_INVALID_POINTER;
  DB_RASTER_TILES* t = stream->raster_tiles;
  if (!t || !t->query_ready) return stream->rastercolumn_id <= 0 ? DB_RASTERCOLUMN_NOEXIST : GVB_INVALID_POINTER;
  if (raster_id != t->raster_id) {
    t->tiles_fetched = t->tiles_served = t->pending_end = 0;
    t->raster_id = raster_id;
  }
  if (t->tiles_served == t->tiles_fetched) {
    if (t->pending_end) {
      t->pending_end = 0;
      return DB_CLI_END;
    }
    int status = fetch_rowset(stream, t);
    if (status != 0) return status;
  }
  int32_t i = t->tiles_served % t->tiles_per_fetch;
  ++t->tiles_served;  // served even when damaged: the next call goes on with the next tile
  unsigned char* block = t->blocks + static_cast<size_t>(i) * t->slot_bytes;
  if (t->bound_in_place) {
    // The stored value (its length word in the 4 bytes before the caller's place) read as a
    // bound block_data would be: cut at a slot's size.
    if (place && room >= t->slot_bytes - 4) block = place - 4;
    SQLRETURN rc = SQLGetData(t->query.statement, kBoundColumns, SQL_C_BINARY, block, t->slot_bytes, &t->data_lengths[i]);
    if (rc != SQL_SUCCESS && rc != SQL_SUCCESS_WITH_INFO) {
      db_cli_error(&t->query);
      db_cli_copy_error_to_stream(&t->query, stream);
      return GVB_DBMS_ERROR;
    }
  }
  unsigned char* data = nullptr;
  int32_t length = 0;
  int status = unpack_block(block, t->data_lengths[i], t->slot_bytes, &data, &length);
  if (status != 0) return status;
  tile->band_id = t->band_ids[i];
  tile->level = t->levels[i];
  tile->row = t->rows[i];
  tile->column = t->columns[i];
  if (t->level == 0) {
    tile->row -= t->row_offset;
    tile->column -= t->column_offset;
  }
  tile->pixel_word = t->band_types[i];
  tile->pixel_count = t->pixel_counts[i];
  tile->data = data;
  tile->data_length = length;
  tile->data_capacity = length;
  return 0;
}

int DB_stream_fetch_pixel_data(DB_STREAM* stream, int32_t band_id, int32_t level, int32_t row, int32_t column,
                               unsigned char** data, int32_t* length) {
  if (!stream || !data || !length) return GVB_INVALID_POINTER;
  *data = nullptr;
  *length = 0;
  if (stream->rastercolumn_id <= 0) return DB_RASTERCOLUMN_NOEXIST;
  DB_RASTER_TILES* t = tiles_of(stream);
  if (!t) return GVB_SERVER_NO_MEMORY;
  DB_CLI_STMT* w = &stream->raster_statements[DB_STREAM_PIXEL_STATEMENT];
  constexpr const char* kFailure = "DB_stream_fetch_pixel_data Error (%d)\n";
  if (!db_cli_is_prepared(w)) {
    int status = prepare_keyed(stream, w, kPixelText);
    if (status == 0 && t->tile_bytes <= 0) {
      char band_table[256];
      db_make_band_table_name(stream, stream->rastercolumn_id, band_table);
      status = compute_tile_bytes(stream, t, band_table);
    }
    if (status == 0 && t->pixel_buffer_size < t->slot_bytes) {
      std::free(t->pixel_buffer);
      t->pixel_buffer = static_cast<unsigned char*>(std::malloc(t->slot_bytes));
      t->pixel_buffer_size = t->pixel_buffer ? t->slot_bytes : 0;
      if (!t->pixel_buffer) status = GVB_SERVER_NO_MEMORY;
    }
    if (status == 0) status = db_cli_define_by_pos(w, SQL_C_BINARY, t->pixel_buffer, t->pixel_buffer_size, &t->pixel_length);
    if (status != 0) return fail(stream, w, status, kFailure);
  }
  set_keys(stream, band_id, level, row, column);
  int status = db_cli_execute_stmt(w, 1);
  if (status == 0) status = db_cli_fetch(w);
  if (status == GVB_DBMS_ERROR && db_cli_sqlstate_is(w, "01004") && t->pixel_length > t->pixel_buffer_size) {
    // A tile larger than the column's blocks were when the buffer was made (a band with larger
    // blocks added since): the buffer grows to it and the tile is read again.
    if (t->pixel_length > kLargestTile) {
      close_cursor(w);
      return GVB_INVALID_PARAM_VALUE;
    }
    auto* grown = static_cast<unsigned char*>(std::realloc(t->pixel_buffer, static_cast<size_t>(t->pixel_length)));
    if (!grown) {
      close_cursor(w);
      return GVB_SERVER_NO_MEMORY;
    }
    t->pixel_buffer = grown;
    t->pixel_buffer_size = static_cast<int32_t>(t->pixel_length);
    close_cursor(w);
    db_cli_set_column_position(w, 1);
    status = db_cli_define_by_pos(w, SQL_C_BINARY, t->pixel_buffer, t->pixel_buffer_size, &t->pixel_length);
    if (status == 0) status = db_cli_execute_stmt(w, 1);
    if (status == 0) status = db_cli_fetch(w);
  }
  if (status == DB_CLI_END) {
    close_cursor(w);
    return 0;
  }
  if (status != 0) return fail(stream, w, status, kFailure);
  close_cursor(w);
  return unpack_block(t->pixel_buffer, t->pixel_length, t->pixel_buffer_size, data, length);
}

int DB_execute_insert_tile(DB_STREAM* stream, int32_t band_id, int32_t row, int32_t column, int32_t level,
                           unsigned char* data, int32_t length) {
  if (!stream || !data) return GVB_INVALID_POINTER;
  if (length < 0 || length > INT32_MAX - 4) return GVB_INVALID_PARAM_VALUE;
  if (stream->rastercolumn_id <= 0) return DB_RASTERCOLUMN_NOEXIST;
  DB_RASTER_TILES* t = tiles_of(stream);
  if (!t) return GVB_SERVER_NO_MEMORY;
  DB_CLI_STMT* w = &stream->raster_statements[DB_STREAM_TILE_STATEMENT];
  constexpr const char* kFailure = "DB_execute_insert_tile Error (%d)\n";
  if (!db_cli_is_prepared(w)) {
    // The set-up of the stream's insert or update prepares it; a stream given its raster
    // column otherwise gets it here.
    int status = S_prepare_raster_block_insert(stream);
    if (status != 0) return fail(stream, w, status, kFailure);
    status = db_bind_insert_raster(stream);  // frees the wrapper itself on failure
    if (status != 0) return status;
  }
  write_le32(data, length);
  t->insert_length = static_cast<SQLLEN>(length) + 4;
  db_cli_set_param_position(w, kInsertDataParameter);
  int status = db_cli_bind_by_pos(w, SQL_C_BINARY, SQL_BLOB, static_cast<SQLULEN>(t->insert_length), data,
                                  t->insert_length, &t->insert_length);
  set_keys(stream, band_id, level, row, column);
  if (status == 0) status = db_cli_execute_stmt(w, 1);
  if (status != 0) return fail(stream, w, status, kFailure);
  if (db_trans_user_active()) return DB_trans_auto_commit_control(instance_of(stream));
  int32_t threshold = stream->raster_commit_threshold > 0 ? stream->raster_commit_threshold : DB_RASTER_COMMIT_BYTES;
  int64_t pending = static_cast<int64_t>(stream->raster_bytes_since_commit) + length;
  if (pending < threshold) {
    stream->raster_bytes_since_commit = static_cast<int32_t>(pending);
    return 0;
  }
  stream->raster_bytes_since_commit = 0;
  return DB_trans_auto_commit_control(instance_of(stream));
}

int DB_stream_save_conflict_tile(DB_STREAM* stream, int32_t band_id, int32_t level, int32_t row, int32_t column) {
  if (!stream) return GVB_INVALID_POINTER;
  if (stream->rastercolumn_id <= 0) return DB_RASTERCOLUMN_NOEXIST;
  DB_CLI_STMT* w = &stream->raster_statements[DB_STREAM_CONFLICT_STATEMENT];
  constexpr const char* kFailure = "DB_stream_save_conflict_tile Error (%d)\n";
  int status = prepare_keyed(stream, w, kConflictText);
  if (status != 0) return fail(stream, w, status, kFailure);
  set_keys(stream, band_id, level, row, column);
  // No tile at the key (no row updated) leaves nothing to set aside.
  SQLRETURN rc = SQLExecute(w->statement);
  if (rc == SQL_SUCCESS || rc == SQL_NO_DATA) return 0;
  db_cli_error(w);
  return fail(stream, w, GVB_DBMS_ERROR, kFailure);
}

int DB_stream_restore_conflict_tile(DB_STREAM* stream, int32_t band_id, int32_t level, int32_t row, int32_t column,
                                    int32_t set_aside) {
  if (!stream) return GVB_INVALID_POINTER;
  if (stream->rastercolumn_id <= 0) return DB_RASTERCOLUMN_NOEXIST;
  DB_CLI_STMT w;
  db_cli_init(&w);
  constexpr const char* kFailure = "DB_stream_restore_conflict_tile Error (%d)\n";
  int status = prepare_keyed(stream, &w, set_aside ? kDeleteMergedTileText : kDeleteTileText);
  if (status != 0) return fail(stream, &w, status, kFailure);
  set_keys(stream, band_id, level, row, column);
  SQLRETURN rc = SQLExecute(w.statement);
  if (rc != SQL_SUCCESS && rc != SQL_NO_DATA) {
    db_cli_error(&w);
    return fail(stream, &w, GVB_DBMS_ERROR, kFailure);
  }
  db_cli_free(&w);
  // The set-aside tile carries the negated band id: setting it aside once more brings it back.
  return set_aside ? DB_stream_save_conflict_tile(stream, -band_id, level, row, column) : 0;
}

int DB_stream_query_raster_id(DB_STREAM* stream, const char* column, void** values, int32_t parameter_flag,
                              int32_t* raster_id) {
  if (!stream || !column || !raster_id) return GVB_INVALID_POINTER;
  DB_RASTER_TILES* t = tiles_of(stream);
  if (!t) return GVB_SERVER_NO_MEMORY;
  int32_t count = column_count(stream);
  if (stream->raster_column[0] && strcasecmp(column, stream->raster_column) == 0) {
    if (!parameter_flag) {
      *raster_id = t->raster_id;
      return 0;
    }
    if (!values || count <= 0 || !values[count - 1]) return GVB_INVALID_POINTER;
    std::memcpy(raster_id, values[count - 1], sizeof *raster_id);
    return 0;
  }
  *raster_id = 0;
  // Another column (the row-query column) only selects the row: the id is the value of the
  // stream's raster column in it. The names stand in the text: they must be identifiers.
  const char* raster = stream->raster_column;
  DB_INSTANCE* instance = instance_of(stream);
  for (const char* name : {column, raster, static_cast<const char*>(stream->database_name),
                           static_cast<const char*>(stream->owner), static_cast<const char*>(stream->table_name)}) {
    int status = DB_check_identifier(instance, name);
    if (status != 0) return status;
  }
  if (!raster[0] || !stream->table_name[0]) return GVB_INVALID_PARAM_VALUE;
  void* parameter = nullptr;
  if (parameter_flag) {
    parameter = last_column_slot(stream);
    if (!parameter && values && count > 0) parameter = values[count - 1];
    if (!parameter) return GVB_INVALID_POINTER;
  }
  char table[256];
  DB_table_make_name(stream->database_name, stream->owner, stream->table_name, table);
  std::string text = std::string("SELECT ") + raster + " FROM " + table;
  if (stream->where_clause && stream->where_clause[0]) text += std::string(" WHERE ") + stream->where_clause;
  DB_CLI_STMT w;
  db_cli_init(&w);
  int32_t value = 0;
  SQLLEN indicator = 0;
  int status = db_cli_prepare(&w, text.c_str());
  if (status == 0 && parameter)
    status = db_cli_bind_by_pos(&w, SQL_C_SLONG, SQL_INTEGER, 0, parameter, 0, nullptr);
  if (status == 0) status = db_cli_define_by_pos(&w, SQL_C_SLONG, &value, 0, &indicator);
  if (status == 0) status = db_cli_execute_stmt(&w, 1);
  if (status == 0) status = db_cli_fetch(&w);
  if (status == 0) *raster_id = indicator == SQL_NULL_DATA ? 0 : value;
  if (status == DB_CLI_END) status = 0;  // no row: no raster
  if (status != 0) return fail(stream, &w, status, "DB_stream_query_raster_id Error (%d)\n");
  db_cli_free(&w);
  return 0;
}

void db_stream_raster_tiles_free(DB_STREAM* stream) {
  if (!stream) return;
  GVS_rasconstraint_free(constraint_of(stream));
  stream->raster_constraint = nullptr;
  DB_RASTER_TILES* t = stream->raster_tiles;
  if (!t) return;
  free_query_text(t);
  db_cli_free(&t->query);
  db_cli_free(&t->size_query);
  std::free(t->pixel_buffer);
  delete t;
  stream->raster_tiles = nullptr;
}

}  // extern "C"
