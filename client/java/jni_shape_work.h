// What the shape, annotation and coordinate-reference natives share: work arrays that end the
// process when memory runs out, point arrays read from flat Java doubles, scratch shapes in a
// shape's own coordinate reference, and the hand-out of several new shapes.
#ifndef GVB_JNI_SHAPE_WORK_H
#define GVB_JNI_SHAPE_WORK_H

#include <cstdlib>
#include <vector>

#include "java/jni_support.h"

namespace jgvb {

inline GV_SHAPE* shape_of(jlong h) { return handle_in<GV_SHAPE*>(h); }

// A zero-filled work array of count elements from calloc, freed when it goes; no memory ends
// the process with the label.
template <class T>
class WorkArray {
 public:
  WorkArray(jsize count, const char* label)
      : data_(static_cast<T*>(std::calloc(count > 0 ? static_cast<size_t>(count) : 1, sizeof(T)))) {
    JGVB_REQUIRE(data_, label);
  }
  ~WorkArray() { std::free(data_); }
  WorkArray(const WorkArray&) = delete;
  WorkArray& operator=(const WorkArray&) = delete;
  T* get() const { return data_; }
  T& operator[](jsize i) const { return data_[i]; }

 private:
  T* data_;
};

// Getters that write their results only on 0, after checking the out-array's room first.
// call(double* values) fills N doubles.
template <size_t N, class Call>
jint get_doubles(JNIEnv* env, jdoubleArray out, Call&& call) {
  if (!room(env, out, N, "out")) return kShortArray;
  double values[N] = {};
  const int rc = call(values);
  if (rc == 0) put(env, out, std::span<const double>(values, N));
  return rc;
}
// An envelope as four doubles: minimum x, minimum y, maximum x, maximum y.
inline void envelope_values(const GV_ENVELOPE& e, double* v) {
  v[0] = e.minx, v[1] = e.miny, v[2] = e.maxx, v[3] = e.maxy;
}
// call(int32_t* value) fills one count, code or id.
template <class Call>
jint get_int(JNIEnv* env, jintArray out, Call&& call) {
  if (!room(env, out, 1, "out")) return kShortArray;
  int32_t value = 0;
  const int rc = call(&value);
  if (rc == 0) put(env, out, value);
  return rc;
}
// call(char* text) fills a buffer of N bytes; the text goes to out[0] as a new string.
template <size_t N, class Call>
jint get_text(JNIEnv* env, jobjectArray out, const char* label, Call&& call) {
  if (!room(env, out, 1, "out")) return kShortArray;
  char text[N] = {};
  const int rc = call(text);
  if (rc == 0) put_string(env, out, text, label);
  return rc;
}
// call(T** record) creates a client record whose handle goes to out[0].
template <class T, class Call>
jint get_new(JNIEnv* env, jlongArray out, Call&& call) {
  if (!room(env, out, 1, "out")) return kShortArray;
  T* record = nullptr;
  const int rc = call(&record);
  if (rc == 0) put(env, out, handle_out(record));
  return rc;
}

// A work array that exists only when its Java array does (z and measures may be null).
template <class T>
class OptionalWork {
 public:
  OptionalWork(bool wanted, jsize count, const char* label) {
    if (wanted) data_ = new WorkArray<T>(count, label);
  }
  ~OptionalWork() { delete data_; }
  OptionalWork(const OptionalWork&) = delete;
  OptionalWork& operator=(const OptionalWork&) = delete;
  T* get() const { return data_ ? data_->get() : nullptr; }

 private:
  WorkArray<T>* data_ = nullptr;
};

// The x-y points of a flat Java array of pairs (x0, y0, x1, y1, ...), count of them.
inline void read_xy(JNIEnv* env, jdoubleArray xy, jsize count, GV_POINT* points) {
  env->GetDoubleArrayRegion(xy, 0, 2 * count, reinterpret_cast<double*>(points));
}

// The first N doubles of a parameter array (envelope, circle or point), or false when it
// holds fewer; a null array ends the process.
template <size_t N>
bool read_doubles(JNIEnv* env, jdoubleArray values, double (&out)[N]) {
  if (length(env, values, "pnts") < static_cast<jsize>(N)) return false;
  env->GetDoubleArrayRegion(values, 0, N, out);
  return true;
}

// The client's status for a point that a shape does not have.
constexpr jint kPointNotFound = -72;

// A flat Java array of full points, four doubles each (x, y, z, measure); count = length / 4,
// further doubles left out. The client's editing calls take the x-y positions.
class FullPoints {
 public:
  FullPoints(JNIEnv* env, jdoubleArray points)
      : count_(length(env, points, "pnts") / 4), values_(4 * count_, "pnts") {
    env->GetDoubleArrayRegion(points, 0, 4 * count_, values_.get());
  }
  jsize count() const { return count_; }
  GV_POINT xy(jsize i) const { return GV_POINT{values_[4 * i], values_[4 * i + 1]}; }
  double z(jsize i) const { return values_[4 * i + 2]; }
  double m(jsize i) const { return values_[4 * i + 3]; }

 private:
  jsize count_;
  WorkArray<double> values_;
};

// A shape of the client made in another shape's coordinate reference, freed when it goes.
class ScratchShape {
 public:
  explicit ScratchShape(const GV_SHAPE* like);
  ~ScratchShape();
  ScratchShape(const ScratchShape&) = delete;
  ScratchShape& operator=(const ScratchShape&) = delete;
  int status() const { return status_; }
  GV_SHAPE* get() const { return shape_; }

 private:
  GV_SHAPE* shape_ = nullptr;
  int status_ = 0;
};

// The points of part `part` (0: the whole shape) of a shape, x-y only.
int shape_points(GV_SHAPE* shape, int32_t part, int32_t subpart, std::vector<GV_POINT>& points);

// The client's array of new shapes as a new long[] in out[0]: each shape is copied into a
// shape of its own that the Java caller frees with shapeFin, and the client's array goes.
jint hand_out_shapes(JNIEnv* env, jobjectArray out, int32_t count, GV_SHAPE** shapes);

}  // namespace jgvb

#endif
