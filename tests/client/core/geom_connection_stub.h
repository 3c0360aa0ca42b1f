// The connection services the geometry calls use, as a test provides them: a switch for
// "the process holds a connection", and lock objects over recursive POSIX mutexes. Include in
// one source of each test program.
#ifndef GEOM_CONNECTION_STUB_H
#define GEOM_CONNECTION_STUB_H

#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>

#include "core/clnt_locks.h"

namespace geomtest {

inline std::atomic<bool> connected{true};
inline std::atomic<int> failing_creations{0};  // lock creations still to fail

// Switches the connection off for a scope.
struct NoConnection {
  NoConnection() { connected = false; }
  ~NoConnection() { connected = true; }
};

}  // namespace geomtest

struct GVS_Mutex {
  int32_t flags;
  pthread_mutex_t mutex;
};

struct GVS_ThreadLock {
  pthread_t owner;
};

extern "C" {

int GVS_any_connections(void) { return geomtest::connected ? 0 : -5; }

int GVS_Mutex_Create(int32_t flags, void*, GVS_Mutex** out) {
  if (geomtest::failing_creations > 0) {
    --geomtest::failing_creations;
    return -109;
  }
  auto* m = new GVS_Mutex{flags, {}};
  pthread_mutexattr_t a;
  pthread_mutexattr_init(&a);
  pthread_mutexattr_settype(&a, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutex_init(&m->mutex, &a);
  pthread_mutexattr_destroy(&a);
  *out = m;
  return 0;
}

int GVS_Mutex_Destroy(GVS_Mutex* m) {
  if (!m) return -65;
  pthread_mutex_destroy(&m->mutex);
  delete m;
  return 0;
}

int GVS_Mutex_Lock(GVS_Mutex* m) { return m ? (pthread_mutex_lock(&m->mutex) == 0 ? 0 : -1) : -65; }

int GVS_Mutex_TryLock(GVS_Mutex* m) {
  if (!m) return -65;
  if (!(m->flags & 1)) return -66;
  const int rc = pthread_mutex_trylock(&m->mutex);
  return rc == 0 ? 0 : rc == EBUSY ? 101 : -1;
}

int GVS_Mutex_UnLock(GVS_Mutex* m) { return m ? (pthread_mutex_unlock(&m->mutex) == 0 ? 0 : -1) : -65; }

int GVS_ThreadLock_Create(GVS_ThreadLock** out) {
  if (geomtest::failing_creations > 0) {
    --geomtest::failing_creations;
    return -109;
  }
  *out = new GVS_ThreadLock{pthread_self()};
  return 0;
}

int GVS_ThreadLock_Destroy(GVS_ThreadLock* lock) {
  if (!lock) return -65;
  delete lock;
  return 0;
}

int GVS_ThreadLock_Check(GVS_ThreadLock* lock) {
  if (!lock) return -2;
  return pthread_equal(lock->owner, pthread_self()) ? 0 : 1;
}

}  // extern "C"

#endif
