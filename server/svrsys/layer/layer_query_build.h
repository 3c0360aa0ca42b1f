// Layer query building: a client's query description (columns, tables, where and by clauses),
// the stream's state query record and an optional log file become the one SELECT statement
// of a stream, prepared on the stream's statement. The stream keeps what later steps need: the
// layer read, the query's tables, whether the shape is selected, the three parts of the text.
#ifndef GVB_LAYER_QUERY_BUILD_H
#define GVB_LAYER_QUERY_BUILD_H

#include <stdint.h>

#include "svrsys/db_records.h"
#include "svrsys/layer/layer_state_query.h"
#include "system/gvb_query_records.h"

#ifdef __cplusplus
extern "C" {
#endif

#define DB_QUERY_TABLE_SLOT 259   /* one query table name, terminator included */
#define DB_QUERY_BY_CLAUSE_MAX 237

/* The query part of a stream (DB_STREAM.query), created by the first layer query. */
typedef struct DB_LAYER_QUERY {
  char feature_table[226];
  char* select_text;
  char* from_text;
  char* where_text;
  char* by_clause;
  int32_t table_count;
  char (*tables)[DB_QUERY_TABLE_SLOT];
  char* where_clause;            /* the client's, as written */
  int32_t layer_query;
  int32_t shape_selected;
  int32_t annotation_appended;
  int16_t shape_column_index;    /* -1: none */
  int32_t row_id_column_index;   /* -1: none */
  const DB_STATE_QUERY* state_query;
  int32_t first_fetch_done;
  int32_t first_fetch_status;    /* the failure of a statement run ahead of its first fetch */
  int32_t search_envelope_set;
  char shape_expression[300];    /* how the select list reads the shape */
  char row_id_expression[300];   /* how it reads the layer's row id */
  struct DB_FETCH_STATE* fetch;  /* the array-fetch buffers and execution state */
  struct DB_SEARCH_STATE* search; /* search envelope and search shape (layer_spatial_filter) */
} DB_LAYER_QUERY;

/* Builds and prepares the stream's layer query: 0, -12, -17, -24, -25, -66 (a by clause over
   237 characters), -77, -133, -144, or the look-up, generator and prepare statuses. */
int DB_stream_init_query_layer(DB_STREAM* stream, const GV_QUERYINFO* query, const DB_STATE_QUERY* state_query,
                               const LOGFILE* logfile, LAYER* layer);
/* The stream's query part, created on first use (null when memory runs out). */
DB_LAYER_QUERY* db_stream_query(DB_STREAM* stream);
/* Frees the query part (texts, tables, fetch buffers); DB_stream_close calls it. */
void db_stream_query_free(DB_STREAM* stream);
/* The alias rewriting of a where clause for the versioned entries of the record (in place,
   grown): 0 or -12. */
int db_query_rewrite_aliases(DB_INSTANCE* instance, const DB_STATE_QUERY* state_query, const char* default_owner,
                             char** clause);

#ifdef __cplusplus
}
#endif

#endif
