// Raster columns, rasters and raster bands: the workers behind the raster catalogue requests,
// and the statistics of a band computed from its stored tiles.
#ifndef GVB_TENDR_OBJ_RASTERS_H
#define GVB_TENDR_OBJ_RASTERS_H

#include <stdint.h>

#include "svrsys/db_catalog.h"
#include "system/gvb_records.h"

struct server_handle;

#define RASTER_NO_COLUMN_NUMBER (-228)
#define RASTER_BAND_OF_OTHER_RASTER (-229)
#define RASTER_NO_BAND_ID (-236)
#define RASTER_NO_RASTER_ID (-237)
#define RASTER_COLUMN_TAKEN (-247)
#define RASTER_COLUMN_ON_VIEW (-251)
#define RASTER_NO_PIXELS (-284)
#define RASTER_GEOMETRY_DIFFERS (-296)
#define RASTER_STATS_TOO_SHORT (-311)
#define RASTER_COLORMAP_TOO_SHORT (-312)
#define RASTER_BAD_COMPRESSION (-316)

/* Band flags and the request's alteration mask. */
#define RASTER_BAND_HAS_STATS 0x8000
#define RASTER_BAND_HAS_COLORMAP 0x2000
#define RASTER_ALTER_STATS 0x1
#define RASTER_ALTER_COLORMAP 0x2
/* A serialised auxiliary object is stored in at most this many bytes. */
#define RASTER_MAX_OBJECT_BYTES 1048576
/* Bin numbers are 8 bits wide. */
#define RASTER_MIN_BINS 2
#define RASTER_MAX_BINS 256

#ifdef __cplusplus
extern "C" {
#endif

/* Raster columns. */
int rastercolumn_create(struct server_handle* s, rastercolumn* column);
int rastercolumn_alter(struct server_handle* s, rastercolumn* column);
int rastercolumn_delete(struct server_handle* s, const char* table, const char* column, int32_t delete_flag);
int rastercolumn_get_by_id(struct server_handle* s, int32_t id, rastercolumn* column);
int rastercolumn_get_by_name(struct server_handle* s, const char* table, const char* column, rastercolumn* out);
/* One malloc'd block of count records, each with a coordinate reference of its own (free it
   with rastercolumn_list_free). */
int rastercolumn_get_list(struct server_handle* s, RASTERCOLUMN** list, int32_t* count);
void rastercolumn_list_free(RASTERCOLUMN* list, int32_t count);
int rastercolumn_grant_access(struct server_handle* s, const char* table, const char* column, int32_t privileges,
                              int32_t grant_option, const char* user);
int rastercolumn_revoke_access(struct server_handle* s, const char* table, const char* column, int32_t privileges,
                               const char* user);
int rastercolumn_register_view(struct server_handle* s, const char* view, const char* column, int32_t base_id);
int rastercolumn_check_app_lock(struct server_handle* s, const RASTERCOLUMN* column, int32_t mask);

/* Rasters. */
int raster_create(struct server_handle* s, RASTER* raster);
int raster_delete(struct server_handle* s, int32_t column_id, int32_t raster_id);
int raster_get_by_id(struct server_handle* s, int32_t column_id, int32_t raster_id, RASTER* raster);
int raster_add_band(struct server_handle* s, int32_t column_id, int32_t band_id, int32_t raster_id);
int raster_drop_band(struct server_handle* s, int32_t column_id, int32_t band_id, int32_t raster_id);

/* Bands. A band record's `stats` (when set) asks for statistics: its bin function, bin count
   and, for explicit boundaries, the boundaries; the worker fills in the rest. */
int rasterband_create(struct server_handle* s, RASTERBAND* band, const unsigned char* colormap, int32_t length);
int rasterband_alter(struct server_handle* s, RASTERBAND* band, const unsigned char* colormap, int32_t length);
int rasterband_delete(struct server_handle* s, int32_t column_id, int32_t band_id);
int rasterband_get_by_id(struct server_handle* s, int32_t column_id, int32_t band_id, RASTERBAND* band);
/* A malloc'd array of count records (free()). */
int rasterband_get_list(struct server_handle* s, int32_t column_id, int32_t raster_id, RASTERBAND** list,
                        int32_t* count);
/* The same, read with the column's record at hand; band_table (256 bytes, may be null) takes the
   name of the column's band table. */
int rasterband_list_of_column(struct server_handle* s, int32_t column_id, int32_t raster_id, RASTERBAND** list,
                              int32_t* count, char* band_table);
/* The stored serialised object (malloc'd) and its stored length. */
int rasterband_get_stats(struct server_handle* s, int32_t column_id, int32_t band_id, unsigned char** data,
                         int32_t* length);
int rasterband_get_color_map(struct server_handle* s, int32_t column_id, int32_t band_id, unsigned char** data,
                             int32_t* length);

/* Statistics of the band's pixels from its stored level-0 tiles into band->stats. */
int rasterband_compute_stats(struct server_handle* s, RASTERBAND* band);
/* Where the band's first pixel lies in its tile grid; a band one pixel wide or high, or with an
   inverted extent, starts at the grid's origin (all 0). */
void rasterband_tile_offsets(const RASTERBAND* band, int32_t* column_offset, int32_t* row_offset,
                             int32_t* first_column, int32_t* first_row);

#ifdef __cplusplus
}
#endif

#endif
