// The native encoding of values: the byte sequence that channels of kinds 0, 2 and 3 carry.
// Every multi-byte number is little-endian; variable parts follow their fixed parts. The
// encoding is written over a byte mover, so the socket, coordinated-memory and shared-memory
// transports send exactly the same bytes.
#ifndef SO_NATIVE_H
#define SO_NATIVE_H

#include <stdint.h>

#include <cstring>

#include "system/chanlsys.h"

struct GmShape;

namespace gvb::native {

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
};

// Whole transfers: 0, or -1 when fewer bytes moved (nothing is asked of the mover for 0 bytes).
int put(const Mover& m, const void* bytes, int32_t count);
int get(const Mover& m, void* buffer, int32_t count);

inline void store_u16(unsigned char* p, uint16_t v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
}
inline void store_u32(unsigned char* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}
inline void store_u64(unsigned char* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}
inline uint16_t load_u16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline uint32_t load_u32(const unsigned char* p) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}
inline uint64_t load_u64(const unsigned char* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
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
