// The listener road: two connect requests over TCP, the reply that names the server's channel,
// and the socket the connection keeps.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/clnt_roads.h"
#include "system/gvs_scramble.h"
#include "system/listener_conn.h"

namespace gvb_client {

namespace {

constexpr const char* kPlatform = "Linux";
constexpr int kOperatingSystemLogin = 5;
constexpr const char* kNullUser = "null=user";

int send_connect_request(int socket, int32_t release, const char* host, const char* database, const char* user,
                         const char* key, open_res* reply) {
  req4io request{};
  request.request_type = GVB_REQUEST_CONNECT;
  request.platform = const_cast<char*>(kPlatform);
  request.host_name = const_cast<char*>(host);
  request.database = const_cast<char*>(database);
  request.flags = 0;
  request.user.user_name = const_cast<char*>(user);
  request.user.second_value = const_cast<char*>(key);
  request.protocol_release = release;
  if (GVS_send_xdr_request(socket, &request) != 0) return GVB_NET_FAILURE;
  *reply = open_res{};
  const int rc = GVS_retrieve_xdr_result(socket, reply);
  return rc != 0 ? rc : reply->status;
}

// The connection's socket sends each request at once: a short request after a row buffer would
// otherwise wait for the server's delayed acknowledgement of the buffer's tail.
void send_without_delay(int socket) {
  const int on = 1;
  setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// A new socket to the port the listener's reply names: 0 with the socket, or -10.
int connect_new_socket(const char* server, int32_t port, int* out) {
  sockaddr_in address{};
  int length = 0;
  if (GVS_make_inet_socket_addr(htons(static_cast<uint16_t>(port)), server, &address, &length) != 0)
    return GVB_NET_FAILURE;
  const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) {
    std::fprintf(stderr, "%s: errno = %d\n", "SOCKET", errno);
    return GVB_NET_FAILURE;
  }
  if (connect(s, reinterpret_cast<sockaddr*>(&address), static_cast<socklen_t>(length)) != 0) {
    std::fprintf(stderr, "%s: errno = %d\n", "CLNT CAN'T CONNECT TO SRVR", errno);
    close(s);
    return GVB_NET_FAILURE;
  }
  send_without_delay(s);
  *out = s;
  return 0;
}

}  // namespace

bool charset_variable_allowed(const char* name) {
  for (const char* allowed : {"NLS_LANG", "DB2CODEPAGE", "LC_ALL", "LC_CTYPE", "LANG"})
    if (std::strcmp(name, allowed) == 0) return true;
  return false;
}

int connect_to_server(GV_CONNECTION* c, const char* server, const char* instance, const char* database,
                      const char* host, const char* channel_name, GV_ERROR* error, RoadResult* out) {
  int sock = -1;
  int rc = GVS_connect_to_rizez(server, instance, &sock);
  if (rc != 0) return rc;
  open_res reply{};
  rc = send_connect_request(sock, GVB_PROTOCOL_RELEASE, host, database, c->user_name, channel_name, &reply);
  if (rc == GVB_PROTOCOL_UNSUPPORTED) {
    close(sock);
    rc = GVS_connect_to_rizez(server, instance, &sock);
    if (rc != 0) return rc;
    rc = send_connect_request(sock, GVB_PROTOCOL_RELEASE_OLD, host, database, c->user_name, channel_name, &reply);
    out->old_protocol = rc == 0;
  }
  if (rc != 0) {
    close(sock);
    return rc;
  }

  // "<variable>^<mode> <service>": the character-set variable, the login mode, the service.
  int mode = 0;
  char service[GVB_HANDSHAKE_STRING_BOUND] = {0};
  if (char* caret = std::strchr(reply.text1, '^')) {
    if (std::sscanf(caret + 1, "%d %255s", &mode, service) < 2) service[0] = '\0';
    *caret = '\0';
  }
  const char* charset = reply.text1[0] && charset_variable_allowed(reply.text1) ? std::getenv(reply.text1) : nullptr;
  const char* language = std::getenv("GVB_LANG");
  std::string database_field = database;
  if (charset && *charset) database_field += std::string(";") + charset;
  else if (language && *language) database_field += ";";
  if (language && *language) database_field += std::string(";") + language;

  std::string user = c->user_name;
  if (user.empty()) {
    // Logging in as the operating-system user through the listener's pipes has no counterpart
    // here: such a listener is refused as a bad login.
    if (service[0] && mode == kOperatingSystemLogin) {
      close(sock);
      return GVB_BAD_LOGIN_USER;
    }
    user = kNullUser;
  }
  // An empty password travels as an empty key: no password, never a stand-in text.
  std::vector<char> key(std::strlen(c->password) + 11, '\0');
  if (GVS_string_mem2net(c->password, key.data()) < 0) {
    close(sock);
    return GVB_INVALID_PARAM_VALUE;
  }
  rc = send_connect_request(sock, out->old_protocol ? GVB_PROTOCOL_RELEASE_OLD : GVB_PROTOCOL_RELEASE, host,
                            database_field.c_str(), user.c_str(), key.data(), &reply);
  explicit_bzero(key.data(), key.size());
  if (rc != 0) {
    // The status's own text, unless the listener sent one (the DBMS message of -51).
    set_error(error, rc);
    error->dbms_error = reply.dbms_error;
    if (reply.text1[0] != '\0') copy_field(error->error_text, GV_ERROR_TEXT_SIZE, reply.text1);
    copy_field(error->dbms_text, GV_DBMS_TEXT_SIZE, reply.text2);
    close(sock);
    return rc;
  }

  c->server_pid = reply.server_pid;
  c->socket_channel_kind = reply.channel_layout;
  switch (reply.channel_kind) {
    case 1:
      send_without_delay(sock);
      out->socket = sock;
      return 0;
    case 2:
    case 3:
      close(sock);
      rc = connect_new_socket(server, reply.port1, &out->socket);
      if (rc != 0) set_error(error, rc);
      return rc;
    case 4:
      close(sock);
      out->shared_memory = true;
      return 0;
    default:  // a channel this client cannot take
      close(sock);
      return GVB_NET_FAILURE;
  }
}

}  // namespace gvb_client
