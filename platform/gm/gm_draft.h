// A shape taken apart for editing and building: parts, each of subparts (rings of an area,
// else one stretch of points), each of vertices in system units with their z and measure.
// Every operation that makes or changes a shape builds a draft and commits it: the result is
// verified before it replaces anything, so a failed operation leaves its result as it was.
#ifndef GM_DRAFT_H
#define GM_DRAFT_H

#include <cstdint>
#include <vector>

#include "gm/gm81.h"
#include "gm/gm_geos.h"

namespace gm {

struct Vertex {
  GmPoint p;
  int32_t z = 0;
  int32_t m = GM_NO_MEASURE;
};
using Path = std::vector<Vertex>;
using Part = std::vector<Path>;

struct Draft {
  int kind = GM_NIL;  // GM_NIL, GM_POINT, GM_LINE, GM_SIMPLE_LINE or GM_AREA
  bool has_z = false;
  bool has_m = false;
  std::vector<Part> parts;
  int32_t point_count() const;
};

// The shape's parts and subparts, as the accessors count them.
int draft_of(const GmShape* shape, Draft& out);
// Writes the draft into an active, writable shape: separators between parts, multipart flag
// for several parts, envelope; verified first. An empty draft makes the shape nil.
int commit(const Draft& draft, GmShape* result);
// As commit, the result taking a copy of the reference (its own back when the commit fails).
int commit_with_reference(const Draft& draft, const GmCoordRef* reference, GmShape* result);
// A GEOS geometry (system units) as a draft of the highest dimension it holds; members of
// lower dimensions are left out. Coordinates are rounded to the grid and must lie within it.
int draft_of_geos(const GEOSGeometry* g, Draft& out);
// Members of one dimension only (0, 1 or 2); an empty draft when there are none.
int draft_of_geos_dimension(const GEOSGeometry* g, int dimension, Draft& out);
// Checks that a shape can be read and written: active, arrays consistent.
int readable(const GmShape* shape);
int writable(const GmShape* shape);

// Plane <-> system units through a shape's reference (origin 0 and units 1 without one).
struct Axes {
  double fx = 0, fy = 0, xy = 1, zo = 0, zu = 1, mo = 0, mu = 1;
  explicit Axes(const GmCoordRef* r);
  int to_system(const GmPlanePoint& p, GmPoint& out) const;
  GmPlanePoint to_plane(const GmPoint& p) const { return {p.x / xy + fx, p.y / xy + fy}; }
};

}  // namespace gm

#endif
