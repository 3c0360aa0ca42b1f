// The row-lock interface: row locking is off in this system.
#include "svrsys/layer/layer_row_lock.h"

extern "C" {

// The return value only says that the query ran; the answer is in the status, which a caller has
// to read.
int DB_row_lock_is_enable(const REGISTRATION*, int32_t* status) {
  if (status) *status = DB_NOT_SUPPORTED;
  return 0;
}
int DB_row_lock_set_reginfo(DB_STREAM*, const REGISTRATION*) { return 0; }
// The requested flags are not read; a caller learns from flags_in_force, when it passes one, that
// none took hold.
int DB_stream_set_rowlocking(DB_STREAM*, int32_t, int32_t* flags_in_force) {
  if (flags_in_force) *flags_in_force = 0;
  return 0;
}
int DB_stream_get_rowlocking(DB_STREAM*, int32_t* flags) {
  if (flags) *flags = 0;
  return 0;
}
int DB_row_lock_init(DB_STREAM*, void*, int32_t) { return 0; }
int DB_row_lock_add(DB_STREAM*, int32_t, const int32_t*, int32_t) { return 0; }
int db_row_lock_add_by_query(DB_STREAM*, const char*) { return 0; }
int DB_row_lock_flush(DB_STREAM*) { return 0; }
int DB_row_lock_remove_by_ids(DB_STREAM*, int32_t, const int32_t*, int32_t) { return 0; }
int DB_row_lock_remove_by_query(DB_STREAM*, int32_t, const char*) { return 0; }
// The further arguments are not looked at, so variables whose addresses a caller passes keep their
// values and must be initialised beforehand.
int DB_row_lock_conflict_by_query(DB_STREAM*, ...) { return 0; }
int DB_row_lock_conflict_by_ids(DB_STREAM*, ...) { return 0; }
int DB_row_lock_get_where(DB_STREAM*, ...) { return 0; }
int DB_row_lock_get_by_user(DB_STREAM*, ...) { return 0; }
int DB_row_lock_table_create(DB_INSTANCE*, ...) { return 0; }
int DB_row_lock_table_drop(DB_INSTANCE*, ...) { return 0; }
int DB_row_lock_table_truncate(DB_INSTANCE*, ...) { return 0; }

}  // extern "C"
