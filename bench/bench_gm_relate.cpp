// Tests a prepared filter polygon (a 64-sided ring, an eighth of the area) against 100,000
// features, 20-sided polygons and then points spread over a 10^6 square, by the search method
// "the shapes share a point" (6): through GmsSrchComp, and through GEOS's prepared intersects
// called directly on geometries made beforehand from the same coordinates (the fastest way
// GEOS offers). Also shown: the direct way when it has to make each geometry, as GmsSrchComp
// does. Prints features per second; the features each way finds (by their place in the list)
// are compared with the direct prepared call's; the last line is ours against it.
#define GEOS_USE_ONLY_R_API
#include <geos_c.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "bench_compare.h"
#include "gm/gm81.h"

namespace {

constexpr int kFeatures = 100000;
constexpr int kRounds = 5;
using Clock = std::chrono::steady_clock;

GmShape* ring_shape(double cx, double cy, double radius, int sides) {
  GmShape* s = nullptr;
  if (GmShapeCreate(nullptr, &s) != 0 || GmsShapeAllocate(s, sides + 1, 0, 0) != 0) std::exit(1);
  for (int i = 0; i < sides; ++i) {
    const double a = 2 * M_PI * i / sides;
    s->pts[i] = GmPoint{static_cast<int32_t>(std::lround(cx + radius * std::cos(a))),
                        static_cast<int32_t>(std::lround(cy + radius * std::sin(a)))};
  }
  s->pts[sides] = s->pts[0];
  s->numofpts = sides + 1;
  s->entity = GM_AREA;
  GmsNvelop(s);
  GmsShapeSetExtentFlag(s, 1);
  return s;
}

GmShape* point_shape(int32_t x, int32_t y) {
  GmShape* s = nullptr;
  if (GmShapeCreate(nullptr, &s) != 0 || GmsShapeAllocate(s, 1, 0, 0) != 0) std::exit(1);
  s->pts[0] = GmPoint{x, y};
  s->numofpts = 1;
  s->entity = GM_POINT;
  GmsNvelop(s);
  GmsShapeSetExtentFlag(s, 1);
  return s;
}

// The same shape as a GEOS geometry.
GEOSGeometry* to_geos(GEOSContextHandle_t h, const GmShape* s) {
  if (s->entity == GM_POINT) return GEOSGeom_createPointFromXY_r(h, s->pts[0].x, s->pts[0].y);
  std::vector<double> xy;
  for (int i = 0; i < s->numofpts; ++i) {
    xy.push_back(s->pts[i].x);
    xy.push_back(s->pts[i].y);
  }
  GEOSCoordSequence* seq = GEOSCoordSeq_copyFromBuffer_r(h, xy.data(), s->numofpts, 0, 0);
  return GEOSGeom_createPolygon_r(h, GEOSGeom_createLinearRing_r(h, seq), nullptr, 0);
}

// The best rate of the rounds; the matches of the last round (each feature's place) in `found`.
template <class F>
double best_rate(F&& run, benchcmp::Answer& found) {
  double best = 0;
  for (int r = 0; r < kRounds; ++r) {
    found = benchcmp::Answer{};
    const auto start = Clock::now();
    run(found);
    const double s = std::chrono::duration<double>(Clock::now() - start).count();
    best = std::max(best, kFeatures / s);
  }
  return best;
}

struct Figures {
  double ours, direct, direct_making;
};

Figures measure(const char* name, GEOSContextHandle_t h, GmShape* filter, const std::vector<GmShape*>& features,
                benchcmp::Verdict& verdict) {
  std::vector<GEOSGeometry*> geoms;
  for (GmShape* f : features) geoms.push_back(to_geos(h, f));
  GEOSGeometry* filter_geom = to_geos(h, filter);
  const GEOSPreparedGeometry* prepared = GEOSPrepare_r(h, filter_geom);

  GmSearchSpec spec{filter, nullptr};
  benchcmp::Answer ours_found, direct_found, making_found;
  Figures f{};
  f.ours = best_rate(
      [&](benchcmp::Answer& found) {
        for (size_t i = 0; i < features.size(); ++i)
          if (GmsSrchComp(&spec, features[i], GM_SM_ET_OR_II, nullptr, nullptr, 0) == 0) found.add(i);
      },
      ours_found);
  f.direct = best_rate(
      [&](benchcmp::Answer& found) {
        for (size_t i = 0; i < geoms.size(); ++i)
          if (GEOSPreparedIntersects_r(h, prepared, geoms[i]) == 1) found.add(i);
      },
      direct_found);
  f.direct_making = best_rate(
      [&](benchcmp::Answer& found) {
        for (size_t i = 0; i < features.size(); ++i) {
          GEOSGeometry* g = to_geos(h, features[i]);
          if (GEOSPreparedIntersects_r(h, prepared, g) == 1) found.add(i);
          GEOSGeom_destroy_r(h, g);
        }
      },
      making_found);
  const benchcmp::Answer expected = benchcmp::reference(direct_found);
  verdict.compare(std::string(name) + " found by ours", ours_found, expected);
  verdict.compare(std::string(name) + " found making each geometry", making_found, expected);
  std::printf("%s_matches: %lld\n", name, ours_found.rows);
  std::printf("%s_ours_per_s: %.0f\n", name, f.ours);
  std::printf("%s_direct_prepared_per_s: %.0f\n", name, f.direct);
  std::printf("%s_direct_making_geometry_per_s: %.0f\n", name, f.direct_making);
  std::printf("%s_ratio: %.3f\n", name, f.ours / f.direct);

  GmsSearchSpecFree(&spec);
  GEOSPreparedGeom_destroy_r(h, prepared);
  GEOSGeom_destroy_r(h, filter_geom);
  for (GEOSGeometry* g : geoms) GEOSGeom_destroy_r(h, g);
  return f;
}

}  // namespace

int main() {
  GEOSContextHandle_t h = GEOS_init_r();
  std::mt19937 rng(19);
  std::uniform_int_distribution<int32_t> where(1000, 999000);
  std::uniform_real_distribution<double> size(50, 600);
  GmShape* filter = ring_shape(500000, 500000, 200000, 64);

  std::vector<GmShape*> polygons, points;
  for (int i = 0; i < kFeatures; ++i) polygons.push_back(ring_shape(where(rng), where(rng), size(rng), 20));
  for (int i = 0; i < kFeatures; ++i) points.push_back(point_shape(where(rng), where(rng)));

  std::printf("features: %d\n", kFeatures);
  benchcmp::Verdict verdict("bench_gm_relate");
  measure("points", h, filter, points, verdict);
  const Figures f = measure("polygons", h, filter, polygons, verdict);

  for (GmShape* s : polygons) GmShapeFree(s);
  for (GmShape* s : points) GmShapeFree(s);
  GmShapeFree(filter);
  GEOS_finish_r(h);
  if (const int status = verdict.finish()) return status;
  std::printf("ratio: %.3f\n", f.ours / f.direct);
  return 0;
}
