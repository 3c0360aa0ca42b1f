// Tests a prepared filter polygon (a 64-sided ring, an eighth of the area) against 100,000
// features, 20-sided polygons and then points spread over a 10^6 square, by the search method
// "the shapes share a point" (6): through GmsSrchComp, and through GEOS's prepared intersects
// called directly on geometries made beforehand from the same coordinates (the fastest way
// GEOS offers). Also shown: the direct way when it has to make each geometry, as GmsSrchComp
// does. Prints features per second; the last line is ours against the direct prepared call.
#define GEOS_USE_ONLY_R_API
#include <geos_c.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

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

template <class F>
double best_rate(F&& run, long& count) {
  double best = 0;
  for (int r = 0; r < kRounds; ++r) {
    const auto start = Clock::now();
    count = run();
    const double s = std::chrono::duration<double>(Clock::now() - start).count();
    best = std::max(best, kFeatures / s);
  }
  return best;
}

struct Figures {
  double ours, direct, direct_making;
};

Figures measure(const char* name, GEOSContextHandle_t h, GmShape* filter, const std::vector<GmShape*>& features) {
  std::vector<GEOSGeometry*> geoms;
  for (GmShape* f : features) geoms.push_back(to_geos(h, f));
  GEOSGeometry* filter_geom = to_geos(h, filter);
  const GEOSPreparedGeometry* prepared = GEOSPrepare_r(h, filter_geom);

  GmSearchSpec spec{filter, nullptr};
  long ours_count = 0, direct_count = 0, making_count = 0;
  Figures f{};
  f.ours = best_rate(
      [&] {
        long n = 0;
        for (GmShape* s : features) n += GmsSrchComp(&spec, s, GM_SM_ET_OR_II, nullptr, nullptr, 0) == 0;
        return n;
      },
      ours_count);
  f.direct = best_rate(
      [&] {
        long n = 0;
        for (GEOSGeometry* g : geoms) n += GEOSPreparedIntersects_r(h, prepared, g) == 1;
        return n;
      },
      direct_count);
  f.direct_making = best_rate(
      [&] {
        long n = 0;
        for (GmShape* s : features) {
          GEOSGeometry* g = to_geos(h, s);
          n += GEOSPreparedIntersects_r(h, prepared, g) == 1;
          GEOSGeom_destroy_r(h, g);
        }
        return n;
      },
      making_count);
  if (ours_count != direct_count || ours_count != making_count) {
    std::fprintf(stderr, "%s: counts differ: %ld %ld %ld\n", name, ours_count, direct_count, making_count);
    std::exit(1);
  }
  std::printf("%s_matches: %ld\n", name, ours_count);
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
  measure("points", h, filter, points);
  const Figures f = measure("polygons", h, filter, polygons);
  std::printf("ratio: %.3f\n", f.ours / f.direct);

  for (GmShape* s : polygons) GmShapeFree(s);
  for (GmShape* s : points) GmShapeFree(s);
  GmShapeFree(filter);
  GEOS_finish_r(h);
  return 0;
}
