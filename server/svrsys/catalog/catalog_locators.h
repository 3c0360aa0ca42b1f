// Locators in the catalogue: the LOCATORS row through the locator procedures, the properties
// and the table references as METADATA rows. Names, owners and table names are bound as
// parameters; a listing's where clause is the caller's SQL by design.
#ifndef GVB_CATALOG_LOCATORS_H
#define GVB_CATALOG_LOCATORS_H

#include "svrsys/db_records.h"
#include "system/gvb_query_records.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The server's locator record: the client's record without its tag (zero here); its two
   property arrays are GVS_allocate_string_array blocks of 33- and 256-byte strings. */
typedef GV_LOCATORINFO locator;

#define DB_LOCATOR_CLASS "GVB internal"
#define DB_LOCATOR_ID_PROPERTY "Locator ID"

int DB_sp_gvblocators_def_insert(DB_INSTANCE* instance, locator* record, int* record_ids, char** names, char** values);
/* The procedure first; only when it succeeds are the properties replaced: the new rows are
   written, then the old ones deleted; a failed write removes what it wrote and keeps the old. */
int DB_sp_gvblocators_def_update(DB_INSTANCE* instance, locator* record, int* record_ids, char** names, char** values);
/* Appends to *registration_ids (grown with realloc, the caller frees) the tables left without
   any locator reference, adding their number to *count. */
int DB_sp_gvblocators_def_delete(DB_INSTANCE* instance, int locator_id, int** registration_ids, int* count);
/* "owner.name" or "name" (the current user as owner; the owner upper-cased). -275 when there
   is no such locator, or when a part is longer than its column. */
int DB_locator_get_info(DB_INSTANCE* instance, const char* name, locator* record);
int DB_locator_get_info_by_id(DB_INSTANCE* instance, int locator_id, locator* record);
/* Every locator, or those matching the clause (a leading "where" skipped), with properties. */
int DB_locator_get_info_list(DB_INSTANCE* instance, const char* where, locator** list, int* count);
/* 1 when no reference row of the table names a locator other than locator_id, else 0. */
int db_table_has_no_other_locator(const char* table_name, const char* owner, int locator_id, int* result);

#ifdef __cplusplus
}
#endif

#endif
