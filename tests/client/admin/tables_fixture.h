// A connection to a scripted server for the table, layer, registration and name calls: the
// server answers each request code with the handler a test gives for it and records every
// code it was sent, so a test sees what went over the wire and what did not.
#ifndef GVB_TEST_TABLES_FIXTURE_H
#define GVB_TEST_TABLES_FIXTURE_H

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "client/core/scripted_listener.h"
#include <gvb81.h>

namespace tables_test {

using client_test::Request;
using client_test::ScriptedListener;

class ScriptedTables : public ::testing::Test {
 public:
  using Handler = std::function<void(ScriptedListener&)>;

 protected:
  // Connects to a scripted server of the release that serves requests with the handlers
  // until the connection ends. The server has no error record of its own: a request for it
  // answers 0 (the client's record stands) and is not recorded.
  void start(std::map<int32_t, Handler> handlers = {}, int32_t release = 81100) {
    listener_ = std::make_unique<ScriptedListener>([this, handlers, release](ScriptedListener& l) {
      ASSERT_TRUE(handshake(l, release));
      for (int32_t code = l.next_command(); code >= 0 && code != CH_CMD_Shutdown; code = l.next_command()) {
        if (code == CH_CMD_GetConnectionError) {
          l.answer(0);
          continue;
        }
        codes_.push_back(code);
        const auto handler = handlers.find(code);
        if (handler == handlers.end()) {
          ADD_FAILURE() << "request " << code << " was not expected";
          return;
        }
        handler->second(l);
        CH_flush(l.channel);
      }
    });
    GV_ERROR error;
    ASSERT_EQ(GV_connection_create("127.0.0.1", listener_->instance().c_str(), "db", "joe", "pw", &error, &c), 0)
        << error.error_text;
  }
  // Ends the connection and the server: the request codes the server was sent.
  std::vector<int32_t> finish() {
    if (c) GV_connection_free(c);
    c = nullptr;
    listener_.reset();
    return codes_;
  }
  void TearDown() override { finish(); }

  // Readers of a request's arguments on the server's side.
  static std::string text(ScriptedListener& l) {
    char buffer[1024] = {0};
    EXPECT_EQ(CH_read_string(l.channel, buffer, sizeof buffer), 0);
    return buffer;
  }
  static std::string dynamic_text(ScriptedListener& l) {
    char* value = nullptr;
    EXPECT_EQ(CH_read_dynamic_string(l.channel, &value), 0);
    std::string out = value ? value : "";
    std::free(value);
    return out;
  }
  static int32_t long_value(ScriptedListener& l) {
    int32_t value = 0;
    EXPECT_EQ(CH_read_long(l.channel, &value), 0);
    return value;
  }
  static double double_value(ScriptedListener& l) {
    double value = 0;
    EXPECT_EQ(CH_read_lfloat(l.channel, &value), 0);
    return value;
  }

  GV_CONNECTION* c = nullptr;

 private:
  // The listener's handshake with a server on the accepted socket, then the first exchange.
  static bool handshake(ScriptedListener& l, int32_t release) {
    const int s = l.accept_client();
    Request r;
    open_res reply = ScriptedListener::status_reply(0);
    reply.server_pid = 4243;
    reply.channel_kind = 1;
    if (s < 0 || !l.read_request(s, &r) || !l.send_first_reply(s) || !l.read_request(s, &r) ||
        !l.send_reply(s, reply))
      return false;
    int socket = s;
    l.channel = CH_create(CH_SOCKET, release < 80000, &socket);
    return l.channel && l.first_exchange(release);
  }

  std::unique_ptr<ScriptedListener> listener_;
  std::vector<int32_t> codes_;
};

}  // namespace tables_test

#endif
