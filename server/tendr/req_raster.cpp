// Raster requests.
#include "tendr/raster_tiles.h"
#include "tendr/tendr_requests.h"

namespace {

constexpr request_entry kRequests[] = {
    {129, nullptr, "c"},          // RasterColumnAlter
    {130, nullptr, "c"},          // RasterColumnCreate
    {131, nullptr, "S S l"},      // RasterColumnDelete
    {132, nullptr, "l"},          // RasterColumnGetById
    {133, nullptr, "S S"},        // RasterColumnGetByName
    {134, nullptr, ""},           // RasterColumnGetList
    {135, nullptr, "S S l l S"},  // RasterColumnGrantAccess
    {136, nullptr, "S S l S"},    // RasterColumnRevokeAccess
    {137, nullptr, "b A"},        // RasterBandAlter
    {138, nullptr, "b B"},        // RasterBandCreate
    {139, nullptr, "l l"},        // RasterBandDelete
    {140, nullptr, "l l"},        // RasterBandGetById
    {141, nullptr, "l l"},        // RasterBandGetList
    {142, nullptr, "a"},          // RasterCreate
    {143, nullptr, "l l"},        // RasterDelete
    {144, nullptr, "l l"},        // RasterGetById
    {145, nullptr, "l l l"},      // RasterAddBand
    {146, nullptr, "l l l"},      // RasterDropBand
    {147, stream_next_raster_buffer_request, "#l"},       // StreamNextRasterBuffer
    {148, stream_set_raster_constraints_request, "#l R"},       // StreamSetRasterConstraints
    {149, stream_query_raster_tile_request, "#l l R"},     // StreamQueryRasterTile
    {209, nullptr, "l l"},        // RasterBandGetStats
    {210, nullptr, "l l"},        // RasterBandGetColorMap
};

}  // namespace

std::span<const request_entry> raster_requests() { return kRequests; }
