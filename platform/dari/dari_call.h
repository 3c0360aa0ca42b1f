// The CALL side of a procedure: PostgreSQL calls the module's entry point with the IN
// arguments; this builds the parameter area, runs the procedure with a runtime session and
// turns the OUT entries into the CALL's result row (one column per OUT parameter).
#ifndef DARI_CALL_H
#define DARI_CALL_H

#include "dari/dari_pg.h"
#include "dari/dari_sqlda.h"

/* Runs entry for a CALL of the procedure that signature describes. The declared argument
   and result types must match the signature, else the CALL fails before the entry runs.
   The SQLCA the entry hands back is reported in "gvb.sqlca" ("<SQLCODE>,<SQLSTATE>") for
   the rest of the transaction; a procedure that reports through its SQLCA fails the CALL
   with its failing statement's error. */
Datum dari_call(FunctionCallInfo fcinfo, const dari_signature* signature, dari_entry entry);

#endif
