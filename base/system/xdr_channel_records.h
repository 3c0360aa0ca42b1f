// Records on the XDR channel: each operation moves one record (framing in xdr_transport.h);
// lists are an XDR array (a count, then the records) with its largest count, and everything
// that belongs to the records travels in the same record. All return 0, or -1 on failure
// (-999 when an allocation fails while reading). Readers of lists give a new array (free it
// with free(); coordinate references the reader created belong to the caller as well).
#ifndef GVB_XDR_CHANNEL_RECORDS_H
#define GVB_XDR_CHANNEL_RECORDS_H

#include <rpc/xdr.h>
#include <stdint.h>

#include "gm/gm81.h"
#include "system/gvb_records.h"
#include "system/gvs_filter.h"
#include "system/strm_buf.h"

#ifdef __cplusplus
extern "C" {
#endif

#define XDR_LAYER_LIST_MAX 5000
#define XDR_CATALOGUE_LIST_MAX 5000 /* registrations, metadata, raster columns, states,
                                       versions, log files, spatial references */
#define XDR_RASTERBAND_LIST_MAX 20000
#define XDR_LOCK_LIST_MAX 10000

int XDR_write_envp(XDR* channel, const GmEnvelope* envelope);
int XDR_read_envp(XDR* channel, GmEnvelope* envelope);
int XDR_write_pt3d(XDR* channel, const POINT3D* point);
int XDR_read_pt3d(XDR* channel, POINT3D* point);
int XDR_write_release(XDR* channel, const RELEASE* release);
int XDR_read_release(XDR* channel, RELEASE* release);
int XDR_write_message(XDR* channel, const MESSAGE* message);
int XDR_read_message(XDR* channel, MESSAGE* message);
int XDR_write_request(XDR* channel, const REQUEST* request);
int XDR_read_request(XDR* channel, REQUEST* request);

/* Coordinate references; the older form has no spatial reference id (read as 0). */
int XDR_write_coordref(XDR* channel, const GmCoordRef* reference);
int XDR_read_coordref(XDR* channel, GmCoordRef* reference);
int XDR_write_coordref_30(XDR* channel, const GmCoordRef* reference);
int XDR_read_coordref_30(XDR* channel, GmCoordRef* reference);

/* A layer and its coordinate reference in one record (an empty reference when it has none);
   the reader creates the layer's reference when it has none. old_form: the older layer and
   reference forms. */
int XDR_write_layer(XDR* channel, const LAYER* layer, int old_form);
int XDR_read_layer(XDR* channel, LAYER* layer, int old_form);
/* The layers, then one coordinate reference per layer. */
int XDR_write_layer_list(XDR* channel, const LAYER* layers, int32_t count, int old_form);
int XDR_read_layer_list(XDR* channel, LAYER** layers, int32_t* count, int old_form);

/* A feature with its points, z values and measures. The reader marks the shape active; with
   allocate set it sizes the shape's arrays for the points, otherwise it refuses more points
   than the arrays hold. */
int XDR_writef(XDR* channel, const GmShape* shape);
int XDR_readf(XDR* channel, GmShape* shape, int allocate);

int XDR_write_gv_si_stats(XDR* channel, const S_INDEX_STATS* stats);
int XDR_read_gv_si_stats(XDR* channel, S_INDEX_STATS* stats);
int XDR_write_gv_layer_stats(XDR* channel, const LAYER_STATS* stats);
int XDR_read_gv_layer_stats(XDR* channel, LAYER_STATS* stats);

/* The listener's records. The client falls back to the shorter configuration forms. */
int XDR_write_gv_instance_config(XDR* channel, const GV_INSTANCE_CONFIG* config);
int XDR_read_gv_instance_config(XDR* channel, GV_INSTANCE_CONFIG* config);
int XDR_read_gv_instance_config_base(XDR* channel, GV_INSTANCE_CONFIG* config);
int XDR_read_gv_instance_config_old(XDR* channel, GV_INSTANCE_CONFIG* config);
int XDR_write_gv_instance_status(XDR* channel, const GV_INSTANCE_STATUS* status);
int XDR_read_gv_instance_status(XDR* channel, GV_INSTANCE_STATUS* status);
int XDR_write_gv_instance_stats(XDR* channel, const GV_INSTANCE_STATS* stats);
int XDR_read_gv_instance_stats(XDR* channel, GV_INSTANCE_STATS* stats);
int XDR_write_gv_instance_user(XDR* channel, const GV_INSTANCE_USER* user);
int XDR_read_gv_instance_user(XDR* channel, GV_INSTANCE_USER* user);
int XDR_write_gv_instance_lock(XDR* channel, const GV_INSTANCE_LOCK* lock);
int XDR_read_gv_instance_lock(XDR* channel, GV_INSTANCE_LOCK* lock);
int XDR_write_gv_instance_state_lock(XDR* channel, const GV_INSTANCE_STATE_LOCK* lock);
int XDR_read_gv_instance_state_lock(XDR* channel, GV_INSTANCE_STATE_LOCK* lock);
int XDR_write_gv_instance_table_lock(XDR* channel, const GV_INSTANCE_TABLE_LOCK* lock);
int XDR_read_gv_instance_table_lock(XDR* channel, GV_INSTANCE_TABLE_LOCK* lock);
int XDR_write_gv_instance_version_lock(XDR* channel, const GV_INSTANCE_VERSION_LOCK* lock);
int XDR_read_gv_instance_version_lock(XDR* channel, GV_INSTANCE_VERSION_LOCK* lock);

/* Lock lists of at most XDR_LOCK_LIST_MAX entries. */
int XDR_write_gv_layer_locks_list(XDR* channel, const GV_LAYER_LOCKS* locks, int32_t count);
int XDR_read_gv_layer_locks_list(XDR* channel, GV_LAYER_LOCKS** locks, int32_t* count);
int XDR_write_gv_table_lock_list(XDR* channel, const GV_TABLE_LOCK* locks, int32_t count);
int XDR_read_gv_table_lock_list(XDR* channel, GV_TABLE_LOCK** locks, int32_t* count);
int XDR_write_gv_version_lock_list(XDR* channel, const GV_VERSION_LOCK* locks, int32_t count);
int XDR_read_gv_version_lock_list(XDR* channel, GV_VERSION_LOCK** locks, int32_t* count);
int XDR_write_object_lock(XDR* channel, const GV_OBJECT_LOCK* lock);
int XDR_read_object_lock(XDR* channel, GV_OBJECT_LOCK* lock);
int XDR_write_object_lock_list(XDR* channel, const GV_OBJECT_LOCK* locks, int32_t count);
int XDR_read_object_lock_list(XDR* channel, GV_OBJECT_LOCK** locks, int32_t* count);

/* Catalogue records and their lists. */
int XDR_write_registration(XDR* channel, const REGISTRATION* reg);
int XDR_read_registration(XDR* channel, REGISTRATION* reg);
int XDR_write_registration_list(XDR* channel, const REGISTRATION* regs, int32_t count);
int XDR_read_registration_list(XDR* channel, REGISTRATION** regs, int32_t* count);
int XDR_write_metadata(XDR* channel, const METADATA* md);
int XDR_read_metadata(XDR* channel, METADATA* md);
int XDR_write_metadata_list(XDR* channel, const METADATA* mds, int32_t count);
int XDR_read_metadata_list(XDR* channel, METADATA** mds, int32_t* count);
int XDR_write_rastercolumn(XDR* channel, const RASTERCOLUMN* rc);
int XDR_read_rastercolumn(XDR* channel, RASTERCOLUMN* rc);
int XDR_write_rastercolumn_list(XDR* channel, const RASTERCOLUMN* rcs, int32_t count);
int XDR_read_rastercolumn_list(XDR* channel, RASTERCOLUMN** rcs, int32_t* count);
int XDR_write_rasterband(XDR* channel, const RASTERBAND* band);
int XDR_read_rasterband(XDR* channel, RASTERBAND* band);
int XDR_write_rasterband_list(XDR* channel, const RASTERBAND* bands, int32_t count);
int XDR_read_rasterband_list(XDR* channel, RASTERBAND** bands, int32_t* count);
int XDR_write_raster(XDR* channel, const RASTER* raster);
int XDR_read_raster(XDR* channel, RASTER* raster);
int XDR_write_rasterattr(XDR* channel, const RASTERATTR* attr);
int XDR_read_rasterattr(XDR* channel, RASTERATTR* attr);
/* States with their lineage blocks (long L, then L bytes; L = 0 for none); a single state
   is a list of one. The reader allocates each lineage (free it). */
int XDR_write_state(XDR* channel, const STATE* state);
int XDR_read_state(XDR* channel, STATE* state);
int XDR_write_state_list(XDR* channel, const STATE* states, int32_t count);
int XDR_read_state_list(XDR* channel, STATE** states, int32_t* count);
/* A single version is a list of one. */
int XDR_write_version(XDR* channel, const VERSION* version);
int XDR_read_version(XDR* channel, VERSION* version);
int XDR_write_version_list(XDR* channel, const VERSION* versions, int32_t count);
int XDR_read_version_list(XDR* channel, VERSION** versions, int32_t* count);
int XDR_write_logfile(XDR* channel, const LOGFILE* logfile);
int XDR_read_logfile(XDR* channel, LOGFILE* logfile);
int XDR_write_logfile_list(XDR* channel, const LOGFILE* logfiles, int32_t count);
int XDR_read_logfile_list(XDR* channel, LOGFILE** logfiles, int32_t* count);
/* The reader creates the coordinate reference of a spatial reference that has none. */
int XDR_write_spatialref(XDR* channel, const GV_SPATIALREF* sr);
int XDR_read_spatialref(XDR* channel, GV_SPATIALREF* sr);
int XDR_write_spatialref_list(XDR* channel, const GV_SPATIALREF* srs, int32_t count);
int XDR_read_spatialref_list(XDR* channel, GV_SPATIALREF** srs, int32_t* count);

/* Column definitions: short count, then each column; the older form sends the name as 32
   single characters and no row-id kind (read as 3). The reader gives a new array. */
int XDR_write_column_def(XDR* channel, int16_t count, const column_def* columns, int old_form);
int XDR_read_column_def(XDR* channel, int16_t* count, column_def** columns, int old_form);

/* Spatial filters: short count, then per filter its table, column and kind; a shape filter
   carries its shape (features rules) and then its coordinate reference as a record of its
   own, after which a new record holds the rest; an id filter carries the id and its table;
   then the search method, the truth flag and, for method 16, the relation text. The reader
   gives one new block of the filters and their 256-byte text slots (free it with free()
   after GmShapeFree of each filter's shape, which owns its reference). */
#define XDR_FILTER_TEXT_SIZE 256
int XDR_write_filter_array(XDR* channel, int16_t count, const GVS_SEARCH_FILTER* filters, int old_form);
int XDR_read_filter_array(XDR* channel, int16_t* count, GVS_SEARCH_FILTER** filters, int old_form);

#ifdef __cplusplus
}
#endif

#endif
