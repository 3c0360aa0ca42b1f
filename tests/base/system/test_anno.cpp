/*
 * Checks the annotation record and its C functions: creation defaults, tag checks, attached leader
 * and placement shapes, deep copying, size accounting and the alignment record. Small factories
 * hand back owning pointers, so records and shapes are released even when a failed assertion
 * leaves a test early. The tests work directly on the record's fields and compare return codes as
 * plain numbers. Shapes passed to the setters stay the property of the test, because the record
 * takes copies, and shapes attached to one record must agree on their coordinate reference.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "system/anno.h"

namespace {

struct AnnoDeleter {
  void operator()(anno* a) const { GVS_anno_free(a); }
};
using AnnoPtr = std::unique_ptr<anno, AnnoDeleter>;

struct ShapeDeleter {
  void operator()(GmShape* s) const { GmShapeFree(s); }
};
using ShapePtr = std::unique_ptr<GmShape, ShapeDeleter>;

AnnoPtr make_anno() {
  anno* a = nullptr;
  // EXPECT is used because ASSERT returns without a value and cannot stand in a function with a
  // result. The null start value leaves the smart pointer nothing to free if creation does not
  // fill it.
  EXPECT_EQ(GVS_anno_create(&a), 0);
  return AnnoPtr(a);
}

ShapePtr make_shape(const std::vector<GmPoint>& pts, double units = 0, int16_t entity = GM_LINE) {
  GmCoordRef* ref = nullptr;
  // With units of 0 the reference stays null and the shape is created without one. A positive
  // value gives origin (0, 0) and that scale, which lets a test build shapes that disagree.
  if (units > 0) {
    EXPECT_EQ(GmCoordRefCreate(&ref), 0);
    EXPECT_EQ(GmCoordRefSetXY(ref, 0, 0, units), 0);
  }
  GmShape* s = nullptr;
  EXPECT_EQ(GmShapeCreate(ref, &s), 0);
  GmCoordRefFree(ref);
  EXPECT_EQ(GmsShapeAllocate(s, static_cast<int32_t>(pts.size()), 0, 0), 0);
  if (!pts.empty()) std::memcpy(s->pts, pts.data(), sizeof(GmPoint) * pts.size());
  // The points are copied straight into the shape's array, so its count and entity have to be set
  // by hand. An empty list becomes a nil shape, the form that removes a leader.
  s->numofpts = static_cast<int32_t>(pts.size());
  s->entity = pts.empty() ? GM_NIL : entity;
  return ShapePtr(s);
}

TEST(Anno, NewRecordDefaults) {
  auto a = make_anno();
  EXPECT_EQ(std::memcmp(a->tag, "AnO", 4), 0);
  EXPECT_EQ(a->justification, 7);
  EXPECT_EQ(a->leader, nullptr);
  EXPECT_EQ(a->placement, nullptr);
  EXPECT_EQ(a->alignment, nullptr);
  EXPECT_EQ(GVS_anno_size(a.get()), 320);
  EXPECT_EQ(GVS_anno_info_ok(a.get()), 0);
  EXPECT_EQ(GVS_anno_create(nullptr), -65);
}

TEST(Anno, RecordChecksLookAtTheTag) {
  anno record;
  ASSERT_EQ(GVS_initialize_anno(&record), 0);
  EXPECT_EQ(GVS_anno_info_ok(&record), 0);
  // Four bytes are copied, so the terminating zero belongs to the tag as well.
  std::memcpy(record.tag, "aNo", 4);
  EXPECT_EQ(GVS_anno_info_ok(&record), -71);
  EXPECT_EQ(GVS_anno_size(&record), 0);
  EXPECT_EQ(GVS_anno_info_ok(nullptr), -71);
  auto shape = make_shape({{1, 1}, {2, 2}});
  EXPECT_EQ(GVS_anno_set_leader(&record, shape.get()), -71);
  EXPECT_EQ(GVS_anno_set_placement(nullptr, shape.get()), -71);
}

TEST(Anno, LeaderIsACopyAndANilShapeRemovesIt) {
  auto a = make_anno();
  auto line = make_shape({{1, 1}, {2, 2}});
  ASSERT_EQ(GVS_anno_set_leader(a.get(), line.get()), 0);
  ASSERT_NE(a->leader, nullptr);
  EXPECT_NE(a->leader, line.get());
  line->pts[0].x = 50;
  EXPECT_EQ(a->leader->pts[0].x, 1);

  // A null shape is an error and keeps the present leader; removal takes a nil shape instead.
  EXPECT_EQ(GVS_anno_set_leader(a.get(), nullptr), -134);
  ASSERT_NE(a->leader, nullptr);
  auto nil = make_shape({});
  EXPECT_EQ(GVS_anno_set_leader(a.get(), nil.get()), 0);
  EXPECT_EQ(a->leader, nullptr);
}

TEST(Anno, ShapesMustShareTheCoordinateReference) {
  auto a = make_anno();
  auto placement = make_shape({{5, 5}}, 100, GM_POINT);
  ASSERT_EQ(GVS_anno_set_placement(a.get(), placement.get()), 0);

  auto same = make_shape({{1, 1}, {2, 2}}, 100);
  auto other = make_shape({{7, 7}, {8, 8}}, 1000);
  ASSERT_EQ(GVS_anno_set_leader(a.get(), same.get()), 0);
  EXPECT_EQ(GVS_anno_set_leader(a.get(), other.get()), -138);
  ASSERT_NE(a->leader, nullptr);
  EXPECT_EQ(a->leader->pts[0].x, 1);  // left unchanged

  EXPECT_EQ(GVS_anno_set_placement(a.get(), other.get()), -138);
  EXPECT_EQ(a->placement->pts[0].x, 5);
}

TEST(Anno, CopyIsDeepAndFollowsWhatTheSourceLacks) {
  auto source = make_anno();
  source->level = 4;
  source->symbol = -9;
  source->justification = 2;
  source->text_size[1] = 3.5;
  source->offset[0] = -1;
  std::strcpy(source->text, "river");
  auto leader = make_shape({{1, 1}, {2, 2}});
  ASSERT_EQ(GVS_anno_set_leader(source.get(), leader.get()), 0);

  auto target = make_anno();
  // The target starts with two parts that the source lacks, so the copy has to remove them and not
  // merge the records.
  ASSERT_EQ(GVS_anno_alignment_alloc(&target->alignment), 0);
  auto placement = make_shape({{3, 3}}, 0, GM_POINT);
  ASSERT_EQ(GVS_anno_set_placement(target.get(), placement.get()), 0);

  ASSERT_EQ(GVS_anno_copy(source.get(), target.get()), 0);
  EXPECT_EQ(target->level, 4);
  EXPECT_EQ(target->symbol, -9);
  EXPECT_EQ(target->justification, 2);
  EXPECT_EQ(target->text_size[1], 3.5);
  EXPECT_EQ(target->offset[0], -1);
  EXPECT_STREQ(target->text, "river");
  EXPECT_EQ(target->alignment, nullptr);
  EXPECT_EQ(target->placement, nullptr);
  ASSERT_NE(target->leader, nullptr);
  EXPECT_NE(target->leader, source->leader);
  EXPECT_EQ(target->leader->numofpts, 2);

  // And the other way: an alignment record is copied, not shared.
  ASSERT_EQ(GVS_anno_alignment_alloc(&source->alignment), 0);
  source->alignment->alignment = 4;
  ASSERT_EQ(GVS_anno_copy(source.get(), target.get()), 0);
  ASSERT_NE(target->alignment, nullptr);
  EXPECT_NE(target->alignment, source->alignment);
  EXPECT_EQ(target->alignment->alignment, 4);
}

TEST(Anno, SizeCountsShapeCapacityAndAlignment) {
  auto a = make_anno();
  auto leader = make_shape({{0, 0}, {1, 1}});
  ASSERT_EQ(GmsShapeAllocate(leader.get(), 10, 1, 0), 0);
  auto placement = make_shape({{5, 5}}, 0, GM_POINT);
  ASSERT_EQ(GVS_anno_set_leader(a.get(), leader.get()), 0);
  ASSERT_EQ(GVS_anno_set_placement(a.get(), placement.get()), 0);
  // The copy holds as many points as the shape; give the leader its 10-point capacity back.
  ASSERT_EQ(GmsShapeAllocate(a->leader, 10, 0, 0), 0);
  // The record takes 320 bytes and a shape 224 plus its arrays. The leader has room for 10 points
  // of 8 bytes and 10 z values of 4, which is 120; the placement has one point, 8. Together that
  // is 896, and the alignment record adds 104.
  EXPECT_EQ(GVS_anno_size(a.get()), 320 + (224 + 120) + (224 + 8));
  ASSERT_EQ(GVS_anno_alignment_alloc(&a->alignment), 0);
  EXPECT_EQ(GVS_anno_size(a.get()), 896 + 104);
}

TEST(Anno, AlignmentFreeClearsThePointer) {
  anno_alignment* alignment = nullptr;
  ASSERT_EQ(GVS_anno_alignment_alloc(&alignment), 0);
  ASSERT_NE(alignment, nullptr);
  EXPECT_EQ(alignment->alignment, 0);
  EXPECT_EQ(GVS_anno_alignment_free(&alignment), 0);
  EXPECT_EQ(alignment, nullptr);
  EXPECT_EQ(GVS_anno_alignment_free(nullptr), 0);
  EXPECT_EQ(GVS_anno_alignment_alloc(nullptr), -65);
  EXPECT_EQ(GVS_anno_free(nullptr), 0);
}

}  // namespace
