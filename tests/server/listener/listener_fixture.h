// A listener on a new instance: an instance home (etc/ with its files and the administrator's
// password file, bin/tendr), the catalogue in the test's database, hubctl started as a process
// of its own; and a small client that speaks the connect handshake, the first exchange, requests
// and the administrative commands over the socket. Every wait is bounded.
#ifndef GVB_TEST_LISTENER_FIXTURE_H
#define GVB_TEST_LISTENER_FIXTURE_H

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "server/listener/listener_port.h"
#include "server/listener/spawn_logged.h"
#include "server/procedures/catalogue_fixture.h"
#include "system/chanlsys.h"
#include "system/ch_records.h"
#include "system/gvs_scramble.h"
#include "system/listener_conn.h"
#include "system/shm_transport.h"
#include "system/xdr_channel_records.h"
#include "system/xdr_transport.h"

extern char** environ;

namespace listener_test {

constexpr int kWaitSeconds = 60;

// Waits until the test holds or the time is up.
inline bool eventually(const std::function<bool()>& test, int seconds = kWaitSeconds) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < end) {
    if (test()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return test();
}

inline std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A process's state letter as /proc tells it (R, S, T for stopped, Z ...), or 0 when it is gone.
inline char process_state(pid_t process) {
  const std::string stat = read_file("/proc/" + std::to_string(process) + "/stat");
  const size_t paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() ? stat[paren + 2] : 0;
}

// The messages of the listener log, without their time stamps.
inline std::vector<std::string> log_messages(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    const size_t dash = line.find(" - ");
    lines.push_back(dash == std::string::npos ? line : line.substr(dash + 3));
  }
  return lines;
}

// A connection to the port on this host; from the given loopback address (127.0.0.x) when one
// is given, so that a test plays peers of different addresses.
inline int connect_loopback(int port, const char* from = nullptr) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (from != nullptr) {
    sockaddr_in source{};
    source.sin_family = AF_INET;
    inet_pton(AF_INET, from, &source.sin_addr);
    if (bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0) {
      close(fd);
      return -1;
    }
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  const timeval limit{kWaitSeconds, 0};  // no read of the test waits for ever
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  return fd;
}

// The scrambled password with the clock of now, or of the given time.
inline std::string scramble(const std::string& plain, uint32_t at = 0) {
  std::vector<char> out(plain.size() + 11);
  const int n = at != 0 ? gvb::scramble_at(plain.c_str(), out.data(), at) : GVS_string_mem2net(plain.c_str(), out.data());
  return n > 0 ? std::string(out.data(), static_cast<size_t>(n)) : "";
}

// One client of the listener: the handshake, then the server's channel.
struct Client {
  int fd = -1;
  open_res first{}, reply{};
  chanlsys* channel = nullptr;
  shm_transport* transport = nullptr;

  Client() = default;
  Client(const Client&) = delete;
  ~Client() { close(); }
  void close() {
    if (channel != nullptr) CH_destroy(channel);  // with the shared-memory transport it holds
    else if (transport != nullptr) SHM_destroy(transport);
    channel = nullptr;
    transport = nullptr;
    if (fd >= 0) ::close(fd);
    fd = -1;
  }

  struct Options {
    std::string user = "gvb", password, database, platform = "Linux", host = "localhost";
    int32_t type = 1;  // 2: native layout
    int32_t release = 81100;
    bool shared_memory = false;
    std::string channel_name;    // of the shared memory; empty: made as the client library makes it
    uint32_t clock = 0;          // the client's clock; 0: now
    const char* from = nullptr;  // the loopback address to connect from; none: the system's choice
  };

  // The two requests of the handshake: the second reply's status (or -1000 when the socket
  // failed, -1001 when the first reply did not come).
  int32_t connect(int port, const Options& o) {
    fd = connect_loopback(port, o.from);
    if (fd < 0) return -1000;
    char channel_name[SHM_NAME_SIZE] = "";
    if (o.shared_memory) {
      if (o.channel_name.empty()) SHM_make_channel_name(channel_name, sizeof channel_name);
      else std::snprintf(channel_name, sizeof channel_name, "%s", o.channel_name.c_str());
      if (SHM_client_init(&transport, channel_name) != 0) return -1002;
    }
    std::string platform = o.platform, host = o.host, database = o.database, user = o.user;
    std::string key = channel_name;
    req4io request{o.type, platform.data(), host.data(), database.data(), 0, {user.data(), key.data()}, o.release};
    if (GVS_send_xdr_request(fd, &request) != 0 || GVS_retrieve_xdr_result(fd, &first) != 0) return -1001;
    if (first.status != 0) return first.status;
    std::string scrambled = scramble(o.password, o.clock);
    request.user.second_value = scrambled.data();
    if (GVS_send_xdr_request(fd, &request) != 0 || GVS_retrieve_xdr_result(fd, &reply) != 0) return -1000;
    return reply.status;
  }

  // The server's channel and the first exchange: true when the release came.
  bool attach() {
    if (reply.channel_kind == 4) {
      channel = CH_create(CH_SHARED_MEMORY, 0, nullptr);
      if (channel == nullptr || CH_reset_shared_chanl_io(transport, channel, reply.server_pid) != 0) return false;
    } else {
      if (reply.channel_kind == 3) {  // a socket of the server's own, at the port it reported
        ::close(fd);
        fd = connect_loopback(reply.port1);
        if (fd < 0) return false;
      }
      channel = CH_create(reply.channel_layout == 1 ? CH_XDR : CH_SOCKET, 0, &fd);
      if (channel == nullptr) return false;
    }
    RELEASE release{};
    int32_t blob = 0, pool = 0;
    return CH_read_release(channel, &release) == 0 && CH_read_long(channel, &blob) == 0 &&
           CH_read_long(channel, &pool) == 0 && release.protocol_release == 81100;
  }

  // A request without arguments whose answer is one long (a status or a value).
  bool request(int32_t code, int32_t* answer) {
    if (CH_write_command(channel, code) != 0 || CH_flush(channel) != 0) return false;
    return CH_read_long(channel, answer) == 0;
  }
  bool request_string(int32_t code, std::string* text) {
    char buffer[300] = {};
    if (CH_write_command(channel, code) != 0 || CH_flush(channel) != 0) return false;
    if (CH_read_string(channel, buffer, sizeof buffer) != 0) return false;
    *text = buffer;
    return true;
  }
};

// Tests with a peer of a second operating-system account need root to become that account; CI
// runs the tests as root. Elsewhere such a test says plainly that it did not run.
#define REQUIRE_SECOND_ACCOUNT()                                                                        \
  if (geteuid() != 0)                                                                                   \
  GTEST_SKIP() << "NOT RUN: this test plays a peer of a second operating-system account, which needs " \
                  "root (CI runs the tests as root)"

// The second account: "nobody".
inline uid_t second_account() {
  const passwd* entry = getpwnam("nobody");
  return entry != nullptr ? entry->pw_uid : 65534;
}

// Starts body in a child process of the named local account (its own group): its process id.
// The child's exit status is body's result (kept below 100), or 100 when the account could not
// be taken.
inline pid_t spawn_as_account(const char* account, const std::function<int()>& body) {
  const pid_t child = fork();
  if (child == 0) {
    const passwd* entry = getpwnam(account);
    if (entry == nullptr || setgroups(0, nullptr) != 0 || setgid(entry->pw_gid) != 0 || setuid(entry->pw_uid) != 0) {
      std::fprintf(stderr, "the child cannot become account %s: %s\n", account, std::strerror(errno));
      _exit(100);
    }
    _exit(std::min(body(), 99));
  }
  return child;
}

// Starts body in a child process of the second account (spawn_as_account).
inline pid_t spawn_as_second_account(const std::function<int()>& body) { return spawn_as_account("nobody", body); }

// The running listener of one instance.
class ListenerTest : public catalogue_test::CatalogueTest {
 protected:
  std::string service;
  int port = 0;
  pid_t pid = -1;
  std::string defs = "CONNECTIONS 8\nLAYERS 50\nREGISTRATIONS 100\nRASTERCOLUMNS 10\nLOCKS 100\nSTATELOCKS 100\n"
                     "MAXTABLELOCKS 100\nOBJECTLOCKS 100\n";

  void SetUp() override {
    CatalogueTest::SetUp();
    if (HasFatalFailure()) return;
    home.write("etc/hubctl.defs", "");
    DBTUNE_SYSTEM_STORAGE storage{};
    ASSERT_EQ(DB_instance_dbtune_table_create(instance, "dbtune.gvb", &storage), 0);
    static int counter = 0;
    service = "lsn_" + std::to_string(getpid()) + "_" + std::to_string(++counter);
    port = free_port();
    home.write("etc/services.gvb", service + " " + std::to_string(port) + "/tcp\n");
    home.write("etc/dbinit.gvb", "set GVB_DATABASE=" + database + "\n");
    write_defs(defs);
    write_password(password());
    std::filesystem::create_directories(home.root() + "/bin");
    std::filesystem::create_symlink(GVB_TENDR_PROGRAM, home.root() + "/bin/tendr");
  }
  void TearDown() override {
    stop();
    CatalogueTest::TearDown();
  }

  // The user's own schema, and the catalogue rights its servers read with; dropped with all it owns.
  void make_user_schema() {
    sql("GRANT USAGE ON SCHEMA gvb TO " + user_role() + "; GRANT SELECT ON gvb.dbtune TO PUBLIC");
    super_sql("CREATE SCHEMA IF NOT EXISTS " + user_role() + " AUTHORIZATION " + user_role());
  }
  void drop_user_schema() {
    super_sql("DROP OWNED BY " + user_role() + "; DROP SCHEMA IF EXISTS " + user_role() + " CASCADE");
  }

  void write_defs(const std::string& text) { home.write("etc/hubctl.defs", text); }
  void write_password(const std::string& text) {
    const std::string path = home.root() + "/etc/gvb_dba.password";
    home.write("etc/gvb_dba.password", text + "\n");
    chmod(path.c_str(), 0600);
  }

  std::string log() const { return read_file(home.root() + "/etc/hubctl.log"); }
  std::string output() const { return read_file(home.root() + "/hubctl.out"); }
  std::string errlog() const { return read_file(home.root() + "/etc/gvb.errlog"); }
  size_t count_in_log(const std::string& text) const {
    const std::string all = log();
    size_t n = 0;
    for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
    return n;
  }
  bool log_has(const std::string& text) const { return log().find(text) != std::string::npos; }

  // Starts hubctl; the process id.
  pid_t spawn(const std::vector<std::string>& extra_env = {}) {
    std::vector<std::string> env_words;
    for (char** e = environ; *e != nullptr; ++e)
      if (std::strncmp(*e, "GVB_ADMIN_PASSWORD=", 19) != 0 && std::strncmp(*e, "PGPASSWORD=", 11) != 0)
        env_words.emplace_back(*e);
    for (const auto& e : extra_env) env_words.push_back(e);
    // What hubctl prints before its error file is open goes to hubctl.out in the home.
    const pid_t child = spawn_logged({GVB_HUBCTL_PROGRAM, service, home.root()}, std::move(env_words),
                                     home.root() + "/hubctl.out", true);
    EXPECT_GT(child, 0);
    return child;
  }

  // Starts the listener and waits until it serves.
  void start(const std::vector<std::string>& extra_env = {}) {
    const size_t before = count_in_log("Waiting for Client Requests . . .");
    pid = spawn(extra_env);
    ASSERT_TRUE(eventually([&] { return count_in_log("Waiting for Client Requests . . .") > before; })) << errlog();
  }

  // The exit status of a process of ours, or -1 when it did not end within the time.
  static int wait_exit(pid_t child, int seconds = kWaitSeconds) {
    int status = 0;
    if (!eventually([&] { return waitpid(child, &status, WNOHANG) == child; }, seconds)) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  // Runs body as the second account (spawn_as_second_account): its exit status, -1 when it did
  // not end in time.
  static int as_second_account(const std::function<int()>& body) {
    const pid_t child = spawn_as_second_account(body);
    return child > 0 ? wait_exit(child) : -1;
  }

  // SIGTERM and the listener's exit status.
  int stop() {
    if (pid <= 0) return 0;
    kill(pid, SIGTERM);
    int rc = wait_exit(pid);
    if (rc == -1) {
      kill(pid, SIGKILL);
      rc = wait_exit(pid);
    }
    pid = -1;
    return rc;
  }

  Client::Options login() const {
    Client::Options o;
    o.password = password();
    o.database = database;
    return o;
  }

  // An administrative command: sends the code, then body talks over the record stream.
  bool admin(int32_t code, const std::function<void(XDR*)>& body, const char* from = nullptr) {
    int fd = connect_loopback(port, from);
    if (fd < 0) return false;
    bool ok = GVS_rizez_command(fd, code) == 0;
    if (ok) {
      XDR* x = XDR_create(&fd, 2048, 2048);
      body(x);
      XDR_destroy(x, 1);
    }
    close(fd);
    return ok;
  }
  // The code-page handshake of a report, answered with "none".
  static bool no_codepage(XDR* x) {
    char nls[64] = {};
    return XDR_read_string(x, nls, sizeof nls) == 0 && std::string(nls) == "NLS_LANG" &&
           XDR_write_string(x, "none") == 0;
  }
  // A control command with the password prelude: its status (-1000 when none came).
  int32_t control(int32_t code, const std::string& admin_password, int32_t pid_argument = -1, uint32_t clock = 0,
                  const char* from = nullptr) {
    int32_t status = -1000;
    admin(
        code,
        [&](XDR* x) {
          const std::string scrambled = scramble(admin_password, clock);
          XDR_write_string(x, scrambled.c_str());
          if (pid_argument >= 0) XDR_write_long(x, pid_argument);
          XDR_read_long(x, &status);
        },
        from);
    return status;
  }
  GV_INSTANCE_STATUS instance_status() {
    GV_INSTANCE_STATUS s{};
    s.connected_servers = -1;
    admin(500, [&](XDR* x) {
      if (no_codepage(x)) XDR_read_gv_instance_status(x, &s);
    });
    return s;
  }
  int32_t process_entries() {
    int32_t count = -1;
    admin(503, [&](XDR* x) { XDR_read_long(x, &count); });
    return count;
  }
};

}  // namespace listener_test

#endif
