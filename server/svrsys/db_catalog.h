// The service of the catalogue data access that the frame calls: a raster column by its id.
#ifndef GVB_DB_CATALOG_H
#define GVB_DB_CATALOG_H

#include "svrsys/db_core.h"
#include "system/gvb_records.h"

#ifdef __cplusplus
extern "C" {
#endif

#define DB_RASTERCOLUMN_NOEXIST (-226)

struct DB_INSTANCE;

/* The server-side raster-column record: the column's description and, when the caller gives
   one, a spatial-reference buffer to fill. */
typedef struct rastercolumn {
  RASTERCOLUMN column;
  GV_SPATIALREF* spatial_ref;
} rastercolumn;

/* Reads the raster column of that id: 0, -226 when there is none, -51 when the read fails.
   Clears the instance's extended error (and the stream's, when given) first. */
int DB_rastercolumn_get_info_by_id(struct DB_INSTANCE* instance, DB_STREAM* stream, int rastercolumn_id,
                                   rastercolumn* record);

#ifdef __cplusplus
}
#endif

#endif
