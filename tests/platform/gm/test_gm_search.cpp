// Relations by search method against the method table of platform/gm/README.md: each pair of a
// filter and a feature carries the expected answer of methods 2 to 13 and 15.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <string>
#include <thread>

#include "platform/gm/gm_test_shapes.h"

namespace {

using namespace gmtest;

// Tests how a filter shape and a feature shape relate under numbered search methods, and how a
// relation matrix is judged by a relation text. A query runs through a specification that holds
// the filter and a work area: GmsEnvSect tries to decide from envelopes alone, GmsSrchComp gives
// the exact answer, and GmsSearchSpecFree releases what was kept. For a relation method, 0 means
// that it holds and -1 that it does not; errors have codes of their own. The pair table drives
// both the single-threaded and the threaded test.
constexpr int32_t kMethods[] = {2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 15};

// A character's position is the index into kMethods, not the method number: index 11 is method 13
// and index 12 is method 15. A method added to kMethods needs a new character in every row,
// otherwise the terminating zero is read there as "does not hold".
struct Pair {
  const char* name;
  int16_t filter_entity;
  std::vector<GmPoint> filter;
  int16_t feature_entity;
  std::vector<GmPoint> feature;
  // One character per method of kMethods: '1' the relation holds.
  const char* expected;
};

const std::vector<GmPoint> kSquare = box(100, 100, 200, 200);
const std::vector<GmPoint> kSquareWithHole = join({box(100, 100, 200, 200), box(130, 130, 170, 170)}, false);
const std::vector<GmPoint> kTwoSquares = join({box(100, 100, 150, 150), box(300, 100, 350, 150)}, true);

// Read a row by its ones: "1001111010100" has them at indices 0, 3, 4, 5, 6, 8 and 10, so methods
// 2, 5, 6, 7, 8, 10 and 12 hold. Filter and feature are not interchangeable: with the two squares
// swapped, the next row loses 10 and 12 and gains 9, 11 and 13. Method 15 holds only in the two
// rows of identical shapes.
const Pair kPairs[] = {
    //                                                                           methods: 2345678911111
    //                                                                                           012345
    {"area contains area", GM_AREA, kSquare, GM_AREA, box(120, 120, 180, 180), "1001111010100"},
    {"area within area", GM_AREA, box(120, 120, 180, 180), GM_AREA, kSquare, "1001111101010"},
    {"areas touch along an edge", GM_AREA, kSquare, GM_AREA, box(200, 100, 300, 200), "1011100000000"},
    {"areas touch at a corner", GM_AREA, kSquare, GM_AREA, box(200, 200, 300, 300), "1101100000000"},
    {"areas overlap", GM_AREA, kSquare, GM_AREA, box(150, 150, 250, 250), "1101110000000"},
    {"bars cross without a vertex inside", GM_AREA, box(100, 200, 400, 250), GM_AREA, box(200, 100, 250, 400),
     "0101110000000"},
    {"areas disjoint", GM_AREA, kSquare, GM_AREA, box(300, 300, 400, 400), "0000000000000"},
    {"envelopes overlap, shapes do not", GM_AREA, {{100, 100}, {200, 100}, {100, 200}, {100, 100}}, GM_AREA,
     box(180, 180, 190, 190), "0000000000000"},
    {"identical areas", GM_AREA, kSquare, GM_AREA, {{200, 200}, {100, 200}, {100, 100}, {200, 100}, {200, 200}},
     "1011110110011"},
    {"line crosses area", GM_AREA, kSquare, GM_LINE, {{50, 150}, {250, 150}}, "0101110000000"},
    {"line inside area", GM_AREA, kSquare, GM_LINE, {{120, 120}, {180, 150}}, "1001111010100"},
    {"line along the outline", GM_AREA, kSquare, GM_SIMPLE_LINE, {{100, 120}, {100, 180}}, "1011100000000"},
    {"point inside area", GM_POINT, {{150, 150}}, GM_AREA, kSquare, "1001111101010"},
    {"point on the outline", GM_POINT, {{100, 150}}, GM_AREA, kSquare, "1001100000010"},
    {"identical points", GM_POINT, {{150, 150}}, GM_POINT, {{150, 150}}, "1001110110011"},
    {"lines cross", GM_LINE, {{100, 100}, {200, 200}}, GM_LINE, {{100, 200}, {200, 100}}, "0101110000000"},
    {"lines meet at an end", GM_LINE, {{100, 100}, {200, 200}}, GM_LINE, {{200, 200}, {300, 100}},
     "1001100000000"},
    {"point in the hole", GM_AREA, kSquareWithHole, GM_POINT, {{150, 150}}, "0000000000000"},
    {"point in the area around the hole", GM_AREA, kSquareWithHole, GM_POINT, {{115, 115}}, "1001111010100"},
    {"area across the hole's outline", GM_AREA, kSquareWithHole, GM_AREA, box(120, 120, 140, 140),
     "1101110000000"},
    {"point in the second part", GM_AREA | GM_MULTIPART, kTwoSquares, GM_POINT, {{320, 120}}, "1001111010100"},
    {"point between the parts", GM_AREA | GM_MULTIPART, kTwoSquares, GM_POINT, {{200, 120}}, "0000000000000"},
    {"multipoint half inside", GM_AREA, kSquare, GM_POINT | GM_MULTIPART, {{150, 150}, kSep, {300, 300}},
     "1001111000000"},
};

int32_t holds_bit(bool holds) { return holds ? GM_REL_HOLDS : 0; }

TEST(GmsSrchComp, EveryMethodAgainstTheTableOfPairs) {
  for (const Pair& p : kPairs) {
    auto filter = shape(p.filter_entity, p.filter);
    auto feature = shape(p.feature_entity, p.feature);
    ASSERT_EQ(GmsShapeVerify(filter.get()), 0) << p.name;
    ASSERT_EQ(GmsShapeVerify(feature.get()), 0) << p.name;
    GmSearchSpec spec{filter.get(), nullptr};
    for (size_t i = 0; i < std::size(kMethods); ++i) {
      const int32_t method = kMethods[i];
      const bool expected = p.expected[i] == '1';
      const std::string where = std::string(p.name) + ", method " + std::to_string(method);

      // -7 is neither 0 nor GM_REL_HOLDS, so a call that left the mask unwritten would show, also
      // when the answer is -1.
      int32_t mask = -7;
      EXPECT_EQ(GmsSrchComp(&spec, feature.get(), method, &mask, nullptr, 0), expected ? 0 : -1) << where;
      EXPECT_EQ(mask, holds_bit(expected)) << where;

      // With every fact asked for, the answer comes from the matrix and the same facts.
      char relation[GM_RELATION_SIZE];
      // The last argument 1 asks for every fact, so the mask may carry more bits than GM_REL_HOLDS
      // and only that one is compared.
      EXPECT_EQ(GmsSrchComp(&spec, feature.get(), method, &mask, relation, 1), expected ? 0 : -1) << where;
      EXPECT_EQ(mask & GM_REL_HOLDS, holds_bit(expected)) << where;
      EXPECT_EQ(std::strlen(relation), 9u) << where;

      // The envelope test never refuses what holds, and settles only what holds.
      const int env = GmsEnvSect(&spec, &feature->envelope, method);
      // The checks run one way: GM_ENV_MAY_HOLD fits either answer, while GM_ENV_CANNOT_HOLD on a
      // pair that holds would lose a feature from a query.
      if (expected) {
        EXPECT_NE(env, GM_ENV_CANNOT_HOLD) << where;
      }
      if (env == GM_ENV_HOLDS) {
        EXPECT_TRUE(expected) << where;
      }
    }
    EXPECT_EQ(GmsSearchSpecFree(&spec), 0);
    EXPECT_EQ(spec.work, nullptr);
  }
}

TEST(GmsSrchComp, FactsOfTheMaskFollowTheMatrix) {
  auto filter = shape(GM_AREA, kSquare);
  auto inner = shape(GM_AREA, box(120, 120, 180, 180));
  GmSearchSpec spec{filter.get(), nullptr};
  int32_t mask = 0;
  char relation[GM_RELATION_SIZE];
  ASSERT_EQ(GmsSrchComp(&spec, inner.get(), GM_SM_ET_OR_II, &mask, relation, 1), 0);
  // Rows are the filter's interior, boundary and exterior, columns those of the feature. 212 says
  // that the square's interior meets the inner one's interior, outline and exterior; FF1 that its
  // outline meets only the exterior; FF2 that nothing of the inner square lies outside.
  EXPECT_STREQ(relation, "212FF1FF2");
  // GM_REL_COMMON_VERTEX is set although the outlines do not meet (the middle cell is F), so the
  // bit does not depend on touching boundaries.
  EXPECT_EQ(mask, GM_REL_INTERSECT | GM_REL_COMMON_VERTEX | GM_REL_INTERIOR | GM_REL_FEATURE_WITHIN |
                      GM_REL_FEATURE_INSIDE | GM_REL_HOLDS);

  // The envelope-settled pass stores a subset of these facts: it holds, interiors meet.
  EXPECT_EQ(GM_REL_ENVELOPE_PASS, 36992);
  EXPECT_EQ(GmsEnvSect(&spec, &inner->envelope, GM_SM_ET_OR_II), GM_ENV_HOLDS);
  // 36992 is 32768 + 4096 + 128. Clearing the bits in mask and GM_REL_BY_ENVELOPE must leave
  // nothing, or the envelope pass would claim a fact that the exact comparison denies.
  EXPECT_EQ(GM_REL_ENVELOPE_PASS & ~(mask | GM_REL_BY_ENVELOPE), 0);

  // Method 16 computes the matrix and its facts; holding is the relation text's business.
  auto far = shape(GM_AREA, box(300, 300, 400, 400));
  // The call returns 0 although the squares are apart, and writes the matrix even with the last
  // argument at 0. The mask still holds the facts of the earlier call and must come back as 0.
  ASSERT_EQ(GmsSrchComp(&spec, far.get(), GM_SM_CBM, &mask, relation, 0), 0);
  EXPECT_STREQ(relation, "FF2FF1212");
  EXPECT_EQ(mask, 0);
  EXPECT_EQ(GmEvaluateRelation(GM_AREA, GM_AREA, mask, relation, "disjoint"), 1);
  GmsSearchSpecFree(&spec);
}

TEST(GmsEnvSect, EnvelopesDecideWhatTheyCan) {
  auto rectangle = shape(GM_AREA, kSquare);
  // The triangle has the same envelope as the square, 100 to 200 both ways, so where rect and tri
  // differ it is by the filter's form alone.
  auto triangle = shape(GM_AREA, {{100, 100}, {200, 100}, {100, 200}, {100, 100}});
  auto point = shape(GM_POINT, {{150, 150}});
  GmSearchSpec rect{rectangle.get(), nullptr}, tri{triangle.get(), nullptr}, pt{point.get(), nullptr};
  const GmEnvelope inside{120, 120, 130, 130}, across{150, 150, 250, 250}, outside{300, 300, 400, 400};
  const GmEnvelope on_edge{100, 120, 130, 130};
  struct Case {
    GmSearchSpec* spec;
    const GmEnvelope* feature;
    int32_t method;
    int expected;
  } cases[] = {
      {&rect, &inside, GM_SM_ENVP, GM_ENV_MAY_HOLD},  // overlap is all; 4096 promises the interior
      {&rect, &outside, GM_SM_ENVP, GM_ENV_CANNOT_HOLD},
      {&rect, &outside, GM_SM_CBM, GM_ENV_MAY_HOLD},  // "disjoint" may be asked
      {&rect, &inside, GM_SM_SC, GM_ENV_HOLDS},
      {&rect, &on_edge, GM_SM_SC, GM_ENV_MAY_HOLD},  // touches the outline: not settled
      {&rect, &across, GM_SM_SC, GM_ENV_CANNOT_HOLD},
      {&rect, &inside, GM_SM_LCROSS, GM_ENV_CANNOT_HOLD},
      {&rect, &inside, GM_SM_PC, GM_ENV_CANNOT_HOLD},
      {&rect, &across, GM_SM_ET_OR_II, GM_ENV_MAY_HOLD},
      {&rect, &inside, GM_SM_IDENTICAL, GM_ENV_CANNOT_HOLD},
      {&rect, &rectangle->envelope, GM_SM_IDENTICAL, GM_ENV_MAY_HOLD},
      {&tri, &inside, GM_SM_SC, GM_ENV_MAY_HOLD},  // not a rectangle: the exact test decides
      {&pt, &across, GM_SM_LCROSS, GM_ENV_CANNOT_HOLD},
      {&pt, &across, GM_SM_PIP, GM_ENV_MAY_HOLD},
      {&pt, &inside, GM_SM_PIP, GM_ENV_CANNOT_HOLD},
      {&rect, &inside, 14, GM_ERR_INVALID_SEARCH_METHOD},
      {&rect, &inside, 17, GM_ERR_INVALID_SEARCH_METHOD},
  };
  // For the point at (150, 150), across begins exactly there and so may hold, while inside ends at
  // 130 and cannot. Methods 14 and 17 give an error code through the same int as the verdicts, so
  // a caller has to tell them apart.
  for (const Case& c : cases)
    EXPECT_EQ(GmsEnvSect(c.spec, c.feature, c.method), c.expected) << "method " << c.method;
  GmsSearchSpecFree(&rect);
  GmsSearchSpecFree(&tri);
  GmsSearchSpecFree(&pt);
}

TEST(GmsSrchComp, RefusesWhatItCannotTest) {
  auto filter = shape(GM_AREA, kSquare);
  auto feature = shape(GM_POINT, {{150, 150}});
  GmSearchSpec spec{filter.get(), nullptr};
  int32_t mask = 0;
  EXPECT_EQ(GmsSrchComp(&spec, feature.get(), 14, &mask, nullptr, 0), GM_ERR_INVALID_SEARCH_METHOD);
  EXPECT_EQ(GmsSrchComp(&spec, nullptr, GM_SM_SC, &mask, nullptr, 0), GM_ERR_INVALID_SHAPE_OBJECT);
  EXPECT_EQ(GmsSrchComp(nullptr, feature.get(), GM_SM_SC, &mask, nullptr, 0), GM_ERR_INVALID_POINTER);
  GmSearchSpec empty{nullptr, nullptr};
  EXPECT_EQ(GmsSrchComp(&empty, feature.get(), GM_SM_SC, &mask, nullptr, 0), GM_ERR_INVALID_SHAPE_OBJECT);

  auto bad_count = shape(GM_POINT, {{150, 150}});
  // A count above the capacity would lead a reader past the arrays, so the record is refused as an
  // invalid shape.
  bad_count->numofpts = bad_count->capacity + 1;
  EXPECT_EQ(GmsSrchComp(&spec, bad_count.get(), GM_SM_SC, &mask, nullptr, 0), GM_ERR_INVALID_SHAPE);
  bad_count->numofpts = 1;
  bad_count->entity = 3;
  EXPECT_EQ(GmsSrchComp(&spec, bad_count.get(), GM_SM_SC, &mask, nullptr, 0), GM_ERR_INVALID_ENTITY_TYPE);

  // An area whose ring does not close cannot be made a geometry (where envelopes do not settle).
  auto open_ring = shape(GM_AREA, {{150, 150}, {250, 150}, {250, 250}, {150, 250}});
  // The ring spans 150 to 250 and so crosses the square's edge at 200. The envelopes leave that
  // undecided, the geometry has to be built, and the missing closing point comes to light.
  EXPECT_EQ(GmsSrchComp(&spec, open_ring.get(), GM_SM_ET_OR_II, &mask, nullptr, 0), GM_ERR_POLYGON_NOT_CLOSED);

  // A nil feature relates to nothing.
  auto nil = shape(GM_NIL, {});
  EXPECT_EQ(GmsSrchComp(&spec, nil.get(), GM_SM_ET_OR_II, &mask, nullptr, 0), -1);
  EXPECT_EQ(GmsSrchComp(&spec, nil.get(), GM_SM_ET_OR_II, &mask, nullptr, 1), -1);
  EXPECT_EQ(mask, 0);
  GmsSearchSpecFree(&spec);
}

// A long query settles most features by the filter's prepared grid; its answers stay those of
// the full relation (which never uses the grid), for every method, across the hole too.
TEST(GmsSrchComp, ManyFeaturesGiveTheSameAnswersAsTheFullRelation) {
  std::vector<GmPoint> ring;
  for (int i = 0; i < 64; ++i) {
    const double a = 2 * M_PI * i / 64;
    ring.push_back({static_cast<int32_t>(std::lround(50000 + 40000 * std::cos(a))),
                    static_cast<int32_t>(std::lround(50000 + 40000 * std::sin(a)))});
  }
  ring.push_back(ring.front());
  auto filter = shape(GM_AREA, join({ring, box(40000, 40000, 60000, 60000)}, false));
  ASSERT_EQ(GmsShapeVerify(filter.get()), 0);

  std::vector<ShapePtr> features;
  uint32_t seed = 7;
  // The shift leaves 24 bits, so the cast is never negative and the result is 0 to range - 1.
  // Unsigned overflow wraps by definition, and the fixed seed gives the same features on each run.
  auto next = [&seed](int32_t range) { return static_cast<int32_t>((seed = seed * 1103515245 + 12345) >> 8) % range; };
  for (int i = 0; i < 1500; ++i) {
    const int32_t x = 5000 + next(90000), y = 5000 + next(90000), d = 1 + next(3000);
    features.push_back(i % 2 ? shape(GM_POINT, {{x, y}}) : shape(GM_AREA, box(x, y, x + d, y + d)));
    if (i % 3 == 0) GmsShapeSetExtentFlag(features.back().get(), 1);  // its kept extent is read
  }
  for (int32_t method : kMethods) {
    // Two specifications of the same filter, so that work kept for the quick path cannot influence
    // the full relation it is compared with.
    GmSearchSpec fast{filter.get(), nullptr}, full{filter.get(), nullptr};
    int settled = 0;
    for (const ShapePtr& f : features) {
      const int env = GmsEnvSect(&fast, &f->envelope, method);
      settled += env != GM_ENV_MAY_HOLD;
      const int answer = GmsSrchComp(&fast, f.get(), method, nullptr, nullptr, 0);
      ASSERT_EQ(answer, GmsSrchComp(&full, f.get(), method, nullptr, nullptr, 1)) << "method " << method;
      if (env == GM_ENV_HOLDS) {
        ASSERT_EQ(answer, 0) << "method " << method;
      }
      if (env == GM_ENV_CANNOT_HOLD) {
        ASSERT_EQ(answer, -1) << "method " << method;
      }
    }
    // An envelope step that answered GM_ENV_MAY_HOLD throughout would agree with every answer yet
    // settle nothing. This floor catches that: more than 1000 of the 1500 features must be
    // settled, except for the two methods named here.
    if (method != GM_SM_PC && method != GM_SM_PC_NO_ET) {
      EXPECT_GT(settled, 1000) << "method " << method;
    }
    GmsSearchSpecFree(&fast);
    GmsSearchSpecFree(&full);
  }
}

// Each thread tests with its own GEOS context; specifications are one per thread.
TEST(GmsSrchComp, ThreadsTestSideBySide) {
  std::vector<std::pair<ShapePtr, ShapePtr>> pairs;
  for (const Pair& p : kPairs) pairs.emplace_back(shape(p.filter_entity, p.filter), shape(p.feature_entity, p.feature));
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int round = 0; round < 20; ++round)
        for (size_t k = 0; k < pairs.size(); ++k) {
          // Each thread makes its own specification because comparing stores work in it; the
          // shapes are shared between the threads.
          GmSearchSpec spec{pairs[k].first.get(), nullptr};
          for (size_t i = 0; i < std::size(kMethods); ++i) {
            const int expected = kPairs[k].expected[i] == '1' ? 0 : -1;
            if (GmsSrchComp(&spec, pairs[k].second.get(), kMethods[i], nullptr, nullptr, 0) != expected) ++wrong;
          }
          GmsSearchSpecFree(&spec);
        }
    });
  }
  // The threads hold references to pairs and wrong, so they must end before the count is read and
  // before those go out of scope.
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(GmsSrchComp, EnvelopeMethodsCompareEnvelopesOnly) {
  auto triangle = shape(GM_AREA, {{100, 100}, {200, 100}, {100, 200}, {100, 100}});
  auto corner = shape(GM_AREA, box(180, 180, 190, 190));  // in the envelope, off the triangle
  auto far = shape(GM_AREA, box(300, 300, 400, 400));
  GmSearchSpec spec{triangle.get(), nullptr};
  for (int32_t method : {GM_SM_ENVP, GM_SM_ENVP_BY_GRID}) {
    for (int want_mask : {0, 1}) {
      int32_t mask = 0;
      // The box starts at (180, 180), beyond the triangle's slanted side x + y = 300 but within
      // the envelope that ends at 200. Both methods therefore hold, whether or not facts are asked
      // for, while GM_SM_ET_OR_II below denies the same box.
      EXPECT_EQ(GmsSrchComp(&spec, corner.get(), method, &mask, nullptr, want_mask), 0);
      EXPECT_TRUE(mask & GM_REL_HOLDS);
      EXPECT_EQ(GmsSrchComp(&spec, far.get(), method, &mask, nullptr, want_mask), -1);
    }
  }
  EXPECT_EQ(GmsSrchComp(&spec, corner.get(), GM_SM_ET_OR_II, nullptr, nullptr, 0), -1);
  GmsSearchSpecFree(&spec);
}

TEST(GmsSrchComp, TheWorkAreaFollowsTheFilterShape) {
  auto a = shape(GM_AREA, kSquare);
  auto b = shape(GM_AREA, box(300, 300, 400, 400));
  auto feature = shape(GM_POINT, {{350, 350}});
  GmSearchSpec spec{a.get(), nullptr};
  EXPECT_EQ(GmsSrchComp(&spec, feature.get(), GM_SM_SC, nullptr, nullptr, 0), -1);
  spec.shape = b.get();  // the caller reuses the record for another filter
  // The first comparison filled the work area for shape a. If that were still used after the
  // change, (350, 350) would be tested against the first square and give -1.
  EXPECT_EQ(GmsSrchComp(&spec, feature.get(), GM_SM_SC, nullptr, nullptr, 0), 0);
  GmsSearchSpecFree(&spec);
  EXPECT_EQ(GmsSearchSpecFree(&spec), 0);  // twice is harmless
}

// The entity types are passed along because names such as crosses and overlaps depend on
// dimensions that the matrix alone does not tell.
TEST(GmEvaluateRelation, PatternsAndNamedRelations) {
  const char* contains = "212FF1FF2";   // area around an area
  const char* overlap = "212101212";    // two areas overlapping
  const char* line_across = "101FF0212";  // a line across an area
  // In a pattern T accepts any dimension, F demands an empty cell, * accepts anything and a digit
  // must match exactly; letter case does not matter. "T*F**F***" fails on 212FF1FF2 because the
  // third cell is 2, and "2121F1FF2" because the fourth is F, not 1.
  struct Case {
    int16_t a, b;
    const char* matrix;
    const char* pattern;
    int expected;
  } cases[] = {
      {GM_AREA, GM_AREA, contains, "T*****FF*", 1},
      {GM_AREA, GM_AREA, contains, "t*****ff*", 1},
      {GM_AREA, GM_AREA, contains, "T*F**F***", 0},
      {GM_AREA, GM_AREA, contains, "212FF1FF2", 1},
      {GM_AREA, GM_AREA, contains, "2121F1FF2", 0},
      {GM_AREA, GM_AREA, contains, "contains", 1},
      {GM_AREA, GM_AREA, contains, "Covers and not within", 1},
      {GM_AREA, GM_AREA, contains, "touches | overlaps", 0},
      {GM_AREA, GM_AREA, contains, "!(touches | overlaps) & intersects", 1},
      {GM_AREA, GM_AREA, overlap, "overlaps", 1},
      {GM_AREA, GM_AREA, overlap, "crosses", 0},
      {GM_LINE, GM_AREA, line_across, "crosses", 1},
      {GM_LINE, GM_AREA, line_across, "overlaps", 0},  // different dimensions never overlap
      {GM_LINE | GM_MULTIPART, GM_AREA, line_across, "crosses", 1},
      {GM_AREA, GM_AREA, "FF2F11212", "touches", 1},
      {GM_AREA, GM_AREA, "FF2FF1212", "disjoint", 1},
      {GM_AREA, GM_AREA, "FF2FF1212", "intersects", 0},
      {GM_POINT, GM_POINT, "0FFFFFFF2", "equals AND within AND coveredby", 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(GmEvaluateRelation(c.a, c.b, 0, c.matrix, c.pattern), c.expected) << c.pattern;
    char compiled[GM_COMPILED_RELATION_SIZE];
    ASSERT_EQ(GmCompareCompile(c.pattern, compiled), 0) << c.pattern;
    // The compiled text goes through the same evaluator as the source text and must give the same
    // answer.
    EXPECT_EQ(GmEvaluateRelation(c.a, c.b, 0, c.matrix, compiled), c.expected) << compiled;
  }
}

TEST(GmEvaluateRelation, RefusesBadTextsMatricesAndUnsettledResults) {
  // A pattern has exactly nine cells, so those of eight and ten fail. The others have no text, an
  // unknown name, an unmatched parenthesis, a missing operand or two terms without an operator.
  const char* bad_texts[] = {"",          "T*F**F**",   "T*F**F***X", "near",  "(contains", "contains)",
                             "contains &", "| within", "!",          "T*F**F*** within"};
  for (const char* text : bad_texts) {
    EXPECT_EQ(GmEvaluateRelation(GM_AREA, GM_AREA, 0, "212FF1FF2", text), GM_ERR_COMPILER_SYNTAX) << text;
    char compiled[GM_COMPILED_RELATION_SIZE];
    EXPECT_EQ(GmCompareCompile(text, compiled), GM_ERR_COMPILER_SYNTAX) << text;
  }
  // Balanced and otherwise correct, yet refused: nesting has a limit below 200.
  const std::string deep = std::string(200, '(') + "contains" + std::string(200, ')');
  EXPECT_EQ(GmEvaluateRelation(GM_AREA, GM_AREA, 0, "212FF1FF2", deep.c_str()), GM_ERR_COMPILER_SYNTAX);

  EXPECT_EQ(GmEvaluateRelation(GM_AREA, GM_AREA, 0, "212FF1FX2", "contains"), GM_ERR_INVALID_PARAM_VALUE);
  EXPECT_EQ(GmEvaluateRelation(GM_AREA, GM_AREA, 0, "212", "contains"), GM_ERR_INVALID_PARAM_VALUE);
  // With these flags the mask says that envelopes alone settled the pair, so no relation is judged
  // on it, even though the matrix text is well formed.
  EXPECT_EQ(GmEvaluateRelation(GM_AREA, GM_AREA, GM_REL_ENVELOPE_PASS, "212FF1FF2", "contains"),
            GM_ERR_INVALID_PARAM_VALUE);
  EXPECT_EQ(GmEvaluateRelation(GM_AREA, 3, 0, "212FF1FF2", "contains"), GM_ERR_INVALID_ENTITY_TYPE);
  EXPECT_EQ(GmEvaluateRelation(GM_AREA, GM_AREA, 0, nullptr, "contains"), GM_ERR_INVALID_POINTER);
  EXPECT_EQ(GmEvaluateRelation(GM_AREA, GM_AREA, 0, "212FF1FF2", nullptr), GM_ERR_INVALID_POINTER);
}

TEST(GmCompareCompile, WritesTheCanonicalFormWithinItsBuffer) {
  char compiled[GM_COMPILED_RELATION_SIZE];
  // The compiled form is in upper case without blanks; AND, OR and NOT become &, | and !. The
  // parentheses stay, since ! applies to the whole group.
  ASSERT_EQ(GmCompareCompile(" Contains AND not ( t*f**f*** or Touches ) ", compiled), 0);
  EXPECT_STREQ(compiled, "CONTAINS&!(T*F**F***|TOUCHES)");

  // The loop stops at 309 characters, which is 26 patterns. Even without blanks that is 26 * 9 +
  // 25 = 259 characters, too many for the buffer. The text is well formed, so the refusal is about
  // length and not syntax.
  std::string long_text = "T********";
  while (long_text.size() < 300) long_text += " | T********";
  EXPECT_EQ(GmCompareCompile(long_text.c_str(), compiled), GM_ERR_TEXT_TOO_LONG);
  EXPECT_EQ(GmCompareCompile(nullptr, compiled), GM_ERR_INVALID_POINTER);
}

}  // namespace
