/*
 * Checks the client's side of the listener handshake over real loopback sockets and socket pairs.
 * Requests and replies are XDR bodies, each behind a four-byte length word. FakeListener plays the
 * server on a thread of its own and ReceivedRequest decodes what the client sent, while other
 * tests write raw bytes to one end of a pair and read the result at the other. Connect errors that
 * loopback cannot produce come from a replaced connect function that reports through globals.
 * Further tests cover service names, addresses and starting the listener. Environment settings
 * steer much of this, so the fixture clears them around each test.
 */
#include "system/gvb_status.h"
#include "system/gvs_scramble.h"
#include "system/listener_conn.h"
#include "system/gvs_service.h"
#include "os/os_socket.h"
#include "system/xdr_records.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <netdb.h>
#include <netinet/in.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// Encodes into a buffer of fixed capacity and trims it to the position XDR reached, so the size of
// the result is the exact wire size. An encoder that needs more than the capacity fails the
// expectation.
std::vector<char> xdr_bytes(const std::function<bool(XDR*)>& encode, size_t capacity = 4096) {
  std::vector<char> bytes(capacity);
  XDR x;
  xdrmem_create(&x, bytes.data(), static_cast<u_int>(capacity), XDR_ENCODE);
  EXPECT_TRUE(encode(&x));
  bytes.resize(xdr_getpos(&x));
  xdr_destroy(&x);
  return bytes;
}

// XDR integers are four bytes, high byte first: 8 becomes 00 00 00 08.
std::vector<char> length_word(int32_t length) {
  return xdr_bytes([&](XDR* x) { return xdr_int32_t(x, &length) != 0; });
}

// A failed ASSERT here returns from this helper only; the calling test carries on.
void send_bytes(int fd, const std::vector<char>& bytes) {
  ASSERT_EQ(CH_writen(fd, bytes.data(), static_cast<int32_t>(bytes.size())), static_cast<int32_t>(bytes.size()));
}

// A listener on a loopback port that serves one connection with the given function.
class FakeListener {
 public:
  explicit FakeListener(std::function<void(int)> serve) {
    // Port 0 lets the system choose a free port, stored in port_. Listening starts before the
    // thread does, so a client may connect as soon as the constructor returns.
    listener_ = OS_tcp_listen("127.0.0.1", 0, &port_);
    EXPECT_GE(listener_, 0);
    thread_ = std::thread([this, serve] {
      // The wait is bounded to five seconds, so the join in the destructor still ends when a test
      // fails before it connects.
      if (OS_socket_wait_readable(listener_, 5000) != 1) return;  // no client came
      const int fd = OS_tcp_accept(listener_);
      if (fd < 0) return;
      serve(fd);
      close(fd);
    });
  }
  // Joins first, because the thread uses the listening socket and whatever the serve function
  // captured. Variables captured by reference must therefore be declared before the listener, so
  // that they outlive it.
  ~FakeListener() {
    thread_.join();
    close(listener_);
  }
  // The "port:" form lets tests reach the chosen port without an entry in the services database.
  std::string instance() const { return "port:" + std::to_string(port_); }
  uint16_t port() const { return port_; }

 private:
  int listener_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
};

// What a listener reads: the length word and the request body.
struct ReceivedRequest {
  int32_t length = -1;
  req4io request{};
  // Backing store for the decoded strings, with one byte more than the bound for the terminator.
  // The pointers in request lead into it, so a copy of this struct would still point at the
  // original.
  char strings[5][GVB_HANDSHAKE_STRING_BOUND + 1] = {};
  bool decoded = false;

  // Leaves decoded false when the length word or the body arrives incomplete, so tests check that
  // flag before they look at request.
  void read_from(int fd) {
    char header[4];
    if (CH_readn(fd, header, 4) != 4) return;
    XDR x;
    xdrmem_create(&x, header, 4, XDR_DECODE);
    xdr_int32_t(&x, &length);
    xdr_destroy(&x);
    std::vector<char> body(static_cast<size_t>(length));
    if (CH_readn(fd, body.data(), length) != length) return;
    // The string pointers are set before decoding, so the text lands in the buffers of this
    // object.
    request = req4io{0, strings[0], strings[1], strings[2], 0, {strings[3], strings[4]}, 0};
    xdrmem_create(&x, body.data(), static_cast<u_int>(length), XDR_DECODE);
    decoded = xdr_req4io(&x, &request) != 0;
    xdr_destroy(&x);
  }
};

class ListenerConnection : public ::testing::Test {
 protected:
  void SetUp() override {
    // Settings from the developer's own environment would change the port, the number of attempts
    // or the home folder under test.
    for (const char* name : {"GVBATTEMPTS", "GVBINSTANCE", "GVBNOIPTEST", "GVBHOME"}) unsetenv(name);
  }
  void TearDown() override {
    // Null puts the real connect back; otherwise the fake would still be in place for the next
    // test.
    gvb::set_listener_connect_for_tests(nullptr);
    SetUp();
  }
};

TEST_F(ListenerConnection, ConnectRequestAndReplyFraming) {
  ReceivedRequest received;
  open_res sent{0, 4242, 7, 8, 6001, 6002, 32768, 1, 1, 0, -30082, {}, {}};
  std::strcpy(sent.text1, "first text");
  std::strcpy(sent.text2, "second text");
  FakeListener listener([&](int fd) {
    received.read_from(fd);
    const auto body = xdr_bytes([&](XDR* x) { return xdr_open_res(x, &sent) != 0; });
    // The length word counts the body alone, not its own four bytes.
    send_bytes(fd, length_word(static_cast<int32_t>(body.size())));
    send_bytes(fd, body);
  });
  int fd = -1;
  ASSERT_EQ(GVS_connect_to_rizez("127.0.0.1", listener.instance().c_str(), &fd), 0);
  char platform[] = "Linux", host[] = "client1", database[] = "db", user[] = "alice", second[] = "scrambled";
  req4io request{GVB_REQUEST_CONNECT, platform, host, database, 0, {user, second}, GVB_PROTOCOL_RELEASE};
  ASSERT_EQ(GVS_send_xdr_request(fd, &request), 0);
  open_res reply{};
  ASSERT_EQ(GVS_retrieve_xdr_result(fd, &reply), 0);
  close(fd);

  // The listener decodes the request before it replies, so once the reply is here the received
  // data is complete, even if the thread has not ended yet.
  ASSERT_TRUE(received.decoded);
  // Encoding the same request again gives the expected length without a hand-counted number.
  const auto expected_body = xdr_bytes([&](XDR* x) { return xdr_req4io(x, &request) != 0; });
  EXPECT_EQ(received.length, static_cast<int32_t>(expected_body.size()));
  EXPECT_STREQ(received.request.user.user_name, "alice");
  EXPECT_EQ(received.request.protocol_release, GVB_PROTOCOL_RELEASE);
  EXPECT_EQ(reply.server_pid, 4242);
  EXPECT_EQ(reply.max_buffer_size, 32768);
  EXPECT_EQ(reply.dbms_error, -30082);
  EXPECT_STREQ(reply.text1, "first text");
  EXPECT_STREQ(reply.text2, "second text");
}

TEST_F(ListenerConnection, OlderListenersReplyFallsBack) {
  struct Case {
    int32_t status;
    int32_t dbms_error;  // expected
    const char* text;    // expected
  };
  // The caller's record holds earlier values; -51 keeps them, any other status clears them.
  for (const Case& c : {Case{-7, 0, ""}, Case{0, 0, ""}, Case{GVB_DBMS_ERROR, 99, "earlier"}}) {
    // The old form is nine four-byte integers, 36 bytes in all, and has no room for the DBMS error
    // or the texts; those are what the expectations below are about.
    open_res old{c.status, 11, 0, 0, 1, 2, 4096, 0, 0, 0, 0, {}, {}};
    FakeListener listener([&](int fd) {
      ReceivedRequest ignored;
      ignored.read_from(fd);
      const auto body = xdr_bytes([&](XDR* x) { return xdr_open_res_old(x, &old) != 0; });
      ASSERT_EQ(body.size(), 36u);
      send_bytes(fd, length_word(36));
      send_bytes(fd, body);
    });
    int fd = -1;
    ASSERT_EQ(GVS_connect_to_rizez("127.0.0.1", listener.instance().c_str(), &fd), 0);
    req4io request{};
    ASSERT_EQ(GVS_send_xdr_request(fd, &request), 0);  // null strings go as empty ones
    open_res reply{};
    // Values planted before the call show whether the fallback clears or keeps them: status 0 and
    // -7 give 0 and an empty text, GVB_DBMS_ERROR leaves 99 and "earlier".
    reply.dbms_error = 99;
    std::strcpy(reply.text1, "earlier");
    ASSERT_EQ(GVS_retrieve_xdr_result(fd, &reply), 0);
    close(fd);
    EXPECT_EQ(reply.status, c.status);
    // None of the other integers sent holds -7, so server_status must have been filled from the
    // status.
    EXPECT_EQ(reply.server_status, c.status);
    EXPECT_EQ(reply.server_pid, 11);
    EXPECT_EQ(reply.max_buffer_size, 4096);
    EXPECT_EQ(reply.dbms_error, c.dbms_error);
    EXPECT_STREQ(reply.text1, c.text);
  }
}

TEST_F(ListenerConnection, RepliesThatCannotBeReadAreRefused) {
  struct Case {
    const char* what;
    std::vector<char> bytes;
    int expected;
  };
  std::vector<char> too_long = length_word(GVB_XDR_REPLY_BUFFER_SIZE + 1);
  // The whole oversized body is really sent, so the refusal is due to the announced size and not
  // to missing data.
  too_long.resize(too_long.size() + GVB_XDR_REPLY_BUFFER_SIZE + 1, 0);
  std::vector<char> negative = length_word(-4);
  std::vector<char> short_body = length_word(40);
  // Announces 40 bytes but supplies 20, so the body ends early.
  short_body.resize(short_body.size() + 20, 0);
  std::vector<char> neither = length_word(8);  // two integers: neither reply form
  neither.resize(neither.size() + 8, 0);
  // A length of 1 is an answer in itself, reported as GVB_PROTOCOL_UNSUPPORTED, and no body is
  // read for it.
  std::vector<char> refused = length_word(1);
  refused.push_back('M');  // must stay unread
  const Case cases[] = {{"length 1", refused, GVB_PROTOCOL_UNSUPPORTED},
                        {"beyond the buffer", too_long, GVB_NET_FAILURE},
                        {"negative length", negative, GVB_NET_FAILURE},
                        {"short body", short_body, GVB_NET_FAILURE},
                        {"short length word", {0, 0}, GVB_NET_FAILURE},
                        {"neither form", neither, GVB_NET_FAILURE}};
  for (const Case& c : cases) {
    int pair[2];
    ASSERT_EQ(OS_socket_pair(pair), 0);
    send_bytes(pair[1], c.bytes);
    // Ends the stream, so a read that wants more bytes than were sent returns short instead of
    // blocking.
    shutdown(pair[1], SHUT_WR);
    open_res reply{};
    // A marker value: a refused reply must not write to the caller's record.
    reply.status = 12345;
    EXPECT_EQ(GVS_retrieve_xdr_result(pair[0], &reply), c.expected) << c.what;
    EXPECT_EQ(reply.status, 12345) << c.what;  // untouched
    if (c.expected == GVB_PROTOCOL_UNSUPPORTED) {
      char next = 0;
      // Reading one more byte from the same socket proves that the call stopped right after the
      // length word.
      EXPECT_EQ(CH_readn(pair[0], &next, 1), 1);
      EXPECT_EQ(next, 'M');
    }
    close(pair[0]);
    close(pair[1]);
  }
}

TEST_F(ListenerConnection, RequestsLargerThanTheirBufferAreRefusedUnsent) {
  int pair[2];
  ASSERT_EQ(OS_socket_pair(pair), 0);
  // Four strings at their bound of 256 fill more than 1,024 bytes.
  std::string full(GVB_HANDSHAKE_STRING_BOUND, 'x');
  req4io request{GVB_REQUEST_CONNECT, full.data(), full.data(), full.data(), 0, {full.data(), full.data()}, 81100};
  EXPECT_EQ(GVS_send_xdr_request(pair[0], &request), GVB_NET_FAILURE);
  // One character beyond the bound is enough to have the command refused.
  std::string command(GVB_ASV_COMMAND_BOUND + 1, 'c');
  char* text = command.data();
  EXPECT_EQ(GVS_send_asv_command(pair[0], &text), GVB_NET_FAILURE);
  // A zero timeout merely polls; the result 0 means that not even a length word was sent ahead of
  // the failure.
  EXPECT_EQ(OS_socket_wait_readable(pair[1], 0), 0);  // nothing went

  // One string at its bound still fits and arrives whole.
  std::string fits(GVB_ASV_COMMAND_BOUND - 8, 'c');
  text = fits.data();
  ASSERT_EQ(GVS_send_asv_command(pair[0], &text), 0);
  char header[4];
  ASSERT_EQ(CH_readn(pair[1], header, 4), 4);
  // The body is the string's own four-byte count plus 1016 characters, 1020 in all, sent as 00 00
  // 03 FC: 3 * 256 + 252. The length is a multiple of four, so XDR adds no padding.
  EXPECT_EQ(static_cast<unsigned char>(header[2]) * 256 + static_cast<unsigned char>(header[3]), 4 + 1016);
  close(pair[0]);
  close(pair[1]);
}

TEST_F(ListenerConnection, PingSendsTheAdministrativeRequestAndCodeZero) {
  ReceivedRequest received;
  int32_t code = -1;
  // Starts at -1 so that the later check for 0 also shows that the serve function ran to this
  // point.
  int command_status = -1;
  {
    // The inner scope makes the destructor join the thread before the checks. The command code
    // follows the request on the same connection, and nothing in this serve function sends a reply
    // that the test could wait for instead.
    FakeListener listener([&](int fd) {
      received.read_from(fd);
      command_status = GVS_get_admin_command(fd, &code);
    });
    ASSERT_EQ(GVS_ping_rizez("127.0.0.1", listener.instance().c_str()), 0);
  }  // the listener has served its connection
  ASSERT_TRUE(received.decoded);
  EXPECT_EQ(received.request.request_type, GVB_REQUEST_ADMIN);
  // The strings of an administrative request go out empty, not missing, so the body keeps the same
  // form as that of a connect request.
  for (const char* s : {received.request.platform, received.request.host_name, received.request.database,
                        received.request.user.user_name, received.request.user.second_value})
    EXPECT_STREQ(s, "");
  EXPECT_EQ(received.request.flags, 0);
  EXPECT_EQ(received.request.protocol_release, 81100);
  EXPECT_EQ(command_status, 0);
  EXPECT_EQ(code, GVB_ADMIN_PING);

  int pair[2];
  ASSERT_EQ(OS_socket_pair(pair), 0);
  // Two of the four bytes of a command code, then the end of the stream: a partial code is a
  // network failure.
  send_bytes(pair[1], {0, 0});
  shutdown(pair[1], SHUT_WR);
  EXPECT_EQ(GVS_get_admin_command(pair[0], &code), GVB_NET_FAILURE);
  close(pair[0]);
  close(pair[1]);
}

// Connect results a loopback port cannot give on demand.
int g_connect_calls = 0;
// Set by a test before it connects; fail_connect copies it into errno on each call.
int g_injected_errno = 0;
uint16_t g_last_port = 0;
// Stands in for connect and fails each time without touching the network. It counts the call and
// keeps the port in host byte order, so tests can tell how often and where a connection was tried.
int fail_connect(int, const sockaddr* address, socklen_t) {
  ++g_connect_calls;
  g_last_port = ntohs(reinterpret_cast<const sockaddr_in*>(address)->sin_port);
  errno = g_injected_errno;
  return -1;
}

TEST_F(ListenerConnection, AttemptsAndTheirRefusalMapping) {
  gvb::set_listener_connect_for_tests(fail_connect);
  struct Case {
    const char* attempts;  // GVBATTEMPTS, null: unset
    int injected_errno;
    int calls;
    int status;
    const char* message;
  };
  // The number is read with its C prefix: "0x10" is 16 and "010" is octal 8. Zero, negative,
  // non-numeric and too large values fall back to 4. A timeout or an interrupted call uses up all
  // attempts; a refused or reset connection ends after one, as GVB_NO_LISTENER and without a
  // message. An unreachable network also ends after one, but as -1. The messages show Winsock
  // numbers such as 10060 instead of the local errno.
  const Case cases[] = {
      {nullptr, ETIMEDOUT, 4, -1, "CONNECT: errno = 10060\n"},
      {"0x10", ETIMEDOUT, 16, -1, "CONNECT: errno = 10060\n"},
      {"010", ETIMEDOUT, 8, -1, "CONNECT: errno = 10060\n"},
      {"2", EINTR, 2, -1, "CONNECT: errno = 4\n"},
      {"0", ETIMEDOUT, 4, -1, "CONNECT: errno = 10060\n"},
      {"-3", ETIMEDOUT, 4, -1, "CONNECT: errno = 10060\n"},
      {"many", ETIMEDOUT, 4, -1, "CONNECT: errno = 10060\n"},
      {"40000", ETIMEDOUT, 4, -1, "CONNECT: errno = 10060\n"},  // beyond the 16-bit count
      {"10", ECONNREFUSED, 1, GVB_NO_LISTENER, ""},
      {"10", ECONNRESET, 1, GVB_NO_LISTENER, ""},
      {"10", ENETUNREACH, 1, -1, "CONNECT: errno = 10051\n"},
  };
  for (const Case& c : cases) {
    if (c.attempts != nullptr) setenv("GVBATTEMPTS", c.attempts, 1);
    else unsetenv("GVBATTEMPTS");
    // The counter is global and has to start at zero for each case.
    g_connect_calls = 0;
    g_injected_errno = c.injected_errno;
    int fd = -1;
    CaptureStderr();
    EXPECT_EQ(GVS_connect_to_rizez("127.0.0.1", "port:7", &fd), c.status) << (c.attempts ? c.attempts : "unset");
    EXPECT_EQ(GetCapturedStderr(), c.message);
    EXPECT_EQ(g_connect_calls, c.calls) << (c.attempts ? c.attempts : "unset");
  }
}

TEST_F(ListenerConnection, RealRefusalEndsAfterOneAttempt) {
  // Binding briefly and asking for the port finds a number that was free a moment ago, which is
  // better than a fixed one that may be in use.
  const int probe = OS_tcp_listen("127.0.0.1", 0, nullptr);
  sockaddr_in bound{};
  socklen_t size = sizeof bound;
  ASSERT_EQ(getsockname(probe, reinterpret_cast<sockaddr*>(&bound), &size), 0);
  close(probe);  // a port where nothing listens now
  // A generous limit, so that the result comes from the refusal itself and not from a default that
  // ran out.
  setenv("GVBATTEMPTS", "50", 1);
  int fd = -1;
  EXPECT_EQ(GVS_connect_to_rizez("127.0.0.1", ("port:" + std::to_string(ntohs(bound.sin_port))).c_str(), &fd),
            GVB_NO_LISTENER);
}

TEST_F(ListenerConnection, InstanceNamesAndTheDefaultPort) {
  gvb::set_listener_connect_for_tests(fail_connect);
  // A refusal ends the call after one attempt, and g_last_port then shows which port the instance
  // name led to.
  g_injected_errno = ECONNREFUSED;
  int fd = -1;
  // Without a service entry the default instance goes to 5151; any other name fails.
  if (getservbyname(GVB_DEFAULT_INSTANCE, "tcp") == nullptr) {
    EXPECT_EQ(GVS_connect_to_rizez("127.0.0.1", nullptr, &fd), GVB_NO_LISTENER);
    EXPECT_EQ(g_last_port, GVB_DEFAULT_PORT);
  }
  // The zero count below proves that an unknown name fails at the lookup, before a connection is
  // tried.
  g_connect_calls = 0;
  EXPECT_EQ(GVS_connect_to_rizez("127.0.0.1", "gvb_no_such_instance", &fd), GVB_NO_SERVICE_ENTRY);
  EXPECT_EQ(g_connect_calls, 0);
  // An empty instance argument falls through to GVBINSTANCE, just as the port recorded below
  // shows.
  setenv("GVBINSTANCE", "port:6123", 1);
  EXPECT_EQ(GVS_connect_to_rizez("127.0.0.1", "", &fd), GVB_NO_LISTENER);
  EXPECT_EQ(g_last_port, 6123);
  EXPECT_EQ(GVS_connect_to_rizez("127.0.0.1", "port:6124", &fd), GVB_NO_LISTENER);  // the argument first
  EXPECT_EQ(g_last_port, 6124);
}

TEST(ServiceNames, PortFormsAndTheServicesDatabase) {
  struct Case {
    const char* name;
    int port;  // 0: no record
    // True when the result must be the record passed in, which is where the numeric forms are
    // built.
    bool callers_record;
  };
  // The prefix is accepted in any case, and a bare number works too. Zero, negative numbers, 70000
  // and text after the colon that is no number give no record.
  const Case cases[] = {{"port:5152", 5152, true}, {"PORT:5152", 5152, true}, {"Port:1", 1, true},
                        {"5152", 5152, true},      {"port:0", 0, false},    {"port:", 0, false},
                        {"port", 0, false},        {"port:x1", 0, false},   {"0", 0, false},
                        {"70000", 0, false},       {"-5", 0, false},        {"gvb_no_such_service", 0, false}};
  for (const Case& c : cases) {
    servent record{};
    char buffer[64];
    const servent* found = GVS_GetServByName(c.name, "tcp", &record, buffer);
    if (c.port == 0) {
      EXPECT_EQ(found, nullptr) << c.name;
      continue;
    }
    ASSERT_NE(found, nullptr) << c.name;
    EXPECT_EQ(found == &record, c.callers_record) << c.name;
    // s_port is in network byte order, as in the records of the system's own lookup.
    EXPECT_EQ(ntohs(static_cast<uint16_t>(found->s_port)), c.port) << c.name;
    EXPECT_STREQ(found->s_proto, "tcp");
    EXPECT_EQ(found->s_aliases[0], nullptr);
  }
  if (getservbyname("ssh", "tcp") != nullptr) {  // a name the database knows comes from it
    servent record{};
    // No buffer is passed, as a name found in the database is returned in other storage than the
    // caller's.
    const servent* found = GVS_GetServByName("ssh", "tcp", &record, nullptr);
    ASSERT_NE(found, nullptr);
    EXPECT_NE(found, &record);
    EXPECT_EQ(ntohs(static_cast<uint16_t>(found->s_port)), 22);
  }
}

TEST_F(ListenerConnection, DottedAddressesNeedNoNameRecord) {
  // 192.0.2.0/24 is reserved for documentation: no reverse name exists for it.
  for (bool no_ip_test : {false, true}) {
    if (no_ip_test) setenv("GVBNOIPTEST", "1", 1);
    sockaddr_in address{};
    int length = 0;
    ASSERT_EQ(GVS_make_inet_socket_addr(htons(5151), "192.0.2.77", &address, &length), 0);
    // 16 is the size of a sockaddr_in.
    EXPECT_EQ(length, 16);
    EXPECT_EQ(address.sin_family, AF_INET);
    EXPECT_EQ(address.sin_port, htons(5151));
    char text[INET_ADDRSTRLEN];
    EXPECT_STREQ(inet_ntop(AF_INET, &address.sin_addr, text, sizeof text), "192.0.2.77");
  }
  sockaddr_in address{};
  int length = 0;
  ASSERT_EQ(GVS_make_inet_socket_addr(htons(1), "localhost", &address, &length), 0);
  EXPECT_EQ(ntohl(address.sin_addr.s_addr) >> 24, 127u);
  EXPECT_EQ(GVS_make_inet_socket_addr(htons(1), nullptr, &address, &length), GVB_HOST_NOT_FOUND);
}

TEST(ListenerHelpers, InheritableSocketAndLocalTime) {
  int pair[2];
  // Both ends start with close-on-exec set, so the cleared flag below is the work of the call.
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  int fd = pair[0];
  // The descriptor is passed by address because the call may replace it; the test goes on with the
  // new value.
  ASSERT_EQ(GVS_make_socket_inheritable(&fd), 0);
  EXPECT_EQ(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_EQ(CH_writen(fd, "x", 1), 1);  // the duplicate is the same connection
  char byte = 0;
  EXPECT_EQ(CH_readn(pair[1], &byte, 1), 1);
  close(fd);
  close(pair[1]);
  // This number was closed just above, so the call has to fail, and it must leave the caller's
  // variable as it was.
  int closed = fd;
  EXPECT_EQ(GVS_make_socket_inheritable(&closed), GVB_NET_FAILURE);
  EXPECT_EQ(closed, fd);

  const time_t moment = 1700000000;
  tm expected{};
  // The expected fields come from the system's own conversion, so the test holds in whatever time
  // zone it runs.
  localtime_r(&moment, &expected);
  GV_DATE date{};
  ASSERT_EQ(GVS_localtime(&moment, &date), &date);
  EXPECT_EQ(date.tm_year, expected.tm_year);
  EXPECT_EQ(date.tm_yday, expected.tm_yday);
  EXPECT_EQ(date.tm_hour, expected.tm_hour);
  EXPECT_EQ(date.tm_isdst, expected.tm_isdst);
}

TEST_F(ListenerConnection, StartingTheListenerChecksHomeAndProgram) {
  char pattern[] = "/tmp/gvb-start-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string home = pattern;
  // The fixture has cleared GVBHOME, so a null argument leaves no home folder at all.
  EXPECT_EQ(GVS_start_rizez(nullptr, "pw", nullptr), GVB_NO_HOME_DIRECTORY);
  EXPECT_EQ(GVS_start_rizez((home + "/missing").c_str(), "pw", nullptr), GVB_NO_HOME_DIRECTORY);
  EXPECT_EQ(GVS_start_rizez(home.c_str(), "pw", nullptr), GVB_NO_LISTENER_PROGRAM);
  fs::create_directories(home + "/bin/" GVB_LISTENER_PROGRAM);  // a folder is no program
  EXPECT_EQ(GVS_start_rizez(home.c_str(), "pw", nullptr), GVB_NO_LISTENER_PROGRAM);
  fs::remove(home + "/bin/" GVB_LISTENER_PROGRAM);
  // An empty regular file gets past the program check, so the next failure comes from the later
  // step.
  std::ofstream(home + "/bin/" GVB_LISTENER_PROGRAM) << "";
  fs::create_directories(home + "/etc");
  // The service name is taken from this file, as the error message checked below repeats it.
  std::ofstream(home + "/etc/services.gvb") << "gvb_test_no_service 5151/tcp\n";
  setenv("GVBHOME", home.c_str(), 1);
  CaptureStderr();
  EXPECT_EQ(GVS_start_rizez(nullptr, "pw", nullptr), -1);  // the services file names a service that is not there
  // rfind with position 0 tests for a prefix; the text after the parenthesis is left open.
  EXPECT_EQ(GetCapturedStderr().rfind("Error starting gvb_test_no_service service(", 0), 0u);
  fs::remove_all(home);
}

TEST_F(ListenerConnection, RemoteStartWithoutAListener) {
  const int probe = OS_tcp_listen("127.0.0.1", 0, nullptr);
  sockaddr_in bound{};
  socklen_t size = sizeof bound;
  ASSERT_EQ(getsockname(probe, reinterpret_cast<sockaddr*>(&bound), &size), 0);
  close(probe);
  // The address is not this machine's name for itself, so no local service is tried; the
  // refused datagram says that nothing listens there.
  EXPECT_EQ(GVS_start_remote_rizez("127.0.0.1", ("port:" + std::to_string(ntohs(bound.sin_port))).c_str(), "pw"),
            GVB_NO_LISTENER);
  // An unknown instance fails at the name lookup, with its own status.
  EXPECT_EQ(GVS_start_remote_rizez("127.0.0.1", "gvb_no_such_instance", "pw"), GVB_NO_SERVICE_ENTRY);
}

// Tries to create an XDR channel on a throwaway socket pair; a null result means that the build
// lacks the transport, and the test that needs it is skipped.
bool xdr_channels_available() {
  int pair[2];
  if (OS_socket_pair(pair) != 0) return false;
  chanlsys* channel = CH_create(CH_XDR, 0, &pair[0]);
  if (channel != nullptr) CH_destroy(channel);
  close(pair[0]);
  close(pair[1]);
  return channel != nullptr;
}

TEST_F(ListenerConnection, RemoteStartSendsCommand606AndTheScrambledText) {
  if (!xdr_channels_available()) GTEST_SKIP() << "no XDR channel transport in this build";
  ReceivedRequest received;
  int32_t code = -1;
  std::string text;
  FakeListener listener([&](int fd) {
    // The order is fixed by the protocol: the request, then the command code, then a channel on
    // the same socket that carries the scrambled text.
    received.read_from(fd);
    if (GVS_get_admin_command(fd, &code) != 0) return;
    int socket = fd;
    chanlsys* channel = CH_create(CH_XDR, 0, &socket);
    if (channel == nullptr) return;
    char* scrambled = nullptr;
    if (CH_read_dynamic_string(channel, &scrambled) == 0 && scrambled != nullptr) {
      char plain[64] = {};
      int32_t stamp = 0;
      // Only a positive result counts as unscrambled text; otherwise text stays empty and the
      // final comparison fails.
      if (GVS_string_net2mem(scrambled, plain, &stamp) > 0) text = plain;
      // The channel allocated the string, and the reader frees it.
      std::free(scrambled);
      CH_write_long(channel, GVB_SERVICE_RUNNING);  // a running listener's answer
      // The answer must leave the channel's buffer before the channel is destroyed, because the
      // client is waiting for it.
      CH_flush(channel);
    }
    CH_destroy(channel);
  });
  // The return value is the number the listener sent back. It is sent after code and text are
  // stored, so both can be checked as soon as the call returns.
  EXPECT_EQ(GVS_start_remote_rizez("127.0.0.1", listener.instance().c_str(), "start pw"), GVB_SERVICE_RUNNING);
  EXPECT_EQ(received.request.request_type, GVB_REQUEST_ADMIN);
  EXPECT_EQ(code, GVB_ADMIN_REMOTE_START);
  EXPECT_EQ(text, "start pw");
}

}  // namespace
