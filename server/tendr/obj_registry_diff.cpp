// The registrations of the multiversion tables changed on the way from one state to another.
#include <algorithm>
#include <cstdlib>
#include <vector>

#include "svrsys/catalog/catalog_states.h"
#include "svrsys/db_trans.h"
#include "svrsys/shm/sm_locks.h"
#include "system/cfeature.h"
#include "tendr/obj_registry.h"
#include "tendr/tendr_server.h"

namespace {

constexpr int kLockConflict = -49;
constexpr int kStateInUse = -191;

// The ancestors' ids of a state's lineage, root first.
std::vector<int32_t> ancestors(const STATE& state) {
  std::vector<int32_t> ids;
  if (!state.lineage) return ids;
  // The lineage begins with its length in bytes, followed by the ids as variable-length numbers. A
  // negative length is read as an empty list, and a failed decode ends the loop with the ids read
  // so far.
  int32_t bytes = 0;
  const unsigned char* at = GVS_decode_varLONG(state.lineage, &bytes);
  const unsigned char* end = at + (bytes > 0 ? bytes : 0);
  for (int32_t id = 0; at && at < end && (at = GVS_decode_varLONG_checked(at, end, &id));) ids.push_back(id);
  return ids;
}

// Sets the tables modified in the state.
int add_modified(DB_INSTANCE* instance, int32_t state_id, Bitmap* tables) {
  STATE state{};
  int rc = DB_state_get_by_id(instance, state_id, &state);
  if (rc == 0) rc = DB_state_get_modified_mvtables(instance, &state, tables);
  // The state starts zeroed, so this is valid on the error path too. Bits from earlier calls stay
  // in the bitmap, which collects the tables of all visited states.
  std::free(state.lineage);
  return rc;
}

}  // namespace

extern "C" {

int registration_get_diff_list(registry_cache* cache, int32_t state_a, int32_t state_b, REGISTRATION** list,
                               int32_t* count) {
  *list = nullptr;
  *count = 0;
  server_handle* s = cache->owner;
  const int32_t ids[2] = {state_a, state_b};
  bool locked[2] = {false, false};
  STATE states[2] = {};
  Bitmap* tables = nullptr;
  int rc = 0;
  for (int i = 0; i < 2 && rc == 0; ++i) {
    rc = SM_state_lock_add(s->shm, ids[i], SM_AUTO_SHARED_STATE);
    if (rc == kLockConflict) rc = kStateInUse;
    // Recorded for each state, so that a failure on the second still releases the first.
    locked[i] = rc == 0;
  }
  if (rc == 0) rc = DB_trans_def_start(s->instance);
  // Every user may read a state: no further check.
  for (int i = 0; i < 2 && rc == 0; ++i) rc = DB_state_get_by_id(s->instance, ids[i], &states[i]);
  if (rc == 0 && !(tables = GVS_Bitmap_Create(cache->maximum, 0))) rc = GVB_SERVER_NO_MEMORY;
  if (rc == 0) {
    const std::vector<int32_t> la = ancestors(states[0]), lb = ancestors(states[1]);
    bool b_in_a = false, a_in_b = false;
    // Walks both lineages from the root and skips the shared part. With ancestors 0,1,2 for state
    // 5 and 0,1 for state 7, positions 0 and 1 agree, position 2 adds state 2, and the end adds 5
    // and 7.
    for (size_t i = 0; rc == 0 && i < std::max(la.size(), lb.size()); ++i) {
      const bool in_a = i < la.size(), in_b = i < lb.size();
      // Past its last ancestor a lineage is represented by the state itself. If state_b is 1 and
      // the other lineage is 0,1,2, position 1 compares equal and state 1 is skipped.
      const int32_t x = in_a ? la[i] : state_a, y = in_b ? lb[i] : state_b;
      b_in_a = b_in_a || (in_a && la[i] == state_b);
      a_in_b = a_in_b || (in_b && lb[i] == state_a);
      if (x == y) continue;
      if (in_a) rc = add_modified(s->instance, la[i], tables);
      if (rc == 0 && in_b) rc = add_modified(s->instance, lb[i], tables);
    }
    // A state that is an ancestor of the other lies on the shared path, so its own changes are no
    // difference.
    if (rc == 0 && !a_in_b) rc = add_modified(s->instance, state_a, tables);
    if (rc == 0 && !b_in_a) rc = add_modified(s->instance, state_b, tables);
  }
  // The in-use status was set from a lock conflict above and is not captured as a connection
  // error.
  if (rc != 0 && rc != kStateInUse) connection_error_capture(s);
  DB_trans_def_commit(s->instance);
  for (int i = 0; i < 2; ++i) {
    if (locked[i]) SM_state_lock_delete(s->shm, ids[i], 1);
    std::free(states[i].lineage);
  }
  // Filter 1 leaves only the registrations the user has permissions on, or all of them for an
  // administrator.
  if (rc == 0) rc = registration_list_filter(cache, tables, 1, list, count);
  GVS_Bitmap_Destroy(tables);
  return rc;
}

}  // extern "C"
