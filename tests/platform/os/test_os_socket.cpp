/*
 * Checks the socket layer from the bottom up: the mapping of errno values to its own error
 * numbers, connected pairs, descriptors already closed, and TCP over loopback. Calls that fail
 * return -1 and leave the cause in OS_socket_last_error, so the tests read it straight after the
 * failing call. No fixed port is needed, because the system picks one for each listener.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "os/os_socket.h"

namespace {

// Two causes may share a number: EPIPE and ECONNRESET both give 10054, so a caller sees one kind
// of lost connection. EBADF has no number of its own and passes through unchanged.
TEST(SocketErrors, PosixCausesMapToTheSocketErrorNumbers) {
  const struct {
    int posix;
    int expected;
  } cases[] = {
      {EINTR, 4},          {EADDRNOTAVAIL, 10049}, {ENETUNREACH, 10051}, {ECONNRESET, 10054},
      {EPIPE, 10054},      {ETIMEDOUT, 10060},     {ECONNREFUSED, 10061}, {EHOSTUNREACH, 10065},
      {EBADF, EBADF},      {0, 0},  // causes without a number of their own keep theirs
  };
  for (const auto& c : cases) EXPECT_EQ(OS_socket_error_from_errno(c.posix), c.expected) << std::strerror(c.posix);
}

TEST(SocketPair, CarriesBytesBothWaysAndReportsTheClose) {
  int s[2];
  ASSERT_EQ(OS_socket_pair(s), 0);
  // A zero timeout only polls: 0 means nothing to read yet, 1 means readable, and -1, as for a
  // closed descriptor further down, means failure.
  EXPECT_EQ(OS_socket_wait_readable(s[1], 0), 0);
  EXPECT_EQ(OS_socket_send(s[0], "abc", 3), 3);
  EXPECT_EQ(OS_socket_wait_readable(s[1], 0), 1);
  char buf[8] = {};
  EXPECT_EQ(OS_socket_recv(s[1], buf, sizeof buf), 3);
  EXPECT_STREQ(buf, "abc");
  EXPECT_EQ(OS_socket_close(s[0]), 0);
  EXPECT_EQ(OS_socket_wait_readable(s[1], 0), 1);  // end of stream counts as readable
  // Zero bytes is how the end of the stream shows, as opposed to -1 for an error.
  EXPECT_EQ(OS_socket_recv(s[1], buf, sizeof buf), 0);
  OS_socket_close(s[1]);
}

TEST(SocketPair, SendingToAClosedPeerFailsWithAResetAndNoSignal) {
  int s[2];
  ASSERT_EQ(OS_socket_pair(s), 0);
  OS_socket_close(s[1]);
  EXPECT_EQ(OS_socket_send(s[0], "x", 1), -1);  // would raise SIGPIPE and end the test without care
  EXPECT_EQ(OS_socket_last_error(), OS_SOCKERR_CONNECTION_RESET);
  OS_socket_close(s[0]);
}

TEST(SocketFailures, AClosedDescriptorIsAnError) {
  int s[2];
  ASSERT_EQ(OS_socket_pair(s), 0);
  OS_socket_close(s[0]);
  OS_socket_close(s[1]);
  char c;
  EXPECT_EQ(OS_socket_recv(s[0], &c, 1), -1);
  EXPECT_EQ(OS_socket_last_error(), EBADF);
  EXPECT_EQ(OS_socket_wait_readable(s[0], 0), -1);
}

TEST(Tcp, LoopbackConnectionCarriesBytes) {
  uint16_t port = 0;
  // Port 0 lets the system choose a free port, and the number it chose comes back through the last
  // argument.
  const int listener = OS_tcp_listen("127.0.0.1", 0, &port);
  ASSERT_GE(listener, 0);
  ASSERT_NE(port, 0);
  int accepted = -1;
  // Accepting blocks until a client arrives, so it gets its own thread. The join comes before
  // accepted is read, which makes the value visible here.
  std::thread server([&] { accepted = OS_tcp_accept(listener); });
  const int client = OS_tcp_connect("localhost", port);
  server.join();
  ASSERT_GE(client, 0);
  ASSERT_GE(accepted, 0);
  EXPECT_EQ(OS_socket_send(client, "ping", 4), 4);
  char buf[4];
  EXPECT_EQ(OS_socket_recv(accepted, buf, 4), 4);
  EXPECT_EQ(std::memcmp(buf, "ping", 4), 0);
  OS_socket_close(client);
  OS_socket_close(accepted);
  OS_socket_close(listener);
}

TEST(Tcp, RefusedConnectionAndBadAddressGiveTheirNumbers) {
  uint16_t port = 0;
  const int listener = OS_tcp_listen("127.0.0.1", 0, &port);
  ASSERT_GE(listener, 0);
  // Opening and closing a listener yields a port number that was just free, so connecting to it is
  // refused.
  OS_socket_close(listener);  // nobody listens on the port any more
  EXPECT_EQ(OS_tcp_connect("127.0.0.1", port), -1);
  EXPECT_EQ(OS_socket_last_error(), OS_SOCKERR_CONNECTION_REFUSED);
  EXPECT_EQ(OS_tcp_listen("not an address", 0, nullptr), -1);
  EXPECT_EQ(OS_socket_last_error(), OS_SOCKERR_ADDRESS_NOT_AVAILABLE);
}

}  // namespace
