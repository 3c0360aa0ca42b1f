// What the client geometry tests share: the connection services the geometry calls use, as a
// test provides them (a switch for "the process holds a connection", lock objects over
// recursive POSIX mutexes), and references and squares that free themselves. Include in one
// source of each test program.
#ifndef GEOM_TEST_SUPPORT_H
#define GEOM_TEST_SUPPORT_H

#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>

#include <gtest/gtest.h>

#include "core/clnt_locks.h"
#include "core/shp_common.h"  // the common library's records before the public header

namespace geomtest {

inline std::atomic<bool> connected{true};
inline std::atomic<int> failing_creations{0};  // lock creations still to fail

// Switches the connection off for a scope.
struct NoConnection {
  NoConnection() { connected = false; }
  ~NoConnection() { connected = true; }
};

// A reference of the given grid (and coordinate system, by code), freed with the scope.
struct Ref {
  GV_COORDREF* r = nullptr;
  explicit Ref(double falsex = 0, double falsey = 0, double units = 1, int32_t code = 0) {
    EXPECT_EQ(GV_coordref_create(&r), 0);
    EXPECT_EQ(GV_coordref_set_xy(r, falsex, falsey, units), 0);
    if (code) {
      EXPECT_EQ(GV_coordref_set_by_id(r, code), 0);
    }
  }
  ~Ref() { GV_coordref_free(r); }
  Ref(const Ref&) = delete;
  operator GV_COORDREF*() const { return r; }
};

// A new square polygon; the caller frees it.
inline GV_SHAPE* square(GV_COORDREF* ref, double x, double y, double side) {
  GV_SHAPE* s = nullptr;
  EXPECT_EQ(GV_shape_create(ref, &s), 0);
  const GV_POINT ring[5] = {{x, y}, {x + side, y}, {x + side, y + side}, {x, y + side}, {x, y}};
  EXPECT_EQ(GV_shape_generate_polygon(5, 1, nullptr, ring, nullptr, nullptr, s), 0);
  return s;
}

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
