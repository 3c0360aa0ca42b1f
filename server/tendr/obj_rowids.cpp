// Row-id ranges of registrations whose row ids the system keeps: the shared next row id, seeded
// from the table the first time it is needed, handed out in ranges and given back only by the
// connection that took the latest range.
#include <cstdlib>

#include "svrsys/catalog/catalog_registrations.h"
#include "svrsys/shm/sm_ids.h"
#include "tendr/obj_registry.h"
#include "tendr/tendr_server.h"

namespace {

constexpr int32_t kSmallBlockDefault = 16;

registry_entry* entry_for(registry_cache* cache, int32_t id) {
  if (!registry_cache_find(cache, id) && registry_cache_add(cache, id) != 0) return nullptr;
  return registry_cache_find(cache, id);
}

// A positive number from the environment, else 0.
int32_t environment_size(const char* name) {
  const char* text = std::getenv(name);
  return text ? static_cast<int32_t>(std::strtol(text, nullptr, 10)) : 0;
}

}  // namespace

extern "C" {

int rowid_floor_callback(void* instance, const REGISTRATION* r) {
  uint32_t largest = 0;
  if (const int rc = DB_registered_table_get_max_rowid(static_cast<DB_INSTANCE*>(instance), r, &largest)) return rc;
  const uint32_t after = largest + 1;
  return static_cast<int>(after > r->minimum_id ? after : r->minimum_id);
}

int registration_get_rowid_range(registry_cache* cache, int32_t id, int32_t wanted, int32_t* first_id,
                                 int32_t* count) {
  *first_id = 0;
  *count = 0;
  if (id <= 0) return REG_BAD_ID;
  if (wanted < 0 || wanted > REG_MAX_ROWID_RANGE) return GVB_INVALID_PARAM_VALUE;
  server_handle* s = cache->owner;
  const int rc =
      SM_registration_get_rowid_range(s->shm, id, wanted, rowid_floor_callback, s->instance, first_id, count);
  if (rc != 0) return rc;
  if (registry_entry* entry = entry_for(cache, id)) {
    entry->rowids_ready = 1;
    if (*count > 0) {
      entry->range_first = *first_id;
      entry->range_count = *count;
    }
  }
  return 0;
}

int registration_return_rowid_range(registry_cache* cache, int32_t id, int32_t count, int32_t first_id) {
  if (id <= 0) return REG_BAD_ID;
  if (count <= 0 || count > REG_MAX_ROWID_RANGE) return GVB_INVALID_PARAM_VALUE;
  registry_entry* entry = registry_cache_find(cache, id);
  // Only the latest range this connection took may go back; any other is dropped.
  if (!entry || entry->range_count != count || entry->range_first != first_id) return 0;
  const int rc = SM_registration_return_rowid_range(cache->owner->shm, id, first_id, count);
  if (rc == 0) entry->range_count = entry->range_first = 0;
  return rc;
}

int registration_reserve_rowids(registry_cache* cache, int32_t id) {
  const registry_entry* entry = registry_cache_find(cache, id);
  if (entry && entry->rowids_ready) return 0;
  int32_t first = 0, count = 0;
  return registration_get_rowid_range(cache, id, 0, &first, &count);
}

int32_t rowid_block_next(rowid_blocks* b, int32_t buffered, const int32_t* sizes, const int32_t* limits) {
  if (buffered && b->large == 0) {
    b->large = environment_size("GVBLARGEIDBLOCK");
    if (b->large == 0 && sizes[0] != 0) b->large = sizes[1] / sizes[0] * sizes[2];
    if (b->large == 0) b->large = limits[2];
  }
  if (b->small == 0) {
    b->small = environment_size("GVBSMALLIDBLOCK");
    if (b->small == 0) b->small = kSmallBlockDefault;
  }
  if (!buffered)
    b->current = b->current == 0 ? 1 : b->small;
  else if (b->current == 0)
    b->current = b->small;
  else if (b->current < b->large)
    b->current = b->current * 2 < b->large ? b->current * 2 : b->large;
  return b->current;
}

}  // extern "C"
