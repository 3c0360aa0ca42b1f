// The native channel reader fed with a peer's bytes. Byte 0 gives the number of reads, byte 1
// options (bit 0 shapes with an annotation record, bit 1 a shape buffer left by an earlier,
// larger feature), the next bytes which value each read takes; the rest is what the peer sent.
// The same reads run twice: through the native encoders over the bytes in memory (a byte
// stream, as a socket is), and through a socket channel whose peer sends the bytes and closes.
// A compressed feature that is read is decoded; a feature that is read is dumped as the
// intercept log dumps it (its arrays sized by the geometry library's counts). (The memory transports hand each read a whole
// write, so their readers allocate a variable part at once; their peers are local processes
// of the instance's own user.)
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "system/anno.h"
#include "system/cfeature.h"
#include "system/ch_dump.h"
#include "system/ch_records.h"
#include "system/chanlsys.h"
#include "system/gvb_query_records.h"
#include "system/so_native.h"
#include "system/so_records.h"

namespace native = gvb::native;

namespace {

constexpr int kReadKinds = 20;

// Bytes in memory as a transport: reads take from the front until they run out.
struct Bytes {
  const uint8_t* data;
  size_t left;
};

int32_t read_bytes(void* t, void* buffer, int32_t count) {
  auto* b = static_cast<Bytes*>(t);
  if (count < 0 || static_cast<size_t>(count) > b->left) return 0;
  std::memcpy(buffer, b->data, static_cast<size_t>(count));
  b->data += count;
  b->left -= static_cast<size_t>(count);
  return count;
}
int32_t drop_bytes(void* t, int32_t count) {
  auto* b = static_cast<Bytes*>(t);
  const size_t n = count < 0 ? 0 : static_cast<size_t>(count) < b->left ? static_cast<size_t>(count) : b->left;
  b->data += n;
  b->left -= n;
  return static_cast<int32_t>(n);
}
int32_t no_write(void*, const void*, int32_t) { return 0; }

GmShape* new_shape(bool with_anno, int32_t buffer) {
  GmShape* s = nullptr;
  if (GmShapeCreate(nullptr, &s) != 0) return nullptr;
  if (with_anno) GVS_anno_create(&s->anno);
  if (buffer > 0) GVS_comp_feature_alloc_by_size(s, 0, buffer);
  return s;
}

void free_shape(GmShape* s) {
  GVS_comp_feature_free(s);
  GmShapeFree(s);
}

void dump_shape(GmShape* shape) {
  static FILE* sink = std::fopen("/dev/null", "w");
  if (sink) GVS_print_shape(sink, shape, "");
}

// One read of the kind, through the channel operations (read) or the encoders (mover).
struct Reader {
  chanlsys* channel = nullptr;
  const native::Mover* mover = nullptr;

  int value(int kind, GmShape* shape) {
    alignas(8) uint8_t area[512];
    char* text = nullptr;
    int16_t count = 0;
    int32_t length = 0, last = 0;
    GV_INPUT_DESC* entries = nullptr;
    int rc = -1;
    switch (kind) {
      case 0: rc = channel ? CH_read_long(channel, reinterpret_cast<int32_t*>(area))
                           : native::read_long(*mover, reinterpret_cast<int32_t*>(area)); break;
      case 1: rc = channel ? CH_read_short(channel, reinterpret_cast<int16_t*>(area))
                           : native::read_short(*mover, reinterpret_cast<int16_t*>(area)); break;
      case 2: rc = channel ? CH_read_lfloat(channel, reinterpret_cast<double*>(area))
                           : native::read_lfloat(*mover, reinterpret_cast<double*>(area)); break;
      case 3: rc = channel ? CH_read_float(channel, reinterpret_cast<float*>(area))
                           : native::read_float(*mover, reinterpret_cast<float*>(area)); break;
      case 4: rc = channel ? CH_read_string(channel, reinterpret_cast<char*>(area), 8)
                           : native::read_string(*mover, reinterpret_cast<char*>(area), 8); break;
      case 5: rc = channel ? CH_read_string(channel, reinterpret_cast<char*>(area), sizeof area)
                           : native::read_string(*mover, reinterpret_cast<char*>(area), sizeof area); break;
      case 6:
        rc = channel ? CH_read_dynamic_string(channel, &text) : native::read_dynamic_string(*mover, &text);
        if (rc == 0 && text) (void)std::strlen(text);
        std::free(text);
        break;
      case 7: rc = channel ? CH_read_date(channel, reinterpret_cast<GV_DATE*>(area))
                           : native::read_date(*mover, reinterpret_cast<GV_DATE*>(area)); break;
      case 8: rc = channel ? CH_read_block(channel, area, 24) : native::read_block(*mover, area, 24); break;
      case 9: rc = channel ? CH_read_blob_seg(channel, area, 64, &length, &last)
                           : native::read_blob_seg(*mover, area, 64, &length, &last); break;
      case 10: rc = channel ? CH_read_fid_array(channel, reinterpret_cast<int32_t*>(area), 5)
                            : native::read_fid_array(*mover, reinterpret_cast<int32_t*>(area), 5); break;
      case 11: rc = channel ? CH_read_lfloat_array(channel, reinterpret_cast<double*>(area), 3)
                            : native::read_lfloat_array(*mover, reinterpret_cast<double*>(area), 3); break;
      case 12: rc = channel ? CH_read_short_array(channel, &count, reinterpret_cast<int16_t*>(area), 8)
                            : native::read_short_array(*mover, &count, reinterpret_cast<int16_t*>(area), 8); break;
      case 13:
        rc = channel ? CH_read_input_desc(channel, &count, &entries) : native::read_input_desc(*mover, &count, &entries);
        if (rc == 0 && entries) (void)entries[count - 1].width;
        std::free(entries);
        break;
      case 14:
      case 15:  // compressed features, into the shape of the run: the buffer of earlier reads stays
        rc = channel ? CH_read_compressed_feature(channel, shape) : native::read_compressed_feature(*mover, shape);
        if (rc == 0) {
          GVS_feature_uncompress(kind == 15, shape);
          GVS_get_compressed_buffer_size(shape);
        }
        break;
      case 16:  // a feature with its points into the shape of the run, then its dump
        rc = channel ? CH_readf(channel, shape, 1) : native::readf(*mover, shape, 1);
        if (rc == 0) dump_shape(shape);
        break;
      case 17: {
        GV_LOCATORINFO l{};
        rc = channel ? CH_read_locator(channel, &l) : native::read_locator(*mover, &l);
        if (rc == 0 && l.num_properties < 0) __builtin_trap();  // no writer sends it
        for (int32_t i = 0; rc == 0 && i < l.num_properties; ++i)
          (void)(std::strlen(l.property_names[i]) + std::strlen(l.property_values[i]));
        GVS_locator_release(&l);
        break;
      }
      case 18: {
        GV_RASCONSTRAINT* c = nullptr;
        rc = channel ? CH_read_rasconstraint(channel, &c) : native::read_rasconstraint(*mover, &c);
        if (rc == 0 && !GVS_rasconstraint_sendable(c)) __builtin_trap();  // no writer sends it
        for (int32_t i = 0; rc == 0 && i < c->num_bands; ++i) (void)c->bands[i];
        GVS_rasconstraint_free(c);
        break;
      }
      default: {
        GV_QUERYINFO q{};
        rc = channel ? CH_read_query_info(channel, &q) : native::read_query_info(*mover, &q);
        for (int32_t i = 0; rc == 0 && i < q.num_columns; ++i) (void)std::strlen(q.columns[i]);
        GVS_queryinfo_release(&q);
        break;
      }
    }
    return rc;
  }

  void run(const uint8_t* script, int reads, GmShape* shape) {
    for (int i = 0; i < reads; ++i)
      if (value(script[i] % kReadKinds, shape) != 0) break;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const int reads = 1 + data[0] % 8;
  const uint8_t options = data[1];
  if (size < 2 + static_cast<size_t>(reads)) return 0;
  const uint8_t* script = data + 2;
  const uint8_t* wire = script + reads;
  const size_t wire_size = size - 2 - reads;
  const bool with_anno = options & 1;
  const int32_t buffer = (options & 2) ? 600 : 0;  // a buffer left by an earlier, larger feature

  {
    Bytes bytes{wire, wire_size};
    native::Mover m{&bytes, no_write, read_bytes, nullptr, drop_bytes};
    GmShape* shape = new_shape(with_anno, buffer);
    if (!shape) return 0;
    Reader{nullptr, &m}.run(script, reads, shape);
    free_shape(shape);
  }

  int sockets[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, sockets) != 0) return 0;
  const int one = 1 << 20;
  setsockopt(sockets[1], SOL_SOCKET, SO_SNDBUF, &one, sizeof one);
  size_t sent = 0;
  while (sent < wire_size) {
    const ssize_t n = send(sockets[1], wire + sent, wire_size - sent, MSG_DONTWAIT);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  close(sockets[1]);
  chanlsys* channel = CH_create(CH_SOCKET, 0, &sockets[0]);
  GmShape* shape = new_shape(with_anno, buffer);
  if (channel && shape) Reader{channel, nullptr}.run(script, reads, shape);
  if (shape) free_shape(shape);
  CH_destroy(channel);
  close(sockets[0]);
  return 0;
}
