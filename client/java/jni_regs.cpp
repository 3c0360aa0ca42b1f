// The regs family: registrations created, altered, deleted, read and listed on a connection.
#include "java/jni_log_shared.h"

using namespace jgvb;
using namespace jgvb::logfiles;

namespace {
// Java keeps client objects as jlong handles; this turns one back into the pointer it stands for.
GV_CONNECTION* connection(jlong conn) { return handle_in<GV_CONNECTION*>(conn); }
GV_REGINFO* reg_info(jlong info) { return handle_in<GV_REGINFO*>(info); }
}  // namespace

JGVB_NATIVE(jint, regsAlter)(JNIEnv*, jclass, jlong conn, jlong info) {
  return GV_registration_alter(connection(conn), reg_info(info));
}

// The info record must already be filled in, since only its handle is passed; the client's status
// goes back to Java unchanged.
JGVB_NATIVE(jint, regsCreate)(JNIEnv*, jclass, jlong conn, jlong info) {
  return GV_registration_create(connection(conn), reg_info(info));
}

JGVB_NATIVE(jint, regsDelete)(JNIEnv* env, jclass, jlong conn, jstring table) {
  // name must outlive the client call below, because c_str() points into it.
  Utf name(env, table, "ctable");
  return GV_registration_delete(connection(conn), name.c_str());
}

JGVB_NATIVE(jint, regsGetInfo)(JNIEnv* env, jclass, jlong conn, jlong info, jstring table) {
  Utf name(env, table, "ctabname");
  // Java passes info before table, while the client takes the name first and the record to fill
  // last.
  return GV_registration_get_info(connection(conn), name.c_str(), reg_info(info));
}

JGVB_NATIVE(jint, regsGetInfoByID)(JNIEnv*, jclass, jlong conn, jlong info, jlong id) {
  // The id is narrowed from jlong, so callers must keep it within the 32-bit range.
  return GV_registration_get_info_by_id(connection(conn), static_cast<int32_t>(id), reg_info(info));
}

// Each registered table's name as a String; the list is freed once read.
JGVB_NATIVE(jint, regsGetInfoList)(JNIEnv* env, jclass, jlong conn, jobject list) {
  ListAdder adder(env, list);
  GV_REGINFO** infos = nullptr;
  int32_t count = 0;
  // The status is not tested here but handed to add_names; infos and count start as null and 0, so
  // they are defined even if the call fails.
  const int status = GV_registration_get_info_list(connection(conn), &infos, &count);
  return add_names(
      adder, status, infos, count, kTableNameSize, GV_reginfo_get_table_name,
      [](GV_REGINFO** list, int32_t n) { GV_registration_free_info_list(n, list); }, "jregname");
}
