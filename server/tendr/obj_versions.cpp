// Versions: named pointers into the state tree, their access modes, the version locks among the
// shared object locks, and the shared default state kept in step with GVB's "DEFAULT".
#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "svrsys/catalog/catalog_states.h"
#include "svrsys/catalog/catalog_status.h"
#include "svrsys/catalog/catalog_versions.h"
#include "svrsys/db_instance.h"
#include "svrsys/db_names.h"
#include "svrsys/shm/sm_ids.h"
#include "svrsys/shm/sm_locks.h"
#include "tendr/obj_locks.h"
#include "tendr/obj_states.h"
#include "tendr/obj_worker.h"

namespace {

constexpr int kSelectorServerId = 28;
// A name may fill 63 characters, which leaves room for the terminating zero in the 64-byte buffers
// that split_name and its callers use.
constexpr size_t kNameLimit = 63;
constexpr size_t kOwnerLimit = 32;

// Access modes from strictest to loosest: change needs the owner or the administrator, use also
// accepts a public version, and read accepts a protected one too. version_check_access is callable
// from outside with a plain int, so these values are part of its contract and must not be
// renumbered.
enum { kChange = 0, kUse = 1, kRead = 2 };

// Builds the one key under which a version's locks are kept. Adding, deleting and searching all go
// through it, because a lock taken under one key would not be found or released under another.
SM_LOCK_REQUEST version_lock_request(server_handle* s, int32_t version_id) {
  return SM_LOCK_REQUEST{SM_shared_info(s->shm, kSelectorServerId), version_id, VERSION_LOCK_OBJECT_TYPE,
                         VERSION_LOCK_APPLICATION};
}

// Splits a version name; -171 when a part is longer than the record holds.
int split_name(server_handle* s, const char* name, char (&owner)[32], char (&version)[64]) {
  // The first dot separates owner from name, so "ann.roads" is measured as 3 and 5 characters, and
  // "a.b.c" as an owner of 1 and a name of 3. The lengths are measured here, before parsing, so
  // that an overlong name is refused rather than cut by snprintf into the name of some other
  // version.
  const char* dot = std::strchr(name, '.');
  if ((dot ? std::strlen(dot + 1) : std::strlen(name)) > kNameLimit ||
      (dot && static_cast<size_t>(dot - name) > kOwnerLimit))
    return GVB_INVALID_VERSION_NAME;
  char owner_part[kOwnerLimit + 4] = {0}, name_part[kNameLimit + 4] = {0};
  DB_version_parse_name(s->instance, name, owner_part, name_part);
  std::snprintf(owner, sizeof owner, "%s", owner_part);
  std::snprintf(version, sizeof version, "%s", name_part);
  return 0;
}

// Reads a version by its (possibly qualified) name.
int read_named(server_handle* s, const char* name, VERSION* version) {
  char owner[32], plain[64];
  if (int status = split_name(s, name, owner, plain); status != 0) return status;
  const int status = DB_version_get_by_name(s->instance, owner, plain, version);
  // A version that does not exist is an ordinary answer with no database detail behind it. Other
  // failures have their detail copied into the connection's error record, and the same split is
  // made at each catalogue read below.
  if (status != 0 && status != DB_VERSION_NOEXIST) connection_error_capture(s);
  return status;
}

std::string version_named(const VERSION& v) { return std::string("version ") + v.version_owner + "." + v.version_name; }

// Refusals that the connection's error record explains: the user may not do the action
// ("delete" the version) to another's version, nor use another's version that is not public.
int not_changeable(server_handle* s, const VERSION& v, const char* action) {
  return refused(s, GVB_NO_PERMISSION,
                 user_may_not(std::string(action) + " " + version_named(v)) + ": it is " + v.version_owner +
                     "'s, and only its owner or the administrator changes it");
}
int not_usable(server_handle* s, const VERSION& v, const std::string& action) {
  return refused(s, GVB_NO_PERMISSION,
                 user_may_not(action) + ": it is " + v.version_owner + "'s, and only a public version is anyone's");
}

// Reads a version that the user may change (mode 0) for the action: -25 otherwise.
int read_changeable(server_handle* s, const char* name, VERSION* version, const char* action) {
  const int status = read_named(s, name, version);
  if (status != 0) return status;
  // A version the user may not change is refused with an explaining text, not reported as missing.
  // The record is already filled in by then, and the refusal takes the owner's name from it.
  return version_check_access(s, version, kChange) ? 0 : not_changeable(s, *version, action);
}

// The automatic lock of a version for one change ("rename", "delete" it): a lock another
// connection holds on it refuses the change (-49).
int lock_for_change(server_handle* s, const VERSION& v, const char* action) {
  const int status = version_lock_add(s, v.version_id, SM_AUTO_SHARED_OBJECT);
  // Success and failures other than a conflict go back as they came. A conflict alone gets a text
  // in the error record. After a return of 0 the caller holds the automatic lock and must release
  // it with version_lock_delete(..., 1) on each path out.
  if (status != SM_LOCK_CONFLICT) return status;
  return locked_by_another(s, status, std::string(action) + " " + version_named(v));
}

}  // namespace

// Returns nonzero when access is granted. Owner names are compared without regard to case, and the
// administrator passes in each of the three modes. For another user's protected version, for
// example, kRead succeeds while kUse and kChange fail. An unknown mode grants nothing, even to the
// owner.
int version_check_access(server_handle* s, const VERSION* v, int mode) {
  const bool owner_or_admin = strcasecmp(v->version_owner, tendr_current_user()) == 0 || tendr_user_is_admin(s);
  switch (mode) {
    case kChange: return owner_or_admin;
    case kUse: return owner_or_admin || (v->access & GVB_VERSION_ACCESS_PUBLIC) != 0;
    case kRead:
      return owner_or_admin || (v->access & (GVB_VERSION_ACCESS_PUBLIC | GVB_VERSION_ACCESS_PROTECTED)) != 0;
    default: return 0;
  }
}

int version_lock_allowed(server_handle* s, const VERSION* v, int lock_type) {
  // A version the user may not read is reported as nonexistent, so the answer does not reveal that
  // it is there. version_get, version_get_by_id and the parent check in version_create answer the
  // same way.
  if (!version_check_access(s, v, kRead)) return DB_VERSION_NOEXIST;
  // An exclusive lock keeps others off the version, so being able to read it is not enough:
  // another user's protected version can be locked shared but not exclusively.
  if (lock_type == SM_EXCLUSIVE_OBJECT && !version_check_access(s, v, kUse))
    return not_usable(s, *v, "lock " + version_named(*v) + " exclusively");
  return 0;
}

// The same check for a caller that holds only the id. It reads the version first, because the
// owner and the access bits that decide the answer are in the catalogue record. It takes no lock
// itself.
int version_lock_allowed_by_id(server_handle* s, int32_t version_id, int lock_type) {
  VERSION v{};
  const int status = DB_version_get_by_id(s->instance, version_id, &v);
  if (status != 0) {
    if (status != DB_VERSION_NOEXIST) connection_error_capture(s);
    return status;
  }
  return version_lock_allowed(s, &v, lock_type);
}

// Takes the lock without any access check; callers settle that beforehand with
// version_lock_allowed or version_check_access. The raw status is returned, so the caller has to
// word a conflict itself.
int version_lock_add(server_handle* s, int32_t version_id, int lock_type) {
  const SM_LOCK_REQUEST request = version_lock_request(s, version_id);
  return SM_object_lock_add(s->shm, &request, lock_type);
}

// The automatic argument tells the two kinds of lock apart: 1 releases the lock a worker took for
// a single change, 0 the one a client asked for through version_lock.
int version_lock_delete(server_handle* s, int32_t version_id, int automatic) {
  const SM_LOCK_REQUEST request = version_lock_request(s, version_id);
  return SM_object_lock_delete(s->shm, &request, automatic);
}

// To be called after a catalogue change has succeeded, with the version as it now stands. It does
// nothing unless the owner is the GVB administrator and the name is exactly "DEFAULT" in capitals.
// Callers clear the shared value by passing a record whose state_id is 0.
int default_state_refresh(server_handle* s, const VERSION* v) {
  if (!DB_instance_user_is_gvb_admin(s->instance, v->version_owner) || std::strcmp(v->version_name, "DEFAULT") != 0)
    return 0;
  return SM_default_state_id_set(s->shm, v->state_id);
}

// The record is both input and output: the client's name, state and parent go in, and on success
// the stored row, read back from the catalogue, replaces them all.
int version_create(server_handle* s, VERSION* v, int16_t creation_flag) {
  if (s->readonly) return s->readonly_code;
  v->version_name[sizeof v->version_name - 1] = '\0';
  if (v->parent_name[0]) {
    // A parent given without an owner is looked up among the current user's own versions.
    if (!v->parent_owner[0]) std::snprintf(v->parent_owner, sizeof v->parent_owner, "%s", tendr_current_user());
    VERSION parent{};
    int status = DB_version_get_by_name(s->instance, v->parent_owner, v->parent_name, &parent);
    if (status != 0) {
      if (status != DB_VERSION_NOEXIST) connection_error_capture(s);
      return status;
    }
    if (!version_check_access(s, &parent, kRead)) return DB_VERSION_NOEXIST;
    v->parent_version_id = parent.version_id;
  }
  const std::string action = std::string("make version ") + v->version_name + " on state " + std::to_string(v->state_id);
  // The state is locked before it is looked up and stays locked until the version's row is
  // inserted, so that it is not removed between the check and the insert. Each return after this
  // point must first release the lock.
  int status = state_auto_lock(s, v->state_id, SM_AUTO_SHARED_STATE, action.c_str());
  if (status != 0) return status;
  STATE state{};
  status = DB_state_get_by_id(s->instance, v->state_id, &state);
  // Only the state's existence matters here, so its lineage is freed at once. The record was
  // zeroed beforehand, so a failed read that left it untouched frees a null pointer, which does
  // nothing.
  std::free(state.lineage);
  if (status != 0) {
    if (status != DB_STATE_NOEXIST) connection_error_capture(s);
    SM_state_lock_delete(s->shm, v->state_id, 1);
    return status;
  }
  // The owner is the connected user, whatever the client put in the record.
  std::snprintf(v->version_owner, sizeof v->version_owner, "%s", tendr_current_user());
  v->version_id = 0;  // drawn by the procedure that makes the version
  char name_used[64] = {0};
  status = rizez_versions_def_insert(s, v, creation_flag, name_used);
  SM_state_lock_delete(s->shm, v->state_id, 1);
  if (status != 0) return status;
  // The insert can report a name other than the requested one through name_used, and the new row
  // must then be read by that name. An empty name_used means that the requested name stands.
  status = DB_version_get_by_name(s->instance, v->version_owner, name_used[0] ? name_used : v->version_name, v);
  if (status != 0) {
    connection_error_capture(s);
    return status;
  }
  return default_state_refresh(s, v);
}

int version_alter(server_handle* s, const VERSION* v) {
  if (s->readonly) return s->readonly_code;
  // The lock comes before the read, so the row that is checked and written back is read under it.
  // From here on the steps are chained through status instead of returning, so that the one
  // release at the end is reached on success and failure alike.
  int status = lock_for_change(s, *v, "alter");
  if (status != 0) return status;
  VERSION stored{};
  status = DB_version_get_by_name(s->instance, v->version_owner, v->version_name, &stored);
  if (status != 0 && status != DB_VERSION_NOEXIST) connection_error_capture(s);
  if (status == 0 && !version_check_access(s, &stored, kChange)) status = not_changeable(s, stored, "alter");
  if (status == 0) {
    // Only the access bits and the description are taken from the request. Name, owner, state and
    // parent keep their stored values, so altering a version can neither move nor rename it. The
    // description is copied as raw bytes and therefore terminated by hand.
    stored.access = v->access;
    std::memcpy(stored.description, v->description, sizeof stored.description);
    stored.description[sizeof stored.description - 1] = '\0';
    status = rizez_versions_def_update(s, &stored);
  }
  version_lock_delete(s, v->version_id, 1);
  return status;
}

int version_delete(server_handle* s, const char* name) {
  if (s->readonly) return s->readonly_code;
  VERSION v{};
  int status = read_changeable(s, name, &v, "delete");
  if (status != 0) return status;
  if ((status = lock_for_change(s, v, "delete")) != 0) return status;
  status = rizez_versions_def_delete(s, v.version_owner, v.version_name);
  version_lock_delete(s, v.version_id, 1);
  // The second call drops the lock this connection may have placed itself with version_lock, which
  // would otherwise remain under the id of a deleted version.
  version_lock_delete(s, v.version_id, 0);
  if (status != 0) return status;
  // Zeroing the state before the refresh clears the shared default state if the deleted version
  // was the administrator's "DEFAULT"; for other versions the refresh does nothing.
  v.state_id = 0;
  return default_state_refresh(s, &v);
}

int version_rename(server_handle* s, const char* old_name, const char* new_name) {
  if (s->readonly) return s->readonly_code;
  VERSION v{};
  int status = read_changeable(s, old_name, &v, "rename");
  if (status != 0) return status;
  char new_owner[32], new_plain[64];
  if (std::strchr(new_name, '.')) {
    if ((status = split_name(s, new_name, new_owner, new_plain)) != 0) return status;
    // The new name may repeat the owner but not replace it, since renaming does not hand a version
    // over: "ann.roads" may become "ann.streets" or just "streets", but not "bob.streets".
    if (strcasecmp(new_owner, v.version_owner) != 0) return GVB_INVALID_VERSION_NAME;
  } else {
    if (std::strlen(new_name) > kNameLimit) return GVB_INVALID_VERSION_NAME;
    std::snprintf(new_plain, sizeof new_plain, "%s", new_name);
  }
  if ((status = lock_for_change(s, v, "rename")) != 0) return status;
  status = rizez_versions_def_rename(s, v.version_owner, v.version_name, new_plain);
  version_lock_delete(s, v.version_id, 1);
  if (status != 0) return status;
  // The names as the client passed them: GVB's "DEFAULT" renamed away leaves no default state,
  // a version of GVB renamed to "DEFAULT" makes its state the default one.
  VERSION renamed = v;
  std::snprintf(renamed.version_name, sizeof renamed.version_name, "%s", new_plain);
  // Renaming the administrator's "OLD" on state 7 to "DEFAULT" sets the shared state to 7 here,
  // and the second refresh, for "OLD", then does nothing. Renaming "DEFAULT" to "OLD" does nothing
  // here, and the second refresh sets the shared state to 0.
  if ((status = default_state_refresh(s, &renamed)) != 0) return status;
  VERSION old = v;
  char old_owner[32], old_plain[64];
  if (split_name(s, old_name, old_owner, old_plain) == 0)
    std::snprintf(old.version_name, sizeof old.version_name, "%s", old_plain);
  old.state_id = 0;
  return default_state_refresh(s, &old);
}

// Moves a version to another state. Use access is enough, so anyone may move a public version,
// whereas altering, renaming or deleting it takes the owner or the administrator.
int version_change_state(server_handle* s, const VERSION* v, int32_t state_id) {
  if (s->readonly) return s->readonly_code;
  const std::string action = std::string("move version ") + v->version_owner + "." + v->version_name + " to state " +
                             std::to_string(state_id);
  // The target state is locked, not the version, and the lock is held from the existence check
  // until the version's row points at the state. As in version_alter, the later steps run through
  // status so that the release is always reached.
  int status = state_auto_lock(s, state_id, SM_AUTO_SHARED_STATE, action.c_str());
  if (status != 0) return status;
  STATE state{};
  VERSION stored{};
  status = DB_state_get_by_id(s->instance, state_id, &state);
  std::free(state.lineage);
  if (status == 0) status = DB_version_get_by_name(s->instance, v->version_owner, v->version_name, &stored);
  if (status != 0 && status != DB_VERSION_NOEXIST && status != DB_STATE_NOEXIST) connection_error_capture(s);
  if (status == 0 && !version_check_access(s, &stored, kUse)) status = not_usable(s, stored, action);
  if (status == 0) status = rizez_versions_def_change_state(s, &stored, state_id);
  SM_state_lock_delete(s->shm, state_id, 1);
  if (status != 0) return status;
  // The stored record still carries the state read before the move, so it must be updated first,
  // or the refresh would publish the old state as the default.
  stored.state_id = state_id;
  return default_state_refresh(s, &stored);
}

int version_get(server_handle* s, const char* name, VERSION* v) {
  const int status = read_named(s, name, v);
  if (status != 0) return status;
  return version_check_access(s, v, kRead) ? 0 : DB_VERSION_NOEXIST;
}

int version_get_by_id(server_handle* s, int32_t version_id, VERSION* v) {
  const int status = DB_version_get_by_id(s->instance, version_id, v);
  if (status != 0) {
    if (status != DB_VERSION_NOEXIST) connection_error_capture(s);
    return status;
  }
  return version_check_access(s, v, kRead) ? 0 : DB_VERSION_NOEXIST;
}

// Collects the matching versions in a vector and copies them into one malloc'd block, which the
// caller frees with version_list_free. Versions the user may not read are left out silently: of
// five matches with two unreadable, the count is 3.
int version_get_list(server_handle* s, const char* where, VERSION** list, int32_t* count) {
  *list = nullptr;
  *count = 0;
  std::vector<VERSION> kept;
  VERSION v{};
  int status = DB_version_scan(s->instance, DB_SCAN_OPEN, where, &v);
  for (; status == 0; status = DB_version_scan(s->instance, DB_SCAN_NEXT, where, &v))
    if (version_check_access(s, &v, kRead)) kept.push_back(v);
  // The scan's regular end is DB_CATALOG_END, so any other status here is a failure. The rows
  // gathered so far are then discarded, and the caller sees a null list and a count of 0.
  if (status != DB_CATALOG_END) {
    connection_error_capture(s);
    return status;
  }
  // No readable match is a success with a null list, which version_list_free accepts.
  if (kept.empty()) return 0;
  *list = static_cast<VERSION*>(std::malloc(kept.size() * sizeof(VERSION)));
  if (!*list) return GVB_SERVER_NO_MEMORY;
  std::memcpy(*list, kept.data(), kept.size() * sizeof(VERSION));
  *count = static_cast<int32_t>(kept.size());
  return 0;
}

void version_list_free(VERSION* list) { std::free(list); }

int version_lock(server_handle* s, const char* name, int lock_type) {
  // On a read-only server the lock types that announce a change are refused. Other types report
  // success without taking a lock or even looking up the name, and version_unlock likewise
  // succeeds without doing anything.
  if (s->readonly) return lock_type == SM_EXCLUSIVE_OBJECT || lock_type == SM_AUTO_SHARED_OBJECT ? s->readonly_code : 0;
  VERSION v{};
  int status = read_named(s, name, &v);
  if (status == 0) status = version_lock_allowed(s, &v, lock_type);
  if (status != 0) return status;
  status = version_lock_add(s, v.version_id, lock_type);
  if (status != SM_LOCK_CONFLICT) return status;
  return refused(s, status,
                 user_may_not("lock " + version_named(v) + (lock_type == SM_EXCLUSIVE_OBJECT ? " exclusively" : "")) +
                     ": another connection holds a conflicting lock on it");
}

int version_unlock(server_handle* s, const char* name) {
  if (s->readonly) return 0;
  VERSION v{};
  const int status = read_named(s, name, &v);
  return status != 0 ? status : version_lock_delete(s, v.version_id, 0);
}

// Lists who holds locks on a version the user may read. The lock table is first copied into a
// vector by the callback, and the process ids are turned into user names afterwards. The list is
// malloc'd, to be freed with version_lock_list_free, and stays null when no holder is found.
int version_get_locks(server_handle* s, const char* name, GV_VERSION_LOCK** list, int32_t* count) {
  *list = nullptr;
  *count = 0;
  VERSION v{};
  int status = version_get(s, name, &v);
  if (status != 0) return status;
  std::vector<SM_OBJECT_LOCK> held;
  SM_LOCK_REQUEST example = version_lock_request(s, v.version_id);
  status = SM_object_locks_find_by_example(
      s->shm, &example, 1,
      [](void* word, SM_OBJECT_LOCK* entry) {
        static_cast<std::vector<SM_OBJECT_LOCK>*>(word)->push_back(*entry);
        return 0;
      },
      &held);
  if (status != 0) return status;
  std::vector<GV_VERSION_LOCK> locks;
  for (const SM_OBJECT_LOCK& lock : held) {
    const SM_PINFO* holder = lock_holder(s, lock.pid);
    if (!holder) continue;  // a holder that is gone
    GV_VERSION_LOCK entry{};
    std::snprintf(entry.user_name, sizeof entry.user_name, "%s", holder->user_name);
    entry.lock_type = lock.lock_type;
    locks.push_back(entry);
  }
  if (locks.empty()) return 0;
  *list = static_cast<GV_VERSION_LOCK*>(std::malloc(locks.size() * sizeof(GV_VERSION_LOCK)));
  if (!*list) return GVB_SERVER_NO_MEMORY;
  std::memcpy(*list, locks.data(), locks.size() * sizeof(GV_VERSION_LOCK));
  *count = static_cast<int32_t>(locks.size());
  return 0;
}

void version_lock_list_free(GV_VERSION_LOCK* list) { std::free(list); }
