/* DB2's diagnostics for a PostgreSQL SQLSTATE: the state the CLI's diagnostic record reports,
   the state of the SQLCA, the state the stored procedures' SQLCA reports, and the native
   SQLCODE. One table serves the CLI layer and the stored-procedure runtime. */
#ifndef GVB_SQLSTATE_MAP_H
#define GVB_SQLSTATE_MAP_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* What a statement does, where PostgreSQL gives one state for two of DB2's: an existing
   table or index, a missing index or other object, a missing procedure or function, a
   foreign key broken by a child row, by deleting its parent or by updating the parent's key,
   the last two under the rule NO ACTION or RESTRICT (DB2 answers 23504 and 23001; PostgreSQL
   23503 for both); a statement whose lock waits are bounded statement by statement (a time-out
   undoes it alone: DB2's 57033, where a time-out that rolls the unit of work back is 40001;
   PostgreSQL 55P03 for both). */
typedef enum {
  SQLSTATE_STATEMENT_OTHER = 0,
  SQLSTATE_STATEMENT_CREATE_INDEX,
  SQLSTATE_STATEMENT_DROP_INDEX,
  SQLSTATE_STATEMENT_DROP_PROCEDURE,
  SQLSTATE_STATEMENT_DELETE,
  SQLSTATE_STATEMENT_DELETE_RESTRICT,
  SQLSTATE_STATEMENT_UPDATE_PARENT,
  SQLSTATE_STATEMENT_UPDATE_PARENT_RESTRICT,
  SQLSTATE_STATEMENT_BOUNDED_WAIT
} sqlstate_statement;

typedef struct sqlstate_db2 {
  char cli_state[6];     /* the CLI's diagnostic record (SQLGetDiagRec) */
  char dbms_state[6];    /* the SQLCA of a CLI statement */
  char routine_state[6]; /* the SQLCA of a stored procedure's statement */
  int32_t sqlcode;       /* the native code of both */
} sqlstate_db2;

/* DB2's answer to a PostgreSQL state. parameter_count is the number of values bound to the
   statement: a value too long for its column is -302 when it can have come from a parameter
   and -433 when it is written in the statement. A state without a row: class 38 (external
   routine) -443, a state raised by a routine or trigger (class P0 or letters other than the
   server's internal class XX) -438, class 08
   the communication failure -30081, any other keeps its text with -901; no state at all is
   the general error (HY000, 58004). */
sqlstate_db2 sqlstate_to_db2(const char* pg_state, sqlstate_statement statement, int parameter_count);

/* The kind of an SQL text by its leading words (comments and blanks skipped). */
sqlstate_statement sqlstate_statement_of(const char* sql);

#ifdef __cplusplus
}
#endif

#endif
