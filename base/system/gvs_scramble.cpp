// Time-salted string scrambling: obfuscation only (see gvs_scramble.h).
//
// Frame of a string s of L characters at time stamp T1..T8 ("%08X", T1 most significant):
//   T8 s0 T7 s1 .. s(L-1) T6 T5 T4 T3 T2 T1
// A random capital letter goes in front; each of those L + 9 bytes is chained with the key
// and the previous scrambled byte into 1..255; a second random letter ends the string.
#include "system/gvs_scramble.h"

#include <stdio.h>
#include <string.h>
#include <time.h>

#include <random>
#include <string>

#include "system/gvb_status.h"

namespace {

// Fixed once: both directions and every peer use these values.
constexpr int kKey[16] = {0x3B, 0x91, 0x17, 0xC4, 0x6E, 0x02, 0xA9, 0x55,
                          0xD3, 0x28, 0x7F, 0xB6, 0x0C, 0xE1, 0x4A, 0x98};
constexpr int kFirstOffset = 0x47;
constexpr int kChainOffset = 0x1D;
constexpr int kStampDigits = 8;
constexpr int kOverhead = kStampDigits + 2;  // stamp plus the two random letters

int chain(size_t i, int previous) {
  return static_cast<int>(i % 255) + kKey[i % 16] + (i == 0 ? kFirstOffset : previous + kChainOffset);
}

}  // namespace

namespace gvb {

int scramble_at(const char* plain, char* scrambled, uint32_t now) {
  if (plain == nullptr || scrambled == nullptr) return GVB_INVALID_POINTER;
  size_t length = strlen(plain);
  if (length == 0) {
    scrambled[0] = '\0';
    return 0;
  }
  char stamp[kStampDigits + 1];
  snprintf(stamp, sizeof stamp, "%08X", now);

  // The same second always gives the same letters, so the same result.
  std::minstd_rand letters(now);
  auto letter = [&letters] { return static_cast<char>('A' + letters() % 26); };

  std::string frame;
  frame.reserve(length + kOverhead);
  frame += letter();
  frame += stamp[7];
  frame += plain[0];
  frame += stamp[6];
  frame.append(plain + 1, length - 1);
  for (int digit = 5; digit >= 0; --digit) frame += stamp[digit];

  int previous = 0;
  for (size_t i = 0; i < frame.size(); ++i) {
    int byte = static_cast<unsigned char>(frame[i]);
    previous = (chain(i, previous) + byte) % 255 + 1;
    scrambled[i] = static_cast<char>(previous);
  }
  scrambled[frame.size()] = letter();
  scrambled[frame.size() + 1] = '\0';
  return static_cast<int>(length + kOverhead);
}

}  // namespace gvb

extern "C" {

int GVS_string_mem2net(const char* plain, char* scrambled) {
  return gvb::scramble_at(plain, scrambled, static_cast<uint32_t>(time(nullptr)));
}

int GVS_string_net2mem(const char* scrambled, char* plain, int32_t* time_stamp) {
  if (scrambled == nullptr || plain == nullptr || time_stamp == nullptr)
    return GVB_INVALID_POINTER;
  plain[0] = '\0';
  *time_stamp = 0;
  size_t total = strlen(scrambled);
  if (total == 0) return 0;
  if (total < kOverhead + 1) return GVB_INVALID_PARAM_VALUE;

  // Undo the chain over bytes 1 .. total - 2; byte 0 (a random letter) and the last byte
  // (the clear letter) carry nothing.
  std::string frame;
  frame.reserve(total - 2);
  for (size_t i = 1; i + 1 < total; ++i) {
    int current = static_cast<unsigned char>(scrambled[i]);
    int previous = static_cast<unsigned char>(scrambled[i - 1]);
    int byte = ((current - 1 - chain(i, previous)) % 255 + 255) % 255;
    frame += static_cast<char>(byte == 0 ? 255 : byte);
  }

  size_t n = frame.size();
  char stamp[kStampDigits + 1];
  for (int digit = 0; digit < 6; ++digit) stamp[digit] = frame[n - 1 - digit];
  stamp[6] = frame[2];
  stamp[7] = frame[0];
  stamp[kStampDigits] = '\0';
  unsigned int seconds = 0;
  if (sscanf(stamp, "%X", &seconds) != 1) seconds = 0;
  *time_stamp = static_cast<int32_t>(seconds);

  size_t length = n - kStampDigits;
  plain[0] = frame[1];
  memcpy(plain + 1, frame.data() + 3, length - 1);
  plain[length] = '\0';
  return static_cast<int>(length);
}

}  // extern "C"
