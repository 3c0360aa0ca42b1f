// Stream inserts: one parameterised INSERT prepared for a table (or the adds table of a
// multiversioned registration in a state) and a list of columns, its value slots laid out and
// bound once, and one execution per row with the work after it: a new feature id for the row's
// shape, commit control, automatic log-file upkeep and the stream's running extent.
#ifndef GVB_LAYER_STREAM_INSERT_H
#define GVB_LAYER_STREAM_INSERT_H

#include <stdint.h>

#include "svrsys/db_dbms.h"
#include "svrsys/db_records.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Prepares the INSERT of the named columns into the table, or, with a state id above 0, into
   the adds table of the registration with GVB_STATE_ID set to the state. A shape column adds its
   fifteen markers and the generated GV_ROW_ID. 0, -12, -25 (no INSERT right on the layer's
   table), -37, -38, -51, -168 (GV_ROW_ID listed), -322 (a name that is not an identifier), -1
   (the layer's reference has no srid), or the layer or raster look-up's status. */
int DB_stream_init_insert_table(DB_STREAM* stream, const char* table, REGISTRATION* registration, int32_t state_id,
                                int16_t count, char** column_names);
/* Lays out and binds the value slots for the prepared insert's column definitions (same count
   and order); 0 at once when they exist. 0, -12, -66 (a count other than the insert's), -114,
   -51, or the raster block insert's status. The flag has no effect. */
int DB_stream_init_array_insert(DB_STREAM* stream, int16_t count, const DB_COLUMN_DEF* definitions, int32_t flag);
/* Inserts one row (null flags: 1 = NULL). A commit other than 0 runs the auto-commit control
   after it; a log descriptor above 0 switches automatic logging on. 0, -12, -51, -114, -186, or
   the status of the shape, the feature-id callback, the log file or the commit. */
int DB_stream_execute_insert_table(DB_STREAM* stream, const int16_t* null_flags, void** values, int32_t commit,
                                   int32_t log_descriptor);
/* The queued rows still on their way waited for (DB_stream_wait_queued_inserts), then the
   auto-commit control (DB_trans_auto_commit_control) and its status. */
int DB_stream_flush_buffered_inserts(DB_STREAM* stream);
/* The queued rows still on their way written, as the flush writes them, without the auto-commit
   control: the end of a stream that is no change of the commit interval. 0 or their status. */
int DB_stream_end_buffered_inserts(DB_STREAM* stream);

/* The INSERT text into *text (malloc'd for the caller); sets the stream's shape column index
   when a column is its spatial column. 0, -12, -168, -1. */
int S_make_insert_sql(DB_STREAM* stream, const char* target, const char* base_table, int32_t state_id, int16_t count,
                      char** column_names, char** text);
/* Binds the fixed-size parameters to the slots, and the generated row id. 0 or the first failure. */
int S_bind_insert_columns(DB_STREAM* stream);
/* A row made ready for the prepared insert: copied into the slots, its feature id drawn (0 without
   a shape), its shape and blobs bound. 0 or the status of the copy, the feature id or the bind. */
int S_insert_row_ready(DB_STREAM* stream, const int16_t* null_flags, void** values, int32_t* feature_id);
/* The two halves of S_insert_row_ready: the row copied and its shape and blobs bound; then its
   feature id drawn (0 without a shape) into the row id's slot. */
int S_insert_row_bound(DB_STREAM* stream, const int16_t* null_flags, void** values);
int S_insert_row_number(DB_STREAM* stream, const int16_t* null_flags, int32_t* feature_id);
/* The plane extent of the ready row's shape (minx, miny, maxx, maxy); *present 0 without one. */
int S_insert_row_extent(DB_STREAM* stream, const int16_t* null_flags, void** values, double extent[4], int* present);

#ifdef __cplusplus
}
#endif

#endif
