// The regi family: the client's registration-info record (GV_REGINFO).
#include <array>
#include <ctime>

#include "java/jni_log_shared.h"

using namespace jgvb;
using namespace jgvb::logfiles;

namespace {

// Only converts the handle; the record stays owned by the Java side until regiFin.
GV_REGINFO* reg_info(jlong info) { return handle_in<GV_REGINFO*>(info); }

// An int read from the record into out[0] on 0.
template <class Get>
jint get_int(JNIEnv* env, jintArray out, jlong info, Get get) {
  // Captured by reference in both lambdas: the client call fills it and the write, run only after
  // a 0, copies it out.
  int32_t value = 0;
  return on_success(
      env, out, 1, [&] { return get(reg_info(info), &value); }, [&] { put(env, out, value); });
}

// A text read from the record into a buffer of its field's size, then into out[0] on 0.
template <size_t Size, class Get>
jint get_text(JNIEnv* env, jobjectArray out, jlong info, Get get, const char* label) {
  // Size cannot be deduced, so each caller names it, and it has to match the client's field with
  // its terminator, because the getter is given no length. A description, at 64, has room for 63
  // bytes of text.
  std::array<char, Size> text{};
  return on_success(
      env, out, 1, [&] { return get(reg_info(info), text.data()); }, [&] { put_string(env, out, text.data(), label); });
}

// A yes/no answer: always written, 0 always.
jint get_flag(JNIEnv* env, jintArray out, int answer) {
  if (!room(env, out, 1, "out")) return kShortArray;
  put(env, out, answer != 0 ? 1 : 0);
  return 0;
}

template <class Set>
jint set_text(JNIEnv* env, jstring value, jlong info, Set set) {
  Utf text(env, value, "cv");
  return set(reg_info(info), text.c_str());
}

// The row-id column's name and type.
struct RowIdColumn {
  std::array<char, kColumnNameSize> name{};
  int32_t type = 0;
  // Name and type come from one client call, so the two natives below each read both and use one.
  int read(jlong info) { return GV_reginfo_get_rowid_column(reg_info(info), name.data(), &type); }
};

}  // namespace

// Java owns the record behind the handle in out[0] and ends it with regiFin; if out is short, none
// is created.
JGVB_NATIVE(jint, regiNew)(JNIEnv* env, jclass, jlongArray out) { return new_record(env, out, GV_reginfo_create); }

JGVB_NATIVE(jint, regiFin)(JNIEnv*, jclass, jlong info) {
  // The handle must not be used again after this, by any regi native.
  GV_reginfo_free(reg_info(info));
  return 0;
}

JGVB_NATIVE(jint, regiGetAccess)(JNIEnv* env, jclass, jintArray out, jlong info) {
  return get_int(env, out, info, GV_reginfo_get_access);
}

JGVB_NATIVE(jint, regiGetDescr)(JNIEnv* env, jclass, jobjectArray out, jlong info) {
  return get_text<kDescriptionSize>(env, out, info, GV_reginfo_get_description, "jdesc");
}

JGVB_NATIVE(jint, regiGetID)(JNIEnv* env, jclass, jintArray out, jlong info) {
  return get_int(env, out, info, GV_reginfo_get_id);
}

JGVB_NATIVE(jint, regiGetKeyword)(JNIEnv* env, jclass, jobjectArray out, jlong info) {
  return get_text<kColumnNameSize>(env, out, info, GV_reginfo_get_creation_keyword, "jkeyword");
}

JGVB_NATIVE(jint, regiGetMinID)(JNIEnv* env, jclass, jintArray out, jlong info) {
  return get_int(env, out, info, GV_reginfo_get_minimum_id);
}

JGVB_NATIVE(jint, regiGetRegDate)(JNIEnv* env, jclass, jintArray out, jlong info) {
  // Zeroed first, so that a field the client leaves alone does not hold a stray value.
  struct tm date {};
  // A date takes six integers, so a shorter array is refused before the client is asked.
  return on_success(
      env, out, 6, [&] { return GV_reginfo_get_reg_date(reg_info(info), &date); }, [&] { put_date(env, out, date); });
}

JGVB_NATIVE(jint, regiGetRowIDColName)(JNIEnv* env, jclass, jobjectArray out, jlong info) {
  RowIdColumn column;
  return on_success(
      env, out, 1, [&] { return column.read(info); }, [&] { put_string(env, out, column.name.data(), "jcolname"); });
}

JGVB_NATIVE(jint, regiGetRowIDColType)(JNIEnv* env, jclass, jintArray out, jlong info) {
  RowIdColumn column;
  return on_success(
      env, out, 1, [&] { return column.read(info); }, [&] { put(env, out, column.type); });
}

// Uses the size for a name composed with database and owner. It equals the log-name size today,
// but the two constants stand for different fields and should not be swapped.
JGVB_NATIVE(jint, regiGetTableName)(JNIEnv* env, jclass, jobjectArray out, jlong info) {
  return get_text<kTableNameSize>(env, out, info, GV_reginfo_get_table_name, "jctabname");
}

JGVB_NATIVE(jint, regiIsMV)(JNIEnv* env, jclass, jintArray out, jlong info) {
  return get_flag(env, out, GV_reginfo_is_multiversion(reg_info(info)));
}

JGVB_NATIVE(jint, regiHasLayer)(JNIEnv* env, jclass, jintArray out, jlong info) {
  return get_flag(env, out, GV_reginfo_has_layer(reg_info(info)));
}

JGVB_NATIVE(jint, regiSetDescr)(JNIEnv* env, jclass, jstring description, jlong info) {
  return set_text(env, description, info, GV_reginfo_set_description);
}

// The value arrives as a long but the client takes 32 bits, so it has to fit: 4294967297 would
// arrive as 1. regiGetMinID gives it back in an int array.
JGVB_NATIVE(jint, regiSetMinID)(JNIEnv*, jclass, jlong value, jlong info) {
  return GV_reginfo_set_minimum_id(reg_info(info), static_cast<int32_t>(value));
}

JGVB_NATIVE(jint, regiSetMV)(JNIEnv*, jclass, jboolean multiversion, jlong info) {
  // A jboolean is a whole byte, so any non-zero value is brought down to exactly 1.
  return GV_reginfo_set_multiversion(reg_info(info), multiversion != 0 ? 1 : 0);
}

JGVB_NATIVE(jint, regiSetRowIDCol)(JNIEnv* env, jclass, jstring column, jlong type, jlong info) {
  // set_text does not serve here, since this setter takes the column type along with the name;
  // both are replaced in one call.
  Utf name(env, column, "cv");
  return GV_reginfo_set_rowid_column(reg_info(info), name.c_str(), static_cast<int32_t>(type));
}

JGVB_NATIVE(jint, regiSetTableName)(JNIEnv* env, jclass, jstring table, jlong info) {
  return set_text(env, table, info, GV_reginfo_set_table_name);
}

// The keyword is passed at whatever length it has; only the reading side, regiGetKeyword, works
// with a fixed buffer of 32.
JGVB_NATIVE(jint, regiSetKeyword)(JNIEnv* env, jclass, jstring keyword, jlong info) {
  return set_text(env, keyword, info, GV_reginfo_set_creation_keyword);
}
