/*
 * Tests how raster tiles are packed into a raster_buf and read back, with no channel between the
 * two sides. The round trips put tiles into a writing buffer with RB_put_tile, copy its state and
 * bytes into a second buffer with hand_over, and read them there with RB_get_tile into a block the
 * test owns. Some tests look at the stored bytes directly: a 28-byte header and then the tile
 * data. Later tests call the pixel coding and zlib stream functions that need no buffer, and the
 * last one follows a buffer through reset and free.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "system/gvb_status.h"
#include "system/gvs_buffer.h"
#include "system/raster_buf.h"
#include "base/system/test_strmbuf_fixture.h"

namespace {

using Bytes = std::vector<unsigned char>;

using BufferPtr = strmbuf_test::RasterPtr;
inline BufferPtr make_buffer(int size) { return strmbuf_test::make_raster_buffer(size); }

// What a receiver does with a sent buffer, without a channel in between.
void hand_over(const raster_buf* writer, raster_buf* reader) {
  // The reset has to come first, because it clears the status, the last flag and the tile count
  // that the next lines copy.
  RB_reset(reader);
  reader->status = writer->status;
  reader->last = writer->last;
  reader->tile_count = writer->tile_count;
  // The reader's block may not exist yet and is then allocated at the reader's own block_size.
  // Nothing here compares that size with the writer's bytes_used, so a test must give the reader
  // at least as much room as was packed.
  if (reader->block == nullptr)
    reader->block = static_cast<unsigned char*>(GVS_buffer_alloc(reader->block_size));
  std::memcpy(reader->block, writer->block, writer->bytes_used);
  reader->bytes_used = writer->bytes_used;
}

// A tile together with the bytes it describes: info.data points into the vector beside it. Moving
// a Tile keeps that pointer good, because the vector's storage moves along, so tiles can live in a
// growing std::vector. After a copy, info.data still points at the source's bytes.
struct Tile {
  GV_RASTILEINFO info{};
  Bytes data;
  // The length comes from the byte vector and not from the pixel count, so a tile can carry mask
  // bytes behind its pixels. Row, column and level are fixed, and the round-trip test compares
  // against the same literals.
  Tile(int band, int32_t pixel_word, Bytes bytes, int pixels) : data(std::move(bytes)) {
    info.band_id = band;
    info.pixel_word = pixel_word;
    info.row = 3;
    info.column = 4;
    info.level = 1;
    info.pixel_count = pixels;
    info.data = data.data();
    info.data_length = static_cast<int32_t>(data.size());
    info.data_capacity = static_cast<int32_t>(data.size());
  }
};

// The receiving side of RB_get_tile: the block belongs to the caller, and data_capacity tells the
// call how much it may write there. One Receiver can take several tiles in turn, each overwriting
// the one before.
struct Receiver {
  Bytes block;
  GV_RASTILEINFO info{};
  explicit Receiver(int capacity) : block(capacity) {
    info.data = block.data();
    info.data_capacity = capacity;
  }
  // Cuts the block at the data_length the last read reported, so bytes left behind by a longer
  // tile do not take part in a comparison.
  Bytes data() const { return Bytes(info.data, info.data + info.data_length); }
};

// A reading buffer that received the one tile as a peer would send it.
BufferPtr received(Tile& t, int encode) {
  // With encode 0 the bytes go into the buffer as they are, which lets a test choose exactly what
  // the reader finds.
  auto w = make_buffer(256);
  EXPECT_EQ(RB_put_tile(w.get(), &t.info, encode), 0);
  auto r = make_buffer(256);
  hand_over(w.get(), r.get());
  return r;
}

// Pixel data of n pixels of the given depth, followed by a mask of mask_bytes.
Bytes pixel_pattern(int depth, int pixels, int mask_bytes) {
  // Pixel bits are rounded up to whole bytes before the mask is added: 4096 pixels of 1 bit give
  // 512 bytes, and a mask of 512 makes 1024.
  Bytes out((static_cast<size_t>(depth) * pixels + 7) / 8 + mask_bytes);
  // Neighbouring bytes differ by 37, or by 38 at each multiple of 50, so a missing or doubled byte
  // swap changes the data and cannot go unnoticed.
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<unsigned char>((i * 37 + i / 50) & 0xFF);
  return out;
}

// ---- tiles of each pixel depth ----

struct DepthCase {
  int pixel_type;  // depth = type / 8
  int depth;
};

class EachDepth : public testing::TestWithParam<DepthCase> {};

// The name function turns each depth into the test's suffix, such as 16bit for the pair 128 and
// 16.
INSTANTIATE_TEST_SUITE_P(Depths, EachDepth,
                         testing::Values(DepthCase{8, 1}, DepthCase{32, 4}, DepthCase{64, 8},
                                         DepthCase{128, 16}, DepthCase{256, 32}),
                         [](const auto& info) { return std::to_string(info.param.depth) + "bit"; });

// Three tiles go in with encode 1 and must come out with decode 1 in the same order. The largest
// uncompressed case needs 3 x (28 + 16384 + 512) = 50772 bytes, which fits the 64 KB block.
TEST_P(EachDepth, TilesArriveEqualCompressedOrNot) {
  const DepthCase c = GetParam();
  for (int compression : {RB_COMPRESSION_NONE, RB_COMPRESSION_ZLIB}) {
    SCOPED_TRACE("compression " + std::to_string(compression));
    auto w = make_buffer(64 * 1024);
    std::vector<Tile> tiles;
    for (int band = 1; band <= 3; ++band)
      tiles.emplace_back(band, RB_PIXEL_WORD(c.pixel_type, compression),
                         pixel_pattern(c.depth, 64 * 64, 512), 64 * 64);
    for (auto& t : tiles) ASSERT_EQ(RB_put_tile(w.get(), &t.info, 1), 0);
    ASSERT_EQ(RB_get_num_tiles(w.get()), 3);
    if (compression == RB_COMPRESSION_ZLIB) {  // the pattern repeats, so it must shrink
      EXPECT_LT(w->bytes_used, 3 * (28 + static_cast<int>(tiles[0].data.size())));
    }

    auto r = make_buffer(64 * 1024);
    hand_over(w.get(), r.get());
    Receiver got(64 * 1024);
    for (const auto& t : tiles) {
      ASSERT_EQ(RB_get_tile(r.get(), &got.info, 1), 0);
      EXPECT_EQ(got.info.band_id, t.info.band_id);
      EXPECT_EQ(got.info.pixel_word, t.info.pixel_word);
      EXPECT_EQ(got.info.pixel_count, 64 * 64);
      EXPECT_EQ(got.info.row, 3);
      EXPECT_EQ(got.info.column, 4);
      EXPECT_EQ(got.info.level, 1);
      EXPECT_EQ(got.data(), t.data);
    }
    // Reading past the last tile is an ordinary end, reported by its own status, and it also
    // zeroes data_length so that the previous tile's length does not linger.
    EXPECT_EQ(RB_get_tile(r.get(), &got.info, 1), RB_BUFFER_EMPTY);
    EXPECT_EQ(got.info.data_length, 0);
  }
}

// Checks both directions separately: encoding from host order to wire order, then decoding from
// wire bytes that were stored without encoding. Two swaps that are wrong in the same way would
// pass a plain round trip but fail here.
TEST(RasterTileBytes, MultiByteResultsTravelMostSignificantByteFirst) {
  struct Case { int pixel_type; Bytes host; Bytes wire; };
  for (const Case& c : {Case{128, {0x02, 0x01, 0x04, 0x03, 0xAA}, {0x01, 0x02, 0x03, 0x04, 0xAA}},
                        Case{256, {4, 3, 2, 1, 0xBB}, {1, 2, 3, 4, 0xBB}},
                        Case{64, {1, 2, 3, 4, 5}, {1, 2, 3, 4, 5}},
                        Case{200, {1, 2, 3, 4, 5}, {1, 2, 3, 4, 5}}}) {  // 25 bits: byte for byte
    SCOPED_TRACE(c.pixel_type);
    // Whole bytes per pixel: 128 gives 2, 256 gives 4 and 64 gives 1. Type 200 gives 3, which has
    // no swap.
    const int pixel_size = c.pixel_type / 64;
    // The pixel count covers the first four bytes at most, 2 pixels of 2 bytes or 1 of 4, so the
    // fifth byte acts as the mask and must keep its place and value.
    Tile t(1, RB_PIXEL_WORD(c.pixel_type, 0), c.host, pixel_size ? 4 / pixel_size : 0);
    auto w = make_buffer(256);
    ASSERT_EQ(RB_put_tile(w.get(), &t.info, 1), 0);
    // The tile data begins at offset 28, right behind the header.
    EXPECT_EQ(Bytes(w->block + 28, w->block + 28 + 5), c.wire);
    // The 16-bit example: bytes 01 02 03 04 stored as they are come out decoded as 02 01 04 03.
    Tile stored(1, RB_PIXEL_WORD(c.pixel_type, 0), c.wire, t.info.pixel_count);
    auto r = received(stored, 0);
    Receiver got(16);
    ASSERT_EQ(RB_get_tile(r.get(), &got.info, 1), 0);
    EXPECT_EQ(got.data(), c.host);
  }
}

TEST(RasterTileBytes, HeaderIsSevenHostOrderWords) {
  Tile t(9, RB_PIXEL_WORD(64, 0), {0xDE, 0xAD}, 2);
  t.info.row = 0x0102;
  t.info.column = -1;
  t.info.level = 2;
  auto w = make_buffer(256);
  ASSERT_EQ(RB_put_tile(w.get(), &t.info, 0), 0);
  // Read as little-endian words these are length 2, band 9, pixel word 0x00400000 (type 64 in the
  // upper half), 2, row 0x0102, column -1 and 2; the pixel count and the level both have the value
  // 2 here. With the two data bytes that makes 30 bytes used.
  const Bytes golden = {2,    0,    0, 0, 9, 0, 0, 0, 0,    0,    0x40, 0,    2,    0, 0,
                        0,    2,    1, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 2, 0, 0,    0,    0xDE, 0xAD};
  EXPECT_EQ(Bytes(w->block, w->block + w->bytes_used), golden);
}

// ---- room, arguments and compression types ----

TEST(RasterTileRoom, CompressedTileNeedsTheOldBoundPlusHeader) {
  // 1000 bytes to compress need 1022 bytes of room (1000 x 1.01 + 12.5) and the 28-byte header.
  struct Case { int block_size; int encode; int compression; int expected; };
  // The larger bound applies only when the call encodes and the tile asks for compression: 1022 +
  // 28 = 1050 is accepted and 1049 is not. If either is missing, the bytes are stored as they are
  // and 1000 + 28 = 1028 is enough.
  for (const Case c : {Case{1050, 1, 1, 0}, Case{1049, 1, 1, RB_BUFFER_FULL},
                       Case{1028, 0, 1, 0}, Case{1027, 0, 1, RB_BUFFER_FULL},
                       Case{1028, 1, 0, 0}, Case{1027, 1, 0, RB_BUFFER_FULL}}) {
    // A thousand equal bytes compress to very little, so a refusal at 1049 comes from the
    // worst-case bound checked beforehand and not from the real compressed size.
    Tile t(1, RB_PIXEL_WORD(64, c.compression), Bytes(1000, 7), 1000);
    auto w = make_buffer(c.block_size);
    EXPECT_EQ(RB_put_tile(w.get(), &t.info, c.encode), c.expected) << c.block_size;
    EXPECT_EQ(RB_get_num_tiles(w.get()), c.expected == 0 ? 1 : 0);
  }
}

TEST(RasterTileArguments, RefusedTilesAddNothing) {
  auto w = make_buffer(256);
  Tile good(1, RB_PIXEL_WORD(64, 0), Bytes(4, 1), 4);
  Tile t = good;
  t.info.data = t.data.data();
  struct Case { const char* what; int band, length; bool null_data; int32_t word; int expected; };
  // A null data pointer is refused only when the length says there is something to read; with
  // length 0 it is accepted.
  for (const Case c : {Case{"band 0", 0, 4, false, good.info.pixel_word, RB_INVALID_BAND_ID},
                       Case{"negative band", -3, 4, false, good.info.pixel_word, RB_INVALID_BAND_ID},
                       Case{"negative length", 1, -1, false, good.info.pixel_word,
                            GVB_INVALID_PARAM_VALUE},
                       Case{"no data", 1, 4, true, good.info.pixel_word, GVB_INVALID_POINTER},
                       Case{"empty tile", 1, 0, true, good.info.pixel_word, 0},
                       Case{"compression 2", 1, 4, false, RB_PIXEL_WORD(64, 2), RB_INVALID_COMPRESSION}}) {
    // Each case starts from a fresh copy of the good tile, so one altered field does not carry
    // over into the next case.
    GV_RASTILEINFO info = good.info;
    info.band_id = c.band;
    info.data_length = c.length;
    info.pixel_word = c.word;
    if (c.null_data) info.data = nullptr;
    testing::internal::CaptureStderr();
    EXPECT_EQ(RB_put_tile(w.get(), &info, 1), c.expected) << c.what;
    const std::string printed = testing::internal::GetCapturedStderr();
    if (c.expected == RB_INVALID_COMPRESSION) {
      EXPECT_EQ(printed, "RB_put_tile: invalid compression type.\n");
    }
  }
  // The empty tile returned 0, yet it is not counted either: success does not mean that a tile was
  // added.
  EXPECT_EQ(RB_get_num_tiles(w.get()), 0);
  EXPECT_EQ(RB_put_tile(nullptr, &good.info, 0), GVB_INVALID_POINTER);
  EXPECT_EQ(RB_put_tile(w.get(), nullptr, 0), GVB_INVALID_POINTER);
}

TEST(RasterTileArguments, CompressionTypeTwoOnReading) {
  Tile t(1, RB_PIXEL_WORD(64, 0), Bytes(8, 5), 8);
  auto r = received(t, 0);
  const int32_t word = RB_PIXEL_WORD(64, 2);  // as a peer may send it
  // Offset 8 is the third header word, the pixel word. Patching the stored bytes is needed because
  // RB_put_tile refuses type 2 when it encodes.
  std::memcpy(r->block + 8, &word, 4);
  Receiver got(64);
  testing::internal::CaptureStderr();
  EXPECT_EQ(RB_get_tile(r.get(), &got.info, 1), RB_INVALID_COMPRESSION);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "RB_get_tile: invalid compression type.\n");
  // The refused tile is still there, and without decoding its compression type does not matter.
  ASSERT_EQ(RB_get_tile(r.get(), &got.info, 0), 0);  // as sent
  EXPECT_EQ(got.data(), t.data);
  GV_RASTILEINFO no_block{};
  // The only tile has been read by now, yet the answer is the pointer error and not
  // RB_BUFFER_EMPTY: the missing block is noticed first.
  EXPECT_EQ(RB_get_tile(r.get(), &no_block, 0), GVB_INVALID_POINTER);
}

// ---- mended faults ----

TEST(RasterTileFaults, FailedCompressionFailsTheCallAndAddsNothing) {
  // The block has ample room for the 1000-byte tile, so the failure must come from the work area
  // and not from RB_BUFFER_FULL.
  auto w = make_buffer(4096);
  w->work_size = 16;  // far too small for the compressed tile
  Tile t(1, RB_PIXEL_WORD(128, 1), pixel_pattern(16, 500, 0), 500);
  const Bytes before = t.data;
  testing::internal::CaptureStderr();
  EXPECT_EQ(RB_put_tile(w.get(), &t.info, 1), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "GVS_deflate: -1\n");
  EXPECT_EQ(RB_get_num_tiles(w.get()), 0);
  EXPECT_EQ(w->bytes_used, 0);
  EXPECT_EQ(t.data, before);  // the caller's pixels keep their byte order
}

TEST(RasterTileFaults, TileLargerThanTheReadersBlockIsRefusedAndKept) {
  for (int compression : {RB_COMPRESSION_NONE, RB_COMPRESSION_ZLIB}) {
    for (int pixel_type : {64, 128}) {
      SCOPED_TRACE(std::to_string(compression) + "/" + std::to_string(pixel_type));
      // All tiles are 400 bytes long and the small receiver below holds 399, one byte short, so
      // the exact limit is tested.
      Tile t(1, RB_PIXEL_WORD(pixel_type, compression), Bytes(400, 9), 200);
      auto w = make_buffer(4096);
      ASSERT_EQ(RB_put_tile(w.get(), &t.info, 1), 0);
      auto r = make_buffer(4096);
      hand_over(w.get(), r.get());
      for (int decode : {0, 1}) {
        // A compressed tile read without decoding is far shorter than 400 bytes and would fit the
        // small receiver, so there is no refusal to check.
        if (decode == 0 && compression == RB_COMPRESSION_ZLIB) continue;  // stored size differs
        // Inflating straight into the tile stops at its capacity and fails there.
        const bool fails_inflating = decode && compression == RB_COMPRESSION_ZLIB && pixel_type == 64;
        Receiver small(399);
        testing::internal::CaptureStderr();
        EXPECT_EQ(RB_get_tile(r.get(), &small.info, decode),
                  fails_inflating ? -1 : GVB_INVALID_PARAM_VALUE);
        testing::internal::GetCapturedStderr();
        // A refused read must not use up the tile: the caller can come back with a larger block,
        // as the read into 400 bytes below does.
        EXPECT_EQ(RB_get_num_tiles(r.get()), 1);
      }
      Receiver enough(400);
      ASSERT_EQ(RB_get_tile(r.get(), &enough.info, 1), 0);
      EXPECT_EQ(enough.data(), t.data);
    }
  }
}

TEST(RasterTileFaults, DamagedLengthWordIsRefused) {
  Tile t(1, RB_PIXEL_WORD(64, 0), Bytes(10, 1), 10);
  auto r = received(t, 0);
  // The length word 0A 00 00 00 becomes 0A 01 00 00, which is 256 + 10. The receiver has 1024
  // bytes, so its capacity cannot be the reason for the refusal; 28 + 266 exceeds the buffer's
  // 256-byte block.
  r->block[1] = 0x01;  // 266 bytes claimed
  Receiver got(1024);
  EXPECT_EQ(RB_get_tile(r.get(), &got.info, 0), GVB_NET_FAILURE);
}

// ---- pixel coding without a buffer ----

struct Streams {
  // Both streams must be ended, each by the function of its own kind. The checks are EXPECT and
  // not ASSERT because GoogleTest's ASSERT macros return from the function, which constructors and
  // destructors do not allow.
  gvs_zstream* deflater = nullptr;
  gvs_zstream* inflater = nullptr;
  Streams() {
    EXPECT_EQ(GVS_deflate_init(&deflater), 0);
    EXPECT_EQ(GVS_inflate_init(&inflater), 0);
  }
  ~Streams() {
    EXPECT_EQ(GVS_deflate_end(deflater), 0);
    EXPECT_EQ(GVS_inflate_end(inflater), 0);
  }
};

TEST(PixelCoding, EncodeThenDecodeRestoresPixelsAndMask) {
  Streams z;
  for (int compression : {0, 1}) {
    // 300 pixels of 4 bytes are 1200 bytes, and one mask bit for each pixel rounds up to 38 bytes,
    // 1238 in all.
    const Bytes original = pixel_pattern(32, 300, 38);
    Bytes data = original;
    int32_t length = static_cast<int32_t>(data.size());
    Bytes out(4096);
    // Encoding works in place: data is rewritten, length is updated to the stored size, and out
    // only serves as the work area. The 1200 tells where the pixels end, so the mask behind them
    // is not swapped.
    ASSERT_EQ(GVS_pixel_data_encode(data.data(), &length, 1200, RB_PIXEL_WORD(256, compression),
                                    out.data(), 4096, z.deflater),
              0);
    if (compression == 0) {
      EXPECT_EQ(length, 1238);
      EXPECT_EQ(data[0], original[3]);
      EXPECT_EQ(data[1237], original[1237]);  // the mask keeps its bytes
    }
    Bytes decoded(2000), work(4096);
    // Decoding goes to a separate destination. Length enters as the stored size and leaves as the
    // decoded one.
    ASSERT_EQ(GVS_pixel_data_decode(data.data(), &length, decoded.data(), 2000, 1200,
                                    RB_PIXEL_WORD(256, compression), work.data(), 4096, z.inflater),
              0);
    ASSERT_EQ(length, 1238);
    EXPECT_EQ(Bytes(decoded.begin(), decoded.begin() + length), original);
  }
}

// At this level type 2 is accepted in both directions without an error, so the refusal of that
// type rests with RB_put_tile and RB_get_tile.
TEST(PixelCoding, CompressionTypeTwoCompressesButDoesNotDecode) {
  Streams z;
  Bytes data(600, 0x11);
  int32_t length = 600;
  Bytes out(4096);
  ASSERT_EQ(GVS_pixel_data_encode(data.data(), &length, 600, RB_PIXEL_WORD(64, 2), out.data(), 4096,
                                  z.deflater),
            0);
  EXPECT_LT(length, 600);
  // The filler shows whether decoding wrote anything: it returns 0 and leaves all 600 bytes alone.
  Bytes destination(600, 0xEE);
  ASSERT_EQ(GVS_pixel_data_decode(data.data(), &length, destination.data(), 600, 600,
                                  RB_PIXEL_WORD(64, 2), nullptr, 0, z.inflater),
            0);
  EXPECT_EQ(destination, Bytes(600, 0xEE));
}

TEST(PixelCoding, RefusalsOfLengthsAndCapacities) {
  Streams z;
  Bytes data(10, 1), out(4096), destination(10);
  int32_t length = 10;
  testing::internal::CaptureStderr();
  // Nine pixel bytes cannot be split into 2-byte pixels.
  EXPECT_EQ(GVS_pixel_data_encode(data.data(), &length, 9, RB_PIXEL_WORD(128, 0), out.data(), 4096,
                                  z.deflater),
            -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "GVS_pixel_data_encode: invalid pixel data length.\n");
  testing::internal::CaptureStderr();
  // Three pixel bytes are less than one 4-byte pixel.
  EXPECT_EQ(GVS_pixel_data_decode(data.data(), &length, destination.data(), 10, 3,
                                  RB_PIXEL_WORD(256, 0), nullptr, 0, z.inflater),
            -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "GVS_pixel_data_decode: invalid pixel data length.\n");
  // A destination smaller than the data.
  EXPECT_EQ(GVS_pixel_data_decode(data.data(), &length, destination.data(), 9, 0,
                                  RB_PIXEL_WORD(64, 0), nullptr, 0, z.inflater),
            -1);
  // Incompressible bytes would not fit back over the data.
  Bytes noise(64);
  // The factor 151 is odd, so the 64 bytes are all different and deflate finds no repeats to
  // shorten.
  for (size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<unsigned char>(i * 151 + 89);
  length = 64;
  testing::internal::CaptureStderr();
  EXPECT_EQ(GVS_pixel_data_encode(noise.data(), &length, 64, RB_PIXEL_WORD(64, 1), out.data(),
                                  4096, z.deflater),
            -1);
  testing::internal::GetCapturedStderr();
  // A failed encode leaves the length as it was, so the caller still knows the size of its data.
  EXPECT_EQ(length, 64);
}

TEST(ZlibStreams, WrappersCheckTheirKind) {
  EXPECT_EQ(GVS_deflate_init(nullptr), GVB_INVALID_POINTER);
  EXPECT_EQ(GVS_inflate_init(nullptr), GVB_INVALID_POINTER);
  gvs_zstream* deflater = nullptr;
  ASSERT_EQ(GVS_deflate_init(&deflater), 0);
  EXPECT_EQ(deflater->kind, GVS_ZSTREAM_DEFLATE);
  // The wrong end function refuses the stream without ending it, which is why the matching call
  // below still succeeds.
  EXPECT_EQ(GVS_inflate_end(deflater), GVB_INVALID_PARAM_VALUE);
  EXPECT_EQ(GVS_deflate_end(nullptr), GVB_INVALID_PARAM_VALUE);
  EXPECT_EQ(GVS_deflate_end(deflater), 0);
}

TEST(RasterBufferState, ResetAccessorsAndFree) {
  auto b = make_buffer(128);
  EXPECT_EQ(RB_get_buffer_size(b.get()), 128);
  EXPECT_EQ(RB_is_empty(b.get()), 1);
  EXPECT_EQ(RB_set_error(b.get(), -51), 0);
  EXPECT_EQ(RB_get_error(b.get()), -51);
  EXPECT_EQ(RB_set_last(b.get()), 0);
  EXPECT_EQ(RB_is_last(b.get()), 1);
  Tile t(1, RB_PIXEL_WORD(64, 0), Bytes(4, 1), 4);
  ASSERT_EQ(RB_put_tile(b.get(), &t.info, 0), 0);
  EXPECT_EQ(RB_is_empty(b.get()), 0);
  RB_reset(b.get());
  EXPECT_EQ(RB_get_error(b.get()), 0);
  EXPECT_EQ(RB_is_last(b.get()), 0);
  EXPECT_EQ(RB_get_num_tiles(b.get()), 0);
  // Ownership leaves the smart pointer first; otherwise the buffer would be freed a second time
  // when b goes out of scope.
  raster_buf* raw = b.release();
  RB_free(&raw);
  EXPECT_EQ(raw, nullptr);
  // RB_free set the pointer to null, so a repeated call does nothing, and a null argument is
  // accepted too.
  RB_free(&raw);
  RB_free(nullptr);
  EXPECT_EQ(RB_init(nullptr, 10), GVB_INVALID_POINTER);
}

}  // namespace
