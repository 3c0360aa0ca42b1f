/*
 * Manages annotation records that own up to three heap parts: a leader shape, a placement shape
 * and an alignment record. A tag at the start of the record marks it as initialized, and the
 * setters and the size calculation refuse a record without it. Shapes passed in are duplicated
 * into the record's own slots, and both setters share one helper that keeps the two coordinate
 * references equal. Copying reuses the parts the target already owns and frees those the source
 * lacks.
 */
#include "system/anno.h"

#include <cstdlib>
#include <cstring>

#include "system/gvb_status.h"
#include "system/gvs_shape_errors.h"

namespace {

constexpr int32_t kShapeRecordSize = 224;

// Copies all four tag bytes, terminator included, so `tag` must point to at least four readable
// bytes.
void set_tag(anno* record, const char* tag) { std::memcpy(record->tag, tag, sizeof record->tag); }

// Makes `slot` a copy of `source`, creating it when missing.
int copy_shape_into(GmShape*& slot, const GmShape* source) {
  int rc = 0;
  if (!slot) rc = GmShapeCreate(nullptr, &slot);
  if (rc == 0) rc = GmShapeDuplicate(source, slot);
  return GVS_map_shape_error_to_gvb(rc);
}

void free_shape(GmShape*& slot) {
  GmShapeFree(slot);
  slot = nullptr;
}

// Sets the leader or the placement; `other` is the record's other shape, whose coordinate
// reference the new one must match.
int set_anno_shape(anno* record, const GmShape* shape, GmShape*& slot, const GmShape* other) {
  if (GVS_anno_info_ok(record) != 0) return GVS_ANNO_NOT_INITIALIZED;
  if (!shape) return GVS_ANNO_INVALID_SHAPE;
  // A nil shape clears the slot. This comes before the coordinate reference check, so clearing
  // works whatever the other shape holds.
  if (GmShapeIsNil(shape)) {
    free_shape(slot);
    return 0;
  }
  int rc = 0;
  if (other) {
    GmCoordRef* given = nullptr;
    GmCoordRef* existing = nullptr;
    rc = GmCoordRefCreate(&given);
    if (rc == 0) rc = GmCoordRefCreate(&existing);
    if (rc == 0) rc = GmShapeGetCoordRef(shape, given);
    if (rc == 0) rc = GmShapeGetCoordRef(other, existing);
    if (rc == 0 && !GmCoordRefIsEqual(given, existing)) rc = GM_ERR_COORDREF_MISMATCH;
    // Both frees run on every path through this block, including after a failed create, which is
    // why the errors are chained in rc instead of returned early.
    GmCoordRefFree(given);
    GmCoordRefFree(existing);
  }
  if (rc != 0) return GVS_map_shape_error_to_gvb(rc);
  return copy_shape_into(slot, shape);
}

int32_t shape_size(const GmShape* shape) {
  if (!shape) return 0;
  // Counts allocated capacity, not points in use: capacity 10 with z but no measures gives 224 +
  // 10 * 12 = 344.
  const int32_t capacity = shape->pts ? shape->capacity : 0;
  const int32_t per_point = 8 + (shape->z ? 4 : 0) + (shape->m ? 4 : 0);
  return kShapeRecordSize + capacity * per_point;
}

}  // namespace

extern "C" {

int GVS_anno_create(anno** record) {
  if (!record) return GVB_INVALID_POINTER;
  *record = static_cast<anno*>(std::calloc(1, sizeof(anno)));
  if (!*record) return GVB_READ_NO_MEMORY;
  return GVS_initialize_anno(*record);
}

int GVS_initialize_anno(anno* record) {
  if (!record) return GVB_INVALID_POINTER;
  // Overwrites the owned pointers without freeing them, so the record must not own anything yet.
  std::memset(record, 0, sizeof *record);
  record->justification = GVS_ANNO_DEFAULT_JUSTIFICATION;
  set_tag(record, GVS_ANNO_TAG);
  return 0;
}

int GVS_anno_info_ok(const anno* record) {
  if (!record || std::memcmp(record->tag, GVS_ANNO_TAG, sizeof record->tag) != 0) return GVS_ANNO_NOT_INITIALIZED;
  return 0;
}

int GVS_anno_free(anno* record) {
  if (!record) return 0;
  free_shape(record->placement);
  free_shape(record->leader);
  GVS_anno_alignment_free(&record->alignment);
  set_tag(record, GVS_ANNO_FREED_TAG);
  std::free(record);
  return 0;
}

int GVS_anno_set_leader(anno* record, const GmShape* shape) {
  // Checked here as well as in the helper, because the call below already dereferences record to
  // reach its slots.
  if (GVS_anno_info_ok(record) != 0) return GVS_ANNO_NOT_INITIALIZED;
  return set_anno_shape(record, shape, record->leader, record->placement);
}

int GVS_anno_set_placement(anno* record, const GmShape* shape) {
  if (GVS_anno_info_ok(record) != 0) return GVS_ANNO_NOT_INITIALIZED;
  return set_anno_shape(record, shape, record->placement, record->leader);
}

// The target's tag is not checked, but its pointers must be null or owned, since they are reused
// or freed. After a failure the target keeps whatever was copied so far.
int GVS_anno_copy(const anno* source, anno* target) {
  if (!source || !target) return GVB_INVALID_POINTER;
  if (source == target) return 0;
  target->level = source->level;
  target->symbol = source->symbol;
  target->justification = source->justification;
  std::memcpy(target->text_size, source->text_size, sizeof target->text_size);
  std::memcpy(target->offset, source->offset, sizeof target->offset);
  set_tag(target, GVS_ANNO_TAG);
  std::memcpy(target->text, source->text, sizeof target->text);
  target->text[GVS_ANNO_TEXT_SIZE - 1] = '\0';
  if (source->alignment) {
    if (!target->alignment && GVS_anno_alignment_alloc(&target->alignment) != 0) return GVB_READ_NO_MEMORY;
    *target->alignment = *source->alignment;
  } else {
    GVS_anno_alignment_free(&target->alignment);
  }
  int rc = 0;
  if (source->leader) rc = copy_shape_into(target->leader, source->leader);
  else free_shape(target->leader);
  if (rc != 0) return rc;
  if (source->placement) rc = copy_shape_into(target->placement, source->placement);
  else free_shape(target->placement);
  return rc;
}

int32_t GVS_anno_size(const anno* record) {
  if (GVS_anno_info_ok(record) != 0) return 0;
  // A record with only an alignment record counts 320 + 104 = 424.
  return GVS_ANNO_RECORD_SIZE + shape_size(record->leader) + shape_size(record->placement) +
         (record->alignment ? GVS_ANNO_ALIGNMENT_SIZE : 0);
}

int GVS_anno_alignment_alloc(anno_alignment** alignment) {
  if (!alignment) return GVB_INVALID_POINTER;
  *alignment = static_cast<anno_alignment*>(std::calloc(1, sizeof(anno_alignment)));
  return *alignment ? 0 : GVB_READ_NO_MEMORY;
}

// Takes the pointer's address so it can be reset to null, which makes a repeated call harmless.
int GVS_anno_alignment_free(anno_alignment** alignment) {
  if (!alignment) return 0;
  std::free(*alignment);
  *alignment = nullptr;
  return 0;
}

}  // extern "C"
