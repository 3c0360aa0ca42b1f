// Row-id ranges of registrations whose row ids the system keeps. The ids come from the table's
// row-id sequence (db_ids.h), which every connection of both roads draws from and no user's
// statement holds: a connection draws a block at a time and hands it out in the ranges its
// client asks for. A range comes whole: the rest of a block too short for it is dropped, and a
// range larger than a block takes blocks in a row (one block, when another connection drew
// between them). Only the latest range the connection handed out may come back, while nothing
// came after it; any other range, like a block the connection leaves unused, is dropped (a
// sequence takes nothing back).
#include <cstdlib>

#include "svrsys/catalog/catalog_registrations.h"
#include "svrsys/db_core.h"
#include "svrsys/db_ids.h"
#include "svrsys/db_stamps.h"
#include "svrsys/db_trans.h"
#include "svrsys/shm/sm_ids.h"
#include "tendr/obj_registry.h"
#include "tendr/tendr_server.h"

namespace {

constexpr int32_t kSmallBlockDefault = 16;
constexpr int kUsedUp = -1;

registry_entry* entry_for(registry_cache* cache, int32_t id) {
  if (!registry_cache_find(cache, id) && registry_cache_add(cache, id) != 0) return nullptr;
  return registry_cache_find(cache, id);
}

// A positive number from the environment, else 0.
int32_t environment_size(const char* name) {
  const char* text = std::getenv(name);
  return text ? static_cast<int32_t>(std::strtol(text, nullptr, 10)) : 0;
}

// Fresh ids for the connection: enough blocks for `wanted` (one for 0). Its first draw keeps to
// the table: above the largest row id the table holds and at or above the minimum id, however
// far the source lags behind (rows written with ids of their own, a raised minimum id); a
// source that an older build's registration lacks is made then.
int draw_block(server_handle* s, registry_entry* entry, const REGISTRATION& r, int32_t wanted) {
  int64_t floor = 0;
  auto read_floor = [&] {
    const int first = rowid_floor_callback(s->instance, &r);
    if (first < 0) connection_error_capture(s);
    floor = first;
    return first < 0 ? first : 0;
  };
  if (!entry->rowids_ready)
    if (const int rc = read_floor()) return rc;
  const int64_t blocks = wanted > DB_ROWID_BLOCK ? (wanted + DB_ROWID_BLOCK - 1) / DB_ROWID_BLOCK : 1;
  int64_t first = 0, last = 0;
  int rc = db_rowids_draw(&r, floor, blocks, &first, &last);
  if (rc == DB_TABLE_NOEXIST) {
    if (floor == 0)
      if ((rc = read_floor()) != 0) return rc;
    // Made and committed at once (outside a user transaction), so no other connection
    // waits for this one's transaction to find it.
    rc = db_rowids_reset(&r, floor);
    if (rc == 0) rc = DB_trans_updt_commit(s->instance);
    if (rc == 0) rc = db_rowids_draw(&r, floor, blocks, &first, &last);
  }
  if (rc != 0) {
    if (rc != kUsedUp) connection_error_capture(s);
    return rc;
  }
  entry->block_next = first;
  entry->block_last = last;
  entry->rowids_ready = 1;
  return 0;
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
  // The stamp before the registration is read: a block is never newer by its stamp.
  const int64_t stamp = db_stamp_current(DB_STAMP_REGISTRATION, id);
  REGISTRATION r{};
  if (const int rc = instance_registration_by_id(s, id, &r)) return rc;
  if (!(r.object_flags & REG_ROWID_BY_SYSTEM)) return REG_ROWIDS_NOT_SYSTEM;
  registry_entry* entry = entry_for(cache, id);
  if (!entry) return REG_BAD_ID;
  // A changed registration (a truncation, another row-id column, a raised minimum id) ends what
  // was drawn.
  if (entry->block_stamp != stamp) {
    entry->block_stamp = stamp;
    entry->block_next = entry->block_last = 0;
    entry->range_first = entry->range_count = 0;
    entry->rowids_ready = 0;
  }
  // The ids left of the block, when they are too few, are dropped for fresh ones: a range
  // comes whole as long as the source can hand it out in one piece.
  const int64_t left = entry->block_last == 0 ? 0 : entry->block_last - entry->block_next + 1;
  if ((wanted > left) || !entry->rowids_ready)
    if (const int rc = draw_block(s, entry, r, wanted)) return rc;
  if (wanted == 0) return 0;
  const int64_t available = entry->block_last - entry->block_next + 1;
  *first_id = static_cast<int32_t>(entry->block_next);
  *count = static_cast<int32_t>(wanted < available ? wanted : available);
  entry->block_next += *count;
  entry->range_first = *first_id;
  entry->range_count = *count;
  db_ids_handed_out(DB_STAMP_REGISTRATION, id, stamp);
  return 0;
}

int registration_return_rowid_range(registry_cache* cache, int32_t id, int32_t count, int32_t first_id) {
  if (id <= 0) return REG_BAD_ID;
  if (count <= 0 || count > REG_MAX_ROWID_RANGE) return GVB_INVALID_PARAM_VALUE;
  registry_entry* entry = registry_cache_find(cache, id);
  // Only the latest range this connection took may go back, while nothing came after it.
  if (!entry || entry->range_count != count || entry->range_first != first_id ||
      static_cast<int64_t>(first_id) + count != entry->block_next)
    return 0;
  entry->block_next = first_id;
  entry->range_count = entry->range_first = 0;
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
