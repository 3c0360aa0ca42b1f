// What the segment's modules share inside the library: the header, the per-process handle and
// the accessors of the arrays.
#ifndef SM_INTERNAL_H
#define SM_INTERNAL_H

#include "svrsys/shm/sm_ids.h"
#include "svrsys/shm/sm_segment.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

struct OS_mutex;
struct OS_event;

/* The segment's header at offset 0, 160 bytes. */
struct SM_HEADER {
  int32_t readers;
  int32_t pinfo_in_use;
  int32_t connections, locks, statelocks, maxtablelocks, objectlocks, layers, registrations,
      rastercolumns;
  uint32_t states_stamp;
  int32_t off_pinfo, off_area_locks, off_layer_slots, off_state_locks, off_layer_stamps,
      off_layer_fids, off_registrations, off_raster_in_use, off_raster_ids, off_band_ids,
      off_table_locks, off_object_locks, total_size;
  int32_t state_head, state_free, state_in_use;
  int32_t registration_head, registration_in_use;
  int32_t table_head, table_free, table_in_use;
  int32_t next_state_id, next_metadata_id, next_locator_id, next_version_id;
  int32_t object_head, object_free, object_in_use;
  int32_t default_state_id;
};
static_assert(sizeof(SM_HEADER) == SM_HEADER_SIZE);
static_assert(offsetof(SM_HEADER, total_size) == 92);
static_assert(offsetof(SM_HEADER, registration_head) == 108);
static_assert(offsetof(SM_HEADER, default_state_id) == 156);
static_assert(sizeof(SM_PINFO) == 80 && offsetof(SM_PINFO, user_name) == 44);
static_assert(sizeof(SM_AREA_LOCK) == 32 && offsetof(SM_AREA_LOCK, next) == 28);
static_assert(sizeof(SM_STATE_LOCK) == 12 && offsetof(SM_STATE_LOCK, lock_type) == 10);
static_assert(sizeof(SM_TABLE_LOCK) == 12 && offsetof(SM_TABLE_LOCK, lock_type) == 10);
static_assert(sizeof(SM_OBJECT_LOCK) == 20 && offsetof(SM_OBJECT_LOCK, next) == 16);
static_assert(sizeof(SM_REGISTRATION) == 540 && offsetof(SM_REGISTRATION, view_name) == 368 &&
              offsetof(SM_REGISTRATION, next) == 536);

struct SM_GUARD {
  int state;  // SM_GUARD_FREE, SM_GUARD_READ or SM_GUARD_WRITE
  OS_mutex* mutex;
  OS_event* no_readers;
};

struct SM_HANDLE {
  uint32_t size;
  SM_HEADER* header;
  SM_PINFO* pinfo;
  SM_AREA_LOCK* area_locks;
  unsigned char* layer_slots;  // int16 layer number, int16 area-lock list head
  SM_STATE_LOCK* state_locks;
  SM_TABLE_LOCK* table_locks;
  unsigned char* layer_stamps;
  unsigned char* layer_fids;
  SM_REGISTRATION* registrations;
  unsigned char* raster_in_use;
  unsigned char* raster_ids;  // not always 4-byte aligned: read through the accessors
  unsigned char* band_ids;
  SM_OBJECT_LOCK* object_locks;
  uint32_t held[SM_MUTEX_COUNT];  // in creation order
  int owns_names;                 // the listener removes the names at destruction
  int segment_holder;             // descriptor whose lock shows that this process keeps the segment
  OS_mutex* mutexes[SM_MUTEX_COUNT];
  char instance_name[256];
  SM_GUARD guard;
  int scan_cursor;  // index of the next process entry to look at; -1: no scan open
  int32_t pid;
  CODEPAGE_RECORD* codepage;
  void* instance;
  int private_table;  // the segment is heap memory of this process
  int listener_claim;  // the listener's claim on the instance: -1 when none
  int adopted;         // the listener took over the segment of a listener that died
  int claim_is_key_file;  // the claim is the lock on the instance's key file (kept under its home)
  char name_key[24];      // the unguessable part of the kernel objects' names; empty: none
};

/* int32 and int16 cells of the arrays, read and written as bytes. */
inline int32_t sm_get32(const unsigned char* at) {
  int32_t v;
  std::memcpy(&v, at, 4);
  return v;
}
inline void sm_put32(unsigned char* at, int32_t v) { std::memcpy(at, &v, 4); }
inline int16_t sm_get16(const unsigned char* at) {
  int16_t v;
  std::memcpy(&v, at, 2);
  return v;
}
inline void sm_put16(unsigned char* at, int16_t v) { std::memcpy(at, &v, 2); }

inline int16_t sm_layer_number(const SM_HANDLE* h, int slot) { return sm_get16(h->layer_slots + 4 * slot); }
inline void sm_set_layer_number(SM_HANDLE* h, int slot, int16_t v) { sm_put16(h->layer_slots + 4 * slot, v); }
inline int16_t sm_layer_head(const SM_HANDLE* h, int slot) { return sm_get16(h->layer_slots + 4 * slot + 2); }
inline void sm_set_layer_head(SM_HANDLE* h, int slot, int16_t v) { sm_put16(h->layer_slots + 4 * slot + 2, v); }

/* 1 when the process mode is process-private (set by SM_local_server_open). */
int sm_private_mode();

/* Writes "<call>: <system text> (errno <n>)" for a failed system call to standard error. */
void sm_log_system_error(const char* call);

/* The name of one of the instance's kernel objects: "GVB_<release>_<instance>_rizez_<part>", and
   "_<key>" when the instance has a key. */
std::string sm_object_name(const SM_HANDLE* h, const char* part);

/* Hex digits of the given number of bytes from the system's random source; false when it gives
   none. */
bool sm_random_hex(size_t bytes, std::string* text);

/* The frame's hooks in force (never null members). */
const SM_FRAME_HOOKS* sm_hooks();
/* The id source installed (null: the segment's own counters). */
const SM_ID_SOURCE* sm_id_source();

/* RAII hold of a numbered mutex: ok() tells whether it was taken; release() reports the
   release's result once. */
class SmMutexHold {
 public:
  SmMutexHold(SM_HANDLE* h, int number) : h_(h), number_(number), held_(sm_mutex_lock(h, number) == 0) {}
  ~SmMutexHold() { release(); }
  SmMutexHold(const SmMutexHold&) = delete;
  SmMutexHold& operator=(const SmMutexHold&) = delete;
  bool ok() const { return held_; }
  int release() {
    if (!held_) return 0;
    held_ = false;
    return sm_mutex_unlock(h_, number_);
  }

 private:
  SM_HANDLE* h_;
  int number_;
  bool held_;
};

/* Runs op under the numbered mutex: op's result, or -1 when the mutex cannot be taken or
   released. */
template <typename Op>
int sm_under_mutex(SM_HANDLE* h, int number, Op op) {
  SmMutexHold hold(h, number);
  if (!hold.ok()) return -1;
  const int rc = op();
  return hold.release() != 0 ? -1 : rc;
}

/* RAII hold of the readers/writer guard. */
class SmGuardHold {
 public:
  SmGuardHold(SM_HANDLE* h, int mode) : h_(h), held_(sm_guard_acquire(h, mode) == 0) {}
  ~SmGuardHold() { release(); }
  SmGuardHold(const SmGuardHold&) = delete;
  SmGuardHold& operator=(const SmGuardHold&) = delete;
  bool ok() const { return held_; }
  int release() {
    if (!held_) return 0;
    held_ = false;
    return sm_guard_release(h_);
  }

 private:
  SM_HANDLE* h_;
  bool held_;
};

#endif
