// The server library's own fetch of one raster's tiles (raster column 1, every band), in the
// benchmark's process: the time it takes and the sums the other ways are compared by.
#ifndef GVB_BENCH_RASTER_LIBRARY_H
#define GVB_BENCH_RASTER_LIBRARY_H

#include <cstdio>
#include <cstdlib>

#include "bench_raster_peer.h"
#include "svrsys/db_stream.h"
#include "svrsys/layer/layer_raster_tiles.h"

namespace benchrasterlibrary {

// Seconds to fetch the tiles through a stream whose raster buffers hold `buffer_size` bytes.
inline double fetch_tiles(DB_INSTANCE* instance, int32_t buffer_size, benchrasterpeer::Sums* sums) {
  DB_STREAM_SPEC settings{};
  settings.values[DB_STREAM_RASTER_BUFFER_SLOT] = buffer_size;
  DB_STREAM* stream = nullptr;
  DB_stream_init(&stream, instance, DB_STREAM_USER_TAG{"GVB", {}}, settings);
  stream->rastercolumn_id = 1;
  auto* c = static_cast<GV_RASCONSTRAINT*>(std::calloc(1, sizeof(GV_RASCONSTRAINT)));
  c->num_bands = GV_RASCONSTRAINT_ALL_BANDS;
  const auto start = benchrasterpeer::Clock::now();
  int status = DB_stream_set_raster_constraint(stream, c, 0, 0);
  if (status == 0) status = DB_stream_init_raster_query(stream);
  if (status != 0) {
    std::fprintf(stderr, "library tile query: %d %s\n", status, stream->xerr.message);
    std::exit(1);
  }
  GV_RASTILEINFO tile{};
  while ((status = DB_stream_fetch_tile(stream, 1, &tile)) == 0)
    benchrasterpeer::add(*sums, tile.row, tile.column, tile.data, tile.data_length);
  const double t = benchrasterpeer::seconds_since(start);
  if (status != -4) {
    std::fprintf(stderr, "library tile fetch ended with %d\n", status);
    std::exit(1);
  }
  DB_stream_free(stream);
  std::free(stream);
  return t;
}

}  // namespace benchrasterlibrary

#endif
