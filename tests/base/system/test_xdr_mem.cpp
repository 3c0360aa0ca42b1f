// Single values on XDR memory streams, with the stream turning direction as needed.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "system/chanlsys.h"
#include "base/system/test_xdr_wire.h"
#include "system/xdr_records.h"

namespace {

// Writes values through the XDRMEM functions into a memory buffer, compares the bytes with a
// hand-built wire image, then rewinds and reads the values back. One XDR stream serves both
// directions: a write turns it to encoding and a read to decoding, while the position carries over
// the turn, so a test has to rewind before it reads what it wrote. A refused or failed call
// returns -1. The buffer starts out full of '#', and its written part is whatever lies before the
// stream position.
struct MemoryStream {
  std::vector<char> buffer = std::vector<char>(8192, '#');
  XDR x{};
  MemoryStream() { xdrmem_create(&x, buffer.data(), buffer.size(), XDR_DECODE); }
  ~MemoryStream() { xdr_destroy(&x); }
  Bytes written() { return Bytes(buffer.begin(), buffer.begin() + xdr_getpos(&x)); }
  void rewind() { xdr_setpos(&x, 0); }
};

TEST(XdrMem, ValuesGoOutAndComeBackTurningTheStream) {
  MemoryStream s;  // starts decoding; every write turns it to encoding
  ASSERT_EQ(XDRMEM_write_long(&s.x, -2), 0);
  ASSERT_EQ(XDRMEM_write_ulong(&s.x, 0xFFFFFFFFu), 0);
  ASSERT_EQ(XDRMEM_write_short(&s.x, -3), 0);
  ASSERT_EQ(XDRMEM_write_float(&s.x, 1.5f), 0);
  ASSERT_EQ(XDRMEM_write_lfloat(&s.x, -0.25), 0);
  ASSERT_EQ(XDRMEM_write_string(&s.x, "abcde"), 0);
  ASSERT_EQ(XDRMEM_write_string(&s.x, nullptr), 0);
  EXPECT_EQ(s.x.x_op, XDR_ENCODE);
  EXPECT_EQ(s.written(), Wire()
                             .i32(-2)
                             .i32(0xFFFFFFFF)
                             .i32(-3)  // a short travels sign-extended in four bytes
                             .i32(0x3FC00000)
                             .f64(-0.25)
                             .str("abcde")
                             .str("")
                             .bytes());

  // Rewinding moves only the position. The stream is still encoding here, and the first read below
  // turns it.
  s.rewind();
  int32_t l;
  uint32_t u;
  int16_t h;
  float f;
  double d;
  char text[XDRMEM_STRING_BOUND + 1];
  ASSERT_EQ(XDRMEM_read_long(&s.x, &l), 0);
  EXPECT_EQ(s.x.x_op, XDR_DECODE);
  ASSERT_EQ(XDRMEM_read_ulong(&s.x, &u), 0);
  ASSERT_EQ(XDRMEM_read_short(&s.x, &h), 0);
  ASSERT_EQ(XDRMEM_read_float(&s.x, &f), 0);
  ASSERT_EQ(XDRMEM_read_lfloat(&s.x, &d), 0);
  ASSERT_EQ(XDRMEM_read_string(&s.x, text), 0);
  EXPECT_EQ(l, -2);
  EXPECT_EQ(u, 0xFFFFFFFFu);
  EXPECT_EQ(h, -3);
  EXPECT_EQ(f, 1.5f);
  EXPECT_EQ(d, -0.25);
  EXPECT_STREQ(text, "abcde");
}

TEST(XdrMem, BlocksArePaddedToFourBytesWithoutALength) {
  for (int32_t length : {0, 1, 4, 5, 7}) {
    MemoryStream s;
    const char data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    ASSERT_EQ(XDRMEM_write_block(&s.x, data, length), 0);
    EXPECT_EQ(s.written(), Wire().opaque(data, length).bytes()) << length;
    // With length 5 the block takes 8 bytes, so this value has to start at offset 8; with length 0
    // it starts at offset 0.
    ASSERT_EQ(XDRMEM_write_long(&s.x, 9), 0);  // the next value starts after the padding
    s.rewind();
    char back[8] = {};
    int32_t next = 0;
    ASSERT_EQ(XDRMEM_read_block(&s.x, back, length), 0);
    ASSERT_EQ(XDRMEM_read_long(&s.x, &next), 0);
    EXPECT_EQ(memcmp(back, data, length), 0);
    EXPECT_EQ(next, 9);
  }
  MemoryStream s;
  EXPECT_EQ(XDRMEM_write_block(&s.x, "x", -1), -1);
  EXPECT_EQ(XDRMEM_read_block(&s.x, nullptr, 4), -1);
}

TEST(XdrMem, StringReaderKeepsToItsBound) {
  // Room for the longest text and its terminator, then 16 guard bytes that a correct read never
  // touches.
  std::vector<char> buffer(XDRMEM_STRING_BOUND + 1 + 16, '#');
  for (size_t length : {size_t{XDRMEM_STRING_BOUND}, size_t{XDRMEM_STRING_BOUND + 1}}) {
    MemoryStream s;
    s.buffer.resize(3 * XDRMEM_STRING_BOUND);
    // Resizing may move the vector's storage, so the stream is set up again on the new address. It
    // starts at position 0, where the wire image is copied in.
    xdrmem_create(&s.x, s.buffer.data(), s.buffer.size(), XDR_ENCODE);
    std::string text(length, 's');
    Bytes bytes = Wire().str(text);
    memcpy(s.buffer.data(), bytes.data(), bytes.size());
    bool ok = XDRMEM_read_string(&s.x, buffer.data()) == 0;
    EXPECT_EQ(ok, length <= XDRMEM_STRING_BOUND) << length;
    EXPECT_EQ(std::string(buffer.end() - 16, buffer.end()), std::string(16, '#'));
  }
  MemoryStream s;
  EXPECT_EQ(XDRMEM_read_long(&s.x, nullptr), -1);
}

TEST(XdrMem, DateIsNineIntsAndIsClearedBeforeReading) {
  MemoryStream s;
  GV_DATE date{30, 59, 23, 31, 11, 99, 5, 364, 0};
  ASSERT_EQ(XDRMEM_write_date(&s.x, &date), 0);
  EXPECT_EQ(s.written(), Wire().i32(30).i32(59).i32(23).i32(31).i32(11).i32(99).i32(5).i32(364).i32(0).bytes());

  s.rewind();
  GV_DATE back;
  // Filling the record first makes a field that the reader skips show up as 0x7F7F7F7F instead of
  // a chance match.
  memset(&back, 0x7F, sizeof back);
  ASSERT_EQ(XDRMEM_read_date(&s.x, &back), 0);
  EXPECT_EQ(memcmp(&back, &date, sizeof date), 0);

  // A date cut short leaves no old values behind.
  s.rewind();
  // Eight bytes hold the first two ints only, so reading fails at the third, the hour. Its zero
  // can then only come from the clearing.
  xdrmem_create(&s.x, s.buffer.data(), 8, XDR_DECODE);
  memset(&back, 0x7F, sizeof back);
  EXPECT_EQ(XDRMEM_read_date(&s.x, &back), -1);
  EXPECT_EQ(back.tm_hour, 0);
}

TEST(XdrMem, ReadingPastTheEndFails) {
  char four[4] = {0, 0, 0, 1};
  XDR x;
  xdrmem_create(&x, four, sizeof four, XDR_DECODE);
  int32_t v = 0;
  double d = 0;
  EXPECT_EQ(XDRMEM_read_long(&x, &v), 0);
  EXPECT_EQ(v, 1);
  EXPECT_EQ(XDRMEM_read_long(&x, &v), -1);
  // Back at the start, the four bytes that were enough for a long are too few for a double, which
  // needs eight.
  xdr_setpos(&x, 0);
  EXPECT_EQ(XDRMEM_read_lfloat(&x, &d), -1);
  xdr_destroy(&x);
}

}  // namespace
