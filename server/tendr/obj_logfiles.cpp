// Log-file workers.
#include "tendr/obj_logfiles.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "svrsys/catalog/catalog_logfiles.h"
#include "svrsys/layer/layer_info.h"
#include "tendr/obj_worker.h"

namespace {

// Runs a client's log-file requests on the connection's instance and hands results back through
// the caller's pointers. Failures from the database layer go through captured before they are
// returned. log_open and log_open_by_info yield the descriptor that the id calls,
// log_get_open_info, log_count and log_close take; the other workers find a log file by name,
// owner, table or LOGFILE record. Counts are gathered in a local int first, so each worker decides
// what its caller sees after a failure. copy_text, used where log_open builds its record, cuts
// text to the field's size and turns null into an empty string.
template <size_t N>
void copy_text(char (&field)[N], const char* text) {
  std::snprintf(field, N, "%s", text ? text : "");
}

}  // namespace

extern "C" {

int log_create(server_handle* s, LOGFILE* logfile) { return captured(s, DB_log_create(s->instance, logfile)); }
int log_delete(server_handle* s, const char* name) { return captured(s, DB_log_delete(s->instance, name)); }
int log_alter(server_handle* s, LOGFILE* logfile) { return captured(s, DB_log_alter(s->instance, logfile)); }

int log_get_by_name(server_handle* s, const char* name, LOGFILE* logfile) {
  return captured(s, DB_log_get_by_name(s->instance, name, logfile));
}

// The count is passed on only with status 0, so a caller that walks the list by its count reads
// nothing from it after a failure.
int log_get_by_owner(server_handle* s, const char* owner, int32_t* count, LOGFILE** list) {
  int n = 0;
  const int status = captured(s, DB_log_get_by_owner(s->instance, owner, list, &n));
  *count = status == 0 ? n : 0;
  return status;
}

int log_get_by_table(server_handle* s, const char* owner, const char* table, int32_t* count, LOGFILE** list) {
  int n = 0;
  const int status = captured(s, DB_log_get_by_table(s->instance, owner, table, list, &n));
  *count = status == 0 ? n : 0;
  return status;
}

int log_get_open_info(server_handle* s, int32_t descriptor, LOGFILE* logfile) {
  return captured(s, DB_log_get_by_fdes(s->instance, descriptor, logfile));
}

// Only a negative status is reported, a positive one becomes 0. The count is stored either way and
// stays 0 when the database call sets none.
int log_count_ids(server_handle* s, LOGFILE* logfile, int32_t* count) {
  int n = 0;
  const int status = captured(s, DB_log_count(s->instance, logfile, &n));
  *count = n;
  return status < 0 ? status : 0;
}

// DB_LOG_FINISHED arrives together with the last ids, so it is returned past captured and not
// treated as a failure. The caller must use the count before it stops on that status.
int log_get_id_list(server_handle* s, int32_t descriptor, int32_t maximum, int32_t* ids, int32_t* count) {
  int n = 0;
  const int status = DB_log_get_id_list(s->instance, descriptor, maximum, ids, &n);
  *count = n;
  return status == DB_LOG_FINISHED ? status : captured(s, status);
}

int log_delete_id_list(server_handle* s, int32_t descriptor, const int32_t* ids, int32_t count) {
  return captured(s, DB_log_delete_id_list(s->instance, descriptor, ids, count));
}

int log_add_ids(server_handle* s, int32_t descriptor, const int32_t* ids, int32_t count) {
  return captured(s, DB_log_add_id_list(s->instance, descriptor, ids, count));
}

int log_close(server_handle* s, int32_t descriptor) { return captured(s, DB_log_close(s->instance, descriptor)); }

int log_copy(server_handle* s, const char* source, const char* target) {
  return captured(s, DB_log_copy(s->instance, source, target));
}

int log_make_name(server_handle* s, char* name) { return captured(s, DB_log_make_name(s->instance, name)); }

int log_grant_access(server_handle* s, const char* owner, const char* user) {
  return captured(s, DB_log_grant_access(s->instance, owner, user));
}

int log_revoke_access(server_handle* s, const char* owner, const char* user) {
  return captured(s, DB_log_revoke_access(s->instance, owner, user));
}

// The table argument changes direction with the mode: modes 1 and 3 read it to find the layer,
// mode 2 writes it. The descriptor is stored only when every step has succeeded.
int log_open(server_handle* s, const char* name, char* table, const char* column, int32_t mode, int32_t persistent,
             int32_t* descriptor) {
  (void)column;  // the layer's own spatial column is the one its log files name
  LOGFILE logfile{};
  copy_text(logfile.logfile_name, name);
  // Only the exact value 1 asks for a persistent log file; a 2, for example, leaves the bit clear.
  logfile.flags = DB_LOG_TARGET_LAYER | (persistent == 1 ? DB_LOG_PERSISTENT : 0);
  // These modes need the target table and column in the record before the open, and a table
  // without a layer ends the request while nothing is open yet.
  if (mode == 1 || mode == 3) {
    LAYER* layer = nullptr;
    const int status = DB_layer_get_info_by_table_name(s->instance, nullptr, table, nullptr, nullptr, &layer);
    if (status != 0) return captured(s, status);
    copy_text(logfile.target_table, table);
    copy_text(logfile.target_column, layer->spatial_column);
  }
  int opened = 0;
  int status = DB_log_open(s->instance, &logfile, mode, &opened);
  if (status != 0) return captured(s, status);
  // In mode 2 the record went in with a name and flags only, so the target table has to be read
  // back through the new descriptor.
  if (mode == 2) {
    status = DB_log_get_by_fdes(s->instance, opened, &logfile);
    if (status != 0) return captured(s, status);
    // The bound is the size of the record's field, because table is a bare pointer here; the
    // caller's buffer must be at least that large.
    std::snprintf(table, sizeof logfile.target_table, "%s", logfile.target_table);
  }
  *descriptor = opened;
  return 0;
}

// After the open the caller's record is filled again from the descriptor, so it shows the log file
// as opened rather than as requested.
int log_open_by_info(server_handle* s, LOGFILE* logfile, int32_t mode, int32_t* descriptor) {
  int opened = 0;
  int status = DB_log_open(s->instance, logfile, mode, &opened);
  if (status == 0) status = DB_log_get_by_fdes(s->instance, opened, logfile);
  if (status != 0) return captured(s, status);
  *descriptor = opened;
  return 0;
}

// log_count_ids works on a record, so the descriptor is first turned into one. The count is zeroed
// before that, which covers a descriptor that is not found.
int log_count(server_handle* s, int32_t descriptor, int32_t* count) {
  *count = 0;
  LOGFILE logfile{};
  const int status = DB_log_get_by_fdes(s->instance, descriptor, &logfile);
  if (status != 0) return captured(s, status);
  return log_count_ids(s, &logfile, count);
}

int log_sort(server_handle* s, const char* name, int32_t* count) {
  int n = 0;
  const int status = captured(s, DB_log_sort(s->instance, name, &n));
  *count = status < 0 ? 0 : n;
  return status < 0 ? status : 0;
}

// The stored record is read, changed in its flags alone and written back, so the log file's other
// fields survive.
int log_set_type(server_handle* s, const char* name, int32_t type) {
  LOGFILE logfile{};
  int status = DB_log_get_by_name(s->instance, name, &logfile);
  if (status != 0) return captured(s, status);
  // Persistent adds its bit and keeps the rest. Temporary keeps nothing but the two target bits,
  // so flags other than the persistent one are cleared as well.
  if (type == LOG_TYPE_PERSISTENT) logfile.flags |= DB_LOG_PERSISTENT;
  else if (type == LOG_TYPE_TEMPORARY) logfile.flags &= DB_LOG_TARGET_TABLE | DB_LOG_TARGET_LAYER;
  else return GVB_INVALID_PARAM_VALUE;
  return captured(s, DB_log_alter(s->instance, &logfile));
}

// Count and status share the return value: 12 means a result of 12 ids, a negative number a
// failure.
int log_combine(server_handle* s, const char* first, const char* second, const char* result, int32_t operation) {
  int count = 0;
  const int status = captured(s, DB_log_combine(s->instance, first, second, result, operation, &count));
  return status < 0 ? status : count;
}

}  // extern "C"
