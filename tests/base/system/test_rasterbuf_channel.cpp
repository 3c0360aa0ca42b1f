/*
 * Sends raster buffers through a pair of connected channels and checks what arrives, once for each
 * channel kind. A writer given to write_async fills a buffer, sends it when it is full and marks
 * the final one as last; the reader receives buffers and takes tiles out until it sees that mark.
 * The final test writes a buffer value by value instead, to show which counts and lengths
 * RB_receive_buffer refuses.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "system/gvb_status.h"
#include "system/raster_buf.h"
#include "base/system/test_strmbuf_fixture.h"

namespace {

using strmbuf_test::ChannelPair;
using Bytes = std::vector<unsigned char>;

// The parameter is the channel kind, so each test runs over the native and the XDR form with the
// same expectations.
class EachKind : public testing::TestWithParam<int> {};

INSTANTIATE_TEST_SUITE_P(Channels, EachKind, testing::Values(CH_SOCKET, CH_XDR),
                         [](const auto& info) { return info.param == CH_XDR ? "Xdr" : "Native"; });

using BufferPtr = strmbuf_test::RasterPtr;
inline BufferPtr make_buffer(int size) { return strmbuf_test::make_raster_buffer(size); }

// Row, column and level are computed from the band, so the reader can check them from the band
// alone: band 4 gives row 40, column 80 and level 1. The tile borrows the bytes of data, which
// must outlive its use.
GV_RASTILEINFO tile_of(int band, int32_t word, Bytes& data, int pixels) {
  GV_RASTILEINFO t{};
  t.band_id = band;
  t.pixel_word = word;
  t.row = band * 10;
  t.column = band * 20;
  t.level = band % 3;
  t.data = data.data();
  t.data_length = static_cast<int32_t>(data.size());
  t.data_capacity = t.data_length;
  t.pixel_count = pixels;
  return t;
}

// Tiles of 1, 4, 8, 16 and 32-bit pixels, compressed and not, in buffers over a socket.
TEST_P(EachKind, TilesOfEveryDepthArriveEqual) {
  struct Kind { int pixel_type, depth, compression; };
  std::vector<Kind> kinds;
  for (int compression : {0, 1})
    for (const auto& [type, depth] : std::vector<std::pair<int, int>>{{8, 1}, {32, 4}, {64, 8}, {128, 16}, {256, 32}})
      kinds.push_back({type, depth, compression});
  std::vector<Bytes> data;
  for (size_t k = 0; k < kinds.size(); ++k) {
    // From 256 bytes at 1 bit to 4224 at 32 bits, mask included. The first four tiles with their
    // headers take 284 + 668 + 1180 + 2204 = 4336 bytes, and the fifth needs 4252 more, which
    // exceeds 8192 and forces the first send.
    Bytes d(kinds[k].depth * 32 * 32 / 8 + 128);  // pixels and a mask
    // Runs of three equal bytes make the data compressible, and k * 17 gives each tile a different
    // start, so mixed-up tiles are noticed.
    for (size_t i = 0; i < d.size(); ++i) d[i] = static_cast<unsigned char>((i / 3 + k * 17) & 0xFF);
    data.push_back(d);
  }

  // Declared after kinds and data, which the writer uses by reference, so the pair is destroyed
  // before them.
  ChannelPair pair(GetParam());
  pair.write_async([&] {
    auto w = make_buffer(8192);  // small enough that the tiles need several buffers
    for (size_t k = 0; k < kinds.size(); ++k) {
      GV_RASTILEINFO t = tile_of(static_cast<int>(k) + 1, RB_PIXEL_WORD(kinds[k].pixel_type, kinds[k].compression),
                                 data[k], 32 * 32);
      int rc = RB_put_tile(w.get(), &t, 1);
      // A full buffer is not an error: RB_put_tile has added nothing, so the buffer is sent,
      // emptied and given the same tile again. A second refusal would mean that the tile is too
      // large for any buffer of this size, and the check below fails.
      if (rc == RB_BUFFER_FULL) {
        ASSERT_EQ(RB_send_buffer(w.get(), pair.writer), 0);
        RB_reset(w.get());
        rc = RB_put_tile(w.get(), &t, 1);
      }
      ASSERT_EQ(rc, 0) << k;
    }
    // The flag goes on the buffer with the remaining tiles. Without it the reader's loop would
    // wait for a buffer that is never sent.
    RB_set_last(w.get());
    ASSERT_EQ(RB_send_buffer(w.get(), pair.writer), 0);
  });

  auto r = make_buffer(8192);
  Bytes block(8192);
  size_t k = 0;
  do {
    RB_reset(r.get());
    ASSERT_EQ(RB_receive_buffer(r.get(), pair.reader), 0);
    GV_RASTILEINFO got{};
    got.data = block.data();
    got.data_capacity = 8192;
    // Any status other than 0 ends this loop, an error as well as an empty buffer; the final count
    // of k is what reveals tiles lost that way.
    while (RB_get_tile(r.get(), &got, 1) == 0) {
      SCOPED_TRACE("tile " + std::to_string(k));
      ASSERT_LT(k, kinds.size());
      EXPECT_EQ(got.band_id, static_cast<int>(k) + 1);
      EXPECT_EQ(got.pixel_word, RB_PIXEL_WORD(kinds[k].pixel_type, kinds[k].compression));
      EXPECT_EQ(got.row, got.band_id * 10);
      EXPECT_EQ(got.column, got.band_id * 20);
      EXPECT_EQ(got.level, got.band_id % 3);
      EXPECT_EQ(Bytes(got.data, got.data + got.data_length), data[k]);
      ++k;
    }
  } while (!RB_is_last(r.get()));
  EXPECT_EQ(k, kinds.size());
}

TEST_P(EachKind, StatusTravelsWithLastFlagAndCount) {
  ChannelPair pair(GetParam());
  // Declared after the pair and therefore destroyed before it, which makes the explicit join at
  // the end necessary.
  Bytes d(10, 4);
  pair.write_async([&] {
    auto w = make_buffer(256);
    GV_RASTILEINFO t = tile_of(1, RB_PIXEL_WORD(64, 0), d, 10);
    ASSERT_EQ(RB_put_tile(w.get(), &t, 0), 0);
    // The status does not replace the contents: the buffer still delivers its tile along with it.
    RB_set_error(w.get(), -294);
    RB_set_last(w.get());
    ASSERT_EQ(RB_send_buffer(w.get(), pair.writer), 0);
  });
  auto r = make_buffer(256);
  ASSERT_EQ(RB_receive_buffer(r.get(), pair.reader), 0);
  EXPECT_EQ(RB_get_error(r.get()), -294);
  EXPECT_EQ(RB_is_last(r.get()), 1);
  EXPECT_EQ(RB_get_num_tiles(r.get()), 1);
  pair.join();  // before the tile data the writer reads goes
}

TEST_P(EachKind, ReceiverRefusesTilesThatDoNotFitItsBlock) {
  struct Case { const char* what; int32_t count; int32_t length; int receiver_size; int expected; };
  // A tile takes 28 + 100 = 128 bytes of the block, so 128 is accepted and 127 refused. Two such
  // tiles fill 256 bytes exactly and the third no longer fits.
  for (const Case c : {Case{"tile larger than the block", 1, 100, 127, GVB_NET_FAILURE},
                       Case{"negative length", 1, -1, 256, GVB_NET_FAILURE},
                       Case{"negative count", -1, 0, 256, GVB_NET_FAILURE},
                       Case{"more tiles than fit", 3, 100, 256, GVB_NET_FAILURE},
                       Case{"tile of exactly the block", 1, 100, 128, 0}}) {
    // A new pair for each case, since a refused buffer can leave unread values in the channel.
    ChannelPair pair(GetParam());
    // The buffer as a peer may send it, value by value.
    const Bytes data(c.length > 0 ? c.length : 0, 0x33);
    // Status, last flag and tile count come first; each tile then has its length, six more header
    // words and its bytes.
    ASSERT_EQ(CH_write_long(pair.writer, 0), 0);
    ASSERT_EQ(CH_write_long(pair.writer, 1), 0);
    ASSERT_EQ(CH_write_long(pair.writer, c.count), 0);
    for (int t = 0; t < std::max(c.count, 0); ++t) {
      ASSERT_EQ(CH_write_long(pair.writer, c.length), 0);
      for (int i = 0; i < 6; ++i) ASSERT_EQ(CH_write_long(pair.writer, 1), 0);
      if (c.length > 0) {
        ASSERT_EQ(CH_write_block(pair.writer, data.data(), c.length), 0);
      }
    }
    // The same thread receives next, so values still held back by the writing channel would leave
    // it waiting.
    ASSERT_EQ(CH_flush(pair.writer), 0);
    auto r = make_buffer(c.receiver_size);
    EXPECT_EQ(RB_receive_buffer(r.get(), pair.reader), c.expected) << c.what;
  }
}

}  // namespace
