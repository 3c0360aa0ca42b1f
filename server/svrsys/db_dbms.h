// What the frame asks of the DBMS description: the current database, the library of the
// stored procedures and the check of unquoted identifiers.
#ifndef GVB_DB_DBMS_H
#define GVB_DB_DBMS_H

#ifdef __cplusplus
extern "C" {
#endif

#define DB_NOT_AN_IDENTIFIER (-322)

struct DB_INSTANCE;

/* The connection's database name (at most 31 characters). A failure stores the DBMS error in
   the instance record and leaves the name as it was. */
void DB_database_get_current(struct DB_INSTANCE* instance, char* name);
/* "gvbsrvsp", the library of the stored procedures. */
int db_get_procedure_library(char* name);
/* 0 when the identifier can stand unquoted in SQL (a letter or '_', then letters, digits, '_'
   and '.'), -322 when not, -12 when memory fails. A null or empty identifier is acceptable. */
int DB_check_identifier(struct DB_INSTANCE* instance, const char* identifier);

#ifdef __cplusplus
}
#endif

#endif
