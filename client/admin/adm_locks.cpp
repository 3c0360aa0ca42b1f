// Row locks of registered tables and object locks (the GV_OBJECTLOCKINFO record, a
// GV_OBJECT_LOCK with the client's tag).
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "admin/adm_states_common.h"
#include "system/ch_records.h"

namespace {

using namespace gvb_admin;
using gvb_client::spine_call;

// Carries row-lock and object-lock requests to the server and turns the replies into arrays and
// tagged records for the caller. Adding and removing row locks goes through change_rowlocks,
// because a refusal there carries an extra value; the other requests give spine_call a check, a
// request code, a writer and a reader. The checks of the listing requests clear the outputs first,
// so a failed call leaves no stale pointers behind. An object-lock record is live while it bears
// the tag that init_lock sets, and requests refuse one without it. Returned arrays belong to the
// caller until they go to the matching free function.
constexpr const char* kTag = "ObL";
// Differs from kTag, so a record marked with it no longer passes tag_ok.
constexpr const char* kFreedTag = "lBo";
constexpr int kBadObjectLockInfo = -293;
// Bytes per user name in the block of read_users, terminator included: a name of 31 characters
// fits, one of 32 does not.
constexpr int kUserSlot = 32;

// Guards the generated setters, which work on a record without a connection; the requests use
// tag_ok in their checks.
int lock_ok(const GV_OBJECT_LOCK* info) { return record_ok(info, kTag, kBadObjectLockInfo); }
int tag_ok(const GV_OBJECT_LOCK* info) { return has_tag(info, kTag) ? 0 : kBadObjectLockInfo; }

// The starting state of created records, listed records and the default filter of
// GV_objectlock_get_list. A changed default here therefore also changes what a listing without a
// filter sends.
void init_lock(GV_OBJECT_LOCK* lock) {
  put_tag(lock, kTag);
  lock->application_id = 1;
  lock->lock_mode = 99;
}

// Null is tested before the first character is read, and null and empty give different codes. The
// user name of GV_table_get_rowlocks_by_user is held to the same rule.
int table_ok(const char* table) {
  if (table == nullptr) return GVB_INVALID_POINTER;
  return table[0] == '\0' ? GVB_INVALID_PARAM_VALUE : 0;
}

// RowLockAdd and RowLockRemove: after a status other than 0 one long of detail follows.
int change_rowlocks(GV_CONNECTION* c, int32_t code, const char* table, int32_t count, const int32_t* row_ids,
                    int32_t option, int32_t* detail) {
  // The steps are taken one by one here so that the detail can be read after a refusal. A failed
  // connection check returns directly; later results leave through GVS_connection_return.
  int rc = GVS_connection_ok(c);
  if (rc != 0) return rc;
  GVS_clear_connection_error(c);
  // Tested ahead of the other arguments because the next statement writes through it. It stays 0
  // unless the server sends a detail.
  if (detail == nullptr) return GVS_connection_return(c, GVB_INVALID_POINTER);
  *detail = 0;
  // Each test runs only while rc is 0, so the first fault decides the code: a null table with
  // count 0 gives GVB_INVALID_POINTER, not GVB_INVALID_PARAM_VALUE.
  rc = table_ok(table);
  if (rc == 0 && count <= 0) rc = GVB_INVALID_PARAM_VALUE;
  if (rc == 0 && row_ids == nullptr) rc = GVB_INVALID_POINTER;
  if (rc == 0)
    rc = gvb_client::send_request(c, code, [&] {
      // The chain fixes the order on the channel and stops at the first write that fails.
      return CH_write_string(c->channel, table) == 0 && CH_write_long(c->channel, count) == 0 &&
             CH_write_fid_array(c->channel, row_ids, count) == 0 && CH_write_long(c->channel, option) == 0;
    });
  if (rc == 0) {
    rc = gvb_client::read_status(c);
    // The detail has to be taken off the channel, or it would be read as the start of the next
    // reply. After GVB_NET_FAILURE nothing more is read, and a detail that cannot be read turns
    // the refusal into GVB_NET_FAILURE.
    if (rc != 0 && rc != GVB_NET_FAILURE && CH_read_long(c->channel, detail) != 0) rc = GVB_NET_FAILURE;
  }
  return GVS_connection_return(c, rc);
}

// The ids of a row-lock list (long count, then the ids): a new array, or -13 after the ids were
// read and dropped.
int read_row_ids(chanlsys* channel, int32_t* count, int32_t** row_ids) {
  int32_t announced = 0;
  if (CH_read_long(channel, &announced) != 0) return GVB_NET_FAILURE;
  // An empty list is a success; the outputs keep the 0 and null that the callers gave them.
  if (announced <= 0) return 0;
  auto* ids = static_cast<int32_t*>(list_calloc(static_cast<size_t>(announced), sizeof(int32_t)));
  if (ids == nullptr) {
    // The ids are still on the channel although the result array could not be had. Reading them
    // into scratch memory leaves the channel at whatever follows; if that fails too, the place in
    // the reply is lost and the result is GVB_NET_FAILURE.
    std::unique_ptr<int32_t[]> scratch(new (std::nothrow) int32_t[static_cast<size_t>(announced)]);
    if (scratch == nullptr || CH_read_fid_array(channel, scratch.get(), announced) != 0) return GVB_NET_FAILURE;
    *count = announced;  // the caller still reads the users that follow
    return GVB_CLIENT_NO_MEMORY;
  }
  if (CH_read_fid_array(channel, ids, announced) != 0) {
    // Freed here because *row_ids is not set yet, so the caller could not release the array.
    std::free(ids);
    return GVB_NET_FAILURE;
  }
  *row_ids = ids;
  *count = announced;
  return 0;
}

// count string pointers, then count slots of 32 characters; a name longer than its slot is a
// violation of the protocol (-10). Names that cannot be kept are still read.
int read_users(chanlsys* channel, int32_t count, char*** users) {
  // With 8-byte pointers and count 3 this is 3 * (8 + 32) = 120 bytes: pointers at 0 to 23, then
  // slots at 24, 56 and 88.
  const size_t size = static_cast<size_t>(count) * (sizeof(char*) + kUserSlot);
  auto** block = static_cast<char**>(list_calloc(1, size));
  int rc = block == nullptr ? GVB_CLIENT_NO_MEMORY : 0;
  for (int32_t i = 0; i < count; ++i) {
    char* name = nullptr;
    if (CH_read_dynamic_string(channel, &name) != 0) {
      std::free(name);
      rc = GVB_NET_FAILURE;
      break;
    }
    // The test of rc keeps an earlier GVB_CLIENT_NO_MEMORY from being replaced. The loop goes on
    // after this error so that the remaining names leave the channel.
    if (rc == 0 && name != nullptr && std::strlen(name) >= kUserSlot) rc = GVB_NET_FAILURE;
    if (rc == 0) {
      // block + count steps over the pointer array to the first slot. The copy below fits because
      // the length test lets at most 31 characters through.
      block[i] = reinterpret_cast<char*>(block + count) + static_cast<size_t>(i) * kUserSlot;
      std::strcpy(block[i], name ? name : "");
    }
    std::free(name);
  }
  if (rc != 0) {
    // block is null after a failed allocation, which std::free accepts.
    std::free(block);
    return rc;
  }
  *users = block;
  return 0;
}

}  // namespace

extern "C" {

int GV_table_add_rowlocks(GV_CONNECTION* connection, const char* table, int32_t count, const int32_t* row_ids,
                          int32_t option, int32_t* detail) {
  return change_rowlocks(connection, CH_CMD_RowLockAdd, table, count, row_ids, option, detail);
}

int GV_table_remove_rowlocks(GV_CONNECTION* connection, const char* table, int32_t count, const int32_t* row_ids,
                             int32_t option, int32_t* detail) {
  return change_rowlocks(connection, CH_CMD_RowLockRemove, table, count, row_ids, option, detail);
}

int GV_table_get_rowlocks(GV_CONNECTION* connection, const char* table, int32_t* count, int32_t** row_ids,
                          char*** users) {
  return spine_call(
      connection,
      [&] {
        // The outputs are cleared before the table is judged, so a bad table name leaves empty
        // results too.
        if (count == nullptr || row_ids == nullptr || users == nullptr) return GVB_INVALID_POINTER;
        *count = 0;
        *row_ids = nullptr;
        *users = nullptr;
        return table_ok(table);
      },
      CH_CMD_RowLockGet, [&] { return CH_write_string(connection->channel, table) == 0; },
      [&] {
        int32_t read = 0;
        int rc = read_row_ids(connection->channel, &read, row_ids);
        // read is also above 0 when read_row_ids had to drop the ids, and the users still have to
        // be read then. The first error is the one returned.
        if (read > 0) {
          const int users_rc = read_users(connection->channel, read, users);
          if (rc == 0) rc = users_rc;
        }
        if (rc != 0) {
          // Passes read because *count is still 0, and a count of 0 would free nothing. Either
          // array may be null here.
          GV_table_free_rowlocks_list(read, *row_ids, *users);
          *row_ids = nullptr;
          *users = nullptr;
          return rc;
        }
        *count = read;
        return 0;
      });
}

int GV_table_get_rowlocks_by_user(GV_CONNECTION* connection, const char* table, const char* user, int32_t* count,
                                  int32_t** row_ids) {
  return spine_call(
      connection,
      [&] {
        if (count == nullptr || row_ids == nullptr) return GVB_INVALID_POINTER;
        *count = 0;
        *row_ids = nullptr;
        if (const int rc = table_ok(table)) return rc;
        return table_ok(user);
      },
      CH_CMD_RowLockGetByUser,
      [&] { return CH_write_string(connection->channel, table) == 0 && CH_write_string(connection->channel, user) == 0; },
      [&] {
        int32_t read = 0;
        const int rc = read_row_ids(connection->channel, &read, row_ids);
        // read is also set when the ids were dropped for lack of memory; *count takes it only on
        // success, so it does not promise ids that *row_ids lacks.
        if (rc == 0) *count = read;
        return rc;
      });
}

void GV_table_free_rowlocks_list(int32_t count, int32_t* row_ids, char** users) {
  // A count of 0 or less frees nothing, which suits the null outputs of an empty list. The names
  // lie in the same block as their pointers, so one free releases users.
  if (count <= 0) return;
  std::free(row_ids);
  std::free(users);
}

int GV_objectlockinfo_create(GV_OBJECTLOCKINFO** info) { return create_record(info, init_lock); }

void GV_objectlockinfo_free(GV_OBJECTLOCKINFO* info) { free_record(info, kFreedTag); }

int GV_objectlockinfo_duplicate(const GV_OBJECTLOCKINFO* source, GV_OBJECTLOCKINFO* target) {
  return duplicate_record(source, target, kTag, kBadObjectLockInfo);
}

int GV_objectlockinfo_get_owner(const GV_OBJECTLOCKINFO* info, char* owner) {
  return get_field(info, kTag, kBadObjectLockInfo, owner, [&](char* o) { copy_text(o, info->owner); });
}

// The getters and setters of one int32 field.
#define GVB_OBJECTLOCK_FIELD(name, field)                                                           \
  int GV_objectlockinfo_get_##name(const GV_OBJECTLOCKINFO* info, int32_t* out) {                    \
    return get_field(info, kTag, kBadObjectLockInfo, out, [&](int32_t* o) { *o = info->field; });   \
  }                                                                                                 \
  int GV_objectlockinfo_set_##name(GV_OBJECTLOCKINFO* info, int32_t value) {     \
    if (const int rc = lock_ok(info)) return rc;                                 \
    info->field = value;                                                         \
    return 0;                                                                    \
  }
// Each line yields a getter and a setter; the setter stores any value once lock_ok accepts the
// record. The lock mode has just a getter, as the mode to set is an argument of
// GV_objectlock_lock.
GVB_OBJECTLOCK_FIELD(object_id, object_id)
GVB_OBJECTLOCK_FIELD(object_type, object_type)
GVB_OBJECTLOCK_FIELD(application_id, application_id)
#undef GVB_OBJECTLOCK_FIELD

int GV_objectlockinfo_get_lock_mode(const GV_OBJECTLOCKINFO* info, int32_t* mode) {
  return get_field(info, kTag, kBadObjectLockInfo, mode, [&](int32_t* o) { *o = info->lock_mode; });
}

// The record is judged before the mode, so a bad record decides the code when both are wrong. The
// record's own lock mode is left unchanged.
int GV_objectlock_lock(GV_CONNECTION* connection, const GV_OBJECTLOCKINFO* lock, int32_t mode) {
  return spine_call(
      connection,
      [&] { return tag_ok(lock) != 0 ? tag_ok(lock) : lock_mode_ok(mode); },
      CH_CMD_ObjectLockLock,
      [&] {
        // The mode travels as 16 bits after the record; the cast relies on lock_mode_ok having
        // accepted it in the check.
        return CH_write_object_lock(connection->channel, lock) == 0 &&
               CH_write_short(connection->channel, static_cast<int16_t>(mode)) == 0;
      },
      gvb_client::no_results);
}

int GV_objectlock_free_lock(GV_CONNECTION* connection, const GV_OBJECTLOCKINFO* lock) {
  return spine_call(
      connection, [&] { return tag_ok(lock); }, CH_CMD_ObjectLockUnlock,
      [&] { return CH_write_object_lock(connection->channel, lock) == 0; }, gvb_client::no_results);
}

// Without a filter the request carries a fresh record: application 1, lock mode 99.
int GV_objectlock_get_list(GV_CONNECTION* connection, const GV_OBJECTLOCKINFO* filter, GV_OBJECTLOCKINFO*** list,
                           int32_t* count) {
  // Declared outside the lambdas because the writer refers to it; it must live until spine_call
  // returns.
  GV_OBJECT_LOCK fresh{};
  init_lock(&fresh);
  return spine_call(
      connection,
      [&] {
        if (list == nullptr || count == nullptr) return GVB_INVALID_POINTER;
        *list = nullptr;
        *count = 0;
        // The filter may be left out, but one that is given must bear the tag.
        return filter != nullptr ? tag_ok(filter) : 0;
      },
      CH_CMD_ObjectLockGetList,
      [&] { return CH_write_object_lock(connection->channel, filter != nullptr ? filter : &fresh) == 0; },
      [&] {
        return read_list_block<GV_OBJECT_LOCK>(connection->channel, CH_read_object_lock_list, init_lock, kTag, list,
                                               count);
      });
}

void GV_objectlock_free_list(int32_t count, GV_OBJECTLOCKINFO** list) { list_block_free(list, count); }

}  // extern "C"

namespace gvb_admin {
// The object-lock list of the instance report uses the same records.
void init_object_lock(GV_OBJECT_LOCK* lock) { init_lock(lock); }
}  // namespace gvb_admin
