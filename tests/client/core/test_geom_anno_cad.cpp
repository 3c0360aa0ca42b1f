// Annotation and CAD records of the client: their edge cases as tables.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

#include "client/core/geom_test_support.h"
#include "system/cfeature.h"
#include "core/shp_common.h"
#include "include/gvb_shape.h"

namespace {

// Drives annotation and CAD records through the client calls, and reads the record's own fields
// where no call shows the state. Anno holds one annotation for a scope and converts to the raw
// handle, so it can be passed straight to the calls; point_in supplies the shapes used as leader
// and placement. Steps within a test build on the record left by earlier ones, so their order
// matters. Two tests end under a NoConnection object, where creating a record is expected to give
// -5.
struct Anno {
  GV_ANNO* a = nullptr;
  Anno() { EXPECT_EQ(GV_anno_create(&a), 0); }
  ~Anno() { GV_anno_free(a); }
  operator GV_ANNO*() const { return a; }
};

// The caller frees the shape. The checks are EXPECT because gtest's ASSERT can't be used in a
// function that returns a value.
GV_SHAPE* point_in(GV_COORDREF* ref, double x, double y) {
  GV_SHAPE* s = nullptr;
  EXPECT_EQ(GV_shape_create(ref, &s), 0);
  const GV_POINT p{x, y};
  EXPECT_EQ(GV_shape_generate_point(1, &p, nullptr, nullptr, s), 0);
  return s;
}

TEST(ClientAnnotation, NewRecordAndValueRanges) {
  Anno a;
  // The outputs start at values other than the expected defaults, so a getter that returns 0
  // without writing fails here.
  int32_t v = -1;
  char text[256] = "x";
  double first = -1, second = -1;
  ASSERT_EQ(GV_anno_get_justification(a, &v), 0);
  EXPECT_EQ(v, 7);
  ASSERT_EQ(GV_anno_get_level(a, &v), 0);
  EXPECT_EQ(v, 0);
  ASSERT_EQ(GV_anno_get_symbol(a, &v), 0);
  EXPECT_EQ(v, 0);
  ASSERT_EQ(GV_anno_get_text(a, text), 0);
  EXPECT_STREQ(text, "");
  ASSERT_EQ(GV_anno_get_alignment(a, &v), 0);
  EXPECT_EQ(v, 0);
  // Read from the fields, because the getter above answers alignment 0 even though there is no
  // alignment record; asking must not create one.
  EXPECT_EQ(a.a->leader, nullptr);
  EXPECT_EQ(a.a->placement, nullptr);
  EXPECT_EQ(a.a->alignment, nullptr);

  struct Case {
    const char* what;
    int (*set)(GV_ANNO*);
    int status;
  };
  static const Case cases[] = {
      {"254 characters", [](GV_ANNO* x) { return GV_anno_set_text(x, std::string(254, 't').c_str()); }, 0},
      {"255 characters", [](GV_ANNO* x) { return GV_anno_set_text(x, std::string(255, 't').c_str()); }, -66},
      {"null text", [](GV_ANNO* x) { return GV_anno_set_text(x, nullptr); }, -65},
      {"justification 0", [](GV_ANNO* x) { return GV_anno_set_justification(x, 0); }, -66},
      {"justification 10", [](GV_ANNO* x) { return GV_anno_set_justification(x, 10); }, -66},
      {"justification 9", [](GV_ANNO* x) { return GV_anno_set_justification(x, 9); }, 0},
      {"level -1", [](GV_ANNO* x) { return GV_anno_set_level(x, -1); }, -66},
      {"symbol -7", [](GV_ANNO* x) { return GV_anno_set_symbol(x, -7); }, 0},
      {"text size below 0", [](GV_ANNO* x) { return GV_anno_set_text_size(x, 1, -0.5); }, -66},
      {"text size NaN", [](GV_ANNO* x) { return GV_anno_set_text_size(x, NAN, 1); }, -66},
      {"alignment 5", [](GV_ANNO* x) { return GV_anno_set_alignment(x, 5); }, -66},
      {"null handle", [](GV_ANNO*) { return GV_anno_set_level(nullptr, 1); }, -71},
      {"null alignment out", [](GV_ANNO* x) { return GV_anno_get_alignment(x, nullptr); }, -66},
  };
  // All cases run on the same record, and the checks after the loop depend on what the accepted
  // and refused calls left in it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.set(a), c.status);
  }
  ASSERT_EQ(GV_anno_get_text(a, text), 0);
  EXPECT_EQ(std::strlen(text), 254u);  // the refused 255 left the 254 in place
  ASSERT_EQ(GV_anno_get_text_size(a, &first, &second), 0);
  // The pair (1, -0.5) was refused as a whole: storing the valid first size before checking the
  // second would leave 1 here.
  EXPECT_EQ(first, 0);
  ASSERT_NE(a.a->alignment, nullptr);  // the refused code left a record with code 0
  ASSERT_EQ(GV_anno_get_alignment(a, &v), 0);
  EXPECT_EQ(v, 0);
  // A damaged tag gets the same -71 as a null handle. The four bytes include the terminator, and
  // the tag is put back so that the destructor frees a valid record.
  std::memcpy(a.a->tag, "xxx", 4);
  EXPECT_EQ(GV_anno_set_level(a, 1), -71);
  std::memcpy(a.a->tag, "AnO", 4);
}

TEST(ClientAnnotation, LeaderAndPlacementShareOneReference) {
  GV_COORDREF *one = nullptr, *two = nullptr;
  ASSERT_EQ(GV_coordref_create(&one), 0);
  ASSERT_EQ(GV_coordref_create(&two), 0);
  ASSERT_EQ(GV_coordref_set_xy(one, 0, 0, 10), 0);
  // With this origin (6, 6) is stored as (6 - 5) * 10 = 10, the same units as (1, 1) in the first
  // reference, so stored coordinates alone can't tell the two apart.
  ASSERT_EQ(GV_coordref_set_xy(two, 5, 5, 10), 0);
  GV_SHAPE* leader = point_in(one, 1, 1);
  GV_SHAPE* placement = point_in(one, 2, 2);
  GV_SHAPE* foreign = point_in(two, 6, 6);
  GV_SHAPE* nil = nullptr;
  ASSERT_EQ(GV_shape_create(one, &nil), 0);
  Anno a;
  ASSERT_EQ(GV_anno_set_leader(a, leader), 0);
  ASSERT_EQ(GV_anno_set_placement(a, placement), 0);
  EXPECT_EQ(GV_anno_set_placement(a, foreign), -138);
  GV_SHAPE* got = nullptr;
  ASSERT_EQ(GV_shape_create(one, &got), 0);
  ASSERT_EQ(GV_anno_get_placement(a, got), 0);
  EXPECT_EQ(GV_shape_is_equal(got, placement), 1);  // the old placement stays
  EXPECT_EQ(GV_anno_set_leader(a, nullptr), -134);
  ASSERT_EQ(GV_anno_set_leader(a, nil), 0);  // a nil leader removes the leader
  EXPECT_EQ(a.a->leader, nullptr);
  // The shape still holds the placement from the call above, so nil here shows that a missing
  // leader clears the output.
  ASSERT_EQ(GV_anno_get_leader(a, got), 0);
  EXPECT_EQ(GV_shape_is_nil(got), 1);
  Anno copy;
  ASSERT_EQ(GV_anno_duplicate(a, copy), 0);
  ASSERT_NE(copy.a->placement, nullptr);
  // The two annotations are freed separately, so the duplicate needs a placement of its own.
  EXPECT_NE(copy.a->placement, a.a->placement);
  for (GV_SHAPE* s : {leader, placement, foreign, nil, got}) GV_shape_free(s);
  GV_coordref_free(one);
  GV_coordref_free(two);
  {
    // The inner block restores the connection before the destructors of both annotations run.
    geomtest::NoConnection off;
    GV_ANNO* none = nullptr;
    EXPECT_EQ(GV_anno_create(&none), -5);
    GV_anno_free(nullptr);  // nothing to do, with or without a connection
    EXPECT_EQ(GV_anno_set_level(a, 1), -5);
  }
}

TEST(ClientCad, RecordsAndBuffers) {
  GV_CAD* c = nullptr;
  EXPECT_EQ(GV_cad_create(nullptr), -65);
  ASSERT_EQ(GV_cad_create(&c), 0);
  EXPECT_EQ(c->length, 0);
  EXPECT_EQ(c->size, 0);
  EXPECT_EQ(c->data, nullptr);
  ASSERT_EQ(GVS_cad_allocate_buffer(c, 100), 0);
  for (int i = 0; i < 100; ++i) c->data[i] = static_cast<unsigned char>(i);
  // A request below the current size succeeds and keeps the 100 bytes; the buffer doesn't shrink.
  ASSERT_EQ(GVS_cad_allocate_buffer(c, 50), 0);
  EXPECT_EQ(c->size, 100);
  ASSERT_EQ(GVS_cad_allocate_buffer(c, 200), 0);
  EXPECT_EQ(c->size, 200);
  // Growing must carry the old contents over, which the pattern written above makes visible.
  for (int i = 0; i < 100; ++i) ASSERT_EQ(c->data[i], i);
  EXPECT_EQ(c->length, 0);  // growing never changes the length
  EXPECT_EQ(GVS_cad_allocate_buffer(nullptr, 10), -125);
  // A wrong tag is refused like a null record, and is restored before the free.
  std::memcpy(c->tag, "dAc", 4);
  EXPECT_EQ(GVS_cad_allocate_buffer(c, 10), -125);
  std::memcpy(c->tag, "CaD", 4);
  GV_cad_free(c);
  GV_cad_free(nullptr);
  geomtest::NoConnection off;
  GV_CAD* none = nullptr;
  EXPECT_EQ(GV_cad_create(&none), -5);
}

}  // namespace
