// Table workers: plain and registered tables, their columns, indexes, grants, statistics and
// multiversion views. A registered table is changed under an exclusive table lock, and what
// hangs on it (its layer, its registration) follows it.
#ifndef GVB_TENDR_OBJ_TABLES_H
#define GVB_TENDR_OBJ_TABLES_H

#include <stdint.h>

#include "svrsys/db_dbms.h"
#include "svrsys/layer/layer_column_stats.h"
#include "system/gvb_query_records.h"
#include "system/gvb_records.h"

struct server_handle;
struct rastercolumn;

#define TABLE_ALREADY_LOCKED (-248)
#define TABLE_IS_VIEW (-251)
#define TABLE_MISSING (-37)
#define TABLE_VIEW_MISSING (-239)
#define TABLE_NOT_MULTIVERSION (-178)
#define TABLE_HAS_IMV_VIEW (-238)
#define TABLE_TOO_MANY_DISTINCT (-1003)

#ifdef __cplusplus
extern "C" {
#endif

int table_create(struct server_handle* s, const char* table, int32_t count, const DB_COLUMN_DEF* columns,
                 const char* keyword);
/* flag 1 drops the table, 0 empties it. */
int table_delete(struct server_handle* s, const char* table, int32_t flag);
int table_delete_layer(struct server_handle* s, const LAYER* layer, int32_t flag);
/* The raster column's step: flag 1 removes it (its tables or views, triggers, counters,
   definition and registration mark), 0 empties its rasters. A registration with id 0 is a
   table the system no longer knows. */
int table_delete_raster_column(struct server_handle* s, const struct rastercolumn* column,
                               const REGISTRATION* registration, int32_t flag);
/* Lists and descriptions are malloc'd for the caller. */
int table_describe(struct server_handle* s, const char* table, int16_t* count, DB_COLUMN_DEF** columns);
int table_describe_indexes(struct server_handle* s, const char* table, int16_t* count, GV_INDEX_DEF** definitions);
int table_list(struct server_handle* s, int32_t privileges, int32_t* count, char*** names);
void table_names_free(int32_t count, char** names);
int table_get_permissions(struct server_handle* s, const char* table, int32_t* privileges);
int table_add_column(struct server_handle* s, const char* table, const DB_COLUMN_DEF* column);
int table_drop_column(struct server_handle* s, const char* table, const char* column);
int table_create_index(struct server_handle* s, const char* table, const char* columns, int32_t unique,
                       int32_t ascending, const char* index_name, const char* keyword);
int table_create_indexes(struct server_handle* s, const char* table, int16_t count,
                         const GV_INDEX_DEF* definitions, const char* keyword);
int table_delete_index(struct server_handle* s, const char* table, const char* index_name);
int table_rename(struct server_handle* s, const char* old_name, const char* new_name);
int table_grant_access(struct server_handle* s, const char* table, int32_t privileges, int32_t grant_option,
                       const char* user);
int table_revoke_access(struct server_handle* s, const char* table, int32_t privileges, const char* user);
int table_update_dbms_stats(struct server_handle* s, const char* table, const char* columns, const char* options,
                            int32_t objects);
/* 0 or -1003 (distinct values cut at the maximum) with the statistics filled in. */
int attribute_stats(struct server_handle* s, const char* column, int32_t mask, const GV_SQL_CONSTRUCT* construct,
                    int32_t maximum, GV_COLUMN_STATS* stats);
int table_create_imv_view(struct server_handle* s, const char* table, const char* view);
int table_delete_imv_view(struct server_handle* s, const char* table);

#ifdef __cplusplus
}
#endif

#endif
