#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "system/ch_cmem.h"
#include "system/chanlsys.h"
#include "system/gvb_status.h"
#include "base/system/test_local_exchange.h"
#include "base/system/test_memory_pair.h"

namespace {

// Two kind-2 channels of one process, paired as a client and its in-process server.
struct ChannelPair {
  chanlsys* client = CH_create(CH_COORDINATED_MEMORY, 0, nullptr);
  chanlsys* server = CH_create(CH_COORDINATED_MEMORY, 0, nullptr);
  ChannelPair() { CH_CMEM_readjust_chanlsys(server, client); }
  ~ChannelPair() {
    CH_destroy(client);
    CH_destroy(server);
  }
};

TEST(CoordinatedMemoryChannel, RequestAndAnswerBetweenTwoThreads) {
  ChannelPair p;
  ASSERT_NE(p.client, nullptr);
  ASSERT_NE(p.server, nullptr);
  std::string server_failure;
  std::thread server([&] { server_failure = local_exchange::server_side(p.server); });
  const std::string client_failure = local_exchange::client_side(p.client);
  server.join();
  EXPECT_EQ(client_failure, "");
  EXPECT_EQ(server_failure, "");
}

TEST(CoordinatedMemoryChannel, PairingNeedsTwoCoordinatedMemoryChannels) {
  chanlsys* memory = CH_create(CH_COORDINATED_MEMORY, 0, nullptr);
  chanlsys* shared = CH_create(CH_SHARED_MEMORY, 0, nullptr);
  ASSERT_NE(memory, nullptr);
  ASSERT_NE(shared, nullptr);
  CH_CMEM_readjust_chanlsys(memory, shared);
  CH_CMEM_readjust_chanlsys(shared, memory);
  EXPECT_EQ(memory->cmem_io->peer, nullptr);
  // An unpaired end has nothing to read from: the read fails instead of waiting.
  int32_t v = 0;
  EXPECT_EQ(CH_read_long(memory, &v), GVB_CHANNEL_FAILURE);
  EXPECT_EQ(CH_data_waiting(memory), 0);
  EXPECT_EQ(CH_flush(memory), 0);
  CH_destroy(memory);
  CH_destroy(shared);
}

struct Ends {
  cmem_transport* a = CMEM_create();
  cmem_transport* b = CMEM_create();
  Ends() { CMEM_readjust(a, b); }
  ~Ends() {
    CMEM_destroy(a);
    CMEM_destroy(b);
  }
};

TEST(CoordinatedMemoryTransport, ZeroBytesNeitherLendNorWait) {
  Ends e;
  char byte = 0;
  EXPECT_EQ(CMEM_write(e.a, &byte, 0), 0);
  EXPECT_EQ(CMEM_read(e.b, &byte, 0), 0);
  EXPECT_EQ(CMEM_data_waiting(e.b), 0);
  // The pair is as it was: a normal hand-over still works.
  std::thread writer([&] { EXPECT_EQ(CMEM_write(e.a, "x", 1), 1); });
  EXPECT_EQ(CMEM_read(e.b, &byte, 1), 1);
  writer.join();
  EXPECT_EQ(byte, 'x');
}

TEST(CoordinatedMemoryTransport, SeveralMegabytesCrossInOneHandOver) {
  Ends e;
  std::vector<unsigned char> big = local_exchange::Values::pattern(5 * 1024 * 1024 + 7, 5);
  std::vector<unsigned char> got(big.size());
  std::thread writer([&] { EXPECT_EQ(CMEM_write(e.a, big.data(), static_cast<int32_t>(big.size())), static_cast<int32_t>(big.size())); });
  EXPECT_EQ(CMEM_read(e.b, got.data(), static_cast<int32_t>(got.size())), static_cast<int32_t>(got.size()));
  writer.join();
  EXPECT_EQ(got, big);
}

TEST(CoordinatedMemoryTransport, DataWaitingExactlyWhileLentBytesAreNotTaken) {
  Ends e;
  EXPECT_EQ(CMEM_data_waiting(e.b), 0);
  std::atomic<bool> returned{false};
  std::atomic<pid_t> writer_thread{0};
  std::thread writer([&] {
    writer_thread = static_cast<pid_t>(syscall(SYS_gettid));
    CMEM_write(e.a, "abcd", 4);
    returned = true;
  });
  while (CMEM_data_waiting(e.b) == 0) std::this_thread::yield();
  // The writer either returns or comes to sleep in its wait for the peer.
  const auto end = memory_test::Clock::now() + std::chrono::seconds(30);  // a safety net
  while (!returned && !memory_test::asleep_in_a_wait(writer_thread) && memory_test::Clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_FALSE(returned.load()) << "a write returns only once the peer has taken its bytes";
  char got[4];
  EXPECT_EQ(CMEM_read(e.b, got, 4), 4);
  writer.join();
  EXPECT_EQ(CMEM_data_waiting(e.b), 0);
}

// Reads must mirror writes. A read asking for more than was lent takes what there is and fails;
// one asking for less is served, and the rest goes with the writer, which may free it.
TEST(CoordinatedMemoryTransport, ReadsThatDoNotMirrorTheWrite) {
  struct Case {
    const char* name;
    int32_t lent;
    int32_t asked;
    int32_t result;
  } cases[] = {
      {"eight asked, four lent", 4, 8, 0},
      {"four asked, eight lent", 8, 4, 4},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Ends e;
    const char lent[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    char got[8] = {};
    std::thread writer([&] { EXPECT_EQ(CMEM_write(e.a, lent, k.lent), k.lent); });
    EXPECT_EQ(CMEM_read(e.b, got, k.asked), k.result);
    writer.join();
    EXPECT_EQ(std::memcmp(got, lent, static_cast<size_t>(std::min(k.lent, k.asked))), 0);
    EXPECT_EQ(CMEM_data_waiting(e.b), 0) << "nothing is left pointing into the writer's bytes";
  }
}

}  // namespace
