// How the frame reaches the data access that is linked above it (server/svrsys/layer and
// server/svrsys/catalog) without including it, as shared memory reaches the frame: a data-access
// library hands the frame its entry points once (its install function, called by the program
// that links it), and the frame calls them through here. While none is installed, the frame
// answers what the entry point answers before its library is set up.
#ifndef GVB_DB_HOOKS_H
#define GVB_DB_HOOKS_H

#ifdef __cplusplus
extern "C" {
#endif

struct DB_INSTANCE;
struct LOGFILE;
struct REGISTRATION;
struct rastercolumn;

#define DB_LOGFILES_NOT_SET_UP (-44)
#define DB_NO_RASTER_COLUMN (-226)

/* Entry points of the catalogue data access that the frame and the layer data access (linked
   below the catalogue) call. */
typedef struct DB_CATALOG_HOOKS {
  /* Deletes a log file's row (DB_log_delete): 0, -44 when log files are not set up, or a
     failure status. */
  int (*log_delete)(struct DB_INSTANCE* instance, const char* logfile_name);
  /* The other log-file operations (DB_log_open, _close, _make_name, _get_by_fdes,
     _add_id_list, _add_query_ids), each 0 or -44 when log files are not set up. */
  int (*log_open)(struct DB_INSTANCE* instance, struct LOGFILE* logfile, int mode, int* descriptor);
  int (*log_close)(struct DB_INSTANCE* instance, int descriptor);
  int (*log_make_name)(struct DB_INSTANCE* instance, char* name);
  int (*log_get_by_fdes)(struct DB_INSTANCE* instance, int descriptor, struct LOGFILE* logfile);
  int (*log_add_id_list)(struct DB_INSTANCE* instance, int descriptor, const int* ids, int count);
  int (*log_add_query_ids)(struct DB_INSTANCE* instance, int descriptor, const char* unused, const char* join,
                           const char* condition);
  /* Raster columns: -226 when the table has none. */
  int (*rastercolumn_get_info_by_name)(struct DB_INSTANCE* instance, void* stream_or_database, const char* table,
                                       const char* column, const char* default_owner, struct rastercolumn* record);
  int (*rastercolumn_get_permissions)(const char* user, struct rastercolumn* record);
  /* The column that ids of a registered table are matched against
     (DB_registered_table_get_row_query_column): -186 when none, before the catalogue is set up
     too. */
  int (*registered_table_get_row_query_column)(struct DB_INSTANCE* instance, const struct REGISTRATION* registration,
                                               char* column);
  /* Deletes a raster with its bands (DB_raster_def_delete): -226 without the catalogue. */
  int (*raster_def_delete)(struct DB_INSTANCE* instance, int rastercolumn_id, int raster_id);
} DB_CATALOG_HOOKS;

/* Copies the entry points (null: none); a null member keeps the frame's own answer. */
void db_set_catalog_hooks(const DB_CATALOG_HOOKS* hooks);

struct DB_STREAM;
struct DB_CLI_STMT;
struct LAYER;

/* Entry points of the layer data access that the frame calls. */
typedef struct DB_LAYER_HOOKS {
  /* The layer-info cache of the process: created when the instance opens, freed when it
     closes, read by the layer's side-object names and a stream's layer binding. */
  int (*layer_cache_init)(struct DB_INSTANCE* instance, int entries);
  void (*layer_cache_free)(struct DB_INSTANCE* instance);
  int (*layer_get_info)(struct DB_INSTANCE* instance, struct DB_STREAM* stream, int layer_id, struct LAYER** layer);
  int (*layer_get_info_by_table_name)(struct DB_INSTANCE* instance, struct DB_STREAM* stream, const char* table_name,
                                      const char* spatial_column, const char* default_owner, struct LAYER** layer);
  /* The statement wrappers a stream keeps. */
  struct DB_CLI_STMT* (*cli_init)(struct DB_CLI_STMT* wrapper);
  void (*cli_free)(struct DB_CLI_STMT* wrapper);
  /* Frees the stream's raster tile state and its raster constraint. */
  void (*stream_raster_free)(struct DB_STREAM* stream);
  /* The stream's row locks and its integer list. */
  int (*row_lock_flush)(struct DB_STREAM* stream);
  int (*release_item)(int item, int ignored);
  /* Frees the stream's layer query, its texts and fetch buffers. */
  void (*stream_query_free)(struct DB_STREAM* stream);
  /* Frees the shape-test specifications of the stream's spatial filters (count entries). */
  void (*free_feature_specs)(int count, const void* filters, void** specs);
  /* Frees the stream's write part: value slots, points buffer. */
  void (*stream_write_free)(struct DB_STREAM* stream);
} DB_LAYER_HOOKS;

void db_set_layer_hooks(const DB_LAYER_HOOKS* hooks);

/* The frame's side of each entry point. */
int db_hook_log_delete(struct DB_INSTANCE* instance, const char* logfile_name);
int db_hook_log_open(struct DB_INSTANCE* instance, struct LOGFILE* logfile, int mode, int* descriptor);
int db_hook_log_close(struct DB_INSTANCE* instance, int descriptor);
int db_hook_log_make_name(struct DB_INSTANCE* instance, char* name);
int db_hook_log_get_by_fdes(struct DB_INSTANCE* instance, int descriptor, struct LOGFILE* logfile);
int db_hook_log_add_id_list(struct DB_INSTANCE* instance, int descriptor, const int* ids, int count);
int db_hook_log_add_query_ids(struct DB_INSTANCE* instance, int descriptor, const char* unused, const char* join,
                              const char* condition);
int db_hook_rastercolumn_get_info_by_name(struct DB_INSTANCE* instance, void* stream_or_database, const char* table,
                                          const char* column, const char* default_owner, struct rastercolumn* record);
int db_hook_rastercolumn_get_permissions(const char* user, struct rastercolumn* record);
#define DB_NO_ROW_QUERY_COLUMN_HOOK (-186)
int db_hook_registered_table_get_row_query_column(struct DB_INSTANCE* instance,
                                                  const struct REGISTRATION* registration, char* column);
int db_hook_raster_def_delete(struct DB_INSTANCE* instance, int rastercolumn_id, int raster_id);
/* Without the layer data access: no cache (-1 from the look-ups, DB_NO_LAYER_CACHE), plain
   wrappers, no row locks. */
#define DB_NO_LAYER_CACHE (-1)
int db_hook_layer_cache_init(struct DB_INSTANCE* instance, int entries);
void db_hook_layer_cache_free(struct DB_INSTANCE* instance);
int db_hook_layer_get_info(struct DB_INSTANCE* instance, struct DB_STREAM* stream, int layer_id, struct LAYER** layer);
int db_hook_layer_get_info_by_table_name(struct DB_INSTANCE* instance, struct DB_STREAM* stream,
                                         const char* table_name, const char* spatial_column,
                                         const char* default_owner, struct LAYER** layer);
void db_hook_cli_init(struct DB_CLI_STMT* wrapper);
void db_hook_cli_free(struct DB_CLI_STMT* wrapper);
void db_hook_stream_raster_free(struct DB_STREAM* stream);
int db_hook_row_lock_flush(struct DB_STREAM* stream);
int db_hook_release_item(int item, int ignored);
void db_hook_stream_query_free(struct DB_STREAM* stream);
/* Without the layer data access no specification was ever made: the array alone is freed. */
void db_hook_free_feature_specs(int count, void** specs);
void db_hook_stream_write_free(struct DB_STREAM* stream);

#ifdef __cplusplus
}
#endif

#endif
