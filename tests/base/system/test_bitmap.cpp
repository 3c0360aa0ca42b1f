/*
 * Checks two bit containers with opposite layouts. The bit set packs bits from the least
 * significant end into 32-bit words, while the raster bitmap packs the cells of a grid row after
 * row, most significant bit first, into bytes without padding between rows. Both can have spare
 * bits behind the last real one, and many tests fill or spoil those to prove that scans and full
 * or empty checks ignore them. The raster part also covers lent buffers, whose ownership is
 * settled by the second argument of destroy, and the serialised form with its 20-byte header.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "system/gvs_bitmap.h"

namespace {

struct SetDeleter {
  void operator()(Bitmap* set) const { GVS_Bitmap_Destroy(set); }
};
using SetPtr = std::unique_ptr<Bitmap, SetDeleter>;

struct RasterDeleter {
  // The 1 releases the bit buffer together with the record. A bitmap whose bits belong to a test's
  // own array must leave this pointer through release() and be destroyed with 0.
  void operator()(raster_bitmap* bitmap) const { GVS_raster_bitmap_destroy(bitmap, 1); }
};
using RasterPtr = std::unique_ptr<raster_bitmap, RasterDeleter>;

std::vector<int> set_bits(const Bitmap* set) {
  std::vector<int> bits;
  // Bits are read through the test function up to nbits, so spare bits of the last word do not
  // show up in the result.
  for (int i = 0; i < set->nbits; ++i)
    if (GVS_Bitmap_Test(set, i)) bits.push_back(i);
  return bits;
}

std::vector<int> range(int first, int last) {
  std::vector<int> out;
  for (int i = first; i <= last; ++i) out.push_back(i);
  return out;
}

// ---- bit set ----

TEST(BitSet, CreateSizesWordsAndRefusesEmptySets) {
  // The word count is the bit count divided by 32 and rounded up: 32 bits fit one word, 33 need
  // two and 65 need three.
  struct Case { int bits; int words; };
  for (const Case c : {Case{1, 1}, Case{32, 1}, Case{33, 2}, Case{64, 2}, Case{65, 3}}) {
    SetPtr set(GVS_Bitmap_Create(c.bits, 1));
    ASSERT_NE(set, nullptr) << c.bits;
    EXPECT_EQ(set->nwords, c.words) << c.bits;
    EXPECT_EQ(GVS_Bitmap_MaxBits(set.get()), c.bits);
    EXPECT_EQ(set_bits(set.get()), range(0, c.bits - 1));
  }
  EXPECT_EQ(GVS_Bitmap_Create(0, 0), nullptr);
  EXPECT_EQ(GVS_Bitmap_Create(-3, 1), nullptr);
}

TEST(BitSet, BitsLiveLeastSignificantFirstInWords) {
  SetPtr set(GVS_Bitmap_Create(70, 0));
  // Bit n lives in word n / 32 under the mask 1 << (n % 32). Bit 69 is therefore in word 2 at
  // position 5, mask 0x20. The test function returns that mask and not 1, so callers should
  // compare with zero.
  struct Case { int bit; int word; uint32_t mask; };
  for (const Case c : {Case{0, 0, 0x1u}, Case{5, 0, 0x20u}, Case{31, 0, 0x80000000u},
                       Case{32, 1, 0x1u}, Case{69, 2, 0x20u}}) {
    ASSERT_EQ(GVS_Bitmap_Set(set.get(), c.bit, 1), 0);
    EXPECT_EQ(set->words[c.word], c.mask) << c.bit;
    EXPECT_EQ(GVS_Bitmap_Test(set.get(), c.bit), c.mask);
    // Clearing the bit again leaves the word at 0, so the next case can compare the whole word
    // with a single mask.
    ASSERT_EQ(GVS_Bitmap_Set(set.get(), c.bit, 0), 0);
    EXPECT_EQ(set->words[c.word], 0u);
  }
}

TEST(BitSet, OutOfRangeTestReportsAndSetChangesNothing) {
  SetPtr set(GVS_Bitmap_Create(10, 1));
  // Bit 31 lies inside the allocated word but past the 10 bits of the set, so the limit is the bit
  // count and not the storage.
  for (int bit : {-1, 10, 31, 1000}) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(GVS_Bitmap_Test(set.get(), bit), 0u);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Bitmap range exceeded: testing bit " + std::to_string(bit) + " out of 10\n");
    EXPECT_EQ(GVS_Bitmap_Set(set.get(), bit, 0), -1);
  }
  // Creation with 1 filled the 22 spare bits too, and the refused writes left them as they were.
  EXPECT_EQ(set->words[0], 0xFFFFFFFFu);
}

TEST(BitSet, ClearFillsSpareBitsOfTheLastWord) {
  SetPtr set(GVS_Bitmap_Create(33, 0));
  // A fill value other than 0 counts as 1. Word 1 holds a single real bit, yet the whole word is
  // filled.
  GVS_Bitmap_Clear(set.get(), 7);
  EXPECT_EQ(set->words[1], 0xFFFFFFFFu);
  GVS_Bitmap_Clear(set.get(), 0);
  EXPECT_EQ(set->words[0], 0u);
  EXPECT_EQ(set->words[1], 0u);
}

TEST(BitSet, ScanFindsTheLowestBitOfTheValueAtOrAfterTheStart) {
  SetPtr clear33(GVS_Bitmap_Create(33, 0));
  EXPECT_EQ(GVS_Bitmap_Scan(clear33.get(), 32, 1), -1);
  GVS_Bitmap_Set(clear33.get(), 32, 1);
  EXPECT_EQ(GVS_Bitmap_Scan(clear33.get(), 32, 1), 32);
  EXPECT_EQ(GVS_Bitmap_Scan(clear33.get(), 0, 1), 32);  // skips the empty first word

  SetPtr ones40(GVS_Bitmap_Create(40, 1));
  EXPECT_EQ(GVS_Bitmap_Scan(ones40.get(), 0, 0), -1);  // spare bits of the last word are 1
  GVS_Bitmap_Set(ones40.get(), 39, 0);
  // The starts lie on both sides of the word boundary at 32, and at the target itself, since the
  // start position is included in the search.
  for (int start : {0, 5, 31, 32, 39}) EXPECT_EQ(GVS_Bitmap_Scan(ones40.get(), start, 0), 39);
  struct Case { int start; int value; int expected; };
  // Start 40 is one past the end. In the last case bit 39 is the only one cleared, and the set
  // spare bits behind it must not be reported as a hit.
  for (const Case c : {Case{40, 0, -1}, Case{-1, 0, -1}, Case{0, 1, 0}, Case{38, 1, 38},
                       Case{39, 1, -1}}) {
    EXPECT_EQ(GVS_Bitmap_Scan(ones40.get(), c.start, c.value), c.expected)
        << c.start << "/" << c.value;
  }
}

TEST(BitSet, ScanIgnoresBitsKeptPastTheEndAfterShrinking) {
  SetPtr set(GVS_Bitmap_Create(40, 0));
  // Both 40 and 36 bits need two words, so the word holding bit 38 stays allocated, and the scan
  // has to stop at the new end.
  GVS_Bitmap_Set(set.get(), 38, 1);
  ASSERT_EQ(GVS_Bitmap_ReSize(set.get(), 36, 0), 0);
  EXPECT_EQ(GVS_Bitmap_Scan(set.get(), 0, 1), -1);
}

TEST(BitSet, ResizeFillsGrownBitsAndKeepsTheRest) {
  SetPtr set(GVS_Bitmap_Create(10, 0));
  GVS_Bitmap_Set(set.get(), 3, 1);
  // The new bits 10 to 31 come out of the spare part of the first word, so growing has to fill
  // them as well as the added word.
  ASSERT_EQ(GVS_Bitmap_ReSize(set.get(), 40, 1), 0);
  EXPECT_EQ(set->nwords, 2);
  std::vector<int> expected = {3};
  for (int i : range(10, 39)) expected.push_back(i);
  EXPECT_EQ(set_bits(set.get()), expected);

  ASSERT_EQ(GVS_Bitmap_ReSize(set.get(), 5, 0), 0);
  EXPECT_EQ(set->nwords, 1);
  EXPECT_EQ(set_bits(set.get()), std::vector<int>{3});
  ASSERT_EQ(GVS_Bitmap_ReSize(set.get(), 8, 0), 0);  // bits 5 to 7 were 1 before shrinking
  EXPECT_EQ(set_bits(set.get()), std::vector<int>{3});

  EXPECT_EQ(GVS_Bitmap_ReSize(set.get(), -1, 0), -66);
  // The size does not change here, so there are no new bits and the fill value 1 has no effect.
  EXPECT_EQ(GVS_Bitmap_ReSize(set.get(), 8, 1), 0);
  EXPECT_EQ(set_bits(set.get()), std::vector<int>{3});
  // Resizing to 0 destroys the set, so the smart pointer must give it up first; otherwise its
  // deleter would free the set a second time.
  EXPECT_EQ(GVS_Bitmap_ReSize(set.release(), 0, 0), 0);  // destroys the set
}

// ---- raster bitmap ----

TEST(RasterBitmap, CellsLiveMostSignificantFirstInRowOrder) {
  RasterPtr bitmap(GVS_raster_bitmap_create(10, 2, nullptr, 0, 0));
  ASSERT_NE(bitmap, nullptr);
  EXPECT_EQ(bitmap->nbits, 20);
  EXPECT_EQ(bitmap->length, 3);
  struct Case { int column, row, byte; unsigned char mask; };
  // The cell index is row * width + column. Cell (3, 1) in a grid 10 wide is index 13: byte 1,
  // position 5 from the top, mask 0x80 >> 5 = 0x04.
  for (const Case c : {Case{3, 1, 1, 0x04}, Case{0, 0, 0, 0x80}, Case{7, 0, 0, 0x01},
                       Case{9, 1, 2, 0x10}}) {
    ASSERT_EQ(GVS_raster_bitmap_set(bitmap.get(), c.column, c.row, 1), 0);
    EXPECT_EQ(bitmap->bits[c.byte], c.mask);
    EXPECT_EQ(GVS_raster_bitmap_test(bitmap.get(), c.column, c.row), c.mask);
    GVS_raster_bitmap_set(bitmap.get(), c.column, c.row, 0);
    EXPECT_EQ(GVS_raster_bitmap_test(bitmap.get(), c.column, c.row), 0);
  }
}

TEST(RasterBitmap, TestAndSetOutsideTheGrid) {
  RasterPtr bitmap(GVS_raster_bitmap_create(4, 3, nullptr, 0, 1));
  // The grid has 12 cells. Test checks column and row separately, so (4, 0) reads as 0, while
  // index 12 for (0, 3) is refused by set too. Cell (3, 2) is index 11, the last one, with mask
  // 0x10.
  struct Case { int column, row, test, set; };
  // set checks only the cell index, so (4, 0) lands on (0, 1) as the index rule says.
  for (const Case c : {Case{-1, 0, 0, -1}, Case{0, -1, 0, -1}, Case{4, 0, 0, 0},
                       Case{0, 3, 0, -1}, Case{3, 2, 0x10, 0}}) {
    EXPECT_EQ(GVS_raster_bitmap_test(bitmap.get(), c.column, c.row), c.test)
        << c.column << "," << c.row;
    EXPECT_EQ(GVS_raster_bitmap_set(bitmap.get(), c.column, c.row, 1), c.set)
        << c.column << "," << c.row;
  }
  EXPECT_EQ(GVS_raster_bitmap_test(nullptr, 0, 0), 0);
}

TEST(RasterBitmap, CreateWithCallerBuffersAndBadSizes) {
  unsigned char buffer[2] = {0x5A, 0x5A};
  raster_bitmap* kept = GVS_raster_bitmap_create(3, 3, buffer, 0, 1);
  EXPECT_EQ(buffer[0], 0x5A);  // no initialise flag: contents kept
  GVS_raster_bitmap_destroy(kept, 0);
  // With the initialise flag the lent buffer is filled by whole bytes: 3 x 3 needs 9 bits, yet the
  // second byte becomes 0xFF. It is a stack array, so the bitmap is destroyed with 0.
  raster_bitmap* filled = GVS_raster_bitmap_create(3, 3, buffer, 1, 1);
  EXPECT_EQ(filled->bits, buffer);
  EXPECT_EQ(buffer[1], 0xFF);
  GVS_raster_bitmap_destroy(filled, 0);
  EXPECT_EQ(GVS_raster_bitmap_create(-1, 3, nullptr, 0, 0), nullptr);
  EXPECT_EQ(GVS_raster_bitmap_create(3, -1, nullptr, 0, 0), nullptr);
  EXPECT_EQ(GVS_raster_bitmap_create(65536, 65536, nullptr, 0, 0), nullptr);  // count overflows
  GVS_raster_bitmap_destroy(nullptr, 1);
}

TEST(RasterBitmap, SetRangeMatchesCellByCellSetting) {
  struct Case { int width, height, c0, r0, c1, r1; };
  // The ranges cover whole rows, ranges that begin and end inside a byte, rows that do not start
  // on a byte boundary, exactly one byte, and a single cell.
  for (const Case c : {Case{40, 3, 0, 0, 39, 2}, Case{40, 3, 3, 0, 37, 2}, Case{13, 5, 2, 1, 12, 4},
                       Case{16, 2, 8, 1, 15, 1}, Case{9, 9, 4, 4, 4, 4}}) {
    for (int value : {1, 0}) {
      // The grid starts with the opposite value, so a cell written outside the range, or one
      // missed inside it, shows in the comparison of the bytes.
      RasterPtr fast(GVS_raster_bitmap_create(c.width, c.height, nullptr, 0, !value));
      RasterPtr slow(GVS_raster_bitmap_create(c.width, c.height, nullptr, 0, !value));
      ASSERT_EQ(GVS_raster_bitmap_set_range(fast.get(), c.c0, c.r0, c.c1, c.r1, value), 0);
      for (int r = c.r0; r <= c.r1; ++r)
        for (int col = c.c0; col <= c.c1; ++col) GVS_raster_bitmap_set(slow.get(), col, r, value);
      EXPECT_EQ(std::vector<unsigned char>(fast->bits, fast->bits + fast->length),
                std::vector<unsigned char>(slow->bits, slow->bits + slow->length))
          << c.width << "x" << c.height << " value " << value;
    }
  }
}

TEST(RasterBitmap, CopyPlacesTheSourceAndClipsAtTheDestination) {
  struct Case { int sw, sh, dw, dh, co, ro; };
  // Column offset 8 keeps source and destination on byte boundaries, while 3 and 5 force shifting.
  // In the 10 x 3 case at (5, 2) columns 12 to 14 and row 4 fall outside the 12 x 4 destination
  // and are dropped.
  for (const Case c : {Case{16, 4, 32, 8, 8, 2}, Case{16, 4, 32, 8, 3, 1}, Case{10, 3, 12, 4, 5, 2},
                       Case{24, 2, 24, 2, 0, 0}, Case{8, 8, 8, 8, 4, 4}}) {
    RasterPtr source(GVS_raster_bitmap_create(c.sw, c.sh, nullptr, 0, 0));
    for (int r = 0; r < c.sh; ++r)
      for (int col = 0; col < c.sw; ++col)
        GVS_raster_bitmap_set(source.get(), col, r, (col * 7 + r * 3) % 5 < 2);
    // The destination starts full, so cells that the source does not cover must still read as 1
    // afterwards.
    RasterPtr dest(GVS_raster_bitmap_create(c.dw, c.dh, nullptr, 0, 1));
    ASSERT_EQ(GVS_raster_bitmap_copy(dest.get(), source.get(), c.co, c.ro), 0);
    for (int r = 0; r < c.dh; ++r)
      for (int col = 0; col < c.dw; ++col) {
        const int sc = col - c.co, sr = r - c.ro;
        const bool inside = sc >= 0 && sr >= 0 && sc < c.sw && sr < c.sh;
        const bool want = inside ? GVS_raster_bitmap_test(source.get(), sc, sr) != 0 : true;
        ASSERT_EQ(GVS_raster_bitmap_test(dest.get(), col, r) != 0, want)
            << "case " << c.sw << "x" << c.sh << " at " << col << "," << r;
      }
  }
}

TEST(RasterBitmap, FullAndEmptyLookOnlyAtRealBits) {
  RasterPtr bitmap(GVS_raster_bitmap_create(3, 3, nullptr, 0, 1));
  bitmap->bits[1] = 0x80;  // the 7 spare bits of the last byte are clear
  EXPECT_EQ(GVS_raster_bitmap_is_full(bitmap.get()), 1);
  EXPECT_EQ(GVS_raster_bitmap_is_empty(bitmap.get()), 0);
  GVS_raster_bitmap_set(bitmap.get(), 2, 2, 0);
  EXPECT_EQ(GVS_raster_bitmap_is_full(bitmap.get()), 0);
  GVS_raster_bitmap_reset(bitmap.get(), 0);
  bitmap->bits[1] = 0x7F;  // spare bits set, the real ninth bit clear
  EXPECT_EQ(GVS_raster_bitmap_is_empty(bitmap.get()), 1);
  GVS_raster_bitmap_set(bitmap.get(), 0, 0, 1);
  EXPECT_EQ(GVS_raster_bitmap_is_empty(bitmap.get()), 0);

  // A grid of zero width is valid but has no cells, so it counts as full and as empty at once.
  RasterPtr none(GVS_raster_bitmap_create(0, 5, nullptr, 0, 0));
  ASSERT_NE(none, nullptr);
  EXPECT_EQ(GVS_raster_bitmap_is_full(none.get()), 1);
  EXPECT_EQ(GVS_raster_bitmap_is_empty(none.get()), 1);
}

TEST(RasterBitmap, SetBufferKeepsContentsAndRefusesShortBuffers) {
  RasterPtr bitmap(GVS_raster_bitmap_create(10, 2, nullptr, 0, 0));
  unsigned char small[2] = {};
  // The grid of 20 cells needs 3 bytes, so a length of 2 is refused whether or not there is a
  // buffer behind it.
  for (unsigned char* buffer : {static_cast<unsigned char*>(nullptr), small}) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(GVS_raster_bitmap_set_buffer(bitmap.get(), buffer, 2), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "GVS_raster_bitmap_set_buffer() failed.\n");
  }
  unsigned char lent[3] = {0x00, 0x04, 0x00};
  ASSERT_EQ(GVS_raster_bitmap_set_buffer(bitmap.get(), lent, 3), 0);
  EXPECT_NE(GVS_raster_bitmap_test(bitmap.get(), 3, 1), 0);
  // The bitmap now uses the stack array, so it is released from the smart pointer and destroyed
  // without freeing its bits.
  GVS_raster_bitmap_destroy(bitmap.release(), 0);
}

TEST(RasterBitmap, SerialisedBytesAreLittleEndianHeaderThenBits) {
  RasterPtr bitmap(GVS_raster_bitmap_create(3, 3, nullptr, 0, 0));
  GVS_raster_bitmap_set(bitmap.get(), 0, 0, 1);
  GVS_raster_bitmap_set(bitmap.get(), 2, 2, 1);
  unsigned char* data = nullptr;
  int length = -1;
  ASSERT_EQ(GVS_raster_bitmap_serialize(bitmap.get(), &data, &length), 0);
  // Five 4-byte fields come first: 9 bits, 2 bytes, width 3, height 3 and a reserved zero. Cell
  // (2, 2) is index 8, hence the top bit of the second data byte.
  const std::vector<unsigned char> golden = {9, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0,    0,   3, 0,
                                             0, 0, 0, 0, 0, 0, 0x80, 0x80};
  ASSERT_EQ(length, 22);
  EXPECT_EQ(std::vector<unsigned char>(data, data + length), golden);
  EXPECT_EQ(GVS_raster_bitmap_get_serialized_length(3, 3), 22);

  RasterPtr back(GVS_raster_bitmap_deserialize(data, 22, 3, 3));
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->bits[0], 0x80);
  EXPECT_EQ(back->bits[1], 0x80);
  // The new bitmap holds its own copy of the bits, which is why the serialised buffer can be freed
  // while it is still in use.
  EXPECT_NE(back->bits, data);
  std::free(data);

  RasterPtr big(GVS_raster_bitmap_create(300, 2, nullptr, 0, 1));
  ASSERT_EQ(GVS_raster_bitmap_serialize(big.get(), &data, &length), 0);
  // Values above 255 show the byte order: 600 bits are 0x0258, 75 bytes are 0x4B and width 300 is
  // 0x012C. The total is 20 + 75 = 95.
  const std::vector<unsigned char> big_header = {0x58, 0x02, 0, 0, 0x4B, 0, 0, 0, 0x2C, 0x01,
                                                 0,    0,    2, 0, 0,    0, 0, 0, 0,    0};
  EXPECT_EQ(std::vector<unsigned char>(data, data + 20), big_header);
  EXPECT_EQ(length, 95);
  std::free(data);
}

TEST(RasterBitmap, DeserialiseRefusesMismatchedOrDamagedInput) {
  const std::vector<unsigned char> good = {9, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0,    0,   3, 0,
                                           0, 0, 7, 7, 7, 7, 0xFF, 0x80};
  RasterPtr ok(GVS_raster_bitmap_deserialize(good.data(), 22, 3, 3));  // reserved bytes ignored
  ASSERT_NE(ok, nullptr);
  EXPECT_EQ(GVS_raster_bitmap_is_full(ok.get()), 1);

  struct Case { const char* what; int offset; unsigned char byte; int length, width, height; };
  // An offset of -1 leaves the bytes alone and spoils just the arguments. The grids 9 x 1 and 3 x
  // 4, and a bit count of 16, also give 22 bytes, so the length alone cannot expose them and the
  // fields have to be compared.
  for (const Case c : {Case{"short length", -1, 0, 21, 3, 3}, Case{"long length", -1, 0, 23, 3, 3},
                       Case{"other width", -1, 0, 22, 9, 1}, Case{"other height", -1, 0, 22, 3, 4},
                       Case{"header only", -1, 0, 19, 3, 3},
                       Case{"byte length lies", 4, 200, 22, 3, 3},
                       Case{"bit count lies", 0, 16, 22, 3, 3}}) {
    std::vector<unsigned char> bytes = good;
    // The extra room keeps the announced length of 23 within the vector.
    bytes.resize(30);
    if (c.offset >= 0) bytes[c.offset] = c.byte;
    EXPECT_EQ(GVS_raster_bitmap_deserialize(bytes.data(), c.length, c.width, c.height), nullptr)
        << c.what;
  }
  EXPECT_EQ(GVS_raster_bitmap_deserialize(nullptr, 22, 3, 3), nullptr);
}

TEST(RasterBitmap, SerialiseArgumentsAndLengthRule) {
  RasterPtr bitmap(GVS_raster_bitmap_create(3, 3, nullptr, 0, 0));
  int length = 5;
  EXPECT_EQ(GVS_raster_bitmap_serialize(bitmap.get(), nullptr, &length), -65);
  unsigned char* data = nullptr;
  EXPECT_EQ(GVS_raster_bitmap_serialize(bitmap.get(), &data, nullptr), -65);
  struct Case { int width, height, length; };
  // The length is 20 plus the cell count divided by 8 and rounded up, so 17 cells give 23. A side
  // of zero or less gives 0 and not a bare header.
  for (const Case c : {Case{0, 3, 0}, Case{3, 0, 0}, Case{-2, 3, 0}, Case{8, 1, 21},
                       Case{8, 2, 22}, Case{17, 1, 23}}) {
    EXPECT_EQ(GVS_raster_bitmap_get_serialized_length(c.width, c.height), c.length);
  }
}

}  // namespace
