// The logi family: the client's log-file info record (GV_LOGINFO).
#include <array>

#include "java/jni_log_shared.h"

using namespace jgvb;
using namespace jgvb::logfiles;

namespace {

GV_LOGINFO* log_info(jlong info) { return handle_in<GV_LOGINFO*>(info); }

// The target object's kind, table and column, read into buffers of the client's sizes.
struct Target {
  // Zeroed along with both buffers, so the texts are empty strings until read fills them.
  int32_t kind = 0;
  std::array<char, kLogNameSize> table{};
  std::array<char, kColumnNameSize> column{};
  // The client gives all three parts in one call, so each getter that needs one of them reads the
  // whole target and passes on its own part. The arrays must keep the client's field sizes, as no
  // length is passed along.
  int read(jlong info) { return GV_loginfo_get_target_object(log_info(info), &kind, table.data(), column.data()); }
};

}  // namespace

// The handle put in out[0] belongs to the Java side, which gives it back through logiFin. With a
// short out array the record is not created at all, so none is left without an owner.
JGVB_NATIVE(jint, logiNew)(JNIEnv* env, jclass, jlongArray out) { return new_record(env, out, GV_loginfo_create); }

JGVB_NATIVE(jint, logiFin)(JNIEnv*, jclass, jlong info) {
  // The handle is dead after this call; Java must drop its copy and not pass it to another native.
  GV_loginfo_free(log_info(info));
  return 0;
}

// The 32-bit id is widened to fill a long array, as logNew and logsOpen do with theirs.
JGVB_NATIVE(jint, logiGetID)(JNIEnv* env, jclass, jlongArray out, jlong info) {
  int32_t id = 0;
  return on_success(
      env, out, 1, [&] { return GV_loginfo_get_id(log_info(info), &id); },
      [&] { put(env, out, static_cast<jlong>(id)); });
}

JGVB_NATIVE(jint, logiGetName)(JNIEnv* env, jclass, jobjectArray out, jlong info) {
  std::array<char, kLogNameSize> name{};
  return on_success(
      env, out, 1, [&] { return GV_loginfo_get_name(log_info(info), name.data()); },
      [&] { put_string(env, out, name.data(), "jlogname"); });
}

// Always written; 0 whatever the record.
JGVB_NATIVE(jint, logiGetPersistence)(JNIEnv* env, jclass, jintArray out, jlong info) {
  if (!room(env, out, 1, "out")) return kShortArray;
  put(env, out, GV_loginfo_is_persistent(log_info(info)) != 0 ? 1 : 0);
  return 0;
}

// Only a target of kind 2 has a spatial column to give.
JGVB_NATIVE(jint, logiGetSpatialCol)(JNIEnv* env, jclass, jobjectArray out, jlong info) {
  Target target;
  return on_success(
      env, out, 1, [&] { return target.read(info); },
      [&] {
        // For another kind the answer is still 0 but out[0] is not written, so a caller that has
        // to tell the cases apart presets it to null or asks logiGetType.
        if (target.kind == GV_LOG_TARGET_LAYER) put_string(env, out, target.column.data(), "jspatialcol");
      });
}

JGVB_NATIVE(jint, logiGetTableName)(JNIEnv* env, jclass, jobjectArray out, jlong info) {
  Target target;
  return on_success(
      env, out, 1, [&] { return target.read(info); }, [&] { put_string(env, out, target.table.data(), "jtabname"); });
}

// Passes the client's kind number on unchanged, the same number that logiSetTargetObject takes.
JGVB_NATIVE(jint, logiGetType)(JNIEnv* env, jclass, jintArray out, jlong info) {
  Target target;
  return on_success(
      env, out, 1, [&] { return target.read(info); }, [&] { put(env, out, target.kind); });
}

JGVB_NATIVE(jint, logiSetName)(JNIEnv* env, jclass, jstring name, jlong info) {
  Utf text(env, name, "cname");
  return GV_loginfo_set_name(log_info(info), text.c_str());
}

JGVB_NATIVE(jint, logiSetPersistence)(JNIEnv*, jclass, jboolean persistent, jlong info) {
  return GV_loginfo_set_persistence(log_info(info), persistent == 1 ? 1 : 0);
}

// The column is read only for kind 2; otherwise it may be null and the client gets none.
JGVB_NATIVE(jint, logiSetTargetObject)(JNIEnv* env, jclass, jint kind, jstring table, jstring column, jlong info) {
  // The table name is needed for every kind, so it is converted before the kind is looked at.
  Utf table_name(env, table, "ctabname");
  if (kind != GV_LOG_TARGET_LAYER)
    return GV_loginfo_set_target_object(log_info(info), kind, table_name.c_str(), nullptr);
  Utf column_name(env, column, "cspatialcol");
  return GV_loginfo_set_target_object(log_info(info), kind, table_name.c_str(), column_name.c_str());
}
