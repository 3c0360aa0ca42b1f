/*
 * Prepares, checks and frees records of queries, rasters, indexes and locators, walks lineage
 * blocks, and gathers names into one block. The release functions empty a record that stays the
 * caller's, while the free functions also free the record or array they are given. NameSlots
 * collects names through next, then finish copies them into a block the caller owns.
 */
#include "system/gvb_query_records.h"

#include <cstdlib>
#include <cstring>

#include "system/cfeature.h"
#include "system/gvb_status.h"
#include "system/gvs_filter.h"

extern "C" {

// Overwrites the pointers without freeing them, so a record that already holds lists goes through
// GVS_queryinfo_release instead. The tag is left as it is.
void GVS_initialize_queryinfo(GV_QUERYINFO* info) {
  if (!info) return;
  info->num_columns = 0;
  info->columns = nullptr;
  info->construct = nullptr;
  info->query_type = GV_QUERYINFO_TYPE_DEFAULT;
  info->by_clause = nullptr;
  info->num_hints = 0;
  info->hints = nullptr;
  info->logfile = nullptr;
  info->entity_type = 0;
}

int GVS_rasconstraint_sendable(const GV_RASCONSTRAINT* constraint) {
  return constraint && constraint->num_bands >= GV_RASCONSTRAINT_ALL_BANDS &&
                 constraint->num_bands <= GV_RASCONSTRAINT_MAX_BANDS && (constraint->num_bands <= 0 || constraint->bands)
             ? 1
             : 0;
}

void GVS_rasconstraint_free(GV_RASCONSTRAINT* constraint) {
  if (!constraint) return;
  std::free(constraint->bands);
  std::free(constraint);
}

void GVS_rasterattr_clear(RASTERATTR* attr) {
  if (!attr) return;
  *attr = RASTERATTR{};
  attr->compression_type = -1;
  attr->pyramid_level = -1;
  attr->extent = GV_ENVELOPE{2147483647.0, 2147483647.0, 0.0, 0.0};
}

int GVS_verify_locator(const GV_LOCATORINFO* locator) {
  if (!locator) return GVB_INVALID_POINTER;
  if (locator->name[0] == '\0') return GVS_INVALID_LOCATOR_NAME;
  if (locator->category[0] == '\0') return GVS_INVALID_LOCATOR_CATEGORY;
  if (locator->type < 0 || locator->type > 2) return GVS_INVALID_LOCATOR_TYPE;
  if (locator->num_properties < 0) return GVB_INVALID_PARAM_VALUE;
  if (locator->num_properties > 0 && (!locator->property_names || !locator->property_values))
    return GVB_INVALID_PARAM_VALUE;
  for (int32_t i = 0; i < locator->num_properties; ++i) {
    const char* name = locator->property_names[i];
    if (!name || name[0] == '\0' || !locator->property_values[i]) return GVB_INVALID_PARAM_VALUE;
  }
  return 0;
}

int GVS_lineage_block_ok(const unsigned char* block, int32_t length) {
  if (!block || length <= 0) return 0;
  int32_t rest = -1;
  const unsigned char* after = GVS_decode_varLONG_checked(block, block + length, &rest);
  // The sum is taken in 64 bits so that a huge byte count cannot overflow it. A count that takes
  // one byte and says 4 fits only a length of 5.
  return after && rest >= 0 && (after - block) + static_cast<int64_t>(rest) == length ? 1 : 0;
}

int32_t GVS_lineage_ids(const unsigned char* block, int32_t count, int32_t* ids) {
  if (!block) return 0;
  int32_t size = 0;
  // No length is passed in, so the end comes from the block's own byte count; GVS_lineage_block_ok
  // can check that count beforehand.
  const unsigned char* p = GVS_decode_varLONG_checked(block, block + 5, &size);
  if (!p || size < 0) return 0;
  const unsigned char* end = p + size;
  int32_t read = 0;
  while (read < count && p && p < end) {
    int32_t id = 0;
    p = GVS_decode_varLONG_checked(p, end, &id);
    if (!p) break;
    if (ids) ids[read] = id;
    ++read;
  }
  return read;
}

void GVS_construct_release(GV_SQL_CONSTRUCT* construct) {
  if (!construct) return;
  std::free(construct->tables);
  std::free(construct->where_clause);
  construct->tables = nullptr;
  construct->where_clause = nullptr;
  construct->num_tables = 0;
}

void GVS_queryinfo_release(GV_QUERYINFO* info) {
  if (!info) return;
  // The names share one block with their pointer array, so one free releases both.
  std::free(info->columns);
  if (info->construct) {
    GVS_construct_release(info->construct);
    std::free(info->construct);
  }
  std::free(info->by_clause);
  std::free(info->hints);
  std::free(info->logfile);
  // Nulls the freed pointers, so a second release does no harm.
  GVS_initialize_queryinfo(info);
}

// Each entry below count needs valid or null list pointers, even one that was never filled.
void GVS_index_defs_free(int32_t count, GV_INDEX_DEF* definitions) {
  if (!definitions) return;
  for (int32_t i = 0; i < count; ++i) {
    std::free(definitions[i].columns);
    std::free(definitions[i].ascending);
  }
  std::free(definitions);
}

void GVS_locator_release(GV_LOCATORINFO* locator) {
  if (!locator) return;
  std::free(locator->property_names);
  std::free(locator->property_values);
  locator->property_names = nullptr;
  locator->property_values = nullptr;
  locator->num_properties = 0;
}

}  // extern "C"

namespace gvb {

NameSlots::~NameSlots() { std::free(bytes_); }

// Room doubles from eight slots: with 33-byte slots, 264 bytes hold eight names and the ninth call
// grows to 528. The realloc may move the block, which ends the life of earlier slots. On failure
// the old block stays in bytes_ for the destructor.
char* NameSlots::next() {
  const size_t used = static_cast<size_t>(count_) * static_cast<size_t>(slot_);
  if (used + static_cast<size_t>(slot_) > capacity_) {
    const size_t grown = capacity_ ? 2 * capacity_ : 8 * static_cast<size_t>(slot_);
    void* p = std::realloc(bytes_, grown);
    if (!p) return nullptr;
    bytes_ = static_cast<char*>(p);
    capacity_ = grown;
  }
  char* slot = bytes_ + used;
  std::memset(slot, 0, static_cast<size_t>(slot_));
  ++count_;
  return slot;
}

// The slots are copied and stay with this object until its destructor. Three 33-byte slots with
// 8-byte pointers put 99 bytes at offset 24.
int NameSlots::finish(char*** names) {
  *names = nullptr;
  if (count_ == 0) return 0;
  if (GVS_allocate_string_array(names, count_, slot_) != 0) return GVB_SERVER_NO_MEMORY;
  // The block holds the pointers, then the slots in the same order.
  std::memcpy(reinterpret_cast<char*>(*names) + sizeof(char*) * static_cast<size_t>(count_), bytes_,
              static_cast<size_t>(count_) * static_cast<size_t>(slot_));
  return 0;
}

}  // namespace gvb
