// The connection-level services of a server: its database instance, the connection to its one
// client and the answer to its parent, request statuses, the end of the connection, and the
// user transactions.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "svrsys/catalog/catalog_logfiles.h"
#include "svrsys/db_stamps.h"
#include "svrsys/db_core.h"
#include "svrsys/db_instance.h"
#include "svrsys/db_layer.h"
#include "svrsys/db_trans.h"
#include "system/listener_conn.h"
#include "system/lo_pipe.h"
#include "tendr/obj_id_batches.h"
#include "tendr/obj_layers.h"
#include "tendr/obj_registry.h"
#include "tendr/stream_write.h"
#include "tendr/tendr_server.h"
#include "tendr/tendr_stream.h"

namespace {

int parent_write(int pipe, int32_t value, const char* failure) {
  if (LO_write_long(pipe, value) == 0) return 0;
  std::fputs(failure, stderr);
  return -1;
}

// Who may connect to a server's own socket: the client that asked the listener for the server.
// From the client's connection to the listener (handed to us, still open while we start) come
// its address and, for a process of this host, the account that owns its socket. A parent that
// hands no connection names the client's host alone; a local peer must then be of our account.
struct ExpectedClient {
  bool from_connection = false;
  in_addr address{};
  long owner = -1;
};

ExpectedClient expected_client(int handed_socket) {
  ExpectedClient c;
  sockaddr_in peer{};
  socklen_t length = sizeof peer;
  if (handed_socket <= 0 || getpeername(handed_socket, reinterpret_cast<sockaddr*>(&peer), &length) != 0 ||
      peer.sin_family != AF_INET)
    return c;
  c.from_connection = true;
  c.address = peer.sin_addr;
  c.owner = GVS_local_peer_owner(handed_socket);
  close(handed_socket);  // the listener answers the client on its own copy
  return c;
}

// Whether a socket's peer is one of the addresses of the client's host.
bool peer_on_host(const in_addr& peer_address, const char* host) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host && *host ? host : "localhost", nullptr, &hints, &found) != 0) return false;
  bool match = false;
  for (addrinfo* a = found; a && !match; a = a->ai_next)
    match = reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr.s_addr == peer_address.s_addr;
  freeaddrinfo(found);
  return match;
}

// Whether the process that connected is the expected client: its address, and on this host the
// account that owns its socket (another local account never takes over the client's session;
// a local owner that cannot be told lets no one in).
bool peer_is_client(int socket, const ExpectedClient& expected, const char* host) {
  sockaddr_in peer{};
  socklen_t length = sizeof peer;
  if (getpeername(socket, reinterpret_cast<sockaddr*>(&peer), &length) != 0 || peer.sin_family != AF_INET) return false;
  const long owner = GVS_local_peer_owner(socket);
  if (expected.from_connection)
    return peer.sin_addr.s_addr == expected.address.s_addr && owner != -1 && owner == expected.owner;
  if (!peer_on_host(peer.sin_addr, host)) return false;
  return owner == GVB_PEER_ON_OTHER_HOST || owner == static_cast<long>(geteuid());
}

int socket_failure(const char* what, int listener) {
  std::fprintf(stderr, "%s: errno = %d\n", what, errno);
  if (listener >= 0) close(listener);
  return GVB_NET_FAILURE;
}

}  // namespace

int instance_connect(server_handle* s, const char* user, const char* password, const char* database,
                     const char* admin_database) {
  if (const char* semicolon = std::strchr(database, ';')) {
    s->client_named_codepage = 1;
    CODEPAGE_RECORD native{};
    CODEPAGE_get(&native, 1);
    CODEPAGE_svrcpginit(semicolon + 1, native.native_id, native.native_class, native.native_name, DB_dbms_get_id(),
                        &s->client_codepage);
  } else {
    CODEPAGE_get(&s->client_codepage, 1);
  }
  // A login always names its user and gives a password: the database never falls back on the
  // server process's own identity.
  if (!user || !*user || !password || !*password) {
    std::fprintf(stderr, "CAN'T OPEN INSTANCE: %s.\n", s->instance_name);
    s->xerr = DB_XERR{};
    s->xerr.error_code = DB_BAD_LOGIN;
    return DB_BAD_LOGIN;
  }
  DB_INSTANCE_CONFIG config{};
  connection_config_fill(s, &config);
  std::snprintf(config.admin_database, sizeof config.admin_database, "%s", admin_database ? admin_database : "");
  int rc = DB_instance_open(database, user, password, &config, &s->instance);
  if (rc != 0) {
    std::fprintf(stderr, "CAN'T OPEN INSTANCE: %s.\n", s->instance_name);
    s->xerr = DB_instance_get_xerr(nullptr);
    s->instance = nullptr;
    return rc;
  }
  s->database_open = 1;
  rc = DB_trans_def_start(s->instance);
  if (rc != 0) {
    std::fprintf(stderr, "CAN'T START DEFAULT TRANS (%d)\n", rc);
    connection_error_capture(s);
    return rc;
  }
  // The changes of every connection, whichever road made them, are read by their stamps: from
  // the instance's stamp page when its listener keeps one, else from the catalogue.
  db_stamps_use_home(s->home);
  return 0;
}

int parent_write_status(server_handle* s, int pipe, int32_t status, int32_t port, int32_t second) {
  if (parent_write(pipe, status, status == 0 ? "Error Writing Status to Parent\n" : "Error Writing Error Code to Parent\n"))
    return -1;
  if (status != 0) return 0;
  if (parent_write(pipe, port, "Error Writing Port ID to Parent\n") ||
      parent_write(pipe, second, "Error Writing Port ID to Parent\n"))
    return -1;
  const int32_t pid = static_cast<int32_t>(getpid());
  return parent_write(pipe, pid, "Error Writing PID to Parent\n");
}

int parent_write_user(server_handle* s, int pipe) {
  if (LO_write_string(pipe, s->converted_user[0] ? s->converted_user : TENDR_NULL_USER) == 0) return 0;
  std::fputs("Error Writing converted username to Parent\n", stderr);
  return -1;
}

int parent_write_dbms_error(int pipe, const DB_XERR* xerr) {
  if (parent_write(pipe, xerr ? xerr->dbms_code : 0, "Error Writing Extended Error to Parent\n")) return -1;
  const char* message = xerr && xerr->message[0] ? xerr->message : "Unknown error";
  const char* text = xerr && xerr->second_text[0] ? xerr->second_text : "No extended error.";
  if (LO_write_string(pipe, message) != 0 || LO_write_string(pipe, text) != 0) {
    std::fputs("Error Writing Error Message to Parent\n", stderr);
    return -1;
  }
  return 0;
}

int client_attach(server_handle* s, int answer_pipe, int inherited_socket) {
  if (s->connection_kind == TENDR_SHARED_MEMORY || s->connection_kind == TENDR_THREADED) {
    if (parent_write_status(s, answer_pipe, 0, 0, 0) != 0 || parent_write_user(s, answer_pipe) != 0)
      server_exit(TENDR_EXIT_PARENT);
    return 0;
  }
  const int rc = client_connect(s, 0, inherited_socket, answer_pipe);
  if (rc != 0 && s->client_socket > 0) {
    close(s->client_socket);
    s->client_socket = 0;
  }
  return rc;
}

namespace {

// Each answer ends with a flush of the channel: it goes out at once rather than waiting for
// the acknowledgement of the last one (a row buffer's tail would otherwise wait for the
// client's delayed acknowledgement).
void send_without_delay(int socket) {
  const int on = 1;
  setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

}  // namespace

int client_connect(server_handle* s, int port_word, int inherited_socket, int answer_pipe) {
  if (s->connection_kind == TENDR_INHERITED_SOCKET) {
    send_without_delay(inherited_socket);
    if (parent_write_status(s, answer_pipe, 0, -1, port_word) != 0 || parent_write_user(s, answer_pipe) != 0)
      server_exit(TENDR_EXIT_PARENT);
    s->client_socket = inherited_socket;  // used once the parent has handed it over (tendr_main)
    return 0;
  }
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0) {
    socket_failure("SOCKET", -1);
    parent_write(answer_pipe, GVB_NET_FAILURE, "Error Writing Error Code to Parent\n");
    return GVB_NET_FAILURE;
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  address.sin_port = 0;
  socklen_t length = sizeof address;
  const char* step = nullptr;
  if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) step = "BIND";
  else if (getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) step = "BIND";
  else if (listen(listener, 2) != 0) step = "LISTEN";
  if (step) {
    socket_failure(step, listener);
    parent_write(answer_pipe, GVB_NET_FAILURE, "Error Writing Error Code to Parent\n");
    return GVB_NET_FAILURE;
  }
  const ExpectedClient expected = expected_client(inherited_socket);
  const int32_t port = s->connection_kind == TENDR_OWN_SOCKET_REPORTED ? ntohs(address.sin_port) : 0;
  if (parent_write_status(s, answer_pipe, 0, port, port_word) != 0 || parent_write_user(s, answer_pipe) != 0) {
    close(listener);
    server_exit(TENDR_EXIT_PARENT);
  }
  // Only the client's own host is let in, once; others are turned away until the time-out.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(s->accept_timeout > 0 ? s->accept_timeout : 0);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      close(listener);
      return TENDR_CLIENT_TIMEOUT;
    }
    fd_set ready;
    FD_ZERO(&ready);
    FD_SET(listener, &ready);
    timeval wait{static_cast<time_t>(left.count() / 1000000), static_cast<suseconds_t>(left.count() % 1000000)};
    const int n = select(listener + 1, &ready, nullptr, nullptr, &wait);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      std::fprintf(stderr, "%s: errno = %d\n", "SELECT", errno);
      std::fprintf(stderr, "Errno = %d\n", errno);
      close(listener);
      return GVB_NET_FAILURE;
    }
    if (n == 0) continue;
    const int client = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) {
      std::fprintf(stderr, "%s: errno = %d\n", "ACCEPT", errno);
      std::fprintf(stderr, "Errno = %d\n", errno);
      close(listener);
      return GVB_NET_FAILURE;
    }
    if (!peer_is_client(client, expected, s->client_host)) {
      close(client);
      continue;
    }
    close(listener);
    send_without_delay(client);
    s->client_socket = client;
    return 0;
  }
}

void send_status(chanlsys* channel, int32_t status) {
  if (CH_write_long(channel, db_lock_wait_answer(status)) == 0 && CH_flush(channel) == 0) return;
  status_write_failed(errno);
}

void status_write_failed(int error) {
  // A client that is gone ends the server at once.
  if (error == ECONNRESET || error == ECONNABORTED || error == ENETRESET || error == EPIPE) server_exit(TENDR_EXIT_PARENT);
  std::fputs("Error writing return code to client\n", stderr);
}

int connection_cleanup(server_handle* s) {
  if (s->database_open) stream_list_free(s);
  if (s->database_open) DB_log_end(s->instance);
  // The ids the connection drew and did not hand out go back while nobody drew after them.
  if (s->database_open) id_batches_give_back(s);
  if (s->client_socket > 0) {
    close(s->client_socket);
    s->client_socket = 0;
  }
  if (s->shm) {
    // The process entry stays: the listener finds the server's locks by it at the server's end
    // and frees both.
    SM_server_close(s->shm);
    s->shm = nullptr;
    s->pinfo = nullptr;
  }
  if (s->database_open) {
    DB_instance_close(s->instance);
    s->instance = nullptr;
    s->database_open = 0;
  }
  if (s->channel) {
    CH_destroy(s->channel);
    s->channel = nullptr;
  }
  registry_cache_free(s->registry);
  s->registry = nullptr;
  layer_feature_ids_free(s);
  return 0;
}

DB_XERR* connection_error_get(server_handle* s, DB_XERR* out) {
  *out = s->xerr;
  return out;
}

void connection_error_capture(server_handle* s) { s->xerr = DB_instance_get_xerr(s->instance); }

int user_trans_begin(server_handle* s) {
  if (s->readonly) return s->readonly_code;
  if (s->user_transaction) return GVB_TRANSACTION_OPEN;
  const int rc = DB_trans_user_start(s->instance);
  s->user_transaction = rc == 0;
  if (rc != 0) connection_error_capture(s);
  return rc;
}

namespace {
int user_trans_end(server_handle* s, int (*end)(DB_INSTANCE*)) {
  if (s->readonly) {
    s->user_transaction = 0;
    return s->readonly_code;
  }
  stream_inserts_wait(s);  // buffered rows on their way belong to the transaction that ends
  const int rc = end(s->instance);
  if (rc != 0) connection_error_capture(s);
  s->user_transaction = 0;
  return rc;
}
}  // namespace

int user_trans_commit(server_handle* s) { return user_trans_end(s, DB_trans_user_commit); }
int user_trans_rollback(server_handle* s) { return user_trans_end(s, DB_trans_user_rollback); }

int set_autocommit(server_handle* s, int32_t rows) {
  if (s->readonly) return s->readonly_code;
  return DB_trans_set_autocommit(s->instance, rows);
}
