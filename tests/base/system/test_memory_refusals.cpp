// The memory transports (kinds 2 and 3) hand a channel's collected values over synchronously
// when it flushes: the flush returns only once the reader has taken the bytes. These tests cover
// the two ways a reader can stop taking them: it refuses a value it has no room for, or its side
// destroys the channel.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "system/chanlsys.h"
#include "system/gvb_status.h"
#include "system/shm_transport.h"
#include "base/system/test_memory_pair.h"

namespace {

using namespace memory_test;

// A value the reader has no room for is refused with -1, yet its bytes are taken and dropped:
// the writer returns 0 as it would on a socket, and the next value arrives intact.
TEST(MemoryTransportRefusals, ARefusedValueReleasesTheWriterAndKeepsTheStreamAligned) {
  static const std::string long_text(40, 't');
  static const std::vector<unsigned char> big_segment(150001, 0x5a);  // two pieces of shared memory
  static const int16_t shorts[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  struct Case {
    const char* name;
    std::function<int(chanlsys*)> write;
    std::function<int(chanlsys*)> read;
  } cases[] = {
      {"string longer than the buffer", [](chanlsys* c) { return CH_write_string(c, long_text.c_str()); },
       [](chanlsys* c) {
         char buffer[8] = "unset";
         const int rc = CH_read_string(c, buffer, sizeof buffer);
         return rc == GVB_CHANNEL_FAILURE && buffer[0] != '\0' ? 1 : rc;  // refused: an empty text
       }},
      {"blob segment larger than the buffer",
       [](chanlsys* c) { return CH_write_blob_seg(c, big_segment.data(), 100, 0); },
       [](chanlsys* c) {
         unsigned char buffer[16];
         int32_t length = 0, last = -1;
         return CH_read_blob_seg(c, buffer, sizeof buffer, &length, &last);
       }},
      {"blob segment of several pieces larger than the buffer",
       [](chanlsys* c) { return CH_write_blob_seg(c, big_segment.data(), static_cast<int32_t>(big_segment.size()), 1); },
       [](chanlsys* c) {
         std::vector<unsigned char> buffer(60000);
         int32_t length = 0, last = -1;
         return CH_read_blob_seg(c, buffer.data(), static_cast<int32_t>(buffer.size()), &length, &last);
       }},
      {"short array longer than its capacity", [](chanlsys* c) { return CH_write_short_array(c, 10, shorts); },
       [](chanlsys* c) {
         int16_t count = -1, values[4];
         return CH_read_short_array(c, &count, values, 4);
       }},
  };
  for (const int32_t kind : memory_kinds) {
    for (const Case& k : cases) {
      SCOPED_TRACE(std::string(kind_name(kind)) + ": " + k.name);
      Pair p(kind);
      ASSERT_NE(p.client, nullptr);
      ASSERT_NE(p.server, nullptr);
      auto written = start([&] {  // the value goes at the flush
        const int rc = k.write(p.client);
        return rc != 0 ? rc : CH_flush(p.client);
      });
      auto refused = start([&] { return k.read(p.server); });
      EXPECT_EQ(finish(refused, "the refusing reader"), GVB_CHANNEL_FAILURE);
      EXPECT_EQ(finish(written, "the writer of the refused value"), 0);
      auto follow = start([&] {
        const int rc = CH_write_long(p.client, 4242);
        return rc != 0 ? rc : CH_flush(p.client);
      });
      int32_t value = 0;
      auto next = start([&] { return CH_read_long(p.server, &value); });
      EXPECT_EQ(finish(next, "the next read"), 0);
      EXPECT_EQ(finish(follow, "the next write"), 0);
      EXPECT_EQ(value, 4242) << "the stream stays aligned after the refusal";
      EXPECT_EQ(CH_data_waiting(p.server), 0);
    }
  }
}

// A side that destroys its channel ends the wait of the other side, asleep in it, with an error
// (only the transport can end it: the watched peer is this process), and every later call there
// fails.
TEST(MemoryTransportRefusals, ADestroyedSideEndsThePeersWaitWithAnError) {
  struct Case {
    const char* name;
    std::function<int(chanlsys*)> wait;
  } cases[] = {
      {"peer waiting to read", [](chanlsys* c) {
         int32_t value = 0;
         return CH_read_long(c, &value);
       }},
      // A writer's values go at its flush, which waits until they are taken.
      {"peer waiting for its value to be taken", [](chanlsys* c) {
         const int rc = CH_write_long(c, 7);
         return rc != 0 ? rc : CH_flush(c);
       }},
      {"peer waiting for a value of several pieces to be taken", [](chanlsys* c) {
         std::vector<unsigned char> block(250000, 1);
         const int rc = CH_write_block(c, block.data(), static_cast<int32_t>(block.size()));
         return rc != 0 ? rc : CH_flush(c);
       }},
  };
  for (const int32_t kind : memory_kinds) {
    for (const Case& k : cases) {
      SCOPED_TRACE(std::string(kind_name(kind)) + ": " + k.name);
      Pair p(kind);
      ASSERT_NE(p.client, nullptr);
      chanlsys* waiting = p.client;
      std::atomic<pid_t> waiter{0};
      auto waited = start([&] { return k.wait(waiting); }, &waiter);
      await_asleep(waiter, "the peer");
      CH_destroy(p.server);
      p.server = nullptr;
      EXPECT_EQ(finish(waited, "the peer's wait"), GVB_CHANNEL_FAILURE);
      int32_t value = 0;
      auto write_after = start([&] { return CH_write_long(waiting, 1); });
      EXPECT_EQ(finish(write_after, "a later write"), GVB_CHANNEL_FAILURE);
      auto read_after = start([&] { return CH_read_long(waiting, &value); });
      EXPECT_EQ(finish(read_after, "a later read"), GVB_CHANNEL_FAILURE);
    }
  }
}

// A reader that takes the last value and destroys its channel at once: the value was taken, so
// its writer still succeeds however the two wake-ups interleave.
TEST(MemoryTransportRefusals, AValueTakenJustBeforeTheReaderIsDestroyedWasWritten) {
  for (const int32_t kind : memory_kinds) {
    SCOPED_TRACE(kind_name(kind));
    for (int round = 0; round < 100; ++round) {
      Pair p(kind);
      auto written = start([&] {
        const int rc = CH_write_long(p.client, round);
        return rc != 0 ? rc : CH_flush(p.client);
      });
      int32_t value = -1;
      auto read = start([&] {
        const int rc = CH_read_long(p.server, &value);
        CH_destroy(p.server);
        p.server = nullptr;
        return rc;
      });
      EXPECT_EQ(finish(read, "the reader"), 0);
      EXPECT_EQ(value, round);
      ASSERT_EQ(finish(written, "the writer"), 0) << "round " << round;
    }
  }
}

// Across two processes: the server takes the request, destroys its channel and stays alive; the
// client waiting for the answer is not left waiting for the server process to end.
TEST(MemoryTransportRefusals, ASharedMemoryServerThatDestroysItsChannelEndsTheClientsWait) {
  const std::string name = unique_name();
  shm_transport* client = nullptr;
  ASSERT_EQ(SHM_client_init(&client, name.c_str()), 0);
  const pid_t parent = getpid();
  const pid_t server = fork();
  ASSERT_GE(server, 0);
  if (server == 0) {
    shm_transport* t = nullptr;
    if (SHM_server_init(&t, name.c_str()) != 0) _exit(10);
    chanlsys* ch = CH_create(CH_SHARED_MEMORY, 0, nullptr);
    if (!ch || CH_reset_shared_chanl_io(t, ch, parent) != 0) _exit(11);
    int32_t code = 0;
    if (CH_read_command(ch, &code) != 0) _exit(12);
    CH_destroy(ch);
    alarm(10);  // ends even when a failing client cannot kill it
    for (;;) pause();
  }
  chanlsys* ch = CH_create(CH_SHARED_MEMORY, 0, nullptr);
  ASSERT_NE(ch, nullptr);
  ASSERT_EQ(CH_reset_shared_chanl_io(client, ch, server), 0);
  ASSERT_EQ(CH_write_command(ch, CH_CMD_GetRlsVersion), 0);
  int32_t status = 0;
  auto answer = start([&] { return CH_read_long(ch, &status); });
  const int rc = finish(answer, "the client's read of the answer");
  EXPECT_EQ(waitpid(server, nullptr, WNOHANG), 0) << "the server process was still running";
  kill(server, SIGKILL);
  waitpid(server, nullptr, 0);
  EXPECT_EQ(rc, GVB_CHANNEL_FAILURE);
  CH_destroy(ch);
}

}  // namespace
