// What a second local account can do to an instance: make the instance's shared-memory names
// first while the listener is down (the next start neither fails nor uses them), ask for the
// reports that name server processes, layers, tables and versions (refused), read the listener
// log (mode 0600). The tests run as root and take the other account in a forked child.
#include <dirent.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/mman.h>

#include <algorithm>
#include <set>

#include "server/listener/listener_fixture.h"

namespace {

using namespace listener_test;

constexpr uid_t kNobody = 65534;
constexpr size_t kPlantedSize = 4096;
constexpr unsigned char kPlantedByte = 0x5a;

// Reaps a child of the test, killing it when it has not ended within the time.
void reap(pid_t child) {
  int status = 0;
  if (!eventually([&] { return waitpid(child, &status, WNOHANG) == child; })) {
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
  }
}

// The instance's kernel objects as any account sees them in /dev/shm.
std::vector<std::string> instance_objects(const std::string& service) {
  std::vector<std::string> names;
  const std::string prefix = "GVB_8.1.1_" + service + "_rizez_";
  if (DIR* d = opendir("/dev/shm")) {
    while (const dirent* e = readdir(d))
      if (std::string(e->d_name).rfind(prefix, 0) == 0) names.emplace_back(e->d_name);
    closedir(d);
  }
  return names;
}

// The inodes of the /dev/shm objects a process has mapped.
std::set<ino_t> mapped_objects(pid_t process) {
  std::set<ino_t> inodes;
  std::istringstream maps(read_file("/proc/" + std::to_string(process) + "/maps"));
  std::string line;
  while (std::getline(maps, line)) {
    if (line.find("/dev/shm/") == std::string::npos) continue;
    std::istringstream fields(line);
    std::string range, mode, offset, device;
    unsigned long inode = 0;
    fields >> range >> mode >> offset >> device >> inode;
    inodes.insert(static_cast<ino_t>(inode));
  }
  return inodes;
}

// A process of another account that makes the named objects first (mode 0666, filled with a
// pattern) and keeps them open and locked until its pipe closes. The names go when it ends, also
// after a failed assertion.
struct Squatter {
  pid_t child = -1;
  int release = -1;
  std::set<ino_t> inodes;
  std::vector<std::string> names;

  ~Squatter() { end(); }
  bool plant(const std::vector<std::string>& to_make) {
    names = to_make;
    int ready[2], hold[2];
    if (pipe(ready) != 0 || pipe(hold) != 0) return false;
    child = fork();
    if (child == 0) {
      close(ready[0]);
      close(hold[1]);
      if (setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(10);
      for (const std::string& name : names) {
        const int fd = shm_open(("/" + name).c_str(), O_RDWR | O_CREAT | O_EXCL, 0666);
        if (fd < 0 || fchmod(fd, 0666) != 0 || ftruncate(fd, kPlantedSize) != 0) _exit(11);
        std::vector<unsigned char> pattern(kPlantedSize, kPlantedByte);
        if (pwrite(fd, pattern.data(), pattern.size(), 0) != static_cast<ssize_t>(pattern.size())) _exit(12);
        flock(fd, LOCK_SH);  // looks like a segment in use
      }
      const char byte = 1;
      if (write(ready[1], &byte, 1) != 1) _exit(13);
      pollfd wait_for{hold[0], POLLIN, 0};
      poll(&wait_for, 1, kWaitSeconds * 1000);
      _exit(0);
    }
    close(ready[1]);
    close(hold[0]);
    release = hold[1];
    char byte = 0;
    pollfd wait_for{ready[0], POLLIN, 0};
    const bool planted = poll(&wait_for, 1, kWaitSeconds * 1000) == 1 && read(ready[0], &byte, 1) == 1;
    close(ready[0]);
    for (const std::string& name : names) {
      struct stat st {};
      if (stat(("/dev/shm/" + name).c_str(), &st) == 0 && st.st_uid == kNobody) inodes.insert(st.st_ino);
    }
    return planted && inodes.size() == names.size();
  }
  // Whether every planted object still holds its pattern alone.
  static bool untouched(const std::string& name) {
    const int fd = open(("/dev/shm/" + name).c_str(), O_RDONLY);
    if (fd < 0) return false;
    std::vector<unsigned char> bytes(kPlantedSize + 1, 0);
    const ssize_t n = read(fd, bytes.data(), bytes.size());
    close(fd);
    if (n != static_cast<ssize_t>(kPlantedSize)) return false;
    for (ssize_t i = 0; i < n; ++i)
      if (bytes[static_cast<size_t>(i)] != kPlantedByte) return false;
    return true;
  }
  void end() {
    if (release >= 0) close(release);
    release = -1;
    if (child > 0) reap(child);
    child = -1;
    for (const std::string& name : names) {
      struct stat st {};  // only what it made: a name it found taken is another's
      if (stat(("/dev/shm/" + name).c_str(), &st) == 0 && inodes.count(st.st_ino) != 0) shm_unlink(("/" + name).c_str());
    }
    names.clear();
  }
};

class ListenerInstanceGuards : public ListenerTest {};

// The names another account can know: the plain names (instance and part alone), and those it
// saw while the listener ran.
TEST_F(ListenerInstanceGuards, NamesAnotherAccountMadeFirstNeitherStopTheNextStartNorAreUsed) {
  if (geteuid() != 0) GTEST_SKIP() << "taking another account needs root; CI runs as root";
  start();
  const std::vector<std::string> seen = instance_objects(service);
  ASSERT_GE(seen.size(), 18u) << "the segment, 15 mutexes and the guard";
  EXPECT_EQ(stop(), 0);
  EXPECT_EQ(instance_objects(service), std::vector<std::string>{}) << "a clean stop leaves no name behind";

  std::vector<std::string> planted = seen;
  for (const char* part : {"shared_memory", "listener", "rwguard_mutex", "rwno_readers_event", "lock_mutex",
                           "state_lock_mutex", "fid_mutex", "shared_mutex", "rowid_mutex", "state_mutex",
                           "rasterid_mutex", "bandid_mutex", "table_lock_mutex", "next_state_id_mutex",
                           "next_metadata_id_mutex", "next_locator_id_mutex", "next_version_id_mutex",
                           "object_lock_mutex", "default_state_id_mutex"})
    if (std::find(planted.begin(), planted.end(), "GVB_8.1.1_" + service + "_rizez_" + part) == planted.end())
      planted.push_back("GVB_8.1.1_" + service + "_rizez_" + part);
  Squatter squatter;
  ASSERT_TRUE(squatter.plant(planted));

  start();  // no hand-removal: the start goes on beside the planted names
  Client c;
  ASSERT_EQ(c.connect(port, login()), 0) << c.reply.text1;
  ASSERT_TRUE(c.attach());
  int32_t now = 0;
  EXPECT_TRUE(c.request(CH_CMD_GetServerTime, &now));
  EXPECT_EQ(process_entries(), 1) << "the listener and its server share one segment of their own";
  for (pid_t process : {pid, static_cast<pid_t>(c.reply.server_pid)}) {
    SCOPED_TRACE(process);
    const std::set<ino_t> mapped = mapped_objects(process);
    EXPECT_GE(mapped.size(), 18u);
    for (ino_t inode : mapped) EXPECT_EQ(squatter.inodes.count(inode), 0u) << "a planted object is mapped";
  }
  for (const std::string& name : planted) EXPECT_TRUE(Squatter::untouched(name)) << name;
  struct stat key {};
  ASSERT_EQ(stat((home.root() + "/etc/shm." + service).c_str(), &key), 0);
  EXPECT_EQ(key.st_mode & 0777, 0600u);
  c.close();
  EXPECT_EQ(stop(), 0);
  squatter.end();
}

// The stop objects of the servers (the administrator's stop of one server, 603, releases one):
// another account sees the name of a running server's stop object (in /dev/shm, and on the
// server's command line) and makes the names that would follow it first, with the counters after
// the one it saw, and the plain names of the listener's process with the first 64 counters. The
// next server still gets a stop object of its own, and 603 stops it.
TEST_F(ListenerInstanceGuards, StopObjectNamesAnotherAccountMadeFirstLeaveTheStopOfAServerWorking) {
  if (geteuid() != 0) GTEST_SKIP() << "taking another account needs root; CI runs as root";
  start();
  Client first;
  ASSERT_EQ(first.connect(port, login()), 0) << first.reply.text1;
  const std::string counter_at = "stop_semaphore_" + std::to_string(pid) + "_";
  std::string seen;
  if (DIR* d = opendir("/dev/shm")) {
    while (const dirent* e = readdir(d))
      if (std::string(e->d_name).find(counter_at) != std::string::npos) seen = e->d_name;
    closedir(d);
  }
  ASSERT_FALSE(seen.empty()) << "the first server's stop object, as any account sees it";
  const size_t digits = seen.find(counter_at) + counter_at.size();
  const size_t digits_end = seen.find_first_not_of("0123456789", digits);
  const long counter = std::atol(seen.c_str() + digits);
  std::set<std::string> names;
  for (long next = 1; next <= 64; ++next) {
    std::string derived = seen;
    derived.replace(digits, digits_end == std::string::npos ? std::string::npos : digits_end - digits,
                    std::to_string(counter + next));
    names.insert(derived);
    names.insert("sem.GVB_stop_semaphore_" + std::to_string(pid) + "_" + std::to_string(next));
  }
  names.erase(seen);  // the first server's own
  const std::vector<std::string> planted(names.begin(), names.end());
  Squatter squatter;
  ASSERT_TRUE(squatter.plant(planted));

  Client second;
  ASSERT_EQ(second.connect(port, login()), 0) << second.reply.text1;
  ASSERT_TRUE(second.attach());
  const int32_t server = second.reply.server_pid;
  EXPECT_EQ(control(603, password(), server), 0) << "the stop of the server that started after the squat";
  EXPECT_TRUE(eventually([&] { return log_has("GVB Server " + std::to_string(server) + " exit'd with status 0"); }))
      << "the server stops";
  int32_t now = 0;
  EXPECT_FALSE(second.request(CH_CMD_GetServerTime, &now)) << "its client is served no more";
  for (const std::string& name : planted) EXPECT_TRUE(Squatter::untouched(name)) << name;
  squatter.end();
}

// A key file of another account, or open to others, is never read: the start fails and says why.
TEST_F(ListenerInstanceGuards, AKeyFileThatIsNotTheInstanceAccountsAloneStopsTheStartWithItsName) {
  const std::string path = home.root() + "/etc/shm." + service;
  home.write("etc/shm." + service, "0123456789abcdef\n");
  ASSERT_EQ(chmod(path.c_str(), 0644), 0);
  const size_t before = count_in_log("Waiting for Client Requests . . .");
  pid = spawn();
  EXPECT_EQ(wait_exit(pid), 1);
  pid = -1;
  EXPECT_EQ(count_in_log("Waiting for Client Requests . . ."), before);
  EXPECT_NE(errlog().find("instance key file " + path), std::string::npos) << errlog();
  EXPECT_EQ(instance_objects(service), std::vector<std::string>{});
  ASSERT_EQ(chmod(path.c_str(), 0600), 0);
  start();
}

// What another account's report command gets: the first long of the answer, or a code of the
// child (-1000 no answer, -1001 the account or the connection could not be had).
int32_t report_as(uid_t account, int port, int32_t code) {
  int result[2];
  if (pipe(result) != 0) return -1001;
  const pid_t child = fork();
  if (child == 0) {
    close(result[0]);
    int32_t value = -1001;
    if (setgid(account) == 0 && setuid(account) == 0) {
      int fd = connect_loopback(port);
      if (fd >= 0 && GVS_rizez_command(fd, code) == 0) {
        XDR* x = XDR_create(&fd, 2048, 2048);
        value = -1000;
        if (x != nullptr && XDR_read_long(x, &value) != 0) value = -1000;
        if (x != nullptr) XDR_destroy(x, 1);
      }
      if (fd >= 0) close(fd);
    }
    _exit(write(result[1], &value, sizeof value) == sizeof value ? 0 : 1);
  }
  close(result[1]);
  int32_t value = -1001;
  pollfd wait_for{result[0], POLLIN, 0};
  if (poll(&wait_for, 1, kWaitSeconds * 1000) != 1 || read(result[0], &value, sizeof value) != sizeof value)
    value = -1000;
  close(result[0]);
  reap(child);
  return value;
}

// Reports of server processes and of layer, state, table, object and version locks: the
// instance's own account (its processes and administrator) gets them, another account -93.
TEST_F(ListenerInstanceGuards, ReportsOfProcessesAndLocksAnswerAnotherAccountWithARefusalAlone) {
  if (geteuid() != 0) GTEST_SKIP() << "taking another account needs root; CI runs as root";
  start();
  Client c;
  ASSERT_EQ(c.connect(port, login()), 0) << c.reply.text1;
  ASSERT_TRUE(c.attach());
  for (int32_t code : {503, 504, 505, 507, 508, 509}) {
    SCOPED_TRACE(code);
    EXPECT_EQ(report_as(kNobody, port, code), -93);
    EXPECT_EQ(report_as(geteuid(), port, code), code == 503 ? 1 : 0) << "the instance's account: its count";
  }
}

// The listener log names every user and server process: the instance's account alone reads it,
// also when it was there before with a wider mode.
TEST_F(ListenerInstanceGuards, TheListenerLogIsTheInstanceAccountsAlone) {
  const std::string path = home.root() + "/etc/hubctl.log";
  home.write("etc/hubctl.log", "an earlier line\n");
  ASSERT_EQ(chmod(path.c_str(), 0644), 0);
  start();
  Client c;
  ASSERT_EQ(c.connect(port, login()), 0) << c.reply.text1;
  ASSERT_TRUE(eventually([&] { return log_has("Registered, User: "); })) << log();
  struct stat st {};
  ASSERT_EQ(lstat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(log().rfind("an earlier line\n", 0), 0u) << "the log is appended to";
}

}  // namespace
