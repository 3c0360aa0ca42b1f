// Layer-info natives: create, free, read and change a client layer-info record, one accessor each.
#include "java/jni_support.h"

using namespace jgvb;

namespace {

GV_LAYERINFO* info(jlong li) { return handle_in<GV_LAYERINFO*>(li); }

// A yes/no predicate: out[0] = 1 or 0, always written; the native returns 0.
jint predicate(JNIEnv* env, jintArray out, jlong li, int (*test)(const GV_LAYERINFO*)) {
  // The room check comes first, so a short array returns without the client being asked.
  if (!room(env, out, 1, "out")) return kShortArray;
  // The test has no separate error status, so whatever non-zero value it returns becomes 1: a 4
  // from the client is stored as 1.
  put(env, out, test(info(li)) != 0 ? 1 : 0);
  return 0;
}

// A flag setter: any non-zero int sets the flag.
jint set_flag(jint flag, jlong li, int (*set)(GV_LAYERINFO*, int32_t)) { return set(info(li), flag != 0 ? 1 : 0); }

// An integer getter into out[0] on success.
jint get_int(JNIEnv* env, jintArray out, jlong li, int (*get)(const GV_LAYERINFO*, int32_t*)) {
  if (!room(env, out, 1, "out")) return kShortArray;
  int32_t value = 0;
  const int rc = get(info(li), &value);
  // out[0] is written only on success; after a failure it keeps the caller's value and the status
  // alone tells what happened.
  if (rc == 0) put(env, out, value);
  return rc;
}

// A text getter of the client's fixed buffer of Size bytes into out[0] on success.
template <size_t Size>
jint get_text(JNIEnv* env, jobjectArray out, jlong li, int (*get)(const GV_LAYERINFO*, char*)) {
  if (!room(env, out, 1, "out")) return kShortArray;
  // Size must match what the client's getter may write, because the getter receives only the
  // pointer. The zeroed buffer is an empty string until the client fills it.
  char text[Size] = {};
  const int rc = get(info(li), text);
  if (rc == 0) put_string(env, out, text, "jtext");
  return rc;
}

// A text setter.
jint set_text(JNIEnv* env, jstring value, jlong li, int (*set)(GV_LAYERINFO*, const char*)) {
  // The converted text must live until set returns, so it is held in a local and not made inside
  // the call.
  const Utf cv(env, value, "cv");
  return set(info(li), cv.c_str());
}

}  // namespace

JGVB_NATIVE(jint, liNew)(JNIEnv* env, jclass, jlongArray out) {
  if (!room(env, out, 1, "out")) return kShortArray;
  GV_LAYERINFO* created = nullptr;
  // The client writes the new record's address to created, which is turned into a handle only when
  // the status is 0. That handle stays valid until liFin.
  const int rc = GV_layerinfo_create(nullptr, &created);
  if (rc == 0) put(env, out, handle_out(created));
  return rc;
}

// Other natives still holding this handle must be finished first, as the record is gone when this
// returns.
JGVB_NATIVE(jint, liFin)(JNIEnv*, jclass, jlong li) {
  GV_layerinfo_free(info(li));
  return 0;
}

// Like the four predicates after it, this returns 0 even when the answer is no; the answer itself
// is in out[0].
JGVB_NATIVE(jint, liIsAnno)(JNIEnv* env, jclass, jintArray out, jlong li) {
  return predicate(env, out, li, GV_layerinfo_has_anno);
}
JGVB_NATIVE(jint, liIsCAD)(JNIEnv* env, jclass, jintArray out, jlong li) {
  return predicate(env, out, li, GV_layerinfo_has_cad);
}
JGVB_NATIVE(jint, liIsLO)(JNIEnv* env, jclass, jintArray out, jlong li) {
  return predicate(env, out, li, GV_layerinfo_is_in_load_mode);
}
JGVB_NATIVE(jint, liIsMeas)(JNIEnv* env, jclass, jintArray out, jlong li) {
  return predicate(env, out, li, GV_layerinfo_is_measured);
}
JGVB_NATIVE(jint, liIs3D)(JNIEnv* env, jclass, jintArray out, jlong li) {
  return predicate(env, out, li, GV_layerinfo_is_3D);
}

// The flag setters return the client's status, unlike the predicates. A flag of 2 or -1 reaches
// the client as 1.
JGVB_NATIVE(jint, liSetAnno)(JNIEnv*, jclass, jint flag, jlong li) { return set_flag(flag, li, GV_layerinfo_set_anno); }
JGVB_NATIVE(jint, liSetCAD)(JNIEnv*, jclass, jint flag, jlong li) { return set_flag(flag, li, GV_layerinfo_set_cad); }
JGVB_NATIVE(jint, liSetLO)(JNIEnv*, jclass, jint flag, jlong li) {
  return set_flag(flag, li, GV_layerinfo_set_load_mode);
}
JGVB_NATIVE(jint, liSetMeas)(JNIEnv*, jclass, jint flag, jlong li) {
  return set_flag(flag, li, GV_layerinfo_set_measured);
}
JGVB_NATIVE(jint, liSet3D)(JNIEnv*, jclass, jint flag, jlong li) { return set_flag(flag, li, GV_layerinfo_set_3D); }

JGVB_NATIVE(jint, liGetPriv)(JNIEnv* env, jclass, jintArray out, jlong li) {
  return get_int(env, out, li, GV_layerinfo_get_access);
}

// The client writes into the caller's coordinate reference, so cref must be the handle of an
// existing one; no new handle is returned.
JGVB_NATIVE(jint, liGetCoordRef)(JNIEnv*, jclass, jlong cref, jlong li) {
  return GV_layerinfo_get_coordref(info(li), handle_in<GV_COORDREF*>(cref));
}
// Here the coordinate reference is only read, which the const pointer states.
JGVB_NATIVE(jint, liSetCoordRef)(JNIEnv*, jclass, jlong cref, jlong li) {
  return GV_layerinfo_set_coordref(info(li), handle_in<const GV_COORDREF*>(cref));
}

// The 32 is the size of the buffer the keyword is read into, terminator included, which leaves 31
// bytes of text.
JGVB_NATIVE(jint, liGetConfKey)(JNIEnv* env, jclass, jobjectArray out, jlong li) {
  return get_text<32>(env, out, li, GV_layerinfo_get_creation_keyword);
}
JGVB_NATIVE(jint, liSetConfKey)(JNIEnv* env, jclass, jstring keyword, jlong li) {
  return set_text(env, keyword, li, GV_layerinfo_set_creation_keyword);
}
// The description's buffer is 64 bytes, so 63 bytes of text and the terminator fit.
JGVB_NATIVE(jint, liGetDescr)(JNIEnv* env, jclass, jobjectArray out, jlong li) {
  return get_text<64>(env, out, li, GV_layerinfo_get_description);
}
JGVB_NATIVE(jint, liSetDescr)(JNIEnv* env, jclass, jstring description, jlong li) {
  return set_text(env, description, li, GV_layerinfo_set_description);
}

JGVB_NATIVE(jint, liGetExt)(JNIEnv* env, jclass, jdoubleArray out, jlong li) {
  if (!room(env, out, 4, "out")) return kShortArray;
  GV_ENVELOPE e{};
  const int rc = GV_layerinfo_get_envelope(info(li), &e);
  if (rc == 0) {
    // The corners are laid out minimum x, minimum y, maximum x, maximum y. An envelope from (0, 0)
    // to (10, 5) gives {0, 0, 10, 5}.
    const double values[4] = {e.minx, e.miny, e.maxx, e.maxy};
    put(env, out, values);
  }
  return rc;
}
JGVB_NATIVE(jint, liSetExt)(JNIEnv* env, jclass, jdoubleArray envelope, jlong li) {
  GV_ENVELOPE e{};
  // An array that is too short returns here, before the layer info is changed.
  if (!envelope_in(env, envelope, &e, "envelope")) return kShortArray;
  return GV_layerinfo_set_envelope(info(li), &e);
}

JGVB_NATIVE(jint, liGetID)(JNIEnv* env, jclass, jintArray out, jlong li) {
  return get_int(env, out, li, GV_layerinfo_get_id);
}
JGVB_NATIVE(jint, liGetMinID)(JNIEnv* env, jclass, jintArray out, jlong li) {
  return get_int(env, out, li, GV_layerinfo_get_minimum_id);
}
JGVB_NATIVE(jint, liSetMinID)(JNIEnv*, jclass, jint id, jlong li) { return GV_layerinfo_set_minimum_id(info(li), id); }
JGVB_NATIVE(jint, liGetTypes)(JNIEnv* env, jclass, jintArray out, jlong li) {
  return get_int(env, out, li, GV_layerinfo_get_shape_types);
}
JGVB_NATIVE(jint, liSetTypes)(JNIEnv*, jclass, jint mask, jlong li) {
  return GV_layerinfo_set_shape_types(info(li), mask);
}

JGVB_NATIVE(jint, liGetCreDate)(JNIEnv* env, jclass, jintArray out, jlong li) {
  // The date fills six integers, so the array is checked for all six before the client is called.
  if (!room(env, out, 6, "out")) return kShortArray;
  struct tm date{};
  const int rc = GV_layerinfo_get_creation_date(info(li), &date);
  if (rc == 0) put_date(env, out, date);
  return rc;
}

JGVB_NATIVE(jint, liGetGrids)(JNIEnv* env, jclass, jdoubleArray out, jlong li) {
  // The three grid sizes travel together: out needs room for all of them, and they are stored in
  // one go only when the call succeeds.
  if (!room(env, out, 3, "out")) return kShortArray;
  double grids[3] = {};
  const int rc = GV_layerinfo_get_grid_sizes(info(li), &grids[0], &grids[1], &grids[2]);
  if (rc == 0) put(env, out, grids);
  return rc;
}
JGVB_NATIVE(jint, liSetGrids)(JNIEnv* env, jclass, jdoubleArray sizes, jlong li) {
  // The length has to be checked before GetDoubleArrayRegion, which throws a Java exception for a
  // range beyond the array's end and would leave grids unset.
  if (!room(env, sizes, 3, "sizes")) return kShortArray;
  double grids[3];
  env->GetDoubleArrayRegion(sizes, 0, 3, grids);
  return GV_layerinfo_set_grid_sizes(info(li), grids[0], grids[1], grids[2]);
}

// out[0] = the table as the client composes it (owner prefix included), out[1] = the column.
JGVB_NATIVE(jint, liGetSpaCol)(JNIEnv* env, jclass, jobjectArray out, jlong li) {
  if (!room(env, out, 2, "out")) return kShortArray;
  // The client gets no sizes for these two buffers, so they must stay as large as the longest
  // table text and column name it can write, terminators included.
  char table[226] = {}, column[32] = {};
  const int rc = GV_layerinfo_get_spatial_column(info(li), table, column);
  if (rc == 0) {
    // Both strings come from one client call, so either both slots are written or, on failure,
    // neither. The last argument is the slot in out.
    put_string(env, out, table, "jtable", 0);
    put_string(env, out, column, "jcolumn", 1);
  }
  return rc;
}
JGVB_NATIVE(jint, liSetSpaCol)(JNIEnv* env, jclass, jstring table, jstring column, jlong li) {
  const Utf ctable(env, table, "ctable"), ccolumn(env, column, "ccolumn");
  return GV_layerinfo_set_spatial_column(info(li), ctable.c_str(), ccolumn.c_str());
}

JGVB_NATIVE(jint, liGetArr)(JNIEnv* env, jclass, jintArray out, jlong li) {
  if (!room(env, out, 1, "out")) return kShortArray;
  int32_t size = 0;
  // The client call wants a place for a date as well as the size. The date is read only to satisfy
  // it and is dropped; Java gets the size alone.
  struct tm date{};
  const int rc = GV_layerinfo_get_array_size(info(li), &size, &date);
  if (rc == 0) put(env, out, size);
  return rc;
}
// Only the size is passed in; the setter has no counterpart to the date that liGetArr receives.
JGVB_NATIVE(jint, liSetArr)(JNIEnv*, jclass, jint size, jlong li) { return GV_layerinfo_set_array_size(info(li), size); }
