#include <gtest/gtest.h>
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "system/chanlsys.h"
#include "system/gvb_status.h"
#include "system/shm_transport.h"
#include "base/system/test_local_exchange.h"
#include "base/system/test_memory_pair.h"

namespace {

std::string unique_name() {
  static int serial = 0;
  char name[64];
  SHM_make_channel_name(name, sizeof name);
  return std::string(name) + "_" + std::to_string(++serial);
}

// Every named object of the channel still in the system's shared-memory folder.
std::vector<std::string> leftovers(const std::string& channel) {
  std::vector<std::string> found;
  if (DIR* d = opendir("/dev/shm")) {
    while (dirent* e = readdir(d))
      if (std::strstr(e->d_name, channel.c_str())) found.emplace_back(e->d_name);
    closedir(d);
  }
  return found;
}

int wait_child(pid_t child) {
  int status = 0;
  waitpid(child, &status, 0);
  return status;
}

// The server side of a kind-3 channel in its own process; the exit status tells the outcome.
[[noreturn]] void serve(const std::string& name, pid_t client, bool answer) {
  shm_transport* t = nullptr;
  if (SHM_server_init(&t, name.c_str()) != 0) _exit(10);
  chanlsys* ch = CH_create(CH_SHARED_MEMORY, 0, nullptr);
  if (!ch || CH_reset_shared_chanl_io(t, ch, client) != 0) _exit(11);
  if (answer) {
    const std::string failure = local_exchange::server_side(ch);
    if (!failure.empty()) std::fprintf(stderr, "server: %s\n", failure.c_str());
    CH_destroy(ch);
    _exit(failure.empty() ? 0 : 12);
  }
  int32_t code = 0;
  CH_read_command(ch, &code);  // then hangs on until killed
  for (;;) pause();
}

chanlsys* client_channel(shm_transport* t, pid_t server) {
  chanlsys* ch = CH_create(CH_SHARED_MEMORY, 0, nullptr);
  EXPECT_NE(ch, nullptr);
  EXPECT_EQ(CH_reset_shared_chanl_io(t, ch, server), 0);
  return ch;
}

TEST(SharedMemoryChannel, RequestAndAnswerBetweenTwoProcesses) {
  const std::string name = unique_name();
  shm_transport* t = nullptr;
  ASSERT_EQ(SHM_client_init(&t, name.c_str()), 0);
  const pid_t client = getpid();
  const pid_t server = fork();
  ASSERT_GE(server, 0);
  if (server == 0) serve(name, client, true);
  chanlsys* ch = client_channel(t, server);
  EXPECT_EQ(local_exchange::client_side(ch), "");
  EXPECT_EQ(leftovers(name), std::vector<std::string>{}) << "names are removed once both sides hold them";
  CH_destroy(ch);
  const int status = wait_child(server);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "server status " << status;
}

// The side left alone notices within one wait slice and fails; every later call fails at once,
// and no named object stays behind.
TEST(SharedMemoryChannel, APeerKilledDuringAnExchangeEndsTheWaitWithAnError) {
  for (const bool server_dies : {true, false}) {
    SCOPED_TRACE(server_dies ? "server killed while the client waits for its answer"
                             : "client killed while the server waits for the next request");
    const std::string name = unique_name();
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    // The client's objects exist before a server looks for them, as the listener ensures.
    shm_transport* client = nullptr;
    if (server_dies) {
      ASSERT_EQ(SHM_client_init(&client, name.c_str()), 0);
    }
    const pid_t parent = getpid();
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      close(ready[0]);
      if (server_dies) serve(name, parent, false);
      // The child is the client: it makes the objects, sends one request, then hangs on.
      shm_transport* t = nullptr;
      if (SHM_client_init(&t, name.c_str()) != 0) _exit(20);
      if (write(ready[1], "x", 1) != 1) _exit(21);
      chanlsys* ch = CH_create(CH_SHARED_MEMORY, 0, nullptr);
      if (!ch || CH_reset_shared_chanl_io(t, ch, parent) != 0) _exit(22);
      CH_write_command(ch, CH_CMD_GetRlsVersion);
      CH_flush(ch);  // the request handed over, the answer never awaited
      for (;;) pause();
    }
    close(ready[1]);
    chanlsys* ch = nullptr;
    if (server_dies) {
      ch = client_channel(client, child);
      ASSERT_EQ(CH_write_command(ch, CH_CMD_GetRlsVersion), 0);
    } else {
      char byte;
      ASSERT_EQ(read(ready[0], &byte, 1), 1);
      shm_transport* t = nullptr;
      ASSERT_EQ(SHM_server_init(&t, name.c_str()), 0);
      ch = client_channel(t, child);
      int32_t code = -1;
      ASSERT_EQ(CH_read_command(ch, &code), 0);
      EXPECT_EQ(code, CH_CMD_GetRlsVersion);
    }
    close(ready[0]);
    // The peer dies once the read sleeps in its wait; the read must notice and fail (a read that
    // never notices fails the test at finish's safety net instead of hanging the run).
    std::atomic<pid_t> reader{0};
    int32_t value = 0;
    std::future<int> read = memory_test::start([&] { return CH_read_long(ch, &value); }, &reader);
    memory_test::await_asleep(reader, "the read");
    kill(child, SIGKILL);
    EXPECT_EQ(memory_test::finish(read, "the read of a dead peer", 10.0), GVB_CHANNEL_FAILURE);
    EXPECT_EQ(CH_write_long(ch, 1), GVB_CHANNEL_FAILURE);
    EXPECT_EQ(CH_read_long(ch, &value), GVB_CHANNEL_FAILURE);
    CH_destroy(ch);
    wait_child(child);
    EXPECT_EQ(leftovers(name), std::vector<std::string>{});
  }
}

// Both sides in one process (the peer watched is this process), for the transport's own rules.
struct LocalPair {
  std::string name = unique_name();
  shm_transport* client = nullptr;
  shm_transport* server = nullptr;
  LocalPair() {
    EXPECT_EQ(SHM_client_init(&client, name.c_str()), 0);
    EXPECT_EQ(SHM_server_init(&server, name.c_str()), 0);
    EXPECT_EQ(SHM_open_peer_process(client, getpid()), 0);
    EXPECT_EQ(SHM_open_peer_process(server, getpid()), 0);
  }
  ~LocalPair() {
    SHM_destroy(client);
    SHM_destroy(server);
  }
};

TEST(SharedMemoryTransport, LargeValuesTravelAsPiecesOfAtMost100000Bytes) {
  LocalPair p;
  const auto big = local_exchange::Values::pattern(100001, 9);
  std::vector<unsigned char> got(100001);
  // A read may take several pieces but never part of one: reading 100000 and then 1 works only
  // when the value went as a piece of 100000 and a piece of 1.
  std::thread writer([&] {
    EXPECT_EQ(SHM_write(p.client, big.data(), 100000), 100000);
    EXPECT_EQ(SHM_write(p.client, big.data(), 100001), 100001);
  });
  EXPECT_EQ(SHM_read(p.server, got.data(), 100000), 100000);
  EXPECT_EQ(std::memcmp(got.data(), big.data(), 100000), 0);
  std::fill(got.begin(), got.end(), 0);
  EXPECT_EQ(SHM_read(p.server, got.data(), 100000), 100000);
  EXPECT_EQ(SHM_read(p.server, got.data() + 100000, 1), 1);
  writer.join();
  EXPECT_EQ(got, big);
}

TEST(SharedMemoryTransport, OneReadTakesTwoConsecutiveWrites) {
  LocalPair p;
  std::thread writer([&] {
    EXPECT_EQ(SHM_write(p.server, "abcd", 4), 4);
    EXPECT_EQ(SHM_write(p.server, "efgh", 4), 4);
  });
  char got[9] = {};
  EXPECT_EQ(SHM_read(p.client, got, 8), 8);
  writer.join();
  EXPECT_STREQ(got, "abcdefgh");
  EXPECT_EQ(SHM_data_waiting(p.client), 0);
}

TEST(SharedMemoryTransport, ZeroBytesTouchNothing) {
  LocalPair p;
  char byte = 0;
  EXPECT_EQ(SHM_write(p.client, &byte, 0), 0);
  EXPECT_EQ(SHM_read(p.server, &byte, 0), 0);
  EXPECT_EQ(SHM_data_waiting(p.server), 0);
  std::thread writer([&] { EXPECT_EQ(SHM_write(p.client, "z", 1), 1); });
  EXPECT_EQ(SHM_read(p.server, &byte, 1), 1);
  writer.join();
  EXPECT_EQ(byte, 'z');
}

TEST(SharedMemoryTransport, WithoutAPeerWatchEveryCallFailsAtOnce) {
  const std::string name = unique_name();
  shm_transport* t = nullptr;
  ASSERT_EQ(SHM_client_init(&t, name.c_str()), 0);
  char byte = 'x';
  EXPECT_EQ(SHM_write(t, &byte, 1), 0);
  EXPECT_EQ(SHM_read(t, &byte, 1), 0);
  EXPECT_EQ(SHM_open_peer_process(t, 0), -1);
  chanlsys* ch = CH_create(CH_SHARED_MEMORY, 0, nullptr);
  EXPECT_EQ(CH_reset_shared_chanl_io(nullptr, ch, getpid()), GVB_CHANNEL_FAILURE);
  EXPECT_EQ(CH_write_long(ch, 1), GVB_CHANNEL_FAILURE) << "no transport attached";
  CH_destroy(ch);
  SHM_destroy(t);
  EXPECT_EQ(leftovers(name), std::vector<std::string>{}) << "the creator removes names nobody opened";
}

TEST(SharedMemoryTransport, InitialisationFailures) {
  const std::string name = unique_name();
  shm_transport* t = nullptr;
  EXPECT_EQ(SHM_server_init(&t, name.c_str()), SHM_NO_MAPPING) << "no client made this name";
  EXPECT_EQ(t, nullptr);
  shm_transport* first = nullptr;
  ASSERT_EQ(SHM_client_init(&first, name.c_str()), 0);
  EXPECT_EQ(SHM_client_init(&t, name.c_str()), SHM_NAME_IN_USE);
  EXPECT_EQ(t, nullptr);
  EXPECT_EQ(leftovers(name).size(), static_cast<size_t>(SHM_OBJ_COUNT)) << "the failed second init removed nothing of the first";
  SHM_destroy(first);
  EXPECT_EQ(SHM_client_init(&t, std::string(200, 'n').c_str()), SHM_NO_MAPPING) << "name too long for the objects";

  // A mapping without its lock (or one the client has not finished): the server names the
  // object it misses and opens nothing.
  const std::string lone = unique_name();
  char mapping_name[SHM_NAME_SIZE];
  ASSERT_EQ(SHM_object_name(SHM_OBJ_MAPPING, lone.c_str(), mapping_name, sizeof mapping_name), 0);
  OS_shm mapping{};
  ASSERT_EQ(OS_shm_create(mapping_name, SHM_MAPPING_SIZE, OS_SHM_OWNER_ONLY, static_cast<gid_t>(-1), &mapping), 0);
  testing::internal::CaptureStderr();
  EXPECT_EQ(SHM_server_init(&t, lone.c_str()), SHM_NO_SYNC_OBJECT);
  const std::string message = testing::internal::GetCapturedStderr();
  EXPECT_EQ(message.rfind("SHM_server_init() - error opening \t\t                    buf_lock mutex event\n", 0), 0u)
      << message;
  OS_shm_close(&mapping);
  OS_shm_unlink(mapping_name);

  // Every object present but not yet made ready: refused, not waited on.
  const std::string unfinished = unique_name();
  std::vector<std::string> names;
  for (int i = 0; i < SHM_OBJ_COUNT; ++i) {
    char object[SHM_NAME_SIZE];
    ASSERT_EQ(SHM_object_name(i, unfinished.c_str(), object, sizeof object), 0);
    OS_shm made{};
    ASSERT_EQ(OS_shm_create(object, i == SHM_OBJ_MAPPING ? SHM_MAPPING_SIZE : 64, OS_SHM_OWNER_ONLY,
                            static_cast<gid_t>(-1), &made), 0);
    OS_shm_close(&made);
    names.emplace_back(object);
  }
  testing::internal::CaptureStderr();
  EXPECT_EQ(SHM_server_init(&t, unfinished.c_str()), SHM_NO_SYNC_OBJECT);
  testing::internal::GetCapturedStderr();
  for (const std::string& object : names) OS_shm_unlink(object.c_str());
}

TEST(SharedMemoryTransport, ObjectsCarryTheChannelNameOpenToTheUserOnlyUntilTheServerHoldsThem) {
  const std::string name = unique_name();
  shm_transport* client = nullptr;
  ASSERT_EQ(SHM_client_init(&client, name.c_str()), 0);
  const char* const expected[] = {"GVB_chanl_shared_memory_", "GVB_wrbuf_buf_lock_",    "GVB_wrbuf_ok_to_write_",
                                  "GVB_wrbuf_ok_to_read_",    "GVB_rdbuf_ok_to_write_", "GVB_rdbuf_ok_to_read_"};
  for (const char* prefix : expected) {
    SCOPED_TRACE(prefix);
    struct stat st{};
    ASSERT_EQ(stat(("/dev/shm/" + std::string(prefix) + name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  struct stat mapping{};
  ASSERT_EQ(stat(("/dev/shm/GVB_chanl_shared_memory_" + name).c_str(), &mapping), 0);
  EXPECT_EQ(mapping.st_size, SHM_MAPPING_SIZE);
  shm_transport* server = nullptr;
  ASSERT_EQ(SHM_server_init(&server, name.c_str()), 0);
  ASSERT_EQ(SHM_open_peer_process(client, getpid()), 0);
  EXPECT_EQ(SHM_data_waiting(client), 0);  // any call of the creator notices the server
  EXPECT_EQ(leftovers(name), std::vector<std::string>{});
  SHM_destroy(server);
  SHM_destroy(client);
}

TEST(SharedMemoryTransport, ObjectsForAServerOfAnotherUserGoToTheInstanceGroup) {
  const std::string name = unique_name();
  shm_transport* t = nullptr;
  ASSERT_EQ(SHM_client_init_for_group(&t, name.c_str(), getegid()), 0);
  struct stat st{};
  ASSERT_EQ(stat(("/dev/shm/GVB_wrbuf_buf_lock_" + name).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0660u);
  EXPECT_EQ(st.st_gid, getegid());
  SHM_destroy(t);
}

// A piece is published in parts as it is copied in. A side that writes after taking only part
// of it breaks the turns, whether the rest waits in the buffer or has not been published yet
// (the reader took all there was): both writes fail and neither side's bytes land in the other's
// piece.
TEST(SharedMemoryTransport, AWriteIntoAPieceStillBeingHandedOverBreaksTheOrder) {
  const auto big = local_exchange::Values::pattern(SHM_PIECE_SIZE, 4);
  for (int round = 0; round < 50; ++round) {
    SCOPED_TRACE(round);
    LocalPair p;
    std::vector<unsigned char> got(SHM_PIECE_SIZE);
    testing::internal::CaptureStderr();
    auto handed = memory_test::start([&] { return SHM_write(p.client, big.data(), SHM_PIECE_SIZE); });
    const int32_t taken = SHM_read_some(p.server, got.data(), SHM_PIECE_SIZE - 1);
    auto answered = memory_test::start([&] { return SHM_write(p.server, "early", 5); });
    EXPECT_EQ(memory_test::finish(answered, "the early answer"), 0);
    EXPECT_EQ(memory_test::finish(handed, "the piece's writer"), 0);
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_NE(said.find("the request order is broken"), std::string::npos) << said;
    ASSERT_GT(taken, 0);
    EXPECT_TRUE(std::equal(got.begin(), got.begin() + taken, big.begin()));
  }
}

// The count comes from the other process; a count that points outside the data area is refused.
TEST(SharedMemoryTransport, ACountBeyondTheDataAreaIsRefused) {
  LocalPair p;
  for (const int32_t bad : {SHM_PIECE_SIZE + 1, -5}) {
    SCOPED_TRACE(bad);
    ASSERT_EQ(OS_sync_wait_mutex_and_event(p.client->buffer_lock, p.client->write_may_write, 1000), OS_SYNC_WAIT_OK);
    *p.client->count = bad;
    OS_sync_event_set(p.client->write_may_read);
    OS_sync_mutex_unlock(p.client->buffer_lock);
    std::vector<unsigned char> got(2 * SHM_PIECE_SIZE);
    EXPECT_EQ(SHM_read(p.server, got.data(), SHM_PIECE_SIZE), 0);
    OS_sync_event_set(p.client->write_may_write);
  }
}

TEST(SharedMemoryNames, ChannelNameAndClientProcess) {
  char name[64];
  SHM_make_channel_name(name, sizeof name);
  EXPECT_EQ(SHM_client_pid_of_name(name), getpid());
  const struct {
    const char* name;
    int32_t pid;
  } cases[] = {{"4242_17_99", 4242}, {"7", 7}, {"NO_shared_memory_chanl_io", -1}, {"", -1}, {"-3_1_1", -1}};
  for (const auto& k : cases) EXPECT_EQ(SHM_client_pid_of_name(k.name), k.pid) << k.name;
  char text[256];
  SHM_format_error(ENOENT, text, sizeof text);
  EXPECT_STRNE(text, "");
  for (const char* line = text; *line;) {
    const char* end = std::strchr(line, '\n');
    const size_t length = end ? static_cast<size_t>(end - line) : std::strlen(line);
    EXPECT_LE(length, 40u);
    line += length + (end ? 1 : 0);
  }
}

}  // namespace
