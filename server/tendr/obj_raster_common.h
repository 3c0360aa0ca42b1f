// What the raster workers share inside the server: a raster column record that owns its
// coordinate reference, the column read by id as its user may see it, the owner check, and a
// band's pixel type, depth, compression and tile sizes.
#ifndef GVB_TENDR_OBJ_RASTER_COMMON_H
#define GVB_TENDR_OBJ_RASTER_COMMON_H

#include <strings.h>

#include <algorithm>
#include <cstdint>
#include <string>

#include "gm/gm81.h"
#include "svrsys/catalog/catalog_rasters.h"
#include "svrsys/db_ids.h"
#include "svrsys/db_instance.h"
#include "tendr/obj_layer_common.h"
#include "tendr/obj_rasters.h"
#include "tendr/obj_registry.h"
#include "tendr/obj_worker.h"

namespace raster_worker {

constexpr int kNoPermission = -25;

// A raster column whose coordinate reference (when it has one) is its own.
struct OwnedColumn {
  rastercolumn record{};
  OwnedColumn() = default;
  OwnedColumn(const OwnedColumn&) = delete;
  OwnedColumn& operator=(const OwnedColumn&) = delete;
  ~OwnedColumn() { release(); }
  void release() {
    if (record.column.coordref && record.column.coordref != room) GmCoordRefFree(record.column.coordref);
    if (room) GmCoordRefFree(room);
    record.column.coordref = room = nullptr;
  }
  // Room for the reference that a read fills; false when memory runs out.
  bool with_reference() {
    if (!record.column.coordref && GmCoordRefCreate(&record.column.coordref) != 0) return false;
    room = record.column.coordref;
    return true;
  }
  RASTERCOLUMN& column() { return record.column; }

 private:
  // The room handed to a read, kept here too: a column without a reference leaves the record
  // without one, and the room would be lost.
  GmCoordRef* room = nullptr;
};

inline std::string current_user(server_handle* s) {
  char user[64] = "";
  DB_instance_get_current_user(s->instance, user);
  return user;
}

// The owner of the column (without regard to case) or the administrator; else -25.
inline int owner_check(server_handle* s, const RASTERCOLUMN& c) {
  const std::string user = current_user(s);
  if (strcasecmp(c.owner, user.c_str()) == 0 || DB_instance_user_is_gvb_admin(s->instance, user.c_str()) == 1) return 0;
  return kNoPermission;
}

// The raster column of that id, which must exist and be visible to the connection's user, with
// the user's rights filled in; a failure's detail goes to the connection.
inline int read_column(server_handle* s, int32_t id, rastercolumn* out) {
  int status = DB_rastercolumn_read_by_id(s->instance, id, out);
  if (status == 0) status = DB_rastercolumn_get_permissions(current_user(s).c_str(), out);
  return captured(s, status);
}

// A change of a raster or band row: the column's owner or the administrator, and no application
// lock on the table's data.
inline int change_allowed(server_handle* s, const RASTERCOLUMN& c) {
  int status = owner_check(s, c);
  if (status == 0) status = rastercolumn_check_app_lock(s, &c, REG_LOCKED_DATA);
  return status == 0 ? 0 : layer_worker::recorded(s, status);
}

// A read of one of the column's objects (`read` gives its status) in a default transaction,
// once the column is seen to be visible.
template <class Read>
int read_in_column(server_handle* s, int32_t column_id, Read read) {
  int status = DB_trans_def_start(s->instance);
  if (status != 0) return captured(s, status);
  OwnedColumn column;
  if ((status = read_column(s, column_id, &column.record)) != 0) return status;
  if ((status = captured(s, read())) != 0) return status;
  return captured(s, DB_trans_def_commit(s->instance));
}

// The deletion of a raster or a band: refused in a user transaction (-68), pending work committed
// first, the object found (`find`), the change allowed, removed (`remove`) and committed before
// the answer.
template <class Find, class Remove>
int delete_in_column(server_handle* s, int32_t column_id, Find find, Remove remove) {
  if (s->readonly) return s->readonly_code;
  if (s->user_transaction) return layer_worker::recorded(s, GVB_TRANSACTION_OPEN);
  int status = DB_trans_release_requests(s->instance);
  if (status == 0) status = DB_trans_updt_start(s->instance);
  if (status != 0) return captured(s, status);
  OwnedColumn column;
  status = read_column(s, column_id, &column.record);
  if (status == 0) status = captured(s, find());
  if (status == 0) status = change_allowed(s, column.column());
  if (status == 0) status = captured(s, remove());
  if (status == 0) status = captured(s, DB_trans_updt_commit(s->instance));
  if (status != 0) layer_worker::undo_keeping_error(s, [&] { DB_trans_updt_rollback(s->instance); });
  return status;
}

// The seeding function of the instance table's raster and band id counters (SM_raster_get_id,
// SM_rasterband_get_id) for a connection (word): the largest id that `largest` finds stored in
// the column, or the failure captured.
template <int (*largest)(DB_INSTANCE*, int, uint32_t*)>
int largest_stored_id(void* server, const RASTERCOLUMN* column) {
  server_handle* s = static_cast<server_handle*>(server);
  uint32_t stored = 0;
  if (const int status = largest(s->instance, column->rastercolumn_id, &stored)) return captured(s, status);
  return static_cast<int>(stored);
}

// The column's raster ids start again at its minimum id and its band ids at 1 when the calling
// transaction commits (a creation, an emptying), their draws then above what its tables hold
// too. 0, or the failure captured.
inline int restart_column_ids(server_handle* s, const RASTERCOLUMN& c) {
  int status = db_owned_ids_restart(DB_OWNED_RASTERS, c.rastercolumn_id, GVB_DBMS_ERROR);
  if (status == 0) status = db_owned_ids_restart(DB_OWNED_BANDS, c.rastercolumn_id, GVB_DBMS_ERROR);
  return status != 0 ? captured(s, status) : 0;
}

// A band's pixel type code, its depth in bits and its compression code.
inline int32_t pixel_type_of(const RASTERBAND& b) { return static_cast<int32_t>(static_cast<uint32_t>(b.band_types) >> 16); }
inline int32_t pixel_depth_of(const RASTERBAND& b) { return pixel_type_of(b) >> 3; }
inline int32_t compression_of(const RASTERBAND& b) { return (b.band_types >> 10) & 0x3f; }

// Pixel type codes a band may carry, each with its pixel reader and writer.
inline bool known_pixel_type(int32_t type) {
  switch (type) {
    case 8: case 32: case 64: case 65: case 128: case 129: case 256: case 257: case 258: case 512: return true;
    default: return false;
  }
}

// A tile's cells, so that its bytes stay far inside 32 bits.
constexpr int kLargestTileCells = 1 << 24;

// Stored bands whose tiles this server can size: their tables' owner may store any tile size, so
// a band whose tile has no cells, more than kLargestTileCells or an unknown pixel type refuses
// the work (-66) before anything is sized by it or divided by it.
inline int stored_tiles_usable(const RASTERBAND* bands, int32_t count) {
  for (int32_t i = 0; i < count; ++i) {
    const RASTERBAND& b = bands[i];
    if (b.block_width < 1 || b.block_height < 1 ||
        static_cast<int64_t>(b.block_width) * b.block_height > kLargestTileCells ||
        !known_pixel_type(static_cast<int32_t>(static_cast<uint32_t>(b.band_types) >> 16)))
      return GVB_INVALID_PARAM_VALUE;
  }
  return 0;
}

// Bytes of a tile's pixels and of its validity mask.
inline int64_t tile_pixel_bytes(const RASTERBAND& b) {
  return (static_cast<int64_t>(b.block_width) * b.block_height * pixel_depth_of(b) + 7) / 8;
}
inline int64_t tile_mask_bytes(const RASTERBAND& b) { return (static_cast<int64_t>(b.block_width) * b.block_height + 7) / 8; }

}  // namespace raster_worker

#endif
