/*
 * Checks the gm81 functions on shape records and coordinate references: allocation, copying,
 * envelopes, part and ring counts, areas, lengths, ranges and conversion to system units. Tests
 * build their input with make_shape and make_ref, whose smart pointers free it, and share no
 * state. Point lists hold integer system units. Where a shape has a reference, the accessors
 * return origin + stored / units, so most expected numbers can be worked out by hand from the
 * lists.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "gm/gm81.h"

namespace {

constexpr GmPoint kSep{GM_PART_SEPARATOR, GM_PART_SEPARATOR};

struct ShapeDeleter {
  void operator()(GmShape* s) const { GmShapeFree(s); }
};
using ShapePtr = std::unique_ptr<GmShape, ShapeDeleter>;

// Neither z nor measures are allocated and the envelope is not computed; a test that needs them
// calls GmsShapeAllocate or GmsNvelop itself. numofpts is set by hand because allocating makes
// room but does not say how many points are in use.
ShapePtr make_shape(int16_t entity, const std::vector<GmPoint>& pts, const GmCoordRef* ref = nullptr) {
  GmShape* s = nullptr;
  EXPECT_EQ(GmShapeCreate(ref, &s), 0);
  EXPECT_EQ(GmsShapeAllocate(s, static_cast<int32_t>(pts.size()), 0, 0), 0);
  if (!pts.empty()) std::memcpy(s->pts, pts.data(), pts.size() * sizeof(GmPoint));
  s->numofpts = static_cast<int32_t>(pts.size());
  s->entity = entity;
  return ShapePtr(s);
}

struct RefDeleter {
  void operator()(GmCoordRef* r) const { GmCoordRefFree(r); }
};
using RefPtr = std::unique_ptr<GmCoordRef, RefDeleter>;

// The optional text is duplicated so that the reference has a heap string of its own in place of
// the caller's literal. srtext_size counts the terminator: "PLANE" gives 6.
RefPtr make_ref(double fx, double fy, double units, const char* text = nullptr) {
  GmCoordRef* r = nullptr;
  EXPECT_EQ(GmCoordRefCreate(&r), 0);
  EXPECT_EQ(GmCoordRefSetXY(r, fx, fy, units), 0);
  if (text) {
    r->srtext = strdup(text);
    r->srtext_size = static_cast<int32_t>(std::strlen(text) + 1);
  }
  return RefPtr(r);
}

// The last two arguments of GmsShapeAllocate ask for z and measures. They can add an array to a
// shape that already has points, and a 0 does not take an existing array away.
TEST(GmShapeAllocate, AddsZAndMeasuresOnlyWhenFlaggedAndKeepsContents) {
  auto s = make_shape(GM_LINE, {{1, 2}, {3, 4}});
  EXPECT_EQ(s->z, nullptr);
  EXPECT_EQ(s->m, nullptr);
  EXPECT_FALSE(GmShapeIs3D(s.get()));

  ASSERT_EQ(GmsShapeAllocate(s.get(), 2, 1, 0), 0);
  ASSERT_NE(s->z, nullptr);
  EXPECT_EQ(s->m, nullptr);
  // A mark to look for after the arrays have grown.
  s->z[1] = 77;

  // Growing keeps points and z values; an existing z array stays without the z flag.
  ASSERT_EQ(GmsShapeAllocate(s.get(), 1000, 0, 1), 0);
  // The request is a minimum, so the check allows for more room than asked.
  EXPECT_GE(s->capacity, 1000);
  ASSERT_NE(s->z, nullptr);
  ASSERT_NE(s->m, nullptr);
  EXPECT_EQ(s->pts[1].x, 3);
  EXPECT_EQ(s->pts[1].y, 4);
  EXPECT_EQ(s->z[1], 77);
  EXPECT_EQ(s->m[999], 0);  // new room is zero-filled
  EXPECT_TRUE(GmShapeIs3D(s.get()));
  EXPECT_TRUE(GmShapeIsMeasured(s.get()));

  // Never shrinks.
  ASSERT_EQ(GmsShapeAllocate(s.get(), 3, 0, 0), 0);
  EXPECT_GE(s->capacity, 1000);
}

// Three refusals with three codes: a negative count, one point above the limit, and no shape at
// all.
TEST(GmShapeAllocate, RefusesBadCounts) {
  auto s = make_shape(GM_NIL, {});
  EXPECT_EQ(GmsShapeAllocate(s.get(), -1, 0, 0), GM_ERR_INVALID_PARAM_VALUE);
  EXPECT_EQ(GmsShapeAllocate(s.get(), GM_MAX_POINTS + 1, 0, 0), GM_ERR_TOO_MANY_POINTS);
  EXPECT_EQ(GmsShapeAllocate(nullptr, 1, 0, 0), GM_ERR_INVALID_SHAPE_OBJECT);
}

TEST(GmShapeDuplicate, DeepCopiesArraysAndCoordinateReference) {
  auto ref = make_ref(100, 200, 1000, "PLANE");
  auto src = make_shape(GM_LINE, {{0, 0}, {30, 40}}, ref.get());
  ASSERT_EQ(GmsShapeAllocate(src.get(), 2, 1, 0), 0);
  src->z[0] = 5;
  src->fid = 17;
  src->header = 9;

  // The target had measures and no reference: it ends with z, no measures, a reference.
  auto dst = make_shape(GM_POINT, {{9, 9}});
  ASSERT_EQ(GmsShapeAllocate(dst.get(), 1, 0, 1), 0);
  // The source comes first. The target's own points, measures and missing reference are all
  // replaced, not merged.
  ASSERT_EQ(GmShapeDuplicate(src.get(), dst.get()), 0);
  EXPECT_EQ(dst->fid, 17);
  EXPECT_EQ(dst->header, 9);
  EXPECT_EQ(dst->entity, GM_LINE);
  EXPECT_EQ(dst->numofpts, 2);
  EXPECT_EQ(dst->m, nullptr);
  ASSERT_NE(dst->z, nullptr);
  // Different pointers show separate arrays; the changes to the source below confirm that nothing
  // is shared, since the copy keeps 30, 5 and "PLANE".
  EXPECT_NE(dst->pts, src->pts);
  EXPECT_NE(dst->coordref, src->coordref);
  EXPECT_TRUE(GmCoordRefIsEqual(dst->coordref, src->coordref));

  src->pts[1].x = 1;
  src->z[0] = 6;
  src->coordref->srtext[0] = 'X';
  EXPECT_EQ(dst->pts[1].x, 30);
  EXPECT_EQ(dst->z[0], 5);
  EXPECT_STREQ(dst->coordref->srtext, "PLANE");

  // A source without reference takes the target's away.
  auto bare = make_shape(GM_POINT, {{1, 1}});
  ASSERT_EQ(GmShapeDuplicate(bare.get(), dst.get()), 0);
  EXPECT_EQ(dst->coordref, nullptr);
  EXPECT_EQ(dst->z, nullptr);
}

TEST(GmShapeDuplicate, RefusesPointCountBeyondArrays) {
  auto src = make_shape(GM_LINE, {{0, 0}, {1, 1}});
  // One more than the arrays can hold. The limit is the capacity, not the number of points that
  // were put in.
  src->numofpts = src->capacity + 1;
  auto dst = make_shape(GM_NIL, {});
  EXPECT_EQ(GmShapeDuplicate(src.get(), dst.get()), GM_ERR_INVALID_SHAPE);
  EXPECT_EQ(GmShapeDuplicate(nullptr, dst.get()), GM_ERR_INVALID_SHAPE_OBJECT);
}

TEST(GmShapeFree, AcceptsNull) { EXPECT_EQ(GmShapeFree(nullptr), 0); }

// The entity alone makes the second shape nil although it has a point, and the missing points
// alone make the third nil although its entity is GM_POINT. Each temporary shape lives until its
// statement ends, so the raw pointer is good for the call.
TEST(GmShapeIsNil, EmptyOrNilTypeOrNull) {
  EXPECT_TRUE(GmShapeIsNil(nullptr));
  EXPECT_TRUE(GmShapeIsNil(make_shape(GM_NIL, {{1, 1}}).get()));
  EXPECT_TRUE(GmShapeIsNil(make_shape(GM_POINT, {}).get()));
  EXPECT_FALSE(GmShapeIsNil(make_shape(GM_POINT, {{1, 1}}).get()));
}

TEST(GmsNvelop, MultipartEnvelopeSkipsSeparators) {
  // Five array entries, four of them points. Taken as a point, the separator would pull the
  // envelope out to its own value.
  auto s = make_shape(GM_LINE | GM_MULTIPART, {{10, 20}, {30, 5}, kSep, {50, 60}, {40, 70}});
  ASSERT_EQ(GmsNvelop(s.get()), 0);
  EXPECT_EQ(s->envelope.minx, 10);
  EXPECT_EQ(s->envelope.miny, 5);
  EXPECT_EQ(s->envelope.maxx, 50);
  EXPECT_EQ(s->envelope.maxy, 70);

  int32_t parts = 0, subparts = 0;
  ASSERT_EQ(GmShapeGetNumParts(s.get(), &parts, &subparts), 0);
  EXPECT_EQ(parts, 2);
  EXPECT_EQ(subparts, 2);
  int32_t count = 0;
  // Part 0 asks for the whole shape, and the separator is not counted. Parts themselves are
  // numbered from 1, so 2 is the last one here and 3 is refused.
  ASSERT_EQ(GmShapeGetNumPoints(s.get(), 0, 0, &count), 0);
  EXPECT_EQ(count, 4);
  ASSERT_EQ(GmShapeGetNumPoints(s.get(), 2, 0, &count), 0);
  EXPECT_EQ(count, 2);
  EXPECT_EQ(GmShapeGetNumPoints(s.get(), 3, 0, &count), GM_ERR_INVALID_PART_NUMBER);

  GmPlaneEnvelope e{};
  // Part 2 is (50,60) and (40,70), so its envelope starts at x 40 and not at the shape's 10.
  ASSERT_EQ(GmShapeGetExtent(s.get(), 2, &e), 0);
  EXPECT_EQ(e.minx, 40);
  EXPECT_EQ(e.maxy, 70);
}

TEST(GmsNvelop, RefusesCountBeyondArrays) {
  auto s = make_shape(GM_POINT, {{1, 1}});
  // The arrays were made for one point, so a count of 2 would read past them.
  s->numofpts = 2;
  EXPECT_EQ(GmsNvelop(s.get()), GM_ERR_INVALID_SHAPE);
}

// A 10 x 10 square with a 2 x 2 hole, then a separate 1 x 1 square; the reference makes one
// coordinate unit 10 system units with origin (1000, 2000).
TEST(GmShapeMeasures, AreaAndLengthOfMultipartAreaWithHole) {
  auto ref = make_ref(1000, 2000, 10);
  auto s = make_shape(GM_AREA | GM_MULTIPART,
                      {{0, 0}, {100, 0}, {100, 100}, {0, 100}, {0, 0},
                       {40, 40}, {60, 40}, {60, 60}, {40, 60}, {40, 40},
                       kSep,
                       {200, 200}, {210, 200}, {210, 210}, {200, 210}, {200, 200}},
                      ref.get());
  // In coordinate units the rings cover 10 x 10, 2 x 2 and 1 x 1. The hole is stored
  // counter-clockwise like its shell and is still subtracted, so its direction does not decide
  // that it is a hole.
  EXPECT_DOUBLE_EQ(GmsShapeArea(s.get()), 100 - 4 + 1);
  // The hole's boundary adds to the length: 4 x 10 + 4 x 2 + 4 x 1.
  EXPECT_DOUBLE_EQ(GmsShapeLength(s.get()), 40 + 8 + 4);

  int32_t parts = 0, subparts = 0;
  ASSERT_EQ(GmShapeGetNumParts(s.get(), &parts, &subparts), 0);
  EXPECT_EQ(parts, 2);
  // No separator stands between a shell and its hole; a ring ends where it returns to its first
  // point. That gives two rings in part 1 and one in part 2.
  EXPECT_EQ(subparts, 3);
  double area = 0;
  ASSERT_EQ(GmShapeGetArea(s.get(), 2, &area), 0);
  EXPECT_DOUBLE_EQ(area, 1);
  int32_t count = 0;
  // Subpart 2 of part 1 is the hole, and its closing point is counted.
  ASSERT_EQ(GmShapeGetNumPoints(s.get(), 1, 2, &count), 0);
  EXPECT_EQ(count, 5);

  GmPlaneEnvelope e{};
  ASSERT_EQ(GmShapeGetExtent(s.get(), 0, &e), 0);
  EXPECT_DOUBLE_EQ(e.minx, 1000);
  EXPECT_DOUBLE_EQ(e.miny, 2000);
  // 1000 + 210 / 10.
  EXPECT_DOUBLE_EQ(e.maxx, 1021);
  EXPECT_DOUBLE_EQ(e.maxy, 2021);

  // Sized by the counts: 2 parts, 3 rings, and 15 points, which is the 16 stored entries less the
  // separator.
  std::vector<int32_t> part_offsets(2), sub_offsets(3);
  std::vector<GmPlanePoint> pts(15);
  ASSERT_EQ(GmShapeGetAllPoints(s.get(), 0, part_offsets.data(), sub_offsets.data(), pts.data(), nullptr, nullptr), 0);
  // Offsets refer to the returned points, where the separator has dropped out: part 2 starts at 10
  // although it is stored from 11. Ring offsets run through the whole shape and do not restart
  // with a part.
  EXPECT_EQ(part_offsets, (std::vector<int32_t>{0, 10}));
  EXPECT_EQ(sub_offsets, (std::vector<int32_t>{0, 5, 10}));
  // The first point of part 2: 1000 + 200 / 10.
  EXPECT_DOUBLE_EQ(pts[10].x, 1020);
  EXPECT_DOUBLE_EQ(pts[14].y, 2020);
}

// Rings as stored: part 1 a clockwise shell with a clockwise hole, part 2 a counter-clockwise
// shell. Each rotation orders every ring's points, z values and measures alike.
TEST(GmShapeGetAllPoints, RotationOrdersTheRingsOfAreas) {
  const std::vector<GmPoint> stored = {{0, 0}, {0, 100}, {100, 100}, {100, 0}, {0, 0},
                                       {40, 40}, {40, 60}, {60, 60}, {60, 40}, {40, 40},
                                       kSep,
                                       {200, 200}, {210, 200}, {210, 210}, {200, 210}, {200, 200}};
  auto s = make_shape(GM_AREA | GM_MULTIPART, stored);
  ASSERT_EQ(GmsShapeAllocate(s.get(), 16, 1, 1), 0);
  // With its stored place as z and measure, each returned point tells where it came from, even
  // where a ring's first and last points coincide.
  for (int32_t i = 0; i < 16; ++i) s->z[i] = s->m[i] = i;  // the point's stored place
  // Stored places in the order each rotation gives (the separator, place 10, is left out).
  const std::vector<int32_t> as_stored = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 11, 12, 13, 14, 15};
  // The rotation names the direction of the shells; holes run the other way. Counter-clockwise
  // therefore reverses the clockwise shell 0 to 4 and leaves the clockwise hole 5 to 9 alone.
  // Clockwise keeps that shell and reverses the hole and the second part.
  const std::vector<int32_t> counterclockwise = {4, 3, 2, 1, 0, 5, 6, 7, 8, 9, 11, 12, 13, 14, 15};
  const std::vector<int32_t> clockwise = {0, 1, 2, 3, 4, 9, 8, 7, 6, 5, 15, 14, 13, 12, 11};
  const struct {
    int rotation;
    const std::vector<int32_t>* order;
  } cases[] = {{GM_ROTATION_STORED, &as_stored}, {GM_ROTATION_COUNTERCLOCKWISE, &counterclockwise},
               {GM_ROTATION_CLOCKWISE, &clockwise}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rotation);
    std::vector<int32_t> parts(2), rings(3);
    std::vector<GmPlanePoint> pts(15);
    std::vector<double> z(15), m(15);
    ASSERT_EQ(GmShapeGetAllPoints(s.get(), c.rotation, parts.data(), rings.data(), pts.data(), z.data(), m.data()), 0);
    EXPECT_EQ(parts, (std::vector<int32_t>{0, 10}));
    EXPECT_EQ(rings, (std::vector<int32_t>{0, 5, 10}));
    for (size_t k = 0; k < pts.size(); ++k) {
      // The shape has no reference, so the returned coordinates equal the stored ones and can be
      // compared directly.
      const int32_t from = (*c.order)[k];
      EXPECT_EQ(pts[k].x, stored[static_cast<size_t>(from)].x) << k;
      EXPECT_EQ(pts[k].y, stored[static_cast<size_t>(from)].y) << k;
      EXPECT_EQ(z[k], from) << k;
      EXPECT_EQ(m[k], from) << k;
    }
  }

  // Lines keep their order; an unknown rotation is refused.
  auto line = make_shape(GM_LINE, {{0, 0}, {10, 0}, {10, 10}, {0, 0}});
  std::vector<GmPlanePoint> pts(4);
  // Output arrays that are not wanted may be null. This closed line runs counter-clockwise; had it
  // been reversed as a ring, its second point would be (10,10).
  ASSERT_EQ(GmShapeGetAllPoints(line.get(), GM_ROTATION_CLOCKWISE, nullptr, nullptr, pts.data(), nullptr, nullptr), 0);
  EXPECT_EQ(pts[1].x, 10);
  EXPECT_EQ(pts[1].y, 0);
  EXPECT_EQ(GmShapeGetAllPoints(s.get(), 3, nullptr, nullptr, nullptr, nullptr, nullptr), GM_ERR_INVALID_PARAM_VALUE);
}

// A nil record that carries points in parts (verification refuses it): every accessor counts
// no parts and no points, so arrays sized by the counts are enough.
TEST(GmShapeGetAllPoints, NilShapeWithPointsHasNoParts) {
  auto s = make_shape(GM_NIL | GM_MULTIPART, {{1, 1}, kSep, {2, 2}, kSep, {3, 3}});
  // Starting from -1 shows that the calls really write 0.
  int32_t parts = -1, rings = -1, points = -1;
  ASSERT_EQ(GmShapeGetNumParts(s.get(), &parts, &rings), 0);
  ASSERT_EQ(GmShapeGetNumPoints(s.get(), 0, 0, &points), 0);
  EXPECT_EQ(parts, 0);
  EXPECT_EQ(rings, 0);
  EXPECT_EQ(points, 0);
  // The value -7 is no offset, so finding it unchanged afterwards shows that nothing was written.
  int32_t part_offsets[4] = {-7, -7, -7, -7}, ring_offsets[4] = {-7, -7, -7, -7};
  GmPlanePoint pts[4] = {};
  ASSERT_EQ(GmShapeGetAllPoints(s.get(), 0, part_offsets, ring_offsets, pts, nullptr, nullptr), 0);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(part_offsets[i], -7);
    EXPECT_EQ(ring_offsets[i], -7);
  }
}

// A 3-4-5 triangle gives the length of 5; without a reference it is in system units.
TEST(GmShapeMeasures, PointsAndLinesHaveNoArea) {
  auto line = make_shape(GM_SIMPLE_LINE, {{0, 0}, {3, 4}});
  EXPECT_DOUBLE_EQ(GmsShapeLength(line.get()), 5);
  EXPECT_DOUBLE_EQ(GmsShapeArea(line.get()), 0);
  auto point = make_shape(GM_POINT, {{3, 4}});
  EXPECT_DOUBLE_EQ(GmsShapeLength(point.get()), 0);
}

TEST(GmShapeRanges, ZAndMeasureRangesSkipMissingMeasures) {
  auto ref = make_ref(0, 0, 1);
  ASSERT_EQ(GmCoordRefSetZ(ref.get(), -100, 10), 0);
  auto s = make_shape(GM_LINE, {{0, 0}, {1, 1}, {2, 2}}, ref.get());
  ASSERT_EQ(GmsShapeAllocate(s.get(), 3, 1, 1), 0);
  // The extremes are placed so that neither range can be read off the first and last entries. With
  // origin -100 and 10 units, 10 becomes -99 and 50 becomes -95.
  const int32_t z[] = {50, 10, 30};
  const int32_t m[] = {GM_NO_MEASURE, 4, 9};
  std::memcpy(s->z, z, sizeof z);
  std::memcpy(s->m, m, sizeof m);
  double lo = 0, hi = 0;
  ASSERT_EQ(GmShapeGetZRange(s.get(), 0, &lo, &hi), 0);
  EXPECT_DOUBLE_EQ(lo, -99);
  EXPECT_DOUBLE_EQ(hi, -95);
  // The missing measure is left out and does not become the lower end.
  ASSERT_EQ(GmShapeGetMRange(s.get(), 0, &lo, &hi), 0);
  EXPECT_DOUBLE_EQ(lo, 4);
  EXPECT_DOUBLE_EQ(hi, 9);

  std::fill(s->m, s->m + 3, GM_NO_MEASURE);
  // With no measure left the call still succeeds and gives NaN, which needs isnan because NaN
  // equals nothing. A shape without a z array, below, gets an error instead.
  ASSERT_EQ(GmShapeGetMRange(s.get(), 0, &lo, &hi), 0);
  EXPECT_TRUE(std::isnan(lo));
  auto flat = make_shape(GM_POINT, {{1, 1}});
  EXPECT_NE(GmShapeGetZRange(flat.get(), 0, &lo, &hi), 0);
}

TEST(GmCoordRef, ActiveOnceUnitsAreSetAndEqualityByValues) {
  GmCoordRef* a = nullptr;
  ASSERT_EQ(GmCoordRefCreate(&a), 0);
  // Takes ownership at once, so the reference is freed even if an assertion below ends the test.
  RefPtr owned(a);
  EXPECT_FALSE(GmsCoordRefIsActive(a));
  EXPECT_FALSE(GmsCoordRefIsActive(nullptr));
  double fx, fy, u;
  EXPECT_EQ(GmCoordRefGetXY(a, &fx, &fy, &u), GM_ERR_INVALID_COORDREF);
  // Half a system unit per coordinate unit is refused; 1000 then makes the reference active.
  EXPECT_EQ(GmCoordRefSetXY(a, 0, 0, 0.5), GM_ERR_INVALID_SYSTEM_UNITS);
  ASSERT_EQ(GmCoordRefSetXY(a, 1, 2, 1000), 0);
  EXPECT_TRUE(GmsCoordRefIsActive(a));
  ASSERT_EQ(GmCoordRefGetXY(a, &fx, &fy, &u), 0);
  EXPECT_EQ(fx, 1);
  EXPECT_EQ(fy, 2);
  EXPECT_EQ(u, 1000);
  // Half of one system unit in coordinate units: 0.5 / 1000.
  EXPECT_DOUBLE_EQ(a->xyhalfsu, 0.0005);
  // Setting x and y leaves z unset, and its getter still refuses.
  EXPECT_EQ(GmCoordRefGetZ(a, &fx, &u), GM_ERR_INVALID_COORDREF);

  auto b = make_ref(1, 2, 1000);
  // Two separate objects with the same numbers are equal; a different text or different units are
  // enough to make them unequal.
  EXPECT_TRUE(GmCoordRefIsEqual(a, b.get()));
  b->srtext = strdup("OTHER");
  EXPECT_FALSE(GmCoordRefIsEqual(a, b.get()));
  EXPECT_FALSE(GmCoordRefIsEqual(a, make_ref(1, 2, 100).get()));
}

TEST(GmCoordRef, ShapeWithoutReferenceGivesAnEmptyOne) {
  // The reference starts out active and with a text, so the test shows that both are cleared, not
  // merely left unset. The text ends as an empty string, not a null pointer.
  auto ref = make_ref(5, 5, 10, "TEXT");
  auto s = make_shape(GM_POINT, {{1, 1}});
  ASSERT_EQ(GmShapeGetCoordRef(s.get(), ref.get()), 0);
  EXPECT_FALSE(GmsCoordRefIsActive(ref.get()));
  EXPECT_STREQ(ref->srtext, "");
}

TEST(GmCoordRef, DescriptionIsCutToTheBuffer) {
  const std::string long_text(3000, 'a');
  auto ref = make_ref(0, 0, 1, long_text.c_str());
  // The eight extra bytes filled with 'z' would show a write past the limit. The terminator is
  // inside the limit, so one character fewer than GM_DESCRIPTION_MAX is kept.
  std::vector<char> out(GM_DESCRIPTION_MAX + 8, 'z');
  ASSERT_EQ(GmCoordRefGetDescription(ref.get(), out.data()), 0);
  EXPECT_EQ(std::strlen(out.data()), GM_DESCRIPTION_MAX - 1u);
  EXPECT_EQ(out[GM_DESCRIPTION_MAX], 'z');
}

// The result is (value - origin) * units, rounded to the nearest integer: 150.04 gives 50.04 * 10
// = 500.4 and so 500, while 0.0005 * 1000 = 0.5 rounds up to 1. The range ends at 2147483647, the
// largest int32_t; one more, or NaN, is out of range, and units of zero or below are refused.
TEST(GmsValueToSystem, RoundsAndRefusesWhatDoesNotFit) {
  struct Case {
    double origin, units, value;
    int rc;
    int32_t expected;
  } cases[] = {
      {0, 1000, 0.3, 0, 300},
      {0, 1000, 0.0004, 0, 0},
      {0, 1000, 0.0005, 0, 1},
      {100, 10, 150.04, 0, 500},
      {0, 1, 2147483647.0, 0, 2147483647},
      {0, 1, 2147483648.0, GM_ERR_COORD_OUT_OF_RANGE, 0},
      {0, 1, NAN, GM_ERR_COORD_OUT_OF_RANGE, 0},
      {0, 0, 1, GM_ERR_INVALID_SYSTEM_UNITS, 0},
      {0, -5, 1, GM_ERR_INVALID_SYSTEM_UNITS, 0},
  };
  for (const Case& c : cases) {
    int32_t out = 0;
    EXPECT_EQ(GmsValueToSystem(c.origin, c.units, c.value, &out), c.rc) << c.value;
    // The output is compared for successful conversions only; nothing is expected of it after a
    // refusal.
    if (c.rc == 0) {
      EXPECT_EQ(out, c.expected) << c.value;
    }
  }
}

TEST(GmStrings, CaseInsensitiveComparisonsComeFromTheCLibrary) {
  EXPECT_EQ(strcasecmp("Shape", "sHAPE"), 0);
  // The texts differ in their sixth character, beyond the five compared.
  EXPECT_EQ(strncasecmp("ShapeX", "sHAPEy", 5), 0);
  EXPECT_NE(strcasecmp("a", "b"), 0);
}

}  // namespace
