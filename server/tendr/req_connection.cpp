// Connection, transaction and information requests.
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "svrsys/db_dbms.h"
#include "svrsys/db_instance.h"
#include "system/ch_records.h"
#include "tendr/req_arrays.h"
#include "tendr/tendr_requests.h"
#include "tendr/tendr_stream.h"

namespace {

// Bounds the text that get_connection_error_string fetches, since message_get_text is given this
// size.
constexpr int kMessageSize = 512;

// The status goes first and is the error code itself. A code of 0 ends the answer there; any other
// code is followed by the DBMS code and two texts, in that order. The code is also returned, so
// reporting an old error makes that error the request's result.
int write_error_record(server_handle* s, const DB_XERR& xerr) {
  send_status(s->channel, xerr.error_code);
  if (xerr.error_code == 0) return 0;
  if (CH_write_long(s->channel, xerr.dbms_code) != 0 || CH_write_string(s->channel, xerr.message) != 0 ||
      CH_write_string(s->channel, xerr.second_text) != 0)
    return GVB_NET_FAILURE;
  return xerr.error_code;
}

int get_connection_error(server_handle* s) {
  DB_XERR xerr{};
  return write_error_record(s, *connection_error_get(s, &xerr));
}

int get_connection_error_string(server_handle* s) {
  int32_t code = 0;
  if (CH_read_long(s->channel, &code) != 0) {
    send_status(s->channel, GVB_NET_FAILURE);
    return GVB_NET_FAILURE;
  }
  char text[kMessageSize];
  const int status = message_get_text(s, code, text, sizeof text);
  send_status(s->channel, status);
  // The text follows a status of 0 only; after any other status the answer ends.
  if (status == 0 && CH_write_string(s->channel, text) != 0) return GVB_NET_FAILURE;
  return status;
}

// The stream's own error record. A stream the connection does not hold answers a record of its
// own with the code -107, so that a client reading the record stays in step.
int get_stream_error(server_handle* s) {
  int32_t stream_id = 0;
  if (CH_read_long(s->channel, &stream_id) != 0) {
    send_status(s->channel, GVB_NET_FAILURE);
    return GVB_NET_FAILURE;
  }
  DB_XERR xerr{};
  server_stream* st = nullptr;
  // The lookup's status goes straight into the record, so when no stream is found it is already
  // the code to answer. The record is filled from the stream only when st was set.
  xerr.error_code = stream_find(stream_id, s, &st);
  if (st) stream_error_get(st, &xerr);
  return write_error_record(s, xerr);
}

// Returns the status it sent, so that a handler can answer and finish in one expression.
int answer(server_handle* s, int status) {
  send_status(s->channel, status);
  return status;
}

int begin_transaction(server_handle* s) { return answer(s, user_trans_begin(s)); }
int commit_transaction(server_handle* s) { return answer(s, user_trans_commit(s)); }
int rollback_transaction(server_handle* s) { return answer(s, user_trans_rollback(s)); }

// Sends no answer of its own. The rollback comes before the cleanup because it still needs the
// connection, and server_exit must not return, as no return value follows it.
int shutdown_request(server_handle* s) {
  // A user transaction the client never committed ends as when the client goes away.
  if (s->user_transaction) user_trans_rollback(s);
  connection_cleanup(s);
  server_exit(TENDR_EXIT_NORMAL);
}

// Names of 32 bytes as a list answer of dynamic strings.
int write_names(chanlsys* ch, int count, const char (*names)[32]) {
  // The count precedes the names. With a count of 0 the array is not touched, so it may be null.
  if (CH_write_long(ch, count) != 0) return GVB_NET_FAILURE;
  for (int i = 0; i < count; ++i)
    if (CH_write_dynamic_string(ch, names[i]) != 0) return GVB_NET_FAILURE;
  return 0;
}

int database_list_request(server_handle* s) {
  int count = 0;
  char (*names)[32] = nullptr;
  const int status = database_list(s, &count, &names);
  send_status(s->channel, status);
  if (status == 0) write_names(s->channel, count, names);
  // The pointer starts null, so freeing it is harmless when no list was made.
  std::free(names);
  return status;
}

int database_use_request(server_handle* s) {
  char name[32];
  if (CH_read_string(s->channel, name, sizeof name) != 0) return answer(s, GVB_NET_FAILURE);
  return answer(s, database_use(s, name));
}

int set_autocommit_request(server_handle* s) {
  int32_t rows = 0;
  if (CH_read_long(s->channel, &rows) != 0) return answer(s, GVB_NET_FAILURE);
  return answer(s, set_autocommit(s, rows));
}

// No status precedes the release; the same holds for the server time below, which goes out as one
// 32-bit number.
int get_release(server_handle* s) { return CH_write_release(s->channel, &s->release) == 0 ? 0 : GVB_NET_FAILURE; }

int get_server_time(server_handle* s) {
  return CH_write_long(s->channel, static_cast<int32_t>(std::time(nullptr))) == 0 ? 0 : GVB_NET_FAILURE;
}

int get_dbms_info(server_handle* s) {
  int32_t id = 0, properties = 0;
  const int status = dbms_get_info(&id, &properties);
  send_status(s->channel, status);
  // Both numbers are sent whatever the status, hence their start at 0.
  return CH_write_long(s->channel, id) == 0 && CH_write_long(s->channel, properties) == 0 ? status : GVB_NET_FAILURE;
}

int get_dbms_function(server_handle* s) {
  int count = 0;
  char (*names)[32] = nullptr;
  const int result = DB_dbms_get_function_name(&count, &names);
  send_status(s->channel, result);
  // A failure still sends a count, 0, after the status, whereas get_reserved_keywords sends
  // nothing more after a failed status.
  write_names(s->channel, result == 0 ? count : 0, names);
  std::free(names);
  return result;
}

int dbms_qualify_rules(server_handle* s) {
  int flags = 0;
  // Zeroed because flags and text are sent even after a failed status.
  char text[64] = {0};
  const int result = DB_dbms_get_qualify_rules(&flags, text);
  send_status(s->channel, result);
  CH_write_long(s->channel, flags);
  return CH_write_string(s->channel, text) == 0 ? result : GVB_NET_FAILURE;
}

int application_ids_request(server_handle* s) {
  int32_t count = 0;
  // A negative count gets the same answer as a failed read. A count of 0 goes on with a null
  // array.
  if (CH_read_long(s->channel, &count) != 0 || count < 0) return answer(s, GVB_NET_FAILURE);
  int32_t* ids = nullptr;
  if (count > 0) {
    std::vector<int32_t> arrived;  // kept as they arrive: the count reserves nothing
    // On a byte stream the ids come in slices: 40000 of them are read as 16384, 16384 and 7232.
    if (const int rc = read_arriving_ids(s->channel, count, &arrived); rc != 0) return answer(s, rc);
    ids = static_cast<int32_t*>(std::malloc(sizeof(int32_t) * arrived.size()));
    if (!ids) return answer(s, GVB_SERVER_NO_MEMORY);
    std::memcpy(ids, arrived.data(), sizeof(int32_t) * arrived.size());
  }
  const int status = application_ids_set(s, ids, count);
  // The malloc'd copy belongs to application_ids_set once it returns 0; on any other status it is
  // still ours to free.
  if (status != 0) std::free(ids);
  return answer(s, status);
}

int get_reserved_keywords(server_handle* s) {
  int count = 0;
  char (*words)[32] = nullptr;
  const int result = DB_dbms_get_reserved_keyword_list(&count, &words);
  send_status(s->channel, result);
  if (result == 0) write_names(s->channel, count, words);
  std::free(words);
  return result;
}

// The getter is told no size, so its name must fit in TENDR_NAME_SIZE bytes. The name is sent
// without a status before it.
int write_user(server_handle* s, int (*get)(DB_INSTANCE*, char*)) {
  char name[TENDR_NAME_SIZE] = {0};
  get(s->instance, name);
  return CH_write_string(s->channel, name) == 0 ? 0 : GVB_NET_FAILURE;
}

int get_db_user_name(server_handle* s) { return write_user(s, DB_instance_get_current_user); }
int get_gvbdba_name(server_handle* s) { return write_user(s, DB_instance_get_admin_user); }

// Each entry pairs a request number with its handler and a string that matches what the handler
// reads: "l" one long, "S" a string, "#l" a stream id, "l*I" a count and its ids, empty for
// nothing. Change the string together with the handler's reads.
constexpr request_entry kRequests[] = {
    {0, get_connection_error, ""},
    {1, get_connection_error_string, "l"},
    {2, get_stream_error, "#l"},
    {20, begin_transaction, ""},
    {21, commit_transaction, ""},
    {22, rollback_transaction, ""},
    {23, shutdown_request, ""},
    {28, database_list_request, ""},
    {29, database_use_request, "S"},
    {37, set_autocommit_request, "l"},
    {42, get_release, ""},
    {43, get_server_time, ""},
    {125, get_dbms_info, ""},
    {167, get_dbms_function, ""},
    {180, dbms_qualify_rules, ""},
    {194, application_ids_request, "l*I"},
    {203, get_reserved_keywords, ""},
    {212, get_db_user_name, ""},
    {213, get_gvbdba_name, ""},
};

}  // namespace

// The span points at a constant array of static lifetime, so callers may keep it.
std::span<const request_entry> connection_requests() { return kRequests; }
