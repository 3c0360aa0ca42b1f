// Helpers of the segment tests: instance names of their own, forked peers, shared counters.
#ifndef SHM_TEST_SUPPORT_H
#define SHM_TEST_SUPPORT_H

#include "svrsys/shm/sm_segment.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <string>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

namespace shmtest {

// Every test uses its own instance, so that test programs can run in parallel.
inline std::string unique_instance(const char* what) {
  static int counter = 0;
  return std::string("t") + what + "_" + std::to_string(getpid()) + "_" + std::to_string(++counter);
}

struct Counts {
  int connections = 8, locks = 16, statelocks = 8, maxtablelocks = 8, layers = 8, registrations = 8,
      rastercolumns = 4, objectlocks = 8;
};

// The listener's segment for one test; destroyed with the fixture.
class Master {
 public:
  explicit Master(const char* what, Counts c = {}) : name_(unique_instance(what)) {
    rc_ = SM_master_create(nullptr, name_.c_str(), "/tmp", c.connections, c.locks, c.statelocks,
                           c.maxtablelocks, c.layers, c.registrations, c.rastercolumns, c.objectlocks,
                           nullptr, &handle_);
  }
  ~Master() { SM_master_destroy(handle_); }
  Master(const Master&) = delete;
  Master& operator=(const Master&) = delete;
  int rc() const { return rc_; }
  SM_HANDLE* handle() const { return handle_; }
  const std::string& name() const { return name_; }

 private:
  std::string name_;
  SM_HANDLE* handle_ = nullptr;
  int rc_ = -1;
};

// Runs body in a forked process and returns its exit code (128 + signal when it was killed).
// The body's return value is the exit code; gtest assertions in it do not reach the parent.
inline int run_in_child(const std::function<int()>& body) {
  const pid_t pid = fork();
  if (pid == 0) _exit(body());
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Anonymous shared memory that forked processes see alike.
template <typename T>
T* shared_block(size_t count = 1) {
  void* at = mmap(nullptr, sizeof(T) * count, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  return at == MAP_FAILED ? nullptr : new (at) T[count]();
}

// A one-way signal between processes: the parent waits until the child says so.
class Signal {
 public:
  Signal() {
    if (pipe(fds_) != 0) fds_[0] = fds_[1] = -1;
  }
  ~Signal() {
    close(fds_[0]);
    close(fds_[1]);
  }
  void post() { (void)!write(fds_[1], "x", 1); }
  bool wait() {
    char c;
    return read(fds_[0], &c, 1) == 1;
  }

 private:
  int fds_[2];
};

}  // namespace shmtest

#endif
