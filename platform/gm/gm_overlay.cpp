// What GEOS computes for the client's shape calls: overlays, buffers, hulls, label points,
// distances, relations and predicates, kind conversions and simplification. Geometries are in
// system units; results are snapped onto the unit grid before they become shapes.
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "gm/gm81.h"
#include "gm/gm_draft.h"
#include "gm/gm_geos.h"
#include "gm/gm_grid.h"
#include "gm/gm_parts.h"

namespace {

using gm::Draft;
using gm::Geom;
using gm::geos;

constexpr double kGrid = 1.0;  // results land on whole system units

// Coordinates are compared in system units, which mean the same place only under equal references.
int same_reference(const GmShape* a, const GmShape* b) {
  return GmCoordRefIsEqual(a->coordref, b->coordref) ? 0 : GM_ERR_COORDREF_MISMATCH;
}

int geometry(const GmShape* s, Geom& g) {
  if (int rc = gm::readable(s); rc != 0) return rc;
  return gm::shape_to_geos(s, g);
}

// The order of the checks fixes which error is reported: a before b, then the references, and only
// then the costlier conversions. A failure in b's conversion may leave ga filled.
int two_geometries(const GmShape* a, const GmShape* b, Geom& ga, Geom& gb) {
  if (int rc = gm::readable(a); rc != 0) return rc;
  if (int rc = gm::readable(b); rc != 0) return rc;
  if (int rc = same_reference(a, b); rc != 0) return rc;
  if (int rc = gm::shape_to_geos(a, ga); rc != 0) return rc;
  return gm::shape_to_geos(b, gb);
}

// A GEOS result (owned) into the result shape, in the reference of `like`.
int deliver(GEOSGeometry* raw, const GmShape* like, GmShape* result, int dimension = -1) {
  // Ownership is taken before the first check, so the raw result is freed on every return. Callers
  // can pass a GEOS call's result directly, since null becomes an error here.
  Geom g(raw);
  if (!g) return GM_ERR_SHAPE_INTEGRITY;
  Draft d;
  // A negative dimension drafts the geometry as a whole; 0, 1 or 2 asks for the pieces of that
  // dimension only.
  const int rc = dimension < 0 ? gm::draft_of_geos(g.get(), d) : gm::draft_of_geos_dimension(g.get(), dimension, d);
  if (rc != 0) return rc;
  return gm::commit_with_reference(d, like->coordref, result);
}

enum class Op { kUnion, kDifference, kSymDifference, kIntersection };

// The grid size goes into the overlay itself, so new crossing points are computed on whole units
// rather than rounded afterwards, which could make edges cross. The caller owns the returned
// geometry, which is null on failure.
GEOSGeometry* overlay(Op op, const GEOSGeometry* a, const GEOSGeometry* b) {
  switch (op) {
    case Op::kUnion: return GEOSUnionPrec_r(geos(), a, b, kGrid);
    case Op::kDifference: return GEOSDifferencePrec_r(geos(), a, b, kGrid);
    case Op::kSymDifference: return GEOSSymDifferencePrec_r(geos(), a, b, kGrid);
    default: return GEOSIntersectionPrec_r(geos(), a, b, kGrid);
  }
}

// The result is checked first, so an unusable target costs no overlay. The new shape takes the
// reference of a, which two_geometries has found equal to that of b.
int binary_overlay(Op op, const GmShape* a, const GmShape* b, GmShape* result) {
  if (int rc = gm::writable(result); rc != 0) return rc;
  Geom ga, gb;
  if (int rc = two_geometries(a, b, ga, gb); rc != 0) return rc;
  return deliver(overlay(op, ga.get(), gb.get()), a, result);
}

// One new shape per dimension present in g, lowest first, in the reference of `like`.
int split_by_dimension(const GEOSGeometry* g, const GmShape* like, int32_t* count, GmShape*** shapes) {
  // Holds the shapes made so far, so that a failure at a later dimension can free the earlier
  // ones.
  std::vector<GmShape*> made;
  int rc = 0;
  for (int dimension = 0; dimension <= 2 && rc == 0; ++dimension) {
    Draft d;
    // The continue serves two cases: a dimension with nothing in it is skipped, while an error
    // ends the loop through its condition on rc.
    if ((rc = gm::draft_of_geos_dimension(g, dimension, d)) != 0 || d.parts.empty()) continue;
    GmShape* s = nullptr;
    if ((rc = GmShapeCreate(like->coordref, &s)) == 0) {
      // Recorded before the commit, so a shape whose commit fails is freed with the others.
      made.push_back(s);
      rc = gm::commit(d, s);
    }
  }
  GmShape** array = nullptr;
  // With no pieces nothing is allocated, and the caller gets a count of 0 and a null array with a
  // return of 0.
  if (rc == 0 && !made.empty()) {
    array = static_cast<GmShape**>(std::malloc(sizeof(GmShape*) * made.size()));
    if (!array) rc = GM_ERR_NO_MEMORY;
    else std::memcpy(array, made.data(), sizeof(GmShape*) * made.size());
  }
  if (rc != 0) {
    for (GmShape* s : made) GmShapeFree(s);
    return rc;
  }
  *count = static_cast<int32_t>(made.size());
  *shapes = array;
  return 0;
}

// A binary GEOS predicate over two shapes: 1, or 0 for false and for any failure.
template <class Predicate>
int predicate(const GmShape* a, const GmShape* b, Predicate&& p) {
  Geom ga, gb;
  if (two_geometries(a, b, ga, gb) != 0) return 0;
  // GEOS predicates answer 2 on an exception, so the result is compared with 1 instead of being
  // used as a truth value.
  return p(ga.get(), gb.get()) == 1 ? 1 : 0;
}

// Each path becomes a part of its own, because a line part is one run of points. An area part with
// a shell and two holes turns into three line parts, each still ending at its first point.
Draft linework_of(const Draft& d, int kind) {
  Draft out;
  out.kind = kind;
  out.has_z = d.has_z;
  out.has_m = d.has_m;
  for (const gm::Part& part : d.parts)
    for (const gm::Path& path : part) out.parts.push_back(gm::Part{path});
  return out;
}

int as_lines(const GmShape* shape, GmShape* result, int kind) {
  Draft d;
  if (int rc = gm::draft_of(shape, d); rc != 0) return rc;
  // Single points have no run to draw a line through, so point shapes are refused rather than
  // turned into lines of one point.
  if (d.kind == GM_POINT) return GM_ERR_INVALID_ENTITY_TYPE;
  return gm::commit_with_reference(linework_of(d, kind), shape->coordref, result);
}

}  // namespace

extern "C" {

int GmShapeUnion(const GmShape* a, const GmShape* b, GmShape* result) {
  return binary_overlay(Op::kUnion, a, b, result);
}
int GmShapeDifference(const GmShape* a, const GmShape* b, GmShape* result) {
  return binary_overlay(Op::kDifference, a, b, result);
}
int GmShapeSymmetricalDifference(const GmShape* a, const GmShape* b, GmShape* result) {
  return binary_overlay(Op::kSymDifference, a, b, result);
}

// The shared part can mix dimensions: two areas may overlap in one place and touch along an edge
// in another. It is returned as up to three shapes, points first, then lines, then areas. The
// outputs are cleared before the inputs are examined, so a failure after that leaves a count of 0
// and a null array.
int GmShapeIntersect(const GmShape* a, const GmShape* b, int32_t* count, GmShape*** shapes) {
  if (!count || !shapes) return GM_ERR_INVALID_POINTER;
  *count = 0;
  *shapes = nullptr;
  Geom ga, gb;
  if (int rc = two_geometries(a, b, ga, gb); rc != 0) return rc;
  Geom shared(overlay(Op::kIntersection, ga.get(), gb.get()));
  if (!shared) return GM_ERR_SHAPE_INTEGRITY;
  return split_by_dimension(shared.get(), a, count, shapes);
}

// Splits two shapes into what only a has, what both share and what only b has. The three overlays
// and both drafts are finished before any target is written, so a GEOS failure leaves a_only and
// b_only as they were.
int GmShapeOverlay(const GmShape* a, const GmShape* b, int32_t* count, GmShape* a_only, GmShape*** shared,
                   GmShape* b_only) {
  if (!count || !shared) return GM_ERR_INVALID_POINTER;
  if (int rc = gm::writable(a_only); rc != 0) return rc;
  if (int rc = gm::writable(b_only); rc != 0) return rc;
  *count = 0;
  *shared = nullptr;
  Geom ga, gb;
  if (int rc = two_geometries(a, b, ga, gb); rc != 0) return rc;
  Geom common(overlay(Op::kIntersection, ga.get(), gb.get()));
  Geom left(overlay(Op::kDifference, ga.get(), gb.get()));
  // Difference depends on the order of its operands, so they are swapped to get the remainder of
  // b.
  Geom right(overlay(Op::kDifference, gb.get(), ga.get()));
  if (!common || !left || !right) return GM_ERR_SHAPE_INTEGRITY;
  Draft dl, dr;
  if (int rc = gm::draft_of_geos(left.get(), dl); rc != 0) return rc;
  if (int rc = gm::draft_of_geos(right.get(), dr); rc != 0) return rc;
  int32_t n = 0;
  GmShape** pieces = nullptr;
  if (int rc = split_by_dimension(common.get(), a, &n, &pieces); rc != 0) return rc;
  int rc = gm::commit_with_reference(dl, a->coordref, a_only);
  if (rc == 0) rc = gm::commit_with_reference(dr, a->coordref, b_only);
  if (rc != 0) {
    // The pieces have not been handed to the caller yet, so they are freed here; count and shared
    // keep their cleared values.
    GmShapeFreeArray(n, pieces);
    return rc;
  }
  *count = n;
  *shared = pieces;
  return 0;
}

int GmShapeClip(const GmShape* shape, const GmPlaneEnvelope* envelope, GmShape* result) {
  if (int rc = gm::writable(result); rc != 0) return rc;
  if (!envelope) return GM_ERR_INVALID_POINTER;
  // The comparisons are negated so that a NaN bound is refused as well: any comparison with NaN is
  // false.
  if (!(envelope->minx <= envelope->maxx) || !(envelope->miny <= envelope->maxy)) return GM_ERR_INVALID_ENVELOPE;
  Geom g;
  if (int rc = geometry(shape, g); rc != 0) return rc;
  const gm::Axes axes(shape->coordref);
  // The window on the grid, clamped to it: a window beyond the grid clips nothing there.
  auto clamp = [](double v) { return std::fmin(std::fmax(v, -1.0), GM_MAX_SYSTEM_VALUE + 1.0); };
  // The bounds go through the same rounding as stored coordinates. With an origin of 0 and 100
  // units, a bound of 1.234 becomes floor(123.9) = 123. The clamp also turns an infinite bound
  // into a finite one that GEOS can use.
  const double x0 = clamp(GmsGridValue(axes.fx, axes.xy, envelope->minx));
  const double y0 = clamp(GmsGridValue(axes.fy, axes.xy, envelope->miny));
  const double x1 = clamp(GmsGridValue(axes.fx, axes.xy, envelope->maxx));
  const double y1 = clamp(GmsGridValue(axes.fy, axes.xy, envelope->maxy));
  Geom window(GEOSGeom_createRectangle_r(geos(), x0, y0, x1, y1));
  if (!window) return GM_ERR_SHAPE_INTEGRITY;
  const int dimension = gm::shape_dimension(shape->entity);
  // Only pieces of the shape's own dimension are kept, so an area that merely touches the window's
  // edge leaves no line behind. A nil shape has dimension -1, which deliver would read as no
  // filter, so 0 is passed instead.
  return deliver(overlay(Op::kIntersection, g.get(), window.get()), shape, result, dimension < 0 ? 0 : dimension);
}

int GmShapeGenerateBuffer(const GmShape* shape, double distance, int32_t quadrant_points, GmShape* result) {
  if (int rc = gm::writable(result); rc != 0) return rc;
  if (!std::isfinite(distance)) return GM_ERR_INVALID_RADIUS;
  if (quadrant_points < 1) return GM_ERR_INVALID_PARAM_VALUE;
  Geom g;
  if (int rc = geometry(shape, g); rc != 0) return rc;
  // A negative distance shrinks the shape, which has a meaning only for areas. The test comes
  // after the conversion, so a broken shape is reported as such first.
  if (distance < 0 && gm::shape_dimension(shape->entity) != 2) return GM_ERR_INVALID_RADIUS;
  // The distance arrives in plane units and GEOS works in system units: 2.5 at 100 units becomes
  // 250.
  const double d = distance * gm::Axes(shape->coordref).xy;
  Geom raw(GEOSBuffer_r(geos(), g.get(), d, quadrant_points));
  if (!raw) return GM_ERR_SHAPE_INTEGRITY;
  // Buffer arcs produce vertices between whole units, so the outline is snapped before it is
  // drafted. The raw buffer stays owned here, as setPrecision returns a new geometry. Dimension 2
  // keeps areas only.
  return deliver(GEOSGeom_setPrecision_r(geos(), raw.get(), kGrid, 0), shape, result, 2);
}

int GmShapeGenerateConvexHull(const GmShape* shape, GmShape* result) {
  if (int rc = gm::writable(result); rc != 0) return rc;
  Geom g;
  if (int rc = geometry(shape, g); rc != 0) return rc;
  // No snapping is needed, since the corners of a hull are points of the input. No dimension is
  // given either: the hull of one point is a point, and that of points in a row is a line.
  return deliver(GEOSConvexHull_r(geos(), g.get()), shape, result);
}

int GmShapeGenerateLabelPoint(const GmShape* shape, GmPlanePoint* point) {
  if (!point) return GM_ERR_INVALID_POINTER;
  Geom g;
  if (int rc = geometry(shape, g); rc != 0) return rc;
  // An empty geometry has no point to offer, so nil is refused before GEOS is asked.
  if (GmShapeIsNil(shape)) return GM_ERR_INVALID_SHAPE;
  Geom label(GEOSPointOnSurface_r(geos(), g.get()));
  double x = 0, y = 0;
  if (!label || !GEOSGeomGetX_r(geos(), label.get(), &x) || !GEOSGeomGetY_r(geos(), label.get(), &y))
    return GM_ERR_SHAPE_INTEGRITY;
  const gm::Axes axes(shape->coordref);
  *point = GmPlanePoint{x / axes.xy + axes.fx, y / axes.xy + axes.fy};
  return 0;
}

int GmShapeCalculateDistance(const GmShape* a, const GmShape* b, double* distance) {
  if (!distance) return GM_ERR_INVALID_POINTER;
  Geom ga, gb;
  if (int rc = two_geometries(a, b, ga, gb); rc != 0) return rc;
  // Nil shapes convert without error, but there is no distance to an empty geometry, so they are
  // refused here.
  if (GmShapeIsNil(a) || GmShapeIsNil(b)) return GM_ERR_INVALID_SHAPE;
  double d = 0;
  if (!GEOSDistance_r(geos(), ga.get(), gb.get(), &d)) return GM_ERR_SHAPE_INTEGRITY;
  *distance = d / gm::Axes(a->coordref).xy;
  return 0;
}

// Asks GmsSrchComp for the relation and its facts first, and falls back to GEOS when that yields
// no matrix. Both outputs are written only on success.
int GmShapeFindRelation(const GmShape* a, const GmShape* b, char* matrix, int32_t* mask) {
  if (!matrix || !mask) return GM_ERR_INVALID_POINTER;
  // These checks are made here because two_geometries, which makes them too, runs only in the
  // fallback.
  if (int rc = gm::readable(a); rc != 0) return rc;
  if (int rc = gm::readable(b); rc != 0) return rc;
  if (int rc = same_reference(a, b); rc != 0) return rc;
  GmSearchSpec spec{const_cast<GmShape*>(a), nullptr};
  char relation[GM_RELATION_SIZE] = "";
  int32_t facts = 0;
  int rc = GmsSrchComp(&spec, b, GM_SM_CBM, &facts, relation, 1);
  GmsSearchSpecFree(&spec);
  if (rc == -1 || relation[0] == '\0') {
    // Nothing to relate (a nil shape): GEOS still gives the matrix of the two point sets.
    Geom ga, gb;
    if ((rc = two_geometries(a, b, ga, gb)) != 0) return rc;
    char* text = GEOSRelate_r(geos(), ga.get(), gb.get());
    if (!text) return GM_ERR_SHAPE_INTEGRITY;
    // The array starts zeroed and at most GM_RELATION_SIZE - 1 characters are copied, so the text
    // stays terminated.
    std::strncpy(relation, text, GM_RELATION_SIZE - 1);
    // The string was allocated by GEOS and has to be released through it, not with free.
    GEOSFree_r(geos(), text);
    facts = 0;
    rc = 0;
  }
  if (rc != 0) return rc;
  std::memcpy(matrix, relation, GM_RELATION_SIZE);
  *mask = facts;
  return 0;
}

// Two null pointers are equal, and so are two nil shapes; null and nil are not equal to each
// other. Other shapes are compared as point sets, so the order of points, the starting point of a
// ring and the difference between a line and a simple line do not count.
int GmShapeIsEqual(const GmShape* a, const GmShape* b) {
  if (!a || !b) return a == b;
  if (GmShapeIsNil(a) || GmShapeIsNil(b)) return GmShapeIsNil(a) && GmShapeIsNil(b);
  if (gm::shape_dimension(a->entity) != gm::shape_dimension(b->entity)) return 0;
  return predicate(a, b, [](auto x, auto y) { return GEOSEquals_r(geos(), x, y); });
}
// The operand order matters: this asks whether b lies in a. A b that lies wholly on the boundary
// of a is not contained.
int GmShapeIsContaining(const GmShape* a, const GmShape* b) {
  return predicate(a, b, [](auto x, auto y) { return GEOSContains_r(geos(), x, y); });
}
int GmShapeIsCrossing(const GmShape* a, const GmShape* b) {
  return predicate(a, b, [](auto x, auto y) { return GEOSCrosses_r(geos(), x, y); });
}
// A result of 0 does not prove that the shapes meet, since differing references or an unreadable
// shape give 0 too.
int GmShapeIsDisjoint(const GmShape* a, const GmShape* b) {
  return predicate(a, b, [](auto x, auto y) { return GEOSDisjoint_r(geos(), x, y); });
}
// GEOS counts an overlap only between shapes of equal dimension; a line running through an area
// crosses it instead.
int GmShapeIsOverlapping(const GmShape* a, const GmShape* b) {
  return predicate(a, b, [](auto x, auto y) { return GEOSOverlaps_r(geos(), x, y); });
}
int GmShapeIsTouching(const GmShape* a, const GmShape* b) {
  return predicate(a, b, [](auto x, auto y) { return GEOSTouches_r(geos(), x, y); });
}
int GmShapeIsWithin(const GmShape* a, const GmShape* b) {
  return predicate(a, b, [](auto x, auto y) { return GEOSWithin_r(geos(), x, y); });
}

// Each vertex becomes a part of its own, those of holes included. A square ring stored as five
// points yields four.
int GmShapeAsPoint(const GmShape* shape, GmShape* result) {
  Draft d;
  if (int rc = gm::draft_of(shape, d); rc != 0) return rc;
  Draft points;
  points.kind = GM_POINT;
  points.has_z = d.has_z;
  points.has_m = d.has_m;
  for (const gm::Part& part : d.parts)
    for (const gm::Path& path : part)
      for (size_t i = 0; i < path.size(); ++i) {
        // A ring's closing point is its first again.
        if (d.kind == GM_AREA && i + 1 == path.size()) continue;
        points.parts.push_back(gm::Part{gm::Path{path[i]}});
      }
  // A point shape without points would contradict its kind, so an empty input becomes nil.
  if (points.parts.empty()) points.kind = GM_NIL;
  return gm::commit_with_reference(points, shape->coordref, result);
}

int GmShapeAsLine(const GmShape* shape, GmShape* result) { return as_lines(shape, result, GM_LINE); }
int GmShapeAsSimpleLine(const GmShape* shape, GmShape* result) { return as_lines(shape, result, GM_SIMPLE_LINE); }

// Only the kind changes: parts and paths are passed on as they are, and no closing point is added
// here for an open line.
int GmShapeAsPolygon(const GmShape* shape, GmShape* result) {
  Draft d;
  if (int rc = gm::draft_of(shape, d); rc != 0) return rc;
  if (d.kind == GM_POINT) return GM_ERR_INVALID_ENTITY_TYPE;
  d.kind = d.parts.empty() ? GM_NIL : GM_AREA;
  return gm::commit_with_reference(d, shape->coordref, result);
}

int GmShapeFilterCoordinates(const GmShape* shape, double tolerance, GmShape* result) {
  if (int rc = gm::writable(result); rc != 0) return rc;
  if (!std::isfinite(tolerance) || tolerance < 0) return GM_ERR_INVALID_PARAM_VALUE;
  Geom g;
  if (int rc = geometry(shape, g); rc != 0) return rc;
  const int dimension = gm::shape_dimension(shape->entity);
  // Points and nil shapes have nothing to simplify. A clone is passed because deliver frees what
  // it gets, while g still owns the original.
  if (dimension <= 0) return deliver(GEOSGeom_clone_r(geos(), g.get()), shape, result);
  // The tolerance is scaled to system units like a distance. Simplification only drops vertices,
  // so the remaining ones are still on the grid and need no snapping.
  Geom simple(GEOSTopologyPreserveSimplify_r(geos(), g.get(), tolerance * gm::Axes(shape->coordref).xy));
  if (!simple) return GM_ERR_SHAPE_INTEGRITY;
  Draft d;
  if (int rc = gm::draft_of_geos_dimension(simple.get(), dimension, d); rc != 0) return rc;
  // The geometry does not record which line kind it came from, so the kind is taken from the
  // shape, without its GM_MULTIPART bit.
  if (dimension == 1) d.kind = shape->entity & 0xff;  // a simple line stays one
  return gm::commit_with_reference(d, shape->coordref, result);
}

// A circle is an ellipse with equal half-axes, and its arguments are checked there.
int GmShapeGenerateCircle(double x, double y, double radius, int32_t points, GmShape* result) {
  return GmShapeGenerateEllipse(x, y, radius, radius, 0, points, result);
}

int GmShapeGenerateEllipse(double x, double y, double major, double minor, double angle, int32_t points,
                           GmShape* result) {
  if (int rc = gm::writable(result); rc != 0) return rc;
  if (!std::isfinite(major) || !std::isfinite(minor) || !(major > 0) || !(minor > 0)) return GM_ERR_INVALID_RADIUS;
  // Three points are the least that enclose an area, and one place under GM_MAX_POINTS is kept for
  // the closing point.
  if (points < 3 || points > GM_MAX_POINTS - 1 || !std::isfinite(angle)) return GM_ERR_INVALID_PARAM_VALUE;
  std::vector<GmPlanePoint> ring(static_cast<size_t>(points) + 1);
  const double turn = angle * M_PI / 180, c = std::cos(turn), s = std::sin(turn);
  for (int32_t i = 0; i < points; ++i) {
    const double t = 2 * M_PI * i / points;
    const double ex = major * std::cos(t), ey = minor * std::sin(t);
    // The point is found on an unrotated ellipse, turned by the angle, then moved to the centre.
    // With half-axes 2 and 1, an angle of 90 degrees and four points, the first is (2, 0) and
    // lands at (x, y + 2); the second is (0, 1) and lands at (x - 1, y).
    ring[i] = GmPlanePoint{x + ex * c - ey * s, y + ex * s + ey * c};
  }
  // The first point is copied because computing it again at a full turn could differ by a rounding
  // error and leave the ring open.
  ring[points] = ring[0];
  return GmShapeGeneratePolygon(points + 1, 1, nullptr, ring.data(), nullptr, nullptr, result);
}

}  // extern "C"
