/*
 * Implements mutexes, events and semaphores that processes find by name. Mutexes and events live
 * in shared segments: the creator initialises the block and then publishes it through its ready
 * word, while openers wait for that word before using the rest. Events sleep and wake through a
 * futex on their flag, and one function combines a mutex with an event into a conditional wait.
 * Semaphores are POSIX named ones behind a small heap handle. Closing drops only this process's
 * access; the name goes with a separate remove.
 */
#include "os/os_mutex.h"

#include "os/os_segment.h"
#include "os/os_owner.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <linux/futex.h>
#include <new>
#include <pthread.h>
#include <semaphore.h>
#include <string>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

constexpr uint32_t kReady = 0x4d555458;  // written last by the creator

struct MutexBlock {
  std::atomic<uint32_t> ready;
  pthread_mutex_t mutex;
};

struct EventBlock {
  std::atomic<uint32_t> ready;
  std::atomic<uint32_t> signalled;  // the futex word
};

// The kernel works on a plain 32-bit word, so the cast in futex() needs the atomic to have the
// same size.
static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t));

// Leaves ready unset: the caller must initialise the rest of the block and then store kReady, or
// openers give up with ETIMEDOUT.
template <typename Block>
int create_block(const char* name, Block** out) {
  void* at = nullptr;
  const int rc = OS_segment_create(name, sizeof(Block), &at, nullptr);
  if (rc != 0) return rc;
  *out = static_cast<Block*>(at);
  return 0;
}

// An opener may come while the creator is still initialising: wait a little for it.
template <typename Block>
int open_block(const char* name, Block** out) {
  void* at = nullptr;
  size_t size = 0;
  if (OS_segment_open(name, &at, &size, nullptr) != 0) return -1;
  // Checked before ready is read, since a smaller object would not hold the whole block.
  if (size < sizeof(Block)) {
    OS_segment_unmap(at, size);
    errno = EINVAL;
    return -1;
  }
  auto* block = static_cast<Block*>(at);
  // The acquire load pairs with the creator's release store, so the initialised fields are visible
  // once kReady is seen. 1000 pauses of 1 ms give the creator about a second.
  for (int tries = 0; block->ready.load(std::memory_order_acquire) != kReady; ++tries) {
    if (tries == 1000) {
      OS_segment_unmap(at, size);
      errno = ETIMEDOUT;
      return -1;
    }
    const timespec pause{0, 1000000};
    nanosleep(&pause, nullptr);
  }
  *out = block;
  return 0;
}

// Callers pass the operations without FUTEX_PRIVATE_FLAG, because waiter and waker may be in
// different processes.
long futex(std::atomic<uint32_t>* word, int op, uint32_t value) {
  return syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), op, value, nullptr, nullptr, 0);
}

}  // namespace

// The handle is the mapped address itself, cast from the block, so block must stay the first
// member and closing unmaps the handle directly.
struct OS_mutex {
  MutexBlock block;
};
struct OS_event {
  EventBlock block;
};
// Unlike the other two handles, this one is allocated on the heap and owned by the process that
// opened it.
struct OS_semaphore {
  sem_t* sem;
};

extern "C" {

int OS_mutex_create(const char* name, OS_mutex** mutex) {
  MutexBlock* block = nullptr;
  const int rc = create_block(name, &block);
  if (rc != 0) return rc;
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
  // Robust makes the next locker get EOWNERDEAD when a holder dies, instead of waiting forever.
  pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);  // an owner may take it again
  const int init = pthread_mutex_init(&block->mutex, &attr);
  pthread_mutexattr_destroy(&attr);
  if (init != 0) {
    // Unmaps and removes the name, so that a later create does not find a block that never becomes
    // ready.
    OS_segment_unmap(block, sizeof *block);
    OS_segment_remove(name);
    errno = init;
    return -1;
  }
  block->ready.store(kReady, std::memory_order_release);
  *mutex = reinterpret_cast<OS_mutex*>(block);
  return 0;
}

int OS_mutex_open(const char* name, OS_mutex** mutex) {
  MutexBlock* block = nullptr;
  if (open_block(name, &block) != 0) return -1;
  *mutex = reinterpret_cast<OS_mutex*>(block);
  return 0;
}

int OS_mutex_lock(OS_mutex* mutex) {
  if (mutex == nullptr) return -1;
  int rc = pthread_mutex_lock(&mutex->block.mutex);
  // The lock is held at this point. Without the consistent call, the next unlock would make the
  // mutex permanently unusable. The caller learns that the data it guards may be half changed.
  if (rc == EOWNERDEAD) {
    pthread_mutex_consistent(&mutex->block.mutex);
    return OS_MUTEX_ABANDONED;
  }
  if (rc != 0) {
    errno = rc;
    return -1;
  }
  return 0;
}

int OS_mutex_unlock(OS_mutex* mutex) {
  if (mutex == nullptr) return -1;
  const int rc = pthread_mutex_unlock(&mutex->block.mutex);
  if (rc != 0) {
    errno = rc;
    return -1;
  }
  return 0;
}

void OS_mutex_close(OS_mutex* mutex) {
  if (mutex != nullptr) OS_segment_unmap(mutex, sizeof(MutexBlock));
}

int OS_mutex_remove(const char* name) { return OS_segment_remove(name); }

int OS_event_create(const char* name, int signalled, OS_event** event) {
  EventBlock* block = nullptr;
  const int rc = create_block(name, &block);
  if (rc != 0) return rc;
  block->signalled.store(signalled ? 1 : 0);
  block->ready.store(kReady, std::memory_order_release);
  *event = reinterpret_cast<OS_event*>(block);
  return 0;
}

int OS_event_open(const char* name, OS_event** event) {
  EventBlock* block = nullptr;
  if (open_block(name, &block) != 0) return -1;
  *event = reinterpret_cast<OS_event*>(block);
  return 0;
}

int OS_event_set(OS_event* event) {
  if (event == nullptr) return -1;
  // The flag is stored before the wake, so that woken waiters find it set when they look again.
  event->block.signalled.store(1);
  futex(&event->block.signalled, FUTEX_WAKE, INT_MAX);
  return 0;
}

int OS_event_reset(OS_event* event) {
  if (event == nullptr) return -1;
  event->block.signalled.store(0);
  return 0;
}

int OS_event_is_set(OS_event* event) { return event != nullptr && event->block.signalled.load() != 0; }

int OS_event_wait(OS_event* event) {
  if (event == nullptr) return -1;
  // The kernel sleeps only if the word is still 0, so a set between the load and the call is not
  // missed: it gives EAGAIN. The loop checks again after every wake or signal.
  while (event->block.signalled.load() == 0) {
    if (futex(&event->block.signalled, FUTEX_WAIT, 0) != 0 && errno != EAGAIN && errno != EINTR)
      return -1;
  }
  return 0;
}

void OS_event_close(OS_event* event) {
  if (event != nullptr) OS_segment_unmap(event, sizeof(EventBlock));
}

int OS_event_remove(const char* name) { return OS_segment_remove(name); }

// The caller must not hold the mutex already: it is recursive, and the single unlock here would
// leave it held during the sleep.
int OS_mutex_lock_with_event(OS_mutex* mutex, OS_event* event) {
  if (mutex == nullptr || event == nullptr) return -1;
  int abandoned = 0;
  for (;;) {
    const int rc = OS_mutex_lock(mutex);
    if (rc < 0) return -1;
    // Remembered across rounds, because the mutex is reported abandoned only once, perhaps in a
    // round where the event was not set.
    if (rc == OS_MUTEX_ABANDONED) abandoned = OS_MUTEX_ABANDONED;
    if (OS_event_is_set(event)) return abandoned;
    // Released before sleeping so that whoever sets the event can take the mutex. The event may be
    // reset before the next lock, hence the new check.
    OS_mutex_unlock(mutex);
    if (OS_event_wait(event) != 0) return -1;
  }
}

int OS_semaphore_create(const char* name, OS_semaphore** semaphore) {
  if (name == nullptr || semaphore == nullptr || std::strchr(name, '/') != nullptr) {
    errno = EINVAL;
    return -1;
  }
  const std::string path = std::string("/") + name;
  // O_EXCL makes an existing name fail with EEXIST rather than open a semaphore with an unknown
  // count.
  sem_t* sem = sem_open(path.c_str(), O_CREAT | O_EXCL, 0600, 0);
  if (sem == SEM_FAILED) return errno == EEXIST ? OS_OBJECT_EXISTS : -1;
  *semaphore = new (std::nothrow) OS_semaphore{sem};
  if (*semaphore == nullptr) {
    sem_close(sem);
    sem_unlink(path.c_str());
    errno = ENOMEM;
    return -1;
  }
  return 0;
}

int OS_semaphore_open(const char* name, OS_semaphore** semaphore) {
  if (name == nullptr || semaphore == nullptr || std::strchr(name, '/') != nullptr) {
    errno = EINVAL;
    return -1;
  }
  const std::string path = std::string("/") + name;
  // The semaphore's file must be ours alone; as /dev/shm is sticky, nobody else can replace
  // it between this look and the opening.
  struct stat st {};
  // On Linux, glibc keeps semaphore "x" as the file /dev/shm/sem.x. lstat does not follow a
  // symbolic link, so a link fails the regular file test.
  if (lstat(("/dev/shm/sem." + std::string(name)).c_str(), &st) != 0) return -1;
  if (!S_ISREG(st.st_mode) || !os_owner::private_to_us(st)) {
    errno = EPERM;
    return -1;
  }
  sem_t* sem = sem_open(path.c_str(), 0);
  if (sem == SEM_FAILED) return -1;
  *semaphore = new (std::nothrow) OS_semaphore{sem};
  if (*semaphore == nullptr) {
    sem_close(sem);
    errno = ENOMEM;
    return -1;
  }
  return 0;
}

int OS_semaphore_post(OS_semaphore* semaphore) {
  return semaphore != nullptr && sem_post(semaphore->sem) == 0 ? 0 : -1;
}

int OS_semaphore_wait(OS_semaphore* semaphore) {
  if (semaphore == nullptr) return -1;
  while (sem_wait(semaphore->sem) != 0)
    if (errno != EINTR) return -1;
  return 0;
}

void OS_semaphore_close(OS_semaphore* semaphore) {
  if (semaphore == nullptr) return;
  sem_close(semaphore->sem);
  delete semaphore;
}

// Processes that have the semaphore open can go on using it; only the name disappears.
int OS_semaphore_remove(const char* name) {
  if (name == nullptr || std::strchr(name, '/') != nullptr) return -1;
  return sem_unlink((std::string("/") + name).c_str());
}

}  // extern "C"
