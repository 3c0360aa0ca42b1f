// Field helpers shared by the XDR record routines (C++ only, not exported).
#ifndef GVB_XDR_FIELDS_H
#define GVB_XDR_FIELDS_H

#include <rpc/xdr.h>
#include <stddef.h>
#include <stdint.h>

namespace gvb::xdr {

inline bool i32(XDR* x, int32_t& v) { return xdr_int32_t(x, &v); }
inline bool u32(XDR* x, uint32_t& v) { return xdr_u_int32_t(x, &v); }
inline bool f64(XDR* x, double& v) { return xdr_double(x, &v); }
inline bool i16(XDR* x, int16_t& v) { return xdr_short(x, &v); }

// A string with the given wire bound kept in a fixed character field of field_size bytes.
// Encoding sends the field up to its terminator (never past the field or the bound);
// decoding refuses a length above the bound or one that leaves no room for the terminator.
bool fixed_string(XDR* x, char* field, size_t field_size, u_int bound);

template <size_t N>
inline bool fixed_string(XDR* x, char (&field)[N], u_int bound) {
  return fixed_string(x, field, N, bound);
}

// A name kept in a fixed field that it may fill whole (no terminator then): up to field_size
// characters each way; decoding zeroes the bytes after a shorter name.
bool full_field_string(XDR* x, char* field, size_t field_size);

// A string through a pointer: a null pointer is sent as the empty string; decoding fills a
// non-null pointer (which must hold bound + 1 bytes) or allocates one.
bool pointer_string(XDR* x, char*& string, u_int bound);

// Reads length bytes and their XDR padding into a new block (free it) that grows with the
// bytes that arrive, so a peer's length alone never asks for a large allocation; extra zero
// bytes follow the data. Null on failure, with *status -1, or -999 when memory runs out.
char* read_grown(XDR* x, u_int length, size_t extra, int* status);

}  // namespace gvb::xdr

#endif
