// A shutdown while server starts are in progress: every start ends (its server asked to stop,
// then ended) and every client gets its answer before the listener lets go of its database
// handle, its shared memory and its log; the listener then ends with 0 and no server of it is
// left. Run under AddressSanitizer too (scripts/test --sanitize).
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <thread>

#include "server/listener/listener_fixture.h"

namespace {

using namespace listener_test;

constexpr int kStarts = 20;

class ListenerShutdown : public ListenerTest {
 protected:
  // bin/tendr: a server that notes its process id and then never answers nor follows a stop.
  void install_silent_server() {
    const std::string program = home.root() + "/bin/tendr";
    std::filesystem::remove(program);
    home.write("bin/tendr", "#!/bin/sh\necho $$ >> '" + home.root() + "/starts'\nexec sleep 600\n");
    ASSERT_EQ(chmod(program.c_str(), 0755), 0);
  }
  std::vector<pid_t> started() const {
    std::vector<pid_t> pids;
    std::istringstream in(read_file(home.root() + "/starts"));
    for (pid_t p = 0; in >> p;) pids.push_back(p);
    return pids;
  }
  // A process that has gone: none of that id, or one that has ended and waits to be reaped.
  static bool gone(pid_t p) {
    if (kill(p, 0) != 0) return true;
    const char state = process_state(p);
    return state == 'Z' || state == 'X';
  }
};

TEST_F(ListenerShutdown, AStopDuringTwentySlowServerStartsAnswersEveryClientAndLeavesNoServer) {
  ASSERT_NO_FATAL_FAILURE(install_silent_server());
  // Room for all twenty starts of one account at once (a quarter of CONNECTIONS may start together).
  write_defs(defs + "CONNECTIONS 80\nMAXUSERSERVERS 80\n");
  start();

  std::vector<int32_t> statuses(kStarts, 1);
  std::vector<std::jthread> clients;
  for (int i = 0; i < kStarts; ++i)
    clients.emplace_back([&, i] {
      Client c;
      statuses[static_cast<size_t>(i)] = c.connect(port, login());
    });
  ASSERT_TRUE(eventually([&] { return started().size() == static_cast<size_t>(kStarts); })) << errlog();

  ASSERT_EQ(kill(pid, SIGTERM), 0);
  const int exit_status = wait_exit(pid);
  if (exit_status != -1) pid = -1;  // else the tear-down ends it
  EXPECT_EQ(exit_status, 0);
  const std::vector<pid_t> servers = started();
  EXPECT_TRUE(eventually([&] {
    return std::all_of(servers.begin(), servers.end(), [](pid_t p) { return gone(p); });
  })) << "a server outlived its listener";
  for (pid_t p : servers)
    if (!gone(p)) kill(p, SIGKILL);
  for (std::jthread& t : clients) t.join();
  for (int i = 0; i < kStarts; ++i)
    EXPECT_EQ(statuses[static_cast<size_t>(i)], -1) << "client " << i << ": an answer, not a dropped socket";
  EXPECT_EQ(count_in_log("Couldn't Start Server Task"), static_cast<size_t>(kStarts));
  EXPECT_TRUE(log_has("GVB System Shutdown")) << log();
  const std::string errors = errlog();
  EXPECT_EQ(errors.find("AddressSanitizer"), std::string::npos) << errors;
  EXPECT_EQ(errors.find("runtime error"), std::string::npos) << errors;
}

}  // namespace
