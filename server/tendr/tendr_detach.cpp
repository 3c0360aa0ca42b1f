// The library's detach from a client process: servers still running on the client's threads
// keep the library loaded, and its unload waits a little for the last of them before it frees
// the list of connections.
#include <atomic>
#include <chrono>
#include <thread>

#include "tendr/tendr_server.h"

namespace {

constexpr auto kDetachWait = std::chrono::milliseconds(500);

std::atomic<int> g_running_threads{0};

// Lives as long as its server thread. The dynamic loader keeps a library loaded while a thread
// still owes a destructor to one of its thread-local objects, so a client that unloads the
// library never pulls the code from under a server that is still running.
struct ServerThreadMark {
  ServerThreadMark() { g_running_threads.fetch_add(1); }
  ~ServerThreadMark() { g_running_threads.fetch_sub(1); }
  ServerThreadMark(const ServerThreadMark&) = delete;
  ServerThreadMark& operator=(const ServerThreadMark&) = delete;
};

// At the process's end servers may still run: they are given a moment to end. A handle whose
// server still runs is not freed under it; its memory goes with the process.
__attribute__((destructor)) void library_detach() {
  const auto until = std::chrono::steady_clock::now() + kDetachWait;
  while (g_running_threads.load() > 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  if (g_running_threads.load() == 0) server_list_free();
}

}  // namespace

void server_thread_mark(void) {
  thread_local ServerThreadMark mark;
  (void)mark;
}
