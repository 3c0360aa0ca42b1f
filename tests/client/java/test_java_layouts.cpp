// What the layer natives write, checked without a JVM or a server.
#include <gtest/gtest.h>

#include "java/jni_layers.h"

namespace {

TEST(JavaLayerLayouts, IndexStatisticsHoldOnePlusThirteenIntegersPerLevelAndAtMostThreeLevels) {
  GV_SI_STATS s{};
  for (int level = 0; level < 3; ++level) {
    int32_t* ints = &s.grid[level].index_records;
    for (int k = 0; k < 13; ++k) ints[k] = 100 * (level + 1) + k;
  }
  // levels in the record -> elements written and the count written first
  const int cases[][3] = {{2, 27, 2}, {0, 1, 0}, {3, 40, 3}, {7, 40, 3}, {-1, 1, 0}};
  for (const auto& [levels, elements, written] : cases) {
    s.num_levels = levels;
    const std::vector<jint> out = jgvb::index_statistics(s);
    ASSERT_EQ(out.size(), static_cast<size_t>(elements)) << levels;
    EXPECT_EQ(out[0], written);
    for (int i = 1; i < elements; ++i) EXPECT_EQ(out[i], 100 * ((i - 1) / 13 + 1) + (i - 1) % 13) << levels << " " << i;
  }
}

}  // namespace
