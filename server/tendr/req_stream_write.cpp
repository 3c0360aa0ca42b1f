// Stream write requests.
#include "tendr/stream_update.h"
#include "tendr/tendr_requests.h"
#include "tendr/tendr_stream.h"

namespace {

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
    {59, nullptr, "#l D h*D"},        // InsertTable
    {60, nullptr, "#l"},              // ExecuteInsertTable
    {61, nullptr, "#l D h*D D"},      // UpdateTable
    {62, nullptr, "#l"},              // ExecuteUpdateTable
    {63, nullptr, "#l"},              // ExecuteUpdateRow
    {64, nullptr, "#l S l h*D"},      // SetRow
    {65, nullptr, "#l S h*D"},        // UpdateRow
    {66, delete_row_request, "#l S l"},          // DeleteRow
    {67, nullptr, "#l l"},            // SetWriteMode
    {68, nullptr, "#l"},              // FlushBufferedWrites
    {118, stream_rows_request, "#l S l*I"},       // StreamCopyStateRows
    {119, stream_set_state_request, "#l l l l"},  // StreamSetState
    {120, stream_rows_request, "#l S l*I"},       // StreamRestoreRows
    {121, stream_rows_request, "#l S l*I"},       // StreamDeleteByIds
    {122, stream_delete_where_request, "#l S D"},         // StreamDeleteWhere
    {123, stream_rows_request, "#l S l*I h"},     // StreamEquivalenceRows
    {124, stream_rows_request, "#l S l*I h"},     // StreamUnequivalenceRows
    {166, update_sdo_dim_table_request, "#l D"},           // UpdateSdoDimTable
    {204, nullptr, "#l S l*I h*D"},   // UpdateOrdered
};

}  // namespace

std::span<const request_entry> stream_write_requests() { return kRequests; }
