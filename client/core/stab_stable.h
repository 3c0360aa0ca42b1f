// The shape table's record: slots of quantised boxes, ids and read-only copies, the table's
// lock and coordinate reference. Shared with the tests, which look at the slots.
#ifndef STAB_STABLE_H
#define STAB_STABLE_H

#include <cstdint>
#include <vector>

#include "gm/gm81.h"
#include "core/tlock_table_lock.h"

namespace stab {

constexpr int32_t kSlotsPerGrowth = 256;
constexpr int32_t kEmptySize = 4296;
constexpr int32_t kGrowthSize = 4096;
constexpr int32_t kRecordSize = 112;
constexpr int kNoSuchShape = -22;
constexpr int kNoCurrentShape = -14;

struct Box {
  uint8_t minx = 0, miny = 0, maxx = 255, maxy = 255;
  bool meets(const Box& o) const { return minx <= o.maxx && o.minx <= maxx && miny <= o.maxy && o.miny <= maxy; }
  int32_t area() const { return (maxx - minx) * (maxy - miny); }
};

struct Slot {
  Box box;
  int32_t id = 0;  // 0: free
  GmShape* copy = nullptr;
  int32_t value = 0;
};

}  // namespace stab

struct GV_STABLE {
  char tag[4] = {'S', 't', 'A', '\0'};
  GmEnvelope envelope{};
  float xscale = 0, yscale = 0;
  int32_t count = 0;
  std::vector<stab::Slot> slots;
  int32_t hint = 0;
  int32_t highest = -1;
  int32_t size = stab::kEmptySize;
  int32_t current = -1;
  tlock::TableLock lock{{-117, -118}};
  GmCoordRef* reference = nullptr;
};

#endif
