// Spatial filters of a layer query: the search envelope becomes an envelope-overlap predicate
// that the database answers from the spatial index, and every fetched row's shape is tested
// exactly against the filters in gm81 (first by envelope, then by the search method's
// relation). Only rows that fail a test are dropped; a decode, memory or geometry failure
// ends the fetch with its status.
#ifndef GVB_LAYER_SPATIAL_FILTER_H
#define GVB_LAYER_SPATIAL_FILTER_H

#include <stdint.h>

#include "gm/gm81.h"
#include "svrsys/db_records.h"
#include "system/gvs_filter.h"

#ifdef __cplusplus
extern "C" {
#endif

#define DB_FILTER_NO_LAYER (-17)
#define DB_FILTER_CBM_FAILED (-30)
/* The answer of a row test for a row that failed it (the fetch goes on with the next row). */
#define DB_FILTER_ROW_DROPPED 1
/* What an envelope-settled pass stores as the filter's result. */
#define DB_FILTER_ENVELOPE_PASS 36992
/* Rows of per-row results: the stream specification's array size, within 1 to 250. */
#define DB_FILTER_MAX_ROWS 250

/* A feature's id and its envelope in system units. */
typedef struct GVS_FEATURE_ENVELOPE {
  int32_t fid;
  int32_t minx, miny, maxx, maxy;
} GVS_FEATURE_ENVELOPE;

/* The filters a test runs: the stream's count, filters, results-wanted flag and
   specifications (one GmSearchSpec per filter). */
typedef struct GVS_FILTER_SET {
  int16_t count;
  const GVS_SEARCH_FILTER* filters;
  int32_t results_wanted;
  void** specs;
} GVS_FILTER_SET;

/* The search state of a layer query (DB_LAYER_QUERY.search): the envelope in the layer's
   system units, the search-shape parameter bound to the rebuilt statement, the last row
   dropped by the tests. */
typedef struct DB_SEARCH_STATE {
  int32_t envelope[4];     /* minx, miny, maxx, maxy; 2147483647, 2147483647, 0, 0 when not set */
  unsigned char* blob;     /* head, compressed feature, derived-field trailer */
  int32_t blob_capacity;
  int32_t blob_length;
  SQLLEN blob_indicator;
  int32_t last_dropped_id; /* feature id of the last row the tests dropped, 0 for none */
  /* The rebuilt statement kept for the next window of the same text (each execution binds a
     new search shape): owned here; lent to the stream's statement slot while it runs. */
  SQLHSTMT statement;
  char* statement_text;
  int32_t lent;
} DB_SEARCH_STATE;

/* Stores the filters (kept by pointer; the caller keeps the array while the stream uses it)
   and the search envelope, set only when minx <= maxx and miny <= maxy. 0, or the filter
   layers check's -17, -24, -77 and look-up statuses (nothing changes then). */
int DB_stream_set_spatial_constraints(DB_STREAM* stream, int16_t count, const GVS_SEARCH_FILTER* filters,
                                      const int32_t envelope[4], int32_t filter_results_wanted);
/* The layers the filters name: the first becomes the stream's layer (it must be among the
   tables, which may be the query's being built: table_count -1 takes the stream's recorded
   ones). 0, -17 no filter names a layer and the stream has none, -24 another layer, -77
   load-only, or the look-up's status. */
int db_stream_check_filter_layers(DB_STREAM* stream, int table_count, char** tables);
/* At execution, once per filter set: the per-row results and the feature specifications.
   0, -12, -119 for a filter that is not a shape filter. */
int db_stream_alloc_filter_results(DB_STREAM* stream);
/* The statement rebuilt with the row id and shape it needs and, when the query was built
   from a query description, the envelope-overlap predicate on the search shape; the caller's
   by clause is kept. Executed at the first fetch. 0, -12, -51, or layer and geometry
   statuses. */
int db_stream_rebuild_spatial_query(DB_STREAM* stream);
/* Without a search envelope: the row id and the shape appended (re-prepared) so that every
   row can be tested. 0 or the prepare's status. */
int db_stream_select_filter_columns(DB_STREAM* stream);
/* The filters' test of the current fetched row, given the status of its shape copy (0 or 3
   for the shape already held): 0 keeps it, DB_FILTER_ROW_DROPPED drops it, a negative
   status ends the fetch. */
int db_stream_test_rowset(DB_STREAM* stream, int copy_status);
/* The exact test of one shape: 0 passes (its results in results_row when wanted),
   DB_FILTER_ROW_DROPPED fails, negative an error. */
int db_stream_test_row_shape(DB_STREAM* stream, GmShape* shape, int32_t* results_row);
/* Hands the accepted row's per-filter results to the caller (when wanted) and clears them. */
void db_stream_take_filter_results(DB_STREAM* stream, int32_t* filter_results);
/* The search state of the stream's query, created on first use (null without memory). */
DB_SEARCH_STATE* db_stream_search_state(DB_STREAM* stream);
/* Frees the search state; a kept statement that the stream's slot still holds stays the
   slot's (the close drops it). */
void db_search_state_free(DB_STREAM* stream, DB_SEARCH_STATE* state);
/* The kept statement is forgotten (left to the stream's slot when it holds it): before the
   stream's statement is replaced by another text. */
void db_stream_search_release_statement(DB_STREAM* stream);
/* Ends the stream's statement after the fetch ended with `status`: a kept statement at the end
   of its rows only closes its cursor and leaves the slot (kept for the next window); any other
   statement, or one that failed, is dropped. */
void db_stream_end_statement(DB_STREAM* stream, int status);

int GVS_test_envelopes(int32_t count, const GVS_FEATURE_ENVELOPE* envelopes, const GVS_FILTER_SET* filter_set,
                       int32_t** result_rows, int32_t* passed_count, int32_t* passed_ids);
int GVS_test_features(int32_t count, GmShape** shapes, const GVS_FEATURE_ENVELOPE* envelopes, int decode,
                      const GVS_FILTER_SET* filter_set, int32_t** result_rows, int32_t* passed_count,
                      int32_t* passed_ids);
/* One GmSearchSpec per filter: 0, -12, -119 for a filter that is not a shape filter. */
int GVS_generate_feature_specs(int16_t count, const GVS_SEARCH_FILTER* filters, void*** specs);
/* Frees each specification's work area and record, then the array; nothing for null. */
void GVS_free_feature_specs(int count, const void* filters, void** specs);

#ifdef __cplusplus
}
#endif

#endif
