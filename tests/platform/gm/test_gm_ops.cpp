// The client's shape operations against GEOS and PROJ called directly on the same coordinates:
// relations, predicates and overlays of a table of shape pairs, the well-known forms both ways,
// projection; and the edits and measures GEOS does not do, with refused input changing nothing.
#define GEOS_USE_ONLY_R_API
#include <geos_c.h>
#include <gtest/gtest.h>
#include <proj.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "crs/crs81.h"
#include "gm/gm81.h"
#include "platform/gm/gm_test_shapes.h"

namespace {

using gmtest::box;
using gmtest::join;
using gmtest::ShapePtr;

// Owns one GEOS context for the length of a test. Geometries, readers and writers belong to that
// context, so they have to be released before it goes out of scope. It is passed by reference,
// because a copy would finish the same handle twice.
struct Geos {
  GEOSContextHandle_t h = GEOS_init_r();
  ~Geos() { GEOS_finish_r(h); }
  // The geometry outlives the reader and belongs to the caller. Text that GEOS can't parse gives
  // null, which the relation test asserts against.
  GEOSGeometry* wkt(const std::string& text) {
    GEOSWKTReader* r = GEOSWKTReader_create_r(h);
    GEOSGeometry* g = GEOSWKTReader_read_r(h, r, text.c_str());
    GEOSWKTReader_destroy_r(h, r);
    return g;
  }
};

// The same shape as gm81 shape and as WKT for GEOS (system units, reference of units 1).
struct Pair {
  const char* name;
  int16_t a_entity;
  // Points and WKT describe the same shape twice and have to be changed together, or the client
  // and GEOS would be asked about different shapes. The same holds for b.
  std::vector<GmPoint> a;
  std::string a_wkt;
  int16_t b_entity;
  std::vector<GmPoint> b;
  std::string b_wkt;
};

// The pairs are chosen so that different predicates become true: overlap, containment, a shared
// edge, no contact, crossing, and a square lying in a hole. The flag given to join is false where
// the WKT has a hole and true where it has two polygons.
std::vector<Pair> pairs() {
  return {
      {"overlapping squares", GM_AREA, box(0, 0, 10, 10), "POLYGON((0 0,10 0,10 10,0 10,0 0))", GM_AREA,
       box(5, 5, 15, 15), "POLYGON((5 5,15 5,15 15,5 15,5 5))"},
      {"nested squares", GM_AREA, box(0, 0, 10, 10), "POLYGON((0 0,10 0,10 10,0 10,0 0))", GM_AREA, box(2, 2, 4, 4),
       "POLYGON((2 2,4 2,4 4,2 4,2 2))"},
      {"touching squares", GM_AREA, box(0, 0, 10, 10), "POLYGON((0 0,10 0,10 10,0 10,0 0))", GM_AREA,
       box(10, 0, 20, 10), "POLYGON((10 0,20 0,20 10,10 10,10 0))"},
      {"disjoint squares", GM_AREA, box(0, 0, 10, 10), "POLYGON((0 0,10 0,10 10,0 10,0 0))", GM_AREA,
       box(30, 30, 40, 40), "POLYGON((30 30,40 30,40 40,30 40,30 30))"},
      {"line across a square", GM_LINE, {{0, 5}, {20, 5}}, "LINESTRING(0 5,20 5)", GM_AREA, box(5, 0, 15, 10),
       "POLYGON((5 0,15 0,15 10,5 10,5 0))"},
      {"point in a square", GM_POINT, {{3, 3}}, "POINT(3 3)", GM_AREA, box(0, 0, 10, 10),
       "POLYGON((0 0,10 0,10 10,0 10,0 0))"},
      {"crossing lines", GM_LINE, {{0, 0}, {10, 10}}, "LINESTRING(0 0,10 10)", GM_LINE, {{0, 10}, {10, 0}},
       "LINESTRING(0 10,10 0)"},
      {"square with a hole and a square in the hole", GM_AREA, join({box(0, 0, 10, 10), box(3, 3, 7, 7)}, false),
       "POLYGON((0 0,10 0,10 10,0 10,0 0),(3 3,7 3,7 7,3 7,3 3))", GM_AREA, box(4, 4, 6, 6),
       "POLYGON((4 4,6 4,6 6,4 6,4 4))"},
      {"two squares against one", GM_AREA | GM_MULTIPART, join({box(0, 0, 4, 4), box(6, 0, 10, 4)}, true),
       "MULTIPOLYGON(((0 0,4 0,4 4,0 4,0 0)),((6 0,10 0,10 4,6 4,6 0)))", GM_AREA, box(2, 1, 8, 3),
       "POLYGON((2 1,8 1,8 3,2 3,2 1))"},
  };
}

// The shape as GEOS sees it, for comparison.
GEOSGeometry* as_geos(Geos& g, const GmShape* s) {
  // The size is asked for first, then passed along with the buffer as its limit; GmShapeToWkb
  // refuses a limit that is too small.
  int32_t size = 0;
  EXPECT_EQ(GmShapeGetWkbSize(s, &size), 0);
  std::vector<unsigned char> wkb(static_cast<size_t>(size));
  EXPECT_EQ(GmShapeToWkb(s, wkb.data(), &size), 0);
  GEOSWKBReader* r = GEOSWKBReader_create_r(g.h);
  GEOSGeometry* out = GEOSWKBReader_read_r(g.h, r, wkb.data(), wkb.size());
  GEOSWKBReader_destroy_r(g.h, r);
  // The caller has to destroy the geometry; it is null if GEOS couldn't read the bytes.
  return out;
}

// Compares the covered points, not the vertices: a different start point, direction or an extra
// vertex on an edge makes no difference. Overlays need this, as the client and GEOS may order the
// same result differently.
bool same_point_set(Geos& g, const GmShape* s, GEOSGeometry* expected) {
  // An empty result is a nil shape on the client's side. It has no WKB form, so it has to be
  // handled before as_geos is called.
  if (GEOSisEmpty_r(g.h, expected) == 1) return GmShapeIsNil(s);
  GEOSGeometry* ours = as_geos(g, s);
  // GEOS predicates answer 2 on an error, so only 1 counts as equal.
  const bool same = ours && GEOSEquals_r(g.h, ours, expected) == 1;
  GEOSGeom_destroy_r(g.h, ours);
  GEOSGeom_destroy_r(g.h, expected);
  return same;
}

TEST(GmOperations, RelationsAndOverlaysAgreeWithGeosDirect) {
  Geos g;
  for (const Pair& p : pairs()) {
    SCOPED_TRACE(p.name);
    ShapePtr a = gmtest::shape(p.a_entity, p.a), b = gmtest::shape(p.b_entity, p.b);
    GEOSGeometry* ga = g.wkt(p.a_wkt);
    GEOSGeometry* gb = g.wkt(p.b_wkt);
    ASSERT_TRUE(ga && gb);
    char matrix[GM_RELATION_SIZE];
    int32_t mask = 0;
    // The matrix is the nine-character DE-9IM string, ending in a zero. For the crossing lines it
    // is 0F1FF0102: the interiors meet in a point (0) and neither line's end touches the other
    // line (F).
    ASSERT_EQ(GmShapeFindRelation(a.get(), b.get(), matrix, &mask), 0);
    char* expected = GEOSRelate_r(g.h, ga, gb);
    EXPECT_STREQ(matrix, expected);
    GEOSFree_r(g.h, expected);
    // The answers are compared as numbers, so the client has to return exactly 1 for true and not
    // just any nonzero value.
    EXPECT_EQ(GmShapeIsContaining(a.get(), b.get()), GEOSContains_r(g.h, ga, gb));
    EXPECT_EQ(GmShapeIsWithin(a.get(), b.get()), GEOSWithin_r(g.h, ga, gb));
    EXPECT_EQ(GmShapeIsCrossing(a.get(), b.get()), GEOSCrosses_r(g.h, ga, gb));
    EXPECT_EQ(GmShapeIsDisjoint(a.get(), b.get()), GEOSDisjoint_r(g.h, ga, gb));
    EXPECT_EQ(GmShapeIsOverlapping(a.get(), b.get()), GEOSOverlaps_r(g.h, ga, gb));
    EXPECT_EQ(GmShapeIsTouching(a.get(), b.get()), GEOSTouches_r(g.h, ga, gb));
    // One result shape serves all the overlays, so each call also has to replace what the previous
    // one left.
    ShapePtr result = gmtest::shape(GM_NIL, {});
    // Union and symmetrical difference run only for equal entities, as a line and a square would
    // give a mix of lines and areas. The two-part shape is skipped too, because its multipart flag
    // makes its entity differ from GM_AREA.
    if (p.a_entity == p.b_entity) {
      ASSERT_EQ(GmShapeUnion(a.get(), b.get(), result.get()), 0);
      EXPECT_TRUE(same_point_set(g, result.get(), GEOSUnion_r(g.h, ga, gb)));
      ASSERT_EQ(GmShapeSymmetricalDifference(a.get(), b.get(), result.get()), 0);
      EXPECT_TRUE(same_point_set(g, result.get(), GEOSSymDifference_r(g.h, ga, gb)));
    }
    // Difference is checked for every pair. The point in the square leaves nothing, so there a nil
    // result is expected.
    ASSERT_EQ(GmShapeDifference(a.get(), b.get(), result.get()), 0);
    EXPECT_TRUE(same_point_set(g, result.get(), GEOSDifference_r(g.h, ga, gb)));
    int32_t count = -1;
    GmShape** pieces = nullptr;
    ASSERT_EQ(GmShapeIntersect(a.get(), b.get(), &count, &pieces), 0);
    GEOSGeometry* shared = GEOSIntersection_r(g.h, ga, gb);
    if (GEOSisEmpty_r(g.h, shared) == 1) {
      // No common points is a success with count 0 and a null array, and GmShapeFreeArray below is
      // called with just that.
      EXPECT_EQ(count, 0);
      EXPECT_EQ(pieces, nullptr);
      GEOSGeom_destroy_r(g.h, shared);
    } else {
      // Separate pieces of the same kind come back as one multipart shape: the two squares share
      // 2..4 by 1..3 and 6..8 by 1..3 with the third, and count is still 1.
      ASSERT_EQ(count, 1);
      EXPECT_TRUE(same_point_set(g, pieces[0], shared));
    }
    GmShapeFreeArray(count, pieces);
    GEOSGeom_destroy_r(g.h, ga);
    GEOSGeom_destroy_r(g.h, gb);
  }
}

TEST(GmOperations, WellKnownFormsRoundTripThroughGeos) {
  Geos g;
  gmtest::RefPtr ref = gmtest::reference(-100, -200, 1000);
  // Plane value = origin + system value / units, so 10000 becomes -100 + 10 = -90 and 2500 becomes
  // -97.5.
  ShapePtr shape = gmtest::shape(GM_AREA, join({box(0, 0, 10000, 10000), box(2500, 2500, 5000, 5000)}, false), ref.get());
  // Ours read by GEOS: the plane coordinates.
  GEOSGeometry* read = as_geos(g, shape.get());
  GEOSGeometry* expected = g.wkt("POLYGON((-100 -200,-90 -200,-90 -190,-100 -190,-100 -200),"
                                 "(-97.5 -197.5,-95 -197.5,-95 -195,-97.5 -195,-97.5 -197.5))");
  // Tolerance 0 demands the same vertices in the same order with identical doubles. That is
  // possible because these coordinates are whole or half numbers, which binary floating point
  // holds exactly.
  EXPECT_EQ(GEOSEqualsExact_r(g.h, read, expected, 0), 1);
  int32_t size = 0;
  ASSERT_EQ(GmShapeGetTextSize(shape.get(), &size), 0);
  std::string text(static_cast<size_t>(size), '\0');
  ASSERT_EQ(GmShapeToText(shape.get(), 0, &size, text.data()), 0);
  GEOSGeometry* from_text = g.wkt(text.c_str());
  EXPECT_EQ(GEOSEqualsExact_r(g.h, from_text, expected, 0), 1);
  // GEOS's output read by us: the same points on the grid.
  GEOSWKBWriter* writer = GEOSWKBWriter_create_r(g.h);
  size_t n = 0;
  unsigned char* wkb = GEOSWKBWriter_write_r(g.h, writer, expected, &n);
  ShapePtr back = gmtest::shape(GM_NIL, {}, ref.get());
  int32_t taken = 0;  // as the form says
  ASSERT_EQ(GmShapeFromWkb(wkb, &taken, back.get()), 0);
  // The limit works both ways: 0 going in leaves the length to the form itself, and coming out it
  // holds the bytes read, which have to be all that GEOS wrote.
  EXPECT_EQ(taken, static_cast<int32_t>(n));
  EXPECT_EQ(GmShapeIsEqual(back.get(), shape.get()), 1);
  EXPECT_EQ(back->numofpts, shape->numofpts);
  // The byte comparison also requires the same start point and order. Its length comes from shape
  // alone, which is why numofpts is compared first.
  EXPECT_EQ(std::memcmp(back->pts, shape->pts, sizeof(GmPoint) * shape->numofpts), 0);
  ShapePtr from_wkt = gmtest::shape(GM_NIL, {}, ref.get());
  int32_t limit = 0;
  char* geos_text = GEOSGeomToWKT_r(g.h, expected);
  ASSERT_EQ(GmShapeFromText(0, geos_text, &limit, from_wkt.get()), 0);
  EXPECT_EQ(std::memcmp(from_wkt->pts, shape->pts, sizeof(GmPoint) * shape->numofpts), 0);
  GEOSFree_r(g.h, geos_text);
  // Bad input gets a status and leaves the result as it was.
  int32_t short_limit = static_cast<int32_t>(n - 1);
  // A limit above 0 is a real bound: one missing byte is enough for a refusal.
  EXPECT_EQ(GmShapeFromWkb(wkb, &short_limit, back.get()), GM_ERR_BINARY_TOO_SMALL);
  // The bytes are copied, so the damage below stays out of the buffer GEOS allocated.
  std::vector<unsigned char> bad(wkb, wkb + n);
  // The first byte of a WKB form gives its byte order, and only 0 and 1 are defined.
  bad[0] = 7;
  int32_t whole = static_cast<int32_t>(n);
  EXPECT_EQ(GmShapeFromWkb(bad.data(), &whole, back.get()), GM_ERR_WKB_BYTE_ORDER);
  int32_t any = 0;
  EXPECT_EQ(GmShapeFromText(0, "POLYGON((0 0,1 0,1 1,0 0)", &any, back.get()), GM_ERR_TEXT_PARENTHESES);
  // The edges (0 0, 10 10) and (10 0, 0 10) cross at (5, 5), so the text is well formed but the
  // ring is not valid.
  EXPECT_EQ(GmShapeFromText(0, "POLYGON((0 0,10 10,10 0,0 10,0 0))", &any, back.get()), GM_ERR_SELF_INTERSECTING);
  // 1e300 is a finite double far outside the grid. Shape coordinates are refused there, where an
  // envelope's would saturate.
  EXPECT_EQ(GmShapeFromText(0, "POINT(1e300 0)", &any, back.get()), GM_ERR_COORD_OUT_OF_RANGE);
  // The first argument restricts the accepted type; the calls with 0 take whatever the text holds.
  EXPECT_EQ(GmShapeFromText(GM_POINT, "LINESTRING(0 0,1 1)", &any, back.get()), GM_ERR_SQL_TYPE_MISMATCH);
  // After all the refused calls back still has to hold the polygon read from GEOS's WKB.
  EXPECT_EQ(std::memcmp(back->pts, shape->pts, sizeof(GmPoint) * shape->numofpts), 0);
  // The library's binary form round-trips, and a short one is refused.
  ASSERT_EQ(GmShapeGetBinarySize(shape.get(), &size), 0);
  std::vector<unsigned char> binary(static_cast<size_t>(size));
  ASSERT_EQ(GmShapeToBinary(shape.get(), binary.data(), &size), 0);
  ShapePtr from_binary = gmtest::shape(GM_NIL, {}, ref.get());
  ASSERT_EQ(GmShapeFromBinary(binary.data(), &size, from_binary.get()), 0);
  EXPECT_EQ(std::memcmp(from_binary->pts, shape->pts, sizeof(GmPoint) * shape->numofpts), 0);
  int32_t cut = size - 8;
  EXPECT_EQ(GmShapeFromBinary(binary.data(), &cut, from_binary.get()), GM_ERR_BINARY_TOO_SMALL);
  // Only the size passed in counts, however large the vector really is.
  int32_t small = 4;
  EXPECT_EQ(GmShapeToWkb(shape.get(), binary.data(), &small), GM_ERR_BINARY_TOO_SMALL);
  ShapePtr nil = gmtest::shape(GM_NIL, {}, ref.get());
  EXPECT_EQ(GmShapeGetWkbSize(nil.get(), &size), GM_ERR_NIL_NOT_WKB);
  // Memory that GEOS allocated goes back through GEOSFree_r, not through free or delete.
  GEOSFree_r(g.h, wkb);
  GEOSWKBWriter_destroy_r(g.h, writer);
  for (GEOSGeometry* x : {read, expected, from_text}) GEOSGeom_destroy_r(g.h, x);
}

TEST(GmOperations, ProjectedShapesAgreeWithProjDirect) {
  gmtest::RefPtr geo = gmtest::reference(-180, -90, 1000000);
  gmtest::RefPtr utm = gmtest::reference(0, 0, 100);
  // The ids are the EPSG codes that PROJ is given directly further down, so both sides work with
  // the same two systems.
  ASSERT_EQ(GmCoordRefSetById(geo.get(), 4326), 0);
  ASSERT_EQ(GmCoordRefSetById(utm.get(), 32633), 0);
  // An unknown id must leave the earlier one in place, which the lines below read back.
  EXPECT_EQ(GmCoordRefSetById(utm.get(), 999999), GM_ERR_INVALID_COORDSYS_ID);
  int32_t id = 0;
  ASSERT_EQ(GmCoordRefGetId(utm.get(), &id), 0);
  EXPECT_EQ(id, 32633);
  // x is longitude and y latitude, spread evenly about 15 degrees east, the central meridian of
  // UTM zone 33. The results are compared index by index, so the ring's start and order have to
  // survive both generation and projection.
  const GmPlanePoint ring[5] = {{14, 50}, {16, 50}, {16, 52}, {14, 52}, {14, 50}};
  ShapePtr shape = gmtest::shape(GM_NIL, {}, geo.get());
  ASSERT_EQ(GmShapeGeneratePolygon(5, 1, nullptr, ring, nullptr, nullptr, shape.get()), 0);
  ShapePtr projected = gmtest::shape(GM_NIL, {});
  ASSERT_EQ(GmShapeChangeCoordRef(shape.get(), utm.get(), nullptr, projected.get()), 0);
  EXPECT_TRUE(GmCoordRefIsEqual(projected->coordref, utm.get()));
  GmPlanePoint out[5];
  ASSERT_EQ(GmShapeGetAllPoints(projected.get(), 0, nullptr, nullptr, out, nullptr, nullptr), 0);
  PJ_CONTEXT* ctx = proj_context_create();
  PJ* raw = proj_create_crs_to_crs(ctx, "EPSG:4326", "EPSG:32633", nullptr);
  // EPSG:4326 officially puts latitude first. Normalizing gives longitude, latitude order, so the
  // ring's x and y can be passed as they are. It returns a new object, hence the two proj_destroy
  // calls.
  PJ* op = proj_normalize_for_visualization(ctx, raw);
  for (int i = 0; i < 5; ++i) {
    const PJ_COORD c = proj_trans(op, PJ_FWD, proj_coord(ring[i].x, ring[i].y, 0, 0));
    EXPECT_NEAR(out[i].x, c.xy.x, 0.01);  // one system unit
    EXPECT_NEAR(out[i].y, c.xy.y, 0.01);
  }
  proj_destroy(op);
  proj_destroy(raw);
  proj_context_destroy(ctx);
  // A target without a coordinate system, or with one PROJ refuses, changes nothing.
  gmtest::RefPtr bare = gmtest::reference(0, 0, 100);
  // The first coordinate is kept to show that neither refused call below touches the result of the
  // successful projection.
  const int32_t before = projected->pts[0].x;
  EXPECT_EQ(GmShapeChangeCoordRef(shape.get(), bare.get(), nullptr, projected.get()), GM_ERR_PROJECTION);
  // Storing this text succeeds, as the setter doesn't ask PROJ about it; only the projection finds
  // that it describes no usable system. The status therefore differs from that for an empty
  // description.
  ASSERT_EQ(GmCoordRefSetByDescription(bare.get(), "PROJCS[\"one\"]"), 0);
  EXPECT_EQ(GmShapeChangeCoordRef(shape.get(), bare.get(), nullptr, projected.get()), GM_ERR_INVALID_COORDSYS_DESCRIPTION);
  EXPECT_EQ(projected->pts[0].x, before);
  EXPECT_TRUE(GmCoordRefIsEqual(projected->coordref, utm.get()));
}

TEST(GmOperations, EditsChangeOnlyWhatStaysValid) {
  gmtest::RefPtr ref = gmtest::reference(0, 0, 1);
  ShapePtr area = gmtest::shape(GM_AREA, box(0, 0, 10, 10), ref.get());
  ShapePtr other = gmtest::shape(GM_AREA, box(20, 0, 30, 10), ref.get());
  // The first argument is the part and the second the shape that changes. The squares are 10
  // apart, so their areas add up to 100 + 100 = 200.
  ASSERT_EQ(GmShapeAddPart(other.get(), area.get(), 1), 0);
  EXPECT_EQ(area->entity, GM_AREA | GM_MULTIPART);
  double a = 0;
  ASSERT_EQ(GmShapeGetArea(area.get(), 0, &a), 0);
  EXPECT_DOUBLE_EQ(a, 200);
  // An overlapping part is refused and nothing changes.
  ShapePtr overlapping = gmtest::shape(GM_AREA, box(5, 5, 25, 8), ref.get());
  // The box from (5, 5) to (25, 8) cuts into both squares.
  EXPECT_EQ(GmShapeAddPart(overlapping.get(), area.get(), 1), GM_ERR_MULTIPART_OVERLAP);
  // Two closed rings of 5 points each, plus one point that belongs to neither ring.
  EXPECT_EQ(area->numofpts, 11);
  ShapePtr hole = gmtest::shape(GM_AREA, box(2, 2, 4, 4), ref.get());
  ASSERT_EQ(GmShapeAddIsland(area.get(), 1, hole.get()), 0);
  int32_t subparts = 0;
  ASSERT_EQ(GmShapeGetNumSubParts(area.get(), 1, &subparts), 0);
  // The outer ring is subpart 1 and the hole subpart 2, which is the number GmShapeDeleteIsland
  // takes next.
  EXPECT_EQ(subparts, 2);
  ASSERT_EQ(GmShapeDeleteIsland(area.get(), 1, 2), 0);
  // Moving a corner across the square would make it cross itself.
  const GmPlanePoint corner{10, 10}, lower{10, 0}, across{5, 20}, inside{8, 9};
  // With (10, 0) moved to (5, 20), the edge from (0, 0) would cut the top edge at (2.5, 10).
  EXPECT_EQ(GmShapeMovePoint(area.get(), &lower, &across), GM_ERR_SELF_INTERSECTING);
  ASSERT_EQ(GmShapeMovePoint(area.get(), &corner, &inside), 0);
  const GmPlanePoint missing{99, 99};
  EXPECT_EQ(GmShapeMovePoint(area.get(), &missing, &inside), GM_ERR_POINT_NOT_FOUND);
  // Removing the first square leaves the one from 20 to 30. The multipart flag goes with it, and
  // part 2 no longer exists.
  ASSERT_EQ(GmShapeDeletePart(area.get(), 1), 0);
  EXPECT_EQ(area->entity, GM_AREA);
  EXPECT_EQ(GmShapeDeletePart(area.get(), 2), GM_ERR_INVALID_PART_NUMBER);
  // Deleting a ring's first point closes it on the next.
  const GmPlanePoint first{20, 0};
  ASSERT_EQ(GmShapeDeletePoint(area.get(), &first), 0);
  // Without (20, 0) the ring is a triangle, three corners and the closing point: 4 points.
  EXPECT_EQ(area->numofpts, 4);
  ShapePtr line = gmtest::shape(GM_SIMPLE_LINE, {{0, 5}, {10, 5}}, ref.get());
  const GmPlanePoint end{10, 10}, back_across{5, 0};
  ASSERT_EQ(GmShapeExtendLine(line.get(), &end, 0), 0);
  EXPECT_EQ(line->numofpts, 3);
  // From (10, 10) to (5, 0) the line would cross its own first segment at (7.5, 5), which a simple
  // line may not do.
  EXPECT_EQ(GmShapeExtendLine(line.get(), &back_across, 0), GM_ERR_SELF_INTERSECTING);
  EXPECT_EQ(line->numofpts, 3);
  const GmPlanePoint from{0, 5}, to{10, 10}, through{5, 7.5};
  // (5, 7.5) is the midpoint of the straight line between the two ends, and no circle passes
  // through three points on a line.
  EXPECT_EQ(GmShapeReplacePathWithArc(line.get(), &from, &to, &through), GM_ERR_INVALID_END_POINT);
  // Both ends stay and only (10, 5) between them goes, leaving 2 points.
  ASSERT_EQ(GmShapeDeletePath(line.get(), &from, &to), 0);
  EXPECT_EQ(line->numofpts, 2);
  GmShapeSetReadOnly(line.get(), 1);
  // On the shortened line a segment to (5, 0) would no longer cross anything, so the refusal comes
  // from the read-only flag.
  EXPECT_EQ(GmShapeExtendLine(line.get(), &back_across, 1), GM_ERR_READ_ONLY_SHAPE);
}

TEST(GmOperations, MeasuresAlongLines) {
  gmtest::RefPtr ref = gmtest::reference(0, 0, 10);
  ASSERT_EQ(GmCoordRefSetM(ref.get(), 0, 10), 0);
  ShapePtr line = gmtest::shape(GM_NIL, {}, ref.get());
  const GmPlanePoint pts[4] = {{0, 0}, {10, 0}, {10, 10}, {20, 10}};
  // NAN marks a point without a measure. Interpolation fills it in from its measured neighbours by
  // distance: 10 + 20 * 10 / 20 = 20.
  const double m[4] = {0, 10, NAN, 30};
  ASSERT_EQ(GmShapeGenerateLine(4, 1, nullptr, pts, nullptr, m, line.get()), 0);
  ShapePtr filled = gmtest::shape(GM_NIL, {}, ref.get());
  ASSERT_EQ(GmShapeInterpolateByMeasures(line.get(), filled.get()), 0);
  double got[4];
  ASSERT_EQ(GmShapeGetAllPoints(filled.get(), 0, nullptr, nullptr, nullptr, nullptr, got), 0);
  EXPECT_DOUBLE_EQ(got[2], 20);  // halfway by length between 10 and 30
  int32_t count = 0;
  GmShape** found = nullptr;
  ASSERT_EQ(GmShapeFindAlong(filled.get(), 5, &count, &found), 0);
  ASSERT_EQ(count, 1);
  // Room for a single point is enough: measure 5 occurs once, halfway along the first segment at
  // (5, 0).
  GmPlanePoint at{};
  ASSERT_EQ(GmShapeGetAllPoints(found[0], 0, nullptr, nullptr, &at, nullptr, nullptr), 0);
  EXPECT_DOUBLE_EQ(at.x, 5);
  EXPECT_DOUBLE_EQ(at.y, 0);
  GmShapeFreeArray(count, found);
  // Measure 5 lies at (5, 0) and 25 at (15, 10), so the piece keeps both corners between them.
  ASSERT_EQ(GmShapeFindBetween(filled.get(), 5, 25, &count, &found), 0);
  ASSERT_EQ(count, 1);
  double length = 0;
  ASSERT_EQ(GmShapeGetLength(found[0], 0, &length), 0);
  EXPECT_DOUBLE_EQ(length, 20);  // 5 to 10 along x, 10 up, 5 along x
  GmShapeFreeArray(count, found);
  // A measure outside 0 to 30 is a success without results, not an error.
  ASSERT_EQ(GmShapeFindAlong(filled.get(), 99, &count, &found), 0);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(found, nullptr);
  ShapePtr unmeasured = gmtest::shape(GM_LINE, {{0, 0}, {10, 0}}, ref.get());
  // The reference has measure units, but this shape carries no measures, and that is what counts.
  EXPECT_EQ(GmShapeFindAlong(unmeasured.get(), 1, &count, &found), GM_ERR_MEASURE_COUNT);
}

TEST(GmOperations, GenerationAndBadValues) {
  gmtest::RefPtr ref = gmtest::reference(-1000, -1000, 1000);
  ShapePtr circle = gmtest::shape(GM_NIL, {}, ref.get());
  ASSERT_EQ(GmShapeGenerateCircle(0, 0, 10, 360, circle.get()), 0);
  double area = 0;
  ASSERT_EQ(GmShapeGetArea(circle.get(), 0, &area), 0);
  // A polygon of 360 corners on the circle has area 180 * 100 * sin(1 degree) = 314.14 against
  // 314.16, well within the tolerance.
  EXPECT_NEAR(area, M_PI * 100, 0.1);
  EXPECT_EQ(GmShapeGenerateCircle(0, 0, NAN, 36, circle.get()), GM_ERR_INVALID_RADIUS);
  EXPECT_EQ(GmShapeGenerateEllipse(0, 0, 10, 5, INFINITY, 36, circle.get()), GM_ERR_INVALID_PARAM_VALUE);
  // The area is read again to show that the two refused calls left the circle as it was.
  ASSERT_EQ(GmShapeGetArea(circle.get(), 0, &area), 0);
  EXPECT_NEAR(area, M_PI * 100, 0.1);
  ShapePtr buffer = gmtest::shape(GM_NIL, {}, ref.get());
  const GmPlanePoint centre{5, 5};
  ShapePtr point = gmtest::shape(GM_NIL, {}, ref.get());
  ASSERT_EQ(GmShapeGeneratePoint(1, &centre, nullptr, nullptr, point.get()), 0);
  ASSERT_EQ(GmShapeGenerateBuffer(point.get(), 2, 16, buffer.get()), 0);
  ASSERT_EQ(GmShapeGetArea(buffer.get(), 0, &area), 0);
  // The tolerance tells how 16 is understood: 16 corners for the whole circle would give 12.25,
  // too far from 12.57, while 16 per quarter gives about 12.55.
  EXPECT_NEAR(area, M_PI * 4, 0.05);
  EXPECT_EQ(GmShapeGenerateBuffer(point.get(), -1, 16, buffer.get()), GM_ERR_INVALID_RADIUS);
  GmPlanePoint label{};
  ASSERT_EQ(GmShapeGenerateLabelPoint(buffer.get(), &label), 0);
  // The label point has to lie in the buffer, so its x can't be further from the centre than the
  // radius of 2.
  EXPECT_NEAR(label.x, 5, 2);
  ShapePtr hull = gmtest::shape(GM_NIL, {}, ref.get());
  ASSERT_EQ(GmShapeGenerateConvexHull(circle.get(), hull.get()), 0);
  EXPECT_EQ(hull->entity, GM_AREA);
  double distance = 0;
  ASSERT_EQ(GmShapeCalculateDistance(point.get(), circle.get(), &distance), 0);
  // (5, 5) is about 7.07 from the centre and so inside the circle. Distance is measured to the
  // area and not to its outline, which would give about 2.93.
  EXPECT_DOUBLE_EQ(distance, 0);
  ShapePtr clipped = gmtest::shape(GM_NIL, {}, ref.get());
  // The window's lower left corner is the circle's centre, so clipping keeps one quarter: 100 * pi
  // / 4 = 25 * pi.
  const GmPlaneEnvelope window{0, 0, 20, 20};
  ASSERT_EQ(GmShapeClip(circle.get(), &window, clipped.get()), 0);
  ASSERT_EQ(GmShapeGetArea(clipped.get(), 0, &area), 0);
  EXPECT_NEAR(area, M_PI * 25, 0.1);
}

}  // namespace
