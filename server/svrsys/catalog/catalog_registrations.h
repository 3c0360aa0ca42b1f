// Table registrations: the registration scan (one open per instance), the registry procedures,
// the system-maintained row-id column and its unique index R<n>_rk1, the largest row id, the
// row query column, the table check, privileges, the bulk registration of layers, the
// dependent system tables and the table's locator references.
#ifndef GVB_CATALOG_REGISTRATIONS_H
#define GVB_CATALOG_REGISTRATIONS_H

#include <stdint.h>

#include "svrsys/db_records.h"

#ifdef __cplusplus
extern "C" {
#endif

/* first non-zero starts (or restarts) and delivers the first row; 0 the next; -4 at the end,
   -14 without an open scan, -12, -51 or a refused prepare's code. */
int DB_registration_scan(DB_INSTANCE* instance, int first, REGISTRATION* registration);
/* One registration as the catalogue holds it now, by id (> 0) or else by the names as stored
   (an empty owner matches any), without ending the connection's transaction: 0, -220 when there
   is none, -51. */
int catalog_registration_read(DB_INSTANCE* instance, int32_t registration_id, const char* database, const char* owner,
                              const char* table, REGISTRATION* registration);
int DB_registration_list_get_permissions(DB_INSTANCE* instance, REGISTRATION* registrations, int count);
/* 0 when the table (and a user-maintained row-id column) can be read; -325 for a table of
   another database; -51. */
int DB_registration_verify_table(DB_INSTANCE* instance, const REGISTRATION* registration);
int DB_registry_load_from_layers(DB_INSTANCE* instance, int replace, int* count);
/* Makes the system-maintained row-id column and its unique index R<n>_rk1. An existing
   integer column whose values are not unique is refused with -53 and nothing changes: a
   caller who wants it renumbered drops the column first (or renumbers it) and calls again, so
   that the system makes and numbers a new one. */
int DB_registered_table_add_rowid_column(DB_INSTANCE* instance, const REGISTRATION* registration);
int DB_registered_table_get_max_rowid(DB_INSTANCE* instance, const REGISTRATION* registration, uint32_t* maximum);
int DB_registered_table_get_row_query_column(DB_INSTANCE* instance, const REGISTRATION* registration, char* column);
int DB_registration_get_dependent_tables(DB_INSTANCE* instance, const REGISTRATION* registration,
                                         const char* table_name, char*** names, int* count);
int DB_registered_table_get_locator(DB_INSTANCE* instance, const REGISTRATION* registration, int32_t** ids,
                                    int* count);
int DB_registered_table_delete_locator(DB_INSTANCE* instance, const REGISTRATION* registration, int locator_id,
                                       int* last);

int DB_sp_registry_def_insert(DB_INSTANCE* instance, const REGISTRATION* registration);
int DB_sp_registry_def_update(DB_INSTANCE* instance, const REGISTRATION* registration);
int DB_sp_registry_def_delete(DB_INSTANCE* instance, int registration_id);
int DB_sp_registry_def_change_table_name(DB_INSTANCE* instance, int registration_id, const char* new_table_name);

/* The layer data access's table services that the row-id column and the bulk registration
   use (index description and drop, truncation, row-id renumbering). The index kind: 0 none, 1 a unique single-column index on the column, 2 a
   non-unique one (its name in index_name, 33 bytes). */
int catalog_row_id_index_kind(DB_INSTANCE* instance, const char* table, const char* column, int* kind,
                              char* index_name);
int catalog_renumber_row_ids(DB_INSTANCE* instance, const REGISTRATION* registration);
int catalog_truncate_table(DB_INSTANCE* instance, const char* table);

#ifdef __cplusplus
}
#endif

#endif
