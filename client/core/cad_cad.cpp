// CAD records: opaque bytes a shape carries, with their buffer.
#include <cstdlib>
#include <cstring>

#include "core/shp_common.h"

namespace {

void set_tag(cad* c, const char* tag) { std::memcpy(c->tag, tag, sizeof c->tag); }

}  // namespace

extern "C" {

int GV_cad_create(GV_CAD** out) {
  if (int rc = shp::connected(); rc != 0) return rc;
  if (!out) return shp::kNullPointer;
  auto* c = static_cast<cad*>(std::calloc(1, sizeof(cad)));
  if (!c) return shp::kNoMemory;
  GVS_initialize_cad(c);
  *out = c;
  return 0;
}

int GVS_initialize_cad(GV_CAD* c) {
  if (!c) return shp::kBadCad;
  std::memset(c, 0, sizeof *c);
  set_tag(c, GVS_CAD_TAG);
  return 0;
}

void GV_cad_free(GV_CAD* c) {
  if (!c) return;
  std::free(c->data);
  c->data = nullptr;
  set_tag(c, "dAc");
  std::free(c);
}

int GVS_cad_allocate_buffer(GV_CAD* c, int32_t size) {
  if (!c || std::memcmp(c->tag, GVS_CAD_TAG, sizeof c->tag) != 0) return shp::kBadCad;
  if (size < 0) return shp::kOutOfRange;
  if (c->size >= size) return 0;
  auto* grown = static_cast<unsigned char*>(std::realloc(c->data, static_cast<size_t>(size)));
  if (!grown) {
    // The old bytes stay with the record, which no longer counts them as usable.
    c->size = 0;
    return shp::kNoMemory;
  }
  std::memset(grown + c->size, 0, static_cast<size_t>(size - c->size));
  c->data = grown;
  c->size = size;
  return 0;
}

}  // extern "C"
