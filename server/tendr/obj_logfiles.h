// Log-file workers: thin wrappers of the database layer's log-file calls. A failure leaves the
// database layer's error record in the connection's. They check no read-only flag and open no
// transaction: log files are the user's own working data, bracketed by the database layer.
#ifndef GVB_TENDR_OBJ_LOGFILES_H
#define GVB_TENDR_OBJ_LOGFILES_H

#include <stdint.h>

#include "system/gvb_query_records.h"
#include "system/gvb_records.h"

struct server_handle;

/* log_set_type's types. */
#define LOG_TYPE_PERSISTENT 1
#define LOG_TYPE_TEMPORARY 2

#ifdef __cplusplus
extern "C" {
#endif

int log_create(struct server_handle* s, LOGFILE* logfile);
int log_delete(struct server_handle* s, const char* name);
int log_alter(struct server_handle* s, LOGFILE* logfile);
int log_get_by_name(struct server_handle* s, const char* name, LOGFILE* logfile);
/* Lists are one allocation the caller frees with free(). */
int log_get_by_owner(struct server_handle* s, const char* owner, int32_t* count, LOGFILE** list);
int log_get_by_table(struct server_handle* s, const char* owner, const char* table, int32_t* count, LOGFILE** list);
int log_get_open_info(struct server_handle* s, int32_t descriptor, LOGFILE* logfile);
int log_count_ids(struct server_handle* s, LOGFILE* logfile, int32_t* count);
/* 0 while more ids may follow, -4 with the last ones. */
int log_get_id_list(struct server_handle* s, int32_t descriptor, int32_t maximum, int32_t* ids, int32_t* count);
int log_delete_id_list(struct server_handle* s, int32_t descriptor, const int32_t* ids, int32_t count);
int log_add_ids(struct server_handle* s, int32_t descriptor, const int32_t* ids, int32_t count);
int log_close(struct server_handle* s, int32_t descriptor);
int log_copy(struct server_handle* s, const char* source, const char* target);
/* name: room for 226 bytes. */
int log_make_name(struct server_handle* s, char* name);
int log_grant_access(struct server_handle* s, const char* owner, const char* user);
int log_revoke_access(struct server_handle* s, const char* owner, const char* user);

/* Opens for the table's layer; mode 2 gives the stored table name back in table (226 bytes). */
int log_open(struct server_handle* s, const char* name, char* table, const char* column, int32_t mode,
             int32_t persistent, int32_t* descriptor);
int log_open_by_info(struct server_handle* s, LOGFILE* logfile, int32_t mode, int32_t* descriptor);
int log_count(struct server_handle* s, int32_t descriptor, int32_t* count);
int log_sort(struct server_handle* s, const char* name, int32_t* count);
/* Type 1 persistent, 2 temporary; else -66 without a change. */
int log_set_type(struct server_handle* s, const char* name, int32_t type);
/* The number of ids of the result, or a negative status. */
int log_combine(struct server_handle* s, const char* first, const char* second, const char* result,
                int32_t operation);

/* The extent of the construct's rows that the log file names, and their z range. */
int envelope_get_by_log(struct server_handle* s, const char* name, const GV_SQL_CONSTRUCT* construct,
                        GV_ENVELOPE* envelope, double* zmin, double* zmax);

#ifdef __cplusplus
}
#endif

#endif
