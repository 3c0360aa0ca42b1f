// Registration requests: register, alter, unregister, read one registration by id or by table,
// list them (all, or those that differ between two states) and the tables that depend on one.
#include <cstdlib>
#include <cstring>

#include "admin/adm_tables_shared.h"
#include "system/gvs_filter.h"

namespace gvb_admin {
// Defined in adm_reginfo.cpp; the two declarations must stay the same.
void initialize_reginfo(REGISTRATION* info);
}

namespace {

using namespace gvb_admin;

// Must match the tag in adm_reginfo.cpp byte for byte, since records made there are checked here
// and records read here are used there.
constexpr char kTag[4] = {'R', 'e', 'G', '\0'};

int tag_ok(const REGISTRATION* info) {
  return info && std::memcmp(&info->tag, kTag, 4) == 0 ? 0 : ADM_INVALID_REGINFO;
}
// The limit is taken from the record's own field, so it follows a change of that field's size.
int table_ok(const char* table) { return check_name(table, sizeof(REGISTRATION::table_name) - 1, GVS_TABLE_NOT_FOUND); }

// A record from the server keeps the client's tag, whatever the image carried.
int read_record(GV_CONNECTION* c, REGISTRATION* info) {
  if (CH_read_registration(c->channel, info) != 0) return GVB_NET_FAILURE;
  std::memcpy(&info->tag, kTag, 4);
  return 0;
}

// Shared by create and alter. The tag is checked first, then the contents, and the id only for
// alter, which has to name an existing registration; a new record still has id 0. The write
// function turns the channel's 0 into true for success.
int send_record(GV_CONNECTION* c, int32_t code, const REGISTRATION* info, bool needs_id) {
  return spine_call(
      c,
      [&] {
        int rc = tag_ok(info);
        if (rc == 0) rc = GVS_verify_registration(info);
        if (rc == 0 && needs_id && info->registration_id <= 0) rc = ADM_INVALID_REGISTRATION_ID;
        return rc;
      },
      code, [&] { return CH_write_registration(c->channel, info) == 0; }, no_results);
}

// The list answer: a count, then the records into one block. Without memory the records are
// read and dropped, so the channel stays in step, and the call gives -13.
int read_list(GV_CONNECTION* c, REGISTRATION*** list, int32_t* count) {
  int32_t n = 0;
  // A negative count cannot be a valid answer and is treated as a channel failure, before it is
  // used as a size.
  if (get_long(c, &n) != 0 || n < 0) return GVB_NET_FAILURE;
  // The callers have already set the list to null and the count to 0, so an empty answer needs no
  // block.
  if (n == 0) return 0;
  REGISTRATION** block = record_block<REGISTRATION>(n);
  if (!block) return drain_list(c, CH_read_registration_list);
  // Each record gets its tag before the read, and again after it, because the read may overwrite
  // the tag.
  for (int32_t i = 0; i < n; ++i) initialize_reginfo(block[i]);
  int32_t got = 0;
  // The records lie one after another, so the address of the first serves for all n. Fewer records
  // than announced count as a failure.
  if (CH_read_registration_list(c->channel, block[0], n, &got) != 0 || got != n) {
    // One free releases the pointers and the records together. The outputs are set only after a
    // complete read, so the caller never receives this block.
    std::free(block);
    return GVB_NET_FAILURE;
  }
  for (int32_t i = 0; i < n; ++i) std::memcpy(&block[i]->tag, kTag, 4);
  *list = block;
  *count = n;
  return 0;
}

}  // namespace

extern "C" {

int GV_registration_create(GV_CONNECTION* connection, const GV_REGINFO* info) {
  return send_record(connection, CH_CMD_RegistrationCreate, info, false);
}

int GV_registration_alter(GV_CONNECTION* connection, const GV_REGINFO* info) {
  return send_record(connection, CH_CMD_RegistrationAlter, info, true);
}

int GV_registration_delete(GV_CONNECTION* connection, const char* table) {
  return spine_call(
      connection, [&] { return table_ok(table); }, CH_CMD_RegistrationDelete, [&] { return put(connection, table); },
      no_results);
}

// The record must already exist with a valid tag, because the answer is read straight into it. Ids
// start at 1.
int GV_registration_get_info_by_id(GV_CONNECTION* connection, int32_t id, GV_REGINFO* info) {
  return spine_call(
      connection,
      [&] {
        const int rc = tag_ok(info);
        return rc != 0 ? rc : id <= 0 ? ADM_INVALID_REGISTRATION_ID : 0;
      },
      CH_CMD_RegistrationGetById, [&] { return put_long(connection, id); },
      [&] { return read_record(connection, info); });
}

int GV_registration_get_info(GV_CONNECTION* connection, const char* table, GV_REGINFO* info) {
  return spine_call(
      connection,
      [&] {
        const int rc = tag_ok(info);
        return rc != 0 ? rc : table_ok(table);
      },
      CH_CMD_RegistrationGetByName, [&] { return put(connection, table); },
      [&] { return read_record(connection, info); });
}

int GV_registration_get_info_list(GV_CONNECTION* connection, GV_REGINFO*** list, int32_t* count) {
  return spine_call(
      connection,
      [&] {
        // The outputs are cleared in the check step, so a request that fails later leaves a null
        // list and a count of 0.
        if (!list || !count) return GVB_INVALID_POINTER;
        *list = nullptr;
        *count = 0;
        return 0;
      },
      CH_CMD_RegistrationGetList, no_arguments, [&] { return read_list(connection, list, count); });
}

int GV_registration_get_difference_list(GV_CONNECTION* connection, int32_t state1, int32_t state2,
                                        GV_REGINFO*** list, int32_t* count) {
  return spine_call(
      connection,
      [&] {
        if (!list || !count) return GVB_INVALID_POINTER;
        // The state ids are checked before the outputs are cleared, so a negative id leaves the
        // list and the count as they were. State 0 is accepted.
        if (state1 < 0 || state2 < 0) return GVS_INVALID_STATE_ID;
        *list = nullptr;
        *count = 0;
        return 0;
      },
      CH_CMD_RegistrationGetDiffList, [&] { return put_long(connection, state1) && put_long(connection, state2); },
      [&] { return read_list(connection, list, count); });
}

int GV_registration_get_dependent_tables(GV_CONNECTION* connection, const char* table, char*** names,
                                         int32_t* count) {
  return spine_call(
      connection,
      [&] {
        // Only null is refused here; unlike the other calls by table name, this one does not run
        // table_ok.
        if (!table || !names || !count) return GVB_INVALID_POINTER;
        *names = nullptr;
        *count = 0;
        return 0;
      },
      CH_CMD_RegistrationGetDependentTab, [&] { return put(connection, table); },
      [&] { return read_name_list(connection, 1, names, count); });
}

void GV_registration_free_info_list(int32_t count, GV_REGINFO** list) {
  // The list is a single block, so the records must not be freed one by one. An empty list has no
  // block, which is why a count of 0 frees nothing. The caller's pointer is not cleared.
  if (count > 0) std::free(list);
}

// The count must still be the one that came with the names, because it tells how many strings to
// free. It is set to 0 afterwards, while the caller's names pointer keeps its old value.
void GV_registration_free_dependent_tables(char** names, int32_t* count) {
  if (!count) return;
  free_string_list(*count, names);
  *count = 0;
}

}  // extern "C"
