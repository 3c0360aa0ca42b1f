// Annotation natives: the text, sizes, justification, leader and placement shapes, level,
// offset and symbol of an annotation record.
#include "java/jni_shape_work.h"

using namespace jgvb;

namespace {

// Each native takes its record as a jlong and gets the client pointer back here, so a handle of
// another record type would not be noticed by the compiler.
GV_ANNO* anno_of(jlong h) { return handle_in<GV_ANNO*>(h); }

// Texts of up to 254 characters are read through a buffer of 256 bytes.
constexpr size_t kAnnoTextBuffer = 256;

// A setter of two doubles passed by value from values[0..1].
template <class Call>
jint set_pair(JNIEnv* env, jdoubleArray values, Call&& call) {
  double v[2];
  // A failed read returns before call runs, so the record keeps its old pair and the uninitialised
  // v never reaches the client.
  if (!read_doubles(env, values, v)) return kShortArray;
  return call(v[0], v[1]);
}

}  // namespace

// The record made here lives until its handle is passed to annoFin.
JGVB_NATIVE(jint, annoNew)(JNIEnv* env, jclass, jlongArray out) {
  return get_new<GV_ANNO>(env, out, [](GV_ANNO** anno) { return GV_anno_create(anno); });
}

// The free call yields no status to pass on, so the result is 0. The Java side still holds the old
// number afterwards and must not use it again.
JGVB_NATIVE(jint, annoFin)(JNIEnv*, jclass, jlong anno) {
  GV_anno_free(anno_of(anno));
  return 0;
}

// Both records must already exist: dst is passed as a plain pointer, so the client fills that
// record and cannot hand back a new one.
JGVB_NATIVE(jint, annoCopy)(JNIEnv*, jclass, jlong src, jlong dst) {
  return GV_anno_duplicate(anno_of(src), anno_of(dst));
}

JGVB_NATIVE(jint, annoGetJust)(JNIEnv* env, jclass, jintArray out, jlong anno) {
  return get_int(env, out, [&](int32_t* v) { return GV_anno_get_justification(anno_of(anno), v); });
}

JGVB_NATIVE(jint, annoSetJust)(JNIEnv*, jclass, jint justification, jlong anno) {
  return GV_anno_set_justification(anno_of(anno), justification);
}

// The answer goes into the caller's shape, not an array, so shape must be the handle of an
// existing shape.
JGVB_NATIVE(jint, annoGetLeader)(JNIEnv*, jclass, jlong shape, jlong anno) {
  return GV_anno_get_leader(anno_of(anno), shape_of(shape));
}

// Java passes the shape first and the client wants the annotation first. Both are jlongs, so
// swapping them here would still compile.
JGVB_NATIVE(jint, annoSetLeader)(JNIEnv*, jclass, jlong shape, jlong anno) {
  return GV_anno_set_leader(anno_of(anno), shape_of(shape));
}

JGVB_NATIVE(jint, annoGetLevel)(JNIEnv* env, jclass, jintArray out, jlong anno) {
  return get_int(env, out, [&](int32_t* v) { return GV_anno_get_level(anno_of(anno), v); });
}

JGVB_NATIVE(jint, annoSetLevel)(JNIEnv*, jclass, jint level, jlong anno) {
  return GV_anno_set_level(anno_of(anno), level);
}

// x goes to out[0] and y to out[1], the order annoSetOffset reads them in.
JGVB_NATIVE(jint, annoGetOffset)(JNIEnv* env, jclass, jdoubleArray out, jlong anno) {
  return get_doubles<2>(env, out, [&](double* v) { return GV_anno_get_offset(anno_of(anno), &v[0], &v[1]); });
}

JGVB_NATIVE(jint, annoSetOffset)(JNIEnv* env, jclass, jdoubleArray offset, jlong anno) {
  return set_pair(env, offset, [&](double x, double y) { return GV_anno_set_offset(anno_of(anno), x, y); });
}

JGVB_NATIVE(jint, annoGetPlacement)(JNIEnv*, jclass, jlong shape, jlong anno) {
  return GV_anno_get_placement(anno_of(anno), shape_of(shape));
}

JGVB_NATIVE(jint, annoSetPlacement)(JNIEnv*, jclass, jlong shape, jlong anno) {
  return GV_anno_set_placement(anno_of(anno), shape_of(shape));
}

JGVB_NATIVE(jint, annoGetSymbol)(JNIEnv* env, jclass, jintArray out, jlong anno) {
  return get_int(env, out, [&](int32_t* v) { return GV_anno_get_symbol(anno_of(anno), v); });
}

JGVB_NATIVE(jint, annoSetSymbol)(JNIEnv*, jclass, jint symbol, jlong anno) {
  return GV_anno_set_symbol(anno_of(anno), symbol);
}

JGVB_NATIVE(jint, annoGetTextSize)(JNIEnv* env, jclass, jdoubleArray out, jlong anno) {
  return get_doubles<2>(env, out, [&](double* v) { return GV_anno_get_text_size(anno_of(anno), &v[0], &v[1]); });
}

JGVB_NATIVE(jint, annoSetTextSize)(JNIEnv* env, jclass, jdoubleArray size, jlong anno) {
  return set_pair(env, size, [&](double a, double b) { return GV_anno_set_text_size(anno_of(anno), a, b); });
}

// The client call is given no buffer size, so kAnnoTextBuffer has to cover the longest text and
// its terminator: 254 + 1 = 255 bytes fit in 256.
JGVB_NATIVE(jint, annoGetText)(JNIEnv* env, jclass, jobjectArray out, jlong anno) {
  return get_text<kAnnoTextBuffer>(env, out, "jtext", [&](char* text) { return GV_anno_get_text(anno_of(anno), text); });
}

JGVB_NATIVE(jint, annoSetText)(JNIEnv* env, jclass, jstring text, jlong anno) {
  // ctext is a named local so that the converted characters outlive the client call that reads
  // them.
  const Utf ctext(env, text, "ctext");
  return GV_anno_set_text(anno_of(anno), ctext.c_str());
}
