// The registration cache and the look-ups every worker resolves a table with.
#include <cstdlib>
#include <cstring>

#include "svrsys/catalog/catalog_registrations.h"
#include "svrsys/db_core.h"
#include "svrsys/db_instance.h"
#include "svrsys/db_names.h"
#include "svrsys/db_stamps.h"
#include "svrsys/layer/layer_tables.h"
#include "svrsys/shm/sm_ids.h"
#include "system/gvs_buffer.h"
#include "tendr/obj_registry.h"
#include "tendr/tendr_server.h"

namespace {

constexpr int kRegistrationSlots = 8;  // SM_shared_info: size of the registration table
// Only mode 1 gives the cache its entries, see registry_cache_create.
constexpr int kCacheMode = 26;         // SM_shared_info: how the cache is indexed
constexpr int kListTrailerMark = 2;
// Marks a record and its entry as waiting for the list's one permission fetch. The bits cached
// afterwards replace it.
constexpr int kFetching = -1;
constexpr int kUserSize = 64;

server_handle* owner_of(registry_cache* cache) { return cache->owner; }

bool current_user_is_admin(server_handle* s) {
  char user[kUserSize] = {0};
  DB_instance_get_current_user(s->instance, user);
  return DB_instance_user_is_gvb_admin(s->instance, user) != 0;
}

// The cached bits when the entry was filled at this stamp, else the database's (cached on success).
int permissions_for(registry_cache* cache, int32_t id, int32_t stamp, const char* qualified, int32_t* bits) {
  registry_entry* entry = registry_cache_find(cache, id);
  // A new entry has permission_stamp 0, so it fails the stamp test below and goes on to the
  // database. The second find succeeds because add accepted the same id.
  if (!entry) {
    if (const int rc = registry_cache_add(cache, id)) return rc;
    entry = registry_cache_find(cache, id);
  }
  // Stamp 0 means nothing is cached and must not match. With 7 cached, a caller passing 7 gets the
  // stored bits, while one passing 8 makes a new fetch.
  if (entry->permission_stamp != 0 && entry->permission_stamp == stamp) {
    *bits = entry->permissions;
    return 0;
  }
  server_handle* s = owner_of(cache);
  char user[kUserSize] = {0};
  DB_instance_get_current_user(s->instance, user);
  int32_t fetched = 0;
  const int rc = DB_table_get_permissions(s->instance, user, qualified, &fetched);
  // On failure the entry keeps its old stamp and bits and *bits stays unset, so the next look-up
  // asks the database again.
  if (rc != 0) {
    connection_error_capture(s);
    return rc;
  }
  entry->permission_stamp = stamp;
  entry->permissions = fetched;
  *bits = fetched;
  return 0;
}

// Puts the user's bits into the record in place of its stamp; -25 for none, unless administrator.
int finish_look_up(registry_cache* cache, REGISTRATION* r, int32_t stamp) {
  char qualified[256];
  DB_table_make_name(r->database_name, r->owner, r->table_name, qualified);
  int32_t bits = 0;
  const int rc = permissions_for(cache, r->registration_id, stamp, qualified, &bits);
  // Written before the error test: even when the look-up fails, the record leaves with 0 here and
  // not with its stamp, which a caller could take for permission bits.
  r->privileges = bits;
  if (rc != 0) return rc;
  // The administrator question is put only when no bits were found, which spares ordinary look-ups
  // the extra call.
  if (bits == 0 && !current_user_is_admin(owner_of(cache))) return REG_NO_PERMISSION;
  return 0;
}

int list_block_size(int32_t count) { return (count + 1) * static_cast<int>(sizeof(REGISTRATION)); }

// The block must have room for count + 1 records. The trailer's minimum_id carries the byte size
// of the whole block, which registration_list_free hands back to the buffer allocator.
void write_trailer(REGISTRATION* list, int32_t count) {
  std::memset(&list[count], 0, sizeof(REGISTRATION));
  list[count].minimum_id = static_cast<uint32_t>(list_block_size(count));
  list[count].privileges = kListTrailerMark;
}

}  // namespace

extern "C" {

// On success the caller owns the cache and ends it with registry_cache_free; the server handle is
// only borrowed. On failure *out is null.
int registry_cache_create(server_handle* s, registry_cache** out) {
  *out = nullptr;
  auto* cache = static_cast<registry_cache*>(std::calloc(1, sizeof(registry_cache)));
  if (!cache) return GVB_SERVER_NO_MEMORY;
  cache->owner = s;
  cache->maximum = SM_shared_info(s->shm, kRegistrationSlots);
  cache->mode = SM_shared_info(s->shm, kCacheMode);
  // In another mode, or with no slots, entries stays null: find then returns null and add returns
  // REG_BAD_ID. The zeroed array makes each slot start free, since registration_id 0 means free.
  if (cache->mode == 1 && cache->maximum > 0) {
    cache->entries = static_cast<registry_entry*>(std::calloc(static_cast<size_t>(cache->maximum), sizeof(registry_entry)));
    if (!cache->entries) {
      std::free(cache);
      return GVB_SERVER_NO_MEMORY;
    }
  }
  *out = cache;
  return 0;
}

void registry_cache_free(registry_cache* cache) {
  if (!cache) return;
  std::free(cache->entries);
  std::free(cache);
}

registry_entry* registry_cache_find(registry_cache* cache, int32_t id) {
  // Ids count from 1 and index the array directly. With a maximum of 100, id 1 is slot 0 and id
  // 100 is slot 99, while 0 and 101 are refused.
  if (!cache || !cache->entries || id < 1 || id > cache->maximum) return nullptr;
  registry_entry* entry = &cache->entries[id - 1];
  return entry->registration_id != 0 ? entry : nullptr;
}

int registry_cache_add(registry_cache* cache, int32_t id) {
  if (!cache || !cache->entries || id < 1 || id > cache->maximum) return REG_BAD_ID;
  // Wipes whatever the slot held, including cached bits and row-id state, so callers try
  // registry_cache_find first and add only when it returns null.
  cache->entries[id - 1] = registry_entry{};
  cache->entries[id - 1].registration_id = id;
  return 0;
}

void registry_cache_remove(registry_cache* cache, int32_t id) {
  if (cache && cache->entries && id >= 1 && id <= cache->maximum) cache->entries[id - 1] = registry_entry{};
}

int registration_get_by_name(registry_cache* cache, const char* table, REGISTRATION* r) {
  server_handle* s = owner_of(cache);
  char database[32], owner[32], name[160];
  DB_table_parse_name(s->instance, table, database, owner, name);
  db_lock_wait_subject(owner, name);  // what a refusal of the request for a lock names
  if (const int rc = instance_find_registration(s, database, owner, name, r)) return rc;
  // The found record arrives with its stamp in privileges. It is passed by value, because
  // finish_look_up overwrites that field with the bits.
  return finish_look_up(cache, r, r->privileges);
}

int registration_get_by_id(registry_cache* cache, int32_t id, REGISTRATION* r) {
  if (id <= 0) return REG_BAD_ID;
  server_handle* s = owner_of(cache);
  if (const int rc = instance_registration_by_id(s, id, r)) return rc;
  db_lock_wait_subject(r->owner, r->table_name);
  // Here the stamp comes from shared memory, not from the record as in the look-up by name.
  const int32_t stamp = SM_registration_time_last_modified(s->shm, id);
  if (stamp == 0) return REG_BAD_ID;  // no registration under this id
  return finish_look_up(cache, r, stamp);
}

void registration_list_free(int32_t count, REGISTRATION* list) {
  // The count must be the one returned with the list, since list[count] has to be the trailer that
  // holds the block's size.
  if (list && count >= 0) GVS_buffer_free(list, static_cast<int>(list[count].minimum_id));
}

int registration_list_filter(registry_cache* cache, const void* bitmap, int32_t filter, REGISTRATION** list,
                             int32_t* count) {
  server_handle* s = owner_of(cache);
  // With a bitmap the list is built here. With a null bitmap *list and *count are inputs: a block
  // the caller has already filled, which this function takes over and frees on failure.
  if (bitmap) {
    *list = nullptr;
    *count = 0;
    instance_registrations_current(s);
    if (const int rc = SM_registration_get_list(s->shm, static_cast<const Bitmap*>(bitmap), list, count)) return rc;
  }
  if (!*list || *count == 0) return 0;
  REGISTRATION* records = *list;
  const int32_t n = *count;
  // Has to come before the first use of fail, which frees the block by the size in the trailer.
  write_trailer(records, n);
  auto fail = [&](int rc) {
    registration_list_free(n, records);
    *list = nullptr;
    *count = 0;
    return rc;
  };
  // The stamps, before the permission slots take the bits.
  auto* stamps = static_cast<int32_t*>(std::malloc(sizeof(int32_t) * static_cast<size_t>(n)));
  if (!stamps) return fail(GVB_SERVER_NO_MEMORY);
  for (int32_t i = 0; i < n; ++i) stamps[i] = records[i].privileges;
  // Unfiltered lists go back whole, with no permission check and with the stamps still in
  // privileges.
  if (!filter) {
    std::free(stamps);
    return 0;
  }
  bool fetch = false;
  for (int32_t i = 0; i < n; ++i) {
    const int32_t id = records[i].registration_id;
    if (!registry_cache_find(cache, id) && registry_cache_add(cache, id) != 0) {
      std::free(stamps);
      return fail(REG_BAD_ID);
    }
    registry_entry* entry = registry_cache_find(cache, id);
    // The same test as in permissions_for. Records whose bits are cached at this stamp are settled
    // here; the others are marked, and one database call then serves the whole list.
    if (entry->permission_stamp != 0 && entry->permission_stamp == stamps[i]) {
      records[i].privileges = entry->permissions;
    } else {
      records[i].privileges = kFetching;
      entry->permissions = kFetching;
      fetch = true;
    }
  }
  if (fetch) {
    if (const int rc = DB_registration_list_get_permissions(s->instance, records, n)) {
      connection_error_capture(s);
      std::free(stamps);
      return fail(rc);
    }
    for (int32_t i = 0; i < n; ++i) {
      registry_entry* entry = registry_cache_find(cache, records[i].registration_id);
      // Entries settled from the cache are not marked and keep their bits and stamp.
      if (entry->permissions != kFetching) continue;
      // A record the fetch left at the mark counts as no permission. Left at -1 it would pass the
      // non-zero test below and stay in the list.
      if (records[i].privileges == kFetching) records[i].privileges = 0;
      entry->permissions = records[i].privileges;
      // The stamp was read before the fetch, so a registration that changes in between no longer
      // matches at the next look-up and is fetched again.
      entry->permission_stamp = stamps[i];
    }
  }
  std::free(stamps);
  const bool admin = current_user_is_admin(s);
  int32_t kept = 0;
  // Packs the kept records to the front in their old order. An administrator keeps records without
  // bits too.
  for (int32_t i = 0; i < n; ++i)
    if (admin || records[i].privileges != 0) records[kept++] = records[i];
  // Nothing visible is a success: the block is freed and the caller gets a null list with count 0.
  if (kept == 0) return fail(0);
  // The block keeps its size: the trailer still names it.
  const REGISTRATION trailer = records[n];
  // The trailer moves to just behind the last kept record, where registration_list_free looks. If
  // 2 of 5 remain, it goes to index 2 and still gives the size of 6 records.
  records[kept] = trailer;
  *count = kept;
  return 0;
}

int registration_get_list(registry_cache* cache, int32_t mask, int32_t test, int32_t filter, REGISTRATION** list,
                          int32_t* count) {
  *list = nullptr;
  *count = 0;
  instance_registrations_current(owner_of(cache));
  if (const int rc = SM_registration_get_masked_list(owner_of(cache)->shm, mask, test, list, count)) return rc;
  // The null bitmap tells the filter to work on the list just fetched.
  return registration_list_filter(cache, nullptr, filter, list, count);
}

int registration_touch(registry_cache* cache, int32_t id) {
  if (id <= 0) return REG_BAD_ID;
  // A new stamp in the catalogue, with the change's transaction: every connection of both roads
  // fetches the permissions again.
  server_handle* s = owner_of(cache);
  // Cached entries are not cleared here; their permission_stamp simply stops matching the
  // registration's new one.
  const int rc = db_stamp_bump(DB_STAMP_REGISTRATION, id);
  if (rc != 0) connection_error_capture(s);
  return rc;
}

}  // extern "C"
