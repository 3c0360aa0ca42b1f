// Table natives: list, describe, create and delete tables and indexes, permissions and column
// statistics.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "java/jni_support.h"

using namespace jgvb;

namespace {

constexpr int32_t kListedPrivileges = 2 | 4 | 8 | 16;  // select, update, insert, delete (or owner)
// The five low bits together (1 + 2 + 4 + 8 + 16 = 31). tablesStats reads all five results from
// the record, so clearing a bit here would leave it reading one that was not asked for.
constexpr int32_t kAllStatistics = 31;                // minimum, average, maximum, deviation, count
// Taken from the record itself, so the limit follows the field if its size changes. The operand of
// sizeof is not evaluated, and no record is built at run time.
constexpr size_t kColumnNameLimit = sizeof(GV_COLUMN_DEF{}.name);

GV_CONNECTION* connection(jlong conn) { return handle_in<GV_CONNECTION*>(conn); }

// Lets a unique_ptr own calloc memory. The default deleter would use delete, which is undefined
// for such a block.
struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};

}  // namespace

JGVB_NATIVE(jint, tablesList)(JNIEnv* env, jclass, jobject list, jlong conn) {
  ListAdder adder(env, list);
  int32_t count = 0;
  char** names = nullptr;
  const int rc = GV_table_list(connection(conn), kListedPrivileges, &count, &names);
  if (rc != 0) return rc;
  // The names have to be added before the list is freed, because the strings belong to the array
  // that GV_table_list handed out.
  for (int32_t i = 0; i < count; ++i) adder.add_string(names[i], "jname");
  GV_table_free_list(count, names);
  return 0;
}

// Appends five entries a column in a fixed order, with nothing to mark where a column begins. The
// Java side must step by five: a table of 3 columns adds 15 entries, and the type of the second
// column is the seventh.
JGVB_NATIVE(jint, tablesDescribe)(JNIEnv* env, jclass, jstring table, jobject list, jlong conn) {
  const Utf ctable(env, table, "ctable");
  ListAdder adder(env, list);
  adder.need_integers();
  int16_t count = 0;
  GV_COLUMN_DEF* columns = nullptr;
  const int rc = GV_table_describe(connection(conn), ctable.c_str(), &count, &columns);
  if (rc != 0) return rc;
  for (int16_t i = 0; i < count; ++i) {
    const GV_COLUMN_DEF& c = columns[i];
    // The value returned by column_name lives until the end of this statement, which keeps its
    // c_str() valid for the call.
    adder.add_string(column_name(c).c_str(), "colName");
    adder.add_int(c.column_type, "type");
    adder.add_int(c.size, "size");
    adder.add_int(c.decimal_digits, "scale");
    adder.add_int(c.nullable, "isNullable");
  }
  GV_table_free_descriptions(columns);
  return 0;
}

// The columns from names[j] and element j of the four int arrays. A count the client's column
// count cannot hold, an int array shorter than names, or a name longer than the column record's
// name field is refused with -66 before anything is created.
JGVB_NATIVE(jint, tablesCreate)(JNIEnv* env, jclass, jstring table, jstring configKeyword, jobjectArray names,
                                jintArray types, jintArray sizes, jintArray decimalDigits, jintArray nullable,
                                jlong conn) {
  const Utf ctable(env, table, "ctable");
  const Utf cconfig(env, configKeyword, "cconfig");
  const jsize count = length(env, names, "names");
  // The count is tested before the narrowing cast at the end of the method: 32767 passes, while
  // 32768 would become -32768 there. The room checks also make the region copies below stay within
  // the Java arrays.
  if (count > INT16_MAX || !room(env, types, count, "types") || !room(env, sizes, count, "sizes") ||
      !room(env, decimalDigits, count, "decimalDigits") || !room(env, nullable, count, "nullable"))
    return kShortArray;
  // At least one record is allocated, because calloc of zero elements may return null and a table
  // without columns would then fail the check below. The unique_ptr frees the block on each way
  // out.
  std::unique_ptr<GV_COLUMN_DEF, FreeDeleter> defs(
      static_cast<GV_COLUMN_DEF*>(std::calloc(count > 0 ? count : 1, sizeof(GV_COLUMN_DEF))));
  JGVB_REQUIRE(defs != nullptr, "defs");
  std::vector<jint> type(count), size(count), digits(count), flag(count);
  env->GetIntArrayRegion(types, 0, count, type.data());
  env->GetIntArrayRegion(sizes, 0, count, size.data());
  env->GetIntArrayRegion(decimalDigits, 0, count, digits.data());
  env->GetIntArrayRegion(nullable, 0, count, flag.data());
  for (jsize j = 0; j < count; ++j) {
    GV_COLUMN_DEF& def = defs.get()[j];
    auto jname = static_cast<jstring>(env->GetObjectArrayElement(names, j));
    JGVB_REQUIRE(jname != nullptr, "jname");
    {
      // The inner block ends the life of the Utf before DeleteLocalRef drops the string it was
      // built from.
      const Utf name(env, jname, "name");
      // A name of exactly the limit is accepted and fills the field with no zero after it.
      if (std::strlen(name.c_str()) > kColumnNameLimit) return kShortArray;
      std::memcpy(def.name, name.c_str(), std::strlen(name.c_str()));  // calloc'd: shorter names end in zeros
    }
    // Each element fetched creates a local reference that would otherwise last until the native
    // returns, so a wide table could exhaust the reference table.
    env->DeleteLocalRef(jname);
    def.column_type = type[j];
    def.size = size[j];
    def.decimal_digits = static_cast<int16_t>(digits[j]);
    def.nullable = flag[j] != 0 ? 1 : 0;
  }
  return GV_table_create(connection(conn), ctable.c_str(), static_cast<int16_t>(count), defs.get(), cconfig.c_str());
}

JGVB_NATIVE(jint, tablesCreateIndex)(JNIEnv* env, jclass, jstring table, jstring column, jstring index,
                                     jboolean unique, jboolean ascending, jstring configKeyword, jlong conn) {
  const Utf ctable(env, table, "ctable"), ccolumn(env, column, "ccolumn"), cindex(env, index, "cindex"),
      cconfig(env, configKeyword, "cconfig");
  // The index name follows the two flags here, although it comes before them in the Java
  // signature.
  return GV_table_create_index(connection(conn), ctable.c_str(), ccolumn.c_str(), unique != 0 ? 1 : 0,
                               ascending != 0 ? 1 : 0, cindex.c_str(), cconfig.c_str());
}

JGVB_NATIVE(jint, tablesTruncate)(JNIEnv* env, jclass, jstring table, jlong conn) {
  const Utf ctable(env, table, "ctable");
  return GV_table_truncate(connection(conn), ctable.c_str());
}

JGVB_NATIVE(jint, tablesDel)(JNIEnv* env, jclass, jstring table, jlong conn) {
  const Utf ctable(env, table, "ctable");
  return GV_table_delete(connection(conn), ctable.c_str());
}

JGVB_NATIVE(jint, tablesDelIndex)(JNIEnv* env, jclass, jstring table, jstring index, jlong conn) {
  const Utf ctable(env, table, "ctable"), cindex(env, index, "cindex");
  return GV_table_delete_index(connection(conn), ctable.c_str(), cindex.c_str());
}

JGVB_NATIVE(jint, tablesPermissions)(JNIEnv* env, jclass, jstring table, jintArray out, jlong conn) {
  const Utf ctable(env, table, "ctable");
  // Checked before the request, so a short array costs no call. On a failed request the array
  // keeps its former content.
  if (!room(env, out, 1, "out")) return kShortArray;
  int32_t mask = 0;
  const int rc = GV_table_get_permissions(connection(conn), ctable.c_str(), &mask);
  if (rc == 0) put(env, out, mask);
  return rc;
}

// out: rows, minimum, maximum, average, standard deviation (the maximum before the average).
JGVB_NATIVE(jint, tablesStats)(JNIEnv* env, jclass, jstring column, jobjectArray tables, jstring where,
                               jdoubleArray out, jlong conn) {
  const Utf ccolumn(env, column, "ccolumn");
  if (!room(env, out, 5, "out")) return kShortArray;
  const SqlConstruct cons(env, tables, where);
  // The construct is used only once its status is zero; otherwise that status is the result and no
  // statistics are requested.
  if (cons.status() != 0) return cons.status();
  GV_TABLE_STATS* stats = nullptr;
  const int rc = GV_table_calculate_stats(connection(conn), ccolumn.c_str(), kAllStatistics, cons.get(), 0, &stats);
  // Success without a record leaves the array untouched and still returns 0.
  if (rc == 0 && stats != nullptr) {
    const double values[5] = {static_cast<double>(stats->count), stats->minimum, stats->maximum, stats->average,
                              stats->stddev};
    put(env, out, values);
  }
  // Kept apart from the success test, so a record handed out along with an error status is
  // released too.
  if (stats != nullptr) GV_table_free_stats(stats);
  return rc;
}
