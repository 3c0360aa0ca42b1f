// The listener under faults: a server killed in the middle of a transaction, the listener itself
// killed and started again, peers that send nothing or garbage, a server that never answers.
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>

#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include "server/listener/listener_fixture.h"

namespace {

using namespace listener_test;

constexpr const char* kAnswerThenEnd = "GVB_TEST_ANSWER_THEN_END";  // the listener log's path

// This program also plays a server that ends right after its answer: it writes its status 0,
// waits until the listener has taken it, and ends; a process of its own holds the answer pipe
// and writes the rest of the answer only once the listener's log shows that end handled. Its
// argument words 7 and 8 are the start-up pipes, as the server's are.
[[noreturn]] void answer_then_end(const char* listener_log, int argc, char** argv) {
  if (argc < 9) _exit(90);
  const int answer = std::atoi(argv[7]);
  auto write_long = [answer](int32_t value) { return write(answer, &value, sizeof value) == sizeof value; };
  if (!write_long(0)) _exit(91);
  int unread = 1;
  for (int i = 0; i < 6000 && unread > 0; ++i) {  // the listener takes the status
    if (ioctl(answer, FIONREAD, &unread) != 0) _exit(92);
    if (unread > 0) usleep(10000);
  }
  const pid_t server = getpid();
  if (fork() == 0) {
    const std::string ended = "GVB Server " + std::to_string(server) + " exit'd";
    for (int i = 0; i < 6000 && read_file(listener_log).find(ended) == std::string::npos; ++i) usleep(10000);
    const int32_t length = 3;
    _exit(write_long(0) && write_long(0) && write_long(server) && write_long(length) && write(answer, "gvb", 3) == 3
              ? 0
              : 93);
  }
  _exit(0);
}

const bool g_plays_server = [] {
  if (const char* log = std::getenv(kAnswerThenEnd)) {
    std::ifstream command("/proc/self/cmdline");
    std::vector<std::string> words;
    for (std::string word; std::getline(command, word, '\0');) words.push_back(word);
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    answer_then_end(log, static_cast<int>(argv.size()), argv.data());
  }
  return false;
}();

constexpr int32_t kBeginTransaction = 20;
constexpr int32_t kGetServerTime = 43;

class ListenerFaults : public ListenerTest {};

bool process_gone(int pid) { return eventually([&] { return kill(pid, 0) != 0; }); }

TEST_F(ListenerFaults, AServerKilledInATransactionIsReapedAndTheListenerServesOn) {
  start();
  Client c;
  ASSERT_EQ(c.connect(port, login()), 0);
  ASSERT_TRUE(c.attach());
  int32_t status = 1;
  ASSERT_TRUE(c.request(kBeginTransaction, &status));
  ASSERT_EQ(status, 0);
  const int server = c.reply.server_pid;
  ASSERT_EQ(process_entries(), 1);
  ASSERT_EQ(kill(server, SIGKILL), 0);
  ASSERT_TRUE(eventually([&] { return process_entries() == 0; }, 10)) << "its process entry is freed";
  EXPECT_TRUE(log_has("GVB Id " + std::to_string(server) + ", Process " + std::to_string(server) + ", R/T Calls 1,"));
  EXPECT_TRUE(log_has("GVB Server " + std::to_string(server) + " exit'd with status 137"));
  EXPECT_TRUE(log_has("GVB Server Pid " + std::to_string(server) + " Stopped, User: gvb."));
  EXPECT_EQ(instance_status().connected_servers, 0);
  // The database ended the killed server's session and its open transaction with it, and no
  // other session of the instance (the listener's own) stays in a transaction.
  const std::string open_elsewhere = "FROM pg_stat_activity WHERE datname = current_database() AND state LIKE 'idle in "
                                     "transaction%' AND pid <> pg_backend_pid()";
  EXPECT_TRUE(eventually([&] { return sql("SELECT count(*) " + open_elsewhere) == "0"; }))
      << sql("SELECT string_agg(usename || ' ' || application_name || ': ' || left(query, 120), '; ') " + open_elsewhere);
  Client next;
  ASSERT_EQ(next.connect(port, login()), 0);
  ASSERT_TRUE(next.attach());
}

// A shared-memory channel named after a thread of the client rather than its process: the server
// cannot watch that peer and ends with its channel failure, the transport freed once.
TEST_F(ListenerFaults, AChannelThatNamesNoProcessEndsItsServerWithAClearStatus) {
  start();
  // A thread that lives until the test ends, also when an assertion ends it early.
  std::mutex lock;
  std::condition_variable_any done;
  std::promise<pid_t> started;
  std::jthread other([&](std::stop_token stop) {
    started.set_value(static_cast<pid_t>(syscall(SYS_gettid)));
    std::unique_lock<std::mutex> held(lock);
    done.wait_for(held, stop, std::chrono::seconds(kWaitSeconds), [] { return false; });
  });
  const pid_t thread_id = started.get_future().get();
  Client c;
  Client::Options o = login();
  o.shared_memory = true;
  o.channel_name = std::to_string(thread_id) + "_" + std::to_string(thread_id) + "_1";
  ASSERT_EQ(c.connect(port, o), 0) << "the server's answer, however soon it ends after it";
  const int server = c.reply.server_pid;
  EXPECT_FALSE(c.attach());
  other.request_stop();
  other.join();
  ASSERT_TRUE(eventually([&] { return log_has("GVB Server " + std::to_string(server) + " exit'd"); }, 10));
  EXPECT_TRUE(log_has("GVB Server " + std::to_string(server) + " exit'd with status 6")) << log();
  EXPECT_NE(errlog().find("Cannot create shared channel IO."), std::string::npos);
  Client next;
  ASSERT_EQ(next.connect(port, login()), 0);
  ASSERT_TRUE(next.attach());
}

// A server that ends right after its answer, its end handled before its start is done: the
// client gets the server's answer, the server is not registered, and its entry is free again.
TEST_F(ListenerFaults, AServerThatEndsRightAfterItsAnswerLeavesItsClientTheAnswer) {
  const std::string root = home.root();
  std::filesystem::remove(root + "/bin/tendr");
  home.write("bin/tendr", "#!/bin/sh\ncase \"$2\" in answer-then-end)\n  " + std::string(kAnswerThenEnd) + "='" +
                              root + "/etc/hubctl.log' exec '" + std::filesystem::read_symlink("/proc/self/exe").string() +
                              "' \"$@\";;\nesac\nexec " GVB_TENDR_PROGRAM " \"$@\"\n");
  chmod((root + "/bin/tendr").c_str(), 0700);
  write_defs("CONNECTIONS 1\n");  // the one entry must be free again for the next login
  start();
  Client::Options o = login();
  o.host = "answer-then-end";
  Client c;
  ASSERT_EQ(c.connect(port, o), 0) << log();
  const std::string server = std::to_string(c.reply.server_pid);
  EXPECT_TRUE(log_has("GVB Server " + server + " exit'd with status 0")) << log();
  EXPECT_FALSE(log_has("GVB Server Pid " + server + " Registered")) << log();
  EXPECT_EQ(instance_status().connected_servers, 0);
  Client next;
  ASSERT_EQ(next.connect(port, login()), 0);
  ASSERT_TRUE(next.attach());
}

TEST_F(ListenerFaults, AKilledListenerStartsCleanAgain) {
  start();
  Client c;
  ASSERT_EQ(c.connect(port, login()), 0);
  ASSERT_TRUE(c.attach());
  const int server = c.reply.server_pid;
  ASSERT_EQ(kill(pid, SIGKILL), 0);
  EXPECT_EQ(wait_exit(pid), 128 + SIGKILL);
  pid = -1;
  c.close();  // its server ends with its client
  ASSERT_TRUE(process_gone(server));
  start();
  EXPECT_EQ(process_entries(), 0) << "the old process entries went with the old segment";
  EXPECT_EQ(instance_status().connected_servers, 0);
  Client again;
  ASSERT_EQ(again.connect(port, login()), 0);
  ASSERT_TRUE(again.attach());
  int32_t now = 0;
  EXPECT_TRUE(again.request(kGetServerTime, &now));
}

TEST_F(ListenerFaults, IdlePeersAndGarbageDoNotBlockARealClient) {
  start();
  const int idle = connect_loopback(port);  // connects and sends nothing
  ASSERT_GE(idle, 0);
  const int half = connect_loopback(port);  // a length, then nothing
  const char length[4] = {0, 0, 0, 100};
  ASSERT_EQ(write(half, length, 4), 4);
  const struct {
    const char* name;
    std::string bytes;
  } garbage[] = {{"a length above 512", std::string("\x7f\xff\xff\xff", 4)},
                 {"a body that does not decode", std::string("\0\0\0\x08\xff\xff\xff\xff\xff\xff\xff\xff", 12)},
                 {"an unknown command", std::string("\0\0\0\x20\xff\xff\xff\xff", 8) + std::string(24, '\0') +
                                            std::string("\0\x01\x3c\xcc\0\0\x02\x5d", 8)}};
  for (const auto& g : garbage) {
    SCOPED_TRACE(g.name);
    const int fd = connect_loopback(port);
    ASSERT_EQ(write(fd, g.bytes.data(), g.bytes.size()), static_cast<ssize_t>(g.bytes.size()));
    char answer[16];
    EXPECT_LE(read(fd, answer, sizeof answer), 0) << "no answer, the socket closed";
    close(fd);
  }
  Client c;
  EXPECT_EQ(c.connect(port, login()), 0);
  EXPECT_TRUE(c.attach());
  close(idle);
  close(half);
  EXPECT_EQ(instance_status().listener_state, 1);
}

TEST_F(ListenerFaults, AServerThatNeverAnswersIsGivenUpAndEnded) {
  std::filesystem::remove(home.root() + "/bin/tendr");
  home.write("bin/tendr", "#!/bin/sh\nexec sleep 300\n");
  chmod((home.root() + "/bin/tendr").c_str(), 0700);
  start({"GVB_SERVER_WAIT=2"});
  Client c;
  EXPECT_EQ(c.connect(port, login()), -1);
  EXPECT_NE(errlog().find("Unable to communicate with tendr, giving up after 2 seconds."), std::string::npos);
  EXPECT_TRUE(eventually([&] { return log_has("exit'd with status 99"); })) << "the mute server was ended";
  EXPECT_EQ(instance_status().connected_servers, 0);
}

// The server program must be executable, not merely writable.
TEST_F(ListenerFaults, AServerProgramWithoutExecutePermissionStopsStartUp) {
  std::filesystem::remove(home.root() + "/bin/tendr");
  home.write("bin/tendr", "#!/bin/sh\nexit 0\n");
  chmod((home.root() + "/bin/tendr").c_str(), 0600);
  pid = spawn();
  const bool root = geteuid() == 0;  // root passes every access test but execute
  EXPECT_EQ(wait_exit(pid), 1);
  pid = -1;
  EXPECT_NE(errlog().find("exists, but is not executable for gvb,"), std::string::npos) << errlog() << root;
  EXPECT_NE(errlog().find(service + ": the listener's start failed (event 110, error): " + service +
                          ", The server program bin/tendr is missing or not executable\n"),
            std::string::npos)
      << errlog();
}

}  // namespace
