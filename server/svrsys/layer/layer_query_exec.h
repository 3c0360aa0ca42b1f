// Query execution and row fetch: describe a stream's prepared statement in the client's column
// types, execute it with the columns the stream needs for itself appended (row id, log id),
// fetch rows one at a time into the caller's values, serve long blobs in segments, and log the
// ids of fetched rows when the stream logs automatically.
#ifndef GVB_LAYER_QUERY_EXEC_H
#define GVB_LAYER_QUERY_EXEC_H

#include <stdint.h>

#include "svrsys/db_dbms.h"
#include "svrsys/db_records.h"

#ifdef __cplusplus
extern "C" {
#endif

#define DB_BLOB_ROW_PART 60000 /* bytes of a blob that travel inside the row */

/* Describes the prepared statement: the caller's columns (the appended annotation not counted)
   and, when asked, one layer pointer per column (the stream's layer for the shape column). */
int DB_stream_describe_sql(DB_STREAM* stream, const REGISTRATION* registration, int16_t* count,
                           DB_COLUMN_DEF** definitions, LAYER*** layers);
/* Completes the statement (row id appended for a layer's shape, the log id for automatic
   logging) and executes it. values: one holder per described column (GmShape for the shape,
   sb_blob for a blob, struct tm for a date, else the value's bytes). */
int DB_stream_execute_query(DB_STREAM* stream, int32_t auto_log_descriptor, int32_t log_only, void** values);
/* 0 with the next row in the caller's values and indicators (1 NULL, 2 present, 3 the shape
   already held), -4 at the end (the statement freed), or the failure that ended the fetch. */
int DB_stream_fetch_row(DB_STREAM* stream, int32_t log_flag, void** values, int16_t* indicators,
                        int32_t* filter_results, int32_t* row_id);
/* A statement that waits for its first fetch (a spatial window's) runs now: `sent` is called
   once it is on its way to the database, before its answer is awaited, so that the caller's own
   sending overlaps the database's work (it must not use the database connection); a failure
   is kept and answered by the first fetch, as that fetch would have answered it. 1 when the
   statement ran here, 0 when none waited (`sent` not called). */
int DB_stream_execute_ahead(DB_STREAM* stream, void (*sent)(void* context), void* context);
/* The next segment of the current row's blob; always 0 (length 0 when nothing is left). */
int DB_stream_get_blob_segment(DB_STREAM* stream, int16_t column, int32_t maximum, int32_t* length,
                               void* destination);
int DB_stream_set_auto_log(DB_STREAM* stream, int32_t descriptor);
DB_STREAM* DB_reset_search_query(DB_STREAM* stream);
int Comp(const int32_t* first, const int32_t* second);
/* Executes the completed statement after setting up its buffers: 0, -12, -37, -42, -51. */
int db_execute_sql(DB_STREAM* stream);

#ifdef __cplusplus
}
#endif

#endif
