// Peers that try to hold the listener: stalled and half-sent handshakes, wrong passwords at the
// connect and in the control commands, a server whose start takes long, one user who wants
// every server. A good client beside them connects and gets its answers at once; repeated
// failures of one address are slowed down, and nobody else with them.
#include <libpq-fe.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>

#include "server/listener/listener_fixture.h"

namespace {

using namespace listener_test;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

constexpr int32_t kGetServerTime = 43;
constexpr const char* kGood = "127.0.0.1";
constexpr const char* kStalling = "127.0.0.2";
constexpr const char* kGuessing = "127.0.0.3";

class ListenerPeers : public ListenerTest {
 protected:
  // A good client beside the others: the listener's answer to its first request and a status
  // report come within 100 ms; its whole login (a server process started and logged in to the
  // database) and first request well within the time any of the others would hold it.
  void good_client_is_quick(const std::string& beside) {
    SCOPED_TRACE(beside);
    for (int round = 0; round < 3; ++round) {
      SCOPED_TRACE(round);
      auto begin = steady_clock::now();
      const int fd = connect_loopback(port, kGood);
      ASSERT_GE(fd, 0);
      char empty[] = "", platform[] = "Linux";
      req4io first{1, platform, empty, empty, 0, {empty, empty}, 81100};
      open_res reply{};
      EXPECT_EQ(GVS_send_xdr_request(fd, &first), 0);
      EXPECT_EQ(GVS_retrieve_xdr_result(fd, &reply), 0);
      EXPECT_EQ(reply.status, 0);
      EXPECT_LT(steady_clock::now() - begin, milliseconds(100)) << "the answer to the first request";
      close(fd);
      begin = steady_clock::now();
      GV_INSTANCE_STATUS status{};
      ASSERT_TRUE(admin(
          500, [&](XDR* x) { ASSERT_TRUE(no_codepage(x) && XDR_read_gv_instance_status(x, &status) == 0); }, kGood));
      EXPECT_EQ(status.listener_state, 1);
      EXPECT_LT(steady_clock::now() - begin, milliseconds(100)) << "the status report";
      Client::Options o = login();
      o.from = kGood;
      Client c;
      begin = steady_clock::now();
      ASSERT_EQ(c.connect(port, o), 0);
      ASSERT_TRUE(c.attach());
      int32_t now = 0;
      ASSERT_TRUE(c.request(kGetServerTime, &now));
      EXPECT_LT(steady_clock::now() - begin, milliseconds(1500)) << "the login and a first request";
    }
  }

  // A login with a wrong password from an address: its status and how long it took.
  std::pair<int32_t, milliseconds> wrong_login(const char* from) {
    Client::Options o = login();
    o.password = "not-the-password";
    o.from = from;
    Client c;
    const auto begin = steady_clock::now();
    const int32_t status = c.connect(port, o);
    return {status, std::chrono::duration_cast<milliseconds>(steady_clock::now() - begin)};
  }
};

TEST_F(ListenerPeers, AGoodClientIsAnsweredAtOnceBesideStalledPeersWrongPasswordsAndASlowStart) {
  // A server start that takes long: the program waits before it becomes the server.
  std::filesystem::remove(home.root() + "/bin/tendr");
  home.write("bin/tendr", std::string("#!/bin/sh\n[ \"$4\" = slowpoke ] && sleep 4\nexec ") + GVB_TENDR_PROGRAM +
                              " \"$@\"\n");
  chmod((home.root() + "/bin/tendr").c_str(), 0700);
  start();
  good_client_is_quick("alone");

  std::vector<int> stalled;
  for (int i = 0; i < 100; ++i) {
    const int fd = connect_loopback(port, kStalling);
    ASSERT_GE(fd, 0);
    if (i % 3 == 1) ASSERT_EQ(write(fd, "\0\0\x01\xff", 4), 4);  // a length of 511, then nothing
    if (i % 3 == 2) ASSERT_EQ(write(fd, "\0\0\0", 3), 3);         // part of a length
    stalled.push_back(fd);
  }
  std::atomic<bool> done{false};
  std::atomic<int> tries{0};
  std::vector<std::thread> guessers;
  for (int t = 0; t < 4; ++t)
    guessers.emplace_back([&, t] {
      while (!done) {
        if (t % 2 == 0) wrong_login(kGuessing);
        else control(600, "not-the-password", -1, 0, kGuessing);
        ++tries;
      }
    });
  std::thread slow([&] {
    Client::Options o = login();
    o.user = "slowpoke";
    o.from = kStalling;
    Client c;
    c.connect(port, o);
  });
  std::this_thread::sleep_for(milliseconds(500));  // the peers are in, the slow start runs
  good_client_is_quick("100 stalled peers, wrong passwords and a slow start");
  done = true;
  for (std::thread& t : guessers) t.join();
  slow.join();
  EXPECT_GT(tries, 4);
  for (int fd : stalled) {
    char byte;
    EXPECT_LE(read(fd, &byte, 1), 0) << "a stalled peer is let go within its time";
    close(fd);
  }
  EXPECT_EQ(instance_status().listener_state, 1) << "no wrong password paused the instance";
}

// A logged-in user who locks his own log-file tables and then connects: his server waits for
// the lock in its start-up, and holds nobody else meanwhile.
TEST_F(ListenerPeers, AUserWhoLocksHisLogFileTablesHoldsOnlyHisOwnLogin) {
  make_user_schema();
  start();
  Client::Options user = login();
  user.user = user_role();
  user.password = "pw-" + user_role();
  {
    Client once;  // makes his log-file tables
    ASSERT_EQ(once.connect(port, user), 0) << once.reply.text1;
    ASSERT_TRUE(once.attach());
  }
  const std::string tables = sql("SELECT string_agg(format('%I.%I', schemaname, tablename), ', ') FROM pg_tables "
                                 "WHERE schemaname = '" + user_role() + "' AND tablename LIKE '%log%'");
  ASSERT_FALSE(tables.empty());
  const char* keys[] = {"dbname", "user", "password", nullptr};
  const std::string role = user_role(), role_password = "pw-" + user_role();
  const char* values[] = {database.c_str(), role.c_str(), role_password.c_str(), nullptr};
  PGconn* session = PQconnectdbParams(keys, values, 0);
  ASSERT_EQ(PQstatus(session), CONNECTION_OK) << PQerrorMessage(session);
  PQclear(PQexec(session, "BEGIN"));
  PGresult* locked = PQexec(session, ("LOCK TABLE " + tables + " IN ACCESS EXCLUSIVE MODE").c_str());
  ASSERT_EQ(PQresultStatus(locked), PGRES_COMMAND_OK) << PQerrorMessage(session);
  PQclear(locked);

  std::atomic<bool> in{false};
  std::thread held([&] {
    Client c;
    in = c.connect(port, user) == 0;
  });
  std::this_thread::sleep_for(milliseconds(1000));
  EXPECT_FALSE(in) << "his login waits for his own lock";
  good_client_is_quick("a user's login that waits for his lock");
  PQclear(PQexec(session, "ROLLBACK"));
  held.join();
  EXPECT_TRUE(in) << "his login goes on once he lets the lock go";
  PQfinish(session);
  drop_user_schema();
}

TEST_F(ListenerPeers, RepeatedWrongPasswordsOfOneAddressAreSlowedAndNobodyElse) {
  start();
  // The first failures pass at once; then each waits, and no server starts meanwhile for them.
  for (int i = 0; i < 3; ++i) {
    const auto [status, took] = wrong_login(kGuessing);
    EXPECT_EQ(status, -9) << i;
    EXPECT_LT(took, milliseconds(900)) << i;
  }
  const auto started = count_in_log("exit'd with status");
  std::thread guessing([&] {
    for (int i = 0; i < 2; ++i) {
      const auto [status, took] = wrong_login(kGuessing);
      EXPECT_EQ(status, -9);
      EXPECT_GE(took, milliseconds(900)) << "attempt " << i + 4 << " of the address is slowed";
    }
  });
  std::this_thread::sleep_for(milliseconds(200));
  good_client_is_quick("an address that guesses");
  guessing.join();
  EXPECT_TRUE(eventually([&] { return count_in_log("exit'd with status") >= started + 2; }, 10));

  // Administrator passwords: the same per address, and the right one from elsewhere at once.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(control(600, "wrong", -1, 0, kStalling), -93);
  auto begin = steady_clock::now();
  EXPECT_EQ(control(600, "wrong", -1, 0, kStalling), -93);
  EXPECT_GE(steady_clock::now() - begin, milliseconds(1900)) << "its wait, then the refusal's second";
  begin = steady_clock::now();
  EXPECT_EQ(control(601, password(), -1, 0, kGood), 0);
  EXPECT_LT(steady_clock::now() - begin, milliseconds(100));
  // A success clears the address's record.
  EXPECT_EQ(control(601, password(), -1, 0, kStalling), 0);
  begin = steady_clock::now();
  EXPECT_EQ(control(601, "wrong", -1, 0, kStalling), -93);
  EXPECT_LT(steady_clock::now() - begin, milliseconds(1900));
}

TEST_F(ListenerPeers, OneUserCannotTakeEveryServer) {
  make_user_schema();
  const struct {
    const char* defs;
    int own;  // servers the administrator gets
  } cases[] = {{"CONNECTIONS 4\nMAXUSERSERVERS 2\n", 2}, {"CONNECTIONS 8\n", 7}, {"CONNECTIONS 3\n", 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.defs);
    stop();
    write_defs(c.defs);
    start();
    std::vector<std::unique_ptr<Client>> own;
    for (int i = 0; i < c.own; ++i) {
      own.push_back(std::make_unique<Client>());
      ASSERT_EQ(own.back()->connect(port, login()), 0) << i;
    }
    Client refused;
    EXPECT_EQ(refused.connect(port, login()), -7) << "the user has all the servers one user may have";
    Client other;
    Client::Options o = login();
    o.user = user_role();
    o.password = "pw-" + user_role();
    const int32_t expected = c.own < std::atoi(c.defs + 12) ? 0 : -7;
    EXPECT_EQ(other.connect(port, o), expected) << "another user finds a server slot kept";
  }
  drop_user_schema();
}

TEST_F(ListenerPeers, TheErrorFileIsTheServiceUsersAlone) {
  const std::string path = home.root() + "/etc/gvb.errlog";
  for (bool before : {false, true}) {
    SCOPED_TRACE(before ? "there with mode 0644" : "new");
    stop();
    std::filesystem::remove(path);
    if (before) {
      home.write("etc/gvb.errlog", "old\n");
      chmod(path.c_str(), 0644);
    }
    start();
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_NE(errlog().find("-------------"), std::string::npos) << "the listener writes it";
  }
  // A server that finds it gone makes it anew for the service user alone.
  std::filesystem::remove(path);
  Client c;
  ASSERT_EQ(c.connect(port, login()), 0);
  ASSERT_TRUE(c.attach());
  int32_t now = 0;
  ASSERT_TRUE(c.request(kGetServerTime, &now));
  struct stat st {};
  ASSERT_TRUE(eventually([&] { return stat(path.c_str(), &st) == 0; }));
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "made by the server";
}

// The lock reports that name users' processes and states answer another user with -93 alone.
TEST_F(ListenerPeers, LockReportsThatNameUsersAreRefusedToOtherUsers) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a peer as another user";
  start();
  for (int32_t code : {505, 508}) {
    int32_t count = -1000;
    admin(code, [&](XDR* x) { XDR_read_long(x, &count); });
    EXPECT_EQ(count, 0) << code << ": the instance's own user sees the list";
  }
  const pid_t child = fork();
  if (child == 0) {
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(10);
    int refused = 0;
    for (int32_t code : {505, 508, 504}) {
      int fd = connect_loopback(port);
      if (fd < 0 || GVS_rizez_command(fd, code) != 0) _exit(11);
      XDR* x = XDR_create(&fd, 2048, 2048);
      int32_t count = -1000;
      XDR_read_long(x, &count);
      XDR_destroy(x, 1);
      close(fd);
      if (count == -93) refused |= code == 505 ? 1 : code == 508 ? 2 : 4;
    }
    _exit(refused);
  }
  EXPECT_EQ(wait_exit(child), 7) << "505, 508 and the layer locks (504) refused";
}

}  // namespace
