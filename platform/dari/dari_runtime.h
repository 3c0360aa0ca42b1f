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

/* Settings of the runtime, defined once per server process by each module's start. */
void dari_define_settings(void);

#define DARI_COMMIT_WANTED_SETTING "gvb.commit_wanted"
#define DARI_SQLCA_SETTING "gvb.sqlca"

#ifdef __cplusplus
}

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
