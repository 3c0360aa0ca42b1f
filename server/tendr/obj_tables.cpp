// Table workers.
#include "tendr/obj_tables.h"

#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "svrsys/catalog/catalog_multiversion.h"
#include "svrsys/catalog/catalog_rasters.h"
#include "svrsys/db_instance.h"
#include "svrsys/db_names.h"
#include "svrsys/db_systables.h"
#include "svrsys/db_trans.h"
#include "svrsys/layer/layer_business.h"
#include "svrsys/layer/layer_info.h"
#include "svrsys/layer/layer_table.h"
#include "svrsys/layer/layer_tables.h"
#include "svrsys/shm/sm_ids.h"
#include "svrsys/shm/sm_locks.h"
#include "tendr/obj_definitions.h"
#include "tendr/obj_layer_common.h"
#include "tendr/obj_layers.h"
#include "tendr/obj_locks.h"
#include "tendr/obj_registry.h"
#include "tendr/obj_worker.h"
#include "tendr/tendr_server.h"
#include "tendr/tendr_stream.h"

namespace {

constexpr int32_t kExclusiveTableLock = 2;
constexpr int32_t kLockConflict = -49;
constexpr int32_t kLayerMissing = -20;
constexpr int32_t kLayerOnView = 0x20000000;
constexpr int32_t kSpatialTypeStorage = 0x8000000;
constexpr const char* kAdministrator = "GVB";
constexpr size_t kKeywordLength = 31;

std::string current_user(server_handle* s) {
  char user[64] = "";
  DB_instance_get_current_user(s->instance, user);
  return user;
}

bool is_administrator(server_handle* s) { return strcasecmp(current_user(s).c_str(), kAdministrator) == 0; }

std::string table_named(const REGISTRATION& r) {
  char name[256];
  DB_table_make_name(r.database_name, r.owner, r.table_name, name);
  return std::string("table ") + name;
}

// The exclusive table lock of a registered table: a conflict is "table already locked", its text
// naming the table.
int lock_exclusive(server_handle* s, const REGISTRATION& r) {
  const int status = SM_table_lock_add(s->shm, r.registration_id, kExclusiveTableLock);
  if (status != kLockConflict) return status;
  return locked_by_another(s, TABLE_ALREADY_LOCKED, "change " + table_named(r));
}
void unlock(server_handle* s, const REGISTRATION& r) { SM_table_lock_delete(s->shm, r.registration_id); }

// The guarded-change family: the plain operation for an unregistered table, else the
// registered one under the exclusive table lock.
template <class Plain, class Registered>
int guarded_change(server_handle* s, const char* table, bool views_refused, Plain plain, Registered registered) {
  if (s->readonly) return s->readonly_code;
  return in_update(s, [&] {
    REGISTRATION r{};
    int status = registration_get_by_name(s->registry, table, &r);
    if (status == REG_NOT_REGISTERED) return captured(s, plain());
    if (status != 0) return captured(s, status);
    if (views_refused && (r.object_flags & REG_VIEW)) return TABLE_IS_VIEW;
    if (registration_is_app_locked(s, &r, REG_LOCKED_DEFINITION)) return REG_PROTECTED;
    if ((status = lock_exclusive(s, r)) != 0) return status;
    status = captured(s, registered(r));
    unlock(s, r);
    return status;
  });
}

bool may_change(server_handle* s, const DbTableName& name) {
  return strcasecmp(name.owner(), current_user(s).c_str()) == 0 || is_administrator(s);
}

// The lock a table's removal or emptying needs (the strongest, which its readers' open queries
// hold off too), taken within a bounded wait before anything goes, on the table the name names
// (a view's lock would reach the tables it reads: none).
int lock_whole_table(server_handle* s, const DbTableName& name, const REGISTRATION* r) {
  if (r && (r->object_flags & REG_VIEW)) return 0;
  return captured(s, db_lock_table_bounded(name.owner(), name.table(), "ACCESS EXCLUSIVE", TABLE_ALREADY_LOCKED));
}

// The administrator deletes a registered table of another user, whose role it is no member of:
// the drop runs as the table's owner (db_table_drop_as_owner). A multiversioned table, one with
// a raster column or row locks keeps more tables of its owner's beside it, which the owner
// alone drops: refused before anything goes, the text saying so.
bool deleting_anothers(server_handle* s, const DbTableName& name, bool registered) {
  return registered && is_administrator(s) && strcasecmp(name.owner(), current_user(s).c_str()) != 0;
}

// The caller's table name parsed once where the request enters: 0 with the name and its text
// (OWNER.TABLE, which every look-up below reads as the same parts), or -322 with its text.
int parse_table(server_handle* s, const char* table, DbTableName* name, std::string* text) {
  if (const int status = name->parse(s->instance, table)) return captured(s, status);
  *text = name->text();
  return 0;
}

std::string keyword_or_defaults(const char* keyword) {
  if (!keyword || !*keyword) return "DEFAULTS";
  return std::string(keyword).substr(0, kKeywordLength);
}

}  // namespace

extern "C" {

int table_create(server_handle* s, const char* given, int32_t count, const DB_COLUMN_DEF* columns,
                 const char* keyword) {
  if (s->readonly) return s->readonly_code;
  DbTableName name;
  std::string text;
  if (const int status = parse_table(s, given, &name, &text)) return status;
  const char* table = text.c_str();
  return in_update(s, [&] {
    int status = DB_table_create(s->instance, table, count, columns, keyword, DB_TABLE_STORAGE_BUSINESS);
    if (status == GVB_READ_NO_MEMORY) return static_cast<int>(GVB_SERVER_NO_MEMORY);
    if (status != 0) return captured(s, status);
    const DB_COLUMN_DEF* rowid_definition = nullptr;
    int32_t rowid_type = 0;
    for (int32_t i = 0; i < count && !rowid_definition; ++i)
      if (columns[i].rowid_type == DB_ROWID_SYSTEM || columns[i].rowid_type == DB_ROWID_USER) {
        rowid_definition = &columns[i];
        rowid_type = columns[i].rowid_type;
      }
    const char* rowid_column = nullptr;
    std::optional<ColumnName> rowid_name;
    if (rowid_definition) rowid_column = rowid_name.emplace(*rowid_definition).c_str();
    status = registration_add_table(s->registry, table, keyword, rowid_column, rowid_type);
    // The claim of an id commits the new table: a table left unregistered would refuse the
    // retry (-62), so it goes again with the failed registration.
    if (status != 0) db_table_drop_named(s->instance, name);
    return status;
  });
}

int table_delete_layer(server_handle* s, const LAYER* layer, int32_t flag) {
  if (strcasecmp(layer->owner, current_user(s).c_str()) != 0 && !is_administrator(s)) return REG_NO_PERMISSION;
  char table[256];
  std::snprintf(table, sizeof table, "%s.%s", layer->owner, layer->table_name);
  // A layer that a stream of this connection reads or writes stays.
  int status = stream_layer_in_use(s, layer->layer_id);
  if (status != 0) {
    DB_trans_updt_rollback(s->instance);
    return status;
  }
  // Locked by its number: a dropped table's registration, by which a name finds the layer, has gone.
  status = layer_worker::lock_layer(s, layer->layer_id);
  if (status != 0) {
    DB_trans_updt_rollback(s->instance);
    return status;
  }
  if (flag == 1) {
    status = (layer->layer_config & kLayerOnView) ? DB_layer_drop_views(s->instance, layer->layer_id, nullptr, layer->layer_config)
                                            : DB_layer_drop_tables(s->instance, layer->layer_id);
    if (status == TABLE_MISSING) status = 0;  // the table went outside the system: its catalogue still goes
    if (status == 0 && (layer->layer_config & kSpatialTypeStorage)) status = DB_layer_delete_sqltype_metadata(s->instance, layer);
    if (status != 0) captured(s, status);
    if (status == 0) {
      status = rizez_layers_def_delete(s, layer->layer_id);
      // The feature-id counter cleared, its source gone with the definition.
      layer_forget_feature_ids(s, layer->layer_id);
      if (status == 0) SM_layer_clear_fids(s->shm, layer->layer_id);
      if (status == 0) rizez_return_layer_id(s, layer->layer_id);
      else if (status == kLayerMissing) status = 0;
    }
    // The view layers standing on it go with it.
    if (status == 0 && !(layer->layer_config & kLayerOnView)) status = layer_drop_view_layers(s, layer->layer_id, 0);
  } else if (layer->layer_config & kLayerOnView) {
    status = TABLE_IS_VIEW;
  } else {
    REGISTRATION r{};
    status = registration_get_by_name(s->registry, table, &r);
    if (status == REG_NOT_REGISTERED) status = 0, r = REGISTRATION{};
    if (status == 0) status = layer_worker::lock_out_writers(s, *layer);
    if (status == 0) {
      // Emptied, its ids set anew and its stamp moved in one transaction, which holds the writers
      // out until it commits (the emptying's own commit is held).
      const layer_worker::EndsHeld whole;
      status = captured(s, DB_layer_truncate(s->instance, layer->layer_id, &r));
    }
    // Emptied: its ids start again at the minimum id when the truncation commits, or nothing of
    // it is done.
    if (status == 0) status = layer_restart_feature_ids(s, layer);
    if (status == 0) status = layer_restamp(s, layer->layer_id);
  }
  if (status != 0) DB_trans_updt_rollback(s->instance);
  layer_worker::unlock_layer(s, layer->layer_id);
  return status;
}

int table_delete(server_handle* s, const char* given, int32_t flag) {
  if (s->readonly) return s->readonly_code;
  DbTableName name;
  std::string text;
  if (const int status = parse_table(s, given, &name, &text)) return status;
  const char* table = text.c_str();
  return in_update(s, [&] {
    LAYER* cached = nullptr;
    int status = DB_layer_get_info_by_table_name(s->instance, nullptr, table, nullptr, nullptr, &cached);
    if (status != 0 && status != kLayerMissing && status != REG_NO_PERMISSION) return captured(s, status);
    // The administrator's description of another's layer carries his rights on its table, and a
    // table dropped in SQL gives him none: for the deletion, its row read without them.
    layer_worker::OwnedLayer gone;
    if (status == REG_NO_PERMISSION && flag == 1 && deleting_anothers(s, name, true)) {
      if (GmCoordRefCreate(&gone.record.coordref) != 0) return static_cast<int>(GVB_SERVER_NO_MEMORY);
      status = S_get_layer_info_by_name_no_cache(table, nullptr, nullptr, &gone.record);
      if (status != 0 && status != kLayerMissing) return captured(s, status);
      if (status == 0) cached = &gone.record;
    }
    LAYER layer{};
    const bool has_layer = cached != nullptr && status != kLayerMissing;
    if (has_layer) layer = *cached;
    // Refused before anything goes: the registration's removal cannot be taken back.
    if (has_layer && (status = stream_layer_in_use(s, layer.layer_id)) != 0) return status;

    REGISTRATION r{};
    status = registration_get_by_name(s->registry, table, &r);
    if (status == 0 && registration_is_app_locked(s, &r, REG_LOCKED_DEFINITION)) return static_cast<int>(REG_PROTECTED);
    const bool registered = status == 0 || (status == TABLE_MISSING && r.registration_id != 0);
    // The administrator drops another's table as its owner; the versioned or raster tables beside
    // it are their owner's alone to drop: refused before anything is read or goes.
    if (flag == 1 && deleting_anothers(s, name, registered) && (r.object_flags & (REG_MULTIVERSION | REG_HAS_RASTER)))
      return refused(s, REG_NO_PERMISSION,
                     user_may_not("delete " + table_named(r)) + ": it is " + r.owner +
                         "'s, and its versioned or raster tables beside it are dropped by its owner alone");
    rastercolumn raster{};
    const bool has_raster = status == 0 && (r.object_flags & REG_HAS_RASTER);
    if (has_raster) {
      const int read = DB_rastercolumn_get_info_by_name(s->instance, nullptr, table, nullptr, current_user(s).c_str(), &raster);
      if (read != 0) return captured(s, read);
    }
    if (!registered && status != REG_NOT_REGISTERED && status != TABLE_MISSING && status != TABLE_VIEW_MISSING)
      return captured(s, status);
    if (registered) {
      if ((status = lock_exclusive(s, r)) != 0) return status;
      if (!may_change(s, name)) {
        unlock(s, r);
        return refused(s, REG_NO_PERMISSION,
                       user_may_not(std::string(flag == 0 ? "empty " : "delete ") + table_named(r)) + ": it is " +
                           r.owner + "'s, and only its owner or the administrator may");
      }
    }
    // An emptying's steps (the rows, the registration's tables, the layer's shapes and ids, the
    // raster column's tables and ids, each set anew) are one transaction: their own ends are held
    // until the change is answered, and a failed step takes every one back.
    const layer_worker::EndsHeld emptying(flag == 0);
    if (flag == 0) {
      status = registered && (r.object_flags & REG_VIEW) ? TABLE_IS_VIEW : 0;
      // Readers and writers are locked out before the rows go, in the mode the emptying needs:
      // a row written between the rows' deletion and the layer's truncation would lose its
      // shape and id to the latter, and a lock raised later would queue behind another
      // connection's open query without bound, every later reader behind it.
      if (status == 0) status = lock_whole_table(s, name, registered ? &r : nullptr);
      if (status == 0) status = db_table_truncate_named(name);
      if (status == 0 && registered) status = registration_truncate(s->registry, table);
    } else {
      // Another connection's open window or insert on the table refuses the deletion within a
      // bounded wait, before anything goes.
      status = lock_whole_table(s, name, registered ? &r : nullptr);
      if (status == 0)
        status = deleting_anothers(s, name, registered) ? db_table_drop_as_owner(s->instance, r.registration_id)
                                                       : db_table_drop_named(s->instance, name);
      if (status == TABLE_MISSING) {
        const int view = db_view_drop_named(name);
        if (view != TABLE_VIEW_MISSING) status = view;
      }
      if (status == 0 || (status == TABLE_MISSING && registered)) {
        const int dropped = registration_drop_table(s->registry, table);
        if (dropped != 0) status = dropped;
      }
    }
    if (status != 0) captured(s, status);
    if (registered) unlock(s, r);
    const int table_status = status;
    if (has_layer && (status == 0 || status == TABLE_MISSING || status == TABLE_VIEW_MISSING)) {
      const int32_t layer_flag = status == TABLE_MISSING ? 1 : flag;
      status = table_delete_layer(s, &layer, layer_flag);
    }
    if (has_raster && (status == 0 || status == TABLE_MISSING || status == TABLE_VIEW_MISSING)) {
      const int32_t raster_flag = table_status == TABLE_MISSING || flag == 1 ? 1 : 0;
      // A dropped table took its registration and triggers along.
      REGISTRATION known = r;
      if (raster_flag == 1) known.registration_id = 0;
      status = table_delete_raster_column(s, &raster, &known, raster_flag);
    }
    return status;
  });
}

int table_describe(server_handle* s, const char* given, int16_t* count, DB_COLUMN_DEF** columns) {
  DbTableName name;
  std::string text;
  if (const int status = parse_table(s, given, &name, &text)) return status;
  const char* table = text.c_str();
  REGISTRATION r{};
  int status = registration_get_by_name(s->registry, table, &r);
  if (status != 0 && status != REG_NOT_REGISTERED) return status;
  return captured(s, DB_table_describe(s->instance, table, status == 0 ? &r : nullptr, count, columns));
}

int table_describe_indexes(server_handle* s, const char* table, int16_t* count, GV_INDEX_DEF** definitions) {
  const int status = DB_table_describe_indexes(s->instance, table, count, definitions);
  if (status == GVB_DBMS_ERROR) connection_error_capture(s);
  return status;
}

void table_names_free(int32_t count, char** names) {
  for (int32_t i = 0; names && i < count; ++i) std::free(names[i]);
  std::free(names);
}

int table_list(server_handle* s, int32_t privileges, int32_t* count, char*** names) {
  *count = 0;
  *names = nullptr;
  REGISTRATION* hidden = nullptr;
  int32_t hidden_count = 0;
  int status = registration_get_list(s->registry, REG_HIDDEN, REG_HIDDEN, 0, &hidden, &hidden_count);
  if (status != 0) return captured(s, status);
  char** listed = nullptr;
  int32_t n = 0;
  status = DB_table_list(s->instance, privileges, current_user(s).c_str(), &n, &listed);
  if (status != 0) {
    registration_list_free(hidden_count, hidden);
    return captured(s, status);
  }
  // Each hidden registration takes at most one name out of the list.
  for (int32_t h = 0; h < hidden_count; ++h)
    for (int32_t i = 0; i < n; ++i) {
      char database[64] = "", owner[64] = "", name[256] = "";
      DB_table_parse_name(s->instance, listed[i], database, owner, name);
      if (std::strcmp(owner, hidden[h].owner) != 0 || std::strcmp(name, hidden[h].table_name) != 0 ||
          std::strcmp(database, hidden[h].database_name) != 0)
        continue;
      std::free(listed[i]);
      std::memmove(listed + i, listed + i + 1, sizeof(char*) * static_cast<size_t>(n - i - 1));
      --n;
      break;
    }
  registration_list_free(hidden_count, hidden);
  if (n == 0) {
    std::free(listed);
    listed = nullptr;
  }
  *count = n;
  *names = listed;
  return 0;
}

int table_get_permissions(server_handle* s, const char* table, int32_t* privileges) {
  return captured(s, DB_table_get_permissions(s->instance, current_user(s).c_str(), table, privileges));
}

int table_add_column(server_handle* s, const char* table, const DB_COLUMN_DEF* column) {
  return guarded_change(
      s, table, true, [&] { return DB_table_add_column(s->instance, table, column); },
      [&](const REGISTRATION& r) { return DB_registered_table_add_column(s->instance, &r, column); });
}

int table_drop_column(server_handle* s, const char* table, const char* column) {
  return guarded_change(
      s, table, true, [&] { return DB_table_drop_column(s->instance, table, column); },
      [&](const REGISTRATION& r) { return DB_registered_table_drop_column(s->instance, &r, column); });
}

int table_create_index(server_handle* s, const char* table, const char* columns, int32_t unique, int32_t ascending,
                       const char* index_name, const char* keyword) {
  const std::string plain_keyword = keyword_or_defaults(keyword);
  return guarded_change(
      s, table, true,
      [&] {
        return DB_table_create_index(s->instance, table, columns, unique, ascending, index_name, plain_keyword.c_str(),
                                     DB_TABLE_STORAGE_BUSINESS);
      },
      [&](const REGISTRATION& r) {
        return DB_registered_table_create_index(s->instance, &r, columns, unique, ascending, index_name, keyword);
      });
}

int table_create_indexes(server_handle* s, const char* table, int16_t count, const GV_INDEX_DEF* definitions,
                         const char* keyword) {
  const std::string plain_keyword = keyword_or_defaults(keyword);
  return guarded_change(
      s, table, true,
      [&] {
        return DB_table_create_indexes(s->instance, table, count, definitions, plain_keyword.c_str(),
                                       DB_TABLE_STORAGE_BUSINESS);
      },
      [&](const REGISTRATION& r) { return DB_registered_table_create_indexes(s->instance, &r, count, definitions, keyword); });
}

int table_delete_index(server_handle* s, const char* table, const char* index_name) {
  char found[256] = "";
  const char* name = table;
  std::string trimmed = table ? table : "";
  trimmed.erase(0, trimmed.find_first_not_of(' '));
  trimmed.erase(trimmed.find_last_not_of(' ') + 1);
  if (trimmed.empty()) {
    if (const int status = DB_table_get_name_from_index_name(s->instance, index_name, found); status != 0)
      return captured(s, status);
    name = found;
  }
  return guarded_change(
      s, name, false, [&] { return DB_table_drop_index(s->instance, 0, index_name); },
      [&](const REGISTRATION& r) { return DB_registered_table_drop_index(s->instance, &r, index_name); });
}

int table_rename(server_handle* s, const char* old_name, const char* new_name) {
  // The database layer renames no table; everything stays as it was.
  return guarded_change(
      s, old_name, false, [&] { return DB_table_rename(s->instance, old_name, new_name); },
      [&](const REGISTRATION&) { return DB_table_rename(s->instance, old_name, new_name); });
}

namespace {

std::string owner_table(const REGISTRATION& r) { return std::string(r.owner) + "." + r.table_name; }

// The number of the table's layer: 0, or the failure captured.
int layer_of(server_handle* s, const REGISTRATION& r, int32_t* layer_id) {
  LAYER* layer = nullptr;
  if (const int status =
          DB_layer_get_info_by_table_name(s->instance, nullptr, owner_table(r).c_str(), nullptr, r.owner, &layer))
    return captured(s, status);
  *layer_id = layer->layer_id;
  return 0;
}

// After a grant or revoke on a registered table every connection reads its permissions again:
// new stamps of the registration and its layer in the grant's transaction.
int restamp_grant(server_handle* s, const REGISTRATION& r) {
  if (r.object_flags & REG_HAS_LAYER) {
    int32_t layer_id = 0;
    if (const int status = layer_of(s, r, &layer_id)) return status;
    if (const int status = layer_restamp(s, layer_id)) return status;
  }
  return registration_touch(s->registry, r.registration_id);
}

int grant_as_asked(server_handle* s, const char* table, int32_t privileges, int32_t grant_option, const char* user) {
  return guarded_change(
      s, table, false, [&] { return DB_table_grant_access(s->instance, table, privileges, grant_option, user); },
      [&](const REGISTRATION& r) {
        const int status = DB_registered_table_grant_access(s->instance, &r, privileges, grant_option, user);
        return status != 0 ? status : restamp_grant(s, r);
      });
}

int revoke_as_asked(server_handle* s, const char* table, int32_t privileges, const char* user) {
  return guarded_change(
      s, table, false, [&] { return DB_table_revoke_access(s->instance, table, privileges, user); },
      [&](const REGISTRATION& r) {
        const int status = DB_registered_table_revoke_access(s->instance, &r, privileges, user);
        return status != 0 ? status : restamp_grant(s, r);
      });
}

// A grant or revoke refused for want of a right, at the table's look-up (the granting user holds
// none there) or by the database, answers -105 with a text that says so.
int grant_refusal(server_handle* s, int status, bool grant, const char* table, const char* user) {
  if (status != REG_NO_PERMISSION) return status;
  const std::string said = s->xerr.message[0] ? s->xerr.message : current_user(s) + " holds no right on it";
  return refused(s, DB_INVALID_GRANT,
                 std::string(grant ? "The grant of table " : "The revoke of table ") + (table ? table : "") +
                     (grant ? " to " : " from ") + (user ? user : "") + " was refused: " + said);
}

}  // namespace

int table_grant_access(server_handle* s, const char* table, int32_t privileges, int32_t grant_option,
                       const char* user) {
  return grant_refusal(s, grant_as_asked(s, table, privileges, grant_option, user), true, table, user);
}

int table_revoke_access(server_handle* s, const char* table, int32_t privileges, const char* user) {
  return grant_refusal(s, revoke_as_asked(s, table, privileges, user), false, table, user);
}

int table_update_dbms_stats(server_handle* s, const char* table, const char* columns, const char* options,
                            int32_t objects) {
  (void)columns;
  (void)options;
  if (s->readonly) return s->readonly_code;
  return captured(s, DB_table_update_dbms_stats(s->instance, table, 0, 0, objects));
}

int attribute_stats(server_handle* s, const char* column, int32_t mask, const GV_SQL_CONSTRUCT* construct,
                    int32_t maximum, GV_COLUMN_STATS* stats) {
  int status = DB_trans_def_start(s->instance);
  if (status != 0) return captured(s, status);
  if (s->maxdistinct > 0 && (maximum <= 0 || maximum > s->maxdistinct)) maximum = s->maxdistinct;
  int32_t column_size = 0;
  status = DB_table_calculate_stats(s->instance, column, mask, construct, maximum, &column_size, stats);
  if (status != 0 && status != TABLE_TOO_MANY_DISTINCT) return captured(s, status);
  const int committed = DB_trans_def_commit(s->instance);
  return committed != 0 ? captured(s, committed) : status;
}

namespace {

// The checks of both multiversion-view requests: the registration, multiversioned, owned by
// the database user exactly.
int imv_view_checks(server_handle* s, const char* table, REGISTRATION* r, bool creating) {
  if (s->readonly) return s->readonly_code;
  if (const int status = registration_get_by_name(s->registry, table, r); status != 0) return status;
  if (!(r->object_flags & REG_MULTIVERSION)) return TABLE_NOT_MULTIVERSION;
  if (creating && r->imv_view_name[0]) return TABLE_HAS_IMV_VIEW;
  if (!creating && !r->imv_view_name[0]) return TABLE_VIEW_MISSING;
  if (current_user(s) != r->owner) return REG_OWNER_REQUIRED;
  return 0;
}

}  // namespace

int table_create_imv_view(server_handle* s, const char* table, const char* view) {
  REGISTRATION r{};
  int status = imv_view_checks(s, table, &r, true);
  if (status != 0) return status;
  std::snprintf(r.imv_view_name, sizeof r.imv_view_name, "%s", view);
  return in_update(s, [&] {
    const int made = DB_registered_table_create_imv_view(s->instance, &r);
    return made != 0 ? captured(s, made) : registration_update(s->registry, &r);
  });
}

int table_delete_imv_view(server_handle* s, const char* table) {
  REGISTRATION r{};
  int status = imv_view_checks(s, table, &r, false);
  if (status != 0) return status;
  return in_update(s, [&] {
    const int dropped = DB_registered_table_delete_imv_view(s->instance, &r);
    if (dropped != 0) return captured(s, dropped);
    r.imv_view_name[0] = '\0';
    return registration_update(s->registry, &r);
  });
}

}  // extern "C"
