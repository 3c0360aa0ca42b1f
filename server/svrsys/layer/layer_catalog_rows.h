// Rows of the LAYERS catalogue: inserted, updated, renamed, grown and deleted only through the
// catalogue procedures ("call gvbsrvsp!gvb_... (?, ...)" on the instance connection), with the
// spatial reference found or created and the Spatial Extender registration of the layer's
// spatial column around them. A procedure's msgCode becomes the instance's extended error and
// the status returned.
#ifndef GVB_LAYER_CATALOG_ROWS_H
#define GVB_LAYER_CATALOG_ROWS_H

#include <stdint.h>

#include "svrsys/db_records.h"
#include "system/gvb_records.h"

#ifdef __cplusplus
extern "C" {
#endif

#define DB_LAYER_TABLE_NAME_BLANK (-86)  /* the table name holds nothing but blanks */
#define DB_LAYER_LIMIT_OR_EXISTS (-16)   /* insert refused: layer limit reached, or the layer exists */

/* Registers the layer's spatial column with the Spatial Extender (srid found or created for
   the record's coordinate reference), then inserts its LAYERS row; cdate is the time of the
   call. The record is not changed. 0, -86, -16, the srid or registration status, a mapped
   msgCode, -51, or the CLI code of a failed statement allocation. */
int DB_sp_layers_def_insert(DB_INSTANCE* instance, const LAYER* layer);
/* Deletes the row, forgets the layer in the layer-info cache, commits, then unregisters the
   spatial column. */
int DB_sp_layers_def_delete(DB_INSTANCE* instance, int32_t layer_id);
/* Writes the record's changeable values, then gives the layer the spatial reference that
   matches the record's coordinate reference (found or created); a spatial reference or
   coordinate system that other layers use is never rewritten. */
int DB_sp_layers_def_update(DB_INSTANCE* instance, const LAYER* layer);
/* Grows the stored extent by the envelope (the procedure unites the two). */
int DB_sp_layers_def_update_extent(DB_INSTANCE* instance, int32_t layer_id, double minx, double miny, double maxx,
                                   double maxy);
/* Sets the layer's table name; keeps an earlier extended error until it fails itself. */
int DB_sp_layers_def_change_table_name(DB_INSTANCE* instance, int32_t layer_id, const char* new_table_name);

#ifdef __cplusplus
}
#endif

#endif
