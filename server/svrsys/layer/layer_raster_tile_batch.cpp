// Base tiles stored a batch at a time.
#include "svrsys/layer/layer_raster_tile_batch.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "svrsys/db_catalog.h"
#include "svrsys/db_context.h"
#include "svrsys/db_trans.h"
#include "svrsys/layer/layer_cli_stmt.h"
#include "svrsys/layer/layer_raster_tiles.h"
#include "svrsys/layer/layer_stream_write.h"
#include "system/gvb_status.h"
#include "system/gvs_debug.h"

namespace {

constexpr int64_t kBatchBytes = 1 << 20;  // the batch's tile rooms together
constexpr int32_t kMostTiles = 1024;      // of small tiles: statements per round trip stay few

// After a deadlock or lock time-out the unit of work is gone, and with a lost connection no
// tile can follow: storing the batch's tiles again would only hide it.
bool unit_lost(const DB_CLI_STMT& w) {
  return std::strcmp(w.sqlstate, "40001") == 0 || std::strncmp(w.sqlstate, "08", 2) == 0;
}

int64_t commit_threshold(const DB_STREAM* stream) {
  return stream->raster_commit_threshold > 0 ? stream->raster_commit_threshold : DB_RASTER_COMMIT_BYTES;
}

}  // namespace

struct DB_RASTER_TILE_BATCH {
  DB_STREAM* stream = nullptr;
  DB_CLI_STMT insert{};
  SQLLEN slot = 0;  // a tile's room with its 4 length bytes: the stride of the data array
  int32_t capacity = 0;
  int32_t held = 0;
  int64_t held_bytes = 0;
  std::vector<int32_t> band_ids, levels, rows, columns;
  std::vector<SQLLEN> lengths;
  std::vector<unsigned char> data;

  unsigned char* slot_at(int32_t i) { return data.data() + static_cast<size_t>(i) * static_cast<size_t>(slot); }

  int bind() {
    char table[sizeof stream->block_table];
    db_make_block_table_name(stream, stream->rastercolumn_id, table);
    char text[512];
    std::snprintf(text, sizeof text,
                  "INSERT INTO %s (rasterband_id, rrd_factor, row_nbr, col_nbr, block_data) VALUES (?, ?, ?, ?, ?)",
                  table);
    db_cli_init(&insert);
    int status = db_cli_prepare(&insert, text);
    // Column-wise arrays: the keys by their size, the data by the room of a tile.
    SQLRETURN rc = status == 0 ? SQLSetStmtAttr(insert.statement, SQL_ATTR_PARAM_BIND_TYPE, nullptr, 0) : SQL_SUCCESS;
    SQLUSMALLINT position = 0;
    for (std::vector<int32_t>* keys : {&band_ids, &levels, &rows, &columns})
      if (status == 0 && SQL_SUCCEEDED(rc))
        rc = SQLBindParameter(insert.statement, ++position, SQL_PARAM_INPUT, SQL_C_LONG, SQL_INTEGER, 0, 0,
                              keys->data(), 0, nullptr);
    if (status == 0 && SQL_SUCCEEDED(rc))
      rc = SQLBindParameter(insert.statement, ++position, SQL_PARAM_INPUT, SQL_C_BINARY, SQL_BLOB,
                            static_cast<SQLULEN>(slot), 0, data.data(), slot, lengths.data());
    if (status == 0 && !SQL_SUCCEEDED(rc)) {
      db_cli_error(&insert);
      status = GVB_DBMS_ERROR;
    }
    if (status != 0 && insert.sqlstate[0]) db_cli_copy_error_to_stream(&insert, stream);
    return status;
  }

  // The commit rule of DB_execute_insert_tile over the stored batch.
  int commit_control() {
    DB_INSTANCE* instance = stream->instance ? stream->instance : db_current_instance();
    if (db_trans_user_active()) {
      for (int32_t i = 0; i < held; ++i)
        if (const int status = DB_trans_auto_commit_control(instance); status != 0) return status;
      return 0;
    }
    const int64_t pending = stream->raster_bytes_since_commit + held_bytes;
    if (pending < commit_threshold(stream)) {
      stream->raster_bytes_since_commit = static_cast<int32_t>(pending);
      return 0;
    }
    stream->raster_bytes_since_commit = 0;
    return DB_trans_auto_commit_control(instance);
  }

  // The tiles one by one, as each would have been stored alone: the first failure.
  int store_one_by_one() {
    for (int32_t i = 0; i < held; ++i)
      if (const int status = DB_execute_insert_tile(stream, band_ids[i], rows[i], columns[i], levels[i], slot_at(i),
                                                    static_cast<int32_t>(lengths[i] - 4));
          status != 0)
        return status;
    return 0;
  }

  int store() {
    if (held == 0) return 0;
    int status = 0;
    if (held == 1) {
      status = store_one_by_one();
    } else {
      SQLRETURN rc = SQLSetStmtAttr(insert.statement, SQL_ATTR_PARAMSET_SIZE,
                                    reinterpret_cast<SQLPOINTER>(static_cast<uintptr_t>(held)), 0);
      status = SQL_SUCCEEDED(rc) ? db_cli_execute_stmt(&insert, 1) : GVB_DBMS_ERROR;
      if (status == 0) {
        status = commit_control();
      } else {
        if (!SQL_SUCCEEDED(rc)) db_cli_error(&insert);
        // The batch was taken back whole under its savepoint.
        if (unit_lost(insert)) {
          db_cli_copy_error_to_stream(&insert, stream);
          GVS_print_debug(stderr, "DB_raster_tile_batch_store Error (%d)\n", status);
        } else {
          status = store_one_by_one();
        }
      }
    }
    held = 0;
    held_bytes = 0;
    return status;
  }
};

int DB_raster_tile_batch_open(DB_STREAM* stream, int32_t tile_room, DB_RASTER_TILE_BATCH** batch) {
  if (!stream || !batch) return GVB_INVALID_POINTER;
  *batch = nullptr;
  if (tile_room <= 0 || tile_room > INT32_MAX - 4 || stream->rastercolumn_id <= 0) return GVB_INVALID_PARAM_VALUE;
  auto* b = new (std::nothrow) DB_RASTER_TILE_BATCH;
  if (!b) return GVB_SERVER_NO_MEMORY;
  b->stream = stream;
  b->slot = static_cast<SQLLEN>(tile_room) + 4;
  b->capacity = static_cast<int32_t>(std::clamp<int64_t>(kBatchBytes / b->slot, 1, kMostTiles));
  try {
    for (std::vector<int32_t>* keys : {&b->band_ids, &b->levels, &b->rows, &b->columns})
      keys->resize(static_cast<size_t>(b->capacity));
    b->lengths.resize(static_cast<size_t>(b->capacity));
    b->data.resize(static_cast<size_t>(b->capacity) * static_cast<size_t>(b->slot));
  } catch (const std::bad_alloc&) {
    delete b;
    return GVB_SERVER_NO_MEMORY;
  }
  if (const int status = b->bind(); status != 0) {
    DB_raster_tile_batch_close(b);
    return status;
  }
  *batch = b;
  return 0;
}

unsigned char* DB_raster_tile_batch_room(DB_RASTER_TILE_BATCH* batch) {
  return batch ? batch->slot_at(batch->held) : nullptr;
}

int DB_raster_tile_batch_add(DB_RASTER_TILE_BATCH* batch, int32_t band_id, int32_t row, int32_t column, int32_t level,
                             int32_t length) {
  if (!batch) return GVB_INVALID_POINTER;
  if (length < 0 || length > batch->slot - 4) return GVB_INVALID_PARAM_VALUE;
  const int32_t i = batch->held;
  unsigned char* at = batch->slot_at(i);
  const auto v = static_cast<uint32_t>(length);
  for (int k = 0; k < 4; ++k) at[k] = static_cast<unsigned char>(v >> (8 * k));  // the stored length word
  batch->band_ids[i] = band_id;
  batch->levels[i] = level;
  batch->rows[i] = row;
  batch->columns[i] = column;
  batch->lengths[i] = static_cast<SQLLEN>(length) + 4;
  ++batch->held;
  batch->held_bytes += length;
  const DB_STREAM* stream = batch->stream;
  const bool commit_due =
      !db_trans_user_active() && stream->raster_bytes_since_commit + batch->held_bytes >= commit_threshold(stream);
  return batch->held == batch->capacity || commit_due ? batch->store() : 0;
}

int DB_raster_tile_batch_store(DB_RASTER_TILE_BATCH* batch) { return batch ? batch->store() : GVB_INVALID_POINTER; }

void DB_raster_tile_batch_close(DB_RASTER_TILE_BATCH* batch) {
  if (!batch) return;
  db_cli_free(&batch->insert);
  delete batch;
}
