// Layer alteration: entity types, grid sizes and the spatial index, the I/O mode, annotation,
// the coordinate system's text, the envelope, and the view layers that follow their base layer.
#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "svrsys/db_names.h"
#include "svrsys/db_systables.h"
#include "svrsys/layer/layer_business.h"
#include "svrsys/layer/layer_spatial_index.h"
#include "svrsys/layer/layer_stats.h"
#include "svrsys/shm/sm_ids.h"
#include "system/gvs_filter.h"
#include "tendr/obj_definitions.h"
#include "tendr/obj_layer_common.h"
#include "tendr/obj_registry.h"

using namespace layer_worker;

namespace {

constexpr double kClientEmpty = 2147483647.0;

bool inverted(const GV_ENVELOPE& e) { return e.minx > e.maxx || e.miny > e.maxy; }

bool grids_differ(const LAYER& a, const LAYER& b) {
  return a.grid_size1 != b.grid_size1 || a.grid_size2 != b.grid_size2 || a.grid_size3 != b.grid_size3;
}

void copy_grids(LAYER& to, const LAYER& from) {
  to.grid_size1 = from.grid_size1;
  to.grid_size2 = from.grid_size2;
  to.grid_size3 = from.grid_size3;
}

void set_flag(LAYER& l, int32_t flag, bool on) {
  if (on) l.layer_config |= flag;
  else l.layer_config &= ~flag;
}

// A stored definition that fails for any reason but permissions is a DBMS failure.
int stored_definition(server_handle* s, const LAYER& l) {
  const int status = rizez_layers_def_update(s, &l);
  return status == 0 || status == DB_NO_PERMISSIONS ? status : GVB_DBMS_ERROR;
}

// Builds the index of the layer with the record's grid sizes; the out flag tells whether one stands.
int build_index(server_handle* s, const LAYER& l, int32_t* built) {
  if (l.layer_config & (LAYER_BINARY | LAYER_LOB)) {
    if (const int status = DB_layer_generate_spix(s->instance, &l, 1)) return status;
    if (l.grid_size1 == -1) return *built = 0, 0;
    *built = 1;
    return DB_layer_enable_spix_indices(s->instance, l.layer_id);
  }
  if (const int status = DB_sqltype_create_index(s->instance, &l)) return status;
  *built = l.grid_size1 == -1 ? 0 : 1;
  return 0;
}

// Envelope rules of step 10.
void merge_envelope(LAYER& wanted, const LAYER& stored, bool from_client) {
  GV_ENVELOPE& e = wanted.extent;
  const GV_ENVELOPE& old = stored.extent;
  if (from_client) {
    if (e.minx == kClientEmpty && e.miny == kClientEmpty && e.maxx == -kClientEmpty && e.maxy == -kClientEmpty)
      e = GV_ENVELOPE{kClientEmpty, kClientEmpty, 0, 0};
    else if (inverted(e))
      e = old;
    return;
  }
  if (inverted(e)) {
    e = old;
  } else if (!inverted(old)) {
    e = GV_ENVELOPE{e.minx < old.minx ? e.minx : old.minx, e.miny < old.miny ? e.miny : old.miny,
                    e.maxx > old.maxx ? e.maxx : old.maxx, e.maxy > old.maxy ? e.maxy : old.maxy};
  }
}

// Step 12: every view layer on the layer takes its new definition.
int rewrite_view_layers(server_handle* s, const LAYER& wanted) {
  int32_t count = 0;
  int32_t* ids = nullptr;
  int status = layer_collect_view_layers(s, wanted.layer_id, &count, &ids);
  char text[1024] = "";
  GmCoordRefGetDescription(wanted.coordref, text);
  for (int32_t i = 0; status == 0 && i < count; ++i) {
    OwnedLayer view;
    if (!view.assign(wanted)) {
      status = GVB_SERVER_NO_MEMORY;
      break;
    }
    if ((status = captured(s, DB_layer_view_get_info(s->instance, nullptr, ids[i], &view.record))) != 0) break;
    LAYER& v = view.record;
    GmCoordRefSetByDescription(v.coordref, text);
    v.extent = wanted.extent;
    copy_grids(v, wanted);
    v.minimum_id = wanted.minimum_id;
    v.layer_config = wanted.layer_config | LAYER_ON_VIEW;
    status = stored_definition(s, v);
  }
  std::free(ids);
  return status;
}

// A raised minimum id sets the ids anew before the new definition is stored, in its transaction,
// so that the alteration is whole or refused: another connection's draw or rows that hold the
// ids past the bounded wait refuse it (-49, the table named) before anything changes. Once it is
// answered every id drawn before is void, and the draws keep above the stored ids and at the new
// minimum by themselves.
int set_ids_for_raised_minimum(server_handle* s, const LAYER& wanted, const LAYER& stored) {
  if (wanted.minimum_id <= stored.minimum_id) return 0;
  return layer_restart_feature_ids(s, &wanted);
}

// Step 13: a minimum id at or above every stored id restarts the ids there when the
// alteration commits (reset, then seeded from the minimum id); below a stored id, or where the
// table's largest id cannot be read, the ids go on (the draws keep above the stored rows by
// themselves). A restart that fails refuses the alteration whole (a source held past the bound
// answers the lock status).
int follow_minimum_id(server_handle* s, const LAYER& wanted) {
  int32_t largest = 0;
  if (DB_layer_get_max_fid(s->instance, wanted.layer_id, &largest) != 0) return 0;
  if (wanted.minimum_id < static_cast<uint32_t>(largest)) return 0;
  return layer_restart_feature_ids(s, &wanted);
}

// Whether the alteration changes the layer's table itself (its spatial index, its I/O mode,
// its annotation column), which needs the table's lock.
bool changes_table(const LAYER& wanted, const LAYER& stored) {
  if (stored.layer_config & LAYER_ON_VIEW) return false;
  const int32_t changed = wanted.layer_config ^ stored.layer_config;
  const bool index = grids_differ(wanted, stored) && !(stored.layer_config & LAYER_NORMALIZED) &&
                     (stored.layer_config & LAYER_INDEXED_STORAGE);
  return index || (changed & (LAYER_LOAD_ONLY | LAYER_ANNOTATION));
}

struct AlterState {
  server_handle* s;
  LAYER& wanted;
  const LAYER& stored;
  const REGISTRATION& registration;
  bool on_view;
  int warning = 0;
};

// Step 5: grid sizes. 1 when the index was rebuilt and the rebuild ended the request.
int change_grids(AlterState& a, bool* index_changed, bool* finished) {
  server_handle* s = a.s;
  LAYER& wanted = a.wanted;
  const LAYER& stored = a.stored;
  if (!grids_differ(wanted, stored) || (stored.layer_config & LAYER_NORMALIZED)) return 0;
  int32_t type = 0;
  int status = GVS_layerinfo_get_spatial_index_type(&wanted, &type);
  if (status == 0) status = GVS_layerinfo_get_spatial_index_type(&stored, &type);
  if (status != 0) return recorded(s, status);
  if (!(stored.layer_config & LAYER_INDEXED_STORAGE)) return 0;
  if (a.on_view) return LAYER_ON_VIEW_REFUSED;
  *index_changed = true;
  if ((stored.layer_config | wanted.layer_config) & LAYER_LOAD_ONLY) return 0;
  OwnedLayer check;
  if (!check.assign(stored)) return GVB_SERVER_NO_MEMORY;
  copy_grids(check.record, wanted);
  status = DB_layer_verify_spatial_index_parameters(&check.record);
  if (status == 0) {
    int32_t built = 0;
    if ((status = layer_rebuild_spatial_index(s, &stored, &wanted, &built)) != 0) {
      *finished = true;
      return status;
    }
    set_flag(wanted, LAYER_NO_INDEX, built == 0);
    return 0;
  }
  if (status != LAYER_INDEX_NOT_BUILT && status != -33) return recorded(s, status);
  std::fprintf(stderr, "layer_alter: \n\tCouldn't build spatial index with new parameters (%.3f, %.3f, %.3f). \n",
               wanted.grid_size1, wanted.grid_size2, wanted.grid_size3);
  a.warning = LAYER_INDEX_NOT_BUILT;
  copy_grids(wanted, stored);
  set_flag(wanted, LAYER_NO_INDEX, stored.layer_config & LAYER_NO_INDEX);
  if (!(stored.layer_config & LAYER_NO_INDEX)) std::fprintf(stderr, "layer_alter:  Keep original spatial index.\n");
  return 0;
}

// Step 6: the I/O mode.
int change_io_mode(AlterState& a, bool index_changed) {
  server_handle* s = a.s;
  LAYER& wanted = a.wanted;
  const bool was_load_only = a.stored.layer_config & LAYER_LOAD_ONLY;
  const bool load_only = wanted.layer_config & LAYER_LOAD_ONLY;
  if (was_load_only == load_only) return 0;
  if (a.on_view) return LAYER_ON_VIEW_REFUSED;
  if (was_load_only) {
    const int status = layer_set_io_mode(s, &wanted, index_changed, 0);
    if (status == 0) {
      wanted.layer_config &= ~(LAYER_LOAD_ONLY | LAYER_NO_INDEX);
    } else if (status == LAYER_INDEX_NOT_BUILT) {
      a.warning = status;
      if (index_changed) copy_grids(wanted, a.stored);
      wanted.layer_config |= LAYER_NO_INDEX;
    } else {
      return captured(s, status);
    }
    return 0;
  }
  if (a.registration.object_flags & REG_MULTIVERSION) {
    std::fprintf(stderr, "layer_alter: \n\tMultiversion NOT SUPPORTED for Load-Only layers.\n");
    return recorded(s, LAYER_MV_LOAD_ONLY);
  }
  if (const int status = layer_set_io_mode(s, &wanted, index_changed, 1)) return captured(s, status);
  wanted.layer_config |= LAYER_LOAD_ONLY | LAYER_NO_INDEX;
  return 0;
}

// Steps 7 to 9: index description, annotation, CAD and the coordinate reference.
int change_details(AlterState& a) {
  server_handle* s = a.s;
  LAYER& wanted = a.wanted;
  const LAYER& stored = a.stored;
  int32_t type = 0;
  double p1 = 0, p2 = 0, p3 = 0;
  if (const int status = GVS_layerinfo_get_spatial_index(&wanted, &type, &p1, &p2, &p3, 0)) return recorded(s, status);
  if (type == -1) wanted.layer_config |= LAYER_NO_INDEX;
  const bool had_anno = stored.layer_config & LAYER_ANNOTATION, has_anno = wanted.layer_config & LAYER_ANNOTATION;
  if (had_anno != has_anno) {
    if (a.on_view) return LAYER_ON_VIEW_REFUSED;
    const int status = has_anno ? DB_layer_add_anno_column(s->instance, stored.layer_id)
                                : DB_layer_delete_anno_column(s->instance, stored.layer_id);
    if (status != 0) return captured(s, status);
  }
  if ((stored.layer_config & LAYER_CAD) && !(wanted.layer_config & LAYER_CAD)) return recorded(s, LAYER_CAD_NOT_REMOVABLE);
  char old_text[1024] = "", new_text[1024] = "";
  GmCoordRefGetDescription(stored.coordref, old_text);
  GmCoordRefGetDescription(wanted.coordref, new_text);
  if (std::strcmp(old_text, new_text) != 0 && a.on_view) return LAYER_ON_VIEW_REFUSED;
  // Only the coordinate system's text may change: origins and units stay the stored ones.
  GmCoordRefDuplicate(stored.coordref, wanted.coordref);
  GmCoordRefSetByDescription(wanted.coordref, new_text);
  return 0;
}

}  // namespace

extern "C" {

int layer_alter(server_handle* s, LAYER* wanted, int32_t from_client) {
  if (s->readonly) return s->readonly_code;
  // A client's minimum id is the first feature id: 1 at least.
  if (from_client && static_cast<int32_t>(wanted->minimum_id) < 1) return recorded(s, GVB_INVALID_PARAM_VALUE);
  char table[256];
  DB_table_make_name(wanted->database_name, wanted->owner, wanted->table_name, table);
  REGISTRATION registration{};
  int status = registration_get_by_name(s->registry, table, &registration);
  if (status == REG_NOT_REGISTERED) registration = REGISTRATION{};
  else if (status != 0) return recorded(s, status);
  if (registration_is_app_locked(s, &registration, REG_LOCKED_DEFINITION)) return recorded(s, REG_PROTECTED);

  // Inside a client's user transaction the alteration is part of it: the ends of the transaction
  // that its steps ask for (the procedures' commits, the index's) wait for the client's.
  const EndsHeld joined(s->user_transaction != 0);
  if ((status = DB_trans_updt_start(s->instance)) != 0) return captured(s, status);
  const int32_t layer_id = wanted->layer_id;
  if ((status = lock_layer(s, layer_id)) != 0) {
    DB_trans_updt_rollback(s->instance);
    return status == SM_LOCK_CONFLICT ? layer_locked(s, *wanted, "alter", status) : recorded(s, status);
  }
  auto fail = [&](int rc) {
    undo_keeping_error(s, [&] { DB_trans_updt_rollback(s->instance); });
    unlock_layer(s, layer_id);
    return rc;
  };
  OwnedLayer stored_copy;
  char by_name[256];
  // A client's record names the owner when it has one: another owner's layer is then found and refused.
  if (from_client && !wanted->owner[0]) std::snprintf(by_name, sizeof by_name, "%s", wanted->table_name);
  else DB_get_qualify_table_name(wanted, by_name);
  if ((status = read_layer(s, by_name, wanted->spatial_column, &stored_copy)) != 0) return fail(status);
  const LAYER& stored = stored_copy.record;
  // Only the layer's owner or the administrator alters it.
  if (strcasecmp(stored.owner, current_user(s).c_str()) != 0 && !is_administrator(s))
    return fail(not_the_owners(s, stored, "alter", "alters"));

  const bool on_view = stored.layer_config & LAYER_ON_VIEW;
  AlterState a{s, *wanted, stored, registration, on_view};
  if (on_view && (wanted->minimum_id != stored.minimum_id || wanted->layer_config != stored.layer_config))
    return fail(LAYER_ON_VIEW_REFUSED);
  // Another connection's open window or insert on the table refuses a change of the table
  // within a bounded wait, before anything changes; a new minimum id holds the table against its
  // writers, whose ids it may set anew (db_ids_commit.h).
  if (changes_table(*wanted, stored) && (status = lock_layer_table(s, stored)) != 0) return fail(status);
  if (!on_view && wanted->minimum_id != stored.minimum_id &&
      (status = lock_layer_table(s, stored, "SHARE ROW EXCLUSIVE")) != 0)
    return fail(status);
  if (!on_view && (std::strcmp(wanted->description, stored.description) != 0 || wanted->layer_config != stored.layer_config) &&
      (status = layer_apply_entity_change(s, wanted, stored.layer_config)) != 0) {
    if (status == LAYER_DIMENSION_CHANGE) {
      unlock_layer(s, layer_id);
      return recorded(s, status);
    }
    return fail(captured(s, status));
  }
  bool index_changed = false, finished = false;
  if ((status = change_grids(a, &index_changed, &finished)) != 0) {
    if (finished) return status;  // the rebuild has ended the transaction and freed the lock
    return fail(status);
  }
  if ((status = change_io_mode(a, index_changed)) != 0 || (status = change_details(a)) != 0) return fail(status);
  merge_envelope(*wanted, stored, from_client != 0);
  if (!wanted->owner[0]) std::snprintf(wanted->owner, sizeof wanted->owner, "%s", stored.owner);
  wanted->layer_id = stored.layer_id;
  {
    // A new minimum id, the definition that stores it and its ids set anew are one transaction:
    // the procedures' own commits are held, and a failed step takes every one back once the hold
    // is let go.
    const bool new_minimum = wanted->minimum_id != stored.minimum_id;
    const EndsHeld minimum_whole(new_minimum);
    status = set_ids_for_raised_minimum(s, *wanted, stored);
    if (status == 0) status = stored_definition(s, *wanted);
    if (status == 0 && !on_view) status = rewrite_view_layers(s, *wanted);
    if (status == 0 && new_minimum) status = follow_minimum_id(s, *wanted);
  }
  if (status != 0) return fail(status);
  if ((status = captured(s, DB_trans_updt_commit(s->instance))) != 0) return fail(status);
  unlock_layer(s, layer_id);
  return a.warning;
}

int layer_set_io_mode(server_handle* s, const LAYER* layer, int32_t index_changed, int32_t load_only) {
  LAYER* cached = nullptr;
  int status = DB_layer_get_info(s->instance, nullptr, layer->layer_id, &cached);
  if (status != 0) return status;
  OwnedLayer stored;
  if (!stored.assign(*cached)) return GVB_SERVER_NO_MEMORY;
  char table[256];
  DB_table_make_name(stored.record.database_name, stored.record.owner, stored.record.table_name, table);
  REGISTRATION r{};
  status = registration_get_by_name(s->registry, table, &r);
  if (status == REG_NOT_REGISTERED) r = REGISTRATION{};
  else if (status != 0) return status;
  if (load_only) {
    if ((status = DB_layer_set_load_only_mode(s->instance, &stored.record, &r)) != 0) return status;
    stored.record.layer_config |= LAYER_LOAD_ONLY;
    return 0;
  }
  if (index_changed) copy_grids(stored.record, *layer);
  stored.record.layer_config &= ~(LAYER_LOAD_ONLY | LAYER_NO_INDEX);
  return DB_layer_set_normal_io_mode(s->instance, &stored.record, &r);
}

int layer_apply_entity_change(server_handle* s, const LAYER* layer, int32_t stored_eflags) {
  const int32_t changed = stored_eflags ^ layer->layer_config;
  if (changed == 0) return 0;
  if (changed & (LAYER_HAS_Z | LAYER_HAS_MEASURES)) {
    DB_trans_updt_rollback(s->instance);
    return LAYER_DIMENSION_CHANGE;
  }
  const int32_t removed = stored_eflags & changed & LAYER_ENTITY_TYPES;
  return removed ? DB_layer_delete_feat_by_entity(s->instance, layer->layer_id, removed) : 0;
}

int layer_rebuild_spatial_index(server_handle* s, const LAYER* stored, const LAYER* wanted, int32_t* index_built) {
  const bool had_index = !(stored->layer_config & LAYER_NO_INDEX);
  *index_built = had_index ? 1 : 0;
  OwnedLayer copy;
  if (!copy.assign(*stored)) return GVB_SERVER_NO_MEMORY;
  copy.record.layer_config |= LAYER_LOAD_ONLY;
  if (const int status = stored_definition(s, copy.record)) return status;
  copy_grids(copy.record, *wanted);
  copy.record.layer_config = stored->layer_config;
  const int status = build_index(s, copy.record, index_built);
  if (status == 0) return 0;
  captured(s, status);
  std::fprintf(stderr, "Error in setting new spatial index ...\nReset to layer's original spatial index.\n");
  int32_t rebuilt = 0;
  if (build_index(s, *stored, &rebuilt) == 0) {
    *index_built = had_index ? 1 : 0;
    undo_keeping_error(s, [&] {
      if (rizez_layers_def_update(s, stored) == 0) DB_trans_updt_commit(s->instance);
      else DB_trans_updt_rollback(s->instance);
    });
  } else {
    std::fprintf(stderr, "Error in setting layer's original spatail index.\nSet layer to LOAD-ONLY I/O mode.\n");
    if (layer_set_io_mode(s, wanted, 0, 1) == 0) *index_built = 0;
    else DB_trans_updt_rollback(s->instance);
  }
  unlock_layer(s, stored->layer_id);
  return status;
}

}  // extern "C"
