// A layer's objects in its business table: the spatial column and GV_ROW_ID added to an
// existing table (and to the adds table of a multiversioned one) with the row ids of existing
// shapes numbered, the update-cascade trigger that clears a row's feature id when its shape
// is set to NULL, the administrative user's and other users' privileges, emptying a layer,
// deleting the shapes of chosen entity types, and removing the layer's trigger and indexes.
// Owner, table, column and grantee names stand in DDL only as checked identifiers (-322).
#ifndef GVB_LAYER_BUSINESS_H
#define GVB_LAYER_BUSINESS_H

#include <stdint.h>

#include "svrsys/db_records.h"
#include "system/gvb_records.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Layer flags of the business-table operations. */
#define DB_LAYER_LOAD_ONLY 0x100000
#define DB_LAYER_MULTIPART 0x40000
#define DB_LAYER_SPATIAL_TYPE_STORAGE 0x8000000
/* Object flag of a multiversioned registration. */
#define DB_REGISTRATION_MULTIVERSIONED 8

#define DB_LAYER_ANNO_NOT_REMOVABLE (-160)

/* Makes an existing table the layer's business table: columns, numbering, and (unless the
   layer is in load-only mode) the trigger and the indexes; the first failing step's status. */
int DB_layer_alter_user_table(DB_INSTANCE* instance, const LAYER* layer, const REGISTRATION* registration);
/* Adds the missing spatial column and GV_ROW_ID in one ALTER (recreate 0), or re-creates a
   table without rows with just these two columns (recreate 1; -114 when it holds rows). 0,
   -19 (a column exists), -25, -51, -114, -322 or the called functions' status. */
int DB_alter_spatial_table(DB_INSTANCE* instance, const LAYER* layer, const REGISTRATION* registration,
                           int recreate);
int DB_layer_create_user_trigger(DB_INSTANCE* instance, const LAYER* layer);
/* A missing trigger is not an error. */
int DB_layer_drop_user_trigger(DB_INSTANCE* instance, int32_t layer_id);
/* SELECT on the business table for the administrative user (grant 1) or its revoke: 0 (also
   when refused, -25), -37, or -51 with the code as the extended error's native code. */
int DB_layer_grant_gvb_privileges(DB_INSTANCE* instance, const LAYER* layer, int grant);
/* Privilege bits 2 SELECT, 4 UPDATE, 8 INSERT, 16 DELETE to a user or PUBLIC: -105 when
   refused for lack of permission, -66 without any of the four bits. */
int DB_layer_grant_access(DB_INSTANCE* instance, const LAYER* layer, int32_t privileges, int unused,
                          const char* grantee);
int DB_layer_revoke_access(DB_INSTANCE* instance, const LAYER* layer, int32_t privileges, const char* grantee);
/* Every shape and feature id of the layer set to NULL, in one transaction with the trigger's
   drop and re-creation: a failure leaves the layer as it was. */
int DB_layer_truncate(DB_INSTANCE* instance, int32_t layer_id, const REGISTRATION* registration);
/* Entity bits 1 nil, 2 point, 4 simple line, 8 line, 16 area, 0x40000 multipart: their shapes
   set to NULL. 0 or -51. */
int DB_layer_delete_feat_by_entity(DB_INSTANCE* instance, int32_t layer_id, int32_t entity_mask);
/* Removes the layer's indexes and trigger (table and data stay) and forgets the layer. */
int DB_layer_drop_tables(DB_INSTANCE* instance, int32_t layer_id);

/* Operations that have nothing to do in this system. */
int DB_layer_create_tables(DB_INSTANCE* instance, int32_t layer_id, const char* table_name, int32_t eflags,
                           int32_t unused1, int32_t unused2, const char* keyword);
int DB_layer_create_views(DB_INSTANCE* instance, int32_t layer_id, const char* table_name, int32_t eflags,
                          int32_t unused, const char* name1, const char* name2, const char* name3);
int DB_layer_drop_views(DB_INSTANCE* instance, int32_t layer_id, const char* names, int32_t eflags);
int DB_layer_delete_sqltype_metadata(DB_INSTANCE* instance, const LAYER* layer);
int DB_layer_add_anno_column(DB_INSTANCE* instance, int32_t layer_id);
int DB_layer_delete_anno_column(DB_INSTANCE* instance, int32_t layer_id);
int DB_layer_discover_spatial_tables(DB_INSTANCE* instance, void* list1, void* list2, void* list3, void* list4);
int DB_layer_register_spatial_table(DB_INSTANCE* instance, const LAYER* layer, const REGISTRATION* registration,
                                    ...);

#ifdef __cplusplus
}
#endif

#endif
