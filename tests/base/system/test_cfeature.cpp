/*
 * Checks the compressed form of a shape: an 8-byte header, then points, z values, measures,
 * annotation and CAD data, with the integers written as varLONG values. Encoding works in place
 * and turns coordinates into differences from their predecessors, so tests build a second shape to
 * compare with, or decode to get the coordinates back. Fixed byte tables pin the layout, and round
 * trips, cut bodies and random damage exercise the decoder. The point count travels outside the
 * stream, so a receiving shape must have it before decoding. The rest covers a checking walk
 * without a shape, an encoder that leaves its source alone, buffer sizing, freeing and derived
 * values.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "system/anno.h"
#include "system/cfeature.h"
#include "system/gvb_status.h"

// Points compare by value (the record is a C struct of the geometry library).
inline bool operator==(const GmPoint& a, const GmPoint& b) { return a.x == b.x && a.y == b.y; }

namespace {

using Bytes = std::vector<unsigned char>;

struct ShapeDeleter {
  // The first call releases the compressed buffer, annotation and CAD data through the shape's
  // fields, so it has to run before the shape itself goes. It may follow an earlier free in a
  // test, because the pointers are cleared.
  void operator()(GmShape* s) const {
    GVS_comp_feature_free(s);
    GmShapeFree(s);
  }
};
using ShapePtr = std::unique_ptr<GmShape, ShapeDeleter>;

// The z and measure arrays exist in the shape only if their lists are not empty. A list that is
// given needs at least as many values as there are points, since the point count decides how much
// is copied.
ShapePtr make_shape(int16_t entity, const std::vector<GmPoint>& pts, const std::vector<int32_t>& z = {},
                    const std::vector<int32_t>& m = {}) {
  GmShape* s = nullptr;
  EXPECT_EQ(GmShapeCreate(nullptr, &s), 0);
  const auto n = static_cast<int32_t>(pts.size());
  EXPECT_EQ(GmsShapeAllocate(s, n, !z.empty(), !m.empty()), 0);
  if (n) std::memcpy(s->pts, pts.data(), sizeof(GmPoint) * n);
  if (!z.empty()) std::memcpy(s->z, z.data(), sizeof(int32_t) * n);
  if (!m.empty()) std::memcpy(s->m, m.data(), sizeof(int32_t) * n);
  s->numofpts = n;
  s->entity = entity;
  return ShapePtr(s);
}

// Adds a CAD record holding `data` (an empty text gives data length 0).
void add_cad(GmShape* s, const std::string& data) {
  // The record and its data are heap blocks because the shape owns them from here on;
  // GVS_comp_feature_free drops them with the rest.
  s->cad = static_cast<cad*>(std::calloc(1, sizeof(cad)));
  std::memcpy(s->cad->tag, GVS_CAD_TAG, 4);
  // The four extra bytes keep the allocation above zero for an empty text, so the data pointer
  // exists while the length says 0.
  s->cad->size = static_cast<int32_t>(data.size()) + 4;
  s->cad->data = static_cast<unsigned char*>(std::calloc(1, s->cad->size));
  std::memcpy(s->cad->data, data.data(), data.size());
  s->cad->length = static_cast<int32_t>(data.size());
}

anno* add_anno(GmShape* s) {
  EXPECT_EQ(GVS_anno_create(&s->anno), 0);
  return s->anno;
}

// The size comes from the header inside the buffer and not from comp_size, which is the room
// allocated and may be larger. An error code yields an empty vector, so no range with a negative
// length is formed.
Bytes compressed(const GmShape* s) {
  const int32_t size = GVS_get_compressed_buffer_size(s);
  EXPECT_GE(size, 8);
  return size >= 8 ? Bytes(s->comp_buffer, s->comp_buffer + size) : Bytes{};
}

// The body length is a varLONG of at most 5 bytes at the front, which leaves byte 5 for the
// content flags and byte 6 for the annotation flags. Byte 7 stays 0.
Bytes header(int32_t body, unsigned char content, unsigned char anno_flags) {
  Bytes h(8, 0);
  GVS_encode_varLONG(body, h.data());
  h[5] = content;
  h[6] = anno_flags;
  return h;
}

Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

Bytes le_double(double d) {
  uint64_t bits;
  std::memcpy(&bits, &d, 8);
  Bytes b(8);
  // Shifting the bits out from the low end gives little-endian bytes whatever the byte order of
  // the machine running the test.
  for (int i = 0; i < 8; ++i) b[i] = static_cast<unsigned char>(bits >> (8 * i));
  return b;
}

Bytes zeros(size_t n) { return Bytes(n, 0); }

// A receiving shape as a channel leaves it: point count and entity type set, the bytes in a
// buffer of exactly their size, and annotation or CAD records when the stream carries them.
ShapePtr receive(const Bytes& bytes, int32_t numofpts, bool with_anno = false, bool with_cad = false) {
  GmShape* s = nullptr;
  EXPECT_EQ(GmShapeCreate(nullptr, &s), 0);
  s->numofpts = numofpts;
  // An empty stream still gets one byte, because malloc(0) may return null and a missing buffer is
  // a separate case.
  s->comp_buffer = static_cast<unsigned char*>(std::malloc(bytes.empty() ? 1 : bytes.size()));
  if (!bytes.empty()) std::memcpy(s->comp_buffer, bytes.data(), bytes.size());
  s->comp_size = static_cast<int32_t>(bytes.size());
  if (with_anno) add_anno(s);
  if (with_cad) add_cad(s, "");
  return ShapePtr(s);
}

std::vector<GmPoint> points_of(const GmShape* s) { return {s->pts, s->pts + s->numofpts}; }
// An absent array reads as an empty list, so comparing two shapes also detects an array that
// exists on one side alone.
std::vector<int32_t> values_of(const int32_t* v, int32_t n) { return v ? std::vector<int32_t>(v, v + n) : std::vector<int32_t>{}; }

void expect_same_geometry(const GmShape* got, const GmShape* want) {
  // The count is asserted first, since the comparisons below read that many values from both
  // shapes. ASSERT leaves this helper and not the calling test.
  ASSERT_EQ(got->numofpts, want->numofpts);
  EXPECT_EQ(points_of(got), points_of(want));
  EXPECT_EQ(values_of(got->z, got->numofpts), values_of(want->z, want->numofpts));
  EXPECT_EQ(values_of(got->m, got->numofpts), values_of(want->m, want->numofpts));
}

// Makes room for the shape's own point count and then compresses in place. The arrays hold
// differences after success, so they are no longer coordinates until the shape is decoded. A
// failed allocation shows as -1.
int32_t encode(GmShape* s, int32_t flags) {
  if (GVS_comp_feature_alloc(s, s->numofpts, flags, 0) != 0) return -1;
  return GVS_feature_compress(s, flags);
}

// ---- byte layouts ----

TEST(CompressedFeature, EmptyShapeIsEightZeroBytes) {
  auto s = make_shape(GM_NIL, {});
  ASSERT_EQ(encode(s.get(), 0), 0);
  EXPECT_EQ(compressed(s.get()), zeros(8));
  EXPECT_EQ(GVS_get_compressed_buffer_size(s.get()), 8);
}

TEST(CompressedFeature, EncoderSizesABufferItWasNotGiven) {
  auto s = make_shape(GM_POINT, {{100, -3}});
  ASSERT_EQ(s->comp_buffer, nullptr);
  ASSERT_EQ(GVS_feature_compress(s.get(), 0), 0);
  // A varLONG byte carries 6 value bits first, with 0x40 as the sign and 0x80 for continuation.
  // 100 is 1 * 64 + 36, giving 0xA4 and then 0x01; -3 is 0x40 | 3 = 0x43. Later bytes carry 7
  // bits.
  EXPECT_EQ(compressed(s.get()), (header(3, 0, 0) + Bytes{0xA4, 0x01, 0x43}));
}

// The shape is built by a function because encoding changes it; a test calls make again for an
// untouched original.
struct Layout {
  const char* name;
  std::function<ShapePtr()> make;
  int32_t flags;
  Bytes expected;
};

// The text is set but does not appear in the expected bytes, and expect_same_anno does not compare
// it. The symbol -1 is there to show a sign, as 0x41.
ShapePtr annotated_point_with_leader() {
  auto s = make_shape(GM_POINT, {{1, 1}});
  anno* a = add_anno(s.get());
  a->level = 2;
  a->symbol = -1;
  a->text_size[0] = 1.5;
  std::strcpy(a->text, "label");
  auto leader = make_shape(GM_SIMPLE_LINE, {{0, 0}, {5, 5}});
  EXPECT_EQ(GVS_anno_set_leader(a, leader.get()), 0);
  return s;
}

ShapePtr annotated_point_with_alignment_and_placement() {
  auto s = make_shape(GM_POINT, {{1, 1}});
  anno* a = add_anno(s.get());
  EXPECT_EQ(GVS_anno_alignment_alloc(&a->alignment), 0);
  a->alignment->alignment = 3;
  a->alignment->values1[0] = 0x0102;
  a->alignment->doubles[1] = 2.0;
  a->offset[0] = -1.0;
  a->offset[1] = 0.25;
  // The placement has a z value while the outer shape has none. Its arrays are announced by
  // annotation flags of their own, 8 for the placement and 16 for its z.
  auto placement = make_shape(GM_POINT, {{7, 8}}, {9});
  EXPECT_EQ(GVS_anno_set_placement(a, placement.get()), 0);
  return s;
}

// The alignment record travels as its 104 raw bytes and not as varLONG values. The alignment code
// starts at offset 4, the first of values1 at 8 with its low byte first, and the second double at
// 96.
Bytes alignment_bytes() {
  Bytes b = zeros(104);
  b[4] = 3;
  b[8] = 0x02;
  b[9] = 0x01;
  const Bytes two = le_double(2.0);
  std::copy(two.begin(), two.end(), b.begin() + 96);
  return b;
}

// The body lists all points as x, y pairs, then all z values, then all measures, each as the
// difference from the value before it. The z values 5, 5, -2 become 5, 0, -7, so 05 00 47. An
// annotation adds level, symbol, justification, an alignment flag, the optional alignment and four
// doubles, followed by leader and placement with type, count and points. CAD data is a length and
// its bytes. Content flags are 1 for z, 2 for measures, 4 for annotation and 8 for CAD.
const Layout kLayouts[] = {
    {"one point", [] { return make_shape(GM_POINT, {{100, -3}}); }, 0,
     header(3, 0, 0) + Bytes{0xA4, 0x01, 0x43}},
    {"line with z", [] { return make_shape(GM_LINE, {{0, 0}, {10, 0}, {10, 10}}, {5, 5, -2}); }, GVS_CF_Z_VALUES,
     header(9, 1, 0) + Bytes{0x00, 0x00, 0x0A, 0x00, 0x00, 0x0A} + Bytes{0x05, 0x00, 0x47}},
    {"area with measures",
     [] { return make_shape(GM_AREA, {{0, 0}, {100, 0}, {100, 100}, {0, 0}}, {}, {1, 2, 3, 4}); }, GVS_CF_MEASURES,
     header(16, 2, 0) + Bytes{0x00, 0x00, 0xA4, 0x01, 0x00, 0x00, 0xA4, 0x01, 0xE4, 0x01, 0xE4, 0x01} +
         Bytes{0x01, 0x01, 0x01, 0x01}},
    {"annotation with leader", annotated_point_with_leader, GVS_CF_ANNOTATION,
     header(44, 4, 1) + Bytes{0x01, 0x01} + Bytes{0x02, 0x41, 0x07, 0x00} + le_double(1.5) + zeros(24) +
         Bytes{0x04, 0x02, 0x00, 0x00, 0x05, 0x05}},
    {"annotation with alignment and placement", annotated_point_with_alignment_and_placement, GVS_CF_ANNOTATION,
     header(147, 4, 8 | 16) + Bytes{0x01, 0x01} + Bytes{0x00, 0x00, 0x07, 0x01} + alignment_bytes() + zeros(16) +
         le_double(-1.0) + le_double(0.25) + Bytes{0x01, 0x01, 0x07, 0x08, 0x09}},
    {"CAD data",
     [] {
       auto s = make_shape(GM_POINT, {{1, 1}});
       add_cad(s.get(), "abc");
       return s;
     },
     GVS_CF_CAD, header(6, 8, 0) + Bytes{0x01, 0x01, 0x03, 'a', 'b', 'c'}},
};

TEST(CompressedFeature, EncodesEachKindToItsBytes) {
  for (const Layout& l : kLayouts) {
    auto s = l.make();
    ASSERT_EQ(encode(s.get(), l.flags), 0) << l.name;
    EXPECT_EQ(compressed(s.get()), l.expected) << l.name;
  }
}

void expect_same_anno(const anno* got, const anno* want) {
  EXPECT_EQ(got->level, want->level);
  EXPECT_EQ(got->symbol, want->symbol);
  EXPECT_EQ(got->justification, want->justification);
  EXPECT_EQ(got->text_size[0], want->text_size[0]);
  EXPECT_EQ(got->text_size[1], want->text_size[1]);
  EXPECT_EQ(got->offset[0], want->offset[0]);
  EXPECT_EQ(got->offset[1], want->offset[1]);
  ASSERT_EQ(got->alignment != nullptr, want->alignment != nullptr);
  // The flag before the doubles decides whether this record exists after decoding, so its presence
  // is compared before its bytes.
  if (want->alignment) {
    EXPECT_EQ(std::memcmp(got->alignment, want->alignment, sizeof(anno_alignment)), 0);
  }
  for (auto [g, w] : {std::pair{got->leader, want->leader}, std::pair{got->placement, want->placement}}) {
    // Presence is asserted before either shape is read; a pair absent on both sides is skipped.
    ASSERT_EQ(g != nullptr, w != nullptr);
    if (!w) continue;
    EXPECT_EQ(g->entity, w->entity);
    expect_same_geometry(g, w);
  }
}

TEST(CompressedFeature, DecodesEachKindBackFieldByField) {
  for (const Layout& l : kLayouts) {
    SCOPED_TRACE(l.name);
    const auto original = l.make();
    auto sent = l.make();
    ASSERT_EQ(encode(sent.get(), l.flags), 0);
    // The receiver starts from the table's bytes and not from the encoder's output, so an error
    // shared by encoder and decoder cannot cancel itself out.
    auto got = receive(l.expected, original->numofpts, original->anno != nullptr, original->cad != nullptr);
    ASSERT_EQ(GVS_feature_uncompress(0, got.get()), 0);
    expect_same_geometry(got.get(), original.get());
    if (original->anno) expect_same_anno(got->anno, original->anno);
    if (original->cad) {
      ASSERT_EQ(got->cad->length, original->cad->length);
      EXPECT_EQ(std::memcmp(got->cad->data, original->cad->data, original->cad->length), 0);
    }
    // Decoding the sender's own buffer restores its coordinates.
    ASSERT_EQ(GVS_feature_uncompress(1, sent.get()), 0);
    expect_same_geometry(sent.get(), original.get());
  }
}

TEST(CompressedFeature, EverythingAtOnceRoundTrips) {
  auto make = [] {
    // The points mix steps of one unit with jumps of about 2000000000, and the (-1, -1) separator
    // passes through as an ordinary point. The 300 CAD bytes need a two-byte length, as one byte
    // reaches 63 only.
    auto s = make_shape(GM_AREA | GM_MULTIPART,
                        {{0, 0}, {9000, 0}, {9000, 9000}, {0, 0}, {-1, -1}, {2000000000, 5}, {2000000001, 5},
                         {2000000001, 6}, {2000000000, 5}},
                        {1, 2, 3, 4, 5, 6, 7, 8, 9}, {-1, 100, 200, 300, -1, 0, 1, 2, 3});
    anno* a = add_anno(s.get());
    a->justification = 3;
    auto leader = make_shape(GM_LINE, {{0, 0}, {100000, 100000}}, {1, 2}, {3, 4});
    auto placement = make_shape(GM_POINT, {{50, 50}}, {}, {7});
    EXPECT_EQ(GVS_anno_set_leader(a, leader.get()), 0);
    EXPECT_EQ(GVS_anno_set_placement(a, placement.get()), 0);
    EXPECT_EQ(GVS_anno_alignment_alloc(&a->alignment), 0);
    a->alignment->values2[19] = -5;
    add_cad(s.get(), std::string(300, 'x'));
    return s;
  };
  const int32_t all = GVS_CF_Z_VALUES | GVS_CF_MEASURES | GVS_CF_ANNOTATION | GVS_CF_CAD;
  const auto original = make();
  auto sent = make();
  ASSERT_EQ(encode(sent.get(), all), 0);
  const Bytes bytes = compressed(sent.get());
  EXPECT_EQ(bytes[5], 15);
  // The leader has both z and measures, flags 1, 2 and 4. The placement has measures without z,
  // flags 8 and 32, so 16 stays clear.
  EXPECT_EQ(bytes[6], 1 | 2 | 4 | 8 | 32);

  auto got = receive(bytes, original->numofpts, true, true);
  ASSERT_EQ(GVS_feature_uncompress(0, got.get()), 0);
  expect_same_geometry(got.get(), original.get());
  expect_same_anno(got->anno, original->anno);
  ASSERT_EQ(got->cad->length, 300);
  EXPECT_EQ(got->cad->data[299], 'x');
  EXPECT_TRUE(GVS_comp_feature_has_anno(got.get()));
  EXPECT_TRUE(GVS_comp_feature_has_cad(got.get()));
  EXPECT_TRUE(GVS_comp_feature_has_3D(got.get()));
  EXPECT_TRUE(GVS_comp_feature_has_measure(got.get()));

  // The annotation and CAD tail starts after the points, z values and measures.
  const unsigned char* tail = nullptr;
  int32_t tail_length = 0;
  ASSERT_EQ(GVS_get_compressed_anno_cad(got.get(), &tail, &tail_length), 0);
  // The returned pointer lies inside the shape's own buffer and is not a separate copy; its range
  // must end exactly where the feature ends.
  EXPECT_EQ(tail + tail_length, got->comp_buffer + bytes.size());
  EXPECT_EQ(tail[2], 3);  // level, symbol, then the justification
}

TEST(CompressedFeature, AnnotationPartIsSkippedForTheCadPartWhenTheShapeHasNoRecord) {
  const auto original = annotated_point_with_leader();
  auto sent = annotated_point_with_leader();
  add_cad(sent.get(), "cad");
  ASSERT_EQ(encode(sent.get(), GVS_CF_ANNOTATION | GVS_CF_CAD), 0);
  // The receiver has a CAD record but no annotation. The annotation has no length field, so the
  // decoder must still walk through its values and its leader to find where the CAD length begins.
  auto got = receive(compressed(sent.get()), 1, false, true);
  ASSERT_EQ(GVS_feature_uncompress(0, got.get()), 0);
  ASSERT_EQ(got->cad->length, 3);
  EXPECT_EQ(std::memcmp(got->cad->data, "cad", 3), 0);
}

// ---- the edge cases of the format ----

TEST(CompressedFeature, UnflaggedZArrayIsNotWrittenButHoldsDifferences) {
  auto s = make_shape(GM_LINE, {{0, 0}, {10, 0}, {10, 10}}, {5, 7, 4});
  // The z flag is missing, so the body holds the 6 point bytes alone. The array is changed all the
  // same: 5, 7 - 5 = 2, 4 - 7 = -3. Code that wants heights after encoding cannot read them from
  // it.
  ASSERT_EQ(encode(s.get(), 0), 0);
  EXPECT_EQ(compressed(s.get()), (header(6, 0, 0) + Bytes{0x00, 0x00, 0x0A, 0x00, 0x00, 0x0A}));
  EXPECT_EQ(values_of(s->z, 3), (std::vector<int32_t>{5, 2, -3}));
  EXPECT_FALSE(GVS_comp_feature_has_3D(s.get()));

  // Decoding fills the z array that exists with 0, and measures that exist with -1.
  ASSERT_EQ(GmsShapeAllocate(s.get(), 3, 0, 1), 0);
  ASSERT_EQ(GVS_feature_uncompress(0, s.get()), 0);
  EXPECT_EQ(values_of(s->z, 3), (std::vector<int32_t>{0, 0, 0}));
  EXPECT_EQ(values_of(s->m, 3), (std::vector<int32_t>{-1, -1, -1}));
  EXPECT_TRUE((points_of(s.get())[2] == GmPoint{10, 10}));
}

TEST(CompressedFeature, EmptyCadRecordWritesNoCadPart) {
  auto s = make_shape(GM_POINT, {{1, 1}});
  add_cad(s.get(), "");
  // The flag asks for CAD data, but a length of 0 drops the part and its content flag, so the
  // feature is the same as one without a record.
  ASSERT_EQ(encode(s.get(), GVS_CF_CAD), 0);
  EXPECT_EQ(compressed(s.get()), (header(2, 0, 0) + Bytes{0x01, 0x01}));
  EXPECT_FALSE(GVS_comp_feature_has_cad(s.get()));
}

TEST(CompressedFeature, DecodingWithoutAlignmentFreesTheTargetsAlignment) {
  auto sent = annotated_point_with_leader();
  ASSERT_EQ(encode(sent.get(), GVS_CF_ANNOTATION), 0);
  auto got = receive(compressed(sent.get()), 1, true);
  // The target owns an alignment record from an earlier use. The stream's alignment flag is 0, so
  // decoding has to release it and not leave stale values behind.
  ASSERT_EQ(GVS_anno_alignment_alloc(&got->anno->alignment), 0);
  ASSERT_EQ(GVS_feature_uncompress(0, got.get()), 0);
  EXPECT_EQ(got->anno->alignment, nullptr);
  ASSERT_NE(got->anno->leader, nullptr);
}

TEST(CompressedFeature, DecodingWithoutLeaderFreesTheTargetsLeader) {
  auto sent = annotated_point_with_alignment_and_placement();
  ASSERT_EQ(encode(sent.get(), GVS_CF_ANNOTATION), 0);
  auto got = receive(compressed(sent.get()), 1, true);
  auto leader = make_shape(GM_LINE, {{1, 1}, {2, 2}});
  // The old leader has nothing in the stream to replace it, so it must go, while the placement
  // that was absent is created.
  ASSERT_EQ(GVS_anno_set_leader(got->anno, leader.get()), 0);
  ASSERT_EQ(GVS_feature_uncompress(0, got.get()), 0);
  EXPECT_EQ(got->anno->leader, nullptr);
  ASSERT_NE(got->anno->placement, nullptr);
}

TEST(CompressedFeature, GeometryOnlyLeavesAnnotationAndCadUntouched) {
  auto sent = annotated_point_with_leader();
  add_cad(sent.get(), "abc");
  ASSERT_EQ(encode(sent.get(), GVS_CF_ANNOTATION | GVS_CF_CAD), 0);
  auto got = receive(compressed(sent.get()), 1, true, true);
  got->anno->level = 99;
  // The 1 restricts decoding to the geometry. The stream carries level 2, a leader and three CAD
  // bytes, and none of them may reach the records prepared here.
  ASSERT_EQ(GVS_feature_uncompress(1, got.get()), 0);
  EXPECT_EQ(got->anno->level, 99);
  EXPECT_EQ(got->anno->leader, nullptr);
  EXPECT_EQ(got->cad->length, 0);
  EXPECT_TRUE((points_of(got.get())[0] == GmPoint{1, 1}));
}

TEST(CompressedFeature, CoordinatesAtTheEdgesOfTheRangeRoundTrip) {
  // Differences of far-apart coordinates wrap around in 32 bits and still come back.
  const std::vector<GmPoint> pts = {{0, GM_MAX_SYSTEM_VALUE}, {GM_MAX_SYSTEM_VALUE, 0}, {-1, -1}, {0, 0}};
  auto s = make_shape(GM_LINE | GM_MULTIPART, pts);
  ASSERT_EQ(encode(s.get(), 0), 0);
  auto got = receive(compressed(s.get()), 4);
  ASSERT_EQ(GVS_feature_uncompress(0, got.get()), 0);
  EXPECT_EQ(points_of(got.get()), pts);
}

// Long runs go through the block decoders: values of every length in every position, and a
// body cut anywhere, must come back exactly or be refused.
TEST(CompressedFeature, RunsOfValuesOfEveryLengthRoundTripAndACutBodyIsRefused) {
  std::vector<GmPoint> pts;
  std::vector<int32_t> z, m;
  // The steps sit on both sides of each length limit: 63 fits one byte, 8191 two, 1048575 three
  // and 134217727 four; a larger magnitude takes five.
  const int32_t steps[] = {0, 1, -1, 63, -64, 64, 8191, -8192, 1048575, -1048576, 134217727, -134217728, 1 << 30};
  uint32_t seed = 12345;
  // A fixed start value and unsigned arithmetic, which wraps by definition, give the same sequence
  // in each run, so a failing position can be found again.
  auto next = [&] { return seed = seed * 1103515245u + 12345u; };
  int32_t x = 0, y = 0;
  for (int i = 0; i < 301; ++i) {
    // The sums wrap, as the encoder's differences do (conversion to int32_t is modular).
    x = static_cast<int32_t>(int64_t{x} + steps[next() % 13] / static_cast<int32_t>((next() % 3) + 1));
    y = static_cast<int32_t>(int64_t{y} + steps[next() % 13]);
    pts.push_back({x, y});
    z.push_back(static_cast<int32_t>(next() % 20000) - 10000);
    m.push_back(steps[next() % 13]);
  }
  const int32_t all = GVS_CF_Z_VALUES | GVS_CF_MEASURES;
  auto sent = make_shape(GM_LINE, pts, z, m);
  ASSERT_EQ(encode(sent.get(), all), 0);
  const Bytes bytes = compressed(sent.get());
  auto got = receive(bytes, 301);
  ASSERT_EQ(GVS_feature_uncompress(0, got.get()), 0);
  EXPECT_EQ(points_of(got.get()), pts);
  EXPECT_EQ(values_of(got->z, 301), z);
  EXPECT_EQ(values_of(got->m, 301), m);

  for (size_t cut = 8; cut < bytes.size(); ++cut) {
    Bytes shorter(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(cut));
    // The header is rewritten to announce just what is left. Without this the feature would be
    // refused for its length alone, and the reading of values at the cut would go untested.
    GVS_encode_varLONG(static_cast<int32_t>(cut - 8), shorter.data());
    auto refused = receive(shorter, 301);
    ASSERT_EQ(GVS_feature_uncompress(0, refused.get()), GVS_INVALID_SHAPE) << cut;
  }
}

// Runs of short values (one byte, two bytes, a mixture, with a long one inside) of every
// length up to a few groups: the group decoders and the last bytes of each run read them as
// the encoder wrote them, and a body cut anywhere is refused.
TEST(CompressedFeature, RunsOfShortValuesOfEveryLengthRoundTripAndACutBodyIsRefused) {
  struct Steps {
    const char* name;
    std::function<int32_t(int)> step;
  };
  // The second kind stays between 64 and 8063 in magnitude, the range of two bytes. The last puts
  // two values of four bytes next to each other among short ones, so a group decoder has to stop
  // and resume in the middle of a run.
  const Steps kinds[] = {
      {"one byte", [](int i) { return (i % 7) - 3; }},
      {"two bytes", [](int i) { return (i % 2 ? 1 : -1) * (64 + 37 * i % 8000); }},
      {"mixed", [](int i) { return i % 3 ? (i % 5) - 2 : -(100 + 13 * i); }},
      {"long inside", [](int i) { return i == 9 ? 5000000 : i == 10 ? -5000000 : (i % 4) - 1; }},
  };
  const int32_t all = GVS_CF_Z_VALUES | GVS_CF_MEASURES;
  for (const Steps& kind : kinds) {
    for (int n = 1; n <= 40; ++n) {
      std::vector<GmPoint> pts;
      std::vector<int32_t> z, m;
      int32_t x = 1000000, y = -2000000, zz = 0, mm = 0;
      for (int i = 0; i < n; ++i) {
        // Each array takes its step at a different index, so x, y, z and measures do not carry the
        // same difference at one place, and a mix-up between them would show.
        pts.push_back({x += kind.step(i), y -= kind.step(i + 1)});
        z.push_back(zz += kind.step(i + 2));
        m.push_back(mm += kind.step(i + 3));
      }
      auto sent = make_shape(GM_LINE, pts, z, m);
      ASSERT_EQ(encode(sent.get(), all), 0) << kind.name << " " << n;
      const Bytes bytes = compressed(sent.get());
      auto got = receive(bytes, n);
      ASSERT_EQ(GVS_feature_uncompress(0, got.get()), 0) << kind.name << " " << n;
      EXPECT_EQ(points_of(got.get()), pts) << kind.name << " " << n;
      EXPECT_EQ(values_of(got->z, n), z) << kind.name << " " << n;
      EXPECT_EQ(values_of(got->m, n), m) << kind.name << " " << n;
      for (size_t cut = 8; cut < bytes.size(); ++cut) {
        Bytes shorter(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(cut));
        GVS_encode_varLONG(static_cast<int32_t>(cut - 8), shorter.data());
        auto refused = receive(shorter, n);
        ASSERT_EQ(GVS_feature_uncompress(0, refused.get()), GVS_INVALID_SHAPE) << kind.name << " " << n << " " << cut;
      }
    }
  }
}

TEST(CompressedFeature, UnencodableValueIsRefusedAndTheShapeKept) {
  // A first value or a difference of -2^31 cannot be written, in any run and at any place in
  // it (the encoder works in blocks of 64 values): the arrays come back as they were, and the
  // buffer holds an empty feature rather than a mixture of two.
  std::vector<GmPoint> long_line;
  for (int32_t i = 0; i < 100; ++i) long_line.push_back({i * 3, i * 5});
  std::vector<int32_t> long_z(100, 7), long_m(100, 9);
  auto with_min_at = [](std::vector<int32_t> v, size_t at) {
    v[at] = v[at - 1] + INT_MIN;  // wraps: the difference is -2^31
    return v;
  };
  std::vector<GmPoint> spoiled_points = long_line;
  spoiled_points[70].y = spoiled_points[69].y + INT_MIN;
  // The cases put the bad difference at the very start, in the points, in z and in the measures.
  // For the later ones, runs before it are already turned into differences when it is met, so the
  // encoder has to undo them. The y of point 70 is value 141 of the point run, and measure 80 lies
  // in the second block of its run.
  struct Case {
    const char* what;
    std::vector<GmPoint> pts;
    std::vector<int32_t> z, m;
  } cases[] = {
      {"first x", {{INT_MIN, 0}, {5, 5}}, {}, {}},
      {"short z run", {{0, 0}, {5, 5}}, {0, INT_MIN}, {}},
      {"point in a later block", spoiled_points, long_z, long_m},
      {"z after the points", long_line, with_min_at(long_z, 3), long_m},
      {"measure in the second block", long_line, long_z, with_min_at(long_m, 80)},
  };
  for (const Case& c : cases) {
    auto s = make_shape(GM_LINE, c.pts, c.z, c.m);
    const int32_t flags = (c.z.empty() ? 0 : GVS_CF_Z_VALUES) | (c.m.empty() ? 0 : GVS_CF_MEASURES);
    ASSERT_EQ(GVS_comp_feature_alloc_by_size(s.get(), 0, 16), 0);
    // The buffer first holds a valid feature of 11 bytes. A refusal that left it there would let
    // the old point be sent as if it belonged to this shape.
    std::memcpy(s->comp_buffer, (header(3, 0, 0) + Bytes{0xA4, 0x01, 0x43}).data(), 11);  // an earlier feature
    EXPECT_EQ(encode(s.get(), flags), GVS_INVALID_SHAPE) << c.what;
    EXPECT_EQ(points_of(s.get()), c.pts) << c.what;
    EXPECT_EQ(values_of(s->z, s->numofpts), c.z) << c.what;
    EXPECT_EQ(values_of(s->m, s->numofpts), c.m) << c.what;
    EXPECT_EQ(compressed(s.get()), zeros(8)) << c.what;
  }
}

// Encoding straight from a caller's arrays (the client's road for shapes of geometry alone)
// writes the bytes the in-place encoder writes, for every run length around the short path
// and the blocks, every value size and every z and measure choice, and leaves the arrays and
// the rest of the target as they were.
TEST(CompressedFeature, GeometryFromKeptArraysIsTheInPlaceEncodersBytes) {
  const int32_t steps[] = {0, 1, -1, 63, -64, 64, 8191, -8192, 1048575, -1048576, 134217727, -134217728, 1 << 30};
  uint32_t seed = 777;
  auto next = [&] { return seed = seed * 1103515245u + 12345u; };
  // The lengths surround 8, 16, 32 and 64 values, with 0 for an empty run and 200 for several
  // blocks.
  const int32_t lengths[] = {0, 1, 2, 7, 8, 9, 15, 16, 17, 31, 32, 33, 63, 64, 65, 200};
  const int32_t flag_sets[] = {0, GVS_CF_Z_VALUES, GVS_CF_MEASURES, GVS_CF_Z_VALUES | GVS_CF_MEASURES};
  for (const int32_t n : lengths) {
    // Small steps stay within three bytes after the first values, while the others reach five, so
    // both short and long encodings meet each run length.
    for (const bool small_steps : {true, false}) {
      std::vector<GmPoint> pts;
      std::vector<int32_t> z, m;
      int32_t x = -5000000, y = 7000000;
      for (int32_t i = 0; i < n; ++i) {
        const int32_t dx = small_steps ? static_cast<int32_t>(next() % 200) - 100 : steps[next() % 13];
        x = static_cast<int32_t>(int64_t{x} + dx);
        y = static_cast<int32_t>(int64_t{y} + (small_steps ? static_cast<int32_t>(next() % 20000) - 10000 : steps[next() % 13]));
        pts.push_back({x, y});
        z.push_back(static_cast<int32_t>(next() % 50) - 25);
        m.push_back(steps[next() % 13]);
      }
      for (const int32_t flags : flag_sets) {
        // Flags and arrays are combined freely: a flag may ask for an array the shape lacks, and
        // an array may exist without its flag. Both encoders have to settle these cases the same
        // way.
        for (const bool arrays : {false, true}) {  // the shape has z and measures, or not
          const std::string at = "n=" + std::to_string(n) + (small_steps ? " small" : " large") +
                                 " flags=" + std::to_string(flags) + (arrays ? " z,m" : "");
          auto source = make_shape(GM_LINE, pts, arrays ? z : std::vector<int32_t>{}, arrays ? m : std::vector<int32_t>{});
          // The reference needs a shape of its own, because the in-place encoder overwrites the
          // arrays it reads.
          auto in_place = make_shape(GM_LINE, pts, arrays ? z : std::vector<int32_t>{}, arrays ? m : std::vector<int32_t>{});
          ASSERT_EQ(encode(in_place.get(), flags), 0) << at;
          GmShape* raw = nullptr;
          ASSERT_EQ(GmShapeCreate(nullptr, &raw), 0);
          ShapePtr target(raw);
          // The target gets a count unrelated to the source, so the later check proves that the
          // call fills the buffer and leaves the target's count to the caller.
          target->numofpts = 3;
          ASSERT_EQ(GVS_feature_compress_geometry(source.get(), flags, target.get()), 0) << at;
          EXPECT_EQ(compressed(target.get()), compressed(in_place.get())) << at;
          EXPECT_EQ(points_of(source.get()), pts) << at;
          EXPECT_EQ(values_of(source->z, n), arrays ? z : std::vector<int32_t>{}) << at;
          EXPECT_EQ(values_of(source->m, n), arrays ? m : std::vector<int32_t>{}) << at;
          EXPECT_EQ(target->numofpts, 3) << at;
          EXPECT_EQ(target->pts, nullptr) << at;
        }
      }
    }
  }
}

// A value the format cannot carry, or arrays that do not hold the point count, are refused
// from kept arrays too: the arrays stay, the target's buffer holds an empty feature.
TEST(CompressedFeature, GeometryFromKeptArraysRefusesWhatCannotBeWritten) {
  std::vector<GmPoint> long_line;
  for (int32_t i = 0; i < 100; ++i) long_line.push_back({i * 3, i * 5});
  std::vector<GmPoint> spoiled = long_line;
  spoiled[70].y = spoiled[69].y + INT_MIN;
  std::vector<int32_t> long_m(100, 9);
  long_m[80] = long_m[79] + INT_MIN;
  struct Case {
    const char* what;
    std::vector<GmPoint> pts;
    std::vector<int32_t> m;
  } cases[] = {
      {"first x", {{INT_MIN, 0}, {5, 5}}, {}},
      {"point in a later block", spoiled, {}},
      {"measure in the second block", long_line, long_m},
  };
  for (const Case& c : cases) {
    auto source = make_shape(GM_LINE, c.pts, {}, c.m);
    auto target = make_shape(GM_POINT, {{1, 1}});
    // The target already carries a feature, so the refusal must replace it with an empty one and
    // not merely leave it.
    ASSERT_EQ(encode(target.get(), 0), 0);
    EXPECT_EQ(GVS_feature_compress_geometry(source.get(), GVS_CF_MEASURES, target.get()), GVS_INVALID_SHAPE) << c.what;
    EXPECT_EQ(points_of(source.get()), c.pts) << c.what;
    EXPECT_EQ(values_of(source->m, source->numofpts), c.m) << c.what;
    EXPECT_EQ(compressed(target.get()), zeros(8)) << c.what;
  }
  auto short_arrays = make_shape(GM_LINE, {{0, 0}, {5, 5}});
  // The count now claims one point more than the arrays have room for. It has to be compared with
  // the capacity before reading, or the encoder would run past the arrays.
  short_arrays->numofpts = short_arrays->capacity + 1;
  auto target = make_shape(GM_POINT, {{1, 1}});
  EXPECT_EQ(GVS_feature_compress_geometry(short_arrays.get(), 0, target.get()), GVS_INVALID_SHAPE);
  EXPECT_EQ(GVS_feature_compress_geometry(nullptr, 0, target.get()), GVB_INVALID_POINTER);
}

TEST(CompressedFeature, AnnotationValueOutsideTheVarLongRangeIsRefusedAndTheShapeKept) {
  struct Case {
    const char* field;
    // A pointer to member lets one loop body spoil and check each of the three fields in turn.
    int32_t anno::*member;
  } cases[] = {{"level", &anno::level}, {"symbol", &anno::symbol}, {"justification", &anno::justification}};
  for (const Case& c : cases) {
    auto s = annotated_point_with_leader();
    s->anno->*c.member = INT_MIN;
    EXPECT_EQ(encode(s.get(), GVS_CF_ANNOTATION), GVS_INVALID_SHAPE) << c.field;
    EXPECT_TRUE((points_of(s->anno->leader)[1] == GmPoint{5, 5})) << c.field;  // no differences taken

    // The end of the range still takes 5 bytes and comes back.
    s->anno->*c.member = -GVS_VARLONG_MAX;
    ASSERT_EQ(encode(s.get(), GVS_CF_ANNOTATION), 0) << c.field;
    auto got = receive(compressed(s.get()), 1, true);
    ASSERT_EQ(GVS_feature_uncompress(0, got.get()), 0) << c.field;
    EXPECT_EQ(got->anno->*c.member, -GVS_VARLONG_MAX) << c.field;
  }
}

TEST(CompressedFeature, ShapeWithoutPointsKeepsTheZAndMeasuresItAnnounces) {
  for (const int32_t flags : {GVS_CF_Z_VALUES, GVS_CF_MEASURES, GVS_CF_Z_VALUES | GVS_CF_MEASURES}) {
    SCOPED_TRACE(flags);
    auto sent = make_shape(GM_NIL, {});
    // Room for one point makes the z and measure arrays exist although the point count stays 0;
    // the encoder announces them by their flags alone.
    ASSERT_EQ(GmsShapeAllocate(sent.get(), 1, flags & GVS_CF_Z_VALUES, flags & GVS_CF_MEASURES), 0);
    ASSERT_EQ(encode(sent.get(), flags), 0);
    const Bytes bytes = compressed(sent.get());
    const unsigned char content = ((flags & GVS_CF_Z_VALUES) ? 1 : 0) | ((flags & GVS_CF_MEASURES) ? 2 : 0);
    ASSERT_EQ(bytes, header(0, content, 0));

    auto got = receive(bytes, 0);
    ASSERT_EQ(GVS_feature_uncompress(0, got.get()), 0);
    EXPECT_EQ(got->numofpts, 0);
    EXPECT_EQ(GVS_comp_feature_has_3D(got.get()), (flags & GVS_CF_Z_VALUES) ? 1 : 0);
    EXPECT_EQ(GVS_comp_feature_has_measure(got.get()), (flags & GVS_CF_MEASURES) ? 1 : 0);
    // The sender's flags follow from the arrays the shape has.
    const int32_t again = (got->z ? GVS_CF_Z_VALUES : 0) | (got->m ? GVS_CF_MEASURES : 0);
    ASSERT_EQ(encode(got.get(), again), 0);
    EXPECT_EQ(compressed(got.get()), bytes);
  }
}

// ---- malformed input ----

Bytes line_with_z_anno_and_cad() {
  auto s = make_shape(GM_LINE, {{0, 0}, {10, 0}, {10, 10}}, {5, 5, -2});
  anno* a = add_anno(s.get());
  auto leader = make_shape(GM_SIMPLE_LINE, {{0, 0}, {5, 5}});
  EXPECT_EQ(GVS_anno_set_leader(a, leader.get()), 0);
  add_cad(s.get(), "abc");
  EXPECT_EQ(encode(s.get(), GVS_CF_Z_VALUES | GVS_CF_ANNOTATION | GVS_CF_CAD), 0);
  return compressed(s.get());
}

TEST(CompressedFeature, MalformedBytesGiveInvalidShapeNeverAnOverrun) {
  const Bytes good = line_with_z_anno_and_cad();
  const size_t body = good.size() - 8;
  // Offsets into the body: points 0-5, z 6-8, annotation from 9 (level, symbol, justification,
  // alignment flag, 32 bytes of doubles, then the leader's type and count), CAD at the end.
  const size_t leader_count = 8 + 9 + 4 + 32 + 1;
  // The feature ends with the CAD length and the three bytes of "abc", so the length is the fourth
  // byte from the end.
  const size_t cad_length = good.size() - 4;
  // A case may change the bytes, the point count or both, because the count arrives separately and
  // can be just as wrong.
  struct Case {
    const char* what;
    std::function<void(Bytes&, int32_t&)> spoil;
  } cases[] = {
      {"truncated body", [](Bytes& b, int32_t&) { b.pop_back(); }},
      {"only the header", [](Bytes& b, int32_t&) { b.resize(8); }},
      {"shorter than a header", [](Bytes& b, int32_t&) { b.resize(5); }},
      {"body length beyond the buffer", [&](Bytes& b, int32_t&) { GVS_encode_varLONG(static_cast<int32_t>(body + 1), b.data()); }},
      {"negative body length", [](Bytes& b, int32_t&) { b[0] = 0x43; }},
      {"body length of six bytes", [](Bytes& b, int32_t&) { std::fill(b.begin(), b.begin() + 5, 0x80); }},
      {"body ends inside the points", [](Bytes& b, int32_t&) { b[0] = 3; }},
      {"flags ask for measures the body lacks", [](Bytes& b, int32_t&) { b[5] |= 2; }},
      {"content flags beyond 15", [](Bytes& b, int32_t&) { b[5] = 16 | 1; }},
      {"annotation flags without annotation part", [](Bytes& b, int32_t&) { b[5] &= ~4; }},
      {"annotation flags beyond 63", [](Bytes& b, int32_t&) { b[6] = 64; }},
      {"varLONG runs past the end of the body", [](Bytes& b, int32_t&) {
         b[0] = 6;  // the body ends after the points; the bytes after it stay in the buffer
         b[5] = b[6] = 0;
         // This is the last byte of the points, 8 + 5. The continuation bit sends the reader on to
         // byte 14, which exists in the buffer but lies outside the body, so the limit must be the
         // body's end.
         b[13] |= 0x80;
       }},
      {"varLONG runs past the end of the buffer", [](Bytes& b, int32_t&) {
         b.resize(8 + 9 + 4 + 32 + 3);  // the leader's first x
         b.back() = 0x80;
       }},
      {"point count larger than the body", [](Bytes&, int32_t& n) { n = 1000; }},
      {"huge point count", [](Bytes&, int32_t& n) { n = INT_MAX; }},
      {"negative point count", [](Bytes&, int32_t& n) { n = -1; }},
      {"alignment flag 2", [](Bytes& b, int32_t&) { b[8 + 9 + 3] = 2; }},
      {"leader count larger than the rest", [&](Bytes& b, int32_t&) { b[leader_count] = 0x3F; }},
      {"CAD length larger than the rest", [&](Bytes& b, int32_t&) { b[cad_length] = 4; }},
      {"negative CAD length", [&](Bytes& b, int32_t&) { b[cad_length] = 0x41; }},
      {"bytes after the last part", [&](Bytes& b, int32_t&) {
         // Header and buffer agree on the extra byte, so the refusal has to come from noticing
         // that something is left after the last part.
         b.push_back(0);
         GVS_encode_varLONG(static_cast<int32_t>(body + 1), b.data());
       }},
  };
  for (const Case& c : cases) {
    Bytes bytes = good;
    int32_t n = 3;
    c.spoil(bytes, n);
    // The receiver gets annotation and CAD records, so the decoder has somewhere to put those
    // parts and goes through them.
    auto got = receive(bytes, n, true, true);
    EXPECT_EQ(GVS_feature_uncompress(0, got.get()), GVS_INVALID_SHAPE) << c.what;
    EXPECT_EQ(GVS_feature_check(bytes.data(), static_cast<int32_t>(bytes.size()), n), GVS_INVALID_SHAPE) << c.what;
  }
  // The unchanged bytes must pass both functions; otherwise the refusals above would prove nothing
  // about the damage.
  auto intact = receive(good, 3, true, true);
  EXPECT_EQ(GVS_feature_uncompress(0, intact.get()), 0);
  EXPECT_EQ(GVS_feature_check(good.data(), static_cast<int32_t>(good.size()), 3), 0);
}

// The checking walk against the full decode (every part wanted) over random features of every
// kind, whole and spoilt at random: both take the same bytes and refuse the same bytes.
TEST(CompressedFeature, CheckingWalkAgreesWithTheFullDecode) {
  std::mt19937 random(39);
  auto below = [&random](uint32_t n) { return static_cast<int32_t>(random() % n); };
  auto coordinate = [&]() {  // mostly small steps, now and then one that takes 3 to 5 bytes
    const int32_t span = below(4) == 0 ? (1 << 30) : below(3) == 0 ? 100000 : 100;
    // Values lie between -2^30 and 2^30 - 1, so a difference reaches at most 2^31 - 1 in
    // magnitude. The -2^31 which the encoder refuses cannot occur, and each generated feature can
    // be encoded.
    return below(2u * static_cast<uint32_t>(span)) - span;  // 2^31 does not fit an int32_t
  };
  auto random_shape = [&](int16_t entity, int32_t n, bool z, bool m) {
    std::vector<GmPoint> pts(static_cast<size_t>(n));
    std::vector<int32_t> zs(z ? n : 0), ms(m ? n : 0);
    for (GmPoint& p : pts) p = {coordinate(), coordinate()};
    for (int32_t& v : zs) v = coordinate();
    for (int32_t& v : ms) v = coordinate();
    return make_shape(entity, pts, zs, ms);
  };
  const int16_t entities[] = {GM_NIL, GM_POINT, GM_LINE, GM_SIMPLE_LINE, GM_AREA, GM_MULTIPART | GM_AREA};
  int refused = 0, taken = 0;
  for (int round = 0; round < 3000; ++round) {
    const bool z = below(3) == 0, m = below(3) == 0, with_anno = below(3) == 0, with_cad = below(4) == 0;
    // Four rounds in five have 1 to 25 points; the others have 0 to 199, which brings in empty
    // shapes and runs of several blocks.
    const int32_t n = below(5) == 0 ? below(200) : 1 + below(25);
    auto s = random_shape(entities[below(6)], n, z, m);
    int32_t flags = (z ? GVS_CF_Z_VALUES : 0) | (m ? GVS_CF_MEASURES : 0);
    if (with_anno) {
      anno* a = add_anno(s.get());
      a->level = coordinate();
      if (below(2)) { ASSERT_EQ(GVS_anno_alignment_alloc(&a->alignment), 0); }
      if (below(2)) {
        // The temporary shape lives until the end of the statement, and the annotation keeps a
        // copy, so nothing dangles afterwards.
        ASSERT_EQ(GVS_anno_set_leader(a, random_shape(GM_LINE, below(6), below(2), below(2)).get()), 0);
      }
      if (below(2)) {
        ASSERT_EQ(GVS_anno_set_placement(a, random_shape(GM_POINT, below(3), below(2), below(2)).get()), 0);
      }
      flags |= GVS_CF_ANNOTATION;
    }
    if (with_cad) {
      add_cad(s.get(), std::string(static_cast<size_t>(below(20)), 'c'));
      flags |= GVS_CF_CAD;
    }
    ASSERT_EQ(encode(s.get(), flags), 0);
    Bytes bytes = compressed(s.get());
    int32_t count = n;
    switch (round % 4) {  // a quarter whole, the rest spoilt
      case 1:
        // One to three bytes are changed. XOR with a value from 1 to 255 cannot leave the struck
        // byte as it was, though two strikes may meet on one byte.
        for (int k = 1 + below(3); k > 0; --k) bytes[static_cast<size_t>(below(static_cast<int32_t>(bytes.size())))] ^= static_cast<unsigned char>(1 + below(255));
        break;
      case 2:
        // The new size is below the old one and may be 0, so the header itself can be cut.
        bytes.resize(static_cast<size_t>(below(static_cast<int32_t>(bytes.size()))));
        break;
      case 3:
        // The bytes stay intact and the count is off by one, which can make it -1 for a shape
        // without points.
        count += below(2) ? 1 : -1;
        break;
    }
    auto decoded = receive(bytes, count, true, true);
    const int full = GVS_feature_uncompress(0, decoded.get());
    const int walked = GVS_feature_check(bytes.data(), static_cast<int32_t>(bytes.size()), count);
    // The walk answers with 0 or GVS_INVALID_SHAPE, while the decode may fail with another code,
    // so just its success is compared.
    ASSERT_EQ(walked, full == 0 ? 0 : GVS_INVALID_SHAPE) << "round " << round;
    (full == 0 ? taken : refused) += 1;
  }
  // Each kind of treatment gets 750 rounds. More than 1000 refusals therefore cannot come from
  // shortened buffers alone, and more than 750 acceptances mean that some damaged features still
  // form a valid one and were taken by both.
  EXPECT_GT(refused, 1000);  // the spoilt features tried the walk's refusals, not its first check alone
  EXPECT_GT(taken, 750);
}

// A leader of more points than a shape may hold is refused by the walk as the decode refuses
// to allocate it.
TEST(CompressedFeature, CheckingWalkRefusesAnAnnotationShapeAboveThePointLimit) {
  // One point above the limit is enough. The rest of the feature is consistent, so the refusal
  // must come from the limit.
  const int32_t n = GM_MAX_POINTS + 1;
  // The point, the annotation's four values and doubles, the leader's type and count, and its
  // points (two bytes each).
  Bytes bytes = header(0, GVS_CONTENT_ANNO, GVS_ANNO_LEADER) + Bytes{0x00, 0x00, 0x00, 0x00, 0x00, 0x00} + zeros(32) +
                Bytes{0x04};
  unsigned char count[GVS_VARLONG_MAX_SIZE];
  bytes.insert(bytes.end(), count, GVS_encode_varLONG(n, count));
  bytes.resize(bytes.size() + static_cast<size_t>(n) * 2, 0);
  // The header is written last, because the body length is known once the count and the two zero
  // bytes for each point are in place.
  GVS_encode_varLONG(static_cast<int32_t>(bytes.size()) - GVS_COMP_HEADER_SIZE, bytes.data());
  EXPECT_EQ(GVS_feature_check(bytes.data(), static_cast<int32_t>(bytes.size()), 1), GVS_INVALID_SHAPE);
  auto decoded = receive(bytes, 1, true, true);
  // The decode is only required to fail: it meets the limit when it allocates the leader, and that
  // error code may differ from the walk's.
  EXPECT_NE(GVS_feature_uncompress(0, decoded.get()), 0);
}

TEST(CompressedFeature, ReceivedBytesMustHoldTheWholeAnnouncedBody) {
  // A buffer kept from an earlier, longer row; a one-point feature arrives in its front whose
  // header announces the earlier row's body.
  auto earlier = make_shape(GM_LINE, {{0, 0}, {10, 0}, {10, 10}});
  ASSERT_EQ(encode(earlier.get(), 0), 0);
  const Bytes earlier_bytes = compressed(earlier.get());
  auto one = make_shape(GM_POINT, {{100, -3}});
  ASSERT_EQ(encode(one.get(), 0), 0);
  const Bytes honest = compressed(one.get());
  Bytes lying = honest;
  // The lying header announces 6 body bytes, 14 in all, while 11 arrived. The kept buffer is
  // exactly 14 bytes long, so a check against its size would pass and the old row's last 3 bytes
  // would be read as new data.
  lying[0] = earlier_bytes[0];

  auto got = receive(earlier_bytes, 1);
  const auto arrived = static_cast<int32_t>(honest.size());
  std::memcpy(got->comp_buffer, lying.data(), lying.size());
  EXPECT_EQ(GVS_comp_feature_check_received(got.get(), arrived), GVS_INVALID_SHAPE);
  std::memcpy(got->comp_buffer, honest.data(), honest.size());
  EXPECT_EQ(GVS_comp_feature_check_received(got.get(), arrived), 0);
  // The buffer is still longer than the feature here. Decoding goes by the header's length and
  // ignores the old bytes behind it.
  ASSERT_EQ(GVS_feature_uncompress(0, got.get()), 0);
  EXPECT_EQ(points_of(got.get()), (std::vector<GmPoint>{{100, -3}}));

  // The length must lie within the buffer and hold a header.
  for (const int32_t length : {-1, 0, 7, got->comp_size + 1})
    EXPECT_EQ(GVS_comp_feature_check_received(got.get(), length), GVS_INVALID_SHAPE) << length;
  EXPECT_EQ(GVS_comp_feature_check_received(nullptr, 8), GVS_INVALID_SHAPE);
}

TEST(CompressedFeature, MissingBufferIsInvalid) {
  // A shape that was not encoded has no compressed buffer, and each of the three readers must
  // notice this before it touches the header.
  auto s = make_shape(GM_POINT, {{1, 1}});
  EXPECT_EQ(GVS_feature_uncompress(0, s.get()), GVS_INVALID_SHAPE);
  EXPECT_EQ(GVS_get_compressed_buffer_size(s.get()), GVS_INVALID_SHAPE);
  const unsigned char* tail = nullptr;
  int32_t length = 0;
  EXPECT_EQ(GVS_get_compressed_anno_cad(s.get(), &tail, &length), GVS_INVALID_SHAPE);
}

// ---- sizing, predicates and derived values ----

TEST(CompressedFeature, SizingAddsFiftyPointsOfSlackAndNeverShrinks) {
  // The size is (points + 50) * 10 bytes, with 5 more per point for z and 5 for measures. Ten
  // points with z give 60 * 15 = 900. An annotation adds a fixed 72, and the CAD flag adds nothing
  // here.
  struct Case {
    int32_t points, flags, size;
  } cases[] = {
      {10, 0, 600},
      {10, GVS_CF_Z_VALUES, 900},
      {10, GVS_CF_Z_VALUES | GVS_CF_MEASURES, 1200},
      {10, GVS_CF_ANNOTATION, 672},
      {10, GVS_CF_CAD, 600},
      {0, 0, 500},
  };
  for (const Case& c : cases) {
    auto s = make_shape(GM_NIL, {});
    ASSERT_EQ(GVS_comp_feature_alloc(s.get(), c.points, c.flags, 1), 0);
    EXPECT_EQ(s->comp_size, c.size) << c.points << " " << c.flags;
    EXPECT_GE(s->capacity, c.points);
    EXPECT_EQ(s->z != nullptr, (c.flags & GVS_CF_Z_VALUES) != 0);
  }
  auto s = make_shape(GM_NIL, {});
  ASSERT_EQ(GVS_comp_feature_alloc_by_size(s.get(), GVS_CF_MEASURES, 100), 0);
  // The requested 100 bytes are raised by the slack for 50 points of 15 bytes: 100 + 750 = 850.
  EXPECT_EQ(s->comp_size, 850);
  ASSERT_EQ(GVS_comp_feature_alloc(s.get(), 10, 0, 0), 0);  // 100 needed: enough room
  EXPECT_EQ(s->comp_size, 850);
  ASSERT_EQ(GVS_comp_feature_alloc_by_size(s.get(), 0, 851), 0);
  // One byte more than the buffer holds makes it grow, again with slack: 851 + 50 * 10 = 1351. The
  // measure flag is absent, so a point counts 10 bytes.
  EXPECT_EQ(s->comp_size, 1351);
}

TEST(CompressedFeature, FreeClearsEverythingAndMayRunTwice) {
  auto s = annotated_point_with_leader();
  add_cad(s.get(), "abc");
  ASSERT_EQ(encode(s.get(), GVS_CF_ANNOTATION | GVS_CF_CAD), 0);
  ASSERT_EQ(GVS_comp_feature_free(s.get()), 0);
  EXPECT_EQ(s->numofpts, 0);
  EXPECT_EQ(s->comp_size, 0);
  EXPECT_EQ(s->pts, nullptr);
  EXPECT_EQ(s->comp_buffer, nullptr);
  EXPECT_EQ(s->anno, nullptr);
  EXPECT_EQ(s->cad, nullptr);
  // The first call set the pointers to null and the sizes to 0, so the second finds nothing left
  // to release. ShapeDeleter relies on this when the test ends.
  EXPECT_EQ(GVS_comp_feature_free(s.get()), 0);
}

TEST(CompressedFeature, DerivedValuesFollowTheEntityType) {
  struct Case {
    int16_t entity;
    double length, area;
  } cases[] = {
      {GM_POINT, 0, 0},
      {GM_LINE, 40, 0},
      {GM_SIMPLE_LINE, 40, 0},
      {GM_AREA, 40, 100},
      {GM_AREA | GM_MULTIPART, 40, 100},
  };
  for (const Case& c : cases) {
    // The same closed square of side 10 is used for each entity, so its perimeter 40 and area 100
    // count or turn to 0 purely by type.
    auto s = make_shape(c.entity, {{0, 0}, {10, 0}, {10, 10}, {0, 10}, {0, 0}});
    // The starting value -5 shows that the fields are really written, also where the result is 0.
    s->length = s->area = -5;
    ASSERT_EQ(GVS_calc_notransmit_fields(s.get()), 0);
    EXPECT_DOUBLE_EQ(s->length, c.length) << c.entity;
    EXPECT_DOUBLE_EQ(s->area, c.area) << c.entity;
    EXPECT_EQ(s->envelope.maxx, 10);
    EXPECT_TRUE(s->calc_flags & GM_CALC_EXTENT);
  }
  auto odd = make_shape(3, {{0, 0}, {10, 0}});
  odd->length = 7;
  ASSERT_EQ(GVS_calc_notransmit_fields(odd.get()), 0);
  EXPECT_EQ(odd->length, 7);  // other types keep their values
}

}  // namespace
