// Base tiles of a stream's raster column stored a batch at a time: the batch's tiles go to the
// block table as one parameter array of the block insert, in one round trip under one
// savepoint. A batch the database refuses is taken back whole and its tiles stored again one by
// one (DB_execute_insert_tile), so that each keeps its own outcome: the tiles before the failing
// one stored, its failure returned. Commits follow DB_execute_insert_tile's rule: outside a user
// transaction after the batch holding the tile that brings the bytes since the last commit to
// the stream's threshold (a batch is sent at that tile), inside one by the user transaction's
// interval.
//
// A batch sent goes to the database on a thread of the batch's own while the caller takes the
// next tiles (from the client); its outcome comes with the next send, store or close, and no
// other statement of the connection may run before it: the caller's next database call after a
// send is a send, a store or the close.
#ifndef GVB_LAYER_RASTER_TILE_BATCH_H
#define GVB_LAYER_RASTER_TILE_BATCH_H

#include <stdint.h>

#include "svrsys/db_records.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct DB_RASTER_TILE_BATCH DB_RASTER_TILE_BATCH;

/* A batch for tiles of up to `tile_room` bytes each: 0, -65, -66 (no room, or no raster
   column), -12, -37 or -51 from preparing the insert (the stream's extended error holds the
   detail). */
int DB_raster_tile_batch_open(DB_STREAM* stream, int32_t tile_room, DB_RASTER_TILE_BATCH** batch);
/* Where the next tile's data goes: `tile_room` bytes, with 4 free bytes in front of them. */
unsigned char* DB_raster_tile_batch_room(DB_RASTER_TILE_BATCH* batch);
/* Takes the tile whose data was put at the room; sends the batch when it is full or the tile
   reaches the commit threshold. 0, -66 for a length beyond the room, or the failure of a batch
   sent before, as DB_execute_insert_tile's (the tiles before the failing one are stored, none
   after it). */
int DB_raster_tile_batch_add(DB_RASTER_TILE_BATCH* batch, int32_t band_id, int32_t row, int32_t column, int32_t level,
                             int32_t length);
/* Sends the tiles taken: 0 or the failure of the batch sent before (then these are dropped). */
int DB_raster_tile_batch_send(DB_RASTER_TILE_BATCH* batch);
/* Stores every tile taken, the batch in flight first: 0 or the first failure, as above. */
int DB_raster_tile_batch_store(DB_RASTER_TILE_BATCH* batch);
/* Waits for the batch in flight and frees the batch (tiles not sent are dropped). */
void DB_raster_tile_batch_close(DB_RASTER_TILE_BATCH* batch);

#ifdef __cplusplus
}
#endif

#endif
