// Raster tile storage of a stream's raster column: the tile query shaped by a raster
// constraint and fetched in rowsets into the stream's tile buffer, a single tile read by its
// key, tile inserts that commit by volume, setting a conflicting tile aside, and the raster id
// held in a business-table row.
//
// A stored tile (block_data) is a 4-byte little-endian data length followed by the data. The
// tile query's rowsets and the single-tile read have buffers of their own, so neither can
// overwrite or overrun the other; each tile's room allows for deflate's growth of a compressed
// tile over its pixels and mask.
#ifndef GVB_LAYER_RASTER_TILES_H
#define GVB_LAYER_RASTER_TILES_H

#include <stdint.h>

#include "svrsys/db_records.h"
#include "system/gvb_query_records.h"
#include "system/raster_buf.h"

#ifdef __cplusplus
extern "C" {
#endif

#define DB_RASTER_TILE_OVERHEAD 28     /* bytes per tile besides block_data in the tile buffer */
#define DB_RASTER_BUFFER_TOO_SMALL (-294)
#define DB_STREAM_RASTER_BUFFER_SLOT 9 /* RASTERBUFSIZE among the stream's spec values */
#define DB_STREAM_CONFLICT_STATEMENT 1
#define DB_STREAM_PIXEL_STATEMENT 2

/* Frees the stream's previous constraint and takes this one (the stream owns it from now on,
   and frees it with GVS_rasconstraint_free); the offsets are subtracted from level-0 tiles'
   columns and rows. 0. */
int DB_stream_set_raster_constraint(DB_STREAM* stream, GV_RASCONSTRAINT* constraint, int32_t column_offset,
                                    int32_t row_offset);
/* Builds, prepares and binds the tile query of the stream's raster column and constraint,
   its tiles sized from the band table's largest blocks at this call: 0; -226 without a raster column; -66 when the band table gives no usable block size; -294
   when RASTERBUFSIZE is smaller than a tile + 28 bytes; -12; -37 or -51 (the stream's
   extended error holds the detail). */
int DB_stream_init_raster_query(DB_STREAM* stream);
/* The same where the caller has the name of the raster column's band table at hand (as
   db_make_band_table_name gives it), which spares reading the column again. */
int DB_stream_init_raster_query_on(DB_STREAM* stream, const char* band_table);
/* The next tile of the raster: 0 with the tile (its data points into the stream's tile
   buffer, valid until the next fetch), -4 at the end, -42 for SQLSTATE 37000, -51, -66 for a
   stored tile whose length word does not fit its value. A raster id other than the current
   one runs the query again for that raster. */
int DB_stream_fetch_tile(DB_STREAM* stream, int32_t raster_id, GV_RASTILEINFO* tile);
/* The tile queries set up after this call fetch their tiles one at a time and leave each
   tile's data where DB_stream_fetch_tile_at is asked to put it (on), or fetch rowsets into the
   stream's tile buffer (off, the default). 0, -12. */
int DB_stream_raster_tiles_in_place(DB_STREAM* stream, int on);
/* DB_stream_fetch_tile, the tile's data read straight to `place` (its length word into the 4
   bytes before it, which the caller gives up) when the query reads in place and `room` bytes
   from `place` hold the largest stored tile; else as DB_stream_fetch_tile gives it. */
int DB_stream_fetch_tile_at(DB_STREAM* stream, int32_t raster_id, GV_RASTILEINFO* tile, unsigned char* place,
                            int32_t room);
/* The stored data of one tile by its key: 0 with the data (owned by the stream, valid until
   the next call; the buffer grows for a tile of a band with larger blocks added since) and its
   length, or 0 with length 0 and a null pointer when there is no such
   tile; -51, -66 as above. */
int DB_stream_fetch_pixel_data(DB_STREAM* stream, int32_t band_id, int32_t level, int32_t row, int32_t column,
                               unsigned char** data, int32_t* length);
/* Stores one tile; data begins with 4 free bytes that receive the length, length counts the
   bytes after them. Commits every 1,048,576 bytes outside a user transaction, by the user
   transaction's interval inside one. 0, -226, -65, -66, -51. */
int DB_execute_insert_tile(DB_STREAM* stream, int32_t band_id, int32_t row, int32_t column, int32_t level,
                           unsigned char* data, int32_t length);
/* Sets the stored tile at the key aside (its band id negated), so that a new one can be
   stored; no tile there is success. 0, -226, -51. */
int DB_stream_save_conflict_tile(DB_STREAM* stream, int32_t band_id, int32_t level, int32_t row, int32_t column);
/* Takes back a tile stored at the key: deleted, or, when a stored tile was set aside for it
   (`set_aside`), deleted while that one is still set aside and that one put back. 0, -226, -51. */
int DB_stream_restore_conflict_tile(DB_STREAM* stream, int32_t band_id, int32_t level, int32_t row, int32_t column,
                                    int32_t set_aside);
/* The raster id of the business row the stream's update selects: for the stream's raster
   column itself, the key value (the last of the caller's values, by the column count of the
   stream's write part) with the parameter flag, else the stream's current raster id; for
   another column (the row-query column), the stream's raster column in the first row that the
   stream's where condition selects (its parameter bound to the write part's slot of the last
   column with the flag), 0 when none. 0, -65, -66 when the stream has no raster column or table,
   -322 for a name that is not an identifier, -51. */
int DB_stream_query_raster_id(DB_STREAM* stream, const char* column, void** values, int32_t parameter_flag,
                              int32_t* raster_id);

/* The layer hook of the stream's release: frees the tile state, its buffers and statements,
   and the constraint. */
void db_stream_raster_tiles_free(DB_STREAM* stream);

#ifdef __cplusplus
}
#endif

#endif
