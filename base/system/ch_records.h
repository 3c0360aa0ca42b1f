// The channel's record operations: features, catalogue records and their lists, queries,
// raster constraints, index definitions and locators, each a write and a read that dispatch by
// the channel's kind (native encoding on kinds 0, 2 and 3, XDR on kind 1) with the intercept
// log's record entries.
//
// Each returns 0, or a negative status: -1 a short transfer, a broken connection, or a record
// the reader refused (a text longer than its field, a count below zero or above the caller's
// capacity); -999 (-12 for constructs and query descriptions) an allocation that failed while
// reading. A refused record is taken to its end, so the next value arrives intact.
//
// List readers fill the caller's array of capacity records and give the count; readers that
// allocate say so. On an old-protocol channel the layer, coordinate-reference, column and
// filter operations (and the release reader on native kinds, the construct on XDR) use the
// release 3.0 layouts.
#ifndef CH_RECORDS_H
#define CH_RECORDS_H

#include <stdint.h>

#include "gm/gm81.h"
#include "system/chanlsys.h"
#include "system/gvb_query_records.h"
#include "system/gvb_records.h"
#include "system/gvs_filter.h"
#include "system/strm_buf.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A feature with its points, z values and measures. With allocate the reader sizes the
   shape's arrays, otherwise they must hold the points. */
int CH_writef(chanlsys* channel, const GmShape* shape);
int CH_readf(chanlsys* channel, GmShape* shape, int allocate);
int CH_write_pt3d(chanlsys* channel, const POINT3D* point);
int CH_read_pt3d(chanlsys* channel, POINT3D* point);
int CH_write_envp(chanlsys* channel, const GmEnvelope* envelope);
int CH_read_envp(chanlsys* channel, GmEnvelope* envelope);
int CH_write_release(chanlsys* channel, const RELEASE* release);
int CH_read_release(chanlsys* channel, RELEASE* release);
/* A layer and its coordinate reference; the reader reads into the layer's own reference. */
int CH_write_layer(chanlsys* channel, const LAYER* layer);
int CH_read_layer(chanlsys* channel, LAYER* layer);
int CH_write_layer_list(chanlsys* channel, const LAYER* layers, int32_t count);
int CH_read_layer_list(chanlsys* channel, LAYER* layers, int32_t capacity, int32_t* count);
/* The reader replaces the reference's text. */
int CH_write_coordref(chanlsys* channel, const GmCoordRef* reference);
int CH_read_coordref(chanlsys* channel, GmCoordRef* reference);
/* The reader allocates names and clause (GVS_construct_release). */
int CH_write_construct(chanlsys* channel, const GV_SQL_CONSTRUCT* construct);
int CH_read_construct(chanlsys* channel, GV_SQL_CONSTRUCT* construct);
/* The reader gives a new array (free it), null for no columns. */
int CH_write_column_def(chanlsys* channel, int16_t count, const column_def* columns);
int CH_read_column_def(chanlsys* channel, int16_t* count, column_def** columns);
/* The reader gives one block of filters and their text slots (free it after GmShapeFree of
   each filter's shape). */
int CH_write_filter_array(chanlsys* channel, int16_t count, const GVS_SEARCH_FILTER* filters);
int CH_read_filter_array(chanlsys* channel, int16_t* count, GVS_SEARCH_FILTER** filters);
/* The reader allocates the lists, construct and clauses (GVS_queryinfo_release); -259 for a
   null description. */
int CH_write_query_info(chanlsys* channel, const GV_QUERYINFO* info);
int CH_read_query_info(chanlsys* channel, GV_QUERYINFO* info);
int CH_write_gv_si_stats(chanlsys* channel, const S_INDEX_STATS* stats);
int CH_read_gv_si_stats(chanlsys* channel, S_INDEX_STATS* stats);
int CH_write_gv_layer_stats(chanlsys* channel, const LAYER_STATS* stats);
int CH_read_gv_layer_stats(chanlsys* channel, LAYER_STATS* stats);
int CH_write_gv_layer_locks_list(chanlsys* channel, const GV_LAYER_LOCKS* locks, int32_t count);
int CH_read_gv_layer_locks_list(chanlsys* channel, GV_LAYER_LOCKS* locks, int32_t capacity, int32_t* count);
int CH_write_metadata(chanlsys* channel, const METADATA* record);
int CH_read_metadata(chanlsys* channel, METADATA* record);
int CH_write_metadata_list(chanlsys* channel, const METADATA* records, int32_t count);
int CH_read_metadata_list(chanlsys* channel, METADATA* records, int32_t capacity, int32_t* count);
int CH_write_registration(chanlsys* channel, const REGISTRATION* record);
int CH_read_registration(chanlsys* channel, REGISTRATION* record);
int CH_write_registration_list(chanlsys* channel, const REGISTRATION* records, int32_t count);
int CH_read_registration_list(chanlsys* channel, REGISTRATION* records, int32_t capacity, int32_t* count);
/* Native kinds carry the column's coordinate reference; XDR does not. */
int CH_write_rastercolumn(chanlsys* channel, const RASTERCOLUMN* record);
int CH_read_rastercolumn(chanlsys* channel, RASTERCOLUMN* record);
int CH_write_rastercolumn_list(chanlsys* channel, const RASTERCOLUMN* records, int32_t count);
int CH_read_rastercolumn_list(chanlsys* channel, RASTERCOLUMN* records, int32_t capacity, int32_t* count);
int CH_write_rasterband(chanlsys* channel, const RASTERBAND* record);
int CH_read_rasterband(chanlsys* channel, RASTERBAND* record);
int CH_write_rasterband_list(chanlsys* channel, const RASTERBAND* records, int32_t count);
int CH_read_rasterband_list(chanlsys* channel, RASTERBAND* records, int32_t capacity, int32_t* count);
int CH_write_raster(chanlsys* channel, const RASTER* record);
int CH_read_raster(chanlsys* channel, RASTER* record);
/* No intercept entries. */
int CH_write_rasterattr(chanlsys* channel, const RASTERATTR* record);
int CH_read_rasterattr(chanlsys* channel, RASTERATTR* record);
/* The reader gives a new constraint (GVS_rasconstraint_free). */
int CH_write_rasconstraint(chanlsys* channel, const GV_RASCONSTRAINT* constraint);
int CH_read_rasconstraint(chanlsys* channel, GV_RASCONSTRAINT** constraint);
/* The reader allocates each lineage (free it). */
int CH_write_state(chanlsys* channel, const STATE* record);
int CH_read_state(chanlsys* channel, STATE* record);
int CH_write_state_list(chanlsys* channel, const STATE* records, int32_t count);
int CH_read_state_list(chanlsys* channel, STATE* records, int32_t capacity, int32_t* count);
int CH_write_version(chanlsys* channel, const VERSION* record);
int CH_read_version(chanlsys* channel, VERSION* record);
int CH_write_version_list(chanlsys* channel, const VERSION* records, int32_t count);
int CH_read_version_list(chanlsys* channel, VERSION* records, int32_t capacity, int32_t* count);
int CH_write_logfile(chanlsys* channel, const LOGFILE* record);
int CH_read_logfile(chanlsys* channel, LOGFILE* record);
int CH_write_logfile_list(chanlsys* channel, const LOGFILE* records, int32_t count);
int CH_read_logfile_list(chanlsys* channel, LOGFILE* records, int32_t capacity, int32_t* count);
/* The reader gives a new array (GVS_index_defs_free). */
int CH_write_index_def(chanlsys* channel, int16_t count, const GV_INDEX_DEF* definitions);
int CH_read_index_def(chanlsys* channel, int16_t* count, GV_INDEX_DEF** definitions);
int CH_write_gv_table_lock_list(chanlsys* channel, const GV_TABLE_LOCK* locks, int32_t count);
int CH_read_gv_table_lock_list(chanlsys* channel, GV_TABLE_LOCK* locks, int32_t capacity, int32_t* count);
/* A spatial reference and its coordinate reference. */
int CH_write_spatialref(chanlsys* channel, const GV_SPATIALREF* record);
int CH_read_spatialref(chanlsys* channel, GV_SPATIALREF* record);
int CH_write_spatialref_list(chanlsys* channel, const GV_SPATIALREF* records, int32_t count);
int CH_read_spatialref_list(chanlsys* channel, GV_SPATIALREF* records, int32_t capacity, int32_t* count);
/* The reader allocates each locator's property blocks (GVS_locator_release). */
int CH_write_locator(chanlsys* channel, const GV_LOCATORINFO* record);
int CH_read_locator(chanlsys* channel, GV_LOCATORINFO* record);
int CH_write_locator_list(chanlsys* channel, const GV_LOCATORINFO* records, int32_t count);
int CH_read_locator_list(chanlsys* channel, GV_LOCATORINFO* records, int32_t capacity, int32_t* count);
int CH_write_object_lock(chanlsys* channel, const GV_OBJECT_LOCK* lock);
int CH_read_object_lock(chanlsys* channel, GV_OBJECT_LOCK* lock);
int CH_write_object_lock_list(chanlsys* channel, const GV_OBJECT_LOCK* locks, int32_t count);
int CH_read_object_lock_list(chanlsys* channel, GV_OBJECT_LOCK* locks, int32_t capacity, int32_t* count);
int CH_write_gv_version_lock_list(chanlsys* channel, const GV_VERSION_LOCK* locks, int32_t count);
int CH_read_gv_version_lock_list(chanlsys* channel, GV_VERSION_LOCK* locks, int32_t capacity, int32_t* count);

#ifdef __cplusplus
}
#endif

#endif
