// Locator and metadata workers: a table's locators and metadata change only for the
// registration's owner (exactly) or the administrative user; a locator only for its own owner
// or the administrative user; stored metadata rows are changed only when they belong to the
// named table. Changes are committed before the answer outside a user transaction.
#ifndef GVB_TENDR_OBJ_LOCATORS_H
#define GVB_TENDR_OBJ_LOCATORS_H

#include <stdint.h>

#include "svrsys/catalog/catalog_locators.h"
#include "system/gvb_records.h"

struct server_handle;

#define LOCATOR_NONE_ON_TABLE (-272)
#define METADATA_TABLE_MISSING (-266)

#ifdef __cplusplus
extern "C" {
#endif

int locator_create(struct server_handle* s, locator* record);
int locator_alter(struct server_handle* s, locator* record);
int locator_delete(struct server_handle* s, int32_t locator_id);
int locator_get_info(struct server_handle* s, const char* name, locator* record);
int locator_get_info_by_id(struct server_handle* s, int32_t locator_id, locator* record);
/* The list and each record's property arrays are malloc'd (locator_list_free). */
int locator_get_info_list(struct server_handle* s, const char* where, int32_t* count, locator** list);
void locator_properties_free(locator* record);
void locator_list_free(int32_t count, locator* list);

int table_add_locator(struct server_handle* s, const char* table, locator* record);
int table_delete_locator(struct server_handle* s, const char* table, int32_t locator_id);
/* ids malloc'd for the caller. */
int table_get_locator(struct server_handle* s, const char* table, int32_t** ids, int32_t* count);

int table_metadata_add(struct server_handle* s, const char* table, int32_t count, METADATA* records);
int table_metadata_alter(struct server_handle* s, const char* table, int32_t count, const METADATA* records);
int table_metadata_delete(struct server_handle* s, const char* table, int32_t count, const int32_t* record_ids);
int table_metadata_delete_where(struct server_handle* s, const char* table, const char* where);
/* Lists malloc'd for the caller. */
int table_metadata_get_list(struct server_handle* s, const char* table, METADATA** list, int32_t* count);
int metadata_get_list(struct server_handle* s, const char* where, METADATA** list, int32_t* count);
int metadata_get_by_id(struct server_handle* s, int32_t record_id, METADATA* record);

#ifdef __cplusplus
}
#endif

#endif
