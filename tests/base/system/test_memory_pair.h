// Helpers of the memory-kind tests: two channel ends of coordinated or shared memory in this
// process, and calls run on a thread of their own with a bounded wait, and the wait until such a
// call sleeps in its wait.
#ifndef TEST_MEMORY_PAIR_H
#define TEST_MEMORY_PAIR_H

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "platform/os/os_wait_probe.h"
#include "system/chanlsys.h"
#include "system/shm_transport.h"

namespace memory_test {

using Clock = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;

// Runs op on a thread of its own, whose id goes to *thread when given. A call still waiting at
// the limit fails the test and ends the program: a regression must fail, not hang the run.
inline std::future<int> start(std::function<int()> op, std::atomic<pid_t>* thread = nullptr) {
  auto task = std::make_shared<std::packaged_task<int()>>(std::move(op));
  std::future<int> result = task->get_future();
  std::thread([task, thread] {
    if (thread) thread->store(static_cast<pid_t>(syscall(SYS_gettid)));
    (*task)();
  }).detach();
  return result;
}

using os_test::asleep_in_a_wait;

// Waits until the thread started by start() sleeps in its wait; the limit is a safety net.
inline void await_asleep(const std::atomic<pid_t>& thread, const char* what, double limit = 30.0) {
  const auto end = Clock::now() + Seconds(limit);
  while (thread.load() == 0 || !asleep_in_a_wait(thread.load())) {
    if (Clock::now() > end) {
      ADD_FAILURE() << what << " did not come to wait within " << limit << " s";
      std::fflush(nullptr);
      std::_Exit(1);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

inline int finish(std::future<int>& result, const char* what, double limit = 30.0) {
  if (result.wait_for(Seconds(limit)) != std::future_status::ready) {
    ADD_FAILURE() << what << " still waits after " << limit << " s";
    std::fflush(nullptr);
    std::_Exit(1);
  }
  return result.get();
}

inline std::string unique_name() {
  static int serial = 0;
  char name[64];
  SHM_make_channel_name(name, sizeof name);
  return std::string(name) + "_t" + std::to_string(++serial);
}

inline const int32_t memory_kinds[] = {CH_COORDINATED_MEMORY, CH_SHARED_MEMORY};

inline const char* kind_name(int32_t kind) {
  return kind == CH_COORDINATED_MEMORY ? "coordinated memory" : "shared memory";
}

// Two channel ends of one kind in this process, used from two threads. For kind 3 the watched
// peer is this process, which stays alive: only the transport itself can end a wait.
struct Pair {
  chanlsys* client = nullptr;
  chanlsys* server = nullptr;
  explicit Pair(int32_t kind) {
    client = CH_create(kind, 0, nullptr);
    server = CH_create(kind, 0, nullptr);
    if (kind == CH_COORDINATED_MEMORY) {
      CH_CMEM_readjust_chanlsys(client, server);
      return;
    }
    const std::string name = unique_name();
    shm_transport* near = nullptr;
    shm_transport* far = nullptr;
    EXPECT_EQ(SHM_client_init(&near, name.c_str()), 0);
    EXPECT_EQ(SHM_server_init(&far, name.c_str()), 0);
    EXPECT_EQ(CH_reset_shared_chanl_io(near, client, getpid()), 0);
    EXPECT_EQ(CH_reset_shared_chanl_io(far, server, getpid()), 0);
  }
  ~Pair() {
    CH_destroy(client);
    CH_destroy(server);
  }
};

}  // namespace memory_test

#endif
