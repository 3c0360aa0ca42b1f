// Row-id ranges of registrations whose row ids the system keeps. The ids come from the table's
// row-id source (db_ids.h), which every connection of both roads draws from and no user's
// statement holds: a connection draws them in batches that grow with use and hands them out in
// the ranges its client asks for (obj_id_batches.h), a range as long as the run of ids it
// comes from (another connection's draw at the same instant may split a batch). Only the latest
// range the connection handed out may come back, while nothing came after it; the unused rest
// of its last batch goes back to the source at its end while nobody drew after it.
#include <cstdlib>

#include "svrsys/catalog/catalog_registrations.h"
#include "svrsys/db_core.h"
#include "svrsys/db_ids.h"
#include "svrsys/db_ids_commit.h"
#include "svrsys/db_stamps.h"
#include "svrsys/db_trans.h"
#include "svrsys/shm/sm_ids.h"
#include "tendr/obj_id_batches.h"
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

int rowid_start_callback(void* word, REGISTRATION* r, int32_t* next_rowid) {
  auto* state = static_cast<rowid_start_state*>(word);
  const int64_t minimum = static_cast<int32_t>(r->minimum_id) > 1 ? static_cast<int32_t>(r->minimum_id) : 1;
  if (!state->column_added) {
    if (*next_rowid < minimum) *next_rowid = static_cast<int32_t>(minimum);
    return 0;
  }
  uint32_t largest = state->largest;
  if (largest == 0) {
    // The business table's rows alone: a versioned table's edits cannot hold the new column's ids yet.
    REGISTRATION business = *r;
    business.object_flags &= ~REG_MULTIVERSION;
    if (const int rc = DB_registered_table_get_max_rowid(state->cache->owner->instance, &business, &largest)) {
      connection_error_capture(state->cache->owner);
      return rc;
    }
  }
  const int64_t after = static_cast<int64_t>(largest) + 1;
  *next_rowid = static_cast<int32_t>(after > minimum ? after : minimum);
  return 0;
}

int registration_get_rowid_range(registry_cache* cache, int32_t id, int32_t wanted, int32_t* first_id,
                                 int32_t* count) {
  *first_id = 0;
  *count = 0;
  if (id <= 0) return REG_BAD_ID;
  if (wanted < 0 || wanted > REG_MAX_ROWID_RANGE) return GVB_INVALID_PARAM_VALUE;
  server_handle* s = cache->owner;
  // The stamp before the registration is read: a block is never newer by its stamp.
  const int64_t stamp = db_stamp_current(DB_STAMP_REGISTRATION, id);
  REGISTRATION r{};
  if (const int rc = instance_registration_by_id(s, id, &r)) return rc;
  if (!(r.object_flags & REG_ROWID_BY_SYSTEM)) return REG_ROWIDS_NOT_SYSTEM;
  registry_entry* entry = entry_for(cache, id);
  if (!entry) return REG_BAD_ID;
  // A changed registration (a truncation, another row-id column, a raised minimum id) ends what
  // was drawn, and so do void ids.
  if (entry->block_stamp != stamp || id_batch_void(s, DB_OWNED_ROWS, id)) {
    entry->block_stamp = stamp;
    entry->rowids_ready = 0;
    id_batch_forget(s, DB_OWNED_ROWS, id);
  }
  // Every draw keeps to the table by itself: the source reads what the table holds and the
  // minimum id, however far it lags behind (rows written with ids of their own, a raised
  // minimum id).
  entry->rowids_ready = 1;
  if (wanted == 0) return 0;
  int64_t first = 0;
  const int32_t most = wanted < DB_OWNED_IDS_MOST ? wanted : DB_OWNED_IDS_MOST;
  if (const int rc = id_batch_take(s, DB_OWNED_ROWS, id, most, &first, count)) return rc;
  *first_id = static_cast<int32_t>(first);
  // The client writes them in later transactions: each one that writes the table checks them.
  db_ids_handed_out(DB_OWNED_ROWS, id, 1, id_batch_generation(s, DB_OWNED_ROWS, id));
  return 0;
}

int registration_return_rowid_range(registry_cache* cache, int32_t id, int32_t count, int32_t first_id) {
  if (id <= 0) return REG_BAD_ID;
  if (count <= 0 || count > REG_MAX_ROWID_RANGE) return GVB_INVALID_PARAM_VALUE;
  // Only the latest range this connection took may go back, while nothing came after it.
  if (registry_cache_find(cache, id)) id_batch_put_back(cache->owner, DB_OWNED_ROWS, id, first_id, count);
  return 0;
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
