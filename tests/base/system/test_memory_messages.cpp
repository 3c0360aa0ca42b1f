// The memory kinds carry messages as the socket kind does: a writer's values collect in the
// channel until it flushes, fills its write buffer or reads, and go over in one hand-over; the
// reader takes a hand-over into its read buffer and reads its values from there. Messages of
// every size around the buffers cross intact, and a peer that ends in the middle of a message
// ends the reader's wait with an error.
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

#include "system/ch_transport.h"
#include "system/chanlsys.h"
#include "system/gvb_status.h"
#include "system/shm_transport.h"
#include "base/system/test_local_exchange.h"
#include "base/system/test_memory_pair.h"

namespace {

using namespace memory_test;

// Counts the hand-overs of both memory transports: their tables with the write wrapped.
std::atomic<int> hand_overs{0};
ch_memory_transport_ops counted_cmem;
ch_memory_transport_ops counted_shm;
const ch_memory_transport_ops* real_cmem = nullptr;
const ch_memory_transport_ops* real_shm = nullptr;

struct CountedHandOvers {
  CountedHandOvers() {
    real_cmem = ch_cmem_ops;
    real_shm = ch_shm_ops;
    counted_cmem = *real_cmem;
    counted_shm = *real_shm;
    counted_cmem.write = [](void* t, const void* b, int32_t n) {
      ++hand_overs;
      return real_cmem->write(t, b, n);
    };
    counted_shm.write = [](void* t, const void* b, int32_t n) {
      ++hand_overs;
      return real_shm->write(t, b, n);
    };
    ch_cmem_ops = &counted_cmem;
    ch_shm_ops = &counted_shm;
    hand_overs = 0;
  }
  ~CountedHandOvers() {
    ch_cmem_ops = real_cmem;
    ch_shm_ops = real_shm;
  }
};

// Nothing crosses while the values are written; the flush hands the message over at once, and
// a message longer than the write buffer goes in buffer-sized hand-overs, not value by value.
// A read hands over what is pending first, so a request followed by a wait for its answer is
// one hand-over each way.
TEST(MemoryMessages, ValuesCollectUntilTheChannelFlushesOrReads) {
  CountedHandOvers counted;
  for (const int32_t kind : memory_kinds) {
    SCOPED_TRACE(kind_name(kind));
    Pair p(kind);
    ASSERT_NE(p.client, nullptr);
    ASSERT_NE(p.server, nullptr);
    hand_overs = 0;
    auto written = start([&] {  // returns at once: nothing waits to be taken
      for (int32_t i = 0; i < 500; ++i)
        if (CH_write_long(p.client, i) != 0) return -1;
      return CH_write_string(p.client, "ALICE.ROADS");
    });
    ASSERT_EQ(finish(written, "the writes before the flush"), 0);
    EXPECT_EQ(hand_overs.load(), 0) << "values wait for the flush";
    EXPECT_EQ(CH_data_waiting(p.server), 0);
    auto flushed = start([&] { return CH_flush(p.client); });
    int32_t value = -1;
    bool in_order = true;
    for (int32_t i = 0; i < 500; ++i) in_order = in_order && CH_read_long(p.server, &value) == 0 && value == i;
    char text[32] = "";
    EXPECT_TRUE(in_order);
    EXPECT_EQ(CH_read_string(p.server, text, sizeof text), 0);
    EXPECT_STREQ(text, "ALICE.ROADS");
    EXPECT_EQ(finish(flushed, "the flush"), 0);
    EXPECT_EQ(hand_overs.load(), 1) << "one message, one hand-over";
    EXPECT_EQ(CH_data_waiting(p.server), 0);

    // 40,000 numbers: 160,000 bytes in write buffers of 32,768.
    hand_overs = 0;
    auto long_message = start([&] {
      for (int32_t i = 0; i < 40000; ++i)
        if (CH_write_long(p.client, i) != 0) return -1;
      return CH_flush(p.client);
    });
    in_order = true;
    for (int32_t i = 0; i < 40000; ++i) in_order = in_order && CH_read_long(p.server, &value) == 0 && value == i;
    EXPECT_TRUE(in_order);
    EXPECT_EQ(finish(long_message, "the long message"), 0);
    EXPECT_EQ(hand_overs.load(), 160000 / CH_MEMORY_WRITE_BUFFER_SIZE + 1);

    // A request, its answer, and the next request: the server's answer goes when it reads on.
    hand_overs = 0;
    auto server = start([&] {
      int32_t code = 0, asked = 0;
      if (CH_read_command(p.server, &code) != 0 || CH_read_long(p.server, &asked) != 0 ||
          CH_write_long(p.server, asked + 1) != 0 || CH_write_long(p.server, code) != 0)
        return -1;
      return CH_read_command(p.server, &code) == 0 && code == CH_CMD_Shutdown ? 0 : -1;
    });
    int32_t answer = 0, code = 0;
    ASSERT_EQ(CH_write_command(p.client, CH_CMD_GetServerTime), 0);
    ASSERT_EQ(CH_write_long(p.client, 41), 0);
    EXPECT_EQ(CH_read_long(p.client, &answer), 0);
    EXPECT_EQ(CH_read_long(p.client, &code), 0);
    EXPECT_EQ(answer, 42);
    EXPECT_EQ(code, CH_CMD_GetServerTime);
    ASSERT_EQ(CH_write_command(p.client, CH_CMD_Shutdown), 0);
    ASSERT_EQ(CH_flush(p.client), 0);
    EXPECT_EQ(finish(server, "the server"), 0);
    EXPECT_EQ(hand_overs.load(), 3) << "request, answer, request";
  }
}

// Each message a size word, a block and a closing word, answered by the block's bytes summed
// and the block sent back: sizes on both sides of the write buffer (32,768), the read buffer
// (65,536), a part (25,000) and a piece (100,000) of shared memory. First one request and its answer at a time;
// then every request in one flush, which the server reads whole before it answers them all in
// one flush, so that hand-overs hold more than a read asks for and are taken in parts. (A
// memory hand-over waits until it is taken: a side that answers while its peer is still
// handing over would wait for ever, so the requests are all read first.)
TEST(MemoryMessages, MessagesOfEverySizeAroundTheBuffersCrossIntact) {
  const int32_t sizes[] = {1,     4096,  24999, 25000, 25001, 32759, 32760, 32764, 32768, 32769,
                           65528, 65536, 65537, 98297, 99996, 100000, 100001, 250000};
  const int32_t messages = static_cast<int32_t>(std::size(sizes));
  std::vector<std::vector<unsigned char>> sent;
  for (const int32_t size : sizes) sent.push_back(local_exchange::Values::pattern(static_cast<size_t>(size), size));
  auto sum_of = [](const std::vector<unsigned char>& block) {
    uint32_t sum = 0;
    for (unsigned char b : block) sum += b;
    return sum;
  };
  for (const int32_t kind : memory_kinds) {
    SCOPED_TRACE(kind_name(kind));
    Pair p(kind);
    ASSERT_NE(p.client, nullptr);
    ASSERT_NE(p.server, nullptr);
    auto server = start([&] {
      std::vector<std::vector<unsigned char>> got(static_cast<size_t>(messages));
      auto read_request = [&](std::vector<unsigned char>* block) {
        int32_t size = 0, closing = 0;
        if (CH_read_long(p.server, &size) != 0 || size <= 0 || size > 250000) return false;
        block->assign(static_cast<size_t>(size), 0);
        return CH_read_block(p.server, block->data(), size) == 0 && CH_read_long(p.server, &closing) == 0 &&
               closing == -size;
      };
      auto answer = [&](const std::vector<unsigned char>& block) {
        return CH_write_ulong(p.server, sum_of(block)) == 0 &&
               CH_write_block(p.server, block.data(), static_cast<int32_t>(block.size())) == 0;
      };
      for (int32_t i = 0; i < messages; ++i)
        if (!read_request(&got[0]) || !answer(got[0]) || CH_flush(p.server) != 0) return 1;
      for (auto& block : got)
        if (!read_request(&block)) return 2;
      for (const auto& block : got)
        if (!answer(block)) return 3;
      return CH_flush(p.server) == 0 ? 0 : 4;
    });
    auto expect_answer = [&](int32_t i) {
      const std::vector<unsigned char>& block = sent[static_cast<size_t>(i)];
      uint32_t answered = 0;
      std::vector<unsigned char> back(block.size());
      EXPECT_EQ(CH_read_ulong(p.client, &answered), 0);
      EXPECT_EQ(answered, sum_of(block)) << "size " << block.size();
      EXPECT_EQ(CH_read_block(p.client, back.data(), static_cast<int32_t>(back.size())), 0);
      EXPECT_TRUE(back == block) << "size " << block.size();
    };
    auto write_request = [&](int32_t i) {
      const std::vector<unsigned char>& block = sent[static_cast<size_t>(i)];
      const int32_t size = static_cast<int32_t>(block.size());
      return CH_write_long(p.client, size) == 0 && CH_write_block(p.client, block.data(), size) == 0 &&
             CH_write_long(p.client, -size) == 0;
    };
    for (int32_t i = 0; i < messages; ++i) {
      EXPECT_TRUE(write_request(i));
      expect_answer(i);
    }
    auto requests = start([&] {
      for (int32_t i = 0; i < messages; ++i)
        if (!write_request(i)) return -1;
      return CH_flush(p.client);
    });
    EXPECT_EQ(finish(requests, "the requests in one flush"), 0);
    for (int32_t i = 0; i < messages; ++i) expect_answer(i);
    EXPECT_EQ(finish(server, "the server"), 0);
    EXPECT_EQ(CH_data_waiting(p.client), 0);
    EXPECT_EQ(CH_data_waiting(p.server), 0);
  }
}

// A writer that hands over the first part of a message and then destroys its channel: the
// reader gets the part, and its wait for the rest, asleep, ends with an error (only the
// transport can end it: the watched peer is this process); later calls fail.
TEST(MemoryMessages, APeerThatEndsMidMessageFailsTheRead) {
  const std::vector<unsigned char> block = local_exchange::Values::pattern(300000, 9);
  for (const int32_t kind : memory_kinds) {
    for (const int32_t part : {100, 6000, 120000}) {
      SCOPED_TRACE(std::string(kind_name(kind)) + ", " + std::to_string(part) + " of 300000 bytes");
      Pair p(kind);
      // The writer hands over the part and ends only once the reader sleeps in its wait for the rest.
      std::atomic<pid_t> reader{0};
      auto ended = start([&] {
        const int rc = CH_write_long(p.client, 300000) == 0 && CH_write_block(p.client, block.data(), part) == 0 &&
                               CH_flush(p.client) == 0
                           ? 0
                           : -1;
        await_asleep(reader, "the reader of the rest");
        CH_destroy(p.client);
        p.client = nullptr;
        return rc;
      });
      int32_t size = 0;
      std::vector<unsigned char> got(300000);
      EXPECT_EQ(CH_read_long(p.server, &size), 0);
      EXPECT_EQ(size, 300000);
      auto read = start([&] { return CH_read_block(p.server, got.data(), size); }, &reader);
      EXPECT_EQ(finish(read, "the read of the cut message"), GVB_CHANNEL_FAILURE);
      EXPECT_EQ(finish(ended, "the writer"), 0);
      EXPECT_TRUE(std::equal(block.begin(), block.begin() + part, got.begin())) << "the part arrived";
      int32_t value = 0;
      auto later = start([&] {
        const int read_rc = CH_read_long(p.server, &value);
        const int write_rc = CH_write_long(p.server, 1) == 0 ? CH_flush(p.server) : GVB_CHANNEL_FAILURE;
        return read_rc == GVB_CHANNEL_FAILURE && write_rc == GVB_CHANNEL_FAILURE ? 0 : -1;
      });
      EXPECT_EQ(finish(later, "the later calls"), 0) << "later calls fail";
    }
  }
}

// Across two processes: the writer is killed while a message of three shared-memory pieces is
// half taken. The reader gets what was handed over and fails on the rest (it looks at the
// writer's process between wait slices; the limit is a safety net many slices long).
TEST(MemoryMessages, ASharedMemoryWriterKilledMidMessageFailsTheRead) {
  const std::string name = unique_name();
  shm_transport* reader_end = nullptr;
  ASSERT_EQ(SHM_client_init(&reader_end, name.c_str()), 0);
  int attached[2];
  ASSERT_EQ(pipe(attached), 0);
  const pid_t parent = getpid();
  const pid_t writer = fork();
  ASSERT_GE(writer, 0);
  if (writer == 0) {
    alarm(20);  // ends even when a failing parent cannot kill it
    shm_transport* t = nullptr;
    if (SHM_server_init(&t, name.c_str()) != 0) _exit(10);
    chanlsys* ch = CH_create(CH_SHARED_MEMORY, 0, nullptr);
    if (!ch || CH_reset_shared_chanl_io(t, ch, parent) != 0) _exit(11);
    if (write(attached[1], "a", 1) != 1) _exit(12);  // as the listener's start answer tells the client
    const std::vector<unsigned char> block = local_exchange::Values::pattern(300000, 9);
    CH_write_block(ch, block.data(), 300000);
    CH_flush(ch);
    for (;;) pause();
  }
  close(attached[1]);
  char mark = 0;
  EXPECT_EQ(read(attached[0], &mark, 1), 1) << "the writer attached";
  close(attached[0]);
  chanlsys* ch = CH_create(CH_SHARED_MEMORY, 0, nullptr);
  ASSERT_NE(ch, nullptr);
  ASSERT_EQ(CH_reset_shared_chanl_io(reader_end, ch, writer), 0);
  std::vector<unsigned char> first(150000), rest(150000);
  auto half = start([&] { return CH_read_block(ch, first.data(), 150000); });
  EXPECT_EQ(finish(half, "the first half"), 0);
  kill(writer, SIGKILL);
  waitpid(writer, nullptr, 0);
  auto cut = start([&] { return CH_read_block(ch, rest.data(), 150000); });
  EXPECT_EQ(finish(cut, "the read of the rest", 20.0 * SHM_WAIT_SLICE_MS / 1000.0), GVB_CHANNEL_FAILURE);
  EXPECT_TRUE(first == local_exchange::Values::pattern(150000, 9));
  CH_destroy(ch);
}

}  // namespace
