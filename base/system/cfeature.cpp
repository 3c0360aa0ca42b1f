#include "system/cfeature.h"

#include <array>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <type_traits>

#include "system/anno.h"
#include "system/gvb_status.h"
#include "system/gvs_shape_errors.h"

namespace {

constexpr unsigned char kMore = 0x80;
constexpr unsigned char kNegative = 0x40;
constexpr int32_t kAnnoRoom = 72;            // three varLONGs, alignment flag, 32 bytes, two shape heads
constexpr int32_t kAlignmentRoom = GVS_ANNO_ALIGNMENT_SIZE;
constexpr int32_t kDoublesSize = 32;

// One varLONG: the magnitude as unsigned, so -2^31 still takes 5 bytes, never more.
inline unsigned char* encode_value(int32_t value, unsigned char* dst) {
  uint32_t magnitude = value < 0 ? 0u - static_cast<uint32_t>(value) : static_cast<uint32_t>(value);
  const unsigned char sign = value < 0 ? kNegative : 0;
  if (magnitude < 64) {
    *dst++ = static_cast<unsigned char>(sign | magnitude);
    return dst;
  }
  *dst++ = static_cast<unsigned char>(sign | kMore | (magnitude & 0x3f));
  magnitude >>= 6;
  while (magnitude >= 128) {
    *dst++ = static_cast<unsigned char>((magnitude & 0x7f) | kMore);
    magnitude >>= 7;
  }
  *dst++ = static_cast<unsigned char>(magnitude);
  return dst;
}

// One varLONG from bytes that end before end: null when it runs past end, is longer than
// 5 bytes or lies outside the 31-bit range.
inline const unsigned char* decode_value(const unsigned char* src, const unsigned char* end, int32_t* out) {
  if (src >= end) return nullptr;
  const unsigned char first = *src++;
  if (!(first & kMore)) {
    const int32_t m = first & 0x3f;
    *out = (first & kNegative) ? -m : m;
    return src;
  }
  if (src < end && !(*src & kMore)) {  // two bytes: the common case of small differences
    const int32_t m = (first & 0x3f) | (*src++ << 6);
    *out = (first & kNegative) ? -m : m;
    return src;
  }
  uint64_t magnitude = first & 0x3f;
  unsigned char byte = first;
  int shift = 6;
  while (byte & kMore) {
    if (src >= end || shift > 27) return nullptr;
    byte = *src++;
    magnitude |= static_cast<uint64_t>(byte & 0x7f) << shift;
    shift += 7;
  }
  if (magnitude > GVS_VARLONG_MAX) return nullptr;
  const int32_t m = static_cast<int32_t>(magnitude);
  *out = (first & kNegative) ? -m : m;
  return src;
}

// ---- The hot paths: runs of values ----
// Points, z values and measures are long runs of small differences, mostly one or two bytes
// each. A run is read in blocks of values that surely lie inside the body (a value takes at
// most 5 bytes), so the end is checked once per block, and short values are decoded without a
// branch between one and two bytes; the last bytes of a body are copied into zeroed room and
// read by the same decoders, every value checked to end within the body (Reader::run).

// One varLONG at p, whose next 5 bytes lie in the body, as a wrapped 32-bit value. Returns its
// length, or 0 when it runs past 5 bytes or lies outside the 31-bit range.
inline int decode_unchecked(const unsigned char* p, uint32_t* value) {
  const uint32_t b0 = p[0];
  const uint32_t b1 = p[1];
  const uint32_t negative = (b0 >> 6) & 1;
  uint32_t magnitude;
  int length;
  if (((b0 & b1) & kMore) == 0) {  // one or two bytes
    const uint32_t more = b0 >> 7;
    magnitude = (b0 & 0x3f) | ((b1 & (0u - more)) << 6);
    length = 1 + static_cast<int>(more);
  } else {
    magnitude = (b0 & 0x3f) | ((b1 & 0x7f) << 6);
    const uint32_t b2 = p[2];
    magnitude |= (b2 & 0x7f) << 13;
    length = 3;
    if (b2 & kMore) {
      const uint32_t b3 = p[3];
      magnitude |= (b3 & 0x7f) << 20;
      length = 4;
      if (b3 & kMore) {
        const uint32_t b4 = p[4];
        if (b4 > 0x0f) return 0;  // a sixth byte would follow, or the magnitude passes 31 bits
        magnitude |= b4 << 27;
        length = 5;
      }
    }
  }
  *value = (magnitude ^ (0u - negative)) + negative;
  return length;
}

// What a varLONG's first byte says: its signed low 6 bits and the signed weight of a second
// byte (0 when there is none), one table entry per byte value.
struct FirstByte {
  int32_t low;
  int32_t second_weight;
};
constexpr auto kFirstBytes = [] {
  std::array<FirstByte, 256> table{};
  for (int b = 0; b < 256; ++b) {
    const int32_t sign = (b & kNegative) ? -1 : 1;
    table[b] = {sign * (b & 0x3f), (b & kMore) ? sign * 64 : 0};
  }
  return table;
}();

// A varLONG of one or two bytes at the low end of w.
inline uint32_t short_value(uint64_t w) {
  const FirstByte& first = kFirstBytes[w & 0xff];
  return static_cast<uint32_t>(first.low) +
         static_cast<uint32_t>(first.second_weight) * static_cast<uint32_t>((w >> 8) & 0xff);
}

// Two varLONGs at p, whose next 10 bytes lie in the body (8 are read at once when both are
// short, the common case). Returns their length, or 0 when one is malformed.
inline int decode_pair(const unsigned char* p, uint32_t* a, uint32_t* b) {
  if constexpr (std::endian::native == std::endian::little) {
    uint64_t w;
    std::memcpy(&w, p, sizeof w);
    const auto a_more = static_cast<uint32_t>(w >> 7) & 1;
    const uint64_t v = w >> (8 + 8 * a_more);
    const auto b_more = static_cast<uint32_t>(v >> 7) & 1;
    if ((((w & (w >> 8)) | (v & (v >> 8))) & kMore) == 0) {  // neither has a third byte
      *a = short_value(w);
      *b = short_value(v);
      return static_cast<int>(2 + a_more + b_more);
    }
  }
  const int a_length = decode_unchecked(p, a);
  const int b_length = a_length ? decode_unchecked(p + a_length, b) : 0;
  return b_length ? a_length + b_length : 0;
}

// Where four short varLONGs (one or two bytes each) start within 8 bytes, by the bits 0x80 of
// those bytes (bit i for byte i): the bytes they take, or 0 when the 8 bytes do not hold four
// short values.
struct FourShort {
  uint8_t length;
  uint8_t start[3];  // of the second, third and fourth value
};
constexpr auto kFourShort = [] {
  std::array<FourShort, 256> table{};
  for (int more = 0; more < 256; ++more) {
    FourShort entry{};
    int at = 0;
    bool fits = true;
    for (int k = 0; k < 4 && fits; ++k) {
      if (k > 0) entry.start[k - 1] = static_cast<uint8_t>(at);
      const bool two = (more >> at) & 1;
      fits = at + (two ? 2 : 1) <= 8 && !(two && ((more >> (at + 1)) & 1));
      at += two ? 2 : 1;
    }
    if (fits) entry.length = static_cast<uint8_t>(at);
    table[more] = fits ? entry : FourShort{};
  }
  return table;
}();

// Four varLONGs at p, whose next 20 bytes lie in the body; when they are short (the common
// case) they come from one 8-byte load, their starts from a table, so that the next group's
// start does not wait on each value in turn. Returns their length, or 0 when one is malformed.
inline int decode_four(const unsigned char* p, uint32_t* v) {
  if constexpr (std::endian::native == std::endian::little) {
    uint64_t w;
    std::memcpy(&w, p, sizeof w);
    const auto more = static_cast<uint32_t>((((w >> 7) & 0x0101010101010101ull) * 0x0102040810204080ull) >> 56);
    const FourShort& four = kFourShort[more];
    if (four.length != 0) {
      v[0] = short_value(w);
      v[1] = short_value(w >> (8 * four.start[0]));
      v[2] = short_value(w >> (8 * four.start[1]));
      v[3] = short_value(w >> (8 * four.start[2]));
      return four.length;
    }
  }
  const int first = decode_pair(p, &v[0], &v[1]);
  const int second = first ? decode_pair(p + first, &v[2], &v[3]) : 0;
  return second ? first + second : 0;
}

// Places four short codes (encode_run's code[]) one after the other at q: false when one of
// them is long. Writes 8 bytes at q; the caller's room holds 5 bytes for each value.
template <bool kVectors>
inline bool place_four(const uint32_t* code, unsigned char** q);

#if defined(__x86_64__) && defined(__GNUC__)
}  // namespace
#include <immintrin.h>
namespace {

// For four short varLONGs in 8 bytes (kFourShort), the byte shuffle that puts each value's one
// or two bytes into the low end of its own 32-bit lane, the other bytes zero.
struct FourLanes {
  uint8_t shuffle[16];
};
constexpr auto kFourLanes = [] {
  std::array<FourLanes, 256> table{};
  for (int more = 0; more < 256; ++more) {
    FourLanes entry{};
    for (auto& b : entry.shuffle) b = 0x80;  // a zero byte
    const FourShort& four = kFourShort[more];
    if (four.length != 0) {
      for (int k = 0; k < 4; ++k) {
        const int at = k == 0 ? 0 : four.start[k - 1];
        entry.shuffle[4 * k] = static_cast<uint8_t>(at);
        if ((more >> at) & 1) entry.shuffle[4 * k + 1] = static_cast<uint8_t>(at + 1);
      }
    }
    table[more] = entry;
  }
  return table;
}();

// For four codes whose two-byte ones are marked by the bits of `two`, the shuffle that packs
// their bytes one after the other, and the bytes they take.
struct FourPacked {
  uint8_t shuffle[16];
  uint8_t length;
};
constexpr auto kFourPacked = [] {
  std::array<FourPacked, 16> table{};
  for (int two = 0; two < 16; ++two) {
    FourPacked entry{};
    for (auto& b : entry.shuffle) b = 0x80;
    int at = 0;
    for (int k = 0; k < 4; ++k) {
      entry.shuffle[at++] = static_cast<uint8_t>(4 * k);
      if ((two >> k) & 1) entry.shuffle[at++] = static_cast<uint8_t>(4 * k + 1);
    }
    entry.length = static_cast<uint8_t>(at);
    table[two] = entry;
  }
  return table;
}();

template <>
[[gnu::target("avx2")]] inline bool place_four<true>(const uint32_t* code, unsigned char** q) {
  const __m128i codes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(code));
  if (_mm_movemask_ps(_mm_castsi128_ps(_mm_slli_epi32(codes, 15))) != 0) return false;  // a long one (bit 16)
  const int two = _mm_movemask_ps(_mm_castsi128_ps(_mm_slli_epi32(codes, 24)));        // bit 7 of each
  const FourPacked& packed = kFourPacked[two];
  const __m128i bytes = _mm_shuffle_epi8(codes, _mm_loadu_si128(reinterpret_cast<const __m128i*>(packed.shuffle)));
  _mm_storel_epi64(reinterpret_cast<__m128i*>(*q), bytes);
  *q += packed.length;
  return true;
}

// Decodes groups of four varLONGs at *p into out[0 ..) (count values, a multiple of 4) as long
// as 20 bytes of the body remain, and undoes their differences: kLag 2 for a point array (x
// and y two sequences), 1 for z values or measures. carry holds the last sums of each sequence
// before and after. Short groups are decoded in vector lanes, others one value after another.
// Answers the values written (0 .. count), or -1 when a value is malformed.
template <int kLag>
[[gnu::target("avx2")]] int64_t decode_groups(const unsigned char** p, const unsigned char* end, int32_t* out,
                                              int64_t count, uint32_t carry[2]) {
  const unsigned char* at = *p;
  __m128i sums = kLag == 2 ? _mm_setr_epi32(static_cast<int>(carry[0]), static_cast<int>(carry[1]),
                                            static_cast<int>(carry[0]), static_cast<int>(carry[1]))
                           : _mm_set1_epi32(static_cast<int>(carry[0]));
  const __m128i low6 = _mm_set1_epi32(0x3f);
  const __m128i high7 = _mm_set1_epi32(0x7f << 6);
  int64_t i = 0;
  // Signed values from lanes that hold one or two bytes of a short varLONG each.
  auto short_values = [&](__m128i lanes) {
    const __m128i magnitude =
        _mm_or_si128(_mm_and_si128(lanes, low6), _mm_and_si128(_mm_srli_epi32(lanes, 2), high7));
    const __m128i negative = _mm_srai_epi32(_mm_slli_epi32(lanes, 25), 31);  // bit 6: all ones
    return _mm_sub_epi32(_mm_xor_si128(magnitude, negative), negative);
  };
  // Adds up four differences onto the sums and stores them at out.
  auto store_sums = [&](__m128i values, int32_t* to) {
    if constexpr (kLag == 1) values = _mm_add_epi32(values, _mm_slli_si128(values, 4));
    values = _mm_add_epi32(values, _mm_slli_si128(values, 8));
    values = _mm_add_epi32(values, sums);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to), values);
    sums = kLag == 2 ? _mm_shuffle_epi32(values, _MM_SHUFFLE(3, 2, 3, 2)) : _mm_shuffle_epi32(values, _MM_SHUFFLE(3, 3, 3, 3));
  };
  while (count - i >= 4 && end - at >= 4 * GVS_VARLONG_MAX_SIZE) {
    const __m128i bytes = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(at));
    const unsigned more = static_cast<unsigned>(_mm_movemask_epi8(bytes)) & 0xff;
    if (more == 0 && count - i >= 8) {  // eight one-byte values (small steps, constant measures)
      store_sums(short_values(_mm_cvtepu8_epi32(bytes)), out + i);
      store_sums(short_values(_mm_cvtepu8_epi32(_mm_srli_si128(bytes, 4))), out + i + 4);
      at += 8;
      i += 8;
      continue;
    }
    const FourShort& four = kFourShort[more];
    if (four.length != 0) {
      store_sums(short_values(_mm_shuffle_epi8(
                     bytes, _mm_loadu_si128(reinterpret_cast<const __m128i*>(kFourLanes[more].shuffle)))),
                 out + i);
      at += four.length;
    } else {
      uint32_t v[4];
      const int length = decode_four(at, v);
      if (length == 0) return -1;
      store_sums(_mm_loadu_si128(reinterpret_cast<const __m128i*>(v)), out + i);
      at += length;
    }
    i += 4;
  }
  carry[0] = static_cast<uint32_t>(_mm_cvtsi128_si32(sums));
  carry[1] = static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_srli_si128(sums, 4)));
  *p = at;
  return i;
}
#endif

// One varLONG into room for 5 bytes; values below 8192 in magnitude (nearly all differences)
// take one or two bytes without a branch between them.
inline unsigned char* encode_fast(uint32_t value, unsigned char* dst) {
  const uint32_t negative = value >> 31;
  const uint32_t magnitude = (value ^ (0u - negative)) + negative;
  if (magnitude >= 8192) return encode_value(static_cast<int32_t>(value), dst);
  const uint32_t more = magnitude >= 64 ? 1 : 0;
  dst[0] = static_cast<unsigned char>((negative << 6) | (more << 7) | (magnitude & 0x3f));
  dst[1] = static_cast<unsigned char>(magnitude >> 6);
  return dst + 1 + more;
}

// Undoes the differences of the first count values (kLag sequences, as encode_run takes them).
template <int kLag>
void from_differences(int32_t* v, int64_t count) {
  auto* u = reinterpret_cast<uint32_t*>(v);
  for (int64_t i = kLag; i < count; ++i) u[i] += u[i - kLag];
}

// -2^31 is the one difference a varLONG cannot carry.
constexpr uint32_t kUnencodableDifference = 0x80000000u;

// The values a run encodes: its own array, or (kKeep) one that stays as it was.
template <bool kKeep>
using RunValues = std::conditional_t<kKeep, const int32_t, int32_t>;

// encode_run for a few values (fewer than kFewValues), where blocks would not pay: one after
// the other.
constexpr int64_t kFewValues = 16;
template <int kLag, bool kKeep>
inline unsigned char* encode_few(RunValues<kKeep>* v, int64_t count, unsigned char* q) {
  uint32_t previous[kLag] = {};
  for (int64_t i = 0; i < count; ++i) {
    const auto current = static_cast<uint32_t>(v[i]);
    const uint32_t d = current - previous[i % kLag];
    if (d == kUnencodableDifference) {
      if constexpr (!kKeep) from_differences<kLag>(v, i);
      return nullptr;
    }
    previous[i % kLag] = current;
    if constexpr (!kKeep) v[i] = static_cast<int32_t>(d);
    q = encode_fast(d, q);
  }
  return q;
}

// Writes count values as varLONGs at q, each value minus the one kLag places before it (the
// first kLag minus 0: for a point array x and y are two sequences), and leaves the differences
// in v (kKeep: v stays as it was, so it may be a caller's array). Works in blocks: the
// differences and the codes of short values are computed for a whole block first, in loops the
// compiler vectorises, and then only placed one after the other. A difference of -2^31 makes
// it give the values back and answer null.
template <int kLag, bool kVectors = false, bool kKeep = false>
[[gnu::always_inline]] inline unsigned char* encode_run_body(RunValues<kKeep>* v, int64_t count, unsigned char* q) {
  constexpr int kBlock = 64;
  constexpr uint32_t kLong = 0x10000;  // above every two-byte code
  uint32_t previous[kLag] = {};
  uint32_t difference[kBlock];
  uint32_t code[kBlock];
  for (int64_t start = 0; start < count; start += kBlock) {
    const int k = static_cast<int>(count - start < kBlock ? count - start : kBlock);
    auto* block = reinterpret_cast<std::conditional_t<kKeep, const uint32_t, uint32_t>*>(v + start);
    for (int j = 0; j < kLag && j < k; ++j) difference[j] = block[j] - previous[j];
    for (int j = kLag; j < k; ++j) difference[j] = block[j] - block[j - kLag];
    if (k == kBlock)  // only the last block is shorter; its values precede nothing
      for (int j = 0; j < kLag; ++j) previous[j] = block[kBlock - kLag + j];
    for (int j = 0; j < k; ++j) {
      // Magnitude h * 64 + l of a short value becomes the bytes l and h: m + h * 192. A value
      // of 8192 or more in magnitude is marked with kLong and written on its own.
      const uint32_t d = difference[j];
      if constexpr (!kKeep) block[j] = d;  // every original of the block has been read
      const uint32_t negative = d >> 31;
      const uint32_t magnitude = (d ^ (0u - negative)) + negative;
      const uint32_t high = magnitude >> 6;
      const uint32_t more = high != 0 ? 0x80u : 0u;
      code[j] = magnitude >= 8192 ? kLong : magnitude + high * 192 + more + (negative << 6);
    }
    int j = 0;
    if constexpr (kVectors)
      while (j + 4 <= k && place_four<true>(code + j, &q)) j += 4;
    for (; j < k; ++j) {
      const uint32_t c = code[j];
      if (c == kLong) {  // the first values of a shape, mostly
        if (difference[j] == kUnencodableDifference) {
          if constexpr (!kKeep) from_differences<kLag>(v, start + k);
          return nullptr;
        }
        q = encode_value(static_cast<int32_t>(difference[j]), q);
        continue;
      }
      const auto bytes = static_cast<uint16_t>(c);
      if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(q, &bytes, 2);
      } else {
        q[0] = static_cast<unsigned char>(c);
        q[1] = static_cast<unsigned char>(c >> 8);
      }
      q += 1 + ((c >> 7) & 1);
    }
  }
  return q;
}

// The block loops vectorise far better with AVX2 (absolute values, unsigned minima and 32-bit
// products in one instruction each), so the processors that have it run a copy built for it.
#if defined(__x86_64__) && defined(__GNUC__)
#define GVS_CF_X86_VECTORS 1
// Asked once at start; the processor data is set up first, as a static initialiser may run early.
const bool kHasAvx2 = (__builtin_cpu_init(), __builtin_cpu_supports("avx2"));
template <int kLag, bool kKeep>
[[gnu::target("avx2")]] unsigned char* encode_run_avx2(RunValues<kKeep>* v, int64_t count, unsigned char* q) {
  return encode_run_body<kLag, true, kKeep>(v, count, q);
}
#endif

template <int kLag, bool kKeep = false>
unsigned char* encode_run(RunValues<kKeep>* v, int64_t count, unsigned char* q) {
  if (count < kFewValues) return encode_few<kLag, kKeep>(v, count, q);
#ifdef GVS_CF_X86_VECTORS
  if (kHasAvx2) return encode_run_avx2<kLag, kKeep>(v, count, q);
#endif
  return encode_run_body<kLag, false, kKeep>(v, count, q);
}

// Little-endian stores and loads: the raw parts of the annotation are stored little-endian.
void put_le(unsigned char* p, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}
uint64_t get_le(const unsigned char* p, int bytes) {
  uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v |= static_cast<uint64_t>(p[i]) << (8 * i);
  return v;
}
void put_double(unsigned char* p, double d) {
  uint64_t bits;
  std::memcpy(&bits, &d, 8);
  put_le(p, bits, 8);
}
double get_double(const unsigned char* p) {
  const uint64_t bits = get_le(p, 8);
  double d;
  std::memcpy(&d, &bits, 8);
  return d;
}

void alignment_to_bytes(const anno_alignment& a, unsigned char* p) {
  put_le(p, static_cast<uint32_t>(a.reserved), 4);
  put_le(p + 4, static_cast<uint32_t>(a.alignment), 4);
  for (int i = 0; i < 20; ++i) put_le(p + 8 + 2 * i, static_cast<uint16_t>(a.values1[i]), 2);
  for (int i = 0; i < 20; ++i) put_le(p + 48 + 2 * i, static_cast<uint16_t>(a.values2[i]), 2);
  put_double(p + 88, a.doubles[0]);
  put_double(p + 96, a.doubles[1]);
}

void alignment_from_bytes(const unsigned char* p, anno_alignment& a) {
  a.reserved = static_cast<int32_t>(get_le(p, 4));
  a.alignment = static_cast<int32_t>(get_le(p + 4, 4));
  for (int i = 0; i < 20; ++i) a.values1[i] = static_cast<int16_t>(get_le(p + 8 + 2 * i, 2));
  for (int i = 0; i < 20; ++i) a.values2[i] = static_cast<int16_t>(get_le(p + 48 + 2 * i, 2));
  a.doubles[0] = get_double(p + 88);
  a.doubles[1] = get_double(p + 96);
}

// A sequence can be written when neither its first value nor a difference is -2^31, the one
// 32-bit value outside the varLONG range. The values lie `lag` apart (2 for the x and y of a
// point array); the loop has no early exit, so the compiler can vectorise it.
constexpr int32_t kUnencodable = std::numeric_limits<int32_t>::min();
bool encodable(const int32_t* v, int64_t count, int lag) {
  constexpr uint32_t kMin = 0x80000000u;
  uint32_t bad = 0;
  for (int64_t i = 0; i < lag && i < count; ++i) bad |= static_cast<uint32_t>(v[i]) == kMin;
  for (int64_t i = lag; i < count; ++i)
    bad |= static_cast<uint32_t>(v[i]) - static_cast<uint32_t>(v[i - lag]) == kMin;
  return bad == 0;
}

int32_t* xs(GmShape* s) { return reinterpret_cast<int32_t*>(s->pts); }

bool arrays_ok(const GmShape* s) {
  if (s->numofpts < 0) return false;
  return s->numofpts == 0 || (s->pts != nullptr && s->numofpts <= s->capacity);
}

bool shape_encodable(GmShape* s, bool with_z, bool with_m) {
  const int32_t n = s->numofpts;
  if (!arrays_ok(s)) return false;
  if (n == 0) return true;
  return encodable(xs(s), int64_t{n} * 2, 2) && (!with_z || !s->z || encodable(s->z, n, 1)) &&
         (!with_m || !s->m || encodable(s->m, n, 1));
}

// Turns a sequence into differences in place, first value kept: what the encoder leaves in
// arrays it does not write.
void to_differences(int32_t* v, int32_t n) {
  uint32_t previous = 0;
  for (int32_t i = 0; i < n; ++i) {
    const uint32_t current = static_cast<uint32_t>(v[i]);
    v[i] = static_cast<int32_t>(current - previous);
    previous = current;
  }
}

class Writer {
 public:
  explicit Writer(GmShape* s, int32_t used) : shape_(s), used_(used) {}
  int32_t used() const { return used_; }
  unsigned char* at() { return shape_->comp_buffer + used_; }
  void value(int32_t v) { used_ = static_cast<int32_t>(encode_value(v, at()) - shape_->comp_buffer); }
  // Writes the points' differences (the first point absolute) and leaves them in the array;
  // the room (5 bytes per value) was made beforehand. False, with the points as they were, when
  // a difference cannot be written.
  bool points(GmPoint* pts, int32_t n) {
    return moved_to(encode_run<2>(reinterpret_cast<int32_t*>(pts), int64_t{n} * 2, at()));
  }
  // The same for z values or measures.
  bool values(int32_t* v, int32_t n) { return moved_to(encode_run<1>(v, n, at())); }
  // The same bytes from arrays that stay as they are.
  bool kept_points(const GmPoint* pts, int32_t n) {
    return moved_to(encode_run<2, true>(reinterpret_cast<const int32_t*>(pts), int64_t{n} * 2, at()));
  }
  bool kept_values(const int32_t* v, int32_t n) { return moved_to(encode_run<1, true>(v, n, at())); }
  void bytes(const unsigned char* b, int32_t n) {
    if (n > 0) std::memcpy(at(), b, static_cast<size_t>(n));
    used_ += n;
  }
  void advance(int32_t n) { used_ += n; }
  bool moved_to(const unsigned char* q) {
    if (q) used_ = static_cast<int32_t>(q - shape_->comp_buffer);
    return q != nullptr;
  }
  // Makes the buffer hold `room` bytes, resizing it to exactly that when it is smaller.
  bool ensure(int64_t room) {
    if (room > std::numeric_limits<int32_t>::max()) return false;
    if (shape_->comp_buffer && shape_->comp_size >= room) return true;
    void* p = std::realloc(shape_->comp_buffer, static_cast<size_t>(room));
    if (!p) {
      std::free(shape_->comp_buffer);
      shape_->comp_buffer = nullptr;
      shape_->comp_size = 0;
      return false;
    }
    shape_->comp_buffer = static_cast<unsigned char*>(p);
    shape_->comp_size = static_cast<int32_t>(room);
    return true;
  }

 private:
  GmShape* shape_;
  int32_t used_;
};

// Room an annotation shape may take: 10 bytes per point, 5 more with z and with measures.
int64_t shape_room(const GmShape* s) {
  if (!s) return 0;
  return static_cast<int64_t>(s->numofpts) * (10 + (s->z ? 5 : 0) + (s->m ? 5 : 0));
}

void write_anno_shape(Writer& w, GmShape* s) {
  w.value(s->entity);
  w.value(s->numofpts);
  w.points(s->pts, s->numofpts);
  if (s->z) w.values(s->z, s->numofpts);
  if (s->m) w.values(s->m, s->numofpts);
}

int32_t anno_shape_flags(const GmShape* s, int32_t present, int32_t z, int32_t m) {
  if (!s) return 0;
  return present | (s->z ? z : 0) | (s->m ? m : 0);
}

// Reads bytes from outside: every step checks the end first.
class Reader {
 public:
  Reader(const unsigned char* pos, const unsigned char* end) : pos_(pos), end_(end) {}
  bool ok() const { return ok_; }
  const unsigned char* pos() const { return pos_; }
  int64_t left() const { return end_ - pos_; }
  int32_t value() {
    int32_t v = 0;
    const unsigned char* next = ok_ ? decode_value(pos_, end_, &v) : nullptr;
    if (!next) {
      ok_ = false;
      return 0;
    }
    pos_ = next;
    return v;
  }
  // A count of items that take at least `min_bytes` each must fit into what is left.
  int32_t count(int min_bytes) {
    const int32_t n = value();
    if (n < 0 || static_cast<int64_t>(n) * min_bytes > left()) ok_ = false;
    return ok_ ? n : 0;
  }
  // Reads n points, undoing the differences as it goes.
  // The vector groups (decode_groups) take the bulk where the processor has them; run the rest.
  void points(GmPoint* pts, int32_t n) {
    uint32_t carry[2] = {0, 0};
    const int64_t done = groups<2>(reinterpret_cast<int32_t*>(pts), int64_t{n} * 2, carry);
    uint32_t x = carry[0], y = carry[1];
    GmPoint* rest = pts + done / 2;
    run(int64_t{n} * 2 - done, [&](uint32_t dx, uint32_t dy, int64_t i) {
      rest[i].x = static_cast<int32_t>(x += dx);
      rest[i].y = static_cast<int32_t>(y += dy);
    }, [](uint32_t) {});
  }
  // Reads n difference-coded values (z values, measures) into dst, or skips n values of any
  // kind without a destination.
  void values(int32_t* dst, int64_t n) {
    if (!dst) return run(n, [](uint32_t, uint32_t, int64_t) {}, [](uint32_t) {});
    uint32_t carry[2] = {0, 0};
    const int64_t done = groups<1>(dst, n, carry);
    uint32_t sum = carry[0];
    int32_t* rest = dst + done;
    run(n - done, [&](uint32_t a, uint32_t b, int64_t i) {
      rest[2 * i] = static_cast<int32_t>(sum += a);
      rest[2 * i + 1] = static_cast<int32_t>(sum += b);
    }, [&](uint32_t a) { dst[n - 1] = static_cast<int32_t>(sum += a); });
  }
  const unsigned char* bytes(int64_t n) {
    if (!ok_ || n < 0 || n > left()) {
      ok_ = false;
      return nullptr;
    }
    const unsigned char* p = pos_;
    pos_ += n;
    return p;
  }
  void fail() { ok_ = false; }

 private:
  template <int kLag>
  int64_t groups([[maybe_unused]] int32_t* out, [[maybe_unused]] int64_t n, [[maybe_unused]] uint32_t carry[2]) {
#ifdef GVS_CF_X86_VECTORS
    if (!ok_ || !kHasAvx2) return 0;
    int64_t done = decode_groups<kLag>(&pos_, end_, out, n, carry);
    if (done >= 0 && n - done >= 4) {
      // Fewer than 20 bytes are left: they are copied into zeroed room, and the groups read
      // from there must end within them.
      constexpr int64_t kRoom = 8 * GVS_VARLONG_MAX_SIZE;
      unsigned char last[kRoom] = {};
      const int64_t left = end_ - pos_ < kRoom / 2 ? end_ - pos_ : kRoom / 2;
      std::memcpy(last, pos_, static_cast<size_t>(left));
      const unsigned char* q = last;
      const int64_t more = decode_groups<kLag>(&q, last + kRoom, out + done, n - done, carry);
      if (more < 0 || q - last > left) {
        done = -1;
      } else {
        pos_ += q - last;
        done += more;
      }
    }
    if (done >= 0) return done;
    fail();
    return n;  // nothing is left to read
#else
    return 0;
#endif
  }

  // Reads n varLONGs two at a time and hands each pair to take (with the pair's index), an odd
  // last value to take_last. Blocks of pairs that surely lie in the body (5 bytes a value at
  // most) are read without looking at the end; the last bytes of the body are copied into
  // zeroed room first, so that the same decoder may look ahead there, and every value taken
  // from them must end within the body.
  template <typename Take, typename TakeLast>
  void run(int64_t n, Take&& take, TakeLast&& take_last) {
    if (!ok_) return;
    constexpr int64_t kPairRoom = 2 * GVS_VARLONG_MAX_SIZE;
    const int64_t pairs = n / 2;
    const unsigned char* p = pos_;
    int64_t i = 0;
    uint32_t a, b;
    for (int64_t sure; pairs - i >= 2 && (sure = (end_ - p) / (2 * kPairRoom)) > 0;) {
      const int64_t stop = sure < (pairs - i) / 2 ? i + 2 * sure : i + (pairs - i) / 2 * 2;
      for (; i < stop; i += 2) {
        uint32_t v[4];
        const int length = decode_four(p, v);
        if (length == 0) return fail();
        p += length;
        take(v[0], v[1], i);
        take(v[2], v[3], i + 1);
      }
    }
    for (int64_t sure; i < pairs && (sure = (end_ - p) / kPairRoom) > 0;) {
      const int64_t stop = sure < pairs - i ? i + sure : pairs;
      for (; i < stop; ++i) {
        const int length = decode_pair(p, &a, &b);
        if (length == 0) return fail();
        p += length;
        take(a, b, i);
      }
    }
    if (i == pairs && !(n & 1)) {
      pos_ = p;
      return;
    }
    unsigned char last[2 * kPairRoom] = {};  // fewer than kPairRoom bytes are left, or one value
    const int64_t left = end_ - p < kPairRoom ? end_ - p : kPairRoom;
    std::memcpy(last, p, static_cast<size_t>(left));
    const unsigned char* q = last;
    for (; i < pairs; ++i) {
      const int length = decode_pair(q, &a, &b);
      q += length;
      if (length == 0 || q - last > left) return fail();
      take(a, b, i);
    }
    if (n & 1) {
      const int length = decode_unchecked(q, &a);
      q += length;
      if (length == 0 || q - last > left) return fail();
      take_last(a);
    }
    pos_ = p + (q - last);
  }

  const unsigned char* pos_;
  const unsigned char* end_;
  bool ok_ = true;
};

// Point arrays for n points, with z and measure arrays as asked; a shape without points still
// gets the arrays its flags announce, so that encoding it again gives the same bytes.
int allocate_arrays(GmShape* s, int32_t n, bool has_z, bool has_m) {
  const int rc = GmsShapeAllocate(s, n > 0 || !(has_z || has_m) ? n : 1, has_z, has_m);
  return rc == 0 ? 0 : GVS_map_shape_error_to_gvb(rc);
}

void fill(int32_t* v, int32_t n, int32_t value) {
  for (int32_t i = 0; v && i < n; ++i) v[i] = value;
}

// The compressed header, checked against the buffer that holds it.
struct Header {
  int32_t body = 0;
  int32_t content = 0;
  int32_t anno_flags = 0;
};

// `length` is what the bytes may take: the bytes that arrived, or the buffer's size.
bool read_header(const GmShape* s, int32_t length, Header& h) {
  if (!s->comp_buffer || length < GVS_COMP_HEADER_SIZE || length > s->comp_size) return false;
  const unsigned char* b = s->comp_buffer;
  if (!GVS_decode_varLONG_checked(b, b + GVS_VARLONG_MAX_SIZE, &h.body)) return false;
  if (h.body < 0 || h.body > length - GVS_COMP_HEADER_SIZE) return false;
  h.content = b[5];
  h.anno_flags = b[6];
  if (h.content > 15 || h.anno_flags > 63) return false;
  return (h.content & GVS_CONTENT_ANNO) || h.anno_flags == 0;
}

// Reads the shape's points, z values and measures (its point count set, its arrays allocated)
// and undoes the differences. A z array the bytes do not fill holds 0, a measure array -1.
bool read_geometry(Reader& r, GmShape* s, bool has_z, bool has_m) {
  const int32_t n = s->numofpts;
  r.points(s->pts, n);
  if (has_z) r.values(s->z, n);
  else fill(s->z, n, 0);
  if (has_m) r.values(s->m, n);
  else fill(s->m, n, GM_NO_MEASURE);
  return r.ok();
}

// Reads (or, without a target, skips) one annotation shape: type, count, points, z, measures.
int read_anno_shape(Reader& r, GmShape* target, bool has_z, bool has_m) {
  const int32_t entity = r.value();
  if (entity < std::numeric_limits<int16_t>::min() || entity > std::numeric_limits<int16_t>::max()) r.fail();
  const int32_t n = r.count(2 + (has_z ? 1 : 0) + (has_m ? 1 : 0));
  if (!r.ok()) return GVS_INVALID_SHAPE;
  if (!target) {
    if (n > GM_MAX_POINTS) return GVS_INVALID_SHAPE;  // as the arrays' allocation refuses it
    r.values(nullptr, int64_t{n} * 2 + (has_z ? n : 0) + (has_m ? n : 0));
    return r.ok() ? 0 : GVS_INVALID_SHAPE;
  }
  const int rc = allocate_arrays(target, n, has_z, has_m);
  if (rc != 0) return rc;
  target->entity = static_cast<int16_t>(entity);
  target->numofpts = n;
  return read_geometry(r, target, has_z, has_m) ? 0 : GVS_INVALID_SHAPE;
}

// One of the annotation's two shapes: read into it (created when missing), or freed.
int read_anno_slot(Reader& r, GmShape*& slot, bool present, bool has_z, bool has_m) {
  if (!present) {
    GmShapeFree(slot);
    slot = nullptr;
    return 0;
  }
  if (!slot) {
    const int rc = GmShapeCreate(nullptr, &slot);
    if (rc != 0) return GVS_map_shape_error_to_gvb(rc);
  }
  return read_anno_shape(r, slot, has_z, has_m);
}

// The annotation part, read into the record, or skipped when there is none.
int read_anno(Reader& r, anno* rec, int32_t flags) {
  const int32_t level = r.value();
  const int32_t symbol = r.value();
  const int32_t justification = r.value();
  const int32_t has_alignment = r.value();
  if (has_alignment != 0 && has_alignment != 1) r.fail();
  const unsigned char* alignment = has_alignment ? r.bytes(kAlignmentRoom) : nullptr;
  const unsigned char* doubles = r.bytes(kDoublesSize);
  if (!r.ok()) return GVS_INVALID_SHAPE;
  if (!rec) {
    int rc = 0;
    if (flags & GVS_ANNO_LEADER) rc = read_anno_shape(r, nullptr, flags & GVS_ANNO_LEADER_Z, flags & GVS_ANNO_LEADER_M);
    if (rc == 0 && (flags & GVS_ANNO_PLACEMENT))
      rc = read_anno_shape(r, nullptr, flags & GVS_ANNO_PLACEMENT_Z, flags & GVS_ANNO_PLACEMENT_M);
    return rc;
  }
  rec->level = level;
  rec->symbol = symbol;
  rec->justification = justification;
  if (alignment) {
    if (!rec->alignment && GVS_anno_alignment_alloc(&rec->alignment) != 0) return GVS_COMP_NO_MEMORY;
    alignment_from_bytes(alignment, *rec->alignment);
  } else {
    GVS_anno_alignment_free(&rec->alignment);
  }
  rec->text_size[0] = get_double(doubles);
  rec->text_size[1] = get_double(doubles + 8);
  rec->offset[0] = get_double(doubles + 16);
  rec->offset[1] = get_double(doubles + 24);
  int rc = read_anno_slot(r, rec->leader, flags & GVS_ANNO_LEADER, flags & GVS_ANNO_LEADER_Z,
                          flags & GVS_ANNO_LEADER_M);
  if (rc == 0)
    rc = read_anno_slot(r, rec->placement, flags & GVS_ANNO_PLACEMENT, flags & GVS_ANNO_PLACEMENT_Z,
                        flags & GVS_ANNO_PLACEMENT_M);
  return rc;
}

int read_cad(Reader& r, cad* rec) {
  const int32_t length = r.value();
  const unsigned char* data = r.ok() && length >= 0 ? r.bytes(length) : nullptr;
  if (!data) return GVS_INVALID_SHAPE;
  rec->length = length;
  if (rec->size < length || (!rec->data && length > 0)) {
    void* p = rec->data ? std::realloc(rec->data, static_cast<size_t>(length))
                        : std::calloc(1, static_cast<size_t>(length));
    if (!p) {
      rec->size = 0;
      return GVS_COMP_NO_MEMORY;
    }
    rec->data = static_cast<unsigned char*>(p);
    rec->size = length;
  }
  if (length > 0) std::memcpy(rec->data, data, static_cast<size_t>(length));
  return 0;
}

int32_t bytes_per_point(int32_t flags) {
  return ((flags & GVS_CF_Z_VALUES) ? 15 : 10) + ((flags & GVS_CF_MEASURES) ? 5 : 0);
}

// Grows (never shrinks) the compressed buffer to `size` bytes; a new buffer is zero-filled.
int grow_buffer(GmShape* s, int64_t size) {
  if (size > std::numeric_limits<int32_t>::max()) return GVS_COMP_NO_MEMORY;
  void* p = s->comp_buffer ? std::realloc(s->comp_buffer, static_cast<size_t>(size))
                           : std::calloc(1, static_cast<size_t>(size));
  if (!p) {
    std::free(s->comp_buffer);
    s->comp_buffer = nullptr;
    s->comp_size = 0;
    return GVS_COMP_NO_MEMORY;
  }
  s->comp_buffer = static_cast<unsigned char*>(p);
  s->comp_size = static_cast<int32_t>(size);
  return 0;
}

// A shape's buffers are separate blocks that are seldom in the cache when a shape comes up:
// asking for all their lines at once lets those misses overlap instead of following one
// another as the loops reach them. A hint only: it reads nothing and cannot fault.
template <bool kForWriting>
inline void prefetch_block(const void* block, int64_t bytes) {
  if (!block) return;
  const auto* p = static_cast<const char*>(block);
  const int64_t limit = bytes < 4096 ? bytes : 4096;
  for (int64_t at = 0; at < limit; at += 64) __builtin_prefetch(p + at, kForWriting ? 1 : 0);
}

// Encoding reads the arrays and writes differences into them and the bytes into the buffer;
// decoding reads the buffer and writes the arrays.
template <bool kEncoding>
inline void touch_buffers(const GmShape* s) {
  const int64_t n = s->numofpts > 0 ? s->numofpts : 0;
  prefetch_block<kEncoding>(s->comp_buffer, GVS_COMP_HEADER_SIZE + n * 4);
  prefetch_block<true>(s->pts, n * 8);
  prefetch_block<true>(s->z, n * 4);
  prefetch_block<true>(s->m, n * 4);
}

// GVS_comp_feature_alloc_by_size for a size known not to be negative.
inline int room_of_size(GmShape* s, int32_t flags, int32_t size) {
  if (s->comp_buffer && s->comp_size >= size) return 0;
  const int64_t slack = ((flags & GVS_CF_Z_VALUES) ? 750 : 500) + ((flags & GVS_CF_MEASURES) ? 250 : 0);
  return grow_buffer(s, size + slack);
}

// Room in s's buffer for the header and the coordinates of n points: 5 bytes per value at most.
int make_geometry_room(GmShape* s, int32_t n, bool with_z, bool with_m, int32_t flags) {
  const int64_t room = GVS_COMP_HEADER_SIZE + static_cast<int64_t>(n) * (10 + (with_z ? 5 : 0) + (with_m ? 5 : 0));
  if (room > std::numeric_limits<int32_t>::max()) return GVS_COMP_NO_MEMORY;
  return room_of_size(s, flags, static_cast<int32_t>(room));
}

// The header before a body that ends at `used`: its length, the content and annotation flags.
void put_header(unsigned char* b, int32_t used, int32_t content, int32_t anno_flags) {
  std::memset(b, 0, GVS_COMP_HEADER_SIZE);
  encode_value(used - GVS_COMP_HEADER_SIZE, b);
  b[5] = static_cast<unsigned char>(content);
  b[6] = static_cast<unsigned char>(anno_flags);
}

}  // namespace

extern "C" {

unsigned char* GVS_encode_varLONG(int32_t value, unsigned char* dst) { return encode_value(value, dst); }

const unsigned char* GVS_decode_varLONG(const unsigned char* src, int32_t* out) {
  const unsigned char first = *src++;
  uint32_t magnitude = first & 0x3f;
  unsigned char byte = first;
  for (int shift = 6; (byte & kMore) && shift <= 27; shift += 7) {
    byte = *src++;
    magnitude |= static_cast<uint32_t>(byte & 0x7f) << shift;
  }
  *out = static_cast<int32_t>((first & kNegative) ? 0u - magnitude : magnitude);
  return src;
}

const unsigned char* GVS_decode_varLONG_checked(const unsigned char* src, const unsigned char* end,
                                                int32_t* out) {
  return src && end ? decode_value(src, end, out) : nullptr;
}

int GVS_size_varLONG(int32_t value) {
  const uint32_t m = value < 0 ? 0u - static_cast<uint32_t>(value) : static_cast<uint32_t>(value);
  if (m < 64) return 1;
  if (m <= 8191) return 2;
  if (m <= 0xFFFFF) return 3;
  if (m <= 0x7FFFFFF) return 4;
  return 5;
}

int32_t GVS_size_varLONG_array(const int32_t* values, int32_t count) {
  int32_t total = 0;
  for (int32_t i = 0; values && i < count; ++i) total += GVS_size_varLONG(values[i]);
  return total;
}

int GVS_comp_feature_alloc(GmShape* shape, int32_t point_count, int32_t flags, int allocate_points) {
  if (!shape) return GVB_INVALID_POINTER;
  if (point_count < 0) return GVB_INVALID_PARAM_VALUE;
  if (allocate_points == 1) {
    const int rc = GmsShapeAllocate(shape, point_count, (flags & GVS_CF_Z_VALUES) != 0,
                                    (flags & GVS_CF_MEASURES) != 0);
    if (rc != 0) return GVS_map_shape_error_to_gvb(rc);
  }
  const int64_t per_point = bytes_per_point(flags);
  const int64_t anno_room = (flags & GVS_CF_ANNOTATION) ? kAnnoRoom : 0;
  const int64_t needed = per_point * point_count + anno_room + ((flags & GVS_CF_CAD) ? 5 : 0);
  if (shape->comp_buffer && shape->comp_size >= needed) return 0;
  return grow_buffer(shape, per_point * (static_cast<int64_t>(point_count) + 50) + anno_room);
}

int GVS_comp_feature_alloc_by_size(GmShape* shape, int32_t flags, int32_t size) {
  if (!shape) return GVB_INVALID_POINTER;
  if (size < 0) return GVB_INVALID_PARAM_VALUE;
  return room_of_size(shape, flags, size);
}

int GVS_comp_feature_free(GmShape* shape) {
  if (!shape) return 0;
  shape->numofpts = 0;
  shape->comp_size = 0;
  shape->capacity = 0;
  std::free(shape->pts);
  std::free(shape->z);
  std::free(shape->m);
  std::free(shape->comp_buffer);
  shape->pts = nullptr;
  shape->z = shape->m = nullptr;
  shape->comp_buffer = nullptr;
  GVS_anno_free(shape->anno);
  shape->anno = nullptr;
  if (shape->cad) {
    std::free(shape->cad->data);
    std::free(shape->cad);
    shape->cad = nullptr;
  }
  return 0;
}

int GVS_feature_fit_records(GmShape* shape, int32_t flags) {
  if (!shape) return GVB_INVALID_POINTER;
  if ((flags & GVS_CF_ANNOTATION) && !shape->anno && GVS_anno_create(&shape->anno) != 0) return GVS_COMP_NO_MEMORY;
  if (!(flags & GVS_CF_ANNOTATION) && shape->anno) {
    GVS_anno_free(shape->anno);
    shape->anno = nullptr;
  }
  if ((flags & GVS_CF_CAD) && !shape->cad) {
    shape->cad = static_cast<cad*>(std::calloc(1, sizeof(cad)));
    if (!shape->cad) return GVS_COMP_NO_MEMORY;
    std::memcpy(shape->cad->tag, GVS_CAD_TAG, sizeof shape->cad->tag);
  }
  if (!(flags & GVS_CF_CAD) && shape->cad) {
    std::free(shape->cad->data);
    std::free(shape->cad);
    shape->cad = nullptr;
  }
  return 0;
}

int32_t GVS_comp_feature_records(const GmShape* shape) {
  Header h;
  if (!shape || !read_header(shape, shape->comp_size, h)) return 0;
  return ((h.content & GVS_CONTENT_ANNO) ? GVS_CF_ANNOTATION : 0) | ((h.content & GVS_CONTENT_CAD) ? GVS_CF_CAD : 0);
}

int GVS_feature_compress(GmShape* shape, int32_t flags) {
  if (!shape) return GVB_INVALID_POINTER;
  touch_buffers<true>(shape);
  const bool with_z = shape->z && (flags & GVS_CF_Z_VALUES);
  const bool with_m = shape->m && (flags & GVS_CF_MEASURES);
  anno* an = (flags & GVS_CF_ANNOTATION) ? shape->anno : nullptr;
  cad* cd = shape->cad && (flags & GVS_CF_CAD) && shape->cad->length > 0 ? shape->cad : nullptr;
  // Refuse what cannot be written before anything changes; a difference of -2^31 in the
  // shape's own arrays is found while they are written, and the arrays are given back then.
  if (!arrays_ok(shape)) return GVS_INVALID_SHAPE;
  if (an && ((an->leader && !shape_encodable(an->leader, true, true)) ||
             (an->placement && !shape_encodable(an->placement, true, true))))
    return GVS_INVALID_SHAPE;
  if (an && (an->level == kUnencodable || an->symbol == kUnencodable || an->justification == kUnencodable))
    return GVS_INVALID_SHAPE;
  if (cd && (!cd->data || cd->length > cd->size)) return GVS_INVALID_SHAPE;

  const int32_t n = shape->numofpts;
  if (const int rc = make_geometry_room(shape, n, with_z, with_m, flags); rc != 0) return rc;

  // Each array ends up holding differences (wrapping in 32 bits, so the decoder's sums restore
  // every value), also a z or measure array that the flags leave out.
  Writer w(shape, GVS_COMP_HEADER_SIZE);
  int32_t content = 0, anno_flags = 0;
  const bool points_done = w.points(shape->pts, n);
  const bool z_done = points_done && with_z && w.values(shape->z, n);
  const bool written = points_done && (!with_z || z_done) && (!with_m || w.values(shape->m, n));
  if (!written) {
    // The run that failed gave its values back; so do the runs before it. The buffer then
    // holds an empty feature rather than a mixture of two.
    if (points_done) from_differences<2>(reinterpret_cast<int32_t*>(shape->pts), int64_t{n} * 2);
    if (z_done) from_differences<1>(shape->z, n);
    std::memset(shape->comp_buffer, 0, GVS_COMP_HEADER_SIZE);
    return GVS_INVALID_SHAPE;
  }
  if (with_z) content |= GVS_CONTENT_Z;
  else if (shape->z) to_differences(shape->z, n);
  if (with_m) content |= GVS_CONTENT_MEASURES;
  else if (shape->m) to_differences(shape->m, n);
  bool cad_reserved = false;
  if (an) {
    content |= GVS_CONTENT_ANNO;
    int64_t room = w.used() + kAnnoRoom + (an->alignment ? kAlignmentRoom : 0) + shape_room(an->leader) +
                   shape_room(an->placement);
    if (cd) {
      room += GVS_VARLONG_MAX_SIZE + cd->length;  // the length's varLONG counts too
      cad_reserved = true;
    }
    if (!w.ensure(room)) return GVS_COMP_NO_MEMORY;
    w.value(an->level);
    w.value(an->symbol);
    w.value(an->justification);
    w.value(an->alignment ? 1 : 0);
    if (an->alignment) {
      alignment_to_bytes(*an->alignment, w.at());
      w.advance(kAlignmentRoom);
    }
    unsigned char doubles[kDoublesSize];
    put_double(doubles, an->text_size[0]);
    put_double(doubles + 8, an->text_size[1]);
    put_double(doubles + 16, an->offset[0]);
    put_double(doubles + 24, an->offset[1]);
    w.bytes(doubles, kDoublesSize);
    anno_flags = anno_shape_flags(an->leader, GVS_ANNO_LEADER, GVS_ANNO_LEADER_Z, GVS_ANNO_LEADER_M) |
                 anno_shape_flags(an->placement, GVS_ANNO_PLACEMENT, GVS_ANNO_PLACEMENT_Z, GVS_ANNO_PLACEMENT_M);
    if (an->leader) write_anno_shape(w, an->leader);
    if (an->placement) write_anno_shape(w, an->placement);
  }
  if (cd) {
    content |= GVS_CONTENT_CAD;
    if (!cad_reserved && !w.ensure(static_cast<int64_t>(w.used()) + GVS_VARLONG_MAX_SIZE + cd->length))
      return GVS_COMP_NO_MEMORY;
    w.value(cd->length);
    w.bytes(cd->data, cd->length);
  }
  put_header(shape->comp_buffer, w.used(), content, anno_flags);
  return 0;
}

int GVS_feature_compress_geometry(const GmShape* source, int32_t flags, GmShape* target) {
  if (!source || !target) return GVB_INVALID_POINTER;
  if (!arrays_ok(source)) return GVS_INVALID_SHAPE;
  const bool with_z = source->z && (flags & GVS_CF_Z_VALUES);
  const bool with_m = source->m && (flags & GVS_CF_MEASURES);
  const int32_t n = source->numofpts;
  if (const int rc = make_geometry_room(target, n, with_z, with_m, flags); rc != 0) return rc;
  Writer w(target, GVS_COMP_HEADER_SIZE);
  if (!w.kept_points(source->pts, n) || (with_z && !w.kept_values(source->z, n)) ||
      (with_m && !w.kept_values(source->m, n))) {
    std::memset(target->comp_buffer, 0, GVS_COMP_HEADER_SIZE);
    return GVS_INVALID_SHAPE;
  }
  put_header(target->comp_buffer, w.used(), (with_z ? GVS_CONTENT_Z : 0) | (with_m ? GVS_CONTENT_MEASURES : 0), 0);
  return 0;
}

int GVS_feature_uncompress(int geometry_only, GmShape* shape) {
  if (!shape) return GVB_INVALID_POINTER;
  touch_buffers<false>(shape);
  Header h;
  if (!read_header(shape, shape->comp_size, h)) return GVS_INVALID_SHAPE;
  const bool has_z = h.content & GVS_CONTENT_Z;
  const bool has_m = h.content & GVS_CONTENT_MEASURES;
  Reader r(shape->comp_buffer + GVS_COMP_HEADER_SIZE, shape->comp_buffer + GVS_COMP_HEADER_SIZE + h.body);
  // Each point takes two bytes at least, and a byte more for its z value and its measure.
  const int32_t n = shape->numofpts;
  if (n < 0 || static_cast<int64_t>(n) * (2 + has_z + has_m) > h.body) return GVS_INVALID_SHAPE;
  int rc = allocate_arrays(shape, n, has_z, has_m);
  if (rc != 0) return rc;

  if (!read_geometry(r, shape, has_z, has_m)) return GVS_INVALID_SHAPE;

  const bool anno_wanted = (h.content & GVS_CONTENT_ANNO) && !geometry_only;
  const bool cad_wanted = (h.content & GVS_CONTENT_CAD) && !geometry_only;
  bool walked_anno = !(h.content & GVS_CONTENT_ANNO);
  if (anno_wanted && (shape->anno || cad_wanted)) {
    rc = read_anno(r, shape->anno, h.anno_flags);
    if (rc != 0) return rc;
    walked_anno = true;
  }
  bool walked_cad = !(h.content & GVS_CONTENT_CAD);
  if (cad_wanted && shape->cad) {
    rc = read_cad(r, shape->cad);
    if (rc != 0) return rc;
    walked_cad = true;
  }
  // Once every part was read, the body must end exactly there.
  if (walked_anno && walked_cad && r.left() != 0) return GVS_INVALID_SHAPE;
  return 0;
}

int GVS_feature_check(const unsigned char* feature, int32_t size, int32_t count) {
  GmShape view{};  // the header reader's view of the bytes; nothing is written through it
  view.comp_buffer = const_cast<unsigned char*>(feature);
  view.comp_size = size;
  Header h;
  if (!feature || !read_header(&view, size, h)) return GVS_INVALID_SHAPE;
  const int per_point = 2 + ((h.content & GVS_CONTENT_Z) ? 1 : 0) + ((h.content & GVS_CONTENT_MEASURES) ? 1 : 0);
  if (count < 0 || count > GM_MAX_POINTS || static_cast<int64_t>(count) * per_point > h.body) return GVS_INVALID_SHAPE;
  Reader r(feature + GVS_COMP_HEADER_SIZE, feature + GVS_COMP_HEADER_SIZE + h.body);
  r.values(nullptr, static_cast<int64_t>(count) * per_point);
  if ((h.content & GVS_CONTENT_ANNO) && read_anno(r, nullptr, h.anno_flags) != 0) return GVS_INVALID_SHAPE;
  if (h.content & GVS_CONTENT_CAD) {
    const int32_t length = r.value();
    if (!r.ok() || length < 0 || !r.bytes(length)) return GVS_INVALID_SHAPE;
  }
  return r.ok() && r.left() == 0 ? 0 : GVS_INVALID_SHAPE;
}

int GVS_calc_notransmit_fields(GmShape* shape) {
  if (!shape) return GVB_INVALID_POINTER;
  switch (shape->entity & 0xff) {
    case GM_NIL:
    case GM_POINT:
      shape->length = 0;
      shape->area = 0;
      break;
    case GM_AREA:
      shape->area = GmsShapeArea(shape);
      GmsShapeSetAreaFlag(shape, 1);
      shape->length = GmsShapeLength(shape);
      GmsShapeSetLengthFlag(shape, 1);
      break;
    case GM_LINE:
    case GM_SIMPLE_LINE:
      shape->length = GmsShapeLength(shape);
      GmsShapeSetLengthFlag(shape, 1);
      shape->area = 0;
      break;
    default:
      break;
  }
  const int rc = GmsNvelop(shape);
  if (rc == 0) GmsShapeSetExtentFlag(shape, 1);
  return GVS_map_shape_error_to_gvb(rc);
}

int32_t GVS_get_compressed_buffer_size(const GmShape* shape) {
  // The body length must lie in the buffer's first bytes and the body inside the buffer; a
  // record that borrows bytes from elsewhere sets comp_size to what it may read.
  if (!shape || !shape->comp_buffer || shape->comp_size <= 0) return GVS_INVALID_SHAPE;
  const unsigned char* b = shape->comp_buffer;
  const int32_t limit = shape->comp_size < GVS_VARLONG_MAX_SIZE ? shape->comp_size : GVS_VARLONG_MAX_SIZE;
  int32_t body = 0;
  if (!GVS_decode_varLONG_checked(b, b + limit, &body) || body < 0 ||
      body > shape->comp_size - GVS_COMP_HEADER_SIZE)
    return GVS_INVALID_SHAPE;
  return body + GVS_COMP_HEADER_SIZE;
}

int GVS_get_compressed_anno_cad(const GmShape* shape, const unsigned char** out_data, int32_t* out_length) {
  if (!shape || !out_data || !out_length) return GVB_INVALID_POINTER;
  *out_data = nullptr;
  *out_length = 0;
  Header h;
  if (!read_header(shape, shape->comp_size, h)) return GVS_INVALID_SHAPE;
  if (!(h.content & (GVS_CONTENT_ANNO | GVS_CONTENT_CAD))) return 0;
  const int32_t n = shape->numofpts;
  if (n < 0) return GVS_INVALID_SHAPE;
  const unsigned char* start = shape->comp_buffer + GVS_COMP_HEADER_SIZE;
  Reader r(start, start + h.body);
  const int64_t values = static_cast<int64_t>(n) * (2 + ((h.content & GVS_CONTENT_Z) ? 1 : 0) +
                                                    ((h.content & GVS_CONTENT_MEASURES) ? 1 : 0));
  if (values > h.body) return GVS_INVALID_SHAPE;
  r.values(nullptr, values);
  if (!r.ok()) return GVS_INVALID_SHAPE;
  *out_data = r.pos();
  *out_length = static_cast<int32_t>(r.left());
  return 0;
}

int GVS_comp_feature_check_received(const GmShape* shape, int32_t length) {
  Header h;
  return shape && read_header(shape, length, h) ? 0 : GVS_INVALID_SHAPE;
}

int GVS_comp_feature_has_anno(const GmShape* shape) {
  Header h;
  return shape && shape->anno && read_header(shape, shape->comp_size, h) && (h.content & GVS_CONTENT_ANNO);
}

int GVS_comp_feature_has_cad(const GmShape* shape) {
  Header h;
  return shape && shape->cad && shape->cad->length != 0 && read_header(shape, shape->comp_size, h) && (h.content & GVS_CONTENT_CAD);
}

int GVS_comp_feature_has_3D(const GmShape* shape) {
  Header h;
  return shape && shape->z && read_header(shape, shape->comp_size, h) && (h.content & GVS_CONTENT_Z);
}

int GVS_comp_feature_has_measure(const GmShape* shape) {
  Header h;
  return shape && shape->m && read_header(shape, shape->comp_size, h) && (h.content & GVS_CONTENT_MEASURES);
}

}  // extern "C"
