// The logs family: log files described by log-file info records, listed by owner or table.
#include "java/jni_log_shared.h"

using namespace jgvb;
using namespace jgvb::logfiles;

namespace {

// The log family's helper of the same name sits in an unnamed namespace of its own source file and
// cannot be reached from here.
GV_CONNECTION* connection(jlong conn) { return handle_in<GV_CONNECTION*>(conn); }
GV_LOGINFO* log_info(jlong info) { return handle_in<GV_LOGINFO*>(info); }

// Binds add_names to log-file info records and takes over the infos array: once the list call has
// succeeded the array is freed in there, so callers must not touch it afterwards. If the second of
// three names cannot be read, the list gets two names and the status is 0, from the third; if the
// third fails instead, its status is returned though two names were added.
int add_log_names(ListAdder& list, int list_status, GV_LOGINFO** infos, int32_t count) {
  return add_names(list, list_status, infos, count, kLogNameSize, GV_loginfo_get_name, GV_loginfo_free_list,
                   "jlogname");
}

}  // namespace

JGVB_NATIVE(jint, logsAddFeature)(JNIEnv*, jclass, jlong conn, jlong logId, jint id) {
  return add_feature(conn, logId, id);
}

JGVB_NATIVE(jint, logsAddFeatures)(JNIEnv* env, jclass, jlong conn, jlong logId, jint count, jintArray ids) {
  return add_features(env, conn, logId, count, ids);
}

// Works on the record alone, with no open log id; the client's status is returned as it is.
JGVB_NATIVE(jint, logsAlter)(JNIEnv*, jclass, jlong conn, jlong info) {
  return GV_log_alter(connection(conn), log_info(info));
}

JGVB_NATIVE(jint, logsClose)(JNIEnv*, jclass, jlong conn, jlong logId) { return close_log(conn, logId); }

JGVB_NATIVE(jint, logsCopy)(JNIEnv* env, jclass, jlong conn, jstring oldName, jstring newName) {
  return copy(env, conn, oldName, newName);
}

// Follows count_log's contract: 0 even when the client fails, with out[0] then unchanged.
JGVB_NATIVE(jint, logsCount)(JNIEnv* env, jclass, jlong conn, jlong logId, jintArray out) {
  return count_log(env, conn, logId, out);
}

// Counts through an info record where logsCount needs the id of an open log file. A failure shows
// in the same way, by out[0] keeping its old value.
JGVB_NATIVE(jint, logsCountIDs)(JNIEnv* env, jclass, jlong conn, jlong info, jintArray out) {
  return count_into(env, out, [&] { return GV_log_count_ids(connection(conn), log_info(info)); });
}

JGVB_NATIVE(jint, logsCreate)(JNIEnv*, jclass, jlong conn, jlong info) {
  return GV_log_create(connection(conn), log_info(info));
}

JGVB_NATIVE(jint, logsDelete)(JNIEnv* env, jclass, jlong conn, jstring logName) {
  return delete_log(env, conn, logName);
}

JGVB_NATIVE(jint, logsDifference)(JNIEnv* env, jclass, jlong conn, jstring name1, jstring name2, jstring result) {
  return combine(env, conn, name1, name2, result, GV_LOG_DIFFERENCE);
}

JGVB_NATIVE(jint, logsExtent)(JNIEnv* env, jclass, jstring logName, jobjectArray tables, jstring where,
                              jdoubleArray out, jlong conn) {
  return extent(env, logName, tables, where, out, conn);
}

JGVB_NATIVE(jint, logsFin)(JNIEnv*, jclass, jlong conn, jlong logId) { return close_log(conn, logId); }

// The record must exist already, for example from logiNew: it is passed by its handle, no new one
// is made here, and the caller still owns it afterwards.
JGVB_NATIVE(jint, logsGetByName)(JNIEnv* env, jclass, jlong conn, jstring logName, jlong info) {
  Utf name(env, logName, "clogname");
  return GV_log_get_by_name(connection(conn), name.c_str(), log_info(info));
}

JGVB_NATIVE(jint, logsGetByOwner)(JNIEnv* env, jclass, jlong conn, jstring owner, jobject list) {
  Utf owner_name(env, owner, "cowner");
  // Set up before the client allocates its array, so that nothing stands between a successful list
  // call and add_log_names, which frees it.
  ListAdder adder(env, list);
  // Starts as null with a count of 0; if the call fails, add_names returns the status without
  // looking at either.
  GV_LOGINFO** infos = nullptr;
  int32_t count = 0;
  const int status = GV_log_get_by_owner(connection(conn), owner_name.c_str(), &infos, &count);
  return add_log_names(adder, status, infos, count);
}

// Differs from logsGetByOwner only in the extra table name; the ownership of infos and the
// returned status follow the same path.
JGVB_NATIVE(jint, logsGetByTable)(JNIEnv* env, jclass, jlong conn, jstring owner, jstring table, jobject list) {
  Utf owner_name(env, owner, "cowner");
  Utf table_name(env, table, "ctabname");
  ListAdder adder(env, list);
  GV_LOGINFO** infos = nullptr;
  int32_t count = 0;
  const int status = GV_log_get_by_table(connection(conn), owner_name.c_str(), table_name.c_str(), &infos, &count);
  return add_log_names(adder, status, infos, count);
}

// At most max ids come back, into a work array of max elements; the client refuses a max of 0
// or less itself.
JGVB_NATIVE(jint, logsGetIDList)(JNIEnv* env, jclass, jlong conn, jlong logId, jint max, jobject list) {
  ListAdder adder(env, list);
  // Prepares the adder for Long elements and so comes ahead of the first add_long; the name lists,
  // which add Strings, do without it.
  adder.need_longs();
  // Even a max of 0 or less gives a valid address, because WorkArray allocates at least one
  // element; the client can then be called and its refusal returned.
  WorkArray<int32_t> ids(max, "logids");
  int32_t count = 0;
  // max tells the client how many elements the array has, and count comes back with how many it
  // filled. Only those are added, and none after a failure.
  const int status = GV_log_get_id_list(connection(conn), static_cast<int32_t>(logId), max, &count, ids.get());
  if (status == 0)
    for (int32_t i = 0; i < count; ++i) adder.add_long(ids.get()[i], "jlogids");
  return status;
}

JGVB_NATIVE(jint, logsIntersect)(JNIEnv* env, jclass, jlong conn, jstring name1, jstring name2, jstring result) {
  return combine(env, conn, name1, name2, result, GV_LOG_INTERSECTION);
}

JGVB_NATIVE(jint, logsMakeName)(JNIEnv* env, jclass, jlong conn, jobjectArray out) { return make_name(env, conn, out); }

// Opens from an info record where logNew takes a name and a table. The id in out[0] is what
// logsAddFeature, logsCount, logsGetIDList and logsClose expect, and room for it is checked before
// the opening.
JGVB_NATIVE(jint, logsOpen)(JNIEnv* env, jclass, jlong conn, jlong info, jint mode, jlongArray out) {
  int32_t log_id = 0;
  return on_success(
      env, out, 1, [&] { return GV_log_open_log(connection(conn), log_info(info), mode, &log_id); },
      [&] { put(env, out, static_cast<jlong>(log_id)); });
}

// The returned 0 says nothing about the sort: its count or failure is in out[0].
JGVB_NATIVE(jint, logsSort)(JNIEnv* env, jclass, jlong conn, jstring logName, jintArray out) {
  return sort(env, conn, logName, out);
}

JGVB_NATIVE(jint, logsSymmetricalDifference)(JNIEnv* env, jclass, jlong conn, jstring name1, jstring name2,
                                             jstring result) {
  return combine(env, conn, name1, name2, result, GV_LOG_SYMMETRIC_DIFFERENCE);
}

// The combined log file goes under the name in result; the status returned is the client's own.
JGVB_NATIVE(jint, logsUnion)(JNIEnv* env, jclass, jlong conn, jstring name1, jstring name2, jstring result) {
  return combine(env, conn, name1, name2, result, GV_LOG_UNION);
}
