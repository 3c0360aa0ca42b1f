// Shapes for the gm81 tests: records in system units built from point lists, freed on scope exit.
#ifndef GM_TEST_SHAPES_H
#define GM_TEST_SHAPES_H

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "gm/gm81.h"

namespace gmtest {

// Stands between two parts in a point list and takes a place in the array like a point.
constexpr GmPoint kSep{GM_PART_SEPARATOR, GM_PART_SEPARATOR};

struct ShapeDeleter {
  void operator()(GmShape* s) const { GmShapeFree(s); }
};
using ShapePtr = std::unique_ptr<GmShape, ShapeDeleter>;

struct RefDeleter {
  void operator()(GmCoordRef* r) const { GmCoordRefFree(r); }
};
using RefPtr = std::unique_ptr<GmCoordRef, RefDeleter>;

// The count and entity are set before GmsNvelop, which computes the envelope from them. The checks
// are EXPECT because googletest's ASSERT returns without a value and cannot be used in a function
// that returns one.
inline ShapePtr shape(int16_t entity, const std::vector<GmPoint>& pts, const GmCoordRef* ref = nullptr) {
  GmShape* s = nullptr;
  EXPECT_EQ(GmShapeCreate(ref, &s), 0);
  EXPECT_EQ(GmsShapeAllocate(s, static_cast<int32_t>(pts.size()), 0, 0), 0);
  // An empty vector may give a null pointer, which memcpy must not receive even for zero bytes.
  if (!pts.empty()) std::memcpy(s->pts, pts.data(), pts.size() * sizeof(GmPoint));
  s->numofpts = static_cast<int32_t>(pts.size());
  s->entity = entity;
  EXPECT_EQ(GmsNvelop(s), 0);
  return ShapePtr(s);
}

// A closed axis-aligned square ring, counter-clockwise from its lower-left corner.
inline std::vector<GmPoint> box(int32_t minx, int32_t miny, int32_t maxx, int32_t maxy) {
  return {{minx, miny}, {maxx, miny}, {maxx, maxy}, {minx, maxy}, {minx, miny}};
}

// With separate set, the pieces become parts; without it they follow each other directly, as the
// rings of one part do. Two boxes give 11 points or 10.
inline std::vector<GmPoint> join(std::initializer_list<std::vector<GmPoint>> pieces, bool separate) {
  std::vector<GmPoint> out;
  for (const auto& p : pieces) {
    if (separate && !out.empty()) out.push_back(kSep);
    out.insert(out.end(), p.begin(), p.end());
  }
  return out;
}

inline RefPtr reference(double falsex, double falsey, double units) {
  GmCoordRef* r = nullptr;
  EXPECT_EQ(GmCoordRefCreate(&r), 0);
  EXPECT_EQ(GmCoordRefSetXY(r, falsex, falsey, units), 0);
  return RefPtr(r);
}

}  // namespace gmtest

#endif
