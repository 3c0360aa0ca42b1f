// Stream and query requests.
#include "tendr/tendr_requests.h"

namespace {

// The connection's stream buffer sizes, ten longs and no status.
int get_stream_sizes(server_handle* s) {
  for (int32_t word : s->stream_sizes)
    if (CH_write_long(s->channel, word) != 0) return GVB_NET_FAILURE;
  return 0;
}

constexpr request_entry kRequests[] = {
    {44, nullptr, ""},           // CreateStream
    {45, nullptr, "#l"},         // DeleteStream
    {46, nullptr, "#l l"},       // CloseStream
    {47, nullptr, "llllllllll"}, // SetStreamSpec
    {48, get_stream_sizes, ""},   // GetStreamSpec
    {49, nullptr, "#l D"},       // PrepareSql
    {50, nullptr, "#l"},         // ExecuteSql
    {51, nullptr, "#l h"},       // SendBlob
    {52, nullptr, "#l"},         // NextBuffer
    {53, nullptr, "#l h*D C"},   // QueryLayer
    {54, nullptr, "#l"},         // ExecuteSpatialQuery
    {55, nullptr, "#l h l F"},   // SetSpatialConstraints
    {56, nullptr, "#l D h*D C"}, // QueryLogfile
    {57, nullptr, "#l S l h*D"}, // FetchRow
    {58, nullptr, "#l l l"},     // SetLogFile
    {126, nullptr, "#l h h P S"},// StreamInvokeSsa
    {127, nullptr, "#l S D"},    // StreamSetSsaFilter
    {128, nullptr, "#l"},        // SsaExecute
    {189, nullptr, "#l D l Q l"},// StreamCalcAttributeStats
    {190, nullptr, "#l Q"},      // StreamCalcLayerEnvelope
    {191, nullptr, "#l Q"},      // StreamCalcLayerStats
    {214, nullptr, "#l Q"},      // QueryWithInfo
};

}  // namespace

std::span<const request_entry> stream_requests() { return kRequests; }
