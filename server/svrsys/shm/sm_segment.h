// The instance's shared-memory segment: the process table, the lock tables, the id allocators
// and the registration cache that the listener and its per-connection servers share, with the
// named mutexes and the readers/writer guard that serialise them.
//
// The segment is one named block; every record in it keeps a fixed little-endian layout (the
// structs below are pointer-free and pinned to their byte offsets). A server running as a thread
// of a client process builds the same tables in its own memory, where all locking does nothing.
#ifndef SM_SEGMENT_H
#define SM_SEGMENT_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SM_RELEASE_TEXT "8.1.1"
#define SM_HEADER_SIZE 160
#define SM_MUTEX_COUNT 15
#define SM_MAX_LIST_COUNT 32767 /* list links and layer numbers are 16-bit */

/* Status codes of the segment. */
#define SM_NO_DBS_TABLES_CHECK (-314) /* the database check before creation reported 0 */
#define SM_SEGMENT_EXISTS (-999)      /* another listener of the instance runs */
#define SM_MUTEX_FAILURE (-109)       /* a named mutex or the guard cannot be made or opened */
#define SM_PINFO_NOT_FOUND (-97)
#define SM_SCAN_NOT_OPEN (-14)
#define SM_SCAN_END (-4)

/* Mutex lock numbers. */
enum {
  SM_LOCK_AREA = 1,
  SM_LOCK_FID = 2,
  SM_LOCK_SHARED = 3,
  SM_LOCK_ROWID = 4,
  SM_LOCK_STATE_STAMP = 5,
  SM_LOCK_STATE_LOCKS = 6,
  SM_LOCK_RASTERID = 7,
  SM_LOCK_BANDID = 8,
  SM_LOCK_TABLE_LOCKS = 9,
  SM_LOCK_NEXT_STATE_ID = 10,
  SM_LOCK_NEXT_METADATA_ID = 11,
  SM_LOCK_NEXT_LOCATOR_ID = 12,
  SM_LOCK_NEXT_VERSION_ID = 13,
  SM_LOCK_OBJECT_LOCKS = 14,
  SM_LOCK_DEFAULT_STATE_ID = 15
};

/* Guard modes and states. */
#define SM_GUARD_FREE 1
#define SM_GUARD_READ 2
#define SM_GUARD_WRITE 3

/* Process entry, 80 bytes (pid 0: free). */
typedef struct SM_PINFO {
  int32_t pid;
  int32_t server_id;
  int32_t start_time;
  int32_t features_read;
  int32_t features_written;
  int32_t requests;
  int32_t area_locks;
  int32_t partial_buffers_sent;
  int32_t buffers_sent;
  int32_t buffered_features_sent;
  int32_t buffered_kbytes_sent;
  char user_name[36];
} SM_PINFO;

/* Area lock, 32 bytes; next is the index of the next entry of the same list (0 ends it). */
typedef struct SM_AREA_LOCK {
  int32_t pid;
  int32_t layer;
  int32_t lock_type;
  int32_t minx, miny, maxx, maxy;
  int16_t next;
  int16_t padding;
} SM_AREA_LOCK;

/* State and table locks, 12 bytes each; next -2 ends a list. */
typedef struct SM_STATE_LOCK {
  int32_t pid;
  int32_t state_id;
  int16_t next;
  int16_t lock_type;
} SM_STATE_LOCK;

typedef struct SM_TABLE_LOCK {
  int32_t pid;
  int32_t table_id;
  int16_t next;
  int16_t lock_type;
} SM_TABLE_LOCK;

/* Object lock, 20 bytes. */
typedef struct SM_OBJECT_LOCK {
  int32_t pid;
  int32_t object_id;
  int32_t object_type;
  int32_t application;
  int16_t next;
  int16_t lock_type;
} SM_OBJECT_LOCK;

/* Registration entry, 540 bytes; registration id n uses entry n-1. */
typedef struct SM_REGISTRATION {
  int32_t id_claim;
  char database_name[32];
  char owner[32];
  char table_name[160];
  char rowid_column[32];
  char description[64];
  int32_t object_flags;
  int32_t registration_date;
  char config_keyword[32];
  int32_t minimum_id;
  char view_name[160];
  int32_t last_modified;
  int32_t next_rowid;
  int32_t next;
} SM_REGISTRATION;

typedef struct SM_HANDLE SM_HANDLE;
typedef struct CODEPAGE_RECORD CODEPAGE_RECORD;

/* Listener: creates the segment. Counts in this order, OBJECTLOCKS last. 0, -314, -12, -999,
   -109, or -66 for a count below 1 or above what its list links can address. One living
   listener claims an instance at a time (-999 for the next); when the listener that made the
   segment died and its servers still keep it, a segment of the same counts is taken over. */
int SM_master_create(void* instance, const char* instance_name, const char* temp_dir,
                     int connections, int locks, int statelocks, int maxtablelocks, int layers,
                     int registrations, int rastercolumns, int objectlocks,
                     CODEPAGE_RECORD* codepage, SM_HANDLE** handle);
void SM_master_destroy(SM_HANDLE* handle);
/* 1 when SM_master_create took over the segment of a listener that died while servers of it
   still kept the segment (counters, process entries and locks as they stand), else 0. */
int SM_master_adopted(const SM_HANDLE* handle);

/* Per-connection server process: attaches by instance name. 0, -88 (threaded mode), -12, -109,
   -1. */
int SM_server_open(void* instance, const char* instance_name, const char* temp_dir,
                   int threaded_mode, CODEPAGE_RECORD* codepage, SM_HANDLE** handle);

/* Server on a thread of a client process: a private table; sets process-private mode for the
   rest of the process's life. 0, -12 or -66. */
int SM_local_server_open(int ignored, int connections, int locks, int statelocks,
                         int maxtablelocks, int layers, int registrations, int rastercolumns,
                         int objectlocks, CODEPAGE_RECORD* codepage, SM_HANDLE** handle);
void SM_server_close(SM_HANDLE* handle);

int SM_shared_info(SM_HANDLE* handle, int selector);
int SM_shared_mutex_lock(SM_HANDLE* handle);
int SM_shared_mutex_unlock(SM_HANDLE* handle);

SM_PINFO* SM_pinfo_find(SM_HANDLE* handle, int pid);
SM_PINFO* SM_pinfo_find_by_server(SM_HANDLE* handle, int pid);
int SM_pinfo_add(SM_HANDLE* handle, int pid);
int SM_pinfo_delete(SM_HANDLE* handle, int pid);
int SM_pinfo_update(SM_HANDLE* handle, const SM_PINFO* entry);
/* Operation 1 starts a scan, 2 gives the next entry, 3 ends it. */
int SM_pinfo_scan(SM_HANDLE* handle, int operation, SM_PINFO* entry);
int SM_convert(void);

/* Size in bytes of a segment with these counts (what the header's word 92 holds), or -1 when
   a count is refused. */
int64_t SM_segment_size(int connections, int locks, int statelocks, int maxtablelocks,
                        int layers, int registrations, int rastercolumns, int objectlocks);

/* Internal operations shared with the lock tables and the id allocators. */
int sm_mutex_lock(SM_HANDLE* handle, int lock_number);
int sm_mutex_unlock(SM_HANDLE* handle, int lock_number);
int sm_guard_acquire(SM_HANDLE* handle, int mode);
int sm_guard_release(SM_HANDLE* handle);

#ifdef __cplusplus
}
#endif

#endif
