// Raster-tile buffers over a channel: status, last flag and tile count, then each tile's seven
// header words and its data.
#include <cstring>

#include "system/chanlsys.h"
#include "system/gvb_status.h"
#include "system/gvs_buffer.h"
#include "system/raster_buf.h"

namespace {

bool ok(int status) { return status == 0; }

int32_t word_at(const unsigned char* at) {
  int32_t value = 0;
  std::memcpy(&value, at, 4);
  return value;
}

}  // namespace

extern "C" {

int RB_send_buffer(raster_buf* buffer, chanlsys* channel) {
  if (buffer == nullptr || channel == nullptr) return GVB_INVALID_POINTER;
  if (!ok(CH_write_long(channel, buffer->status)) || !ok(CH_write_long(channel, buffer->last)) ||
      !ok(CH_write_long(channel, buffer->tile_count)))
    return GVB_NET_FAILURE;
  int32_t at = 0;
  for (int t = 0; t < buffer->tile_count; ++t) {
    if (buffer->block == nullptr || at + RB_TILE_HEADER_SIZE > buffer->bytes_used)
      return GVB_NET_FAILURE;
    const unsigned char* header = buffer->block + at;
    for (int i = 0; i < 7; ++i)
      if (!ok(CH_write_long(channel, word_at(header + 4 * i)))) return GVB_NET_FAILURE;
    const int32_t length = word_at(header);
    if (length > 0 && !ok(CH_write_block(channel, header + RB_TILE_HEADER_SIZE, length)))
      return GVB_NET_FAILURE;
    at += RB_TILE_HEADER_SIZE + length;
  }
  return ok(CH_flush(channel)) ? 0 : GVB_NET_FAILURE;
}

int RB_receive_buffer(raster_buf* buffer, chanlsys* channel) {
  if (buffer == nullptr || channel == nullptr) return GVB_INVALID_POINTER;
  if (const int rc = gvs_ensure_block(&buffer->block, buffer->block_size,
                                      "buffer_alloc raster buffer block");
      rc != 0)
    return rc;
  int32_t status = 0, last = 0, count = 0;
  if (!ok(CH_read_long(channel, &status)) || !ok(CH_read_long(channel, &last)) ||
      !ok(CH_read_long(channel, &count)) || count < 0)
    return GVB_NET_FAILURE;
  buffer->status = status;
  buffer->last = last ? 1 : 0;
  buffer->tile_count = 0;
  buffer->cursor = 0;
  buffer->bytes_used = 0;
  buffer->tile_start = -1;
  int32_t at = 0;
  for (int t = 0; t < count; ++t) {
    // Every tile is rebuilt in our own block: one that would not fit it is refused.
    if (buffer->block_size - at < RB_TILE_HEADER_SIZE) return GVB_NET_FAILURE;
    unsigned char* header = buffer->block + at;
    for (int i = 0; i < 7; ++i) {
      int32_t word = 0;
      if (!ok(CH_read_long(channel, &word))) return GVB_NET_FAILURE;
      std::memcpy(header + 4 * i, &word, 4);
    }
    const int32_t length = word_at(header);
    if (length < 0 || length > buffer->block_size - at - RB_TILE_HEADER_SIZE) return GVB_NET_FAILURE;
    if (length > 0 && !ok(CH_read_block(channel, header + RB_TILE_HEADER_SIZE, length)))
      return GVB_NET_FAILURE;
    at += RB_TILE_HEADER_SIZE + length;
    buffer->bytes_used = at;
    buffer->tile_count = t + 1;
  }
  return 0;
}

}  // extern "C"
