// Row operations on a table as a whole: deletes by a where clause or by listed ids (in the
// stream's state on a multiversioned table), and on a multiversioned table the restore, copy
// and equivalence of rows between the stream's two states. None commits: the work is
// committed with what follows, and every failure rolls it back.
#include <cstring>
#include <string>

#include "gm/gm81.h"
#include "svrsys/layer/layer_delete.h"
#include "svrsys/layer/layer_extent.h"
#include "svrsys/layer/layer_info.h"
#include "system/gvs_shape_errors.h"
#include "tendr/obj_registry.h"
#include "tendr/stream_update.h"
#include "tendr/tendr_requests.h"

namespace {

enum class RowOperation { delete_where, delete_by_ids, restore, copy, equivalence, unequivalence };

bool is_delete(RowOperation op) { return op == RowOperation::delete_where || op == RowOperation::delete_by_ids; }

// The common start and the checks of an operation.
int row_operation_start(server_stream* st, const char* table, RowOperation op) {
  const int rc = stream_write_start(
      st, table, {is_delete(op), STREAM_MAY_DELETE, op == RowOperation::delete_where});
  if (rc != 0) return rc;
  const REGISTRATION& r = st->registration;
  if (!is_delete(op) && !(r.object_flags & REG_MULTIVERSION)) return STREAM_NOT_MULTIVERSION;
  const bool reserves = is_delete(op) || op == RowOperation::restore;
  if (reserves && (r.object_flags & REG_ROWID_BY_SYSTEM))
    return registration_reserve_rowids(st->owner->registry, r.registration_id);
  return 0;
}

// The system envelope of the rows a where clause selects in the layer; empty when none.
int where_envelope(server_stream* st, const char* table, const char* where, int32_t envelope[4], int32_t* layer_id) {
  LAYER* layer = nullptr;
  if (const int rc = DB_layer_get_info_by_table_name(st->owner->instance, st->db, table, nullptr, st->user, &layer);
      rc != 0)
    return stream_db_failure(st, rc);
  std::string name = table, clause = where ? where : "";
  char* tables[] = {name.data()};
  GV_SQL_CONSTRUCT construct{1, tables, clause.empty() ? nullptr : clause.data()};
  GV_ENVELOPE found{2147483647.0, 2147483647.0, 0.0, 0.0};
  double zmin = 0, zmax = 0;
  const int rc = DB_layer_calculate_envelope(st->owner->instance, layer, &construct, nullptr, 0, &found, &zmin, &zmax);
  if (rc != 0) return stream_instance_failure(st, rc);
  *layer_id = layer->layer_id;
  if (found.minx > found.maxx || found.miny > found.maxy) {
    envelope[0] = envelope[1] = 2147483647;
    envelope[2] = envelope[3] = 0;
    return 0;
  }
  const GmPlaneEnvelope plane{found.minx, found.miny, found.maxx, found.maxy};
  GmEnvelope system{};
  if (const int shape_error = GmsEnvelopeToSystem(layer->coordref, &plane, &system); shape_error != 0)
    return GVS_map_shape_error_to_gvb(shape_error);
  envelope[0] = system.minx;
  envelope[1] = system.miny;
  envelope[2] = system.maxx;
  envelope[3] = system.maxy;
  return 0;
}

// The system envelope of listed rows of the layer.
int ids_envelope(server_stream* st, const char* table, const int32_t* ids, int32_t count, int32_t envelope[4],
                 int32_t* layer_id) {
  LAYER* layer = nullptr;
  if (const int rc = DB_layer_get_info_by_table_name(st->owner->instance, st->db, table, nullptr, st->user, &layer);
      rc != 0)
    return stream_db_failure(st, rc);
  *layer_id = layer->layer_id;
  return stream_db_failure(st, DB_envelope_get_id_list(st->db, &st->registration, layer, ids, count, envelope));
}

// A delete of a table that is not versioned: a layer's rows have their area locked meanwhile.
int delete_plain(server_stream* st, const char* table, const char* where, const int32_t* ids, int32_t count) {
  const REGISTRATION& r = st->registration;
  stream_area_lock lock;
  if (r.registration_id != 0 && (r.object_flags & REG_HAS_LAYER) && !(r.object_flags & REG_ROW_LOCKING)) {
    int32_t envelope[4] = {0, 0, -1, -1}, layer_id = 0;
    const int rc = ids ? ids_envelope(st, table, ids, count, envelope, &layer_id)
                       : where_envelope(st, table, where, envelope, &layer_id);
    if (rc != 0) return rc;
    if (const int locked = lock.take(st, layer_id, envelope); locked != 0) return locked;
  }
  const int rc = ids ? DB_stream_delete_by_ids(st->db, &r, ids, count) : DB_stream_delete_where(st->db, table, where);
  return stream_db_failure(st, rc);
}

// Deletes by a where clause (ids null) or by listed ids.
int delete_rows(server_stream* st, const char* table, const char* where, const int32_t* ids, int32_t count) {
  const RowOperation op = ids ? RowOperation::delete_by_ids : RowOperation::delete_where;
  int rc = row_operation_start(st, table, op);
  if (rc == 0)
    rc = (st->registration.object_flags & REG_MULTIVERSION) ? TENDR_NOT_SUPPORTED
                                                            : delete_plain(st, table, where, ids, count);
  if (rc != 0 && st->xerr.error_code == 0) stream_error_capture(st);
  return stream_rollback(st, rc);
}

}  // namespace

int stream_delete_where(server_stream* st, const char* table, const char* where) {
  return delete_rows(st, table, where, nullptr, 0);
}

int stream_delete_by_ids(server_stream* st, const char* table, const int32_t* ids, int32_t count) {
  static const int32_t none = 0;
  return delete_rows(st, table, nullptr, ids ? ids : &none, count);
}

int stream_restore_rows(server_stream* st, const char* table, const int32_t*, int32_t) {
  const int rc = row_operation_start(st, table, RowOperation::restore);
  return stream_rollback(st, rc != 0 ? rc : TENDR_NOT_SUPPORTED);
}

int stream_copy_state_rows(server_stream* st, const char* table, const int32_t*, int32_t) {
  const int rc = row_operation_start(st, table, RowOperation::copy);
  return stream_rollback(st, rc != 0 ? rc : TENDR_NOT_SUPPORTED);
}

int stream_equivalence_rows(server_stream* st, const char* table, const int32_t*, int32_t, int16_t) {
  const int rc = row_operation_start(st, table, RowOperation::equivalence);
  return stream_rollback(st, rc != 0 ? rc : TENDR_NOT_SUPPORTED);
}

int stream_unequivalence_rows(server_stream* st, const char* table, const int32_t*, int32_t, int16_t) {
  const int rc = row_operation_start(st, table, RowOperation::unequivalence);
  return stream_rollback(st, rc != 0 ? rc : TENDR_NOT_SUPPORTED);
}
