// The bytes each record operation puts on the native and the XDR wire, for one fixed value
// each. Records laid out as images are pinned by the image tests; here the sequence around
// them (counts, tails, the parts after a list's images) and the layouts of constructs, query
// descriptions, raster constraints, index definitions and locators are built byte by byte.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>

#include "base/system/test_channel_support.h"
#include "base/system/test_xdr_wire.h"
#include "system/ch_records.h"
#include "system/gvb_records_image.h"
#include "system/gvb_status.h"
#include "system/xdr_channel_records.h"
#include "system/xdr_geometry.h"
#include "system/xdr_records.h"

namespace {

// Expected native bytes: little-endian items.
class Native : public Bytes {
 public:
  Native& i32(int64_t v) {
    for (int i = 0; i < 4; ++i) bytes_.push_back(uint8_t(uint32_t(v) >> (8 * i)));
    return *this;
  }
  Native& i16(int v) {
    bytes_.push_back(uint8_t(v));
    bytes_.push_back(uint8_t(unsigned(v) >> 8));
    return *this;
  }
  Native& raw(const void* p, size_t n) {
    auto b = static_cast<const uint8_t*>(p);
    bytes_.insert(bytes_.end(), b, b + n);
    return *this;
  }
  // A string: its length with the terminator, then its bytes; an empty one is the length 0.
  Native& str(const std::string& s) {
    if (s.empty()) return i32(0);
    return i32(int64_t(s.size() + 1)).raw(s.c_str(), s.size() + 1);
  }
  // An image of size bytes with words and texts at their offsets.
  Native& image(size_t size, std::initializer_list<std::pair<size_t, int32_t>> words,
                std::initializer_list<std::pair<size_t, const char*>> texts = {}) {
    Bytes img(size, 0);
    for (auto [at, v] : words)
      for (int i = 0; i < 4; ++i) img[at + i] = uint8_t(uint32_t(v) >> (8 * i));
    for (auto [at, t] : texts) std::memcpy(img.data() + at, t, std::strlen(t));
    return append(img);
  }
  Native& append(const Bytes& more) {
    bytes_.insert(bytes_.end(), more.begin(), more.end());
    return *this;
  }

 private:
  Bytes& bytes_ = *this;
};

// One XDR record: its last-fragment mark and its items.
Bytes xdr_record(const Bytes& items) { return Wire().i32(0x80000000u | items.size()).append(items); }

// What one write puts on the wire of a socket channel of the kind.
Bytes wire_of(int32_t kind, const std::function<int(chanlsys*)>& write, int expected = 0) {
  channel_test::SocketPair p;
  chanlsys* ch = CH_create(kind, 0, &p.near);
  EXPECT_NE(ch, nullptr);
  EXPECT_EQ(write(ch), expected);
  EXPECT_EQ(CH_flush(ch), 0);
  CH_destroy(ch);
  return channel_test::drain(p.far);
}

template <class Rec>
Bytes image_of(int (*image)(const Rec*, unsigned char*), size_t size, const Rec& r) {
  Bytes b(size);
  EXPECT_EQ(image(&r, b.data()), 0);
  return b;
}

int GVB_image_write_layer_current(const LAYER* l, unsigned char* image) { return GVB_image_write_layer(l, image, 0); }

template <class Rec>
Bytes xdr_of(bool_t (*routine)(XDR*, Rec*), Rec r) {
  return encode(routine, r);
}

}  // namespace

// Records that travel as their image alone, and their lists (a count, then the images).
TEST(ChannelRecordWire, ImageRecordsAndListsOnBothWires) {
  REGISTRATION reg{};
  reg.registration_id = 7;
  std::strcpy(reg.table_name, "T");
  const Bytes reg_image = image_of(GVB_image_write_registration, GVB_IMAGE_REGISTRATION_SIZE, reg);
  const Bytes reg_xdr = xdr_of(xdr_REGISTRATION, reg);
  EXPECT_EQ(wire_of(CH_SOCKET, [&](chanlsys* c) { return CH_write_registration(c, &reg); }), reg_image);
  EXPECT_EQ(wire_of(CH_SOCKET, [&](chanlsys* c) { return CH_write_registration_list(c, &reg, 1); }),
            Native().i32(1).append(reg_image));
  EXPECT_EQ(wire_of(CH_XDR, [&](chanlsys* c) { return CH_write_registration(c, &reg); }), xdr_record(reg_xdr));
  EXPECT_EQ(wire_of(CH_XDR, [&](chanlsys* c) { return CH_write_registration_list(c, &reg, 1); }),
            xdr_record(Wire().i32(1).append(reg_xdr)));

  // A single version travels as a list of one on XDR, as its image natively.
  VERSION v{};
  v.version_id = 3;
  EXPECT_EQ(wire_of(CH_SOCKET, [&](chanlsys* c) { return CH_write_version(c, &v); }),
            image_of(GVB_image_write_version, GVB_IMAGE_VERSION_SIZE, v));
  EXPECT_EQ(wire_of(CH_XDR, [&](chanlsys* c) { return CH_write_version(c, &v); }),
            xdr_record(Wire().i32(1).append(xdr_of(xdr_VERSION, v))));

  const POINT3D pt{1, -2, 3};
  EXPECT_EQ(wire_of(CH_SOCKET, [&](chanlsys* c) { return CH_write_pt3d(c, &pt); }), Native().i32(1).i32(-2).i32(3));
  EXPECT_EQ(wire_of(CH_XDR, [&](chanlsys* c) { return CH_write_pt3d(c, &pt); }), xdr_record(Wire().i32(1).i32(-2).i32(3)));
  GV_TABLE_LOCK lock{"u", 2};
  EXPECT_EQ(wire_of(CH_SOCKET, [&](chanlsys* c) { return CH_write_gv_table_lock_list(c, &lock, 1); }),
            Native().i32(1).image(GVB_IMAGE_TABLE_LOCK_SIZE, {{36, 2}}, {{0, "u"}}));
  EXPECT_EQ(wire_of(CH_XDR, [&](chanlsys* c) { return CH_write_gv_table_lock_list(c, &lock, 1); }),
            xdr_record(Wire().i32(1).str("u").i32(2)));
}

// A layer is its image and its coordinate reference (image, then the text as a string); a
// state list sends every image first, then each lineage as a length and its bytes.
TEST(ChannelRecordWire, LayersAndStatesCarryTheirTails) {
  GmCoordRef* ref = nullptr;
  ASSERT_EQ(GmCoordRefCreate(&ref), 0);
  ref->xyunits = 100;
  ref->srtext = strdup("CS");
  ref->srtext_size = 3;
  LAYER layer{};
  layer.layer_id = 5;
  layer.coordref = ref;
  const Bytes layer_image = image_of(GVB_image_write_layer_current, GVB_IMAGE_LAYER_SIZE, layer);
  Bytes ref_image(GVB_IMAGE_COORDREF_SIZE);
  ASSERT_EQ(GVB_image_write_coordref(ref, ref_image.data(), 0), 0);
  EXPECT_EQ(wire_of(CH_SOCKET, [&](chanlsys* c) { return CH_write_layer(c, &layer); }),
            Native().append(layer_image).append(ref_image).str("CS"));
  EXPECT_EQ(wire_of(CH_SOCKET, [&](chanlsys* c) { return CH_write_layer_list(c, &layer, 1); }),
            Native().i32(1).append(layer_image).append(ref_image).str("CS"));
  EXPECT_EQ(wire_of(CH_XDR, [&](chanlsys* c) { return CH_write_layer(c, &layer); }),
            xdr_record(Wire().append(xdr_of(xdr_LAYER, layer)).append(xdr_of(xdr_COORDREF, *ref))));
  GmCoordRefFree(ref);

  unsigned char lineage[] = {2, 5, 9};  // a varLONG of the byte count, then the ids 5 and 9
  STATE states[2] = {{0, 9, "o", 1, 2, 2, lineage}, {0, 10, "", 0, 0, 0, nullptr}};
  EXPECT_EQ(wire_of(CH_SOCKET, [&](chanlsys* c) { return CH_write_state_list(c, states, 2); }),
            Native()
                .i32(2)
                .append(image_of(GVB_image_write_state, GVB_IMAGE_STATE_SIZE, states[0]))
                .append(image_of(GVB_image_write_state, GVB_IMAGE_STATE_SIZE, states[1]))
                .i32(3)
                .raw(lineage, 3)
                .i32(0));
  EXPECT_EQ(wire_of(CH_XDR, [&](chanlsys* c) { return CH_write_state_list(c, states, 2); }),
            xdr_record(Wire()
                           .i32(2)
                           .append(xdr_of(xdr_STATE, states[0]))
                           .append(xdr_of(xdr_STATE, states[1]))
                           .i32(3)
                           .opaque(lineage, 3)
                           .i32(0)));
}

TEST(ChannelRecordWire, ConstructsAndQueryDescriptions) {
  char t1[] = "A", t2[] = "B b";
  char* tables[] = {t1, t2};
  GV_SQL_CONSTRUCT c{2, tables, const_cast<char*>("x=1")};
  EXPECT_EQ(wire_of(CH_SOCKET, [&](chanlsys* ch) { return CH_write_construct(ch, &c); }),
            Native().i32(2).str("A").str("B b").str("x=1"));
  EXPECT_EQ(wire_of(CH_XDR, [&](chanlsys* ch) { return CH_write_construct(ch, &c); }),
            xdr_record(Wire().i32(2).str("A").str("B b").i32(4).opaque("x=1", 4)));
  // A null construct is an empty one.
  EXPECT_EQ(wire_of(CH_SOCKET, [&](chanlsys* ch) { return CH_write_construct(ch, nullptr); }), Native().i32(0).i32(0));
  EXPECT_EQ(wire_of(CH_XDR, [&](chanlsys* ch) { return CH_write_construct(ch, nullptr); }),
            xdr_record(Wire().i32(0).i32(0)));

  char col[] = "C";
  char* columns[] = {col};
  GV_QUERYINFO q{};
  std::memcpy(q.tag, GV_QUERYINFO_TAG, 4);
  GVS_initialize_queryinfo(&q);
  q.num_columns = 1;
  q.columns = columns;
  q.construct = &c;
  q.by_clause = const_cast<char*>(" ORDER BY C");
  q.logfile = const_cast<char*>("L");
  q.entity_type = 2;
  EXPECT_EQ(wire_of(CH_SOCKET, [&](chanlsys* ch) { return CH_write_query_info(ch, &q); }),
            Native().i32(1).str("C").i32(2).str("A").str("B b").str("x=1").i32(4).str(" ORDER BY C").i32(0).str("L").i32(2));
  EXPECT_EQ(wire_of(CH_XDR, [&](chanlsys* ch) { return CH_write_query_info(ch, &q); }),
            xdr_record(Wire()
                           .i32(1)
                           .str("C")
                           .i32(2)
                           .str("A")
                           .str("B b")
                           .i32(4)
                           .opaque("x=1", 4)
                           .i32(4)
                           .i32(12)
                           .opaque(" ORDER BY C", 12)
                           .i32(0)
                           .i32(2)
                           .opaque("L", 2)
                           .i32(2)));
  EXPECT_EQ(wire_of(CH_SOCKET, [&](chanlsys* ch) { return CH_write_query_info(ch, nullptr); }, GVS_INVALID_QUERYINFO),
            Bytes{});
}

TEST(ChannelRecordWire, RasterConstraintsIndexDefinitionsAndLocators) {
  int32_t bands[] = {2, 1};
  GV_RASCONSTRAINT rc{{'F', 't', 'R', 0}, 1, 2, bands, 1, 0, 1, 2, 3, 0};
  EXPECT_EQ(wire_of(CH_SOCKET, [&](chanlsys* ch) { return CH_write_rasconstraint(ch, &rc); }),
            Native()
                .image(GVB_IMAGE_RASCONSTRAINT_SIZE,
                       {{4, 1}, {8, 2}, {12, 1}, {16, 1}, {20, 0}, {24, 1}, {28, 2}, {32, 3}, {36, 0}}, {{0, "FtR"}})
                .i32(2)
                .i32(1));
  EXPECT_EQ(wire_of(CH_XDR, [&](chanlsys* ch) { return CH_write_rasconstraint(ch, &rc); }),
            xdr_record(Wire().i32(1).i32(2).i32(2).i32(1).i32(1).i32(0).i32(1).i32(2).i32(3).i32(0)));
  GV_RASCONSTRAINT all{{'F', 't', 'R', 0}, 0, -1, nullptr, 0, 0, 0, 0, 0, 2};
  EXPECT_EQ(wire_of(CH_XDR, [&](chanlsys* ch) { return CH_write_rasconstraint(ch, &all); }),
            xdr_record(Wire().i32(0).i32(-1).i32(0).i32(2)));

  char a[] = "A", b[] = "B";
  char* names[] = {a, b};
  int32_t asc[] = {1, 0};
  GV_INDEX_DEF def{2, names, "IX", 1, asc};
  EXPECT_EQ(wire_of(CH_SOCKET, [&](chanlsys* ch) { return CH_write_index_def(ch, 1, &def); }),
            Native().i16(1).i16(2).str("A").i32(1).str("B").i32(0).str("IX").i32(1));
  EXPECT_EQ(wire_of(CH_XDR, [&](chanlsys* ch) { return CH_write_index_def(ch, 1, &def); }),
            xdr_record(Wire().i32(1).i32(2).str("A").i32(1).str("B").i32(0).str("IX").i32(1)));

  char pn[] = "P", pv[] = "V";
  char* pnames[] = {pn};
  char* pvalues[] = {pv};
  GV_LOCATORINFO loc{{'L', 'o', 'C', 0}, 4, "N", "O", "C", 1, "D", 1, pnames, pvalues};
  const Bytes loc_image = Native().image(GVB_IMAGE_LOCATOR_SIZE, {{4, 4}, {104, 1}, {172, 1}, {176, 1}, {180, 1}},
                                         {{0, "LoC"}, {8, "N"}, {40, "O"}, {72, "C"}, {108, "D"}});
  EXPECT_EQ(wire_of(CH_SOCKET, [&](chanlsys* ch) { return CH_write_locator(ch, &loc); }),
            Native().append(loc_image).str("P").str("V"));
  EXPECT_EQ(wire_of(CH_SOCKET, [&](chanlsys* ch) { return CH_write_locator_list(ch, &loc, 1); }),
            Native().i32(1).append(loc_image).str("P").str("V"));
  const Bytes loc_xdr = Wire().i32(4).str("N").str("O").str("C").i32(1).str("D").i32(1).str("P").str("V");
  EXPECT_EQ(wire_of(CH_XDR, [&](chanlsys* ch) { return CH_write_locator(ch, &loc); }),
            xdr_record(Wire().i32(1).append(loc_xdr)));
}

// A feature: its 96-byte header, then the points, the z values and the measures it has.
TEST(ChannelRecordWire, FeatureHeaderThenItsArrays) {
  GmShape* s = nullptr;
  ASSERT_EQ(GmShapeCreate(nullptr, &s), 0);
  ASSERT_EQ(GmsShapeAllocate(s, 2, 1, 0), 0);
  s->pts[0] = {1, 2};
  s->pts[1] = {3, 4};
  s->z[0] = 5;
  s->z[1] = 6;
  s->numofpts = 2;
  s->entity = GM_LINE;
  s->fid = 9;
  Bytes header(GVB_IMAGE_FEATURE_SIZE);
  ASSERT_EQ(GVB_image_write_feature(s, header.data()), 0);
  EXPECT_EQ(header[76], 1);  // the z slot announces z values
  EXPECT_EQ(header[80], 0);  // no measures
  EXPECT_EQ(wire_of(CH_SOCKET, [&](chanlsys* ch) { return CH_writef(ch, s); }),
            Native().append(header).i32(1).i32(2).i32(3).i32(4).i32(5).i32(6));
  GmShapeFree(s);
}

// A release 3.0 peer sends its release as 80 bytes: the three numbers, a 64-character
// description and the protocol number.
TEST(ChannelRecordWire, OldProtocolReleaseIsReadFromItsShorterForm) {
  channel_test::SocketPair p;
  chanlsys* ch = CH_create(CH_SOCKET, 1, &p.near);
  ASSERT_NE(ch, nullptr);
  const std::string desc(64, 'd');
  channel_test::send_all(p.far, Native().i32(3).i32(0).i32(2).raw(desc.data(), 64).i32(3020).i32(0x5EA1));
  RELEASE r{};
  ASSERT_EQ(CH_read_release(ch, &r), 0);
  EXPECT_EQ(r.major, 3);
  EXPECT_EQ(r.bug, 2);
  EXPECT_EQ(std::string(r.desc), desc);
  EXPECT_EQ(r.protocol_release, 3020);
  int32_t next = 0;
  EXPECT_EQ(CH_read_long(ch, &next), 0);
  EXPECT_EQ(next, 0x5EA1);
  CH_destroy(ch);
}

// A feature whose points cannot be sent names the failing step on standard error.
TEST(ChannelRecordWire, FailedFeatureWriteNamesTheStep) {
  channel_test::SocketPair p;
  chanlsys* ch = CH_create(CH_SOCKET, 0, &p.near);
  ASSERT_NE(ch, nullptr);
  p.close_far();
  GmShape* s = nullptr;
  ASSERT_EQ(GmShapeCreate(nullptr, &s), 0);
  ASSERT_EQ(GmsShapeAllocate(s, 3000, 0, 0), 0);  // larger than the write buffer
  s->numofpts = 3000;
  s->entity = GM_POINT | GM_MULTIPART;
  testing::internal::CaptureStderr();
  EXPECT_EQ(CH_writef(ch, s), GVB_CHANNEL_FAILURE);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "WRITE XY PTS: errno = 10054\n");
  GmShapeFree(s);
  CH_destroy(ch);
}
