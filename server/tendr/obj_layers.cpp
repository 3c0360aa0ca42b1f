// Layer creation, truncation and deletion, the view layers standing on a layer, the shared
// feature-id counter and the binary conversion.
#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <unordered_map>
#include <vector>

#include "svrsys/codepage.h"
#include "svrsys/db_dbms.h"
#include "svrsys/db_ids.h"
#include "svrsys/db_ids_commit.h"
#include "svrsys/db_layer.h"
#include "svrsys/db_names.h"
#include "svrsys/db_stamps.h"
#include "svrsys/layer/layer_business.h"
#include "svrsys/layer/layer_column_stats.h"
#include "svrsys/layer/layer_spatial_index.h"
#include "svrsys/layer/layer_stats.h"
#include "svrsys/shm/sm_ids.h"
#include "tendr/obj_definitions.h"
#include "tendr/obj_id_batches.h"
#include "tendr/obj_layer_common.h"
#include "tendr/obj_locks.h"
#include "tendr/obj_registry.h"
#include "tendr/obj_tables.h"
#include "tendr/tendr_stream.h"

using namespace layer_worker;

namespace {

const char* const kCheckTableRights = "Check that table permisions (SELECT/UPDATE/INSERT/DELETE)\nhave been granted to %s.\n";
const char* const kCheckAlterRights = "Check that table permisions (ALTER TABLE) have been granted to %s.\n";

void qualified_name(const LAYER& l, char (&out)[256]) { DB_table_make_name(l.database_name, l.owner, l.table_name, out); }

// What a creation has made, taken away again in reverse order; the first failure's record stays.
struct CreationUndo {
  server_handle* s;
  const LAYER& layer;
  bool granted = false, tables = false, defined = false, committed = false;
  void run() {
    undo_keeping_error(s, [&] {
      if (granted) DB_layer_grant_gvb_privileges(s->instance, &layer, 0);
      if (tables) DB_layer_drop_tables(s->instance, layer.layer_id);
      if (defined) {
        // The number goes back only once the definition is gone.
        if (rizez_layers_def_delete(s, layer.layer_id) == 0) rizez_return_layer_id(s, layer.layer_id);
      } else {
        rizez_return_layer_id(s, layer.layer_id);
      }
      // Once the creation was committed, its undoing is committed too.
      if (committed) DB_trans_updt_commit(s->instance);
      else DB_trans_updt_rollback(s->instance);
    });
  }
};

// A spatial-type layer keeps the registration's row-id column that the marking may have lost.
int keep_rowid_column(server_handle* s, const char* table, const REGISTRATION& before) {
  REGISTRATION now{};
  int status = registration_get_by_name(s->registry, table, &now);
  if (status != 0) return status;
  if ((now.object_flags & REG_ROWID_COLUMN) || !(before.object_flags & REG_ROWID_COLUMN)) return 0;
  std::snprintf(now.rowid_column, sizeof now.rowid_column, "%s", before.rowid_column);
  now.object_flags |= REG_ROWID_COLUMN | (before.object_flags & REG_ROWID_BY_SYSTEM);
  return registration_alter(s->registry, &now);
}

int register_existing_column(server_handle* s, const LAYER& layer, const REGISTRATION& registration) {
  const int number = rizez_registration_shared_info(s);
  if (number < 0) return number;
  if (number == 0) return REG_NO_FREE_ID;
  const int status = DB_layer_register_spatial_table(s->instance, &layer, &registration, number);
  // The registration of a spatial table keeps nothing in this system: both numbers go back.
  rizez_return_registration_id(s, number);
  rizez_return_layer_id(s, layer.layer_id);
  return status;
}

// The layer's spatial index, row-id index and cascade trigger made again after a failed removal.
void restore_layer_objects(server_handle* s, const LAYER& layer, const REGISTRATION& r) {
  undo_keeping_error(s, [&] {
    // Every layer outside load-only mode has its trigger here, whatever its storage.
    if (r.object_flags & REG_VIEW) return;
    if (!(layer.layer_config & LAYER_LOAD_ONLY)) DB_layer_create_user_trigger(s->instance, &layer);
    if (!(layer.layer_config & (LAYER_LOAD_ONLY | LAYER_NO_INDEX))) DB_layer_enable_attr_indices(s->instance, &layer);
    if (r.object_flags & REG_MULTIVERSION) DB_layer_enable_adds_indices(s->instance, &layer, r.registration_id);
  });
}

// The warnings of a deletion step whose failure is tolerated: no rights, or nothing there.
struct Tolerated {
  const char* no_rights;  // user, layer id
  const char* missing;    // layer id, user
  std::initializer_list<int> missing_codes;
};
const Tolerated kShapes{"Warning::User %s does not have UPDATE permissions on the business table for layer %d.\n",
                        "Warning::The business table for layer %d does not exist, or is not visible to user %s.\n",
                        {TABLE_MISSING}};
const Tolerated kIndexes{"Warning::User %s does not have DROP INDEX permissions on the business table for layer %d.\n",
                         "Warning::The index on the business table for layer %d does not exist, or is not visible to user %s.\n",
                         {DB_INDEX_NOEXIST}};
const Tolerated kAddsIndex{"Warning::User %s does not have DROP INDEX permissions on the adds table for layer %d.\n",
                           "Warning::The index on the adds table for layer %d does not exist, or is not visible to user %s.\n",
                           {DB_INDEX_NOEXIST}};
const Tolerated kViews{"Warning::User %s did not have permissions drop some views for layer %d.\n",
                       "Warning::Some views for layer %d do not exist, or are not visible to user %s.\n",
                       {TABLE_VIEW_MISSING, DB_LAYER_NOEXIST}};
const Tolerated kObjects{"Warning::User %s did not have permissions drop some tables for layer %d.\n",
                         "Warning::Some tables for layer %d do not exist, or are not visible to user %s.\n",
                         {TABLE_MISSING, DB_LAYER_NOEXIST}};

// True when the step may go on; a tolerated failure prints its warning.
bool tolerated(int status, const Tolerated& t, const std::string& user, int32_t layer_id) {
  if (status == 0) return true;
  if (status == DB_NO_PERMISSIONS) {
    std::fprintf(stderr, t.no_rights, user.c_str(), layer_id);
    return true;
  }
  for (const int code : t.missing_codes)
    if (status == code) {
      std::fprintf(stderr, t.missing, layer_id, user.c_str());
      return true;
    }
  return false;
}

int truncate_layer(server_handle* s, const LAYER& layer, const REGISTRATION& r, const char* table) {
  if (r.object_flags & REG_VIEW) return LAYER_ON_VIEW_REFUSED;
  if (const int locked = lock_out_writers(s, layer)) return locked;
  int status = 0;
  {
    // Emptied, its ids set anew and its stamp moved in one transaction, which holds the writers
    // out until it commits (the steps' own ends are held), or nothing of it is done (a source held
    // past the bound answers the lock status): the caller rolls back once the hold is let go.
    const EndsHeld whole;
    status = captured(s, (layer.layer_config & LAYER_SPATIAL_TYPE)
                             ? DB_layer_null_spatial_column(s->instance, &layer, r.registration_id ? &r : nullptr, nullptr)
                             : DB_layer_truncate(s->instance, layer.layer_id, &r));
    if (status == 0) status = captured(s, registration_truncate(s->registry, table));
    if (status == 0) status = layer_restart_feature_ids(s, &layer);
    if (status == 0) status = layer_restamp(s, layer.layer_id);
  }
  if (status != 0) return status;
  return captured(s, DB_trans_updt_commit(s->instance));
}

// Steps 8 and 9 of a deletion: trigger and spatial indexes of a layer that keeps them outside
// the spatial type. Tolerated failures print their warning.
int drop_indexed_objects(server_handle* s, const LAYER& layer, const REGISTRATION& r, const std::string& user) {
  const bool multiversion = r.object_flags & REG_MULTIVERSION, view = r.object_flags & REG_VIEW;
  if (view || (layer.layer_config & LAYER_SPATIAL_TYPE)) return 0;
  int status = 0;
  if (!multiversion && (status = DB_layer_drop_user_trigger(s->instance, layer.layer_id)) != 0) {
    captured(s, status);
    if (status == DB_NO_PERMISSIONS) std::fprintf(stderr, kCheckAlterRights, user.c_str());
    return status == DB_NO_PERMISSIONS ? status : GVB_DBMS_ERROR;
  }
  if (layer.layer_id == 0) return 0;
  // What this step removed comes back when one of its drops fails.
  auto step = [&](int rc, const Tolerated& t) {
    if (tolerated(rc, t, user, layer.layer_id)) return true;
    captured(s, rc);
    restore_layer_objects(s, layer, r);
    status = rc;
    return false;
  };
  if (!step(DB_layer_null_spatial_column(s->instance, &layer, r.registration_id ? &r : nullptr, nullptr), kShapes) ||
      !step(DB_layer_disable_attr_indices(s->instance, layer.layer_id), kIndexes) ||
      (multiversion && !step(DB_layer_disable_adds_indices(s->instance, layer.layer_id, r.registration_id), kAddsIndex)))
    return status;
  return 0;
}

// Step 10: the layer's views or its objects.
int drop_layer_objects(server_handle* s, const LAYER& layer, const REGISTRATION& r, const std::string& user) {
  if (r.object_flags & REG_VIEW) {
    const int status = DB_layer_drop_views(s->instance, layer.layer_id, layer.table_name, layer.layer_config);
    return tolerated(status, kViews, user, layer.layer_id) ? 0 : captured(s, status);
  }
  const int status = DB_layer_drop_tables(s->instance, layer.layer_id);
  if (tolerated(status, kObjects, user, layer.layer_id)) return 0;
  captured(s, status);
  restore_layer_objects(s, layer, r);
  return status;
}

// Steps 10 to 12 of a deletion, under the update-layer lock; the caller releases the lock.
int delete_layer(server_handle* s, const LAYER& layer, const REGISTRATION& r, const std::string& user) {
  // The table's lock first: another connection's open window or insert refuses the deletion
  // within a bounded wait, before anything goes.
  if (!(r.object_flags & REG_VIEW) && !(layer.layer_config & LAYER_ON_VIEW))
    if (const int locked = lock_layer_table(s, layer)) return locked;
  int status = drop_indexed_objects(s, layer, r, user);
  if (status == 0) status = drop_layer_objects(s, layer, r, user);
  if (status != 0) return status;
  // The table's mark goes first: a definition that cannot go gets the mark back.
  if ((status = registration_remove_layer(s->registry, &layer)) != 0) {
    captured(s, status);
    restore_layer_objects(s, layer, r);
    return status;
  }
  status = rizez_layers_def_delete(s, layer.layer_id);
  if (status != 0 && status != DB_LAYER_NOEXIST) {
    undo_keeping_error(s, [&] { registration_add_layer(s->registry, &layer); });
    restore_layer_objects(s, layer, r);
    return status;
  }
  const bool number_free = status == 0;
  if (!(layer.layer_config & LAYER_ON_VIEW) && (status = layer_drop_view_layers(s, layer.layer_id, 1)) != 0)
    return status;
  // Committed before the answer; the number returns to the pool only after the commit. Its
  // feature-id counter is cleared, its source gone with the definition (a leftover is set anew
  // by the next creation of the number).
  layer_forget_feature_ids(s, layer.layer_id);
  if (number_free) SM_layer_clear_fids(s->shm, layer.layer_id);
  if ((status = captured(s, DB_trans_updt_commit(s->instance))) != 0) return status;
  if (number_free) rizez_return_layer_id(s, layer.layer_id);
  return 0;
}

}  // namespace

extern "C" {

int layer_create(server_handle* s, LAYER* l, int32_t size1, int32_t size2) {
  if (s->readonly) return s->readonly_code;
  // The minimum id is the first feature id: 1 at least.
  if (static_cast<int32_t>(l->minimum_id) < 1) return recorded(s, GVB_INVALID_PARAM_VALUE);
  int status = DB_trans_updt_start(s->instance);
  if (status != 0) return captured(s, status);
  auto fail = [&](int rc) {
    captured(s, rc);
    undo_keeping_error(s, [&] { DB_trans_updt_rollback(s->instance); });
    return rc;
  };
  const std::string user = current_user(s);
  const bool register_only = l->layer_config & LAYER_REGISTER_COLUMN;
  if (!l->config_keyword[0]) std::snprintf(l->config_keyword, sizeof l->config_keyword, "DEFAULTS");
  if (!register_only) std::snprintf(l->owner, sizeof l->owner, "%s", user.c_str());
  db_lock_wait_subject(l->owner, l->table_name);  // what a refusal of the request for a lock names
  if ((status = DB_layer_verify_table(s->instance, l)) != 0) return fail(status);
  int warning = 0;
  status = DB_layer_verify(s->instance, l);
  if (status == LAYER_INDEX_NOT_BUILT) warning = status;
  else if (status != 0) return fail(status);
  if (l->extent.maxx < l->extent.minx || l->extent.maxy < l->extent.miny)
    l->extent = GV_ENVELOPE{LAYER_EMPTY_MIN, LAYER_EMPTY_MIN, -LAYER_EMPTY_MIN, -LAYER_EMPTY_MIN};

  int32_t multiversion = 0;
  if ((status = registration_check_layer_column(s->registry, l, &multiversion)) != 0) {
    DB_trans_updt_rollback(s->instance);
    return status;
  }
  if (multiversion && (l->layer_config & (LAYER_NORMALIZED | LAYER_LOAD_ONLY))) {
    DB_trans_updt_rollback(s->instance);
    std::fprintf(stderr, "layer_create: \n");
    if (l->layer_config & LAYER_NORMALIZED) {
      std::fprintf(stderr, "\tMultiversion NOT SUPPORTED for NORMALIZED layers.\n");
      return recorded(s, LAYER_MV_NORMALIZED);
    }
    std::fprintf(stderr, "\tMultiversion NOT SUPPORTED for Load-Only layers.\n");
    return recorded(s, LAYER_MV_LOAD_ONLY);
  }

  const int number = rizez_layer_shared_info(s);
  if (number <= 0) {
    DB_trans_updt_rollback(s->instance);
    return number < 0 ? number : LAYER_NO_NUMBER;
  }
  l->layer_id = number;
  l->base_layer_id = 0;
  CreationUndo undo{s, *l};
  if (!register_only && (status = rizez_layers_def_insert(s, l)) != 0) {
    if (status == DB_NO_PERMISSIONS) std::fprintf(stderr, kCheckTableRights, user.c_str());
    undo.run();
    return status;
  }
  undo.defined = !register_only;

  if ((status = DB_layer_grant_gvb_privileges(s->instance, l, 1)) != 0) {
    if (status != TABLE_MISSING) connection_error_capture(s);
    undo.run();
    return status;
  }
  undo.granted = true;
  char keyword[32];
  std::snprintf(keyword, sizeof keyword, "%s", l->config_keyword);
  if (s->client_codepage.convert) CODEPAGE_tonative(keyword, sizeof keyword, &s->client_codepage);
  if ((status = DB_layer_create_tables(s->instance, number, l->table_name, l->layer_config, size1, size2, keyword)) != 0) {
    connection_error_capture(s);
    undo.run();
    return status;
  }
  undo.tables = true;

  char table[256];
  qualified_name(*l, table);
  REGISTRATION registration{};
  status = registration_get_by_name(s->registry, table, &registration);
  if (status != 0 && multiversion) {
    recorded(s, status);
    undo.run();
    return status;
  }
  if (status == REG_NOT_REGISTERED) std::fprintf(stderr, "layer_create: table is not registered. \n");
  if (status != 0) registration = REGISTRATION{};

  if ((status = DB_layer_alter_user_table(s->instance, l, &registration)) != 0) {
    connection_error_capture(s);
    if (status == DB_NO_PERMISSIONS) std::fprintf(stderr, kCheckAlterRights, user.c_str());
    undo.run();
    return status;
  }
  // Its feature-id column guarded before the table's change is stored: another connection that
  // holds the table past the request's bound refuses the whole creation (-49, the table and its
  // holder named). A column only registered has no definition whose ids the system hands out.
  if (!register_only && (status = db_owned_ids_guard(DB_OWNED_FEATURES, l->layer_id, SM_LOCK_CONFLICT)) != 0) {
    connection_error_capture(s);
    undo.run();
    return status;
  }
  if ((status = DB_trans_updt_commit(s->instance)) != 0) {
    connection_error_capture(s);
    undo.run();
    return status;
  }

  undo.committed = true;
  if (register_only) {
    if ((status = register_existing_column(s, *l, registration)) != 0) return captured(s, status);
    return warning;
  }
  // A layer whose table cannot be marked is taken away again.
  status = registration_add_layer(s->registry, l);
  if (status != 0) {
    std::fprintf(stderr, "Error %d occured when attempting to register layer %s.%s/%s.\n", status, l->table_name,
                 l->owner, l->spatial_column);
  } else if (l->layer_config & LAYER_SPATIAL_TYPE && (status = keep_rowid_column(s, table, registration)) != 0) {
    undo_keeping_error(s, [&] { registration_remove_layer(s->registry, l); });
  }
  if (status != 0) {
    if (s->xerr.error_code == 0) recorded(s, status);
    undo.run();
    return status;
  }
  return warning;
}

int layer_delete(server_handle* s, const char* table, const char* column, int32_t delete_flag) {
  if (s->readonly) return s->readonly_code;
  if (s->user_transaction) return recorded(s, GVB_TRANSACTION_OPEN);
  int status = DB_trans_release_requests(s->instance);
  if (status == 0) status = DB_trans_updt_start(s->instance);
  if (status != 0) return captured(s, status);
  auto fail = [&](int rc) {
    undo_keeping_error(s, [&] { DB_trans_updt_rollback(s->instance); });
    return rc;
  };
  const std::string user = current_user(s);
  const bool administrator = is_administrator(s);
  OwnedLayer stored;
  if ((status = read_layer(s, table, column, &stored)) != 0) {
    if (status == DB_NO_PERMISSIONS) std::fprintf(stderr, kCheckTableRights, user.c_str());
    return fail(status);
  }
  const LAYER& layer = stored.record;
  if ((status = stream_layer_in_use(s, layer.layer_id)) != 0) return fail(recorded(s, status));
  REGISTRATION r{};
  status = registration_get_by_name(s->registry, table, &r);
  if (status == REG_NOT_REGISTERED) r = REGISTRATION{};
  else if (status != 0) return fail(recorded(s, status));
  if (registration_is_app_locked(s, &r, REG_LOCKED_DEFINITION)) return fail(recorded(s, REG_PROTECTED));
  const char* action = delete_flag == 0 ? "empty" : "delete";
  if ((status = lock_layer(s, layer.layer_id)) != 0)
    return fail(status == SM_LOCK_CONFLICT ? layer_locked(s, layer, action, status) : recorded(s, status));

  if (delete_flag == 0) {
    status = truncate_layer(s, layer, r, table);
  } else if (layer.layer_id != 0 && strcasecmp(layer.owner, user.c_str()) != 0 && !administrator) {
    status = not_the_owners(s, layer, action, "deletes");
  } else {
    status = delete_layer(s, layer, r, user);
  }
  if (status != 0) fail(status);
  unlock_layer(s, layer.layer_id);
  return status;
}

int layer_collect_view_layers(server_handle* s, int32_t layer_id, int32_t* count, int32_t** ids) {
  *count = 0;
  *ids = nullptr;
  int32_t n = 0;
  int32_t* all = nullptr;
  // Breadth first: each found layer's own view layers are appended behind it.
  int status = DB_view_layer_get_ids(s->instance, layer_id, &n, &all);
  for (int32_t next = 0; status == 0 && next < n; ++next) status = DB_view_layer_get_ids(s->instance, all[next], &n, &all);
  if (status != 0) {
    std::free(all);
    return captured(s, status);
  }
  *count = n;
  *ids = all;
  return 0;
}

int layer_drop_view_layers(server_handle* s, int32_t layer_id, int32_t clear_registration) {
  int32_t count = 0;
  int32_t* ids = nullptr;
  int status = layer_collect_view_layers(s, layer_id, &count, &ids);
  for (int32_t i = 0; status == 0 && i < count; ++i) {
    OwnedLayer view;
    LAYER* cached = nullptr;
    status = DB_layer_get_info(s->instance, nullptr, ids[i], &cached);
    if (status == DB_NO_PERMISSIONS) {
      std::fprintf(stderr, kCheckTableRights, current_user(s).c_str());
      status = 0;
      continue;
    }
    if (status != 0 || !view.assign(*cached)) break;
    if ((status = captured(s, DB_layer_drop_views(s->instance, ids[i], view.record.table_name,
                                                  view.record.layer_config))) != 0)
      break;
    status = rizez_layers_def_delete(s, ids[i]);
    if (status == 0) {
      SM_layer_clear_fids(s->shm, ids[i]);
      rizez_return_layer_id(s, ids[i]);
    } else if (status == DB_LAYER_NOEXIST) {
      status = 0;
    } else {
      break;
    }
    if (clear_registration) status = registration_remove_layer(s->registry, &view.record);
  }
  std::free(ids);
  return status;
}

int layer_reserve_fid_range(server_handle* s, int32_t layer_id, int32_t count) {
  if (count != 1) return GVB_INVALID_PARAM_VALUE;
  if (const int status = layer_feature_ids_ready(s, layer_id)) return status;
  int64_t first = 0;
  int32_t taken = 0;
  if (const int status = id_batch_take(s, DB_OWNED_FEATURES, layer_id, 1, &first, &taken)) return status;
  db_ids_handed_out(DB_OWNED_FEATURES, layer_id, 0, id_batch_generation(s, DB_OWNED_FEATURES, layer_id));
  return static_cast<int32_t>(first);
}

int layer_feature_ids_ready(server_handle* s, int32_t layer_id) {
  // What the connection drew goes when the layer's change stamp moved (a truncation, a raised
  // minimum id, the layer made again), never for an extent growth; the stamp is read once a
  // request, not at every row of a buffer. The draws keep above what the layer's table holds by
  // themselves.
  if (!id_batch_followed(s, DB_OWNED_FEATURES, layer_id))
    id_batch_follow_stamp(s, DB_OWNED_FEATURES, layer_id, db_stamp_current(DB_STAMP_LAYER, layer_id));
  if (id_batch_ready(s, DB_OWNED_FEATURES, layer_id)) return 0;
  LAYER* layer = nullptr;
  if (const int status = DB_layer_get_info(s->instance, nullptr, layer_id, &layer)) return captured(s, status);
  id_batch_set_ready(s, DB_OWNED_FEATURES, layer_id);
  return 0;
}

void layer_forget_feature_ids(server_handle* s, int32_t layer_id) { id_batch_forget(s, DB_OWNED_FEATURES, layer_id); }

void layer_feature_ids_free(server_handle* s) { id_batches_free(s); }

int layer_reset_fid_counter(server_handle* s, int32_t layer_id) {
  // The connection's batch and the instance table's counter go; the layer's source starts
  // again from the beginning when this transaction commits (other connections' draws wait
  // for it a bounded time).
  layer_forget_feature_ids(s, layer_id);
  if (const int status = SM_layer_clear_fids(s->shm, layer_id)) return status;
  return captured(s, db_owned_ids_restart(DB_OWNED_FEATURES, layer_id, SM_LOCK_CONFLICT));
}

int layer_fid_seed_from_minimum(void* layer, int) {
  const uint32_t minimum = static_cast<const LAYER*>(layer)->minimum_id;
  return static_cast<int>(minimum > 0 ? minimum - 1 : 0);
}

int layer_restart_feature_ids(server_handle* s, const LAYER* layer) {
  int status = layer_reset_fid_counter(s, layer->layer_id);
  if (status == 0)
    status = SM_layer_set_fid_start(s->shm, layer->layer_id, layer_fid_seed_from_minimum, const_cast<LAYER*>(layer));
  return status == GVB_DBMS_ERROR ? captured(s, status) : status;
}

int layer_convert_binary(server_handle* s, const char* table, const char* column, int32_t) {
  OwnedLayer stored;
  int status = read_layer(s, table, column, &stored);
  if (status != 0) return status;
  if ((status = stream_layer_in_use(s, stored.record.layer_id)) != 0 ||
      (status = lock_layer(s, stored.record.layer_id)) != 0) {
    DB_trans_updt_rollback(s->instance);
    return recorded(s, status);
  }
  REGISTRATION r{};
  status = registration_get_by_name(s->registry, table, &r);
  // Nothing is converted in this system, so no storage changes and the definition stays.
  if (status == 0) status = DB_convert_binary_layer();
  unlock_layer(s, stored.record.layer_id);
  return status;
}

int table_convert_binary(server_handle* s, const char* table, int32_t) {
  REGISTRATION r{};
  int status = registration_get_by_name(s->registry, table, &r);
  if (status != 0) return status;
  if (registration_is_app_locked(s, &r, REG_LOCKED_DEFINITION)) return REG_PROTECTED;
  status = SM_table_lock_add(s->shm, r.registration_id, TABLE_LOCK_EXCLUSIVE);
  if (status != 0) return recorded(s, status == SM_LOCK_CONFLICT ? TABLE_ALREADY_LOCKED : status);
  status = DB_convert_binary_table();
  SM_table_lock_delete(s->shm, r.registration_id);
  return status;
}

}  // extern "C"
