// Feeds outside bytes to the compressed-feature decoder. The first bytes choose the point
// count and which records the receiving shape has; the rest is the compressed feature, in a
// buffer of exactly its size, or in a larger buffer kept from an earlier row whose stale tail
// is poisoned: the check of what arrived must keep the decoder out of it. A feature that
// decodes must encode and decode to the same points.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <sanitizer/asan_interface.h>

#include "system/anno.h"
#include "system/cfeature.h"

namespace {

constexpr size_t kStaleTail = 64;

GmShape* receiving_shape(const uint8_t* bytes, size_t size, int32_t points, bool with_anno, bool with_cad,
                         bool stale_tail) {
  GmShape* s = nullptr;
  if (GmShapeCreate(nullptr, &s) != 0) return nullptr;
  s->numofpts = points;
  const size_t capacity = size + (stale_tail ? kStaleTail : 0);
  s->comp_buffer = static_cast<unsigned char*>(std::malloc(capacity ? capacity : 1));
  if (size) std::memcpy(s->comp_buffer, bytes, size);
  if (stale_tail) {
    std::memset(s->comp_buffer + size, 0x81, kStaleTail);  // an earlier row's bytes
    ASAN_POISON_MEMORY_REGION(s->comp_buffer + size, kStaleTail);
  }
  s->comp_size = static_cast<int32_t>(capacity);
  if (with_anno) GVS_anno_create(&s->anno);
  if (with_cad) {
    s->cad = static_cast<cad*>(std::calloc(1, sizeof(cad)));
    std::memcpy(s->cad->tag, GVS_CAD_TAG, 4);
  }
  return s;
}

void release(GmShape* s, size_t size, bool stale_tail) {
  if (stale_tail && s->comp_buffer) ASAN_UNPOISON_MEMORY_REGION(s->comp_buffer + size, kStaleTail);
  GVS_comp_feature_free(s);
  GmShapeFree(s);
}

// The geometry as the plain checked decoder reads it, value after value: what the block
// decoders must agree with. False when the body does not hold it.
bool reference_geometry(const unsigned char* bytes, size_t size, int32_t n, std::vector<int32_t>& out) {
  int32_t body = 0;
  if (n < 0 || size < GVS_COMP_HEADER_SIZE || !GVS_decode_varLONG_checked(bytes, bytes + 5, &body) || body < 0 ||
      static_cast<size_t>(body) > size - GVS_COMP_HEADER_SIZE)
    return false;
  const int lanes = 2 + (bytes[5] & GVS_CONTENT_Z ? 1 : 0) + (bytes[5] & GVS_CONTENT_MEASURES ? 1 : 0);
  const unsigned char* p = bytes + GVS_COMP_HEADER_SIZE;
  const unsigned char* end = p + body;
  uint32_t sums[2] = {0, 0};
  for (int64_t i = 0; i < int64_t{n} * lanes; ++i) {
    int32_t d;
    if (!(p = GVS_decode_varLONG_checked(p, end, &d))) return false;
    const int64_t points_values = int64_t{n} * 2;
    uint32_t& sum = i < points_values ? sums[i & 1] : sums[0];
    if (i == points_values || (i > points_values && (i - points_values) % n == 0)) sum = 0;  // a new run
    out.push_back(static_cast<int32_t>(sum += static_cast<uint32_t>(d)));
  }
  return true;
}

int32_t flags_of(const GmShape* s) {
  return (s->z ? GVS_CF_Z_VALUES : 0) | (s->m ? GVS_CF_MEASURES : 0) | (s->anno ? GVS_CF_ANNOTATION : 0) |
         (s->cad && s->cad->length > 0 ? GVS_CF_CAD : 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const int32_t points = (data[0] | (data[1] << 8)) - 16;  // a few negative counts too
  const uint8_t options = data[2];
  data += 3;
  size -= 3;

  int32_t value;
  GVS_decode_varLONG_checked(data, data + size, &value);

  const bool stale_tail = options & 8;
  GmShape* s = receiving_shape(data, size, points, options & 1, options & 2, stale_tail);
  if (!s) return 0;
  // A reader refuses bytes that do not hold what their header announces; in what it keeps,
  // every call below must stay within the bytes that arrived.
  if (GVS_comp_feature_check_received(s, static_cast<int32_t>(size)) != 0 && stale_tail) {
    release(s, size, stale_tail);
    return 0;
  }
  const unsigned char* tail;
  int32_t tail_length;
  GVS_get_compressed_buffer_size(s);
  GVS_get_compressed_anno_cad(s, &tail, &tail_length);
  GVS_comp_feature_has_anno(s);
  GVS_comp_feature_has_cad(s);
  GVS_comp_feature_has_3D(s);
  GVS_comp_feature_has_measure(s);
  std::vector<int32_t> expected;
  const bool readable = reference_geometry(data, size, points, expected);
  const bool decoded = GVS_feature_uncompress((options & 4) ? 1 : 0, s) == 0;
  if (decoded && !readable) std::abort();
  if (decoded) {  // the points, then the z values and the measures the flags announce
    size_t at = 0;
    for (int32_t i = 0; i < points; ++i, at += 2)
      if (s->pts[i].x != expected[at] || s->pts[i].y != expected[at + 1]) std::abort();
    for (const int32_t* lane : {(data[5] & GVS_CONTENT_Z) ? s->z : nullptr, (data[5] & GVS_CONTENT_MEASURES) ? s->m : nullptr})
      for (int32_t i = 0; lane && i < points; ++i, ++at)
        if (lane[i] != expected[at]) std::abort();
  }
  if (stale_tail) ASAN_UNPOISON_MEMORY_REGION(s->comp_buffer + size, kStaleTail);  // the encoder may grow it
  if (decoded) {
    GVS_calc_notransmit_fields(s);
    // Keep the decoded points, encode them again and decode the result.
    GmShape* copy = nullptr;
    if (GmShapeCreate(nullptr, &copy) == 0 && GmShapeDuplicate(s, copy) == 0 &&
        GVS_feature_compress(s, flags_of(s)) == 0) {
      s->numofpts = copy->numofpts;
      if (GVS_feature_uncompress(1, s) != 0) std::abort();
      for (int32_t i = 0; i < copy->numofpts; ++i)
        if (s->pts[i].x != copy->pts[i].x || s->pts[i].y != copy->pts[i].y) std::abort();
    }
    GmShapeFree(copy);
  }
  GVS_comp_feature_free(s);
  GmShapeFree(s);
  return 0;
}
