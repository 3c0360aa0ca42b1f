// Log file requests.
#include <cstdlib>
#include <vector>

#include "svrsys/catalog/catalog_logfiles.h"
#include "tendr/obj_logfiles.h"
#include "tendr/req_answers.h"
#include "tendr/req_arrays.h"
#include "tendr/tendr_requests.h"

namespace {

// The most ids one LogGetIdList answer can carry. It is both the limit for the client's wish and
// the size of the array that receives the ids.
constexpr int32_t kLargestIdPiece = 1000;
// Taken from the record's own field so that the buffers follow its size. The operand of sizeof is
// not evaluated, so no LOGFILE is built.
constexpr size_t kLogNameSize = sizeof(LOGFILE{}.logfile_name);

// The value follows only after status 0; on any other status the client reads nothing more. A
// failed write is returned without sending another status.
int answer_long(server_handle* s, int status, int32_t value) {
  send_status(s->channel, status);
  if (status == 0 && CH_write_long(s->channel, value) != 0) return GVB_NET_FAILURE;
  return status;
}

int answer_logfile(server_handle* s, int status, const LOGFILE& logfile) {
  send_status(s->channel, status);
  if (status == 0 && CH_write_logfile(s->channel, &logfile) != 0) return GVB_NET_FAILURE;
  return status;
}

// Reads a descriptor or another long: false when it cannot be read.
bool read_long(server_handle* s, int32_t* value) { return CH_read_long(s->channel, value) == 0; }

int open_log(server_handle* s) {
  // The table starts empty because it is read only in modes 1 and 3, while log_open is passed it
  // in every mode.
  char name[kLogNameSize], table[kLogNameSize] = "";
  int32_t mode = 0, persistent = 0;
  // The mode must be read before the table, since it decides whether a table name is on the wire
  // at all. Mode 1 arrives as name, 1, table, persistent; mode 2 as name, 2, persistent.
  if (!read_names(s, name) || !read_long(s, &mode) || ((mode == 1 || mode == 3) && !read_names(s, table)) ||
      !read_long(s, &persistent))
    return answer_status(s, GVB_NET_FAILURE);
  int32_t descriptor = 0;
  const int status = log_open(s, name, table, nullptr, mode, persistent, &descriptor);
  send_status(s->channel, status);
  if (status != 0) return status;
  // In mode 2 the client did not send the table, so it is told the name before the descriptor:
  // status, table, descriptor. In other modes the descriptor follows the status directly.
  if (mode == 2 && CH_write_string(s->channel, table) != 0) return GVB_NET_FAILURE;
  return CH_write_long(s->channel, descriptor) == 0 ? 0 : GVB_NET_FAILURE;
}

int close_log(server_handle* s) {
  int32_t descriptor = 0;
  if (!read_long(s, &descriptor)) return answer_status(s, GVB_NET_FAILURE);
  return answer_status(s, log_close(s, descriptor));
}

int delete_log(server_handle* s) {
  char name[kLogNameSize];
  if (!read_names(s, name)) return answer_status(s, GVB_NET_FAILURE);
  return answer_status(s, log_delete(s, name));
}

int log_one_id(server_handle* s) {
  int32_t descriptor = 0, id = 0;
  if (!read_long(s, &descriptor) || !read_long(s, &id)) return answer_status(s, GVB_NET_FAILURE);
  // A single id takes the same worker as a whole list, as an array of one.
  return answer_status(s, log_add_ids(s, descriptor, &id, 1));
}

// LogIdList and LogDeleteIdList: every announced id is read (kept as it arrives) before the
// ids go to the worker at once.
int id_list_change(server_handle* s, int (*worker)(server_handle*, int32_t, const int32_t*, int32_t)) {
  int32_t descriptor = 0, count = 0;
  if (!read_long(s, &descriptor) || !read_long(s, &count)) return answer_status(s, GVB_NET_FAILURE);
  // An empty list is a success without calling the worker, so in this case the descriptor is not
  // checked either.
  if (count == 0) return answer_status(s, 0);
  std::vector<int32_t> ids;
  int status = read_arriving_ids(s->channel, count, &ids);
  // The worker is called once with the whole list, and only if reading gave 0; otherwise the
  // reader's code is the answer.
  if (status == 0) status = worker(s, descriptor, ids.data(), count);
  return answer_status(s, status);
}

// The two list requests have the same layout and differ only in the worker passed, so a change to
// id_list_change affects adding and deleting alike.
int log_id_list(server_handle* s) { return id_list_change(s, log_add_ids); }
int log_delete_id_list_request(server_handle* s) { return id_list_change(s, log_delete_id_list); }

int sort_log(server_handle* s) {
  char name[kLogNameSize];
  if (!read_names(s, name)) return answer_status(s, GVB_NET_FAILURE);
  int32_t count = 0;
  const int status = log_sort(s, name, &count);
  // The count starts at 0 and is sent only if the sort succeeded.
  return answer_long(s, status, count);
}

int log_count_request(server_handle* s) {
  int32_t descriptor = 0;
  if (!read_long(s, &descriptor)) return answer_status(s, GVB_NET_FAILURE);
  int32_t count = 0;
  const int status = log_count(s, descriptor, &count);
  return answer_long(s, status, count);
}

int set_log_type(server_handle* s) {
  char name[kLogNameSize];
  int32_t type = 0;
  if (!read_names(s, name) || !read_long(s, &type)) return answer_status(s, GVB_NET_FAILURE);
  return answer_status(s, log_set_type(s, name, type));
}

int combine_logs(server_handle* s) {
  char first[kLogNameSize], second[kLogNameSize], result[kLogNameSize];
  int32_t operation = 0;
  // The wire order is both source names, the result name, then the operation. All three names must
  // fit kLogNameSize buffers.
  if (!read_names(s, first, second, result) || !read_long(s, &operation)) return answer_status(s, GVB_NET_FAILURE);
  return answer_status(s, log_combine(s, first, second, result, operation));
}

int copy_log(server_handle* s) {
  char source[kLogNameSize], target[kLogNameSize];
  if (!read_names(s, source, target)) return answer_status(s, GVB_NET_FAILURE);
  return answer_status(s, log_copy(s, source, target));
}

int make_log_name(server_handle* s) {
  char name[kLogNameSize] = "";
  const int status = log_make_name(s, name);
  // The new name is in the server's code page and is converted in place for the client before it
  // is written. After a failure there is no name to send, so the conversion is skipped.
  if (status == 0 && s->client_codepage.convert) CODEPAGE_tocpg(name, sizeof name, &s->client_codepage);
  send_status(s->channel, status);
  if (status == 0 && CH_write_string(s->channel, name) != 0) return GVB_NET_FAILURE;
  return status;
}

int log_open_by_loginfo(server_handle* s) {
  LOGFILE logfile{};
  int32_t mode = 0;
  // A failed record read answers the reader's own code, while a failed read of the mode answers
  // GVB_NET_FAILURE.
  if (const int rc = CH_read_logfile(s->channel, &logfile); rc != 0) return answer_status(s, rc);
  if (!read_long(s, &mode)) return answer_status(s, GVB_NET_FAILURE);
  int32_t descriptor = 0;
  // The worker gets the record by pointer and the same object is sent back, so the client sees any
  // change made while opening. After status 0 the record precedes the descriptor.
  const int status = log_open_by_info(s, &logfile, mode, &descriptor);
  if (answer_logfile(s, status, logfile) != 0) return status;
  return CH_write_long(s->channel, descriptor) == 0 ? 0 : GVB_NET_FAILURE;
}

int log_get_by_name_request(server_handle* s) {
  char name[kLogNameSize];
  if (!read_names(s, name)) return answer_status(s, GVB_NET_FAILURE);
  LOGFILE logfile{};
  // The record goes in by reference, so it holds the lookup's result by the time answer_logfile
  // writes it, in whatever order the arguments are evaluated.
  return answer_logfile(s, log_get_by_name(s, name, &logfile), logfile);
}

int log_get_by_owner_request(server_handle* s) {
  char owner[REQ_NAME_SIZE];
  if (!read_names(s, owner)) return answer_status(s, GVB_NET_FAILURE);
  LOGFILE* list = nullptr;
  int32_t count = 0;
  const int status = log_get_by_owner(s, owner, &count, &list);
  // Releasing the list is left to answer_list_and_free, which is why no free follows here or in
  // the lookup by table.
  return answer_list_and_free(s, status, count, list, CH_write_logfile_list);
}

int log_get_by_table_request(server_handle* s) {
  char owner[REQ_NAME_SIZE], table[kLogNameSize];
  if (!read_names(s, owner, table)) return answer_status(s, GVB_NET_FAILURE);
  LOGFILE* list = nullptr;
  int32_t count = 0;
  const int status = log_get_by_table(s, owner, table, &count, &list);
  return answer_list_and_free(s, status, count, list, CH_write_logfile_list);
}

int log_get_open_loginfo(server_handle* s) {
  int32_t descriptor = 0;
  if (!read_long(s, &descriptor)) return answer_status(s, GVB_NET_FAILURE);
  LOGFILE logfile{};
  return answer_logfile(s, log_get_open_info(s, descriptor, &logfile), logfile);
}

// LogCreate, LogAlter and LogCountIds: a record whose failed read answers the reader's code.
int log_record_request(server_handle* s) {
  LOGFILE logfile{};
  if (const int rc = CH_read_logfile(s->channel, &logfile); rc != 0) return answer_status(s, rc);
  // The reply depends on the request: creation returns the record, alteration only a status, and
  // counting a long.
  switch (s->request_code) {
    case CH_CMD_LogCreate: return answer_logfile(s, log_create(s, &logfile), logfile);
    case CH_CMD_LogAlter: return answer_status(s, log_alter(s, &logfile));
    // Reached for LogCountIds, the only other number that kRequests sends to this handler. A
    // further number routed here would also be treated as a count.
    default: {
      int32_t count = 0;
      const int status = log_count_ids(s, &logfile, &count);
      return answer_long(s, status, count);
    }
  }
}

int log_get_id_list_request(server_handle* s) {
  int32_t descriptor = 0, wanted = 0;
  if (!read_long(s, &descriptor) || !read_long(s, &wanted)) return answer_status(s, GVB_NET_FAILURE);
  // The wish is brought into the range 0 to 1000 before the worker sees it: 5000 becomes 1000 and
  // -1 becomes 0. Without the upper limit the worker could be told to fill more than the array
  // holds.
  if (wanted > kLargestIdPiece) wanted = kLargestIdPiece;
  if (wanted < 0) wanted = 0;
  int32_t ids[kLargestIdPiece];
  int32_t count = 0;
  const int status = log_get_id_list(s, descriptor, wanted, ids, &count);
  send_status(s->channel, status);
  // DB_LOG_FINISHED is not a failure here: the count and any ids follow it just as after 0, so a
  // client must read them before it stops asking.
  if (status != 0 && status != DB_LOG_FINISHED) return status;
  if (CH_write_long(s->channel, count) != 0) return GVB_NET_FAILURE;
  // With no ids the answer ends after the count of 0.
  if (count > 0 && CH_write_fid_array(s->channel, ids, count) != 0) return GVB_NET_FAILURE;
  // Returns DB_LOG_FINISHED as it is, although the answer was written in full.
  return status;
}

// GetEnvelopeByLog: the envelope and the z range as six doubles after status 0.
int envelope_by_log_request(server_handle* s) {
  char name[kLogNameSize];
  GV_SQL_CONSTRUCT construct{};
  const bool named = read_names(s, name);
  // The construct stands first in the condition so that it is read even when the name failed; with
  // named in front, the read would be skipped.
  const bool read = CH_read_construct(s->channel, &construct) == 0 && named;
  GV_ENVELOPE envelope{};
  double zmin = 0, zmax = 0;
  const int status = read ? envelope_get_by_log(s, name, &construct, &envelope, &zmin, &zmax) : GVB_NET_FAILURE;
  // Done before the answer and for every status, so none of the returns below has to release the
  // construct.
  GVS_construct_release(&construct);
  send_status(s->channel, status);
  if (status != 0) return status;
  // This order is the wire format, the same as for a layer's envelope: the four envelope bounds,
  // then the z range.
  const double values[6] = {envelope.minx, envelope.miny, envelope.maxx, envelope.maxy, zmin, zmax};
  for (const double value : values)
    if (CH_write_lfloat(s->channel, value) != 0) return GVB_NET_FAILURE;
  return 0;
}

int log_access_request(server_handle* s) {
  char owner[REQ_NAME_SIZE], user[REQ_NAME_SIZE];
  if (!read_names(s, owner, user)) return answer_status(s, GVB_NET_FAILURE);
  // Granting and revoking carry the same two names, owner before user, so only the request code
  // tells them apart.
  const bool grant = s->request_code == CH_CMD_LogGrantAccess;
  return answer_status(s, grant ? log_grant_access(s, owner, user) : log_revoke_access(s, owner, user));
}

// Here g stands for a log file record, and O for the table name that open_log reads only in modes
// 1 and 3. "l l*I" is a descriptor, a count and that many ids. Each pattern has to agree with the
// reads of its handler, so the two are changed together.
constexpr request_entry kRequests[] = {
    {15, open_log, "S l O l"},                      // OpenLog
    {16, close_log, "l"},                           // CloseLog
    {17, delete_log, "S"},                          // DeleteLog
    {18, log_one_id, "l l"},                        // LogId
    {19, log_id_list, "l l*I"},                     // LogIdList
    {33, sort_log, "S"},                            // SortLog
    {34, log_count_request, "l"},                   // LogCount
    {36, envelope_by_log_request, "S C"},            // GetEnvelopeByLog
    {38, set_log_type, "S l"},                      // SetLogType
    {39, combine_logs, "S S S l"},                  // CombineLogs
    {40, copy_log, "S S"},                          // CopyLog
    {41, make_log_name, ""},                        // MakeLogName
    {150, log_open_by_loginfo, "g l"},              // LogOpenByLoginfo
    {151, log_get_by_name_request, "S"},            // LogGetByName
    {152, log_get_by_owner_request, "S"},           // LogGetByOwner
    {153, log_get_by_table_request, "S S"},         // LogGetByTable
    {154, log_get_open_loginfo, "l"},               // LogGetOpenLoginfo
    {155, log_record_request, "g"},                 // LogCreate
    {156, log_record_request, "g"},                 // LogAlter
    {157, log_record_request, "g"},                 // LogCountIds
    {158, log_get_id_list_request, "l l"},          // LogGetIdList
    {159, log_delete_id_list_request, "l l*I"},     // LogDeleteIdList
    {192, log_access_request, "S S"},               // LogGrantAccess
    {193, log_access_request, "S S"},               // LogRevokeAccess
};

}  // namespace

// Hands out a view of the static table, not a copy, and nothing needs to be released.
std::span<const request_entry> logfile_requests() { return kRequests; }
