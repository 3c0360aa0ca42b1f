// Raster-tile buffers over a channel: status, last flag and tile count, then each tile's seven
// header words and its data.
#include <cstring>

#include "system/chanlsys.h"
#include "system/gvb_status.h"
#include "system/gvs_buffer.h"
#include "system/raster_buf.h"
#include "system/so_socket.h"

namespace {

bool ok(int status) { return status == 0; }

int32_t word_at(const unsigned char* at) {
  int32_t value = 0;
  std::memcpy(&value, at, 4);
  return value;
}

// The block holds each tile's header words in host order, which on a socket channel's native
// encoding is their wire form: a whole, consistent block goes out as one write. Any other
// channel (XDR, memory, an intercept log) takes the value-by-value path.
bool send_block_whole(const raster_buf* buffer, chanlsys* channel, int* status) {
  so_transport* const socket = gvb::channel::plain_socket_io(channel);
  if (socket == nullptr) return false;
  int32_t at = 0;
  for (int t = 0; t < buffer->tile_count; ++t) {
    if (buffer->block == nullptr || at + RB_TILE_HEADER_SIZE > buffer->bytes_used) {
      *status = GVB_NET_FAILURE;
      return true;
    }
    const int32_t length = word_at(buffer->block + at);
    if (length < 0) {
      *status = GVB_NET_FAILURE;
      return true;
    }
    at += RB_TILE_HEADER_SIZE + length;
  }
  if (at < 0 || at > buffer->bytes_used) {
    *status = GVB_NET_FAILURE;
    return true;
  }
  unsigned char prefix[12];
  const int32_t words[3] = {buffer->status, buffer->last, buffer->tile_count};
  std::memcpy(prefix, words, sizeof prefix);
  const bool sent = SO_write_bytes(socket, prefix, sizeof prefix) == sizeof prefix &&
                    (at == 0 || SO_write_bytes(socket, buffer->block, at) == at) && SO_flush(socket) == 0;
  *status = sent ? 0 : GVB_NET_FAILURE;
  return true;
}

}  // namespace

extern "C" {

int RB_send_buffer(raster_buf* buffer, chanlsys* channel) {
  if (buffer == nullptr || channel == nullptr) return GVB_INVALID_POINTER;
  if (int status = 0; send_block_whole(buffer, channel, &status)) return status;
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
  // On a plain socket channel the next tile's header words, whose wire form is their form in the
  // block, are read together with this tile's data, straight into their place.
  so_transport* const socket = gvb::channel::plain_socket_io(channel);
  bool header_read = false;
  int32_t at = 0;
  for (int t = 0; t < count; ++t) {
    // Every tile is rebuilt in our own block: one that would not fit it is refused.
    if (buffer->block_size - at < RB_TILE_HEADER_SIZE) return GVB_NET_FAILURE;
    unsigned char* header = buffer->block + at;
    for (int i = 0; i < 7 && !header_read; ++i) {
      int32_t word = 0;
      if (!ok(CH_read_long(channel, &word))) return GVB_NET_FAILURE;
      std::memcpy(header + 4 * i, &word, 4);
    }
    const int32_t length = word_at(header);
    if (length < 0 || length > buffer->block_size - at - RB_TILE_HEADER_SIZE) return GVB_NET_FAILURE;
    const int32_t next = at + RB_TILE_HEADER_SIZE + length;
    header_read = socket && t + 1 < count && buffer->block_size - next >= RB_TILE_HEADER_SIZE;
    if (header_read) {
      const int32_t wanted = length + RB_TILE_HEADER_SIZE;
      if (SO_read_bytes(socket, header + RB_TILE_HEADER_SIZE, wanted) != wanted) return GVB_NET_FAILURE;
    } else if (length > 0 && !ok(CH_read_block(channel, header + RB_TILE_HEADER_SIZE, length))) {
      return GVB_NET_FAILURE;
    }
    at += RB_TILE_HEADER_SIZE + length;
    buffer->bytes_used = at;
    buffer->tile_count = t + 1;
  }
  return 0;
}

}  // extern "C"
