// Raster columns of the catalogue data access as the stream writers ask for them. The
// raster-column catalogue comes with the raster data access; until it is built no table has a
// raster column (-226).
#ifndef GVB_CATALOG_RASTERS_H
#define GVB_CATALOG_RASTERS_H

#include "svrsys/db_catalog.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The raster-column row of a table: 0, -226 when the table has none, another failure. */
int DB_rastercolumn_get_info_by_name(struct DB_INSTANCE* instance, void* stream_or_database, const char* table,
                                     const char* column, const char* default_owner, rastercolumn* record);
/* Fills the record's privilege bits: 0 or a failure status. */
int DB_rastercolumn_get_permissions(const char* user, rastercolumn* record);

#ifdef __cplusplus
}
#endif

#endif
