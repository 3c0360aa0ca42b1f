// Shape tables: envelope and slot edge cases, searches with spatial filters checked against the
// shape calls, deleting the reported shape from the callback, and the concurrency policies.
#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

#include "client/core/geom_test_support.h"
#include "system/gvs_filter.h"
#include "core/shp_common.h"
#include "core/stab_stable.h"
#include "include/gvb_shape.h"

namespace {

using geomtest::Ref;
using geomtest::square;

// Fields not set here stay zero. The record holds the caller's pointers, so shape and text have to
// outlive the searches that use it. Truth 0 selects the shapes that fail the test.
GVS_SEARCH_FILTER filter(GV_SHAPE* shape, int32_t method, int32_t truth = 1, char* text = nullptr) {
  GVS_SEARCH_FILTER f{};
  f.filter_type = GV_SHAPE_FILTER;
  f.shape = shape;
  f.method = method;
  f.truth = truth;
  f.relation_text = text;
  return f;
}

// State handed to record through the search's void pointer. The ids form a set, so neither
// reporting order nor repeats affect a comparison. delete_status starts at 1 to tell "no deletion
// tried" from the success status 0.
struct Found {
  std::set<int32_t> ids;
  GV_STABLE* table = nullptr;
  int32_t delete_id = -1;  // id whose shape the callback deletes with id 0
  int delete_status = 1;
};

// Returns 1 so that the search goes on: the search without filters below collects 100 ids this
// way.
int record(void* v, GV_SHAPE*, int32_t id, int32_t, int16_t, int32_t*) {
  auto* f = static_cast<Found*>(v);
  f->ids.insert(id);
  // Id 0 stands for the shape being reported; outside a callback the same call gives -14. The
  // default delete_id of -1 matches no stored id, so table may then stay null.
  if (id == f->delete_id) f->delete_status = GV_stable_delete_shape(f->table, 0);
  return 1;
}

TEST(ShapeTable, EnvelopeSlotsAndIds) {
  Ref ref;
  GV_STABLE* t = nullptr;
  const GV_ENVELOPE flat{10, 0, 10, 100};
  EXPECT_EQ(GV_stable_create(&flat, ref, &t), -58);
  const GV_ENVELOPE e{0, 0, 1000, 1000};
  ASSERT_EQ(GV_stable_create(&e, ref, &t), 0);
  EXPECT_EQ(GV_stable_size(t), 4296);
  // edge spans 990 to 1000 and ends exactly on the envelope's border, which is accepted; across
  // reaches 1005 and is refused.
  GV_SHAPE* edge = square(ref, 990, 990, 10);
  GV_SHAPE* across = square(ref, 995, 995, 10);
  EXPECT_EQ(GV_stable_add_shape(t, edge, 1, 0), 0);
  EXPECT_EQ(GV_stable_add_shape(t, across, 2, 0), -58);
  EXPECT_EQ(GV_stable_add_shape(t, edge, 0, 0), -66);
  // The growth caused by one square: 112 bytes plus five points of 8, as the closed ring repeats
  // its first corner, 152 in all.
  const int32_t one = GV_stable_size(t) - 4296;
  EXPECT_EQ(one, 112 + 5 * 8);
  // Id 1 is already stored, so ids 2 to 256 fill exactly 256 slots and the next add has to grow
  // the table.
  for (int32_t id = 2; id <= 256; ++id) ASSERT_EQ(GV_stable_add_shape(t, edge, id, 0), 0);
  EXPECT_EQ(t->slots.size(), 256u);
  const int32_t before = GV_stable_size(t);
  ASSERT_EQ(GV_stable_add_shape(t, edge, 257, 0), 0);
  EXPECT_EQ(t->slots.size(), 512u);
  EXPECT_EQ(GV_stable_size(t), before + 4096 + one);
  EXPECT_EQ(GV_stable_get_num_shapes(t), 257);

  // The same id twice: both kept; get and delete find the lower slot.
  GV_SHAPE* other = square(ref, 0, 0, 20);
  ASSERT_EQ(GV_stable_add_shape(t, other, 1, 77), 0);
  GV_SHAPE* held = nullptr;
  int32_t value = 0;
  ASSERT_EQ(GV_stable_get_shape(t, 1, &held, &value), 0);
  EXPECT_EQ(GV_shape_is_equal(held, edge), 1);
  EXPECT_EQ(value, 0);
  GV_shape_free(held);  // a table's copy is read-only: still there
  ASSERT_EQ(GV_stable_get_shape(t, 1, &held, nullptr), 0);
  EXPECT_EQ(GV_shape_is_equal(held, edge), 1);
  ASSERT_EQ(GV_stable_delete_shape(t, 1), 0);
  ASSERT_EQ(GV_stable_get_shape(t, 1, &held, &value), 0);
  EXPECT_EQ(value, 77);
  EXPECT_EQ(GV_stable_delete_shape(t, 999), -22);
  EXPECT_EQ(GV_stable_delete_shape(t, 0), -14);
  EXPECT_EQ(t->hint, 0);  // the freed first slot is used next
  ASSERT_EQ(GV_stable_add_shape(t, edge, 500, 0), 0);
  EXPECT_EQ(t->slots[0].id, 500);
  GV_ENVELOPE extent{};
  ASSERT_EQ(GV_stable_get_extent(t, &extent), 0);
  EXPECT_EQ(extent.maxx, 1000);
  for (GV_SHAPE* s : {edge, across, other}) GV_shape_free(s);
  GV_stable_free(t);
}

TEST(ShapeTable, SearchesAgreeWithTheShapeCalls) {
  Ref ref;
  GV_STABLE* t = nullptr;
  const GV_ENVELOPE e{0, 0, 1000, 1000};
  ASSERT_EQ(GV_stable_create(&e, ref, &t), 0);
  std::vector<GV_SHAPE*> shapes;
  for (int i = 0; i < 10; ++i)
    for (int j = 0; j < 10; ++j) {
      shapes.push_back(square(ref, i * 100 + 10, j * 100 + 10, 50));
      // Ids follow the push order as index + 1, which the comparison loop relies on: i = 1, j = 1
      // is shapes[11], id 12, spanning 110 to 160 both ways.
      ASSERT_EQ(GV_stable_add_shape(t, shapes.back(), i * 10 + j + 1, 0), 0);
    }
  Found all;
  ASSERT_EQ(GV_stable_search(t, 0, nullptr, record, &all), 0);
  EXPECT_EQ(all.ids.size(), 100u);

  // The window spans 150 to 450. On each axis the squares from 110 and 410 cross its border and
  // those from 210 and 310 lie inside, so 16 squares meet it, 4 of them (ids 23, 24, 33, 34) are
  // within it, and the truth 0 case keeps the other 84.
  GV_SHAPE* window = square(ref, 150, 150, 300);
  GV_SHAPE* outside = square(ref, 2000, 2000, 10);
  char relation[] = "OVERLAPS | CONTAINS";
  struct Case {
    const char* what;
    GVS_SEARCH_FILTER f;
    int (*expected)(const GV_SHAPE* window, const GV_SHAPE* feature);
  };
  const Case cases[] = {
      {"interiors meet", filter(window, SM_AI), [](const GV_SHAPE* w, const GV_SHAPE* f) {
         return !GV_shape_is_disjoint(w, f) && !GV_shape_is_touching(w, f) ? 1 : 0;
       }},
      {"feature within the window", filter(window, SM_SC),
       [](const GV_SHAPE* w, const GV_SHAPE* f) { return GV_shape_is_within(f, w); }},
      {"not meeting", filter(window, SM_AI, 0), [](const GV_SHAPE* w, const GV_SHAPE* f) {
         return GV_shape_is_disjoint(w, f) || GV_shape_is_touching(w, f) ? 1 : 0;
       }},
      {"relation text", filter(window, SM_CBM, 1, relation), [](const GV_SHAPE* w, const GV_SHAPE* f) {
         return GV_shape_is_overlapping(w, f) || GV_shape_is_containing(w, f) ? 1 : 0;
       }},
      {"envelopes", filter(window, SM_ENVP), [](const GV_SHAPE* w, const GV_SHAPE* f) {
         GV_ENVELOPE a{}, b{};
         GV_shape_get_extent(w, 0, &a);
         GV_shape_get_extent(f, 0, &b);
         // The comparisons are closed, so envelopes that merely touch count as meeting, unlike in
         // the first case.
         return a.minx <= b.maxx && b.minx <= a.maxx && a.miny <= b.maxy && b.miny <= a.maxy ? 1 : 0;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Found found;
    ASSERT_EQ(GV_stable_search(t, 1, &c.f, record, &found), 0);
    std::set<int32_t> expected;
    for (size_t k = 0; k < shapes.size(); ++k)
      if (c.expected(window, shapes[k])) expected.insert(static_cast<int32_t>(k + 1));
    // Two empty sets would also compare equal, so each case has to select something.
    EXPECT_FALSE(expected.empty());
    EXPECT_EQ(found.ids, expected);
  }
  const GVS_SEARCH_FILTER none = filter(outside, SM_AI);
  Found nothing;
  EXPECT_EQ(GV_stable_search(t, 1, &none, record, &nothing), 0);
  EXPECT_TRUE(nothing.ids.empty());
  // Each refusal below has its own status: an unaccepted method, a relation method without text, a
  // missing shape, text that does not parse, and a negative filter count.
  GVS_SEARCH_FILTER bad = filter(window, 14);
  EXPECT_EQ(GV_stable_search(t, 1, &bad, record, &nothing), -30);
  bad = filter(window, SM_CBM);
  EXPECT_EQ(GV_stable_search(t, 1, &bad, record, &nothing), -119);
  bad = filter(nullptr, SM_AI);
  EXPECT_EQ(GV_stable_search(t, 1, &bad, record, &nothing), -27);
  char broken[] = "WITHIN AND (";
  bad = filter(window, SM_CBM, 1, broken);
  EXPECT_EQ(GV_stable_search(t, 1, &bad, record, &nothing), -217);
  EXPECT_EQ(GV_stable_search(t, -1, nullptr, record, &nothing), -66);

  // Deleting the reported shape from within the callback (policy 3 admits its owner again).
  ASSERT_EQ(GV_stable_set_concurrency(t, 3), 0);
  Found deleting;
  deleting.table = t;
  deleting.delete_id = 12;
  ASSERT_EQ(GV_stable_search(t, 0, nullptr, record, &deleting), 0);
  EXPECT_EQ(deleting.delete_status, 0);
  EXPECT_EQ(GV_stable_get_num_shapes(t), 99);
  GV_SHAPE* gone = nullptr;
  EXPECT_EQ(GV_stable_get_shape(t, 12, &gone, nullptr), -22);
  // The search is over, so id 0 names no shape again.
  EXPECT_EQ(GV_stable_delete_shape(t, 0), -14);
  // Policy 1 binds the table to this thread.
  ASSERT_EQ(GV_stable_set_concurrency(t, 1), 0);
  int other = 0;
  std::thread([&] { other = GV_stable_get_num_shapes(t); }).join();
  EXPECT_EQ(other, -117);
  for (GV_SHAPE* s : shapes) GV_shape_free(s);
  GV_shape_free(window);
  GV_shape_free(outside);
  GV_stable_free(t);
}

}  // namespace
