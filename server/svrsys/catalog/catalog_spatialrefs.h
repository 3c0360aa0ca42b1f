// Spatial references of the catalogue data access: the Spatial Extender's references read into
// GV_SPATIALREF records, found or created, deleted through the extender's own procedure when
// no layer uses them, and altered under the table lock.
#ifndef GVB_CATALOG_SPATIALREFS_H
#define GVB_CATALOG_SPATIALREFS_H

#include "svrsys/db_core.h"
#include "system/gvb_records.h"

#ifdef __cplusplus
extern "C" {
#endif

struct DB_INSTANCE;

#define DB_SPATIALREF_EXISTS (-254)
#define DB_SPATIALREF_NOEXIST (-255)
#define DB_SPATIALREF_IN_USE (-256)

/* One reference; the record's old coordinate reference is freed and replaced. 0, -65, -255. */
int DB_spatial_ref_get_info(struct DB_INSTANCE* instance, int32_t srid, GV_SPATIALREF* record);
/* Every reference: one malloc'd array of records, each owning its coordinate reference. */
int DB_spatial_ref_get_info_list(struct DB_INSTANCE* instance, GV_SPATIALREF** list, int32_t* count);
/* Finds the equal reference (-254 with its srid) or creates one (0 with the new srid). */
int DB_spatial_ref_create(struct DB_INSTANCE* instance, GV_SPATIALREF* record);
/* Deletes a reference no layer uses: 0, -255, -256, or -51 with the extender's refusal. */
int DB_spatial_ref_delete(struct DB_INSTANCE* instance, int32_t srid);
/* Writes the record's origins and units into its reference (by srid) under the table lock:
   0 when exactly that row changed; -65, -255, -256, -51. */
int DB_spatial_ref_alter(struct DB_INSTANCE* instance, const GV_SPATIALREF* record);

#ifdef __cplusplus
}
#endif

#endif
