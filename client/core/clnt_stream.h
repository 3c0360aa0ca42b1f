// The client's stream record and what its calls share: the stream spine (handle check with the
// connection's per-call lock, the stream's error record, the return), the column set of a
// statement, and the row-id block of inserts.
#ifndef GVB_CLNT_STREAM_H
#define GVB_CLNT_STREAM_H

#include <stdint.h>

#include <cstring>

// The common library's records first: the public headers take theirs from them.
#include "crs/crs81.h"
#include "system/anno.h"
#include "system/cfeature.h"
#include "system/ch_records.h"
#include "system/gvb_query_records.h"
#include "system/gvb_status.h"
#include "system/gvs_filter.h"
#include "system/raster_buf.h"
#include "system/strm_buf.h"
#include "core/clnt_connection.h"
#include "include/gvb_stream.h"

#define GV_STREAM_TAG "Oui"
#define GV_STREAM_POOLED_TAG "Non"

/* Statuses of the stream calls. */
#define GVS_STREAM_FINISHED (-4)
#define GVS_LAYER_NOT_FOUND (-20)
#define GVS_NO_SUCH_ROW (-22)
#define GVS_NO_ID_TABLE (-28)
#define GVS_INVALID_ENTITY_TYPE (-29)
#define GVS_INVALID_SEARCH_METHOD (-30)
#define GVS_VALUE_SET_AND_BOUND (-32)
#define GVS_ENTITY_NOT_ALLOWED (-35)
#define GVS_INVALID_COLUMN_VALUE GVB_INVALID_COLUMN_VALUE
#define GVS_STREAM_IN_PROGRESS (-52)
#define GVS_INVALID_ENVELOPE (-58)
#define GVS_BLOB_TOO_LARGE (-80)
#define GVS_COLUMN_NOT_SET (-90)
#define GVS_INVALID_INDICATOR (-91)
#define GVS_INVALID_STREAM (-107)
#define GVS_NOT_A_SELECT (-112)
#define GVS_INVALID_STREAM_STATE (-113)
#define GVS_WRONG_COLUMN_TYPE (-114)
#define GVS_WRONG_STREAM_KIND (-128)
#define GVS_NO_MASKS (-130)
#define GVS_FILTER_TABLES_DIFFER (-133)
#define GVS_INACTIVE_SHAPE (-134)
#define GVS_COORDREF_MISMATCH (-138)
#define GVS_ROWID_COLUMN_SET (-170)
#define GVS_NO_ROWID_COLUMN (-169)
#define GVS_DIFFERENCES_SAME_STATE (-185)
#define GVS_INVALID_QUERY_TYPE (-213)
#define GVS_NO_REGISTRATION (-220)
#define GVS_QUERYINFO_NOT_PREPARED (-260)
#define GVS_INVALID_GEOGTRAN (-290)
#define GVS_VALUE_IS_NULL (-1004)
#define GVS_NO_ROWS_UPDATED (-1005)

/* Stream kinds and states. */
enum : int32_t {
  kKindDeleted = 0,
  kKindFetchRow = 1,
  kKindInsert = 2,
  kKindFileQuery = 3,
  kKindLayerQuery = 4,
  kKindLogQuery = 5,
  kKindIdle = 6,
  kKindSql = 7,
  kKindSetRow = 8,
  kKindPlugIn = 9,
  kKindUpdateRow = 10,
  kKindUpdateTable = 11,
};
enum : int32_t { kStateIdle = 0, kStateReady = 1, kStateDefined = 2, kStateExecuted = 3, kStateRow = 4, kStateDone = 5 };
enum : int32_t { kPooled = 0, kInUse = 1, kInUseDoomed = 2 };
enum : int32_t { kUnbound = 0, kSetOnce = 1, kBound = 2 };

struct column_binding {
  int32_t state;
  void* variable;
  int16_t* indicator;
};

struct GV_STREAM {
  char tag[4];
  int32_t id;
  GV_COORDREF** coordrefs;  // per column; shape columns only
  int32_t kind;
  int32_t state;
  strm_buf* buffer;
  raster_buf* raster;
  stream_row row;
  int32_t* shape_flags;  // per column (also the row's compress flags)
  GV_CONNECTION* connection;
  GV_STREAM* next;
  column_binding* bindings;
  int32_t write_mode;
  int32_t log_only;
  int32_t rowlocking;
  GV_ERROR error;
  bool error_from_server;  // the call whose failure the record holds had asked the server
  int32_t ids_left;
  uint32_t next_id;
  int32_t registration_id;
  int32_t pool_state;
  int32_t raster_column_id;
  GV_COORDREF* output_coordref;
  crs_object* geogtran;
  int16_t* own_indicator;  // the row-id indicator of an update-row stream
  int32_t oob_taken;       // the out-of-band row of the buffer has been read
  bool rows_unanswered;    // buffered rows written since the last flush, which answers for them
  struct GV_FILEINFO* file_binding;  // the export file the stream reads or writes, if any
  int32_t plugin_reads;    // a plug-in stream whose plug-in returns rows (else it takes them)
  int32_t plugin_filter;   // a query whose rows pass a plug-in filter
  struct raster_stream_state* rasters;  // the raster calls' tile query and last raster, made on first use
};

extern "C" {
int GVS_stream_return(GV_STREAM* stream, int status);
void GVS_stream_free_all(GV_CONNECTION* connection);
int GVS_stream_return_row_ids(GV_STREAM* stream);
int GVS_init_column_bind_info(int32_t count, void* records);
int GVS_process_input_shape(GV_STREAM* stream, int column, const GV_SHAPE* shape);
int GVS_allocate_for_compression(const GV_SHAPE* shape, int32_t flags, GV_SHAPE* target);
}

namespace gvb_client {

// Clears a stream's error record. Only set_error writes one (a code and a text that is never
// empty), so a record without either is all zero already: its 4.6 KB are cleared only when used.
inline void clear_stream_error(GV_STREAM* s) {
  if (s->error.error_code != 0 || s->error.error_text[0] != '\0') std::memset(&s->error, 0, sizeof s->error);
}

// A stream call on the spine: check, error cleared, body, return.
template <typename Body>
int stream_call(GV_STREAM* s, Body body) {
  const int rc = GVS_stream_ok(s);
  if (rc != 0) return rc;
  clear_stream_error(s);
  return GVS_stream_return(s, body());
}

// What follows the column definitions in a statement's answer: nothing (prepared SQL); per shape
// column its flags word and coordinate reference; those and, in column order, per raster column
// its id (queries); or the first raster column's id, then the shape columns (writes).
enum class ColumnAnswer { kDefinitions, kShapes, kQuery, kWrite };
// Reads the column answer into the stream's row: 0, -13 or -10.
int read_statement_columns(GV_STREAM* s, ColumnAnswer answer);
// Frees the statement's columns, row storage and bindings.
void free_statement_columns(GV_STREAM* s);
// Value storage for the current row, with annotation and CAD holders as the flags ask.
int allocate_row_storage(GV_STREAM* s);
// Writes the current row of a write stream with the request of its kind (execute).
int write_row(GV_STREAM* s, int32_t code);
// Sends a write stream's row buffer with the request of its kind, as a full buffer goes
// (ExecuteInsertTable, ExecuteUpdateRow, SsaExecute); 0 or the failure.
int flush_buffered_rows(GV_STREAM* s);
// FlushBufferedWrites of a buffering write stream (the row buffer, then a second status).
int flush_buffered_writes(GV_STREAM* s);
// Before a transaction ends (the connection's end_stream_rows): with commit every buffering
// insert or update-row stream with rows its last flush did not answer for flushes them, 0 or
// the first failure (also recorded as that stream's error); else those streams' buffered rows
// are dropped unsent.
int end_stream_rows(GV_CONNECTION* c, int commit);
// Before the connection ends: every buffering insert or update-row stream that executed sends
// its rows, then every stream gives back its block of row ids; failures change nothing here
// (the connection ends anyway).
void settle_streams(GV_CONNECTION* c);
// True for a stream whose buffered rows wait to be sent.
bool has_buffered_rows(const GV_STREAM* s);
// Streams whose rows come from a plug-in (a plug-in stream that returns rows, a query with a
// plug-in filter): each shape column of a row carries its flags word and, when changed, its
// coordinate reference ahead of the row; read_row_references takes them (0 or a status).
bool plugin_rows(const GV_STREAM* s);
int read_row_references(GV_STREAM* s);
// The checks every typed getter makes; the column's index, or a negative status.
int getter_column(GV_STREAM* s, int16_t column, const void* out, int32_t type);
// Column names as the requests send them: an int16 count and dynamic strings.
bool write_column_names(chanlsys* ch, int16_t count, const char** columns);
// Checks column names: -65 null, -66 empty or (limit > 0) limit characters or longer.
int check_column_names(int16_t count, const char** columns, size_t limit);

}  // namespace gvb_client

#endif
