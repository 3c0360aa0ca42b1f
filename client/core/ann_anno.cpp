// Annotation records of the client: text, size, justification, level, symbol, offset, the
// leader and placement shapes (in one coordinate reference) and the alignment record.
#include <cstdlib>
#include <cstring>

#include "core/shp_common.h"

namespace {

// Creates, copies, reads, edits and frees annotation records through C functions that answer 0 or
// a status code. Field accessors other than the alignment pair first pass checked(), so a missing
// connection or a bad tag is reported before an argument is looked at. Setters test their value
// before storing it, so a refused value leaves the field as it was. Shapes are copied out on
// reading and handed to the GVS_ setters on writing, while the alignment sits in a separate record
// that exists only once it has been set.
constexpr size_t kLongestText = GVS_ANNO_TEXT_SIZE - 2;  // 254 characters

// The connection and the handle's tag, as every annotation call checks them first.
int checked(const anno* a) {
  // The connection comes first, so a call with both problems reports the connection's status, not
  // kBadAnno.
  if (int rc = shp::connected(); rc != 0) return rc;
  return GVS_anno_info_ok(a) == 0 ? 0 : shp::kBadAnno;
}

// Only -999 is translated; every other status, 0 included, passes through unchanged.
int from_gvb(int status) { return status == -999 ? shp::kNoMemory : status; }

int get_shape(const anno* a, const GmShape* held, GmShape* shape) {
  if (int rc = checked(a); rc != 0) return rc;
  if (!shape) return shp::kBadShape;
  // An annotation that holds no such shape is no error: the caller's shape is made nil and the
  // call can still succeed.
  return shp::map(held ? GmShapeDuplicate(held, shape) : GmShapeMakeNil(shape));
}

}  // namespace

extern "C" {

int GV_anno_create(GV_ANNO** out) {
  if (int rc = shp::connected(); rc != 0) return rc;
  if (!out) return shp::kNullPointer;
  auto* a = static_cast<anno*>(std::calloc(1, sizeof(anno)));
  if (!a) return shp::kNoMemory;
  // The record must be initialized before the caller sees it, because the later calls refuse a
  // handle whose tag does not check out.
  GVS_initialize_anno(a);
  *out = a;
  return 0;
}

// No connection is asked for here, so records can still be released after disconnecting; null is
// ignored.
void GV_anno_free(GV_ANNO* a) {
  if (a) GVS_anno_free(a);
}

int GV_anno_duplicate(const GV_ANNO* source, GV_ANNO* destination) {
  if (int rc = checked(source); rc != 0) return rc;
  // The destination must already be a created annotation, since the copy fills an existing record
  // and makes none.
  if (GVS_anno_info_ok(destination) != 0) return shp::kBadAnno;
  return from_gvb(GVS_anno_copy(source, destination));
}

int GV_anno_get_text(const GV_ANNO* a, char* text) {
  if (int rc = checked(a); rc != 0) return rc;
  if (!text) return shp::kNullPointer;
  // The bounded scan stops after 254 characters even without a terminator, so the caller's buffer
  // needs at most 255 bytes.
  const size_t n = strnlen(a->text, kLongestText);
  std::memcpy(text, a->text, n);
  text[n] = '\0';
  return 0;
}

int GV_anno_set_text(GV_ANNO* a, const char* text) {
  if (int rc = checked(a); rc != 0) return rc;
  if (!text) return shp::kNullPointer;
  // Scanning one character past the limit is enough to tell a text that fits from one that does
  // not: 254 characters give n = 254 and are stored, 300 give n = 255 and are refused uncut.
  const size_t n = strnlen(text, kLongestText + 1);
  if (n > kLongestText) return shp::kOutOfRange;
  std::memcpy(a->text, text, n);
  a->text[n] = '\0';
  return 0;
}

int GV_anno_get_text_size(const GV_ANNO* a, double* first, double* second) {
  if (int rc = checked(a); rc != 0) return rc;
  if (!first || !second) return shp::kNullPointer;
  *first = a->text_size[0];
  *second = a->text_size[1];
  return 0;
}

int GV_anno_set_text_size(GV_ANNO* a, double first, double second) {
  if (int rc = checked(a); rc != 0) return rc;
  // The negated form matters: NaN >= 0 is false and so refused, whereas a test for first < 0 would
  // let NaN through.
  if (!(first >= 0) || !(second >= 0)) return shp::kOutOfRange;  // NaN too
  a->text_size[0] = first;
  a->text_size[1] = second;
  return 0;
}

int GV_anno_get_justification(const GV_ANNO* a, int32_t* justification) {
  if (int rc = checked(a); rc != 0) return rc;
  if (!justification) return shp::kNullPointer;
  *justification = a->justification;
  return 0;
}

int GV_anno_set_justification(GV_ANNO* a, int32_t justification) {
  if (int rc = checked(a); rc != 0) return rc;
  if (justification < 1 || justification > 9) return shp::kOutOfRange;
  a->justification = justification;
  return 0;
}

int GV_anno_get_level(const GV_ANNO* a, int32_t* level) {
  if (int rc = checked(a); rc != 0) return rc;
  if (!level) return shp::kNullPointer;
  *level = a->level;
  return 0;
}

int GV_anno_set_level(GV_ANNO* a, int32_t level) {
  if (int rc = checked(a); rc != 0) return rc;
  if (level < 0) return shp::kOutOfRange;
  a->level = level;
  return 0;
}

int GV_anno_get_symbol(const GV_ANNO* a, int32_t* symbol) {
  if (int rc = checked(a); rc != 0) return rc;
  if (!symbol) return shp::kNullPointer;
  *symbol = a->symbol;
  return 0;
}

int GV_anno_set_symbol(GV_ANNO* a, int32_t symbol) {
  if (int rc = checked(a); rc != 0) return rc;
  a->symbol = symbol;
  return 0;
}

int GV_anno_get_offset(const GV_ANNO* a, double* x, double* y) {
  if (int rc = checked(a); rc != 0) return rc;
  if (!x || !y) return shp::kNullPointer;
  *x = a->offset[0];
  *y = a->offset[1];
  return 0;
}

int GV_anno_set_offset(GV_ANNO* a, double x, double y) {
  if (int rc = checked(a); rc != 0) return rc;
  a->offset[0] = x;
  a->offset[1] = y;
  return 0;
}

// The null test is needed here because the argument is evaluated before checked() gets to refuse a
// null handle.
int GV_anno_get_leader(const GV_ANNO* a, GV_SHAPE* shape) { return get_shape(a, a ? a->leader : nullptr, shape); }
int GV_anno_get_placement(const GV_ANNO* a, GV_SHAPE* shape) {
  return get_shape(a, a ? a->placement : nullptr, shape);
}

int GV_anno_set_leader(GV_ANNO* a, const GV_SHAPE* shape) {
  if (int rc = checked(a); rc != 0) return rc;
  return from_gvb(GVS_anno_set_leader(a, shape));
}

int GV_anno_set_placement(GV_ANNO* a, const GV_SHAPE* shape) {
  if (int rc = checked(a); rc != 0) return rc;
  return from_gvb(GVS_anno_set_placement(a, shape));
}

int GV_anno_set_alignment(GV_ANNO* a, int32_t alignment) {
  if (!a) return shp::kBadAnno;
  // The alignment record is allocated on the first set and reused by later ones.
  if (!a->alignment && GVS_anno_alignment_alloc(&a->alignment) != 0) return shp::kNoMemory;
  if (alignment < 0 || alignment > 4) return shp::kOutOfRange;
  a->alignment->alignment = alignment;
  return 0;
}

int GV_anno_get_alignment(const GV_ANNO* a, int32_t* alignment) {
  if (!a) return shp::kBadAnno;
  if (!alignment) return shp::kOutOfRange;
  *alignment = a->alignment ? a->alignment->alignment : 0;
  return 0;
}

}  // extern "C"
