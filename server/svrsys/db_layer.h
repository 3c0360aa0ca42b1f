// The small services of the layer data access that the frame keeps itself: the DBMS id, the
// where-clause skipper, and the names of a layer's feature and spatial-index tables, which take
// the layer's owner from the layer-info cache (reached through db_hooks.h).
#ifndef GVB_DB_LAYER_H
#define GVB_DB_LAYER_H

#include "svrsys/db_core.h"
#include "system/gvb_records.h"

#ifdef __cplusplus
extern "C" {
#endif

#define DB_DBMS_DB2 8
#define DB_LAYER_NOEXIST (-20)

struct DB_INSTANCE;

/* 8, the DB2 identifier. */
int DB_dbms_get_id(void);
/* The clause past leading blanks and tabs and a leading "where " (any case) with the blanks
   and tabs after it; null for a null clause or when nothing is left. */
const char* db_sql_skip_where(const char* where_clause);
/* Names of a layer's feature and spatial-index tables: the layer's owner (from the layer-info
   cache) and "F" or "S" with the number; the bare name when the layer is unknown. */
void db_make_feature_table_name(DB_STREAM* stream, int layer_id, char* out);
void db_make_spatial_index_table_name(DB_STREAM* stream, int layer_id, char* out);

#ifdef __cplusplus
}
#endif

#endif
