// Stream deletes: plain deletes of a table's rows by a where clause or a list of ids, and
// versioned deletes of a multiversioned table's rows as of a state, where a row version added
// in the edited state leaves the adds table and any older version is recorded in the deletes
// table. Nothing here commits: the caller's transaction holds the whole delete, so a failure
// rolled back by the caller leaves the table as it was.
#ifndef GVB_LAYER_DELETE_H
#define GVB_LAYER_DELETE_H

#include <stdint.h>

#include "svrsys/db_records.h"
#include "svrsys/layer/layer_state_query.h"

#ifdef __cplusplus
extern "C" {
#endif

#define DB_NO_ROWS_DELETED (-1002) /* a warning */
#define DB_DELETE_ROWSET 100       /* rows per fetch and per deletes-table array insert */
#define DB_DELETE_PAIRS 150        /* (row id, state) pairs per adds-table delete */
#define DB_ID_LIST_CHUNK 150       /* ids per IN list */
#define DB_STREAM_AUX_STATEMENT 1  /* the stream's auxiliary statement slot */

/* The work record of one versioned delete call. */
typedef struct DB_MV_DELETE {
  int32_t names_made;
  char adds_table[226];
  char business_table[226];
  char deletes_table[226];
  SQLHSTMT select_statement;
  int32_t row_ids[DB_DELETE_ROWSET];
  int32_t feature_ids[DB_DELETE_ROWSET];
  int32_t states[DB_DELETE_ROWSET];
  int32_t layer_looked_up;
  LAYER* layer;
  int32_t deletes_insert_ready;
  SQLHSTMT deletes_insert_statement;
  int32_t pending_row_ids[DB_DELETE_ROWSET];
  int32_t pending_states[DB_DELETE_ROWSET];
  int32_t pending_deleted_at[DB_DELETE_ROWSET];
  int16_t pending_count;
  int32_t adds_delete_ready;
  SQLHSTMT adds_delete_statement;
  int32_t pair_row_ids[DB_DELETE_PAIRS];
  int32_t pair_states[DB_DELETE_PAIRS];
  int16_t pair_count;
} DB_MV_DELETE;

/* Versioned delete of the rows visible in the state query's state that match the where text
   (null or blank: all of them): 0, -1002 when none matched, or a failure. */
int DB_stream_delete_state_where(DB_STREAM* stream, const REGISTRATION* registration, const char* where,
                                 const DB_STATE_QUERY* state_query);
/* Versioned delete of listed row ids; more than 150 go through a temporary log file that is
   deleted before the call returns. */
int DB_stream_delete_state_by_ids(DB_STREAM* stream, const REGISTRATION* registration, const int32_t* ids,
                                  int32_t count, const DB_STATE_QUERY* state_query);
/* Plain delete "DELETE FROM table WHERE where" ("1 = 1" without a where text): 0 (also when no
   row matched), -322 for a table name that is no identifier, -38, -42, -25, -37, -51. */
int DB_stream_delete_where(DB_STREAM* stream, const char* table, const char* where);
/* Plain delete of listed ids of a registered table, 150 ids per statement. */
int DB_stream_delete_by_ids(DB_STREAM* stream, const REGISTRATION* registration, const int32_t* ids, int32_t count);

/* The steps of a versioned delete: the read (the number of rows read, or a failure), the
   adds-table delete of the pending pairs, and the finish that writes what is pending and
   releases the statements. */
int S_stream_delete_state_where(DB_STREAM* stream, const REGISTRATION* registration, const char* where,
                                const DB_STATE_QUERY* state_query, DB_MV_DELETE* work);
int S_delete_from_adds(DB_STREAM* stream, const REGISTRATION* registration, DB_MV_DELETE* work);
int S_stream_delete_state_finish(DB_STREAM* stream, const REGISTRATION* registration, DB_MV_DELETE* work);

/* "<column> IN (id,id,...)" of the ids. */
char* db_sql_id_in_list(const char* column, const int32_t* ids, int32_t count);

#ifdef __cplusplus
}
#endif

#endif
