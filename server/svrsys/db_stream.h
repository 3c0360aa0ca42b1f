// The database stream: the server side's working record for one client stream. It holds the
// table and layer the stream works on, its statements, the buffers of array fetches and binds,
// the raster, row-lock and versioning state of the data-access layer, the running extent of the
// rows it writes and its own extended error record. This file presets and releases the record;
// the data-access layer gives its working fields their meaning.
#ifndef GVB_DB_STREAM_H
#define GVB_DB_STREAM_H

#include <stdint.h>

#include "svrsys/db_core.h"
#include "system/gvb_records.h"

#ifdef __cplusplus
extern "C" {
#endif

#define DB_STREAM_MAX_ARRAY_SIZE 250     /* rows per array fetch or insert */
#define DB_STREAM_ARRAY_SIZE_SLOT 3      /* the spec value that holds the array size */
#define DB_STREAM_NO_BOUND 2147483647
#define DB_STREAM_NO_EXTENT 2147483647.0

/* Operation modes. */
#define DB_STREAM_IDLE 0
#define DB_STREAM_INSERT 1
#define DB_STREAM_UPDATE 2
#define DB_STREAM_QUERY 3

/* How the stream owns its shape buffer. */
#define DB_STREAM_SHAPE_NOT_OWNED 0
#define DB_STREAM_SHAPE_FETCH 1  /* filled for fetching: freed with its arrays */
#define DB_STREAM_SHAPE_WRITE 2  /* of an insert or update: freed with its point array */

struct DB_INSTANCE;
struct GmCoordRef;
struct GmShape;

/* A statement wrapper of the data-access layer. */
typedef struct DB_CLI_STMT {
  SQLHSTMT statement;
  SQLHDBC connection;
  int32_t kind;        /* 2 after db_cli_init */
  int32_t text_length; /* -3: null-terminated text */
  char* text;
  int32_t state;
} DB_CLI_STMT;

/* The caller's name for a stream: the user name (owned by the caller) and a tag. */
typedef struct DB_STREAM_USER_TAG {
  const char* user;
  char tag[16];
} DB_STREAM_USER_TAG;

/* The stream's spec: ten values; value 3 is the array size. */
typedef struct DB_STREAM_SPEC {
  int32_t values[10];
} DB_STREAM_SPEC;

#define DB_STREAM_NESTED 5

/* The versioned-update part of a stream. */
typedef struct DB_STREAM_VERSIONED {
  void** buffers;
  int32_t buffer_count;
  void** row_pointers;
  int32_t row_pointer_count;
  struct DB_STREAM* nested[DB_STREAM_NESTED];
  SQLHSTMT statement;
  char* temporary_logfile; /* the name of a temporary log file, or null */
} DB_STREAM_VERSIONED;

typedef struct DB_STREAM {
  /* header */
  int32_t state;
  int32_t second_word;
  const char* user; /* default owner of the names the stream parses; the caller's */
  char tag[16];

  /* layer binding */
  LAYER* layer; /* owned by the layer cache */
  struct GmCoordRef* coordref;
  struct GmShape* shape;
  int32_t shape_ownership; /* DB_STREAM_SHAPE_ */
  char* column_expression;

  /* statements of the query, insert and update paths */
  SQLHSTMT statements[5];

  /* table identity */
  char table_name[160];
  char owner[32];
  char database_name[32];
  char spatial_column[32];

  /* working state of queries and writes */
  char* select_list;
  void** fetch_buffers;
  SQLLEN** fetch_indicators;
  int32_t fetch_count;
  void** bind_buffers;
  int32_t bind_count;
  int32_t describe_count;
  int32_t* describe_sizes;       /* buffer bytes per described column */
  int16_t* describe_bind_types;  /* CLI bind type per described column */
  char** column_names;
  int32_t column_name_count;
  int32_t* items;                /* the integer list */
  int32_t item_count;
  int32_t lower_bound;
  int32_t upper_bound;
  int32_t fetch_position;        /* -1: none */
  int32_t column_position;       /* -1: none */
  void* attr_array;              /* array-fetch bookkeeping */
  int32_t points_only_position;  /* -1: none */
  void* points_only_first;
  void* points_only_second;
  SQLHSTMT points_only_statement;
  int32_t points_only_state;     /* -1: closed */
  void* points_only_buffer;
  void** row_buffers;            /* one per row of the array size */
  int32_t row_buffer_count;
  void** feature_specs;          /* shape tests of the spatial filters */
  int32_t feature_spec_count;
  LOGFILE logfile;

  /* raster identity */
  char raster_owner[32];
  char raster_table[160];
  char raster_column[32];
  int32_t rastercolumn_id;
  int32_t raster_index; /* -1: none */
  DB_CLI_STMT raster_statements[3];
  void* raster_constraint;
  void* transfer_block;
  int32_t transfer_block_size;

  /* row-lock and versioning state */
  void* row_lock_buffer;
  int32_t row_lock_buffer_count;
  SQLHSTMT row_lock_statement;
  int32_t row_lock_count;
  DB_STREAM_VERSIONED* versioned;
  void* ordered_list;

  int32_t spec[10];
  int32_t operation_mode;
  DB_XERR xerr;
  GV_ENVELOPE extent; /* running extent of the rows written */
  struct DB_INSTANCE* instance;
} DB_STREAM;

/* Allocates and presets a stream: 0, or -12 (the output then null). */
int DB_stream_init(DB_STREAM** stream, struct DB_INSTANCE* instance, DB_STREAM_USER_TAG user_tag,
                   DB_STREAM_SPEC spec);
/* Releases what the stream holds and returns it to idle; keeps user, tag, spec values,
   instance and error record. Flags: release the per-row buffers; release the coordinate
   reference. Returns the stream. */
DB_STREAM* DB_stream_close(DB_STREAM* stream, int release_buffers, int release_coordref);
/* DB_stream_close with both flags. The owner frees the record afterwards. */
DB_STREAM* DB_stream_free(DB_STREAM* stream);
/* -66 unless the mode is 0 to 3. */
int DB_stream_set_operation_mode(DB_STREAM* stream, int mode);
/* Binds the stream to the first layer of the table: 0, -20 when the table has none, -51. */
int DB_stream_set_layer(DB_STREAM* stream, const char* table_name, const char* default_owner);
int DB_stream_get_rastercolumn_id(DB_STREAM* stream, int32_t* id);
int DB_stream_set_rastercolumn_id(DB_STREAM* stream, int32_t id);
/* Widens the running extent by the envelope of a written row; 0. */
int db_stream_merge_extent(DB_STREAM* stream, double minx, double miny, double maxx, double maxy);

/* Services of the stream data access that the stream relies on. */
void db_cli_init(DB_CLI_STMT* wrapper);
void db_cli_free(DB_CLI_STMT* wrapper);
int db_free_attr_array(DB_STREAM* stream, int release_coordref);
void db_free_points_only(DB_STREAM* stream, int flag);
int DB_row_lock_flush(DB_STREAM* stream);
int db_stream_release_item(int32_t item, int flag);
void GVS_free_feature_specs(int count, int ignored, void** specs);
/* The layer of a table (first found when no spatial column is named): 0 and a pointer owned
   by the layer cache, -20 when none, -51 after a DBMS failure. */
int DB_layer_get_info_by_table_name(struct DB_INSTANCE* instance, DB_STREAM* stream, const char* table_name,
                                    const char* spatial_column, const char* default_owner, LAYER** layer);
/* Drops the stream's current statement and prepares the text on a new one: 0, -37, -25, -38,
   -42, or -51 with the stream's error record filled. */
int DB_stream_prepare_sql(DB_STREAM* stream, const char* text, int flag);

/* The service of the catalogue data access that the close uses: deletes a log file's row. */
#define DB_LOGFILES_NOT_SET_UP (-44)
int DB_log_delete(struct DB_INSTANCE* instance, const char* logfile_name);

#ifdef __cplusplus
}
#endif

#endif
