// Log files: the GV_LOGINFO record (the common library's log-info record, laid out as the
// LOGFILE wire record) and the log-file requests of both generations.
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "admin/adm_states_common.h"
#include "system/ch_records.h"
#include "system/logfile.h"

namespace {

using namespace gvb_admin;
using gvb_client::spine_call;

// Performs the log-file requests and manages the log-info records they exchange. A log info bears
// a tag on the client and crosses the channel as a LOGFILE: wire_form copies it out with the tag
// cleared, and read_loginfo copies an answer back and restores the tag. Requests give spine_call a
// check, a code, a writer and a reader, and some checks prepare data that the writer then sends.
// GV_log_get_id_list runs its own loop instead, since one call may need several requests. Some
// results are counts, so a caller has to test for a negative value, not for a value other than 0.
constexpr const char* kTag = "LoG";
constexpr const char* kFreedTag = "gOl";
// Also the local answer to a null log-file name in several requests, given before anything is
// sent.
constexpr int kLogNotFound = -43;
// The answer of GV_log_add_id to an id of 0 or less.
constexpr int kBadId = -22;
constexpr int kLogFinished = -4;  // the log file has no ids left

// The log-info record and the wire record share one layout, so one copies into the other.
static_assert(sizeof(loginfo) == sizeof(LOGFILE) && sizeof(loginfo) == 1048);
// Records are copied whole with memcpy, so a field that moved in just one of the two types would
// be read from the wrong place. These offsets, with the size above, stop the build in that case.
static_assert(offsetof(loginfo, name) == offsetof(LOGFILE, logfile_name));
static_assert(offsetof(loginfo, registration_id) == offsetof(LOGFILE, logfile_registration_id));
static_assert(offsetof(loginfo, registration) == offsetof(LOGFILE, registration));

// Runs in the checks, before a record is copied or overwritten, so a pointer to something untagged
// is refused without a request.
int tag_ok(const loginfo* info) { return has_tag(info, kTag) ? 0 : GVB_INVALID_LOGINFO_POINTER; }

LOGFILE wire_form(const loginfo* info) {
  LOGFILE record;
  std::memcpy(&record, info, sizeof record);
  // The tag is a mark for the client's own use. It is cleared in the copy, so info itself stays
  // live.
  record.tag = 0;
  return record;
}

// Reads a record into a log info and puts its tag back.
int read_loginfo(chanlsys* channel, loginfo* info) {
  // The read goes into a local record, so info keeps its contents and its tag if the read fails.
  LOGFILE record{};
  if (CH_read_logfile(channel, &record) != 0) return GVB_NET_FAILURE;
  std::memcpy(info, &record, sizeof record);
  // The copy has just replaced the tag with that of the wire record; without this line tag_ok
  // could refuse info at its next use.
  put_tag(info, kTag);
  return 0;
}

// Returns the count itself, or GVB_NET_FAILURE (-10) when it cannot be read, so one int carries
// both and the sign tells them apart.
int read_count(chanlsys* channel) {
  int32_t count = 0;
  return CH_read_long(channel, &count) == 0 ? count : GVB_NET_FAILURE;
}

// Turns the writers' 0 for success into true, so that the writes of a request can be chained with
// && and stop at the first failure.
bool write_string(chanlsys* channel, const char* text) { return CH_write_string(channel, text) == 0; }
bool write_long(chanlsys* channel, int32_t value) { return CH_write_long(channel, value) == 0; }

// A status may be a count: only a negative one is a failure, and spine_call returns a count
// read after status 0 as the result.
int name_given(const char* name) { return name == nullptr ? kLogNotFound : 0; }

// Requests named by one log-file name whose status is the answer.
int by_name(GV_CONNECTION* c, int32_t code, const char* name) {
  return spine_call(
      c, [&] { return name_given(name); }, code, [&] { return write_string(c->channel, name); },
      gvb_client::no_results);
}

// Requests that carry a log info record.
template <typename Read>
int by_record(GV_CONNECTION* c, int32_t code, const loginfo* info, Read read) {
  // Declared outside the lambdas because the check fills it and the writer sends it.
  LOGFILE record{};
  return spine_call(
      c,
      [&] {
        if (const int rc = tag_ok(info)) return rc;
        // Made after the tag was accepted, because wire_form reads the full 1048 bytes behind
        // info.
        record = wire_form(info);
        return 0;
      },
      code, [&] { return CH_write_logfile(c->channel, &record) == 0; }, read);
}

// Id lists of descriptors: count, then the ids.
int id_list_request(GV_CONNECTION* c, int32_t code, int32_t descriptor, int32_t count, const int32_t* ids) {
  // Adding and deleting a list differ in the request code alone. The descriptor goes first, then
  // the count, then the ids.
  return spine_call(
      c, [&] { return ids == nullptr ? GVB_INVALID_POINTER : 0; }, code,
      [&] {
        return write_long(c->channel, descriptor) && write_long(c->channel, count) &&
               CH_write_fid_array(c->channel, ids, count) == 0;
      },
      gvb_client::no_results);
}

// A list of log infos: a zeroed block of records and an array of pointers to them.
int read_loginfo_list(chanlsys* channel, loginfo*** list, int32_t* count) {
  const int32_t announced = read_count(channel);
  // A count of 0 is a success, with the outputs left as list_request cleared them; a negative
  // count goes back as the error.
  if (announced <= 0) return announced < 0 ? announced : 0;
  auto* records = static_cast<LOGFILE*>(list_calloc(static_cast<size_t>(announced), sizeof(LOGFILE)));
  // Tried only if the records could be allocated, so the single test of pointers below covers both
  // failures.
  auto** pointers = records ? static_cast<loginfo**>(list_calloc(static_cast<size_t>(announced), sizeof(loginfo*))) : nullptr;
  int32_t read = 0;
  int rc = 0;
  if (pointers == nullptr) {
    // Either null or the one allocation that succeeded; std::free takes both.
    std::free(records);
    CH_read_logfile_list(channel, nullptr, 0, &read);
    return GVB_CLIENT_NO_MEMORY;
  }
  rc = list_read_status(CH_read_logfile_list(channel, records, announced, &read));
  // The pointer array is sized for the announced count, so a list of another length is refused
  // rather than handed over with blank records.
  if (rc == 0 && read != announced) rc = GVB_NET_FAILURE;
  if (rc != 0) {
    std::free(records);
    std::free(pointers);
    return rc;
  }
  for (int32_t i = 0; i < announced; ++i) {
    // Pointer i leads to record i of the one block, and GV_loginfo_free_list needs pointer 0 to be
    // the start of that block. The cast rests on the layout asserted at the top.
    pointers[i] = reinterpret_cast<loginfo*>(&records[i]);
    put_tag(pointers[i], kTag);
  }
  *list = pointers;
  *count = announced;
  return 0;
}

// table_wanted decides both whether a null table is refused and whether the table is written.
// GV_log_get_by_owner passes a null table with false, so it is neither checked nor sent.
int list_request(GV_CONNECTION* c, int32_t code, const char* owner, const char* table, bool table_wanted,
                 loginfo*** list, int32_t* count) {
  return spine_call(
      c,
      [&] {
        // The owner is not tested: a null owner is allowed and is replaced before it is written.
        if (list == nullptr || count == nullptr || (table_wanted && table == nullptr)) return GVB_INVALID_POINTER;
        *list = nullptr;
        *count = 0;
        return 0;
      },
      code,
      [&] { return write_string(c->channel, owner ? owner : "") && (!table_wanted || write_string(c->channel, table)); },
      [&] { return read_loginfo_list(c->channel, list, count); });
}

// A null name gives GVB_INVALID_POINTER here, not the kLogNotFound of name_given.
int access_request(GV_CONNECTION* c, int32_t code, const char* name, const char* user) {
  return spine_call(
      c, [&] { return name == nullptr || user == nullptr ? GVB_INVALID_POINTER : 0; }, code,
      [&] { return write_string(c->channel, name) && write_string(c->channel, user); }, gvb_client::no_results);
}

}  // namespace

extern "C" {

int GV_loginfo_create(GV_LOGINFO** info) {
  const int rc = GVS_loginfo_create(info);
  // The common library has its own code for lack of memory; it is translated to the one that the
  // rest of this client code returns.
  return rc == GVB_READ_NO_MEMORY ? GVB_CLIENT_NO_MEMORY : rc;
}
void GV_loginfo_free(GV_LOGINFO* info) { GVS_loginfo_free(info); }
int GV_loginfo_duplicate(const GV_LOGINFO* source, GV_LOGINFO* target) { return GVS_loginfo_duplicate(source, target); }
int GV_loginfo_get_id(const GV_LOGINFO* info, int32_t* id) { return GVS_loginfo_get_id(info, id); }
int GV_loginfo_get_name(const GV_LOGINFO* info, char* name) { return GVS_loginfo_get_name(info, name); }
int GV_loginfo_set_name(GV_LOGINFO* info, const char* name) { return GVS_loginfo_set_name(info, name); }
int GV_loginfo_get_target_object(const GV_LOGINFO* info, int32_t* kind, char* table, char* column) {
  return GVS_loginfo_get_target_object(info, kind, table, column);
}
int GV_loginfo_set_target_object(GV_LOGINFO* info, int32_t kind, const char* table, const char* column) {
  return GVS_loginfo_set_target_object(info, kind, table, column);
}
// Gives 1 for a stored value of 1 and 0 for anything else. A record whose persistence cannot be
// read also gives 0, so the answer does not tell the two cases apart.
int GV_loginfo_is_persistent(const GV_LOGINFO* info) {
  int32_t persistence = 0;
  return GVS_loginfo_get_persistence(info, &persistence) == 0 && persistence == 1 ? 1 : 0;
}
int GV_loginfo_set_persistence(GV_LOGINFO* info, int32_t persistent) {
  // Turns a flag into the stored values: 0 becomes 2, any other value becomes 1. GV_log_set_type
  // takes 1 or 2 directly instead.
  return GVS_loginfo_set_persistence(info, persistent != 0 ? 1 : 2);
}

void GV_loginfo_free_list(GV_LOGINFO** list, int32_t count) {
  // The first entry is looked at only after the pointer and the count were tested; its tag stands
  // for the whole list.
  if (list == nullptr || count <= 0 || !has_tag(list[0], kTag)) return;
  for (int32_t i = 0; i < count; ++i) put_tag(list[i], kFreedTag);
  // Releases all the records at once, since the first pointer is the start of their block. The
  // caller must therefore not have sorted the list or replaced its first entry.
  std::free(list[0]);
  std::memset(list, 0, sizeof(GV_LOGINFO*) * static_cast<size_t>(count));
  std::free(list);
}

int GV_log_open(GV_CONNECTION* connection, const char* name, char* table, int32_t mode, int32_t persistent,
                int32_t* log_id) {
  // Set in the check rather than here, so that the connection is not dereferenced before
  // spine_call has taken over.
  chanlsys* channel = nullptr;
  return spine_call(
      connection,
      [&] {
        channel = connection->channel;
        // A table buffer is required in every mode, although modes 1 and 3 read it, mode 2 fills
        // it and other modes leave it alone.
        if (name == nullptr || table == nullptr || log_id == nullptr) return GVB_INVALID_POINTER;
        // Mode 0 is refused when the protocol test holds for this channel; other modes are not
        // judged here.
        return mode == 0 && CH_check_gvb30_protocol(channel) ? GVB_INVALID_PARAM_VALUE : 0;
      },
      CH_CMD_OpenLog,
      [&] {
        // The table goes between mode and persistent for modes 1 and 3 alone. Mode 1 sends name,
        // 1, table, persistent; mode 2 sends name, 2, persistent.
        return write_string(channel, name) && write_long(channel, mode) &&
               ((mode != 1 && mode != 3) || write_string(channel, table)) && write_long(channel, persistent);
      },
      [&] {
        // In mode 2 the reply starts with a table name, which has to be read before the log id.
        // The caller's buffer needs room for LOGINFO_TARGET_NAME_SIZE bytes.
        if (mode == 2 && CH_read_string(channel, table, LOGINFO_TARGET_NAME_SIZE) != 0) return GVB_NET_FAILURE;
        return CH_read_long(channel, log_id) == 0 ? 0 : GVB_NET_FAILURE;
      });
}

int GV_log_close(GV_CONNECTION* connection, int32_t descriptor) {
  return spine_call(
      connection, gvb_client::no_check, CH_CMD_CloseLog, [&] { return write_long(connection->channel, descriptor); },
      gvb_client::no_results);
}

int GV_log_delete(GV_CONNECTION* connection, const char* name) { return by_name(connection, CH_CMD_DeleteLog, name); }

int GV_log_add_id(GV_CONNECTION* connection, int32_t descriptor, int32_t id) {
  return spine_call(
      connection, [&] { return id <= 0 ? kBadId : 0; }, CH_CMD_LogId,
      [&] { return write_long(connection->channel, descriptor) && write_long(connection->channel, id); },
      gvb_client::no_results);
}

int GV_log_add_id_list(GV_CONNECTION* connection, int32_t descriptor, int32_t count, const int32_t* ids) {
  return id_list_request(connection, CH_CMD_LogIdList, descriptor, count, ids);
}

int GV_log_delete_id_list(GV_CONNECTION* connection, int32_t descriptor, int32_t count, const int32_t* ids) {
  return id_list_request(connection, CH_CMD_LogDeleteIdList, descriptor, count, ids);
}

// A count follows the status and becomes the result, so by_name does not serve here: its reader
// would leave the count on the channel.
int GV_log_sort(GV_CONNECTION* connection, const char* name) {
  return spine_call(
      connection, [&] { return name_given(name); }, CH_CMD_SortLog,
      [&] { return write_string(connection->channel, name); }, [&] { return read_count(connection->channel); });
}

int GV_log_count(GV_CONNECTION* connection, int32_t descriptor) {
  return spine_call(
      connection, gvb_client::no_check, CH_CMD_LogCount, [&] { return write_long(connection->channel, descriptor); },
      [&] { return read_count(connection->channel); });
}

int GV_log_set_type(GV_CONNECTION* connection, const char* name, int32_t persistence) {
  return spine_call(
      connection,
      [&] {
        // The name is judged first, so a null name with a bad persistence gives kLogNotFound.
        // Accepted persistence values are 1 and 2, the ones GV_loginfo_set_persistence stores.
        if (const int rc = name_given(name)) return rc;
        return persistence != 1 && persistence != 2 ? GVB_INVALID_PARAM_VALUE : 0;
      },
      CH_CMD_SetLogType,
      [&] { return write_string(connection->channel, name) && write_long(connection->channel, persistence); },
      gvb_client::no_results);
}

// The status is the target's id count.
int GV_log_combine(GV_CONNECTION* connection, const char* first, const char* second, const char* target,
                   int32_t operation) {
  return spine_call(
      connection,
      [&] {
        // A missing source name counts as a log file not found, a missing target as a bad pointer.
        // With several of them null, the sources decide the code.
        if (first == nullptr || second == nullptr) return kLogNotFound;
        if (target == nullptr) return GVB_INVALID_POINTER;
        return operation < 1 || operation > 4 ? GVB_INVALID_PARAM_VALUE : 0;
      },
      CH_CMD_CombineLogs,
      [&] {
        chanlsys* channel = connection->channel;
        return write_string(channel, first) && write_string(channel, second) && write_string(channel, target) &&
               write_long(channel, operation);
      },
      gvb_client::no_results);
}

// A copy onto itself sends nothing.
int GV_log_copy(GV_CONNECTION* connection, const char* source, const char* target) {
  // Both pointers are tested before strcmp. A null name falls through to the check below, which
  // answers kLogNotFound.
  if (source != nullptr && target != nullptr && std::strcmp(source, target) == 0) {
    // Although nothing is sent, the connection is tested and its old error cleared, so a bad
    // connection is still reported.
    const int rc = GVS_connection_ok(connection);
    if (rc != 0) return rc;
    GVS_clear_connection_error(connection);
    return GVS_connection_return(connection, 0);
  }
  return spine_call(
      connection, [&] { return source == nullptr || target == nullptr ? kLogNotFound : 0; }, CH_CMD_CopyLog,
      [&] { return write_string(connection->channel, source) && write_string(connection->channel, target); },
      gvb_client::no_results);
}

// Sends no arguments; the name comes from the reply, and the caller's buffer needs room for
// LOGINFO_NAME_SIZE bytes.
int GV_log_make_name(GV_CONNECTION* connection, char* name) {
  return spine_call(
      connection, [&] { return name == nullptr ? kLogNotFound : 0; }, CH_CMD_MakeLogName, gvb_client::no_arguments,
      [&] { return CH_read_string(connection->channel, name, LOGINFO_NAME_SIZE) == 0 ? 0 : GVB_NET_FAILURE; });
}

// info is both input and output: its wire copy is sent, and the record in the reply then replaces
// its contents.
int GV_log_open_log(GV_CONNECTION* connection, GV_LOGINFO* info, int32_t mode, int32_t* descriptor) {
  LOGFILE record{};
  return spine_call(
      connection,
      [&] {
        if (const int rc = tag_ok(info)) return rc;
        if (descriptor == nullptr) return GVB_INVALID_POINTER;
        record = wire_form(info);
        return 0;
      },
      CH_CMD_LogOpenByLoginfo,
      [&] { return CH_write_logfile(connection->channel, &record) == 0 && write_long(connection->channel, mode); },
      [&] {
        // The record comes before the descriptor in the reply. info already holds the new record
        // if the descriptor then cannot be read.
        if (const int rc = read_loginfo(connection->channel, info)) return rc;
        return CH_read_long(connection->channel, descriptor) == 0 ? 0 : GVB_NET_FAILURE;
      });
}

int GV_log_get_by_name(GV_CONNECTION* connection, const char* name, GV_LOGINFO* info) {
  return spine_call(
      connection,
      [&] {
        if (name == nullptr) return GVB_INVALID_POINTER;
        return tag_ok(info);
      },
      CH_CMD_LogGetByName, [&] { return write_string(connection->channel, name); },
      [&] { return read_loginfo(connection->channel, info); });
}

int GV_log_get_by_owner(GV_CONNECTION* connection, const char* owner, GV_LOGINFO*** list, int32_t* count) {
  return list_request(connection, CH_CMD_LogGetByOwner, owner, nullptr, false, list, count);
}

int GV_log_get_by_table(GV_CONNECTION* connection, const char* owner, const char* table, GV_LOGINFO*** list,
                        int32_t* count) {
  return list_request(connection, CH_CMD_LogGetByTable, owner, table, true, list, count);
}

int GV_log_get_open_log_info(GV_CONNECTION* connection, int32_t descriptor, GV_LOGINFO* info) {
  return spine_call(
      connection,
      [&] {
        // Descriptor 0 is treated as a missing argument; other values go to the server as they
        // are.
        if (descriptor == 0) return GVB_INVALID_POINTER;
        return tag_ok(info);
      },
      CH_CMD_LogGetOpenLoginfo, [&] { return write_long(connection->channel, descriptor); },
      [&] { return read_loginfo(connection->channel, info); });
}

// On success info holds the record from the reply, no longer just what the caller filled in.
int GV_log_create(GV_CONNECTION* connection, GV_LOGINFO* info) {
  return by_record(connection, CH_CMD_LogCreate, info, [&] { return read_loginfo(connection->channel, info); });
}

// No record is read back, which is why info can be const here and not in GV_log_create.
int GV_log_alter(GV_CONNECTION* connection, const GV_LOGINFO* info) {
  return by_record(connection, CH_CMD_LogAlter, info, gvb_client::no_results);
}

int GV_log_count_ids(GV_CONNECTION* connection, const GV_LOGINFO* info) {
  return by_record(connection, CH_CMD_LogCountIds, info, [&] { return read_count(connection->channel); });
}

// Asks for the ids still missing until all came or the log file ran out (-4). The server may
// send no more ids than were asked for: more would overrun the caller's array (-10).
int GV_log_get_id_list(GV_CONNECTION* connection, int32_t descriptor, int32_t wanted, int32_t* count, int32_t* ids) {
  // The connection is tested and its error cleared once, ahead of the loop, and the rounds below
  // share a single GVS_connection_return.
  int rc = GVS_connection_ok(connection);
  if (rc != 0) return rc;
  GVS_clear_connection_error(connection);
  if (wanted <= 0) return GVS_connection_return(connection, GVB_INVALID_PARAM_VALUE);
  if (count == nullptr || ids == nullptr) return GVS_connection_return(connection, GVB_INVALID_POINTER);
  chanlsys* channel = connection->channel;
  *count = 0;
  while (*count < wanted) {
    // With wanted 10, a first reply of 6 ids and status 0 leads to a second request for 4. If 3
    // come with status -4, *count ends at 9 and the result is -4.
    const int32_t missing = wanted - *count;
    rc = gvb_client::send_request(connection, CH_CMD_LogGetIdList,
                                  [&] { return write_long(channel, descriptor) && write_long(channel, missing); });
    if (rc != 0) break;
    rc = gvb_client::read_status(connection);
    // After kLogFinished a count still follows, possibly with the last ids, so it goes on like
    // status 0.
    if (rc != 0 && rc != kLogFinished) break;
    // Kept for the tests below, which have to know whether this round was the last.
    const int32_t status = rc;
    const int32_t n = read_count(channel);
    if (n == GVB_NET_FAILURE) {
      rc = GVB_NET_FAILURE;
      break;
    }
    // An empty round ends the loop even with status 0; otherwise the same request would be
    // repeated without progress.
    if (n <= 0) {
      rc = status;
      break;
    }
    // The size is tested before the read, which appends behind the ids already stored. On a
    // failure *count still gives the number of ids from earlier rounds.
    if (n > missing || CH_read_fid_array(channel, ids + *count, n) != 0) {
      rc = GVB_NET_FAILURE;
      break;
    }
    *count += n;
    // rc is still -4 here, so the caller learns that the log file ran out even when this round
    // filled the array.
    if (status == kLogFinished) break;
  }
  return GVS_connection_return(connection, rc);
}

int GV_log_grant_access(GV_CONNECTION* connection, const char* name, const char* user) {
  return access_request(connection, CH_CMD_LogGrantAccess, name, user);
}

int GV_log_revoke_access(GV_CONNECTION* connection, const char* name, const char* user) {
  return access_request(connection, CH_CMD_LogRevokeAccess, name, user);
}

}  // extern "C"
