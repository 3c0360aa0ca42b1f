// Versioned updates of a multiversioned table: the rows to change are read as of the edited
// state through the versioned query; a row version added in that state is updated where it lies
// in the adds table, any older version stays and a complete new version goes into the adds table
// while the old one is recorded in the deletes table. Four ways to choose the rows (where clause,
// one fixed row, one row per call by key, an ordered id list) and one execution per row of new
// values. Nothing here commits.
#ifndef GVB_LAYER_VERSIONED_UPDATE_H
#define GVB_LAYER_VERSIONED_UPDATE_H

#include <stdint.h>

#include "svrsys/db_dbms.h"
#include "svrsys/db_records.h"
#include "svrsys/layer/layer_state_query.h"
#include "system/strm_buf.h"

#ifdef __cplusplus
extern "C" {
#endif

#define DB_ORDERED_ROW_MISMATCH (-301)
#define DB_MV_QUERY_BLOB_SIZE 60000

/* Child streams of a versioned update, by their place in the stream's versioned part. */
#define DB_MV_DELETES_STREAM 0
#define DB_MV_EXTENT_STREAM_A 1
#define DB_MV_EXTENT_STREAM_B 2
#define DB_MV_QUERY_STREAM 3
#define DB_MV_UPDATE_STREAM 4

/* The versioned-update context, hung on the stream's versioned part and released by its close. */
typedef struct DB_MV_UPDATE {
  int32_t multiply_used_ready;
  int32_t release_hook_primed;
  int32_t extent_a_open;
  int32_t extent_b_open;
  int32_t shape_supplied;
  int32_t writers_ready;
  int32_t temporary_log;
  int32_t ordered;
  int32_t query_executed;
  int32_t initialised;
  int32_t key_in_last;
  int32_t update_ready;
  char adds_table[226];
  char business_table[226];
  char deletes_table[226];
  void* caller_shape;
  int32_t last_feature_id;
  int32_t caller_count;
  int32_t current_feature_id;
  int32_t key_row_id;
  int32_t current_state_id;
  DB_COLUMN_DEF* deletes_defs;
  DB_COLUMN_DEF* update_defs;
  DB_COLUMN_DEF* caller_defs;     /* a copy of the caller's */
  DB_COLUMN_DEF* business_defs;
  int16_t business_count;
  LAYER* layer;
  int16_t* new_indicators;
  void** new_values;
  int16_t deletes_indicators[3];
  int16_t select_positions[3];    /* row-id column, GVB_STATE_ID, spatial column (-1: none) */
  int16_t* update_indicators;
  void** update_values;
  int16_t caller_shape_position;  /* -1: the caller supplies no shape */
  stream_row query_row;
  void* release_handles[2];
  void* deletes_values[3];
  /* Working fields of this implementation. */
  char* where;                    /* the where text (the caller's in where-clause mode) */
  int32_t where_owned;
  const DB_STATE_QUERY* state_query; /* ordered mode: the caller's record */
  LOGFILE logfile;                /* ordered mode: the temporary log file of a long id list */
  char* query_text;
  int32_t edited_state;
  int32_t current_row_id;
  int32_t multiply_used_feature;
  SQLLEN key_length;
  SQLLEN state_length;
  SQLLEN feature_lengths[2];
} DB_MV_UPDATE;

/* Where-clause mode: the where text (kept by pointer; the caller keeps it alive until the update
   is done) is tried on the adds table first; an invalid one fails here. */
int DB_stream_update_state_init(DB_STREAM* stream, const REGISTRATION* registration, int16_t count,
                                const DB_COLUMN_DEF* definitions, char* where);
/* One fixed row. */
int DB_stream_set_row_state_init(DB_STREAM* stream, const REGISTRATION* registration, int16_t count,
                                 const DB_COLUMN_DEF* definitions, int32_t row_id);
/* One row per execution, chosen by the caller's last column. */
int DB_stream_update_row_state_init(DB_STREAM* stream, const REGISTRATION* registration, int16_t count,
                                    const DB_COLUMN_DEF* definitions);
/* Ordered mode: one row per execution in row-id order, each the expected id of the caller's last
   column; more than 150 ids go through a temporary log file deleted when the stream closes. */
int DB_stream_update_ordered_state_init(DB_STREAM* stream, const REGISTRATION* registration, const int32_t* ids,
                                        int32_t id_count, int16_t count, const DB_COLUMN_DEF* definitions,
                                        const DB_STATE_QUERY* state_query);
/* Applies the caller's row (indicators 1 NULL, 2 present) to the selected rows: 0; -1005 when no
   row was selected (every mode); -301 when an ordered update meets another row than the expected
   one; or a failure. */
int DB_stream_execute_update_state(DB_STREAM* stream, const REGISTRATION* registration,
                                   const DB_STATE_QUERY* state_query, const int16_t* indicators, void** values,
                                   int32_t log_id);

/* The in-place UPDATE of one adds-table row of the state. */
int S_update_adds_row(DB_STREAM* update_stream, DB_MV_UPDATE* context, const int16_t* indicators, void** values,
                      const char* rowid_column, int32_t feature_id, int32_t feature_id_null);
/* Column definitions of the prepared versioned SELECT. */
int S_describe_update_select(DB_STREAM* stream, DB_MV_UPDATE* context);
/* Whether more than one row version carries the feature id: 0 with the answer, -22 when none does. */
int S_is_shape_multiply_used(DB_STREAM* stream, DB_MV_UPDATE* context, const char* rowid_column,
                             int32_t* shared);
/* The release hook of a shape no row version uses any more: nothing to do in this system. */
int S_delete_feature(int32_t layer_id, int32_t feature_id, int32_t first_call, void** handles);

#ifdef __cplusplus
}
#endif

#endif
