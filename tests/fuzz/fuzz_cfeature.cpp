// Feeds outside bytes to the compressed-feature decoder. The first bytes choose the point
// count and which records the receiving shape has; the rest is the compressed feature, in a
// buffer of exactly its size. A feature that decodes must encode and decode to the same points.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "system/anno.h"
#include "system/cfeature.h"

namespace {

GmShape* receiving_shape(const uint8_t* bytes, size_t size, int32_t points, bool with_anno, bool with_cad) {
  GmShape* s = nullptr;
  if (GmShapeCreate(nullptr, &s) != 0) return nullptr;
  s->numofpts = points;
  s->comp_buffer = static_cast<unsigned char*>(std::malloc(size ? size : 1));
  if (size) std::memcpy(s->comp_buffer, bytes, size);
  s->comp_size = static_cast<int32_t>(size);
  if (with_anno) GVS_anno_create(&s->anno);
  if (with_cad) {
    s->cad = static_cast<cad*>(std::calloc(1, sizeof(cad)));
    std::memcpy(s->cad->tag, GVS_CAD_TAG, 4);
  }
  return s;
}

void release(GmShape* s) {
  GVS_comp_feature_free(s);
  GmShapeFree(s);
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

  GmShape* s = receiving_shape(data, size, points, options & 1, options & 2);
  if (!s) return 0;
  const unsigned char* tail;
  int32_t tail_length;
  GVS_get_compressed_buffer_size(s);
  GVS_get_compressed_anno_cad(s, &tail, &tail_length);
  GVS_comp_feature_has_anno(s);
  const int geometry_only = (options & 4) ? 1 : 0;
  if (GVS_feature_uncompress(geometry_only, s) == 0) {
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
  release(s);
  return 0;
}
