// Time-salted string scrambling: shape of the output, round trips and fixed bytes.
#include <gtest/gtest.h>
#include <time.h>

#include <string>
#include <vector>

#include "system/gvb_status.h"
#include "system/gvs_scramble.h"

namespace {

// Checks that a string scrambled with a time comes back with its text, length and time intact.
// Most cases pass a chosen time through the scramble_at helper, one uses the current time, and
// unscramble reverses them. The result is ten bytes longer than the text and travels as a C
// string, so a zero byte inside it would cut it short.
struct Unscrambled {
  int length;
  std::string plain;
  int32_t time;
};

Unscrambled unscramble(const std::string& scrambled) {
  // The '#' fill makes a missing terminator visible: an empty result can only come from a zero the
  // call wrote.
  std::vector<char> plain(scrambled.size() + 1, '#');
  Unscrambled out{};
  out.length = GVS_string_net2mem(scrambled.c_str(), plain.data(), &out.time);
  out.plain = plain.data();
  return out;
}

std::string scramble_at(const std::string& plain, uint32_t now) {
  // Ten added bytes plus the terminator: "secret" needs 6 + 10 + 1 = 17.
  std::vector<char> out(plain.size() + 11, '#');
  int length = gvb::scramble_at(plain.c_str(), out.data(), now);
  // Empty text is the exception to the ten extra bytes: it gives length 0 and just a terminator.
  EXPECT_EQ(length, plain.empty() ? 0 : int(plain.size() + 10));
  EXPECT_EQ(out[plain.empty() ? 0 : plain.size() + 10], '\0');
  return std::string(out.data());
}

TEST(Scramble, RoundTripsWithItsTime) {
  const std::string strings[] = {"x", "secret", "pass word with spaces", std::string(200, 'z'),
                                 "\x01\x7F\x80\xFE\xFF", "\xFF"};
  for (uint32_t now : {0u, 1u, 0x7FFFFFFFu, 0xFFFFFFFFu, 1765540000u}) {
    for (const std::string& s : strings) {
      std::string scrambled = scramble_at(s, now);
      EXPECT_EQ(scrambled.size(), s.size() + 10);  // so no byte in it is zero
      // Only the start is checked, since a text as short as "x" may turn up further on by chance.
      EXPECT_NE(scrambled.find(s), 0u);
      Unscrambled back = unscramble(scrambled);
      EXPECT_EQ(back.length, int(s.size()));
      EXPECT_EQ(back.plain, s);
      // The time comes back signed, so 0xFFFFFFFF arrives as -1 and must be cast before comparing.
      EXPECT_EQ(uint32_t(back.time), now);
    }
  }
}

TEST(Scramble, SameSecondSameResultOtherSecondOtherResult) {
  EXPECT_EQ(scramble_at("secret", 1000), scramble_at("secret", 1000));
  std::string later = scramble_at("secret", 1001);
  EXPECT_NE(scramble_at("secret", 1000), later);
  EXPECT_EQ(unscramble(later).plain, "secret");
  EXPECT_EQ(unscramble(later).time, 1001);
}

TEST(Scramble, OneCharacterGivesElevenBytesAndItsLetters) {
  std::string scrambled = scramble_at("a", 0x12345678);
  ASSERT_EQ(scrambled.size(), 11u);
  EXPECT_GE(scrambled.back(), 'A');  // the last letter travels in the clear
  EXPECT_LE(scrambled.back(), 'Z');
  Unscrambled back = unscramble(scrambled);
  EXPECT_EQ(back.plain, "a");
  EXPECT_EQ(back.time, 0x12345678);
}

TEST(Scramble, NoZeroByteWhateverTheString) {
  // Every byte value in every position, at many times.
  std::string all;
  // Starts at 1 because a zero would end the C string, leaving 255 characters.
  for (int c = 1; c < 256; ++c) all += char(c);
  for (uint32_t now = 0; now < 2000; now += 7) {
    std::string scrambled = scramble_at(all, now);
    // A zero byte would shorten the string the helper returns, so a size of 265 proves there is
    // none.
    EXPECT_EQ(scrambled.size(), all.size() + 10) << now;
    EXPECT_EQ(unscramble(scrambled).plain, all) << now;
  }
}

TEST(Scramble, CurrentTimeComesBack) {
  std::vector<char> out(32);
  time_t before = time(nullptr);
  // Two characters plus ten; the clock may tick during the call, hence the range below.
  ASSERT_EQ(GVS_string_mem2net("pw", out.data()), 12);
  time_t after = time(nullptr);
  Unscrambled back = unscramble(out.data());
  EXPECT_EQ(back.plain, "pw");
  EXPECT_GE(back.time, int32_t(before));
  EXPECT_LE(back.time, int32_t(after));
}

TEST(Scramble, FixedBytesOfOurKeyTable) {
  // Peers that keep these bytes speak the same scrambling; a change of key breaks them.
  const unsigned char expected[] = {0xD9, 0xBA, 0x65, 0x8E, 0x84, 0x0D, 0x4D, 0x2D, 0x9B,
                                    0x1E, 0xF5, 0x19, 0x82, 0xC8, 0x75, 0x41, 0x00};
  std::string scrambled = scramble_at("secret", 1765540800u);
  // The closing 0x00 ends this string, leaving 6 + 10 = 16 bytes to compare.
  EXPECT_EQ(scrambled, std::string(reinterpret_cast<const char*>(expected)));
}

TEST(Scramble, EmptyShortAndNullInputs) {
  std::vector<char> out(16, '#');
  EXPECT_EQ(GVS_string_mem2net("", out.data()), 0);
  EXPECT_EQ(out[0], '\0');
  EXPECT_EQ(GVS_string_mem2net(nullptr, out.data()), GVB_INVALID_POINTER);

  Unscrambled empty = unscramble("");
  EXPECT_EQ(empty.length, 0);
  EXPECT_EQ(empty.plain, "");
  // Ten characters is one less than the shortest scrambled text, eleven bytes for one character.
  for (const char* too_short : {"A", "ABCDEFGHIJ"}) {
    Unscrambled back = unscramble(too_short);
    EXPECT_EQ(back.length, GVB_INVALID_PARAM_VALUE) << too_short;
    EXPECT_EQ(back.plain, "");
    EXPECT_EQ(back.time, 0);
  }
  int32_t t;
  EXPECT_EQ(GVS_string_net2mem(nullptr, out.data(), &t), GVB_INVALID_POINTER);
}

}  // namespace
