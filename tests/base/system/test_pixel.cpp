// Pixel access of every pixel type, and the serialised colour-map and statistics blocks.
#include <gtest/gtest.h>
#include <math.h>
#include <stdlib.h>

#include <cstring>
#include <limits>
#include <vector>

#include "system/gvb_status.h"
#include "system/gvs_pixel.h"

namespace {

using Reader = int (*)(const void*, int32_t, double*);
using Writer = int (*)(void*, int32_t, double);

// Pairs the two accessors of one pixel type so that a test can loop over types; name only labels
// failures. A size of 0 cannot serve as a stride, so the test that computes byte offsets takes
// only the whole-byte types.
struct PixelType {
  const char* name;
  Reader read;
  Writer write;
  size_t bytes;  // of a pixel, 0 for the sub-byte types
};

const PixelType kChar{"char", GVS_pixel_read_char, GVS_pixel_write_char, 1};
const PixelType kUchar{"uchar", GVS_pixel_read_uchar, GVS_pixel_write_uchar, 1};
const PixelType kShort{"short", GVS_pixel_read_short, GVS_pixel_write_short, 2};
const PixelType kUshort{"ushort", GVS_pixel_read_ushort, GVS_pixel_write_ushort, 2};
const PixelType kLong{"long", GVS_pixel_read_long, GVS_pixel_write_long, 4};
const PixelType kUlong{"ulong", GVS_pixel_read_ulong, GVS_pixel_write_ulong, 4};
const PixelType kFloat{"float", GVS_pixel_read_float, GVS_pixel_write_float, 4};
const PixelType kDouble{"double", GVS_pixel_read_double, GVS_pixel_write_double, 8};
const PixelType k4bit{"4bit", GVS_pixel_read_4bit, GVS_pixel_write_4bit, 0};
const PixelType k1bit{"1bit", GVS_pixel_read_1bit, GVS_pixel_write_1bit, 0};

// Stores each value through the type's writer and reads it back through its reader. The expected
// results fix three rules: halves round away from zero (2.5 gives 3, -2.5 gives -3), results
// outside the range stop at its nearest end, and NaN becomes 0 in the two integer types tried with
// it.
TEST(Pixel, WritersRoundAndClampToTheirType) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    // A reference is enough because the PixelType constants live at namespace scope and outlast
    // the table.
    const PixelType& type;
    double value;
    double stored;
  };
  // Values just inside and just outside a limit sit side by side: 127.4 rounds to 127 in a char,
  // while 200 is clamped to it. The float case expects 0.1f widened to double, since 0.1 loses
  // precision on its way through four bytes.
  const Case cases[] = {
      {k4bit, 2.5, 3},         {k4bit, 20, 15},         {k4bit, -1, 0},
      {k4bit, 14.49, 14},      {kChar, 127.4, 127},     {kChar, 200, 127},
      {kChar, -3.5, -4},       {kChar, -200, -128},     {kChar, -3.4, -3},
      {kChar, -127.6, -128},   {kChar, 0.49, 0},        {kUchar, 254.5, 255},
      {kUchar, 1e9, 255},      {kUchar, -0.1, 0},       {kShort, 32767.4, 32767},
      {kShort, 40000, 32767},  {kShort, -32768.4, -32768}, {kShort, -1e9, -32768},
      {kShort, -2.5, -3},      {kUshort, 65534.5, 65535}, {kUshort, -5, 0},
      {kLong, 2147483647.4, 2147483647}, {kLong, 3e9, 2147483647},
      {kLong, -2147483648.4, -2147483648.0}, {kLong, -1.5, -2},
      {kUlong, 4294967294.5, 4294967295.0}, {kUlong, 1e12, 4294967295.0}, {kUlong, -1, 0},
      {kFloat, 0.1, double(0.1f)}, {kDouble, 0.1, 0.1},
      {kUchar, nan, 0},        {kLong, nan, 0},
  };
  for (const Case& c : cases) {
    // Sixteen bytes are just enough for pixel 1 of the widest type: a double there takes bytes 8
    // to 15.
    std::vector<unsigned char> block(16, 0);
    ASSERT_EQ(c.type.write(block.data(), 1, c.value), 0);
    // No case stores -99, so a reader that leaves its output alone fails the comparison.
    double back = -99;
    c.type.read(block.data(), 1, &back);
    EXPECT_EQ(back, c.stored) << c.type.name << " " << c.value;
  }
}

// Shows that one-bit writes wrap where the wider types clamp: 255.4 rounds to 255 and sets the
// bit, 255.5 rounds to 256, which is 0 modulo 256, and clears it, and 257 leaves 1 and sets it.
TEST(Pixel, OneBitPixels) {
  struct Case {
    double value;
    bool set;
  };
  // Set when the rounded value, modulo 256, is not 0; negative values clear.
  const Case cases[] = {{0.4, false}, {0.5, true}, {1, true},      {-0.1, false},
                        {255.4, true}, {255.5, false}, {256, false}, {257, true}};
  for (const Case& c : cases) {
    // The two bytes start out opposite so that stray changes show. Pixel 9 is byte 9 / 8 = 1,
    // second bit from the top; clearing it alone turns 0xFF into 0xBF, and byte 0 must stay 0.
    unsigned char block[2] = {0x00, 0xFF};
    GVS_pixel_write_1bit(block, 9, c.value);  // bit 0x40 of byte 1
    EXPECT_EQ(block[1], c.set ? 0xFF : 0xBF) << c.value;
    EXPECT_EQ(block[0], 0x00);
    double back;
    GVS_pixel_read_1bit(block, 9, &back);
    EXPECT_EQ(back, c.set ? 1.0 : 0.0) << c.value;
  }
  unsigned char msb[1] = {0x80};
  double first;
  GVS_pixel_read_1bit(msb, 0, &first);
  EXPECT_EQ(first, 1.0);  // most significant bit first
}

TEST(Pixel, FourBitPixelsShareBytesWithoutDisturbingTheNeighbour) {
  // One block carries through all the writes, so each expected byte depends on the one before:
  // 0xA5 becomes 0xAF when 20 is clamped to 15 in the low nibble, then 0x3F when 2.5 rounds to 3
  // in the high one. The reader also returns the raw nibble besides storing it as a double.
  unsigned char block[2] = {0xA5, 0x00};
  double value = 0;
  EXPECT_EQ(GVS_pixel_read_4bit(block, 0, &value), 0xA);  // even pixel: high nibble
  EXPECT_EQ(value, 10.0);
  EXPECT_EQ(GVS_pixel_read_4bit(block, 1, &value), 0x5);  // odd pixel: low nibble
  GVS_pixel_write_4bit(block, 1, 20);
  EXPECT_EQ(block[0], 0xAF);
  GVS_pixel_write_4bit(block, 0, 2.5);
  EXPECT_EQ(block[0], 0x3F);
  GVS_pixel_write_4bit(block, 3, 7);
  EXPECT_EQ(block[1], 0x07);
}

TEST(Pixel, WideValuesAreHostOrderAtAnyAlignment) {
  for (const PixelType* t : {&kShort, &kUshort, &kLong, &kUlong, &kFloat, &kDouble}) {
    // One leading byte, then three pixels, all filled with 0xEE: for a double that is 25 bytes,
    // with pixel 1 at odd + 8. A write that strays to either side overwrites filler.
    std::vector<unsigned char> block(1 + 3 * t->bytes, 0xEE);
    unsigned char* odd = block.data() + 1;  // pixels at an odd address
    // 1000 fits all six types exactly, so neither clamping nor rounding can blur the result.
    ASSERT_EQ(t->write(odd, 1, 1000), 0);
    EXPECT_EQ(block[0], 0xEE) << t->name;
    for (size_t i = 0; i < t->bytes; ++i) {
      EXPECT_EQ(odd[i], 0xEE) << t->name;                  // pixel 0 untouched
      EXPECT_EQ(odd[2 * t->bytes + i], 0xEE) << t->name;  // pixel 2 untouched
    }
    double back = 0;
    t->read(odd, 1, &back);
    EXPECT_EQ(back, 1000.0) << t->name;
  }
  // The two bytes of 0x0102 differ, so a swapped write would come back as 0x0201.
  unsigned char bytes[2];
  GVS_pixel_write_ushort(bytes, 0, 0x0102);
  uint16_t host;
  memcpy(&host, bytes, 2);
  EXPECT_EQ(host, 0x0102);
}

// Takes over a block from a serialiser: copies it, then frees it, so the caller must not use or
// free its pointer afterwards.
std::vector<unsigned char> as_vector(unsigned char* block, int32_t length) {
  std::vector<unsigned char> out(block, block + length);
  free(block);
  return out;
}

TEST(ColorMap, SerialisedBigEndianWithHeader) {
  uint16_t entries[8] = {0x1234, 0x0001, 0xFFFF, 0x8000, 5, 6, 7, 8};
  rasterband_colormap cm{GVS_COLORMAP_RGBA, GVS_COLORMAP_DATA_16BIT, 2, entries};
  unsigned char* block = nullptr;
  int32_t length = 0;
  ASSERT_EQ(GVS_rasterband_colormap_serialize(&cm, &block, &length), 0);
  // 16 header bytes plus 2 colours of 4 channels at 2 bytes each: 16 + 16 = 32.
  EXPECT_EQ(length, 32);
  EXPECT_EQ(GVS_rasterband_get_serialized_length(block), 32);
  auto bytes = as_vector(block, length);
  // Four big-endian words lead: total length, colour-map type, data type and colour count. The
  // first colour's four entries follow, high byte first.
  const std::vector<unsigned char> head = {0, 0, 0, 0x20, 0, 0, 0, 2, 0, 0, 0, 1, 0, 0, 0, 2,
                                           0x12, 0x34, 0x00, 0x01, 0xFF, 0xFF, 0x80, 0x00};
  EXPECT_EQ(std::vector<unsigned char>(bytes.begin(), bytes.begin() + 24), head);

  rasterband_colormap* back = GVS_rasterband_colormap_deserialize(bytes.data(), length);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->colormap_type, 2);
  EXPECT_EQ(back->num_colors, 2);
  // The comparison is with the host-order input, so the reader must have undone the big-endian
  // order.
  EXPECT_EQ(memcmp(back->entries, entries, sizeof entries), 0);
  GVS_rasterband_colormap_free(back);
}

// The size is 16 + colours x channels x entry width. Type 2 has four channels and the other types
// tried, even 7, have three: 3 colours of type 0 at 16 bits take 3 x 3 x 2 = 18 bytes.
TEST(ColorMap, EntryCountFollowsTypeAndWidth) {
  struct Case {
    int32_t type, data_type, colors;
    int32_t length;
  };
  const Case cases[] = {{2, 0, 3, 16 + 12}, {1, 0, 3, 16 + 9}, {0, 1, 3, 16 + 18},
                        {2, 1, 0, 16},      {7, 0, 256, 16 + 768}};
  // Shared by every case and read as bytes or 16-bit entries according to the data type; its 2048
  // bytes exceed the largest need, 768.
  std::vector<uint16_t> storage(1024, 0x0102);
  for (const Case& c : cases) {
    rasterband_colormap cm{c.type, c.data_type, c.colors, storage.data()};
    unsigned char* block = nullptr;
    int32_t length = 0;
    ASSERT_EQ(GVS_rasterband_colormap_serialize(&cm, &block, &length), 0);
    EXPECT_EQ(length, c.length) << c.type << "/" << c.data_type;
    rasterband_colormap* back = GVS_rasterband_colormap_deserialize(block, length);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(memcmp(back->entries, storage.data(), length - 16), 0);
    GVS_rasterband_colormap_free(back);
    free(block);
  }
}

TEST(ColorMap, RefusesBadArgumentsAndBlocks) {
  uint8_t entries[6] = {1, 2, 3, 4, 5, 6};
  rasterband_colormap cm{1, 0, 2, entries};
  // Marker values: the pointer is never followed, and 77 shows whether a refused call wrote to the
  // length.
  unsigned char* block = reinterpret_cast<unsigned char*>(0x1);
  int32_t length = 77;
  rasterband_colormap no_entries{1, 0, 2, nullptr};
  EXPECT_EQ(GVS_rasterband_colormap_serialize(&no_entries, &block, &length), GVB_INVALID_POINTER);
  EXPECT_EQ(length, 77);  // untouched
  EXPECT_EQ(GVS_rasterband_colormap_serialize(nullptr, &block, &length), GVB_INVALID_POINTER);
  EXPECT_EQ(GVS_rasterband_colormap_serialize(&cm, nullptr, &length), GVB_INVALID_POINTER);
  rasterband_colormap odd_width{1, 2, 2, entries};
  EXPECT_EQ(GVS_rasterband_colormap_serialize(&odd_width, &block, &length), GVB_INVALID_PARAM_VALUE);
  rasterband_colormap negative{1, 0, -1, entries};
  EXPECT_EQ(GVS_rasterband_colormap_serialize(&negative, &block, &length), GVB_INVALID_PARAM_VALUE);

  ASSERT_EQ(GVS_rasterband_colormap_serialize(&cm, &block, &length), 0);
  auto good = as_vector(block, length);
  std::vector<unsigned char> longer = good;
  longer.push_back(0);
  // The block's own length word still says 22 (16 + 2 x 3), and the size passed in must match it
  // exactly, neither more nor less.
  EXPECT_EQ(GVS_rasterband_colormap_deserialize(longer.data(), length + 1), nullptr);
  EXPECT_EQ(GVS_rasterband_colormap_deserialize(good.data(), length - 1), nullptr);
  // Three bytes cannot even hold the length word.
  EXPECT_EQ(GVS_rasterband_colormap_deserialize(good.data(), 3), nullptr);
  EXPECT_EQ(GVS_rasterband_colormap_deserialize(nullptr, length), nullptr);

  // A header claiming more colours than the block holds is refused, not read past.
  std::vector<unsigned char> lying = good;
  // Byte 15 is the low byte of the colour count: 200 colours would need 16 + 600 bytes, and the
  // block has 22.
  lying[15] = 200;
  EXPECT_EQ(GVS_rasterband_colormap_deserialize(lying.data(), length), nullptr);
  lying[12] = 0x80;  // a negative colour count
  EXPECT_EQ(GVS_rasterband_colormap_deserialize(lying.data(), length), nullptr);
  GVS_rasterband_colormap_free(nullptr);
}

// The fixed part takes 44 bytes: the length, four doubles, the kind and the bin count. Three
// counts add 24, giving 68; kind 5 also stores the breaks between bins, one fewer than the bins,
// giving 68 + 16 = 84.
TEST(BandStats, SerialisedSizesAndBytes) {
  double breaks[2] = {10, 20};
  double counts[3] = {1, 2, 3};
  struct Case {
    int32_t kind;
    int32_t length;
  };
  for (Case c : {Case{0, 68}, Case{5, 84}}) {
    // Breaks are supplied for both kinds, yet kind 0 leaves them out of the block, so they read
    // back as null.
    rasterband_stats st{-1.5, 255, 100.25, 3.5, c.kind, 3, breaks, counts};
    unsigned char* block = nullptr;
    int32_t length = 0;
    ASSERT_EQ(GVS_rasterband_stats_serialize(&st, &block, &length), 0);
    EXPECT_EQ(length, c.length);
    auto bytes = as_vector(block, length);
    // minimum -1.5 is BFF8000000000000, most significant byte first
    EXPECT_EQ(std::vector<unsigned char>(bytes.begin() + 4, bytes.begin() + 12),
              (std::vector<unsigned char>{0xBF, 0xF8, 0, 0, 0, 0, 0, 0}));
    // Bytes 39 and 43 are the low bytes of the big-endian kind and bin count.
    EXPECT_EQ(bytes[39], c.kind);
    EXPECT_EQ(bytes[43], 3);

    rasterband_stats* back = GVS_rasterband_stats_deserialize(bytes.data(), length);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->mean, 100.25);
    EXPECT_EQ(back->bin_counts[2], 3);
    if (c.kind == 5) {
      EXPECT_EQ(back->bin_breaks[1], 20);
    } else {
      EXPECT_EQ(back->bin_breaks, nullptr);
    }
    GVS_rasterband_stats_free(back);

    std::vector<unsigned char> longer = bytes;
    longer.push_back(0);
    EXPECT_EQ(GVS_rasterband_stats_deserialize(longer.data(), length + 1), nullptr);
    EXPECT_EQ(GVS_rasterband_stats_deserialize(bytes.data(), length - 1), nullptr);
  }
}

TEST(BandStats, RefusesMissingArraysAndImpossibleCounts) {
  double values[2] = {1, 2};
  unsigned char* block = nullptr;
  int32_t length = 0;
  struct Case {
    rasterband_stats st;
    int status;
  };
  // Each row names the four statistics, kind, bin count, breaks and counts. The last one succeeds
  // without breaks because only kind 5 needs them.
  const Case cases[] = {
      {{0, 0, 0, 0, 0, 2, nullptr, nullptr}, GVB_INVALID_POINTER},
      {{0, 0, 0, 0, 5, 2, nullptr, values}, GVB_INVALID_POINTER},
      {{0, 0, 0, 0, 5, 0, values, values}, GVB_INVALID_PARAM_VALUE},  // no bin: -1 breaks
      {{0, 0, 0, 0, 0, -1, nullptr, values}, GVB_INVALID_PARAM_VALUE},
      {{0, 0, 0, 0, 0, 2, nullptr, values}, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(GVS_rasterband_stats_serialize(&c.st, &block, &length), c.status);
    // Only a successful call hands over a block to free.
    if (c.status == 0) free(block);
  }
  EXPECT_EQ(GVS_rasterband_stats_serialize(nullptr, &block, &length), GVB_INVALID_POINTER);

  // A block of kind 5 claiming no bins would need -1 breaks: refused.
  std::vector<unsigned char> bad(44, 0);
  // The length word agrees with the 44 bytes passed, so the refusal below comes from the kind and
  // bin count, not from a size mismatch.
  bad[3] = 44;
  bad[39] = 5;
  EXPECT_EQ(GVS_rasterband_stats_deserialize(bad.data(), 44), nullptr);
  bad[39] = 0;  // kind 0 with no bins is a valid empty histogram
  rasterband_stats* empty = GVS_rasterband_stats_deserialize(bad.data(), 44);
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(empty->num_bins, 0);
  GVS_rasterband_stats_free(empty);
  // 100 counts would need 44 + 800 bytes.
  bad[43] = 100;  // more bins than the block holds
  EXPECT_EQ(GVS_rasterband_stats_deserialize(bad.data(), 44), nullptr);
  EXPECT_EQ(GVS_rasterband_get_serialized_length(nullptr), 0);
}

}  // namespace
