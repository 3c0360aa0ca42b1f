// The shared-memory transport: moves the native bytes of a kind-3 channel between a client
// process and its server process on one machine. One mapping holds a single buffer both
// directions share (a count and up to 100000 bytes of the current piece); a named mutex guards
// it and four named auto-reset events pace the two directions. Waits are cut into slices of
// 500 ms, between which the transport looks whether the peer process still runs (so that a
// server notices a killed client, and frees its locks, well within 2 s); a side that destroys
// its transport marks the objects closed, which ends the other side's waits at once.
#ifndef SHM_TRANSPORT_H
#define SHM_TRANSPORT_H

#include <stdint.h>
#include <sys/types.h>

#include "os/os_shm.h"
#include "os/os_sync.h"

#ifdef __cplusplus
extern "C" {
#endif

#define SHM_PIECE_SIZE 100000
#define SHM_MAPPING_SIZE (4 + SHM_PIECE_SIZE)
#define SHM_WAIT_SLICE_MS 500
/* A piece is published in parts of at most this many bytes as they are copied in. */
#define SHM_PART_SIZE 25000
#define SHM_NAME_SIZE 128
#define SHM_NO_CHANNEL_NAME "NO_shared_memory_chanl_io"

/* Status codes of SHM_client_init and SHM_server_init. */
#define SHM_NAME_IN_USE (-1)
#define SHM_NO_MAPPING (-12)
#define SHM_NO_MEMORY (-13)
#define SHM_NO_SYNC_OBJECT (-109)

/* The kernel objects of one transport, in the order they are created. */
enum {
  SHM_OBJ_MAPPING,
  SHM_OBJ_LOCK,
  SHM_OBJ_WRBUF_OK_TO_WRITE,
  SHM_OBJ_WRBUF_OK_TO_READ,
  SHM_OBJ_RDBUF_OK_TO_WRITE,
  SHM_OBJ_RDBUF_OK_TO_READ,
  SHM_OBJ_COUNT
};

typedef struct shm_lock_object shm_lock_object;

typedef struct shm_transport {
  OS_sync_event* write_may_write; /* waited on before this side writes a piece */
  OS_sync_event* write_may_read;  /* set after this side has written a piece */
  OS_sync_event* read_may_write;  /* set after this side has taken from a piece */
  OS_sync_event* read_may_read;   /* waited on before this side reads */
  OS_sync_mutex* buffer_lock;
  int peer_process;          /* watch on the peer process, or -1 */
  void* view;                /* the mapping */
  int32_t* count;            /* bytes of the current piece not yet taken */
  unsigned char* data;       /* the piece, at offset 4 of the mapping */
  uint32_t read_position;
  /* Local to this side: the mapped objects, and for the creator the names it still has to
     remove once the server holds them open. */
  OS_shm objects[SHM_OBJ_COUNT];
  shm_lock_object* lock_object;
  int creator;
  int names_removed;
  int order_reported; /* the broken order has been reported on this side */
  char names[SHM_OBJ_COUNT][SHM_NAME_SIZE];
} shm_transport;

/* The object name of one kernel object of the channel name: "GVB_chanl_shared_memory_%s",
   "GVB_wrbuf_buf_lock_%s", ...; 0, or -1 when it does not fit. */
int SHM_object_name(int object, const char* channel_name, char* out, int32_t capacity);

/* Client side: creates the mapping, the lock and the four events under the channel's name,
   open to this user only (mode 0600). 0, SHM_NAME_IN_USE, SHM_NO_MAPPING, SHM_NO_MEMORY or
   SHM_NO_SYNC_OBJECT; nothing is left behind on a failure. */
int SHM_client_init(shm_transport** transport, const char* name);
/* The same for a server that runs as another user: the objects get mode 0660 and the given
   group (the instance's), so that exactly the two users may open them. */
int SHM_client_init_for_group(shm_transport** transport, const char* name, gid_t group);
/* Server side: opens the objects the client made and takes the server-to-client may-read
   event. 0, -1 when that wait fails, SHM_NO_MAPPING, SHM_NO_MEMORY or SHM_NO_SYNC_OBJECT. */
int SHM_server_init(shm_transport** transport, const char* name);
/* Starts watching the peer process: 0, or -1 when it cannot be watched. */
int SHM_open_peer_process(shm_transport* transport, int32_t pid);
/* size, or 0 on failure (also for size 0, which touches nothing, and once either side has
   destroyed its transport: a wait in progress then ends at once). */
int32_t SHM_write(shm_transport* transport, const void* source, int32_t size);
int32_t SHM_read(shm_transport* transport, void* destination, int32_t size);
/* Takes at most capacity bytes of the peer's current piece and leaves the rest for the next
   call (the peer's write goes on once the whole piece is taken): the count, or 0 on failure. */
int32_t SHM_read_some(shm_transport* transport, void* destination, int32_t capacity);
/* As SHM_read, but the bytes are dropped instead of copied: releases the peer's writer. */
int32_t SHM_discard(shm_transport* transport, int32_t size);
/* 1 when a piece from the peer waits or is being handed over, else 0. */
int SHM_data_waiting(shm_transport* transport);
/* Marks the shared objects closed, which ends the peer's waits with a failure, and frees this
   side's record. */
void SHM_destroy(shm_transport* transport);
/* The system's text for an error number, in lines of at most 40 characters. */
void SHM_format_error(int error, char* text, int32_t capacity);
/* The client's process id at the start of a channel name ("%d_%d_%d"), or -1. */
int32_t SHM_client_pid_of_name(const char* name);
/* A new channel name for this process and thread: "%d_%d_%d". */
void SHM_make_channel_name(char* out, int32_t capacity);

#ifdef __cplusplus
}
#endif

#endif
