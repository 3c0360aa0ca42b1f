// Verification of shapes that come from outside, and shape generation from plane coordinates.
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "gm/gm81.h"
#include "gm/gm_geos.h"
#include "gm/gm_grid.h"
#include "gm/gm_parts.h"

namespace {

using gm::for_each_part;
using gm::for_each_ring;
using gm::Geom;
using gm::geos;
using gm::is_separator;
using gm::Range;

// Checks shapes against the library's rules and builds new ones from plane coordinates. The
// GmShapeGenerate functions lead to generate, which lays points and separators out on the result's
// grid and then hands the outcome to GmsShapeVerify, so a generated shape meets the same rules as
// one from outside. Verification runs from cheap to costly: tag and counts, separators and ranges,
// each part on its own, and GEOS last, where integer tests can't decide. The entry points return 0
// or a GM_ERR code, and the first failure found is the one reported.
bool in_system_range(int32_t v) { return v >= GM_MIN_SYSTEM_VALUE && v <= GM_MAX_SYSTEM_VALUE; }

// Twice the signed area of a ring, exact on the integer grid.
__int128 twice_ring_area(const GmShape* s, Range r) {
  // Coordinates are taken relative to the ring's first point, and the products are 128 bits wide
  // because a difference of two int32 values can need 33 bits. The ring 0 0, 4 0, 4 3, 0 3, 0 0
  // sums to 0 + 12 + 12 + 0 = 24, twice its area of 12. No closing edge is added here, so the ring
  // must repeat its first point; verify_area_part tests that first.
  const GmPoint* p = s->pts;
  __int128 sum = 0;
  for (int32_t i = r.begin; i + 1 < r.end; ++i) {
    const int64_t x0 = int64_t{p[i].x} - p[r.begin].x, y0 = int64_t{p[i].y} - p[r.begin].y;
    const int64_t x1 = int64_t{p[i + 1].x} - p[r.begin].x, y1 = int64_t{p[i + 1].y} - p[r.begin].y;
    sum += static_cast<__int128>(x0) * y1 - static_cast<__int128>(x1) * y0;
  }
  return sum;
}

// All points of a ring on one line (no area at all, as opposed to lobes that cancel out).
bool collinear(const GmShape* s, Range r) {
  const GmPoint* p = s->pts;
  // The first point that differs from the start gives the direction to test against. Repeats of
  // the start are passed over, since a zero vector would make every cross product zero.
  int32_t other = -1;
  for (int32_t i = r.begin + 1; i < r.end && other < 0; ++i)
    if (p[i].x != p[r.begin].x || p[i].y != p[r.begin].y) other = i;
  if (other < 0) return true;
  const int64_t dx = int64_t{p[other].x} - p[r.begin].x, dy = int64_t{p[other].y} - p[r.begin].y;
  for (int32_t i = r.begin; i < r.end; ++i) {
    const int64_t ex = int64_t{p[i].x} - p[r.begin].x, ey = int64_t{p[i].y} - p[r.begin].y;
    // The comparison is exact, without a tolerance: a point one grid unit off the line is enough
    // to answer false.
    if (static_cast<__int128>(dx) * ey != static_cast<__int128>(dy) * ex) return false;
  }
  return true;
}

// GEOS names what breaks a polygon; the library has a code for each.
int validity_code(std::string_view reason, bool whole_multipart) {
  // GmsShapeVerify asks about the whole only after each part has passed alone, so whatever GEOS
  // still objects to lies between parts, and the reason text is not needed.
  if (whole_multipart) return GM_ERR_MULTIPART_OVERLAP;
  if (reason.starts_with("Hole lies outside shell")) return GM_ERR_SHELL_NOT_ENCLOSING;
  if (reason.starts_with("Holes are nested") || reason.starts_with("Interior is disconnected") ||
      reason.starts_with("Duplicate Rings"))
    return GM_ERR_POLYGON_OVERLAP;
  if (reason.starts_with("Nested shells")) return GM_ERR_MULTIPART_OVERLAP;
  // Leaving off the first letter matches both "Self-intersection" and "Ring Self-intersection".
  if (reason.find("elf-intersection") != std::string_view::npos) return GM_ERR_SELF_INTERSECTING;
  if (reason.starts_with("Too few")) return GM_ERR_TOO_FEW_POINTS;
  if (reason.find("not closed") != std::string_view::npos) return GM_ERR_POLYGON_NOT_CLOSED;
  return GM_ERR_SHAPE_INTEGRITY;
}

int geos_validity(const GEOSGeometry* g, bool whole_multipart) {
  char* reason = nullptr;
  GEOSGeometry* location = nullptr;
  // GEOS answers 1 for valid, 0 for invalid and 2 when it ran into an exception; the last becomes
  // GM_ERR_SHAPE_INTEGRITY.
  const char valid = GEOSisValidDetail_r(geos(), g, 0, &reason, &location);
  int rc = 0;
  // The string_view only borrows the text, so the code has to be chosen before reason is freed
  // below.
  if (valid == 0) rc = validity_code(reason ? std::string_view(reason) : std::string_view(), whole_multipart);
  else if (valid != 1) rc = GM_ERR_SHAPE_INTEGRITY;
  if (reason) GEOSFree_r(geos(), reason);
  if (location) GEOSGeom_destroy_r(geos(), location);
  return rc;
}

// Whether a part is one ring of four corners joined by axis-parallel sides around an area
// (a rectangle, such as a search window): valid without asking GEOS.
bool is_rectangle(const GmShape* s, Range part) {
  // Four corners and the repeated first one make five points. Anything else gets false, which
  // means "not decided here" rather than "invalid": verify_area_part then runs the full checks.
  if (part.size() != 5 || !gm::ring_closed(s, part)) return false;
  const GmPoint* p = s->pts + part.begin;
  bool along_x[4];
  for (int i = 0; i < 4; ++i) {
    const GmPoint& a = p[i];
    const GmPoint& b = p[i + 1];
    // A slanted side or one of zero length ends the shortcut.
    if (a.y == b.y && a.x != b.x) along_x[i] = true;
    else if (a.x == b.x && a.y != b.y) along_x[i] = false;
    else return false;
  }
  // Sides must alternate, as in x, y, x, y. Together with closure and sides of nonzero length this
  // forces opposite sides to be equal, so the area can't be zero.
  return along_x[0] != along_x[1] && along_x[1] != along_x[2] && along_x[2] != along_x[3];
}

// One area part on its own: closed rings of four points or more with an area, then GEOS's
// validity of the polygon.
int verify_area_part(const GmShape* s, Range part) {
  if (is_rectangle(s, part)) return 0;
  int rc = 0;
  for_each_ring(s, part, [&](Range ring) {
    // The callback can't stop the walk over the rings, so later rings are skipped to keep the
    // first error.
    if (rc != 0) return;
    // Order matters, as the area is meaningful only for a closed ring. A zero sum has two causes:
    // the bow tie 0 0, 2 2, 2 0, 0 2, 0 0 adds -4 and 4 to 0 but is not collinear, so it is
    // reported as self-intersecting, while points along one line have no area.
    if (!gm::ring_closed(s, ring) || ring.size() < 2) rc = GM_ERR_POLYGON_NOT_CLOSED;
    else if (ring.size() < 4) rc = GM_ERR_TOO_FEW_POINTS;
    else if (twice_ring_area(s, ring) == 0) rc = collinear(s, ring) ? GM_ERR_POLYGON_NO_AREA : GM_ERR_SELF_INTERSECTING;
  });
  if (rc != 0) return rc;
  // A view of the part alone: the same arrays, its own stretch of points.
  GmShape one = *s;
  // The view borrows the arrays of s and must not be freed. Its entity is plain GM_AREA, so the
  // multipart flag of the whole does not carry over to the single part.
  one.pts = s->pts + part.begin;
  one.numofpts = part.size();
  one.capacity = part.size();
  one.entity = GM_AREA;
  Geom g;
  if ((rc = gm::shape_to_geos(&one, g)) != 0) return rc;
  return geos_validity(g.get(), false);
}

// The defaults make the conversion an identity apart from the grid: without a usable reference,
// values count as grid values already.
struct Axis {
  double origin = 0, units = 1;
};

// Converts a plane coordinate; beyond the system range it is clamped when the process asks for
// truncation, else refused.
int coordinate_to_system(Axis a, double value, int32_t* out) {
  // Infinities and NaN are refused even when truncation is on, because clamping is meant for
  // finite values.
  if (!std::isfinite(value)) return GM_ERR_COORD_OUT_OF_RANGE;
  const double v = GmsGridValue(a.origin, a.units, value);
  if (GmsGridHolds(v)) {
    *out = static_cast<int32_t>(v);
    return 0;
  }
  if (!GmGlobalCoordinateTruncationFlag) return GM_ERR_COORD_OUT_OF_RANGE;
  *out = v < GM_MIN_SYSTEM_VALUE ? GM_MIN_SYSTEM_VALUE : GM_MAX_SYSTEM_VALUE;
  return 0;
}

// Leaves the arrays allocated and resets only what marks the shape as holding something.
void make_nil(GmShape* s) {
  s->numofpts = 0;
  s->entity = GM_NIL;
  s->envelope = GmEnvelope{0, 0, 0, 0};
}

int generate(int16_t entity, int32_t count, int32_t parts, const int32_t* offsets, const GmPlanePoint* points,
             const double* z, const double* m, GmShape* result) {
  // All arguments are checked before the result is changed, so a refusal up to the point limit
  // leaves its old contents alone.
  if (!result || result->tag != GM_SHAPE_TAG) return GM_ERR_INVALID_SHAPE_OBJECT;
  if (result->flags & GM_SHAPE_READ_ONLY) return GM_ERR_READ_ONLY_SHAPE;
  if (count < 0) return GM_ERR_INVALID_PARAM_VALUE;
  if (count == 0) return GM_ERR_TOO_FEW_POINTS;
  if (!points) return GM_ERR_INVALID_POINTER;
  if (parts < 1 || parts > count) return GM_ERR_PART_COUNT;
  if (!offsets && parts != 1) return GM_ERR_INVALID_POINTER;
  if (offsets) {
    // Offsets must start at 0, rise strictly and stay below count. This makes every part non-empty
    // and guarantees that the loop below meets each offset, writing exactly parts - 1 separators.
    if (offsets[0] != 0) return GM_ERR_INVALID_PART_OFFSET;
    for (int32_t i = 1; i < parts; ++i)
      if (offsets[i] <= offsets[i - 1] || offsets[i] >= count) return GM_ERR_INVALID_PART_OFFSET;
  }
  const int64_t total = int64_t{count} + parts - 1;  // separators between parts
  if (total > GM_MAX_POINTS) return GM_ERR_TOO_MANY_POINTS;
  int rc = GmsShapeAllocate(result, static_cast<int32_t>(total), z != nullptr, m != nullptr);
  if (rc != 0) return rc;
  // A non-null z or m is what tells other code, such as binary_of, that the values exist, so
  // arrays this call has no values for are dropped.
  if (!z) {
    std::free(result->z);
    result->z = nullptr;
  }
  if (!m) {
    std::free(result->m);
    result->m = nullptr;
  }
  const GmCoordRef* r = result->coordref;
  const Axis xs = r && r->xyunits > 0 ? Axis{r->falsex, r->xyunits} : Axis{};
  const Axis ys = r && r->xyunits > 0 ? Axis{r->falsey, r->xyunits} : Axis{};
  const Axis zs = r && r->zunits > 0 ? Axis{r->zoffset, r->zunits} : Axis{};
  const Axis ms = r && r->munits > 0 ? Axis{r->moffset, r->munits} : Axis{};
  // From here until the end the shape reads as nil, so a return from inside the loop doesn't
  // expose half-written points.
  make_nil(result);
  int32_t out = 0, next_part = 1;
  for (int32_t i = 0; i < count; ++i, ++out) {
    // i counts input points and out counts slots, which run ahead by one per separator. With count
    // 5 and offsets 0, 3, points 0 to 2 fill slots 0 to 2, slot 3 is the separator, and points 3
    // and 4 go to slots 4 and 5. The z and m arrays get a filler there to stay in step.
    if (offsets && next_part < parts && i == offsets[next_part]) {
      result->pts[out] = GmPoint{GM_PART_SEPARATOR, GM_PART_SEPARATOR};
      if (z) result->z[out] = 0;
      if (m) result->m[out] = GM_NO_MEASURE;
      ++out;
      ++next_part;
    }
    GmPoint p{};
    if ((rc = coordinate_to_system(xs, points[i].x, &p.x)) != 0 ||
        (rc = coordinate_to_system(ys, points[i].y, &p.y)) != 0)
      return rc;
    result->pts[out] = p;
    if (z && (rc = GmsValueToSystem(zs.origin, zs.units, z[i], &result->z[out])) != 0) return rc;
    if (m) {
      // NaN is how a caller says that a point has no measure.
      if (std::isnan(m[i])) result->m[out] = GM_NO_MEASURE;
      else if ((rc = GmsValueToSystem(ms.origin, ms.units, m[i], &result->m[out])) != 0) return rc;
    }
  }
  // Count and entity must be in place before GmsShapeVerify, which reads both and refuses several
  // parts without the GM_MULTIPART bit.
  result->numofpts = out;
  result->entity = static_cast<int16_t>(entity | (parts > 1 ? GM_MULTIPART : 0));
  result->calc_flags = 0;
  result->area = result->length = 0;
  if ((rc = GmsShapeVerify(result)) != 0 || (rc = GmsNvelop(result)) != 0) {
    make_nil(result);
    return rc;
  }
  return 0;
}

}  // namespace

extern "C" {

int GmsShapeVerify(const GmShape* s) {
  if (!s || s->tag != GM_SHAPE_TAG) return GM_ERR_INVALID_SHAPE_OBJECT;
  if (s->numofpts > GM_MAX_POINTS) return GM_ERR_TOO_MANY_POINTS;
  if (!gm::points_ok(s)) return GM_ERR_INVALID_SHAPE;
  const int dim = gm::shape_dimension(s->entity);
  if (dim == -2 || (dim == -1 && s->entity != GM_NIL)) return GM_ERR_INVALID_ENTITY_TYPE;
  // A nil shape is valid exactly when it has no points; the other kinds need at least one.
  if (dim == -1) return s->numofpts == 0 ? 0 : GM_ERR_INVALID_SHAPE;
  if (s->numofpts == 0) return GM_ERR_TOO_FEW_POINTS;

  const GmPoint* p = s->pts;
  const int32_t n = s->numofpts;
  for (int32_t i = 0; i < n; ++i) {
    if (is_separator(p[i])) {
      // A separator may not come first, last or directly after another, so each part has at least
      // one point. The test for i == 0 also keeps p[i - 1] inside the array.
      if (i == 0 || i == n - 1 || is_separator(p[i - 1])) return GM_ERR_BAD_SEPARATOR;
    } else if (!in_system_range(p[i].x) || !in_system_range(p[i].y)) {
      return GM_ERR_COORD_OUT_OF_RANGE;
    }
  }
  int32_t parts = 0;
  for_each_part(s, [&](Range) { ++parts; });
  if (parts > 1 && !(s->entity & GM_MULTIPART)) return GM_ERR_PART_COUNT;

  int rc = 0;
  switch (dim) {
    case 0:
      for_each_part(s, [&](Range part) {
        if (rc == 0 && part.size() != 1) rc = GM_ERR_TOO_MANY_POINTS;
      });
      return rc;
    case 1: {
      for_each_part(s, [&](Range part) {
        if (rc != 0) return;
        // A line part needs two different points; one point repeated is no line.
        bool distinct = false;
        for (int32_t i = part.begin + 1; i < part.end && !distinct; ++i)
          distinct = p[i].x != p[part.begin].x || p[i].y != p[part.begin].y;
        if (!distinct) rc = GM_ERR_TOO_FEW_POINTS;
      });
      // The low byte is the kind without the multipart flag. Only simple lines must not cross
      // themselves, so other lines are done here and never reach GEOS.
      if (rc != 0 || (s->entity & 0xff) != GM_SIMPLE_LINE) return rc;
      Geom g;
      if ((rc = gm::shape_to_geos(s, g)) != 0) return rc;
      const char simple = GEOSisSimple_r(geos(), g.get());
      return simple == 1 ? 0 : simple == 0 ? GM_ERR_SELF_INTERSECTING : GM_ERR_SHAPE_INTEGRITY;
    }
    default: {
      for_each_part(s, [&](Range part) {
        if (rc == 0) rc = verify_area_part(s, part);
      });
      // A single part has already been checked in full by verify_area_part. With more, the whole
      // is tested once again for conflicts between parts.
      if (rc != 0 || parts == 1) return rc;
      Geom g;
      if ((rc = gm::shape_to_geos(s, g)) != 0) return rc;
      return geos_validity(g.get(), true);
    }
  }
}

int GmShapeGeneratePoint(int32_t count, const GmPlanePoint* points, const double* z, const double* m,
                         GmShape* result) {
  // Skips the allocation for a zero or negative count and lets generate choose the error.
  if (count < 1) return generate(GM_POINT, count, 1, nullptr, points, z, m, result);
  // Every point is a part of its own.
  int32_t* offsets = static_cast<int32_t*>(std::malloc(sizeof(int32_t) * static_cast<size_t>(count)));
  if (!offsets) return GM_ERR_NO_MEMORY;
  // Offsets 0, 1, 2 for three points give five slots: point, separator, point, separator, point.
  for (int32_t i = 0; i < count; ++i) offsets[i] = i;
  const int rc = generate(GM_POINT, count, count, offsets, points, z, m, result);
  std::free(offsets);
  return rc;
}

int GmShapeGenerateLine(int32_t count, int32_t parts, const int32_t* part_offsets, const GmPlanePoint* points,
                        const double* z, const double* m, GmShape* result) {
  return generate(GM_LINE, count, parts, part_offsets, points, z, m, result);
}

int GmShapeGenerateSimpleLine(int32_t count, int32_t parts, const int32_t* part_offsets,
                              const GmPlanePoint* points, const double* z, const double* m, GmShape* result) {
  return generate(GM_SIMPLE_LINE, count, parts, part_offsets, points, z, m, result);
}

int GmShapeGeneratePolygon(int32_t count, int32_t parts, const int32_t* part_offsets, const GmPlanePoint* points,
                           const double* z, const double* m, GmShape* result) {
  // The offsets mark parts, not rings: separators are put only between parts, and the rings within
  // a part follow one another without one.
  return generate(GM_AREA, count, parts, part_offsets, points, z, m, result);
}

int GmShapeGenerateRectangle(const GmPlaneEnvelope* e, GmShape* result) {
  if (!e) return GM_ERR_INVALID_POINTER;
  // An envelope of zero width or height gets through here, but is_rectangle turns it down and the
  // ring checks of verify_area_part decide.
  if (!(e->minx <= e->maxx) || !(e->miny <= e->maxy)) return GM_ERR_INVALID_ENVELOPE;  // NaN too
  const GmPlanePoint corners[5] = {
      {e->minx, e->miny}, {e->maxx, e->miny}, {e->maxx, e->maxy}, {e->minx, e->maxy}, {e->minx, e->miny}};
  return generate(GM_AREA, 5, 1, nullptr, corners, nullptr, nullptr, result);
}

}  // extern "C"
