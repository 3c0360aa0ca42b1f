// Spatial-reference workers and the DBTUNE import and export: changes check the read-only flag;
// a failure's detail goes to the connection's error record.
#ifndef GVB_TENDR_OBJ_SPATIALREFS_H
#define GVB_TENDR_OBJ_SPATIALREFS_H

#include <stdint.h>

#include "svrsys/db_dbtune.h"
#include "system/gvb_records.h"

struct server_handle;

#ifdef __cplusplus
extern "C" {
#endif

/* -254 with the equal reference's srid in the record when it exists already. */
int spatial_ref_create(struct server_handle* s, GV_SPATIALREF* record);
int spatial_ref_alter(struct server_handle* s, const GV_SPATIALREF* record);
int spatial_ref_delete(struct server_handle* s, int32_t srid);
int spatial_ref_get_info(struct server_handle* s, int32_t srid, GV_SPATIALREF* record);
/* The list owns each record's coordinate reference; free with spatial_ref_list_free. */
int spatial_ref_get_info_list(struct server_handle* s, int32_t* count, GV_SPATIALREF** list);
void spatial_ref_list_free(int32_t count, GV_SPATIALREF* list);

/* Import and export by the administrative user only, of a bare file name in the instance's etc
   folder: -25 for another user, -66 for a name with a separator. */
int dbtune_import(struct server_handle* s, const char* file_name, DBTUNE_FAILED_ROW* context);
int dbtune_export(struct server_handle* s, const char* file_name);

#ifdef __cplusplus
}
#endif

#endif
