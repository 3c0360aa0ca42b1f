// The stream-row receive path fed with a peer's bytes, in the native and the XDR encoding.
// Byte 0: bit 0 the encoding (channel kind 1 and XDR rows, else kind 0 and native rows),
// bits 1-2 the path (a buffer received over the channel and its rows taken; a block handed
// over as received; an out-of-band row; a direct blob), bit 3 coordinate-reference blocks
// before rows, bit 4 shapes with annotation records. Byte 1: extra values (0-2) and the column
// count (1-6); then one byte per column: its type and, for strings, one of a few sizes. The
// rest is the wire (or the block). Rows, coordinate references, blobs and shapes that arrive
// are taken as a receiver takes them, and every received shape is decoded.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "system/anno.h"
#include "system/cfeature.h"
#include "system/chanlsys.h"
#include "system/gvs_buffer.h"
#include "system/strm_buf.h"
#include "system/xdr_transport.h"

namespace {

constexpr int kBlockSize = 4096;
constexpr int32_t kStringSizes[4] = {0, 12, 300, SB_STRING_COLUMN_MAX};

// A channel of the kind whose peer sent the bytes and closed.
struct Peer {
  int sockets[2] = {-1, -1};
  chanlsys* channel = nullptr;
  Peer(int kind, const uint8_t* wire, size_t size) {
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sockets) != 0) return;
    const int room = 1 << 20;
    setsockopt(sockets[1], SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
    size_t sent = 0;
    while (sent < size) {
      const ssize_t n = send(sockets[1], wire + sent, size - sent, MSG_DONTWAIT);
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
    close(sockets[1]);
    channel = CH_create(kind, 0, &sockets[0]);
  }
  ~Peer() {
    CH_destroy(channel);
    if (sockets[0] >= 0) close(sockets[0]);
  }
};

struct Columns {
  std::vector<column_def> defs;
  std::vector<int32_t> extras;
  std::vector<int32_t> flags;
  stream_row row{};
  bool ready = false;

  Columns(const uint8_t* layout, int count, int extra, bool anno) : defs(count), extras(extra + 1), flags(count) {
    for (int i = 0; i < count; ++i) {
      defs[i].column_type = layout[i] % 10;  // 0 is no type: refused where it matters
      defs[i].size = kStringSizes[(layout[i] / 10) % 4];
      flags[i] = anno ? GVS_CF_ANNOTATION : 0;
    }
    row.column_count = static_cast<int16_t>(count);
    row.columns = defs.data();
    row.extra_count = static_cast<int16_t>(extra);
    row.extra_values = extras.data();
    row.compress_flags = flags.data();
    ready = GVS_allocate_row_pointers(&row, 0) == 0;
    for (int i = 0; ready && i < count; ++i)
      if (anno && defs[i].column_type == SB_COLUMN_SHAPE) GVS_anno_create(&static_cast<GmShape*>(row.slots[i])->anno);
  }
  ~Columns() {
    if (ready) GVS_free_row_pointers(&row);
  }

  void decode_shapes() {
    for (int i = 0; i < row.column_count; ++i)
      if (defs[i].column_type == SB_COLUMN_SHAPE && row.indicators[i] == SB_VALUE_PRESENT && row.values[i])
        GVS_feature_uncompress(0, static_cast<GmShape*>(row.values[i]));
  }
};

// Rows as a receiver takes them from a filled buffer, until it runs dry.
void take_rows(strm_buf* buffer, Columns& c, bool coordrefs) {
  GmCoordRef* coordref = nullptr;
  if (GmCoordRefCreate(&coordref) != 0) return;
  for (int n = 0; n < 64; ++n) {
    if (coordrefs) {
      int flags = 0;
      if (SB_get_coordref(&flags, coordref, buffer) != 0) break;
    }
    if (SB_get_row(buffer, &c.row) != 0) break;
    c.decode_shapes();
    for (int i = 0; i < c.row.column_count; ++i) {
      if (c.defs[i].column_type != SB_COLUMN_BLOB) continue;
      sb_blob blob{};
      SB_get_blob(buffer, &c.row, i, &blob);
      std::free(blob.data);
    }
  }
  GmCoordRefFree(coordref);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static void* volatile xdr_linked = reinterpret_cast<void*>(&XDR_create);  // links the XDR transport
  (void)xdr_linked;
  if (size < 2) return 0;
  const uint8_t options = data[0];
  const bool xdr = options & 1;
  const int path = (options >> 1) & 3;
  const bool coordrefs = options & 8;
  const int count = 1 + data[1] % 6;
  const int extra = (data[1] / 6) % 3;
  if (size < 2 + static_cast<size_t>(count)) return 0;
  const uint8_t* wire = data + 2 + count;
  const size_t wire_size = size - 2 - count;
  Columns c(data + 2, count, extra, options & 16);
  if (!c.ready) return 0;
  const int encoding = xdr ? SB_XDR : SB_NATIVE;
  const int kind = xdr ? CH_XDR : CH_SOCKET;

  strm_buf* buffer = nullptr;
  if (SB_init(SB_READING, 0, kBlockSize, 100, encoding, &buffer) != 0) return 0;
  switch (path) {
    case 0: {  // a buffer over the channel, then its rows; an out-of-band one reads its row after it
      Peer p(kind, wire, wire_size);
      if (p.channel && SB_receive_buffer(p.channel, buffer) == 0) {
        if (SB_is_out_of_band(buffer)) {
          if (GVS_read_out_of_band_row(p.channel, &c.row, 1) == 0) c.decode_shapes();
        } else {
          take_rows(buffer, c, coordrefs);
        }
      }
      break;
    }
    case 1: {  // a block as a receiver has it after the transfer's header
      const size_t n = wire_size < static_cast<size_t>(kBlockSize) ? wire_size : kBlockSize;
      buffer->block = static_cast<unsigned char*>(GVS_buffer_alloc(kBlockSize));
      if (buffer->block) {
        std::memcpy(buffer->block, wire, n);
        buffer->bytes_used = buffer->end_of_data = static_cast<int32_t>(n);
        buffer->row_count = 64;
        buffer->last = 1;
        take_rows(buffer, c, coordrefs);
      }
      break;
    }
    case 2: {  // out-of-band rows, one after another
      Peer p(kind, wire, wire_size);
      for (int n = 0; p.channel && n < 8 && GVS_read_out_of_band_row(p.channel, &c.row, n % 2) == 0; ++n)
        c.decode_shapes();
      break;
    }
    default: {  // a direct blob into memory (the record's own block or the caller's), a file or nowhere
      Peer p(kind, wire, wire_size);
      sb_blob blob{};
      if (p.channel) GVS_read_direct_blob(p.channel, 0, 0, -1, &blob);
      std::free(blob.data);
      std::vector<unsigned char> caller(SB_BLOB_SEGMENT_SIZE);
      sb_blob into{0, caller.data(), static_cast<int32_t>(caller.size())};
      if (p.channel) GVS_read_direct_blob(p.channel, 1, 0, -1, &into);
      sb_blob dropped{};
      if (p.channel) GVS_read_direct_blob(p.channel, 0, 1, -1, &dropped);
      break;
    }
  }
  SB_free(buffer);
  return 0;
}
