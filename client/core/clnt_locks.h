// The client connection's services that the geometry calls use: whether the process holds a
// connection, and the lock objects that guard connections and point and shape tables. The
// connection code defines them.
#ifndef CLNT_LOCKS_H
#define CLNT_LOCKS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct GVS_Mutex GVS_Mutex;
typedef struct GVS_ThreadLock GVS_ThreadLock;

/* 0 when the process holds a live connection, -5 when it holds none, or a lock error. */
int GVS_any_connections(void);

/* Flags: 1 a mutex that is tried without waiting, else one that is waited for. Both admit their
   owning thread again. Lock answers: 0 taken, 100 taken from an owner that ended, 101 busy. */
int GVS_Mutex_Create(int32_t flags, void* unused, GVS_Mutex** mutex);
int GVS_Mutex_Destroy(GVS_Mutex* mutex);
int GVS_Mutex_Lock(GVS_Mutex* mutex);
int GVS_Mutex_TryLock(GVS_Mutex* mutex);
int GVS_Mutex_UnLock(GVS_Mutex* mutex);
/* A lock owned by the creating thread. Check: 0 the caller owns it, 1 another thread does,
   -1 the owner ended, -2 failure. */
int GVS_ThreadLock_Create(GVS_ThreadLock** lock);
int GVS_ThreadLock_Destroy(GVS_ThreadLock* lock);
int GVS_ThreadLock_Check(GVS_ThreadLock* lock);

#ifdef __cplusplus
}
#endif

#endif
