// Coordinate references, spatial references and feature headers with their vectors.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>
#include <string>

#include "base/system/test_xdr_wire.h"
#include "system/xdr_geometry.h"

namespace {

// Compares geometry encodings with bytes built by hand, then decodes those bytes into records.
// Shapes and references sit in owning pointers, so they are released even when a fatal assertion
// ends a test early. The sample builders and the wire builders hold the same values independently,
// one as record members and one in wire order, so a change to one needs the matching change in the
// other. Features pass through two helpers that set up a memory stream, since one routine serves
// both directions and the stream decides which.
struct ShapeDeleter {
  void operator()(GmShape* s) const { GmShapeFree(s); }
};
struct CoordRefDeleter {
  void operator()(GmCoordRef* c) const { GmCoordRefFree(c); }
};
using Shape = std::unique_ptr<GmShape, ShapeDeleter>;
using CoordRef = std::unique_ptr<GmCoordRef, CoordRefDeleter>;

CoordRef new_coordref() {
  GmCoordRef* c = nullptr;
  EXPECT_EQ(GmCoordRefCreate(&c), 0);
  return CoordRef(c);
}

// The capacity is only room; numofpts is left for the caller to set.
Shape new_shape(int32_t capacity, bool with_z, bool with_m) {
  GmShape* s = nullptr;
  EXPECT_EQ(GmShapeCreate(nullptr, &s), 0);
  EXPECT_EQ(GmsShapeAllocate(s, capacity, with_z, with_m), 0);
  return Shape(s);
}

CoordRef sample_coordref(const char* description) {
  CoordRef c = new_coordref();
  c->falsex = -180;
  c->falsey = -90;
  c->zoffset = -1000;
  c->moffset = 0;
  c->xyunits = 1e6;
  c->zunits = 100;
  c->munits = 10;
  c->xyhalfsu = 5e-7;
  c->zhalfsu = 0.005;
  c->mhalfsu = 0.05;
  c->xyround = 1e-6;
  c->zround = 0.01;
  c->mround = 0.1;
  c->srid = 4326;
  if (description) {
    c->srtext = strdup(description);
    // The size counts the terminator, unlike the length on the wire: a text of 16 characters has
    // size 17 here and travels with length 16.
    c->srtext_size = int32_t(strlen(description) + 1);
  }
  return c;
}

// Wire order: origins and offsets, then units, half units and rounding values by axis.
Wire coordref_numbers() {
  return Wire()
      .f64(-180)
      .f64(-90)
      .f64(-1000)
      .f64(0)
      .f64(1e6)
      .f64(100)
      .f64(10)
      .f64(5e-7)
      .f64(0.005)
      .f64(0.05)
      .f64(1e-6)
      .f64(0.01)
      .f64(0.1);
}

TEST(XdrGeometry, CoordRefWithAndWithoutDescription) {
  const char* text = "GEOGCS[\"WGS 84\"]";
  CoordRef c = sample_coordref(text);
  // The length is sent as a long of its own and again inside the string that follows, so 16
  // appears twice.
  Bytes with_text = coordref_numbers().i32(16).str(text).i32(4326);
  EXPECT_EQ(encode(xdr_COORDREF, *c), with_text);
  EXPECT_EQ(encode(xdr_COORDREF_30, *c), coordref_numbers().i32(16).str(text).bytes());

  CoordRef back = new_coordref();
  ASSERT_TRUE(decode(xdr_COORDREF, with_text, *back));
  EXPECT_STREQ(back->srtext, text);
  EXPECT_EQ(back->srid, 4326);
  EXPECT_EQ(back->mround, 0.1);

  // No description: the length 0 and no string; the decoder keeps what it had.
  CoordRef plain = sample_coordref(nullptr);
  // With length 0 the string is left out altogether; not even an empty one is sent, and the id
  // follows directly.
  Bytes without = coordref_numbers().i32(0).i32(4326);
  EXPECT_EQ(encode(xdr_COORDREF, *plain), without);
  ASSERT_TRUE(decode(xdr_COORDREF, without, *back));
  EXPECT_STREQ(back->srtext, text);

  // The older form has no spatial reference id; its reader sets it to 0.
  ASSERT_TRUE(decode(xdr_COORDREF_30, coordref_numbers().i32(0).bytes(), *back));
  EXPECT_EQ(back->srid, 0);
}

TEST(XdrGeometry, CoordRefDescriptionGetsRoomForWhatArrives) {
  CoordRef c = new_coordref();
  // Starts with room for one character, so the first case already needs a larger buffer.
  c->srtext = static_cast<char*>(malloc(2));
  strcpy(c->srtext, "x");
  c->srtext_size = 2;
  struct Case {
    // The length sent ahead of the string, which the decoder uses to bound it; the string's real
    // length can differ.
    int32_t announced;
    std::string sent;
    bool ok;
  };
  const Case cases[] = {
      {5, "abcde", true},
      {5, "abcdef", true},   // the string's bound is the length + 1
      {5, "abcdefg", false},
      {3, "ab", true},
      {-1, "", false},       // a negative length is no length
      {GM_DESCRIPTION_MAX - 1, std::string(GM_DESCRIPTION_MAX - 1, 'd'), true},
      {GM_DESCRIPTION_MAX, std::string(GM_DESCRIPTION_MAX, 'd'), false},  // longer than kept
      {0x7FFFFFFF, "", false},  // refused before anything is allocated
  };
  for (const Case& k : cases) {
    Wire w = coordref_numbers();
    w.i32(k.announced);
    if (k.announced != 0) w.str(k.sent);
    w.i32(1);
    // All cases decode into the same reference, so a good case after a refused one also shows that
    // the reference is still usable.
    EXPECT_EQ(decode(xdr_COORDREF, w.bytes(), *c), k.ok) << k.sent;
    if (k.ok) {
      EXPECT_STREQ(c->srtext, k.sent.c_str());
      // Strictly greater, so that the terminator fits as well.
      EXPECT_GT(c->srtext_size, int32_t(k.sent.size()));
    }
  }
}

TEST(XdrGeometry, OverlongDescriptionIsNotSent) {
  std::string text(GM_DESCRIPTION_MAX, 'w');
  CoordRef c = sample_coordref(text.c_str());
  // encode hands back no bytes when the routine fails.
  EXPECT_TRUE(encode(xdr_COORDREF, *c).empty());
  // Cuts the text to GM_DESCRIPTION_MAX - 1 characters, the longest that is still sent.
  c->srtext[GM_DESCRIPTION_MAX - 1] = '\0';
  EXPECT_FALSE(encode(xdr_COORDREF, *c).empty());
}

TEST(XdrGeometry, SpatialReferenceCarriesItsCoordRef) {
  CoordRef c = sample_coordref(nullptr);
  GV_SPATIALREF sr{};
  sr.srid = 12;
  set(sr.description, "lat/long");
  set(sr.auth_name, "EPSG");
  sr.auth_srid = 4326;
  // Only borrowed: c keeps ownership, and sr must not free it.
  sr.coordref = c.get();
  Bytes expected = Wire().i32(12).str("lat/long").str("EPSG").i32(4326).append(coordref_numbers().i32(0).i32(4326));
  EXPECT_EQ(encode(xdr_GV_SPATIALREF, sr), expected);

  GV_SPATIALREF back{};
  ASSERT_TRUE(decode(xdr_GV_SPATIALREF, expected, back));
  ASSERT_NE(back.coordref, nullptr);  // created for the record
  EXPECT_EQ(back.coordref->xyunits, 1e6);
  EXPECT_EQ(back.auth_srid, 4326);
  GmCoordRefFree(back.coordref);
}

Shape sample_feature(bool with_z) {
  Shape s = new_shape(3, with_z, false);
  // Four different bytes, so a wrong byte order would show.
  s->header = 0x01020304;
  s->fid = -2;  // travels as an unsigned long
  s->numofpts = 3;
  s->entity = GM_LINE;
  s->envelope = {10, 20, 30, 40};
  s->calc_flags = GM_CALC_LENGTH;
  s->header_spare[0] = 5;
  s->header_spare[1] = 6;
  s->header_spare[2] = 7;
  s->area = 0;
  // The two segments each measure the square root of 200, about 14.14, together 28.28.
  s->length = 28.28;
  GmPoint points[3] = {{10, 20}, {20, 30}, {30, 40}};
  memcpy(s->pts, points, sizeof points);
  if (with_z)
    for (int i = 0; i < 3; ++i) s->z[i] = 100 + i;
  return s;
}

// The caller appends the vectors. The four closing words stand for points, z values, measures and
// coordinate reference.
Wire feature_header(int32_t points, uint32_t has_z) {
  return Wire()
      .i32(0x01020304)
      .i32(0xFFFFFFFE)
      .i32(points)
      .i32(GM_LINE)
      .i32(10)
      .i32(20)
      .i32(30)
      .i32(40)
      .i32(GM_CALC_LENGTH)
      .i32(5)
      .i32(6)
      .i32(7)
      .f64(0)
      .f64(28.28)
      .i32(0)  // the point word: nothing for the receiver
      .i32(has_z)
      .i32(0)
      .i32(0);
}

Bytes encode_feature(GmShape* s) {
  std::vector<char> buffer(4096);
  XDR x;
  xdrmem_create(&x, buffer.data(), buffer.size(), XDR_ENCODE);
  Bytes out;
  // A failure leaves the result empty; on success only the bytes actually written are kept, not
  // the whole buffer.
  if (XDRMEM_feature(s, &x) == 0) out.assign(buffer.begin(), buffer.begin() + xdr_getpos(&x));
  xdr_destroy(&x);
  return out;
}

int decode_feature(GmShape* s, const Bytes& bytes, u_int* position) {
  // The memory stream takes a non-const pointer, hence the copy.
  Bytes copy = bytes;
  XDR x;
  xdrmem_create(&x, reinterpret_cast<char*>(copy.data()), copy.size(), XDR_DECODE);
  int rc = XDRMEM_feature(s, &x);
  *position = xdr_getpos(&x);
  xdr_destroy(&x);
  return rc;
}

TEST(XdrGeometry, FeatureHeaderPointsAndZ) {
  Shape s = sample_feature(true);
  // All points come first as x, y pairs, then the z values as a block: 80 header bytes, 24 for the
  // points and 12 for z make 116.
  Bytes expected = feature_header(3, 1).i32(10).i32(20).i32(20).i32(30).i32(30).i32(40).i32(100).i32(101).i32(102);
  EXPECT_EQ(encode_feature(s.get()), expected);

  Shape back = new_shape(3, true, true);
  back->m[0] = 77;  // no measures arrive: the kept array is cleared
  u_int position = 0;
  ASSERT_EQ(decode_feature(back.get(), expected, &position), 0);
  EXPECT_EQ(position, expected.size());
  EXPECT_EQ(back->fid, -2);
  EXPECT_EQ(back->pts[2].y, 40);
  EXPECT_EQ(back->z[1], 101);
  EXPECT_EQ(back->m[0], 0);
  EXPECT_EQ(back->header_spare[2], 7);
}

TEST(XdrGeometry, FeatureWithoutPointsIsTheHeaderAlone) {
  Shape s = sample_feature(true);
  // Only the count changes. The z array stays, so its flag is still 1 in the header although no z
  // values follow.
  s->numofpts = 0;
  Bytes bytes = encode_feature(s.get());
  EXPECT_EQ(bytes, feature_header(0, 1).bytes());
  // Twelve longs, two doubles and four flag words: 48 + 16 + 16.
  EXPECT_EQ(bytes.size(), 80u);
}

TEST(XdrGeometry, FeatureDecodingKeepsToTheShapesArrays) {
  Bytes three = feature_header(3, 1).i32(1).i32(2).i32(3).i32(4).i32(5).i32(6).i32(7).i32(8).i32(9);
  // z values sent to a shape without a z array are read and dropped.
  Shape no_z = new_shape(3, false, false);
  u_int position = 0;
  ASSERT_EQ(decode_feature(no_z.get(), three, &position), 0);
  // The unwanted z values must be consumed too, or whatever follows in the stream would be read
  // from the wrong place.
  EXPECT_EQ(position, three.size());
  EXPECT_EQ(no_z->z, nullptr);
  EXPECT_EQ(no_z->pts[2].x, 5);

  // More points than the arrays hold: refused, the stream back where it started.
  Shape small = new_shape(2, true, false);
  EXPECT_EQ(decode_feature(small.get(), three, &position), -1);
  EXPECT_EQ(position, 0u);

  // A negative count and a stream cut short fail the same way.
  Shape any = new_shape(3, true, false);
  EXPECT_EQ(decode_feature(any.get(), feature_header(-1, 0), &position), -1);
  // Four bytes fewer lose just the last z value, so the failure comes after the header and points
  // were readable.
  EXPECT_EQ(decode_feature(any.get(), Bytes(three.begin(), three.end() - 4), &position), -1);
  EXPECT_EQ(position, 0u);
}

TEST(XdrGeometry, OlderHeaderRoutineLeavesFlagsInThePointerSlots) {
  Shape s = sample_feature(true);
  Bytes header = feature_header(3, 1).bytes();
  GmShape copy = *s;  // the real pointers, kept aside as callers do
  ASSERT_TRUE(decode(xdr_FEATURE_STRUCT, header, *s));
  EXPECT_EQ(s->pts, nullptr);  // point word 0
  // Only a mark that z values follow, not an address; it must not be dereferenced.
  EXPECT_NE(s->z, nullptr);    // z flag set
  EXPECT_EQ(s->m, nullptr);
  EXPECT_EQ(s->coordref, nullptr);
  // The real pointers have to be back before s goes out of scope, because its deleter frees what
  // they refer to.
  s->pts = copy.pts;
  s->z = copy.z;
  s->m = copy.m;
  s->coordref = copy.coordref;
}

TEST(XdrGeometry, PointsAndEnvelopes) {
  POINT3D p{-1, 2, 3};
  EXPECT_EQ(encode(xdr_POINT3D, p), Wire().i32(-1).i32(2).i32(3).bytes());
  GmEnvelope e{1, 2, 3, 4};
  EXPECT_EQ(encode(xdr_ENVELOPE, e), Wire().i32(1).i32(2).i32(3).i32(4).bytes());
}

}  // namespace
