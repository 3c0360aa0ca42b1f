// The version procedures: rows of VERSIONS, named pointers (name and owner) to a state. A
// version is changed, renamed, moved or deleted only by its owner or the administrator.
#include "procedures/sp_common.h"

#include "system/gvb_status.h"

#include <cstdio>
#include <cstring>

namespace {

// In update_version and rename_version this code and kMsgOwnerBlank go straight into the frame
// without a text, while insert_version passes its code to refuse() along with a message.
constexpr int32_t kMsgVersionNameBlank = -171;
constexpr int32_t kMsgOwnerBlank = -9;
// The one name_rule at which a taken name is refused. Under any other value insert_version goes on
// to numbered names.
constexpr int32_t kNoNameRetry = 2;
constexpr size_t kLongestGeneratedName = 128;

// SQLSTATE 23505 is a unique violation. It speaks of the last statement run on the call, so ask
// before running another one.
bool duplicate(ProcedureCall& call) { return std::strcmp(call.sqlstate(), "23505") == 0; }

// ---- gvb_insert_version: a version of the caller, under a free name when asked.

constexpr dari_param kInsertVersionParams[] = {
    {"version_name", DARI_IN, DARI_VARCHAR, 65},      {"version_status", DARI_IN, DARI_INTEGER, 4},
    {"version_id", DARI_IN, DARI_INTEGER, 4},         {"version_state_id", DARI_IN, DARI_INTEGER, 4},
    {"v_description", DARI_IN, DARI_VARCHAR, 65},     {"v_parent_name", DARI_IN, DARI_VARCHAR, 128},
    {"v_parent_owner", DARI_IN, DARI_VARCHAR, 32},    {"parent_v_id", DARI_IN, DARI_INTEGER, 4},
    {"name_rule", DARI_IN, DARI_INTEGER, 4},          {"new_version_name", DARI_OUT, DARI_VARCHAR, 128},
    MSG_CODE_AND_MESSAGE,
};
// The body finds parameters by position: the inputs are 0 to 8, the resulting name is 9 and the
// message pair starts at 10. A parameter added or moved here has to be followed in the read, write
// and end() calls of insert_version.
constexpr dari_signature kInsertVersion = procedure_signature("gvb_insert_version", kInsertVersionParams);

// The owner is $9, bound last and taken from the identified caller rather than from a parameter,
// so nobody can insert a version under another owner.
constexpr const char* kInsertVersionSql =
    "INSERT INTO gvb.versions (name, owner, version_id, status, state_id, description, parent_name, parent_owner, "
    "parent_version_id, creation_time) VALUES ($1, $9, $2, $3, $4, $5, $6, $7, $8, LOCALTIMESTAMP)";
// Whether the caller ($2) has a version of the name: a duplicate of something else (the id) is
// no reason to try another name.
constexpr const char* kOwnNameTakenSql = "SELECT 1 FROM gvb.versions WHERE name = $1 AND owner = $2";

// Tries the insert first and looks for a free name only after a duplicate. The unique key thus
// decides between two sessions that want the same name, which a check made beforehand could not
// do.
int32_t insert_version(void* session, void*, dari_sqlda* sqlda, dari_sqlca* caller_sqlca) {
  ProcedureCall call(session, sqlda);
  char name[kVersionNameBuffer], base[kVersionNameBuffer];
  char description[kShortNameBuffer], parent_name[kNameBuffer128], parent_owner[kOwnerBuffer];
  // These four inputs may be NULL. Their indicators are bound again with the values, so a NULL
  // reaches the row as NULL and not as an empty string or zero.
  int16_t description_ind, parent_name_ind, parent_owner_ind, parent_id_ind;
  read_string(sqlda, 0, name, sizeof name);
  // Keeps the requested name apart from the one being tried, so each number is added to the
  // original: roads, roads1, roads2, and not roads12.
  std::memcpy(base, name, sizeof base);
  int32_t status = read_integer(sqlda, 1);
  int32_t version_id = read_integer(sqlda, 2);
  int32_t state_id = read_integer(sqlda, 3);
  read_string(sqlda, 4, description, sizeof description, &description_ind);
  read_string(sqlda, 5, parent_name, sizeof parent_name, &parent_name_ind);
  read_string(sqlda, 6, parent_owner, sizeof parent_owner, &parent_owner_ind);
  int32_t parent_id = read_integer(sqlda, 7, &parent_id_ind);
  int32_t name_rule = read_integer(sqlda, 8);

  Caller caller;
  if (fails_blank_check(name)) {
    call.refuse(kMsgVersionNameBlank, "Invalid version name");
  } else if (identify_caller(call, caller) && check_state_may_be_named(call, caller, state_id) &&
             take_id(call, caller, kVersionIds, &version_id, "version")) {
    // There is no loop condition: a pass leaves by success, by a refusal, or goes round again with
    // a longer or higher numbered name.
    for (int counter = 0;;) {
      if (call.run(kInsertVersionSql, {dari_string(name), dari_int(&version_id), dari_int(&status),
                                       dari_int(&state_id), dari_string(description, &description_ind),
                                       dari_string(parent_name, &parent_name_ind),
                                       dari_string(parent_owner, &parent_owner_ind), dari_int(&parent_id, &parent_id_ind),
                                       dari_string(caller.id)})) {
        call.commit();
        break;
      }
      if (call.no_permission()) {
        call.refuse(kMsgNoPermission, "No INSERT permission");
        break;
      }
      // Taken now because the name lookup further down replaces the code of the failed insert.
      const int32_t failed_code = call.sqlcode();
      if (!duplicate(call)) {
        // fail() runs first, and refuse() then passes on the message code found in the frame
        // together with a text of its own.
        call.fail(MissingRow::kReported);
        call.refuse(call.frame.msg_code, "Version insert failed");
        break;
      }
      // The lookup runs on the same call and would overwrite the insert's diagnostics. They are
      // put back afterwards, so that the caller is told about the insert and not about the lookup.
      const dari_sqlca failed_sqlca = call.frame.sqlca;
      int32_t taken = 0;
      bool own_name = call.run(kOwnNameTakenSql, {dari_string(name), dari_string(caller.id)}, {dari_int(&taken)});
      call.frame.sqlca = failed_sqlca;
      // No row, or a lookup that itself failed, both land here: the duplicate is not known to be
      // the name, and a new name might then fail forever on the same key.
      if (!own_name) {
        call.refuse(failed_code, "Version insert failed");
        break;
      }
      if (name_rule == kNoNameRetry) {
        call.refuse(kMsgVersionExists, "Version %s already exists", name);
        break;
      }
      // Sixteen bytes more than a name can take, enough for the digits of any int counter, so the
      // length test below sees the whole generated name.
      char next[kVersionNameBuffer + 16];
      std::snprintf(next, sizeof next, "%s%d", base, ++counter);
      if (std::strlen(next) > kLongestGeneratedName) {
        call.refuse(kMsgVersionNameUnusable, "Unable to generate a version name");
        break;
      }
      std::snprintf(name, sizeof name, "%s", next);
    }
  }
  // Written on every path. After success it is the name stored, which may differ from the one
  // asked for; after a refusal it is the name last tried.
  write_varchar(sqlda, 9, name);
  return call.end(9, 10, caller_sqlca);
}

// ---- gvb_delete_version (IN version_name CHAR(128), owner.name)

constexpr dari_param kDeleteVersionParams[] = {{"version_name", DARI_IN, DARI_CHAR, 128}, MSG_CODE_AND_MESSAGE};
constexpr dari_signature kDeleteVersion = procedure_signature("gvb_delete_version", kDeleteVersionParams);

// The caller is identified before the name is split, since split_qualified_name takes the caller
// as an input. Ownership is checked next, and only then are the children counted, so a stranger
// learns nothing about them.
int32_t delete_version(void* session, void*, dari_sqlda* sqlda, dari_sqlca* caller_sqlca) {
  ProcedureCall call(session, sqlda);
  char qualified[kNameBuffer128];
  read_string(sqlda, 0, qualified, sizeof qualified);
  char owner[kOwnerBuffer], name[kVersionNameBuffer];
  Caller caller;
  if (!identify_caller(call, caller)) return call.end(1, 1, caller_sqlca);
  split_qualified_name(caller, qualified, owner, name);
  if (!check_version_owner(call, caller, name, owner)) return call.end(1, 1, caller_sqlca);
  // Children are found by the parent name and owner they store, not by parent_version_id.
  // rename_version keeps those two columns in step, and this count depends on it.
  int32_t children = 0;
  if (!call.run("SELECT count(*) FROM gvb.versions WHERE parent_name = $1 AND parent_owner = $2",
                {dari_string(name), dari_string(owner)}, {dari_int(&children)})) {
    if (call.no_permission()) call.refuse(kMsgNoPermission, "Not owner of the version");
    else call.fail(MissingRow::kReported);
  } else if (children >= 1) {
    call.refuse(kMsgHasChildren, "Version can not be deleted as it has children");
  } else if (call.run("DELETE FROM gvb.versions WHERE name = $1 AND owner = $2",
                      {dari_string(name), dari_string(owner)})) {
    call.commit();
  } else {
    // A delete that finds no row is treated as a failure here, through kFails.
    call.fail(MissingRow::kFails);
  }
  return call.end(1, 1, caller_sqlca);
}

// The version (owner, name): false with msgCode set when it is missing or unreadable, or when
// the caller may not change it: only its owner and the administrator may, and with
// public_may_use anybody may use (move) a public version.
constexpr const char* kVersionStatusSql =
    "SELECT v.version_id, v.status FROM (VALUES (1)) AS one (x) LEFT JOIN gvb.versions v ON v.owner = $1 AND "
    "v.name = $2";
// Tested as a bit and not as a whole value: a status of 1 or 3 is public, 2 is not.
constexpr int32_t kPublicVersion = 1;

// The select starts from a one-row VALUES list and left joins the version, so a missing version
// still gives a row, with NULL columns. The result is only a check made beforehand: nothing here
// locks the row, and callers must still handle an update that finds none.
bool may_change_version(ProcedureCall& call, const Caller& caller, const char* owner, const char* name,
                        const char* unexpected, bool public_may_use = false) {
  // The statement is bound to local copies, as owner and name arrive as const pointers.
  char owner_value[kOwnerBuffer], name_value[kVersionNameBuffer];
  std::snprintf(owner_value, sizeof owner_value, "%s", owner);
  std::snprintf(name_value, sizeof name_value, "%s", name);
  int32_t version_id = 0, status = 0;
  int16_t version_ind = 0, status_ind = 0;
  if (!call.run(kVersionStatusSql, {dari_string(owner_value), dari_string(name_value)},
                {dari_int(&version_id, &version_ind), dari_int(&status, &status_ind)})) {
    if (call.no_permission()) call.refuse(kMsgNoPermission, "No SELECT permission on gvb.versions");
    else if (call.no_row()) call.refuse(kMsgVersionNotFound, "Version not found");
    else {
      call.fail(MissingRow::kReported);
      call.refuse(call.frame.msg_code, "%s", unexpected);
    }
    return false;
  }
  // A negative indicator means version_id is NULL: the left join found no version of that owner
  // and name.
  if (version_ind < 0) {
    call.refuse(kMsgVersionNotFound, "Version not found");
    return false;
  }
  // The owner or the administrator, never anybody because the owner is the administrator.
  if (!caller.may_change(owner) && !(public_may_use && (status & kPublicVersion) != 0)) {
    call.refuse(kMsgNoPermission, "Not the owner of version");
    return false;
  }
  return true;
}

// ---- gvb_update_version: status and description.

constexpr dari_param kUpdateVersionParams[] = {
    {"version_name", DARI_IN, DARI_VARCHAR, 65}, {"version_owner", DARI_IN, DARI_VARCHAR, 32},
    {"version_status", DARI_IN, DARI_INTEGER, 4}, {"state_id", DARI_IN, DARI_INTEGER, 4},
    {"description", DARI_IN, DARI_VARCHAR, 65},  {"parent_name", DARI_IN, DARI_VARCHAR, 128},
    {"parent_owner", DARI_IN, DARI_VARCHAR, 32}, {"cdate", DARI_IN, DARI_TIMESTAMP, 26},
    {"version_id", DARI_IN, DARI_INTEGER, 4},    {"parent_v_id", DARI_IN, DARI_INTEGER, 4},
    MSG_CODE_AND_MESSAGE,
};
// The body reads positions 0, 1, 2 and 4 only. The state, parent, date and id inputs belong to the
// call's layout and change nothing in the row. The message pair starts at 10.
constexpr dari_signature kUpdateVersion = procedure_signature("gvb_update_version", kUpdateVersionParams);

// Checks the blanks before any SQL, then identity, then the right to change the version. Status
// and description are both replaced on each call, so a caller that wants to keep one must pass its
// present value.
int32_t update_version(void* session, void*, dari_sqlda* sqlda, dari_sqlca* caller_sqlca) {
  ProcedureCall call(session, sqlda);
  char name[kShortNameBuffer], owner[kOwnerBuffer], description[kShortNameBuffer];
  read_string(sqlda, 0, name, sizeof name);
  read_string(sqlda, 1, owner, sizeof owner);
  int32_t status = read_integer(sqlda, 2);
  read_string(sqlda, 4, description, sizeof description);  // NULL: the empty string
  Caller caller;
  if (fails_blank_check(name)) {
    call.frame.msg_code = kMsgVersionNameBlank;
  } else if (fails_blank_check(owner)) {
    call.frame.msg_code = kMsgOwnerBlank;
  } else if (identify_caller(call, caller) &&
             may_change_version(call, caller, owner, name, "Unexpected error happen, Failed to Update version")) {
    if (call.run("UPDATE gvb.versions SET status = $1, description = $2 WHERE owner = $3 AND name = $4",
                 {dari_int(&status), dari_string(description), dari_string(owner), dari_string(name)})) {
      call.commit();
    } else if (call.no_permission()) {
      call.refuse(kMsgNoPermission, "No UPDATE permission on gvb.versions");
    } else if (call.no_row()) {
      // Can still happen after may_change_version found the version, when another session deletes
      // or renames it in between.
      call.refuse(kMsgVersionNotFound, "Version not found");
    } else {
      call.fail(MissingRow::kReported);
      call.refuse(call.frame.msg_code, "Unexpected error happened, Failed to Update version");
    }
  }
  return call.end(10, 10, caller_sqlca);
}

// ---- gvb_rename_version (IN version_owner, IN version_name, IN new_version_name)

constexpr dari_param kRenameVersionParams[] = {
    {"version_owner", DARI_IN, DARI_VARCHAR, 32}, {"version_name", DARI_IN, DARI_VARCHAR, 65},
    {"new_version_name", DARI_IN, DARI_VARCHAR, 65}, MSG_CODE_AND_MESSAGE};
// The owner comes before the name here, the reverse of gvb_update_version.
constexpr dari_signature kRenameVersion = procedure_signature("gvb_rename_version", kRenameVersionParams);

constexpr const char* kRenameSql = "UPDATE gvb.versions SET name = $1 WHERE name = $2 AND owner = $3";
// The child versions name their parent by name and owner: they follow the rename.
constexpr const char* kRenameParentSql =
    "UPDATE gvb.versions SET parent_name = $1 WHERE parent_name = $2 AND parent_owner = $3";

// Renames the version and the parent reference in its children as one unit. After a failure the
// branches test the state left by the statement that failed, so no other statement may run on the
// call before them.
int32_t rename_version(void* session, void*, dari_sqlda* sqlda, dari_sqlca* caller_sqlca) {
  ProcedureCall call(session, sqlda);
  char owner[kOwnerBuffer], name[kShortNameBuffer], new_name[kShortNameBuffer];
  read_string(sqlda, 0, owner, sizeof owner);
  read_string(sqlda, 1, name, sizeof name);
  read_string(sqlda, 2, new_name, sizeof new_name);
  Caller caller;
  if (fails_blank_check(name) || fails_blank_check(new_name)) {
    call.frame.msg_code = kMsgVersionNameBlank;
  } else if (fails_blank_check(owner)) {
    call.frame.msg_code = kMsgOwnerBlank;
  } else if (identify_caller(call, caller) && check_version_owner(call, caller, name, owner) &&
             may_change_version(call, caller, owner, name, "Unexpected error happen, Failed to Update version")) {
    dari_unit_begin(call.session);  // the rename and its follow-up stand or fall together
    bool renamed = call.run(kRenameSql, {dari_string(new_name), dari_string(name), dari_string(owner)});
    if (renamed) {
      // Run only after the first update succeeded. Finding no children is a normal result and
      // counts as success.
      renamed = call.run(kRenameParentSql, {dari_string(new_name), dari_string(name), dari_string(owner)}) ||
                call.no_row();  // a version without children
    }
    // The flag decides for both updates at once: true keeps them, false undoes them, so that no
    // child is left naming a parent that does not exist.
    dari_unit_end(call.session, renamed);
    if (renamed) {
      // For a version without children the last statement ended with no row. Without this the
      // caller would get that condition back from a rename that worked.
      dari_sqlca_clear(&call.frame.sqlca);
      call.commit();
    } else if (call.no_permission()) {
      call.refuse(kMsgNoPermission, "No UPDATE permission on gvb.versions");
    } else if (duplicate(call)) {
      call.refuse(kMsgVersionExists, "A version named '%s.%s' already exists", owner, new_name);
    } else if (call.no_row()) {
      // Only the first update can lead here, because a missing row in the second was turned into
      // success above.
      call.refuse(kMsgVersionNotFound, "Version not found");
    } else {
      call.fail(MissingRow::kReported);
      call.refuse(call.frame.msg_code, "Unexpected error happened, Failed to Update version");
    }
  }
  return call.end(3, 3, caller_sqlca);
}

// ---- gvb_change_v_state (IN version_name owner.name, IN old_state_id, IN new_state_id):
// moves the version when nobody moved it first.

constexpr dari_param kChangeStateParams[] = {
    {"version_name", DARI_IN, DARI_VARCHAR, 128}, {"old_state_id", DARI_IN, DARI_INTEGER, 4},
    {"new_state_id", DARI_IN, DARI_INTEGER, 4},   MSG_CODE_AND_MESSAGE};
constexpr dari_signature kChangeState = procedure_signature("gvb_change_v_state", kChangeStateParams);

// The old state in the WHERE clause makes this a compare and set. If two callers both read state 7
// and the first moves the version to 8, the second finds no row with state 7 and overwrites
// nothing.
constexpr const char* kMoveSql =
    "UPDATE gvb.versions SET state_id = $1 WHERE owner = $2 AND name = $3 AND state_id = $4";
constexpr const char* kVersionStateSql =
    "SELECT v.state_id, CAST(v.name AS pg_catalog.text) FROM (VALUES (1)) AS one (x) LEFT JOIN gvb.versions v ON "
    "v.owner = $1 AND v.name = $2";

// Moves a version from the state the caller last saw to a new one. Both the right to use the
// version and the right to name the new state are checked first; the update itself then detects a
// version moved meanwhile.
int32_t change_version_state(void* session, void*, dari_sqlda* sqlda, dari_sqlca* caller_sqlca) {
  ProcedureCall call(session, sqlda);
  char qualified[kNameBuffer128];
  read_string(sqlda, 0, qualified, sizeof qualified);
  int32_t old_state = read_integer(sqlda, 1);
  int32_t new_state = read_integer(sqlda, 2);
  char owner[kOwnerBuffer], name[kVersionNameBuffer];
  Caller caller;
  if (fails_blank_check(qualified)) {
    call.frame.msg_code = kMsgVersionNameUnusable;
    return call.end(3, 3, caller_sqlca);
  }
  if (!identify_caller(call, caller)) return call.end(3, 3, caller_sqlca);
  split_qualified_name(caller, qualified, owner, name);
  // The last argument opens public versions to callers who are neither owner nor administrator.
  // The other procedures that use this check leave it false.
  if (may_change_version(call, caller, owner, name, "Unexpected error happend, Failed to Update version", true) &&
      check_state_may_be_named(call, caller, new_state)) {
    if (call.run(kMoveSql, {dari_int(&new_state), dari_string(owner), dari_string(name), dari_int(&old_state)})) {
      call.commit();
    } else if (call.no_permission()) {
      call.refuse(kMsgNoPermission, "No UPDATE permission on gvb.versions");
    } else if (!call.no_row()) {
      call.fail(MissingRow::kReported);
      call.refuse(call.frame.msg_code, "Unexpected error happened, Failed to Update version");
    } else {
      // No row was updated, which means either that the version is gone or that its state is no
      // longer the old one. A second select tells the two apart.
      int32_t state = 0;
      int16_t state_ind = 0, text_ind = 0;
      char found[kVersionNameBuffer] = "";
      if (!call.run(kVersionStateSql, {dari_string(owner), dari_string(name)},
                    {dari_int(&state, &state_ind), dari_string(found, &text_ind)})) {
        if (call.no_permission()) call.refuse(kMsgNoPermission, "No SELECT permission on gvb.versions");
        else if (call.no_row()) call.refuse(kMsgVersionNotFound, "Version not found");
        else {
          call.fail(MissingRow::kReported);
          call.refuse(call.frame.msg_code, "Unexpected error happend, Failed to Update version");
        }
      } else if (state_ind < 0) {
        call.refuse(kMsgVersionNotFound, "Version not found");
      } else {
        // Names the state the caller expected, not the one the version has now; the caller has to
        // read the version again.
        call.refuse(kMsgVersionMoved, "Version %s is no longer state %d", name, old_state);
      }
    }
  }
  return call.end(3, 3, caller_sqlca);
}

// ---- the procedures that run no SQL

constexpr dari_param kWritableParams[] = {{"current_state_id", DARI_IN, DARI_INTEGER, 4}, MSG_CODE_AND_MESSAGE};
constexpr dari_signature kIsWritable = procedure_signature("gvb_v_is_writable", kWritableParams);
constexpr dari_param kSetCurrentParams[] = {{"version_name", DARI_IN, DARI_VARCHAR, 128}, MSG_CODE_AND_MESSAGE};
constexpr dari_signature kSetCurrent = procedure_signature("gvb_set_current_v", kSetCurrentParams);

// Neither checks the caller nor reads the input: it opens the frame and ends it at once. It serves
// both procedures because each has a single input, which puts the message pair at 1.
int32_t frame_only(void* session, void*, dari_sqlda* sqlda, dari_sqlca* caller_sqlca) {
  return ProcedureCall(session, sqlda).end(1, 1, caller_sqlca);
}

}  // namespace

// Ties each procedure to its signature and body. Bodies read parameters by position, so a body
// must only be paired with the layout it was written for.
GVB_PROCEDURE_ENTRY(gvb_insert_version, kInsertVersion, insert_version)
GVB_PROCEDURE_ENTRY(gvb_delete_version, kDeleteVersion, delete_version)
GVB_PROCEDURE_ENTRY(gvb_update_version, kUpdateVersion, update_version)
GVB_PROCEDURE_ENTRY(gvb_rename_version, kRenameVersion, rename_version)
GVB_PROCEDURE_ENTRY(gvb_change_v_state, kChangeState, change_version_state)
GVB_PROCEDURE_ENTRY(gvb_v_is_writable, kIsWritable, frame_only)
GVB_PROCEDURE_ENTRY(gvb_set_current_v, kSetCurrent, frame_only)
