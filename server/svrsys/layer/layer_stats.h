// Layer statistics (counts by entity code, feature-id range, extent, points, areas and
// lengths) of a whole layer or of the rows of a query, state and log file; the largest feature
// id; and the checks that make a table ready to be a layer, with extent and spatial reference
// taken from its shapes.
#ifndef GVB_LAYER_STATS_H
#define GVB_LAYER_STATS_H

#include <stdint.h>

#include "svrsys/layer/layer_state_query.h"
#include "system/gvb_query_records.h"

#ifdef __cplusplus
extern "C" {
#endif

#define DB_LAYER_NOT_TABLE_OWNER (-96)
#define DB_LAYER_INVALID_SPATIAL_COLUMN (-161)
#define DB_LAYER_INVALID_GRID (-33)
#define DB_LAYER_NOT_GRID_INDEX (-318)
#define DB_LAYER_NO_STATEMENT_PLACE (-66)
#define DB_LAYER_SPATIAL_STORAGE 0x8000000 /* the layer's shapes are in a Spatial Extender column */

/* Checks the business table (owner, spatial column, GV_ROW_ID) and adds a missing spatial
   column; the record's database_name and table_name become the database part and the bare
   table. 0, -96, -161, -37, -114, -26, -51, the describe's or the alteration's error. A one-
   column table whose only column is an integer named like the spatial column is re-created
   only when it holds no row (-114 otherwise). */
int DB_layer_verify_table(DB_INSTANCE* instance, LAYER* layer);
/* Sets the storage flag, checks the grid and takes extent and spatial reference from the
   shapes. 0, -318, -33, -12, -51 or the grid read's error. */
int DB_layer_verify(DB_INSTANCE* instance, LAYER* layer);

int DB_layer_get_stats(DB_INSTANCE* instance, int32_t layer_id, LAYER_STATS* stats);
/* Statistics of the rows the query names (its tables and where clause), multiversioned tables
   read through the state query, restricted to a log file's ids when one is given. */
int DB_layer_get_stats_by_logfile(DB_INSTANCE* instance, int32_t layer_id, const GV_SQL_CONSTRUCT* query,
                                  const DB_STATE_QUERY* state_query, const LOGFILE* logfile, LAYER_STATS* stats);
int DB_get_layer_stats(DB_INSTANCE* instance, int32_t layer_id, const GV_SQL_CONSTRUCT* query,
                       const DB_STATE_QUERY* state_query, const LOGFILE* logfile, LAYER_STATS* stats);
/* The statement text of the statistics (exposed for its tests): 0, -322 or the state query's
   error. */
int db_layer_stats_text(DB_INSTANCE* instance, const LAYER* layer, const GV_SQL_CONSTRUCT* query,
                        const DB_STATE_QUERY* state_query, const LOGFILE* logfile, char** text);
/* The largest GV_ROW_ID of the layer's table, 0 for none: 0, -51 or the look-up's error. */
int DB_layer_get_max_fid(DB_INSTANCE* instance, int32_t layer_id, int32_t* max_fid);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
#include <string>
/* A query or construct table written "name" or "name alias": each word an identifier (-322
   otherwise, or the identifier check's status). */
int db_split_table_alias(DB_INSTANCE* instance, const char* written, std::string* name, std::string* alias);
#endif

#endif
