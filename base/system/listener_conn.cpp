/*
 * Reaches the listener of an instance, exchanges XDR records and admin commands with it, and
 * starts it on this host or another. An instance name becomes a port in instance_port, an address
 * in GVS_make_inet_socket_addr and a socket in connect_to_listener; send_framed then writes
 * records on such a socket. A remote start asks the host's service manager first and, where that
 * cannot be reached, knocks by datagram until a TCP connection is accepted and sends the start
 * command over it. For an accepted connection, the user who owns a local peer's socket can be
 * looked up.
 */
#include "system/listener_conn.h"

#include "system/ch_intercept.h"
#include "system/envfile.h"
#include "system/gvb_status.h"
#include "system/gvs_path.h"
#include "system/gvs_scramble.h"
#include "system/gvs_service.h"
#include "os/os_socket.h"
#include "system/xdr_records.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <strings.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>
#include <rpc/xdr.h>
#include <string>
#include <vector>

namespace {

// Null means the system's connect. The setting holds for the whole process and has no lock, so it
// is to be changed while no connection is being made. The UDP and ICMP sockets of the knock do not
// go through it.
gvb::connect_function g_connect = nullptr;

void print_socket_failure(const char* step, int error) { std::fprintf(stderr, "%s: errno = %d\n", step, error); }

// Reads errno, so it must run before another call can change it.
int last_socket_error() { return OS_socket_error_from_errno(errno); }

// A record encoded into a memory buffer of the given size and sent after its XDR length.
template <typename Encode>
int send_framed(int socket, size_t capacity, Encode encode) {
  // The whole record is encoded before the first byte is written, so a record that fails to encode
  // leaves the stream untouched and the connection still in step.
  std::vector<char> body(capacity);
  XDR xdrs;
  xdrmem_create(&xdrs, body.data(), static_cast<u_int>(capacity), XDR_ENCODE);
  const bool encoded = encode(&xdrs);
  const u_int length = xdr_getpos(&xdrs);
  xdr_destroy(&xdrs);
  if (!encoded) return GVB_NET_FAILURE;  // larger than its buffer: refused, never cut

  char header[4];
  XDR head;
  xdrmem_create(&head, header, sizeof header, XDR_ENCODE);
  int32_t word = static_cast<int32_t>(length);
  xdr_int32_t(&head, &word);
  xdr_destroy(&head);
  // The length goes first, as four bytes with the highest first: a body of 300 bytes is announced
  // as 00 00 01 2C. A failure after this point leaves the peer with part of a record, so the
  // connection cannot be used for another.
  if (CH_writen(socket, header, 4) != 4) return GVB_NET_FAILURE;
  if (CH_writen(socket, body.data(), static_cast<int32_t>(length)) != static_cast<int32_t>(length))
    return GVB_NET_FAILURE;
  return 0;
}

// The parameter is a reference to an array of four, so a buffer of another size does not compile.
// Decoding only reads the bytes, which is why the const can be cast away.
int32_t decode_long(const char (&bytes)[4]) {
  XDR xdrs;
  xdrmem_create(&xdrs, const_cast<char*>(bytes), 4, XDR_DECODE);
  int32_t value = 0;
  xdr_int32_t(&xdrs, &value);
  xdr_destroy(&xdrs);
  return value;
}

// The argument wins over GVBINSTANCE, and that over the default; an empty string counts as absent
// in both places. The result may point into the environment, so it is not to be kept across a
// change of it.
const char* instance_name(const char* instance) {
  if (instance != nullptr && *instance != '\0') return instance;
  const char* from_environment = std::getenv("GVBINSTANCE");
  return from_environment != nullptr && *from_environment != '\0' ? from_environment : GVB_DEFAULT_INSTANCE;
}

// The instance's port in network order: 0, or -102.
int instance_port(const char* instance, bool default_port_allowed, uint16_t* port) {
  const char* name = instance_name(instance);
  servent record{};
  char buffer[256];
  // The service look-up comes first and also takes a port written as a number. Its s_port is
  // already in network order, while the ports of the two later sources are in host order and need
  // htons.
  if (const servent* entry = GVS_GetServByName(name, "tcp", &record, buffer)) {
    *port = static_cast<uint16_t>(entry->s_port);
    return 0;
  }
  // The name the instance's listener announces: its entry in the instance home's services file.
  int found = 0;
  if (Etc_service_port(std::getenv("GVBHOME"), name, &found) == 0) {
    *port = htons(static_cast<uint16_t>(found));
    return 0;
  }
  // The fixed port serves the default instance alone, and only for callers that allow it:
  // GVS_connect_to_rizez does, the knock does not.
  if (default_port_allowed && std::strcmp(name, GVB_DEFAULT_INSTANCE) == 0) {
    *port = htons(GVB_DEFAULT_PORT);
    return 0;
  }
  return GVB_NO_SERVICE_ENTRY;
}

int connect_attempts() {
  const char* text = std::getenv("GVBATTEMPTS");
  if (text == nullptr) return GVB_DEFAULT_CONNECT_ATTEMPTS;
  char* end = nullptr;
  errno = 0;
  // Base 0 lets the prefix choose the base: "10" is 10, "0x10" is 16 and "010" is 8. Text after
  // the number is ignored, so "5x" is 5.
  const long value = std::strtol(text, &end, 0);
  // The count is a 16-bit signed value: what does not fit, like what is no positive number,
  // leaves the default.
  if (end == text || errno != 0 || value <= 0 || value > SHRT_MAX) return GVB_DEFAULT_CONNECT_ATTEMPTS;
  return static_cast<int>(value);
}

int connect_socket(int socket, const sockaddr_in& address, int length) {
  const auto* target = reinterpret_cast<const sockaddr*>(&address);
  return g_connect != nullptr ? g_connect(socket, target, static_cast<socklen_t>(length))
                              : connect(socket, target, static_cast<socklen_t>(length));
}

// The connect routine: the listener's port on host, tried up to the attempt count.
int connect_to_listener(const char* host, const char* instance, bool default_port_allowed, int* socket_out,
                        uint16_t* port_out) {
  uint16_t port = 0;
  if (const int status = instance_port(instance, default_port_allowed, &port)) return status;
  if (port_out != nullptr) *port_out = port;
  sockaddr_in address{};
  int length = 0;
  if (const int status = GVS_make_inet_socket_addr(port, host, &address, &length)) return status;
  const int attempts = connect_attempts();
  // Each attempt has a fresh socket, and the failed one is closed. Only a timeout or an
  // interruption is tried again: with 3 attempts, the third timeout falls through to the message
  // and -1. A refusal or reset ends the loop at once as GVB_NO_LISTENER, without a message, since
  // for the knock that is an expected state.
  for (int attempt = 1;; ++attempt) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      print_socket_failure("SOCKET", last_socket_error());
      return GVB_NET_FAILURE;
    }
    if (connect_socket(fd, address, length) == 0) {
      *socket_out = fd;
      return 0;
    }
    // Taken before close, which may set errno itself.
    const int error = last_socket_error();
    close(fd);
    switch (error) {
      case OS_SOCKERR_CONNECTION_REFUSED:
      case OS_SOCKERR_CONNECTION_RESET:
        return GVB_NO_LISTENER;
      case OS_SOCKERR_TIMED_OUT:
      case OS_SOCKERR_INTERRUPTED:
        if (attempt < attempts) continue;
        [[fallthrough]];
      default:
        print_socket_failure("CONNECT", error);
        return -1;
    }
  }
}

// The whole text must be a decimal number from 1 to 65535: "8080" passes, while "0", "65536" and
// "80x" fail and leave the port as it was.
bool parse_port(const char* text, int* port) {
  if (text == nullptr || *text == '\0') return false;
  char* end = nullptr;
  errno = 0;
  const long value = std::strtol(text, &end, 10);
  if (*end != '\0' || errno != 0 || value <= 0 || value > 65535) return false;
  *port = static_cast<int>(value);
  return true;
}

// The record borrows the name and protocol pointers, so both must outlive its use. The port is
// stored in network order, as getservbyname gives it, so callers can treat both kinds of result
// alike.
servent* fill_service(servent* record, const char* name, int port, const char* protocol) {
  static char* no_aliases[] = {nullptr};
  record->s_name = const_cast<char*>(name);
  record->s_aliases = no_aliases;
  record->s_port = htons(static_cast<uint16_t>(port));
  record->s_proto = const_cast<char*>(protocol);
  return record;
}

// Closes its descriptor at the end of the scope, which covers the many early returns of the knock;
// a negative one is left alone. It must not be copied, as both copies would close the same
// descriptor.
struct SocketCloser {
  int fd = -1;
  ~SocketCloser() {
    if (fd >= 0) close(fd);
  }
};

// Whether an ICMP message says that nothing listens on the instance's UDP port of the host.
bool icmp_port_unreachable(const unsigned char* packet, ssize_t size, uint16_t port) {
  if (size < 1) return false;
  // The low four bits of the first byte give the IP header's length in 32-bit words: 0x45 means 5
  // * 4 = 20 bytes.
  const ssize_t ip_header = (packet[0] & 0x0f) * 4;
  const ssize_t icmp_size = size - ip_header;
  // The least that is accepted is the 8-byte ICMP header, a 20-byte inner IP header and 8 bytes of
  // the datagram that caused the message: 36.
  if (ip_header < 20 || icmp_size < 36) return false;
  const unsigned char* icmp = packet + ip_header;
  if (icmp[0] != 3) return false;  // destination unreachable
  const unsigned char* inner = icmp + 8;
  if (inner[9] != 17) return false;  // the datagram that caused it was UDP
  const ssize_t inner_header = (inner[0] & 0x0f) * 4;
  // The inner header may carry options, so its own length decides whether the UDP ports arrived:
  // with 60 bytes of it, 8 + 60 + 4 = 72 bytes are needed.
  if (inner_header < 20 || 8 + inner_header + 4 > icmp_size) return false;
  const unsigned char* udp = inner + inner_header;
  // The destination port is in bytes 2 and 3, highest first: 1F 90 gives 8080. The port parameter
  // is in network order, hence the ntohs below.
  const uint16_t destination = static_cast<uint16_t>(udp[2] << 8 | udp[3]);
  return destination == ntohs(port);
}

// Knocks on the host's datagram port until a listener accepts a TCP connection: 0 with the
// socket, or the failure.
int knock_until_listening(const char* host, const char* service, int* connected) {
  uint16_t port = 0;
  if (const int status = instance_port(service, false, &port)) return status;
  sockaddr_in address{};
  int length = 0;
  if (const int status = GVS_make_inet_socket_addr(port, host, &address, &length)) return status;

  SocketCloser udp, icmp;
  do udp.fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  while (udp.fd < 0 && errno == EINTR);
  if (udp.fd < 0) {
    print_socket_failure("SOCKET[UDP]", last_socket_error());
    return GVB_NET_FAILURE;
  }
  int status;
  // A connected datagram socket lets send and recv report the host's refusal as an error, so a
  // closed port is noticed even when the raw ICMP socket could not be opened.
  do status = connect(udp.fd, reinterpret_cast<const sockaddr*>(&address), static_cast<socklen_t>(length));
  while (status != 0 && errno == EINTR);
  if (status != 0) {
    print_socket_failure("CONNECT[UDP]", last_socket_error());
    return GVB_NET_FAILURE;
  }
  icmp.fd = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);  // may be refused: go on without
  if (icmp.fd >= 0) {
    sockaddr_in icmp_address = address;
    icmp_address.sin_port = 0;
    // Connecting the raw socket limits it to messages that come from this host;
    // icmp_port_unreachable itself does not look at the sender.
    if (connect(icmp.fd, reinterpret_cast<const sockaddr*>(&icmp_address), sizeof icmp_address) != 0) {
      print_socket_failure("CONNECT[ICMP]", last_socket_error());
      return GVB_NET_FAILURE;
    }
  }

  // A pass is repeated after an interruption or an unrelated ICMP message; a host that keeps
  // sending those must not hold the loop for ever, so a pass is repeated a bounded number of times.
  constexpr int kMostRepeats = 32;
  int timeout = 0;
  int repeats = 0;
  // Each pass tries TCP, sends a datagram and waits for a sign from the host. As the pass number
  // is added to the wait each time, passes without repeats wait up to 1, 3, 6, 10, 15, 21, 28 and
  // 36 seconds, 120 in all.
  for (int pass = 1; pass <= 8;) {
    // The 33rd repeat of one pass uses it up: the next pass begins with its count at zero, or the
    // loop ends after the eighth.
    if (repeats > kMostRepeats) {
      repeats = 0;
      if (++pass > 8) break;
    }
    timeout += pass;
    // TCP comes first, so a listener woken by the datagram of one pass is found by the next. Only
    // 0 and -1 end the loop here; another status, such as GVB_NO_LISTENER, goes on to the
    // datagram.
    const int connect_status = connect_to_listener(host, service, false, connected, nullptr);
    if (connect_status == 0) return 0;
    if (connect_status == -1) return -1;
    static const char go[] = "Go!";
    if (send(udp.fd, go, sizeof go, MSG_NOSIGNAL) < 0) {
      if (errno == EINTR) {
        ++repeats;
        continue;
      }
      // A refusal of an earlier datagram may surface here first.
      const int error = last_socket_error();
      if (error == OS_SOCKERR_CONNECTION_REFUSED) return GVB_NO_LISTENER;
      print_socket_failure("SEND", error);
      return GVB_NET_FAILURE;
    }
    // The sets are built anew in every pass because select overwrites them.
    fd_set readable, failed;
    FD_ZERO(&readable);
    FD_ZERO(&failed);
    FD_SET(udp.fd, &readable);
    FD_SET(udp.fd, &failed);
    if (icmp.fd >= 0) FD_SET(icmp.fd, &readable);
    timeval wait{timeout, 0};
    // Without the ICMP socket its descriptor is -1, and the maximum is then the UDP one.
    const int ready = select(std::max(udp.fd, icmp.fd) + 1, &readable, nullptr, &failed, &wait);
    if (ready < 0) {
      if (errno == EINTR) {
        ++repeats;
        continue;
      }
      print_socket_failure("SELECT", last_socket_error());
      return GVB_NET_FAILURE;
    }
    // Silence for the whole wait ends the pass; the next one tries TCP again.
    if (ready == 0) {
      ++pass;
      repeats = 0;
      continue;
    }
    if (icmp.fd >= 0 && FD_ISSET(icmp.fd, &readable)) {
      // 256 bytes hold all that the check can need: an outer header of up to 60 bytes, 8 of ICMP,
      // an inner header of up to 60 and 4 of ports make 132.
      unsigned char packet[256];
      const ssize_t size = recv(icmp.fd, packet, sizeof packet, 0);
      if (size < 0) {
        ++pass;
        repeats = 0;
        continue;
      }
      if (icmp_port_unreachable(packet, size, port)) return GVB_NO_LISTENER;
      ++repeats;  // another ICMP message: the pass is repeated
      continue;
    }
    char byte;
    // What the host answers does not matter, only that it did: the next pass connects without
    // sitting out the wait.
    if (recv(udp.fd, &byte, 1, 0) >= 0) {
      ++pass;
      repeats = 0;
      continue;
    }
    const int error = last_socket_error();
    // On the connected datagram socket these errors tell of the host's refusal or of a missing
    // route, so they mean that there is no listener rather than a local failure.
    switch (error) {
      case OS_SOCKERR_INTERRUPTED:
        ++repeats;
        continue;
      case OS_SOCKERR_ADDRESS_NOT_AVAILABLE:
      case OS_SOCKERR_NETWORK_UNREACHABLE:
      case OS_SOCKERR_CONNECTION_RESET:
      case OS_SOCKERR_CONNECTION_REFUSED:
      case OS_SOCKERR_HOST_UNREACHABLE:
        return GVB_NO_LISTENER;
      default:
        print_socket_failure("RECV", error);
        return GVB_NET_FAILURE;
    }
  }
  return GVB_NO_LISTENER;
}

// Marks a start command that was sent but got no answer. GVS_start_remote_rizez turns it into a
// status, so it does not reach that function's caller.
constexpr int kAnswerUnread = INT_MIN;

// The start text carries the administrator's password: its intercept entry is masked.
bool write_credential(chanlsys* channel, const char* scrambled) {
  CH_intercept_credentials(1);
  // The result is held until masking is off again, so that a failed write does not leave later
  // entries masked.
  const bool written = CH_write_dynamic_string(channel, scrambled) == 0;
  CH_intercept_credentials(0);
  return written;
}

// The start command over an XDR channel: the listener's answer, kAnswerUnread, or the failure.
int send_remote_start(int fd, const char* text) {
  // Takes over the descriptor and closes it on every path, so the caller must not use it
  // afterwards. The channel is given the address of owned.fd, so owned is declared first and the
  // channel is destroyed before it goes out of scope.
  SocketCloser owned{fd};
  chanlsys* channel = CH_create(CH_XDR, 0, &owned.fd);
  if (channel == nullptr) return GVB_CLIENT_NO_MEMORY;
  // The vector starts zeroed, so the scrambled text has its closing zero without a store: 8
  // characters become 18 bytes and the zero, 19 in all.
  std::vector<char> scrambled(std::strlen(text) + 11);
  int32_t answer = 0;
  int result;
  // The order is the protocol: the admin request and its code go straight to the socket, then the
  // text goes through the channel. The flush must come before the read, or both sides could wait
  // for each other.
  if (GVS_rizez_command(owned.fd, GVB_ADMIN_REMOTE_START) != 0) {
    result = GVB_NET_FAILURE;
  } else if (GVS_string_mem2net(text, scrambled.data()) < 0) {
    result = GVB_CLIENT_NO_MEMORY;
  } else if (!write_credential(channel, scrambled.data()) || CH_flush(channel) != 0) {
    result = GVB_PROTOCOL_UNSUPPORTED;
  } else {
    result = CH_read_long(channel, &answer) == 0 ? answer : kAnswerUnread;
  }
  CH_destroy(channel);
  return result;
}

// The owner of the TCP socket with these two ends, by the kernel's socket diagnostics: one
// look-up by the ends, whatever the number of sockets of the system (the listener asks it of
// every peer it accepts). -1 when there is no such socket, kNoDiagnostics when the kernel
// does not answer such a question.
constexpr long kNoDiagnostics = -1000;
long owner_by_diagnostics(const sockaddr_in& socket_end, const sockaddr_in& other_end) {
  const int diagnostics = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (diagnostics < 0) return kNoDiagnostics;
  // The kernel expects the request directly behind the message header, so both are sent as one
  // block.
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } question{};
  question.header.nlmsg_len = sizeof question;
  question.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  question.header.nlmsg_flags = NLM_F_REQUEST;
  question.request.sdiag_family = AF_INET;
  question.request.sdiag_protocol = IPPROTO_TCP;
  // All bits set asks for a socket in whatever TCP state. Ports and addresses below stay in
  // network order, as the sockaddr_in has them.
  question.request.idiag_states = ~0u;
  question.request.id.idiag_sport = socket_end.sin_port;
  question.request.id.idiag_dport = other_end.sin_port;
  question.request.id.idiag_src[0] = socket_end.sin_addr.s_addr;
  question.request.id.idiag_dst[0] = other_end.sin_addr.s_addr;
  // The cookie would name one particular socket; without it the two ends alone decide the match.
  question.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  question.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  const timeval limit{1, 0};  // the kernel answers at once; never wait long for it
  setsockopt(diagnostics, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  long owner = kNoDiagnostics;
  alignas(nlmsghdr) char answer[1024];
  if (sendto(diagnostics, &question, sizeof question, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) ==
      static_cast<ssize_t>(sizeof question)) {
    const ssize_t length = recv(diagnostics, answer, sizeof answer, 0);
    const auto* header = reinterpret_cast<const nlmsghdr*>(answer);
    if (length > 0 && NLMSG_OK(header, static_cast<unsigned>(length))) {
      // A request for one socket, with no dump flag, brings a single message: the socket or an
      // error. ENOENT is a definite "no such socket"; other errors keep kNoDiagnostics, which
      // sends the caller on to the socket table.
      if (header->nlmsg_type == SOCK_DIAG_BY_FAMILY &&
          header->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg)))
        owner = static_cast<const inet_diag_msg*>(NLMSG_DATA(header))->idiag_uid;
      else if (header->nlmsg_type == NLMSG_ERROR &&
               header->nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr)) &&
               static_cast<const nlmsgerr*>(NLMSG_DATA(header))->error == -ENOENT)
        owner = -1;
    }
  }
  close(diagnostics);
  return owner;
}

// The same from the system's table of IPv4 sockets, which names each socket's owner: read
// whole, it grows with every socket of the system, so only where the diagnostics do not answer.
long owner_by_socket_table(const sockaddr_in& socket_end, const sockaddr_in& other_end) {
  char want_local[32], want_remote[32];
  std::snprintf(want_local, sizeof want_local, "%08X:%04X", socket_end.sin_addr.s_addr, ntohs(socket_end.sin_port));
  std::snprintf(want_remote, sizeof want_remote, "%08X:%04X", other_end.sin_addr.s_addr, ntohs(other_end.sin_port));
  std::FILE* table = std::fopen("/proc/net/tcp", "r");
  if (!table) return -1;
  long owner = -1;
  char line[512];
  if (std::fgets(line, sizeof line, table)) {  // the heading
    while (owner < 0 && std::fgets(line, sizeof line, table)) {
      char local_end[64], remote_end[64];
      long uid = -1;
      // Behind the two ends, the state, queue, timer and retransmission fields are skipped to
      // reach the user id. Skipped fields do not count, so a full match is 3.
      if (std::sscanf(line, " %*s %63s %63s %*s %*s %*s %*s %ld", local_end, remote_end, &uid) != 3) continue;
      if (std::strcmp(local_end, want_local) == 0 && std::strcmp(remote_end, want_remote) == 0) owner = uid;
    }
  }
  std::fclose(table);
  return owner;
}

}  // namespace

namespace gvb {
void set_listener_connect_for_tests(connect_function function) { g_connect = function; }
}  // namespace gvb

extern "C" {

int GVS_send_xdr_request(int socket, req4io* request) {
  if (request == nullptr) return GVB_NET_FAILURE;
  return send_framed(socket, GVB_XDR_REQUEST_BUFFER_SIZE, [&](XDR* x) { return xdr_req4io(x, request) != 0; });
}

int GVS_send_asvxdr_request(int socket, asvreq4io* request) {
  if (request == nullptr) return GVB_NET_FAILURE;
  return send_framed(socket, GVB_XDR_REQUEST_BUFFER_SIZE, [&](XDR* x) { return xdr_asvreq4io(x, request) != 0; });
}

int GVS_send_asv_command(int socket, char** text) {
  // The text has to be there for xdr_string to encode; one longer than GVB_ASV_COMMAND_BOUND fails
  // in the encoder, and nothing is sent.
  if (text == nullptr || *text == nullptr) return GVB_NET_FAILURE;
  return send_framed(socket, GVB_XDR_REQUEST_BUFFER_SIZE,
                     [&](XDR* x) { return xdr_string(x, text, GVB_ASV_COMMAND_BOUND) != 0; });
}

int GVS_retrieve_xdr_result(int socket, open_res* reply) {
  if (reply == nullptr) return GVB_NET_FAILURE;
  char header[4];
  if (CH_readn(socket, header, 4) != 4) return GVB_NET_FAILURE;
  const int32_t length = decode_long(header);
  // A length word of 1 is taken as the peer's refusal of the protocol, not as a size, and no body
  // is read after it.
  if (length == 1) return GVB_PROTOCOL_UNSUPPORTED;
  // Checked before the read, as the body goes into a buffer of fixed size on the stack.
  if (length < 0 || length > GVB_XDR_REPLY_BUFFER_SIZE) return GVB_NET_FAILURE;
  char body[GVB_XDR_REPLY_BUFFER_SIZE];
  if (CH_readn(socket, body, length) != length) return GVB_NET_FAILURE;

  // Decoded into a copy: the caller's record changes only when a reply form was read, and an
  // older reply leaves the fields it lacks as the caller had them.
  XDR xdrs;
  xdrmem_create(&xdrs, body, static_cast<u_int>(length), XDR_DECODE);
  open_res decoded = *reply;
  const bool current = xdr_open_res(&xdrs, &decoded) != 0;
  xdr_destroy(&xdrs);
  if (!current) {
    // The failed attempt may have filled some fields and has used up the stream, so both the copy
    // and the stream start afresh.
    decoded = *reply;
    xdrmem_create(&xdrs, body, static_cast<u_int>(length), XDR_DECODE);
    const bool older = xdr_open_res_old(&xdrs, &decoded) != 0;
    xdr_destroy(&xdrs);
    if (!older) return GVB_NET_FAILURE;  // neither form: nothing usable arrived
    // The older form's status also serves as server_status. Unless it reports a DBMS error, the
    // error number and texts are emptied, so that what the caller's record held before is not
    // taken for part of this reply.
    decoded.server_status = decoded.status;
    if (decoded.status != GVB_DBMS_ERROR) {
      decoded.dbms_error = 0;
      decoded.text1[0] = decoded.text2[0] = '\0';
    }
  }
  *reply = decoded;
  return 0;
}

// The port must already be in network order, as instance_port gives it. The length is set only on
// success; family and port may be set even when the host is not found.
int GVS_make_inet_socket_addr(uint16_t port, const char* host, struct sockaddr_in* address, int* length) {
  if (host == nullptr || address == nullptr || length == nullptr) return GVB_HOST_NOT_FOUND;
  address->sin_family = AF_INET;
  address->sin_port = port;
  // A dotted address is the address: no reverse look-up that a missing name record could fail.
  in_addr numeric{};
  if (inet_pton(AF_INET, host, &numeric) == 1) {
    address->sin_addr = numeric;
  } else {
    const hostent* entry = GVS_GetHostByName(host, nullptr, 0);
    // The copy below takes exactly 4 bytes, so the entry must be an IPv4 one with at least one
    // address. The first address is used.
    if (entry == nullptr || entry->h_addrtype != AF_INET || entry->h_addr_list == nullptr ||
        entry->h_addr_list[0] == nullptr || entry->h_length != 4)
      return GVB_HOST_NOT_FOUND;
    std::memcpy(&address->sin_addr, entry->h_addr_list[0], 4);
  }
  *length = static_cast<int>(sizeof(sockaddr_in));
  return 0;
}

int GVS_make_socket_inheritable(int* socket) {
  if (socket == nullptr) return GVB_NET_FAILURE;
  const int duplicate = dup(*socket);  // a duplicate is not closed on exec
  if (duplicate < 0) return GVB_NET_FAILURE;
  // Closed only once the duplicate exists, so after a failure the caller still has a working
  // socket. On success the descriptor's number changes, and copies of the old number are no longer
  // valid.
  close(*socket);
  *socket = duplicate;
  return 0;
}

long GVS_local_peer_owner(int socket) {
  sockaddr_in local{}, peer{};
  socklen_t local_length = sizeof local, peer_length = sizeof peer;
  if (getsockname(socket, reinterpret_cast<sockaddr*>(&local), &local_length) != 0 ||
      getpeername(socket, reinterpret_cast<sockaddr*>(&peer), &peer_length) != 0 || peer.sin_family != AF_INET)
    return -1;
  const bool loopback = (ntohl(peer.sin_addr.s_addr) >> 24) == 127;
  if (!loopback && peer.sin_addr.s_addr != local.sin_addr.s_addr) return GVB_PEER_ON_OTHER_HOST;
  // The peer's socket is the one whose local end is our remote end and whose remote end is ours.
  const long owner = owner_by_diagnostics(peer, local);
  // An owner of -1 is a definite answer and is returned as it is; the table is read only when the
  // diagnostics gave none.
  return owner != kNoDiagnostics ? owner : owner_by_socket_table(peer, local);
}

// On success the caller owns the socket and has to close it; on failure the variable keeps its
// value.
int GVS_connect_to_rizez(const char* host, const char* instance, int* socket) {
  if (socket == nullptr) return GVB_NET_FAILURE;
  return connect_to_listener(host, instance, true, socket, nullptr);
}

int GVS_ping_rizez(const char* host, const char* instance) {
  int fd = -1;
  if (const int status = GVS_connect_to_rizez(host, instance, &fd)) return status;
  // 0 means that the listener accepted the connection and the command was written; no reply is
  // awaited.
  const int status = GVS_rizez_command(fd, GVB_ADMIN_PING);
  close(fd);
  return status;
}

int GVS_rizez_command(int socket, int32_t code) {
  char empty[] = "";
  // An admin command is a request record with empty texts followed by the bare code, with no
  // length word of its own. The receiver therefore has to read the record first and then the code
  // with GVS_get_admin_command.
  req4io request{GVB_REQUEST_ADMIN, empty, empty, empty, 0, {empty, empty}, GVB_PROTOCOL_RELEASE};
  GVS_send_xdr_request(socket, &request);  // a broken connection shows on the code below
  char bytes[4];
  XDR xdrs;
  xdrmem_create(&xdrs, bytes, sizeof bytes, XDR_ENCODE);
  xdr_int32_t(&xdrs, &code);
  xdr_destroy(&xdrs);
  return CH_writen(socket, bytes, 4) == 4 ? 0 : GVB_NET_FAILURE;
}

int GVS_get_admin_command(int socket, int32_t* code) {
  if (code == nullptr) return GVB_NET_FAILURE;
  char bytes[4];
  if (CH_readn(socket, bytes, 4) != 4) return GVB_NET_FAILURE;
  *code = decode_long(bytes);
  return 0;
}

int GVS_start_rizez(const char* home, const char* text, const char* service) {
  const char* directory = home != nullptr && *home != '\0' ? home : std::getenv("GVBHOME");
  const bool named = service != nullptr && *service != '\0';
  // The home directory and the listener program are checked only when no service is named; a named
  // service is left to the service manager.
  if (!named) {
    struct stat st {};
    if (directory == nullptr || stat(directory, &st) != 0 || !S_ISDIR(st.st_mode)) return GVB_NO_HOME_DIRECTORY;
    const std::string program = GVS_path_join(GVS_path_join(directory, "bin"), GVB_LISTENER_PROGRAM);
    if (stat(program.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return GVB_NO_LISTENER_PROGRAM;
  }
  const char* start_text = text != nullptr ? text : "";
  std::vector<char> scrambled(std::strlen(start_text) + 11);
  // Only the status counts here, as GVS_start_service scrambles the plain text itself. Trying it
  // first returns a scrambling failure under its own status, while failures of the start below all
  // become -1, a service that already runs included.
  if (const int status = GVS_string_mem2net(start_text, scrambled.data()); status < 0) return status;

  char from_file[ETC_SERVICE_NAME_SIZE];
  const char* name = named ? service
                     : Etc_service_get(directory, from_file) == 0 ? from_file
                                                                   : GVB_DEFAULT_INSTANCE;
  if (const int status = GVS_start_service(nullptr, name, directory, start_text); status != 0) {
    std::fprintf(stderr, "Error starting %s service(%d)\n", name, errno);
    return -1;
  }
  return 0;
}

int GVS_start_remote_rizez(const char* host, const char* service, const char* text) {
  const char* name = instance_name(service);
  const char* start_text = text != nullptr ? text : "";
  // Here a service that already runs is reported as such.
  switch (const int status = GVS_start_service(host, name, nullptr, start_text)) {
    case 0:
      return 0;
    case GVB_SERVICE_RUNNING:
      return GVB_SERVICE_RUNNING;
    case 5:
      std::fprintf(stderr, "Error: Access denied when starting %s instance on %s.\n", name, host);
      return -1;
    case 1060:
      std::fprintf(stderr, "Error: Service %s doesn't exist on %s.\n", name, host);
      return -1;
    case 1075:
      std::fprintf(stderr, "Error: Wrong DBMS version for installed OrbGvb version.\n");
      return -1;
    case 1722:
      break;  // that host's service manager cannot be reached: knock on the listener's port
    default:
      std::fprintf(stderr, "Error starting %s service on %s (%d)\n", name, host, status);
      return -1;
  }
  int fd = -1;
  // The name is passed unresolved, as instance_port applies the same rules as instance_name above.
  if (const int status = knock_until_listening(host, service, &fd)) return status;
  const int result = send_remote_start(fd, start_text);
  if (result != kAnswerUnread) return result;
  // No answer: a listener that still takes a ping did not take the start command.
  return GVS_ping_rizez(host, service) == 0 ? GVB_PROTOCOL_UNSUPPORTED : GVB_NET_FAILURE;
}

// The result lies in storage of the C library that a later look-up may overwrite, so it has to be
// copied or used up first, as GVS_make_inet_socket_addr does.
struct hostent* GVS_GetHostByName(const char* name, void* buffer, int size) {
  (void)buffer;
  (void)size;
  return name != nullptr ? gethostbyname(name) : nullptr;
}

// The address is 4 bytes in network order.
struct hostent* GVS_GetHostByAddr(const void* address) {
  return address != nullptr ? gethostbyaddr(address, 4, AF_INET) : nullptr;
}

struct servent* GVS_GetServByName(const char* name, const char* protocol, struct servent* record, char* buffer) {
  (void)buffer;
  if (name == nullptr || record == nullptr) return nullptr;
  int port = 0;
  // "port:8080" is a port whatever the services database holds, and the prefix may be in either
  // case. A bare "8080" is looked up as a name first and read as a number only if there is no such
  // entry. The least length of 6 is the prefix and one digit.
  if (std::strlen(name) >= 6 && strncasecmp(name, "port:", 5) == 0 && parse_port(name + 5, &port))
    return fill_service(record, name, port, protocol);
  if (servent* entry = getservbyname(name, protocol)) return entry;
  if (parse_port(name, &port)) return fill_service(record, name, port, protocol);
  return nullptr;
}

// The fields are filled by position, in the order seconds to daylight-saving flag, and keep the
// ranges of tm: January is month 0 and 2024 is year 124. On failure the output is left as it was.
GV_DATE* GVS_localtime(const time_t* time_value, GV_DATE* out) {
  if (time_value == nullptr || out == nullptr) return nullptr;
  tm local{};
  if (localtime_r(time_value, &local) == nullptr) return nullptr;
  *out = GV_DATE{local.tm_sec, local.tm_min,  local.tm_hour, local.tm_mday, local.tm_mon,
                 local.tm_year, local.tm_wday, local.tm_yday, local.tm_isdst};
  return out;
}

}  // extern "C"
