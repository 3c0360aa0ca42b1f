// Mutexes and auto-reset events that hand work between two threads of a process or between two
// processes (placed in shared memory), the wait for a mutex and an event together, and the
// watch on another process.
#ifndef OS_SYNC_H
#define OS_SYNC_H

#include <pthread.h>
#include <stdint.h>

#ifdef __cplusplus
#include <atomic>
extern "C" {
#endif

/* Results of a wait. */
#define OS_SYNC_WAIT_OK 0
#define OS_SYNC_WAIT_TIMEOUT 1
#define OS_SYNC_WAIT_ABANDONED (-2) /* the mutex's holder ended while holding it */
#define OS_SYNC_WAIT_FAILED (-1)

#define OS_SYNC_WAIT_FOREVER (-1)

/* A mutex; between processes a robust one, so that a holder that dies leaves it abandoned. */
typedef struct OS_sync_mutex {
  pthread_mutex_t mutex;
} OS_sync_mutex;

/* An auto-reset event: set until one waiter takes it. The object may be placed in memory that
   two processes share; it holds no pointer. */
typedef struct OS_sync_event {
#ifdef __cplusplus
  std::atomic<uint32_t> state; /* 1 set, 0 clear; the futex word */
  std::atomic<uint32_t> waiters;
#else
  uint32_t state;
  uint32_t waiters;
#endif
  uint32_t shared; /* non-zero: used by two processes */
} OS_sync_event;

/* 0, or -1. shared: the mutex lives in memory two processes map. */
int OS_sync_mutex_init(OS_sync_mutex* mutex, int shared);
void OS_sync_mutex_destroy(OS_sync_mutex* mutex);
/* OS_SYNC_WAIT_OK (held), OS_SYNC_WAIT_TIMEOUT, OS_SYNC_WAIT_ABANDONED (not held: the mutex is left
   unusable) or OS_SYNC_WAIT_FAILED. timeout_ms: OS_SYNC_WAIT_FOREVER or milliseconds. */
int OS_sync_mutex_lock(OS_sync_mutex* mutex, int32_t timeout_ms);
/* Takes an abandoned mutex as a normal one (made consistent again): OS_SYNC_WAIT_OK or an error. */
int OS_sync_mutex_lock_even_abandoned(OS_sync_mutex* mutex);
void OS_sync_mutex_unlock(OS_sync_mutex* mutex);

void OS_sync_event_init(OS_sync_event* event, int initially_set, int shared);
void OS_sync_event_set(OS_sync_event* event);
/* Takes the event: OS_SYNC_WAIT_OK (now clear again) or OS_SYNC_WAIT_TIMEOUT. */
int OS_sync_event_wait(OS_sync_event* event, int32_t timeout_ms);

/* Takes the mutex and the event together, both or neither: OS_SYNC_WAIT_OK with the mutex held and
   the event taken, else OS_SYNC_WAIT_TIMEOUT, OS_SYNC_WAIT_ABANDONED or OS_SYNC_WAIT_FAILED with neither. */
int OS_sync_wait_mutex_and_event(OS_sync_mutex* mutex, OS_sync_event* event, int32_t timeout_ms);

/* A handle on another process, for noticing its end: the handle (>= 0) or -1 when there is
   no such process or it cannot be watched. */
int OS_peer_watch_open(int32_t pid);
/* 1 while the process runs, 0 once it has ended (or cannot be looked at). Does not wait. */
int OS_peer_watch_running(int handle);
void OS_peer_watch_close(int handle);

#ifdef __cplusplus
}
#endif

#endif
