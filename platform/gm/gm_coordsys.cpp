// Coordinate systems of references (through crs81), grids chosen from extents, and the
// projection of shapes between references.
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "crs/crs81.h"
#include "gm/gm81.h"
#include "gm/gm_draft.h"

namespace {

// Lets a unique_ptr own a crs_object, so the early error returns below give the object back
// through crs_coordsys_del.
struct CoordSysDeleter {
  void operator()(crs_object* o) const { crs_coordsys_del(o); }
};
using CoordSys = std::unique_ptr<crs_object, CoordSysDeleter>;

// A null text, an empty one and the word UNKNOWN all count as having no system; the comparison is
// exact, so "unknown" in lower case would be passed on as a description.
const char* description_of(const GmCoordRef* r) {
  if (!r->srtext || !r->srtext[0] || std::strcmp(r->srtext, "UNKNOWN") == 0) return nullptr;
  return r->srtext;
}

// The reference's coordinate system; null without one. A description PROJ refuses is an error.
int coordsys_of(const GmCoordRef* r, CoordSys& out) {
  // Cleared first, so that a reference without a description leaves `out` null together with a
  // return of 0. Callers have to test the pointer as well as the code.
  out.reset();
  const char* text = description_of(r);
  if (!text) return 0;
  out.reset(crs_coordsys_from_string(text));
  return out ? 0 : GM_ERR_INVALID_COORDSYS_DESCRIPTION;
}

// Stores the system as text plus its code, keeping no pointer to `cs`, so the caller may free the
// object afterwards. A text that does not fit GM_DESCRIPTION_MAX has to be reported by
// crs_coordsys_to_string as a failure.
int set_coordsys(GmCoordRef* r, const crs_object* cs) {
  char text[GM_DESCRIPTION_MAX];
  if (crs_coordsys_to_string(cs, text, sizeof text) != 0) return GM_ERR_INVALID_COORDSYS_DESCRIPTION;
  if (int rc = GmCoordRefSetByDescription(r, text); rc != 0) return rc;
  // Written last, so a refused description returns before the id is touched.
  r->id = crs_coordsys_code(cs);
  return 0;
}

// Units that fit an extent of `width` coordinate units onto the grid.
int units_for(double width, double* units) {
  // An infinite upper bound passed in by a caller ends up here as an infinite width and is
  // refused.
  if (!std::isfinite(width) || width < 0) return GM_ERR_INVALID_ENVELOPE;
  // Rounding down keeps width * units within GM_MAX_SYSTEM_VALUE. A width of 0 would divide by
  // zero and gets 1 unit instead. A width above GM_MAX_SYSTEM_VALUE gives a quotient below 1,
  // which floors to 0 and is refused on the next line.
  const double u = width == 0 ? 1 : std::floor(GM_MAX_SYSTEM_VALUE / width);
  if (!(u >= 1)) return GM_ERR_INVALID_SYSTEM_UNITS;
  *units = u > 2147483647.0 ? 2147483647.0 : u;
  return 0;
}

// The inverse of units_for: the lowest value is the offset itself, and the highest lies
// GM_MAX_SYSTEM_VALUE grid steps of 1 / units above it. Units of zero or less, or NaN, mean that
// the axis has not been set and are an error.
int range_of(const GmCoordRef* r, double offset, double units, double* min, double* max) {
  if (!r) return GM_ERR_INVALID_COORDREF;
  if (!min || !max) return GM_ERR_INVALID_POINTER;
  if (!(units > 0)) return GM_ERR_INVALID_COORDREF;
  *min = offset;
  *max = offset + GM_MAX_SYSTEM_VALUE / units;
  return 0;
}

}  // namespace

extern "C" {

// On success the caller owns the object and must delete it. A reference without a description
// succeeds with a null object; on an error `*coordsys` is not written.
int GmCoordRefGetCoordSys(const GmCoordRef* reference, crs_object** coordsys) {
  if (!reference) return GM_ERR_INVALID_COORDREF;
  if (!coordsys) return GM_ERR_INVALID_POINTER;
  CoordSys cs;
  if (int rc = coordsys_of(reference, cs); rc != 0) return rc;
  *coordsys = cs.release();
  return 0;
}

int GmCoordRefSetCoordSys(GmCoordRef* reference, const crs_object* coordsys) {
  if (!reference) return GM_ERR_INVALID_COORDREF;
  if (!crs_coordsys_p(coordsys)) return GM_ERR_INVALID_COORDSYS_DESCRIPTION;
  return set_coordsys(reference, coordsys);
}

int GmCoordRefSetById(GmCoordRef* reference, int32_t id) {
  if (!reference) return GM_ERR_INVALID_COORDREF;
  // The object made by the factory lives only until this function returns, which is enough because
  // set_coordsys takes just its text and code.
  CoordSys cs(crs_factory(id));
  if (!cs) return GM_ERR_INVALID_COORDSYS_ID;
  return set_coordsys(reference, cs.get());
}

int GmCoordRefGetXYEnvelope(const GmCoordRef* reference, GmPlaneEnvelope* envelope) {
  if (!GmsCoordRefIsActive(reference)) return GM_ERR_INVALID_COORDREF;
  if (!envelope) return GM_ERR_INVALID_POINTER;
  // The whole grid, corner to corner, is converted to plane units, so the envelope is the largest
  // area the reference can store.
  const GmEnvelope grid{GM_MIN_SYSTEM_VALUE, GM_MIN_SYSTEM_VALUE, GM_MAX_SYSTEM_VALUE, GM_MAX_SYSTEM_VALUE};
  return GmsEnvelopeToPlane(reference, &grid, envelope);
}

int GmCoordRefSetXYByEnvelope(GmCoordRef* reference, const GmPlaneEnvelope* e) {
  if (!reference) return GM_ERR_INVALID_COORDREF;
  if (!e) return GM_ERR_INVALID_POINTER;
  // The comparisons are negated so that a NaN bound fails them too. Width and height must both be
  // above zero, unlike the Z and M ranges, where min may equal max.
  if (!(e->minx < e->maxx) || !(e->miny < e->maxy) || !std::isfinite(e->minx) || !std::isfinite(e->miny))
    return GM_ERR_INVALID_ENVELOPE;
  double units = 0;
  // One scale serves both axes, so the longer side decides: an extent 200 wide and 50 high gets
  // the units for 200, and the shorter side leaves part of the grid unused.
  if (int rc = units_for(std::fmax(e->maxx - e->minx, e->maxy - e->miny), &units); rc != 0) return rc;
  return GmCoordRefSetXY(reference, e->minx, e->miny, units);
}

int GmCoordRefGetZRange(const GmCoordRef* reference, double* min, double* max) {
  // The arguments are evaluated before range_of can test the reference, hence the zeros standing
  // in for its fields when it is null.
  return range_of(reference, reference ? reference->zoffset : 0, reference ? reference->zunits : 0, min, max);
}

int GmCoordRefGetMRange(const GmCoordRef* reference, double* min, double* max) {
  return range_of(reference, reference ? reference->moffset : 0, reference ? reference->munits : 0, min, max);
}

int GmCoordRefSetZByRange(GmCoordRef* reference, double min, double max) {
  if (!reference) return GM_ERR_INVALID_COORDREF;
  // Only min needs the finite test: an infinite max makes the width infinite, which units_for
  // refuses.
  if (!(min <= max) || !std::isfinite(min)) return GM_ERR_INVALID_PARAM_VALUE;
  double units = 0;
  if (int rc = units_for(max - min, &units); rc != 0) return rc;
  return GmCoordRefSetZ(reference, min, units);
}

int GmCoordRefSetMByRange(GmCoordRef* reference, double min, double max) {
  if (!reference) return GM_ERR_INVALID_COORDREF;
  if (!(min <= max) || !std::isfinite(min)) return GM_ERR_INVALID_PARAM_VALUE;
  double units = 0;
  if (int rc = units_for(max - min, &units); rc != 0) return rc;
  return GmCoordRefSetM(reference, min, units);
}

int GmsCoordRefMemcpy(const GmCoordRef* source, GmCoordRef* destination) {
  return GmCoordRefDuplicate(source, destination);
}

// The shape holds its own reference, created on first use and then filled from the caller's, so
// the caller keeps ownership of `reference`.
int GmShapeSetCoordRef(GmShape* shape, const GmCoordRef* reference) {
  if (int rc = gm::writable(shape); rc != 0) return rc;
  if (!reference) return GM_ERR_INVALID_COORDREF;
  if (!shape->coordref) {
    if (int rc = GmCoordRefCreate(&shape->coordref); rc != 0) return rc;
  }
  return GmCoordRefDuplicate(reference, shape->coordref);
}

int GmsSimplePointsToSystem(const GmCoordRef* reference, int32_t count, const GmPlanePoint* plane, GmPoint* system) {
  if (!GmsCoordRefIsActive(reference)) return GM_ERR_INVALID_COORDREF;
  if (count < 0) return GM_ERR_INVALID_PARAM_VALUE;
  // Null arrays are accepted when count is 0. If a point fails during the loop, the entries before
  // it have already been written to `system`.
  if (count > 0 && (!plane || !system)) return GM_ERR_INVALID_POINTER;
  const gm::Axes axes(reference);
  for (int32_t i = 0; i < count; ++i)
    if (int rc = axes.to_system(plane[i], system[i]); rc != 0) return rc;
  return 0;
}

// Takes the shape apart, turns its vertices into plane coordinates, projects them and puts them on
// the grid of the new reference. The draft, the axes and the coordinate arrays are copies, so
// `shape` and `result` may be the same object.
int GmShapeChangeCoordRef(const GmShape* shape, const GmCoordRef* reference, const crs_object* geogtran,
                          GmShape* result) {
  if (int rc = gm::readable(shape); rc != 0) return rc;
  if (int rc = gm::writable(result); rc != 0) return rc;
  if (!GmsCoordRefIsActive(reference)) return GM_ERR_INVALID_COORDREF;
  if (geogtran && !crs_geogtran_p(geogtran)) return GM_ERR_PROJECTION;
  gm::Draft d;
  if (int rc = gm::draft_of(shape, d); rc != 0) return rc;
  CoordSys from, to;
  // A shape without a reference is read as already being in the target's system. Its points then
  // have origin 0 and units 1, because Axes keeps those defaults for a null reference.
  if (int rc = coordsys_of(shape->coordref ? shape->coordref : reference, from); rc != 0) return rc;
  if (int rc = coordsys_of(reference, to); rc != 0) return rc;
  if ((from == nullptr) != (to == nullptr)) return GM_ERR_PROJECTION;  // one side has no system
  // Plane coordinates of every vertex, projected as one batch.
  const gm::Axes in(shape->coordref), out(reference);
  std::vector<double> xs, ys;
  for (const gm::Part& part : d.parts)
    for (const gm::Path& path : part)
      for (const gm::Vertex& v : path) {
        const GmPlanePoint p = in.to_plane(v.p);
        xs.push_back(p.x);
        ys.push_back(p.y);
      }
  // When neither side has a system the projection is skipped and the points are only moved from
  // one grid to the other.
  if (from && !xs.empty() &&
      crs_transform_points(from.get(), to.get(), geogtran, static_cast<int32_t>(xs.size()), xs.data(), ys.data()) != 0)
    return GM_ERR_PROJECTION;
  // Runs through the arrays in the same nesting order that filled them; both loops must change
  // together or vertices would swap coordinates.
  size_t k = 0;
  for (gm::Part& part : d.parts)
    for (gm::Path& path : part)
      for (gm::Vertex& v : path) {
        int rc = out.to_system(GmPlanePoint{xs[k], ys[k]}, v.p);
        ++k;
        if (rc != 0) return rc;
        // Z is not projected, only rescaled from one grid to the other: a stored 250 with offset 0
        // and 100 units per step of one is 2.5 before it goes onto the new grid.
        if (d.has_z && (rc = GmsValueToSystem(out.zo, out.zu, v.z / in.zu + in.zo, &v.z)) != 0) return rc;
        // An unmeasured vertex is skipped, since scaling the GM_NO_MEASURE marker would turn it
        // into an ordinary measure.
        if (d.has_m && v.m != GM_NO_MEASURE && (rc = GmsValueToSystem(out.mo, out.mu, v.m / in.mu + in.mo, &v.m)) != 0)
          return rc;
      }
  return gm::commit_with_reference(d, reference, result);
}

}  // extern "C"
