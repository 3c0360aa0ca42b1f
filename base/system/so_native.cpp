#include "system/so_native.h"

#include <bit>
#include <cstdio>
#include <cstdlib>

#include "system/anno.h"
#include "system/cfeature.h"
#include "system/gvb_status.h"
#include "system/so_socket.h"

// Arrays of numbers go out as they stand in memory, which on our hosts is their wire form.
static_assert(std::endian::native == std::endian::little, "the native encoding assumes a little-endian host");

namespace gvb::native {

namespace {

int put_u32(const Mover& m, uint32_t v) {
  unsigned char b[4];
  store_u32(b, v);
  return put(m, b, 4);
}

int get_u32(const Mover& m, uint32_t* v) {
  unsigned char b[4];
  if (get(m, b, 4) != 0) return GVB_CHANNEL_FAILURE;
  *v = load_u32(b);
  return 0;
}

int get_i32(const Mover& m, int32_t* v) {
  uint32_t u;
  if (get_u32(m, &u) != 0) return GVB_CHANNEL_FAILURE;
  *v = static_cast<int32_t>(u);
  return 0;
}

int put_i16(const Mover& m, int16_t v) {
  unsigned char b[2];
  store_u16(b, static_cast<uint16_t>(v));
  return put(m, b, 2);
}

int get_i16(const Mover& m, int16_t* v) {
  unsigned char b[2];
  if (get(m, b, 2) != 0) return GVB_CHANNEL_FAILURE;
  *v = static_cast<int16_t>(load_u16(b));
  return 0;
}

// Element arrays whose size the caller gives; count * size must stay within 32 bits.
template <class T>
int put_array(const Mover& m, const T* values, int32_t count) {
  if (count < 0 || (count > 0 && !values) || count > INT32_MAX / static_cast<int32_t>(sizeof(T)))
    return GVB_CHANNEL_FAILURE;
  return put(m, values, count * static_cast<int32_t>(sizeof(T)));
}

template <class T>
int get_array(const Mover& m, T* values, int32_t count) {
  if (count < 0 || (count > 0 && !values) || count > INT32_MAX / static_cast<int32_t>(sizeof(T)))
    return GVB_CHANNEL_FAILURE;
  return get(m, values, count * static_cast<int32_t>(sizeof(T)));
}

// A string's wire length: strlen + 1, or 0 for an empty or absent text.
int32_t wire_length(const char* text, bool* too_long) {
  const size_t n = text ? std::strlen(text) : 0;
  *too_long = n >= static_cast<size_t>(INT32_MAX);
  return n == 0 || *too_long ? 0 : static_cast<int32_t>(n + 1);
}

// A failed step of a shape write names itself on standard error (socket transports only).
int report(const Mover& m, const char* step) {
  if (m.socket_error) std::fprintf(stderr, "%s: errno = %d\n", step, m.socket_error());
  return GVB_CHANNEL_FAILURE;
}

// A refused value: on a memory transport its writer waits until the bytes are taken, so they
// are taken and dropped (count bytes of one write), which also keeps the stream aligned.
int refuse(const Mover& m, int32_t count, int status = GVB_CHANNEL_FAILURE) {
  if (m.discard && count > 0) m.discard(m.transport, count);
  return status;
}

// The body length that the compressed bytes' header announces, plus the header: the size
// those bytes must have, or -1 when the header cannot be read.
int32_t announced_size(const unsigned char* bytes, int32_t size) {
  int32_t body = 0;
  const int32_t limit = size < GVS_VARLONG_MAX_SIZE ? size : GVS_VARLONG_MAX_SIZE;
  if (size < 1 || !GVS_decode_varLONG_checked(bytes, bytes + limit, &body) || body < 0 ||
      body > INT32_MAX - GVS_COMP_HEADER_SIZE)
    return -1;
  return body + GVS_COMP_HEADER_SIZE;
}

}  // namespace

bool whole_compressed_feature(const unsigned char* bytes, int32_t size) {
  return size >= GVS_COMP_HEADER_SIZE && announced_size(bytes, size) == size;
}

unsigned char* get_grown(const Mover& m, int32_t length, int32_t extra, int* status) {
  *status = GVB_CHANNEL_FAILURE;
  if (length < 0 || extra < 0 || length > INT32_MAX - extra) return nullptr;
  int32_t capacity = m.whole_writes || length < kFirstGrowth ? length : kFirstGrowth;
  auto* block = static_cast<unsigned char*>(std::malloc(static_cast<size_t>(capacity) + extra + 1));
  if (!block) {
    *status = refuse(m, length, GVB_READ_NO_MEMORY);
    return nullptr;
  }
  for (int32_t have = 0;;) {
    if (get(m, block + have, capacity - have) != 0) {
      std::free(block);
      return nullptr;
    }
    have = capacity;
    if (have == length) break;
    capacity = length - have > have ? 2 * have : length;
    void* grown = std::realloc(block, static_cast<size_t>(capacity) + extra + 1);
    if (!grown) {
      std::free(block);
      *status = refuse(m, length - have, GVB_READ_NO_MEMORY);
      return nullptr;
    }
    block = static_cast<unsigned char*>(grown);
  }
  std::memset(block + length, 0, static_cast<size_t>(extra) + 1);
  *status = 0;
  return block;
}

int put(const Mover& m, const void* bytes, int32_t count) {
  if (count <= 0) return count == 0 ? 0 : GVB_CHANNEL_FAILURE;
  if (m.buffered && SO_put_buffered(m.buffered, bytes, count)) return 0;
  return m.write(m.transport, bytes, count) == count ? 0 : GVB_CHANNEL_FAILURE;
}

int get(const Mover& m, void* buffer, int32_t count) {
  if (count <= 0) return count == 0 ? 0 : GVB_CHANNEL_FAILURE;
  if (m.buffered && SO_get_buffered(m.buffered, buffer, count)) return 0;
  return m.read(m.transport, buffer, count) == count ? 0 : GVB_CHANNEL_FAILURE;
}

int write_long(const Mover& m, int32_t value) { return put_u32(m, static_cast<uint32_t>(value)); }
int read_long(const Mover& m, int32_t* value) { return value ? get_i32(m, value) : GVB_CHANNEL_FAILURE; }
int write_ulong(const Mover& m, uint32_t value) { return put_u32(m, value); }
int read_ulong(const Mover& m, uint32_t* value) { return value ? get_u32(m, value) : GVB_CHANNEL_FAILURE; }
int write_short(const Mover& m, int16_t value) { return put_i16(m, value); }
int read_short(const Mover& m, int16_t* value) { return value ? get_i16(m, value) : GVB_CHANNEL_FAILURE; }

int write_float(const Mover& m, float value) { return put_u32(m, std::bit_cast<uint32_t>(value)); }

int read_float(const Mover& m, float* value) {
  uint32_t bits;
  if (!value || get_u32(m, &bits) != 0) return GVB_CHANNEL_FAILURE;
  *value = std::bit_cast<float>(bits);
  return 0;
}

int write_lfloat(const Mover& m, double value) {
  unsigned char b[8];
  store_u64(b, std::bit_cast<uint64_t>(value));
  return put(m, b, 8);
}

int read_lfloat(const Mover& m, double* value) {
  unsigned char b[8];
  if (!value || get(m, b, 8) != 0) return GVB_CHANNEL_FAILURE;
  *value = std::bit_cast<double>(load_u64(b));
  return 0;
}

int write_string(const Mover& m, const char* text) {
  bool too_long;
  const int32_t length = wire_length(text, &too_long);
  if (too_long) return GVB_CHANNEL_FAILURE;
  if (put_u32(m, static_cast<uint32_t>(length)) != 0) return GVB_CHANNEL_FAILURE;
  return put(m, text, length);
}

// A peer's length is refused when it is negative, larger than the destination, or its bytes do
// not end with the NUL; the buffer then holds an empty string.
int read_string(const Mover& m, char* buffer, int32_t capacity) {
  int32_t length;
  if (!buffer || capacity < 1) return GVB_CHANNEL_FAILURE;
  buffer[0] = '\0';
  if (get_i32(m, &length) != 0 || length < 0) return GVB_CHANNEL_FAILURE;
  if (length > capacity) return refuse(m, length);
  if (length == 0) return 0;
  if (get(m, buffer, length) != 0 || buffer[length - 1] != '\0') {
    buffer[0] = '\0';
    return GVB_CHANNEL_FAILURE;
  }
  return 0;
}

// The text grows as its bytes arrive, with one byte more than the peer sends, so that it is
// always terminated.
int read_dynamic_string(const Mover& m, char** text) {
  int32_t length;
  if (!text) return GVB_CHANNEL_FAILURE;
  *text = nullptr;
  if (get_i32(m, &length) != 0 || length < 0) return GVB_CHANNEL_FAILURE;
  if (length == 0) return 0;
  int status = 0;
  *text = reinterpret_cast<char*>(get_grown(m, length, 0, &status));
  return status;
}

int write_date(const Mover& m, const GV_DATE* date) {
  if (!date) return GVB_CHANNEL_FAILURE;
  const int32_t fields[9] = {date->tm_sec,  date->tm_min,  date->tm_hour, date->tm_mday,  date->tm_mon,
                             date->tm_year, date->tm_wday, date->tm_yday, date->tm_isdst};
  unsigned char b[36];
  for (int i = 0; i < 9; ++i) store_u32(b + 4 * i, static_cast<uint32_t>(fields[i]));
  return put(m, b, sizeof b);
}

int read_date(const Mover& m, GV_DATE* date) {
  unsigned char b[36];
  if (!date || get(m, b, sizeof b) != 0) return GVB_CHANNEL_FAILURE;
  int32_t* fields[9] = {&date->tm_sec,  &date->tm_min,  &date->tm_hour, &date->tm_mday,  &date->tm_mon,
                        &date->tm_year, &date->tm_wday, &date->tm_yday, &date->tm_isdst};
  for (int i = 0; i < 9; ++i) *fields[i] = static_cast<int32_t>(load_u32(b + 4 * i));
  return 0;
}

int write_block(const Mover& m, const void* bytes, int32_t length) {
  return put_array(m, static_cast<const unsigned char*>(bytes), length);
}

int read_block(const Mover& m, void* buffer, int32_t length) {
  return get_array(m, static_cast<unsigned char*>(buffer), length);
}

int write_blob_seg(const Mover& m, const void* bytes, int32_t length, int32_t last) {
  if (length < 0 || (length > 0 && !bytes)) return GVB_CHANNEL_FAILURE;
  unsigned char b[8];
  store_u32(b, static_cast<uint32_t>(length));
  store_u32(b + 4, static_cast<uint32_t>(last));
  if (put(m, b, 8) != 0) return GVB_CHANNEL_FAILURE;
  return put(m, bytes, length);
}

// Both words are stored before the bytes are read; a negative length or one larger than the
// buffer is refused before any byte is stored.
int read_blob_seg(const Mover& m, void* buffer, int32_t capacity, int32_t* length, int32_t* last) {
  unsigned char b[8];
  if (!length || !last || get(m, b, 8) != 0) return GVB_CHANNEL_FAILURE;
  *length = static_cast<int32_t>(load_u32(b));
  *last = static_cast<int32_t>(load_u32(b + 4));
  if (*length < 0) return GVB_CHANNEL_FAILURE;
  if (*length > capacity || (*length > 0 && !buffer)) return refuse(m, *length);
  return get(m, buffer, *length);
}

int write_fid_array(const Mover& m, const int32_t* fids, int32_t count) { return put_array(m, fids, count); }
int read_fid_array(const Mover& m, int32_t* fids, int32_t count) { return get_array(m, fids, count); }
int write_lfloat_array(const Mover& m, const double* values, int32_t count) { return put_array(m, values, count); }
int read_lfloat_array(const Mover& m, double* values, int32_t count) { return get_array(m, values, count); }

int write_short_array(const Mover& m, int16_t count, const int16_t* values) {
  if (count < 0 || (count > 0 && !values)) return GVB_CHANNEL_FAILURE;
  if (put_i16(m, count) != 0) return GVB_CHANNEL_FAILURE;
  return put_array(m, values, count);
}

int read_short_array(const Mover& m, int16_t* count, int16_t* values, int32_t capacity) {
  int16_t n;
  if (!count || get_i16(m, &n) != 0 || n < 0) return GVB_CHANNEL_FAILURE;
  const int32_t bytes = n * static_cast<int32_t>(sizeof(int16_t));
  if (n > capacity) return refuse(m, bytes);
  *count = n;
  if (n > 0 && !values) return refuse(m, bytes);
  return get_array(m, values, n);
}

int write_input_desc(const Mover& m, int16_t count, const GV_INPUT_DESC* entries) {
  if (count < 0 || (count > 0 && !entries)) return GVB_CHANNEL_FAILURE;
  if (put_i16(m, count) != 0) return GVB_CHANNEL_FAILURE;
  unsigned char b[8];
  for (int16_t i = 0; i < count; ++i) {
    store_u32(b, static_cast<uint32_t>(entries[i].type));
    store_u32(b + 4, static_cast<uint32_t>(entries[i].width));
    if (put(m, b, 8) != 0) return GVB_CHANNEL_FAILURE;
  }
  return 0;
}

int read_input_desc(const Mover& m, int16_t* count, GV_INPUT_DESC** entries) {
  int16_t n;
  if (!count || !entries) return GVB_CHANNEL_FAILURE;
  *entries = nullptr;
  if (get_i16(m, &n) != 0 || n < 0) return GVB_CHANNEL_FAILURE;
  *count = n;
  if (n == 0) return 0;
  auto* read = static_cast<GV_INPUT_DESC*>(std::calloc(static_cast<size_t>(n), sizeof(GV_INPUT_DESC)));
  if (!read) {
    for (int16_t i = 0; i < n; ++i) refuse(m, 8);  // one write per entry
    return GVB_READ_NO_MEMORY;
  }
  unsigned char b[8];
  for (int16_t i = 0; i < n; ++i) {
    if (get(m, b, 8) != 0) {
      std::free(read);
      return GVB_CHANNEL_FAILURE;
    }
    read[i].type = static_cast<int32_t>(load_u32(b));
    read[i].width = static_cast<int32_t>(load_u32(b + 4));
  }
  *entries = read;
  return 0;
}

// Feature id, point count, the entity type with the 16-bit word after it, the total size N,
// the N bytes, and the annotation text when the bytes announce an annotation.
int write_compressed_feature(const Mover& m, const GmShape* shape) {
  if (!shape) return GVB_CHANNEL_FAILURE;
  const int32_t size = GVS_get_compressed_buffer_size(shape);
  if (size < GVS_COMP_HEADER_SIZE) return GVB_CHANNEL_FAILURE;
  unsigned char head[16];
  store_u32(head, static_cast<uint32_t>(shape->fid));
  store_u32(head + 4, static_cast<uint32_t>(shape->numofpts));
  store_u16(head + 8, static_cast<uint16_t>(shape->entity));
  store_u16(head + 10, static_cast<uint16_t>(shape->scratch));
  store_u32(head + 12, static_cast<uint32_t>(size));
  if (put(m, head, sizeof head) != 0) return report(m, "WRITE COMPRESSED FEATURE BUFFER SIZE");
  if (put(m, shape->comp_buffer, size) != 0) return report(m, "WRITE COMPRESSED FEATURE BUFFER");
  // The text follows whenever the bytes announce an annotation, so both sides agree on what
  // comes next even when this shape holds no annotation record.
  if (!(shape->comp_buffer[5] & GVS_CONTENT_ANNO)) return 0;
  return write_string(m, shape->anno ? shape->anno->text : "");
}

// The bytes go into the shape's buffer when it holds them; a larger feature grows a new buffer
// as its bytes arrive, which replaces the old one only once they are all there. The feature is
// taken only when its header announces exactly the bytes that arrived, so a decoder never reads
// what an earlier feature left in the buffer; the text after a refused feature is still read,
// so the stream stays aligned. The text follows whenever the bytes announce an annotation.
int read_compressed_feature(const Mover& m, GmShape* shape) {
  unsigned char head[16];
  if (!shape || get(m, head, sizeof head) != 0) return GVB_CHANNEL_FAILURE;
  const int32_t size = static_cast<int32_t>(load_u32(head + 12));
  if (size < GVS_COMP_HEADER_SIZE) return GVB_CHANNEL_FAILURE;
  shape->fid = static_cast<int32_t>(load_u32(head));
  shape->numofpts = static_cast<int32_t>(load_u32(head + 4));
  shape->entity = static_cast<int16_t>(load_u16(head + 8));
  shape->scratch = static_cast<int16_t>(load_u16(head + 10));
  if (shape->comp_buffer && shape->comp_size >= size) {
    if (get(m, shape->comp_buffer, size) != 0) return GVB_CHANNEL_FAILURE;
  } else {
    int status = 0;
    unsigned char* grown = get_grown(m, size, 0, &status);
    if (!grown) return status;
    std::free(shape->comp_buffer);
    shape->comp_buffer = grown;
    shape->comp_size = size;
  }
  const bool whole = whole_compressed_feature(shape->comp_buffer, size);
  if (shape->comp_buffer[5] & GVS_CONTENT_ANNO) {
    char dropped[GVS_ANNO_TEXT_SIZE];  // a text this shape has no record for is read and dropped
    char* text = shape->anno ? shape->anno->text : dropped;
    const int status = read_string(m, text, GVS_ANNO_TEXT_SIZE);
    return status != 0 || whole ? status : GVB_CHANNEL_FAILURE;
  }
  if (shape->anno) shape->anno->text[0] = '\0';
  return whole ? 0 : GVB_CHANNEL_FAILURE;
}

}  // namespace gvb::native
