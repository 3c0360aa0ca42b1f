// What the raster workers share inside the server: a raster column record that owns its
// coordinate reference, the column read by id as its user may see it, the owner check, and a
// band's pixel type, depth, compression and tile sizes.
#ifndef GVB_TENDR_OBJ_RASTER_COMMON_H
#define GVB_TENDR_OBJ_RASTER_COMMON_H

#include <strings.h>

#include <cstdint>
#include <string>

#include "gm/gm81.h"
#include "svrsys/catalog/catalog_rasters.h"
#include "svrsys/db_instance.h"
#include "tendr/obj_rasters.h"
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
    if (record.column.coordref) GmCoordRefFree(record.column.coordref);
    record.column.coordref = nullptr;
  }
  // Room for the reference that a read fills; false when memory runs out.
  bool with_reference() { return record.column.coordref || GmCoordRefCreate(&record.column.coordref) == 0; }
  RASTERCOLUMN& column() { return record.column; }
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
  int status = DB_rastercolumn_get_info_by_id(s->instance, nullptr, id, out);
  if (status == 0) status = DB_rastercolumn_get_permissions(current_user(s).c_str(), out);
  return captured(s, status);
}

// A band's pixel type code, its depth in bits and its compression code.
inline int32_t pixel_type_of(const RASTERBAND& b) { return static_cast<int32_t>(static_cast<uint32_t>(b.band_types) >> 16); }
inline int32_t pixel_depth_of(const RASTERBAND& b) { return pixel_type_of(b) >> 3; }
inline int32_t compression_of(const RASTERBAND& b) { return (b.band_types >> 10) & 0x3f; }

// Bytes of a tile's pixels and of its validity mask.
inline int64_t tile_pixel_bytes(const RASTERBAND& b) {
  return (static_cast<int64_t>(b.block_width) * b.block_height * pixel_depth_of(b) + 7) / 8;
}
inline int64_t tile_mask_bytes(const RASTERBAND& b) { return (static_cast<int64_t>(b.block_width) * b.block_height + 7) / 8; }

}  // namespace raster_worker

#endif
