/* The client API's states, versions, row and object locks, log files and instance
   administration. Included by gvb81.h. */
#ifndef GVB_STATES_H
#define GVB_STATES_H

#include <stdint.h>

#include <gvb81.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Records the library creates and frees; their fields are reached through the calls below. */
typedef struct STATE GV_STATEINFO;
/* Incomplete types like the state record: programs get them from the create calls or in lists, and
   release them with the matching free call. */
typedef struct VERSION GV_VERSIONINFO;
typedef struct GV_OBJECT_LOCK GV_OBJECTLOCKINFO;
typedef struct loginfo GV_LOGINFO;

/* Records handed to the caller in arrays; the library's own code takes the wire records of the
   same names and layouts. */
#ifndef GVB_RECORDS_H
typedef struct GV_VERSION_LOCK {
  /* 36 bytes hold up to 35 characters and a terminator. With the 4-byte lock type the record takes
     40 bytes without padding, the stride of the array GV_version_get_locks returns. */
  char user_name[36];
  int32_t lock_type;
} GV_VERSION_LOCK;

/* A single record that the caller provides to GV_instance_status, so nothing needs freeing. */
typedef struct GV_INSTANCE_STATUS {
  RELEASE release;
  int32_t connected_servers;
  int32_t listener_state;
} GV_INSTANCE_STATUS;

/* The integers take 12 bytes and the names 99, so 111 bytes are in use and alignment rounds the
   record up to 112. Each name has room for 32 characters and a terminator. */
typedef struct GV_INSTANCE_USER {
  /* The lock and statistics records carry a pid too, which lets a caller match their entries to a
     user. */
  int32_t pid;
  int32_t xdr_client;
  int32_t connect_time;
  char platform[33];
  char host_name[33];
  char user_name[33];
} GV_INSTANCE_USER;

/* Nine 32-bit integers, 36 bytes with no padding. A field added or moved here has to be added or
   moved in the wire record too, since the library treats the two as one layout. */
typedef struct GV_INSTANCE_STATS {
  int32_t pid;
  int32_t features_read;
  int32_t features_written;
  int32_t requests;
  int32_t locks;
  int32_t partial_buffers;
  int32_t buffers_sent;
  int32_t buffered_features;
  int32_t buffered_kbytes;
} GV_INSTANCE_STATS;

typedef struct GV_INSTANCE_LOCK {
  int32_t pid;
  /* A 16-bit number followed by a 32-bit one: the compiler leaves two bytes between them, so the
     record is 12 bytes, not 10, and its raw bytes shouldn't be compared. */
  int16_t layer_number;
  int32_t lock_type;
} GV_INSTANCE_LOCK;

typedef struct GV_INSTANCE_STATE_LOCK {
  int32_t pid;
  int32_t state_id;
  /* 16 bits here, but 32 in GV_INSTANCE_LOCK and GV_VERSION_LOCK. Code that copies entries between
     these records must assign field by field. */
  int16_t lock_type;
} GV_INSTANCE_STATE_LOCK;

/* Has the same shape as the state and version lock records but stays a separate type, so the
   compiler can catch a list passed to the wrong free call. */
typedef struct GV_INSTANCE_TABLE_LOCK {
  int32_t pid;
  int32_t registration_id;
  int16_t lock_type;
} GV_INSTANCE_TABLE_LOCK;

typedef struct GV_INSTANCE_VERSION_LOCK {
  int32_t pid;
  int32_t version_id;
  int16_t lock_type;
} GV_INSTANCE_VERSION_LOCK;

/* Fields are laid out in wire order: 27 integers (108 bytes), three paths of 512 bytes, then 6
   more integers, 1668 bytes in all. New fields can't be slipped in on one side alone. */
typedef struct GV_INSTANCE_CONFIG {
  int32_t connections;
  int32_t locks;
  int32_t statelocks;
  int32_t maxtablelocks;
  int32_t objectlocks;
  int32_t timeout;
  int32_t minbufsize;
  int32_t maxbufsize;
  int32_t minbufobjects;
  /* Keeps its place in the layout. Without it maxblobsize would move from byte 40 to byte 36, and
     every later field with it. */
  int32_t unused;
  int32_t maxblobsize;
  int32_t blobmem;
  int32_t autocommit;
  int32_t maxinitialfeats;
  int32_t maxdistinct;
  int32_t maxstreams;
  int32_t streampoolsize;
  int32_t layers;
  int32_t registrations;
  int32_t rastercolumns;
  int32_t shapeptsbufsize;
  int32_t attrbufsize;
  int32_t blobbufsize;
  int32_t rasterbufsize;
  int32_t maxarraysize;
  int32_t maxarraybytes;
  int32_t maxtimediff;
  /* Each of the three paths has room for 511 characters and a terminator. */
  char home_dir[512];
  char log_dir[512];
  char tmp_dir[512];
  int32_t dbms_id;
  int32_t dbms_properties;
  int32_t connected_servers;
  int32_t statecaching;
  int32_t tcpkeepalive;
  int32_t readonly;
} GV_INSTANCE_CONFIG;
#endif

/* Version access values. */
#define GV_VERSION_ACCESS_PUBLIC 0
/* The access values are an enumeration, not bits, and public is 0, so a zeroed access value reads
   as public. */
#define GV_VERSION_ACCESS_PROTECTED 1
#define GV_VERSION_ACCESS_PRIVATE 2

/* Log files: target kinds, persistence, open modes and combine operations. */
#define GV_LOG_TARGET_TABLE 1
#define GV_LOG_TARGET_LAYER 2
#define GV_LOG_PERSISTENT 1
/* Neither persistence value is 0, so a plain truth test would take a temporary log for a
   persistent one; compare with the names. */
#define GV_LOG_TEMPORARY 2
#define GV_LOG_READ 0
#define GV_LOG_OPEN_OR_CREATE 1
/* Open modes can't be combined: open-or-create | append is 1 | 2 = 3, which is the create mode. */
#define GV_LOG_APPEND 2
#define GV_LOG_CREATE 3
#define GV_LOG_INTERSECTION 1
#define GV_LOG_UNION 2
/* The order of the two input logs matters for this operation, while intersection, union and
   symmetric difference give the same set either way. */
#define GV_LOG_DIFFERENCE 3
#define GV_LOG_SYMMETRIC_DIFFERENCE 4

/* Instance control commands. */
#define GV_INSTANCE_SHUTDOWN 1
#define GV_INSTANCE_PAUSE 2
#define GV_INSTANCE_RESUME 3
#define GV_INSTANCE_STOP_SERVER 4
#define GV_INSTANCE_STOP_ALL_SERVERS 5
#define GV_INSTANCE_START 6

/* ---- states ---- */
int GV_stateinfo_create(GV_STATEINFO** info);
/* Releases one record from GV_stateinfo_create. Lists go to GV_state_free_info_list, which also
   takes the states from GV_table_get_mvedit_states. */
void GV_stateinfo_free(GV_STATEINFO* info);
int GV_stateinfo_duplicate(const GV_STATEINFO* source, GV_STATEINFO* target);
/* States have getters but no field setters, so a program changes a state through the GV_state
   calls and then reads the record again. */
int GV_stateinfo_get_id(const GV_STATEINFO* info, int32_t* id);
int GV_stateinfo_get_owner(const GV_STATEINFO* info, char* owner);
int GV_stateinfo_get_creation_time(const GV_STATEINFO* info, GV_DATE* time);
int GV_stateinfo_get_closing_time(const GV_STATEINFO* info, GV_DATE* time);
int GV_stateinfo_is_open(const GV_STATEINFO* info);
/* The ids come in an array made by the library; keep the count, since GV_stateinfo_free_lineage
   asks for it. */
int GV_stateinfo_get_lineage(const GV_STATEINFO* info, int32_t** ids, int32_t* count);
void GV_stateinfo_free_lineage(int32_t count, int32_t* ids);
int GV_stateinfo_get_parent(const GV_STATEINFO* info, int32_t* parent_id);

/* The new state's details are written to result, not to new_state, which is const. The parent is
   given by id, so its record isn't needed. */
int GV_state_create(GV_CONNECTION* connection, const GV_STATEINFO* new_state, int32_t parent_id,
                    GV_STATEINFO* result);
int GV_state_open(GV_CONNECTION* connection, int32_t state_id);
int GV_state_close(GV_CONNECTION* connection, int32_t state_id);
int GV_state_delete(GV_CONNECTION* connection, int32_t state_id);
/* Names a range of ids instead of a list, so the ids between the two ends need not be known to the
   caller. */
int GV_state_delete_range(GV_CONNECTION* connection, int32_t first_id, int32_t last_id);
int GV_state_lock(GV_CONNECTION* connection, int32_t state_id);
int GV_state_free_lock(GV_CONNECTION* connection, int32_t state_id);
int GV_state_merge(GV_CONNECTION* connection, int32_t state1, int32_t state2, GV_STATEINFO* result);
int GV_state_trim_tree(GV_CONNECTION* connection, int32_t first_id, int32_t last_id);
/* Takes neither a state nor a range, so the caller can't limit it to a part of the tree as
   GV_state_trim_tree allows. */
int GV_state_compress_tree(GV_CONNECTION* connection);
int GV_state_get_info(GV_CONNECTION* connection, int32_t state_id, GV_STATEINFO* info);
/* Here the library makes the records and the array, whereas GV_state_get_info fills one record the
   caller created. */
int GV_state_get_info_list(GV_CONNECTION* connection, const char* condition, GV_STATEINFO*** list, int32_t* count);
void GV_state_free_info_list(int32_t count, GV_STATEINFO** list);

/* ---- versions ---- */
int GV_versioninfo_create(GV_VERSIONINFO** info);
void GV_versioninfo_free(GV_VERSIONINFO* info);
int GV_versioninfo_duplicate(const GV_VERSIONINFO* source, GV_VERSIONINFO* target);
int GV_versioninfo_get_name(const GV_VERSIONINFO* info, char* name);
int GV_versioninfo_set_name(GV_VERSIONINFO* info, const char* name);
/* The id, creation time and parent id can be read but not set; name, state id, access, description
   and parent name can be set before a create or alter. */
int GV_versioninfo_get_id(const GV_VERSIONINFO* info, int32_t* id);
int GV_versioninfo_get_state_id(const GV_VERSIONINFO* info, int32_t* state_id);
int GV_versioninfo_set_state_id(GV_VERSIONINFO* info, int32_t state_id);
int GV_versioninfo_get_access(const GV_VERSIONINFO* info, int32_t* access);
int GV_versioninfo_set_access(GV_VERSIONINFO* info, int32_t access);
int GV_versioninfo_get_description(const GV_VERSIONINFO* info, char* description);
int GV_versioninfo_set_description(GV_VERSIONINFO* info, const char* description);
int GV_versioninfo_get_creation_time(const GV_VERSIONINFO* info, GV_DATE* time);
int GV_versioninfo_get_parent_id(const GV_VERSIONINFO* info, int32_t* parent_id);
int GV_versioninfo_get_parent_name(const GV_VERSIONINFO* info, char* parent_name);
/* The parent is chosen by name; there is no setter for the parent's id. */
int GV_versioninfo_set_parent_name(GV_VERSIONINFO* info, const char* parent_name);

int GV_version_create(GV_CONNECTION* connection, const GV_VERSIONINFO* version, int16_t flag, GV_VERSIONINFO* result);
int GV_version_alter(GV_CONNECTION* connection, const GV_VERSIONINFO* version);
/* The version record is const and the new state is a separate argument, so the caller's record
   keeps its old state id. Fetch it again before relying on it. */
int GV_version_change_state(GV_CONNECTION* connection, const GV_VERSIONINFO* version, int32_t state_id);
int GV_version_delete(GV_CONNECTION* connection, const char* name);
/* Versions are addressed by name in most calls, so code that stored the old name must switch to
   the new one; the id is a second key through GV_version_get_info_by_id. */
int GV_version_rename(GV_CONNECTION* connection, const char* old_name, const char* new_name);
int GV_version_get_info(GV_CONNECTION* connection, const char* name, GV_VERSIONINFO* result);
int GV_version_get_info_by_id(GV_CONNECTION* connection, int32_t id, GV_VERSIONINFO* result);
int GV_version_get_info_list(GV_CONNECTION* connection, const char* condition, GV_VERSIONINFO*** list,
                             int32_t* count);
void GV_version_free_info_list(int32_t count, GV_VERSIONINFO** list);
int GV_version_lock(GV_CONNECTION* connection, const char* name, int32_t mode);
int GV_version_free_lock(GV_CONNECTION* connection, const char* name);
/* Returns plain records in one array, not an array of pointers, so step through it with
   locks[i].user_name. */
int GV_version_get_locks(GV_CONNECTION* connection, const char* name, int32_t* count, GV_VERSION_LOCK** locks);
void GV_version_free_locks(GV_VERSION_LOCK* locks, int32_t count);

/* ---- row locks ---- */
int GV_table_add_rowlocks(GV_CONNECTION* connection, const char* table, int32_t count, const int32_t* row_ids,
                          int32_t option, int32_t* detail);
int GV_table_remove_rowlocks(GV_CONNECTION* connection, const char* table, int32_t count, const int32_t* row_ids,
                             int32_t option, int32_t* detail);
/* The two arrays run in parallel: users[i] holds the lock on row_ids[i]. Both are passed together
   to GV_table_free_rowlocks_list. */
int GV_table_get_rowlocks(GV_CONNECTION* connection, const char* table, int32_t* count, int32_t** row_ids,
                          char*** users);
int GV_table_get_rowlocks_by_user(GV_CONNECTION* connection, const char* table, const char* user, int32_t* count,
                                  int32_t** row_ids);
void GV_table_free_rowlocks_list(int32_t count, int32_t* row_ids, char** users);

/* ---- object locks ---- */
int GV_objectlockinfo_create(GV_OBJECTLOCKINFO** info);
void GV_objectlockinfo_free(GV_OBJECTLOCKINFO* info);
int GV_objectlockinfo_duplicate(const GV_OBJECTLOCKINFO* source, GV_OBJECTLOCKINFO* target);
int GV_objectlockinfo_get_owner(const GV_OBJECTLOCKINFO* info, char* owner);
int GV_objectlockinfo_get_object_id(const GV_OBJECTLOCKINFO* info, int32_t* id);
int GV_objectlockinfo_set_object_id(GV_OBJECTLOCKINFO* info, int32_t id);
int GV_objectlockinfo_get_object_type(const GV_OBJECTLOCKINFO* info, int32_t* type);
int GV_objectlockinfo_set_object_type(GV_OBJECTLOCKINFO* info, int32_t type);
int GV_objectlockinfo_get_application_id(const GV_OBJECTLOCKINFO* info, int32_t* id);
int GV_objectlockinfo_set_application_id(GV_OBJECTLOCKINFO* info, int32_t id);
/* The mode and the owner have no setters: the mode is an argument of GV_objectlock_lock, and the
   record identifies the object by id, type and application. */
int GV_objectlockinfo_get_lock_mode(const GV_OBJECTLOCKINFO* info, int32_t* mode);

int GV_objectlock_lock(GV_CONNECTION* connection, const GV_OBJECTLOCKINFO* lock, int32_t mode);
int GV_objectlock_free_lock(GV_CONNECTION* connection, const GV_OBJECTLOCKINFO* lock);
/* The filter is an ordinary lock record used as input, so its settable fields are what a caller
   can narrow the list by. */
int GV_objectlock_get_list(GV_CONNECTION* connection, const GV_OBJECTLOCKINFO* filter, GV_OBJECTLOCKINFO*** list,
                           int32_t* count);
void GV_objectlock_free_list(int32_t count, GV_OBJECTLOCKINFO** list);

/* ---- log files ---- */
int GV_loginfo_create(GV_LOGINFO** info);
void GV_loginfo_free(GV_LOGINFO* info);
int GV_loginfo_duplicate(const GV_LOGINFO* source, GV_LOGINFO* target);
int GV_loginfo_get_id(const GV_LOGINFO* info, int32_t* id);
int GV_loginfo_get_name(const GV_LOGINFO* info, char* name);
int GV_loginfo_set_name(GV_LOGINFO* info, const char* name);
int GV_loginfo_get_target_object(const GV_LOGINFO* info, int32_t* kind, char* table, char* column);
int GV_loginfo_set_target_object(GV_LOGINFO* info, int32_t kind, const char* table, const char* column);
int GV_loginfo_is_persistent(const GV_LOGINFO* info);
int GV_loginfo_set_persistence(GV_LOGINFO* info, int32_t persistent);
/* Takes the list before the count, the reverse of the free calls for states, versions and object
   locks. */
void GV_loginfo_free_list(GV_LOGINFO** list, int32_t count);

/* The table argument isn't const, unlike the name, so pass a writable buffer and not a string
   literal. */
int GV_log_open(GV_CONNECTION* connection, const char* name, char* table, int32_t mode, int32_t persistent,
                int32_t* log_id);
int GV_log_close(GV_CONNECTION* connection, int32_t descriptor);
int GV_log_delete(GV_CONNECTION* connection, const char* name);
/* Works on a descriptor, so the log has to be open; deleting, sorting, combining and copying go by
   name instead. */
int GV_log_add_id(GV_CONNECTION* connection, int32_t descriptor, int32_t id);
int GV_log_add_id_list(GV_CONNECTION* connection, int32_t descriptor, int32_t count, const int32_t* ids);
int GV_log_sort(GV_CONNECTION* connection, const char* name);
/* The count is the return value, so a negative result has to be handled as a status before it is
   used as a length. */
int GV_log_count(GV_CONNECTION* connection, int32_t descriptor);
int GV_log_set_type(GV_CONNECTION* connection, const char* name, int32_t persistence);
int GV_log_combine(GV_CONNECTION* connection, const char* first, const char* second, const char* target,
                   int32_t operation);
int GV_log_copy(GV_CONNECTION* connection, const char* source, const char* target);
/* Writes to a buffer whose size it isn't told; the caller must provide room for a full log name. */
int GV_log_make_name(GV_CONNECTION* connection, char* name);
int GV_log_open_log(GV_CONNECTION* connection, GV_LOGINFO* info, int32_t mode, int32_t* descriptor);
int GV_log_get_by_name(GV_CONNECTION* connection, const char* name, GV_LOGINFO* info);
int GV_log_get_by_owner(GV_CONNECTION* connection, const char* owner, GV_LOGINFO*** list, int32_t* count);
int GV_log_get_by_table(GV_CONNECTION* connection, const char* owner, const char* table, GV_LOGINFO*** list,
                        int32_t* count);
int GV_log_get_open_log_info(GV_CONNECTION* connection, int32_t descriptor, GV_LOGINFO* info);
int GV_log_create(GV_CONNECTION* connection, GV_LOGINFO* info);
int GV_log_alter(GV_CONNECTION* connection, const GV_LOGINFO* info);
int GV_log_count_ids(GV_CONNECTION* connection, const GV_LOGINFO* info);
/* The caller supplies ids with room for wanted entries, 400 bytes for 100 ids, and must read just
   the first count of them. */
int GV_log_get_id_list(GV_CONNECTION* connection, int32_t descriptor, int32_t wanted, int32_t* count,
                       int32_t* ids);
int GV_log_delete_id_list(GV_CONNECTION* connection, int32_t descriptor, int32_t count, const int32_t* ids);
int GV_log_grant_access(GV_CONNECTION* connection, const char* name, const char* user);
int GV_log_revoke_access(GV_CONNECTION* connection, const char* name, const char* user);

/* ---- instance administration (through the instance's listener) ---- */
int GV_instance_status(const char* server, const char* instance, GV_INSTANCE_STATUS* status);
/* The whole configuration goes into one record from the caller. At more than 1600 bytes it may be
   better kept off a small thread stack. */
int GV_instance_configuration(const char* server, const char* instance, GV_INSTANCE_CONFIG* configuration);
/* Addresses an instance by server and name, with no connection argument, so it can be used before
   any connection is opened. */
int GV_instance_get_users(const char* server, const char* instance, GV_INSTANCE_USER** list, int32_t* count);
int GV_instance_get_statistics(const char* server, const char* instance, GV_INSTANCE_STATS** list, int32_t* count);
int GV_instance_get_locks(const char* server, const char* instance, GV_INSTANCE_LOCK** list, int32_t* count);
int GV_instance_get_state_locks(const char* server, const char* instance, GV_INSTANCE_STATE_LOCK** list,
                                int32_t* count);
int GV_instance_get_table_locks(const char* server, const char* instance, GV_INSTANCE_TABLE_LOCK** list,
                                int32_t* count);
int GV_instance_get_version_locks(const char* server, const char* instance, GV_INSTANCE_VERSION_LOCK** list,
                                  int32_t* count);
int GV_instance_get_variables(const char* server, const char* instance, char*** list, int32_t* count);
/* The result is a list of object lock handles, the type GV_objectlock_free_list releases; that
   call wants the count first, unlike the instance free calls. */
int GV_instance_get_objectlocks(const char* server, const char* instance, GV_OBJECTLOCKINFO*** list,
                                int32_t* count);
void GV_instance_free_users(GV_INSTANCE_USER* list, int32_t count);
void GV_instance_free_statistics(GV_INSTANCE_STATS* list, int32_t count);
void GV_instance_free_locks(GV_INSTANCE_LOCK* list, int32_t count);
void GV_instance_free_state_locks(GV_INSTANCE_STATE_LOCK* list, int32_t count);
void GV_instance_free_table_locks(GV_INSTANCE_TABLE_LOCK* list, int32_t count);
void GV_instance_free_version_locks(GV_INSTANCE_VERSION_LOCK* list, int32_t count);
void GV_instance_free_variables(char** list, int32_t count);
/* One entry point for the different commands, so server_pid is always passed although a command
   such as stopping all servers isn't aimed at one process. */
int GV_instance_control(const char* server, const char* instance, const char* password, int32_t command,
                        int32_t server_pid);
/* Takes a home directory where the other instance calls take a server name, and asks for no
   password. */
int GV_instance_start(const char* home, const char* instance);

#ifdef __cplusplus
}
#endif

#endif
