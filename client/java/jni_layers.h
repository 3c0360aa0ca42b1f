// What the layer natives write, apart from the JNI calls (so that it can be tested alone).
#ifndef GVB_JNI_LAYERS_H
#define GVB_JNI_LAYERS_H

#include <jni.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include <gvb81.h>

namespace jgvb {

constexpr int kGridLevels = sizeof(GV_SI_STATS{}.grid) / sizeof(GV_GRID_STATS);
constexpr int kGridInts = sizeof(GV_GRID_STATS) / sizeof(int32_t);
static_assert(kGridInts == 13);

// The spatial-index statistics as layersIxStats writes them: the number of grid levels n, never
// above the record's three (a larger count reads nothing past the record), then each level's 13
// integers.
inline std::vector<jint> index_statistics(const GV_SI_STATS& s) {
  const int levels = std::clamp<int>(s.num_levels, 0, kGridLevels);
  std::vector<jint> ints(1 + static_cast<size_t>(kGridInts * levels));
  ints[0] = levels;
  for (int i = 0; i < levels; ++i) std::memcpy(&ints[1 + kGridInts * i], &s.grid[i], sizeof(GV_GRID_STATS));
  return ints;
}

}  // namespace jgvb

#endif
