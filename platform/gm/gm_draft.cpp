/*
 * Converts between stored shapes, GEOS geometries and the nested vectors of a draft. A stored
 * shape is checked and unpacked, edited by the caller, then packed into fresh arrays, verified,
 * and swapped into the result once nothing can fail any more. GEOS results come in by another way,
 * rounded to the grid and filtered by dimension, and end as the same kind of draft. Errors travel
 * as return codes, and a draft is handed out only when it is complete. The stored arrays belong to
 * the shape and are managed with malloc and free.
 */
#include "gm/gm_draft.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

#include "gm/gm_parts.h"
#include "gm/gm_grid.h"

namespace gm {

// Counts one separator between neighbouring parts, since those take slots in the stored arrays:
// two parts of 5 and 4 points need 10. The sum is 64-bit, and a total over the limit comes back as
// GM_MAX_POINTS + 1, so commit can refuse it without an overflow.
int32_t Draft::point_count() const {
  int64_t n = parts.empty() ? 0 : static_cast<int64_t>(parts.size()) - 1;
  for (const Part& part : parts)
    for (const Path& path : part) n += static_cast<int64_t>(path.size());
  return n > GM_MAX_POINTS ? GM_MAX_POINTS + 1 : static_cast<int32_t>(n);
}

int readable(const GmShape* s) {
  if (!s || s->tag != GM_SHAPE_TAG) return GM_ERR_INVALID_SHAPE_OBJECT;
  if (!points_ok(s)) return GM_ERR_INVALID_SHAPE;
  if (shape_dimension(s->entity) == -2) return GM_ERR_INVALID_ENTITY_TYPE;
  return 0;
}

// Looks at the tag and the read-only flag alone; the old contents are not checked, because commit
// replaces them.
int writable(const GmShape* s) {
  if (!s || s->tag != GM_SHAPE_TAG) return GM_ERR_INVALID_SHAPE_OBJECT;
  if (s->flags & GM_SHAPE_READ_ONLY) return GM_ERR_READ_ONLY_SHAPE;
  return 0;
}

int draft_of(const GmShape* s, Draft& out) {
  if (int rc = readable(s); rc != 0) return rc;
  Draft d;
  // The low byte is the kind. The multipart flag is not carried in the draft; commit works it out
  // again from the number of parts.
  d.kind = s->entity & 0xff;
  d.has_z = s->z != nullptr;
  d.has_m = s->m != nullptr;
  // Vector growth may throw, and callers behind the C interface expect a code, so the exception
  // ends here. `out` is assigned after the block and stays unchanged on failure.
  try {
    if (d.kind != GM_NIL)
      for_each_part(s, [&](Range r) {
        Part part;
        auto add = [&](Range sub) {
          Path path;
          path.reserve(static_cast<size_t>(sub.size()));
          // Without a z array the vertices get 0, without a measure array GM_NO_MEASURE. has_z and
          // has_m record which arrays were really there, so commit does not invent them.
          for (int32_t i = sub.begin; i < sub.end; ++i)
            path.push_back(Vertex{s->pts[i], s->z ? s->z[i] : 0, s->m ? s->m[i] : GM_NO_MEASURE});
          part.push_back(std::move(path));
        };
        // Only areas are split into rings. Any other part has exactly one path, which lets later
        // code reach for part[0] directly.
        if (d.kind == GM_AREA) for_each_ring(s, r, add);
        else add(r);
        d.parts.push_back(std::move(part));
      });
  } catch (const std::bad_alloc&) {
    return GM_ERR_NO_MEMORY;
  }
  out = std::move(d);
  return 0;
}

int commit(const Draft& d, GmShape* result) {
  if (int rc = writable(result); rc != 0) return rc;
  const int32_t n = d.point_count();
  if (n > GM_MAX_POINTS) return GM_ERR_TOO_MANY_POINTS;
  // Built in a record of its own, verified, then moved into the result.
  GmShape built{};
  built.tag = GM_SHAPE_TAG;
  // Borrowed so that verification and the envelope see the right reference. release leaves it
  // alone, and it is not among the fields moved into the result.
  built.coordref = result->coordref;
  auto release = [&] {
    std::free(built.pts);
    std::free(built.z);
    std::free(built.m);
  };
  if (n > 0) {
    built.pts = static_cast<GmPoint*>(std::malloc(sizeof(GmPoint) * n));
    built.z = d.has_z ? static_cast<int32_t*>(std::malloc(sizeof(int32_t) * n)) : nullptr;
    built.m = d.has_m ? static_cast<int32_t*>(std::malloc(sizeof(int32_t) * n)) : nullptr;
    if (!built.pts || (d.has_z && !built.z) || (d.has_m && !built.m)) {
      release();
      return GM_ERR_NO_MEMORY;
    }
    built.capacity = n;
  }
  int32_t k = 0;
  for (size_t p = 0; p < d.parts.size(); ++p) {
    if (p > 0) {
      // The separator fills a slot in the z and measure arrays too, which keeps the three arrays
      // in step by index.
      built.pts[k] = GmPoint{GM_PART_SEPARATOR, GM_PART_SEPARATOR};
      if (built.z) built.z[k] = 0;
      if (built.m) built.m[k] = GM_NO_MEASURE;
      ++k;
    }
    for (const Path& path : d.parts[p])
      for (const Vertex& v : path) {
        built.pts[k] = v.p;
        if (built.z) built.z[k] = v.z;
        if (built.m) built.m[k] = v.m;
        ++k;
      }
  }
  built.numofpts = k;
  built.entity = static_cast<int16_t>(k == 0 ? GM_NIL : d.kind | (d.parts.size() > 1 ? GM_MULTIPART : 0));
  if (k == 0) {
    std::free(built.z);
    std::free(built.m);
    built.z = built.m = nullptr;
  }
  int rc = GmsShapeVerify(&built);
  if (rc == 0) rc = GmsNvelop(&built);
  if (rc != 0) {
    release();
    return rc;
  }
  // From here on nothing can fail, so the old arrays may go. Freeing them any earlier would break
  // the promise that a failed commit leaves the result as it was.
  std::free(result->pts);
  std::free(result->z);
  std::free(result->m);
  result->pts = built.pts;
  result->z = built.z;
  result->m = built.m;
  result->capacity = built.capacity;
  result->numofpts = built.numofpts;
  result->entity = built.entity;
  result->envelope = built.envelope;
  // Area and length were worked out for the old points, so they are reset along with their flags.
  result->calc_flags = 0;
  result->area = result->length = 0;
  return 0;
}

int commit_with_reference(const Draft& d, const GmCoordRef* reference, GmShape* result) {
  if (int rc = writable(result); rc != 0) return rc;
  // A result that already holds this very reference object needs no copy, and copying would mean
  // duplicating the reference onto itself.
  if (!reference || reference == result->coordref) return commit(d, result);
  GmCoordRef* kept = nullptr;
  if (result->coordref) {
    if (int rc = GmCoordRefCreate(&kept); rc != 0) return rc;
    if (int rc = GmCoordRefDuplicate(result->coordref, kept); rc != 0) {
      GmCoordRefFree(kept);
      return rc;
    }
  }
  // The reference has to be in place before commit, which borrows it to verify the new points.
  // That is why the previous one was saved first and is put back on failure.
  int rc = GmShapeSetCoordRef(result, reference);
  if (rc == 0) rc = commit(d, result);
  if (rc != 0) {
    if (kept) GmCoordRefDuplicate(kept, result->coordref);
    else {
      GmCoordRefFree(result->coordref);
      result->coordref = nullptr;
    }
  }
  GmCoordRefFree(kept);
  return rc;
}

namespace {

int vertex_of(double x, double y, Vertex& v) {
  // nearbyint follows the current rounding mode, by default halves to even: 2.5 becomes 2 and 3.5
  // becomes 4. The range test comes before the cast, since casting a double that does not fit is
  // undefined, and its negated form also catches NaN.
  const double rx = std::nearbyint(x), ry = std::nearbyint(y);
  if (!(rx >= GM_MIN_SYSTEM_VALUE && rx <= GM_MAX_SYSTEM_VALUE && ry >= GM_MIN_SYSTEM_VALUE &&
        ry <= GM_MAX_SYSTEM_VALUE))
    return GM_ERR_COORD_OUT_OF_RANGE;
  v.p = GmPoint{static_cast<int32_t>(rx), static_cast<int32_t>(ry)};
  return 0;
}

int path_of(const GEOSGeometry* line, Path& out, bool drop_repeats) {
  const GEOSCoordSequence* seq = GEOSGeom_getCoordSeq_r(geos(), line);
  unsigned n = 0;
  if (!seq || !GEOSCoordSeq_getSize_r(geos(), seq, &n)) return GM_ERR_SHAPE_INTEGRITY;
  for (unsigned i = 0; i < n; ++i) {
    double x = 0, y = 0;
    if (!GEOSCoordSeq_getXY_r(geos(), seq, i, &x, &y)) return GM_ERR_SHAPE_INTEGRITY;
    Vertex v;
    if (int rc = vertex_of(x, y, v); rc != 0) return rc;
    // Points that differ in GEOS may meet after rounding: x of 0.2 and 0.4 both become 0. Only
    // neighbours are compared, so the closing point of a ring survives.
    if (drop_repeats && !out.empty() && same_point(out.back().p, v.p)) continue;
    out.push_back(v);
  }
  return 0;
}

// Adds the members of one simple geometry of the wanted dimension.
int add_member(const GEOSGeometry* g, int dimension, Draft& d) {
  if (GEOSisEmpty_r(geos(), g) == 1) return 0;
  const int type = GEOSGeomTypeId_r(geos(), g);
  if (type == GEOS_MULTIPOINT || type == GEOS_MULTILINESTRING || type == GEOS_MULTIPOLYGON ||
      type == GEOS_GEOMETRYCOLLECTION) {
    const int count = GEOSGetNumGeometries_r(geos(), g);
    for (int i = 0; i < count; ++i)
      if (int rc = add_member(GEOSGetGeometryN_r(geos(), g, i), dimension, d); rc != 0) return rc;
    return 0;
  }
  Part part;
  int rc = 0;
  switch (type) {
    case GEOS_POINT: {
      if (dimension != 0) return 0;
      double x = 0, y = 0;
      if (!GEOSGeomGetX_r(geos(), g, &x) || !GEOSGeomGetY_r(geos(), g, &y)) return GM_ERR_SHAPE_INTEGRITY;
      Vertex v;
      if ((rc = vertex_of(x, y, v)) != 0) return rc;
      part.push_back(Path{v});
      break;
    }
    case GEOS_LINESTRING:
    case GEOS_LINEARRING: {
      if (dimension != 1) return 0;
      Path path;
      if ((rc = path_of(g, path, true)) != 0) return rc;
      if (path.size() < 2) return 0;  // collapsed on the grid
      part.push_back(std::move(path));
      break;
    }
    case GEOS_POLYGON: {
      if (dimension != 2) return 0;
      const int holes = GEOSGetNumInteriorRings_r(geos(), g);
      // Index -1 stands for the exterior ring, so it is always the first path of the part and the
      // holes follow.
      for (int i = -1; i < holes; ++i) {
        const GEOSGeometry* ring = i < 0 ? GEOSGetExteriorRing_r(geos(), g) : GEOSGetInteriorRingN_r(geos(), g, i);
        Path path;
        if (!ring || (rc = path_of(ring, path, true)) != 0) return rc ? rc : GM_ERR_SHAPE_INTEGRITY;
        // A closed ring needs at least 4 vertices, a triangle with its first point repeated. A
        // hole that shrinks below that is dropped alone.
        if (path.size() < 4) {
          if (i < 0) return 0;  // the whole polygon collapsed
          continue;
        }
        part.push_back(std::move(path));
      }
      break;
    }
    default:
      return GM_ERR_SHAPE_INTEGRITY;
  }
  d.parts.push_back(std::move(part));
  return 0;
}

}  // namespace

int draft_of_geos_dimension(const GEOSGeometry* g, int dimension, Draft& out) {
  Draft d;
  d.kind = dimension == 0 ? GM_POINT : dimension == 1 ? GM_LINE : GM_AREA;
  try {
    if (int rc = add_member(g, dimension, d); rc != 0) return rc;
  } catch (const std::bad_alloc&) {
    return GM_ERR_NO_MEMORY;
  }
  if (d.parts.empty()) d.kind = GM_NIL;
  out = std::move(d);
  return 0;
}

int draft_of_geos(const GEOSGeometry* g, Draft& out) {
  // Tries areas, then lines, then points, and stops at the first that yields a part. If none does,
  // `out` holds the empty nil draft of the last round.
  for (int dimension = 2; dimension >= 0; --dimension) {
    if (int rc = draft_of_geos_dimension(g, dimension, out); rc != 0) return rc;
    if (!out.parts.empty()) return 0;
  }
  return 0;
}

// Each group is taken over only when its units are positive. Otherwise its defaults of origin 0
// and units 1 stay, so the divisions in to_plane never meet a zero.
Axes::Axes(const GmCoordRef* r) {
  if (!r) return;
  if (r->xyunits > 0) {
    fx = r->falsex;
    fy = r->falsey;
    xy = r->xyunits;
  }
  if (r->zunits > 0) {
    zo = r->zoffset;
    zu = r->zunits;
  }
  if (r->munits > 0) {
    mo = r->moffset;
    mu = r->munits;
  }
}

// Values are tested against the grid before they are cast to 32 bits, and `out` is written only on
// success.
int Axes::to_system(const GmPlanePoint& p, GmPoint& out) const {
  if (!std::isfinite(p.x) || !std::isfinite(p.y)) return GM_ERR_COORD_OUT_OF_RANGE;
  const double x = GmsGridValue(fx, xy, p.x), y = GmsGridValue(fy, xy, p.y);
  if (!GmsGridHolds(x) || !GmsGridHolds(y)) return GM_ERR_COORD_OUT_OF_RANGE;
  out = GmPoint{static_cast<int32_t>(x), static_cast<int32_t>(y)};
  return 0;
}

}  // namespace gm
