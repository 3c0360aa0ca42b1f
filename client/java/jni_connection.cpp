// Connection natives: open (with the waiting concurrency policy, so Java threads may share a
// connection) and close a connection, its release record and the server's clock.
#include <cstdio>
#include <cstring>

#include "java/jni_support.h"

using namespace jgvb;

namespace {

// The release record of a connection: the client's status.
int release_of(jlong conn, RELEASE* release) {
  return GV_connection_get_release(handle_in<GV_CONNECTION*>(conn), release);
}

// One integer field of the release record into out[0].
template <int32_t RELEASE::*field>
jint release_field(JNIEnv* env, jintArray out, jlong conn) {
  if (!room(env, out, 1, "out")) return kShortArray;
  RELEASE release{};
  const int rc = release_of(conn, &release);
  if (rc == 0) put(env, out, release.*field);
  return rc;
}

}  // namespace

JGVB_NATIVE(jint, connectionNew)(JNIEnv* env, jclass, jstring server, jstring instance, jstring database, jstring user,
                                 jstring password, jlongArray out) {
  int rc = kShortArray;
  {
    const Utf cserver(env, server, "cserver"), cinstance(env, instance, "cinstance"),
        cdatabase(env, database, "cdatabase"), cusername(env, user, "cusername"), cpassword(env, password, "cpassword");
    if (room(env, out, 1, "out")) {
      GV_ERROR error{};
      GV_CONNECTION* conn = nullptr;
      rc = GV_connection_create(cserver.c_str(), cinstance.c_str(), cdatabase.c_str(), cusername.c_str(),
                                cpassword.c_str(), &error, &conn);
      if (rc == 0) put(env, out, handle_out(conn));
      if (rc == 0) rc = GV_connection_set_concurrency(conn, GV_CONCURRENCY_ONE_AT_A_TIME_WAIT);
    }
  }
  std::fprintf(stderr, "Java_com_tuvo_gvb_client_API_connectionNew: ok=%d\n", rc);
  return rc;
}

JGVB_NATIVE(jint, connectionFin)(JNIEnv*, jclass, jlong conn) {
  GV_connection_free(handle_in<GV_CONNECTION*>(conn));
  return 0;
}

JGVB_NATIVE(jint, connectionRelMajor)(JNIEnv* env, jclass, jintArray out, jlong conn) {
  return release_field<&RELEASE::major>(env, out, conn);
}
JGVB_NATIVE(jint, connectionRelMinor)(JNIEnv* env, jclass, jintArray out, jlong conn) {
  return release_field<&RELEASE::minor>(env, out, conn);
}
JGVB_NATIVE(jint, connectionRelFix)(JNIEnv* env, jclass, jintArray out, jlong conn) {
  return release_field<&RELEASE::bug>(env, out, conn);
}
JGVB_NATIVE(jint, connectionRelRelease)(JNIEnv* env, jclass, jintArray out, jlong conn) {
  return release_field<&RELEASE::protocol_release>(env, out, conn);
}

// The description's bytes without the terminator from out[0]; an array shorter than the text
// gets nothing and -66.
JGVB_NATIVE(jint, connectionRelDescription)(JNIEnv* env, jclass, jbyteArray out, jlong conn) {
  const jsize available = length(env, out, "out");
  RELEASE release{};
  const int rc = release_of(conn, &release);
  if (rc != 0) return rc;
  const size_t n = strnlen(release.desc, sizeof release.desc);
  if (static_cast<size_t>(available) < n) return kShortArray;
  put(env, out, std::span<const jbyte>(reinterpret_cast<const jbyte*>(release.desc), n));
  return 0;
}

JGVB_NATIVE(jint, connectionServerTime)(JNIEnv*, jclass, jlong conn) {
  return GV_connection_get_server_time(handle_in<GV_CONNECTION*>(conn));
}
