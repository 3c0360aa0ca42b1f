// The instance natives: an instance's configuration, status, locks, statistics and users read
// through its listener into Java objects, and the listener's control commands.
#include <gvb81.h>
#include <jni.h>

#include <cstdint>

#include "java/jni_support.h"

namespace {

// The caller's object, filled field by field; each field id is looked up right before its set.
class FieldWriter {
 public:
  // The writer only borrows its three arguments. A JNIEnv and local references belong to one
  // thread and one native call, so a writer must not be kept beyond that call.
  FieldWriter(JNIEnv* env, jobject object, jclass cls) : env_(env), object_(object), class_(cls) {}
  // The Java field must be declared long, since the "J" signature is part of the lookup, although
  // the client's value has 32 bits. The value is widened with its sign, so -1 stays -1.
  void set_long(const char* name, int32_t value) {
    env_->SetLongField(object_, env_->GetFieldID(class_, name, "J"), static_cast<jlong>(value));
  }
  // "S" finds only a Java short, so a field of that name declared int or long would not match.
  void set_short(const char* name, int16_t value) {
    env_->SetShortField(object_, env_->GetFieldID(class_, name, "S"), value);
  }
  void set_boolean(const char* name, bool value) {
    env_->SetBooleanField(object_, env_->GetFieldID(class_, name, "Z"), value ? JNI_TRUE : JNI_FALSE);
  }
  // The label names the string in the check that follows its creation; the text must be
  // zero-terminated, as NewStringUTF takes no length.
  void set_string(const char* name, const char* text, const char* label) {
    jstring value = env_->NewStringUTF(text);
    JGVB_REQUIRE(value, label);
    env_->SetObjectField(object_, env_->GetFieldID(class_, name, "Ljava/lang/String;"), value);
    // Once the field holds the string, the local reference is no longer needed. Without this line
    // a list of 1,000 users, with three strings each, would pile up 3,000 local references before
    // the native returns.
    env_->DeleteLocalRef(value);
  }

 private:
  JNIEnv* env_;
  jobject object_;
  jclass class_;
};

// The class of the caller's object.
jclass object_class(JNIEnv* env, jobject object, const char* label) {
  // The object is checked before GetObjectClass, which must not be given null.
  JGVB_REQUIRE(object, label);
  jclass cls = env->GetObjectClass(object);
  JGVB_REQUIRE(cls, label);
  return cls;
}

// The fill overloads are picked by record type at compile time, so a new record type needs its own
// overload before read_record or list_records can take it. The quoted names are the Java fields
// and must change together with the Java class.
void fill(FieldWriter& w, const GV_INSTANCE_LOCK& lock) {
  w.set_long("pid", lock.pid);
  // This is the one 16-bit value among the records, hence the short field.
  w.set_short("layerID", lock.layer_number);
  w.set_long("lockType", lock.lock_type);
}

void fill(FieldWriter& w, const GV_INSTANCE_STATS& stats) {
  w.set_long("pid", stats.pid);
  w.set_long("rCount", stats.features_read);
  w.set_long("wCount", stats.features_written);
  w.set_long("opCount", stats.requests);
  w.set_long("numLocks", stats.locks);
  w.set_long("fbPartial", stats.partial_buffers);
  w.set_long("fbCount", stats.buffers_sent);
  w.set_long("fbKBytes", stats.buffered_kbytes);
}

// The server's process id goes to "svrpid" here, while the lock and statistics objects call it
// "pid".
void fill(FieldWriter& w, const GV_INSTANCE_USER& user) {
  w.set_long("svrpid", user.pid);
  w.set_long("csTime", user.connect_time);
  // Any non-zero client value becomes true.
  w.set_boolean("xdrNeeded", user.xdr_client != 0);
  w.set_string("sysname", user.platform, "cstrval");
  w.set_string("nodename", user.host_name, "cstrval");
  w.set_string("username", user.user_name, "cstrval");
}

// Java and client names often differ, as in "childTimeout" from timeout or "maxLocks" from locks,
// so neither side can be renamed by matching the other. The three paths carry different labels,
// which tells apart which string could not be made.
void fill(FieldWriter& w, const GV_INSTANCE_CONFIG& record) {
  w.set_long("maxConnections", record.connections);
  w.set_long("maxLocks", record.locks);
  w.set_long("childTimeout", record.timeout);
  w.set_long("minNetBlockSize", record.minbufsize);
  w.set_long("maxNetBlockSize", record.maxbufsize);
  w.set_long("minNetObjCount", record.minbufobjects);
  w.set_long("maxMemDissolve", record.unused);
  w.set_long("maxBlobSize", record.maxblobsize);
  w.set_long("maxMemBlob", record.blobmem);
  w.set_long("autoCommitFreq", record.autocommit);
  w.set_long("maxInitFeats", record.maxinitialfeats);
  w.set_long("maxDistinct", record.maxdistinct);
  w.set_long("maxStreams", record.maxstreams);
  w.set_long("maxLayers", record.layers);
  w.set_long("shapePointBufSize", record.shapeptsbufsize);
  w.set_long("attributeBufSize", record.attrbufsize);
  w.set_long("blobBufSize", record.blobbufsize);
  w.set_long("maxArraySize", record.maxarraysize);
  w.set_long("maxArrayBytes", record.maxarraybytes);
  w.set_long("maxTimeDiff", record.maxtimediff);
  w.set_long("dbmsID", record.dbms_id);
  w.set_string("homePath", record.home_dir, "cstrval");
  w.set_string("logPath", record.log_dir, "cstrval1");
  w.set_string("tmpPath", record.tmp_dir, "cstrval2");
}

void fill(FieldWriter& w, const GV_INSTANCE_STATUS& record) {
  w.set_long("connections", record.connected_servers);
  w.set_long("systemNode", record.listener_state);
  // The release numbers sit in a record nested in the status and are flattened into fields of the
  // one Java object.
  w.set_long("major", record.release.major);
  w.set_long("minor", record.release.minor);
  w.set_long("bug", record.release.bug);
  w.set_string("desc", record.release.desc, "cstrval");
  w.set_long("release", record.release.protocol_release);
}

// Reads one of the listener's records and sets the fields of the caller's object.
template <class Record>
jint read_record(JNIEnv* env, jstring server, jstring instance, jobject object, const char* class_label,
                 int (*read)(const char*, const char*, Record*)) {
  jgvb::Utf server_name(env, server, "cserver");
  jgvb::Utf instance_name(env, instance, "cinstance");
  // The class is taken from the caller's object, so no class name is needed here, and a missing
  // object is noticed before the listener is asked.
  jclass cls = object_class(env, object, class_label);
  Record record{};
  const int rc = read(server_name.c_str(), instance_name.c_str(), &record);
  // On failure the client's status goes back and the caller's object keeps the values it had.
  if (rc != 0) return rc;
  FieldWriter writer(env, object, cls);
  fill(writer, record);
  return 0;
}

// Reads one of the listener's record lists and adds one companion-class object per record.
template <class Record>
jint list_records(JNIEnv* env, jstring server, jstring instance, jobject list, const char* class_name,
                  const char* class_label, int (*read)(const char*, const char*, Record**, int32_t*),
                  void (*release)(Record*, int32_t)) {
  jgvb::Utf server_name(env, server, "cserver");
  jgvb::Utf instance_name(env, instance, "cinstance");
  jgvb::ListAdder adder(env, list);
  // The class is looked up before the read, so a class that cannot be found is noticed before
  // there is a record array to release.
  jclass cls = env->FindClass(class_name);
  JGVB_REQUIRE(cls, class_label);
  Record* records = nullptr;
  int32_t count = 0;
  const int rc = read(server_name.c_str(), instance_name.c_str(), &records, &count);
  // A failed read adds nothing to the list. A successful one with a count of 0 also adds nothing,
  // but returns 0.
  if (rc != 0) return rc;
  for (int32_t i = 0; i < count; ++i) {
    // AllocObject runs no constructor and no field initialiser, so a Java field that fill does not
    // set stays 0, false or null.
    jobject element = env->AllocObject(cls);
    JGVB_REQUIRE(element, class_label);
    FieldWriter writer(env, element, cls);
    fill(writer, records[i]);
    adder.add(element, true);
  }
  // The array can go now because the Java objects hold copies: numbers by value and texts as new
  // Java strings. The release function must be the partner of the read function passed with it.
  release(records, count);
  return 0;
}

// The shutdown, pause, resume and kill natives all end here and differ only in action and pid. The
// three converted strings stay alive until the client call returns, and its status is passed on as
// it is.
jint control(JNIEnv* env, jstring server, jstring instance, jstring password, int32_t action, int32_t pid) {
  jgvb::Utf server_name(env, server, "cserver");
  jgvb::Utf instance_name(env, instance, "cinstance");
  jgvb::Utf secret(env, password, "cpasswd");
  return GV_instance_control(server_name.c_str(), instance_name.c_str(), secret.c_str(), action, pid);
}

}  // namespace

JGVB_NATIVE(jint, instanceGetConfig)(JNIEnv* env, jclass, jstring server, jstring instance, jobject config) {
  return read_record<GV_INSTANCE_CONFIG>(env, server, instance, config, "ConfigCls", GV_instance_configuration);
}

JGVB_NATIVE(jint, instanceGetStatus)(JNIEnv* env, jclass, jstring server, jstring instance, jobject status) {
  return read_record<GV_INSTANCE_STATUS>(env, server, instance, status, "StatusCls", GV_instance_status);
}

// The $ in the class name is how JNI spells a nested class: Locks inside Instance. Record type,
// class name, read and release functions have to be changed as a set.
JGVB_NATIVE(jint, instanceGetLocks)(JNIEnv* env, jclass, jstring server, jstring instance, jobject list) {
  return list_records<GV_INSTANCE_LOCK>(env, server, instance, list, "com/tuvo/gvb/client/Instance$Locks", "locksCls",
                                        GV_instance_get_locks, GV_instance_free_locks);
}

JGVB_NATIVE(jint, instanceGetStats)(JNIEnv* env, jclass, jstring server, jstring instance, jobject list) {
  return list_records<GV_INSTANCE_STATS>(env, server, instance, list, "com/tuvo/gvb/client/Instance$Statistics",
                                         "statsCls", GV_instance_get_statistics, GV_instance_free_statistics);
}

JGVB_NATIVE(jint, instanceGetUsers)(JNIEnv* env, jclass, jstring server, jstring instance, jobject list) {
  return list_records<GV_INSTANCE_USER>(env, server, instance, list, "com/tuvo/gvb/client/Instance$Users", "usersCls",
                                        GV_instance_get_users, GV_instance_free_users);
}

JGVB_NATIVE(jint, instanceStart)
(JNIEnv* env, jclass, jstring server, jstring instance, jstring password, jstring home) {
  jgvb::Utf server_name(env, server, "cserver");
  jgvb::Utf instance_name(env, instance, "cinstance");
  jgvb::Utf secret(env, password, "cpasswd");
  jgvb::Utf home_dir(env, home, "cgvbhome");
  return GV_instance_start(home_dir.c_str(), secret.c_str());
}

// The action concerns the instance as a whole, so pid is passed as 0; instancePause,
// instanceResume and instanceKillAll do the same.
JGVB_NATIVE(jint, instanceShutdown)(JNIEnv* env, jclass, jstring server, jstring instance, jstring password) {
  return control(env, server, instance, password, GV_INSTANCE_SHUTDOWN, 0);
}

JGVB_NATIVE(jint, instancePause)(JNIEnv* env, jclass, jstring server, jstring instance, jstring password) {
  return control(env, server, instance, password, GV_INSTANCE_PAUSE, 0);
}

JGVB_NATIVE(jint, instanceResume)(JNIEnv* env, jclass, jstring server, jstring instance, jstring password) {
  return control(env, server, instance, password, GV_INSTANCE_RESUME, 0);
}

// This is the one command that names a process. The Java long, the type the listed objects use for
// their process ids, is narrowed to the 32 bits that control takes.
JGVB_NATIVE(jint, instanceKill)(JNIEnv* env, jclass, jstring server, jstring instance, jstring password, jlong pid) {
  return control(env, server, instance, password, GV_INSTANCE_STOP_SERVER, static_cast<int32_t>(pid));
}

JGVB_NATIVE(jint, instanceKillAll)(JNIEnv* env, jclass, jstring server, jstring instance, jstring password) {
  return control(env, server, instance, password, GV_INSTANCE_STOP_ALL_SERVERS, 0);
}
