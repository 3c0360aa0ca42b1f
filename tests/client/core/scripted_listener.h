// A scripted listener on a loopback port that speaks the connect handshake as the Parts give it
// byte for byte (framed XDR requests and replies), and then, as the server it claims to have
// started, the first exchange and the requests a test scripts. Every wait is bounded.
#ifndef GVB_TEST_SCRIPTED_LISTENER_H
#define GVB_TEST_SCRIPTED_LISTENER_H

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <rpc/xdr.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "system/ch_records.h"
#include "system/chanlsys.h"
#include "system/gvb_records.h"
#include "system/listener_conn.h"
#include "system/xdr_records.h"

namespace client_test {

constexpr int kWaitMs = 30000;

// One decoded connect request.
struct Request {
  int32_t type = 0, flags = 0, release = 0;
  std::string platform, host, database, user, key;
};

class ScriptedListener {
 public:
  using Script = std::function<void(ScriptedListener&)>;

  explicit ScriptedListener(Script script) {
    listening_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    EXPECT_EQ(bind(listening_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(getsockname(listening_, reinterpret_cast<sockaddr*>(&address), &length), 0);
    EXPECT_EQ(listen(listening_, 8), 0);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this, script] { script(*this); });
  }
  ~ScriptedListener() {
    thread_.join();
    if (channel) CH_destroy(channel);
    for (int s : sockets_) close(s);
    close(listening_);
  }
  // The instance argument that finds this listener.
  std::string instance() const { return "port:" + std::to_string(port_); }

  // The next client on the listening port: the socket, or -1 after the wait.
  int accept_client() { return accept_on(listening_); }
  int accept_on(int listening) {
    pollfd p{listening, POLLIN, 0};
    if (poll(&p, 1, kWaitMs) <= 0) return -1;
    const int s = accept(listening, nullptr, nullptr);
    if (s >= 0) sockets_.push_back(s);
    return s;
  }
  // A second listening port for a server that asks the client to connect anew.
  int listen_again(int* port) {
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address);
    getsockname(s, reinterpret_cast<sockaddr*>(&address), &length);
    listen(s, 1);
    sockets_.push_back(s);
    *port = ntohs(address.sin_port);
    return s;
  }

  // Reads one framed request: false on a short read or a body that does not decode.
  bool read_request(int s, Request* out) {
    char head[4];
    if (!read_all(s, head, 4)) return false;
    XDR x;
    xdrmem_create(&x, head, 4, XDR_DECODE);
    int32_t length = 0;
    xdr_int32_t(&x, &length);
    xdr_destroy(&x);
    if (length <= 0 || length > 1024) return false;
    std::vector<char> body(length);
    if (!read_all(s, body.data(), length)) return false;
    char fields[5][GVB_HANDSHAKE_STRING_BOUND + 1] = {};
    req4io r{};
    r.platform = fields[0];
    r.host_name = fields[1];
    r.database = fields[2];
    r.user.user_name = fields[3];
    r.user.second_value = fields[4];
    xdrmem_create(&x, body.data(), static_cast<u_int>(length), XDR_DECODE);
    const bool decoded = xdr_req4io(&x, &r);
    xdr_destroy(&x);
    if (!decoded) return false;
    *out = Request{r.request_type, r.flags, r.protocol_release, r.platform, r.host_name, r.database,
                   r.user.user_name, r.user.second_value};
    requests.push_back(*out);
    return true;
  }
  // Sends a reply in the full form.
  bool send_reply(int s, open_res reply) {
    char body[GVB_XDR_REPLY_BUFFER_SIZE];
    XDR x;
    xdrmem_create(&x, body, sizeof body, XDR_ENCODE);
    const bool encoded = xdr_open_res(&x, &reply);
    const int32_t length = static_cast<int32_t>(xdr_getpos(&x));
    xdr_destroy(&x);
    char head[4];
    xdrmem_create(&x, head, 4, XDR_ENCODE);
    int32_t word = length;
    xdr_int32_t(&x, &word);
    xdr_destroy(&x);
    return encoded && write(s, head, 4) == 4 && write(s, body, length) == length;
  }
  static open_res status_reply(int32_t status, const char* text1 = "", const char* text2 = "") {
    open_res r{};
    r.status = status;
    r.server_status = status;
    snprintf(r.text1, sizeof r.text1, "%s", text1);
    snprintf(r.text2, sizeof r.text2, "%s", text2);
    return r;
  }
  // Reply 1 as the listener of a DB2 instance gives it.
  bool send_first_reply(int s) { return send_reply(s, status_reply(0, "NLS_LANG^8 tuvo_gvb")); }

  // The server's side after a successful handshake: the first exchange on the channel.
  bool first_exchange(int32_t release_number = 81100, int32_t maxblob = 777, int32_t pool = 5) {
    RELEASE release{8, 1, 1, "8.1.1 (scripted) DB2/Extended", release_number};
    return CH_write_release(channel, &release) == 0 && CH_write_long(channel, maxblob) == 0 &&
           (release_number < 80000 || CH_write_long(channel, pool) == 0) && CH_flush(channel) == 0;
  }
  // The handshake up to a server on the accepted socket (kind 1), then the first exchange.
  bool serve_on_socket(int32_t release = 81100, int32_t pid = 4242) {
    const int s = accept_client();
    Request r;
    open_res reply = status_reply(0);
    reply.server_pid = pid;
    reply.channel_kind = 1;
    if (s < 0 || !read_request(s, &r) || !send_first_reply(s) || !read_request(s, &r) || !send_reply(s, reply))
      return false;
    int socket = s;
    channel = CH_create(CH_SOCKET, release < 80000, &socket);
    return channel && first_exchange(release);
  }
  // The next request code, or -1.
  int32_t next_command() {
    int32_t code = -1;
    return CH_read_command(channel, &code) == 0 ? code : -1;
  }
  bool answer(int32_t status) { return CH_write_long(channel, status) == 0 && CH_flush(channel) == 0; }

  std::vector<Request> requests;
  chanlsys* channel = nullptr;

 private:
  static bool read_all(int s, char* buffer, int count) {
    for (int got = 0; got < count;) {
      pollfd p{s, POLLIN, 0};
      if (poll(&p, 1, kWaitMs) <= 0) return false;
      const ssize_t n = read(s, buffer + got, count - got);
      if (n <= 0) return false;
      got += static_cast<int>(n);
    }
    return true;
  }
  int listening_ = -1;
  int port_ = 0;
  std::vector<int> sockets_;
  std::thread thread_;
};

}  // namespace client_test

#endif
