// Raster columns of the catalogue data access: the catalogue rows (read joined with the Spatial
// Extender's references, written through the catalogue procedures), the user table's check,
// alteration and triggers, the column's four tables (or a view's three views), and their
// privileges.
#ifndef GVB_CATALOG_RASTERS_H
#define GVB_CATALOG_RASTERS_H

#include "svrsys/db_catalog.h"

#ifdef __cplusplus
extern "C" {
#endif

#define DB_RASTERCOLUMN_LOAD_MODE 0x100000
#define DB_RASTERCOLUMN_OF_VIEW 0x20000000

/* Whether the record can become a raster column of its table: 0, -96, -193, -114, -26, -37,
   -51. An empty owner becomes the current user. */
int DB_rastercolumn_verify_table(struct DB_INSTANCE* instance, rastercolumn* record);
/* Grants (flag 1) or revokes SELECT on the user table to the administrative user. */
int DB_rastercolumn_grant_gvb_privileges(struct DB_INSTANCE* instance, const rastercolumn* record, int flag);
/* Adds the raster column (and its triggers, or the adds table's column when multiversioned). */
int DB_rastercolumn_alter_user_table(struct DB_INSTANCE* instance, const rastercolumn* record,
                                     const REGISTRATION* registration);
/* The raster-column row of a table: 0, -65, -226 when the table has none, -247 when several
   and no column named, -25 without SELECT (record filled), another failure. */
int DB_rastercolumn_get_info_by_name(struct DB_INSTANCE* instance, void* stream_or_database, const char* table,
                                     const char* column, const char* default_owner, rastercolumn* record);
/* DB_rastercolumn_get_info_by_id through a statement the instance keeps prepared (prepared
   anew once when it no longer runs): the same record and statuses. */
int DB_rastercolumn_read_by_id(struct DB_INSTANCE* instance, int rastercolumn_id, rastercolumn* record);
/* Every catalogue row by id; -4 after the last. */
int DB_rastercolumn_first(struct DB_INSTANCE* instance, rastercolumn* record);
int DB_rastercolumn_next(struct DB_INSTANCE* instance, rastercolumn* record);
/* Fills the record's privilege bits: 0, or -25 without SELECT. */
int DB_rastercolumn_get_permissions(const char* user, rastercolumn* record);
int DB_rastercolumn_create_user_trigger(struct DB_INSTANCE* instance, const rastercolumn* record);
int DB_rastercolumn_drop_user_trigger(struct DB_INSTANCE* instance, int rastercolumn_id);
int DB_rastercolumn_create_tables(struct DB_INSTANCE* instance, int rastercolumn_id, const char* grant_source);
/* Drops the four tables, each attempted: the first failure, else -37 when one was missing. */
int DB_rastercolumn_drop_tables(struct DB_INSTANCE* instance, int rastercolumn_id);
int DB_rastercolumn_truncate_tables(struct DB_INSTANCE* instance, const rastercolumn* record,
                                    const REGISTRATION* registration);
int DB_rastercolumn_set_null(struct DB_INSTANCE* instance, const rastercolumn* record,
                             const REGISTRATION* registration);
int DB_rastercolumn_grant_access(struct DB_INSTANCE* instance, const rastercolumn* record, int32_t privileges,
                                 int32_t grant_option, const char* grantee);
int DB_rastercolumn_revoke_access(struct DB_INSTANCE* instance, const rastercolumn* record, int32_t privileges,
                                  const char* grantee);
int DB_rastercolumn_create_views(struct DB_INSTANCE* instance, int rastercolumn_id, const char* grant_source,
                                 int base_rastercolumn_id);
int DB_rastercolumn_drop_views(struct DB_INSTANCE* instance, int rastercolumn_id);
int DB_rastercolumn_set_load_mode(struct DB_INSTANCE* instance, const rastercolumn* record,
                                  const REGISTRATION* registration, int mode);
int DB_view_rastercolumn_get_ids(struct DB_INSTANCE* instance, int rastercolumn_id, int32_t* count, int32_t** ids);
/* The catalogue row through the catalogue procedures. `base_rastercolumn_id` of the insert is
   the record's own id unless the mask marks a view's column (then the base id given). */
int DB_sp_rastercolumn_def_insert(struct DB_INSTANCE* instance, const rastercolumn* record);
int DB_sp_rastercolumn_def_insert_base(struct DB_INSTANCE* instance, const rastercolumn* record,
                                       int base_rastercolumn_id);
int DB_sp_rastercolumn_def_delete(struct DB_INSTANCE* instance, int rastercolumn_id);
int DB_sp_rastercolumn_def_update(struct DB_INSTANCE* instance, const rastercolumn* record);
int DB_sp_rastercolumn_def_rename(struct DB_INSTANCE* instance, int rastercolumn_id, const char* table_name);

#ifdef __cplusplus
}
#endif

#endif
