#include "ch_cmem.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "ch_transport.h"

extern "C" {

cmem_transport* CMEM_create(void) {
  auto* t = static_cast<cmem_transport*>(std::aligned_alloc(alignof(cmem_transport), sizeof(cmem_transport)));
  if (t) std::memset(static_cast<void*>(t), 0, sizeof(cmem_transport));
  if (!t) return nullptr;
  if (OS_sync_mutex_init(&t->mutex, 0) != 0) {
    std::free(t);
    return nullptr;
  }
  new (&t->ok_to_write) OS_sync_event;
  new (&t->ok_to_read) OS_sync_event;
  OS_sync_event_init(&t->ok_to_write, 1, 0);
  OS_sync_event_init(&t->ok_to_read, 0, 0);
  return t;
}

cmem_transport* CMEM_readjust(cmem_transport* a, cmem_transport* b) {
  if (a && b) {
    a->peer = b;
    b->peer = a;
  }
  return a;
}

int32_t CMEM_write(cmem_transport* end, const void* source, int32_t size) {
  if (!end || size <= 0 || !source) return 0;
  if (OS_sync_wait_mutex_and_event(&end->mutex, &end->ok_to_write, OS_SYNC_WAIT_FOREVER) != OS_SYNC_WAIT_OK) return 0;
  end->lent_data = static_cast<const unsigned char*>(source);
  end->lent_length = size;
  OS_sync_event_set(&end->ok_to_read);
  OS_sync_mutex_unlock(&end->mutex);
  // The peer sets ok_to_write once it has taken from the bytes; set again for the next write.
  if (OS_sync_event_wait(&end->ok_to_write, OS_SYNC_WAIT_FOREVER) != OS_SYNC_WAIT_OK) return 0;
  OS_sync_event_set(&end->ok_to_write);
  return size;
}

// Whatever the read leaves of the lent bytes is dropped with the writer's release: once the
// writer returns, its bytes may be gone, so no reference to them is kept.
int32_t CMEM_read(cmem_transport* end, void* destination, int32_t size) {
  if (!end || size <= 0 || !destination || !end->peer) return 0;
  cmem_transport* peer = end->peer;
  if (OS_sync_wait_mutex_and_event(&peer->mutex, &peer->ok_to_read, OS_SYNC_WAIT_FOREVER) != OS_SYNC_WAIT_OK) return 0;
  const int32_t taken = peer->lent_length < size ? peer->lent_length : size;
  if (taken > 0) std::memcpy(destination, peer->lent_data, static_cast<size_t>(taken));
  peer->lent_data = nullptr;
  peer->lent_length = 0;
  OS_sync_event_set(&peer->ok_to_write);
  OS_sync_mutex_unlock(&peer->mutex);
  return taken == size ? size : 0;
}

int CMEM_data_waiting(cmem_transport* end) {
  if (!end || !end->peer) return 0;
  cmem_transport* peer = end->peer;
  if (OS_sync_mutex_lock(&peer->mutex, OS_SYNC_WAIT_FOREVER) != OS_SYNC_WAIT_OK) return 0;
  const int waiting = peer->lent_length > 0 ? 1 : 0;
  OS_sync_mutex_unlock(&peer->mutex);
  return waiting;
}

void CMEM_destroy(cmem_transport* end) {
  if (!end) return;
  OS_sync_mutex_destroy(&end->mutex);
  std::free(end);
}

}  // extern "C"

namespace {

cmem_transport* create_end() { return CMEM_create(); }
void pair_ends(cmem_transport* a, cmem_transport* b) { CMEM_readjust(a, b); }
int32_t write_bytes(void* t, const void* bytes, int32_t count) {
  return CMEM_write(static_cast<cmem_transport*>(t), bytes, count);
}
int32_t read_bytes(void* t, void* buffer, int32_t count) {
  return CMEM_read(static_cast<cmem_transport*>(t), buffer, count);
}
int waiting(void* t) { return CMEM_data_waiting(static_cast<cmem_transport*>(t)); }
void destroy_end(void* t) { CMEM_destroy(static_cast<cmem_transport*>(t)); }

}  // namespace

extern "C" const ch_memory_transport_ops ch_cmem_transport_ops = {
    create_end, pair_ends, nullptr, write_bytes, read_bytes, waiting, destroy_end,
};
