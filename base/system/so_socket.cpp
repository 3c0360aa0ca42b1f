#include "system/so_socket.h"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>

#include "system/gvb_status.h"
#include "system/gvs_buffer.h"
#include "os/os_socket.h"

namespace native = gvb::native;

namespace {

constexpr int32_t max_recv = 65535;

int32_t round_up_8(int32_t size) { return (size + 7) & ~7; }

int32_t pending(const so_transport* t) { return static_cast<int32_t>(t->write_position - t->write_buffer); }
int32_t unread(const so_transport* t) { return static_cast<int32_t>(t->read_end - t->read_position); }

void reset_read(so_transport* t) { t->read_position = t->read_end = t->read_buffer; }

// A memory transport whose peer is gone or broke the order: nothing more moves. The buffers
// look full and hold no input, so that the transfers in place fail over to the full path,
// which fails at once.
void break_memory(so_transport* t) {
  t->memory_broken = pending(t) > 0 ? 2 : 1;  // 2: output was lost with it
  t->write_position = t->write_buffer + t->write_size;
  reset_read(t);
}

// Sends every byte: over the socket, or handed over to the memory transport.
int32_t send_all(so_transport* t, const unsigned char* bytes, int32_t count) {
  if (!t->memory) return CH_writen(t->socket, bytes, count);
  if (t->memory_broken) return GVB_CHANNEL_FAILURE;
  int32_t sent = 0;
  while (sent < count) {
    const int32_t n = t->memory_write(t->memory, bytes + sent, count - sent);
    if (n <= 0) {
      break_memory(t);
      return GVB_CHANNEL_FAILURE;
    }
    sent += n;
  }
  return sent;
}

// As SO_recv_bytes, from the socket or the memory transport.
int32_t receive(so_transport* t, unsigned char* to, int32_t wanted, int32_t limit) {
  if (!t->memory) return SO_recv_bytes(t->socket, to, wanted, limit);
  if (t->memory_broken) return GVB_CHANNEL_FAILURE;
  int32_t received = 0;
  while (received < wanted) {
    const int32_t n = t->memory_read_some(t->memory, to + received, limit - received);
    if (n <= 0) {
      break_memory(t);
      return GVB_CHANNEL_FAILURE;
    }
    received += n;
  }
  return received;
}

}  // namespace

int32_t SO_mover_write(void* t, const void* bytes, int32_t count) {
  return SO_write_bytes(static_cast<so_transport*>(t), bytes, count);
}
int32_t SO_mover_read(void* t, void* buffer, int32_t count) {
  return SO_read_bytes(static_cast<so_transport*>(t), buffer, count);
}
int SO_mover_socket_error() { return OS_socket_last_error(); }
// A refused value's bytes are read and dropped, so the next value starts in step. A count past
// any value the channel carries is a broken stream: nothing is read.
int32_t SO_mover_discard(void* t, int32_t count) {
  constexpr int32_t most = 64 * 1024 * 1024;
  if (count <= 0 || count > most) return 0;
  unsigned char scratch[4096];
  for (int32_t left = count; left > 0;) {
    const int32_t part = std::min<int32_t>(left, sizeof scratch);
    if (SO_read_bytes(static_cast<so_transport*>(t), scratch, part) != part) return 0;
    left -= part;
  }
  return count;
}

// The numbers first try the buffers in place: the common case of a stream of small values
// costs a copy of its bytes. Only a value that needs the socket (one that fills the write
// buffer, one whose bytes have not all arrived, a read while output is pending) takes the
// buffered transfer, straight, as the native encoder's mover would.
namespace {

int put_number(so_transport* t, const unsigned char* bytes, int32_t count) {
  if (t && SO_put_buffered(t, bytes, count)) return 0;
  return SO_write_bytes(t, bytes, count) == count ? 0 : GVB_CHANNEL_FAILURE;
}

template <class Value, class Load>
int get_number(so_transport* t, Value* value, Load&& load) {
  if (!value) return GVB_CHANNEL_FAILURE;
  unsigned char b[sizeof(Value)];
  if (!(t && SO_get_buffered(t, b, sizeof b)) && SO_read_bytes(t, b, sizeof b) != static_cast<int32_t>(sizeof b))
    return GVB_CHANNEL_FAILURE;
  *value = load(b);
  return 0;
}

}  // namespace

extern "C" {

so_transport* SO_create(const int* socket, int32_t write_size, int32_t read_size) {
  if (!socket || write_size < 0 || read_size < 0 || write_size > INT32_MAX - 8 || read_size > INT32_MAX - 8)
    return nullptr;
  // A cache line of its own: the two ends of an in-process connection run on two threads.
  constexpr size_t line = 64;
  auto* t = static_cast<so_transport*>(std::aligned_alloc(line, (sizeof(so_transport) + line - 1) / line * line));
  if (!t) return nullptr;
  *t = so_transport{};
  t->socket = *socket;
  if (write_size > 0 && read_size > 0) {
    t->read_size = round_up_8(read_size);
    t->write_size = round_up_8(write_size);
    if (t->read_size > INT32_MAX - t->write_size) {
      std::free(t);
      return nullptr;
    }
    t->read_buffer = static_cast<unsigned char*>(GVS_buffer_alloc(t->read_size + t->write_size));
    if (!t->read_buffer) {
      std::free(t);
      return nullptr;
    }
  }
  t->write_buffer = t->read_buffer + t->read_size;
  t->write_position = t->write_buffer;
  reset_read(t);
  return t;
}

so_transport* SO_create_memory(void* memory, int32_t (*write)(void*, const void*, int32_t),
                               int32_t (*read_some)(void*, void*, int32_t), int (*waiting)(void*),
                               int32_t write_size, int32_t read_size) {
  if (!memory || !write || !read_some || !waiting || write_size <= 0 || read_size <= 0) return nullptr;
  const int no_socket = -1;
  so_transport* t = SO_create(&no_socket, write_size, read_size);
  if (!t) return nullptr;
  t->memory = memory;
  t->memory_write = write;
  t->memory_read_some = read_some;
  t->memory_waiting = waiting;
  return t;
}

void SO_destroy(so_transport* transport) {
  if (!transport) return;
  SO_flush(transport);
  if (transport->read_buffer) GVS_buffer_free(transport->read_buffer, transport->read_size + transport->write_size);
  std::free(transport);
}

int SO_flush(so_transport* t) {
  if (!t) return GVB_CHANNEL_FAILURE;
  if (t->memory_broken) return t->memory_broken == 1 ? 0 : GVB_CHANNEL_FAILURE;
  const int32_t count = pending(t);
  if (count == 0) return 0;
  t->write_position = t->write_buffer;
  return send_all(t, t->write_buffer, count) == count ? 0 : GVB_CHANNEL_FAILURE;
}

int SO_data_waiting(so_transport* t) {
  if (!t) return GVB_CHANNEL_FAILURE;
  if (unread(t) > 0) return 1;
  if (t->memory) return t->memory_broken ? 0 : t->memory_waiting(t->memory);
  return OS_socket_wait_readable(t->socket, 0);
}

// The buffer goes out whenever it becomes exactly full; a remainder larger than the whole
// buffer goes straight from the caller's memory once the buffer is empty.
int32_t SO_write_bytes(so_transport* t, const void* bytes, int32_t count) {
  if (!t || count < 0 || (count > 0 && !bytes) || t->memory_broken) return GVB_CHANNEL_FAILURE;
  const auto* from = static_cast<const unsigned char*>(bytes);
  int32_t left = count;
  while (left > 0) {
    const int32_t room = t->write_size - pending(t);
    if (left > room && pending(t) == 0) {
      if (send_all(t, from, left) != left) return GVB_CHANNEL_FAILURE;
      break;
    }
    const int32_t part = std::min(left, room);
    std::memcpy(t->write_position, from, static_cast<size_t>(part));
    t->write_position += part;
    from += part;
    left -= part;
    if (t->write_size != 0 && pending(t) >= t->write_size && SO_flush(t) != 0) return GVB_CHANNEL_FAILURE;
  }
  return count;
}

// Pending output goes out first, so a reader never waits for the answer to a request that is
// still in its own buffer. Reads ask the socket for as much as fits into the free end of the
// read buffer; a need larger than the whole buffer is received straight into the caller's memory.
int32_t SO_read_bytes(so_transport* t, void* buffer, int32_t count) {
  if (!t || count < 0 || (count > 0 && !buffer) || t->memory_broken) return GVB_CHANNEL_FAILURE;
  if (pending(t) > 0) SO_flush(t);
  auto* to = static_cast<unsigned char*>(buffer);
  if (count > unread(t)) {
    int32_t need = count - unread(t);
    int32_t space = static_cast<int32_t>(t->read_buffer + t->read_size - t->read_end);
    while (need > 0) {
      if (need <= space) {
        const int32_t got = receive(t, t->read_end, need, space);
        if (got < need) return GVB_CHANNEL_FAILURE;
        t->read_end += got;
        need = 0;
      } else if (unread(t) == 0) {
        const int32_t got = receive(t, to, need, need);
        if (got < need) return GVB_CHANNEL_FAILURE;
        to += got;
        need = 0;
      } else {
        const int32_t have = unread(t);
        std::memcpy(to, t->read_position, static_cast<size_t>(have));
        to += have;
        reset_read(t);
        space = t->read_size;
      }
    }
  }
  const int32_t rest = count - static_cast<int32_t>(to - static_cast<unsigned char*>(buffer));
  if (rest > 0) {
    std::memcpy(to, t->read_position, static_cast<size_t>(rest));
    t->read_position += rest;
  }
  if (t->read_position == t->read_end) reset_read(t);
  return count;
}

int32_t SO_recv_bytes(int socket, void* buffer, int32_t wanted, int32_t limit) {
  auto* to = static_cast<unsigned char*>(buffer);
  int32_t received = 0;
  while (received < limit) {
    const int32_t got = OS_socket_recv(socket, to + received, std::min(limit - received, max_recv));
    if (got < 0) return GVB_CHANNEL_FAILURE;
    if (got == 0) break;
    received += got;
    if (received >= wanted) break;
  }
  return received;
}

int SO_write_long(so_transport* t, int32_t value) { return SO_write_ulong(t, static_cast<uint32_t>(value)); }
int SO_read_long(so_transport* t, int32_t* value) {
  return get_number(t, value, [](const unsigned char* b) { return static_cast<int32_t>(native::load_u32(b)); });
}
int SO_write_ulong(so_transport* t, uint32_t value) {
  unsigned char b[4];
  native::store_u32(b, value);
  return put_number(t, b, 4);
}
int SO_read_ulong(so_transport* t, uint32_t* value) { return get_number(t, value, native::load_u32); }
int SO_write_short(so_transport* t, int16_t value) {
  unsigned char b[2];
  native::store_u16(b, static_cast<uint16_t>(value));
  return put_number(t, b, 2);
}
int SO_read_short(so_transport* t, int16_t* value) {
  return get_number(t, value, [](const unsigned char* b) { return static_cast<int16_t>(native::load_u16(b)); });
}
int SO_write_float(so_transport* t, float value) {
  unsigned char b[4];
  native::store_u32(b, std::bit_cast<uint32_t>(value));
  return put_number(t, b, 4);
}
int SO_read_float(so_transport* t, float* value) {
  return get_number(t, value, [](const unsigned char* b) { return std::bit_cast<float>(native::load_u32(b)); });
}
int SO_write_lfloat(so_transport* t, double value) {
  unsigned char b[8];
  native::store_u64(b, std::bit_cast<uint64_t>(value));
  return put_number(t, b, 8);
}
int SO_read_lfloat(so_transport* t, double* value) {
  return get_number(t, value, [](const unsigned char* b) { return std::bit_cast<double>(native::load_u64(b)); });
}
int SO_write_string(so_transport* t, const char* text) { return native::write_string(SO_mover(t), text); }
int SO_read_string(so_transport* t, char* buffer, int32_t capacity) {
  return native::read_string(SO_mover(t), buffer, capacity);
}
int SO_write_dynamic_string(so_transport* t, const char* text) { return native::write_string(SO_mover(t), text); }
int SO_read_dynamic_string(so_transport* t, char** text) { return native::read_dynamic_string(SO_mover(t), text); }
int SO_write_date(so_transport* t, const GV_DATE* date) { return native::write_date(SO_mover(t), date); }
int SO_read_date(so_transport* t, GV_DATE* date) { return native::read_date(SO_mover(t), date); }
int SO_write_block(so_transport* t, const void* bytes, int32_t length) {
  return native::write_block(SO_mover(t), bytes, length);
}
int SO_read_block(so_transport* t, void* buffer, int32_t length) { return native::read_block(SO_mover(t), buffer, length); }
int SO_write_blob_seg(so_transport* t, const void* bytes, int32_t length, int32_t last) {
  return native::write_blob_seg(SO_mover(t), bytes, length, last);
}
int SO_read_blob_seg(so_transport* t, void* buffer, int32_t capacity, int32_t* length, int32_t* last) {
  return native::read_blob_seg(SO_mover(t), buffer, capacity, length, last);
}
// A blob ends without a byte on the native wire.
int SO_write_blob_end(so_transport* t, int32_t, int32_t) { return t ? 0 : GVB_CHANNEL_FAILURE; }
int SO_read_blob_end(so_transport* t, int32_t, int32_t) { return t ? 0 : GVB_CHANNEL_FAILURE; }
int SO_write_fid_array(so_transport* t, const int32_t* fids, int32_t count) {
  return native::write_fid_array(SO_mover(t), fids, count);
}
int SO_read_fid_array(so_transport* t, int32_t* fids, int32_t count) {
  return native::read_fid_array(SO_mover(t), fids, count);
}
int SO_write_lfloat_array(so_transport* t, const double* values, int32_t count) {
  return native::write_lfloat_array(SO_mover(t), values, count);
}
int SO_read_lfloat_array(so_transport* t, double* values, int32_t count) {
  return native::read_lfloat_array(SO_mover(t), values, count);
}
int SO_write_short_array(so_transport* t, int16_t count, const int16_t* values) {
  return native::write_short_array(SO_mover(t), count, values);
}
int SO_read_short_array(so_transport* t, int16_t* count, int16_t* values, int32_t capacity) {
  return native::read_short_array(SO_mover(t), count, values, capacity);
}
int SO_write_input_desc(so_transport* t, int16_t count, const GV_INPUT_DESC* entries) {
  return native::write_input_desc(SO_mover(t), count, entries);
}
int SO_read_input_desc(so_transport* t, int16_t* count, GV_INPUT_DESC** entries) {
  return native::read_input_desc(SO_mover(t), count, entries);
}
int SO_write_compressed_feature(so_transport* t, const GmShape* shape) {
  return native::write_compressed_feature(SO_mover(t), shape);
}
int SO_read_compressed_feature(so_transport* t, GmShape* shape) {
  return native::read_compressed_feature(SO_mover(t), shape);
}

}  // extern "C"
