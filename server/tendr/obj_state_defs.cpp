// Definition changes of the STATES, STATE_LINEAGES and VERSIONS rows: owner names folded in a
// copy of the record, the catalogue procedure first, the shared memory brought into step only
// after it succeeded.
#include <cstdio>
#include <ctime>

#include "svrsys/catalog/catalog_states.h"
#include "svrsys/catalog/catalog_versions.h"
#include "svrsys/shm/sm_ids.h"
#include "svrsys/shm/sm_locks.h"
#include "system/gvs_name_check.h"
#include "tendr/obj_states.h"

namespace {

// State changes go through a catalogue procedure and, once it answers 0, stamp the shared memory
// through states_touch; version changes stop at the catalogue. Failures leave through finish,
// which returns the status unchanged. Nothing here starts or commits a transaction: state_delete,
// for one, does both around rizez_states_def_delete.
constexpr int kNotSupported = -1008;

// Failures other than "not supported" leave their detail in the connection's error record.
int finish(server_handle* s, int status) {
  if (status != 0 && status != kNotSupported) connection_error_capture(s);
  return status;
}

// The stamp counts whole seconds, so two changes within the same second can leave the same value.
void states_touch(server_handle* s) { SM_states_set_last_modified(s->shm, static_cast<uint32_t>(std::time(nullptr))); }

template <size_t N>
void fold(char (&field)[N]) {
  // The terminator is forced first because a field filled to its last byte would let the folding
  // run past its end. The size comes from the array type, so a plain char pointer does not compile
  // here.
  field[N - 1] = '\0';
  GVS_UpperCase(field);
}

}  // namespace

int rizez_states_def_insert(server_handle* s, STATE* state, int32_t* new_state_id) {
  // The copy is shallow: its lineage still points to the caller's memory and must not be freed
  // here.
  STATE copy = *state;
  fold(copy.owner);
  *new_state_id = 0;
  // The procedure gives the new state the next free id: ids of a caller's choosing are the
  // administrator's alone.
  copy.state_id = 0;
  int id = 0;
  const int status = DB_sp_states_def_insert(s->instance, &copy, &id);
  if (status != 0) return finish(s, status);
  *new_state_id = id;
  // The caller's record gets its id only after success; on failure it stays as it was and
  // *new_state_id is 0.
  state->state_id = id;
  states_touch(s);
  return 0;
}

int rizez_states_def_update(server_handle* s, const STATE* state) {
  STATE copy = *state;
  fold(copy.owner);
  const int status = DB_sp_states_def_update(s->instance, &copy);
  if (status == 0) states_touch(s);
  return finish(s, status);
}

int rizez_states_def_delete(server_handle* s, const int32_t* state_ids, int count) {
  const int status = DB_sp_states_def_delete(s->instance, state_ids, count);
  if (status != 0) return finish(s, status);
  states_touch(s);
  for (int i = 0; i < count; ++i) {
    // Each call that answers 0 is followed by another, as a state can carry several locks: with
    // two of them, the third call ends the loop. The first loop passes 1, as HeldLocks does for
    // its automatic locks, and the second passes 0.
    while (SM_state_lock_delete(s->shm, state_ids[i], 1) == 0) {
    }
    while (SM_state_lock_delete(s->shm, state_ids[i], 0) == 0) {
    }
  }
  return 0;
}

int rizez_states_def_trim_lineage(server_handle* s, int32_t state_id, int32_t low_id, int32_t high_id) {
  const int status = DB_sp_states_def_trim_lineage(s->instance, state_id, low_id, high_id);
  if (status == 0) states_touch(s);
  return finish(s, status);
}

int rizez_versions_def_insert(server_handle* s, const VERSION* version, int creation_flag, char* name_used) {
  VERSION copy = *version;
  fold(copy.version_owner);
  fold(copy.parent_owner);
  return finish(s, DB_sp_versions_def_insert(s->instance, &copy, creation_flag, name_used));
}

int rizez_versions_def_update(server_handle* s, const VERSION* version) {
  VERSION copy = *version;
  fold(copy.version_owner);
  return finish(s, DB_sp_versions_def_update(s->instance, &copy));
}

int rizez_versions_def_delete(server_handle* s, const char* owner, const char* name) {
  char folded[32];
  // The folded copy keeps at most 31 characters of the owner; the version's name goes on as given.
  std::snprintf(folded, sizeof folded, "%s", owner);
  GVS_UpperCase(folded);
  return finish(s, DB_sp_versions_def_delete(s->instance, folded, name));
}

int rizez_versions_def_change_state(server_handle* s, const VERSION* version, int32_t state_id) {
  VERSION copy = *version;
  fold(copy.version_owner);
  // The copy still carries the version's earlier state_id, and the new one travels as its own
  // argument; versions_to_root updates its record only after this returns 0.
  return finish(s, DB_sp_versions_def_change_state(s->instance, &copy, state_id));
}

int rizez_versions_def_rename(server_handle* s, const char* owner, const char* old_name, const char* new_name) {
  char folded[32];
  std::snprintf(folded, sizeof folded, "%s", owner);
  GVS_UpperCase(folded);
  return finish(s, DB_sp_versions_def_rename(s->instance, folded, old_name, new_name));
}
