// The derived-value encoding of GmPutInteger/GmPutDouble and their readers (see gm81.h).
#include <cstring>

#include "gm/gm81.h"

namespace {

// Encodes arrays of 32-bit integers and doubles into a byte stream and decodes them again. Each
// entry point checks its arguments through status, converts one value at a time through put_bits
// or get_bits, and moves the caller's cursor past the data only at the end, so a rejected call
// leaves it in place. No buffer length is passed: the caller must supply count times the encoded
// size in bytes.
bool valid(const void* cursor, int encoding, int32_t count, const void* values) {
  return cursor && (values || count == 0) && count >= 0 &&
         (encoding == GM_ENCODING_NATIVE || encoding == GM_ENCODING_PORTABLE);
}

int status(const void* cursor, int encoding, int32_t count, const void* values) {
  // Null values pass only with a count of 0. A negative count gives the pointer error when values
  // is null and the parameter error otherwise.
  if (!cursor || (!values && count != 0)) return GM_ERR_INVALID_POINTER;
  return valid(cursor, encoding, count, values) ? 0 : GM_ERR_INVALID_PARAM_VALUE;
}

void put_bits(unsigned char* p, uint64_t bits, int size, int encoding) {
  if (encoding == GM_ENCODING_NATIVE) {
    // Narrowing before the copy picks the low 32 bits on a host of either byte order; copying four
    // bytes straight from bits would take the high half on a big-endian one.
    if (size == 4) {
      const uint32_t v = static_cast<uint32_t>(bits);
      std::memcpy(p, &v, 4);
    } else {
      std::memcpy(p, &bits, 8);
    }
    return;
  }
  // Portable form is most significant byte first: for size 4, 0x01020304 is shifted by 24, 16, 8
  // and 0 and stored as 01 02 03 04.
  for (int i = 0; i < size; ++i) p[i] = static_cast<unsigned char>(bits >> (8 * (size - 1 - i)));
}

uint64_t get_bits(const unsigned char* p, int size, int encoding) {
  if (encoding == GM_ENCODING_NATIVE) {
    if (size == 4) {
      uint32_t v;
      std::memcpy(&v, p, 4);
      return v;
    }
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
  }
  uint64_t v = 0;
  // Undoes the portable loop of put_bits: 01 02 grows from 0x01 to 0x0102, whatever the host's
  // byte order.
  for (int i = 0; i < size; ++i) v = (v << 8) | p[i];
  return v;
}

}  // namespace

extern "C" {

int GmPutInteger(char** cursor, int encoding, int32_t count, const int32_t* values) {
  // status has to pass before *cursor is read, as cursor itself may be null. A null *cursor is
  // refused even for a count of 0.
  if (const int rc = status(cursor, encoding, count, values); rc != 0 || !*cursor) return rc ? rc : GM_ERR_INVALID_POINTER;
  auto* p = reinterpret_cast<unsigned char*>(*cursor);
  for (int32_t i = 0; i < count; ++i, p += GM_ENCODED_INTEGER_SIZE)
    put_bits(p, static_cast<uint32_t>(values[i]), GM_ENCODED_INTEGER_SIZE, encoding);
  *cursor = reinterpret_cast<char*>(p);
  return 0;
}

int GmPutDouble(char** cursor, int encoding, int32_t count, const double* values) {
  if (const int rc = status(cursor, encoding, count, values); rc != 0 || !*cursor) return rc ? rc : GM_ERR_INVALID_POINTER;
  auto* p = reinterpret_cast<unsigned char*>(*cursor);
  for (int32_t i = 0; i < count; ++i, p += GM_ENCODED_DOUBLE_SIZE) {
    uint64_t bits;
    // Copies the bit pattern, so NaN payloads and negative zero are kept.
    std::memcpy(&bits, &values[i], 8);
    put_bits(p, bits, GM_ENCODED_DOUBLE_SIZE, encoding);
  }
  *cursor = reinterpret_cast<char*>(p);
  return 0;
}

int GmGetInteger(const char** cursor, int encoding, int32_t count, int32_t* values) {
  if (const int rc = status(cursor, encoding, count, values); rc != 0 || !*cursor) return rc ? rc : GM_ERR_INVALID_POINTER;
  auto* p = reinterpret_cast<const unsigned char*>(*cursor);
  for (int32_t i = 0; i < count; ++i, p += GM_ENCODED_INTEGER_SIZE)
    values[i] = static_cast<int32_t>(static_cast<uint32_t>(get_bits(p, GM_ENCODED_INTEGER_SIZE, encoding)));
  *cursor = reinterpret_cast<const char*>(p);
  return 0;
}

int GmGetDouble(const char** cursor, int encoding, int32_t count, double* values) {
  if (const int rc = status(cursor, encoding, count, values); rc != 0 || !*cursor) return rc ? rc : GM_ERR_INVALID_POINTER;
  auto* p = reinterpret_cast<const unsigned char*>(*cursor);
  for (int32_t i = 0; i < count; ++i, p += GM_ENCODED_DOUBLE_SIZE) {
    const uint64_t bits = get_bits(p, GM_ENCODED_DOUBLE_SIZE, encoding);
    std::memcpy(&values[i], &bits, 8);
  }
  *cursor = reinterpret_cast<const char*>(p);
  return 0;
}

}  // extern "C"
