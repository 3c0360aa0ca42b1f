/*
 * Makes temporary shapes, reads points and gives arrays of new shapes to Java. Failures travel as
 * client statuses; a ScratchShape stores its own, to be tested before get() is used.
 * hand_out_shapes frees the client's array on success and failure alike, leaving Java with copies.
 */
#include "java/jni_shape_work.h"

namespace jgvb {

ScratchShape::ScratchShape(const GV_SHAPE* like) {
  GV_COORDREF* reference = nullptr;
  status_ = GV_coordref_create(&reference);
  // A shape without a coordinate reference of its own gets a scratch shape without one.
  if (status_ == 0) status_ = GV_shape_create(GV_shape_get_coordref(like, reference) == 0 ? reference : nullptr, &shape_);
  if (reference) GV_coordref_free(reference);
}

ScratchShape::~ScratchShape() {
  if (shape_) GV_shape_free(shape_);
}

int shape_points(GV_SHAPE* shape, int32_t part, int32_t subpart, std::vector<GV_POINT>& points) {
  int32_t count = 0;
  if (int rc = GV_shape_get_num_points(shape, part, subpart, &count); rc != 0) return rc;
  // The spare element keeps data() usable when count is 0; 5 points are read into 6 slots and
  // resize leaves 5.
  points.assign(static_cast<size_t>(count > 0 ? count : 0) + 1, GV_POINT{});
  const int rc = GV_shape_get_points(shape, part, 0, subpart, points.data(), nullptr, nullptr);
  points.resize(static_cast<size_t>(count > 0 ? count : 0));
  return rc;
}

jint hand_out_shapes(JNIEnv* env, jobjectArray out, int32_t count, GV_SHAPE** shapes) {
  const jsize n = count > 0 ? count : 0;
  WorkArray<jlong> handles(n, "jnew");
  int rc = 0;
  jsize made = 0;
  // made counts the failed round too: if the third copy fails, it is freed at once, made ends at
  // 3, and the clean-up frees handles 0 and 1.
  for (; made < n && rc == 0; ++made) {
    GV_SHAPE* own = nullptr;
    rc = GV_shape_create(nullptr, &own);
    if (rc == 0) rc = GV_shape_duplicate(shapes[made], own);
    if (rc != 0 && own) GV_shape_free(own);
    if (rc == 0) handles[made] = handle_out(own);
  }
  GV_shape_free_array(count, shapes);
  if (rc != 0) {
    // Only whole results reach Java: the copies made so far go again.
    for (jsize i = 0; i + 1 < made; ++i) GV_shape_free(handle_in<GV_SHAPE*>(handles[i]));
    return rc;
  }
  jlongArray array = env->NewLongArray(n);
  JGVB_REQUIRE(array, "jnew");
  env->SetLongArrayRegion(array, 0, n, handles.get());
  env->SetObjectArrayElement(out, 0, array);
  return 0;
}

}  // namespace jgvb
