// Deleting states, and the state tree's merge, trim and compression: the edits of every
// multiversioned table move with the states, and a table that cannot follow stops the whole
// operation before any state definition changes (a compression goes on with the rest of the
// tree and answers the first table that refused).
#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "svrsys/catalog/catalog_fold.h"
#include "svrsys/catalog/catalog_multiversion.h"
#include "svrsys/catalog/catalog_states.h"
#include "svrsys/catalog/catalog_status.h"
#include "svrsys/catalog/catalog_versions.h"
#include "svrsys/db_context.h"
#include "svrsys/db_core.h"
#include "svrsys/db_instance.h"
#include "svrsys/db_names.h"
#include "svrsys/db_trans.h"
#include "svrsys/layer/layer_lineage.h"
#include "svrsys/shm/sm_ids.h"
#include "svrsys/shm/sm_locks.h"
#include "system/gvb_query_records.h"
#include "system/gvs_bitmap.h"
#include "tendr/obj_registry.h"
#include "tendr/obj_states.h"
#include "tendr/obj_worker.h"

namespace {

constexpr int32_t kUpdate = 4, kInsert = 8, kDelete = 0x10;
constexpr int kRegistrationBits = 0x10000;
constexpr int kInvalidColumn = -53;
constexpr int32_t kWholeTree = -1;
constexpr int32_t kLockNotGranted = -911;
// A statement whose wait ran out of the connection's bound, undone alone (a routine's bounded
// wait, 55006, names a table held back instead).
constexpr int32_t kStatementLockTimedOut = -913;

using Ids = std::vector<int32_t>;

// The state locks a request took, released when it ends.
class HeldLocks {
 public:
  explicit HeldLocks(server_handle* s) : s_(s) {}
  HeldLocks(const HeldLocks&) = delete;
  ~HeldLocks() {
    for (int32_t id : ids_) SM_state_lock_delete(s_->shm, id, 1);
  }
  // The lock of one state for the action ("trim states 5 to 9"), which a refusal's text names.
  int take(int32_t id, int lock_type, const std::string& action) {
    const int status = state_auto_lock(s_, id, lock_type, action.c_str());
    if (status == 0) ids_.push_back(id);
    return status;
  }

 private:
  server_handle* s_;
  Ids ids_;
};

// One run of the administrator's maintenance, from the outermost request of the server's thread
// to its end: each table owner's code has one bound over all the owner's tables the request
// reaches (a compression's deletions and trims among them).
class MaintenanceRun {
 public:
  explicit MaintenanceRun(server_handle* s) : s_(s) {
    if (depth_++ != 0 || !tendr_user_is_admin(s)) return;
    status_ = DB_instance_maintenance_run(s->instance, 1);
    if (status_ != 0) connection_error_capture(s);
    begun_ = status_ == 0;
  }
  MaintenanceRun(const MaintenanceRun&) = delete;
  ~MaintenanceRun() {
    if (--depth_ == 0 && begun_) DB_instance_maintenance_run(s_->instance, 0);
  }
  int status() const { return status_; }

 private:
  server_handle* s_;
  int status_ = 0;
  bool begun_ = false;
  static thread_local int depth_;
};
thread_local int MaintenanceRun::depth_ = 0;

// A state record that frees its lineage.
struct OwnedState : STATE {
  OwnedState() : STATE{} {}
  OwnedState(const OwnedState&) = delete;
  ~OwnedState() { std::free(lineage); }
  Ids ancestors() const { return GVS_lineage_id_vector(lineage, lineage_length); }
};

// A heap text of the id lists.
struct Text {
  char* text = nullptr;
  Text() = default;
  Text(const Text&) = delete;
  ~Text() { std::free(text); }
};

int read_state(server_handle* s, int32_t id, STATE* state) {
  const int status = DB_state_get_by_id(s->instance, id, state);
  if (status != 0 && status != DB_STATE_NOEXIST) connection_error_capture(s);
  return status;
}

bool owned_by_user(server_handle* s, const STATE& state) {
  return tendr_user_is_admin(s) || strcasecmp(state.owner, tendr_current_user()) == 0;
}

int has_versions(server_handle* s, int32_t id, bool* used) {
  int answer = 0;
  const int status = DB_state_has_versions(s->instance, id, &answer);
  if (status != 0) connection_error_capture(s);
  *used = answer != 0;
  return status;
}

void print_dbms_line(server_handle* s) {
  DB_XERR xerr{};
  connection_error_get(s, &xerr);
  if (xerr.dbms_code != 0) std::fprintf(stderr, "DBMS error code: %d\n%s\n%s\n", xerr.dbms_code, xerr.message, xerr.second_text);
}

std::string table_name(const REGISTRATION& r) {
  char name[256];
  DB_table_make_name(r.database_name, r.owner, r.table_name, name);
  return name;
}

// The registrations of the tables in the bit set with the user's privileges on each; -25 with
// the line when the user lacks one of the needed privileges on one of them (every table must
// follow the states, none is passed over).
int tables_with_rights(server_handle* s, const Bitmap* set, int32_t needed, const char* action,
                       std::vector<REGISTRATION>* tables) {
  const bool admin = tendr_user_is_admin(s);
  for (int bit = GVS_Bitmap_Scan(set, 0, 1); bit >= 0; bit = GVS_Bitmap_Scan(set, bit + 1, 1)) {
    REGISTRATION r{};
    const int status = registration_get_by_id(s->registry, bit + 1, &r);
    if (status == REG_BAD_ID) continue;  // no longer registered
    if (status != 0 && status != REG_NO_PERMISSION) {
      connection_error_capture(s);
      return status;
    }
    if (!admin && (status == REG_NO_PERMISSION || (r.privileges & needed) != needed)) {
      std::fprintf(stderr, "%s lacks sufficent rights to %s on table %s.\n", tendr_current_user(), action,
                   table_name(r).c_str());
      // The client's error record names the table and the rights missing.
      const int32_t missing = needed & ~(status == REG_NO_PERMISSION ? 0 : r.privileges);
      std::string rights;
      for (const auto& [right, name] : {std::pair{kDelete, "DELETE"}, {kInsert, "INSERT"}, {kUpdate, "UPDATE"}})
        if (missing & right) rights += (rights.empty() ? "" : ", ") + std::string(name);
      return refused(s, GVB_NO_PERMISSION,
                     std::string(tendr_current_user()) + " lacks the " + rights + " right to " + action + " on table " +
                         table_name(r));
    }
    tables->push_back(r);
  }
  return 0;
}

// A state's id in a refusal's text.
std::string state_named(int32_t id) { return "state " + std::to_string(id); }

struct Registrations {
  Bitmap* set = GVS_Bitmap_Create(kRegistrationBits, 0);
  Registrations() = default;
  Registrations(const Registrations&) = delete;
  ~Registrations() { GVS_Bitmap_Destroy(set); }
};

// Rolls back what the failed table left and answers its status (the detail kept). A lock not
// granted in time (the connection's bound, or -911 where the transaction went with it) is a
// state in use: a writer's open transaction holds one of the states.
int roll_back(server_handle* s, int status) {
  connection_error_capture(s);
  DB_XERR kept = s->xerr;
  DB_trans_updt_rollback(s->instance);
  s->xerr = kept;
  const bool not_granted = kept.dbms_code == kLockNotGranted || kept.dbms_code == kStatementLockTimedOut;
  return status == GVB_DBMS_ERROR && not_granted ? GVB_STATE_BEING_CHANGED : status;
}

// The connection's error record names the table that refused the state work: the name stays
// whole (at most 226 characters), the database's detail after it fills the rest of the field.
int name_refusing_table(server_handle* s, const std::string& table, int status) {
  if (db_lock_wait_refusal() != 0) return status;  // a lock's refusal names its table already
  std::string message = "Table " + table + " refused the state work: " + s->xerr.message;
  message.resize(std::min(message.size(), sizeof s->xerr.message - 1));
  std::memcpy(s->xerr.message, message.c_str(), message.size() + 1);
  return status;
}

// Removes the edits of the listed states from every table: all or, after a failure, none.
int remove_edits(server_handle* s, const std::vector<REGISTRATION>& tables, const Ids& states, const char* list) {
  for (const REGISTRATION& r : tables) {
    if (!(r.object_flags & REG_MULTIVERSION)) continue;
    db_lock_wait_subject(r.owner, r.table_name);  // what a refusal of the request for a lock names
    const int status = states.size() == 1 ? DB_registered_table_remove_state(s->instance, &r, states[0])
                                          : DB_registered_table_remove_state_list(s->instance, &r, list);
    if (status != 0) {
      connection_error_capture(s);
      if (states.size() == 1)
        std::fprintf(stderr, "Warning: Unable to remove state %d from table %s, error = %d\n", states[0],
                     table_name(r).c_str(), status);
      else
        std::fprintf(stderr, "Warning: Unable to remove states (%s) from table %s, error = %d\n", list,
                     table_name(r).c_str(), status);
      print_dbms_line(s);
      return name_refusing_table(s, table_name(r), roll_back(s, status));
    }
  }
  return 0;
}

// The states about to go, claimed for the rest of the transaction: a state that a writer's open
// transaction holds is in use (-191), and nothing of it changes.
int claim(server_handle* s, const Ids& states) {
  const int status = DB_state_list_claim(s->instance, states.data(), static_cast<int>(states.size()));
  if (status != 0) connection_error_capture(s);
  return status == DB_STATE_BEING_CHANGED ? status : status != 0 ? roll_back(s, status) : 0;
}

int ids_text(const Ids& ids, Text* text) { return id_list_string(ids.data(), static_cast<int32_t>(ids.size()), &text->text); }

}  // namespace

int state_delete(server_handle* s, int32_t state_id, int checking) {
  if (checking && s->readonly) return s->readonly_code;
  const MaintenanceRun maintenance(s);
  if (maintenance.status() != 0) return maintenance.status();
  HeldLocks locks(s);
  OwnedState state;
  const std::string action = "delete " + state_named(state_id);
  int status = checking ? locks.take(state_id, SM_AUTO_EXCLUSIVE_STATE, action) : 0;
  if (status == 0) status = read_state(s, state_id, &state);
  if (status != 0) return status;
  if (checking) {
    if (!state_check_access(s, &state, 0))
      return refused(s, GVB_NO_PERMISSION, user_may_not(action) + ": it is " + state.owner +
                                               "'s, and only its owner or the administrator deletes it");
    int children = 0;
    if (state.closing_time != 0) {
      if ((status = DB_state_has_children(s->instance, state_id, &children)) != 0) return roll_back(s, status);
      if (children) return refused(s, GVB_STATE_HAS_CHILDREN, user_may_not(action) + ": it has child states");
    }
    bool used = false;
    if ((status = has_versions(s, state_id, &used)) != 0) return status;
    if (used) return refused(s, GVB_STATE_USED_BY_VERSION, user_may_not(action) + ": a version uses it");
  }
  if ((status = DB_trans_updt_start(s->instance)) != 0) return roll_back(s, status);
  if ((status = claim(s, {state_id})) != 0) return status;
  Registrations modified;
  if (!modified.set) return GVB_SERVER_NO_MEMORY;
  if ((status = DB_state_get_modified_mvtables(s->instance, &state, modified.set)) != 0) return roll_back(s, status);
  std::vector<REGISTRATION> tables;
  if ((status = tables_with_rights(s, modified.set, kDelete | kInsert | kUpdate, action.c_str(), &tables)) != 0)
    return status;
  if ((status = remove_edits(s, tables, {state_id}, nullptr)) != 0) return status;
  if (DB_state_unflag_modified_mvtables(s->instance, &state) != 0) {
    std::fprintf(stderr, "Warning: Unable to remove modified flags for state %d, continuing.\n", state_id);
    print_dbms_line(s);
  }
  if ((status = rizez_states_def_delete(s, &state_id, 1)) != 0) return roll_back(s, status);
  if (checking) SM_state_lock_delete(s->shm, state_id, 0);
  return DB_trans_updt_commit(s->instance);
}

int state_delete_layer(server_handle* s, int32_t lower_id, int32_t upper_id) {
  if (s->readonly) return s->readonly_code;
  const MaintenanceRun maintenance(s);
  if (maintenance.status() != 0) return maintenance.status();
  HeldLocks locks(s);
  OwnedState lower, upper;
  const std::string action = "delete states " + std::to_string(lower_id) + " to " + std::to_string(upper_id);
  int status = locks.take(lower_id, SM_AUTO_EXCLUSIVE_STATE, action);
  if (status == 0 && upper_id != lower_id) status = locks.take(upper_id, SM_AUTO_EXCLUSIVE_STATE, action);
  if (status == 0) status = read_state(s, lower_id, &lower);
  if (status == 0) status = read_state(s, upper_id, &upper);
  if (status != 0) return status;
  // The run from the lower state down to the upper one, along the upper one's lineage.
  Ids run;
  if (lower_id != upper_id) {
    const Ids ancestors = upper.ancestors();
    auto at = std::find(ancestors.begin(), ancestors.end(), lower_id);
    if (at == ancestors.end())
      return refused(s, DB_STATES_ON_DIFFERENT_BRANCHES,
                     user_may_not(action) + ": " + state_named(lower_id) + " is not an ancestor of " +
                         state_named(upper_id));
    run.assign(at, ancestors.end());
  }
  run.push_back(upper_id);
  // Every state of the run must be the user's, not only its ends.
  for (int32_t id : run) {
    if (id != lower_id && id != upper_id && (status = locks.take(id, SM_AUTO_EXCLUSIVE_STATE, action)) != 0)
      return status;
    OwnedState inner;
    if ((status = read_state(s, id, &inner)) != 0) return status;
    if (!owned_by_user(s, inner))
      return refused(s, GVB_NO_PERMISSION,
                     user_may_not("delete " + state_named(id)) + ": it is " + inner.owner +
                         "'s, and only its owner deletes it");
  }
  Text list;
  if ((status = ids_text(run, &list)) != 0) return status;
  if ((status = DB_state_range_delete_ok(s->instance, lower_id, upper_id)) != 0) {
    connection_error_capture(s);
    return status;
  }
  if ((status = DB_trans_updt_start(s->instance)) != 0) return roll_back(s, status);
  if ((status = claim(s, run)) != 0) return status;
  Registrations modified;
  if (!modified.set) return GVB_SERVER_NO_MEMORY;
  if ((status = DB_state_list_get_modified_mvtables(s->instance, "dummy", list.text, modified.set)) != 0)
    return roll_back(s, status);
  std::vector<REGISTRATION> tables;
  if ((status = tables_with_rights(s, modified.set, kDelete | kInsert, "delete states", &tables)) != 0) return status;
  if ((status = remove_edits(s, tables, run, list.text)) != 0) return status;
  if ((status = rizez_states_def_delete(s, run.data(), static_cast<int>(run.size()))) != 0) return roll_back(s, status);
  if (const int unflagged = DB_state_list_unflag_modified_mvtables(s->instance, "dummy", list.text); unflagged != 0)
    std::fprintf(stderr, "Unable to delete modified flags for deleted states, error = %d.\n", unflagged);
  return DB_trans_updt_commit(s->instance);
}

namespace {

// Deletes a state that a failed merge made, its copied edits with it.
void drop_new_state(server_handle* s, int32_t id, const std::vector<REGISTRATION>& tables) {
  DB_XERR kept = s->xerr;
  DB_trans_updt_rollback(s->instance);
  for (const REGISTRATION& r : tables) DB_registered_table_remove_state(s->instance, &r, id);
  rizez_states_def_delete(s, &id, 1);
  s->xerr = kept;
}

}  // namespace

int state_merge(server_handle* s, int32_t parent_id, int32_t merged_id, STATE* new_state) {
  if (s->readonly) return s->readonly_code;
  const MaintenanceRun maintenance(s);
  if (maintenance.status() != 0) return maintenance.status();
  HeldLocks locks(s);
  const std::string action = "merge " + state_named(merged_id) + " into " + state_named(parent_id);
  int status = locks.take(parent_id, SM_AUTO_SHARED_STATE, action);
  if (status == 0) status = locks.take(merged_id, SM_AUTO_SHARED_STATE, action);
  if (status != 0) return status;
  OwnedState a, b;
  if ((status = read_state(s, parent_id, &a)) != 0) return status;
  if (a.closing_time == 0)
    return refused(s, GVB_PARENT_STATE_OPEN,
                   user_may_not(action) + ": it is open, and the merge's new state hangs from a closed state");
  if ((status = read_state(s, merged_id, &b)) != 0) return status;
  STATE child = a;
  child.lineage = nullptr;
  child.closing_time = 0;
  if ((status = state_insert_child(s, &child, &a)) != 0) return status;
  const int32_t new_id = child.state_id;
  // The new state's lineage (down to a) beside b's with b: the merged branch follows the common
  // prefix.
  Ids target = a.ancestors();
  target.push_back(parent_id);
  Ids source = b.ancestors();
  source.push_back(merged_id);
  size_t common = 0;
  while (common < std::min(target.size(), source.size()) && target[common] == source[common]) ++common;
  const Ids branch(source.begin() + static_cast<std::ptrdiff_t>(common), source.end());
  std::vector<REGISTRATION> tables;
  Text target_text, branch_text;
  if ((status = ids_text(target, &target_text)) == 0 && !branch.empty()) status = ids_text(branch, &branch_text);
  Registrations modified;
  if (status == 0 && !modified.set) status = GVB_SERVER_NO_MEMORY;
  if (status == 0 && !branch.empty() &&
      (status = DB_state_list_get_modified_mvtables(s->instance, tendr_current_user(), branch_text.text,
                                                    modified.set)) != 0) {
    connection_error_capture(s);
    std::fprintf(stderr, "Unable to fetch modification information for state %d, error = %d.\n", merged_id, status);
  }
  if (status == 0) status = tables_with_rights(s, modified.set, kDelete | kInsert, "merge", &tables);
  // Every table's edits are copied before any is marked (a mark commits): a copy that fails
  // takes the new state and every copy with it.
  for (size_t i = 0; status == 0 && i < tables.size(); ++i) {
    status = DB_registered_table_copy_changes(s->instance, &tables[i], new_id, branch_text.text, target_text.text);
    if (status != 0) {
      connection_error_capture(s);
      std::fprintf(stderr, "Warning: Unable to merge state %d into table %s, error = %d\n", merged_id,
                   table_name(tables[i]).c_str(), status);
      print_dbms_line(s);
    }
  }
  for (size_t i = 0; status == 0 && i < tables.size(); ++i) {
    if ((status = DB_registered_table_mark_modified(s->instance, &tables[i], &child)) != 0) {
      connection_error_capture(s);
      std::fprintf(stderr, "Warning: Unable to mark table %s as modified in state %d, error = %d\n",
                   table_name(tables[i]).c_str(), new_id, status);
      print_dbms_line(s);
    }
  }
  if (status != 0) {
    drop_new_state(s, new_id, tables);
    return status;
  }
  if ((status = DB_trans_updt_commit(s->instance)) != 0) return roll_back(s, status);
  return read_state(s, new_id, new_state);
}

namespace {

bool contains(const Ids& ids, int32_t id) { return std::find(ids.begin(), ids.end(), id) != ids.end(); }

// Moves every version on the state to state 0.
int versions_to_root(server_handle* s, int32_t state_id) {
  char where[64];
  std::snprintf(where, sizeof where, "state_id = %d", state_id);
  std::vector<VERSION> on_state;
  VERSION v{};
  int status = DB_version_scan(s->instance, DB_SCAN_OPEN, where, &v);
  for (; status == 0; status = DB_version_scan(s->instance, DB_SCAN_NEXT, where, &v)) on_state.push_back(v);
  if (status != DB_CATALOG_END) {
    connection_error_capture(s);
    return status;
  }
  for (VERSION& moved : on_state) {
    if ((status = rizez_versions_def_change_state(s, &moved, 0)) != 0) return status;
    moved.state_id = 0;
    if ((status = default_state_refresh(s, &moved)) != 0) return status;
  }
  return 0;
}

}  // namespace

int state_trim_tree(server_handle* s, int32_t upper_id, int32_t lower_id, int locking) {
  if (s->readonly) return s->readonly_code;
  const MaintenanceRun maintenance(s);
  if (maintenance.status() != 0) return maintenance.status();
  const bool admin = tendr_user_is_admin(s);
  if (upper_id == 0 && !admin)
    return refused(s, GVB_NO_PERMISSION,
                   user_may_not("trim the state tree down from state 0: only the administrator may"));
  HeldLocks locks(s);
  const std::string action = "trim states " + std::to_string(upper_id) + " to " + std::to_string(lower_id);
  int status = 0;
  if (locking && ((status = locks.take(upper_id, SM_AUTO_EXCLUSIVE_STATE, action)) != 0 ||
                  (status = locks.take(lower_id, SM_AUTO_EXCLUSIVE_STATE, action)) != 0))
    return status;
  OwnedState upper, lower;
  if ((status = read_state(s, upper_id, &upper)) != 0 || (status = read_state(s, lower_id, &lower)) != 0) return status;
  if (locking && !admin && (!owned_by_user(s, upper) || !owned_by_user(s, lower)))
    return refused(s, GVB_NO_PERMISSION,
                   user_may_not(action) + ": " + state_named(owned_by_user(s, upper) ? lower_id : upper_id) + " is " +
                       (owned_by_user(s, upper) ? lower.owner : upper.owner) +
                       "'s, and only their owner or the administrator trims them");
  // A state that a version uses stays: the versions point into the tree.
  auto used_by_version = [&](int32_t id) {
    return refused(s, GVB_STATE_USED_BY_VERSION, user_may_not("trim " + state_named(id) + " away: a version uses it"));
  };
  bool used = false;
  if (locking && ((status = has_versions(s, upper_id, &used)) != 0 || used))
    return status != 0 ? status : used_by_version(upper_id);
  Text lineage;
  if ((status = state_partial_lineage_string(s, &lower, upper_id, &lineage.text)) == DB_STATES_ON_DIFFERENT_BRANCHES)
    return refused(s, status,
                   user_may_not(action) + ": " + state_named(upper_id) + " is not an ancestor of " +
                       state_named(lower_id));
  if (status != 0) return status;
  Registrations modified;
  if (!modified.set) return GVB_SERVER_NO_MEMORY;
  if (admin && (status = DB_state_get_modified_mvtables(s->instance, upper_id == 0 ? &lower : &upper,
                                                         modified.set)) != 0) {
    connection_error_capture(s);
    return status;
  }
  // The consumed states (the upper one, the states down to the lower one and every other
  // state below the upper one that is not below the lower one) and the lower one's descendants.
  Ids consumed{upper_id}, descendants{lower_id};
  {
    char where[48];
    std::snprintf(where, sizeof where, "state_id > %d", upper_id);
    std::vector<std::pair<int32_t, Ids>> scanned;
    std::vector<std::string> owners;
    STATE row{};
    status = DB_state_scan(s->instance, DB_SCAN_OPEN, where, &row);
    for (; status == 0; status = DB_state_scan(s->instance, DB_SCAN_NEXT, where, &row)) {
      if (row.state_id == lower_id) continue;
      scanned.emplace_back(row.state_id, GVS_lineage_id_vector(row.lineage, row.lineage_length));
      owners.emplace_back(row.owner);
    }
    if (status != DB_CATALOG_END) {
      connection_error_capture(s);
      return status;
    }
    status = 0;
    for (size_t i = 0; i < scanned.size(); ++i) {
      const auto& [id, ancestors] = scanned[i];
      if (!contains(ancestors, upper_id)) continue;
      if (contains(ancestors, lower_id)) {
        if (locking && (status = locks.take(id, SM_AUTO_EXCLUSIVE_STATE, action)) != 0) return status;
        descendants.push_back(id);
        continue;
      }
      if (locking && !admin && strcasecmp(owners[i].c_str(), tendr_current_user()) != 0)
        return refused(s, GVB_NO_PERMISSION,
                       user_may_not("trim " + state_named(id) + " away: it is " + owners[i]) +
                           "'s, and only its owner or the administrator trims it");
      if (locking) {
        if ((status = has_versions(s, id, &used)) != 0) return status;
        if (used) return used_by_version(id);
        if ((status = locks.take(id, SM_AUTO_EXCLUSIVE_STATE, action)) != 0) return status;
      }
      consumed.push_back(id);
      if (admin) {
        OwnedState one;
        one.state_id = id;
        if ((status = DB_state_get_modified_mvtables(s->instance, &one, modified.set)) != 0) {
          connection_error_capture(s);
          return status;
        }
      }
    }
  }
  Text consumed_text;
  if ((status = state_list_string(s, consumed.data(), static_cast<int32_t>(consumed.size()), &consumed_text.text)) != 0)
    return status;
  const Ids ancestors = lower.ancestors();
  for (auto at = std::find(ancestors.begin(), ancestors.end(), upper_id); at != ancestors.end(); ++at) {
    if (!contains(consumed, *at)) {
      std::fprintf(stderr, "Trim Error: State %d referenced in state %d's lineage  is not found in the STATES table.\n",
                   *at, lower_id);
      return refused(s, GVB_STATE_MISSING,
                     user_may_not(action) + ": " + state_named(*at) + " of " + state_named(lower_id) +
                         "'s lineage is missing from the states");
    }
  }
  if (!admin && (status = DB_state_list_get_modified_mvtables(s->instance, tendr_current_user(), consumed_text.text,
                                                              modified.set)) != 0) {
    connection_error_capture(s);
    return status;
  }
  std::vector<REGISTRATION> tables;
  if ((status = tables_with_rights(s, modified.set, kDelete | kInsert | kUpdate, "trim", &tables)) != 0) return status;
  for (const REGISTRATION& r : tables) {
    if (const int marked = DB_registered_table_mark_modified(s->instance, &r, &lower); marked != 0) {
      connection_error_capture(s);
      std::fprintf(stderr, "Warning: Unable to mark table %s as modified in state %d, error = %d\n",
                   table_name(r).c_str(), lower_id, marked);
      print_dbms_line(s);
    }
  }
  // The consumed states are claimed after the marks, which commit.
  {
    Ids claimed;
    for (int32_t id : consumed)
      if (id != 0) claimed.push_back(id);
    if ((status = claim(s, claimed)) != 0) return status;
  }
  // The tables' folds stand or fall together: none commits before the lineages change.
  std::string refusing;
  {
    const DbCommitsHeld held;
    for (const REGISTRATION& r : tables) {
      db_lock_wait_subject(r.owner, r.table_name);
      status = upper_id != 0 ? DB_registered_table_trim_states(s->instance, &r, lower_id, upper_id, lineage.text,
                                                               consumed_text.text)
                             : DB_registered_table_make_state_base(s->instance, &r, lower_id, 0, lineage.text,
                                                                   consumed_text.text);
      if (status != 0) {
        connection_error_capture(s);
        std::fprintf(stderr, "Warning: Unable to trim state %d->%d for table %s, error = %d\n", upper_id, lower_id,
                     table_name(r).c_str(), status);
        print_dbms_line(s);
        refusing = table_name(r);
        break;
      }
    }
  }
  if (status != 0) return name_refusing_table(s, refusing, roll_back(s, status));
  // The lower state hangs from the upper one's parent now (from the root, which stays, when the
  // upper one is the root): the consumed states leave the lineages.
  const Ids above = upper.ancestors();
  const int32_t new_parent = above.empty() ? 0 : above.back();
  for (int32_t id : descendants)
    if ((status = rizez_states_def_trim_lineage(s, id, new_parent, lower_id)) != 0) return roll_back(s, status);
  Ids removed;
  for (int32_t id : consumed)
    if (id != 0) removed.push_back(id);
  if (!removed.empty() && (status = rizez_states_def_delete(s, removed.data(), static_cast<int>(removed.size()))) != 0)
    return status;
  if (const int unflagged = DB_state_list_unflag_modified_mvtables(s->instance, tendr_current_user(), consumed_text.text);
      unflagged != 0)
    std::fprintf(stderr, "Unable to delete modified flags for deleted states, error = %d.\n", unflagged);
  if (upper_id == 0 && (status = versions_to_root(s, lower_id)) != 0) return status;
  return DB_trans_updt_commit(s->instance);
}

namespace {

// One state of a compression.
struct TreeEntry {
  int32_t state_id = -1;  // -1 once gone or consumed
  bool deletable = false;
  bool trimmable = false;
  int parent = -1;
  int children = 0;
};

void refresh_lineage_statistics(server_handle* s) {
  if (DB_instance_update_system_table_stats(s->instance) != 0)
    std::fprintf(stderr, "Warning: Unable to update statistics for STATE_LINEAGES table.\n");
}

// Reads the tree into entries in id order, each knowing its nearest present ancestor.
int read_tree(server_handle* s, std::vector<TreeEntry>* tree) {
  STATE row{};
  const char* where = "1 = 1 ORDER BY state_id";
  int status = DB_state_scan(s->instance, DB_SCAN_OPEN, where, &row);
  for (; status == 0; status = DB_state_scan(s->instance, DB_SCAN_NEXT, where, &row)) {
    TreeEntry entry;
    entry.state_id = row.state_id;
    entry.deletable = entry.trimmable = true;
    const Ids ancestors = GVS_lineage_id_vector(row.lineage, row.lineage_length);
    for (auto up = ancestors.rbegin(); up != ancestors.rend(); ++up) {
      auto found = std::find_if(tree->begin(), tree->end(), [&](const TreeEntry& e) { return e.state_id == *up; });
      if (found != tree->end()) {
        entry.parent = static_cast<int>(found - tree->begin());
        ++found->children;
        break;
      }
      std::fprintf(stderr,
                   "Compress Warning: State %d references state %d in it's lineage, but state %d is not in the states "
                   "table.\n",
                   row.state_id, *up, *up);
      entry.deletable = entry.trimmable = false;
    }
    tree->push_back(entry);
  }
  if (status != DB_CATALOG_END) {
    connection_error_capture(s);
    return status;
  }
  return 0;
}

// States that a version uses are not deletable.
int keep_version_states(server_handle* s, std::vector<TreeEntry>* tree) {
  VERSION v{};
  int status = DB_version_scan(s->instance, DB_SCAN_OPEN, nullptr, &v);
  for (; status == 0; status = DB_version_scan(s->instance, DB_SCAN_NEXT, nullptr, &v))
    for (TreeEntry& e : *tree)
      if (e.state_id == v.state_id) e.deletable = false;
  if (status != DB_CATALOG_END) {
    connection_error_capture(s);
    return status;
  }
  return 0;
}

bool any_deletable(const std::vector<TreeEntry>& tree) {
  return std::any_of(tree.begin(), tree.end(), [](const TreeEntry& e) { return e.state_id >= 0 && e.deletable; });
}

// The first failure of a compression, kept while the rest of the tree goes on: a table whose
// owner's trigger or index refuses the work holds back only the states whose edits it has.
// A table's own refusal: its owner's code failed, or it is gone or closed to the work.
bool refused_by_a_table(int status) {
  return status == GVB_DBMS_ERROR || status == DB_NO_PERMISSIONS || status == DB_TABLE_NOEXIST;
}

struct FirstFailure {
  int status = 0;
  DB_XERR xerr{};
  void note(server_handle* s, int failed) {
    if (status != 0) return;
    status = failed;
    xerr = s->xerr;
  }
};

// Deletes every deletable leaf, from the highest id down (a parent whose last child went
// follows in the same walk). A leaf that cannot go stays, and so does its parent.
int delete_leaves(server_handle* s, std::vector<TreeEntry>* tree, FirstFailure* failure) {
  for (size_t i = tree->size(); i-- > 1;) {
    TreeEntry& e = (*tree)[i];
    if (e.state_id < 0 || !e.deletable || e.children != 0) continue;
    const int status = state_delete(s, e.state_id, 0);
    if (status == DB_STATE_BEING_CHANGED) {
      // An open transaction writes into it: it is in use, not unused.
      std::fprintf(stderr, "Compress Warning: state %d is being written and was kept.\n", e.state_id);
      e.deletable = false;
      continue;
    }
    if (refused_by_a_table(status)) {
      std::fprintf(stderr, "Compress Warning: state %d was kept, error = %d: %s\n", e.state_id, status,
                   s->xerr.message);
      failure->note(s, status);
      e.deletable = false;
      continue;
    }
    if (status != 0) return status;
    e.state_id = -1;
    if (e.parent >= 0) --(*tree)[static_cast<size_t>(e.parent)].children;
    if (i + 1 == tree->size()) tree->pop_back();
  }
  return 0;
}

// Trims every chain of deletable single-child states into the state below it. A chain whose
// trim a table refuses stays as it was.
int trim_chains(server_handle* s, std::vector<TreeEntry>* tree, FirstFailure* failure) {
  for (size_t i = tree->size(); i-- > 1;) {
    const TreeEntry& e = (*tree)[i];
    if (e.state_id < 0 || !e.trimmable) continue;
    int top = static_cast<int>(i);
    for (int up = e.parent; up >= 0; up = (*tree)[static_cast<size_t>(up)].parent) {
      const TreeEntry& a = (*tree)[static_cast<size_t>(up)];
      if (a.state_id < 0 || !a.deletable || a.children != 1 || (*tree)[static_cast<size_t>(top)].state_id == 0) break;
      top = up;
    }
    if (top == static_cast<int>(i)) continue;
    const int32_t upper = (*tree)[static_cast<size_t>(top)].state_id;
    int status = state_trim_tree(s, upper, e.state_id, 0);
    if (status == kInvalidColumn && upper == 0) status = 0;
    if (status == GVB_STATE_MISSING) {
      std::fprintf(stderr, "Compress Warning: trim of %d to %d encountered missing states, and was skipped.\n", upper,
                   e.state_id);
      status = 0;
    }
    if (status == DB_STATE_BEING_CHANGED) {
      std::fprintf(stderr, "Compress Warning: trim of %d to %d meets a state being written, and was skipped.\n", upper,
                   e.state_id);
      for (int up = static_cast<int>(i); up != top; up = (*tree)[static_cast<size_t>(up)].parent)
        (*tree)[static_cast<size_t>(up)].trimmable = false;
      continue;
    }
    if (refused_by_a_table(status)) {
      std::fprintf(stderr, "Compress Warning: trim of %d to %d was kept, error = %d: %s\n", upper, e.state_id,
                   status, s->xerr.message);
      failure->note(s, status);
      for (int up = static_cast<int>(i); up != top; up = (*tree)[static_cast<size_t>(up)].parent)
        (*tree)[static_cast<size_t>(up)].trimmable = false;
      continue;
    }
    if (status != 0) return status;
    for (int up = e.parent;; up = (*tree)[static_cast<size_t>(up)].parent) {
      (*tree)[static_cast<size_t>(up)].state_id = -1;
      if (up == top) break;
    }
  }
  return 0;
}

}  // namespace

int state_compress_tree(server_handle* s) {
  if (s->readonly) return s->readonly_code;
  if (!tendr_user_is_admin(s))
    return refused(s, GVB_NO_PERMISSION, user_may_not("compress the state tree: only the administrator may"));
  const MaintenanceRun maintenance(s);
  if (maintenance.status() != 0) return maintenance.status();
  int status = DB_instance_compress_log_start(s->instance);
  if (status != 0) return status;
  bool tree_locked = false;
  auto finish = [&](int result) {
    if (tree_locked) SM_state_lock_delete(s->shm, kWholeTree, 0);
    if (result == 0) xerr_clear(s);  // the states it left as they were are no refusal of the request
    if (const int logged = DB_instance_compress_log_finish(s->instance); logged != 0) {
      char text[32];
      if (result == 0) std::snprintf(text, sizeof text, "SUCCESS");
      else std::snprintf(text, sizeof text, "FAILURE %d", result);
      std::fprintf(stderr, "Unable to log finish of compress, error = %d, status = %s\n", logged, text);
    }
    return result;
  };
  status = SM_state_lock_add(s->shm, kWholeTree, SM_EXCLUSIVE_TREE);
  if (status != 0) return finish(status == SM_LOCK_CONFLICT ? GVB_STATE_LOCKS_PRESENT : status);
  tree_locked = true;
  int count = 0;
  if ((status = DB_instance_get_state_count(s->instance, &count)) != 0 || count < 2) return finish(status);
  std::vector<TreeEntry> tree;
  if ((status = read_tree(s, &tree)) != 0) return finish(status);
  if (!any_deletable(tree)) return finish(0);
  if ((status = keep_version_states(s, &tree)) != 0) return finish(status);
  if (!any_deletable(tree)) return finish(0);
  DB_trans_set_compress_mode(s->instance, 1);
  FirstFailure failure;
  status = delete_leaves(s, &tree, &failure);
  if (status == 0 && any_deletable(tree)) status = trim_chains(s, &tree, &failure);
  DB_trans_set_compress_mode(s->instance, 0);
  if (status == 0) refresh_lineage_statistics(s);
  // The rest of the tree is done; the result names the first table that refused.
  if (status == 0 && failure.status != 0) {
    s->xerr = failure.xerr;
    status = failure.status;
  }
  return finish(status);
}
