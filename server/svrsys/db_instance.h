// The instance context of a process: opening connects the process to the database as a user,
// takes over the caller's configuration and callbacks and makes the context current. Around it:
// the extended error, user names and the administrator's password check, counts, the id seeds
// of the shared allocators and the release row.
#ifndef GVB_DB_INSTANCE_H
#define GVB_DB_INSTANCE_H

#include <stdint.h>

#include "svrsys/codepage.h"
#include "svrsys/db_core.h"
#include "system/gvb_records.h"
#include "system/gvs_bitmap.h"

#ifdef __cplusplus
extern "C" {
#endif

#define DB_LOGIN_REFUSED_DBA (-93)     /* administrator open refused, or wrong password */
#define DB_INVALID_LAYER_NUMBER (-28)
#define DB_INVALID_RASCOL_NUMBER (-227)


/* Opening and closing. */
int DB_instance_open(const char* database, const char* user, const char* password,
                     const DB_INSTANCE_CONFIG* config, DB_INSTANCE** instance);
int DB_instance_open_as_dba(const char* password, const DB_INSTANCE_CONFIG* config, DB_INSTANCE** instance);
int DB_instance_close(DB_INSTANCE* instance);

/* Extended error. */
DB_XERR DB_instance_get_xerr(DB_INSTANCE* instance);
int DB_instance_clear_xerr(DB_INSTANCE* instance);

/* Identity and passwords. */
int DB_instance_get_admin_database(DB_INSTANCE* instance, char* name);
int DB_instance_get_current_user(DB_INSTANCE* instance, char* name);
int DB_instance_get_admin_user(DB_INSTANCE* instance, char* name);
int DB_instance_get_real_user(DB_INSTANCE* instance, char* name);
int DB_instance_user_is_gvb_admin(DB_INSTANCE* instance, const char* user);
int DB_instance_check_password(const char* password);
int DB_instance_check_dba_password(DB_INSTANCE* instance, const char* password);
int DB_instance_lock(DB_INSTANCE* instance);

/* Counts. */
int DB_instance_get_layer_count(DB_INSTANCE* instance, int* count);
int DB_instance_get_state_count(DB_INSTANCE* instance, int* count);
int DB_instance_get_rascol_count(DB_INSTANCE* instance, int* count);
int DB_instance_get_metadata_count(DB_INSTANCE* instance, const char* where_clause, int* count);
int DB_instance_get_metadata_count_by_table(DB_INSTANCE* instance, const char* object_name, int* count);

/* Id seeds of the shared allocators. */
int DB_instance_get_layer_number_bitmap(DB_INSTANCE* instance, int n, Bitmap** bitmap);
int DB_instance_get_rascol_number_bitmap(DB_INSTANCE* instance, int n, Bitmap** bitmap);
int DB_instance_get_max_version_id(DB_INSTANCE* instance, int* id);
int DB_instance_get_max_metadata_id(DB_INSTANCE* instance, int* id);
int DB_instance_get_max_state_id(DB_INSTANCE* instance, int* id);
int DB_instance_get_max_locator_id(DB_INSTANCE* instance, int* id);

/* The release row. */
int DB_instance_get_release(DB_INSTANCE* instance, RELEASE* release);
int DB_instance_update_release(DB_INSTANCE* instance, int old_release, const RELEASE* release);

/* One run of the administrator's maintenance (a compression, a trim, a deletion of states) begins
   (1) or ends (0): inside it each table owner's code has one bound over all the owner's tables
   (OWNERCODESECONDS). A read of the session's own, ended unless a client's transaction is open. */
int DB_instance_maintenance_run(DB_INSTANCE* instance, int begins);

/* Entry points that have nothing to do here. */
int DB_instance_compress_log_start(DB_INSTANCE* instance);
int DB_instance_compress_log_finish(DB_INSTANCE* instance);
int DB_instance_update_system_table_stats(DB_INSTANCE* instance);
int DB_instance_has_dbs_tables(DB_INSTANCE* instance);


#ifdef __cplusplus
}
#endif

#endif
