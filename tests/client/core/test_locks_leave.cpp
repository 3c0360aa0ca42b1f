// Locks leave with their client, however it goes: a client program (lock_holder) takes a layer,
// an area, a table, a state and an object lock through the real listener, stops in the middle of
// a fetch or of a transaction, and then frees its connection, exits without freeing it, is
// killed, or has its server killed. Within 2 s another client takes every one of those locks
// exclusively, the lock lists name no holder that has gone, and neither the listener's table of
// servers nor the shared process table keeps an entry of the server.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "client/core/stream_fixture.h"
#include "server/listener/listener_fixture.h"
#include "include/gvb81.h"

extern char** environ;

namespace {

using namespace stream_test;

constexpr int kExclusiveLayer = 1;
constexpr int kExclusiveTable = 2;
constexpr int kExclusiveObject = 1;

// The lock holder as a process of its own, its input and output through pipes.
struct Holder {
  pid_t pid = -1;
  int in = -1, out = -1;
  std::string printed;

  bool start(const std::vector<std::string>& words) {
    int to_child[2], from_child[2];
    if (pipe2(to_child, O_CLOEXEC) != 0 || pipe2(from_child, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
    posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
    std::vector<char*> argv;
    for (const std::string& w : words) argv.push_back(const_cast<char*>(w.c_str()));
    argv.push_back(nullptr);
    const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(to_child[0]);
    close(from_child[1]);
    in = to_child[1];
    out = from_child[0];
    return rc == 0;
  }
  // Reads its output until the word comes (true) or 30 s pass.
  bool said(const std::string& word) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (printed.find(word + "\n") == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      pollfd p{out, POLLIN, 0};
      if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      char buffer[256];
      const ssize_t n = read(out, buffer, sizeof buffer);
      if (n <= 0) return false;
      printed.append(buffer, static_cast<size_t>(n));
    }
    return true;
  }
  void tell() { (void)!write(in, "go\n", 3); }
  // Ends its input and reaps it; killed when it has not ended within 10 s.
  int finish() {
    if (in >= 0) close(in);
    in = -1;
    int status = 0;
    for (int i = 0; i < 200; ++i) {
      if (waitpid(pid, &status, WNOHANG) == pid) {
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    pid = -1;
    return -1;
  }
  ~Holder() {
    if (pid > 0) finish();
    if (out >= 0) close(out);
  }
};

class LocksLeave : public listener_test::ListenerTest {
 protected:
  GV_CONNECTION* other = nullptr;
  int32_t state = 0;

  void SetUp() override {
    ListenerTest::SetUp();
    if (HasFatalFailure()) return;
    make_cities(instance, svrsys_test::upper(database), [&](const std::string& text) { sql(text); });
    if (HasFatalFailure()) return;
    make_towns();
    if (HasFatalFailure()) return;
    start();
    if (HasFatalFailure()) return;
    ASSERT_EQ(connect(&other), 0);
    // A closed state of the administrator.
    GV_STATEINFO* info = nullptr;
    ASSERT_EQ(GV_stateinfo_create(&info), 0);
    ASSERT_EQ(GV_state_create(other, info, 0, info), 0);
    ASSERT_EQ(GV_stateinfo_get_id(info, &state), 0);
    GV_stateinfo_free(info);
    ASSERT_EQ(GV_state_close(other, state), 0);
  }
  void TearDown() override {
    if (other) GV_connection_free(other);
    ListenerTest::TearDown();
  }

  // A second point layer, GVB.TOWNS (layer 2, registration 2), with one row.
  void make_towns() {
    sql("CREATE TABLE gvb.towns (name VARCHAR(20), shape db2gse.st_point, gv_row_id INTEGER)");
    register_point_layer(instance, svrsys_test::upper(database), 2, "TOWNS", 4326,
                         [&](const std::string& text) { sql(text); });
  }

  std::string instance_text() const { return "port:" + std::to_string(port); }

  int connect(GV_CONNECTION** c) {
    GV_ERROR error;
    const int rc = GV_connection_create("127.0.0.1", instance_text().c_str(), database.c_str(), "gvb",
                                        password().c_str(), &error, c);
    EXPECT_EQ(rc, 0) << error.error_text << " " << error.dbms_text << "\n" << log() << errlog();
    return rc;
  }

  // The process ids of the listener's servers.
  std::vector<int32_t> servers() {
    GV_INSTANCE_USER* users = nullptr;
    int32_t count = 0;
    std::vector<int32_t> pids;
    if (GV_instance_get_users("127.0.0.1", instance_text().c_str(), &users, &count) != 0) return {-1};
    for (int32_t i = 0; i < count; ++i) pids.push_back(users[i].pid);
    GV_instance_free_users(users, count);
    return pids;
  }

  // What is still held against the other client: empty when it takes every lock exclusively, the
  // lists name no holder that has gone, and only its own server is left in both tables.
  std::string still_held(int32_t server) {
    std::string held;
    const std::vector<int32_t> pids = servers();
    if (std::find(pids.begin(), pids.end(), server) != pids.end()) held += " listener's server table;";
    if (process_entries() != 1) held += " shared process table (" + std::to_string(process_entries()) + ");";
    if (GV_layer_lock(other, "GVB.CITIES", "SHAPE", kExclusiveLayer) != 0) held += " layer;";
    const GV_ENVELOPE area{10.0, 50.0, 10.1, 50.1};
    if (GV_layer_lock_area(other, "GVB.TOWNS", "SHAPE", kExclusiveLayer, &area) != 0) held += " area;";
    if (GV_table_lock(other, "GVB.CITIES", kExclusiveTable) != 0) held += " table;";
    // Closing the closed state takes it exclusively for a moment.
    if (GV_state_close(other, state) != 0) held += " state;";
    GV_OBJECTLOCKINFO* object = nullptr;
    GV_objectlockinfo_create(&object);
    GV_objectlockinfo_set_object_id(object, 77);
    GV_objectlockinfo_set_object_type(object, 5);
    GV_objectlockinfo_set_application_id(object, 1);
    if (GV_objectlock_lock(other, object, kExclusiveObject) != 0) held += " object;";
    GV_objectlockinfo_free(object);
    int32_t count = -1;
    GV_LAYER_LOCKS* layer_locks = nullptr;
    if (GV_layer_get_locks(other, "GVB.CITIES", "SHAPE", &count, &layer_locks) != 0 || count != 1)
      held += " layer list (" + std::to_string(count) + ");";
    GV_layer_free_locks(layer_locks);
    GV_TABLE_LOCK* table_locks = nullptr;
    if (GV_table_get_locks(other, "GVB.CITIES", &count, &table_locks) != 0 || count != 1)
      held += " table list (" + std::to_string(count) + ");";
    GV_table_free_locks(table_locks, count);
    GV_connection_free_all_locks(other);
    return held;
  }
};

TEST_F(LocksLeave, EveryLockGoesWithinTwoSecondsHoweverTheClientGoes) {
  enum class Way { free_connection, exit_without_free, kill_client, kill_server };
  const struct {
    const char* name;
    Way way;
  } ways[] = {{"GV_connection_free", Way::free_connection},
              {"the program's exit without it", Way::exit_without_free},
              {"SIGKILL of the client", Way::kill_client},
              {"SIGKILL of its server", Way::kill_server}};
  ASSERT_EQ(still_held(-1), "") << "the other client alone";
  char host[256] = {};
  gethostname(host, sizeof host - 1);
  // A client named by the loopback address goes over TCP, one named by this host's name over
  // shared memory.
  const struct {
    const char* name;
    std::string server;
  } roads[] = {{"TCP", "127.0.0.1"}, {"shared memory", host}};
  for (const auto& road : roads)
  for (const auto& w : ways) {
    for (const char* moment : {"fetch", "transaction"}) {
      SCOPED_TRACE(std::string(road.name) + ": " + w.name + ", in the middle of a " + moment);
      const std::vector<int32_t> before = servers();
      Holder h;
      const char* end = w.way == Way::free_connection ? "free" : w.way == Way::exit_without_free ? "exit" : "wait";
      ASSERT_TRUE(h.start({GVB_LOCK_HOLDER, road.server, instance_text(), database, "gvb", password(),
                           std::to_string(state), moment, end}));
      ASSERT_TRUE(h.said("ready")) << h.printed << log() << errlog();
      std::vector<int32_t> after = servers();
      ASSERT_EQ(after.size(), before.size() + 1);
      int32_t server = 0;
      for (int32_t pid : after)
        if (std::find(before.begin(), before.end(), pid) == before.end()) server = pid;
      ASSERT_GT(server, 0);
      EXPECT_NE(still_held(server), "") << "the holder's locks hold while it is there";

      switch (w.way) {
        case Way::free_connection:
          h.tell();
          ASSERT_TRUE(h.said("freed"));
          break;
        case Way::exit_without_free:
          h.tell();
          break;
        case Way::kill_client:
          kill(h.pid, SIGKILL);
          break;
        case Way::kill_server:
          kill(server, SIGKILL);
          break;
      }
      std::string held;
      EXPECT_TRUE(listener_test::eventually([&] { return (held = still_held(server)).empty(); }, 10)) << held;
      if (w.way == Way::free_connection) {
        EXPECT_EQ(waitpid(h.pid, nullptr, WNOHANG), 0) << "the client lives on";
      }
      // A client that was not killed ends cleanly (a sanitized one with nothing leaked).
      const int code = h.finish();
      if (w.way != Way::kill_client) { EXPECT_EQ(code, 0) << h.printed; }
    }
  }
  EXPECT_EQ(count_in_log("no shared information block established"), 0u) << log();
}

}  // namespace
