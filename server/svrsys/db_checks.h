// The checks an instance runs before it serves clients: the stored procedures of the current
// release, the system tables, and the creation of a missing system catalogue.
#ifndef GVB_DB_CHECKS_H
#define GVB_DB_CHECKS_H

#include "svrsys/db_dbtune.h"

#ifdef __cplusplus
extern "C" {
#endif

#define DB_RELEASE_TEXT "8.1.1"
#define DB_RELEASE_NUMBER 81100
#define DB_RELEASE_LOWEST 81000
#define DB_RELEASE_HIGHEST 81999
#define DB_PROCEDURE_RELEASE_LOWEST 11

struct DB_INSTANCE;

/* 0 when the 45 procedures exist under the administrative schema and the procedure library
   answers a release of at least 11; -1 when not; -51 (detail in the instance record), the
   prepare's code or the CLI code of a failed allocation otherwise. Binds the package again. */
int DB_instance_stored_procedures_exists(struct DB_INSTANCE* instance);
/* 0: a direct connection checks nothing more. */
int DB_instance_system_tables_exists(struct DB_INSTANCE* instance);
/* Checks the release row and creates every missing system table in a fixed order, printing
   its progress on the standard error stream: 0, or the first failure. */
int DB_instance_system_tables_create(struct DB_INSTANCE* instance, const DBTUNE_SYSTEM_STORAGE* storage);

#ifdef __cplusplus
}
#endif

#endif
