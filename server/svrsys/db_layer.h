// The services of the layer and stream data access that the frame calls: the DBMS id, the
// where-clause skipper, the process's layer-info cache, and the names of a layer's feature and
// spatial-index tables, which take the layer's owner.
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
/* Creates the layer-info cache with room for at least five entries: 0 or -12. */
int db_layer_cache_init(struct DB_INSTANCE* instance, int entries);
void db_layer_cache_free(struct DB_INSTANCE* instance);
/* Names of a layer's feature and spatial-index tables: the layer's owner (from
   DB_layer_get_info) and "F" or "S" with the number; the bare name when the layer is unknown. */
void db_make_feature_table_name(DB_STREAM* stream, int layer_id, char* out);
void db_make_spatial_index_table_name(DB_STREAM* stream, int layer_id, char* out);
/* The description of a layer by its number, from the cache or the layers table: 0 and a
   pointer owned by the cache, -20 when no layer has the number, -51 when the read fails. */
int DB_layer_get_info(struct DB_INSTANCE* instance, DB_STREAM* stream, int layer_id, LAYER** layer);

#ifdef __cplusplus
}
#endif

#endif
