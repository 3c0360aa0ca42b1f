// Versions: the GV_VERSIONINFO record (a VERSION with the client's tag) and the version requests.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "admin/adm_states_common.h"
#include "system/ch_records.h"
#include "system/gvs_filter.h"
#include "system/listener_conn.h"

namespace {

using namespace gvb_admin;
using gvb_client::spine_call;

// The tag checks in these calls compare with kTag; the reversed text is what free_record receives
// when a record is given up.
constexpr const char* kTag = "VeR";
constexpr const char* kFreedTag = "rEv";
constexpr int kBadVersionInfo = -180;
constexpr int kBadStateId = -181;
constexpr int kBadVersionId = -298;
// An owner of 31 characters, a full stop and a name of 63 make 95, so the names built below fit
// this limit. Buffers for them need one byte more for the terminator, 97 in all.
constexpr size_t kQualifiedNameLimit = 96;
constexpr size_t kNameLimit = 62;

int version_ok(const VERSION* info) { return record_ok(info, kTag, kBadVersionInfo); }
// Looks at the tag alone. The request calls use it, while the field calls go through record_ok or
// get_field.
int tag_ok(const VERSION* info) { return has_tag(info, kTag) ? 0 : kBadVersionInfo; }

// Starting values for single records and for those of a list. The state id of -1 means none is set
// yet: it lies below 0, the lowest value GV_versioninfo_set_state_id takes.
void init_version(VERSION* version) {
  put_tag(version, kTag);
  version->state_id = -1;
  version->access = GVB_VERSION_ACCESS_PUBLIC;
}

// Checks the length only: 96 characters pass, 97 do not, and an empty name is let through to the
// server.
int name_ok(const char* name) {
  if (name == nullptr) return GVB_INVALID_POINTER;
  return std::strlen(name) > kQualifiedNameLimit ? GVB_INVALID_PARAM_VALUE : 0;
}

// A version record that may go to the server: its tag and the record check.
int sendable(const VERSION* version) {
  // The tag comes first, so GVS_verify_version is not run on something that is not a version
  // record.
  if (const int rc = tag_ok(version)) return rc;
  return GVS_verify_version(version);
}

// The tag is written again after the read, even a failed one, so the caller's record still passes
// the tag checks and can be reused or freed. Every read failure is reported as a network failure.
int read_version_into(chanlsys* channel, VERSION* record) {
  const int rc = CH_read_version(channel, record);
  put_tag(record, kTag);
  return rc == 0 ? 0 : GVB_NET_FAILURE;
}

// Requests named by one version name.
template <typename Write>
int by_name(GV_CONNECTION* c, int32_t code, const char* name, Write more) {
  // The extra writer runs only after the name has gone out, so its values follow the name in the
  // request. Callers with nothing to add pass one that returns true.
  return spine_call(
      c, [&] { return name_ok(name); }, code,
      [&] { return CH_write_string(c->channel, name) == 0 && more(); }, gvb_client::no_results);
}

}  // namespace

extern "C" {

int GV_versioninfo_create(GV_VERSIONINFO** info) { return create_record(info, init_version); }

void GV_versioninfo_free(GV_VERSIONINFO* info) { free_record(info, kFreedTag); }

int GV_versioninfo_duplicate(const GV_VERSIONINFO* source, GV_VERSIONINFO* target) {
  return duplicate_record(source, target, kTag, kBadVersionInfo);
}

// The caller's buffer must hold 97 bytes. The precisions cut the owner at 31 and the name at 63
// characters; an empty owner gives a text that starts with the full stop.
int GV_versioninfo_get_name(const GV_VERSIONINFO* info, char* name) {
  if (const int rc = version_ok(info)) return rc;
  if (name == nullptr) return GVB_INVALID_POINTER;
  std::snprintf(name, kQualifiedNameLimit + 1, "%.31s.%.63s", info->version_owner, info->version_name);
  return 0;
}

// Takes the bare name and leaves the owner alone. A full stop is refused because it separates
// owner and name in qualified names.
int GV_versioninfo_set_name(GV_VERSIONINFO* info, const char* name) {
  if (const int rc = version_ok(info)) return rc;
  if (name == nullptr) return GVB_INVALID_POINTER;
  const size_t length = std::strlen(name);
  if (length == 0 || length > kNameLimit || std::strchr(name, '.') != nullptr) return GVB_INVALID_PARAM_VALUE;
  // The extra byte copies the terminator as well, so the longest name, 62 characters, takes 63
  // bytes.
  std::memcpy(info->version_name, name, length + 1);
  return 0;
}

int GV_versioninfo_get_id(const GV_VERSIONINFO* info, int32_t* id) {
  return get_field(info, kTag, kBadVersionInfo, id, [&](int32_t* o) { *o = info->version_id; });
}

// A newly created record answers -1 here until a state is set or the record is filled by a
// request.
int GV_versioninfo_get_state_id(const GV_VERSIONINFO* info, int32_t* state_id) {
  return get_field(info, kTag, kBadVersionInfo, state_id, [&](int32_t* o) { *o = info->state_id; });
}

int GV_versioninfo_set_state_id(GV_VERSIONINFO* info, int32_t state_id) {
  if (const int rc = version_ok(info)) return rc;
  // The starting value -1 therefore cannot be put back through this call.
  if (state_id < 0) return kBadStateId;
  info->state_id = state_id;
  return 0;
}

int GV_versioninfo_get_access(const GV_VERSIONINFO* info, int32_t* access) {
  if (const int rc = version_ok(info)) return rc;
  if (access == nullptr) return GVB_INVALID_POINTER;
  // Translates the record's bits into the client's access values. The public bit is tested first,
  // so it wins if both are set; with neither bit the version is private.
  if (info->access & GVB_VERSION_ACCESS_PUBLIC) *access = GV_VERSION_ACCESS_PUBLIC;
  else if (info->access & GVB_VERSION_ACCESS_PROTECTED) *access = GV_VERSION_ACCESS_PROTECTED;
  else *access = GV_VERSION_ACCESS_PRIVATE;
  return 0;
}

int GV_versioninfo_set_access(GV_VERSIONINFO* info, int32_t access) {
  if (const int rc = version_ok(info)) return rc;
  // Only these two bits are replaced, and other bits in the access field survive. Private has no
  // bit of its own, so it is set by clearing both. An unknown value leaves the record unchanged.
  constexpr uint32_t both = GVB_VERSION_ACCESS_PUBLIC | GVB_VERSION_ACCESS_PROTECTED;
  switch (access) {
    case GV_VERSION_ACCESS_PUBLIC: info->access = (info->access & ~both) | GVB_VERSION_ACCESS_PUBLIC; return 0;
    case GV_VERSION_ACCESS_PROTECTED: info->access = (info->access & ~both) | GVB_VERSION_ACCESS_PROTECTED; return 0;
    case GV_VERSION_ACCESS_PRIVATE: info->access &= ~both; return 0;
    default: return GVB_INVALID_PARAM_VALUE;
  }
}

// No size is passed, so the caller's buffer must have room for the whole description and its
// terminator.
int GV_versioninfo_get_description(const GV_VERSIONINFO* info, char* description) {
  return get_field(info, kTag, kBadVersionInfo, description, [&](char* o) { copy_text(o, info->description); });
}

int GV_versioninfo_set_description(GV_VERSIONINFO* info, const char* description) {
  if (const int rc = version_ok(info)) return rc;
  return gvb_client::copy_field(info->description, description) ? 0 : GVB_INVALID_PARAM_VALUE;
}

int GV_versioninfo_get_creation_time(const GV_VERSIONINFO* info, GV_DATE* time) {
  return get_field(info, kTag, kBadVersionInfo, time, [&](GV_DATE* o) { local_time(info->creation_time, o); });
}

int GV_versioninfo_get_parent_id(const GV_VERSIONINFO* info, int32_t* parent_id) {
  return get_field(info, kTag, kBadVersionInfo, parent_id, [&](int32_t* o) { *o = info->parent_version_id; });
}

int GV_versioninfo_get_parent_name(const GV_VERSIONINFO* info, char* parent_name) {
  if (const int rc = version_ok(info)) return rc;
  if (parent_name == nullptr) return GVB_INVALID_POINTER;
  // An empty parent owner is taken as having no parent to report: the result is the empty text,
  // whatever the parent name field holds.
  if (info->parent_owner[0] == '\0') parent_name[0] = '\0';
  else std::snprintf(parent_name, kQualifiedNameLimit + 1, "%.31s.%.63s", info->parent_owner, info->parent_name);
  return 0;
}

// "owner.name" sets both parts (owner 1 to 31 characters, name at most 63); a name without a
// full stop empties the parent owner.
int GV_versioninfo_set_parent_name(GV_VERSIONINFO* info, const char* parent_name) {
  if (const int rc = version_ok(info)) return rc;
  if (parent_name == nullptr) return GVB_INVALID_POINTER;
  const size_t length = std::strlen(parent_name);
  if (length == 0 || length > kQualifiedNameLimit) return GVB_INVALID_PARAM_VALUE;
  // The first full stop splits the text: "own.roads" gives an owner length of 3 and the name
  // "roads", and "a.b.c" gives owner "a" and name "b.c". Without one the owner length is 0 and the
  // whole text is the name.
  const char* stop = std::strchr(parent_name, '.');
  const size_t owner_length = stop ? static_cast<size_t>(stop - parent_name) : 0;
  const char* name = stop ? stop + 1 : parent_name;
  // Both parts are measured before anything is copied, so a refused text leaves the record
  // unchanged. Comparing with the full field size keeps a byte for the terminator.
  if (stop && (owner_length == 0 || owner_length >= sizeof info->parent_owner)) return GVB_INVALID_PARAM_VALUE;
  if (std::strlen(name) >= sizeof info->parent_name) return GVB_INVALID_PARAM_VALUE;
  // With an owner length of 0 nothing is copied, and the next line empties the field.
  std::memcpy(info->parent_owner, parent_name, owner_length);
  info->parent_owner[owner_length] = '\0';
  std::strcpy(info->parent_name, name);
  return 0;
}

int GV_version_create(GV_CONNECTION* connection, const GV_VERSIONINFO* version, int16_t flag, GV_VERSIONINFO* result) {
  return spine_call(
      connection,
      [&] {
        if (const int rc = tag_ok(version)) return rc;
        // The result record is checked before sending; otherwise the server could create the
        // version and the client would have nowhere to put the answer.
        if (const int rc = tag_ok(result)) return rc;
        return GVS_verify_version(version);
      },
      CH_CMD_VersionCreate,
      [&] { return CH_write_version(connection->channel, version) == 0 && CH_write_short(connection->channel, flag) == 0; },
      [&] { return read_version_into(connection->channel, result); });
}

// The record goes out in one piece with no mark of which fields changed, so it should hold the
// wanted value in every field, not just the altered ones.
int GV_version_alter(GV_CONNECTION* connection, const GV_VERSIONINFO* version) {
  return spine_call(
      connection, [&] { return sendable(version); }, CH_CMD_VersionAlter,
      [&] { return CH_write_version(connection->channel, version) == 0; }, gvb_client::no_results);
}

// The new state travels after the record as a separate value. The caller's record is not updated,
// so its own state id is still the old one after a success.
int GV_version_change_state(GV_CONNECTION* connection, const GV_VERSIONINFO* version, int32_t state_id) {
  return spine_call(
      connection,
      [&] {
        if (const int rc = sendable(version)) return rc;
        return state_id < 0 ? kBadStateId : 0;
      },
      CH_CMD_VersionChangeState,
      [&] { return CH_write_version(connection->channel, version) == 0 && CH_write_long(connection->channel, state_id) == 0; },
      gvb_client::no_results);
}

int GV_version_delete(GV_CONNECTION* connection, const char* name) {
  return by_name(connection, CH_CMD_VersionDelete, name, [] { return true; });
}

int GV_version_rename(GV_CONNECTION* connection, const char* old_name, const char* new_name) {
  return spine_call(
      connection,
      [&] {
        // Both pointers are tested before either length, so a null new name is reported even if
        // the old name is too long.
        if (old_name == nullptr || new_name == nullptr) return GVB_INVALID_POINTER;
        return name_ok(old_name) != 0 ? name_ok(old_name) : name_ok(new_name);
      },
      CH_CMD_VersionRename,
      [&] { return CH_write_string(connection->channel, old_name) == 0 && CH_write_string(connection->channel, new_name) == 0; },
      gvb_client::no_results);
}

// The result must be a record made by GV_versioninfo_create or otherwise tagged; the answer is
// read over it.
int GV_version_get_info(GV_CONNECTION* connection, const char* name, GV_VERSIONINFO* result) {
  return spine_call(
      connection,
      [&] {
        if (const int rc = tag_ok(result)) return rc;
        return name_ok(name);
      },
      CH_CMD_VersionGet, [&] { return CH_write_string(connection->channel, name) == 0; },
      [&] { return read_version_into(connection->channel, result); });
}

int GV_version_get_info_by_id(GV_CONNECTION* connection, int32_t id, GV_VERSIONINFO* result) {
  return spine_call(
      connection,
      [&] {
        // Version ids start at 1 for this call, so 0 and negative values are refused without a
        // request.
        if (id <= 0) return kBadVersionId;
        return tag_ok(result);
      },
      CH_CMD_VersionGetById, [&] { return CH_write_long(connection->channel, id) == 0; },
      [&] { return read_version_into(connection->channel, result); });
}

int GV_version_get_info_list(GV_CONNECTION* connection, const char* condition, GV_VERSIONINFO*** list,
                             int32_t* count) {
  return spine_call(
      connection,
      [&] {
        // The outputs are cleared once both pointers have passed and before anything is sent, so a
        // failing request leaves an empty list.
        if (list == nullptr || count == nullptr) return GVB_INVALID_POINTER;
        *list = nullptr;
        *count = 0;
        return 0;
      },
      CH_CMD_VersionGetList, [&] { return CH_write_dynamic_string(connection->channel, condition) == 0; },
      [&] {
        // The list reader is given init_version and the tag, so that its records are set up like
        // singly created ones and work with the same field calls.
        return read_list_block<VERSION>(connection->channel, CH_read_version_list, init_version, kTag, list, count);
      });
}

void GV_version_free_info_list(int32_t count, GV_VERSIONINFO** list) { list_block_free(list, count); }

int GV_version_lock(GV_CONNECTION* connection, const char* name, int32_t mode) {
  // The mode is checked at its full width before it is narrowed to 16 bits for the request, so a
  // value too large cannot be cut down to a valid one unnoticed.
  return spine_call(
      connection,
      [&] { return name_ok(name) != 0 ? name_ok(name) : lock_mode_ok(mode); },
      CH_CMD_VersionLock,
      [&] {
        return CH_write_string(connection->channel, name) == 0 &&
               CH_write_short(connection->channel, static_cast<int16_t>(mode)) == 0;
      },
      gvb_client::no_results);
}

int GV_version_free_lock(GV_CONNECTION* connection, const char* name) {
  return by_name(connection, CH_CMD_VersionUnlock, name, [] { return true; });
}

// A lock list the client cannot hold is still read (and dropped), so the channel stays in step.
int GV_version_get_locks(GV_CONNECTION* connection, const char* name, int32_t* count, GV_VERSION_LOCK** locks) {
  return spine_call(
      connection,
      [&] {
        if (count == nullptr || locks == nullptr) return GVB_INVALID_POINTER;
        *count = 0;
        *locks = nullptr;
        return name_ok(name);
      },
      CH_CMD_VersionGetLocks, [&] { return CH_write_string(connection->channel, name) == 0; },
      [&] {
        chanlsys* channel = connection->channel;
        int32_t announced = 0, read = 0;
        if (CH_read_long(channel, &announced) != 0) return GVB_NET_FAILURE;
        // No locks is a success, with the null list and count of 0 set by the check above.
        if (announced <= 0) return 0;
        auto* array = static_cast<GV_VERSION_LOCK*>(list_calloc(static_cast<size_t>(announced), sizeof(GV_VERSION_LOCK)));
        if (array == nullptr) {
          // The null array with room for 0 records makes the reader drop the answer; its result is
          // ignored, as the call reports the lack of memory either way.
          CH_read_gv_version_lock_list(channel, nullptr, 0, &read);
          return GVB_CLIENT_NO_MEMORY;
        }
        int rc = list_read_status(CH_read_gv_version_lock_list(channel, array, announced, &read));
        // The announced count must be met exactly: 5 announced and 4 read is a network failure,
        // and the array is freed. The outputs are set only after this test, so the caller does not
        // see a partial list.
        if (rc == 0 && read != announced) rc = GVB_NET_FAILURE;
        if (rc != 0) {
          std::free(array);
          return rc;
        }
        *locks = array;
        *count = announced;
        return 0;
      });
}

void GV_version_free_locks(GV_VERSION_LOCK* locks, int32_t count) {
  // The locks are one plain array, so a single free is enough and the count is used only for its
  // sign. A negative count frees nothing.
  if (count >= 0) std::free(locks);
}

}  // extern "C"
