#include "core/tlock_table_lock.h"

#include <algorithm>

namespace tlock {

namespace {

constexpr int kAbandoned = 100;
constexpr int kBusy = 101;
constexpr int kOutOfRange = -66;

// Policy changes of all tables, one at a time.
std::mutex& policy_changes() {
  static std::mutex m;
  return m;
}

}  // namespace

thread_local std::vector<std::pair<TableLock*, GVS_Mutex*>> TableLock::held_;

TableLock::~TableLock() {
  if (mutex_) GVS_Mutex_Destroy(mutex_);
  if (thread_) GVS_ThreadLock_Destroy(thread_);
  for (GVS_Mutex* m : retired_) GVS_Mutex_Destroy(m);
}

// An owner ended while holding the lock: the table goes on without protection.
void TableLock::drop_to_none(GVS_Mutex* taken) {
  if (taken) GVS_Mutex_UnLock(taken);
  std::lock_guard<std::mutex> g(guard_);
  if (mutex_ == taken && taken) {
    retired_.push_back(mutex_);
    mutex_ = nullptr;
  }
  if (policy_ == 1 && thread_) {
    GVS_ThreadLock_Destroy(thread_);
    thread_ = nullptr;
  }
  policy_ = 0;
}

int TableLock::enter() {
  int policy;
  GVS_Mutex* mutex;
  GVS_ThreadLock* thread;
  {
    std::lock_guard<std::mutex> g(guard_);
    ++callers_;
    policy = policy_;
    mutex = mutex_;
    thread = thread_;
  }
  int rc = 0;
  GVS_Mutex* taken = nullptr;
  switch (policy) {
    case 1:
      rc = GVS_ThreadLock_Check(thread);
      if (rc == 1) rc = refusals_.other_thread;
      else if (rc < 0) rc = (drop_to_none(nullptr), 0);
      break;
    case 2:
    case 3:
      rc = policy == 2 ? GVS_Mutex_TryLock(mutex) : GVS_Mutex_Lock(mutex);
      if (rc == 0) taken = mutex;
      else if (rc == kAbandoned) rc = (drop_to_none(mutex), 0);
      else if (rc == kBusy) rc = refusals_.busy;
      break;
    default:
      break;
  }
  if (rc != 0) {
    std::lock_guard<std::mutex> g(guard_);
    --callers_;
    return rc;
  }
  held_.emplace_back(this, taken);
  return 0;
}

void TableLock::leave() {
  auto it = std::find_if(held_.rbegin(), held_.rend(), [&](const auto& h) { return h.first == this; });
  GVS_Mutex* taken = it != held_.rend() ? it->second : nullptr;
  if (it != held_.rend()) held_.erase(std::next(it).base());
  if (taken) GVS_Mutex_UnLock(taken);
  std::lock_guard<std::mutex> g(guard_);
  --callers_;
}

int TableLock::change(int policy) {
  if (policy < 0 || policy > 3) return kOutOfRange;
  {
    std::lock_guard<std::mutex> g(guard_);
    if (policy == policy_) return 0;
  }
  std::lock_guard<std::mutex> changes(policy_changes());
  // The new lock object first: when it cannot be made, nothing changes.
  GVS_Mutex* new_mutex = nullptr;
  GVS_ThreadLock* new_thread = nullptr;
  int rc = 0;
  if (policy == 1) rc = GVS_ThreadLock_Create(&new_thread);
  else if (policy >= 2) rc = GVS_Mutex_Create(policy == 2 ? 1 : 0, nullptr, &new_mutex);
  if (rc != 0) return rc;
  std::lock_guard<std::mutex> g(guard_);
  if (callers_ > 1) {
    // Another thread is inside or waiting: its lock object must outlive its call.
    if (new_mutex) GVS_Mutex_Destroy(new_mutex);
    if (new_thread) GVS_ThreadLock_Destroy(new_thread);
    return refusals_.busy;
  }
  // This call's own hold on the old mutex ends with it.
  for (auto& h : held_)
    if (h.first == this && h.second) {
      GVS_Mutex_UnLock(h.second);
      h.second = nullptr;
    }
  if (mutex_) GVS_Mutex_Destroy(mutex_);
  if (thread_) GVS_ThreadLock_Destroy(thread_);
  mutex_ = new_mutex;
  thread_ = new_thread;
  policy_ = policy;
  return 0;
}

}  // namespace tlock
