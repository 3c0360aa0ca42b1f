// Point and shape tables: their edge cases, searches with spatial filters, and the concurrency
// policies, including policy changes that cannot be made safely (refused, old lock kept).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>
#include <vector>

#include "client/core/geom_test_support.h"
#include "system/gvs_filter.h"
#include "core/ptab_ptable.h"
#include "core/shp_common.h"
#include "core/stab_stable.h"
#include "include/gvb_shape.h"

namespace {

using geomtest::Ref;
using geomtest::square;

// Runs f on another thread and returns its status.
template <class F>
int elsewhere(F&& f) {
  int rc = 0;
  std::thread t([&] { rc = f(); });
  t.join();
  return rc;
}

struct Collected {
  std::vector<int32_t> batches;
  std::vector<GV_PTABLE_POINT> points;
};

void collect(void* value, GV_PTABLE_POINT* points, int32_t count) {
  auto* c = static_cast<Collected*>(value);
  c->batches.push_back(count);
  c->points.insert(c->points.end(), points, points + count);
}

TEST(PointTable, GridMasksSnapsAndRanges) {
  Ref ref;
  struct Grid {
    GV_ENVELOPE envelope;
    int32_t order;
  };
  for (const Grid& g : {Grid{{0, 0, 5, 1000}, 5}, Grid{{0, 0, 1000, 1000}, 20}, Grid{{10, 10, 30, 11}, 1}}) {
    GV_PTABLE* t = nullptr;
    ASSERT_EQ(GV_ptable_create(&g.envelope, ref, &t), 0);
    EXPECT_EQ(t->order, g.order);
    GV_ptable_free(t);
  }
  const GV_ENVELOPE flat{0, 0, 100, 0};
  GV_PTABLE* t = nullptr;
  EXPECT_EQ(GV_ptable_create(&flat, ref, &t), -58);
  const GV_ENVELOPE e{0, 0, 100, 100};
  ASSERT_EQ(GV_ptable_create(&e, ref, &t), 0);

  const GV_POINT p{10, 10};
  ASSERT_EQ(GV_ptable_add_point(t, &p, nullptr, 1, 1), 0);
  ASSERT_EQ(GV_ptable_add_point(t, &p, nullptr, 1, 2), 0);
  Collected c;
  ASSERT_EQ(GV_ptable_get(t, nullptr, 0, collect, &c), 1);
  EXPECT_EQ(c.points[0].mask, 3);
  ASSERT_EQ(GV_ptable_delete_point(t, &p, nullptr, 1, 1), 0);
  c = {};
  ASSERT_EQ(GV_ptable_get(t, nullptr, 0, collect, &c), 1);
  EXPECT_EQ(c.points[0].mask, 2);
  ASSERT_EQ(GV_ptable_delete_point(t, &p, nullptr, 1, 0), 0);
  EXPECT_EQ(GV_ptable_get(t, nullptr, 0, collect, &c), 0);

  // Snapping: tolerance 0 finds only the exact point; one at exactly the tolerance is found.
  const GV_POINT at{50, 50}, off{51, 50}, far{53, 54}, outside{500, 500};
  ASSERT_EQ(GV_ptable_add_point(t, &at, nullptr, 1, 1), 0);
  GV_PTABLE_POINT found{};
  EXPECT_EQ(GV_ptable_snap(t, &at, 0, 0, 0, &found, 0), 1);
  EXPECT_EQ(GV_ptable_snap(t, &off, 0, 0, 0, &found, 0), 0);
  EXPECT_EQ(found.x, 51);  // the given location with mask 0 when nothing is found
  EXPECT_EQ(found.mask, 0);
  EXPECT_EQ(GV_ptable_snap(t, &far, 0, 5, 0, &found, 0), 1);
  EXPECT_EQ(found.x, 50);
  EXPECT_EQ(found.mask, 1);
  EXPECT_EQ(GV_ptable_snap(t, &outside, 0, 1000, 0, &found, 0), 0);
  EXPECT_EQ(GV_ptable_snap(t, &far, 0, 5, 2, &found, 0), 0);  // no shared mask bit

  // Outside the envelope: ignored by add and delete. NaN: refused, nothing added.
  ASSERT_EQ(GV_ptable_add_point(t, &outside, nullptr, 1, 1), 0);
  const GV_POINT bad[2] = {{20, 20}, {NAN, 1}};
  EXPECT_EQ(GV_ptable_add_point(t, bad, nullptr, 2, 1), -139);
  EXPECT_EQ(GV_ptable_add_point(t, bad, nullptr, 0, 1), -66);
  c = {};
  EXPECT_EQ(GV_ptable_get(t, nullptr, 0, collect, &c), 1);

  // 2500 points come back in batches of 1000, 1000 and 500.
  std::vector<GV_POINT> many;
  for (int i = 0; i < 50; ++i)
    for (int j = 0; j < 50; ++j) many.push_back(GV_POINT{i * 2.0, j * 2.0 + 1});
  ASSERT_EQ(GV_ptable_add_point(t, many.data(), nullptr, 2500, 4), 0);
  c = {};
  EXPECT_EQ(GV_ptable_get(t, nullptr, 4, collect, &c), 2500);
  EXPECT_EQ(c.batches, (std::vector<int32_t>{1000, 1000, 500}));
  const GV_ENVELOPE window{0, 0, 9, 9};
  c = {};
  EXPECT_EQ(GV_ptable_get(t, &window, 4, collect, &c), 25);

  // A shape's points, in the table's reference only.
  GV_SHAPE* s = square(ref, 60, 60, 10);
  ASSERT_EQ(GV_ptable_add_shape(t, s, 8), 0);
  c = {};
  EXPECT_EQ(GV_ptable_get(t, nullptr, 8, collect, &c), 4);
  Ref other(0, 0, 10);
  GV_SHAPE* foreign = square(other, 6, 6, 1);
  EXPECT_EQ(GV_ptable_add_shape(t, foreign, 8), -138);
  EXPECT_EQ(GV_ptable_add_shape(t, nullptr, 8), -134);
  GV_shape_free(s);
  GV_shape_free(foreign);
  GV_ptable_free(t);
  EXPECT_EQ(GV_ptable_get(nullptr, nullptr, 0, collect, &c), -65);
}

TEST(PointTable, ConcurrencyPolicies) {
  Ref ref;
  const GV_ENVELOPE e{0, 0, 100, 100};
  GV_PTABLE* t = nullptr;
  ASSERT_EQ(GV_ptable_create(&e, ref, &t), 0);
  const GV_POINT p{1, 1};
  EXPECT_EQ(GV_ptable_set_concurrency(t, 4), -66);
  ASSERT_EQ(GV_ptable_set_concurrency(t, 1), 0);
  EXPECT_EQ(GV_ptable_add_point(t, &p, nullptr, 1, 1), 0);
  EXPECT_EQ(elsewhere([&] { return GV_ptable_add_point(t, &p, nullptr, 1, 1); }), -115);
  ASSERT_EQ(GV_ptable_set_concurrency(t, 2), 0);
  // Busy while this thread is inside a call (the range query's callback runs under the lock).
  struct Probe {
    GV_PTABLE* t = nullptr;
    int other = 0;
    int again = 0;
  } probe;
  probe.t = t;
  const auto inside = [](void* v, GV_PTABLE_POINT*, int32_t) {
    auto* pr = static_cast<Probe*>(v);
    const GV_POINT q{2, 2};
    pr->other = elsewhere([&] { return GV_ptable_add_point(pr->t, &q, nullptr, 1, 1); });
    pr->again = GV_ptable_add_point(pr->t, &q, nullptr, 1, 1);  // the owner is admitted again
  };
  ASSERT_EQ(GV_ptable_get(t, nullptr, 0, inside, &probe), 1);
  EXPECT_EQ(probe.other, -116);
  EXPECT_EQ(probe.again, 0);
  EXPECT_EQ(elsewhere([&] { return GV_ptable_add_point(t, &p, nullptr, 1, 1); }), 0);
  GV_ptable_free(t);
}

// A policy change whose lock object cannot be made keeps the old policy and lock; a change
// while another thread waits for the table is refused, and the waiting thread goes on.
TEST(TableLocks, ChangesThatCannotBeMadeSafelyAreRefused) {
  Ref ref;
  const GV_ENVELOPE e{0, 0, 100, 100};
  GV_PTABLE* t = nullptr;
  ASSERT_EQ(GV_ptable_create(&e, ref, &t), 0);
  const GV_POINT p{1, 1};
  ASSERT_EQ(GV_ptable_set_concurrency(t, 1), 0);
  geomtest::failing_creations = 1;
  EXPECT_EQ(GV_ptable_set_concurrency(t, 2), -109);
  EXPECT_EQ(elsewhere([&] { return GV_ptable_add_point(t, &p, nullptr, 1, 1); }), -115);  // still bound
  EXPECT_EQ(GV_ptable_add_point(t, &p, nullptr, 1, 1), 0);

  ASSERT_EQ(GV_ptable_set_concurrency(t, 3), 0);
  struct Probe {
    GV_PTABLE* t = nullptr;
    std::thread waiter;
    std::atomic<int> waiter_status{1};
    int change = 0;
  } probe;
  probe.t = t;
  // Inside a query (policy 3 held), another thread comes to wait; a change is then refused.
  const auto hold = [](void* v, GV_PTABLE_POINT*, int32_t) {
    auto* pr = static_cast<Probe*>(v);
    pr->waiter = std::thread([pr] {
      const GV_POINT q{3, 3};
      pr->waiter_status = GV_ptable_add_point(pr->t, &q, nullptr, 1, 1);
    });
    for (int i = 0; i < 400 && pr->t->lock.callers() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    pr->change = GV_ptable_set_concurrency(pr->t, 0);
  };
  ASSERT_EQ(GV_ptable_get(t, nullptr, 0, hold, &probe), 1);
  probe.waiter.join();
  EXPECT_EQ(probe.change, -116);
  EXPECT_EQ(probe.waiter_status, 0);
  EXPECT_EQ(GV_ptable_set_concurrency(t, 0), 0);  // alone, the change goes through
  GV_ptable_free(t);
}

}  // namespace
