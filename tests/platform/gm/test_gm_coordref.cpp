// Coordinate references: duplicate, reset, set by description, the rounding values, and value and
// envelope conversions up to the edges of the system-unit range.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

#include "platform/gm/gm_test_shapes.h"

namespace {

using namespace gmtest;

// Every field set here differs from what the target holds beforehand, and the text is changed on
// one side afterwards, so the test separates a real deep copy from shared memory.
TEST(GmCoordRefDuplicate, CopiesValuesAndDescriptionDeeply) {
  auto source = reference(-180, -90, 1e6);
  ASSERT_EQ(GmCoordRefSetZ(source.get(), -100, 1000), 0);
  ASSERT_EQ(GmCoordRefSetM(source.get(), 5, 10), 0);
  ASSERT_EQ(GmCoordRefSetByDescription(source.get(), "GEOGCS[\"GCS_WGS_1984\"]"), 0);
  source->srid = 7;
  source->id = 4326;

  // The target starts with its own origin, units and text, so equality after the call can only
  // come from the copy, and an existing description has to be replaced.
  RefPtr copy = reference(0, 0, 1);
  ASSERT_EQ(GmCoordRefSetByDescription(copy.get(), "PROJCS[\"other\"]"), 0);
  ASSERT_EQ(GmCoordRefDuplicate(source.get(), copy.get()), 0);
  EXPECT_TRUE(GmCoordRefIsEqual(source.get(), copy.get()));
  EXPECT_EQ(copy->srid, 7);
  EXPECT_EQ(copy->id, 4326);
  // The rounding values are compared with the source's own, not with fixed numbers: this checks
  // the copying, while the GmsCalcCRound test checks the calculation.
  EXPECT_EQ(copy->xyround, source->xyround);
  EXPECT_EQ(copy->mhalfsu, source->mhalfsu);
  EXPECT_NE(copy->srtext, source->srtext);
  // Writing into the source's buffer must not reach the copy. It also shows that equality looks at
  // the text, since nothing else differs now.
  source->srtext[0] = 'X';
  EXPECT_FALSE(GmCoordRefIsEqual(source.get(), copy.get()));

  // A source without a description leaves the copy without one.
  auto plain = reference(1, 2, 3);
  // The copy still holds the GEOGCS text from above, so duplicating has to empty it and not merely
  // skip an absent description.
  ASSERT_EQ(GmCoordRefDuplicate(plain.get(), copy.get()), 0);
  EXPECT_STREQ(copy->srtext, "");
  EXPECT_TRUE(GmCoordRefIsEqual(plain.get(), copy.get()));

  EXPECT_EQ(GmCoordRefDuplicate(nullptr, copy.get()), GM_ERR_INVALID_COORDREF);
  EXPECT_EQ(GmCoordRefDuplicate(plain.get(), nullptr), GM_ERR_INVALID_COORDREF);
}

TEST(GmsCoordRefReset, ClearsValuesAndKeepsTheDescriptionBuffer) {
  auto ref = reference(10, 20, 100);
  ASSERT_EQ(GmCoordRefSetByDescription(ref.get(), "PROJCS[\"x\"]"), 0);
  ref->srid = 3;
  // Pointer and size are noted before the reset, because the buffer is to be emptied in place and
  // reused, not freed.
  char* buffer = ref->srtext;
  const int32_t size = ref->srtext_size;
  ASSERT_TRUE(GmsCoordRefIsActive(ref.get()));

  ASSERT_EQ(GmsCoordRefReset(ref.get()), 0);
  EXPECT_FALSE(GmsCoordRefIsActive(ref.get()));
  EXPECT_EQ(ref->srtext, buffer);
  EXPECT_EQ(ref->srtext_size, size);
  EXPECT_STREQ(ref->srtext, "");
  EXPECT_EQ(ref->falsex, 0);
  // Units of 0 can never be valid for a conversion, so a reset reference counts as inactive. The
  // tag has to survive, as the same structure is set up again below.
  EXPECT_EQ(ref->xyunits, 0);
  EXPECT_EQ(ref->srid, 0);
  EXPECT_EQ(ref->tag, GM_COORDREF_TAG);

  // Set up again, it is active once more.
  ASSERT_EQ(GmCoordRefSetXY(ref.get(), 0, 0, 10), 0);
  // Origin and units are enough to make a reference active; the description is still empty here.
  EXPECT_TRUE(GmsCoordRefIsActive(ref.get()));
  EXPECT_EQ(GmsCoordRefReset(nullptr), GM_ERR_INVALID_COORDREF);
  EXPECT_FALSE(GmsCoordRefIsActive(nullptr));
}

TEST(GmCoordRefSetByDescription, StoresTheTextAndRefusesWhatIsNoDescription) {
  auto ref = reference(1, 2, 3);
  ref->id = 99;
  char out[GM_DESCRIPTION_MAX];

  // GM_DESCRIPTION_MAX counts the terminating zero, so the longest text has one character less and
  // still fits into out.
  const std::string longest(GM_DESCRIPTION_MAX - 1, 'p');
  ASSERT_EQ(GmCoordRefSetByDescription(ref.get(), "GEOGCS[\"a\"]"), 0);
  ASSERT_EQ(GmCoordRefSetByDescription(ref.get(), longest.c_str()), 0);  // grows the buffer
  ASSERT_EQ(GmCoordRefGetDescription(ref.get(), out), 0);
  EXPECT_EQ(out, longest);
  EXPECT_EQ(ref->id, 99);  // the values stay
  EXPECT_EQ(ref->falsey, 2);

  // The reference's own text (as a received reference is rebuilt) is accepted as it is.
  ASSERT_EQ(GmCoordRefSetByDescription(ref.get(), ref->srtext), 0);
  // The argument was the destination buffer itself, so a setter that cleared or freed the buffer
  // before reading the text would lose it.
  EXPECT_EQ(std::string(ref->srtext), longest);

  const std::string too_long(GM_DESCRIPTION_MAX, 'p');
  EXPECT_EQ(GmCoordRefSetByDescription(ref.get(), too_long.c_str()), GM_ERR_INVALID_COORDSYS_DESCRIPTION);
  EXPECT_EQ(GmCoordRefSetByDescription(ref.get(), " GEOGCS"), GM_ERR_INVALID_COORDSYS_DESCRIPTION);
  EXPECT_EQ(std::string(ref->srtext), longest);  // a refused text changes nothing

  // An empty text is accepted and clears the description, unlike the refused texts above, which
  // leave it alone.
  ASSERT_EQ(GmCoordRefSetByDescription(ref.get(), ""), 0);
  EXPECT_STREQ(ref->srtext, "");

  // The catalogue's "UNKNOWN" is no coordinate system: such a reference equals one without text.
  auto plain = reference(1, 2, 3);
  // A real text goes in first, so the empty result below must come from setting "UNKNOWN".
  ASSERT_EQ(GmCoordRefSetByDescription(ref.get(), "GEOGCS[\"a\"]"), 0);
  ASSERT_EQ(GmCoordRefSetByDescription(ref.get(), "UNKNOWN"), 0);
  EXPECT_STREQ(ref->srtext, "");
  EXPECT_TRUE(GmCoordRefIsEqual(ref.get(), plain.get()));
  // The text as a reader of the catalogue copies it into the buffer: "UNKNOWN" alone is no
  // coordinate system, a text that only begins or ends like it is one.
  ASSERT_GE(ref->srtext_size, 10);
  for (const auto& [text, equal] : {std::pair<const char*, bool>{"UNKNOWN", true}, {"UNKNOWNS", false}, {"U", false},
                                    {"UNKNOW", false}, {"XUNKNOWN", false}}) {
    // Copying straight into the buffer goes around the setter, which would have turned "UNKNOWN"
    // into an empty text. The longest entry takes 8 characters and a zero, 9 bytes of the 10
    // asserted above.
    std::strcpy(ref->srtext, text);
    EXPECT_EQ(GmCoordRefIsEqual(ref.get(), plain.get()) != 0, equal) << text;
    // Only one side carries the text, so the comparison is made in both directions.
    EXPECT_EQ(GmCoordRefIsEqual(plain.get(), ref.get()) != 0, equal) << text;
  }
  EXPECT_EQ(GmCoordRefSetByDescription(ref.get(), nullptr), GM_ERR_INVALID_POINTER);
  EXPECT_EQ(GmCoordRefSetByDescription(nullptr, "x"), GM_ERR_INVALID_COORDREF);
}

TEST(GmsCalcCRound, OneSystemUnitAndItsHalf) {
  double round = 0, half = 0;
  // The rounding value is 1 / units, and the half is taken from that value and not from the units:
  // 1 / 1000 = 0.001, then 0.0005.
  ASSERT_EQ(GmsCalcCRound(1000, &round), 0);
  ASSERT_EQ(GmsCalcHalfSU(round, &half), 0);
  EXPECT_DOUBLE_EQ(round, 0.001);
  EXPECT_DOUBLE_EQ(half, 0.0005);
  ASSERT_EQ(GmsCalcCRound(0.5, &round), 0);  // units below 1: a system unit is 2 coordinate units
  EXPECT_DOUBLE_EQ(round, 2);

  // NaN is listed because it compares false with everything, so a check for units <= 0 alone would
  // let it pass.
  for (double bad : {0.0, -1.0, double(NAN), double(INFINITY)}) {
    EXPECT_EQ(GmsCalcCRound(bad, &round), GM_ERR_INVALID_SYSTEM_UNITS) << bad;
    // A failed call writes 0 over the earlier result, so no stale rounding value remains.
    EXPECT_EQ(round, 0);
    EXPECT_EQ(GmsCalcHalfSU(bad, &half), GM_ERR_INVALID_SYSTEM_UNITS) << bad;
  }
  EXPECT_EQ(GmsCalcCRound(10, nullptr), GM_ERR_INVALID_POINTER);
  EXPECT_EQ(GmsCalcHalfSU(0.1, nullptr), GM_ERR_INVALID_POINTER);
}

TEST(GmsValueToPlane, RoundTripsEverySystemValueUpToTheRangeEdges) {
  // The axes run from one coordinate unit per step to the whole range squeezed into one coordinate
  // unit: the last one maps 2147483647 steps onto -0.5 to 0.5.
  struct Axis {
    double origin, units;
  } axes[] = {{0, 1}, {-180, 1e6}, {-20037508.34, 100}, {1e6, 1000}, {-0.5, 2147483647.0}};
  const int32_t values[] = {GM_MIN_SYSTEM_VALUE, 1, 2, 999999, 1073741823, GM_MAX_SYSTEM_VALUE - 1,
                            GM_MAX_SYSTEM_VALUE};
  for (const Axis& a : axes) {
    double round = 0, half = 0;
    ASSERT_EQ(GmsCalcCRound(a.units, &round), 0);
    ASSERT_EQ(GmsCalcHalfSU(round, &half), 0);
    for (int32_t v : values) {
      double plane = 0;
      ASSERT_EQ(GmsValueToPlane(a.origin, a.units, round, half, v, &plane), 0);
      int32_t back = -1;
      // The plane value may fall just below the exact one in floating point, so converting back
      // has to round to the nearest step; cutting off would give v - 1.
      ASSERT_EQ(GmsValueToSystem(a.origin, a.units, plane, &back), 0);
      EXPECT_EQ(back, v) << "origin " << a.origin << " units " << a.units;
    }
  }
  double plane = 0;
  // 100 + 505 / 10 = 150.5.
  ASSERT_EQ(GmsValueToPlane(100, 10, 0.1, 0.05, 505, &plane), 0);
  EXPECT_DOUBLE_EQ(plane, 150.5);
  EXPECT_EQ(GmsValueToPlane(0, 0, 0, 0, 1, &plane), GM_ERR_INVALID_SYSTEM_UNITS);
  EXPECT_EQ(GmsValueToPlane(0, 1, 1, 0.5, 1, nullptr), GM_ERR_INVALID_POINTER);
}

TEST(GmsEnvelopeToSystem, ConvertsEachValueAndSaturatesBeyondTheRange) {
  auto ref = reference(-1000, 500, 1000);
  struct Case {
    GmPlaneEnvelope plane;
    GmEnvelope system;
  } cases[] = {
      {{-1000, 500, -999.5, 501.25}, {0, 0, 500, 1250}},
      {{-1000.0004, 500.0006, 2146483.646, 2147983.646}, {0, 1, GM_MAX_SYSTEM_VALUE, GM_MAX_SYSTEM_VALUE}},
      // Beyond int32 the values saturate, so a window larger than the grid still covers it.
      {{-1e12, -1e12, 1e12, 1e12}, {-2147483647, -2147483647, 2147483647, 2147483647}},
      // The empty running extent stays empty, and an inverted envelope stays inverted.
      {{2147483647.0, 2147483647.0, 0, 0}, {2147483647, 2147483647, 1000000, -500000}},
      {{0, 600, -500, 550}, {1000000, 100000, 500000, 50000}},
  };
  // System value = (plane - origin) * units, rounded to nearest: -999.5 gives 0.5 * 1000 = 500,
  // and 500.0006 gives 0.6, so 1. Saturation stops at -2147483647 on the low side, the mirror of
  // the high side and not the lowest int32.
  for (const Case& c : cases) {
    GmEnvelope out{};
    ASSERT_EQ(GmsEnvelopeToSystem(ref.get(), &c.plane, &out), 0);
    EXPECT_EQ(out.minx, c.system.minx);
    EXPECT_EQ(out.miny, c.system.miny);
    EXPECT_EQ(out.maxx, c.system.maxx);
    EXPECT_EQ(out.maxy, c.system.maxy);
  }
  GmEnvelope out{};
  // NaN has no side to saturate to, so a single one fails the call, where 1e12 is merely clamped.
  const GmPlaneEnvelope with_nan{0, NAN, 1, 1};
  EXPECT_EQ(GmsEnvelopeToSystem(ref.get(), &with_nan, &out), GM_ERR_COORD_OUT_OF_RANGE);
  GmCoordRef* inactive = nullptr;
  // A newly created reference has no units yet and is refused until they are set.
  ASSERT_EQ(GmCoordRefCreate(&inactive), 0);
  EXPECT_EQ(GmsEnvelopeToSystem(inactive, &cases[0].plane, &out), GM_ERR_INVALID_COORDREF);
  EXPECT_EQ(GmsEnvelopeToSystem(ref.get(), nullptr, &out), GM_ERR_INVALID_POINTER);
  GmCoordRefFree(inactive);
}

TEST(GmsEnvelopeToPlane, InverseOfToSystemAtTheRangeEdges) {
  auto ref = reference(-180, -90, 1e7);
  // Neighbouring values at both ends of the range make an error of a single step visible.
  const GmEnvelope system{GM_MIN_SYSTEM_VALUE, 1, GM_MAX_SYSTEM_VALUE - 1, GM_MAX_SYSTEM_VALUE};
  GmPlaneEnvelope plane{};
  ASSERT_EQ(GmsEnvelopeToPlane(ref.get(), &system, &plane), 0);
  EXPECT_DOUBLE_EQ(plane.minx, -180);
  // With 1e7 units per degree the upper edge lies at about -90 + 214.748 = 124.748.
  EXPECT_DOUBLE_EQ(plane.maxy, -90 + GM_MAX_SYSTEM_VALUE / 1e7);
  GmEnvelope back{};
  ASSERT_EQ(GmsEnvelopeToSystem(ref.get(), &plane, &back), 0);
  EXPECT_EQ(std::memcmp(&back, &system, sizeof back), 0);

  GmCoordRef* inactive = nullptr;
  ASSERT_EQ(GmCoordRefCreate(&inactive), 0);
  EXPECT_EQ(GmsEnvelopeToPlane(inactive, &system, &plane), GM_ERR_INVALID_COORDREF);
  GmCoordRefFree(inactive);
}

}  // namespace
