// Layer workers: creation, alteration, truncation and deletion of a layer on a business table,
// its feature-id counter, the view layers standing on it, and the reading side (descriptions,
// the layer list, envelopes, statistics, grants, the extent update).
#ifndef GVB_TENDR_OBJ_LAYERS_H
#define GVB_TENDR_OBJ_LAYERS_H

#include <stdint.h>

#include "system/gvb_query_records.h"
#include "system/gvb_records.h"

struct server_handle;

/* eflags bits of a layer. */
#define LAYER_ENTITY_TYPES (0x1 | 0x2 | 0x4 | 0x8 | 0x10 | 0x40000)
#define LAYER_REGISTER_COLUMN 0x20
#define LAYER_HAS_Z 0x10000
#define LAYER_HAS_MEASURES 0x80000
#define LAYER_LOAD_ONLY 0x100000
#define LAYER_ANNOTATION 0x200000
#define LAYER_CAD 0x400000
#define LAYER_NORMALIZED 0x800000
#define LAYER_BINARY 0x1000000
#define LAYER_WKB 0x2000000
#define LAYER_SPATIAL_TYPE 0x8000000
#define LAYER_LOB 0x10000000
#define LAYER_ON_VIEW 0x20000000
#define LAYER_NO_INDEX 0x40000000
#define LAYER_INDEXED_STORAGE (LAYER_BINARY | LAYER_WKB | LAYER_SPATIAL_TYPE | LAYER_LOB)

/* Statuses of the layer workers. */
#define LAYER_NO_NUMBER (-16)
#define LAYER_IN_USE (-21)
#define LAYER_DIMENSION_CHANGE (-31)
#define LAYER_INDEX_MISSING (-64)
#define LAYER_CAD_NOT_REMOVABLE (-160)
#define LAYER_MV_NORMALIZED (-166)
#define LAYER_ON_VIEW_REFUSED (-251)
#define LAYER_MV_LOAD_ONLY (-299)
#define LAYER_INDEX_NOT_BUILT (-1012)

/* The empty envelope of a new layer without extent. */
#define LAYER_EMPTY_MIN 9.999e35

#ifdef __cplusplus
extern "C" {
#endif

/* Creation, alteration, truncation (delete flag 0) and deletion (1). */
int layer_create(struct server_handle* server, LAYER* layer, int32_t size1, int32_t size2);
int layer_delete(struct server_handle* server, const char* table, const char* column, int32_t delete_flag);
int layer_alter(struct server_handle* server, LAYER* layer, int32_t from_client);
int layer_set_io_mode(struct server_handle* server, const LAYER* layer, int32_t index_changed, int32_t load_only);
int layer_apply_entity_change(struct server_handle* server, const LAYER* layer, int32_t stored_eflags);
int layer_rebuild_spatial_index(struct server_handle* server, const LAYER* stored, const LAYER* wanted,
                                int32_t* index_built);
int layer_collect_view_layers(struct server_handle* server, int32_t layer_id, int32_t* count, int32_t** ids);
int layer_drop_view_layers(struct server_handle* server, int32_t layer_id, int32_t clear_registration);

/* Feature ids, from the layer's source (db_ids.h), which every connection of both roads draws
   from: the connection draws them in batches that grow from one block while it inserts
   (obj_id_batches.h) and hands them out one at a time (count 1; anything else is -66), each
   above the largest id the layer held when the batch was drawn (the source reads it) and at or
   above its minimum id. The unused rest of its last batch goes back to the source at its end while
   nobody drew after it. The database layer's feature-id callback. */
int layer_reserve_fid_range(struct server_handle* server, int32_t layer_id, int32_t count);
/* Makes sure the layer is there before the connection's first draw of its ids, once under its
   change stamp: 0 or status. */
int layer_feature_ids_ready(struct server_handle* server, int32_t layer_id);
/* Forgets the connection's batch of the layer (changed, truncated or deleted). */
void layer_forget_feature_ids(struct server_handle* server, int32_t layer_id);
void layer_feature_ids_free(struct server_handle* server);
/* The layer's feature ids start again: the connection's batch forgotten, the instance table's
   counter cleared (SM_layer_clear_fids), and the layer's source set anew at its minimum id when
   the calling transaction commits (a creation, a truncation, a raised minimum id), its draws then
   above what the layer's table holds too. 0 or status. */
int layer_reset_fid_counter(struct server_handle* server, int32_t layer_id);
/* The seeding function of SM_layer_set_fid_start for a layer record (word): its minimum id less
   one, so that the counter and the source start at the minimum id. */
int layer_fid_seed_from_minimum(void* layer, int layer_number);
/* layer_reset_fid_counter, then SM_layer_set_fid_start with layer_fid_seed_from_minimum: the
   layer's ids start at its minimum id (a creation, a truncation, a raised minimum id). */
int layer_restart_feature_ids(struct server_handle* server, const LAYER* layer);
/* The seed of a layer's feature-id counter: the larger of the largest stored id and the layer's
   minimum id less one, as unsigned numbers. */
inline uint32_t fid_counter_seed(uint32_t largest_stored, uint32_t minimum_id) {
  const uint32_t floor = minimum_id > 0 ? minimum_id - 1 : 0;
  return largest_stored > floor ? largest_stored : floor;
}

/* Binary conversion (nothing to convert in this system). */
int layer_convert_binary(struct server_handle* server, const char* table, const char* column, int32_t option);
int table_convert_binary(struct server_handle* server, const char* table, int32_t option);

/* The reading side. A layer list is one block of count + 1 records, each with its coordinate
   reference; layer_list_free frees it. */
int layer_get_info(struct server_handle* server, int32_t layer_id, LAYER* layer);
int layer_get_info_by_name(struct server_handle* server, const char* table, const char* column, LAYER* layer);
int layer_get_list(struct server_handle* server, LAYER** list, int32_t* count);
void layer_list_free(LAYER* list, int32_t count);
int layer_update_extent(struct server_handle* server, const LAYER* layer);
int layer_get_envelope(struct server_handle* server, const char* table, const char* column, int32_t flag,
                       const GV_SQL_CONSTRUCT* construct, GV_ENVELOPE* envelope, double* zmin, double* zmax);
int layer_grant_access(struct server_handle* server, const char* table, const char* column, int32_t privileges,
                       int32_t with_grant, const char* user);
int layer_revoke_access(struct server_handle* server, const char* table, const char* column, int32_t privileges,
                        const char* user);
int layer_statistics(struct server_handle* server, const char* table, const char* column, LAYER_STATS* stats);
int layer_si_statistics(struct server_handle* server, const char* table, const char* column, S_INDEX_STATS* stats);

#ifdef __cplusplus
}
#endif

#endif
