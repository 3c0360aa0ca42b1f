// The embedded-SQL style runtime of our stored procedures, over PostgreSQL's SPI. A
// procedure runs its statements through the session of its call; each statement runs in a
// subtransaction of its own, so a failing statement is undone alone and the procedure goes
// on, as with DB2's statement atomicity. The interface needs no PostgreSQL header.
#ifndef DARI_RUNTIME_H
#define DARI_RUNTIME_H

#include "dari/dari_sqlda.h"

#ifdef __cplusplus
extern "C" {
#endif

/* One call of a procedure: its connection to the executor and its last diagnostics. */
typedef struct dari_session dari_session;

typedef enum { DARI_HOST_INT32, DARI_HOST_DOUBLE, DARI_HOST_STRING } dari_host_type;

/* A host variable. Strings are NUL-terminated in a buffer of size bytes. An input with an
   indicator below 0 is NULL; an output sets its indicator to -1 for NULL, else to 0, or to
   the full length of a string that was cut to fit. */
typedef struct dari_hostvar {
  dari_host_type type;
  void* data;
  int32_t size;
  int16_t* ind;
} dari_hostvar;

/* Runs one statement with $1..$n bound to the inputs. With outputs it is a single-row
   select: the row goes into the outputs, no row gives SQLCODE 100, more than one -811.
   An UPDATE, DELETE or INSERT that touches no row gives SQLCODE 100. A failure leaves
   DB2's SQLCODE and SQLSTATE in the SQLCA and its diagnostics in the session. */
void dari_execute(dari_session* session, dari_sqlca* sqlca, const char* sql,
                  const dari_hostvar* inputs, int input_count,
                  const dari_hostvar* outputs, int output_count);

/* The diagnostics of the session's last statement that did not succeed: SQLSTATE (6
   bytes), native SQLCODE, and the message cut to the buffer. 0, or 100 when the last
   statement succeeded. */
int dari_get_diag(const dari_session* session, char sqlstate[6], int32_t* native_code,
                  char* message, int32_t message_size);

/* The procedure's COMMIT. PostgreSQL does not let a procedure end its caller's
   transaction; the runtime sets the reported setting "gvb.commit_wanted" to on for the rest
   of the transaction and the client commits when the CALL returns. */
void dari_commit(dari_session* session, dari_sqlca* sqlca);

/* A dynamic cursor: a query prepared from its text at run time, opened with values for its
   markers, fetched row by row, closed and opened again. The text is written as DB2 takes
   it: "?" markers, and a WITH whose common table expression refers to itself. */
typedef struct dari_cursor {
  void* plan;       /* the prepared query, kept until the call ends */
  void* portal;     /* the open cursor, or null */
  char* sql;        /* the text as the server runs it */
  int input_count;
} dari_cursor;

/* Prepares text with input_count markers of the given types. A failure (SQLCODE in the
   SQLCA) leaves the cursor unprepared; so does a text that is not a query. */
void dari_cursor_prepare(dari_session* session, dari_sqlca* sqlca, dari_cursor* cursor, const char* text,
                         const dari_host_type* input_types, int input_count);
/* Opens the prepared cursor with the inputs (as many as it was prepared with). */
void dari_cursor_open(dari_session* session, dari_sqlca* sqlca, dari_cursor* cursor,
                      const dari_hostvar* inputs, int input_count);
/* The next row into the outputs; SQLCODE 100 after the last. */
void dari_cursor_fetch(dari_session* session, dari_sqlca* sqlca, dari_cursor* cursor,
                       const dari_hostvar* outputs, int output_count);
/* Closes an open cursor (nothing for one that is not open); it may be opened again. */
void dari_cursor_close(dari_session* session, dari_sqlca* sqlca, dari_cursor* cursor);

/* A unit of several statements that stands or falls whole: after dari_unit_begin, the
   statements run as usual (each may fail alone); dari_unit_end keeps their changes, or with
   keep 0 undoes them all. Units do not nest. */
void dari_unit_begin(dari_session* session);
void dari_unit_end(dari_session* session, int keep);

/* The procedure's ROLLBACK: like the commit, asked of the caller through the reported
   setting "gvb.rollback_wanted"; the client rolls back when the CALL returns. */
void dari_rollback(dari_session* session, dari_sqlca* sqlca);

/* Work of the caller's commit. The statement, bound to the inputs as they are now, runs as the
   role the procedure runs as (with the procedures' search path) when the caller's transaction
   commits: after its deferred checks, before the commit is done, so that what it locks is held
   for the commit alone. A transaction's works run in the order of their keys (those of one key
   in the order they were asked); the last `bounds` inputs may be bounds (doubles, the first half
   lower, the second upper): works of one key, statement and role whose other inputs are equal
   run once, with the least lower and the greatest upper bounds, so that a unit that asked many
   holds what the statement locks no longer than for one. Work asked in a subtransaction that is rolled back goes with
   it; a rollback forgets all. A statement that fails refuses the commit: the transaction is
   rolled back and the COMMIT answers "<failure> (<the statement's message>)" with the
   statement's state. With a refusal text the statement is a single-row query whose first value
   must be true, else the commit is refused with that text (40001: another connection changed
   what the transaction relied on). A read-only transaction is asked nothing: the SQLCA holds
   the refusal of a change (25006). */
void dari_at_commit(dari_session* session, dari_sqlca* sqlca, int64_t key, const char* sql,
                    const dari_hostvar* inputs, int input_count, int bounds, const char* failure,
                    const char* refusal);

/* Settings of the runtime, defined once per server process by each module's start. */
void dari_define_settings(void);

#define DARI_COMMIT_WANTED_SETTING "gvb.commit_wanted"
#define DARI_ROLLBACK_WANTED_SETTING "gvb.rollback_wanted"
#define DARI_SQLCA_SETTING "gvb.sqlca"

#ifdef __cplusplus
}

#include <string>

/* The text of a dynamic statement as the server runs it: DB2's "?" markers become $1, $2,
   ... (not inside quotes or comments), and a statement that begins with WITH gets
   RECURSIVE, as DB2 needs no keyword for a common table expression that names itself. */
std::string dari_dynamic_sql(const char* text);

inline dari_hostvar dari_int(int32_t* value, int16_t* ind = nullptr) {
  return {DARI_HOST_INT32, value, static_cast<int32_t>(sizeof *value), ind};
}
inline dari_hostvar dari_double(double* value, int16_t* ind = nullptr) {
  return {DARI_HOST_DOUBLE, value, static_cast<int32_t>(sizeof *value), ind};
}
template <int32_t N>
inline dari_hostvar dari_string(char (&buffer)[N], int16_t* ind = nullptr) {
  return {DARI_HOST_STRING, buffer, N, ind};
}
#endif

#endif
