// Lock tables of the instance segment: area locks on layers, state locks, table locks and
// object locks, held by server processes. Entries of holders that are no longer alive are purged
// when a request meets them.
#ifndef SM_LOCKS_H
#define SM_LOCKS_H

#include "svrsys/shm/sm_segment.h"

#include <stdint.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SM_LOCK_NOT_FOUND (-48)
#define SM_LOCK_CONFLICT (-49)
#define SM_LOCK_TABLE_FULL (-50)

/* Area lock types. */
enum { SM_SHARED_LAYER = 0, SM_UPDATE_LAYER = 1, SM_SHARED_AREA = 2, SM_UPDATE_AREA = 3, SM_AUTO_AREA = 4 };
/* State lock types. */
enum {
  SM_SHARED_TREE = 0,
  SM_EXCLUSIVE_TREE = 1,
  SM_SHARED_STATE = 2,
  SM_EXCLUSIVE_STATE = 3,
  SM_AUTO_SHARED_STATE = 4,
  SM_AUTO_EXCLUSIVE_STATE = 5
};
/* Table lock types. */
enum { SM_SHARED_TABLE = 1, SM_EXCLUSIVE_TABLE = 2 };
/* Object lock types. */
enum { SM_SHARED_OBJECT = 0, SM_EXCLUSIVE_OBJECT = 1, SM_AUTO_SHARED_OBJECT = 2, SM_AUTO_EXCLUSIVE_OBJECT = 3 };

/* Envelope of an area lock in integer system units. */
typedef struct SM_ENVELOPE {
  int32_t minx, miny, maxx, maxy;
} SM_ENVELOPE;

typedef struct SM_LOCK_REQUEST {
  int32_t pid;
  int32_t object_id;
  int32_t object_type;
  int32_t application;
} SM_LOCK_REQUEST;

typedef int (*SM_AREA_LOCK_FN)(void* word, SM_AREA_LOCK* entry);
typedef int (*SM_STATE_LOCK_FN)(void* word, SM_STATE_LOCK* entry);
typedef int (*SM_TABLE_LOCK_FN)(void* word, SM_TABLE_LOCK* entry);
typedef int (*SM_OBJECT_LOCK_FN)(void* word, SM_OBJECT_LOCK* entry);

/* Area locks (a layer number outside 1..LAYERS or a bad type is refused with -66). */
int SM_lock_add(SM_HANDLE* handle, int layer, int lock_type, const SM_ENVELOPE* envelope);
int SM_lock_modify(SM_HANDLE* handle, int layer, int lock_type, const SM_ENVELOPE* envelope);
int SM_autolock_add(SM_HANDLE* handle, int layer, const SM_ENVELOPE* envelope);
int SM_lock_delete(SM_HANDLE* handle, int layer);
int SM_autolock_delete(SM_HANDLE* handle, int layer);
/* The caller's Auto Area entry on the layer with that envelope (else its first one): each write of
   a process that writes one layer through several streams holds an entry of its own. */
int sm_autolock_delete_area(SM_HANDLE* handle, int layer, const SM_ENVELOPE* envelope);
/* SM_autolock_add that names what refused it: on -49 *refused (when given) is a copy of the entry
   that refused the write, the caller's own (its pid the caller's) when one of its own locks did. */
int sm_autolock_add_refused(SM_HANDLE* handle, int layer, const SM_ENVELOPE* envelope, SM_AREA_LOCK* refused);
/* Whether a write into the envelope meets a lock on the layer as its Auto Area would, other
   writers' Auto Areas aside: another process's lock of the layer or its area over the envelope,
   or the caller's own shared lock of the layer or of an area over it (its update lock of the
   layer, or of an area around the envelope, lets the write in). -49 then, with *refused as in
   sm_autolock_add_refused, else 0. Enters nothing, so that writers never meet each other's
   checks. */
int sm_autolock_check(SM_HANDLE* handle, int layer, const SM_ENVELOPE* envelope, SM_AREA_LOCK* refused);
void SM_locks_delete_user(SM_HANDLE* handle, int pid);
int SM_locks_find_on_layer(SM_HANDLE* handle, int layer, int take_mutex, SM_AREA_LOCK_FN fn, void* word);
int SM_locks_display_used(SM_HANDLE* handle, SM_AREA_LOCK_FN fn);
void SM_lock_display(const SM_AREA_LOCK* entry, FILE* out, int index, int detail);

/* State locks. */
int SM_state_lock_add(SM_HANDLE* handle, int state_id, int lock_type);
int SM_state_lock_delete(SM_HANDLE* handle, int state_id, int automatic);
/* 1 while another live server holds the whole tree exclusively (a compression), else 0. */
int SM_state_tree_held(SM_HANDLE* handle);
int SM_state_locks_delete_user(SM_HANDLE* handle, int pid);
int SM_state_locks_display_used(SM_HANDLE* handle, SM_STATE_LOCK_FN fn);
void SM_state_lock_display(const SM_STATE_LOCK* entry, FILE* out, int index, int detail);

/* Table locks. */
int SM_table_lock_add(SM_HANDLE* handle, int table_id, int lock_type);
int SM_table_lock_delete(SM_HANDLE* handle, int table_id);
int SM_table_locks_delete_user(SM_HANDLE* handle, int pid);
int SM_table_locks_display_used(SM_HANDLE* handle, SM_TABLE_LOCK_FN fn);
void SM_table_lock_display(const SM_TABLE_LOCK* entry, FILE* out, int index, int detail);
int SM_locks_find_on_table(SM_HANDLE* handle, int table_id, int take_mutex, SM_TABLE_LOCK_FN fn, void* word);

/* Object locks. */
int SM_object_lock_add(SM_HANDLE* handle, const SM_LOCK_REQUEST* request, int lock_type);
int SM_object_lock_delete(SM_HANDLE* handle, const SM_LOCK_REQUEST* request, int automatic);
int SM_object_locks_delete_user(SM_HANDLE* handle, int pid);
int SM_object_locks_display_used(SM_HANDLE* handle, SM_OBJECT_LOCK_FN fn);
void SM_object_lock_display(const SM_OBJECT_LOCK* entry, FILE* out, int index, int detail);
int SM_object_locks_find_by_example(SM_HANDLE* handle, const SM_LOCK_REQUEST* example, int take_mutex,
                                    SM_OBJECT_LOCK_FN fn, void* word);

#ifdef __cplusplus
}
#endif

#endif
