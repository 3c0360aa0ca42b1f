// The records the frame's units share: the CLI diagnostic and extended error records, the
// instance context with the caller's callbacks, and the database stream. Types only, so that
// every unit of the frame can include it without including another unit.
#ifndef GVB_DB_RECORDS_H
#define GVB_DB_RECORDS_H

#include <stdint.h>

#include "cli/sqlcli.h"
#include "svrsys/codepage.h"
#include "system/gvb_records.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The CLI diagnostic record, handed around by value. */
typedef struct DB_CLI_ERROR {
  int32_t return_code;  /* CLI return code of the failed call, or a status of the core */
  char sqlstate[6];
  char message[1026];
  int32_t native_error;
} DB_CLI_ERROR;

/* The extended error record, with the fields of the client's error record. */
typedef struct DB_XERR {
  int32_t error_code;   /* -51 for a DBMS failure */
  int32_t dbms_code;    /* native error code, or 0 */
  char message[512];
  char second_text[4096]; /* the SQLSTATE of the failure, or empty */
} DB_XERR;

typedef int32_t (*DB_LAYER_TIME_FN)(void* context, int32_t layer_number);
typedef int32_t (*DB_FID_RANGE_FN)(void* context, int32_t layer_number, int32_t count);
typedef int32_t (*DB_OWN_PROCESS_FN)(void* context, void** process_entry);
typedef int32_t (*DB_PROCESS_BY_ID_FN)(void* context, int32_t process_id, void** process_entry);
typedef int32_t (*DB_REGISTRATION_BY_NAME_FN)(void* context, const char* table_name, REGISTRATION* out);
typedef int32_t (*DB_REGISTRATION_BY_ID_FN)(void* context, int32_t registration_id, REGISTRATION* out);
typedef void* (*DB_DESTROY_FN)(void* context);

typedef struct DB_INSTANCE_CONFIG {
  void* user_context;       /* first argument of every callback */
  int32_t commit_interval;  /* AUTOCOMMIT; 0 leaves the default */
  int32_t layer_cache_size; /* LAYERS; 0 creates no cache */
  DB_LAYER_TIME_FN layer_time_fn;
  DB_FID_RANGE_FN fid_range_fn;
  CODEPAGE_RECORD* codepage; /* copied at open */
  /* The caller's own: copied with the record, read by the frame nowhere. */
  char admin_database[36];   /* the administrative database its parent named */
  int32_t statecaching;      /* STATECACHING: streams re-read the default version's state */
  DB_OWN_PROCESS_FN own_process_fn;
  DB_PROCESS_BY_ID_FN process_by_id_fn;
  DB_REGISTRATION_BY_NAME_FN registration_by_name_fn;
  DB_REGISTRATION_BY_ID_FN registration_by_id_fn;
  DB_DESTROY_FN destroy_fn;  /* the caller's own: releases its per-stream state data */
  int32_t owner_code_seconds; /* OWNERCODESECONDS, for the administrator's session; 0 leaves the default */
  int32_t lock_wait;         /* LOCKWAIT: the connection's bound on lock waits in seconds; 0 none */
} DB_INSTANCE_CONFIG;

typedef struct DB_INSTANCE {
  DB_INSTANCE_CONFIG config;
  LOGFILE state_list_log;
  int32_t state_list_log_in_use;
  /* The catalogue's open scans (states, versions, registrations): one of each kind per
     instance; made and owned by the catalogue data access, released at close through the
     function it left here. */
  void* catalog_scans;
  void (*catalog_scans_free)(void* scans);
} DB_INSTANCE;

/* How the stream owns its shape buffer. */
#define DB_STREAM_SHAPE_NOT_OWNED 0
#define DB_STREAM_SHAPE_FETCH 1  /* filled for fetching: freed with its arrays */
#define DB_STREAM_SHAPE_WRITE 2  /* of an insert or update: freed with its point array */

struct DB_INSTANCE;
struct GmCoordRef;
struct GmShape;

/* A statement wrapper of the data-access layer: one CLI statement on the instance connection
   with the bookkeeping of its calls and its last diagnostic; plain data owned by its caller. */
typedef struct DB_CLI_STMT {
  SQLHDBC connection;      /* the instance connection, copied when initialised */
  SQLHSTMT statement;      /* null until allocated, and after a successful free */
  int16_t handle_kind;     /* where diagnostics are read: SQL_HANDLE_DBC (2) or SQL_HANDLE_STMT (3) */
  int32_t param_position;  /* last parameter bound */
  int32_t column_position; /* last result column bound */
  SQLULEN rows_fetched;    /* rows of the last block fetch (the CLI's counter cell) */
  /* Length/indicator cells of binds made without their own (the CLI's length type). */
  SQLLEN column_indicator;
  SQLLEN param_indicator;
  SQLLEN char_indicator;   /* SQL_NTS */
  int32_t native_code;     /* of the last diagnostic */
  char message[512];
  char sqlstate[6];
  uint32_t prepared;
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
  void* context;           /* the data access's working record of a versioned update */
  void (*release)(struct DB_STREAM* stream); /* frees the context; run first by the close */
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
  /* Spatial filters: the caller's array (kept by pointer until the next set or a close that
     releases the buffers); row_buffers hold their per-row results. */
  int16_t filter_count;
  const struct GVS_SEARCH_FILTER* filters;
  int32_t filter_results_wanted;
  LOGFILE logfile;

  /* automatic log file of the writes: on switch and open descriptor (the record above) */
  int32_t auto_log;
  int32_t log_descriptor;
  char* where_clause; /* the where-clause copy of an update, owned */
  int32_t update_flags; /* the update paths: key statement prepared, where clause armed */

  /* raster identity */
  char raster_database[32];
  char raster_owner[32];
  char raster_table[160];
  char raster_column[32];
  int32_t rastercolumn_id;
  int32_t raster_index; /* -1: none */
  int32_t raster_bytes_since_commit;
  int32_t raster_commit_threshold;
  DB_CLI_STMT raster_statements[3]; /* tiles (and block inserts), conflict, pixel block */
  char block_table[226];
  int32_t block_key[4];             /* band id, reduction factor, row, column */
  void* raster_constraint;
  void* transfer_block;              /* the tile buffer of the tile query */
  int32_t transfer_block_size;
  struct DB_RASTER_TILES* raster_tiles; /* tile query, pixel fetch and insert state; the layer data access's */

  /* row-lock and versioning state */
  void* row_lock_buffer;
  int32_t row_lock_buffer_count;
  SQLHSTMT row_lock_statement;
  int32_t row_lock_count;
  DB_STREAM_VERSIONED* versioned;
  void* ordered_list;
  struct DB_LAYER_QUERY* query; /* the layer query and its fetch buffers; the layer data access's */
  struct DB_STREAM_WRITE* write; /* value slots and points buffer of inserts and updates; the layer data access's */

  int32_t spec[10];
  int32_t operation_mode;
  DB_XERR xerr;
  GV_ENVELOPE extent; /* running extent of the rows written */
  struct DB_INSTANCE* instance;
} DB_STREAM;

#ifdef __cplusplus
}
#endif

#endif
