/*
 * Builds one-way channels from socket pairs and moves whole items through them. The two transfer
 * loops advance past partial counts, repeat interrupted calls and treat a count of zero as
 * failure. Writing tries send first, which can hold off SIGPIPE for a single call, and falls back
 * to a plain write under a blocked signal when the descriptor is not a socket.
 */
#include "os/os_pipe.h"

#include <cerrno>
#include <csignal>
#include <ctime>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// A plain pipe (for instance one that a client library handed over by number) may raise SIGPIPE:
// hold it off for this thread and swallow one that the write raised.
ssize_t write_without_sigpipe(int fd, const void* data, size_t size) {
  sigset_t pipe_only, old;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  sigset_t pending;
  sigpending(&pending);
  // A SIGPIPE that was pending before the write is not ours to swallow, so it is noted here and
  // left pending afterwards.
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  pthread_sigmask(SIG_BLOCK, &pipe_only, &old);
  const ssize_t n = write(fd, data, size);
  const int saved = errno;
  if (n < 0 && saved == EPIPE && !was_pending) {
    const timespec none{0, 0};
    sigtimedwait(&pipe_only, nullptr, &none);
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = saved;
  return n;
}

ssize_t write_some(int fd, const void* data, size_t size) {
  const ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
  if (n >= 0 || errno != ENOTSOCK) return n;
  return write_without_sigpipe(fd, data, size);
}

}  // namespace

extern "C" {

int OS_pipe_create(int fds[2]) {
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return -1;
  // A socket pair carries data both ways; closing one direction on each end leaves the path from
  // pair[1] to pair[0].
  shutdown(pair[0], SHUT_WR);
  shutdown(pair[1], SHUT_RD);
  fds[0] = pair[0];
  fds[1] = pair[1];
  return 0;
}

int OS_pipe_write_all(int fd, const void* data, size_t size) {
  const auto* at = static_cast<const unsigned char*>(data);
  while (size > 0) {
    const ssize_t n = write_some(fd, at, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return -1;
    at += n;
    size -= static_cast<size_t>(n);
  }
  return 0;
}

int OS_pipe_read_all(int fd, void* data, size_t size) {
  auto* at = static_cast<unsigned char*>(data);
  while (size > 0) {
    const ssize_t n = read(fd, at, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return -1;
    at += n;
    size -= static_cast<size_t>(n);
  }
  return 0;
}

}  // extern "C"
