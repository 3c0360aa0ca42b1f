// Many clients at once through one listener, each running its requests over its own server.
// GVB_LOAD_CLIENTS and GVB_LOAD_REQUESTS scale the load (the figure is 64 x 1000); the
// default stays quick on a small machine.
#include <atomic>
#include <cstdlib>
#include <thread>

#include "server/listener/listener_fixture.h"

namespace {

using namespace listener_test;

constexpr int32_t kBeginTransaction = 20;
constexpr int32_t kCommitTransaction = 21;
constexpr int32_t kGetServerTime = 43;
constexpr int32_t kGetDbUserName = 212;

int setting(const char* name, int fallback) {
  const char* text = std::getenv(name);
  return text != nullptr && std::atoi(text) > 0 ? std::atoi(text) : fallback;
}

class ListenerLoad : public ListenerTest {};

TEST_F(ListenerLoad, ManyClientsAtOnceEachRunTheirRequestsAndLeaveNothingBehind) {
  const int clients = setting("GVB_LOAD_CLIENTS", 12);
  const int requests = setting("GVB_LOAD_REQUESTS", 200);
  write_defs("CONNECTIONS " + std::to_string(clients + 2) + "\n");
  start();
  std::atomic<int> failures{0}, answered{0};
  std::vector<int> servers(static_cast<size_t>(clients), 0);
  std::vector<std::thread> threads;
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back([&, i] {
      Client c;
      Client::Options o = login();
      o.type = i % 2 == 0 ? 1 : 2;  // XDR and native layouts
      const int32_t status = c.connect(port, o);
      if (status != 0 || !c.attach()) {
        ADD_FAILURE() << "client " << i << " refused: " << status;
        ++failures;
        return;
      }
      servers[static_cast<size_t>(i)] = c.reply.server_pid;
      // Rounds of begin, query, query, commit.
      for (int n = 0; n < requests; n += 4) {
        int32_t begin = 1, now = 0, commit = 1;
        std::string user;
        if (!c.request(kBeginTransaction, &begin) || !c.request_string(kGetDbUserName, &user) ||
            !c.request(kGetServerTime, &now) || !c.request(kCommitTransaction, &commit) || begin != 0 ||
            commit != 0 || user != "GVB") {
          ADD_FAILURE() << "client " << i << " failed in round " << n / 4;
          ++failures;
          return;
        }
        answered += 4;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(answered, clients * ((requests + 3) / 4) * 4);
  EXPECT_EQ(count_in_log("Registered, User: gvb."), static_cast<size_t>(clients));
  // Every server ended with its client; nothing of them is left.
  EXPECT_TRUE(eventually([&] { return instance_status().connected_servers == 0; }));
  EXPECT_EQ(process_entries(), 0);
  for (int server : servers)
    if (server > 0) {
      EXPECT_NE(kill(server, 0), 0) << "server " << server << " still runs";
    }
  EXPECT_EQ(stop(), 0);
  EXPECT_TRUE(log_has("********** GVB System Shutdown **********"));
}

}  // namespace
