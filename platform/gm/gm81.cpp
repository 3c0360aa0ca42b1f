/*
 * Creates, copies, measures and converts shape records whose points are 32-bit system units,
 * together with the coordinate references that map those units to plane coordinates. A shape owns
 * its point, z and measure arrays, which share one capacity, and its own copy of a reference. The
 * measuring functions check the record with points_ok, walk its parts and subparts through the
 * templates at the top, and apply a Scale taken from the shape's reference to get plane values.
 * Setting an axis of a reference also renews its derived rounding values. Record tags tell an
 * initialised record from raw memory, which decides whether GmsShapeInit reuses or clears what it
 * finds.
 */
#include "gm/gm81.h"
#include "gm/gm_grid.h"
#include "gm/gm_parts.h"

#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <span>

namespace {

using gm::for_each_part;
using gm::for_each_ring;
using gm::is_separator;
using gm::points_of;
using gm::points_ok;
using gm::Range;

// Only the low byte of entity is the kind; comparing the whole field with a GM_ constant would
// fail as soon as a higher bit is set.
int kind(const GmShape* s) { return s->entity & 0xff; }

// The parts of a shape as every accessor counts them: a nil shape has none, whatever points
// its record carries (verification refuses such a record; the accessors must still agree).
template <class F>
void for_each_shape_part(const GmShape* s, F&& f) {
  if (kind(s) != GM_NIL) for_each_part(s, f);
}

// The subparts of a part: rings for areas, the part itself otherwise.
template <class F>
void for_each_subpart(const GmShape* s, Range part, F&& f) {
  // An area's callback runs once for each ring; for other kinds the part is its own single
  // subpart, so callers can treat both alike.
  if (kind(s) == GM_AREA) for_each_ring(s, part, f);
  else f(part);
}

// Selects the points of part `part` (0: all parts) of a shape.
template <class F>
int for_selected_parts(const GmShape* s, int32_t part, F&& f) {
  // Parts are numbered from 1. With two parts, 2 runs the callback once and 3 is an error, while 0
  // runs it for both and succeeds even on a nil shape, where it never runs.
  if (part < 0) return GM_ERR_INVALID_PART_NUMBER;
  int32_t n = 0;
  bool found = part == 0;
  for_each_shape_part(s, [&](Range r) {
    ++n;
    if (part == 0 || part == n) {
      f(r);
      found = true;
    }
  });
  return found ? 0 : GM_ERR_INVALID_PART_NUMBER;
}

// Maps a system value to a plane value. With origin -10 and units 100, the value 2500 becomes 2500
// / 100 - 10 = 15. The defaults leave the number as it is.
struct Scale {
  double origin = 0;
  double units = 1;
  double plane(int32_t v) const { return v / units + origin; }
};

// Without a reference, or with units that are not above 0, the default Scale passes raw system
// units through, so the accessors still give numbers and never divide by zero. The other three
// axes follow the same rule.
Scale x_scale(const GmShape* s) {
  const GmCoordRef* r = s->coordref;
  return r && r->xyunits > 0 ? Scale{r->falsex, r->xyunits} : Scale{};
}
Scale y_scale(const GmShape* s) {
  const GmCoordRef* r = s->coordref;
  return r && r->xyunits > 0 ? Scale{r->falsey, r->xyunits} : Scale{};
}
Scale z_scale(const GmShape* s) {
  const GmCoordRef* r = s->coordref;
  return r && r->zunits > 0 ? Scale{r->zoffset, r->zunits} : Scale{};
}
Scale m_scale(const GmShape* s) {
  const GmCoordRef* r = s->coordref;
  return r && r->munits > 0 ? Scale{r->moffset, r->munits} : Scale{};
}

// Sums the straight distances between neighbouring points, so a range of one point has length 0.
// The origin cancels out of a difference and only the units matter: steps of 3000 and 4000 at 1000
// units give hypot(3, 4) = 5.
double range_length(const GmShape* s, Range r) {
  const Scale xs = x_scale(s), ys = y_scale(s);
  double total = 0;
  for (int32_t i = r.begin + 1; i < r.end; ++i) {
    // The cast comes before the subtraction because the difference of two 32-bit values can
    // overflow int32_t.
    const double dx = (static_cast<double>(s->pts[i].x) - s->pts[i - 1].x) / xs.units;
    const double dy = (static_cast<double>(s->pts[i].y) - s->pts[i - 1].y) / ys.units;
    total += std::hypot(dx, dy);
  }
  return total;
}

// Twice the signed area of a ring (shoelace) in system units: above 0 counter-clockwise.
double twice_signed_area(const GmShape* s, Range r) {
  const GmPoint* p = s->pts;
  double twice = 0;
  for (int32_t i = r.begin; i < r.end; ++i) {
    // The last point is joined to the first, so a ring gives the same sum whether or not it
    // repeats its first point at the end. The square (0,0), (10,0), (10,10), (0,10) adds 0 + 100 +
    // 100 + 0 = 200, twice its area of 100 and positive because it runs counter-clockwise.
    const int32_t j = i + 1 < r.end ? i + 1 : r.begin;
    // Relative to the ring's first point keeps the products small.
    const double xi = static_cast<double>(p[i].x) - p[r.begin].x, yi = static_cast<double>(p[i].y) - p[r.begin].y;
    const double xj = static_cast<double>(p[j].x) - p[r.begin].x, yj = static_cast<double>(p[j].y) - p[r.begin].y;
    twice += xi * yj - xj * yi;
  }
  return twice;
}

// Unsigned area of a ring, in plane units.
double ring_area(const GmShape* s, Range r) {
  const Scale xs = x_scale(s), ys = y_scale(s);
  // Both axes are scaled, so the divisor is the product of their units: a sum of 200 at 10 units
  // gives 200 / 2 / 100 = 1.
  return std::fabs(twice_signed_area(s, r)) / 2 / (xs.units * ys.units);
}

// Area of an area part: its first ring less the rings inside it.
double part_area(const GmShape* s, Range part) {
  double area = 0;
  bool outer = true;
  for_each_ring(s, part, [&](Range ring) {
    // ring_area is unsigned, so the order of the rings and not their direction decides the sign.
    // An outer ring of 100 followed by holes of 10 and 5 gives 85.
    area += outer ? ring_area(s, ring) : -ring_area(s, ring);
    outer = false;
  });
  return area;
}

// For an area this is the whole boundary, holes included, since each ring is a subpart.
double part_length(const GmShape* s, Range part) {
  double length = 0;
  for_each_subpart(s, part, [&](Range r) { length += range_length(s, r); });
  return length;
}

// Enlarges an array and zeroes only the entries from old_count on. When memory runs out the old
// array stays valid and owned by the caller, because the pointer is replaced only after realloc
// succeeds.
template <class T>
bool grow(T*& array, int32_t old_count, int32_t new_count) {
  void* p = std::realloc(array, sizeof(T) * static_cast<size_t>(new_count));
  if (!p) return false;
  array = static_cast<T*>(p);
  std::memset(array + old_count, 0, sizeof(T) * static_cast<size_t>(new_count - old_count));
  return true;
}

// The limits are 1 and the largest int32_t; the finiteness test also turns away NaN.
bool units_ok(double units) { return std::isfinite(units) && units >= 1 && units <= 2147483647.0; }

// Units of 1000 give a rounding value of 0.001 and a half unit of 0.0005. Both must be renewed
// whenever the units change.
void set_axis(double units, double& half, double& round) {
  round = 1.0 / units;  // one system unit in coordinate units
  half = round / 2;
}

// The destination must be an initialised record, because its srtext is handed to realloc and
// reused when large enough. The tag is not copied.
int copy_coordref(GmCoordRef* to, const GmCoordRef* from) {
  if (to == from) return 0;
  const size_t len = from->srtext ? std::strlen(from->srtext) : 0;
  // The text buffer is enlarged before any field is written, so running out of memory leaves the
  // destination's values as they were.
  if (len > 0 && (to->srtext == nullptr || to->srtext_size < static_cast<int32_t>(len + 1))) {
    char* text = static_cast<char*>(std::realloc(to->srtext, len + 1));
    if (!text) return GM_ERR_NO_MEMORY;
    to->srtext = text;
    to->srtext_size = static_cast<int32_t>(len + 1);
  }
  to->id = from->id;
  to->falsex = from->falsex;
  to->falsey = from->falsey;
  to->xyunits = from->xyunits;
  to->xyhalfsu = from->xyhalfsu;
  to->xyround = from->xyround;
  to->zoffset = from->zoffset;
  to->zunits = from->zunits;
  to->zhalfsu = from->zhalfsu;
  to->zround = from->zround;
  to->moffset = from->moffset;
  to->munits = from->munits;
  to->mhalfsu = from->mhalfsu;
  to->mround = from->mround;
  to->srid = from->srid;
  if (len > 0) std::memcpy(to->srtext, from->srtext, len + 1);
  else if (to->srtext) to->srtext[0] = '\0';
  return 0;
}

// Clears the values but keeps the tag and the text buffer with its size; wiping the pointer along
// with the rest would leak the buffer.
void reset_coordref(GmCoordRef* r) {
  char* text = r->srtext;
  const int32_t size = r->srtext_size;
  const uint32_t tag = r->tag;
  std::memset(r, 0, sizeof *r);
  r->tag = tag;
  r->srtext = text;
  r->srtext_size = size;
  if (text) text[0] = '\0';
}

const char* text_of(const GmCoordRef* r) { return r->srtext ? r->srtext : ""; }
// The coordinate-system text as compared: the catalogue's "UNKNOWN" and an empty text both say
// that the reference has no coordinate system. The first letter is looked at before the word:
// two references are compared for every shape a server stores.
const char* system_text_of(const GmCoordRef* r) {
  const char* text = text_of(r);
  return text[0] == 'U' && std::strcmp(text, "UNKNOWN") == 0 ? "" : text;
}

}  // namespace

extern "C" {

// On failure the caller's pointer is null and nothing stays allocated. The reference is copied, so
// the caller keeps ownership of the one passed in.
int GmShapeCreate(const GmCoordRef* reference, GmShape** shape) {
  if (!shape) return GM_ERR_INVALID_POINTER;
  *shape = nullptr;
  // Zeroed memory matters here: GmShapeFree may run on the half-built shape and needs null in each
  // pointer not yet set.
  auto* s = static_cast<GmShape*>(std::calloc(1, sizeof(GmShape)));
  if (!s) return GM_ERR_NO_MEMORY;
  s->tag = GM_SHAPE_TAG;
  if (reference) {
    int rc = GmCoordRefCreate(&s->coordref);
    if (rc == 0) rc = copy_coordref(s->coordref, reference);
    if (rc != 0) {
      GmShapeFree(s);
      return rc;
    }
  }
  *shape = s;
  return 0;
}

// A full copy into an existing shape, reference included; GmsShapeMemcpy does the rest but leaves
// the reference alone. Copying a shape onto itself succeeds without work.
int GmShapeDuplicate(const GmShape* source, GmShape* target) {
  if (!source || !target) return GM_ERR_INVALID_SHAPE_OBJECT;
  if (source == target) return 0;
  if (!points_ok(source)) return GM_ERR_INVALID_SHAPE;
  // Room is made and the reference settled first, so a failure up to here returns before the
  // target's points and header are overwritten. GmsShapeMemcpy then finds the room already there.
  int rc = GmsShapeAllocate(target, source->numofpts, source->z != nullptr, source->m != nullptr);
  if (rc != 0) return rc;
  if (source->coordref) {
    if (!target->coordref && (rc = GmCoordRefCreate(&target->coordref)) != 0) return rc;
    if ((rc = copy_coordref(target->coordref, source->coordref)) != 0) return rc;
  } else {
    // A source without a reference must leave none behind, or the copied points would be read with
    // the target's old origin and units.
    GmCoordRefFree(target->coordref);
    target->coordref = nullptr;
  }
  return GmsShapeMemcpy(source, target);
}

// Copies points, z values, measures and header, but not the coordinate reference: the target's own
// one then applies to the copied system values.
int GmsShapeMemcpy(const GmShape* source, GmShape* target) {
  if (!source || !target) return GM_ERR_INVALID_SHAPE_OBJECT;
  if (source == target) return 0;
  if (!points_ok(source)) return GM_ERR_INVALID_SHAPE;
  const int32_t n = source->numofpts;
  int rc = GmsShapeAllocate(target, n, source->z != nullptr, source->m != nullptr);
  if (rc != 0) return rc;
  // An empty shape may have no arrays, and memcpy must not be given null pointers even for zero
  // bytes.
  if (n > 0) std::memcpy(target->pts, source->pts, sizeof(GmPoint) * n);
  if (source->z) {
    if (n > 0) std::memcpy(target->z, source->z, sizeof(int32_t) * n);
  } else {
    // GmShapeIs3D and GmShapeIsMeasured look only at whether the array exists, so a leftover array
    // would make a flat copy look three-dimensional.
    std::free(target->z);
    target->z = nullptr;
  }
  if (source->m) {
    if (n > 0) std::memcpy(target->m, source->m, sizeof(int32_t) * n);
  } else {
    std::free(target->m);
    target->m = nullptr;
  }
  GmsShapeCopyHeader(source, target);
  return 0;
}

// The fields from the tag to the length are the shape's header: one that is added among them
// must be copied here too.
static_assert(offsetof(GmShape, pts) == offsetof(GmShape, length) + sizeof(double) &&
                  offsetof(GmShape, header) == sizeof(uint32_t),
              "a field added to the shape's header is copied by GmsShapeCopyHeader");

// Capacity, flags and the owned pointers are left out on purpose of ownership: they describe the
// target's own memory and state. numofpts is copied, so the target's arrays must already hold that
// many points.
void GmsShapeCopyHeader(const GmShape* source, GmShape* target) {
  target->tag = GM_SHAPE_TAG;
  target->header = source->header;
  target->fid = source->fid;
  target->numofpts = source->numofpts;
  target->entity = source->entity;
  target->scratch = source->scratch;
  target->envelope = source->envelope;
  target->calc_flags = source->calc_flags;
  std::memcpy(target->header_spare, source->header_spare, sizeof target->header_spare);
  target->area = source->area;
  target->length = source->length;
}

// Releases the record itself as well as what it owns, so the shape must come from the heap, as
// GmShapeCreate makes it. Null is accepted.
int GmShapeFree(GmShape* shape) {
  if (!shape) return 0;
  std::free(shape->pts);
  std::free(shape->z);
  std::free(shape->m);
  std::free(shape->comp_buffer);
  GmCoordRefFree(shape->coordref);
  shape->tag = 0;
  std::free(shape);
  return 0;
}

// A null pointer and a record without points count as nil too, whatever kind the record names.
int GmShapeIsNil(const GmShape* shape) {
  return !shape || kind(shape) == GM_NIL || shape->numofpts <= 0;
}

// The caller's reference must be initialised, since its text buffer may be reused or enlarged. A
// shape without a reference resets it instead of failing.
int GmShapeGetCoordRef(const GmShape* shape, GmCoordRef* reference) {
  if (!shape) return GM_ERR_INVALID_SHAPE_OBJECT;
  if (!reference) return GM_ERR_INVALID_POINTER;
  if (shape->coordref) return copy_coordref(reference, shape->coordref);
  reset_coordref(reference);
  return 0;
}

// Makes room for at least this many points and never shrinks; numofpts is not changed. With a
// capacity of 10, asking for 4 keeps 10, while asking for 25 enlarges the arrays and zeroes
// entries 10 to 24.
int GmsShapeAllocate(GmShape* shape, int32_t points, int with_z, int with_m) {
  if (!shape) return GM_ERR_INVALID_SHAPE_OBJECT;
  if (points < 0) return GM_ERR_INVALID_PARAM_VALUE;
  if (points > GM_MAX_POINTS) return GM_ERR_TOO_MANY_POINTS;
  const int32_t old = shape->pts ? shape->capacity : 0;
  const int32_t cap = old > points ? old : points;
  // Nothing is held and nothing is asked for, so no array is made, not even with with_z or with_m
  // set.
  if (cap == 0) return 0;
  // Each array keeps the shape's capacity; capacity changes only once all of them grew.
  if (cap > old && !grow(shape->pts, old, cap)) return GM_ERR_NO_MEMORY;
  // An existing z array grows along even when with_z is 0, because the arrays share one capacity.
  // One that is newly wanted is made at full size and zeroed from entry 0. The measures follow the
  // same rule.
  if (shape->z ? cap > old && !grow(shape->z, old, cap) : with_z && !grow(shape->z, 0, cap))
    return GM_ERR_NO_MEMORY;
  if (shape->m ? cap > old && !grow(shape->m, old, cap) : with_m && !grow(shape->m, 0, cap))
    return GM_ERR_NO_MEMORY;
  // After a failure above, some arrays may be larger than capacity says, which is harmless: the
  // next call enlarges them again from the old count.
  shape->capacity = cap;
  return 0;
}

// Sets the tag and nothing else. GmsShapeInit will afterwards take the record's pointers as real
// and free or reuse them, so they must be valid or null.
int GmsShapeSetActive(GmShape* shape) {
  if (!shape) return GM_ERR_INVALID_SHAPE_OBJECT;
  shape->tag = GM_SHAPE_TAG;
  return 0;
}

// An error also comes back as 0, so a caller who must tell a bad shape from a zero length has to
// use GmShapeGetLength. GmsShapeArea behaves the same way.
double GmsShapeLength(const GmShape* shape) {
  double length = 0;
  if (GmShapeGetLength(shape, 0, &length) != 0) return 0;
  return length;
}

double GmsShapeArea(const GmShape* shape) {
  double area = 0;
  if (GmShapeGetArea(shape, 0, &area) != 0) return 0;
  return area;
}

// Changes one bit and keeps the others; it only records the choice and computes nothing.
static int set_calc_flag(GmShape* shape, int32_t flag, int on) {
  if (!shape) return GM_ERR_INVALID_SHAPE_OBJECT;
  shape->calc_flags = on ? (shape->calc_flags | flag) : (shape->calc_flags & ~flag);
  return 0;
}

int GmsShapeSetLengthFlag(GmShape* shape, int on) { return set_calc_flag(shape, GM_CALC_LENGTH, on); }
int GmsShapeSetAreaFlag(GmShape* shape, int on) { return set_calc_flag(shape, GM_CALC_AREA, on); }
int GmsShapeSetExtentFlag(GmShape* shape, int on) { return set_calc_flag(shape, GM_CALC_EXTENT, on); }

// Recomputes the envelope stored in the shape, in system units. It has to be called again after
// points change, as GmShapeGetExtent works from the points and does not refresh it.
int GmsNvelop(GmShape* shape) {
  if (!shape) return GM_ERR_INVALID_SHAPE_OBJECT;
  if (!points_ok(shape)) return GM_ERR_INVALID_SHAPE;
  // The box starts inside out, so the first real point sets all four bounds.
  GmEnvelope e{std::numeric_limits<int32_t>::max(), std::numeric_limits<int32_t>::max(),
               std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::min()};
  bool any = false;
  for (const GmPoint& p : points_of(shape)) {
    // A separator is no position; counting it would stretch the box to its marker values.
    if (is_separator(p)) continue;
    any = true;
    e.minx = p.x < e.minx ? p.x : e.minx;
    e.miny = p.y < e.miny ? p.y : e.miny;
    e.maxx = p.x > e.maxx ? p.x : e.maxx;
    e.maxy = p.y > e.maxy ? p.y : e.maxy;
  }
  shape->envelope = any ? e : GmEnvelope{0, 0, 0, 0};
  return 0;
}

int GmShapeIs3D(const GmShape* shape) { return shape && shape->z != nullptr; }
int GmShapeIsMeasured(const GmShape* shape) { return shape && shape->m != nullptr; }

// An area with one outer ring and two holes counts 1 part and 3 subparts. For other kinds the two
// numbers are equal.
int GmShapeGetNumParts(const GmShape* shape, int32_t* parts, int32_t* subparts) {
  if (!shape) return GM_ERR_INVALID_SHAPE_OBJECT;
  if (!parts || !subparts) return GM_ERR_INVALID_POINTER;
  if (!points_ok(shape)) return GM_ERR_INVALID_SHAPE;
  *parts = *subparts = 0;
  for_each_shape_part(shape, [&](Range part) {
    ++*parts;
    for_each_subpart(shape, part, [&](Range) { ++*subparts; });
  });
  return 0;
}

int GmShapeGetNumPoints(const GmShape* shape, int32_t part, int32_t subpart, int32_t* count) {
  if (!shape) return GM_ERR_INVALID_SHAPE_OBJECT;
  if (!count) return GM_ERR_INVALID_POINTER;
  if (!points_ok(shape)) return GM_ERR_INVALID_SHAPE;
  *count = 0;
  // A subpart number has meaning only within one part, so it is refused together with part 0.
  if (subpart < 0 || (part == 0 && subpart != 0)) return GM_ERR_INVALID_PART_NUMBER;
  // When the whole part is asked for there is no subpart to look for. Otherwise this stays false
  // until the numbered one is reached, so subpart 4 of a part with 3 rings is an error and the
  // count stays 0.
  bool found = subpart == 0;
  const int rc = for_selected_parts(shape, part, [&](Range r) {
    if (subpart == 0) {
      *count += r.size();
      return;
    }
    int32_t n = 0;
    for_each_subpart(shape, r, [&](Range sub) {
      if (++n == subpart) {
        *count = sub.size();
        found = true;
      }
    });
  });
  if (rc != 0) return rc;
  return found ? 0 : GM_ERR_INVALID_PART_NUMBER;
}

// The result is in plane units and computed from the points, not from the stored envelope. Part 0
// of a shape without points succeeds with all zeros.
int GmShapeGetExtent(const GmShape* shape, int32_t part, GmPlaneEnvelope* extent) {
  if (!shape) return GM_ERR_INVALID_SHAPE_OBJECT;
  if (!extent) return GM_ERR_INVALID_POINTER;
  if (!points_ok(shape)) return GM_ERR_INVALID_SHAPE;
  *extent = GmPlaneEnvelope{0, 0, 0, 0};
  bool any = false;
  GmEnvelope e{};
  const int rc = for_selected_parts(shape, part, [&](Range r) {
    for (int32_t i = r.begin; i < r.end; ++i) {
      const GmPoint& p = shape->pts[i];
      if (!any) e = GmEnvelope{p.x, p.y, p.x, p.y};
      any = true;
      e.minx = p.x < e.minx ? p.x : e.minx;
      e.miny = p.y < e.miny ? p.y : e.miny;
      e.maxx = p.x > e.maxx ? p.x : e.maxx;
      e.maxy = p.y > e.maxy ? p.y : e.maxy;
    }
  });
  if (rc != 0 || !any) return rc;
  // Converting only the final bounds is enough: the units are positive, so scaling keeps the order
  // of values.
  const Scale xs = x_scale(shape), ys = y_scale(shape);
  *extent = GmPlaneEnvelope{xs.plane(e.minx), ys.plane(e.miny), xs.plane(e.maxx), ys.plane(e.maxy)};
  return 0;
}

// Range of a per-point value array over the selected parts; values equal to `skip` (when
// skipping) are left out, and a range without values is NaN.
static int value_range(const GmShape* shape, int32_t part, const int32_t* values, Scale scale,
                       bool skip_no_measure, double* min, double* max) {
  if (!shape) return GM_ERR_INVALID_SHAPE_OBJECT;
  if (!min || !max) return GM_ERR_INVALID_POINTER;
  if (!points_ok(shape)) return GM_ERR_INVALID_SHAPE;
  // A shape without the array asked for is an error, unlike an array holding no usable values,
  // which gives NaN.
  if (!values) return GM_ERR_INVALID_PARAM_VALUE;
  bool any = false;
  int32_t lo = 0, hi = 0;
  const int rc = for_selected_parts(shape, part, [&](Range r) {
    for (int32_t i = r.begin; i < r.end; ++i) {
      const int32_t v = values[i];
      if (skip_no_measure && v == GM_NO_MEASURE) continue;
      if (!any) lo = hi = v;
      any = true;
      lo = v < lo ? v : lo;
      hi = v > hi ? v : hi;
    }
  });
  if (rc != 0) return rc;
  *min = any ? scale.plane(lo) : std::numeric_limits<double>::quiet_NaN();
  *max = any ? scale.plane(hi) : std::numeric_limits<double>::quiet_NaN();
  return 0;
}

// The null checks only keep the arguments from reading through a null shape; value_range then
// reports it. Every z value counts, so nothing is skipped.
int GmShapeGetZRange(const GmShape* shape, int32_t part, double* min, double* max) {
  return value_range(shape, part, shape ? shape->z : nullptr, shape ? z_scale(shape) : Scale{},
                     false, min, max);
}

// Points marked GM_NO_MEASURE are skipped; otherwise the marker itself would become one end of the
// range.
int GmShapeGetMRange(const GmShape* shape, int32_t part, double* min, double* max) {
  return value_range(shape, part, shape ? shape->m : nullptr, shape ? m_scale(shape) : Scale{},
                     true, min, max);
}

int GmShapeGetLength(const GmShape* shape, int32_t part, double* length) {
  if (!shape) return GM_ERR_INVALID_SHAPE_OBJECT;
  if (!length) return GM_ERR_INVALID_POINTER;
  if (!points_ok(shape)) return GM_ERR_INVALID_SHAPE;
  *length = 0;
  const int k = kind(shape);
  // Kinds without length succeed with 0 for part 0 only; a part number is refused for them even
  // when the shape has that part. GmShapeGetArea does the same for kinds that are not areas.
  if (k != GM_LINE && k != GM_SIMPLE_LINE && k != GM_AREA) return part == 0 ? 0 : GM_ERR_INVALID_PART_NUMBER;
  return for_selected_parts(shape, part, [&](Range r) { *length += part_length(shape, r); });
}

int GmShapeGetArea(const GmShape* shape, int32_t part, double* area) {
  if (!shape) return GM_ERR_INVALID_SHAPE_OBJECT;
  if (!area) return GM_ERR_INVALID_POINTER;
  if (!points_ok(shape)) return GM_ERR_INVALID_SHAPE;
  *area = 0;
  if (kind(shape) != GM_AREA) return part == 0 ? 0 : GM_ERR_INVALID_PART_NUMBER;
  return for_selected_parts(shape, part, [&](Range r) { *area += part_area(shape, r); });
}

// Writes plane values to whichever outputs are not null. No sizes are passed, so the arrays must
// be large enough beforehand: the offset arrays need as many entries as GmShapeGetNumParts counts.
// Offsets are start indexes without a closing total, so parts of 4 and 3 points give 0 and 4. The
// z or m output stays untouched when the shape has no such array.
int GmShapeGetAllPoints(const GmShape* shape, int rotation, int32_t* part_offsets,
                        int32_t* subpart_offsets, GmPlanePoint* points, double* z, double* m) {
  if (!shape) return GM_ERR_INVALID_SHAPE_OBJECT;
  if (!points_ok(shape)) return GM_ERR_INVALID_SHAPE;
  if (rotation != GM_ROTATION_STORED && rotation != GM_ROTATION_COUNTERCLOCKWISE && rotation != GM_ROTATION_CLOCKWISE)
    return GM_ERR_INVALID_PARAM_VALUE;
  const Scale xs = x_scale(shape), ys = y_scale(shape), zs = z_scale(shape), ms = m_scale(shape);
  int32_t out = 0, part_index = 0, sub_index = 0;
  for_each_shape_part(shape, [&](Range part) {
    if (part_offsets) part_offsets[part_index] = out;
    ++part_index;
    bool outer = true;
    for_each_subpart(shape, part, [&](Range sub) {
      if (subpart_offsets) subpart_offsets[sub_index] = out;
      ++sub_index;
      // A ring turned the other way round keeps its first point: it is also its last.
      bool reverse = false;
      if (rotation != GM_ROTATION_STORED && kind(shape) == GM_AREA) {
        const double twice = twice_signed_area(shape, sub);
        // Holes run opposite to their outer ring. For GM_ROTATION_CLOCKWISE the first ring gives
        // false == true, hence clockwise, and a hole gives false == false, hence
        // counter-clockwise.
        const bool want_counterclockwise = (rotation == GM_ROTATION_COUNTERCLOCKWISE) == outer;
        // A ring with zero area has no direction and stays as stored.
        reverse = twice != 0 && (twice > 0) != want_counterclockwise;
      }
      outer = false;
      for (int32_t k = sub.begin; k < sub.end; ++k, ++out) {
        // Mirrors the index within the ring: for a range from 5 up to but excluding 9, k = 5 reads
        // point 8 and k = 8 reads point 5. The z value and measure use the same index and so stay
        // with their point.
        const int32_t i = reverse ? sub.end - 1 - (k - sub.begin) : k;
        if (points) points[out] = GmPlanePoint{xs.plane(shape->pts[i].x), ys.plane(shape->pts[i].y)};
        if (z && shape->z) z[out] = zs.plane(shape->z[i]);
        if (m && shape->m)
          m[out] = shape->m[i] == GM_NO_MEASURE ? std::numeric_limits<double>::quiet_NaN() : ms.plane(shape->m[i]);
      }
    });
  });
  return 0;
}

// The new reference has units of 0 on every axis, so GmsCoordRefIsActive refuses it until
// GmCoordRefSetXY has been called.
int GmCoordRefCreate(GmCoordRef** reference) {
  if (!reference) return GM_ERR_INVALID_POINTER;
  *reference = static_cast<GmCoordRef*>(std::calloc(1, sizeof(GmCoordRef)));
  if (!*reference) return GM_ERR_NO_MEMORY;
  (*reference)->tag = GM_COORDREF_TAG;
  return 0;
}

int GmCoordRefFree(GmCoordRef* reference) {
  if (!reference) return 0;
  std::free(reference->srtext);
  reference->tag = 0;
  std::free(reference);
  return 0;
}

// Compares origins, units and system text exactly, without tolerance. The id and srid do not take
// part, so references with different ids can be equal; null equals only null.
int GmCoordRefIsEqual(const GmCoordRef* a, const GmCoordRef* b) {
  if (!a || !b) return a == b;
  return a->falsex == b->falsex && a->falsey == b->falsey && a->xyunits == b->xyunits &&
         a->zoffset == b->zoffset && a->zunits == b->zunits && a->moffset == b->moffset &&
         a->munits == b->munits && std::strcmp(system_text_of(a), system_text_of(b)) == 0;
}

int GmsCoordRefIsActive(const GmCoordRef* reference) {
  return reference && reference->tag == GM_COORDREF_TAG && reference->xyunits > 0;
}

// All values are checked before the first is stored, so a refused call leaves the reference
// unchanged.
int GmCoordRefSetXY(GmCoordRef* reference, double falsex, double falsey, double xyunits) {
  if (!reference) return GM_ERR_INVALID_COORDREF;
  if (!units_ok(xyunits)) return GM_ERR_INVALID_SYSTEM_UNITS;
  if (!std::isfinite(falsex) || !std::isfinite(falsey)) return GM_ERR_INVALID_PARAM_VALUE;
  reference->falsex = falsex;
  reference->falsey = falsey;
  reference->xyunits = xyunits;
  set_axis(xyunits, reference->xyhalfsu, reference->xyround);
  return 0;
}

// Sets the offset and units of the z or measure axis, with their derived values.
static int set_offset_axis(double offset, double units, double& axis_offset, double& axis_units, double& half,
                           double& round) {
  if (!units_ok(units)) return GM_ERR_INVALID_SYSTEM_UNITS;
  if (!std::isfinite(offset)) return GM_ERR_INVALID_PARAM_VALUE;
  axis_offset = offset;
  axis_units = units;
  set_axis(units, half, round);
  return 0;
}

int GmCoordRefSetZ(GmCoordRef* reference, double offset, double units) {
  if (!reference) return GM_ERR_INVALID_COORDREF;
  return set_offset_axis(offset, units, reference->zoffset, reference->zunits, reference->zhalfsu, reference->zround);
}

int GmCoordRefSetM(GmCoordRef* reference, double offset, double units) {
  if (!reference) return GM_ERR_INVALID_COORDREF;
  return set_offset_axis(offset, units, reference->moffset, reference->munits, reference->mhalfsu, reference->mround);
}

// The buffer must hold GM_DESCRIPTION_MAX characters. Longer text is cut to one less, which leaves
// room for the terminator.
int GmCoordRefGetDescription(const GmCoordRef* reference, char* description) {
  if (!reference) return GM_ERR_INVALID_COORDREF;
  if (!description) return GM_ERR_INVALID_POINTER;
  const char* text = text_of(reference);
  const size_t n = strnlen(text, GM_DESCRIPTION_MAX - 1);
  std::memcpy(description, text, n);
  description[n] = '\0';
  return 0;
}

int GmCoordRefGetId(const GmCoordRef* reference, int32_t* id) {
  if (!reference) return GM_ERR_INVALID_COORDREF;
  if (!id) return GM_ERR_INVALID_POINTER;
  *id = reference->id;
  return 0;
}

int GmCoordRefGetSrId(const GmCoordRef* reference, int32_t* srid) {
  if (!reference) return GM_ERR_INVALID_COORDREF;
  if (!srid) return GM_ERR_INVALID_POINTER;
  *srid = reference->srid;
  return 0;
}

// The negated test refuses NaN as well as units of 0, so an axis that was never set is an error. A
// null reference reaches this point with units of 0.
static int get_axis(const GmCoordRef* reference, double units, double a, double b, double* out_a,
                    double* out_b, double* out_units) {
  if (!reference || !(units > 0)) return GM_ERR_INVALID_COORDREF;
  if (!out_a || !out_units) return GM_ERR_INVALID_POINTER;
  *out_a = a;
  if (out_b) *out_b = b;
  *out_units = units;
  return 0;
}

int GmCoordRefGetXY(const GmCoordRef* reference, double* falsex, double* falsey, double* xyunits) {
  // Checked here because get_axis takes a null second output to mean that the axis has only one
  // offset, as for z and measures.
  if (!falsey) return GM_ERR_INVALID_POINTER;
  return get_axis(reference, reference ? reference->xyunits : 0, reference ? reference->falsex : 0,
                  reference ? reference->falsey : 0, falsex, falsey, xyunits);
}

int GmCoordRefGetZ(const GmCoordRef* reference, double* offset, double* units) {
  return get_axis(reference, reference ? reference->zunits : 0, reference ? reference->zoffset : 0, 0,
                  offset, nullptr, units);
}

int GmCoordRefGetM(const GmCoordRef* reference, double* offset, double* units) {
  return get_axis(reference, reference ? reference->munits : 0, reference ? reference->moffset : 0, 0,
                  offset, nullptr, units);
}

int GmsValueToSystem(double origin, double units, double value, int32_t* system_value) {
  if (!system_value) return GM_ERR_INVALID_POINTER;
  if (!(units > 0) || !std::isfinite(units)) return GM_ERR_INVALID_SYSTEM_UNITS;
  const double v = GmsGridValue(origin, units, value);
  // The range is tested before the cast, since converting a double that does not fit an int32_t is
  // undefined. The lower limit is -2147483647, so the smallest int32_t is never produced.
  if (!std::isfinite(v) || v > 2147483647.0 || v < -2147483647.0) return GM_ERR_COORD_OUT_OF_RANGE;
  *system_value = static_cast<int32_t>(v);
  return 0;
}


int GmGlobalCoordinateTruncationFlag = 0;

int GmCoordRefDuplicate(const GmCoordRef* source, GmCoordRef* destination) {
  if (!source || !destination) return GM_ERR_INVALID_COORDREF;
  return copy_coordref(destination, source);
}

int GmsCoordRefReset(GmCoordRef* reference) {
  if (!reference) return GM_ERR_INVALID_COORDREF;
  reset_coordref(reference);
  return 0;
}

// Replaces only the coordinate-system text; id, srid, origins and units stay. An empty text or
// "UNKNOWN" clears it but keeps the buffer for reuse.
int GmCoordRefSetByDescription(GmCoordRef* reference, const char* description) {
  if (!reference) return GM_ERR_INVALID_COORDREF;
  if (!description) return GM_ERR_INVALID_POINTER;
  const size_t len = strnlen(description, GM_DESCRIPTION_MAX);
  // Longer texts would be cut by every description buffer; a leading blank is no description.
  if (len >= GM_DESCRIPTION_MAX || description[0] == ' ') return GM_ERR_INVALID_COORDSYS_DESCRIPTION;
  // Given its own text, the reference has nothing to change, except that a stored "UNKNOWN" still
  // goes on to be cleared.
  if (description == reference->srtext && std::strcmp(description, "UNKNOWN") != 0) return 0;
  // "UNKNOWN" is what the catalogue stores for a reference without a coordinate system.
  if (len == 0 || std::strcmp(description, "UNKNOWN") == 0) {
    if (reference->srtext) reference->srtext[0] = '\0';
    return 0;
  }
  if (!reference->srtext || reference->srtext_size < static_cast<int32_t>(len + 1)) {
    // The new buffer is obtained before the old one is freed, so the old text survives when memory
    // runs out.
    char* text = static_cast<char*>(std::malloc(len + 1));
    if (!text) return GM_ERR_NO_MEMORY;
    std::free(reference->srtext);
    reference->srtext = text;
    reference->srtext_size = static_cast<int32_t>(len + 1);
  }
  // The description may be a tail of the reference's own text, in which case the two regions
  // overlap and memcpy would be wrong.
  std::memmove(reference->srtext, description, len);
  reference->srtext[len] = '\0';
  return 0;
}

int GmsCalcCRound(double units, double* rounding) {
  if (!rounding) return GM_ERR_INVALID_POINTER;
  *rounding = 0;
  if (!std::isfinite(units) || !(units > 0)) return GM_ERR_INVALID_SYSTEM_UNITS;
  double half = 0;
  set_axis(units, half, *rounding);
  return 0;
}

int GmsCalcHalfSU(double rounding, double* half_unit) {
  if (!half_unit) return GM_ERR_INVALID_POINTER;
  *half_unit = 0;
  if (!std::isfinite(rounding) || !(rounding > 0)) return GM_ERR_INVALID_SYSTEM_UNITS;
  *half_unit = rounding / 2;
  return 0;
}

// With origin -180 and units 1000, the system value 190000 becomes 190 - 180 = 10.
int GmsValueToPlane(double origin, double units, double rounding, double half_unit, int32_t system_value,
                    double* plane_value) {
  if (!plane_value) return GM_ERR_INVALID_POINTER;
  if (!std::isfinite(units) || !(units > 0) || !std::isfinite(origin)) return GM_ERR_INVALID_SYSTEM_UNITS;
  // Division keeps the round trip through GmsValueToSystem exact; the rounding constant and
  // half unit belong to the same units and add nothing to it.
  *plane_value = Scale{origin, units}.plane(system_value);
  return 0;
}

// Clamps where GmsValueToSystem fails, so a window reaching beyond the grid still converts, with
// its bounds pulled in to 2147483647 or -2147483647. Only NaN is refused.
static int envelope_value_to_system(double origin, double units, double value, int32_t* out) {
  if (std::isnan(value)) return GM_ERR_COORD_OUT_OF_RANGE;
  const double v = GmsGridValue(origin, units, value);
  *out = v >= 2147483647.0 ? 2147483647 : v <= -2147483647.0 ? -2147483647 : static_cast<int32_t>(v);
  return 0;
}

int GmsEnvelopeToSystem(const GmCoordRef* reference, const GmPlaneEnvelope* plane, GmEnvelope* system) {
  if (!GmsCoordRefIsActive(reference)) return GM_ERR_INVALID_COORDREF;
  if (!plane || !system) return GM_ERR_INVALID_POINTER;
  // The bounds are collected in a local envelope, so the caller's one is not left half-written
  // when a value is refused.
  GmEnvelope e{};
  const double u = reference->xyunits;
  int rc = envelope_value_to_system(reference->falsex, u, plane->minx, &e.minx);
  if (rc == 0) rc = envelope_value_to_system(reference->falsey, u, plane->miny, &e.miny);
  if (rc == 0) rc = envelope_value_to_system(reference->falsex, u, plane->maxx, &e.maxx);
  if (rc == 0) rc = envelope_value_to_system(reference->falsey, u, plane->maxy, &e.maxy);
  if (rc != 0) return rc;
  *system = e;
  return 0;
}

int GmsEnvelopeToPlane(const GmCoordRef* reference, const GmEnvelope* system, GmPlaneEnvelope* plane) {
  if (!GmsCoordRefIsActive(reference)) return GM_ERR_INVALID_COORDREF;
  if (!system || !plane) return GM_ERR_INVALID_POINTER;
  const Scale xs{reference->falsex, reference->xyunits}, ys{reference->falsey, reference->xyunits};
  *plane = GmPlaneEnvelope{xs.plane(system->minx), ys.plane(system->miny), xs.plane(system->maxx),
                           ys.plane(system->maxy)};
  return 0;
}

// Turns a record into an empty nil shape ready to be filled, whether it is raw memory or a shape
// already in use. A shape marked read-only is refused before anything changes.
int GmsShapeInit(const GmCoordRef* reference, GmShape* shape) {
  if (!shape) return GM_ERR_INVALID_SHAPE_OBJECT;
  // Without the tag the pointers are taken as garbage and cleared, not freed. A record that owns
  // memory must therefore carry its tag, or that memory is lost.
  if (shape->tag != GM_SHAPE_TAG) std::memset(shape, 0, sizeof *shape);  // fresh record
  else if (shape->flags & GM_SHAPE_READ_ONLY) return GM_ERR_READ_ONLY_SHAPE;
  if (reference) {
    int rc = shape->coordref ? 0 : GmCoordRefCreate(&shape->coordref);
    if (rc == 0) rc = copy_coordref(shape->coordref, reference);
    if (rc != 0) return rc;
  } else {
    // A shape in use may still hold a reference from before; leaving it would give the next points
    // the wrong origin and units.
    GmCoordRefFree(shape->coordref);
    shape->coordref = nullptr;
  }
  // An empty shape has no z values or measures; the point array keeps its room.
  std::free(shape->z);
  std::free(shape->m);
  shape->z = shape->m = nullptr;
  shape->tag = GM_SHAPE_TAG;
  // Only the count goes to 0; pts and capacity stay, so refilling up to the old capacity needs no
  // new point array.
  shape->numofpts = 0;
  shape->entity = GM_NIL;
  shape->scratch = 0;
  shape->fid = 0;
  shape->envelope = GmEnvelope{0, 0, 0, 0};
  shape->calc_flags = 0;
  shape->area = 0;
  shape->length = 0;
  shape->flags = 0;
  return 0;
}

}  // extern "C"
