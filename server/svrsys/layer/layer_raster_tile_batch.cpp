// Base tiles stored a batch at a time, each batch on the database while the next one fills.
#include "svrsys/layer/layer_raster_tile_batch.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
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

constexpr int64_t kBatchBytes = 1 << 20;  // the tile rooms of one batch together
constexpr int32_t kMostTiles = 1024;      // of small tiles: statements per round trip stay few

// After a deadlock or lock time-out the unit of work is gone, and with a lost connection no
// tile can follow: storing the batch's tiles again would only hide it.
bool unit_lost(const DB_CLI_STMT& w) {
  return std::strcmp(w.sqlstate, "40001") == 0 || std::strncmp(w.sqlstate, "08", 2) == 0;
}

int64_t commit_threshold(const DB_STREAM* stream) {
  return stream->raster_commit_threshold > 0 ? stream->raster_commit_threshold : DB_RASTER_COMMIT_BYTES;
}

// One job at a time on a thread of its own: the CLI call of a batch in flight. Only that call
// runs there; everything that reads the connection's state stays on the caller's thread.
class Worker {
 public:
  Worker() : thread_([this] { loop(); }) {}
  Worker(const Worker&) = delete;
  ~Worker() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  void start(std::function<void()> job) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      job_ = std::move(job);
    }
    cv_.notify_all();
  }
  void wait() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [this] { return !job_; });
  }

 private:
  void loop() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      cv_.wait(lock, [this] { return stop_ || job_; });
      if (!job_) return;
      lock.unlock();
      job_();
      lock.lock();
      job_ = nullptr;
      cv_.notify_all();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::function<void()> job_;
  bool stop_ = false;
  std::thread thread_;  // last: starts once the rest is made
};

// The tiles of one batch as the insert's column-wise parameter arrays.
struct TileSet {
  int32_t held = 0;
  int64_t held_bytes = 0;
  std::vector<int32_t> band_ids, levels, rows, columns;
  std::vector<SQLLEN> lengths;
  std::vector<unsigned char> data;

  void clear() {
    held = 0;
    held_bytes = 0;
  }
};

}  // namespace

struct DB_RASTER_TILE_BATCH {
  DB_STREAM* stream = nullptr;
  DB_CLI_STMT insert{};
  SQLLEN slot = 0;  // a tile's room with its 4 length bytes: the stride of the data array
  int32_t capacity = 0;
  TileSet sets[2];
  int filling = 0;  // the set that takes tiles; the other one may be in flight
  bool in_flight = false;
  SQLRETURN flight_result = SQL_SUCCESS;
  std::unique_ptr<Worker> worker;

  ~DB_RASTER_TILE_BATCH() {
    if (in_flight) worker->wait();
    db_cli_free(&insert);
  }

  unsigned char* slot_at(TileSet& set, int32_t i) {
    return set.data.data() + static_cast<size_t>(i) * static_cast<size_t>(slot);
  }

  int prepare() {
    char table[sizeof stream->block_table];
    db_make_block_table_name(stream, stream->rastercolumn_id, table);
    char text[512];
    std::snprintf(text, sizeof text,
                  "INSERT INTO %s (rasterband_id, rrd_factor, row_nbr, col_nbr, block_data) VALUES (?, ?, ?, ?, ?)",
                  table);
    db_cli_init(&insert);
    int status = db_cli_prepare(&insert, text);
    if (status == 0 && !SQL_SUCCEEDED(SQLSetStmtAttr(insert.statement, SQL_ATTR_PARAM_BIND_TYPE, nullptr, 0))) {
      db_cli_error(&insert);
      status = GVB_DBMS_ERROR;
    }
    if (status != 0 && insert.sqlstate[0]) db_cli_copy_error_to_stream(&insert, stream);
    return status;
  }

  // The insert's parameters on the set's arrays (column-wise: the keys by their size, the data
  // by the room of a tile).
  SQLRETURN bind(TileSet& set) {
    SQLRETURN rc = SQLSetStmtAttr(insert.statement, SQL_ATTR_PARAMSET_SIZE,
                                  reinterpret_cast<SQLPOINTER>(static_cast<uintptr_t>(set.held)), 0);
    SQLUSMALLINT position = 0;
    for (std::vector<int32_t>* keys : {&set.band_ids, &set.levels, &set.rows, &set.columns})
      if (SQL_SUCCEEDED(rc))
        rc = SQLBindParameter(insert.statement, ++position, SQL_PARAM_INPUT, SQL_C_LONG, SQL_INTEGER, 0, 0,
                              keys->data(), 0, nullptr);
    if (SQL_SUCCEEDED(rc))
      rc = SQLBindParameter(insert.statement, ++position, SQL_PARAM_INPUT, SQL_C_BINARY, SQL_BLOB,
                            static_cast<SQLULEN>(slot), 0, set.data.data(), slot, set.lengths.data());
    return rc;
  }

  // The commit rule of DB_execute_insert_tile over a stored set.
  int commit_control(const TileSet& set) {
    DB_INSTANCE* instance = stream->instance ? stream->instance : db_current_instance();
    if (db_trans_user_active()) {
      for (int32_t i = 0; i < set.held; ++i)
        if (const int status = DB_trans_auto_commit_control(instance); status != 0) return status;
      return 0;
    }
    const int64_t pending = stream->raster_bytes_since_commit + set.held_bytes;
    if (pending < commit_threshold(stream)) {
      stream->raster_bytes_since_commit = static_cast<int32_t>(pending);
      return 0;
    }
    stream->raster_bytes_since_commit = 0;
    return DB_trans_auto_commit_control(instance);
  }

  // The set's tiles one by one, as each would have been stored alone: the first failure.
  int store_one_by_one(TileSet& set) {
    for (int32_t i = 0; i < set.held; ++i)
      if (const int status = DB_execute_insert_tile(stream, set.band_ids[i], set.rows[i], set.columns[i],
                                                    set.levels[i], slot_at(set, i),
                                                    static_cast<int32_t>(set.lengths[i] - 4));
          status != 0)
        return status;
    return 0;
  }

  // The outcome of a set's execution, on the caller's thread.
  int finish(TileSet& set, SQLRETURN executed) {
    int status = 0;
    if (executed == SQL_SUCCESS) {
      status = commit_control(set);
    } else {
      db_cli_error(&insert);
      // The batch was taken back whole under its savepoint.
      if (unit_lost(insert)) {
        db_cli_copy_error_to_stream(&insert, stream);
        status = GVB_DBMS_ERROR;
        GVS_print_debug(stderr, "DB_raster_tile_batch_store Error (%d)\n", status);
      } else {
        status = store_one_by_one(set);
      }
    }
    set.clear();
    return status;
  }

  int wait() {
    if (!in_flight) return 0;
    worker->wait();
    in_flight = false;
    return finish(sets[filling ^ 1], flight_result);
  }

  int send() {
    const int before = wait();
    TileSet& set = sets[filling];
    if (before != 0 || set.held == 0) {
      set.clear();
      return before;
    }
    if (set.held == 1) {
      const int status = store_one_by_one(set);
      set.clear();
      return status;
    }
    if (const SQLRETURN rc = bind(set); !SQL_SUCCEEDED(rc)) return finish(set, rc);
    if (!worker) {
      worker.reset(new (std::nothrow) Worker);
      if (!worker) return finish(set, SQLExecute(insert.statement));
    }
    in_flight = true;
    worker->start([this] { flight_result = SQLExecute(insert.statement); });
    filling ^= 1;
    return 0;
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
  const auto n = static_cast<size_t>(b->capacity);
  try {
    for (TileSet& set : b->sets) {
      for (std::vector<int32_t>* keys : {&set.band_ids, &set.levels, &set.rows, &set.columns}) keys->resize(n);
      set.lengths.resize(n);
      set.data.resize(n * static_cast<size_t>(b->slot));
    }
  } catch (const std::bad_alloc&) {
    delete b;
    return GVB_SERVER_NO_MEMORY;
  }
  if (const int status = b->prepare(); status != 0) {
    delete b;
    return status;
  }
  *batch = b;
  return 0;
}

unsigned char* DB_raster_tile_batch_room(DB_RASTER_TILE_BATCH* batch) {
  if (!batch) return nullptr;
  TileSet& set = batch->sets[batch->filling];
  return batch->slot_at(set, set.held);
}

int DB_raster_tile_batch_add(DB_RASTER_TILE_BATCH* batch, int32_t band_id, int32_t row, int32_t column, int32_t level,
                             int32_t length) {
  if (!batch) return GVB_INVALID_POINTER;
  if (length < 0 || length > batch->slot - 4) return GVB_INVALID_PARAM_VALUE;
  TileSet& set = batch->sets[batch->filling];
  const int32_t i = set.held;
  unsigned char* at = batch->slot_at(set, i);
  const auto v = static_cast<uint32_t>(length);
  for (int k = 0; k < 4; ++k) at[k] = static_cast<unsigned char>(v >> (8 * k));  // the stored length word
  set.band_ids[i] = band_id;
  set.levels[i] = level;
  set.rows[i] = row;
  set.columns[i] = column;
  set.lengths[i] = static_cast<SQLLEN>(length) + 4;
  ++set.held;
  set.held_bytes += length;
  const DB_STREAM* stream = batch->stream;
  const int64_t flying = batch->in_flight ? batch->sets[batch->filling ^ 1].held_bytes : 0;
  const bool commit_due = !db_trans_user_active() &&
                          stream->raster_bytes_since_commit + flying + set.held_bytes >= commit_threshold(stream);
  return set.held == batch->capacity || commit_due ? batch->send() : 0;
}

int DB_raster_tile_batch_send(DB_RASTER_TILE_BATCH* batch) { return batch ? batch->send() : GVB_INVALID_POINTER; }

int DB_raster_tile_batch_store(DB_RASTER_TILE_BATCH* batch) {
  if (!batch) return GVB_INVALID_POINTER;
  const int sent = batch->send();
  const int stored = batch->wait();
  return sent != 0 ? sent : stored;
}

void DB_raster_tile_batch_close(DB_RASTER_TILE_BATCH* batch) { delete batch; }
