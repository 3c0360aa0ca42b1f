// The write machinery that inserts and updates share: the write column set, the write mode, the
// buffered exchange's first steps, rows and blobs read from the client, shapes prepared, the
// automatic area lock, the column answers and the feature-id seeding of a writing stream.
#include "tendr/stream_write.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "svrsys/db_core.h"
#include "svrsys/db_dbms.h"
#include "svrsys/db_ids.h"
#include "svrsys/db_instance.h"
#include "svrsys/db_names.h"
#include "svrsys/db_stream.h"
#include "svrsys/catalog/catalog_multiversion.h"
#include "svrsys/catalog/catalog_states.h"
#include "svrsys/db_trans.h"
#include "svrsys/layer/layer_stats.h"
#include "svrsys/shm/sm_ids.h"
#include "svrsys/shm/sm_locks.h"
#include "svrsys/shm/subprograms.h"
#include "system/anno.h"
#include "system/ch_records.h"
#include "system/cfeature.h"
#include "system/gvs_bitmap.h"
#include "system/gvs_shape_errors.h"
#include "tendr/obj_id_batches.h"
#include "tendr/obj_layer_common.h"
#include "tendr/obj_layers.h"
#include "tendr/stream_update.h"

namespace {

// Bit of a shape's flags that asks for a verification. shape_prepare clears it once the shape has
// passed.
constexpr int32_t kShapeNotVerified = 0x800;
constexpr int32_t kLayerAnnotation = 0x200000;
// These three bits of a registration's object flags decide, in stream_write_autolocks, whether a
// write takes area locks.
constexpr int32_t kRegistrationLayer = 4;
constexpr int32_t kRegistrationMultiversion = 8;
constexpr int32_t kRegistrationRowLocking = 0x20;
// The answer of sm_autolock_delete_area that area_lock_callback turns into success, so that giving
// back a lock nobody holds is no failure.
constexpr int kNoLocks = -48;

int no_memory_as_status(int rc) { return rc == GVB_READ_NO_MEMORY ? GVB_SERVER_NO_MEMORY : rc; }

bool is_blob(const server_stream* st, int i) { return st->columns[i].column_type == SB_COLUMN_BLOB; }

sb_blob* blob_slot(server_stream* st, int i) { return static_cast<sb_blob*>(st->row.slots[i]); }

// One blob spooled through a temporary file while the rest of the row's blobs are read.
struct Spool {
  // The destructor cleans up the file on every way out of read_direct_blobs, early returns
  // included. A copy would share name and descriptor and clean them up twice, so a Spool must stay
  // where it was built.
  char* name = nullptr;
  int fd = -1;
  int column = -1;
  ~Spool() { cleanup_temporary_file(name, fd); }
};

// Reads the spooled file back whole into the column's blob.
int spool_read_back(server_stream* st, Spool& spool) {
  sb_blob* blob = blob_slot(st, spool.column);
  const int32_t length = blob->length;
  // An empty blob still asks for one byte, because a null answer has to mean out of memory. When
  // realloc fails, the blob keeps its old buffer and the caller's blob_values_free releases it.
  auto* data = static_cast<unsigned char*>(std::realloc(blob->data, length > 0 ? length : 1));
  if (!data) return GVB_READ_NO_MEMORY;
  blob->data = data;
  blob->capacity = length;
  auto short_io = [&](int error) {
    st->xerr.error_code = TENDR_SHORT_FILE_IO;
    st->xerr.dbms_code = error;
    return TENDR_SHORT_FILE_IO;
  };
  if (lseek(spool.fd, 0, SEEK_SET) != 0) return short_io(errno);
  // read may deliver less than asked: of 100000 bytes it may give 65536, and the next turn asks
  // for the other 34464 at offset 65536.
  for (int32_t done = 0; done < length;) {
    const ssize_t n = read(spool.fd, data + done, static_cast<size_t>(length - done));
    // A result of 0 means the file ended before the blob's length was reached. errno says nothing
    // then, so 0 is recorded as the system error.
    if (n <= 0) return short_io(n < 0 ? errno : 0);
    done += static_cast<int32_t>(n);
  }
  return 0;
}

}  // namespace

int32_t stream_pending_error(const server_stream* st) { return st->xerr.error_code; }

void stream_set_pending_error(server_stream* st, int32_t status) {
  // The record gets the code as db_lock_wait_answer translates it, while the flag follows the
  // untranslated status, so a status of 0 takes the flag back.
  st->xerr.error_code = db_lock_wait_answer(status);
  st->error_pending = status != 0;
}

int set_write_mode(server_stream* st, int32_t mode) {
  st->write_mode = mode;
  return 0;
}

// The look-up fills local arrays first, so a failed look-up leaves the stream's former column set
// in place. Once the arrays are handed over, the stream owns them, also when a later step here
// fails.
int write_columns_setup(server_stream* st, const char* table, int16_t count, char** names, int last_is_row_id) {
  server_handle* s = st->owner;
  DB_COLUMN_DEF* definitions = nullptr;
  LAYER** layers = nullptr;
  // A registration id of 0 means the table is not registered; the look-up then has only the table
  // name to go by.
  const REGISTRATION* registration = st->registration.registration_id ? &st->registration : nullptr;
  int rc = DB_table_get_column_defs(s->instance, st->db, table, registration, count, names, &definitions, &layers);
  if (rc != 0) {
    std::free(definitions);
    std::free(layers);
    if (rc == GVB_READ_NO_MEMORY || rc == GVB_SERVER_NO_MEMORY) return GVB_SERVER_NO_MEMORY;
    if (rc == TENDR_NO_PERMISSION) {
      // The columns are described by a read of them, which needs the SELECT right.
      char name[256];
      if (registration)
        DB_table_make_name(registration->database_name, registration->owner, registration->table_name, name);
      else
        std::snprintf(name, sizeof name, "%s", table);
      return stream_refused_rights(st, name, 0, STREAM_MAY_SELECT, "write rows");
    }
    stream_error_capture(st);
    return rc;
  }
  // The row id is the last of the named columns: with count 3 it is definitions[2]. Its type is
  // set before the row's holders are allocated below.
  if (last_is_row_id && count > 0) definitions[count - 1].column_type = SB_COLUMN_INTEGER;
  // Frees the former set before its pointers are overwritten. The row borrows the same definitions
  // array as the stream, so it must not be freed through both.
  stream_columns_free(st);
  st->columns = definitions;
  st->column_layers = layers;
  st->row.columns = definitions;
  st->row.column_count = count;
  SB_reset(st->buffer);
  if (SB_set_type(st->buffer, SB_READING) != 0) return GVB_SERVER_NO_MEMORY;
  // Needs the row's columns and count set above. The slots made here are used again for each row,
  // which is why the blob readers free a slot's old data first.
  rc = GVS_allocate_row_pointers(&st->row, 0);
  if (rc != 0) return rc == GVB_INVALID_PARAM_VALUE ? rc : GVB_SERVER_NO_MEMORY;
  for (int i = 0; i < count; ++i) {
    const LAYER* layer = layers ? layers[i] : nullptr;
    // Only shape columns on a layer with the annotation bit get an annotation holder; layers may
    // be null as a whole or for a single column.
    if (definitions[i].column_type != SB_COLUMN_SHAPE || !layer || !(layer->layer_config & kLayerAnnotation)) continue;
    auto* shape = static_cast<GmShape*>(st->row.slots[i]);
    if (GVS_anno_create(&shape->anno) != 0) return GVB_SERVER_NO_MEMORY;
  }
  return 0;
}

int stream_buffered_exchange_begins(chanlsys* ch, server_stream* st) {
  // The pending error goes out even when it is 0, since the client waits for this answer before it
  // goes on. The flush is needed for it to leave the channel's buffer.
  if (CH_write_long(ch, stream_pending_error(st)) != 0 || CH_flush(ch) != 0) {
    stream_set_pending_error(st, GVB_NET_FAILURE);
    return 0;
  }
  return stream_pending_error(st) == 0 ? 1 : 0;
}

int stream_receive_write_buffer(chanlsys* ch, server_stream* st) {
  SB_reset(st->buffer);
  SB_set_type(st->buffer, SB_READING);
  if (SB_receive_buffer(ch, st->buffer) != 0) {
    stream_set_pending_error(st, GVB_NET_FAILURE);
    return GVB_NET_FAILURE;
  }
  // Counted only after the buffer has arrived whole; a failed receive leaves the traffic figures
  // alone.
  stream_update_traffic(st);
  return 0;
}

int shape_prepare(GmShape* shape) {
  // Uncompressing comes first because the verification and the recomputed fields work on the
  // decoded shape.
  const int rc = GVS_feature_uncompress(0, shape);
  if (rc == GVB_READ_NO_MEMORY) return GVB_SERVER_NO_MEMORY;
  if (rc != 0) return rc;
  if (shape->flags & kShapeNotVerified) {
    if (const int verified = GmsShapeVerify(shape); verified != 0) return GVS_map_shape_error_to_gvb(verified);
    // Cleared only after a successful check, so preparing the same shape again does not verify it
    // twice: flags of 0x801 become 0x1.
    shape->flags &= ~kShapeNotVerified;
  }
  return GVS_calc_notransmit_fields(shape);
}

// Shapes of a row that came in: indicator 3 (not sent) counts as NULL for a write, a present
// shape is prepared.
static int prepare_row_shapes(server_stream* st) {
  for (int i = 0; i < st->row.column_count; ++i) {
    if (st->columns[i].column_type != SB_COLUMN_SHAPE) continue;
    // The rewritten indicator makes the next test skip the column, and the database write later
    // sees a plain NULL.
    if (st->row.indicators[i] == SB_SHAPE_NOT_SENT) st->row.indicators[i] = SB_VALUE_NULL;
    if (st->row.indicators[i] != SB_VALUE_PRESENT) continue;
    st->row.values[i] = st->row.slots[i];
    if (const int rc = shape_prepare(static_cast<GmShape*>(st->row.slots[i])); rc != 0) return rc;
  }
  return 0;
}

// Shapes are prepared before any blob is touched, so a bad shape ends the row early. Blobs are
// then taken in column order until one is not in the buffer; from that column on the channel
// supplies them.
int stream_buffered_row_values(chanlsys* ch, server_stream* st, int* blobs_read) {
  if (const int rc = prepare_row_shapes(st); rc != 0) return rc;
  for (int i = 0; i < st->row.column_count; ++i) {
    if (!is_blob(st, i) || st->row.indicators[i] != SB_VALUE_PRESENT) continue;
    *blobs_read = 1;
    sb_blob* blob = blob_slot(st, i);
    // The slot still holds the blob of the row before; its data is freed and the slot reset before
    // it is filled again.
    std::free(blob->data);
    *blob = sb_blob{};
    st->row.values[i] = blob;
    const int rc = SB_get_blob(st->buffer, &st->row, i, blob);
    if (rc == SB_BLOB_NOT_IN_BUFFER) {
      // Later blob columns have not been reached yet, and read_direct_blobs passes over the null
      // ones, so their values are pointed at their slots here. With blobs in columns 2, 4 and 6
      // and the one in 4 missing, 2 comes from the buffer and 4 and 6 from the channel.
      for (int j = i; j < st->row.column_count; ++j)
        if (is_blob(st, j)) st->row.values[j] = st->row.slots[j];
      return no_memory_as_status(read_direct_blobs(ch, st, i));
    }
    if (rc != 0) return no_memory_as_status(rc);
  }
  return 0;
}

int stream_read_direct_row(chanlsys* ch, server_stream* st, int* has_blobs) {
  *has_blobs = 0;
  if (GVS_read_out_of_band_row(ch, &st->row, 1) != 0) {
    // Only this failure is answered here; a shape or blob failure below is just returned, and the
    // caller has to answer it.
    send_status(ch, GVB_NET_FAILURE);
    return GVB_NET_FAILURE;
  }
  if (const int rc = prepare_row_shapes(st); rc != 0) return rc;
  // Judged by the column types and not by the indicators, so a row whose blobs are all null sets
  // it too.
  for (int i = 0; i < st->row.column_count; ++i)
    if (is_blob(st, i)) *has_blobs = 1;
  if (!*has_blobs) return 0;
  return no_memory_as_status(read_direct_blobs(ch, st, 0));
}

int read_direct_blobs(chanlsys* ch, server_stream* st, int first_column) {
  const int32_t in_memory_limit = st->owner->blobmem;
  std::vector<Spool> spools;
  // The reserve is a precondition, not a speed-up: growing the vector would copy the spools and
  // destroy the originals, closing files still in use. One entry per remaining column is the upper
  // bound.
  spools.reserve(static_cast<size_t>(std::max(0, st->row.column_count - first_column)));
  int status = 0;  // the first file failure; the channel is read on
  for (int i = first_column; i < st->row.column_count; ++i) {
    // A null blob has nothing on the channel, not even a length, so reading one would take the
    // next column's bytes.
    if (!is_blob(st, i) || st->row.indicators[i] == SB_VALUE_NULL) continue;
    sb_blob* blob = blob_slot(st, i);
    std::free(blob->data);
    *blob = sb_blob{};
    st->row.values[i] = blob;
    int32_t length = 0;
    // A negative length cannot be a blob's, so the channel is treated as broken.
    if (CH_read_long(ch, &length) != 0 || length < 0) {
      blob_values_free(st);
      return GVB_NET_FAILURE;
    }
    int rc = 0;
    if (status != 0) {
      // After a file failure the remaining blobs are still read off the channel and dropped, so
      // that the next request starts at its proper place.
      rc = GVS_read_direct_blob(ch, 0, 1, -1, blob);
    } else if (length > in_memory_limit) {
      Spool& spool = spools.emplace_back();
      spool.column = i;
      if (open_temporary_file(&spool.name, &spool.fd) != 0) {
        status = TENDR_SHORT_FILE_IO;
        rc = GVS_read_direct_blob(ch, 0, 1, -1, blob);
      } else {
        rc = GVS_read_direct_blob(ch, 0, 0, spool.fd, blob);
        if (rc == SB_SHORT_FILE_WRITE) {
          status = TENDR_SHORT_FILE_IO;
          // The channel itself is still in step, so the failure moves to status and the loop goes
          // on.
          rc = 0;
        }
      }
    } else {
      blob->data = static_cast<unsigned char*>(std::malloc(length > 0 ? length : 1));
      if (!blob->data) {
        blob_values_free(st);
        return GVB_READ_NO_MEMORY;
      }
      blob->capacity = length;
      rc = GVS_read_direct_blob(ch, 1, 0, -1, blob);
    }
    if (rc != 0) {
      blob_values_free(st);
      return rc == GVB_READ_NO_MEMORY ? GVB_READ_NO_MEMORY : GVB_NET_FAILURE;
    }
  }
  // The files are read back after the last blob has left the channel, so a failure here cannot put
  // the channel out of step. On the first failure the rest stay unread.
  for (Spool& spool : spools) {
    if (status != 0) break;
    status = spool_read_back(st, spool);
  }
  // No half-read row is left behind: one failed blob frees them all.
  if (status != 0) blob_values_free(st);
  return status;
}

int stream_next_buffered_row(server_stream* st) {
  const int rc = SB_get_row(st->buffer, &st->row);
  if (rc == SB_BUFFER_EMPTY || rc == SB_NO_MORE_ROWS) return 1;
  if (rc != 0) return rc;
  // A value is null or present; only a shape may also be "not sent". Any other indicator
  // leaves the column's value where the row before left it (or none at all).
  for (int i = 0; i < st->row.column_count; ++i) {
    const int16_t indicator = st->row.indicators[i];
    if (indicator != SB_VALUE_NULL && indicator != SB_VALUE_PRESENT &&
        !(indicator == SB_SHAPE_NOT_SENT && st->columns[i].column_type == SB_COLUMN_SHAPE))
      return GVB_INVALID_PARAM_VALUE;
  }
  return 0;
}

// Rows are dropped without preparing their shapes, but their blobs must still be fetched, because
// those that did not fit wait on the channel. Any answer but a row ends the loop and counts as the
// buffer's end.
int skip_buffered_rows(chanlsys* ch, server_stream* st) {
  while (SB_get_row(st->buffer, &st->row) == 0) {
    int blobs = 0;
    int rc = 0;
    for (int i = 0; rc == 0 && i < st->row.column_count; ++i) {
      if (!is_blob(st, i) || st->row.indicators[i] != SB_VALUE_PRESENT) continue;
      blobs = 1;
      sb_blob* blob = blob_slot(st, i);
      std::free(blob->data);
      *blob = sb_blob{};
      rc = SB_get_blob(st->buffer, &st->row, i, blob);
      if (rc == SB_BLOB_NOT_IN_BUFFER) {
        rc = read_direct_blobs(ch, st, i);
        // read_direct_blobs has already gone through all remaining columns of this row.
        break;
      }
    }
    if (blobs) blob_values_free(st);
    if (rc != 0) return rc;
  }
  return 0;
}

void blob_values_free(server_stream* st) {
  // Does nothing before the slots are allocated. Each slot is reset after its data is freed, so a
  // second call is harmless; the slots themselves stay.
  for (int i = 0; st->row.slots && i < st->row.column_count; ++i) {
    if (!is_blob(st, i)) continue;
    sb_blob* blob = blob_slot(st, i);
    std::free(blob->data);
    *blob = sb_blob{};
  }
}

int stream_write_autolocks(const server_stream* st) {
  const int32_t flags = st->registration.object_flags;
  // Flags of 0x4 take locks; 0xC (also multiversioned) and 0x24 (also row-locked) do not.
  return st->registration.registration_id != 0 && (flags & kRegistrationLayer) &&
         !(flags & (kRegistrationMultiversion | kRegistrationRowLocking));
}

namespace {

// A write refused for the area of its rows (an insert, an update or a deletion): the stream's
// record, which the failed write keeps, says what was refused and why, naming the connection's own
// lock when that refused it; the database stream's record says the same, for a caller that copies
// it over the stream's.
int area_refused(server_stream* st, int rc, const SM_AREA_LOCK& refused, bool own) {
  // Only a conflict gets a message; any other status goes back with both error records untouched.
  if (rc != SM_LOCK_CONFLICT || !st->db) return rc;
  char table[256];
  DB_table_make_name(st->registration.database_name, st->registration.owner, st->registration.table_name, table);
  std::string why = ": another connection holds a lock on the area of its layer where they lie";
  if (own) {
    const bool whole = refused.lock_type == SM_SHARED_LAYER;
    why = std::string(": this connection holds ") +
          (whole ? "a shared lock of the whole layer of that table (Shared Layer)"
                 : "a shared lock of an area of that table's layer where they lie (Shared Area)") +
          ", which keeps out every write there, its own too; only this connection can free it, so the write is "
          "refused at once, without waiting";
  }
  st->db->xerr = DB_XERR{};
  st->db->xerr.error_code = rc;
  std::snprintf(st->db->xerr.message, sizeof st->db->xerr.message, "%s",
                (user_may_not(std::string("write these rows into table ") + table) + why).c_str());
  st->xerr = st->db->xerr;
  return rc;
}

// A write's area taken (`take` answers a lock status and fills the entry that refused it): another
// connection's lock is waited for within what is left of the request's bound; the connection's own
// lock, which nobody else can free, refuses it at once. The update transaction is rolled back on
// a refusal. Whose lock it was is asked only of a refusal: a write let in, each buffered row's
// check, pays nothing for it.
template <class Take>
int take_write_area(server_handle* s, Take take, SM_AREA_LOCK* refused, bool* own) {
  const auto refused_by_own = [&] { return refused->pid == SM_shared_info(s->shm, 28); };
  // The second callable tells whether waiting makes sense. It reads the entry that take filled, so
  // it means something only after a conflict, which is also why own tests the status first.
  const int rc = layer_worker::take_instance_lock([&] { return take(refused); }, [&] { return !refused_by_own(); });
  *own = rc == SM_LOCK_CONFLICT && refused_by_own();
  if (rc != 0) DB_trans_updt_rollback(s->instance);
  return rc;
}

int add_write_area(server_handle* s, int32_t layer_id, const int32_t e[4], SM_AREA_LOCK* refused, bool* own) {
  const SM_ENVELOPE envelope{e[0], e[1], e[2], e[3]};
  return take_write_area(
      s, [&](SM_AREA_LOCK* met) { return sm_autolock_add_refused(s->shm, layer_id, &envelope, met); }, refused, own);
}

}  // namespace

int stream_autolock_widen(server_stream* st, int32_t layer_id, const int32_t e[4]) {
  SM_HANDLE* shm = st->owner->shm;
  // Without shared memory, a layer or a proper envelope there is nothing to lock, and the write
  // goes on.
  if (!shm || layer_id <= 0 || e[2] < e[0] || e[3] < e[1]) return 0;
  int32_t* held = st->autolock_envelope;
  // A row inside the held area costs no lock call. With 0,0,100,100 held, 10,10,20,20 returns
  // here, while 50,50,150,80 widens the lock to 0,0,150,100.
  if (st->autolock_layer == layer_id && e[0] >= held[0] && e[1] >= held[1] && e[2] <= held[2] && e[3] <= held[3])
    return 0;
  SM_ENVELOPE wanted{e[0], e[1], e[2], e[3]};
  if (st->autolock_layer == layer_id) {
    wanted = {std::min(e[0], held[0]), std::min(e[1], held[1]), std::max(e[2], held[2]), std::max(e[3], held[3])};
    const SM_ENVELOPE was{held[0], held[1], held[2], held[3]};
    // The old entry is removed with the exact envelope it was added with, then the wider one is
    // added, so the stream never has two.
    sm_autolock_delete_area(shm, layer_id, &was);
  } else {
    stream_autolock_release(st);
  }
  const int32_t envelope[4] = {wanted.minx, wanted.miny, wanted.maxx, wanted.maxy};
  SM_AREA_LOCK refused{};
  bool own = false;
  if (const int rc = add_write_area(st->owner, layer_id, envelope, &refused, &own); rc != 0) {
    // The former lock is already gone at this point, so the stream must forget it; a later release
    // would otherwise delete an entry it does not hold.
    st->autolock_layer = 0;
    return area_refused(st, rc, refused, own);
  }
  st->autolock_layer = layer_id;
  std::memcpy(held, envelope, sizeof envelope);
  return 0;
}

int stream_autolock_check(server_stream* st, int32_t layer_id, const int32_t e[4]) {
  SM_HANDLE* shm = st->owner->shm;
  if (!shm || layer_id <= 0 || e[2] < e[0] || e[3] < e[1]) return 0;
  const SM_ENVELOPE envelope{e[0], e[1], e[2], e[3]};
  SM_AREA_LOCK refused{};
  bool own = false;
  // Only asks and adds no entry, so the stream's recorded lock and envelope stay as they are.
  const int rc = take_write_area(
      st->owner, [&](SM_AREA_LOCK* met) { return sm_autolock_check(shm, layer_id, &envelope, met); }, &refused, &own);
  return rc == 0 ? 0 : area_refused(st, rc, refused, own);
}

void stream_autolock_release(server_stream* st) {
  if (st->autolock_layer > 0) area_lock_callback(st->owner, st->autolock_layer, st->autolock_envelope, 0);
  // Forgetting the layer makes a repeated release do nothing.
  st->autolock_layer = 0;
}

int area_lock_callback(server_handle* s, int32_t layer_id, const int32_t e[4], int operation) {
  if (!s->shm) return 0;
  if (operation == 1) {
    SM_AREA_LOCK refused{};
    bool own = false;
    // The caller gets the status alone; which lock refused, and whether it was the connection's
    // own, is dropped here.
    return add_write_area(s, layer_id, e, &refused, &own);
  }
  const SM_ENVELOPE envelope{e[0], e[1], e[2], e[3]};
  const int rc = sm_autolock_delete_area(s->shm, layer_id, &envelope);
  return rc == kNoLocks ? 0 : rc;
}

void stream_count_written(server_stream* st) {
  SM_PINFO* entry = st->owner->pinfo;
  // connection_cleanup clears the process entry, and without one nothing is counted.
  if (!entry) return;
  entry->features_written++;
  SM_pinfo_update(st->owner->shm, entry);
}

int stream_write_column_info(chanlsys* ch, const server_stream* st, int form) {
  const bool query_form = form == STREAM_QUERY_COLUMNS;
  const int16_t count = st->row.column_count;
  if (CH_write_column_def(ch, count, st->columns) != 0) return GVB_NET_FAILURE;
  if (form == STREAM_WRITE_COLUMNS) {
    int32_t raster_id = 0;
    DB_stream_get_rastercolumn_id(st->db, &raster_id);
    // Nothing is written for an id of 0, so a set without a raster column adds no item to the
    // answer.
    if (raster_id > 0 && CH_write_long(ch, raster_id) != 0) return GVB_NET_FAILURE;
  }
  GmCoordRef* empty = nullptr;
  int rc = 0;
  for (int i = 0; rc == 0 && i < count; ++i) {
    const int32_t type = st->columns[i].column_type;
    const LAYER* layer = st->column_layers ? st->column_layers[i] : nullptr;
    if (type == SB_COLUMN_SHAPE) {
      // One empty coordinate reference is made at the first shape column that lacks its own and
      // serves the later ones too; it is freed after the loop.
      if ((!layer || !layer->coordref) && !empty && GmCoordRefCreate(&empty) != 0) return GVB_SERVER_NO_MEMORY;
      rc = CH_write_long(ch, layer ? layer->layer_config : 0) == 0 &&
                   CH_write_coordref(ch, layer && layer->coordref ? layer->coordref : empty) == 0
               ? 0
               : GVB_NET_FAILURE;
    } else if (type == SB_COLUMN_RASTER && query_form) {
      // Unlike the write form, the id is written here even when it is 0, to keep one item per
      // raster column.
      int32_t id = 0;
      DB_stream_get_rastercolumn_id(st->db, &id);
      rc = CH_write_long(ch, id) == 0 ? 0 : GVB_NET_FAILURE;
    }
  }
  if (empty) GmCoordRefFree(empty);
  return rc;
}

int stream_fid_seed(void* stream, int layer_id) {
  server_stream* st = static_cast<server_stream*>(stream);
  server_handle* s = st->owner;
  int32_t largest = 0;
  if (const int rc = DB_layer_get_max_fid(s->instance, layer_id, &largest)) {
    // The error is copied to the stream and marked pending, which tells stream_set_fid_starts not
    // to overwrite it.
    connection_error_capture(s);
    st->xerr = s->xerr;
    st->error_pending = 1;
    return rc;
  }
  // Stands when no shape column of the stream lies on this layer.
  uint32_t minimum = 1;
  for (int i = 0; i < st->row.column_count; ++i) {
    const LAYER* layer = st->column_layers ? st->column_layers[i] : nullptr;
    if (st->columns[i].column_type == SB_COLUMN_SHAPE && layer && layer->layer_id == layer_id) {
      minimum = layer->minimum_id;
      break;
    }
  }
  // Largest 500 with minimum 1000 seeds 999; largest 1200 seeds 1200. The unsigned casts matter
  // for ids above 2147483647, which would be negative as int32_t and lose the comparison.
  return static_cast<int>(fid_counter_seed(static_cast<uint32_t>(largest), minimum));
}

int stream_set_fid_starts(server_handle* s, server_stream* st) {
  for (int i = 0; i < st->row.column_count; ++i) {
    const LAYER* layer = st->column_layers ? st->column_layers[i] : nullptr;
    if (st->columns[i].column_type != SB_COLUMN_SHAPE || !layer) continue;
    // The instance table's counter is seeded once; the connection's draws keep above what the
    // layer's table holds by themselves.
    int rc = SM_layer_set_fid_start(s->shm, layer->layer_id, stream_fid_seed, st);
    if (rc == 0) rc = layer_feature_ids_ready(s, layer->layer_id);
    if (rc != 0) {
      // A failure inside stream_fid_seed has already left its record in the stream; for other
      // failures the connection's record is copied.
      if (!st->error_pending) {
        st->xerr = s->xerr;
        st->error_pending = 1;
      }
      return rc;
    }
  }
  return 0;
}
