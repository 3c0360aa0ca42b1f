// Layer natives: list, extent, grants, creation and alteration from a layer info, truncation,
// deletion, layer locks, layer descriptions, and layer and spatial-index statistics.
#include "java/jni_layers.h"
#include "java/jni_support.h"

using namespace jgvb;

namespace {

constexpr size_t kTableText = 226, kColumnText = 32;  // the client's spatial-column buffers

GV_CONNECTION* connection(jlong conn) { return handle_in<GV_CONNECTION*>(conn); }

// The client's two layer lock types: 1 when the flag's byte is 1, else 2.
int32_t lock_type(jboolean flag) { return flag == 1 ? 1 : 2; }

// A layer lock over an envelope (lock or modify): -66 for an envelope of fewer than four doubles.
template <class Call>
jint area_lock(JNIEnv* env, jstring table, jstring column, jdoubleArray envelope, jboolean flag, Call call) {
  const Utf ctable(env, table, "ctable"), ccolumn(env, column, "ccolumn");
  GV_ENVELOPE area{};
  if (!envelope_in(env, envelope, &area, "envelope")) return kShortArray;
  return call(ctable.c_str(), ccolumn.c_str(), lock_type(flag), &area);
}

}  // namespace

// Each layer's table and spatial column, as two strings; a layer whose column cannot be read is
// skipped. The status is the last column read's, or the list call's when it failed or was empty.
JGVB_NATIVE(jint, layersList)(JNIEnv* env, jclass, jobject list, jlong conn) {
  ListAdder adder(env, list);
  GV_LAYERINFO** infos = nullptr;
  int32_t count = 0;
  int rc = GV_layer_get_info_list(connection(conn), &infos, &count);
  if (rc == 0) {
    for (int32_t i = 0; i < count; ++i) {
      char table[kTableText] = {}, column[kColumnText] = {};
      rc = GV_layerinfo_get_spatial_column(infos[i], table, column);
      if (rc != 0) continue;
      jstring jtable = new_string(env, table, "table"), jcolumn = new_string(env, column, "column");
      adder.add(jtable, true);
      adder.add(jcolumn, true);
    }
  }
  if (infos != nullptr) GV_layer_free_info_list(count, infos);
  return rc;
}

// out: minimum x, minimum y, maximum x, maximum y, minimum z, maximum z.
JGVB_NATIVE(jint, layersExtent)(JNIEnv* env, jclass, jstring table, jstring column, jobjectArray tables,
                                jstring where, jdoubleArray out, jlong conn) {
  const Utf ctable(env, table, "ctable"), ccolumn(env, column, "ccolumn");
  if (!room(env, out, 6, "out")) return kShortArray;
  const SqlConstruct cons(env, tables, where);
  if (cons.status() != 0) return cons.status();
  GV_ENVELOPE e{};
  double min_z = 0, max_z = 0;
  const int rc =
      GV_layer_calculate_extent(connection(conn), ctable.c_str(), ccolumn.c_str(), 0, &e, &min_z, &max_z, cons.get());
  if (rc == 0) {
    const double values[6] = {e.minx, e.miny, e.maxx, e.maxy, min_z, max_z};
    put(env, out, values);
  }
  return rc;
}

JGVB_NATIVE(jint, layersGrant)(JNIEnv* env, jclass, jstring table, jstring column, jstring user, jint privileges,
                               jboolean withGrant, jlong conn) {
  const Utf ctable(env, table, "ctable"), ccolumn(env, column, "ccolumn"), cuser(env, user, "cuser");
  return GV_layer_grant_access(connection(conn), ctable.c_str(), ccolumn.c_str(), privileges, withGrant == 1 ? 1 : 0,
                               cuser.c_str());
}

JGVB_NATIVE(jint, layersRevoke)(JNIEnv* env, jclass, jstring table, jstring column, jstring user, jint privileges,
                                jlong conn) {
  const Utf ctable(env, table, "ctable"), ccolumn(env, column, "ccolumn"), cuser(env, user, "cuser");
  return GV_layer_revoke_access(connection(conn), ctable.c_str(), ccolumn.c_str(), privileges, cuser.c_str());
}

JGVB_NATIVE(jint, layersCreate)(JNIEnv*, jclass, jlong li, jint value1, jint value2, jlong conn) {
  return GV_layer_create(connection(conn), handle_in<GV_LAYERINFO*>(li), value1, value2);
}

JGVB_NATIVE(jint, layersAlter)(JNIEnv*, jclass, jlong li, jlong conn) {
  return GV_layer_alter(connection(conn), handle_in<GV_LAYERINFO*>(li));
}

JGVB_NATIVE(jint, layersTruncate)(JNIEnv* env, jclass, jstring table, jstring column, jlong conn) {
  const Utf ctable(env, table, "ctable"), ccolumn(env, column, "ccolumn");
  return GV_layer_truncate(connection(conn), ctable.c_str(), ccolumn.c_str());
}

JGVB_NATIVE(jint, layersDel)(JNIEnv* env, jclass, jstring table, jstring column, jlong conn) {
  const Utf ctable(env, table, "ctable"), ccolumn(env, column, "ccolumn");
  return GV_layer_delete(connection(conn), ctable.c_str(), ccolumn.c_str());
}

JGVB_NATIVE(jint, layersLock)(JNIEnv* env, jclass, jstring table, jstring column, jboolean flag, jlong conn) {
  const Utf ctable(env, table, "ctable"), ccolumn(env, column, "ccolumn");
  return GV_layer_lock(connection(conn), ctable.c_str(), ccolumn.c_str(), lock_type(flag));
}

JGVB_NATIVE(jint, layersLockArea)(JNIEnv* env, jclass, jstring table, jstring column, jdoubleArray envelope,
                                  jboolean flag, jlong conn) {
  return area_lock(env, table, column, envelope, flag, [&](const char* t, const char* c, int32_t type, GV_ENVELOPE* e) {
    return GV_layer_lock_area(connection(conn), t, c, type, e);
  });
}

JGVB_NATIVE(jint, layersModLock)(JNIEnv* env, jclass, jstring table, jstring column, jdoubleArray envelope,
                                 jboolean flag, jlong conn) {
  return area_lock(env, table, column, envelope, flag, [&](const char* t, const char* c, int32_t type, GV_ENVELOPE* e) {
    return GV_layer_modify_lock(connection(conn), t, c, type, e);
  });
}

JGVB_NATIVE(jint, layersUnlock)(JNIEnv* env, jclass, jstring table, jstring column, jlong conn) {
  const Utf ctable(env, table, "ctable"), ccolumn(env, column, "ccolumn");
  return GV_layer_free_lock(connection(conn), ctable.c_str(), ccolumn.c_str());
}

JGVB_NATIVE(jint, layersInfo1)(JNIEnv*, jclass, jint layerId, jlong li, jlong conn) {
  return GV_layer_get_info_by_id(connection(conn), layerId, handle_in<GV_LAYERINFO*>(li));
}

JGVB_NATIVE(jint, layersInfo2)(JNIEnv* env, jclass, jstring table, jstring column, jlong li, jlong conn) {
  const Utf ctable(env, table, "ctable"), ccolumn(env, column, "ccolumn");
  return GV_layer_get_info(connection(conn), ctable.c_str(), ccolumn.c_str(), handle_in<GV_LAYERINFO*>(li));
}

// counts (16): the eleven leading integers, the last-modified time, the minimum and maximum
// feature id and number of points; values (7): the areas, lengths and averages.
JGVB_NATIVE(jint, layersStats)(JNIEnv* env, jclass, jstring table, jstring column, jintArray counts,
                               jdoubleArray values, jlong conn) {
  const Utf ctable(env, table, "ctable"), ccolumn(env, column, "ccolumn");
  if (!room(env, counts, 16, "counts") || !room(env, values, 7, "values")) return kShortArray;
  GV_LAYER_STATS s{};
  const int rc = GV_layer_get_statistics(connection(conn), ctable.c_str(), ccolumn.c_str(), &s);
  if (rc != 0) return rc;
  const jint ints[16] = {s.layer_id,     s.nil_shapes,         s.points,         s.multipoints,   s.lines,
                         s.multilines,   s.simple_lines,       s.multi_simple_lines, s.areas,   s.multiareas,
                         s.total_features, s.last_modified,    s.min_feature_id, s.max_feature_id, s.min_points,
                         s.max_points};
  const double doubles[7] = {s.min_area, s.max_area, s.min_length, s.max_length, s.avg_points, s.avg_area,
                             s.avg_length};
  put(env, counts, ints);
  put(env, values, doubles);
  return 0;
}

// out: the number of grid levels n (never above the record's three), then each level's 13
// integers; an array shorter than 1 + 13n gets nothing and -66.
JGVB_NATIVE(jint, layersIxStats)(JNIEnv* env, jclass, jstring table, jstring column, jintArray out, jlong conn) {
  const Utf ctable(env, table, "ctable"), ccolumn(env, column, "ccolumn");
  const jsize available = length(env, out, "out");
  GV_SI_STATS s{};
  const int rc = GV_layer_get_si_statistics(connection(conn), ctable.c_str(), ccolumn.c_str(), &s);
  if (rc != 0) return rc;
  const std::vector<jint> ints = index_statistics(s);
  if (available < static_cast<jsize>(ints.size())) return kShortArray;
  put(env, out, ints);
  return 0;
}
