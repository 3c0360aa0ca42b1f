#include "os/os_sync.h"

#include "os/os_spin.h"

#include <errno.h>
#include <linux/futex.h>
#include <poll.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>

namespace {

using Clock = std::chrono::steady_clock;

// A hand-over usually completes within microseconds on another core: a wait looks for up to
// this long before sleeping in the kernel, as long as looking wins on its thread.
constexpr auto kLongestLook = std::chrono::microseconds(50);

struct Deadline {
  bool forever;
  Clock::time_point at;
  explicit Deadline(int32_t timeout_ms)
      : forever(timeout_ms < 0), at(Clock::now() + std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms)) {}
  // The time left to wait: none once it has passed.
  std::chrono::nanoseconds remaining() const {
    if (forever) return std::chrono::nanoseconds::max();
    const auto rest = at - Clock::now();
    return rest > Clock::duration::zero() ? std::chrono::duration_cast<std::chrono::nanoseconds>(rest)
                                          : std::chrono::nanoseconds(0);
  }
  // The time left, or false once it has passed.
  bool left(timespec* ts) const {
    const auto rest = at - Clock::now();
    if (rest <= Clock::duration::zero()) return false;
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(rest).count();
    ts->tv_sec = static_cast<time_t>(ns / 1000000000);
    ts->tv_nsec = static_cast<long>(ns % 1000000000);
    return true;
  }
};

int futex_op(OS_sync_event* e, int op) { return op | (e->shared ? 0 : FUTEX_PRIVATE_FLAG); }

bool take(OS_sync_event* e) {
  uint32_t expected = 1;
  return e->state.compare_exchange_strong(expected, 0);
}

}  // namespace

namespace gvbos {

bool cores_to_spare() {
  static std::atomic<int64_t> checked_at{0};
  static std::atomic<bool> spare{true};
  static const long processors = sysconf(_SC_NPROCESSORS_ONLN);
  const int64_t now = Clock::now().time_since_epoch().count();
  int64_t last = checked_at.load(std::memory_order_relaxed);
  if (now - last > std::chrono::nanoseconds(std::chrono::milliseconds(50)).count() &&
      checked_at.compare_exchange_strong(last, now)) {
    int running = 0;
    if (FILE* f = std::fopen("/proc/loadavg", "r")) {
      if (std::fscanf(f, "%*f %*f %*f %d", &running) != 1) running = 0;
      std::fclose(f);
    }
    spare.store(running <= processors, std::memory_order_relaxed);
  }
  return spare.load(std::memory_order_relaxed);
}

}  // namespace gvbos

namespace {

// Waits until the event is set, taking it when asked: true, or false at the deadline.
bool wait_set(OS_sync_event* e, const Deadline& deadline, bool consume) {
  thread_local gvbos::SpinBudget look(kLongestLook);
  auto ready = [&] { return consume ? take(e) : e->state.load() == 1; };
  if (gvbos::look_before_sleep(look, ready, gvbos::cpu_relax, deadline.remaining())) return true;
  for (;;) {
    if (ready()) return true;
    timespec rest{};
    timespec* timeout = nullptr;
    if (!deadline.forever) {
      if (!deadline.left(&rest)) return false;
      timeout = &rest;
    }
    e->waiters.fetch_add(1);
    if (e->state.load() == 0)
      syscall(SYS_futex, reinterpret_cast<uint32_t*>(&e->state), futex_op(e, FUTEX_WAIT), 0, timeout, nullptr, 0);
    e->waiters.fetch_sub(1);
  }
}

int lock_until(OS_sync_mutex* m, const Deadline& deadline) {
  int rc;
  if (deadline.forever) {
    rc = pthread_mutex_lock(&m->mutex);
  } else {
    rc = pthread_mutex_trylock(&m->mutex);
    if (rc == EBUSY) {
      timespec now{};
      clock_gettime(CLOCK_MONOTONIC, &now);
      timespec rest{};
      if (!deadline.left(&rest)) return OS_SYNC_WAIT_TIMEOUT;
      timespec at{now.tv_sec + rest.tv_sec, now.tv_nsec + rest.tv_nsec};
      if (at.tv_nsec >= 1000000000) {
        at.tv_sec += 1;
        at.tv_nsec -= 1000000000;
      }
      rc = pthread_mutex_clocklock(&m->mutex, CLOCK_MONOTONIC, &at);
    }
  }
  switch (rc) {
    case 0: return OS_SYNC_WAIT_OK;
    case ETIMEDOUT: return OS_SYNC_WAIT_TIMEOUT;
    case EOWNERDEAD:
      // The holder died: the guarded state cannot be trusted, so the mutex stays unusable.
      pthread_mutex_unlock(&m->mutex);
      return OS_SYNC_WAIT_ABANDONED;
    case ENOTRECOVERABLE: return OS_SYNC_WAIT_ABANDONED;
    default: return OS_SYNC_WAIT_FAILED;
  }
}

}  // namespace

extern "C" {

int OS_sync_mutex_init(OS_sync_mutex* m, int shared) {
  pthread_mutexattr_t attr;
  if (pthread_mutexattr_init(&attr) != 0) return -1;
  int rc = 0;
  if (shared) {
    rc |= pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
    rc |= pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
  }
  if (rc == 0) rc = pthread_mutex_init(&m->mutex, &attr);
  pthread_mutexattr_destroy(&attr);
  return rc == 0 ? 0 : -1;
}

void OS_sync_mutex_destroy(OS_sync_mutex* m) { pthread_mutex_destroy(&m->mutex); }

int OS_sync_mutex_lock(OS_sync_mutex* m, int32_t timeout_ms) { return lock_until(m, Deadline(timeout_ms)); }

int OS_sync_mutex_lock_even_abandoned(OS_sync_mutex* m) {
  const int rc = pthread_mutex_lock(&m->mutex);
  if (rc == 0) return OS_SYNC_WAIT_OK;
  if (rc == EOWNERDEAD) return pthread_mutex_consistent(&m->mutex) == 0 ? OS_SYNC_WAIT_OK : OS_SYNC_WAIT_FAILED;
  return rc == ENOTRECOVERABLE ? OS_SYNC_WAIT_ABANDONED : OS_SYNC_WAIT_FAILED;
}

void OS_sync_mutex_unlock(OS_sync_mutex* m) { pthread_mutex_unlock(&m->mutex); }

void OS_sync_event_init(OS_sync_event* e, int initially_set, int shared) {
  e->state.store(initially_set ? 1 : 0);
  e->waiters.store(0);
  e->shared = shared ? 1 : 0;
}

void OS_sync_event_set(OS_sync_event* e) {
  e->state.store(1);
  if (e->waiters.load() > 0)
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&e->state), futex_op(e, FUTEX_WAKE), INT_MAX, nullptr, nullptr, 0);
}

int OS_sync_event_wait(OS_sync_event* e, int32_t timeout_ms) {
  return wait_set(e, Deadline(timeout_ms), true) ? OS_SYNC_WAIT_OK : OS_SYNC_WAIT_TIMEOUT;
}

// Holding the mutex, the event is taken only when it is set; otherwise the mutex is given back
// and the wait goes on until the event is set, so neither is kept without the other.
int OS_sync_wait_mutex_and_event(OS_sync_mutex* m, OS_sync_event* e, int32_t timeout_ms) {
  const Deadline deadline(timeout_ms);
  for (;;) {
    const int rc = lock_until(m, deadline);
    if (rc != OS_SYNC_WAIT_OK) return rc;
    if (take(e)) return OS_SYNC_WAIT_OK;
    pthread_mutex_unlock(&m->mutex);
    if (!wait_set(e, deadline, false)) return OS_SYNC_WAIT_TIMEOUT;
  }
}

int OS_peer_watch_open(int32_t pid) {
  if (pid <= 0) return -1;
  const long fd = syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0);
  return fd < 0 ? -1 : static_cast<int>(fd);
}

// A process descriptor becomes readable when its process has ended.
int OS_peer_watch_running(int handle) {
  if (handle < 0) return 0;
  pollfd p{handle, POLLIN, 0};
  int rc;
  do rc = poll(&p, 1, 0);
  while (rc < 0 && errno == EINTR);
  return rc == 0 ? 1 : 0;
}

void OS_peer_watch_close(int handle) {
  if (handle >= 0) close(handle);
}

}  // extern "C"
