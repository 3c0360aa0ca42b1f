// A row as a client sends it to a stream write: the column definitions, and a shape as its
// compressed feature, point count and entity type, without expanded points (the writer expands
// its own copy).
#ifndef GVB_TEST_CLIENT_SHAPE_H
#define GVB_TEST_CLIENT_SHAPE_H

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/gse/gse_shapes.h"
#include "svrsys/db_dbms.h"
#include "system/anno.h"
#include "system/cfeature.h"

namespace layer_test {

inline DB_COLUMN_DEF column(const char* name, int type, int size = 0) {
  DB_COLUMN_DEF d{};
  std::snprintf(d.name, sizeof d.name, "%s", name);
  d.column_type = type;
  d.size = size;
  return d;
}

inline GmShape* client_shape(const gsetest::ShapeSpec& spec) {
  GmShape* s = nullptr;
  GmShapeCreate(nullptr, &s);
  const auto n = static_cast<int32_t>(spec.points.size());
  GmsShapeAllocate(s, n, spec.z, spec.m);
  for (int32_t i = 0; i < n; ++i) {
    s->pts[i] = GmPoint{spec.points[i].first, spec.points[i].second};
    if (spec.z) s->z[i] = 100 + 7 * i;
    if (spec.m) s->m[i] = i == 1 ? GM_NO_MEASURE : 5 + 3 * i;
  }
  s->numofpts = n;
  s->entity = static_cast<int16_t>(spec.entity);
  int32_t flags = (spec.z ? GVS_CF_Z_VALUES : 0) | (spec.m ? GVS_CF_MEASURES : 0);
  if (!spec.anno.empty()) {
    GVS_anno_create(&s->anno);
    s->anno->level = 3;
    s->anno->symbol = 9;
    s->anno->text_size[0] = 2.5;
    std::strncpy(s->anno->text, spec.anno.c_str(), GVS_ANNO_TEXT_SIZE - 1);
    flags |= GVS_CF_ANNOTATION;
  }
  GVS_feature_compress(s, flags);
  std::free(s->pts);
  std::free(s->z);
  std::free(s->m);
  s->pts = nullptr;
  s->z = s->m = nullptr;
  s->capacity = 0;
  return s;
}

inline void free_client_shape(GmShape* s) {
  GVS_comp_feature_free(s);
  GmShapeFree(s);
}

}  // namespace layer_test

#endif
