// Stream writes: the write column set of a stream, its write mode, the rows a client sends (in
// row buffers or directly, blobs in the buffer or in segments, long blobs spooled through a
// temporary file), shapes prepared for the database, the automatic area lock of a write, and
// the inserts built on them. Updates use the same column set, rows and buffered exchange.
#ifndef GVB_TENDR_STREAM_WRITE_H
#define GVB_TENDR_STREAM_WRITE_H

#include <stdint.h>

#include "gm/gm81.h"
#include "tendr/tendr_stream.h"

/* Write modes: buffered, anything else direct. */
#define STREAM_WRITE_BUFFERED 1
/* Statuses of the write workers. */
#define TENDR_TABLE_IS_VIEW (-251)
#define TENDR_APPLICATION_LOCKED (-289)
#define TENDR_SHORT_FILE_IO (-79)
/* The application-lock protection bit of data changes. */
#define TENDR_PROTECT_DATA 1024

/* The write column set: definitions and layers of the named columns (the last one a row id
   when asked), the row's holders, the row buffer on its reading side. 0, -12, or the column
   look-up's status with the database stream's error record in the stream's. */
int write_columns_setup(server_stream* stream, const char* table, int16_t count, char** names, int last_is_row_id);
/* Stores the mode; 0. */
int set_write_mode(server_stream* stream, int32_t mode);

/* The pending error of a buffered write (0 none) and its setting: the code goes into the
   stream's error record, which the client can read. */
int32_t stream_pending_error(const server_stream* stream);
void stream_set_pending_error(server_stream* stream, int32_t status);
/* The first steps of every buffered exchange: the pending error written to the client (a write
   failure makes -10 pending); 1 when the exchange goes on, 0 when it stops there. */
int stream_buffered_exchange_begins(chanlsys* channel, server_stream* stream);
/* Receives the next row buffer of a buffered exchange (counted in the process entry): 0, or -10
   made pending. */
int stream_receive_write_buffer(chanlsys* channel, server_stream* stream);
/* Prepares the values of the buffer row just read: shapes through shape_prepare, blobs from the
   buffer or, once one did not fit, read directly from that column on. *blobs_read is set when
   the row carried a blob (the exchange then leaves array mode). 0 or the row's status. */
int stream_buffered_row_values(chanlsys* channel, server_stream* stream, int* blobs_read);

/* A row sent directly: indicators and values into the column set, shapes prepared, blobs read
   from column 0 on (*has_blobs set when the set has a blob column). A read failure is answered
   at once (send_status) and returned. */
int stream_read_direct_row(chanlsys* channel, server_stream* stream, int* has_blobs);
/* The blobs of the row sent directly from the first column on (each a long length, then its
   segments): longer than the connection's in-memory limit, through a temporary file (mode 0600,
   removed again). The channel stays in step after a file failure. 0, -10, -12, -79. */
int read_direct_blobs(chanlsys* channel, server_stream* stream, int first_column);
/* Reads and drops the rest of the received buffer (blobs that did not fit read directly); 0 or
   the first failure. */
int skip_buffered_rows(chanlsys* channel, server_stream* stream);
/* The next row of the received buffer into the stream's row: 0 with a row, 1 at the buffer's
   end, or the status of a row that cannot be read (an indicator that is neither null nor
   present, a malformed value), which ends the buffer. */
int stream_next_buffered_row(server_stream* stream);
/* Frees the blob values of the column set. */
void blob_values_free(server_stream* stream);
/* Decodes a received shape, verifies it when it is marked for it, and recomputes what the wire
   leaves out: 0 or the status. */
int shape_prepare(GmShape* shape);

/* The automatic area lock of a write to a registered layer table that is neither versioned nor
   row-locked: the stream holds at most one, on one layer, widened to each row's envelope. 0, or
   the lock's status (the caller rolls back). An envelope with maxx < minx takes no lock. */
int stream_autolock_widen(server_stream* stream, int32_t layer_id, const int32_t envelope[4]);
/* A buffered row's area: another connection's explicit lock on it (of the layer or over the
   envelope) is waited for within what is left of the request's bound; no entry is held, so that
   connections loading one layer at once never meet each other. 0, or the lock's status (the
   update transaction is rolled back). */
int stream_autolock_check(server_stream* stream, int32_t layer_id, const int32_t envelope[4]);
/* Gives the stream's automatic area lock back (after a commit or a rollback). */
void stream_autolock_release(server_stream* stream);
/* Whether the stream's writes take automatic area locks. */
int stream_write_autolocks(const server_stream* stream);
/* The area-lock callback: operation 1 adds an automatic lock for the envelope (a failure rolls
   the update transaction back), any other removes the layer's (none held is success). */
int area_lock_callback(server_handle* server, int32_t layer_id, const int32_t envelope[4], int operation);

/* Records once per state selection that a multiversioned table was written in the selection's
   state (nothing for other tables or without a state): 0, -12 or the database layer's status. */
int mark_table_modified(server_handle* server, const REGISTRATION* registration, stream_state_selection* selection);

/* Counts one written row in the process entry. */
void stream_count_written(server_stream* stream);
/* Column answers: the column definitions, then per shape column its layer's flags and
   coordinate reference; the query form adds each raster column's id at its place, the write form
   the raster column's id (when above 0) once before the shape items. 0 or -10. */
enum { STREAM_COLUMNS = 0, STREAM_QUERY_COLUMNS = 1, STREAM_WRITE_COLUMNS = 2 };
int stream_write_column_info(chanlsys* channel, const server_stream* stream, int form);
/* Seeds the feature-id counter of every shape column's layer (SM_layer_set_fid_start with
   stream_fid_seed) and makes sure of the layer before the connection's draws: 0 or the first
   failure, whose error record the stream keeps. */
int stream_set_fid_starts(server_handle* server, server_stream* stream);
/* The seeding function for a writing stream (word): the larger of the layer's largest stored
   feature id and the minimum id of the stream's column on the layer less one, as unsigned
   numbers. A failed read marks the stream's error and
   returns its status (the counter stays unseeded). */
int stream_fid_seed(void* stream, int layer_id);

/* Inserts. */
int set_insert_table(server_stream* stream, const char* table, int16_t count, char** names);
int execute_insert_table(chanlsys* channel, server_stream* stream);
int execute_buffered_insert(chanlsys* channel, server_stream* stream, int final_flag);
/* The exchange that ends a batch of buffered writes, by the stream's operation kind. */
int flush_buffered_writes(chanlsys* channel, server_stream* stream);
/* Before the user transaction ends: the buffered inserts of the connection's streams that are
   still on their way to the database are waited for; a failure (the rows before the failing
   row written, none after it) becomes the stream's pending error. */
void stream_inserts_wait(server_handle* server);
/* The connection's first stream that inserts into the registration's table (null: none) and the
   number of row ids its next block asks for (rowid_block_next over the stream's block sizes). */
server_stream* stream_rowid_block(server_handle* server, int32_t registration_id, int32_t* wanted);

#endif
