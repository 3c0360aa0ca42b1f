/* Streams of the client library: queries and fetches, writes, query descriptions and the
   shared routines they use. Every call returns 0 or a negative status.
   The records below are the common library's own, with the same layout: code inside the tree
   includes the common library's headers before this one, and then takes them from there. */
#ifndef GVB_STREAM_H
#define GVB_STREAM_H

#include <stdint.h>

#include <gvb_shape.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct GV_STREAM GV_STREAM;
typedef struct GV_QUERYINFO GV_QUERYINFO;

/* Column types and indicators of a stream's row. */
#define GV_COLUMN_SMALLINT 1
#define GV_COLUMN_INTEGER 2
#define GV_COLUMN_FLOAT 3
#define GV_COLUMN_DOUBLE 4
#define GV_COLUMN_STRING 5
#define GV_COLUMN_BLOB 6
#define GV_COLUMN_DATE 7
#define GV_COLUMN_SHAPE 8
#define GV_COLUMN_RASTER 9
#define GV_INDICATOR_NULL 1
#define GV_INDICATOR_VALUE 2

/* The column definition and the query construct come from gvb81.h. */
typedef struct column_def GV_COLUMN_DEF;

/* A blob value: its length and bytes. A reader fills a data block the caller gives only up to
   capacity bytes (a longer blob is refused with -41); with data null it allocates the block
   (malloc, its size in capacity), which the caller then frees. */
#ifndef STRM_BUF_H
typedef struct sb_blob {
  int32_t length;
  unsigned char* data;
  int32_t capacity;
} sb_blob;
#endif
typedef struct sb_blob GV_BLOB;

/* The spatial filter of a stream query. */
#ifndef GVS_FILTER_H
#define GV_SHAPE_FILTER 1
#define GV_ID_FILTER 2
#define SM_ENVP 0
#define SM_ENVP_BY_GRID 1
#define SM_CP 2
#define SM_LCROSS 3
#define SM_COMMON 4
#define SM_CP_OR_LCROSS 5
#define SM_ET_OR_AI 6
#define SM_AI 7
#define SM_AI_NO_ET 8
#define SM_PC 9
#define SM_SC 10
#define SM_PC_NO_ET 11
#define SM_SC_NO_ET 12
#define SM_PIP 13
#define SM_IDENTICAL 15
#define SM_CBM 16
typedef struct GVS_SEARCH_FILTER {
  char table[226];    /* owner-qualified table */
  char column[32];    /* spatial column */
  int32_t filter_type;
  union {             /* one slot, read by the filter type: */
    GV_SHAPE* shape;  /* shape filter: the search shape */
    int32_t fid;      /* id filter: the feature id ... */
  };
  char id_table[226]; /* ... and its table */
  int32_t method;
  int32_t truth;      /* 1: a row must pass, 0: it must not */
  char* relation_text;
  char* compiled_relation; /* made and freed by the stream */
} GVS_SEARCH_FILTER;
#endif
typedef struct GVS_SEARCH_FILTER GV_SEARCH_FILTER;

/* The stream specification of a connection. */
typedef struct GV_STREAM_SPEC {
  int32_t min_buffer_size;  /* row-buffer fill threshold */
  int32_t max_buffer_size;  /* row-buffer size */
  int32_t min_buffer_objects;
  int32_t max_array_size;
  int32_t attribute_buffer_size;
  int32_t shape_points_buffer_size;
  int32_t blob_buffer_size;
  int32_t reserved;
  int32_t stream_pool_size; /* bit 30: a pooled stream keeps its statement */
  int32_t raster_buffer_size;
} GV_STREAM_SPEC;
#define GV_STREAM_POOL_KEEP_STATEMENT 0x40000000

/* ---- streams ---- */
int GV_stream_create(GV_CONNECTION* connection, GV_STREAM** stream);
int GV_stream_free(GV_STREAM* stream);
int GV_stream_close(GV_STREAM* stream, int32_t reset);
int GV_stream_get_connection(GV_STREAM* stream, GV_CONNECTION** connection);
int GV_stream_in_progress(GV_STREAM* stream, int32_t* in_progress);
int GV_stream_get_ext_error(GV_STREAM* stream, GV_ERROR* error);
int GV_connection_set_stream_spec(GV_CONNECTION* connection, const GV_STREAM_SPEC* spec);
int GV_connection_get_stream_spec(GV_CONNECTION* connection, GV_STREAM_SPEC* spec);
int GVS_stream_ok(GV_STREAM* stream);

/* ---- query descriptions ---- */
int GV_queryinfo_create(GV_QUERYINFO** info);
void GV_queryinfo_free(GV_QUERYINFO* info);
int GV_queryinfo_set_columns(GV_QUERYINFO* info, int32_t count, const char** columns);
int GV_queryinfo_set_tables(GV_QUERYINFO* info, int32_t count, const char** tables, const char** aliases);
int GV_queryinfo_set_where_clause(GV_QUERYINFO* info, const char* where_clause);
int GV_queryinfo_set_by_clause(GV_QUERYINFO* info, const char* by_clause);
int GV_queryinfo_set_logfile(GV_QUERYINFO* info, const char* logfile);
int GV_queryinfo_set_query_type(GV_QUERYINFO* info, int32_t type);
int GV_queryinfo_set_entity_type(GV_QUERYINFO* info, int32_t mask);
int GV_queryinfo_get_columns(GV_QUERYINFO* info, int32_t* count, char*** columns);
int GV_queryinfo_get_tables(GV_QUERYINFO* info, int32_t* count, char*** tables);
int GV_queryinfo_get_where_clause(GV_QUERYINFO* info, char* buffer);
int GV_queryinfo_get_by_clause(GV_QUERYINFO* info, char* buffer);
int GV_queryinfo_get_logfile(GV_QUERYINFO* info, char* buffer);
int GV_queryinfo_get_query_type(GV_QUERYINFO* info, int32_t* type);
int GV_queryinfo_get_entity_type(GV_QUERYINFO* info, int32_t* mask);
void GV_queryinfo_free_columns(char** columns);
void GV_queryinfo_free_tables(char** tables);
int GV_queryinfo_duplicate(GV_QUERYINFO* source, GV_QUERYINFO* target);
int GVS_query_info_ok(const GV_QUERYINFO* info);
int GVS_query_info_is_prepared(const GV_QUERYINFO* info);

/* ---- shared routines ---- */
int GV_sql_construct_alloc(int32_t count, GV_SQL_CONSTRUCT** construct);
void GV_sql_construct_free(GV_SQL_CONSTRUCT* construct);
int GVS_verify_allowable_features(GV_CONNECTION* connection, const GV_SHAPE* shape, int32_t layer_flags);
int GVS_verify_envelope(const GV_ENVELOPE* envelope);
int GVS_parse_table_name(GV_CONNECTION* connection, const char* name, char* database, char* owner, char* table);

/* ---- queries and fetches ---- */
int GV_stream_prepare_sql(GV_STREAM* stream, const char* sql);
int GV_stream_query(GV_STREAM* stream, int16_t count, const char** columns, const GV_SQL_CONSTRUCT* construct);
int GV_stream_query_logfile(GV_STREAM* stream, const char* logfile, int16_t count, const char** columns,
                            const GV_SQL_CONSTRUCT* construct);
int GV_stream_query_with_info(GV_STREAM* stream, const GV_QUERYINFO* info);
int GV_stream_fetch_row(GV_STREAM* stream, const char* table, int32_t row_id, int16_t count, const char** columns);
int GV_stream_set_spatial_constraints(GV_STREAM* stream, int16_t search_order, int32_t masks, int16_t count,
                                      const GV_SEARCH_FILTER* filters);
int GV_stream_set_logfile(GV_STREAM* stream, int32_t log_id, int32_t log_only);
int GV_stream_set_state(GV_STREAM* stream, int32_t source_state, int32_t differences_state, int32_t differences_type);
int GV_stream_set_output_coordref(GV_STREAM* stream, const GV_COORDREF* reference, const struct crs_object* geogtran);
int GV_stream_execute(GV_STREAM* stream);
int GV_stream_fetch(GV_STREAM* stream);
int GV_stream_num_result_columns(GV_STREAM* stream, int16_t* count);
int GV_stream_describe_column(GV_STREAM* stream, int16_t column, GV_COLUMN_DEF* definition);
int GV_stream_bind_output_column(GV_STREAM* stream, int16_t column, void* variable, int16_t* indicator);
int GV_stream_get_smallint(GV_STREAM* stream, int16_t column, int16_t* value);
int GV_stream_get_integer(GV_STREAM* stream, int16_t column, int32_t* value);
int GV_stream_get_float(GV_STREAM* stream, int16_t column, float* value);
int GV_stream_get_double(GV_STREAM* stream, int16_t column, double* value);
int GV_stream_get_string(GV_STREAM* stream, int16_t column, char* value);
int GV_stream_get_date(GV_STREAM* stream, int16_t column, GV_DATE* value);
int GV_stream_get_shape(GV_STREAM* stream, int16_t column, GV_SHAPE* value);
int GV_stream_get_blob(GV_STREAM* stream, int16_t column, GV_BLOB* value);
int GV_stream_get_spatial_masks(GV_STREAM* stream, int32_t* masks);

/* ---- writes ---- */
#define GV_WRITE_IMMEDIATE 0
#define GV_WRITE_BUFFERED 1
int GV_stream_insert_table(GV_STREAM* stream, const char* table, int16_t count, const char** columns);
int GV_stream_update_table(GV_STREAM* stream, const char* table, int16_t count, const char** columns,
                           const char* where_clause);
int GV_stream_set_row(GV_STREAM* stream, const char* table, int32_t row_id, int16_t count, const char** columns);
int GV_stream_update_row(GV_STREAM* stream, const char* table, int32_t* row_id, int16_t count, const char** columns);
int GV_stream_delete_row(GV_STREAM* stream, const char* table, int32_t row_id);
int GV_stream_delete_from_table(GV_STREAM* stream, const char* table, const char* where_clause);
int GV_stream_delete_by_id_list(GV_STREAM* stream, const char* table, const int32_t* ids, int32_t count);
int GV_stream_update_ordered(GV_STREAM* stream, const char* table, int32_t* row_id, const int32_t* ids, int32_t id_count,
                             int16_t count, const char** columns);
int GV_stream_restore_rows(GV_STREAM* stream, const char* table, const int32_t* ids, int32_t count);
int GV_stream_copy_state_rows(GV_STREAM* stream, const char* table, const int32_t* ids, int32_t count);
int GV_stream_equivalence_rows(GV_STREAM* stream, const char* table, const int32_t* ids, int32_t count, int16_t flag);
int GV_stream_unequivalence_rows(GV_STREAM* stream, const char* table, const int32_t* ids, int32_t count, int16_t flag);
int GV_stream_update_sdodim_table(GV_STREAM* stream, const char* text);
int GV_stream_set_write_mode(GV_STREAM* stream, int32_t mode);
int GV_stream_flush_buffered_writes(GV_STREAM* stream);
int GV_stream_set_smallint(GV_STREAM* stream, int16_t column, const int16_t* value);
int GV_stream_set_integer(GV_STREAM* stream, int16_t column, const int32_t* value);
int GV_stream_set_float(GV_STREAM* stream, int16_t column, const float* value);
int GV_stream_set_double(GV_STREAM* stream, int16_t column, const double* value);
int GV_stream_set_string(GV_STREAM* stream, int16_t column, const char* value);
int GV_stream_set_date(GV_STREAM* stream, int16_t column, const GV_DATE* value);
int GV_stream_set_blob(GV_STREAM* stream, int16_t column, const GV_BLOB* value);
int GV_stream_set_shape(GV_STREAM* stream, int16_t column, const GV_SHAPE* value);
int GV_stream_bind_input_column(GV_STREAM* stream, int16_t column, void* variable, int16_t* indicator);
int GV_stream_last_inserted_row_id(GV_STREAM* stream, int32_t* row_id);

/* Stream plug-ins of the server's ssa folder (only the file name after the last slash or
   backslash is sent). An input's description: its column type (1 to 8) and its length. */
#ifndef CHANLSYS_H
typedef struct GV_INPUT_DESC {
  int32_t type;
  int32_t width;
} GV_INPUT_DESC;
#endif
/* The plug-in as the stream's statement: returns_rows 1, its rows are fetched after
   GV_stream_execute; 0, the rows written with the setters or bound inputs go to it. values[i]
   points at a value of descriptions[i].type (int16_t, int32_t, float, double, string, GV_BLOB,
   GV_DATE, GV_SHAPE). */
int GV_stream_invoke_ssa(GV_STREAM* stream, int32_t returns_rows, int16_t count, const GV_INPUT_DESC* descriptions,
                         void** values, const char* name);
/* The plug-in as the filter of the stream's query (defined, not yet executed) with its text. */
int GV_stream_set_ssa_filter(GV_STREAM* stream, const char* name, const char* filter);

#ifdef __cplusplus
}
#endif

#endif
