// The client library's locks: the mutex and the thread lock of its connections and tables, and
// the question whether the process holds any connection (asked by every record call).
#ifndef GVB_CLNT_LOCKS_H
#define GVB_CLNT_LOCKS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* GVS_Mutex flags: bit 0 a mutex that can be tried and reports an owner that ended
   (abandoned), else a waiting lock; bit 0x400 no locking at all. Both kinds may be taken again
   by the thread that holds them. */
#define GVS_MUTEX_TRYABLE 0x1
#define GVS_MUTEX_NO_SUPPORT 0x400

/* Results of locking besides 0 and the negative codes. */
#define GVS_MUTEX_ABANDONED 100
#define GVS_MUTEX_BUSY 101

typedef struct GVS_Mutex GVS_Mutex;
typedef struct GVS_ThreadLock GVS_ThreadLock;

int GVS_Mutex_Create(int flags, void* unused, GVS_Mutex** mutex);
int GVS_Mutex_Destroy(GVS_Mutex* mutex);
int GVS_Mutex_Lock(GVS_Mutex* mutex);
int GVS_Mutex_TryLock(GVS_Mutex* mutex);
int GVS_Mutex_UnLock(GVS_Mutex* mutex);

int GVS_ThreadLock_Create(GVS_ThreadLock** lock);
int GVS_ThreadLock_Destroy(GVS_ThreadLock* lock);
/* 0 for the owning thread (or an inactive lock), 1 for another thread, -1 once the owning
   thread has ended, -2 for a null lock. */
int GVS_ThreadLock_Check(GVS_ThreadLock* lock);

/* 0 when the process holds a live connection, else -5. */
int GVS_any_connections(void);

/* The process-wide set-concurrency mutex that serialises policy changes of connections and
   tables: 0, or -1 when it cannot be taken. */
int GVS_set_concurrency_lock(void);
int GVS_set_concurrency_unlock(void);

#ifdef __cplusplus
}
#endif

#endif
