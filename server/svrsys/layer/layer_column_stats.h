// Statistics of one table column over the rows of an SQL construct (minimum, average,
// maximum, population standard deviation, row count) and its distinct values with the number
// of rows holding each, optionally restricted to the rows a log file lists; and the emptying
// of a layer's spatial column.
#ifndef GVB_LAYER_COLUMN_STATS_H
#define GVB_LAYER_COLUMN_STATS_H

#include <stdint.h>

#include "svrsys/layer/layer_state_query.h"
#include "system/gvb_query_records.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Statistics flags. */
#define GV_STATS_MIN 1
#define GV_STATS_AVG 2
#define GV_STATS_MAX 4
#define GV_STATS_STDDEV 8
#define GV_STATS_COUNT 16
#define GV_STATS_DISTINCT 32

#define GV_STATS_NOT_NUMERIC (-103)      /* statistics of a non-numeric column or a layer's spatial column */
#define GV_STATS_NO_DISTINCT (-104)      /* distinct values not possible for this column type */
#define GV_STATS_DISTINCT_LIMIT (-1003)  /* warning: the distinct-value limit was reached */

/* Value types of distinct values. */
#define GV_DISTINCT_INTEGER 2
#define GV_DISTINCT_DOUBLE 4
#define GV_DISTINCT_STRING 5
#define GV_DISTINCT_DATE 7

#define GV_DISTINCT_BLOCK 50 /* entries grow by this many; string values of a block share one allocation */

/* One distinct value: 48 bytes, the count at byte 0, the value at byte 8. A time is nine int32
   fields in the C library's broken-down order (seconds, minutes, hours, day, month - 1,
   year - 1900, day of week, day of year, daylight flag). */
typedef struct GV_DISTINCT_VALUE {
  int32_t count;
  int32_t reserved;
  union {
    int32_t integer;
    double real;
    char* text; /* entries 0, 50, 100 ... point at the start of their block's allocation */
    int32_t time[9];
    unsigned char bytes[40];
  } value;
} GV_DISTINCT_VALUE;

typedef struct GV_DISTINCT_VALUES {
  int32_t count;
  int32_t value_type;
  GV_DISTINCT_VALUE* entries; /* ascending; malloc'd */
} GV_DISTINCT_VALUES;

typedef struct GV_COLUMN_STATS {
  int32_t count;
  double min;
  double avg;
  double max;
  double stddev;
  GV_DISTINCT_VALUES* distinct_values; /* or null; the caller's afterwards */
} GV_COLUMN_STATS;

/* 0, -1003 (limit reached, results filled in), -12, -37, -38, -42, -51, -103, -104, -322 (a
   name that is no identifier) or the layer look-up's error. limit 0 or less: no limit. */
int DB_table_calculate_stats(void* context, const char* column, int32_t flags, const GV_SQL_CONSTRUCT* construct,
                             int32_t limit, int32_t* column_size, GV_COLUMN_STATS* stats);
int DB_table_calculate_stats_by_logfile(void* context, const char* column, int32_t flags,
                                        const GV_SQL_CONSTRUCT* construct, const DB_STATE_QUERY* state_query,
                                        const LOGFILE* logfile, int32_t limit, int32_t* column_size,
                                        GV_COLUMN_STATS* stats);
/* The one body of both. */
int db_table_stats_query(void* context, const char* column, int32_t flags, const GV_SQL_CONSTRUCT* construct,
                         const DB_STATE_QUERY* state_query, const LOGFILE* logfile, int32_t limit,
                         int32_t* column_size, GV_COLUMN_STATS* stats);
/* Frees the distinct values (string blocks, entries, record). */
void GV_free_distinct_values(GV_DISTINCT_VALUES* values);

/* Sets the spatial column and GV_ROW_ID to NULL in the rows the where clause selects (all rows
   without one), and in the adds table of a multiversioned registration, in the caller's
   transaction (the caller commits). Every statement runs; a statement that touches no row succeeds; the first failure is returned. */
int DB_layer_null_spatial_column(void* context, const LAYER* layer, const REGISTRATION* registration,
                                 const char* where_clause);

#ifdef __cplusplus
}
#endif

#endif
