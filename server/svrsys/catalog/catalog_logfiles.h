// Log files of the catalogue data access: named, persistent sets of feature ids kept in the
// per-user log-file tables. The log-file tables come with the log-file data access; until it
// is built every operation answers -44 (log files are not set up).
#ifndef GVB_CATALOG_LOGFILES_H
#define GVB_CATALOG_LOGFILES_H

#include "svrsys/db_hooks.h"
#include "system/gvb_records.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Deletes a log file's row: 0, DB_LOGFILES_NOT_SET_UP (-44) while the log-file tables are not
   set up, or a failure status. */
int DB_log_delete(struct DB_INSTANCE* instance, const char* logfile_name);
/* Mode 1 opens or creates the log file the record describes and fills its ids: 0, -44, -66. */
int DB_log_open(struct DB_INSTANCE* instance, LOGFILE* logfile, int mode, int* descriptor);
/* 0, -44, -45 (not open). */
int DB_log_close(struct DB_INSTANCE* instance, int descriptor);
/* A new temporary log-file name "%s.XX%.8d_%d": 0, -44. */
int DB_log_make_name(struct DB_INSTANCE* instance, char* name);
int DB_log_get_by_fdes(struct DB_INSTANCE* instance, int descriptor, LOGFILE* logfile);
/* Adds the ids above 0: 0 (also for count 0), -44, -45, -66. */
int DB_log_add_id_list(struct DB_INSTANCE* instance, int descriptor, const int* ids, int count);
/* Adds the ids of the rows that satisfy the condition: 0, -44, -45. */
int DB_log_add_query_ids(struct DB_INSTANCE* instance, int descriptor, const char* unused, const char* join,
                         const char* condition);

#ifdef __cplusplus
}
#endif

#endif
