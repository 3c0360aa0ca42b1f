// What the log-file and registration natives share: the client's text sizes, a calloc work
// array, the name lists, and the natives that the log and logs families both offer.
#ifndef JNI_LOG_SHARED_H
#define JNI_LOG_SHARED_H

#include <gvb81.h>

#include <cstdlib>
#include <string>

#include "java/jni_support.h"

namespace jgvb::logfiles {

// Sizes of the client's text fields, terminator included.
inline constexpr size_t kLogNameSize = 226;     // log-file and target table names
inline constexpr size_t kColumnNameSize = 32;   // spatial and row-id columns, keywords
inline constexpr size_t kTableNameSize = 226;   // a table name composed with database and owner
inline constexpr size_t kDescriptionSize = 64;  // a registration's description

// A calloc'ed array of n elements (at least one, so an empty one still has an address), freed
// on every way out; calloc failing ends the process with the label.
template <class T>
class WorkArray {
 public:
  WorkArray(jsize n, const char* label)
      : data_(static_cast<T*>(std::calloc(n > 0 ? static_cast<size_t>(n) : 1, sizeof(T)))) {
    JGVB_REQUIRE(data_, label);
  }
  WorkArray(const WorkArray&) = delete;
  WorkArray& operator=(const WorkArray&) = delete;
  ~WorkArray() { std::free(data_); }
  T* get() const { return data_; }

 private:
  T* data_;
};

// The list natives: a failed list call's status is returned as it is (no list to free);
// otherwise each info's name read with get_name goes to the list as a String (an info whose
// name cannot be read is skipped), the list is freed, and the status is the last read's (the
// list call's when the list was empty).
template <class Info, class GetName, class FreeList>
int add_names(ListAdder& list, int list_status, Info** infos, int32_t count, size_t name_size, GetName get_name,
              FreeList free_list, const char* label) {
  if (list_status != 0) return list_status;
  int status = list_status;
  std::string name(name_size, '\0');
  for (int32_t i = 0; i < count; ++i) {
    status = get_name(infos[i], name.data());
    if (status == 0) list.add_string(name.c_str(), label);
  }
  free_list(infos, count);
  return status;
}

// The shape of most getters: out's room is checked first (-66 without a call when short), then
// the client call runs, and its result is written only when it returned 0.
template <class Call, class Write>
jint on_success(JNIEnv* env, jarray out, jsize needed, Call call, Write write) {
  if (!room(env, out, needed, "out")) return kShortArray;
  const int status = call();
  if (status == 0) write();
  return status;
}

// The natives that make a new record: its handle in out[0].
template <class Record>
jint new_record(JNIEnv* env, jlongArray out, int (*create)(Record**)) {
  Record* record = nullptr;
  return on_success(
      env, out, 1, [&] { return create(&record); }, [&] { put(env, out, handle_out(record)); });
}

// The count natives: a result of 0 or more is the count and goes to out[0]; a failure leaves
// out[0] as it was. Either way 0 (a short out-array aside).
template <class Count>
jint count_into(JNIEnv* env, jintArray out, Count count) {
  if (!room(env, out, 1, "out")) return kShortArray;
  const int result = count();
  if (result >= 0) put(env, out, result);
  return 0;
}

// Natives of the log family that the logs family offers again under its own names.
int close_log(jlong conn, jlong log_id);
int count_log(JNIEnv* env, jlong conn, jlong log_id, jintArray out);
int add_feature(jlong conn, jlong log_id, jint id);
int add_features(JNIEnv* env, jlong conn, jlong log_id, jint count, jintArray ids);
int delete_log(JNIEnv* env, jlong conn, jstring log_name);
int extent(JNIEnv* env, jstring log_name, jobjectArray tables, jstring where, jdoubleArray out, jlong conn);
int sort(JNIEnv* env, jlong conn, jstring log_name, jintArray out);
int copy(JNIEnv* env, jlong conn, jstring old_name, jstring new_name);
int combine(JNIEnv* env, jlong conn, jstring name1, jstring name2, jstring result, int32_t operation);
int make_name(JNIEnv* env, jlong conn, jobjectArray out);

}  // namespace jgvb::logfiles

#endif
