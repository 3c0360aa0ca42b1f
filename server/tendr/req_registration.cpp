// Registration, row-id and lock requests.
#include <cstdlib>
#include <vector>

#include "svrsys/db_dbms.h"
#include "svrsys/db_instance.h"
#include "tendr/obj_locks.h"
#include "tendr/obj_registry.h"
#include "tendr/obj_rowlocks.h"
#include "tendr/req_answers.h"
#include "tendr/req_arrays.h"
#include "tendr/tendr_requests.h"
#include "tendr/stream_write.h"
#include "tendr/tendr_stream.h"

namespace {

// The registration record of a create or alter, its keyword in the database's code page.
int read_registration(server_handle* s, REGISTRATION* r) {
  // The record must have been read before its keyword can be converted, and a failed read returns
  // without touching the keyword. The conversion works in place within the field's size.
  if (CH_read_registration(s->channel, r) != 0) return GVB_NET_FAILURE;
  if (s->client_codepage.convert) CODEPAGE_tonative(r->config_keyword, sizeof r->config_keyword, &s->client_codepage);
  return 0;
}

// Shared by create and alter, which differ only in the check of the table name and in the worker
// that is called.
int registration_change(server_handle* s, bool create) {
  REGISTRATION r{};
  if (read_registration(s, &r) != 0) return answer_status(s, GVB_NET_FAILURE);
  // Tested after the record has been read, not before: refusing earlier would leave the record on
  // the channel to be taken for the next request.
  if (s->readonly) return answer_status(s, s->readonly_code);
  int status = DB_check_identifier(s->instance, r.rowid_column);
  // The row-id column is checked for both requests, the table name only for a create. The worker
  // runs only if each check returned 0.
  if (status == 0 && create) status = DB_check_identifier(s->instance, r.table_name);
  if (status == 0) status = create ? registration_create(s->registry, &r) : registration_alter(s->registry, &r);
  return answer_status(s, status);
}

int registration_alter_request(server_handle* s) { return registration_change(s, false); }
int registration_create_request(server_handle* s) { return registration_change(s, true); }

int registration_delete_request(server_handle* s) {
  char table[REQ_NAME_SIZE];
  if (!read_names(s, table)) return answer_status(s, GVB_NET_FAILURE);
  // As with create and alter, the name is read off the channel before a read-only server refuses
  // the change.
  if (s->readonly) return answer_status(s, s->readonly_code);
  return answer_status(s, registration_delete(s->registry, table));
}

// Sends the status, then the record only after 0. A failed write turns a success into
// GVB_NET_FAILURE for the caller.
int answer_registration(server_handle* s, int status, const REGISTRATION& r) {
  send_status(s->channel, status);
  if (status == 0 && CH_write_registration(s->channel, &r) != 0) return GVB_NET_FAILURE;
  return status;
}

int registration_get_by_id_request(server_handle* s) {
  int32_t id = 0;
  if (CH_read_long(s->channel, &id) != 0) return answer_status(s, GVB_NET_FAILURE);
  REGISTRATION r{};
  // The worker fills r while the arguments are evaluated. This works because the record is passed
  // by reference and is read only in the function's body; passed by value, it could be copied
  // before the worker had run.
  return answer_registration(s, registration_get_by_id(s->registry, id, &r), r);
}

int registration_get_by_name_request(server_handle* s) {
  char table[REQ_NAME_SIZE];
  if (!read_names(s, table)) return answer_status(s, GVB_NET_FAILURE);
  REGISTRATION r{};
  return answer_registration(s, registration_get_by_name(s->registry, table, &r), r);
}

// Takes over the list: it is freed here after the answer, whatever the status, so callers must not
// use or free it afterwards.
int answer_registration_list(server_handle* s, int status, int32_t count, REGISTRATION* list) {
  const int result = answer_list(s, status, count, list, CH_write_registration_list);
  registration_list_free(count, list);
  return result;
}

int registration_get_list_request(server_handle* s) {
  REGISTRATION* list = nullptr;
  int32_t count = 0;
  const int status = registration_get_list(s->registry, REG_HIDDEN, 0, 1, &list, &count);
  return answer_registration_list(s, status, count, list);
}

int registration_get_diff_list_request(server_handle* s) {
  int32_t a = 0, b = 0;
  if (CH_read_long(s->channel, &a) != 0 || CH_read_long(s->channel, &b) != 0) return answer_status(s, GVB_NET_FAILURE);
  REGISTRATION* list = nullptr;
  int32_t count = 0;
  // Both numbers are handed to the registry in the order they arrived, and the list goes out in
  // the same form as that of RegistrationGetList.
  const int status = registration_get_diff_list(s->registry, a, b, &list, &count);
  return answer_registration_list(s, status, count, list);
}

int registration_get_dependent_request(server_handle* s) {
  char table[REQ_NAME_SIZE];
  if (!read_names(s, table)) return answer_status(s, GVB_NET_FAILURE);
  char** names = nullptr;
  int32_t count = 0;
  const int status = registration_get_dependent_tables(s->registry, table, &names, &count);
  send_status(s->channel, status);
  int result = status;
  // After 0 the client gets the count and then that many names. The loop condition ends the
  // writing at the first failure, so no further names go to a broken channel.
  if (status == 0) {
    if (CH_write_long(s->channel, count) != 0) result = GVB_NET_FAILURE;
    for (int32_t i = 0; i < count && result == 0; ++i)
      if (CH_write_dynamic_string(s->channel, names[i]) != 0) result = GVB_NET_FAILURE;
  }
  // Reached on success and failure alike, and only after the names have been written.
  dependent_tables_free(names, count);
  return result;
}

// A range's answer: status; after 0 the first id (unsigned) and the count granted.
int answer_range(server_handle* s, int status, int32_t first, int32_t count) {
  send_status(s->channel, status);
  if (status != 0) return status;
  // The id is held as a signed number but travels unsigned: a first id of -2147483648 goes out as
  // 2147483648. The count tells the client how many ids it really got, which need not be what was
  // asked for.
  if (CH_write_ulong(s->channel, static_cast<uint32_t>(first)) != 0 || CH_write_long(s->channel, count) != 0)
    return GVB_NET_FAILURE;
  return 0;
}

// A block of row ids for the connection's stream that inserts into the registration's table,
// sized by that stream (-107 without one).
int rowids_get_range_request(server_handle* s) {
  int32_t id = 0;
  if (CH_read_long(s->channel, &id) != 0) return answer_status(s, GVB_NET_FAILURE);
  int32_t wanted = 0;
  // The client sends no count. The lookup finds the inserting stream and sets wanted, so a missing
  // stream has to be answered before the registry is asked for ids.
  server_stream* stream = stream_rowid_block(s, id, &wanted);
  if (!stream) return answer_status(s, TENDR_NO_SUCH_STREAM);
  int32_t first = 0, count = 0;
  const int status = registration_get_rowid_range(s->registry, id, wanted, &first, &count);
  // The database's error detail is copied from the instance to the stream that needed the ids, so
  // it can be found with that stream. Other failures leave the stream's detail as it was.
  if (status == GVB_DBMS_ERROR) stream->xerr = DB_instance_get_xerr(s->instance);
  return answer_range(s, status, first, count);
}

int rowlock_set_stream_request(server_handle* s) {
  int32_t id = 0, mode = 0;
  if (CH_read_long(s->channel, &id) != 0 || CH_read_long(s->channel, &mode) != 0)
    return answer_status(s, GVB_NET_FAILURE);
  server_stream* stream = nullptr;
  // Any failure of the lookup is answered with the same code, whatever status stream_find itself
  // returned.
  if (stream_find(id, s, &stream) != 0 || !stream) return answer_status(s, TENDR_NO_SUCH_STREAM);
  // Clears what an earlier request left on the stream. It comes before the read-only test, so a
  // refused request also leaves the stream without an old error.
  stream_error_clear(stream);
  if (s->readonly) return answer_status(s, s->readonly_code);
  return answer_status(s, rowlock_set_stream(stream, mode));
}

int rowids_return_range_request(server_handle* s) {
  int32_t id = 0, count = 0;
  uint32_t first = 0;
  if (CH_read_long(s->channel, &id) != 0 || CH_read_long(s->channel, &count) != 0 ||
      CH_read_ulong(s->channel, &first) != 0)
    return answer_status(s, GVB_NET_FAILURE);
  // Undoes the conversion made when the range was granted: 2147483648 arrives unsigned and becomes
  // -2147483648 again. Note the argument order of the registry call, with the count before the
  // first id.
  return answer_status(s, registration_return_rowid_range(s->registry, id, count, static_cast<int32_t>(first)));
}

int rowids_get_range_by_name_request(server_handle* s) {
  char table[REQ_NAME_SIZE];
  int32_t wanted = 0;
  if (!read_names(s, table) || CH_read_long(s->channel, &wanted) != 0) return answer_status(s, GVB_NET_FAILURE);
  // A client's count: at least one id, at most a bounded range.
  if (wanted <= 0 || wanted > REG_MAX_ROWID_RANGE) return answer_status(s, GVB_INVALID_PARAM_VALUE);
  REGISTRATION r{};
  int32_t first = 0, count = 0;
  int status = registration_get_by_name(s->registry, table, &r);
  // The name only serves to find the registration's id; from there on the path is that of a
  // request by id. If the lookup fails, its status is the whole answer.
  if (status == 0) status = registration_get_rowid_range(s->registry, r.registration_id, wanted, &first, &count);
  return answer_range(s, status, first, count);
}

int rowids_return_range_by_name_request(server_handle* s) {
  char table[REQ_NAME_SIZE];
  int32_t first = 0, count = 0;
  // Here the first id comes before the count and is signed, while RowIdsReturnRange reads the
  // count first and the id unsigned. The two handlers' reads are therefore not interchangeable.
  if (!read_names(s, table) || CH_read_long(s->channel, &first) != 0 || CH_read_long(s->channel, &count) != 0)
    return answer_status(s, GVB_NET_FAILURE);
  REGISTRATION r{};
  int status = registration_get_by_name(s->registry, table, &r);
  if (status == 0) status = registration_return_rowid_range(s->registry, r.registration_id, count, first);
  return answer_status(s, status);
}

// RowLockAdd and RowLockRemove: every id is read before the answer, even when they cannot be kept.
int row_lock_change(server_handle* s, bool add) {
  char table[REQ_NAME_SIZE];
  int32_t n = 0, state = 0;
  // A negative number of ids cannot be followed by a list, so it is treated like a broken channel.
  if (!read_names(s, table) || CH_read_long(s->channel, &n) != 0 || n < 0) return answer_status(s, GVB_NET_FAILURE);
  std::vector<int32_t> ids;
  int status = read_arriving_ids(s->channel, n, &ids);
  // These two statuses end the request before the state is read. With any other status the state
  // is still taken off the channel, and the status is answered below without calling the worker.
  if (status == GVB_NET_FAILURE || status == GVB_SERVER_NO_MEMORY) return answer_status(s, status);
  if (CH_read_long(s->channel, &state) != 0) status = GVB_NET_FAILURE;
  int32_t count = 0;
  if (status == 0)
    status = add ? rowlock_add(s, table, n, ids.data(), state, &count) : rowlock_remove(s, table, n, ids.data(), state, &count);
  send_status(s->channel, status);
  // Unlike the other answers here, the extra value follows a failure and not a success. It is the
  // count the worker set, or 0 if the worker was never called.
  if (status != 0 && CH_write_long(s->channel, count) != 0) return GVB_NET_FAILURE;
  return status;
}

int row_lock_add_request(server_handle* s) { return row_lock_change(s, true); }
int row_lock_remove_request(server_handle* s) { return row_lock_change(s, false); }

int row_lock_get_request(server_handle* s) {
  char table[REQ_NAME_SIZE], user[REQ_NAME_SIZE] = {0};
  // Decides two things: whether a user name is read, and whether the names of the holders are sent
  // back.
  const bool by_user = s->request_code == CH_CMD_RowLockGetByUser;
  if (!read_names(s, table) || (by_user && !read_names(s, user))) return answer_status(s, GVB_NET_FAILURE);
  rowlock_list found{};
  const int status = rowlock_get(s, table, user, &found);
  send_status(s->channel, status);
  int result = status;
  if (status == 0) {
    // The answer is the count, the ids and then the holders. With two locks found, RowLockGet
    // sends 2, both ids and two names; RowLockGetByUser leaves the names out, since the client
    // named the user itself. An empty result is the count 0 alone.
    if (CH_write_long(s->channel, found.count) != 0) result = GVB_NET_FAILURE;
    if (result == 0 && found.count > 0 && CH_write_fid_array(s->channel, found.ids, found.count) != 0)
      result = GVB_NET_FAILURE;
    for (int32_t i = 0; !by_user && result == 0 && i < found.count; ++i)
      if (CH_write_dynamic_string(s->channel, found.users[i]) != 0) result = GVB_NET_FAILURE;
  }
  // Frees what the search put into the list, also after a failed search or write; the list was
  // zeroed beforehand.
  rowlock_list_free(&found);
  return result;
}

int object_lock_lock_request(server_handle* s) {
  GV_OBJECT_LOCK lock{};
  int16_t kind = 0;
  // The lock record comes first and the kind after it as a short. Both must arrive before
  // object_lock_add is called.
  if (CH_read_object_lock(s->channel, &lock) != 0 || CH_read_short(s->channel, &kind) != 0)
    return answer_status(s, GVB_NET_FAILURE);
  return answer_status(s, object_lock_add(s, &lock, kind));
}

int object_lock_unlock_request(server_handle* s) {
  GV_OBJECT_LOCK lock{};
  if (CH_read_object_lock(s->channel, &lock) != 0) return answer_status(s, GVB_NET_FAILURE);
  return answer_status(s, object_lock_delete(s, &lock, 0));
}

int object_lock_get_list_request(server_handle* s) {
  // The client sends a lock record as a pattern, and the worker gets it to choose the locks to
  // list.
  GV_OBJECT_LOCK example{};
  if (CH_read_object_lock(s->channel, &example) != 0) return answer_status(s, GVB_NET_FAILURE);
  GV_OBJECT_LOCK* list = nullptr;
  int32_t count = 0;
  const int status = object_lock_get_list(s, &example, &list, &count);
  // The result is held until the list has been freed, because the answer still reads from the
  // list.
  const int result = answer_list(s, status, count, list, CH_write_object_lock_list);
  object_lock_list_free(count, list);
  return result;
}

// The strings follow the order in which the handlers read, so a change to a handler's reads must
// be made here too. RowLockGet and RowLockGetByUser share a handler that looks at request_code.
constexpr request_entry kRequests[] = {
    {76, registration_alter_request, "r"},             // RegistrationAlter
    {77, registration_create_request, "r"},            // RegistrationCreate
    {78, registration_delete_request, "S"},            // RegistrationDelete
    {79, registration_get_by_id_request, "l"},         // RegistrationGetById
    {80, registration_get_by_name_request, "S"},       // RegistrationGetByName
    {81, registration_get_diff_list_request, "l l"},    // RegistrationGetDiffList
    {82, registration_get_list_request, ""},           // RegistrationGetList
    {83, rowids_get_range_request, "l"},               // RowIdsGetRange
    {84, rowids_return_range_request, "l l u"},        // RowIdsReturnRange
    {160, row_lock_add_request, "S l*I l"},            // RowLockAdd
    {161, row_lock_remove_request, "S l*I l"},         // RowLockRemove
    {162, row_lock_get_request, "S"},                  // RowLockGet
    {163, row_lock_get_request, "S S"},                // RowLockGetByUser
    {164, rowlock_set_stream_request, "#l l"},         // RowLockSetStream
    {196, object_lock_lock_request, "o h"},            // ObjectLockLock
    {197, object_lock_unlock_request, "o"},            // ObjectLockUnlock
    {198, object_lock_get_list_request, "o"},          // ObjectLockGetList
    {205, rowids_get_range_by_name_request, "S l"},    // RowIdsGetRangeByName
    {206, rowids_return_range_by_name_request, "S l l"},  // RowIdsReturnRangeByName
    {211, registration_get_dependent_request, "S"},    // RegistrationGetDependentTab
};

}  // namespace

// Returns a view of the static table, not a copy, so the caller has nothing to free.
std::span<const request_entry> registration_requests() { return kRequests; }
