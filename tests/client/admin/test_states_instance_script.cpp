// The instance administration calls against a scripted listener: what the client sends back
// for the variable the prologue names, a listener that is not running, a listener's error
// count, and a listener that speaks only the older configuration layout.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "client/core/scripted_listener.h"
#include "system/xdr_channel_records.h"
#include "system/xdr_transport.h"
#include <gvb81.h>

namespace {

using client_test::Request;
using client_test::ScriptedListener;

// Plays the listener's side of the administration protocol by hand, to fix what the client sends
// and how it reads unusual answers. Each test hands a ScriptedListener a function that serves the
// client's calls in the order the test makes them, one Command for each connection. The script and
// the calls must therefore agree in number and order.
constexpr const char* kHost = "127.0.0.1";

// One administrative command as the listener takes it: the request, the code, a record stream.
struct Command {
  // XDR_create takes this member's address, so a Command stays a local in its own block while x is
  // in use.
  int socket = -1;
  int32_t code = -1;
  XDR* x = nullptr;
  // The command code is read from the bare socket before the record stream is laid over it. A
  // failed step leaves x null, so a script checks the code before it touches x.
  explicit Command(ScriptedListener& l) {
    socket = l.accept_client();
    Request r;
    if (socket < 0 || !l.read_request(socket, &r) || GVS_get_admin_command(socket, &code) != 0) return;
    x = XDR_create(&socket, 2048, 2048);
  }
  ~Command() {
    if (x) XDR_destroy(x, 1);
  }
  // The prologue: names the variable and gives back what the client sent.
  std::string prologue(const char* variable) {
    // The result tells an empty string from no string: a client that sends nothing gives
    // "(nothing)", which the test for an empty answer would not accept.
    char value[256] = "?";
    XDR_write_string(x, variable);
    if (XDR_read_string(x, value, sizeof value) != 0) return "(nothing)";
    return value;
  }
};

TEST(InstanceScript, ThePrologueGetsAValueOnlyForACharacterSetVariable) {
  setenv("LANG", "de_DE.UTF-8", 1);
  // Set on purpose, so that an empty answer means the client withheld the value, not that the
  // variable was missing.
  setenv("GVBPASSWORD", "secret", 1);
  std::string sent_for_password, sent_for_lang;
  {
    ScriptedListener listener([&](ScriptedListener& l) {
      {
        Command c(l);
        // Inside the script a failed ASSERT leaves only the lambda; the test body goes on with its
        // client calls.
        ASSERT_EQ(c.code, 502);
        sent_for_password = c.prologue("GVBPASSWORD");
        XDR_write_long(c.x, 0);
      }
      {
        Command c(l);
        ASSERT_EQ(c.code, 506);
        sent_for_lang = c.prologue("LANG");
        XDR_write_long(c.x, 1);
        XDR_write_string(c.x, "A=1");
      }
    });
    GV_INSTANCE_USER* users = nullptr;
    int32_t count = -1;
    EXPECT_EQ(GV_instance_get_users(kHost, listener.instance().c_str(), &users, &count), 0);
    EXPECT_EQ(count, 0);
    char** variables = nullptr;
    ASSERT_EQ(GV_instance_get_variables(kHost, listener.instance().c_str(), &variables, &count), 0);
    ASSERT_EQ(count, 1);
    EXPECT_STREQ(variables[0], "A=1");
    GV_instance_free_variables(variables, count);
  }
  EXPECT_EQ(sent_for_password, "") << "a variable that is no character set goes back empty";
  EXPECT_EQ(sent_for_lang, "de_DE.UTF-8");
  unsetenv("GVBPASSWORD");
}

TEST(InstanceScript, NotRunningAndErrorCountsAreTheCallsResults) {
  ScriptedListener listener([&](ScriptedListener& l) {
    {
      Command c(l);
      // Sent in the place where the name of a variable would otherwise stand; the client turns it
      // into -101.
      XDR_write_string(c.x, "!Rizez not running!");
    }
    {
      Command c(l);
      ASSERT_EQ(c.code, 503);
      // A negative number where the count of records belongs: the client returns it as its status
      // and reports 0 records.
      XDR_write_long(c.x, -9);
    }
    {
      Command c(l);
      ASSERT_EQ(c.code, 508);
      XDR_write_long(c.x, -9);
    }
  });
  GV_INSTANCE_STATUS status{};
  EXPECT_EQ(GV_instance_status(kHost, listener.instance().c_str(), &status), -101);
  GV_INSTANCE_STATS* stats = nullptr;
  int32_t count = -1;
  EXPECT_EQ(GV_instance_get_statistics(kHost, listener.instance().c_str(), &stats, &count), -9);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(stats, nullptr);
  GV_OBJECTLOCKINFO** locks = nullptr;
  count = -1;
  EXPECT_EQ(GV_instance_get_objectlocks(kHost, listener.instance().c_str(), &locks, &count), -9);
  EXPECT_EQ(count, 0);
}

TEST(InstanceScript, AListenerOfTheOlderConfigurationLayoutCostsTwoConnections) {
  int commands = 0;
  GV_INSTANCE_CONFIG sent{};
  sent.connections = 12;
  sent.layers = 40;
  std::snprintf(sent.home_dir, sizeof sent.home_dir, "%s", "/home/gvb");
  sent.statecaching = 1;
  sent.readonly = 1;  // the field the older layout does not carry
  ScriptedListener listener([&](ScriptedListener& l) {
    for (int i = 0; i < 2; ++i) {
      Command c(l);
      // Also covers a connection that failed, since x is null then; commands stays short and the
      // test sees it.
      if (c.code != 501) return;
      ++commands;
      c.prologue("NLS_LANG");
      GV_INSTANCE_CONFIG copy = sent;
      // An xdr routine encodes or decodes by x_op, so the stream is turned to writing first. The
      // routine takes a pointer it may write through, hence the copy.
      c.x->x_op = XDR_ENCODE;
      xdr_GV_INSTANCE_CONFIG_BASE(c.x, &copy);
      // Ends the record and sends it at once; without this the answer could stay in the buffer
      // while the client waits.
      xdrrec_endofrecord(c.x, TRUE);
    }
  });
  GV_INSTANCE_CONFIG got{};
  // A value the call has to overwrite, so the 0 below is not just the initial state.
  got.readonly = 7;
  ASSERT_EQ(GV_instance_configuration(kHost, listener.instance().c_str(), &got), 0);
  EXPECT_EQ(commands, 2);
  EXPECT_EQ(got.connections, 12);
  EXPECT_EQ(got.layers, 40);
  EXPECT_STREQ(got.home_dir, "/home/gvb");
  EXPECT_EQ(got.statecaching, 1);
  EXPECT_EQ(got.readonly, 0) << "the field the listener does not send";
}

TEST(InstanceScript, StoppingServerMinusOneAsksNoListener) {
  // No listener is scripted here, so -66 comes from the check of the pid, before a connection is
  // tried.
  EXPECT_EQ(GV_instance_control(kHost, "port:1", "pw", GV_INSTANCE_STOP_SERVER, -1), -66);
  EXPECT_EQ(GV_instance_control(kHost, "port:1", "pw", GV_INSTANCE_STOP_SERVER, 0), -66);
  EXPECT_EQ(GV_instance_start(nullptr, nullptr), -65);
}

}  // namespace
