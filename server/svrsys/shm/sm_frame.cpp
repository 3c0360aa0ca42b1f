/*
 * Fills a segment's number tables and counters from functions that read the instance, and adapts
 * segment lookups to callbacks taking an untyped context. Seeding asks the segment for a table's
 * size, has the source build a bitmap for it and marks the taken numbers, then stores five ids
 * through their setters. The first failure ends the seeding, and what was stored before it stays.
 * The callbacks cast the context back to the segment handle.
 */
#include "svrsys/shm/sm_frame.h"

#include "svrsys/shm/sm_ids.h"

#include "system/gvb_status.h"

#include <unistd.h>

namespace {

using NumberBitmap = int (*)(DB_INSTANCE*, int, Bitmap**);
using MaxId = int (*)(DB_INSTANCE*, int*);

int seed_numbers(SM_HANDLE* h, DB_INSTANCE* instance, NumberBitmap source, int selector,
                 int (*mark)(SM_HANDLE*, const Bitmap*)) {
  if (source == nullptr) return 0;
  Bitmap* bitmap = nullptr;
  // The selector makes the segment answer with a table size, 6 for layers and 12 for raster
  // columns, which the source receives as its n.
  int rc = source(instance, SM_shared_info(h, selector), &bitmap);
  if (rc == 0 && bitmap != nullptr) rc = mark(h, bitmap);
  // Also reached after a failed source or mark, possibly with a null bitmap.
  GVS_Bitmap_Destroy(bitmap);
  return rc;
}

int seed_counter(SM_HANDLE* h, DB_INSTANCE* instance, MaxId source, int (*store)(SM_HANDLE*, int)) {
  if (source == nullptr) return 0;
  int id = 0;
  const int rc = source(instance, &id);
  return rc != 0 ? rc : store(h, id);
}

}  // namespace

extern "C" {

int SM_seed_from_instance(SM_HANDLE* h, const SM_SEED_SOURCE* s) {
  if (h == nullptr || s == nullptr) return GVB_INVALID_POINTER;
  int rc = seed_numbers(h, s->instance, s->layer_number_bitmap, 6, SM_available_layer_ids_set);
  if (rc == 0) rc = seed_numbers(h, s->instance, s->rastercolumn_number_bitmap, 12, SM_available_rastercolumn_ids_set);
  const struct {
    MaxId source;
    int (*store)(SM_HANDLE*, int);
  } counters[] = {{s->max_state_id, SM_next_state_id_set},
                  {s->max_metadata_id, SM_next_metadata_id_set},
                  {s->max_locator_id, SM_next_locator_id_set},
                  {s->max_version_id, SM_next_version_id_set},
                  {s->default_state_id, SM_default_state_id_set}};
  for (const auto& c : counters)
    if (rc == 0) rc = seed_counter(h, s->instance, c.source, c.store);
  return rc;
}

int32_t SM_frame_layer_time(void* context, int32_t layer) {
  return SM_layer_get_time_last_modified(static_cast<SM_HANDLE*>(context), layer);
}

int32_t SM_frame_fid_range(void* context, int32_t layer, int32_t count) {
  return SM_layer_get_fid_range(static_cast<SM_HANDLE*>(context), layer, count);
}

int32_t SM_frame_own_process(void* context, void** process_entry) {
  return SM_frame_process_by_id(context, static_cast<int32_t>(getpid()), process_entry);
}

int32_t SM_frame_process_by_id(void* context, int32_t pid, void** process_entry) {
  // A pid of 0 is not looked up; it gives null and -1, just like a pid without an entry.
  if (process_entry == nullptr) return GVB_INVALID_POINTER;
  *process_entry = pid != 0 ? SM_pinfo_find(static_cast<SM_HANDLE*>(context), pid) : nullptr;
  return *process_entry != nullptr ? 0 : -1;
}

int32_t SM_frame_registration_by_id(void* context, int32_t id, REGISTRATION* registration) {
  return SM_shared_registration_get(static_cast<SM_HANDLE*>(context), id, registration);
}

}  // extern "C"
