// Rings of an area part, which follow each other without separators: where each ends when
// points repeat, checked against GEOS's reading of the same polygons.
#include <gtest/gtest.h>

#define GEOS_USE_ONLY_R_API
#include <geos_c.h>

#include <cmath>
#include <vector>

#include "gm/gm_geos.h"
#include "platform/gm/gm_test_shapes.h"

namespace {

using namespace gmtest;

struct GeosGeometry {
  GEOSGeometry* g = nullptr;
  ~GeosGeometry() {
    if (g) GEOSGeom_destroy_r(gm::geos(), g);
  }
};

void append_ring(const GEOSGeometry* ring, std::vector<GmPoint>& out) {
  GEOSContextHandle_t h = gm::geos();
  const GEOSCoordSequence* seq = GEOSGeom_getCoordSeq_r(h, ring);
  unsigned n = 0;
  GEOSCoordSeq_getSize_r(h, seq, &n);
  for (unsigned i = 0; i < n; ++i) {
    double x = 0, y = 0;
    GEOSCoordSeq_getXY_r(h, seq, i, &x, &y);
    out.push_back(GmPoint{static_cast<int32_t>(x), static_cast<int32_t>(y)});
  }
}

// The polygon's points as the shape keeps them: rings one after the other, parts separated.
std::vector<GmPoint> points_of(const GEOSGeometry* g) {
  GEOSContextHandle_t h = gm::geos();
  std::vector<GmPoint> out;
  const int polygons = GEOSGeomTypeId_r(h, g) == GEOS_MULTIPOLYGON ? GEOSGetNumGeometries_r(h, g) : 1;
  for (int k = 0; k < polygons; ++k) {
    const GEOSGeometry* polygon = polygons > 1 || GEOSGeomTypeId_r(h, g) == GEOS_MULTIPOLYGON ? GEOSGetGeometryN_r(h, g, k) : g;
    if (!out.empty()) out.push_back(kSep);
    append_ring(GEOSGetExteriorRing_r(h, polygon), out);
    for (int i = 0; i < GEOSGetNumInteriorRings_r(h, polygon); ++i) append_ring(GEOSGetInteriorRingN_r(h, polygon, i), out);
  }
  return out;
}

struct RingCase {
  const char* wkt;
  int code;  // of verification and generation; 0 where GEOS finds the polygon valid
};

const RingCase kRingCases[] = {
    {"POLYGON((0 0,0 0,10 0,10 10,0 10,0 0))", 0},                                   // first point repeated
    {"POLYGON((0 0,10 0,10 10,0 10,0 0,0 0))", 0},                                   // closing point doubled
    {"POLYGON((0 0,0 0,10 0,10 10,0 10,0 0,0 0,0 0))", 0},                           // both, and tripled
    {"POLYGON((0 0,10 0,10 0,10 10,0 10,0 0))", 0},                                  // a corner repeated
    {"POLYGON((0 0,100 0,100 100,0 100,0 0),(20 20,20 20,20 40,40 40,40 20,20 20))", 0},  // hole's first repeated
    {"POLYGON((0 0,100 0,100 100,0 100,0 0),(20 20,20 40,40 40,40 20,20 20,20 20))", 0},  // hole's last doubled
    {"POLYGON((0 0,100 0,100 100,0 100,0 0,0 0),(20 20,20 20,20 40,40 40,40 20,20 20))", 0},
    {"POLYGON((0 0,100 0,100 100,0 100,0 0),(20 20,0 0,20 40,20 20))", 0},           // hole through the shell's first point
    {"POLYGON((0 0,100 0,100 100,0 100,0 0),(20 20,40 20,40 40,20 20),(60 60,60 60,80 60,80 80,60 60))", 0},
    {"MULTIPOLYGON(((0 0,0 0,10 0,10 10,0 10,0 0)),((20 20,30 20,30 30,20 30,20 20,20 20)))", 0},
    // A ring through its own first point is one self-touching ring, whatever follows it.
    {"POLYGON((10 10,20 10,20 20,10 10,0 10,0 0,10 10))", GM_ERR_SELF_INTERSECTING},
    {"POLYGON((10 10,20 10,20 20,10 10,10 10,0 10,0 0,10 10))", GM_ERR_SELF_INTERSECTING},
    {"POLYGON((10 10,20 10,20 20,10 10,0 10,0 0,10 10),(12 11,18 11,18 17,12 11))", GM_ERR_SELF_INTERSECTING},
    {"POLYGON((0 0,30 0,30 30,0 0,0 30,10 30,0 0,0 0))", GM_ERR_SELF_INTERSECTING},
};

TEST(GmRings, RepeatedPointsReadAsGeosReadsThem) {
  GEOSContextHandle_t h = gm::geos();
  GEOSWKTReader* reader = GEOSWKTReader_create_r(h);
  for (const RingCase& c : kRingCases) {
    SCOPED_TRACE(c.wkt);
    GeosGeometry peer{GEOSWKTReader_read_r(h, reader, c.wkt)};
    ASSERT_NE(peer.g, nullptr);
    const bool valid = GEOSisValid_r(h, peer.g) == 1;
    EXPECT_EQ(valid, c.code == 0);
    double peer_area = 0, peer_length = 0;
    GEOSArea_r(h, peer.g, &peer_area);
    GEOSLength_r(h, peer.g, &peer_length);
    const std::vector<GmPoint> pts = points_of(peer.g);
    const bool multi = GEOSGeomTypeId_r(h, peer.g) == GEOS_MULTIPOLYGON;

    // Kept as stored, not generated: measures and the GEOS form come from the same rings.
    auto s = shape(static_cast<int16_t>(GM_AREA | (multi ? GM_MULTIPART : 0)), pts);
    EXPECT_EQ(GmsShapeVerify(s.get()), c.code);
    EXPECT_DOUBLE_EQ(GmsShapeArea(s.get()), peer_area);
    EXPECT_DOUBLE_EQ(GmsShapeLength(s.get()), peer_length);
    int32_t parts = 0, rings = 0;
    ASSERT_EQ(GmShapeGetNumParts(s.get(), &parts, &rings), 0);
    int peer_rings = 0;
    for (int k = 0; k < GEOSGetNumGeometries_r(h, peer.g); ++k)
      peer_rings += 1 + GEOSGetNumInteriorRings_r(h, GEOSGetGeometryN_r(h, peer.g, k));
    EXPECT_EQ(rings, peer_rings);
    gm::Geom ours;
    ASSERT_EQ(gm::shape_to_geos(s.get(), ours), 0);
    double our_area = 0;
    GEOSArea_r(h, ours.get(), &our_area);
    EXPECT_DOUBLE_EQ(our_area, peer_area);
    EXPECT_EQ(GEOSisValid_r(h, ours.get()) == 1, valid);

    // Generated from plane coordinates: the same verdict.
    std::vector<GmPlanePoint> plane;
    std::vector<int32_t> offsets{0};
    for (const GmPoint& p : pts) {
      if (p.x == kSep.x && p.y == kSep.y) offsets.push_back(static_cast<int32_t>(plane.size()));
      else plane.push_back(GmPlanePoint{static_cast<double>(p.x), static_cast<double>(p.y)});
    }
    GmShape* generated = nullptr;
    ASSERT_EQ(GmShapeCreate(nullptr, &generated), 0);
    ShapePtr owned(generated);
    EXPECT_EQ(GmShapeGeneratePolygon(static_cast<int32_t>(plane.size()), static_cast<int32_t>(offsets.size()),
                                     offsets.data(), plane.data(), nullptr, nullptr, generated),
              c.code);
  }
  GEOSWKTReader_destroy_r(h, reader);
}

}  // namespace
