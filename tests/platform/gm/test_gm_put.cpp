// The derived-value encoding: portable values are big-endian whatever the host, native ones
// the host's own; both read back exactly, and bad arguments are refused without a write.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "gm/gm81.h"

// Checks how integers and doubles are written into a byte buffer and read back from it. The put
// and get calls share one cursor convention: each takes the address of a pointer and moves it past
// the bytes it handled, so successive calls pack their values without gaps. A refused call leaves
// the cursor where it was.
TEST(GmPutEncoding, PortableIntegersAndDoublesAreBigEndian) {
  char buffer[32] = {};
  char* cursor = buffer;
  const int32_t srid = 0x01020304;
  const double one = 1.0;
  ASSERT_EQ(GmPutInteger(&cursor, GM_ENCODING_PORTABLE, 1, &srid), 0);
  ASSERT_EQ(GmPutDouble(&cursor, GM_ENCODING_PORTABLE, 1, &one), 0);
  EXPECT_EQ(cursor - buffer, 12);
  // 1.0 is 0x3ff0000000000000 in IEEE 754, so its high byte 0x3f comes fifth, straight after the
  // integer's four bytes and without alignment padding.
  const unsigned char expected[12] = {1, 2, 3, 4, 0x3f, 0xf0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(std::memcmp(buffer, expected, sizeof expected), 0);
}

TEST(GmPutEncoding, BothEncodingsReadBackExactly) {
  const int32_t ints[] = {0, -1, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max(), 4326};
  const double doubles[] = {-1.0, 0.1, -0.0, 1e308, std::numeric_limits<double>::denorm_min(),
                            std::numeric_limits<double>::quiet_NaN()};
  for (int encoding : {GM_ENCODING_NATIVE, GM_ENCODING_PORTABLE}) {
    char buffer[128];
    char* out = buffer;
    ASSERT_EQ(GmPutInteger(&out, encoding, 5, ints), 0);
    ASSERT_EQ(GmPutDouble(&out, encoding, 6, doubles), 0);
    ASSERT_EQ(out - buffer, 5 * 4 + 6 * 8);
    const char* in = buffer;
    int32_t ints_back[5];
    double doubles_back[6];
    ASSERT_EQ(GmGetInteger(&in, encoding, 5, ints_back), 0);
    ASSERT_EQ(GmGetDouble(&in, encoding, 6, doubles_back), 0);
    EXPECT_EQ(in, out);
    EXPECT_EQ(std::memcmp(ints, ints_back, sizeof ints), 0) << "encoding " << encoding;
    // Bytes are compared because NaN equals nothing, itself included, and -0.0 == 0.0 would hide a
    // lost sign.
    EXPECT_EQ(std::memcmp(doubles, doubles_back, sizeof doubles), 0) << "encoding " << encoding;
  }
}

TEST(GmPutEncoding, BadArgumentsAreRefusedAndTheCursorStays) {
  char buffer[8];
  char* cursor = buffer;
  const int32_t v = 7;
  EXPECT_EQ(GmPutInteger(nullptr, 1, 1, &v), GM_ERR_INVALID_POINTER);
  EXPECT_EQ(GmPutInteger(&cursor, 1, 1, nullptr), GM_ERR_INVALID_POINTER);
  EXPECT_EQ(GmPutInteger(&cursor, 2, 1, &v), GM_ERR_INVALID_PARAM_VALUE);
  EXPECT_EQ(GmPutInteger(&cursor, 1, -1, &v), GM_ERR_INVALID_PARAM_VALUE);
  // Null values, an unknown encoding and a negative count have all been refused by now, none of
  // them moving the cursor.
  EXPECT_EQ(cursor, buffer);
  const char* in = buffer;
  double d;
  EXPECT_EQ(GmGetDouble(&in, 3, 1, &d), GM_ERR_INVALID_PARAM_VALUE);
  EXPECT_EQ(in, buffer);
  EXPECT_EQ(GmPutInteger(&cursor, 1, 0, nullptr), 0);  // nothing to write
}
