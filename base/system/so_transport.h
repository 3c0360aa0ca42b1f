// The socket transport's record and its buffered transfers in place: the part of the native
// socket transport that the channel's inline number operations (chanlsys.h) reach, so that a
// number that fits the buffers costs no call.
#ifndef SO_TRANSPORT_H
#define SO_TRANSPORT_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Invariants: read_buffer <= read_position <= read_end <= read_buffer + read_size, and both
   positions go back to the start once everything received has been read. Pending output is
   write_buffer .. write_position. */
typedef struct so_transport {
  int socket;                     /* the caller's socket; not owned */
  unsigned char* read_buffer;     /* start of the block */
  int32_t read_size;
  unsigned char* read_position;   /* next unread byte */
  unsigned char* read_end;        /* end of the bytes received */
  unsigned char* write_buffer;    /* read_buffer + read_size */
  int32_t write_size;
  unsigned char* write_position;  /* end of the pending output */
  /* A memory transport (the channel kinds 2 and 3) in place of the socket, or null: the
     buffers' bytes are handed over to it and taken from it. */
  void* memory;
  int32_t (*memory_write)(void* memory, const void* bytes, int32_t count);     /* count, else failed */
  int32_t (*memory_read_some)(void* memory, void* buffer, int32_t capacity); /* 1..capacity, else failed */
  int (*memory_waiting)(void* memory);                                        /* 1 or 0 */
  int memory_broken; /* a hand-over or take failed (2: with output pending): later transfers fail at once */
} so_transport;

#ifdef __cplusplus
}

#include <cstddef>
#include <cstring>

/* The buffered write and read in place, for transfers that need no socket call: a write that
   leaves room in the buffer (one that fills it goes out at once, so it takes the full path),
   a read of bytes already received while no output is pending. False leaves everything as
   it was; the caller then takes SO_write_bytes or SO_read_bytes. */
/* The same in two steps, for a value built or decoded where it lies: SO_write_room gives the
   place for count bytes (null when the write would need the socket), SO_wrote commits them;
   SO_read_room gives count bytes already received (null otherwise), SO_took consumes them. */
inline unsigned char* SO_write_room(so_transport* t, int32_t count) {
  return t->write_buffer + t->write_size - t->write_position > count ? t->write_position : nullptr;
}
inline void SO_wrote(so_transport* t, int32_t count) { t->write_position += count; }
inline const unsigned char* SO_read_room(so_transport* t, int32_t count) {
  return t->write_position == t->write_buffer && t->read_end - t->read_position >= count ? t->read_position : nullptr;
}
inline void SO_took(so_transport* t, int32_t count) {
  t->read_position += count;
  if (t->read_position == t->read_end) t->read_position = t->read_end = t->read_buffer;
}
inline bool SO_put_buffered(so_transport* t, const void* bytes, int32_t count) {
  if (t->write_buffer + t->write_size - t->write_position <= count) return false;
  std::memcpy(t->write_position, bytes, static_cast<size_t>(count));
  SO_wrote(t, count);
  return true;
}
inline bool SO_get_buffered(so_transport* t, void* buffer, int32_t count) {
  if (t->write_position != t->write_buffer || t->read_end - t->read_position < count) return false;
  std::memcpy(buffer, t->read_position, static_cast<size_t>(count));
  SO_took(t, count);
  return true;
}
/* A number of the native encoding (the host's little-endian bytes) through the buffers in
   place, as SO_put_buffered and SO_get_buffered. */
template <class Number>
inline bool SO_put_number(so_transport* t, Number value) {
  unsigned char* const at = t->write_position;
  if (t->write_buffer + t->write_size - at <= static_cast<std::ptrdiff_t>(sizeof(Number))) return false;
  t->write_position = at + sizeof value;
  // Stored as the number's own type at any address (not as bytes, which may alias anything):
  // a caller's loop then keeps the transport in a register.
  struct __attribute__((packed)) Unaligned {
    Number number;
  };
  reinterpret_cast<Unaligned*>(at)->number = value;
  return true;
}
template <class Number>
inline bool SO_get_number(so_transport* t, Number* value) {
  unsigned char* const at = t->read_position;
  unsigned char* const end = t->read_end;
  if (!value || t->write_position != t->write_buffer || end - at < static_cast<std::ptrdiff_t>(sizeof(Number))) return false;
  Number number;
  std::memcpy(&number, at, sizeof number);
  unsigned char* next = at + sizeof number;
  if (next == end) next = t->read_end = t->read_buffer;
  t->read_position = next;
  *value = number;  // after the positions, so that a store through value never reloads them
  return true;
}
#endif

#endif
