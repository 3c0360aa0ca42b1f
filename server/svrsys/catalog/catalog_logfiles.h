// Log files of the catalogue data access: named, persistent sets of feature ids kept in the
// per-user log-file tables.
#ifndef GVB_CATALOG_LOGFILES_H
#define GVB_CATALOG_LOGFILES_H

#include "svrsys/db_hooks.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Deletes a log file's row: 0, DB_LOGFILES_NOT_SET_UP (-44) while the log-file tables are not
   set up, or a failure status. */
int DB_log_delete(struct DB_INSTANCE* instance, const char* logfile_name);

#ifdef __cplusplus
}
#endif

#endif
