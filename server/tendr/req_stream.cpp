// Stream and query requests.
#include <cstdlib>
#include <memory>
#include <vector>

#include "gm/gm81.h"
#include "svrsys/db_stream.h"
#include "system/ch_records.h"
#include "tendr/req_stream_names.h"
#include "tendr/ssa_host.h"
#include "tendr/stream_write.h"
#include "tendr/tendr_requests.h"
#include "tendr/tendr_stream.h"

namespace {

// Serves the requests that create, set up, query, read and close the streams of one client
// connection. A handler typically reads its arguments off the channel, finds the stream by its id,
// calls a worker and sends the worker's status, with results behind it on success. Unless a read
// breaks, the arguments are taken off the channel before the answer starts, since leftovers would
// be read as the start of the next request. The table at the end ties request numbers to handlers,
// and stream_requests hands it out.
int answer(server_handle* s, int status) {
  send_status(s->channel, status);
  return status;
}

// The stream a request names, its errors cleared when the request says so; -107 otherwise.
int lookup(server_handle* s, int32_t id, server_stream** st, bool clear) {
  const int rc = stream_find(id, s, st);
  // The stream is touched only after a successful find; on failure the caller's pointer is not to
  // be used.
  if (rc == 0 && clear) stream_error_clear(*st);
  return rc;
}

// Owns what CH_read_construct fills in. The value starts zeroed and is released by the destructor,
// so a handler may return at any point, even before the read.
struct Construct {
  GV_SQL_CONSTRUCT value{};
  ~Construct() { GVS_construct_release(&value); }
};

// The same ownership for a query info: workers get a pointer to the value, which stays valid only
// until the handler holding this object returns.
struct QueryInfo {
  GV_QUERYINFO value{};
  ~QueryInfo() { GVS_queryinfo_release(&value); }
};

int create_stream(server_handle* s) {
  server_stream* st = nullptr;
  // The buffer form follows the channel: an XDR channel gets an XDR stream, any other a native
  // one.
  const int rc = stream_create(s, &st, CH_is_xdr_type(s->channel) ? SB_XDR : SB_NATIVE);
  if (rc != 0) {
    // A failed creation can still hand back a stream, which is freed here by its id before the
    // status is answered.
    if (st) stream_free(s, st->stream_id);
    return answer(s, rc);
  }
  // Success sends no status, just five longs: the new stream's id, then the connection's sizes 0,
  // 1, 2 and 9. Only a failure is answered with a status.
  for (int32_t word : {st->stream_id, s->stream_sizes[0], s->stream_sizes[1], s->stream_sizes[2], s->stream_sizes[9]})
    if (CH_write_long(s->channel, word) != 0) return GVB_NET_FAILURE;
  return 0;
}

int delete_stream(server_handle* s) {
  int32_t id = 0;
  if (CH_read_long(s->channel, &id) != 0) return answer(s, GVB_NET_FAILURE);
  // No lookup comes first; the id goes straight to stream_free, whose result is the answer.
  return answer(s, stream_free(s, id));
}

int close_stream(server_handle* s) {
  int32_t id = 0, reset_all = 0;
  if (CH_read_long(s->channel, &id) != 0 || CH_read_long(s->channel, &reset_all) != 0)
    return answer(s, GVB_NET_FAILURE);
  server_stream* st = nullptr;
  if (const int rc = lookup(s, id, &st, false); rc != 0) return answer(s, rc);
  return answer(s, stream_close(st, reset_all));
}

int set_stream_spec(server_handle* s) {
  int32_t spec[TENDR_STREAM_SIZE_WORDS];
  // All words arrive in a local array before stream_set_spec runs, so a read that breaks halfway
  // leaves the connection's sizes as they were.
  for (int32_t& word : spec)
    if (CH_read_long(s->channel, &word) != 0) return answer(s, GVB_NET_FAILURE);
  return answer(s, stream_set_spec(s, spec));
}

// The connection's stream buffer sizes, ten longs and no status.
int get_stream_sizes(server_handle* s) {
  for (int32_t word : s->stream_sizes)
    if (CH_write_long(s->channel, word) != 0) return GVB_NET_FAILURE;
  return 0;
}

int prepare_sql_request(server_handle* s) {
  int32_t id = 0;
  char* text = nullptr;
  if (CH_read_long(s->channel, &id) != 0) return answer(s, GVB_NET_FAILURE);
  const int read = CH_read_dynamic_string(s->channel, &text);
  // Takes ownership before the read's result is checked, so the text is freed on each return
  // below; free accepts null.
  std::unique_ptr<char, decltype(&std::free)> owned(text, &std::free);
  if (read != 0) return answer(s, read == GVB_READ_NO_MEMORY ? GVB_SERVER_NO_MEMORY : GVB_NET_FAILURE);
  server_stream* st = nullptr;
  if (const int rc = lookup(s, id, &st, true); rc != 0) return answer(s, rc);
  // An empty statement can arrive as a null pointer, so the worker is given an empty string
  // instead.
  const int rc = prepare_sql(st, text ? text : "");
  send_status(s->channel, rc);
  // The column definitions follow a zero status only. If writing them fails, the status is already
  // out, so the failure is just returned and no second status is sent.
  if (rc == 0 && CH_write_column_def(s->channel, st->row.column_count, st->columns) != 0) return GVB_NET_FAILURE;
  return rc;
}

// A request of the stream id alone whose worker writes the whole answer: ExecuteSql and
// ExecuteSpatialQuery (errors cleared), NextBuffer.
int channel_worker_request(server_handle* s, bool clear, int (*worker)(chanlsys*, server_stream*)) {
  int32_t id = 0;
  if (CH_read_long(s->channel, &id) != 0) return answer(s, GVB_NET_FAILURE);
  server_stream* st = nullptr;
  if (const int rc = lookup(s, id, &st, clear); rc != 0) return answer(s, rc);
  // From here the worker owns the answer. Sending a status here as well would put an extra word on
  // the channel.
  return worker(s->channel, st);
}

// Clears the stream's old errors before running, unlike the fetch of the next buffer, which leaves
// them in place.
int execute_request(server_handle* s) { return channel_worker_request(s, true, execute_query); }

int send_blob_request(server_handle* s) {
  int32_t id = 0;
  int16_t column = 0;
  if (CH_read_long(s->channel, &id) != 0 || CH_read_short(s->channel, &column) != 0)
    return answer(s, GVB_NET_FAILURE);
  server_stream* st = nullptr;
  if (const int rc = lookup(s, id, &st, false); rc != 0) {
    // In the blob's own form, as a failed read ends it: a closing piece whose last word is the
    // status, then the end record; a client reading segments stops there and knows why.
    if (CH_write_blob_seg(s->channel, nullptr, 0, rc) != 0 || CH_write_blob_end(s->channel, 0, 1) != 0)
      return GVB_NET_FAILURE;
    return rc;
  }
  return send_blob(st, s->channel, column);
}

int next_buffer_request(server_handle* s) { return channel_worker_request(s, false, next_buffer); }

// Answers a query set-up: the status, then the columns on success.
int answer_query(server_handle* s, server_stream* st, int status, bool query_form) {
  send_status(s->channel, status);
  // The form picks the column layout the client expects, so it has to match the request being
  // answered. A failed write replaces the zero status in the return value.
  if (status == 0 && stream_write_column_info(s->channel, st, query_form ? STREAM_QUERY_COLUMNS : STREAM_COLUMNS) != 0) return GVB_NET_FAILURE;
  return status;
}

// QueryLayer and QueryLogfile: the stream id, the log file's name (QueryLogfile), the column
// names and the construct; then the query set up by its worker and answered.
int query_request(server_handle* s, bool through_logfile) {
  int32_t id = 0;
  char* name = nullptr;
  ColumnNames columns;
  Construct construct;
  if (CH_read_long(s->channel, &id) != 0 || (through_logfile && CH_read_dynamic_string(s->channel, &name) != 0))
    return answer(s, GVB_NET_FAILURE);
  std::unique_ptr<char, decltype(&std::free)> owned(name, &std::free);
  // A name problem other than a broken read is held back until the construct has been read too.
  // With three names of which the second is empty, two are kept, read is -66, the construct is
  // still taken off the channel, and only then is -66 answered.
  const int read = columns.read(s->channel);
  if (read == GVB_NET_FAILURE || CH_read_construct(s->channel, &construct.value) != 0)
    return answer(s, GVB_NET_FAILURE);
  if (read != 0) return answer(s, read);
  server_stream* st = nullptr;
  if (const int rc = lookup(s, id, &st, true); rc != 0) return answer(s, rc);
  // This query only borrows: its column array and construct belong to the locals above and are
  // gone when the function returns. It has no release wrapper, which would free them twice.
  GV_QUERYINFO query{};
  query.num_columns = static_cast<int32_t>(columns.names.size());
  query.columns = columns.names.data();
  query.construct = &construct.value;
  query.query_type = GV_QUERYINFO_TYPE_DEFAULT;
  if (!through_logfile) return answer_query(s, st, query_layer(st, &query), true);
  const int rc = query_logfile(st, &query, name ? name : "");
  // Set whether or not the set-up succeeded, and before the answer is written.
  st->server_prepared = 1;
  return answer_query(s, st, rc, false);
}

int query_layer_request(server_handle* s) { return query_request(s, false); }
int query_logfile_request(server_handle* s) { return query_request(s, true); }

int set_spatial_constraints_request(server_handle* s) {
  int32_t id = 0, wanted = 0;
  int16_t order = 0, count = 0;
  GVS_SEARCH_FILTER* filters = nullptr;
  if (CH_read_long(s->channel, &id) != 0 || CH_read_short(s->channel, &order) != 0 ||
      CH_read_long(s->channel, &wanted) != 0)
    return answer(s, GVB_NET_FAILURE);
  server_stream* st = nullptr;
  // The result is kept rather than answered at once, because the filters are still on the channel
  // and must be read even for an unknown stream.
  const int found = lookup(s, id, &st, true);
  // A refused call keeps the old filters, so it keeps their mask flag too: the client goes on
  // reading the mask words of the filters the stream still has.
  const int32_t kept_wanted = found == 0 ? st->filter_results_wanted : 0;
  // The new flag is in place while set_spatial_constraints runs, and both failure paths below put
  // the old one back. If the stream holds 1 and a request with 0 is refused, it ends with 1 again.
  if (found == 0) st->filter_results_wanted = wanted;
  const int read = CH_read_filter_array(s->channel, &count, &filters);
  if (read != 0) {
    if (found == 0) st->filter_results_wanted = kept_wanted;
    // A filter refused in step answers its own status; only a broken read is the network's.
    return answer(s, read == GVB_READ_NO_MEMORY    ? GVB_SERVER_NO_MEMORY
                     : read == GVB_CHANNEL_FAILURE ? GVB_NET_FAILURE
                                                   : read);
  }
  // An unknown stream skips the worker but still reaches the clean-up below, which frees the
  // filters just read.
  int rc = found != 0 ? found : set_spatial_constraints(st, order, count, filters);
  if (rc != 0) {
    // Filters are freed here only on failure. After success they are left alone, because the
    // stream now uses them.
    stream_filters_free(count, filters);
    if (found == 0) st->filter_results_wanted = kept_wanted;
  }
  return answer(s, rc);
}

int fetch_row_request(server_handle* s) {
  int32_t id = 0, feature_id = 0;
  char table[260];
  ColumnNames columns;
  if (CH_read_long(s->channel, &id) != 0 || CH_read_string(s->channel, table, sizeof table) != 0 ||
      CH_read_long(s->channel, &feature_id) != 0)
    return answer(s, GVB_NET_FAILURE);
  const int read = columns.read(s->channel);
  // The names are the last argument, so any name error can be answered at once with nothing left
  // unread.
  if (read != 0) return answer(s, read);
  server_stream* st = nullptr;
  if (const int rc = lookup(s, id, &st, false); rc != 0) return answer(s, rc);
  // The narrowing cannot overflow: the names arrived under a non-negative 16-bit count, and no
  // more than that many are kept.
  const int rc = fetch_row(s->channel, st, table, feature_id, static_cast<int16_t>(columns.names.size()),
                           columns.names.data());
  // The row follows only when both the zero status and the column descriptions went out; otherwise
  // the client would get row data it cannot interpret.
  if (answer_query(s, st, rc, false) != 0) return rc;
  // The status has already been sent as 0, so a connection lost during the row is reported through
  // stream_client_lost and the return value stays 0.
  if (out_of_band_row_send(s->channel, st) == GVB_NET_FAILURE) stream_client_lost(s);
  return rc;
}

int set_log_file(server_handle* s) {
  int32_t id = 0, descriptor = 0, flag = 0;
  if (CH_read_long(s->channel, &id) != 0 || CH_read_long(s->channel, &descriptor) != 0 ||
      CH_read_long(s->channel, &flag) != 0)
    return answer(s, GVB_NET_FAILURE);
  server_stream* st = nullptr;
  if (const int rc = lookup(s, id, &st, true); rc != 0) return answer(s, rc);
  return answer(s, stream_set_auto_log(st, descriptor, flag));
}

// The stream id and the query info of a request, and the stream they name; a failure is
// answered and returned.
int read_stream_query(server_handle* s, QueryInfo& info, server_stream** st) {
  int32_t id = 0;
  // The query info belongs to the caller's object, which releases it even if this read fails
  // partway.
  if (CH_read_long(s->channel, &id) != 0 || CH_read_query_info(s->channel, &info.value) != 0)
    return answer(s, GVB_NET_FAILURE);
  if (const int rc = lookup(s, id, st, true); rc != 0) return answer(s, rc);
  return 0;
}

int query_with_info(server_handle* s) {
  QueryInfo info;
  server_stream* st = nullptr;
  // A non-zero result has been answered already, so it is returned without sending another status.
  if (const int rc = read_stream_query(s, info, &st); rc != 0) return rc;
  // Overrides whatever query type the client sent.
  info.value.query_type = GV_QUERYINFO_TYPE_DEFAULT;
  // A null or empty log file name means a plain layer query; only a name with at least one
  // character goes to query_logfile.
  const int rc = info.value.logfile && info.value.logfile[0] ? query_logfile(st, &info.value, info.value.logfile)
                                                             : query_layer(st, &info.value);
  st->server_prepared = 1;
  return answer_query(s, st, rc, true);
}

// The statistics over a query: the stream id and the query info, the worker, its status and on
// success its results; the stream is reset afterwards, whatever the answer.
template <class Worker>
int statistics_request(server_handle* s, Worker worker) {
  QueryInfo info;
  server_stream* st = nullptr;
  if (const int rc = read_stream_query(s, info, &st); rc != 0) return rc;
  // The worker sends the complete answer itself. Its status is what the caller gets; the result of
  // the close that follows is not used.
  const int rc = worker(st, &info.value);
  stream_close(st, 0);
  return rc;
}

int calc_layer_envelope_request(server_handle* s) {
  return statistics_request(s, [s](server_stream* st, const GV_QUERYINFO* query) {
    GV_ENVELOPE envelope{};
    double zmin = 0, zmax = 0;
    const int rc = calc_layer_envelope(st, query, &envelope, &zmin, &zmax);
    send_status(s->channel, rc);
    // The order on the channel is fixed: minimum x and y, maximum x and y, then the z range.
    // Nothing follows a non-zero status.
    if (rc == 0)
      for (double value : {envelope.minx, envelope.miny, envelope.maxx, envelope.maxy, zmin, zmax})
        if (CH_write_lfloat(s->channel, value) != 0) break;
    return rc;
  });
}

int calc_layer_stats_request(server_handle* s) {
  return statistics_request(s, [s](server_stream* st, const GV_QUERYINFO* query) {
    LAYER_STATS stats{};
    const int rc = calc_layer_stats(st, query, &stats);
    send_status(s->channel, rc);
    if (rc == 0) CH_write_gv_layer_stats(s->channel, &stats);
    return rc;
  });
}

// Reads its own arguments instead of using read_stream_query, because the column name and mask lie
// between the stream id and the query info, and the distinct limit comes after it.
int calc_attribute_stats_request(server_handle* s) {
  int32_t id = 0, mask = 0, max_distinct = 0;
  char* column = nullptr;
  QueryInfo info;
  // The chain stops at the first failed read. The column name is taken into ownership right after
  // it, so a name that arrived before a later failure is still freed.
  const bool read = CH_read_long(s->channel, &id) == 0 && CH_read_dynamic_string(s->channel, &column) == 0 &&
                    CH_read_long(s->channel, &mask) == 0 && CH_read_query_info(s->channel, &info.value) == 0 &&
                    CH_read_long(s->channel, &max_distinct) == 0;
  std::unique_ptr<char, decltype(&std::free)> owned(column, &std::free);
  if (!read) return answer(s, GVB_NET_FAILURE);
  server_stream* st = nullptr;
  if (const int rc = lookup(s, id, &st, true); rc != 0) return answer(s, rc);
  int32_t column_size = 0;
  GV_COLUMN_STATS stats{};
  const int rc = calc_attribute_stats(st, column ? column : "", mask, &info.value, max_distinct, &column_size, &stats);
  send_status(s->channel, rc);
  // A cut distinct list is a non-zero status that still carries results, so the statistics are
  // written for it as for success. Other statuses go out alone.
  if (rc == 0 || rc == TENDR_DISTINCT_LIST_CUT) write_attribute_stats(s->channel, mask, column_size, &stats);
  // The distinct values are needed until the write above is done, and are released here whether or
  // not they were sent.
  GV_free_distinct_values(stats.distinct_values);
  stream_close(st, 0);
  return rc;
}

// Each entry holds the request number, its handler and the arguments in the order the handler
// reads them, so a change to the reads needs the same change here. In entry 57, "#l S l h*D" is
// the stream id, the table name, the feature id, then a short count and that many dynamic strings.
constexpr request_entry kRequests[] = {
    {44, create_stream, ""},                          // CreateStream
    {45, delete_stream, "#l"},                        // DeleteStream
    {46, close_stream, "#l l"},                       // CloseStream
    {47, set_stream_spec, "llllllllll"},              // SetStreamSpec
    {48, get_stream_sizes, ""},                       // GetStreamSpec
    {49, prepare_sql_request, "#l D"},                // PrepareSql
    {50, execute_request, "#l"},                      // ExecuteSql
    {51, send_blob_request, "#l h"},                  // SendBlob
    {52, next_buffer_request, "#l"},                  // NextBuffer
    {53, query_layer_request, "#l h*D C"},            // QueryLayer
    {54, execute_request, "#l"},                      // ExecuteSpatialQuery
    {55, set_spatial_constraints_request, "#l h l F"},// SetSpatialConstraints
    {56, query_logfile_request, "#l D h*D C"},        // QueryLogfile
    {57, fetch_row_request, "#l S l h*D"},            // FetchRow
    {58, set_log_file, "#l l l"},                     // SetLogFile
    {126, invoke_ssa_request, "#l h h P S"},             // StreamInvokeSsa
    {127, set_ssa_filter_request, "#l S D"},             // StreamSetSsaFilter
    {128, ssa_execute_request, "#l"},                    // SsaExecute
    {189, calc_attribute_stats_request, "#l D l Q l"},                     // StreamCalcAttributeStats
    {190, calc_layer_envelope_request, "#l Q"},       // StreamCalcLayerEnvelope
    {191, calc_layer_stats_request, "#l Q"},          // StreamCalcLayerStats
    {214, query_with_info, "#l Q"},                   // QueryWithInfo
};

}  // namespace

// The span points into a constant array with static lifetime, so callers may keep it without
// copying.
std::span<const request_entry> stream_requests() { return kRequests; }
