// The conventions every native shares (jni_support.h).
#include "java/jni_support.h"

#include <cstdio>
#include <cstdlib>

// Implements the helpers the natives rely on: string and array access, Java list building, SQL
// constructs and date conversion. Broken preconditions, such as a null argument or a failed JNI
// allocation, end the process through jni_assert_failed, so the code after a check can use the
// value directly. Short arrays are handled differently: room reports them and the native returns a
// status. Utf and SqlConstruct release what they hold in their destructors, and temporary local
// references are deleted early so that long lists do not pile them up.
extern "C" GV_DATE* GVS_localtime(const time_t* time_value, GV_DATE* out);

extern "C" void jni_assert_failed(const char* label, int line) {
  std::fprintf(stderr, "\n*** ASSERTION FAILED: %s, LINE: %d ***\n", label, line);
  std::fflush(stderr);
  // Ends the whole JVM process. Nothing is unwound, so destructors of locals in the calling native
  // do not run.
  std::exit(1);
}

namespace jgvb {

// Keeps the caller's string reference without making its own, so that reference must stay valid
// until the destructor has released the characters.
Utf::Utf(JNIEnv* env, jstring s, const char* label) : env_(env), string_(s), chars_(nullptr) {
  JGVB_REQUIRE(s != nullptr, label);
  chars_ = env->GetStringUTFChars(s, nullptr);
  JGVB_REQUIRE(chars_ != nullptr, label);
}

Utf::~Utf() { env_->ReleaseStringUTFChars(string_, chars_); }

jsize length(JNIEnv* env, jarray array, const char* label) {
  JGVB_REQUIRE(array != nullptr, label);
  return env->GetArrayLength(array);
}

// Compares only after length has rejected a null array. An empty array has room for 0 elements, so
// a needed count of 0 passes.
bool room(JNIEnv* env, jarray array, jsize needed, const char* label) { return length(env, array, label) >= needed; }

bool envelope_in(JNIEnv* env, jdoubleArray in, GV_ENVELOPE* envelope, const char* label) {
  if (!room(env, in, 4, label)) return false;
  double values[4];
  // Copies the four values into a local array, so no elements are held and nothing has to be
  // released.
  env->GetDoubleArrayRegion(in, 0, 4, values);
  *envelope = GV_ENVELOPE{values[0], values[1], values[2], values[3]};
  return true;
}

// The region setters copy from native memory and raise a Java exception when the range does not
// fit. That is why callers check the room first.
void put(JNIEnv* env, jintArray out, jint value) { env->SetIntArrayRegion(out, 0, 1, &value); }
void put(JNIEnv* env, jintArray out, std::span<const jint> values) {
  env->SetIntArrayRegion(out, 0, static_cast<jsize>(values.size()), values.data());
}
void put(JNIEnv* env, jlongArray out, jlong value) { env->SetLongArrayRegion(out, 0, 1, &value); }
void put(JNIEnv* env, jdoubleArray out, std::span<const double> values) {
  env->SetDoubleArrayRegion(out, 0, static_cast<jsize>(values.size()), values.data());
}
void put(JNIEnv* env, jshortArray out, jshort value) { env->SetShortArrayRegion(out, 0, 1, &value); }
void put(JNIEnv* env, jfloatArray out, jfloat value) { env->SetFloatArrayRegion(out, 0, 1, &value); }
void put(JNIEnv* env, jbooleanArray out, bool value) {
  // The region call needs the address of a jboolean, so the bool is converted into a local first.
  const jboolean b = value ? JNI_TRUE : JNI_FALSE;
  env->SetBooleanArrayRegion(out, 0, 1, &b);
}
void put(JNIEnv* env, jbyteArray out, std::span<const jbyte> values) {
  env->SetByteArrayRegion(out, 0, static_cast<jsize>(values.size()), values.data());
}

jstring new_string(JNIEnv* env, const char* text, const char* label) {
  jstring s = env->NewStringUTF(text);
  JGVB_REQUIRE(s != nullptr, label);
  return s;
}

void put_string(JNIEnv* env, jobjectArray out, const char* text, const char* label, jsize index) {
  jstring s = new_string(env, text, label);
  env->SetObjectArrayElement(out, index, s);
  // The array keeps the string alive from here on. Dropping the local reference lets put_string
  // run in a loop without filling the frame.
  env->DeleteLocalRef(s);
}

ListAdder::ListAdder(JNIEnv* env, jobject list) : env_(env), list_(list) {
  JGVB_REQUIRE(list != nullptr, "arrayListCls");
  jclass cls = env->GetObjectClass(list);
  JGVB_REQUIRE(cls != nullptr, "arrayListCls");
  // Looked up on the list's own runtime class, so any object with a matching add method works. The
  // method ID stays usable after the class reference is deleted, because the list itself keeps its
  // class loaded.
  add_ = env->GetMethodID(cls, "add", "(Ljava/lang/Object;)Z");
  JGVB_REQUIRE(add_ != nullptr, "addMth");
  env->DeleteLocalRef(cls);
}

// With delete_ref false the local reference stays with the caller, who may go on using the
// element.
void ListAdder::add(jobject element, bool delete_ref) {
  env_->CallBooleanMethod(list_, add_, element);
  // A list whose add threw cannot take the rest; the binding throws nothing on.
  JGVB_REQUIRE(!env_->ExceptionCheck(), "addMth");
  if (delete_ref) env_->DeleteLocalRef(element);
}

void ListAdder::add_string(const char* text, const char* label) { add(new_string(env_, text, label), true); }

namespace {

// A boxing class and its one-argument constructor, looked up once per adder.
void find_box(JNIEnv* env, const char* name, const char* signature, const char* label, jclass* cls, jmethodID* ctor) {
  // A class pointer that is already set means the constructor is set too, since a failed lookup of
  // either ends the process. The class is a local reference, so an adder must not be used beyond
  // the native call that made it.
  if (*cls != nullptr) return;
  *cls = env->FindClass(name);
  JGVB_REQUIRE(*cls != nullptr, label);
  *ctor = env->GetMethodID(*cls, "<init>", signature);
  JGVB_REQUIRE(*ctor != nullptr, "newMth");
}

}  // namespace

void ListAdder::need_integers() { find_box(env_, "java/lang/Integer", "(I)V", "integerCls", &integer_, &new_integer_); }
void ListAdder::need_longs() { find_box(env_, "java/lang/Long", "(J)V", "longCls", &long_, &new_long_); }

void ListAdder::add_int(jint value, const char* label) {
  need_integers();
  // Each value gets its own Integer object, and add drops its reference at once, so the number of
  // values is not limited by the frame.
  jobject element = env_->NewObject(integer_, new_integer_, value);
  JGVB_REQUIRE(element != nullptr, label);
  add(element, true);
}

void ListAdder::add_long(jlong value, const char* label) {
  need_longs();
  jobject element = env_->NewObject(long_, new_long_, value);
  JGVB_REQUIRE(element != nullptr, label);
  add(element, true);
}

// The texts are copied, so that no local reference stays held for a long table list.
SqlConstruct::SqlConstruct(JNIEnv* env, jobjectArray tables, jstring where) {
  const jsize count = length(env, tables, "cons->tables");
  // The temporary Utf lives until the end of this statement, long enough for the string assignment
  // to copy its characters.
  where_ = Utf(env, where, "cons->where").c_str();
  tables_.reserve(static_cast<size_t>(count));
  for (jsize j = 0; j < count; ++j) {
    auto table = static_cast<jstring>(env->GetObjectArrayElement(tables, j));
    // The characters are copied and released within this statement, before the element's reference
    // is deleted below.
    tables_.emplace_back(Utf(env, table, "cons->tables[j]").c_str());
    env->DeleteLocalRef(table);
  }
  status_ = GV_sql_construct_alloc(count, &construct_);
  if (status_ != 0) {
    // Leaves get() null after a failed allocation; callers must check status() before using it.
    construct_ = nullptr;
    return;
  }
  construct_->num_tables = count;
  // The construct borrows the characters of where_ and tables_, so it is valid only as long as
  // this object. This is also why the class cannot be copied.
  construct_->where_clause = where_.data();
  // Runs only after all the strings are in place. Taking the pointers while tables_ could still
  // grow would risk dangling ones, as short strings may keep their characters inside the moved
  // object.
  for (jsize j = 0; j < count; ++j) construct_->tables[j] = tables_[static_cast<size_t>(j)].data();
}

SqlConstruct::~SqlConstruct() { GV_sql_construct_free(construct_); }

void put_date(JNIEnv* env, jintArray out, const struct tm& date) {
  // The order is the contract with Java, which reads the six values by index.
  const jint fields[6] = {date.tm_sec, date.tm_min, date.tm_hour, date.tm_mday, date.tm_mon, date.tm_year};
  put(env, out, std::span<const jint>(fields));
}

struct tm date_in(jlong millis) {
  // 1999 ms gives second 1, and -1500 ms gives -1, not -2.
  const time_t seconds = static_cast<time_t>(millis / 1000);  // C++ division truncates toward zero
  GV_DATE local{};
  struct tm date{};
  // When the conversion returns null, the result keeps its zeroed fields.
  if (GVS_localtime(&seconds, &local) != nullptr) {
    date.tm_sec = local.tm_sec;
    date.tm_min = local.tm_min;
    date.tm_hour = local.tm_hour;
    date.tm_mday = local.tm_mday;
    date.tm_mon = local.tm_mon;
    date.tm_year = local.tm_year;
    date.tm_wday = local.tm_wday;
    date.tm_yday = local.tm_yday;
    date.tm_isdst = local.tm_isdst;
  }
  return date;
}

}  // namespace jgvb
