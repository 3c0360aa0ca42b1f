// Coordinate-reference natives: the coordinate system by id or description, and the false
// origins, units and ranges of x-y, z and measures chosen by an axis code (1 z, 2 measures,
// anything else x-y).
#include "java/jni_shape_work.h"

using namespace jgvb;

namespace {

GV_COORDREF* cref_of(jlong h) { return handle_in<GV_COORDREF*>(h); }

// Descriptions are read through a buffer of 1,024 bytes.
constexpr size_t kDescriptionBuffer = 1024;

enum class Axis { xy, z, m };
// No code is rejected: 1 gives z, 2 gives m, and 0, 3 or -1 all give xy.
Axis axis_of(jint code) { return code == 1 ? Axis::z : code == 2 ? Axis::m : Axis::xy; }

}  // namespace

JGVB_NATIVE(jint, crefNew)(JNIEnv* env, jclass, jlongArray out) {
  return get_new<GV_COORDREF>(env, out, [](GV_COORDREF** cref) { return GV_coordref_create(cref); });
}

// The handle is dead after this call, and the 0 says nothing about the outcome because the free
// call's result is not looked at.
JGVB_NATIVE(jint, crefFin)(JNIEnv*, jclass, jlong cref) {
  GV_coordref_free(cref_of(cref));
  return 0;
}

JGVB_NATIVE(jint, crefGetCSysID)(JNIEnv* env, jclass, jintArray out, jlong cref) {
  return get_int(env, out, [&](int32_t* v) { return GV_coordref_get_id(cref_of(cref), v); });
}

JGVB_NATIVE(jint, crefSetCSysID)(JNIEnv*, jclass, jint id, jlong cref) {
  return GV_coordref_set_by_id(cref_of(cref), id);
}

JGVB_NATIVE(jint, crefGetCSysDesc)(JNIEnv* env, jclass, jobjectArray out, jlong cref) {
  return get_text<kDescriptionBuffer>(env, out, "jdesc",
                                     [&](char* text) { return GV_coordref_get_description(cref_of(cref), text); });
}

JGVB_NATIVE(jint, crefSetCSysDesc)(JNIEnv* env, jclass, jstring description, jlong cref) {
  const Utf cdesc(env, description, "cdesc");
  return GV_coordref_set_by_description(cref_of(cref), cdesc.c_str());
}

// The axis decides how long out must be: two doubles for z or measures, three for x-y.
JGVB_NATIVE(jint, crefGetUnit)(JNIEnv* env, jclass, jint axis, jdoubleArray out, jlong h) {
  const GV_COORDREF* cref = cref_of(h);
  switch (axis_of(axis)) {
    case Axis::z:
      return get_doubles<2>(env, out, [&](double* v) { return GV_coordref_get_z(cref, &v[0], &v[1]); });
    case Axis::m:
      return get_doubles<2>(env, out, [&](double* v) { return GV_coordref_get_m(cref, &v[0], &v[1]); });
    // x-y leaves the switch for the return below it. With no default label, a compiler can warn
    // when a new Axis value is not handled.
    case Axis::xy:
      break;
  }
  return get_doubles<3>(env, out, [&](double* v) { return GV_coordref_get_xy(cref, &v[0], &v[1], &v[2]); });
}

JGVB_NATIVE(jint, crefSetUnit)(JNIEnv* env, jclass, jint axis, jdoubleArray values, jlong h) {
  GV_COORDREF* cref = cref_of(h);
  const Axis chosen = axis_of(axis);
  // x-y goes first because it takes three values where the other axes take two. With code 1 and
  // {0, 100} this branch is skipped and the client gets GV_coordref_set_z(cref, 0, 100).
  if (chosen == Axis::xy) {
    double v[3];
    if (!read_doubles(env, values, v)) return kShortArray;
    return GV_coordref_set_xy(cref, v[0], v[1], v[2]);
  }
  double v[2];
  if (!read_doubles(env, values, v)) return kShortArray;
  // Only z and m can reach this line, so "not z" means measures.
  return chosen == Axis::z ? GV_coordref_set_z(cref, v[0], v[1]) : GV_coordref_set_m(cref, v[0], v[1]);
}

// Here x-y needs four doubles, one more than in crefGetUnit, because its range is an envelope; z
// and measures still need two.
JGVB_NATIVE(jint, crefGetRange)(JNIEnv* env, jclass, jint axis, jdoubleArray out, jlong h) {
  const GV_COORDREF* cref = cref_of(h);
  switch (axis_of(axis)) {
    case Axis::z:
      return get_doubles<2>(env, out, [&](double* v) { return GV_coordref_get_z_range(cref, &v[0], &v[1]); });
    case Axis::m:
      return get_doubles<2>(env, out, [&](double* v) { return GV_coordref_get_m_range(cref, &v[0], &v[1]); });
    case Axis::xy:
      break;
  }
  return get_doubles<4>(env, out, [&](double* v) {
    // The envelope starts zeroed because it is copied to v before rc is looked at; after a failed
    // call v still holds defined numbers, and rc carries the failure.
    GV_ENVELOPE envelope{};
    const int rc = GV_coordref_get_xy_envelope(cref, &envelope);
    envelope_values(envelope, v);
    return rc;
  });
}

// Takes the same axis codes as crefSetUnit but hands the client ranges: an envelope for x-y, a
// pair for z or measures. A short array returns before the coordinate reference is touched.
JGVB_NATIVE(jint, crefSetRange)(JNIEnv* env, jclass, jint axis, jdoubleArray values, jlong h) {
  GV_COORDREF* cref = cref_of(h);
  const Axis chosen = axis_of(axis);
  if (chosen == Axis::xy) {
    GV_ENVELOPE envelope{};
    if (!envelope_in(env, values, &envelope, "pnts")) return kShortArray;
    return GV_coordref_set_xy_by_envelope(cref, &envelope);
  }
  double v[2];
  if (!read_doubles(env, values, v)) return kShortArray;
  return chosen == Axis::z ? GV_coordref_set_z_by_range(cref, v[0], v[1]) : GV_coordref_set_m_by_range(cref, v[0], v[1]);
}
