// The raster calls of streams and the raster constraint calls, as the raster client publishes
// them: the client library holds their code and offers it to this library only as named
// services. A read-mode raster attribute's fetched bands are released here when a stream
// reuses the record.
#include "raster/rast_records.h"

namespace {

void release_bands(GV_RASTERATTR* attr) {
  GV_rasterband_free_info_list(attr->band_count, attr->bands);
  attr->bands = nullptr;
  attr->band_count = 0;
}

// The client library learns how to release a record's bands as soon as this library is loaded.
[[maybe_unused]] const bool kReleaseKnown = (GVS_set_rasterattr_release(release_bands), true);

}  // namespace

extern "C" {

int GV_rasconstraint_create(GV_RASCONSTRAINT** constraint) { return GVS_client_rasconstraint_create(constraint); }
int GV_rasconstraint_reset(GV_RASCONSTRAINT* constraint) { return GVS_client_rasconstraint_reset(constraint); }
void GV_rasconstraint_free(GV_RASCONSTRAINT* constraint) { GVS_client_rasconstraint_free(constraint); }
int GV_rasconstraint_set_bands(GV_RASCONSTRAINT* constraint, int32_t count, const int32_t* numbers) {
  return GVS_client_rasconstraint_set_bands(constraint, count, numbers);
}
int GV_rasconstraint_set_level(GV_RASCONSTRAINT* constraint, int32_t level) {
  return GVS_client_rasconstraint_set_level(constraint, level);
}
int GV_rasconstraint_set_interleave(GV_RASCONSTRAINT* constraint, int32_t interleave) {
  return GVS_client_rasconstraint_set_interleave(constraint, interleave);
}
int GV_rasconstraint_set_envelope(GV_RASCONSTRAINT* constraint, int32_t first_column, int32_t first_row,
                                  int32_t last_column, int32_t last_row) {
  return GVS_client_rasconstraint_set_envelope(constraint, first_column, first_row, last_column, last_row);
}
int GV_stream_set_raster_constraint(GV_STREAM* stream, GV_RASCONSTRAINT* constraint) {
  return GVS_client_stream_set_raster_constraint(stream, constraint);
}
int GV_stream_query_raster_tile(GV_STREAM* stream, const GV_RASCONSTRAINT* constraint) {
  return GVS_client_stream_query_raster_tile(stream, constraint);
}
int GV_stream_get_raster(GV_STREAM* stream, int16_t column, GV_RASTERATTR* attr) {
  return GVS_client_stream_get_raster(stream, column, attr);
}
int GV_stream_get_raster_tile(GV_STREAM* stream, GV_RASTILEINFO* tile) {
  return GVS_client_stream_get_raster_tile(stream, tile);
}
int GV_stream_last_inserted_raster_id(GV_STREAM* stream, int32_t* raster_id) {
  return GVS_client_stream_last_inserted_raster_id(stream, raster_id);
}

}  // extern "C"
