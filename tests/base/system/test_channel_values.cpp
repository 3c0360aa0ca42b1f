/*
 * Pins the wire form of the channel's plain values and checks that readers and writers refuse bad
 * lengths and counts. One table drives two tests: its write half is compared with exact bytes, and
 * its read half is fed those same bytes, so an error made alike on both sides cannot cancel out. A
 * TCP test then sends a long mixed request between two threads and waits for an answer. The
 * remaining tests give readers malformed or cut-off input and give writers negative counts.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <numeric>
#include <string>
#include <thread>

#include "system/chanlsys.h"
#include "system/gvb_status.h"
#include "base/system/test_channel_support.h"

namespace {

using channel_test::Bytes;
using channel_test::drain;
using channel_test::hex;
using channel_test::send_all;
using channel_test::SocketPair;

// A channel on the near end of a socket pair, with the far end left raw for the test to fill or
// drain. The pair is built before the channel and closed after it, because base classes are
// constructed first and destroyed last.
struct Channel : SocketPair {
  chanlsys* ch = nullptr;
  explicit Channel(int32_t gvb30 = 0) { ch = CH_create(CH_SOCKET, gvb30, &near); }
  ~Channel() { CH_destroy(ch); }
  // Flushes first, since written values may still sit in the channel's buffer. Draining removes
  // the bytes, so a second call returns only what was written in between. The flush uses EXPECT
  // because ASSERT cannot be used in a function that returns a value.
  Bytes written() {
    EXPECT_EQ(CH_flush(ch), 0);
    return drain(far);
  }
};

// The nine values all differ, so two swapped fields would show up, and the last one is negative to
// cover the sign.
const GV_DATE sample_date = {1, 2, 3, 4, 5, 106, 6, 7, -1};

// Each value kind: how it is written, the exact bytes on the wire, and a reader that checks
// the value it gets back from those bytes.
struct Golden {
  const char* name;
  std::function<int(chanlsys*)> write;
  Bytes wire;
  // Returns void so that the lambdas can use ASSERT. A failed ASSERT leaves only the lambda; the
  // calling test carries on with its marker check.
  std::function<void(chanlsys*)> read;
};

// Numbers travel with the low byte first: the short -32767 is 0x8001 and goes out as 01 80, and
// the float 1.5 is 0x3FC00000 and goes out as 00 00 C0 3F. A string's length counts its NUL, so
// "abc" has length 4, yet an empty string is sent as a bare 0 and not as length 1. Fixed arrays
// and blocks carry no count, so the reader must already know it; short arrays and input
// descriptions start with a 16-bit count.
const Golden golden[] = {
    {"request code", [](chanlsys* c) { return CH_write_command(c, CH_CMD_GetRlsVersion); }, {42, 0, 0, 0},
     [](chanlsys* c) { int32_t v; ASSERT_EQ(CH_read_command(c, &v), 0); EXPECT_EQ(v, 42); }},
    {"long", [](chanlsys* c) { return CH_write_long(c, -2); }, {0xFE, 0xFF, 0xFF, 0xFF},
     [](chanlsys* c) { int32_t v; ASSERT_EQ(CH_read_long(c, &v), 0); EXPECT_EQ(v, -2); }},
    {"ulong", [](chanlsys* c) { return CH_write_ulong(c, 0x89ABCDEFu); }, {0xEF, 0xCD, 0xAB, 0x89},
     [](chanlsys* c) { uint32_t v; ASSERT_EQ(CH_read_ulong(c, &v), 0); EXPECT_EQ(v, 0x89ABCDEFu); }},
    {"short", [](chanlsys* c) { return CH_write_short(c, -32767); }, {0x01, 0x80},
     [](chanlsys* c) { int16_t v; ASSERT_EQ(CH_read_short(c, &v), 0); EXPECT_EQ(v, -32767); }},
    {"float", [](chanlsys* c) { return CH_write_float(c, 1.5f); }, {0x00, 0x00, 0xC0, 0x3F},
     [](chanlsys* c) { float v; ASSERT_EQ(CH_read_float(c, &v), 0); EXPECT_EQ(v, 1.5f); }},
    {"lfloat", [](chanlsys* c) { return CH_write_lfloat(c, -2.5); }, {0, 0, 0, 0, 0, 0, 0x04, 0xC0},
     [](chanlsys* c) { double v; ASSERT_EQ(CH_read_lfloat(c, &v), 0); EXPECT_EQ(v, -2.5); }},
    {"string of n characters: length n + 1 and the NUL", [](chanlsys* c) { return CH_write_string(c, "abc"); },
     {4, 0, 0, 0, 'a', 'b', 'c', 0},
     [](chanlsys* c) { char v[8] = "zzzzzzz"; ASSERT_EQ(CH_read_string(c, v, 8), 0); EXPECT_STREQ(v, "abc"); }},
    {"empty string: length 0, no bytes", [](chanlsys* c) { return CH_write_string(c, ""); }, {0, 0, 0, 0},
     [](chanlsys* c) { char v[4] = "zzz"; ASSERT_EQ(CH_read_string(c, v, 4), 0); EXPECT_STREQ(v, ""); }},
    {"dynamic string", [](chanlsys* c) { return CH_write_dynamic_string(c, "xy"); }, {3, 0, 0, 0, 'x', 'y', 0},
     [](chanlsys* c) {
       char* v = nullptr;
       ASSERT_EQ(CH_read_dynamic_string(c, &v), 0);
       // The reader allocated this string, and the caller must release it with free.
       EXPECT_STREQ(v, "xy");
       std::free(v);
     }},
    {"null dynamic string: length 0, read back as null",
     [](chanlsys* c) { return CH_write_dynamic_string(c, nullptr); }, {0, 0, 0, 0},
     [](chanlsys* c) {
       // A non-null start value that is never dereferenced: the check passes only if the reader
       // itself stores null.
       char* v = reinterpret_cast<char*>(1);
       ASSERT_EQ(CH_read_dynamic_string(c, &v), 0);
       EXPECT_EQ(v, nullptr);
     }},
    {"date: nine integers", [](chanlsys* c) { return CH_write_date(c, &sample_date); },
     {1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 4, 0, 0, 0, 5, 0, 0, 0, 106, 0, 0, 0, 6, 0, 0, 0, 7, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF},
     [](chanlsys* c) {
       GV_DATE v{};
       ASSERT_EQ(CH_read_date(c, &v), 0);
       EXPECT_EQ(std::memcmp(&v, &sample_date, sizeof v), 0);
     }},
    {"block: bytes only", [](chanlsys* c) { return CH_write_block(c, "\x01\x02\x03", 3); }, {1, 2, 3},
     [](chanlsys* c) { uint8_t v[3]; ASSERT_EQ(CH_read_block(c, v, 3), 0); EXPECT_EQ(Bytes(v, v + 3), (Bytes{1, 2, 3})); }},
    {"blob segment: length, last flag, bytes", [](chanlsys* c) { return CH_write_blob_seg(c, "hi", 2, 1); },
     {2, 0, 0, 0, 1, 0, 0, 0, 'h', 'i'},
     [](chanlsys* c) {
       // The segment's bytes carry no NUL; the zeros already in the array end the string after the
       // two characters read.
       char v[4] = {};
       int32_t n = 0, last = 0;
       ASSERT_EQ(CH_read_blob_seg(c, v, sizeof v, &n, &last), 0);
       EXPECT_EQ(n, 2);
       EXPECT_EQ(last, 1);
       EXPECT_STREQ(v, "hi");
     }},
    {"empty blob segment", [](chanlsys* c) { return CH_write_blob_seg(c, nullptr, 0, 0); }, {0, 0, 0, 0, 0, 0, 0, 0},
     [](chanlsys* c) {
       // Both start at -1, so the zeros checked below must have been stored by the reader.
       int32_t n = -1, last = -1;
       ASSERT_EQ(CH_read_blob_seg(c, nullptr, 0, &n, &last), 0);
       EXPECT_EQ(n, 0);
       EXPECT_EQ(last, 0);
     }},
    {"blob end: nothing", [](chanlsys* c) { return CH_write_blob_end(c, 150001, 1); }, {},
     [](chanlsys* c) { EXPECT_EQ(CH_read_blob_end(c, 150001, 1), 0); }},
    {"fid array: values only", [](chanlsys* c) { const int32_t f[] = {1, -1}; return CH_write_fid_array(c, f, 2); },
     {1, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF},
     [](chanlsys* c) {
       int32_t v[2];
       ASSERT_EQ(CH_read_fid_array(c, v, 2), 0);
       EXPECT_EQ(v[0], 1);
       EXPECT_EQ(v[1], -1);
     }},
    {"lfloat array: values only", [](chanlsys* c) { const double d[] = {1.0}; return CH_write_lfloat_array(c, d, 1); },
     {0, 0, 0, 0, 0, 0, 0xF0, 0x3F},
     [](chanlsys* c) { double v; ASSERT_EQ(CH_read_lfloat_array(c, &v, 1), 0); EXPECT_EQ(v, 1.0); }},
    {"short array: 16-bit count, values",
     [](chanlsys* c) { const int16_t s[] = {1, -1}; return CH_write_short_array(c, 2, s); }, {2, 0, 1, 0, 0xFF, 0xFF},
     [](chanlsys* c) {
       int16_t n = 0, v[4] = {};
       ASSERT_EQ(CH_read_short_array(c, &n, v, 4), 0);
       EXPECT_EQ(n, 2);
       EXPECT_EQ(v[1], -1);
     }},
    {"empty short array", [](chanlsys* c) { return CH_write_short_array(c, 0, nullptr); }, {0, 0},
     [](chanlsys* c) { int16_t n = 9; ASSERT_EQ(CH_read_short_array(c, &n, nullptr, 0), 0); EXPECT_EQ(n, 0); }},
    {"input description: 16-bit count, type and width pairs",
     [](chanlsys* c) { const GV_INPUT_DESC d[] = {{5, 256}, {2, 4}}; return CH_write_input_desc(c, 2, d); },
     {2, 0, 5, 0, 0, 0, 0, 1, 0, 0, 2, 0, 0, 0, 4, 0, 0, 0},
     [](chanlsys* c) {
       int16_t n = 0;
       GV_INPUT_DESC* d = nullptr;
       ASSERT_EQ(CH_read_input_desc(c, &n, &d), 0);
       ASSERT_EQ(n, 2);
       EXPECT_EQ(d[0].type, 5);
       EXPECT_EQ(d[0].width, 256);
       EXPECT_EQ(d[1].width, 4);
       std::free(d);
     }},
    {"empty input description: no entries allocated", [](chanlsys* c) { return CH_write_input_desc(c, 0, nullptr); },
     {0, 0},
     [](chanlsys* c) {
       // Start values the reader must overwrite: a count of 9 has to become 0 and the made-up
       // pointer has to become null.
       int16_t n = 9;
       GV_INPUT_DESC* d = reinterpret_cast<GV_INPUT_DESC*>(1);
       ASSERT_EQ(CH_read_input_desc(c, &n, &d), 0);
       EXPECT_EQ(n, 0);
       EXPECT_EQ(d, nullptr);
     }},
};

TEST(ChannelGoldenBytes, EachValueKindHasItsExactWireForm) {
  for (const Golden& g : golden) {
    SCOPED_TRACE(g.name);
    // A new channel for each entry, so bytes left over from one value cannot shift the comparison
    // of the next.
    Channel w;
    ASSERT_EQ(g.write(w.ch), 0);
    // Compared as hex text so that a failure prints both byte sequences in readable form.
    EXPECT_EQ(hex(w.written()), hex(g.wire));
  }
}

TEST(ChannelGoldenBytes, EachValueKindReadsBackFromItsWireForm) {
  for (const Golden& g : golden) {
    SCOPED_TRACE(g.name);
    Channel r;
    Bytes wire = g.wire;
    wire.push_back(0x5A);  // a marker: the reader must stop exactly at the value's end
    send_all(r.far, wire);
    g.read(r.ch);
    // If the reader stopped too early, this read would return one of the value's own bytes. For
    // the blob end, which has no bytes, the marker shows that its reader takes nothing from the
    // stream.
    uint8_t marker = 0;
    ASSERT_EQ(CH_read_block(r.ch, &marker, 1), 0);
    EXPECT_EQ(marker, 0x5A);
  }
}

// A client and a server on a loopback TCP connection: one request carrying every value kind,
// large ones included, and the answer.
TEST(ChannelRoundTrip, ClientAndServerOverLoopbackTcp) {
  // Listening on port 0 lets the system pick a free port, which is stored here for the client to
  // connect to.
  uint16_t port = 0;
  const int listener = OS_tcp_listen("127.0.0.1", 0, &port);
  ASSERT_GE(listener, 0);

  // Element i holds (7 + i) mod 256, so the bytes wrap to 0 at index 249. The changing content
  // would reveal a lost or repeated stretch that a constant fill would hide.
  Bytes big_block(100000);
  std::iota(big_block.begin(), big_block.end(), 7);
  std::vector<double> big_doubles(20000);
  std::iota(big_doubles.begin(), big_doubles.end(), -3.25);
  std::vector<int32_t> fids(5000);
  std::iota(fids.begin(), fids.end(), -100);
  const std::string long_text(5000, 'q');
  const int16_t shorts[] = {-1, 0, 32767, -32768};
  const GV_INPUT_DESC desc[] = {{1, 2}, {5, 255}, {7, 36}};
  const Bytes segment(60000, 0xAB);
  std::vector<GmPoint> line;
  for (int i = 0; i < 100; ++i) line.push_back({i * 100, 5000 - i});
  const channel_test::ShapePtr shape = channel_test::compressed_shape(77, GM_LINE, line, true, "label");

  // The client needs its own thread: the request holds several hundred thousand bytes, and a
  // blocking writer could stall for good if nobody read at the same time. It uses the locals above
  // by reference, so they must stay alive and unchanged until it is joined.
  std::thread client([&] {
    int s = OS_tcp_connect("127.0.0.1", port);
    chanlsys* c = CH_create(CH_SOCKET, 0, &s);
    ASSERT_NE(c, nullptr);
    // No type tags travel with the values, so the server below must read in exactly this order. A
    // value added or moved here needs the same change there.
    EXPECT_EQ(CH_write_command(c, CH_CMD_TableCreateLongIndex), 0);
    EXPECT_EQ(CH_write_long(c, INT32_MIN), 0);
    EXPECT_EQ(CH_write_ulong(c, UINT32_MAX), 0);
    EXPECT_EQ(CH_write_short(c, INT16_MIN), 0);
    EXPECT_EQ(CH_write_float(c, -0.125f), 0);
    EXPECT_EQ(CH_write_lfloat(c, 1e300), 0);
    EXPECT_EQ(CH_write_string(c, "layer_1"), 0);
    EXPECT_EQ(CH_write_string(c, long_text.c_str()), 0);
    EXPECT_EQ(CH_write_dynamic_string(c, long_text.c_str()), 0);
    EXPECT_EQ(CH_write_date(c, &sample_date), 0);
    EXPECT_EQ(CH_write_block(c, big_block.data(), static_cast<int32_t>(big_block.size())), 0);
    EXPECT_EQ(CH_write_blob_seg(c, segment.data(), 60000, 0), 0);
    EXPECT_EQ(CH_write_blob_seg(c, "end", 3, 1), 0);
    EXPECT_EQ(CH_write_blob_end(c, 60003, 1), 0);
    EXPECT_EQ(CH_write_fid_array(c, fids.data(), static_cast<int32_t>(fids.size())), 0);
    EXPECT_EQ(CH_write_lfloat_array(c, big_doubles.data(), static_cast<int32_t>(big_doubles.size())), 0);
    EXPECT_EQ(CH_write_short_array(c, 4, shorts), 0);
    EXPECT_EQ(CH_write_input_desc(c, 3, desc), 0);
    EXPECT_EQ(CH_write_compressed_feature(c, shape.get()), 0);
    // Without this flush the tail of the request could stay in the buffer, with the server waiting
    // for it while the client waits for the answer.
    EXPECT_EQ(CH_flush(c), 0);
    // Starts at -1 so that the expected 0 can only come from the server's answer.
    int32_t status = -1;
    EXPECT_EQ(CH_read_long(c, &status), 0);
    EXPECT_EQ(status, 0);
    CH_destroy(c);
    OS_socket_close(s);
  });

  int s = OS_tcp_accept(listener);
  ASSERT_GE(s, 0);
  chanlsys* c = CH_create(CH_SOCKET, 0, &s);
  ASSERT_NE(c, nullptr);
  int32_t code = -1, l = 0;
  uint32_t ul = 0;
  int16_t sh = 0;
  float f = 0;
  double d = 0;
  char name[33], text[5001];
  char* dynamic = nullptr;
  GV_DATE date{};
  Bytes block(big_block.size()), seg(60000);
  int32_t seg_len = 0, last = -1;
  std::vector<int32_t> fids_in(fids.size());
  std::vector<double> doubles_in(big_doubles.size());
  int16_t n_shorts = 0, shorts_in[8];
  int16_t n_desc = 0;
  GV_INPUT_DESC* desc_in = nullptr;

  ASSERT_EQ(CH_read_command(c, &code), 0);
  // The literal pins the number sent for CH_CMD_TableCreateLongIndex; comparing with the constant
  // would let a changed value go unnoticed.
  EXPECT_EQ(code, 217);
  ASSERT_EQ(CH_read_long(c, &l), 0);
  EXPECT_EQ(l, INT32_MIN);
  ASSERT_EQ(CH_read_ulong(c, &ul), 0);
  EXPECT_EQ(ul, UINT32_MAX);
  ASSERT_EQ(CH_read_short(c, &sh), 0);
  EXPECT_EQ(sh, INT16_MIN);
  ASSERT_EQ(CH_read_float(c, &f), 0);
  EXPECT_EQ(f, -0.125f);
  ASSERT_EQ(CH_read_lfloat(c, &d), 0);
  EXPECT_EQ(d, 1e300);
  ASSERT_EQ(CH_read_string(c, name, sizeof name), 0);
  EXPECT_STREQ(name, "layer_1");
  ASSERT_EQ(CH_read_string(c, text, sizeof text), 0);  // 5000 characters + NUL: exactly the capacity
  EXPECT_EQ(text, long_text);
  ASSERT_EQ(CH_read_dynamic_string(c, &dynamic), 0);
  EXPECT_EQ(std::string(dynamic), long_text);
  std::free(dynamic);
  ASSERT_EQ(CH_read_date(c, &date), 0);
  EXPECT_EQ(date.tm_year, 106);
  EXPECT_EQ(date.tm_isdst, -1);
  ASSERT_EQ(CH_read_block(c, block.data(), static_cast<int32_t>(block.size())), 0);
  EXPECT_EQ(block, big_block);
  ASSERT_EQ(CH_read_blob_seg(c, seg.data(), 60000, &seg_len, &last), 0);
  EXPECT_EQ(seg_len, 60000);
  EXPECT_EQ(last, 0);
  EXPECT_EQ(seg, segment);
  // Reuses the 60000-byte buffer. The segment is only 3 bytes long, so just those are compared;
  // the rest of the buffer is not part of it.
  ASSERT_EQ(CH_read_blob_seg(c, seg.data(), 60000, &seg_len, &last), 0);
  EXPECT_EQ(seg_len, 3);
  EXPECT_EQ(last, 1);
  EXPECT_EQ(std::memcmp(seg.data(), "end", 3), 0);
  ASSERT_EQ(CH_read_blob_end(c, 60003, 1), 0);
  ASSERT_EQ(CH_read_fid_array(c, fids_in.data(), static_cast<int32_t>(fids_in.size())), 0);
  EXPECT_EQ(fids_in, fids);
  ASSERT_EQ(CH_read_lfloat_array(c, doubles_in.data(), static_cast<int32_t>(doubles_in.size())), 0);
  EXPECT_EQ(doubles_in, big_doubles);
  // The capacity is 8 but only 4 values arrive, so the count must come from the wire and not from
  // the capacity.
  ASSERT_EQ(CH_read_short_array(c, &n_shorts, shorts_in, 8), 0);
  ASSERT_EQ(n_shorts, 4);
  EXPECT_EQ(std::memcmp(shorts_in, shorts, sizeof shorts), 0);
  ASSERT_EQ(CH_read_input_desc(c, &n_desc, &desc_in), 0);
  ASSERT_EQ(n_desc, 3);
  EXPECT_EQ(desc_in[1].width, 255);
  std::free(desc_in);
  const channel_test::ShapePtr shape_in = channel_test::empty_shape(true);
  ASSERT_EQ(CH_read_compressed_feature(c, shape_in.get()), 0);
  EXPECT_EQ(shape_in->fid, 77);
  EXPECT_STREQ(shape_in->anno->text, "label");
  ASSERT_EQ(GVS_feature_uncompress(0, shape_in.get()), 0);
  ASSERT_EQ(shape_in->numofpts, 100);
  EXPECT_EQ(std::memcmp(shape_in->pts, line.data(), sizeof(GmPoint) * line.size()), 0);
  // The helper gave point i the z value 1000 + i, so point 42 must have 1042.
  EXPECT_EQ(shape_in->z[42], 1042);
  EXPECT_EQ(CH_data_waiting(c), 0);  // the request was read exactly
  EXPECT_EQ(CH_write_long(c, 0), 0);
  // The client is blocked reading its status, so the answer has to leave the buffer before the
  // join below can return.
  EXPECT_EQ(CH_flush(c), 0);
  // The client thread must have ended before the locals it captured by reference go out of scope.
  client.join();
  CH_destroy(c);
  OS_socket_close(s);
  OS_socket_close(listener);
}

// Bytes from a peer that breaks the rules: each reader answers -1 and stores nothing beyond its
// destination (the canary bytes after it keep their value).
TEST(ChannelHostilePeer, BadLengthsAndCountsAreRefusedWithinTheDestination) {
  constexpr uint8_t canary = 0xCC;
  struct Case {
    const char* name;
    Bytes wire;
    std::function<int(chanlsys*, uint8_t* dest)> read;  // dest: 8 usable bytes, then canaries
  };
  // The destination holds 8 bytes, which is 8 characters, 4 shorts or 2 fids. The limits are met
  // closely: a string of length 9, a string of length 8 that fills the buffer but lacks its NUL,
  // and 5 shorts where 4 fit. Negative values are written as two's complement, so FE FF is the
  // count -2 and F0 FF FF FF the length -16. The date has 35 of its 36 bytes, and the fid array
  // has 6 of 8.
  const Case cases[] = {
      {"string longer than its buffer", {9, 0, 0, 0, 'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 0},
       [](chanlsys* c, uint8_t* d) { return CH_read_string(c, reinterpret_cast<char*>(d), 8); }},
      {"string of exactly the capacity without its NUL", {8, 0, 0, 0, 'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'},
       [](chanlsys* c, uint8_t* d) { return CH_read_string(c, reinterpret_cast<char*>(d), 8); }},
      {"negative string length", {0xFF, 0xFF, 0xFF, 0xFF},
       [](chanlsys* c, uint8_t* d) { return CH_read_string(c, reinterpret_cast<char*>(d), 8); }},
      {"string cut off by the close", {100, 0, 0, 0, 'a', 'b'},
       [](chanlsys* c, uint8_t* d) { return CH_read_string(c, reinterpret_cast<char*>(d), 8); }},
      {"short array longer than its buffer", {5, 0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0},
       [](chanlsys* c, uint8_t* d) {
         int16_t n = 0;
         return CH_read_short_array(c, &n, reinterpret_cast<int16_t*>(d), 4);
       }},
      {"negative short array count", {0xFE, 0xFF},
       [](chanlsys* c, uint8_t* d) {
         int16_t n = 0;
         return CH_read_short_array(c, &n, reinterpret_cast<int16_t*>(d), 4);
       }},
      {"blob segment longer than its buffer", {9, 0, 0, 0, 1, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9},
       [](chanlsys* c, uint8_t* d) {
         int32_t n, last;
         return CH_read_blob_seg(c, d, 8, &n, &last);
       }},
      {"negative blob segment length", {0xF0, 0xFF, 0xFF, 0xFF, 1, 0, 0, 0},
       [](chanlsys* c, uint8_t* d) {
         int32_t n, last;
         return CH_read_blob_seg(c, d, 8, &n, &last);
       }},
      {"long cut off by the close", {1, 2},
       [](chanlsys* c, uint8_t* d) { return CH_read_long(c, reinterpret_cast<int32_t*>(d)); }},
      {"date cut off by the close", Bytes(35, 1),
       [](chanlsys* c, uint8_t*) { GV_DATE date; return CH_read_date(c, &date); }},
      {"fid array cut off by the close", {1, 0, 0, 0, 2, 0},
       [](chanlsys* c, uint8_t* d) { return CH_read_fid_array(c, reinterpret_cast<int32_t*>(d), 2); }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Channel r;
    send_all(r.far, k.wire);
    // The bytes already sent can still be read after this; a reader that needs more then meets the
    // end of the stream instead of blocking.
    r.close_far();
    // Aligned because the cases pass it on as int16_t and int32_t pointers. The first 8 bytes are
    // the destination; the other 8 hold the canary, so a write past the end changes a byte that
    // the loop below checks.
    alignas(8) uint8_t dest[16];
    std::memset(dest, 0, 8);
    std::memset(dest + 8, canary, 8);
    EXPECT_EQ(k.read(r.ch, dest), GVB_CHANNEL_FAILURE);
    for (int i = 8; i < 16; ++i) EXPECT_EQ(dest[i], canary) << "byte " << i;
  }
}

// These readers return memory they allocate, so a failure must also leave the caller's pointer
// null, or the caller could free or use something that is not there. The first length is
// 0x80FFFFFF, negative as a 32-bit integer; the second announces 10 bytes and delivers 1.
TEST(ChannelHostilePeer, AllocatingReadersRefuseNegativeAndCutOffInput) {
  const struct {
    const char* name;
    Bytes wire;
  } cases[] = {
      {"negative length", {0xFF, 0xFF, 0xFF, 0x80}},
      {"cut off", {10, 0, 0, 0, 'a'}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Channel r;
    send_all(r.far, k.wire);
    r.close_far();
    char* text = reinterpret_cast<char*>(1);
    EXPECT_EQ(CH_read_dynamic_string(r.ch, &text), -1);
    EXPECT_EQ(text, nullptr);
  }
  // The first input is the count -1. The second announces 2 entries, which need 16 bytes, and
  // delivers 4, so the close comes in the middle of an entry; even then no partly filled array may
  // reach the caller.
  for (const Bytes& wire : {Bytes{0xFF, 0xFF}, Bytes{2, 0, 1, 0, 0, 0}}) {
    Channel r;
    send_all(r.far, wire);
    r.close_far();
    int16_t n = 0;
    GV_INPUT_DESC* d = reinterpret_cast<GV_INPUT_DESC*>(1);
    EXPECT_EQ(CH_read_input_desc(r.ch, &n, &d), -1);
    EXPECT_EQ(d, nullptr);
  }
}

TEST(ChannelWriters, RefuseCountsBelowZeroAndPutNothingOnTheWire) {
  Channel w;
  const int16_t shorts[] = {1};
  const GV_INPUT_DESC desc[] = {{1, 1}};
  EXPECT_EQ(CH_write_short_array(w.ch, -1, shorts), -1);
  EXPECT_EQ(CH_write_input_desc(w.ch, -1, desc), -1);
  EXPECT_EQ(CH_write_blob_seg(w.ch, "x", -1, 1), -1);
  EXPECT_EQ(CH_write_block(w.ch, "x", -1), -1);
  // Even with no array at all, the count alone must lead to the refusal.
  EXPECT_EQ(CH_write_fid_array(w.ch, nullptr, -1), -1);
  // The flush inside written() brings out anything still buffered, so an empty result means that
  // no writer left a count or length field behind before refusing. It also shows that the channel
  // can still be flushed after five refusals.
  EXPECT_TRUE(w.written().empty());
}

}  // namespace
