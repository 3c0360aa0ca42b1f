// Updates and deletes of a table's rows through a stream: the common start of every change
// (write transaction, registration, rights), the automatic area lock around a change of a
// layer's rows, and the deletion of one row.
#include "tendr/stream_update.h"

#include "svrsys/db_instance.h"
#include "svrsys/db_trans.h"
#include "svrsys/layer/layer_extent.h"
#include "svrsys/layer/layer_update.h"
#include "svrsys/shm/sm_locks.h"
#include "tendr/obj_registry.h"
#include "tendr/tendr_requests.h"

int stream_area_lock::take(server_stream* owner, int32_t layer, const int32_t envelope[4]) {
  release();
  if (layer <= 0 || envelope[2] < envelope[0] || envelope[3] < envelope[1]) return 0;
  const SM_ENVELOPE area{envelope[0], envelope[1], envelope[2], envelope[3]};
  const int rc = SM_autolock_add(owner->owner->shm, layer, &area);
  if (rc == 0) {
    stream = owner;
    layer_id = layer;
  }
  return rc;
}

void stream_area_lock::release() {
  if (stream) SM_autolock_delete(stream->owner->shm, layer_id);
  stream = nullptr;
}

int stream_instance_failure(server_stream* st, int status) {
  if (status != 0) st->xerr = DB_instance_get_xerr(st->owner->instance);
  return status;
}

int stream_db_failure(server_stream* st, int status) {
  if (status != 0) stream_error_capture(st);
  return status;
}

int stream_rollback(server_stream* st, int status) {
  if (status != 0) DB_trans_updt_rollback(st->owner->instance);
  return status;
}

int stream_write_start(server_stream* st, const char* table, const stream_write_rules& rules) {
  server_handle* s = st->owner;
  if (const int rc = DB_trans_defwr_start(s->instance); rc != 0) return stream_instance_failure(st, rc);
  st->registration = REGISTRATION{};
  const int found = stream_registration_get(s, table, &st->registration);
  if (found == REG_NOT_REGISTERED && rules.unregistered_allowed) {
    st->registration = REGISTRATION{};
    return 0;
  }
  if (found != 0) return found;
  const REGISTRATION& r = st->registration;
  if (rules.refuse_view && (r.object_flags & REG_VIEW)) return STREAM_TABLE_IS_VIEW;
  if ((r.privileges & rules.permissions) != rules.permissions) return REG_NO_PERMISSION;
  if (registration_is_app_locked(s, &r, REG_LOCKED_DATA)) return REG_PROTECTED;
  return 0;
}

namespace {

// A row of a table that is not versioned: its area locked while it goes.
int delete_plain_row(server_stream* st, int32_t row_id) {
  const REGISTRATION& r = st->registration;
  stream_area_lock lock;
  if ((r.object_flags & REG_HAS_LAYER) && !(r.object_flags & REG_ROW_LOCKING)) {
    int32_t envelope[4] = {0, 0, -1, -1}, layer_id = 0;
    const int rc = DB_envelope_get_delete(st->db, &r, row_id, envelope, &layer_id);
    if (rc != 0 && rc != TENDR_NO_SUCH_ROW) return stream_rollback(st, stream_db_failure(st, rc));
    if (rc == 0) {
      if (const int locked = lock.take(st, layer_id, envelope); locked != 0) return stream_rollback(st, locked);
    }
  }
  return stream_rollback(st, stream_db_failure(st, DB_stream_delete_row(st->db, &r, row_id)));
}

}  // namespace

int delete_row(server_stream* st, const char* table, int32_t row_id) {
  const int started = stream_write_start(st, table, {true, STREAM_MAY_DELETE, false});
  if (started != 0) return started;
  const REGISTRATION& r = st->registration;
  if (r.object_flags & REG_ROWID_BY_SYSTEM) {
    if (const int rc = registration_reserve_rowids(st->owner->registry, r.registration_id); rc != 0) return rc;
  }
  if (r.object_flags & REG_MULTIVERSION) return TENDR_NOT_SUPPORTED;
  return delete_plain_row(st, row_id);
}
