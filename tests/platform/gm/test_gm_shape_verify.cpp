// Shape set-up, verification (each broken rule as its library code) and generation.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

#include "platform/gm/gm_test_shapes.h"

namespace {

using namespace gmtest;

// Checks what happens to a shape before it is searched: setting up a record, building its points
// from plane coordinates, and verifying them against the rules of each kind. Generation needs an
// initialised shape, takes offsets and scale from the shape's copy of a reference, and puts
// separators between parts; after a refusal for range or self-crossing the shape is nil. The last
// test feeds random records to verification and passes those it accepts to the search methods,
// where no error may arise.
TEST(GmsShapeInit, FreshRecordBecomesAnEmptyShapeWithACopyOfTheReference) {
  auto ref = reference(10, 20, 100);
  GmShape record;
  std::memset(&record, 0xAB, sizeof record);  // not a shape yet: nothing in it is freed
  ASSERT_EQ(GmsShapeInit(ref.get(), &record), 0);
  EXPECT_EQ(record.tag, GM_SHAPE_TAG);
  EXPECT_TRUE(GmShapeIsNil(&record));
  EXPECT_EQ(record.pts, nullptr);
  EXPECT_EQ(record.comp_buffer, nullptr);
  ASSERT_NE(record.coordref, nullptr);
  EXPECT_NE(record.coordref, ref.get());
  EXPECT_TRUE(GmCoordRefIsEqual(record.coordref, ref.get()));

  // Again on the live shape: its arrays stay, z values go, the reference is replaced.
  ASSERT_EQ(GmsShapeAllocate(&record, 10, 1, 0), 0);
  record.numofpts = 3;
  record.entity = GM_LINE;
  GmPoint* points = record.pts;
  ASSERT_EQ(GmsShapeInit(nullptr, &record), 0);
  EXPECT_EQ(record.pts, points);
  EXPECT_EQ(record.z, nullptr);
  EXPECT_EQ(record.numofpts, 0);
  EXPECT_EQ(record.coordref, nullptr);

  record.flags |= GM_SHAPE_READ_ONLY;
  EXPECT_EQ(GmsShapeInit(ref.get(), &record), GM_ERR_READ_ONLY_SHAPE);
  record.flags = 0;
  // The record is on the stack and no ShapePtr owns it, so its point array is released by hand; z
  // and coordref are null since the second set-up.
  std::free(record.pts);
  EXPECT_EQ(GmsShapeInit(ref.get(), nullptr), GM_ERR_INVALID_SHAPE_OBJECT);
}

struct VerifyCase {
  const char* name;
  int16_t entity;
  std::vector<GmPoint> points;
  int expected;
};

const std::vector<GmPoint> kSquare = box(100, 100, 200, 200);

// Where a shape breaks several rules, the code shows which one is reported. The bow tie of equal
// lobes has a signed area of 0, as its lobes of 25 cancel, yet it reports the crossing; the ring
// along one line reports no area. A hole outside the shell, a hole inside a hole and overlapping
// parts give three different codes, while parts that only meet at a corner pass.
const VerifyCase kVerifyCases[] = {
    {"point", GM_POINT, {{5, 5}}, 0},
    {"multipoint", GM_POINT | GM_MULTIPART, {{5, 5}, kSep, {6, 6}}, 0},
    {"line", GM_LINE, {{0, 0}, {10, 10}, {0, 10}, {10, 0}}, 0},
    {"simple line, closed", GM_SIMPLE_LINE, {{0, 0}, {10, 0}, {10, 10}, {0, 0}}, 0},
    {"area", GM_AREA, kSquare, 0},
    {"rectangle the other way round", GM_AREA, {{0, 0}, {0, 10}, {30, 10}, {30, 0}, {0, 0}}, 0},
    {"rectangle starting along y", GM_AREA, {{30, 10}, {30, 0}, {0, 0}, {0, 10}, {30, 10}}, 0},
    {"axis-parallel ring folded onto itself", GM_AREA, {{0, 0}, {10, 0}, {10, 10}, {10, 0}, {0, 0}},
     GM_ERR_SELF_INTERSECTING},
    {"axis-parallel ring with a side running back", GM_AREA, {{0, 0}, {10, 0}, {10, 10}, {10, 5}, {0, 0}},
     GM_ERR_SELF_INTERSECTING},
    {"area with a hole", GM_AREA, join({kSquare, box(120, 120, 150, 150)}, false), 0},
    {"multipart area", GM_AREA | GM_MULTIPART, join({kSquare, box(300, 300, 400, 400)}, true), 0},
    {"parts touching at a corner", GM_AREA | GM_MULTIPART, join({kSquare, box(200, 200, 300, 300)}, true), 0},
    {"nil", GM_NIL, {}, 0},
    {"range edges", GM_LINE, {{GM_MIN_SYSTEM_VALUE, 0}, {GM_MAX_SYSTEM_VALUE, GM_MAX_SYSTEM_VALUE}}, 0},

    {"unknown kind", 3, {{5, 5}}, GM_ERR_INVALID_ENTITY_TYPE},
    {"unknown flag", GM_POINT | 0x400, {{5, 5}}, GM_ERR_INVALID_ENTITY_TYPE},
    {"multipart nil", GM_MULTIPART, {}, GM_ERR_INVALID_ENTITY_TYPE},
    {"nil with points", GM_NIL, {{5, 5}}, GM_ERR_INVALID_SHAPE},
    {"point without points", GM_POINT, {}, GM_ERR_TOO_FEW_POINTS},
    {"negative coordinate", GM_POINT, {{-5, 5}}, GM_ERR_COORD_OUT_OF_RANGE},
    {"coordinate beyond the range", GM_POINT, {{5, GM_MAX_SYSTEM_VALUE + 1}}, GM_ERR_COORD_OUT_OF_RANGE},
    {"separator first", GM_POINT | GM_MULTIPART, {kSep, {5, 5}}, GM_ERR_BAD_SEPARATOR},
    {"separator last", GM_POINT | GM_MULTIPART, {{5, 5}, kSep}, GM_ERR_BAD_SEPARATOR},
    {"separators doubled", GM_POINT | GM_MULTIPART, {{5, 5}, kSep, kSep, {6, 6}}, GM_ERR_BAD_SEPARATOR},
    {"two parts, single-part kind", GM_POINT, {{5, 5}, kSep, {6, 6}}, GM_ERR_PART_COUNT},
    {"point part of two points", GM_POINT, {{5, 5}, {6, 6}}, GM_ERR_TOO_MANY_POINTS},
    {"line of one point", GM_LINE, {{5, 5}}, GM_ERR_TOO_FEW_POINTS},
    {"line of one place", GM_LINE, {{5, 5}, {5, 5}, {5, 5}}, GM_ERR_TOO_FEW_POINTS},
    {"simple line crossing itself", GM_SIMPLE_LINE, {{0, 0}, {10, 10}, {0, 10}, {10, 0}},
     GM_ERR_SELF_INTERSECTING},
    {"ring not closed", GM_AREA, {{0, 0}, {10, 0}, {10, 10}, {0, 10}}, GM_ERR_POLYGON_NOT_CLOSED},
    {"ring of three points", GM_AREA, {{0, 0}, {10, 0}, {0, 0}}, GM_ERR_TOO_FEW_POINTS},
    {"ring without area", GM_AREA, {{0, 0}, {10, 0}, {20, 0}, {0, 0}}, GM_ERR_POLYGON_NO_AREA},
    {"bow tie of equal lobes", GM_AREA, {{0, 0}, {10, 10}, {10, 0}, {0, 10}, {0, 0}}, GM_ERR_SELF_INTERSECTING},
    {"bow tie", GM_AREA, {{0, 0}, {10, 10}, {10, 0}, {0, 20}, {0, 0}}, GM_ERR_SELF_INTERSECTING},
    {"hole outside the shell", GM_AREA, join({kSquare, box(300, 300, 310, 310)}, false),
     GM_ERR_SHELL_NOT_ENCLOSING},
    {"hole inside a hole", GM_AREA, join({kSquare, box(110, 110, 190, 190), box(120, 120, 130, 130)}, false),
     GM_ERR_POLYGON_OVERLAP},
    {"parts overlap", GM_AREA | GM_MULTIPART, join({kSquare, box(150, 150, 250, 250)}, true),
     GM_ERR_MULTIPART_OVERLAP},
    {"part inside a part", GM_AREA | GM_MULTIPART, join({kSquare, box(120, 120, 130, 130)}, true),
     GM_ERR_MULTIPART_OVERLAP},
};

TEST(GmsShapeVerify, EachBrokenRuleGivesItsCode) {
  for (const VerifyCase& c : kVerifyCases) {
    auto s = shape(c.entity, c.points);
    EXPECT_EQ(GmsShapeVerify(s.get()), c.expected) << c.name;
  }
}

TEST(GmsShapeVerify, RecordsThatAreNoShapes) {
  auto s = shape(GM_POINT, {{5, 5}});
  s->numofpts = s->capacity + 1;  // beyond the arrays
  EXPECT_EQ(GmsShapeVerify(s.get()), GM_ERR_INVALID_SHAPE);
  // Each fault is undone before the next is made, so that a code can only come from the one under
  // test.
  s->numofpts = 1;
  s->tag = 0;
  EXPECT_EQ(GmsShapeVerify(s.get()), GM_ERR_INVALID_SHAPE_OBJECT);
  s->tag = GM_SHAPE_TAG;
  EXPECT_EQ(GmsShapeVerify(nullptr), GM_ERR_INVALID_SHAPE_OBJECT);
}

// An initialised shape of the reference, for generation.
ShapePtr blank(const GmCoordRef* ref) {
  GmShape* s = nullptr;
  EXPECT_EQ(GmShapeCreate(nullptr, &s), 0);
  EXPECT_EQ(GmsShapeInit(ref, s), 0);
  return ShapePtr(s);
}

TEST(GmShapeGenerate, PointsInSystemUnitsWithZAndMeasures) {
  auto ref = reference(-180, -90, 1e6);
  ASSERT_EQ(GmCoordRefSetZ(ref.get(), -100, 10), 0);
  ASSERT_EQ(GmCoordRefSetM(ref.get(), 0, 100), 0);
  auto s = blank(ref.get());
  const GmPlanePoint pts[] = {{10.5, 20.25}, {-180, -90}, {0, 0}};
  const double z[] = {0, 1.5, -100};
  const double m[] = {2.5, NAN, 0};
  // A system value is (plane value - offset) * units: x is (10.5 + 180) * 1e6 = 190500000 and y
  // (20.25 + 90) * 1e6 = 110250000. z and m have offsets and scales of their own, (1.5 + 100) * 10
  // = 1015 and 2.5 * 100 = 250. A NaN measure becomes GM_NO_MEASURE.
  ASSERT_EQ(GmShapeGeneratePoint(3, pts, z, m, s.get()), 0);
  EXPECT_EQ(s->entity, GM_POINT | GM_MULTIPART);
  // Three points and two separators. z and m keep step with pts, so the second point's values are
  // at index 2.
  ASSERT_EQ(s->numofpts, 5);
  EXPECT_EQ(s->pts[0].x, 190500000);
  EXPECT_EQ(s->pts[0].y, 110250000);
  EXPECT_TRUE(s->pts[1].x == GM_PART_SEPARATOR && s->pts[1].y == GM_PART_SEPARATOR);
  EXPECT_EQ(s->pts[2].x, 0);
  EXPECT_EQ(s->z[0], 1000);
  EXPECT_EQ(s->z[2], 1015);
  EXPECT_EQ(s->m[0], 250);
  EXPECT_EQ(s->m[2], GM_NO_MEASURE);
  EXPECT_EQ(s->envelope.minx, 0);
  EXPECT_EQ(s->envelope.maxy, 110250000);

  // Generating again into the same shape replaces its content: a single point drops the multipart
  // flag, and the z and m arrays go when none are given.
  ASSERT_EQ(GmShapeGeneratePoint(1, pts, nullptr, nullptr, s.get()), 0);
  EXPECT_EQ(s->entity, GM_POINT);
  EXPECT_EQ(s->numofpts, 1);
  EXPECT_EQ(s->z, nullptr);
  EXPECT_EQ(s->m, nullptr);
}

TEST(GmShapeGenerate, CoordinatesBeyondTheRangeAreRefusedOrTruncated) {
  auto ref = reference(0, 0, 10);
  auto s = blank(ref.get());
  const GmPlanePoint pts[] = {{-1, 5}, {1e9, 5}};
  // -1 * 10 = -10 lies below the range and 1e9 * 10 = 1e10 above it, beyond int32_t as well.
  EXPECT_EQ(GmShapeGenerateSimpleLine(2, 1, nullptr, pts, nullptr, nullptr, s.get()), GM_ERR_COORD_OUT_OF_RANGE);
  EXPECT_TRUE(GmShapeIsNil(s.get()));

  GmGlobalCoordinateTruncationFlag = 1;
  const int rc = GmShapeGenerateSimpleLine(2, 1, nullptr, pts, nullptr, nullptr, s.get());
  // The flag is global, so it is cleared before the assertion: ASSERT_EQ returns on failure and
  // would leave truncation on for later tests.
  GmGlobalCoordinateTruncationFlag = 0;
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(s->pts[0].x, GM_MIN_SYSTEM_VALUE);
  EXPECT_EQ(s->pts[1].x, GM_MAX_SYSTEM_VALUE);

  const GmPlanePoint nan_point[] = {{NAN, 1}};
  GmGlobalCoordinateTruncationFlag = 1;
  // NaN has no nearer edge to be cut to, so it is refused even with truncation on.
  EXPECT_EQ(GmShapeGeneratePoint(1, nan_point, nullptr, nullptr, s.get()), GM_ERR_COORD_OUT_OF_RANGE);
  GmGlobalCoordinateTruncationFlag = 0;
}

TEST(GmShapeGenerate, LinesByPartsAndTheirChecks) {
  auto s = blank(nullptr);
  const GmPlanePoint pts[] = {{0, 0}, {10, 10}, {20, 0}, {30, 10}, {40, 0}};
  // The second part starts at input point 2, so the parts have 2 and 3 points. With the separator
  // that makes 6, and input point 2 (x = 20) moves to index 3.
  const int32_t offsets[] = {0, 2};
  ASSERT_EQ(GmShapeGenerateLine(5, 2, offsets, pts, nullptr, nullptr, s.get()), 0);
  EXPECT_EQ(s->entity, GM_LINE | GM_MULTIPART);
  ASSERT_EQ(s->numofpts, 6);
  EXPECT_EQ(s->pts[2].x, GM_PART_SEPARATOR);
  EXPECT_EQ(s->pts[3].x, 20);

  const GmPlanePoint bow[] = {{0, 0}, {10, 10}, {0, 10}, {10, 0}};
  // The path crosses itself at (5, 5), which a simple line must not do and a plain line may.
  EXPECT_EQ(GmShapeGenerateSimpleLine(4, 1, nullptr, bow, nullptr, nullptr, s.get()), GM_ERR_SELF_INTERSECTING);
  EXPECT_TRUE(GmShapeIsNil(s.get()));
  EXPECT_EQ(GmShapeGenerateLine(4, 1, nullptr, bow, nullptr, nullptr, s.get()), 0);

  // Offsets must start at 0, rise strictly and stay below the point count: same leaves the first
  // part empty, late begins at 1, and beyond puts the second part at 5 when there are only points
  // 0 to 4.
  const int32_t same[] = {0, 0}, late[] = {1, 3}, beyond[] = {0, 5};
  EXPECT_EQ(GmShapeGenerateLine(5, 2, same, pts, nullptr, nullptr, s.get()), GM_ERR_INVALID_PART_OFFSET);
  EXPECT_EQ(GmShapeGenerateLine(5, 2, late, pts, nullptr, nullptr, s.get()), GM_ERR_INVALID_PART_OFFSET);
  EXPECT_EQ(GmShapeGenerateLine(5, 2, beyond, pts, nullptr, nullptr, s.get()), GM_ERR_INVALID_PART_OFFSET);
  EXPECT_EQ(GmShapeGenerateLine(5, 2, nullptr, pts, nullptr, nullptr, s.get()), GM_ERR_INVALID_POINTER);
  EXPECT_EQ(GmShapeGenerateLine(5, 0, nullptr, pts, nullptr, nullptr, s.get()), GM_ERR_PART_COUNT);
  EXPECT_EQ(GmShapeGenerateLine(0, 1, nullptr, pts, nullptr, nullptr, s.get()), GM_ERR_TOO_FEW_POINTS);
  EXPECT_EQ(GmShapeGenerateLine(1, 1, nullptr, pts, nullptr, nullptr, s.get()), GM_ERR_TOO_FEW_POINTS);
  EXPECT_EQ(GmShapeGenerateLine(2, 1, nullptr, nullptr, nullptr, nullptr, s.get()), GM_ERR_INVALID_POINTER);

  GmShape not_initialised{};
  EXPECT_EQ(GmShapeGenerateLine(2, 1, nullptr, pts, nullptr, nullptr, &not_initialised),
            GM_ERR_INVALID_SHAPE_OBJECT);
}

TEST(GmShapeGenerate, PolygonWithAHole) {
  auto s = blank(nullptr);
  const GmPlanePoint pts[] = {{0, 0},   {100, 0},  {100, 100}, {0, 100},  {0, 0},
                              {30, 30}, {30, 70},  {70, 70},   {70, 30},  {30, 30}};
  // One part and no offsets: the hole begins after the point that closes the shell, which is found
  // from the coordinates alone. The area is 10000 - 1600 = 8400.
  ASSERT_EQ(GmShapeGeneratePolygon(10, 1, nullptr, pts, nullptr, nullptr, s.get()), 0);
  double area = 0;
  ASSERT_EQ(GmShapeGetArea(s.get(), 0, &area), 0);
  EXPECT_DOUBLE_EQ(area, 100 * 100 - 40 * 40);
}

TEST(GmShapeGenerateRectangle, TheSearchShapeOfAnEnvelope) {
  auto ref = reference(-1000, -2000, 100);
  auto s = blank(ref.get());
  const GmPlaneEnvelope e{1, 2, 3, 4};
  // The ring has five points because it repeats its first. minx is (1 + 1000) * 100 = 100100, maxy
  // is (4 + 2000) * 100 = 200400, and the area comes back in plane units, (3 - 1) * (4 - 2) = 4.
  ASSERT_EQ(GmShapeGenerateRectangle(&e, s.get()), 0);
  EXPECT_EQ(s->entity, GM_AREA);
  EXPECT_EQ(s->numofpts, 5);
  EXPECT_EQ(s->envelope.minx, 100100);
  EXPECT_EQ(s->envelope.maxy, 200400);
  double area = 0;
  ASSERT_EQ(GmShapeGetArea(s.get(), 0, &area), 0);
  EXPECT_DOUBLE_EQ(area, 4);

  // flat has equal y values, so it is in order but encloses nothing; in inverted, minx 3 exceeds
  // maxx 1. NaN compares false with everything, so a plain test for minimum > maximum would not
  // catch it.
  const GmPlaneEnvelope flat{1, 2, 3, 2}, inverted{3, 2, 1, 4}, with_nan{1, NAN, 3, 4};
  EXPECT_EQ(GmShapeGenerateRectangle(&flat, s.get()), GM_ERR_POLYGON_NO_AREA);
  EXPECT_EQ(GmShapeGenerateRectangle(&inverted, s.get()), GM_ERR_INVALID_ENVELOPE);
  EXPECT_EQ(GmShapeGenerateRectangle(&with_nan, s.get()), GM_ERR_INVALID_ENVELOPE);
  EXPECT_EQ(GmShapeGenerateRectangle(nullptr, s.get()), GM_ERR_INVALID_POINTER);
}

// The search shape of a system-unit envelope: converted to plane values and generated again, it
// has the same envelope, up to the edges of the range.
TEST(GmShapeGenerateRectangle, SystemEnvelopeRoundTripsThroughPlaneValues) {
  const double units[] = {1, 1000, 1e7, 2147483647.0};
  // The first envelope fills the whole range and the last is one unit wide at its upper end, where
  // an error of one unit would leave the range or flatten the rectangle.
  const GmEnvelope envelopes[] = {{GM_MIN_SYSTEM_VALUE, GM_MIN_SYSTEM_VALUE, GM_MAX_SYSTEM_VALUE, GM_MAX_SYSTEM_VALUE},
                                  {1, 2, 3, 4},
                                  {GM_MAX_SYSTEM_VALUE - 1, 0, GM_MAX_SYSTEM_VALUE, 1}};
  for (double u : units) {
    auto ref = reference(-180.25, 42.5, u);
    auto s = blank(ref.get());
    double round = 0, half = 0;
    ASSERT_EQ(GmsCalcCRound(u, &round), 0);
    ASSERT_EQ(GmsCalcHalfSU(round, &half), 0);
    for (const GmEnvelope& e : envelopes) {
      GmPlaneEnvelope p{};
      // With 1000 units, a system x of 3 becomes about -180.25 + 3 / 1000 = -180.247, and
      // generation has to turn that back into exactly 3 in spite of floating-point rounding.
      ASSERT_EQ(GmsValueToPlane(ref->falsex, u, round, half, e.minx, &p.minx), 0);
      ASSERT_EQ(GmsValueToPlane(ref->falsey, u, round, half, e.miny, &p.miny), 0);
      ASSERT_EQ(GmsValueToPlane(ref->falsex, u, round, half, e.maxx, &p.maxx), 0);
      ASSERT_EQ(GmsValueToPlane(ref->falsey, u, round, half, e.maxy, &p.maxy), 0);
      ASSERT_EQ(GmShapeGenerateRectangle(&p, s.get()), 0) << u;
      EXPECT_EQ(std::memcmp(&s->envelope, &e, sizeof e), 0) << "units " << u << " minx " << e.minx;
    }
  }
}

}  // namespace

namespace {

// Random records from outside: verification answers 0 or a library code and never fails on its
// own; a shape it accepts can be tested by every search method without an error.
TEST(GmsShapeVerify, RandomShapesAreCheckedAndAcceptedOnesAreTestable) {
  uint32_t seed = 12345;
  auto next = [&seed](uint32_t range) { return ((seed = seed * 1664525u + 1013904223u) >> 8) % range; };
  const int16_t kinds[] = {GM_NIL, GM_POINT, GM_LINE, GM_SIMPLE_LINE, GM_AREA};
  // A rectangle, a triangle, a line and a multipoint, all within 0 to 79, the range of the random
  // coordinates, so that shapes and filters often come near each other. The rounds take the
  // filters in turn.
  ShapePtr filters[] = {shape(GM_AREA, box(20, 20, 60, 60)),
                        shape(GM_AREA, {{10, 10}, {70, 20}, {30, 70}, {10, 10}}),
                        shape(GM_LINE, {{0, 40}, {40, 40}, {40, 0}, {79, 79}}),
                        shape(GM_POINT | GM_MULTIPART, {{40, 40}, kSep, {10, 70}})};
  int accepted = 0;
  for (int round = 0; round < 3000; ++round) {
    const int16_t entity = static_cast<int16_t>(kinds[next(5)] | (next(2) ? GM_MULTIPART : 0));
    std::vector<GmPoint> pts;
    const uint32_t n = next(12);
    for (uint32_t i = 0; i < n; ++i) {
      // About one entry in eight is a separator wherever it falls, so first, last and doubled
      // separators can occur as well as proper ones.
      if (next(8) == 0) pts.push_back(kSep);
      else pts.push_back({static_cast<int32_t>(next(80)), static_cast<int32_t>(next(80))});
    }
    // Every third area gets a closed ring, so that many are accepted.
    if ((entity & 0xff) == GM_AREA && round % 3 == 0 && !pts.empty() && !(pts[0].x == -1)) pts.push_back(pts[0]);
    auto s = shape(entity, pts);
    const int rc = GmsShapeVerify(s.get());
    ASSERT_TRUE(rc == 0 || (rc <= -2001 && rc >= -2049)) << rc;
    if (rc != 0) continue;
    ++accepted;
    GmSearchSpec spec{filters[round % 4].get(), nullptr};
    for (int32_t method : {2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 15, 16}) {
      // 0 and -1 are the only answers of a comparison that could be made, so an error code here
      // means that verification accepted a shape that cannot be tested.
      const int answer = GmsSrchComp(&spec, s.get(), method, nullptr, nullptr, 0);
      ASSERT_TRUE(answer == 0 || answer == -1) << "method " << method << " answer " << answer << " round " << round;
      char relation[GM_RELATION_SIZE];
      // Asking for the matrix must not change the answer. Method 16 is the exception: it returns 0
      // once the matrix is computed.
      ASSERT_EQ(GmsSrchComp(&spec, s.get(), method, nullptr, relation, 1), method == 16 ? 0 : answer)
          << "method " << method << " round " << round;
    }
    GmsSearchSpecFree(&spec);
  }
  // Guards against a run in which nearly everything is refused and the loop above compares almost
  // nothing.
  EXPECT_GT(accepted, 300);
}

}  // namespace
