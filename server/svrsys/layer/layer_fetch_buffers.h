// Array-fetch buffers of a stream's query: the described and appended result columns bound to
// one attribute buffer (fixed-size columns, sized from the columns themselves), one buffer per
// large object and the shape buffer; a fetch reads one row, the large objects by SQLGetData,
// and turns the shape column into the stream's current shape.
#ifndef GVB_LAYER_FETCH_BUFFERS_H
#define GVB_LAYER_FETCH_BUFFERS_H

#include <stdint.h>
#include <string.h>

#include "svrsys/db_records.h"

#ifdef __cplusplus
extern "C" {
#endif

#define DB_FETCH_NO_MORE_ROWS 110
#define DB_FETCH_SHAPE_HELD 3
#define DB_FETCH_SHAPE_BUFFER_SIZE 1048577
#define DB_FETCH_LOB_BUFFER_SIZE 1000000

/* Appended columns, in their result order after the described ones. */
#define DB_FETCH_APPENDED_ANNOTATION 1
#define DB_FETCH_APPENDED_LOG_ID 2
#define DB_FETCH_APPENDED_ROW_ID 4
#define DB_FETCH_APPENDED_SHAPE 8

typedef struct DB_FETCH_STATE {
  int16_t column_count;    /* described columns the caller sees */
  struct column_def* columns; /* their definitions (the stream's copy) */
  int16_t total_count;     /* described and appended */
  int16_t bound_count;     /* columns whose buffers are set up */
  int32_t appended;        /* DB_FETCH_APPENDED_ bits */
  int32_t* sizes;          /* per column */
  int16_t* buffer_types;   /* per column */
  void** buffers;          /* per column */
  SQLLEN* indicators;      /* per column (rowset of one) */
  int32_t* lengths;        /* per column */
  int32_t* blob_offsets;   /* per column */
  unsigned char* attr_buffer;
  int32_t attr_buffer_size; /* -1 while not set up */
  int32_t shape_buffer_size; /* -1 without a shape */
  int32_t rowset_size;
  int32_t rows_fetched, rows_in_rowset, rows_left, last_result;
  int16_t shape_index, row_id_index, log_id_index, annotation_index;
  int32_t held_feature_id; /* feature id of the current shape, 0 for none */
  SQLHSTMT points_statement;
  unsigned char* points_buffer;
  int32_t points_buffer_size; /* -1: not prepared */
  void* shape_buffer;         /* the shape column's buffer (DB_FETCH_SHAPE_BUFFER_SIZE bytes), kept
                                 for the next execution */
} DB_FETCH_STATE;

/* Sets up and binds the buffers after the statement was executed: 0, -12, -51, or -66 when the
   fixed-size columns cannot fit the stream's attribute-buffer size even after growing. */
int db_init_attr_array(DB_STREAM* stream);
/* Fetches the next row and reads its large objects: 0, 110 (no more rows), -12, -42, -51. */
int db_array_fetch_attrs(DB_STREAM* stream);
/* The current row's shape into the stream's current shape: 0, 3 (the shape already held), or
   the status of the decode or the oversized read. */
int db_copy_feature_row(DB_STREAM* stream);
int db_feature_set_header(DB_STREAM* stream, const unsigned char* value, struct GmShape* shape, int32_t row_id);
/* An oversized shape read from the table or state the row came from: 0, -12, -51, or -4 when
   the row is gone. */
int db_fetch_points_only(DB_STREAM* stream, int32_t row_id);
int32_t db_stream_current_row_id(DB_STREAM* stream);
/* The same from the fetch state itself, for the per-row path. */
static inline int32_t db_fetch_current_row_id(const DB_FETCH_STATE* fetch) {
  if (fetch->row_id_index < 0 || fetch->lengths[fetch->row_id_index] == SQL_NULL_DATA) return 0;
  int32_t id;
  memcpy(&id, fetch->buffers[fetch->row_id_index], sizeof id);
  return id;
}
/* Frees the large-object buffers of the bound columns; the shape buffer is kept for the next
   execution. */
void db_free_large_object_buffers(DB_FETCH_STATE* fetch);
/* Releases the per-column arrays and buffers (kept: the points-only statement). */
void db_free_attr_columns(DB_FETCH_STATE* fetch);
/* Frees the fetch state of the stream's query. */
void db_fetch_state_free(DB_STREAM* stream);
/* The stream's fetch state, created on first use (null when memory runs out). */
DB_FETCH_STATE* db_fetch_state(DB_STREAM* stream);

#ifdef __cplusplus
}
#endif

#endif
