// DB2's SQLSTATE and native SQLCODE for a PostgreSQL SQLSTATE, as the stored procedures'
// SQLCA reports them: the routine column of the one table in platform/sqlstate.
#ifndef DARI_SQLSTATE_H
#define DARI_SQLSTATE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Writes DB2's SQLSTATE (5 characters and a NUL) for pg_sqlstate and answers the native
   SQLCODE. The statement's text decides where one PostgreSQL state stands for two of DB2's
   (an index or a table, a deleted parent row or a missing one); input_count is the number of
   values bound to it. */
int32_t dari_map_sqlstate(const char* pg_sqlstate, const char* sql, int input_count, char db2_sqlstate[6]);

#ifdef __cplusplus
}
#endif

#endif
