/*
 * Wraps BSD stream sockets: local pairs, IPv4 listening, accepting and connecting, and the
 * sending, receiving and closing that follow. Failing calls pass their errno value through one
 * helper, which stores the translated number for the calling thread and returns -1, so the caller
 * reads the cause afterwards on the same thread. Receiving first polls without blocking for a
 * short, adaptive time and only then sleeps in the kernel.
 */
#include "os/os_socket.h"

#include "os/os_spin.h"

#include <arpa/inet.h>
#include <cerrno>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

namespace {

// A success does not reset this, so it means something only right after a call that returned -1.
thread_local int last_socket_error = 0;

// Records the cause of the failure that just happened and answers -1.
int failed(int posix_error) {
  last_socket_error = OS_socket_error_from_errno(posix_error);
  return -1;
}

}  // namespace

extern "C" {

int OS_socket_error_from_errno(int posix_error) {
  switch (posix_error) {
    case EINTR: return OS_SOCKERR_INTERRUPTED;
    case EADDRNOTAVAIL: return OS_SOCKERR_ADDRESS_NOT_AVAILABLE;
    case ENETUNREACH: return OS_SOCKERR_NETWORK_UNREACHABLE;
    case ECONNRESET:
    case EPIPE: return OS_SOCKERR_CONNECTION_RESET;
    case ETIMEDOUT: return OS_SOCKERR_TIMED_OUT;
    case ECONNREFUSED: return OS_SOCKERR_CONNECTION_REFUSED;
    case EHOSTUNREACH: return OS_SOCKERR_HOST_UNREACHABLE;
    default: return posix_error;
  }
}

int OS_socket_last_error(void) { return last_socket_error; }

int32_t OS_socket_send(int socket, const void* bytes, int32_t count) {
  if (count < 0) return failed(EINVAL);
  for (;;) {
    // MSG_NOSIGNAL turns a write to a closed peer into EPIPE instead of a SIGPIPE that would by
    // default end the process. Fewer bytes than count may be sent; the caller sends the rest.
    const ssize_t sent = ::send(socket, bytes, static_cast<size_t>(count), MSG_NOSIGNAL);
    if (sent >= 0) return static_cast<int32_t>(sent);
    if (errno != EINTR) return failed(errno);
  }
}

int32_t OS_socket_recv(int socket, void* buffer, int32_t count) {
  if (count < 0) return failed(EINVAL);
  // An answer that comes within a few microseconds is taken without sleeping, as long as
  // looking for it wins on this thread: waking a sleeping thread (and its idle processor) costs
  // more.
  thread_local gvbos::SpinBudget look(std::chrono::microseconds(30));
  ssize_t got = -1;
  int cause = 0;
  const bool settled = gvbos::look_before_sleep(look,
      [&] {
        got = ::recv(socket, buffer, static_cast<size_t>(count), MSG_DONTWAIT);
        // Zero settles the look too: it is the end of the stream, not a lack of data.
        if (got >= 0) return true;
        // Kept apart from errno, which later calls may change before the failure is recorded.
        cause = errno;
        // Only "nothing yet" and an interruption keep the look going; another error ends it at
        // once.
        return cause != EAGAIN && cause != EWOULDBLOCK && cause != EINTR;
      },
      [] {});
  if (settled) return got >= 0 ? static_cast<int32_t>(got) : failed(cause);
  for (;;) {
    const ssize_t got = ::recv(socket, buffer, static_cast<size_t>(count), 0);
    if (got >= 0) return static_cast<int32_t>(got);
    if (errno != EINTR) return failed(errno);
  }
}

int OS_socket_wait_readable(int socket, int32_t timeout_ms) {
  pollfd entry{socket, POLLIN, 0};
  // A negative timeout just looks, where poll itself would wait without limit.
  const int ready = ::poll(&entry, 1, timeout_ms < 0 ? 0 : timeout_ms);
  if (ready < 0) return failed(errno);
  // poll reports a bad descriptor as a ready entry, not as -1. A hang-up or socket error counts as
  // readable, so the next receive reports it.
  if (ready > 0 && (entry.revents & POLLNVAL)) return failed(EBADF);
  return ready > 0 ? 1 : 0;
}

int OS_socket_close(int socket) { return ::close(socket) == 0 ? 0 : failed(errno); }

int OS_socket_pair(int sockets[2]) {
  return ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets) == 0 ? 0 : failed(errno);
}

int OS_tcp_listen(const char* address, uint16_t port, uint16_t* bound_port) {
  sockaddr_in where{};
  where.sin_family = AF_INET;
  where.sin_port = htons(port);
  where.sin_addr.s_addr = htonl(INADDR_ANY);
  if (address && ::inet_pton(AF_INET, address, &where.sin_addr) != 1) return failed(EADDRNOTAVAIL);
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return failed(errno);
  const int on = 1;
  ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  socklen_t length = sizeof where;
  if (::bind(s, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0 || ::listen(s, SOMAXCONN) != 0 ||
      (bound_port && ::getsockname(s, reinterpret_cast<sockaddr*>(&where), &length) != 0)) {
    // Saved first, because close may overwrite errno.
    const int cause = errno;
    ::close(s);
    return failed(cause);
  }
  // getsockname has replaced the requested port in where, so a request for port 0 yields the port
  // the system chose.
  if (bound_port) *bound_port = ntohs(where.sin_port);
  return s;
}

int OS_tcp_accept(int listener) {
  for (;;) {
    const int s = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (s >= 0) return s;
    if (errno != EINTR) return failed(errno);
  }
}

int OS_tcp_connect(const char* host, uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  // A null host and every lookup failure are reported as 10049, since getaddrinfo returns codes of
  // its own rather than errno values.
  if (!host || ::getaddrinfo(host, nullptr, &hints, &found) != 0 || !found) return failed(EADDRNOTAVAIL);
  sockaddr_in where{};
  // Only the first address found is tried. The AF_INET hint makes it a sockaddr_in, so the copy's
  // size fits.
  std::memcpy(&where, found->ai_addr, sizeof where);
  ::freeaddrinfo(found);
  where.sin_port = htons(port);
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return failed(errno);
  if (::connect(s, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0) {
    const int cause = errno;
    ::close(s);
    return failed(cause);
  }
  return s;
}

}  // extern "C"
