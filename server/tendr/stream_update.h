// Updates and deletes through a stream, and the versioned row operations of multiversioned
// tables: their request handlers and workers. Row values arrive as the inserts' rows do
// (stream_write.h); a multiversioned table is written in the stream's state.
#ifndef GVB_TENDR_STREAM_UPDATE_H
#define GVB_TENDR_STREAM_UPDATE_H

#include <stdint.h>

#include "tendr/stream_write.h"
#include "tendr/tendr_stream.h"

/* Statuses of updates, deletes and row operations. */
#define STREAM_NOT_MULTIVERSION (-178)

/* The user's rights on a registered table, as its registration carries them. */
#define STREAM_MAY_SELECT 0x2
#define STREAM_MAY_UPDATE 0x4
#define STREAM_MAY_INSERT 0x8
#define STREAM_MAY_DELETE 0x10

/* What a write asks of its table before it starts. */
struct stream_write_rules {
  bool refuse_view;
  int32_t permissions;       /* every bit needed, else -25 */
  bool unregistered_allowed; /* a table that is not registered is written without checks */
  int32_t versioned_permissions; /* needed besides on a multiversioned table */
  const char* action = "change rows"; /* what is refused, in the refusal's text */
};

/* A change refused for lack of rights: the stream's error record names the user, the rights
   missing (all that are needed when the user holds none), the action ("insert rows") and the
   table. -25. */
int stream_refused_rights(server_stream* stream, const char* table, int32_t privileges, int32_t needed,
                          const char* action);
/* The common start of a change: the write transaction, the table's registration into the
   stream (registration id 0 when unregistered and allowed) and the checks of a registered
   table (-251 view, -25 rights, its text naming the user, the rights missing and the table,
   -289 protected by an application). A multiversioned table is
   written in the stream's state: its state locks are taken (the caller releases them) and the
   state must be open and the user's (-187 none set, -25). */
int stream_write_start(server_stream* stream, const char* table, const stream_write_rules& rules);
/* A failure's detail into the stream's error record, from the database instance or from the
   database stream; and the update transaction rolled back after a failure. Each returns the
   status. */
int stream_instance_failure(server_stream* stream, int status);
int stream_db_failure(server_stream* stream, int status);
int stream_rollback(server_stream* stream, int status);

/* The stream's one-table state query for a versioned change of the registered table, with the
   state locks held until stream_version_query_free; the registration stays the stream's. */
int stream_write_state_query(server_stream* stream, const char* table, const char* where);
/* The tables known modified in the selection's state, read once before any change of a write
   (the read ends its own transaction) and grown to hold the registration id: 0, -12 or the
   database layer's status. */
int modified_tables_ready(server_handle* server, int32_t registration_id, stream_state_selection* selection);

/* Updates and deletes. */
int set_update_table(server_stream* stream, const char* table, int16_t count, char** names, const char* where);
int execute_update_table(chanlsys* channel, server_stream* stream);
int set_row(server_stream* stream, const char* table, int32_t row_id, int16_t count, char** names);
/* UpdateRow and UpdateOrdered: the last of the names is a slot of 32 bytes for the row-id column. */
int update_row(server_stream* stream, const char* table, int16_t count, char** names);
int update_ordered(server_stream* stream, const char* table, const int32_t* ids, int32_t id_count, int16_t count,
                   char** names);
int execute_update_row(chanlsys* channel, server_stream* stream);
/* A buffer of row updates: a failing row drops the rest of the buffer, its error pending. */
int execute_buffered_update(chanlsys* channel, server_stream* stream, int final_flag);
int delete_row(server_stream* stream, const char* table, int32_t row_id);

/* Row operations on a table as a whole. */
int stream_delete_where(server_stream* stream, const char* table, const char* where);
int stream_delete_by_ids(server_stream* stream, const char* table, const int32_t* ids, int32_t count);
int stream_restore_rows(server_stream* stream, const char* table, const int32_t* ids, int32_t count);
int stream_copy_state_rows(server_stream* stream, const char* table, const int32_t* ids, int32_t count);
int stream_equivalence_rows(server_stream* stream, const char* table, const int32_t* ids, int32_t count,
                            int16_t mark_second);
int stream_unequivalence_rows(server_stream* stream, const char* table, const int32_t* ids, int32_t count,
                              int16_t flag);

/* The request handlers (req_stream_update.cpp). */
int update_table_request(server_handle* server);
int execute_update_request(server_handle* server);
int set_row_request(server_handle* server);
int update_row_request(server_handle* server);
int delete_row_request(server_handle* server);
int stream_rows_request(server_handle* server);
int stream_delete_where_request(server_handle* server);
int update_sdo_dim_table_request(server_handle* server);

#endif
