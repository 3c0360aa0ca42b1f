// Log files of the catalogue data access: named, stored sets of row ids of one registered table
// or layer, kept in each user's gvb_logfiles and gvb_logfile_data tables, persistent or living
// only as long as the connection that made them; open descriptors write and read their ids.
// The module's state (connection tag, counters, descriptors) is held by the instance record.
#ifndef GVB_CATALOG_LOGFILES_H
#define GVB_CATALOG_LOGFILES_H

#include "svrsys/db_hooks.h"
#include "system/gvb_records.h"

#ifdef __cplusplus
extern "C" {
#endif

#define DB_LOG_FINISHED (-4)        /* "Stream finished" */
#define DB_LOG_NOT_FOUND (-43)      /* "Logfile not found" */
#define DB_LOG_NOT_OPEN (-45)       /* "Logfile is not open." */
#define DB_LOG_OPEN_ELSEWHERE (-46) /* "Error while reading or writing logfile" */
#define DB_LOG_LAYER_MISMATCH (-24) /* "Layer mismatch" */
#define DB_LOG_EXISTS (-252)        /* "Log file already exists" */
#define DB_LOG_IS_OPEN (-253)       /* "Log file is open" */
#define DB_LOG_TABLES_FAILED (-288) /* the log-file tables could not be made */

/* Flag bits. */
#define DB_LOG_PERSISTENT 1
#define DB_LOG_TARGET_TABLE 2
#define DB_LOG_TARGET_LAYER 4

/* Tables. */
int DB_log_system_tables_exist(struct DB_INSTANCE* instance);
int DB_log_system_tables_create(struct DB_INSTANCE* instance);
/* Start and end of the module for the instance's connection; end writes what descriptors
   still buffer and answers the first failure of that. */
int DB_log_init(struct DB_INSTANCE* instance);
int DB_log_end(struct DB_INSTANCE* instance);

int DB_log_make_name(struct DB_INSTANCE* instance, char* name);
int DB_log_create(struct DB_INSTANCE* instance, LOGFILE* logfile);
int DB_log_delete(struct DB_INSTANCE* instance, const char* logfile_name);
int DB_log_alter(struct DB_INSTANCE* instance, LOGFILE* logfile);
int DB_log_get_by_name(struct DB_INSTANCE* instance, const char* name, LOGFILE* logfile);
/* The list is one allocation the caller frees with free(). */
int DB_log_get_by_owner(struct DB_INSTANCE* instance, const char* owner, LOGFILE** list, int* count);
int DB_log_get_by_table(struct DB_INSTANCE* instance, const char* owner, const char* table, LOGFILE** list,
                        int* count);
int DB_log_count(struct DB_INSTANCE* instance, LOGFILE* logfile, int* count);

/* Modes: 0 read, 1 create or empty and write, 2 append, 3 create new and write. */
int DB_log_open(struct DB_INSTANCE* instance, LOGFILE* logfile, int mode, int* descriptor);
int DB_log_close(struct DB_INSTANCE* instance, int descriptor);
int DB_log_get_by_fdes(struct DB_INSTANCE* instance, int descriptor, LOGFILE* logfile);
int DB_log_add_id_list(struct DB_INSTANCE* instance, int descriptor, const int* ids, int count);
int DB_log_delete_id_list(struct DB_INSTANCE* instance, int descriptor, const int* ids, int count);
/* -4 once the ids are exhausted (the last ids come with it). */
int DB_log_get_id_list(struct DB_INSTANCE* instance, int descriptor, int max, int* ids, int* count);
int DB_log_add_query_ids(struct DB_INSTANCE* instance, int descriptor, const char* unused, const char* join,
                         const char* condition);
int DB_log_grant_access(struct DB_INSTANCE* instance, const char* owner, const char* grantee);
int DB_log_revoke_access(struct DB_INSTANCE* instance, const char* owner, const char* grantee);

/* Set operations on whole log files. Operations of combine: 1 intersection, 2 union,
   3 difference, 4 symmetric difference. */
int DB_log_copy(struct DB_INSTANCE* instance, const char* source, const char* target);
int DB_log_sort(struct DB_INSTANCE* instance, const char* name, int* count);
int DB_log_combine(struct DB_INSTANCE* instance, const char* first, const char* second, const char* target,
                   int operation, int* count);

#ifdef __cplusplus
}
#endif

#endif
