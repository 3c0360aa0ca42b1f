// Locators: the requests that create, alter, delete and read the server's locators, and the
// GV_LOCATORINFO records with their named properties. Locators of types 1 and 2 are validated,
// their output described and tables located through the stream plug-in "dovive" of the
// server's ssa folder; without it those calls answer what the plug-in host answers.
#include <string>

// The stream's header first: it brings the common library's records before the public ones.
#include "core/clnt_stream.h"
#include "admin/adm_defs.h"
#include "core/clnt_locks.h"

namespace {

using namespace gvb_client;
using namespace gvb_admin;

// The marks in a record's tag. A record is accepted only while it bears the first;
// GV_locatorinfo_free writes the second before it gives the memory back.
constexpr const char* kLive = "LoC";
constexpr const char* kFreed = "cOl";
constexpr size_t kNameLookupLimit = 64;
// Both limits leave room for the terminator within the field sizes, so a text of exactly this
// length still fits.
constexpr size_t kPropertyNameLimit = GV_LOCATOR_PROPERTY_NAME_SIZE - 1;
constexpr size_t kPropertyValueLimit = GV_LOCATOR_PROPERTY_VALUE_SIZE - 1;

bool live(const GV_LOCATORINFO* r) { return r && has_tag(r->tag, kLive); }

// The record is judged before the argument. Functions with no single argument to test pass the
// record itself as the second one, which makes that test succeed.
int record_check(const GV_LOCATORINFO* record, const void* argument) {
  if (!live(record)) return GVB_LOCATOR_NOT_INITIALIZED;
  return argument ? 0 : GVB_INVALID_POINTER;
}

constexpr const char* kPlugIn = "dovive";
// The first argument of a plug-in call picks the action: validate, describe the output or locate.
// The operation codes on the next line go only with validation, as its third argument.
constexpr int32_t kValidate = 5, kDescribe = 1, kLocate = 2;
constexpr int32_t kOperationCreate = 0, kOperationDelete = 1;
// 255 is the greatest length that two hexadecimal digits can state (FF).
constexpr size_t kPropertyValueMost = 255;

// The properties as the plug-in reads them: for each, name=LL"value"; with LL the value's
// length in two upper-case hexadecimal digits. -1 for a value longer than 255 characters.
int property_string(const GV_LOCATORINFO* r, std::string* text) {
  static const char digits[] = "0123456789ABCDEF";
  text->clear();
  for (int32_t i = 0; i < r->num_properties; ++i) {
    const char* value = r->property_values[i];
    const size_t length = std::strlen(value);
    if (length > kPropertyValueMost) return -1;
    *text += r->property_names[i];
    *text += '=';
    *text += digits[length >> 4];
    *text += digits[length & 15];
    *text += '"';
    *text += value;
    *text += "\";";
  }
  return 0;
}

// The locator's qualified name: its own when it holds a ".", else OWNER.name, the owner being
// the record's or the connection's user, upper-cased.
std::string qualified_name(GV_CONNECTION* c, const GV_LOCATORINFO* r) {
  // A name with a dot is returned unchanged, owner and case included. Otherwise only the owner is
  // upper-cased: owner "gis" and name "Streets" give "GIS.Streets".
  if (std::strchr(r->name, '.')) return r->name;
  char user[256] = "";
  // The connection is asked for its user only when the record has no owner.
  std::string owner = r->owner[0] ? r->owner : (GV_connection_get_user_name(c, user) == 0 ? user : "");
  for (char& ch : owner) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  return owner + "." + r->name;
}

// The plug-in's typed arguments: integers (type 2) and strings with their lengths (type 5).
class PlugInArguments {
 public:
  void integer(int32_t value) {
    // The number is kept in the slot of its own argument position, because the plug-in receives an
    // address and the parameter is gone when this method returns. Slots of text arguments stay
    // unused.
    numbers_[count_] = value;
    add(SB_COLUMN_INTEGER, static_cast<int32_t>(sizeof value), &numbers_[count_]);
  }
  // The length excludes the terminator. The text must not be null, since strlen reads it at once.
  void text(const char* value) { add(SB_COLUMN_STRING, static_cast<int32_t>(std::strlen(value)), const_cast<char*>(value)); }
  int invoke(GV_STREAM* s) { return GV_stream_invoke_ssa(s, 1, count_, descriptions_, values_, kPlugIn); }

 private:
  void add(int32_t type, int32_t width, void* value) {
    descriptions_[count_] = GV_INPUT_DESC{type, width};
    // The count moves on last, after both arrays have their entry; integer has already used the
    // same index for its number.
    values_[count_++] = value;
  }
  static constexpr int kMost = 4;
  int16_t count_ = 0;
  int32_t numbers_[kMost] = {};
  GV_INPUT_DESC descriptions_[kMost] = {};
  void* values_[kMost] = {};
};

// A stream of the connection for one plug-in call, freed with it.
struct OwnStream {
  GV_STREAM* stream = nullptr;
  ~OwnStream() {
    if (stream) GV_stream_free(stream);
  }
};

// A plug-in failure on the connection: the stream's error (its DBMS code, and its text as
// error and DBMS text) is recorded, and the call answers -271.
int not_validated(GV_CONNECTION* c, GV_STREAM* s) {
  GV_ERROR stream_error{};
  if (s && GV_stream_get_ext_error(s, &stream_error) == 0) {
    c->error.dbms_error = stream_error.dbms_error;
    copy_field(c->error.error_text, stream_error.error_text);
    // When the DBMS gave no text of its own, the stream's error text fills that field too.
    copy_field(c->error.dbms_text, stream_error.dbms_text[0] ? stream_error.dbms_text : stream_error.error_text);
  }
  c->error.error_code = GVB_LOCATOR_NOT_VALIDATED;
  return GVB_LOCATOR_NOT_VALIDATED;
}

// The plug-in validation of a locator of type 1 or 2 (operation 0 create, 1 delete).
int validate_with_plugin(GV_CONNECTION* c, const GV_LOCATORINFO* record, int32_t operation) {
  // Template locators are not put to the plug-in and pass at once, without a stream being made.
  if (record->type == GV_LOCATOR_TYPE_TEMPLATE) return 0;
  OwnStream own;
  std::string properties;
  const std::string name = qualified_name(c, record);
  int rc = GV_stream_create(c, &own.stream);
  if (rc == 0) rc = property_string(record, &properties);
  // The arguments are filled in even after an earlier failure, as this only stores pointers and
  // numbers; invoke and execute are what the return code guards. The two strings are locals that
  // last until the stream has executed.
  PlugInArguments arguments;
  arguments.integer(kValidate);
  arguments.text(properties.c_str());
  arguments.integer(operation);
  arguments.text(name.c_str());
  if (rc == 0) rc = arguments.invoke(own.stream);
  if (rc == 0) rc = GV_stream_execute(own.stream);
  return rc == 0 ? 0 : not_validated(c, own.stream);
}

// A name to look a locator up by: -65 null; -275 empty, longer than 64 characters or blank.
int check_lookup_name(const char* name) {
  if (!name) return GVB_INVALID_POINTER;
  const size_t length = std::strlen(name);
  // strspn counts the leading blanks; if that equals the length, the name is nothing but blanks. A
  // name of exactly 64 bytes is still accepted.
  if (length == 0 || length > kNameLookupLimit || std::strspn(name, " ") == length) return GVB_LOCATOR_NOT_FOUND;
  return 0;
}

// The record after status 0 of a look-up; its former properties go first, its tag stays.
int read_record(GV_CONNECTION* c, GV_LOCATORINFO* record) {
  // The properties must be released before the read puts new pointers in their place, or the old
  // arrays would leak. The tag is set after the read whatever its result, so the caller can still
  // reuse or free the record.
  GVS_locator_release(record);
  const int rc = CH_read_locator(c->channel, record);
  set_tag(record->tag, kLive);
  if (rc == 0) return 0;
  return rc == GVB_READ_NO_MEMORY ? GVB_CLIENT_NO_MEMORY : GVB_NET_FAILURE;
}

// Copies of count names and values into two new string arrays: 0, or the allocation's
// failure with nothing kept. A null value is copied as an empty one.
int copy_properties(int32_t count, char* const* names, char* const* values, char*** names_out, char*** values_out) {
  *names_out = nullptr;
  *values_out = nullptr;
  if (count == 0) return 0;
  if (const int rc = GVS_allocate_string_array(names_out, count, GV_LOCATOR_PROPERTY_NAME_SIZE); rc != 0) return rc;
  if (const int rc = GVS_allocate_string_array(values_out, count, GV_LOCATOR_PROPERTY_VALUE_SIZE); rc != 0) {
    // One free is enough for the array and its strings. Without it the names would be lost when
    // the values cannot be allocated.
    std::free(*names_out);
    *names_out = nullptr;
    return rc;
  }
  for (int32_t i = 0; i < count; ++i) {
    copy_field((*names_out)[i], GV_LOCATOR_PROPERTY_NAME_SIZE, names[i]);
    copy_field((*values_out)[i], GV_LOCATOR_PROPERTY_VALUE_SIZE, values && values[i] ? values[i] : "");
  }
  return 0;
}

// Clears both outputs as soon as they are known to be usable, so that a later failure leaves the
// caller an empty list.
int outputs_check(GV_LOCATORINFO*** list, int32_t* count) {
  if (!list || !count) return GVB_INVALID_POINTER;
  *list = nullptr;
  *count = 0;
  return 0;
}

// The records own their properties separately, but the records and the pointers to them lie in one
// block, which goes with the single free at the end.
void free_records(int32_t count, GV_LOCATORINFO** list) {
  for (int32_t i = 0; i < count; ++i) GVS_locator_release(list[i]);
  std::free(list);
}

// Zero locators is a success that leaves the outputs as outputs_check cleared them. The outputs
// are set only after all records have arrived, so the caller gets the whole list or none of it.
int read_list(GV_CONNECTION* c, GV_LOCATORINFO*** list, int32_t* count) {
  int32_t n = 0;
  if (const int rc = read_list_count(c, &n); rc != 0 || n <= 0) return rc;
  GV_LOCATORINFO** block = allocate_list_block<GV_LOCATORINFO>(n);
  // Even with no memory for the list, its records are still read from the connection and released
  // one by one, so the answer is not left unread before the next request.
  if (!block) return drain_list<GV_LOCATORINFO>(c, n, CH_read_locator, GVS_locator_release);
  for (int32_t i = 0; i < n; ++i) set_tag(block[i]->tag, kLive);
  int32_t read = 0;
  // The records lie side by side, so the first one's address serves as an array of n. Fewer
  // records than announced count as a network failure, and those that did arrive are released with
  // the block.
  const int rc = CH_read_locator_list(c->channel, block[0], n, &read);
  if (rc != 0 || read != n) {
    free_records(n, block);
    return rc == GVB_READ_NO_MEMORY ? GVB_CLIENT_NO_MEMORY : GVB_NET_FAILURE;
  }
  *list = block;
  *count = n;
  return 0;
}

// Accessors ask for a connection first.
int accessor_check(const GV_LOCATORINFO* record, const void* argument) {
  if (const int rc = GVS_any_connections(); rc != 0) return rc;
  return record_check(record, argument);
}

}  // namespace

extern "C" {

// The record is verified locally, then by the plug-in, and only then sent. A locator the plug-in
// refuses is never requested from the server.
int GV_locator_create(GV_CONNECTION* connection, GV_LOCATORINFO* record) {
  int rc = GVS_connection_ok(connection);
  if (rc != 0) return rc;
  GVS_clear_connection_error(connection);
  rc = live(record) ? GVS_verify_locator(record) : GVB_LOCATOR_NOT_INITIALIZED;
  if (rc == 0) rc = validate_with_plugin(connection, record, kOperationCreate);
  if (rc == 0) rc = send_request(connection, CH_CMD_LocatorCreate, [&] { return CH_write_locator(connection->channel, record) == 0; });
  if (rc == 0) rc = read_status(connection);
  return GVS_connection_return(connection, rc);
}

// Verifies the record and sends it whole, as create does, but does not call the plug-in.
int GV_locator_alter(GV_CONNECTION* connection, GV_LOCATORINFO* record) {
  auto check = [&] { return live(record) ? GVS_verify_locator(record) : GVB_LOCATOR_NOT_INITIALIZED; };
  return spine_call(
      connection, check, CH_CMD_LocatorAlter, [&] { return CH_write_locator(connection->channel, record) == 0; },
      no_results);
}

// The server deletes by id, so the name is first looked up in a request of its own. The record
// found is also needed afterwards, for its type, properties and name in the plug-in call.
int GV_locator_delete(GV_CONNECTION* connection, const char* name) {
  int rc = GVS_connection_ok(connection);
  if (rc != 0) return rc;
  GVS_clear_connection_error(connection);
  // Starts zeroed so that the release near the end, which every path after this point reaches, has
  // valid fields to look at even when no record was read.
  GV_LOCATORINFO found{};
  set_tag(found.tag, kLive);
  rc = check_lookup_name(name);
  if (rc == 0) rc = send_request(connection, CH_CMD_LocatorGetInfo, [&] { return CH_write_string(connection->channel, name) == 0; });
  if (rc == 0) rc = read_status(connection);
  if (rc == 0) rc = read_record(connection, &found);
  if (rc == 0) rc = send_request(connection, CH_CMD_LocatorDelete, [&] { return CH_write_long(connection->channel, found.id) == 0; });
  if (rc == 0) rc = read_status(connection);
  // Here the plug-in comes last, the reverse of create: it runs once the server has confirmed the
  // deletion. Its failure is returned although the locator is already gone from the server.
  if (rc == 0) rc = validate_with_plugin(connection, &found, kOperationDelete);
  GVS_locator_release(&found);
  return GVS_connection_return(connection, rc);
}

// The record must come from GV_locatorinfo_create or otherwise bear the live tag; it is refilled
// in place and loses its former properties. The name is judged before the record.
int GV_locator_get_info(GV_CONNECTION* connection, const char* name, GV_LOCATORINFO* record) {
  auto check = [&] {
    if (const int rc = check_lookup_name(name); rc != 0) return rc;
    return live(record) ? 0 : GVB_LOCATOR_NOT_INITIALIZED;
  };
  return spine_call(
      connection, check, CH_CMD_LocatorGetInfo, [&] { return CH_write_string(connection->channel, name) == 0; },
      [&] { return read_record(connection, record); });
}

// The id is not checked here; any value is sent and the server decides whether it exists.
int GV_locator_get_info_by_id(GV_CONNECTION* connection, int32_t id, GV_LOCATORINFO* record) {
  return spine_call(
      connection, [&] { return live(record) ? 0 : GVB_LOCATOR_NOT_INITIALIZED; }, CH_CMD_LocatorGetInfoById,
      [&] { return CH_write_long(connection->channel, id) == 0; }, [&] { return read_record(connection, record); });
}

int GV_locator_get_info_list(GV_CONNECTION* connection, const char* condition, GV_LOCATORINFO*** list,
                             int32_t* count) {
  auto check = [&] {
    // The outputs are cleared before the condition is tested, so a null condition also leaves an
    // empty list. An empty condition passes this check and is sent.
    if (const int rc = outputs_check(list, count); rc != 0) return rc;
    return condition ? 0 : GVB_INVALID_POINTER;
  };
  return spine_call(
      connection, check, CH_CMD_LocatorGetInfoList,
      [&] { return CH_write_dynamic_string(connection->channel, condition) == 0; },
      [&] { return read_list(connection, list, count); });
}

// Asks the plug-in for the columns it would return. On success the array belongs to the caller,
// who frees it with GV_locator_free_descriptions; with no columns it is null and the count 0. Once
// the record is verified, any failure, even a null output pointer, is answered by the code of
// not_validated.
int GV_locator_describe_output(GV_CONNECTION* connection, GV_LOCATORINFO* record, int16_t* count,
                               GV_COLUMN_DEF** definitions) {
  int rc = GVS_connection_ok(connection);
  if (rc != 0) return rc;
  GVS_clear_connection_error(connection);
  rc = live(record) ? GVS_verify_locator(record) : GVB_LOCATOR_NOT_INITIALIZED;
  if (rc != 0) return GVS_connection_return(connection, rc);
  if (count) *count = 0;
  if (definitions) *definitions = nullptr;
  OwnStream own;
  std::string properties;
  rc = !count || !definitions ? GVB_INVALID_POINTER : GV_stream_create(connection, &own.stream);
  if (rc == 0) rc = property_string(record, &properties);
  PlugInArguments arguments;
  arguments.integer(kDescribe);
  arguments.text(properties.c_str());
  arguments.text("");
  // The stream is not executed here: the columns are described right after the invocation, and no
  // rows are fetched.
  if (rc == 0) rc = arguments.invoke(own.stream);
  int16_t n = 0;
  if (rc == 0) rc = GV_stream_num_result_columns(own.stream, &n);
  GV_COLUMN_DEF* made = nullptr;
  if (rc == 0 && n > 0) {
    made = static_cast<GV_COLUMN_DEF*>(std::calloc(static_cast<size_t>(n), sizeof(GV_COLUMN_DEF)));
    if (!made) rc = GVB_CLIENT_NO_MEMORY;
  }
  // Stream columns are numbered from 1 and the array from 0, so made[0] receives column 1. The
  // first failure ends the loop and the partly filled array is freed below.
  for (int16_t i = 0; rc == 0 && i < n; ++i) rc = GV_stream_describe_column(own.stream, static_cast<int16_t>(i + 1), &made[i]);
  if (rc != 0) {
    std::free(made);
    // The error is taken from the stream before the return destroys its owner.
    return GVS_connection_return(connection, not_validated(connection, own.stream));
  }
  *count = n;
  *definitions = made;
  return GVS_connection_return(connection, 0);
}

void GV_locator_free_descriptions(GV_COLUMN_DEF* definitions) { std::free(definitions); }

// Runs on the caller's own stream, which stays open with the execution's results. Failures keep
// their own codes, unlike validation, which folds them into one.
int GV_stream_locate_table(GV_STREAM* stream, const char* first, const char* second, GV_LOCATORINFO* record) {
  return stream_call(stream, [&] {
    int rc = live(record) ? GVS_verify_locator(record) : GVB_LOCATOR_NOT_INITIALIZED;
    if (rc == 0 && (!first || !second)) rc = GVB_INVALID_POINTER;
    std::string properties;
    if (rc == 0) rc = property_string(record, &properties);
    // The early return is needed because the two texts may be null at this point, and text() would
    // pass them to strlen.
    if (rc != 0) return rc;
    PlugInArguments arguments;
    arguments.integer(kLocate);
    arguments.text(properties.c_str());
    arguments.text(first);
    arguments.text(second);
    rc = arguments.invoke(stream);
    return rc != 0 ? rc : GV_stream_execute(stream);
  });
}

// The count must be the one returned with the list, as it decides how many records have their
// properties released. An empty list, with count 0 or a null pointer, is ignored.
void GV_locator_free_info_list(int32_t count, GV_LOCATORINFO** list) {
  if (count > 0 && list) free_records(count, list);
}

// Makes a zeroed record, hence one without properties, and tags it as live. The caller's pointer
// is written only on success. At least one connection must exist.
int GV_locatorinfo_create(GV_LOCATORINFO** record) {
  if (const int rc = GVS_any_connections(); rc != 0) return rc;
  if (!record) return GVB_INVALID_POINTER;
  auto* made = static_cast<GV_LOCATORINFO*>(std::calloc(1, sizeof(GV_LOCATORINFO)));
  if (!made) return GVB_CLIENT_NO_MEMORY;
  set_tag(made->tag, kLive);
  *record = made;
  return 0;
}

// For records from GV_locatorinfo_create only. Members of a list lie inside a shared block and
// must go through GV_locator_free_info_list. Null is ignored.
void GV_locatorinfo_free(GV_LOCATORINFO* record) {
  if (!record) return;
  set_tag(record->tag, kFreed);
  GVS_locator_release(record);
  std::free(record);
}

// The target must already be a live record. The properties are copied first, so a failed
// allocation leaves the target as it was.
int GV_locatorinfo_duplicate(const GV_LOCATORINFO* source, GV_LOCATORINFO* target) {
  if (!live(source) || !live(target)) return GVB_LOCATOR_NOT_INITIALIZED;
  char** names = nullptr;
  char** values = nullptr;
  if (const int rc = copy_properties(source->num_properties, source->property_names, source->property_values, &names,
                                     &values);
      rc != 0)
    return rc;
  GVS_locator_release(target);
  *target = *source;
  // The structure copy has just brought over the source's own array pointers. They must be
  // replaced by the copies, or both records would free the same arrays.
  target->property_names = names;
  target->property_values = values;
  return 0;
}

int GV_locatorinfo_get_id(const GV_LOCATORINFO* record, int32_t* id) {
  return get_number(record, &GV_LOCATORINFO::id, id, accessor_check);
}

int GV_locatorinfo_get_type(const GV_LOCATORINFO* record, int32_t* type) {
  return get_number(record, &GV_LOCATORINFO::type, type, accessor_check);
}

// No buffer size is passed, so the buffer must be able to hold the record's whole name field; the
// same goes for the other text getters below.
int GV_locatorinfo_get_name(const GV_LOCATORINFO* record, char* name) {
  return get_text(record, &GV_LOCATORINFO::name, name, accessor_check);
}

int GV_locatorinfo_get_owner(const GV_LOCATORINFO* record, char* owner) {
  return get_text(record, &GV_LOCATORINFO::owner, owner, accessor_check);
}

int GV_locatorinfo_get_category(const GV_LOCATORINFO* record, char* category) {
  return get_text(record, &GV_LOCATORINFO::category, category, accessor_check);
}

int GV_locatorinfo_get_description(const GV_LOCATORINFO* record, char* description) {
  return get_text(record, &GV_LOCATORINFO::description, description, accessor_check);
}

// Hands out copies that the caller owns and releases with GV_locatorinfo_free_property_values, so
// changing them does not touch the record. With no properties both arrays are null and the call
// succeeds.
int GV_locatorinfo_get_property_values(const GV_LOCATORINFO* record, int32_t* count, char*** names, char*** values) {
  if (const int rc = record_check(record, record); rc != 0) return rc;
  if (!count || !names || !values) return GVB_INVALID_POINTER;
  *count = record->num_properties;
  *names = nullptr;
  *values = nullptr;
  return copy_properties(record->num_properties, record->property_names, record->property_values, names, values);
}

// Each array is one block together with its strings, so two frees release everything. Nothing is
// freed unless both arrays are given and the count is not 0.
void GV_locatorinfo_free_property_values(int32_t count, char** names, char** values) {
  if (count == 0 || !names || !values) return;
  std::free(names);
  std::free(values);
}

int GV_locatorinfo_set_name(GV_LOCATORINFO* record, const char* name) {
  if (const int rc = record_check(record, name); rc != 0) return rc;
  // A name that would not fit with its terminator is refused, not cut short.
  if (std::strlen(name) >= sizeof record->name) return GVB_INVALID_PARAM_VALUE;
  // A dot would make qualified_name take the name as already carrying its owner, so the owner must
  // be left out here.
  if (std::strchr(name, '.')) return GVS_INVALID_LOCATOR_NAME;
  return copy_field(record->name, name) ? 0 : GVB_INVALID_PARAM_VALUE;
}

int GV_locatorinfo_set_category(GV_LOCATORINFO* record, const char* category) {
  return set_text(record, &GV_LOCATORINFO::category, category, record_check);
}

int GV_locatorinfo_set_description(GV_LOCATORINFO* record, const char* description) {
  return set_text(record, &GV_LOCATORINFO::description, description, record_check);
}

int GV_locatorinfo_set_type(GV_LOCATORINFO* record, int32_t type) {
  if (const int rc = record_check(record, record); rc != 0) return rc;
  // Both ends of the range are valid types, and a refused value leaves the type unchanged.
  if (type < GV_LOCATOR_TYPE_TEMPLATE || type > GV_LOCATOR_TYPE_DEFINED) return GVB_INVALID_PARAM_VALUE;
  record->type = type;
  return 0;
}

// Every new name and value is checked before anything changes: a refused call keeps the
// former properties whole.
int GV_locatorinfo_set_property_values(GV_LOCATORINFO* record, int32_t count, char** names, char** values) {
  if (const int rc = record_check(record, record); rc != 0) return rc;
  if (count < 0) return GVB_INVALID_PARAM_VALUE;
  if (count > 0 && !names) return GVB_INVALID_POINTER;
  for (int32_t i = 0; i < count; ++i) {
    if (!names[i]) return GVB_INVALID_POINTER;
    const size_t length = std::strlen(names[i]);
    if (length == 0 || length > kPropertyNameLimit) return GVB_INVALID_PARAM_VALUE;
    // Values are optional: a missing array or entry is stored as an empty text. Names are required
    // and must not be empty; repeated names are not looked for.
    if (values && values[i] && std::strlen(values[i]) > kPropertyValueLimit) return GVB_INVALID_PARAM_VALUE;
  }
  char** new_names = nullptr;
  char** new_values = nullptr;
  if (const int rc = copy_properties(count, names, values, &new_names, &new_values); rc != 0) return rc;
  // The old arrays go only after the new ones are complete. This keeps the record whole when
  // memory runs out, and it lets a caller pass the record's own arrays as input. A count of 0
  // stores null arrays and so removes all properties.
  GVS_locator_release(record);
  record->num_properties = count;
  record->property_names = new_names;
  record->property_values = new_values;
  return 0;
}

}  // extern "C"
