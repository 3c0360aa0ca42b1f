// The connection record of the client library and the request spine every connection call
// follows: handle check with the per-call lock, error record cleared, request, status, results,
// and the return that records the outcome and releases the lock.
#ifndef GVB_CLNT_CONNECTION_H
#define GVB_CLNT_CONNECTION_H

#include <stdint.h>

#include <atomic>

#include "core/clnt_locks.h"
#include "system/chanlsys.h"
#include "system/gvb_query_records.h"
#include "system/gvb_records.h"
#include "system/gvb_status.h"
#include "system/gvs_filter.h"
#include "system/strm_buf.h"
#include "include/gvb81.h"

#define GV_CONNECTION_TAG "Vov"
#define GV_CONNECTION_FREED_TAG "!!!"
#define GV_DIRECT_SETTING_SLOTS 20
#define GV_SERVER_SETTING_SLOTS 10

/* Status codes of the client core. */
#define GVB_NOT_STARTED (-5)
#define GVB_BAD_LOGIN_USER (-9)
#define GVB_BAD_CONNECTION (-92)
#define GVB_NO_HOME (-95)
#define GVB_BAD_HOME_PATH (-106)
#define GVB_BAD_PATH (-269)
#define GVB_NO_MUTEXES (-109)
#define GVB_THREAD_LOCKED (-110)
#define GVB_CONNECTION_BUSY (-111)
#define GVB_NOT_IMPLEMENTED (-83)
#define GVB_SERVER_LIBRARY_NOT_LOADED (-324)
#define GVB_NOT_SUPPORTED_FUNCTION (-1008)
#define GVB_FUNCTION_ID_RANGE (-1009)
#define GVB_NO_LOCALIZED_MESSAGES (-1011)
#define GVB_NO_TRACE (-214)
#define GVB_APPLICATION_ID_REFUSED (-501)

struct GV_CONNECTION {
  char tag[4];
  int32_t socket;
  int32_t server_pid;
  int32_t socket_channel_kind;
  chanlsys* channel;
  void* streams;
  char server_name[GV_NAME_SIZE];
  char instance_name[GV_NAME_SIZE];
  char user_name[GV_NAME_SIZE];
  char password[GV_NAME_SIZE];
  RELEASE server_release;
  int32_t concurrency_policy;
  GVS_ThreadLock* thread_lock;
  GVS_Mutex* mutex;
  int32_t max_blob_size;
  int32_t stream_pool_size;
  GV_ERROR error;
  int32_t sql_info_count;
  char (*sql_info)[GV_INFO_STRING_SIZE];
  int32_t keyword_info_count;
  char (*keyword_info)[GV_INFO_STRING_SIZE];
  int32_t setting_count;
  char** settings;
  // Calls inside the spine right now, over all threads: a policy change waits for none.
  std::atomic<int32_t> calls_inside;
  // Requests the outermost call inside the spine has sent so far, and whether the call whose
  // failure the error record holds had sent any: a call refused before it asked the server
  // anything owns its record, whatever the server still holds of an earlier request.
  int32_t call_requests;
  bool error_from_server;
  // A direct connection's server thread and what it was started with.
  struct DirectServer* direct_server;
  // The prepared shared-memory transport until the channel takes it.
  struct shm_transport* shm_transport;
  // Fields the layer calls keep (shape-attribute names, layer list) join here when they come.
  // The administration calls' caches (layer list and its stamp, shape-attribute names, naming
  // rules): made on their first use, released with the connection through their own call.
  struct AdminCaches* admin_caches;
  void (*admin_caches_free)(struct AdminCaches* caches);
  // Streams: frees the memory of the connection's streams (set by the first stream).
  void (*free_streams)(GV_CONNECTION* connection);
  // Streams: sends (commit) or drops their buffered rows before a transaction ends; 0 or the
  // first failure (set by the first stream).
  int (*end_stream_rows)(GV_CONNECTION* connection, int commit);
  // Streams: before the server is asked to end, sends the buffered rows of every buffering
  // write stream and gives back the streams' blocks of row ids (set by the first stream).
  void (*settle_streams)(GV_CONNECTION* connection);
  // Naming rules of the DBMS (request 180): flags (bit 0 once known), the two separators.
  int32_t qualify_flags;
  char database_separator;
  char owner_separator;
};

extern "C" {
/* The spine (each name as the request pattern calls it). */
int GVS_connection_ok(GV_CONNECTION* connection);
int GVS_clear_connection_error(GV_CONNECTION* connection);
int GVS_srvr_command(chanlsys* channel, int32_t code);
int GVS_connection_return(GV_CONNECTION* connection, int status);
int GVS_concurrency_unlock(GV_CONNECTION* connection);
int GVS_connection_get_chanlsys(GV_CONNECTION* connection, chanlsys** channel);
void GVS_connections_free_all(void);
int GVS_ssa_connection_create(GV_CONNECTION** connection, GV_ERROR* error, RELEASE release, int32_t max_blob_size);
/* The id the process's registry gives a live connection (ids are never reused): 0 and the id,
   or -92 for a connection that is not live. */
int GVS_connection_live_id(const GV_CONNECTION* connection, uint64_t* id);
}

namespace gvb_client {

// The live list: push and remove under the connection mutex; 0 or the lock's error.
int register_connection(GV_CONNECTION* connection);
int unregister_connection(GV_CONNECTION* connection);
// Frees the record and what it holds; its channel is destroyed without talking to the server.
void free_connection_record(GV_CONNECTION* connection);
// The last error of a connection or stream (stream_id given) into error: zero when the handle's
// own record holds none; else the server's record (request code), or the handle's own when the
// server holds none or the failed call sent no request (from_server false: the server's record
// then tells of an earlier request); a text from the table when it came without one. Its code
// is always the handle's own, the status the failed call answered. 0 or the failure.
int read_ext_error(GV_CONNECTION* c, const GV_ERROR& own, bool from_server, int32_t code, const int32_t* stream_id,
                   GV_ERROR* error);
// Records the failure of the current call in the handle's record (set_error), noting whether the
// call had asked the server anything.
void set_call_error(GV_CONNECTION* c, GV_ERROR* error, bool* from_server, int code);
// Fills the error record with a code and its table text.
void set_error(GV_ERROR* error, int code);
// Copies a text into a fixed field; false (and the field untouched) when it does not fit.
bool copy_field(char* field, size_t size, const char* text);
template <size_t N>
bool copy_field(char (&field)[N], const char* text) {
  return copy_field(field, N, text);
}

// A request on the connection's channel: the code, then what write() sends; 0 or -10.
template <typename Write>
int send_request(GV_CONNECTION* c, int32_t code, Write write) {
  ++c->call_requests;
  int rc = GVS_srvr_command(c->channel, code);
  if (rc != 0) return rc;
  if (!write() || CH_flush(c->channel) != 0) return GVB_NET_FAILURE;
  return 0;
}
inline int send_request(GV_CONNECTION* c, int32_t code) {
  return send_request(c, code, [] { return true; });
}
// Reads the long status that follows a request: the status, or -10.
inline int read_status(GV_CONNECTION* c) {
  int32_t status = 0;
  return CH_read_long(c->channel, &status) == 0 ? status : GVB_NET_FAILURE;
}

// One connection call on the spine: handle check, error record cleared, argument check, the
// request with its arguments, the status, the results after status 0, the return.
template <typename Check, typename Write, typename Read>
int spine_call(GV_CONNECTION* c, Check check, int32_t code, Write write, Read read) {
  int rc = GVS_connection_ok(c);
  if (rc != 0) return rc;
  GVS_clear_connection_error(c);
  rc = check();
  if (rc == 0) rc = send_request(c, code, write);
  if (rc == 0) rc = read_status(c);
  if (rc == 0) rc = read();
  return GVS_connection_return(c, rc);
}
inline int no_check() { return 0; }
inline bool no_arguments() { return true; }
inline int no_results() { return 0; }

}  // namespace gvb_client

#endif
