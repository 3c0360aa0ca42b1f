// The process's live connections, newest first, under the connection mutex; the
// set-concurrency mutex; and what the library does when it is loaded and unloaded.
#include <cstdio>
#include <new>

#include "core/clnt_connection.h"

namespace {

// Keeps a mutex-guarded linked list of the process's connections, so that a pointer can be checked
// for life and leftovers can be freed at unload. Registering puts a node at the head, and
// unregistering unlinks it without freeing the connection. Walks over the list hold the connection
// mutex; the head is atomic because some tests read it without the lock.
struct LiveNode {
  GV_CONNECTION* connection;
  LiveNode* next;
  uint64_t id;  // never reused, so a freed connection is not mistaken for a new one
};

std::atomic<LiveNode*> g_live{nullptr};
std::atomic<uint64_t> g_next_live_id{1};
GVS_Mutex* g_connection_mutex = nullptr;
GVS_Mutex* g_set_concurrency_mutex = nullptr;

// Flags of 0 make both locks waiting and recursive. If the first creation fails, both pointers
// stay null and locking them returns GVB_INVALID_POINTER.
__attribute__((constructor)) void library_attach() {
  if (GVS_Mutex_Create(0, nullptr, &g_connection_mutex) != 0) {
    std::fputs("GVB Fatal Exception Trap: Unable to create connection mutex\n", stderr);
    return;
  }
  if (GVS_Mutex_Create(0, nullptr, &g_set_concurrency_mutex) != 0)
    std::fputs("GVB Fatal Exception Trap: Unable to create set concurrency mutex\n", stderr);
}

__attribute__((destructor)) void library_detach() {
  // Must come before the mutexes are destroyed, since freeing the list locks the connection mutex.
  if (g_live.load()) GVS_connections_free_all();
  GVS_Mutex_Destroy(g_set_concurrency_mutex);
  GVS_Mutex_Destroy(g_connection_mutex);
  g_set_concurrency_mutex = g_connection_mutex = nullptr;
}

}  // namespace

namespace gvb_client {

int register_connection(GV_CONNECTION* connection) {
  auto* node = new (std::nothrow) LiveNode{connection, nullptr, g_next_live_id.fetch_add(1)};
  if (!node) return GVB_CLIENT_NO_MEMORY;
  int rc = GVS_Mutex_Lock(g_connection_mutex);
  if (rc != 0) {
    delete node;
    return rc;
  }
  node->next = g_live.load();
  g_live.store(node);
  return GVS_Mutex_UnLock(g_connection_mutex);
}

// A connection that is not in the list is no error: the result is then just that of the unlock.
int unregister_connection(GV_CONNECTION* connection) {
  int rc = GVS_Mutex_Lock(g_connection_mutex);
  if (rc != 0) return rc;
  LiveNode* previous = nullptr;
  for (LiveNode* node = g_live.load(); node; previous = node, node = node->next) {
    if (node->connection != connection) continue;
    if (previous) previous->next = node->next;
    else g_live.store(node->next);
    delete node;
    break;
  }
  return GVS_Mutex_UnLock(g_connection_mutex);
}

}  // namespace gvb_client

extern "C" {

int GVS_any_connections(void) {
  // A non-empty list answers without locking; only an empty one is looked at again under the
  // mutex.
  if (g_live.load()) return 0;
  if (!g_connection_mutex) return GVB_NOT_STARTED;
  int rc = GVS_Mutex_Lock(g_connection_mutex);
  if (rc != 0) return rc;
  const bool any = g_live.load() != nullptr;
  rc = GVS_Mutex_UnLock(g_connection_mutex);
  return rc != 0 ? rc : any ? 0 : GVB_NOT_STARTED;
}

int GVS_connection_live_id(const GV_CONNECTION* connection, uint64_t* id) {
  if (!connection || !g_connection_mutex) return GVB_BAD_CONNECTION;
  if (GVS_Mutex_Lock(g_connection_mutex) != 0) return GVB_BAD_CONNECTION;
  int rc = GVB_BAD_CONNECTION;
  for (LiveNode* node = g_live.load(); node; node = node->next) {
    // Compares addresses and never reads through the pointer. If a connection with id 1 is freed
    // and another registers at the same address, the id found is 2.
    if (node->connection != connection) continue;
    if (id) *id = node->id;
    rc = 0;
    break;
  }
  GVS_Mutex_UnLock(g_connection_mutex);
  return rc;
}

int GVS_set_concurrency_lock(void) { return GVS_Mutex_Lock(g_set_concurrency_mutex) == 0 ? 0 : -1; }
int GVS_set_concurrency_unlock(void) { return GVS_Mutex_UnLock(g_set_concurrency_mutex) == 0 ? 0 : -1; }

void GVS_connections_free_all(void) {
  if (GVS_Mutex_Lock(g_connection_mutex) != 0) return;
  // Detaching the whole list first means lookups stop finding these connections before their
  // records are freed, which happens outside the lock.
  LiveNode* node = g_live.exchange(nullptr);
  GVS_Mutex_UnLock(g_connection_mutex);
  while (node) {
    LiveNode* next = node->next;
    gvb_client::free_connection_record(node->connection);
    delete node;
    node = next;
  }
}

}  // extern "C"
