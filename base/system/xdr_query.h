// XDR forms of SQL constructs, query descriptions, raster constraints, index definitions and
// locators on the XDR channel (one record each, framing as in xdr_transport.h), and list
// readers that fill the caller's array, as the channel's list operations do.
//
// All return 0, -1 on failure, -999 (-12 in the construct and query readers) when memory runs
// out. Readers bound every text by its slot and every count by its field's limit; a refused
// record is skipped to its end, so the next read starts at the next record.
#ifndef GVB_XDR_QUERY_H
#define GVB_XDR_QUERY_H

#include <rpc/xdr.h>
#include <stdint.h>

#include "gm/gm81.h"
#include "system/gvb_query_records.h"
#include "system/gvb_records.h"

#ifdef __cplusplus
extern "C" {
#endif

#define XDR_CONSTRUCT_NAME_BOUND 161   /* longest table name the construct reader takes */
#define XDR_QUERY_COLUMN_BOUND 258     /* column names of a query description */
#define XDR_QUERY_TABLE_SIZE 227       /* slot of a query description's table name */
#define XDR_QUERY_HINT_BOUND 1023
#define XDR_LOCATOR_LIST_MAX 5000

/* Table count, names, then the where clause as long L (strlen + 1, 0 for none) and L bytes;
   a null construct goes as an empty one. The older form sends the clause as L characters of 4
   bytes each. The reader fills the caller's construct (names in 194-byte slots). */
int XDR_write_construct(XDR* channel, const GV_SQL_CONSTRUCT* construct);
int XDR_read_construct(XDR* channel, GV_SQL_CONSTRUCT* construct);
int XDR_write_construct_30(XDR* channel, const GV_SQL_CONSTRUCT* construct);
int XDR_read_construct_30(XDR* channel, GV_SQL_CONSTRUCT* construct);

/* -259 for a null description. */
int XDR_write_query_info(XDR* channel, const GV_QUERYINFO* info);
int XDR_read_query_info(XDR* channel, GV_QUERYINFO* info);

/* The reader gives a new constraint (GVS_rasconstraint_free). */
int XDR_write_rasconstraint(XDR* channel, const GV_RASCONSTRAINT* constraint);
int XDR_read_rasconstraint(XDR* channel, GV_RASCONSTRAINT** constraint);

/* The reader gives a new array (GVS_index_defs_free). */
int XDR_write_index_def(XDR* channel, int16_t count, const GV_INDEX_DEF* definitions);
int XDR_read_index_def(XDR* channel, int16_t* count, GV_INDEX_DEF** definitions);

/* A single locator travels as a list of one. Readers fill the caller's records and allocate
   their property blocks (GVS_locator_release). */
int XDR_write_locator(XDR* channel, const GV_LOCATORINFO* locator);
int XDR_read_locator(XDR* channel, GV_LOCATORINFO* locator);
int XDR_write_locator_list(XDR* channel, const GV_LOCATORINFO* locators, int32_t count);
int XDR_read_locator_list(XDR* channel, GV_LOCATORINFO* locators, int32_t capacity, int32_t* count);

/* Lists into the caller's array: a count above the capacity (or the list's largest) is refused.
   Layers keep their coordinate references and read into them (one is made for a layer without). */
int XDR_read_layer_list_into(XDR* channel, LAYER* layers, int32_t capacity, int32_t* count, int old_form);
int XDR_read_gv_layer_locks_list_into(XDR* channel, GV_LAYER_LOCKS* locks, int32_t capacity, int32_t* count);
int XDR_read_gv_table_lock_list_into(XDR* channel, GV_TABLE_LOCK* locks, int32_t capacity, int32_t* count);
int XDR_read_gv_version_lock_list_into(XDR* channel, GV_VERSION_LOCK* locks, int32_t capacity, int32_t* count);
int XDR_read_object_lock_list_into(XDR* channel, GV_OBJECT_LOCK* locks, int32_t capacity, int32_t* count);
int XDR_read_registration_list_into(XDR* channel, REGISTRATION* records, int32_t capacity, int32_t* count);
int XDR_read_metadata_list_into(XDR* channel, METADATA* records, int32_t capacity, int32_t* count);
int XDR_read_rastercolumn_list_into(XDR* channel, RASTERCOLUMN* records, int32_t capacity, int32_t* count);
int XDR_read_rasterband_list_into(XDR* channel, RASTERBAND* records, int32_t capacity, int32_t* count);
int XDR_read_state_list_into(XDR* channel, STATE* records, int32_t capacity, int32_t* count);
int XDR_read_version_list_into(XDR* channel, VERSION* records, int32_t capacity, int32_t* count);
int XDR_read_logfile_list_into(XDR* channel, LOGFILE* records, int32_t capacity, int32_t* count);
int XDR_read_spatialref_list_into(XDR* channel, GV_SPATIALREF* records, int32_t capacity, int32_t* count);

#ifdef __cplusplus
}
#endif

#endif
