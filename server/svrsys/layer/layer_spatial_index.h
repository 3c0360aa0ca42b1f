// A layer's indexes and I/O modes: the spatial index "A<n>_IX1" on the spatial column (the
// grid index text, which the CLI turns into a GiST index), the row-id index "A<n>_IX2", the
// adds table's spatial index of a multiversioned table, load-only mode (trigger and indexes
// removed) and normal I/O mode (made again), the rebuild of the indexes, and the check of the
// grid parameters.
#ifndef GVB_LAYER_SPATIAL_INDEX_H
#define GVB_LAYER_SPATIAL_INDEX_H

#include <stdint.h>

#include "svrsys/db_records.h"
#include "system/gvb_records.h"

#ifdef __cplusplus
extern "C" {
#endif

#define DB_LAYER_INVALID_INDEX_TYPE (-318)
#define DB_LAYER_BAD_KEYWORD (-87)

/* Creates the spatial and the row-id index (commit each): 0, -63, -87, or the DDL's code. */
int DB_layer_enable_attr_indices(DB_INSTANCE* instance, const LAYER* layer);
/* Drops both (a missing one counts as dropped): the first other failure, else 0. */
int DB_layer_disable_attr_indices(DB_INSTANCE* instance, int32_t layer_id);
int DB_layer_enable_adds_indices(DB_INSTANCE* instance, const LAYER* layer, int32_t registration_id);
int DB_layer_disable_adds_indices(DB_INSTANCE* instance, int32_t layer_id, int32_t registration_id);
/* Removes trigger and indexes; always 0. */
int DB_layer_set_load_only_mode(DB_INSTANCE* instance, const LAYER* layer, const REGISTRATION* registration);
/* Creates them again; the first failure. */
int DB_layer_set_normal_io_mode(DB_INSTANCE* instance, const LAYER* layer, const REGISTRATION* registration);
/* Rebuilds the two layer indexes; prints "Generated Spatial Index" unless quiet. */
int DB_layer_generate_spix(DB_INSTANCE* instance, const LAYER* layer, int quiet);
/* 0, -318 (not a grid index), -33 (grid sizes not acceptable), or the read's status. */
int DB_layer_verify_spatial_index_parameters(const LAYER* layer);

/* Operations that have nothing to do in this system. */
int DB_layer_disable_feat_indices(void);
int DB_layer_disable_spix_indices(void);
int DB_layer_enable_feat_indices(void);
int DB_layer_enable_spix_indices(DB_INSTANCE* instance, int32_t layer_id);
/* -1008: the DBMS keeps no spatial-index statistics; nothing is filled. */
int DB_layer_sp_stats(DB_INSTANCE* instance, int32_t layer_id, S_INDEX_STATS* stats);

#ifdef __cplusplus
}
#endif

#endif
