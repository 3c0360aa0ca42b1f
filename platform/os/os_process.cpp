/*
 * Starts child programs with chosen descriptors and a filtered environment, and observes or ends
 * processes by their id. Spawning copies the descriptors to scratch numbers, lets the child place
 * them at their targets, and closes the copies again in the caller. The same secret test that
 * filters a child's environment is exported for other code that builds one. Watching and reaping
 * concern children of the caller, while liveness, start time and killing take the id of any
 * process.
 */
#include "os/os_process.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>
#include <fcntl.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

constexpr int kScratchFloor = 100;  // inherited descriptors pass through numbers above this

constexpr const char* kSecretNames[] = {"GVB_ADMIN_PASSWORD", "PGPASSWORD"};

// The caller's environment less the password variables.
std::vector<char*> environment_without_secrets() {
  // The list borrows the strings of the live environment instead of copying them, so it must be
  // used before the environment changes.
  std::vector<char*> kept;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry)
    if (!OS_env_is_secret(*entry)) kept.push_back(*entry);
  kept.push_back(nullptr);
  return kept;
}

}  // namespace

extern "C" {

int OS_env_is_secret(const char* entry) {
  if (entry == nullptr) return 0;
  for (const char* name : kSecretNames) {
    const size_t length = std::strlen(name);
    // The '=' test keeps longer names apart: "PGPASSWORDX=1" matches the first 10 characters, but
    // entry[10] is 'X'. The index is in range because the comparison has already matched that many
    // characters.
    if (std::strncmp(entry, name, length) == 0 && entry[length] == '=') return 1;
  }
  return 0;
}

char* OS_env_take_secret(const char* name) {
  const char* value = name != nullptr ? std::getenv(name) : nullptr;
  if (value == nullptr) return nullptr;
  OS_process_hide_memory();
  // getenv points into the environment itself, so the value is copied before the variable is
  // removed.
  char* copy = strdup(value);
  unsetenv(name);
  return copy;
}

int OS_process_hide_memory(void) { return prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) == 0 ? 0 : -1; }

int OS_process_spawn(const char* path, char* const argv[], const int* inherit, const int* child_fd,
                     int count, pid_t* pid) {
  if (path == nullptr || argv == nullptr || pid == nullptr || count < 0 ||
      (count > 0 && (inherit == nullptr || child_fd == nullptr))) {
    errno = EINVAL;
    return -1;
  }
  // First move every descriptor to a close-on-exec number above the targets, so that a dup2 to
  // one target never overwrites a source that is still to be handed on.
  int scratch[16];
  if (count > 16) {
    errno = EINVAL;
    return -1;
  }
  int made = 0;
  int rc = 0;
  for (; made < count; ++made) {
    // Handing on 3 as 4 and 4 as 3 shows the need: a direct dup2 of 3 to 4 would destroy the
    // second source. With copies at, say, 100 and 101 both survive. The copies close at exec,
    // while the numbers that dup2 makes stay open in the child.
    scratch[made] = fcntl(inherit[made], F_DUPFD_CLOEXEC, kScratchFloor);
    if (scratch[made] < 0) {
      rc = -1;
      break;
    }
  }
  posix_spawn_file_actions_t actions;
  if (rc == 0 && posix_spawn_file_actions_init(&actions) == 0) {
    for (int i = 0; i < count && rc == 0; ++i)
      if (posix_spawn_file_actions_adddup2(&actions, scratch[i], child_fd[i]) != 0) rc = -1;
    if (rc == 0) {
      std::vector<char*> environment = environment_without_secrets();
      const int err = posix_spawn(pid, path, &actions, nullptr, argv, environment.data());
      // posix_spawn returns its error number, so it is carried over into errno for the caller.
      if (err != 0) {
        errno = err;
        rc = -1;
      }
    }
    posix_spawn_file_actions_destroy(&actions);
  } else {
    rc = -1;
  }
  const int saved = errno;
  // The count made covers just the copies that succeeded, also when the loop above broke off
  // early. The errno of the failure is kept across the closes.
  for (int i = 0; i < made; ++i) close(scratch[i]);
  errno = saved;
  return rc;
}

int OS_process_watch(pid_t pid) {
#ifdef SYS_pidfd_open
  const long fd = syscall(SYS_pidfd_open, pid, 0);
  if (fd >= 0) {
    fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
    return static_cast<int>(fd);
  }
#endif
  return -1;
}

int OS_process_reap(pid_t pid, int* exit_code) {
  int status = 0;
  pid_t got;
  do {
    got = waitpid(pid, &status, WNOHANG);
  } while (got < 0 && errno == EINTR);
  // The call that returns 1 consumes the child's status. For a child ended by SIGKILL, signal 9,
  // the code is 128 + 9 = 137.
  if (got < 0) return -1;
  if (got == 0) return 0;
  int code = 0;
  if (WIFEXITED(status))
    code = WEXITSTATUS(status);
  else if (WIFSIGNALED(status))
    code = 128 + WTERMSIG(status);
  if (exit_code != nullptr) *exit_code = code;
  return 1;
}

int OS_process_alive(pid_t pid) {
  if (pid <= 0) return 0;
  // Signal 0 delivers nothing and merely checks the id; EPERM means that the process exists but
  // may not be signalled. An ended child that has not been reaped still counts as existing.
  return kill(pid, 0) == 0 || errno == EPERM ? 1 : 0;
}

long long OS_process_start_ticks(pid_t pid) {
  if (pid <= 0) return -1;
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  char text[1024];
  const ssize_t n = read(fd, text, sizeof text - 1);
  close(fd);
  if (n <= 0) return -1;
  text[n] = '\0';
  // Fields after the command's closing parenthesis (the command may hold any character): the
  // state is field 3, the start time field 22.
  const char* at = std::strrchr(text, ')');
  // The count starts at 2, the field that ')' closes. Each step moves to the space before the next
  // field, so 20 steps end at the space before field 22.
  for (int field = 2; at != nullptr && field < 22; ++field) at = std::strchr(at + 1, ' ');
  if (at == nullptr) return -1;
  char* end = nullptr;
  const long long ticks = std::strtoll(at + 1, &end, 10);
  return end != at + 1 ? ticks : -1;
}

int OS_boot_id(char* out, size_t size) {
  // The static is initialized once, even with several threads calling, and a failed read is
  // remembered as an empty id.
  static const std::string boot = [] {
    char text[64] = {0};
    const int fd = open("/proc/sys/kernel/random/boot_id", O_RDONLY | O_CLOEXEC);
    const ssize_t n = fd >= 0 ? read(fd, text, sizeof text - 1) : -1;
    if (fd >= 0) close(fd);
    std::string id(text, n > 0 ? static_cast<size_t>(n) : 0);
    while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) id.pop_back();
    return id;
  }();
  if (out == nullptr || size == 0) return -1;
  out[0] = '\0';
  if (boot.empty() || boot.size() >= size) return -1;
  std::memcpy(out, boot.c_str(), boot.size() + 1);
  return 0;
}

// kill gives zero and negative ids a wider meaning, such as a whole process group, so they are
// turned away first.
int OS_process_kill(pid_t pid) { return pid > 0 && kill(pid, SIGKILL) == 0 ? 0 : -1; }

}  // extern "C"
