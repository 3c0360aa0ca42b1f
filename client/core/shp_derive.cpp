// Client shape calls that change a shape or make new ones: editing in place, shapes derived
// from one source (the annotation follows), new shapes (without annotation), client shape
// arrays, and the projection of a shape with its annotation.
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "core/shp_common.h"

namespace {

// The public and the library types are read as one layout, here and in the overload below, so
// their fields must stay in step. A null pointer stays null and is passed on to the library.
const GmPlanePoint* plane(const GV_POINT* p) { return reinterpret_cast<const GmPlanePoint*>(p); }
const GmPlaneEnvelope* plane(const GV_ENVELOPE* e) { return reinterpret_cast<const GmPlaneEnvelope*>(e); }

// Editing in place: a live shape without a CAD record.
template <class Op>
int edit(GmShape* shape, Op&& op) {
  // The connection is tested first, so without one that status wins over any complaint about the
  // shape. The annotation is left as it is by these edits.
  if (int rc = shp::connected(); rc != 0) return rc;
  if (!shape) return shp::kBadShape;
  // Changing the geometry would leave the CAD record out of step, so the edit is refused before op
  // runs. The pointer is what counts: a record of length 0 also refuses.
  if (shape->cad) return shp::kCadPresent;
  return shp::map(op());
}

// Derived from one source: the annotation follows, the CAD record goes.
template <class Op>
int derive(const GmShape* source, GmShape* result, Op&& op) {
  if (int rc = shp::connected(); rc != 0) return rc;
  if (!source || !result) return shp::kBadShape;
  // On failure the result's annotation and CAD record are not touched; they change only once the
  // new geometry is there.
  if (int rc = op(); rc != 0) return shp::map(rc);
  return shp::derive_extras(source, result);
}

// A new shape: no annotation, no CAD record.
template <class Op>
int make(GmShape* result, Op&& op) {
  // Unlike derive, this does not look at the sources, so callers that take source shapes test them
  // before coming here.
  if (int rc = shp::connected(); rc != 0) return rc;
  if (!result) return shp::kBadShape;
  if (int rc = op(); rc != 0) return shp::map(rc);
  shp::drop_extras(result);
  return 0;
}

// The library's shapes as a client shape array (one pointer array, one block of records).
int to_client_array(int32_t count, GmShape** shapes, int32_t* out_count, GmShape*** out) {
  *out_count = count > 0 ? count : 0;
  *out = nullptr;
  int rc = 0;
  // With no shapes the caller gets count 0, a null array and success.
  if (count > 0) {
    // The pointers and the records are two separate allocations. GV_shape_free_array frees the
    // records through array[0], so the first pointer must stay the start of the block, and a
    // single shape of the array cannot be freed on its own.
    auto** pointers = static_cast<GmShape**>(std::malloc(sizeof(GmShape*) * static_cast<size_t>(count)));
    // Zeroed, so that records not reached after a failure hold null pointers when the caller frees
    // the array.
    auto* block = static_cast<GmShape*>(std::calloc(static_cast<size_t>(count), sizeof(GmShape)));
    if (!pointers || !block) {
      std::free(pointers);
      std::free(block);
      rc = shp::kNoMemory;
    } else {
      *out = pointers;
      for (int32_t i = 0; i < count; ++i) pointers[i] = block + i;
      // Stops at the first failure. The array and count are already with the caller by then, so
      // what was copied so far can be released by GV_shape_free_array.
      for (int32_t i = 0; i < count && rc == 0; ++i) {
        GmShape* to = block + i;
        const GmShape* from = shapes[i];
        // Copies just the members that lie before comp_size; the rest stay zero from calloc.
        std::memcpy(to, from, offsetof(GmShape, comp_size));
        // The copied bytes still hold the source's pointers. They are cleared before anything can
        // fail, because the source shapes are freed below and the two records must not share
        // arrays.
        to->pts = nullptr;
        to->z = to->m = nullptr;
        to->coordref = nullptr;
        to->capacity = 0;
        const size_t n = from->numofpts > 0 ? static_cast<size_t>(from->numofpts) : 0;
        if (n > 0) {
          to->pts = static_cast<GmPoint*>(std::malloc(sizeof(GmPoint) * n));
          // A shape without z or m values keeps a null pointer there, which is how the rest of the
          // code tells that they are absent.
          to->z = from->z ? static_cast<int32_t*>(std::malloc(sizeof(int32_t) * n)) : nullptr;
          to->m = from->m ? static_cast<int32_t*>(std::malloc(sizeof(int32_t) * n)) : nullptr;
          // Arrays that were allocated before the failure stay in the record, where the array's
          // free call finds them.
          if (!to->pts || (from->z && !to->z) || (from->m && !to->m)) {
            rc = shp::kNoMemory;
            break;
          }
          to->capacity = static_cast<int32_t>(n);
          std::memcpy(to->pts, from->pts, sizeof(GmPoint) * n);
          if (from->z) std::memcpy(to->z, from->z, sizeof(int32_t) * n);
          if (from->m) std::memcpy(to->m, from->m, sizeof(int32_t) * n);
        }
        // Each record owns its reference, even when the source shape has none to copy.
        rc = GmCoordRefCreate(&to->coordref);
        if (rc == 0 && from->coordref) rc = GmCoordRefDuplicate(from->coordref, to->coordref);
        // Turns the library's code into a client status once per shape. The kNoMemory above is
        // already a client status and leaves the loop before this line.
        rc = shp::map(rc);
      }
    }
  }
  // The library's shapes are given up on every path, also when copying failed, so callers must not
  // use them afterwards.
  GmShapeFreeArray(count, shapes);
  return rc;
}

template <class Op>
int several(const GmShape* source, int32_t* count, GmShape*** array, Op&& op) {
  if (int rc = shp::connected(); rc != 0) return rc;
  // Null outputs are reported before a null source; the calls that test a second shape themselves
  // keep to this order.
  if (!array || !count) return shp::kNullPointer;
  if (!source) return shp::kBadShape;
  int32_t n = 0;
  GmShape** shapes = nullptr;
  // If the operation fails, the caller's count and array are not written.
  if (int rc = op(&n, &shapes); rc != 0) return shp::map(rc);
  return to_client_array(n, shapes, count, array);
}

// Projects a two-point line from `from` to `to` (system units of the source reference) into
// the target reference; its two projected points.
int project_segment(const GmShape* source, GmShape* scratch, const GmPoint& from, const GmPoint& to,
                    const GmCoordRef* target, const crs_object* geogtran, GmPlanePoint out[2]) {
  // Each step runs only while rc is 0, so all paths end at the one GmShapeFree below, and scratch
  // stays with the caller for reuse.
  GmShape* line = nullptr;
  int rc = GmShapeCreate(nullptr, &line);
  if (rc == 0) rc = GmShapeAllocate(line, 2, 0, 0);
  if (rc == 0) {
    line->entity = GM_SIMPLE_LINE;
    line->numofpts = 2;
    line->scratch = 0;
    // The ends are already system values of the source reference, so they are stored directly and
    // the reference is attached afterwards.
    line->pts[0] = from;
    line->pts[1] = to;
    rc = GmShapeSetCoordRef(line, source->coordref);
  }
  if (rc == 0) rc = GmShapeChangeCoordRef(line, target, geogtran, scratch);
  int32_t points = 0;
  if (rc == 0) rc = GmShapeGetNumPoints(scratch, 1, 1, &points);
  // A projection may split or shorten the line. Other than two points would not fit the out array
  // or give a usable pair, so it fails with -1, a status of this code and not of the library.
  if (rc == 0 && points != 2) rc = -1;
  if (rc == 0) rc = GmShapeGetPoints(scratch, 1, 0, 0, out, nullptr, nullptr);
  GmShapeFree(line);
  return rc;
}

// Moves a system value by a distance in coordinate units, within the grid.
bool shifted(int32_t base, double units, double distance, int32_t& out) {
  int32_t delta = 0;
  // Passing 0 as the offset converts a distance instead of a position: with 100 units and distance
  // 2.5, base 1000 moves by 250 to 1250.
  if (GmsValueToSystem(0, units, distance, &delta) != 0) return false;
  // Added in 64 bits so that the range test sees the true sum; out is written only when the value
  // fits.
  const int64_t v = int64_t{base} + delta;
  if (v < GM_MIN_SYSTEM_VALUE || v > GM_MAX_SYSTEM_VALUE) return false;
  out = static_cast<int32_t>(v);
  return true;
}

// The annotation's text size, offset, placement and leader into the result's reference.
int project_anno(const GmShape* source, GmShape* result, const GmCoordRef* target, const crs_object* geogtran) {
  // The result must already hold its copy of the annotation. Sizes and offsets are read from the
  // source's record, and the projected values are written to the copy.
  const anno* from = source->anno;
  anno* to = result->anno;
  GmPoint reference{};
  // Scale can vary from place to place in a projection, so the text is measured where it sits: at
  // the first placement point, else at the shape's first point. With neither, the copied values
  // stand.
  if (from->placement && from->placement->numofpts > 0) reference = from->placement->pts[0];
  else if (!GmShapeIsNil(source)) reference = source->pts[0];
  else return 0;
  const double units = source->coordref ? source->coordref->xyunits : 1;
  GmShape* scratch = nullptr;
  int rc = GmShapeCreate(nullptr, &scratch);
  GmPlanePoint ends[2];
  GmPoint above = reference;
  // The text size becomes a segment going up from the anchor, and the length of that segment after
  // projection is the new size. If its ends come out 3 apart in x and 4 in y, the size is 5.
  if (rc == 0 && !shifted(reference.y, units, from->text_size[0], above.y)) rc = GM_ERR_COORD_OUT_OF_RANGE;
  if (rc == 0) rc = project_segment(source, scratch, reference, above, target, geogtran, ends);
  if (rc == 0) to->text_size[0] = std::hypot(ends[1].x - ends[0].x, ends[1].y - ends[0].y);
  // The offset is projected as a segment as well, but both differences are kept, since it has a
  // direction. A zero offset stays zero and needs no projection.
  if (rc == 0 && (from->offset[0] != 0 || from->offset[1] != 0)) {
    GmPoint moved = reference;
    if (!shifted(reference.x, units, from->offset[0], moved.x) || !shifted(reference.y, units, from->offset[1], moved.y))
      rc = GM_ERR_COORD_OUT_OF_RANGE;
    if (rc == 0) rc = project_segment(source, scratch, reference, moved, target, geogtran, ends);
    if (rc == 0) {
      to->offset[0] = ends[1].x - ends[0].x;
      to->offset[1] = ends[1].y - ends[0].y;
    }
  }
  // The copy's own placement and leader are projected into scratch and then copied back into the
  // same objects, so the annotation's pointers stay valid. A missing one is skipped.
  for (GmShape* held : {to->placement, to->leader}) {
    if (rc != 0 || !held) continue;
    rc = GmShapeChangeCoordRef(held, target, geogtran, scratch);
    if (rc == 0) rc = GmShapeDuplicate(scratch, held);
  }
  GmShapeFree(scratch);
  // The -1 from project_segment is passed through as it is, because map expects a library code.
  return rc == -1 ? -1 : shp::map(rc);
}

}  // namespace

extern "C" {

int GV_shape_add_island(GV_SHAPE* s, int32_t part, const GV_SHAPE* island) {
  return edit(s, [&] { return GmShapeAddIsland(s, part, island); });
}
int GV_shape_add_part(const GV_SHAPE* part, GV_SHAPE* s) {
  // The null test applies only when there is a connection; without one, edit goes on to report
  // that instead. The other calls with an extra shape use the same form.
  if (!part && shp::connected() == 0) return shp::kBadShape;
  return edit(s, [&] { return GmShapeAddPart(part, s, 1); });
}
int GV_shape_insert_part(const GV_SHAPE* part, int32_t position, GV_SHAPE* s) {
  if (!part && shp::connected() == 0) return shp::kBadShape;
  return edit(s, [&] { return GmShapeInsertPart(part, position, s); });
}
int GV_shape_replace_part(const GV_SHAPE* source, int32_t part, GV_SHAPE* s) {
  if (!source && shp::connected() == 0) return shp::kBadShape;
  const int rc = edit(s, [&] { return GmShapeReplacePart(source, part, s); });
  // The annotation follows the source only after the geometry was replaced. A source without
  // annotation therefore removes the one on s.
  return rc == 0 ? shp::anno_follow(source->anno, s) : rc;
}
int GV_shape_change_path(GV_SHAPE* s, const GV_POINT* from, const GV_POINT* to, int32_t count, const GV_POINT* path) {
  return edit(s, [&] { return GmShapeChangePath(s, plane(from), plane(to), count, plane(path)); });
}
int GV_shape_delete_island(GV_SHAPE* s, int32_t part, int32_t subpart) {
  return edit(s, [&] { return GmShapeDeleteIsland(s, part, subpart); });
}
int GV_shape_delete_part(GV_SHAPE* s, int32_t part) { return edit(s, [&] { return GmShapeDeletePart(s, part); }); }
int GV_shape_delete_path(GV_SHAPE* s, const GV_POINT* from, const GV_POINT* to) {
  return edit(s, [&] { return GmShapeDeletePath(s, plane(from), plane(to)); });
}
int GV_shape_delete_point(GV_SHAPE* s, const GV_POINT* point) {
  return edit(s, [&] { return GmShapeDeletePoint(s, plane(point)); });
}
int GV_shape_extend_line(GV_SHAPE* s, const GV_POINT* point, int32_t at_start) {
  return edit(s, [&] { return GmShapeExtendLine(s, plane(point), at_start); });
}
int GV_shape_move_point(GV_SHAPE* s, const GV_POINT* from, const GV_POINT* to) {
  return edit(s, [&] { return GmShapeMovePoint(s, plane(from), plane(to)); });
}
int GV_shape_replace_path_with_arc(GV_SHAPE* s, const GV_POINT* from, const GV_POINT* to, const GV_POINT* through) {
  return edit(s, [&] { return GmShapeReplacePathWithArc(s, plane(from), plane(to), plane(through)); });
}

// In this group r may bring an annotation and a CAD record of its own: the first is replaced by
// the source's, or removed if it has none, and the second is freed.
int GV_shape_as_line(const GV_SHAPE* s, GV_SHAPE* r) { return derive(s, r, [&] { return GmShapeAsLine(s, r); }); }
int GV_shape_as_simple_line(const GV_SHAPE* s, GV_SHAPE* r) {
  return derive(s, r, [&] { return GmShapeAsSimpleLine(s, r); });
}
int GV_shape_as_point(const GV_SHAPE* s, GV_SHAPE* r) { return derive(s, r, [&] { return GmShapeAsPoint(s, r); }); }
int GV_shape_as_polygon(const GV_SHAPE* s, GV_SHAPE* r) {
  return derive(s, r, [&] { return GmShapeAsPolygon(s, r); });
}
int GV_shape_clip(const GV_SHAPE* s, const GV_ENVELOPE* envelope, GV_SHAPE* r) {
  return derive(s, r, [&] { return GmShapeClip(s, plane(envelope), r); });
}
int GV_shape_filter_coordinates(const GV_SHAPE* s, double tolerance, GV_SHAPE* r) {
  return derive(s, r, [&] { return GmShapeFilterCoordinates(s, tolerance, r); });
}
int GV_shape_interpolate_by_measures(const GV_SHAPE* s, GV_SHAPE* r) {
  return derive(s, r, [&] { return GmShapeInterpolateByMeasures(s, r); });
}
int GV_shape_generate_buffer(const GV_SHAPE* s, double distance, int32_t quadrant_points, GV_SHAPE* r) {
  return derive(s, r, [&] { return GmShapeGenerateBuffer(s, distance, quadrant_points, r); });
}
int GV_shape_generate_convex_hull(const GV_SHAPE* s, GV_SHAPE* r) {
  return derive(s, r, [&] { return GmShapeGenerateConvexHull(s, r); });
}
int GV_shape_build(const GV_SHAPE* s, int32_t kind, int32_t flag, int32_t options, GV_SHAPE* r) {
  // Client kinds 0 to 3 become 2 to 5, kind 4 becomes 1, and anything else becomes 0: kind 2 is
  // passed as 4, kind 7 as 0.
  const int32_t library_kind = kind >= 0 && kind <= 3 ? kind + 2 : kind == 4 ? 1 : 0;
  return derive(s, r, [&] { return GmShapeBuild(s, library_kind, flag, options, r); });
}

int GV_shape_union(const GV_SHAPE* a, const GV_SHAPE* b, GV_SHAPE* r) {
  // make tests just the result, so both sources are tested here, with a missing connection still
  // taking precedence.
  if ((!a || !b) && shp::connected() == 0) return shp::kBadShape;
  return make(r, [&] { return GmShapeUnion(a, b, r); });
}
int GV_shape_difference(const GV_SHAPE* a, const GV_SHAPE* b, GV_SHAPE* r) {
  if ((!a || !b) && shp::connected() == 0) return shp::kBadShape;
  return make(r, [&] { return GmShapeDifference(a, b, r); });
}
int GV_shape_symmetrical_difference(const GV_SHAPE* a, const GV_SHAPE* b, GV_SHAPE* r) {
  if ((!a || !b) && shp::connected() == 0) return shp::kBadShape;
  return make(r, [&] { return GmShapeSymmetricalDifference(a, b, r); });
}
int GV_shape_generate_from_part(const GV_SHAPE* s, int32_t part, GV_SHAPE* r) {
  if (!s && shp::connected() == 0) return shp::kBadShape;
  return make(r, [&] { return GmShapeGenerateFromPart(s, part, r); });
}
int GV_shape_generate_point(int32_t count, const GV_POINT* points, const double* z, const double* m, GV_SHAPE* r) {
  return make(r, [&] { return GmShapeGeneratePoint(count, plane(points), z, m, r); });
}
int GV_shape_generate_line(int32_t count, int32_t parts, const int32_t* offsets, const GV_POINT* points,
                           const double* z, const double* m, GV_SHAPE* r) {
  return make(r, [&] { return GmShapeGenerateLine(count, parts, offsets, plane(points), z, m, r); });
}
int GV_shape_generate_simple_line(int32_t count, int32_t parts, const int32_t* offsets, const GV_POINT* points,
                                  const double* z, const double* m, GV_SHAPE* r) {
  return make(r, [&] { return GmShapeGenerateSimpleLine(count, parts, offsets, plane(points), z, m, r); });
}
int GV_shape_generate_polygon(int32_t count, int32_t parts, const int32_t* offsets, const GV_POINT* points,
                              const double* z, const double* m, GV_SHAPE* r) {
  return make(r, [&] { return GmShapeGeneratePolygon(count, parts, offsets, plane(points), z, m, r); });
}
int GV_shape_generate_rectangle(const GV_ENVELOPE* envelope, GV_SHAPE* r) {
  return make(r, [&] { return GmShapeGenerateRectangle(plane(envelope), r); });
}
int GV_shape_generate_circle(double x, double y, double radius, int32_t points, GV_SHAPE* r) {
  return make(r, [&] { return GmShapeGenerateCircle(x, y, radius, points, r); });
}
int GV_shape_generate_ellipse(double x, double y, double major, double minor, double angle, int32_t points,
                              GV_SHAPE* r) {
  return make(r, [&] { return GmShapeGenerateEllipse(x, y, major, minor, angle, points, r); });
}
int GV_shape_generate_from_text(const char* text, GV_SHAPE* r) {
  if (int rc = shp::connected(); rc != 0) return rc;
  int32_t scratch = 0;
  const int rc = GmShapeFromText(0, text, &scratch, r);
  // A failed parse leaves the annotation and CAD record alone. The count in scratch is needed for
  // the library call and is not passed on; the two calls below work alike.
  if (rc == 0) shp::drop_extras(r);
  return shp::map(rc);
}
int GV_shape_generate_from_WKB(const unsigned char* bytes, GV_SHAPE* r) {
  if (int rc = shp::connected(); rc != 0) return rc;
  int32_t scratch = 0;
  const int rc = GmShapeFromWkb(bytes, &scratch, r);
  if (rc == 0) shp::drop_extras(r);
  return shp::map(rc);
}
int GV_shape_generate_from_binary(const unsigned char* bytes, GV_SHAPE* r) {
  if (int rc = shp::connected(); rc != 0) return rc;
  int32_t scratch = 0;
  const int rc = GmShapeFromBinary(bytes, &scratch, r);
  if (rc == 0) shp::drop_extras(r);
  return shp::map(rc);
}

int GV_shape_intersect(const GV_SHAPE* a, const GV_SHAPE* b, int32_t* count, GV_SHAPE*** array) {
  // A null b is reported here only if array is set, so that a null array still gets its own status
  // from several.
  if (!b && array && shp::connected() == 0) return shp::kBadShape;
  return several(a, count, array, [&](int32_t* n, GmShape*** s) { return GmShapeIntersect(a, b, n, s); });
}
int GV_shape_find_along(const GV_SHAPE* s, double measure, int32_t* count, GV_SHAPE*** array) {
  return several(s, count, array, [&](int32_t* n, GmShape*** out) { return GmShapeFindAlong(s, measure, n, out); });
}
int GV_shape_find_between(const GV_SHAPE* s, double from, double to, int32_t* count, GV_SHAPE*** array) {
  return several(s, count, array,
                 [&](int32_t* n, GmShape*** out) { return GmShapeFindBetween(s, from, to, n, out); });
}
int GV_shape_overlay(const GV_SHAPE* a, const GV_SHAPE* b, int32_t* count, GV_SHAPE* a_only, GV_SHAPE*** array,
                     GV_SHAPE* b_only) {
  if ((!b || !a_only || !b_only) && array && shp::connected() == 0) return shp::kBadShape;
  // The two outer results are filled by the library directly, while the shapes in the array go
  // through to_client_array.
  const int rc = several(a, count, array, [&](int32_t* n, GmShape*** s) {
    return GmShapeOverlay(a, b, n, a_only, s, b_only);
  });
  // The extras are dropped only when both the overlay and the copying of the array succeeded.
  if (rc == 0) {
    shp::drop_extras(a_only);
    shp::drop_extras(b_only);
  }
  return rc;
}

int GV_shape_change_coordref(const GV_SHAPE* s, const GV_COORDREF* reference, const struct crs_object* geogtran,
                             GV_SHAPE* result) {
  if (int rc = shp::connected(); rc != 0) return rc;
  if (!s || !result) return shp::kBadShape;
  // The CAD record cannot be projected along with the geometry, so such a shape is refused before
  // the result is touched.
  if (s->cad) return shp::kCadPresent;
  if (int rc = GmShapeChangeCoordRef(s, reference, geogtran, result); rc != 0) return shp::map(rc);
  // The copy must come before project_anno, which writes into the result's annotation. If a later
  // step fails, the result keeps its new geometry.
  if (int rc = shp::anno_follow(s->anno, result); rc != 0) return rc;
  return result->anno && s->anno ? project_anno(s, result, reference, geogtran) : 0;
}

}  // extern "C"
