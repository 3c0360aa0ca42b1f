#include "svrsys/catalog/catalog_rasters.h"

extern "C" {

int DB_rastercolumn_get_info_by_name(DB_INSTANCE*, void*, const char*, const char*, const char*, rastercolumn*) {
  return DB_RASTERCOLUMN_NOEXIST;
}

int DB_rastercolumn_get_permissions(const char*, rastercolumn*) { return DB_RASTERCOLUMN_NOEXIST; }

}  // extern "C"
