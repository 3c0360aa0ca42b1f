// An instance's settings in the key store, its service (create, delete, start, stop, query) and
// its event-log source. Messages go to standard error.
#ifndef GVS_SERVICE_H
#define GVS_SERVICE_H

#ifdef __cplusplus
extern "C" {
#endif

#define GVS_PRODUCT_KEY_PREFIX "Software\\Tuvo\\OrbDesk\\OrbGvb\\8.0\\"
#define GVS_EVENTLOG_KEY "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application"

/* Largest value GVS_GetKeyValue reads, terminator included; its caller's buffer holds as much. */
#define GVS_KEY_VALUE_SIZE 265

#define GVB_SERVICE_RUNNING (-209) /* the service is already running */

/* Event ids written here. */
#define GVS_EVENT_SERVICE_CREATED 100
#define GVS_EVENT_SERVICE_DELETED 101
#define GVS_EVENT_SERVICE_DELETE_FAILED 102
#define GVS_EVENT_SERVICE_STARTED 105
#define GVS_EVENT_SERVICE_STOP_ACCEPTED 108

/* Event types. */
#define GVS_EVENT_ERROR 1
#define GVS_EVENT_WARNING 2
#define GVS_EVENT_INFORMATION 4

typedef struct instance_list_entry {
  char instance[32];
  char description[256];
  char home[256];
  char nls_lang[288];
} instance_list_entry;

/* The product key path: "Software\...\8.0\OrbGvb for DB2". */
const char* GVS_product_key(void);

int GVS_RegisterKey(const char* instance, const char* value_name, const char* text);
int GVS_UnRegisterKey(const char* instance, const char* value_name);
/* value must hold GVS_KEY_VALUE_SIZE bytes; it is untouched on failure. */
int GVS_GetKeyValue(const char* instance, const char* value_name, char* value);
int GVS_DeleteInstanceKey(const char* instance);
/* password: the administrator's password in its scrambled form; oracle_sid may be null. */
int GVS_RegisterService(const char* instance, const char* description, const char* home, const char* password,
                        const char* oracle_sid);
/* Lists one instance (non-empty name) or every instance. On entry *count is the room of the
   entries array (pointers); more instances than that give -1 with *count set to the number
   needed and nothing allocated. Each entry is allocated zero-filled; the caller frees them. A
   value that does not fit its entry field gives -1. */
int GVS_ListService(const char* instance, int* count, instance_list_entry** entries);
/* Deletes the key name under parent with all its subkeys. */
int reg_delete_key_tree(const char* parent, const char* name);

int GVS_RegisterEventLog(const char* source, const char* message_file);
int GVS_UnRegisterEventLog(const char* source);
/* Non-zero when the record was written. The first call's source serves every later call. */
int GVS_LogEvent(int type, int event_id, const char* source, const char* text1, const char* text2,
                 const char* text3);

int GVS_CreateService(const char* name, const char* display_name, const char* program, const char* dependencies,
                      const char* account, const char* password);
int GVS_DeleteService(const char* name);
/* The state's name into text (room for 32 bytes); a state without a name leaves it unchanged. */
int GVS_QueryServiceStatus(const char* name, char* text);
/* Starts the service on the machine (null: this one) with two arguments: data (null: "#") and
   text scrambled; waits until it runs (0, event 105) or stops (-1). -209 when it runs already,
   -66 for a text longer than 117 characters, else the service manager's error. */
int GVS_start_service(const char* machine, const char* name, const char* data, const char* text);
int GVS_stop_service(const char* name);

#ifdef __cplusplus
}
#endif

#endif
