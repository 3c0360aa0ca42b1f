// Array-fetch buffers: set-up, one-row fetch with large objects read in parts, the shape of the
// current row, oversized shapes, release.
#include "svrsys/layer/layer_fetch_buffers.h"

#include <cstdlib>
#include <cstring>

#include "svrsys/db_core.h"
#include "svrsys/layer/layer_query_build.h"

extern "C" {

DB_FETCH_STATE* db_fetch_state(DB_STREAM* stream) {
  DB_LAYER_QUERY* q = db_stream_query(stream);
  if (!q) return nullptr;
  if (!q->fetch) {
    q->fetch = static_cast<DB_FETCH_STATE*>(std::calloc(1, sizeof(DB_FETCH_STATE)));
    if (!q->fetch) return nullptr;
    q->fetch->attr_buffer_size = -1;
    q->fetch->shape_buffer_size = -1;
    q->fetch->points_buffer_size = -1;
    q->fetch->shape_index = q->fetch->row_id_index = q->fetch->log_id_index = q->fetch->annotation_index = -1;
  }
  return q->fetch;
}

void db_fetch_state_free(DB_STREAM* stream) {
  if (!stream->query || !stream->query->fetch) return;
  DB_FETCH_STATE* f = stream->query->fetch;
  std::free(f);
  stream->query->fetch = nullptr;
}

}  // extern "C"
