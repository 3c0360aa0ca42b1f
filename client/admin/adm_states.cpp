// States: the GV_STATEINFO record (a STATE with the client's tag) and the state requests.
#include <cstdlib>
#include <cstring>
#include <ctime>

// The common library's headers come before the public ones, which leave out what they define.
#include "system/cfeature.h"
#include "admin/adm_states_common.h"
#include "system/ch_records.h"
#include "system/gvb_query_records.h"
#include "system/listener_conn.h"

namespace {

using namespace gvb_admin;
using gvb_client::spine_call;

// Keeps the client's state records and sends the state requests. Calls that read a record use
// state_ok or get_field, which want a connection to exist somewhere as well as a valid tag; the
// requests check only the tag, because spine_call is given the connection. The requests that
// answer with one state read it through read_state_into, into a record the caller already made. A
// record owns its lineage, a separate packed block, so copying, refilling and freeing must each
// leave that block with exactly one owner.
constexpr const char* kTag = "StA";
// Written over the live tag just before the memory is freed, so that has_tag no longer matches.
constexpr const char* kFreedTag = "aTs";
constexpr int kBadStateInfo = -173;
constexpr int kNoParent = -172;
constexpr int kBadStateId = -181;
constexpr int kSameStates = -185;

// With no connection at all this gives GVB_NOT_STARTED before the tag is looked at; tag_ok leaves
// that test out.
int state_ok(const STATE* info) { return record_ok(info, kTag, kBadStateInfo); }
int tag_ok(const STATE* info) { return has_tag(info, kTag) ? 0 : kBadStateInfo; }

void init_state(STATE* state) {
  put_tag(state, kTag);
  // The value -1 names no state, and the requests refuse ids below 0. In a record from
  // create_record the other fields are zero, so it has no lineage and counts as open.
  state->state_id = -1;
}

// Bytes of a lineage block: its leading byte count and that count's own varLONG.
size_t lineage_block_size(const unsigned char* lineage) {
  int32_t bytes = 0;
  GVS_decode_varLONG(lineage, &bytes);
  // A leading count of 10 whose own varLONG takes 1 byte gives a block of 11 bytes.
  return static_cast<size_t>(bytes) + static_cast<size_t>(GVS_size_varLONG(bytes));
}

// Reads a state into an existing record: its old lineage goes only after a successful read.
int read_state_into(chanlsys* channel, STATE* record) {
  // Remembered because the read may put a new block in the field, and this would then be the last
  // pointer to the old one.
  unsigned char* old_lineage = record->lineage;
  const int rc = CH_read_state(channel, record);
  put_tag(record, kTag);
  if (rc != 0) {
    // The record goes back to its former block, so it still owns valid memory after a failed read.
    record->lineage = old_lineage;
    return list_read_status(rc);
  }
  // If the reader left the pointer as it was, freeing it would leave the record with a dangling
  // lineage.
  if (record->lineage != old_lineage) std::free(old_lineage);
  return 0;
}

// Requests named by one state id, which must be positive.
int by_positive_id(GV_CONNECTION* c, int32_t code, int32_t id) {
  // State 0 is refused here, although GV_state_get_info and GV_state_merge accept it.
  return spine_call(
      c, [&] { return id <= 0 ? kBadStateId : 0; }, code, [&] { return CH_write_long(c->channel, id) == 0; },
      gvb_client::no_results);
}

}  // namespace

extern "C" {

int GV_stateinfo_create(GV_STATEINFO** info) { return create_record(info, init_state); }

// Only for records made one by one: those from GV_state_get_info_list lie inside the list's block
// and go back through GV_state_free_info_list.
void GV_stateinfo_free(GV_STATEINFO* info) {
  if (info == nullptr) return;
  put_tag(info, kFreedTag);
  std::free(info->lineage);
  std::free(info);
}

// A source that was never filled from the server has no lineage block: its lineage is empty.
int GV_stateinfo_duplicate(const GV_STATEINFO* source, GV_STATEINFO* target) {
  int rc = state_ok(source);
  // The target needs a valid tag too, because its lineage pointer is about to be freed and must be
  // a real one.
  if (rc == 0) rc = tag_ok(target);
  if (rc != 0) return rc;
  if (source == target) return 0;
  unsigned char* copy = nullptr;
  if (source->lineage != nullptr) {
    const size_t size = lineage_block_size(source->lineage);
    // Allocated before the target is touched, so running out of memory leaves the target whole.
    copy = static_cast<unsigned char*>(std::malloc(size));
    if (copy == nullptr) return GVB_CLIENT_NO_MEMORY;
    std::memcpy(copy, source->lineage, size);
  }
  // Has to come before the assignment, which overwrites the target's only pointer to its old
  // block.
  std::free(target->lineage);
  *target = *source;
  // Replaces the source's pointer that the assignment brought along, so that each record frees its
  // own block.
  target->lineage = copy;
  if (copy == nullptr) target->lineage_length = 0;
  return 0;
}

int GV_stateinfo_get_id(const GV_STATEINFO* info, int32_t* id) {
  return get_field(info, kTag, kBadStateInfo, id, [&](int32_t* o) { *o = info->state_id; });
}

int GV_stateinfo_get_owner(const GV_STATEINFO* info, char* owner) {
  // The whole field is copied, not just the text in it, so the caller's buffer must be as large as
  // the owner field.
  return get_field(info, kTag, kBadStateInfo, owner, [&](char* o) { copy_text(o, info->owner); });
}

int GV_stateinfo_get_creation_time(const GV_STATEINFO* info, GV_DATE* time) {
  return get_field(info, kTag, kBadStateInfo, time, [&](GV_DATE* o) { local_time(info->creation_time, o); });
}

int GV_stateinfo_get_closing_time(const GV_STATEINFO* info, GV_DATE* time) {
  return get_field(info, kTag, kBadStateInfo, time, [&](GV_DATE* o) {
    // A closing time of 0 means the state is still open; it gives an all-zero date instead of a
    // date in 1970.
    if (info->closing_time == 0) std::memset(o, 0, sizeof *o);
    else local_time(info->closing_time, o);
  });
}

// A predicate: a bad handle is not open (a negative code would read as true).
int GV_stateinfo_is_open(const GV_STATEINFO* info) {
  if (state_ok(info) != 0) return 0;
  return info->closing_time == 0 ? 1 : 0;
}

// On success with a count above 0 the caller owns the array and frees it with
// GV_stateinfo_free_lineage. An empty lineage is also a success, with null and 0.
int GV_stateinfo_get_lineage(const GV_STATEINFO* info, int32_t** ids, int32_t* count) {
  if (const int rc = state_ok(info)) return rc;
  if (ids == nullptr || count == nullptr) return GVB_INVALID_POINTER;
  *ids = nullptr;
  *count = 0;
  // A missing block counts as length 0 whatever lineage_length says, so the decoder is not handed
  // a null pointer.
  const int32_t length = info->lineage == nullptr ? 0 : info->lineage_length;
  if (length <= 0) return 0;
  auto* decoded = static_cast<int32_t*>(std::calloc(static_cast<size_t>(length), sizeof(int32_t)));
  if (decoded == nullptr) return GVB_CLIENT_NO_MEMORY;
  GVS_lineage_ids(info->lineage, length, decoded);
  *ids = decoded;
  *count = length;
  return 0;
}

void GV_stateinfo_free_lineage(int32_t count, int32_t* ids) {
  // Matches GV_stateinfo_get_lineage, which allocates an array only for a positive count.
  if (count > 0) std::free(ids);
}

int GV_stateinfo_get_parent(const GV_STATEINFO* info, int32_t* parent_id) {
  if (const int rc = state_ok(info)) return rc;
  if (parent_id == nullptr) return GVB_INVALID_POINTER;
  // Tested first so that the index count - 1 below is valid. The parent is the last id: a lineage
  // decoded as 0, 4, 9 has count 3 and gives ids[2], which is 9.
  if (info->lineage == nullptr || info->lineage_length <= 0) return kNoParent;
  int32_t* ids = nullptr;
  int32_t count = 0;
  if (const int rc = GV_stateinfo_get_lineage(info, &ids, &count)) return rc;
  *parent_id = ids[count - 1];
  GV_stateinfo_free_lineage(count, ids);
  return 0;
}

int GV_state_create(GV_CONNECTION* connection, const GV_STATEINFO* new_state, int32_t parent_id,
                    GV_STATEINFO* result) {
  return spine_call(
      connection,
      [&] {
        // Both records are checked before sending; parent 0 is allowed, and the result must be a
        // live record because its old lineage is freed when the answer arrives.
        if (const int rc = tag_ok(new_state)) return rc;
        return parent_id < 0 ? kBadStateId : tag_ok(result);
      },
      CH_CMD_StateCreate,
      [&] { return CH_write_long(connection->channel, parent_id) == 0 && CH_write_state(connection->channel, new_state) == 0; },
      [&] { return read_state_into(connection->channel, result); });
}

int GV_state_open(GV_CONNECTION* connection, int32_t state_id) {
  return by_positive_id(connection, CH_CMD_StateOpen, state_id);
}

int GV_state_close(GV_CONNECTION* connection, int32_t state_id) {
  return by_positive_id(connection, CH_CMD_StateClose, state_id);
}

int GV_state_delete(GV_CONNECTION* connection, int32_t state_id) {
  return by_positive_id(connection, CH_CMD_StateDelete, state_id);
}

int GV_state_free_lock(GV_CONNECTION* connection, int32_t state_id) {
  return by_positive_id(connection, CH_CMD_StateUnlock, state_id);
}

int GV_state_delete_range(GV_CONNECTION* connection, int32_t first_id, int32_t last_id) {
  // Both ends must be positive and in order: 5 to 5 passes, 5 to 4 gives kBadStateId.
  return spine_call(
      connection, [&] { return first_id <= 0 || last_id <= 0 || last_id < first_id ? kBadStateId : 0; },
      CH_CMD_StateDeleteLayer,
      [&] { return CH_write_long(connection->channel, first_id) == 0 && CH_write_long(connection->channel, last_id) == 0; },
      gvb_client::no_results);
}

// The lock mode 2 is the server's exclusive state lock.
int GV_state_lock(GV_CONNECTION* connection, int32_t state_id) {
  // Written out instead of using by_positive_id because the mode has to follow the id in the
  // request.
  return spine_call(
      connection, [&] { return state_id <= 0 ? kBadStateId : 0; }, CH_CMD_StateLock,
      [&] { return CH_write_long(connection->channel, state_id) == 0 && CH_write_long(connection->channel, 2) == 0; },
      gvb_client::no_results);
}

int GV_state_merge(GV_CONNECTION* connection, int32_t state1, int32_t state2, GV_STATEINFO* result) {
  return spine_call(
      connection,
      [&] {
        // Negative ids are caught before equality, so -1 with -1 gives kBadStateId and 3 with 3
        // gives kSameStates.
        if (state1 < 0 || state2 < 0) return kBadStateId;
        return state1 == state2 ? kSameStates : tag_ok(result);
      },
      CH_CMD_StateMerge,
      [&] { return CH_write_long(connection->channel, state1) == 0 && CH_write_long(connection->channel, state2) == 0; },
      [&] { return read_state_into(connection->channel, result); });
}

int GV_state_trim_tree(GV_CONNECTION* connection, int32_t first_id, int32_t last_id) {
  return spine_call(
      connection,
      [&] {
        // The first id may be 0 but the last may not. Their order is not tested here, so 9 and 4
        // are sent as they are.
        if (first_id < 0 || last_id <= 0) return kBadStateId;
        return first_id == last_id ? kSameStates : 0;
      },
      CH_CMD_StateTrimTree,
      [&] { return CH_write_long(connection->channel, first_id) == 0 && CH_write_long(connection->channel, last_id) == 0; },
      gvb_client::no_results);
}

int GV_state_compress_tree(GV_CONNECTION* connection) {
  return spine_call(connection, gvb_client::no_check, CH_CMD_StateCompressTree, gvb_client::no_arguments,
                    gvb_client::no_results);
}

int GV_state_get_info(GV_CONNECTION* connection, int32_t state_id, GV_STATEINFO* info) {
  return spine_call(
      connection,
      [&] {
        // The record is tested before the id, so a bad record decides the code when both are
        // wrong.
        if (const int rc = tag_ok(info)) return rc;
        return state_id < 0 ? kBadStateId : 0;
      },
      CH_CMD_StateGet, [&] { return CH_write_long(connection->channel, state_id) == 0; },
      [&] { return read_state_into(connection->channel, info); });
}

int GV_state_get_info_list(GV_CONNECTION* connection, const char* condition, GV_STATEINFO*** list, int32_t* count) {
  return spine_call(
      connection,
      [&] {
        // The outputs are cleared before the request, since read_list_block writes them only when
        // it has a complete, non-empty list.
        if (list == nullptr || count == nullptr) return GVB_INVALID_POINTER;
        *list = nullptr;
        *count = 0;
        return 0;
      },
      CH_CMD_StateGetList, [&] { return CH_write_dynamic_string(connection->channel, condition) == 0; },
      [&] { return read_list_block<STATE>(connection->channel, CH_read_state_list, init_state, kTag, list, count); });
}

void GV_state_free_info_list(int32_t count, GV_STATEINFO** list) {
  if (count <= 0 || list == nullptr) return;
  for (int32_t i = 0; i < count; ++i)
    if (has_tag(list[i], kTag)) {
      // Each lineage is a block of its own outside the list's block, so it must be freed while the
      // records can still be read.
      std::free(list[i]->lineage);
      list[i]->lineage = nullptr;
    }
  // The block's size is worked out again from count, so it must be the count the list came with: 3
  // records have 4 pointer slots, because the number is rounded up to even.
  list_block_free(list, count);
}

}  // extern "C"
