// What every native of the Java binding shares: the assertion exit, handles as whole 64-bit
// values, string and array helpers that check before they write, list building, SQL constructs
// and dates. Natives of com.tuvo.gvb.client.API are static (JNIEnv*, jclass, arguments...).
#ifndef GVB_JNI_SUPPORT_H
#define GVB_JNI_SUPPORT_H

#include <jni.h>

#include <cstdint>
#include <cstring>
#include <ctime>
#include <span>
#include <string>
#include <vector>

#include <gvb81.h>

// Writes "\n*** ASSERTION FAILED: <label>, LINE: <line> ***\n" to stderr and exits with 1.
extern "C" [[noreturn]] JNIEXPORT void jni_assert_failed(const char* label, int line);

// Ends the process when value is null or false, naming the value by its label.
#define JGVB_REQUIRE(value, label)                                 \
  do {                                                             \
    if (!(value)) jni_assert_failed((label), __LINE__);            \
  } while (0)

// A native's definition under its plain exported name:
//   JGVB_NATIVE(jint, connectionFin)(JNIEnv* env, jclass, jlong conn) { ... }
#define JGVB_NATIVE(type, method) extern "C" JNIEXPORT type JNICALL Java_com_tuvo_gvb_client_API_##method

namespace jgvb {

// The status of a native whose out-array (or a count beside its array) does not fit.
constexpr jint kShortArray = -66;

// The client's handles are pointers: they cross whole.
template <class T>
T handle_in(jlong h) {
  return reinterpret_cast<T>(static_cast<intptr_t>(h));
}
inline jlong handle_out(const void* handle) { return static_cast<jlong>(reinterpret_cast<intptr_t>(handle)); }
// A column definition's name: 32 characters fill the field with no terminator.
inline std::string column_name(const GV_COLUMN_DEF& c) { return std::string(c.name, strnlen(c.name, sizeof c.name)); }

// The modified UTF-8 characters of a Java string, released when it goes; a null string (or
// null characters) ends the process with the label.
class Utf {
 public:
  Utf(JNIEnv* env, jstring s, const char* label);
  ~Utf();
  Utf(const Utf&) = delete;
  Utf& operator=(const Utf&) = delete;
  const char* c_str() const { return chars_; }

 private:
  JNIEnv* env_;
  jstring string_;
  const char* chars_;
};

// The length of an array argument; a null array ends the process with the label.
jsize length(JNIEnv* env, jarray array, const char* label);
// Whether an out-array holds at least needed elements (a null array ends the process).
// Natives check every array they will write before the client call and return kShortArray
// without calling it when one is short.
bool room(JNIEnv* env, jarray array, jsize needed, const char* label);

// An envelope in from a double[] (minimum x, minimum y, maximum x, maximum y): false, and
// nothing read, when the array holds fewer than four doubles.
bool envelope_in(JNIEnv* env, jdoubleArray in, GV_ENVELOPE* envelope, const char* label);

// Writers of element 0, or of a run from element 0; callers checked the room first.
void put(JNIEnv* env, jintArray out, jint value);
void put(JNIEnv* env, jintArray out, std::span<const jint> values);
void put(JNIEnv* env, jlongArray out, jlong value);
void put(JNIEnv* env, jdoubleArray out, std::span<const double> values);
void put(JNIEnv* env, jshortArray out, jshort value);
void put(JNIEnv* env, jfloatArray out, jfloat value);
void put(JNIEnv* env, jbooleanArray out, bool value);
void put(JNIEnv* env, jbyteArray out, std::span<const jbyte> values);
// NewStringUTF(text) into out[index]; a null new string ends the process with the label.
void put_string(JNIEnv* env, jobjectArray out, const char* text, const char* label, jsize index = 0);
// A new Java string; a null result ends the process with the label.
jstring new_string(JNIEnv* env, const char* text, const char* label);

// Adds values to a Java list through its own add method ("(Ljava/lang/Object;)Z"), looked up
// when the adder is made. Temporary elements made here are deleted once added.
class ListAdder {
 public:
  ListAdder(JNIEnv* env, jobject list);
  void add(jobject element, bool delete_ref);
  void add_string(const char* text, const char* label);
  void add_int(jint value, const char* label);
  void add_long(jlong value, const char* label);
  // Looks up java/lang/Integer (or Long) and its constructor now, before a client call.
  void need_integers();
  void need_longs();

 private:
  JNIEnv* env_;
  jobject list_;
  jmethodID add_;
  jclass integer_ = nullptr, long_ = nullptr;
  jmethodID new_integer_ = nullptr, new_long_ = nullptr;
};

// A GV_SQL_CONSTRUCT from a String[] of tables and a where String (each null one ends the process
// with "cons->tables", "cons->tables[j]" or "cons->where"), freed when it goes.
class SqlConstruct {
 public:
  SqlConstruct(JNIEnv* env, jobjectArray tables, jstring where);
  ~SqlConstruct();
  SqlConstruct(const SqlConstruct&) = delete;
  SqlConstruct& operator=(const SqlConstruct&) = delete;
  int status() const { return status_; }  // GV_sql_construct_alloc's
  GV_SQL_CONSTRUCT* get() const { return construct_; }

 private:
  std::string where_;
  std::vector<std::string> tables_;
  GV_SQL_CONSTRUCT* construct_ = nullptr;
  int status_ = 0;
};

// A date out: seconds, minutes, hours, day of month, month (0 to 11), years since 1900 (int[6]).
void put_date(JNIEnv* env, jintArray out, const struct tm& date);
// A date in: milliseconds since 1970, divided by 1000 toward zero, as local broken-down time.
struct tm date_in(jlong millis);

}  // namespace jgvb

#endif
