/*
 * Starts child programs, watches for their ends and lets the parent stop or kill them. A start
 * makes two pipes and a named stop object, spawns the child, lists it in the shared manager's
 * table and wakes the watcher thread, which reaps ended children and passes their exit codes to
 * the death callback. SubPrograms_Initialize must run before a start; SubPrograms_End stops the
 * watcher, then reports whatever is still listed. In the child, SubPrograms_OnStop waits on the
 * stop object that SubPrograms_StopProgram posts. The temporary-file functions stand apart and
 * share only a directory and an error slot.
 */
#include "svrsys/shm/subprograms.h"

#include "svrsys/shm/sm_internal.h"

#include "system/gvs_path.h"
#include "os/os_file.h"
#include "os/os_mutex.h"
#include "os/os_pipe.h"
#include "os/os_process.h"

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <poll.h>
#include <pthread.h>
#include <pwd.h>
#include <string>
#include <sys/eventfd.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr int kPaused = 1, kWatching = 2, kEnding = 3;
constexpr int kStillActive = 259;  // exit code reported for a child that still runs at the end

// A failed system call: logged with its text; the caller returns its status.
void api_error(const char* call, int line) {
  // Saved first because the printing below may change errno; it is put back at the end so that the
  // caller can still read it.
  const int code = errno;
  std::fprintf(stderr, "subprograms: Error %d from %s on line %d:\n%s\n", code, call, line, std::strerror(code));
  std::fflush(stderr);
  errno = code;
}

// One row of the child table. It owns watch_fd and the stop object, but copying a row copies only
// the handles, so exactly one copy may go to release_child.
struct Child {
  pid_t pid;
  int watch_fd;  // -1: polled
  OS_semaphore* stop;
  std::string stop_name;
  bool terminated;
};

// Two locks with a fixed order: state_mutex may be taken while table is held (reap_ended does so
// through state_now), so table must not be taken under state_mutex. The table lock is recursive
// because the death callback runs with it held and may call back into these functions.
struct Manager {
  bool initialised = false;
  SUBPROGRAMS_DEATH_FN death = nullptr;
  std::recursive_mutex table;  // the child-table section
  std::vector<Child> children;
  int wake_fd = -1;
  std::mutex state_mutex;
  std::condition_variable state_changed;
  int state = kWatching;
  bool acknowledged = false;
  // True while no watcher runs, so starts are refused and pause_watcher does not wait for an
  // acknowledgement that nobody would give.
  bool watcher_ended = true;
  std::thread watcher;
  std::atomic<int> next_stop{0};  // starts may run on several threads at once
  const SM_HANDLE* instance = nullptr;  // whose objects the stop objects are
  bool in_callback = false;
  std::string pipe_suffix;
};

Manager g;

// Adds 1 to the eventfd counter. Wakes add up and are not lost: three writes before the watcher
// looks leave 3, and its single read takes them all and resets the counter to 0.
void wake_watcher() {
  const uint64_t one = 1;
  if (g.wake_fd >= 0) (void)!write(g.wake_fd, &one, sizeof one);
}

void release_child(Child& c) {
  if (c.watch_fd >= 0) close(c.watch_fd);
  if (c.stop != nullptr) {
    OS_semaphore_close(c.stop);
    OS_semaphore_remove(c.stop_name.c_str());
  }
}

// Restores the earlier flag instead of clearing it, because reports nest: a callback that calls
// SubPrograms_End gets the remaining children reported inside its own call.
void report(int pid, int code) {
  const bool was = g.in_callback;
  g.in_callback = true;
  if (g.death != nullptr) g.death(pid, code);
  g.in_callback = was;
}

int state_now() {
  std::lock_guard<std::mutex> lk(g.state_mutex);
  return g.state;
}

// Reports and forgets every listed child that has ended; stops early when the manager ends.
void reap_ended() {
  std::lock_guard<std::recursive_mutex> section(g.table);
  // The index moves on only past a child that is kept. After an erase the next row slides into the
  // same place: with rows 0, 1, 2 and row 1 ended, old row 2 is looked at next as row 1.
  for (size_t i = 0; i < g.children.size();) {
    int code = 0;
    if (OS_process_reap(g.children[i].pid, &code) != 1) {
      ++i;
      continue;
    }
    // Copied and erased before the callback runs, since the callback may empty the table through
    // SubPrograms_End. It also means SubPrograms_ProgramAlive already answers 0 for this pid
    // inside the callback.
    Child c = g.children[i];
    g.children.erase(g.children.begin() + static_cast<long>(i));
    report(c.pid, c.terminated ? SUBPROGRAMS_TERMINATED_EXIT_CODE : code);
    release_child(c);
    if (state_now() == kEnding) return;
  }
}

// Each round settles the state, waits without holding a lock, then reaps. Pausing and ending take
// effect at the top of the loop, never in the middle of a reaping pass over several children
// unless the manager ends.
void watch() {
  for (;;) {
    {
      std::unique_lock<std::mutex> lk(g.state_mutex);
      if (g.state == kEnding) break;
      if (g.state == kPaused) {
        // Given at the top of the loop, so once pause_watcher returns no reaping pass is under
        // way.
        g.acknowledged = true;
        g.state_changed.notify_all();
        // A pause asked for again after a short resume wants a new acknowledgement.
        g.state_changed.wait(lk, [] { return g.state != kPaused || !g.acknowledged; });
        continue;
      }
    }
    // Slot 0 is the wake descriptor, the rest are children. The list is a snapshot: a child added
    // during the poll is picked up in the next round, which the wake from start_program brings on.
    std::vector<pollfd> fds{{g.wake_fd, POLLIN, 0}};
    bool polled = false;
    {
      std::lock_guard<std::recursive_mutex> section(g.table);
      for (const Child& c : g.children) {
        if (c.watch_fd >= 0)
          fds.push_back({c.watch_fd, POLLIN, 0});
        else
          polled = true;
      }
    }
    // One child without a watch descriptor shortens the wait from 1000 to 50 ms, because only a
    // regular look can find its end. Which child descriptor fired is not examined: reap_ended asks
    // about every row, after a timeout too.
    const int rc = poll(fds.data(), fds.size(), polled ? 50 : 1000);
    // Reading resets the counter; otherwise every later poll would return at once.
    if (rc > 0 && (fds[0].revents & POLLIN)) {
      uint64_t count;
      (void)!read(g.wake_fd, &count, sizeof count);
    }
    // A pause or an end may have been asked for during the poll; going back to the top answers it
    // without reaping first.
    if (state_now() != kWatching) continue;
    reap_ended();
  }
}

// Returns once the watcher has acknowledged the pause or has ended. The caller must not hold the
// table lock, which the watcher may need to finish its pass before it can acknowledge.
void pause_watcher() {
  std::unique_lock<std::mutex> lk(g.state_mutex);
  if (g.watcher_ended || g.state == kPaused) return;
  g.state = kPaused;
  // Cleared before the wait, so an acknowledgement left from an earlier pause cannot satisfy this
  // one.
  g.acknowledged = false;
  g.state_changed.notify_all();
  wake_watcher();
  g.state_changed.wait(lk, [] { return g.acknowledged || g.watcher_ended; });
}

std::string current_user() {
  const passwd* pw = getpwuid(geteuid());
  return pw != nullptr && pw->pw_name != nullptr ? pw->pw_name : "";
}

// The null pointer alone ends the list, not the argc the callers receive, so a call without a
// closing null reads past its arguments.
std::vector<std::string> collect_args(va_list ap) {
  std::vector<std::string> args;
  for (const char* a = va_arg(ap, const char*); a != nullptr; a = va_arg(ap, const char*)) args.emplace_back(a);
  return args;
}

void close_pair(int fds[2]) {
  for (int i = 0; i < 2; ++i)
    if (fds[i] >= 0) close(fds[i]);
}

// A new stop object under a name no other account can know beforehand: the instance's key and a
// random part (the counter alone, or the key that every name of the instance shows, could be
// taken first). A name found taken is tried again with another random part.
OS_semaphore* make_stop_object(std::string* name) {
  constexpr int kTries = 4;
  for (int attempt = 0; attempt < kTries; ++attempt) {
    std::string random;
    if (!sm_random_hex(8, &random)) break;
    // With pid 4711 and counter 1 the part is "stop_semaphore_4711_1_" followed by the random
    // digits; without an instance it gets the prefix "GVB_".
    const std::string part = "stop_semaphore_" + std::to_string(getpid()) + "_" +
                             std::to_string(g.next_stop.fetch_add(1)) + "_" + random;
    *name = g.instance != nullptr ? sm_object_name(g.instance, part.c_str()) : "GVB_" + part;
    OS_semaphore* stop = nullptr;
    const int rc = OS_semaphore_create(name->c_str(), &stop);
    if (rc == 0) return stop;
    // Only a name already in use is worth another attempt; any other failure ends the loop at
    // once.
    if (rc != OS_OBJECT_EXISTS) break;
  }
  api_error("sem_open", __LINE__);
  return nullptr;
}

// Returns the child's pid, -4 when no watcher runs, or -2 after undoing what was made so far. On
// success the parent keeps the read end of from_child and the write end of to_child, each handed
// to the caller or closed.
int start_program(int mode, const std::string& program, int* parent_read, int* parent_write,
                  const std::vector<std::string>& args, int client_socket = -1) {
  if (!g.initialised || g.watcher_ended) return SUBPROGRAMS_WATCHER_ENDED;
  // One pipe per direction, held only by this process and the child.
  int to_child[2] = {-1, -1}, from_child[2] = {-1, -1};
  if (OS_pipe_create(to_child) != 0 || OS_pipe_create(from_child) != 0) {
    api_error("socketpair", __LINE__);
    close_pair(to_child);
    close_pair(from_child);
    return -2;
  }
  std::string stop_name;
  OS_semaphore* stop = make_stop_object(&stop_name);
  if (stop == nullptr) {
    close_pair(to_child);
    close_pair(from_child);
    return -2;
  }
  std::vector<std::string> words{program};
  words.insert(words.end(), args.begin(), args.end());
  words.push_back(stop_name);
  words.push_back(std::to_string(from_child[1]));  // client-to-server: the child writes it
  words.push_back(std::to_string(to_child[0]));    // server-to-client: the child reads it
  // The pointers lead into the strings of words, so words must not change from here until the
  // spawn is done.
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  // A client's socket that the child takes over keeps its number there.
  const int inherit[3] = {from_child[1], to_child[0], client_socket};
  pid_t pid = 0;
  const int rc = OS_process_spawn(program.c_str(), argv.data(), inherit, inherit, client_socket >= 0 ? 3 : 2, &pid);
  // The parent drops the child's ends whether or not the spawn worked. If it kept its copy of the
  // write end, reading from the child would never reach end of file after the child exits.
  close(from_child[1]);
  close(to_child[0]);
  if (rc != 0) {
    api_error("posix_spawn", __LINE__);
    OS_semaphore_close(stop);
    OS_semaphore_remove(stop_name.c_str());
    close(from_child[0]);
    close(to_child[1]);
    return -2;
  }
  if (parent_read != nullptr)
    *parent_read = from_child[0];
  else
    close(from_child[0]);
  if (parent_write != nullptr)
    *parent_write = to_child[1];
  else
    close(to_child[1]);
  // Done before the child is listed, so its end cannot be reported until the watcher is resumed,
  // and before the table lock is taken, so the watcher can finish its pass.
  if (mode == 1) pause_watcher();
  {
    std::lock_guard<std::recursive_mutex> section(g.table);
    g.children.push_back({pid, OS_process_watch(pid), stop, stop_name, false});
  }
  wake_watcher();  // watch the new child from now on
  return static_cast<int>(pid);
}

// Server side: the stop-handling section and this thread's depth in it.
std::recursive_mutex g_stop_section;
// Lets SubPrograms_StopHandling unlock only what this thread has locked; unlocking a mutex the
// thread does not own is undefined.
thread_local int t_stop_depth = 0;

std::string g_temp_dir;
int* g_temp_errno = nullptr;

}  // namespace

extern "C" {

// Initialising again first ends the running manager, which reports its listed children to the old
// callback. Returns 0, -1 without an eventfd, or -2 when the thread cannot start; the state is set
// before the thread starts because the watcher reads it at once.
int SubPrograms_Initialize(int ignored, const char* pipe_suffix, SUBPROGRAMS_DEATH_FN death_callback) {
  if (g.initialised) SubPrograms_End();
  g.death = death_callback;
  g.pipe_suffix = pipe_suffix != nullptr ? pipe_suffix : "";
  g.wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (g.wake_fd < 0) {
    api_error("eventfd", __LINE__);
    return -1;
  }
  g.children.clear();
  g.state = kWatching;
  g.acknowledged = false;
  g.next_stop = 1;
  g.in_callback = false;
  g.watcher_ended = false;
  try {
    g.watcher = std::thread(watch);
  } catch (...) {
    g.watcher_ended = true;
    close(g.wake_fd);
    g.wake_fd = -1;
    return -2;
  }
  g.initialised = true;
  return 0;
}

// Keeps the pointer, not a copy, so the handle must stay valid until SubPrograms_End clears it.
void SubPrograms_SetInstance(const SM_HANDLE* instance) { g.instance = instance; }

int SubPrograms_StartProgram(int mode, int pipe_index, const char* program, int* parent_read, int* parent_write,
                             int argc, ...) {
  if (program == nullptr) return -2;
  va_list ap;
  va_start(ap, argc);
  const std::vector<std::string> args = collect_args(ap);
  va_end(ap);
  return start_program(mode, program, parent_read, parent_write, args);
}

int SubPrograms_StartProgramWithSocket(int mode, int pipe_index, const char* program, int* parent_read,
                                       int* parent_write, int client_socket, int argc, ...) {
  if (program == nullptr || client_socket < 0) return -2;
  va_list ap;
  va_start(ap, argc);
  const std::vector<std::string> args = collect_args(ap);
  va_end(ap);
  return start_program(mode, program, parent_read, parent_write, args, client_socket);
}

int SubPrograms_StartProgramAsUser(int mode, int pipe_index, const char* home, int* parent_read, int* parent_write,
                                   const char* user, const char* password, int argc, ...) {
  if (home == nullptr || user == nullptr) return SUBPROGRAMS_LOGON_REFUSED;
  va_list ap;
  va_start(ap, argc);
  const std::vector<std::string> args = collect_args(ap);
  va_end(ap);
  // "domain\user": only the name after the first backslash is a local user here.
  const char* slash = std::strchr(user, '\\');
  // "dom\app" gives "app" and "app" stays as it is; "dom\" gives an empty name, which is refused.
  const std::string name = slash != nullptr ? slash + 1 : user;
  if (name.empty() || name != current_user()) return SUBPROGRAMS_LOGON_REFUSED;
  const std::string program = GVS_path_join(GVS_path_join(home, "bin"), "tendr");
  const int rc = start_program(mode, program, parent_read, parent_write, args);
  return rc == -2 ? SUBPROGRAMS_LOGON_REFUSED : rc;
}

// Returns 0 once the stop object is posted, not once the child has ended; the end arrives later
// through the death callback.
int SubPrograms_StopProgram(int pid) {
  if (!g.initialised || g.watcher_ended) return -1;
  std::lock_guard<std::recursive_mutex> section(g.table);
  for (Child& c : g.children) {
    if (c.pid != pid) continue;
    if (c.stop == nullptr || OS_semaphore_post(c.stop) != 0) {
      api_error("sem_post", __LINE__);
      return -1;
    }
    return 0;
  }
  return SUBPROGRAMS_NO_CHILD;
}

// The table lock is held across the kill: children are reaped only under it, so a listed pid
// cannot be reaped and reused for another process in between. The mark makes the end be reported
// as 99 instead of the real exit code.
int SubPrograms_TerminateProgram(int pid) {
  if (!g.initialised || g.watcher_ended) return -1;
  std::lock_guard<std::recursive_mutex> section(g.table);
  for (Child& c : g.children) {
    if (c.pid != pid) continue;
    c.terminated = true;
    if (OS_process_kill(pid) != 0) {
      api_error("kill", __LINE__);
      return -1;
    }
    return 0;
  }
  return SUBPROGRAMS_NO_CHILD;
}

// Answers from the table, so a child that has ended but is not yet reaped still counts as alive.
int SubPrograms_ProgramAlive(int pid) {
  if (!g.initialised) return 1;
  std::lock_guard<std::recursive_mutex> section(g.table);
  for (const Child& c : g.children)
    if (c.pid == pid) return 1;
  return 0;
}

// A switch, not a counter: one call with non-zero undoes any number of calls with 0.
void SubPrograms_DeathHandling(int on) {
  if (!g.initialised) return;
  if (!on) {
    pause_watcher();
    return;
  }
  std::lock_guard<std::mutex> lk(g.state_mutex);
  if (g.watcher_ended || g.state == kWatching) return;
  g.state = kWatching;
  g.state_changed.notify_all();
}

void SubPrograms_SaveDeathHandling(void) {}

void SubPrograms_End(void) {
  if (!g.initialised) return;
  const bool from_callback = g.in_callback;
  {
    std::lock_guard<std::mutex> lk(g.state_mutex);
    g.state = kEnding;
    g.state_changed.notify_all();
  }
  wake_watcher();
  if (g.watcher.joinable()) {
    // The watcher cannot join itself, so when its own callback ends the manager the thread is
    // detached.
    if (from_callback && g.watcher.get_id() == std::this_thread::get_id())
      g.watcher.detach();  // it ends as soon as the callback returns
    else
      g.watcher.join();
  }
  {
    std::lock_guard<std::mutex> lk(g.state_mutex);
    g.watcher_ended = true;
    g.state_changed.notify_all();
  }
  std::unique_lock<std::recursive_mutex> section(g.table);
  // Swapped out first, so callbacks find an empty table. The children are not killed: one that
  // still runs is reported with 259 and its stop object is removed.
  std::vector<Child> remaining;
  remaining.swap(g.children);
  for (Child& c : remaining) {
    int code = kStillActive;
    if (OS_process_reap(c.pid, &code) == 1 && c.terminated) code = SUBPROGRAMS_TERMINATED_EXIT_CODE;
    report(c.pid, code);
    release_child(c);
  }
  close(g.wake_fd);
  g.wake_fd = -1;
  g.next_stop = 0;
  g.instance = nullptr;
  g.initialised = false;
}

void SubPrograms_OnStop(SUBPROGRAMS_STOP_FN stop_callback, const char* stop_name) {
  OS_semaphore* stop = nullptr;
  if (stop_name == nullptr || OS_semaphore_open(stop_name, &stop) != 0) {
    api_error("sem_open", __LINE__);
    return;
  }
  try {
    std::thread([stop, stop_callback] {
      if (OS_semaphore_wait(stop) != 0) {
        api_error("sem_wait", __LINE__);
        OS_semaphore_close(stop);
        return;  // neither spin nor end the process
      }
      // Wait while the process is inside a region that must not be cut short, and keep the
      // region closed: the process ends inside it, so no new region starts under the callback.
      SubPrograms_StopHandling(0);
      OS_semaphore_post(stop);
      OS_semaphore_close(stop);
      if (stop_callback != nullptr) stop_callback();
      // _exit skips the usual flushing of stdio buffers, so output still held there would be lost.
      std::fflush(nullptr);
      _exit(0);
    }).detach();
  } catch (...) {
    api_error("thread", __LINE__);
    OS_semaphore_close(stop);
  }
}

// Nests per thread: after two calls with 0, the first non-zero call leaves the section held and
// the second frees it. A non-zero call at depth 0 does nothing.
int SubPrograms_StopHandling(int allow) {
  if (!allow) {
    g_stop_section.lock();
    ++t_stop_depth;
  } else if (t_stop_depth > 0) {
    --t_stop_depth;
    g_stop_section.unlock();
  }
  return 0;
}

void SubPrograms_ThreadExit(int exit_code) { pthread_exit(reinterpret_cast<void*>(static_cast<intptr_t>(exit_code))); }

const char* initialize_temporary_files(const char* directory, int* error_slot) {
  g_temp_dir = directory != nullptr ? directory : "";
  g_temp_errno = error_slot;
  return directory;
}

// On success the caller owns both the name and the descriptor and gives them to
// cleanup_temporary_file; on failure they stay null and -1, which that function accepts.
int open_temporary_file(char** name, int* fd) {
  if (name == nullptr || fd == nullptr) return SUBPROGRAMS_TEMPFILE_FAILURE;
  *name = nullptr;
  *fd = -1;
  char path[4096];
  const int opened = OS_file_create_temp(g_temp_dir.c_str(), "gvb", path, sizeof path);
  if (opened < 0) {
    if (g_temp_errno != nullptr) *g_temp_errno = errno;
    std::fprintf(stderr, "OPEN: %s\n", std::strerror(errno));
    return SUBPROGRAMS_TEMPFILE_FAILURE;
  }
  *name = strdup(path);
  if (*name == nullptr) {
    if (g_temp_errno != nullptr) *g_temp_errno = ENOMEM;
    close(opened);
    unlink(path);
    return SUBPROGRAMS_TEMPFILE_FAILURE;
  }
  *fd = opened;
  return 0;
}

void cleanup_temporary_file(char* name, int fd) {
  if (fd >= 0) close(fd);
  if (name != nullptr) {
    unlink(name);
    std::free(name);
  }
}

}  // extern "C"
