// Whether a thread or process sleeps in a wait, as /proc tells it: the event a test waits for
// before it checks that the wait goes on, or sets what ends it.
#ifndef GVB_TEST_OS_WAIT_PROBE_H
#define GVB_TEST_OS_WAIT_PROBE_H

#include <sys/syscall.h>
#include <sys/types.h>

#include <fstream>
#include <string>

namespace os_test {

// Whether the thread (or a process of one thread) sleeps in a futex wait (its state and its
// system call): where every wait of the memory transports and of the shared events ends up once
// it has stopped looking.
inline bool asleep_in_a_wait(pid_t thread) {
  const std::string task = "/proc/" + std::to_string(thread);
  std::ifstream stat(task + "/stat"), call(task + "/syscall");
  std::string line;
  std::getline(stat, line);
  const size_t name_end = line.rfind(')');
  long number = -1;
  call >> number;
  return name_end != std::string::npos && line.compare(name_end + 1, 3, " S ") == 0 && number == SYS_futex;
}

}  // namespace os_test

#endif
