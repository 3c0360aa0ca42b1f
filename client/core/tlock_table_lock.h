// The concurrency policies of point and shape tables (0 none, 1 bound to one thread, 2 one
// thread at a time with immediate refusal, 3 one thread at a time, others wait), over the
// connection's lock objects. A policy changes only while no other thread is inside or waiting
// for a call on the table, and only once its new lock object exists: a refused change keeps
// the old policy and lock.
#ifndef TLOCK_TABLE_LOCK_H
#define TLOCK_TABLE_LOCK_H

#include <mutex>
#include <vector>

#include "core/clnt_locks.h"

namespace tlock {

struct Refusals {
  int other_thread;  // policy 1, another thread owns the table
  int busy;          // policy 2 busy, or a policy change while another thread is inside
};

class TableLock {
 public:
  explicit TableLock(Refusals refusals) : refusals_(refusals) {}
  TableLock(const TableLock&) = delete;
  ~TableLock();
  // Takes the lock for one call: 0, or a refusal (nothing held then).
  int enter();
  // Ends the call that enter began.
  void leave();
  // Within a call: a new policy (0 to 3, else -66).
  int change(int policy);
  // Threads inside or waiting for a call.
  int callers() {
    std::lock_guard<std::mutex> g(guard_);
    return callers_;
  }

 private:
  std::mutex guard_;  // guards everything below
  Refusals refusals_;
  int policy_ = 0;
  GVS_Mutex* mutex_ = nullptr;
  GVS_ThreadLock* thread_ = nullptr;
  std::vector<GVS_Mutex*> retired_;  // mutexes given up while a thread may wait on them
  int callers_ = 0;
  thread_local static std::vector<std::pair<TableLock*, GVS_Mutex*>> held_;
  void drop_to_none(GVS_Mutex* taken);
};

// Enters on construction, leaves on destruction.
class Call {
 public:
  explicit Call(TableLock& lock) : lock_(lock), status_(lock.enter()) {}
  ~Call() {
    if (status_ == 0) lock_.leave();
  }
  int status() const { return status_; }

 private:
  TableLock& lock_;
  int status_;
};

// Runs one call's work under the table's lock: the refusal, or the work's status.
template <class Work>
int within(TableLock& lock, Work&& work) {
  Call call(lock);
  if (call.status() != 0) return call.status();
  return work();
}

}  // namespace tlock

#endif
