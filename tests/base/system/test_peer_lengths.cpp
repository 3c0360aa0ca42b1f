// Lengths that a peer sends: readers allocate for the bytes that arrive, not for the length a
// peer announces; a compressed feature is taken only when its bytes are all there; lengths are
// checked before any arithmetic on them.
//
// The program watches the heap: while a case runs, the largest single request to malloc,
// calloc and realloc is noted (the C library's allocator does the work).
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "system/anno.h"
#include "system/cfeature.h"
#include "system/chanlsys.h"
#include "system/gvb_status.h"
#include "system/strm_buf.h"
#include "system/xdr_transport.h"
#include "base/system/test_channel_support.h"
#include "base/system/test_strmbuf_fixture.h"

// Under a sanitizer the heap belongs to its runtime: the watch is off and notes nothing.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define HEAP_WATCH 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define HEAP_WATCH 0
#endif
#endif
#ifndef HEAP_WATCH
#define HEAP_WATCH 1
#endif

extern "C" void* __libc_malloc(size_t size);
extern "C" void* __libc_calloc(size_t count, size_t size);
extern "C" void* __libc_realloc(void* block, size_t size);

namespace {

std::atomic<bool> watching{false};
std::atomic<size_t> largest{0};

#if HEAP_WATCH
void note(size_t size) {
  if (!watching.load(std::memory_order_relaxed)) return;
  size_t seen = largest.load(std::memory_order_relaxed);
  while (size > seen && !largest.compare_exchange_weak(seen, size)) {
  }
}
#endif

// The largest single allocation that body asked for.
template <class Body>
size_t largest_allocation(Body&& body) {
  largest = 0;
  watching = true;
  body();
  watching = false;
  return largest;
}

}  // namespace

#if HEAP_WATCH
extern "C" void* malloc(size_t size) {
  note(size);
  return __libc_malloc(size);
}
extern "C" void* calloc(size_t count, size_t size) {
  note(count * size);
  return __libc_calloc(count, size);
}
extern "C" void* realloc(void* block, size_t size) {
  note(size);
  return __libc_realloc(block, size);
}
#endif

namespace {

using channel_test::Bytes;
using channel_test::compressed_shape;
using channel_test::drain;
using channel_test::empty_shape;
using channel_test::send_all;
using channel_test::ShapePtr;
using channel_test::SocketPair;
using namespace strmbuf_test;

constexpr size_t kSmall = 1 << 20;  // far below the announced lengths, far above what arrives

void put_u32(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void put_u32_big(Bytes& b, uint32_t v) {
  for (int i = 3; i >= 0; --i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

ShapePtr line(int n) {
  std::vector<GmPoint> points;
  for (int i = 0; i < n; ++i) points.push_back(GmPoint{1000 + 7 * i, 2000 + (i % 5) * 300});
  return compressed_shape(1, GM_LINE, points);
}

// A reading channel of the kind whose peer sends wire and then closes.
struct Peer : SocketPair {
  chanlsys* ch = nullptr;
  explicit Peer(int kind, const Bytes& wire) {
    static void* volatile xdr_linked = reinterpret_cast<void*>(&XDR_create);
    (void)xdr_linked;
    ch = CH_create(kind, 0, &near);
    send_all(far, wire);
    close_far();
  }
  ~Peer() { CH_destroy(ch); }
};

// The wire of one value as a writing channel of the kind puts it.
template <class Write>
Bytes wire_of(int kind, Write&& write) {
  SocketPair p;
  chanlsys* w = CH_create(kind, 0, &p.near);
  EXPECT_EQ(write(w), 0);
  EXPECT_EQ(CH_flush(w), 0);
  CH_destroy(w);
  return drain(p.far);
}

// ---- native readers ----

TEST(PeerLengths, NativeDynamicStringAllocatesForWhatArrives) {
  Bytes wire;
  put_u32(wire, 0x7FFFFFFE);  // 2 GB announced, 4 bytes sent
  wire.insert(wire.end(), {'a', 'b', 'c', 'd'});
  Peer p(CH_SOCKET, wire);
  char* text = reinterpret_cast<char*>(1);
  int status = 0;
  EXPECT_LT(largest_allocation([&] { status = CH_read_dynamic_string(p.ch, &text); }), kSmall);
  EXPECT_EQ(status, GVB_CHANNEL_FAILURE);
  EXPECT_EQ(text, nullptr);
}

TEST(PeerLengths, LongDynamicStringStillArrivesWhole) {
  std::string sent(300000, 'x');
  sent[123456] = 'y';
  ChannelPair c;
  c.write_async([&] {
    EXPECT_EQ(CH_write_dynamic_string(c.writer, sent.c_str()), 0);
    EXPECT_EQ(CH_flush(c.writer), 0);
  });
  char* text = nullptr;
  ASSERT_EQ(CH_read_dynamic_string(c.reader, &text), 0);
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(std::string(text), sent);
  std::free(text);
}

// A size word of 2 GB before a few bytes: the shape keeps its buffer, and the reader asked
// for no more than it received.
TEST(PeerLengths, CompressedFeatureSizeDoesNotReallocateBeforeTheBytesArrive) {
  for (int kind : {CH_SOCKET, CH_XDR}) {
    SCOPED_TRACE(kind == CH_SOCKET ? "native" : "xdr");
    Bytes wire;
    auto put = kind == CH_SOCKET ? put_u32 : put_u32_big;
    put(wire, 1);  // feature id
    put(wire, 3);  // points
    if (kind == CH_SOCKET) {
      wire.insert(wire.end(), {GM_LINE, 0, 0, 0});
    } else {
      put(wire, GM_LINE);
    }
    put(wire, 0x7FFFFFF0);
    wire.insert(wire.end(), 12, 0);
    if (kind == CH_XDR) {  // one record: a last-fragment header in front
      Bytes framed;
      put_u32_big(framed, 0x80000000u | static_cast<uint32_t>(wire.size()));
      framed.insert(framed.end(), wire.begin(), wire.end());
      wire = framed;
    }
    Peer p(kind, wire);
    ShapePtr got = line(3);
    unsigned char* before = got->comp_buffer;
    const int32_t capacity = got->comp_size;
    int status = 0;
    EXPECT_LT(largest_allocation([&] { status = CH_read_compressed_feature(p.ch, got.get()); }), kSmall);
    EXPECT_EQ(status, GVB_CHANNEL_FAILURE);
    EXPECT_EQ(got->comp_buffer, before);
    EXPECT_EQ(got->comp_size, capacity);
  }
}

TEST(PeerLengths, LargeCompressedFeatureStillArrivesWhole) {
  ShapePtr sent = line(40000);  // many steps of growth
  const int32_t size = GVS_get_compressed_buffer_size(sent.get());
  ASSERT_GT(size, 64 * 1024);
  ChannelPair c;
  c.write_async([&] {
    EXPECT_EQ(CH_write_compressed_feature(c.writer, sent.get()), 0);
    EXPECT_EQ(CH_flush(c.writer), 0);
  });
  ShapePtr got = line(3);
  ASSERT_EQ(CH_read_compressed_feature(c.reader, got.get()), 0);
  EXPECT_GE(got->comp_size, size);
  ASSERT_EQ(GVS_feature_uncompress(0, got.get()), 0);
  ASSERT_EQ(got->numofpts, 40000);
  EXPECT_EQ(got->pts[39999].x, 1000 + 7 * 39999);
}

// ---- stale bytes ----

// A shape that holds a 100-point feature from an earlier read, then a feature whose header
// announces that same body but whose bytes stop after 12: the reader refuses it, so the
// earlier row's points are never decoded as this one's.
TEST(PeerLengths, ChannelFeatureShorterThanItsHeaderIsRefused) {
  ShapePtr earlier = line(100);
  for (int kind : {CH_SOCKET, CH_XDR}) {
    SCOPED_TRACE(kind == CH_SOCKET ? "native" : "xdr");
    Bytes wire = wire_of(kind, [&](chanlsys* w) { return CH_write_compressed_feature(w, earlier.get()); });
    Bytes forged;
    auto put = kind == CH_SOCKET ? put_u32 : put_u32_big;
    if (kind == CH_XDR) put_u32_big(forged, 0x80000000u | (16 + 12));  // one record
    put(forged, 2);
    put(forged, 100);
    if (kind == CH_SOCKET) {
      forged.insert(forged.end(), {GM_LINE, 0, 0, 0});
    } else {
      put(forged, GM_LINE);
    }
    put(forged, 12);
    forged.insert(forged.end(), earlier->comp_buffer, earlier->comp_buffer + 12);
    wire.insert(wire.end(), forged.begin(), forged.end());
    Peer p(kind, wire);
    ShapePtr got = empty_shape();
    ASSERT_EQ(CH_read_compressed_feature(p.ch, got.get()), 0);
    EXPECT_EQ(CH_read_compressed_feature(p.ch, got.get()), GVB_CHANNEL_FAILURE);
  }
}

class EachEncoding : public testing::TestWithParam<int> {
 protected:
  bool xdr() const { return GetParam() == SB_XDR; }
};
INSTANTIATE_TEST_SUITE_P(Encodings, EachEncoding, testing::Values(SB_NATIVE, SB_XDR),
                         [](const auto& info) { return info.param == SB_XDR ? "Xdr" : "Native"; });

TEST_P(EachEncoding, StreamRowFeatureShorterThanItsHeaderIsRefused) {
  ShapePtr shape = line(100);
  const int32_t size = GVS_get_compressed_buffer_size(shape.get());
  Row out({column(SB_COLUMN_SHAPE)});
  out.set(0, shape.get());
  auto w = make_buffer(SB_WRITING, 0, 4096, 10, GetParam());
  ASSERT_EQ(SB_put_row(out.get(), 0, w.get()), 0);
  const int32_t second_row = SB_get_bytes_used(w.get());
  ASSERT_EQ(SB_put_row(out.get(), 0, w.get()), 0);
  // The second row's size word says 12: its header still announces the whole body.
  const int32_t size_at = second_row + (xdr() ? 16 : 12);
  const Bytes twelve = xdr() ? Bytes{0, 0, 0, 12} : Bytes{12, 0, 0, 0};
  std::memcpy(w->block + size_at, twelve.data(), 4);
  auto r = make_buffer(SB_READING, 0, 4096, 10, GetParam());
  hand_over(w.get(), r.get());
  Row in({column(SB_COLUMN_SHAPE)});
  ASSERT_EQ(SB_get_row(r.get(), in.get()), 0);
  EXPECT_EQ(GVS_get_compressed_buffer_size(static_cast<GmShape*>(in->values[0])), size);
  EXPECT_EQ(SB_get_row(r.get(), in.get()), GVB_NET_FAILURE);
}

// ---- lengths checked before arithmetic ----

TEST_P(EachEncoding, CoordinateReferenceDescriptionLengthOfMostNegativeIsRefused) {
  GmCoordRef* sent = nullptr;
  ASSERT_EQ(GmCoordRefCreate(&sent), 0);
  Row row({column(SB_COLUMN_INTEGER)});
  auto w = make_buffer(SB_WRITING, 0, 4096, 10, GetParam());
  ASSERT_EQ(SB_put_coordref(row.get(), SB_CR_FOLLOWS, sent, 0, w.get()), 0);
  // Native: flags, the 128-byte image, the length. XDR: flags, 13 doubles, the COORDREF's
  // description length (0), its srid, then the length.
  const int32_t length_at = xdr() ? 4 + 104 + 4 + 4 : 4 + 128;
  const Bytes most_negative = xdr() ? Bytes{0x80, 0, 0, 0} : Bytes{0, 0, 0, 0x80};
  std::memcpy(w->block + length_at, most_negative.data(), 4);
  auto r = make_buffer(SB_READING, 0, 4096, 10, GetParam());
  hand_over(w.get(), r.get());
  r->row_count = 1;  // the block alone, as the start of a row
  GmCoordRef* got = nullptr;
  ASSERT_EQ(GmCoordRefCreate(&got), 0);
  int flags = 0;
  EXPECT_EQ(SB_get_coordref(&flags, got, r.get()), GVB_NET_FAILURE);
  GmCoordRefFree(sent);
  GmCoordRefFree(got);
}

// Column definitions come from the peer's description of a table: a string column's slot is
// sized by the column, so a size no string column has is refused before anything is allocated.
TEST(PeerLengths, StringColumnSizeBeyondTheLongestStringIsRefused) {
  std::vector<column_def> defs = {column(SB_COLUMN_STRING, INT32_MAX)};
  stream_row row{};
  row.column_count = 1;
  row.columns = defs.data();
  int status = 0;
  EXPECT_LT(largest_allocation([&] { status = GVS_allocate_row_pointers(&row, 0); }), kSmall);
  EXPECT_EQ(status, GVB_INVALID_PARAM_VALUE);
  EXPECT_EQ(row.slots, nullptr);
  defs[0].size = SB_STRING_COLUMN_MAX;
  ASSERT_EQ(GVS_allocate_row_pointers(&row, 0), 0);
  GVS_free_row_pointers(&row);
}

}  // namespace
