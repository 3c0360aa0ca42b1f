// The pipe channel: framing of integers and strings, refusals that write nothing, items that move
// whole or fail, and pipe ends taken over by number.
#include "system/lo_pipe.h"
#include "os/os_pipe.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

struct Pipe {
  int fds[2] = {-1, -1};
  Pipe() { EXPECT_EQ(OS_pipe_create(fds), 0); }
  ~Pipe() {
    close_reader();
    close_writer();
  }
  int reader() const { return fds[0]; }
  int writer() const { return fds[1]; }
  void close_reader() {
    if (fds[0] >= 0) close(fds[0]);
    fds[0] = -1;
  }
  void close_writer() {
    if (fds[1] >= 0) close(fds[1]);
    fds[1] = -1;
  }
  // FIONREAD asks the kernel how many bytes lie unread and takes none of them, so a test can check
  // the count and then still read the data. It goes through the reading end, which has to be open.
  int pending() const {
    int n = 0;
    ioctl(fds[0], FIONREAD, &n);
    return n;
  }
};

// The letters run from A to W and start again every 23 bytes. As 23 divides no power of two, a
// lost or doubled chunk shifts the letters: 1024 % 23 is 12, so the text would go on with M where
// A is due. No byte is zero, so strlen gives n.
std::string pattern(size_t n) {
  std::string s(n, ' ');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('A' + i % 23);
  return s;
}

}  // namespace

TEST(PipeChannel, ValuesRoundTripIncludingStringsLongerThanThePipeHolds) {
  const std::vector<int32_t> longs = {0, 1, -1, INT32_MIN, INT32_MAX};
  const std::vector<int16_t> shorts = {0, -1, INT16_MIN, INT16_MAX};
  // A Linux pipe holds 65,536 bytes by default, so the last two lengths can be written only while
  // somebody reads. That is why the writer is a process of its own.
  const std::vector<size_t> lengths = {1, 13, 1024, 70000, 600000};
  Pipe p;
  const pid_t writer = fork();
  if (writer == 0) {
    p.close_reader();
    bool ok = true;
    // After the first failure ok stays false and && skips the remaining writes. The child reports
    // through its exit status, since an expectation failing there would not reach the parent's
    // test result.
    for (int32_t v : longs) ok = ok && LO_write_long(p.writer(), v) == 0;
    for (int16_t v : shorts) ok = ok && LO_write_short(p.writer(), v) == 0;
    for (size_t n : lengths) ok = ok && LO_write_string(p.writer(), pattern(n).c_str()) == 0;
    // _exit leaves without running the destructors and exit handlers the child inherited from the
    // test program.
    _exit(ok ? 0 : 1);
  }
  // The parent has to give up its own writing end, or the last read of this test would wait for
  // ever instead of meeting the end of data.
  p.close_writer();
  for (int32_t v : longs) {
    // 7 is in neither list, so a read that reports success without storing a value is noticed.
    int32_t got = 7;
    ASSERT_EQ(LO_read_long(p.reader(), &got), 0);
    EXPECT_EQ(got, v);
  }
  for (int16_t v : shorts) {
    int16_t got = 7;
    ASSERT_EQ(LO_read_short(p.reader(), &got), 0);
    EXPECT_EQ(got, v);
  }
  // The longest string needs 600000 bytes and one more for the terminating zero.
  std::vector<char> buffer(600001);
  for (size_t n : lengths) {
    ASSERT_EQ(LO_read_string(p.reader(), buffer.data(), static_cast<int>(buffer.size())), 0) << n;
    EXPECT_EQ(std::strlen(buffer.data()), n);
    EXPECT_EQ(std::string(buffer.data()), pattern(n));
  }
  int status = 0;
  waitpid(writer, &status, 0);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  int32_t more = 0;
  EXPECT_EQ(LO_read_long(p.reader(), &more), -1);  // the writer has gone
}

TEST(PipeChannel, AStringTravelsAsItsLengthAndItsBytes) {
  Pipe p;
  ASSERT_EQ(LO_write_string(p.writer(), "abc"), 0);
  // Four bytes of length and three of text make 7: the terminating zero is not sent.
  ASSERT_EQ(p.pending(), 7);
  unsigned char raw[7];
  ASSERT_EQ(read(p.reader(), raw, sizeof raw), 7);
  const unsigned char expected[7] = {3, 0, 0, 0, 'a', 'b', 'c'};
  EXPECT_EQ(std::memcmp(raw, expected, 7), 0);
  // Four bytes and two bytes follow each other without padding, lowest byte first: 0x01020304 goes
  // as 4, 3, 2, 1 and 0x0506 as 6, 5.
  ASSERT_EQ(LO_write_long(p.writer(), 0x01020304), 0);
  ASSERT_EQ(LO_write_short(p.writer(), 0x0506), 0);
  unsigned char numbers[6];
  ASSERT_EQ(read(p.reader(), numbers, sizeof numbers), 6);
  const unsigned char little_endian[6] = {4, 3, 2, 1, 6, 5};
  EXPECT_EQ(std::memcmp(numbers, little_endian, 6), 0);
}

TEST(PipeChannel, RefusedStringsAndBrokenStreams) {
  struct Case {
    const char* what;
    std::vector<unsigned char> bytes;  // what the peer sent before it closed its end
    // The third case sends all 16 bytes it announces and is still refused, because the terminating
    // zero would need a seventeenth place.
    int capacity;
  } cases[] = {
      {"length 0", {0, 0, 0, 0}, 16},
      {"negative length", {0xff, 0xff, 0xff, 0xff, 'a'}, 16},
      {"longer than the buffer", {16, 0, 0, 0, 'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j', 'k', 'l', 'm', 'n', 'o', 'p'}, 16},
      {"cut within the bytes", {10, 0, 0, 0, 'a', 'b', 'c'}, 16},
      {"cut within the length", {10, 0}, 16},
      {"nothing", {}, 16},
  };
  for (const Case& c : cases) {
    Pipe p;
    if (!c.bytes.empty()) {
      ASSERT_EQ(write(p.writer(), c.bytes.data(), c.bytes.size()), static_cast<ssize_t>(c.bytes.size()));
    }
    // With the writing end closed, the cut cases meet the end of data; left open, they would wait
    // for the missing bytes.
    p.close_writer();
    char buffer[16];
    std::memset(buffer, '#', sizeof buffer);
    EXPECT_EQ(LO_read_string(p.reader(), buffer, c.capacity), -1) << c.what;
  }
  // A long or short cut short by the end of data.
  Pipe p;
  ASSERT_EQ(write(p.writer(), "\1\2", 2), 2);
  p.close_writer();
  int32_t v = 0;
  EXPECT_EQ(LO_read_long(p.reader(), &v), -1);
  // An empty string is refused before anything is written.
  Pipe q;
  EXPECT_EQ(LO_write_string(q.writer(), ""), -1);
  EXPECT_EQ(LO_write_string(q.writer(), nullptr), -1);
  EXPECT_EQ(q.pending(), 0);
}

TEST(PipeChannel, WritingToAPipeWithoutReaderFailsAndTheProcessLives) {
  Pipe socketpair_pipe;
  socketpair_pipe.close_reader();
  // Such a write raises SIGPIPE, which by default ends the process, so merely reaching the later
  // lines is part of the check.
  EXPECT_EQ(LO_write_long(socketpair_pipe.writer(), 1), -1);
  EXPECT_EQ(LO_write_string(socketpair_pipe.writer(), "password"), -1);
  int plain[2];
  ASSERT_EQ(pipe(plain), 0);  // as a client library's anonymous pipe
  close(plain[0]);
  EXPECT_EQ(LO_write_short(plain[1], 1), -1);
  close(plain[1]);
}

TEST(PipeChannel, EndsAreTakenOverByTheirNumbers) {
  Pipe to_child, from_child;
  // Duplicates have numbers of their own, so w and r can be closed below while the two Pipe
  // objects still close their own ends.
  const int write_end = dup(from_child.writer()), read_end = dup(to_child.reader());
  int w = -1, r = -1;
  ASSERT_EQ(LO_open_client(std::to_string(write_end).c_str(), std::to_string(read_end).c_str(), &w, &r), 0);
  EXPECT_EQ(w, write_end);
  EXPECT_EQ(r, read_end);
  EXPECT_EQ(LO_open_server(to_child.writer(), from_child.reader()), 0);
  EXPECT_EQ(LO_open_server(-1, from_child.reader()), -1);
  // Nothing has been written to from_child yet, so the answer 1 cannot come from waiting data,
  // whatever the timeout.
  for (int timeout : {0, 180, 1800}) EXPECT_EQ(LO_wait_for_client(from_child.reader(), 1, timeout), 1);
  ASSERT_EQ(LO_write_long(w, 42), 0);
  int32_t got = 0;
  ASSERT_EQ(LO_read_long(from_child.reader(), &got), 0);
  EXPECT_EQ(got, 42);
  // The result reads the other way round from the calls above: nonzero for an open descriptor, 0
  // for -1.
  EXPECT_NE(LO_close(w), 0);
  EXPECT_NE(LO_close(r), 0);
  EXPECT_EQ(LO_close(-1), 0);
  // Names that are not descriptor numbers of this process: no named pipe is ever opened.
  struct Case {
    // A name that is not a number gives 2 in the message, a number that is not open gives 9. The
    // last case passes a live duplicate as the read name, so that only the write name can be at
    // fault.
    std::string write_name, read_name, message;
  } cases[] = {
      {"4", "\\\\.\\pipe\\gvb_server_to_client_FIFO_x", "error waiting for read pipe (2)\n"},
      {"4", "123456", "error waiting for read pipe (9)\n"},
      {"gvb_client_to_server_FIFO_x", std::to_string(dup(to_child.reader())), "error waiting for write pipe (2)\n"},
  };
  for (const Case& c : cases) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(LO_open_client(c.write_name.c_str(), c.read_name.c_str(), &w, &r), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message);
  }
}
