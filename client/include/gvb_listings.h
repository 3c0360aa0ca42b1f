/* Readable listings for command tools (written to standard error), small utilities over column
   definitions, the statistics of one attribute column, and the administration calls that join
   two families: on a stream, and on a table's locators, states, blobs and versions. Every call
   returns 0 or a negative status unless it says otherwise. */
#ifndef GVB_LISTINGS_H
#define GVB_LISTINGS_H

#include <stdint.h>

#include <gvb81.h>
#include <gvb_stream.h>
#include <gvb_tables.h>
#include <gvb_states.h>
#include <gvb_defs.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- listings (standard error) ---- */
int GVS_list_layer_info(const GV_LAYERINFO* info);
int GVS_list_colnames(int16_t count, char** names);
int GVS_list_attr_schema_list(int16_t count, const GV_COLUMN_DEF* definitions);
/* values[i] points at column i's value (a GV_BLOB for blobs, the text for strings, a GV_SHAPE
   for shapes); indicators[i] 1 is a null. */
int GVS_list_attr_data_record(int16_t count, const GV_COLUMN_DEF* definitions, void** values,
                              const int16_t* indicators);
void GVS_list_feature(const GV_SHAPE* shape, const GV_LAYERINFO* info);

/* ---- column utilities ---- */
int GVS_get_spatial_column(char* name, int16_t count, const GV_COLUMN_DEF* definitions);
int GVS_get_coldefs_id(const char* name, int16_t count, const GV_COLUMN_DEF* definitions);
/* One block (free it once): count pointers, each aimed at its own slot of width characters. An
   array already in *names is freed first. */
int GVS_alloc_colnames(int16_t count, int16_t width, char*** names);
int GVS_make_qualified_colnames(GV_CONNECTION* connection, const char* database, const char* owner,
                                const char* table, int16_t count, const GV_COLUMN_DEF* definitions, char** names);
int32_t GVS_decode_entity_mask(const char* letters);

/* ---- attribute statistics ---- */
#define GV_STATS_MINIMUM 1
#define GV_STATS_AVERAGE 2
#define GV_STATS_MAXIMUM 4
#define GV_STATS_STDDEV 8
#define GV_STATS_COUNT 16
#define GV_STATS_DISTINCT 32
#define GV_STATS_TRUNCATED (-1003)

/* One distinct value and the rows that hold it; the value by the column type (2 integer, 4
   double, 5 string, 7 date; none for other types). */
typedef struct GV_DISTINCT_ENTRY {
  int32_t frequency;
  union {
    int32_t integer;
    double real;
    char* text; /* into the list's one string block */
    GV_DATE date;
  } value;
} GV_DISTINCT_ENTRY;

typedef struct GV_DISTINCT_STATS {
  int32_t count;
  int32_t column_type;
  GV_DISTINCT_ENTRY* entries; /* null when count is not positive */
} GV_DISTINCT_STATS;

typedef struct GV_TABLE_STATS {
  int32_t count;
  double minimum;
  double average;
  double maximum;
  double stddev;
  GV_DISTINCT_STATS* distinct; /* null unless asked for */
} GV_TABLE_STATS;

int GV_table_calculate_stats(GV_CONNECTION* connection, const char* column, int32_t mask,
                             const GV_SQL_CONSTRUCT* construct, int32_t max_distinct, GV_TABLE_STATS** stats);
int GV_stream_calculate_table_statistics(GV_STREAM* stream, const char* column, int32_t mask,
                                         const GV_QUERYINFO* info, int32_t max_distinct, GV_TABLE_STATS** stats);
void GV_table_free_stats(GV_TABLE_STATS* stats);

/* ---- administration on a stream ---- */
int GV_stream_set_rowlocking(GV_STREAM* stream, int32_t mask);
int GV_stream_calculate_layer_statistics(GV_STREAM* stream, const GV_QUERYINFO* info, GV_LAYER_STATS* statistics);
int GV_stream_calculate_layer_extent(GV_STREAM* stream, const GV_QUERYINFO* info, GV_ENVELOPE* envelope,
                                     double* min_z, double* max_z);

/* ---- a table's locators, states, blobs; a version's state ---- */
int GV_table_add_locator(GV_CONNECTION* connection, const char* table, GV_LOCATORINFO* locator);
int GV_table_delete_locator(GV_CONNECTION* connection, const char* table, const char* name);
/* One block of records (free it with GV_table_free_locator_list); none for a count of 0. */
int GV_table_get_locator_list(GV_CONNECTION* connection, const char* table, GV_LOCATORINFO*** locators,
                              int32_t* count);
void GV_table_free_locator_list(int32_t count, GV_LOCATORINFO** locators);
void GV_blob_free(GV_BLOB* blob);
/* The states in which a multiversion table was changed (free with GV_state_free_info_list). */
int GV_table_get_mvedit_states(GV_CONNECTION* connection, const char* table, GV_STATEINFO*** states,
                               int32_t* count);
int GVS_version_get_state_id(GV_CONNECTION* connection, const char* name, int32_t* state_id);

#ifdef __cplusplus
}
#endif

#endif
