// Definition changes of the system tables and the shared number pools.
#include <cstdio>
#include <ctime>

#include "svrsys/catalog/catalog_rasters.h"
#include "svrsys/catalog/catalog_registrations.h"
#include "svrsys/catalog/catalog_states.h"
#include "svrsys/catalog/catalog_versions.h"
#include "svrsys/codepage.h"
#include "svrsys/db_core.h"
#include "svrsys/db_dbms.h"
#include "svrsys/db_instance.h"
#include "svrsys/db_trans.h"
#include "svrsys/db_stamps.h"
#include "svrsys/layer/layer_catalog_rows.h"
#include "svrsys/layer/layer_info.h"
#include "svrsys/shm/sm_ids.h"
#include "svrsys/shm/sm_locks.h"
#include "tendr/obj_definitions.h"
#include "tendr/obj_layers.h"
#include "tendr/tendr_server.h"

namespace {

constexpr int kConnectionLost = -69;
constexpr int kNotSupported = -1008;
constexpr int kTableMissing = -37;
// Returned by the layer insert in place of -37.
constexpr int kLayersTableMissing = -78;

// Folds name fields to the database's case in the client's code page.
template <size_t... N>
void fold(server_handle* s, char (&... fields)[N]) {
  // Each field is passed as a real array so that its size N reaches the conversion; a plain
  // pointer would not compile. The fields are changed in place, which is why callers pass a copy,
  // and nothing happens when the database is case-sensitive.
  if (!DB_dbms_is_case_sensitive()) (GVS_CpgToUpper(fields, static_cast<int>(N), &s->client_codepage), ...);
}

// A new table name, folded.
struct FoldedName {
  // Holds up to 159 characters and the terminator; a longer name is cut and a null one becomes
  // empty. Version owners go through it as well as table names.
  char text[160] = {0};
  FoldedName(server_handle* s, const char* table) {
    std::snprintf(text, sizeof text, "%s", table ? table : "");
    fold(s, text);
  }
};

// Used by the updates only; the inserts pass the keyword on as it came. Without conversion set in
// the client's code page the keyword stays unchanged.
template <size_t N>
void keyword_to_client(server_handle* s, char (&keyword)[N]) {
  if (s->client_codepage.convert) CODEPAGE_tocpg(keyword, static_cast<int>(N), &s->client_codepage);
}

// A failed stored procedure: a lost connection (where the operation says so) and an unsupported
// function leave the connection's error record alone; anything else is captured into it.
int failed(server_handle* s, int rc, bool lost_returns) {
  // With lost_returns true, -69 goes back untouched; with false it is captured like other
  // failures. -1008 is never captured. The code itself is returned unchanged either way.
  if ((rc == kConnectionLost && lost_returns) || rc == kNotSupported) return rc;
  connection_error_capture(s);
  return rc;
}

void fold_layer(server_handle* s, LAYER& l) { fold(s, l.database_name, l.owner, l.table_name, l.spatial_column); }

void fold_registration(server_handle* s, REGISTRATION& r) {
  fold(s, r.database_name, r.owner, r.table_name, r.rowid_column, r.imv_view_name);
}

void fold_rastercolumn(server_handle* s, RASTERCOLUMN& c) {
  fold(s, c.database_name, c.owner, c.table_name, c.raster_column);
}

// A registration's row changes through its procedure, whose trigger stamps it in the
// procedure's transaction; once that commits (a user transaction's commit, inside one), the
// change is published to every server (db_stamps.h).
void registration_changing(server_handle*, int32_t) { db_stamps_changed(); }

// The procedure committed (outside a user transaction): its change is published now. While the
// ends are held (a change kept whole) it is not stored yet: the commit that stores it publishes.
void committed_with_procedure(server_handle* s) {
  if (!s->user_transaction && !db_transaction_ends_held()) db_commit_followed();
}

// Called only after the procedure has succeeded, so a failed change leaves the stamp as it was.
// The stamp counts whole seconds.
void raise_states_stamp(server_handle* s) { SM_states_set_last_modified(s->shm, static_cast<uint32_t>(std::time(nullptr))); }

}  // namespace

extern "C" {

// The claims go through the instance with the server handle, while the returns hand the id
// straight to shared memory. Each claim has its matching return for layers, registrations and
// raster columns.
int rizez_layer_shared_info(server_handle* s) { return instance_claim_layer_number(s); }
int rizez_return_layer_id(server_handle* s, int32_t id) { return SM_return_layer_id(s->shm, id); }
int rizez_registration_shared_info(server_handle* s) { return instance_claim_registration_id(s); }
int rizez_return_registration_id(server_handle* s, int32_t id) { return SM_return_registration_id(s->shm, id); }
int rizez_rastercolumn_shared_info(server_handle* s) { return instance_claim_rastercolumn_number(s); }
int rizez_return_rastercolumn_id(server_handle* s, int32_t id) { return SM_return_rastercolumn_id(s->shm, id); }

// Works on a folded copy, so the caller's layer keeps its spelling. The order is that of the other
// layer changes: layer_changed, then the procedure, then committed_with_procedure, which publishes
// only when no outer transaction is holding the commit.
int rizez_layers_def_insert(server_handle* s, const LAYER* layer) {
  LAYER copy = *layer;
  fold_layer(s, copy);
  layer_changed(s, copy.layer_id);
  int rc = DB_sp_layers_def_insert(s->instance, &copy);
  // Translated before the error is recorded, so the caller sees -78 when the procedure answers
  // -37.
  if (rc == kTableMissing) rc = kLayersTableMissing;
  if (rc != 0) return failed(s, rc, true);
  committed_with_procedure(s);
  // Its feature ids begin at its minimum id (a source an earlier layer of the number left is
  // set anew, with the creation's commit); a failure takes the definition back.
  if ((rc = layer_restart_feature_ids(s, &copy)) != 0) {
    // The delete can capture an error of its own into s->xerr. Saving the record and putting it
    // back keeps the caller's error text in step with rc, which is still that of the failed
    // restart; the delete's own result is dropped.
    const DB_XERR kept = s->xerr;
    rizez_layers_def_delete(s, copy.layer_id);
    s->xerr = kept;
    return rc;
  }
  return 0;
}

int rizez_layers_def_update(server_handle* s, const LAYER* layer) {
  LAYER copy = *layer;
  fold_layer(s, copy);
  // Converted in the copy after folding and before the procedure, so the procedure gets the
  // converted keyword.
  keyword_to_client(s, copy.config_keyword);
  layer_changed(s, copy.layer_id);
  if (const int rc = DB_sp_layers_def_update(s->instance, &copy)) return failed(s, rc, true);
  committed_with_procedure(s);
  // Reached only after success, so a failed update leaves the layer's feature ids alone.
  layer_forget_feature_ids(s, copy.layer_id);
  return 0;
}

// Also the undo step of rizez_layers_def_insert, so whatever is added here runs on that failure
// path too.
int rizez_layers_def_delete(server_handle* s, int32_t layer_id) {
  layer_changed(s, layer_id);
  if (const int rc = DB_sp_layers_def_delete(s->instance, layer_id)) return failed(s, rc, true);
  committed_with_procedure(s);
  // The removal's row may reach the catalogue only with the caller's commit (after the spatial
  // column's unregistration): that commit publishes the layer's stamp again.
  db_stamps_changed();
  layer_forget_feature_ids(s, layer_id);
  return 0;
}

// Folds the new name as the insert folds a layer's own table name, so both reach the procedure in
// the same case.
int rizez_layers_def_change_table_name(server_handle* s, int32_t layer_id, const char* table) {
  const FoldedName name(s, table);
  layer_changed(s, layer_id);
  if (const int rc = DB_sp_layers_def_change_table_name(s->instance, layer_id, name.text)) return failed(s, rc, true);
  committed_with_procedure(s);
  layer_forget_feature_ids(s, layer_id);
  return 0;
}

int rizez_registry_def_insert(server_handle* s, const REGISTRATION* registration) {
  REGISTRATION copy = *registration;
  fold_registration(s, copy);
  registration_changing(s, copy.registration_id);
  if (const int rc = DB_sp_registry_def_insert(s->instance, &copy)) return failed(s, rc, true);
  committed_with_procedure(s);
  // Shared memory gets the same folded copy the procedure got, so the two agree. A failure here
  // comes after the procedure has succeeded: non-zero does not mean that the row was refused.
  return SM_shared_registration_set(s->shm, copy.registration_id, &copy);
}

int rizez_registry_def_update(server_handle* s, const REGISTRATION* registration) {
  REGISTRATION copy = *registration;
  fold_registration(s, copy);
  // Done before the procedure and the shared-memory call, so both receive the converted keyword.
  keyword_to_client(s, copy.config_keyword);
  registration_changing(s, copy.registration_id);
  if (const int rc = DB_sp_registry_def_update(s->instance, &copy)) return failed(s, rc, true);
  committed_with_procedure(s);
  return SM_shared_registration_set(s->shm, copy.registration_id, &copy);
}

int rizez_registry_def_delete(server_handle* s, int32_t registration_id) {
  registration_changing(s, registration_id);
  // Unlike the registration's insert, update and rename, a lost connection is captured into the
  // error record here.
  if (const int rc = DB_sp_registry_def_delete(s->instance, registration_id)) return failed(s, rc, false);
  committed_with_procedure(s);
  return 0;
}

int rizez_registry_def_change_table_name(server_handle* s, int32_t registration_id, const char* table) {
  const FoldedName name(s, table);
  registration_changing(s, registration_id);
  if (const int rc = DB_sp_registry_def_change_table_name(s->instance, registration_id, name.text))
    return failed(s, rc, true);
  committed_with_procedure(s);
  // The shared entry is read, given the new name and written back, so its other fields survive. If
  // the read fails, its code is returned although the procedure has already renamed the row.
  REGISTRATION shared{};
  if (const int rc = SM_shared_registration_get(s->shm, registration_id, &shared)) return rc;
  std::snprintf(shared.table_name, sizeof shared.table_name, "%s", name.text);
  return SM_shared_registration_set(s->shm, registration_id, &shared);
}

int rizez_states_def_insert(server_handle* s, STATE* state, int32_t* state_id) {
  *state_id = 0;
  STATE copy = *state;
  fold(s, copy.owner);
  // The procedure that makes the state draws its id from the instance's counter.
  copy.state_id = 0;
  int made = 0;
  // The new id comes back in made, not in the copy, and the caller's STATE is not changed. On
  // failure *state_id stays at the 0 set above.
  if (const int rc = DB_sp_states_def_insert(s->instance, &copy, &made)) return failed(s, rc, false);
  raise_states_stamp(s);
  *state_id = made;
  // A procedure that succeeds but yields no positive id still counts as a failure: made 0 gives
  // -1.
  return made > 0 ? 0 : -1;
}

// The stamp is raised after the procedure, as for every state change here, so it never announces a
// change that failed.
int rizez_states_def_update(server_handle* s, const STATE* state) {
  STATE copy = *state;
  fold(s, copy.owner);
  if (const int rc = DB_sp_states_def_update(s->instance, &copy)) return failed(s, rc, false);
  raise_states_stamp(s);
  return 0;
}

int rizez_states_def_delete(server_handle* s, const int32_t* state_ids, int32_t count) {
  if (const int rc = DB_sp_states_def_delete(s->instance, state_ids, count)) return failed(s, rc, false);
  raise_states_stamp(s);
  // Runs only once the states are gone from the database. Ids 12 and 15 lead to four calls, kinds
  // 0 and 1 for each; the results are not looked at, so the function still returns 0. With count 0
  // the loop does nothing.
  for (int32_t i = 0; i < count; ++i) {
    SM_state_lock_delete(s->shm, state_ids[i], 0);
    SM_state_lock_delete(s->shm, state_ids[i], 1);
  }
  return 0;
}

int rizez_states_def_trim_lineage(server_handle* s, int32_t lineage, int32_t first, int32_t second) {
  if (const int rc = DB_sp_states_def_trim_lineage(s->instance, lineage, first, second)) return failed(s, rc, false);
  raise_states_stamp(s);
  return 0;
}

// Folds the two owners but not the version's name, which reaches the procedure as the client wrote
// it. Version changes raise no stamp and do not touch shared memory here.
int rizez_versions_def_insert(server_handle* s, const VERSION* version, int32_t make_unique, char* name_used) {
  VERSION copy = *version;
  fold(s, copy.version_owner, copy.parent_owner);
  if (const int rc = DB_sp_versions_def_insert(s->instance, &copy, make_unique, name_used)) return failed(s, rc, false);
  return 0;
}

int rizez_versions_def_update(server_handle* s, const VERSION* version) {
  VERSION copy = *version;
  fold(s, copy.version_owner);
  if (const int rc = DB_sp_versions_def_update(s->instance, &copy)) return failed(s, rc, false);
  return 0;
}

int rizez_versions_def_delete(server_handle* s, const char* owner, const char* name) {
  // Only the owner is folded; the version name must already have its stored spelling.
  const FoldedName folded(s, owner);
  if (const int rc = DB_sp_versions_def_delete(s->instance, folded.text, name)) return failed(s, rc, false);
  return 0;
}

// The new state travels as its own argument; the copy is passed with whatever state the caller's
// VERSION holds.
int rizez_versions_def_change_state(server_handle* s, const VERSION* version, int32_t state_id) {
  VERSION copy = *version;
  fold(s, copy.version_owner);
  if (const int rc = DB_sp_versions_def_change_state(s->instance, &copy, state_id)) return failed(s, rc, false);
  return 0;
}

// Neither the old nor the new name is folded, so a rename can change letter case alone.
int rizez_versions_def_rename(server_handle* s, const char* owner, const char* name, const char* new_name) {
  const FoldedName folded(s, owner);
  if (const int rc = DB_sp_versions_def_rename(s->instance, folded.text, name, new_name)) return failed(s, rc, false);
  return 0;
}

int rizez_rastercolumn_def_insert(server_handle* s, const rastercolumn* column) {
  rastercolumn copy = *column;
  // The names sit in the nested column member, so only that part is folded; the rest of the copy
  // passes through unchanged.
  fold_rastercolumn(s, copy.column);
  if (const int rc = DB_sp_rastercolumn_def_insert(s->instance, &copy)) return failed(s, rc, false);
  return 0;
}

int rizez_rastercolumn_def_update(server_handle* s, const rastercolumn* column) {
  rastercolumn copy = *column;
  fold_rastercolumn(s, copy.column);
  // As in the layer and registration updates, the keyword is converted in the copy only, so the
  // caller's structure stays as it was.
  keyword_to_client(s, copy.column.config_keyword);
  if (const int rc = DB_sp_rastercolumn_def_update(s->instance, &copy)) return failed(s, rc, false);
  return 0;
}

int rizez_rastercolumn_def_delete(server_handle* s, int32_t rastercolumn_id) {
  if (const int rc = DB_sp_rastercolumn_def_delete(s->instance, rastercolumn_id)) return failed(s, rc, false);
  return 0;
}

int rizez_rastercolumn_def_rename(server_handle* s, int32_t rastercolumn_id, const char* table) {
  const FoldedName name(s, table);
  // The one raster column change that returns a lost connection without capturing it; insert,
  // update and delete pass false.
  if (const int rc = DB_sp_rastercolumn_def_rename(s->instance, rastercolumn_id, name.text)) return failed(s, rc, true);
  return 0;
}

}  // extern "C"
