// Direction switching and single values on XDR memory streams.
#include <string.h>

#include "system/xdr_fields.h"
#include "system/xdr_records.h"

using namespace gvb::xdr;

namespace {

int status(bool ok) { return ok ? 0 : -1; }

// The null check comes before the switch to decoding, so a refused call leaves the stream's
// direction as it was.
template <typename T, typename Fn>
int read_value(XDR* xdrs, T* value, Fn item) {
  if (value == nullptr) return -1;
  return status(item(XDR_set_read_mode(xdrs), *value));
}

// Takes the value by copy because the item functions need a reference they could write to.
template <typename T, typename Fn>
int write_value(XDR* xdrs, T value, Fn item) {
  return status(item(XDR_set_write_mode(xdrs), value));
}

bool float_item(XDR* x, float& v) { return xdr_float(x, &v); }

}  // namespace

extern "C" {

// Changes the direction only, not the position: reading after writing goes on where the writing
// stopped unless the caller moves the stream. Returning the same stream lets the call stand as an
// argument.
XDR* XDR_set_read_mode(XDR* xdrs) {
  xdrs->x_op = XDR_DECODE;
  return xdrs;
}

XDR* XDR_set_write_mode(XDR* xdrs) {
  xdrs->x_op = XDR_ENCODE;
  return xdrs;
}

int XDRMEM_read_long(XDR* xdrs, int32_t* value) { return read_value(xdrs, value, i32); }
int XDRMEM_write_long(XDR* xdrs, int32_t value) { return write_value(xdrs, value, i32); }
int XDRMEM_read_ulong(XDR* xdrs, uint32_t* value) { return read_value(xdrs, value, u32); }
int XDRMEM_write_ulong(XDR* xdrs, uint32_t value) { return write_value(xdrs, value, u32); }
int XDRMEM_read_float(XDR* xdrs, float* value) { return read_value(xdrs, value, float_item); }
int XDRMEM_write_float(XDR* xdrs, float value) { return write_value(xdrs, value, float_item); }
int XDRMEM_read_lfloat(XDR* xdrs, double* value) { return read_value(xdrs, value, f64); }
int XDRMEM_write_lfloat(XDR* xdrs, double value) { return write_value(xdrs, value, f64); }
int XDRMEM_read_short(XDR* xdrs, int16_t* value) { return read_value(xdrs, value, i16); }
int XDRMEM_write_short(XDR* xdrs, int16_t value) { return write_value(xdrs, value, i16); }

// The buffer's size is not passed in, so it must hold XDRMEM_STRING_BOUND characters and the
// terminator; a longer string is refused. Since the pointer is not null, xdr_string fills the
// buffer in place and allocates nothing.
int XDRMEM_read_string(XDR* xdrs, char* buffer) {
  if (buffer == nullptr) return -1;
  return status(xdr_string(XDR_set_read_mode(xdrs), &buffer, XDRMEM_STRING_BOUND));
}

int XDRMEM_write_string(XDR* xdrs, const char* string) {
  char* text = const_cast<char*>(string);  // encoding only reads it
  return status(pointer_string(XDR_set_write_mode(xdrs), text, XDRMEM_STRING_BOUND));
}

// The length is not on the stream, so the reader must ask for exactly what was written. XDR pads
// blocks to a multiple of 4: a length of 5 takes up 8 bytes.
int XDRMEM_read_block(XDR* xdrs, void* buffer, int32_t length) {
  if (length < 0 || (buffer == nullptr && length > 0)) return -1;
  return status(xdr_opaque(XDR_set_read_mode(xdrs), static_cast<char*>(buffer), length));
}

// A null buffer is accepted only with length 0, which puts nothing on the stream.
int XDRMEM_write_block(XDR* xdrs, const void* buffer, int32_t length) {
  if (length < 0 || (buffer == nullptr && length > 0)) return -1;
  char* bytes = const_cast<char*>(static_cast<const char*>(buffer));  // encoding only reads
  return status(xdr_opaque(XDR_set_write_mode(xdrs), bytes, length));
}

}  // extern "C"
