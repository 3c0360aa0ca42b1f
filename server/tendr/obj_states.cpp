// States: the open and closed states of the tree, their locks, look-ups and lists, and the id
// lists that versioned SQL takes literally.
#include <strings.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "svrsys/catalog/catalog_states.h"
#include "svrsys/catalog/catalog_status.h"
#include "svrsys/db_context.h"
#include "svrsys/db_core.h"
#include "svrsys/db_instance.h"
#include "svrsys/layer/layer_lineage.h"
#include "svrsys/shm/sm_locks.h"
#include "system/cfeature.h"
#include "system/gvb_query_records.h"
#include "tendr/obj_states.h"
#include "tendr/obj_worker.h"

namespace {

// Modes for state_check_access: kAnyone passes without looking at the state, kOwnerOnly admits its
// owner or an administrator.
enum { kOwnerOnly = 0, kAnyone = 1 };

// Hands the status back unchanged, so it can wrap a call in place. A state that does not exist is
// an ordinary answer, so it leaves no connection error behind.
int capture(server_handle* s, int status) {
  if (status != 0 && status != DB_STATE_NOEXIST) connection_error_capture(s);
  return status;
}

// The ids as text joined by ",", in a heap buffer; -12 without memory.
int heap_text(const std::string& text, char** out) {
  *out = static_cast<char*>(std::malloc(text.size() + 1));
  if (!*out) return GVB_SERVER_NO_MEMORY;
  // The extra byte carries the terminating zero, so an empty string still yields a valid one-byte
  // buffer.
  std::memcpy(*out, text.c_str(), text.size() + 1);
  return 0;
}

// A negative id fails here with GVB_NEGATIVE_ID, as id_list_string does the work.
int join_ids(const std::vector<int32_t>& ids, char** text) {
  return id_list_string(ids.data(), static_cast<int32_t>(ids.size()), text);
}

// A copy of a lineage block (its first varLONG the byte count of the rest); null for none.
unsigned char* lineage_copy(const unsigned char* block) {
  if (!block) return nullptr;
  int32_t rest = 0;
  const unsigned char* after = GVS_decode_varLONG(block, &rest);
  // The prefix counts only the bytes after itself, so its own length is added: a 1-byte prefix
  // that says 6 makes a copy of 7 bytes.
  const size_t size = static_cast<size_t>(after - block) + static_cast<size_t>(rest);
  auto* copy = static_cast<unsigned char*>(std::malloc(size));
  if (copy) std::memcpy(copy, block, size);
  return copy;
}

// A state read under an automatic exclusive lock that the caller releases.
int lock_and_read(server_handle* s, int32_t state_id, STATE* state, const std::string& action) {
  int status = state_auto_lock(s, state_id, SM_AUTO_EXCLUSIVE_STATE, action.c_str());
  if (status != 0) return status;
  status = capture(s, DB_state_get_by_id(s->instance, state_id, state));
  // The caller owns the lock only when the result is 0; after a failed read it is dropped here, or
  // the state would stay locked.
  if (status != 0) SM_state_lock_delete(s->shm, state_id, 1);
  return status;
}

// Opens or closes a state that the user may change.
int set_closing(server_handle* s, int32_t state_id, bool close) {
  if (s->readonly) return s->readonly_code;
  const std::string action = std::string(close ? "close" : "open") + " state " + std::to_string(state_id);
  STATE state{};
  // The state is read only once the lock is held, so the owner and closing time judged below are
  // those that the update works from.
  int status = lock_and_read(s, state_id, &state, action);
  if (status != 0) return status;
  if (!state_check_access(s, &state, kOwnerOnly)) {
    status = refused(s, GVB_NO_PERMISSION,
                     user_may_not(action) + ": it is " + state.owner + "'s, and only its owner or the administrator " +
                         (close ? "closes" : "opens") + " it");
  } else if ((state.closing_time != 0) != close) {
    int children = 0;
    // Children matter only when opening. A failed look-up leaves its status set, which also skips
    // the update below.
    if (!close && (status = capture(s, DB_state_has_children(s->instance, state_id, &children))) == 0 && children)
      status = refused(s, GVB_STATE_HAS_CHILDREN,
                       user_may_not(action) + ": it has child states, and a state opens again only without them");
    if (status == 0) {
      state.closing_time = close ? static_cast<uint32_t>(std::time(nullptr)) : 0;
      status = rizez_states_def_update(s, &state);
    }
  }
  // Refusal, failure and success all meet here, so that the lineage and the lock from
  // lock_and_read are released exactly once.
  std::free(state.lineage);
  SM_state_lock_delete(s->shm, state_id, 1);
  return status;
}

}  // namespace

const char* tendr_current_user(void) { return db_current_user_name(); }

int tendr_user_is_admin(server_handle* s) { return DB_instance_user_is_gvb_admin(s->instance, tendr_current_user()); }

int state_auto_lock(server_handle* s, int32_t state_id, int lock_type, const char* action) {
  // A compression holds the whole tree while it folds the owners' tables: another request's
  // state lock waits for it as any request waits for another connection's lock, within what is
  // left of the request's one bound (LOCKWAIT), the wait spent from it, so that the request's
  // statements after it wait only for the rest.
  constexpr auto kPause = std::chrono::milliseconds(10);
  int status = SM_state_lock_add(s->shm, state_id, lock_type);
  // Only a conflict met while the tree is held is waited out; a conflict with a lock on the state
  // alone is refused at once.
  if (status == SM_LOCK_CONFLICT && SM_state_tree_held(s->shm) == 1) {
    const bool shared_bound = db_lock_wait() > 0;
    // Milliseconds either way: without a shared bound the connection's own lock_wait counts in
    // seconds, so 5 becomes 5000.
    const long bound = shared_bound ? db_lock_wait_left() : 1000L * s->lock_wait;
    const auto began = std::chrono::steady_clock::now();
    const auto deadline = began + std::chrono::milliseconds(bound);
    while (status == SM_LOCK_CONFLICT && SM_state_tree_held(s->shm) == 1 &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(kPause);
      status = SM_state_lock_add(s->shm, state_id, lock_type);
    }
    const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
    // The wait is charged to the request: with 3000 ms left and 1200 spent, 1800 remain. The last
    // pause can overrun the deadline, so the rest is held at 0 or above.
    if (shared_bound) db_lock_wait_left_set(std::max(bound - static_cast<long>(spent.count()), 0L));
  }
  // Success and errors other than a conflict go back as they are; a conflict that outlasted the
  // wait becomes GVB_STATE_BEING_CHANGED.
  if (status != SM_LOCK_CONFLICT) return status;
  return refused(s, GVB_STATE_BEING_CHANGED,
                 user_may_not(action) + ": state " + std::to_string(state_id) + " is locked by another connection");
}

int state_check_access(server_handle* s, const STATE* state, int mode) {
  if (mode == kAnyone) return 1;
  // Owner names compare without regard to case, and the administrator is asked about only when the
  // name differs. A mode other than the two known ones gives 0.
  return mode == kOwnerOnly && (strcasecmp(state->owner, tendr_current_user()) == 0 || tendr_user_is_admin(s));
}

// Writes the row without looking at the parent's lock or closing time; state_create settles both
// first. A lineage pointer already in the state is overwritten, not freed.
int state_insert_child(server_handle* s, STATE* state, const STATE* parent) {
  std::vector<int32_t> ids = GVS_lineage_id_vector(parent->lineage, parent->lineage_length);
  // A child's lineage is its parent's with the parent added at the end: under state 7 with lineage
  // 0,3 it becomes 0,3,7. The child's own id is not in it.
  ids.push_back(parent->state_id);
  const int32_t body = GVS_size_varLONG_array(ids.data(), static_cast<int32_t>(ids.size()));
  // The 5 extra bytes leave room for the varLONG in front that holds the body's byte count.
  auto* block = static_cast<unsigned char*>(std::malloc(static_cast<size_t>(body) + 5));
  if (!block) return GVB_SERVER_NO_MEMORY;
  unsigned char* at = GVS_encode_varLONG(body, block);
  for (int32_t id : ids) at = GVS_encode_varLONG(id, at);
  std::snprintf(state->owner, sizeof state->owner, "%s", tendr_current_user());
  state->lineage = block;
  // The length counts ids, while the prefix inside the block counts bytes.
  state->lineage_length = static_cast<int32_t>(ids.size());
  int32_t new_id = 0;
  const int status = rizez_states_def_insert(s, state, &new_id);
  if (status == 0) state->state_id = new_id;
  std::free(block);
  // The block lives only for the insert, so the pointer is cleared and the caller's state is not
  // left pointing at freed memory.
  state->lineage = nullptr;
  state->lineage_length = 0;
  return status;
}

int state_create(server_handle* s, STATE* state, int32_t parent_id) {
  if (s->readonly) return s->readonly_code;  // a new state is a change like any other
  const std::string action = "make a state under state " + std::to_string(parent_id);
  // The shared lock keeps the parent from being opened through set_closing, which needs an
  // exclusive one, between the check below and the insert.
  int status = state_auto_lock(s, parent_id, SM_AUTO_SHARED_STATE, action.c_str());
  if (status != 0) return status;
  STATE parent{};
  status = capture(s, DB_state_get_by_id(s->instance, parent_id, &parent));
  // A closing time of 0 means the state is open.
  if (status == 0 && parent.closing_time == 0)
    status = refused(s, GVB_PARENT_STATE_OPEN, user_may_not(action) + ": it is open, and a new state's parent is closed");
  if (status == 0) {
    state->closing_time = 0;
    status = state_insert_child(s, state, &parent);
  }
  std::free(parent.lineage);
  SM_state_lock_delete(s->shm, parent_id, 1);
  if (status != 0) return status;
  // The insert left the lineage null, so the stored row is read back to fill the caller's state.
  // By now the new state exists, even if this read fails.
  return capture(s, DB_state_get_by_id(s->instance, state->state_id, state));
}

int state_open(server_handle* s, int32_t state_id) { return set_closing(s, state_id, false); }
int state_close(server_handle* s, int32_t state_id) { return set_closing(s, state_id, true); }

int state_lock(server_handle* s, int32_t state_id, int lock_type) {
  // A read-only connection is refused exclusive locks, while a shared one reports success without
  // being taken; state_unlock matches this by doing nothing.
  if (s->readonly)
    return lock_type == SM_EXCLUSIVE_TREE || lock_type == SM_EXCLUSIVE_STATE || lock_type == SM_AUTO_EXCLUSIVE_STATE
               ? s->readonly_code
               : 0;
  STATE state{};
  // The state must exist even when the whole tree is to be locked, as a failed read ends the call
  // before any lock is tried.
  int status = capture(s, DB_state_get_by_id(s->instance, state_id, &state));
  // Who may lock follows who may change: the whole tree exclusively its administrator, a state
  // exclusively its owner (or the administrator); shared locks anyone.
  const bool tree = lock_type == SM_EXCLUSIVE_TREE || lock_type == SM_SHARED_TREE;
  const bool shared = lock_type == SM_SHARED_TREE || lock_type == SM_SHARED_STATE || lock_type == SM_AUTO_SHARED_STATE;
  const std::string action = std::string("lock ") + (tree ? "the whole state tree" : "state " + std::to_string(state_id)) +
                             (shared ? "" : " exclusively");
  if (status == 0 && lock_type == SM_EXCLUSIVE_TREE && tendr_user_is_admin(s) != 1)
    status = refused(s, GVB_NO_PERMISSION, user_may_not(action) + ": only the administrator may");
  if (status == 0 && (lock_type == SM_EXCLUSIVE_STATE || lock_type == SM_AUTO_EXCLUSIVE_STATE) &&
      !state_check_access(s, &state, kOwnerOnly))
    status = refused(s, GVB_NO_PERMISSION,
                     user_may_not(action) + ": it is " + state.owner + "'s, and only its owner or the administrator may");
  std::free(state.lineage);
  if (status != 0) return status;
  // One attempt only: unlike state_auto_lock, a conflict here is not waited for, even while the
  // tree is held.
  status = SM_state_lock_add(s->shm, state_id, lock_type);
  if (status == SM_LOCK_CONFLICT)
    refused(s, status, user_may_not(action) + ": another connection holds a conflicting lock on it");
  return status;
}

int state_unlock(server_handle* s, int32_t state_id) {
  return s->readonly ? 0 : SM_state_lock_delete(s->shm, state_id, 0);
}

// On success the state's lineage is heap memory that the caller frees, as state_create and
// set_closing do.
int state_get(server_handle* s, int32_t state_id, STATE* state) {
  return capture(s, DB_state_get_by_id(s->instance, state_id, state));
}

int state_get_list(server_handle* s, const char* where, STATE** list, int32_t* count) {
  *list = nullptr;
  *count = 0;
  std::vector<STATE> found;
  STATE state{};
  int status = DB_state_scan(s->instance, DB_SCAN_OPEN, where, &state);
  for (; status == 0; status = DB_state_scan(s->instance, DB_SCAN_NEXT, where, &state)) {
    // The scan fills the same state again at each step, so the lineage needs a copy of its own;
    // the other fields come with the assignment.
    STATE copy = state;
    copy.lineage = lineage_copy(state.lineage);
    // A null copy means lack of memory only if there was a lineage to copy.
    if (state.lineage && !copy.lineage) {
      status = GVB_SERVER_NO_MEMORY;
      // Leaving before the scan has run out means closing it by hand.
      DB_state_scan(s->instance, DB_SCAN_CLOSE, where, &state);
      break;
    }
    found.push_back(copy);
  }
  // DB_CATALOG_END is the normal finish; with another status the copies made so far are freed and
  // the caller gets no partial list.
  if (status != DB_CATALOG_END) {
    for (STATE& f : found) std::free(f.lineage);
    // Running out of memory is not a database error, so it is not captured as one.
    return status == GVB_SERVER_NO_MEMORY ? status : capture(s, status);
  }
  // No match is a success with a null list and a count of 0.
  if (found.empty()) return 0;
  *list = static_cast<STATE*>(std::malloc(found.size() * sizeof(STATE)));
  if (!*list) {
    for (STATE& f : found) std::free(f.lineage);
    return GVB_SERVER_NO_MEMORY;
  }
  // The lineage pointers move into the list along with the structs, so from here state_list_free
  // releases them.
  std::memcpy(*list, found.data(), found.size() * sizeof(STATE));
  *count = static_cast<int32_t>(found.size());
  return 0;
}

// A null list is accepted whatever the count.
void state_list_free(int32_t count, STATE* list) {
  for (int32_t i = 0; list && i < count; ++i) std::free(list[i].lineage);
  std::free(list);
}

// Ids 4, 7 and 12 give "4,7,12". A count of 0 gives an empty string in a buffer that still has to
// be freed, not null.
int id_list_string(const int32_t* ids, int32_t count, char** text) {
  *text = nullptr;
  std::string out;
  for (int32_t i = 0; i < count; ++i) {
    // A negative id stops the whole list, and the text stays null.
    if (ids[i] < 0) return GVB_NEGATIVE_ID;
    if (i) out += ',';
    out += std::to_string(ids[i]);
  }
  return heap_text(out, text);
}

// Lists the path from the ancestor downwards: for state 9 with lineage 0,3,7 and ancestor 3 it
// gives "3,7", or "3,7,9" with include_self.
int lineage_ids_from(const STATE* state, int32_t ancestor_id, int include_self, char** text) {
  *text = nullptr;
  const std::vector<int32_t> lineage = GVS_lineage_id_vector(state->lineage, state->lineage_length);
  // Without a lineage the state's own id is the whole answer, whatever the ancestor or
  // include_self.
  if (lineage.empty()) return join_ids({state->state_id}, text);
  size_t first = 0;
  while (first < lineage.size() && lineage[first] != ancestor_id) ++first;
  if (first == lineage.size()) return DB_STATES_ON_DIFFERENT_BRANCHES;
  std::vector<int32_t> ids(lineage.begin() + static_cast<std::ptrdiff_t>(first), lineage.end());
  if (include_self) ids.push_back(state->state_id);
  return join_ids(ids, text);
}

// Lists the states on a's path, a included, that are not on b's. Null text with status 0 means
// there are none.
int sublineage_ids(const STATE* a, const STATE* b, char** text) {
  *text = nullptr;
  const std::vector<int32_t> mine = GVS_lineage_id_vector(a->lineage, a->lineage_length);
  if (mine.empty()) return 0;
  std::vector<int32_t> theirs = GVS_lineage_id_vector(b->lineage, b->lineage_length);
  // b itself belongs to its path, so that a state below b is not given b's id again.
  theirs.push_back(b->state_id);
  for (size_t i = 0; i < mine.size(); ++i) {
    // The paths part at the first difference or where b's ends. With a = 9 (lineage 0,3,7) and b =
    // 5 (lineage 0,3), 7 meets 5 at index 2, and the result is "7,9".
    if (i >= theirs.size() || mine[i] != theirs[i]) {
      std::vector<int32_t> ids(mine.begin() + static_cast<std::ptrdiff_t>(i), mine.end());
      ids.push_back(a->state_id);
      return join_ids(ids, text);
    }
  }
  // All of a's ancestors are on b's path here, so only a is in question: it is listed alone unless
  // b's path goes on with it. With a = 8 and b = 5, both under 0,3, the result is "8".
  if (mine.size() >= theirs.size() || theirs[mine.size()] != a->state_id) return join_ids({a->state_id}, text);
  return 0;
}

int state_lineage_string(server_handle* s, const STATE* state, char** text) {
  // lineage_ids_from goes along as the callback that makes the id text, so its rules for empty
  // lineages and foreign ancestors apply to what it builds.
  return DB_state_lineage_string(s->instance, state, lineage_ids_from, nullptr, text, 0);
}

int state_partial_lineage_string(server_handle* s, const STATE* state, int32_t ancestor_id, char** text) {
  return DB_state_partial_lineage_string(s->instance, state, ancestor_id, lineage_ids_from, text);
}

int state_sublineage_string(server_handle* s, const STATE* state, const STATE* other, char** text) {
  // The order matters: sublineage_ids takes the state first and the other second, and swapping
  // them lists the other side of the fork.
  return DB_state_sublineage_string(s->instance, state, other, sublineage_ids, nullptr, nullptr, text);
}

int state_list_string(server_handle* s, const int32_t* ids, int32_t count, char** text) {
  return DB_state_list_string(s->instance, ids, count, id_list_string, text);
}

int state_list_string_free(server_handle* s, char* text) { return DB_state_list_string_free(s->instance, text); }
