// Registration workers: create, alter, delete, dependent tables, and the registration changes
// that the table workers make. A change outside a user transaction is committed before it is
// answered; when it fails, shared memory is brought back to what the database holds.
#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cctype>
#include <ctime>
#include <string>

#include "svrsys/catalog/catalog_multiversion.h"
#include "svrsys/catalog/catalog_registrations.h"
#include "svrsys/db_dbms.h"
#include "svrsys/db_ids.h"
#include "svrsys/db_instance.h"
#include "svrsys/db_names.h"
#include "svrsys/db_stamps.h"
#include "svrsys/db_trans.h"
#include "svrsys/layer/layer_info.h"
#include "svrsys/layer/layer_row_lock.h"
#include "svrsys/shm/sm_ids.h"
#include "tendr/obj_definitions.h"
#include "tendr/obj_locks.h"
#include "tendr/obj_registry.h"
#include "tendr/obj_tables.h"
#include "tendr/tendr_server.h"

namespace {

constexpr int kUserSize = 64;
constexpr int kLayerLockBusy = -49;
constexpr int kLayerLockMissing = -48;
constexpr int kLayerBusy = -21;
constexpr int kRowidColumnChange = -323;
constexpr int kRowidColumnDiffers = -326;
constexpr int kOnView = -251;
constexpr int kRasterBlocksVersioning = -83;
constexpr uint32_t kSpatialTypeStorage = 0x8000000;
constexpr int kHasLayer = -19;
constexpr int kSpatialIsRowid = -129;
constexpr int kRasterIsRowid = -193;
constexpr int kHasRaster = -194;

struct NameParts {
  char database[32] = {0};
  char owner[32] = {0};
  char table[160] = {0};
  bool database_given = false;
};

// Splits [database.][owner.]table; the owner stays empty when the name has none.
NameParts split(server_handle* s, const char* name) {
  NameParts p;
  db_parse_table_name(s->instance, name, "", p.database, p.owner, p.table);
  const char* first = name ? std::strchr(name, '.') : nullptr;
  p.database_given = first && std::strchr(first + 1, '.');
  return p;
}

std::string current_user(server_handle* s) {
  char user[kUserSize] = {0};
  DB_instance_get_current_user(s->instance, user);
  return user;
}

bool same_name(const char* a, const char* b) {
  return DB_dbms_is_case_sensitive() ? std::strcmp(a, b) == 0 : strcasecmp(a, b) == 0;
}

template <size_t N>
void put(char (&out)[N], const char* text) {
  std::snprintf(out, N, "%s", text ? text : "");
}

// The qualified name of a registration's table.
std::string qualified(const REGISTRATION& r) {
  char name[256];
  DB_table_make_name(r.database_name, r.owner, r.table_name, name);
  return name;
}

// The layer on the registration's table: its spatial column, for the exclusive layer lock that
// switching row locking takes.
int layer_column_of(server_handle* s, const REGISTRATION& r, char (&column)[32]) {
  LAYER* layer = nullptr;
  const int rc = DB_layer_get_info_by_table_name(s->instance, nullptr, qualified(r).c_str(), nullptr, r.owner, &layer);
  if (rc != 0) return rc;
  put(column, layer->spatial_column);
  return 0;
}

// An exclusive lock on the registration's layer: busy (-49) is reported as -21.
int lock_layer_exclusively(server_handle* s, const REGISTRATION& r, char (&column)[32]) {
  int rc = layer_column_of(s, r, column);
  if (rc == 0) rc = layer_lock(s, qualified(r).c_str(), column, LOCK_MODE_EXCLUSIVE);
  return rc == kLayerLockBusy ? kLayerBusy : rc;
}

// An update transaction around a worker's changes: committed at the end unless a user
// transaction is open; rolled back on failure.
int end_update(server_handle* s, int rc) {
  if (rc != 0) {
    DB_trans_updt_rollback(s->instance);
    return rc;
  }
  rc = DB_trans_updt_commit(s->instance);
  if (rc != 0) connection_error_capture(s);
  return rc;
}

// Ends a change made whole (db_change_whole_begin): kept when stored, else undone; the failure
// that undid it keeps its own record, and a failed end of a stored change records its own.
int end_whole_change(server_handle* s, bool stored) {
  const DB_XERR kept = s->xerr;
  const int ended = db_change_whole_end(stored ? 0 : 1);
  if (!stored || ended == 0) s->xerr = kept;
  else connection_error_capture(s);
  return ended;
}

void warn_dbms(server_handle* s) {
  const DB_XERR x = DB_instance_get_xerr(s->instance);
  if (x.dbms_code != 0) std::fprintf(stderr, "DBMS error code: %d\n%s\n%s\n", x.dbms_code, x.message, x.second_text);
}

// A minimum id below 1 (as the catalogue's integer column holds it) is no first row id.
bool minimum_id_valid(const REGISTRATION& r) { return static_cast<int32_t>(r.minimum_id) >= 1; }

// Whether the table's name was registered by another connection while this one was storing
// it: the catalogue's key refused the second row (the name is read from the catalogue itself).
bool registered_meanwhile(server_handle* s, const REGISTRATION& r) {
  REGISTRATION stored{};
  return instance_read_registration(s, r.database_name, r.owner, r.table_name, &stored) == 0 &&
         stored.registration_id != r.registration_id;
}

// The row-id source of a registration that gets system row ids (or a new row-id column, or a
// raised minimum id): set anew when the change commits, its draws then above what the table
// holds and its minimum id. -248 with a text that names the table while another connection's
// open rows or draw hold it past a bounded wait.
int reset_rowid_source(registry_cache* cache, const REGISTRATION& r) {
  server_handle* s = cache->owner;
  // Held against the table's writers first: their ids are checked against the source at their
  // commit (db_ids_commit.h).
  if (const int rc = db_lock_table_bounded(r.owner, r.table_name, "SHARE ROW EXCLUSIVE", TABLE_ALREADY_LOCKED)) {
    connection_error_capture(s);
    return rc;
  }
  const int rc = db_owned_ids_restart(DB_OWNED_ROWS, r.registration_id, TABLE_ALREADY_LOCKED);
  if (rc != 0) connection_error_capture(s);
  return rc;
}

// After a change of system row ids (a column added, a raised minimum id, a truncation): the
// shared next row id, and with it the table's source, at least where rowid_start_callback puts it.
int follow_rowid_start(registry_cache* cache, int32_t id, bool column_added) {
  rowid_start_state state{cache, column_added ? 1 : 0, 0};
  const int rc = SM_shared_registration_operate(cache->owner->shm, id, rowid_start_callback, &state);
  if (rc == GVB_DBMS_ERROR || rc == -1) connection_error_capture(cache->owner);
  return rc;
}

// The registration of a table named with or without its owner (the current user by default).
int find_registration(server_handle* s, const char* table, REGISTRATION* r) {
  NameParts p = split(s, table);
  if (!p.owner[0]) put(p.owner, current_user(s).c_str());
  return instance_find_registration(s, p.database, p.owner, p.table, r);
}

// The registration of a layer's or raster column's table, named by its parts; the parts as the
// registry keeps them.
int find_layer_table(server_handle* s, const char* database, const char* owner, const char* table, REGISTRATION* r,
                     NameParts* parts = nullptr) {
  char name[256];
  DB_table_make_name(database, owner, table, name);
  if (parts) *parts = split(s, name);
  return find_registration(s, name, r);
}

REGISTRATION fresh_registration(const char* database, const char* owner, const char* table, int32_t flags,
                                const char* description, const char* keyword) {
  REGISTRATION r{};
  put(r.database_name, database);
  put(r.owner, owner);
  put(r.table_name, table);
  put(r.description, description);
  put(r.config_keyword, keyword && *keyword ? keyword : "DEFAULTS");
  r.object_flags = flags;
  r.registration_date = static_cast<uint32_t>(std::time(nullptr));
  r.minimum_id = 1;
  return r;
}

// Stores a new registration under a number from the pool; a failure gives the number back.
int store_new(registry_cache* cache, REGISTRATION* r) {
  server_handle* s = cache->owner;
  const int id = rizez_registration_shared_info(s);
  if (id < 0) return id;
  if (id == 0) return REG_NO_FREE_ID;
  r->registration_id = id;
  registry_cache_add(cache, id);
  const int rc = rizez_registry_def_insert(s, r);
  if (rc != 0) {
    rizez_return_registration_id(s, id);
    registry_cache_remove(cache, id);
    if (registered_meanwhile(s, *r)) return REG_ALREADY_REGISTERED;
  }
  return rc;
}

// Stores a changed registration; a multiversion table's view follows its new definition.
int update_with_view(server_handle* s, const REGISTRATION& r) {
  const int rc = rizez_registry_def_update(s, &r);
  if (rc == 0 && (r.object_flags & REG_MULTIVERSION) && r.imv_view_name[0]) {
    DB_registered_table_delete_imv_view(s->instance, &r);
    return DB_registered_table_create_imv_view(s->instance, &r);
  }
  return rc;
}

// A registration that no longer keeps its row ids, or is gone from the catalogue: its row-id
// source goes too.
void drop_rowid_source(server_handle* s, const REGISTRATION& r) {
  if (r.object_flags & REG_ROWID_BY_SYSTEM) db_owned_ids_drop(DB_OWNED_ROWS, r.registration_id);
}

}  // namespace

extern "C" {

int registration_create(registry_cache* cache, REGISTRATION* registration) {
  server_handle* s = cache->owner;
  NameParts p = split(s, registration->table_name);
  const std::string user = current_user(s);
  if (!p.database_given && registration->database_name[0]) put(p.database, registration->database_name);
  if (!p.owner[0]) put(p.owner, registration->owner[0] ? registration->owner : user.c_str());
  // Only the table's owner registers it, whichever way the owner is named.
  if (!same_name(p.owner, user.c_str())) return REG_OWNER_REQUIRED;
  if (!minimum_id_valid(*registration)) return GVB_INVALID_PARAM_VALUE;
  REGISTRATION found{};
  int rc = instance_find_registration(s, p.database, p.owner, p.table, &found);
  if (rc == 0) return REG_ALREADY_REGISTERED;
  if (rc != REG_NOT_REGISTERED) return rc;
  const int32_t flags = registration->object_flags;
  if ((flags & (REG_MULTIVERSION | REG_ROW_LOCKING)) && !(flags & REG_ROWID_BY_SYSTEM)) return REG_NO_SYSTEM_ROWIDS;
  db_lock_wait_subject(p.owner, p.table);  // what a refusal of the request for a lock names

  REGISTRATION r = *registration;
  put(r.database_name, p.database);
  put(r.owner, p.owner);
  put(r.table_name, p.table);
  if ((rc = DB_registration_verify_table(s->instance, &r)) != 0) {
    connection_error_capture(s);
    return rc;
  }
  if (!r.config_keyword[0]) put(r.config_keyword, "DEFAULTS");
  r.imv_view_name[0] = '\0';
  r.registration_date = static_cast<uint32_t>(std::time(nullptr));

  const int id = rizez_registration_shared_info(s);
  if (id < 0) return id;
  if (id == 0) return REG_NO_FREE_ID;
  r.registration_id = id;
  registry_cache_add(cache, id);

  bool versioned = false, row_lock_table = false, layer_locked = false, stored = false;
  char column[32] = {0};
  rc = DB_trans_updt_start(s->instance);
  // The row-id column and its index, the versioning tables, the row-lock table, the catalogue
  // row and the guards of the row ids are one change: their own commits are held, and a failure
  // of any takes every one back.
  bool whole = false;
  if (rc == 0) whole = (rc = db_change_whole_begin()) == 0;
  if (rc == 0 && (flags & REG_ROWID_BY_SYSTEM)) rc = DB_registered_table_add_rowid_column(s->instance, &r);
  if (rc == 0 && (flags & REG_MULTIVERSION)) {
    rc = DB_registered_table_multiversion(s->instance, &r, 1);
    versioned = rc == 0;
  }
  if (rc == 0 && (flags & REG_ROW_LOCKING)) {
    if ((flags & REG_HAS_LAYER) && (flags & REG_MULTIVERSION)) {
      rc = LOCK_BAD_MODE;
    } else {
      if (flags & REG_HAS_LAYER) {
        rc = lock_layer_exclusively(s, r, column);
        layer_locked = rc == 0;
        if (rc == kLayerBusy)
          std::fprintf(stderr, "Warning: encountered error %d while attempting to setup table %s for ROW_LOCK.\n", rc,
                       r.table_name);
      }
      if (rc == 0) {
        rc = DB_row_lock_table_create(s->instance, &r);
        row_lock_table = rc == 0;
      }
    }
  }
  if (rc == 0) {
    if (s->client_codepage.convert) CODEPAGE_tocpg(r.config_keyword, sizeof r.config_keyword, &s->client_codepage);
    rc = rizez_registry_def_insert(s, &r);
    stored = rc == 0;
  }
  // The source of the table's row ids, made with the registration, and the guards of its row
  // ids (of the adds table too), added before anything of it is stored: another connection that
  // holds the table past the request's bound refuses the whole registration (-248, the table and
  // its holder named).
  if (stored && (flags & REG_ROWID_BY_SYSTEM)) {
    rc = reset_rowid_source(cache, r);
    if (rc == 0 && (rc = db_owned_ids_guard(DB_OWNED_ROWS, id, TABLE_ALREADY_LOCKED)) != 0) connection_error_capture(s);
    if (rc != 0) {
      stored = false;  // rolled back below with the stored row
      SM_shared_registration_clear(s->shm, id);
    }
  }
  const int ended = whole ? end_whole_change(s, stored) : 0;
  if (stored) {
    rc = ended != 0 ? ended : end_update(s, 0);
  } else if (rc != 0) {
    if (rc != LOCK_BAD_MODE && rc != kLayerBusy) connection_error_capture(s);
    if (!whole) {
      if (versioned) DB_registered_table_multiversion(s->instance, &r, 0);
      if (row_lock_table) DB_row_lock_table_drop(s->instance, &r);
      DB_trans_updt_rollback(s->instance);
    }
  }
  if (rc != 0) {
    if (stored) SM_shared_registration_clear(s->shm, id);  // the commit failed: nothing stays
    rizez_return_registration_id(s, id);
    registry_cache_remove(cache, id);
    if (!stored && registered_meanwhile(s, r)) rc = REG_ALREADY_REGISTERED;
  }
  if (layer_locked) layer_free_lock(s, qualified(r).c_str(), column);
  if (rc == 0) *registration = r;
  return rc;
}

int registration_alter(registry_cache* cache, REGISTRATION* wanted) {
  server_handle* s = cache->owner;
  REGISTRATION old{};
  int rc = registration_get_by_id(cache, wanted->registration_id, &old);
  if (rc != 0) return rc;
  const std::string user = current_user(s);
  const bool owner = same_name(old.owner, user.c_str());
  if (!owner && !DB_instance_user_is_gvb_admin(s->instance, user.c_str())) return REG_NO_PERMISSION;
  if (!minimum_id_valid(*wanted)) return GVB_INVALID_PARAM_VALUE;
  const int32_t was = old.object_flags;
  int32_t now = wanted->object_flags;
  if ((was & REG_MULTIVERSION) && !(now & REG_MULTIVERSION) && !owner) return REG_OWNER_REQUIRED;
  if (registration_is_app_locked(s, &old, REG_LOCKED_DEFINITION)) return REG_PROTECTED;
  if (was & REG_HAS_LAYER) {
    LAYER* layer = nullptr;
    if (DB_layer_get_info_by_table_name(s->instance, nullptr, qualified(old).c_str(), nullptr, old.owner, &layer) == 0 &&
        (static_cast<uint32_t>(layer->layer_config) & kSpatialTypeStorage) && (was & REG_ROWID_BY_SYSTEM) &&
        (now & REG_ROWID_COLUMN) && !same_name(wanted->rowid_column, old.rowid_column))
      return kRowidColumnChange;
    now |= REG_HAS_LAYER;
  }
  REGISTRATION r = old;
  r.object_flags = now;
  if (now & REG_ROWID_COLUMN) put(r.rowid_column, wanted->rowid_column);
  put(r.description, wanted->description);
  r.minimum_id = wanted->minimum_id;
  if (wanted->config_keyword[0]) put(r.config_keyword, wanted->config_keyword);

  auto on = [&](int32_t bit) { return (now & bit) && !(was & bit); };
  auto off = [&](int32_t bit) { return !(now & bit) && (was & bit); };
  if ((now & (REG_MULTIVERSION | REG_ROW_LOCKING)) && !(now & REG_ROWID_BY_SYSTEM)) return REG_NO_SYSTEM_ROWIDS;
  if ((now & REG_MULTIVERSION) && (was & REG_MULTIVERSION) && strcasecmp(r.rowid_column, old.rowid_column) != 0)
    return kRowidColumnDiffers;
  if ((was & REG_VIEW) && (on(REG_MULTIVERSION) || ((now ^ was) & REG_ROWID_BY_SYSTEM))) return kOnView;
  if (on(REG_MULTIVERSION) && (was & REG_HAS_RASTER)) return kRasterBlocksVersioning;

  char column[32] = {0};
  bool layer_locked = false;
  if (now & REG_HAS_LAYER) {
    if ((now & REG_ROW_LOCKING) && (now & REG_MULTIVERSION)) return LOCK_BAD_MODE;
    if (on(REG_ROW_LOCKING)) {
      if ((rc = lock_layer_exclusively(s, r, column)) != 0) return rc;
      layer_locked = true;
    } else if (off(REG_ROW_LOCKING) && layer_column_of(s, r, column) == 0) {
      rc = layer_free_lock(s, qualified(r).c_str(), column);
      if (rc != 0 && rc != kLayerLockMissing) return rc;
      rc = 0;
    }
  }
  if (!DB_dbms_is_case_sensitive())
    for (char* c = r.rowid_column; *c; ++c) *c = static_cast<char>(std::toupper(static_cast<unsigned char>(*c)));

  bool column_added = false, versioned = false;
  rc = DB_trans_updt_start(s->instance);
  // The column, the versioning tables, the row-lock table and the catalogue row are one change:
  // their own commits are held, and a failure of any takes every one back.
  bool whole = false;
  if (rc == 0) whole = (rc = db_change_whole_begin()) == 0;
  const bool new_column = (now & REG_ROWID_BY_SYSTEM) &&
                          (on(REG_ROWID_BY_SYSTEM) || !same_name(r.rowid_column, old.rowid_column));
  if (rc == 0 && new_column) {
    rc = DB_registered_table_add_rowid_column(s->instance, &r);
    column_added = rc == 0;
    // The row ids go on after the numbered rows, from a source made (or set anew) for them.
    if (column_added) rc = reset_rowid_source(cache, r);
  }
  if (rc == 0 && on(REG_MULTIVERSION)) {
    rc = DB_registered_table_multiversion(s->instance, &r, 1);
    versioned = rc == 0;
  } else if (rc == 0 && off(REG_MULTIVERSION)) {
    if (const int dropped = DB_registered_table_multiversion(s->instance, &old, 0)) {
      std::fprintf(stderr,
                   "Warning: encountered error %d while attempting to drop adds and deletes\ntables for table %s.\n",
                   dropped, r.table_name);
      warn_dbms(s);
    }
    r.imv_view_name[0] = '\0';
  }
  if (rc == 0 && on(REG_ROW_LOCKING)) {
    rc = DB_row_lock_table_create(s->instance, &r);
  } else if (rc == 0 && off(REG_ROW_LOCKING)) {
    if (const int dropped = DB_row_lock_table_drop(s->instance, &old)) {
      std::fprintf(stderr, "Warning: encountered error %d while attempting to drop row lock table.\n", dropped);
      warn_dbms(s);
    }
  }
  // A raised minimum id sets the row ids anew in the transaction that stores it, before it is
  // stored: beside another connection's open rows or draw the alteration is refused (-248, the
  // table named) and changes nothing; the draws after it keep at the new minimum by themselves,
  // and every row id drawn before (a client's ranges too) is void.
  const bool raised = (now & REG_ROWID_BY_SYSTEM) && !new_column &&
                      static_cast<int32_t>(r.minimum_id) > static_cast<int32_t>(old.minimum_id);
  if (rc == 0 && raised) rc = reset_rowid_source(cache, r);
  bool stored = false;
  if (rc == 0) {
    rc = rizez_registry_def_update(s, &r);
    stored = rc == 0;
  } else {
    connection_error_capture(s);
  }
  // The row-id column just made the system's, and a new adds table, guarded in the change (the
  // catalogue holds the registration as it is now); a new adds table keeps the layer's feature
  // ids too (a state's copy of a row keeps the row's): the layer's own guard goes onto it.
  // Another connection that holds the table past the request's bound refuses the whole
  // alteration (-248, the table and its holder named).
  if (stored && (now & REG_ROWID_BY_SYSTEM) && (column_added || versioned))
    rc = db_owned_ids_guard(DB_OWNED_ROWS, r.registration_id, TABLE_ALREADY_LOCKED);
  if (stored && rc == 0 && versioned && (now & REG_HAS_LAYER)) {
    LAYER* layer = nullptr;
    if (DB_layer_get_info_by_table_name(s->instance, nullptr, qualified(r).c_str(), nullptr, r.owner, &layer) == 0)
      rc = db_owned_ids_guard(DB_OWNED_FEATURES, layer->layer_id, TABLE_ALREADY_LOCKED);
  }
  if (stored && rc != 0) {
    connection_error_capture(s);
    stored = false;
    old.privileges = 0;
    SM_shared_registration_set(s->shm, old.registration_id, &old);  // back to what the database holds
  }
  const int ended = whole ? end_whole_change(s, stored) : 0;
  if (!stored) {
    if (!whole) DB_trans_updt_rollback(s->instance);
  } else {
    rc = ended != 0 ? ended : end_update(s, 0);
    if (rc != 0) {
      old.privileges = 0;
      SM_shared_registration_set(s->shm, old.registration_id, &old);  // back to what the database holds
    }
  }
  if (layer_locked) layer_free_lock(s, qualified(r).c_str(), column);
  if (rc != 0) return rc;

  // Row ids no longer kept by the system: their source goes. A column just added or a raised
  // minimum id: the shared next row id and the source at least there (every connection's next
  // range meets it too, since the changed registration ends the ranges it holds).
  if (!(now & REG_ROWID_BY_SYSTEM) && (was & REG_ROWID_BY_SYSTEM)) {
    drop_rowid_source(s, old);
    DB_trans_updt_commit(s->instance);
  } else if ((now & REG_ROWID_BY_SYSTEM) &&
             (column_added || static_cast<int32_t>(r.minimum_id) > static_cast<int32_t>(old.minimum_id))) {
    follow_rowid_start(cache, r.registration_id, column_added);
    DB_trans_updt_commit(s->instance);
  }
  if ((now & REG_MULTIVERSION) && (was & REG_MULTIVERSION) && r.imv_view_name[0] &&
      ((now ^ was) & REG_ROW_LOCKING)) {
    DB_registered_table_delete_imv_view(s->instance, &r);
    DB_registered_table_create_imv_view(s->instance, &r);
  }
  return 0;
}

int registration_delete(registry_cache* cache, const char* table) {
  server_handle* s = cache->owner;
  NameParts p = split(s, table);
  const std::string user = current_user(s);
  if (p.owner[0] && !same_name(p.owner, user.c_str())) return REG_OWNER_REQUIRED;
  if (!p.owner[0]) put(p.owner, user.c_str());
  REGISTRATION r{};
  int rc = instance_find_registration(s, p.database, p.owner, p.table, &r);
  if (rc != 0) return rc;
  if (r.object_flags & (REG_HAS_LAYER | REG_MULTIVERSION | REG_ROW_LOCKING | REG_DEPENDENT)) return REG_HAS_DEPENDENTS;
  if (registration_is_app_locked(s, &r, REG_LOCKED_DEFINITION)) return REG_PROTECTED;
  if ((rc = DB_trans_updt_start(s->instance)) != 0) {
    connection_error_capture(s);
    return rc;
  }
  SM_shared_registration_clear(s->shm, r.registration_id);
  rc = rizez_registry_def_delete(s, r.registration_id);
  if (rc == 0) drop_rowid_source(s, r);
  rc = end_update(s, rc);
  if (rc != 0) {
    r.privileges = 0;
    SM_shared_registration_set(s->shm, r.registration_id, &r);  // the row stays: so does the entry
    return rc;
  }
  rizez_return_registration_id(s, r.registration_id);
  registry_cache_remove(cache, r.registration_id);
  return 0;
}

int registration_get_dependent_tables(registry_cache* cache, const char* table, char*** names, int32_t* count) {
  server_handle* s = cache->owner;
  *names = nullptr;
  *count = 0;
  REGISTRATION r{};
  if (const int rc = find_registration(s, table, &r)) return rc;
  int n = 0;
  const int rc = DB_registration_get_dependent_tables(s->instance, &r, qualified(r).c_str(), names, &n);
  if (rc != 0) connection_error_capture(s);
  *count = n;
  return rc;
}

void dependent_tables_free(char** names, int32_t count) {
  if (count <= 0 || !names) return;
  for (int32_t i = 0; i < count; ++i) std::free(names[i]);
  std::free(names);
}

int registration_add_table(registry_cache* cache, const char* table, const char* keyword, const char* rowid_column,
                           int32_t rowid_type) {
  NameParts p = split(cache->owner, table);
  if (!p.owner[0]) put(p.owner, current_user(cache->owner).c_str());
  // The column the new table marks as its row ids is registered as such; the system's ids get
  // their unique index and are numbered from the registration's first id.
  const bool by_system = rowid_column && rowid_type == DB_ROWID_SYSTEM;
  const int32_t flags = !rowid_column ? 0 : by_system ? REG_ROWID_COLUMN | REG_ROWID_BY_SYSTEM : REG_ROWID_COLUMN;
  REGISTRATION r = fresh_registration(p.database, p.owner, p.table, flags, "", keyword);
  if (rowid_column) put(r.rowid_column, rowid_column);
  int rc = store_new(cache, &r);
  if (rc != 0 || !by_system) return rc;
  server_handle* s = cache->owner;
  rc = DB_registered_table_add_rowid_column(s->instance, &r);
  if (rc == 0) rc = reset_rowid_source(cache, r);
  if (rc == 0) rc = db_owned_ids_guard(DB_OWNED_ROWS, r.registration_id, TABLE_ALREADY_LOCKED);
  if (rc != 0) {  // the table goes (table_create): so does its registration
    connection_error_capture(s);
    SM_shared_registration_clear(s->shm, r.registration_id);
    rizez_registry_def_delete(s, r.registration_id);
    rizez_return_registration_id(s, r.registration_id);
    registry_cache_remove(cache, r.registration_id);
  }
  return rc;
}

int registration_add_view(registry_cache* cache, const char* view) {
  server_handle* s = cache->owner;
  REGISTRATION r{};
  if (find_registration(s, view, &r) == 0) return REG_ALREADY_REGISTERED;
  NameParts p = split(s, view);
  if (!p.owner[0]) put(p.owner, current_user(s).c_str());
  r = fresh_registration(p.database, p.owner, p.table, REG_VIEW, "", "DEFAULTS");
  if (const int rc = DB_registration_verify_table(s->instance, &r)) {
    connection_error_capture(s);
    return rc;
  }
  return store_new(cache, &r);
}

int registration_check_layer_column(registry_cache* cache, const LAYER* layer, int32_t* multiversion) {
  *multiversion = 0;
  REGISTRATION r{};
  if (find_layer_table(cache->owner, layer->database_name, layer->owner, layer->table_name, &r) != 0) return 0;
  if (registration_is_app_locked(cache->owner, &r, REG_LOCKED_DEFINITION)) return REG_PROTECTED;
  if ((r.object_flags & REG_ROWID_COLUMN) && same_name(layer->spatial_column, r.rowid_column)) return kSpatialIsRowid;
  *multiversion = (r.object_flags & REG_MULTIVERSION) != 0;
  return 0;
}

int registration_add_layer(registry_cache* cache, const LAYER* layer) {
  server_handle* s = cache->owner;
  REGISTRATION r{};
  NameParts p;
  if (find_layer_table(s, layer->database_name, layer->owner, layer->table_name, &r, &p) != 0) {
    r = fresh_registration(p.database, p.owner, p.table, REG_HAS_LAYER, layer->description, layer->config_keyword);
    return store_new(cache, &r);
  }
  if (r.object_flags & REG_HAS_LAYER) return kHasLayer;
  r.object_flags |= REG_HAS_LAYER;
  if (!r.description[0]) put(r.description, layer->description);
  return update_with_view(s, r);
}

int registration_remove_layer(registry_cache* cache, const LAYER* layer) {
  REGISTRATION r{};
  if (find_layer_table(cache->owner, layer->database_name, layer->owner, layer->table_name, &r) != 0) return 0;
  r.object_flags &= ~REG_HAS_LAYER;
  return update_with_view(cache->owner, r);
}

int registration_check_raster_column(registry_cache* cache, const rastercolumn* column, int32_t* multiversion) {
  *multiversion = 0;
  const RASTERCOLUMN& c = column->column;
  REGISTRATION r{};
  if (find_layer_table(cache->owner, c.database_name, c.owner, c.table_name, &r) != 0) return 0;
  if (registration_is_app_locked(cache->owner, &r, REG_LOCKED_DEFINITION)) return REG_PROTECTED;
  if ((r.object_flags & REG_ROWID_COLUMN) && same_name(c.raster_column, r.rowid_column)) return kRasterIsRowid;
  *multiversion = (r.object_flags & REG_MULTIVERSION) != 0;
  return 0;
}

int registration_add_raster_column(registry_cache* cache, const rastercolumn* column) {
  const RASTERCOLUMN& c = column->column;
  REGISTRATION r{};
  NameParts p;
  if (find_layer_table(cache->owner, c.database_name, c.owner, c.table_name, &r, &p) != 0) {
    r = fresh_registration(p.database, p.owner, p.table, REG_HAS_RASTER, c.description, c.config_keyword);
    return store_new(cache, &r);
  }
  if (r.object_flags & REG_HAS_RASTER) return kHasRaster;
  r.object_flags |= REG_HAS_RASTER;
  return rizez_registry_def_update(cache->owner, &r);
}

int registration_remove_raster_column(registry_cache* cache, const rastercolumn* column) {
  const RASTERCOLUMN& c = column->column;
  REGISTRATION r{};
  if (find_layer_table(cache->owner, c.database_name, c.owner, c.table_name, &r) != 0) return 0;
  r.object_flags &= ~REG_HAS_RASTER;
  return rizez_registry_def_update(cache->owner, &r);
}

int registration_drop_table(registry_cache* cache, const char* table) {
  server_handle* s = cache->owner;
  REGISTRATION r{};
  if (find_registration(s, table, &r) != 0) return 0;
  SM_shared_registration_clear(s->shm, r.registration_id);
  int first = rizez_registry_def_delete(s, r.registration_id);
  if (first == 0) drop_rowid_source(s, r);
  rizez_return_registration_id(s, r.registration_id);
  auto keep_first = [&first](int rc) {
    if (first == 0) first = rc;
  };
  if (r.object_flags & REG_MULTIVERSION) keep_first(DB_registered_table_multiversion(s->instance, &r, 0));
  if (r.object_flags & REG_ROW_LOCKING) {
    const int rc = DB_row_lock_table_drop(s->instance, &r);
    if (rc != -37) keep_first(rc);
  }
  registry_cache_remove(cache, r.registration_id);
  return first;
}

int registration_truncate(registry_cache* cache, const char* table) {
  server_handle* s = cache->owner;
  REGISTRATION r{};
  if (find_registration(s, table, &r) != 0) return 0;
  int rc = 0;
  if (r.object_flags & REG_MULTIVERSION) rc = DB_registered_table_truncate(s->instance, &r);
  if (rc == 0 && (r.object_flags & REG_ROW_LOCKING)) rc = DB_row_lock_table_truncate(s->instance, &r);
  // System row ids go on from their source, kept at least at the minimum id.
  if (rc == 0 && (r.object_flags & REG_ROWID_BY_SYSTEM)) rc = follow_rowid_start(cache, r.registration_id, false);
  // And every connection drops the row ids it drew before the truncation: a new stamp in its
  // transaction.
  if (rc == 0 && (r.object_flags & REG_ROWID_BY_SYSTEM) && (rc = db_stamp_bump(DB_STAMP_REGISTRATION, r.registration_id)))
    connection_error_capture(s);
  return rc;
}

int registration_update(registry_cache* cache, REGISTRATION* registration) {
  return rizez_registry_def_update(cache->owner, registration);
}

}  // extern "C"
