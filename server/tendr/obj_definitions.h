// Changes of the system tables' definitions (layers, registrations, states, versions, raster
// columns): names folded to the database's case in a copy of the record, the stored procedure
// first, shared memory brought into step only after it succeeded. They run inside the caller's
// transaction and never end it. Also the shared pools of layer, registration and raster-column
// numbers.
#ifndef GVB_TENDR_OBJ_DEFINITIONS_H
#define GVB_TENDR_OBJ_DEFINITIONS_H

#include <stdint.h>

#include "svrsys/db_catalog.h"
#include "system/gvb_records.h"

struct server_handle;

#ifdef __cplusplus
extern "C" {
#endif

int rizez_layer_shared_info(struct server_handle* server);
int rizez_return_layer_id(struct server_handle* server, int32_t layer_id);
int rizez_registration_shared_info(struct server_handle* server);
int rizez_return_registration_id(struct server_handle* server, int32_t registration_id);
int rizez_rastercolumn_shared_info(struct server_handle* server);
int rizez_return_rastercolumn_id(struct server_handle* server, int32_t rastercolumn_id);

int rizez_layers_def_insert(struct server_handle* server, const LAYER* layer);
int rizez_layers_def_update(struct server_handle* server, const LAYER* layer);
int rizez_layers_def_delete(struct server_handle* server, int32_t layer_id);
int rizez_layers_def_change_table_name(struct server_handle* server, int32_t layer_id, const char* table);

int rizez_registry_def_insert(struct server_handle* server, const REGISTRATION* registration);
int rizez_registry_def_update(struct server_handle* server, const REGISTRATION* registration);
int rizez_registry_def_delete(struct server_handle* server, int32_t registration_id);
int rizez_registry_def_change_table_name(struct server_handle* server, int32_t registration_id, const char* table);

int rizez_states_def_insert(struct server_handle* server, STATE* state, int32_t* state_id);
int rizez_states_def_update(struct server_handle* server, const STATE* state);
int rizez_states_def_delete(struct server_handle* server, const int32_t* state_ids, int32_t count);
int rizez_states_def_trim_lineage(struct server_handle* server, int32_t lineage, int32_t first, int32_t second);

int rizez_versions_def_insert(struct server_handle* server, const VERSION* version, int32_t make_unique,
                              char* name_used);
int rizez_versions_def_update(struct server_handle* server, const VERSION* version);
int rizez_versions_def_delete(struct server_handle* server, const char* owner, const char* name);
int rizez_versions_def_change_state(struct server_handle* server, const VERSION* version, int32_t state_id);
int rizez_versions_def_rename(struct server_handle* server, const char* owner, const char* name,
                              const char* new_name);

int rizez_rastercolumn_def_insert(struct server_handle* server, const rastercolumn* column);
int rizez_rastercolumn_def_update(struct server_handle* server, const rastercolumn* column);
int rizez_rastercolumn_def_delete(struct server_handle* server, int32_t rastercolumn_id);
int rizez_rastercolumn_def_rename(struct server_handle* server, int32_t rastercolumn_id, const char* table);

#ifdef __cplusplus
}
#endif

#endif
