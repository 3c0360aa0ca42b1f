// The log family: log files opened on a connection by name and table, their ids, counts,
// extents and combinations, and the two natives that join log files and streams.
#include <array>
#include <cstring>
#include <limits>

#include "java/jni_log_shared.h"

namespace jgvb::logfiles {

namespace {
// Java holds the connection as a long; handle_in turns it back into the client's pointer. Nothing
// is looked up or checked at this point, so each native relies on being handed a handle that is
// still open.
GV_CONNECTION* connection(jlong conn) { return handle_in<GV_CONNECTION*>(conn); }
// The client's log ids are 32 bits wide but travel through Java as longs. logNew widens an
// int32_t, so this cast gives back the same value for an id that came from there.
int32_t descriptor(jlong log_id) { return static_cast<int32_t>(log_id); }

// The column texts of a query in a work array of text pointers. Each element's reference is
// dropped at once and fetched again to release its characters, so a long list holds no
// references meanwhile.
class ColumnTexts {
 public:
  // count_ has to be set before texts_ is sized from it, and members are initialised in the order
  // they are declared, whatever this list says. A null element, or characters that cannot be
  // fetched, ends the process through JGVB_REQUIRE with the label.
  ColumnTexts(JNIEnv* env, jobjectArray columns)
      : env_(env), columns_(columns), count_(env->GetArrayLength(columns)), texts_(count_, "ccolumns") {
    for (jsize j = 0; j < count_; ++j) {
      auto element = static_cast<jstring>(env->GetObjectArrayElement(columns, j));
      JGVB_REQUIRE(element, "ccolumns[j]");
      texts_.get()[j] = env->GetStringUTFChars(element, nullptr);
      JGVB_REQUIRE(texts_.get()[j], "ccolumns[j]");
      env->DeleteLocalRef(element);
    }
  }
  // A copy would hold the same character pointers and release each of them a second time.
  ColumnTexts(const ColumnTexts&) = delete;
  ColumnTexts& operator=(const ColumnTexts&) = delete;
  // The body runs before texts_ is destroyed, so the saved pointers can still be read here.
  // ReleaseStringUTFChars needs both the string and the pointer that was fetched from it, hence
  // the second fetch by the same index.
  ~ColumnTexts() {
    for (jsize j = 0; j < count_; ++j) {
      auto element = static_cast<jstring>(env_->GetObjectArrayElement(columns_, j));
      env_->ReleaseStringUTFChars(element, texts_.get()[j]);
      env_->DeleteLocalRef(element);
    }
  }
  // The texts last only as long as this object, so it must stay in scope until the client call
  // that reads them has returned.
  const char** get() const { return texts_.get(); }

 private:
  JNIEnv* env_;
  // Borrowed from the native's own argument, a local reference that ends with the native call; an
  // object of this class must not be kept beyond it.
  jobjectArray columns_;
  // Stays above texts_, whose size is taken from it during construction.
  jsize count_;
  WorkArray<const char*> texts_;
};
}  // namespace

int close_log(jlong conn, jlong log_id) { return GV_log_close(connection(conn), descriptor(log_id)); }

// A failed count still answers 0 and leaves out[0] alone, so a caller can notice it only by
// presetting out[0]. With out[0] preset to -1, a client result of 12 makes it 12, while a negative
// result leaves the -1.
int count_log(JNIEnv* env, jlong conn, jlong log_id, jintArray out) {
  return count_into(env, out, [&] { return GV_log_count(connection(conn), descriptor(log_id)); });
}

int add_feature(jlong conn, jlong log_id, jint id) { return GV_log_add_id(connection(conn), descriptor(log_id), id); }

// Only ids the array holds are sent: a count outside it is refused.
int add_features(JNIEnv* env, jlong conn, jlong log_id, jint count, jintArray ids) {
  // The sign is tested first, so no negative length reaches room or GetIntArrayRegion. With five
  // ids in the array, a count of 5 goes on and a count of 6 gives kShortArray; a count of 0 passes
  // and reaches the client with an empty list.
  if (count < 0 || !room(env, ids, count, "fids")) return kShortArray;
  WorkArray<jint> fids(count, "fids");
  // Copies the region out instead of holding on to the Java array, so there is nothing to release
  // after the client call.
  env->GetIntArrayRegion(ids, 0, count, fids.get());
  return GV_log_add_id_list(connection(conn), descriptor(log_id), count, fids.get());
}

int delete_log(JNIEnv* env, jlong conn, jstring log_name) {
  Utf name(env, log_name, "clogname");
  return GV_log_delete(connection(conn), name.c_str());
}

int extent(JNIEnv* env, jstring log_name, jobjectArray tables, jstring where, jdoubleArray out, jlong conn) {
  Utf name(env, log_name, "clogname");
  // Tested before the query is built and the client asked, so a short array costs no work.
  if (!room(env, out, 6, "out")) return kShortArray;
  SqlConstruct construct(env, tables, where);
  // A construct that could not be built hands its own status to the caller, and out stays as it
  // was.
  if (construct.status() != 0) return construct.status();
  GV_ENVELOPE envelope{};
  std::array<double, 6> values{};
  // The client writes the last two results straight into slots 4 and 5; the envelope fills slots 0
  // to 3 afterwards, in the order minx, miny, maxx, maxy. On a failure none of the six reaches
  // Java.
  const int status =
      GV_log_calculate_extent(connection(conn), name.c_str(), &envelope, &values[4], &values[5], construct.get());
  if (status == 0) {
    values[0] = envelope.minx;
    values[1] = envelope.miny;
    values[2] = envelope.maxx;
    values[3] = envelope.maxy;
    put(env, out, values);
  }
  return status;
}

// The client's result (a count or a failure) always goes to out[0]; the native answers 0.
int sort(JNIEnv* env, jlong conn, jstring log_name, jintArray out) {
  Utf name(env, log_name, "clogname");
  // Has to come before the put below, whose argument is the client call itself: otherwise the sort
  // would run with nowhere to leave its result.
  if (!room(env, out, 1, "out")) return kShortArray;
  put(env, out, GV_log_sort(connection(conn), name.c_str()));
  return 0;
}

int copy(JNIEnv* env, jlong conn, jstring old_name, jstring new_name) {
  Utf from(env, old_name, "coldlogname");
  Utf to(env, new_name, "cnewlogname");
  return GV_log_copy(connection(conn), from.c_str(), to.c_str());
}

// The intersect, union, difference and symmetrical difference natives of both families end here
// and differ only in the operation constant. Keep name1 and name2 in the caller's order, because a
// difference depends on which comes first.
int combine(JNIEnv* env, jlong conn, jstring name1, jstring name2, jstring result, int32_t operation) {
  Utf first(env, name1, "clogname1");
  Utf second(env, name2, "clogname2");
  Utf target(env, result, "clogname12");
  return GV_log_combine(connection(conn), first.c_str(), second.c_str(), target.c_str(), operation);
}

// The name is built in a local buffer that both lambdas capture by reference. This works because
// on_success runs them before it returns and keeps neither.
int make_name(JNIEnv* env, jlong conn, jobjectArray out) {
  std::array<char, kLogNameSize> name{};
  return on_success(
      env, out, 1, [&] { return GV_log_make_name(connection(conn), name.data()); },
      [&] { put_string(env, out, name.data(), "jlogname"); });
}

}  // namespace jgvb::logfiles

using namespace jgvb;
using namespace jgvb::logfiles;

// The table goes through a buffer of the client's name size: mode 2 writes the log file's
// table name back into it. A name that does not fit is refused.
JGVB_NATIVE(jint, logNew)(JNIEnv* env, jclass, jlong conn, jstring logName, jstring table, jint mode,
                          jboolean persistent, jlongArray out) {
  Utf name(env, logName, "clogname");
  Utf table_name(env, table, "ctable");
  std::array<char, kLogNameSize> table_buffer{};
  // The comparison is >= because the terminator needs a place too: with a size of 226, a name of
  // 225 bytes fits and one of 226 is refused. Bytes of the UTF text are counted, so accented
  // letters use up the room faster. The strcpy below depends on this test.
  if (std::strlen(table_name.c_str()) >= table_buffer.size()) return kShortArray;
  std::strcpy(table_buffer.data(), table_name.c_str());
  int32_t log_id = 0;
  // Room for the id is checked before the log file is opened, so a log is not opened whose id
  // could not be handed back for closing.
  return on_success(
      env, out, 1,
      [&] {
        return GV_log_open(connection(conn), name.c_str(), table_buffer.data(), mode, persistent != 0 ? 1 : 0,
                           &log_id);
      },
      [&] { put(env, out, static_cast<jlong>(log_id)); });
}

JGVB_NATIVE(jint, logClose)(JNIEnv*, jclass, jlong conn, jlong logId) { return close_log(conn, logId); }

// Same work as logClose, through the same helper; the client's close status is returned, unlike
// logiFin, which answers 0.
JGVB_NATIVE(jint, logFin)(JNIEnv*, jclass, jlong conn, jlong logId) { return close_log(conn, logId); }

// Here out comes before logId, while logsCount takes them the other way round; count_log has its
// own order, so check the arguments when changing either.
JGVB_NATIVE(jint, logCount)(JNIEnv* env, jclass, jlong conn, jintArray out, jlong logId) {
  return count_log(env, conn, logId, out);
}

JGVB_NATIVE(jint, logAddFeature)(JNIEnv*, jclass, jlong conn, jlong logId, jint id) {
  return add_feature(conn, logId, id);
}

JGVB_NATIVE(jint, logAddFeatures)(JNIEnv* env, jclass, jlong conn, jlong logId, jint count, jintArray ids) {
  return add_features(env, conn, logId, count, ids);
}

JGVB_NATIVE(jint, logDelete)(JNIEnv* env, jclass, jlong conn, jstring logName) {
  return delete_log(env, conn, logName);
}

JGVB_NATIVE(jint, logExtent)(JNIEnv* env, jclass, jstring logName, jobjectArray tables, jstring where, jdoubleArray out,
                             jlong conn) {
  return extent(env, logName, tables, where, out, conn);
}

JGVB_NATIVE(jint, logSort)(JNIEnv* env, jclass, jlong conn, jstring logName, jintArray out) {
  return sort(env, conn, logName, out);
}

// The column count travels as a 16-bit value: more columns than that are refused.
JGVB_NATIVE(jint, streamQueryLogfile)(JNIEnv* env, jclass, jstring logName, jobjectArray columns, jobjectArray tables,
                                      jstring where, jlong stream) {
  Utf name(env, logName, "clogfile");
  // A null array must stop here, since GetArrayLength may not be called on null.
  JGVB_REQUIRE(columns, "ccolumns");
  const jsize count = env->GetArrayLength(columns);
  // 32767 columns pass and 32768 are refused, which lets the cast in the client call keep the
  // value. The test comes before any column text is fetched.
  if (count > std::numeric_limits<int16_t>::max()) return kShortArray;
  // Being a local, it releases the column texts on the early return below as well as after the
  // query.
  const ColumnTexts texts(env, columns);
  SqlConstruct construct(env, tables, where);
  if (construct.status() != 0) return construct.status();
  return GV_stream_query_logfile(handle_in<GV_STREAM*>(stream), name.c_str(), static_cast<int16_t>(count), texts.get(),
                                 construct.get());
}

JGVB_NATIVE(jint, streamSetLogfile)(JNIEnv*, jclass, jlong stream, jlong logId, jboolean flag) {
  return GV_stream_set_logfile(handle_in<GV_STREAM*>(stream), static_cast<int32_t>(logId), flag == 1 ? 1 : 0);
}

JGVB_NATIVE(jint, logCopy)(JNIEnv* env, jclass, jlong conn, jstring oldName, jstring newName) {
  return copy(env, conn, oldName, newName);
}

JGVB_NATIVE(jint, logIntersect)(JNIEnv* env, jclass, jlong conn, jstring name1, jstring name2, jstring result) {
  return combine(env, conn, name1, name2, result, GV_LOG_INTERSECTION);
}

JGVB_NATIVE(jint, logUnion)(JNIEnv* env, jclass, jlong conn, jstring name1, jstring name2, jstring result) {
  return combine(env, conn, name1, name2, result, GV_LOG_UNION);
}

JGVB_NATIVE(jint, logDifference)(JNIEnv* env, jclass, jlong conn, jstring name1, jstring name2, jstring result) {
  return combine(env, conn, name1, name2, result, GV_LOG_DIFFERENCE);
}

JGVB_NATIVE(jint, logSymmetricalDifference)(JNIEnv* env, jclass, jlong conn, jstring name1, jstring name2,
                                            jstring result) {
  return combine(env, conn, name1, name2, result, GV_LOG_SYMMETRIC_DIFFERENCE);
}

JGVB_NATIVE(jint, logMakeName)(JNIEnv* env, jclass, jlong conn, jobjectArray out) { return make_name(env, conn, out); }
