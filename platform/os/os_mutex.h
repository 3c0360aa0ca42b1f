// Named mutexes, events and semaphores shared by the processes of an instance.
//
// A named mutex is a robust, process-shared, recursive mutex in a small shared-memory object of
// its own: a holder that ends while holding it leaves it abandoned, and the next process that
// locks it takes it over and is told so. A named event is a manual-reset flag that waiters sleep
// on. Objects are created with mode 0600; names are given without the leading '/'.
#ifndef OS_MUTEX_H
#define OS_MUTEX_H

#ifdef __cplusplus
extern "C" {
#endif

#define OS_OBJECT_EXISTS (-2)   /* an object of that name exists already */
#define OS_MUTEX_ABANDONED 1    /* taken over from a holder that ended */

typedef struct OS_mutex OS_mutex;
typedef struct OS_event OS_event;
typedef struct OS_semaphore OS_semaphore;

/* Create a new object (not owned / not signalled unless asked) or open an existing one:
   0, OS_OBJECT_EXISTS (create only), or -1 with errno set. */
int OS_mutex_create(const char* name, OS_mutex** mutex);
int OS_mutex_open(const char* name, OS_mutex** mutex);
/* Waits without time-out: 0 taken, OS_MUTEX_ABANDONED taken from a holder that ended, -1. */
int OS_mutex_lock(OS_mutex* mutex);
/* 0, or -1 (for instance when the calling thread does not hold it). */
int OS_mutex_unlock(OS_mutex* mutex);
/* Unmaps the object; the name stays until OS_mutex_remove. A null mutex is ignored. */
void OS_mutex_close(OS_mutex* mutex);
int OS_mutex_remove(const char* name);

int OS_event_create(const char* name, int signalled, OS_event** event);
int OS_event_open(const char* name, OS_event** event);
int OS_event_set(OS_event* event);
int OS_event_reset(OS_event* event);
int OS_event_is_set(OS_event* event);
/* Waits without time-out until the event is set: 0 or -1. */
int OS_event_wait(OS_event* event);
void OS_event_close(OS_event* event);
int OS_event_remove(const char* name);

/* Waits until the mutex is held by the caller while the event is set, both at once; the mutex
   stays held on return: 0, OS_MUTEX_ABANDONED, or -1. Whoever changes the event does so while
   holding the mutex, so the pair cannot change under the caller. */
int OS_mutex_lock_with_event(OS_mutex* mutex, OS_event* event);

/* Named counting semaphore, created with count 0 and mode 0600. */
int OS_semaphore_create(const char* name, OS_semaphore** semaphore);
int OS_semaphore_open(const char* name, OS_semaphore** semaphore);
int OS_semaphore_post(OS_semaphore* semaphore);
/* Waits without time-out (interrupted waits are resumed): 0 or -1. */
int OS_semaphore_wait(OS_semaphore* semaphore);
void OS_semaphore_close(OS_semaphore* semaphore);
int OS_semaphore_remove(const char* name);

#ifdef __cplusplus
}
#endif

#endif
