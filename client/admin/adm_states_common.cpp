// The list allocations of the state, version, lock, log-file and instance calls, and the seam
// that lets tests make them fail.
#include "admin/adm_states_common.h"

#include <atomic>
#include <cstdlib>

namespace {

std::atomic<int> successes_left{-1};  // negative: no failures

bool allowed() {
  int left = successes_left.load();
  while (left >= 0) {
    if (left == 0) return false;
    if (successes_left.compare_exchange_weak(left, left - 1)) return true;
  }
  return true;
}

}  // namespace

extern "C" void GVS_admin_fail_allocations_after(int successes) { successes_left.store(successes); }

namespace gvb_admin {

void* list_calloc(size_t count, size_t size) { return allowed() ? std::calloc(count, size) : nullptr; }

void* list_buffer_alloc(int size) { return allowed() ? GVS_buffer_alloc(size) : nullptr; }

}  // namespace gvb_admin
