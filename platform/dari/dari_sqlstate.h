// DB2's SQLSTATE and native SQLCODE for a PostgreSQL SQLSTATE: the diagnostics that callers
// of the database layers test. Pure data; usable inside and outside the server.
#ifndef DARI_SQLSTATE_H
#define DARI_SQLSTATE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The kind of object a statement creates or drops, where PostgreSQL gives one SQLSTATE
   for two of DB2's (an existing table or index, a missing index or trigger). */
typedef enum { DARI_OBJECT_OTHER, DARI_OBJECT_INDEX } dari_object_kind;

/* Writes DB2's SQLSTATE (5 characters and a NUL) for pg_sqlstate and answers the native
   SQLCODE. A state without an entry keeps its text and answers -901 (system error). */
int32_t dari_map_sqlstate(const char* pg_sqlstate, dari_object_kind kind, char db2_sqlstate[6]);

#ifdef __cplusplus
}
#endif

#endif
