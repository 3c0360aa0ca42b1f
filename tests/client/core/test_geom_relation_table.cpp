// The table of shape relations that the Java binding's test checks its natives against holds
// the C client's own answers: each case's seven tests, relation mask and distance.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "client/core/geom_test_support.h"
#include "include/gvb_shape.h"

namespace {

// Replays a text table line by line: split cuts a line at its semicolons, shape_of builds the two
// shapes, and the test prints the client's answers in the table's own layout to compare them as
// one string. Blanks and number format are therefore part of the check. An empty last field is
// dropped by split, so such a line fails the count of six.
std::vector<std::string> split(const std::string& line, char separator) {
  std::vector<std::string> fields;
  std::stringstream in(line);
  for (std::string field; std::getline(in, field, separator);) fields.push_back(field);
  return fields;
}

// A shape from "poly x y ...", "line x y ..." or "point x y"; the caller frees it.
GV_SHAPE* shape_of(const std::string& text) {
  std::stringstream in(text);
  std::string kind;
  in >> kind;
  std::vector<GV_POINT> points;
  // Reads whole pairs only: "1 2 3" gives the single point (1, 2).
  for (double x, y; in >> x >> y;) points.push_back({x, y});
  GV_SHAPE* s = nullptr;
  // Without a reference the shape has the grid of whole units from 0, so a case with a negative
  // coordinate is refused.
  EXPECT_EQ(GV_shape_create(nullptr, &s), 0);
  const auto n = static_cast<int32_t>(points.size());
  const int32_t start = 0;
  // Any kind other than poly and line is built as points.
  const int rc = kind == "poly"   ? GV_shape_generate_polygon(n, 1, &start, points.data(), nullptr, nullptr, s)
                 : kind == "line" ? GV_shape_generate_simple_line(n, 1, &start, points.data(), nullptr, nullptr, s)
                                  : GV_shape_generate_point(n, points.data(), nullptr, nullptr, s);
  EXPECT_EQ(rc, 0) << text;
  return s;
}

TEST(ClientShapeRelationTable, TheJavaBindingsTableHoldsTheClientsAnswers) {
  const char* source = std::getenv("GVB_SOURCE_DIR");
  ASSERT_NE(source, nullptr) << "GVB_SOURCE_DIR names the source tree";
  std::ifstream file(std::string(source) + "/tests/client/java/shape_relation_cases.txt");
  ASSERT_TRUE(file) << "the table of cases";
  int cases = 0;
  for (std::string line; std::getline(file, line);) {
    if (line.empty() || line[0] == '#') continue;
    const auto fields = split(line, ';');
    ASSERT_EQ(fields.size(), 6u) << line;
    GV_SHAPE* a = shape_of(fields[1]);
    GV_SHAPE* b = shape_of(fields[2]);
    std::ostringstream answer;
    // Comparing with 0 prints each answer as 0 or 1; the leading blank matches the one that split
    // leaves after a semicolon.
    answer << ' ' << (GV_shape_is_touching(a, b) != 0) << ' ' << (GV_shape_is_within(a, b) != 0) << ' '
           << (GV_shape_is_overlapping(a, b) != 0) << ' ' << (GV_shape_is_equal(a, b) != 0) << ' '
           << (GV_shape_is_disjoint(a, b) != 0) << ' ' << (GV_shape_is_crossing(a, b) != 0) << ' '
           << (GV_shape_is_containing(a, b) != 0);
    int32_t mask = 0;
    double distance = 0;
    EXPECT_EQ(GV_shape_find_relation(a, b, &mask), 0) << line;
    EXPECT_EQ(GV_shape_calculate_distance(a, b, &distance), 0) << line;
    // The stream's default of six significant digits applies: a distance of the square root of 5
    // must stand in the table as 2.23607.
    answer << "; " << mask << "; " << distance;
    EXPECT_EQ(fields[3] + ";" + fields[4] + ";" + fields[5], answer.str()) << fields[0];
    GV_shape_free(a);
    GV_shape_free(b);
    ++cases;
  }
  // Keeps an empty or cut-off table from passing.
  EXPECT_GE(cases, 10);
}

}  // namespace
