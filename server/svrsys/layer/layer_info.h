// Layer descriptions: reads of LAYERS rows (joined with the spatial catalogue's spatial
// reference and coordinate system) into LAYER records, the process's layer-info cache with its
// freshness stamps, the current user's table privileges, layer iteration, view layers, and the
// search that binds a stream to the layer of its tables.
#ifndef GVB_LAYER_INFO_H
#define GVB_LAYER_INFO_H

#include <stdint.h>

#include "svrsys/db_records.h"
#include "system/gvb_records.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Table privilege bits. */
#define DB_PRIV_SELECT 2
#define DB_PRIV_UPDATE 4
#define DB_PRIV_INSERT 8
#define DB_PRIV_DELETE 16
#define DB_PRIV_ALL 30

/* Layer flags read here. */
#define DB_LAYER_ON_VIEW 0x20000000
/* Size of a description's spatial-reference text, terminator included. */
#define DB_LAYER_SRTEXT_SIZE 1024

/* Statuses. */
#define DB_LAYER_NO_CACHE (-1)
#define DB_LAYER_END (-4)
#define DB_LAYER_MISSING (-20)
#define DB_LAYER_TOO_MANY (-133)

/* Look-ups through the cache: 0 and the cache's entry, which never changes: a layer whose stamp
   moved (or that was forgotten) gets a new entry at its next look-up, and the old one stays as
   it was until no stream of the connection can hold it (db_layer_cache_release_retired); -20 no row, -25 the user may not read the
   business table, -1 no cache, -12, -51 with the diagnostic as the stream's (or instance's)
   extended error. */
int DB_layer_get_info(DB_INSTANCE* instance, DB_STREAM* stream, int layer_id, LAYER** layer);
/* A table name without an owner is the default owner's table, and without a default owner (null
   or empty) the connecting user's. */
int DB_layer_get_info_by_table_name(DB_INSTANCE* instance, DB_STREAM* stream, const char* table_name,
                                    const char* spatial_column, const char* default_owner, LAYER** layer);
/* The description copied into the caller's record (a coordinate reference with a 1,024-byte
   text is created when it has none; the caller frees it); not cached when read here, and then
   with access 0. */
int DB_layer_view_get_info(DB_INSTANCE* instance, DB_STREAM* stream, int layer_id, LAYER* layer);
/* Every layer in layer_id order into the caller's record (which has a coordinate reference with
   a text buffer): 0, -4 at the end, -25 delivered but not readable by the user, -51. */
int DB_layer_first(DB_INSTANCE* instance, LAYER* layer);
int DB_layer_next(DB_INSTANCE* instance, LAYER* layer);
/* Appends the ids of the views defined on the layer; the list grows by 10 and the caller
   frees it. */
int DB_view_layer_get_ids(DB_INSTANCE* instance, int layer_id, int32_t* count, int32_t** ids);
int DB_layers_table_migrate(void);
/* The layer's extent as the layers table holds it now (writers grow it without a new stamp):
   0, -20 no row, -51. */
int DB_layer_get_stored_extent(DB_INSTANCE* instance, int layer_id, GV_ENVELOPE* extent);

/* The cache: created when the instance opens (with its LAYERS setting), freed when it closes. */
int db_layer_cache_init(DB_INSTANCE* instance, int size);
void db_layer_cache_free(DB_INSTANCE* instance);
/* The layer's entry is read again at its next look-up (a change of this connection's). */
int db_layer_cache_forget(DB_INSTANCE* instance, int layer_id);
/* Frees the entries that left the cache and that no stream of the connection can hold any more
   (those retired before every open stream began to hold descriptions): between requests. */
void db_layer_cache_release_retired(void);
/* Entries that left the cache and are not freed yet; for tests. */
int32_t db_layer_cache_retired_count(void);
int db_layer_cache_has_column(DB_INSTANCE* instance, const char* database, const char* owner, const char* table,
                              const char* column);
/* Entries in use, slots, and blocks of five entries the entries in use fill (0s without a
   cache); for diagnostics. */
void db_layer_cache_get_sizes(int32_t* used, int32_t* capacity, int32_t* blocks);

/* Binds the stream to the layer of its tables and selected columns: 0 (also when no table
   has a layer), -37 no catalogue row for the tables searched, -133 two layers, else as the
   look-ups. */
int db_stream_find_layer(DB_INSTANCE* instance, DB_STREAM* stream, int column_count, char** columns,
                         int table_count, char** tables);
int db_table_names_equal(const char* owner1, const char* table1, const char* database1, const char* owner2,
                         const char* table2, const char* database2);

/* The current user's privileges on owner.table (bits above); the statement stays prepared
   until db_free_access_info_table. -25 none, -51. */
int db_get_access_info_table(DB_INSTANCE* instance, DB_STREAM* stream, const char* table_name,
                             uint32_t* privileges);
void db_free_access_info_table(DB_INSTANCE* instance);
int db_instance_get_registration(DB_INSTANCE* instance, const char* table_name, REGISTRATION* registration);
/* The base table of a view layer: -20 no row, -51. */
int db_get_base_table_name(const LAYER* layer, char* schema, char* table, char* column);
/* One LAYERS row straight into the caller's record, without cache and privileges. */
int S_get_layer_info_by_name_no_cache(const char* table_name, const char* spatial_column, const char* default_owner,
                                      LAYER* layer);

#ifdef __cplusplus
}
#endif

#endif
