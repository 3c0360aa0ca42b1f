// Shape natives: coordinates out of a shape and shapes generated from coordinates.
#include "java/jni_shape_work.h"

using namespace jgvb;

namespace {

// The client's point order: 1 and 2 as they are, anything else its default order.
int32_t order_of(jint rotation) { return rotation == 1 || rotation == 2 ? rotation : 0; }

// Whether the out-arrays hold count points: xy two doubles a point, z and m (when given) one.
bool room_for_points(JNIEnv* env, jdoubleArray xy, jdoubleArray z, jdoubleArray m, jsize count) {
  // Later arrays are still checked after one has failed. For 5 points xy needs 10 doubles, and z
  // and m need 5 each.
  bool fits = room(env, xy, 2 * count, "cxys");
  if (z && !room(env, z, count, "czs")) fits = false;
  if (m && !room(env, m, count, "cms")) fits = false;
  return fits;
}

// Points read out of a shape: work arrays sized by the shape's own point count, so the client
// never writes past them, copied into the Java arrays on 0.
class PointsOut {
 public:
  // The z and m flags must match the arrays later given to copy(): without its flag a work array
  // does not exist and its getter gives null.
  PointsOut(jsize count, bool z, bool m) : count_(count), points_(count, "cxys"), z_(z, count, "czs"), m_(m, count, "cms") {}
  GV_POINT* points() const { return points_.get(); }
  double* z() const { return z_.get(); }
  double* m() const { return m_.get(); }
  void copy(JNIEnv* env, jdoubleArray xy, jdoubleArray z, jdoubleArray m) const {
    // The cast treats a GV_POINT as two adjacent doubles, x then y, and relies on that layout; 3
    // points are copied as 6 doubles.
    env->SetDoubleArrayRegion(xy, 0, 2 * count_, reinterpret_cast<const double*>(points_.get()));
    if (z) env->SetDoubleArrayRegion(z, 0, count_, z_.get());
    if (m) env->SetDoubleArrayRegion(m, 0, count_, m_.get());
  }

 private:
  jsize count_;
  WorkArray<GV_POINT> points_;
  OptionalWork<double> z_, m_;
};

// The client's counts decide how long the Java arrays must be, so the order is counts, room, read,
// copy. Java's arrays change only after they all fit and the client has answered 0. The offset
// arrays, z and m may be null; a null one is neither checked nor filled.
jint all_coords(JNIEnv* env, jint rotation, jintArray part_offsets, jintArray subpart_offsets, jdoubleArray xy,
                jdoubleArray z, jdoubleArray m, GV_SHAPE* shape) {
  length(env, xy, "cxys");  // a null xy ends the process before the client is asked
  int32_t parts = 0, subparts = 0, count = 0;
  int rc = GV_shape_get_num_parts(shape, &parts, &subparts);
  // Part 0 with subpart 0 asks for the points of the whole shape, matching the read of all points
  // below.
  if (rc == 0) rc = GV_shape_get_num_points(shape, 0, 0, &count);
  if (rc != 0) return rc;
  bool fits = room_for_points(env, xy, z, m, count);
  // Offsets need one element for each part or subpart: a shape with 2 parts and 3 subparts needs 2
  // and 3.
  if (part_offsets && !room(env, part_offsets, parts, "cpo")) fits = false;
  if (subpart_offsets && !room(env, subpart_offsets, subparts, "cso")) fits = false;
  if (!fits) return kShortArray;
  // Offsets that Java did not ask for get no work array, and get() then passes null to the client.
  OptionalWork<int32_t> po(part_offsets != nullptr, parts, "cpo"), so(subpart_offsets != nullptr, subparts, "cso");
  PointsOut out(count, z != nullptr, m != nullptr);
  rc = GV_shape_get_all_points(shape, order_of(rotation), po.get(), so.get(), out.points(), out.z(), out.m());
  if (rc == 0) {
    if (part_offsets) env->SetIntArrayRegion(part_offsets, 0, parts, po.get());
    if (subpart_offsets) env->SetIntArrayRegion(subpart_offsets, 0, subparts, so.get());
    out.copy(env, xy, z, m);
  }
  return rc;
}

// Points for a generator: count = length of xy / 2 (an odd last double is left out); z and m,
// when given, must hold count values.
class PointsIn {
 public:
  // Members are initialised in declaration order and the others depend on count_, so it must stay
  // declared first. An xy of 7 doubles gives 3 points, and z and m then need at least 3 values
  // each.
  PointsIn(JNIEnv* env, jdoubleArray xy, jdoubleArray z, jdoubleArray m)
      : count_(length(env, xy, "cxys") / 2),
        fits_((!z || env->GetArrayLength(z) >= count_) && (!m || env->GetArrayLength(m) >= count_)),
        points_(count_, "cxys"),
        z_(z != nullptr, count_, "czs"),
        m_(m != nullptr, count_, "cms") {
    // Reading past the end of a short z or m would raise a Java exception, so nothing is read at
    // all. Callers must test fits() first, as the points are still zeros.
    if (!fits_) return;
    read_xy(env, xy, count_, points_.get());
    if (z) env->GetDoubleArrayRegion(z, 0, count_, z_.get());
    if (m) env->GetDoubleArrayRegion(m, 0, count_, m_.get());
  }
  bool fits() const { return fits_; }
  int32_t count() const { return count_; }
  const GV_POINT* points() const { return points_.get(); }
  const double* z() const { return z_.get(); }
  const double* m() const { return m_.get(); }

 private:
  jsize count_;
  bool fits_;
  WorkArray<GV_POINT> points_;
  OptionalWork<double> z_, m_;
};

using Generator = int (*)(int32_t, int32_t, const int32_t*, const GV_POINT*, const double*, const double*, GV_SHAPE*);

// A line, simple line or polygon from part offsets (copied whole) and points.
jint generate_parts(JNIEnv* env, Generator generate, jintArray part_offsets, jdoubleArray xy, jdoubleArray z,
                    jdoubleArray m, jlong shape) {
  // The number of parts is not passed separately but is the length of the offset array: offsets 0
  // and 4 mean two parts.
  const jsize parts = length(env, part_offsets, "coff");
  WorkArray<int32_t> offsets(parts, "coff");
  env->GetIntArrayRegion(part_offsets, 0, parts, offsets.get());
  // in owns the point arrays handed to the generator, so it has to live until that call returns.
  const PointsIn in(env, xy, z, m);
  if (!in.fits()) return kShortArray;
  return generate(in.count(), parts, offsets.get(), in.points(), in.z(), in.m(), shape_of(shape));
}

}  // namespace

JGVB_NATIVE(jint, shapeAllCoordsAndOffsets)(JNIEnv* env, jclass, jint rotation, jintArray partOffsets,
                                            jintArray subpartOffsets, jdoubleArray xy, jdoubleArray z,
                                            jdoubleArray m, jlong shape) {
  return all_coords(env, rotation, partOffsets, subpartOffsets, xy, z, m, shape_of(shape));
}

// Shares the path of the native above; the two null offset arrays switch off the offset checks,
// work arrays and copies.
JGVB_NATIVE(jint, shapeAllCoords)(JNIEnv* env, jclass, jint rotation, jdoubleArray xy, jdoubleArray z,
                                  jdoubleArray m, jlong shape) {
  return all_coords(env, rotation, nullptr, nullptr, xy, z, m, shape_of(shape));
}

JGVB_NATIVE(jint, shapeCoords)(JNIEnv* env, jclass, jint part, jint rotation, jdoubleArray xy, jdoubleArray z,
                               jdoubleArray m, jlong shape) {
  length(env, xy, "cxys");
  int32_t count = 0;
  // The count and the read below must name the same part and subpart, because the work arrays have
  // room for exactly this many points.
  int rc = GV_shape_get_num_points(shape_of(shape), part, 0, &count);
  if (rc != 0) return rc;
  if (!room_for_points(env, xy, z, m, count)) return kShortArray;
  PointsOut out(count, z != nullptr, m != nullptr);
  // The rotation sits between part and subpart in this call; the 0 after it is the subpart.
  rc = GV_shape_get_points(shape_of(shape), part, order_of(rotation), 0, out.points(), out.z(), out.m());
  if (rc == 0) out.copy(env, xy, z, m);
  return rc;
}

JGVB_NATIVE(jint, shapeGenNil)(JNIEnv*, jclass, jlong shape) { return GV_shape_make_nil(shape_of(shape)); }

// One call can carry several points: 6 doubles in xy give a count of 3. There are no offsets, so
// generate_parts is not used.
JGVB_NATIVE(jint, shapeGenPoint)(JNIEnv* env, jclass, jdoubleArray xy, jdoubleArray z, jdoubleArray m, jlong shape) {
  const PointsIn in(env, xy, z, m);
  if (!in.fits()) return kShortArray;
  return GV_shape_generate_point(in.count(), in.points(), in.z(), in.m(), shape_of(shape));
}

JGVB_NATIVE(jint, shapeGenLine)(JNIEnv* env, jclass, jintArray partOffsets, jdoubleArray xy, jdoubleArray z,
                                jdoubleArray m, jlong shape) {
  // The generator is chosen by function pointer, so each one passed to generate_parts must have
  // the exact signature of Generator.
  return generate_parts(env, GV_shape_generate_line, partOffsets, xy, z, m, shape);
}

JGVB_NATIVE(jint, shapeGenSimpleLine)(JNIEnv* env, jclass, jintArray partOffsets, jdoubleArray xy, jdoubleArray z,
                                      jdoubleArray m, jlong shape) {
  return generate_parts(env, GV_shape_generate_simple_line, partOffsets, xy, z, m, shape);
}

JGVB_NATIVE(jint, shapeGenPolygon)(JNIEnv* env, jclass, jintArray partOffsets, jdoubleArray xy, jdoubleArray z,
                                   jdoubleArray m, jlong shape) {
  return generate_parts(env, GV_shape_generate_polygon, partOffsets, xy, z, m, shape);
}

JGVB_NATIVE(jint, shapeGenRect)(JNIEnv* env, jclass, jdoubleArray envelope, jlong shape) {
  GV_ENVELOPE rectangle{};
  // The shape is not touched when the envelope cannot be read.
  if (!envelope_in(env, envelope, &rectangle, "pnts")) return kShortArray;
  return GV_shape_generate_rectangle(&rectangle, shape_of(shape));
}

JGVB_NATIVE(jint, shapeGenCircle)(JNIEnv* env, jclass, jdoubleArray params, jint value, jlong shape) {
  double p[3];
  // read_doubles takes its count from the size of p, so resizing p changes how many values Java
  // must supply.
  if (!read_doubles(env, params, p)) return kShortArray;
  return GV_shape_generate_circle(p[0], p[1], p[2], value, shape_of(shape));
}

JGVB_NATIVE(jint, shapeGenEllipse)(JNIEnv* env, jclass, jdoubleArray params, jint value, jlong shape) {
  double p[5];
  // Five values are needed here: 4 doubles give kShortArray before the client is called, and a
  // sixth would be ignored.
  if (!read_doubles(env, params, p)) return kShortArray;
  return GV_shape_generate_ellipse(p[0], p[1], p[2], p[3], p[4], value, shape_of(shape));
}
