// Rasters through a stream: tile queries (the constraint placed on the raster's tile grid and
// the tile buffers filled and sent), raster loading (a row's raster received with its tiles,
// mosaics merged into a stored raster) and the pyramid levels built from the base tiles.
#ifndef GVB_TENDR_RASTER_TILES_H
#define GVB_TENDR_RASTER_TILES_H

#include <stdint.h>

#include <vector>

#include "system/gvb_query_records.h"
#include "system/gvb_records.h"
#include "system/gvs_bitmap.h"
#include "system/raster_buf.h"
#include "tendr/tendr_stream.h"

/* Statuses of raster tile queries and loading. */
#define RASTER_NO_MORE_TILES (-4)
#define RASTER_TILE_TOO_LARGE (-3003)   /* a tile larger than the whole tile buffer */
#define RASTER_BAND_NOT_FOUND (-305)    /* a constraint names a band the raster lacks */
#define RASTER_NO_BANDS (-233)
#define RASTER_MOSAIC_REFUSED (-303)    /* "Image mosaicking is not allowed" */
#define RASTER_BAD_MASK (-304)
#define RASTER_TILE_OUTSIDE_IMAGE (-295) /* "Invalid raster data": a mosaic's tile beyond its image */

/* Band flags and type words. */
#define RASTER_FLAG_PYRAMID_OPTION 0x4000
#define RASTER_FLAG_METHOD_MASK 0x7
#define RASTER_BAND_LEVEL(flags) ((int32_t)((uint32_t)(flags) >> 16))

/* Tiles across and down of the band at the level, its first pixel `column_offset` and
   `row_offset` cells into its first tile. */
void raster_level_tiles(const RASTERBAND* band, int32_t column_offset, int32_t row_offset, int32_t level,
                        int32_t* across, int32_t* down);

/* Tile queries. The constraint is the stream's from the call on (freed on failure too). */
int raster_constraint_set(server_stream* stream, GV_RASCONSTRAINT* constraint);
int query_raster_tile(server_stream* stream, GV_RASCONSTRAINT* constraint, int32_t* across, int32_t* down,
                      int32_t* band_count, RASTERBAND** bands);
int load_raster_buffer(chanlsys* channel, server_stream* stream);
int next_raster_buffer(chanlsys* channel, server_stream* stream);
/* Handlers of StreamNextRasterBuffer, StreamSetRasterConstraints, StreamQueryRasterTile. */
int stream_next_raster_buffer_request(server_handle* server);
int stream_set_raster_constraints_request(server_handle* server);
int stream_query_raster_tile_request(server_handle* server);
/* Drops the tile a full buffer left in hand. */
void raster_tile_drop(server_stream* stream);
/* Ends the stream's tile sender and frees its buffers (the stream's release). */
void raster_sender_free(server_stream* stream);
/* Drops the buffers filled ahead (all, or all but the next one to answer) and fills no more
   until the next tile query. */
void raster_fill_drop(server_stream* stream, int keep_next);
/* Between requests: the connection's tile queries fill buffers ahead until the client's next
   request arrives (plain sockets only) or each holds its most. */
void raster_fill_ahead(server_handle* server);

/* Loading. What a row's raster did, for the caller's undo and its drop of superseded data. */
typedef struct raster_tile_key {
  int32_t band_id, row, column;
  int32_t set_aside; /* a stored tile was set aside for it */
} raster_tile_key;
typedef struct raster_load_result {
  int32_t rastercolumn_id;
  int32_t raster_id;
  int32_t raster_created;    /* a new raster was made for the row */
  int32_t mosaic;
  int32_t pyramid_only;
  RASTERBAND* old_bands;     /* an update's bands before the load, owned */
  int32_t old_band_count;
  int32_t old_bands_dropped; /* they left the raster for new ones */
  int32_t tile_envelope[4];  /* the new image's tiles in the old grid: min column, min row, max column, max row */
  int32_t overlap;
  raster_bitmap* old_mask;   /* a mosaic's band mask before the load, owned */
  int32_t old_mask_stored;   /* that mask was stored (else the band had none) */
  int32_t bands_altered;     /* a mosaic or a pyramid rebuild rewrote the old bands' records */
  int32_t pyramid_saved;     /* the old bands' pyramids are set aside */
  std::vector<raster_tile_key> placed; /* a mosaic's tiles stored into the raster */
} raster_load_result;

void raster_load_result_free(raster_load_result* result);
/* Receives the raster of the stream's current row and stores it; the row's raster column
   value becomes the raster id. `row_query_column` names the row-id column of an update stream
   (null for an insert). */
int S_read_and_insert_raster(chanlsys* channel, server_stream* stream, int raster_column, const char* row_query_column,
                             int32_t rowid_flag, raster_load_result* result);

/* The raster of a row that fails before its loading: its description read and dropped, the
   status answered in place of the band list. */
int raster_load_refuse(chanlsys* channel, server_stream* stream, int status);
/* Removes a raster that the loading made for a row whose write failed (committed). */
int raster_load_undo(server_stream* stream, const raster_load_result* loaded);
/* The column of the row's raster value, -1 when the row carries none. */
int raster_value_column(const server_stream* stream);

/* The raster of a row that a stream update rewrites: its new data loaded, or (a NULL value)
   the raster the row holds noted; then, after the row's outcome, the superseded bands or the
   deleted raster removed, or the row's raster put back as it was. */
typedef struct raster_update {
  int32_t column; /* the raster column among the new values, -1 none */
  int32_t loaded; /* new raster data came */
  raster_load_result load;
} raster_update;
int raster_update_begin(chanlsys* channel, server_stream* stream, const char* key_column, int32_t rowid_flag,
                        raster_update* update);
void raster_update_failed(server_stream* stream, raster_update* update);
void raster_update_done(server_stream* stream, raster_update* update);

/* Pyramids. */
int pyramid_max_level(int32_t width, int32_t height, int32_t* level);
void tile_index_of(double dx, double dy, int32_t tile_width, int32_t tile_height, double cell_width,
                   double cell_height, int32_t* column, int32_t* row);
int pyramid_build(server_stream* stream, const RASTERBAND* bands, int32_t band_count, const RASTERATTR* attr);

/* Resampling of one output tile from its gathered source tiles (2 x 2, or 4 x 4 for the cubic
   method, each w x h cells with its mask; a missing tile has no cells). */
typedef int (*pixel_reader)(const void* block, int32_t k, double* value);
typedef int (*pixel_writer)(void* block, int32_t k, double value);
typedef struct resample_area {
  int32_t tile_width, tile_height;
  int32_t span;                   /* 2, or 4 for the cubic method */
  const unsigned char** tiles;    /* span x span row by row; null: no tile */
  const unsigned char** masks;    /* the tiles' masks (one bit per cell, most significant first) */
  pixel_reader read;
  pixel_writer write;
} resample_area;
int resample_nearest(const resample_area* area, unsigned char* out, unsigned char* out_mask, int32_t* full);
int resample_bilinear(const resample_area* area, unsigned char* out, unsigned char* out_mask, int32_t* full);
int resample_bicubic(const resample_area* area, unsigned char* out, unsigned char* out_mask, int32_t* full);

/* A tile's pixels (native order) put in the band's stored form in place: multi-byte pixels
   big-endian, then deflated for a compressed band (scratch holds deflate's growth). */
int raster_tile_encode(int32_t band_types, int32_t pixel_bytes, unsigned char* pixels, int32_t* length,
                       unsigned char* scratch, int32_t scratch_size);

/* Mosaics. A new tile of `cells` cells takes the stored tile's cells where its own are missing
   (-1 for a length that is neither pixels alone nor pixels and mask); a tile left full loses
   its mask. */
int mosaic_merge_tile(const unsigned char* stored, int32_t stored_length, unsigned char* fresh, int32_t* fresh_length,
                      int32_t bits_per_pixel, int32_t cells);
int copy_pixels(unsigned char* target, const unsigned char* source, int32_t first, int32_t bits_per_pixel,
                int32_t count);
/* The row's bands grown to take the image (-303 when they cannot: another band count or pixel
   type, a colour map, another cell size; -229 no raster); the image's tiles in the old grid and
   the old band mask kept in `result`. */
int mosaic_prepare(server_stream* stream, const RASTERATTR* attr, raster_load_result* result);
/* One received tile of a mosaic, merged with the stored tile at its place (set aside) before
   the caller stores it; `data` has 4 free bytes before the tile and room for `capacity`. */
int mosaic_merge_received(server_stream* stream, raster_load_result* result, const RASTERBAND* band,
                          GV_RASTILEINFO* tile, int32_t capacity);
/* After the last tile: the bands' masks cover the union, the old pyramids are set aside. */
int mosaic_finish(server_stream* stream, const RASTERBAND* bands, int32_t band_count, raster_load_result* result);
/* A pyramid rebuild of the row's raster: the old pyramids set aside, the bands given the new
   level and method (-66 a colour-map band with a method other than 1, -229 no raster). */
int pyramid_rebuild_prepare(server_stream* stream, RASTERATTR* attr, raster_load_result* result);
/* A mosaic's or rebuild's work taken back after the row failed, or its superseded data dropped
   after the row was written. */
void raster_rewrite_undo(server_stream* stream, raster_load_result* result);
void raster_rewrite_drop(server_stream* stream, raster_load_result* result);

#endif
