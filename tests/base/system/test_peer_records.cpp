// Records as a peer may send them, which no writer of ours sends: the native and the XDR
// readers refuse each with a status and stay in step, so the value after it arrives intact;
// and counts that announce many names set nothing aside before the names arrive.
#include <gtest/gtest.h>
#include <malloc.h>
#include <rpc/xdr.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "base/system/test_channel_support.h"
#include "system/ch_records.h"
#include "system/gvb_records_image.h"
#include "system/gvb_status.h"
#include "system/gvs_filter.h"
#include "system/so_records.h"
#include "system/xdr_geometry.h"
#include "system/xdr_query.h"

namespace {

using channel_test::Bytes;
constexpr int32_t kSentinel = 0x5EA1ED;

void le32(Bytes& b, int32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(uint8_t(uint32_t(v) >> (8 * i)));
}
void be32(Bytes& b, int32_t v) {
  for (int i = 3; i >= 0; --i) b.push_back(uint8_t(uint32_t(v) >> (8 * i)));
}
// One XDR record: its last-fragment mark, then its items.
Bytes xdr_record(const Bytes& items) {
  Bytes b;
  be32(b, int32_t(0x80000000u | items.size()));
  b.insert(b.end(), items.begin(), items.end());
  return b;
}
// An XDR text: its length, its bytes, padded to four.
void xdr_text(Bytes& b, const std::string& s) {
  be32(b, int32_t(s.size()));
  b.insert(b.end(), s.begin(), s.end());
  while (b.size() % 4) b.push_back(0);
}

// A nil record that carries points in three parts.
GmShape* nil_with_points() {
  GmShape* s = nullptr;
  EXPECT_EQ(GmShapeCreate(nullptr, &s), 0);
  const GmPoint points[] = {{1, 1}, {-1, -1}, {2, 2}, {-1, -1}, {3, 3}};
  EXPECT_EQ(GmsShapeAllocate(s, 5, 0, 0), 0);
  std::memcpy(s->pts, points, sizeof points);
  s->numofpts = 5;
  s->entity = GM_NIL | GM_MULTIPART;
  return s;
}

Bytes native_nil_feature() {
  GmShape* s = nil_with_points();
  Bytes b(GVB_IMAGE_FEATURE_SIZE);
  EXPECT_EQ(GVB_image_write_feature(s, b.data()), 0);
  for (int32_t i = 0; i < s->numofpts; ++i) {
    le32(b, s->pts[i].x);
    le32(b, s->pts[i].y);
  }
  GmShapeFree(s);
  return b;
}

Bytes xdr_nil_feature() {
  GmShape* s = nil_with_points();
  char buffer[512];
  XDR x;
  xdrmem_create(&x, buffer, sizeof buffer, XDR_ENCODE);
  EXPECT_TRUE(xdr_FEATURE_HEADER(&x, s, nullptr) && xdr_FEATURE_XYPTS(&x, s));
  const Bytes items(buffer, buffer + xdr_getpos(&x));
  xdr_destroy(&x);
  GmShapeFree(s);
  return xdr_record(items);
}

Bytes native_locator(int32_t properties) {
  GV_LOCATORINFO l{};
  std::strcpy(l.name, "n");
  std::strcpy(l.category, "c");
  l.num_properties = properties;
  Bytes b(GVB_IMAGE_LOCATOR_SIZE);
  EXPECT_EQ(GVB_image_write_locator(&l, b.data()), 0);
  return b;
}

Bytes xdr_locator(int32_t properties) {
  Bytes b;
  be32(b, 1);  // one locator
  be32(b, 7);
  for (const char* text : {"n", "o", "c"}) xdr_text(b, text);
  be32(b, 0);
  xdr_text(b, "d");
  be32(b, properties);
  return xdr_record(b);
}

Bytes native_constraint(int32_t bands) {
  GV_RASCONSTRAINT c{};
  c.num_bands = bands;  // and no band list
  Bytes b(GVB_IMAGE_RASCONSTRAINT_SIZE);
  EXPECT_EQ(GVB_image_write_rasconstraint(&c, b.data()), 0);
  return b;
}

Bytes xdr_constraint(int32_t bands) {
  Bytes b;
  be32(b, 0);
  be32(b, bands);
  be32(b, 0);  // no envelope
  be32(b, 2);
  return xdr_record(b);
}

using Read = std::function<int(chanlsys*)>;

Read read_feature() {
  return [](chanlsys* c) {
    GmShape* s = nullptr;
    GmShapeCreate(nullptr, &s);
    const int rc = CH_readf(c, s, 1);
    const int32_t kept = s->numofpts;
    GmShapeFree(s);
    return rc == 0 || kept == 0 ? rc : 1;  // a refusal keeps no points
  };
}
Read read_locator() {
  return [](chanlsys* c) {
    GV_LOCATORINFO l{};
    const int rc = CH_read_locator(c, &l);
    const int32_t kept = l.num_properties;
    GVS_locator_release(&l);
    return rc == 0 || kept == 0 ? rc : 1;
  };
}
Read read_constraint() {
  return [](chanlsys* c) {
    GV_RASCONSTRAINT* got = nullptr;
    const int rc = CH_read_rasconstraint(c, &got);
    const bool kept = got != nullptr;
    GVS_rasconstraint_free(got);
    return rc == 0 || !kept ? rc : 1;
  };
}

// A filter array as a channel of the kind writes it: an id filter of method 16 whose compiled
// text has `length` characters (longer than any compiler makes) or, with `nil_shape`, a nil
// shape filter with points; then an id filter that reads after it.
Bytes filters_written(int32_t kind, size_t length, bool nil_shape) {
  GVS_SEARCH_FILTER f[2] = {};
  std::string text(length, 'T');
  std::strcpy(f[0].table, "T");
  std::strcpy(f[0].column, "S");
  f[0].method = SM_CBM;
  f[0].compiled_relation = text.data();
  GmShape* shape = nil_shape ? nil_with_points() : nullptr;
  if (nil_shape) {
    f[0].filter_type = GV_SHAPE_FILTER;
    f[0].shape = shape;
    f[0].method = SM_AI;
  } else {
    f[0].filter_type = GV_ID_FILTER;
    f[0].fid = 7;
    std::strcpy(f[0].id_table, "U");
  }
  f[1] = f[0];
  f[1].filter_type = GV_ID_FILTER;
  f[1].fid = 8;
  f[1].method = SM_ENVP;
  channel_test::SocketPair p;
  chanlsys* ch = CH_create(kind, 0, &p.near);
  EXPECT_EQ(CH_write_filter_array(ch, 2, f), 0);
  EXPECT_EQ(CH_flush(ch), 0);
  CH_destroy(ch);
  if (shape) GmShapeFree(shape);
  return channel_test::drain(p.far);
}

Read read_filters() {
  return [](chanlsys* c) {
    int16_t n = 0;
    GVS_SEARCH_FILTER* got = nullptr;
    const int rc = CH_read_filter_array(c, &n, &got);
    const bool kept = got != nullptr;
    for (int16_t i = 0; i < n; ++i)
      if (got[i].filter_type == GV_SHAPE_FILTER) GmShapeFree(got[i].shape);
    std::free(got);
    return rc == 0 || !kept ? rc : 1;
  };
}

TEST(PeerRecords, WhatNoWriterSendsIsRefusedInStep) {
  const struct {
    const char* name;
    int32_t kind;
    Bytes bytes;
    Read read;
    int expected;
  } cases[] = {
      {"native nil feature with points", CH_SOCKET, native_nil_feature(), read_feature(), GVS_INVALID_SHAPE},
      {"XDR nil feature with points", CH_XDR, xdr_nil_feature(), read_feature(), GVS_INVALID_SHAPE},
      {"native locator of -1 properties", CH_SOCKET, native_locator(-1), read_locator(), GVB_CHANNEL_FAILURE},
      {"XDR locator of -1 properties", CH_XDR, xdr_locator(-1), read_locator(), GVB_CHANNEL_FAILURE},
      {"native constraint of 2 bands without their list", CH_SOCKET, native_constraint(2), read_constraint(),
       GVB_CHANNEL_FAILURE},
      {"native constraint of -2 bands", CH_SOCKET, native_constraint(-2), read_constraint(), GVB_CHANNEL_FAILURE},
      {"XDR constraint of -2 bands", CH_XDR, xdr_constraint(-2), read_constraint(), GVB_CHANNEL_FAILURE},
      {"native relation text longer than its slot", CH_SOCKET, filters_written(CH_SOCKET, 300, false),
       read_filters(), GVS_RELATION_NOT_COMPILED},
      {"XDR relation text longer than its slot", CH_XDR, filters_written(CH_XDR, 300, false), read_filters(),
       GVS_RELATION_NOT_COMPILED},
      {"XDR nil shape filter with points", CH_XDR, filters_written(CH_XDR, 0, true), read_filters(),
       GVS_INVALID_SHAPE},
      // What writers do send still arrives.
      {"native relation text of the most a slot holds", CH_SOCKET, filters_written(CH_SOCKET, 255, false),
       read_filters(), 0},
      {"XDR relation text of the most a slot holds", CH_XDR, filters_written(CH_XDR, 255, false), read_filters(), 0},
      {"native constraint of all bands", CH_SOCKET, native_constraint(-1), read_constraint(), 0},
      {"native locator without properties", CH_SOCKET, native_locator(0), read_locator(), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    channel_test::SocketPair p;
    chanlsys* ch = CH_create(c.kind, 0, &p.near);
    ASSERT_NE(ch, nullptr);
    Bytes wire = c.bytes;
    if (c.kind == CH_XDR) {
      Bytes sentinel;
      be32(sentinel, kSentinel);
      sentinel = xdr_record(sentinel);
      wire.insert(wire.end(), sentinel.begin(), sentinel.end());
    } else {
      le32(wire, kSentinel);
    }
    channel_test::send_all(p.far, wire);
    EXPECT_EQ(c.read(ch), c.expected);
    int32_t next = 0;
    EXPECT_EQ(CH_read_long(ch, &next), 0);
    EXPECT_EQ(next, kSentinel);
    CH_destroy(ch);
  }
}

// A line announcing `announced` points whose wire form carries only the first `sent`.
GmShape* line_of(int32_t points) {
  GmShape* s = nullptr;
  EXPECT_EQ(GmShapeCreate(nullptr, &s), 0);
  EXPECT_EQ(GmsShapeAllocate(s, points, 0, 0), 0);
  for (int32_t i = 0; i < points; ++i) s->pts[i] = {i, -i};
  s->numofpts = points;
  s->entity = GM_LINE;
  return s;
}

Bytes native_line_cut(int32_t announced, int32_t sent) {
  GmShape* s = line_of(announced);
  Bytes b(GVB_IMAGE_FEATURE_SIZE);
  EXPECT_EQ(GVB_image_write_feature(s, b.data()), 0);
  for (int32_t i = 0; i < sent; ++i) {
    le32(b, s->pts[i].x);
    le32(b, s->pts[i].y);
  }
  GmShapeFree(s);
  return b;
}

Bytes xdr_line(int32_t points) {
  GmShape* s = line_of(points);
  std::vector<char> buffer(512 + 8 * static_cast<size_t>(points));
  XDR x;
  xdrmem_create(&x, buffer.data(), static_cast<u_int>(buffer.size()), XDR_ENCODE);
  EXPECT_TRUE(xdr_FEATURE_HEADER(&x, s, nullptr) && xdr_FEATURE_XYPTS(&x, s));
  const Bytes items(buffer.begin(), buffer.begin() + xdr_getpos(&x));
  xdr_destroy(&x);
  GmShapeFree(s);
  return xdr_record(items);
}

// A feature read that fails partway (points that stop coming, or more points than the caller's
// arrays hold) leaves a shape whose point count stays within its arrays, so nothing that later
// walks its points reads past them.
TEST(PeerRecords, AFeatureThatFailsPartwayKeepsItsCountWithinItsArrays) {
  const struct {
    const char* name;
    int32_t kind;
    Bytes bytes;
    int allocate;
    int32_t capacity;  // of the caller's arrays before the read
  } cases[] = {
      {"native, growing arrays, points cut short", CH_SOCKET, native_line_cut(5000, 1500), 1, 0},
      {"XDR, the caller's arrays, more points than they hold", CH_XDR, xdr_line(40), 0, 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    channel_test::SocketPair p;
    chanlsys* ch = CH_create(c.kind, 0, &p.near);
    ASSERT_NE(ch, nullptr);
    channel_test::send_all(p.far, c.bytes);
    p.close_far();
    GmShape* s = nullptr;
    ASSERT_EQ(GmShapeCreate(nullptr, &s), 0);
    if (c.capacity > 0) {
      ASSERT_EQ(GmsShapeAllocate(s, c.capacity, 0, 0), 0);
    }
    EXPECT_NE(CH_readf(ch, s, c.allocate), 0);
    EXPECT_LE(s->numofpts, s->capacity);
    GmShapeFree(s);
    CH_destroy(ch);
  }
}

TEST(PeerRecords, WritersSendNoNilFeatureWithPoints) {
  GmShape* s = nil_with_points();
  for (const int32_t kind : {CH_SOCKET, CH_XDR}) {
    channel_test::SocketPair p;
    chanlsys* ch = CH_create(kind, 0, &p.near);
    ASSERT_NE(ch, nullptr);
    EXPECT_EQ(CH_writef(ch, s), GVS_INVALID_SHAPE) << kind;
    CH_destroy(ch);
  }
  GmShapeFree(s);
  GV_RASCONSTRAINT below{};
  below.num_bands = -2;
  EXPECT_EQ(GVS_rasconstraint_sendable(&below), 0);
  below.num_bands = 2;
  EXPECT_EQ(GVS_rasconstraint_sendable(&below), 0);
  below.num_bands = -1;
  EXPECT_EQ(GVS_rasconstraint_sendable(&below), 1);
}

// ---- names set aside as they arrive ----

// Peer bytes in memory; each read notes how much the heap grew since the reading began.
struct Peer {
  Bytes bytes;
  size_t at = 0;
  size_t base = 0;
  size_t most = 0;
  void note() {
    const struct mallinfo2 m = mallinfo2();
    const size_t used = m.uordblks + m.hblkhd;
    most = std::max(most, used > base ? used - base : 0);
  }
  int32_t take(void* buffer, size_t count) {
    note();
    const size_t n = std::min(count, bytes.size() - at);
    std::memcpy(buffer, bytes.data() + at, n);
    at += n;
    return static_cast<int32_t>(n);
  }
  void start() {
    const struct mallinfo2 m = mallinfo2();
    base = m.uordblks + m.hblkhd;
  }
};

int32_t native_read(void* t, void* buffer, int32_t count) {
  Peer* p = static_cast<Peer*>(t);
  return p->take(buffer, static_cast<size_t>(count)) == count ? count : 0;
}
int32_t no_write(void*, const void*, int32_t) { return 0; }
// The XDR stream asks for whole buffers: a few bytes at a time come, as from a slow peer.
int xdr_read(void* t, void* buffer, int count) {
  const int32_t n = static_cast<Peer*>(t)->take(buffer, std::min<size_t>(static_cast<size_t>(count), 8));
  return n > 0 ? n : -1;
}
int xdr_no_write(void*, void*, int count) { return count; }

// A query description whose count announces the most names a reader takes, of which two
// arrive before the peer stops: what the reader set aside stays near what arrived.
TEST(PeerRecords, AnnouncedNamesAreSetAsideAsTheyArrive) {
  for (const bool tables : {false, true}) {
    SCOPED_TRACE(tables ? "table names" : "column names");
    Bytes native;
    if (tables) le32(native, 0);  // no columns, then the construct's tables
    le32(native, 32767);
    for (const char* name : {"a", "b"}) {
      le32(native, 2);
      native.push_back(uint8_t(name[0]));
      native.push_back(0);
    }
    Peer peer{native};
    gvb::native::Mover m{&peer, no_write, native_read};
    GV_QUERYINFO q{};
    peer.start();
    EXPECT_EQ(gvb::native::read_query_info(m, &q), GVB_CHANNEL_FAILURE);
    EXPECT_LT(peer.most, size_t{1} << 20);
    GVS_queryinfo_release(&q);

    Bytes items;
    if (tables) be32(items, 0);
    be32(items, 32767);
    for (const char* name : {"a", "b"}) xdr_text(items, name);
    Bytes framed;
    be32(framed, int32_t(0x80000000u | items.size()));
    framed.insert(framed.end(), items.begin(), items.end());
    Peer xpeer{framed};
    XDR x;
    xdrrec_create(&x, 4096, 4096, &xpeer, xdr_read, xdr_no_write);
    x.x_op = XDR_DECODE;
    xdrrec_skiprecord(&x);
    GV_QUERYINFO xq{};
    xpeer.start();
    EXPECT_EQ(XDR_read_query_info(&x, &xq), GVB_CHANNEL_FAILURE);
    EXPECT_LT(xpeer.most, size_t{1} << 20);
    GVS_queryinfo_release(&xq);
    xdr_destroy(&x);
  }
}

}  // namespace
