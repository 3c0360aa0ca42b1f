// The stamp page as the servers of both roads meet it, whatever is left of it: a page that is not
// the running watcher's of this boot is not believed, a reader holds one page at a time whatever
// the listener does, a page's file cut or rewritten kills nobody and is made whole again, a
// server that made a change wakes the watcher through the page it maps read-only, and a plain
// user's flood of notifications holds no session, snapshot or queue of the system and, beside
// his own open listening session, leaves the listener's memory bounded.
#include <fcntl.h>
#include <linux/futex.h>
#include <poll.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <libpq-fe.h>

#include "client/admin/two_roads_fixture.h"
#include "os/os_process.h"
#include "platform/os/os_wait_probe.h"
#include "svrsys/db_stamp_page.h"

namespace {

using two_roads::TwoRoads;

constexpr const char* kTable = "PAGED";

// The System V segments the process has attached: the stamp pages (nothing else of the system
// uses them).
int page_mappings(pid_t process) {
  std::ifstream maps("/proc/" + std::to_string(process) + "/maps");
  std::string line;
  int count = 0;
  while (std::getline(maps, line)) count += line.find("/SYSV") != std::string::npos ? 1 : 0;
  return count;
}

// Whether the process has the segment attached (its id stands in the inode column).
bool maps_segment(pid_t process, int segment) {
  std::ifstream maps("/proc/" + std::to_string(process) + "/maps");
  std::string line;
  while (std::getline(maps, line)) {
    std::istringstream fields(line);
    std::string range, mode, offset, device, inode;
    fields >> range >> mode >> offset >> device >> inode;
    if (line.find("/SYSV") != std::string::npos && inode == std::to_string(segment)) return true;
  }
  return false;
}

// A process's resident memory in kB (VmRSS), -1 when it is gone.
long resident_kb(pid_t process) {
  std::ifstream status("/proc/" + std::to_string(process) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

int64_t monotonic_ns() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

using two_roads::Session;

// Whether a session's statement was done (its answer is no failure).
bool answered(const std::string& answer) { return answer.rfind("failed", 0) != 0; }

class StampPage : public TwoRoads {
 protected:
  void SetUp() override {
    TwoRoads::SetUp();
    if (HasFatalFailure()) return;
    GV_CONNECTION* maker = connect(false, true);
    ASSERT_NE(maker, nullptr);
    GV_COLUMN_DEF names[1] = {name_column()};
    ASSERT_EQ(GV_table_create(maker, kTable, 1, names, nullptr), 0);
    layer = create_layer(maker, kTable);
    ASSERT_GT(layer, 0);
    ASSERT_EQ(write_point(maker, kTable, 3), 0);
    disconnect_all();
  }

  // The page's file of the instance home (the listener names it after the database).
  std::string page_path() const {
    for (const auto& entry : std::filesystem::directory_iterator(home.root() + "/etc")) {
      const std::string name = entry.path().filename().string();
      if (name.rfind("stamps.", 0) == 0 && name.find(".new") == std::string::npos) return entry.path().string();
    }
    return home.root() + "/etc/stamps." + database;
  }
  // The record the file holds; false when it holds no whole one.
  bool page_file(stamp_page::File* out) const {
    std::ifstream in(page_path(), std::ios::binary);
    return in.read(reinterpret_cast<char*>(out), sizeof *out) && in.gcount() == sizeof *out &&
           out->magic == stamp_page::kFileMagic;
  }

  // The layer's description as the connection's server gives it.
  static std::string description(GV_CONNECTION* c) {
    GV_COORDREF* reference = nullptr;
    GV_LAYERINFO* info = nullptr;
    char text[256] = {0};
    int rc = GV_coordref_create(&reference);
    if (rc == 0) rc = GV_layerinfo_create(reference, &info);
    if (rc == 0) rc = GV_layer_get_info(c, kTable, "SHAPE", info);
    if (rc == 0) rc = GV_layerinfo_get_description(info, text);
    if (info) GV_layerinfo_free(info);
    if (reference) GV_coordref_free(reference);
    return rc == 0 ? text : "failed " + std::to_string(rc);
  }
  // A request of each kind a server answers from stamps: the layer's description, a row written
  // into the layer's registered table, a window over it. 0, or the first failing status.
  int serve(GV_CONNECTION* c) {
    if (description(c).rfind("failed", 0) == 0) return -1;
    if (const int rc = write_point(c, kTable)) return rc;
    return window(c) > 0 ? 0 : -2;
  }
  // The rows a window over the whole layer finds, or a failing status.
  long window(GV_CONNECTION* c) {
    GV_STREAM* s = nullptr;
    const std::string table = qualified(kTable);
    char* tables[] = {const_cast<char*>(table.c_str())};
    const char* columns[] = {"NAME"};
    GV_SQL_CONSTRUCT construct{1, tables, nullptr};
    int rc = GV_stream_create(c, &s);
    if (rc == 0) rc = GV_stream_query(s, 1, columns, &construct);
    if (rc == 0) rc = GV_stream_execute(s);
    long rows = 0;
    while (rc == 0 && (rc = GV_stream_fetch(s)) == 0) ++rows;
    if (s) GV_stream_free(s);
    return rc == -4 ? rows : rc;
  }
  static std::string qualified(const std::string& table) { return svrsys_test::env("GVB_ADMIN_USER") + "." + table; }

  void set_description(const std::string& text) {
    sql("UPDATE gvb.layers SET description = '" + text + "' WHERE layer_id = " + std::to_string(layer));
  }
  int64_t layer_stamp() {
    return std::stoll(sql("SELECT stamp FROM gvb.change_stamps WHERE kind = 1 AND object_id = " + std::to_string(layer)));
  }

  // Runs body in a child process: its exit status (128 + a signal when one ended it), -1 when it
  // did not end in time.
  static int child_run(const std::function<int()>& body) {
    const pid_t child = fork();
    if (child == 0) _exit(std::min(body(), 99));
    return wait_exit(child);
  }

  int32_t layer = 0;
};


// A child's pipe pair, one each way.
struct Talk {
  int to_child[2] = {-1, -1}, to_parent[2] = {-1, -1};
  Talk() {
    if (pipe(to_child) != 0 || pipe(to_parent) != 0) std::perror("pipe");
  }
  ~Talk() {
    for (int fd : {to_child[0], to_child[1], to_parent[0], to_parent[1]})
      if (fd >= 0) close(fd);
  }
  static bool put(int fd, const std::string& text) {
    const uint32_t n = static_cast<uint32_t>(text.size());
    return write(fd, &n, sizeof n) == sizeof n && write(fd, text.data(), n) == static_cast<ssize_t>(n);
  }
  // A message, waited for at most a minute.
  static std::string get(int fd) {
    pollfd ready{fd, POLLIN, 0};
    uint32_t n = 0;
    if (poll(&ready, 1, listener_test::kWaitSeconds * 1000) != 1 || read(fd, &n, sizeof n) != sizeof n || n > 4096)
      return "(nothing)";
    std::string text(n, '\0');
    size_t got = 0;
    while (got < n) {
      const ssize_t r = read(fd, text.data() + got, n - got);
      if (r <= 0) return "(cut)";
      got += static_cast<size_t>(r);
    }
    return text;
  }
};

// A page that a crash left, the watcher of a boot before this one or a process that has gone:
// its head says valid and its stamps are what they were. A server that starts then, with no
// listener to keep a page, believes it only when its writer is the running process that made it
// in this boot and its last refresh lies within this boot's clock: otherwise it reads the
// catalogue, and sees the layer's description another connection changed. The first case, a
// page kept fresh by its running writer (this test), shows that a believed page is used.
TEST_F(StampPage, APageNotWrittenByTheRunningWatcherOfThisBootIsNotBelieved) {
  const std::string path = page_path();
  stamp_page::File listeners{};
  ASSERT_TRUE(listener_test::eventually([&] { return page_file(&listeners); })) << "the listener's page at " << path;
  ASSERT_EQ(stop(), 0);
  ASSERT_FALSE(std::filesystem::exists(path)) << "a listener that stops takes its page away";

  stamp_page::WriterId self{};
  self.pid = getpid();
  self.start_ticks = static_cast<uint64_t>(OS_process_start_ticks(getpid()));
  ASSERT_EQ(OS_boot_id(self.boot_id, sizeof self.boot_id), 0);
  struct Case {
    const char* what;
    stamp_page::WriterId writer;
    int64_t ahead_ns;  // the refresh time's distance ahead of this boot's clock
    bool believed;
  };
  stamp_page::WriterId other_boot = self, later_process = self;
  std::snprintf(other_boot.boot_id, sizeof other_boot.boot_id, "%s", "0b5e1d2c-0000-4000-8000-000000000000");
  later_process.start_ticks += 1;
  const Case cases[] = {
      {"its running writer of this boot, refreshed now", self, 0, true},
      {"a writer of another boot", other_boot, 0, false},
      {"a process that took the writer's id later", later_process, 0, false},
      {"refreshed ahead of this boot's clock, as a longer boot left it", self, 3600LL * 1000000000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    set_description("one");
    // The page, with the layer's stamp of now.
    const size_t bytes = sizeof(stamp_page::Head) + sizeof(int64_t) * 400;
    const int segment = shmget(IPC_PRIVATE, bytes, IPC_CREAT | IPC_EXCL | 0644);
    ASSERT_GE(segment, 0);
    auto* head = static_cast<stamp_page::Head*>(shmat(segment, nullptr, 0));
    shmctl(segment, IPC_RMID, nullptr);
    ASSERT_NE(head, reinterpret_cast<void*>(-1));
    head->magic = stamp_page::kMagic;
    head->version = stamp_page::kVersion;
    head->head_bytes = sizeof(stamp_page::Head);
    head->layer_slots = 200;
    head->registration_slots = 200;
    head->writer = c.writer;
    std::memcpy(head->database, listeners.database, sizeof head->database);
    reinterpret_cast<int64_t*>(head + 1)[layer - 1] = layer_stamp();
    head->refreshed_ns = monotonic_ns() + c.ahead_ns;
    head->valid = 1;
    stamp_page::File record = listeners;
    record.segment = segment;
    record.bytes = bytes;
    record.writer = c.writer;
    {
      std::ofstream out(path, std::ios::binary | std::ios::trunc);
      out.write(reinterpret_cast<const char*>(&record), sizeof record);
    }
    std::filesystem::permissions(path, std::filesystem::perms(0644));
    // Its writer keeps it fresh while the case runs.
    std::atomic<bool> done{false};
    std::thread writer([&] {
      while (!done.load()) {
        __atomic_store_n(&head->refreshed_ns, monotonic_ns() + c.ahead_ns, __ATOMIC_RELEASE);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    });

    // A server that starts now caches the description, another connection changes it, the
    // server is asked again.
    Talk talk;
    const pid_t child = fork();
    if (child == 0) {
      GV_ERROR error{};
      GV_CONNECTION* direct = nullptr;
      const std::string road = "gvb:db2:" + database;
      if (GV_connection_create(nullptr, road.c_str(), nullptr, svrsys_test::env("GVB_ADMIN_USER").c_str(),
                               password().c_str(), &error, &direct) != 0)
        _exit(2);
      Talk::put(talk.to_parent[1], description(direct));
      Talk::get(talk.to_child[0]);
      Talk::put(talk.to_parent[1], description(direct));
      GV_connection_free(direct);
      _exit(0);
    }
    EXPECT_EQ(Talk::get(talk.to_parent[0]), "one");
    set_description("two");
    Talk::put(talk.to_child[1], "changed");
    EXPECT_EQ(Talk::get(talk.to_parent[0]), c.believed ? "one" : "two")
        << (c.believed ? "the page was not used" : "the page was believed");
    EXPECT_EQ(wait_exit(child), 0);
    done = true;
    writer.join();
    shmdt(head);
    std::filesystem::remove(path);
  }
}

// A direct client holds one page at most, whatever the listener does: while listeners start,
// are killed and start again it lets each page go when the next one comes, and with no listener
// for a minute it holds none again and again (each look finds the same dead page).
TEST_F(StampPage, ADirectClientHoldsOnePageWhateverTheListenerDoes) {
  GV_CONNECTION* direct = connect(true, true);
  ASSERT_NE(direct, nullptr);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    stamp_page::File file{};
    ASSERT_TRUE(listener_test::eventually([&] { return page_file(&file); }));
    // The client takes this listener's page.
    EXPECT_TRUE(listener_test::eventually([&] {
      return serve(direct) == 0 && maps_segment(getpid(), file.segment);
    })) << "the page of the listener is used";
    EXPECT_EQ(page_mappings(getpid()), 1);
    ASSERT_EQ(kill(pid, SIGKILL), 0);
    EXPECT_EQ(wait_exit(pid), 128 + SIGKILL);
    pid = -1;
    if (round < 2) start();
  }
  // No listener: a minute of requests, the mappings counted all along.
  int most = 0, requests = 0;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < end) {
    ASSERT_EQ(serve(direct), 0);
    ++requests;
    most = std::max(most, page_mappings(getpid()));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_LE(most, 1) << "after " << requests << " requests";
  EXPECT_EQ(page_mappings(getpid()), 0) << "the dead page is let go";
  start();
}

// The page's file cut to 0, 100 or 4096 bytes, or rewritten in place, and the page rewritten in
// place, by the instance's own account, under running servers of both roads (one of each
// already reading the page): nobody is killed, every server answers, a server that starts
// meanwhile refuses what is left (it holds no page and reads the catalogue), and the listener
// makes its file whole again.
TEST_F(StampPage, ACutOrRewrittenPageKillsNobodyAndIsRefused) {
  GV_CONNECTION* road = connect(false, true);
  GV_CONNECTION* direct = connect(true, true);
  ASSERT_NE(road, nullptr);
  ASSERT_NE(direct, nullptr);
  const std::string path = page_path();
  stamp_page::File whole{};
  ASSERT_TRUE(listener_test::eventually([&] { return page_file(&whole); }));
  ASSERT_TRUE(listener_test::eventually([&] { return serve(direct) == 0 && maps_segment(getpid(), whole.segment); }));
  auto cut_to = [&](off_t size) { return [=] { return truncate(path.c_str(), size) == 0; }; };
  auto rewrite = [&](const stamp_page::File& record) {
    return [=] {
      const int fd = ::open(path.c_str(), O_WRONLY);
      const bool written = fd >= 0 && pwrite(fd, &record, sizeof record, 0) == static_cast<ssize_t>(sizeof record);
      if (fd >= 0) close(fd);
      return written;
    };
  };
  stamp_page::File garbage{};
  std::memset(&garbage, 0xa5, sizeof garbage);
  stamp_page::File too_big = whole;
  too_big.bytes = whole.bytes * 1000;
  stamp_page::File elsewhere = whole;
  elsewhere.segment = whole.segment + 1;
  // The page's head rewritten: slots far beyond the segment.
  stamp_page::Head kept{};
  auto* page = static_cast<stamp_page::Head*>(shmat(whole.segment, nullptr, 0));
  ASSERT_NE(page, reinterpret_cast<void*>(-1));
  std::memcpy(&kept, page, sizeof kept);
  auto swell = [&] {
    page->layer_slots = 0x7fffffff;
    page->registration_slots = 0x7fffffff;
    page->head_bytes = 0x7ffffff0;
    return true;
  };
  struct Case {
    const char* what;
    std::function<bool()> damage;
    bool head;  // the page's head was rewritten (and is put back before the listener goes on)
  };
  const Case cases[] = {
      {"the file cut to 0 bytes", cut_to(0), false},
      {"the file cut to 100 bytes", cut_to(100), false},
      {"the file cut to 4096 bytes", cut_to(4096), false},
      {"the file rewritten with garbage", rewrite(garbage), false},
      {"the file naming a size the page has not", rewrite(too_big), false},
      {"the file naming another segment", rewrite(elsewhere), false},
      {"the page's head rewritten with slots beyond it", swell, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The listener held, so that it cannot mend the file before a new server has read it.
    ASSERT_EQ(kill(pid, SIGSTOP), 0);
    ASSERT_TRUE(listener_test::eventually([&] { return listener_test::process_state(pid) == 'T'; }));
    ASSERT_TRUE(c.damage());
    EXPECT_EQ(serve(direct), 0) << "the direct client that reads the page";
    EXPECT_EQ(serve(road), 0) << "the listener's server that reads the page";
    const int fresh = child_run([&] {
      const int inherited = page_mappings(getpid());  // the parent's, which a child keeps
      GV_ERROR error{};
      GV_CONNECTION* c = nullptr;
      const std::string name = "gvb:db2:" + database;
      if (GV_connection_create(nullptr, name.c_str(), nullptr, svrsys_test::env("GVB_ADMIN_USER").c_str(),
                               password().c_str(), &error, &c) != 0)
        return 2;
      const int served = serve(c);
      const int held = page_mappings(getpid()) - inherited;
      GV_connection_free(c);
      return served != 0 ? 3 : held != 0 ? 4 : 0;
    });
    EXPECT_EQ(fresh, 0) << "a direct client that starts now: 2 no connection, 3 a request failed, 4 it holds the "
                           "page, 128 + a signal that killed it";
    if (c.head) std::memcpy(page, &kept, sizeof kept);
    ASSERT_EQ(kill(pid, SIGCONT), 0);
    stamp_page::File now{};
    EXPECT_TRUE(listener_test::eventually([&] { return page_file(&now) && now == whole; }))
        << "the listener made its file whole again";
    const char state = listener_test::process_state(pid);
    EXPECT_TRUE(state != 0 && state != 'Z') << "the listener lives";
    EXPECT_EQ(serve(direct), 0);
    EXPECT_EQ(serve(road), 0);
  }
  shmdt(page);
  // A client of the listener that comes now is served as well.
  GV_CONNECTION* later = connect(false, true);
  ASSERT_NE(later, nullptr);
  EXPECT_EQ(serve(later), 0);
}

// A server that made a change wakes the watcher through the page, which it maps read-only, on
// both roads: a waiter of the test on the page's wake word, which nothing but a change wakes, is
// woken by the change, and the other road reads the change at once. A process of another
// account that maps the page read-only wakes the watcher itself: its wake finds it waiting there.
TEST_F(StampPage, AChangeWakesTheWatcherThroughThePageWhoeverMapsItReadOnly) {
  GV_CONNECTION* road = connect(false, true);
  GV_CONNECTION* direct = connect(true, true);
  ASSERT_NE(road, nullptr);
  ASSERT_NE(direct, nullptr);
  stamp_page::File file{};
  ASSERT_TRUE(listener_test::eventually([&] { return page_file(&file); }));
  const auto* page = static_cast<const stamp_page::Head*>(shmat(file.segment, nullptr, SHM_RDONLY));
  ASSERT_NE(page, reinterpret_cast<const void*>(-1));
  const struct {
    const char* what;
    GV_CONNECTION* changer;
    GV_CONNECTION* reader;
  } cases[] = {{"a server of the listener", road, direct}, {"a direct client's server", direct, road}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::atomic<pid_t> waiter{0};
    std::atomic<bool> woken{false};
    std::thread waiting([&] {
      waiter = static_cast<pid_t>(syscall(SYS_gettid));
      const timespec net{listener_test::kWaitSeconds, 0};
      woken = syscall(SYS_futex, &page->wake_word, FUTEX_WAIT, page->wake_word, &net, nullptr, 0) == 0;
    });
    ASSERT_TRUE(listener_test::eventually([&] { return waiter != 0 && os_test::asleep_in_a_wait(waiter); }));
    const std::string text = std::string("changed by ") + c.what;
    EXPECT_EQ(describe_layer(c.changer, kTable, text), 0);
    waiting.join();
    EXPECT_TRUE(woken.load()) << "the change woke nobody waiting on the page";
    EXPECT_EQ(description(c.reader), text);
  }
  shmdt(page);
  REQUIRE_SECOND_ACCOUNT();
  const int segment = file.segment;
  const int other = as_second_account([segment] {
    const auto* mapped = static_cast<const stamp_page::Head*>(shmat(segment, nullptr, SHM_RDONLY));
    if (mapped == reinterpret_cast<const void*>(-1)) return 2;
    // The watcher waits on the word but while it reads: a wake finds it soon (the search ends
    // before the parent stops waiting for the child).
    const bool found = listener_test::eventually(
        [&] { return syscall(SYS_futex, &mapped->wake_word, FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0) > 0; },
        listener_test::kWaitSeconds / 2);
    return found ? 0 : 3;
  });
  EXPECT_EQ(other, 0) << "2: the page could not be mapped, 3: no wake found the watcher waiting";
}

// A plain user's flood of notifications on the channel the servers once hinted on, for a minute,
// while his own session listens inside an open transaction (the server's queue then keeps every
// notification): the listener's memory stays within a bound of where it was before, during and
// after the flood. Its resident size is shown. The test runs alone: the queue it fills is the
// whole cluster's.
TEST_F(StampPage, AFloodBesideAnOpenListeningSessionLeavesTheListenersMemoryBounded) {
  const std::string flooder = add_other_role("flood_");
  GV_CONNECTION* viewer = connect(false, true);
  ASSERT_NE(viewer, nullptr);
  ASSERT_GT(window(viewer), 0);
  // His own session listens, then stays inside a transaction: nothing the queue holds from then
  // on can go.
  auto held = std::make_unique<Session>(database, flooder, "pw-" + flooder);
  ASSERT_TRUE(held->ok());
  ASSERT_TRUE(answered(held->run("LISTEN his_own")));
  ASSERT_TRUE(answered(held->run("BEGIN")));
  ASSERT_TRUE(answered(held->run("SELECT 1")));
  const long before = resident_kb(pid);
  ASSERT_GT(before, 0);

  std::atomic<bool> done{false};
  std::atomic<long> sent{0};
  std::thread flood([&] {
    Session s(database, flooder, "pw-" + flooder);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (s.ok() && !done.load() && std::chrono::steady_clock::now() < end)
      if (answered(s.run("SELECT count(pg_notify('gvb_stamps', 'flood ' || g)) FROM generate_series(1, 1000) g")))
        sent += 1000;
    done = true;
  });
  long during = before;
  int windows = 0, refused = 0;
  while (!done.load()) {
    during = std::max(during, resident_kb(pid));
    const long rows = window(viewer);
    ++windows;
    if (rows <= 0) ++refused;
  }
  flood.join();
  held.reset();
  // After the flood: the listener's server answers again, and once a little more is sent (the
  // server frees its queue as it sends) nobody holds the queue: no session of the system listens.
  EXPECT_GT(window(viewer), 0);
  EXPECT_TRUE(listener_test::eventually([&] {
    sql("SELECT count(pg_notify('nobody_listens', g::text)) FROM generate_series(1, 20000) g");
    return sql("SELECT pg_notification_queue_usage()") == "0";
  })) << "the queue's share in use after the flood: " << sql("SELECT pg_notification_queue_usage()");
  const long after = resident_kb(pid);
  std::printf("listener VmRSS before %ld kB, at most %ld kB during a flood of %ld notifications, %ld kB after; "
              "%d windows beside it\n",
              before, during, sent.load(), after, windows);
  EXPECT_GT(sent.load(), 0);
  EXPECT_EQ(refused, 0) << "windows that failed during the flood";
  EXPECT_LT(during - before, 256 * 1024) << "the listener grew during the flood";
  EXPECT_LT(after - before, 256 * 1024) << "the listener grew";
  const char state = listener_test::process_state(pid);
  EXPECT_TRUE(state != 0 && state != 'Z');
}

// A plain user who listens nowhere floods the channel the servers once hinted on, from two
// sessions with 8,000-byte payloads, while clients of both roads change the layer and read it:
// every request answers and reads the other road's change, the queue stays near empty all
// along, and within 10 s after the flood no session of the system holds a transaction or a
// snapshot and VACUUM removes rows deleted after it. Nothing of the system waits for the flood
// to be read (its session holds a snapshot only while it reads the stamps, a moment every
// 250 ms); a session of the system that listened and fell behind held the queue and a snapshot
// for minutes. The test runs alone: the queue it fills is the whole cluster's.
TEST_F(StampPage, ABigPayloadFloodHoldsNoSessionSnapshotNorQueueOfTheSystem) {
  constexpr long kFloodBytes = 1L << 30;
  constexpr int kPayloads = 500;  // a statement's
  constexpr int kAfterSeconds = 10;
  const std::string flooder = add_other_role("flood_");
  GV_CONNECTION* road = connect(false, true);
  GV_CONNECTION* direct = connect(true, true);
  ASSERT_NE(road, nullptr);
  ASSERT_NE(direct, nullptr);
  const long rows = window(road);
  ASSERT_GT(rows, 0);
  auto queue_usage = [&] { return std::stod(sql("SELECT pg_notification_queue_usage()")); };

  std::atomic<long> sent{0};
  std::atomic<int> flooding{2};
  std::vector<std::thread> flood;
  for (int i = 0; i < 2; ++i)
    flood.emplace_back([&] {
      Session s(database, flooder, "pw-" + flooder);
      while (s.ok() && sent.load() < kFloodBytes &&
             answered(s.run("SELECT count(pg_notify('gvb_stamps', g || repeat('x', 7990))) FROM generate_series(1, " +
                            std::to_string(kPayloads) + ") g")))
        sent += 8000L * kPayloads;
      --flooding;
    });
  double most = 0;
  int changes = 0;
  while (flooding.load() > 0) {
    const bool on_road = changes % 2 == 0;
    const std::string text = "flood " + std::to_string(++changes);
    EXPECT_EQ(describe_layer(on_road ? road : direct, kTable, text), 0);
    EXPECT_EQ(description(on_road ? direct : road), text);
    EXPECT_EQ(window(on_road ? direct : road), rows);
    most = std::max(most, queue_usage());
  }
  for (std::thread& t : flood) t.join();
  std::printf("%ld MB sent, %d changes beside it\n", sent.load() >> 20, changes);
  ASSERT_GE(sent.load(), kFloodBytes) << "the flood ran whole";
  EXPECT_LT(most, 0.01) << "the queue's share in use during the flood";

  // Rows deleted just after the flood: VACUUM removes them all, the table emptied to nothing.
  sql("CREATE TABLE gvb.flood_dead WITH (autovacuum_enabled = false) AS SELECT generate_series(1, 1000) n");
  sql("DELETE FROM gvb.flood_dead");
  EXPECT_TRUE(listener_test::eventually(
      [&] {
        sql("VACUUM gvb.flood_dead");
        return sql("SELECT pg_relation_size('gvb.flood_dead')") == "0";
      },
      kAfterSeconds))
      << "dead rows kept: "
      << sql("SELECT n_dead_tup FROM pg_stat_user_tables WHERE relid = 'gvb.flood_dead'::regclass");
  EXPECT_TRUE(listener_test::eventually([&] { return queue_usage() < 0.01; }, kAfterSeconds))
      << "the queue's share in use after the flood: " << queue_usage();
  const std::string holding = " FROM pg_stat_activity WHERE datname = current_database() AND application_name = "
                              "'gvbcli' AND (backend_xmin IS NOT NULL OR state LIKE 'idle in transaction%')";
  EXPECT_TRUE(listener_test::eventually([&] { return sql("SELECT count(*)" + holding) == "0"; }, kAfterSeconds))
      << sql("SELECT string_agg(usename || ' ' || state || ' xmin ' || coalesce(backend_xmin::text, '-') || ' ' || "
             "coalesce(wait_event, '-'), '; ')" + holding);
  EXPECT_EQ(window(road), rows);
  EXPECT_EQ(window(direct), rows);
}

}  // namespace
