// What the tests' parent does for a per-connection server, as the listener will: a new instance
// catalogue, the instance segment created and seeded from it, the start-up block written to a
// server, its answer read; and a client's channel to the server. Every wait is bounded.
#ifndef GVB_TEST_TENDR_FIXTURE_H
#define GVB_TEST_TENDR_FIXTURE_H

#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <poll.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "server/procedures/catalogue_fixture.h"
#include "gm/gm81.h"
#include "svrsys/layer/layer_catalog_rows.h"
#include "svrsys/shm/sm_segment.h"
#include "svrsys/shm/subprograms.h"
#include "system/ch_records.h"
#include "system/chanlsys.h"
#include "system/lo_pipe.h"
#include "tendr/tendr.h"
#include "tendr/tendr_server.h"

namespace tendr_test {

constexpr int kWaitSeconds = 60;

// Whether fd becomes readable within the time.
inline bool readable(int fd, int seconds = kWaitSeconds) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, seconds * 1000) > 0;
}

// The start-up block's items with a small instance's values.
struct StartupBlock {
  std::string password;
  int32_t kind = TENDR_OWN_SOCKET_REPORTED;
  int32_t channel_kind = CH_SOCKET;
  int32_t minbufsize = 16384, maxbufsize = 65536, minbufobjects = 16, timeout = 30;
  std::string home, logs = "UNUSED", temp = "/tmp";
  int32_t maxblobsize = 1234567, blobmem = 65536, rasterbufsize = 102400, autocommit = 1000, maxdistinct = 512;
  int32_t layers = 50, maxstreams = 25, streampoolsize = 7, shapeptsbufsize = 4000, attrbufsize = 50000;
  int32_t blobbufsize = 65536, maxarraysize = 100, maxarraybytes = 550000, parent_pid = getpid(), socket = 0;
  std::string admin_database = "gvb";
  int16_t statecaching = 1, readonly = 0;
  int32_t readonly_code = -302;
  int32_t limits[8] = {8, 100, 100, 100, 50, 50, 10, 100};  // threaded servers only

  // Writes the first items (all by default; 37 with the limits); returns the items written.
  int write(int pipe, int items = 37) const {
    int written = 0;
    auto put_long = [&](int32_t v) { return written < items && LO_write_long(pipe, v) == 0 && ++written; };
    auto put_short = [&](int16_t v) { return written < items && LO_write_short(pipe, v) == 0 && ++written; };
    auto put_string = [&](const std::string& s) { return written < items && LO_write_string(pipe, s.c_str()) == 0 && ++written; };
    put_string(password.empty() ? TENDR_NO_PASSWORD : password) && put_long(kind) && put_long(channel_kind) &&
        put_long(minbufsize) && put_long(maxbufsize) && put_long(minbufobjects) && put_long(timeout) &&
        put_string(home) && put_string(logs) && put_string(temp) && put_long(maxblobsize) && put_long(blobmem) &&
        put_long(rasterbufsize) && put_long(autocommit) && put_long(maxdistinct) && put_long(layers) &&
        put_long(maxstreams) && put_long(streampoolsize) && put_long(shapeptsbufsize) && put_long(attrbufsize) &&
        put_long(blobbufsize) && put_long(maxarraysize) && put_long(maxarraybytes) && put_long(parent_pid) &&
        put_long(socket) && put_string(admin_database) && put_short(statecaching) && put_short(readonly) &&
        put_long(readonly_code) && put_long(limits[0]) && put_long(limits[1]) && put_long(limits[2]) &&
        put_long(limits[3]) && put_long(limits[4]) && put_long(limits[5]) && put_long(limits[6]) &&
        put_long(limits[7]);
    return written;
  }
};

// The server's answer to its parent.
struct ParentAnswer {
  int32_t status = 1;
  int32_t port = 0, zero = 0, pid = 0;
  std::string user;
  int32_t dbms_code = 0;
  std::string message, text;
};

inline bool read_long(int pipe, int32_t* value) { return readable(pipe) && LO_read_long(pipe, value) == 0; }
inline bool read_string(int pipe, std::string* text) {
  char buffer[4100];
  if (!readable(pipe) || LO_read_string(pipe, buffer, sizeof buffer) != 0) return false;
  *text = buffer;
  return true;
}

// Reads the answer; status 1 when the pipe ended before a status came.
inline ParentAnswer read_answer(int pipe) {
  ParentAnswer a;
  if (!read_long(pipe, &a.status)) return a;
  if (a.status == 0) {
    EXPECT_TRUE(read_long(pipe, &a.port) && read_long(pipe, &a.zero) && read_long(pipe, &a.pid) &&
                read_string(pipe, &a.user));
  } else if (a.status == GVB_DBMS_ERROR) {
    EXPECT_TRUE(read_long(pipe, &a.dbms_code) && read_string(pipe, &a.message) && read_string(pipe, &a.text));
  }
  return a;
}

// A client's channel; the socket or transport it owns goes with it.
struct Client {
  chanlsys* channel = nullptr;
  int socket = -1;
  Client() = default;
  Client(const Client&) = delete;
  ~Client() { close(); }
  void close() {
    if (channel) CH_destroy(channel);
    channel = nullptr;
    if (socket >= 0) ::close(socket);
    socket = -1;
  }
  // The first exchange: release, MAXBLOBSIZE, STREAMPOOLSIZE.
  bool first_exchange(RELEASE* release, int32_t* maxblob, int32_t* pool) {
    return CH_read_release(channel, release) == 0 && CH_read_long(channel, maxblob) == 0 &&
           CH_read_long(channel, pool) == 0;
  }
  int32_t status() {
    int32_t value = 1;
    return CH_read_long(channel, &value) == 0 ? value : 1;
  }
  void send(int32_t code) {
    CH_write_command(channel, code);
    CH_flush(channel);
  }
};

// Exit codes of the children the parent started, as the child-program watcher reports them.
class Children {
 public:
  static Children& get() {
    static Children children;
    return children;
  }
  static void on_death(int pid, int code) {
    Children& c = get();
    std::lock_guard<std::mutex> lock(c.mutex_);
    c.codes_[pid] = code;
    c.changed_.notify_all();
  }
  // The exit code, or -999 when the child did not end within the time.
  int wait(int pid, int seconds = kWaitSeconds) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(seconds), [&] { return codes_.count(pid) > 0; });
    return codes_.count(pid) ? codes_[pid] : -999;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<int, int> codes_;
};

// What a listener makes of an instance before it starts servers: the DBTUNE table, the
// instance segment seeded from the catalogue, and (once per process) the child-program watcher.
// The watcher reports a server's end to `on_death` (the first caller's choice holds for the
// process).
inline void make_instance_segment(DB_INSTANCE* instance, const std::string& name, CODEPAGE_RECORD* codepage,
                                  SM_HANDLE** segment, SUBPROGRAMS_DEATH_FN on_death = Children::on_death) {
  DBTUNE_SYSTEM_STORAGE storage{};
  ASSERT_EQ(DB_instance_dbtune_table_create(instance, "dbtune.gvb", &storage), 0);
  static const int watcher = SubPrograms_Initialize(0, "", on_death);
  ASSERT_EQ(watcher, 0);
  CODEPAGE_get(codepage, 1);
  ASSERT_EQ(SM_master_create(instance, name.c_str(), "/tmp", 8, 100, 100, 100, 50, 50, 10, 100, codepage, segment), 0);
  for (auto seed : {registry_init, layer_ids_init, metadata_ids_init, rascol_ids_init, version_ids_init, locator_ids_init})
    ASSERT_EQ(seed(*segment, instance), 0);
}
// A catalogue and the instance segment made and seeded from it, as the listener makes them,
// with the child-program watcher that reports the servers' exit codes.
class InstanceParent : public catalogue_test::CatalogueTest {
 protected:
  SM_HANDLE* segment = nullptr;
  std::string instance_name;
  CODEPAGE_RECORD codepage{};

  explicit InstanceParent(const std::string& prefix, SUBPROGRAMS_DEATH_FN on_death = Children::on_death)
      : instance_name(prefix + std::to_string(getpid())), on_death_(on_death) {}
  void SetUp() override {
    CatalogueTest::SetUp();
    if (HasFatalFailure()) return;
    // The servers' bound on a lock wait, short for the tests that wait it out.
    home.write("etc/hubctl.defs", "LOCKWAIT 2\n");
    make_instance_segment(instance, instance_name, &codepage, &segment, on_death_);
  }
  void TearDown() override {
    if (segment) SM_master_destroy(segment);
    CatalogueTest::TearDown();
  }
  // The LAYERS row of a point layer (plane units) on GVB's existing table with the spatial
  // column SHAPE.
  void point_layer(int32_t layer_id, const std::string& table, const GV_ENVELOPE& extent, double grid,
                   int32_t minimum_id) {
    LAYER layer{};
    layer.layer_id = layer_id;
    std::snprintf(layer.database_name, sizeof layer.database_name, "%s", svrsys_test::upper(database).c_str());
    std::snprintf(layer.owner, sizeof layer.owner, "GVB");
    std::snprintf(layer.table_name, sizeof layer.table_name, "%s", table.c_str());
    std::snprintf(layer.spatial_column, sizeof layer.spatial_column, "SHAPE");
    layer.layer_config = 2;  // points
    layer.layer_mask = 3;
    layer.extent = extent;
    layer.grid_size1 = grid;
    layer.minimum_id = minimum_id;
    ASSERT_EQ(GmCoordRefCreate(&layer.coordref), 0);
    GmCoordRefSetXY(layer.coordref, 0, 0, 1);
    GmCoordRefSetByDescription(layer.coordref, "LOCAL_CS[\"plane\"]");
    const int inserted = DB_sp_layers_def_insert(instance, &layer);
    GmCoordRefFree(layer.coordref);
    ASSERT_EQ(inserted, 0);
  }
  // Layer 1, a point layer on the existing table GVB.<table>, registered with its feature ids as
  // row ids kept by the system (flags 7), the registration taken into the segment where the
  // servers find it.
  void register_point_layer(const std::string& table, const GV_ENVELOPE& extent, double grid, uint32_t minimum_id) {
    point_layer(1, table, extent, grid, static_cast<int32_t>(minimum_id));
    if (HasFatalFailure()) return;
    sql("INSERT INTO gvb.table_registry (registration_id, database_name, owner, table_name, rowid_column, "
        "object_flags, registration_date) VALUES (1, '" + svrsys_test::upper(database) + "', 'GVB', '" + table +
        "', 'GV_ROW_ID', 7, 0)");
    ASSERT_EQ(registry_init(segment, instance), 0);
  }

 private:
  SUBPROGRAMS_DEATH_FN on_death_;
};

// A server on a thread of this process over a coordinated-memory channel pair, as a direct
// connection runs it; its client channel is `client`.
class ThreadedServer {
 public:
  using Entry = void (*)(TENDR_START_RECORD*);
  ThreadedServer(const std::string& database, const std::string& user, Entry entry = S_tendr_main) : entry_(entry) {
    EXPECT_EQ(pipe(block_), 0);
    EXPECT_EQ(pipe(answer_), 0);
    client.channel = CH_create(CH_COORDINATED_MEMORY, 0, nullptr);
    words_ = {"libtendrdb281.so", "tuvo_gvb", "localhost", database, user, SUBPROGRAMS_NO_CHANNEL,
              TENDR_THREADED_MARKER, std::to_string(answer_[1]), std::to_string(block_[0])};
    for (std::string& w : words_) argv_.push_back(w.data());
    start_ = {TENDR_ARGUMENT_COUNT, argv_.data(), client.channel};
    started_ = pthread_create(&thread_, nullptr, run, this) == 0;
    EXPECT_TRUE(started_);
  }
  ~ThreadedServer() {
    client.close();  // a server whose client is gone ends
    if (started_) join();
    for (int fd : {block_[1], answer_[0]}) close(fd);
  }
  int block_pipe() const { return block_[1]; }
  int answer_pipe() const { return answer_[0]; }
  // The thread's exit code, -999 when it did not end in time.
  int join() {
    if (!started_) return exit_code_;
    timespec until{};
    clock_gettime(CLOCK_REALTIME, &until);
    until.tv_sec += kWaitSeconds;
    void* result = nullptr;
    if (pthread_timedjoin_np(thread_, &result, &until) != 0) return -999;
    started_ = false;
    exit_code_ = static_cast<int>(reinterpret_cast<intptr_t>(result));
    return exit_code_;
  }
  Client client;

 private:
  static void* run(void* self) {
    auto* server = static_cast<ThreadedServer*>(self);
    server->entry_(&server->start_);
    return nullptr;
  }
  Entry entry_;
  int block_[2] = {-1, -1}, answer_[2] = {-1, -1};
  std::vector<std::string> words_;
  std::vector<char*> argv_;
  TENDR_START_RECORD start_{};
  pthread_t thread_{};
  bool started_ = false;
  int exit_code_ = -999;
};

// The state letter of every thread of the process ("R", "S", "D", ...), empty when it is gone.
inline std::string thread_states(int pid) {
  std::string states;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = opendir(tasks.c_str());
  if (!dir) return states;
  while (const dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream stat(tasks + "/" + e->d_name + "/stat");
    std::string line;
    std::getline(stat, line);
    const size_t name_end = line.rfind(')');
    if (name_end != std::string::npos && name_end + 2 < line.size()) states += line[name_end + 2];
  }
  closedir(dir);
  return states;
}

// The bytes the server's end of the client's TCP connection holds unread, or -1.
inline long server_unread_bytes(int socket) {
  sockaddr_in own{}, peer{};
  socklen_t length = sizeof own;
  if (getsockname(socket, reinterpret_cast<sockaddr*>(&own), &length) != 0) return -1;
  length = sizeof peer;
  if (getpeername(socket, reinterpret_cast<sockaddr*>(&peer), &length) != 0) return -1;
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the heading
  while (std::getline(table, line)) {
    unsigned local_address = 0, local_port = 0, remote_address = 0, remote_port = 0, state = 0;
    unsigned long sending = 0, unread = 0;
    if (std::sscanf(line.c_str(), " %*d: %x:%x %x:%x %x %lx:%lx", &local_address, &local_port, &remote_address,
                    &remote_port, &state, &sending, &unread) == 7 &&
        local_port == ntohs(peer.sin_port) && remote_port == ntohs(own.sin_port))
      return static_cast<long>(unread);
  }
  return -1;
}

// Waits until the server has read everything its client sent on the socket and waits for more:
// every byte sent is acknowledged, the server's end of the connection holds none unread, and
// every thread of the server sleeps. False when that does not come within the safety net.
inline bool server_waits_for_more(int pid, int socket) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kWaitSeconds);
  while (std::chrono::steady_clock::now() < deadline) {
    int unacknowledged = -1;
    const std::string states = thread_states(pid);
    if (ioctl(socket, SIOCOUTQ, &unacknowledged) == 0 && unacknowledged == 0 && server_unread_bytes(socket) == 0 &&
        !states.empty() && states.find_first_not_of('S') == std::string::npos)
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

}  // namespace tendr_test

#endif
