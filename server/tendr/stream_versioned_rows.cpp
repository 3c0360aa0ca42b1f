// Row operations on a table as a whole: deletes by a where clause or by listed ids (in the
// stream's state on a multiversioned table), and on a multiversioned table the restore, copy
// and equivalence of rows between the stream's two states. None commits: the work is
// committed with what follows, and every failure rolls it back.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "gm/gm81.h"
#include "svrsys/catalog/catalog_fold.h"
#include "svrsys/catalog/catalog_multiversion.h"
#include "svrsys/db_names.h"
#include "svrsys/layer/layer_delete.h"
#include "svrsys/layer/layer_extent.h"
#include "svrsys/layer/layer_info.h"
#include "system/gvs_shape_errors.h"
#include "tendr/obj_registry.h"
#include "tendr/obj_states.h"
#include "tendr/stream_update.h"

namespace {

enum class RowOperation { delete_where, delete_by_ids, restore, copy, equivalence, unequivalence };

bool is_delete(RowOperation op) { return op == RowOperation::delete_where || op == RowOperation::delete_by_ids; }

// The common start and the checks of an operation.
int row_operation_start(server_stream* st, const char* table, RowOperation op) {
  const bool deletes = is_delete(op);
  // The table's kind is known before its state is locked.
  static const char* const kActions[] = {"delete rows", "delete rows", "restore rows", "copy rows",
                                         "make rows equivalent", "end rows' equivalence"};
  const int rc = stream_write_start(st, table, {deletes, STREAM_MAY_DELETE, op == RowOperation::delete_where,
                                                deletes ? STREAM_MAY_INSERT : 0, kActions[static_cast<int>(op)]});
  if (rc != 0) return rc;
  const REGISTRATION& r = st->registration;
  int status = 0;
  if (!deletes && !(r.object_flags & REG_MULTIVERSION)) status = STREAM_NOT_MULTIVERSION;
  const bool reserves = deletes || op == RowOperation::restore;
  if (status == 0 && reserves && (r.object_flags & REG_ROWID_BY_SYSTEM))
    status = registration_reserve_rowids(st->owner->registry, r.registration_id);
  if (status != 0) stream_state_unlock(st);
  return status;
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
  if (stream_write_autolocks(st)) {
    int32_t envelope[4] = {0, 0, -1, -1}, layer_id = 0;
    const int rc = ids ? ids_envelope(st, table, ids, count, envelope, &layer_id)
                       : where_envelope(st, table, where, envelope, &layer_id);
    if (rc != 0) return rc;
    if (const int locked = stream_autolock_widen(st, layer_id, envelope); locked != 0) return locked;
  }
  const int rc = ids ? DB_stream_delete_by_ids(st->db, &r, ids, count) : DB_stream_delete_where(st->db, table, where);
  stream_autolock_release(st);
  return stream_db_failure(st, rc);
}

// A delete of a multiversioned table in the stream's state.
int delete_versioned(server_stream* st, const char* table, const char* where, const int32_t* ids, int32_t count) {
  int rc = stream_write_state_query(st, table, where);
  if (rc == 0) {
    rc = ids ? DB_stream_delete_state_by_ids(st->db, &st->registration, ids, count, st->version_query)
             : DB_stream_delete_state_where(st->db, &st->registration, where, st->version_query);
    stream_db_failure(st, rc);
  }
  if (rc == 0) rc = stream_instance_failure(st, mark_table_modified(st->owner, &st->registration, &st->states[0]));
  stream_version_query_free(st);
  return rc;
}

// Deletes by a where clause (ids null) or by listed ids.
int delete_rows(server_stream* st, const char* table, const char* where, const int32_t* ids, int32_t count) {
  const RowOperation op = ids ? RowOperation::delete_by_ids : RowOperation::delete_where;
  int rc = row_operation_start(st, table, op);
  if (rc == 0)
    rc = (st->registration.object_flags & REG_MULTIVERSION) ? delete_versioned(st, table, where, ids, count)
                                                            : delete_plain(st, table, where, ids, count);
  if (rc != 0 && st->xerr.error_code == 0) stream_error_capture(st);
  return stream_rollback(st, rc);
}

// The second state of the stream for an operation between its two states: brought up to date,
// readable, and the user's and open when the operation writes in it too.
int second_state_ready(server_stream* st, bool written) {
  const stream_state_selection& second = st->states[1];
  if (!second.set) return TENDR_NO_STATE_SET;
  if (const int rc = stream_state_check(st); rc != 0) return rc;
  if (!second.set || second.state.state_id == 0) return TENDR_NO_STATE_SET;
  if (written && (!state_check_access(st->owner, &second.state, 0) || second.state.closing_time != 0)) {
    char table[256];
    const REGISTRATION& r = st->registration;
    DB_table_make_name(r.database_name, r.owner, r.table_name, table);
    st->xerr = DB_XERR{};
    st->xerr.error_code = REG_NO_PERMISSION;
    std::snprintf(st->xerr.message, sizeof st->xerr.message,
                  "%s may not write in state %d (the state is another's, or closed) for the rows of table %s", st->user,
                  second.state.state_id, table);
    return REG_NO_PERMISSION;
  }
  return 0;
}

// Copy, equivalence and unequivalence of listed rows between the second state (the source)
// and the stream's state. A failure of the operation or of a marking rolls the work back.
int between_states(server_stream* st, const char* table, RowOperation op, const int32_t* ids, int32_t count,
                   int16_t flag) {
  server_handle* s = st->owner;
  if (const int rc = row_operation_start(st, table, op); rc != 0) return stream_rollback(st, rc);
  const bool marks_second = op == RowOperation::equivalence && flag != 0;
  int rc = second_state_ready(st, marks_second || (op == RowOperation::unequivalence && flag != 0));
  const STATE& source = st->states[1].state;
  const STATE& target = st->states[0].state;
  char *source_lineage = nullptr, *target_lineage = nullptr;
  if (rc == 0) rc = state_lineage_string(s, &source, &source_lineage);
  if (rc == 0) rc = state_lineage_string(s, &target, &target_lineage);
  const REGISTRATION* r = &st->registration;
  if (rc == 0) {
    switch (op) {
      case RowOperation::copy:
        rc = DB_registered_table_copy_state_rows(s->instance, r, source.state_id, source_lineage, target.state_id,
                                                 target_lineage, ids, count);
        break;
      case RowOperation::equivalence:
        rc = DB_registered_table_equivalence_rows(s->instance, r, source.state_id, source_lineage, target.state_id,
                                                  target_lineage, ids, count, flag);
        break;
      default:
        rc = DB_registered_table_unequivalence_rows(s->instance, r, source.state_id, source_lineage, target.state_id,
                                                    target_lineage, ids, count, flag);
    }
    stream_instance_failure(st, rc);
  }
  std::free(source_lineage);
  std::free(target_lineage);
  if (rc == 0 && op != RowOperation::unequivalence)
    rc = stream_instance_failure(st, mark_table_modified(s, r, &st->states[0]));
  if (rc == 0 && marks_second) rc = stream_instance_failure(st, DB_registered_table_mark_modified(s->instance, r, &source));
  stream_state_unlock(st);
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

int stream_restore_rows(server_stream* st, const char* table, const int32_t* ids, int32_t count) {
  int rc = row_operation_start(st, table, RowOperation::restore);
  if (rc == 0) {
    rc = stream_instance_failure(st, DB_registered_table_restore_rows(st->owner->instance, &st->registration,
                                                                      st->states[0].state.state_id, ids, count));
    stream_state_unlock(st);
  }
  return stream_rollback(st, rc);
}

int stream_copy_state_rows(server_stream* st, const char* table, const int32_t* ids, int32_t count) {
  return between_states(st, table, RowOperation::copy, ids, count, 0);
}

int stream_equivalence_rows(server_stream* st, const char* table, const int32_t* ids, int32_t count,
                            int16_t mark_second) {
  return between_states(st, table, RowOperation::equivalence, ids, count, mark_second);
}

int stream_unequivalence_rows(server_stream* st, const char* table, const int32_t* ids, int32_t count,
                              int16_t flag) {
  return between_states(st, table, RowOperation::unequivalence, ids, count, flag);
}
