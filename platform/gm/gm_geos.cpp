/*
 * Turns a shape's point arrays into GEOS geometries, all through a context that belongs to the
 * calling thread. A conversion checks the arrays and the entity, walks the parts, builds one GEOS
 * member for each part, ring or point, and gathers them in Members, whose finish passes the result
 * to the caller's Geom. The first error code is the one returned: later callbacks do nothing,
 * Members destroys what was built, and the caller's Geom keeps its old content.
 */
#include "gm/gm_geos.h"

#include <vector>

#include "gm/gm_parts.h"

namespace gm {

namespace {

struct Context {
  GEOSContextHandle_t handle = GEOS_init_r();
  ~Context() { GEOS_finish_r(handle); }
};

// Coordinates of one stretch of points, as GEOS wants them.
GEOSCoordSequence* sequence(const GmShape* s, Range r) {
  // The buffer stays allocated between calls on a thread. Reusing it is possible because GEOS
  // copies the coordinates before the call returns. They are laid out as x, y pairs, so three
  // points take six doubles.
  thread_local std::vector<double> xy;
  xy.resize(static_cast<size_t>(r.size()) * 2);
  for (int32_t i = r.begin, k = 0; i < r.end; ++i, k += 2) {
    xy[k] = s->pts[i].x;
    xy[k + 1] = s->pts[i].y;
  }
  return GEOSCoordSeq_copyFromBuffer_r(geos(), xy.data(), static_cast<unsigned>(r.size()), 0, 0);
}

GEOSGeometry* line(const GmShape* s, Range r) {
  GEOSCoordSequence* seq = sequence(s, r);
  // GEOS takes over the sequence along with the line string, so it is not destroyed here.
  return seq ? GEOSGeom_createLineString_r(geos(), seq) : nullptr;
}

// Owns the members of a collection until GEOS takes them.
struct Members {
  std::vector<GEOSGeometry*> items;
  ~Members() {
    for (GEOSGeometry* g : items) GEOSGeom_destroy_r(geos(), g);
  }
  // Null is refused here, so a failed GEOS constructor can be passed straight in and items holds
  // real geometries only.
  int add(GEOSGeometry* g) {
    if (!g) return GM_ERR_SHAPE_INTEGRITY;
    items.push_back(g);
    return 0;
  }
  // One member stands alone unless a collection is asked for; none gives an empty one.
  int finish(int collection_type, bool force_collection, Geom& out) {
    GEOSGeometry* g = nullptr;
    if (items.size() == 1 && !force_collection) {
      g = items[0];
    } else if (items.empty()) {
      g = GEOSGeom_createEmptyCollection_r(geos(), collection_type);
    } else {
      g = GEOSGeom_createCollection_r(geos(), collection_type, items.data(), static_cast<unsigned>(items.size()));
    }
    if (!g) return GM_ERR_SHAPE_INTEGRITY;
    // Without this the destructor would destroy geometries that now belong to the result.
    items.clear();  // GEOS owns them now
    out.reset(g);
    return 0;
  }
};

// Builds one polygon from the rings of a part. The rings stay owned by this function until
// createPolygon takes them, so each earlier failure has to destroy them by hand.
int add_polygon(const GmShape* s, Range part, Members& polygons) {
  std::vector<GEOSGeometry*> rings;
  int rc = 0;
  for_each_ring(s, part, [&](Range ring) {
    // The ring walk cannot be stopped from here, so the remaining calls return at once and keep
    // the first error.
    if (rc != 0) return;
    if (!ring_closed(s, ring)) {
      rc = GM_ERR_POLYGON_NOT_CLOSED;
      return;
    }
    // The smallest ring is a triangle with its first point repeated, which makes four points.
    if (ring.size() < 4) {
      rc = GM_ERR_TOO_FEW_POINTS;
      return;
    }
    GEOSCoordSequence* seq = sequence(s, ring);
    GEOSGeometry* g = seq ? GEOSGeom_createLinearRing_r(geos(), seq) : nullptr;
    if (!g) rc = GM_ERR_SHAPE_INTEGRITY;
    else rings.push_back(g);
  });
  if (rc == 0 && rings.empty()) rc = GM_ERR_TOO_FEW_POINTS;
  if (rc != 0) {
    for (GEOSGeometry* g : rings) GEOSGeom_destroy_r(geos(), g);
    return rc;
  }
  // The first ring is the shell and the others are holes: three rings give one shell and two
  // holes.
  GEOSGeometry* polygon = GEOSGeom_createPolygon_r(geos(), rings[0], rings.data() + 1,
                                                   static_cast<unsigned>(rings.size() - 1));
  return polygons.add(polygon);
}

}  // namespace

GEOSContextHandle_t geos() {
  thread_local Context context;
  return context.handle;
}

void GeomDeleter::operator()(GEOSGeometry* g) const {
  if (g) GEOSGeom_destroy_r(geos(), g);
}

int shape_dimension(int16_t entity) {
  // A bit outside the low byte and GM_MULTIPART makes the kind unknown, even when the low byte is
  // a valid one.
  if ((entity & ~(0xff | GM_MULTIPART)) != 0) return -2;
  switch (entity & 0xff) {
    case GM_NIL: return -1;
    case GM_POINT: return 0;
    case GM_LINE:
    case GM_SIMPLE_LINE: return 1;
    case GM_AREA: return 2;
    default: return -2;
  }
}

int shape_to_geos(const GmShape* s, Geom& out) {
  if (!s) return GM_ERR_INVALID_SHAPE_OBJECT;
  if (!points_ok(s)) return GM_ERR_INVALID_SHAPE;
  const int dim = shape_dimension(s->entity);
  if (dim == -2) return GM_ERR_INVALID_ENTITY_TYPE;
  // The flag matters only for a single member: one line part with the flag becomes a
  // multilinestring, without it a plain line string. Two parts become a multilinestring either
  // way.
  const bool multi = (s->entity & GM_MULTIPART) != 0;
  Members members;
  int rc = 0;
  switch (dim) {
    case -1:
      return Members{}.finish(GEOS_GEOMETRYCOLLECTION, true, out);
    case 0:
      for_each_part(s, [&](Range part) {
        for (int32_t i = part.begin; i < part.end && rc == 0; ++i)
          rc = members.add(GEOSGeom_createPointFromXY_r(geos(), s->pts[i].x, s->pts[i].y));
      });
      if (rc != 0) return rc;
      return members.finish(GEOS_MULTIPOINT, multi, out);
    case 1:
      for_each_part(s, [&](Range part) {
        if (rc != 0) return;
        rc = part.size() < 2 ? GM_ERR_TOO_FEW_POINTS : members.add(line(s, part));
      });
      if (rc != 0) return rc;
      return members.finish(GEOS_MULTILINESTRING, multi, out);
    default:
      for_each_part(s, [&](Range part) {
        if (rc == 0) rc = add_polygon(s, part, members);
      });
      if (rc != 0) return rc;
      return members.finish(GEOS_MULTIPOLYGON, multi, out);
  }
}

// Rings are taken as plain lines, so an area needs neither closed rings nor four points here, only
// two points per ring. The result for an area is a multilinestring even with a single ring.
int shape_linework(const GmShape* s, Geom& out) {
  if (!s) return GM_ERR_INVALID_SHAPE_OBJECT;
  if (shape_dimension(s->entity) != 2) return shape_to_geos(s, out);
  if (!points_ok(s)) return GM_ERR_INVALID_SHAPE;
  Members lines;
  int rc = 0;
  for_each_part(s, [&](Range part) {
    for_each_ring(s, part, [&](Range ring) {
      if (rc == 0) rc = ring.size() < 2 ? GM_ERR_TOO_FEW_POINTS : lines.add(line(s, ring));
    });
  });
  if (rc != 0) return rc;
  return lines.finish(GEOS_MULTILINESTRING, true, out);
}

// The entity is not looked at, so the points of a shape of an unknown kind are collected too. A
// ring's closing point appears twice, as it does in the shape.
int shape_vertices(const GmShape* s, Geom& out) {
  if (!s) return GM_ERR_INVALID_SHAPE_OBJECT;
  if (!points_ok(s)) return GM_ERR_INVALID_SHAPE;
  Members points;
  int rc = 0;
  for_each_part(s, [&](Range part) {
    for (int32_t i = part.begin; i < part.end && rc == 0; ++i)
      rc = points.add(GEOSGeom_createPointFromXY_r(geos(), s->pts[i].x, s->pts[i].y));
  });
  if (rc != 0) return rc;
  return points.finish(GEOS_MULTIPOINT, true, out);
}

}  // namespace gm
