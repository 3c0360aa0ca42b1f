// Plain updates: the rows of a table that is not versioned changed by a where clause with one
// row of new values (a new shape keeps the feature ids of rows that have one and gives each
// shapeless row a new one through a positioned update), single rows changed by their key, and
// the deletion of one row by its key with its raster. The statement builder, binder and executor
// serve the versioned updates too.
#ifndef GVB_LAYER_UPDATE_H
#define GVB_LAYER_UPDATE_H

#include <stdint.h>

#include "svrsys/db_dbms.h"
#include "svrsys/db_records.h"

#ifdef __cplusplus
extern "C" {
#endif

#define DB_NO_ROWS_UPDATED (-1005)     /* a warning */
#define DB_ROW_NOT_FOUND (-22)         /* "Shape or row not found" */
#define DB_STREAM_OPERATION_INVALID (-128) /* "Operation is invalid for this stream" */
#define DB_UPDATE_ID_BLOCK 100         /* feature ids read per rowset */

/* Prepares an update by where clause of the named columns; takes the where text (malloc'd by the
   caller, freed here). 0, -12, -25 without the UPDATE privilege on the layer's table, or the
   layer search's failure. */
int DB_stream_init_update_table(DB_STREAM* stream, const char* table, int16_t count, char** columns, char* where);
/* Lays out the value slots of an update (no binding); each call makes a new block. 0, -12, -114. */
int DB_stream_init_update_buffer(DB_STREAM* stream, int16_t count, const DB_COLUMN_DEF* definitions);
/* Runs the prepared update by where clause once: 0, -1005 when no row changed, or a failure.
   The where clause serves one execution: another one without a new preparation is refused
   with -128. */
int DB_stream_execute_update_table(DB_STREAM* stream, const int16_t* null_flags, void** values,
                                   int32_t log_descriptor);
/* Prepares key updates of a registered table's rows (row id -1: the key is the last value of
   each row; else that row). */
int DB_stream_init_set_row(DB_STREAM* stream, const REGISTRATION* registration, int32_t row_id, int16_t count,
                           char** columns, void* unused);
/* Updates the row whose key is the row's last value (a 32-bit integer): 0, -1005 when no row
   has the key, or a failure. */
int DB_stream_execute_update_row(DB_STREAM* stream, const int16_t* null_flags, void** values,
                                 int32_t user_rowid_flag, const char* key_column, int32_t log_descriptor);
/* Deletes the row with the key, and its raster: 0, -22 when there is none, or a failure. */
int DB_stream_delete_row(DB_STREAM* stream, const REGISTRATION* registration, int32_t row_id);

/* The text of a key update: every column but the last (the key) set, the shape through its
   value expression when the shape switch is on and the list holds the shape column, GV_ROW_ID
   when the row-id switch is on, and the key (and GVB_STATE_ID with the state switch) in the
   WHERE. The text is malloc'd for the caller. */
int S_make_update_row_sql(DB_STREAM* stream, int32_t shape_switch, int32_t state_switch, int32_t rowid_switch,
                          char** text, const char* key_column);
/* Binds the fixed-size parameters of the stream's prepared UPDATE; blobs and shapes are bound
   at each execution. */
int S_bind_update_columns(DB_STREAM* stream, int32_t rowid_switch, int32_t key_last_switch);
/* Binds the large-object parameters and executes the prepared UPDATE: 0, -1005, -51. */
int S_execute_update_table(DB_STREAM* stream);
/* The two steps of a shape update by where clause, sharing the caller's growing id list. */
int S_update_existing_features(DB_STREAM* stream, int32_t* id_count, int32_t** ids);
int S_update_non_existent_features(DB_STREAM* stream, int32_t* id_count, int32_t** ids);
/* Merges a shape written through `writer` (a slot at `position` of its write part) into the
   running extent of `stream`: the caller's system-unit envelope in coordinates, or, when the
   caller sent none (all zero), the extent of the slot's expanded copy. 0 without a layer. */
int db_merge_written_shape_extent(DB_STREAM* stream, DB_STREAM* writer, const struct GmShape* shape,
                                  int16_t position);

#ifdef __cplusplus
}
#endif

#endif
