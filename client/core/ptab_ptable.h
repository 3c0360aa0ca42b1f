// The point table's record: a grid of cells over an envelope in system units, node blocks,
// the table's lock and coordinate reference. Shared with the tests, which look at the grid.
#ifndef PTAB_PTABLE_H
#define PTAB_PTABLE_H

#include <cstdint>
#include <vector>

#include "gm/gm81.h"
#include "core/tlock_table_lock.h"

namespace ptab {

constexpr uint32_t kValid = 0x54664985u;
constexpr int32_t kMaxOrder = 20;
constexpr int32_t kNodesPerBlock = 1000;
constexpr int32_t kMaxExtraBlocks = 1000;



struct Node {
  int32_t x, y, z;
  int32_t mask;
  Node* next;
};

}  // namespace ptab

struct GV_PTABLE {
  uint32_t validity = ptab::kValid;
  int32_t order = 0;
  int32_t cell_width = 0, cell_height = 0;
  int32_t extra_blocks = 0;
  ptab::Node* fresh = nullptr;
  ptab::Node* block_end = nullptr;
  ptab::Node* released = nullptr;
  std::vector<ptab::Node*> cells;
  GmEnvelope envelope{};
  ptab::Node* blocks[ptab::kMaxExtraBlocks] = {};
  tlock::TableLock lock{{-115, -116}};
  GmCoordRef* reference = nullptr;
  ptab::Node first_block[ptab::kNodesPerBlock];
};

#endif
