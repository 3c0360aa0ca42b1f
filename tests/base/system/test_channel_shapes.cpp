/*
 * Checks how a compressed shape crosses a channel: the exact bytes written, what the reader
 * rebuilds from them, and which input is refused. In most tests one channel writes into a socket
 * pair, the raw far end is drained, and those bytes are fed to a reader on a second pair, so
 * writer and reader are tested apart. The wire order is a 12-byte head, the total size, the
 * compressed buffer and, for an annotated shape, a length-prefixed text. A value read after the
 * shape shows that the reader stopped at its end.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "system/anno.h"
#include "system/cfeature.h"
#include "system/chanlsys.h"
#include "system/gvb_status.h"
#include "base/system/test_channel_support.h"

namespace {

using channel_test::Bytes;
using channel_test::compressed_shape;
using channel_test::drain;
using channel_test::empty_shape;
using channel_test::hex;
using channel_test::send_all;
using channel_test::ShapePtr;
using channel_test::SocketPair;

// The base class is built first, so the near socket exists before CH_create gets its address. The
// destructor body runs before the base destructor, so the channel is destroyed while its socket is
// still open.
struct Channel : SocketPair {
  chanlsys* ch = nullptr;
  Channel() { ch = CH_create(CH_SOCKET, 0, &near); }
  ~Channel() { CH_destroy(ch); }
};

TEST(ChannelShapes, PointHasItsExactWireForm) {
  ShapePtr s = compressed_shape(7, GM_POINT, {{100, -3}});
  s->scratch = 0x0102;  // the word after the entity type travels with it
  Channel w;
  ASSERT_EQ(CH_write_compressed_feature(w.ch, s.get()), 0);
  ASSERT_EQ(CH_flush(w.ch), 0);
  const Bytes expected = {7, 0, 0, 0,                     // feature id
                          1, 0, 0, 0,                     // point count
                          GM_POINT, 0, 2, 1,              // entity type and the word after it
                          11, 0, 0, 0,                    // total size: body 3 + header 8
                          3, 0, 0, 0, 0, 0, 0, 0, 0xA4, 0x01, 0x43};
  EXPECT_EQ(hex(drain(w.far)), hex(expected));
}

TEST(ChannelShapes, AnnotatedShapeWithZAndMeasuresRoundTrips) {
  std::vector<GmPoint> ring;
  // x wraps at 1000 (i = 27 gives 999, i = 28 gives 36), so steps between neighbouring points go
  // both up and down, while y grows unevenly up to 9801.
  for (int i = 0; i < 100; ++i) ring.push_back({i * 37 % 1000, i * i});
  ShapePtr sent = compressed_shape(123456, GM_LINE, ring, true, "Main Street");
  // Copy of the sender's buffer, compared later with what the reader stored, so the transfer is
  // checked apart from decompression.
  const Bytes bytes(sent->comp_buffer, sent->comp_buffer + GVS_get_compressed_buffer_size(sent.get()));
  Channel c;
  ASSERT_EQ(CH_write_compressed_feature(c.ch, sent.get()), 0);
  ASSERT_EQ(CH_write_long(c.ch, 99), 0);  // the value after the shape stays aligned
  ASSERT_EQ(CH_flush(c.ch), 0);
  const Bytes wire = drain(c.far);
  EXPECT_EQ(wire.size(), 16 + bytes.size() + 4 + 12 + 4);  // head, buffer, text length, text + NUL, long

  SocketPair p;
  chanlsys* r = CH_create(CH_SOCKET, 0, &p.near);
  send_all(p.far, wire);
  ShapePtr got = empty_shape(true);
  std::strcpy(got->anno->text, "old text");
  ASSERT_EQ(CH_read_compressed_feature(r, got.get()), 0);
  int32_t after = 0;
  ASSERT_EQ(CH_read_long(r, &after), 0);
  EXPECT_EQ(after, 99);
  EXPECT_EQ(got->fid, 123456);
  EXPECT_EQ(got->numofpts, 100);
  EXPECT_EQ(got->entity, GM_LINE);
  EXPECT_STREQ(got->anno->text, "Main Street");
  ASSERT_EQ(got->comp_size, static_cast<int32_t>(bytes.size()));
  EXPECT_EQ(Bytes(got->comp_buffer, got->comp_buffer + got->comp_size), bytes);
  // The read delivers compressed bytes; points, z values and measures are compared after this
  // step. The helper set z to 1000 + i and measures to -i, hence 1099 and -99 for the last point.
  ASSERT_EQ(GVS_feature_uncompress(0, got.get()), 0);
  EXPECT_EQ(std::memcmp(got->pts, ring.data(), sizeof(GmPoint) * 100), 0);
  EXPECT_EQ(got->z[99], 1099);
  EXPECT_EQ(got->m[99], -99);
  CH_destroy(r);
}

TEST(ChannelShapes, ReaderGrowsASmallBufferKeepsALargeOneAndEmptiesAStaleText) {
  ShapePtr sent = compressed_shape(1, GM_LINE, {{0, 0}, {10, 0}, {10, 10}});
  const int32_t size = GVS_get_compressed_buffer_size(sent.get());
  // After a read, comp_size is the buffer's capacity and not the shape's length: a 400-byte buffer
  // is kept and still reports 400, while GVS_get_compressed_buffer_size gives the length actually
  // used. A missing or 8-byte buffer ends up exactly as large as the shape.
  const struct {
    const char* name;
    int32_t buffer_before;  // 0: none
    int32_t capacity_after;
    bool keeps_buffer;
  } cases[] = {
      {"no buffer", 0, size, false},
      {"smaller buffer", 8, size, false},
      {"larger buffer", 400, 400, true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Channel c;
    ASSERT_EQ(CH_write_compressed_feature(c.ch, sent.get()), 0);
    ASSERT_EQ(CH_flush(c.ch), 0);
    const Bytes wire = drain(c.far);
    SocketPair p;
    chanlsys* r = CH_create(CH_SOCKET, 0, &p.near);
    send_all(p.far, wire);
    ShapePtr got = empty_shape(true);  // has a record, but no text travels for this shape
    std::strcpy(got->anno->text, "stale");
    if (k.buffer_before) {
      got->comp_buffer = static_cast<unsigned char*>(std::malloc(k.buffer_before));
      got->comp_size = k.buffer_before;
    }
    // Compared only when the buffer must be kept. After a replacement the old address proves
    // nothing, because an allocator may hand out the same one again.
    const unsigned char* before = got->comp_buffer;
    ASSERT_EQ(CH_read_compressed_feature(r, got.get()), 0);
    EXPECT_EQ(got->comp_size, k.capacity_after);
    if (k.keeps_buffer) {
      EXPECT_EQ(got->comp_buffer, before);
    }
    EXPECT_EQ(GVS_get_compressed_buffer_size(got.get()), size);
    EXPECT_STREQ(got->anno->text, "");
    EXPECT_EQ(CH_data_waiting(r), 0);
    CH_destroy(r);
  }
}

TEST(ChannelShapes, BadSizesTextsAndCutOffInputAreRefused) {
  // Feature id 1, one point, the entity type and a zero word: the valid 12 bytes before the total
  // size, so each case fails only because of what follows.
  const Bytes head = {1, 0, 0, 0, 1, 0, 0, 0, GM_POINT, 0, 0, 0};
  auto with = [&](Bytes tail) {
    Bytes b = head;
    b.insert(b.end(), tail.begin(), tail.end());
    return b;
  };
  // The length is little-endian: 0x2C + 1 * 256 = 300. The text below really has 300 bytes and
  // ends in a NUL, so its length is the only thing wrong with it.
  Bytes long_text = {0x2C, 1, 0, 0};  // 300 bytes: more than the record's 256
  long_text.resize(4 + 300, 'x');
  long_text.back() = 0;
  const Bytes annotated = {10, 0, 0, 0, 2, 0, 0, 0, 0, GVS_CONTENT_ANNO, 0, 0, 0, 0};  // size 10, body 2
  // The short size comes with the 7 bytes it announces, so the size itself must be refused and not
  // a lack of input. The cut-off buffer announces 11 bytes and delivers 3; the cut-off text
  // announces 5 and delivers 1.
  const struct {
    const char* name;
    Bytes wire;
  } cases[] = {
      {"negative size", with({0xFF, 0xFF, 0xFF, 0xFF})},
      {"size below the 8-byte header", with({7, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})},
      {"buffer cut off by the close", with({11, 0, 0, 0, 3, 0, 0})},
      {"text longer than the annotation record", with([&] {
         Bytes b = annotated;
         b.insert(b.end(), long_text.begin(), long_text.end());
         return b;
       }())},
      {"text cut off by the close", with([&] {
         Bytes b = annotated;
         b.insert(b.end(), {5, 0, 0, 0, 'a'});
         return b;
       }())},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    SocketPair p;
    chanlsys* r = CH_create(CH_SOCKET, 0, &p.near);
    send_all(p.far, k.wire);
    // With the far end closed, a reader that wants more bytes meets the end of the stream instead
    // of waiting for them.
    p.close_far();
    ShapePtr got = empty_shape(true);
    EXPECT_EQ(CH_read_compressed_feature(r, got.get()), GVB_CHANNEL_FAILURE);
    EXPECT_EQ(got->anno->leader, nullptr);  // the field after the text is untouched
    EXPECT_STREQ(got->anno->text, "");
    CH_destroy(r);
  }
}

TEST(ChannelShapes, ShapeWithoutCompressedBytesIsNotSent) {
  ShapePtr s = empty_shape();
  Channel w;
  EXPECT_EQ(CH_write_compressed_feature(w.ch, s.get()), GVB_CHANNEL_FAILURE);
  EXPECT_EQ(CH_write_compressed_feature(w.ch, nullptr), GVB_CHANNEL_FAILURE);
  // Flushing pushes out anything a refused write might have left in the channel's buffer, so the
  // empty drain covers buffered bytes too.
  ASSERT_EQ(CH_flush(w.ch), 0);
  EXPECT_TRUE(drain(w.far).empty());
}

TEST(ChannelShapes, FailedBufferWriteNamesTheStep) {
  Channel w;
  // The peer is gone before the write. Because the shape outgrows the write buffer, the failure
  // appears inside the shape write itself and not at a later flush.
  w.close_far();
  std::vector<GmPoint> many;
  for (int i = 0; i < 3000; ++i) many.push_back({i * 1000, -i * 1000});  // larger than the write buffer
  ShapePtr s = compressed_shape(1, GM_LINE, many);
  testing::internal::CaptureStderr();
  EXPECT_EQ(CH_write_compressed_feature(w.ch, s.get()), GVB_CHANNEL_FAILURE);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "WRITE COMPRESSED FEATURE BUFFER: errno = 10054\n");
}

}  // namespace

namespace {

// The annotation text travels whenever the compressed bytes announce an annotation, whether
// or not either side's shape holds an annotation record, so the next value stays aligned.
TEST(ChannelShapes, AnnotationTextKeepsTheStreamAlignedWithoutAnnotationRecords) {
  // Eight combinations: two channel kinds, with and without a record on either side. Here both
  // ends of the pair carry a channel, so the check rests on what the reader gets and not on raw
  // bytes.
  for (const int kind : {CH_SOCKET, CH_XDR}) {
    for (const bool sender_has_record : {true, false}) {
      for (const bool receiver_has_record : {true, false}) {
        SCOPED_TRACE(testing::Message() << "kind " << kind << ", sender record " << sender_has_record
                                        << ", receiver record " << receiver_has_record);
        ShapePtr sent = compressed_shape(5, GM_POINT, {{10, 20}}, false, "Label");
        // The record is dropped after compression, so the compressed bytes still announce an
        // annotation although there is no text to take. Clearing the pointer keeps later code away
        // from the freed record.
        if (!sender_has_record) {
          GVS_anno_free(sent->anno);
          sent->anno = nullptr;
        }
        SocketPair p;
        chanlsys* w = CH_create(kind, 0, &p.near);
        chanlsys* r = CH_create(kind, 0, &p.far);
        ASSERT_NE(w, nullptr);
        ASSERT_NE(r, nullptr);
        ASSERT_EQ(CH_write_compressed_feature(w, sent.get()), 0);
        ASSERT_EQ(CH_write_long(w, 4242), 0);
        // Writer and reader share one thread, so everything must be on the socket before the first
        // read, which would otherwise wait for bytes nobody sends.
        ASSERT_EQ(CH_flush(w), 0);

        ShapePtr got = empty_shape(receiver_has_record);
        ASSERT_EQ(CH_read_compressed_feature(r, got.get()), 0);
        int32_t after = 0;
        ASSERT_EQ(CH_read_long(r, &after), 0);
        EXPECT_EQ(after, 4242);
        EXPECT_EQ(got->fid, 5);
        // A sender without a record still sends a text, an empty one, so the receiver's record
        // ends up with "".
        if (receiver_has_record) { EXPECT_STREQ(got->anno->text, sender_has_record ? "Label" : ""); }
        CH_destroy(w);
        CH_destroy(r);
      }
    }
  }
}

}  // namespace
