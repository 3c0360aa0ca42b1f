// Shape natives: distances, relations between two shapes, and overlays. The client call gets
// the shape operated on first and the other shape second.
#include "java/jni_shape_work.h"

using namespace jgvb;

namespace {

using Predicate = int (*)(const GV_SHAPE*, const GV_SHAPE*);

// A relation test: out[0] is true when it holds, always written; the native answers 0.
jint relation(JNIEnv* env, Predicate holds, jlong other, jbooleanArray out, jlong shape) {
  // Unlike an argument already worked out, holds is a function pointer, so the client is asked
  // only once out is known to have room.
  if (!room(env, out, 1, "out")) return kShortArray;
  // Java passes other before shape, and the order is turned round here. The comparison with 0
  // makes a real boolean of the client's int.
  put(env, out, holds(shape_of(shape), shape_of(other)) != 0);
  return 0;
}

// An operation that makes count new shapes: their handles go to out[0] as a new long[] on 0.
template <class Call>
jint several(JNIEnv* env, jobjectArray out, Call&& call) {
  // Room is checked before the call so that the client does not build shapes that could not be
  // delivered.
  if (!room(env, out, 1, "out")) return kShortArray;
  int32_t count = 0;
  GV_SHAPE** shapes = nullptr;
  const int rc = call(&count, &shapes);
  // On failure nothing is handed out, and out[0] keeps its old value.
  if (rc != 0) return rc;
  // hand_out_shapes takes over the client's array and frees it, so shapes must not be used after
  // this. A count of 0 still gives Java a result: a long[] of length 0.
  return hand_out_shapes(env, out, count, shapes);
}

}  // namespace

// The client measures the plane distance between the shapes; it takes no flag.
JGVB_NATIVE(jint, shapeDistance)(JNIEnv* env, jclass, jlong other, jboolean, jdoubleArray out, jlong shape) {
  return get_doubles<1>(env, out,
                        [&](double* v) { return GV_shape_calculate_distance(shape_of(shape), shape_of(other), v); });
}

JGVB_NATIVE(jint, shapeFindRel)(JNIEnv* env, jclass, jlong other, jintArray out, jlong shape) {
  // The relation comes back as one int code, stored only on 0, and is passed on without being
  // interpreted.
  return get_int(env, out, [&](int32_t* v) { return GV_shape_find_relation(shape_of(shape), shape_of(other), v); });
}

JGVB_NATIVE(jint, shapeIsTouching)(JNIEnv* env, jclass, jlong other, jbooleanArray out, jlong shape) {
  return relation(env, GV_shape_is_touching, other, out, shape);
}

// Operand order matters here: the question is whether shape lies within other. For a small square
// inside a large one, swapping the handles changes the answer.
JGVB_NATIVE(jint, shapeIsWithin)(JNIEnv* env, jclass, jlong other, jbooleanArray out, jlong shape) {
  return relation(env, GV_shape_is_within, other, out, shape);
}

JGVB_NATIVE(jint, shapeIsOverlapping)(JNIEnv* env, jclass, jlong other, jbooleanArray out, jlong shape) {
  return relation(env, GV_shape_is_overlapping, other, out, shape);
}

JGVB_NATIVE(jint, shapeIsEqual)(JNIEnv* env, jclass, jlong other, jbooleanArray out, jlong shape) {
  return relation(env, GV_shape_is_equal, other, out, shape);
}

JGVB_NATIVE(jint, shapeIsDisjoint)(JNIEnv* env, jclass, jlong other, jbooleanArray out, jlong shape) {
  return relation(env, GV_shape_is_disjoint, other, out, shape);
}

JGVB_NATIVE(jint, shapeIsCrossing)(JNIEnv* env, jclass, jlong other, jbooleanArray out, jlong shape) {
  return relation(env, GV_shape_is_crossing, other, out, shape);
}

// The counterpart of shapeIsWithin with the same operand order, so here shape is the outer one.
JGVB_NATIVE(jint, shapeIsContaining)(JNIEnv* env, jclass, jlong other, jbooleanArray out, jlong shape) {
  return relation(env, GV_shape_is_containing, other, out, shape);
}

// The overlays with a single result write into a shape the caller already has, so no new handle
// comes back, only the status.
JGVB_NATIVE(jint, shapeUnion)(JNIEnv*, jclass, jlong a, jlong b, jlong result) {
  return GV_shape_union(shape_of(a), shape_of(b), shape_of(result));
}

// Here a and b keep their Java order, unlike in the relation tests; swapping them would subtract
// the other way round.
JGVB_NATIVE(jint, shapeDiff)(JNIEnv*, jclass, jlong a, jlong b, jlong result) {
  return GV_shape_difference(shape_of(a), shape_of(b), shape_of(result));
}

JGVB_NATIVE(jint, shapeSymDiff)(JNIEnv*, jclass, jlong a, jlong b, jlong result) {
  return GV_shape_symmetrical_difference(shape_of(a), shape_of(b), shape_of(result));
}

JGVB_NATIVE(jint, shapeIntersect)(JNIEnv* env, jclass, jlong other, jobjectArray out, jlong shape) {
  return several(env, out, [&](int32_t* n, GV_SHAPE*** shapes) {
    return GV_shape_intersect(shape_of(shape), shape_of(other), n, shapes);
  });
}

// Results leave by two routes: result1 and result2 are existing shapes given directly to the
// client, while the array of new shapes goes to out[0]. If handing out that array fails later,
// whatever the client wrote to the other two stays.
JGVB_NATIVE(jint, shapeOverlay)(JNIEnv* env, jclass, jlong other, jlong result1, jlong result2, jobjectArray out,
                                jlong shape) {
  return several(env, out, [&](int32_t* n, GV_SHAPE*** shapes) {
    return GV_shape_overlay(shape_of(shape), shape_of(other), n, shape_of(result1), shapes, shape_of(result2));
  });
}

// This and shapeFindBetween work on one shape, selecting by measure, and may yield several shapes.
JGVB_NATIVE(jint, shapeFindAlong)(JNIEnv* env, jclass, jobjectArray out, jdouble measure, jlong shape) {
  return several(env, out, [&](int32_t* n, GV_SHAPE*** shapes) {
    return GV_shape_find_along(shape_of(shape), measure, n, shapes);
  });
}

JGVB_NATIVE(jint, shapeFindBetween)(JNIEnv* env, jclass, jobjectArray out, jdouble from, jdouble to, jlong shape) {
  return several(env, out, [&](int32_t* n, GV_SHAPE*** shapes) {
    // from and to are passed on as given; they are neither compared nor swapped.
    return GV_shape_find_between(shape_of(shape), from, to, n, shapes);
  });
}
