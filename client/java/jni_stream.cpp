// The stream natives: streams on a connection, queries, spatial constraints, fetching and
// reading column values, writing rows and column values.
#include <gvb81.h>
#include <jni.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <span>
#include <type_traits>
#include <vector>

#include "java/jni_support.h"

namespace {

using jgvb::handle_in;
using jgvb::handle_out;
using jgvb::kShortArray;
using jgvb::put;
using jgvb::room;

// Java natives for a database stream: they create and free it, prepare SQL or table operations,
// execute, fetch rows, and move column values in both directions. Java holds the stream as a
// 64-bit handle, and stream_in turns it back into the client's pointer on entry. Natives that fill
// an out-array check its length before the client call and write to it only when the call
// succeeds. Client statuses pass through, except that a NULL value and the end of the rows both
// become 1000. ArrayTexts and ColumnTexts keep the characters of Java string arrays alive until
// the native returns.
constexpr int kValueIsNull = -1004;
constexpr int kStreamFinished = -4;
// Java receives this one number for two events: a getter that found NULL, through getter_status,
// and a fetch with no more rows, through streamFetch. Which one is meant follows from the native
// that was called.
constexpr int kNullOrEnd = 1000;
constexpr int kInvalidColumnType = -53;
// The client takes its counts as int16_t. A count of 32767 passes, while 32768 would turn into
// -32768 in the cast, so larger arrays are refused before any cast.
constexpr jsize kMaxCount = INT16_MAX;
constexpr size_t kStringBuffer = 65536;  // text and terminator
// One less than the field, so that a strncpy of this many characters into a zeroed filter leaves
// the last byte 0 as the terminator.
constexpr size_t kFilterTableChars = sizeof(GV_SEARCH_FILTER{}.table) - 1;
constexpr size_t kFilterColumnChars = sizeof(GV_SEARCH_FILTER{}.column) - 1;

GV_STREAM* stream_in(jlong stream) { return handle_in<GV_STREAM*>(stream); }

// A row's date and the platform's broken-down time carry the same fields.
struct tm date_out(const GV_DATE& d) {
  struct tm t {};
  t.tm_sec = d.tm_sec;
  t.tm_min = d.tm_min;
  t.tm_hour = d.tm_hour;
  t.tm_mday = d.tm_mday;
  t.tm_mon = d.tm_mon;
  t.tm_year = d.tm_year;
  return t;
}

GV_DATE row_date(const struct tm& t) {
  return {t.tm_sec, t.tm_min, t.tm_hour, t.tm_mday, t.tm_mon, t.tm_year, t.tm_wday, t.tm_yday, t.tm_isdst};
}

// A getter's status as Java sees it: NULL values give 1000.
int getter_status(int rc) { return rc == kValueIsNull ? kNullOrEnd : rc; }

// The characters of the elements of a String[], held while the client call runs. Each element's
// local reference is dropped at once (and taken again to release its characters), so a long
// array never fills the native frame's references.
class ArrayTexts {
 public:
  ArrayTexts(JNIEnv* env, jobjectArray array) : env_(env), array_(array) {}
  ArrayTexts(const ArrayTexts&) = delete;
  ArrayTexts& operator=(const ArrayTexts&) = delete;
  // Slots that were never taken are null and are skipped. The JNI environment and the array
  // reference must still be valid here, so an object of this class must stay within the native
  // call that made it.
  ~ArrayTexts() {
    for (size_t j = 0; j < texts_.size(); ++j) {
      if (!texts_[j]) continue;
      const auto element = static_cast<jstring>(env_->GetObjectArrayElement(array_, static_cast<jsize>(j)));
      env_->ReleaseStringUTFChars(element, texts_[j]);
      env_->DeleteLocalRef(element);
    }
  }
  // Takes element j; a null element ends the process with the labels.
  const char* take(jsize j, const char* element_label, const char* chars_label) {
    // Elements may be taken with gaps. If only element 1 is taken, the vector grows to two slots
    // and slot 0 stays null. Growing can move the vector's storage, so a pointer from data() must
    // be fetched after the last take; the character pointers themselves do not move.
    if (texts_.size() <= static_cast<size_t>(j)) texts_.resize(static_cast<size_t>(j) + 1, nullptr);
    const auto element = static_cast<jstring>(env_->GetObjectArrayElement(array_, j));
    JGVB_REQUIRE(element, element_label);
    const char* chars = env_->GetStringUTFChars(element, nullptr);
    JGVB_REQUIRE(chars, chars_label);
    env_->DeleteLocalRef(element);
    return texts_[static_cast<size_t>(j)] = chars;
  }
  const char** data() { return texts_.data(); }

 private:
  JNIEnv* env_;
  jobjectArray array_;
  std::vector<const char*> texts_;
};

// The column names of a String[] in the client's layout; false when the count does not fit the
// client's 16-bit count.
struct ColumnTexts {
  // Loads every name in the constructor, so a null array or a null element ends the process before
  // the client is called.
  ColumnTexts(JNIEnv* env, jobjectArray columns) : texts(env, columns) {
    JGVB_REQUIRE(columns, "ccolumns");
    count = env->GetArrayLength(columns);
    // No text is taken from an array that is too long, so data() has nothing to offer. Callers
    // must test fits() before they use the texts or cast the count.
    if (count > kMaxCount) return;
    for (jsize j = 0; j < count; ++j) texts.take(j, "ccolumns[j]", "ccolumns[j]");
  }
  bool fits() const { return count <= kMaxCount; }
  ArrayTexts texts;
  jsize count = 0;
};

// Shared body of the fixed-size getters. The client writes into a local value, which reaches the
// Java array only on status 0. On NULL (1000) or an error the array keeps its old content, so Java
// must look at the status first.
template <class Value, class Array>
jint get_fixed(JNIEnv* env, Array out, jlong stream, jshort column, int (*getter)(GV_STREAM*, int16_t, Value*)) {
  // Checked before the getter runs, so a short array costs no client call.
  if (!room(env, out, 1, "out")) return kShortArray;
  Value value{};
  const int rc = getter(stream_in(stream), column, &value);
  if (rc == 0) {
    // The double array has only a span overload of put, so a single double is wrapped as a run of
    // one element. The other types have an overload for a single value.
    if constexpr (std::is_same_v<Value, double>)
      put(env, out, std::span<const double>(&value, 1));
    else
      put(env, out, value);
  }
  return getter_status(rc);
}

// The client's setters take the value by address. That leaves the null pointer free to mean NULL,
// which is how streamSetNull uses the same setters, so this path must always pass a real address.
template <class Value>
jint set_fixed(jlong stream, jshort column, Value value, int (*setter)(GV_STREAM*, int16_t, const Value*)) {
  const Value copy = value;
  return setter(stream_in(stream), column, &copy);
}

// The client's string getter writes its column's whole value: refuse a column whose size would
// not fit the buffer instead of letting it write past it.
bool string_fits(GV_STREAM* stream, jshort column) {
  GV_COLUMN_DEF definition{};
  if (GV_stream_describe_column(stream, column, &definition) != 0) return true;  // the getter reports it
  // The size must leave one byte for the terminator: 65535 fits the 65536-byte buffer, 65536 does
  // not. A negative size is refused as well.
  return definition.size >= 0 && static_cast<size_t>(definition.size) < kStringBuffer;
}

}  // namespace

// The handle is written only when creation succeeds. It is the raw client pointer, and nothing on
// the native side keeps track of it, so the Java caller has to hand it to streamFin to release the
// stream.
JGVB_NATIVE(jint, streamNew)(JNIEnv* env, jclass, jlong conn, jlongArray out) {
  if (!room(env, out, 1, "out")) return kShortArray;
  GV_STREAM* stream = nullptr;
  const int rc = GV_stream_create(handle_in<GV_CONNECTION*>(conn), &stream);
  if (rc == 0) put(env, out, handle_out(stream));
  return rc;
}

JGVB_NATIVE(jint, streamFin)(JNIEnv*, jclass, jlong stream) { return GV_stream_free(stream_in(stream)); }

JGVB_NATIVE(jint, streamClose)(JNIEnv*, jclass, jboolean reset, jlong stream) {
  return GV_stream_close(stream_in(stream), reset == 1 ? 1 : 0);
}

JGVB_NATIVE(jint, streamFlush)(JNIEnv*, jclass, jlong stream) {
  return GV_stream_flush_buffered_writes(stream_in(stream));
}

JGVB_NATIVE(jint, streamSetWriteMode)(JNIEnv*, jclass, jboolean mode, jlong stream) {
  return GV_stream_set_write_mode(stream_in(stream), mode == 1 ? 1 : 0);
}

JGVB_NATIVE(jint, streamPrepareSql)(JNIEnv* env, jclass, jstring sql, jlong stream) {
  jgvb::Utf text(env, sql, "csql");
  return GV_stream_prepare_sql(stream_in(stream), text.c_str());
}

// The column names and the construct are locals, so both stay valid during the client call and are
// released on every return path. The column count is checked first, so an oversized array returns
// -66 before a construct is allocated.
JGVB_NATIVE(jint, streamQuery)
(JNIEnv* env, jclass, jobjectArray columns, jobjectArray tables, jstring where, jlong stream) {
  ColumnTexts texts(env, columns);
  if (!texts.fits()) return kShortArray;
  jgvb::SqlConstruct construct(env, tables, where);
  // A construct that could not be allocated has a null pointer, so its status must be returned
  // before get() is used.
  if (construct.status() != 0) return construct.status();
  return GV_stream_query(stream_in(stream), static_cast<int16_t>(texts.count), texts.texts.data(), construct.get());
}

JGVB_NATIVE(jint, streamDelRow)(JNIEnv* env, jclass, jstring table, jint id, jlong stream) {
  jgvb::Utf name(env, table, "ctable");
  return GV_stream_delete_row(stream_in(stream), name.c_str(), id);
}

JGVB_NATIVE(jint, streamFetchRow)(JNIEnv* env, jclass, jstring table, jint id, jobjectArray columns, jlong stream) {
  jgvb::Utf name(env, table, "ctable");
  ColumnTexts texts(env, columns);
  if (!texts.fits()) return kShortArray;
  return GV_stream_fetch_row(stream_in(stream), name.c_str(), id, static_cast<int16_t>(texts.count),
                             texts.texts.data());
}

JGVB_NATIVE(jint, streamInsertTable)(JNIEnv* env, jclass, jstring table, jobjectArray columns, jlong stream) {
  jgvb::Utf name(env, table, "ctable");
  ColumnTexts texts(env, columns);
  if (!texts.fits()) return kShortArray;
  return GV_stream_insert_table(stream_in(stream), name.c_str(), static_cast<int16_t>(texts.count), texts.texts.data());
}

// A null where string ends the process; it is not taken as an update without a condition. The
// column count is checked before that, so too many columns return -66 even when where is null.
JGVB_NATIVE(jint, streamUpdateTable)
(JNIEnv* env, jclass, jstring table, jobjectArray columns, jstring where, jlong stream) {
  jgvb::Utf name(env, table, "ctable");
  ColumnTexts texts(env, columns);
  if (!texts.fits()) return kShortArray;
  jgvb::Utf condition(env, where, "cwhere");
  return GV_stream_update_table(stream_in(stream), name.c_str(), static_cast<int16_t>(texts.count), texts.texts.data(),
                                condition.c_str());
}

JGVB_NATIVE(jint, streamExecute)(JNIEnv*, jclass, jlong stream) { return GV_stream_execute(stream_in(stream)); }

JGVB_NATIVE(jint, streamFetch)(JNIEnv*, jclass, jlong stream) {
  const int rc = GV_stream_fetch(stream_in(stream));
  // The end of the rows is an expected result, so -4 becomes 1000. Other statuses, 0 included,
  // reach Java unchanged.
  return rc == kStreamFinished ? kNullOrEnd : rc;
}

JGVB_NATIVE(jint, streamColumnCount)(JNIEnv* env, jclass, jintArray out, jlong stream) {
  if (!room(env, out, 1, "out")) return kShortArray;
  // The client writes 16 bits here while the Java array holds 32-bit ints, so the count goes
  // through a local and is widened.
  int16_t count = 0;
  const int rc = GV_stream_num_result_columns(stream_in(stream), &count);
  if (rc == 0) put(env, out, static_cast<jint>(count));
  return rc;
}

// Appends five elements in a fixed order: name, type, size, scale, nullability. Java reads them by
// position, so the order is part of the contract. When the client call fails, nothing has been
// added to the list.
JGVB_NATIVE(jint, streamDescribeColumn)(JNIEnv* env, jclass, jshort column, jobject list, jlong stream) {
  // Made before the client call, so a null list or a missing add method ends the process before
  // the column is described.
  jgvb::ListAdder adder(env, list);
  GV_COLUMN_DEF definition{};
  const int rc = GV_stream_describe_column(stream_in(stream), column, &definition);
  if (rc != 0) return rc;
  adder.add_string(jgvb::column_name(definition).c_str(), "colName");
  adder.add_int(definition.column_type, "type");
  adder.add_int(definition.size, "size");
  adder.add_int(definition.decimal_digits, "scale");
  adder.add_int(definition.nullable, "isNullable");
  return 0;
}

JGVB_NATIVE(jint, streamGetDouble)(JNIEnv* env, jclass, jshort column, jdoubleArray out, jlong stream) {
  return get_fixed<double>(env, out, stream, column, GV_stream_get_double);
}

JGVB_NATIVE(jint, streamSetDouble)(JNIEnv*, jclass, jshort column, jdouble value, jlong stream) {
  return set_fixed<double>(stream, column, value, GV_stream_set_double);
}

JGVB_NATIVE(jint, streamGetFloat)(JNIEnv* env, jclass, jshort column, jfloatArray out, jlong stream) {
  return get_fixed<float>(env, out, stream, column, GV_stream_get_float);
}

JGVB_NATIVE(jint, streamSetFloat)(JNIEnv*, jclass, jshort column, jfloat value, jlong stream) {
  return set_fixed<float>(stream, column, value, GV_stream_set_float);
}

JGVB_NATIVE(jint, streamGetInteger)(JNIEnv* env, jclass, jshort column, jintArray out, jlong stream) {
  return get_fixed<int32_t>(env, out, stream, column, GV_stream_get_integer);
}

JGVB_NATIVE(jint, streamSetInteger)(JNIEnv*, jclass, jshort column, jint value, jlong stream) {
  return set_fixed<int32_t>(stream, column, value, GV_stream_set_integer);
}

JGVB_NATIVE(jint, streamGetSmallint)(JNIEnv* env, jclass, jshort column, jshortArray out, jlong stream) {
  return get_fixed<int16_t>(env, out, stream, column, GV_stream_get_smallint);
}

JGVB_NATIVE(jint, streamSetSmallint)(JNIEnv*, jclass, jshort column, jshort value, jlong stream) {
  return set_fixed<int16_t>(stream, column, value, GV_stream_set_smallint);
}

// Needs room for six ints, written in the order of put_date. For example, 5 March 2024 at 14:30:00
// gives 0, 30, 14, 5, 2, 124.
JGVB_NATIVE(jint, streamGetDate)(JNIEnv* env, jclass, jshort column, jintArray out, jlong stream) {
  if (!room(env, out, 6, "out")) return kShortArray;
  GV_DATE date{};
  const int rc = GV_stream_get_date(stream_in(stream), column, &date);
  if (rc == 0) jgvb::put_date(env, out, date_out(date));
  return getter_status(rc);
}

// The milliseconds become local broken-down time, so the stored fields depend on the process's
// time zone. Fractions of a second are lost: 1999 ms is stored as second 1.
JGVB_NATIVE(jint, streamSetDate)(JNIEnv*, jclass, jshort column, jlong millis, jlong stream) {
  const GV_DATE date = row_date(jgvb::date_in(millis));
  return GV_stream_set_date(stream_in(stream), column, &date);
}

JGVB_NATIVE(jint, streamGetString)(JNIEnv* env, jclass, jshort column, jobjectArray out, jlong stream) {
  if (!room(env, out, 1, "out")) return kShortArray;
  GV_STREAM* s = stream_in(stream);
  // The getter is given no buffer length, so this check has to come before it. A column that is
  // too large gives the same -66 as a short out-array.
  if (!string_fits(s, column)) return kShortArray;
  // Allocated on the heap, because 64 KB is a large share of what a Java thread's native stack may
  // have left.
  std::vector<char> buffer(kStringBuffer);
  const int rc = GV_stream_get_string(s, column, buffer.data());
  if (rc == 0) jgvb::put_string(env, out, buffer.data(), "jv");
  return getter_status(rc);
}

JGVB_NATIVE(jint, streamSetString)(JNIEnv* env, jclass, jshort column, jstring value, jlong stream) {
  jgvb::Utf text(env, value, "cv");
  return GV_stream_set_string(stream_in(stream), column, text.c_str());
}

// Copies the client's buffer into a new Java array and then frees the buffer. A status other than
// 0, NULL included, returns before that and leaves the out-array untouched.
JGVB_NATIVE(jint, streamGetBlob)(JNIEnv* env, jclass, jshort column, jobjectArray out, jlong stream) {
  if (!room(env, out, 1, "out")) return kShortArray;
  GV_BLOB blob{};
  const int rc = GV_stream_get_blob(stream_in(stream), column, &blob);
  if (rc != 0) return getter_status(rc);
  // Success must come with a data pointer; a null one ends the process, whatever the length says.
  JGVB_REQUIRE(blob.data, "blob.blob_buffer");
  jbyteArray bytes = env->NewByteArray(blob.length);
  JGVB_REQUIRE(bytes, "jv");
  env->SetByteArrayRegion(bytes, 0, blob.length, reinterpret_cast<const jbyte*>(blob.data));
  // The out-array now refers to the byte array itself, so the local reference can be dropped.
  env->SetObjectArrayElement(out, 0, bytes);
  env->DeleteLocalRef(bytes);
  // Must come after the copy, since SetByteArrayRegion reads from this buffer.
  GV_blob_free(&blob);
  return 0;
}

JGVB_NATIVE(jint, streamSetBlob)(JNIEnv* env, jclass, jshort column, jbyteArray value, jlong stream) {
  JGVB_REQUIRE(value, "cv");
  jbyte* elements = env->GetByteArrayElements(value, nullptr);
  JGVB_REQUIRE(elements, "cv");
  // The blob only borrows the array's elements, and its capacity equals its length because there
  // is no spare room behind them. The memory belongs to the JVM, so it goes back through
  // ReleaseByteArrayElements and must not go to GV_blob_free.
  GV_BLOB blob{};
  blob.length = env->GetArrayLength(value);
  blob.data = reinterpret_cast<unsigned char*>(elements);
  blob.capacity = blob.length;
  const int rc = GV_stream_set_blob(stream_in(stream), column, &blob);
  // Runs whatever the status was, so a failed set does not keep the elements held. It has to
  // follow the client call, which reads through the pointer.
  env->ReleaseByteArrayElements(value, elements, 0);
  return rc;
}

// The client fills a shape that Java already created and owns. No array is involved, so there is
// no room check, and a NULL value still comes back as 1000.
JGVB_NATIVE(jint, streamGetShape)(JNIEnv*, jclass, jshort column, jlong shape, jlong stream) {
  return getter_status(GV_stream_get_shape(stream_in(stream), column, handle_in<GV_SHAPE*>(shape)));
}

JGVB_NATIVE(jint, streamSetShape)(JNIEnv*, jclass, jshort column, jlong shape, jlong stream) {
  return GV_stream_set_shape(stream_in(stream), column, handle_in<GV_SHAPE*>(shape));
}

// Each client setter treats a null value pointer as NULL, so the column type only selects which
// setter to call. A type outside this list returns -53 without calling the client.
JGVB_NATIVE(jint, streamSetNull)(JNIEnv*, jclass, jshort column, jint type, jlong stream) {
  GV_STREAM* s = stream_in(stream);
  switch (type) {
    case GV_COLUMN_SMALLINT: return GV_stream_set_smallint(s, column, nullptr);
    case GV_COLUMN_INTEGER: return GV_stream_set_integer(s, column, nullptr);
    case GV_COLUMN_FLOAT: return GV_stream_set_float(s, column, nullptr);
    case GV_COLUMN_DOUBLE: return GV_stream_set_double(s, column, nullptr);
    case GV_COLUMN_STRING: return GV_stream_set_string(s, column, nullptr);
    case GV_COLUMN_BLOB: return GV_stream_set_blob(s, column, nullptr);
    case GV_COLUMN_DATE: return GV_stream_set_date(s, column, nullptr);
    case GV_COLUMN_SHAPE: return GV_stream_set_shape(s, column, nullptr);
    default: return kInvalidColumnType;
  }
}

JGVB_NATIVE(jint, streamIsClosed)(JNIEnv* env, jclass, jintArray out, jlong stream) {
  if (!room(env, out, 1, "out")) return kShortArray;
  int32_t busy = 0;
  const int rc = GV_stream_in_progress(stream_in(stream), &busy);
  // The client reports whether the stream is busy and Java asks the opposite, so the flag is
  // inverted: busy 1 gives 0, busy 0 gives 1.
  if (rc == 0) put(env, out, busy != 1 ? 1 : 0);
  return rc;
}

JGVB_NATIVE(jint, streamSpaMasks)(JNIEnv* env, jclass, jintArray out, jlong stream) {
  if (!room(env, out, 1, "out")) return kShortArray;
  // The client copies one mask per filter of the stream, and a stream holds at most kMaxCount.
  std::vector<int32_t> masks(kMaxCount);
  const int rc = GV_stream_get_spatial_masks(stream_in(stream), masks.data());
  // Only the first filter's mask is handed to Java. The vector starts zeroed, so the result is 0
  // if the client wrote no mask.
  if (rc == 0) put(env, out, masks[0]);
  return rc;
}

JGVB_NATIVE(jint, streamSpaCon)
(JNIEnv* env, jclass, jobjectArray tables, jobjectArray columns, jintArray methods, jbooleanArray truths,
 jlongArray shapes, jobjectArray idTables, jintArray ids, jbooleanArray isShape, jshort searchOrder, jboolean calcMasks,
 jlong stream) {
  // A null tables array sends the stream zero filters; the other arrays are not looked at and may
  // be null too.
  if (!tables) return GV_stream_set_spatial_constraints(stream_in(stream), 3, 0, 0, nullptr);
  const jsize count = env->GetArrayLength(tables);
  if (count > kMaxCount) return kShortArray;
  // The single & is deliberate: it evaluates every check, so a null array ends the process under
  // its own label even when an earlier array is already too short. With && the later arrays would
  // go unchecked.
  const bool enough = room(env, columns, count, "columns") & room(env, methods, count, "methods") &
                      room(env, truths, count, "truths") & room(env, shapes, count, "shapes") &
                      room(env, isShape, count, "isShape");
  if (!enough) return kShortArray;
  std::vector<jint> method(count), id(count);
  std::vector<jboolean> truth(count), shape_kind(count);
  std::vector<jlong> shape(count);
  env->GetIntArrayRegion(methods, 0, count, method.data());
  env->GetBooleanArrayRegion(truths, 0, count, truth.data());
  env->GetLongArrayRegion(shapes, 0, count, shape.data());
  env->GetBooleanArrayRegion(isShape, 0, count, shape_kind.data());
  // Feature filters name their table and id: those arrays must reach the last of them.
  jsize id_needed = 0;
  // Finds one past the last feature filter. With isShape 0, 1, 0, 1 the result is 3, so idTables
  // and ids need three elements, not four. With only shape filters it is 0, and both arrays may be
  // null. The test for 1 must match the one in the fill loop, or ids would be used without having
  // been read.
  for (jsize j = 0; j < count; ++j)
    if (shape_kind[j] != 1) id_needed = j + 1;
  if (id_needed > 0) {
    if (!(room(env, idTables, id_needed, "idTables") & room(env, ids, id_needed, "ids"))) return kShortArray;
    env->GetIntArrayRegion(ids, 0, id_needed, id.data());
  }

  // Zeroed memory supplies the terminators that strncpy leaves out when a name fills its limit. At
  // least one element is requested because calloc may return null for a size of zero, which the
  // next check would take for a failure.
  auto* filters = static_cast<GV_SEARCH_FILTER*>(std::calloc(count ? count : 1, sizeof(GV_SEARCH_FILTER)));
  JGVB_REQUIRE(filters, "f");
  // Building these reads nothing from the arrays, so a null idTables does no harm as long as no
  // feature filter takes an element from it.
  ArrayTexts table_texts(env, tables), column_texts(env, columns), id_table_texts(env, idTables);
  for (jsize j = 0; j < count; ++j) {
    GV_SEARCH_FILTER& f = filters[j];
    std::strncpy(f.table, table_texts.take(j, "jtab", "ctab[j]"), kFilterTableChars);
    std::strncpy(f.column, column_texts.take(j, "jcol", "ccol[j]"), kFilterColumnChars);
    f.method = method[j];
    f.truth = truth[j] != 0 ? 1 : 0;
    // A filter carries either a shape handle or a table name and row id. The fields of the other
    // kind stay zero from calloc.
    if (shape_kind[j] == 1) {
      f.filter_type = GV_SHAPE_FILTER;
      f.shape = handle_in<GV_SHAPE*>(shape[j]);
    } else {
      f.filter_type = GV_ID_FILTER;
      std::strncpy(f.id_table, id_table_texts.take(j, "jstb", "cstb[j]"), kFilterTableChars);
      f.fid = id[j];
    }
  }
  const int rc = GV_stream_set_spatial_constraints(stream_in(stream), searchOrder, calcMasks != 0 ? 1 : 0,
                                                   static_cast<int16_t>(count), filters);
  std::free(filters);
  return rc;
}
