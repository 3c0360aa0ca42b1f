// The connection's registration cache (the user's permissions per registration, kept until the
// registration's stamp changes), the look-ups that resolve a table, the registration workers,
// and the per-registration row-id ranges.
#ifndef GVB_TENDR_OBJ_REGISTRY_H
#define GVB_TENDR_OBJ_REGISTRY_H

#include <stdint.h>

#include "system/gvb_records.h"

struct server_handle;
struct DB_INSTANCE;
struct rastercolumn;

#define REG_ROWID_COLUMN 0x1
#define REG_ROWID_BY_SYSTEM 0x2
#define REG_HAS_LAYER 0x4
#define REG_MULTIVERSION 0x8
#define REG_DEPENDENT 0x10
#define REG_ROW_LOCKING 0x20
#define REG_HAS_RASTER 0x40
#define REG_VIEW 0x80
#define REG_HAS_LOCATOR 0x100
#define REG_LOCKED_DEFINITION 0x200
#define REG_LOCKED_DATA 0x400
#define REG_HIDDEN 0x800

#define REG_NO_PERMISSION (-25)
#define REG_OWNER_REQUIRED (-96)
#define REG_NO_SYSTEM_ROWIDS (-169)
#define REG_ALREADY_REGISTERED (-218)
#define REG_BAD_ID (-219)
#define REG_NOT_REGISTERED (-220)
#define REG_NO_FREE_ID (-221)
#define REG_HAS_DEPENDENTS (-222)
#define REG_PROTECTED (-289)
#define REG_ROWIDS_NOT_SYSTEM (-114)
/* The largest row-id range one request may take. */
#define REG_MAX_ROWID_RANGE (1 << 20)

typedef struct registry_entry {
  int32_t registration_id;   /* 0: free */
  int32_t permission_stamp;  /* the registration's stamp when the bits were cached; 0 none */
  int32_t permissions;       /* -1 while being fetched for a list */
  int32_t rowids_ready;      /* this connection's ids keep to the table's rows and minimum id */
  /* The registration's change stamp (db_stamps.h) when this connection drew its row ids
     (obj_id_batches.h); a changed registration (a truncation, a raised minimum id, another
     row-id column) ends them. */
  int64_t block_stamp;
} registry_entry;

typedef struct registry_cache {
  int32_t maximum;
  int32_t mode;
  struct server_handle* owner;
  registry_entry* entries;
} registry_cache;

#ifdef __cplusplus
extern "C" {
#endif

int registry_cache_create(struct server_handle* server, registry_cache** cache);
void registry_cache_free(registry_cache* cache);
registry_entry* registry_cache_find(registry_cache* cache, int32_t registration_id);
int registry_cache_add(registry_cache* cache, int32_t registration_id);
void registry_cache_remove(registry_cache* cache, int32_t registration_id);

/* Look-ups: the record with the user's permission bits. 0, -25, -219, -220 or a status. */
int registration_get_by_name(registry_cache* cache, const char* table, REGISTRATION* registration);
int registration_get_by_id(registry_cache* cache, int32_t registration_id, REGISTRATION* registration);

/* Lists are one block of count + 1 records (the last one holds the block's size). */
int registration_get_list(registry_cache* cache, int32_t mask, int32_t test, int32_t filter,
                          REGISTRATION** list, int32_t* count);
int registration_list_filter(registry_cache* cache, const void* bitmap, int32_t filter, REGISTRATION** list,
                             int32_t* count);
void registration_list_free(int32_t count, REGISTRATION* list);
int registration_get_diff_list(registry_cache* cache, int32_t state_a, int32_t state_b, REGISTRATION** list,
                               int32_t* count);

int registration_create(registry_cache* cache, REGISTRATION* registration);
int registration_alter(registry_cache* cache, REGISTRATION* registration);
int registration_delete(registry_cache* cache, const char* table);
int registration_get_dependent_tables(registry_cache* cache, const char* table, char*** names, int32_t* count);
void dependent_tables_free(char** names, int32_t count);
int registration_touch(registry_cache* cache, int32_t registration_id);

/* Registration changes made by the table workers. */
int registration_add_table(registry_cache* cache, const char* table, const char* keyword, const char* rowid_column,
                           int32_t rowid_type);
int registration_drop_table(registry_cache* cache, const char* table);
int registration_truncate(registry_cache* cache, const char* table);
int registration_update(registry_cache* cache, REGISTRATION* registration);
int registration_add_view(registry_cache* cache, const char* view);
/* Registration changes made by the layer and raster-column workers. */
int registration_check_layer_column(registry_cache* cache, const LAYER* layer, int32_t* multiversion);
int registration_add_layer(registry_cache* cache, const LAYER* layer);
int registration_remove_layer(registry_cache* cache, const LAYER* layer);
int registration_check_raster_column(registry_cache* cache, const struct rastercolumn* column, int32_t* multiversion);
int registration_add_raster_column(registry_cache* cache, const struct rastercolumn* column);
int registration_remove_raster_column(registry_cache* cache, const struct rastercolumn* column);

/* Row-id ranges. */
int registration_get_rowid_range(registry_cache* cache, int32_t registration_id, int32_t wanted, int32_t* first_id,
                                 int32_t* count);
int registration_return_rowid_range(registry_cache* cache, int32_t registration_id, int32_t count, int32_t first_id);
int registration_reserve_rowids(registry_cache* cache, int32_t registration_id);
int rowid_floor_callback(void* instance, const REGISTRATION* registration);
/* The state of rowid_start_callback: the cache, whether the row-id column was just added, and
   the largest row id its addition reported (0: read it from the table). */
typedef struct rowid_start_state {
  registry_cache* cache;
  int32_t column_added;
  uint32_t largest;
} rowid_start_state;
/* Run through SM_shared_registration_operate after a registration change (a row-id column
   added, a raised minimum id, a truncation): with the column just added the next row id becomes
   the larger of the minimum id and the largest row id + 1, else it is raised to the minimum id;
   the shared-memory layer takes the table's row-id source there (never back). 0 or status. */
int rowid_start_callback(void* state, REGISTRATION* registration, int32_t* next_rowid);

/* The next size of a loading stream's row-id block (RowIdsGetRange): the small size first, then
   doubled up to the large size for a buffered stream; 1, then the small size, for a direct one. */
typedef struct rowid_blocks {
  int32_t large;    /* 0: not yet set */
  int32_t small;    /* 0: not yet set */
  int32_t current;  /* 0: nothing asked yet */
} rowid_blocks;
int32_t rowid_block_next(rowid_blocks* blocks, int32_t buffered, const int32_t* stream_sizes,
                         const int32_t* stream_limits);

#ifdef __cplusplus
}
#endif

#endif
