// A client over shared memory that writes its next request before it has read the answer to the
// last one: the two sides share one buffer, so the order is broken. The client's call fails with
// the channel's status instead of waiting for ever, its server ends by itself with the reason in
// its error log, and what the server held (its lock, its entry) is freed.
#include <signal.h>
#include <sys/wait.h>

#include "server/listener/listener_fixture.h"
#include "system/gvb_status.h"

namespace {

using namespace listener_test;

constexpr int32_t kGetServerTime = 43;
constexpr int16_t kExclusiveObject = 1;

class ListenerSharedMemoryOrder : public ListenerTest {
 protected:
  size_t count_in_errlog(const std::string& text) const {
    const std::string all = errlog();
    size_t n = 0;
    for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
    return n;
  }
  static int32_t lock_object(Client& c) {
    GV_OBJECT_LOCK object{};
    object.object_id = 31;
    object.object_type = 5;
    object.application_id = 1;
    CH_write_command(c.channel, CH_CMD_ObjectLockLock);
    CH_write_object_lock(c.channel, &object);
    CH_write_short(c.channel, kExclusiveObject);
    CH_flush(c.channel);
    int32_t status = -1000;
    return CH_read_long(c.channel, &status) == 0 ? status : -1000;
  }
};

// Which side finds the broken order first depends on whether the server's answer or the second
// request reaches the buffer first; a few rounds see both.
TEST_F(ListenerSharedMemoryOrder, ASecondRequestBeforeTheFirstAnswerEndsTheServerAndFreesItsLocks) {
  start();
  Client::Options o = login();
  o.shared_memory = true;
  for (int round = 1; round <= 3; ++round) {
    SCOPED_TRACE(round);
    Client c;
    ASSERT_EQ(c.connect(port, o), 0) << c.reply.text1;
    ASSERT_EQ(c.reply.channel_kind, 4);
    ASSERT_TRUE(c.attach());
    ASSERT_EQ(lock_object(c), 0);
    const int server = c.reply.server_pid;

    // The client's side in a process of its own, so that the test itself never waits unbounded.
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    const pid_t client = fork();
    ASSERT_GE(client, 0);
    if (client == 0) {
      close(report[0]);
      const int first = CH_write_command(c.channel, kGetServerTime) == 0 && CH_flush(c.channel) == 0 ? 0 : -1;
      int32_t second = CH_write_command(c.channel, kGetServerTime);
      if (second == 0) second = CH_flush(c.channel);
      int32_t value = 0;
      const int32_t read = CH_read_long(c.channel, &value);
      const int32_t words[3] = {first, second, read};
      _exit(write(report[1], words, sizeof words) == static_cast<ssize_t>(sizeof words) ? 0 : 1);
    }
    close(report[1]);
    const int client_end = ListenerTest::wait_exit(client);
    if (client_end == -1) {
      kill(client, SIGKILL);
      waitpid(client, nullptr, 0);
    }
    EXPECT_EQ(client_end, 0) << "the client's calls came back";
    int32_t words[3] = {1, 1, 1};
    EXPECT_EQ(read(report[0], words, sizeof words), client_end == 0 ? static_cast<ssize_t>(sizeof words) : 0);
    close(report[0]);
    EXPECT_EQ(words[0], 0) << "the first request went";
    EXPECT_TRUE(words[1] != 0 || words[2] != 0) << "the broken order ends in a failed call, not in an answer";
    EXPECT_TRUE(words[1] == 0 || words[1] == GVB_CHANNEL_FAILURE) << words[1];
    EXPECT_TRUE(words[2] == 0 || words[2] == GVB_CHANNEL_FAILURE) << words[2];

    // The server ends by itself, on what it saw: its reason is in its error log before the
    // listener handles its end.
    EXPECT_TRUE(eventually([&] { return log_has("GVB Server Pid " + std::to_string(server) + " Stopped"); }))
        << log();
    EXPECT_EQ(count_in_errlog("the request order is broken"), static_cast<size_t>(round)) << errlog();
    EXPECT_EQ(process_entries(), 0);
    c.close();
  }

  Client next;
  ASSERT_EQ(next.connect(port, o), 0) << next.reply.text1;
  ASSERT_TRUE(next.attach());
  EXPECT_EQ(lock_object(next), 0) << "the ended servers' lock is gone";
}

}  // namespace
