/*
 * Hands out, takes back and seeds the numbers kept in the instance segment. Slot numbers come from
 * scanning a table for a free entry, running ids from a cell advanced under its mutex. When this
 * process has installed an id source, running ids are drawn from it outside the mutex and a
 * lagging cell is raised afterwards. Feature, raster and band cells hold the next id, with 0 for
 * not seeded, whereas the next-id counters hold the last id given. Feature ids need
 * SM_layer_set_fid_start first; raster and band ids are seeded through their callback on first
 * use.
 */
#include "svrsys/shm/sm_internal.h"
#include "svrsys/shm/sm_ids.h"

#include "system/gvb_status.h"
#include "os/os_process.h"

#include <atomic>
#include <cstdint>
#include <cctype>
#include <ctime>
#include <unistd.h>

namespace {

constexpr int kNoTableCheck = -37;

int default_has_dbs_tables(void*) { return kNoTableCheck; }
int default_conversion_wanted(const CODEPAGE_RECORD*) { return 0; }
void default_convert(char*, int, const CODEPAGE_RECORD*) {}
char* default_to_upper(char* text, const CODEPAGE_RECORD*) {
  // Bytes from 0x80 up are left alone because they may belong to a multibyte character. A null
  // text skips the loop and is returned as null.
  for (char* p = text; p != nullptr && *p != '\0'; ++p)
    if (static_cast<unsigned char>(*p) < 0x80) *p = static_cast<char>(std::toupper(static_cast<unsigned char>(*p)));
  return text;
}

SM_FRAME_HOOKS g_hooks = {default_has_dbs_tables, default_conversion_wanted, default_convert, default_convert,
                          default_to_upper};
std::atomic<const SM_ID_SOURCE*> g_source{nullptr};
// The process that installed the source: a child forked from it has no database connection of
// its own, so it keeps to the segment's counters.
std::atomic<pid_t> g_source_pid{0};

// The counters of the id source by the next-id selectors' mutexes.
constexpr int kStateCounter = 0, kVersionCounter = 1, kLocatorCounter = 2, kMetadataCounter = 3;

// Layers count from 1, so the cell of a layer is at layer - 1. The null test comes first because
// the upper limit is read through the handle.
bool layer_ok(const SM_HANDLE* h, int layer) { return h != nullptr && layer >= 1 && layer <= h->header->layers; }

bool column_ok(const SM_HANDLE* h, const RASTERCOLUMN* rc) {
  return h != nullptr && rc != nullptr && rc->rastercolumn_id >= 1 && rc->rastercolumn_id <= h->header->rastercolumns;
}

// A next id: the source's (below 1 when it has none for this caller), the segment's cell
// keeping the last one handed out; without a source the cell's next.
int take_next_id(SM_HANDLE* h, int number, int32_t& counter, int source_counter) {
  const SM_ID_SOURCE* source = sm_id_source();
  if (source == nullptr)
    return sm_under_mutex(h, number, [&] {
      if (counter == INT32_MAX) return -1;  // every id used up
      // The cell holds the last id given, so a seed of 41 makes 42 the next one.
      return ++counter;
    });
  int32_t id = 0;
  if (source->next_id(source_counter, &id) != 0 || id < 1) return -1;
  if (sm_under_mutex(h, number, [&] {
        // Another process may draw a later id and reach the mutex first. If 9 is already stored
        // when the caller with 8 arrives, the cell must stay at 9.
        if (id > counter) counter = id;
        return 0;
      }) != 0)
    return -1;
  return id;
}

// Stores a counter's seed; a source is taken up to what the catalogue holds as well.
int set_counter(SM_HANDLE* h, int number, int32_t& counter, int value, int source_counter = -1) {
  const int rc = sm_under_mutex(h, number, [&] {
    // The seed replaces the cell even when it is lower. The source is asked to catch up only after
    // this store succeeded, and a counter without a source number, such as the default state id,
    // ends here.
    counter = value;
    return 0;
  });
  const SM_ID_SOURCE* source = sm_id_source();
  if (rc != 0 || source == nullptr || source_counter < 0) return rc;
  return source->raise_counter(source_counter) == 0 ? 0 : -1;
}

int count_area_locks(SM_HANDLE* h) {
  SmMutexHold hold(h, SM_LOCK_AREA);  // counted without it when it cannot be taken
  int count = 0;
  for (int i = 0; i < h->header->locks; ++i)
    if (h->area_locks[i].pid != 0) ++count;
  return count;
}

int allocate_layer(SM_HANDLE* h) {
  // A taken slot holds its own number, i + 1, and a free one holds 0. Search and claim share one
  // hold of the mutex, so two callers cannot get the same slot; the lowest free number wins.
  return sm_under_mutex(h, SM_LOCK_AREA, [&] {
    for (int i = 0; i < h->header->layers; ++i)
      if (sm_layer_number(h, i) == 0) {
        sm_set_layer_number(h, i, static_cast<int16_t>(i + 1));
        return i + 1;
      }
    return SM_NO_FREE_LAYER;
  });
}

int allocate_rastercolumn(SM_HANDLE* h) {
  // The in-use flags share this mutex with the raster id cells, so claiming a column number and
  // handing out a raster id exclude each other.
  return sm_under_mutex(h, SM_LOCK_RASTERID, [&] {
    for (int i = 0; i < h->header->rastercolumns; ++i)
      if (h->raster_in_use[i] == 0) {
        h->raster_in_use[i] = 1;
        return i + 1;
      }
    return SM_NO_FREE_RASTERCOLUMN;
  });
}

int allocate_registration(SM_HANDLE* h) {
  SmGuardHold guard(h, SM_GUARD_WRITE);
  if (!guard.ok()) return -1;
  for (int i = 0; i < h->header->registrations; ++i) {
    SM_REGISTRATION& r = h->registrations[i];
    // A slot is free only when it has neither a claim nor a stamp. Testing the claim alone would
    // hand out a slot whose entry still carries a last-modified stamp.
    if (r.id_claim == 0 && r.last_modified == 0) {
      r.id_claim = i + 1;
      return i + 1;
    }
  }
  return SM_NO_FREE_REGISTRATION;
}

// The cell has three meanings: 0 is not seeded, a negative value is minus the pid of the process
// seeding it, and a positive value is the next id. Cells are four bytes wide, so layer 3 starts at
// byte 8.
int32_t fid_of(const SM_HANDLE* h, int layer) { return sm_get32(h->layer_fids + 4 * (layer - 1)); }
void set_fid(SM_HANDLE* h, int layer, int32_t v) { sm_put32(h->layer_fids + 4 * (layer - 1), v); }

// Mark bits set in the bitmap as taken numbers (bit i: number i+1).
template <typename Mark>
void mark_bitmap(const Bitmap* bitmap, int limit, Mark mark) {
  // Bits at or beyond the limit have no slot in the table, so the scan ends there instead of
  // marking outside it.
  for (int bit = GVS_Bitmap_Scan(bitmap, 0, 1); bit >= 0 && bit < limit;) {
    mark(bit);
    // Stops before the next scan would start past the bitmap's last bit.
    if (bit + 1 >= bitmap->nbits) break;
    bit = GVS_Bitmap_Scan(bitmap, bit + 1, 1);
  }
}

// Raster and band ids share their algorithm; with_minimum applies the column's minimum id.
// With a source the cell is the seed and the next id after the last one handed out here; the
// id is drawn from the source (above what the column's tables hold), outside the mutex.
int column_get_id(SM_HANDLE* h, const RASTERCOLUMN* rc, int number, unsigned char* ids, bool with_minimum,
                  SM_RASTER_CALLBACK callback, void* word, int32_t* id, int source_kind) {
  if (!column_ok(h, rc) || id == nullptr) return GVB_INVALID_PARAM_VALUE;
  unsigned char* cell = ids + 4 * (rc->rastercolumn_id - 1);
  const SM_ID_SOURCE* source = sm_id_source();
  int32_t next = 0;
  const int rc_seed = sm_under_mutex(h, number, [&] {
    next = sm_get32(cell);
    if (next == 0) {
      if (callback == nullptr) return GVB_INVALID_POINTER;
      // Holding the mutex makes a second caller wait and then find the cell filled, instead of
      // running the callback again.
      const int result = callback(word, rc);  // with the mutex held
      if (result < 0) return result;
      // The callback's result is taken as the largest id in use. A result of 17 gives 18, and a
      // column minimum of 100 lifts that to 100 for rasters. The addition is unsigned, so the
      // largest int does not overflow in it.
      uint32_t first = static_cast<uint32_t>(result) + 1;
      if (with_minimum && rc->minimum_id > first) first = rc->minimum_id;
      next = static_cast<int32_t>(first);
    }
    if (source == nullptr) {
      *id = next;
      sm_put32(cell, next + 1);
    } else if (sm_get32(cell) == 0) {
      // With a source, only an empty cell is written here. The stored seed keeps the callback from
      // running on later calls, while the id itself comes from the draw below.
      sm_put32(cell, next);
    }
    return 0;
  });
  if (rc_seed != 0 || source == nullptr) return rc_seed;
  int64_t first = 0;
  if (const int drawn = source->draw(source_kind, rc->rastercolumn_id, 1, &first)) return drawn;
  *id = static_cast<int32_t>(first);
  return sm_under_mutex(h, number, [&] {
    // Raised only, never lowered: another caller may have drawn a higher id and stored its
    // successor in the meantime.
    if (sm_get32(cell) <= *id) sm_put32(cell, *id + 1);
    return 0;
  });
}

int column_return_id(SM_HANDLE* h, const RASTERCOLUMN* rc, int number, unsigned char* ids, int32_t id, int source_kind) {
  if (!column_ok(h, rc)) return GVB_INVALID_PARAM_VALUE;
  unsigned char* cell = ids + 4 * (rc->rastercolumn_id - 1);
  // The source takes it back only while nobody drew after it.
  if (const SM_ID_SOURCE* source = sm_id_source()) {
    int given = 0;
    source->give_back(source_kind, rc->rastercolumn_id, id, &given);
    // An id the source did not take back is simply left unused. The cell is not touched and the
    // caller still gets 0.
    if (!given) return 0;
  }
  return sm_under_mutex(h, number, [&] {
    // With 18 handed out last the cell is 19, so returning 18 sets it back to 18. Returning 17
    // changes nothing, since lowering the cell would give 18 out twice.
    if (sm_get32(cell) - id == 1) sm_put32(cell, id);  // only the last one handed out
    return 0;
  });
}

int column_clear_ids(SM_HANDLE* h, const RASTERCOLUMN* rc, int number, unsigned char* ids, int source_kind) {
  if (!column_ok(h, rc)) return GVB_INVALID_PARAM_VALUE;
  unsigned char* cell = ids + 4 * (rc->rastercolumn_id - 1);
  const int rc_clear = sm_under_mutex(h, number, [&] {
    // With 0 in the cell, the next request runs the seed callback again.
    sm_put32(cell, 0);
    return 0;
  });
  // The source goes once the column has gone from the catalogue.
  if (const SM_ID_SOURCE* source = sm_id_source(); rc_clear == 0 && source != nullptr)
    return source->clear(source_kind, rc->rastercolumn_id) == 0 ? 0 : -1;
  return rc_clear;
}

}  // namespace

const SM_FRAME_HOOKS* sm_hooks() { return &g_hooks; }
// The pid test makes a forked child see no source although it inherits the pointer.
const SM_ID_SOURCE* sm_id_source() { return g_source_pid.load() == getpid() ? g_source.load() : nullptr; }

extern "C" {

void SM_set_frame_hooks(const SM_FRAME_HOOKS* hooks) {
  // Starts from the defaults rather than the current hooks, so a member left null loses any hook
  // installed earlier.
  SM_FRAME_HOOKS next = {default_has_dbs_tables, default_conversion_wanted, default_convert, default_convert,
                         default_to_upper};
  if (hooks != nullptr) {
    if (hooks->has_dbs_tables) next.has_dbs_tables = hooks->has_dbs_tables;
    if (hooks->conversion_wanted) next.conversion_wanted = hooks->conversion_wanted;
    if (hooks->to_client) next.to_client = hooks->to_client;
    if (hooks->to_native) next.to_native = hooks->to_native;
    if (hooks->to_upper) next.to_upper = hooks->to_upper;
  }
  g_hooks = next;
}

void SM_set_id_source(const SM_ID_SOURCE* source) {
  // The pointer is stored before the pid, and sm_id_source reads them in the opposite order, so a
  // thread that sees the new pid also sees the new source. Only the pointer is kept, so the record
  // must outlive its use.
  g_source.store(source);
  g_source_pid.store(getpid());
}

// A weak symbol gives way to an ordinary definition at link time without a duplicate-symbol error.
__attribute__((weak)) int DB_dbms_is_case_sensitive(void) { return 0; }

int SM_shared_info(SM_HANDLE* h, int selector) {
  // Fixed answers and unknown selectors are settled before the handle is tested, so they work with
  // a null handle too.
  if (selector == 25 || selector == 26 || selector == 27 || selector == 29) return 1;
  if (selector <= 0 || selector == 11 || selector > 29) return 0;
  if (h == nullptr) return GVB_INVALID_POINTER;
  SM_HEADER* hdr = h->header;
  // Not every selector is a plain read: 15 to 18 use up an id, and 22 to 24 claim a slot that has
  // to be returned if it is not used.
  switch (selector) {
    case 1: return hdr->pinfo_in_use;
    case 2: return hdr->connections;
    case 3: return count_area_locks(h);
    case 4: return hdr->locks;
    case 5: {
      int count = 0;
      for (int i = 0; i < hdr->layers; ++i)
        if (sm_get32(h->layer_stamps + 4 * i) != 0) ++count;
      return count;
    }
    case 6: return hdr->layers;
    case 7: return hdr->registration_in_use;
    case 8: return hdr->registrations;
    case 9: return hdr->state_in_use;
    case 10: return hdr->statelocks;
    case 12: return hdr->rastercolumns;
    case 13: return hdr->table_in_use;
    case 14: return hdr->maxtablelocks;
    case 15: return take_next_id(h, SM_LOCK_NEXT_STATE_ID, hdr->next_state_id, kStateCounter);
    case 16: return take_next_id(h, SM_LOCK_NEXT_METADATA_ID, hdr->next_metadata_id, kMetadataCounter);
    case 17: return take_next_id(h, SM_LOCK_NEXT_LOCATOR_ID, hdr->next_locator_id, kLocatorCounter);
    case 18: return take_next_id(h, SM_LOCK_NEXT_VERSION_ID, hdr->next_version_id, kVersionCounter);
    case 19: return hdr->object_in_use;
    case 20: return hdr->objectlocks;
    case 21: return sm_under_mutex(h, SM_LOCK_DEFAULT_STATE_ID, [&] { return hdr->default_state_id; });
    case 22: return allocate_layer(h);
    case 23: return allocate_registration(h);
    case 24: return allocate_rastercolumn(h);
    case 28: return h->pid;
  }
  return 0;
}

int SM_available_layer_ids_set(SM_HANDLE* h, const Bitmap* bitmap) {
  if (h == nullptr || bitmap == nullptr) return GVB_INVALID_POINTER;
  return sm_under_mutex(h, SM_LOCK_AREA, [&] {
    // Bits only add taken numbers: a slot whose bit is clear keeps its state, so this does not
    // free anything. Bit 4 marks layer 5.
    mark_bitmap(bitmap, h->header->layers, [&](int bit) { sm_set_layer_number(h, bit, static_cast<int16_t>(bit + 1)); });
    return 0;
  });
}

int SM_return_layer_id(SM_HANDLE* h, int layer) {
  if (!layer_ok(h, layer)) return GVB_INVALID_PARAM_VALUE;
  return sm_under_mutex(h, SM_LOCK_AREA, [&] {
    // Frees only the slot number. The layer's feature ids are reset separately by
    // SM_layer_clear_fids.
    sm_set_layer_number(h, layer - 1, 0);
    return 0;
  });
}

int SM_available_rastercolumn_ids_set(SM_HANDLE* h, const Bitmap* bitmap) {
  if (h == nullptr || bitmap == nullptr) return GVB_INVALID_POINTER;
  return sm_under_mutex(h, SM_LOCK_RASTERID, [&] {
    mark_bitmap(bitmap, h->header->rastercolumns, [&](int bit) { h->raster_in_use[bit] = 1; });
    return 0;
  });
}

int SM_return_rastercolumn_id(SM_HANDLE* h, int number) {
  if (h == nullptr || number < 1 || number > h->header->rastercolumns) return GVB_INVALID_PARAM_VALUE;
  return sm_under_mutex(h, SM_LOCK_RASTERID, [&] {
    h->raster_in_use[number - 1] = 0;
    return 0;
  });
}

int SM_claim_number(SM_HANDLE* h, int selector, int number) {
  if (h == nullptr) return GVB_INVALID_POINTER;
  SM_HEADER* hdr = h->header;
  switch (selector) {
    case 22:
      if (number < 1 || number > hdr->layers) return GVB_INVALID_PARAM_VALUE;
      return sm_under_mutex(h, SM_LOCK_AREA, [&] {
        // Unlike allocate_layer this tries one given slot and does not move on to another. The
        // test and the claim stay under one hold, so only one of two competing callers gets the
        // number back.
        if (sm_layer_number(h, number - 1) != 0) return 0;
        sm_set_layer_number(h, number - 1, static_cast<int16_t>(number));
        return number;
      });
    case 23: {
      if (number < 1 || number > hdr->registrations) return GVB_INVALID_PARAM_VALUE;
      SmGuardHold guard(h, SM_GUARD_WRITE);
      if (!guard.ok()) return -1;
      SM_REGISTRATION& r = h->registrations[number - 1];
      // The same free test as in allocate_registration, under the same write guard, so both ways
      // of claiming agree.
      if (r.id_claim != 0 || r.last_modified != 0) return 0;
      r.id_claim = number;
      return number;
    }
    case 24:
      if (number < 1 || number > hdr->rastercolumns) return GVB_INVALID_PARAM_VALUE;
      return sm_under_mutex(h, SM_LOCK_RASTERID, [&] {
        if (h->raster_in_use[number - 1] != 0) return 0;
        h->raster_in_use[number - 1] = 1;
        return number;
      });
  }
  return GVB_INVALID_PARAM_VALUE;
}

int SM_return_registration_id(SM_HANDLE* h, int id) {
  if (h == nullptr || id < 1 || id > h->header->registrations) return SM_BAD_REGISTRATION_ID;
  SmGuardHold guard(h, SM_GUARD_WRITE);
  if (!guard.ok()) return -1;
  // Drops the claim only. If the entry still has a last_modified stamp, the slot goes on counting
  // as taken.
  h->registrations[id - 1].id_claim = 0;
  return 0;
}

int SM_next_state_id_set(SM_HANDLE* h, int v) {
  // The value is the last id in use, not the next: after storing 41, selector 15 answers 42 when
  // there is no source.
  return h == nullptr ? GVB_INVALID_POINTER
                      : set_counter(h, SM_LOCK_NEXT_STATE_ID, h->header->next_state_id, v, kStateCounter);
}
int SM_next_metadata_id_set(SM_HANDLE* h, int v) {
  return h == nullptr ? GVB_INVALID_POINTER
                      : set_counter(h, SM_LOCK_NEXT_METADATA_ID, h->header->next_metadata_id, v, kMetadataCounter);
}
int SM_next_locator_id_set(SM_HANDLE* h, int v) {
  return h == nullptr ? GVB_INVALID_POINTER
                      : set_counter(h, SM_LOCK_NEXT_LOCATOR_ID, h->header->next_locator_id, v, kLocatorCounter);
}
int SM_next_version_id_set(SM_HANDLE* h, int v) {
  return h == nullptr ? GVB_INVALID_POINTER
                      : set_counter(h, SM_LOCK_NEXT_VERSION_ID, h->header->next_version_id, v, kVersionCounter);
}
int SM_default_state_id_set(SM_HANDLE* h, int v) {
  // No source counter is passed, so this value lives in the segment alone, and selector 21 reads
  // it without advancing it.
  return h == nullptr ? GVB_INVALID_POINTER : set_counter(h, SM_LOCK_DEFAULT_STATE_ID, h->header->default_state_id, v);
}

int SM_states_set_last_modified(SM_HANDLE* h, uint32_t stamp) {
  if (h == nullptr) return GVB_INVALID_POINTER;
  return sm_under_mutex(h, SM_LOCK_STATE_STAMP, [&] {
    uint32_t& stored = h->header->states_stamp;
    // With 100 stored, a stamp of 150 is taken as it is, while 100 or 90 gives 101. A caller whose
    // clock lags therefore still moves the value forward.
    stored = stamp > stored ? stamp : stored + 1;  // changes on every call
    return 0;
  });
}

int SM_states_get_last_modified(SM_HANDLE* h, uint32_t* stamp) {
  if (h == nullptr || stamp == nullptr) return GVB_INVALID_POINTER;
  return sm_under_mutex(h, SM_LOCK_STATE_STAMP, [&] {
    *stamp = h->header->states_stamp;
    return 0;
  });
}

int SM_layer_touch(SM_HANDLE* h, int layer) {
  if (!layer_ok(h, layer)) return GVB_INVALID_PARAM_VALUE;
  unsigned char* cell = h->layer_stamps + 4 * (layer - 1);
  int32_t now = static_cast<int32_t>(time(nullptr));
  const int32_t stored = sm_get32(cell);
  if (now == stored || stored == 0) ++now;
  sm_put32(cell, now);
  return 0;
}

int SM_layer_get_time_last_modified(SM_HANDLE* h, int layer) {
  if (!layer_ok(h, layer)) return GVB_INVALID_PARAM_VALUE;
  return sm_get32(h->layer_stamps + 4 * (layer - 1));
}

int SM_layer_get_fid_range(SM_HANDLE* h, int layer, int count) {
  if (!layer_ok(h, layer) || count < 1) return GVB_INVALID_PARAM_VALUE;
  const SM_ID_SOURCE* source = sm_id_source();
  int32_t seed = 0;
  const int rc = sm_under_mutex(h, SM_LOCK_FID, [&] {
    seed = fid_of(h, layer);
    // A negative cell is another process's seeding mark and must not be used as an id or advanced.
    if (seed <= 0) return -1;  // not seeded (or being seeded): no ids to hand out
    // Without a source the range is reserved here: a cell of 11 and a count of 5 answer 11, for
    // ids 11 to 15, and leave 16.
    if (source == nullptr) set_fid(h, layer, seed + count);
    return static_cast<int>(seed);
  });
  if (rc < 0 || source == nullptr) return rc;
  // Drawn from the layer's source (above what the layer's table holds), outside the mutex.
  int64_t first = 0;
  if (source->draw(SM_IDS_FEATURES, layer, count, &first) != 0) return -1;
  if (sm_under_mutex(h, SM_LOCK_FID, [&] {
        // The cell is tested again because the mutex was released for the draw. If the layer was
        // cleared or is being seeded by now, the value 0 or the seeding mark must survive;
        // otherwise the cell is only raised.
        if (fid_of(h, layer) > 0 && fid_of(h, layer) < first + count) set_fid(h, layer, static_cast<int32_t>(first + count));
        return 0;
      }) != 0)
    return -1;
  return static_cast<int>(first);
}

int SM_layer_set_fid_start(SM_HANDLE* h, int layer, SM_FID_CALLBACK callback, void* word) {
  if (!layer_ok(h, layer)) return GVB_INVALID_PARAM_VALUE;
  const int32_t me = h->pid;
  for (;;) {
    int32_t v = 0;
    bool claimed = false;
    if (sm_under_mutex(h, SM_LOCK_FID, [&] {
          v = fid_of(h, layer);
          if (callback == nullptr) {
            // Without a callback the layer starts at id 1, whatever the cell held before.
            set_fid(h, layer, 1);
          } else if (v == 0) {
            // Minus the pid claims the seeding and also tells waiting processes whom to watch.
            set_fid(h, layer, -me);
            claimed = true;
          }
          return 0;
        }) != 0)
      return -1;
    if (callback == nullptr) return 0;
    // Another process seeds: wait for it, and take over when it has ended without a result.
    while (!claimed && v < 0) {
      // Sleeps outside the mutex, because the seeding process needs it to store its result.
      sleep(1);
      if (sm_under_mutex(h, SM_LOCK_FID, [&] {
            v = fid_of(h, layer);
            // Checking the owner and replacing its mark happen in one hold, so only one waiter can
            // take over from a process that has ended.
            if (v < 0 && !OS_process_alive(-v)) {
              set_fid(h, layer, -me);
              claimed = true;
            }
            return 0;
          }) != 0)
        return -1;
    }
    if (claimed) {
      // Unlike the raster seed, this callback runs without the mutex. The mark in the cell keeps
      // other processes from seeding the layer meanwhile.
      const int result = callback(word, layer);
      return sm_under_mutex(h, SM_LOCK_FID, [&] {
        // A largest id of 250 makes 251 the next, and 0 for an empty layer makes it 1. On failure
        // the cell returns to 0, which lets a waiting process leave its loop and try the seeding
        // itself.
        set_fid(h, layer, result >= 0 ? result + 1 : 0);
        return result >= 0 ? 0 : result;
      });
    }
    if (v > 0) return 0;
    // v == 0: that seeding failed; start again.
  }
}

int SM_layer_clear_fids(SM_HANDLE* h, int layer) {
  if (!layer_ok(h, layer)) return GVB_INVALID_PARAM_VALUE;
  const int rc = sm_under_mutex(h, SM_LOCK_FID, [&] {
    // From here on SM_layer_get_fid_range fails until SM_layer_set_fid_start has seeded the layer
    // again.
    set_fid(h, layer, 0);
    return 0;
  });
  // The source goes once the layer has gone from the catalogue.
  if (const SM_ID_SOURCE* source = sm_id_source(); rc == 0 && source != nullptr)
    return source->clear(SM_IDS_FEATURES, layer) == 0 ? 0 : -1;
  return rc;
}

int SM_raster_get_id(SM_HANDLE* h, const RASTERCOLUMN* rc, SM_RASTER_CALLBACK callback, void* word, int32_t* id) {
  // The null test only protects the member access; column_get_id then rejects the null handle.
  // Rasters pass true, so the column's minimum id applies to the first id.
  return column_get_id(h, rc, SM_LOCK_RASTERID, h ? h->raster_ids : nullptr, true, callback, word, id, SM_IDS_RASTERS);
}
int SM_raster_return_id(SM_HANDLE* h, const RASTERCOLUMN* rc, int32_t id) {
  return column_return_id(h, rc, SM_LOCK_RASTERID, h ? h->raster_ids : nullptr, id, SM_IDS_RASTERS);
}
int SM_raster_clear_ids(SM_HANDLE* h, const RASTERCOLUMN* rc) {
  return column_clear_ids(h, rc, SM_LOCK_RASTERID, h ? h->raster_ids : nullptr, SM_IDS_RASTERS);
}
int SM_rasterband_get_id(SM_HANDLE* h, const RASTERCOLUMN* rc, SM_RASTER_CALLBACK callback, void* word,
                         int32_t* id) {
  // Bands have their own mutex and cells, so they do not wait for raster ids, and the column's
  // minimum id is not applied to them.
  return column_get_id(h, rc, SM_LOCK_BANDID, h ? h->band_ids : nullptr, false, callback, word, id, SM_IDS_BANDS);
}
int SM_rasterband_return_id(SM_HANDLE* h, const RASTERCOLUMN* rc, int32_t id) {
  return column_return_id(h, rc, SM_LOCK_BANDID, h ? h->band_ids : nullptr, id, SM_IDS_BANDS);
}
int SM_rasterband_clear_ids(SM_HANDLE* h, const RASTERCOLUMN* rc) {
  return column_clear_ids(h, rc, SM_LOCK_BANDID, h ? h->band_ids : nullptr, SM_IDS_BANDS);
}

}  // extern "C"
