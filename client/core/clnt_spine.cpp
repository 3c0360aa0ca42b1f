// The request spine: the handle check that takes a connection's per-call lock, the error
// record, the request code, the return that records the outcome and releases the lock, the
// calls that fetch the last error and a code's text from the server, and policy changes.
#include <cstdlib>
#include <cstring>

#include "core/clnt_connection.h"
#include "core/clnt_errors.h"

namespace gvb_client {

void set_error(GV_ERROR* error, int code) {
  if (!error) return;
  error->error_code = code;
  GV_error_get_string(code, error->error_text);
}

void set_call_error(GV_CONNECTION* c, GV_ERROR* error, bool* from_server, int code) {
  set_error(error, code);
  *from_server = c->call_requests > 0;
}

bool copy_field(char* field, size_t size, const char* text) {
  const size_t length = text ? std::strlen(text) : 0;
  if (length >= size) return false;
  std::memcpy(field, text ? text : "", length);
  field[length] = '\0';
  return true;
}

}  // namespace gvb_client

namespace {

using namespace gvb_client;

bool valid(const GV_CONNECTION* c) { return std::memcmp(c->tag, GV_CONNECTION_TAG, 4) == 0; }

// Drops the connection to policy 0 when the owner of its lock has gone.
void drop_to_no_policy(GV_CONNECTION* c) {
  if (c->thread_lock) GVS_ThreadLock_Destroy(c->thread_lock);
  c->thread_lock = nullptr;
  c->concurrency_policy = GV_CONCURRENCY_NONE;
}

int check_connection_lock(GV_CONNECTION* c) {
  switch (c->concurrency_policy) {
    case GV_CONCURRENCY_THREAD_BOUND: {
      const int rc = GVS_ThreadLock_Check(c->thread_lock);
      if (rc == 1) return GVB_THREAD_LOCKED;
      if (rc < 0) drop_to_no_policy(c);
      return 0;
    }
    case GV_CONCURRENCY_ONE_AT_A_TIME_FAIL: {
      const int rc = GVS_Mutex_TryLock(c->mutex);
      if (rc == GVS_MUTEX_BUSY) return GVB_CONNECTION_BUSY;
      return rc == GVS_MUTEX_ABANDONED ? 0 : rc;
    }
    case GV_CONCURRENCY_ONE_AT_A_TIME_WAIT: {
      const int rc = GVS_Mutex_Lock(c->mutex);
      return rc == GVS_MUTEX_ABANDONED ? 0 : rc;
    }
    default:
      return 0;
  }
}

// Reads the server's error record after request 0: 0, or -10.
int read_server_error(GV_CONNECTION* c, int32_t code, GV_ERROR* error) {
  error->error_code = code;
  return CH_read_long(c->channel, &error->dbms_error) == 0 &&
                 CH_read_string(c->channel, error->error_text, GV_ERROR_TEXT_SIZE) == 0 &&
                 CH_read_string(c->channel, error->dbms_text, GV_DBMS_TEXT_SIZE) == 0
             ? 0
             : GVB_NET_FAILURE;
}

}  // namespace

namespace gvb_client {

int read_ext_error(GV_CONNECTION* c, const GV_ERROR& own, bool from_server, int32_t code, const int32_t* stream_id,
                   GV_ERROR* error) {
  std::memset(error, 0, sizeof *error);
  if (own.error_code == 0) return 0;
  int rc = send_request(c, code, [&] { return !stream_id || CH_write_long(c->channel, *stream_id) == 0; });
  int32_t server_code = 0;
  if (rc == 0 && CH_read_long(c->channel, &server_code) != 0) rc = GVB_NET_FAILURE;
  if (rc == 0 && server_code != 0) rc = read_server_error(c, server_code, error);
  if (rc == 0 && (server_code == 0 || !from_server)) *error = own;
  // The record tells of the call: its code is the status the call answered, whatever code the
  // server kept with the texts (a database failure it answered as a want of a right or a lock).
  if (rc == 0) error->error_code = own.error_code;
  if (rc == 0 && error->error_text[0] == '\0') rc = GV_error_get_string(error->error_code, error->error_text);
  return rc;
}

}  // namespace gvb_client

extern "C" {

int GVS_connection_ok(GV_CONNECTION* connection) {
  if (!connection) return GVB_BAD_CONNECTION;
  if (GVS_any_connections() != 0) return GVB_NOT_STARTED;
  if (!valid(connection)) return GVB_BAD_CONNECTION;
  const int rc = check_connection_lock(connection);
  // An outermost call begins: no request of it has been sent yet.
  if (rc == 0 && connection->calls_inside.fetch_add(1) == 0) connection->call_requests = 0;
  return rc;
}

int GVS_clear_connection_error(GV_CONNECTION* connection) {
  std::memset(&connection->error, 0, sizeof connection->error);
  return 0;
}

int GVS_srvr_command(chanlsys* channel, int32_t code) {
  const int rc = CH_write_command(channel, code);
  return rc == -1 ? GVB_NET_FAILURE : rc;
}

int GVS_concurrency_unlock(GV_CONNECTION* connection) {
  connection->calls_inside.fetch_sub(1);
  const int policy = connection->concurrency_policy;
  if (policy == GV_CONCURRENCY_ONE_AT_A_TIME_FAIL || policy == GV_CONCURRENCY_ONE_AT_A_TIME_WAIT)
    return GVS_Mutex_UnLock(connection->mutex);
  return 0;
}

int GVS_connection_return(GV_CONNECTION* connection, int status) {
  if (status < 0) set_call_error(connection, &connection->error, &connection->error_from_server, status);
  GVS_concurrency_unlock(connection);
  return status;
}

int GVS_connection_get_chanlsys(GV_CONNECTION* connection, chanlsys** channel) {
  if (!connection) return -1;
  if (channel) *channel = connection->channel;
  return 0;
}

int GV_connection_get_ext_error(GV_CONNECTION* connection, GV_ERROR* error) {
  int rc = GVS_connection_ok(connection);
  if (rc != 0) return rc;
  if (!error) return GVS_connection_return(connection, GVB_INVALID_POINTER);
  return GVS_connection_return(connection, read_ext_error(connection, connection->error, connection->error_from_server,
                                                         CH_CMD_GetConnectionError, nullptr, error));
}

int GV_connection_get_error_string(GV_CONNECTION* connection, int code, char* text) {
  const char* language = std::getenv("GVB_LANG");
  if (!language) return GV_error_get_string(code, text);
  if (!text) return GVB_INVALID_POINTER;
  if (!status_has_row(code)) return GVB_INVALID_PARAM_VALUE;
  int rc = GVS_connection_ok(connection);
  if (rc != 0) return rc;
  rc = send_request(connection, CH_CMD_GetConnectionErrorString, [&] { return CH_write_long(connection->channel, code) == 0; });
  if (rc == 0) rc = read_status(connection);
  if (rc == GVB_NO_LOCALIZED_MESSAGES) {
    GV_error_get_string(code, text);
  } else if (rc == 0 && CH_read_string(connection->channel, text, GV_ERROR_TEXT_SIZE) != 0) {
    rc = GVB_NET_FAILURE;
  }
  return GVS_connection_return(connection, rc);
}

// A failed change keeps the old policy and its lock, and a change while another thread is
// inside a call on the connection is refused: that thread may hold or wait on the old lock.
int GV_connection_set_concurrency(GV_CONNECTION* connection, int policy) {
  int rc = GVS_connection_ok(connection);
  if (rc != 0) return rc;
  GVS_clear_connection_error(connection);
  if (policy < GV_CONCURRENCY_NONE || policy > GV_CONCURRENCY_ONE_AT_A_TIME_WAIT)
    return GVS_connection_return(connection, GVB_INVALID_PARAM_VALUE);
  if (policy == connection->concurrency_policy) return GVS_connection_return(connection, 0);
  if (connection->calls_inside.load() > 1) return GVS_connection_return(connection, GVB_CONNECTION_BUSY);
  if (GVS_set_concurrency_lock() != 0) return GVS_connection_return(connection, -1);

  GVS_ThreadLock* thread_lock = nullptr;
  GVS_Mutex* mutex = nullptr;
  if (policy == GV_CONCURRENCY_THREAD_BOUND) rc = GVS_ThreadLock_Create(&thread_lock);
  else if (policy != GV_CONCURRENCY_NONE)
    rc = GVS_Mutex_Create(policy == GV_CONCURRENCY_ONE_AT_A_TIME_FAIL ? GVS_MUTEX_TRYABLE : 0, nullptr, &mutex);
  if (rc != 0) {
    GVS_set_concurrency_unlock();
    return GVS_connection_return(connection, rc);
  }
  // The old lock is released and goes; the new one takes its place.
  GVS_concurrency_unlock(connection);
  if (connection->thread_lock) GVS_ThreadLock_Destroy(connection->thread_lock);
  if (connection->mutex) GVS_Mutex_Destroy(connection->mutex);
  connection->thread_lock = thread_lock;
  connection->mutex = mutex;
  connection->concurrency_policy = policy;
  GVS_set_concurrency_unlock();
  return 0;
}

}  // extern "C"
