// Rows of a prepared stream insert queued and written in one round trip: each queued row is
// made ready as a single insert would make it (slots, feature id, shape and blobs bound) and its
// bound values are copied; the write runs them in one round trip: whole groups of rows through
// a statement that inserts several at once, the rest as a parameter array of single rows. What
// fails is undone whole and its rows run one by one, so that the rows before the failing one are
// written, the failing one answers its own failure, and none after it is written.
#ifndef GVB_LAYER_INSERT_QUEUE_H
#define GVB_LAYER_INSERT_QUEUE_H

#include <stdint.h>

#include "cli/sqlcli.h"
#include "svrsys/db_dbms.h"
#include "svrsys/db_records.h"

#ifdef __cplusplus
extern "C" {
#endif

struct DB_STREAM_WRITE;
struct DB_INSERT_QUEUE;

/* Queues a row (null flags: 1 = NULL) for the prepared insert of DB_stream_init_insert_table
   and DB_stream_init_array_insert. Automatic logging writes row by row: -66 while it is on.
   0, -12, -66, DB_INSERT_ROW_ALONE (a shape whose points or annotation the layer's constructor
   is to judge: the row is not queued and has no feature id yet; the caller writes the queued
   rows, then this row alone with DB_stream_execute_insert_table), or the status of the copy,
   the feature id, the bind or the shape's extent. */
#define DB_INSERT_ROW_ALONE 1
int DB_stream_queue_insert_row(DB_STREAM* stream, const int16_t* null_flags, void** values);
/* The rows queued and not yet written. */
int32_t DB_stream_queued_insert_count(const DB_STREAM* stream);
/* Writes the queued rows and empties the queue; the rows written join the stream's running
   extent; *written (may be null) says how many were written. Rows that go as one COPY may be
   left on their way: they count when a later call (this one or DB_stream_wait_queued_inserts)
   finds them written, and that call answers their failure, the rows it queued then dropped
   unwritten. 0, or the failing row's status
   (-51 with its diagnostic in the stream's error record, the statement dropped as after a single
   row's failure). A failure that rolled back the whole unit of work (deadlock, lock time-out)
   is answered at once, with no row written. */
int DB_stream_write_queued_inserts(DB_STREAM* stream, int32_t* written);
/* Waits for the rows that DB_stream_write_queued_inserts left on their way (a COPY that the CLI
   sends while the server goes on) and answers as that call would have: 0 with *written (may be
   null) the rows written, or the failing row's status (the rows before it written, none after
   it). The rows queued since stay queued. */
int DB_stream_wait_queued_inserts(DB_STREAM* stream, int32_t* written);
/* Waits for the rows on their way (as DB_stream_wait_queued_inserts, its outcome dropped: a
   caller's failure is already the one reported) and empties the queue without writing. */
void DB_stream_drop_queued_inserts(DB_STREAM* stream);

/* Notes the binding of parameter `number` (S_bind_column): 0, or -12. */
int db_insert_queue_note_binding(struct DB_STREAM_WRITE* w, uint16_t number, const DB_COLUMN_DEF* definition,
                                 void* value, SQLLEN* indicator);
/* Keeps the prepared insert's text, whose value list a statement that inserts several rows at
   once repeats: 0, or -12. */
int db_insert_queue_set_text(struct DB_STREAM_WRITE* w, const char* text);
/* Frees the write part's queue, noted bindings and statement. */
void db_insert_queue_free(struct DB_STREAM_WRITE* w);

#ifdef __cplusplus
}
#endif

#endif
