// Row-lock workers: the checks of each request, then the database layer's availability test.
#include <cstdlib>

#include "svrsys/layer/layer_row_lock.h"
#include "tendr/obj_registry.h"
#include "tendr/obj_rowlocks.h"
#include "tendr/tendr_server.h"
#include "tendr/tendr_stream.h"

namespace {

// The four table requests go through checked, each with its own Checks record, and the first
// refusal becomes the answer. Ids, state and query arguments are not read, and an output count or
// list is cleared before the checks. Stream switching bypasses checked and works on the stream's
// own database handle.
constexpr int32_t kSelect = 2, kUpdate = 4, kInsert = 8, kDelete = 0x10;
constexpr int kOnView = -251;

struct Checks {
  bool read_only;
  bool refuse_view;
  int32_t permission;  // any of these bits
  bool needs_rowid_column;
};

int checked(server_handle* s, const char* table, const Checks& c) {
  if (c.read_only && s->readonly) return s->readonly_code;
  REGISTRATION r{};
  if (const int rc = registration_get_by_name(s->registry, table, &r)) return rc;
  if (c.refuse_view && (r.object_flags & REG_VIEW)) return kOnView;
  // One shared bit is enough: for update or insert the mask is 4 | 8 = 12, so privileges of 4
  // pass, while privileges of 2 give 0 and are refused.
  if ((r.privileges & c.permission) == 0) return REG_NO_PERMISSION;
  if (c.needs_rowid_column && !(r.object_flags & REG_ROWID_COLUMN)) return ROWLOCK_NO_ROWID_COLUMN;
  int32_t available = 0;
  // The code written here becomes the request's result; rowlock_set_stream reads 0 from the same
  // call as available.
  DB_row_lock_is_enable(&r, &available);
  return available;
}

}  // namespace

extern "C" {

int rowlock_add(server_handle* s, const char* table, int32_t, const int32_t*, int32_t, int32_t* out_count) {
  *out_count = 0;
  return checked(s, table, {true, true, kUpdate | kInsert, true});
}

int rowlock_remove(server_handle* s, const char* table, int32_t, const int32_t*, int32_t, int32_t* out_count) {
  *out_count = 0;
  return checked(s, table, {true, true, kUpdate | kDelete, false});
}

int rowlock_remove_by_query(server_handle* s, const char* table, int32_t, const char*) {
  return checked(s, table, {false, false, kUpdate | kDelete, false});
}

int rowlock_get(server_handle* s, const char* table, const char*, rowlock_list* list) {
  *list = rowlock_list{};
  return checked(s, table, {false, true, kSelect, false});
}

void rowlock_list_free(rowlock_list* list) {
  // The strings go before the array that holds them, and a null array skips the loop whatever the
  // count says.
  for (int32_t i = 0; list->users && i < list->count; ++i) std::free(list->users[i]);
  std::free(list->users);
  std::free(list->ids);
  *list = rowlock_list{};
}

}  // extern "C"

int rowlock_set_stream(server_stream* stream, int32_t mode) {
  int32_t in_force = 0;
  if (const int rc = DB_stream_set_rowlocking(stream->db, mode, &in_force)) return rc;
  stream->rowlocking = in_force;
  int32_t unavailable = 0;
  DB_row_lock_is_enable(nullptr, &unavailable);
  if (unavailable != 0) return 0;  // the database offers no row locking: nothing to start
  // Reached only when the availability code is 0; a failure's detail is captured on the stream, as
  // no server_handle is passed in.
  if (const int rc = DB_row_lock_init(stream->db, nullptr, mode)) {
    stream_error_capture(stream);
    return rc;
  }
  return 0;
}
