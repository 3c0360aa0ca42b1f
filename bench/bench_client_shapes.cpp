// The client's shape calls against GEOS called directly on the same shapes: 100,000 relation
// tests (the six two-shape predicates in turn, and the relation finder beside them) and 10,000
// unions, between 20-sided polygons that mostly overlap. GEOS direct works on geometries made
// beforehand from the same coordinates (the fastest way it offers); the client calls start from
// the shapes. Prints calls per second; the relation tests that hold (each test's place) are
// compared with GEOS's, and the finder's and the unions' calls must all succeed; the last line
// is the relation tests, ours against GEOS.
#define GEOS_USE_ONLY_R_API
#include <geos_c.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "bench_compare.h"
#include "core/clnt_locks.h"
#include "include/gvb_shape.h"

// The geometry calls ask whether the process holds a connection; the benchmark measures the
// geometry, so it answers yes itself. Lock objects are not used here.
extern "C" {
int GVS_any_connections(void) { return 0; }
int GVS_Mutex_Create(int32_t, void*, GVS_Mutex**) { return -109; }
int GVS_Mutex_Destroy(GVS_Mutex*) { return -65; }
int GVS_Mutex_Lock(GVS_Mutex*) { return -65; }
int GVS_Mutex_TryLock(GVS_Mutex*) { return -65; }
int GVS_Mutex_UnLock(GVS_Mutex*) { return -65; }
int GVS_ThreadLock_Create(GVS_ThreadLock**) { return -109; }
int GVS_ThreadLock_Destroy(GVS_ThreadLock*) { return -65; }
int GVS_ThreadLock_Check(GVS_ThreadLock*) { return -2; }
}

namespace {

constexpr int kRelations = 100000;
constexpr int kUnions = 10000;
constexpr int kPairs = 1000;
constexpr int kRounds = 3;
using Clock = std::chrono::steady_clock;

void fail(const char* what) {
  std::fprintf(stderr, "bench_client_shapes: %s\n", what);
  std::exit(1);
}

std::vector<GV_POINT> ring(double cx, double cy, double radius, int sides, double turn) {
  std::vector<GV_POINT> r;
  for (int i = 0; i < sides; ++i) {
    const double a = turn + 2 * M_PI * i / sides;
    r.push_back(GV_POINT{cx + radius * std::cos(a), cy + radius * std::sin(a)});
  }
  r.push_back(r.front());
  return r;
}

GEOSGeometry* to_geos(GEOSContextHandle_t h, const GV_SHAPE* s) {
  int32_t n = 0;
  if (GV_shape_get_num_points(s, 0, 0, &n) != 0) fail("points");
  std::vector<GV_POINT> p(static_cast<size_t>(n));
  if (GV_shape_get_all_points(s, 0, nullptr, nullptr, p.data(), nullptr, nullptr) != 0) fail("points");
  // Same coordinates as the shape's grid (units 1, origin 0).
  GEOSCoordSequence* seq = GEOSCoordSeq_copyFromBuffer_r(h, &p[0].x, static_cast<unsigned>(n), 0, 0);
  return GEOSGeom_createPolygon_r(h, GEOSGeom_createLinearRing_r(h, seq), nullptr, 0);
}

// The best rate of the rounds; the last round's result (a count, or the answer it filled).
template <class F, class Result>
double best_rate(int calls, F&& run, Result& result) {
  double best = 0;
  for (int r = 0; r < kRounds; ++r) {
    result = Result{};
    const auto start = Clock::now();
    run(result);
    const double s = std::chrono::duration<double>(Clock::now() - start).count();
    best = std::max(best, calls / s);
  }
  return best;
}

}  // namespace

int main() {
  GEOSContextHandle_t h = GEOS_init_r();
  GV_COORDREF* ref = nullptr;
  if (GV_coordref_create(&ref) != 0 || GV_coordref_set_xy(ref, 0, 0, 1) != 0) fail("reference");
  std::mt19937 rng(45);
  std::uniform_real_distribution<double> where(10000, 990000), offset(-900, 900), size(400, 800), turn(0, 1);
  std::vector<GV_SHAPE*> a, b;
  std::vector<GEOSGeometry*> ga, gb;
  for (int i = 0; i < kPairs; ++i) {
    const double x = where(rng), y = where(rng);
    for (auto* list : {&a, &b}) {
      GV_SHAPE* s = nullptr;
      const auto r = ring(x + (list == &b ? offset(rng) : 0), y + (list == &b ? offset(rng) : 0), size(rng), 20, turn(rng));
      if (GV_shape_create(ref, &s) != 0 ||
          GV_shape_generate_polygon(static_cast<int32_t>(r.size()), 1, nullptr, r.data(), nullptr, nullptr, s) != 0)
        fail("shape");
      list->push_back(s);
    }
    ga.push_back(to_geos(h, a.back()));
    gb.push_back(to_geos(h, b.back()));
  }

  using Ours = int (*)(const GV_SHAPE*, const GV_SHAPE*);
  using Direct = char (*)(GEOSContextHandle_t, const GEOSGeometry*, const GEOSGeometry*);
  const Ours ours[6] = {GV_shape_is_containing, GV_shape_is_crossing, GV_shape_is_disjoint,
                        GV_shape_is_overlapping, GV_shape_is_touching, GV_shape_is_within};
  const Direct direct[6] = {GEOSContains_r, GEOSCrosses_r, GEOSDisjoint_r, GEOSOverlaps_r, GEOSTouches_r, GEOSWithin_r};
  benchcmp::Verdict verdict("bench_client_shapes");
  benchcmp::Answer ours_true, direct_true;
  long finder = 0, geos_relate = 0;
  const double relations_ours = best_rate(kRelations, [&](benchcmp::Answer& held) {
    for (int i = 0; i < kRelations; ++i)
      if (ours[i % 6](a[i % kPairs], b[i % kPairs])) held.add(static_cast<uint64_t>(i));
  }, ours_true);
  const double relations_direct = best_rate(kRelations, [&](benchcmp::Answer& held) {
    for (int i = 0; i < kRelations; ++i)
      if (direct[i % 6](h, ga[i % kPairs], gb[i % kPairs]) == 1) held.add(static_cast<uint64_t>(i));
  }, direct_true);
  verdict.compare("relation tests that hold", ours_true, benchcmp::reference(direct_true));
  const double finder_ours = best_rate(kRelations, [&](long& n) {
    int32_t facts = 0;
    for (int i = 0; i < kRelations; ++i) n += GV_shape_find_relation(a[i % kPairs], b[i % kPairs], &facts) == 0;
  }, finder);
  const double finder_direct = best_rate(kRelations, [&](long& n) {
    for (int i = 0; i < kRelations; ++i) {
      char* m = GEOSRelate_r(h, ga[i % kPairs], gb[i % kPairs]);
      n += m != nullptr;
      GEOSFree_r(h, m);
    }
  }, geos_relate);
  verdict.compare("relations found", finder, kRelations);
  verdict.compare("relations found by GEOS", geos_relate, kRelations);

  GV_SHAPE* result = nullptr;
  if (GV_shape_create(ref, &result) != 0) fail("result");
  long unions_ours = 0, unions_direct = 0;
  const double union_ours = best_rate(kUnions, [&](long& n) {
    for (int i = 0; i < kUnions; ++i) n += GV_shape_union(a[i % kPairs], b[i % kPairs], result) == 0;
  }, unions_ours);
  const double union_direct = best_rate(kUnions, [&](long& n) {
    for (int i = 0; i < kUnions; ++i) {
      GEOSGeometry* u = GEOSUnionPrec_r(h, ga[i % kPairs], gb[i % kPairs], 1.0);
      n += u != nullptr;
      GEOSGeom_destroy_r(h, u);
    }
  }, unions_direct);
  verdict.compare("unions made", unions_ours, kUnions);
  verdict.compare("unions made by GEOS", unions_direct, kUnions);

  std::printf("relation_tests: %d\n", kRelations);
  std::printf("relation_tests_true: %lld\n", ours_true.rows);
  std::printf("relations_ours_per_s: %.0f\n", relations_ours);
  std::printf("relations_geos_direct_per_s: %.0f\n", relations_direct);
  std::printf("relation_finder_ours_per_s: %.0f\n", finder_ours);
  std::printf("relation_finder_geos_relate_per_s: %.0f\n", finder_direct);
  std::printf("relation_finder_ratio: %.3f\n", finder_ours / finder_direct);
  std::printf("unions: %d\n", kUnions);
  std::printf("unions_ours_per_s: %.0f\n", union_ours);
  std::printf("unions_geos_direct_per_s: %.0f\n", union_direct);
  std::printf("unions_ratio: %.3f\n", union_ours / union_direct);

  GV_shape_free(result);
  for (auto* list : {&a, &b})
    for (GV_SHAPE* s : *list) GV_shape_free(s);
  for (auto* list : {&ga, &gb})
    for (GEOSGeometry* g : *list) GEOSGeom_destroy_r(h, g);
  GV_coordref_free(ref);
  GEOS_finish_r(h);
  if (const int status = verdict.finish()) return status;
  std::printf("ratio: %.3f\n", relations_ours / relations_direct);
  return 0;
}
