// Raster columns: creation (the four tables, the column and its triggers, the definition and the
// table's registration mark, all taken back when a later step fails), alteration by the owner or
// the administrator, truncation and deletion committed before the answer, reads, the list,
// grants, a view's raster column and the application-lock check.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "svrsys/catalog/catalog_status.h"
#include "svrsys/db_core.h"
#include "svrsys/db_ids.h"
#include "svrsys/db_names.h"
#include "svrsys/shm/sm_locks.h"
#include "tendr/obj_definitions.h"
#include "tendr/obj_layer_common.h"
#include "tendr/obj_raster_common.h"
#include "tendr/obj_registry.h"
#include "tendr/obj_tables.h"

using namespace raster_worker;
using layer_worker::recorded;
using layer_worker::undo_keeping_error;

namespace {

// Creates raster columns on tables and views, alters, empties and deletes them, reads and lists
// them, and grants rights on their tables. Both creations pass through define_column for a number
// and a definition, add their own tables or views and privileges, commit, and finish in
// mark_registration. A CreationUndo follows along and notes each finished step, so a failure takes
// back exactly what was made. Creation and alteration leave their commit out while the client has
// a transaction of its own open; deletion refuses to run in one. Grants and revocations resolve
// the column first and then act on its whole table.
const char* const kCheckTableRights = "Check that table permisions (SELECT/UPDATE/INSERT/DELETE)\nhave been granted to %s.\n";
const char* const kCheckAlterRights = "Check that table permisions (ALTER TABLE) have been granted to %s.\n";

std::string qualified_name(const RASTERCOLUMN& c) {
  char name[256];
  DB_table_make_name(c.database_name, c.owner, c.table_name, name);
  return name;
}

// What a creation has made, taken away again in reverse order; the first failure's record stays.
struct CreationUndo {
  server_handle* s;
  // Held by reference, because define_column puts the number into the record only after this
  // object is built, and run reads it from there.
  const rastercolumn& column;
  // Each flag is set only after its step, so run touches nothing that was not made. tables belongs
  // to rastercolumn_create and views to rastercolumn_register_view. committed chooses the ending:
  // work already committed is removed by drops that need a commit themselves, anything earlier by
  // a rollback.
  bool defined = false, tables = false, views = false, granted = false, triggers = false, committed = false;
  void run() {
    undo_keeping_error(s, [&] {
      const int32_t id = column.column.rastercolumn_id;
      if (triggers) DB_rastercolumn_drop_user_trigger(s->instance, id);
      if (granted) DB_rastercolumn_grant_gvb_privileges(s->instance, &column, 0);
      if (tables) DB_rastercolumn_drop_tables(s->instance, id);
      if (views) DB_rastercolumn_drop_views(s->instance, id);
      // The number goes back only once the definition is gone.
      if (!defined || rizez_rastercolumn_def_delete(s, id) == 0) rizez_return_rastercolumn_id(s, id);
      if (committed) DB_trans_updt_commit(s->instance);
      else DB_trans_updt_rollback(s->instance);
    });
  }
};

// Steps shared by a table's and a view's raster column: the verification, the registration
// check, a number and the definition. On failure nothing of it stays and the transaction is
// rolled back.
int define_column(server_handle* s, rastercolumn* column, CreationUndo* undo, int32_t* multiversion,
                  const std::function<int(const rastercolumn*)>& insert) {
  RASTERCOLUMN& c = column->column;
  int status = DB_rastercolumn_verify_table(s->instance, column);
  if (status == 0) status = registration_check_raster_column(s->registry, column, multiversion);
  else captured(s, status);
  // No number has been taken at this point, so a plain rollback is enough. Failures after the
  // number is assigned go through the undo, which also gives the number back.
  if (status != 0) {
    DB_trans_updt_rollback(s->instance);
    return status;
  }
  // A result of 0 or less is no number: a negative one is passed on as its own status, while 0
  // becomes RASTER_NO_COLUMN_NUMBER.
  const int number = rizez_rastercolumn_shared_info(s);
  if (number <= 0) {
    DB_trans_updt_rollback(s->instance);
    return recorded(s, number < 0 ? number : RASTER_NO_COLUMN_NUMBER);
  }
  // Set before the insert, which stores the definition under it, and before a possible undo, which
  // returns it.
  c.rastercolumn_id = number;
  // Its raster and band ids begin at the minimum id and at 1 (sources an earlier column of the
  // number left are set anew), with the creation's commit.
  if ((status = insert(column)) == 0) status = restart_column_ids(s, c);
  // defined is still false here, so run returns the number without deleting a definition and
  // leaves a row just inserted to the rollback.
  if (status != 0) {
    if (status == kNoPermission) std::fprintf(stderr, kCheckTableRights, current_user(s).c_str());
    undo->run();
    return status;
  }
  undo->defined = true;
  return 0;
}

// Marks the table's registration; a marking that fails takes the whole creation back.
int mark_registration(server_handle* s, rastercolumn* column, CreationUndo* undo) {
  const RASTERCOLUMN& c = column->column;
  int status = registration_add_raster_column(s->registry, column);
  // Inside a client's own transaction the mark waits for the client's commit.
  if (status == 0 && !s->user_transaction) status = captured(s, DB_trans_updt_commit(s->instance));
  if (status == 0) return 0;
  std::fprintf(stderr, "Error %d occured when attempting to register raster column %s.%s/%s.\n", status, c.owner,
               c.table_name, c.raster_column);
  // A status is recorded only if the connection has no error yet; a captured database error says
  // more and must not be replaced.
  if (s->xerr.error_code == 0) recorded(s, status);
  undo->run();
  return status;
}

// A view's definition names its base column.
int insert_view_definition(server_handle* s, const rastercolumn* column, int32_t base_id) {
  // The names are upper-cased in a copy, so the caller's record keeps its spelling: a table given
  // as roads is stored as ROADS and stays roads in the record. The cast to unsigned char is needed
  // because toupper is undefined for negative char values.
  rastercolumn folded = *column;
  for (char* name : {folded.column.database_name, folded.column.owner, folded.column.table_name,
                     folded.column.raster_column})
    for (char* p = name; *p; ++p) *p = static_cast<char>(std::toupper(static_cast<unsigned char>(*p)));
  return captured(s, DB_sp_rastercolumn_def_insert_base(s->instance, &folded, base_id));
}

}  // namespace

extern "C" {

// The result is not put in the connection's record; the caller does that. A failed registration
// lookup is returned like a lock, so rastercolumn_alter also stops at a table that has no
// registration.
int rastercolumn_check_app_lock(server_handle* s, const RASTERCOLUMN* c, int32_t mask) {
  char table[256];
  DB_table_make_name(c->database_name, c->owner, c->table_name, table);
  REGISTRATION r{};
  if (const int status = registration_get_by_name(s->registry, table, &r); status != 0) return status;
  return registration_is_app_locked(s, &r, mask) ? REG_PROTECTED : 0;
}

// The order is definition, tables, privileges, the change of the user's table, the guards on the
// id columns, commit and registration mark. On success the caller's record holds the new number
// and the defaults filled in below.
int rastercolumn_create(server_handle* s, rastercolumn* column) {
  if (s->readonly) return s->readonly_code;
  int status = DB_trans_updt_start(s->instance);
  if (status != 0) return captured(s, status);
  RASTERCOLUMN& c = column->column;
  const std::string user = current_user(s);
  // Empty fields get their defaults before define_column, which verifies and inserts by these
  // names. The view bit is cleared whatever the client sent, since this path makes real tables.
  if (!c.config_keyword[0]) std::snprintf(c.config_keyword, sizeof c.config_keyword, "DEFAULTS");
  if (!c.database_name[0]) DB_database_get_current(s->instance, c.database_name);
  if (!c.owner[0]) std::snprintf(c.owner, sizeof c.owner, "%s", user.c_str());
  c.rastercolumn_mask &= ~DB_RASTERCOLUMN_OF_VIEW;

  CreationUndo undo{s, *column};
  int32_t multiversion = 0;
  auto insert = [s](const rastercolumn* record) { return rizez_rastercolumn_def_insert(s, record); };
  if ((status = define_column(s, column, &undo, &multiversion, insert)) != 0) return status;
  const std::string table = qualified_name(c);
  REGISTRATION registration{};
  // The registration's raster flag allows a table one raster column. A lookup that does not
  // succeed is no error here; only a multiversion table, further down, must have a registration.
  const int found = registration_get_by_name(s->registry, table.c_str(), &registration);
  if (found == 0 && (registration.object_flags & REG_HAS_RASTER)) {
    undo.run();
    return recorded(s, RASTER_COLUMN_TAKEN);
  }
  // The error is recorded before the undo starts, so the undo finds it there to preserve, and an
  // error captured earlier is left as it is.
  auto failed = [&](int rc) {
    if (s->xerr.error_code == 0) recorded(s, rc);
    undo.run();
    return rc;
  };
  if ((status = DB_rastercolumn_create_tables(s->instance, c.rastercolumn_id, table.c_str())) != 0)
    return failed(captured(s, status));
  undo.tables = true;
  if ((status = DB_rastercolumn_grant_gvb_privileges(s->instance, column, 1)) != 0) return failed(captured(s, status));
  undo.granted = true;
  const REGISTRATION* versioned = nullptr;
  // versioned stays null for an ordinary table. For a multiversion one the registration is read
  // again and has to be found, as the change of the user's table works from it.
  if (multiversion) {
    if ((status = registration_get_by_name(s->registry, table.c_str(), &registration)) != 0)
      return failed(recorded(s, status));
    versioned = &registration;
  }
  if ((status = DB_rastercolumn_alter_user_table(s->instance, column, versioned)) != 0) {
    captured(s, status);
    if (status == kNoPermission) std::fprintf(stderr, kCheckAlterRights, user.c_str());
    return failed(status);
  }
  // Only a table that is not multiversion is noted as having triggers to drop.
  undo.triggers = !multiversion;
  // Its raster and band id columns guarded before anything of it is stored: another connection
  // that holds their tables past the request's bound refuses the whole creation (the table and
  // its holder named).
  for (const int kind : {DB_OWNED_RASTERS, DB_OWNED_BANDS})
    if ((status = db_owned_ids_guard(kind, c.rastercolumn_id, SM_LOCK_CONFLICT)) != 0) return failed(captured(s, status));
  if (!s->user_transaction && (status = captured(s, DB_trans_updt_commit(s->instance))) != 0) return failed(status);
  // From here on a failure, such as that of the registration mark, is undone by drops that are
  // committed in turn.
  undo.committed = true;
  if ((status = mark_registration(s, column, &undo)) != 0) return status;
  return 0;
}

// The view's column starts as a copy of the base column's record, so it takes over whatever is not
// overwritten below. No tables are made: its views are created over the base column's number, and
// the triggers flag stays false.
int rastercolumn_register_view(server_handle* s, const char* view, const char* column_name, int32_t base_id) {
  int status = DB_trans_updt_start(s->instance);
  if (status != 0) return captured(s, status);
  OwnedColumn base;
  status = read_column(s, base_id, &base.record);
  if (status != 0) {
    DB_trans_updt_rollback(s->instance);
    return status;
  }
  // The copy shares the base's coordinate reference pointer until it is cleared below; that leaves
  // the base record as its one holder.
  rastercolumn made = base.record;
  RASTERCOLUMN& c = made.column;
  std::snprintf(c.owner, sizeof c.owner, "%s", current_user(s).c_str());
  std::snprintf(c.table_name, sizeof c.table_name, "%s", view);
  std::snprintf(c.raster_column, sizeof c.raster_column, "%s", column_name);
  c.rastercolumn_mask |= DB_RASTERCOLUMN_OF_VIEW;
  c.coordref = nullptr;
  // Built on the copy, not on the base record, so an undo works on the view's new number and
  // cannot reach the base column.
  CreationUndo undo{s, made};
  int32_t multiversion = 0;
  // Binds the base id, so that define_column can call this insert with the record alone, just as
  // it calls the one for tables.
  auto insert = [s, base_id](const rastercolumn* record) { return insert_view_definition(s, record, base_id); };
  if ((status = define_column(s, &made, &undo, &multiversion, insert)) != 0) return status;
  const std::string grant_source = qualified_name(c);
  if ((status = DB_rastercolumn_create_views(s->instance, c.rastercolumn_id, grant_source.c_str(), base_id)) != 0) {
    captured(s, status);
    undo.run();
    return status;
  }
  undo.views = true;
  if ((status = DB_rastercolumn_grant_gvb_privileges(s->instance, &made, 1)) != 0) {
    captured(s, status);
    undo.run();
    return status;
  }
  undo.granted = true;
  if (!s->user_transaction && (status = captured(s, DB_trans_updt_commit(s->instance))) != 0) {
    undo.run();
    return status;
  }
  undo.committed = true;
  return mark_registration(s, &made, &undo);
}

// The application lock is checked before the transaction opens, so that refusal needs no rollback.
// Everything after that leaves through failed, and the change to the column and to the views over
// it is committed as one.
int rastercolumn_alter(server_handle* s, rastercolumn* wanted) {
  if (s->readonly) return s->readonly_code;
  RASTERCOLUMN& w = wanted->column;
  // Filled in before the lock check, which builds the table's full name from it.
  if (!w.owner[0]) std::snprintf(w.owner, sizeof w.owner, "%s", current_user(s).c_str());
  int status = rastercolumn_check_app_lock(s, &w, REG_LOCKED_DEFINITION);
  if (status != 0) return recorded(s, status);
  if ((status = DB_trans_updt_start(s->instance)) != 0) return captured(s, status);
  auto failed = [&](int rc) {
    undo_keeping_error(s, [&] { DB_trans_updt_rollback(s->instance); });
    return rc;
  };
  OwnedColumn stored;
  // The record is prepared to receive a coordinate reference before the lookup fills it; a failure
  // counts as lack of memory.
  if (!stored.with_reference()) return failed(GVB_SERVER_NO_MEMORY);
  const std::string table = qualified_name(w);
  status = DB_rastercolumn_get_info_by_name(s->instance, nullptr, table.c_str(), w.raster_column,
                                            current_user(s).c_str(), &stored.record);
  if (status != 0) return failed(captured(s, status));
  const RASTERCOLUMN& old = stored.column();
  // Only the column's owner or the administrator changes its definition.
  if ((status = owner_check(s, old)) != 0) return failed(recorded(s, status));
  const bool on_view = old.rastercolumn_mask & DB_RASTERCOLUMN_OF_VIEW;
  // A view follows its base column's minimum id and cannot set its own. A request that repeats the
  // stored value passes: stored 1 and wanted 1 goes on, wanted 100 is refused.
  if (on_view && old.minimum_id != w.minimum_id) return failed(recorded(s, RASTER_COLUMN_ON_VIEW));
  const int32_t load_mode = w.rastercolumn_mask & DB_RASTERCOLUMN_LOAD_MODE;
  // Both sides are masked to the load mode, so a difference in other mask bits does not start the
  // switch. If the stored bit is clear and the wanted one set, 1 is passed on; if both are set,
  // the step is skipped.
  if ((old.rastercolumn_mask & DB_RASTERCOLUMN_LOAD_MODE) != load_mode) {
    if (on_view) return failed(recorded(s, RASTER_COLUMN_ON_VIEW));
    REGISTRATION r{};
    status = registration_get_by_name(s->registry, table.c_str(), &r);
    if (status == 0) status = DB_rastercolumn_set_load_mode(s->instance, &stored.record, &r, load_mode ? 1 : 0);
    if (status != 0) return failed(captured(s, status));
  }
  // The stored column is the one changed, whatever id the request carried.
  w.rastercolumn_id = old.rastercolumn_id;
  // The bit is put back from the stored definition, otherwise a client that omits it would turn a
  // view's column into a table's.
  if (on_view) w.rastercolumn_mask |= DB_RASTERCOLUMN_OF_VIEW;
  // A missing permission keeps its own status; other failures of the update are returned as
  // GVB_DBMS_ERROR.
  if ((status = rizez_rastercolumn_def_update(s, wanted)) != 0)
    return failed(status == kNoPermission ? status : GVB_DBMS_ERROR);
  int32_t count = 0;
  int32_t* ids = nullptr;
  // For a view's own column this query is skipped: count stays 0 and ids null, so the loop and the
  // free below have nothing to do.
  if (!on_view && (status = DB_view_rastercolumn_get_ids(s->instance, old.rastercolumn_id, &count, &ids)) != 0)
    return failed(captured(s, status));
  // Views over this column repeat its minimum id and mask, so their definitions are rewritten too.
  // If the minimum goes from 1 to 100, each view's row gets 100, and its mask is the new one with
  // the view bit added.
  for (int32_t i = 0; i < count && status == 0; ++i) {
    OwnedColumn view;
    if ((status = read_column(s, ids[i], &view.record)) != 0) break;
    view.column().minimum_id = w.minimum_id;
    view.column().rastercolumn_mask = w.rastercolumn_mask | DB_RASTERCOLUMN_OF_VIEW;
    status = rizez_rastercolumn_def_update(s, &view.record);
    if (status != 0 && status != kNoPermission) status = GVB_DBMS_ERROR;
  }
  // Freed before the status is tested, because a failure inside the loop breaks out to here
  // instead of returning.
  std::free(ids);
  if (status != 0) return failed(status);
  if (!s->user_transaction && (status = captured(s, DB_trans_updt_commit(s->instance))) != 0) return failed(status);
  return 0;
}

// A delete_flag of 0 empties the column and any other value removes it. It is refused inside a
// client's transaction, since it ends with a commit of its own.
int rastercolumn_delete(server_handle* s, const char* table, const char* column_name, int32_t delete_flag) {
  if (s->readonly) return s->readonly_code;
  if (s->user_transaction) return recorded(s, GVB_TRANSACTION_OPEN);
  int status = DB_trans_release_requests(s->instance);
  if (status == 0) status = DB_trans_updt_start(s->instance);
  if (status != 0) return captured(s, status);
  auto failed = [&](int rc) {
    undo_keeping_error(s, [&] { DB_trans_updt_rollback(s->instance); });
    return rc;
  };
  const std::string user = current_user(s);
  OwnedColumn stored;
  status = DB_rastercolumn_get_info_by_name(s->instance, nullptr, table, column_name, user.c_str(), &stored.record);
  if (status != 0) {
    if (status == kNoPermission) std::fprintf(stderr, kCheckTableRights, user.c_str());
    return failed(captured(s, status));
  }
  const RASTERCOLUMN& c = stored.column();
  const std::string business = qualified_name(c);
  REGISTRATION r{};
  status = registration_get_by_name(s->registry, business.c_str(), &r);
  // A table without a registration can still be emptied or deleted. The zeroed record gives it a
  // registration id of 0, which later skips the truncation of the registration's tables.
  if (status == REG_NOT_REGISTERED) r = REGISTRATION{};
  else if (status != 0) return failed(recorded(s, status));
  if ((status = owner_check(s, c)) != 0) return failed(recorded(s, status));
  if (registration_is_app_locked(s, &r, REG_LOCKED_DEFINITION)) return failed(recorded(s, REG_PROTECTED));
  // The removal rolls itself back when one of its steps fails. An emptying's steps (the four
  // tables, their ids set anew, the registration's tables) are one transaction: their own commits
  // are held, and a failed step takes every one back once the hold is let go.
  {
    // The inner block ends this object's life before the status is tested, so the rollback or
    // commit that follows is no longer held back.
    const layer_worker::EndsHeld emptying(delete_flag == 0);
    status = table_delete_raster_column(s, &stored.record, &r, delete_flag != 0 ? 1 : 0);
    if (status == 0 && delete_flag == 0 && r.registration_id != 0) registration_truncate(s->registry, business.c_str());
  }
  if (status != 0) {
    // A failed step may have left its own error; only an empty record is filled with the bare
    // status.
    if (s->xerr.error_code == 0) recorded(s, status);
    return failed(status);
  }
  // Answered only once it is durable.
  if ((status = captured(s, DB_trans_updt_commit(s->instance))) != 0) return failed(status);
  return 0;
}

int rastercolumn_get_by_id(server_handle* s, int32_t id, rastercolumn* out) {
  int status = DB_trans_def_start(s->instance);
  if (status != 0) return captured(s, status);
  // Serves only to learn the names; the caller's record is filled by the second lookup.
  rastercolumn by_id{};
  status = DB_rastercolumn_get_info_by_id(s->instance, nullptr, id, &by_id);
  // The full row (coordinate reference and the user's rights) is read by its names.
  if (status == 0) {
    const std::string table = qualified_name(by_id.column);
    status = DB_rastercolumn_get_info_by_name(s->instance, nullptr, table.c_str(), by_id.column.raster_column,
                                              by_id.column.owner, out);
  }
  if (status != 0) return captured(s, status);
  return captured(s, DB_trans_def_commit(s->instance));
}

int rastercolumn_get_by_name(server_handle* s, const char* table, const char* column, rastercolumn* out) {
  int status = DB_trans_def_start(s->instance);
  if (status != 0) return captured(s, status);
  status = DB_rastercolumn_get_info_by_name(s->instance, nullptr, table, column, current_user(s).c_str(), out);
  if (status != 0) return captured(s, status);
  return captured(s, DB_trans_def_commit(s->instance));
}

// The count must be that of the filled rows, as each one's reference is released before the array.
// A null list is accepted.
void rastercolumn_list_free(RASTERCOLUMN* list, int32_t count) {
  for (int32_t i = 0; list && i < count; ++i)
    if (list[i].coordref) GmCoordRefFree(list[i].coordref);
  std::free(list);
}

// Gives one array in which each row has a coordinate reference of its own, to be released with
// rastercolumn_list_free. Without stored columns the list stays null and the count 0.
int rastercolumn_get_list(server_handle* s, RASTERCOLUMN** list, int32_t* count) {
  *list = nullptr;
  *count = 0;
  int status = DB_trans_def_start(s->instance);
  if (status != 0) return captured(s, status);
  int32_t stored = 0;
  if ((status = DB_instance_get_rascol_count(s->instance, &stored)) != 0) return captured(s, status);
  if (stored < 1) return captured(s, DB_trans_def_commit(s->instance));
  REGISTRATION* hidden = nullptr;
  int32_t hidden_count = 0;
  if ((status = registration_get_list(s->registry, REG_HIDDEN, REG_HIDDEN, 0, &hidden, &hidden_count)) != 0)
    return captured(s, status);
  // A column is hidden when database, owner and table all match a hidden registration exactly,
  // including upper and lower case.
  auto is_hidden = [&](const RASTERCOLUMN& c) {
    for (int32_t i = 0; i < hidden_count; ++i)
      if (std::strcmp(hidden[i].database_name, c.database_name) == 0 && std::strcmp(hidden[i].owner, c.owner) == 0 &&
          std::strcmp(hidden[i].table_name, c.table_name) == 0)
        return true;
    return false;
  };
  // One slot more than counted. With 3 stored columns there are 4 slots, so the fourth read can
  // meet the end of the catalog with n at 3, or take in a row added since the count. The zeroed
  // memory marks each slot as having no reference yet.
  const int32_t capacity = stored + 1;
  auto* block = static_cast<RASTERCOLUMN*>(std::calloc(static_cast<size_t>(capacity), sizeof(RASTERCOLUMN)));
  int32_t n = 0;
  if (!block) status = GVB_SERVER_NO_MEMORY;
  rastercolumn row{};
  bool first = true;
  while (status == 0 && n < capacity) {
    // A skipped row leaves n where it was, so the slot may already have a reference; creating
    // another would lose the first.
    if (!block[n].coordref && GmCoordRefCreate(&block[n].coordref) != 0) {
      status = GVB_SERVER_NO_MEMORY;
      break;
    }
    // Reset for each read so that nothing of the previous row remains, then pointed at the slot's
    // reference for the read to fill.
    row = rastercolumn{};
    row.column.coordref = block[n].coordref;
    const int rc = first ? DB_rastercolumn_first(s->instance, &row) : DB_rastercolumn_next(s->instance, &row);
    // Cleared whatever the outcome, otherwise skipping the first row would start the scan again.
    first = false;
    if (rc == DB_CATALOG_END) break;
    if (rc == kNoPermission || (rc == 0 && is_hidden(row.column))) continue;  // the slot's reference is reused
    if (rc != 0) {
      status = captured(s, rc);
      break;
    }
    GmCoordRef* reference = block[n].coordref;
    block[n] = row.column;
    // A row without a spatial reference leaves the reference of its slot untouched.
    block[n].coordref = reference;
    ++n;
  }
  // is_hidden looks into this array by reference, so it may be freed only after the loop and must
  // not be called below.
  registration_list_free(hidden_count, hidden);
  // The slot prepared for a row that did not come keeps no reference.
  if (block && n < capacity && block[n].coordref) {
    GmCoordRefFree(block[n].coordref);
    block[n].coordref = nullptr;
  }
  if (status != 0) {
    // The block may be null after a failed allocation, which the free routine accepts. Slots from
    // n on hold no reference any more, so n rows are all there is to release.
    rastercolumn_list_free(block, n);
    return status;
  }
  *list = block;
  *count = n;
  return captured(s, DB_trans_def_commit(s->instance));
}

// The column is read as the connected user, so one that this user cannot look up ends the request
// before any right is changed. The privileges then apply to the whole table, not to the raster
// column alone.
int rastercolumn_grant_access(server_handle* s, const char* table, const char* column, int32_t privileges,
                              int32_t grant_option, const char* user) {
  if (s->readonly) return s->readonly_code;
  OwnedColumn stored;
  int status = rastercolumn_get_by_name(s, table, column, &stored.record);
  if (status != 0) return status;
  // The temporary string lives until the call returns, so its c_str stays valid throughout.
  return table_grant_access(s, qualified_name(stored.column()).c_str(), privileges, grant_option, user);
}

// Takes the same route as the grant, by the stored names of the column's table and not by the text
// the client sent.
int rastercolumn_revoke_access(server_handle* s, const char* table, const char* column, int32_t privileges,
                               const char* user) {
  if (s->readonly) return s->readonly_code;
  OwnedColumn stored;
  int status = rastercolumn_get_by_name(s, table, column, &stored.record);
  if (status != 0) return status;
  return table_revoke_access(s, qualified_name(stored.column()).c_str(), privileges, user);
}

}  // extern "C"
