// The listener handshake records on the wire: golden bytes, both directions, refusals.
#include <gtest/gtest.h>

#include <string>

#include "base/system/test_xdr_wire.h"
#include "system/xdr_records.h"

namespace {

// Checks the connection request and its answer against fixed bytes, then decodes the same bytes
// back. The sample builders hold the values and the byte constants hold their wire form, so the
// two must change together. Strings to be sent are literals with their const cast away and must
// not be freed, whereas strings a decoder allocated are released through xdr_free. The later tests
// feed in overlong, truncated and oversized input and check that it is refused without harm to the
// caller's memory.
char* text(const char* s) { return const_cast<char*>(s); }

req4io sample_request() {
  req4io r{};
  r.request_type = GVB_REQUEST_CONNECT;
  r.platform = text("Win32");
  r.host_name = text("hostA");
  r.database = text("db");
  r.flags = 0;
  r.user.user_name = text("gvb");
  r.user.second_value = text("chan");
  r.protocol_release = GVB_PROTOCOL_RELEASE;
  return r;
}

// A string is its length, its bytes and zeros up to a multiple of four: "Win32" has 5 bytes and
// gets 3 zeros, "chan" has 4 and gets none.
const Bytes kRequestBytes = hex(
    "00000002"                  // connect
    "00000005 5769 6E33 3200 0000"  // "Win32"
    "00000005 686F 7374 4100 0000"  // "hostA"
    "00000002 6462 0000"        // "db"
    "00000000"                  // flags
    "00000003 6776 6200"        // "gvb"
    "00000004 6368 616E"        // "chan"
    "00013CCC");                // 81100

open_res sample_answer() {
  open_res r{};
  r.status = 0;
  r.server_pid = 4242;
  r.answer_id1 = 1;
  r.answer_id2 = 2;
  r.port1 = 5151;
  r.port2 = 5152;
  r.max_buffer_size = 65536;
  r.channel_kind = 1;
  r.channel_layout = 1;
  r.server_status = -51;
  r.dbms_error = -204;
  set(r.text1, "first");
  set(r.text2, "");
  return r;
}

// Nine longs, 36 bytes, in the order of the sample's members from status to channel_layout; 0x1092
// is 4242 and 0x141F is 5151.
const Bytes kOldAnswerBytes = hex(
    "00000000 00001092 00000001 00000002 0000141F 00001420 00010000 00000001 00000001");

TEST(XdrHandshake, RequestGoldenBytesAndAllocatingDecode) {
  req4io r = sample_request();
  EXPECT_EQ(encode(xdr_req4io, r), kRequestBytes);

  req4io back{};  // null pointers: the decoder allocates each string
  ASSERT_TRUE(decode(xdr_req4io, kRequestBytes, back));
  EXPECT_EQ(back.request_type, 2);
  EXPECT_STREQ(back.platform, "Win32");
  EXPECT_STREQ(back.host_name, "hostA");
  EXPECT_STREQ(back.database, "db");
  EXPECT_STREQ(back.user.user_name, "gvb");
  EXPECT_STREQ(back.user.second_value, "chan");
  EXPECT_EQ(back.protocol_release, 81100);
  // Runs the same routine in its freeing mode, which releases the strings and sets the pointers to
  // null. That is right for back, whose strings all came from the decoder, but not for r with its
  // literals.
  xdr_free(reinterpret_cast<xdrproc_t>(xdr_req4io), &back);
  EXPECT_EQ(back.platform, nullptr);
}

TEST(XdrHandshake, OldProtocolRequestAndNullStrings) {
  req4io r = sample_request();
  r.request_type = GVB_REQUEST_ADMIN;
  r.database = nullptr;  // sent as the empty string
  r.user.second_value = nullptr;
  r.protocol_release = GVB_PROTOCOL_RELEASE_OLD;
  // The layout matches the current request; the older release shows only in the last number.
  Bytes expected = Wire()
                       .i32(-1)
                       .str("Win32")
                       .str("hostA")
                       .str("")
                       .i32(0)
                       .str("gvb")
                       .str("")
                       .i32(3020);
  EXPECT_EQ(encode(xdr_req4io, r), expected);
}

TEST(XdrHandshake, LongerRequestSendsItsTwoLongsSwapped) {
  asvreq4io r{};
  r.request_type = 7;
  r.names[0] = text("a");
  r.names[1] = text("bb");
  r.names[2] = text("ccc");
  r.names[3] = text("dddd");
  r.short_name = text("short");
  r.value1 = 11;
  r.value2 = 22;
  r.flags = 3;
  r.user.user_name = text("u");
  r.user.second_value = text("v");
  r.protocol_release = GVB_PROTOCOL_RELEASE;
  // value2 goes out first, so 22 precedes 11. A round trip alone could not show this, as a routine
  // that reads and writes in the same order would pass either way.
  Bytes expected = Wire()
                       .i32(7)
                       .str("a")
                       .str("bb")
                       .str("ccc")
                       .str("dddd")
                       .str("short")
                       .i32(22)
                       .i32(11)
                       .i32(3)
                       .str("u")
                       .str("v")
                       .i32(81100);
  EXPECT_EQ(encode(xdr_asvreq4io, r), expected);

  asvreq4io back{};
  ASSERT_TRUE(decode(xdr_asvreq4io, expected, back));
  EXPECT_EQ(back.value1, 11);
  EXPECT_EQ(back.value2, 22);
  EXPECT_STREQ(back.short_name, "short");
  xdr_free(reinterpret_cast<xdrproc_t>(xdr_asvreq4io), &back);
}

TEST(XdrHandshake, AnswerCurrentAndOldForms) {
  open_res r = sample_answer();
  // The current answer is the old one with two longs and two strings added at its end.
  Bytes current = Wire().append(kOldAnswerBytes).i32(-51).i32(-204).str("first").str("");
  EXPECT_EQ(encode(xdr_open_res, r), current);
  EXPECT_EQ(encode(xdr_open_res_old, r), kOldAnswerBytes);

  open_res back{};
  ASSERT_TRUE(decode(xdr_open_res, current, back));
  EXPECT_EQ(back.server_pid, 4242);
  EXPECT_EQ(back.dbms_error, -204);
  EXPECT_STREQ(back.text1, "first");

  // The old answer carries nine items; the rest of the record is left as it was.
  open_res old{};
  // Values put in beforehand, to show that the old decoder does not touch them.
  old.server_status = 99;
  set(old.text1, "kept");
  ASSERT_TRUE(decode(xdr_open_res_old, kOldAnswerBytes, old));
  EXPECT_EQ(old.port2, 5152);
  EXPECT_EQ(old.channel_layout, 1);
  EXPECT_EQ(old.server_status, 99);
  EXPECT_STREQ(old.text1, "kept");
}

TEST(XdrHandshake, AnswerTextMustLeaveRoomForItsTerminator) {
  // 511 characters and the terminator fill 512 bytes; one character more is refused below.
  std::string longest(511, 'x');
  open_res back{};
  EXPECT_TRUE(decode(xdr_open_res, Wire().append(kOldAnswerBytes).i32(0).i32(0).str(longest).str(""),
                     back));
  EXPECT_EQ(std::string(back.text1), longest);
  EXPECT_FALSE(decode(xdr_open_res,
                      Wire().append(kOldAnswerBytes).i32(0).i32(0).str(std::string(512, 'x')).str(""),
                      back));
}

TEST(XdrHandshake, StringAboveItsBoundNeverReachesTheCallersBuffer) {
  // A decoder given its own buffer writes at most bound + 1 bytes into it.
  std::string buffer(257 + 64, '#');
  // The longest name accepted, the first one refused, and one well beyond the limit.
  for (size_t length : {256u, 257u, 300u}) {
    client_user_info info{};
    info.user_name = buffer.data();
    info.second_value = nullptr;
    bool ok = decode(xdr_client_user_info, Wire().str(std::string(length, 'u')).str("p"), info);
    EXPECT_EQ(ok, length <= 256) << length;
    // The first 257 bytes can hold 256 characters and the terminator; the 64 marks behind them
    // must be unchanged, whether the name was accepted or not.
    EXPECT_EQ(buffer.substr(257), std::string(64, '#')) << length;
    if (ok) {
      EXPECT_EQ(strlen(info.user_name), length);
    }
    // Only this string is the decoder's. user_name points into buffer, so xdr_free on the whole
    // record would be wrong here.
    free(info.second_value);
  }
}

TEST(XdrHandshake, EveryTruncatedRecordFails) {
  struct Case {
    const char* name;
    Bytes bytes;
    bool (*decodes)(const Bytes&);
  };
  open_res answer = sample_answer();
  const Case cases[] = {
      {"req4io", kRequestBytes,
       [](const Bytes& b) {
         req4io r{};
         bool ok = decode(xdr_req4io, b, r);
         // Called after a failed decode as well, since strings that arrived before the cut may
         // already be allocated.
         xdr_free(reinterpret_cast<xdrproc_t>(xdr_req4io), &r);
         return ok;
       }},
      {"open_res", encode(xdr_open_res, answer),
       [](const Bytes& b) {
         open_res r{};
         return decode(xdr_open_res, b, r);
       }},
      {"open_res_old", kOldAnswerBytes,
       [](const Bytes& b) {
         open_res r{};
         return decode(xdr_open_res_old, b, r);
       }},
  };
  for (const Case& c : cases) {
    // The full record has to decode first; otherwise the failures of its shorter forms would prove
    // nothing.
    ASSERT_TRUE(c.decodes(c.bytes)) << c.name;
    // Tries every shorter length from 0 up to one byte less than the record; the old answer of 36
    // bytes gives cuts 0 to 35.
    for (size_t cut = 0; cut < c.bytes.size(); ++cut)
      EXPECT_FALSE(c.decodes(Bytes(c.bytes.begin(), c.bytes.begin() + cut))) << c.name << " " << cut;
  }
}

TEST(XdrHandshake, HugeLengthIsRefusedBeforeAnyAllocation) {
  req4io r{};
  Bytes bytes = Wire().i32(2).i32(-1);  // platform length 0xFFFFFFFF
  EXPECT_FALSE(decode(xdr_req4io, bytes, r));
  // platform started as null and must still be null, so no block is left for the caller to free.
  EXPECT_EQ(r.platform, nullptr);
}

}  // namespace
