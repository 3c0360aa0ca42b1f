// The database stream: the server side's working record for one client stream. It holds the
// table and layer the stream works on, its statements, the buffers of array fetches and binds,
// the raster, row-lock and versioning state of the data-access layer, the running extent of the
// rows it writes and its own extended error record. The record is defined in db_records.h; this
// file presets and releases it, and the data-access layer gives its working fields their meaning.
#ifndef GVB_DB_STREAM_H
#define GVB_DB_STREAM_H

#include <stdint.h>

#include "svrsys/db_core.h"
#include "system/gvb_records.h"

#ifdef __cplusplus
extern "C" {
#endif

#define DB_STREAM_MAX_ARRAY_SIZE 250     /* rows per array fetch or insert */
#define DB_STREAM_ARRAY_SIZE_SLOT 3      /* the spec value that holds the array size */
#define DB_STREAM_NO_BOUND 2147483647
#define DB_STREAM_NO_EXTENT 2147483647.0

/* Operation modes. */
#define DB_STREAM_IDLE 0
#define DB_STREAM_INSERT 1
#define DB_STREAM_UPDATE 2
#define DB_STREAM_QUERY 3



/* Allocates and presets a stream: 0, or -12 (the output then null). */
int DB_stream_init(DB_STREAM** stream, struct DB_INSTANCE* instance, DB_STREAM_USER_TAG user_tag,
                   DB_STREAM_SPEC spec);
/* Releases what the stream holds and returns it to idle; keeps user, tag, spec values,
   instance and error record. Flags: release the per-row buffers; release the coordinate
   reference. Returns the stream. */
DB_STREAM* DB_stream_close(DB_STREAM* stream, int release_buffers, int release_coordref);
/* DB_stream_close with both flags. The owner frees the record afterwards. */
DB_STREAM* DB_stream_free(DB_STREAM* stream);
/* The stream's owner holds no layer description through it any more (its columns and layer let
   go): the layer cache may free the descriptions it retired before now. */
void DB_stream_holds_no_layer(DB_STREAM* stream);
/* -66 unless the mode is 0 to 3. */
int DB_stream_set_operation_mode(DB_STREAM* stream, int mode);
/* Binds the stream to the first layer of the table: 0, -20 when the table has none, -51. */
int DB_stream_set_layer(DB_STREAM* stream, const char* table_name, const char* default_owner);
int DB_stream_get_rastercolumn_id(DB_STREAM* stream, int32_t* id);
int DB_stream_set_rastercolumn_id(DB_STREAM* stream, int32_t id);
/* Widens the running extent by the envelope of a written row; 0. */
int db_stream_merge_extent(DB_STREAM* stream, double minx, double miny, double maxx, double maxy);

/* Services of the stream data access that the stream relies on (the statement wrappers, row
   locks, integer list and layer binding go through the layer hooks of db_hooks.h). */
int db_free_attr_array(DB_STREAM* stream, int release_coordref);
void db_free_points_only(DB_STREAM* stream, int flag);
/* Drops the stream's current statement and prepares the text on a new one: 0, -37, -25, -38,
   -42, or -51 with the stream's error record filled. */
int DB_stream_prepare_sql(DB_STREAM* stream, const char* text, int flag);

/* The close deletes a temporary log file's row through the catalogue's hook (db_hooks.h). */

#ifdef __cplusplus
}
#endif

#endif
