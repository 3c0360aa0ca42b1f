// The client's locks over POSIX threads. A tryable mutex is a robust recursive mutex, so that
// a lock whose owner thread ended shows as abandoned; a waiting lock is a plain recursive one.
// A thread lock records its owner thread and sees the owner's end through a token that lives
// as long as that thread does.
#include <pthread.h>

#include <cerrno>
#include <memory>
#include <new>

#include "core/clnt_locks.h"
#include "system/gvb_status.h"

struct GVS_Mutex {
  int flags;
  pthread_mutex_t mutex;
};

struct GVS_ThreadLock {
  int active;
  std::weak_ptr<int> owner;  // expires when the owning thread ends
};

namespace {

// One per thread that ever created a thread lock, released when the thread ends.
std::shared_ptr<int> this_thread_token() {
  thread_local std::shared_ptr<int> token = std::make_shared<int>(0);
  return token;
}

// 0 acquired, 100 acquired from an owner that ended, or the failure.
int acquired(GVS_Mutex* m, int rc) {
  if (rc == 0) return 0;
  if (rc == EOWNERDEAD) {
    pthread_mutex_consistent(&m->mutex);
    return GVS_MUTEX_ABANDONED;
  }
  if (rc == EBUSY) return GVS_MUTEX_BUSY;
  return -1;
}

}  // namespace

extern "C" {

int GVS_Mutex_Create(int flags, void*, GVS_Mutex** mutex) {
  if (!mutex) return GVB_INVALID_POINTER;
  *mutex = nullptr;
  auto* m = new (std::nothrow) GVS_Mutex{};
  if (!m) return GVB_CLIENT_NO_MEMORY;
  m->flags = flags;
  pthread_mutexattr_t attributes;
  pthread_mutexattr_init(&attributes);
  pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
  if (flags & GVS_MUTEX_TRYABLE) pthread_mutexattr_setrobust(&attributes, PTHREAD_MUTEX_ROBUST);
  const int rc = pthread_mutex_init(&m->mutex, &attributes);
  pthread_mutexattr_destroy(&attributes);
  if (rc != 0) {
    delete m;
    return -109;
  }
  *mutex = m;
  return 0;
}

int GVS_Mutex_Destroy(GVS_Mutex* mutex) {
  if (!mutex) return GVB_INVALID_POINTER;
  pthread_mutex_destroy(&mutex->mutex);
  delete mutex;
  return 0;
}

int GVS_Mutex_Lock(GVS_Mutex* mutex) {
  if (!mutex) return GVB_INVALID_POINTER;
  if (mutex->flags & GVS_MUTEX_NO_SUPPORT) return 0;
  return acquired(mutex, pthread_mutex_lock(&mutex->mutex));
}

int GVS_Mutex_TryLock(GVS_Mutex* mutex) {
  if (!mutex) return GVB_INVALID_POINTER;
  if (!(mutex->flags & GVS_MUTEX_TRYABLE)) return GVB_INVALID_PARAM_VALUE;
  if (mutex->flags & GVS_MUTEX_NO_SUPPORT) return 0;
  return acquired(mutex, pthread_mutex_trylock(&mutex->mutex));
}

int GVS_Mutex_UnLock(GVS_Mutex* mutex) {
  if (!mutex) return GVB_INVALID_POINTER;
  if (mutex->flags & GVS_MUTEX_NO_SUPPORT) return 0;
  const int rc = pthread_mutex_unlock(&mutex->mutex);
  return rc == 0 || !(mutex->flags & GVS_MUTEX_TRYABLE) ? 0 : -1;
}

int GVS_ThreadLock_Create(GVS_ThreadLock** lock) {
  if (!lock) return GVB_INVALID_POINTER;
  *lock = new (std::nothrow) GVS_ThreadLock{1, this_thread_token()};
  return *lock ? 0 : GVB_CLIENT_NO_MEMORY;
}

int GVS_ThreadLock_Destroy(GVS_ThreadLock* lock) {
  if (!lock) return GVB_INVALID_POINTER;
  delete lock;
  return 0;
}

int GVS_ThreadLock_Check(GVS_ThreadLock* lock) {
  if (!lock) return -2;
  if (!lock->active) return 0;
  const std::shared_ptr<int> owner = lock->owner.lock();
  if (!owner) return -1;
  return owner == this_thread_token() ? 0 : 1;
}

}  // extern "C"
