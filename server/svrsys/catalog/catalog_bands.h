// Raster bands, rasters and tiles of a raster column's tables: band and raster rows, the band
// list, pyramid hiding and showing, tile deletion by level and by rectangle, and the bands'
// auxiliary objects (mask, statistics, colour map).
#ifndef GVB_CATALOG_BANDS_H
#define GVB_CATALOG_BANDS_H

#include "svrsys/db_catalog.h"
#include "svrsys/db_core.h"
#include "system/gvb_records.h"
#include "system/gvs_bitmap.h"

#ifdef __cplusplus
extern "C" {
#endif

struct DB_INSTANCE;

#define DB_RASTERBAND_EXISTS (-232)
#define DB_RASTERBAND_NOEXIST (-233)
#define DB_RASTER_EXISTS (-234)
#define DB_RASTER_NOEXIST (-235)
#define DB_RASTERBAND_SEQUENCE_TAKEN (-258)
#define DB_RASTER_BAD_MASK (-304)

#define DB_AUX_MASK 1
#define DB_AUX_STATS 2
#define DB_AUX_COLORMAP 3

int DB_rasterband_def_insert(struct DB_INSTANCE* instance, const RASTERBAND* band);
int DB_rasterband_def_update(struct DB_INSTANCE* instance, const RASTERBAND* band);
int DB_rasterband_def_delete(struct DB_INSTANCE* instance, const RASTERBAND* band);
int DB_rasterband_get_info_by_id(struct DB_INSTANCE* instance, DB_STREAM* stream, int column, int band_id,
                                 RASTERBAND* band);
int DB_rasterband_first(struct DB_INSTANCE* instance, int column, int raster_id, RASTERBAND* band);
int DB_rasterband_next(struct DB_INSTANCE* instance, int column, RASTERBAND* band);
/* Every band of the raster (raster id 0: of the column) ordered by band id, read in one statement
   that stays prepared on the connection; the column's record names its band table. The list is
   malloc'd for the caller (null when there is no band). */
int DB_rasterband_list(struct DB_INSTANCE* instance, const rastercolumn* column, int raster_id, RASTERBAND** list,
                       int32_t* count);
int DB_rasterband_get_max_id(struct DB_INSTANCE* instance, int column, uint32_t* id);
int DB_rasterband_get_count(struct DB_INSTANCE* instance, int column, int raster_id, int32_t* count);
int DB_rasterband_save_pyramid(struct DB_INSTANCE* instance, const RASTERBAND* band);
int DB_rasterband_restore_pyramid(struct DB_INSTANCE* instance, const RASTERBAND* band);
int DB_rasterband_delete_pyramid(struct DB_INSTANCE* instance, const RASTERBAND* band, int visible);
/* rectangle: first column, first row, last column, last row of base tiles. */
int DB_rasterband_delete_tiles(struct DB_INSTANCE* instance, const RASTERBAND* band, const int32_t* rectangle,
                               int kept, int hidden);
int DB_rasterband_set_bitmap_mask(struct DB_INSTANCE* instance, const RASTERBAND* band, const raster_bitmap* mask);
int DB_rasterband_get_bitmap_mask(struct DB_INSTANCE* instance, const RASTERBAND* band, raster_bitmap** mask,
                                  int32_t* tiles_across, int32_t* tiles_down);
int DB_rasterband_set_stats(struct DB_INSTANCE* instance, const RASTERBAND* band, int commit);
/* The stored object of type 2 or 3 (malloc'd for the caller); -4 when none. */
int DB_rasterband_get_serialized_object(struct DB_INSTANCE* instance, int column, int band_id, int type,
                                        unsigned char** data, int32_t* length);
int DB_rasterband_set_serialized_object(struct DB_INSTANCE* instance, int column, int band_id, int type,
                                        const unsigned char* data, int32_t length, int commit);
int DB_raster_def_insert(struct DB_INSTANCE* instance, const RASTER* raster);
/* Deletes the raster's bands' tiles and auxiliary objects, its band rows and its row. */
int DB_raster_def_delete(struct DB_INSTANCE* instance, int column, int raster_id);
int DB_raster_get_info_by_id(struct DB_INSTANCE* instance, DB_STREAM* stream, int column, int raster_id,
                             RASTER* raster);
int DB_raster_get_max_id(struct DB_INSTANCE* instance, int column, uint32_t* id);

#ifdef __cplusplus
}
#endif

#endif
