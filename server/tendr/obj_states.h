// Versions, states and the state tree: the workers behind the version and state requests, the
// id lists of versioned SQL, and the definition changes of the STATES, STATE_LINEAGES and
// VERSIONS rows with the shared memory kept in step.
#ifndef GVB_TENDR_OBJ_STATES_H
#define GVB_TENDR_OBJ_STATES_H

#include <stdint.h>

#include "tendr/obj_definitions.h"
#include "tendr/tendr_server.h"

/* Statuses of these workers. */
#define GVB_NO_PERMISSION (-25)
#define GVB_STATE_HAS_CHILDREN (-175)
#define GVB_PARENT_STATE_OPEN (-176)
#define GVB_STATE_USED_BY_VERSION (-179)
#define GVB_INVALID_VERSION_NAME (-171)
#define GVB_STATE_MISSING (-172)
#define GVB_NEGATIVE_ID (-181)
#define GVB_STATE_BEING_CHANGED (-191)
#define GVB_STATE_LOCKS_PRESENT (-192)

/* Object type and application of version locks among the object locks. */
#define VERSION_LOCK_OBJECT_TYPE 1
#define VERSION_LOCK_APPLICATION 999

/* The connected database user (upper case) and whether it is the administrative user GVB. */
const char* tendr_current_user(void);
int tendr_user_is_admin(server_handle* server);
/* An automatic state lock (type 4 or 5) for one request: a conflict (-49) is reported as -191,
   the connection's error record saying that the user may not do the action (the request's own
   words, "close state 12") while another connection holds a lock on the state. */
int state_auto_lock(server_handle* server, int32_t state_id, int lock_type, const char* action);

/* Versions. */
int version_check_access(server_handle* server, const VERSION* version, int mode);
/* Who may lock a version: a reader shared (else -126, as if it were not there), one who may
   move it exclusively (else -25). The second reads the version by its id first. */
int version_lock_allowed(server_handle* server, const VERSION* version, int lock_type);
int version_lock_allowed_by_id(server_handle* server, int32_t version_id, int lock_type);
int version_lock_add(server_handle* server, int32_t version_id, int lock_type);
int version_lock_delete(server_handle* server, int32_t version_id, int automatic);
int default_state_refresh(server_handle* server, const VERSION* version);
int version_create(server_handle* server, VERSION* version, int16_t creation_flag);
int version_alter(server_handle* server, const VERSION* version);
int version_delete(server_handle* server, const char* name);
int version_rename(server_handle* server, const char* old_name, const char* new_name);
int version_change_state(server_handle* server, const VERSION* version, int32_t state_id);
int version_get(server_handle* server, const char* name, VERSION* version);
int version_get_by_id(server_handle* server, int32_t version_id, VERSION* version);
int version_get_list(server_handle* server, const char* where, VERSION** list, int32_t* count);
void version_list_free(VERSION* list);
int version_lock(server_handle* server, const char* name, int lock_type);
int version_unlock(server_handle* server, const char* name);
int version_get_locks(server_handle* server, const char* name, GV_VERSION_LOCK** list, int32_t* count);
void version_lock_list_free(GV_VERSION_LOCK* list);

/* States. */
int state_check_access(server_handle* server, const STATE* state, int mode);
int state_insert_child(server_handle* server, STATE* state, const STATE* parent);
int state_create(server_handle* server, STATE* state, int32_t parent_id);
int state_open(server_handle* server, int32_t state_id);
int state_close(server_handle* server, int32_t state_id);
int state_lock(server_handle* server, int32_t state_id, int lock_type);
int state_unlock(server_handle* server, int32_t state_id);
int state_get(server_handle* server, int32_t state_id, STATE* state);
int state_get_list(server_handle* server, const char* where, STATE** list, int32_t* count);
void state_list_free(int32_t count, STATE* list);
int state_delete(server_handle* server, int32_t state_id, int checking);
int state_delete_layer(server_handle* server, int32_t lower_id, int32_t upper_id);

/* The state tree. */
int state_merge(server_handle* server, int32_t parent_id, int32_t merged_id, STATE* new_state);
int state_trim_tree(server_handle* server, int32_t upper_id, int32_t lower_id, int locking);
int state_compress_tree(server_handle* server);

/* Id lists for versioned SQL (heap texts the caller frees). */
int id_list_string(const int32_t* ids, int32_t count, char** text);
int lineage_ids_from(const STATE* state, int32_t ancestor_id, int include_self, char** text);
int sublineage_ids(const STATE* state, const STATE* other, char** text);
int state_lineage_string(server_handle* server, const STATE* state, char** text);
int state_partial_lineage_string(server_handle* server, const STATE* state, int32_t ancestor_id, char** text);
int state_sublineage_string(server_handle* server, const STATE* state, const STATE* other, char** text);
int state_list_string(server_handle* server, const int32_t* ids, int32_t count, char** text);
int state_list_string_free(server_handle* server, char* text);

#endif
