/*
 * Holds the variable-length integer coding to fixed bytes, sizes and refusals. The first byte
 * carries a continuation bit 0x80, a sign bit 0x40 and the low 6 bits of the magnitude; each later
 * byte adds 7 higher bits under its own continuation bit. Encoder, size function and both decoders
 * must agree on one table, and only the checked decoder is given the end of the input.
 */
#include <gtest/gtest.h>

#include <climits>
#include <vector>

#include "system/cfeature.h"

namespace {

using Bytes = std::vector<unsigned char>;

// For 100 the low 6 bits are 0x24, which with 0x80 gives 0xA4; 100 >> 6 = 1 is the second byte.
Bytes encode(int32_t v) {
  unsigned char buf[8] = {};
  unsigned char* end = GVS_encode_varLONG(v, buf);
  return Bytes(buf, end);
}

struct Example {
  int32_t value;
  Bytes bytes;
};

// The byte examples and the length rule at each boundary, both signs.
const Example kExamples[] = {
    {0, {0x00}},
    {-1, {0x41}},
    {63, {0x3F}},
    {-63, {0x7F}},
    {64, {0x80, 0x01}},
    {-64, {0xC0, 0x01}},
    {100, {0xA4, 0x01}},
    {8191, {0xBF, 0x7F}},
    {-8191, {0xFF, 0x7F}},
    {8192, {0x80, 0x80, 0x01}},
    {1048575, {0xBF, 0xFF, 0x7F}},
    {1048576, {0x80, 0x80, 0x80, 0x01}},
    {134217727, {0xBF, 0xFF, 0xFF, 0x7F}},
    {134217728, {0x80, 0x80, 0x80, 0x80, 0x01}},
    {-134217728, {0xC0, 0x80, 0x80, 0x80, 0x01}},
    {2147483647, {0xBF, 0xFF, 0xFF, 0xFF, 0x0F}},
    {-2147483647, {0xFF, 0xFF, 0xFF, 0xFF, 0x0F}},
};

TEST(VarLong, EncodesTheExamplesAndDecodesThemBack) {
  for (const Example& e : kExamples) {
    EXPECT_EQ(encode(e.value), e.bytes) << e.value;
    EXPECT_EQ(GVS_size_varLONG(e.value), static_cast<int>(e.bytes.size())) << e.value;

    // No example has the value 12345, so a decoder that stores nothing is caught.
    int32_t plain = 12345, checked = 12345;
    EXPECT_EQ(GVS_decode_varLONG(e.bytes.data(), &plain), e.bytes.data() + e.bytes.size());
    EXPECT_EQ(plain, e.value);
    EXPECT_EQ(GVS_decode_varLONG_checked(e.bytes.data(), e.bytes.data() + e.bytes.size(), &checked),
              e.bytes.data() + e.bytes.size());
    EXPECT_EQ(checked, e.value);
  }
}

TEST(VarLong, SizeOfAnArrayAddsTheLengthRule) {
  const int32_t values[] = {0, -64, 8192, -134217728, 2147483647};
  EXPECT_EQ(GVS_size_varLONG_array(values, 5), 1 + 2 + 3 + 5 + 5);
  EXPECT_EQ(GVS_size_varLONG_array(values, 0), 0);
}

TEST(VarLong, OutOfRangeValueNeverTakesMoreThanFiveBytes) {
  // -2^31 lies outside the range: the encoder stays within 5 bytes, the checked decoder refuses it.
  const Bytes b = encode(INT_MIN);
  EXPECT_EQ(b.size(), 5u);
  int32_t v = 0;
  EXPECT_EQ(GVS_decode_varLONG_checked(b.data(), b.data() + b.size(), &v), nullptr);
}

// The fifth byte supplies bits 27 to 30, so 0x0F is its maximum; 0x10 would mean 16 << 27 = 2^31.
TEST(VarLong, CheckedDecoderRefusesMalformedBytes) {
  struct Case {
    const char* what;
    Bytes bytes;
  } cases[] = {
      {"empty", {}},
      {"continuation at the end", {0x80}},
      {"runs past the end", {0xBF, 0xFF, 0xFF}},
      {"longer than five bytes", {0x80, 0x80, 0x80, 0x80, 0x81, 0x00}},
      {"magnitude above 31 bits", {0x80, 0x80, 0x80, 0x80, 0x10}},
      {"largest fifth byte", {0xBF, 0xFF, 0xFF, 0xFF, 0x7F}},
  };
  for (const Case& c : cases) {
    int32_t v = 777;
    EXPECT_EQ(GVS_decode_varLONG_checked(c.bytes.data(), c.bytes.data() + c.bytes.size(), &v), nullptr) << c.what;
    // A refusal must leave the caller's variable as it was.
    EXPECT_EQ(v, 777) << c.what;
  }
}

TEST(VarLong, PlainDecoderStopsAfterFiveBytes) {
  // The fifth byte, 0x81, asks for another, yet 0x55 must stay unread.
  const unsigned char bytes[] = {0x80, 0x80, 0x80, 0x80, 0x81, 0x55};
  int32_t v = 0;
  EXPECT_EQ(GVS_decode_varLONG(bytes, &v), bytes + 5);
}

}  // namespace
