// Metadata of tables: the requests that add, alter, delete and read a table's name-value
// properties, and the GV_METADATAINFO records the caller fills and reads.
#include <ctime>

#include "admin/adm_defs.h"
#include "core/clnt_locks.h"
#include "system/listener_conn.h"

namespace {

using namespace gvb_client;
using namespace gvb_admin;

// Sends the requests on table metadata and gives the caller tagged records to fill and read.
// GV_metadatainfo_create makes a live record, the setters fill it, and the add and alter requests
// refuse to send a list that holds one without the live tag. The listing requests share read_list,
// which returns all records in one block that a single free releases. Accessors go through
// record_check, which wants a connection to exist before it looks at the record.
constexpr const char* kLive = "MtD";
constexpr const char* kFreed = "DtM";
constexpr size_t kValueLimit = 254;

// Null counts as not live, so callers need no null test of their own unless they return another
// code for it.
bool live(const GV_METADATAINFO* r) { return r && has_tag(&r->tag, kLive); }

// What every accessor and setter asks first: a connection, a live record, an argument.
int record_check(const GV_METADATAINFO* record, const void* argument) {
  // The connection decides first: without one, even a null record gives the connection's error.
  // The argument is the pointer to be read or written, tested after the record.
  if (const int rc = GVS_any_connections(); rc != 0) return rc;
  if (!live(record)) return GVB_METADATA_NOT_INITIALIZED;
  return argument ? 0 : GVB_INVALID_POINTER;
}

// Add and alter: a table, a count above 0 and that many live records.
int change(GV_CONNECTION* c, int32_t code, const char* table, int32_t count, GV_METADATAINFO** records) {
  auto check = [&] {
    // The checks run from the table to the count to the array, and the array is not touched until
    // its pointer and count are known to be usable.
    if (const int rc = check_table_name(table); rc != 0) return rc;
    if (count <= 0) return GVB_INVALID_PARAM_VALUE;
    if (!records) return GVB_INVALID_POINTER;
    // All records are judged before anything is sent, so one bad record stops the whole request. A
    // null entry gives GVB_INVALID_POINTER, an untagged one GVB_METADATA_NOT_INITIALIZED.
    for (int32_t i = 0; i < count; ++i)
      if (!live(records[i])) return records[i] ? GVB_METADATA_NOT_INITIALIZED : GVB_INVALID_POINTER;
    return 0;
  };
  auto write = [&] {
    // The count goes ahead of the records, and the first write that fails ends the request.
    if (CH_write_string(c->channel, table) != 0 || CH_write_long(c->channel, count) != 0) return false;
    for (int32_t i = 0; i < count; ++i)
      if (CH_write_metadata(c->channel, records[i]) != 0) return false;
    return true;
  };
  return spine_call(c, check, code, write, no_results);
}

// A list answer after status 0: the count, then the records into one block for the caller.
int read_list(GV_CONNECTION* c, GV_METADATAINFO*** list, int32_t* count) {
  int32_t n = 0;
  // An empty list returns 0 here, with the outputs still null and 0 from outputs_check.
  if (const int rc = read_list_count(c, &n); rc != 0 || n <= 0) return rc;
  GV_METADATAINFO** block = allocate_list_block<GV_METADATAINFO>(n);
  // Without memory for the list its records are still on the channel, so the result comes from
  // drain_list, which is told how many there are.
  if (!block) return drain_list<GV_METADATAINFO>(c, n, CH_read_metadata, nullptr);
  int32_t read = 0;
  // The records lie one after another from block[0]. A number other than the announced one is a
  // failure, since the block was sized for n.
  if (CH_read_metadata_list(c->channel, block[0], n, &read) != 0 || read != n) {
    std::free(block);
    return GVB_NET_FAILURE;
  }
  // Tagged after the read, so that the accessors accept the listed records. The outputs are set
  // last and stay empty on the failures above.
  for (int32_t i = 0; i < n; ++i) set_tag(&block[i]->tag, kLive);
  *list = block;
  *count = n;
  return 0;
}

// Runs first in the checks of the listing requests, so a bad table name or condition also leaves
// null and 0 in the outputs.
int outputs_check(GV_METADATAINFO*** list, int32_t* count) {
  if (!list || !count) return GVB_INVALID_POINTER;
  *list = nullptr;
  *count = 0;
  return 0;
}

}  // namespace

extern "C" {

int GV_table_metadata_add(GV_CONNECTION* connection, const char* table, int32_t count, GV_METADATAINFO** records) {
  return change(connection, CH_CMD_TableMetadataAdd, table, count, records);
}

int GV_table_metadata_alter(GV_CONNECTION* connection, const char* table, int32_t count, GV_METADATAINFO** records) {
  return change(connection, CH_CMD_TableMetadataAlter, table, count, records);
}

int GV_table_metadata_delete(GV_CONNECTION* connection, const char* table, int32_t count, const int32_t* ids) {
  auto check = [&] {
    if (const int rc = check_table_name(table); rc != 0) return rc;
    // A list of no ids is refused here, so nothing is sent for it.
    if (count <= 0) return GVB_INVALID_PARAM_VALUE;
    return ids ? 0 : GVB_INVALID_POINTER;
  };
  auto write = [&] {
    return CH_write_string(connection->channel, table) == 0 && CH_write_long(connection->channel, count) == 0 &&
           CH_write_fid_array(connection->channel, ids, count) == 0;
  };
  return spine_call(connection, check, CH_CMD_TableMetadataDelete, write, no_results);
}

int GV_table_metadata_delete_where(GV_CONNECTION* connection, const char* table, const char* condition) {
  auto check = [&] {
    if (const int rc = check_table_name(table); rc != 0) return rc;
    // A null condition is refused; the text of a given one is passed on unexamined.
    return condition ? 0 : GVB_INVALID_POINTER;
  };
  auto write = [&] {
    // The condition goes as a dynamic string, the table name as a plain one.
    return CH_write_string(connection->channel, table) == 0 &&
           CH_write_dynamic_string(connection->channel, condition) == 0;
  };
  return spine_call(connection, check, CH_CMD_TableMetadataDeleteWhere, write, no_results);
}

int GV_table_metadata_get_info_list(GV_CONNECTION* connection, const char* table, GV_METADATAINFO*** list,
                                    int32_t* count) {
  auto check = [&] {
    // Comes before the table name is judged, so the outputs are already cleared when that fails.
    if (const int rc = outputs_check(list, count); rc != 0) return rc;
    return check_table_name(table);
  };
  return spine_call(
      connection, check, CH_CMD_TableMetadataGetList, [&] { return CH_write_string(connection->channel, table) == 0; },
      [&] { return read_list(connection, list, count); });
}

int GV_metadata_get_info_by_id(GV_CONNECTION* connection, int32_t id, GV_METADATAINFO* record) {
  auto check = [&] {
    // The record has to be live beforehand, since the answer is read straight into the caller's
    // memory.
    if (!live(record)) return GVB_METADATA_NOT_INITIALIZED;
    return id > 0 ? 0 : GVB_INVALID_RECORD_ID;
  };
  auto read = [&] {
    if (CH_read_metadata(connection->channel, record) != 0) return GVB_NET_FAILURE;
    // Set again after the read, so the record stays live whatever the read left in the tag.
    set_tag(&record->tag, kLive);
    return 0;
  };
  return spine_call(
      connection, check, CH_CMD_MetadataGetById, [&] { return CH_write_long(connection->channel, id) == 0; }, read);
}

int GV_metadata_get_info_list(GV_CONNECTION* connection, const char* condition, GV_METADATAINFO*** list,
                              int32_t* count) {
  auto check = [&] {
    if (const int rc = outputs_check(list, count); rc != 0) return rc;
    // Judged after the outputs are cleared; there is no table in this request, just the condition.
    return condition ? 0 : GVB_INVALID_POINTER;
  };
  return spine_call(
      connection, check, CH_CMD_MetadataGetList,
      [&] { return CH_write_dynamic_string(connection->channel, condition) == 0; },
      [&] { return read_list(connection, list, count); });
}

void GV_table_metadata_free_info_list(int32_t count, GV_METADATAINFO** list) {
  // One free is enough because pointers and records share a block. The records must not be
  // released singly, and a pointer kept to one of them ends with the list.
  if (count > 0 && list) std::free(list);
}

void GV_metadata_free_info_list(int32_t count, GV_METADATAINFO** list) { GV_table_metadata_free_info_list(count, list); }

int GV_metadatainfo_create(GV_METADATAINFO** record) {
  // Tested before the connection, so a null pointer gives the same code with or without one.
  if (!record) return GVB_INVALID_POINTER;
  if (const int rc = GVS_any_connections(); rc != 0) return rc;
  // Zeroed memory gives the fields a defined start before any setter has run. The caller owns the
  // record and returns it through GV_metadatainfo_free.
  auto* made = static_cast<GV_METADATAINFO*>(std::calloc(1, sizeof(GV_METADATAINFO)));
  if (!made) return GVB_CLIENT_NO_MEMORY;
  set_tag(&made->tag, kLive);
  *record = made;
  return 0;
}

void GV_metadatainfo_free(GV_METADATAINFO* record) {
  if (!record) return;
  // The mark changes before the memory goes back, so the record no longer counts as live.
  set_tag(&record->tag, kFreed);
  std::free(record);
}

int GV_metadatainfo_duplicate(const GV_METADATAINFO* source, GV_METADATAINFO* target) {
  // The target must be a created record too, since the copy fills existing memory. The whole
  // record is copied, tag included, and both tags are the live one at this point. No connection is
  // needed here.
  if (!live(source) || !live(target)) return GVB_METADATA_NOT_INITIALIZED;
  std::memcpy(target, source, sizeof *target);
  return 0;
}

int GV_metadatainfo_get_id(const GV_METADATAINFO* record, int32_t* id) {
  // The member pointer names the field and record_check is handed along as the test; the other
  // number and text accessors follow the same pattern.
  return get_number(record, &METADATA::record_id, id, record_check);
}

int GV_metadatainfo_get_object_type(const GV_METADATAINFO* record, int32_t* type) {
  return get_number(record, &METADATA::object_type, type, record_check);
}

int GV_metadatainfo_get_object_name(const GV_METADATAINFO* record, char* name) {
  return get_text(record, &METADATA::object_name, name, record_check);
}

int GV_metadatainfo_get_object_owner(const GV_METADATAINFO* record, char* owner) {
  return get_text(record, &METADATA::object_owner, owner, record_check);
}

int GV_metadatainfo_get_classname(const GV_METADATAINFO* record, char* classname) {
  return get_text(record, &METADATA::class_name, classname, record_check);
}

int GV_metadatainfo_get_property(const GV_METADATAINFO* record, char* property) {
  return get_text(record, &METADATA::property, property, record_check);
}

int GV_metadatainfo_get_value(const GV_METADATAINFO* record, char* value) {
  return get_text(record, &METADATA::prop_value, value, record_check);
}

int GV_metadatainfo_get_description(const GV_METADATAINFO* record, char* description) {
  return get_text(record, &METADATA::description, description, record_check);
}

int GV_metadatainfo_get_date(const GV_METADATAINFO* record, GV_DATE* date) {
  if (const int rc = record_check(record, date); rc != 0) return rc;
  // The stored date is converted to time_t in a local variable, because the conversion function
  // takes its address.
  const time_t when = static_cast<time_t>(record->creation_date);
  GVS_localtime(&when, date);
  return 0;
}

int GV_metadatainfo_set_object_name(GV_METADATAINFO* record, const char* name) {
  return set_text(record, &METADATA::object_name, name, record_check);
}

int GV_metadatainfo_set_object_type(GV_METADATAINFO* record, int32_t type) {
  // There is no pointer argument to test, so the record stands in for it; a null record is already
  // caught as not live.
  if (const int rc = record_check(record, record); rc != 0) return rc;
  // Tables are the one object type accepted; another value leaves the field as it was.
  if (type != GV_METADATA_OBJECT_TABLE) return GVB_METADATA_OBJECT_TYPE;
  record->object_type = type;
  return 0;
}

int GV_metadatainfo_set_classname(GV_METADATAINFO* record, const char* classname) {
  return set_text(record, &METADATA::class_name, classname, record_check);
}

int GV_metadatainfo_set_property(GV_METADATAINFO* record, const char* property) {
  return set_text(record, &METADATA::property, property, record_check);
}

int GV_metadatainfo_set_value(GV_METADATAINFO* record, const char* value) {
  // Passes its own limit, as the description setter does; the remaining text setters leave the
  // limit to set_text.
  return set_text(record, &METADATA::prop_value, value, record_check, kValueLimit);
}

int GV_metadatainfo_set_description(GV_METADATAINFO* record, const char* description) {
  // The field has room for 64 characters; the record takes 63.
  return set_text(record, &METADATA::description, description, record_check, 63);
}

}  // extern "C"
