// The native encoding of values: the byte sequence that channels of kinds 0, 2 and 3 carry.
// Every multi-byte number is little-endian; variable parts follow their fixed parts. The
// encoding is written over a byte mover, so the socket, coordinated-memory and shared-memory
// transports send exactly the same bytes.
#ifndef SO_NATIVE_H
#define SO_NATIVE_H

#include <stdint.h>

#include <bit>
#include <cstring>

#include "system/chanlsys.h"

struct GmShape;
struct so_transport;

namespace gvb::native {

static_assert(std::endian::native == std::endian::little, "the native encoding assumes a little-endian host");

// Moves bytes for one transport: each call answers the count when every byte moved. A socket
// mover also tells the last socket error, which the shape writers print when they fail. A
// memory transport's writer waits until its bytes are taken, so its mover also drops bytes: a
// reader that refuses a value takes the value's bytes with it and the writer goes on (a socket
// reader reads and drops them), so the next value starts in step.
struct Mover {
  void* transport;
  int32_t (*write)(void* transport, const void* bytes, int32_t count);
  int32_t (*read)(void* transport, void* buffer, int32_t count);
  int (*socket_error)() = nullptr;
  int32_t (*discard)(void* transport, int32_t count) = nullptr;
  // A buffered socket transport: values that fit its buffers are copied in place, without a
  // call through write or read (the common case of a stream of small values).
  so_transport* buffered = nullptr;
  // The transport hands each write to one read (the memory transports: a read that takes part
  // of a write loses the rest): a variable part is then taken in one read, never in pieces.
  bool whole_writes = false;
};

// Whole transfers: 0, or -1 when fewer bytes moved (nothing is asked of the mover for 0 bytes).
int put(const Mover& m, const void* bytes, int32_t count);
int get(const Mover& m, void* buffer, int32_t count);

// The largest block a native reader allocates before any of its bytes have arrived (one read
// buffer); a longer variable part grows, doubling, with the bytes that arrive.
constexpr int32_t kFirstGrowth = CH_READ_BUFFER_SIZE;

// Receives length bytes that a peer announced into a new block of length + extra bytes (the
// extra ones zero), grown as the bytes arrive so that a length nobody sends costs no more
// than kFirstGrowth. Null with *status -1 when the bytes fall short, -999 when memory runs
// out (the bytes are then dropped on a memory transport). Free the block with std::free.
unsigned char* get_grown(const Mover& m, int32_t length, int32_t extra, int* status);

// True when size compressed-feature bytes are one whole feature: its header announces a body
// that ends exactly with them. A reader takes a feature only then, so that decoding never
// reaches bytes that did not arrive with it.
bool whole_compressed_feature(const unsigned char* bytes, int32_t size);

// The native encoding is the host's little-endian order (so_native.cpp asserts the host's), so
// a number is its own bytes.
inline void store_u16(unsigned char* p, uint16_t v) { std::memcpy(p, &v, 2); }
inline void store_u32(unsigned char* p, uint32_t v) { std::memcpy(p, &v, 4); }
inline void store_u64(unsigned char* p, uint64_t v) { std::memcpy(p, &v, 8); }
inline uint16_t load_u16(const unsigned char* p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}
inline uint32_t load_u32(const unsigned char* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
inline uint64_t load_u64(const unsigned char* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

int write_long(const Mover& m, int32_t value);
int read_long(const Mover& m, int32_t* value);
int write_ulong(const Mover& m, uint32_t value);
int read_ulong(const Mover& m, uint32_t* value);
int write_short(const Mover& m, int16_t value);
int read_short(const Mover& m, int16_t* value);
int write_float(const Mover& m, float value);
int read_float(const Mover& m, float* value);
int write_lfloat(const Mover& m, double value);
int read_lfloat(const Mover& m, double* value);
int write_string(const Mover& m, const char* text);
int read_string(const Mover& m, char* buffer, int32_t capacity);
int read_dynamic_string(const Mover& m, char** text);
int write_date(const Mover& m, const GV_DATE* date);
int read_date(const Mover& m, GV_DATE* date);
int write_block(const Mover& m, const void* bytes, int32_t length);
int read_block(const Mover& m, void* buffer, int32_t length);
int write_blob_seg(const Mover& m, const void* bytes, int32_t length, int32_t last);
int read_blob_seg(const Mover& m, void* buffer, int32_t capacity, int32_t* length, int32_t* last);
int write_fid_array(const Mover& m, const int32_t* fids, int32_t count);
int read_fid_array(const Mover& m, int32_t* fids, int32_t count);
int write_lfloat_array(const Mover& m, const double* values, int32_t count);
int read_lfloat_array(const Mover& m, double* values, int32_t count);
int write_short_array(const Mover& m, int16_t count, const int16_t* values);
int read_short_array(const Mover& m, int16_t* count, int16_t* values, int32_t capacity);
int write_input_desc(const Mover& m, int16_t count, const GV_INPUT_DESC* entries);
int read_input_desc(const Mover& m, int16_t* count, GV_INPUT_DESC** entries);
int write_compressed_feature(const Mover& m, const GmShape* shape);
int read_compressed_feature(const Mover& m, GmShape* shape);

}  // namespace gvb::native

#endif
