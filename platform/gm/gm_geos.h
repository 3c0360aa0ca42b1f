// gm81's bridge to GEOS (reentrant API only): the calling thread's context, and shapes made into
// GEOS geometries in system units. Relations do not change under the reference's scaling, so
// no conversion to plane coordinates is needed.
#ifndef GM_GEOS_H
#define GM_GEOS_H

#define GEOS_USE_ONLY_R_API
#include <geos_c.h>

#include <memory>

#include "gm/gm81.h"

namespace gm {

// The calling thread's GEOS context, made at its first use and finished with the thread.
GEOSContextHandle_t geos();

struct GeomDeleter {
  void operator()(GEOSGeometry* g) const;
};
using Geom = std::unique_ptr<GEOSGeometry, GeomDeleter>;

// Dimension of a shape's kind: 0 points, 1 lines, 2 areas, -1 nil; -2 for an unknown kind.
int shape_dimension(int16_t entity);

// The shape as a geometry: points, lines or polygons (multi when the shape has several parts),
// an empty collection for a nil shape. 0 or a library code (the shape's arrays are checked).
int shape_to_geos(const GmShape* shape, Geom& out);
// Its linework: the points of a point shape, the lines of a line, the rings of an area.
int shape_linework(const GmShape* shape, Geom& out);
// Its vertices as a multipoint.
int shape_vertices(const GmShape* shape, Geom& out);

}  // namespace gm

#endif
