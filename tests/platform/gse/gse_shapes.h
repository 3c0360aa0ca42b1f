// Shapes as the stream writers send them to the Spatial Extender's constructors: the points
// buffer (head, compressed feature, derived-field trailer) built with the common library and
// gm81, and the derived values gm81 computes for them.
#ifndef GVB_TEST_GSE_SHAPES_H
#define GVB_TEST_GSE_SHAPES_H

#include <cmath>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "gm/gm81.h"
#include "system/anno.h"
#include "system/cfeature.h"

namespace gsetest {

struct ShapeSpec {
  const char* name;
  int entity;
  std::vector<std::pair<int32_t, int32_t>> points;  // (-1, -1) separates parts
  bool z = false;
  bool m = false;
  std::string anno{};  // empty: none
};

struct Built {
  std::string points;   // head + compressed feature: what ..Points gives back
  std::string trailer;  // the derived-field trailer
  int32_t count = 0;
  GmPlaneEnvelope extent{};
  double zmin = 0, zmax = 0, mmin = 0, mmax = 0, area = 0, length = 0;
  std::string with_trailer() const { return points + trailer; }
};

// Builds the points buffer of a shape as the insert road does (layer flags from the spec).
inline Built build(const ShapeSpec& spec, int32_t srid) {
  Built b;
  GmShape* s = nullptr;
  GmShapeCreate(nullptr, &s);
  const int32_t n = static_cast<int32_t>(spec.points.size());
  GmsShapeAllocate(s, n, spec.z, spec.m);
  for (int32_t i = 0; i < n; ++i) {
    s->pts[i] = GmPoint{spec.points[i].first, spec.points[i].second};
    if (spec.z) s->z[i] = 100 + 7 * i;
    if (spec.m) s->m[i] = i == 1 ? GM_NO_MEASURE : 5 + 3 * i;
  }
  s->numofpts = n;
  s->entity = static_cast<int16_t>(spec.entity);
  b.count = n;
  GmsShapeSetActive(s);
  GmShapeGetExtent(s, 0, &b.extent);
  if (spec.z) GmShapeGetZRange(s, 0, &b.zmin, &b.zmax);
  if (spec.m) GmShapeGetMRange(s, 0, &b.mmin, &b.mmax);
  GmShapeGetArea(s, 0, &b.area);
  GmShapeGetLength(s, 0, &b.length);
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
  const int32_t size = GVS_get_compressed_buffer_size(s);

  unsigned char head[8] = {};
  GVS_encode_varLONG(spec.entity, GVS_encode_varLONG(n, head));
  b.points.assign(reinterpret_cast<char*>(head), 8);
  b.points.append(reinterpret_cast<char*>(s->comp_buffer), static_cast<size_t>(size));

  char trailer[128];
  char* cursor = trailer;
  *cursor++ = spec.z ? '1' : '0';
  *cursor++ = spec.m ? '1' : '0';
  *cursor++ = '1';
  GmPutInteger(&cursor, GM_ENCODING_PORTABLE, 1, &srid);
  if (n > 0) {
    const double env[4] = {b.extent.minx, b.extent.miny, b.extent.maxx, b.extent.maxy};
    GmPutDouble(&cursor, GM_ENCODING_PORTABLE, 4, env);
    if (spec.z) {
      const double z[2] = {b.zmin, b.zmax};
      GmPutDouble(&cursor, GM_ENCODING_PORTABLE, 2, z);
    }
    if (spec.m) {
      const double m[2] = {std::isnan(b.mmin) ? -1.0 : b.mmin, std::isnan(b.mmax) ? -1.0 : b.mmax};
      GmPutDouble(&cursor, GM_ENCODING_PORTABLE, 2, m);
    }
    if (spec.entity & GM_AREA) GmPutDouble(&cursor, GM_ENCODING_PORTABLE, 1, &b.area);
    if (spec.entity & (GM_AREA | GM_LINE | GM_SIMPLE_LINE)) GmPutDouble(&cursor, GM_ENCODING_PORTABLE, 1, &b.length);
  }
  b.trailer.assign(trailer, static_cast<size_t>(cursor - trailer));
  GVS_comp_feature_free(s);
  GmShapeFree(s);
  return b;
}

// The geometry type code the stream writers send (z flag, m flag, entity type).
inline int16_t geometry_type_code(bool z, bool m, int entity) {
  int base = 24;
  switch (entity) {
    case 0: case 1: base = 4; break;
    case 2: case 4: base = 12; break;
    case 8: base = 16; break;
    case 257: base = 8; break;
    case 258: case 260: base = 20; break;
  }
  return static_cast<int16_t>(base + (z ? 2 : 0) + (m ? 1 : 0));
}

constexpr std::pair<int32_t, int32_t> kSeparator{GM_PART_SEPARATOR, GM_PART_SEPARATOR};

// One shape of every kind, with z values, measures and annotation among them.
inline std::vector<ShapeSpec> every_kind() {
  return {
      {"point", GM_POINT, {{1000, 2000}}},
      {"point_zm_anno", GM_POINT, {{1500, 2500}}, true, true, "Main Street"},
      {"simple_line", GM_SIMPLE_LINE, {{0, 0}, {300, 400}}},
      {"line_z", GM_LINE, {{0, 0}, {100, 0}, {100, 100}, {50, 170}}, true},
      {"area_m", GM_AREA, {{0, 0}, {1000, 0}, {1000, 1000}, {0, 1000}, {0, 0}}, false, true},
      {"area_with_hole_zm_anno", GM_AREA,
       {{0, 0}, {0, 1000}, {1000, 1000}, {1000, 0}, {0, 0}, {200, 200}, {400, 200}, {400, 400}, {200, 400}, {200, 200}},
       true, true, "lake"},
      {"multipoint", GM_MULTIPART | GM_POINT, {{10, 10}, kSeparator, {20, 30}, kSeparator, {40, 50}}},
      {"multiline_zm", GM_MULTIPART | GM_LINE, {{0, 0}, {10, 10}, kSeparator, {20, 0}, {30, 40}, {50, 60}}, true, true},
      {"multi_simple_line", GM_MULTIPART | GM_SIMPLE_LINE, {{5, 5}, {6, 9}, kSeparator, {7, 7}, {8, 1}}},
      {"multiarea_anno", GM_MULTIPART | GM_AREA,
       {{0, 0}, {10, 0}, {10, 10}, {0, 10}, {0, 0}, kSeparator, {20, 20}, {30, 20}, {30, 30}, {20, 20}},
       false, false, "islands"},
  };
}

}  // namespace gsetest

#endif
