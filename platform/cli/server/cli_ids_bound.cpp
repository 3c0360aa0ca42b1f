// Module gvbidsbound, which the cluster preloads: the counts of ids that users other than a
// table's owner hold drawn and neither stored nor given back (see cli_ids_bound.h), one for each
// database, role and source, in the cluster's shared memory. A count lets go of its ids at a
// rate as time goes by, so that an entry whose count reached 0 goes; a full table makes room by
// letting go of the entries whose counts reached 0, else of the one that holds the fewest ids.
#include "cli/server/cli_ids_bound.h"
#include "cli/server/cli_lock_waits.h"

#include <cmath>

extern "C" {
#include "storage/ipc.h"
#include "storage/lwlock.h"
#include "storage/shmem.h"
#include "utils/hsearch.h"

PG_MODULE_MAGIC;
PGDLLEXPORT void _PG_init(void);
}

namespace {

using gvbclisrv::IdsHolder;

constexpr const char* kTable = "gvbcli ids held";
constexpr long kHolders = 4096;

struct Held {
  IdsHolder holder;  // the key, first
  double ids;
  TimestampTz at;  // when the count last changed
};

HTAB* table = nullptr;
LWLock* lock = nullptr;
shmem_request_hook_type next_request = nullptr;
shmem_startup_hook_type next_startup = nullptr;

void request() {
  if (next_request) next_request();
  RequestAddinShmemSpace(hash_estimate_size(kHolders, sizeof(Held)));
  RequestNamedLWLockTranche(kTable, 1);
}

void startup() {
  if (next_startup) next_startup();
  LWLockAcquire(AddinShmemInitLock, LW_EXCLUSIVE);
  HASHCTL control = {};
  control.keysize = sizeof(IdsHolder);
  control.entrysize = sizeof(Held);
  table = ShmemInitHash(kTable, kHolders, kHolders, &control, HASH_ELEM | HASH_BLOBS | HASH_FIXED_SIZE);
  lock = &GetNamedLWLockTranche(kTable)->lock;
  LWLockRelease(AddinShmemInitLock);
}

// The entry's count as it stands now: what `a_day` ids a day let go since it changed taken off.
double held_now(const Held* held, TimestampTz now, int64 a_day) {
  const double gone = static_cast<double>(Max(now - held->at, 0)) * static_cast<double>(a_day) / USECS_PER_DAY;
  return Max(held->ids - gone, 0.0);
}

// The holder's entry, made (with a count of 0) where the table has room or is given room.
Held* entry_of(const IdsHolder* holder, TimestampTz now, int64 a_day) {
  bool found = false;
  Held* held = static_cast<Held*>(hash_search(table, holder, HASH_ENTER_NULL, &found));
  if (!held) {
    HASH_SEQ_STATUS scan;
    hash_seq_init(&scan, table);
    Held* fewest = nullptr;
    bool freed = false;
    while (Held* h = static_cast<Held*>(hash_seq_search(&scan))) {
      const double ids = held_now(h, now, a_day);
      if (ids <= 0) {
        hash_search(table, &h->holder, HASH_REMOVE, nullptr);  // the scan may remove what it just returned
        freed = true;
      } else if (!fewest || ids < held_now(fewest, now, a_day)) {
        fewest = h;
      }
    }
    if (!freed && fewest) hash_search(table, &fewest->holder, HASH_REMOVE, nullptr);
    held = static_cast<Held*>(hash_search(table, holder, HASH_ENTER_NULL, &found));
    if (!held) return nullptr;
  }
  if (!found) {
    held->ids = 0;
    held->at = now;
  }
  return held;
}

bool take(const IdsHolder* holder, int64 wanted, int64 most, int64 a_day, int64* held_before) {
  const TimestampTz now = GetCurrentTimestamp();
  LWLockAcquire(lock, LW_EXCLUSIVE);
  Held* held = static_cast<Held*>(hash_search(table, holder, HASH_FIND, nullptr));
  const double before = held ? held_now(held, now, a_day) : 0;
  *held_before = static_cast<int64>(ceil(before));
  const bool taken = before + static_cast<double>(wanted) <= static_cast<double>(most);
  if (taken && (held = held ? held : entry_of(holder, now, a_day)) != nullptr) {
    held->ids = before + static_cast<double>(wanted);
    held->at = now;
  }
  LWLockRelease(lock);
  return taken;
}

void settle(const IdsHolder* holder, int64 ids, int64 a_day) {
  const TimestampTz now = GetCurrentTimestamp();
  LWLockAcquire(lock, LW_EXCLUSIVE);
  if (Held* held = static_cast<Held*>(hash_search(table, holder, HASH_FIND, nullptr))) {
    held->ids = held_now(held, now, a_day) - static_cast<double>(ids);
    held->at = now;
    if (held->ids <= 0) hash_search(table, holder, HASH_REMOVE, nullptr);
  }
  LWLockRelease(lock);
}

const gvbclisrv::IdsBoundCalls calls = {gvbclisrv::kIdsBoundVersion, take, settle};

}  // namespace

extern "C" {

// Only as the cluster preloads it: the shared memory is asked for then, and the calls published
// to the backends, which inherit them with the report of their lock waits.
void _PG_init(void) {
  if (!process_shared_preload_libraries_in_progress) return;
  next_request = shmem_request_hook;
  shmem_request_hook = request;
  next_startup = shmem_startup_hook;
  shmem_startup_hook = startup;
  *find_rendezvous_variable(gvbclisrv::kIdsBoundVariable) = const_cast<gvbclisrv::IdsBoundCalls*>(&calls);
  gvbclisrv::report_lock_waits();
}

}  // extern "C"
