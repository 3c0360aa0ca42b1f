// Updates and deletes of a table's rows through a stream: the common start of every change
// (write transaction, registration, rights), the automatic area lock around a change of a
// layer's rows, and the deletion of one row.
#include "tendr/stream_update.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

#include "svrsys/catalog/catalog_multiversion.h"
#include "svrsys/catalog/catalog_states.h"
#include "svrsys/db_instance.h"
#include "svrsys/db_names.h"
#include "svrsys/layer/layer_info.h"
#include "svrsys/db_trans.h"
#include "svrsys/layer/layer_extent.h"
#include "svrsys/layer/layer_update.h"
#include "tendr/obj_registry.h"
#include "tendr/obj_states.h"

// For calls made on the instance; stream_db_failure is its counterpart for calls on the database
// stream. Choosing the wrong one would copy a record that does not belong to the failure. A status
// of 0 leaves the stream's record as it is.
int stream_instance_failure(server_stream* st, int status) {
  if (status != 0) st->xerr = DB_instance_get_xerr(st->owner->instance);
  return status;
}

int stream_db_failure(server_stream* st, int status) {
  if (status != 0) stream_error_capture(st);
  return status;
}

// Callers wrap it around the two helpers above, so the error is copied into the stream before the
// rollback runs on the instance. A status of 0 rolls nothing back and passes through.
int stream_rollback(server_stream* st, int status) {
  if (status != 0) DB_trans_updt_rollback(st->owner->instance);
  return status;
}

// The tables known modified in the selection's state: read once, before any change (the read
// ends its own transaction), and grown to hold the registration's id.
int modified_tables_ready(server_handle* s, int32_t id, stream_state_selection* selection) {
  // Rounded up to whole groups of 32: id 32 gives 32 bits and id 33 gives 64. Registration id n
  // uses bit n - 1, so the id itself is the smallest size that fits.
  const int bits = (id + 31) / 32 * 32;
  // A reference to the selection's own pointer, so creating or clearing the bitmap here changes
  // the selection.
  Bitmap*& known = selection->modified_tables;
  if (!known) {
    known = GVS_Bitmap_Create(bits, 0);
    if (!known) return GVB_SERVER_NO_MEMORY;
    if (const int rc = DB_state_get_modified_mvtables(s->instance, &selection->state, known); rc != 0) {
      // A bitmap whose read failed is dropped and the pointer cleared. Otherwise the next call
      // would take it for a complete one and skip the read.
      GVS_Bitmap_Destroy(known);
      known = nullptr;
      return rc;
    }
  } else if (GVS_Bitmap_MaxBits(known) < id && GVS_Bitmap_ReSize(known, bits, 0) != 0) {
    return GVB_SERVER_NO_MEMORY;
  }
  return 0;
}

namespace {

// Decides whether a change has to be noted for the state: only for a registered, multiversioned
// table, with a state selected whose id is not 0. stream_write_start and mark_table_modified share
// the test, so the bitmap is prepared for the same tables that get marked.
bool marks(const REGISTRATION* r, const stream_state_selection* selection) {
  return r->registration_id > 0 && (r->object_flags & REG_MULTIVERSION) && selection->set &&
         selection->state.state_id != 0;
}

}  // namespace

int stream_refused_rights(server_stream* st, const char* table, int32_t privileges, int32_t needed, const char* action) {
  // Only the rights that are needed and not held are named. If SELECT and UPDATE are needed and
  // SELECT is held, the message lists UPDATE alone.
  const int32_t missing = needed & ~privileges;
  std::string rights;
  for (const auto& [right, name] : {std::pair{STREAM_MAY_SELECT, "SELECT"}, {STREAM_MAY_UPDATE, "UPDATE"},
                                    {STREAM_MAY_INSERT, "INSERT"}, {STREAM_MAY_DELETE, "DELETE"}})
    if (missing & right) rights += (rights.empty() ? "" : ", ") + std::string(name);
  st->xerr = DB_XERR{};
  st->xerr.error_code = REG_NO_PERMISSION;
  std::snprintf(st->xerr.message, sizeof st->xerr.message, "%s lacks the %s right to %s on table %s", st->user,
                rights.c_str(), action, table);
  return REG_NO_PERMISSION;
}

namespace {

std::string registered_name(const REGISTRATION& r) {
  char name[256];
  DB_table_make_name(r.database_name, r.owner, r.table_name, name);
  return name;
}

}  // namespace

// On success the write transaction is open and, for a multiversioned table, the stream's state is
// locked; the caller's change has to release that state. The checks run from the registration to
// the rights to the application lock, and the state is touched only after they pass.
int stream_write_start(server_stream* st, const char* table, const stream_write_rules& rules) {
  server_handle* s = st->owner;
  if (const int rc = DB_trans_defwr_start(s->instance); rc != 0) return stream_instance_failure(st, rc);
  st->registration = REGISTRATION{};
  const int found = stream_registration_get(s, table, &st->registration);
  // An unregistered table may pass with an emptied registration, so later tests of its id and
  // flags find zeros and treat it as a plain table.
  if (found == REG_NOT_REGISTERED && rules.unregistered_allowed) {
    st->registration = REGISTRATION{};
    return 0;
  }
  // The lookup itself was refused, so no privileges are known. Passing 0 makes the message name
  // each needed right.
  if (found == REG_NO_PERMISSION) return stream_refused_rights(st, table, 0, rules.permissions, rules.action);
  if (found != 0) return found;
  const REGISTRATION& r = st->registration;
  if (rules.refuse_view && (r.object_flags & REG_VIEW)) return TENDR_TABLE_IS_VIEW;
  // All the bits asked for must be present; holding some of them is not enough.
  if ((r.privileges & rules.permissions) != rules.permissions)
    return stream_refused_rights(st, registered_name(r).c_str(), r.privileges, rules.permissions, rules.action);
  if (registration_is_app_locked(s, &r, REG_LOCKED_DATA)) return REG_PROTECTED;
  if (!(r.object_flags & REG_MULTIVERSION)) return 0;
  int rc = stream_state_lock(st);
  if (rc == 0) rc = stream_state_check_writable(st);
  if (rc == 0 && (r.privileges & rules.versioned_permissions) != rules.versioned_permissions)
    rc = stream_refused_rights(st, registered_name(r).c_str(), r.privileges, rules.versioned_permissions, rules.action);
  // The bitmap is filled now because its first read ends the transaction, which would split the
  // change if it happened after a row was touched.
  if (rc == 0 && marks(&r, &st->states[0])) rc = modified_tables_ready(s, r.registration_id, &st->states[0]);
  // The read of the modified tables ended its transaction: the state is held in the write's.
  if (rc == 0) rc = stream_state_hold(st);
  // A failure after the lock gives the state back here, so callers that get an error need not
  // unlock it.
  if (rc != 0) stream_state_unlock(st);
  return rc;
}

int stream_write_state_query(server_stream* st, const char* table, const char* where) {
  // The registration is copied and put back after the call, so the one found by stream_write_start
  // survives whatever the version query sets up in the stream.
  const REGISTRATION registration = st->registration;
  std::string name = table, clause = where ? where : "";
  char* tables[] = {name.data()};
  // A null or empty where clause becomes a null pointer in the construct. The strings are local
  // copies because the construct takes writable text.
  GV_SQL_CONSTRUCT construct{1, tables, clause.empty() ? nullptr : clause.data()};
  GV_QUERYINFO query{};
  query.construct = &construct;
  const int rc = stream_version_query_init(st, &query);
  st->registration = registration;
  return rc;
}


int mark_table_modified(server_handle* s, const REGISTRATION* r, stream_state_selection* selection) {
  if (!marks(r, selection)) return 0;
  const int32_t id = r->registration_id;
  if (const int rc = modified_tables_ready(s, id, selection); rc != 0) return rc;
  // A table already known as modified needs no second mark, so a run of changes in one state
  // writes the mark once.
  if (GVS_Bitmap_Test(selection->modified_tables, id - 1)) return 0;
  // The bit is set only after the mark succeeded; after a failure the next change tries again.
  if (const int rc = DB_registered_table_mark_modified(s->instance, r, &selection->state); rc != 0) return rc;
  GVS_Bitmap_Set(selection->modified_tables, id - 1, 1);
  // The mark committed: the rows that follow hold the state again.
  return DB_state_hold(s->instance, selection->state.state_id);
}

namespace {

// A row of a table that is not versioned: its area locked while it goes.
int delete_plain_row(server_stream* st, int32_t row_id) {
  const REGISTRATION& r = st->registration;
  if (stream_write_autolocks(st)) {
    int32_t envelope[4] = {0, 0, -1, -1}, layer_id = 0;
    const int rc = DB_envelope_get_delete(st->db, &r, row_id, envelope, &layer_id);
    // A missing row is not an error at this point: no area is locked and the delete below gives
    // the answer.
    if (rc != 0 && rc != TENDR_NO_SUCH_ROW) return stream_rollback(st, stream_db_failure(st, rc));
    if (rc == 0) {
      // The area is locked before the row goes, as its extent can be read only while the row
      // exists.
      if (const int locked = stream_autolock_widen(st, layer_id, envelope); locked != 0) return stream_rollback(st, locked);
    }
  }
  // The failure is recorded and rolled back before the area lock is released in the next step.
  const int rc = stream_rollback(st, stream_db_failure(st, DB_stream_delete_row(st->db, &r, row_id)));
  stream_autolock_release(st);
  return rc;
}

// A row of a multiversioned table in the stream's state: a version added in that state leaves
// the adds table, an older one gets a delete entry of the state.
int delete_versioned_row(server_stream* st, int32_t row_id) {
  server_handle* s = st->owner;
  const REGISTRATION& r = st->registration;
  const STATE& state = st->states[0].state;
  char* lineage = nullptr;
  int rc = state_lineage_string(s, &state, &lineage);
  int32_t row_state = 0, feature_id = -1;
  if (rc == 0) rc = DB_registered_table_get_row_state(s->instance, &r, 0, lineage, row_id, &row_state, &feature_id);
  std::free(lineage);
  // In state 12, a row version added in state 12 is removed from the adds table. One added in
  // state 7 stays, and a delete entry for row state 7 is written in state 12, so the older state
  // keeps its row.
  if (rc == 0 && row_state == state.state_id) {
    int32_t layer_id = 0;
    LAYER* layer = nullptr;
    // The layer id stays 0 when the table has no layer or the row has no feature id, and the
    // removal is called with that 0.
    if ((r.object_flags & REG_HAS_LAYER) && feature_id != -1) {
      const std::string table = std::string(r.owner) + "." + r.table_name;
      rc = DB_layer_get_info_by_table_name(s->instance, nullptr, table.c_str(), nullptr, st->user, &layer);
      if (rc == 0) layer_id = layer->layer_id;
    }
    if (rc == 0) rc = DB_registered_table_delete_adds_row(s->instance, &r, layer_id, row_id, state.state_id);
  } else if (rc == 0) {
    rc = DB_registered_table_insert_delete_row(s->instance, &r, row_id, row_state, state.state_id);
  }
  // The table is marked only once the row change worked, so a failed delete does not record it as
  // modified.
  if (rc == 0) rc = mark_table_modified(s, &r, &st->states[0]);
  stream_state_unlock(st);
  return stream_rollback(st, stream_instance_failure(st, rc));
}

}  // namespace

int delete_row(server_stream* st, const char* table, int32_t row_id) {
  const int started = stream_write_start(st, table, {true, STREAM_MAY_DELETE, false, STREAM_MAY_INSERT, "delete rows"});
  if (started != 0) return started;
  const REGISTRATION& r = st->registration;
  // Row ids are reserved before either kind of delete. stream_write_start may have left the state
  // locked, so a failed reservation has to unlock it before returning.
  if (r.object_flags & REG_ROWID_BY_SYSTEM) {
    if (const int rc = registration_reserve_rowids(st->owner->registry, r.registration_id); rc != 0) {
      stream_state_unlock(st);
      return rc;
    }
  }
  // A multiversioned table needs both the delete and the insert right, since deleting an older
  // version inserts an entry instead of removing the row.
  if (r.object_flags & REG_MULTIVERSION) return delete_versioned_row(st, row_id);
  return delete_plain_row(st, row_id);
}
