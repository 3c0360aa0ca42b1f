// Clients through the listener: the connect handshake over each channel kind, the refusals of
// the handshake, and the administrative commands.
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ctime>

#include "server/listener/listener_fixture.h"

namespace {

using namespace listener_test;

constexpr int32_t kGetServerTime = 43;
constexpr int32_t kGetDbUserName = 212;
constexpr int32_t kBeginTransaction = 20;

class ListenerRoad : public ListenerTest {
 protected:
  void SetUp() override {
    ListenerTest::SetUp();
    if (HasFatalFailure()) return;
    start();
  }
  // Whether the listener has handled the end of the server.
  bool server_gone(int server) {
    return eventually([&] { return log_has("GVB Server Pid " + std::to_string(server) + " Stopped, User: gvb."); });
  }
};

TEST_F(ListenerRoad, ClientsConnectOverEachChannelKindAndRunARequest) {
  const struct {
    const char* name;
    int32_t type;
    bool shared_memory;
    int32_t kind, layout;
  } cases[] = {{"TCP, XDR layout", 1, false, 1, 1},
               {"TCP, native layout", 2, false, 1, 0},
               {"shared memory", 1, true, 4, 1}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Client c;
    Client::Options o = login();
    o.type = k.type;
    o.shared_memory = k.shared_memory;
    ASSERT_EQ(c.connect(port, o), 0) << c.reply.text1;
    EXPECT_EQ(std::string(c.first.text1), "NLS_LANG^8 " + service);
    EXPECT_EQ(c.reply.channel_kind, k.kind);
    EXPECT_EQ(c.reply.channel_layout, k.layout);
    EXPECT_EQ(c.reply.max_buffer_size, 32768);
    EXPECT_GT(c.reply.server_pid, 0);
    ASSERT_TRUE(c.attach());
    std::string user;
    ASSERT_TRUE(c.request_string(kGetDbUserName, &user));
    EXPECT_EQ(user, "GVB");
    int32_t now = 0;
    ASSERT_TRUE(c.request(kGetServerTime, &now));
    EXPECT_LE(std::labs(now - static_cast<long>(std::time(nullptr))), 60);
    EXPECT_TRUE(log_has("GVB Server Pid " + std::to_string(c.reply.server_pid) + " Registered, User: gvb."));
    EXPECT_EQ(instance_status().connected_servers, 1);
    const int server = c.reply.server_pid;
    c.close();
    EXPECT_TRUE(server_gone(server));
    EXPECT_TRUE(log_has("GVB Server " + std::to_string(server) + " exit'd with status 0"));
  }
  EXPECT_EQ(instance_status().connected_servers, 0);
}

TEST_F(ListenerRoad, WithGvbdebugAClientWithoutSharedMemoryGetsASocketOfItsServersOwn) {
  stop();
  start({"GVBDEBUG=1"});
  for (bool shared_memory : {false, true}) {
    SCOPED_TRACE(shared_memory);
    Client c;
    Client::Options o = login();
    o.shared_memory = shared_memory;
    ASSERT_EQ(c.connect(port, o), 0);
    EXPECT_EQ(c.reply.channel_kind, shared_memory ? 4 : 3);
    if (!shared_memory) {
      EXPECT_GT(c.reply.port1, 0);
    }
    ASSERT_TRUE(c.attach());
    int32_t now = 0;
    EXPECT_TRUE(c.request(kGetServerTime, &now));
  }
}

// What a process of another local account reads from a server's own port, as a forked child
// that takes that account: 0 refused (the connection ends without a byte), 1 served (the
// release came), 2 no answer within the time, 3 the account or the connection could not be had.
int stranger_reads(int port, uid_t account) {
  const pid_t child = fork();
  if (child == 0) {
    if (setgid(account) != 0 || setuid(account) != 0) _exit(3);
    const int fd = connect_loopback(port);
    if (fd < 0) _exit(3);
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 10000) <= 0) _exit(2);
    char byte = 0;
    _exit(read(fd, &byte, 1) == 1 ? 1 : 0);
  }
  if (child < 0) return 3;
  int status = 0;
  for (int waited = 0; waited < 300 && waitpid(child, &status, WNOHANG) == 0; ++waited) usleep(50000);
  if (waitpid(child, &status, WNOHANG) == 0) {  // still there after 15 s
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
    return 2;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 3;
}

TEST_F(ListenerRoad, WithGvbdebugTheServersOwnSocketLetsInNoOtherLocalAccount) {
  REQUIRE_SECOND_ACCOUNT();
  stop();
  start({"GVBDEBUG=1"});
  Client c;
  ASSERT_EQ(c.connect(port, login()), 0);
  ASSERT_EQ(c.reply.channel_kind, 3);
  constexpr uid_t kNobody = 65534;
  EXPECT_EQ(stranger_reads(c.reply.port1, kNobody), 0) << "another account is turned away";
  ASSERT_TRUE(c.attach()) << "the client that asked for the server still gets it";
  std::string user;
  ASSERT_TRUE(c.request_string(kGetDbUserName, &user));
  EXPECT_EQ(user, "GVB");
}

TEST_F(ListenerRoad, RefusedClientsGetTheirCodeAndLeaveNoServerBehind) {
  const struct {
    const char* name;
    std::function<void(Client::Options&)> change;
    int32_t status;
  } cases[] = {
      {"release 80100", [](Client::Options& o) { o.release = 80100; }, -88},
      {"release 3020", [](Client::Options& o) { o.release = 3020; }, -88},
      {"release 90000", [](Client::Options& o) { o.release = 90000; }, -88},
      {"an at sign in the password", [](Client::Options& o) { o.password += "@x"; }, -9},
      {"no password", [](Client::Options& o) { o.password.clear(); }, -9},
      {"no user", [](Client::Options& o) { o.user.clear(); }, -9},
      {"a blank in the user name", [](Client::Options& o) { o.user = "g vb"; }, -9},
      {"a wrong database password", [](Client::Options& o) { o.password = "not-the-password"; }, -9},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Client c;
    Client::Options o = login();
    k.change(o);
    EXPECT_EQ(c.connect(port, o), k.status);
  }
  EXPECT_NE(errlog().find("Internal interface difference, client is at 80100, server requires at least 80101."),
            std::string::npos);
  EXPECT_NE(errlog().find("Client Application Release 3.0.2 is not compatible with the current GVB Server Release "
                          "8.1.1."),
            std::string::npos);
  // The server that the database refused ended, and no entry of it is left.
  EXPECT_TRUE(eventually([&] { return log_has("exit'd with status 3"); }));
  EXPECT_EQ(count_in_log("Registered"), 0u);
  EXPECT_EQ(instance_status().connected_servers, 0);
  EXPECT_EQ(process_entries(), 0);
  Client c;
  EXPECT_EQ(c.connect(port, login()), 0) << "the listener still serves";
}

TEST_F(ListenerRoad, AFullTableGives7AndAPausedInstance8UntilResumed) {
  stop();
  write_defs("CONNECTIONS 2\n");
  start();
  Client a, b, c;
  ASSERT_EQ(a.connect(port, login()), 0);
  ASSERT_EQ(b.connect(port, login()), 0);
  EXPECT_EQ(c.connect(port, login()), -7);
  EXPECT_EQ(control(600, password()), 0);
  const int server = a.reply.server_pid;
  a.close();
  ASSERT_TRUE(server_gone(server));
  Client d;
  EXPECT_EQ(d.connect(port, login()), -8) << "paused, although the table has room";
  EXPECT_EQ(instance_status().listener_state, 2);
  EXPECT_EQ(control(601, password()), 0);
  Client e;
  EXPECT_EQ(e.connect(port, login()), 0);
}

TEST_F(ListenerRoad, ReportsShowTheInstanceItsServersAndItsEmptyLockTables) {
  Client c;
  Client::Options o = login();
  o.platform = "Win32";
  ASSERT_EQ(c.connect(port, o), 0);
  ASSERT_TRUE(c.attach());
  const int server = c.reply.server_pid;

  const GV_INSTANCE_STATUS status = instance_status();
  EXPECT_EQ(status.release.protocol_release, 81100);
  EXPECT_EQ(status.release.major * 100 + status.release.minor * 10 + status.release.bug, 811);
  EXPECT_EQ(status.connected_servers, 1);
  EXPECT_EQ(status.listener_state, 1);

  GV_INSTANCE_CONFIG config{};
  admin(501, [&](XDR* x) { ASSERT_TRUE(no_codepage(x) && XDR_read_gv_instance_config(x, &config) == 0); });
  EXPECT_EQ(config.connections, 8);
  EXPECT_EQ(config.layers, 50);
  EXPECT_EQ(std::string(config.home_dir), home.root());
  EXPECT_EQ(std::string(config.log_dir), "UNUSED");
  EXPECT_EQ(config.connected_servers, 1);

  int32_t count = -1;
  GV_INSTANCE_USER user{};
  admin(502, [&](XDR* x) {
    ASSERT_TRUE(no_codepage(x) && XDR_read_long(x, &count) == 0 && count == 1);
    ASSERT_EQ(XDR_read_gv_instance_user(x, &user), 0);
  });
  EXPECT_EQ(user.pid, server);
  EXPECT_EQ(std::string(user.platform), "Win32");
  EXPECT_EQ(std::string(user.host_name), "localhost");
  EXPECT_EQ(std::string(user.user_name), "gvb");

  GV_INSTANCE_STATS stats{};
  admin(503, [&](XDR* x) {
    ASSERT_TRUE(XDR_read_long(x, &count) == 0 && count == 1);
    ASSERT_EQ(XDR_read_gv_instance_stats(x, &stats), 0);
  });
  EXPECT_EQ(stats.pid, server);

  for (int32_t code : {504, 505, 507, 508, 509}) {
    SCOPED_TRACE(code);
    count = -1;
    admin(code, [&](XDR* x) { XDR_read_long(x, &count); });
    EXPECT_EQ(count, 0);
  }

  std::vector<std::string> environment;
  admin(506, [&](XDR* x) {
    ASSERT_TRUE(no_codepage(x) && XDR_read_long(x, &count) == 0 && count > 0);
    for (int i = 0; i < count; ++i) {
      char entry[1025] = {};
      ASSERT_EQ(XDR_read_string(x, entry, sizeof entry), 0);
      environment.emplace_back(entry);
    }
  });
  bool home_seen = false;
  for (const std::string& entry : environment) {
    EXPECT_EQ(entry.find("PASSWORD"), std::string::npos) << entry;
    home_seen |= entry == "GVBHOME=" + home.root();
  }
  EXPECT_TRUE(home_seen);
}

TEST_F(ListenerRoad, ControlCommandsNeedTheExactPasswordAndStopServers) {
  int32_t ping = 0;
  admin(606, [&](XDR* x) {
    XDR_write_string(x, "anything");
    XDR_read_long(x, &ping);
  });
  EXPECT_EQ(ping, -209) << "the ping needs no password";
  EXPECT_EQ(control(603, "wrong", 0), -97) << "no server 0, whatever the password";
  std::string changed_case = password();
  for (char& ch : changed_case) ch = static_cast<char>(std::islower(ch) ? std::toupper(ch) : std::tolower(ch));
  for (const std::string& wrong : {std::string("wrong"), changed_case, std::string()}) {
    SCOPED_TRACE(wrong);
    EXPECT_EQ(control(600, wrong), -93);
  }
  EXPECT_EQ(instance_status().listener_state, 1) << "a refused pause changes nothing";
  const uint32_t long_ago = static_cast<uint32_t>(std::time(nullptr)) - 1000;
  EXPECT_EQ(control(600, password(), -1, long_ago), -99) << "a password scrambled long ago is not taken again";

  Client a, b, c;
  ASSERT_EQ(a.connect(port, login()), 0);
  ASSERT_EQ(b.connect(port, login()), 0);
  ASSERT_EQ(c.connect(port, login()), 0);
  EXPECT_EQ(control(603, password(), a.reply.server_pid), 0);
  EXPECT_TRUE(server_gone(a.reply.server_pid));
  EXPECT_EQ(control(603, password(), a.reply.server_pid), -97) << "already gone";
  EXPECT_EQ(control(604, password()), 0);
  EXPECT_TRUE(server_gone(b.reply.server_pid));
  EXPECT_TRUE(server_gone(c.reply.server_pid));
  EXPECT_TRUE(log_has("ALL GVB Servers Stopped."));
  EXPECT_EQ(instance_status().connected_servers, 0);

  EXPECT_EQ(control(602, password()), 0);
  EXPECT_EQ(wait_exit(pid), 0) << "the shutdown command stops the listener";
  pid = -1;
  EXPECT_TRUE(log_has("********** GVB System Shutdown **********"));
  EXPECT_FALSE(log_has("Stopping on SIGTERM"));
}

TEST_F(ListenerRoad, AClientClockOutsideMaxtimediffGives99) {
  stop();
  write_defs("MAXTIMEDIFF 60\n");
  start();
  Client late;
  Client::Options o = login();
  o.clock = static_cast<uint32_t>(std::time(nullptr)) - 1000;
  EXPECT_EQ(late.connect(port, o), -99);
  EXPECT_TRUE(log_has("The time difference between server and client(gvb) > MAXTIMEDIFF."));
  Client on_time;
  EXPECT_EQ(on_time.connect(port, login()), 0);
}

// Paths, users and the environment are shown only to a peer of this host and user: another
// account's report gets -93 in place of the code-page handshake, and nothing else; the status
// is answered to anyone.
TEST_F(ListenerRoad, ReportsOfPathsUsersAndEnvironmentAnswerOnlyAPeerOfTheInstancesUser) {
  REQUIRE_SECOND_ACCOUNT();
  const int refused = as_second_account([&] {
    int seen = 0;
    for (int32_t code : {501, 502, 506}) {
      int fd = connect_loopback(port);
      if (fd < 0 || GVS_rizez_command(fd, code) != 0) return 16;
      XDR* x = XDR_create(&fd, 2048, 2048);
      int32_t first = 0, more = 0;
      const bool refusal = XDR_read_long(x, &first) == 0 && first == -93 && XDR_read_long(x, &more) != 0;
      XDR_destroy(x, 0);
      close(fd);
      if (refusal) seen |= code == 501 ? 1 : code == 502 ? 2 : 4;
    }
    return seen | (instance_status().listener_state == 1 ? 8 : 0);
  });
  EXPECT_EQ(refused, 15) << "501, 502 and 506 refused with -93 alone, the status report answered";
}

}  // namespace
