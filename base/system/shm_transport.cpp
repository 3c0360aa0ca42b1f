#include "system/shm_transport.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "system/ch_transport.h"

// The lock object: the named mutex, the mark the creator sets once every object is made (an
// object opened before that may still be empty), the mark the server sets once it holds every
// object open, which tells the creator that the names may go, and the mark of the first side
// that destroys its transport, which ends the other side's waits.
struct shm_lock_object {
  OS_sync_mutex mutex;
  std::atomic<uint32_t> ready;
  std::atomic<uint32_t> server_attached;
  std::atomic<uint32_t> closed;
  std::atomic<uint32_t> piece_open;  // the writer of the current piece still adds parts to it
};

constexpr uint32_t objects_ready = 0x31534847u;

namespace {

const char* const object_formats[SHM_OBJ_COUNT] = {
    "GVB_chanl_shared_memory_%s", "GVB_wrbuf_buf_lock_%s",    "GVB_wrbuf_ok_to_write_%s",
    "GVB_wrbuf_ok_to_read_%s",    "GVB_rdbuf_ok_to_write_%s", "GVB_rdbuf_ok_to_read_%s",
};

size_t object_size(int object) {
  if (object == SHM_OBJ_MAPPING) return SHM_MAPPING_SIZE;
  if (object == SHM_OBJ_LOCK) return sizeof(shm_lock_object);
  return sizeof(OS_sync_event);
}

OS_sync_event* event_of(shm_transport* t, int object) { return static_cast<OS_sync_event*>(t->objects[object].view); }

// The client writes through the wrbuf events and reads through the rdbuf events; the server
// the other way round.
void bind_events(shm_transport* t, bool client) {
  const int mine_w = client ? SHM_OBJ_WRBUF_OK_TO_WRITE : SHM_OBJ_RDBUF_OK_TO_WRITE;
  const int mine_r = client ? SHM_OBJ_WRBUF_OK_TO_READ : SHM_OBJ_RDBUF_OK_TO_READ;
  const int theirs_w = client ? SHM_OBJ_RDBUF_OK_TO_WRITE : SHM_OBJ_WRBUF_OK_TO_WRITE;
  const int theirs_r = client ? SHM_OBJ_RDBUF_OK_TO_READ : SHM_OBJ_WRBUF_OK_TO_READ;
  t->write_may_write = event_of(t, mine_w);
  t->write_may_read = event_of(t, mine_r);
  t->read_may_write = event_of(t, theirs_w);
  t->read_may_read = event_of(t, theirs_r);
  t->lock_object = static_cast<shm_lock_object*>(t->objects[SHM_OBJ_LOCK].view);
  t->buffer_lock = &t->lock_object->mutex;
  t->view = t->objects[SHM_OBJ_MAPPING].view;
  t->count = static_cast<int32_t*>(t->view);
  t->data = static_cast<unsigned char*>(t->view) + 4;
}

shm_transport* new_record() {
  auto* t = static_cast<shm_transport*>(std::calloc(1, sizeof(shm_transport)));
  if (t) t->peer_process = -1;
  return t;
}

bool make_names(shm_transport* t, const char* name) {
  for (int i = 0; i < SHM_OBJ_COUNT; ++i)
    if (SHM_object_name(i, name, t->names[i], SHM_NAME_SIZE) != 0) return false;
  return true;
}

void remove_names(shm_transport* t) {
  if (!t->creator || t->names_removed) return;
  for (int i = 0; i < SHM_OBJ_COUNT; ++i)
    if (t->names[i][0]) OS_shm_unlink(t->names[i]);
  t->names_removed = 1;
}

// Once the server holds every object open, the creator removes the names, so that nothing
// stays behind whichever side ends first.
void remove_names_once_attached(shm_transport* t) {
  if (t->creator && !t->names_removed && t->lock_object && t->lock_object->server_attached.load() != 0)
    remove_names(t);
}

void release_record(shm_transport* t) {
  if (!t) return;
  OS_peer_watch_close(t->peer_process);
  for (OS_shm& object : t->objects) OS_shm_close(&object);
  std::free(t);
}

bool closed(const shm_transport* t) { return t->lock_object && t->lock_object->closed.load() != 0; }

bool piece_taken(shm_transport* t, int32_t piece);

// Whether the peer has written a piece that this side has not begun to take. Until the server
// has attached, the client's may-read event still holds the set-up's mark, no piece.
bool peer_piece_waiting(const shm_transport* t) {
  return t->lock_object->server_attached.load() != 0 && t->read_may_read->state.load() != 0;
}

// The sides take turns: one that writes while the other's piece waits unread (or over this
// side's own piece before it was taken) breaks the order, and the single buffer both share
// would lose a piece. The channel is closed for both sides, which ends their waits at once.
constexpr uint32_t closed_for_order = 2;

int32_t order_broken(shm_transport* t) {
  if (t->lock_object) {
    t->lock_object->closed.store(closed_for_order);
    OS_sync_event_set(t->write_may_read);
    OS_sync_event_set(t->read_may_write);
  }
  return 0;
}

// A call that failed on a channel closed for a broken order says so once on each side, so that
// the server's log names the reason.
int32_t reported(shm_transport* t, int32_t moved, int32_t size) {
  if (moved < size && !t->order_reported && t->lock_object && t->lock_object->closed.load() == closed_for_order) {
    t->order_reported = 1;
    std::fprintf(stderr,
                 "Shared memory channel: the request order is broken (a piece was written while the other side's "
                 "piece waited unread); the channel is closed.\n");
    std::fflush(stderr);
  }
  return moved;
}

// Waits for this side's piece to be taken; a peer that writes instead breaks the order.
bool piece_taken_in_turn(shm_transport* t, int32_t piece, bool* broken) {
  for (;;) {
    if (t->peer_process < 0) return false;
    const int rc = OS_sync_event_wait(t->write_may_write, SHM_WAIT_SLICE_MS);
    remove_names_once_attached(t);
    if (rc == OS_SYNC_WAIT_OK) return piece_taken(t, piece);
    if (rc != OS_SYNC_WAIT_TIMEOUT) return false;
    if (closed(t)) return false;
    if (peer_piece_waiting(t)) {
      // The peer may have taken this piece and written its next one since the slice ended.
      if (OS_sync_event_wait(t->write_may_write, 0) == OS_SYNC_WAIT_OK) return piece_taken(t, piece);
      *broken = true;
      return false;
    }
    if (!OS_peer_watch_running(t->peer_process)) {
      OS_peer_watch_close(t->peer_process);
      t->peer_process = -1;
      return false;
    }
  }
}

// Waits for the event (and the mutex with it when one is given) in slices; between slices the
// peer process is looked at, and a peer found gone ends the wait and the watch. Waits with the
// mutex fail on a transport the peer has destroyed, whose destruction sets the events waited on;
// the writer's wait alone ends as usual and its caller looks whether the piece was taken.
bool watched_wait(shm_transport* t, OS_sync_mutex* mutex, OS_sync_event* event) {
  for (;;) {
    if (t->peer_process < 0 || (mutex && closed(t))) return false;
    const int rc = mutex ? OS_sync_wait_mutex_and_event(mutex, event, SHM_WAIT_SLICE_MS)
                         : OS_sync_event_wait(event, SHM_WAIT_SLICE_MS);
    remove_names_once_attached(t);
    if (rc == OS_SYNC_WAIT_OK && mutex && closed(t)) {
      OS_sync_mutex_unlock(mutex);
      return false;
    }
    if (rc == OS_SYNC_WAIT_OK) return true;
    if (rc != OS_SYNC_WAIT_TIMEOUT) return false;
    if (!OS_peer_watch_running(t->peer_process)) {
      OS_peer_watch_close(t->peer_process);
      t->peer_process = -1;
      return false;
    }
  }
}

int client_init(shm_transport** out, const char* name, mode_t mode, gid_t group) {
  if (!out) return SHM_NO_MEMORY;
  *out = nullptr;
  shm_transport* t = new_record();
  if (!t) return SHM_NO_MEMORY;
  t->creator = 1;
  if (!name || !make_names(t, name)) {
    std::free(t);
    return SHM_NO_MAPPING;
  }
  int status = 0;
  int created = 0;
  for (; created < SHM_OBJ_COUNT; ++created) {
    const int rc = OS_shm_create(t->names[created], object_size(created), mode, group, &t->objects[created]);
    if (rc != 0) {
      if (created == SHM_OBJ_MAPPING) status = rc == OS_SHM_EXISTS ? SHM_NAME_IN_USE : SHM_NO_MAPPING;
      else status = SHM_NO_SYNC_OBJECT;
      break;
    }
  }
  if (status == 0) {
    auto* lock = new (t->objects[SHM_OBJ_LOCK].view) shm_lock_object;
    lock->ready.store(0);
    lock->server_attached.store(0);
    lock->closed.store(0);
    lock->piece_open.store(0);
    if (OS_sync_mutex_init(&lock->mutex, 1) != 0) status = SHM_NO_SYNC_OBJECT;
    const int initially_set[SHM_OBJ_COUNT] = {0, 0, 1, 0, 1, 1};
    for (int i = SHM_OBJ_WRBUF_OK_TO_WRITE; i < SHM_OBJ_COUNT; ++i)
      OS_sync_event_init(new (t->objects[i].view) OS_sync_event, initially_set[i], 1);
    if (status == 0) lock->ready.store(objects_ready);
  }
  if (status != 0) {
    for (int i = 0; i < created; ++i) OS_shm_unlink(t->names[i]);  // only the names made here
    release_record(t);
    return status;
  }
  bind_events(t, true);
  *t->count = 0;
  *out = t;
  return 0;
}

// The peer's piece is counted bytes from read_position on; its writer adds parts past them
// while the piece is open and frees the buffer for a new piece only once everything is taken,
// so a reader copies the counted bytes outside the lock, as the writer copies its next part.
// Takes up to size bytes into to (or drops them when it is null): all of them, waiting for
// further parts and pieces, or with some (read_some) what the first non-empty wait finds. The
// count, or 0 on failure.
int32_t take(shm_transport* t, unsigned char* to, int32_t size, bool some) {
  if (!t || size <= 0 || (some && !to)) return 0;
  remove_names_once_attached(t);
  int32_t remaining = size;
  while (remaining > 0) {
    if (!watched_wait(t, t->buffer_lock, t->read_may_read)) return 0;
    const int32_t n = *t->count;
    const uint32_t at = t->read_position;
    // The count comes from the other process: never copy from outside the data area.
    if (n < 0 || at > static_cast<uint32_t>(SHM_PIECE_SIZE) || static_cast<int64_t>(at) + n > SHM_PIECE_SIZE) {
      OS_sync_mutex_unlock(t->buffer_lock);
      return 0;
    }
    OS_sync_mutex_unlock(t->buffer_lock);
    if (n == 0) continue;  // a wake for a part taken already with the one before
    const int32_t taken = remaining < n ? remaining : n;
    if (to) std::memcpy(to, t->data + at, static_cast<size_t>(taken));
    if (OS_sync_mutex_lock_even_abandoned(t->buffer_lock) != OS_SYNC_WAIT_OK) return 0;
    const int32_t rest = *t->count - taken;
    if (rest < 0) {
      OS_sync_mutex_unlock(t->buffer_lock);
      return 0;
    }
    *t->count = rest;
    if (rest > 0) {
      t->read_position = at + static_cast<uint32_t>(taken);
      OS_sync_event_set(t->read_may_read);  // the rest is there for the next take
    } else if (t->lock_object->piece_open.load() != 0) {
      t->read_position = at + static_cast<uint32_t>(taken);  // the next part follows there
    } else {
      t->read_position = 0;
      OS_sync_event_set(t->read_may_write);  // the piece is taken: its writer goes on
    }
    OS_sync_mutex_unlock(t->buffer_lock);
    remaining -= taken;
    if (to) to += taken;
    if (some) break;
  }
  return size - remaining;
}

// Woken after writing a piece: the reader took from it, unless the wake came from the peer's
// destruction and the piece lies there untouched, or from a broken order.
bool piece_taken(shm_transport* t, int32_t piece) {
  if (!closed(t)) return true;
  if (t->lock_object->closed.load() == closed_for_order) return false;  // its turn is lost with the channel
  if (OS_sync_mutex_lock_even_abandoned(t->buffer_lock) != OS_SYNC_WAIT_OK) return false;
  const bool taken = *t->count != piece;
  OS_sync_mutex_unlock(t->buffer_lock);
  return taken;
}

// Hands the bytes over piece by piece, each taken by the peer before the next. A piece goes in
// parts, published as each is copied in, so that the reader takes one part while the next is
// copied; the piece stays open until its last part, so the reader keeps its place.
int32_t write_pieces(shm_transport* t, const void* source, int32_t size) {
  remove_names_once_attached(t);
  const auto* from = static_cast<const unsigned char*>(source);
  int32_t remaining = size;
  while (remaining > 0) {
    const int32_t piece = remaining < SHM_PIECE_SIZE ? remaining : SHM_PIECE_SIZE;
    if (!watched_wait(t, t->buffer_lock, t->write_may_write)) return 0;
    if ((*t->count != 0 && peer_piece_waiting(t)) || t->lock_object->piece_open.load() != 0) {
      OS_sync_mutex_unlock(t->buffer_lock);
      return order_broken(t);
    }
    t->lock_object->piece_open.store(1);
    OS_sync_mutex_unlock(t->buffer_lock);
    int32_t published = 0;
    for (int32_t written = 0; written < piece;) {
      const int32_t part = piece - written < SHM_PART_SIZE ? piece - written : SHM_PART_SIZE;
      std::memcpy(t->data + written, from + written, static_cast<size_t>(part));  // past the counted bytes
      if (OS_sync_mutex_lock_even_abandoned(t->buffer_lock) != OS_SYNC_WAIT_OK) return 0;
      if (closed(t)) {
        OS_sync_mutex_unlock(t->buffer_lock);
        return 0;
      }
      written += part;
      *t->count += part;
      published = *t->count;
      if (written == piece) t->lock_object->piece_open.store(0);
      OS_sync_event_set(t->write_may_read);
      OS_sync_mutex_unlock(t->buffer_lock);
    }
    remaining -= piece;
    bool broken = false;
    if (!piece_taken_in_turn(t, published, &broken)) return broken ? order_broken(t) : 0;
    OS_sync_event_set(t->write_may_write);
    from += piece;
  }
  return size - remaining;
}

void report_open_failure(const char* what) {
  char text[512];
  SHM_format_error(errno, text, sizeof text);
  std::fprintf(stderr, "SHM_server_init() - error opening \t\t                    %s\n%s\n", what, text);
}

}  // namespace

extern "C" {

int SHM_object_name(int object, const char* channel_name, char* out, int32_t capacity) {
  if (object < 0 || object >= SHM_OBJ_COUNT || !channel_name || !out || capacity <= 0) return -1;
  const int n = std::snprintf(out, static_cast<size_t>(capacity), object_formats[object], channel_name);
  if (n < 0 || n >= capacity) {
    out[0] = '\0';
    return -1;
  }
  return 0;
}

int SHM_client_init(shm_transport** transport, const char* name) {
  return client_init(transport, name, OS_SHM_OWNER_ONLY, static_cast<gid_t>(-1));
}

int SHM_client_init_for_group(shm_transport** transport, const char* name, gid_t group) {
  return client_init(transport, name, OS_SHM_OWNER_AND_GROUP, group);
}

int SHM_server_init(shm_transport** out, const char* name) {
  if (!out) return SHM_NO_MEMORY;
  *out = nullptr;
  shm_transport* t = new_record();
  if (!t) return SHM_NO_MEMORY;
  if (!name || !make_names(t, name)) {
    std::free(t);
    return SHM_NO_MAPPING;
  }
  static const char* const what[SHM_OBJ_COUNT] = {
      nullptr, "buf_lock mutex event", "read_buffer.ok_to_write event", "read_buffer.ok_to_read event",
      "write_buffer.ok_to_write event", nullptr};
  for (int i = 0; i < SHM_OBJ_COUNT; ++i) {
    // An object smaller than its layout is refused: nothing here reads past what is mapped.
    if (OS_shm_open(t->names[i], &t->objects[i]) != 0 || t->objects[i].size < object_size(i)) {
      if (what[i]) report_open_failure(what[i]);
      release_record(t);
      return i == SHM_OBJ_MAPPING ? SHM_NO_MAPPING : SHM_NO_SYNC_OBJECT;
    }
  }
  bind_events(t, false);
  if (t->lock_object->ready.load() != objects_ready) {
    errno = EAGAIN;
    report_open_failure(what[SHM_OBJ_LOCK]);
    release_record(t);
    return SHM_NO_SYNC_OBJECT;
  }
  // The client's first read then waits for this side's first write; attached only after, so
  // that the client never takes the set-up's mark for a piece.
  if (OS_sync_event_wait(t->write_may_read, OS_SYNC_WAIT_FOREVER) != OS_SYNC_WAIT_OK) {
    release_record(t);
    return -1;
  }
  t->lock_object->server_attached.store(1);
  *out = t;
  return 0;
}

int SHM_open_peer_process(shm_transport* t, int32_t pid) {
  if (!t) return -1;
  OS_peer_watch_close(t->peer_process);
  t->peer_process = OS_peer_watch_open(pid);
  return t->peer_process >= 0 ? 0 : -1;
}

int32_t SHM_write(shm_transport* t, const void* source, int32_t size) {
  if (!t || size <= 0 || !source) return 0;
  return reported(t, write_pieces(t, source, size), size);
}

int32_t SHM_read(shm_transport* t, void* destination, int32_t size) {
  return destination && t ? reported(t, take(t, static_cast<unsigned char*>(destination), size, false), size) : 0;
}

int32_t SHM_discard(shm_transport* t, int32_t size) { return t ? reported(t, take(t, nullptr, size, false), size) : 0; }

int32_t SHM_read_some(shm_transport* t, void* destination, int32_t capacity) {
  return t ? reported(t, take(t, static_cast<unsigned char*>(destination), capacity, true), 1) : 0;
}

int SHM_data_waiting(shm_transport* t) {
  if (!t || !t->buffer_lock) return 0;
  remove_names_once_attached(t);
  if (OS_sync_mutex_lock_even_abandoned(t->buffer_lock) != OS_SYNC_WAIT_OK) return 0;
  // A piece still being handed over waits too, even while its parts so far are taken.
  const int waiting = *t->count > 0 || (t->lock_object && t->lock_object->piece_open.load() != 0) ? 1 : 0;
  OS_sync_mutex_unlock(t->buffer_lock);
  return waiting;
}

// The peer may wait for this side's piece or for this side to take its own: both waits are
// woken and find the transport closed.
void SHM_destroy(shm_transport* t) {
  if (!t) return;
  if (t->lock_object) {
    t->lock_object->closed.store(1);
    OS_sync_event_set(t->write_may_read);
    OS_sync_event_set(t->read_may_write);
  }
  remove_names(t);
  release_record(t);
}

void SHM_format_error(int error, char* text, int32_t capacity) {
  if (!text || capacity <= 0) return;
  text[0] = '\0';
  char message[256];
  const char* system_text = strerror_r(error, message, sizeof message);
  if (!system_text || !*system_text) {
    std::fprintf(stderr,
                 "Unable to obtain error message text! \n                                %s: Error %d from %s on line %d",
                 "shm_transport.cpp", errno, "strerror_r", __LINE__);
    return;
  }
  // Lines of at most 40 characters, broken at a blank where one is near.
  std::string out;
  std::string_view rest(system_text);
  while (!rest.empty()) {
    size_t cut = rest.size() <= 40 ? rest.size() : rest.rfind(' ', 40);
    if (cut == std::string_view::npos || cut == 0) cut = rest.size() < 40 ? rest.size() : 40;
    out.append(rest.substr(0, cut));
    rest.remove_prefix(cut);
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    if (!rest.empty()) out.push_back('\n');
  }
  std::snprintf(text, static_cast<size_t>(capacity), "%s", out.c_str());
}

int32_t SHM_client_pid_of_name(const char* name) {
  if (!name || *name < '0' || *name > '9') return -1;
  char* end = nullptr;
  const long pid = std::strtol(name, &end, 10);
  return pid > 0 && pid <= INT32_MAX ? static_cast<int32_t>(pid) : -1;
}

void SHM_make_channel_name(char* out, int32_t capacity) {
  if (!out || capacity <= 0) return;
  const auto ticks = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::steady_clock::now().time_since_epoch()).count();
  std::snprintf(out, static_cast<size_t>(capacity), "%d_%d_%d", static_cast<int>(getpid()),
                static_cast<int>(syscall(SYS_gettid)), static_cast<int>(ticks & 0x7FFFFFFF));
}

}  // extern "C"

namespace {

int open_peer(shm_transport* t, int32_t pid) { return SHM_open_peer_process(t, pid); }
int32_t write_bytes(void* t, const void* bytes, int32_t count) {
  return SHM_write(static_cast<shm_transport*>(t), bytes, count);
}
int32_t read_bytes(void* t, void* buffer, int32_t count) {
  return SHM_read(static_cast<shm_transport*>(t), buffer, count);
}
int waiting(void* t) { return SHM_data_waiting(static_cast<shm_transport*>(t)); }
void destroy(void* t) { SHM_destroy(static_cast<shm_transport*>(t)); }
int32_t discard_bytes(void* t, int32_t count) { return SHM_discard(static_cast<shm_transport*>(t), count); }
int32_t read_some(void* t, void* buffer, int32_t capacity) {
  return SHM_read_some(static_cast<shm_transport*>(t), buffer, capacity);
}

}  // namespace

extern "C" const ch_memory_transport_ops ch_shm_transport_ops = {
    nullptr, nullptr, open_peer, write_bytes, read_bytes, waiting, destroy, discard_bytes, read_some,
};
