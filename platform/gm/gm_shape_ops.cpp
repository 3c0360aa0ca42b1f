// Shape records, kinds and point queries of the client's shape calls.
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "gm/gm81.h"
#include "gm/gm_draft.h"
#include "gm/gm_parts.h"

namespace {

// Manages shape records and answers questions about their kind, parts, points and length. The
// simple queries look only at the tag, the flags and the entity, whose low byte is the kind. Calls
// that need structure unpack the shape into a gm::Draft, a list of parts that are each a list of
// paths, and work on that copy. Part and subpart numbers start at 1, and 0 stands for the whole.
int kind_of(const GmShape* s) { return s ? s->entity & 0xff : GM_NIL; }
bool active(const GmShape* s) { return s && s->tag == GM_SHAPE_TAG; }

}  // namespace

extern "C" {

int GmShapeAllocate(GmShape* shape, int32_t points, int with_z, int with_m) {
  if (int rc = gm::writable(shape); rc != 0) return rc;
  return GmsShapeAllocate(shape, points, with_z, with_m);
}

int GmShapeFreeArray(int32_t count, GmShape** array) {
  if (!array) return 0;
  // The array goes last because its entries are read here. It must come from the malloc family; a
  // null array counts as success.
  for (int32_t i = 0; i < count; ++i) GmShapeFree(array[i]);
  std::free(array);
  return 0;
}

int GmShapeMakeNil(GmShape* shape) {
  if (int rc = gm::writable(shape); rc != 0) return rc;
  return gm::commit(gm::Draft{}, shape);
}

int GmShapeSetReadOnly(GmShape* shape, int on) {
  if (!active(shape)) return GM_ERR_INVALID_SHAPE_OBJECT;
  // Changes just this one bit and leaves the other flags as they were.
  shape->flags = on ? (shape->flags | GM_SHAPE_READ_ONLY) : (shape->flags & ~GM_SHAPE_READ_ONLY);
  return 0;
}

int GmShapeIsReadOnly(const GmShape* shape) { return active(shape) && (shape->flags & GM_SHAPE_READ_ONLY) != 0; }
int GmsShapeIsActive(const GmShape* shape) { return active(shape) ? 1 : 0; }
int GmsShapeIsExtentFlagSet(const GmShape* shape) { return shape && (shape->calc_flags & GM_CALC_EXTENT) != 0; }

int GmsShapeSetCalcFlags(GmShape* shape, int32_t flags) {
  if (!shape) return GM_ERR_INVALID_SHAPE_OBJECT;
  // Replaces the whole word. With GM_CALC_EXTENT set, GmsSrchComp takes the stored envelope of a
  // shape with points instead of scanning them, so the envelope must be current by then.
  shape->calc_flags = flags;
  return 0;
}

int GmShapeGetType(const GmShape* shape, int32_t* entity) {
  if (!active(shape)) return GM_ERR_INVALID_SHAPE_OBJECT;
  if (!entity) return GM_ERR_INVALID_POINTER;
  *entity = shape->entity;
  return 0;
}

int GmShapeGetNumSubParts(const GmShape* shape, int32_t part, int32_t* count) {
  if (int rc = gm::readable(shape); rc != 0) return rc;
  if (!count) return GM_ERR_INVALID_POINTER;
  *count = 0;
  gm::Draft d;
  if (int rc = gm::draft_of(shape, d); rc != 0) return rc;
  if (part < 0 || part > static_cast<int32_t>(d.parts.size())) return GM_ERR_INVALID_PART_NUMBER;
  // For parts of one and three paths, part 0 gives 4 and part 2 gives 3.
  if (part == 0) {
    for (const gm::Part& p : d.parts) *count += static_cast<int32_t>(p.size());
  } else {
    *count = static_cast<int32_t>(d.parts[part - 1].size());
  }
  return 0;
}

int GmShapeGetPoints(const GmShape* shape, int32_t part, int rotation, int32_t subpart, GmPlanePoint* points,
                     double* z, double* m) {
  if (int rc = gm::readable(shape); rc != 0) return rc;
  if (part == 0) {
    if (subpart != 0) return GM_ERR_INVALID_PART_NUMBER;
    return GmShapeGetAllPoints(shape, rotation, nullptr, nullptr, points, z, m);
  }
  gm::Draft d;
  if (int rc = gm::draft_of(shape, d); rc != 0) return rc;
  if (part < 0 || part > static_cast<int32_t>(d.parts.size())) return GM_ERR_INVALID_PART_NUMBER;
  // Part 0 has returned above and the range is checked, so the index cannot fall below zero.
  const gm::Part& chosen = d.parts[part - 1];
  if (subpart < 0 || subpart > static_cast<int32_t>(chosen.size())) return GM_ERR_INVALID_PART_NUMBER;
  // The part alone as a shape of its own, read by the one accessor that knows rotations.
  gm::Draft one;
  one.kind = d.kind;
  one.has_z = d.has_z;
  one.has_m = d.has_m;
  one.parts.push_back(subpart == 0 ? chosen : gm::Part{chosen[subpart - 1]});
  // Subpart 1 is taken as the outer ring and later ones as holes. Rotation values other than these
  // two pass unchanged.
  if (subpart != 0 && subpart != 1 && d.kind == GM_AREA) {
    // A hole read alone is ordered as a hole: turn the rotation round.
    if (rotation == GM_ROTATION_COUNTERCLOCKWISE) rotation = GM_ROTATION_CLOCKWISE;
    else if (rotation == GM_ROTATION_CLOCKWISE) rotation = GM_ROTATION_COUNTERCLOCKWISE;
  }
  GmShape view{};
  // The view lives on the stack and borrows the coordinate reference of the source shape.
  view.tag = GM_SHAPE_TAG;
  view.coordref = shape->coordref;
  int rc = gm::commit(one, &view);
  if (rc == 0) rc = GmShapeGetAllPoints(&view, rotation, nullptr, nullptr, points, z, m);
  // Drops the borrowed reference without freeing it. The three arrays are released on failure as
  // well, which is why rc is returned only at the end; those never filled are null, which free
  // accepts.
  view.coordref = nullptr;
  std::free(view.pts);
  std::free(view.z);
  std::free(view.m);
  return rc;
}

int GmShapeGet3DLength(const GmShape* shape, int32_t part, double* length) {
  if (int rc = gm::readable(shape); rc != 0) return rc;
  if (!length) return GM_ERR_INVALID_POINTER;
  // Without z values the plane length is the answer.
  if (!shape->z) return GmShapeGetLength(shape, part, length);
  gm::Draft d;
  if (int rc = gm::draft_of(shape, d); rc != 0) return rc;
  if (part < 0 || part > static_cast<int32_t>(d.parts.size())) return GM_ERR_INVALID_PART_NUMBER;
  *length = 0;
  // Other kinds have no length and succeed with 0.
  if (d.kind != GM_LINE && d.kind != GM_SIMPLE_LINE && d.kind != GM_AREA) return 0;
  const gm::Axes a(shape->coordref);
  for (size_t p = 0; p < d.parts.size(); ++p) {
    if (part != 0 && static_cast<size_t>(part - 1) != p) continue;
    for (const gm::Path& path : d.parts[p])
      for (size_t i = 1; i < path.size(); ++i) {
        // The cast makes the subtraction run in double, so distant coordinates cannot overflow an
        // integer. Division by the scale gives real units: with a.xy 100 and a.zu 10, stored steps
        // of 300, 400 and 120 become 3, 4 and 12, a length of 13.
        const double dx = (static_cast<double>(path[i].p.x) - path[i - 1].p.x) / a.xy;
        const double dy = (static_cast<double>(path[i].p.y) - path[i - 1].p.y) / a.xy;
        const double dz = (static_cast<double>(path[i].z) - path[i - 1].z) / a.zu;
        *length += std::sqrt(dx * dx + dy * dy + dz * dz);
      }
  }
  return 0;
}

// Comparing the low byte alone means that higher bits of the entity do not change the answer.
int GmShapeIsLine(const GmShape* shape) { return active(shape) && kind_of(shape) == GM_LINE; }
int GmShapeIsSimpleLine(const GmShape* shape) { return active(shape) && kind_of(shape) == GM_SIMPLE_LINE; }
int GmShapeIsPoint(const GmShape* shape) { return active(shape) && kind_of(shape) == GM_POINT; }
int GmShapeIsPolygon(const GmShape* shape) { return active(shape) && kind_of(shape) == GM_AREA; }
int GmShapeIsMultipart(const GmShape* shape) { return active(shape) && (shape->entity & GM_MULTIPART) != 0; }

}  // extern "C"
