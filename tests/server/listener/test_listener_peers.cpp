// Peers that try to hold the listener or shut others out: stalled and half-sent handshakes, a
// server whose start waits, a user who locks his own tables, failing logins of another account,
// more peers of one account than the listener takes from it, user names claimed with a wrong
// password, one user with every server, a full table, accepts that fail. A good client beside
// them is served while they still hold what they hold. Every wait is on an event (a status, a
// log line, a file a held start leaves, a process state); the clock is only a safety net.
#include <libpq-fe.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <thread>

#include "server/listener/listener_fixture.h"

namespace {

using namespace listener_test;

constexpr int32_t kGetServerTime = 43;
constexpr const char* kStalling = "127.0.0.2";
constexpr int kPeersPerIdentity = 256;  // what the listener takes of one identity at once
constexpr int kPeersInAll = 1024;       // and of all peers in their handshake at once

// A byte on the pipe (the other process's report), or its end; false when neither came in time.
bool byte_arrives(int fd) {
  pollfd p{fd, POLLIN, 0};
  char byte = 0;
  return poll(&p, 1, kWaitSeconds * 1000) == 1 && read(fd, &byte, 1) == 1;
}

class ListenerPeers : public ListenerTest {
 protected:
  // Server starts that wait: bin/tendr, for a client that names a host "held-...", leaves the
  // file "started-<host>-<pid>" in the home and waits until "release-<host>" is there.
  void hold_starts() {
    const std::string root = home.root();
    std::filesystem::remove(root + "/bin/tendr");
    home.write("bin/tendr", "#!/bin/sh\ncase \"$2\" in held-*)\n  touch \"" + root +
                                "/started-$2-$$\"\n  n=0\n  while [ ! -e \"" + root +
                                "/release-$2\" ] && [ $n -lt 1200 ]; do sleep 0.05; n=$((n+1)); done;;\nesac\n"
                                "exec " GVB_TENDR_PROGRAM " \"$@\"\n");
    chmod((root + "/bin/tendr").c_str(), 0700);
  }
  size_t starts_held(const std::string& host) const {
    size_t n = 0;
    for (const auto& entry : std::filesystem::directory_iterator(home.root()))
      if (entry.path().filename().string().rfind("started-" + host + "-", 0) == 0) ++n;
    return n;
  }
  void release_starts(const std::string& host) { home.write("release-" + host, ""); }

  // A peer's first request answered with 0; the peer is closed.
  static void first_request_is_answered(int fd) {
    char empty[] = "", platform[] = "Linux";
    req4io first{1, platform, empty, empty, 0, {empty, empty}, 81100};
    open_res reply{};
    EXPECT_EQ(GVS_send_xdr_request(fd, &first), 0);
    EXPECT_EQ(GVS_retrieve_xdr_result(fd, &reply), 0);
    EXPECT_EQ(reply.status, 0);
    close(fd);
  }

  // A good client: the answer to a first request, a status report, and a whole login (a server
  // started and logged in to the database) with a first request.
  void good_client_is_served(const std::string& beside) {
    SCOPED_TRACE(beside);
    const int fd = connect_loopback(port);
    ASSERT_GE(fd, 0);
    first_request_is_answered(fd);
    EXPECT_EQ(instance_status().listener_state, 1) << "the status report";
    Client c;
    ASSERT_EQ(c.connect(port, login()), 0) << c.reply.text1;
    ASSERT_TRUE(c.attach());
    int32_t now = 0;
    EXPECT_TRUE(c.request(kGetServerTime, &now));
  }

  // A login with a wrong password: its status.
  int32_t wrong_login(const std::string& host = "localhost") {
    Client::Options o = login();
    o.password = "not-the-password";
    o.host = host;
    Client c;
    return c.connect(port, o);
  }
};

TEST_F(ListenerPeers, AGoodClientIsServedWhileStalledPeersAndAHeldStartWait) {
  hold_starts();
  start();
  std::vector<int> stalled;
  for (int i = 0; i < 100; ++i) {
    const int fd = connect_loopback(port, kStalling);
    ASSERT_GE(fd, 0);
    if (i % 3 == 1) {
      ASSERT_EQ(write(fd, "\0\0\x01\xff", 4), 4);  // a length of 511, then nothing
    } else if (i % 3 == 2) {
      ASSERT_EQ(write(fd, "\0\0\0", 3), 3);  // part of a length
    }
    stalled.push_back(fd);
  }
  // Connections are accepted in their order: a report answered after them finds them all in.
  ASSERT_EQ(instance_status().listener_state, 1);
  std::atomic<int32_t> slow_status{-2000};
  std::atomic<bool> slow_served{false};
  std::jthread slow([&] {
    Client::Options o = login();
    o.host = "held-slow";
    Client c;
    slow_status = c.connect(port, o);
    int32_t now = 0;
    slow_served = slow_status == 0 && c.attach() && c.request(kGetServerTime, &now);
  });
  ASSERT_TRUE(eventually([&] { return starts_held("held-slow") == 1; }));

  good_client_is_served("100 stalled peers and a held server start");
  EXPECT_EQ(slow_status, -2000) << "the good client was served while the held start waits";

  release_starts("held-slow");
  slow.join();
  EXPECT_EQ(slow_status, 0) << "the start that waited ends with its server";
  EXPECT_TRUE(slow_served);
  for (int fd : stalled) {
    char byte;
    EXPECT_LE(read(fd, &byte, 1), 0) << "a stalled peer is let go within its time";
    close(fd);
  }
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

  std::atomic<int32_t> held_status{-2000};
  std::jthread held([&] {
    Client c;
    held_status = c.connect(port, user);
  });
  // His server's session waits for his lock (what it waits on only the superuser sees, the
  // administrator being a member of no user's role).
  ASSERT_TRUE(eventually([&] {
    return super_sql("SELECT count(*) FROM pg_stat_activity WHERE usename = '" + role +
                     "' AND wait_event_type = 'Lock'") == "1";
  }));
  good_client_is_served("a user's login that waits for his lock");
  EXPECT_EQ(held_status, -2000) << "his login still waits for his own lock";
  PQclear(PQexec(session, "ROLLBACK"));
  held.join();
  EXPECT_EQ(held_status, 0) << "his login goes on once he lets the lock go";
  PQfinish(session);
  drop_user_schema();
}

// Another account of this host fails logins, naming the same user: its attempts take turns and
// those past their time are not taken now (-8, not the wrong password's -9), while this
// account's correct login and the administrator's command are answered without a wait.
TEST_F(ListenerPeers, AnotherAccountsFailingLoginsSlowOnlyThatAccount) {
  REQUIRE_SECOND_ACCOUNT();
  start();
  int report[2], go[2];
  ASSERT_EQ(pipe(report), 0);
  ASSERT_EQ(pipe(go), 0);
  const pid_t child = spawn_as_second_account([&] {
    close(report[0]);
    close(go[1]);
    for (int i = 0; i < 3; ++i)  // the free failures, each checked
      if (const int32_t status = wrong_login(); status != -9) return 10 - status;
    std::atomic<int> not_now{0}, unexpected{0};
    for (int i = 0; i < 16; ++i)
      std::thread([&] {
        const int32_t status = wrong_login();
        if (status == -8) {
          if (not_now++ == 0) (void)!write(report[1], "n", 1);
        } else if (status != -9) {
          ++unexpected;
        }
      }).detach();
    char byte;
    (void)!read(go[0], &byte, 1);  // until the test is done; attempts still waiting end with the child
    _exit(unexpected == 0 ? 0 : 2);
  });
  ASSERT_GT(child, 0);
  close(report[1]);
  close(go[0]);
  ASSERT_TRUE(byte_arrives(report[0])) << "an attempt of the failing account past its time is not taken now (the "
                                           "other account's exit status, 10 less a free failure's status other than -9: "
                                        << wait_exit(child, 1) << ")";
  const std::string them = "account " + std::to_string(second_account());
  EXPECT_TRUE(eventually([&] { return log_has("An attempt of " + them + " waits"); }));
  // Logged once a second, by whichever refusal comes first to the log: not always the one
  // answered first.
  EXPECT_TRUE(eventually([&] { return log_has("Login of gvb from " + them + " not taken now"); })) << log();

  Client mine;
  ASSERT_EQ(mine.connect(port, login()), 0) << "the same user's correct login from this account";
  ASSERT_TRUE(mine.attach());
  EXPECT_EQ(control(601, password()), 0) << "the administrator's command";
  EXPECT_FALSE(log_has("An attempt of account " + std::to_string(geteuid()) + " waits")) << "nothing of ours waited";
  close(go[1]);
  EXPECT_EQ(wait_exit(child), 0) << "the other account got -9 for its failures and -8 past its time, nothing else";
  close(report[0]);
}

// The kernel's table of this host's TCP sockets (/proc/net/tcp) on the port's side: for each
// entry whose local port is the port, its state, its remote address and the bytes it holds
// unread (for a listening entry, the connections in its queue). False when it cannot be read.
bool port_sockets(int port, const std::function<void(const char* state, const char* remote, unsigned unread)>& each) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  if (!std::getline(table, line)) return false;
  char local[64] = {}, remote[64] = {}, state[8] = {};
  while (std::getline(table, line)) {
    unsigned tx_queue = 0, rx_queue = 0;
    if (std::sscanf(line.c_str(), "%*s %63s %63s %7s %x:%x", local, remote, state, &tx_queue, &rx_queue) != 5) continue;
    const char* colon = std::strrchr(local, ':');
    if (colon != nullptr && std::strtol(colon + 1, nullptr, 16) == port) each(state, remote, rx_queue);
  }
  return true;
}

// Connections to the port that wait in its listening socket's queue, not yet accepted (the
// queue's length for the listening entry, and the connections still in their handshake); -1
// when the table cannot be read.
int not_yet_accepted(int port) {
  int waiting = 0;
  const bool read = port_sockets(port, [&](const char* state, const char*, unsigned unread) {
    if (std::strcmp(state, "0A") == 0) waiting += static_cast<int>(unread);  // listening: its queue
    else if (std::strcmp(state, "03") == 0) ++waiting;                      // a handshake not yet done
  });
  return read ? waiting : -1;
}

// Whether every thread of the process is stopped (a stop signal reaches them one by one).
bool all_threads_stopped(pid_t process) {
  std::error_code error;
  int threads = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(process) + "/task", error)) {
    const std::string stat = read_file(task.path().string() + "/stat");
    const size_t paren = stat.rfind(')');
    if (paren == std::string::npos || paren + 2 >= stat.size() || stat[paren + 2] != 'T') return false;
    ++threads;
  }
  return threads > 0;
}

// Peers from addresses other than 127.0.0.1 that the listener holds in their handshake now: open
// connections whose first byte it has read (it reads only from a peer it has given a place).
int peers_held(int port) {
  std::set<std::string> held;
  port_sockets(port, [&](const char* state, const char* remote, unsigned unread) {
    if (std::strcmp(state, "01") == 0 && unread == 0 && std::strncmp(remote, "0100007F:", 9) != 0) held.insert(remote);
  });
  return static_cast<int>(held.size());
}

// The open-descriptor limit of this process raised to `need` where it may be (the soft limit up
// to the hard one, the hard one where this process is allowed to raise it); the limit now.
rlim_t raise_descriptor_limit(rlim_t need) {
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  if (files.rlim_cur >= need) return files.rlim_cur;
  rlimit wanted = files;
  wanted.rlim_cur = need;
  wanted.rlim_max = std::max(files.rlim_max, need);
  if (setrlimit(RLIMIT_NOFILE, &wanted) != 0) {
    wanted.rlim_cur = files.rlim_max;
    wanted.rlim_max = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &wanted);
  }
  getrlimit(RLIMIT_NOFILE, &files);
  return files.rlim_cur;
}

// One account opens more peers than the listener takes in all, from many loopback addresses:
// the listener holds at most its share of them at once, and another account's report and login
// are answered. The descriptors the peers and the listener need are asked of the system for this
// process and the listener started from it. The peers come in batches the listening socket's
// queue holds, each while the listener is stopped, so that every peer's first byte is there
// before the listener looks at it, however busy the machine. How many it holds at once is read
// from the kernel's socket table (a peer whose byte it has read is one it holds); a busy listener
// may take more than its share in all, as those it held end at their time.
TEST_F(ListenerPeers, OneAccountsManyPeersLeaveAnotherAccountsLoginAnswered) {
  REQUIRE_SECOND_ACCOUNT();
  constexpr int kPeers = kPeersInAll + 76;
  constexpr rlim_t kDescriptors = kPeers + 128;  // the peers, or those the listener holds, and its own
  const rlim_t limit = raise_descriptor_limit(kDescriptors);
  if (limit < kDescriptors)
    GTEST_SKIP() << "NOT RUN: a process may open " << limit << " descriptors here and this process may not raise it; "
                 << "the test needs " << kDescriptors << " (" << kPeers << " peers)";
  // Its queue: the listener's CONNECTIONS + 1, cut to the system's bound.
  constexpr int kConnections = 1200;
  int system_bound = kConnections + 1;
  std::ifstream("/proc/sys/net/core/somaxconn") >> system_bound;
  const int queue = std::min(kConnections + 1, system_bound);
  ASSERT_GE(queue, 64) << "a listening queue of " << queue << " connections";
  const int batch = queue - 16;
  std::string wide = defs;
  wide.replace(wide.find("CONNECTIONS 8"), 13, "CONNECTIONS " + std::to_string(kConnections));
  write_defs(wide);
  start();
  rlimit listener_files{};
  ASSERT_EQ(prlimit(pid, RLIMIT_NOFILE, nullptr, &listener_files), 0);
  ASSERT_GE(listener_files.rlim_cur, kDescriptors) << "the listener has the descriptors it may need";
  ASSERT_GE(not_yet_accepted(port), 0) << "the socket table";
  int report[2], go[2];
  ASSERT_EQ(pipe(report), 0);
  ASSERT_EQ(pipe(go), 0);
  const pid_t child = spawn_as_second_account([&] {
    close(report[0]);
    close(go[1]);
    std::vector<int> peers;
    char byte;
    while (static_cast<int>(peers.size()) < kPeers) {
      if (read(go[0], &byte, 1) != 1) return 4;  // the listener is stopped: a batch
      for (int n = std::min(batch, kPeers - static_cast<int>(peers.size())); n > 0; --n) {
        const std::string from = "127.0.0." + std::to_string(2 + peers.size() % 250);
        const int fd = connect_loopback(port, from.c_str());
        if (fd < 0) return 1;
        (void)send(fd, "\0", 1, MSG_NOSIGNAL);  // the first byte of a length, and no more
        peers.push_back(fd);
      }
      (void)!write(report[1], "b", 1);
    }
    (void)!read(go[0], &byte, 1);  // until the test's report and login are done
    // Every peer is let go: those the listener does not take it closes without reading the
    // byte they sent, which resets them; those it takes it holds until their time is up, and
    // then ends them without a reset.
    enum { kOpen, kReset, kEnded };
    std::vector<int> state(peers.size(), kOpen);
    int resets = 0, ended = 0;
    const bool let_go = eventually([&] {
      for (size_t i = 0; i < peers.size(); ++i) {
        char got = 0;
        if (state[i] != kOpen) continue;
        const ssize_t n = recv(peers[i], &got, 1, MSG_DONTWAIT);
        if (n < 0 && errno == ECONNRESET) state[i] = kReset, ++resets;
        else if (n == 0) state[i] = kEnded, ++ended;
      }
      return resets + ended == kPeers;
    });
    std::fprintf(stderr, "peers turned away: %d, ended at their time: %d\n", resets, ended);
    return let_go ? 0 : 3;
  });
  ASSERT_GT(child, 0);
  close(report[1]);
  close(go[0]);
  // Each batch connects while the listener is stopped; it then takes them all in.
  struct Resumed {
    pid_t listener;
    ~Resumed() { kill(listener, SIGCONT); }
  } resumed{pid};
  for (int connected = 0; connected < kPeers; connected += batch) {
    ASSERT_EQ(kill(pid, SIGSTOP), 0);
    ASSERT_TRUE(eventually([&] { return process_state(pid) == 'T'; })) << "the listener stopped";
    ASSERT_EQ(write(go[1], "g", 1), 1);
    ASSERT_TRUE(byte_arrives(report[0])) << "a batch of the other account's peers is connected";
    ASSERT_EQ(kill(pid, SIGCONT), 0);
    ASSERT_TRUE(eventually([&] { return not_yet_accepted(port) == 0; })) << "the listener took the batch in";
  }
  // How many the listener holds at once, until every peer is let go: each count is read while
  // the listener is stopped, so that the table holds still while it is read.
  std::atomic<int> most_held{0};
  std::jthread counter([&](std::stop_token counted) {
    while (!counted.stop_requested()) {
      if (kill(pid, SIGSTOP) != 0) break;
      if (eventually([&] { return all_threads_stopped(pid); })) most_held = std::max(most_held.load(), peers_held(port));
      kill(pid, SIGCONT);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });

  const GV_INSTANCE_STATUS status = instance_status();
  EXPECT_EQ(status.listener_state, 1) << "this account's status report is answered";
  Client mine;
  ASSERT_EQ(mine.connect(port, login()), 0) << "this account's login is answered";
  ASSERT_TRUE(mine.attach());
  int32_t now = 0;
  EXPECT_TRUE(mine.request(kGetServerTime, &now));
  close(go[1]);
  EXPECT_EQ(wait_exit(child), 0) << "every peer was let go (exit 3), connected (1) and accepted (4)";
  counter.request_stop();
  counter.join();
  EXPECT_LE(most_held, kPeersPerIdentity) << "the listener held at most its share of the account's peers at once";
  EXPECT_GT(most_held, 0) << "the count saw the peers it held";
  close(report[0]);
}

// The sockets the listener holds.
size_t sockets_of(pid_t process) {
  size_t n = 0;
  std::error_code error;
  for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(process) + "/fd", error)) {
    std::error_code unreadable;
    if (std::filesystem::read_symlink(e.path(), unreadable).string().rfind("socket:", 0) == 0) ++n;
  }
  return n;
}

// Four local accounts each hold as many peers as the listener takes of one identity, 1,024 in
// all, in stalled handshakes, and open a new one for each the listener lets go. A fifth
// account's logins, each made while the listener holds them all, are answered, and its status
// reports too: each of its peers takes the place of a peer in its handshake of an account that
// holds most (a listener that turned it away would fail the login).
TEST_F(ListenerPeers, FourAccountsHoldingEveryPeerLeaveAFifthAccountsLoginsAndReportsAnswered) {
  REQUIRE_SECOND_ACCOUNT();
  constexpr int kAccounts = 4, kPeersInAll = kAccounts * kPeersPerIdentity;
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = std::min<rlim_t>(files.rlim_max, 8192);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &files), 0);  // for the peers, and for the listener started next
  ASSERT_GE(files.rlim_cur, static_cast<rlim_t>(kPeersInAll + 512));
  // A queue of pending connections that holds them all, and a server for each login.
  std::string wide = defs;
  wide.replace(wide.find("CONNECTIONS 8"), 13, "CONNECTIONS 1200");
  write_defs(wide);
  start();
  const size_t before = sockets_of(pid);
  int report[2], go[2];
  ASSERT_EQ(pipe(report), 0);
  ASSERT_EQ(pipe(go), 0);
  std::vector<pid_t> holders;
  for (const char* account : {"nobody", "daemon", "bin", "sys"}) {
    holders.push_back(spawn_as_account(account, [&] {
      close(report[0]);
      close(go[1]);
      const auto stalled_peer = [&] {
        const int fd = connect_loopback(port);
        if (fd >= 0) (void)send(fd, "\0", 1, MSG_NOSIGNAL);  // the first byte of a length, and no more
        return fd;
      };
      std::vector<pollfd> watch{{go[0], POLLIN, 0}};
      for (int i = 0; i < kPeersPerIdentity; ++i) {
        const int fd = stalled_peer();
        if (fd < 0) return 1;
        watch.push_back({fd, POLLIN, 0});
      }
      (void)!write(report[1], "c", 1);
      // Until the test is done (the pipe's end, also when the test process ends), a new peer
      // for each one let go.
      for (;;) {
        if (poll(watch.data(), watch.size(), -1) < 0 || watch[0].revents != 0) break;
        for (size_t i = 1; i < watch.size(); ++i) {
          if (watch[i].revents == 0) continue;
          close(watch[i].fd);
          if ((watch[i].fd = stalled_peer()) < 0) return 2;
        }
      }
      return 0;
    }));
    ASSERT_GT(holders.back(), 0);
  }
  close(report[1]);
  close(go[0]);
  for (int i = 0; i < kAccounts; ++i) ASSERT_TRUE(byte_arrives(report[0])) << "an account's peers are connected";

  for (int i = 0; i < 10; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(eventually([&] { return sockets_of(pid) >= before + kPeersInAll; })) << "the listener holds them all";
    Client mine;
    ASSERT_EQ(mine.connect(port, login()), 0) << "this account's login is answered";
    ASSERT_TRUE(mine.attach());
    int32_t now = 0;
    EXPECT_TRUE(mine.request(kGetServerTime, &now));
    EXPECT_EQ(instance_status().listener_state, 1) << "this account's status report is answered";
  }
  EXPECT_TRUE(eventually([&] { return log_has("gives its place to one of account " + std::to_string(geteuid())); }));
  close(go[1]);
  for (pid_t holder : holders) EXPECT_EQ(wait_exit(holder), 0) << "an account held its peers to the end";
  close(report[0]);
}

// Logins that name a user with a wrong password take no server slot of that user while their
// servers start, and one account's starts at once are bounded.
TEST_F(ListenerPeers, ClaimedNamesTakeNoSlotOfTheirUser) {
  REQUIRE_SECOND_ACCOUNT();
  hold_starts();
  write_defs(defs + "MAXUSERSERVERS 1\n");  // CONNECTIONS 8: an account starts two at once
  start();
  constexpr int kClaims = 3;
  const pid_t child = spawn_as_second_account([&] {
    std::atomic<int> refused{0};
    std::vector<std::thread> claims;
    for (int i = 0; i < kClaims; ++i)
      claims.emplace_back([&] {
        // -9 once its server has looked at the password; the third, later, may find its time up
        // (-8) or the user's one server taken by his own login (-7)
        const int32_t status = wrong_login("held-claim");
        refused += status == -9 || status == -8 || status == -7 ? 1 : 0;
      });
    for (std::thread& t : claims) t.join();
    return refused == kClaims ? 0 : 1;
  });
  ASSERT_GT(child, 0);
  ASSERT_TRUE(eventually([&] { return starts_held("held-claim") == 2; })) << "two claims start, the third waits";

  Client mine;
  EXPECT_EQ(mine.connect(port, login()), 0) << "the user's own login while others claim his name";
  Client second;
  EXPECT_EQ(second.connect(port, login()), -7) << "MAXUSERSERVERS counts the logins that succeeded";
  EXPECT_EQ(starts_held("held-claim"), 2u) << "no more of the account's starts at once";
  release_starts("held-claim");
  EXPECT_EQ(wait_exit(child), 0) << "every claim refused, none given a server or -7";
}

// Without MAXUSERSERVERS one user may have every server CONNECTIONS grants; with it, the rest
// stay for other users.
TEST_F(ListenerPeers, OneUserMayHaveEveryServerUnlessMaxuserserversKeepsSome) {
  {
    SCOPED_TRACE("CONNECTIONS 64, 64 clients at once");
    write_defs("CONNECTIONS 64\n");
    start();
    constexpr int kClients = 64;
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < kClients; ++i) clients.push_back(std::make_unique<Client>());
    std::vector<int32_t> statuses(kClients, -2000);
    std::vector<std::thread> threads;
    for (int i = 0; i < kClients; ++i)
      threads.emplace_back([&, i] { statuses[static_cast<size_t>(i)] = clients[static_cast<size_t>(i)]->connect(port, login()); });
    for (std::thread& t : threads) t.join();
    int served = 0;
    for (int32_t s : statuses) served += s == 0 ? 1 : 0;
    EXPECT_EQ(served, kClients) << "every client of the one account";
    Client beyond;
    EXPECT_EQ(beyond.connect(port, login()), -7) << "the table is full";
    clients.clear();
    stop();
  }
  make_user_schema();
  {
    SCOPED_TRACE("CONNECTIONS 4, MAXUSERSERVERS 2");
    write_defs("CONNECTIONS 4\nMAXUSERSERVERS 2\n");
    start();
    Client a, b, refused, other;
    ASSERT_EQ(a.connect(port, login()), 0);
    ASSERT_EQ(b.connect(port, login()), 0);
    EXPECT_EQ(refused.connect(port, login()), -7) << "the user has all the servers one user may have";
    Client::Options o = login();
    o.user = user_role();
    o.password = "pw-" + user_role();
    EXPECT_EQ(other.connect(port, o), 0) << "another user finds a server slot kept";
  }
  drop_user_schema();
}

// A full table answers -7 before anything of the login is looked at.
TEST_F(ListenerPeers, AFullTableAnswersMinus7BeforeTheLogin) {
  write_defs("CONNECTIONS 2\n");
  start();
  auto a = std::make_unique<Client>();
  Client b;
  ASSERT_EQ(a->connect(port, login()), 0);
  ASSERT_EQ(b.connect(port, login()), 0);
  const struct {
    const char* name;
    std::function<void(Client::Options&)> change;
  } cases[] = {
      {"a wrong password", [](Client::Options& o) { o.password = "not-the-password"; }},
      {"an at sign in the password", [](Client::Options& o) { o.password += "@x"; }},
      {"no password", [](Client::Options& o) { o.password.clear(); }},
      {"a blank in the user name", [](Client::Options& o) { o.user = "g vb"; }},
  };
  for (const auto& k : cases) {
    Client::Options o = login();
    k.change(o);
    Client refused;
    EXPECT_EQ(refused.connect(port, o), -7) << k.name;
  }
  // With room again, the login is looked at.
  const size_t ended = count_in_log("exit'd with status");
  a.reset();
  ASSERT_TRUE(eventually([&] { return count_in_log("exit'd with status") > ended; }));
  Client::Options at_sign = login();
  at_sign.password += "@x";
  Client refused;
  EXPECT_EQ(refused.connect(port, at_sign), -9);
}

// A thread's system call as /proc shows it: its number, the watched descriptors' count and the
// milliseconds of a poll; false when the thread is in none or cannot be looked at.
bool in_poll(pid_t pid, const std::string& thread, long* count, long* milliseconds) {
  std::ifstream call("/proc/" + std::to_string(pid) + "/task/" + thread + "/syscall");
  long number = -1;
  std::string descriptors, watched, timeout;
  if (!(call >> number >> descriptors >> watched >> timeout) || number != SYS_poll) return false;
  *count = std::stol(watched, nullptr, 16);
  *milliseconds = std::stol(timeout, nullptr, 16);
  return true;
}

// The listener's accept loop: the thread that watches its wake pipe and its listening socket for
// a quarter of a second at a time; empty when none does.
std::string accept_thread(pid_t pid) {
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    long count = 0, milliseconds = 0;
    const std::string thread = task.path().filename().string();
    if (in_poll(pid, thread, &count, &milliseconds) && count == 2 && milliseconds == 250) return thread;
  }
  return "";
}

// The pause the accept loop sleeps in: the milliseconds of a poll that leaves the listening
// socket out (its wake pipe alone watched), or -1 when it is not in one.
int accept_pause(pid_t pid, const std::string& thread) {
  long count = 0, milliseconds = 0;
  return in_poll(pid, thread, &count, &milliseconds) && count == 1 ? static_cast<int>(milliseconds) : -1;
}

// Accepts that fail for want of descriptors are tried again after pauses that double from 10 ms,
// not in a loop that spins; the listener accepts again once descriptors are free.
TEST_F(ListenerPeers, AFailingAcceptPausesBeforeItIsTriedAgain) {
  start();
  // The lowest descriptor number the listener has free: the next one it opens takes it.
  const auto lowest_free = [&] {
    std::set<long> used;
    for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
      used.insert(std::atol(e.path().filename().c_str()));
    long n = 0;
    while (used.count(n) != 0) ++n;
    return static_cast<rlim_t>(n);
  };
  std::string looping;
  ASSERT_TRUE(eventually([&] { return !(looping = accept_thread(pid)).empty(); })) << "the accept loop waits";
  rlimit before{};
  ASSERT_EQ(prlimit(pid, RLIMIT_NOFILE, nullptr, &before), 0);
  // No descriptor left: the limit at the lowest free number, lowered again while the listener
  // frees one below it, so that the next accept fails whatever its threads open meanwhile.
  rlimit few = before;
  few.rlim_cur = lowest_free();
  ASSERT_EQ(prlimit(pid, RLIMIT_NOFILE, &few, nullptr), 0);
  for (rlim_t now = lowest_free(); now < few.rlim_cur; now = lowest_free()) {
    few.rlim_cur = now;
    ASSERT_EQ(prlimit(pid, RLIMIT_NOFILE, &few, nullptr), 0);
  }
  ASSERT_GE(few.rlim_cur, 2u) << "the accept loop's poll watches two descriptors";
  const int waiting = connect_loopback(port);
  ASSERT_GE(waiting, 0);
  ASSERT_TRUE(eventually([&] { return log_has("Accepting a connection failed (Too many open files)"); }));
  // The loop seen in its pauses until one of 160 ms: the fifth, after the fifth failure.
  std::vector<int> pauses;
  ASSERT_TRUE(eventually([&] {
    const int pause = accept_pause(pid, looping);
    if (pause > 0 && (pauses.empty() || pauses.back() != pause)) pauses.push_back(pause);
    return pause >= 160;
  })) << "no pause after a failing accept";
  ASSERT_EQ(prlimit(pid, RLIMIT_NOFILE, &before, nullptr), 0);
  for (size_t i = 0; i < pauses.size(); ++i) {
    EXPECT_TRUE(pauses[i] >= 10 && pauses[i] % 10 == 0 && ((pauses[i] / 10) & (pauses[i] / 10 - 1)) == 0)
        << "a pause of " << pauses[i] << " ms";
    if (i > 0) {
      EXPECT_GT(pauses[i], pauses[i - 1]) << "each pause longer than the one before";
    }
  }
  int tries = 1;  // the failures before the last pause seen: one before each pause
  for (int pause = 10; pause < pauses.back(); pause *= 2) ++tries;
  const std::string again = "Accepting connections again after ";
  ASSERT_TRUE(eventually([&] { return log_has(again); }));
  const std::string text = log();
  const long failures = std::atol(text.c_str() + text.find(again) + again.size());
  EXPECT_GE(failures, tries) << "one failed accept before each pause";
  EXPECT_LE(failures, tries + 1) << "and none but the one that ends the pause in progress";
  first_request_is_answered(waiting);  // the peer that waited is served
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
  REQUIRE_SECOND_ACCOUNT();
  start();
  for (int32_t code : {505, 508}) {
    int32_t count = -1000;
    admin(code, [&](XDR* x) { XDR_read_long(x, &count); });
    EXPECT_EQ(count, 0) << code << ": the instance's own user sees the list";
  }
  const int refused = as_second_account([&] {
    int seen = 0;
    for (int32_t code : {505, 508, 504}) {
      int fd = connect_loopback(port);
      if (fd < 0 || GVS_rizez_command(fd, code) != 0) return 11;
      XDR* x = XDR_create(&fd, 2048, 2048);
      int32_t count = -1000;
      XDR_read_long(x, &count);
      XDR_destroy(x, 1);
      close(fd);
      if (count == -93) seen |= code == 505 ? 1 : code == 508 ? 2 : 4;
    }
    return seen;
  });
  EXPECT_EQ(refused, 7) << "505, 508 and the layer locks (504) refused";
}

}  // namespace
