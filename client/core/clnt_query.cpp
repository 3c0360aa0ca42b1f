// Statements that read: prepared SQL, layer queries, queries of a log file, queries described
// whole, a row fetched by its id; and what shapes a query before it runs: spatial filters with
// their masks, a log file to fill, the state to read, an output coordinate reference.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/clnt_stream.h"

namespace {

using namespace gvb_client;

// Largest column count a query or a row fetch accepts: 256 passes, 257 is refused, and so are 0
// and negative counts.
constexpr int16_t kMaxColumns = 256;
// Inclusive limit: query_logfile refuses lengths above it, so a name of 256 characters still
// passes.
constexpr size_t kLogNameLimit = 256;
// Exclusive limit that leaves room for the terminating zero: the longest table name fetch_row
// takes has 226 characters.
constexpr size_t kFetchTableLimit = 227;
// Servers with a lower protocol release are sent the plain layer or log file query instead of the
// whole description.
constexpr int32_t kQueryWithInfoRelease = 81000;
// The one negative source state that GV_stream_set_state lets through.
constexpr int32_t kLatestState = -2;
constexpr int32_t kMaxDifferencesType = 6;

// A stream that is already defined fails this test too, so define refuses a second statement until
// the stream is back in one of these two states.
bool may_define(const GV_STREAM* s) { return s->state == kStateIdle || s->state == kStateReady; }

// The checks shared by the queries: column count and names, the construct and its tables.
int check_query(int16_t count, const char** columns, const GV_SQL_CONSTRUCT* construct) {
  // Counts are tested before pointers, so a count of 0 with null columns is reported as a bad
  // value, not as a null pointer.
  if (count < 1 || count > kMaxColumns) return GVB_INVALID_PARAM_VALUE;
  if (!columns || !construct || !construct->tables) return GVB_INVALID_POINTER;
  if (construct->num_tables < 1) return GVB_INVALID_PARAM_VALUE;
  // Tables are checked before columns, so when both hold a bad name the tables' error is the one
  // returned. The cast is needed because char** does not convert to const char** by itself.
  if (const int rc = check_column_names(static_cast<int16_t>(construct->num_tables),
                                        const_cast<const char**>(construct->tables), 0);
      rc != 0)
    return rc;
  return check_column_names(count, columns, 0);
}

// Sends a defining request and reads its answer: the status, then the columns.
template <typename Write>
int define(GV_STREAM* s, int32_t code, Write write, ColumnAnswer answer, int32_t kind) {
  // Tested before the channel is touched: a refused call sends nothing and leaves the stream as it
  // was.
  if (!may_define(s)) return GVS_STREAM_IN_PROGRESS;
  chanlsys* ch = s->connection->channel;
  // The stream id goes first in the request, then the body from write. The && stops at a failed
  // id, so the body is not written after it.
  int rc = send_request(s->connection, code, [&] { return CH_write_long(ch, s->id) == 0 && write(ch); });
  if (rc == 0) rc = read_status(s->connection);
  // The columns follow the status on the channel, so they are read only when the status is 0. On
  // an error the return below comes before the buffer, kind and state are changed.
  if (rc == 0) rc = read_statement_columns(s, answer);
  if (rc != 0) return rc;
  // The buffer is emptied and turned to reading so that rows of the new statement do not mix with
  // content left from earlier use.
  SB_reset(s->buffer);
  SB_set_type(s->buffer, SB_READING);
  s->oob_taken = 0;
  s->kind = kind;
  // Kind and state are set together, after the whole answer was read. Later calls test the kind
  // when the state is kStateDefined, so a defined state with an old kind would mislead them.
  s->state = kStateDefined;
  return 0;
}

int query(GV_STREAM* s, int16_t count, const char** columns, const GV_SQL_CONSTRUCT* construct) {
  if (const int rc = check_query(count, columns, construct); rc != 0) return rc;
  // The body is the columns, then the construct. The log file query sends the same pair after the
  // log name.
  return define(s, CH_CMD_QueryLayer,
                [&](chanlsys* ch) { return write_column_names(ch, count, columns) && CH_write_construct(ch, construct) == 0; },
                ColumnAnswer::kQuery, kKindLayerQuery);
}

int query_logfile(GV_STREAM* s, const char* logfile, int16_t count, const char** columns,
                  const GV_SQL_CONSTRUCT* construct) {
  if (!logfile) return GVB_INVALID_POINTER;
  // An empty name is refused here, while GV_stream_query_with_info takes an empty name to mean
  // that no log file is used and never comes here with one.
  if (logfile[0] == '\0' || std::strlen(logfile) > kLogNameLimit) return GVB_INVALID_PARAM_VALUE;
  if (const int rc = check_query(count, columns, construct); rc != 0) return rc;
  return define(s, CH_CMD_QueryLogfile,
                [&](chanlsys* ch) {
                  return CH_write_dynamic_string(ch, logfile) == 0 && write_column_names(ch, count, columns) &&
                         CH_write_construct(ch, construct) == 0;
                },
                ColumnAnswer::kShapes, kKindLogQuery);
}

// Checks one filter's own fields (rules 2 to 4 of the spatial constraints).
int check_filter(const GV_SEARCH_FILTER& f, bool old_peer) {
  // The peer's age is tested before the relation text, so an old peer gives the protocol error
  // even when the text is null as well.
  if (f.method == SM_CBM && old_peer) return GVB_PROTOCOL_UNSUPPORTED;
  if (f.method == SM_CBM && !f.relation_text) return GVB_INVALID_POINTER;
  // Accepts the methods from SM_ENVP up to SM_CBM except 14, which lies inside the range but is
  // refused.
  if (f.method < SM_ENVP || f.method == 14 || f.method > SM_CBM) return GVS_INVALID_SEARCH_METHOD;
  // The filter type decides which fields count: a shape filter needs an active shape and its fid
  // is not looked at, while an id filter needs a positive fid and a table name and its shape is
  // not looked at.
  if (f.filter_type == GV_SHAPE_FILTER) {
    if (!f.shape) return GVB_INVALID_POINTER;
    if (GmsShapeIsActive(f.shape) != 1) return GVS_INACTIVE_SHAPE;
    return 0;
  }
  if (f.filter_type == GV_ID_FILTER) {
    if (f.fid <= 0) return GVS_NO_SUCH_ROW;
    if (f.id_table[0] == '\0') return GVS_NO_ID_TABLE;
    return 0;
  }
  return GVS_INVALID_FILTER_TYPE;
}

// Works in four stages: check all arguments and the stream's state, prepare a private copy of the
// filters, send it, and change the stream's row only once the server has accepted. An early return
// from the first two stages sends no constraints and leaves the row's mask words alone.
int set_spatial_constraints(GV_STREAM* s, int16_t order, int32_t masks, int16_t count, const GV_SEARCH_FILTER* filters) {
  if (count < 0 || (masks != 0 && masks != 1) || order < 1 || order > 3) return GVB_INVALID_PARAM_VALUE;
  if (!filters && count > 0) return GVB_INVALID_POINTER;
  const bool old_peer = CH_check_gvb30_protocol(s->connection->channel) != 0;
  const GV_SEARCH_FILTER* first_named = nullptr;
  for (int i = 0; i < count; ++i) {
    const GV_SEARCH_FILTER& f = filters[i];
    // Table and column are named together or both left empty; one without the other is refused.
    if ((f.table[0] == '\0') != (f.column[0] == '\0')) return GVB_INVALID_PARAM_VALUE;
    if (f.table[0] != '\0') {
      // The first filter that names a table sets the pair the later ones must match, ignoring
      // case. With PARCELS/SHAPE, an unnamed filter and parcels/shape the call goes on; a fourth
      // filter on ROADS/SHAPE ends it with GVS_FILTER_TABLES_DIFFER.
      if (!first_named) first_named = &f;
      else if (strcasecmp(first_named->table, f.table) != 0 || strcasecmp(first_named->column, f.column) != 0)
        return GVS_FILTER_TABLES_DIFFER;
    }
    if (const int rc = check_filter(f, old_peer); rc != 0) return rc;
  }
  // Constraints may come before the query or after it is defined, but for a defined stream only
  // when it is a layer or log file query. SQL and fetched rows are turned away by the next test.
  const bool may_set = may_define(s) || (s->state == kStateDefined && (s->kind == kKindLayerQuery || s->kind == kKindLogQuery));
  if (s->state == kStateDefined && !may_set) return GVS_WRONG_STREAM_KIND;
  if (s->state == kStateExecuted || s->state == kStateRow) return GVS_STREAM_IN_PROGRESS;
  if (s->state == kStateDone) return GVS_INVALID_STREAM_STATE;
  // The stream sends a copy whose relation texts are compiled; the caller's filters stay as given.
  std::vector<GV_SEARCH_FILTER> sent(filters, filters + count);
  // One buffer for each filter, sized once. The sent filters point into these buffers, so the
  // vector must not grow and must live until the request has been written.
  std::vector<std::vector<char>> compiled(count);
  for (int i = 0; i < count; ++i) {
    if (sent[i].method != SM_CBM) continue;
    compiled[i].assign(GM_COMPILED_RELATION_SIZE, '\0');
    // One relation that does not compile refuses the whole call, before anything is sent.
    if (GmCompareCompile(sent[i].relation_text, compiled[i].data()) != 0) return GVS_RELATION_NOT_COMPILED;
    sent[i].compiled_relation = compiled[i].data();
  }
  // The copied filters still hold the caller's shape pointers, so the coordinate reference
  // prepared here is the caller's own object, not a copy.
  for (const GV_SEARCH_FILTER& f : sent)
    if (f.filter_type == GV_SHAPE_FILTER && f.shape->coordref)
      if (const int rc = GVS_prepare_coordsys_for_transmission(f.shape->coordref); rc != 0) return rc;
  chanlsys* ch = s->connection->channel;
  // Order on the wire: stream id, search order as a short, mask flag as a long, then the filters
  // with their count.
  int rc = send_request(s->connection, CH_CMD_SetSpatialConstraints, [&] {
    return CH_write_long(ch, s->id) == 0 && CH_write_short(ch, order) == 0 && CH_write_long(ch, masks) == 0 &&
           CH_write_filter_array(ch, count, sent.data()) == 0;
  });
  if (rc == 0) rc = read_status(s->connection);
  // A refused call leaves the server's filters, and so the mask words of each row, as they were.
  if (rc != 0) return rc;
  // The old mask words go now that the new filters are in force. Pointer and count are cleared
  // before the allocation, so a failed calloc leaves an empty pair and not a freed pointer.
  std::free(s->row.extra_values);
  s->row.extra_values = nullptr;
  s->row.extra_count = 0;
  // One 32-bit word for each filter: 3 filters with masks 1 give 12 zeroed bytes. No filters, or
  // masks 0, leave the row without mask words.
  if (count > 0 && masks == 1) {
    s->row.extra_values = static_cast<int32_t*>(std::calloc(static_cast<size_t>(count), sizeof(int32_t)));
    if (!s->row.extra_values) return GVB_CLIENT_NO_MEMORY;
    s->row.extra_count = count;
  }
  return rc;
}

int fetch_row(GV_STREAM* s, const char* table, int32_t row_id, int16_t count, const char** columns) {
  if (row_id <= 0 || count < 1 || count > kMaxColumns) return GVB_INVALID_PARAM_VALUE;
  if (!table) return GVB_INVALID_POINTER;
  if (table[0] == '\0' || std::strlen(table) >= kFetchTableLimit) return GVB_INVALID_PARAM_VALUE;
  if (const int rc = check_column_names(count, columns, 0); rc != 0) return rc;
  // Defining and fetching share one request: define reads the status and columns, and the row
  // itself is still waiting on the channel when it returns.
  int rc = define(s, CH_CMD_FetchRow,
                  [&](chanlsys* ch) {
                    return CH_write_string(ch, table) == 0 && CH_write_long(ch, row_id) == 0 &&
                           write_column_names(ch, count, columns);
                  },
                  ColumnAnswer::kShapes, kKindFetchRow);
  if (rc != 0) return rc;
  // define left the stream in kStateDefined; a fetch skips execution and goes straight to a
  // current row. When the stream fills a log only, no row is read and it is done at once.
  s->state = s->log_only ? kStateDone : kStateRow;
  if (s->log_only) return 0;
  // Storage depends on the columns define has just read, so it comes after define and before the
  // row is read into it.
  rc = allocate_row_storage(s);
  if (rc == 0 && GVS_read_out_of_band_row(s->connection->channel, &s->row, 1) != 0) rc = GVB_NET_FAILURE;
  // Without storage or a complete row there is nothing to offer, so the stream ends instead of
  // claiming a current row.
  if (rc != 0) s->state = kStateDone;
  return rc;
}

}  // namespace

extern "C" {

int GV_stream_prepare_sql(GV_STREAM* stream, const char* sql) {
  return stream_call(stream, [&] {
    if (!sql) return GVB_INVALID_POINTER;
    if (sql[0] == '\0') return GVB_INVALID_PARAM_VALUE;
    return define(stream, CH_CMD_PrepareSql, [&](chanlsys* ch) { return CH_write_dynamic_string(ch, sql) == 0; },
                  ColumnAnswer::kDefinitions, kKindSql);
  });
}

int GV_stream_query(GV_STREAM* stream, int16_t count, const char** columns, const GV_SQL_CONSTRUCT* construct) {
  return stream_call(stream, [&] { return query(stream, count, columns, construct); });
}

int GV_stream_query_logfile(GV_STREAM* stream, const char* logfile, int16_t count, const char** columns,
                            const GV_SQL_CONSTRUCT* construct) {
  return stream_call(stream, [&] { return query_logfile(stream, logfile, count, columns, construct); });
}

int GV_stream_query_with_info(GV_STREAM* stream, const GV_QUERYINFO* info) {
  return stream_call(stream, [&] {
    if (const int rc = GVS_query_info_ok(info); rc != 0) return rc;
    // This test also protects the code below: past it there is at least one column and a construct
    // with at least one table, all with names that are not empty.
    if (!GVS_query_info_is_prepared(info)) return GVS_QUERYINFO_NOT_PREPARED;
    const bool logfile = info->logfile && info->logfile[0];
    const int16_t count = static_cast<int16_t>(info->num_columns);
    const char** columns = const_cast<const char**>(info->columns);
    // The older requests carry the columns, the construct and the log name; the by-clause, query
    // type and entity mask travel only in the full description below.
    if (stream->connection->server_release.protocol_release < kQueryWithInfoRelease)
      return logfile ? query_logfile(stream, info->logfile, count, columns, info->construct)
                     : query(stream, count, columns, info->construct);
    return define(stream, CH_CMD_QueryWithInfo, [&](chanlsys* ch) { return CH_write_query_info(ch, info) == 0; },
                  ColumnAnswer::kQuery, logfile ? kKindLogQuery : kKindLayerQuery);
  });
}

int GV_stream_fetch_row(GV_STREAM* stream, const char* table, int32_t row_id, int16_t count, const char** columns) {
  return stream_call(stream, [&] { return fetch_row(stream, table, row_id, count, columns); });
}

int GV_stream_set_spatial_constraints(GV_STREAM* stream, int16_t search_order, int32_t masks, int16_t count,
                                      const GV_SEARCH_FILTER* filters) {
  return stream_call(stream, [&] { return set_spatial_constraints(stream, search_order, masks, count, filters); });
}

int GV_stream_set_logfile(GV_STREAM* stream, int32_t log_id, int32_t log_only) {
  return stream_call(stream, [&] {
    GV_STREAM* s = stream;
    if (log_id < 0) return GVB_INVALID_PARAM_VALUE;
    // Compares by rank, so the numeric order of the kState constants matters: the executed state
    // and whatever is numbered above it are refused.
    if (s->state >= kStateExecuted) return GVS_STREAM_IN_PROGRESS;
    if (s->state == kStateDefined) {
      const bool write = s->kind == kKindInsert || s->kind == kKindSetRow || s->kind == kKindUpdateRow ||
                         s->kind == kKindUpdateTable;
      // A defined writing statement may have a log attached, but may not be told to fill the log
      // alone.
      if (write && log_only != 0) return GVB_INVALID_PARAM_VALUE;
      if (s->kind == kKindSql) return GVS_WRONG_STREAM_KIND;
    }
    chanlsys* ch = s->connection->channel;
    int rc = send_request(s->connection, CH_CMD_SetLogFile, [&] {
      return CH_write_long(ch, s->id) == 0 && CH_write_long(ch, log_id) == 0 && CH_write_long(ch, log_only) == 0;
    });
    if (rc == 0) rc = read_status(s->connection);
    // Kept only after the server agreed, because fetch_row uses this flag to decide whether a row
    // follows on the channel.
    if (rc == 0) s->log_only = log_only;
    return rc;
  });
}

int GV_stream_set_state(GV_STREAM* stream, int32_t source_state, int32_t differences_state, int32_t differences_type) {
  return stream_call(stream, [&] {
    if (source_state < 0 && source_state != kLatestState) return GVS_INVALID_STATE_ID;
    if (differences_type < 0 || differences_type > kMaxDifferencesType) return GVB_INVALID_PARAM_VALUE;
    // The differences state is checked only when a differences type is given, and the latest-state
    // value is not allowed for it.
    if (differences_type != 0 && differences_state < 0) return GVS_INVALID_STATE_ID;
    if (differences_type != 0 && differences_state == source_state) return GVS_DIFFERENCES_SAME_STATE;
    if (!may_define(stream)) return GVS_STREAM_IN_PROGRESS;
    // With type 0 the caller's differences state is ignored: source 5, differences 9, type 0 is
    // sent as 5, -1, 0.
    const int32_t differences = differences_type == 0 ? -1 : differences_state;
    chanlsys* ch = stream->connection->channel;
    const int rc = send_request(stream->connection, CH_CMD_StreamSetState, [&] {
      return CH_write_long(ch, stream->id) == 0 && CH_write_long(ch, source_state) == 0 &&
             CH_write_long(ch, differences) == 0 && CH_write_long(ch, differences_type) == 0;
    });
    return rc == 0 ? read_status(stream->connection) : rc;
  });
}

// Nothing is sent to the server here; the stream just keeps its own copies. Both copies are made
// before the old ones are released, so a failure leaves the earlier setting in place and the
// caller stays owner of what was passed in.
int GV_stream_set_output_coordref(GV_STREAM* stream, const GV_COORDREF* reference, const struct crs_object* geogtran) {
  return stream_call(stream, [&] {
    GV_STREAM* s = stream;
    if (!reference || GmsCoordRefIsActive(reference) != 1) return GVS_INVALID_COORDREF;
    if (geogtran && !crs_geogtran_p(geogtran)) return GVS_INVALID_GEOGTRAN;
    if (s->state >= kStateExecuted) return GVS_STREAM_IN_PROGRESS;
    if (s->state == kStateDefined && (s->kind == kKindInsert || s->kind == kKindSql || s->kind == kKindSetRow ||
                                      s->kind == kKindUpdateRow || s->kind == kKindUpdateTable))
      return GVS_WRONG_STREAM_KIND;
    GV_COORDREF* copy = nullptr;
    if (const int rc = GmCoordRefCreate(&copy); rc != 0) return GVS_map_shape_error_to_client(rc);
    if (const int rc = GmCoordRefDuplicate(reference, copy); rc != 0) {
      GmCoordRefFree(copy);
      return GVS_map_shape_error_to_client(rc);
    }
    crs_object* transformation = nullptr;
    // A null geogtran is not an error: the clone is skipped, transformation stays null, and the
    // stream's earlier transformation is dropped below.
    if (geogtran && !(transformation = crs_geogtran_clone(geogtran))) {
      GmCoordRefFree(copy);
      return GVB_CLIENT_NO_MEMORY;
    }
    // Released only now, so passing in the stream's present reference still works: it was copied
    // before this free.
    if (s->output_coordref) GmCoordRefFree(s->output_coordref);
    if (s->geogtran) crs_geogtran_del(s->geogtran);
    s->output_coordref = copy;
    s->geogtran = transformation;
    return 0;
  });
}

}  // extern "C"
