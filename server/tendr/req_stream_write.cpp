// Stream write requests.
#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "tendr/req_answers.h"
#include "tendr/req_stream_names.h"
#include "tendr/stream_update.h"
#include "tendr/stream_write.h"
#include "tendr/tendr_requests.h"
#include "tendr/tendr_stream.h"

namespace {

constexpr int32_t kSystemRowIds = 2;
constexpr const char* kFeatureIdColumn = "GV_ROW_ID";

// The stream a write request names; its errors cleared when the request says so.
int write_stream(server_handle* s, int32_t id, server_stream** st, bool clear) {
  const int rc = stream_find(id, s, st);
  if (rc == 0 && clear) stream_error_clear(*st);
  return rc;
}

// InsertTable: a table whose row ids the system keeps gets its row-id column appended to the
// client's list when the list lacks it (but for a layer's feature-id column); then the worker, the feature-id counters of the
// stream's layers, and the answer: status, registration id and the write column answer.
int insert_table_request(server_handle* s) {
  int32_t id = 0;
  char* table = nullptr;
  ColumnNames columns;
  if (CH_read_long(s->channel, &id) != 0) return answer_status(s, GVB_NET_FAILURE);
  const int table_read = CH_read_dynamic_string(s->channel, &table);
  std::unique_ptr<char, decltype(&std::free)> owned(table, &std::free);
  if (table_read != 0 && table_read != GVB_READ_NO_MEMORY) return answer_status(s, GVB_NET_FAILURE);
  const int read = columns.read(s->channel);
  if (read == GVB_NET_FAILURE) return answer_status(s, GVB_NET_FAILURE);
  if (table_read == GVB_READ_NO_MEMORY) return answer_status(s, GVB_SERVER_NO_MEMORY);
  if (read != 0) return answer_status(s, read);
  if (s->readonly) return answer_status(s, s->readonly_code);
  server_stream* st = nullptr;
  if (const int rc = write_stream(s, id, &st, true); rc != 0) return answer_status(s, rc);
  st->registration = REGISTRATION{};
  if (stream_registration_get(s, table ? table : "", &st->registration) != 0) st->registration = REGISTRATION{};
  int rc = 0;
  const REGISTRATION& r = st->registration;
  // A layer's GV_ROW_ID is written by the insert itself (the feature id of the row's shape).
  if (r.registration_id && (r.object_flags & kSystemRowIds) && r.rowid_column[0] &&
      strcasecmp(r.rowid_column, kFeatureIdColumn) != 0) {
    bool named = false;
    for (const char* name : columns.names) named = named || (name && strcasecmp(name, r.rowid_column) == 0);
    if (!named) {
      char* copy = strdup(r.rowid_column);
      if (!copy) rc = GVB_SERVER_NO_MEMORY;
      else columns.names.push_back(copy);
    }
  }
  if (rc == 0)
    rc = set_insert_table(st, table ? table : "", static_cast<int16_t>(columns.names.size()), columns.names.data());
  if (rc == 0) rc = stream_set_fid_starts(s, st);
  st->server_prepared = 1;
  send_status(s->channel, rc);
  if (rc != 0) return rc;
  if (CH_write_long(s->channel, st->registration.registration_id) != 0 ||
      stream_write_column_info(s->channel, st, STREAM_WRITE_COLUMNS) != 0)
    return GVB_NET_FAILURE;
  return 0;
}

// ExecuteInsertTable: buffered, the worker's exchange alone; direct, the exchange and the status.
// A stream the connection does not hold cannot be followed through its rows: -107 alone.
int execute_insert_table_request(server_handle* s) {
  int32_t id = 0;
  if (CH_read_long(s->channel, &id) != 0) return answer_status(s, GVB_NET_FAILURE);
  server_stream* st = nullptr;
  if (const int rc = write_stream(s, id, &st, false); rc != 0) return answer_status(s, rc);
  if (st->write_mode == STREAM_WRITE_BUFFERED) {
    const int rc = execute_buffered_insert(s->channel, st, 0);
    if (rc == GVB_NET_FAILURE) stream_client_lost(s);
    return rc;
  }
  const int rc = execute_insert_table(s->channel, st);
  if (rc == GVB_NET_FAILURE) stream_client_lost(s);  // the row did not come whole
  return answer_status(s, rc);
}

int set_write_mode_request(server_handle* s) {
  int32_t id = 0, mode = 0;
  if (CH_read_long(s->channel, &id) != 0 || CH_read_long(s->channel, &mode) != 0)
    return answer_status(s, GVB_NET_FAILURE);
  if (s->readonly) return answer_status(s, s->readonly_code);
  server_stream* st = nullptr;
  if (const int rc = write_stream(s, id, &st, true); rc != 0) return answer_status(s, rc);
  return answer_status(s, set_write_mode(st, mode));
}

int flush_buffered_writes_request(server_handle* s) {
  int32_t id = 0;
  if (CH_read_long(s->channel, &id) != 0) return answer_status(s, GVB_NET_FAILURE);
  if (s->readonly) return answer_status(s, s->readonly_code);
  server_stream* st = nullptr;
  if (const int rc = write_stream(s, id, &st, false); rc != 0) return answer_status(s, rc);
  return answer_status(s, flush_buffered_writes(s->channel, st));
}

// The stream's state, differences state and difference kind; no read-only check: reading in
// a state changes nothing.
int stream_set_state_request(server_handle* s) {
  int32_t id = 0, first = 0, second = 0, kind = 0;
  if (CH_read_long(s->channel, &id) != 0 || CH_read_long(s->channel, &first) != 0 ||
      CH_read_long(s->channel, &second) != 0 || CH_read_long(s->channel, &kind) != 0) {
    send_status(s->channel, GVB_NET_FAILURE);
    return GVB_NET_FAILURE;
  }
  server_stream* st = nullptr;
  int status = stream_find(id, s, &st);
  if (status == 0) {
    stream_error_clear(st);
    status = stream_set_state(st, first, second, kind);
  }
  send_status(s->channel, status);
  return status;
}

constexpr request_entry kRequests[] = {
    {59, insert_table_request, "#l D h*D"},        // InsertTable
    {60, execute_insert_table_request, "#l"},              // ExecuteInsertTable
    {61, update_table_request, "#l D h*D D"},      // UpdateTable
    {62, execute_update_request, "#l"},              // ExecuteUpdateTable
    {63, execute_update_request, "#l"},              // ExecuteUpdateRow
    {64, set_row_request, "#l S l h*D"},      // SetRow
    {65, update_row_request, "#l S h*D"},        // UpdateRow
    {66, delete_row_request, "#l S l"},          // DeleteRow
    {67, set_write_mode_request, "#l l"},            // SetWriteMode
    {68, flush_buffered_writes_request, "#l"},              // FlushBufferedWrites
    {118, stream_rows_request, "#l S l*I"},       // StreamCopyStateRows
    {119, stream_set_state_request, "#l l l l"},  // StreamSetState
    {120, stream_rows_request, "#l S l*I"},       // StreamRestoreRows
    {121, stream_rows_request, "#l S l*I"},       // StreamDeleteByIds
    {122, stream_delete_where_request, "#l S D"},         // StreamDeleteWhere
    {123, stream_rows_request, "#l S l*I h"},     // StreamEquivalenceRows
    {124, stream_rows_request, "#l S l*I h"},     // StreamUnequivalenceRows
    {166, update_sdo_dim_table_request, "#l D"},           // UpdateSdoDimTable
    {204, update_row_request, "#l S l*I h*D"},   // UpdateOrdered
};

}  // namespace

std::span<const request_entry> stream_write_requests() { return kRequests; }
