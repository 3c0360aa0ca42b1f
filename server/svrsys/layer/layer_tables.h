// Table operations on the catalogue around a table: listing the tables a user may reach, a
// user's privileges, grants and revokes, emptying a table, creating, describing and dropping
// indexes, the table of an index, dropping a view, and the DBMS statistics of a table and its
// side tables. A table's name stands in SQL text only as the name type writes it (svrsys/db_dbms.h
// DbTableName: owner-qualified, each part quoted; a name the rules refuse -322); index names and
// column lists are checked identifiers (-322 otherwise); names compared with the catalogue are
// bound values.
#ifndef GVB_LAYER_TABLES_H
#define GVB_LAYER_TABLES_H

#include <stdint.h>

#include "svrsys/db_records.h"
#include "system/gvb_query_records.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Table privilege bits. */
#define DB_TABLE_PRIV_SELECT 2
#define DB_TABLE_PRIV_UPDATE 4
#define DB_TABLE_PRIV_INSERT 8
#define DB_TABLE_PRIV_DELETE 16
#define DB_TABLE_PRIV_ALL 30

/* Statuses of these operations. */
#define DB_INVALID_GRANT (-105)      /* the DBMS refused a grant or revoke */
#define DB_INVALID_DBTUNE_KEYWORD (-87)
#define DB_NOT_MULTIVERSIONED (-178)
#define DB_OPERATION_NOT_SUPPORTED (-1008)

/* Object bits of the statistics update. */
#define DB_STATS_ADDS 0x02
#define DB_STATS_DELETES 0x04
#define DB_STATS_EQUIVALENCES 0x08
#define DB_STATS_TABLE 0x20
#define DB_STATS_RASTER 0x40
#define DB_STATS_ALL 0x7E

/* The tables the user defined, and other tables whose grant to the user holds every
   requested privilege, as "database.schema.table" (array and strings malloc'd for the
   caller); the system's schemas and its versioning and log tables are left out. 0 or -51. */
int DB_table_list(DB_INSTANCE* instance, int32_t privileges, const char* user, int32_t* count, char*** tables);
/* 1 for A, D, E or L (either case) followed by nothing but digits. */
int db_table_is_versioning_name(const char* table);

/* The user's privileges on the table: 30 for its owner (-37 when the catalogue has no row
   of the table); else the grants to the user and to PUBLIC. 0, -37 or -51. */
int DB_table_get_permissions(DB_INSTANCE* instance, const char* user, const char* table, int32_t* privileges);
/* The same from the grants to the user alone. */
int DB_table_get_grantee_permissions(DB_INSTANCE* instance, const char* user, const char* table,
                                     int32_t* privileges);
int db_table_query_permissions(DB_INSTANCE* instance, const char* user, const char* table, int32_t* privileges,
                               int grantee_only);

/* Deletes every row; does not commit. A front of db_table_truncate_named (-322 for a name the
   rules refuse). */
int DB_table_truncate(DB_INSTANCE* instance, const char* table);
/* Grant and revoke to a user or "PUBLIC" (with the schema's use as above); commit. -105 when
   refused for lack of permission, -66 without one of the four privileges. */
int DB_table_grant_access(DB_INSTANCE* instance, const char* table, int32_t privileges, int32_t grant_option,
                          const char* grantee);
int DB_table_revoke_access(DB_INSTANCE* instance, const char* table, int32_t privileges, const char* grantee);
/* One GRANT or REVOKE text with commit: its status, or 0 with the ignore flag. */
int db_execute_grant_revoke(const char* text, int ignore);
/* -1008: this DBMS cannot rename a table. */
int DB_table_rename(DB_INSTANCE* instance, const char* old_name, const char* new_name);

/* Storage kinds of the index storage parameter: 1 adds table, 2 deletes table, else the
   business table. */
int DB_table_create_index(DB_INSTANCE* instance, const char* table, const char* columns, int32_t unique,
                          int32_t ascending, const char* index_name, const char* keyword, int32_t storage_kind);
/* Creates the indexes in order; a failure drops those this call created. */
int DB_table_create_indexes(DB_INSTANCE* instance, const char* table, int16_t count, const GV_INDEX_DEF* definitions,
                            const char* keyword, int32_t storage_kind);
/* The table's indexes (array always allocated; free with GVS_index_defs_free). 0, -12, -51. */
int DB_table_describe_indexes(DB_INSTANCE* instance, const char* table, int16_t* count, GV_INDEX_DEF** definitions);
/* The table (without schema) of an index: 0, -64 none, -51. */
int DB_table_get_name_from_index_name(DB_INSTANCE* instance, const char* index_name, char* table);
/* Drops a view; commits. 0, -22, -25, -37, -51; a front of db_view_drop_named (-322). */
int DB_view_drop(DB_INSTANCE* instance, const char* view);

/* DBMS statistics of one table ("owner.table" with the default owner): 0 or -51. */
int db_table_analyze_schema_object(int ignored, const char* default_owner, const char* table, int ignored2,
                                   int ignored3);
/* Statistics of the table and its side tables by the object bits (DB_STATS_): 0, -178 when
   side tables of a table that is not multiversioned are asked for, or the failure. */
int DB_table_update_dbms_stats(DB_INSTANCE* instance, const char* table, int ignored, int ignored2, int32_t objects);

#ifdef __cplusplus
}

#include "svrsys/db_dbms.h"

/* The table's rows deleted; does not commit. */
int db_table_truncate_named(const DbTableName& table);
/* The view dropped; commits. 0, -22, -25, -37, -51. */
int db_view_drop_named(const DbTableName& view);
/* A grant's text run with what the grantee needs to use the table: the use of its schema, given
   first (by the schema's owner; -105 with a text saying so when the grantee would lack it), then
   the text, whose rights the grantee must then hold (-105 with a text when the granting user
   could not give them); on a failure a schema use given here is taken back. 0, -105, -37, -51. */
int db_table_grant_with_schema(const DbTableName& table, const char* grantee, int32_t privileges,
                               const char* grant_text);
/* A revoke's text run, then the schema's use taken back with the grantee's last right on anything
   in the schema. 0, -105, -37, -51. */
int db_table_revoke_with_schema(const DbTableName& table, const char* grantee, const char* revoke_text);
#endif

#endif
