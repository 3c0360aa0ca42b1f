#include "system/ch_cmem.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "system/ch_transport.h"

namespace {

bool closed(const cmem_transport* end) { return end->closed.load() != 0; }

void let_go(cmem_transport* end) {
  if (!end || end->holders.fetch_sub(1) != 1) return;
  OS_sync_mutex_destroy(&end->mutex);
  std::free(end);
}

// Takes from the peer's lent bytes into destination, or drops them when it is null. Without
// keep_rest, whatever the read leaves of the lent bytes is dropped with the writer's release:
// once the writer returns, its bytes may be gone, so no reference to them is kept. With it, the
// rest stays lent for the next take and the writer waits on. The count taken, or 0.
int32_t take(cmem_transport* end, unsigned char* destination, int32_t size, bool keep_rest) {
  if (!end || size <= 0 || !end->peer) return 0;
  cmem_transport* peer = end->peer;
  if (closed(peer)) return 0;
  if (OS_sync_wait_mutex_and_event(&peer->mutex, &peer->ok_to_read, OS_SYNC_WAIT_FOREVER) != OS_SYNC_WAIT_OK) return 0;
  if (closed(peer)) {  // woken by the peer's destruction: nothing was lent
    OS_sync_mutex_unlock(&peer->mutex);
    return 0;
  }
  const int32_t taken = peer->lent_length < size ? peer->lent_length : size;
  if (taken > 0 && destination) std::memcpy(destination, peer->lent_data, static_cast<size_t>(taken));
  if (keep_rest && taken < peer->lent_length) {
    peer->lent_data += taken;
    peer->lent_length -= taken;
    OS_sync_event_set(&peer->ok_to_read);  // the rest is there for the next take
  } else {
    peer->lent_data = nullptr;
    peer->lent_length = 0;
    OS_sync_event_set(&peer->ok_to_write);
  }
  OS_sync_mutex_unlock(&peer->mutex);
  return taken;
}

}  // namespace

extern "C" {

cmem_transport* CMEM_create(void) {
  auto* t = static_cast<cmem_transport*>(std::aligned_alloc(alignof(cmem_transport), sizeof(cmem_transport)));
  if (t) std::memset(static_cast<void*>(t), 0, sizeof(cmem_transport));
  if (!t) return nullptr;
  if (OS_sync_mutex_init(&t->mutex, 0) != 0) {
    std::free(t);
    return nullptr;
  }
  new (&t->holders) std::atomic<int32_t>(1);
  new (&t->closed) std::atomic<int32_t>(0);
  new (&t->ok_to_write) OS_sync_event;
  new (&t->ok_to_read) OS_sync_event;
  OS_sync_event_init(&t->ok_to_write, 1, 0);
  OS_sync_event_init(&t->ok_to_read, 0, 0);
  return t;
}

// Each end holds its peer, so a destroyed end stays readable for the peer that still waits on it.
cmem_transport* CMEM_readjust(cmem_transport* a, cmem_transport* b) {
  if (a && b && a != b && !(a->peer == b && b->peer == a)) {
    let_go(a->peer);
    let_go(b->peer);
    a->peer = b;
    b->peer = a;
    a->holders.fetch_add(1);
    b->holders.fetch_add(1);
  }
  return a;
}

int32_t CMEM_write(cmem_transport* end, const void* source, int32_t size) {
  if (!end || size <= 0 || !source || !end->peer || closed(end->peer)) return 0;
  if (OS_sync_wait_mutex_and_event(&end->mutex, &end->ok_to_write, OS_SYNC_WAIT_FOREVER) != OS_SYNC_WAIT_OK) return 0;
  if (closed(end->peer)) {
    OS_sync_event_set(&end->ok_to_write);
    OS_sync_mutex_unlock(&end->mutex);
    return 0;
  }
  end->lent_data = static_cast<const unsigned char*>(source);
  end->lent_length = size;
  OS_sync_event_set(&end->ok_to_read);
  OS_sync_mutex_unlock(&end->mutex);
  // The peer sets ok_to_write once it has taken the bytes (or from them, as a plain read does),
  // or when it is destroyed; set again for the next write.
  if (OS_sync_event_wait(&end->ok_to_write, OS_SYNC_WAIT_FOREVER) != OS_SYNC_WAIT_OK) return 0;
  OS_sync_mutex_lock(&end->mutex, OS_SYNC_WAIT_FOREVER);
  const bool taken = end->lent_data == nullptr;
  end->lent_data = nullptr;
  end->lent_length = 0;
  OS_sync_mutex_unlock(&end->mutex);
  OS_sync_event_set(&end->ok_to_write);
  return taken ? size : 0;
}

int32_t CMEM_read(cmem_transport* end, void* destination, int32_t size) {
  return destination && take(end, static_cast<unsigned char*>(destination), size, false) == size ? size : 0;
}

int32_t CMEM_read_some(cmem_transport* end, void* destination, int32_t capacity) {
  return destination ? take(end, static_cast<unsigned char*>(destination), capacity, true) : 0;
}

int32_t CMEM_discard(cmem_transport* end, int32_t size) { return take(end, nullptr, size, false) == size ? size : 0; }

int CMEM_data_waiting(cmem_transport* end) {
  if (!end || !end->peer) return 0;
  cmem_transport* peer = end->peer;
  if (OS_sync_mutex_lock(&peer->mutex, OS_SYNC_WAIT_FOREVER) != OS_SYNC_WAIT_OK) return 0;
  const int waiting = peer->lent_length > 0 ? 1 : 0;
  OS_sync_mutex_unlock(&peer->mutex);
  return waiting;
}

// The peer may be waiting for this end's bytes (on ok_to_read) or for this end to take its own
// (on its ok_to_write): both are woken and find this end closed.
void CMEM_destroy(cmem_transport* end) {
  if (!end) return;
  end->closed.store(1);
  OS_sync_event_set(&end->ok_to_read);
  if (end->peer) OS_sync_event_set(&end->peer->ok_to_write);
  let_go(end->peer);
  let_go(end);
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
int32_t discard_bytes(void* t, int32_t count) { return CMEM_discard(static_cast<cmem_transport*>(t), count); }
int32_t read_some(void* t, void* buffer, int32_t capacity) {
  return CMEM_read_some(static_cast<cmem_transport*>(t), buffer, capacity);
}
int waiting(void* t) { return CMEM_data_waiting(static_cast<cmem_transport*>(t)); }
void destroy_end(void* t) { CMEM_destroy(static_cast<cmem_transport*>(t)); }

}  // namespace

extern "C" const ch_memory_transport_ops ch_cmem_transport_ops = {
    create_end, pair_ends, nullptr, write_bytes, read_bytes, waiting, destroy_end, discard_bytes, read_some,
};
