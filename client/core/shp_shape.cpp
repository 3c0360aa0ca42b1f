// Client shapes: lifecycle, queries, predicates, relation records, and the annotation and CAD
// record a shape carries.
#include <cstdlib>
#include <cstring>

#include "core/shp_common.h"

namespace shp {

// Makes the target's annotation match the source's and reuses the target's record if it has one.
// The target must not be null.
int anno_follow(const anno* source, GmShape* target) {
  if (!source) {
    GV_anno_free(target->anno);
    target->anno = nullptr;
    return 0;
  }
  // Both sides are the same record when a call works in place; there is nothing to do, and copying
  // a record onto itself is avoided.
  if (source == target->anno) return 0;
  if (!target->anno) {
    // A zeroed record gives the copy an empty target with no stray pointers in it.
    target->anno = static_cast<anno*>(std::calloc(1, sizeof(anno)));
    if (!target->anno) return kNoMemory;
  }
  const int rc = GVS_anno_copy(source, target->anno);
  // The copy's own out-of-memory code becomes the client's status; GV_shape_get_anno does the
  // same.
  return rc == -999 ? kNoMemory : rc;
}

// The pointers are cleared after the release, so a later GV_shape_free does not release the
// records again.
void drop_extras(GmShape* result) {
  GV_anno_free(result->anno);
  result->anno = nullptr;
  GV_cad_free(result->cad);
  result->cad = nullptr;
}

// The CAD record goes even when copying the annotation fails, since it belongs to the result's
// earlier geometry.
int derive_extras(const GmShape* source, GmShape* result) {
  const int rc = anno_follow(source->anno, result);
  GV_cad_free(result->cad);
  result->cad = nullptr;
  return rc;
}

// On success the caller owns the new reference. On failure the half-made one is released and the
// pointer nulled, so nothing is left to clean up.
int copy_reference(const GmCoordRef* from, GmCoordRef*& to) {
  int rc = GmCoordRefCreate(&to);
  if (rc == 0) rc = GmCoordRefDuplicate(from, to);
  if (rc != 0) {
    GmCoordRefFree(to);
    to = nullptr;
  }
  return map(rc);
}

}  // namespace shp

namespace {

// A status call on one shape: the connection, a live shape, then the operation.
template <class Op>
int query(const GmShape* shape, Op&& op) {
  if (int rc = shp::connected(); rc != 0) return rc;
  if (!shape) return shp::kBadShape;
  return shp::map(op());
}

// Tests the connection alone. The conversions to text and bytes, and their size calls, use it and
// leave a null shape to the library's own status.
template <class Op>
int pass(Op&& op) {
  if (int rc = shp::connected(); rc != 0) return rc;
  return shp::map(op());
}

// A predicate has no way to report a status, so a missing connection reads as 0. A 0 from
// GV_shape_is_disjoint, for one, does not prove that the shapes meet.
template <class Op>
int predicate(Op&& op) {
  if (shp::connected() != 0) return 0;
  return op() == 1 ? 1 : 0;
}

// A caller's CAD bytes, read within what its buffer holds.
bool cad_bytes_ok(const cad* c) { return c->length >= 0 && c->length <= c->size && (c->length == 0 || c->data); }

// The source's length is checked against its buffer before any byte is read. The target's length
// is set last, after the bytes are in place, and an empty source skips the copy because its data
// may be null.
int copy_cad_bytes(const cad* from, cad* to) {
  if (!cad_bytes_ok(from)) return shp::kOutOfRange;
  if (int rc = GVS_cad_allocate_buffer(to, from->length); rc != 0) return rc;
  if (from->length > 0) std::memcpy(to->data, from->data, static_cast<size_t>(from->length));
  to->length = from->length;
  return 0;
}

}  // namespace

extern "C" {

// The caller receives the record before it is initialised, so *out is set even when GmsShapeInit
// returns a status.
int GV_shape_create(const GV_COORDREF* reference, GV_SHAPE** out) {
  if (int rc = shp::connected(); rc != 0) return rc;
  if (!out) return shp::kNullPointer;
  auto* s = static_cast<GmShape*>(std::calloc(1, sizeof(GmShape)));
  if (!s) return shp::kNoMemory;
  *out = s;
  return shp::map(GmsShapeInit(reference, s));
}

int GV_shape_duplicate(const GV_SHAPE* source, GV_SHAPE* destination) {
  if (int rc = shp::connected(); rc != 0) return rc;
  if (!source || !destination) return shp::kBadShape;
  // Geometry, annotation and CAD record are copied in this order; a failure part way leaves the
  // destination with the parts already copied.
  if (int rc = GmShapeDuplicate(source, destination); rc != 0) return shp::map(rc);
  if (int rc = shp::anno_follow(source->anno, destination); rc != 0) return rc;
  // A CAD record of length 0 counts as none, and then the destination loses its own below.
  // Otherwise an existing record of the destination is reused.
  if (source->cad && source->cad->length > 0) {
    if (!destination->cad) {
      if (int rc = GV_cad_create(&destination->cad); rc != 0) return rc;
    }
    return copy_cad_bytes(source->cad, destination->cad);
  }
  GV_cad_free(destination->cad);
  destination->cad = nullptr;
  return 0;
}

void GV_shape_free(GV_SHAPE* shape) {
  // Nothing is freed without a connection, nor for an inactive or read-only shape, and the caller
  // is not told.
  if (shp::connected() != 0 || !shp::active(shape) || GmShapeIsReadOnly(shape)) return;
  GV_anno_free(shape->anno);
  GV_cad_free(shape->cad);
  // Cleared before GmShapeFree, so that the shape holds no pointers to released records when it
  // gets there.
  shape->anno = nullptr;
  shape->cad = nullptr;
  GmShapeFree(shape);
}

// The counterpart of to_client_array, for arrays made there. The count must be the one returned
// with the array: a smaller one leaks the arrays of the later shapes, a larger one reads past the
// end.
void GV_shape_free_array(int32_t count, GV_SHAPE** array) {
  if (shp::connected() != 0 || !array || count <= 0) return;
  for (int32_t i = 0; i < count; ++i) {
    GmShape* s = array[i];
    std::free(s->pts);
    std::free(s->z);
    std::free(s->m);
    std::free(s->comp_buffer);
    GmCoordRefFree(s->coordref);
  }
  // All records are one block that starts at array[0], so it is freed once, and only after the
  // loop has read the last record.
  std::free(array[0]);
  std::free(array);
}

int GV_shape_make_nil(GV_SHAPE* shape) {
  if (int rc = shp::connected(); rc != 0) return rc;
  if (!shape) return shp::kBadShape;
  // The same rule as for the edits in place: a shape with a CAD record keeps its geometry.
  if (shape->cad) return shp::kCadPresent;
  return shp::map(GmShapeMakeNil(shape));
}

int GV_shape_get_area(const GV_SHAPE* s, int32_t part, double* area) {
  return query(s, [&] { return GmShapeGetArea(s, part, area); });
}
int GV_shape_get_coordref(const GV_SHAPE* s, GV_COORDREF* reference) {
  return query(s, [&] { return GmShapeGetCoordRef(s, reference); });
}
int GV_shape_get_extent(const GV_SHAPE* s, int32_t part, GV_ENVELOPE* extent) {
  return query(s, [&] { return GmShapeGetExtent(s, part, reinterpret_cast<GmPlaneEnvelope*>(extent)); });
}
int GV_shape_get_length(const GV_SHAPE* s, int32_t part, double* length) {
  return query(s, [&] { return GmShapeGetLength(s, part, length); });
}
int GV_shape_get_3D_length(const GV_SHAPE* s, int32_t part, double* length) {
  return query(s, [&] { return GmShapeGet3DLength(s, part, length); });
}
int GV_shape_get_Mrange(const GV_SHAPE* s, int32_t part, double* min, double* max) {
  return query(s, [&] { return GmShapeGetMRange(s, part, min, max); });
}
int GV_shape_get_Zrange(const GV_SHAPE* s, int32_t part, double* min, double* max) {
  return query(s, [&] { return GmShapeGetZRange(s, part, min, max); });
}
int GV_shape_get_num_parts(const GV_SHAPE* s, int32_t* parts, int32_t* subparts) {
  return query(s, [&] { return GmShapeGetNumParts(s, parts, subparts); });
}
int GV_shape_get_num_subparts(const GV_SHAPE* s, int32_t part, int32_t* count) {
  return query(s, [&] { return GmShapeGetNumSubParts(s, part, count); });
}
int GV_shape_get_num_points(const GV_SHAPE* s, int32_t part, int32_t subpart, int32_t* count) {
  return query(s, [&] { return GmShapeGetNumPoints(s, part, subpart, count); });
}
int GV_shape_get_type(const GV_SHAPE* s, int32_t* entity) {
  return query(s, [&] { return GmShapeGetType(s, entity); });
}
int GV_shape_calculate_distance(const GV_SHAPE* a, const GV_SHAPE* b, double* distance) {
  // query tests the first shape; the second is tested here, and a missing connection is still
  // reported first.
  if (!b && shp::connected() == 0) return shp::kBadShape;
  return query(a, [&] { return GmShapeCalculateDistance(a, b, distance); });
}
int GV_shape_generate_label_point(const GV_SHAPE* s, GV_POINT* point) {
  return query(s, [&] { return GmShapeGenerateLabelPoint(s, reinterpret_cast<GmPlanePoint*>(point)); });
}
int GV_shape_find_relation(const GV_SHAPE* a, const GV_SHAPE* b, int32_t* facts) {
  // The library needs room for the matrix, but this call returns just the facts;
  // GV_shape_find_CBM_relation gives both.
  char matrix[GM_RELATION_SIZE];
  return query(a, [&] { return GmShapeFindRelation(a, b, matrix, facts); });
}

// Values other than 1 and 2 fall back to 0 instead of failing, so a rotation of 5 acts as 0.
static int rotation_of(int32_t rotation) { return rotation == 1 || rotation == 2 ? rotation : 0; }

int GV_shape_get_all_points(const GV_SHAPE* s, int32_t rotation, int32_t* part_offsets, int32_t* subpart_offsets,
                            GV_POINT* points, double* z, double* m) {
  return query(s, [&] {
    return GmShapeGetAllPoints(s, rotation_of(rotation), part_offsets, subpart_offsets,
                               reinterpret_cast<GmPlanePoint*>(points), z, m);
  });
}
int GV_shape_get_points(const GV_SHAPE* s, int32_t part, int32_t rotation, int32_t subpart, GV_POINT* points,
                        double* z, double* m) {
  return query(s, [&] {
    return GmShapeGetPoints(s, part, rotation_of(rotation), subpart, reinterpret_cast<GmPlanePoint*>(points), z, m);
  });
}

int GV_shape_as_text(const GV_SHAPE* s, int32_t* size, char* text) {
  return pass([&] { return GmShapeToText(s, 0, size, text); });
}
int GV_shape_get_text_size(const GV_SHAPE* s, int32_t* size) { return pass([&] { return GmShapeGetTextSize(s, size); }); }
int GV_shape_as_WKB(const GV_SHAPE* s, unsigned char* buffer, int32_t* size) {
  return pass([&] { return GmShapeToWkb(s, buffer, size); });
}
int GV_shape_get_WKB_size(const GV_SHAPE* s, int32_t* size) { return pass([&] { return GmShapeGetWkbSize(s, size); }); }
int GV_shape_as_binary(const GV_SHAPE* s, unsigned char* buffer, int32_t* size) {
  return pass([&] { return GmShapeToBinary(s, buffer, size); });
}
int GV_shape_get_binary_size(const GV_SHAPE* s, int32_t* size) {
  return pass([&] { return GmShapeGetBinarySize(s, size); });
}

int GV_shape_find_CBM_relation(const GV_SHAPE* a, const GV_SHAPE* b, GV_RELATION* relation) {
  if (int rc = shp::connected(); rc != 0) return rc;
  if (!a || !b) return shp::kBadShape;
  if (!relation) return shp::kNullPointer;
  // The library writes into the caller's record directly, so the build must stop if the two sizes
  // drift apart.
  static_assert(sizeof relation->matrix == GM_RELATION_SIZE);
  const int rc = GmShapeFindRelation(a, b, relation->matrix, &relation->facts);
  // The types are stored with the matrix because GV_shape_evaluate_CBM needs them and no longer
  // has the shapes. They are filled in even when the relation failed, so the status must be
  // checked.
  relation->first_type = a->entity;
  relation->second_type = b->entity;
  return shp::map(rc);
}

int GV_shape_evaluate_CBM(const GV_RELATION* relation, const char* text, int32_t* truth) {
  if (int rc = shp::connected(); rc != 0) return rc;
  if (!relation || !truth) return shp::kNullPointer;
  char compiled[GM_COMPILED_RELATION_SIZE];
  // The text is compiled first; if that fails, truth is not written.
  if (int rc = GmCompareCompile(text, compiled); rc != 0) return shp::map(rc);
  char matrix[GM_RELATION_SIZE];
  // Works on a copy, because the caller's record is const and the last byte has to be set.
  std::memcpy(matrix, relation->matrix, sizeof matrix);
  matrix[GM_RELATION_SIZE - 1] = '\0';  // the caller's record may not end its text
  const int rc = GmEvaluateRelation(static_cast<int16_t>(relation->first_type),
                                    static_cast<int16_t>(relation->second_type), relation->facts, matrix, compiled);
  // Here 0 and 1 are answers and not statuses, so both mean success and go to truth. Any other
  // value is an error, for which truth is set to 0.
  if (rc == 0 || rc == 1) {
    *truth = rc;
    return 0;
  }
  *truth = 0;
  return shp::map(rc);
}

int GV_shape_is_3D(const GV_SHAPE* s) { return predicate([&] { return GmShapeIs3D(s); }); }
int GV_shape_is_measured(const GV_SHAPE* s) { return predicate([&] { return GmShapeIsMeasured(s); }); }
int GV_shape_is_line(const GV_SHAPE* s) { return predicate([&] { return GmShapeIsLine(s); }); }
int GV_shape_is_simple_line(const GV_SHAPE* s) { return predicate([&] { return GmShapeIsSimpleLine(s); }); }
int GV_shape_is_point(const GV_SHAPE* s) { return predicate([&] { return GmShapeIsPoint(s); }); }
int GV_shape_is_polygon(const GV_SHAPE* s) { return predicate([&] { return GmShapeIsPolygon(s); }); }
int GV_shape_is_multipart(const GV_SHAPE* s) { return predicate([&] { return GmShapeIsMultipart(s); }); }
// The null test comes first, so a null pointer answers 0: it is no shape, not a nil one. The
// predicates on two shapes below also answer 0 if either is null.
int GV_shape_is_nil(const GV_SHAPE* s) { return predicate([&] { return s && GmShapeIsNil(s); }); }
int GV_shape_is_containing(const GV_SHAPE* a, const GV_SHAPE* b) {
  return predicate([&] { return a && b && GmShapeIsContaining(a, b); });
}
int GV_shape_is_crossing(const GV_SHAPE* a, const GV_SHAPE* b) {
  return predicate([&] { return a && b && GmShapeIsCrossing(a, b); });
}
int GV_shape_is_disjoint(const GV_SHAPE* a, const GV_SHAPE* b) {
  return predicate([&] { return a && b && GmShapeIsDisjoint(a, b); });
}
int GV_shape_is_overlapping(const GV_SHAPE* a, const GV_SHAPE* b) {
  return predicate([&] { return a && b && GmShapeIsOverlapping(a, b); });
}
int GV_shape_is_touching(const GV_SHAPE* a, const GV_SHAPE* b) {
  return predicate([&] { return a && b && GmShapeIsTouching(a, b); });
}
int GV_shape_is_within(const GV_SHAPE* a, const GV_SHAPE* b) {
  return predicate([&] { return a && b && GmShapeIsWithin(a, b); });
}
int GV_shape_is_equal(const GV_SHAPE* a, const GV_SHAPE* b) {
  // Null pointers are compared as pointers: two nulls are equal, a null and a shape are not.
  return predicate([&] { return !a || !b ? a == b : GmShapeIsEqual(a, b); });
}

int GV_shape_has_anno(const GV_SHAPE* s) { return shp::active(s) && s->anno ? 1 : 0; }
// A record of length 0 counts as no CAD data, which is the state GV_shape_set_cad leaves after
// clearing. Neither this call nor the one above needs a connection.
int GV_shape_has_cad(const GV_SHAPE* s) { return shp::active(s) && s->cad && s->cad->length != 0 ? 1 : 0; }

int GV_shape_get_anno(const GV_SHAPE* s, GV_ANNO* a) {
  if (int rc = shp::connected(); rc != 0) return rc;
  if (!shp::active(s)) return shp::kBadShape;
  // The caller's record is checked before the shape's annotation is looked at, so a bad record is
  // reported even when there is nothing to copy.
  if (GVS_anno_info_ok(a) != 0) return shp::kBadAnno;
  if (!s->anno) return shp::kNoAnno;
  const int rc = GVS_anno_copy(s->anno, a);
  return rc == -999 ? shp::kNoMemory : rc;
}

int GV_shape_set_anno(GV_SHAPE* s, const GV_ANNO* a) {
  if (int rc = shp::connected(); rc != 0) return rc;
  if (!shp::active(s)) return shp::kBadShape;
  if (GmShapeIsReadOnly(s)) return shp::kReadOnly;
  // A null annotation removes the one held. This comes after the read-only test, so a read-only
  // shape keeps its annotation.
  if (!a) return shp::anno_follow(nullptr, s);
  if (GVS_anno_info_ok(a) != 0) return shp::kBadAnno;
  // The annotation's geometry has to share the shape's reference. The leader is compared if there
  // is one, else the placement; with neither there is nothing to compare.
  const GmShape* held = a->leader ? a->leader : a->placement;
  if (held && !GmCoordRefIsEqual(held->coordref, s->coordref)) return shp::kCoordRefMismatch;
  return shp::anno_follow(a, s);
}

int GV_shape_get_cad(const GV_SHAPE* s, GV_CAD* c) {
  if (int rc = shp::connected(); rc != 0) return rc;
  if (!shp::active(s)) return shp::kBadShape;
  // The caller's record is tested before the shape is asked for data, so kNoCad implies that the
  // record was good.
  if (!shp::cad_ok(c)) return shp::kBadCad;
  if (!s->cad || s->cad->length == 0) return shp::kNoCad;
  return copy_cad_bytes(s->cad, c);
}

int GV_shape_set_cad(GV_SHAPE* s, const GV_CAD* c) {
  if (int rc = shp::connected(); rc != 0) return rc;
  if (!shp::active(s)) return shp::kBadShape;
  if (GmShapeIsReadOnly(s)) return shp::kReadOnly;
  if (!c || c->length == 0) {
    // Clearing keeps the record and its buffer for the next set and just marks it empty. The
    // pointer stays set, which matters to calls that refuse a shape with a CAD record.
    if (s->cad) s->cad->length = 0;
    return 0;
  }
  if (!shp::cad_ok(c)) return shp::kBadCad;
  // Checked before a record is created for the shape, so a bad length leaves the shape without a
  // new empty one.
  if (!cad_bytes_ok(c)) return shp::kOutOfRange;
  if (!s->cad) {
    if (int rc = GV_cad_create(&s->cad); rc != 0) return rc;
  }
  return copy_cad_bytes(c, s->cad);
}

int GV_shape_set_coordref(GV_SHAPE* s, const GV_COORDREF* reference) {
  if (int rc = shp::connected(); rc != 0) return rc;
  if (!s) return shp::kBadShape;
  if (s->cad) return shp::kCadPresent;
  int rc = GmShapeSetCoordRef(s, reference);
  // Placement and leader are shapes with references of their own, which must agree with the
  // shape's, as GV_shape_set_anno demands. A failure here leaves the shape itself already changed.
  if (rc == 0 && s->anno && s->anno->placement) rc = GmShapeSetCoordRef(s->anno->placement, reference);
  if (rc == 0 && s->anno && s->anno->leader) rc = GmShapeSetCoordRef(s->anno->leader, reference);
  return shp::map(rc);
}

}  // extern "C"
