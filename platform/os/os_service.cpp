/*
 * Runs background services whose records live in the key store, and serves both the controlling
 * program and the service itself. The controller creates a record, forks the program and hands it
 * the arguments over a socket, then learns its state from the Status and ProcessId values. The
 * service calls OS_service_begin first, reports its states into the same record, waits for a stop
 * request and finishes with OS_service_end. A stop travels as SIGTERM, which the service's handler
 * turns into a flag and a byte in a pipe. The program's side keeps its name, arguments and stop
 * pipe in static state, one service per process.
 */
#include "os/os_service.h"
#include "os/os_process.h"

#include "os/os_registry.h"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

// The sender applies this limit to the whole message with its length fields, the reader to the
// argument bytes alone, so a message within the sender's limit is also within the reader's.
constexpr size_t kMaxArgumentBytes = 64 * 1024;

// The name must have passed valid_name, since a '\' in it would lead to a deeper key.
std::string service_key(const char* name) { return std::string(OS_SERVICE_KEY) + "\\" + name; }

bool valid_name(const char* name) {
  return name != nullptr && *name != '\0' && std::strpbrk(name, "\\/") == nullptr && std::strcmp(name, ".") != 0 &&
         std::strcmp(name, "..") != 0;
}

bool local_machine(const char* machine) {
  return machine == nullptr || *machine == '\0' || std::strcmp(machine, "localhost") == 0 ||
         std::strcmp(machine, ".") == 0;
}

int store_error(int error) {
  if (error == 0) return 0;
  // ENOTDIR means that something other than a folder stands in the key's place, which is no
  // service either.
  if (error == ENOENT || error == ENOTDIR) return OS_SVC_NO_SUCH_SERVICE;
  if (error == EACCES || error == EPERM) return OS_SVC_ACCESS_DENIED;
  return OS_SVC_FAILED;
}

int set_string(const std::string& key, const char* name, const char* value) {
  const char* text = value != nullptr ? value : "";
  // The terminator is stored as well, so a null or empty text takes one byte.
  return OS_reg_set_value(key.c_str(), name, OS_REG_SZ, text, std::strlen(text) + 1);
}

int set_number(const std::string& key, const char* name, uint32_t value) {
  return OS_reg_set_value(key.c_str(), name, OS_REG_DWORD, &value, sizeof value);
}

uint32_t get_number(const std::string& key, const char* name) {
  uint32_t value = 0;
  size_t size = sizeof value;
  // A missing value, one of another size and a stored 0 all give 0, so callers must treat 0 as not
  // known.
  return OS_reg_get_value(key.c_str(), name, nullptr, &value, &size) == 0 && size == sizeof value ? value : 0;
}

// Whether a recorded process still runs. A child of ours that ended is reaped here, so that it
// is not mistaken for a live one.
bool process_alive(pid_t pid) {
  if (pid <= 0) return false;
  int status = 0;
  // For a process that is not our child waitpid fails, and the signal test below decides. Reaping
  // here discards the child's exit status.
  const pid_t reaped = waitpid(pid, &status, WNOHANG);
  if (reaped == pid) return false;
  return kill(pid, 0) == 0 || errno == EPERM;
}

int query_state(const std::string& key, int* state, pid_t* pid) {
  if (const int error = OS_reg_open_key(key.c_str())) return store_error(error);
  int recorded = static_cast<int>(get_number(key, "Status"));
  const pid_t process = static_cast<pid_t>(get_number(key, "ProcessId"));
  // The record can outlive its process, for instance after a crash, so any other state counts only
  // while the process lives. The correction goes to the caller; the stored Status stays as it was.
  if (recorded == 0 || (recorded != OS_SERVICE_STOPPED && !process_alive(process))) recorded = OS_SERVICE_STOPPED;
  *state = recorded;
  if (pid != nullptr) *pid = process;
  return 0;
}

bool send_all(int fd, const void* data, size_t size) {
  const char* bytes = static_cast<const char*>(data);
  while (size > 0) {
    // A child that has already ended makes this return false instead of raising SIGPIPE in the
    // controller.
    const ssize_t n = send(fd, bytes, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool read_all(int fd, void* data, size_t size) {
  char* bytes = static_cast<char*>(data);
  while (size > 0) {
    const ssize_t n = read(fd, bytes, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Program's side state. The parts with constructors are made on first use, so that a program
// may begin its service from a static initializer of its own.
struct ServiceSide {
  std::string name;
  std::vector<std::string> arguments;
  // These point into the strings of arguments, so they must be rebuilt whenever that list changes.
  std::vector<char*> argument_pointers;
};
ServiceSide& side() {
  static ServiceSide state;
  return state;
}
FILE* g_log = nullptr;
int g_stop_pipe[2] = {-1, -1};
volatile sig_atomic_t g_stop_requested = 0;

void on_stop_signal(int) {
  // The handler may interrupt code that is about to read errno, so the write must not disturb it.
  const int saved = errno;
  // The flag is set before the byte is written, so a waiter woken by the pipe finds it set. The
  // pipe is non-blocking: when it is full the write fails at once, and the bytes already there
  // still wake the waiter.
  g_stop_requested = 1;
  if (g_stop_pipe[1] >= 0) {
    const char byte = 1;
    [[maybe_unused]] const ssize_t ignored = write(g_stop_pipe[1], &byte, 1);
  }
  errno = saved;
}

const char* state_name(int state) {
  static const char* const names[] = {"STOPPED", "START_PENDING", "STOP_PENDING", "RUNNING",
                                      "CONTINUE_PENDING", "PAUSE_PENDING", "PAUSED"};
  // States count from 1, so state 1 gives "STOPPED" and state 7 "PAUSED".
  return state >= 1 && state <= 7 ? names[state - 1] : "UNKNOWN";
}

// Arguments from the controlling side: a count, then each as a length and its bytes.
bool read_start_arguments(int fd) {
  // Numbers travel in the machine's own byte order, as both ends run on the same host. The single
  // argument "ab" takes 4 bytes for the count, 4 for the length and 2 for the text, 10 in all.
  uint32_t count = 0;
  if (!read_all(fd, &count, sizeof count) || count > 1024) return false;
  size_t total = 0;
  side().arguments.clear();
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t length = 0;
    if (!read_all(fd, &length, sizeof length)) return false;
    total += length;
    // The sum is checked before the string is allocated, so a huge length costs no memory.
    if (total > kMaxArgumentBytes) return false;
    std::string argument(length, '\0');
    if (length > 0 && !read_all(fd, argument.data(), length)) return false;
    side().arguments.push_back(std::move(argument));
  }
  return true;
}

}  // namespace

extern "C" {

int OS_service_create(const char* name, const char* display_name, const char* program, const char* dependencies,
                      const char* account) {
  if (!valid_name(name) || program == nullptr || *program == '\0') return OS_SVC_INVALID_ARGUMENT;
  const std::string key = service_key(name);
  // An existing record is refused before anything is written, so creating a service twice does not
  // alter the first.
  if (OS_reg_open_key(key.c_str()) == 0) return OS_SVC_EXISTS;
  if (const int error = OS_reg_create_key(key.c_str())) return store_error(error);
  int error = set_string(key, "DisplayName", display_name != nullptr ? display_name : name);
  if (error == 0) error = set_string(key, "ImagePath", program);
  if (error == 0) error = set_string(key, "DependOnService", dependencies);
  if (error == 0) error = set_string(key, "ObjectName", account);
  if (error == 0) error = set_number(key, "Status", OS_SERVICE_STOPPED);
  if (error != 0) {
    // A record with just some of its values is taken away again; the error reported is the one
    // that stopped the filling.
    OS_service_delete(name);
    return store_error(error);
  }
  return 0;
}

int OS_service_delete(const char* name) {
  if (!valid_name(name)) return OS_SVC_INVALID_ARGUMENT;
  // This removes the record and does not end a running process. A key with subkeys is refused by
  // the store, which comes out as OS_SVC_FAILED.
  return store_error(OS_reg_delete_key(service_key(name).c_str()));
}

int OS_service_open(const char* machine, const char* name) {
  // Null, an empty text, "localhost" and "." mean this machine; any other name is reported as
  // unreachable without being looked up.
  if (!local_machine(machine)) return OS_SVC_MACHINE_UNREACHABLE;
  if (!valid_name(name)) return OS_SVC_INVALID_ARGUMENT;
  return store_error(OS_reg_open_key(service_key(name).c_str()));
}

int OS_service_query(const char* machine, const char* name, int* state) {
  if (const int error = OS_service_open(machine, name)) return error;
  if (state == nullptr) return OS_SVC_INVALID_ARGUMENT;
  return query_state(service_key(name), state, nullptr);
}

int OS_service_start(const char* machine, const char* name, int argc, const char* const* argv) {
  if (const int error = OS_service_open(machine, name)) return error;
  if (argc < 0 || (argc > 0 && argv == nullptr)) return OS_SVC_INVALID_ARGUMENT;
  const std::string key = service_key(name);
  int state = 0;
  if (const int error = query_state(key, &state, nullptr)) return error;
  // The state was checked against the live process, so a record left by a crashed service does not
  // prevent a new start.
  if (state != OS_SERVICE_STOPPED) return OS_SVC_ALREADY_RUNNING;

  char program[4096];
  // One byte is held back for the terminator set below, as the store returns raw bytes. A path
  // that does not fit makes the start fail.
  size_t size = sizeof program - 1;
  if (OS_reg_get_value(key.c_str(), "ImagePath", nullptr, program, &size) != 0) return OS_SVC_FAILED;
  program[size] = '\0';

  // Everything the child needs is made before the fork.
  std::string arguments;
  const uint32_t count = static_cast<uint32_t>(argc);
  arguments.append(reinterpret_cast<const char*>(&count), sizeof count);
  for (int i = 0; i < argc; ++i) {
    // A null argument is sent as an empty one, so the positions of the others are kept.
    const char* text = argv[i] != nullptr ? argv[i] : "";
    const uint32_t length = static_cast<uint32_t>(std::strlen(text));
    arguments.append(reinterpret_cast<const char*>(&length), sizeof length);
    arguments.append(text, length);
  }
  if (arguments.size() > kMaxArgumentBytes) return OS_SVC_INVALID_ARGUMENT;
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return OS_SVC_START_FAILED;
  constexpr int kChildArgumentFd = 3;
  std::vector<std::string> environment;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    // sizeof of a literal counts its terminator, which here equals the length with the '=': a name
    // of 3 letters gives 4, the length of "ABC=". Old entries are left out so that the child finds
    // the new ones added below.
    if (std::strncmp(*entry, OS_SERVICE_NAME_ENV "=", sizeof OS_SERVICE_NAME_ENV) != 0 &&
        std::strncmp(*entry, OS_SERVICE_ARGS_ENV "=", sizeof OS_SERVICE_ARGS_ENV) != 0 && !OS_env_is_secret(*entry))
      environment.emplace_back(*entry);
  }
  environment.push_back(std::string(OS_SERVICE_NAME_ENV "=") + name);
  environment.push_back(std::string(OS_SERVICE_ARGS_ENV "=") + std::to_string(kChildArgumentFd));
  std::vector<char*> envp;
  // The pointers are taken once the list is complete, because adding a string could move the
  // earlier ones.
  for (auto& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  char* child_argv[] = {program, nullptr};

  // The state is recorded before the child can report its own.
  set_number(key, "Status", OS_SERVICE_START_PENDING);
  // The previous run's id is cleared, so that it is not taken for the new process before the fork
  // has given an id.
  set_number(key, "ProcessId", 0);
  const pid_t pid = fork();
  if (pid < 0) {
    close(pair[0]);
    close(pair[1]);
    set_number(key, "Status", OS_SERVICE_STOPPED);
    return OS_SVC_START_FAILED;
  }
  if (pid == 0) {  // only async-signal-safe calls from here on
    // A session of its own detaches the service from the controller's terminal and process group.
    setsid();
    const int null_fd = open("/dev/null", O_RDONLY);
    if (null_fd >= 0) dup2(null_fd, 0);
    // dup2 of a number onto itself would leave close-on-exec set, so in that case the flag is
    // cleared directly. In the other case the copy at number 3 starts without the flag.
    if (pair[1] == kChildArgumentFd) {
      if (fcntl(kChildArgumentFd, F_SETFD, 0) != 0) _exit(127);
    } else if (dup2(pair[1], kChildArgumentFd) < 0) {
      _exit(127);
    }
    execve(program, child_argv, envp.data());
    // _exit skips the exit handlers and buffered output inherited from the controller, which exit
    // would run a second time.
    _exit(127);
  }
  // With our copy of the child's end closed, a child that dies leaves no reader, and the send
  // below fails instead of waiting.
  close(pair[1]);
  set_number(key, "ProcessId", static_cast<uint32_t>(pid));
  const bool sent = send_all(pair[0], arguments.data(), arguments.size());
  close(pair[0]);
  (void)sent;  // a child that died before reading shows as stopped on the next query
  return 0;
}

int OS_service_stop(const char* name) {
  if (const int error = OS_service_open(nullptr, name)) return error;
  int state = 0;
  pid_t pid = 0;
  if (const int error = query_state(service_key(name), &state, &pid)) return error;
  if (state == OS_SERVICE_STOPPED || pid <= 0) return OS_SVC_NOT_ACTIVE;
  // Success means that the signal was sent, not that the service has ended; callers follow the
  // progress with OS_service_query.
  if (kill(pid, SIGTERM) != 0) return errno == EPERM ? OS_SVC_ACCESS_DENIED : OS_SVC_NOT_ACTIVE;
  return 0;
}

int OS_service_begin(const char* name, int* argc, char*** argv) {
  const char* given = name != nullptr ? name : std::getenv(OS_SERVICE_NAME_ENV);
  if (!valid_name(given)) return -1;
  side().name = given;
  g_stop_requested = 0;
  // The pipe is made once per process and kept for a later begin. It exists before the handler is
  // installed, so the first signal can already wake a waiter.
  if (g_stop_pipe[0] < 0 && pipe2(g_stop_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return -1;
  const char* fd_text = std::getenv(OS_SERVICE_ARGS_ENV);
  if (fd_text != nullptr) {
    const int fd = std::atoi(fd_text);
    const bool good = fd > 2 && read_start_arguments(fd);
    close(fd);
    // The number is closed by now, so the variable is removed: neither a later begin nor a child
    // of this program should take it for an open descriptor.
    unsetenv(OS_SERVICE_ARGS_ENV);
    if (!good) return -1;
    side().argument_pointers.clear();
    for (auto& argument : side().arguments) side().argument_pointers.push_back(argument.data());
    // The list ends with a null like a usual argv, but its first entry is the first argument, not
    // the program's name. The strings stay owned by the static state, and argc and argv are left
    // untouched when no arguments were handed over.
    side().argument_pointers.push_back(nullptr);
    if (argc != nullptr) *argc = static_cast<int>(side().arguments.size());
    if (argv != nullptr) *argv = side().argument_pointers.data();
  }
  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGTERM, &action, nullptr);
  // Reporting comes last, when a stop signal can already be handled.
  OS_service_report(OS_SERVICE_START_PENDING);
  return 0;
}

void OS_service_set_log(FILE* log) { g_log = log; }

void OS_service_report(int state) {
  // Before a successful OS_service_begin there is no name, and the report is dropped.
  if (side().name.empty()) return;
  const std::string key = service_key(side().name.c_str());
  // A program run without a record writes its state to the log alone; no key is created for it.
  if (OS_reg_open_key(key.c_str()) == 0) {
    // The id goes in before the state, so that a reader who sees the new state can check it
    // against the right process.
    set_number(key, "ProcessId", static_cast<uint32_t>(getpid()));
    set_number(key, "Status", static_cast<uint32_t>(state));
  }
  FILE* log = g_log != nullptr ? g_log : stderr;
  std::fprintf(log, "service %s: %s\n", side().name.c_str(), state_name(state));
  std::fflush(log);
}

// A request from inside the program takes the same path as the signal, so waiters wake in the same
// way.
void OS_service_request_stop(void) { on_stop_signal(SIGTERM); }

int OS_service_stop_requested(void) { return g_stop_requested != 0; }

int OS_service_wait_for_stop(int timeout_ms) {
  if (g_stop_requested) return 1;
  if (g_stop_pipe[0] < 0) return 0;
  pollfd watch{g_stop_pipe[0], POLLIN, 0};
  while (!g_stop_requested) {
    // A negative timeout waits without limit, and an interrupted wait starts again with the full
    // timeout unless a stop was requested. The byte is left unread, so the pipe stays readable for
    // other waiters.
    const int ready = poll(&watch, 1, timeout_ms);
    if (ready < 0 && errno == EINTR) continue;
    break;
  }
  // The flag decides, not the result of poll: a timeout gives 0 unless a request has arrived
  // meanwhile.
  return g_stop_requested != 0;
}

// The process usually still runs at this moment; a query trusts a recorded stop without looking at
// the process.
void OS_service_end(void) { OS_service_report(OS_SERVICE_STOPPED); }

}  // extern "C"
