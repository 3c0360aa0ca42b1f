// Tables from column definitions and back: creation with the DBMS's and the spatial
// catalogue's type names and a DBTUNE keyword's storage clauses, description with the row-id,
// layer and raster columns marked, column addition, views over an SQL construct with the one
// layer and raster column they expose, dropping, and the copies that give a versioning table
// the grants and check constraints of the table it shadows. Also the geometry type code of a
// layer's entity flags.
#ifndef GVB_LAYER_TABLE_H
#define GVB_LAYER_TABLE_H

#include <stdint.h>

#include "svrsys/db_dbms.h"
#include "system/gvb_query_records.h"

#ifdef __cplusplus
extern "C" {
#endif

#define DB_TABLE_COLUMN_NOT_NULL (-26)   /* a column that must accept NULL does not */
#define DB_TABLE_INVALID_TYPE (-53)
#define DB_TABLE_INVALID_COLUMN (-56)
#define DB_TABLE_EXISTS (-62)
#define DB_TABLE_INVALID_KEYWORD (-87)
#define DB_TABLE_WRONG_COLUMN_TYPE (-114)
#define DB_TABLE_TWO_SPATIAL_COLUMNS (-133)
#define DB_TABLE_TWO_RASTER_COLUMNS (-247)
#define DB_TABLE_COLUMN_EXISTS (-291)
#define DB_TABLE_INDEX_EXISTS (-63)
#define DB_TABLE_UNIQUE_INDEX (-195)  /* a unique index cannot go onto an adds table */
#define DB_TABLE_NOT_SUPPORTED (-1008)

/* Storage kinds of a created table: which DBTUNE storage clause follows it. */
#define DB_TABLE_STORAGE_BUSINESS 0
#define DB_TABLE_STORAGE_ADDS 1
#define DB_TABLE_STORAGE_DELETES 2

/* The geometry type code of entity flags: 1, 3 or 5 for points, lines or areas alone, 7, 9
   or 11 when multipart, 0 for none or a mix. Always 0. */
int db_layer_geometry_type(int32_t eflags, int32_t* geometry_type);

/* Creates and commits the table: 0, -12, -26, -53, -56, -62, -87, -114, -133, -322 (a name
   that is no identifier), -51, or the type look-up's or DBTUNE read's code. */
int DB_table_create(void* context, const char* table_name, int32_t count, const DB_COLUMN_DEF* columns,
                    const char* keyword, int32_t storage_kind);
/* The table's columns in table order without GV_ROW_ID, malloc'd for the caller: 0, -37,
   -51, -322, the describe's and the raster look-up's errors. */
int DB_table_describe(void* context, const char* table_name, const REGISTRATION* registration, int16_t* count,
                      DB_COLUMN_DEF** columns);
int db_table_mark_raster_column(int32_t count, DB_COLUMN_DEF* columns, const char* table_name);
/* The place holds the caller's describe statement; a catalogue query replaces it there (the
   caller drops what the place holds). */
int db_table_mark_spatial_columns(int32_t count, DB_COLUMN_DEF* columns, const char* table_name, SQLHSTMT* place);
int db_table_remove_row_id_column(int16_t* count, DB_COLUMN_DEF* columns);
int DB_table_add_column(void* context, const char* table_name, const DB_COLUMN_DEF* column);
int DB_table_drop_column(void* context, const char* table_name, const char* column_name);
/* Creates the view and reports the one layer and raster column it exposes (the caller presets
   both ids to 0); a failed look-up drops the view again. */
int DB_table_create_view(void* context, const char* view_name, int16_t view_column_count, int16_t select_count,
                         char** view_columns, char** select_columns, const GV_SQL_CONSTRUCT* construct,
                         int32_t* layer_id, char* spatial_column, int32_t* raster_column_id, char* raster_column);

/* Copies onto a new table; sources are unqualified tables of the current user. */
int db_table_copy_grants(const char* source, const char* target, int32_t unused);
/* Each index of the source onto the target, non-unique and ascending, named by the adds-index
   rule; skipped names are left out; a unique index that is neither skipped nor allowed ends
   the copy with -195 when unique indexes are not allowed (earlier copies stay). An index name
   that exists is reported and passed over. 0, -195, -322, -51 or the index creation's code. */
int db_table_copy_indexes(const char* source, const char* target, char (*skip_names)[160], int32_t skip_count,
                          int32_t unique_allowed, char (*allowed_names)[160], int32_t allowed_count,
                          const char* keyword, int32_t storage_kind);
int db_table_copy_defaults(const char* source, const char* target);
/* The source's check constraints onto the target, unnamed, but for the system's guards of columns
   whose ids it hands out (the target's objects get guards of their own). */
int db_table_copy_check_constraints(const char* source, const char* target);

#ifdef __cplusplus
}
#endif

#endif
