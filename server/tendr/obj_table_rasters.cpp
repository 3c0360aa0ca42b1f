// The raster column's step of a table deletion: the column's tables (or a view's views), its
// triggers, id counters, definition and registration mark go with the table, or its rasters are
// emptied with the table's rows.
#include <strings.h>

#include <cstdio>
#include <string>

#include "svrsys/catalog/catalog_rasters.h"
#include "svrsys/db_instance.h"
#include "svrsys/shm/sm_ids.h"
#include "tendr/obj_definitions.h"
#include "tendr/obj_raster_common.h"
#include "tendr/obj_registry.h"
#include "tendr/obj_tables.h"
#include "tendr/obj_worker.h"

namespace {

constexpr int kNoPermission = -25;

std::string user_of(server_handle* s) {
  char user[64] = "";
  DB_instance_get_current_user(s->instance, user);
  return user;
}

// A failure that ends the step: its detail kept, the update transaction rolled back.
int failed(server_handle* s, int status) {
  captured(s, status);
  DB_trans_updt_rollback(s->instance);
  return status;
}

// The column's raster and band id counters cleared (seeded again on their next use); their
// sources go once the column has gone from the catalogue.
void clear_counters(server_handle* s, const RASTERCOLUMN& c) {
  SM_raster_clear_ids(s->shm, &c);
  SM_rasterband_clear_ids(s->shm, &c);
}

}  // namespace

extern "C" {

int table_delete_raster_column(server_handle* s, const rastercolumn* column, const REGISTRATION* registration,
                               int32_t flag) {
  const RASTERCOLUMN& c = column->column;
  const std::string user = user_of(s);
  if (strcasecmp(c.owner, user.c_str()) != 0 && DB_instance_user_is_gvb_admin(s->instance, user.c_str()) != 1)
    return kNoPermission;
  const bool view = (registration->object_flags & REG_VIEW) || (c.rastercolumn_mask & DB_RASTERCOLUMN_OF_VIEW);
  const bool multiversion = registration->object_flags & REG_MULTIVERSION;
  if (flag == 0) {
    if (view) return TABLE_IS_VIEW;
    if (const int status = DB_rastercolumn_truncate_tables(s->instance, column, registration); status != 0)
      return failed(s, status);
    // Emptied: its ids start again when the emptying commits, or nothing of it is done.
    if (const int status = raster_worker::restart_column_ids(s, c); status != 0) return failed(s, status);
    clear_counters(s, c);
    return 0;
  }
  // The triggers of the column's table, or, of a table dropped already (which took them along),
  // the functions made for them that the drop left in its schema.
  const bool registered = registration->registration_id != 0;
  if (!multiversion && !view) {
    const int status = DB_rastercolumn_drop_user_trigger(s->instance, c.rastercolumn_id);
    if (status == kNoPermission)
      std::fprintf(stderr, "Check that table permision (ALTER TABLE) has been granted to %s.\n", user.c_str());
    if (status != 0 && status != TABLE_MISSING) return failed(s, status == kNoPermission ? status : GVB_DBMS_ERROR);
  }
  int status = 0;
  if (view) {
    status = DB_rastercolumn_drop_views(s->instance, c.rastercolumn_id);
    if (status == kNoPermission)
      std::fprintf(stderr, "Warning: user %s did not have permissions to drop view(s) for raster column %d.\n",
                   user.c_str(), c.rastercolumn_id);
    if (status == TABLE_VIEW_MISSING)
      std::fprintf(stderr, "Warning: raster column %d related view(s) do not exist, or not visible to user %s.\n",
                   c.rastercolumn_id, user.c_str());
    if (status == kNoPermission || status == TABLE_VIEW_MISSING) status = 0;
    if (status != 0) return failed(s, status);
  } else {
    if (registered) {
      status = DB_rastercolumn_set_null(s->instance, column, registration);
      if (status == kNoPermission)
        std::fprintf(stderr, "Warning: user %s does not have UPDATE permission on the business table for raster column %d.\n",
                     user.c_str(), c.rastercolumn_id);
      if (status == TABLE_MISSING)
        std::fprintf(stderr, "Warning: business table for raster column %d does not exist, or not visible to user %s.\n",
                     c.rastercolumn_id, user.c_str());
      if (status == kNoPermission || status == TABLE_MISSING) status = 0;
    }
    if (status == 0) {
      status = DB_rastercolumn_drop_tables(s->instance, c.rastercolumn_id);
      if (status == kNoPermission)
        std::fprintf(stderr, "Warning: user %s did not have permissions to drop table(s) for raster column %d.\n",
                     user.c_str(), c.rastercolumn_id);
      if (status == TABLE_MISSING)
        std::fprintf(stderr, "Warning: raster column %d related table(s) do not exist, or not visible to user %s.\n",
                     c.rastercolumn_id, user.c_str());
      if (status == kNoPermission || status == TABLE_MISSING) status = 0;
    }
    if (status != 0) {
      if (registered && !multiversion) DB_rastercolumn_create_user_trigger(s->instance, column);
      return failed(s, status);
    }
  }
  status = rizez_rastercolumn_def_delete(s, c.rastercolumn_id);
  if (status == 0) clear_counters(s, c);
  if (status == 0) rizez_return_rastercolumn_id(s, c.rastercolumn_id);
  else if (status != DB_RASTERCOLUMN_NOEXIST) return failed(s, status);
  // A dropped table's registration went with everything attached to it.
  if (!registered) return 0;
  status = registration_remove_raster_column(s->registry, column);
  return status == REG_NOT_REGISTERED ? 0 : status;
}

}  // extern "C"
