/*
 * Pins down the numeric request codes of the channel layer and what becomes of them on the wire.
 * Tables of chosen codes check the names and the mapping to release 3.0 numbers, and loops over
 * the whole range look for repeats. The later tests push codes through a CH_SOCKET channel on one
 * end of a SocketPair and compare raw bytes at the other. Mapping applies to writing only; a code
 * that is read arrives unchanged.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "system/chanlsys.h"
#include "system/gvb_status.h"
#include "base/system/test_channel_support.h"

namespace {

using channel_test::Bytes;
using channel_test::drain;
using channel_test::SocketPair;

TEST(RequestNames, FollowTheCodesInOrder) {
  const struct {
    int32_t code;
    const char* name;
  } cases[] = {
      {0, "GetConnectionError"}, {1, "GetConnectionErrorString"}, {2, "GetstreamError"},
      {76, "RegistrationAlter"}, {77, "RegistrationCreate"},      {147, "StreamNextRasterBuffer"},
      {181, "TableCreateIMVView"}, {217, "TableCreateLongIndex"}, {218, "EndOfCommands_"},
  };
  for (const auto& c : cases) EXPECT_STREQ(CH_command_name(c.code), c.name) << c.code;
  EXPECT_EQ(CH_command_name(-1), nullptr);
  EXPECT_EQ(CH_command_name(219), nullptr);
  EXPECT_EQ(CH_CMD_DBTuneExport, 216);
  std::set<std::string> distinct;
  // Building the std::string needs a non-null name, so each code from 0 to 218 must have one; 219
  // codes give 219 entries only if no two names match.
  for (int32_t code = 0; code <= 218; ++code) distinct.insert(CH_command_name(code));
  EXPECT_EQ(distinct.size(), 219u);  // no name repeated or left empty by a slip in the list
}

TEST(OldProtocolMap, GivesEachCodeItsReleaseThirtyNumber) {
  const int32_t no = CH_GVB30_UNSUPPORTED;
  const struct {
    int32_t code;
    int32_t old_number;
  } cases[] = {
      {0, 0},   {1, no},  {2, 1},   {20, 19}, {21, 21}, {32, 32}, {33, 34}, {47, 48}, {48, no},
      {49, 49}, {62, 62}, {63, no}, {64, 63}, {65, no}, {66, 64}, {76, 74}, {77, no}, {217, no},
  };
  for (const auto& c : cases) EXPECT_EQ(CH_gvb30_command_map[c.code], c.old_number) << c.code;

  std::set<int32_t> produced;
  for (int32_t code = 0; code < CH_COMMAND_COUNT; ++code) {
    const int32_t n = CH_gvb30_command_map[code];
    if (n == no) continue;
    EXPECT_TRUE(produced.insert(n).second) << "old number " << n << " given twice";
    EXPECT_LT(code, 77);
  }
  // Old numbers 20 and 33 have no current code: codes 20 and 21 map to 19 and 21, codes 32 and 33
  // to 32 and 34. That leaves 0 to 74 without those two, 73 numbers.
  EXPECT_EQ(produced.count(20), 0u);
  EXPECT_EQ(produced.count(33), 0u);
  EXPECT_EQ(produced.size(), 73u);  // 77 codes less the four the old servers lack
}

// What CH_write_command puts on the wire of a release 3.0 channel and of a current one.
TEST(WriteCommand, OldProtocolChannelSendsTheOldNumberOrRefuses) {
  const struct {
    int32_t gvb30;
    int32_t code;
    int status;
    Bytes wire;
  } cases[] = {
      {1, 0, 0, {0, 0, 0, 0}},
      {1, CH_CMD_CommitTransaction, 0, {21, 0, 0, 0}},
      {1, CH_CMD_SortLog, 0, {34, 0, 0, 0}},
      {1, CH_CMD_SetRow, 0, {63, 0, 0, 0}},
      {1, CH_CMD_RegistrationAlter, 0, {74, 0, 0, 0}},
      {1, CH_CMD_GetConnectionErrorString, GVB_PROTOCOL_UNSUPPORTED, {}},
      {1, CH_CMD_GetStreamSpec, GVB_PROTOCOL_UNSUPPORTED, {}},
      {1, CH_CMD_ExecuteUpdateRow, GVB_PROTOCOL_UNSUPPORTED, {}},
      {1, CH_CMD_UpdateRow, GVB_PROTOCOL_UNSUPPORTED, {}},
      {1, CH_CMD_RegistrationCreate, GVB_PROTOCOL_UNSUPPORTED, {}},
      {1, CH_CMD_TableCreateLongIndex, GVB_PROTOCOL_UNSUPPORTED, {}},
      {1, 218, GVB_CHANNEL_FAILURE, {}},
      {1, -1, GVB_CHANNEL_FAILURE, {}},
      {0, CH_CMD_TableCreateLongIndex, 0, {217, 0, 0, 0}},
      {0, CH_CMD_SortLog, 0, {33, 0, 0, 0}},
      {0, 500, 0, {0xF4, 1, 0, 0}},  // no range check on a current channel
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "gvb30 " << c.gvb30 << " code " << c.code);
    SocketPair p;
    chanlsys* ch = CH_create(CH_SOCKET, c.gvb30, &p.near);
    ASSERT_NE(ch, nullptr);
    // Capture starts after CH_create, so the text compared below comes from CH_write_command
    // alone.
    testing::internal::CaptureStderr();
    EXPECT_EQ(CH_write_command(ch, c.code), c.status);
    const std::string err = testing::internal::GetCapturedStderr();
    if (c.status == GVB_CHANNEL_FAILURE)
      EXPECT_EQ(err, "CH_write_command: unrecognized command code " + std::to_string(c.code) + "!\n");
    else
      EXPECT_EQ(err, "");
    // After a refused code the flush still succeeds and the far end gets no bytes. Accepted codes
    // arrive as four bytes, lowest first: 500 is 0xF4 (244) plus 1 times 256.
    EXPECT_EQ(CH_flush(ch), 0);
    EXPECT_EQ(drain(p.far), c.wire);
    CH_destroy(ch);
  }
}

TEST(ReadCommand, TakesTheCodeAsItCameWithoutMapping) {
  SocketPair p;
  chanlsys* ch = CH_create(CH_SOCKET, 1, &p.near);
  ASSERT_NE(ch, nullptr);
  // 34 is the old number of CH_CMD_SortLog, whose current code is 33; the reader on a 3.0 channel
  // still gets 34.
  channel_test::send_all(p.far, {34, 0, 0, 0});
  int32_t code = 0;
  ASSERT_EQ(CH_read_command(ch, &code), 0);
  EXPECT_EQ(code, 34);
  CH_destroy(ch);
}

}  // namespace
