// Shape natives: creation, coordinate references and annotation, counts, type and measurements.
#include "java/jni_shape_work.h"

using namespace jgvb;

namespace {

// A predicate of one shape: out[0] is 1 or 0, always written; the native answers 0.
jint get_flag(JNIEnv* env, jintArray out, int answer) {
  // The caller has already asked the client by now, as answer is an argument; a short array only
  // stops the result from being stored.
  if (!room(env, out, 1, "out")) return kShortArray;
  put(env, out, answer != 0 ? 1 : 0);
  return 0;
}

}  // namespace

// The new shape has no coordinate reference, and its handle is stored only when the client answers
// 0. The Java caller owns it and must release it with shapeFin.
JGVB_NATIVE(jint, shapeNew)(JNIEnv* env, jclass, jlongArray out) {
  return get_new<GV_SHAPE>(env, out, [](GV_SHAPE** shape) { return GV_shape_create(nullptr, shape); });
}

// The answer is 0 whatever happens, and the handle must not be used again afterwards.
JGVB_NATIVE(jint, shapeFin)(JNIEnv*, jclass, jlong shape) {
  GV_shape_free(shape_of(shape));
  return 0;
}

// dst must be the handle of an existing shape, for example one from shapeNew, because no shape is
// created here.
JGVB_NATIVE(jint, shapeCopy)(JNIEnv*, jclass, jlong src, jlong dst) {
  return GV_shape_duplicate(shape_of(src), shape_of(dst));
}

// Java passes the reference first and the shape second; the client takes them the other way round,
// as in the set and annotation natives below.
JGVB_NATIVE(jint, shapeGetCoordRef)(JNIEnv*, jclass, jlong cref, jlong shape) {
  return GV_shape_get_coordref(shape_of(shape), handle_in<GV_COORDREF*>(cref));
}

JGVB_NATIVE(jint, shapeSetCoordRef)(JNIEnv*, jclass, jlong cref, jlong shape) {
  return GV_shape_set_coordref(shape_of(shape), handle_in<GV_COORDREF*>(cref));
}

JGVB_NATIVE(jint, shapeChangeCoordRef)(JNIEnv*, jclass, jlong src, jlong cref, jlong dst) {
  // No Java parameter feeds the client's third argument, so it is null on each call.
  return GV_shape_change_coordref(shape_of(src), handle_in<GV_COORDREF*>(cref), nullptr, shape_of(dst));
}

JGVB_NATIVE(jint, shapeGetAnno)(JNIEnv*, jclass, jlong anno, jlong shape) {
  return GV_shape_get_anno(shape_of(shape), handle_in<GV_ANNO*>(anno));
}

JGVB_NATIVE(jint, shapeSetAnno)(JNIEnv*, jclass, jlong anno, jlong shape) {
  return GV_shape_set_anno(shape_of(shape), handle_in<GV_ANNO*>(anno));
}

JGVB_NATIVE(jint, shapeAllPartCounts)(JNIEnv* env, jclass, jintArray parts, jintArray subparts, jlong shape) {
  // The first result is kept in a variable so that subparts is checked even when parts is too
  // short. Writing both tests in one condition could skip the second.
  const bool fits = room(env, parts, 1, "parts");
  if (!room(env, subparts, 1, "subparts") || !fits) return kShortArray;
  int32_t p = 0, s = 0;
  const int rc = GV_shape_get_num_parts(shape_of(shape), &p, &s);
  // Both counts are stored together or not at all, so Java does not see one new value beside one
  // old one.
  if (rc == 0) {
    put(env, parts, p);
    put(env, subparts, s);
  }
  return rc;
}

JGVB_NATIVE(jint, shapePartCount)(JNIEnv* env, jclass, jintArray out, jlong shape) {
  return get_int(env, out, [&](int32_t* v) {
    // The client reports parts and subparts in one call; the second number is needed for the call
    // but dropped here.
    int32_t subparts = 0;
    return GV_shape_get_num_parts(shape_of(shape), v, &subparts);
  });
}

JGVB_NATIVE(jint, shapeSubpartCount)(JNIEnv* env, jclass, jint part, jintArray out, jlong shape) {
  // The lambda may capture by reference because get_int runs it before returning. get_int also
  // leaves out untouched unless the client answers 0.
  return get_int(env, out, [&](int32_t* v) { return GV_shape_get_num_subparts(shape_of(shape), part, v); });
}

JGVB_NATIVE(jint, shapePointCount)(JNIEnv* env, jclass, jint part, jint subpart, jintArray out, jlong shape) {
  return get_int(env, out, [&](int32_t* v) { return GV_shape_get_num_points(shape_of(shape), part, subpart, v); });
}

JGVB_NATIVE(jint, shapeType)(JNIEnv* env, jclass, jintArray out, jlong shape) {
  return get_int(env, out, [&](int32_t* v) { return GV_shape_get_type(shape_of(shape), v); });
}

JGVB_NATIVE(jint, shapeIs3D)(JNIEnv* env, jclass, jintArray out, jlong shape) {
  // get_flag turns a non-zero answer into exactly 1, so Java can compare with 1; there is no error
  // status to pass on.
  return get_flag(env, out, GV_shape_is_3D(shape_of(shape)));
}

JGVB_NATIVE(jint, shapeIsMeas)(JNIEnv* env, jclass, jintArray out, jlong shape) {
  return get_flag(env, out, GV_shape_is_measured(shape_of(shape)));
}

JGVB_NATIVE(jint, shapeIsAnno)(JNIEnv* env, jclass, jintArray out, jlong shape) {
  return get_flag(env, out, GV_shape_has_anno(shape_of(shape)));
}

JGVB_NATIVE(jint, shapeArea)(JNIEnv* env, jclass, jint part, jdoubleArray out, jlong shape) {
  // The template argument is both the room demanded of out and the number of doubles copied back,
  // so it must match what the lambda fills.
  return get_doubles<1>(env, out, [&](double* v) { return GV_shape_get_area(shape_of(shape), part, v); });
}

JGVB_NATIVE(jint, shapeLength)(JNIEnv* env, jclass, jint part, jdoubleArray out, jlong shape) {
  return get_doubles<1>(env, out, [&](double* v) { return GV_shape_get_length(shape_of(shape), part, v); });
}

JGVB_NATIVE(jint, shape3dLength)(JNIEnv* env, jclass, jint part, jdoubleArray out, jlong shape) {
  return get_doubles<1>(env, out, [&](double* v) { return GV_shape_get_3D_length(shape_of(shape), part, v); });
}

JGVB_NATIVE(jint, shapeZRange)(JNIEnv* env, jclass, jint part, jdoubleArray out, jlong shape) {
  // The two ends of the range go straight into v[0] and v[1], which is why two doubles are asked
  // for.
  return get_doubles<2>(env, out, [&](double* v) { return GV_shape_get_Zrange(shape_of(shape), part, &v[0], &v[1]); });
}

JGVB_NATIVE(jint, shapeMRange)(JNIEnv* env, jclass, jint part, jdoubleArray out, jlong shape) {
  return get_doubles<2>(env, out, [&](double* v) { return GV_shape_get_Mrange(shape_of(shape), part, &v[0], &v[1]); });
}

JGVB_NATIVE(jint, shapeExtent)(JNIEnv* env, jclass, jint part, jdoubleArray out, jlong shape) {
  return get_doubles<4>(env, out, [&](double* v) {
    GV_ENVELOPE envelope{};
    const int rc = GV_shape_get_extent(shape_of(shape), part, &envelope);
    // This also runs after a failed call, without effect on Java, because get_doubles copies v
    // only on 0. An extent from (1, 2) to (5, 8) arrives as 1, 2, 5, 8.
    envelope_values(envelope, v);
    return rc;
  });
}
