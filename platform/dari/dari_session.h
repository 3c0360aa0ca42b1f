// The runtime session of one procedure call (shared by the runtime and the CALL side).
#ifndef DARI_SESSION_H
#define DARI_SESSION_H

#include "dari/dari_pg.h"
#include "dari/dari_runtime.h"

struct dari_session {
  MemoryContext caller_context;  // outlives the statements and their subtransactions
  bool connected;                // SPI is connected
  bool failed;                   // the last statement failed or found no row
  bool in_unit;                  // a unit of statements is open (dari_unit_begin)
  ResourceOwner unit_owner;      // the resource owner outside the unit
  char pg_sqlstate[6];           // PostgreSQL's state of that outcome
  char sqlstate[6];              // DB2's
  int32_t native_code;
  char message[1025];
};

void dari_session_begin(dari_session* session);
// Ends the call: an open unit is undone, SPI is left.
void dari_session_end(dari_session* session);
// Ends the call on an error the procedure did not catch: an open unit is undone and the
// error raised again. Only inside the PG_CATCH of the call.
[[noreturn]] void dari_session_abandon(dari_session* session);

// Records an outcome other than success of the statement sql with input_count values bound:
// DB2's code and state in the SQLCA, the diagnostics in the session.
void dari_record_outcome(dari_session* session, dari_sqlca* sqlca, const char* sql, int input_count,
                         const char* pg_sqlstate, const char* message);

// The bound values of one statement, in the current memory context.
struct dari_bound_inputs {
  Oid* types;
  Datum* values;
  char* nulls;
};
dari_bound_inputs dari_bind_inputs(const dari_hostvar* inputs, int input_count);

#endif
