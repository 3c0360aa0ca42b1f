// The streams of a connection: the stream table (create, find, reset, free), the queries a
// stream runs (layer queries, log-file queries, free SQL, spatial constraints), the row buffers
// that carry their rows to the client (fill, send, blobs, single rows) and the statistics over a
// stream's query.
#ifndef GVB_TENDR_STREAM_H
#define GVB_TENDR_STREAM_H

#include <stdint.h>
#include <time.h>

#include "svrsys/db_records.h"
#include "svrsys/layer/layer_column_stats.h"
#include "svrsys/layer/layer_state_query.h"
#include "system/gvs_bitmap.h"
#include "system/gvb_query_records.h"
#include "system/gvs_filter.h"
#include "system/raster_buf.h"
#include "system/strm_buf.h"
#include "tendr/tendr_server.h"

/* Statuses of the stream table. */
#define TENDR_MAX_STREAMS (-108)
#define TENDR_STREAM_SPEC_ABOVE_LIMITS (-159)
#define TENDR_LAYER_IN_USE (-21)
/* Statuses of queries and fetches. */
#define TENDR_NO_SUCH_ROW (-22)
#define TENDR_SHAPE_COLUMN_IN_SQL (-307)
#define TENDR_COORDREFS_DIFFER (-138)
#define TENDR_NO_SPATIAL_INDEX (-321)
#define TENDR_LAYER_LOAD_ONLY (-77)
#define TENDR_NO_PERMISSION (-25)
#define TENDR_DISTINCT_LIST_CUT (-1003)

/* Operation kinds of a stream. */
enum { STREAM_OP_NONE = 0, STREAM_OP_INSERT = 1, STREAM_OP_UPDATE = 2, STREAM_OP_QUERY = 3 };

/* Blob pieces that travel inside a row. */
#define STREAM_BLOB_PIECE 60000

/* Stream states: the state a stream reads or writes, and the state of a difference query. */
#define TENDR_NO_STATE_SET (-187)
#define TENDR_STATE_BEING_CHANGED (-191)
#define STREAM_DEFAULT_STATE (-2) /* follows the default version's current state */
/* How a selection's record is brought up to date before use. */
enum { STATE_REFRESH_CURRENT = 0, STATE_REFRESH_BY_ID = 1, STATE_REFRESH_READ_AT_SET = 2 };

typedef struct stream_state_selection {
  int32_t set;
  STATE state;              /* its state id is -2 until a default-following record is read; lineage owned */
  uint32_t stamp;           /* the instance's states stamp when the record was read */
  Bitmap* modified_tables;  /* first selection: the tables modified in the state, once needed */
  int32_t locked;           /* the shared state lock is held on locked_id */
  int32_t locked_id;
  int32_t refresh;          /* STATE_REFRESH_ */
} stream_state_selection;

typedef struct server_stream {
  int32_t stream_id;
  char user[TENDR_NAME_SIZE]; /* the database user: default owner of the stream's names */
  int32_t search_envelope[4];
  int32_t empty_search;
  int16_t filter_count;
  GVS_SEARCH_FILTER* filters; /* owned, with their shapes */
  int32_t filter_results_wanted;
  DB_STREAM* db;
  /* column set of the current query: definitions and the row's value holders */
  column_def* columns;
  stream_row row;
  void** fetch_values;     /* what the database fetch fills: the row's holders, dates apart */
  struct tm* fetch_dates;  /* one per column; a date column's value is copied into its slot */
  int32_t* filter_hits; /* one per filter while the client wants them */
  LAYER** column_layers;
  int32_t row_pending;
  strm_buf* buffer;
  raster_buf* raster;
  int32_t log_descriptor; /* open log file of a log-file query, -1 none */
  int32_t auto_log_id;    /* automatic logging, -1 none */
  int32_t log_only;
  int32_t rowlocking;
  server_handle* owner;
  struct server_stream* next;
  int32_t write_mode;
  DB_XERR xerr;
  int32_t error_pending;
  REGISTRATION registration;
  LOGFILE logfile;
  int32_t has_logfile;
  int32_t operation;
  int32_t server_prepared;
  int32_t rowid_block_sizes[3];
  char* sql_text; /* the free SQL statement: its rows' end drops it, a new run prepares it anew */
  /* the state read and the state of differences, and the versioned part of the layer query */
  stream_state_selection states[2];
  int32_t state_kind;             /* difference kind 0 (the first state alone) to 6 */
  DB_STATE_QUERY* version_query;  /* owned with its texts and table entries; null: no versioned table */
  /* Writes (stream_write.h): the automatic area lock the stream holds (layer 0: none) and the
     rows of the open batch of buffered writes. */
  int32_t autolock_layer;
  int32_t autolock_envelope[4];
  char* update_where; /* the where clause of a versioned update by where clause */
  /* Raster tile queries: the raster the query reads, and a fetched tile that did not fit into
     the last buffer (it opens the next one). */
  int32_t raster_query_id;
  int32_t raster_tile_in_hand;
  GV_RASTILEINFO raster_tile;
  int32_t raster_query_ended; /* a tile too large for any buffer ended it */
  int32_t raster_filling;     /* the tile query may give more buffers: they may be filled ahead */
  /* On a plain socket: the tile buffers filled ahead, the one on the wire and the thread that
     sends it (stream_raster_query.cpp); null until the stream's first tile buffer. */
  struct raster_sender* raster_sender;
  /* The stream plug-in bound to the stream (ssa_host.h) and its mode (0 none, 1 rows read from
     it, 2 rows written through it). */
  struct ssa_binding* plugin;
  int32_t plugin_mode;
} server_stream;

/* The stream table. */
int stream_find(int32_t stream_id, server_handle* server, server_stream** stream);
int stream_create(server_handle* server, server_stream** stream, int encoding);
// A database stream of the connection for the user, tagged with the server's id and its next
// stream id and sized by the connection's stream settings.
int stream_db_open(server_handle* server, const char* user, DB_STREAM** db);
int stream_set_spec(server_handle* server, const int32_t spec[TENDR_STREAM_SIZE_WORDS]);
int stream_close(server_stream* stream, int reset_all);
int stream_free(server_handle* server, int32_t stream_id);
void stream_list_free(server_handle* server);
void stream_update_traffic(server_stream* stream);
int stream_layer_in_use(server_handle* server, int32_t layer_id);
void stream_error_clear(server_stream* stream);
/* Frees the column set of the last query (definitions, value holders, filter results). */
void stream_columns_free(server_stream* stream);
void stream_error_get(const server_stream* stream, DB_XERR* out);
/* Copies the database stream's error record into the stream's. */
void stream_error_capture(server_stream* stream);
/* Counts one row read in the process entry. */
void stream_count_read(server_stream* stream);
/* A registration by table name ("owner.table" or "table" of the connection's user), through the
   connection's registration cache: 0, -220 when the table is not registered, or the look-up's
   status. */
int stream_registration_get(server_handle* server, const char* table, REGISTRATION* registration);
/* The column that holds a registered table's row ids: 0, -322 when it is no identifier, or the
   look-up's status. */
int stream_row_query_column(server_handle* server, const REGISTRATION* registration, char column[32]);

/* Queries. */
int query_layer(server_stream* stream, const GV_QUERYINFO* query);
int query_logfile(server_stream* stream, const GV_QUERYINFO* query, const char* logfile_name);
int stream_query_init(server_stream* stream, const GV_QUERYINFO* query, const LOGFILE* logfile, LAYER* layer);
int prepare_sql(server_stream* stream, const char* text);
int set_spatial_constraints(server_stream* stream, int16_t search_order, int16_t count, GVS_SEARCH_FILTER* filters);
int execute_query(chanlsys* channel, server_stream* stream);
/* One zeroed filter result per filter while the client wants them, else none: 0 or -12. */
int stream_filter_hits_alloc(server_stream* stream);
/* Frees a filter array and its shapes. */
void stream_filters_free(int16_t count, GVS_SEARCH_FILTER* filters);

/* Row buffers, fetch and blobs. */
int load_buffer(chanlsys* channel, server_stream* stream, int first_fill);
int next_buffer(chanlsys* channel, server_stream* stream);
int buffer_put_blobs(server_stream* stream);
int send_blob(server_stream* stream, chanlsys* channel, int16_t column);
int fetch_row(chanlsys* channel, server_stream* stream, const char* table, int32_t feature_id, int16_t count,
              char** columns);
int out_of_band_row_send(chanlsys* channel, server_stream* stream);
/* The client is gone in the middle of a transfer: the open work is rolled back, the streams
   freed and the server ends. */
[[noreturn]] void stream_client_lost(server_handle* server);

/* Automatic logging and the statistics over a stream's query. */
int stream_set_auto_log(server_stream* stream, int32_t log_id, int32_t log_only);
int calc_layer_envelope(server_stream* stream, const GV_QUERYINFO* query, GV_ENVELOPE* envelope, double* zmin,
                        double* zmax);
int calc_layer_stats(server_stream* stream, const GV_QUERYINFO* query, LAYER_STATS* stats);
/* 0 or -1003 (more distinct values than asked: the list is cut) with the statistics, or a
   status. The number asked for is capped at MAXDISTINCT. */
int calc_attribute_stats(server_stream* stream, const char* column, int32_t mask, const GV_QUERYINFO* query,
                         int32_t max_distinct, int32_t* column_size, GV_COLUMN_STATS* stats);
/* The statistics answer after a status of 0 or -1003: the values the mask asks for, then
   (0x20) the distinct values; an absent list travels as the count 0 and a type code. */
int write_attribute_stats(chanlsys* channel, int32_t mask, int32_t column_size, const GV_COLUMN_STATS* stats);

/* Stream states. */
/* A new stream's selections: the default version's current state, read on first use. */
void stream_states_init(server_stream* stream);
/* Reset-all of a stream: both selections follow the default version again (-2), kind 0. */
void stream_states_reset(server_stream* stream);
/* Frees both selections and releases their locks. */
void stream_states_free(server_stream* stream);
int stream_set_state(server_stream* stream, int32_t first_id, int32_t second_id, int32_t difference_kind);
/* 0, -191 (the state's definition is being changed) or a status. */
int stream_state_lock(server_stream* stream);
void stream_state_unlock(server_stream* stream);
int stream_state_check(server_stream* stream);
/* 0, -187 (no state set) or -25 (not the owner's or the administrator's, or a closed state). */
int stream_state_check_writable(server_stream* stream);
/* Before the rows of a write of a multiversioned table: the stream's state held for the rest
   of the transaction (DB_state_hold), so that no deletion takes the state from under them. 0
   for a table that is not multiversioned; -191 the state's deletion holds it; -172 gone; -25;
   a status. */
int stream_state_hold(server_stream* stream);
/* The versioned part of a layer query over the construct's tables, the stream's states locked
   while it lives. */
int stream_version_query_init(server_stream* stream, const GV_QUERYINFO* query);
/* Frees the versioned part and releases the state locks. */
void stream_version_query_free(server_stream* stream);
/* The versioned part of a query over the construct's tables as the stream's states read them
   (null: no multiversioned table); each table's registration is looked up into the given
   record. A failure releases the stream's state locks. */
int stream_state_query_build(server_stream* stream, const GV_QUERYINFO* query, REGISTRATION* registration,
                             DB_STATE_QUERY** part);
void stream_state_query_free(DB_STATE_QUERY* part);

#endif
